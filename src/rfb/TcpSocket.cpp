/*
 * Connects a TCP client socket with a time-limited non-blocking connect, then serves reads from an
 * in-memory buffer. pull() refills that buffer from the kernel in chunks of at most 64 KiB and
 * never holds more than kMaxReadAhead bytes ahead of the reader. bufPos_ marks how much of buf_
 * has been consumed, and compact() reclaims that space. Reads are bounded both by a per-read
 * time-out that restarts whenever bytes arrive and by an optional overall deadline kept under its
 * own mutex. Writes are serialised by a separate mutex, and close() only shuts the socket down,
 * leaving the descriptor to the destructor.
 */
#include "rfb/TcpSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "rfb/RfbError.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 65536;

// Clamped at 0 so that a passed deadline gives poll a zero wait rather than a negative one, which
// poll would treat as waiting forever.
int msLeft(Clock::time_point deadline) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return d < 0 ? 0 : int(d);
}
}  // namespace

TcpSocket::TcpSocket() = default;

TcpSocket::~TcpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

void TcpSocket::connect() {
    // The object can be reconnected: the old descriptor and all read state are reset first, so no
    // bytes or EOF from an earlier connection reach the new one.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    closed_ = false;
    eof_ = false;
    buf_.clear();
    bufPos_ = 0;
    setDeadline(0, std::string());

    addrinfo hints{};
    // With ipv6 set, only IPv6 addresses are resolved; otherwise every family is tried in the
    // order getaddrinfo returns them.
    hints.ai_family = ipv6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string h = host;
    // A bracketed literal such as [::1] is unwrapped for getaddrinfo, while error texts still show
    // host as it was given.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    int rc = getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0 || !res) throw RfbError("Host not found: " + host + " (" + gai_strerror(rc) + ")");

    std::string lastError = "Connection failed";
    // One deadline covers every candidate address, so an address that uses up the whole time-out
    // leaves the later ones polling with 0.
    auto deadline = Clock::now() + std::chrono::milliseconds(connectTimeoutMs);
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // The socket is non-blocking only while connecting, so that poll can bound the wait;
        // blocking mode is restored once the connection is made.
        int flags = fcntl(fd, F_GETFL, 0);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (r < 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int pr;
            do {
                pr = ::poll(&p, 1, msLeft(deadline));
            } while (pr < 0 && errno == EINTR);
            if (pr == 0) {
                ::close(fd);
                lastError = "Connect timed out.";
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            // The result of an in-progress connect is read from SO_ERROR and copied into errno, so
            // the shared failure branch below can report it through strerror.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
            if (err) errno = err;
        }
        if (r < 0) {
            lastError = std::strerror(errno);
            ::close(fd);
            continue;
        }
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        // With TCP_NODELAY, small protocol messages go out at once instead of being held back to
        // coalesce.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        break;
    }
    freeaddrinfo(res);
    // lastError holds the reason the last address tried failed.
    if (fd_ < 0)
        throw RfbError("Cannot connect to " + host + ":" + std::to_string(port) + ": " + lastError);
}

void TcpSocket::setKeepAlive(int idleSec, int intervalSec, int probes) {
    // Does nothing before a connection exists; where TCP_KEEPIDLE is not defined, only
    // SO_KEEPALIVE is set.
    if (fd_ < 0) return;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idleSec, sizeof idleSec);
    setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSec, sizeof intervalSec);
    setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#else
    (void)idleSec, (void)intervalSec, (void)probes;
#endif
}

void TcpSocket::compact() {
    // When everything is consumed, the buffer is simply emptied; otherwise the consumed prefix is
    // erased only past 64 KiB and half the buffer, e.g. 100000 consumed of 150000 is erased,
    // 100000 of 300000 is not.
    if (bufPos_ == buf_.size()) {
        buf_.clear();
        bufPos_ = 0;
    } else if (bufPos_ > kChunk && bufPos_ >= buf_.size() / 2) {
        // Only once the consumed part outweighs the rest: every byte is moved at most about
        // once, however small the reads.
        buf_.erase(buf_.begin(), buf_.begin() + long(bufPos_));
        bufPos_ = 0;
    }
}

void TcpSocket::setDeadline(int ms, const std::string& message) {
    // hasDeadline_ is atomic so that deadlineLeft can skip the lock in the usual case where no
    // deadline is set.
    std::lock_guard<std::mutex> g(deadlineMutex_);
    hasDeadline_ = ms > 0;
    deadline_ = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    deadlineMessage_ = message;
}

int TcpSocket::deadlineLeft() {
    if (!hasDeadline_) return INT_MAX;
    std::lock_guard<std::mutex> g(deadlineMutex_);
    // Tested again under the lock, since the deadline may have been removed between the unlocked
    // test and taking the lock.
    if (!hasDeadline_) return INT_MAX;
    int left = msLeft(deadline_);
    // A passed deadline throws rather than returning 0, so no caller ends up looping on
    // zero-length waits.
    if (left == 0) throw RfbError(deadlineMessage_);
    return left;
}

bool TcpSocket::pull(int waitMs) {
    if (fd_ < 0 || closed_ || eof_) return false;
    // Limits the wait to what remains of the deadline, and throws if it has already passed.
    waitMs = std::min(waitMs, deadlineLeft());
    // Enough is waiting for the reader: leave the rest in the kernel, whose full window
    // stops the sender.
    if (buffered() >= kMaxReadAhead) return true;
    pollfd p{fd_, POLLIN, 0};
    int pr;
    do {
        pr = ::poll(&p, 1, waitMs);
    } while (pr < 0 && errno == EINTR);
    // A poll time-out returns true, since the socket is still open with nothing new; a poll error
    // returns false without marking EOF.
    if (pr <= 0) return pr == 0;
    compact();
    // want is never zero here, because buffered() below kMaxReadAhead was checked above.
    size_t want = std::min(kChunk, kMaxReadAhead - buffered());
    size_t old = buf_.size();
    buf_.resize(old + want);
    ssize_t n;
    do {
        n = ::recv(fd_, buf_.data() + old, want, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // The unused tail added by resize is dropped in every outcome; EAGAIN keeps the connection
    // open, while 0 or any other error marks EOF.
    if (n <= 0) {
        buf_.resize(old);
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            eof_ = true;
            return false;
        }
        return true;
    }
    buf_.resize(old + size_t(n));
    recv_ += uint64_t(n);
    return true;
}

void TcpSocket::drain() {
    size_t before;
    do {
        // Repeats zero-wait pulls while each one adds bytes, stopping at EOF, when nothing new
        // came, or at kMaxReadAhead, where pull returns true without growth.
        before = buffered();
    } while (pull(0) && buffered() > before);
}

size_t TcpSocket::inputBufferSize() {
    drain();
    return buf_.size() - bufPos_;
}

bool TcpSocket::waitForMoreData(int ms) {
    size_t before = buf_.size() - bufPos_;
    // Performs a single pull, so it can return false before ms have passed when that pull hits EOF
    // or an error.
    pull(ms);
    return buf_.size() - bufPos_ > before;
}

bool TcpSocket::waitForData(int ms) {
    if (buf_.size() > bufPos_) return true;
    pull(ms);
    return buf_.size() > bufPos_;
}

void TcpSocket::readExact(uint8_t* dst, size_t n) {
    // Throws at once if the overall deadline has passed, even when the bytes are already buffered.
    deadlineLeft();
    size_t got = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs_.load());
    while (got < n) {
        size_t avail = buf_.size() - bufPos_;
        if (avail > 0) {
            size_t k = std::min(avail, n - got);
            std::memcpy(dst + got, buf_.data() + bufPos_, k);
            bufPos_ += k;
            got += k;
            // Restarted after each copied batch, so the time-out limits silence between arrivals,
            // not the whole read.
            deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs_.load());
            continue;
        }
        if (closed_) throw RfbError("Connection closed.");
        if (eof_) throw RfbError("Connection closed gracefully.");
        int left = msLeft(deadline);
        if (left == 0) throw RfbError("Read timed out.");
        // Waits in slices of at most 250 ms, so closed_, eof_ and the time-out are checked again
        // at least that often.
        pull(std::min(left, 250));
    }
    compact();
}

size_t TcpSocket::readBuffered(Bytes& out, size_t max) {
    // A single zero-wait pull, so bytes already in the kernel can be returned; n may be 0.
    pull(0);
    size_t n = std::min(max, buf_.size() - bufPos_);
    out.insert(out.end(), buf_.begin() + bufPos_, buf_.begin() + bufPos_ + n);
    bufPos_ += n;
    compact();
    return n;
}

// The pointer stays valid only until the next call that pulls, compacts or clears.
const uint8_t* TcpSocket::peekBuffered(size_t& n) {
    n = buf_.size() - bufPos_;
    return buf_.data() + bufPos_;
}

void TcpSocket::skipBuffered(size_t n) {
    // Clamped, so skipping more than is buffered just empties the buffer.
    bufPos_ += std::min(n, buf_.size() - bufPos_);
    compact();
}

bool TcpSocket::peerIsLoopback() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    return isLoopbackAddress(reinterpret_cast<const sockaddr*>(&a));
}

bool TcpSocket::isLoopbackAddress(const sockaddr* a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family != AF_INET6) return false;
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A v4-mapped address ::ffff:a.b.c.d keeps a in byte 12.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool TcpSocket::connected() {
    if (fd_ < 0 || closed_ || eof_) return false;
    // Asked of the socket itself, without reading: taking the data here would buffer without
    // bound ahead of a slow reader. The peer has closed once nothing is left before its end;
    // bytes still buffered then cannot complete anything a reader waits for.
    uint8_t c;
    ssize_t n;
    do {
        n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Only a peeked end of stream or a hard error marks EOF; from then on, pull returns false
    // without polling.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) eof_ = true;
    return !eof_;
}

void TcpSocket::write(const uint8_t* p, size_t n) {
    // Keeps concurrent writers from interleaving, since send may write only part of a buffer per
    // call.
    std::lock_guard<std::mutex> g(writeMutex_);
    if (fd_ < 0 || closed_) throw RfbError("Not connected.");
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        ssize_t w = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw RfbError(std::string("Socket write failed: ") + std::strerror(errno));
        }
        done += size_t(w);
        sent_ += uint64_t(w);
    }
}

void TcpSocket::clearBuffers() {
    buf_.clear();
    bufPos_ = 0;
}

void TcpSocket::close() {
    // exchange makes only the first call shut the socket down.
    if (closed_.exchange(true)) return;
    // The descriptor itself is closed in the destructor, so that a thread blocked in poll
    // never sees it reused; shutdown wakes that thread.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}
