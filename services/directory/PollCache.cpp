#include "PollCache.h"

namespace directory {

namespace {
// A cached entry answers polls this long; then one poll reads the database again, which also
// keeps the number's last-seen time fresh.
constexpr auto kFresh = std::chrono::seconds(30);
// Markers of changed numbers outlive any read that started before the change.
constexpr auto kMarkerLife = std::chrono::minutes(2);
constexpr size_t kMax = 200000;
}  // namespace

std::optional<std::optional<UserEntry>> PollCache::lookup(const std::string& number) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!coherent_) return std::nullopt;
    auto it = map_.find(number);
    if (it == map_.end() || !it->second.valid ||
        std::chrono::steady_clock::now() - it->second.fetched >= kFresh)
        return std::nullopt;
    return it->second.entry;
}

uint64_t PollCache::ticket() {
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
}

void PollCache::store(const std::string& number, const std::optional<UserEntry>& e,
                      uint64_t ticket) {
    // Numbers that are not live are not kept: anyone may ask for any number.
    if (!e) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (ticket < clearedAt_) return;
    auto it = map_.find(number);
    if (it != map_.end()) {
        if (it->second.version > ticket) return;  // changed since the read began
    } else if (map_.size() >= kMax) {
        return;
    }
    map_[number] = Cached{e, std::chrono::steady_clock::now(), ticket, true};
}

void PollCache::changed(const std::string& number, const std::optional<UserEntry>& now) {
    std::lock_guard<std::mutex> lock(mu_);
    if (map_.size() >= kMax && !map_.count(number)) return;
    // A deleted number leaves a marker, so a read still under way cannot bring it back.
    map_[number] = Cached{now, std::chrono::steady_clock::now(), ++version_, now.has_value()};
}

void PollCache::setCoherent(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    coherent_ = on;
    if (!on) return;
    map_.clear();
    clearedAt_ = ++version_;
}

void PollCache::expire() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = map_.begin(); it != map_.end();) {
        auto age = now - it->second.fetched;
        bool done = it->second.valid ? age >= kFresh : age >= kMarkerLife;
        it = done ? map_.erase(it) : std::next(it);
    }
}

}  // namespace directory
