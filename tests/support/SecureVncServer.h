#pragma once
// The server side of the SecureVNC handshake, for scripts of a ScriptedServer: RSA key
// presentation, RC4-enciphered version message, RSA-wrapped session key, optional client
// signature check, then AES-OFB both ways.
#include <cstdint>
#include <memory>
#include <string>

#include "rfb/IoHandler.h"
#include "rfb/SecureVncAead.h"
#include "rfb/SecureVncServerSide.h"
#include "support/ScriptedServer.h"

// A 2048-bit RSA key pair as PKCS#1 DER.
using TestRsaKey = SecureVncRsaKey;

// Generated once per process and shared: key generation is slow under sanitizers.
const TestRsaKey& TestServerKey();
const TestRsaKey& TestClientKey();

struct SecureVncServerOptions {
    uint8_t cipherSelector = 1;     // 1: AES-128; 2 or 3: AES-256
    bool demandClientAuth = false;  // flag byte 3 = 16
    Bytes clientPublicKeyDer;       // verifies the client's signature (PKCS#1 RSAPublicKey)
    std::string versionMsg = "RFB 003.008\n";
    const TestRsaKey* serverKey = nullptr;  // null: TestServerKey()
};

struct SecureVncServerResult {
    Bytes keyBlob;
    Bytes sessionKey;
    uint8_t clientFlags[4] = {};
    bool signatureChecked = false;  // a signature came and verified
};

// Runs the handshake (the library's server side) on c and leaves c enciphered. Throws
// ScriptError when the client's answer is wrong: undecipherable session key, wrong key length,
// or a signature that does not verify (or is missing while demanded).
SecureVncServerResult RunSecureVncServer(ScriptConn& c, const SecureVncServerOptions& o = {});

// ScriptConn as the library's byte stream (reads and writes go through its cipher, if on).
class ScriptRelayStream : public RelayStream {
public:
    explicit ScriptRelayStream(ScriptConn& c) : c_(c) {}
    void readExact(uint8_t* dst, size_t n) override { c_.readExact(dst, n); }
    using RelayStream::write;
    void write(const uint8_t* p, size_t n) override { c_.write(p, n); }

private:
    ScriptConn& c_;
};

// Server-side building blocks, also used by tests that check the client's bytes directly
// (rsaDecryptPkcs1 and rsaVerifySha1 come from the library).
Bytes Rc4Server(const Bytes& data, const Bytes& key);
Bytes Sha1Server(const Bytes& data);
// Plain DES in ECB mode under key as given (no bit reversal); data a multiple of 8 bytes.
Bytes DesEcbServer(const uint8_t key[8], const Bytes& data);
// AES-OFB with a zero IV from the start of the stream.
Bytes AesOfbServer(const Bytes& key, const Bytes& data);

// A server of ours for scripts: the handshake's server side offering records (AES-256), then
// RFB over them by hand, records sealed and opened with the server's keys. Throws ScriptError
// when the client does not take the records up.
struct SecureVncRecordServer {
    ScriptConn& c;
    SecureVncAcceptResult result;
    std::unique_ptr<SecureVncAead> aead;

    explicit SecureVncRecordServer(ScriptConn& conn);
    // plain as one or more records, not yet sent.
    Bytes sealed(const Bytes& plain);
    void send(const Bytes& plain) { c.write(sealed(plain)); }
    // The payload of the client's next record; throws RecordCheckError when it does not open.
    Bytes receive();
    // Version 3.8, security None, ClientInit and a 64x48 ServerInit of 32 bits per pixel
    // named "records desk".
    void serveInit();
};
