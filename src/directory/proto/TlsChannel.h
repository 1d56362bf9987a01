#pragma once
// TLS 1.3 over memory buffers, for the directory link: the bytes to and from the socket pass
// through here, so the blocking client and the event-driven service drive the same code. The
// service's certificate is made at start from its RSA key pair; the client does not check it
// against any authority but compares the key inside it with the public key it already holds.
#include <cstddef>
#include <memory>
#include <string>

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct evp_pkey_st;

namespace dirproto {

using TlsContext = std::shared_ptr<ssl_ctx_st>;

// A record's first byte is 22 (handshake); a line of the line cipher never starts with it.
inline constexpr unsigned char kTlsHandshakeByte = 0x16;

// The service's side: a self-signed certificate for key (an RSA private key). Null with the
// reason in error when OpenSSL refuses.
TlsContext makeServerTlsContext(evp_pkey_st* key, std::string& error);
// The client's side: TLS 1.3 only, no certificate authorities; the peer's key is compared by
// the caller (peerKeyMatches).
TlsContext makeClientTlsContext();

class TlsChannel {
public:
    enum class State { Handshaking, Open, Failed };

    TlsChannel(TlsContext ctx, bool server);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Bytes that came from the peer.
    void feed(const char* data, size_t n);
    // Takes the handshake as far as the bytes fed allow.
    State handshake();
    // Appends the application bytes that the fed records hold; false once the channel failed
    // or the peer closed it (closed()).
    bool read(std::string& out);
    // Seals application bytes; they come out of takeOutput.
    bool write(const std::string& plain);
    // Bytes to send to the peer (handshake messages, sealed records, alerts).
    std::string takeOutput();
    // Part of a record has come and waits for the rest.
    bool inputPending() const;
    bool failed() const { return failed_; }
    // The peer ended the channel properly (close_notify).
    bool closed() const { return closed_; }
    // Why the handshake or a record failed.
    const std::string& error() const { return error_; }
    // Whether the peer's certificate holds exactly this public key.
    bool peerKeyMatches(evp_pkey_st* expected) const;
    // SHA-256 of the peer's public key (DER), as hexadecimal text; "" before the handshake.
    std::string peerKeyFingerprint() const;

private:
    void fail(int code);

    TlsContext ctx_;
    ssl_st* ssl_ = nullptr;
    bio_st* in_ = nullptr;   // owned by ssl_
    bio_st* out_ = nullptr;  // owned by ssl_
    bool failed_ = false;
    bool closed_ = false;
    std::string error_;
};

// SHA-256 of a public key (DER SubjectPublicKeyInfo), as hexadecimal text.
std::string publicKeyFingerprint(evp_pkey_st* key);

}  // namespace dirproto
