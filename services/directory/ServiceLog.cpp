/*
 * Writes each message to standard error as one line with a UTC time to the millisecond and a level
 * letter; a mutex keeps lines from different threads whole.
 */
#include "ServiceLog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace directory {

namespace {
std::mutex logMutex;
std::atomic<bool> verbose{false};
}  // namespace

void setVerbose(bool on) {
    verbose = on;
}

void logLine(char level, const std::string& message) {
    // Detail lines are dropped unless setVerbose turned them on; any letter other than 'e' or 'd'
    // prints as 'I'.
    if (level == 'd' && !verbose) return;
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // For example, 1234567 ms since the epoch gives 567, and %03d pads 5 to 005.
    int ms =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char lvl = level == 'e' ? 'E' : level == 'd' ? 'D' : 'I';
    std::lock_guard<std::mutex> lock(logMutex);
    std::fprintf(stderr, "%s.%03d %c %s\n", stamp, ms, lvl, message.c_str());
    std::fflush(stderr);
}

}  // namespace directory
