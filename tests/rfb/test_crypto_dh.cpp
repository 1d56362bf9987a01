// The small Diffie-Hellman of UltraVNC's legacy MS-Logon.
#include <gtest/gtest.h>

#include "rfb/DiffieHellman.h"
#include "rfb/RfbError.h"

namespace {

template <typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const RfbError& e) {
        return e.what();
    }
    return "<no RfbError>";
}

}  // namespace

TEST(CryptoDH, XpowYmodNExamples) {
    EXPECT_EQ(DiffieHellman::powMod(4, 13, 497), 445);
    EXPECT_EQ(DiffieHellman::powMod(2, 10, 1000), 24);
    EXPECT_EQ(DiffieHellman::powMod(3, 0, 7), 1);
    EXPECT_EQ(DiffieHellman::powMod(0, 5, 7), 0);
    EXPECT_EQ(DiffieHellman::powMod(5, 3, 1), 0);
    EXPECT_EQ(DiffieHellman::powMod(5, 117, 19), 1);  // 5^117 = (5^9)^13 and 5^9 = 1 mod 19
    const int64_t p = 2147483647;                     // prime, = maxNum
    // Fermat: a^(p-1) = 1 mod p, with every operand near 2^31.
    EXPECT_EQ(DiffieHellman::powMod(p - 1, p - 1, p), 1);
    EXPECT_EQ(DiffieHellman::powMod(16807, p - 1, p), 1);
    int64_t inv = DiffieHellman::powMod(7, p - 2, p);
    EXPECT_EQ((7 * inv) % p, 1);
    EXPECT_THROW(DiffieHellman::powMod(2, 3, 0), RfbError);
}

TEST(CryptoDH, SharedKeyAgreement) {
    const int64_t gen = 5, mod = 2147483629;  // a prime below kMaxNum
    for (int round = 0; round < 20; ++round) {
        DiffieHellman a(gen, mod), b(gen, mod);
        int64_t pa = a.createInterKey();
        int64_t pb = b.createInterKey();
        EXPECT_GE(a.privateValue(), 0);
        EXPECT_LT(a.privateValue(), a.kMaxNum);
        EXPECT_EQ(pa, a.publicValue());
        EXPECT_EQ(pa, DiffieHellman::powMod(gen, a.privateValue(), mod));
        EXPECT_LT(pa, mod);
        int64_t ka = a.createEncryptionKey(pb);
        int64_t kb = b.createEncryptionKey(pa);
        EXPECT_EQ(ka, kb);
        EXPECT_EQ(a.key(), ka);
    }
}

TEST(CryptoDH, ErrorTexts) {
    EXPECT_EQ(errorText([] { DiffieHellman d(2147483647, 5); }), "Modulus or generator too large.");
    EXPECT_EQ(errorText([] { DiffieHellman d(5, 2147483647); }), "Modulus or generator too large.");
    EXPECT_EQ(errorText([] { DiffieHellman d(5, INT64_MAX); }), "Modulus or generator too large.");
    EXPECT_NO_THROW(DiffieHellman(2147483646, 2147483646));
    DiffieHellman d(5, 23);
    d.createInterKey();
    EXPECT_EQ(errorText([&] { d.createEncryptionKey(2147483647); }), "interKey too large");
    EXPECT_NO_THROW(d.createEncryptionKey(2147483646));
}

TEST(CryptoDH, LongToBytesBigEndian) {
    EXPECT_EQ(DiffieHellman::longToBytes(0x0102030405060708LL), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(DiffieHellman::longToBytes(2147483647), (Bytes{0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(DiffieHellman::longToBytes(-1), Bytes(8, 0xFF));
    EXPECT_EQ(DiffieHellman::longToBytes(0), Bytes(8, 0));
}

TEST(CryptoDH, RngStaysInRange) {
    DiffieHellman d(5, 23);
    bool sawHigh = false;
    for (int i = 0; i < 2000; ++i) {
        int64_t v = d.random(10);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 10);
        if (v == 9) sawHigh = true;
        int64_t w = d.random(d.kMaxNum);
        ASSERT_GE(w, 0);
        ASSERT_LT(w, d.kMaxNum);
    }
    EXPECT_TRUE(sawHigh);
    EXPECT_EQ(d.random(1), 0);
    EXPECT_EQ(d.random(0), 0);
}
