/*
 * Runs the directory's network side: it opens the listening sockets, accepts connections and
 * spreads them over the main and extra I/O contexts, and keeps the table of connections shared by
 * all of them. Accepted sockets pass a total and a per-address limit; the slot taken here is given
 * back in forget. Connections bound to a number receive pushes, either directly from a session
 * request on this instance or after a database re-read when another instance announces a change. A
 * housekeeping timer purges expired numbers, old log rows, cache entries, limits and dead bindings
 * every ten seconds. mu_ guards the connection, binding and last-push tables.
 */
#include "Server.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "Connection.h"
#include "Requests.h"
#include "rfb/RsaKey.h"
#include "shared/AddressKey.h"
#include "shared/ServiceLog.h"

namespace directory {

using asio::ip::tcp;

namespace {
// Queued key exchanges in all: past it a connection is refused before any RSA work is spent
// on it. Large enough for every client reconnecting at once after a restart; an address has
// no more queued than it has connections.
constexpr size_t kCryptoQueue = 65536;
constexpr auto kHousekeeping = std::chrono::seconds(10);

// IPv4 clients on a dual-stack socket show up as ::ffff:a.b.c.d; they are the same client.
std::string addressText(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// Accepts "[v6]:port", "[v6]", "host:port", "host" and ":port"; an IPv6 address must be bracketed,
// since an unbracketed one is split at its last colon.
tcp::endpoint parseEndpoint(const std::string& address) {
    std::string host, port;
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        if (close == std::string::npos) throw std::runtime_error("bad listen address: " + address);
        host = address.substr(1, close - 1);
        if (close + 1 < address.size()) {
            if (address[close + 1] != ':')
                throw std::runtime_error("bad listen address: " + address);
            port = address.substr(close + 2);
        }
    } else {
        size_t colon = address.rfind(':');
        if (colon == std::string::npos) {
            host = address;
        } else {
            host = address.substr(0, colon);
            port = address.substr(colon + 1);
        }
    }
    if (host.empty()) host = "0.0.0.0";
    // Without a port 5555 is used; port 0 is accepted, and ports() then reports the port the
    // system chose.
    int p = 5555;
    if (!port.empty()) {
        try {
            size_t used = 0;
            p = std::stoi(port, &used);
            if (used != port.size() || p < 0 || p > 65535) throw std::out_of_range("port");
        } catch (const std::exception&) {
            throw std::runtime_error("bad port in listen address: " + address);
        }
    }
    asio::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) throw std::runtime_error("bad listen address: " + address);
    return tcp::endpoint(addr, uint16_t(p));
}
}  // namespace

Server::Server(asio::io_context& io, Options opt, const KeyPair& keys, DbPool& db, bool sharedDb)
    : io_(io),
      opt_(std::move(opt)),
      keys_(keys),
      db_(db),
      sharedDb_(sharedDb),
      crypto_(2, kCryptoQueue, opt_.maxPerAddress > 0 ? size_t(opt_.maxPerAddress) : kCryptoQueue),
      limits_(opt_),
      // With a shared database the copy is trusted only while announcements arrive.
      cache_(!sharedDb),
      housekeeping_(io) {
    // Eight random bytes as hex text name this instance in the notes written with shared-database
    // changes.
    Bytes r = randomBytes(8);
    instanceId_ = bytesToHexText(r);
    if (opt_.tls) {
        std::string error;
        tls_ = dirproto::makeServerTlsContext(keys_.key(), error);
        if (!tls_) throw std::runtime_error(error);
    }
    int threads = opt_.networkThreads;
    // Zero or less means one thread per core up to four, and at least one if the core count is
    // unknown; the main context counts as one, so with 8 cores there are 4 threads and 3 extra
    // contexts.
    if (threads <= 0) threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    for (int i = 1; i < threads; ++i) {
        // Each extra context gets concurrency hint 1 and a work guard, so its run does not return
        // while it has no work.
        extraIo_.push_back(std::make_unique<asio::io_context>(1));
        extraWork_.push_back(asio::make_work_guard(*extraIo_.back()));
    }
}

Server::~Server() {
    drain();
}

// Dropping the work guards lets each extra context's run return once its work is done; the threads
// are joined, and a context whose run has returned must be restarted before poll will run
// anything.
void Server::drain() {
    crypto_.stop();
    extraWork_.clear();
    for (auto& t : extraThreads_)
        if (t.joinable()) t.join();
    extraThreads_.clear();
    // Handlers posted after a thread ended find their connections closed.
    for (auto& io : extraIo_) {
        io->restart();
        io->poll();
    }
}

// Round robin over the main context and the extras: with 3 extras the counter picks main, extra 1,
// 2, 3, then main again.
asio::io_context& Server::nextContext() {
    size_t n = nextIo_++ % (extraIo_.size() + 1);
    return n == 0 ? io_ : *extraIo_[n - 1];
}

void Server::start() {
    std::vector<std::string> addresses = opt_.listen;
    bool dualDefault = addresses.empty();
    // The default is one dual-stack socket on all addresses at port 5555.
    if (dualDefault) addresses.push_back("[::]:5555");
    auto open = [this](tcp::acceptor& a, const tcp::endpoint& ep) {
        asio::error_code ec;
        a.open(ep.protocol(), ec);
        if (ec) return ec;
        a.set_option(tcp::acceptor::reuse_address(true), ec);
        // v6_only is switched off, so IPv4 clients arrive on the IPv6 socket as mapped addresses.
        if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
        a.bind(ep, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        // A failed acceptor is closed, so the IPv4 fallback can open the same object again.
        if (ec) a.close();
        return ec;
    };
    for (const std::string& address : addresses) {
        tcp::endpoint ep = parseEndpoint(address);
        auto a = std::make_unique<tcp::acceptor>(io_);
        asio::error_code ec = open(*a, ep);
        // A host without IPv6 still serves IPv4 on the default port.
        if (ec && dualDefault) ec = open(*a, tcp::endpoint(tcp::v4(), 5555));
        if (ec) throw std::runtime_error("cannot listen on " + address + ": " + ec.message());
        auto local = a->local_endpoint();
        service::logLine('a', "listening on " +
                                  (local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                           : local.address().to_string()) +
                                  ":" + std::to_string(local.port()));
        acceptors_.push_back(std::move(a));
        acceptRetry_.push_back(std::make_unique<asio::steady_timer>(io_));
    }
    // The first listening port goes to a temporary file renamed over portFile, so a reader never
    // sees half a file; at least one acceptor exists here.
    if (!opt_.portFile.empty()) {
        std::string tmp = opt_.portFile + ".tmp";
        {
            std::ofstream f(tmp, std::ios::trunc);
            f << ports().front() << "\n";
            if (!f) throw std::runtime_error("cannot write " + tmp);
        }
        if (std::rename(tmp.c_str(), opt_.portFile.c_str()) != 0)
            throw std::runtime_error("cannot write " + opt_.portFile);
    }
    // Extra threads start only after every socket listens, then accepting begins, then the first
    // housekeeping run.
    for (auto& io : extraIo_) extraThreads_.emplace_back([ctx = io.get()] { ctx->run(); });
    for (auto& a : acceptors_) accept(*a);
    housekeeping();
}

// A second call does nothing. Acceptors and timers are cancelled first, so no new connection
// arrives while existing ones are closed.
void Server::stop() {
    if (stopped_) return;
    stopped_ = true;
    asio::error_code ec;
    for (auto& a : acceptors_) a->close(ec);
    housekeeping_.cancel();
    for (auto& t : acceptRetry_) t->cancel();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Live connections are copied under mu_ and told to close only after the lock is released.
        for (auto& [id, w] : conns_)
            if (auto c = w.lock()) all.push_back(c);
    }
    for (auto& c : all) c->closeLater();
    service::flushEvents(true);
}

std::vector<uint16_t> Server::ports() const {
    std::vector<uint16_t> out;
    for (auto& a : acceptors_) out.push_back(a->local_endpoint().port());
    return out;
}

// Out of descriptors and the like: wait, longer each time it fails again, instead of spinning
// on the listening socket; the first success resets the wait.
void Server::acceptLater(tcp::acceptor& a) {
    // The first failure waits 100 ms, each further one doubles it (200, 400, 800, 1600, 3200), and
    // from then on it stays at 5000 ms; each acceptor has its own retry timer, found by position.
    acceptBackoffMs_ = std::clamp(acceptBackoffMs_ * 2, 100, 5000);
    size_t i = 0;
    while (acceptors_[i].get() != &a) ++i;
    auto& t = *acceptRetry_[i];
    t.expires_after(std::chrono::milliseconds(acceptBackoffMs_));
    t.async_wait([this, &a](const asio::error_code& e) {
        if (!e && !stopped_) accept(a);
    });
}

void Server::accept(tcp::acceptor& a) {
    // Each accepted socket is given the next context in turn.
    a.async_accept(nextContext(), [this, &a](const asio::error_code& ec, tcp::socket sock) {
        if (stopped_ || ec == asio::error::operation_aborted) return;
        if (ec) {
            service::noteEvent("accept failed # times", "-", "accept failed: " + ec.message());
            acceptLater(a);
            return;
        }
        acceptBackoffMs_ = 0;
        asio::error_code e1, e2;
        auto remote = sock.remote_endpoint(e1);
        auto local = sock.local_endpoint(e2);
        if (!e1 && !e2) {
            std::string peer = addressText(remote.address());
            std::string key = service::addressKey(peer);
            bool full;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // When the total is full, takeSlot is never called, so no per-address slot is
                // taken for a refused socket.
                full = int(conns_.size()) >= opt_.maxConnections;
            }
            if (full || !limits_.takeSlot(key)) {
                service::noteEvent(full ? "refused # connections over the connection limit"
                                        : "refused # connections over the per-address limit",
                                   key, peer + ": connection limit reached; refused");
                asio::error_code ignore;
                sock.close(ignore);
            } else {
                std::lock_guard<std::mutex> lock(mu_);
                uint64_t id = nextId_++;
                auto c = std::make_shared<Connection>(*this, std::move(sock), id, peer, key,
                                                      addressText(local.address()));
                conns_.emplace(id, c);
                c->startLater();
            }
        }
        // Accepting goes on after every outcome, including a socket whose endpoints could not be
        // read and which is dropped.
        accept(a);
    });
}

void Server::housekeeping() {
    int64_t now = nowSec();
    int64_t cutoff = now - opt_.numberLifetimeSec;
    // With sessionLogDays 30 the log cutoff is now minus 2592000 seconds; without a day limit 0 is
    // passed.
    int64_t logCutoff = opt_.sessionLogDays > 0 ? now - int64_t(opt_.sessionLogDays) * 86400 : 0;
    int64_t keepRows = opt_.sessionLogRows;
    // The purge runs later as a database job and captures only values.
    db_.submit([cutoff, logCutoff, keepRows](Store& st) {
        int n = st.purgeExpired(cutoff);
        if (n > 0) service::logLine('i', "forgot " + std::to_string(n) + " expired numbers");
        long rows = st.purgeSessionLog(logCutoff, keepRows);
        if (rows > 0)
            service::logLine('d', "deleted " + std::to_string(rows) + " old session log rows");
    });
    cache_.expire();
    limits_.purge();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Dead weak pointers are removed; a number left with no connection also loses its last
        // pushed answer.
        for (auto it = users_.begin(); it != users_.end();) {
            std::erase_if(it->second,
                          [](const std::weak_ptr<Connection>& w) { return w.expired(); });
            if (it->second.empty()) pushed_.erase(it->first);
            it = it->second.empty() ? users_.erase(it) : std::next(it);
        }
    }
    service::flushEvents();
    // Answers of a few megabytes (reports) come and go; give their pages back.
    malloc_trim(0);
    housekeeping_.expires_after(kHousekeeping);
    housekeeping_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopped_) housekeeping();
    });
}

// The connection is added once: dead, closed and earlier entries of the same connection are
// removed first.
void Server::bindUser(const std::string& number, const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& list = users_[number];
    std::erase_if(list, [&](const std::weak_ptr<Connection>& w) {
        auto x = w.lock();
        return !x || x->closed() || x == c;
    });
    list.push_back(c);
    // At most four connections per number; a fifth binding drops the oldest.
    if (list.size() > 4) list.erase(list.begin());
}

void Server::unbindNumber(const std::string& number) {
    std::lock_guard<std::mutex> lock(mu_);
    users_.erase(number);
    pushed_.erase(number);
}

std::vector<std::shared_ptr<Connection>> Server::userConnections(const std::string& number,
                                                                 const Connection* except) {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = users_.find(number);
    if (it == users_.end()) return out;
    for (auto& w : it->second) {
        auto c = w.lock();
        if (c && !c->closed() && c.get() != except) out.push_back(std::move(c));
    }
    return out;
}

// The answer is remembered as the last push only when someone is bound; delivery happens after mu_
// is released.
void Server::pushLocal(const std::string& number, const std::string& answer,
                       const Connection* except) {
    auto to = userConnections(number, except);
    if (to.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        pushed_[number] = answer;
    }
    for (auto& c : to) {
        service::logLine('d', "push to the user of " + number);
        c->deliver(answer);
    }
}

// An announcement from another instance: a cache marker replaces the number's copy, so lookups
// miss and reads ticketed earlier are not stored, then the entry is read again.
void Server::remotePush(const std::string& number) {
    if (stopped_) return;
    cache_.changed(number, std::nullopt);
    recheck(number, false);
}

// Nothing is read when no live connection is bound to the number. The read job stores its result
// with the ticket taken before it, and pushes only an entry with a repeater.
void Server::recheck(const std::string& number, bool onlyIfNew) {
    if (stopped_ || userConnections(number, nullptr).empty()) return;
    int64_t life = opt_.numberLifetimeSec;
    uint64_t ticket = cache_.ticket();
    db_.submit(
        [this, number, life, ticket, onlyIfNew](Store& st) {
            int64_t now = nowSec();
            std::optional<UserEntry> e = st.pollUser(number, now, now - life);
            cache_.store(number, e, ticket);
            if (!e || e->repeater.empty()) return;
            std::string answer = pushAnswer(*e);
            auto to = userConnections(number, nullptr);
            {
                std::lock_guard<std::mutex> lock(mu_);
                std::string& last = pushed_[number];
                // With onlyIfNew an answer equal to the last one pushed is not sent again.
                if (onlyIfNew && last == answer) return;
                last = answer;
            }
            for (auto& c : to) {
                service::logLine('d', "push from another instance to the user of " + number);
                c->deliver(answer);
            }
        },
        /*write=*/false);
}

// Turning it off makes every lookup miss; turning it on clears the cache and re-reads each number
// that still has a live bound connection, pushing only answers that differ from the last push.
// again only chooses whether to log.
void Server::setListening(bool on) {
    cache_.setCoherent(on);
    if (!on) return;
    std::vector<std::string> numbers;
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Whatever changed while nobody listened is unknown: the copy is gone; look for
        // sessions announced in the gap.
        again = listenedBefore_;
        listenedBefore_ = true;
        for (auto& [number, list] : users_)
            for (auto& w : list)
                if (auto c = w.lock(); c && !c->closed()) {
                    numbers.push_back(number);
                    break;
                }
    }
    if (again)
        service::logLine('i', "announcements arrive again; checking " +
                                  std::to_string(numbers.size()) + " connected users");
    for (const std::string& n : numbers) recheck(n, true);
}

// Removes the connection from the table and gives back the per-address slot taken for it in
// accept.
void Server::forget(Connection* c) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        conns_.erase(c->id());
    }
    limits_.releaseSlot(c->key());
}

}  // namespace directory
