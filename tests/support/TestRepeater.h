#pragma once
// A repeater for tests: announces "RFB 000.000\n", takes the 250-byte "ID:" block, and when
// the ID is the expected one relays bytes both ways to a target server.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "rfb/IoHandler.h"

class TestRepeater {
public:
    // Listens on 127.0.0.1 at an ephemeral port; serves one client at a time until destroyed.
    TestRepeater(std::string id, std::string targetHost, int targetPort);
    ~TestRepeater();
    TestRepeater(const TestRepeater&) = delete;
    TestRepeater& operator=(const TestRepeater&) = delete;

    int port() const { return port_; }
    int preambleTimeoutMs = 5000;

    // The 250-byte block of the last client ("" until one came).
    Bytes preamble() const;
    // Connections relayed to the target so far.
    int relayed() const { return relayed_; }
    // Why the last client was turned away, "" when it was not.
    std::string failure() const;

private:
    void loop();
    void serve(int fd);
    void relay(int a, int b);

    std::string id_;
    std::string targetHost_;
    int targetPort_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> relayed_{0};
    mutable std::mutex m_;
    Bytes preamble_;
    std::string failure_;
    std::thread thread_;
};
