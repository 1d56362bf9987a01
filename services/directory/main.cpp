// pelorin-directory: hands out connection numbers and brokers sessions through repeaters.
#include <malloc.h>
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
#include "shared/OptionReader.h"
#include "shared/ServiceLog.h"

using namespace directory;

namespace {

// Printed whole on --help to stdout, and after any option error to stderr; the ranges it lists are
// the ones parse passes to the reader.
const char* kUsage =
    "usage: pelorin-directory [options]\n"
    "  --listen ADDR:PORT     where to accept clients (repeatable; default [::]:5555,\n"
    "                         IPv4 and IPv6); port 0 picks a free port\n"
    "  --data DIR             key pair and SQLite database (default: current folder)\n"
    "  --database URL         postgresql://... to share one database between instances\n"
    "  --repeater HOST        repeater given to admins (default: the address the client\n"
    "                         reached this service on)\n"
    "  --min-version V        oldest client version served, e.g. 1.14 (default 1.0)\n"
    "  --pairing-key FILE     the key shared with the repeater: every session granted gets\n"
    "                         a single-use pairing token for it (default: none, no tokens)\n"
    "  --pairing-ttl S        how long a token may be brought to the repeater, 10 to 86400\n"
    "                         (default 600)\n"
    "  --port-file FILE       write the first bound port to FILE once listening\n"
    "  --idle-timeout S       drop connections without a request for S seconds\n"
    "                         (1 to 86400, default 360)\n"
    "  --line-timeout S       drop a connection whose line is not whole S seconds after\n"
    "                         its first byte, or whose answers do not move for S seconds\n"
    "                         (1 to 3600, default 20)\n"
    "  --max-line BYTES       longest request line (1024 to 10485760, default 262144)\n"
    "  --max-connections N    open connections at most (1 to 10000000, default 20000)\n"
    "  --max-per-address N    open connections per IPv4 address or IPv6 /64\n"
    "                         (default 256, 0: no limit)\n"
    "  --registration-limit N[/M]  registrations per IPv4 address or IPv6 /64: N at once,\n"
    "                         then M a minute (default 300/60; 0: no limit)\n"
    "  --session-limit N[/M]  session requests per address (default 60/30; 0: no limit)\n"
    "  --number-session-limit N[/M]  session requests per asked-for number\n"
    "                         (default 10/6; 0: no limit)\n"
    "  --key-exchange-limit N[/M]  RSA key exchanges per address (default 300/120;\n"
    "                         0: no limit)\n"
    "  --input-budget MIB     all partly received lines together (1 to 65536, default 64)\n"
    "  --output-budget MIB    all answers not yet sent together (1 to 65536, default 64)\n"
    "  --connection-output MIB  unsent answers of one connection before it is dropped\n"
    "                         (1 to 1024, default 8)\n"
    "  --session-log-days N   delete session log rows older than N days (default 365,\n"
    "                         0: keep them)\n"
    "  --session-log-rows N   keep at most the newest N session log rows (default 1000000,\n"
    "                         0: no limit)\n"
    "  --wal-limit MIB        SQLite: cut the write-ahead log file back to this size\n"
    "                         (1 to 4096, default 16)\n"
    "  --threads N            network threads (1 to 64; default: cores, at most 4)\n"
    "  --fast-registrations   PostgreSQL: confirm a registration before its log flush (a crash\n"
    "                         of the database server can then lose the last ones)\n"
    "  --db-workers N         PostgreSQL connections (1 to 256, default 16)\n"
    "  --no-tls               serve the line cipher only; clients that open with TLS are\n"
    "                         turned away at once (default: TLS 1.3 with a certificate\n"
    "                         made from the key pair, beside the line cipher)\n"
    "  -v                     log every request (never the repeater key)\n"
    "  --check                check the options, the data folder, the key pair, the database\n"
    "                         and the ports as a start would, then exit (0: all usable)\n"
    "  -h, --help             this text\n";

// Options are read in order, so a repeated option keeps its last value, except --listen, which
// collects every address given. Sizes given in MiB become bytes by a shift of 20, e.g.
// --input-budget 64 gives 67108864. Main prints what any exception from here says, then the usage
// text, and exits with 2.
Options parse(int argc, char** argv) {
    Options o;
    service::OptionReader r(argc, argv);
    while (r.next()) {
        const std::string& a = r.option();
        // Each option text is compared in turn; the N[/M] limits fill both a burst and a
        // per-minute field through r.rate, and --fast-registrations and --no-tls only turn a
        // default off.
        if (a == "--listen")
            o.listen.push_back(r.text());
        else if (a == "--data")
            o.dataDir = r.text();
        else if (a == "--database")
            o.database = r.text();
        else if (a == "--pairing-key")
            o.pairingKeyFile = r.text();
        else if (a == "--pairing-ttl")
            o.pairingTtlSec = int(r.number(10, 86400));
        else if (a == "--repeater")
            o.repeater = r.text();
        else if (a == "--min-version")
            o.minVersion = r.version();
        else if (a == "--port-file")
            o.portFile = r.text();
        else if (a == "--idle-timeout")
            o.idleTimeoutSec = int(r.number(1, 86400));
        else if (a == "--line-timeout")
            o.lineTimeoutSec = int(r.number(1, 3600));
        else if (a == "--max-line")
            o.maxLine = size_t(r.number(1024, 10485760));
        else if (a == "--max-connections")
            o.maxConnections = int(r.number(1, 10000000));
        else if (a == "--max-per-address")
            o.maxPerAddress = int(r.number(0, 10000000));
        else if (a == "--registration-limit")
            r.rate(1000000, o.registrationBurst, o.registrationsPerMinute);
        else if (a == "--session-limit")
            r.rate(1000000, o.sessionBurst, o.sessionsPerMinute);
        else if (a == "--number-session-limit")
            r.rate(1000000, o.numberSessionBurst, o.numberSessionsPerMinute);
        else if (a == "--key-exchange-limit")
            r.rate(1000000, o.keyExchangeBurst, o.keyExchangesPerMinute);
        else if (a == "--input-budget")
            o.inputBudget = size_t(r.number(1, 65536)) << 20;
        else if (a == "--output-budget")
            o.outputBudget = size_t(r.number(1, 65536)) << 20;
        else if (a == "--connection-output")
            o.connectionOutput = size_t(r.number(1, 1024)) << 20;
        else if (a == "--session-log-days")
            o.sessionLogDays = int(r.number(0, 100000));
        else if (a == "--session-log-rows")
            o.sessionLogRows = r.number(0, int64_t(1) << 40);
        else if (a == "--wal-limit")
            o.walLimit = r.number(1, 4096) << 20;
        else if (a == "--fast-registrations")
            o.flushRegistrations = false;
        else if (a == "--threads")
            o.networkThreads = int(r.number(1, 64));
        else if (a == "--db-workers")
            o.dbWorkers = int(r.number(1, 256));
        else if (a == "--no-tls")
            o.tls = false;
        else if (a == "-v")
            o.verbose = true;
        else if (a == "--check")
            o.check = true;
        else if (a == "-h" || a == "--help") {
            // --help exits 0 at once, so options after it are never read.
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else
            throw service::UsageError("unknown option " + a);
    }
    if (!o.database.empty() && o.database.rfind("postgresql://", 0) != 0 &&
        o.database.rfind("postgres://", 0) != 0)
        throw service::UsageError("--database takes a postgresql:// address");
    // A semicolon, space or tab in the repeater text is refused here rather than handed out to
    // admins.
    if (o.repeater.find_first_of("; \t") != std::string::npos)
        throw service::UsageError("--repeater must be a host name or address");
    return o;
}

// Shows one limit as burst/per-minute, e.g. rate(300, 60) is "300/60"; a burst of 0 or less reads
// "none", matching the usage text's 0 for no limit.
std::string rate(int burst, int perMinute) {
    return burst <= 0 ? "none" : std::to_string(burst) + "/" + std::to_string(perMinute);
}

// Builds the single startup line that records every effective limit; byte budgets are shown in
// whole MiB by a right shift of 20, and zero limits print as none or no limit.
std::string limitsText(const Options& o) {
    auto mib = [](size_t b) { return std::to_string(b >> 20) + " MiB"; };
    return "limits: connections " + std::to_string(o.maxConnections) + ", per address " +
           (o.maxPerAddress > 0 ? std::to_string(o.maxPerAddress) : "none") + "; idle " +
           std::to_string(o.idleTimeoutSec) + " s, line " + std::to_string(o.lineTimeoutSec) +
           " s, line length " + std::to_string(o.maxLine) + "; registrations " +
           rate(o.registrationBurst, o.registrationsPerMinute) + ", session requests " +
           rate(o.sessionBurst, o.sessionsPerMinute) + " per address, " +
           rate(o.numberSessionBurst, o.numberSessionsPerMinute) + " per number, key exchanges " +
           rate(o.keyExchangeBurst, o.keyExchangesPerMinute) + "; input " + mib(o.inputBudget) +
           ", output " + mib(o.outputBudget) + ", per connection " + mib(o.connectionOutput) +
           "; session log " +
           (o.sessionLogDays > 0 ? std::to_string(o.sessionLogDays) + " days" : "no age limit") +
           ", " +
           (o.sessionLogRows > 0 ? std::to_string(o.sessionLogRows) + " rows" : "no row limit");
}

// Every client is a descriptor; take all the process may have.
void raiseFileLimit() {
    // Only the soft limit is raised to the hard one; a failing getrlimit or setrlimit is ignored
    // and the start goes on with the old limit.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// The URL without its password.
std::string redacted(const std::string& url) {
    size_t scheme = url.find("://");
    size_t at = url.find('@');
    if (scheme == std::string::npos || at == std::string::npos || at < scheme) return url;
    size_t colon = url.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon) + ":***" + url.substr(at);
}

}  // namespace

// Exits 2 on an option error, 1 when anything from loading the pairing key to the end of the run
// throws, and 0 after a normal stop or a passed --check.
int main(int argc, char** argv) {
    // Writing to a peer that has closed then fails with an error code instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    Options opt;
    try {
        opt = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelorin-directory: %s\n%s", e.what(), kUsage);
        return 2;
    }
    // -v raises the log level to 2.
    service::setLogLevel(opt.verbose ? 2 : 1);
    raiseFileLimit();
    // Large answers (reports) are mapped apart, so their memory goes back when they are sent.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    service::logLine('a', service::versionText("pelorin-directory") + " starting");
    service::logLine('a', limitsText(opt));
    try {
        // The pairing key is loaded before the data folder and database are touched, so an
        // unreadable key file ends the start, or a --check, with its error text and exit code 1.
        if (!opt.pairingKeyFile.empty()) {
            std::string error;
            if (!opt.pairingKey.load(opt.pairingKeyFile, error)) throw std::runtime_error(error);
            service::logLine('a', "pairing tokens: key from " + opt.pairingKeyFile + ", valid " +
                                      std::to_string(opt.pairingTtlSec) + " s");
        } else {
            service::logLine('a', "pairing tokens: none (no --pairing-key)");
        }
        // mkdir with 0700 creates the folder for its owner only; an existing folder (EEXIST) is
        // taken as it is, and any other failure ends the start.
        if (::mkdir(opt.dataDir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + opt.dataDir + ": " + std::strerror(errno));
        struct stat dirStat {};
        // An existing folder is not changed: a group or other permission bit only produces a
        // warning, and a failing stat skips the check.
        if (::stat(opt.dataDir.c_str(), &dirStat) == 0 && (dirStat.st_mode & 077) != 0)
            service::logLine('e', "warning: " + opt.dataDir +
                                      " is open to others; the database holds every user's "
                                      "address (chmod 700 it)");
        // The key pair lives in the data folder, which is why the folder must exist first.
        KeyPair keys = KeyPair::loadOrCreate(opt.dataDir);

        // A --database URL selects PostgreSQL; without one, state lives in the SQLite file inside
        // the data folder.
        bool shared = !opt.database.empty();
        // One SQLite connection, used on the network threads in turn: SQLite serializes
        // writers anyway. PostgreSQL: enough connections that flushes of concurrent commits
        // are shared (the server writes one log flush for all commits waiting on it).
        int workers = !shared ? 0 : opt.dbWorkers > 0 ? opt.dbWorkers : 16;
        // The SQLite file name is fixed; only its folder comes from --data.
        std::string sqlitePath = opt.dataDir + "/pelorin-directory.sqlite3";
        // The factory captures opt and sqlitePath by reference; both live in this scope until db
        // is stopped below. No option sets checkpointSec, so it keeps its default from Options.
        DbPool db(
            [&]() {
                return shared ? openPgStore(opt.database, opt.flushRegistrations)
                              : openSqliteStore(sqlitePath, {opt.checkpointSec, opt.walLimit});
            },
            workers);
        // Only the redacted URL reaches the log; for SQLite the write-ahead log limit is reported
        // back in MiB.
        service::logLine('a', shared ? "database: PostgreSQL " + redacted(opt.database)
                                     : "database: SQLite " + sqlitePath +
                                           " (write-ahead log cut "
                                           "back to " +
                                           std::to_string(opt.walLimit >> 20) + " MiB)");

        // A concurrency hint of 1 for this io_context, which main runs below with io.run.
        asio::io_context io(1);
        // shared tells the server that other instances may use the same database.
        Server server(io, opt, keys, db, shared);
        service::logLine('a', server.tlsEnabled()
                                  ? "TLS: on (TLS 1.3, certificate made from " +
                                        std::string(KeyPair::kPrivateName) +
                                        "; line-cipher clients are served too)"
                                  : "TLS: off (--no-tls; clients that ask for it are turned away)");
        std::unique_ptr<PgListener> listener;
        if (shared) {
            // Only with a shared database do announcements from the other instances reach this
            // server, through the listener.
            listener = std::make_unique<PgListener>(
                opt.database,
                [&server](const std::string& p) {
                    // A payload is the sending instance's id, a colon, then the text for
                    // remotePush: "b7:x" from another instance pushes "x". Payloads without a
                    // colon and the server's own announcements are skipped.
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
        // A cancelled wait arrives with ec set and does nothing; a signal stops the server and
        // makes io.run return.
        signals.async_wait([&](const asio::error_code& ec, int sig) {
            if (ec) return;
            service::logLine('a',
                             std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
            server.stop();
            io.stop();
        });
        // Listening starts only after the signal handler is armed.
        server.start();
        // --check goes through the whole start, port binding included, then stops; io.run below
        // returns at once because io.stop was already called.
        if (opt.check) {
            service::logLine('a', "check passed: data folder " + opt.dataDir +
                                      ", key pair, database and ports are usable");
            server.stop();
            io.stop();
        }
        io.run();

        // The listener goes first, since its callbacks call into server; then the database pool,
        // then server.drain().
        if (listener) listener->stop();
        db.stop();
        server.drain();
        // Answers of the last database jobs find their connections closed.
        io.restart();
        io.poll();
        service::logLine('a', "stopped");
    } catch (const std::exception& e) {
        // Every failure after option parsing ends here as an error line and exit code 1.
        service::logLine('e', e.what());
        return 1;
    }
    return 0;
}
