/*
 * Keeps the connection to a directory service on one worker thread. Public calls post tasks into
 * queue_, and workerLoop runs them in order; when there is no task it polls the open socket or
 * retries a pending registration. doChooseServer picks a server and may leave a socket open for
 * doConnect to reuse. doConnect wraps that socket in TLS pinned to the configured RSA key when the
 * service answers TLS, then sends a fresh session key that enciphers every later line. Received
 * lines are deciphered into DirMessage values in inbox_, which other threads read through
 * receiveStep under stateMutex_. Failures lead to error boxes with back-off and to a new server
 * choice.
 */
#include "directory/DirectoryClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <QMetaObject>
#include <algorithm>
#include <cstring>

#include "common/Log.h"
#include "rfb/RfbError.h"
#include "rfb/RsaKey.h"
#include "rfb/TcpSocket.h"
#include "ui/Toast.h"
#include "ui/UiUtils.h"

namespace {
using SteadyClock = std::chrono::steady_clock;

// "0" is resolveHostAddress's answer for a name that does not resolve. An empty string is its
// answer for a blank name, a name with a space, or a mapped IPv4 address.
bool usable(const std::string& address) {
    return !address.empty() && address != "0";
}

// Only these two kinds of message are kept by doSend for a later retry.
bool isRegistration(const std::string& message) {
    return message.rfind("PELORIN_USER_CONNECT_REQ;", 0) == 0 ||
           message.rfind("PELORIN_ADMIN_CONNECT_REQ;", 0) == 0;
}

// A record's first byte: 21 is an alert (a service that speaks TLS but refuses us).
constexpr uint8_t kTlsAlertByte = 0x15;

bool startsWithNoCase(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(prefix[i])) return false;
    return true;
}
}  // namespace

// Detached box threads hold copies of this through shared_ptr, so it can outlive the client. The
// destructor clears self under mutex, so a box that closes late finds nothing to post to.
struct DirectoryClient::Shared {
    std::mutex mutex;
    DirectoryClient* self = nullptr;
};

std::string buildMessage(const std::string& keyword, std::initializer_list<std::string> fields) {
    std::string m = keyword;
    // Example: keyword X with fields a and b gives X;a;b, each field first passed through
    // cleanField.
    for (const std::string& f : fields) m += ";" + dirproto::cleanField(f);
    return m;
}

std::string loggableMessage(const std::string& message) {
    // Only the repeater-set message is changed. Example: "K;1;2;3;4;5;6;SECRET;pc" becomes
    // "K;1;2;3;4;5;6;;pc". When the eighth field is the last one, everything after the seventh ';'
    // goes, and with fewer than seven separators the message stays as it is.
    if (message.rfind("PELORIN_ADMIN_REPEATER_SET;", 0) != 0) return message;
    // keyword;id;repeater;reserved;mac;os;pubkey;KEY;pc_name: empty the eighth field.
    size_t pos = 0;
    for (int i = 0; i < 7; i++) {
        pos = message.find(';', pos);
        if (pos == std::string::npos) return message;
        pos++;
    }
    size_t end = message.find(';', pos);
    return message.substr(0, pos) + (end == std::string::npos ? "" : message.substr(end));
}

DirectoryClient::DirectoryClient(QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
    shared_->self = this;
    // The worker thread starts here and runs until the destructor joins it.
    worker_ = std::thread([this] { workerLoop(); });
}

DirectoryClient::~DirectoryClient() {
    // shutdown makes the worker leave its loop. self is then cleared under the shared mutex so
    // that box threads still running post nothing, and only after that is the thread joined.
    shutdown();
    {
        std::lock_guard<std::mutex> g(shared_->mutex);
        shared_->self = nullptr;
    }
    if (worker_.joinable()) worker_.join();
}

void DirectoryClient::configure(const DirectoryConfig& config) {
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        config_ = config;
    }
    // The key is built on the worker thread, where every other use of rsa_ runs as well. With an
    // empty PEM the key stays empty, so doConnect later fails with "No directory public key."
    post([this, pem = config.publicKeyPem] {
        rsa_ = std::make_unique<RsaKey>();
        if (pem.empty()) {
            logLine('e', "comm", "rsa_create...no directory public key");
            return;
        }
        try {
            // A SubjectPublicKeyInfo PEM is what the service writes; PKCS#1 is accepted too.
            rsa_->loadPublicKeyPem(pem,
                                   pem.find("BEGIN RSA PUBLIC KEY") != std::string::npos ? 0 : 2);
        } catch (const std::exception& e) {
            logLine('e', "comm", "rsa_create..." + std::string(e.what()).substr(0, 30));
        }
    });
}

DirectoryConfig DirectoryClient::config() const {
    std::lock_guard<std::mutex> g(stateMutex_);
    return config_;
}

void DirectoryClient::setErrorUi(const DirectoryErrorUi& ui) {
    std::lock_guard<std::mutex> g(stateMutex_);
    errorUi_ = ui;
}

void DirectoryClient::setBackoff(int firstMs, int maxMs) {
    post([this, firstMs, maxMs] {
        // The current back-off and the registration retry delay are reset to firstMs too. A value
        // below 1 becomes 1, and the maximum is never below the first, so (0, 0) gives 1 and 1.
        backoffFirstMs_ = backoffMs_ = registrationRetryMs_ = std::max(1, firstMs);
        backoffMaxMs_ = std::max(backoffFirstMs_, maxMs);
    });
}

std::string DirectoryClient::serverHost() const {
    std::lock_guard<std::mutex> g(stateMutex_);
    return serverHost_;
}

void DirectoryClient::setServerHost(const std::string& host) {
    std::lock_guard<std::mutex> g(stateMutex_);
    serverHost_ = host;
}

std::string DirectoryClient::sessionKey() const {
    std::lock_guard<std::mutex> g(stateMutex_);
    return sessionKey_;
}

size_t DirectoryClient::pendingMessages() const {
    std::lock_guard<std::mutex> g(stateMutex_);
    return inbox_.size();
}

// Messages come out in arrival order; nullopt when none are waiting.
std::optional<DirMessage> DirectoryClient::receiveStep() {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (inbox_.empty()) return std::nullopt;
    DirMessage m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
}

void DirectoryClient::shutdown() {
    // down_ makes running tasks give up early. stop_, set under queueMutex_, makes post and call
    // refuse new work, while tasks already queued still run before the loop ends.
    down_ = true;
    {
        std::lock_guard<std::mutex> g(queueMutex_);
        stop_ = true;
    }
    queueCv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Queue

void DirectoryClient::post(Task t) {
    {
        std::lock_guard<std::mutex> g(queueMutex_);
        if (stop_) return;
        queue_.push_back(std::move(t));
    }
    queueCv_.notify_all();
}

// The promise is shared so that the queued lambda can fulfil it. After shutdown the returned
// future is already false, and a call that runs after down_ is set yields false without running
// fn.
std::future<bool> DirectoryClient::call(std::function<bool()> fn) {
    auto p = std::make_shared<std::promise<bool>>();
    std::future<bool> f = p->get_future();
    {
        std::lock_guard<std::mutex> g(queueMutex_);
        if (stop_) {
            p->set_value(false);
            return f;
        }
        queue_.push_back([this, p, fn] { p->set_value(down_ ? false : fn()); });
    }
    queueCv_.notify_all();
    return f;
}

std::future<bool> DirectoryClient::chooseServer() {
    return call([this] { return doChooseServer(); });
}

std::future<bool> DirectoryClient::connectToServer(bool reconnect) {
    // Without reconnect nothing is queued: the answer is the connected state at this moment.
    if (!reconnect) {
        std::promise<bool> p;
        p.set_value(connected_.load());
        return p.get_future();
    }
    return call([this] { return doConnect(true); });
}

std::future<bool> DirectoryClient::sendToServer(const std::string& message, bool checkConnect) {
    return call([this, message, checkConnect] { return doSend(message, checkConnect); });
}

void DirectoryClient::disconnectFromServer() {
    // Messages still waiting from the old connection are dropped along with it.
    post([this] {
        doDisconnect();
        std::lock_guard<std::mutex> g(stateMutex_);
        inbox_.clear();
    });
}

void DirectoryClient::workerLoop() {
    for (;;) {
        Task t;
        {
            std::unique_lock<std::mutex> lk(queueMutex_);
            // The loop waits only when there is no task, no stop and no open socket. With a socket
            // open it goes straight on to pollSocket, which waits up to 50 ms for data.
            bool open = sock_ && sock_->isOpen();
            if (queue_.empty() && !stop_ && !open) {
                // With a registration pending, the wait ends at its retry time; otherwise it ends
                // after one second. A post or shutdown wakes it earlier.
                auto until = pendingRegistration_.empty()
                                 ? SteadyClock::now() + std::chrono::seconds(1)
                                 : retryAt_;
                queueCv_.wait_until(lk, until, [&] { return stop_ || !queue_.empty(); });
            }
            if (!queue_.empty()) {
                t = std::move(queue_.front());
                queue_.pop_front();
            } else if (stop_) {
                break;
            }
        }
        // Queued tasks always run before socket polling and registration retries.
        if (t) {
            t();
            continue;
        }
        if (sock_ && sock_->isOpen()) pollSocket();
        if (!pendingRegistration_.empty() && SteadyClock::now() >= retryAt_ && !down_)
            retryRegistration();
    }
    if (sock_) sock_->close();
    sock_.reset();
    connected_ = false;
}

// ---------------------------------------------------------------------------------------------
// Worker steps

void DirectoryClient::pollSocket() {
    // Each readBuffered takes at most 1 MiB. With TLS the bytes are decrypted first, and only the
    // plain text reaches the line assembler.
    sock_->waitForMoreData(50);
    Bytes data;
    while (sock_->readBuffered(data, 1 << 20) > 0) {
        std::vector<std::string> lines;
        std::string text(reinterpret_cast<const char*>(data.data()), data.size());
        data.clear();
        if (tls_) {
            tls_->feed(text.data(), text.size());
            text.clear();
            bool ok = tls_->read(text);
            // A failed read on a channel the peer closed is a normal end; any other failure is
            // reported as a TLS error.
            if (!ok && tls_->closed()) {
                logLine('v', "comm", "connection closed by the peer");
                doDisconnect();
                return;
            }
            if (!ok) {
                ioFailed("recv", "TLS: " + tls_->error());
                doDisconnect();
                return;
            }
        }
        lines_->feed(text.data(), text.size(), lines);
        if (lines_->overflow()) {
            ioFailed("recv", "Max line length exceeded.");
            doDisconnect();
            return;
        }
        // Key and cipher settings are copied under stateMutex_, since configure may change config_
        // from another thread.
        std::string key;
        dirproto::CipherParams params;
        {
            std::lock_guard<std::mutex> g(stateMutex_);
            key = sessionKey_;
            params = config_.cipher;
        }
        bool any = false;
        for (const std::string& line : lines) {
            std::string payload = dirproto::decipher(key, line, params);
            if (payload.empty()) continue;  // another key, damage, not a cipher text
            logLine('d', "comm_in", payload);
            DirMessage m;
            m.payload = payload;
            // fields 1 to 6 get splitField's answer for n = 1 to 6; index 0 is not filled here.
            for (int n = 1; n <= 6; n++) m.fields[n] = dirproto::splitField(payload, ';', n);
            std::lock_guard<std::mutex> g(stateMutex_);
            inbox_.push_back(std::move(m));
            any = true;
        }
        // One signal per chunk that held at least one message, not one per message, so receivers
        // drain the inbox with receiveStep.
        if (any) emit messageArrived();
    }
    // After buffered data runs out, a socket that is no longer connected ends the session.
    if (!sock_->connected()) {
        logLine('v', "comm", "connection closed by the peer");
        doDisconnect();
    }
}

bool DirectoryClient::attempt(TcpSocket& sock, std::string& host, int port, bool replaceLiteral,
                              bool& usedV6, std::string& error) {
    DirectoryConfig c = config();
    // A host containing ':' is taken as IPv6 and tried once. Otherwise IPv4 goes first, then one
    // IPv6 try; with replaceLiteral, the builtin IPv4 address is swapped for the builtin IPv6 one
    // for that try, and host is changed for the caller too.
    bool v6 = host.find(':') != std::string::npos;
    for (;;) {
        sock.host = host;
        sock.port = port;
        sock.ipv6 = v6;
        sock.connectTimeoutMs = c.connectTimeoutMs;
        try {
            sock.connect();
            usedV6 = v6;
            return true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (v6 || down_) return false;
        v6 = true;
        if (replaceLiteral && host == c.builtinIpv4 && !c.builtinIpv6.empty()) host = c.builtinIpv6;
    }
}

bool DirectoryClient::testServer(std::string& host) {
    if (host.empty() || down_) return false;
    TcpSocket sock;
    bool v6 = false;
    std::string error;
    bool ok = attempt(sock, host, config().port, true, v6, error);
    sock.close();
    return ok;
}

bool DirectoryClient::testRepeater(const std::string& host) {
    if (host.empty() || down_) return false;
    TcpSocket sock;
    bool v6 = false;
    std::string h = host, error;
    bool ok = attempt(sock, h, config().repeaterPort, false, v6, error);
    sock.close();
    // Remembers which address family reached the repeater.
    if (ok) repeaterIpv6_ = v6;
    return ok;
}

// testServer on the directory connection itself: on success it stays open without a key, for
// the next connect to take over.
bool DirectoryClient::openForChoice(std::string& host) {
    if (host.empty() || down_) return false;
    // Any current connection is closed first, even when the new attempt then fails.
    doDisconnect();
    auto sock = std::make_unique<TcpSocket>();
    bool v6 = false;
    std::string error;
    if (!attempt(*sock, host, config().port, true, v6, error)) {
        logLine('v', "comm", "testServer " + host + ": " + error);
        return false;
    }
    sock_ = std::move(sock);
    lines_ = std::make_unique<dirproto::LineAssembler>();
    usesIpv6_ = v6;
    // Tells doConnect to take over this socket instead of dialling again.
    openFromChoice_ = true;
    setServerHost(host);
    return true;
}

std::string DirectoryClient::resolveHostAddress(const std::string& hostIn, bool ipv6) {
    std::string host = hostIn;
    auto notBlank = [](unsigned char c) { return !std::isspace(c); };
    host.erase(host.begin(), std::find_if(host.begin(), host.end(), notBlank));
    host.erase(std::find_if(host.rbegin(), host.rend(), notBlank).base(), host.end());
    // A blank name or one with an inner space gives an empty answer, and a name that does not
    // resolve gives "0"; usable rejects both.
    if (host.empty() || host.find(' ') != std::string::npos) return {};
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Only the first address that getaddrinfo returns is used.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "0";
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr =
        ipv6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
             : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
    inet_ntop(res->ai_family, addr, text, sizeof text);
    freeaddrinfo(res);
    std::string out = text;
    // An IPv4-mapped answer does not count as an IPv6 address.
    if (ipv6 && startsWithNoCase(out, "::ffff:")) return {};
    return out;
}

bool DirectoryClient::doChooseServer() {
    // Clearing choiceQueued_ lets connectFailed queue another choice later.
    choiceQueued_ = false;
    openFromChoice_ = false;
    DirectoryConfig c = config();
    if (!c.configuredHost.empty()) {
        std::string host = c.configuredHost;
        setServerHost(host);
        return openForChoice(host);
    }
    std::string host = c.primaryHost;
    std::string primaryV4 = resolveHostAddress(c.primaryHost, false);
    std::string primaryV6 = resolveHostAddress(c.primaryHost, true);
    std::string fallbackV4 = resolveHostAddress(c.fallbackHost, false);
    std::string fallbackV6 = resolveHostAddress(c.fallbackHost, true);
    std::string chosenV4 = primaryV4, chosenV6 = primaryV6;
    setServerHost(host);
    // The primary gets its own try first only when the fallback resolves to some other address.
    // When both resolve alike, the primary is tried just once, below, and the fallback never is.
    if ((usable(fallbackV4) && fallbackV4 != primaryV4) ||
        (usable(fallbackV6) && fallbackV6 != primaryV6)) {
        if ((usable(primaryV4) || usable(primaryV6)) && openForChoice(host)) return true;
        host = c.fallbackHost;
        chosenV4 = fallbackV4;
        chosenV6 = fallbackV6;
    }
    // When the chosen name resolves in neither family, the builtin IPv4 address is tried instead.
    if (!usable(chosenV4) && !usable(chosenV6)) host = c.builtinIpv4;
    setServerHost(host);
    if (openForChoice(host)) return true;
    host = c.defaultRepeaterHost;
    setServerHost(host);
    if (usable(resolveHostAddress(host, false)) || usable(resolveHostAddress(host, true)))
        return openForChoice(host);
    return false;
}

bool DirectoryClient::doConnect(bool reconnect) {
    std::string host = serverHost();
    if (down_ || host.empty()) return false;
    setDebugStr("TCP connecting...");
    // With reconnect false, the state is reported without touching the socket.
    if (!reconnect) return connected_.load();
    // A live connection that is not from the choice is kept as it is; a dead one is closed before
    // dialling.
    if (!openFromChoice_) {
        if (connected_ && sock_ && sock_->connected()) return true;
        doDisconnect();
    }
    logLine('d', "comm", "connect to server:" + host);
    try {
        if (!openFromChoice_ || !sock_ || !sock_->connected()) dial(host);
        openFromChoice_ = false;
        // The line assembler and session key are reset before the handshake, so nothing read or
        // enciphered under the old connection carries over.
        lines_ = std::make_unique<dirproto::LineAssembler>();
        {
            std::lock_guard<std::mutex> g(stateMutex_);
            sessionKey_.clear();
        }
        // Without a loaded key, neither the TLS pinning nor the session key message can be done.
        if (!rsa_ || !rsa_->publicKey()) throw RfbError("No directory public key.");
        if (!startTls(host)) {
            if (config().requireTls)
                throw RfbError("The directory service " + host +
                               " does not answer TLS, and TLS is required (RequireTLS).");
            logLine('i', "comm", "no TLS from " + host + "; the line cipher alone");
            // What was sent on this connection is no line; a fresh one starts clean.
            sock_.reset();
            dial(host);
        }
        // Inside TLS too: the service takes the same requests either way.
        std::string key = dirproto::randomKey(32);
        // The random session key is sent encrypted with the service's public key. Its line is
        // enciphered with an empty key, since the service holds no session key yet.
        std::string message = "SESSION_KEY;" + rsa_->encryptString(key);
        logLine('d', "comm_out", message);
        // A key the service never got would make every later line undecipherable.
        writeLine(dirproto::encipher("", dirproto::timeStampPrefix() + message, config().cipher) +
                  "\r\n");
        {
            std::lock_guard<std::mutex> g(stateMutex_);
            // sessionKey_ is set only after the write succeeded; a throw leaves it empty.
            sessionKey_ = key;
        }
        connected_ = true;
        keyRefused_ = false;
        // A successful connect resets the box back-off, so the next failure shows a box at once.
        backoffMs_ = backoffFirstMs_;
        boxAllowedAt_ = {};
        emit connectionChanged(true);
        setDebugStr("");
        return true;
    } catch (const std::exception& e) {
        doDisconnect();
        connectFailed(e.what());
        setDebugStr("");
        return false;
    }
}

bool DirectoryClient::doSend(const std::string& message, bool checkConnect) {
    if (down_) return false;
    // A failed registration is kept for workerLoop to retry, and a newer one replaces it. The
    // delay doubles each time up to backoffMaxMs_: with first 1000 and max 8000, retries come
    // after 1000, 2000, 4000, 8000 and 8000 ms.
    auto remember = [&] {
        if (!isRegistration(message)) return;
        pendingRegistration_ = message;
        retryAt_ = SteadyClock::now() + std::chrono::milliseconds(registrationRetryMs_);
        registrationRetryMs_ = std::min(registrationRetryMs_ * 2, backoffMaxMs_);
    };
    // doConnect(true) keeps a live connection and dials only when there is none.
    if (checkConnect && !doConnect(true)) {
        remember();
        return false;
    }
    logLine('d', "comm_out", loggableMessage(message));
    std::string key;
    dirproto::CipherParams params;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        key = sessionKey_;
        params = config_.cipher;
    }
    try {
        if (!sock_ || !sock_->isOpen()) throw RfbError("Not connected.");
        // Every line carries timeStampPrefix and is enciphered with the current session key. A
        // failed write closes the connection.
        writeLine(dirproto::encipher(key, dirproto::timeStampPrefix() + message, params) + "\r\n");
    } catch (const std::exception& e) {
        ioFailed("send", e.what());
        doDisconnect();
        remember();
        return false;
    }
    // Once a registration is sent, its delay goes back to the first step.
    if (isRegistration(message)) {
        pendingRegistration_.clear();
        registrationRetryMs_ = backoffFirstMs_;
    }
    return true;
}

void DirectoryClient::dial(std::string& host) {
    auto sock = std::make_unique<TcpSocket>();
    bool v6 = false;
    std::string error;
    // attempt may switch host to the builtin IPv6 address; the host actually used becomes
    // serverHost.
    if (!attempt(*sock, host, config().port, true, v6, error)) throw RfbError(error);
    sock_ = std::move(sock);
    usesIpv6_ = v6;
    setServerHost(host);
}

bool DirectoryClient::startTls(const std::string& host) {
    const DirectoryConfig c = config();
    // The client context is made once and reused for every connection.
    if (!tlsContext_) tlsContext_ = dirproto::makeClientTlsContext();
    auto tls = std::make_unique<dirproto::TlsChannel>(tlsContext_, false);
    tls->handshake();
    const std::string hello = tls->takeOutput();
    if (tls->failed() || hello.empty()) throw RfbError("TLS: " + tls->error());
    // The opening handshake bytes are written on the plain socket before any answer arrives.
    sock_->write(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
    // The first answer must come within tlsAnswerMs; the rest of the handshake may take as
    // long as any read.
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(c.tlsAnswerMs);
    bool answered = false;
    for (;;) {
        if (down_) throw RfbError("Connection closed.");
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            // Before any answer, silence, a close or a non-TLS first byte means no TLS, and the
            // result is false. After the first answer, each of them is an error that throws.
            if (!answered) return false;
            throw RfbError("The directory service " + host + " did not finish the TLS handshake.");
        }
        // The wait is at most 100 ms at a time, so down_ is checked often.
        sock_->waitForMoreData(int(std::min<int64_t>(left.count(), 100)));
        Bytes data;
        sock_->readBuffered(data, 1 << 20);
        if (data.empty()) {
            if (sock_->connected()) continue;
            if (!answered) return false;
            throw RfbError("The directory service " + host + " closed during the TLS handshake.");
        }
        // A handshake record or an alert: the service speaks TLS; anything else does not.
        if (!answered && data[0] != dirproto::kTlsHandshakeByte && data[0] != kTlsAlertByte)
            return false;
        // Example: with tlsAnswerMs 2000 and readTimeoutMs 10000, a silent service gives false
        // after 2 s, and doConnect falls back to the line cipher alone. A service that answers
        // gets 10 s from its first bytes to finish the handshake.
        if (!answered) deadline = SteadyClock::now() + std::chrono::milliseconds(c.readTimeoutMs);
        answered = true;
        tls->feed(reinterpret_cast<const char*>(data.data()), data.size());
        dirproto::TlsChannel::State state = tls->handshake();
        const std::string out = tls->takeOutput();
        if (!out.empty()) sock_->write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
        if (state == dirproto::TlsChannel::State::Failed)
            throw RfbError("TLS handshake with the directory service " + host +
                           " failed: " + tls->error());
        if (state == dirproto::TlsChannel::State::Open) break;
    }
    // Whoever answered holds the private key of the certificate it showed: the key must be
    // the directory service's own.
    keyRefused_ = !tls->peerKeyMatches(rsa_->publicKey());
    if (keyRefused_)
        throw RfbError("The directory service " + host +
                       " shows a TLS key that is not its pinned public key (" + c.publicKeySource +
                       "): sha256 " + tls->peerKeyFingerprint() + ", pinned sha256 " +
                       dirproto::publicKeyFingerprint(rsa_->publicKey()) + ". Refused.");
    // tls_ is set only after the pinning check has passed, so writeLine and pollSocket never use a
    // channel whose key was not checked.
    tls_ = std::move(tls);
    usesTls_ = true;
    logLine('v', "comm", "TLS 1.3 with " + host);
    return true;
}

void DirectoryClient::writeLine(const std::string& line) {
    // Without TLS the line goes out as it is; with TLS the channel seals it, and the sealed
    // records are written.
    if (!tls_) {
        sock_->write(reinterpret_cast<const uint8_t*>(line.data()), line.size());
        return;
    }
    if (!tls_->write(line)) throw RfbError("TLS: " + tls_->error());
    const std::string sealed = tls_->takeOutput();
    sock_->write(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());
}

void DirectoryClient::retryRegistration() {
    // The pending message is emptied before doSend, so a failure there stores it again with the
    // next, longer delay.
    std::string message = std::move(pendingRegistration_);
    pendingRegistration_.clear();
    logLine('v', "comm", "registration retried");
    doSend(message, true);
}

void DirectoryClient::doDisconnect() {
    setDebugStr("disconnect");
    // exchange makes connectionChanged(false) go out once, and only for a connection that was up.
    bool was = connected_.exchange(false);
    if (sock_) sock_->close();
    sock_.reset();
    tls_.reset();
    usesTls_ = false;
    lines_.reset();
    openFromChoice_ = false;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        sessionKey_.clear();
    }
    if (was) emit connectionChanged(false);
}

void DirectoryClient::connectFailed(const std::string& error) {
    logLine('e', "comm", "connect error: " + error);
    if (down_) return;
    auto now = SteadyClock::now();
    // Example, back-off 1000 ms and max 8000: the first failure shows a box and bars further boxes
    // for 1 s after it. The next failure after that shows one and bars boxes for 2 s, and so on.
    // Failures in between queue a single new server choice instead.
    bool showBox = !boxOpen_ && now >= boxAllowedAt_;
    if (!showBox) {
        // No second box while one is open or during the back-off; still look for a server.
        if (!choiceQueued_ && !boxOpen_) {
            choiceQueued_ = true;
            post([this] { doChooseServer(); });
        }
        return;
    }
    boxOpen_ = true;
    boxAllowedAt_ = now + std::chrono::milliseconds(backoffMs_);
    backoffMs_ = std::min(backoffMs_ * 2, backoffMaxMs_);
    std::function<void(const QString&)> box;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        box = errorUi_.networkErrorBox;
    }
    if (!box) box = [](const QString& text) { showInfoBox(text); };
    QString text = QString::fromStdString("Network error:\n" + error + "\n" + "\n" +
                                          "Please check the internet ");
    // The box waits for the user on its own thread; the worker goes on meanwhile.
    std::thread([shared = shared_, box, text] {
        box(text);
        std::lock_guard<std::mutex> g(shared->mutex);
        if (!shared->self) return;
        DirectoryClient* self = shared->self;
        // The box has closed: another box may open, and a server is looked for unless a choice is
        // already queued.
        self->post([self] {
            self->boxOpen_ = false;
            if (!self->choiceQueued_) self->doChooseServer();
        });
    }).detach();
}

void DirectoryClient::ioFailed(const char* kind, const std::string& error) {
    logLine('e', "comm", std::string(kind) + ": " + error);
    if (down_) return;
    QString k = kind, text = QString::fromStdString(error);
    // The UI runs on the object's thread through a queued call. ioError wins when set; otherwise a
    // toast goes to the target, and without one an info box opens, with ioBoxOpen_ keeping a
    // second one from opening while showInfoBox runs.
    QMetaObject::invokeMethod(
        this,
        [this, k, text] {
            DirectoryErrorUi ui;
            {
                std::lock_guard<std::mutex> g(stateMutex_);
                ui = errorUi_;
            }
            if (ui.ioError) {
                ui.ioError(k, text);
                return;
            }
            if (Toast* t = ui.toastTarget ? ui.toastTarget() : nullptr) {
                showToastMessage(t, text, 3500);
            } else if (!ioBoxOpen_.exchange(true)) {
                showInfoBox(k + ": " + text);
                ioBoxOpen_ = false;
            }
        },
        Qt::QueuedConnection);
}
