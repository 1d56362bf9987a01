#include "Server.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <stdexcept>

#include "ServiceLog.h"
#include "directory/proto/DirectoryProto.h"
#include "rfb/CustomRSA.h"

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
    std::string v = dirproto::CleanField(s);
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
        TBytes b = RandomBytes(4);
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
        b += dirproto::CleanField(r.number) + ';' + reportTime(r.start) + ';' +
             dirproto::CleanField(r.userPc) + ';' + dirproto::CleanField(r.userOs) + ';' +
             dirproto::CleanField(r.userVersion) + ';' + dirproto::CleanField(r.userAddress) + ';' +
             dirproto::CleanField(r.repeater) + ';' + dirproto::CleanField(r.adminPc) + '\t';
    }
    return b;
}

std::string pushAnswer(const UserEntry& e) {
    return std::string(kUserPoll) + ";" + e.repeater + ";;" + e.adminKey;
}

}  // namespace

// One client. Everything here runs on the network thread; database and RSA work come back to
// it through asio::post. Lines are handled one at a time and reading pauses meanwhile, so a
// flood of requests queues in the client's socket, not in our memory.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& s, tcp::socket sock, uint64_t id, std::string peer, std::string local)
        : s_(s),
          sock_(std::move(sock)),
          idle_(s.io_),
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
        s_.buffered_ -= counted_;
        counted_ = 0;
        if (!writing_) out_.clear();  // else the write in flight still points into it
        lines_.clear();
        s_.forget(this);
    }

    void send(const std::string& msg) {
        if (closed_) return;
        std::string line = dirproto::titkosit('E', ckey_, msg, s_.cipher_) + "\n";
        outBytes_ += line.size();
        if (outBytes_ > kMaxOutput) {
            logLine('i', peer_ + ": not reading its answers; disconnected");
            close();
            return;
        }
        out_.push_back(std::move(line));
        if (!writing_) write();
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
        s_.buffered_ = s_.buffered_ - counted_ + now;
        counted_ = now;
        if (s_.buffered_ > s_.opt_.bufferBudget && now > 0) {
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
        asio::post(s_.io_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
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
                dirproto::StripTimeStamp(dirproto::titkosit('D', "", cipher, s_.cipher_));
            if (dirproto::SplitField(payload, ';', 1) != "SESSION_KEY") {
                badLine("line before the session key");
                return;
            }
            busy_ = true;
            asio::post(s_.crypto_,
                       [self = shared_from_this(), b64 = dirproto::SplitField(payload, ';', 2)] {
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
        std::string payload = dirproto::titkosit('D', ckey_, cipher, s_.cipher_);
        if (payload.empty()) {
            badLine("undecipherable line");
            return;
        }
        badLines_ = 0;
        payload = dirproto::StripTimeStamp(payload);
        std::string kw = dirproto::SplitField(payload, ';', 1);
        auto f = [&](int n) { return dirproto::SplitField(payload, ';', n); };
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
        if (!dirproto::ver_joe(u.version, s_.opt_.minVersion)) {
            logLine('d', peer_ + ": user version " + u.version + " too old");
            send(std::string(kUserConnect) + ";NOT_GOOD_VERSION");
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
        if (!dirproto::ver_joe(v, s_.opt_.minVersion)) {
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
        busy_ = true;
        int64_t life = s_.opt_.numberLifetimeSec;
        s_.db_.submit(
            [self = shared_from_this(), number, life](Store& st) {
                std::optional<UserEntry> e;
                bool failed = false;
                try {
                    int64_t now = nowSec();
                    e = st.pollUser(number, now, now - life);
                } catch (const std::exception& ex) {
                    logLine('e', std::string("poll: ") + ex.what());
                    failed = true;
                }
                self->resume([e = std::move(e), failed, number](Connection& c) {
                    if (failed) {
                        c.close();
                        return;
                    }
                    // Only the registering address learns the session; to anyone else the number
                    // looks like one without a session.
                    if (!e || e->address != c.peer_) {
                        if (e) logLine('d', c.peer_ + ": poll for a number of another address");
                        c.send(std::string(kUserPoll) + ";");
                        return;
                    }
                    c.s_.bindUser(number, c.shared_from_this());
                    c.send(e->repeater.empty() ? std::string(kUserPoll) + ";" : pushAnswer(*e));
                });
            },
            /*write=*/false);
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
        s_.db_.submit([self = shared_from_this(), number, life, peer = peer_](Store& st) {
            bool deleted = false;
            try {
                int64_t now = nowSec();
                std::optional<UserEntry> e = st.pollUser(number, now, now - life);
                // The number is a bearer token: only its user's address or the admin that
                // asked for it may give it up.
                if (e && (e->address == peer || e->adminAddress == peer))
                    deleted = st.deleteUser(number);
                else if (e)
                    logLine('d', peer + ": release of a foreign number refused");
            } catch (const std::exception& ex) {
                logLine('e', std::string("release: ") + ex.what());
            }
            self->resume([deleted, number](Connection& c) {
                if (!deleted) return;
                logLine('d', c.peer_ + ": released " + number);
                auto it = c.s_.users_.find(number);
                if (it != c.s_.users_.end()) c.s_.users_.erase(it);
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
    bool reading_ = false, writing_ = false, busy_ = false, closed_ = false;
};

Server::Server(asio::io_context& io, Options opt, const KeyPair& keys, DbPool& db, bool sharedDb)
    : io_(io), opt_(std::move(opt)), keys_(keys), db_(db), sharedDb_(sharedDb), housekeeping_(io) {
    TBytes r = RandomBytes(8);
    instanceId_ = BytesToHexText(r);
}

Server::~Server() {
    crypto_.join();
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
    for (auto& [id, w] : conns_)
        if (auto c = w.lock()) all.push_back(c);
    for (auto& c : all) c->close();
}

std::vector<uint16_t> Server::ports() const {
    std::vector<uint16_t> out;
    for (auto& a : acceptors_) out.push_back(a->local_endpoint().port());
    return out;
}

void Server::accept(tcp::acceptor& a) {
    a.async_accept([this, &a](const asio::error_code& ec, tcp::socket sock) {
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
                c->start();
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
    for (auto it = failures_.begin(); it != failures_.end();)
        it =
            now - it->second.windowStart >= kFailureWindowSec ? failures_.erase(it) : std::next(it);
    for (auto it = users_.begin(); it != users_.end();) {
        std::erase_if(it->second, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        it = it->second.empty() ? users_.erase(it) : std::next(it);
    }
    housekeeping_.expires_after(std::chrono::seconds(60));
    housekeeping_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopped_) purge();
    });
}

bool Server::limited(const std::string& address) {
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
    Failures& f = failures_[limitKey(address)];
    if (now - f.windowStart >= kFailureWindowSec) f = Failures{now, 0};
    ++f.count;
}

void Server::bindUser(const std::string& number, const std::shared_ptr<Connection>& c) {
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
    for (auto& c : userConnections(number, except)) {
        logLine('d', "push to the user of " + number);
        c->send(answer);
    }
}

void Server::remotePush(const std::string& number) {
    asio::post(io_, [this, number] {
        if (stopped_ || userConnections(number, nullptr).empty()) return;
        int64_t life = opt_.numberLifetimeSec;
        db_.submit(
            [this, number, life](Store& st) {
                int64_t now = nowSec();
                std::optional<UserEntry> e = st.pollUser(number, now, now - life);
                if (!e || e->repeater.empty()) return;
                asio::post(io_, [this, answer = pushAnswer(*e), number] {
                    for (auto& c : userConnections(number, nullptr)) {
                        logLine('d', "push from another instance to the user of " + number);
                        c->send(answer);
                    }
                });
            },
            /*write=*/false);
    });
}

void Server::forget(Connection* c) {
    conns_.erase(c->id());
    auto it = perAddress_.find(c->peer());
    if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
}

}  // namespace directory
