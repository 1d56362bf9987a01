#pragma once
// The record layer of SecureVNC between two of our own programs: each direction has its own
// AES-256-GCM key and nonce base, derived with HKDF-SHA256 from the session key, and every
// record carries its length and an authentication tag. The nonce is the base XOR the
// record's sequence number, so a record that is changed, dropped, replayed or moved fails to
// open and the session ends. Third-party peers never see this: it is used only when both
// sides announced it in the handshake's flag bytes.
#include <openssl/evp.h>

#include <cstdint>

#include "rfb/IoHandler.h"
#include "rfb/RfbError.h"

// A record that did not open. Never retried or skipped: the session ends.
class RecordCheckError : public RfbError {
public:
    explicit RecordCheckError(const std::string& m) : RfbError(m) {}
};

class SecureVncAead {
public:
    // The value both sides put in flag byte 1 of the handshake (the server in its flags, the
    // client in its answer), which third-party peers leave at zero.
    static constexpr uint8_t kFlag = 0x47;
    static constexpr size_t kHeader = 4;  // big-endian length of the enciphered payload
    static constexpr size_t kTag = 16;
    // Large enough that the tag costs nothing, small enough that a reader holds little.
    static constexpr size_t kMaxPayload = 64 * 1024;

    enum class Side { Client, Server };

    // The handshake bytes the keys are bound to: the server's key blob, its four flag bytes
    // and the client's four.
    static Bytes bound(const Bytes& keyBlob, const uint8_t serverFlags[4],
                       const uint8_t clientFlags[4]);

    // sessionKey: the key the handshake agreed on; bound: the handshake bytes both sides saw
    // (server key blob and both flag sets), so keys differ when those differ. Throws RfbError
    // when OpenSSL cannot set up the ciphers.
    SecureVncAead(const Bytes& sessionKey, const Bytes& bound, Side side);
    ~SecureVncAead();
    SecureVncAead(const SecureVncAead&) = delete;
    SecureVncAead& operator=(const SecureVncAead&) = delete;

    // Appends n bytes from p to out as records. The sending side only, one thread at a time.
    void seal(const uint8_t* p, size_t n, Bytes& out);
    // Header and tag included, what the record whose header this is occupies; throws
    // RecordCheckError for an empty or oversized payload.
    static size_t recordSize(const uint8_t* header);
    // Opens the whole record at rec (recordSize bytes) into dst (room for its payload) and
    // returns the payload's length; throws RecordCheckError when it fails its check. The
    // receiving side only, one thread at a time.
    size_t open(const uint8_t* rec, uint8_t* dst);

private:
    struct Direction {
        EVP_CIPHER_CTX* ctx = nullptr;
        uint8_t nonceBase[12] = {};
        uint64_t sequence = 0;
        void nonce(uint8_t out[12]) const;
    };
    Direction send_, receive_;
};
