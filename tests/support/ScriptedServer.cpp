/*
 * A loopback server for protocol tests that runs a script function on its own thread for each
 * accepted connection and records every byte the client sends, both as received and as deciphered.
 * ScriptConn gathers received bytes in pending_ and serves exact big-endian reads from them; after
 * startCipher it runs AES-OFB over both directions. ScriptedServer's accept thread polls in 50 ms
 * slices so that setting stop_ ends it. Each connection's ConnRecord is shared by its thread and
 * the test's queries and is guarded by its own mutex, while m_ guards the lists. Tests name a
 * connection by its index, which is the order of acceptance.
 */
#include "support/ScriptedServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative poll timeout would block with no limit.
int msLeft(Clock::time_point deadline) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return d < 0 ? 0 : int(d);
}

// The key length picks the cipher: 16 bytes gives AES-128 and 32 gives AES-256; any other length
// throws. Both directions get separate contexts made from the same key and a zero IV, so each
// keystream advances independently.
evp_cipher_ctx_st* newOfb(const Bytes& key) {
    const EVP_CIPHER* c = nullptr;
    if (key.size() == 16)
        c = EVP_aes_128_ofb();
    else if (key.size() == 32)
        c = EVP_aes_256_ofb();
    else
        throw ScriptError("AES key of " + std::to_string(key.size()) + " bytes");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t iv[16] = {};
    if (!ctx || EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw ScriptError("AES-OFB init failed");
    }
    return ctx;
}

// A zero-length call is skipped, so callers may pass an empty range.
void ofb(evp_cipher_ctx_st* ctx, uint8_t* p, size_t n) {
    // OFB is a stream mode: output length equals input length, in place is fine.
    int outl = 0;
    if (n && EVP_EncryptUpdate(ctx, p, &outl, p, int(n)) != 1) throw ScriptError("AES-OFB failed");
}
}  // namespace

namespace testnet {
// Binding port 0 makes the kernel choose a free port, which getsockname reads back and stores in
// port.
int listenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ScriptError(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 16) < 0) {
        ::close(fd);
        throw ScriptError(std::string("bind/listen: ") + std::strerror(errno));
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Each resolved address is tried in order, and the first that connects wins. TCP_NODELAY sends
// small script messages at once rather than batching them.
int connectTo(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        throw ScriptError("cannot resolve " + host);
    int fd = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) throw ScriptError("cannot connect to " + host + ":" + std::to_string(port));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Returns -1 on timeout or poll error as well as on accept failure; the caller simply polls again.
int acceptFor(int listenFd, int ms) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}
}  // namespace testnet

// ---------------------------------------------------------------------------------------------

ScriptConn::ScriptConn(int fd, int index, std::shared_ptr<ConnRecord> rec,
                       const std::atomic<bool>* stopFlag)
    : fd_(fd), index_(index), rec_(std::move(rec)), stop_(stopFlag) {}

ScriptConn::~ScriptConn() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

// Returns true when data arrived or when the wait ran out with the socket still open. Returns
// false on end of stream, receive error, stop flag or after close(). Bytes are appended to raw
// before deciphering and to plain after.
bool ScriptConn::pull(int waitMs) {
    if (eof_ || closed_) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (stop_ && *stop_) {
            eof_ = true;
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        // The wait is capped at 50 ms per slice so the stop flag is checked at least that often.
        int pr = ::poll(&p, 1, std::min(msLeft(deadline), 50));
        if (pr < 0 && errno == EINTR) continue;
        if (pr > 0) break;
        if (msLeft(deadline) == 0) return true;  // nothing yet, still open
    }
    uint8_t buf[65536];
    ssize_t n;
    do {
        n = ::recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    {
        std::lock_guard<std::mutex> g(rec_->m);
        rec_->raw.insert(rec_->raw.end(), buf, buf + n);
    }
    if (dec_) ofb(dec_, buf, size_t(n));
    pending_.insert(pending_.end(), buf, buf + n);
    std::lock_guard<std::mutex> g(rec_->m);
    rec_->plain.insert(rec_->plain.end(), buf, buf + n);
    return true;
}

// The deadline covers the whole read, not each pull. The buffer is emptied only once it is fully
// consumed; until then pendingPos_ just advances.
void ScriptConn::readExact(uint8_t* dst, size_t n) {
    auto deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs);
    while (pending_.size() - pendingPos_ < n) {
        int left = msLeft(deadline);
        if (left == 0)
            throw ScriptError("script read timed out waiting for " + std::to_string(n) +
                              " bytes (" + std::to_string(pending_.size() - pendingPos_) +
                              " arrived)");
        if (!pull(left))
            throw ScriptError("client closed the connection while the script waited for " +
                              std::to_string(n) + " bytes (" +
                              std::to_string(pending_.size() - pendingPos_) + " arrived)");
    }
    if (n) std::memcpy(dst, pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    if (pendingPos_ == pending_.size()) {
        pending_.clear();
        pendingPos_ = 0;
    }
}

Bytes ScriptConn::read(size_t n) {
    Bytes b(n);
    readExact(b.data(), n);
    return b;
}

std::string ScriptConn::readText(size_t n) {
    Bytes b = read(n);
    return std::string(b.begin(), b.end());
}

uint8_t ScriptConn::getU8() {
    uint8_t v;
    readExact(&v, 1);
    return v;
}

// Big-endian: the bytes 0x01 0x02 give 258.
uint16_t ScriptConn::getU16() {
    uint8_t b[2];
    readExact(b, 2);
    return uint16_t((b[0] << 8) | b[1]);
}

uint32_t ScriptConn::getU32() {
    uint8_t b[4];
    readExact(b, 4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// Assembled big-endian and then reinterpreted as two's complement, so eight 0xFF bytes give -1.
int64_t ScriptConn::getS64() {
    uint8_t b[8];
    readExact(b, 8);
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return int64_t(v);
}

// While encrypted, the type byte arrives twice: 5 then 5 returns 5, and 5 then 6 throws.
uint8_t ScriptConn::getMsgType() {
    uint8_t t = getU8();
    if (encrypted()) {
        uint8_t again = getU8();
        if (again != t)
            throw ScriptError("message type not doubled: " + std::to_string(t) + " then " +
                              std::to_string(again));
    }
    return t;
}

// Pulls until a pull of ms brings nothing or the connection ends, so the total time can exceed ms.
// Returns all unread bytes and empties the buffer.
Bytes ScriptConn::readFor(int ms) {
    for (;;) {
        size_t before = pending_.size() - pendingPos_;
        if (!pull(ms)) break;
        if (pending_.size() - pendingPos_ == before) break;  // ms of silence
    }
    Bytes out(pending_.begin() + long(pendingPos_), pending_.end());
    pending_.clear();
    pendingPos_ = 0;
    return out;
}

// True once end of stream is seen, or once the stop flag is set, since pull marks eof_ then. After
// close() it returns false at once, because pull refuses to read and eof_ stays unset.
bool ScriptConn::waitClosed(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (pull(msLeft(deadline))) {
        if (msLeft(deadline) == 0) return false;
    }
    return eof_;
}

// The bytes are copied into out_ so the caller's buffer is not enciphered in place. Partial sends
// are looped. MSG_NOSIGNAL turns a vanished peer into an exception rather than SIGPIPE.
void ScriptConn::write(const void* p, size_t n) {
    if (closed_) throw ScriptError("script wrote after closing");
    Bytes& b = out_;
    b.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    if (enc_) ofb(enc_, b.data(), b.size());
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::send(fd_, b.data() + done, n - done, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw ScriptError(std::string("script write failed: ") + std::strerror(errno));
        }
        done += size_t(w);
    }
}

void ScriptConn::putU16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    write(b, 2);
}

void ScriptConn::putU32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    write(b, 4);
}

void ScriptConn::putS64(int64_t v) {
    uint8_t b[8];
    // Big-endian: -1 is sent as eight 0xFF bytes.
    for (int i = 0; i < 8; i++) b[i] = uint8_t(uint64_t(v) >> (56 - 8 * i));
    write(b, 8);
}

void ScriptConn::putMsgType(uint8_t t) {
    if (encrypted()) {
        uint8_t b[2] = {t, t};
        write(b, 2);
    } else {
        putU8(t);
    }
}

// Replaces any earlier contexts. Unread bytes in pending_ were received before the cipher was set
// and are deciphered in place here. The record is rewritten to match: if raw holds 20 bytes and 4
// are unread, cipherStart becomes 16, plain keeps its first 16 bytes, and the 4 deciphered bytes
// follow.
void ScriptConn::startCipher(const Bytes& key) {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    enc_ = newOfb(key);
    dec_ = newOfb(key);
    // The client may already have sent enciphered bytes that were pulled as plain ones.
    size_t unread = pending_.size() - pendingPos_;
    ofb(dec_, pending_.data() + pendingPos_, unread);
    std::lock_guard<std::mutex> g(rec_->m);
    rec_->cipherStart = rec_->raw.size() - unread;
    rec_->plain.resize(rec_->cipherStart);
    rec_->plain.insert(rec_->plain.end(), pending_.begin() + long(pendingPos_), pending_.end());
    rec_->sessionKey = key;
}

// Shuts the socket down but leaves the descriptor open; the server closes it in its destructor.
void ScriptConn::close() {
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

// ---------------------------------------------------------------------------------------------

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    // The socket is listening before the thread starts, so port_ is valid as soon as the
    // constructor returns.
    listenFd_ = testnet::listenLoopback(port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Setting stop_ ends the accept loop within one poll slice and makes every pull return false. The
// shutdowns wake connections still blocked in reads or sends. Descriptors are closed only after
// all joins, so no thread can touch a closed or reused fd.
ScriptedServer::~ScriptedServer() {
    stop_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(connThreads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listenFd_);
}

// The record and fd are added under m_ before the thread starts, so record(i) finds connection i
// as soon as connections() counts it.
void ScriptedServer::acceptLoop() {
    while (!stop_) {
        int fd = testnet::acceptFor(listenFd_, 50);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(m_);
        auto rec = std::make_shared<ConnRecord>();
        int index = int(records_.size());
        records_.push_back(rec);
        fds_.push_back(fd);
        connThreads_.emplace_back([this, fd, index, rec] { runConn(fd, index, rec); });
    }
}

// The script's exception text becomes rec->error. finished marks the script's return, and ended
// marks the end of the connection.
void ScriptedServer::runConn(int fd, int index, std::shared_ptr<ConnRecord> rec) {
    ScriptConn c(fd, index, rec, &stop_);
    std::string err;
    try {
        script_(c);
    } catch (const std::exception& e) {
        err = e.what();
        if (err.empty()) err = "script failed";
    } catch (...) {
        err = "script threw an unknown exception";
    }
    {
        std::lock_guard<std::mutex> g(rec->m);
        rec->error = err;
        rec->finished = true;
    }
    // A failed script ends the connection, as a server does; otherwise keep it open and keep
    // recording until the client is done with it.
    if (!err.empty()) c.close();
    // Keeps reading in 1 s waits until the client closes or the server stops, so raw and plain go
    // on growing. Exceptions here are ignored.
    if (!c.closed()) {
        try {
            while (!c.waitClosed(1000)) {
            }
        } catch (...) {
        }
    }
    std::lock_guard<std::mutex> g(rec->m);
    rec->ended = true;
}

int ScriptedServer::connections() const {
    std::lock_guard<std::mutex> g(m_);
    return int(records_.size());
}

std::shared_ptr<ConnRecord> ScriptedServer::record(int i) const {
    std::lock_guard<std::mutex> g(m_);
    if (i < 0 || i >= int(records_.size())) return nullptr;
    return records_[size_t(i)];
}

// Counts finished scripts over all connections, not particular ones. Locks m_ and then each
// record's mutex, the same order failure() uses.
bool ScriptedServer::waitScripts(int n, int ms) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int done = 0;
        {
            std::lock_guard<std::mutex> g(m_);
            for (auto& r : records_) {
                std::lock_guard<std::mutex> g2(r->m);
                if (r->finished) done++;
            }
        }
        if (done >= n) return true;
        if (msLeft(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ScriptedServer::waitEnded(int i, int ms) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (auto r = record(i)) {
            std::lock_guard<std::mutex> g(r->m);
            if (r->ended) return true;
        }
        if (msLeft(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The first error in acceptance order, or empty if no script failed.
std::string ScriptedServer::failure() const {
    std::lock_guard<std::mutex> g(m_);
    for (auto& r : records_) {
        std::lock_guard<std::mutex> g2(r->m);
        if (!r->error.empty()) return r->error;
    }
    return "";
}

// A copy taken under the record's lock, so it is safe to inspect while the connection thread keeps
// appending.
Bytes ScriptedServer::received(int i) const {
    auto r = record(i);
    if (!r) return {};
    std::lock_guard<std::mutex> g(r->m);
    return r->plain;
}

Bytes ScriptedServer::receivedRaw(int i) const {
    auto r = record(i);
    if (!r) return {};
    std::lock_guard<std::mutex> g(r->m);
    return r->raw;
}

// Counts raw bytes, ciphertext included. Returns false if connection i is not yet accepted when
// the deadline passes.
bool ScriptedServer::waitReceived(size_t n, int i, int ms) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto r = record(i);
        if (r) {
            std::lock_guard<std::mutex> g(r->m);
            if (r->raw.size() >= n) return true;
        }
        if (msLeft(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
