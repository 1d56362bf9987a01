#pragma once
// Per-address limits, all counted per IPv4 address or IPv6 /64 (service::addressKey): open
// connections, token buckets for registrations, session requests (also per asked-for number)
// and RSA key exchanges, and a window of failed look-ups. Thread-safe.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Options.h"

namespace directory {

// Tokens per key: burst at most, perMinute refilled; burst 0 means no limit.
class Buckets {
public:
    Buckets(int burst, int perMinute) : burst_(burst), perMinute_(perMinute) {}
    bool take(const std::string& key, std::chrono::steady_clock::time_point now);
    // Gives back a token just taken (when a second limit refused the same request).
    void refund(const std::string& key);
    // Forgets full buckets (the same as none).
    void purge(std::chrono::steady_clock::time_point now);
    size_t size() const { return map_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point at;
    };
    int burst_, perMinute_;
    std::unordered_map<std::string, Bucket> map_;
};

class Limits {
public:
    explicit Limits(const Options& o);
    // A connection slot of the address; false when it has all it may have.
    bool takeSlot(const std::string& key);
    void releaseSlot(const std::string& key);
    bool takeRegistration(const std::string& key);
    // Both the asking address and the asked-for number must have a token.
    bool takeSessionRequest(const std::string& key, const std::string& number);
    bool takeKeyExchange(const std::string& key);
    // Unknown numbers asked for: past kFailureLimit in a minute the address is refused.
    bool failedTooOften(const std::string& key);
    void recordFailure(const std::string& key);
    void purge();

private:
    struct Failures {
        int64_t windowStart = 0;
        int count = 0;
    };
    std::mutex mu_;
    int maxPerAddress_;
    std::unordered_map<std::string, int> slots_;
    Buckets registrations_, sessions_, numberSessions_, keyExchanges_;
    std::unordered_map<std::string, Failures> failures_;
};

}  // namespace directory
