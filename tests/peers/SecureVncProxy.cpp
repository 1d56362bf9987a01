/*
 * Relays VNC sessions between loopback clients and a target server at host:port, running
 * RunSecureVncServer toward the client and speaking to the target directly. The constructor binds
 * the listening socket and starts acceptLoop, which polls accept every 50 ms until stop_ and
 * starts one serve thread per client. Each serve connects to the target, reads its 12-byte
 * version, runs the client handshake with that version, relays initialisation, then relays both
 * directions until either side ends. fds_, threads_, states_, accepted_ and failure_ are shared
 * under m_.
 */
#include "peers/SecureVncProxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "rfb/SecureVncRelay.h"

namespace {
// Sessions may sit idle for long (no change, no input); only stop or a close ends a read.
constexpr int kIdleMs = 24 * 3600 * 1000;
}  // namespace

SecureVncProxy::SecureVncProxy(std::string host, int port, SecureVncServerOptions options)
    : host_(std::move(host)), targetPort_(port), options_(std::move(options)) {
    listenFd_ = testnet::listenLoopback(port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first so no new session joins threads_ during teardown; shutdown
// wakes every blocked read so the joins finish, and fds_ is read unlocked only after all session
// threads ended.
SecureVncProxy::~SecureVncProxy() {
    stop_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listenFd_);
}

uint64_t SecureVncProxy::announcedRects() const {
    std::lock_guard<std::mutex> g(m_);
    uint64_t n = 0;
    for (const auto& s : states_) n += s->announcedRects;
    return n;
}

int SecureVncProxy::sessions() const {
    std::lock_guard<std::mutex> g(m_);
    return accepted_;
}

std::string SecureVncProxy::failure() const {
    std::lock_guard<std::mutex> g(m_);
    return failure_;
}

// Keeps only the first failure; an empty message becomes "relay failed".
void SecureVncProxy::note(const std::string& what) {
    std::lock_guard<std::mutex> g(m_);
    if (failure_.empty()) failure_ = what.empty() ? "relay failed" : what;
}

void SecureVncProxy::acceptLoop() {
    while (!stop_) {
        int fd = testnet::acceptFor(listenFd_, 50);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(m_);
        fds_.push_back(fd);
        int index = accepted_++;
        threads_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void SecureVncProxy::serve(int clientFd, int index) {
    ScriptConn cli(clientFd, index, std::make_shared<ConnRecord>(), &stop_);
    cli.readTimeoutMs = kIdleMs;
    int serverFd;
    try {
        serverFd = testnet::connectTo(host_, targetPort_);
    } catch (const std::exception& e) {
        note(e.what());
        ::shutdown(clientFd, SHUT_RDWR);
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_);
        fds_.push_back(serverFd);
        if (stop_) ::shutdown(serverFd, SHUT_RDWR);  // the destructor's shutdowns came before
    }
    ScriptConn srv(serverFd, index, std::make_shared<ConnRecord>(), &stop_);
    srv.readTimeoutMs = kIdleMs;
    auto endBoth = [&] {
        ::shutdown(clientFd, SHUT_RDWR);
        ::shutdown(serverFd, SHUT_RDWR);
    };

    auto shared = std::make_shared<RelayState>();
    RelayState& state = *shared;
    {
        std::lock_guard<std::mutex> g(m_);
        states_.push_back(shared);
    }
    ScriptRelayStream server(srv), client(cli);
    try {
        // The target's version is read first so the client is offered the same version.
        std::string version = srv.readText(12);
        SecureVncServerOptions o = options_;
        o.versionMsg = version;
        RunSecureVncServer(cli, o);
        relayInitialisation(server, client, version, state);
    } catch (const std::exception& e) {
        if (!stop_) note(e.what());
        endBoth();
        return;
    }

    // One thread per direction; each connection is read by one and written by the other.
    // Whichever side ends first shuts both sockets so that the other read returns too.
    std::thread down([&] {
        try {
            relayServerToClient(server, client, state);
        } catch (const RelayFramingError& e) {
            note(std::string("server to client: ") + e.what());
        } catch (...) {
        }
        endBoth();
    });
    try {
        relayClientToServer(client, server, state);
    } catch (const RelayFramingError& e) {
        note(std::string("client to server: ") + e.what());
    } catch (...) {
    }
    endBoth();
    down.join();
}
