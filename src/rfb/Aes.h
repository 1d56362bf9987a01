#pragma once
// AES block cipher (encryption direction only) and the output-feedback stream on top of it.
#include <cstdint>
#include <memory>

#include "rfb/IoHandler.h"

struct evp_cipher_ctx_st;

class Taes {
public:
    // Throws ERfbError "invalid key size (must be length 16, 24 or 32)".
    explicit Taes(const TBytes& init_key);
    ~Taes();
    Taes(const Taes&) = delete;
    Taes& operator=(const Taes&) = delete;

    // Throws ERfbError "plaintext must be a block of size 16".
    TBytes encrypt(const TBytes& block);
    void encryptBlock(const uint8_t in[16], uint8_t out[16]);

    TBytes key;

private:
    evp_cipher_ctx_st* ctx_ = nullptr;
};

class TaesOFB {
public:
    // iv null means 16 zero bytes; a wrong length throws
    // "initialation vector iv must be of length 16".
    TaesOFB(const TBytes& key, const TBytes* iv = nullptr);
    ~TaesOFB();
    TaesOFB(const TaesOFB&) = delete;
    TaesOFB& operator=(const TaesOFB&) = delete;

    TBytes encrypt(const TBytes& plaintext);
    TBytes decrypt(const TBytes& ciphertext) { return encrypt(ciphertext); }
    // In place; the keystream position carries over between calls of any length.
    void crypt(uint8_t* data, size_t n);

    std::unique_ptr<Taes> _aes;
    uint8_t _lastPrecipher[16] = {};
    int _lastPrecipherIndex = 16;

private:
    evp_cipher_ctx_st* ofb_ = nullptr;  // bulk keystream, same stream as the fields above describe
    uint8_t ofbChain_[16] = {};  // ofb_'s chaining value (it always stands at a block boundary)
};
