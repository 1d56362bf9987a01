// The directory connection against a scripted directory service on loopback: key exchange,
// requests and answers, damaged and split lines, reconnects, server choice and the error
// paths (network error box with back-off, registration retried, line too long).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <regex>

#include "directory/DirectoryClient.h"
#include "directory/DirectoryPeer.h"
#include "support/WaitForEvents.h"
#include "ui/Toast.h"

namespace {

// Pumps events until cond holds or ms passed.
bool waitUntil(const std::function<bool()>& cond, int ms = 20000) {
    return waitForEvents(cond, ms);
}

std::optional<DirMessage> nextMessage(DirectoryClient& c, int ms = 20000) {
    std::optional<DirMessage> m;
    waitUntil([&] { return (m = c.receiveStep()).has_value(); }, ms);
    return m;
}

// A port nothing listens on (bound, then released).
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Boxes {
    std::mutex m;
    std::vector<QString> texts;
    std::vector<QString> io;
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return texts.size();
    }
};

class DirectoryClientTest : public ::testing::Test {
protected:
    DirectoryConfig config(const DirectoryPeer& peer, const std::string& host = "127.0.0.1") {
        DirectoryConfig c;
        c.primaryHost = c.fallbackHost = "localhost";
        c.builtinIpv4 = "127.0.0.1";
        c.builtinIpv6 = "::1";
        c.defaultRepeaterHost = "localhost";
        c.configuredHost = host;
        c.port = peer.port;
        c.publicKeyPem = peer.publicPem;
        c.connectTimeoutMs = 5000;
        return c;
    }
    void attachBoxes(DirectoryClient& c) {
        DirectoryErrorUi ui;
        ui.networkErrorBox = [b = boxes](const QString& t) {
            std::lock_guard<std::mutex> g(b->m);
            b->texts.push_back(t);
        };
        ui.ioError = [b = boxes](const QString& kind, const QString& t) {
            std::lock_guard<std::mutex> g(b->m);
            b->io.push_back(kind + ": " + t);
        };
        c.setErrorUi(ui);
    }
    std::shared_ptr<Boxes> boxes = std::make_shared<Boxes>();
};

}  // namespace

TEST_F(DirectoryClientTest, KeyExchangeThenEncipheredRequestsAndAnswers) {
    DirectoryPeer peer;
    peer.handler = [](const std::string& m, DirectoryPeer::Conn&) -> std::vector<std::string> {
        if (m.rfind("PELORIN_USER_CONNECT_REQ;", 0) == 0)
            return {"PELORIN_USER_CONNECT_REQ;OK;123456789"};
        if (m.rfind("PELORIN_ID_DEL;", 0) == 0) return {"PELORIN_ID_DEL;OK"};
        return {};
    };
    DirectoryClient c;
    attachBoxes(c);
    c.configure(config(peer));
    EXPECT_TRUE(c.chooseServer().get());
    EXPECT_EQ(c.serverHost(), "127.0.0.1");
    EXPECT_TRUE(c.openFromChoice());
    EXPECT_FALSE(c.isConnected());  // open, but no key yet

    EXPECT_TRUE(
        c.sendToServer(buildMessage("PELORIN_USER_CONNECT_REQ", {"2.2", "L0601", "box;1"}), true)
            .get());
    EXPECT_TRUE(c.isConnected());
    EXPECT_FALSE(c.openFromChoice());

    auto m = nextMessage(c);
    ASSERT_TRUE(m);
    // Counted once the answer is in: the peer may not have accepted when the send returned.
    EXPECT_EQ(peer.connections(), 1u);  // the connection of the server choice was taken over
    EXPECT_EQ(m->fields[1], "PELORIN_USER_CONNECT_REQ");
    EXPECT_EQ(m->fields[2], "OK");
    EXPECT_EQ(m->fields[3], "123456789");
    EXPECT_EQ(m->fields[4], "");

    auto msgs = peer.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].rfind("SESSION_KEY;", 0), 0u);
    // A ";" inside a value never becomes a field of its own.
    EXPECT_EQ(msgs[1], "PELORIN_USER_CONNECT_REQ;2.2;L0601;box 1");
    // The session key: 32 letters and digits, known to the service through RSA, and the first
    // line was enciphered with the default key.
    std::string key = c.sessionKey();
    EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9]{32}")));
    EXPECT_EQ(peer.sessionKeys().at(0), key);
    EXPECT_FALSE(dirproto::decipher("", peer.firstRawLine()).empty());
    // Every message carries the local time stamp and the currency sign.
    for (const std::string& s : peer.stamps())
        EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\xC2\xA4)")))
            << s;

    EXPECT_TRUE(c.sendToServer("PELORIN_ID_DEL;123456789", true).get());
    m = nextMessage(c);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, "PELORIN_ID_DEL;OK");
    EXPECT_TRUE(boxes->texts.empty());
}

TEST_F(DirectoryClientTest, DamagedForeignAndSplitLines) {
    DirectoryPeer peer;
    DirectoryClient c;
    attachBoxes(c);
    c.configure(config(peer));
    c.chooseServer();
    ASSERT_TRUE(c.connectToServer(true).get());
    ASSERT_TRUE(peer.waitFor([](auto& v) { return !v.empty(); }));
    ASSERT_TRUE(waitUntil([&] { return !peer.sessionKeys().at(0).empty(); }));
    std::string key = peer.sessionKeys().at(0);

    std::string defaultKeyed = dirproto::encipher("", "GET_REPORT;NO;stale");
    std::string good = dirproto::encipher(key, "GET_REPORT;NO;fresh");
    std::string damaged = good;
    damaged[damaged.size() - 1] = damaged.back() == '1' ? '2' : '1';
    // Enciphered with the default key after the session key, damaged, not a cipher text at all:
    // all dropped, and the connection stays.
    peer.sendRaw(defaultKeyed + "\n" + damaged + "\r\n" + "hello\n" + good + "\r\n");
    auto m = nextMessage(c);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fields[3], "fresh");

    // A message in three pieces marked "*" is joined, then deciphered once.
    std::string split = dirproto::encipher(key, "PELORIN_USER_REPEATER_REQ;rep.example;;AB01");
    size_t a = split.size() / 3, b = 2 * split.size() / 3;
    peer.sendRaw(split.substr(0, a) + "*\n");
    peer.sendRaw("*" + split.substr(a, b - a) + "*\n");
    peer.sendRaw("*" + split.substr(b) + "\n");
    m = nextMessage(c);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fields[1], "PELORIN_USER_REPEATER_REQ");
    EXPECT_EQ(m->fields[2], "rep.example");
    EXPECT_EQ(m->fields[4], "AB01");
    EXPECT_TRUE(c.isConnected());
    EXPECT_EQ(c.pendingMessages(), 0u);
}

TEST_F(DirectoryClientTest, PeerCloseThenSendReconnectsWithNewKey) {
    DirectoryPeer peer;
    DirectoryClient c;
    attachBoxes(c);
    c.configure(config(peer));
    c.chooseServer();
    ASSERT_TRUE(c.connectToServer(true).get());
    std::string first = c.sessionKey();
    // Closed only once the peer holds the connection (the connect returns before it accepts).
    ASSERT_TRUE(peer.waitForMessage("SESSION_KEY;"));
    peer.closeConnections();
    ASSERT_TRUE(waitUntil([&] { return !c.isConnected(); }));
    // The receive side never reconnects.
    EXPECT_FALSE(c.connectToServer(false).get());
    EXPECT_TRUE(c.sendToServer("PELORIN_USER_REPEATER_REQ;123456789", true).get());
    EXPECT_TRUE(peer.waitForMessage("PELORIN_USER_REPEATER_REQ;123456789"));
    EXPECT_NE(c.sessionKey(), first);
    EXPECT_EQ(peer.connections(), 2u);
    // Without check_connect nothing connects: a send error, not a connect.
    c.disconnectFromServer();
    EXPECT_FALSE(c.sendToServer("PELORIN_ID_DEL;1", false).get());
    EXPECT_EQ(peer.connections(), 2u);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(boxes->m);
        return !boxes->io.empty();
    }));
    EXPECT_EQ(boxes->io[0], "send: Not connected.");
}

TEST_F(DirectoryClientTest, ConnectFailureShowsOneBoxThenRegistrationIsRetried) {
    DirectoryPeer keyHolder;  // only for a valid public key
    int port = freePort();
    DirectoryClient c;
    attachBoxes(c);
    DirectoryConfig cfg = config(keyHolder);
    cfg.port = port;
    c.configure(cfg);
    c.setBackoff(2000, 4000);
    c.setServerHost("127.0.0.1");
    std::string reg = "PELORIN_ADMIN_CONNECT_REQ;2.2;;AA-BB-CC-DD-EE-FF;L0601";
    EXPECT_FALSE(c.sendToServer(reg, true).get());
    EXPECT_FALSE(c.sendToServer("PELORIN_ID_DEL;1", true).get());
    ASSERT_TRUE(waitUntil([&] { return boxes->count() >= 1; }));
    {
        std::lock_guard<std::mutex> g(boxes->m);
        QString t = boxes->texts[0];
        EXPECT_TRUE(t.startsWith("Network error:\n")) << t.toStdString();
        EXPECT_TRUE(t.endsWith("\n\nPlease check the internet ")) << t.toStdString();
    }
    // The second failure came while the first box was open: no second box.
    EXPECT_EQ(boxes->count(), 1u);

    // The service comes up on that port: the failed registration goes out on its own.
    DirectoryPeer peer(port, false, &keyHolder);
    EXPECT_TRUE(peer.waitForMessage(reg, 30000));
    EXPECT_TRUE(waitUntil([&] { return c.isConnected(); }));
    // The other message was not kept: only registrations are retried.
    for (const std::string& m : peer.messages()) EXPECT_NE(m, "PELORIN_ID_DEL;1");
}

TEST_F(DirectoryClientTest, KeyExchangeFailureFailsTheConnect) {
    DirectoryPeer peer;
    DirectoryClient c;
    attachBoxes(c);
    DirectoryConfig cfg = config(peer);
    cfg.publicKeyPem = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
    c.configure(cfg);
    c.chooseServer();
    EXPECT_FALSE(c.connectToServer(true).get());
    EXPECT_FALSE(c.isConnected());
    EXPECT_TRUE(c.sessionKey().empty());
    EXPECT_TRUE(waitUntil([&] { return boxes->count() == 1; }));
    // Nothing was sent on a connection without a key.
    EXPECT_TRUE(peer.messages().empty());
}

TEST_F(DirectoryClientTest, OverlongLineIsAReceiveError) {
    DirectoryPeer peer;
    DirectoryClient c;
    attachBoxes(c);
    c.configure(config(peer));
    c.chooseServer();
    ASSERT_TRUE(c.connectToServer(true).get());
    peer.sendRaw("," + std::string(dirproto::LineAssembler::kMaxLine + 16, '1'));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(boxes->m);
        return !boxes->io.empty();
    }));
    EXPECT_EQ(boxes->io[0], "recv: Max line length exceeded.");
    EXPECT_FALSE(c.isConnected());
}

TEST_F(DirectoryClientTest, UiCallsNeverWaitForAConnectInProgress) {
    // A listener whose queue is full: a further connect hangs until its time-out.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(lfd, 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 8; i++) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    DirectoryPeer keyHolder;
    DirectoryClient c;
    attachBoxes(c);
    DirectoryConfig cfg = config(keyHolder);
    cfg.port = ntohs(a.sin_port);
    cfg.connectTimeoutMs = 3000;
    cfg.builtinIpv6.clear();
    c.configure(cfg);
    c.setServerHost("127.0.0.1");
    auto connecting = c.connectToServer(true);
    QThread::msleep(200);  // let the worker start the connect
    // While it hangs, everything the UI thread calls answers at once.
    EXPECT_FALSE(c.isConnected());
    EXPECT_FALSE(c.receiveStep().has_value());
    EXPECT_EQ(c.serverHost(), "127.0.0.1");
    EXPECT_FALSE(c.connectToServer(false).get());
    auto queued = c.sendToServer("PELORIN_ID_DEL;1", false);
    EXPECT_EQ(connecting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the connect should still be in progress";
    EXPECT_FALSE(connecting.get());
    EXPECT_FALSE(queued.get());
    for (int f : fillers) ::close(f);
    ::close(lfd);
}

TEST_F(DirectoryClientTest, ServerChoice) {
    DirectoryPeer peer;
    // Unresolvable primary and fallback: the built-in IPv4 literal.
    {
        DirectoryClient c;
        attachBoxes(c);
        DirectoryConfig cfg = config(peer, "");
        cfg.primaryHost = "no-such-host.invalid";
        cfg.fallbackHost = "no-such-fallback.invalid";
        c.configure(cfg);
        EXPECT_TRUE(c.chooseServer().get());
        EXPECT_EQ(c.serverHost(), "127.0.0.1");
    }
    // Nothing answers anywhere: the default repeater host is kept.
    {
        DirectoryClient c;
        attachBoxes(c);
        DirectoryConfig cfg = config(peer, "");
        cfg.port = freePort();
        cfg.primaryHost = cfg.fallbackHost = "no-such-host.invalid";
        cfg.defaultRepeaterHost = "localhost";
        c.configure(cfg);
        EXPECT_FALSE(c.chooseServer().get());
        EXPECT_EQ(c.serverHost(), "localhost");
    }
    // The Host setting wins, whatever it gives.
    {
        DirectoryClient c;
        attachBoxes(c);
        DirectoryConfig cfg = config(peer, "localhost");
        c.configure(cfg);
        EXPECT_TRUE(c.chooseServer().get());
        EXPECT_EQ(c.serverHost(), "localhost");
    }
}

TEST_F(DirectoryClientTest, Ipv4LiteralFallsBackToItsIpv6Partner) {
    std::unique_ptr<DirectoryPeer> peer;
    try {
        peer = std::make_unique<DirectoryPeer>(0, true);
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    DirectoryClient c;
    attachBoxes(c);
    c.configure(config(*peer, "127.0.0.1"));
    std::string host = "127.0.0.1";
    EXPECT_TRUE(c.testServer(host));
    EXPECT_EQ(host, "::1");
    EXPECT_TRUE(c.chooseServer().get());
    EXPECT_EQ(c.serverHost(), "::1");
    EXPECT_TRUE(c.sendToServer("PELORIN_ID_DEL;5", true).get());
    EXPECT_TRUE(c.usesIpv6());
    EXPECT_TRUE(peer->waitForMessage("PELORIN_ID_DEL;5"));
    // A repeater on ::1 port 5901 is not available here; an unreachable one is just false.
    EXPECT_FALSE(c.testRepeater(""));
}

TEST(DirectoryHelpers, resolveHostAddress) {
    struct Case {
        const char* host;
        bool v6;
        const char* want;
    } cases[] = {
        {"", false, ""},
        {"  ", true, ""},
        {"a b", false, ""},
        {" 127.0.0.1 ", false, "127.0.0.1"},
        {"::1", true, "::1"},
        {"::FFFF:127.0.0.1", true, ""},  // IPv4-mapped, whatever the case
        {"::ffff:127.0.0.1", true, ""},
        {"no-such-host.invalid", false, "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DirectoryClient::resolveHostAddress(c.host, c.v6), c.want) << c.host;
}

TEST(DirectoryHelpers, MessagesAndTheirLogText) {
    EXPECT_EQ(buildMessage("PELORIN_ID_DEL", {"123456789"}), "PELORIN_ID_DEL;123456789");
    EXPECT_EQ(buildMessage("GET_REPORT", {"0", "0", "pelorin_conn_log", ""}),
              "GET_REPORT;0;0;pelorin_conn_log;");
    EXPECT_EQ(buildMessage("X", {"a;b", "c\nd"}), "X;a b;c d");
    // The repeater key (field 8) never reaches the log.
    EXPECT_EQ(loggableMessage("PELORIN_ADMIN_REPEATER_SET;123456789;rep;;MAC;L0601;PUB;secret;pc"),
              "PELORIN_ADMIN_REPEATER_SET;123456789;rep;;MAC;L0601;PUB;;pc");
    EXPECT_EQ(loggableMessage("PELORIN_ADMIN_REPEATER_SET;1;rep;;MAC;L0601;PUB;secret"),
              "PELORIN_ADMIN_REPEATER_SET;1;rep;;MAC;L0601;PUB;");
    EXPECT_EQ(loggableMessage("PELORIN_ID_DEL;1"), "PELORIN_ID_DEL;1");
}

TEST_F(DirectoryClientTest, SendErrorIsAToastOnTheActiveMainWindow) {
    DirectoryPeer peer;
    QWidget mainWindow;
    mainWindow.resize(300, 352);
    mainWindow.show();
    Toast* toastM = new Toast(&mainWindow);
    DirectoryClient c;
    DirectoryErrorUi ui;  // default boxes and toasts
    ui.toastTarget = [toastM] { return toastM; };
    c.setErrorUi(ui);
    c.configure(config(peer));
    EXPECT_FALSE(c.sendToServer("PELORIN_ID_DEL;1", false).get());
    ASSERT_TRUE(waitUntil([&] { return toastM->isVisible(); }));
    EXPECT_EQ(toastM->text(), "Not connected.");
    EXPECT_EQ(toastM->displayTime(), 3500);
}

// Without an active main window send and receive errors are an information box "kind: text",
// one at a time: an error while the box is open shows no second box.
TEST_F(DirectoryClientTest, IoErrorsWithoutTheMainWindowAreABox) {
    struct Case {
        const char* kind;
        std::function<void(DirectoryClient&, DirectoryPeer&)> fail;
        const char* text;
    };
    const Case cases[] = {
        {"send",
         [](DirectoryClient& c, DirectoryPeer&) {
             EXPECT_FALSE(c.sendToServer("PELORIN_ID_DEL;1", false).get());
         },
         "send: Not connected."},
        {"recv",
         [](DirectoryClient& c, DirectoryPeer& peer) {
             c.chooseServer();
             ASSERT_TRUE(c.connectToServer(true).get());
             peer.sendRaw("," + std::string(dirproto::LineAssembler::kMaxLine + 16, '1'));
         },
         "recv: Max line length exceeded."},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.kind);
        DirectoryPeer peer;
        DirectoryClient c;
        DirectoryErrorUi ui;
        ui.networkErrorBox = [](const QString&) {};
        ui.toastTarget = [] { return static_cast<Toast*>(nullptr); };  // main window inactive
        c.setErrorUi(ui);
        c.configure(config(peer));
        // Watches for boxes (a box runs its own event loop). The first one stays open while
        // another send error happens and for some turns of its loop after, then is closed.
        std::vector<QString> shown;
        int openTicks = 0;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible()) continue;
                if (openTicks == 0) {
                    shown.push_back(box->text());
                    EXPECT_FALSE(c.sendToServer("PELORIN_ID_DEL;2", false).get());
                }
                if (++openTicks > 10) {
                    openTicks = 0;
                    box->accept();
                }
            }
        });
        closer.start(20);
        tc.fail(c, peer);
        ASSERT_TRUE(waitUntil([&] { return !shown.empty() && openTicks == 0; }));
        EXPECT_EQ(shown[0], tc.text);
        // Give a wrongly shown second box the time to appear.
        waitUntil([&] { return shown.size() > 1; }, 1000);
        EXPECT_EQ(shown.size(), 1u);
    }
}
