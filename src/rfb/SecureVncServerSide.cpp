/*
 * Runs the server side of the SecureVNC handshake on top of OpenSSL. secureVncAccept writes the
 * public key blob, four flag bytes and the version message, enciphered with RC4 under the first 16
 * bytes of the blob's SHA-1. It then reads the 256-byte RSA-wrapped session key, the client's four
 * flag bytes and, when demanded, a signature. rsaDecryptPkcs1 unwraps the key, and rsaVerifySha1
 * checks the signature over key blob plus session key. OpenSSL errors become RfbError text or are
 * cleared from the thread's error queue, so they do not show up in later calls.
 */
#include "rfb/SecureVncServerSide.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "rfb/Rc4.h"
#include "rfb/RfbError.h"
#include "rfb/RsaKey.h"
#include "rfb/SecureVncAead.h"

namespace {
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PctxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

// Only the oldest queued error is reported; the rest are cleared so a later message cannot pick up
// a stale one.
std::string sslError(const std::string& what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return what + ": " + buf;
}

// Tries PKCS#1 RSAPublicKey first, then SubjectPublicKeyInfo. Either must consume the whole
// buffer, and SPKI must carry an RSA key; otherwise the result is null. The error left by a failed
// first attempt is cleared either way.
Pkey loadPublic(const Bytes& der) {
    const unsigned char* p = der.data();
    Pkey k(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
    if (!k || p != der.data() + der.size()) {
        p = der.data();
        k.reset(d2i_PUBKEY(nullptr, &p, long(der.size())));
        if (k && (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA || p != der.data() + der.size()))
            k.reset();
    }
    ERR_clear_error();
    return k;
}
}  // namespace

SecureVncRsaKey generateRsaKey2048() {
    Pkey k(EVP_RSA_gen(2048));
    if (!k) throw RfbError(sslError("RSA key generation"));
    SecureVncRsaKey r;
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(k.get(), &p);
    if (n <= 0) throw RfbError(sslError("RSA private key encoding"));
    r.privateDer.assign(p, p + n);
    // The private DER is wiped before it is freed; the public DER below needs no wiping.
    OPENSSL_clear_free(p, size_t(n));
    p = nullptr;
    n = i2d_PublicKey(k.get(), &p);
    if (n <= 0) throw RfbError(sslError("RSA public key encoding"));
    r.publicDer.assign(p, p + n);
    OPENSSL_free(p);
    return r;
}

bool isRsaPublicKeyDer(const Bytes& der) {
    // Empty input is false without being parsed.
    return !der.empty() && loadPublic(der) != nullptr;
}

Bytes rsaDecryptPkcs1(const Bytes& privateDer, const Bytes& cipher) {
    const unsigned char* p = privateDer.data();
    Pkey k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(privateDer.size())));
    if (!k) throw RfbError(sslError("cannot read RSA private key"));
    Pctx c(EVP_PKEY_CTX_new(k.get(), nullptr));
    size_t outLen = 0;
    // The first EVP_PKEY_decrypt, with no output buffer, only yields an upper bound on the length
    // (the modulus size, 256 for 2048 bits). The second sets outLen to the real plaintext length,
    // e.g. 32 for an AES-256 key, and out is cut to it.
    if (!c || EVP_PKEY_decrypt_init(c.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(c.get(), nullptr, &outLen, cipher.data(), cipher.size()) != 1)
        throw RfbError(sslError("RSA decrypt setup"));
    Bytes out(outLen);
    if (EVP_PKEY_decrypt(c.get(), out.data(), &outLen, cipher.data(), cipher.size()) != 1)
        throw RfbError(sslError("RSA decrypt of the session key"));
    out.resize(outLen);
    return out;
}

bool rsaVerifySha1(const Bytes& publicDer, const Bytes& data, const Bytes& sig) {
    Pkey k = loadPublic(publicDer);
    if (!k) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = md && EVP_DigestVerifyInit(md, &pctx, EVP_sha1(), nullptr, k.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    return ok;
}

SecureVncAcceptResult secureVncAccept(RelayStream& c, const SecureVncRsaKey& key,
                                      const SecureVncAcceptOptions& o) {
    SecureVncAcceptResult r;
    r.keyBlob = key.publicDer;
    if (r.keyBlob.size() != 270) throw RfbError("server key blob is not 270 bytes");
    if (o.versionMsg.size() != 12) throw RfbError("version message must be 12 bytes");
    uint8_t* flags = r.serverFlags;
    flags[0] = o.cipherSelector;
    // Byte 1 carries kFlag only when records are offered; byte 2 stays zero.
    flags[1] = o.offerRecords ? SecureVncAead::kFlag : 0;
    flags[3] = o.demandClientAuth ? 16 : 0;
    // Key, flags and the version go out together: the client reads them in one go.
    Bytes hello = r.keyBlob;
    hello.insert(hello.end(), flags, flags + 4);
    Bytes digest = sha1(r.keyBlob);
    Bytes versionKey(digest.begin(), digest.begin() + 16);
    Bytes version = rc4Crypt(Bytes(o.versionMsg.begin(), o.versionMsg.end()), versionKey);
    hello.insert(hello.end(), version.begin(), version.end());
    c.write(hello);

    Bytes wrapped(256);
    c.readExact(wrapped.data(), wrapped.size());
    r.sessionKey = rsaDecryptPkcs1(key.privateDer, wrapped);
    // Selectors 2 and 3 need a 32-byte key; any other, such as 1, needs 16. A length mismatch ends
    // the handshake before the flags are read.
    size_t want = (o.cipherSelector == 2 || o.cipherSelector == 3) ? 32 : 16;
    if (r.sessionKey.size() != want)
        throw RfbError("session key of " + std::to_string(r.sessionKey.size()) +
                       " bytes, expected " + std::to_string(want));
    c.readExact(r.clientFlags, 4);
    // Records are used only when offered and echoed back. A client that leaves byte 1 at zero gets
    // AES-OFB.
    r.records = o.offerRecords && r.clientFlags[1] == SecureVncAead::kFlag;

    if (o.demandClientAuth) {
        if (r.clientFlags[3] != 16) throw RfbError("client authentication demanded, none offered");
        // The signature is as long as the client key's modulus.
        Pkey client = loadPublic(o.clientPublicKeyDer);
        if (!client) throw RfbError("no valid client public key to check the signature with");
        // For a 2048-bit client key this reads 256 bytes; reading the wrong count would leave the
        // stream out of step.
        Bytes sig(size_t(EVP_PKEY_get_size(client.get())));
        c.readExact(sig.data(), sig.size());
        Bytes signedData = r.keyBlob;
        signedData.insert(signedData.end(), r.sessionKey.begin(), r.sessionKey.end());
        if (!rsaVerifySha1(o.clientPublicKeyDer, signedData, sig))
            throw RfbError("client signature does not verify");
        r.signatureChecked = true;
    }
    return r;
}
