#pragma once
// DES and RC4 live in OpenSSL 3's legacy provider. This loads it once (thread-safe) into an
// own library context together with the default provider, and offers small own
// implementations that are used only when the legacy provider cannot be loaded.
#include <cstddef>
#include <cstdint>
#include <string>

struct evp_cipher_st;

namespace rfbcrypto {

// The legacy cipher by name ("DES-ECB", "DES-CBC" or "RC4"), or null when the legacy provider
// is unavailable (or forceFallback is on).
const evp_cipher_st* legacyCipher(const char* name);
bool legacyProviderAvailable();

// For tests: route DES and RC4 through the own implementations even when the provider exists.
void forceFallback(bool on);

// The text of the most recent OpenSSL error (the queue is emptied), or fallback when none.
std::string opensslErrorText(const std::string& fallback = "unknown OpenSSL error");

// FIPS 46-3 DES on one 8-byte block, key as given (no bit reversal, parity bits ignored).
class DesFallback {
public:
    explicit DesFallback(const uint8_t key[8]);
    void encryptBlock(const uint8_t in[8], uint8_t out[8]) const;
    void decryptBlock(const uint8_t in[8], uint8_t out[8]) const;

private:
    void crypt(const uint8_t in[8], uint8_t out[8], bool decrypt) const;
    uint64_t subkeys_[16];  // 48 bits each
};

// RC4 (no keystream bytes dropped); in and out may be the same.
void rc4Fallback(const uint8_t* key, size_t keyLen, const uint8_t* in, uint8_t* out, size_t n);

}  // namespace rfbcrypto
