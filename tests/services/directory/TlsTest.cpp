// The directory service inside TLS 1.3: the line protocol runs unchanged in it, beside clients
// of the line cipher alone; its certificate carries the service's own key; a handshake is RSA
// work and counted like a key exchange; the bounds hold inside TLS as outside; --no-tls turns
// TLS clients away at once.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>

#include <memory>

#include "DirTestSupport.h"
#include "directory/proto/TlsChannel.h"

using namespace dirtest;

namespace {

// A client of the line protocol inside TLS, over a plain socket.
class TlsClient {
public:
    explicit TlsClient(int port) : raw_(port), tls_(dirproto::makeClientTlsContext(), false) {}

    // The client's first flight, to send whole or in part.
    std::string hello() {
        tls_.handshake();
        return tls_.takeOutput();
    }
    // The whole handshake; false when the service closed or it failed.
    bool handshake() {
        if (!raw_.sendRaw(hello())) return false;
        auto until = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < until) {
            std::string in;
            if (!pull(in, 1000)) {
                if (eof_) return false;
                continue;
            }
            tls_.feed(in.data(), in.size());
            auto state = tls_.handshake();
            raw_.sendRaw(tls_.takeOutput());
            if (state == dirproto::TlsChannel::State::Open) return true;
            if (state == dirproto::TlsChannel::State::Failed) return false;
        }
        return false;
    }
    void keyExchange(const std::string& publicPem) { sendSealed(raw_.handshakeLine(publicPem)); }
    void send(const std::string& msg) { sendSealed(Client::requestLine(raw_.key(), msg)); }
    void sendSealed(const std::string& bytes) {
        tls_.write(bytes);
        raw_.sendRaw(tls_.takeOutput());
    }
    // The next deciphered answer; nullopt on time-out or a closed connection.
    std::optional<std::string> recv(int timeoutMs = 30000) {
        auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (!ready_.empty()) {
                std::string p = dirproto::decipher(raw_.key(), ready_.front());
                ready_.erase(ready_.begin());
                if (!p.empty()) return p;
            }
            std::string in;
            if (Clock::now() >= until || (!pull(in, 200) && eof_)) return std::nullopt;
            tls_.feed(in.data(), in.size());
            std::string plain;
            if (!tls_.read(plain)) return std::nullopt;
            lines_.feed(plain.data(), plain.size(), ready_);
        }
    }
    bool closedByPeer(int timeoutMs = 30000) {
        auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string ignored;
        while (Clock::now() < until && !eof_) pull(ignored, 200);
        return eof_;
    }
    dirproto::TlsChannel& tls() { return tls_; }
    Client& raw() { return raw_; }

private:
    bool pull(std::string& out, int ms) {
        pollfd p{raw_.fd(), POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(raw_.fd(), buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        out.append(buf, size_t(n));
        return true;
    }
    Client raw_;
    dirproto::TlsChannel tls_;
    dirproto::LineAssembler lines_;
    std::vector<std::string> ready_;
    bool eof_ = false;
};

std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> loadPublic(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return {k, EVP_PKEY_free};
}

class ServiceTls : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir("tls"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

}  // namespace

// A user inside TLS and an admin of the line cipher alone on one service: both register, the
// admin's session request is pushed to the user through its TLS connection.
TEST_F(ServiceTls, LinesInsideTlsBesideTheLineCipher) {
    Service s(dir_);
    EXPECT_NE(s.log().find("TLS: on"), std::string::npos) << s.log();

    TlsClient user(s.port());
    ASSERT_TRUE(user.handshake()) << user.tls().error();
    auto pinned = loadPublic(s.publicKey());
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(user.tls().peerKeyMatches(pinned.get()));
    user.keyExchange(s.publicKey());
    user.send(std::string(kUser) + ";2.2;L0600;OFFICE-PC");
    auto a = user.recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "OK") << *a;
    const std::string number = F(*a, 3);
    ASSERT_EQ(number.size(), 9u) << *a;

    auto admin = connectTo(s);
    admin->send(std::string(kAdmin) + ";2.2;;AA-BB-CC-00-11-22;L0600");
    auto b = admin->recv();
    ASSERT_TRUE(b);
    EXPECT_EQ(F(*b, 2), "OK") << *b;
    admin->send(setRequest(number, "rep.test"));
    auto set = admin->recv();
    ASSERT_TRUE(set);
    EXPECT_EQ(F(*set, 2), "ID_OK") << *set;

    auto push = user.recv();
    ASSERT_TRUE(push);
    EXPECT_EQ(F(*push, 1), kPoll) << *push;
    EXPECT_EQ(F(*push, 2), "rep.test") << *push;
}

// What holds a line holds a TLS connection: a handshake left half done, an overlong line and
// silence after the handshake each end it.
TEST_F(ServiceTls, BoundsHoldInsideTls) {
    Service s(dir_, {"--line-timeout", "1", "--idle-timeout", "2", "-v"});
    struct Case {
        const char* name;
        std::function<void(TlsClient&)> act;
        const char* logged;  // why the service says it dropped the connection
    };
    const Case cases[] = {
        {"half a ClientHello",
         [](TlsClient& c) {
             std::string h = c.hello();
             c.raw().sendRaw(h.substr(0, h.size() / 2));
         },
         "no line end within 1 s"},
        {"ClientHello and no Finished", [](TlsClient& c) { c.raw().sendRaw(c.hello()); },
         "no line end within 1 s"},
        {"overlong line",
         [](TlsClient& c) {
             ASSERT_TRUE(c.handshake());
             c.sendSealed(std::string(300 * 1024, 'x'));
         },
         "line over 262144 bytes"},
        {"silent after the handshake", [](TlsClient& c) { ASSERT_TRUE(c.handshake()); },
         "idle; disconnected"},
    };
    auto times = [&](const std::string& phrase) {
        std::string log = s.log();
        size_t n = 0;
        for (size_t p = log.find(phrase); p != std::string::npos; p = log.find(phrase, p + 1)) ++n;
        return n;
    };
    for (const Case& k : cases) {
        size_t before = times(k.logged);
        TlsClient c(s.port());
        k.act(c);
        EXPECT_TRUE(c.closedByPeer()) << k.name;
        EXPECT_EQ(times(k.logged), before + 1) << k.name << "\n" << s.log();
    }
    // The service itself goes on.
    TlsClient fresh(s.port());
    ASSERT_TRUE(fresh.handshake());
    fresh.keyExchange(s.publicKey());
    fresh.send(std::string(kUser) + ";2.2;L0600;OFFICE-PC");
    auto a = fresh.recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "OK") << *a;
}

// The handshake signs with the RSA key: it takes a key exchange from the address's allowance,
// so a flood of handshakes is turned away like a flood of key exchanges.
TEST_F(ServiceTls, HandshakesCountAsKeyExchanges) {
    Service s(dir_, {"--key-exchange-limit", "2/1"});
    TlsClient first(s.port());
    ASSERT_TRUE(first.handshake());
    TlsClient second(s.port());
    ASSERT_TRUE(second.handshake());
    TlsClient third(s.port());
    EXPECT_FALSE(third.handshake());
    EXPECT_NE(s.log().find("too many key exchanges"), std::string::npos) << s.log();
}

// With --no-tls a client that opens with TLS is closed at once, so it can fall back without
// waiting; the line cipher is served as before.
TEST_F(ServiceTls, OffByOptionTurnsTlsAwayAtOnce) {
    Service s(dir_, {"--no-tls"});
    EXPECT_NE(s.log().find("TLS: off"), std::string::npos) << s.log();
    TlsClient c(s.port());
    EXPECT_FALSE(c.handshake());
    // Closed for what its first byte asked, not for a time-out.
    EXPECT_NE(s.log().find("asks for TLS, which is off"), std::string::npos) << s.log();
    auto plain = connectTo(s);
    EXPECT_EQ(registerUser(*plain).size(), 9u);
}
