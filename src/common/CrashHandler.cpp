/*
 * Logs a fatal signal or an uncaught C++ exception as one line, then lets the process end as it
 * would have. installCrashHandler first caches, through crashHandlerRefresh, the log path, whether
 * logging is on and the UTC offset, so the handlers need neither locks nor the C library's time
 * functions. Call crashHandlerRefresh again after the log file or level changes. writeCrash builds
 * the line in a fixed buffer, opens the log file afresh and also writes to standard error;
 * gCrashing lets only the first crash write.
 */
#include "common/CrashHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

#include "common/Log.h"

namespace {
char gLogPath[4096];
// Cleared while gLogPath is rewritten, so a crash in between does not open a half-copied path.
std::atomic<int> gLogOn{0};
std::atomic<long> gUtcOffsetSec{0};
std::atomic<bool> gCrashing{false};
const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "Access violation (SIGSEGV)";
        case SIGBUS:
            return "Bus error (SIGBUS)";
        case SIGILL:
            return "Illegal instruction (SIGILL)";
        case SIGFPE:
            return "Arithmetic error (SIGFPE)";
        case SIGABRT:
            return "Aborted (SIGABRT)";
        default:
            return "Signal";
    }
}

// Appends without allocating.
struct Buf {
    char text[1024];
    size_t used = 0;
    void put(const char* s) {
        while (*s && used + 1 < sizeof text) text[used++] = *s++;
    }
    // Produces digits least significant first, pads them with zeros up to width, then emits them
    // in reverse: num(7, 3) gives "007".
    void num(long v, int width) {
        char t[24];
        int k = 0;
        do {
            t[k++] = char('0' + v % 10);
            v /= 10;
        } while (v && k < 20);
        while (k < width) t[k++] = '0';
        while (k) {
            char c[2] = {t[--k], 0};
            put(c);
        }
    }
};

// The log line's time stamp, computed without the C library's locale or time-zone locks.
void stamp(Buf& b) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The cached offset turns UTC into local time; an offset change after the last refresh is not
    // seen.
    long long t = ts.tv_sec + gUtcOffsetSec.load();
    long long days = t / 86400, secs = t % 86400;
    // Times before 1970 give a negative remainder; stepping one day back keeps secs within 0 to
    // 86399.
    if (secs < 0) {
        secs += 86400;
        days--;
    }
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) y++;
    // Same layout as logFormatLine's stamp: year.month.day-hours:minutes:seconds:milliseconds.
    b.num(long(y), 4), b.put("."), b.num(long(m), 2), b.put("."), b.num(long(d), 2);
    b.put("-");
    b.num(long(secs / 3600), 2), b.put(":"), b.num(long(secs / 60 % 60), 2), b.put(":");
    b.num(long(secs % 60), 2), b.put(":"), b.num(ts.tv_nsec / 1000000, 3);
}

void writeCrash(const char* what) {
    Buf b;
    stamp(b);
    b.put(" Main ");
    b.put(what);
    b.put(" debug_str:");
    char crumb[300];
    debugStrForCrash(crumb, sizeof crumb);
    b.put(crumb);
    b.put("\r\n");
    if (gLogOn.load()) {
        // Opened per crash with raw system calls, which are async-signal-safe, rather than through
        // the log's stdio path.
        int fd = ::open(gLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ssize_t w = ::write(fd, b.text, b.used);
            (void)w;
            ::close(fd);
        }
    }
    // Descriptor 2 is standard error; the line goes there whether or not the log is on.
    ssize_t w = ::write(2, b.text, b.used);
    (void)w;
}

void onSignal(int sig) {
    // A second crash while writing finds gCrashing set and goes straight to re-raising the signal.
    if (!gCrashing.exchange(true)) writeCrash(signalName(sig));
    // End the way the signal would have ended us (core dump, exit status).
    signal(sig, SIG_DFL);
    raise(sig);
}

void onTerminate() {
    std::string what = "Unhandled exception";
    if (std::exception_ptr p = std::current_exception()) {
        try {
            std::rethrow_exception(p);
        } catch (const std::exception& e) {
            // The type name is whatever typeid spells for this implementation; thrown values that
            // are not std::exception keep the generic text.
            what = std::string(typeid(e).name()) + ": " + e.what();
        } catch (...) {
        }
    }
    if (!gCrashing.exchange(true)) writeCrash(what.c_str());
    // The default action is restored first, so the abort below ends the process directly instead
    // of running onSignal.
    signal(SIGABRT, SIG_DFL);
    std::abort();
}
}  // namespace

void crashHandlerRefresh() {
    std::string path = logGetFile();
    gLogOn.store(0);
    size_t n = std::min(path.size(), sizeof gLogPath - 1);
    std::memcpy(gLogPath, path.data(), n);
    gLogPath[n] = 0;
    // Set only when a file is set and the level is above 0, the same conditions under which
    // logLine writes a file.
    gLogOn.store(!path.empty() && logGetLevel() > 0 ? 1 : 0);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff is the local offset east of UTC in seconds, e.g. 3600 for UTC+1.
    gUtcOffsetSec.store(local.tm_gmtoff);
}

void installCrashHandler() {
    crashHandlerRefresh();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER lets onSignal's raise deliver the same signal at once instead of leaving it
    // blocked.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int s : kSignals) sigaction(s, &sa, nullptr);
    std::set_terminate(onTerminate);
}
