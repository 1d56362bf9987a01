#pragma once
// A headless Wayland compositor (sway, weston) for a test. Compositors refuse to run as root,
// so as root it runs as the unprivileged user "nobody"; its runtime folder is its own, and its
// socket is open to the test's processes, which may sit in a user namespace of their own.
// It and every process it starts end with the object (own process group, parent-death signal).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

class HeadlessCompositor {
public:
    // argv[0] is looked up on the PATH; env adds to the compositor's environment. files: name
    // and content of files written into the runtime folder first (e.g. a configuration).
    HeadlessCompositor(std::vector<std::string> argv, std::vector<std::string> env,
                       const std::string& socketName,
                       const std::vector<std::pair<std::string, std::string>>& files = {}) {
        char folder[] = "/tmp/pelorin-wayland-XXXXXX";
        if (!mkdtemp(folder)) {
            why_ = "cannot make a runtime folder";
            return;
        }
        runtime_ = folder;
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (uid == 0) {
            const passwd* pw = getpwnam("nobody");
            if (!pw) {
                why_ = "there is no user \"nobody\" to run it as";
                return;
            }
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
        for (const auto& [name, text] : files) {
            std::ofstream(runtime_ + "/" + name) << text;
            chmod((runtime_ + "/" + name).c_str(), 0644);
        }
        // Others may pass through to the socket, not list or read.
        if (chown(runtime_.c_str(), uid, gid) != 0 || chmod(runtime_.c_str(), 0711) != 0) {
            why_ = "cannot hand the runtime folder over";
            return;
        }
        env.insert(env.end(), {"HOME=" + runtime_, "XDG_RUNTIME_DIR=" + runtime_,
                               "PATH=/usr/local/bin:/usr/bin:/bin"});
        const int log = open((runtime_ + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Made before the fork: the child of a threaded process must not allocate.
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        for (auto& s : env) e.push_back(s.data());
        a.push_back(nullptr);
        e.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
                _exit(126);
            // Set after the change of user, which clears it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            umask(0);
            // Files named without a folder are the ones written here.
            if (chdir(folder) != 0) _exit(126);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(log, 1);
            dup2(log, 2);
            execvpe(a[0], a.data(), e.data());
            _exit(127);
        }
        close(log);
        if (pid_ < 0) {
            why_ = "cannot fork";
            return;
        }
        socket_ = runtime_ + "/" + socketName;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (std::filesystem::exists(socket_)) return;
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why_ = argv[0] + " did not start: " + log_();
        socket_.clear();
    }
    ~HeadlessCompositor() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            int st = 0;
            for (int i = 0; i < 500 && waitpid(pid_, &st, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kill(-pid_, SIGKILL);
            waitpid(pid_, &st, WNOHANG);
        }
        std::error_code ec;
        if (!runtime_.empty()) {
            std::filesystem::remove_all(runtime_, ec);
            std::filesystem::remove(runtime_ + ".log", ec);
        }
    }
    HeadlessCompositor(const HeadlessCompositor&) = delete;
    HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

    bool started() const { return !socket_.empty(); }
    // Why it did not start.
    const std::string& why() const { return why_; }
    // The socket's full path, for WAYLAND_DISPLAY.
    const std::string& socket() const { return socket_; }

private:
    std::string log_() const {
        std::ifstream f(runtime_ + ".log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    pid_t pid_ = -1;
    std::string runtime_, socket_, why_;
};
