#pragma once
// The network side: accepts clients, runs the line protocol on one Asio thread, sends database
// work to the pool and pushes session requests to waiting users.
#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <string>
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
    int maxPerAddress = 256;                // 0: no limit
    int dbWorkers = 0;                      // 0: 1 for SQLite, 8 for PostgreSQL
    int64_t numberLifetimeSec = 25 * 3600;  // a client restarts at least daily
    int reportLimit = 2000;
    int badLineLimit = 16;  // undecipherable lines in a row before the connection goes
    size_t bufferBudget = size_t(512) << 20;  // all partly received lines together
    bool verbose = false;
};

class Connection;

class Server {
public:
    Server(asio::io_context& io, Options opt, const KeyPair& keys, DbPool& db, bool sharedDb);
    ~Server();
    // Binds every listening address; throws std::runtime_error.
    void start();
    void stop();
    // Waits for RSA work still running; call after the network thread has stopped.
    void drain() { crypto_.join(); }
    std::vector<uint16_t> ports() const;
    // From any thread: another instance stored a session for number.
    void remotePush(const std::string& number);
    const std::string& instanceId() const { return instanceId_; }

private:
    friend class Connection;
    void accept(asio::ip::tcp::acceptor& a);
    void purge();
    // Rate limit for unknown numbers asked for by admins.
    bool limited(const std::string& address);
    void recordFailure(const std::string& address);
    void bindUser(const std::string& number, const std::shared_ptr<Connection>& c);
    std::vector<std::shared_ptr<Connection>> userConnections(const std::string& number,
                                                             const Connection* except);
    void pushLocal(const std::string& number, const std::string& answer, const Connection* except);
    void forget(Connection* c);

    asio::io_context& io_;
    Options opt_;
    const KeyPair& keys_;
    DbPool& db_;
    bool sharedDb_;
    dirproto::CipherParams cipher_;
    std::string instanceId_;
    asio::thread_pool crypto_{2};  // RSA decryption stays off the network thread
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
    asio::steady_timer housekeeping_;
    bool stopped_ = false;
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
    size_t buffered_ = 0;
};

}  // namespace directory
