#include "rfb/Aes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "rfb/CryptoLegacy.h"
#include "rfb/RfbError.h"

namespace {

const EVP_CIPHER* aesCipher(size_t keyLen, bool ofb) {
    switch (keyLen) {
        case 16:
            return ofb ? EVP_aes_128_ofb() : EVP_aes_128_ecb();
        case 24:
            return ofb ? EVP_aes_192_ofb() : EVP_aes_192_ecb();
        case 32:
            return ofb ? EVP_aes_256_ofb() : EVP_aes_256_ecb();
        default:
            return nullptr;
    }
}

}  // namespace

Taes::Taes(const TBytes& init_key) : key(init_key) {
    const EVP_CIPHER* cipher = aesCipher(key.size(), false);
    if (!cipher) throw ERfbError("invalid key size (must be length 16, 24 or 32)");
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || EVP_EncryptInit_ex2(ctx_, cipher, key.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = nullptr;
        throw ERfbError("AES: " + rfbcrypto::opensslErrorText());
    }
}

Taes::~Taes() {
    EVP_CIPHER_CTX_free(ctx_);
}

TBytes Taes::encrypt(const TBytes& block) {
    if (block.size() != 16) throw ERfbError("plaintext must be a block of size 16");
    TBytes out(16);
    encryptBlock(block.data(), out.data());
    return out;
}

void Taes::encryptBlock(const uint8_t in[16], uint8_t out[16]) {
    // ECB without padding: one block in gives one block out, the context stays reusable.
    int outl = 0;
    if (EVP_EncryptUpdate(ctx_, out, &outl, in, 16) != 1 || outl != 16)
        throw ERfbError("AES: " + rfbcrypto::opensslErrorText());
}

TaesOFB::TaesOFB(const TBytes& key, const TBytes* iv) {
    if (iv && iv->size() != 16) throw ERfbError("initialation vector iv must be of length 16");
    _aes = std::make_unique<Taes>(key);  // checks the key size
    if (iv) std::memcpy(_lastPrecipher, iv->data(), 16);
    _lastPrecipherIndex = 16;
    ofb_ = EVP_CIPHER_CTX_new();
    if (!ofb_ || EVP_EncryptInit_ex2(ofb_, aesCipher(key.size(), true), key.data(), _lastPrecipher,
                                     nullptr) != 1) {
        EVP_CIPHER_CTX_free(ofb_);
        ofb_ = nullptr;
        throw ERfbError("AES: " + rfbcrypto::opensslErrorText());
    }
    std::memcpy(ofbChain_, _lastPrecipher, 16);
}

TaesOFB::~TaesOFB() {
    EVP_CIPHER_CTX_free(ofb_);
}

TBytes TaesOFB::encrypt(const TBytes& plaintext) {
    TBytes out(plaintext);
    crypt(out.data(), out.size());
    return out;
}

// The fields are the state: _lastPrecipher is the current keystream block and
// _lastPrecipherIndex the next byte of it to use. Whole blocks at a block boundary go through
// EVP's AES-OFB, re-seeded with _lastPrecipher whenever its chaining value differs (after a
// keystream block was produced by hand); the rest is done block by block with _aes.
void TaesOFB::crypt(uint8_t* data, size_t n) {
    // 1. Rest of the current keystream block.
    while (n > 0 && _lastPrecipherIndex < 16) {
        *data++ ^= _lastPrecipher[_lastPrecipherIndex++];
        --n;
    }
    // 2. Whole blocks in bulk.
    size_t bulk = n - n % 16;
    if (bulk > 0) {
        if (std::memcmp(ofbChain_, _lastPrecipher, 16) != 0) {
            if (EVP_EncryptInit_ex2(ofb_, nullptr, nullptr, _lastPrecipher, nullptr) != 1)
                throw ERfbError("AES: " + rfbcrypto::opensslErrorText());
            std::memcpy(ofbChain_, _lastPrecipher, 16);
        }
        uint8_t lastIn[16];
        std::memcpy(lastIn, data + bulk - 16, 16);
        size_t done = 0;
        while (done < bulk) {
            int chunk = int(std::min<size_t>(bulk - done, size_t(1) << 30));
            int outl = 0;
            if (EVP_EncryptUpdate(ofb_, data + done, &outl, data + done, chunk) != 1 ||
                outl != chunk)
                throw ERfbError("AES: " + rfbcrypto::opensslErrorText());
            done += size_t(chunk);
        }
        // The last keystream block = last output XOR last input.
        for (int i = 0; i < 16; ++i) _lastPrecipher[i] = uint8_t(data[bulk - 16 + i] ^ lastIn[i]);
        _lastPrecipherIndex = 16;
        std::memcpy(ofbChain_, _lastPrecipher, 16);
        data += bulk;
        n -= bulk;
    }
    // 3. A partial block at the end: next keystream block by hand.
    if (n > 0) {
        _aes->encryptBlock(_lastPrecipher, _lastPrecipher);
        _lastPrecipherIndex = 0;
        while (n > 0) {
            *data++ ^= _lastPrecipher[_lastPrecipherIndex++];
            --n;
        }
    }
}
