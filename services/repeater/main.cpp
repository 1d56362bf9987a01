// pelorin-repeater: joins viewers (default port 5901) and servers (default port 5500) that name
// the same number in their "ID:" block, and relays between them. Headless; logs to stderr;
// SIGTERM or SIGINT stops it.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Repeater.h"

namespace {
void usage() {
    std::fputs(
        "usage: pelorin-repeater [--listen ADDR] [--viewer-port N] [--server-port N]\n"
        "                        [--wait-timeout S] [--preamble-timeout S] [--max-waiting N]\n"
        "                        [--max-pending N] [-q | -v] [--check]\n"
        "  viewers connect to the viewer port, servers to the server port; both send a\n"
        "  250-byte block \"ID:\" + number, and the two with the same number are joined.\n"
        "  A port of 0 takes a free one (the log line at start names it).\n"
        "  --check takes both ports as a start would, gives them back and exits (0: usable).\n",
        stderr);
}

bool number(const char* s, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || !*s || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Every connection is a descriptor: take what the system allows.
void raiseFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}
}  // namespace

int main(int argc, char** argv) {
    RepeaterOptions o;
    bool check = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](long lo, long hi, long& out) {
            if (i + 1 >= argc || !number(argv[i + 1], lo, hi, out)) {
                std::fprintf(stderr, "pelorin-repeater: %s needs a number from %ld to %ld\n",
                             a.c_str(), lo, hi);
                std::exit(2);
            }
            i++;
        };
        long v = 0;
        if (a == "--listen" && i + 1 < argc) {
            o.listen = argv[++i];
        } else if (a == "--viewer-port") {
            value(0, 65535, v);
            o.viewerPort = int(v);
        } else if (a == "--server-port") {
            value(0, 65535, v);
            o.serverPort = int(v);
        } else if (a == "--wait-timeout") {
            value(1, 86400, v);
            o.waitTimeoutMs = int(v * 1000);
        } else if (a == "--preamble-timeout") {
            value(1, 3600, v);
            o.preambleTimeoutMs = int(v * 1000);
        } else if (a == "--max-waiting") {
            value(1, 10000000, v);
            o.maxWaiting = size_t(v);
        } else if (a == "--max-pending") {
            value(1, 10000000, v);
            o.maxPending = size_t(v);
        } else if (a == "--check") {
            check = true;
        } else if (a == "-q") {
            o.verbose = 0;
        } else if (a == "-v") {
            o.verbose = 2;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "pelorin-repeater: unknown argument %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();

    asio::io_context io(1);
    Repeater r(io, o);
    try {
        r.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelorin-repeater: cannot listen on %s: %s\n", o.listen.c_str(),
                     e.what());
        return 1;
    }
    if (check) {
        std::fprintf(stderr, "pelorin-repeater: check passed: both ports are usable\n");
        r.stop();
        io.run();
        return 0;
    }
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (!ec) r.stop();
    });
    io.run();
    return 0;
}
