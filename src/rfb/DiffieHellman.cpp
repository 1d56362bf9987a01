#include "rfb/DiffieHellman.h"

#include <openssl/rand.h>

#include "rfb/CryptoLegacy.h"
#include "rfb/RfbError.h"

DiffieHellman::DiffieHellman(int64_t generator, int64_t modulus)
    : generator_(generator), modulus_(modulus) {
    if (generator_ >= kMaxNum || modulus_ >= kMaxNum)
        throw RfbError("Modulus or generator too large.");
}

int64_t DiffieHellman::createInterKey() {
    private_ = random(kMaxNum);
    public_ = powMod(generator_, private_, modulus_);
    return public_;
}

int64_t DiffieHellman::createEncryptionKey(int64_t interKey) {
    if (interKey >= kMaxNum) throw RfbError("interKey too large");
    key_ = powMod(interKey, private_, modulus_);
    return key_;
}

Bytes DiffieHellman::longToBytes(int64_t number) {
    Bytes b(8);
    uint64_t v = uint64_t(number);
    for (int i = 7; i >= 0; --i) {
        b[size_t(i)] = uint8_t(v);
        v >>= 8;
    }
    return b;
}

int64_t DiffieHellman::powMod(int64_t x, int64_t y, int64_t n) {
    // The values come from the server: a zero modulus must not reach the division.
    if (n == 0) throw RfbError("Diffie-Hellman modulus is zero");
    // Products in 128 bits: for operands below 2^31 (the protocol's range) the result is the
    // plain 64-bit square-and-multiply; larger ones cannot overflow.
    using i128 = __int128;
    i128 base = i128(x) % n;
    i128 result = 1;
    uint64_t bits = uint64_t(y);
    for (int i = 63; i >= 0; --i) {
        result = (result * result) % n;
        if ((bits >> i) & 1u) result = (result * base) % n;
    }
    return int64_t(result);
}

int64_t DiffieHellman::random(int64_t limit) {
    if (limit <= 1) return 0;
    // Uniform in [0, limit) from the cryptographic generator by rejection sampling.
    const uint64_t range = uint64_t(limit);
    const uint64_t bound = UINT64_MAX - UINT64_MAX % range;
    for (;;) {
        uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
            throw RfbError("Secure random generator failed: " + rfbcrypto::opensslErrorText());
        if (v < bound) return int64_t(v % range);
    }
}
