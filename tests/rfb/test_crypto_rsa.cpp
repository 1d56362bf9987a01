// RsaKey, rsaSignSha1, digests, random bytes and hex parsing.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "rfb/RfbError.h"
#include "rfb/RsaKey.h"

namespace {

Bytes H(const std::string& hex) {
    Bytes b;
    EXPECT_TRUE(hexToBytes(hex, b)) << hex;
    return b;
}

Bytes decryptWith(EVP_PKEY* pri, const uint8_t* ct, size_t len, int padding) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, pri, nullptr), EVP_PKEY_CTX_free);
    EXPECT_TRUE(ctx);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding), 1);
    size_t outLen = 0;
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, ct, len), 1);
    Bytes out(outLen);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, ct, len) != 1) return {};
    out.resize(outLen);
    return out;
}

std::string spkiPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string s(p, size_t(n));
    BIO_free(bio);
    return s;
}

std::filesystem::path tempFile(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("pelorin_crypto_" + std::to_string(::getpid()) + "_" + name);
}

Bytes readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One 2048-bit pair for the whole suite (generation is the slow part).
class CryptoRsa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rsa = new RsaKey;
        rsa->keySize = 2048;
        rsa->generateKeys();
    }
    static void TearDownTestSuite() {
        delete rsa;
        rsa = nullptr;
    }
    static RsaKey* rsa;
};
RsaKey* CryptoRsa::rsa = nullptr;

// Upper-case hex, two digits and one blank per byte, at least one byte.
bool isHexText(const std::string& t) {
    if (t.empty() || t.size() % 3 != 0) return false;
    auto digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    for (size_t i = 0; i < t.size(); i += 3)
        if (!digit(t[i]) || !digit(t[i + 1]) || t[i + 2] != ' ') return false;
    return true;
}

}  // namespace

TEST_F(CryptoRsa, GenKeysProducesPkcs1PemPair) {
    ASSERT_NE(rsa->publicKey(), nullptr);
    ASSERT_NE(rsa->privateKey(), nullptr);
    EXPECT_EQ(rsa->publicKeyPem().rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u)
        << rsa->publicKeyPem();
    EXPECT_EQ(rsa->privateKeyPem().rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(EVP_PKEY_get_bits(rsa->publicKey()), 2048);
    EXPECT_EQ(EVP_PKEY_eq(rsa->publicKey(), rsa->privateKey()), 1);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(rsa->publicKey(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
}

TEST_F(CryptoRsa, ExportPublicHexAndFileThenLoadDer) {
    auto path = tempFile("pub.der");
    {
        std::ofstream junk(path, std::ios::binary);
        junk << std::string(1000, 'x');  // an existing, longer file is replaced
    }
    std::string text = "old";
    rsa->exportKeyHex(path.string(), true, text);
    ASSERT_TRUE(isHexText(text)) << text.substr(0, 40);
    Bytes der;
    ASSERT_TRUE(hexToBytes(text, der));
    // The SecureVNC server key blob form: 270 bytes of PKCS#1 RSAPublicKey for 2048 bits.
    EXPECT_EQ(der.size(), 270u);
    EXPECT_EQ(Bytes(der.begin(), der.begin() + 4), H("30 82 01 0A"));
    EXPECT_EQ(text.size(), der.size() * 3);
    EXPECT_EQ(readFile(path), der);
    std::filesystem::remove(path);

    RsaKey other;
    other.loadPublicKeyDer(der.data(), int(der.size()));
    ASSERT_NE(other.publicKey(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(other.publicKey(), rsa->publicKey()), 1);
    // Reload over an existing key (the old one is freed), then a broken blob leaves none.
    other.loadPublicKeyDer(der.data(), int(der.size()));
    ASSERT_NE(other.publicKey(), nullptr);
    Bytes broken(der.begin(), der.begin() + 100);
    other.loadPublicKeyDer(broken.data(), int(broken.size()));
    EXPECT_EQ(other.publicKey(), nullptr);
    other.loadPublicKeyDer(nullptr, 0);
    EXPECT_EQ(other.publicKey(), nullptr);
}

TEST_F(CryptoRsa, ExportPrivateHexThenLoadDer) {
    std::string text;
    rsa->exportKeyHex("", false, text);
    ASSERT_TRUE(isHexText(text));
    Bytes der;
    ASSERT_TRUE(hexToBytes(text, der));
    EXPECT_EQ(der[0], 0x30);
    RsaKey other;
    other.loadPrivateKeyDer(der.data(), int(der.size()));
    ASSERT_NE(other.privateKey(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(other.privateKey(), rsa->privateKey()), 1);
    // A public blob is not a private key.
    std::string pubText;
    rsa->exportKeyHex("", true, pubText);
    Bytes pubDer;
    ASSERT_TRUE(hexToBytes(pubText, pubDer));
    other.loadPrivateKeyDer(pubDer.data(), int(pubDer.size()));
    EXPECT_EQ(other.privateKey(), nullptr);
}

TEST_F(CryptoRsa, ExportWithoutKeySwallowsAndLeavesTextEmpty) {
    RsaKey empty;
    std::string text = "x";
    EXPECT_NO_THROW(empty.exportKeyHex("", true, text));
    EXPECT_TRUE(text.empty());
    EXPECT_NO_THROW(empty.exportKeyHex("/nonexistent-dir/x/y.der", false, text));
    EXPECT_TRUE(text.empty());
}

TEST_F(CryptoRsa, LoadPubKeyFromMemKinds) {
    RsaKey other;
    other.loadPublicKeyPem(rsa->publicKeyPem(), 0);
    ASSERT_NE(other.publicKey(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(other.publicKey(), rsa->publicKey()), 1);
    EXPECT_EQ(other.publicKeyPem(), rsa->publicKeyPem());

    std::string spki = spkiPem(rsa->publicKey());
    ASSERT_EQ(spki.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    other.loadPublicKeyPem(spki, 2);
    ASSERT_NE(other.publicKey(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(other.publicKey(), rsa->publicKey()), 1);

    // Kind 1: the public part of a private-key PEM.
    other.loadPublicKeyPem(rsa->privateKeyPem(), 1);
    ASSERT_NE(other.publicKey(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(other.publicKey(), rsa->publicKey()), 1);
    // It is really public only: no private exponent.
    BIGNUM* d = nullptr;
    EXPECT_NE(EVP_PKEY_get_bn_param(other.publicKey(), "d", &d), 1);
    BN_free(d);

    other.loadPrivateKeyPem(rsa->privateKeyPem());
    ASSERT_NE(other.privateKey(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(other.privateKey(), rsa->privateKey()), 1);
    EXPECT_EQ(other.privateKeyPem(), rsa->privateKeyPem());
}

TEST_F(CryptoRsa, PemErrors) {
    RsaKey other;
    try {
        other.loadPublicKeyPem(
            "-----BEGIN RSA PUBLIC KEY-----\nnot base64\n-----END RSA PUBLIC KEY-----\n", 0);
        FAIL() << "no error";
    } catch (const RfbError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to create PRSA ", 0), 0u) << e.what();
    }
    EXPECT_EQ(other.publicKey(), nullptr);
    EXPECT_THROW(other.pemToKey("garbage", 3), RfbError);
    EXPECT_THROW(other.loadPrivateKeyPem(rsa->publicKeyPem()), RfbError);
    // Kinds 0 and 2 take either public PEM form (OpenSSL's decoder converts between
    // SubjectPublicKeyInfo and the RSA-specific structure), but never a private-key PEM.
    other.loadPublicKeyPem(rsa->publicKeyPem(), 2);
    EXPECT_EQ(EVP_PKEY_eq(other.publicKey(), rsa->publicKey()), 1);
    other.loadPublicKeyPem(spkiPem(rsa->publicKey()), 0);
    EXPECT_EQ(EVP_PKEY_eq(other.publicKey(), rsa->publicKey()), 1);
    EXPECT_THROW(other.loadPublicKeyPem(rsa->privateKeyPem(), 0), RfbError);
    EXPECT_THROW(other.loadPublicKeyPem(rsa->privateKeyPem(), 2), RfbError);
    // A failed load keeps the key that was there.
    EXPECT_EQ(EVP_PKEY_eq(other.publicKey(), rsa->publicKey()), 1);
}

TEST_F(CryptoRsa, EncryptPkcs1AndOaepDecryptWithEvp) {
    Bytes msg = H("00112233445566778899aabbccddeeff 0123456789abcdef0123456789abcdef");
    for (int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING}) {
        Bytes enc(256);
        int encLen = 0;
        ASSERT_EQ(rsa->encrypt(msg.data(), int(msg.size()), enc.data(), encLen, padding), 1)
            << rsa->errorText();
        EXPECT_EQ(encLen, 256);
        EXPECT_EQ(decryptWith(rsa->privateKey(), enc.data(), size_t(encLen), padding), msg)
            << "padding " << padding;
    }
    EXPECT_EQ(RSA_PKCS1_PADDING, 1);
    EXPECT_EQ(RSA_PKCS1_OAEP_PADDING, 4);
}

TEST_F(CryptoRsa, EncryptFailureReportsError) {
    Bytes tooLong(300, 0x41);
    Bytes enc(256);
    int encLen = 0;
    EXPECT_EQ(rsa->encrypt(tooLong.data(), int(tooLong.size()), enc.data(), encLen, 1), 0);
    EXPECT_EQ(encLen, -1);
    EXPECT_FALSE(rsa->errorText().empty());
    EXPECT_LT(rsa->errorText().size(), 260u);

    RsaKey none;
    encLen = 0;
    EXPECT_EQ(none.encrypt(tooLong.data(), 10, enc.data(), encLen, 1), 0);
    EXPECT_EQ(encLen, -1);
}

TEST_F(CryptoRsa, EncryptStringOaepBase64) {
    std::string msg = "session-key;12345678;\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91";
    std::string b64 = rsa->encryptString(msg);
    EXPECT_EQ(b64.size(), 344u);  // 256 bytes
    EXPECT_EQ(b64.find('\n'), std::string::npos);
    Bytes raw(b64.size());
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                            int(b64.size()));
    ASSERT_GE(n, 256);
    Bytes plain = decryptWith(rsa->privateKey(), raw.data(), 256, RSA_PKCS1_OAEP_PADDING);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), msg);

    try {
        rsa->encryptString(std::string(300, 'a'));
        FAIL() << "no error";
    } catch (const RfbError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("RSA encrypt error: ", 0), 0u);
        EXPECT_GT(std::string(e.what()).size(), std::string("RSA encrypt error: ").size());
    }
    RsaKey none;
    EXPECT_THROW(none.encryptString("x"), RfbError);
}

TEST_F(CryptoRsa, SignSha1VerifiesWithPublicKey) {
    std::string text;
    rsa->exportKeyHex("", false, text);
    Bytes der;
    ASSERT_TRUE(hexToBytes(text, der));
    Bytes data(270 + 32);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3);
    Bytes sig = rsaSignSha1(der, data);
    ASSERT_EQ(sig.size(), 256u);
    // PKCS#1 v1.5 is deterministic.
    EXPECT_EQ(rsaSignSha1(der, data), sig);

    auto verify = [&](const Bytes& d) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
        EVP_PKEY_CTX* pctx = nullptr;
        EXPECT_EQ(EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha1(), nullptr, rsa->publicKey()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING), 1);
        return EVP_DigestVerify(md.get(), sig.data(), sig.size(), d.data(), d.size()) == 1;
    };
    EXPECT_TRUE(verify(data));
    Bytes changed = data;
    changed[5] ^= 1;
    EXPECT_FALSE(verify(changed));

    EXPECT_THROW(rsaSignSha1(Bytes(64, 0), data), RfbError);
    EXPECT_THROW(rsaSignSha1(Bytes{}, data), RfbError);
}

TEST(CryptoRsaSmall, GenKeysReloadsFreeOldKeys) {
    RsaKey r;
    r.keySize = 1024;
    r.generateKeys();
    EVP_PKEY* first = r.publicKey();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(r.publicKey()), 1024);
    r.generateKeys();  // replaces (and frees) the first pair
    ASSERT_NE(r.publicKey(), nullptr);
    std::string t;
    r.exportKeyHex("", true, t);
    EXPECT_EQ(t.size() % 3, 0u);
    EXPECT_GT(t.size(), 100u);
}

TEST(CryptoDigest, Sha1AndSha256) {
    Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(sha1(abc), H("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(sha256(abc), H("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(sha1(Bytes{}), H("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    EXPECT_EQ(sha256(Bytes{}),
              H("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(CryptoRandom, RandomBytes) {
    EXPECT_TRUE(randomBytes(0).empty());
    Bytes a = randomBytes(1024), b = randomBytes(1024);
    EXPECT_EQ(a.size(), 1024u);
    EXPECT_NE(a, b);
    EXPECT_THROW(randomBytes(-1), RfbError);
}

TEST(CryptoHex, HexToBytes) {
    Bytes out;
    EXPECT_TRUE(hexToBytes("0aFf10", out));
    EXPECT_EQ(out, (Bytes{0x0A, 0xFF, 0x10}));
    EXPECT_TRUE(hexToBytes("0A FF 10 ", out));
    EXPECT_EQ(out, (Bytes{0x0A, 0xFF, 0x10}));
    EXPECT_TRUE(hexToBytes("  ab  cd\r\n", out));
    EXPECT_EQ(out, (Bytes{0xAB, 0xCD}));
    EXPECT_TRUE(hexToBytes("", out));
    EXPECT_TRUE(out.empty());
    out = {1};
    EXPECT_FALSE(hexToBytes("ABC", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(hexToBytes("0G", out));
    EXPECT_FALSE(hexToBytes("A B", out));
    EXPECT_FALSE(hexToBytes("0x10", out));
}
