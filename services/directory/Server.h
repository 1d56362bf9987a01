#pragma once
// The network side: accepts clients, runs the line protocol on a few Asio threads (each
// connection stays on one), sends database work to the pool and pushes session requests to
// waiting users. Polls are answered from a read-through copy of the stored entries.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DbPool.h"
#include "KeyPair.h"
#include "directory/proto/DirectoryProto.h"

namespace directory {

struct Options {
    std::vector<std::string> listen;  // ADDR:PORT; empty: [::]:5555, or 0.0.0.0:5555
    std::string dataDir = ".";
    std::string database;  // postgresql://...; empty: SQLite in dataDir
    std::string repeater;  // empty: the address the client reached us on
    std::string minVersion = "1.0";
    std::string portFile;
    int idleTimeoutSec = 360;  // above the user side's longest poll gap (301 s)
    int maxConnections = 20000;
    int maxPerAddress = 256;  // 0: no limit
    int dbWorkers = 0;        // 0: 1 for SQLite, 16 for PostgreSQL
    int networkThreads = 0;   // 0: up to 4, by the number of cores
    // Registrations per IPv4 address or IPv6 /64: a bucket of registrationBurst tokens,
    // refilled at registrationsPerMinute. 0 burst: no limit.
    int registrationBurst = 300;
    int registrationsPerMinute = 60;
    bool flushRegistrations = true;         // PostgreSQL: wait for the log flush of each one
    int64_t numberLifetimeSec = 25 * 3600;  // a client restarts at least daily
    int reportLimit = 2000;
    int badLineLimit = 16;  // undecipherable lines in a row before the connection goes
    size_t bufferBudget = size_t(512) << 20;  // all partly received lines together
    bool verbose = false;
    bool check = false;  // --check: start up to listening, then stop
};

class Connection;

class Server {
public:
    Server(asio::io_context& io, Options opt, const KeyPair& keys, DbPool& db, bool sharedDb);
    ~Server();
    // Binds every listening address; throws std::runtime_error.
    void start();
    void stop();
    // Waits for RSA work still running and ends the other network threads; call after the
    // main one has stopped and the database pool is done.
    void drain();
    std::vector<uint16_t> ports() const;
    // From any thread: another instance changed number (a session, a release).
    void remotePush(const std::string& number);
    // From any thread: whether announcements from other instances arrive. While they do not,
    // polls read the database; when they arrive again, every connected user is checked there
    // for a session announced in the gap.
    void setListening(bool on);
    const std::string& instanceId() const { return instanceId_; }

private:
    friend class Connection;
    void accept(asio::ip::tcp::acceptor& a);
    void purge();
    asio::io_context& nextContext();
    // Rate limit for unknown numbers asked for by admins.
    bool limited(const std::string& address);
    void recordFailure(const std::string& address);
    // Takes a registration token of the address; false when its bucket is empty.
    bool takeRegistration(const std::string& address);
    void bindUser(const std::string& number, const std::shared_ptr<Connection>& c);
    std::vector<std::shared_ptr<Connection>> userConnections(const std::string& number,
                                                             const Connection* except);
    void pushLocal(const std::string& number, const std::string& answer, const Connection* except);
    // Reads number from the database and pushes a pending session to its connected users.
    void recheck(const std::string& number, bool onlyIfNew);
    void forget(Connection* c);

    // The poll cache. A read takes a ticket first; its result is kept only when nothing
    // changed the number since (a local write or an announcement), so a slow read never
    // overwrites a newer state.
    struct Cached {
        std::optional<UserEntry> entry;  // nullopt: known not live
        std::chrono::steady_clock::time_point fetched;
        uint64_t version = 0;
        bool valid = false;  // false: a marker that the number changed
    };
    std::optional<std::optional<UserEntry>> cachedPoll(const std::string& number);
    uint64_t cacheTicket(const std::string& number);
    void cacheStore(const std::string& number, const std::optional<UserEntry>& e, uint64_t ticket);
    void cacheChanged(const std::string& number, const std::optional<UserEntry>& now);

    asio::io_context& io_;
    std::vector<std::unique_ptr<asio::io_context>> extraIo_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> extraWork_;
    std::vector<std::thread> extraThreads_;
    std::atomic<size_t> nextIo_{0};
    Options opt_;
    const KeyPair& keys_;
    DbPool& db_;
    bool sharedDb_;
    dirproto::CipherParams cipher_;
    std::string instanceId_;
    asio::thread_pool crypto_{2};  // RSA decryption stays off the network thread
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
    asio::steady_timer housekeeping_;
    std::atomic<bool> stopped_{false};
    // Everything below is shared by the network threads.
    std::mutex mu_;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns_;
    std::unordered_map<std::string, int> perAddress_;
    // number -> the connections of its user (registration, polls), newest last
    std::unordered_map<std::string, std::vector<std::weak_ptr<Connection>>> users_;
    struct Failures {
        int64_t windowStart = 0;
        int count = 0;
    };
    std::unordered_map<std::string, Failures> failures_;
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::unordered_map<std::string, Bucket> registrations_;
    std::unordered_map<std::string, Cached> cache_;
    uint64_t cacheVersion_ = 0;
    uint64_t clearedAt_ = 0;
    bool cacheCoherent_ = true;  // with a shared database: while the listener listens
    bool listenedBefore_ = false;
    // number -> the last session pushed to its user, so a re-check does not push it twice
    std::unordered_map<std::string, std::string> pushed_;
    std::atomic<size_t> buffered_{0};
};

}  // namespace directory
