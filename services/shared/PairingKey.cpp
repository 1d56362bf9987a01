/*
 * Signs and checks the tokens that let two sides pair. make draws 16 random bytes, writes the
 * deadline in decimal and the nonce in lower-case hex, and appends mac over number, deadline text
 * and nonce text. check splits a token at its first two dots, checks the form of each part,
 * recomputes the same mac and compares. Both rely on load or set having put the shared secret in
 * secret_, which keys the HMAC-SHA256.
 */
#include "PairingKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace service {

namespace {
constexpr size_t kMinKey = 16, kMaxKey = 4096;
constexpr size_t kNonceBytes = 16, kMacBytes = 16;
// A token made here is at most 12 deadline digits, a dot, 32 nonce digits, a dot and 32 MAC
// digits: 78 characters, within this limit.
constexpr size_t kMaxTokenLen = 128;

// Two lower-case digits per byte, high nibble first: the byte 0xA7 gives "a7".
std::string hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Exact length and lower case only, so an upper-case nonce or MAC is Malformed and never compared.
bool lowerHex(const std::string& s, size_t len) {
    if (s.size() != len) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
}  // namespace

// Checks only the character set and the length, not the three-part shape, which check tests.
bool isPairingTokenText(const std::string& token) {
    if (token.empty() || token.size() > kMaxTokenLen) return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.')) return false;
    return true;
}

bool PairingKey::load(const std::string& path, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read the pairing key file " + path;
        return false;
    }
    // Reads every byte as it is, so a trailing newline in the file becomes part of the secret.
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (s.size() < kMinKey || s.size() > kMaxKey) {
        error = "the pairing key file " + path + " must hold 16 to 4096 bytes";
        return false;
    }
    secret_ = std::move(s);
    return true;
}

std::string PairingKey::mac(const std::string& number, const std::string& deadline,
                            const std::string& nonce) const {
    // The separators keep the fields apart: number "12" with deadline "345" signs "12|345|…",
    // which differs from "123|45|…".
    const std::string msg = number + "|" + deadline + "|" + nonce;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), secret_.data(), int(secret_.size()),
              reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len))
        throw std::runtime_error("HMAC failed");
    // Only the first 16 of SHA-256's 32 bytes are kept, giving 32 hex digits.
    return hex(out, kMacBytes);
}

std::string PairingKey::make(const std::string& number, int64_t deadline) const {
    unsigned char nonce[kNonceBytes];
    if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("random generator failed");
    const std::string d = std::to_string(deadline), n = hex(nonce, sizeof nonce);
    return d + "." + n + "." + mac(number, d, n);
}

PairingKey::Check PairingKey::check(const std::string& number, const std::string& token,
                                    int64_t now, int64_t& deadline) const {
    const size_t a = token.find('.');
    const size_t b = a == std::string::npos ? a : token.find('.', a + 1);
    // For "123.N.M", a is 3 and b is 36. No second dot, an empty deadline or more than 12 deadline
    // digits is Malformed, which also keeps stoll in range.
    if (b == std::string::npos || a == 0 || a > 12) return Check::Malformed;
    const std::string d = token.substr(0, a), n = token.substr(a + 1, b - a - 1),
                      m = token.substr(b + 1);
    for (char c : d)
        if (c < '0' || c > '9') return Check::Malformed;
    if (!lowerHex(n, kNonceBytes * 2) || !lowerHex(m, kMacBytes * 2)) return Check::Malformed;
    // Set before the MAC comparison, so a Forged or Expired result still reports the deadline.
    deadline = std::stoll(d);
    const std::string want = mac(number, d, n);
    // CRYPTO_memcmp takes the same time wherever the bytes differ; both strings are 32 characters
    // by now.
    if (CRYPTO_memcmp(want.data(), m.data(), want.size()) != 0) return Check::Forged;
    // A token is Expired only once now is past the deadline; now equal to it is still Valid.
    return now > deadline ? Check::Expired : Check::Valid;
}

}  // namespace service
