/*
 * Starts real VNC server processes on loopback for one test and tears them down again. Each Start
 * function makes a PeerServer with its own scratch folder, finds the programs on PATH, writes a
 * password file when one is asked for, and then tries up to kAttempts times: pick a free port,
 * spawn the server through fork and ExecChild into its own process group with output in a
 * per-attempt log, and poll waitForRfb until the port greets with "RFB ". children_ and logs_ are
 * parallel, so index i of both names the same process; a child seen dead becomes -1 there, and
 * killChildren skips it. TestVncServer adds a socketpair control channel that a reader thread
 * splits into lines_, which waitForLine and the command helpers consume.
 */
#include "peers/PeerServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// Generous: CI runs many servers at once on two loaded cores.
constexpr int kStartTimeoutMs = 30000;
// How many fresh ports a starter tries; a new attempt happens only when the previous server
// process died before answering.
constexpr int kAttempts = 4;

// Tries each PATH entry in order, then /usr/bin, /usr/sbin and /bin as fallbacks, and returns the
// first executable file; empty entries are skipped rather than meaning the current folder.
// Example: PATH "/opt/x::/usr/local/bin" checks /opt/x/Xvnc, then /usr/local/bin/Xvnc, then the
// three fallbacks. package only feeds the error text.
std::string ProgramPath(const std::string& name, const std::string& package) {
    const char* env = getenv("PATH");
    std::string path = env ? env : "";
    path += ":/usr/bin:/usr/sbin:/bin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    throw std::runtime_error(name + " not found on PATH: install the Debian package " + package +
                             " (scripts/setup.sh)");
}

// mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable,
// NUL-terminated buffer; an empty TMPDIR counts as unset.
std::string MakeScratchDir() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/pelorin-peer-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + tmpl);
    return buf.data();
}

// A port the kernel just had free on loopback. Another process may take it before the server
// binds; the starters then try again with a new one.
int FreePort() {
    // Binding to port 0 lets the kernel choose, and getsockname reads back which port it chose;
    // closing the socket frees that port for the server.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

// True when 127.0.0.1:port accepted a connection and sent "RFB " within the wait.
bool SpeaksRfb(int port, int waitMs) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // Only 4 bytes are needed; a full version message is 12 bytes. Reading stops at 4 bytes,
        // on close or error, or when waitMs passes, and each poll lasts at most 100 ms so the
        // deadline is checked often.
        char buf[12];
        size_t got = 0;
        auto end = Clock::now() + std::chrono::milliseconds(waitMs);
        while (got < 4 && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        ok = got >= 4 && memcmp(buf, "RFB ", 4) == 0;
    }
    close(fd);
    return ok;
}

// Reads the display number an X server writes to -displayfd; -1 when none came in time.
int ReadDisplayFd(int fd, int timeoutMs) {
    // Reads one byte at a time so nothing after the newline is consumed; stops at newline, end of
    // file, read error or the deadline. Example: "12\n" gives 12, while an empty text or "1a"
    // gives -1, and the digit check keeps stoi from seeing non-digits.
    std::string text;
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n') break;
        text += c;
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(text);
}

// A display number with no lock file and no socket; the X server's own lock settles races.
int PickDisplay(std::mt19937& rng) {
    // Draws up to 200 random numbers in 300..899 and takes the first with neither a lock file nor
    // a socket; the check is not atomic with the server's start, which is why the caller retries.
    std::uniform_int_distribution<int> d(300, 899);
    for (int i = 0; i < 200; ++i) {
        int n = d(rng);
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
        if (access(lock.c_str(), F_OK) != 0 && access(sock.c_str(), F_OK) != 0) return n;
    }
    throw std::runtime_error("no free X display number between 300 and 899");
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Turns a waitpid status into text for failure messages; any status that is neither an exit nor a
// signal death reads as "stopped".
std::string Describe(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "stopped";
}

// Child side of fork: only async-signal-safe calls until exec.
[[noreturn]] void ExecChild(char* const* args, pid_t parent, int in, int out, int err, int fd3) {
    // Its own process group lets killChildren signal the server and everything it forks with
    // kill(-pid). PR_SET_PDEATHSIG has the kernel SIGKILL the child when its parent goes away, and
    // the getppid check covers a parent that died before prctl ran: the child was already
    // reparented, so it exits.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and an ignored SIGPIPE survive exec, so both are reset to keep the server
    // from inheriting the test process's signal setup.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // dup2 leaves the new descriptors 0, 1 and 2 without close-on-exec, so the O_CLOEXEC files
    // opened by the parent stay open in the program.
    dup2(err, 2);
    dup2(in, 0);
    dup2(out, 1);
    // When fd3 already is descriptor 3, dup2(3, 3) would not clear close-on-exec, so the flag is
    // cleared directly; otherwise dup2 copies it to 3 without the flag, and a negative fd3 leaves
    // descriptor 3 alone.
    if (fd3 == 3)
        fcntl(3, F_SETFD, 0);
    else if (fd3 >= 0)
        dup2(fd3, 3);
    execv(args[0], args);
    // Reached only when execv failed; 127 is the exit status reported for that.
    _exit(127);
}

}  // namespace

// The scratch folder exists from construction on; MakeScratchDir throws when it cannot be made.
PeerServer::PeerServer(std::string what) : what_(std::move(what)), dir_(MakeScratchDir()) {}

// Children are killed before the folder is removed so no server still writes logs into it; removal
// errors land in ec and are ignored.
PeerServer::~PeerServer() {
    killChildren();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void PeerServer::stop() {
    killChildren();
}

// Concatenates the logs in start order, each under a "--- name ---" header. A log over 6000 bytes
// keeps only its tail: a 10000-byte log becomes "...\n" plus bytes 4000 to 9999. A file that
// cannot be read adds an empty section.
std::string PeerServer::log() const {
    std::string out;
    for (const auto& path : logs_) {
        std::string text = ReadFile(path);
        if (text.size() > 6000) text = "...\n" + text.substr(text.size() - 6000);
        out += "--- " + std::filesystem::path(path).filename().string() + " ---\n" + text;
        if (!text.empty() && text.back() != '\n') out += '\n';
    }
    return out;
}

// Appending log() makes every thrown error carry what the servers printed.
void PeerServer::fail(const std::string& why) const {
    throw std::runtime_error(what_ + ": " + why + "\n" + log());
}

pid_t PeerServer::spawn(const std::vector<std::string>& argv, const std::string& logName,
                        int stdioFd, int fd3) {
    // The log is opened for append and /dev/null for reading before the fork; ExecChild makes the
    // log stderr and, unless stdioFd is given, stdout too, with /dev/null as stdin. A given
    // stdioFd becomes both stdin and stdout, while stderr stays the log.
    std::string logPath = dir_ + "/" + logName;
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || devNull < 0) fail("cannot create " + logPath);
    // The char pointers point into the strings of argv, which outlive the fork; the child uses
    // them only until execv.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Recorded before fork so the child can tell whether it was reparented before PR_SET_PDEATHSIG
    // took effect.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        ExecChild(args.data(), parent, stdioFd >= 0 ? stdioFd : devNull,
                  stdioFd >= 0 ? stdioFd : logFd, logFd, fd3);
    // The parent's copies are closed on success and on fork failure alike, before fail throws.
    close(logFd);
    close(devNull);
    if (pid < 0) fail(std::string("fork failed: ") + strerror(errno));
    // Also from here, so the group exists before anyone signals it.
    setpgid(pid, pid);
    // Pushed together so that children_[i] and logs_[i] always describe the same process.
    children_.push_back(pid);
    logs_.push_back(logPath);
    return pid;
}

// Each round first reaps, with WNOHANG, any child that exited; a dead one ends the wait with a
// reason named after its log, e.g. "Xvnc-0 exited with status 1 before port 40123 answered", and
// its entry becomes -1 so starters can tell death from silence. Otherwise it tries one connection
// allowing 3 s for the greeting and sleeps 50 ms, so the last try can run up to about 3 s past the
// deadline.
bool PeerServer::waitForRfb(int timeoutMs, std::string& why) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        for (size_t i = 0; i < children_.size(); ++i) {
            int st = 0;
            if (children_[i] > 0 && waitpid(children_[i], &st, WNOHANG) == children_[i]) {
                why = std::filesystem::path(logs_[i]).stem().string() + " " + Describe(st) +
                      " before port " + std::to_string(port_) + " answered";
                children_[i] = -1;
                return false;
            }
        }
        if (SpeaksRfb(port_, 3000)) return true;
        usleep(50 * 1000);
    }
    why = "no RFB version message on port " + std::to_string(port_) + " within " +
          std::to_string(timeoutMs) + " ms";
    return false;
}

// Walks from the last child down to index from, so x11vnc is stopped before the Xvfb it uses. Each
// live child's group gets SIGTERM, then up to 300 checks 10 ms apart (about 3 s) for the leader to
// exit, then SIGKILL for whatever is left, then the leader is reaped. Entries already -1 are
// skipped, which is what makes stop idempotent.
void PeerServer::killChildren(size_t from) {
    for (size_t i = children_.size(); i-- > from;) {
        const pid_t pid = children_[i];
        if (pid <= 0) continue;
        // A negative pid addresses the process group made in spawn.
        kill(-pid, SIGTERM);
        // Wait without reaping, so the group id cannot be reused before the final SIGKILL.
        bool exited = false;
        // WNOWAIT leaves the exited leader as a zombie, so its pid and group id stay reserved
        // until waitpid below.
        for (int i = 0; i < 300 && !exited; ++i) {
            siginfo_t info{};
            if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid)
                exited = true;
            else
                usleep(10 * 1000);
        }
        kill(-pid, SIGKILL);  // whatever is left in the group
        int st = 0;
        // Blocks until the leader is reaped; after SIGKILL this returns promptly.
        waitpid(pid, &st, 0);
        children_[i] = -1;
    }
}

namespace {

// Writes a VNC password file with the server's own tool ("<tool> -f" reads stdin).
void MakePasswordFile(const std::string& tool, const std::string& password,
                      const std::string& path) {
    // The password goes through a temporary plain-text file that becomes the tool's stdin, while
    // its stdout is the password file and its stderr the test's own. Success needs exit status 0
    // and an output of exactly 8 bytes; on a throw the caller's PeerServer destructor removes both
    // files with the scratch folder.
    std::string plain = path + ".plain";
    {
        std::ofstream f(plain, std::ios::binary);
        f << password << "\n";
    }
    int in = open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) throw std::runtime_error("cannot create " + path);
    std::string dash = "-f";
    char* args[] = {const_cast<char*>(tool.c_str()), dash.data(), nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    // Passing 2 as err leaves stderr as it is, and -1 leaves descriptor 3 untouched.
    if (pid == 0) ExecChild(args, parent, in, out, 2, -1);
    close(in);
    close(out);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        throw std::runtime_error(tool + " -f failed: " + Describe(st));
    // The plain-text copy is removed only after the tool has finished reading it.
    std::filesystem::remove(plain);
    if (std::filesystem::file_size(path) != 8)
        throw std::runtime_error(tool + " -f did not write an 8-byte password file");
}

// TightVNC 1.3 decorates the name: "<user>'s <name> desktop (<host>:<display>)".
std::string TightDesktopName(const std::string& name, int display) {
    // Uses the login name of the real user id or "unknown"; gethostname gets one byte less than
    // the buffer so the zeroed last byte always terminates it. Example: user "ci", name
    // "pelorin-tight", host "box", display 412 gives "ci's pelorin-tight desktop (box:412)".
    const passwd* pw = getpwuid(getuid());
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return std::string(pw ? pw->pw_name : "unknown") + "'s " + name + " desktop (" + host + ":" +
           std::to_string(display) + ")";
}

// 640 and 480 give "640x480".
std::string Geometry(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

// Xvnc chooses its display itself and writes the number to descriptor 3, the write end of a pipe
// passed as fd3. Without a password the security type is None; with one it is VncAuth with a file
// written by vncpasswd.
std::unique_ptr<PeerServer> StartXvnc(const XvncOptions& o) {
    std::unique_ptr<PeerServer> s(new PeerServer("TigerVNC Xvnc"));
    const std::string xvnc = ProgramPath("Xvnc", "tigervnc-standalone-server");
    s->desktopName_ = o.desktopName;
    std::vector<std::string> security = {"-SecurityTypes", "None"};
    if (!o.password.empty()) {
        std::string pwFile = s->dir_ + "/passwd";
        MakePasswordFile(ProgramPath("vncpasswd", "tigervnc-standalone-server"), o.password,
                         pwFile);
        security = {"-SecurityTypes", "VncAuth", "-PasswordFile", pwFile};
    }
    std::string why;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        s->port_ = FreePort();
        int p[2];
        // Made close-on-exec so later children do not inherit it; spawn gives this child p[1] as
        // descriptor 3 without the flag.
        if (pipe2(p, O_CLOEXEC) != 0) s->fail("pipe failed");
        std::vector<std::string> argv = {xvnc,
                                         "-displayfd",
                                         "3",
                                         "-geometry",
                                         Geometry(o.width, o.height),
                                         "-depth",
                                         std::to_string(o.depth),
                                         "-desktop",
                                         o.desktopName,
                                         "-rfbport",
                                         std::to_string(s->port_),
                                         "-localhost",
                                         "-interface",
                                         "127.0.0.1",
                                         "-nolisten",
                                         "tcp"};
        argv.insert(argv.end(), security.begin(), security.end());
        s->spawn(argv, "Xvnc-" + std::to_string(attempt) + ".log", -1, p[1]);
        // With the parent's write end closed, ReadDisplayFd sees end of file if Xvnc exits without
        // writing.
        close(p[1]);
        bool up = s->waitForRfb(kStartTimeoutMs, why);
        // Read only once RFB answers; no number within 5 s leaves display_ at -1.
        if (up) s->display_ = ReadDisplayFd(p[0], 5000);
        close(p[0]);
        if (up) return s;
        // children_.back() is this attempt's Xvnc: -1 means it died (a taken port among the
        // causes) and a new port is tried, while a live one ran but never greeted; the destructor
        // kills it once fail throws.
        if (s->children_.back() > 0) break;  // alive but silent: another port will not help
    }
    // fail never returns, so no return is needed after it.
    s->fail(why);
}

// Unlike Xvnc, the display is chosen here with PickDisplay and passed as ":<n>", and the font path
// and color database are given explicitly. fonts.dir must be readable; the color database path,
// without ".txt", is /usr/share/X11/rgb when rgb.txt is there and /etc/X11/rgb otherwise. The
// option's default password means authentication is on unless cleared.
std::unique_ptr<PeerServer> StartXtightvnc(const XtightvncOptions& o) {
    std::unique_ptr<PeerServer> s(new PeerServer("TightVNC Xtightvnc"));
    const std::string xtight = ProgramPath("Xtightvnc", "tightvncserver");
    const std::string fonts = "/usr/share/fonts/X11/misc/";
    if (access((fonts + "fonts.dir").c_str(), R_OK) != 0)
        s->fail("no X fonts in " + fonts + ": install the Debian package xfonts-base");
    const std::string rgb =
        access("/usr/share/X11/rgb.txt", R_OK) == 0 ? "/usr/share/X11/rgb" : "/etc/X11/rgb";
    s->desktopName_ = o.desktopName;
    std::vector<std::string> auth;
    if (!o.password.empty()) {
        std::string pwFile = s->dir_ + "/passwd";
        MakePasswordFile(ProgramPath("tightvncpasswd", "tightvncserver"), o.password, pwFile);
        auth = {"-rfbauth", pwFile};
    }
    // Seeded once, so each attempt draws a new display number.
    std::mt19937 rng(std::random_device{}());
    std::string why;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        s->port_ = FreePort();
        s->display_ = PickDisplay(rng);
        std::vector<std::string> argv = {xtight,       ":" + std::to_string(s->display_),
                                         "-desktop",   o.desktopName,
                                         "-geometry",  Geometry(o.width, o.height),
                                         "-depth",     std::to_string(o.depth),
                                         "-rfbwait",   "30000",
                                         "-rfbport",   std::to_string(s->port_),
                                         "-localhost", "-nolisten",
                                         "tcp",        "-fp",
                                         fonts,        "-co",
                                         rgb};
        argv.insert(argv.end(), auth.begin(), auth.end());
        s->spawn(argv, "Xtightvnc-" + std::to_string(attempt) + ".log");
        if (s->waitForRfb(kStartTimeoutMs, why)) {
            // Replaced only on success, with the decorated name the server announces in
            // ServerInit.
            s->desktopName_ = TightDesktopName(o.desktopName, s->display_);
            return s;
        }
        if (s->children_.back() > 0) break;
    }
    s->fail(why);
}

// Two processes: Xvfb starts once and reports its display through -displayfd, then x11vnc attaches
// to that display and is retried on new ports. children_.front() is Xvfb and children_.back() the
// latest x11vnc. The password file comes from TigerVNC's vncpasswd; without a password x11vnc gets
// -nopw.
std::unique_ptr<PeerServer> StartX11vnc(const X11vncOptions& o) {
    std::unique_ptr<PeerServer> s(new PeerServer("x11vnc"));
    const std::string xvfb = ProgramPath("Xvfb", "xvfb");
    const std::string x11vnc = ProgramPath("x11vnc", "x11vnc");
    s->desktopName_ = o.desktopName;
    std::vector<std::string> auth = {"-nopw"};
    if (!o.password.empty()) {
        std::string pwFile = s->dir_ + "/passwd";
        MakePasswordFile(ProgramPath("vncpasswd", "tigervnc-standalone-server"), o.password,
                         pwFile);
        auth = {"-rfbauth", pwFile};
    }

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) s->fail("pipe failed");
    // The screen spec joins size and depth, e.g. "640x480x24".
    s->spawn({xvfb, "-displayfd", "3", "-screen", "0",
              Geometry(o.width, o.height) + "x" + std::to_string(o.depth), "-nolisten", "tcp"},
             "Xvfb.log", -1, p[1]);
    close(p[1]);
    // Waits the full start timeout; a negative result fails, and the destructor then kills Xvfb.
    s->display_ = ReadDisplayFd(p[0], kStartTimeoutMs);
    close(p[0]);
    if (s->display_ < 0) s->fail("Xvfb did not report its display");

    std::string why;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        s->port_ = FreePort();
        std::vector<std::string> argv = {x11vnc,
                                         "-display",
                                         ":" + std::to_string(s->display_),
                                         "-rfbport",
                                         std::to_string(s->port_),
                                         "-localhost",
                                         "-noipv6",
                                         "-forever",
                                         "-shared",
                                         "-norc",
                                         "-noxdamage",
                                         "-desktop",
                                         o.desktopName};
        if (o.ultraFileXfer) argv.push_back("-ultrafilexfer");
        if (o.debugKeyboard) argv.push_back("-debug_keyboard");
        // Prefixing /usr/bin/env sets HOME for the server alone; env then runs the rest of argv as
        // the command.
        if (!o.home.empty()) argv.insert(argv.begin(), {"/usr/bin/env", "HOME=" + o.home});
        argv.insert(argv.end(), auth.begin(), auth.end());
        s->spawn(argv, "x11vnc-" + std::to_string(attempt) + ".log");
        if (s->waitForRfb(kStartTimeoutMs, why)) return s;
        // Retry only when x11vnc died (most likely its port was taken) and Xvfb lives on.
        if (s->children_.back() > 0 || s->children_.front() <= 0) break;
    }
    s->fail(why);
}

// PELORIN_BINARY_DIR is a compile-time macro naming the build folder.
std::string TestVncServerPath() {
    return std::string(PELORIN_BINARY_DIR) + "/bin/pelorin_testvncserver";
}

// The server talks over a socketpair: sv[1] becomes its stdin and stdout, and sv[0] stays here as
// ctl_. With --port 0 the server picks its own port and reports it in a "PORT <n>" line, so
// waitForRfb is not used. The reader thread must run before waitForLine, which only looks at what
// the thread stored.
std::unique_ptr<TestVncServer> StartTestVncServer(const TestVncServerOptions& o) {
    std::unique_ptr<TestVncServer> s(new TestVncServer("pelorin_testvncserver"));
    const std::string path = TestVncServerPath();
    if (access(path.c_str(), X_OK) != 0)
        s->fail(path + " is missing: build the target pelorin_testvncserver");
    s->desktopName_ = o.desktopName;
    s->width_ = o.width;
    s->height_ = o.height;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) s->fail("socketpair failed");
    std::vector<std::string> argv = {path,
                                     "--width",
                                     std::to_string(o.width),
                                     "--height",
                                     std::to_string(o.height),
                                     "--port",
                                     "0",
                                     "--name",
                                     o.desktopName,
                                     "--minor",
                                     std::to_string(o.protocolMinor)};
    if (!o.password.empty()) argv.insert(argv.end(), {"--password", o.password});
    if (o.fileTransfer) argv.push_back("--filexfer");
    if (!o.home.empty()) argv.insert(argv.begin(), {"/usr/bin/env", "HOME=" + o.home});
    s->spawn(argv, "testvncserver.log", sv[1]);
    // With the parent's copy closed, the reader sees end of file once the server exits.
    close(sv[1]);
    s->ctl_ = sv[0];
    s->reader_ = std::thread([srv = s.get()] { srv->readLoop(); });
    // waitForLine throws when no line comes; stoi throws when its text is not a number.
    s->port_ = std::stoi(s->waitForLine("PORT ", kStartTimeoutMs));
    return s;
}

// The order matters: stop kills the server, shutdown wakes a recv still blocked in readLoop, the
// join waits for the thread, and only then is ctl_ closed, so the descriptor cannot be reused
// while the thread reads it.
TestVncServer::~TestVncServer() {
    stop();
    if (ctl_ >= 0) shutdown(ctl_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (ctl_ >= 0) close(ctl_);
}

// Appends received bytes to pending and moves each complete line into lines_, with a matching
// false in taken_, under m_; a trailing partial line waits for its newline and is dropped at end
// of file. EINTR is retried, and end of file or any other error sets eof_ and wakes every waiter.
void TestVncServer::readLoop() {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(ctl_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        size_t nl;
        std::lock_guard<std::mutex> lock(m_);
        while ((nl = pending.find('\n')) != std::string::npos) {
            lines_.push_back(pending.substr(0, nl));
            taken_.push_back(false);
            pending.erase(0, nl + 1);
        }
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_);
    eof_ = true;
    cv_.notify_all();
}

// Scans lines_ from the start and skips taken ones, so repeated waits for one prefix get
// successive lines: with "STEP 1" taken and "STEP 2" not, "STEP " returns "2". scanned keeps the
// scan position, so wakeups check only new lines. rfind(prefix, 0) == 0 is a starts-with test.
std::string TestVncServer::waitForLine(const std::string& prefix, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_);
    size_t scanned = 0;
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (; scanned < lines_.size(); ++scanned) {
            if (!taken_[scanned] && lines_[scanned].rfind(prefix, 0) == 0) {
                taken_[scanned] = true;
                return lines_[scanned].substr(prefix.size());
            }
        }
        if (eof_) break;
        // A timeout with newly arrived lines still gets one more scan; the next wait_until with
        // the expired deadline returns at once.
        if (cv_.wait_until(lock, end) == std::cv_status::timeout && scanned == lines_.size()) break;
    }
    const bool ended = eof_;
    // m_ is released before fail reads the log files and throws.
    lock.unlock();
    fail("no line \"" + prefix + "\"" +
         (ended ? " before the server ended" : " within " + std::to_string(timeoutMs) + " ms"));
}

// A copy taken under the lock, taken lines included.
std::vector<std::string> TestVncServer::lines() const {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
}

// send may write only part, so it loops until the whole line with its newline is out; MSG_NOSIGNAL
// turns a closed peer into an error, which fails, instead of a SIGPIPE.
void TestVncServer::command(const std::string& line) {
    std::string text = line + "\n";
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = send(ctl_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot send \"" + line + "\": the server is gone");
        off += size_t(n);
    }
}

// The reply is the first untaken line starting with "STEP ".
int TestVncServer::step() {
    command("step");
    return std::stoi(waitForLine("STEP "));
}

// dumps_ gives each dump a new file name, so a "DUMPED" reply from an earlier dump cannot match.
// The file must hold width_*height_ pixels of 4 bytes each, assembled little-endian: bytes 00 80
// FF FF give 0xFFFF8000. The file is removed after a successful read; on a size mismatch fail
// throws first and it stays in dir_.
std::vector<uint32_t> TestVncServer::framebuffer() {
    const std::string path = dir_ + "/fb-" + std::to_string(++dumps_) + ".raw";
    command("dump " + path);
    waitForLine("DUMPED " + path);
    std::string raw = ReadFile(path);
    const size_t n = size_t(width_) * size_t(height_);
    if (raw.size() != n * 4)
        fail("dump " + path + " has " + std::to_string(raw.size()) + " bytes, expected " +
             std::to_string(n * 4));
    std::vector<uint32_t> px(n);
    for (size_t i = 0; i < n; ++i) {
        const auto* b = reinterpret_cast<const uint8_t*>(raw.data()) + i * 4;
        px[i] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    std::filesystem::remove(path);
    return px;
}

// Returns only after the server acknowledges with a line starting "CHATSENT".
void TestVncServer::sendChat(const std::string& text) {
    command("chat " + text);
    waitForLine("CHATSENT");
}
