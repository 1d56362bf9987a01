// pelorin-repeater as a process on loopback: pairing by number in either order, bytes a server
// sends early held for its viewer, large transfers both ways at once, close passed on, limits,
// hostile input (garbage, wrong blocks, a second server, floods of half-open connections) while
// other sessions keep going, SIGTERM, and the fixed ports in a network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "shared/PairingKey.h"
#include "support/PrivateNetwork.h"
#include "support/ScriptedServer.h"
#include "support/ServiceProcess.h"

namespace {

constexpr int kWaitMs = 20000;  // generous: the machine may be loaded

class Sock {
public:
    explicit Sock(int port) : fd_(testnet::connectTo("127.0.0.1", port)) {}
    // From a chosen source address, standing for another machine: 127.0.0.x to 127.0.0.1, or
    // an IPv6 address (on lo in a network of the test's own) to ::1.
    Sock(int port, const std::string& source) {
        bool v6 = source.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage a{};
        socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a.ss_family = v6 ? AF_INET6 : AF_INET;
        if (v6)
            ::inet_pton(AF_INET6, source.c_str(), &a6->sin6_addr);
        else
            ::inet_pton(AF_INET, source.c_str(), &a4->sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0)
            throw std::runtime_error("bind to " + source + " failed");
        if (v6) {
            a6->sin6_addr = in6addr_loopback;
            a6->sin6_port = htons(uint16_t(port));
        } else {
            ::inet_pton(AF_INET, "127.0.0.1", &a4->sin_addr);
            a4->sin_port = htons(uint16_t(port));
        }
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0)
            throw std::runtime_error("connect failed");
    }
    ~Sock() {
        if (fd_ >= 0) ::close(fd_);
    }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    int fd() const { return fd_; }

    bool send(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }
    bool send(const std::string& s) { return send(Bytes(s.begin(), s.end())); }
    // Exactly n bytes, or fewer when the peer closed or nothing came for ms.
    Bytes read(size_t n, int ms = kWaitMs) {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) break;
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += size_t(r);
        }
        out.resize(got);
        return out;
    }
    std::string readText(size_t n) {
        Bytes b = read(n);
        return std::string(b.begin(), b.end());
    }
    // True when the peer closes (or resets) within ms; bytes before the close are dropped.
    bool closedWithin(int ms = kWaitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        uint8_t buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r <= 0) return true;
        }
        return false;
    }
    // Still open after ms of silence.
    bool openAfter(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

private:
    int fd_;
};

Bytes IdBlock(const std::string& id) {
    Bytes b(250, 0);
    std::string t = "ID:" + id;
    std::copy(t.begin(), t.end(), b.begin());
    return b;
}

Bytes Random(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(g());
    return b;
}

class Repeater : public ::testing::Test {
protected:
    // prefix: a program that runs the repeater (prlimit with a descriptor limit).
    void start(std::vector<std::string> extra = {}, bool verbose = true,
               std::vector<std::string> prefix = {}, const std::string& listen = "127.0.0.1") {
        std::vector<std::string> argv = prefix;
        std::vector<std::string> own = {ServiceBinary("pelorin-repeater"),
                                        "--listen",
                                        listen,
                                        "--viewer-port",
                                        "0",
                                        "--server-port",
                                        "0"};
        argv.insert(argv.end(), own.begin(), own.end());
        if (verbose) argv.push_back("-v");
        if (acceptPlain) argv.push_back("--accept-plain-id");
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<ServiceProcess>(argv);
        std::string line = proc->waitForLine("servers on");
        ASSERT_FALSE(line.empty()) << proc->output();
        viewerPort = PortAfter(line, "viewers on " + listen + ":");
        serverPort = PortAfter(line, "servers on " + listen + ":");
        ASSERT_GT(viewerPort, 0) << line;
        ASSERT_GT(serverPort, 0) << line;
    }
    void TearDown() override {
        if (!proc) return;
        int st = proc->terminate();
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << "no clean exit on SIGTERM\n"
            << proc->output();
    }

    // A viewer that has read the repeater's hello and sent its block.
    std::unique_ptr<Sock> viewer(const std::string& id, const std::string& source = "127.0.0.1") {
        auto v = std::make_unique<Sock>(viewerPort, source);
        EXPECT_EQ(v->readText(12), "RFB 000.000\n");
        EXPECT_TRUE(v->send(IdBlock(id)));
        return v;
    }
    std::unique_ptr<Sock> server(const std::string& id, const std::string& source = "127.0.0.1") {
        auto s = std::make_unique<Sock>(serverPort, source);
        EXPECT_TRUE(s->send(IdBlock(id)));
        return s;
    }
    // A round trip each way shows two ends are joined.
    void expectJoined(Sock& v, Sock& s, const std::string& tag) {
        ASSERT_TRUE(s.send("from server " + tag));
        EXPECT_EQ(v.readText(12 + tag.size()), "from server " + tag);
        ASSERT_TRUE(v.send("from viewer " + tag));
        EXPECT_EQ(s.readText(12 + tag.size()), "from viewer " + tag);
    }
    bool logSays(const std::string& text) { return !proc->waitForLine(text).empty(); }
    long statusKb(const std::string& field) {
        std::ifstream f("/proc/" + std::to_string(proc->pid()) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        return -1;
    }

    std::unique_ptr<ServiceProcess> proc;
    int viewerPort = 0, serverPort = 0;
    // The blocks of these tests carry no token: third-party peers' way.
    bool acceptPlain = true;
};

TEST_F(Repeater, ServerFirstItsEarlyBytesReachTheViewerThenBothWaysAtOnce) {
    start();
    auto s = server("123456789");
    // What a SecureVNC server sends at once, before anyone asked; more than the repeater
    // holds, so the rest waits in the socket until the viewer comes.
    Bytes early = Random(300 * 1024, 1);
    ASSERT_TRUE(s->send(early));
    ASSERT_TRUE(logSays("waits for number 123456789"));
    auto v = viewer("123456789");
    EXPECT_EQ(v->read(early.size()), early);

    // Several megabytes each way at the same time: neither direction may stall the other.
    Bytes down = Random(6 << 20, 2), up = Random(5 << 20, 3);
    Bytes gotUp;
    std::thread t([&] { gotUp = s->read(up.size()); });
    std::thread w([&] { s->send(down); });
    ASSERT_TRUE(v->send(up));
    EXPECT_EQ(v->read(down.size()), down);
    w.join();
    t.join();
    EXPECT_EQ(gotUp, up);

    // The server's last words arrive before the close does.
    ASSERT_TRUE(s->send("bye"));
    ::shutdown(s->fd(), SHUT_WR);
    EXPECT_EQ(v->readText(3), "bye");
    EXPECT_TRUE(v->closedWithin());
}

TEST_F(Repeater, ViewerFirstAndViewerCloseReachesTheServer) {
    start();
    auto v = viewer("42");
    ASSERT_TRUE(logSays("waits for number 42"));
    auto s = server("42");
    expectJoined(*v, *s, "a");
    v.reset();
    EXPECT_TRUE(s->closedWithin());
}

TEST_F(Repeater, NumbersDoNotCross) {
    start();
    auto s1 = server("111111111");
    auto s2 = server("222222222");
    auto v2 = viewer("222222222");
    auto v1 = viewer("111111111");
    expectJoined(*v1, *s1, "one");
    expectJoined(*v2, *s2, "two");
    // Ending one session leaves the other alone.
    s1.reset();
    EXPECT_TRUE(v1->closedWithin());
    expectJoined(*v2, *s2, "still");
}

TEST_F(Repeater, BadBlocksAreDroppedAndOthersKeepWorking) {
    start();
    auto s = server("777");
    auto v = viewer("777");
    expectJoined(*v, *s, "before");

    struct Case {
        const char* what;
        Bytes block;
    };
    Bytes trailing = IdBlock("555");
    trailing[200] = 'x';
    Bytes longId = IdBlock(std::string(33, '1'));
    const Case cases[] = {
        {"garbage", Random(250, 9)},
        {"letters in the number", IdBlock("12a4")},
        {"no number", IdBlock("")},
        {"another keyword",
         [] {
             Bytes b = IdBlock("555");
             b[0] = 'X';
             return b;
         }()},
        {"bytes after the number", trailing},
        {"number too long", longId},
        {"an RFB version instead",
         [] {
             Bytes b(250, 0);
             std::string t = "RFB 003.008\n";
             std::copy(t.begin(), t.end(), b.begin());
             return b;
         }()},
    };
    for (const auto& c : cases) {
        for (bool asViewer : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (asViewer ? " from a viewer" : " from a server"));
            Sock bad(asViewer ? viewerPort : serverPort);
            if (asViewer) {
                EXPECT_EQ(bad.readText(12), "RFB 000.000\n");
            }
            ASSERT_TRUE(bad.send(c.block));
            EXPECT_TRUE(bad.closedWithin());
        }
    }
    // A block cut short, then the close.
    {
        Sock cut(serverPort);
        Bytes b = IdBlock("555");
        b.resize(100);
        ASSERT_TRUE(cut.send(b));
    }
    expectJoined(*v, *s, "after");
    auto s2 = server("555");
    auto v2 = viewer("555");
    expectJoined(*v2, *s2, "new");
}

TEST_F(Repeater, SecondServerForANumberIsTurnedAwayTheFirstKeepsIt) {
    start();
    auto first = server("900000001");
    ASSERT_TRUE(first->send("first"));
    ASSERT_TRUE(logSays("waits for number 900000001"));
    auto second = server("900000001");
    ASSERT_TRUE(second->send("second"));
    EXPECT_TRUE(second->closedWithin());
    auto v = viewer("900000001");
    EXPECT_EQ(v->readText(5), "first");
    expectJoined(*v, *first, "x");
    // The same holds for viewers.
    auto w1 = viewer("900000002");
    ASSERT_TRUE(logSays("waits for number 900000002"));
    auto w2 = viewer("900000002");
    EXPECT_TRUE(w2->closedWithin());
    auto s = server("900000002");
    expectJoined(*w1, *s, "y");
}

TEST_F(Repeater, HalfOpenFloodDropsTheOldestAndServesTheRest) {
    start({"--max-pending", "50", "--preamble-timeout", "600"});
    auto s = server("31");
    auto v = viewer("31");
    expectJoined(*v, *s, "before");

    // Connections that never finish their block, on both ports: some send nothing, some half.
    std::vector<std::unique_ptr<Sock>> flood;
    Bytes half = IdBlock("31");
    half.resize(40);
    for (int i = 0; i < 300; i++) {
        flood.push_back(std::make_unique<Sock>(i % 2 ? viewerPort : serverPort));
        if (i % 3 == 0) flood.back()->send(half);
    }
    // The session made before the flood still relays, and new ones still pair.
    expectJoined(*v, *s, "during");
    auto s2 = server("32");
    auto v2 = viewer("32");
    expectJoined(*v2, *s2, "new");
    // The earliest of the flood were dropped to make room.
    EXPECT_TRUE(flood.front()->closedWithin());
}

TEST_F(Repeater, SlowBlockAndLonelyWaitersTimeOut) {
    start({"--preamble-timeout", "1", "--wait-timeout", "2"});
    Sock silent(serverPort);
    auto lonely = server("5");
    auto lonelyViewer = viewer("6");
    EXPECT_TRUE(silent.closedWithin());
    EXPECT_TRUE(lonely->closedWithin());
    EXPECT_TRUE(lonelyViewer->closedWithin());
    EXPECT_TRUE(logSays("no ID block in time"));
    EXPECT_TRUE(logSays("no partner in time"));
    // A paired session has no such limit.
    auto s = server("7");
    auto v = viewer("7");
    expectJoined(*v, *s, "a");
    EXPECT_TRUE(v->openAfter(3000));
    expectJoined(*v, *s, "b");
}

TEST_F(Repeater, WaitingConnectionsAreBounded) {
    start({"--max-waiting", "3"});
    auto a = server("1");
    auto b = server("2");
    auto c = viewer("3");
    ASSERT_TRUE(logSays("waits for number 3"));
    auto d = server("4");
    EXPECT_TRUE(d->closedWithin());
    EXPECT_TRUE(logSays("too many waiting connections"));
    // The waiting ones still pair, and their places become free again.
    auto va = viewer("1");
    expectJoined(*va, *a, "a");
    auto e = server("4");
    auto ve = viewer("4");
    expectJoined(*ve, *e, "e");
}

TEST_F(Repeater, SigtermEndsSessionsAndTheProcess) {
    start();
    auto s = server("8");
    auto v = viewer("8");
    expectJoined(*v, *s, "a");
    auto waiting = server("9");
    ASSERT_TRUE(logSays("waits for number 9"));
    int st = proc->terminate();
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << proc->output();
    EXPECT_TRUE(v->closedWithin());
    EXPECT_TRUE(s->closedWithin());
    EXPECT_TRUE(waiting->closedWithin());
    proc.reset();
}

TEST_F(Repeater, ArgumentsOutOfRangeAreRefused) {
    for (auto args : std::vector<std::vector<std::string>>{{"--viewer-port", "70000"},
                                                           {"--server-port", "x"},
                                                           {"--max-waiting", "0"},
                                                           {"--bogus"}}) {
        std::vector<std::string> argv = {ServiceBinary("pelorin-repeater")};
        argv.insert(argv.end(), args.begin(), args.end());
        ServiceProcess p(argv);
        int st = p.waitExit(kWaitMs);
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 2) << args[0];
    }
}

// A joined session with no byte either way for the idle time is closed; one that keeps
// talking, however little, is not.
TEST_F(Repeater, IdleJoinedSessionsAreClosed) {
    start({"--idle-timeout", "1"});
    auto quietServer = server("61");
    auto quietViewer = viewer("61");
    expectJoined(*quietViewer, *quietServer, "q");
    auto busyServer = server("62");
    auto busyViewer = viewer("62");
    expectJoined(*busyViewer, *busyServer, "b");
    for (int i = 0; i < 8; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(busyViewer->send("."));
        ASSERT_EQ(busyServer->readText(1), ".");
    }
    EXPECT_TRUE(quietViewer->closedWithin(5000));
    EXPECT_TRUE(quietServer->closedWithin(5000));
    expectJoined(*busyViewer, *busyServer, "still");
    EXPECT_TRUE(logSays("no byte either way for 1 s"));
}

// Connections are capped per address (in any state), joined sessions in all; each cap turns
// away only the connection past it, and a waiting side keeps its place.
TEST_F(Repeater, SessionsAndAddressesAreCapped) {
    start({"--max-sessions", "2", "--max-per-address", "3"}, false);
    auto s1 = server("71", "127.0.0.2");
    auto s2 = server("72", "127.0.0.2");
    auto v1 = viewer("71", "127.0.0.2");
    expectJoined(*v1, *s1, "one");
    Sock fourth(viewerPort, "127.0.0.2");
    EXPECT_TRUE(fourth.closedWithin());
    auto v2 = viewer("72", "127.0.0.3");
    expectJoined(*v2, *s2, "two");
    auto s3 = server("73", "127.0.0.4");
    ASSERT_TRUE(s3->send("early"));
    auto v3 = viewer("73", "127.0.0.5");
    EXPECT_TRUE(v3->closedWithin());
    // A session ends; the waiting server is joined to the next viewer.
    v1.reset();
    EXPECT_TRUE(s1->closedWithin());
    s1.reset();
    std::unique_ptr<Sock> again;
    for (int i = 0; i < 50; i++) {  // the end reaches the repeater a moment later
        again = viewer("73", "127.0.0.5");
        Bytes got = again->read(5, 200);
        if (got.size() == 5) {
            EXPECT_EQ(std::string(got.begin(), got.end()), "early");
            break;
        }
        again.reset();
    }
    ASSERT_TRUE(again);
    expectJoined(*again, *s3, "three");
    EXPECT_TRUE(logSays("refused: per-address limit reached"));
    EXPECT_TRUE(logSays("too many sessions"));
}

// Addresses of one IPv6 /64 share one per-address allowance, as ports of one IPv4 address do;
// another /64 still gets in. In a network of the test's own, with these addresses on lo.
TEST_F(Repeater, OneIpv6NetworkSharesOnePerAddressCap) {
    const std::vector<std::string> crowd = {"2001:db8:1:1::1", "2001:db8:1:1::2", "2001:db8:1:1::3",
                                            "2001:db8:1:1::4"};
    const std::string other = "2001:db8:1:2::1";
    std::vector<std::string> all = crowd;
    all.push_back(other);
    int rc = testnet::inPrivateNetwork(all, [&] {
        start({"--max-per-address", "3"}, false, {}, "::");
        if (HasFatalFailure()) return 1;
        std::vector<std::unique_ptr<Sock>> servers;
        for (size_t i = 0; i < crowd.size(); i++)
            servers.push_back(server(std::to_string(81 + i), crowd[i]));
        EXPECT_TRUE(servers[3]->closedWithin()) << "a fourth address of the same /64";
        Sock sameNet(viewerPort, crowd[3]);
        EXPECT_TRUE(sameNet.closedWithin()) << "a viewer from the same /64";
        for (int i = 0; i < 3; i++) {
            auto v = viewer(std::to_string(81 + i), other);
            expectJoined(*v, *servers[size_t(i)], std::to_string(i));
        }
        EXPECT_TRUE(logSays("refused: per-address limit reached"));
        int st = proc->terminate();
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << proc->output();
        proc.reset();
        return HasFailure() ? 1 : 0;
    });
    if (rc == 77) GTEST_SKIP() << "no private network namespace with IPv6 here";
    EXPECT_EQ(rc, 0);
}

// Bulk transfers grow a session's relay room and its end gives all of it back: under a 1 MiB
// budget, sessions one after another each move megabytes exactly, to a viewer that reads
// slowly (so the relay must wait for it to take more) and back; then the whole budget is free.
TEST_F(Repeater, BulkSessionsOneAfterAnotherKeepWithinTheBudget) {
    start({"--memory-budget", "1"});
    for (int i = 0; i < 6; i++) {
        const std::string id = std::to_string(5000 + i);
        auto s = server(id);
        auto v = viewer(id);
        Bytes down = Random(3 << 20, 10 + unsigned(i)), up = Random(1 << 20, 20 + unsigned(i));
        std::thread w([&] { s->send(down); });
        Bytes got;
        while (got.size() < down.size()) {
            Bytes piece = v->read(std::min<size_t>(64 * 1024, down.size() - got.size()));
            if (piece.empty()) break;
            got.insert(got.end(), piece.begin(), piece.end());
            if (got.size() % (512 * 1024) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        w.join();
        EXPECT_EQ(got, down) << "session " << i;
        ASSERT_TRUE(v->send(up));
        EXPECT_EQ(s->read(up.size()), up) << "session " << i;
        v.reset();
        EXPECT_TRUE(s->closedWithin());
        s.reset();
        ASSERT_TRUE(logSays("number " + id + ": session ended")) << proc->output();
    }
    // All of the budget is free again: it holds 32 sessions at their start size, and room
    // the bulk sessions kept would leave fewer than 20.
    std::vector<std::unique_ptr<Sock>> ends;
    for (int i = 0; i < 20; i++) {
        const std::string id = std::to_string(6000 + i);
        ends.push_back(server(id));
        ends.push_back(viewer(id));
        expectJoined(*ends.back(), *ends[ends.size() - 2], id);
    }
    EXPECT_EQ(proc->output().find("memory budget spent"), std::string::npos) << proc->output();
}

// Without a descriptor to spare for a pipe, a session is relayed through buffers of our own,
// byte for byte like the rest.
TEST_F(Repeater, WithoutDescriptorsForAPipeASessionStillRelays) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    start({}, true, {"/usr/bin/prlimit", "--nofile=40:40"});
    auto s = server("31");
    auto v = std::make_unique<Sock>(viewerPort);
    EXPECT_EQ(v->readText(12), "RFB 000.000\n");
    // Connections without their block take the remaining descriptors.
    std::vector<std::unique_ptr<Sock>> many;
    for (int i = 0; i < 60; i++) many.push_back(std::make_unique<Sock>(serverPort));
    ASSERT_TRUE(logSays("accept failed"));
    ASSERT_TRUE(v->send(IdBlock("31")));
    ASSERT_TRUE(logSays("number 31: relayed through buffers")) << proc->output();
    Bytes down = Random(2 << 20, 7);
    std::thread w([&] { s->send(down); });
    EXPECT_EQ(v->read(down.size()), down);
    w.join();
    expectJoined(*v, *s, "buffers");
}

// Bytes held for servers that wait come out of one memory budget: past it a waiting server is
// read no further (its bytes wait in its socket), so 200 of them sending 64 KiB each cannot
// make the repeater hold 12.5 MiB. Each still hands its viewer every byte.
TEST_F(Repeater, MemoryBudgetBoundsWhatWaitingServersHold) {
    start({"--memory-budget", "1"});
    long before = statusKb("VmRSS");
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<Sock>> servers;
    Bytes early = Random(64 * 1024, 5);
    for (int i = 0; i < 200; i++) {
        servers.push_back(server(std::to_string(800 + i)));
        ASSERT_TRUE(servers.back()->send(early));
    }
    ASSERT_TRUE(logSays("waits for number 999"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long held = statusKb("VmRSS") - before;
    EXPECT_LT(held, 8 * 1024) << "kB while 200 servers wait";
    EXPECT_TRUE(logSays("memory budget spent"));
    for (int i : {0, 100, 199}) {
        auto v = viewer(std::to_string(800 + i));
        EXPECT_EQ(v->read(early.size()), early) << i;
    }
}

// Without -v a flood of half-open connections costs a few log lines and one summary, not a
// line each; the first lines name the version and the limits.
TEST_F(Repeater, FloodsAreLoggedAsASummary) {
    start({"--max-pending", "10", "--max-per-address", "0"}, false);
    std::vector<std::unique_ptr<Sock>> flood;
    for (int i = 0; i < 300; i++) flood.push_back(std::make_unique<Sock>(serverPort));
    // The 290th goes once the last is in: the whole flood has been taken in then.
    EXPECT_TRUE(flood[289]->closedWithin());
    auto s = server("91");
    auto v = viewer("91");
    expectJoined(*v, *s, "a");
    int st = proc->terminate();
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string out = proc->output();
    proc.reset();
    size_t single = 0;
    for (size_t at = 0; (at = out.find("still without its ID block", at)) != std::string::npos;
         at++)
        single++;
    EXPECT_LE(single, 5u) << out;
    EXPECT_NE(out.find("half-open connections (pending list full) from 1 address"),
              std::string::npos)
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("pelorin-repeater [0-9.]+ starting"))) << out;
    EXPECT_NE(out.find("idle session 600 s"), std::string::npos) << out;
    EXPECT_NE(out.find("memory budget 512 MiB"), std::string::npos) << out;
    EXPECT_LT(out.size(), 4096u) << out;
}

// Out of descriptors, the repeater waits before it accepts again, longer each time, instead of
// trying again at once, and says so a few times instead of each time; once descriptors are
// free again it serves as before.
TEST_F(Repeater, OutOfDescriptorsBacksOffQuietly) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
    start({}, false, {"/usr/bin/prlimit", "--nofile=40:40"});
    std::vector<std::unique_ptr<Sock>> many;
    for (int i = 0; i < 80; i++) many.push_back(std::make_unique<Sock>(serverPort));
    ASSERT_TRUE(logSays("accept failed"));
    // Spinning on the listening socket would take a core for as long as this wait lasts.
    double cpuBefore = CpuSeconds(proc->pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(CpuSeconds(proc->pid()) - cpuBefore, 1.0) << "CPU seconds used in 3 s";
    std::string out = proc->output();
    size_t lines = 0;
    for (size_t at = 0; (at = out.find("accept failed", at)) != std::string::npos; at++) lines++;
    EXPECT_LE(lines, 5u) << out;
    many.clear();
    auto s = server("4242");
    auto v = viewer("4242");
    expectJoined(*v, *s, "again");
}

// With a pairing key the repeater joins only the two sides that bring the same token the
// directory granted for the number. The tokens here are made with the directory's own code and
// a key file both would share.
class RepeaterPairing : public Repeater {
protected:
    void TearDown() override {
        Repeater::TearDown();
        if (!keyFile.empty()) std::remove(keyFile.c_str());
    }
    void startWithKey(bool plainToo = false) {
        keyFile = testing::TempDir() + "pairing-" + std::to_string(::getpid()) + ".key";
        Bytes secret = Random(32, 7);
        std::ofstream(keyFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(secret.data()), std::streamsize(secret.size()));
        std::string error;
        ASSERT_TRUE(key.load(keyFile, error)) << error;
        acceptPlain = plainToo;
        start({"--pairing-key", keyFile});
        ASSERT_TRUE(logSays(plainToo ? "plain ID blocks accepted" : "plain ID blocks refused"));
    }
    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::string granted(const std::string& number) const { return key.make(number, now() + 600); }
    std::unique_ptr<Sock> viewerWith(const std::string& block) {
        auto v = std::make_unique<Sock>(viewerPort);
        EXPECT_EQ(v->readText(12), "RFB 000.000\n");
        EXPECT_TRUE(v->send(IdBlock(block)));
        return v;
    }
    std::unique_ptr<Sock> serverWith(const std::string& block) {
        auto s = std::make_unique<Sock>(serverPort);
        EXPECT_TRUE(s->send(IdBlock(block)));
        return s;
    }

    std::string keyFile;
    service::PairingKey key;
};

TEST_F(RepeaterPairing, OnlyTheGrantedTokenJoinsAndOnlyOnce) {
    startWithKey();
    const std::string number = "123456789";
    const std::string token = granted(number);
    service::PairingKey otherKey;
    otherKey.set("a key the directory does not have");
    struct Stranger {
        const char* what;
        std::string block;
        const char* logged;
    };
    const std::vector<Stranger> strangers = {
        {"plain block", number, "without a pairing token"},
        {"made-up token",
         number + ";" + std::string(10, '1') + "." + std::string(32, 'a') + "." +
             std::string(32, 'b'),
         "forged pairing token"},
        {"token of another number", number + ";" + granted("987654321"), "forged pairing token"},
        {"token under another key", number + ";" + otherKey.make(number, now() + 600),
         "forged pairing token"},
        {"expired token", number + ";" + key.make(number, now() - 5), "expired pairing token"},
    };
    for (const Stranger& x : strangers) {
        SCOPED_TRACE(x.what);
        EXPECT_TRUE(viewerWith(x.block)->closedWithin()) << "a stranger's viewer was let wait";
        EXPECT_TRUE(serverWith(x.block)->closedWithin()) << "a stranger's server was let wait";
        EXPECT_TRUE(logSays(x.logged)) << proc->output();
    }

    auto s = serverWith(number + ";" + token);
    auto v = viewerWith(number + ";" + token);
    expectJoined(*v, *s, "granted");

    // While that session runs the token joins nobody else.
    EXPECT_TRUE(viewerWith(number + ";" + token)->closedWithin());
    EXPECT_TRUE(serverWith(number + ";" + token)->closedWithin());
    EXPECT_TRUE(logSays("pairing token already used")) << proc->output();
    expectJoined(*v, *s, "still");

    // After it ends the two may meet again (a new try after a wrong session password), but
    // only up to three sessions in all.
    v.reset();
    s.reset();
    for (int again = 2; again <= 3; again++) {
        SCOPED_TRACE(again);
        std::unique_ptr<Sock> s2, v2;
        // Until the repeater has seen the last session end, the token is still refused.
        for (int i = 0; i < 100 && !v2; i++) {
            s2 = serverWith(number + ";" + token);
            if (s2->closedWithin(100)) continue;
            v2 = viewerWith(number + ";" + token);
        }
        ASSERT_TRUE(v2);
        expectJoined(*v2, *s2, "again");
    }
    EXPECT_TRUE(viewerWith(number + ";" + token)->closedWithin());
}

// Someone who got a token of its own for the number (asked the directory too) and waits first
// is not joined to the side that brings another token.
TEST_F(RepeaterPairing, AnEarlyArrivalWithAnotherTokenIsNotJoined) {
    startWithKey();
    const std::string number = "555000111";
    auto stranger = viewerWith(number + ";" + granted(number));
    ASSERT_TRUE(logSays("waits for number " + number));
    auto s = serverWith(number + ";" + granted(number) /* a second session granted */);
    EXPECT_TRUE(stranger->openAfter(500)) << "the stranger was sent the server's bytes";
    ASSERT_TRUE(s->send("for the stranger?"));
    EXPECT_TRUE(stranger->openAfter(500));
    EXPECT_EQ(proc->output().find("joined"), std::string::npos) << proc->output();
}

// Third-party servers and viewers know no tokens: in compatibility mode plain blocks are
// joined among themselves, while a token still only meets the same token.
TEST_F(RepeaterPairing, CompatibilityModeStillJoinsPlainBlocks) {
    startWithKey(/*plainToo=*/true);
    auto ps = server("424242");
    auto pv = viewer("424242");
    expectJoined(*pv, *ps, "plain");

    const std::string number = "424243";
    const std::string token = granted(number);
    auto ts = serverWith(number + ";" + token);
    auto plainViewer = viewer(number);
    EXPECT_TRUE(plainViewer->openAfter(500));
    ASSERT_TRUE(ts->send("not for plain"));
    EXPECT_TRUE(plainViewer->openAfter(500)) << "a plain viewer met a tokened server";
    auto tv = viewerWith(number + ";" + token);
    EXPECT_EQ(tv->readText(13), "not for plain");
    expectJoined(*tv, *ts, "token");
}

// Without a key nothing can be checked, so a block with a token is refused, not taken as
// plain; and by default a plain block is refused as well.
TEST_F(Repeater, WithoutAKeyTokensAndByDefaultPlainBlocksAreRefused) {
    acceptPlain = false;
    start();
    ASSERT_TRUE(logSays("no pairing key")) << proc->output();
    Bytes b = IdBlock("123456789;1." + std::string(32, 'a') + "." + std::string(32, 'b'));
    auto v = std::make_unique<Sock>(viewerPort);
    EXPECT_EQ(v->readText(12), "RFB 000.000\n");
    ASSERT_TRUE(v->send(b));
    EXPECT_TRUE(v->closedWithin());
    EXPECT_TRUE(logSays("no pairing key here")) << proc->output();
    EXPECT_TRUE(server("123456789")->closedWithin());
    EXPECT_TRUE(logSays("without a pairing token")) << proc->output();
}

// The default ports, in a network namespace of our own so that nothing else can hold them:
// the outer test runs this program again inside `unshare -rn` with only the inner case.
TEST(RepeaterFixedPorts, DefaultPortsInOwnNamespace) {
    if (std::getenv("PELORIN_IN_NETNS")) {
        ServiceProcess p({ServiceBinary("pelorin-repeater"), "--accept-plain-id"});
        std::string line = p.waitForLine("servers on");
        ASSERT_NE(line.find("viewers on 0.0.0.0:5901, servers on 0.0.0.0:5500"), std::string::npos)
            << p.output();
        Sock s(5500);
        ASSERT_TRUE(s.send(IdBlock("123456789")));
        ASSERT_TRUE(s.send("hello"));
        Sock v(5901);
        EXPECT_EQ(v.readText(12), "RFB 000.000\n");
        ASSERT_TRUE(v.send(IdBlock("123456789")));
        EXPECT_EQ(v.readText(5), "hello");
        int st = p.terminate();
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << p.output();
        return;
    }
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    ServiceProcess ns({"/usr/bin/unshare", "-rn", "/bin/sh", "-c",
                       "ip link set lo up && PELORIN_IN_NETNS=1 exec \"$0\" "
                       "--gtest_filter=RepeaterFixedPorts.DefaultPortsInOwnNamespace",
                       self});
    int st = ns.waitExit(120000);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << ns.output();
    EXPECT_NE(ns.output().find("[  PASSED  ] 1 test"), std::string::npos) << ns.output();
}

}  // namespace
