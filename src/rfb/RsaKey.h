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

    void GenKeys();
    // Errors are swallowed; text may stay empty. Hex: upper case, two digits and one space per
    // byte.
    void ExportKeyHex(const std::string& fileName, bool isPublic, std::string& text);
    // typ 0: PKCS#1 RSAPublicKey PEM; 1: private key PEM; 2: SubjectPublicKeyInfo PEM.
    void LoadPubKeyFromMem(const std::string& pem, int typ = 0);
    void LoadPriKeyFromMem(const std::string& pem);
    void LoadPubKeyFromDer(const uint8_t* bytes, int len);
    void LoadPriKeyFromDer(const uint8_t* bytes, int len);
    // Padding: OpenSSL's code (1 = PKCS#1 v1.5, 4 = OAEP). encMsg must hold the key size in
    // bytes. Returns 0 and encLen -1 on failure (ErrMsg holds the reason).
    int Encrypt(const uint8_t* origMsg, int lenMsg, uint8_t* encMsg, int& encLen, int padding);
    // OAEP, Base64 result; throws RfbError "RSA encrypt error: ..." on failure.
    std::string EncryptString(const std::string& msg);
    // The PEM parser behind the loaders; flag as typ above, 3 for a private key.
    evp_pkey_st* PemToRsa(const std::string& pem, int flag);

    evp_pkey_st* PubKey = nullptr;
    evp_pkey_st* PriKey = nullptr;
    std::string ErrMsg;
    std::string PrivateKey;
    std::string PublicKey;
    int KeySize = 2048;
};

// RSASSA-PKCS1-v1_5 with SHA-1; key is a PKCS#1 RSAPrivateKey in DER. Throws RfbError.
Bytes RsaSignSha1(const Bytes& derPrivateKey, const Bytes& data);
// The RSAPublicKey (PKCS#1 DER) of a PKCS#1 DER private key. Throws RfbError.
Bytes RsaPublicDerOf(const Bytes& derPrivateKey);
// Cryptographic random bytes; throws RfbError when the generator fails (never falls back).
Bytes RandomBytes(int count);
Bytes Sha1(const Bytes& data);
Bytes Sha256(const Bytes& data);
// Hex text (two digits per byte, blanks allowed) to bytes; false when not hex.
bool HexToBytes(const std::string& hex, Bytes& out);
// Upper-case hex, two digits per byte, with a blank after each byte when spaced.
std::string BytesToHexText(const Bytes& bytes, bool spaced = false);
