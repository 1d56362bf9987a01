/*
 * Starts the directory service, and a PostgreSQL cluster for it, as child processes, and talks to
 * the service over TCP the way a client does. Service builds the command line, starts it through
 * Process and returns only once the service has written its port file, so any Client made
 * afterwards can connect. A Client's handshake sets the session key that every later request is
 * enciphered under, and recv reassembles and deciphers answers with that same key. connectTo and
 * registerUser chain these steps, and PgServer's url is what the service is given with --database.
 */
#pragma once
// Runs the directory service (and a PostgreSQL server for it) as real processes and speaks the
// line protocol to it through the shared protocol library. Used by the tests and the benchmark.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "directory/proto/DirectoryProto.h"
#include "rfb/RsaKey.h"
#include "support/PrivateNetwork.h"

namespace dirtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string; Service::start relies on this while the
// port file does not exist yet.
inline std::string readText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// mkdtemp replaces the six X's in place and creates the folder with mode 0700, e.g. tag "bounds"
// gives something like /tmp/pelorin-bounds-Ab12Cd; a failure throws instead of returning a name.
inline std::string makeTempDir(const std::string& tag) {
    std::string t = (fs::temp_directory_path() / ("pelorin-" + tag + "-XXXXXX")).string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    return t;
}

// A child process; optionally with the user and group of uid (to run PostgreSQL as non-root).
class Process {
public:
    Process() = default;
    Process(const std::vector<std::string>& argv, const std::string& logFile, int uid = -1,
            int gid = -1) {
        start(argv, logFile, uid, gid);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Kills and reaps the child, so a test that fails halfway leaves neither a running process nor
    // a zombie; nothing happens if there is no child or it was already reaped.
    ~Process() { kill(SIGKILL); }

    // fileLimit > 0: the child's RLIMIT_NOFILE, to run it out of descriptors.
    void start(const std::vector<std::string>& argv, const std::string& logFile, int uid = -1,
               int gid = -1, int fileLimit = 0) {
        // The argument vector is built before fork, so the child only opens, duplicates, limits
        // and execs.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Standard output and error both append to the log file, so a restart that reuses the
            // file adds to it; if the open fails, the child keeps the parent's outputs.
            int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            // Soft and hard limits are set alike, so the child cannot raise its own limit back; a
            // failure exits with 126, as a failed change of user does.
            if (fileLimit > 0) {
                rlimit lim{rlim_t(fileLimit), rlim_t(fileLimit)};
                if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
            }
            if (uid >= 0) {
                // The groups and the gid must be dropped before setuid, because once root is given
                // up they can no longer be changed.
                if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(gid)) != 0 ||
                    ::setuid(uid_t(uid)) != 0)
                    ::_exit(126);
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        // Cleared so that running, stop and wait report on the new child, not on the exit of the
        // one before.
        status_.reset();
    }
    pid_t pid() const { return pid_; }
    // A non-blocking reap first, so a child that has already exited counts as not running.
    bool running() {
        reap(false);
        return pid_ > 0 && !status_;
    }
    // Sends sig and waits for the end; the exit status, or -1 after timeoutMs.
    int stop(int sig = SIGTERM, int timeoutMs = 60000) {
        // Without a child, returns any recorded status or -1; a child already reaped is not
        // signalled again.
        if (pid_ <= 0) return status_.value_or(-1);
        if (!status_) ::kill(pid_, sig);
        return wait(timeoutMs);
    }
    // Polls every 10 ms instead of blocking, so it can give up: -1 means the time ran out while
    // the child is still running.
    int wait(int timeoutMs) {
        auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!status_ && Clock::now() < until) {
            reap(false);
            if (!status_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_.value_or(-1);
    }
    void kill(int sig) {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, sig);
            // A blocking reap: with a signal the child catches, this waits for as long as the
            // child takes to exit.
            reap(true);
        }
    }

private:
    void reap(bool block) {
        if (pid_ <= 0 || status_) return;
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
        // An exit code, or 128 plus the signal number as shells report it, e.g. SIGKILL (9) gives
        // 137.
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
};

inline std::string serviceBinary() {
    // The service binary in the build tree given by PELORIN_BINARY_DIR.
    return std::string(PELORIN_BINARY_DIR) + "/bin/pelorin-directory";
}

// One pelorin-directory process on an ephemeral loopback port.
class Service {
public:
    // listen empty: the service's default ([::]:5555), for tests in a network of their own.
    // fileLimit > 0: the service's descriptor limit.
    Service(std::string dataDir, std::vector<std::string> extra = {},
            std::string listen = "127.0.0.1:0", std::string binary = serviceBinary(),
            int fileLimit = 0)
        : dataDir_(std::move(dataDir)),
          extra_(std::move(extra)),
          listen_(std::move(listen)),
          binary_(std::move(binary)),
          fileLimit_(fileLimit) {
        // The constructor either returns with port_ known or throws, so a Service never exists
        // without a port to connect to.
        start();
    }
    ~Service() { proc_.kill(SIGKILL); }

    void start() {
        // Instances may share a folder (and so a key pair); each has its own files.
        static int serial = 0;
        // serial is shared by every Service in this test process, and the pid sets processes
        // apart, e.g. pid 4242 and the second Service give tag "4242-2".
        if (tag_.empty()) tag_ = std::to_string(::getpid()) + "-" + std::to_string(++serial);
        // The start count is in the port file's name, so a restart never reads the port the
        // previous run wrote: "port-4242-2-1", then "port-4242-2-2".
        portFile_ = dataDir_ + "/port-" + tag_ + "-" + std::to_string(++starts_);
        // The log name has no start count, so restarts append to the same log.
        logFile_ = dataDir_ + "/service-" + tag_ + ".log";
        std::vector<std::string> argv = {binary_, "--data", dataDir_, "--port-file", portFile_};
        // An empty listen leaves --listen out, and extra arguments always come after these.
        if (!listen_.empty()) argv.insert(argv.end(), {"--listen", listen_});
        argv.insert(argv.end(), extra_.begin(), extra_.end());
        proc_.start(argv, logFile_, -1, -1, fileLimit_);
        auto until = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < until) {
            std::string p = readText(portFile_);
            // Only a line ending in a newline counts, so a port number still being written is
            // never parsed; if the process has exited, the loop stops early and the throw carries
            // the log.
            if (!p.empty() && p.back() == '\n') {
                port_ = std::stoi(p);
                return;
            }
            if (!proc_.running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the service did not start:\n" + readText(logFile_));
    }
    int port() const { return port_; }
    pid_t pid() const { return proc_.pid(); }
    std::string publicKey() const { return readText(dataDir_ + "/directory-pub.pem"); }
    std::string log() const { return readText(logFile_); }
    int stop(int sig = SIGTERM) { return proc_.stop(sig); }
    // A field of /proc/PID/status in kB (VmRSS, VmHWM), -1 when it cannot be read.
    long statusKb(const std::string& field) const {
        std::ifstream f("/proc/" + std::to_string(proc_.pid()) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        return -1;
    }
    bool running() { return proc_.running(); }
    const std::string& dataDir() const { return dataDir_; }

private:
    std::string dataDir_;
    std::vector<std::string> extra_;
    std::string listen_;
    std::string binary_;
    int fileLimit_;
    std::string tag_, portFile_, logFile_;
    int starts_ = 0;
    int port_ = 0;
    Process proc_;
};

// A client of the line protocol on a plain blocking socket, optionally from a chosen loopback
// source address (127.0.0.x), so tests can stand for different machines.
class Client {
public:
    Client(int port, const std::string& source = "", const std::string& host = "127.0.0.1") {
        bool v6 = host.find(':') != std::string::npos;
        // The family follows the host: any colon means IPv6. SOCK_CLOEXEC keeps the socket out of
        // children forked later by Process.
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // TCP_NODELAY sends each short request line at once instead of holding it back to join
        // later bytes.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!source.empty() && !v6) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
            // Binding before connect fixes the source address, with the port left to the kernel;
            // on Linux every 127.0.0.x address is local, so each can stand for a different
            // machine.
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
                throw std::runtime_error("bind to " + source + " failed");
        } else if (!source.empty()) {
            sockaddr_in6 src{};
            src.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, source.c_str(), &src.sin6_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
                throw std::runtime_error("bind to " + source + " failed");
        }
        sockaddr_storage a{};
        socklen_t len;
        if (v6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(uint16_t(port));
            ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
            len = sizeof(sockaddr_in6);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(uint16_t(port));
            ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
            len = sizeof(sockaddr_in);
        }
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0)
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The first line of every connection: a fresh session key under the service's public key.
    void handshake(const std::string& publicPem) { sendRaw(handshakeLine(publicPem)); }
    // The handshake's line, to send later; from now on requests go under the new key.
    std::string handshakeLine(const std::string& publicPem) {
        // The new key is enciphered under the service's public key into a SESSION_KEY request sent
        // under the empty key; key_ changes only after the line is built, so this line uses the
        // old key and all later sends and receives use the new one.
        RsaKey rsa;
        rsa.loadPublicKeyPem(publicPem, 2);
        std::string key = dirproto::randomKey(32);
        std::string line = requestLine("", "SESSION_KEY;" + rsa.encryptString(key));
        key_ = key;
        return line;
    }
    void send(const std::string& msg) { sendWithKey(key_, msg); }
    void sendWithKey(const std::string& key, const std::string& msg) {
        sendRaw(requestLine(key, msg));
    }
    // Static, so a line can be built for any key without a Client's state; the time-stamp prefix
    // is enciphered with the message, and CRLF ends the line.
    static std::string requestLine(const std::string& key, const std::string& msg) {
        return dirproto::encipher(key, dirproto::timeStampPrefix() + msg) + "\r\n";
    }
    // false when the peer has closed the connection.
    bool sendRaw(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }
    // The next deciphered answer; nullopt on time-out or a closed connection.
    std::optional<std::string> recv(int timeoutMs = 30000) {
        auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Lines already received are used first; one that deciphers to an empty string under
            // key_ is passed over, and only then is more read, with whatever time is left of the
            // one deadline.
            while (!ready_.empty()) {
                std::string line = std::move(ready_.front());
                ready_.erase(ready_.begin());
                std::string p = dirproto::decipher(key_, line);
                if (!p.empty()) return p;
            }
            int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                        .count());
            if (left <= 0 || !pull(left)) return std::nullopt;
        }
    }
    // Waits until the service closes the connection (reading and discarding what comes).
    bool closedByPeer(int timeoutMs = 30000) {
        auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < until) {
            int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                        .count());
            // Data that arrives is thrown away; true only after end of stream, while a poll that
            // times out ends the wait at once with false. max(1, ...) keeps poll from a zero or
            // negative wait.
            if (!pull(std::max(1, left))) return eof_;
            ready_.clear();
        }
        return false;
    }
    int fd() const { return fd_; }
    const std::string& key() const { return key_; }

private:
    // One poll and one read of at most 64 kB; asm_ turns the bytes into the lines recv takes from
    // ready_. A read of zero or an error both count as end of stream.
    bool pull(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        asm_.feed(buf, size_t(n), ready_);
        return true;
    }
    int fd_ = -1;
    std::string key_;
    dirproto::LineAssembler asm_;
    std::vector<std::string> ready_;
    // Once set it stays set, so later calls to closedByPeer still report the close.
    bool eof_ = false;
};

// Fields of an answer, numbered like the client numbers them.
inline std::string F(const std::string& payload, int n) {
    // The numbering follows splitField; in a registration answer, field 1 is the request name, 2
    // the status and 3 the number, as registerUser reads them.
    return dirproto::splitField(payload, ';', n);
}

// A throw-away PostgreSQL cluster in a temporary folder, reachable only through its Unix
// socket. initdb and postgres refuse to run as root, so as root they run as "nobody".
class PgServer {
public:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

    // Tests skip when initdb is not at kBin, the only place looked in.
    static bool available() { return fs::exists(std::string(kBin) + "/initdb"); }

    PgServer() {
        dir_ = makeTempDir("pg");
        // As root, the cluster runs as "nobody", which must own the folder to write its data
        // there.
        if (::geteuid() == 0) {
            passwd* pw = ::getpwnam("nobody");
            if (!pw) throw std::runtime_error("no user nobody to run PostgreSQL as");
            uid_ = int(pw->pw_uid);
            gid_ = int(pw->pw_gid);
            if (::chown(dir_.c_str(), uid_t(uid_), gid_t(gid_)) != 0)
                throw std::runtime_error("chown failed");
        }
        ::chmod(dir_.c_str(), 0755);
        std::string log = dir_ + "/pg.log";
        {
            // Trust authentication lets psql and the service in as superuser "pelorin" without a
            // password; -N skips syncing to disk, which a throw-away cluster does not need.
            Process init({std::string(kBin) + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U",
                          "pelorin", "-E", "UTF8", "--locale=C", "-N"},
                         log, uid_, gid_);
            // A non-zero exit or a time-out (-1) both throw, with initdb's log.
            if (init.wait(180000) != 0)
                throw std::runtime_error("initdb failed:\n" + readText(log));
        }
        start();
    }
    ~PgServer() {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A fast shutdown: clients are disconnected, the data stays.
    void stop() { server_.stop(SIGINT); }
    void start() {
        std::string log = dir_ + "/pg.log";
        // An empty listen_addresses leaves only the Unix socket in dir_, so port 5432 only names
        // that socket file and cannot clash with another server's TCP port.
        server_.start({std::string(kBin) + "/postgres", "-D", dir_ + "/data", "-k", dir_, "-p",
                       "5432", "-c", "listen_addresses=", "-c", "max_connections=200"},
                      log, uid_, gid_);
        auto until = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < until) {
            Process ready({std::string(kBin) + "/pg_isready", "-h", dir_, "-p", "5432", "-q"},
                          dir_ + "/isready.log");
            // Each pg_isready attempt may take up to 30 s; a server that has exited ends the 120 s
            // wait early.
            if (ready.wait(30000) == 0) return;
            if (!server_.running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("PostgreSQL did not start:\n" + readText(log));
    }
    // Runs one statement with psql in database db; true when it succeeded.
    bool sql(const std::string& statement, const std::string& db = "postgres") const {
        // -X ignores any psqlrc, and ON_ERROR_STOP makes a failing statement exit non-zero, so
        // true means it ran and psql exited 0 within 60 s.
        Process p({std::string(kBin) + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir_,
                   "-p", "5432", "-U", "pelorin", "-d", db, "-c", statement},
                  dir_ + "/psql.log");
        return p.wait(60000) == 0;
    }
    // The host parameter names the socket folder, so the connection goes through the Unix socket
    // as the superuser initdb created.
    std::string url() const { return "postgresql://pelorin@/postgres?host=" + dir_ + "&port=5432"; }

private:
    std::string dir_;
    // -1 leaves the children running as the current user, since Process changes user only for a
    // uid of 0 or more.
    int uid_ = -1, gid_ = -1;
    Process server_;
};

// ---- Requests as the client sends them.

inline constexpr const char* kUser = "PELORIN_USER_CONNECT_REQ";
inline constexpr const char* kAdmin = "PELORIN_ADMIN_CONNECT_REQ";
inline constexpr const char* kPoll = "PELORIN_USER_REPEATER_REQ";
inline constexpr const char* kSet = "PELORIN_ADMIN_REPEATER_SET";
inline constexpr const char* kDel = "PELORIN_ID_DEL";
inline constexpr const char* kAdminKeyHex =
    "30820122300D06092A864886F70D0101";  // stands for a DER key

inline std::string setRequest(const std::string& number, const std::string& repeater,
                              const std::string& repKey = "",
                              const std::string& mac = "AA-BB-CC-00-11-22") {
    // E.g. setRequest("123456789", "rep.example.net") gives
    // "PELORIN_ADMIN_REPEATER_SET;123456789;rep.example.net;;AA-BB-CC-00-11-22;L0600;" then
    // kAdminKeyHex, then ";;ADMIN-PC" because repKey is empty.
    return std::string(kSet) + ";" + number + ";" + repeater + ";;" + mac + ";L0600;" +
           kAdminKeyHex + ";" + repKey + ";ADMIN-PC";
}

// A connected, keyed client.
inline std::unique_ptr<Client> connectTo(Service& s, const std::string& source = "") {
    // An empty source leaves the choice of address to the kernel; the handshake is sent without
    // waiting for an answer.
    auto c = std::make_unique<Client>(s.port(), source);
    c->handshake(s.publicKey());
    return c;
}

inline std::string registerUser(Client& c, const std::string& version = "2.2") {
    c.send(std::string(kUser) + ";" + version + ";L0600;OFFICE-PC");
    auto a = c.recv();
    // An empty string means no answer, another request's answer or a status other than OK; callers
    // check for success through the number's length.
    if (!a || F(*a, 1) != kUser || F(*a, 2) != "OK") return "";
    return F(*a, 3);
}

using testnet::enterPrivateNetwork;

}  // namespace dirtest
