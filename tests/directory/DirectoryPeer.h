#pragma once
// A scripted directory service for client tests: loopback only, a fresh RSA key, the real line
// cipher. It records every message a client sent (time stamp removed) and answers through a
// handler the test gives. The real service (pelorin-directory) is tested against the client
// elsewhere; this one also does what the real one never does (damaged lines, split lines, huge
// lines, closing on purpose).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "directory/proto/DirectoryProto.h"

class DirectoryPeer {
public:
    struct Conn {
        int fd = -1;
        std::string key;  // the session key once SESSION_KEY arrived
        std::string rawFirstLine;
        std::string partial;  // bytes of the line being received
        bool seen = false;    // bytes have come
        bool tls = false;     // opened with TLS, ignored
    };
    // Answers to one message: each is enciphered with the connection's key and sent.
    using Handler = std::function<std::vector<std::string>(const std::string& msg, Conn& c)>;

    // port 0: an ephemeral port. v6: listen on ::1 instead of 127.0.0.1. sameKeyAs: use that
    // peer's key pair (a service that comes back).
    explicit DirectoryPeer(int port = 0, bool v6 = false,
                           const DirectoryPeer* sameKeyAs = nullptr) {
        if (sameKeyAs) {
            key_ = sameKeyAs->key_;
            EVP_PKEY_up_ref(key_);
        } else {
            key_ = EVP_RSA_gen(2048);
        }
        if (!key_) throw std::runtime_error("key generation failed");
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(b, key_);
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        publicPem.assign(p, size_t(n));
        BIO_free(b);
        listen(port, v6);
    }
    ~DirectoryPeer() {
        stop();
        EVP_PKEY_free(key_);
    }

    std::string publicPem;
    int port = 0;
    Handler handler;
    // A service of the line cipher alone: a connection that opens with a TLS handshake is
    // closed at once and not counted, unless ignoreTls, which keeps it and stays silent (a
    // service that takes it for a line it cannot read).
    std::atomic<bool> ignoreTls{false};
    std::atomic<int> tlsAttempts{0};

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (lfd_ >= 0) ::close(lfd_);
        lfd_ = -1;
        std::lock_guard<std::mutex> g(m_);
        for (auto& c : conns_)
            if (c->fd >= 0) ::close(c->fd), c->fd = -1;
    }

    // Messages received so far (all connections), in order.
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> g(m_);
        return msgs_;
    }
    std::vector<std::string> sessionKeys() const {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> k;
        for (auto& c : conns_) k.push_back(c->key);
        return k;
    }
    std::string firstRawLine(size_t conn = 0) const {
        std::lock_guard<std::mutex> g(m_);
        return conn < conns_.size() ? conns_[conn]->rawFirstLine : std::string();
    }
    size_t connections() const {
        std::lock_guard<std::mutex> g(m_);
        return conns_.size();
    }
    // Waits until pred holds for the messages, up to ms.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 int ms = 20000) const {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(msgs_); });
    }
    bool waitForMessage(const std::string& prefix, int ms = 20000) const {
        return waitFor(
            [&](const std::vector<std::string>& v) {
                for (auto& m : v)
                    if (m.rfind(prefix, 0) == 0) return true;
                return false;
            },
            ms);
    }
    // Sends raw bytes on the latest connection (nothing added).
    void sendRaw(const std::string& bytes) {
        std::lock_guard<std::mutex> g(m_);
        if (conns_.empty() || conns_.back()->fd < 0) return;
        sendAll(conns_.back()->fd, bytes);
    }
    // Enciphers text with the latest connection's key (or the given one) and sends it as a line.
    void sendMessage(const std::string& text, const std::string* key = nullptr) {
        std::string k;
        {
            std::lock_guard<std::mutex> g(m_);
            if (conns_.empty()) return;
            k = key ? *key : conns_.back()->key;
        }
        sendRaw(dirproto::encipher(k, text) + "\n");
    }
    void closeConnections() {
        std::lock_guard<std::mutex> g(m_);
        for (auto& c : conns_)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }

private:
    void listen(int wantPort, bool v6) {
        lfd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (v6) {
            setsockopt(lfd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(uint16_t(wantPort));
            if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("bind ::1 failed");
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(wantPort));
            if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("bind 127.0.0.1 failed");
        }
        ::listen(lfd_, 16);
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&s), &len);
        port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
        thread_ = std::thread([this] { run(); });
    }

    static void sendAll(int fd, const std::string& b) {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t w = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (w <= 0) return;
            done += size_t(w);
        }
    }

    std::string decryptKey(const std::string& b64) {
        std::string raw(b64.size(), '\0');
        int n =
            EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
        if (n < 0) return {};
        size_t pad = 0;
        for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; i--) pad++;
        raw.resize(size_t(n) - pad);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        size_t outLen = 0;
        EVP_PKEY_decrypt(ctx, nullptr, &outLen, reinterpret_cast<const unsigned char*>(raw.data()),
                         raw.size());
        std::string out(outLen, '\0');
        int ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen,
                                  reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
        EVP_PKEY_CTX_free(ctx);
        if (ok != 1) return {};
        out.resize(outLen);
        return out;
    }

    void onLine(Conn& c, std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (c.rawFirstLine.empty()) c.rawFirstLine = line;
        std::string plain = dirproto::decipher(c.key, line);
        if (plain.empty()) return;
        std::string msg = dirproto::stripTimeStamp(plain);
        {
            std::lock_guard<std::mutex> g(m_);
            msgs_.push_back(msg);
            stamps_.push_back(plain.substr(0, plain.size() - msg.size()));
        }
        cv_.notify_all();
        if (msg.rfind("SESSION_KEY;", 0) == 0) {
            c.key = decryptKey(msg.substr(12));
            return;
        }
        if (handler)
            for (const std::string& a : handler(msg, c))
                sendAll(c.fd, dirproto::encipher(c.key, a) + "\n");
    }

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
            std::vector<Conn*> who{nullptr};
            {
                std::lock_guard<std::mutex> g(m_);
                for (auto& c : conns_)
                    if (c->fd >= 0) fds.push_back({c->fd, POLLIN, 0}), who.push_back(c.get());
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    std::lock_guard<std::mutex> g(m_);
                    auto c = std::make_unique<Conn>();
                    c->fd = fd;
                    conns_.push_back(std::move(c));
                }
            }
            for (size_t i = 1; i < fds.size(); i++) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[65536];
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    std::lock_guard<std::mutex> g(m_);
                    ::close(who[i]->fd);
                    who[i]->fd = -1;
                    continue;
                }
                std::string& p = who[i]->partial;
                if (who[i]->tls) continue;
                if (!who[i]->seen && buf[0] == char(0x16)) {
                    tlsAttempts++;
                    if (ignoreTls) {
                        who[i]->tls = true;
                        continue;
                    }
                    std::lock_guard<std::mutex> g(m_);
                    ::close(who[i]->fd);
                    std::erase_if(conns_, [&](const auto& c) { return c.get() == who[i]; });
                    continue;
                }
                who[i]->seen = true;
                p.append(buf, size_t(n));
                size_t nl;
                while ((nl = p.find('\n')) != std::string::npos) {
                    std::string line = p.substr(0, nl);
                    p.erase(0, nl + 1);
                    onLine(*who[i], line);
                }
            }
        }
    }

    EVP_PKEY* key_ = nullptr;
    int lfd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<std::string> msgs_;
    std::vector<std::string> stamps_;

public:
    // The time-stamp prefixes of the messages, in the same order.
    std::vector<std::string> stamps() const {
        std::lock_guard<std::mutex> g(m_);
        return stamps_;
    }
};
