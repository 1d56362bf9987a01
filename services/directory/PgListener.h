#pragma once
// Listens for pushes announced by other instances on the shared PostgreSQL database.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace directory {

inline constexpr const char* kPushChannel = "pelorin_push";
// The listener's connection shows under this name in pg_stat_activity.
inline constexpr const char* kListenerName = "pelorin-directory-listener";

class PgListener {
public:
    // Both run on the listener's own thread. onListening(true) comes each time LISTEN is in
    // place again, onListening(false) when the connection is lost: announcements sent in
    // between never arrive, so the owner must look at the database itself.
    PgListener(std::string url, std::function<void(const std::string&)> onPayload,
               std::function<void(bool)> onListening = {});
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
    std::function<void(bool)> onListening_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    std::atomic<bool> firstAttemptDone_{false};
    std::thread thread_;
};

}  // namespace directory
