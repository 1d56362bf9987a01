#pragma once
// RSA on OpenSSL 3 (EVP), digests and random bytes.
#include <string>

#include "rfb/IoHandler.h"

struct evp_pkey_st;

class RsaKey {
public:
    RsaKey();
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    // A key pair of keySize bits; throws RfbError when OpenSSL cannot make one.
    void generateKeys();
    // Errors are swallowed; text may stay empty. Hex: upper case, two digits and one space per
    // byte.
    void exportKeyHex(const std::string& fileName, bool isPublic, std::string& text);
    // typ 0: PKCS#1 RSAPublicKey PEM; 1: private key PEM; 2: SubjectPublicKeyInfo PEM.
    void loadPublicKeyPem(const std::string& pem, int typ = 0);
    void loadPrivateKeyPem(const std::string& pem);
    void loadPublicKeyDer(const uint8_t* bytes, int len);
    void loadPrivateKeyDer(const uint8_t* bytes, int len);
    // Padding: OpenSSL's code (1 = PKCS#1 v1.5, 4 = OAEP). encMsg must hold the key size in
    // bytes. Returns 0 and encLen -1 on failure (errorText() holds the reason).
    int encrypt(const uint8_t* origMsg, int lenMsg, uint8_t* encMsg, int& encLen, int padding);
    // OAEP, Base64 result; throws RfbError "RSA encrypt error: ..." on failure.
    std::string encryptString(const std::string& msg);
    // The PEM parser behind the loaders; flag as typ above, 3 for a private key.
    evp_pkey_st* pemToKey(const std::string& pem, int flag);

    // The loaded keys (null until loaded) and the PEM texts they came from.
    evp_pkey_st* publicKey() const { return publicKey_; }
    evp_pkey_st* privateKey() const { return privateKey_; }
    const std::string& publicKeyPem() const { return publicKeyPem_; }
    const std::string& privateKeyPem() const { return privateKeyPem_; }
    // The reason of the last failure, at most 259 characters.
    const std::string& errorText() const { return error_; }

    // Bits of the keys generateKeys makes.
    int keySize = 2048;

private:
    // One object belongs to one thread at a time.
    evp_pkey_st* publicKey_ = nullptr;
    evp_pkey_st* privateKey_ = nullptr;
    std::string error_;
    std::string privateKeyPem_;
    std::string publicKeyPem_;
};

// RSASSA-PKCS1-v1_5 with SHA-1; key is a PKCS#1 RSAPrivateKey in DER. Throws RfbError.
Bytes rsaSignSha1(const Bytes& derPrivateKey, const Bytes& data);
// The RSAPublicKey (PKCS#1 DER) of a PKCS#1 DER private key. Throws RfbError.
Bytes rsaPublicDerOf(const Bytes& derPrivateKey);
// Cryptographic random bytes; throws RfbError when the generator fails (never falls back).
Bytes randomBytes(int count);
Bytes sha1(const Bytes& data);
Bytes sha256(const Bytes& data);
// Hex text (two digits per byte, blanks allowed) to bytes; false when not hex.
bool hexToBytes(const std::string& hex, Bytes& out);
// Upper-case hex, two digits per byte, with a blank after each byte when spaced.
std::string bytesToHexText(const Bytes& bytes, bool spaced = false);
