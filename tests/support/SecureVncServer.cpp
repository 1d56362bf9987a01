#include "support/SecureVncServer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

namespace {
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PctxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

std::string sslError(const std::string& what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return what + ": " + buf;
}

TestRsaKey generate() {
    Pkey k(EVP_RSA_gen(2048));
    if (!k) throw ScriptError(sslError("RSA key generation"));
    TestRsaKey r;
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(k.get(), &p);
    if (n <= 0) throw ScriptError(sslError("i2d_PrivateKey"));
    r.privateDer.assign(p, p + n);
    OPENSSL_free(p);
    p = nullptr;
    n = i2d_PublicKey(k.get(), &p);
    if (n <= 0) throw ScriptError(sslError("i2d_PublicKey"));
    r.publicDer.assign(p, p + n);
    OPENSSL_free(p);
    return r;
}

Pkey loadPublic(const TBytes& der) {
    const unsigned char* p = der.data();
    Pkey k(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
    if (!k) throw ScriptError(sslError("cannot read RSA public key"));
    return k;
}

Pkey loadPrivate(const TBytes& der) {
    const unsigned char* p = der.data();
    Pkey k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
    if (!k) throw ScriptError(sslError("cannot read RSA private key"));
    return k;
}

// RC4 lives in OpenSSL's legacy provider; load it into a context of our own so the
// process-wide default stays as the program has it.
struct LegacyCtx {
    OSSL_LIB_CTX* ctx = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    EVP_CIPHER* desEcb = nullptr;
    LegacyCtx() {
        ctx = OSSL_LIB_CTX_new();
        if (ctx && OSSL_PROVIDER_load(ctx, "legacy") && OSSL_PROVIDER_load(ctx, "default")) {
            rc4 = EVP_CIPHER_fetch(ctx, "RC4", nullptr);
            desEcb = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
        }
    }
};

LegacyCtx& legacy() {
    static LegacyCtx l;
    return l;
}
}  // namespace

const TestRsaKey& TestServerKey() {
    static TestRsaKey k = generate();
    return k;
}

const TestRsaKey& TestClientKey() {
    static TestRsaKey k = generate();
    return k;
}

TBytes Sha1Server(const TBytes& data) {
    TBytes out(20);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1)
        throw ScriptError(sslError("SHA-1"));
    return out;
}

TBytes Rc4Server(const TBytes& data, const TBytes& key) {
    if (!legacy().rc4) throw ScriptError("RC4 not available (OpenSSL legacy provider missing)");
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    TBytes out(data.size() + 16);
    int l1 = 0, l2 = 0;
    bool ok = c && EVP_EncryptInit_ex2(c, legacy().rc4, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(c, int(key.size())) == 1 &&
              EVP_EncryptInit_ex2(c, nullptr, key.data(), nullptr, nullptr) == 1 &&
              EVP_EncryptUpdate(c, out.data(), &l1, data.data(), int(data.size())) == 1 &&
              EVP_EncryptFinal_ex(c, out.data() + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) throw ScriptError(sslError("RC4"));
    out.resize(size_t(l1 + l2));
    return out;
}

TBytes DesEcbServer(const uint8_t key[8], const TBytes& data) {
    if (!legacy().desEcb) throw ScriptError("DES not available (OpenSSL legacy provider missing)");
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    TBytes out(data.size() + 16);
    int l1 = 0, l2 = 0;
    bool ok = c && EVP_EncryptInit_ex2(c, legacy().desEcb, key, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_EncryptUpdate(c, out.data(), &l1, data.data(), int(data.size())) == 1 &&
              EVP_EncryptFinal_ex(c, out.data() + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) throw ScriptError(sslError("DES"));
    out.resize(size_t(l1 + l2));
    return out;
}

TBytes AesOfbServer(const TBytes& key, const TBytes& data) {
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_ofb() : EVP_aes_128_ofb();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    uint8_t iv[16] = {};
    TBytes out(data.size() + 16);
    int l = 0;
    bool ok = c && EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), iv) == 1 &&
              EVP_EncryptUpdate(c, out.data(), &l, data.data(), int(data.size())) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) throw ScriptError(sslError("AES-OFB"));
    out.resize(size_t(l));
    return out;
}

TBytes RsaDecryptPkcs1(const TBytes& privateDer, const TBytes& cipher) {
    Pkey k = loadPrivate(privateDer);
    Pctx c(EVP_PKEY_CTX_new(k.get(), nullptr));
    size_t outLen = 0;
    if (!c || EVP_PKEY_decrypt_init(c.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(c.get(), nullptr, &outLen, cipher.data(), cipher.size()) != 1)
        throw ScriptError(sslError("RSA decrypt setup"));
    TBytes out(outLen);
    if (EVP_PKEY_decrypt(c.get(), out.data(), &outLen, cipher.data(), cipher.size()) != 1)
        throw ScriptError(sslError("RSA decrypt of the session key"));
    out.resize(outLen);
    return out;
}

bool RsaVerifySha1(const TBytes& publicDer, const TBytes& data, const TBytes& sig) {
    Pkey k = loadPublic(publicDer);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = md && EVP_DigestVerifyInit(md, &pctx, EVP_sha1(), nullptr, k.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    return ok;
}

SecureVncServerResult RunSecureVncServer(ScriptConn& c, const SecureVncServerOptions& o) {
    const TestRsaKey& key = o.serverKey ? *o.serverKey : TestServerKey();
    SecureVncServerResult r;
    r.keyBlob = key.publicDer;
    if (r.keyBlob.size() != 270) throw ScriptError("server key blob is not 270 bytes");
    c.write(r.keyBlob);
    uint8_t flags[4] = {o.cipherSelector, 0, 0, uint8_t(o.demandClientAuth ? 16 : 0)};
    c.write(flags, 4);

    TBytes digest = Sha1Server(r.keyBlob);
    TBytes versionKey(digest.begin(), digest.begin() + 16);
    if (o.versionMsg.size() != 12) throw ScriptError("version message must be 12 bytes");
    c.write(Rc4Server(TBytes(o.versionMsg.begin(), o.versionMsg.end()), versionKey));

    TBytes wrapped = c.read(256);
    r.sessionKey = RsaDecryptPkcs1(key.privateDer, wrapped);
    size_t want = (o.cipherSelector == 2 || o.cipherSelector == 3) ? 32 : 16;
    if (r.sessionKey.size() != want)
        throw ScriptError("session key of " + std::to_string(r.sessionKey.size()) +
                          " bytes, expected " + std::to_string(want));
    c.readExact(r.clientFlags, 4);

    if (o.demandClientAuth) {
        if (r.clientFlags[3] != 16)
            throw ScriptError("client authentication demanded, none offered");
        TBytes sig = c.read(256);
        TBytes signedData = r.keyBlob;
        signedData.insert(signedData.end(), r.sessionKey.begin(), r.sessionKey.end());
        if (o.clientPublicKeyDer.empty() || !RsaVerifySha1(o.clientPublicKeyDer, signedData, sig))
            throw ScriptError("client signature does not verify");
        r.signatureChecked = true;
    }
    c.startCipher(r.sessionKey);
    return r;
}
