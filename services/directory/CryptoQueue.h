#pragma once
// RSA decryptions of session keys, off the network threads. One queue per source address,
// served in turn, so a few addresses sending key exchanges by the thousand delay an honest
// newcomer by one turn each, not by their whole backlog. While the queue is long its work goes
// to workers that run at a lower priority than the network threads: clients that have their
// key already are answered first. A service may lack the privilege to raise a thread's
// priority again, so no worker changes its own: each pool keeps its priority for life.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace directory {

class CryptoQueue {
public:
    // threads workers at the process's priority and as many at a lower one.
    CryptoQueue(int threads, size_t maxQueued, size_t maxPerAddress);
    ~CryptoQueue();
    CryptoQueue(const CryptoQueue&) = delete;
    CryptoQueue& operator=(const CryptoQueue&) = delete;
    // false when the queue, or the address's share of it, is full.
    bool submit(const std::string& key, std::function<void()> job);
    // Drops what is still queued and ends the workers.
    void stop();
    // Queued jobs past which only the lower-priority workers take them.
    static constexpr size_t kLongQueue = 16;

private:
    void run(bool low);
    bool takeJob(bool low, std::function<void()>& job);
    std::mutex mu_;
    std::condition_variable normalCv_, lowCv_;
    std::unordered_map<std::string, std::deque<std::function<void()>>> queues_;
    std::deque<std::string> turn_;  // keys with queued work, next first
    size_t queued_ = 0;
    size_t maxQueued_, maxPerAddress_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace directory
