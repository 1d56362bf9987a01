#pragma once
// A plain blocking TCP client with poll-based waits; IPv4 and IPv6.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

struct sockaddr;

#include "rfb/IoHandler.h"

class TcpSocket : public IoHandler {
public:
    TcpSocket();
    ~TcpSocket() override;

    // Where connect() goes; set before it, by the thread that connects.
    std::string host;
    int port = 0;
    bool ipv6 = false;
    int connectTimeoutMs = 10000;

    // Throws RfbError with a readable text when the connection cannot be made.
    void connect();
    bool isOpen() const { return fd_ >= 0 && !closed_; }
    // The open connection goes to this machine (127.0.0.0/8, ::1 or a v4-mapped loopback).
    bool peerIsLoopback() const;
    // The same for an address (sockaddr_in or sockaddr_in6).
    static bool isLoopbackAddress(const sockaddr* a);
    // TCP keep-alive on the open connection: probes after idleSec of silence, every intervalSec,
    // the connection fails after probes unanswered ones.
    void setKeepAlive(int idleSec, int intervalSec, int probes);

    size_t inputBufferSize() override;
    bool waitForData(int ms) override;
    bool waitForMoreData(int ms) override;
    void readExact(uint8_t* dst, size_t n) override;
    size_t readBuffered(Bytes& out, size_t max) override;
    const uint8_t* peekBuffered(size_t& n) override;
    void skipBuffered(size_t n) override;
    bool connected() override;
    void write(const uint8_t* p, size_t n) override;
    void clearBuffers() override;
    void close() override;
    void setReadTimeout(int ms) override { readTimeoutMs_ = ms; }
    int readTimeout() const override { return readTimeoutMs_; }

    uint64_t sentBytes() const { return sent_.load(); }
    uint64_t receivedBytes() const { return recv_.load(); }

    // Every read fails with message once ms have passed from now, however the bytes trickle
    // in (the read time-out restarts with each byte); ms <= 0 removes the deadline.
    void setDeadline(int ms, const std::string& message);

    // Received bytes held ahead of the reader; beyond it the kernel's window fills and TCP
    // slows the sender down.
    static constexpr size_t kMaxReadAhead = 1 << 20;

private:
    // Waits up to waitMs for the kernel to have data, then takes one chunk of it into buf_
    // (nothing while kMaxReadAhead bytes are buffered); false on EOF or error.
    bool pull(int waitMs);
    size_t buffered() const { return buf_.size() - bufPos_; }
    // Throws once the deadline has passed; otherwise the milliseconds left (INT_MAX: none).
    int deadlineLeft();
    // Takes everything the kernel has now.
    void drain();
    void compact();

    int fd_ = -1;
    std::atomic<bool> closed_{false};
    std::atomic<bool> eof_{false};
    std::atomic<int> readTimeoutMs_{120000};
    Bytes buf_;
    size_t bufPos_ = 0;  // first unread byte in buf_
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> recv_{0};
    std::mutex writeMutex_;
    std::mutex deadlineMutex_;
    std::atomic<bool> hasDeadline_{false};  // read without the lock: one-byte reads are hot
    std::chrono::steady_clock::time_point deadline_{};
    std::string deadlineMessage_;
};
