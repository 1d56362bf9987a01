#include "CryptoQueue.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace directory {

namespace {
// How much lower the overflow workers run than the process.
constexpr int kLowerBy = 10;
}  // namespace

CryptoQueue::CryptoQueue(int threads, size_t maxQueued, size_t maxPerAddress)
    : maxQueued_(maxQueued), maxPerAddress_(maxPerAddress) {
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(false); });
        threads_.emplace_back([this] { run(true); });
    }
}

CryptoQueue::~CryptoQueue() {
    stop();
}

bool CryptoQueue::submit(const std::string& key, std::function<void()> job) {
    bool wakeLow;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || queued_ >= maxQueued_) return false;
        auto& q = queues_[key];
        if (q.size() >= maxPerAddress_) return false;
        if (q.empty()) turn_.push_back(key);
        q.push_back(std::move(job));
        ++queued_;
        wakeLow = queued_ >= kLongQueue;
    }
    if (wakeLow)
        lowCv_.notify_one();
    else
        normalCv_.notify_one();
    return true;
}

void CryptoQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        queues_.clear();
        turn_.clear();
        queued_ = 0;
    }
    normalCv_.notify_all();
    lowCv_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

// Waits until a job is the given pool's to take; false when stopping.
bool CryptoQueue::takeJob(bool low, std::function<void()>& job) {
    std::unique_lock<std::mutex> lock(mu_);
    auto& cv = low ? lowCv_ : normalCv_;
    cv.wait(lock, [&] {
        return stopping_ ||
               (!turn_.empty() && (low ? queued_ >= kLongQueue : queued_ < kLongQueue));
    });
    if (stopping_) return false;
    std::string key = std::move(turn_.front());
    turn_.pop_front();
    auto it = queues_.find(key);
    job = std::move(it->second.front());
    it->second.pop_front();
    --queued_;
    if (it->second.empty())
        queues_.erase(it);
    else
        turn_.push_back(std::move(key));
    // Just short again: what is left is the normal workers' now.
    if (low && queued_ == kLongQueue - 1) normalCv_.notify_all();
    return true;
}

void CryptoQueue::run(bool low) {
    if (low) {
        // Per thread on Linux, relative to where the process runs: a service started low
        // keeps its overflow workers below its network threads too.
        const id_t self = id_t(syscall(SYS_gettid));
        errno = 0;
        int now = getpriority(PRIO_PROCESS, self);
        if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(now + kLowerBy, 19));
    }
    std::function<void()> job;
    while (takeJob(low, job)) {
        job();
        job = nullptr;
    }
}

}  // namespace directory
