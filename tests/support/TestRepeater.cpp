/*
 * A single thread accepts clients one after another, polling accept every 50 ms so it notices
 * stop_. Each client gets the hello and must send a 250-byte block before the deadline. A matching
 * block opens a connection to the target and relays both ways until either side ends or the
 * repeater stops. preamble_ and failure_ are guarded by m_ for the test's reads, and relayed_ is
 * atomic.
 */
#include "support/TestRepeater.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/ScriptedServer.h"

namespace {
bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. A zero-byte
        // send also counts as failure.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}
}  // namespace

TestRepeater::TestRepeater(std::string id, std::string targetHost, int targetPort)
    : id_(std::move(id)), targetHost_(std::move(targetHost)), targetPort_(targetPort) {
    listenFd_ = testnet::listenLoopback(port_);
    thread_ = std::thread([this] { loop(); });
}

TestRepeater::~TestRepeater() {
    // Every wait in the loop, the preamble read and the relay is a 50 ms poll, so the thread sees
    // the flag soon after it is set.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

Bytes TestRepeater::preamble() const {
    std::lock_guard<std::mutex> g(m_);
    return preamble_;
}

std::string TestRepeater::failure() const {
    std::lock_guard<std::mutex> g(m_);
    return failure_;
}

void TestRepeater::loop() {
    while (!stop_) {
        int fd = testnet::acceptFor(listenFd_, 50);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

void TestRepeater::serve(int fd) {
    static const char hello[] = "RFB 000.000\n";
    // 12 is the hello's length without its terminating NUL.
    if (!sendAll(fd, reinterpret_cast<const uint8_t*>(hello), 12)) return;

    Bytes block(250);
    size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(preambleTimeoutMs);
    while (got < block.size() && !stop_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, block.data() + got, block.size() - got, 0);
        // Peer close or error ends the read early; got keeps what had arrived.
        if (n <= 0) break;
        got += size_t(n);
    }
    std::string expected = "ID:" + id_;
    // "ID:" plus the ID, padded with NULs to 250. For ID "1234" that is 7 bytes followed by 243
    // zeros.
    expected.resize(250, '\0');
    {
        std::lock_guard<std::mutex> g(m_);
        // Even a short block is recorded. failure_ is cleared on a match, so it always describes
        // the latest client.
        preamble_.assign(block.begin(), block.begin() + long(got));
        if (got < 250)
            failure_ = "preamble of " + std::to_string(got) + " bytes";
        else if (std::string(block.begin(), block.end()) != expected)
            failure_ = "wrong ID block";
        else
            failure_.clear();
        if (!failure_.empty()) return;
    }
    int target;
    try {
        target = testnet::connectTo(targetHost_, targetPort_);
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(m_);
        failure_ = e.what();
        return;
    }
    // Counted as soon as the target connection exists, before any byte is relayed.
    relayed_++;
    relay(fd, target);
    ::close(target);
}

void TestRepeater::relay(int a, int b) {
    uint8_t buf[65536];
    while (!stop_) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        int pr = ::poll(p, 2, 50);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) continue;
        for (int i = 0; i < 2; i++) {
            // POLLHUP and POLLERR also lead to a recv, whose zero or error result ends the relay.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = i == 0 ? a : b, to = i == 0 ? b : a;
            ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !sendAll(to, buf, size_t(n))) {
                // One side is gone: end both, as a repeater does.
                ::shutdown(a, SHUT_RDWR);
                ::shutdown(b, SHUT_RDWR);
                return;
            }
        }
    }
}
