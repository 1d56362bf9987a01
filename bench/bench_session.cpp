// Whole-session replay over loopback in lock-step: a recorded session of the libvncserver test
// server (a full frame, then updates after scripted changes: CopyRect moves, fills, new text) is
// served by a small replay server that sends the next update only after the client's request
// for it. The same bytes go, run after run in turn, to our viewer window (`pelorin view` on an
// Xvfb of the benchmark's own), to TigerVNC's vncviewer on the same Xvfb, and to our session
// driver without a window (decoding only). Reports frames per second, the time from the TCP
// connect to the first full frame, and the viewers' peak resident memory.
//
// Usage: bench_session [--encodings 16,5,0,2] [--steps N] [--runs N] [--size WxH]
//                      [--pelorin PATH] [--no-vncviewer] [--decode-only]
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
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchReplay.h"
#include "BenchStreams.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/SessionDriver.h"

#ifndef PELORIN_BIN
#define PELORIN_BIN "pelorin"
#endif

namespace {

using Clk = std::chrono::steady_clock;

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

    bool hasPending() {
        pollfd pf{fd_, POLLIN, 0};
        return poll(&pf, 1, 0) > 0;
    }
    // Closes connections still waiting from an earlier run.
    void dropPending() {
        pollfd pf{fd_, POLLIN, 0};
        while (poll(&pf, 1, 0) > 0) close(accept(fd_, nullptr, nullptr));
    }

    struct Result {
        double secs = -1;               // first request to the request after the last update
        double firstFrame = -1;         // TCP accept to the request after the first (full) update
        double firstAfterRequest = -1;  // first request to the request after the first update
        bool ok() const { return secs > 0; }
    };

    // Serves one client; afterServed runs once the last update was asked past (the viewer still
    // connected).
    Result serveOne(int acceptTimeoutMs = 60000, const std::function<void()>& afterServed = {}) {
        Result r;
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, acceptTimeoutMs) <= 0) {
            std::fprintf(stderr, "replay server: no viewer came\n");
            return r;
        }
        int c = accept(fd_, nullptr, nullptr);
        accepted_ = Clk::now();
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        r = run(c);
        if (afterServed) afterServed();
        close(c);
        return r;
    }

private:
    Result run(int c) {
        Result fail, res;
        auto failed = [&](const char* where) {
            std::fprintf(stderr, "replay server: the viewer left in the %s\n", where);
            return fail;
        };
        if (!ServeHandshake(c, rec_)) return failed("handshake");
        size_t next = 0;
        Clk::time_point start;
        for (;;) {
            int type = ReadClientMessage(c);
            if (type < 0) {
                std::fprintf(stderr,
                             "replay server: the viewer left or sent an unknown message after %zu "
                             "of %zu updates\n",
                             next, updates_.size());
                return failed("update loop");
            }
            if (type != 3) continue;
            if (next == 0) start = Clk::now();
            if (next == 1) {
                res.firstFrame = secsSince(accepted_);
                res.firstAfterRequest = secsSince(start);
            }
            if (next == updates_.size()) {
                res.secs = secsSince(start);
                return res;
            }
            if (!WriteAll(c, updates_[next].data(), updates_[next].size()))
                return failed("update loop");
            next++;
        }
    }

    static double secsSince(Clk::time_point t) {
        return std::chrono::duration<double>(Clk::now() - t).count();
    }

    const Recording& rec_;
    Clk::time_point accepted_;
    std::vector<Bytes> updates_;
    int fd_ = -1;
    int port_ = 0;
};

// Our session driver without a window: decoding only.
ReplayServer::Result RunOurs(ReplayServer& server, const Recording& rec) {
    HeadlessHost host;
    host.statusWindows = false;
    ManualClock clock;  // skips the pause before the first request
    ConnectionSettings bean;
    bean.address = "127.0.0.1";
    bean.port = server.port();
    bean.secureVnc = false;
    bean.colorModel = rec.model;
    bean.encoding = rec.encoding;
    SessionDriver canvas(&host, nullptr, clock);
    canvas.initialize(&bean);
    ReplayServer::Result r = server.serveOne();
    // The last request may come before the last rectangle is drawn.
    auto frames = [&] {
        std::lock_guard<std::recursive_mutex> g(host.lock());
        return host.frames;
    };
    for (int i = 0; i < 500 && frames() < int(rec.updates.size()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    canvas.closeConnection(true);
    canvas.isTaskCanceled = true;
    if (frames() < int(rec.updates.size())) {
        std::fprintf(stderr, "decode only: %d of %zu updates (%s)\n", frames(), rec.updates.size(),
                     canvas.failure().c_str());
        r.secs = -1;
    }
    return r;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::string>& env = {}) {
    pid_t p = fork();
    if (p == 0) {
        FILE* f = std::fopen(log.c_str(), "w");
        if (f) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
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

// Peak resident memory of a process in MiB (VmHWM), or -1.
double PeakRssMiB(pid_t p) {
    FILE* f = std::fopen(("/proc/" + std::to_string(p) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    double kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atof(line + 6);
    std::fclose(f);
    return kb < 0 ? -1 : kb / 1024;
}

struct WindowRun {
    ReplayServer::Result r;
    double rssMiB = -1;
};

// A viewer program with its window on the X display; its peak memory is read while it is
// still connected.
WindowRun RunWindowed(ReplayServer& server, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const std::string& log) {
    WindowRun w;
    server.dropPending();
    // A viewer that ends before it connects (now and then vncviewer cannot open the display
    // right after the previous client left) is started again.
    pid_t v = -1;
    for (int attempt = 0; attempt < 3 && v < 0; attempt++) {
        v = Spawn(argv, log, env);
        for (int i = 0; i < 300 && !server.hasPending(); i++) {
            if (waitpid(v, nullptr, WNOHANG) == v) {
                std::fprintf(stderr, "%s ended before it connected (%s), again\n", argv[0].c_str(),
                             log.c_str());
                v = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (v < 0) return w;
    // Stopped before the connection closes, so that it cannot reconnect into the next run.
    w.r = server.serveOne(30000, [&] {
        w.rssMiB = PeakRssMiB(v);
        Stop(v);
        v = -1;
    });
    Stop(v);
    return w;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return -1;
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
    std::vector<double> fps, first, firstReq, rss;
    void add(const ReplayServer::Result& r, int frames, double rssMiB = -1) {
        if (!r.ok()) return;
        fps.push_back(frames / r.secs);
        first.push_back(r.firstFrame * 1000);
        firstReq.push_back(r.firstAfterRequest * 1000);
        if (rssMiB > 0) rss.push_back(rssMiB);
    }
};

const char* EncodingName(int e) {
    switch (e) {
        case 0:
            return "Raw";
        case 2:
            return "RRE";
        case 4:
            return "CoRRE";
        case 5:
            return "Hextile";
        case 6:
            return "Zlib";
        case 16:
            return "ZRLE";
        default:
            return "?";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> encodings = {16, 5, 0, 2};
    int steps = 40, runs = 5, width = 1920, height = 1080;
    bool withVncviewer = true, withWindow = true;
    std::string pelorin = PELORIN_BIN;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--encoding" || a == "--encodings") && i + 1 < argc) {
            encodings.clear();
            std::string list = argv[++i];
            for (size_t p = 0; p < list.size();) {
                size_t q = list.find(',', p);
                if (q == std::string::npos) q = list.size();
                encodings.push_back(std::stoi(list.substr(p, q - p)));
                p = q + 1;
            }
        } else if (a == "--steps" && i + 1 < argc)
            steps = std::stoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::stoi(argv[++i]);
        else if (a == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) {
                std::fprintf(stderr, "--size WIDTHxHEIGHT\n");
                return 2;
            }
        } else if (a == "--pelorin" && i + 1 < argc)
            pelorin = argv[++i];
        else if (a == "--no-vncviewer")
            withVncviewer = false;
        else if (a == "--decode-only")
            withWindow = false, withVncviewer = false;
        else {
            std::fprintf(stderr,
                         "usage: bench_session [--encodings 16,5,0,2] [--steps N] [--runs N] "
                         "[--size WxH] [--pelorin PATH] [--no-vncviewer] [--decode-only]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    std::printf("%u cores online; %dx%d, %d steps, %d runs\n", std::thread::hardware_concurrency(),
                width, height, steps, runs);

    // One X server for both viewers, larger than the desktop so that both show it one to one,
    // on a display number no other X server on this machine uses (abstract sockets included).
    pid_t x = -1;
    std::string dpy;
    if (withWindow || withVncviewer) {
        std::string used;
        if (FILE* f = std::fopen("/proc/net/unix", "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, f)) used += line;
            std::fclose(f);
        }
        int n = 200 + int(getpid() % 300);
        auto taken = [&](int d) {
            std::string s = "/tmp/.X11-unix/X" + std::to_string(d);
            return access(s.c_str(), F_OK) == 0 || used.find(s + "\n") != std::string::npos;
        };
        while (taken(n)) n++;
        dpy = ":" + std::to_string(n);
        x = Spawn({"Xvfb", dpy, "-screen", "0",
                   std::to_string(width + 160) + "x" + std::to_string(height + 160) + "x24",
                   "-nolisten", "tcp", "-ac"},
                  "/tmp/pelorin-bench-xvfb.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::printf("Xvfb on %s\n", dpy.c_str());
    }
    const std::vector<std::string> ourEnv = {"DISPLAY=" + dpy, "QT_QPA_PLATFORM=xcb"};

    struct Row {
        int encoding;
        int frames;
        Series headless, window, vnc;
        std::vector<double> ratio;
    };
    std::vector<Row> rows;
    for (int enc : encodings) {
        std::printf("recording encoding %d (%s)...\n", enc, EncodingName(enc));
        std::fflush(stdout);
        Recording rec;
        try {
            rec = RecordFromTestServer(width, height, C24bit, enc, steps);
        } catch (const std::exception& e) {
            // The X server is ours to stop whatever fails.
            std::fprintf(stderr, "recording failed: %s\n", e.what());
            Stop(x);
            return 1;
        }
        Row row{enc, int(rec.updates.size()), {}, {}, {}, {}};
        std::printf("  %d updates, %.1f MB\n", row.frames, double(rec.bytes()) / 1048576);
        ReplayServer server(rec);
        const std::string port = std::to_string(server.port());
        // Alternating, so that both see the same load on this machine.
        for (int i = 0; i < runs; i++) {
            row.headless.add(RunOurs(server, rec), row.frames);
            double ours = -1, theirs = -1;
            if (withWindow) {
                WindowRun w = RunWindowed(server,
                                          {pelorin, "view", "--encoding", std::to_string(enc),
                                           "--color", "C24bit", "127.0.0.1::" + port},
                                          ourEnv, "/tmp/pelorin-bench-view.log");
                row.window.add(w.r, row.frames, w.rssMiB);
                if (w.r.ok()) ours = row.frames / w.r.secs;
            }
            if (withVncviewer) {
                WindowRun w =
                    RunWindowed(server,
                                {"vncviewer", "-display", dpy, "-FullColor=1", "-AutoSelect=0",
                                 "-PreferredEncoding=" + std::string(enc == 5    ? "Hextile"
                                                                     : enc == 16 ? "ZRLE"
                                                                                 : "Raw"),
                                 "-AlertOnFatalError=0", "-ReconnectOnError=0", "-Shared=1",
                                 "-SecurityTypes=None", "127.0.0.1::" + port},
                                {}, "/tmp/pelorin-bench-vncviewer-" + std::to_string(i) + ".log");
                row.vnc.add(w.r, row.frames, w.rssMiB);
                if (w.r.ok()) theirs = row.frames / w.r.secs;
            }
            if (ours > 0 && theirs > 0) row.ratio.push_back(ours / theirs);
            std::printf("  run %d: pelorin view %.1f fps, vncviewer %.1f fps\n", i + 1, ours,
                        theirs);
            std::fflush(stdout);
        }
        rows.push_back(std::move(row));
    }
    Stop(x);

    std::printf("\nFrames per second, median of %d runs (%u cores):\n", runs,
                std::thread::hardware_concurrency());
    std::printf("| encoding | pelorin view | vncviewer | ratio | pelorin decode only |\n");
    std::printf("|---|---|---|---|---|\n");
    for (auto& r : rows)
        std::printf("| %s | %.0f | %.0f | %.2f | %.0f |\n", EncodingName(r.encoding),
                    Median(r.window.fps), Median(r.vnc.fps), Median(r.ratio),
                    Median(r.headless.fps));
    std::printf(
        "\nConnect to first full frame (ms; first request to first frame in brackets), "
        "peak RSS (MiB):\n");
    std::printf(
        "| encoding | pelorin view | vncviewer | pelorin decode only | pelorin view RSS | "
        "vncviewer RSS |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (auto& r : rows)
        std::printf("| %s | %.0f (%.0f) | %.0f (%.0f) | (%.1f) | %.0f | %.0f |\n",
                    EncodingName(r.encoding), Median(r.window.first), Median(r.window.firstReq),
                    Median(r.vnc.first), Median(r.vnc.firstReq), Median(r.headless.firstReq),
                    Median(r.window.rss), Median(r.vnc.rss));
    return 0;
}
