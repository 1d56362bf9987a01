#pragma once
// One client. Everything here runs on the network thread the connection was given; database
// and RSA work come back to it through asio::post, and other connections hand it answers the
// same way (deliver). Lines are handled one at a time and reading pauses meanwhile, and also
// while its answers wait to be sent, so a flood of requests queues in the client's socket,
// not in our memory.
#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "Store.h"
#include "directory/proto/DirectoryProto.h"
#include "directory/proto/TlsChannel.h"

namespace directory {

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& s, asio::ip::tcp::socket sock, uint64_t id, std::string peer,
               std::string key, std::string local);
    ~Connection();

    void start();
    void close();
    void send(const std::string& msg);
    // From any thread.
    void deliver(std::string msg);
    void closeLater();
    void startLater();

    const std::string& peer() const { return peer_; }
    const std::string& key() const { return key_; }
    bool closed() const { return closed_; }
    uint64_t id() const { return id_; }

private:
    using Clock = std::chrono::steady_clock;
    // Connection.cpp: the network side.
    void armIdle();
    void armDeadline();
    void read();
    void received(size_t n);
    // Bytes of the line protocol, from the socket or out of TLS records.
    void takeInput(const char* data, size_t n);
    void tlsReceived(size_t n);
    void tlsHandshaken(dirproto::TlsChannel::State state);
    // Takes the requests out of the records received.
    void readTls();
    // Sends what TLS has sealed; false when the connection went meanwhile.
    bool sendTlsOutput();
    void enqueue(std::string bytes);
    void next();
    void write();
    void drop(const std::string& phrase, const std::string& why);
    bool backedUp() const;
    template <typename F>
    void resume(F&& f);

    // Requests.cpp: the line protocol.
    void handle(const std::string& cipher);
    void badLine(const char* why);
    void keyExchange(const std::string& payload);
    void userConnect(const std::string& ver, const std::string& os, const std::string& pc);
    void adminConnect(const std::string& ver, const std::string& mac, const std::string& os);
    void userPoll(const std::string& numberIn);
    void answerPoll(const std::string& number, const std::optional<UserEntry>& e);
    void adminSet(const std::string& numberIn, const std::string& repeaterIn,
                  const std::string& mac, const std::string& os, const std::string& keyIn,
                  const std::string& pc);
    void idDel(const std::string& numberIn);
    void report(const std::string& name);

    Server& s_;
    asio::ip::tcp::socket sock_;
    asio::any_io_executor exec_;
    asio::steady_timer idle_, deadline_;
    uint64_t id_;
    std::string peer_, key_, local_;
    std::array<char, 4096> buf_{};  // requests are short; 5,000 clients x 4 KiB
    dirproto::LineAssembler asm_;
    // The first byte tells: a TLS handshake record, or a line of the line cipher.
    enum class Transport { Unknown, Plain, Tls } transport_ = Transport::Unknown;
    std::unique_ptr<dirproto::TlsChannel> tls_;
    bool tlsOpen_ = false, tlsStarted_ = false;
    size_t counted_ = 0;  // our share of the server's input total
    std::deque<std::string> lines_;
    std::deque<std::string> out_;
    size_t outOffset_ = 0;  // sent bytes of out_.front()
    size_t outBytes_ = 0;   // our share of the server's output total
    Clock::time_point lastRequest_, lineStart_, lastProgress_;
    bool lineOpen_ = false, deadlineArmed_ = false;
    std::string ckey_;
    std::string adminMac_;
    bool admin_ = false;  // asked as an admin: never the owner of a number
    int badLines_ = 0;
    bool reading_ = false, writing_ = false, busy_ = false;
    std::atomic<bool> closed_{false};
};

// Continues after asynchronous work; the connection may have closed meanwhile.
template <typename F>
void Connection::resume(F&& f) {
    asio::post(exec_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
        self->busy_ = false;
        if (self->closed_) return;
        f(*self);
        self->next();
    });
}

}  // namespace directory
