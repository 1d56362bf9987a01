/*
 * Protects a SecureVNC stream with AES-256-GCM records once the handshake is done. The constructor
 * uses HKDF-SHA256 on the session key, salted with a SHA-256 of the bound handshake bytes, to
 * derive one key and one nonce base per direction, then sets up a sending and a receiving cipher
 * context according to the side. seal cuts outgoing bytes into records made of a length header,
 * ciphertext and tag. A reader calls recordSize on a header to learn how many bytes to gather,
 * then open to check and decipher them. Each direction counts its records and the count enters the
 * nonce, so records must be opened in the order they were sealed.
 */
#include "rfb/SecureVncAead.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include "rfb/RsaKey.h"

namespace {
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
// HKDF info labels: the two differing strings give each direction its own key and nonce base from
// the same secret.
constexpr char kClientToServer[] = "pelorin securevnc client to server";
constexpr char kServerToClient[] = "pelorin securevnc server to client";

// HKDF-SHA256 of the session key, salted with the bound handshake bytes; info tells the
// directions apart.
Bytes hkdf(const Bytes& key, const Bytes& salt, const char* info, size_t len) {
    struct KdfFree {
        void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
        void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
    };
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx) throw RfbError("AES cipher error");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
                           OSSL_PARAM_construct_end()};
    // Both calls ask for kKeyLen + kNonceLen = 44 bytes: the key followed by the nonce base.
    Bytes out(len);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
        throw RfbError("AES cipher error");
    return out;
}

// The first 32 bytes of material key the cipher, with the IV left for each record; the next 12
// become the direction's nonce base.
void setUp(EVP_CIPHER_CTX*& ctx, uint8_t nonceBase[kNonceLen], const Bytes& material,
           bool encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, material.data(), nullptr,
                                  encrypt ? 1 : 0) != 1)
        throw RfbError("AES cipher error");
    std::memcpy(nonceBase, material.data() + kKeyLen, kNonceLen);
}

// Big-endian: 300 becomes 00 00 01 2C.
void putLength(uint8_t* p, size_t n) {
    p[0] = uint8_t(n >> 24);
    p[1] = uint8_t(n >> 16);
    p[2] = uint8_t(n >> 8);
    p[3] = uint8_t(n);
}
}  // namespace

void SecureVncAead::Direction::nonce(uint8_t out[12]) const {
    std::memcpy(out, nonceBase, kNonceLen);
    // The sequence is XORed big-endian into the last eight bytes: sequence 0x0102 flips byte 11 by
    // 0x02 and byte 10 by 0x01, so each record of a direction gets a distinct nonce.
    for (int i = 0; i < 8; i++) out[kNonceLen - 1 - i] ^= uint8_t(sequence >> (8 * i));
}

Bytes SecureVncAead::bound(const Bytes& keyBlob, const uint8_t serverFlags[4],
                           const uint8_t clientFlags[4]) {
    // The key blob, then the server's four flag bytes, then the client's: a 270-byte blob makes
    // 278 bytes, which the constructor hashes into the HKDF salt.
    Bytes b = keyBlob;
    b.insert(b.end(), serverFlags, serverFlags + 4);
    b.insert(b.end(), clientFlags, clientFlags + 4);
    return b;
}

SecureVncAead::SecureVncAead(const Bytes& sessionKey, const Bytes& bound, Side side) {
    const Bytes salt = sha256(bound);
    const Bytes up = hkdf(sessionKey, salt, kClientToServer, kKeyLen + kNonceLen);
    const Bytes down = hkdf(sessionKey, salt, kServerToClient, kKeyLen + kNonceLen);
    const bool client = side == Side::Client;
    try {
        // The client sends with the client-to-server material and receives with the other; a
        // server swaps them, so both ends agree on each direction.
        setUp(send_.ctx, send_.nonceBase, client ? up : down, true);
        setUp(receive_.ctx, receive_.nonceBase, client ? down : up, false);
    } catch (...) {
        EVP_CIPHER_CTX_free(send_.ctx);
        EVP_CIPHER_CTX_free(receive_.ctx);
        throw;
    }
}

SecureVncAead::~SecureVncAead() {
    EVP_CIPHER_CTX_free(send_.ctx);
    EVP_CIPHER_CTX_free(receive_.ctx);
}

void SecureVncAead::seal(const uint8_t* p, size_t n, Bytes& out) {
    // Empty input adds no record; longer input is split into pieces of at most kMaxPayload bytes,
    // each getting its own header, tag and sequence number.
    while (n > 0) {
        const size_t k = std::min(n, kMaxPayload);
        // A wrapped counter would reuse a nonce; no session comes near 2^64 records.
        if (send_.sequence == UINT64_MAX) throw RfbError("SecureVNC: too many records");
        const size_t at = out.size();
        out.resize(at + kHeader + k + kTag);
        uint8_t* rec = out.data() + at;
        putLength(rec, k);
        uint8_t nonce[kNonceLen];
        send_.nonce(nonce);
        int len = 0;
        // The length header goes in as additional authenticated data, so a changed length also
        // fails the tag check at the other end; the tag is written right after the ciphertext.
        if (EVP_EncryptInit_ex(send_.ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
            EVP_EncryptUpdate(send_.ctx, nullptr, &len, rec, int(kHeader)) != 1 ||
            EVP_EncryptUpdate(send_.ctx, rec + kHeader, &len, p, int(k)) != 1 ||
            EVP_EncryptFinal_ex(send_.ctx, rec + kHeader + k, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(send_.ctx, EVP_CTRL_GCM_GET_TAG, int(kTag), rec + kHeader + k) != 1)
            throw RfbError("AES cipher error");
        send_.sequence++;
        p += k;
        n -= k;
    }
}

size_t SecureVncAead::recordSize(const uint8_t* header) {
    const size_t n =
        size_t(header[0]) << 24 | size_t(header[1]) << 16 | size_t(header[2]) << 8 | header[3];
    // A zero or oversized length is refused before any buffer is sized from it.
    if (n == 0 || n > kMaxPayload)
        throw RecordCheckError("SecureVNC: a record of " + std::to_string(n) +
                               " bytes was announced; the connection is not intact");
    return kHeader + n + kTag;
}

size_t SecureVncAead::open(const uint8_t* rec, uint8_t* dst) {
    // rec must hold the whole record that recordSize reports, and calling it here checks the
    // header again.
    const size_t n = recordSize(rec) - kHeader - kTag;
    uint8_t nonce[kNonceLen];
    receive_.nonce(nonce);
    int len = 0;
    uint8_t tag[kTag];
    std::memcpy(tag, rec + kHeader + n, kTag);
    const bool ok = EVP_DecryptInit_ex(receive_.ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
                    EVP_DecryptUpdate(receive_.ctx, nullptr, &len, rec, int(kHeader)) == 1 &&
                    EVP_DecryptUpdate(receive_.ctx, dst, &len, rec + kHeader, int(n)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(receive_.ctx, EVP_CTRL_GCM_SET_TAG, int(kTag), tag) == 1 &&
                    EVP_DecryptFinal_ex(receive_.ctx, dst + n, &len) == 1;
    if (!ok) {
        // What was deciphered must not be used.
        std::memset(dst, 0, n);
        throw RecordCheckError(
            "SecureVNC: a record from the partner failed its integrity check (changed, "
            "replayed or out of order); the session was ended");
    }
    // The counter advances only for a record that passed its check, keeping it in step with the
    // sender's count for the next record.
    if (receive_.sequence == UINT64_MAX) throw RfbError("SecureVNC: too many records");
    receive_.sequence++;
    return n;
}
