// pelorin-directory: hands out connection numbers and brokers sessions through repeaters.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "DbPool.h"
#include "KeyPair.h"
#include "PgListener.h"
#include "Server.h"
#include "ServiceLog.h"

using namespace directory;

namespace {

const char* kUsage =
    "usage: pelorin-directory [options]\n"
    "  --listen ADDR:PORT     where to accept clients (repeatable; default [::]:5555,\n"
    "                         IPv4 and IPv6); port 0 picks a free port\n"
    "  --data DIR             key pair and SQLite database (default: current folder)\n"
    "  --database URL         postgresql://... to share one database between instances\n"
    "  --repeater HOST        repeater given to admins (default: the address the client\n"
    "                         reached this service on)\n"
    "  --min-version V        oldest client version served (default 1.0)\n"
    "  --port-file FILE       write the first bound port to FILE once listening\n"
    "  --idle-timeout S       drop connections silent for S seconds (default 360)\n"
    "  --max-connections N    open connections at most (default 20000)\n"
    "  --max-per-address N    open connections per source address (default 256, 0: no limit)\n"
    "  --registration-limit N[/M]  registrations per IPv4 address or IPv6 /64: N at once,\n"
    "                         then M a minute (default 300/60; 0: no limit)\n"
    "  --threads N            network threads (default: cores, at most 4)\n"
    "  --fast-registrations   PostgreSQL: confirm a registration before its log flush (a crash\n"
    "                         of the database server can then lose the last ones)\n"
    "  --db-workers N         PostgreSQL connections (default 16)\n"
    "  -v                     log every request (never the repeater key)\n"
    "  --check                check the options, the data folder, the key pair, the database\n"
    "                         and the ports as a start would, then exit (0: all usable)\n";

int intArg(const std::string& name, const std::string& v) {
    try {
        size_t used = 0;
        int n = std::stoi(v, &used);
        if (used == v.size() && n >= 0) return n;
    } catch (const std::exception&) {
    }
    throw std::runtime_error("bad value for " + name + ": " + v);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--listen")
            o.listen.push_back(value());
        else if (a == "--data")
            o.dataDir = value();
        else if (a == "--database")
            o.database = value();
        else if (a == "--repeater")
            o.repeater = value();
        else if (a == "--min-version")
            o.minVersion = value();
        else if (a == "--port-file")
            o.portFile = value();
        else if (a == "--idle-timeout")
            o.idleTimeoutSec = std::max(1, intArg(a, value()));
        else if (a == "--max-connections")
            o.maxConnections = std::max(1, intArg(a, value()));
        else if (a == "--max-per-address")
            o.maxPerAddress = intArg(a, value());
        else if (a == "--registration-limit") {
            std::string v = value();
            size_t slash = v.find('/');
            o.registrationBurst = intArg(a, v.substr(0, slash));
            if (slash != std::string::npos)
                o.registrationsPerMinute = intArg(a, v.substr(slash + 1));
        } else if (a == "--fast-registrations")
            o.flushRegistrations = false;
        else if (a == "--threads")
            o.networkThreads = std::max(1, intArg(a, value()));
        else if (a == "--db-workers")
            o.dbWorkers = std::max(1, intArg(a, value()));
        else if (a == "-v")
            o.verbose = true;
        else if (a == "--check")
            o.check = true;
        else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else
            throw std::runtime_error("unknown option " + a);
    }
    if (!o.database.empty() && o.database.rfind("postgresql://", 0) != 0 &&
        o.database.rfind("postgres://", 0) != 0)
        throw std::runtime_error("--database takes a postgresql:// address");
    if (o.repeater.find_first_of("; \t") != std::string::npos)
        throw std::runtime_error("--repeater must be a host name or address");
    return o;
}

// Every client is a descriptor; take all the process may have.
void raiseFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options opt;
    try {
        opt = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelorin-directory: %s\n%s", e.what(), kUsage);
        return 2;
    }
    setVerbose(opt.verbose);
    raiseFileLimit();
    try {
        if (::mkdir(opt.dataDir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + opt.dataDir + ": " + std::strerror(errno));
        KeyPair keys = KeyPair::loadOrCreate(opt.dataDir);

        bool shared = !opt.database.empty();
        // One SQLite connection, used on the network threads in turn: SQLite serializes
        // writers anyway. PostgreSQL: enough connections that flushes of concurrent commits
        // are shared (the server writes one log flush for all commits waiting on it).
        int workers = !shared ? 0 : opt.dbWorkers > 0 ? opt.dbWorkers : 16;
        std::string sqlitePath = opt.dataDir + "/pelorin-directory.sqlite3";
        DbPool db(
            [&]() {
                return shared ? openPgStore(opt.database, opt.flushRegistrations)
                              : openSqliteStore(sqlitePath);
            },
            workers);
        logLine('i',
                shared ? std::string("database: PostgreSQL") : "database: SQLite " + sqlitePath);

        asio::io_context io(1);
        Server server(io, opt, keys, db, shared);
        std::unique_ptr<PgListener> listener;
        if (shared) {
            listener = std::make_unique<PgListener>(
                opt.database,
                [&server](const std::string& p) {
                    size_t colon = p.find(':');
                    if (colon == std::string::npos || p.substr(0, colon) == server.instanceId())
                        return;
                    server.remotePush(p.substr(colon + 1));
                },
                [&server](bool on) { server.setListening(on); });
            listener->start();
        }
        // Before the port is announced, so a SIGTERM right after start still ends cleanly.
        asio::signal_set signals(io, SIGTERM, SIGINT);
        signals.async_wait([&](const asio::error_code& ec, int sig) {
            if (ec) return;
            logLine('i', std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
            server.stop();
            io.stop();
        });
        server.start();
        if (opt.check) {
            // Everything a start needs worked: say so and stop before serving anyone.
            logLine('i', "check passed: data folder " + opt.dataDir +
                             ", key pair, database and ports are usable");
            server.stop();
            io.stop();
        }
        io.run();

        if (listener) listener->stop();
        db.stop();
        server.drain();
        // Answers of the last database jobs find their connections closed.
        io.restart();
        io.poll();
        logLine('i', "stopped");
    } catch (const std::exception& e) {
        logLine('e', e.what());
        return 1;
    }
    return 0;
}
