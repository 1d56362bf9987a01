#pragma once
// What the engine's source files share: the log tag, the clock, paths and the event queue.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ftp/FtpEngine.h"

namespace ftp::detail {

inline constexpr const char* kTag = "RfbProto";

inline int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::filesystem::path toPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace ftp::detail

// Event calls collected under the lock and made after it is released, so a window that calls
// back into the engine from its UI thread never waits for a lock we hold.
struct FtpEngine::DeferredEvents {
    explicit DeferredEvents(FtpEvents* e) : events(e) {}
    ~DeferredEvents() {
        if (!events) return;
        for (auto& f : calls) f(*events);
    }
    void operator()(std::function<void(FtpEvents&)> f) { calls.push_back(std::move(f)); }
    void status(const std::string& t) {
        calls.push_back([t](FtpEvents& e) { e.status(t); });
    }
    void history(const std::string& t) {
        calls.push_back([t](FtpEvents& e) { e.history(t); });
    }
    FtpEvents* events;
    std::vector<std::function<void(FtpEvents&)>> calls;
};
