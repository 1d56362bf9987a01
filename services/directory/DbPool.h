#pragma once
// Database work off the network thread: a few workers, each with a store of its own.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Store.h"

namespace directory {

class DbPool {
public:
    using Factory = std::function<std::unique_ptr<Store>()>;
    // Opens every worker's store now, so a bad database stops the start. Throws. workers 0:
    // one store, jobs run inline on the caller's thread, one at a time (SQLite answers in
    // microseconds; a hand-over to another thread would cost more than the work).
    DbPool(const Factory& factory, int workers);
    ~DbPool();
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    // Runs job on some worker; jobs catch their own errors. Writes wait for the disk (a commit
    // is flushed before it counts), so they queue apart from reads: a poll never waits behind
    // a slow flush.
    void submit(std::function<void(Store&)> job, bool write = true);
    // Finishes the queued jobs and ends the workers.
    void stop();

private:
    void run(Store& store, bool writeLane);
    std::vector<std::unique_ptr<Store>> stores_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable cvWrite_, cvRead_;
    std::deque<std::function<void(Store&)>> writes_, reads_;
    bool stopping_ = false;
    bool inline_ = false;
    std::mutex inlineMutex_;  // several network threads share the one inline store
};

}  // namespace directory
