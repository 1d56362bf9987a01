/*
 * Runs a program as a child process and collects everything it prints. Its stdout and stderr share
 * one pipe. A reader thread appends that output to out_ under m_, answers prompts, and wakes
 * anyone waiting on cv_. Exit is found by polling waitpid through running(), and reap stores the
 * status once. waitExit and terminate build on that, and the destructor kills the child and joins
 * the reader.
 */
#include "support/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

ServiceProcess::ServiceProcess(std::vector<std::string> argv)
    : ServiceProcess(std::move(argv), false) {}

ServiceProcess::ServiceProcess(std::vector<std::string> argv, bool terminalInput) {
    std::string terminal;
    if (terminalInput) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal.
        terminalFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminalFd_ < 0 || grantpt(terminalFd_) != 0 || unlockpt(terminalFd_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        terminal = ptsname(terminalFd_);
    }
    int p[2];
    // O_CLOEXEC keeps stray copies of the pipe out of the exec'd program. dup2 below clears the
    // flag on the copies made as fds 1 and 2.
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The death signal is set first, and the parent is checked afterwards. If the test died
        // between fork and prctl, the child has already been reparented and quits at once.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        int in = terminal.empty() ? open("/dev/null", O_RDONLY) : open(terminal.c_str(), O_RDWR);
        if (!terminal.empty()) {
            // What is typed is not echoed back into the terminal nobody reads.
            termios t{};
            tcgetattr(in, &t);
            t.c_lflag &= ~tcflag_t(ECHO);
            tcsetattr(in, TCSANOW, &t);
        }
        dup2(in, 0);
        dup2(p[1], 1);
        dup2(p[1], 2);
        execv(args[0], args.data());
        // Reached only when execv fails. The message goes into the pipe, so it appears in
        // output(). _exit skips the parent's atexit handlers and destructors.
        dprintf(2, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    // The parent must drop its write end, or the reader would never see end-of-file.
    close(p[1]);
    if (pid_ < 0) {
        close(p[0]);
        throw std::runtime_error("fork failed");
    }
    outFd_ = p[0];
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            ssize_t n = read(outFd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> g(m_);
            // End-of-file or a read error ends the thread and sets outClosed_, which releases
            // waitForLine and waitExit.
            if (n <= 0) {
                outClosed_ = true;
                cv_.notify_all();
                return;
            }
            out_.append(buf, size_t(n));
            answerPrompts();
            cv_.notify_all();
        }
    });
}

ServiceProcess::~ServiceProcess() {
    // The child is killed before the join because the reader only returns once the pipe closes.
    if (running()) {
        kill(pid_, SIGKILL);
        waitExit(20000);
    }
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) close(outFd_);
    if (terminalFd_ >= 0) close(terminalFd_);
}

void ServiceProcess::writeInput(const std::string& text) {
    if (terminalFd_ < 0) throw std::logic_error("the child has no terminal of ours");
    if (write(terminalFd_, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("cannot type on the child's terminal");
}

void ServiceProcess::answerEach(const std::string& prompt, const std::string& answer) {
    std::lock_guard<std::mutex> g(m_);
    prompt_ = prompt;
    answer_ = answer;
    // Scans at once, so a prompt already printed before this call is answered too.
    answerPrompts();
}

void ServiceProcess::answerPrompts() {
    if (answer_.empty() || prompt_.empty() || terminalFd_ < 0) return;
    size_t at;
    while ((at = out_.find(prompt_, promptScan_)) != std::string::npos) {
        // The scan position moves past each match, so each occurrence is answered once. If
        // "Password: " is found at 40, the next search starts at 50. The position is kept when the
        // prompt changes, so a new prompt is looked for only after the last match.
        promptScan_ = at + prompt_.size();
        if (write(terminalFd_, answer_.data(), answer_.size()) < 0) return;
    }
}

std::string ServiceProcess::output() const {
    std::lock_guard<std::mutex> g(m_);
    return out_;
}

std::string ServiceProcess::waitForLine(const std::string& text, int ms) const {
    std::unique_lock<std::mutex> l(m_);
    size_t at = std::string::npos;
    cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
        at = out_.find(text);
        return at != std::string::npos || outClosed_;
    });
    if (at == std::string::npos) return "";
    // For out_ "a\nport 5\nb" and text "port", found at 2: the line starts at 2 and ends before
    // the newline at 8, giving "port 5".
    size_t b = out_.rfind('\n', at);
    b = b == std::string::npos ? 0 : b + 1;
    size_t e = out_.find('\n', at);
    return out_.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

void ServiceProcess::reap(int status) {
    // Once reaped, running() never calls waitpid again for a pid that may since have been reused.
    exited_ = true;
    status_ = status;
}

bool ServiceProcess::running() {
    if (exited_ || pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) reap(st);
    return !exited_;
}

int ServiceProcess::waitExit(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (running()) {
        // A time-out returns -1 and leaves the child running.
        if (std::chrono::steady_clock::now() >= end) return -1;
        usleep(10 * 1000);
    }
    // Its last words may still be in the pipe, and callers read the output next. A child that
    // keeps the pipe open (and so never lets it close) costs a bounded wait.
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return outClosed_; });
    return status_;
}

int ServiceProcess::terminate(int ms) {
    // Once it has ended, the stored status is returned. After a forced kill the return is -1, not
    // the kill's status.
    if (!running()) return status_;
    kill(pid_, SIGTERM);
    int st = waitExit(ms);
    if (st == -1) {
        kill(pid_, SIGKILL);
        waitExit(20000);
    }
    return st;
}

std::string ServiceBinary(const std::string& name) {
    return std::string(PELORIN_BINARY_DIR) + "/bin/" + name;
}

int PortAfter(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    at += key.size();
    size_t e = at;
    while (e < text.size() && text[e] >= '0' && text[e] <= '9') e++;
    if (e == at) return -1;
    return std::stoi(text.substr(at, e - at));
}

double CpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces or ')', so parsing starts after the
    // last ')'. A process that is gone leaves stat empty and gives -1.
    size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return -1;
    // After the name come the fields from the state (3rd) on; utime and stime are the 14th
    // and 15th.
    std::istringstream rest(stat.substr(nameEnd + 1));
    std::string skip;
    for (int field = 3; field < 14; field++) rest >> skip;
    long utime = -1, stime = -1;
    rest >> utime >> stime;
    if (utime < 0 || stime < 0) return -1;
    // The times are in clock ticks. At 100 ticks per second, utime 150 plus stime 50 gives 2.0
    // seconds.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}
