// pelorin-repeater: joins viewers (default port 5901) and servers (default port 5500) that name
// the same number in their "ID:" block, and relays between them. Headless; logs to stderr;
// SIGTERM or SIGINT stops it.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "Repeater.h"
#include "shared/OptionReader.h"
#include "shared/ServiceLog.h"

using namespace repeater;

namespace {
// Printed to stdout for -h or --help, and to stderr after the message of a rejected command line.
const char* kUsage =
    "usage: pelorin-repeater [options]\n"
    "  viewers connect to the viewer port, servers to the server port; both send a\n"
    "  250-byte block \"ID:\" + number, and the two with the same number are joined.\n"
    "  --pairing-key FILE      the key shared with the directory service: a block must carry\n"
    "                          the pairing token it granted for the session, and only the\n"
    "                          two sides with the same valid, unused token are joined\n"
    "  --accept-plain-id       also join blocks without a token (third-party servers and\n"
    "                          viewers); off by default\n"
    "  --listen ADDR           address to listen on (default 0.0.0.0)\n"
    "  --viewer-port N         0 to 65535 (default 5901; 0 takes a free one, the log line at\n"
    "                          start names it)\n"
    "  --server-port N         0 to 65535 (default 5500)\n"
    "  --preamble-timeout S    time for the ID block, 1 to 3600 (default 10)\n"
    "  --wait-timeout S        time for the partner, 1 to 86400 (default 300)\n"
    "  --idle-timeout S        close a joined session with no byte either way for S\n"
    "                          seconds, 1 to 604800 (default 600)\n"
    "  --max-waiting N         connections waiting for a partner, 1 to 10000000\n"
    "                          (default 20000)\n"
    "  --max-sessions N        joined sessions, 1 to 10000000 (default 10000)\n"
    "  --max-pending N         connections still sending their block, 1 to 10000000\n"
    "                          (default 2000; past it the oldest is dropped)\n"
    "  --max-per-address N     connections per IPv4 address or IPv6 /64 in any state\n"
    "                          (default 256, 0: no limit)\n"
    "  --memory-budget MIB     bytes held for waiting sides and session buffers together,\n"
    "                          1 to 65536 (default 512; waiting sides may hold a quarter)\n"
    "  -q                      errors only\n"
    "  -v                      every connection\n"
    "  --check                 take both ports as a start would, give them back and exit\n"
    "                          (0: usable)\n"
    "  -h, --help              this text\n";

// Options are read in order and a later repeat overwrites an earlier one. Any value that is
// missing, not a number or out of range makes the reader throw UsageError, which main reports with
// this usage text and exit code 2.
Options parse(int argc, char** argv) {
    // Starts from the defaults in Options, so any option left out keeps them.
    Options o;
    service::OptionReader r(argc, argv);
    // -q and -v change the log level at once through setLogLevel rather than through Options, so
    // the last of them on the line wins.
    while (r.next()) {
        const std::string& a = r.option();
        // Seconds become milliseconds in an int: the largest idle timeout, 604800 s, gives
        // 604,800,000 ms, which still fits. The memory budget is given in MiB and shifted by 20,
        // so the default of 512 becomes 536,870,912 bytes.
        if (a == "--pairing-key")
            o.pairingKeyFile = r.text();
        else if (a == "--accept-plain-id")
            o.acceptPlain = true;
        else if (a == "--listen")
            o.listen = r.text();
        else if (a == "--viewer-port")
            o.viewerPort = int(r.number(0, 65535));
        else if (a == "--server-port")
            o.serverPort = int(r.number(0, 65535));
        else if (a == "--wait-timeout")
            o.waitTimeoutMs = int(r.number(1, 86400) * 1000);
        else if (a == "--preamble-timeout")
            o.preambleTimeoutMs = int(r.number(1, 3600) * 1000);
        else if (a == "--idle-timeout")
            o.idleTimeoutMs = int(r.number(1, 604800) * 1000);
        else if (a == "--max-waiting")
            o.maxWaiting = size_t(r.number(1, 10000000));
        else if (a == "--max-sessions")
            o.maxSessions = size_t(r.number(1, 10000000));
        else if (a == "--max-pending")
            o.maxPending = size_t(r.number(1, 10000000));
        else if (a == "--max-per-address")
            o.maxPerAddress = size_t(r.number(0, 10000000));
        else if (a == "--memory-budget")
            o.memoryBudget = size_t(r.number(1, 65536)) << 20;
        else if (a == "-q")
            service::setLogLevel(0);
        else if (a == "-v")
            service::setLogLevel(2);
        else if (a == "--check")
            o.check = true;
        else if (a == "-h" || a == "--help") {
            // Exits with 0 at once, so options after -h are never checked.
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else
            throw service::UsageError("unknown option " + a);
    }
    return o;
}

// Converts back to the units of the options for the start log line. Milliseconds are divided by
// 1000, the default 64 KiB held per side shows as 64, and a per-address limit of 0 shows as
// "none".
std::string limitsText(const Options& o) {
    return "limits: ID block " + std::to_string(o.preambleTimeoutMs / 1000) + " s, partner " +
           std::to_string(o.waitTimeoutMs / 1000) + " s, idle session " +
           std::to_string(o.idleTimeoutMs / 1000) + " s; pending " + std::to_string(o.maxPending) +
           ", waiting " + std::to_string(o.maxWaiting) + ", sessions " +
           std::to_string(o.maxSessions) + ", per address " +
           (o.maxPerAddress > 0 ? std::to_string(o.maxPerAddress) : "none") + "; held " +
           std::to_string(o.maxHeld >> 10) + " KiB per waiting side, session buffers " +
           std::to_string(o.relayBuffer >> 10) + " to " + std::to_string(o.maxRelayBuffer >> 10) +
           " KiB per direction, memory budget " + std::to_string(o.memoryBudget >> 20) + " MiB";
}

// Describes the pairing mode from the key file name alone; the key is loaded separately in main.
std::string pairingText(const Options& o) {
    std::string s = o.pairingKeyFile.empty()
                        ? "pairing: no pairing key, blocks with a token are refused"
                        : "pairing: tokens checked with the key from " + o.pairingKeyFile;
    return s + (o.acceptPlain ? "; plain ID blocks accepted (compatibility mode)"
                              : "; plain ID blocks refused");
}

// Every connection is a descriptor: take what the system allows.
void raiseFileLimit() {
    rlimit r{};
    // Raises only the soft limit, up to the hard one. A failed getrlimit or setrlimit is ignored
    // and the current limit stays.
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}
}  // namespace

// The order matters: the command line is parsed, then the process is set up, then the key is
// loaded. Only after that are the ports taken, so a bad key file exits with 1 without ever
// listening.
int main(int argc, char** argv) {
    Options o;
    try {
        // Parse errors, including the UsageError from the reader, end the program with exit code
        // 2.
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelorin-repeater: %s\n%s", e.what(), kUsage);
        return 2;
    }
    // A write to a connection the peer already closed then fails with an error on that socket
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    // Session buffers past 128 KiB are mapped apart, so their memory goes back when they
    // shrink or their session ends, instead of staying in the heap.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    service::logLine('a', service::versionText("pelorin-repeater") + " starting");
    service::logLine('a', limitsText(o));
    if (!o.pairingKeyFile.empty()) {
        std::string error;
        if (!o.pairingKey.load(o.pairingKeyFile, error)) {
            service::logLine('e', error);
            return 1;
        }
    }
    service::logLine('a', pairingText(o));

    // A concurrency hint of 1 matches the single thread that runs every handler.
    asio::io_context io(1);
    // The Options are passed only after the pairing key is loaded, so the repeater gets the loaded
    // key.
    Repeater r(io, o);
    try {
        r.start();
    } catch (const std::exception& e) {
        // start throws std::system_error when a port cannot be bound, and this becomes exit code
        // 1.
        service::logLine('e', "cannot listen on " + o.listen + ": " + e.what());
        return 1;
    }
    // Both ports were bound, so they are closed again. io.run then lets the handlers that stop
    // cancelled finish before the exit with 0.
    if (o.check) {
        std::fprintf(stderr, "pelorin-repeater: check passed: both ports are usable\n");
        r.stop();
        io.run();
        return 0;
    }
    // Registered only after start, so a signal during parsing or binding keeps its default action.
    asio::signal_set signals(io, SIGTERM, SIGINT);
    // The handler waits once: the first SIGTERM or SIGINT calls stop, and io.run then returns
    // after the cancelled handlers complete.
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (!ec) r.stop();
    });
    io.run();
    return 0;
}
