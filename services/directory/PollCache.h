#pragma once
// The poll cache: a copy of each polled number's stored entry, so polls, most of the
// traffic, are answered without the database. A read takes a ticket first; its result is kept
// only when nothing changed the number since (a local write or an announcement), so a slow
// read never overwrites a newer state. Thread-safe.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Store.h"

namespace directory {

class PollCache {
public:
    explicit PollCache(bool coherent) : coherent_(coherent) {}
    // nullopt: not known here, ask the database; else the entry (nullopt inside: not live).
    std::optional<std::optional<UserEntry>> lookup(const std::string& number);
    uint64_t ticket();
    void store(const std::string& number, const std::optional<UserEntry>& e, uint64_t ticket);
    // A write of ours or an announcement: now is the new state (nullopt: deleted or unknown).
    void changed(const std::string& number, const std::optional<UserEntry>& now);
    // Whether the copy may be trusted (with a shared database: while announcements arrive);
    // turning it on again forgets everything.
    void setCoherent(bool on);
    void expire();

private:
    struct Cached {
        std::optional<UserEntry> entry;  // nullopt: known not live
        std::chrono::steady_clock::time_point fetched;
        uint64_t version = 0;
        bool valid = false;  // false: a marker that the number changed
    };
    std::mutex mu_;
    std::unordered_map<std::string, Cached> map_;
    uint64_t version_ = 0;
    uint64_t clearedAt_ = 0;
    bool coherent_;
};

}  // namespace directory
