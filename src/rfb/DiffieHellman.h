#pragma once
// The small Diffie-Hellman of UltraVNC's legacy MS-Logon; every value stays below 2^31.
#include <cstdint>

#include "rfb/IoHandler.h"

class DiffieHellman {
public:
    // The bound every value stays below.
    static constexpr int64_t kMaxNum = 2147483647;

    // Throws RfbError "Modulus or generator too large." when either is not below kMaxNum.
    DiffieHellman(int64_t generator, int64_t modulus);
    int64_t createInterKey();
    // Throws RfbError "interKey too large".
    int64_t createEncryptionKey(int64_t interKey);
    static Bytes longToBytes(int64_t number);
    // x^y mod n; throws RfbError for a zero modulus.
    static int64_t powMod(int64_t x, int64_t y, int64_t n);
    // Uniform in [0, limit) from the cryptographic generator.
    int64_t random(int64_t limit);

    int64_t generator() const { return generator_; }
    int64_t modulus() const { return modulus_; }
    int64_t privateValue() const { return private_; }
    int64_t publicValue() const { return public_; }
    // The shared key, once createEncryptionKey ran.
    int64_t key() const { return key_; }

private:
    int64_t generator_ = 0;
    int64_t modulus_ = 0;
    int64_t private_ = 0;
    int64_t public_ = 0;
    int64_t key_ = 0;
};
