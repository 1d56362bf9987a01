// Soak: the directory service and the repeater, both with their default limits, under an
// honest load (registrations, polls, session requests with a repeater session each, reports)
// while a few addresses attack them the ways a review found: reports never read, lines that
// never end, floods of session requests, registrations, key exchanges and garbage, servers
// holding bytes while they wait, half-open floods and pairs pushing both ways. Every sample
// records the honest latencies, both services' resident memory, the disk the directory uses
// and what both have logged; the table shows how these move from the start to the end.
//
//   bench_soak [--minutes N] [--sample-seconds S] [--no-attacks]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "DirTestSupport.h"

using namespace dirtest;

namespace {

struct Config {
    double minutes = 30;
    int sampleSeconds = 10;
    bool attacks = true;  // false: the honest load alone, to compare
};

std::atomic<bool> gStop{false};

bool running() {
    return !gStop.load();
}

void pause(int ms) {
    for (int waited = 0; waited < ms && running(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, ms - waited)));
}

// A plain socket from a chosen loopback source; -1 when it cannot connect.
int dialFrom(const std::string& source, int port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops until every byte is written, since send may accept only part. MSG_NOSIGNAL makes a
// peer-closed socket return false instead of raising SIGPIPE. Any error or zero-byte write, EINTR
// included, ends with false.
bool sendAll(int fd, const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The `ms` timeout applies to each wait for data, not to the whole read, so a slow trickle can
// take longer than `ms` in total. It returns false on a timeout, a poll error or the peer closing
// before `n` bytes have arrived.
bool recvAll(int fd, void* data, size_t n, int ms) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, ms) <= 0) return false;
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Builds a fixed 250-byte block: "ID:" followed by the id, with the rest left zero.
std::vector<uint8_t> idBlock(const std::string& id) {
    std::vector<uint8_t> b(250, 0);
    std::string t = "ID:" + id;
    std::copy(t.begin(), t.end(), b.begin());
    return b;
}

// Returns the number after "<field>:" on the first line that starts with it. std::stol skips the
// leading blanks and stops at the " kB" suffix, so "VmRSS:   51200 kB" gives 51200. It returns -1
// when the file or the field is missing.
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Open descriptors: the slots a service holds (connections, listeners, files).
long openDescriptors(pid_t pid) {
    // Counts the entries in /proc/<pid>/fd. Any iteration error gives -1, which the final maxima
    // ignore because they start at 0.
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        n++;
    return ec ? -1 : n;
}

// Sums the sizes of regular files in `dir` whose names begin with `prefix`. A missing directory
// leaves the iterator empty and gives 0.
long folderBytes(const std::string& dir, const std::string& prefix) {
    long total = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0 && e.is_regular_file(ec))
            total += long(e.file_size(ec));
    return total;
}

// Honest latencies, in milliseconds, per kind, for the current sample.
class Latencies {
public:
    // Each figure goes both into its kind's list and into the flat list that feeds the per-sample
    // percentiles.
    void add(const std::string& kind, double ms) {
        std::lock_guard<std::mutex> lock(m_);
        now_[kind].push_back(ms);
        all_.push_back(ms);
    }
    // Takes the sample's figures and starts a new one.
    std::map<std::string, std::vector<double>> take(std::vector<double>& all) {
        // Clearing after the move gives empty containers for the next sample, because moved-from
        // standard containers are only valid, not guaranteed empty.
        std::lock_guard<std::mutex> lock(m_);
        auto out = std::move(now_);
        now_.clear();
        all = std::move(all_);
        all_.clear();
        return out;
    }

private:
    std::mutex m_;
    std::map<std::string, std::vector<double>> now_;
    std::vector<double> all_;
};

// Takes `v` by value so the sort leaves the caller's data alone. The index is the nearest rank:
// with five values, p 0.99 gives 0.99*4+0.5 = 4.46, which is index 4, the maximum; p 0.5 gives
// 2.5, which is index 2. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A repeater session as the two sides run one: server and viewer name the number, then
// `rounds` round trips of 1 KiB; the latency of each round trip is recorded.
bool repeaterSession(int viewerPort, int serverPort, const std::string& number, int rounds,
                     Latencies& lat) {
    // The server side names the number first. The viewer then waits up to 10 s for 12 bytes before
    // naming the same number, so the viewer's wait is what confirms the repeater has seen the
    // server.
    int s = dialFrom("127.0.1.200", serverPort), v = dialFrom("127.0.1.201", viewerPort);
    bool ok = s >= 0 && v >= 0;
    auto block = idBlock(number);
    char hello[12];
    ok = ok && sendAll(s, block.data(), block.size()) && recvAll(v, hello, 12, 10000) &&
         sendAll(v, block.data(), block.size());
    std::vector<char> out(1024, 'x'), in(1024);
    // Each round sends 1 KiB from viewer to server and then 1 KiB back, timed together. Only
    // completed rounds are recorded, and the first failure stops the session.
    for (int i = 0; i < rounds && ok; i++) {
        auto t = Clock::now();
        ok = sendAll(v, out.data(), out.size()) && recvAll(s, in.data(), in.size(), 10000) &&
             sendAll(s, out.data(), out.size()) && recvAll(v, in.data(), in.size(), 10000);
        if (ok) lat.add("repeater round trip", msSince(t));
    }
    // Each side is closed only if it was opened, so a failed dial on one side does not leak the
    // other.
    if (s >= 0) ::close(s);
    if (v >= 0) ::close(v);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Consumes the next argument by advancing `i`. A flag given last without its value exits
        // with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: missing value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--minutes")
            cfg.minutes = std::stod(value());
        else if (a == "--sample-seconds")
            cfg.sampleSeconds = std::max(1, std::stoi(value()));
        else if (a == "--no-attacks")
            cfg.attacks = false;
        else {
            std::fprintf(stderr,
                         "usage: bench_soak [--minutes N] [--sample-seconds S] [--no-attacks]\n");
            // Any unknown argument prints the usage. Only -h and --help then exit with 0.
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    rlimit rl{};
    // The soft descriptor limit is raised to the hard one because the hostile threads alone hold
    // several hundred sockets at once.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Without this, a write to a socket a service has closed would end the whole process unless
    // that write used MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);

    std::string dir = makeTempDir("soak");
    // Both with their defaults: the bounds under test are the ones an operator gets.
    Service directory(dir);
    std::string repLog = dir + "/repeater.log";
    Process repeaterProc(
        {std::string(PELORIN_BINARY_DIR) + "/bin/pelorin-repeater", "--listen", "127.0.0.1",
         "--viewer-port", "0", "--server-port", "0", "--accept-plain-id"},
        repLog);
    int viewerPort = 0, serverPort = 0;
    for (int i = 0; i < 200 && serverPort == 0; i++) {
        std::string log = readText(repLog);
        size_t at = log.find("viewers on 127.0.0.1:");
        size_t at2 = log.find("servers on 127.0.0.1:");
        if (at != std::string::npos && at2 != std::string::npos &&
            log.find('\n', at2) != std::string::npos) {
            viewerPort = std::stoi(log.substr(at + 21));
            serverPort = std::stoi(log.substr(at2 + 21));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (serverPort == 0) {
        std::fprintf(stderr, "the repeater did not start:\n%s", readText(repLog).c_str());
        return 1;
    }
    const std::string pub = directory.publicKey();
    Latencies lat;
    // honestErrors feeds the error column and is cumulative across samples. attackRequests only
    // counts what the hostile threads sent, whether or not it was answered.
    std::atomic<uint64_t> honestErrors{0}, attackRequests{0};
    std::mutex errorsMutex;
    std::map<std::string, uint64_t> errorKinds;
    // Called from many threads. The counter is atomic, and the per-kind map needs its own mutex.
    auto failed = [&](const std::string& what) {
        honestErrors++;
        std::lock_guard<std::mutex> lock(errorsMutex);
        errorKinds[what]++;
    };
    std::vector<std::thread> threads;

    // ---- Honest load.
    // 200 users on 20 addresses: registered once, each polls every 2 s on its connection.
    std::mutex numbersMutex;
    // Filled only after each polling thread has finished registering, so the admin and flood
    // threads find it empty for a while and wait or fall back until then.
    std::vector<std::string> numbers;
    // Four threads of 50 users each. The source is 127.0.1.(1 + (t*50+u) % 20); for example t=1,
    // u=3 gives 53 % 20 = 13, which is 127.0.1.14.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<Client>> users;
            std::vector<std::string> mine;
            for (int u = 0; u < 50 && running(); u++) {
                std::string src = "127.0.1." + std::to_string(1 + (t * 50 + u) % 20);
                auto c = std::make_unique<Client>(directory.port(), src);
                c->handshake(pub);
                std::string n = registerUser(*c);
                // A failed registration is skipped before anything is stored, so `users[u]` and
                // `mine[u]` always stay aligned.
                if (n.empty()) {
                    failed("registration of a polling user");
                    continue;
                }
                mine.push_back(n);
                users.push_back(std::move(c));
            }
            {
                std::lock_guard<std::mutex> lock(numbersMutex);
                numbers.insert(numbers.end(), mine.begin(), mine.end());
            }
            while (running()) {
                auto round = Clock::now();
                for (size_t u = 0; u < users.size() && running(); u++) {
                    auto t0 = Clock::now();
                    users[u]->send(std::string(kPoll) + ";" + mine[u]);
                    // A push may come first; the poll's answer is the next kPoll line.
                    auto a = users[u]->recv(10000);
                    if (!a)
                        failed("poll without an answer");
                    else
                        lat.add("poll", msSince(t0));
                    // Spacing the polls by 2000 ms divided by the user count makes each user poll
                    // about every 2 s plus answer time; with 50 users that is one poll every 40
                    // ms.
                    pause(2000 / int(users.size()));
                }
                (void)round;
            }
        });
    // New users: a fresh connection, key exchange and registration, five a second.
    threads.emplace_back([&] {
        int i = 0;
        while (running()) {
            auto t0 = Clock::now();
            try {
                Client c(directory.port(), "127.0.1." + std::to_string(30 + i++ % 20));
                c.handshake(pub);
                // A poll without a number is answered at once: the time up to its answer is
                // the connection and the key exchange, the rest the registration.
                c.send(std::string(kPoll) + ";");
                bool keyed = c.recv(30000).has_value();
                double keyMs = msSince(t0);
                auto t1 = Clock::now();
                // Only a nine-character number counts as a registration. All three latencies are
                // recorded only on success, and a failure records none of them.
                if (keyed && registerUser(c).size() == 9) {
                    lat.add("new user (connect, key, register)", msSince(t0));
                    lat.add("  of which connect and key exchange", keyMs);
                    lat.add("  of which registration", msSince(t1));
                } else {
                    failed("new user not registered");
                }
            } catch (const std::exception& e) {
                failed(std::string("new user: ") + e.what());
            }
            pause(200);
        }
    });
    // Admins: a session request every 2 s (with a repeater session of 10 round trips) and a
    // report every 10 s.
    threads.emplace_back([&] {
        std::mt19937 rng(7);
        int i = 0;
        while (running()) {
            std::string number;
            {
                std::lock_guard<std::mutex> lock(numbersMutex);
                if (!numbers.empty()) number = numbers[rng() % numbers.size()];
            }
            if (number.empty()) {
                pause(200);
                continue;
            }
            try {
                auto c = std::make_unique<Client>(directory.port(),
                                                  "127.0.1." + std::to_string(60 + i % 10));
                c->handshake(pub);
                auto t0 = Clock::now();
                c->send(setRequest(number, "127.0.0.1"));
                auto a = c->recv(10000);
                if (a && F(*a, 2) == "ID_OK")
                    lat.add("session request", msSince(t0));
                else
                    failed("session request answered " + (a ? F(*a, 2) : std::string("nothing")));
                // Reports go out on every fifth iteration; with the 2 s pause that is about every
                // 10 s.
                if (i % 5 == 0) {
                    t0 = Clock::now();
                    c->send("GET_REPORT;0;0;pelorin_conn_log;");
                    a = c->recv(10000);
                    if (a && F(*a, 2) == "OK")
                        lat.add("report", msSince(t0));
                    else
                        failed("report answered " + (a ? F(*a, 2) : std::string("nothing")));
                }
            } catch (const std::exception& e) {
                failed(std::string("admin: ") + e.what());
            }
            // The repeater session runs even when the directory request failed. The numbers start
            // at 5100000 and grow by one each iteration, so no two honest sessions share one.
            if (!repeaterSession(viewerPort, serverPort, std::to_string(5100000 + i), 10, lat))
                failed("repeater session");
            i++;
            pause(2000);
        }
    });

    if (cfg.attacks) {
        // ---- Attacks on the directory.
        // Reports asked for again and again and never read, from 127.0.2.1; its report grows as
        // it asks for sessions.
        threads.emplace_back([&] {
            std::vector<std::unique_ptr<Client>> greedy;
            int n = 0;
            while (running()) {
                std::string number;
                {
                    std::lock_guard<std::mutex> lock(numbersMutex);
                    if (!numbers.empty()) number = numbers[size_t(n) % numbers.size()];
                }
                try {
                    if (!number.empty()) {
                        Client rows(directory.port(), "127.0.2.1");
                        rows.handshake(pub);
                        for (int k = 0; k < 5; k++)
                            rows.send(setRequest(number, std::string(200, 'r')));
                        attackRequests += 5;
                    }
                    greedy.erase(greedy.begin(),
                                 greedy.begin() + long(std::min<size_t>(greedy.size(), 20)));
                    for (int k = 0; k < 20; k++) {
                        auto c = std::make_unique<Client>(directory.port(), "127.0.2.1");
                        int small = 4096;
                        ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                        c->handshake(pub);
                        for (int r = 0; r < 20; r++) c->send("GET_REPORT;0;0;pelorin_conn_log;");
                        attackRequests += 20;
                        greedy.push_back(std::move(c));
                    }
                } catch (const std::exception&) {
                }
                n++;
                pause(2000);
            }
        });
        // Lines that never end: a byte every 2 s, and 200 KiB halves, from 127.0.2.2.
        threads.emplace_back([&] {
            // Keeps up to 150 connections open, none of which ever sends a line end. Every third
            // one opens with 200 KiB of '7' after a comma, and every 2 s each one gets one more
            // byte. Connections whose send fails are closed, erased and replaced by the refill
            // loop.
            std::vector<int> fds;
            while (running()) {
                for (int& fd : fds) {
                    if (fd >= 0 && !sendAll(fd, "7", 1)) {
                        ::close(fd);
                        fd = -1;
                    }
                }
                std::erase(fds, -1);
                while (fds.size() < 150 && running()) {
                    int fd = dialFrom("127.0.2.2", directory.port());
                    if (fd < 0) break;
                    std::string start =
                        fds.size() % 3 == 0 ? "," + std::string(200 * 1024, '7') : ",";
                    sendAll(fd, start.data(), start.size());
                    attackRequests++;
                    fds.push_back(fd);
                }
                pause(2000);
            }
            for (int fd : fds) ::close(fd);
        });
        // Floods of session requests and registrations from 127.0.2.3, key exchanges from
        // 127.0.2.4 and .5, garbage from 127.0.2.6: as fast as the service answers.
        threads.emplace_back([&] {
            // Each request waits for its answer, so the rate is set by the service. Even k sends a
            // session request and odd k a registration, up to 200 per connection. A missing answer
            // ends the connection and a new one is made. Before any number is registered, the
            // fixed "123456789" is used.
            while (running()) {
                try {
                    Client c(directory.port(), "127.0.2.3");
                    c.handshake(pub);
                    std::string number;
                    {
                        std::lock_guard<std::mutex> lock(numbersMutex);
                        if (!numbers.empty()) number = numbers.front();
                    }
                    for (int k = 0; k < 200 && running(); k++) {
                        c.send(
                            k % 2 ? std::string(kUser) + ";2.2;L0600;FLOOD"
                                  : setRequest(number.empty() ? "123456789" : number, "x.example"));
                        if (!c.recv(10000)) break;
                        attackRequests++;
                    }
                } catch (const std::exception&) {
                    pause(100);
                }
            }
        });
        for (int a = 4; a <= 5; a++)
            threads.emplace_back([&, a] {
                RsaKey rsa;
                rsa.loadPublicKeyPem(pub, 2);
                std::string line =
                    dirproto::encipher("", dirproto::timeStampPrefix() + "SESSION_KEY;" +
                                               rsa.encryptString(dirproto::randomKey(32))) +
                    "\r\n";
                while (running()) {
                    int fd = dialFrom("127.0.2." + std::to_string(a), directory.port());
                    if (fd < 0) {
                        pause(10);
                        continue;
                    }
                    sendAll(fd, line.data(), line.size());
                    attackRequests++;
                    char b;
                    pollfd pf{fd, POLLIN, 0};
                    ::poll(&pf, 1, 5);
                    (void)::recv(fd, &b, 1, MSG_DONTWAIT);
                    ::close(fd);
                    pause(1);  // about a thousand a second from each address
                }
            });
        threads.emplace_back([&] {
            // Forty lines of 20 bytes each (18 characters plus CRLF) give 800 bytes per
            // connection, counted as 40 requests. Up to 256 bytes of any reply within 100 ms are
            // read, then the socket is closed.
            std::string garbage;
            for (int i = 0; i < 40; i++) garbage += ",1,2,3,4,5,6,7,8,9\r\n";
            while (running()) {
                int fd = dialFrom("127.0.2.6", directory.port());
                if (fd < 0) {
                    pause(10);
                    continue;
                }
                sendAll(fd, garbage.data(), garbage.size());
                attackRequests += 40;
                char b[256];
                pollfd pf{fd, POLLIN, 0};
                ::poll(&pf, 1, 100);
                (void)::recv(fd, b, sizeof b, MSG_DONTWAIT);
                ::close(fd);
                pause(1);
            }
        });

        // ---- Attacks on the repeater.
        // Servers that wait with 64 KiB each (127.0.2.7), and half-open connections (127.0.2.8).
        threads.emplace_back([&] {
            // Holds up to 250 server-side connections on 127.0.2.7. Each names its own number from
            // 900000000 upward and sends up to 64 KiB without blocking, so part of it may stay
            // unsent. None ever gets a viewer.
            std::vector<int> fds;
            std::vector<char> early(64 * 1024, 'e');
            int serial = 0;
            while (running()) {
                while (fds.size() < 250 && running()) {
                    int fd = dialFrom("127.0.2.7", serverPort);
                    if (fd < 0) break;
                    auto block = idBlock(std::to_string(900000000 + serial++));
                    sendAll(fd, block.data(), block.size());
                    int flags = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof flags);
                    ::send(fd, early.data(), early.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    attackRequests++;
                    fds.push_back(fd);
                }
                pause(1000);
                // The repeater drops them after its wait time-out: make new ones.
                for (int& fd : fds) {
                    char b;
                    pollfd pf{fd, POLLIN, 0};
                    // Only a readable socket whose recv returns 0 or an error is treated as
                    // dropped and replaced. A socket with no data stays in the set.
                    if (::poll(&pf, 1, 0) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) {
                        ::close(fd);
                        fd = -1;
                    }
                }
                std::erase(fds, -1);
            }
            for (int fd : fds) ::close(fd);
        });
        threads.emplace_back([&] {
            while (running()) {
                std::vector<int> fds;
                for (int k = 0; k < 300 && running(); k++) {
                    int fd = dialFrom("127.0.2.8", k % 2 ? viewerPort : serverPort);
                    if (fd >= 0) fds.push_back(fd);
                    attackRequests++;
                }
                pause(1000);
                for (int fd : fds) ::close(fd);
            }
        });
        // 100 pairs (127.0.2.9 and .10) pushing 64 KiB both ways four times a second each.
        threads.emplace_back([&] {
            // A matched server and viewer connection set up the same way as in repeaterSession.
            // Numbers start at 800000000, so they never meet the honest or waiting ranges.
            struct Pair {
                int s = -1, v = -1;
            };
            std::vector<Pair> pairs;
            std::vector<char> chunk(64 * 1024, 'p'), sink(256 * 1024);
            int serial = 0;
            while (running()) {
                while (pairs.size() < 100 && running()) {
                    std::string id = std::to_string(800000000 + serial++);
                    Pair p{dialFrom("127.0.2.9", serverPort), dialFrom("127.0.2.10", viewerPort)};
                    auto block = idBlock(id);
                    char hello[12];
                    // A failed setup closes whichever sides opened and leaves the refill loop, so
                    // the existing pairs still get their push this round and the refill is retried
                    // later.
                    if (p.s < 0 || p.v < 0 || !sendAll(p.s, block.data(), block.size()) ||
                        !recvAll(p.v, hello, 12, 5000) ||
                        !sendAll(p.v, block.data(), block.size())) {
                        if (p.s >= 0) ::close(p.s);
                        if (p.v >= 0) ::close(p.v);
                        pause(100);
                        break;
                    }
                    pairs.push_back(p);
                }
                // Each side gets a non-blocking 64 KiB send, and whatever has already arrived is
                // drained. A partial send simply drops the rest, so the pressure is about 64 KiB
                // each way every 250 ms per pair.
                for (auto& p : pairs) {
                    for (int fd : {p.s, p.v}) {
                        ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                        while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
                        }
                    }
                    attackRequests += 2;
                }
                pause(250);
            }
            for (auto& p : pairs) {
                ::close(p.s);
                ::close(p.v);
            }
        });
    }
    // ---- Samples.
    std::printf("%6s %9s %9s %9s %9s %10s %10s %10s %10s %9s %7s %7s %8s\n", "time", "honest",
                "p50 ms", "p99 ms", "max ms", "dir RSS", "rep RSS", "dir disk", "dir log",
                "rep log", "dir fds", "rep fds", "errors");
    std::fflush(stdout);
    auto start = Clock::now();
    // The run length is in milliseconds: 30 minutes gives 1,800,000 ms. The loop checks the end
    // only after a full sample pause, so the run can overrun by up to one sample.
    auto end = start + std::chrono::milliseconds(long(cfg.minutes * 60000));
    // One table row. RSS values are in kB as read from /proc, disk and log sizes in bytes, and
    // descriptor counts are raw counts, with -1 when unreadable.
    struct Sample {
        double t, p50, p99, max;
        size_t n;
        long dirRss, repRss, disk, dirLog, repLog, dirFds, repFds;
    };
    std::vector<Sample> samples;
    std::map<std::string, std::vector<double>> first, last, whole;
    std::vector<double> everything;
    while (Clock::now() < end) {
        pause(cfg.sampleSeconds * 1000);
        std::vector<double> all;
        auto kinds = lat.take(all);
        everything.insert(everything.end(), all.begin(), all.end());
        // `whole` accumulates every kind across the run. `first` is set only on the first sample,
        // and `last` is overwritten each time.
        for (auto& [name, v] : kinds) whole[name].insert(whole[name].end(), v.begin(), v.end());
        if (samples.empty()) first = kinds;
        last = kinds;
        // The directory log figure sums the files beginning "service-". The repeater log figure is
        // the length of its log text, so both grow as the services log under load.
        Sample s{std::chrono::duration<double>(Clock::now() - start).count(),
                 percentile(all, 0.5),
                 percentile(all, 0.99),
                 all.empty() ? 0 : *std::max_element(all.begin(), all.end()),
                 all.size(),
                 statusKb(directory.pid(), "VmRSS"),
                 statusKb(repeaterProc.pid(), "VmRSS"),
                 folderBytes(dir, "pelorin-directory.sqlite3"),
                 folderBytes(dir, "service-"),
                 long(readText(repLog).size()),
                 openDescriptors(directory.pid()),
                 openDescriptors(repeaterProc.pid())};
        samples.push_back(s);
        // RSS is divided by 1024 for MB and disk by 1e6. The errors column is the running total,
        // not the count within this sample.
        std::printf(
            "%5.0fs %9zu %9.2f %9.2f %9.1f %7ld MB %7ld MB %7.1f MB %7.1f kB %6.1f kB "
            "%7ld %7ld %8lu\n",
            s.t, s.n, s.p50, s.p99, s.max, s.dirRss / 1024, s.repRss / 1024, double(s.disk) / 1e6,
            double(s.dirLog) / 1e3, double(s.repLog) / 1e3, s.dirFds, s.repFds,
            (unsigned long)honestErrors.load());
        std::fflush(stdout);
    }
    // Every worker loop checks running() and every pause() wakes within 50 ms, but join can still
    // wait for a blocked receive to reach its timeout of up to 30 s.
    gStop = true;
    for (auto& t : threads) t.join();

    auto kindsLine = [](const char* when, const std::map<std::string, std::vector<double>>& k) {
        std::printf("%s:\n", when);
        for (auto& [name, v] : k)
            std::printf("  %-36s n=%-6zu p50 %7.2f ms  p99 %7.2f ms\n", name.c_str(), v.size(),
                        percentile(v, 0.5), percentile(v, 0.99));
    };
    for (auto& [what, n] : errorKinds)
        std::printf("honest error: %s (%lu)\n", what.c_str(), (unsigned long)n);
    kindsLine("first sample, per kind", first);
    kindsLine("last sample, per kind", last);
    kindsLine("whole run, per kind", whole);
    // The maxima start at 0, so samples whose /proc read failed with -1 never set them.
    long maxDirRss = 0, maxRepRss = 0, maxDisk = 0, maxDirFds = 0, maxRepFds = 0;
    for (auto& s : samples) {
        maxDirRss = std::max(maxDirRss, s.dirRss);
        maxRepRss = std::max(maxRepRss, s.repRss);
        maxDisk = std::max(maxDisk, s.disk);
        maxDirFds = std::max(maxDirFds, s.dirFds);
        maxRepFds = std::max(maxRepFds, s.repFds);
    }
    // The run time comes from the last sample's timestamp, so it is 0 when the run ended before a
    // single sample was taken.
    std::printf(
        "whole run: %.1f min, %zu honest requests, p99 %.2f ms, %lu honest errors, %lu attack "
        "requests;\n  largest: directory RSS %ld MB, repeater RSS %ld MB, directory disk %.1f "
        "MB, directory descriptors %ld, repeater descriptors %ld\n",
        samples.empty() ? 0 : samples.back().t / 60, everything.size(),
        percentile(everything, 0.99), (unsigned long)honestErrors.load(),
        (unsigned long)attackRequests.load(), maxDirRss / 1024, maxRepRss / 1024,
        double(maxDisk) / 1e6, maxDirFds, maxRepFds);
    // Both services are stopped before the temporary directory, with its database and logs, is
    // removed. Removal errors go into `ec` and are not reported.
    directory.stop();
    repeaterProc.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
