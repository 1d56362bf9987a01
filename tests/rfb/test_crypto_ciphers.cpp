// AES, AES-OFB, RC4 and DES (VNC flavour) against published vectors.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "rfb/Aes.h"
#include "rfb/CryptoLegacy.h"
#include "rfb/Des.h"
#include "rfb/Rc4.h"
#include "rfb/RfbError.h"
#include "rfb/RsaKey.h"

namespace {

Bytes H(const std::string& hex) {
    Bytes b;
    EXPECT_TRUE(hexToBytes(hex, b)) << hex;
    return b;
}

template <typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const RfbError& e) {
        return e.what();
    }
    return "<no RfbError>";
}

// Keeps DES and RC4 on the own implementations for one scope.
struct FallbackScope {
    FallbackScope() { rfbcrypto::forceFallback(true); }
    ~FallbackScope() { rfbcrypto::forceFallback(false); }
};

const char* kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* kNistIv = "000102030405060708090a0b0c0d0e0f";

}  // namespace

// ---- AES block (FIPS-197 appendix C) ----

TEST(CryptoAes, Fips197Aes128) {
    Aes aes(H("000102030405060708090a0b0c0d0e0f"));
    EXPECT_EQ(aes.encrypt(H("00112233445566778899aabbccddeeff")),
              H("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

TEST(CryptoAes, Fips197Aes192) {
    Aes aes(H("000102030405060708090a0b0c0d0e0f1011121314151617"));
    EXPECT_EQ(aes.encrypt(H("00112233445566778899aabbccddeeff")),
              H("dda97ca4864cdfe06eaf70a0ec0d7191"));
}

TEST(CryptoAes, Fips197Aes256) {
    Aes aes(H("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    Bytes pt = H("00112233445566778899aabbccddeeff");
    EXPECT_EQ(aes.encrypt(pt), H("8ea2b7ca516745bfeafc49904b496089"));
    // The context is reusable: the same block again gives the same answer.
    uint8_t out[16];
    aes.encryptBlock(pt.data(), out);
    EXPECT_EQ(Bytes(out, out + 16), H("8ea2b7ca516745bfeafc49904b496089"));
}

TEST(CryptoAes, ErrorTexts) {
    EXPECT_EQ(errorText([] { Aes a(Bytes(20)); }),
              "invalid key size (must be length 16, 24 or 32)");
    EXPECT_EQ(errorText([] { Aes a(Bytes{}); }), "invalid key size (must be length 16, 24 or 32)");
    Aes aes(Bytes(16));
    EXPECT_EQ(errorText([&] { aes.encrypt(Bytes(15)); }), "plaintext must be a block of size 16");
    EXPECT_EQ(errorText([&] { aes.encrypt(Bytes(17)); }), "plaintext must be a block of size 16");
    Bytes iv15(15);
    EXPECT_EQ(errorText([&] { AesOfb o(Bytes(16), &iv15); }),
              "initialation vector iv must be of length 16");
    EXPECT_EQ(errorText([] { AesOfb o(Bytes(20)); }),
              "invalid key size (must be length 16, 24 or 32)");
}

// ---- AES-OFB (NIST SP 800-38A F.4.1, F.4.5) ----

TEST(CryptoAesOfb, Sp800_38a_F41_Aes128) {
    Bytes iv = H(kNistIv);
    AesOfb enc(H("2b7e151628aed2a6abf7158809cf4f3c"), &iv);
    Bytes ct = enc.encrypt(H(kNistPlain));
    EXPECT_EQ(ct, H("3b3fd92eb72dad20333449f8e83cfb4a 7789508d16918f03f53c52dac54ed825"
                    "9740051e9c5fecf64344f7a82260edcc 304c6528f659c77866a510d9c1d6ae5e"));
    // The last keystream block (output block 4 of the standard) is the state now.
    EXPECT_EQ(Bytes(enc.keystreamBlock(), enc.keystreamBlock() + 16),
              H("c6d3416d29165c6fcb8e51a227ba994e"));
    EXPECT_EQ(enc.keystreamPos(), 16);
    AesOfb dec(H("2b7e151628aed2a6abf7158809cf4f3c"), &iv);
    EXPECT_EQ(dec.decrypt(ct), H(kNistPlain));
}

TEST(CryptoAesOfb, Sp800_38a_F45_Aes256) {
    Bytes iv = H(kNistIv);
    Bytes key = H("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    AesOfb enc(key, &iv);
    Bytes ct = enc.encrypt(H(kNistPlain));
    EXPECT_EQ(ct, H("dc7e84bfda79164b7ecd8486985d3860 4febdc6740d20b3ac88f6ad82a4fb08d"
                    "71ab47a086e86eedf39d1c5bba97c408 0126141d67f37be8538f5a8be740e484"));
    AesOfb dec(key, &iv);
    EXPECT_EQ(dec.decrypt(ct), H(kNistPlain));
}

TEST(CryptoAesOfb, ByteByByteMatchesVector) {
    Bytes iv = H(kNistIv);
    AesOfb enc(H("2b7e151628aed2a6abf7158809cf4f3c"), &iv);
    Bytes pt = H(kNistPlain), out;
    for (uint8_t b : pt) {
        Bytes one = enc.encrypt(Bytes{b});
        out.push_back(one[0]);
    }
    EXPECT_EQ(out, H("3b3fd92eb72dad20333449f8e83cfb4a 7789508d16918f03f53c52dac54ed825"
                     "9740051e9c5fecf64344f7a82260edcc 304c6528f659c77866a510d9c1d6ae5e"));
}

TEST(CryptoAesOfb, NullIvIsZeroAndFirstBlockIsAesOfIv) {
    Bytes key = H("000102030405060708090a0b0c0d0e0f");
    AesOfb ofb(key);
    EXPECT_EQ(ofb.keystreamPos(), 16);
    EXPECT_EQ(Bytes(ofb.keystreamBlock(), ofb.keystreamBlock() + 16), Bytes(16));
    Aes aes(key);
    Bytes ks1 = aes.encrypt(Bytes(16));
    Bytes ks2 = aes.encrypt(ks1);
    Bytes zeros(32);
    Bytes expect = ks1;
    expect.insert(expect.end(), ks2.begin(), ks2.end());
    EXPECT_EQ(ofb.encrypt(zeros), expect);
}

TEST(CryptoAesOfb, SplitTenThenSevenEqualsWhole) {
    Bytes key = H("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes data(17);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    AesOfb whole(key), split(key);
    Bytes a = whole.encrypt(data);
    Bytes b1 = split.encrypt(Bytes(data.begin(), data.begin() + 10));
    Bytes b2 = split.encrypt(Bytes(data.begin() + 10, data.end()));
    b1.insert(b1.end(), b2.begin(), b2.end());
    EXPECT_EQ(a, b1);
    AesOfb back(key);
    EXPECT_EQ(back.decrypt(a), data);
}

// Any chunking gives the same stream, and the fields always describe the current keystream
// block and position (checked against a reference built from the block cipher).
TEST(CryptoAesOfb, ArbitraryChunksAndStateFields) {
    for (size_t keyLen : {16u, 24u, 32u}) {
        Bytes key(keyLen);
        for (size_t i = 0; i < keyLen; ++i) key[i] = uint8_t(0xA0 + i);
        Bytes iv = H("f0e1d2c3b4a5968778695a4b3c2d1e0f");
        const size_t total = 5000;
        Bytes data(total);
        for (size_t i = 0; i < total; ++i) data[i] = uint8_t(i * 31 + (i >> 8));

        // Reference keystream: repeated AES of the IV.
        Aes aes(key);
        std::vector<Bytes> blocks;
        Bytes blk = iv;
        Bytes ref(total);
        for (size_t i = 0; i < total; ++i) {
            if (i % 16 == 0) {
                blk = aes.encrypt(blk);
                blocks.push_back(blk);
            }
            ref[i] = data[i] ^ blk[i % 16];
        }

        const size_t pattern[] = {1, 15, 16, 17, 3, 32, 48, 7, 100, 1000, 0, 2, 31, 64, 5, 1024};
        AesOfb ofb(key, &iv);
        Bytes buf = data;
        size_t pos = 0, k = 0;
        while (pos < total) {
            size_t n = std::min(pattern[k++ % std::size(pattern)], total - pos);
            ofb.crypt(buf.data() + pos, n);
            pos += n;
            if (pos == 0) continue;
            int expectIndex = pos % 16 == 0 ? 16 : int(pos % 16);
            ASSERT_EQ(ofb.keystreamPos(), expectIndex) << "pos " << pos;
            const Bytes& cur = blocks[(pos - 1) / 16];
            ASSERT_EQ(Bytes(ofb.keystreamBlock(), ofb.keystreamBlock() + 16), cur) << "pos " << pos;
        }
        EXPECT_EQ(buf, ref) << "key length " << keyLen;
    }
}

TEST(CryptoAesOfb, EmptyInput) {
    AesOfb ofb(Bytes(16));
    EXPECT_TRUE(ofb.encrypt(Bytes{}).empty());
    ofb.crypt(nullptr, 0);
    EXPECT_EQ(ofb.keystreamPos(), 16);
}

// ---- RC4 (RFC 6229) ----

TEST(CryptoRc4, Rfc6229Key40Bit) {
    Bytes key = H("0102030405");
    Bytes ks = rc4Crypt(Bytes(272), key);
    EXPECT_EQ(Bytes(ks.begin(), ks.begin() + 16), H("b2396305f03dc027ccc3524a0a1118a8"));
    EXPECT_EQ(Bytes(ks.begin() + 16, ks.begin() + 32), H("6982944f18fc82d589c403a47a0d0919"));
    EXPECT_EQ(Bytes(ks.begin() + 240, ks.begin() + 256), H("28cb1132c96ce286421dcaadb8b69eae"));
    EXPECT_EQ(Bytes(ks.begin() + 256, ks.begin() + 272), H("1cfcf62b03eddb641d77dfcf7f8d8c93"));
}

TEST(CryptoRc4, Rfc6229Key128Bit) {
    Bytes key = H("0102030405060708090a0b0c0d0e0f10");
    Bytes ks = rc4Crypt(Bytes(32), key);
    EXPECT_EQ(ks, H("9ac7cc9a609d1ef7b2932899cde41b97 5248c4959014126a6e8a84f11d1a9e1c"));
}

TEST(CryptoRc4, RoundTripAndEmpty) {
    Bytes key = H("00112233445566778899aabbccddeeff");
    Bytes msg = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'};
    EXPECT_EQ(rc4Crypt(rc4Crypt(msg, key), key), msg);
    EXPECT_TRUE(rc4Crypt(Bytes{}, key).empty());
    EXPECT_THROW(rc4Crypt(msg, Bytes{}), RfbError);
}

TEST(CryptoRc4, FallbackMatchesVectorsAndProvider) {
    Bytes key40 = H("0102030405"), key128 = H("0102030405060708090a0b0c0d0e0f10");
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
    Bytes viaProvider = rc4Crypt(data, key128);
    FallbackScope fb;
    Bytes ks = rc4Crypt(Bytes(272), key40);
    EXPECT_EQ(Bytes(ks.begin(), ks.begin() + 16), H("b2396305f03dc027ccc3524a0a1118a8"));
    EXPECT_EQ(Bytes(ks.begin() + 256, ks.begin() + 272), H("1cfcf62b03eddb641d77dfcf7f8d8c93"));
    EXPECT_EQ(rc4Crypt(data, key128), viaProvider);
}

// ---- DES as VNC uses it ----
// Expected values computed independently with
//   openssl enc -des-ecb -provider legacy -provider default -nopad -K <bit-reversed key>

TEST(CryptoDes, LegacyProviderLoads) {
    // The fallback exists only for systems without the module; this machine should have it.
    if (!rfbcrypto::legacyProviderAvailable())
        GTEST_SKIP() << "OpenSSL legacy provider not available";
    EXPECT_NE(rfbcrypto::legacyCipher("DES-ECB"), nullptr);
    EXPECT_NE(rfbcrypto::legacyCipher("DES-CBC"), nullptr);
    EXPECT_NE(rfbcrypto::legacyCipher("RC4"), nullptr);
}

TEST(CryptoDes, VncAuthResponseKnownAnswers) {
    Bytes ch = H("000102030405060708090a0b0c0d0e0f");
    // "password" -> key 0e86ceceeef64e26 after bit reversal.
    EXPECT_EQ(vncAuthResponse(ch, "password"), H("b866924125c8eebb9debc1db61c538e2"));
    // Empty password: all-zero key.
    EXPECT_EQ(vncAuthResponse(ch, ""), H("491e890de9ace932838a49792f2213f3"));
    // Longer than 8 bytes: only "Secret12" counts (key caa6c64ea62e8c4c).
    EXPECT_EQ(vncAuthResponse(ch, "Secret12345"), H("87e584d4d47d3a3bd452491de1935e3a"));
    EXPECT_EQ(vncAuthResponse(ch, "Secret12345"), vncAuthResponse(ch, "Secret12"));
}

TEST(CryptoDes, ChainEncryptKnownAnswerAndRoundTrip) {
    // Key = 8-byte DH key 00 00 00 00 12 34 56 78; DES key bit-reversed (00000000482c6a1e),
    // IV the key bytes as they are; data "admin" zero-filled to 32 bytes.
    uint8_t key[8] = {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    Bytes data(32);
    std::memcpy(data.data(), "admin", 5);
    Bytes ct = vncDesChainEncrypt(data, key);
    EXPECT_EQ(ct, H("7dcf04f39de73ffcef8e1f747d3e7a17705c8fbdb2713dae633f62a9fe71e5e9"));
    EXPECT_EQ(vncDesChainDecrypt(ct, key), data);

    // UltraVNC's vncEncryptBytes2 written out: XOR with the previous ciphertext block (the
    // key bytes for the first), then DES-ECB under the bit-reversed key, which is what
    // vncAuthResponse does with these 8 bytes as the "password".
    Bytes big(256);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
    Bytes bigCt = vncDesChainEncrypt(big, key);
    const std::string keyAsPassword(reinterpret_cast<const char*>(key), 8);
    Bytes prev(key, key + 8), manual;
    for (size_t off = 0; off < big.size(); off += 8) {
        Bytes x(8);
        for (size_t i = 0; i < 8; ++i) x[i] = big[off + i] ^ prev[i];
        prev = vncAuthResponse(x, keyAsPassword);
        manual.insert(manual.end(), prev.begin(), prev.end());
    }
    EXPECT_EQ(bigCt, manual);
    EXPECT_EQ(vncDesChainDecrypt(bigCt, key), big);
    EXPECT_THROW(vncDesChainEncrypt(Bytes(7), key), RfbError);
    EXPECT_TRUE(vncDesChainEncrypt(Bytes{}, key).empty());
}

TEST(CryptoDes, FallbackPublishedVectors) {
    auto enc = [](const std::string& k, const Bytes& pt) {
        Bytes key = H(k);
        rfbcrypto::DesFallback des(key.data());
        uint8_t out[8], back[8];
        des.encryptBlock(pt.data(), out);
        des.decryptBlock(out, back);
        EXPECT_EQ(Bytes(back, back + 8), pt);
        return Bytes(out, out + 8);
    };
    EXPECT_EQ(enc("133457799BBCDFF1", H("0123456789ABCDEF")), H("85E813540F0AB405"));
    EXPECT_EQ(enc("0123456789abcdef", Bytes{'N', 'o', 'w', ' ', 'i', 's', ' ', 't'}),
              H("3fa40e8a984d4815"));
}

TEST(CryptoDes, FallbackMatchesProviderPath) {
    uint8_t key[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67};
    Bytes data(256);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 29 + 1);
    Bytes ch = H("a1b2c3d4e5f60718293a4b5c6d7e8f90");
    Bytes chainP = vncDesChainEncrypt(data, key);
    Bytes authP = vncAuthResponse(ch, "pelorin!");
    FallbackScope fb;
    EXPECT_EQ(vncDesChainEncrypt(data, key), chainP);
    EXPECT_EQ(vncDesChainDecrypt(chainP, key), data);
    EXPECT_EQ(vncAuthResponse(ch, "pelorin!"), authP);
    Bytes c0 = H("000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(vncAuthResponse(c0, "password"), H("b866924125c8eebb9debc1db61c538e2"));
    EXPECT_EQ(vncAuthResponse(c0, ""), H("491e890de9ace932838a49792f2213f3"));
}
