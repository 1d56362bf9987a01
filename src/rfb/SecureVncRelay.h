#pragma once
// Relays one RFB session between an enciphered SecureVNC client and a plain RFB server,
// re-framing as the enciphered stream has it: every message type doubled, the encoded data of
// Raw, RRE, CoRRE, Hextile, Zlib and ZRLE rectangles announced with its byte count (Tight's
// go as they are, framed by their own lengths). The relay understands each message it passes;
// anything it cannot frame with certainty ends the session (RelayFramingError), since a guess
// would put the two sides out of step.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rfb/RfbError.h"
#include "rfb/SecureVncServerSide.h"

class AesOfb;
class SecureVncAead;

// Something the relay cannot pass on. A plain RfbError or another error is a side going away.
class RelayFramingError : public RfbError {
public:
    explicit RelayFramingError(const std::string& m) : RfbError(m) {}
};

// What the two relay directions share.
struct RelayState {
    std::atomic<int> bytesPerPixel{4};    // of the pixel format the server sends in
    std::atomic<int> tightPixelBytes{3};  // a Tight pixel in that format
    std::atomic<uint64_t> announcedRects{0};
    std::atomic<uint64_t> keepAlivesAbsorbed{0};
    // When set, the client's chat messages (TextChat) end here instead of going to the server:
    // code is the message's length field (-1 open, -2 close, -3 finished, else the length),
    // text at most kRelayChatMax bytes of it (the rest is read over). Called on the
    // client-to-server thread.
    std::function<void(int32_t code, const Bytes& text)> onChat;
    // Whether the server takes UltraVNC's own messages (file transfer, server input, monitor
    // switch). A plain server (wayvnc) ends the session on a type it does not know, so without
    // them these end here: file transfer's permission request is answered "not offered"
    // (kRelayFileTransferNotOffered), the rest are read over.
    std::atomic<bool> ultraMessages{true};
    // Held by the server-to-client direction while a message is under way, so that a message
    // of our own (relayChatToClient) goes in only between whole server messages.
    std::mutex serverMessage;
};

// The size field of the file-transfer access answer for a server that offers no file transfer
// at all (-1 is a refusal by the server's settings).
constexpr int32_t kRelayFileTransferNotOffered = -2;

// The most chat text kept from one message: what the viewer itself keeps.
constexpr size_t kRelayChatMax = 4096;

// A server-to-client chat message (code as in onChat; text only with a code >= 0, at most
// kRelayChatMax bytes, else RfbError) written to the client between two server messages.
void relayChatToClient(RelayStream& client, RelayState& st, int32_t code, const Bytes& text);

// Version answer, security, ClientInit and ServerInit from the server's version message on
// (which the caller has already read and given to the client inside the handshake). Passes
// security types None and VNC Authentication through; others end the relay. Sets the server's
// pixel size in st.
void relayInitialisation(RelayStream& server, RelayStream& client, const std::string& serverVersion,
                         RelayState& st);
// Its last step, after security: ClientInit and ServerInit.
void relayServerInit(RelayStream& server, RelayStream& client, RelayState& st);

// Client to server, until a side closes or a message cannot be framed: each doubled type goes
// on once; encodings whose rectangles the relay cannot frame are taken out of SetEncodings;
// keep-alives (which plain servers do not know) end here.
void relayClientToServer(RelayStream& client, RelayStream& server, RelayState& st);

// Server to client: each type goes on twice, rectangles of the counted encodings get their
// byte counts.
void relayServerToClient(RelayStream& server, RelayStream& client, RelayState& st);

// True for an encoding number the relay passes in SetEncodings.
bool relayPassesEncoding(int32_t encoding);

// A connected socket as a RelayStream: reads buffered, writes whole, optional AES-OFB in both
// directions. A read waits at most readTimeoutMs (negative: no limit); close() from another
// thread ends a blocked read.
class FdRelayStream : public RelayStream {
public:
    explicit FdRelayStream(int fd);  // takes ownership
    ~FdRelayStream() override;
    FdRelayStream(const FdRelayStream&) = delete;
    FdRelayStream& operator=(const FdRelayStream&) = delete;

    void readExact(uint8_t* dst, size_t n) override;
    using RelayStream::write;
    void write(const uint8_t* p, size_t n) override;
    // AES-OFB with a zero IV both ways from here on.
    void startCipher(const Bytes& key);
    // The record layer both ways from here on; a record that fails its check ends reads with
    // RecordCheckError.
    void startRecords(std::unique_ptr<SecureVncAead> records);
    // Shuts the socket down both ways; reads and writes fail from then on.
    void shutdown();
    int fd() const { return fd_; }
    std::atomic<int> readTimeoutMs{-1};

private:
    // Reads what has arrived (at least one byte, waiting up to readTimeoutMs) into dst.
    size_t receiveSome(uint8_t* dst, size_t room);
    // buf_ gets the payload of the next whole record.
    void nextRecord();

    int fd_;
    Bytes buf_;  // received bytes, deciphered; with records, opened payload
    size_t pos_ = 0, end_ = 0;
    std::unique_ptr<AesOfb> dec_, enc_;
    std::unique_ptr<SecureVncAead> records_;
    Bytes raw_;  // with records: received, not yet opened, from rawPos_ to rawEnd_
    size_t rawPos_ = 0, rawEnd_ = 0;
    std::mutex writeMutex_;
    Bytes out_;
};
