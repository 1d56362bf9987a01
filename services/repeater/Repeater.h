#pragma once
// The repeater: viewers and servers dial in, each names a number in a 250-byte "ID:" block, and
// the two with the same number are joined and relayed byte for byte until either side closes.
// With a pairing key the block also carries the token the directory granted for the session,
// and only the two sides with the same valid, unused token are joined.
// One thread, one io_context: every handler runs on it, so nothing here needs a lock.
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "shared/PairingKey.h"

namespace repeater {

struct Options {
    std::string listen = "0.0.0.0";
    int viewerPort = 5901;
    int serverPort = 5500;
    // A connection must deliver its 250-byte block within this time.
    int preambleTimeoutMs = 10000;
    // How long an identified side waits for its partner.
    int waitTimeoutMs = 300000;
    // A joined session with no byte either way for this long is closed; well above the quiet
    // moments of an interactive session (the viewer's keep-alives come every 15 s).
    int idleTimeoutMs = 600000;
    // Identified connections waiting for a partner; more are turned away.
    size_t maxWaiting = 20000;
    // Joined sessions; a pair past this is turned away.
    size_t maxSessions = 10000;
    // Connections still sending their block; past this the oldest of them is dropped, so a
    // flood of half-open connections cannot lock honest ones out.
    size_t maxPending = 2000;
    // Connections of one IPv4 address or IPv6 /64 in any state; 0: no limit.
    size_t maxPerAddress = 256;
    // Bytes held per waiting side (what a server sends before its viewer comes); past this
    // the repeater stops reading from it until the partner arrives.
    size_t maxHeld = 64 * 1024;
    // Per direction of a session: starts small, doubles while reads fill it, up to the max,
    // and goes back to the start size once reads come in small again.
    size_t relayBuffer = 16 * 1024;
    size_t maxRelayBuffer = 256 * 1024;
    // Everything held for waiting sides and every session's buffers together. Waiting sides
    // may hold a quarter of it, and session buffers grow only while three quarters are free of
    // them, so neither can keep new sessions out; past the whole, new sessions are refused.
    size_t memoryBudget = size_t(512) << 20;
    // Empty: no tokens are checked, and a block that carries one is refused.
    service::PairingKey pairingKey;
    std::string pairingKeyFile;
    // Blocks without a token are joined among themselves (third-party servers and viewers).
    bool acceptPlain = false;
    bool check = false;  // --check: take the ports, give them back, exit
};

class Repeater {
public:
    Repeater(asio::io_context& io, Options o);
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
        size_t memoryInUse = 0;
        uint64_t paired = 0, refused = 0, relayedBytes = 0;
    };
    Stats stats() const;

    struct Peer;
    struct Session;
    struct Way;

private:
    friend struct Peer;
    friend struct Session;
    void accept(asio::ip::tcp::acceptor& a, bool viewer);
    void acceptLater(asio::ip::tcp::acceptor& a, bool viewer);
    void readPreamble(const std::shared_ptr<Peer>& p);
    // Whether the block's token (or its lack of one) lets p wait or be joined; drops it if not.
    bool admitted(const std::shared_ptr<Peer>& p);
    void identified(const std::shared_ptr<Peer>& p);
    void holdWhileWaiting(const std::shared_ptr<Peer>& p);
    void pair(const std::shared_ptr<Peer>& viewer, const std::shared_ptr<Peer>& server);
    void pump(const std::shared_ptr<Session>& s, bool fromViewer);
    void splicePump(const std::shared_ptr<Session>& s, bool fromViewer);
    // A direction's source reached its end: the close goes on to the other side.
    void directionEnded(const std::shared_ptr<Session>& s, bool fromViewer);
    // After a read of n bytes: a full read doubles the direction's room, small reads take it
    // back to the start size. True when the room changed.
    bool resizeWay(Way& w, size_t n);
    void endSession(const std::shared_ptr<Session>& s, const std::string& why);
    void armIdle(const std::shared_ptr<Session>& s);
    // phrase: how floods of this drop are summarised ("dropped # ..."); empty: a plain
    // close, logged with -v only.
    void drop(const std::shared_ptr<Peer>& p, const std::string& why, const std::string& phrase);
    void releaseSlot(const std::string& key);
    // Whether n more bytes fit in the share of the memory budget; takes them when they do.
    bool takeMemory(size_t n, size_t share);
    void giveMemory(size_t n) { memoryInUse_ -= n; }
    bool takeHeld(size_t n);
    void giveHeld(size_t n);
    void housekeeping();

    asio::io_context& io_;
    Options o_;
    asio::ip::tcp::acceptor viewers_, servers_;
    // One wait per acceptor after a failed accept, made once: out of descriptors is no time
    // to allocate.
    asio::steady_timer viewersRetry_, serversRetry_;
    asio::steady_timer housekeeping_;
    int viewerPort_ = 0, serverPort_ = 0;
    int acceptBackoffMs_ = 0;
    bool stopped_ = false;
    uint64_t nextId_ = 1;
    // Connections in accept order until their block came (oldest first).
    std::list<std::shared_ptr<Peer>> pending_;
    // Keyed by number and token, so a side with another token never meets this one.
    std::unordered_map<std::string, std::shared_ptr<Peer>> waitingViewers_, waitingServers_;
    // Tokens of joined sessions, until their deadline. A token never joins a second session
    // while one runs; after it ends, the same two sides may meet again a few times (a viewer
    // asks anew after a wrong session password, and each try is a new pair).
    struct SpentToken {
        int64_t deadline = 0;
        int joins = 0;
        bool live = false;
    };
    static constexpr int kJoinsPerToken = 3;
    std::unordered_map<std::string, SpentToken> spentTokens_;
    std::unordered_set<std::shared_ptr<Session>> sessions_;
    std::unordered_map<std::string, size_t> perAddress_;
    size_t memoryInUse_ = 0, heldInUse_ = 0;
    uint64_t paired_ = 0, refused_ = 0, relayedBytes_ = 0;
};

// Reads the number out of a 250-byte block: "ID:" and 1 to 32 ASCII digits, optionally ";" and
// a pairing token (then stored in token), zero bytes after them to the end. Empty when the block
// has another form.
std::string ParseIdBlock(const uint8_t* block, size_t n, std::string* token = nullptr);

}  // namespace repeater
