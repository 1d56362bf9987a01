#pragma once
// Listens for pushes announced by other instances on the shared PostgreSQL database.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace directory {

inline constexpr const char* kPushChannel = "pelorin_push";

class PgListener {
public:
    // onPayload runs on the listener's own thread.
    PgListener(std::string url, std::function<void(const std::string&)> onPayload);
    ~PgListener();
    PgListener(const PgListener&) = delete;
    PgListener& operator=(const PgListener&) = delete;
    // Returns once LISTEN is in place (or the first attempt failed; it keeps retrying).
    void start();
    void stop();

private:
    void run();
    std::string url_;
    std::function<void(const std::string&)> onPayload_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    std::atomic<bool> firstAttemptDone_{false};
    std::thread thread_;
};

}  // namespace directory
