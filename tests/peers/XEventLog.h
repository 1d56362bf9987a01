#pragma once
// pelorin_xevlog, an X client that logs the key and pointer events an X server delivers to it,
// run on a VNC server's display: what a program on the remote desktop sees of our input.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace xevlog {

constexpr int kEventTimeoutMs = 10000;
constexpr int kReadyTimeoutMs = 30000;

// One line of the X client's log.
struct Seen {
    std::string kind;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease, Motion
    std::string name;  // keysym name
    std::string text;  // typed text as hex, "-" for none
    int x = 0, y = 0, button = 0;
    unsigned state = 0;
    int keycode = 0;  // the X key code of a key event
    std::string line;

    bool isKey() const { return kind == "KeyPress" || kind == "KeyRelease"; }
    // What the keyboard checks compare: "KeyPress A 41".
    std::string key() const { return kind + " " + name + " " + text; }
};

inline std::optional<Seen> Parse(const std::string& line) {
    std::istringstream in(line);
    Seen s;
    s.line = line;
    in >> s.kind;
    std::string state;
    if (s.kind == "KeyPress" || s.kind == "KeyRelease") {
        std::string keysym;
        in >> keysym >> s.name >> s.text >> state >> s.keycode;
    } else if (s.kind == "ButtonPress" || s.kind == "ButtonRelease") {
        in >> s.x >> s.y >> s.button >> state;
    } else if (s.kind == "Motion") {
        in >> s.x >> s.y >> state;
    } else {
        return std::nullopt;  // READY, diagnostics, Xlib's own messages
    }
    if (in.fail()) return std::nullopt;
    s.state = unsigned(std::stoul(state, nullptr, 16));
    return s;
}

inline std::string XevlogPath() {
    return std::string(PELORIN_BINARY_DIR) + "/bin/pelorin_xevlog";
}

// pelorin_xevlog on an X display, its output collected line by line. The child dies with the
// test process (PR_SET_PDEATHSIG) and is killed on destruction.
class XEventLog {
public:
    explicit XEventLog(int display) {
        const std::string path = XevlogPath();
        if (access(path.c_str(), X_OK) != 0)
            throw std::runtime_error(path + " is missing: build the target pelorin_xevlog");
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const std::string disp = ":" + std::to_string(display);
        char* args[] = {const_cast<char*>(path.c_str()), const_cast<char*>(disp.c_str()), nullptr};
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            execv(args[0], args);
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        if (pid_ < 0) {
            close(out[0]);
            close(in[1]);
            throw std::runtime_error("fork failed");
        }
        setpgid(pid_, pid_);
        stdin_ = in[1];
        stdout_ = out[0];
        reader_ = std::thread([this] { readLoop(); });
    }

    ~XEventLog() {
        close(stdin_);  // the client's cue to leave
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reader_.join();
        close(stdout_);
    }

    // True once the client holds the keyboard focus on a window over the whole screen.
    bool waitReady(std::string& size) {
        std::unique_lock<std::mutex> g(m_);
        bool ok = cv_.wait_for(g, std::chrono::milliseconds(kReadyTimeoutMs),
                               [&] { return eof_ || readyLine() >= 0; });
        if (!ok || readyLine() < 0) return false;
        size = lines_[size_t(readyLine())].substr(6);
        pos_ = size_t(readyLine()) + 1;
        return true;
    }

    // The next input event after the ones already taken; nothing when none came in time.
    std::optional<Seen> next(int timeoutMs = kEventTimeoutMs) {
        std::unique_lock<std::mutex> g(m_);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (pos_ < lines_.size()) {
                if (std::optional<Seen> s = Parse(lines_[pos_++])) return s;
            }
            if (eof_ || !cv_.wait_until(g, end, [&] { return eof_ || pos_ < lines_.size(); }))
                return std::nullopt;
        }
    }

    // The next n key events as "KeyPress name text"; "(none)" for each one missing.
    std::vector<std::string> nextKeys(size_t n) {
        std::vector<std::string> out;
        while (out.size() < n) {
            std::optional<Seen> s = next();
            if (!s) {
                out.resize(n, "(none)");
                break;
            }
            out.push_back(s->isKey() ? s->key() : s->line);
        }
        return out;
    }

    // Skips pointer motion up to the next button event.
    std::optional<Seen> nextButton(std::vector<Seen>* motions = nullptr) {
        for (;;) {
            std::optional<Seen> s = next();
            if (!s || s->kind != "Motion") return s;
            if (motions) motions->push_back(*s);
        }
    }

    // Everything the client printed, for failure messages.
    std::string history() const {
        std::lock_guard<std::mutex> g(m_);
        std::string out = "--- pelorin_xevlog ---\n";
        for (const std::string& l : lines_) out += l + "\n";
        return out;
    }

private:
    int readyLine() const {
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].rfind("READY ", 0) == 0) return int(i);
        return -1;
    }

    void readLoop() {
        std::string partial;
        char buf[4096];
        for (;;) {
            ssize_t n = read(stdout_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> g(m_);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    lines_.push_back(std::move(partial));
                    partial.clear();
                } else {
                    partial += buf[i];
                }
            }
            cv_.notify_all();
        }
        std::lock_guard<std::mutex> g(m_);
        if (!partial.empty()) lines_.push_back(partial);
        eof_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    size_t pos_ = 0;
    bool eof_ = false;
};

}  // namespace xevlog
