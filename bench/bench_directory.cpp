// Load on the directory service: thousands of connections, each registering once and then
// polling at a fixed overall rate (one request in ten a fresh registration), latency taken from
// the time each request was due. Then the same load with a kill -9 halfway, a restart, and a
// check that every number confirmed before the kill still resolves.
#include <sys/resource.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "DirTestSupport.h"

using namespace dirtest;
using asio::ip::tcp;

namespace {

// Defaults for one run of the benchmark; each flag parsed in main overwrites one field. The
// per-connection request period is derived from `connections` and `rate`: 5000 connections at 5000
// per second gives each connection one request every 1 s.
struct Config {
    std::vector<std::string> backends = {"sqlite", "postgresql"};
    int connections = 5000;
    int rate = 5000;  // requests per second, all connections together
    int seconds = 20;
    int threads = 2;
    bool kill = true;
    std::vector<std::string> serviceArgs;  // passed on to pelorin-directory
};

// State for one runLoad call, shared by the driving thread and every Conn on all io_context
// threads. Counters and the steady flag are atomics for that reason, and `confirmed` is guarded by
// `mutex`. The driving thread writes `t0` and `tEnd` before it sets `steady`.
struct Shared {
    std::string publicKey;
    int port = 0;
    Clock::time_point t0, tEnd;
    // Latencies are recorded only once this is true, so answers to the setup registrations are
    // never measured.
    std::atomic<bool> steady{false};
    // Counts connections whose first registration came back OK. Together with `failed`, it tells
    // the driving thread when setup is over.
    std::atomic<int> registered{0};
    // Incremented at most once per connection, because fail() checks `dead` first.
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::vector<std::string> confirmed;  // numbers the service answered OK for
};

// One client connection. Every pending handler holds a shared_ptr to it, and runLoad's vector
// holds one more. A Conn is created on one io_context that runs on a single thread, and start and
// beginSteady are posted there. Its members are therefore used from that thread until runLoad
// joins the threads and reads the latency vectors.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    // `phase` shifts this connection's first timed request inside one period, so connections do
    // not all fire at the same instant. Seeding `rng_` from random_device gives each connection
    // its own one-in-ten choices.
    Conn(asio::io_context& io, Shared& sh, Clock::duration phase, Clock::duration period)
        : sock_(io),
          tick_(io),
          sh_(sh),
          phase_(phase),
          period_(period),
          rng_(std::random_device{}()) {}

    // Connects, sends the session key, then at once sends the first registration. The session line
    // is enciphered with an empty key and carries a fresh 32-byte key encrypted with the service's
    // public key. Every later line uses that 32-byte key. read() is started last.
    void start() {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), uint16_t(sh_.port));
        sock_.async_connect(ep, [self = shared_from_this()](const asio::error_code& ec) {
            if (ec) return self->fail();
            asio::error_code e;
            // Disables Nagle so each short request line goes out at once. An error here is ignored
            // through `e`.
            self->sock_.set_option(tcp::no_delay(true), e);
            RsaKey rsa;
            rsa.loadPublicKeyPem(self->sh_.publicKey, 2);
            std::string key = dirproto::randomKey(32);
            self->write(dirproto::encipher(
                "", dirproto::timeStampPrefix() + "SESSION_KEY;" + rsa.encryptString(key)));
            // Set after the session line is queued and before request() enciphers the registration
            // with it.
            self->key_ = key;
            // Due now and always a registration. Its answer is what counts this connection in
            // `registered`.
            self->request(Clock::now(), true);
            self->read();
        });
    }
    // Starts the timed requests once every connection is registered.
    void beginSteady() {
        // Example: period 1 s and phase 0.3 s give requests due at t0+0.3 s, t0+1.3 s, and so on,
        // until `tEnd`.
        next_ = sh_.t0 + phase_;
        schedule();
    }
    // Written only on this connection's thread; runLoad reads it after joining those threads.
    std::vector<float> latencies;     // milliseconds, every request
    std::vector<float> regLatencies;  // registrations only
    // Set by fail(). It stops the tick handler and keeps `failed` from being counted twice.
    bool dead = false;

private:
    // Cancelling the timer makes a pending wait complete with an error, and closing the socket
    // does the same to a pending read or write. Those handlers call fail() again, and the `dead`
    // check keeps that a no-op for the counter.
    void fail() {
        if (!dead) sh_.failed++;
        dead = true;
        asio::error_code ec;
        tick_.cancel();
        sock_.close(ec);
    }
    // Re-arms the timer once per period until `next_` reaches `tEnd`. A 20 s run with a 1 s period
    // therefore yields about 20 timed requests per connection.
    void schedule() {
        if (next_ >= sh_.tEnd) return;
        tick_.expires_at(next_);
        tick_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec || self->dead) return;
            // The due time is taken before `next_` advances. Latency counts from when the request
            // was due, so waiting behind a slow answer shows up in the figures.
            Clock::time_point due = self->next_;
            self->next_ += self->period_;
            // Only one request is outstanding per connection. A tick that arrives while waiting is
            // queued in `due_` and sent from answer().
            if (self->waiting_)
                self->due_.push_back(due);  // still answering: goes out right after
            else
                self->request(due, self->rng_() % 10 == 0);
            self->schedule();
        });
    }
    // `dueAt_` holds the due time of the one outstanding request. A connection without a number
    // always registers, even when `reg` is false.
    void request(Clock::time_point due, bool reg) {
        waiting_ = true;
        dueAt_ = due;
        std::string msg = reg || number_.empty()
                              ? std::string("PELORIN_USER_CONNECT_REQ;2.2;L0600;BENCH-PC")
                              : "PELORIN_USER_REPEATER_REQ;" + number_;
        write(dirproto::encipher(key_, dirproto::timeStampPrefix() + msg));
    }
    // A write is started only when the queue was empty. That keeps a single async_write in flight
    // and lines unmixed. The front string stays in the deque until its write completes, so the
    // buffer remains valid.
    void write(std::string line) {
        out_.push_back(line + "\r\n");
        if (out_.size() == 1) flush();
    }
    void flush() {
        asio::async_write(sock_, asio::buffer(out_.front()),
                          [self = shared_from_this()](const asio::error_code& ec, size_t) {
                              if (ec) return self->fail();
                              self->out_.pop_front();
                              if (!self->out_.empty()) self->flush();
                          });
    }
    // `asm_` is a member, so it persists across reads. It receives each batch of bytes and hands
    // back the lines to decipher.
    void read() {
        sock_.async_read_some(asio::buffer(buf_),
                              [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                                  if (ec) return self->fail();
                                  std::vector<std::string> lines;
                                  self->asm_.feed(self->buf_.data(), n, lines);
                                  for (auto& l : lines)
                                      self->answer(dirproto::decipher(self->key_, l));
                                  self->read();
                              });
    }
    // Answers that arrive while no request is outstanding, or that decipher to empty, are dropped.
    // Any registration answer other than OK ends the connection through fail().
    void answer(const std::string& p) {
        if (p.empty() || !waiting_) return;
        auto now = Clock::now();
        bool reg = F(p, 1) == "PELORIN_USER_CONNECT_REQ";
        if (reg) {
            if (F(p, 2) != "OK") return fail();
            bool first = number_.empty();
            number_ = F(p, 3);
            {
                std::lock_guard<std::mutex> lock(sh_.mutex);
                // Every OK registration adds its number, re-registrations included. The kill run
                // checks these numbers after the restart.
                sh_.confirmed.push_back(number_);
            }
            // Only the first OK counts toward `registered`, so setup's wait sees each connection
            // once.
            if (first) sh_.registered++;
        }
        // Setup requests have due times before `t0`, so they are excluded even if `steady` is
        // already set when their answers arrive.
        if (sh_.steady && dueAt_ >= sh_.t0) {
            float ms = std::chrono::duration<float, std::milli>(now - dueAt_).count();
            latencies.push_back(ms);
            if (reg) regLatencies.push_back(ms);
        }
        waiting_ = false;
        // Releases at most one queued due time per answer, keeping exactly one request in flight.
        if (!due_.empty()) {
            Clock::time_point d = due_.front();
            due_.pop_front();
            request(d, rng_() % 10 == 0);
        }
    }

    tcp::socket sock_;
    asio::steady_timer tick_;
    Shared& sh_;
    Clock::duration phase_, period_;
    std::mt19937 rng_;
    std::array<char, 8192> buf_{};
    dirproto::LineAssembler asm_;
    std::deque<std::string> out_;
    std::string key_, number_;
    bool waiting_ = false;
    Clock::time_point dueAt_, next_;
    std::deque<Clock::time_point> due_;
};

// Returns the number after the field name in /proc/<pid>/status, or -1 if the field is absent.
// Example: for "VmRSS:\t  204800 kB", atol skips the whitespace and returns 204800; callers divide
// by 1024 to get MB. atol stops at the first non-digit.
long statusKb(pid_t pid, const char* field) {
    std::string s = readText("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find(field);
    if (p == std::string::npos) return -1;
    return std::atol(s.c_str() + p + std::strlen(field) + 1);
}

struct Outcome {
    double setupSec = 0, rps = 0, p50 = 0, p99 = 0, p99reg = 0, max = 0;
    long rssMb = 0, peakMb = 0;
    size_t requests = 0;
    int failed = 0;
};

// Runs the load; killAt > 0 kills the service that many seconds into the timed part.
Outcome runLoad(Service& svc, const Config& cfg, Shared& sh, double killAt) {
    sh.publicKey = svc.publicKey();
    sh.port = svc.port();
    std::vector<std::unique_ptr<asio::io_context>> ios;
    // One io_context per thread, each with concurrency hint 1, matching the single run() thread
    // started for it below.
    for (int i = 0; i < cfg.threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
    std::vector<std::shared_ptr<Conn>> conns;
    // Period in seconds is connections / rate. For example, 5000 / 5000 = 1 s and 5000 / 10000 =
    // 0.5 s, so the connections together issue `rate` requests per second.
    auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(cfg.connections) / cfg.rate));
    // A fixed seed gives the same phases on every run.
    std::mt19937 rng(7);
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int i = 0; i < cfg.connections; ++i) {
        // The phase is spread over [0, period). The max with 1 keeps the modulo from dividing by
        // zero if the period rounds down to zero ticks.
        auto phase = Clock::duration(rng() % std::max<Clock::rep>(1, period.count()));
        conns.push_back(std::make_shared<Conn>(*ios[size_t(i % cfg.threads)], sh, phase, period));
    }
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    // Work guards keep run() from returning while an io_context has no pending work, such as
    // before start is posted.
    for (auto& io : ios) guards.push_back(asio::make_work_guard(*io));
    for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
    // Connect in waves so the listen queue does not overflow.
    for (size_t i = 0; i < conns.size(); ++i) {
        asio::post(*ios[i % ios.size()], [c = conns[i]] { c->start(); });
        // After every 500 posts, waits until finished connections are within 250 of those posted.
        // Example: at i = 999 it sleeps until registered + failed reaches 749.
        if (i % 500 == 499)
            while (sh.registered + sh.failed + 250 < int(i))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (sh.registered + sh.failed < cfg.connections)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Outcome o;
    o.setupSec = std::chrono::duration<double>(Clock::now() - t0).count();

    // Placing `t0` 200 ms ahead gives the posted beginSteady calls time to run before the first
    // request falls due.
    sh.t0 = Clock::now() + std::chrono::milliseconds(200);
    sh.tEnd = sh.t0 + std::chrono::seconds(cfg.seconds);
    // Set after `t0` and `tEnd` are written, so a connection that sees `steady` also sees both
    // times.
    sh.steady = true;
    for (size_t i = 0; i < conns.size(); ++i)
        asio::post(*ios[i % ios.size()], [c = conns[i]] { c->beginSteady(); });
    if (killAt > 0) {
        // Example: killAt 10 with a 20 s run kills the service 10 s into the timed part.
        std::this_thread::sleep_until(sh.t0 + std::chrono::milliseconds(long(killAt * 1000)));
        svc.stop(SIGKILL);
    } else {
        // Memory is sampled 500 ms before the end, while the load is still running. VmHWM is the
        // peak resident size.
        std::this_thread::sleep_until(sh.tEnd - std::chrono::milliseconds(500));
        o.rssMb = statusKb(svc.pid(), "VmRSS:") / 1024;
        o.peakMb = statusKb(svc.pid(), "VmHWM:") / 1024;
    }
    // Waits 2 s past the end so answers to the last requests can still be recorded.
    std::this_thread::sleep_until(sh.tEnd + std::chrono::seconds(2));
    guards.clear();
    for (auto& io : ios) io->stop();
    // After the joins no handler runs, so the per-connection vectors can be read without locking.
    for (auto& t : threads) t.join();

    std::vector<float> all, regs;
    for (auto& c : conns) {
        all.insert(all.end(), c->latencies.begin(), c->latencies.end());
        regs.insert(regs.end(), c->regLatencies.begin(), c->regLatencies.end());
    }
    std::sort(regs.begin(), regs.end());
    // Index is size·99/100, capped at the last element. 1000 samples give index 990; 50 samples
    // give 49.
    if (!regs.empty()) o.p99reg = regs[std::min(regs.size() - 1, regs.size() * 99 / 100)];
    std::sort(all.begin(), all.end());
    o.requests = all.size();
    o.failed = sh.failed;
    if (!all.empty()) {
        // Divides by the configured duration, not the measured one.
        o.rps = double(all.size()) / cfg.seconds;
        // For an even count this takes the upper of the two middle values.
        o.p50 = all[all.size() / 2];
        o.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        o.max = all.back();
    }
    return o;
}

// Every number in the list answers ID_OK to a session request after the restart.
size_t resolvable(Service& svc, const std::vector<std::string>& numbers) {
    // Splits the numbers over 8 threads, each with its own Client. Thread t checks indexes t, t+8,
    // t+16, and so on. An answer counts only when F(*a, 2) is ID_OK. A recv that yields nothing
    // adds nothing.
    std::atomic<size_t> ok{0};
    std::vector<std::thread> ts;
    int n = 8;
    for (int t = 0; t < n; ++t)
        ts.emplace_back([&, t] {
            Client c(svc.port());
            c.handshake(svc.publicKey());
            for (size_t i = size_t(t); i < numbers.size(); i += size_t(n)) {
                c.send("PELORIN_ADMIN_REPEATER_SET;" + numbers[i] +
                       ";rep.example.net;;00-11-22-33-44-55;L0600;;;BENCH");
                auto a = c.recv(60000);
                if (a && F(*a, 2) == "ID_OK") ok++;
            }
        });
    for (auto& t : ts) t.join();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument as the flag's value, or yields an empty string when none
        // follows.
        auto v = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--backend") {
            std::string b = v();
            // "both" keeps the default list of both backends.
            cfg.backends = b == "both" ? cfg.backends : std::vector<std::string>{b};
        } else if (a == "--connections")
            cfg.connections = std::stoi(v());
        else if (a == "--rate")
            cfg.rate = std::stoi(v());
        else if (a == "--seconds")
            cfg.seconds = std::stoi(v());
        else if (a == "--threads")
            cfg.threads = std::stoi(v());
        else if (a == "--no-kill")
            cfg.kill = false;
        else if (a == "--service-arg")
            cfg.serviceArgs.push_back(v());
        else {
            // Any unknown flag prints the usage and exits with status 2 before the service is
            // started.
            std::fprintf(stderr,
                         "usage: bench_directory [--backend sqlite|postgresql|both] "
                         "[--connections N] [--rate R] [--seconds S] [--threads T] "
                         "[--no-kill] [--service-arg ARG]...\n");
            return 2;
        }
    }
    // Ignoring SIGPIPE turns a write to a closed socket into an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Raises the soft descriptor limit to the hard limit, since each connection holds a socket.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Warns below 2 × connections + 100 descriptors. For 5000 connections that is 10100.
    if (rlim_t(cfg.connections) * 2 + 100 > rl.rlim_cur)
        std::fprintf(stderr, "warning: the descriptor limit %lu is low for %d connections\n",
                     (unsigned long)rl.rlim_cur, cfg.connections);

    std::printf("%-10s | %5s | %6s | %8s | %7s | %7s | %11s | %7s | %6s | %7s | %s\n", "store",
                "conns", "rate", "req/s", "p50 ms", "p99 ms", "p99 reg ms", "max ms", "RSS MB",
                "peak MB", "setup s");
    for (const std::string& backend : cfg.backends) {
        std::unique_ptr<PgServer> pg;
        // Every connection comes from 127.0.0.1 and stands for a machine of its own, so the
        // per-address limits are lifted.
        // Every client of this load comes from 127.0.0.1: no per-address limit applies.
        std::vector<std::string> args = {
            "--max-per-address",    "0", "--max-connections",      "30000",
            "--registration-limit", "0", "--key-exchange-limit",   "0",
            "--session-limit",      "0", "--number-session-limit", "0"};
        if (backend == "postgresql") {
            pg = std::make_unique<PgServer>();
            // Each postgresql run gets its own database server, and its URL is passed to the
            // service.
            args.insert(args.end(), {"--database", pg->url()});
        }
        // User arguments come after the defaults.
        args.insert(args.end(), cfg.serviceArgs.begin(), cfg.serviceArgs.end());
        std::string dir = makeTempDir("bench");
        {
            // Scoped so the service is destroyed before its temporary folder is removed below.
            Service svc(dir, args);
            Shared sh;
            // killAt 0 means no kill, so this run also samples the memory figures.
            Outcome o = runLoad(svc, cfg, sh, 0);
            std::printf(
                "%-10s | %5d | %6d | %8.0f | %7.2f | %7.2f | %11.2f | %7.1f | %6ld | %7ld | "
                "%.1f%s\n",
                backend.c_str(), cfg.connections, cfg.rate, o.rps, o.p50, o.p99, o.p99reg, o.max,
                o.rssMb, o.peakMb, o.setupSec,
                o.failed ? (" (" + std::to_string(o.failed) + " failed)").c_str() : "");
            std::fflush(stdout);
            if (cfg.kill) {
                // A fresh Shared means `confirmed` holds only numbers from this run. This run's
                // Outcome is discarded.
                Shared sk;
                runLoad(svc, cfg, sk, cfg.seconds / 2.0);
                std::vector<std::string> numbers;
                {
                    std::lock_guard<std::mutex> lock(sk.mutex);
                    numbers = sk.confirmed;
                }
                // Restarts the service, which runs again after the kill. Then every number
                // confirmed before the kill is checked.
                svc.start();
                size_t ok = resolvable(svc, numbers);
                std::printf(
                    "%-10s   kill -9 halfway: %zu numbers confirmed before the kill, %zu "
                    "resolve after the restart\n",
                    backend.c_str(), numbers.size(), ok);
                std::fflush(stdout);
            }
            svc.stop();
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return 0;
}
