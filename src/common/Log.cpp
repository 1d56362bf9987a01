/*
 * Keeps the log settings and the breadcrumb of the last log call, and writes filtered, escaped,
 * time-stamped lines. logLine records the breadcrumb under gStateLock before filtering, so even
 * suppressed calls update what the crash handler reports. It then formats the line and copies it
 * to standard error when asked. Finally it appends the line in the system code page with CR LF,
 * opening and closing the file per line under gLogLock. The crumb copy sits in two fixed slots, so
 * debugStrForCrash can read it without locks.
 */
#include "common/Log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/CodePage.h"

namespace {
std::recursive_mutex gLogLock;  // the process-wide log lock
std::mutex gStateLock;          // guards the fields below
int gLevel = 0;
std::string gFile;
std::string gDebugStr;
bool gStderr = false;

// A copy of the breadcrumb a signal handler can read: two slots, the sequence number says
// which one is complete.
constexpr size_t kCrumb = 256;
char gCrumb[2][kCrumb];
std::atomic<unsigned> gCrumbSeq{0};
std::mutex gCrumbWrite;

void setCrumb(const std::string& text) {
    // gCrumbWrite serialises writers so two calls never fill the same slot; readers take no lock.
    std::lock_guard<std::mutex> g(gCrumbWrite);
    unsigned next = gCrumbSeq.load(std::memory_order_relaxed) + 1;
    // Fills the slot the reader is not using: at seq 4 the reader uses slot 0, this fills slot 1,
    // and publishing 5 moves the reader to it.
    char* slot = gCrumb[next & 1];
    // Longer text is cut to 255 bytes plus the terminating NUL.
    size_t n = std::min(text.size(), kCrumb - 1);
    std::memcpy(slot, text.data(), n);
    slot[n] = 0;
    gCrumbSeq.store(next, std::memory_order_release);
}

int rankOf(char level) {
    switch (level) {
        case 'e':
            return 1;
        case 'i':
            return 2;
        case 'v':
            return 3;
        case 'd':
            return 4;
        default:
            // Unknown letters rank 5, so they are written only at level 5.
            return 5;
    }
}
}  // namespace

void logSetLevel(int level) {
    std::lock_guard<std::mutex> g(gStateLock);
    gLevel = level;
}
int logGetLevel() {
    std::lock_guard<std::mutex> g(gStateLock);
    return gLevel;
}
void logSetFile(const std::string& path) {
    std::lock_guard<std::mutex> g(gStateLock);
    gFile = path;
}
std::string logGetFile() {
    std::lock_guard<std::mutex> g(gStateLock);
    return gFile;
}
void logSetStderr(bool on) {
    std::lock_guard<std::mutex> g(gStateLock);
    gStderr = on;
}
std::string debugStr() {
    std::lock_guard<std::mutex> g(gStateLock);
    return gDebugStr;
}

void setDebugStr(const std::string& text) {
    {
        std::lock_guard<std::mutex> g(gStateLock);
        gDebugStr = text;
    }
    setCrumb(text);
}

void debugStrForCrash(char* out, size_t n) {
    if (n == 0) return;
    const char* slot = gCrumb[gCrumbSeq.load(std::memory_order_acquire) & 1];
    size_t i = 0;
    // Copies up to the terminator, the slot size or n - 1 bytes, whichever comes first.
    for (; i + 1 < n && i < kCrumb && slot[i]; i++) out[i] = slot[i];
    out[i] = 0;
}

std::string escapeControls(const std::string& text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const auto c = uint8_t(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xC2 && i + 1 < text.size() && uint8_t(text[i + 1]) >= 0x80 &&
                   uint8_t(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: some terminals take U+009B as the start of a control sequence.
            const auto d = uint8_t(text[++i]);
            out += "\\u00";
            out += hex[d >> 4];
            out += hex[d & 15];
        } else {
            // Other bytes at 0x80 and above pass unchanged, so ordinary UTF-8 text stays readable.
            out += char(c);
        }
    }
    return out;
}

std::string logFormatLine(const std::string& tag, const std::string& message) {
    // Messages carry text from servers (desktop names, reasons, prompts): a raw line break or
    // escape sequence there would forge log lines or drive a terminal showing the log.
    std::string msg = escapeControls(message);
    // Long messages keep the first 72 and last 5 bytes: a 200-byte message becomes 80 bytes.
    if (msg.size() > 180) msg = msg.substr(0, 72) + "..." + msg.substr(msg.size() - 5);
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    int ms =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000);
    std::tm tmv{};
    localtime_r(&t, &tmv);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d.%02d.%02d-%02d:%02d:%02d:%03d", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms);
    return std::string(stamp) + " " + tag + " " + msg;
}

void logLine(char level, const std::string& tag, const std::string& message) {
    std::string file;
    int lvl;
    bool toStderr;
    {
        std::lock_guard<std::mutex> g(gStateLock);
        // Set before the level check, so the breadcrumb names the last call even when nothing is
        // written.
        gDebugStr = tag + " " + message;
        setCrumb(gDebugStr);
        file = gFile;
        lvl = gLevel;
        toStderr = gStderr;
    }
    // Level 0 writes nothing; a rank above the level is dropped: at level 2, 'v' (3) is skipped,
    // while 'e' and 'i' pass.
    if (lvl == 0 || rankOf(level) > lvl || (file.empty() && !toStderr)) return;
    std::string line = logFormatLine(tag, message);
    if (toStderr) std::fprintf(stderr, "%s\n", line.c_str());
    if (file.empty()) return;
    // Encoded for the file only; standard error gets the UTF-8 line.
    std::string bytes = encodeCodePage(line, systemCodePage()) + "\r\n";
    // Serialises appends from all threads, so lines from different threads do not interleave in
    // the file.
    std::lock_guard<std::recursive_mutex> g(gLogLock);
    std::FILE* f = std::fopen(file.c_str(), "ab");
    if (!f) return;  // the line is lost, as a log line may be
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}
