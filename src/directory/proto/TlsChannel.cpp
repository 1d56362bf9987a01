/*
 * Wraps OpenSSL so that TLS runs entirely over two memory BIOs. The caller feeds socket bytes in
 * and calls handshake until it reports Open, then uses read and write. After each of these it
 * sends whatever takeOutput returns. Contexts are shared pointers freed with SSL_CTX_free, and
 * each channel holds its own copy, which keeps its context alive. feed, handshake, read and write
 * stop at failed_, and the other calls check for null pointers, so a channel whose SSL object
 * could not be made can still be queried.
 */
#include "directory/proto/TlsChannel.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

namespace dirproto {

namespace {

std::string sslErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

TlsContext wrap(SSL_CTX* ctx) {
    return TlsContext(ctx, [](SSL_CTX* c) { SSL_CTX_free(c); });
}

void commonSettings(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // Idle connections by the thousand: no buffers kept while nothing moves.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
}

}  // namespace

TlsContext makeServerTlsContext(EVP_PKEY* key, std::string& error) {
    ERR_clear_error();
    TlsContext ctx = wrap(SSL_CTX_new(TLS_server_method()));
    std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
    // Each step runs only while ok holds, so the first failure skips the rest and sslErrors
    // reports it.
    bool ok = ctx && cert;
    if (ok) {
        commonSettings(ctx.get());
        // A reconnecting client makes a new handshake; tickets would only cost memory.
        SSL_CTX_set_num_tickets(ctx.get(), 0);
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
        // The certificate is self-signed: subject and issuer share one name, it holds key's public
        // part and is signed with key using SHA-256, and it is valid from a day before now for
        // twenty years.
        X509* c = cert.get();
        X509_NAME* name = X509_get_subject_name(c);
        unsigned char serial[8];
        ok = X509_set_version(c, 2) == 1 && RAND_bytes(serial, sizeof serial) == 1;
        // Clearing the top bit keeps the 8-byte random serial a positive integer.
        serial[0] &= 0x7f;
        BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
        ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c)) != nullptr;
        // The bignum is needed only for the conversion; BN_free ignores null, so this covers every
        // path.
        BN_free(bn);
        // The client trusts the key, not these dates or names.
        ok = ok && X509_gmtime_adj(X509_getm_notBefore(c), -86400) &&
             X509_gmtime_adj(X509_getm_notAfter(c), 20L * 365 * 86400) &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("pelorin-directory"),
                                        -1, -1, 0) == 1 &&
             X509_set_issuer_name(c, name) == 1 && X509_set_pubkey(c, key) == 1 &&
             X509_sign(c, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx.get(), c) == 1 &&
             SSL_CTX_use_PrivateKey(ctx.get(), key) == 1 &&
             SSL_CTX_check_private_key(ctx.get()) == 1;
    }
    if (!ok) {
        // On failure ctx and cert are released by their deleters and null is returned.
        error = "cannot set up TLS: " + sslErrors();
        return nullptr;
    }
    return ctx;
}

TlsContext makeClientTlsContext() {
    TlsContext ctx = wrap(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return nullptr;
    commonSettings(ctx.get());
    // No authority vouches for the service: the key in its certificate is compared with the
    // pinned one after the handshake, which has already checked that the peer holds it.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
}

TlsChannel::TlsChannel(TlsContext ctx, bool server) : ctx_(std::move(ctx)) {
    ssl_ = ctx_ ? SSL_new(ctx_.get()) : nullptr;
    if (!ssl_) {
        failed_ = true;
        error_ = "cannot set up TLS: " + sslErrors();
        return;
    }
    // Two memory BIOs replace the socket; SSL_set_bio hands both to ssl_, which frees them.
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty input buffer means "more to come", not the end of the stream.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    if (server)
        SSL_set_accept_state(ssl_);
    else
        SSL_set_connect_state(ssl_);
}

TlsChannel::~TlsChannel() {
    // Freeing the SSL object also frees both BIOs; ctx_ is released afterwards, when the members
    // are destroyed.
    SSL_free(ssl_);
}

void TlsChannel::fail(int code) {
    failed_ = true;
    std::string detail = sslErrors();
    if (detail.empty()) detail = "TLS error " + std::to_string(code);
    if (error_.empty()) error_ = detail;
}

void TlsChannel::feed(const char* data, size_t n) {
    if (!failed_ && n > 0) BIO_write(in_, data, int(n));
}

TlsChannel::State TlsChannel::handshake() {
    if (failed_) return State::Failed;
    if (SSL_is_init_finished(ssl_)) return State::Open;
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return State::Open;
    int e = SSL_get_error(ssl_, r);
    // Wanting more input or having output to send keeps the handshake going. The caller then sends
    // takeOutput and feeds the reply.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return State::Handshaking;
    fail(e);
    return State::Failed;
}

bool TlsChannel::read(std::string& out) {
    if (failed_ || closed_) return false;
    char buf[16384];
    // Reads until no buffered record is left. WANT_READ then means all fed data was consumed, and
    // it is not an error.
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, size_t(n));
            continue;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ) return true;
        if (e == SSL_ERROR_ZERO_RETURN)
            closed_ = true;
        else
            fail(e);
        return false;
    }
}

bool TlsChannel::write(const std::string& plain) {
    if (failed_) return false;
    if (plain.empty()) return true;
    ERR_clear_error();
    // Into memory: all of it goes at once.
    int n = SSL_write(ssl_, plain.data(), int(plain.size()));
    if (n <= 0) {
        fail(SSL_get_error(ssl_, n));
        return false;
    }
    return true;
}

std::string TlsChannel::takeOutput() {
    std::string out;
    if (!out_) return out;
    // BIO_ctrl_pending gives the bytes waiting in the output buffer. A short read trims the
    // string, and a negative result empties it.
    size_t n = BIO_ctrl_pending(out_);
    out.resize(n);
    if (n > 0) out.resize(size_t(std::max(0, BIO_read(out_, out.data(), int(n)))));
    return out;
}

bool TlsChannel::inputPending() const {
    // True while fed bytes wait unparsed in the input BIO or decrypted bytes wait inside the SSL
    // object.
    return ssl_ && (BIO_ctrl_pending(in_) > 0 || SSL_has_pending(ssl_) == 1);
}

bool TlsChannel::peerKeyMatches(EVP_PKEY* expected) const {
    // The get0 calls take no reference, so nothing here needs freeing. Before the handshake there
    // is no certificate, and the result is false.
    X509* cert = ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
    EVP_PKEY* k = cert ? X509_get0_pubkey(cert) : nullptr;
    return k && expected && EVP_PKEY_eq(k, expected) == 1;
}

std::string TlsChannel::peerKeyFingerprint() const {
    X509* cert = ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
    EVP_PKEY* k = cert ? X509_get0_pubkey(cert) : nullptr;
    return k ? publicKeyFingerprint(k) : std::string();
}

std::string publicKeyFingerprint(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // i2d_PUBKEY allocates der because it starts null; it is freed with OPENSSL_free right after
    // hashing.
    int n = key ? i2d_PUBKEY(key, &der) : -1;
    if (n <= 0) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = EVP_Digest(der, size_t(n), md, &len, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) return {};
    static const char* kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < len; i++) {
        text += kHex[md[i] >> 4];
        text += kHex[md[i] & 15];
    }
    return text;
}

}  // namespace dirproto
