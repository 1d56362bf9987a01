/*
 * Rate limits per address key, all under one mutex: connection counts, token buckets that refill
 * continuously, and a fixed one-minute window of failed look-ups. purge drops entries that would
 * behave as if absent, keeping the maps small.
 */
#include "Limits.h"

#include <algorithm>

namespace directory {

namespace {
constexpr int kFailureWindowSec = 60;
constexpr int kFailureLimit = 10;

int64_t nowSec() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

bool Buckets::take(const std::string& key, std::chrono::steady_clock::time_point now) {
    // A burst of 0 or less never limits and never adds an entry.
    if (burst_ <= 0) return true;
    auto [it, fresh] = map_.try_emplace(key);
    Bucket& b = it->second;
    if (fresh) {
        // A new key starts full, so purge may drop a full bucket without changing any answer.
        b.tokens = burst_;
    } else {
        double secs = std::chrono::duration<double>(now - b.at).count();
        // Refill grows with elapsed time: an empty bucket with perMinute 6 holds 2 tokens after 20
        // seconds, capped at burst.
        b.tokens = std::min<double>(burst_, b.tokens + secs * perMinute_ / 60.0);
    }
    b.at = now;
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

void Buckets::refund(const std::string& key) {
    auto it = map_.find(key);
    if (it != map_.end()) it->second.tokens = std::min<double>(burst_, it->second.tokens + 1.0);
}

void Buckets::purge(std::chrono::steady_clock::time_point now) {
    double perSec = perMinute_ / 60.0;
    for (auto it = map_.begin(); it != map_.end();) {
        double secs = std::chrono::duration<double>(now - it->second.at).count();
        // A bucket that refill would have filled by now equals a new one.
        bool full = it->second.tokens + secs * perSec >= burst_;
        it = full ? map_.erase(it) : std::next(it);
    }
}

Limits::Limits(const Options& o)
    : maxPerAddress_(o.maxPerAddress),
      registrations_(o.registrationBurst, o.registrationsPerMinute),
      sessions_(o.sessionBurst, o.sessionsPerMinute),
      numberSessions_(o.numberSessionBurst, o.numberSessionsPerMinute),
      keyExchanges_(o.keyExchangeBurst, o.keyExchangesPerMinute) {}

bool Limits::takeSlot(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    // operator[] starts a new address at 0, and releaseSlot erases it again when it falls back to
    // 0.
    int& n = slots_[key];
    if (maxPerAddress_ > 0 && n >= maxPerAddress_) return false;
    ++n;
    return true;
}

void Limits::releaseSlot(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end() && --it->second <= 0) slots_.erase(it);
}

bool Limits::takeRegistration(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return registrations_.take(key, std::chrono::steady_clock::now());
}

bool Limits::takeSessionRequest(const std::string& key, const std::string& number) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (!sessions_.take(key, now)) return false;
    // The address token is taken first. When the number's bucket refuses, that token is given
    // back, so a refused request costs the address nothing.
    if (numberSessions_.take(number, now)) return true;
    sessions_.refund(key);
    return false;
}

bool Limits::takeKeyExchange(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return keyExchanges_.take(key, std::chrono::steady_clock::now());
}

bool Limits::failedTooOften(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = failures_.find(key);
    if (it == failures_.end()) return false;
    // The window is fixed from the first failure, not sliding: with failures starting at second
    // 100, the address is refused from the tenth failure until second 160.
    if (nowSec() - it->second.windowStart >= kFailureWindowSec) {
        failures_.erase(it);
        return false;
    }
    return it->second.count >= kFailureLimit;
}

void Limits::recordFailure(const std::string& key) {
    int64_t now = nowSec();
    std::lock_guard<std::mutex> lock(mu_);
    Failures& f = failures_[key];
    if (now - f.windowStart >= kFailureWindowSec) f = Failures{now, 0};
    ++f.count;
}

void Limits::purge() {
    auto now = std::chrono::steady_clock::now();
    int64_t sec = nowSec();
    std::lock_guard<std::mutex> lock(mu_);
    for (Buckets* b : {&registrations_, &sessions_, &numberSessions_, &keyExchanges_})
        b->purge(now);
    // Expired windows are dropped here too, for addresses that never ask again.
    for (auto it = failures_.begin(); it != failures_.end();)
        it =
            sec - it->second.windowStart >= kFailureWindowSec ? failures_.erase(it) : std::next(it);
}

}  // namespace directory
