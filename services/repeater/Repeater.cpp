#include "Repeater.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

using asio::ip::tcp;

namespace {
// What a viewer reads first: a version message no RFB server would send.
const char kHello[] = "RFB 000.000\n";
constexpr size_t kBlock = 250;
constexpr size_t kMaxDigits = 32;
// After one direction of a session has ended, the other gets this long to finish.
constexpr auto kLinger = std::chrono::seconds(30);

std::string remoteOf(const tcp::socket& s) {
    asio::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "?";
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

std::string ParseIdBlock(const uint8_t* b, size_t n) {
    if (n != kBlock || b[0] != 'I' || b[1] != 'D' || b[2] != ':') return {};
    size_t i = 3;
    while (i < n && b[i] >= '0' && b[i] <= '9') i++;
    size_t digits = i - 3;
    if (digits == 0 || digits > kMaxDigits) return {};
    for (size_t j = i; j < n; j++)
        if (b[j] != 0) return {};
    return std::string(reinterpret_cast<const char*>(b) + 3, digits);
}

struct Repeater::Peer {
    enum State { Pending, Waiting, Paired, Closed };
    explicit Peer(asio::io_context& io) : sock(io), timer(io) {}
    tcp::socket sock;
    asio::steady_timer timer;
    bool viewer = false;
    State state = Pending;
    uint64_t serial = 0;
    std::string id;
    std::string remote;
    std::array<uint8_t, kBlock> block{};
    std::vector<uint8_t> held;
    std::list<std::shared_ptr<Peer>>::iterator pendingAt;

    std::string name() const {
        return std::string(viewer ? "viewer " : "server ") + remote + " #" + std::to_string(serial);
    }
    void close() {
        state = Closed;
        asio::error_code ec;
        timer.cancel();
        sock.close(ec);
    }
};

struct Repeater::Session : std::enable_shared_from_this<Session> {
    std::shared_ptr<Peer> v, s;
    std::vector<uint8_t> toServer, toViewer;
    size_t maxBuffer = 0;
    int running = 2;  // directions still relaying
    bool closed = false;

    void close() {
        closed = true;
        v->close();
        s->close();
    }
};

namespace {
// One direction of a session: what the source held while waiting first, then read and write
// in turn, so a slow receiver slows its sender instead of filling memory.
void Pump(Repeater::Session* raw, std::shared_ptr<Repeater::Session> ss, bool fromViewer,
          uint64_t& relayed, std::function<void(bool)> ended);
}  // namespace

Repeater::Repeater(asio::io_context& io, RepeaterOptions o)
    : io_(io), o_(std::move(o)), viewers_(io), servers_(io) {}

Repeater::~Repeater() = default;

void Repeater::log(int level, const std::string& line) const {
    if (level > o_.verbose) return;
    std::time_t t = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::fprintf(stderr, "%s pelorin-repeater: %s\n", stamp, line.c_str());
}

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
    log(0, "viewers on " + o_.listen + ":" + std::to_string(viewerPort_) + ", servers on " +
               o_.listen + ":" + std::to_string(serverPort_));
    accept(viewers_, true);
    accept(servers_, false);
}

void Repeater::stop() {
    if (stopped_) return;
    stopped_ = true;
    asio::error_code ec;
    viewers_.close(ec);
    servers_.close(ec);
    for (auto& p : pending_) p->close();
    pending_.clear();
    for (auto& [id, p] : waitingViewers_) p->close();
    for (auto& [id, p] : waitingServers_) p->close();
    waitingViewers_.clear();
    waitingServers_.clear();
    for (auto& s : sessions_) s->close();
    sessions_.clear();
    log(0, "stopped");
}

Repeater::Stats Repeater::stats() const {
    Stats s;
    s.pending = pending_.size();
    s.waitingViewers = waitingViewers_.size();
    s.waitingServers = waitingServers_.size();
    s.sessions = sessions_.size();
    s.paired = paired_;
    s.refused = refused_;
    s.relayedBytes = relayedBytes_;
    return s;
}

void Repeater::accept(tcp::acceptor& a, bool viewer) {
    auto p = std::make_shared<Peer>(io_);
    a.async_accept(p->sock, [this, &a, viewer, p](const asio::error_code& ec) {
        if (stopped_) return;
        if (ec) {
            // Out of descriptors and the like: keep accepting once the moment has passed.
            if (ec != asio::error::operation_aborted) {
                log(0, std::string("accept failed: ") + ec.message());
                auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
                t->async_wait([this, &a, viewer, t](const asio::error_code&) {
                    if (!stopped_) accept(a, viewer);
                });
            }
            return;
        }
        accept(a, viewer);
        p->viewer = viewer;
        p->serial = nextId_++;
        p->remote = remoteOf(p->sock);
        asio::error_code ignored;
        p->sock.set_option(tcp::no_delay(true), ignored);
        if (pending_.size() >= o_.maxPending) {
            auto oldest = pending_.front();
            drop(oldest, "still without its ID block when the pending list was full", true);
        }
        pending_.push_back(p);
        p->pendingAt = std::prev(pending_.end());
        log(2, p->name() + " connected");
        readPreamble(p);
    });
}

void Repeater::readPreamble(const std::shared_ptr<Peer>& p) {
    if (p->viewer)
        asio::async_write(p->sock, asio::buffer(kHello, 12),
                          [](const asio::error_code&, size_t) {});  // a failure shows in the read
    p->timer.expires_after(std::chrono::milliseconds(o_.preambleTimeoutMs));
    p->timer.async_wait([this, p](const asio::error_code& ec) {
        if (!ec && p->state == Peer::Pending) drop(p, "no ID block in time", true);
    });
    asio::async_read(
        p->sock, asio::buffer(p->block), [this, p](const asio::error_code& ec, size_t n) {
            if (p->state != Peer::Pending) return;
            if (ec) {
                drop(p, "closed before its ID block (" + std::to_string(n) + " bytes)", false);
                return;
            }
            pending_.erase(p->pendingAt);
            p->timer.cancel();
            p->id = ParseIdBlock(p->block.data(), p->block.size());
            if (p->id.empty()) {
                p->state = Peer::Closed;  // off the pending list already
                drop(p, "wrong ID block", true);
                return;
            }
            identified(p);
        });
}

void Repeater::identified(const std::shared_ptr<Peer>& p) {
    auto& partners = p->viewer ? waitingServers_ : waitingViewers_;
    auto& mine = p->viewer ? waitingViewers_ : waitingServers_;
    auto it = partners.find(p->id);
    if (it != partners.end()) {
        auto other = it->second;
        partners.erase(it);
        if (p->viewer)
            pair(p, other);
        else
            pair(other, p);
        return;
    }
    p->state = Peer::Waiting;  // from here drop() takes it out of the maps
    if (mine.count(p->id)) {
        drop(p, std::string("another ") + (p->viewer ? "viewer" : "server") + " waits for " + p->id,
             true);
        return;
    }
    if (waitingViewers_.size() + waitingServers_.size() >= o_.maxWaiting) {
        drop(p, "too many waiting connections", true);
        return;
    }
    mine.emplace(p->id, p);
    log(2, p->name() + " waits for number " + p->id);
    p->timer.expires_after(std::chrono::milliseconds(o_.waitTimeoutMs));
    p->timer.async_wait([this, p](const asio::error_code& ec) {
        if (!ec && p->state == Peer::Waiting) drop(p, "no partner in time", true);
    });
    holdWhileWaiting(p);
}

void Repeater::holdWhileWaiting(const std::shared_ptr<Peer>& p) {
    p->sock.async_wait(tcp::socket::wait_read, [this, p](const asio::error_code& ec) {
        if (p->state != Peer::Waiting) return;
        if (ec) {
            drop(p, "failed while waiting: " + ec.message(), false);
            return;
        }
        std::array<uint8_t, 4096> buf;
        size_t room = std::min(buf.size(), o_.maxHeld - p->held.size());
        asio::error_code rec;
        size_t n = p->sock.read_some(asio::buffer(buf.data(), room), rec);
        if (rec == asio::error::would_block) {
            holdWhileWaiting(p);
            return;
        }
        if (rec || n == 0) {
            drop(p, "closed while waiting", false);
            return;
        }
        p->held.insert(p->held.end(), buf.begin(), buf.begin() + long(n));
        // Full: leave the rest in the socket until the partner comes.
        if (p->held.size() < o_.maxHeld) holdWhileWaiting(p);
    });
}

void Repeater::drop(const std::shared_ptr<Peer>& p, const std::string& why, bool refusal) {
    if (p->state == Peer::Pending) pending_.erase(p->pendingAt);
    if (p->state == Peer::Waiting) {
        auto& mine = p->viewer ? waitingViewers_ : waitingServers_;
        auto it = mine.find(p->id);
        if (it != mine.end() && it->second == p) mine.erase(it);
    }
    if (refusal) refused_++;
    log(refusal ? 1 : 2,
        p->name() + (p->id.empty() ? "" : " (number " + p->id + ")") + " dropped: " + why);
    p->close();
}

namespace {
void Pump(Repeater::Session* raw, std::shared_ptr<Repeater::Session> ss, bool fromViewer,
          uint64_t& relayed, std::function<void(bool)> ended) {
    auto& from = fromViewer ? *raw->v : *raw->s;
    auto& to = fromViewer ? *raw->s : *raw->v;
    auto& buf = fromViewer ? raw->toServer : raw->toViewer;
    from.sock.async_read_some(asio::buffer(buf), [raw, ss, fromViewer, &relayed, ended, &to, &buf](
                                                     const asio::error_code& ec, size_t n) {
        if (raw->closed) return;
        if (ec) {
            ended(ec == asio::error::eof);
            return;
        }
        relayed += n;
        asio::async_write(
            to.sock, asio::buffer(buf.data(), n),
            [raw, ss, fromViewer, &relayed, ended, n](const asio::error_code& ec, size_t) {
                if (raw->closed) return;
                if (ec) {
                    ended(false);
                    return;
                }
                // A full read means a bulk transfer: fewer, larger rounds keep the added
                // latency low. Idle sessions keep the small buffer.
                auto& b = fromViewer ? raw->toServer : raw->toViewer;
                if (n == b.size() && b.size() < raw->maxBuffer) b.resize(b.size() * 2);
                Pump(raw, ss, fromViewer, relayed, ended);
            });
    });
}
}  // namespace

void Repeater::pair(const std::shared_ptr<Peer>& v, const std::shared_ptr<Peer>& s) {
    // Waits and timers of the waiting side end with operation_aborted; their handlers see the
    // new state and leave the socket to the session.
    for (auto* p : {v.get(), s.get()}) {
        p->state = Peer::Paired;
        p->timer.cancel();
        asio::error_code ec;
        p->sock.cancel(ec);
    }
    auto session = std::make_shared<Session>();
    session->v = v;
    session->s = s;
    session->toServer.resize(o_.relayBuffer);
    session->toViewer.resize(o_.relayBuffer);
    session->maxBuffer = o_.maxRelayBuffer;
    sessions_.insert(session);
    paired_++;
    log(1, "number " + v->id + ": " + v->name() + " joined to " + s->name());

    Session* raw = session.get();
    auto end = [this, raw](const std::string& why) {
        if (raw->closed) return;
        log(2, "number " + raw->v->id + ": session ended (" + why + ")");
        auto keep = raw->shared_from_this();
        raw->close();
        sessions_.erase(keep);
    };
    for (bool fromViewer : {true, false}) {
        auto ended = [this, raw, fromViewer, end](bool eof) {
            if (raw->closed) return;
            if (!eof) {
                end("connection failed");
                return;
            }
            // Pass the close on and let the other direction finish what it has.
            auto& to = fromViewer ? *raw->s : *raw->v;
            asio::error_code ec;
            to.sock.shutdown(tcp::socket::shutdown_send, ec);
            if (--raw->running == 0) {
                end(fromViewer ? "viewer closed" : "server closed");
                return;
            }
            auto& from = fromViewer ? *raw->v : *raw->s;
            from.timer.expires_after(kLinger);
            std::weak_ptr<Session> weak = raw->shared_from_this();
            from.timer.async_wait([end, weak](const asio::error_code& ec) {
                auto s = weak.lock();
                if (!ec && s && !s->closed) end("other side did not finish");
            });
        };
        auto& from = fromViewer ? *v : *s;
        auto& to = fromViewer ? *s : *v;
        if (from.held.empty()) {
            Pump(raw, session, fromViewer, relayedBytes_, ended);
            continue;
        }
        relayedBytes_ += from.held.size();
        asio::async_write(
            to.sock, asio::buffer(from.held),
            [this, raw, session, fromViewer, ended, &from](const asio::error_code& ec, size_t) {
                if (raw->closed) return;
                if (ec) {
                    ended(false);
                    return;
                }
                std::vector<uint8_t>().swap(from.held);
                Pump(raw, session, fromViewer, relayedBytes_, ended);
            });
    }
}
