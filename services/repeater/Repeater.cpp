/*
 * Pairs a viewer and a server connection that present the same number and pairing token, then
 * relays bytes between them. Each accepted connection sits on pending_ until its fixed-size ID
 * block arrives. It is then checked against the per-address, pairing-token and waiting limits, and
 * either waits in a map keyed by its slot or is joined to the partner already waiting there. A
 * joined pair becomes a Session with one Way per direction, relayed by splice through a pipe or
 * through a buffer; each Way grows and shrinks against one memory budget that the bytes held while
 * waiting also draw on. drop(), endSession() and stop() take peers and sessions off their lists,
 * and async handlers check a state or closed flag first, since their owner may have ended
 * meanwhile.
 */
#include "Repeater.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "shared/AddressKey.h"
#include "shared/ServiceLog.h"

namespace repeater {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
// What a viewer reads first: a version message no RFB server would send.
const char kHello[] = "RFB 000.000\n";
// The exact length of an ID block: "ID:", 1 to kMaxDigits digits, an optional ";" and pairing
// token, then zero bytes to the end.
constexpr size_t kBlock = 250;
constexpr size_t kMaxDigits = 32;
// After one direction of a session has ended, the other gets this long to finish.
constexpr auto kLinger = std::chrono::seconds(30);
// The interval at which housekeeping() runs again.
constexpr auto kHousekeeping = std::chrono::seconds(10);
// How many small reads in a row send a grown direction back to its start size (see resizeWay).
constexpr int kSmallReadsToShrink = 8;

// Wall-clock seconds, the time base that pairing token deadlines are checked against; session
// timing uses the steady Clock instead.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns "address:port" for logs and sets key to the address's limit key; both are "?" when the
// peer address cannot be read, so all such connections share one per-address count.
std::string remoteOf(const tcp::socket& s, std::string& key) {
    asio::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) {
        key = "?";
        return "?";
    }
    key = service::addressKey(ep.address().to_string());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

// Returns the number, or an empty string for any malformed block. E.g. "ID:42;t" followed by 243
// zero bytes gives "42" and token "t" if isPairingTokenText accepts it, and "ID:42" followed by
// zeros gives "42" with an empty token. A token is refused when token is null, and any non-zero
// byte after the number or token fails the block.
std::string ParseIdBlock(const uint8_t* b, size_t n, std::string* token) {
    if (n != kBlock || b[0] != 'I' || b[1] != 'D' || b[2] != ':') return {};
    size_t i = 3;
    while (i < n && b[i] >= '0' && b[i] <= '9') i++;
    size_t digits = i - 3;
    // No digits, or more than kMaxDigits of them, fails the block even when the rest is zero.
    if (digits == 0 || digits > kMaxDigits) return {};
    std::string t;
    if (i < n && b[i] == ';') {
        size_t start = ++i;
        while (i < n && b[i] != 0) i++;
        t.assign(reinterpret_cast<const char*>(b) + start, i - start);
        // The token ends at the first zero byte or at the end of the block.
        if (!token || !service::isPairingTokenText(t)) return {};
    }
    for (size_t j = i; j < n; j++)
        if (b[j] != 0) return {};
    if (token) *token = std::move(t);
    return std::string(reinterpret_cast<const char*>(b) + 3, digits);
}

// One accepted connection, from accept through pending and waiting into a session; state decides
// which list drop() takes it off, and lets handlers that fire late return early.
struct Repeater::Peer {
    enum State { Pending, Waiting, Paired, Closed };
    Peer(asio::io_context& io, Repeater& r) : owner(r), sock(io), timer(io) {}
    Repeater& owner;
    tcp::socket sock;
    asio::steady_timer timer;
    bool viewer = false;
    // True while this peer counts toward perAddress_; close() gives the count back and clears it,
    // so a second close releases nothing more.
    bool hasSlot = false;
    State state = Pending;
    uint64_t serial = 0;
    std::string id, token;
    // Peers meet only when number and token both match; a peer without a token has the slot "42;"
    // for number 42.
    std::string slot;  // id and token: where it waits
    std::string remote, key;
    std::array<uint8_t, kBlock> block{};
    // Bytes that arrived while waiting; pair() writes them to the partner before relaying begins.
    std::vector<uint8_t> held;
    size_t heldAccounted = 0;  // our share of the memory budget
    // Position in pending_, meaningful only while state is Pending.
    std::list<std::shared_ptr<Peer>>::iterator pendingAt;

    std::string name() const {
        return std::string(viewer ? "viewer " : "server ") + remote + " #" + std::to_string(serial);
    }
    // Swapping with an empty vector frees the capacity too, and the whole accounted amount goes
    // back to the budget.
    void freeHeld() {
        std::vector<uint8_t>().swap(held);
        owner.giveHeld(heldAccounted);
        heldAccounted = 0;
    }
    void close() {
        state = Closed;
        asio::error_code ec;
        timer.cancel();
        sock.close(ec);
        freeHeld();
        if (hasSlot) owner.releaseSlot(key);
        hasSlot = false;
    }
};

// One direction of a session. Between two TCP sockets the bytes go through a pipe with
// splice(2) and never enter our memory; without a pipe (out of descriptors) through buf.
struct Repeater::Way {
    // Also the most a single read or splice of this direction moves in one round.
    size_t size = 0;  // what this direction holds of the memory budget
    std::vector<uint8_t> buf;
    // Read end and write end of the pipe; both stay -1 when the direction relays through buf.
    int pipeOut = -1, pipeIn = -1;
    // inPipe counts bytes spliced into the pipe but not yet out of it; lastRead is the size of the
    // last read from the source.
    size_t inPipe = 0, lastRead = 0;
    int smallReads = 0;      // in a row, while the room is above its start size
    bool judgeRead = false;  // lastRead still to be weighed for the room's size

    // 0, or why there is no pipe.
    int openPipe(size_t want) {
        // The pipe is non-blocking so splices with SPLICE_F_NONBLOCK return EAGAIN instead of
        // waiting on it.
        int p[2];
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
        pipeOut = p[0];
        pipeIn = p[1];
        resizePipe(want);
        return 0;
    }
    // The kernel rounds up to whole pages and may refuse (the user's pipe pages are spent);
    // the pipe then keeps what it has, which is small.
    void resizePipe(size_t want) { fcntl(pipeIn, F_SETPIPE_SZ, int(want)); }
    // The pipe ends are closed here, so a Way's pipe lives exactly as long as its Session.
    ~Way() {
        if (pipeOut >= 0) ::close(pipeOut);
        if (pipeIn >= 0) ::close(pipeIn);
    }
};

// Owns both peers once they are joined and is itself owned by sessions_; handlers hold shared or
// weak pointers to it.
struct Repeater::Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::io_context& io) : idle(io) {}
    std::shared_ptr<Peer> v, s;
    Way toServer, toViewer;
    asio::steady_timer idle;
    Clock::time_point lastActivity = Clock::now();
    // Each direction that reaches end of stream lowers this; at 0 the session ends.
    int running = 2;  // directions still relaying
    bool closed = false;

    // Closing the sockets makes outstanding reads and waits complete with errors; their handlers
    // see closed and return.
    void close() {
        closed = true;
        idle.cancel();
        v->close();
        s->close();
    }
};

Repeater::Repeater(asio::io_context& io, Options o)
    : io_(io),
      o_(std::move(o)),
      viewers_(io),
      servers_(io),
      viewersRetry_(io),
      serversRetry_(io),
      housekeeping_(io) {}

Repeater::~Repeater() = default;

// Both acceptors bind the same address and throw on failure; a port of 0 lets the system choose,
// and the port actually bound is the one kept and logged.
void Repeater::start() {
    auto addr = asio::ip::make_address(o_.listen);
    auto open = [&](tcp::acceptor& a, int port) {
        tcp::endpoint ep(addr, uint16_t(port));
        a.open(ep.protocol());
        a.set_option(tcp::acceptor::reuse_address(true));
        a.bind(ep);
        a.listen(asio::socket_base::max_listen_connections);
        return int(a.local_endpoint().port());
    };
    viewerPort_ = open(viewers_, o_.viewerPort);
    serverPort_ = open(servers_, o_.serverPort);
    service::logLine('a', "viewers on " + o_.listen + ":" + std::to_string(viewerPort_) +
                              ", servers on " + o_.listen + ":" + std::to_string(serverPort_));
    accept(viewers_, true);
    accept(servers_, false);
    housekeeping();
}

// Runs once. Every list is cleared so the shared pointers it held are released; handlers still
// queued return on stopped_ or on the closed state.
void Repeater::stop() {
    if (stopped_) return;
    stopped_ = true;
    asio::error_code ec;
    viewers_.close(ec);
    servers_.close(ec);
    housekeeping_.cancel();
    viewersRetry_.cancel();
    serversRetry_.cancel();
    for (auto& p : pending_) p->close();
    pending_.clear();
    for (auto& [id, p] : waitingViewers_) p->close();
    for (auto& [id, p] : waitingServers_) p->close();
    waitingViewers_.clear();
    waitingServers_.clear();
    for (auto& s : sessions_) s->close();
    sessions_.clear();
    service::flushEvents(true);
    service::logLine('a', "stopped");
}

// A snapshot of the counters; nothing is reset.
Repeater::Stats Repeater::stats() const {
    Stats s;
    s.pending = pending_.size();
    s.waitingViewers = waitingViewers_.size();
    s.waitingServers = waitingServers_.size();
    s.sessions = sessions_.size();
    s.memoryInUse = memoryInUse_;
    s.paired = paired_;
    s.refused = refused_;
    s.relayedBytes = relayedBytes_;
    return s;
}

// Succeeds only if the total stays within share, which callers may set below the full budget: with
// a budget of 100 MiB, resizeWay grows a direction only while the total stays within 75 MiB.
bool Repeater::takeMemory(size_t n, size_t share) {
    if (memoryInUse_ + n > share) return false;
    memoryInUse_ += n;
    return true;
}

bool Repeater::takeHeld(size_t n) {
    // Held bytes may use at most a quarter of the budget among themselves and also count toward
    // the whole.
    if (heldInUse_ + n > o_.memoryBudget / 4 || !takeMemory(n, o_.memoryBudget)) return false;
    heldInUse_ += n;
    return true;
}

void Repeater::giveHeld(size_t n) {
    heldInUse_ -= n;
    giveMemory(n);
}

// The entry is erased when its count reaches zero, so the map holds only addresses with open
// connections.
void Repeater::releaseSlot(const std::string& key) {
    auto it = perAddress_.find(key);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

// Runs again every kHousekeeping until the repeater is stopped.
void Repeater::housekeeping() {
    service::flushEvents();
    // Past its deadline a token is refused as expired; it need not be remembered as used.
    const int64_t now = nowSeconds();
    // erase returns the next iterator, so no entry is skipped.
    for (auto it = spentTokens_.begin(); it != spentTokens_.end();)
        it = it->second.deadline < now ? spentTokens_.erase(it) : std::next(it);
    // Relay buffers of ended sessions come back in bulk; give their pages back.
    malloc_trim(0);
    housekeeping_.expires_after(kHousekeeping);
    housekeeping_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopped_) housekeeping();
    });
}

// Out of descriptors and the like: wait, longer each time it fails again, instead of spinning
// on the listening socket; the first success resets the wait.
void Repeater::acceptLater(tcp::acceptor& a, bool viewer) {
    // Doubling from 0 gives 0, which the clamp lifts to 100 ms; then 200, 400, ..., 3200, and 6400
    // is capped at 5000. Both acceptors share this one backoff.
    acceptBackoffMs_ = std::clamp(acceptBackoffMs_ * 2, 100, 5000);
    auto& t = viewer ? viewersRetry_ : serversRetry_;
    t.expires_after(std::chrono::milliseconds(acceptBackoffMs_));
    t.async_wait([this, &a, viewer](const asio::error_code& e) {
        if (!e && !stopped_) accept(a, viewer);
    });
}

// Accepts one connection and re-arms itself before checking it, so the next accept is already
// waiting while this one is handled.
void Repeater::accept(tcp::acceptor& a, bool viewer) {
    auto p = std::make_shared<Peer>(io_, *this);
    a.async_accept(p->sock, [this, &a, viewer, p](const asio::error_code& ec) {
        if (stopped_) return;
        if (ec) {
            // operation_aborted comes from closing the acceptor, so no retry is scheduled for it.
            if (ec != asio::error::operation_aborted) {
                service::noteEvent("accept failed # times", "-",
                                   std::string("accept failed: ") + ec.message());
                acceptLater(a, viewer);
            }
            return;
        }
        acceptBackoffMs_ = 0;
        accept(a, viewer);
        p->viewer = viewer;
        p->serial = nextId_++;
        p->remote = remoteOf(p->sock, p->key);
        // operator[] creates a zero count for an address seen for the first time.
        size_t& n = perAddress_[p->key];
        if (o_.maxPerAddress > 0 && n >= o_.maxPerAddress) {
            if (n == 0) perAddress_.erase(p->key);
            refused_++;
            service::noteEvent("refused # connections over the per-address limit", p->key,
                               p->name() + " refused: per-address limit reached");
            p->state = Peer::Closed;
            asio::error_code ignored;
            p->sock.close(ignored);
            return;
        }
        ++n;
        p->hasSlot = true;
        asio::error_code ignored;
        p->sock.set_option(tcp::no_delay(true), ignored);
        // With the pending list full, the oldest pending connection gives way to the new one.
        if (pending_.size() >= o_.maxPending) {
            auto oldest = pending_.front();
            drop(oldest, "still without its ID block when the pending list was full",
                 "dropped # half-open connections (pending list full)");
        }
        pending_.push_back(p);
        p->pendingAt = std::prev(pending_.end());
        service::logLine('d', p->name() + " connected");
        readPreamble(p);
    });
}

// A viewer is sent kHello first: 12 bytes, without the terminating zero. Each peer then has
// preambleTimeoutMs to send exactly kBlock bytes.
void Repeater::readPreamble(const std::shared_ptr<Peer>& p) {
    if (p->viewer)
        asio::async_write(p->sock, asio::buffer(kHello, 12),
                          [](const asio::error_code&, size_t) {});  // a failure shows in the read
    p->timer.expires_after(std::chrono::milliseconds(o_.preambleTimeoutMs));
    p->timer.async_wait([this, p](const asio::error_code& ec) {
        if (!ec && p->state == Peer::Pending)
            drop(p, "no ID block in time", "dropped # connections without an ID block in time");
    });
    asio::async_read(
        p->sock, asio::buffer(p->block), [this, p](const asio::error_code& ec, size_t n) {
            // The timer may have dropped the peer already; a late read result is then ignored.
            if (p->state != Peer::Pending) return;
            if (ec) {
                // An empty phrase logs the drop without counting it as refused.
                drop(p, "closed before its ID block (" + std::to_string(n) + " bytes)", "");
                return;
            }
            // The peer comes off pending_ here; below, state is set to Closed before any drop, so
            // drop() does not erase the same iterator again.
            pending_.erase(p->pendingAt);
            p->timer.cancel();
            p->id = ParseIdBlock(p->block.data(), p->block.size(), &p->token);
            if (p->id.empty()) {
                p->state = Peer::Closed;  // off the pending list already
                drop(p, "wrong ID block", "dropped # connections with a wrong ID block");
                return;
            }
            p->slot = p->id + ";" + p->token;
            if (admitted(p)) identified(p);
        });
}

// Returns true when the peer may go on. A plain ID block passes only with acceptPlain. A token
// needs the pairing key, must check as Valid, and must not belong to a live session or to one
// already joined kJoinsPerToken times.
bool Repeater::admitted(const std::shared_ptr<Peer>& p) {
    auto refuse = [&](const std::string& why) {
        p->state = Peer::Closed;  // off the pending list already
        drop(p, why, "refused # connections without a valid pairing token");
        return false;
    };
    if (p->token.empty()) return o_.acceptPlain || refuse("ID block without a pairing token");
    if (o_.pairingKey.empty()) return refuse("pairing token, but no pairing key here");
    int64_t deadline = 0;
    switch (o_.pairingKey.check(p->id, p->token, nowSeconds(), deadline)) {
        case service::PairingKey::Check::Valid:
            break;
        case service::PairingKey::Check::Expired:
            return refuse("expired pairing token");
        default:
            return refuse("forged pairing token");
    }
    // spentTokens_ entries are written by pair() and cleared of their live mark by endSession().
    if (auto it = spentTokens_.find(p->token);
        it != spentTokens_.end() && (it->second.live || it->second.joins >= kJoinsPerToken))
        return refuse("pairing token already used");
    return true;
}

// Joins the peer to a partner waiting on the same slot, or makes it wait; a newcomer refused here
// leaves the waiting partner as it was.
void Repeater::identified(const std::shared_ptr<Peer>& p) {
    auto& partners = p->viewer ? waitingServers_ : waitingViewers_;
    auto& mine = p->viewer ? waitingViewers_ : waitingServers_;
    auto it = partners.find(p->slot);
    if (it != partners.end()) {
        // The partner keeps waiting when this one cannot be joined to it.
        if (sessions_.size() >= o_.maxSessions) {
            p->state = Peer::Closed;
            drop(p, "too many sessions", "refused # pairs over the session limit");
            return;
        }
        // Both directions' start buffers are taken from the budget here at once; pair() and
        // endSession() rely on that.
        if (!takeMemory(2 * o_.relayBuffer, o_.memoryBudget)) {
            p->state = Peer::Closed;
            drop(p, "memory budget spent", "refused # pairs while the memory budget was spent");
            return;
        }
        auto other = it->second;
        partners.erase(it);
        // pair() takes the viewer first, whichever side arrived second.
        if (p->viewer)
            pair(p, other);
        else
            pair(other, p);
        return;
    }
    p->state = Peer::Waiting;  // from here drop() takes it out of the maps
    // A second peer for an occupied slot is refused; drop() leaves the map entry alone because it
    // belongs to the first peer.
    if (mine.count(p->slot)) {
        drop(p, std::string("another ") + (p->viewer ? "viewer" : "server") + " waits for " + p->id,
             "refused # connections for a number that already waits");
        return;
    }
    // One limit covers waiting viewers and servers together.
    if (waitingViewers_.size() + waitingServers_.size() >= o_.maxWaiting) {
        drop(p, "too many waiting connections", "refused # connections over the waiting limit");
        return;
    }
    mine.emplace(p->slot, p);
    service::logLine('d', p->name() + " waits for number " + p->id);
    // Waiting ends when a partner comes (pair() cancels this timer) or when the timer drops the
    // peer.
    p->timer.expires_after(std::chrono::milliseconds(o_.waitTimeoutMs));
    p->timer.async_wait([this, p](const asio::error_code& ec) {
        if (!ec && p->state == Peer::Waiting)
            drop(p, "no partner in time",
                 "dropped # waiting connections without a partner in time");
    });
    holdWhileWaiting(p);
}

// Reads what a waiting peer sends before its partner comes, so those bytes are kept and a peer
// that closes is noticed. Reading stops at maxHeld or when the budget gives no more room; later
// bytes then stay in the socket.
void Repeater::holdWhileWaiting(const std::shared_ptr<Peer>& p) {
    p->sock.async_wait(tcp::socket::wait_read, [this, p](const asio::error_code& ec) {
        if (p->state != Peer::Waiting) return;
        if (ec) {
            drop(p, "failed while waiting: " + ec.message(), "");
            return;
        }
        std::array<uint8_t, 4096> buf;
        // At most one 4096-byte read, and never past maxHeld.
        size_t room = std::min(buf.size(), o_.maxHeld - p->held.size());
        // Room in the held bytes' capacity, else as much more as the budget gives; without
        // any the rest stays in the socket until the partner comes.
        if (p->held.size() + room > p->held.capacity()) {
            // Capacity doubles: from 0 with room 4096 it becomes 4096, then 8192, and so on up to
            // maxHeld; only the growth is taken from the budget.
            size_t cap =
                std::min(o_.maxHeld, std::max(p->held.capacity() * 2, p->held.size() + room));
            size_t more = cap - p->held.capacity();
            if (!takeHeld(more)) {
                room = p->held.capacity() - p->held.size();
                if (room == 0) {
                    service::noteEvent(
                        "stopped reading # waiting connections while the memory "
                        "budget was spent",
                        p->key, p->name() + " read no further: memory budget spent");
                    // No further wait is armed; the waiting timer or the partner's arrival ends
                    // this state.
                    return;
                }
            } else {
                p->held.reserve(cap);
                p->heldAccounted += more;
            }
        }
        asio::error_code rec;
        size_t n = p->sock.read_some(asio::buffer(buf.data(), room), rec);
        // The wakeup found nothing to read, so the wait starts again.
        if (rec == asio::error::would_block) {
            holdWhileWaiting(p);
            return;
        }
        if (rec || n == 0) {
            drop(p, "closed while waiting", "");
            return;
        }
        p->held.insert(p->held.end(), buf.begin(), buf.begin() + long(n));
        // Full: leave the rest in the socket until the partner comes.
        if (p->held.size() < o_.maxHeld) holdWhileWaiting(p);
    });
}

// Takes the peer off whichever list its state puts it on, logs, and closes it. A non-empty phrase
// counts the drop as refused and, below log level 2, is folded into an event per address key.
void Repeater::drop(const std::shared_ptr<Peer>& p, const std::string& why,
                    const std::string& phrase) {
    if (p->state == Peer::Pending) pending_.erase(p->pendingAt);
    if (p->state == Peer::Waiting) {
        auto& mine = p->viewer ? waitingViewers_ : waitingServers_;
        auto it = mine.find(p->slot);
        // Erased only when the entry is this peer, not another one waiting for the same slot.
        if (it != mine.end() && it->second == p) mine.erase(it);
    }
    std::string line =
        p->name() + (p->id.empty() ? "" : " (number " + p->id + ")") + " dropped: " + why;
    if (phrase.empty()) {
        service::logLine('d', line);
    } else {
        refused_++;
        if (service::logLevel() >= 2)
            service::logLine('d', line);
        else
            service::noteEvent(phrase, p->key, line);
    }
    p->close();
}

// Called when one direction reads end of stream; shutdown_send on the other peer passes the
// half-close on.
void Repeater::directionEnded(const std::shared_ptr<Session>& ss, bool fromViewer) {
    // Pass the close on and let the other direction finish what it has.
    auto& to = fromViewer ? *ss->s : *ss->v;
    asio::error_code ignored;
    to.sock.shutdown(tcp::socket::shutdown_send, ignored);
    if (--ss->running == 0) {
        endSession(ss, fromViewer ? "viewer closed" : "server closed");
        return;
    }
    auto& f = fromViewer ? *ss->v : *ss->s;
    // The finished side's timer is idle now, so it limits the other direction to kLinger; the weak
    // pointer lets a session that ended some other way go.
    f.timer.expires_after(kLinger);
    std::weak_ptr<Session> weak = ss;
    f.timer.async_wait([this, weak](const asio::error_code& e) {
        auto s = weak.lock();
        if (!e && s && !s->closed) endSession(s, "other side did not finish");
    });
}

// Returns true when w.size changed, and the caller resizes its buffer or pipe to match. With
// relayBuffer 16384: a read of 16384 doubles the size to 32768 if the budget gives 16384 more; at
// 32768, eight reads in a row under 8192 return 16384 to the budget and go back to 16384.
bool Repeater::resizeWay(Way& w, size_t n) {
    // A full read means a bulk transfer: fewer, larger rounds keep the added latency low. Once
    // reads come in small again the direction goes back to its start size, so idle sessions
    // hold little.
    // A bulk transfer in lock-step (a frame, then the request for the next) starts each
    // frame with a small read, so only a run of them ends it.
    if (n >= w.size / 4) w.smallReads = 0;
    // Growth stops at maxRelayBuffer and once three quarters of the budget are in use, leaving the
    // rest for the start buffers of new pairs and for held bytes.
    if (n >= w.size && w.size < o_.maxRelayBuffer && takeMemory(w.size, o_.memoryBudget / 4 * 3)) {
        w.size *= 2;
        return true;
    }
    if (n < w.size / 4 && w.size > o_.relayBuffer && ++w.smallReads >= kSmallReadsToShrink) {
        giveMemory(w.size - o_.relayBuffer);
        w.size = o_.relayBuffer;
        w.smallReads = 0;
        return true;
    }
    return false;
}

// Buffer relay for one direction: one read, a write of exactly what was read, then the next read,
// so the buffer is never filled again while its bytes are still being sent.
void Repeater::pump(const std::shared_ptr<Session>& ss, bool fromViewer) {
    auto& from = fromViewer ? *ss->v : *ss->s;
    auto& buf = (fromViewer ? ss->toServer : ss->toViewer).buf;
    from.sock.async_read_some(
        asio::buffer(buf), [this, ss, fromViewer](const asio::error_code& ec, size_t n) {
            if (ss->closed) return;
            if (ec) {
                // End of stream is a half-close and goes to directionEnded; any other error ends
                // the whole session.
                if (ec == asio::error::eof)
                    directionEnded(ss, fromViewer);
                else
                    endSession(ss, "connection failed");
                return;
            }
            ss->lastActivity = Clock::now();
            relayedBytes_ += n;
            auto& to = fromViewer ? *ss->s : *ss->v;
            auto& b = (fromViewer ? ss->toServer : ss->toViewer).buf;
            asio::async_write(to.sock, asio::buffer(b.data(), n),
                              [this, ss, fromViewer, n](const asio::error_code& ec, size_t) {
                                  if (ss->closed) return;
                                  if (ec) {
                                      endSession(ss, "connection failed");
                                      return;
                                  }
                                  ss->lastActivity = Clock::now();
                                  auto& w = fromViewer ? ss->toServer : ss->toViewer;
                                  // The resize waits until the write has completed, so the bytes
                                  // are not moved while being sent; shrink_to_fit gives the
                                  // capacity back when the size went down.
                                  if (resizeWay(w, n)) {
                                      w.buf.resize(w.size);
                                      w.buf.shrink_to_fit();
                                  }
                                  pump(ss, fromViewer);
                              });
        });
}

// Drains the pipe into the other side, then moves what the pipe takes of the next bytes and
// drains again. Both sockets are non-blocking and every attempt comes before a wait (asio's
// waits are edge-triggered: bytes already there would not wake one); after each round the next
// goes through the queue, so a bulk session does not keep the others waiting.
void Repeater::splicePump(const std::shared_ptr<Session>& ss, bool fromViewer) {
    auto& from = fromViewer ? *ss->v : *ss->s;
    auto& to = fromViewer ? *ss->s : *ss->v;
    auto& w = fromViewer ? ss->toServer : ss->toViewer;
    auto resumeWhen = [this, ss, fromViewer](tcp::socket& sock, tcp::socket::wait_type what) {
        sock.async_wait(what, [this, ss, fromViewer](const asio::error_code& ec) {
            if (ss->closed) return;
            if (ec)
                endSession(ss, "connection failed");
            else
                splicePump(ss, fromViewer);
        });
    };
    // moved records that bytes came from the source this round. Traced from an empty pipe: the
    // source splice moves 5000 bytes, so inPipe is 5000; the inner loop sends them on; with moved
    // set the next round is posted, and that round weighs the 5000 for the size before reading
    // again.
    for (bool moved = false;;) {
        while (w.inPipe > 0) {
            ssize_t n = splice(w.pipeOut, nullptr, to.sock.native_handle(), nullptr, w.inPipe,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                w.inPipe -= size_t(n);
                continue;
            }
            // Interrupted by a signal: try the same splice again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                resumeWhen(to.sock, tcp::socket::wait_write);
                return;
            }
            endSession(ss, "connection failed");
            return;
        }
        if (moved) {
            ss->lastActivity = Clock::now();
            asio::post(io_, [this, ss, fromViewer] {
                if (!ss->closed) splicePump(ss, fromViewer);
            });
            return;
        }
        // The pipe is empty here, so it can shrink as well as grow.
        if (w.judgeRead) {
            w.judgeRead = false;
            if (resizeWay(w, w.lastRead)) w.resizePipe(w.size);
        }
        ssize_t n = splice(from.sock.native_handle(), nullptr, w.pipeIn, nullptr, w.size,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            ss->lastActivity = Clock::now();
            relayedBytes_ += size_t(n);
            w.inPipe = w.lastRead = size_t(n);
            w.judgeRead = moved = true;
            continue;
        }
        // Zero from the source socket means end of stream.
        if (n == 0) {
            directionEnded(ss, fromViewer);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            resumeWhen(from.sock, tcp::socket::wait_read);
            return;
        }
        endSession(ss, "connection failed");
        return;
    }
}

// A second call does nothing. Both directions' sizes go back to the budget, the token may join
// again up to kJoinsPerToken, and erasing from sessions_ drops the owning pointer.
void Repeater::endSession(const std::shared_ptr<Session>& s, const std::string& why) {
    if (s->closed) return;
    service::logLine('d', "number " + s->v->id + ": session ended (" + why + ")");
    giveMemory(s->toServer.size + s->toViewer.size);
    if (auto it = spentTokens_.find(s->v->token); it != spentTokens_.end()) it->second.live = false;
    s->close();
    sessions_.erase(s);
}

// The timer is not moved on every byte; when it fires early it waits for the rest.
void Repeater::armIdle(const std::shared_ptr<Session>& s) {
    // E.g. with a 60 s idle time and the last byte at 50 s, the timer fires at 60 s, sees only 10
    // s of quiet, and is armed again for 110 s.
    s->idle.expires_at(s->lastActivity + std::chrono::milliseconds(o_.idleTimeoutMs));
    s->idle.async_wait([this, weak = std::weak_ptr<Session>(s)](const asio::error_code& ec) {
        auto s = weak.lock();
        if (ec || !s || s->closed) return;
        if (Clock::now() - s->lastActivity < std::chrono::milliseconds(o_.idleTimeoutMs)) {
            armIdle(s);
            return;
        }
        std::string why =
            "no byte either way for " + std::to_string(o_.idleTimeoutMs / 1000) + " s";
        service::noteEvent("closed # idle sessions", s->v->key,
                           "number " + s->v->id + ": session closed, " + why);
        endSession(s, why);
    });
}

// Joins a viewer and a server into a Session and starts both directions.
void Repeater::pair(const std::shared_ptr<Peer>& v, const std::shared_ptr<Peer>& s) {
    // Waits and timers of the waiting side end with operation_aborted; their handlers see the
    // new state and leave the socket to the session.
    for (auto* p : {v.get(), s.get()}) {
        p->state = Peer::Paired;
        p->timer.cancel();
        asio::error_code ec;
        // Cancelling ends the read wait holdWhileWaiting left on the socket.
        p->sock.cancel(ec);
    }
    if (!v->token.empty()) {
        int64_t deadline = 0;
        // Called only for the deadline; the result is not used, since the token passed admitted()
        // and both peers carry it, their slots having matched.
        o_.pairingKey.check(v->id, v->token, 0, deadline);
        SpentToken& t = spentTokens_[v->token];
        t.deadline = deadline;
        t.joins++;
        t.live = true;
    }
    auto session = std::make_shared<Session>(io_);
    session->v = v;
    session->s = s;
    // Both sizes are taken from the budget by identified().
    asio::error_code nb;
    // Splicing needs both sockets non-blocking; if setting that fails, no pipe is opened and both
    // directions relay through buffers.
    v->sock.native_non_blocking(true, nb);
    if (!nb) s->sock.native_non_blocking(true, nb);
    std::string noPipe = nb ? nb.message() : "";
    for (Way* w : {&session->toServer, &session->toViewer}) {
        w->size = o_.relayBuffer;
        // A pipe that cannot be opened leaves pipeIn at -1, so that direction gets a start-size
        // buffer instead; the two directions may end up relaying differently.
        if (int err = nb ? 0 : w->openPipe(o_.relayBuffer)) noPipe = strerror(err);
        if (w->pipeIn < 0) w->buf.resize(o_.relayBuffer);
    }
    if (!noPipe.empty())
        service::logLine('d', "number " + v->id + ": relayed through buffers (" + noPipe + ")");
    sessions_.insert(session);
    paired_++;
    std::string line = "number " + v->id + ": " + v->name() + " joined to " + s->name();
    if (service::logLevel() >= 2)
        service::logLine('d', line);
    else
        service::noteEvent("joined # sessions", v->key, line);
    armIdle(session);

    for (bool fromViewer : {true, false}) {
        auto& from = fromViewer ? *v : *s;
        auto& to = fromViewer ? *s : *v;
        auto relay = [this, session, fromViewer] {
            if ((fromViewer ? session->toServer : session->toViewer).pipeIn >= 0)
                splicePump(session, fromViewer);
            else
                pump(session, fromViewer);
        };
        // A side's held bytes are written to its partner first, so they arrive before anything
        // relayed later; only then does that direction's relay start. A side with nothing held
        // relays at once.
        if (from.held.empty()) {
            relay();
            continue;
        }
        relayedBytes_ += from.held.size();
        asio::async_write(to.sock, asio::buffer(from.held),
                          [this, session, relay, &from](const asio::error_code& ec, size_t) {
                              if (session->closed) return;
                              if (ec) {
                                  endSession(session, "connection failed");
                                  return;
                              }
                              from.freeHeld();
                              relay();
                          });
    }
}

}  // namespace repeater
