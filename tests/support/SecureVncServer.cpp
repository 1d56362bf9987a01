/*
 * Server-side SecureVNC helpers for scripted tests, built on OpenSSL. The cipher helpers each make
 * one OpenSSL context per call, turn an OpenSSL failure into a ScriptError, and free the context
 * first. RC4 and DES are fetched once from a private legacy library context. RunSecureVncServer
 * and SecureVncRecordServer both drive the library's secureVncAccept over a ScriptRelayStream on
 * the same ScriptConn. The first then turns on the ScriptConn's AES-OFB cipher. The second keeps
 * the connection raw and frames all later traffic through a SecureVncAead.
 */
#include "support/SecureVncServer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "rfb/RfbError.h"

namespace {
std::string sslError(const std::string& what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return what + ": " + buf;
}

// RC4 lives in OpenSSL's legacy provider; load it into a context of our own so the
// process-wide default stays as the program has it.
struct LegacyCtx {
    OSSL_LIB_CTX* ctx = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    EVP_CIPHER* desEcb = nullptr;
    LegacyCtx() {
        ctx = OSSL_LIB_CTX_new();
        // If any step fails, rc4 and desEcb stay null, and Rc4Server and DesEcbServer then throw
        // ScriptError instead of using a null cipher.
        if (ctx && OSSL_PROVIDER_load(ctx, "legacy") && OSSL_PROVIDER_load(ctx, "default")) {
            rc4 = EVP_CIPHER_fetch(ctx, "RC4", nullptr);
            desEcb = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
        }
    }
};

// A function-local static, so the context is built once, on first use, with thread-safe
// initialisation, and is never freed.
LegacyCtx& legacy() {
    static LegacyCtx l;
    return l;
}
}  // namespace

// Made on first call and reused for the rest of the process; TestClientKey below is a separate
// static of its own.
const TestRsaKey& TestServerKey() {
    static TestRsaKey k = generateRsaKey2048();
    return k;
}

const TestRsaKey& TestClientKey() {
    static TestRsaKey k = generateRsaKey2048();
    return k;
}

Bytes Sha1Server(const Bytes& data) {
    Bytes out(20);
    unsigned int len = 0;
    // The output length is not checked; a SHA-1 digest always fills the 20 bytes.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1)
        throw ScriptError(sslError("SHA-1"));
    return out;
}

Bytes Rc4Server(const Bytes& data, const Bytes& key) {
    if (!legacy().rc4) throw ScriptError("RC4 not available (OpenSSL legacy provider missing)");
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int l1 = 0, l2 = 0;
    // The key length must be set before the second init installs the key, because RC4 takes keys
    // of varying length. As a stream cipher, l1 equals the data size and Final adds nothing.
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

Bytes DesEcbServer(const uint8_t key[8], const Bytes& data) {
    if (!legacy().desEcb) throw ScriptError("DES not available (OpenSSL legacy provider missing)");
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int l1 = 0, l2 = 0;
    // With padding off, data that is not a multiple of 8 bytes makes Final fail, which becomes a
    // ScriptError. A 16-byte input gives exactly 16 bytes back.
    bool ok = c && EVP_EncryptInit_ex2(c, legacy().desEcb, key, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_EncryptUpdate(c, out.data(), &l1, data.data(), int(data.size())) == 1 &&
              EVP_EncryptFinal_ex(c, out.data() + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) throw ScriptError(sslError("DES"));
    out.resize(size_t(l1 + l2));
    return out;
}

Bytes AesOfbServer(const Bytes& key, const Bytes& data) {
    // A 32-byte key selects AES-256; any other size is used as AES-128.
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_ofb() : EVP_aes_128_ofb();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // Every call starts the keystream afresh from a zero IV. Two calls on consecutive chunks
    // therefore do not continue one stream; the whole stream must be passed at once.
    uint8_t iv[16] = {};
    Bytes out(data.size() + 16);
    int l = 0;
    bool ok = c && EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), iv) == 1 &&
              EVP_EncryptUpdate(c, out.data(), &l, data.data(), int(data.size())) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) throw ScriptError(sslError("AES-OFB"));
    out.resize(size_t(l));
    return out;
}

SecureVncServerResult RunSecureVncServer(ScriptConn& c, const SecureVncServerOptions& o) {
    const TestRsaKey& key = o.serverKey ? *o.serverKey : TestServerKey();
    SecureVncAcceptOptions a;
    a.cipherSelector = o.cipherSelector;
    a.demandClientAuth = o.demandClientAuth;
    a.clientPublicKeyDer = o.clientPublicKeyDer;
    a.versionMsg = o.versionMsg;
    ScriptRelayStream stream(c);
    SecureVncAcceptResult r;
    // RfbError from the handshake is rethrown as ScriptError, so it ends up as the script's
    // failure.
    try {
        r = secureVncAccept(stream, key, a);
    } catch (const RfbError& e) {
        throw ScriptError(e.what());
    }
    SecureVncServerResult out;
    out.keyBlob = r.keyBlob;
    out.sessionKey = r.sessionKey;
    std::copy(r.clientFlags, r.clientFlags + 4, out.clientFlags);
    out.signatureChecked = r.signatureChecked;
    // Runs only after the handshake succeeded, so all handshake bytes stay unenciphered and
    // everything after them is enciphered.
    c.startCipher(out.sessionKey);
    return out;
}

SecureVncRecordServer::SecureVncRecordServer(ScriptConn& conn) : c(conn) {
    ScriptRelayStream s(c);
    SecureVncAcceptOptions o;
    o.cipherSelector = 3;
    o.offerRecords = true;
    // Not wrapped, unlike RunSecureVncServer, so an RfbError reaches the script as it is. The
    // ScriptConn cipher is never started: the records do the enciphering.
    result = secureVncAccept(s, TestServerKey(), o);
    if (!result.records) throw ScriptError("the viewer did not take up the records");
    aead = std::make_unique<SecureVncAead>(
        result.sessionKey,
        SecureVncAead::bound(result.keyBlob, result.serverFlags, result.clientFlags),
        SecureVncAead::Side::Server);
}

Bytes SecureVncRecordServer::sealed(const Bytes& plain) {
    Bytes out;
    aead->seal(plain.data(), plain.size(), out);
    return out;
}

Bytes SecureVncRecordServer::receive() {
    // The fixed-size header comes first, because recordSize reads the whole record's length from
    // it. The rest is then read, and the two parts are joined for open.
    Bytes rec = c.read(SecureVncAead::kHeader);
    Bytes body = c.read(SecureVncAead::recordSize(rec.data()) - SecureVncAead::kHeader);
    rec.insert(rec.end(), body.begin(), body.end());
    // A buffer the size of the whole record is enough for the payload. open returns the payload's
    // length, which trims it.
    Bytes plain(rec.size());
    plain.resize(aead->open(rec.data(), plain.data()));
    return plain;
}

void SecureVncRecordServer::serveInit() {
    const std::string version = "RFB 003.008\n";
    if (receive() != Bytes(version.begin(), version.end())) throw ScriptError("version answer");
    // In RFB order: the client's version answer, one offered security type and its choice, a zero
    // security result, then the one-byte ClientInit.
    send({1, 1});
    if (receive() != Bytes{1}) throw ScriptError("security choice");
    send({0, 0, 0, 0});
    if (receive() != Bytes{0}) throw ScriptError("ClientInit");
    Bytes init = {0, 64, 0, 48, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    const std::string name = "records desk";
    // The name length goes out as a 32-bit big-endian value with only its low byte set, which
    // holds for names under 256 bytes.
    init.insert(init.end(), {0, 0, 0, uint8_t(name.size())});
    init.insert(init.end(), name.begin(), name.end());
    send(init);
}
