// The directory service facing hostile or careless clients: what it keeps on disk, in memory
// and in its log stays under the limits it was given, slots are counted per IPv6 /64, slow
// lines and empty chatter do not keep a connection, and every limit turns away only the one
// who exceeds it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "DirTestSupport.h"
#include "support/ServiceProcess.h"

using namespace dirtest;

namespace {

long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

unsigned fileMode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0xFFFFu;
}

// Rows of a GET_REPORT answer after FIELD_DEF_END.
int reportRows(const std::string& answer) {
    size_t end = answer.find("FIELD_DEF_END\t");
    if (end == std::string::npos) return -1;
    int rows = 0;
    for (size_t p = end + 14; p < answer.size(); ++p)
        if (answer[p] == '\t') ++rows;
    return rows;
}

class DirectoryBounds : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir("bounds"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

}  // namespace

// A load of session requests from several admins, and a client sending garbage over and over:
// the write-ahead log is copied back and cut to its limit while the load runs (it used to grow
// by some 13 kB a request for as long as the service ran), the session log is cut to its row
// limit, and the service's own log holds a few lines and a summary, not a line per drop.
TEST_F(DirectoryBounds, SessionLoadKeepsDiskAndLogBounded) {
    Service s(dir_, {"--wal-limit", "1", "--session-limit", "0", "--number-session-limit", "0",
                     "--session-log-rows", "300"});
    const std::string wal = dir_ + "/pelorin-directory.sqlite3-wal";
    std::vector<std::string> numbers;
    {
        auto user = connectTo(s);
        for (int i = 0; i < 20; ++i) numbers.push_back(registerUser(*user));
    }
    ASSERT_EQ(numbers.back().size(), 9u) << s.log();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> admins;
    for (int a = 0; a < 4; ++a)
        admins.emplace_back([&, a] {
            auto c = connectTo(s, "127.0.0." + std::to_string(11 + a));
            for (int i = 0; i < 20000 && !stop; ++i) {
                c->send(setRequest(numbers[size_t(i) % numbers.size()], "rep.example.net"));
                auto r = c->recv();
                if (!r || F(*r, 2) != "ID_OK") return;
                ++answered;
            }
        });
    std::thread garbage([&] {
        std::string lines;
        for (int i = 0; i < 20; ++i) lines += ",1,2,3,4,5,6,7,8,9\r\n";
        while (!stop) {
            Client g(s.port(), "127.0.0.20");
            g.sendRaw(lines);
            g.closedByPeer(5000);
        }
    });
    long maxWal = 0;
    auto until = Clock::now() + std::chrono::seconds(8);
    while (Clock::now() < until) {
        maxWal = std::max(maxWal, fileSize(wal));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    for (auto& t : admins) t.join();
    garbage.join();

    // Enough requests that an unchecked log would have passed its limit many times over.
    EXPECT_GE(answered.load(), 400) << s.log();
    EXPECT_LT(maxWal, 32L << 20) << answered.load() << " requests";
    long lastWal = maxWal;
    for (int i = 0; i < 100 && (lastWal = fileSize(wal)) > (1L << 20); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(lastWal, 1L << 20) << "the write-ahead log was not cut back; the largest was "
                                 << maxWal;

    // The session log keeps the newest 300 rows, whoever asked.
    int total = -1;
    for (int round = 0; round < 40 && total != 300; ++round) {
        total = 0;
        for (int a = 0; a < 4; ++a) {
            auto c = connectTo(s, "127.0.0." + std::to_string(11 + a));
            c->send("GET_REPORT;0;0;pelorin_conn_log;");
            auto r = c->recv();
            total += r ? reportRows(*r) : 1000000;
        }
        if (total != 300) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(total, 300);

    EXPECT_EQ(s.stop(), 0);
    std::string log = s.log();
    EXPECT_LT(log.size(), 16u * 1024) << log.substr(0, 4000);
    EXPECT_NE(log.find("connections that sent undecipherable lines from 1 address"),
              std::string::npos)
        << log;
}

// Clients that ask for their report again and again and never read the answers: the service
// stops reading a connection whose answers back up, and refuses reports once its output budget
// is spent, so its memory stays near the budget instead of a report per request (2 MB each
// here: 24 connections x 10 requests used to be about 500 MB). Others are served meanwhile.
TEST_F(DirectoryBounds, ClientsThatNeverReadLeaveMemoryBounded) {
    // AddressSanitizer, when built in, keeps freed memory aside for a while; keep that small
    // so what is measured is what the service holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string saved = asan ? asan : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(),
             1);
    Service s(dir_, {"--output-budget", "16", "--session-limit", "0", "--number-session-limit", "0",
                     "--registration-limit", "0"});
    if (asan)
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");

    const std::string admin = "127.0.0.21";
    std::string number;
    {
        auto user = connectTo(s);
        user->send(std::string(kUser) + ";2.2;L0600;" + std::string(64, 'P'));
        auto a = user->recv();
        ASSERT_TRUE(a);
        number = F(*a, 3);
    }
    {
        auto c = connectTo(s, admin);
        std::string longRepeater = "rep" + std::string(240, 'r') + ".example.net";
        for (int i = 0; i < 1000; ++i) {
            c->send(setRequest(number, longRepeater, "", "AA-BB-CC-00-11-22") +
                    std::string(50, 'Q'));
            auto r = c->recv();
            ASSERT_TRUE(r);
            ASSERT_EQ(F(*r, 2), "ID_OK");
        }
        c->send("GET_REPORT;0;0;pelorin_conn_log;");
        auto r = c->recv();
        ASSERT_TRUE(r);
        ASSERT_EQ(reportRows(*r), 1000);
        ASSERT_GT(r->size(), 400u * 1000);  // about four times that enciphered
    }
    long before = s.statusKb("VmRSS");
    ASSERT_GT(before, 0);

    std::vector<std::unique_ptr<Client>> greedy;
    for (int i = 0; i < 24; ++i) {
        auto c = std::make_unique<Client>(s.port(), admin);
        int small = 4096;
        ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        c->handshake(s.publicKey());
        for (int k = 0; k < 10; ++k) c->send("GET_REPORT;0;0;pelorin_conn_log;");
        greedy.push_back(std::move(c));
    }
    // Meanwhile an honest user registers.
    auto honest = connectTo(s, "127.0.0.22");
    EXPECT_EQ(registerUser(*honest).size(), 9u);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    long peak = s.statusKb("VmHWM");
    EXPECT_TRUE(s.running());
    EXPECT_LT(peak - before, 192L * 1024)
        << "service grew from " << before << " kB to " << peak << " kB";
    auto after = connectTo(s, "127.0.0.23");
    EXPECT_EQ(registerUser(*after).size(), 9u);
}

using testnet::inPrivateNetwork;

// Eight addresses of one IPv6 /64 share one allowance of connections, as eight ports of one
// IPv4 address do; another /64 and IPv4 clients still get in.
TEST_F(DirectoryBounds, OneIpv6NetworkCannotTakeEverySlot) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= 8; ++i) addresses.push_back("2001:db8:1:1::" + std::to_string(i));
    addresses.push_back("2001:db8:1:2::1");
    int rc = inPrivateNetwork(addresses, [&] {
        Service s(dir_, {"--max-per-address", "4"}, "[::]:0");
        std::vector<std::unique_ptr<Client>> crowd;
        for (int i = 1; i <= 8; ++i)
            crowd.push_back(
                std::make_unique<Client>(s.port(), "2001:db8:1:1::" + std::to_string(i), "::1"));
        int refused = 0;
        for (auto& c : crowd) refused += c->closedByPeer(1000) ? 1 : 0;
        auto other = std::make_unique<Client>(s.port(), "2001:db8:1:2::1", "::1");
        other->handshake(s.publicKey());
        auto v4 = connectTo(s);
        bool othersServed = registerUser(*other).size() == 9 && registerUser(*v4).size() == 9;
        std::fprintf(stderr, "refused %d of 8, others served: %d\n%s", refused, othersServed,
                     refused == 4 && othersServed ? "" : s.log().c_str());
        return refused == 4 && othersServed ? 0 : 1;
    });
    if (rc == 77) GTEST_SKIP() << "no private network namespace with IPv6 here";
    EXPECT_EQ(rc, 0);
}

// A line must be whole within the line time-out; the idle time counts from the last request,
// so neither a byte now and then nor empty lines keep a connection. A client with a request
// every 300 ms stays, though each of them is over the line time-out apart from the first.
TEST_F(DirectoryBounds, SlowLinesAndEmptyChatterAreDropped) {
    Service s(dir_, {"--line-timeout", "2", "--idle-timeout", "3"});
    auto user = connectTo(s);
    std::string number = registerUser(*user);
    ASSERT_EQ(number.size(), 9u);
    struct Case {
        const char* what;
        std::function<bool(Client&)> step;  // false once the service closed the connection
        bool dropped;
    };
    auto trickle = [](Client& c) { return c.sendRaw(",7"); };
    auto empty = [](Client& c) { return c.sendRaw("\r\n"); };
    auto polls = [&](Client& c) {
        c.send(std::string(kPoll) + ";" + number);
        return bool(c.recv(5000));
    };
    const Case cases[] = {{"a byte now and then", trickle, true},
                          {"empty lines", empty, true},
                          {"a poll every 300 ms", polls, false}};
    std::vector<std::thread> runs;
    std::vector<int> closedAfterMs(3, -1);
    for (size_t i = 0; i < 3; ++i)
        runs.emplace_back([&, i] {
            auto c = connectTo(s);
            auto start = Clock::now();
            while (Clock::now() - start < std::chrono::seconds(8)) {
                if (!cases[i].step(*c) || c->closedByPeer(300)) {
                    closedAfterMs[i] = int(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                            .count());
                    return;
                }
            }
        });
    for (auto& t : runs) t.join();
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].dropped)
            EXPECT_GE(closedAfterMs[i], 0) << "still connected after 8 s";
        else
            EXPECT_EQ(closedAfterMs[i], -1) << "dropped after " << closedAfterMs[i] << " ms";
    }
    EXPECT_NE(s.log().find("no line end within 2 s"), std::string::npos) << s.log();
}

// The database and its -wal and -shm files are the owner's only, in a folder of the owner's,
// also when an older start left them readable to others. The first lines of the log name the
// version, every limit and the database.
TEST_F(DirectoryBounds, DatabaseFilesAreOwnerOnlyAndTheStartIsLogged) {
    // The test's own files (port, log) stay in dir_; the service makes its folder itself.
    const std::string data = dir_ + "/data";
    const std::string db = data + "/pelorin-directory.sqlite3";
    for (bool widenedBefore : {false, true}) {
        SCOPED_TRACE(widenedBefore ? "files left 0644 by an earlier start" : "a fresh folder");
        if (widenedBefore)
            for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((db + suffix).c_str(), 0644);
        Service s(dir_, {"--data", data, "--session-log-days", "30", "--max-per-address", "77"});
        Client c0(s.port());
        c0.handshake(readText(data + "/directory-pub.pem"));
        Client* c = &c0;
        c->send(std::string(kUser) + ";2.2;L0600;OFFICE-PC");
        auto a = c->recv();
        ASSERT_TRUE(a) << s.log();
        EXPECT_EQ(F(*a, 2), "OK");
        EXPECT_EQ(fileMode(data), 0700u);
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(fileMode(db + suffix), 0600u) << suffix;
        std::string log = s.log();
        EXPECT_TRUE(std::regex_search(log, std::regex("pelorin-directory [0-9.]+ starting")))
            << log;
        EXPECT_NE(log.find("per address 77"), std::string::npos) << log;
        EXPECT_NE(log.find("session log 30 days, 1000000 rows"), std::string::npos) << log;
        EXPECT_NE(log.find("database: SQLite " + db), std::string::npos) << log;
        EXPECT_EQ(s.stop(), 0);
    }
}

// Session requests are counted per asking address and per asked-for number; each limit turns
// away only what exceeds it, with an answer the client passes over.
TEST_F(DirectoryBounds, SessionRequestsAreLimitedPerAddressAndPerNumber) {
    Service s(dir_, {"--session-limit", "5/1", "--number-session-limit", "3/1"});
    auto user = connectTo(s);
    std::vector<std::string> n;
    for (int i = 0; i < 3; ++i) n.push_back(registerUser(*user));
    ASSERT_EQ(n[2].size(), 9u);
    auto a = connectTo(s, "127.0.0.31");
    auto b = connectTo(s, "127.0.0.32");
    struct Step {
        Client* who;
        int number;
        const char* answer;
    } steps[] = {
        {a.get(), 0, "ID_OK"}, {a.get(), 0, "ID_OK"},
        {a.get(), 0, "ID_OK"}, {a.get(), 0, "BUSY"},  // the number's three are used
        {a.get(), 1, "ID_OK"}, {a.get(), 1, "ID_OK"},
        {a.get(), 2, "BUSY"},   // the address's five are used
        {b.get(), 2, "ID_OK"},  // another address has its own
        {b.get(), 0, "BUSY"},   // but not another number's
    };
    int i = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        st.who->send(setRequest(n[size_t(st.number)], "rep.example.net"));
        auto r = st.who->recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(F(*r, 1), kSet);
        EXPECT_EQ(F(*r, 2), st.answer);
    }
}

// RSA work per address is limited: past its key exchanges an address's new connections are
// closed before any decryption; other addresses are not affected.
TEST_F(DirectoryBounds, KeyExchangesAreLimitedPerAddress) {
    Service s(dir_, {"--key-exchange-limit", "3/1"});
    for (int i = 0; i < 3; ++i) {
        auto c = connectTo(s, "127.0.0.41");
        EXPECT_EQ(registerUser(*c).size(), 9u) << i;
    }
    Client over(s.port(), "127.0.0.41");
    over.handshake(s.publicKey());
    EXPECT_TRUE(over.closedByPeer(20000));
    auto other = connectTo(s, "127.0.0.42");
    EXPECT_EQ(registerUser(*other).size(), 9u);
}

namespace {
// How many of these connections have an answer waiting (left unread).
int withAnswer(const std::vector<std::unique_ptr<Client>>& clients) {
    int n = 0;
    for (const auto& c : clients) {
        pollfd p{c->fd(), POLLIN, 0};
        n += ::poll(&p, 1, 0) == 1 ? 1 : 0;
    }
    return n;
}

int openDescriptors(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}
}  // namespace

// Key exchanges wait in one queue per address, served in turn, and requests of clients that
// have their key already do not wait behind them: with 600 key exchanges of one address queued
// (some 300 ms of RSA work for two workers), a keyed client registers and a newcomer from
// another address exchanges its key and registers while most of that backlog is still
// unanswered. A queue served first come, first served would answer the newcomer last.
TEST_F(DirectoryBounds, KeyExchangeFloodDoesNotStarveOthers) {
    constexpr int kFlood = 600;
    Service s(dir_, {"--max-per-address", "0", "--key-exchange-limit", "0"});
    auto keyed = connectTo(s, "127.0.0.61");
    keyed->send(std::string(kPoll) + ";x");
    ASSERT_TRUE(keyed->recv());
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < kFlood; ++i)
        flood.push_back(std::make_unique<Client>(s.port(), "127.0.0.62"));
    // Every flood connection accepted first, so its lines are read at once.
    for (auto until = Clock::now() + std::chrono::seconds(60);
         openDescriptors(s.pid()) < kFlood && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(openDescriptors(s.pid()), kFlood);
    const std::string pem = s.publicKey();
    std::vector<std::string> lines;
    for (auto& c : flood) {
        std::string keyLine = c->handshakeLine(pem);
        lines.push_back(keyLine + Client::requestLine(c->key(), std::string(kPoll) + ";x"));
    }
    for (size_t i = 0; i < flood.size(); ++i) ASSERT_TRUE(flood[i]->sendRaw(lines[i]));

    ASSERT_EQ(registerUser(*keyed).size(), 9u) << s.log();
    int whenKeyedServed = withAnswer(flood);
    auto newcomer = connectTo(s, "127.0.0.63");
    EXPECT_EQ(registerUser(*newcomer).size(), 9u);
    int whenNewcomerServed = withAnswer(flood);
    std::fprintf(stderr, "flood answers when the keyed client was served: %d, the newcomer: %d\n",
                 whenKeyedServed, whenNewcomerServed);
    EXPECT_LT(whenKeyedServed, kFlood / 2);
    EXPECT_LT(whenNewcomerServed, kFlood / 2);
    // The flood is served too, in the end.
    for (auto& c : flood) ASSERT_TRUE(c->recv(60000)) << s.log();
}

// Out of descriptors, the service waits before it accepts again, longer each time, instead of
// trying again at once, and says so a few times instead of each time; once descriptors are
// free again it serves as before.
TEST_F(DirectoryBounds, OutOfDescriptorsBacksOffQuietly) {
    Service s(dir_, {}, "127.0.0.1:0", serviceBinary(), 64);
    std::vector<std::unique_ptr<Client>> many;
    for (int i = 0; i < 100; ++i) many.push_back(std::make_unique<Client>(s.port()));
    auto until = Clock::now() + std::chrono::seconds(30);
    while (s.log().find("accept failed") == std::string::npos && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(s.log().find("accept failed"), std::string::npos) << s.log();
    // Spinning on the listening socket would take a core for as long as this wait lasts.
    double cpuBefore = CpuSeconds(s.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(CpuSeconds(s.pid()) - cpuBefore, 1.0) << "CPU seconds used in 3 s";
    std::string log = s.log();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("accept failed", at)) != std::string::npos; ++at) ++lines;
    EXPECT_LE(lines, 5u) << log;
    many.clear();
    auto c = connectTo(s);
    EXPECT_EQ(registerUser(*c).size(), 9u) << s.log();
    EXPECT_TRUE(s.running());
}

// With PostgreSQL too the session log is cut: rows older than the age limit go (three written
// straight into the table as if from long ago) and only the newest rows are kept.
TEST(DirectoryBoundsPostgres, SessionLogIsCutByAgeAndRows) {
    if (!PgServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
    PgServer pg;
    std::string dir = makeTempDir("bounds-pg");
    Service s(dir, {"--database", pg.url(), "--session-log-rows", "25", "--session-log-days", "1",
                    "--session-limit", "0", "--number-session-limit", "0"});
    auto user = connectTo(s);
    std::string number = registerUser(*user);
    ASSERT_EQ(number.size(), 9u);
    auto admin = connectTo(s, "127.0.0.51");
    for (int i = 0; i < 40; ++i) {
        admin->send(setRequest(number, "rep.example.net"));
        auto r = admin->recv();
        ASSERT_TRUE(r);
        ASSERT_EQ(F(*r, 2), "ID_OK");
    }
    ASSERT_TRUE(
        pg.sql("INSERT INTO pelorin_conn_log (number, start_time, user_version, user_os, user_pc,"
               " user_address, repeater, admin_address, admin_mac, admin_os, admin_pc)"
               " SELECT '" +
               number +
               "', 1000, '2.2', 'L0600', 'OLD-PC', '127.0.0.1', 'rep',"
               " '127.0.0.52', '', 'L0600', 'ADMIN' FROM generate_series(1, 3)"));
    auto rowsOf = [&](const std::string& source) {
        auto c = connectTo(s, source);
        c->send("GET_REPORT;0;0;pelorin_conn_log;");
        auto r = c->recv();
        return r ? reportRows(*r) : -1;
    };
    int recent = -1, old = -1;
    auto until = Clock::now() + std::chrono::seconds(40);
    while (Clock::now() < until && !(old == 0 && recent <= 25)) {
        recent = rowsOf("127.0.0.51");
        old = rowsOf("127.0.0.52");
        if (!(old == 0 && recent <= 25))
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(old, 0) << s.log();
    EXPECT_LE(recent, 25);
    EXPECT_GE(recent, 22);
    EXPECT_EQ(s.log().find("database job"), std::string::npos) << s.log();
    EXPECT_EQ(s.stop(), 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
