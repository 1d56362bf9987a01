// The command lines of the three services: a bad value names the option and the value, a
// missing value is called missing, zero is refused where it would mean nothing sensible, and
// --help goes to standard output with exit code 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ServiceProcess.h"

namespace {

// exitCode stays -1 unless the child exited normally, so a child ended by a signal, including the
// SIGKILL below, reports -1.
struct Captured {
    int exitCode = -1;
    std::string out, err;
};

// Runs argv to its end (at most 20 s) with standard output and error apart.
Captured RunCaptured(std::vector<std::string> argv) {
    // O_CLOEXEC closes the original pipe ends at execv, while the copies dup2 puts on 1 and 2 do
    // not carry the flag, so the child keeps only its standard output and error.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    // The pointers go into argv's own strings, which live until the function returns because argv
    // was taken by value; execv takes args[0] as a path and does not search PATH.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // If the test process dies first, the kernel kills the child instead of leaving it
        // running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(args[0], args.data());
        // Reached only when execv fails; the case then sees exit code 127 and both outputs empty.
        _exit(127);
    }
    // The parent must drop its write ends, or read would never return 0 and the loop would only
    // end at the 20 s deadline.
    close(out[1]);
    close(err[1]);
    Captured r;
    // Both streams are drained together, so a child filling one pipe while the other is read
    // cannot stall.
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < until) {
        // The 200 ms timeout lets the deadline be checked even while the child stays silent; a
        // timeout or a poll error simply loops again.
        if (poll(p, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            // POLLHUP is taken too, so a closed pipe is read once more, returns 0 and is marked
            // done; a closed entry has fd -1, which poll ignores.
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            // End of stream or a read error retires that stream; open counts down from 2, and the
            // loop ends when it reaches 0.
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                open--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
    }
    // Only streams still open when the deadline passed are closed here.
    for (auto& f : p)
        if (f.fd >= 0) close(f.fd);
    // The kill is sent in every case: a child that has already exited is reaped by waitpid, and
    // one still running after 20 s is killed and so leaves exitCode at -1.
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.exitCode = WEXITSTATUS(st);
    return r;
}

// A nullptr expectation demands an empty stream, not merely one without some text.
struct Case {
    const char* program;
    std::vector<std::string> args;
    int exitCode;
    const char* onStdout;  // must appear there; nullptr: stdout stays empty
    const char* onStderr;  // must appear there; nullptr: stderr stays empty
};

// Exit codes in the table: 0 for help, 2 for a bad, missing or unknown option, and 1 for a pairing
// key file that cannot be used.
const Case kCases[] = {
    // --help: the whole text on standard output, nothing on standard error.
    {"pelorin-directory", {"--help"}, 0, "--session-log-rows N", nullptr},
    {"pelorin-directory", {"-h"}, 0, "usage: pelorin-directory", nullptr},
    {"pelorin-repeater", {"--help"}, 0, "--idle-timeout S", nullptr},
    {"pelorin-repeater", {"-h"}, 0, "usage: pelorin-repeater", nullptr},
    {"pelorin-companion", {"--help"}, 0, "usage: pelorin-companion", nullptr},
    // Bad values.
    {"pelorin-directory",
     {"--min-version", "banana"},
     2,
     nullptr,
     "--min-version: not a version: banana"},
    {"pelorin-directory",
     {"--min-version", "1.x"},
     2,
     nullptr,
     "--min-version: not a version: 1.x"},
    {"pelorin-directory",
     {"--idle-timeout", "0"},
     2,
     nullptr,
     "--idle-timeout: must be from 1 to 86400: 0"},
    {"pelorin-directory", {"--threads", "0"}, 2, nullptr, "--threads: must be from 1 to 64: 0"},
    {"pelorin-directory",
     {"--max-per-address", "-1"},
     2,
     nullptr,
     "--max-per-address: must be from 0"},
    {"pelorin-directory",
     {"--output-budget", "lots"},
     2,
     nullptr,
     "--output-budget: not a number: lots"},
    {"pelorin-directory",
     {"--session-limit", "5/x"},
     2,
     nullptr,
     "--session-limit: not N or N/M: 5/x"},
    {"pelorin-directory", {"--database", "mysql://x"}, 2, nullptr, "postgresql://"},
    {"pelorin-repeater",
     {"--idle-timeout", "0"},
     2,
     nullptr,
     "--idle-timeout: must be from 1 to 604800: 0"},
    {"pelorin-repeater",
     {"--max-sessions", "banana"},
     2,
     nullptr,
     "--max-sessions: not a number: banana"},
    {"pelorin-repeater",
     {"--viewer-port", "70000"},
     2,
     nullptr,
     "--viewer-port: must be from 0 to 65535: 70000"},
    {"pelorin-repeater", {"--memory-budget", "0"}, 2, nullptr, "--memory-budget: must be from 1"},
    {"pelorin-companion", {"--wait", "0"}, 2, nullptr, "--wait needs a number of seconds"},
    {"pelorin-directory",
     {"--pairing-ttl", "5"},
     2,
     nullptr,
     "--pairing-ttl: must be from 10 to 86400: 5"},
    // A key that cannot be read, or is too short to be a secret, stops the start.
    {"pelorin-directory",
     {"--pairing-key", "/nonexistent/pairing.key"},
     1,
     nullptr,
     "cannot read the pairing key file /nonexistent/pairing.key"},
    {"pelorin-repeater", {"--pairing-key", "/dev/null"}, 1, nullptr, "must hold 16 to 4096 bytes"},
    {"pelorin-companion",
     {"--id", "1", "--repeater", "127.0.0.1", "--pairing-token", "no token"},
     2,
     nullptr,
     "--pairing-token needs the token the directory service granted"},
    // Missing values, at the end or before the next option.
    {"pelorin-directory", {"--idle-timeout"}, 2, nullptr, "--idle-timeout: missing value"},
    {"pelorin-directory", {"--listen", "--threads", "2"}, 2, nullptr, "--listen: missing value"},
    {"pelorin-repeater", {"--listen"}, 2, nullptr, "--listen: missing value"},
    {"pelorin-repeater", {"--max-waiting", "-v"}, 2, nullptr, "--max-waiting: not a number: -v"},
    {"pelorin-companion", {"--id"}, 2, nullptr, "--id needs a value"},
    {"pelorin-companion", {"--repeater", "--id", "1"}, 2, nullptr, "--repeater needs a value"},
    // Unknown options.
    {"pelorin-directory", {"--bogus"}, 2, nullptr, "unknown option --bogus"},
    {"pelorin-repeater", {"--bogus"}, 2, nullptr, "unknown option --bogus"},
    {"pelorin-companion", {"--bogus"}, 2, nullptr, "unknown argument --bogus"},
};

// All cases run inside one test, so SCOPED_TRACE adds the command line, for example
// "pelorin-repeater --viewer-port 70000", to every failure.
TEST(ServiceOptions, BadMissingAndHelp) {
    for (const Case& c : kCases) {
        std::string line = std::string(c.program);
        for (auto& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        // argv[0] is whatever ServiceBinary returns for the program name, and execv uses it as the
        // path.
        std::vector<std::string> argv = {ServiceBinary(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Captured r = RunCaptured(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        // The check uses find, so each expected text only has to appear somewhere inside a longer
        // message.
        if (c.onStdout)
            EXPECT_NE(r.out.find(c.onStdout), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, "");
        if (c.onStderr)
            EXPECT_NE(r.err.find(c.onStderr), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
}

}  // namespace
