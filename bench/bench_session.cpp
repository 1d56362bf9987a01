// Whole-session replay over loopback in lock-step: a recorded session of the libvncserver test
// server (a full 1920 x 1080 frame, then updates after scripted changes: CopyRect moves, fills,
// new text) is served by a small replay server that sends the next update only after the
// client's request for it. Reports frames per second for our session driver and, when an X
// server is at hand (Xvfb), for TigerVNC's vncviewer on the same bytes.
//
// Usage: bench_session [--encoding N] [--steps N] [--runs N] [--no-vncviewer]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchStreams.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/VncCanvas.h"

namespace {

using Clk = std::chrono::steady_clock;

bool readAll(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 60000) <= 0) return false;
        ssize_t r = recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

bool writeAll(int fd, const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

bool skip(int fd, size_t n) {
    std::vector<uint8_t> b(n);
    return readAll(fd, b.data(), n);
}

// Serves one recorded session per connection; measures from the first request to the request
// that follows the last update.
class ReplayServer {
public:
    explicit ReplayServer(const Recording& r) : rec_(r) {
        for (size_t i = 0; i < r.updates.size(); i++)
            updates_.push_back(UpdateStream(r, false, i, i + 1));
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ReplayServer() { close(fd_); }
    int port() const { return port_; }

    // Serves one client; the seconds of the lock-step run, or a negative value on failure.
    double serveOne(int acceptTimeoutMs = 60000) {
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, acceptTimeoutMs) <= 0) return -1;
        int c = accept(fd_, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        double secs = run(c);
        close(c);
        return secs;
    }

private:
    double run(int c) {
        uint8_t b[64];
        if (!writeAll(c, "RFB 003.008\n", 12) || !readAll(c, b, 12)) return -1;
        uint8_t sec[] = {1, 1};
        if (!writeAll(c, sec, 2) || !readAll(c, b, 1)) return -1;
        uint8_t ok[4] = {};
        if (!writeAll(c, ok, 4) || !readAll(c, b, 1)) return -1;
        uint8_t init[] = {uint8_t(rec_.width >> 8),
                          uint8_t(rec_.width),
                          uint8_t(rec_.height >> 8),
                          uint8_t(rec_.height),
                          32,
                          24,
                          0,
                          1,
                          0,
                          255,
                          0,
                          255,
                          0,
                          255,
                          16,
                          8,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          5,
                          'b',
                          'e',
                          'n',
                          'c',
                          'h'};
        if (!writeAll(c, init, sizeof init)) return -1;
        size_t next = 0;
        Clk::time_point start;
        for (;;) {
            uint8_t t;
            if (!readAll(c, &t, 1)) return -1;
            switch (t) {
                case 0:
                    if (!skip(c, 19)) return -1;
                    break;
                case 2: {
                    if (!readAll(c, b, 3)) return -1;
                    if (!skip(c, size_t(b[1] << 8 | b[2]) * 4)) return -1;
                    break;
                }
                case 3:
                    if (!skip(c, 9)) return -1;
                    if (next == 0) start = Clk::now();
                    if (next == updates_.size())
                        return std::chrono::duration<double>(Clk::now() - start).count();
                    if (!writeAll(c, updates_[next].data(), updates_[next].size())) return -1;
                    next++;
                    break;
                case 4:
                    if (!skip(c, 7)) return -1;
                    break;
                case 5:
                    if (!skip(c, 5)) return -1;
                    break;
                case 6: {
                    if (!readAll(c, b, 7)) return -1;
                    if (!skip(c,
                              size_t(b[3]) << 24 | size_t(b[4]) << 16 | size_t(b[5]) << 8 | b[6]))
                        return -1;
                    break;
                }
                case 150:
                    if (!skip(c, 9)) return -1;
                    break;
                case 248: {
                    if (!readAll(c, b, 8)) return -1;
                    if (!skip(c, b[7])) return -1;
                    break;
                }
                default:
                    std::fprintf(stderr, "replay server: unknown client message %d\n", t);
                    return -1;
            }
        }
    }

    const Recording& rec_;
    std::vector<TBytes> updates_;
    int fd_ = -1;
    int port_ = 0;
};

double RunOurs(ReplayServer& server, const Recording& rec) {
    HeadlessHost host;
    host.statusWindows = false;
    ManualClock clock;  // skips the pause before the first request
    TConnectionBean bean;
    bean.Address = "127.0.0.1";
    bean.Port = server.port();
    bean.SecureVnc = false;
    bean.ColorModel = rec.model;
    bean.Encoding = rec.encoding;
    TVncCanvas canvas(&host, nullptr, clock);
    canvas.initializeVncCanvas(&bean);
    double secs = server.serveOne();
    canvas.closeConnection(true);
    canvas.isTaskCanceled = true;
    if (host.frames < int(rec.updates.size())) return -1;
    return secs;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t p = fork();
    if (p == 0) {
        FILE* f = std::fopen(log.c_str(), "w");
        if (f) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return p;
}

void Stop(pid_t p) {
    if (p <= 0) return;
    kill(p, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(p, nullptr, WNOHANG) == p) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
}

double RunVncviewer(ReplayServer& server, int display, const std::string& encodingName) {
    pid_t v = Spawn(
        {"vncviewer", "-display", ":" + std::to_string(display), "-FullColor=1", "-AutoSelect=0",
         "-PreferredEncoding=" + encodingName, "-AlertOnFatalError=0", "-ReconnectOnError=0",
         "-Shared=1", "-SecurityTypes=None", "127.0.0.1::" + std::to_string(server.port())},
        "/tmp/pelorin-bench-vncviewer.log");
    double secs = server.serveOne(20000);
    Stop(v);
    return secs;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int encoding = 16, steps = 40, runs = 5;
    bool viewer = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--encoding" && i + 1 < argc)
            encoding = std::stoi(argv[++i]);
        else if (a == "--steps" && i + 1 < argc)
            steps = std::stoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::stoi(argv[++i]);
        else if (a == "--no-vncviewer")
            viewer = false;
    }
    signal(SIGPIPE, SIG_IGN);
    std::printf("recording 1920x1080, encoding %d, %d steps...\n", encoding, steps);
    Recording rec = RecordFromTestServer(1920, 1080, C24bit, encoding, steps);
    const int frames = int(rec.updates.size());
    std::printf("recorded %d updates, %.1f MB\n", frames, double(rec.bytes()) / 1048576);
    ReplayServer server(rec);

    std::vector<double> ours;
    for (int i = 0; i < runs; i++) {
        double s = RunOurs(server, rec);
        if (s > 0) ours.push_back(s);
    }
    double m = Median(ours);
    std::printf(
        "pelorin session driver (headless, decode only): %.1f frames/s (median of %zu runs, %.3f s "
        "per session)\n",
        m > 0 ? frames / m : 0.0, ours.size(), m);

    const char* names[] = {"Raw", "", "", "", "", "Hextile", "", "",    "",
                           "",    "", "", "", "", "",        "", "ZRLE"};
    std::string encName = encoding >= 0 && encoding <= 16 ? names[encoding] : "";
    if (viewer && !encName.empty()) {
        int display = 90 + int(getpid() % 50);
        pid_t x = Spawn({"Xvfb", ":" + std::to_string(display), "-screen", "0", "2000x1200x24",
                         "-nolisten", "tcp"},
                        "/tmp/pelorin-bench-xvfb.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::vector<double> theirs;
        for (int i = 0; i < runs; i++) {
            double s = RunVncviewer(server, display, encName);
            if (s > 0) theirs.push_back(s);
        }
        Stop(x);
        double t = Median(theirs);
        if (theirs.empty())
            std::printf(
                "TigerVNC vncviewer: no run completed (see /tmp/pelorin-bench-vncviewer.log)\n");
        else
            std::printf(
                "TigerVNC vncviewer (on Xvfb, decode and draw): %.1f frames/s (median of %zu runs, "
                "%.3f s per session)\n",
                frames / t, theirs.size(), t);
    }
    return 0;
}
