#pragma once
// The small Diffie-Hellman of UltraVNC's legacy MS-Logon; every value stays below 2^31.
#include <cstdint>

#include "rfb/IoHandler.h"

class DiffieHellman {
public:
    // Throws RfbError "Modulus or generator too large." when either is not below maxNum.
    DiffieHellman(int64_t generator, int64_t modulus);
    int64_t createInterKey();
    // Throws RfbError "interKey too large".
    int64_t createEncryptionKey(int64_t interKey);
    static Bytes longToBytes(int64_t number);
    static int64_t XpowYmodN(int64_t x, int64_t y, int64_t n);
    int64_t rng(int64_t limit);

    int64_t gen = 0;
    int64_t modu = 0;
    int64_t priv = 0;
    int64_t pub = 0;
    int64_t key = 0;
    const int64_t maxNum = 2147483647;
};
