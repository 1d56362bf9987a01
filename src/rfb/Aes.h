#pragma once
// AES block cipher (encryption direction only) and the output-feedback stream on top of it.
#include <cstdint>
#include <memory>

#include "rfb/IoHandler.h"

struct evp_cipher_ctx_st;

class Aes {
public:
    // Throws RfbError "invalid key size (must be length 16, 24 or 32)".
    explicit Aes(const Bytes& key);
    ~Aes();
    Aes(const Aes&) = delete;
    Aes& operator=(const Aes&) = delete;

    // Throws RfbError "plaintext must be a block of size 16".
    Bytes encrypt(const Bytes& block);
    void encryptBlock(const uint8_t in[16], uint8_t out[16]);

    const Bytes& key() const { return key_; }

private:
    Bytes key_;
    evp_cipher_ctx_st* ctx_ = nullptr;
};

class OfbKeystreamAhead;

// out = in XOR key over n bytes (the keystream step of a stream cipher), 16 bytes at a time;
// out may be in.
void xorBytes(uint8_t* out, const uint8_t* in, const uint8_t* key, size_t n);
inline void xorBytes(uint8_t* data, const uint8_t* key, size_t n) {
    xorBytes(data, data, key, n);
}

class AesOfb {
public:
    // iv null means 16 zero bytes; a wrong length throws
    // "initialation vector iv must be of length 16".
    AesOfb(const Bytes& key, const Bytes* iv = nullptr);
    ~AesOfb();
    AesOfb(const AesOfb&) = delete;
    AesOfb& operator=(const AesOfb&) = delete;

    Bytes encrypt(const Bytes& plaintext);
    Bytes decrypt(const Bytes& ciphertext) { return encrypt(ciphertext); }
    // In place; the keystream position carries over between calls of any length.
    void crypt(uint8_t* data, size_t n);
    // The same from in to out (which must not overlap unless equal): one pass over the bytes
    // where the keystream is made ahead.
    void crypt(const uint8_t* in, uint8_t* out, size_t n);

    // From now on a thread of this object's own makes the keystream up to `window` bytes ahead
    // of use (OFB's keystream does not depend on the data), so crypt only XORs what is ready.
    // The fields below then stop following the position. False (and nothing changes) when no
    // thread can be started or window is 0; the thread stops with the object.
    bool keepAhead(size_t window);
    bool keepsAhead() const { return ahead_ != nullptr; }
    // Keystream bytes made and not yet used (0 unless keeping ahead).
    size_t keystreamReady() const;

    // The current keystream block and the index of its next unused byte (16: used up); they
    // stop following the position once the keystream is kept ahead.
    const uint8_t* keystreamBlock() const { return keystreamBlock_; }
    int keystreamPos() const { return keystreamPos_; }

private:
    // One object is used by one thread at a time (the stream's reader or, under its write
    // lock, its writers); only the keystream-ahead thread runs beside it, on its own state.
    std::unique_ptr<Aes> aes_;
    uint8_t keystreamBlock_[16] = {};
    int keystreamPos_ = 16;
    evp_cipher_ctx_st* ofb_ = nullptr;  // bulk keystream, same stream as the fields above describe
    uint8_t ofbChain_[16] = {};  // ofb_'s chaining value (it always stands at a block boundary)
    std::unique_ptr<OfbKeystreamAhead> ahead_;
};
