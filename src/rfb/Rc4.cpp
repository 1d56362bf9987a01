/*
 * RC4-enciphers data, which also deciphers it, under a key of 1 to 256 bytes. It uses OpenSSL's
 * legacy RC4 when legacyCipher provides it, and rc4Fallback otherwise. Empty data gives empty
 * output.
 */
#include "rfb/Rc4.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "rfb/CryptoLegacy.h"
#include "rfb/RfbError.h"

Bytes rc4Crypt(const Bytes& data, const Bytes& key) {
    if (key.empty() || key.size() > 256) throw RfbError("RC4: invalid key length");
    Bytes out(data.size());
    const EVP_CIPHER* cipher = rfbcrypto::legacyCipher("RC4");
    if (!cipher) {
        rfbcrypto::rc4Fallback(key.data(), key.size(), data.data(), out.data(), data.size());
        return out;
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // The first init only selects the cipher, so that the key length can be set before the second
    // init supplies the key.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), int(key.size())) != 1 ||
        EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nullptr, nullptr) != 1)
        throw RfbError("RC4: " + rfbcrypto::opensslErrorText());
    // EVP lengths are int: feed large inputs in pieces (RC4 carries its state across them).
    size_t done = 0;
    while (done < data.size()) {
        // A piece is at most 2^30 bytes, so it fits EVP's int length; a 3 GiB input takes three
        // calls.
        int chunk = int(std::min<size_t>(data.size() - done, 1u << 30));
        int outl = 0;
        if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &outl, data.data() + done, chunk) !=
                1 ||
            outl != chunk)
            throw RfbError("RC4: " + rfbcrypto::opensslErrorText());
        done += size_t(chunk);
    }
    return out;
}
