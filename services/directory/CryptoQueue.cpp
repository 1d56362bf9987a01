#include "CryptoQueue.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace directory {

CryptoQueue::CryptoQueue(int threads, size_t maxQueued, size_t maxPerAddress)
    : maxQueued_(maxQueued), maxPerAddress_(maxPerAddress) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

CryptoQueue::~CryptoQueue() {
    stop();
}

bool CryptoQueue::submit(const std::string& key, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || queued_ >= maxQueued_) return false;
        auto& q = queues_[key];
        if (q.size() >= maxPerAddress_) return false;
        if (q.empty()) turn_.push_back(key);
        q.push_back(std::move(job));
        ++queued_;
    }
    cv_.notify_one();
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
    cv_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

namespace {
// Queued key exchanges past which the workers yield to the network threads.
constexpr size_t kLongQueue = 16;
}  // namespace

void CryptoQueue::run() {
    // Per thread on Linux: only this worker changes its priority. Going back up needs a
    // privilege a service may lack; then the worker stays low, which is the safe side.
    const id_t self = id_t(syscall(SYS_gettid));
    int nice = 0;
    for (;;) {
        std::function<void()> job;
        bool crowded;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !turn_.empty(); });
            if (stopping_) return;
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
            crowded = queued_ >= kLongQueue;
        }
        int want = crowded ? 10 : 0;
        if (want != nice && setpriority(PRIO_PROCESS, self, want) == 0) nice = want;
        job();
    }
}

}  // namespace directory
