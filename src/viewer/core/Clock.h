#pragma once
// The one clock that time-based rules read, so that tests can run minutes of watchdog time in
// milliseconds.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    // Pauses the calling thread for d of this clock's time.
    virtual void sleep(duration d) = 0;

    // The process's real clock.
    static Clock& system();
};

class SystemClock : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(duration d) override { std::this_thread::sleep_for(d); }
};

inline Clock& Clock::system() {
    static SystemClock c;
    return c;
}

// A clock that moves only when told to; sleeping advances it instead of waiting.
class ManualClock : public Clock {
public:
    explicit ManualClock(time_point start = time_point(std::chrono::hours(24))) : t_(start) {}
    time_point now() override {
        std::lock_guard<std::mutex> g(m_);
        return t_;
    }
    void sleep(duration d) override { advance(d); }
    void advance(duration d) {
        std::lock_guard<std::mutex> g(m_);
        t_ += d;
    }

private:
    std::mutex m_;
    time_point t_;
};
