/*
 * Writes timestamped lines to standard error and thins out floods of repeated events. logLine
 * filters by threshold, flattens the message and prints under logMutex. noteEvent keeps one Kind
 * per phrase under eventMutex, logging the first kShownPerMinute lines of each one-minute window
 * and only counting the rest. The window's summary is written by the next event after the window
 * ends, or by flushEvents. Lines are built under eventMutex and logged after it is released, so
 * the two mutexes are never held together.
 */
#include "ServiceLog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace service {

namespace {
std::mutex logMutex;
std::atomic<int> threshold{1};
constexpr int kShownPerMinute = 5;
// Distinct addresses kept per kind and minute; past it the count says "at least".
constexpr size_t kMaxAddresses = 100000;
constexpr auto kWindow = std::chrono::minutes(1);

// One phrase's current window: when it began, all events in it, how many were logged singly, and
// the distinct source addresses.
struct Kind {
    std::chrono::steady_clock::time_point start;
    uint64_t count = 0;
    int shown = 0;
    std::unordered_set<std::string> addresses;
    bool addressesCapped = false;
};
std::mutex eventMutex;
std::unordered_map<std::string, Kind> kinds;
std::atomic<uint64_t> summarised{0};

// 'e' and 'a' rank 0 and pass at every level, 'd' needs level 2, and anything else ranks as
// information.
int rank(char level) {
    return level == 'e' || level == 'a' ? 0 : level == 'd' ? 2 : 1;
}

// For "a\r\n  b\n", the break and the blanks after it become " / " and the trailing break is
// dropped, giving "a / b".
std::string oneLine(const std::string& m) {
    std::string out;
    out.reserve(m.size());
    for (size_t i = 0; i < m.size(); ++i) {
        char c = m[i];
        if (c == '\r' || c == '\n') {
            while (i + 1 < m.size() && (m[i + 1] == '\r' || m[i + 1] == '\n' || m[i + 1] == ' '))
                ++i;
            if (i + 1 < m.size()) out += " / ";
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Called with eventMutex held; returns the summary line, or "" when there is none.
std::string summary(const std::string& phrase, const Kind& k,
                    std::chrono::steady_clock::time_point now) {
    // There is nothing to summarise when every event was already logged one by one.
    if (k.count <= uint64_t(k.shown)) return "";
    // With "dropped # half-open connections", 12 events and 3 addresses this builds "dropped 12
    // half-open connections from 3 addresses in the last 21 s".
    std::string text = phrase;
    size_t at = text.find('#');
    std::string n = withCommas(k.count);
    if (at == std::string::npos)
        text += " (" + n + ")";
    else
        text.replace(at, 1, n);
    size_t a = k.addresses.size();
    text += " from " + std::string(k.addressesCapped ? "at least " : "") + withCommas(a) +
            (a == 1 ? " address" : " addresses");
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - k.start).count();
    // secs + 1 counts a partial second as whole: a window begun 20.4 s ago says "in the last 21
    // s".
    text += secs >= 60 ? " in the last minute" : " in the last " + std::to_string(secs + 1) + " s";
    return text;
}
}  // namespace

void setLogLevel(int level) {
    threshold = level;
}

int logLevel() {
    return threshold;
}

void logLine(char level, const std::string& message) {
    if (rank(level) > threshold) return;
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    int ms =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char lvl = level == 'e' ? 'E' : level == 'd' ? 'D' : 'I';
    std::string text = oneLine(message);
    // Formatting happens before the lock; only the write and the flush are serialised, so lines
    // from several threads never interleave.
    std::lock_guard<std::mutex> lock(logMutex);
    std::fprintf(stderr, "%s.%03d %c %s\n", stamp, ms, lvl, text.c_str());
    std::fflush(stderr);
}

void noteEvent(const std::string& phrase, const std::string& address, const std::string& line) {
    auto now = std::chrono::steady_clock::now();
    std::string done, show;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        Kind& k = kinds[phrase];
        // A window is closed lazily by the first event of its kind that comes a minute or more
        // after it began; its summary is taken before the reset.
        if (k.count > 0 && now - k.start >= kWindow) {
            done = summary(phrase, k, now);
            k = Kind{};
        }
        if (k.count == 0) k.start = now;
        ++k.count;
        // Once the set is full, a new address only sets the flag; an address already in the set
        // leaves it alone.
        if (k.addresses.size() < kMaxAddresses)
            k.addresses.insert(address);
        else if (!k.addresses.count(address))
            k.addressesCapped = true;
        if (k.shown < kShownPerMinute) {
            ++k.shown;
            show = line;
        } else {
            ++summarised;
        }
    }
    if (!done.empty()) logLine('i', done);
    if (!show.empty()) logLine('i', show);
}

void flushEvents(bool all) {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        for (auto it = kinds.begin(); it != kinds.end();) {
            // Kinds still inside their minute stay unless all is set. Every other kind is erased,
            // even one with nothing to summarise.
            if (!all && now - it->second.start < kWindow) {
                ++it;
                continue;
            }
            std::string s = summary(it->first, it->second, now);
            if (!s.empty()) lines.push_back(std::move(s));
            it = kinds.erase(it);
        }
    }
    for (auto& l : lines) logLine('i', l);
}

uint64_t eventsSummarised() {
    return summarised;
}

std::string withCommas(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that leaves a multiple of three digits after it: 1234567
        // gives "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string versionText(const std::string& program) {
    return program + " " + PELORIN_VERSION;
}

}  // namespace service
