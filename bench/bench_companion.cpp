// SecureVNC through pelorin-companion and pelorin-repeater against plain x11vnc, on one Xvfb
// whose screen an X client keeps changing. Our session driver is the viewer in both (decoding,
// no drawing); frames per second = FramebufferUpdates decoded per second over the same time.
// x11vnc runs with the same options both ways (the companion's), so the difference is the
// relay, the re-framing and the cipher.
//
// With --capture wayvnc the same on a Wayland desktop: a headless sway (run as "nobody" when
// we are root) whose screen a Wayland terminal (foot) keeps scrolling, plain wayvnc on
// a loopback port against the companion's wayvnc behind SecureVNC.
//
// Usage: bench_companion [--seconds N] [--runs N] [--width W] [--height H]
//                        [--capture x11vnc|wayvnc]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchXPaint.h"
#include "rfb/RsaKey.h"
#include "rfb/SecureVncServerSide.h"
#include "support/HeadlessCompositor.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/SessionDriver.h"

namespace {

// A child process with its stderr collected in a pipe; SIGTERM on destruction.
class Child {
public:
    explicit Child(std::vector<std::string> argv, int fd3 = -1) {
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (fd3 >= 0) dup2(fd3, 3);
            int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 0);
            dup2(p[1], 1);
            dup2(p[1], 2);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        close(p[1]);
        err_ = p[0];
    }
    ~Child() {
        kill(pid_, SIGTERM);
        int st = 0;
        // x11vnc now and then hangs in its own clean-up.
        bool reaped = false;
        for (int i = 0; i < 500 && !reaped; i++) {
            reaped = waitpid(pid_, &st, WNOHANG) == pid_;
            if (!reaped) usleep(10000);
        }
        if (!reaped) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        if (drain_.joinable()) drain_.join();
        close(err_);
    }
    // Reads the rest of the output from now on, so that a chatty child never blocks on a full
    // pipe.
    void drain() {
        drain_ = std::thread([fd = err_] {
            char buf[4096];
            while (read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    // Reads stdout and stderr until text shows; the line holding it.
    std::string waitFor(const std::string& text) {
        std::string all;
        char c;
        while (read(err_, &c, 1) == 1) {
            all += c;
            size_t at = all.find(text);
            if (at != std::string::npos && all.back() == '\n') {
                size_t b = all.rfind('\n', at);
                return all.substr(b == std::string::npos ? 0 : b + 1);
            }
        }
        throw std::runtime_error("no \"" + text + "\" from " + std::to_string(pid_) + ": " + all);
    }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::thread drain_;
};

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Decoded updates per second over `seconds` while the screen keeps changing.
// display empty: the screen changes by itself.
double Measure(ConnectionSettings bean, const std::string& display, int w, int h, double seconds) {
    HeadlessHost host;
    host.statusWindows = false;
    SystemClock clock;
    SessionDriver canvas(&host, nullptr, clock);
    canvas.initialize(&bean);
    if (!host.waitUntil([&] { return host.frames > 0; }, 60000))
        throw std::runtime_error("no first frame");
    std::atomic<bool> stop{false};
    std::thread painter([&] {
        if (!display.empty()) PaintUntil(display, w, h, stop);
    });
    int start;
    {
        std::lock_guard<std::recursive_mutex> g(host.lock());
        start = host.frames;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    int end;
    {
        std::lock_guard<std::recursive_mutex> g(host.lock());
        end = host.frames;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    painter.join();
    canvas.closeConnection(true);
    canvas.isTaskCanceled = true;
    return (end - start) / secs;
}

std::string WriteAdminKey(const SecureVncRsaKey& admin) {
    std::string keyFile = "/tmp/pelorin-bench-companion-" + std::to_string(getpid()) + ".pubkey";
    std::ofstream f(keyFile, std::ios::binary);
    f.write(reinterpret_cast<const char*>(admin.publicDer.data()),
            std::streamsize(admin.publicDer.size()));
    return keyFile;
}

// The companion under number 123456789 behind a repeater of its own; measures through them.
// extra: the companion's options after the key.
double MeasureThroughCompanion(const SecureVncRsaKey& admin, const std::string& keyFile,
                               const std::vector<std::string>& extra, const std::string& display,
                               int w, int h, double seconds, bool records) {
    Child rep({PELORIN_REPEATER, "--listen", "127.0.0.1", "--viewer-port", "0", "--server-port",
               "0", "-v", "--accept-plain-id"});
    std::string line = rep.waitFor("servers on");
    auto portAfter = [&](const std::string& key) {
        return std::stoi(line.substr(line.find(key) + key.size()));
    };
    int vport = portAfter("viewers on 127.0.0.1:"), sport = portAfter("servers on 127.0.0.1:");
    std::vector<std::string> args = {
        PELORIN_COMPANION, "--id", "123456789", "--repeater", "127.0.0.1:" + std::to_string(sport),
        "--client-key",    keyFile};
    args.insert(args.end(), extra.begin(), extra.end());
    Child comp(args);
    rep.waitFor("waits for number 123456789");
    rep.drain();
    comp.drain();
    ConnectionSettings bean;
    bean.address = "127.0.0.1";
    bean.port = vport;
    bean.repeaterId = "123456789";
    bean.secureVnc = true;
    bean.secureVncRecords = records;
    bean.clientAuthPrivateKey = bytesToHexText(admin.privateDer);
    bean.colorModel = C24bit;
    return Measure(bean, display, w, h, seconds);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// secure: our viewer and companion with the record layer; legacy: the same with SecureVNC's
// AES-OFB, as a third-party viewer gets it.
void PrintResult(const std::string& desktop, const char* server, const char* to,
                 const std::vector<double>& plain, const std::vector<double>& secure,
                 const std::vector<double>& legacy, int w, int h, double seconds) {
    const double a = Median(plain), b = Median(secure), c = Median(legacy);
    std::printf(
        "%dx%d%s, screen changing, %.0f s per run, median of %zu: plain %s %.1f fps, "
        "SecureVNC through companion and repeater%s: AES-OFB %.1f fps (%.1f %%), "
        "AES-256-GCM records %.1f fps (%.1f %% of plain, %.1f %% of AES-OFB)\n",
        w, h, desktop.empty() ? "" : (" " + desktop).c_str(), seconds, plain.size(), server, a, to,
        c, 100.0 * c / a, b, 100.0 * b / a, 100.0 * b / c);
}

int RunOnWayland(double seconds, int runs, int w, int h) {
    HeadlessCompositor sway(
        {"sway", "-c", "sway.cfg"},
        {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"}, "wayland-1",
        {{"sway.cfg", "output HEADLESS-1 resolution " + std::to_string(w) + "x" +
                          std::to_string(h) + "\nseat * hide_cursor 1\n"}});
    if (!sway.started()) {
        std::fprintf(stderr, "%s\n", sway.why().c_str());
        return 1;
    }
    setenv("WAYLAND_DISPLAY", sway.socket().c_str(), 1);
    if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
    // A terminal that keeps scrolling text: the changing screen of a desktop at work.
    Child client({"foot", "sh", "-c", "while :; do head -c 3000 /dev/urandom | base64; done"});
    client.drain();
    SecureVncRsaKey admin = generateRsaKey2048();
    const std::string keyFile = WriteAdminKey(admin);
    std::vector<double> plain, secure, legacy;
    for (int r = 0; r < runs; r++) {
        {
            int port = freePort();
            Child vnc({"wayvnc", "--config", "/dev/null", "127.0.0.1", std::to_string(port)});
            vnc.drain();
            ConnectionSettings bean;
            bean.address = "127.0.0.1";
            bean.port = port;
            bean.secureVnc = false;
            bean.colorModel = C24bit;
            // wayvnc says nothing when it listens: its port answers.
            for (int i = 0; i < 500; i++) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(uint16_t(port));
                bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                close(fd);
                if (up) break;
                usleep(10000);
            }
            plain.push_back(Measure(bean, "", w, h, seconds));
        }
        for (bool records : {true, false})
            (records ? secure : legacy)
                .push_back(MeasureThroughCompanion(admin, keyFile, {"--capture", "wayvnc"}, "", w,
                                                   h, seconds, records));
    }
    std::remove(keyFile.c_str());
    PrintResult("sway", "wayvnc", " to wayvnc", plain, secure, legacy, w, h, seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int runs = 3, w = 1280, h = 720;
    std::string capture = "x11vnc";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::stod(argv[i + 1]);
        if (a == "--runs") runs = std::stoi(argv[i + 1]);
        if (a == "--width") w = std::stoi(argv[i + 1]);
        if (a == "--height") h = std::stoi(argv[i + 1]);
        if (a == "--capture") capture = argv[i + 1];
    }
    signal(SIGPIPE, SIG_IGN);
    if (capture == "wayvnc") return RunOnWayland(seconds, runs, w, h);
    int p[2];
    if (pipe(p) != 0) return 1;
    Child xvfb(
        {"Xvfb", "-displayfd", "3", "-screen", "0",
         std::to_string(w) + "x" + std::to_string(h) + "x24", "-noreset", "-nolisten", "tcp"},
        p[1]);
    close(p[1]);
    std::string num;
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n') num += c;
    close(p[0]);
    xvfb.drain();
    std::string display = ":" + num;

    SecureVncRsaKey admin = generateRsaKey2048();
    const std::string keyFile = WriteAdminKey(admin);

    std::vector<double> plain, secure, legacy;
    for (int r = 0; r < runs; r++) {
        {
            int port = freePort();
            Child x11({"x11vnc", "-rfbport", std::to_string(port), "-localhost", "-display",
                       display, "-nopw", "-norc", "-noncache", "-ultrafilexfer", "-once"});
            x11.waitFor("PORT=");
            x11.drain();
            ConnectionSettings bean;
            bean.address = "127.0.0.1";
            bean.port = port;
            bean.secureVnc = false;
            bean.colorModel = C24bit;
            plain.push_back(Measure(bean, display, w, h, seconds));
        }
        for (bool records : {true, false})
            (records ? secure : legacy)
                .push_back(MeasureThroughCompanion(admin, keyFile, {"--display", display}, display,
                                                   w, h, seconds, records));
    }
    std::remove(keyFile.c_str());
    PrintResult("", "x11vnc", "", plain, secure, legacy, w, h, seconds);
    return 0;
}
