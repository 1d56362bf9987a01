#pragma once
// A SecureVNC front for a plain RFB server, so that servers without the cipher (our
// libvncserver test server) can serve encrypted sessions: it accepts clients on loopback, runs
// the server side of the SecureVNC handshake, connects to the real server and relays both ways,
// re-framing messages as the enciphered stream has them (message types doubled, rectangle bodies
// announced with their byte count).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/SecureVncServer.h"

class TSecureVncProxy {
public:
    // Starts listening at once; every client accepted gets its own connection to host:port.
    TSecureVncProxy(std::string host, int port, SecureVncServerOptions options = {});
    // Ends every relayed session and waits for it.
    ~TSecureVncProxy();
    TSecureVncProxy(const TSecureVncProxy&) = delete;
    TSecureVncProxy& operator=(const TSecureVncProxy&) = delete;

    int port() const { return port_; }
    // Clients accepted so far.
    int sessions() const;
    // Rectangles relayed with an announced byte count.
    uint64_t announcedRects() const { return announcedRects_; }
    // The first thing that went wrong (failed handshake, a message the relay cannot frame),
    // "" while all is well. A side closing its connection is not a failure.
    std::string failure() const;

private:
    void acceptLoop();
    void serve(int clientFd, int index);
    void note(const std::string& what);

    std::string host_;
    int targetPort_;
    SecureVncServerOptions options_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> announcedRects_{0};
    std::thread acceptThread_;
    mutable std::mutex m_;
    std::vector<std::thread> threads_;
    std::vector<int> fds_;  // client and server sockets, shut down on stop, closed at the end
    int accepted_ = 0;
    std::string failure_;
};
