#include "Server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <stdexcept>

#include "ServiceLog.h"
#include "directory/proto/DirectoryProto.h"
#include "rfb/RsaKey.h"

namespace directory {

using asio::ip::tcp;

namespace {

constexpr const char* kUserConnect = "PELORIN_USER_CONNECT_REQ";
constexpr const char* kAdminConnect = "PELORIN_ADMIN_CONNECT_REQ";
constexpr const char* kUserPoll = "PELORIN_USER_REPEATER_REQ";
constexpr const char* kAdminSet = "PELORIN_ADMIN_REPEATER_SET";
constexpr const char* kIdDel = "PELORIN_ID_DEL";
constexpr const char* kReport = "GET_REPORT";
constexpr const char* kReportName = "pelorin_conn_log";
constexpr int kFailureWindowSec = 60;
constexpr int kFailureLimit = 10;
constexpr size_t kMaxOutput = size_t(64) << 20;
constexpr size_t kMaxFieldLen = 64;
constexpr size_t kMaxRepeaterLen = 255;
constexpr size_t kMaxKeyLen = 16384;
// A cached entry answers polls this long; then one poll reads the database again, which also
// keeps the number's last-seen time fresh.
constexpr auto kCacheFresh = std::chrono::seconds(30);
// Markers of changed numbers outlive any read that started before the change.
constexpr auto kMarkerLife = std::chrono::minutes(2);
constexpr size_t kCacheMax = 200000;

int64_t nowSec() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// IPv4 clients on a dual-stack socket show up as ::ffff:a.b.c.d; they are the same client.
std::string addressText(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// Failures are counted per IPv4 address and per IPv6 /64, which one client usually owns whole.
std::string limitKey(const std::string& address) {
    asio::error_code ec;
    auto a = asio::ip::make_address(address, ec);
    if (ec || !a.is_v6()) return address;
    auto b = a.to_v6().to_bytes();
    for (size_t i = 8; i < b.size(); ++i) b[i] = 0;
    return asio::ip::address_v6(b).to_string() + "/64";
}

std::string field(const std::string& s, size_t maxLen) {
    std::string v = dirproto::cleanField(s);
    size_t b = v.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    v = v.substr(b, v.find_last_not_of(' ') - b + 1);
    if (v.size() > maxLen) {
        // Cut at a character boundary: PostgreSQL refuses half a UTF-8 sequence.
        size_t n = maxLen;
        while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
        v.resize(n);
    }
    return v;
}

bool nineDigits(const std::string& s) {
    if (s.size() != 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool hexText(const std::string& s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return s.size() % 2 == 0;
}

// Nine digits, first not zero, uniform from the cryptographic generator.
std::string drawNumber() {
    constexpr uint32_t range = 900000000u;
    constexpr uint32_t limit = uint32_t((uint64_t(1) << 32) / range * range);
    for (;;) {
        Bytes b = randomBytes(4);
        uint32_t r = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        if (r < limit) return std::to_string(100000000u + r % range);
    }
}

// Report times are written in UTC; the client shows each in its own local time.
std::string reportTime(int64_t t) {
    std::time_t tt = std::time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y.%m.%d %H:%M:%S", &tm);
    return buf;
}

std::string reportBody(const std::vector<ReportRow>& rows) {
    std::string b;
    for (const char* def :
         {"number;Number;C;9", "start_time;Start_Time;C;19", "user_pc;Partner_PC;C;15",
          "user_os;Partner_OS;C;8", "user_version;Partner_version;C;10",
          "user_address;Partner_address;C;45", "repeater;Repeater;C;64", "admin_pc;Admin_PC;C;15",
          "FIELD_DEF_END"}) {
        b += def;
        b += '\t';
    }
    for (const ReportRow& r : rows) {
        b += dirproto::cleanField(r.number) + ';' + reportTime(r.start) + ';' +
             dirproto::cleanField(r.userPc) + ';' + dirproto::cleanField(r.userOs) + ';' +
             dirproto::cleanField(r.userVersion) + ';' + dirproto::cleanField(r.userAddress) + ';' +
             dirproto::cleanField(r.repeater) + ';' + dirproto::cleanField(r.adminPc) + '\t';
    }
    return b;
}

std::string pushAnswer(const UserEntry& e) {
    return std::string(kUserPoll) + ";" + e.repeater + ";;" + e.adminKey;
}

}  // namespace

// One client. Everything here runs on the network thread the connection was given; database
// and RSA work come back to it through asio::post, and other connections hand it answers the
// same way (deliver). Lines are handled one at a time and reading pauses meanwhile, so a
// flood of requests queues in the client's socket, not in our memory.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& s, tcp::socket sock, uint64_t id, std::string peer, std::string local)
        : s_(s),
          sock_(std::move(sock)),
          exec_(sock_.get_executor()),
          idle_(exec_),
          id_(id),
          peer_(std::move(peer)),
          local_(std::move(local)) {}

    void start() {
        asio::error_code ec;
        sock_.set_option(tcp::no_delay(true), ec);
        armIdle();
        read();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        asio::error_code ec;
        idle_.cancel();
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
        s_.buffered_.fetch_sub(counted_);
        counted_ = 0;
        if (!writing_) out_.clear();  // else the write in flight still points into it
        lines_.clear();
        s_.forget(this);
    }

    void send(const std::string& msg) {
        if (closed_) return;
        std::string line = dirproto::encipher(ckey_, msg, s_.cipher_) + "\n";
        outBytes_ += line.size();
        if (outBytes_ > kMaxOutput) {
            logLine('i', peer_ + ": not reading its answers; disconnected");
            close();
            return;
        }
        out_.push_back(std::move(line));
        if (!writing_) write();
    }

    // From any thread.
    void deliver(std::string msg) {
        asio::post(exec_, [self = shared_from_this(), msg = std::move(msg)] { self->send(msg); });
    }
    void closeLater() {
        asio::post(exec_, [self = shared_from_this()] { self->close(); });
    }
    void startLater() {
        asio::post(exec_, [self = shared_from_this()] { self->start(); });
    }

    const std::string& peer() const { return peer_; }
    bool closed() const { return closed_; }
    uint64_t id() const { return id_; }

private:
    void armIdle() {
        idle_.expires_after(std::chrono::seconds(s_.opt_.idleTimeoutSec));
        idle_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
            auto self = w.lock();
            if (ec || !self || self->closed_) return;
            logLine('d', self->peer_ + ": idle; disconnected");
            self->close();
        });
    }

    void read() {
        if (closed_ || reading_ || busy_ || !lines_.empty()) return;
        reading_ = true;
        sock_.async_read_some(asio::buffer(buf_),
                              [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                                  self->reading_ = false;
                                  if (self->closed_) return;
                                  if (ec) {
                                      self->close();
                                      return;
                                  }
                                  self->received(n);
                              });
    }

    void received(size_t n) {
        armIdle();
        std::vector<std::string> got;
        asm_.feed(buf_.data(), n, got);
        if (asm_.overflow()) {
            logLine('i', peer_ + ": line over " +
                             std::to_string(dirproto::LineAssembler::kMaxLine) +
                             " bytes; disconnected");
            close();
            return;
        }
        size_t now = asm_.buffered();
        size_t total = s_.buffered_.fetch_add(now - counted_) + (now - counted_);
        counted_ = now;
        if (total > s_.opt_.bufferBudget && now > 0) {
            logLine('i', peer_ + ": receive buffers full; disconnected");
            close();
            return;
        }
        for (auto& l : got) lines_.push_back(std::move(l));
        next();
    }

    void next() {
        while (!closed_ && !busy_ && !lines_.empty()) {
            std::string line = std::move(lines_.front());
            lines_.pop_front();
            handle(line);
        }
        read();
    }

    void badLine(const char* why) {
        logLine('d', peer_ + ": " + why);
        if (++badLines_ >= s_.opt_.badLineLimit) {
            logLine('i', peer_ + ": too many undecipherable lines; disconnected");
            close();
        }
    }

    // Continues after asynchronous work; the connection may have closed meanwhile.
    template <typename F>
    void resume(F&& f) {
        asio::post(exec_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
            self->busy_ = false;
            if (self->closed_) return;
            f(*self);
            self->next();
        });
    }

    void handle(const std::string& cipher) {
        if (cipher.empty()) return;
        if (ckey_.empty()) {
            std::string payload =
                dirproto::stripTimeStamp(dirproto::decipher("", cipher, s_.cipher_));
            if (dirproto::splitField(payload, ';', 1) != "SESSION_KEY") {
                badLine("line before the session key");
                return;
            }
            busy_ = true;
            asio::post(s_.crypto_,
                       [self = shared_from_this(), b64 = dirproto::splitField(payload, ';', 2)] {
                           std::optional<std::string> key = self->s_.keys_.decryptSessionKey(b64);
                           self->resume([key = std::move(key)](Connection& c) {
                               if (!key || !validKey(*key)) {
                                   c.badLine("session key does not decrypt");
                                   return;
                               }
                               c.ckey_ = *key;
                               c.badLines_ = 0;
                           });
                       });
            return;
        }
        std::string payload = dirproto::decipher(ckey_, cipher, s_.cipher_);
        if (payload.empty()) {
            badLine("undecipherable line");
            return;
        }
        badLines_ = 0;
        payload = dirproto::stripTimeStamp(payload);
        std::string kw = dirproto::splitField(payload, ';', 1);
        auto f = [&](int n) { return dirproto::splitField(payload, ';', n); };
        if (kw == kUserConnect)
            userConnect(f(2), f(3), f(4));
        else if (kw == kAdminConnect)
            adminConnect(f(2), f(4), f(5));
        else if (kw == kUserPoll)
            userPoll(f(2));
        else if (kw == kAdminSet)
            adminSet(f(2), f(3), f(5), f(6), f(7), f(9));  // f(8), the repeater key, stays here
        else if (kw == kIdDel)
            idDel(f(2));
        else if (kw == kReport)
            report(f(4));
        else
            logLine('d', peer_ + ": unknown request " + field(kw, 40));
    }

    static bool validKey(const std::string& k) {
        if (k.size() < 8 || k.size() > 256) return false;
        for (char c : k)
            if (!std::isalnum(static_cast<unsigned char>(c))) return false;
        return true;
    }

    void userConnect(const std::string& ver, const std::string& os, const std::string& pc) {
        UserEntry u;
        u.version = field(ver, kMaxFieldLen);
        u.os = field(os, kMaxFieldLen);
        u.pcName = field(pc, kMaxFieldLen);
        u.address = peer_;
        if (!dirproto::versionAtLeast(u.version, s_.opt_.minVersion)) {
            logLine('d', peer_ + ": user version " + u.version + " too old");
            send(std::string(kUserConnect) + ";NOT_GOOD_VERSION");
            return;
        }
        if (!s_.takeRegistration(peer_)) {
            // The client ignores answers it does not know and keeps its connection; it tries
            // again when it next connects.
            logLine('d', peer_ + ": too many registrations from this address; refused");
            send(std::string(kUserConnect) + ";BUSY");
            return;
        }
        busy_ = true;
        int64_t life = s_.opt_.numberLifetimeSec;
        s_.db_.submit([self = shared_from_this(), u, life](Store& st) mutable {
            std::string number;
            try {
                int64_t now = nowSec();
                for (int i = 0; i < 16 && number.empty(); ++i) {
                    u.number = drawNumber();
                    if (st.insertUser(u, now, now - life)) number = u.number;
                }
                if (number.empty()) logLine('e', "no free number after 16 draws");
            } catch (const std::exception& e) {
                logLine('e', std::string("registration: ") + e.what());
            }
            if (!number.empty()) self->s_.cacheChanged(number, u);
            self->resume([number](Connection& c) {
                if (number.empty()) {
                    c.close();  // the client registers again on its next connect
                    return;
                }
                logLine('d', c.peer_ + ": registered " + number);
                c.s_.bindUser(number, c.shared_from_this());
                c.send(std::string(kUserConnect) + ";OK;" + number);
            });
        });
    }

    void adminConnect(const std::string& ver, const std::string& mac, const std::string& os) {
        (void)os;
        std::string v = field(ver, kMaxFieldLen);
        if (!dirproto::versionAtLeast(v, s_.opt_.minVersion)) {
            logLine('d', peer_ + ": admin version " + v + " too old");
            send(std::string(kAdminConnect) + ";NOT_GOOD_VERSION");
            return;
        }
        adminMac_ = field(mac, kMaxFieldLen);
        std::string rep = s_.opt_.repeater.empty() ? local_ : s_.opt_.repeater;
        send(std::string(kAdminConnect) + ";OK;" + rep);
    }

    void userPoll(const std::string& numberIn) {
        std::string number = field(numberIn, 9);
        if (!nineDigits(number)) {
            send(std::string(kUserPoll) + ";");
            return;
        }
        if (auto hit = s_.cachedPoll(number)) {
            answerPoll(number, *hit);
            return;
        }
        busy_ = true;
        int64_t life = s_.opt_.numberLifetimeSec;
        uint64_t ticket = s_.cacheTicket(number);
        s_.db_.submit(
            [self = shared_from_this(), number, life, ticket](Store& st) {
                std::optional<UserEntry> e;
                bool failed = false;
                try {
                    int64_t now = nowSec();
                    e = st.pollUser(number, now, now - life);
                } catch (const std::exception& ex) {
                    logLine('e', std::string("poll: ") + ex.what());
                    failed = true;
                }
                if (!failed) self->s_.cacheStore(number, e, ticket);
                self->resume([e = std::move(e), failed, number](Connection& c) {
                    if (failed) {
                        c.close();
                        return;
                    }
                    c.answerPoll(number, e);
                });
            },
            /*write=*/false);
    }

    void answerPoll(const std::string& number, const std::optional<UserEntry>& e) {
        // Only the registering address learns the session; to anyone else the number looks
        // like one without a session.
        if (!e || e->address != peer_) {
            if (e) logLine('d', peer_ + ": poll for a number of another address");
            send(std::string(kUserPoll) + ";");
            return;
        }
        s_.bindUser(number, shared_from_this());
        send(e->repeater.empty() ? std::string(kUserPoll) + ";" : pushAnswer(*e));
    }

    void adminSet(const std::string& numberIn, const std::string& repeaterIn,
                  const std::string& mac, const std::string& os, const std::string& keyIn,
                  const std::string& pc) {
        std::string number = field(numberIn, 9);
        SessionRequest req;
        req.number = number;
        req.repeater = field(repeaterIn, kMaxRepeaterLen + 1);
        req.adminKey = field(keyIn, kMaxKeyLen + 1);
        req.adminAddress = peer_;
        req.adminMac = field(mac, kMaxFieldLen);
        req.adminOs = field(os, kMaxFieldLen);
        req.adminPc = field(pc, kMaxFieldLen);
        if (!req.adminMac.empty()) adminMac_ = req.adminMac;
        std::string bad = std::string(kAdminSet) + ";ID_BAD";
        if (s_.limited(peer_)) {
            logLine('d', peer_ + ": too many unknown numbers; request refused");
            send(bad);
            return;
        }
        if (!nineDigits(number)) {
            s_.recordFailure(peer_);
            send(bad);
            return;
        }
        if (req.repeater.empty() || req.repeater.size() > kMaxRepeaterLen ||
            req.repeater.find(' ') != std::string::npos || req.adminKey.size() > kMaxKeyLen ||
            !hexText(req.adminKey)) {
            logLine('i', peer_ + ": malformed session request for " + number);
            send(bad);
            return;
        }
        busy_ = true;
        int64_t life = s_.opt_.numberLifetimeSec;
        std::string note = s_.sharedDb_ ? s_.instanceId_ + ":" + number : "";
        s_.db_.submit([self = shared_from_this(), req, life, note](Store& st) {
            std::optional<UserEntry> e;
            bool failed = false;
            try {
                int64_t now = nowSec();
                e = st.setSession(req, now, now - life, note);
                if (e) self->s_.cacheChanged(req.number, e);
            } catch (const std::exception& ex) {
                logLine('e', std::string("session request: ") + ex.what());
                failed = true;
            }
            self->resume([e = std::move(e), failed, number = req.number](Connection& c) {
                if (failed) {
                    c.close();
                    return;
                }
                if (!e) {
                    c.s_.recordFailure(c.peer_);
                    logLine('d', c.peer_ + ": session asked for unknown " + number);
                    c.send(std::string(kAdminSet) + ";ID_BAD");
                    return;
                }
                logLine('d', c.peer_ + ": session for " + number + " via " + e->repeater);
                c.send(std::string(kAdminSet) + ";ID_OK;" + e->version);
                c.s_.pushLocal(number, pushAnswer(*e), &c);
            });
        });
    }

    void idDel(const std::string& numberIn) {
        std::string number = field(numberIn, 9);
        if (!nineDigits(number)) return;
        busy_ = true;
        int64_t life = s_.opt_.numberLifetimeSec;
        std::string note = s_.sharedDb_ ? s_.instanceId_ + ":" + number : "";
        s_.db_.submit([self = shared_from_this(), number, life, peer = peer_, note](Store& st) {
            bool deleted = false;
            try {
                int64_t now = nowSec();
                std::optional<UserEntry> e = st.pollUser(number, now, now - life);
                // The number is a bearer token: only its user's address or the admin that
                // asked for it may give it up.
                if (e && (e->address == peer || e->adminAddress == peer))
                    deleted = st.deleteUser(number, note);
                else if (e)
                    logLine('d', peer + ": release of a foreign number refused");
                if (deleted) self->s_.cacheChanged(number, std::nullopt);
            } catch (const std::exception& ex) {
                logLine('e', std::string("release: ") + ex.what());
            }
            self->resume([deleted, number](Connection& c) {
                if (!deleted) return;
                logLine('d', c.peer_ + ": released " + number);
                std::lock_guard<std::mutex> lock(c.s_.mu_);
                c.s_.users_.erase(number);
                c.s_.pushed_.erase(number);
            });
        });
    }

    void report(const std::string& name) {
        if (name != kReportName) {
            send(std::string(kReport) + ";NO;Unknown report: " + field(name, kMaxFieldLen));
            return;
        }
        busy_ = true;
        int limit = s_.opt_.reportLimit;
        s_.db_.submit(
            [self = shared_from_this(), peer = peer_, mac = adminMac_, limit](Store& st) {
                std::string answer;
                try {
                    answer =
                        std::string(kReport) + ";OK;" + reportBody(st.report(peer, mac, limit));
                } catch (const std::exception& e) {
                    logLine('e', std::string("report: ") + e.what());
                    answer = std::string(kReport) + ";NO;The report is not available now.";
                }
                self->resume([answer = std::move(answer)](Connection& c) { c.send(answer); });
            },
            /*write=*/false);
    }

    void write() {
        if (closed_ || out_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        asio::async_write(sock_, asio::buffer(out_.front()),
                          [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                              if (self->closed_) {
                                  self->writing_ = false;
                                  self->out_.clear();
                                  return;
                              }
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->outBytes_ -= n;
                              self->out_.pop_front();
                              self->write();
                          });
    }

    Server& s_;
    tcp::socket sock_;
    asio::any_io_executor exec_;
    asio::steady_timer idle_;
    uint64_t id_;
    std::string peer_, local_;
    std::array<char, 4096> buf_{};  // requests are short; 5,000 clients x 4 KiB
    dirproto::LineAssembler asm_;
    size_t counted_ = 0;  // our share of Server::buffered_
    std::deque<std::string> lines_;
    std::deque<std::string> out_;
    size_t outBytes_ = 0;
    std::string ckey_;
    std::string adminMac_;
    int badLines_ = 0;
    bool reading_ = false, writing_ = false, busy_ = false;
    std::atomic<bool> closed_{false};
};

Server::Server(asio::io_context& io, Options opt, const KeyPair& keys, DbPool& db, bool sharedDb)
    : io_(io), opt_(std::move(opt)), keys_(keys), db_(db), sharedDb_(sharedDb), housekeeping_(io) {
    Bytes r = randomBytes(8);
    instanceId_ = bytesToHexText(r);
    // With a shared database the copy is trusted only while announcements arrive.
    cacheCoherent_ = !sharedDb_;
    int threads = opt_.networkThreads;
    if (threads <= 0) threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    for (int i = 1; i < threads; ++i) {
        extraIo_.push_back(std::make_unique<asio::io_context>(1));
        extraWork_.push_back(asio::make_work_guard(*extraIo_.back()));
    }
}

Server::~Server() {
    drain();
}

void Server::drain() {
    crypto_.join();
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

asio::io_context& Server::nextContext() {
    size_t n = nextIo_++ % (extraIo_.size() + 1);
    return n == 0 ? io_ : *extraIo_[n - 1];
}

namespace {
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

void Server::start() {
    std::vector<std::string> addresses = opt_.listen;
    bool dualDefault = addresses.empty();
    if (dualDefault) addresses.push_back("[::]:5555");
    auto open = [this](tcp::acceptor& a, const tcp::endpoint& ep) {
        asio::error_code ec;
        a.open(ep.protocol(), ec);
        if (ec) return ec;
        a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
        a.bind(ep, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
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
        logLine('i', "listening on " +
                         (local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                  : local.address().to_string()) +
                         ":" + std::to_string(local.port()));
        acceptors_.push_back(std::move(a));
    }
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
    for (auto& io : extraIo_) extraThreads_.emplace_back([ctx = io.get()] { ctx->run(); });
    for (auto& a : acceptors_) accept(*a);
    purge();
}

void Server::stop() {
    if (stopped_) return;
    stopped_ = true;
    asio::error_code ec;
    for (auto& a : acceptors_) a->close(ec);
    housekeeping_.cancel();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& [id, w] : conns_)
            if (auto c = w.lock()) all.push_back(c);
    }
    for (auto& c : all) c->closeLater();
}

std::vector<uint16_t> Server::ports() const {
    std::vector<uint16_t> out;
    for (auto& a : acceptors_) out.push_back(a->local_endpoint().port());
    return out;
}

void Server::accept(tcp::acceptor& a) {
    a.async_accept(nextContext(), [this, &a](const asio::error_code& ec, tcp::socket sock) {
        if (stopped_ || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors: wait a little instead of spinning on the listening socket.
            logLine('e', "accept: " + ec.message());
            auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
            t->async_wait([this, &a, t](const asio::error_code& e) {
                if (!e && !stopped_) accept(a);
            });
            return;
        }
        asio::error_code e1, e2;
        auto remote = sock.remote_endpoint(e1);
        auto local = sock.local_endpoint(e2);
        if (!e1 && !e2) {
            std::string peer = addressText(remote.address());
            std::lock_guard<std::mutex> lock(mu_);
            int& n = perAddress_[peer];
            if (int(conns_.size()) >= opt_.maxConnections ||
                (opt_.maxPerAddress > 0 && n >= opt_.maxPerAddress)) {
                if (n == 0) perAddress_.erase(peer);
                logLine('d', peer + ": connection limit reached; refused");
                asio::error_code ignore;
                sock.close(ignore);
            } else {
                ++n;
                uint64_t id = nextId_++;
                auto c = std::make_shared<Connection>(*this, std::move(sock), id, peer,
                                                      addressText(local.address()));
                conns_.emplace(id, c);
                c->startLater();
            }
        }
        accept(a);
    });
}

void Server::purge() {
    int64_t cutoff = nowSec() - opt_.numberLifetimeSec;
    db_.submit([cutoff](Store& st) {
        int n = st.purgeExpired(cutoff);
        if (n > 0) logLine('i', "forgot " + std::to_string(n) + " expired numbers");
    });
    int64_t now = nowSec();
    auto steadyNow = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = cache_.begin(); it != cache_.end();) {
        auto age = steadyNow - it->second.fetched;
        bool done = it->second.valid ? age >= kCacheFresh : age >= kMarkerLife;
        it = done ? cache_.erase(it) : std::next(it);
    }
    // A full bucket is the same as none.
    double perSec = opt_.registrationsPerMinute / 60.0;
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        double secs = std::chrono::duration<double>(steadyNow - it->second.at).count();
        bool full = it->second.tokens + secs * perSec >= opt_.registrationBurst;
        it = full ? registrations_.erase(it) : std::next(it);
    }
    for (auto it = failures_.begin(); it != failures_.end();)
        it =
            now - it->second.windowStart >= kFailureWindowSec ? failures_.erase(it) : std::next(it);
    for (auto it = users_.begin(); it != users_.end();) {
        std::erase_if(it->second, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        if (it->second.empty()) pushed_.erase(it->first);
        it = it->second.empty() ? users_.erase(it) : std::next(it);
    }
    housekeeping_.expires_after(std::chrono::seconds(60));
    housekeeping_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopped_) purge();
    });
}

bool Server::limited(const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = failures_.find(limitKey(address));
    if (it == failures_.end()) return false;
    if (nowSec() - it->second.windowStart >= kFailureWindowSec) {
        failures_.erase(it);
        return false;
    }
    return it->second.count >= kFailureLimit;
}

void Server::recordFailure(const std::string& address) {
    int64_t now = nowSec();
    std::lock_guard<std::mutex> lock(mu_);
    Failures& f = failures_[limitKey(address)];
    if (now - f.windowStart >= kFailureWindowSec) f = Failures{now, 0};
    ++f.count;
}

bool Server::takeRegistration(const std::string& address) {
    if (opt_.registrationBurst <= 0) return true;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, fresh] = registrations_.try_emplace(limitKey(address));
    Bucket& b = it->second;
    if (fresh) {
        b.tokens = opt_.registrationBurst;
    } else {
        double secs = std::chrono::duration<double>(now - b.at).count();
        b.tokens = std::min<double>(opt_.registrationBurst,
                                    b.tokens + secs * opt_.registrationsPerMinute / 60.0);
    }
    b.at = now;
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

void Server::bindUser(const std::string& number, const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& list = users_[number];
    std::erase_if(list, [&](const std::weak_ptr<Connection>& w) {
        auto x = w.lock();
        return !x || x->closed() || x == c;
    });
    list.push_back(c);
    if (list.size() > 4) list.erase(list.begin());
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

void Server::pushLocal(const std::string& number, const std::string& answer,
                       const Connection* except) {
    auto to = userConnections(number, except);
    if (to.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        pushed_[number] = answer;
    }
    for (auto& c : to) {
        logLine('d', "push to the user of " + number);
        c->deliver(answer);
    }
}

void Server::remotePush(const std::string& number) {
    if (stopped_) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        Cached& c = cache_[number];
        c = Cached{std::nullopt, std::chrono::steady_clock::now(), ++cacheVersion_, false};
    }
    recheck(number, false);
}

void Server::recheck(const std::string& number, bool onlyIfNew) {
    if (stopped_ || userConnections(number, nullptr).empty()) return;
    int64_t life = opt_.numberLifetimeSec;
    uint64_t ticket = cacheTicket(number);
    db_.submit(
        [this, number, life, ticket, onlyIfNew](Store& st) {
            int64_t now = nowSec();
            std::optional<UserEntry> e = st.pollUser(number, now, now - life);
            cacheStore(number, e, ticket);
            if (!e || e->repeater.empty()) return;
            std::string answer = pushAnswer(*e);
            auto to = userConnections(number, nullptr);
            {
                std::lock_guard<std::mutex> lock(mu_);
                std::string& last = pushed_[number];
                if (onlyIfNew && last == answer) return;
                last = answer;
            }
            for (auto& c : to) {
                logLine('d', "push from another instance to the user of " + number);
                c->deliver(answer);
            }
        },
        /*write=*/false);
}

void Server::setListening(bool on) {
    std::vector<std::string> numbers;
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        cacheCoherent_ = on;
        if (!on) return;
        // Whatever changed while nobody listened is unknown: forget the copy, then look for
        // sessions announced in the gap.
        cache_.clear();
        clearedAt_ = ++cacheVersion_;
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
        logLine('i', "announcements arrive again; checking " + std::to_string(numbers.size()) +
                         " connected users");
    for (const std::string& n : numbers) recheck(n, true);
}

std::optional<std::optional<UserEntry>> Server::cachedPoll(const std::string& number) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cacheCoherent_) return std::nullopt;
    auto it = cache_.find(number);
    if (it == cache_.end() || !it->second.valid ||
        std::chrono::steady_clock::now() - it->second.fetched >= kCacheFresh)
        return std::nullopt;
    return it->second.entry;
}

uint64_t Server::cacheTicket(const std::string& number) {
    (void)number;
    std::lock_guard<std::mutex> lock(mu_);
    return cacheVersion_;
}

void Server::cacheStore(const std::string& number, const std::optional<UserEntry>& e,
                        uint64_t ticket) {
    // Numbers that are not live are not kept: anyone may ask for any number.
    if (!e) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (ticket < clearedAt_) return;
    auto it = cache_.find(number);
    if (it != cache_.end()) {
        if (it->second.version > ticket) return;  // changed since the read began
    } else if (cache_.size() >= kCacheMax) {
        return;
    }
    cache_[number] = Cached{e, std::chrono::steady_clock::now(), ticket, true};
}

void Server::cacheChanged(const std::string& number, const std::optional<UserEntry>& now) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cache_.size() >= kCacheMax && !cache_.count(number)) return;
    // A deleted number leaves a marker, so a read still under way cannot bring it back.
    cache_[number] =
        Cached{now, std::chrono::steady_clock::now(), ++cacheVersion_, now.has_value()};
}

void Server::forget(Connection* c) {
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(c->id());
    auto it = perAddress_.find(c->peer());
    if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
}

}  // namespace directory
