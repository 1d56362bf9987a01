#pragma once
// The repeater: viewers and servers dial in, each names a number in a 250-byte "ID:" block, and
// the two with the same number are joined and relayed byte for byte until either side closes.
// One thread, one io_context: every handler runs on it, so nothing here needs a lock.
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

struct RepeaterOptions {
    std::string listen = "0.0.0.0";
    int viewerPort = 5901;
    int serverPort = 5500;
    // A connection must deliver its 250-byte block within this time.
    int preambleTimeoutMs = 10000;
    // How long an identified side waits for its partner.
    int waitTimeoutMs = 300000;
    // Identified connections waiting for a partner; more are turned away.
    size_t maxWaiting = 20000;
    // Connections still sending their block; past this the oldest of them is dropped, so a
    // flood of half-open connections cannot lock honest ones out.
    size_t maxPending = 2000;
    // Bytes held per waiting side (what a server sends before its viewer comes); past this
    // the repeater stops reading from it until the partner arrives.
    size_t maxHeld = 64 * 1024;
    // Per direction of a session: starts small, doubles while reads fill it, up to the max.
    size_t relayBuffer = 16 * 1024;
    size_t maxRelayBuffer = 256 * 1024;
    int verbose = 1;  // 0 errors only, 1 pairings and refusals, 2 every connection
};

class Repeater {
public:
    Repeater(asio::io_context& io, RepeaterOptions o);
    ~Repeater();
    Repeater(const Repeater&) = delete;
    Repeater& operator=(const Repeater&) = delete;

    // Binds both listeners; throws std::system_error when a port cannot be taken.
    void start();
    // Closes the listeners and every connection; io.run() returns once the handlers are done.
    void stop();

    int viewerPort() const { return viewerPort_; }
    int serverPort() const { return serverPort_; }

    struct Stats {
        size_t pending = 0, waitingViewers = 0, waitingServers = 0, sessions = 0;
        uint64_t paired = 0, refused = 0, relayedBytes = 0;
    };
    Stats stats() const;

    struct Peer;
    struct Session;

private:
    friend struct Peer;
    friend struct Session;
    void accept(asio::ip::tcp::acceptor& a, bool viewer);
    void readPreamble(const std::shared_ptr<Peer>& p);
    void identified(const std::shared_ptr<Peer>& p);
    void holdWhileWaiting(const std::shared_ptr<Peer>& p);
    void pair(const std::shared_ptr<Peer>& viewer, const std::shared_ptr<Peer>& server);
    void drop(const std::shared_ptr<Peer>& p, const std::string& why, bool refusal);
    void log(int level, const std::string& line) const;

    asio::io_context& io_;
    RepeaterOptions o_;
    asio::ip::tcp::acceptor viewers_, servers_;
    int viewerPort_ = 0, serverPort_ = 0;
    bool stopped_ = false;
    uint64_t nextId_ = 1;
    // Connections in accept order until their block came (oldest first).
    std::list<std::shared_ptr<Peer>> pending_;
    std::unordered_map<std::string, std::shared_ptr<Peer>> waitingViewers_, waitingServers_;
    std::unordered_set<std::shared_ptr<Session>> sessions_;
    uint64_t paired_ = 0, refused_ = 0, relayedBytes_ = 0;
};

// Reads the number out of a 250-byte block: "ID:" and 1 to 32 ASCII digits, zero bytes after
// them to the end. Empty when the block has another form.
std::string ParseIdBlock(const uint8_t* block, size_t n);
