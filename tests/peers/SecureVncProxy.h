#pragma once
// A SecureVNC front for a plain RFB server, so that servers without the cipher (our
// libvncserver test server) can serve encrypted sessions: it accepts clients on loopback, runs
// the server side of the SecureVNC handshake, connects to the real server and relays both ways
// with the relay of pelorin-companion (rfb/SecureVncRelay), one thread per direction.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rfb/SecureVncRelay.h"
#include "support/SecureVncServer.h"

class SecureVncProxy {
public:
    // Starts listening at once; every client accepted gets its own connection to host:port.
    SecureVncProxy(std::string host, int port, SecureVncServerOptions options = {});
    // Ends every relayed session and waits for it.
    ~SecureVncProxy();
    SecureVncProxy(const SecureVncProxy&) = delete;
    SecureVncProxy& operator=(const SecureVncProxy&) = delete;

    int port() const { return port_; }
    // Clients accepted so far.
    int sessions() const;
    // Rectangles relayed with an announced byte count.
    uint64_t announcedRects() const;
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
    std::thread acceptThread_;
    mutable std::mutex m_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<RelayState>> states_;  // one per session
    std::vector<int> fds_;  // client and server sockets, shut down on stop, closed at the end
    int accepted_ = 0;
    std::string failure_;
};
