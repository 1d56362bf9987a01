/*
 * Wraps OpenSSL 3's EVP interface for RSA (key generation, PEM and DER import and export, OAEP
 * encryption and SHA-1 signing) along with SHA digests, random bytes and hex text. An RsaKey owns
 * up to two EVP_PKEY handles, which the destructor frees and each load replaces. generateKeys
 * encodes a new pair to PEM and feeds it back through the PEM loaders, so the kept PEM texts and
 * keys agree. Failures either throw RfbError or, in the DER loaders, encrypt and exportKeyHex,
 * leave a reason of at most 259 characters in error_. The free functions work on PKCS#1 DER blobs
 * and share this file's encode and decode helpers.
 */
#include "rfb/RsaKey.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "rfb/CryptoLegacy.h"
#include "rfb/RfbError.h"

namespace {

// Adapts an OpenSSL free function that returns void to a unique_ptr deleter, so every handle below
// is released on each early return and throw.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using DecoderCtxPtr =
    std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using EncoderCtxPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;
// BIO_free returns int, so it cannot be the void-returning function argument of the template
// above.
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

std::string errText() {
    return rfbcrypto::opensslErrorText();
}

// The error text is kept to 259 characters, as it always was.
std::string clip(std::string s) {
    if (s.size() > 259) s.resize(259);
    return s;
}

// Key (public part or key pair) to PEM or DER in the RSA-specific (PKCS#1) structure.
bool encodeKey(EVP_PKEY* key, bool isPublic, const char* format, Bytes& out) {
    int selection = isPublic ? OSSL_KEYMGMT_SELECT_PUBLIC_KEY : OSSL_KEYMGMT_SELECT_KEYPAIR;
    EncoderCtxPtr ectx(
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, format, "type-specific", nullptr));
    // A context can be made even when no encoder matches the key, selection and format; counting
    // the encoders turns that case into a plain false before encoding is tried.
    if (!ectx || OSSL_ENCODER_CTX_get_num_encoders(ectx.get()) == 0) return false;
    unsigned char* data = nullptr;
    size_t len = 0;
    if (OSSL_ENCODER_to_data(ectx.get(), &data, &len) != 1) return false;
    // OpenSSL allocated data, so it is copied into out and then released with OPENSSL_free.
    out.assign(data, data + len);
    OPENSSL_free(data);
    return true;
}

// A PKCS#1 DER blob to a key; selection picks RSAPublicKey or RSAPrivateKey.
EVP_PKEY* decodeDer(const uint8_t* bytes, int len, bool isPublic) {
    // Null or empty input gives null without calling OpenSSL; the caller owns a non-null result.
    if (!bytes || len <= 0) return nullptr;
    EVP_PKEY* key = nullptr;
    int selection = isPublic ? OSSL_KEYMGMT_SELECT_PUBLIC_KEY : OSSL_KEYMGMT_SELECT_KEYPAIR;
    DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", selection,
                                                     nullptr, nullptr));
    if (!dctx) return nullptr;
    const unsigned char* p = bytes;
    size_t left = size_t(len);
    // A failed decode may still have set key, so it is freed before null is returned.
    if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// A new key holding only the public part of key.
EVP_PKEY* publicPart(EVP_PKEY* key) {
    // Encoding only the public selection and decoding it again yields a key with no private
    // components; the result is null if either step fails, and the caller owns it.
    Bytes der;
    if (!encodeKey(key, true, "DER", der)) return nullptr;
    return decodeDer(der.data(), int(der.size()), true);
}

Bytes digest(const EVP_MD* md, const Bytes& data) {
    // EVP_MAX_MD_SIZE fits any digest; len comes back as the real size, 20 bytes for SHA-1 and 32
    // for SHA-256.
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr) != 1)
        throw RfbError("Digest failed: " + errText());
    return Bytes(buf, buf + len);
}

}  // namespace

RsaKey::RsaKey() = default;

RsaKey::~RsaKey() {
    EVP_PKEY_free(publicKey_);
    EVP_PKEY_free(privateKey_);
}

void RsaKey::generateKeys() {
    // Earlier queued errors are cleared so that a failure text here describes only this call.
    ERR_clear_error();
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), keySize) != 1) {
        error_ = clip(errText());
        throw RfbError("RSA key generation failed: " + error_);
    }
    // Public exponent 65537.
    unsigned int e = 65537;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &e),
                           OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1) {
        error_ = clip(errText());
        throw RfbError("RSA key generation failed: " + error_);
    }
    PkeyPtr key(raw);
    Bytes priPem, pubPem;
    if (!encodeKey(key.get(), false, "PEM", priPem) || !encodeKey(key.get(), true, "PEM", pubPem)) {
        error_ = clip(errText());
        throw RfbError("RSA key export failed: " + error_);
    }
    // Loading from the PEM just made fills privateKeyPem_ and publicKeyPem_ and replaces both
    // keys; the public key is read as PKCS#1 (typ 0), the structure encodeKey wrote. An RfbError
    // from either loader leaves generateKeys unchanged.
    loadPrivateKeyPem(std::string(priPem.begin(), priPem.end()));
    loadPublicKeyPem(std::string(pubPem.begin(), pubPem.end()), 0);
}

void RsaKey::exportKeyHex(const std::string& fileName, bool isPublic, std::string& text) {
    // text is cleared first, so every early return and any swallowed exception leaves it empty.
    text.clear();
    try {
        EVP_PKEY* key = isPublic ? publicKey_ : privateKey_;
        if (!key) return;
        Bytes der;
        if (!encodeKey(key, isPublic, "DER", der)) {
            error_ = clip(errText());
            return;
        }
        if (!fileName.empty()) {
            const std::filesystem::path path(fileName);
            std::error_code ec;
            // Removing first with the error code ignored lets a missing file pass; the file then
            // receives the raw DER bytes, not the hex text.
            std::filesystem::remove(path, ec);
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
        }
        // Spaced upper-case hex with a blank after every byte, the last included: DER bytes 0x30
        // 0x82 give "30 82 ".
        text = bytesToHexText(der, true);
    } catch (...) {
        // Errors are swallowed by contract.
    }
}

EVP_PKEY* RsaKey::pemToKey(const std::string& pem, int flag) {
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) throw RfbError("Failed to create key PBIO " + errText());
    // Flags 1 and 3 read a private key; 0 and 2 read a public one.
    bool isPrivate = flag == 1 || flag == 3;
    // PKCS#1 "RSA PUBLIC KEY" for 0, SubjectPublicKeyInfo "PUBLIC KEY" for 2 (OpenSSL's decoder
    // converts between the two, so either kind accepts both public forms, but no private-key
    // PEM); private keys in PKCS#1 ("RSA PRIVATE KEY") or PKCS#8 form.
    const char* structure =
        isPrivate ? nullptr : (flag == 2 ? "SubjectPublicKeyInfo" : "type-specific");
    int selection = isPrivate ? OSSL_KEYMGMT_SELECT_KEYPAIR : OSSL_KEYMGMT_SELECT_PUBLIC_KEY;
    EVP_PKEY* raw = nullptr;
    DecoderCtxPtr dctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", structure, "RSA", selection, nullptr, nullptr));
    if (!dctx || OSSL_DECODER_from_bio(dctx.get(), bio.get()) != 1 || !raw) {
        EVP_PKEY_free(raw);
        throw RfbError("Failed to create PRSA " + errText());
    }
    PkeyPtr key(raw);
    // Flag 1 parses a private-key PEM but hands back only its public part, so a public-key slot
    // never holds private components; the full key is freed when key leaves scope.
    if (flag == 1) {
        EVP_PKEY* pub = publicPart(key.get());
        if (!pub) throw RfbError("Failed to create PRSA " + errText());
        return pub;
    }
    // The caller owns the returned key.
    return key.release();
}

void RsaKey::loadPublicKeyPem(const std::string& pem, int typ) {
    publicKeyPem_ = pem;
    // The old key is freed only after pemToKey succeeded, so a throw leaves publicKey_ as it was.
    EVP_PKEY* key = pemToKey(pem, typ);
    EVP_PKEY_free(publicKey_);
    publicKey_ = key;
}

void RsaKey::loadPrivateKeyPem(const std::string& pem) {
    privateKeyPem_ = pem;
    // Flag 3 accepts a PKCS#1 or PKCS#8 private PEM and keeps the whole key pair.
    EVP_PKEY* key = pemToKey(pem, 3);
    EVP_PKEY_free(privateKey_);
    privateKey_ = key;
}

void RsaKey::loadPublicKeyDer(const uint8_t* bytes, int len) {
    ERR_clear_error();
    // Unlike the PEM loaders this never throws: the old key is freed first, so a failed decode
    // leaves the slot null and the reason in error_.
    EVP_PKEY_free(publicKey_);
    publicKey_ = decodeDer(bytes, len, true);
    if (!publicKey_) error_ = clip(errText());
}

void RsaKey::loadPrivateKeyDer(const uint8_t* bytes, int len) {
    ERR_clear_error();
    EVP_PKEY_free(privateKey_);
    privateKey_ = decodeDer(bytes, len, false);
    if (!privateKey_) error_ = clip(errText());
}

int RsaKey::encrypt(const uint8_t* origMsg, int lenMsg, uint8_t* encMsg, int& encLen, int padding) {
    ERR_clear_error();
    // encLen stays -1 on every failing path; the return value is 1 or 0.
    encLen = -1;
    if (!publicKey_) {
        error_ = "no public key loaded";
        return 0;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey_, nullptr));
    // outLen starts as the key size in bytes (256 for a 2048-bit key), the capacity encMsg must
    // have, and comes back as the ciphertext length.
    size_t outLen = size_t(EVP_PKEY_get_size(publicKey_));
    // A negative length is refused before the cast to size_t. With OAEP's default SHA-1, a
    // 2048-bit key takes at most 256 - 2*20 - 2 = 214 message bytes, and longer input fails here.
    if (!ctx || lenMsg < 0 || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), encMsg, &outLen, origMsg, size_t(lenMsg)) != 1) {
        error_ = clip(errText());
        return 0;
    }
    encLen = int(outLen);
    return 1;
}

std::string RsaKey::encryptString(const std::string& msg) {
    if (!publicKey_) throw RfbError("RSA encrypt error: no public key loaded");
    Bytes enc(size_t(EVP_PKEY_get_size(publicKey_)));
    int encLen = 0;
    if (encrypt(reinterpret_cast<const uint8_t*>(msg.data()), int(msg.size()), enc.data(), encLen,
                RSA_PKCS1_OAEP_PADDING) != 1)
        throw RfbError("RSA encrypt error: " + error_);
    // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL. For example, 256
    // ciphertext bytes need 4*86 = 344 characters and one more, and the resize to the returned
    // count drops the NUL.
    std::string b64(size_t(4 * ((encLen + 2) / 3)) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), enc.data(), encLen);
    b64.resize(size_t(n));
    return b64;
}

Bytes rsaSignSha1(const Bytes& derPrivateKey, const Bytes& data) {
    ERR_clear_error();
    PkeyPtr key(decodeDer(derPrivateKey.data(), int(derPrivateKey.size()), false));
    if (!key) throw RfbError("RSA sign: the private key cannot be read: " + errText());
    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    size_t sigLen = 0;
    // The first EVP_DigestSign, given a null buffer, only reports the largest signature size; the
    // second one signs, and sigLen then shrinks to the bytes actually written.
    if (!md ||
        EVP_DigestSignInit_ex(md.get(), &pctx, "SHA1", nullptr, nullptr, key.get(), nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &sigLen, data.data(), data.size()) != 1)
        throw RfbError("RSA sign error: " + errText());
    Bytes sig(sigLen);
    if (EVP_DigestSign(md.get(), sig.data(), &sigLen, data.data(), data.size()) != 1)
        throw RfbError("RSA sign error: " + errText());
    sig.resize(sigLen);
    return sig;
}

Bytes rsaPublicDerOf(const Bytes& derPrivateKey) {
    ERR_clear_error();
    // Reads the PKCS#1 private key and re-encodes only its public selection in the same
    // type-specific DER; either failure gives one RfbError.
    PkeyPtr key(decodeDer(derPrivateKey.data(), int(derPrivateKey.size()), false));
    Bytes der;
    if (!key || !encodeKey(key.get(), true, "DER", der))
        throw RfbError("not an RSA private key (PKCS#1 DER): " + errText());
    return der;
}

Bytes randomBytes(int count) {
    if (count < 0) throw RfbError("RandomBytes: negative count");
    Bytes out(static_cast<size_t>(count));
    // A count of 0 returns an empty vector without calling RAND_bytes.
    if (count > 0 && RAND_bytes(out.data(), count) != 1)
        throw RfbError("Secure random generator failed: " + errText());
    return out;
}

Bytes sha1(const Bytes& data) {
    return digest(EVP_sha1(), data);
}

Bytes sha256(const Bytes& data) {
    return digest(EVP_sha256(), data);
}

bool hexToBytes(const std::string& hex, Bytes& out) {
    // out is cleared first and assigned only at the end, so a false result leaves it empty; an
    // empty or all-blank string gives true and no bytes.
    out.clear();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    Bytes result;
    result.reserve(hex.size() / 2);
    size_t i = 0;
    while (i < hex.size()) {
        // Blanks are skipped only between bytes: "0A 1b" gives 0x0A 0x1B, while "A 1" fails
        // because 'A' is paired with the blank after it.
        if (blank(hex[i])) {
            ++i;
            continue;
        }
        if (i + 1 >= hex.size()) return false;  // odd number of digits
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;  // not hex, or a blank inside a byte
        result.push_back(uint8_t(hi << 4 | lo));
        i += 2;
    }
    out = std::move(result);
    return true;
}

std::string bytesToHexText(const Bytes& bytes, bool spaced) {
    // Each byte gives its high nibble, then its low one: 0x3C becomes "3C".
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * (spaced ? 3 : 2));
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
        if (spaced) s += ' ';
    }
    return s;
}
