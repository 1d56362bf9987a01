#include "DbPool.h"

#include <exception>

#include "ServiceLog.h"

namespace directory {

DbPool::DbPool(const Factory& factory, int workers) : inline_(workers == 0) {
    for (int i = 0; i < std::max(1, workers); ++i) stores_.push_back(factory());
    if (!inline_)
        for (auto& s : stores_) threads_.emplace_back([this, st = s.get()] { run(*st); });
}

DbPool::~DbPool() {
    stop();
}

void DbPool::submit(std::function<void(Store&)> job) {
    if (inline_) {
        if (stopping_) return;
        try {
            job(*stores_.front());
        } catch (const std::exception& e) {
            logLine('e', std::string("database job: ") + e.what());
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void DbPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void DbPool::run(Store& store) {
    for (;;) {
        std::function<void(Store&)> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job(store);
        } catch (const std::exception& e) {
            logLine('e', std::string("database job: ") + e.what());
        }
    }
}

}  // namespace directory
