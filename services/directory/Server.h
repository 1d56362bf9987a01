#pragma once
// The network side: accepts clients, runs the line protocol on a few Asio threads (each
// connection stays on one), sends database work to the pool and pushes session requests to
// waiting users. Polls are answered from a read-through copy of the stored entries.
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CryptoQueue.h"
#include "DbPool.h"
#include "KeyPair.h"
#include "Limits.h"
#include "Options.h"
#include "PollCache.h"
#include "directory/proto/DirectoryProto.h"
#include "directory/proto/TlsChannel.h"

namespace directory {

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
    bool tlsEnabled() const { return tls_ != nullptr; }

private:
    friend class Connection;
    void accept(asio::ip::tcp::acceptor& a);
    void acceptLater(asio::ip::tcp::acceptor& a);
    void housekeeping();
    asio::io_context& nextContext();
    void bindUser(const std::string& number, const std::shared_ptr<Connection>& c);
    void unbindNumber(const std::string& number);
    std::vector<std::shared_ptr<Connection>> userConnections(const std::string& number,
                                                             const Connection* except);
    void pushLocal(const std::string& number, const std::string& answer, const Connection* except);
    // Reads number from the database and pushes a pending session to its connected users.
    void recheck(const std::string& number, bool onlyIfNew);
    void forget(Connection* c);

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
    dirproto::TlsContext tls_;  // null with --no-tls
    std::string instanceId_;
    CryptoQueue crypto_;
    Limits limits_;
    PollCache cache_;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
    // One wait per acceptor after a failed accept, made with it: out of descriptors is no
    // time to allocate.
    std::vector<std::unique_ptr<asio::steady_timer>> acceptRetry_;
    asio::steady_timer housekeeping_;
    int acceptBackoffMs_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<size_t> inputQueued_{0}, outputQueued_{0};
    // Everything below is shared by the network threads.
    std::mutex mu_;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns_;
    // number -> the connections of its user (registration, polls), newest last
    std::unordered_map<std::string, std::vector<std::weak_ptr<Connection>>> users_;
    bool listenedBefore_ = false;
    // number -> the last session pushed to its user, so a re-check does not push it twice
    std::unordered_map<std::string, std::string> pushed_;
};

}  // namespace directory
