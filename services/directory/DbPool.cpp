/*
 * Hands database jobs to worker threads, each owning one store, or runs them inline under a mutex
 * when workers is 0. Even-numbered workers take writes first and take reads when no write waits.
 * Odd-numbered ones take reads only. After stop, workers drain what is queued, then return.
 */
#include "DbPool.h"

#include <exception>

#include "shared/ServiceLog.h"

namespace directory {

DbPool::DbPool(const Factory& factory, int workers) : inline_(workers == 0) {
    for (int i = 0; i < std::max(1, workers); ++i) stores_.push_back(factory());
    // With one worker it takes both lanes; otherwise half of them serve reads only.
    if (!inline_)
        for (size_t i = 0; i < stores_.size(); ++i)
            threads_.emplace_back([this, st = stores_[i].get(),
                                   w = stores_.size() == 1 || i % 2 == 0] { run(*st, w); });
}

DbPool::~DbPool() {
    stop();
}

void DbPool::submit(std::function<void(Store&)> job, bool write) {
    if (inline_) {
        std::lock_guard<std::mutex> lock(inlineMutex_);
        if (stopping_) return;
        try {
            job(*stores_.front());
        } catch (const std::exception& e) {
            service::logLine('e', std::string("database job: ") + e.what());
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        // A single worker is a write worker, so every job goes to the write queue it waits on.
        write = write || threads_.size() == 1;
        (write ? writes_ : reads_).push_back(std::move(job));
    }
    (write ? cvWrite_ : cvRead_).notify_one();
}

void DbPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::lock_guard<std::mutex> lockInline(inlineMutex_);
        stopping_ = true;
    }
    cvWrite_.notify_all();
    cvRead_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void DbPool::run(Store& store, bool writeLane) {
    for (;;) {
        std::function<void(Store&)> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A write worker helps with reads when no write waits; a read worker never writes.
            (writeLane ? cvWrite_ : cvRead_).wait(lock, [&] {
                return stopping_ || !reads_.empty() || (writeLane && !writes_.empty());
            });
            auto& q = writeLane && !writes_.empty() ? writes_ : reads_;
            // By the wait predicate, q is empty only when stopping_ is set.
            if (q.empty()) return;  // stopping, nothing left
            job = std::move(q.front());
            q.pop_front();
        }
        try {
            job(store);
        } catch (const std::exception& e) {
            service::logLine('e', std::string("database job: ") + e.what());
        }
    }
}

}  // namespace directory
