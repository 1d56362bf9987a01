#pragma once
// A loopback TCP server for protocol tests: every accepted connection runs a script given by
// the test on its own thread. Scripts talk through ScriptConn, which reads and writes with
// time-outs, speaks big-endian, can switch into the SecureVNC cipher, and records every byte
// the client sent.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rfb/IoHandler.h"

struct evp_cipher_ctx_st;

// What the script helpers throw: time-out, peer closed, or a check of the script failed.
class ScriptError : public std::runtime_error {
public:
    explicit ScriptError(const std::string& msg) : std::runtime_error(msg) {}
};

namespace testnet {
// A listening socket on 127.0.0.1 with an ephemeral port; throws ScriptError.
int listenLoopback(int& port);
// A blocking connection to host:port; throws ScriptError.
int connectTo(const std::string& host, int port);
// Waits up to ms for a connection on a listening socket; -1 when none came.
int acceptFor(int listenFd, int ms);
}  // namespace testnet

// What one connection has seen so far; shared between the script thread and the test.
struct ConnRecord {
    mutable std::mutex m;
    Bytes raw;                      // bytes as they came off the wire
    Bytes plain;                    // the same, deciphered from cipherStart on
    size_t cipherStart = SIZE_MAX;  // offset of the first enciphered byte; SIZE_MAX: never
    Bytes sessionKey;               // AES key once the cipher is on
    bool finished = false;          // the script returned or threw
    bool ended = false;  // and the connection is over (all the client sent is here, unless
                         // the script closed it first)
    std::string error;   // what the script threw, empty when it returned normally
};

class ScriptConn {
public:
    ScriptConn(int fd, int index, std::shared_ptr<ConnRecord> rec,
               const std::atomic<bool>* stopFlag);
    ~ScriptConn();
    ScriptConn(const ScriptConn&) = delete;
    ScriptConn& operator=(const ScriptConn&) = delete;

    // Zero-based number of this connection in accept order.
    int index() const { return index_; }
    // Applies to every read helper.
    int readTimeoutMs = 5000;

    // Reads, deciphered once the cipher is on. Throw ScriptError on time-out or close.
    void readExact(uint8_t* dst, size_t n);
    Bytes read(size_t n);
    std::string readText(size_t n);
    uint8_t getU8();
    uint16_t getU16();
    uint32_t getU32();
    int32_t getS32() { return int32_t(getU32()); }
    int64_t getS64();
    // A client message type; in cipher mode it must come twice.
    uint8_t getMsgType();
    // Whatever arrives until ms pass without a byte or the peer closes.
    Bytes readFor(int ms);
    // True when the peer closed within ms (bytes arriving meanwhile are recorded).
    bool waitClosed(int ms);

    // Writes, enciphered once the cipher is on. Throw ScriptError when the peer is gone.
    void write(const void* p, size_t n);
    void write(const Bytes& b) { write(b.data(), b.size()); }
    void writeText(const std::string& s) { write(s.data(), s.size()); }
    void putU8(uint8_t v) { write(&v, 1); }
    void putU16(uint16_t v);
    void putU32(uint32_t v);
    void putS32(int32_t v) { putU32(uint32_t(v)); }
    void putS64(int64_t v);
    // A server message type: twice in cipher mode.
    void putMsgType(uint8_t t);

    // AES-OFB with a zero IV in both directions from here on.
    void startCipher(const Bytes& key);
    bool encrypted() const { return enc_ != nullptr; }

    // Shuts the connection down; later reads and writes fail.
    void close();
    bool closed() const { return closed_; }

private:
    bool pull(int waitMs);  // appends to pending_; false on EOF or error

    int fd_;
    int index_;
    std::shared_ptr<ConnRecord> rec_;
    const std::atomic<bool>* stop_;
    Bytes pending_;  // deciphered, not yet handed to the script
    Bytes out_;      // what write sends; kept, so a long stream of writes allocates nothing
    size_t pendingPos_ = 0;
    bool eof_ = false;
    bool closed_ = false;
    evp_cipher_ctx_st* enc_ = nullptr;
    evp_cipher_ctx_st* dec_ = nullptr;
};

class ScriptedServer {
public:
    using Script = std::function<void(ScriptConn&)>;

    // Starts listening at once. After the script returns the connection stays open and keeps
    // recording until the client closes it or the server stops (unless the script closed it).
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    // Connections accepted so far.
    int connections() const;
    // Waits until n connections have run their scripts to the end; false on time-out.
    bool waitScripts(int n = 1, int ms = 10000) const;
    // Waits until connection i is over (script done, and closed by either side).
    bool waitEnded(int i = 0, int ms = 10000) const;
    // First script error, "" when all scripts that ran returned normally.
    std::string failure() const;
    // Deciphered bytes connection i sent (empty when it does not exist).
    Bytes received(int i = 0) const;
    Bytes receivedRaw(int i = 0) const;
    std::shared_ptr<ConnRecord> record(int i = 0) const;
    // Waits up to ms until connection i has recorded at least n bytes.
    bool waitReceived(size_t n, int i = 0, int ms = 5000) const;

private:
    void acceptLoop();
    void runConn(int fd, int index, std::shared_ptr<ConnRecord> rec);

    Script script_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    mutable std::mutex m_;
    std::vector<std::thread> connThreads_;
    std::vector<std::shared_ptr<ConnRecord>> records_;
    std::vector<int> fds_;
};
