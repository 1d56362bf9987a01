// pelorin-repeater under load, three measurements in one run:
//  1. Lock-step replay of a recorded session (a full 1920 x 1080 frame and its updates): the
//     server sends the next update only after the client's 10-byte request, the client reads
//     the update's bytes in full. Direct over loopback, then through the repeater; frames per
//     second of each and their ratio. Bytes only, no decoding, so the repeater's cost is not
//     hidden behind the decoder's.
//  2. Many relayed sessions at once: each pair does lock-step rounds (16 KiB down, a request
//     up); rounds per second over all and the repeater's resident memory.
//  3. Many servers waiting at once, each having sent 1 KiB before any viewer came (held by the
//     repeater); the repeater's resident memory.
//
// Usage: bench_repeater [--encoding N] [--steps N] [--runs N] [--sessions N] [--waiting N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchReplay.h"
#include "BenchStreams.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/SessionDriver.h"

namespace {

using Clk = std::chrono::steady_clock;

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " +
                                 strerror(errno));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int listenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
        throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

std::vector<uint8_t> idBlock(const std::string& id) {
    std::vector<uint8_t> b(250, 0);
    std::string t = "ID:" + id;
    std::copy(t.begin(), t.end(), b.begin());
    return b;
}

// The repeater as its own process, with its log read for the ports it took.
class RepeaterProcess {
public:
    RepeaterProcess() {
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(p[1], 2);
            close(p[0]);
            execl(PELORIN_REPEATER, PELORIN_REPEATER, "--listen", "127.0.0.1", "--viewer-port", "0",
                  "--server-port", "0", "--max-waiting", "100000", "--max-pending", "100000", "-q",
                  "--accept-plain-id", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(p[1]);
        std::string log;
        char c;
        while (log.find("servers on") == std::string::npos || log.back() != '\n') {
            if (read(p[0], &c, 1) != 1) throw std::runtime_error("repeater did not start: " + log);
            log += c;
        }
        logFd_ = p[0];
        viewerPort = portAfter(log, "viewers on 127.0.0.1:");
        serverPort = portAfter(log, "servers on 127.0.0.1:");
    }
    ~RepeaterProcess() {
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        close(logFd_);
    }
    // Resident and peak resident memory in MB.
    std::pair<double, double> rssMb() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        double rss = 0, hwm = 0;
        while (std::getline(f, line)) {
            if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
            if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024;
        }
        return {rss, hwm};
    }
    int viewerPort = 0, serverPort = 0;

private:
    static int portAfter(const std::string& s, const std::string& key) {
        return std::stoi(s.substr(s.find(key) + key.size()));
    }
    pid_t pid_ = -1;
    int logFd_ = -1;
};

// Measurement 1. The server writes update i after the client's i-th request.
double LockStep(const std::vector<Bytes>& updates, RepeaterProcess* rep) {
    int port = 0;
    int lfd = listenLoopback(port);
    std::atomic<bool> ok{true};
    std::thread server([&] {
        int s;
        if (rep) {
            s = connectLoopback(rep->serverPort);
            auto b = idBlock("123456789");
            WriteAll(s, b.data(), b.size());
        } else {
            pollfd pf{lfd, POLLIN, 0};
            poll(&pf, 1, 60000);
            s = accept(lfd, nullptr, nullptr);
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        uint8_t req[10];
        for (const auto& u : updates)
            if (!ReadAll(s, req, 10) || !WriteAll(s, u.data(), u.size())) ok = false;
        close(s);
    });
    int c;
    if (rep) {
        c = connectLoopback(rep->viewerPort);
        uint8_t hello[12];
        ReadAll(c, hello, 12);
        auto b = idBlock("123456789");
        WriteAll(c, b.data(), b.size());
    } else {
        c = connectLoopback(port);
    }
    uint8_t req[10] = {3, 1, 0, 0, 0, 0, 7, 128, 4, 56};
    Bytes buf;
    auto t0 = Clk::now();
    for (const auto& u : updates) {
        buf.resize(u.size());
        if (!WriteAll(c, req, 10) || !ReadAll(c, buf.data(), buf.size())) ok = false;
    }
    double secs = std::chrono::duration<double>(Clk::now() - t0).count();
    close(c);
    server.join();
    close(lfd);
    if (!ok) throw std::runtime_error("lock-step replay failed");
    return double(updates.size()) / secs;
}

// The server side of a lock-step replay on a connected socket (as bench_session serves it):
// handshake without security, then each update after the next request. Seconds from the
// first request to the one after the last update (total negative on failure), and to the
// second request (the full frame alone).
struct ReplayTimes {
    double total = -1, first = -1;
};
ReplayTimes ServeReplay(int c, const Recording& rec, const std::vector<Bytes>& updates) {
    ReplayTimes t;
    if (!ServeHandshake(c, rec)) return t;
    size_t next = 0;
    Clk::time_point start;
    for (;;) {
        int type = ReadClientMessage(c);
        if (type < 0) return t;
        if (type != 3) continue;
        if (next == 0) start = Clk::now();
        if (next == 1) t.first = std::chrono::duration<double>(Clk::now() - start).count();
        if (next == updates.size()) {
            t.total = std::chrono::duration<double>(Clk::now() - start).count();
            return t;
        }
        if (!WriteAll(c, updates[next].data(), updates[next].size())) return t;
        next++;
    }
}

// Measurement 1b: our session driver decodes the replay, direct or through the repeater.
ReplayTimes Decoded(const Recording& rec, const std::vector<Bytes>& updates, RepeaterProcess* rep) {
    int port = 0;
    int lfd = listenLoopback(port);
    ReplayTimes times;
    HeadlessHost host;
    host.statusWindows = false;
    ManualClock clock;  // skips the pause before the first request
    ConnectionSettings bean;
    bean.address = "127.0.0.1";
    bean.port = rep ? rep->viewerPort : port;
    if (rep) bean.repeaterId = "123456789";
    bean.secureVnc = false;
    bean.colorModel = rec.model;
    bean.encoding = rec.encoding;
    std::thread server([&] {
        int c;
        if (rep) {
            c = connectLoopback(rep->serverPort);
            auto id = idBlock("123456789");
            WriteAll(c, id.data(), id.size());
        } else {
            pollfd pf{lfd, POLLIN, 0};
            if (poll(&pf, 1, 60000) <= 0) return;
            c = accept(lfd, nullptr, nullptr);
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        times = ServeReplay(c, rec, updates);
        close(c);
    });
    SessionDriver canvas(&host, nullptr, clock);
    canvas.initialize(&bean);
    server.join();
    // With ZRLE the driver asks for the next update before it has drawn the last rectangle,
    // so the replay can end while the last update is still being decoded.
    host.waitUntil([&] { return host.frames >= int(updates.size()); }, 10000);
    canvas.closeConnection(true);
    canvas.isTaskCanceled = true;
    close(lfd);
    if (times.total <= 0 || host.frames < int(updates.size()))
        throw std::runtime_error("decoded replay failed");
    return times;
}

// Measurement 2: n pairs, rounds of 16 KiB down and 10 bytes up, spread over threads.
void ManySessions(RepeaterProcess& rep, int n, int rounds) {
    struct Pair {
        int v = -1, s = -1;
    };
    std::vector<Pair> pairs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        auto id = idBlock(std::to_string(100000000 + i));
        pairs[size_t(i)].s = connectLoopback(rep.serverPort);
        WriteAll(pairs[size_t(i)].s, id.data(), id.size());
        pairs[size_t(i)].v = connectLoopback(rep.viewerPort);
        uint8_t hello[12];
        ReadAll(pairs[size_t(i)].v, hello, 12);
        WriteAll(pairs[size_t(i)].v, id.data(), id.size());
    }
    const size_t down = 16 * 1024;
    const int threads = 4;
    std::atomic<bool> ok{true};
    auto t0 = Clk::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            std::vector<uint8_t> payload(down, uint8_t(t)), buf(down);
            for (int r = 0; r < rounds; r++)
                for (int i = t; i < n; i += threads) {
                    auto& p = pairs[size_t(i)];
                    if (!WriteAll(p.s, payload.data(), down) || !ReadAll(p.v, buf.data(), down) ||
                        !WriteAll(p.v, payload.data(), 10) || !ReadAll(p.s, buf.data(), 10))
                        ok = false;
                }
        });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clk::now() - t0).count();
    auto [rss, hwm] = rep.rssMb();
    std::printf(
        "%d sessions relaying: %.0f rounds/s (%.1f MB/s down), repeater RSS %.1f MB "
        "(peak %.1f MB)%s\n",
        n, double(n) * rounds / secs, double(n) * rounds * down / secs / 1e6, rss, hwm,
        ok ? "" : "  [FAILED]");
    for (auto& p : pairs) {
        close(p.v);
        close(p.s);
    }
}

// Measurement 3: n servers waiting, 1 KiB held for each.
void ManyWaiting(RepeaterProcess& rep, int n) {
    std::vector<int> fds;
    std::vector<uint8_t> early(1024, 0x55);
    for (int i = 0; i < n; i++) {
        auto id = idBlock(std::to_string(200000000 + i));
        int s = connectLoopback(rep.serverPort);
        WriteAll(s, id.data(), id.size());
        WriteAll(s, early.data(), early.size());
        fds.push_back(s);
    }
    // Let the repeater take in the last blocks; then one more pair shows it still answers.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto id = idBlock(std::to_string(200000000 + n / 2));
    int v = connectLoopback(rep.viewerPort);
    uint8_t hello[12];
    bool ok = ReadAll(v, hello, 12) && WriteAll(v, id.data(), id.size());
    std::vector<uint8_t> got(early.size());
    ok = ok && ReadAll(v, got.data(), got.size()) && got == early;
    auto [rss, hwm] = rep.rssMb();
    std::printf(
        "%d servers waiting with 1 KiB held each: repeater RSS %.1f MB (peak %.1f MB); "
        "a viewer for one of them got its bytes: %s\n",
        n, rss, hwm, ok ? "yes" : "NO");
    close(v);
    for (int fd : fds) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    int encoding = 16, steps = 40, runs = 15, sessions = 1000, waiting = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        int v = std::stoi(argv[i + 1]);
        if (a == "--encoding") encoding = v;
        if (a == "--steps") steps = v;
        if (a == "--runs") runs = v;
        if (a == "--sessions") sessions = v;
        if (a == "--waiting") waiting = v;
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);

    Recording rec = RecordFromTestServer(1920, 1080, C24bit, encoding, steps);
    std::vector<Bytes> updates;
    for (size_t i = 0; i < rec.updates.size(); i++)
        updates.push_back(UpdateStream(rec, false, i, i + 1));
    std::printf("recorded %zu updates, %.1f MB, encoding %d\n", updates.size(),
                double(rec.bytes()) / 1e6, encoding);

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // Direct and relayed runs alternate, so that a change in the machine's load hits both. A
    // 41-update replay lasts some 30 ms, so one hiccup moves a run by tens of percent: many
    // runs, medians, and one pair first that is not counted (first touches of the heap,
    // the repeater's first session).
    Decoded(rec, updates, nullptr);
    {
        RepeaterProcess warm;
        Decoded(rec, updates, &warm);
    }
    std::vector<double> direct, relayed, directDec, relayedDec, directFirst, relayedFirst,
        directRest, relayedRest;
    const double n = double(updates.size());
    for (int i = 0; i < runs; i++) {
        RepeaterProcess rep;
        for (RepeaterProcess* r : {static_cast<RepeaterProcess*>(nullptr), &rep}) {
            ReplayTimes t = Decoded(rec, updates, r);
            (r ? relayedDec : directDec).push_back(n / t.total);
            (r ? relayedFirst : directFirst).push_back(t.first * 1000);
            (r ? relayedRest : directRest).push_back((n - 1) / (t.total - t.first));
        }
        direct.push_back(LockStep(updates, nullptr));
        relayed.push_back(LockStep(updates, &rep));
    }
    double d = median(directDec), rl = median(relayedDec);
    std::printf(
        "lock-step replay decoded by our session driver, median of %d: direct %.0f fps, "
        "through the repeater %.0f fps (%.1f %% of direct)\n",
        runs, d, rl, 100.0 * rl / d);
    std::printf(
        "  of which the full frame: direct %.2f ms, through the repeater %.2f ms; the %d updates "
        "after it: direct %.0f fps, through the repeater %.0f fps (%.1f %%)\n",
        median(directFirst), median(relayedFirst), int(n) - 1, median(directRest),
        median(relayedRest), 100.0 * median(relayedRest) / median(directRest));
    d = median(direct);
    rl = median(relayed);
    std::printf(
        "lock-step replay, bytes only, median of %d: direct %.0f fps, through the "
        "repeater %.0f fps (%.1f %% of direct)\n",
        runs, d, rl, 100.0 * rl / d);

    if (sessions > 0) {
        RepeaterProcess rep;
        ManySessions(rep, sessions, 20);
    }
    if (waiting > 0) {
        RepeaterProcess rep;
        ManyWaiting(rep, waiting);
    }
    return 0;
}
