#pragma once
// The server side of the SecureVNC handshake: present a 2048-bit RSA key and the cipher
// choice, send the RC4-enciphered version message, take the RSA-wrapped session key and, when
// demanded, check the client's signature. The companion serves desktops with it; tests use it
// to stand in for SecureVNC servers.
#include <cstdint>
#include <string>

#include "rfb/IoHandler.h"

// A byte connection as the relay and the handshake see it: exact reads, whole writes. Both
// throw (RfbError or the stream's own error) when the peer is gone.
class RelayStream {
public:
    virtual ~RelayStream() = default;
    virtual void readExact(uint8_t* dst, size_t n) = 0;
    virtual void write(const uint8_t* p, size_t n) = 0;
    void write(const Bytes& b) { write(b.data(), b.size()); }
};

// A 2048-bit RSA key pair as PKCS#1 DER.
struct SecureVncRsaKey {
    Bytes privateDer;  // RSAPrivateKey
    Bytes publicDer;   // RSAPublicKey (270 bytes for 2048 bits)
};

// A fresh key pair; throws RfbError when OpenSSL cannot make one.
SecureVncRsaKey generateRsaKey2048();
// True when der is an RSA public key: PKCS#1 RSAPublicKey or SubjectPublicKeyInfo.
bool isRsaPublicKeyDer(const Bytes& der);

struct SecureVncAcceptOptions {
    uint8_t cipherSelector = 3;     // 1: AES-128; 2 or 3: AES-256
    bool demandClientAuth = false;  // flag byte 3 = 16
    Bytes clientPublicKeyDer;       // verifies the client's signature
    std::string versionMsg = "RFB 003.008\n";
    // Offer the record layer (SecureVncAead) in flag byte 1; a viewer of ours takes it up.
    bool offerRecords = false;
};

struct SecureVncAcceptResult {
    Bytes keyBlob;
    Bytes sessionKey;
    uint8_t serverFlags[4] = {};
    uint8_t clientFlags[4] = {};
    bool signatureChecked = false;  // a signature came and verified
    // Both sides took up the record layer: the caller starts it (SecureVncAead::bound of the
    // key blob and both flag sets) in place of AES-OFB.
    bool records = false;
};

// Runs the handshake on c (still plain); the caller switches both directions to AES-OFB with
// the session key afterwards, or to the record layer when result.records is set. Throws RfbError
// when the client's answer is wrong: a session key that does not decipher or has the wrong length,
// or a signature that is missing while demanded or does not verify.
SecureVncAcceptResult secureVncAccept(RelayStream& c, const SecureVncRsaKey& key,
                                      const SecureVncAcceptOptions& o);

// Building blocks, also for tests that check a client's bytes directly. Throw RfbError.
Bytes rsaDecryptPkcs1(const Bytes& privateDer, const Bytes& cipher);
bool rsaVerifySha1(const Bytes& publicDer, const Bytes& data, const Bytes& sig);
