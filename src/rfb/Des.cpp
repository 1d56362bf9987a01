/*
 * Provides DES as classic VNC uses it: every key byte has its bits reversed before use. desRun
 * sends the data through OpenSSL's DES-ECB or DES-CBC, or through DesFallback when legacyCipher
 * gives null. vncAuthResponse runs ECB under the password's first 8 bytes. The chain functions run
 * CBC with the unreversed key as the initial vector.
 */
#include "rfb/Des.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "rfb/CryptoLegacy.h"
#include "rfb/RfbError.h"

namespace {

// Mirrors the bit order; for example 0x01 becomes 0x80 and 0xC0 becomes 0x03.
uint8_t reverseBits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r = uint8_t((r << 1) | (b & 1u));
        b >>= 1;
    }
    return r;
}

void vncKey(const uint8_t key[8], uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = reverseBits(key[i]);
}

// DES in ECB (iv null) or CBC mode under the already bit-reversed key; no padding.
Bytes desRun(const Bytes& data, const uint8_t desKey[8], const uint8_t* iv, bool encrypt) {
    // No padding is applied, so a length that is not a multiple of 8 is refused before any work.
    if (data.size() % 8 != 0) throw RfbError("DES: data length must be a multiple of 8");
    Bytes out(data.size());
    // Empty input returns before the cipher lookup, so no OpenSSL context is created for it.
    if (data.empty()) return out;
    const EVP_CIPHER* cipher = rfbcrypto::legacyCipher(iv ? "DES-CBC" : "DES-ECB");
    if (!cipher) {
        rfbcrypto::DesFallback des(desKey);
        // With a null iv the chain stays unused and every block is enciphered alone, which is ECB.
        uint8_t chain[8] = {};
        if (iv) std::memcpy(chain, iv, 8);
        for (size_t off = 0; off < data.size(); off += 8) {
            const uint8_t* in = data.data() + off;
            uint8_t* o = out.data() + off;
            if (encrypt) {
                uint8_t block[8];
                // CBC encryption XORs the plaintext with the previous ciphertext block, the iv for
                // the first block.
                for (int i = 0; i < 8; ++i) block[i] = uint8_t(in[i] ^ (iv ? chain[i] : 0));
                des.encryptBlock(block, o);
                std::memcpy(chain, o, 8);
            } else {
                des.decryptBlock(in, o);
                // CBC decryption XORs after deciphering, with the previous ciphertext input, so
                // chain is copied from in.
                for (int i = 0; i < 8; ++i) o[i] = uint8_t(o[i] ^ (iv ? chain[i] : 0));
                std::memcpy(chain, in, 8);
            }
        }
        return out;
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int outl = 0, finl = 0;
    // Padding is switched off, so Final must add nothing, and the total must equal the input
    // length.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, desKey, iv, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &outl, data.data(), int(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + outl, &finl) != 1 ||
        size_t(outl + finl) != data.size())
        throw RfbError("DES: " + rfbcrypto::opensslErrorText());
    return out;
}

}  // namespace

Bytes vncAuthResponse(const Bytes& challenge, const std::string& password) {
    uint8_t key[8] = {};
    // A longer password is cut to 8 bytes; a shorter one leaves the zero fill.
    std::memcpy(key, password.data(), std::min<size_t>(password.size(), 8));
    uint8_t desKey[8];
    vncKey(key, desKey);
    return desRun(challenge, desKey, nullptr, true);
}

Bytes vncDesChainEncrypt(const Bytes& data, const uint8_t key[8]) {
    uint8_t desKey[8];
    vncKey(key, desKey);
    // The initial vector is the key as given, not the reversed desKey.
    return desRun(data, desKey, key, true);
}

Bytes vncDesChainDecrypt(const Bytes& data, const uint8_t key[8]) {
    uint8_t desKey[8];
    vncKey(key, desKey);
    return desRun(data, desKey, key, false);
}
