// pelorin-companion: the Linux user side's desktop server. Starts the capture server (x11vnc
// for an X display on a socket pair, wayvnc for a wlroots Wayland compositor on a Unix socket
// in a private folder; never a TCP listener), dials the repeater under the connection number,
// plays the server side of SecureVNC with client authentication, and relays between the
// enciphered viewer and the plain capture server. Ends when the session ends; the capture
// server ends with it. Neither has a chat window: the viewer's chat goes to the program that
// started us (--chat-stdio), never to the capture server.
//
//   pelorin-companion --id N --repeater HOST[:PORT] --client-key FILE [--display :N]
//                     [--capture x11vnc|wayvnc|auto] [--chat-stdio]
//   pelorin-companion --id N --repeater HOST[:PORT] --client-key FILE --refuse TEXT
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ChatChannel.h"
#include "PasswordGate.h"
#include "common/TimingMarks.h"
#include "rfb/RepeaterBlock.h"
#include "rfb/SecureVncAead.h"
#include "rfb/SecureVncRelay.h"
#include "rfb/SecureVncServerSide.h"

namespace {

std::atomic<int> gViewerFd{-1}, gServerFd{-1};
std::atomic<bool> gStopped{false};
// Set once the end of the capture server is ours (a signal to us, the session over): from
// then on its exit is expected.
std::atomic<bool> gEnding{false};
int gVerbose = 0;

void logLine(const std::string& s) {
    std::fprintf(stderr, "pelorin-companion: %s\n", s.c_str());
}

void usage(FILE* to) {
    std::fputs(
        "usage: pelorin-companion --id N --repeater HOST[:PORT] --client-key FILE "
        "[--display :N]\n"
        "                         [--capture x11vnc|wayvnc|auto]\n"
        "  --id N            the connection number (digits) announced to the repeater\n"
        "  --repeater H[:P]  the repeater's server side (port 5500 when none is given;\n"
        "                    an IPv6 address in brackets: [::1]:5500)\n"
        "  --pairing-token T the token the directory service granted for this session,\n"
        "                    shown to the repeater with the number (default: none)\n"
        "  --client-key FILE the admin's client-authentication public key (PKCS#1 DER);\n"
        "                    without a valid one the companion does not start\n"
        "  --display :N      the X display to serve (default: $DISPLAY)\n"
        "  --capture C       x11vnc (an X display), wayvnc (a wlroots Wayland desktop such\n"
        "                    as sway: $WAYLAND_DISPLAY) or auto (default: wayvnc in a\n"
        "                    Wayland session, else x11vnc)\n"
        "  --wait S          how long to wait for the viewer (default 600)\n"
        "  --refuse TEXT     serve nothing: meet the admin's viewer at the repeater only to\n"
        "                    tell it TEXT as the reason the session was refused (the user\n"
        "                    denied it), then end\n"
        "  --session-password-file FILE\n"
        "                    the viewer must give the password in the first line of FILE\n"
        "                    (VNC authentication inside the enciphered channel; its first 8\n"
        "                    characters count); 3 wrong ones end the session\n"
        "  --chat-stdio      chat with the viewer through standard input and output\n"
        "                    (frames: 4-byte big-endian code, then the text for a code\n"
        "                    of 0 to 4096; -1 open, -2 close, -3 finished); without it\n"
        "                    the viewer's chat messages are dropped\n"
        "  -v                the capture server's log and more of ours on standard error\n"
        "  -h, --help        this text\n",
        to);
}

// SIGTERM and SIGINT: shut the sockets, so that every blocked read returns and the session
// ends the normal way.
void onSignal(int) {
    gStopped = true;
    gEnding = true;
    int v = gViewerFd, x = gServerFd;
    if (v >= 0) shutdown(v, SHUT_RDWR);
    if (x >= 0) shutdown(x, SHUT_RDWR);
}

bool digitsOnly(const std::string& s, size_t maxLen) {
    if (s.empty() || s.size() > maxLen) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// HOST[:PORT], [V6]:PORT or a bare V6 literal; false when it has another form.
bool splitHostPort(const std::string& s, std::string& host, int& port) {
    port = 5500;
    std::string p;
    if (!s.empty() && s[0] == '[') {
        size_t e = s.find(']');
        if (e == std::string::npos) return false;
        host = s.substr(1, e - 1);
        if (e + 1 < s.size()) {
            if (s[e + 1] != ':') return false;
            p = s.substr(e + 2);
            if (p.empty()) return false;
        }
    } else if (std::count(s.begin(), s.end(), ':') == 1) {
        size_t c = s.find(':');
        host = s.substr(0, c);
        p = s.substr(c + 1);
        if (p.empty()) return false;
    } else {
        host = s;
    }
    if (host.empty()) return false;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
              c == '_'))
            return false;
    if (!p.empty()) {
        if (!digitsOnly(p, 5)) return false;
        port = std::atoi(p.c_str());
        if (port < 1 || port > 65535) return false;
    }
    return true;
}

int dial(const std::string& host, int port, int timeoutMs, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0 || !res) {
        why = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            why = strerror(errno);
            close(fd);
            fd = -1;
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
            err != 0) {
            why = err ? strerror(err) : "timed out";
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) return -1;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Runs args as a child that dies with us. clientFd >= 0 becomes its standard input and output;
// quiet sends its standard error to /dev/null.
pid_t startServer(std::vector<std::string> args, int clientFd, bool quiet) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int devNull = open("/dev/null", O_RDWR);
    dup2(clientFd >= 0 ? clientFd : devNull, 0);
    dup2(clientFd >= 0 ? clientFd : devNull, 1);
    if (quiet && devNull >= 0) dup2(devNull, 2);
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv.data());
    dprintf(2, "pelorin-companion: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

// x11vnc serving `display` on our socket pair: stdin and stdout are its client connection,
// so it opens no port of its own.
pid_t startX11vnc(const std::string& display, int clientFd) {
    // -noprimary: text the user merely selects is not sent, so it cannot overwrite what the
    // admin copied; what the user copies (CLIPBOARD) still is.
    std::vector<std::string> args = {"x11vnc", "-inetd",    "-display",       display,     "-nopw",
                                     "-norc",  "-noncache", "-ultrafilexfer", "-noprimary"};
    if (!gVerbose) args.push_back("-q");
    return startServer(args, clientFd, !gVerbose);
}

// wayvnc has no inetd mode: it listens on a Unix socket in a folder only we may enter, with
// an empty configuration of its own (no password; the user's file could open a TCP port or
// ask for one), and takes the one client that is us.
struct WayvncSocket {
    std::string folder, socket, config;
    bool make(std::string& why) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string base = runtime && *runtime ? runtime : "/tmp";
        std::string templ = base + "/pelorin-wayvnc-XXXXXX";
        if (!mkdtemp(templ.data())) {
            why = "cannot make a private folder in " + base + ": " + strerror(errno);
            return false;
        }
        folder = templ;
        socket = folder + "/vnc.sock";
        config = folder + "/config";
        std::ofstream(config).flush();
        if (socket.size() >= sizeof(sockaddr_un::sun_path)) {
            why = "the folder " + folder + " is too deep for a socket";
            return false;
        }
        return true;
    }
    ~WayvncSocket() {
        if (folder.empty()) return;
        unlink(socket.c_str());
        unlink(config.c_str());
        rmdir(folder.c_str());
    }
};

pid_t startWayvnc(const WayvncSocket& w) {
    std::vector<std::string> args = {"wayvnc", "--config", w.config, "--unix-socket", w.socket};
    args.insert(args.begin() + 1, gVerbose ? "--log-level=info" : "--log-level=error");
    return startServer(args, -1, false);
}

// Connects to wayvnc's socket once it is there; -1 when it is not within timeoutMs or wayvnc
// ended first (alive tells).
template <class Alive>
int connectWayvnc(const std::string& path, int timeoutMs, Alive alive) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    for (int waited = 0; waited < timeoutMs && alive() && !gStopped; waited += 20) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        usleep(20 * 1000);
    }
    return -1;
}

// Waits for the capture server on a thread of its own, so that its death is noticed at once even
// while nothing reads from it (the wait for the viewer): then the viewer's socket is shut, which
// ends that wait.
class ServerWatch {
public:
    explicit ServerWatch(pid_t pid) : pid_(pid) {
        thread_ = std::thread([this] {
            int st = 0;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            status_ = st;
            exited_ = true;
            if (!gEnding) {
                int v = gViewerFd;
                if (v >= 0) shutdown(v, SHUT_RDWR);
            }
        });
    }
    ~ServerWatch() { stop(0); }
    // graceMs: time to end by itself first (x11vnc in -inetd mode ends when its client's
    // socket closes, after it has handled what was still queued for it; wayvnc never does).
    void stop(int graceMs) {
        gEnding = true;
        if (!thread_.joinable()) return;
        for (int waited = 0; waited < graceMs && !exited_; waited += 10) usleep(10 * 1000);
        if (!exited_) {
            signalled_ = true;
            kill(pid_, SIGTERM);
            for (int i = 0; i < 300 && !exited_; i++) usleep(10 * 1000);
            if (!exited_) kill(pid_, SIGKILL);
        }
        thread_.join();
    }
    // Whether it ended by itself badly (a signal we did not send, an error code): after stop.
    bool died() const {
        if (!exited_ || signalled_) return false;
        return WIFSIGNALED(status_) || (WIFEXITED(status_) && WEXITSTATUS(status_) != 0);
    }
    bool exited() const { return exited_; }
    std::string how() const {
        if (WIFSIGNALED(status_)) {
            int sig = WTERMSIG(status_);
            return "killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
        }
        return "exit status " + std::to_string(WEXITSTATUS(status_));
    }

private:
    pid_t pid_;
    std::thread thread_;
    std::atomic<bool> exited_{false};
    bool signalled_ = false;
    int status_ = 0;
};

// The user denied the session: the admin's viewer waits at the repeater, so we meet it there,
// inside the enciphered channel, and answer its handshake with the reason instead of a
// desktop. No capture server is started.
int refuseSession(const std::string& id, const std::string& pairingToken,
                  const std::string& repeater, const std::string& host, int port,
                  const Bytes& clientKey, const std::string& reason, int waitSeconds) {
    try {
        SecureVncRsaKey serverKey = generateRsaKey2048();
        std::string why;
        int fd = dial(host, port, 10000, why);
        if (fd < 0) throw RfbError("cannot connect to the repeater " + repeater + ": " + why);
        gViewerFd = fd;
        FdRelayStream viewer(fd);
        if (gStopped) viewer.shutdown();
        viewer.write(repeaterBlock(id, pairingToken));
        viewer.readTimeoutMs = waitSeconds * 1000;
        SecureVncAcceptOptions o;
        o.cipherSelector = 3;
        o.demandClientAuth = true;
        o.clientPublicKeyDer = clientKey;
        o.versionMsg = "RFB 003.008\n";
        SecureVncAcceptResult r = secureVncAccept(viewer, serverKey, o);
        viewer.startCipher(r.sessionKey);
        uint8_t answer[12];
        viewer.readExact(answer, sizeof answer);
        // 3.7 and later: an empty list of security types; 3.3: security type 0. The reason
        // follows either way.
        const bool list = std::string(reinterpret_cast<char*>(answer), 12) >= "RFB 003.007";
        Bytes out = list ? Bytes{0} : Bytes{0, 0, 0, 0};
        const uint32_t n = uint32_t(reason.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), reason.begin(), reason.end());
        viewer.write(out);
        logLine("session refused: the admin was told");
        // Give the viewer the time to read it before the socket closes under it.
        viewer.readTimeoutMs = 5000;
        try {
            uint8_t b;
            viewer.readExact(&b, 1);
        } catch (const std::exception&) {
        }
        return 0;
    } catch (const std::exception& e) {
        if (!gStopped) logLine(e.what());
        return gStopped ? 0 : 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    timingMark("companion: main");
    std::string id, repeater, keyFile, display, capture = "auto", refusal, passwordFile;
    std::string pairingToken;
    int waitSeconds = 600;
    bool chatStdio = false, refuse = false;
    if (const char* d = std::getenv("DISPLAY")) display = d;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            // "--id --repeater ...": the value was left out, not "--repeater".
            if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0) {
                logLine(a + " needs a value");
                usage(stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--id")
            id = value();
        else if (a == "--repeater")
            repeater = value();
        else if (a == "--pairing-token")
            pairingToken = value();
        else if (a == "--client-key")
            keyFile = value();
        else if (a == "--display")
            display = value();
        else if (a == "--capture")
            capture = value();
        else if (a == "--session-password-file")
            passwordFile = value();
        else if (a == "--refuse") {
            refusal = value();
            refuse = true;
        } else if (a == "--wait") {
            std::string w = value();
            if (!digitsOnly(w, 5) || std::atoi(w.c_str()) < 1) {
                logLine("--wait needs a number of seconds");
                return 2;
            }
            waitSeconds = std::atoi(w.c_str());
        } else if (a == "--chat-stdio")
            chatStdio = true;
        else if (a == "-v")
            gVerbose = 1;
        else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            logLine("unknown argument " + a);
            usage(stderr);
            return 2;
        }
    }
    std::string host;
    int port = 0;
    if (!digitsOnly(id, 32)) {
        logLine("--id needs the connection number (1 to 32 digits)");
        return 2;
    }
    if (!pairingToken.empty() && !isPairingToken(pairingToken)) {
        logLine("--pairing-token needs the token the directory service granted");
        return 2;
    }
    if (!splitHostPort(repeater, host, port)) {
        logLine("--repeater needs HOST[:PORT]");
        return 2;
    }
    if (capture == "auto") {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const char* type = std::getenv("XDG_SESSION_TYPE");
        const bool waylandSession =
            (wayland && *wayland) || (type && std::string(type) == "wayland");
        capture = waylandSession ? "wayvnc" : "x11vnc";
    }
    if (capture != "x11vnc" && capture != "wayvnc") {
        logLine("--capture needs x11vnc, wayvnc or auto");
        return 2;
    }
    const bool wayvnc = capture == "wayvnc";
    if (refuse) {
        // Nothing is served, so no display is needed.
    } else if (wayvnc) {
        display = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
        if (display.empty()) display = "wayland-0";
    } else if (display.empty() || display.find_first_of(" \t\n") != std::string::npos) {
        logLine("no display given (--display :N or $DISPLAY)");
        return 2;
    }
    // Never serve a desktop without client authentication.
    if (keyFile.empty()) {
        logLine("--client-key is required: without the admin's public key nobody may connect");
        return 1;
    }
    Bytes clientKey;
    {
        std::ifstream f(keyFile, std::ios::binary);
        if (f) clientKey.assign(std::istreambuf_iterator<char>(f), {});
        if (!f && !f.eof()) clientKey.clear();
    }
    if (!isRsaPublicKeyDer(clientKey)) {
        logLine("cannot use " + keyFile +
                " as the admin's public key (missing, unreadable or not an RSA public key); "
                "not serving without client authentication");
        return 1;
    }

    std::unique_ptr<PasswordGate> gate;
    if (!passwordFile.empty()) {
        std::ifstream f(passwordFile, std::ios::binary);
        std::string password;
        if (!f || !std::getline(f, password) || password.empty()) {
            logLine("cannot read a session password from " + passwordFile + "; not serving");
            return 1;
        }
        gate = std::make_unique<PasswordGate>(password);
    }

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (refuse)
        return refuseSession(id, pairingToken, repeater, host, port, clientKey,
                             refusal.substr(0, 1024), waitSeconds);

    // The key pair is made while the capture server starts: both take a while, and the key is
    // needed only once the capture server has answered.
    std::future<SecureVncRsaKey> keyJob = std::async(std::launch::async, [] {
        SecureVncRsaKey k = generateRsaKey2048();
        timingMark("companion: server key made");
        return k;
    });
    SecureVncRsaKey serverKey;

    int sv[2] = {-1, -1};
    WayvncSocket wayvncSocket;
    pid_t serverPid = -1;
    if (wayvnc) {
        std::string why;
        if (!wayvncSocket.make(why)) {
            logLine(why);
            return 1;
        }
        serverPid = startWayvnc(wayvncSocket);
    } else {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            logLine(std::string("socketpair: ") + strerror(errno));
            return 1;
        }
        // The child's end loses CLOEXEC only through dup2 onto 0 and 1.
        serverPid = startX11vnc(display, sv[1]);
        close(sv[1]);
    }
    if (serverPid < 0) {
        logLine("cannot start " + capture + ": " + strerror(errno));
        if (sv[0] >= 0) close(sv[0]);
        return 1;
    }
    ServerWatch watch(serverPid);
    const std::string notStarted =
        wayvnc ? "wayvnc did not start on Wayland display " + display +
                     " (only wlroots desktops such as sway offer what it needs; GNOME and KDE "
                     "do not)"
               : "x11vnc did not start on display " + display;
    if (wayvnc) {
        sv[0] = connectWayvnc(wayvncSocket.socket, 30000, [&] { return !watch.exited(); });
        if (sv[0] < 0) {
            watch.stop(0);
            logLine(gStopped ? "stopped" : notStarted);
            return gStopped ? 0 : 1;
        }
    }
    gServerFd = sv[0];
    FdRelayStream server(sv[0]);
    std::unique_ptr<FdRelayStream> viewer;
    std::string version;
    RelayState st;
    // wayvnc knows none of UltraVNC's messages: file transfer is answered "not offered".
    st.ultraMessages = !wayvnc;
    std::unique_ptr<ChatChannel> chat;
    if (chatStdio) chat = std::make_unique<ChatChannel>(0, 1, logLine);
    // The capture server would only drop the chat; what the program does not take is dropped here.
    st.onChat = [&chat](int32_t code, const Bytes& text) {
        if (!chat && gVerbose) logLine("chat message dropped: nobody takes chat");
        if (chat) chat->post(code >= 0 ? int32_t(text.size()) : code, text);
    };
    try {
        server.readTimeoutMs = 30000;
        uint8_t v[12];
        try {
            server.readExact(v, 12);
        } catch (const std::exception&) {
            throw RfbError(notStarted);
        }
        version.assign(reinterpret_cast<char*>(v), 12);
        timingMark("companion: capture server answered");
        server.readTimeoutMs = -1;
        if (gStopped) throw RfbError("stopped");
        serverKey = keyJob.get();

        // A viewer with a wrong session password may try again (its prompt reconnects): we
        // wait for it at the repeater anew, up to kPasswordTries in all.
        constexpr int kPasswordTries = 3;
        std::string viewerVersion;
        for (int attempt = 1;; attempt++) {
            std::string why;
            int fd = dial(host, port, 10000, why);
            if (fd < 0) throw RfbError("cannot connect to the repeater " + repeater + ": " + why);
            viewer.reset();
            gViewerFd = fd;
            viewer = std::make_unique<FdRelayStream>(fd);
            if (gStopped) viewer->shutdown();
            viewer->write(repeaterBlock(id, pairingToken));
            timingMark("companion: at the repeater");
            logLine("waiting at " + repeater + " under number " + id);

            viewer->readTimeoutMs = waitSeconds * 1000;
            SecureVncAcceptOptions o;
            o.cipherSelector = 3;
            o.demandClientAuth = true;
            o.clientPublicKeyDer = clientKey;
            o.versionMsg = version;
            o.offerRecords = true;
            SecureVncAcceptResult r = secureVncAccept(*viewer, serverKey, o);
            // A viewer of ours takes up the record layer; any other keeps SecureVNC's AES-OFB.
            if (r.records)
                viewer->startRecords(std::make_unique<SecureVncAead>(
                    r.sessionKey, SecureVncAead::bound(r.keyBlob, r.serverFlags, r.clientFlags),
                    SecureVncAead::Side::Server));
            else
                viewer->startCipher(r.sessionKey);
            timingMark("companion: admin authenticated");
            logLine(std::string("admin authenticated; session started (") +
                    (r.records ? "AES-256-GCM records" : "AES-OFB") + ")");
            if (!gate) break;
            viewer->readTimeoutMs = 60000;
            if (gate->admit(*viewer, version, viewerVersion)) {
                logLine("session password accepted");
                break;
            }
            // Never the password itself, nor what was typed.
            logLine("wrong session password (" + std::to_string(attempt) + " of " +
                    std::to_string(kPasswordTries) + ")");
            if (attempt >= kPasswordTries)
                throw RfbError("too many wrong session passwords; session ended");
            // Time for the viewer to read the refusal before the socket goes.
            viewer->readTimeoutMs = 2000;
            try {
                uint8_t b;
                viewer->readExact(&b, 1);
            } catch (const std::exception&) {
            }
        }
        // The rest of the handshake is quick on both sides; the session itself may idle.
        viewer->readTimeoutMs = 60000;
        server.readTimeoutMs = 60000;
        if (gate) {
            PasswordGate::openServer(server, version, viewerVersion);
            relayServerInit(server, *viewer, st);
        } else {
            relayInitialisation(server, *viewer, version, st);
        }
        timingMark("companion: initialisation relayed");
        viewer->readTimeoutMs = -1;
        server.readTimeoutMs = -1;
        if (chat)
            chat->startReading([&](int32_t code, const Bytes& text) {
                relayChatToClient(*viewer, st, code, text);
            });
    } catch (const std::exception& e) {
        // Its death shut the viewer's socket: that, not the socket, is what went wrong.
        bool serverGone = watch.exited() && !gStopped && !version.empty();
        if (chat) chat->stop();
        if (viewer) viewer->shutdown();
        server.shutdown();
        watch.stop(0);
        if (serverGone) {
            logLine(capture + " ended while the companion waited (" + watch.how() + "); giving up");
            return 1;
        }
        if (!gStopped) logLine(e.what());
        return gStopped ? 0 : 1;
    }

    // One thread per direction; the first to end shuts both sockets so the other ends too.
    // Any framing doubt ends the session: a guess would put the two sides out of step.
    std::atomic<bool> framingFailed{false};
    auto endBoth = [&] {
        viewer->shutdown();
        server.shutdown();
    };
    auto run = [&](auto fn, const char* dir) {
        try {
            fn();
        } catch (const RelayFramingError& e) {
            framingFailed = true;
            logLine(std::string(dir) + ": " + e.what() + "; closing both sides");
        } catch (const RecordCheckError& e) {
            framingFailed = true;
            logLine(std::string(dir) + ": " + e.what());
        } catch (const std::exception& e) {
            if (gVerbose && !gStopped) logLine(std::string(dir) + ": " + e.what());
        }
        endBoth();
    };
    std::thread down(
        [&] { run([&] { relayServerToClient(server, *viewer, st); }, "server to viewer"); });
    run([&] { relayClientToServer(*viewer, server, st); }, "viewer to server");
    down.join();
    if (chat) chat->stop();
    watch.stop(gStopped || wayvnc ? 0 : 5000);
    if (watch.died() && !gStopped) {
        logLine(capture + " ended during the session (" + watch.how() + "); session ended");
        return 1;
    }
    logLine("session ended");
    return framingFailed ? 1 : 0;
}
