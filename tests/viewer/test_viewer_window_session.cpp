// The viewer window's session rules against scripted servers on a manual clock: the watchdog's
// refresh, keep-alive and liveness limits, the reconnect policy and the teardown.
#include <QLabel>
#include <QListWidgetItem>

#include "ViewerTestSupport.h"

using namespace std::chrono_literals;

namespace {
// A free loopback port with nothing listening on it.
int deadPort() {
    int port = 0;
    int fd = testnet::listenLoopback(port);
    ::close(fd);
    return port;
}
}  // namespace

TEST_F(ViewerFixture, SilenceGivesOneRefreshRequestThenCloses) {
    Desktop d;
    ScriptedServer server([&](ScriptConn& c) { ServeDesktop(c, d); });
    make(server.port());
    runUntilShown();
    // The driver's own request after the first update.
    ASSERT_TRUE(PumpUntil([&] { return Requests(ClientMessages(server.received())).size() == 2; }));
    const Clock::time_point lastRead = v->session()->lastReadServerMsg;

    advanceTo(lastRead, 15s);  // exactly 15 s is not yet silence
    tick();
    EXPECT_EQ(v->session()->lastRefreshRequest.load(), Clock::time_point{});
    clock.advance(1ms);
    tick();
    tick();  // a second tick in the same moment asks nothing more
    ASSERT_TRUE(PumpUntil([&] { return Requests(ClientMessages(server.received())).size() >= 3; }));
    PumpUntil([] { return false; }, 100);
    auto reqs = Requests(ClientMessages(server.received()));
    ASSERT_EQ(reqs.size(), 3u);
    // One pixel, not incremental: a server must answer it even when nothing changed.
    EXPECT_EQ(reqs[2], "F 0 0 1 1");
    EXPECT_TRUE(v->isVisible());

    advanceTo(v->session()->lastRefreshRequest, 15s);
    tick();
    EXPECT_FALSE(v->closed);
    clock.advance(1ms);
    tick();
    EXPECT_EQ(logCount("disconnected lastRefreshRequest"), 1);
    EXPECT_TRUE(v->closed);
    EXPECT_TRUE(v->readyToFree);
    EXPECT_FALSE(v->isVisible());
    EXPECT_EQ(Requests(ClientMessages(server.received())).size(), 3u);
}

TEST_F(ViewerFixture, ServerKeepAlivesTurnRefreshesIntoKeepAlivesUntilFifteenMinutes) {
    Desktop d;
    d.after = [](ScriptConn& c) { c.putU8(13); };
    ScriptedServer server([&](ScriptConn& c) { ServeDesktop(c, d); });
    make(server.port());
    runUntilShown();
    ASSERT_TRUE(
        PumpUntil([&] { return v->session()->lastKeepAliveRecv.load() != Clock::time_point{}; }));
    const Clock::time_point start = v->session()->lastReadServerMsg;
    auto keepAlives = [&] { return OfType(ClientMessages(server.received()), 13).size(); };

    // The first tick answers at once (never sent before), then one every 15 s.
    tick();
    ASSERT_TRUE(PumpUntil([&] { return keepAlives() == 1; }));
    for (int i = 2; i <= 4; ++i) {
        advanceTo(v->session()->lastKeepAliveSend, 15s);
        tick();
        EXPECT_EQ(keepAlives(), size_t(i - 1)) << "not yet at exactly 15 s";
        clock.advance(1ms);
        tick();
        ASSERT_TRUE(PumpUntil([&] { return keepAlives() == size_t(i); })) << i;
    }
    EXPECT_GE(logCount("disconnected lastKeepAlive"), 1);
    EXPECT_EQ(logCount("disconnected lastRefreshRequest"), 0);
    EXPECT_TRUE(v->isVisible());
    auto reqs = Requests(ClientMessages(server.received()));
    EXPECT_EQ(reqs.size(), 2u) << "no refresh requests while the server sends keep-alives";

    advanceTo(start, 15min);
    tick();
    EXPECT_FALSE(v->closed);
    clock.advance(1ms);
    tick();
    EXPECT_EQ(logCount("disconnected lastReadServerMsg"), 1);
    EXPECT_TRUE(v->readyToFree);
    EXPECT_FALSE(v->isVisible());
}

TEST_F(ViewerFixture, FifteenMinutesOfSilenceCloseEvenWhenRefreshesAreAnswered) {
    // A server that answers nothing but keeps the refresh limit away: each refresh stamp is
    // cleared as if a message had come, but the last message itself grows old.
    Desktop d;
    ScriptedServer server([&](ScriptConn& c) { ServeDesktop(c, d); });
    make(server.port());
    runUntilShown();
    const Clock::time_point start = v->session()->lastReadServerMsg;
    advanceTo(start, 15min + 1ms);
    v->session()->lastRefreshRequest = clock.now();  // just asked: not the refresh limit
    tick();
    EXPECT_EQ(logCount("disconnected lastReadServerMsg"), 1);
    EXPECT_EQ(logCount("disconnected lastRefreshRequest"), 0);
    EXPECT_TRUE(v->readyToFree);
}

TEST_F(ViewerFixture, DroppedSessionReconnectsWithWaitsCounterAndCaption) {
    Desktop d;
    d.name = "Desk  ";
    std::atomic<bool> drop{false};
    d.after = [&](ScriptConn& c) {
        while (!drop) std::this_thread::sleep_for(1ms);
        c.close();
    };
    auto server = std::make_unique<ScriptedServer>([&](ScriptConn& c) { ServeDesktop(c, d); });
    make(server->port(), 3);
    runUntilShown();
    drop = true;
    ASSERT_TRUE(PumpUntil([&] { return v->reConnectReq(); }));
    server.reset();  // from now on no TCP connection can be opened

    const std::vector<std::string> captions = {"Desk - reconnecting ... 3",
                                               "Desk - reconnecting ... 3 ... 2",
                                               "Desk - reconnecting ... 3 ... 2 ... 1"};
    for (size_t i = 0; i < captions.size(); ++i) {
        auto t0 = clock.now();
        tick();
        EXPECT_GE(clock.now() - t0, 2000ms) << i;
        EXPECT_EQ(logCount("viewer canvas inited"), int(i) + 2) << "a new session driver";
        EXPECT_EQ(v->windowTitle().toStdString(), captions[i]);
        EXPECT_EQ(v->reConnectCount(), int(2 - i));
        ASSERT_TRUE(PumpUntil([&] { return v->reConnectReq() || v->closeReq(); })) << i;
        ASSERT_NE(status(), nullptr);
        EXPECT_EQ(status()->form()->windowTitle().toStdString(), "Reconnecting... ");
    }
    EXPECT_FALSE(v->reConnectReq());
    EXPECT_TRUE(v->closeReq());
    EXPECT_EQ(logCount("reconnect_check 3"), 3);
    EXPECT_NE(status()->form()->lblStatus()->text().toStdString().find("VNC connection failed!"),
              std::string::npos);
    // Nothing is still being set up, and there is nothing left to cancel.
    EXPECT_TRUE(status()->form()->lblWait()->text().startsWith("VNC connection failed!\n("));
    EXPECT_EQ(status()->form()->btnCancel()->text(), "Close");

    // The status window shows why; the viewer waits until the user has closed it.
    tick();
    EXPECT_FALSE(v->closed);
    status()->form()->close();
    tick();
    EXPECT_TRUE(v->readyToFree);
    EXPECT_EQ(logCount("reconnect_check 3"), 3);
}

// What a reconnect attempt that reaches the server leads to.
struct ReconnectCase {
    const char* name;
    bool attemptSucceeds;  // else it fails inside the handshake
};

class ViewerReconnectAttempt : public ViewerFixture,
                               public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(ViewerReconnectAttempt, EndsAsTheAttemptDoes) {
    Desktop d;
    std::atomic<bool> drop{false};
    ScriptedServer server([&](ScriptConn& c) {
        if (c.index() == 0) {
            Desktop first = d;
            first.after = [&](ScriptConn& cc) {
                while (!drop) std::this_thread::sleep_for(1ms);
                cc.close();
            };
            ServeDesktop(c, first);
        } else if (GetParam().attemptSucceeds) {
            ServeDesktop(c, d);
        } else {
            c.writeText("RFB 003.008\n");
            c.readText(12);
            c.close();
        }
    });
    make(server.port(), 3);
    runUntilShown();
    drop = true;
    ASSERT_TRUE(PumpUntil([&] { return v->reConnectReq(); }));
    tick();
    EXPECT_EQ(v->windowTitle().toStdString(), "Desk - reconnecting ... 3");
    if (GetParam().attemptSucceeds) {
        ASSERT_TRUE(PumpUntil([&] { return v->session()->imageChanged(); }));
        EXPECT_EQ(v->windowTitle().toStdString(), "Desk");
        tick();
        EXPECT_FALSE(v->closeReq());
        EXPECT_FALSE(v->closed);
        EXPECT_EQ(v->reConnectCount(), 2);
    } else {
        ASSERT_TRUE(PumpUntil([&] { return v->closeReq() || v->reConnectReq(); }));
        EXPECT_TRUE(v->closeReq()) << "a handshake failure is never retried";
        EXPECT_FALSE(v->reConnectReq());
        status()->form()->close();
        tick();
        EXPECT_TRUE(v->readyToFree);
        EXPECT_EQ(server.connections(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Attempts, ViewerReconnectAttempt,
                         ::testing::Values(ReconnectCase{"succeeds", true},
                                           ReconnectCase{"failsInHandshake", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Who ended a running session: the partner's side closing the connection marks the window
// ended by the peer (the main window then names it and offers it again); the admin's own
// Disconnect does not.
TEST_F(ViewerFixture, ASessionClosedByTheServerIsEndedByThePeerDisconnectIsNot) {
    for (bool serverCloses : {true, false}) {
        SCOPED_TRACE(serverCloses ? "server closes" : "admin disconnects");
        Desktop d;
        std::atomic<bool> drop{false};
        d.after = [&](ScriptConn& c) {
            while (!drop) std::this_thread::sleep_for(1ms);
            c.close();
        };
        ScriptedServer server([&](ScriptConn& c) { ServeDesktop(c, d); });
        make(server.port());
        runUntilShown();
        if (serverCloses) {
            drop = true;
            ASSERT_TRUE(PumpUntil([&] { return v->closeReq(); }));
            tick();
        } else {
            v->mnuDisconnectClick();
            drop = true;
        }
        EXPECT_TRUE(v->readyToFree);
        EXPECT_EQ(v->endedByPeer, serverCloses);
    }
}

TEST_F(ViewerFixture, AuthenticationFailureNeverReconnects) {
    ScriptedServer server([](ScriptConn& c) {
        ServeVersion(c, "RFB 003.007\n");
        c.putU8(1);
        c.putU8(2);
        if (c.getU8() != 2) throw ScriptError("client did not choose VNC authentication");
        c.write(Bytes(16, 7));
        c.read(16);
        c.putU32(1);
    });
    make(server.port(), 3);
    v->connection->password = "secret";
    v->promptForPassword = false;  // nobody to ask for another one
    v->connectSession();
    ASSERT_TRUE(PumpUntil([&] { return v->closeReq() || v->reConnectReq(); }));
    EXPECT_TRUE(v->closeReq());
    EXPECT_FALSE(v->reConnectReq());
    ASSERT_NE(status(), nullptr);
    EXPECT_EQ(status()->form()->lblStatus()->text().left(26).toStdString(),
              "VNC authentication failed!");
    EXPECT_TRUE(status()->form()->lblWait()->text().startsWith("VNC authentication failed!\n("));
    EXPECT_EQ(status()->form()->btnCancel()->text(), "Close");
    EXPECT_NE(v->sessionError().find("VNC authentication failed!"), std::string::npos);
    tick();
    EXPECT_FALSE(v->closed);
    status()->form()->close();
    tick();
    EXPECT_TRUE(v->readyToFree);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(v->reConnectCount(), 3);
}

TEST_F(ViewerFixture, FirstConnectionThatCannotOpenIsNeverRetried) {
    make(deadPort(), 3);
    v->connectSession();
    ASSERT_TRUE(PumpUntil([&] { return v->closeReq() || v->reConnectReq(); }));
    auto t0 = clock.now();
    tick();
    EXPECT_EQ(logCount("viewer canvas inited"), 1) << "no new attempt";
    EXPECT_LT(clock.now() - t0, 2000ms) << "no reconnect wait";
    EXPECT_EQ(v->windowTitle().toStdString(), "VNCViewer");
    EXPECT_EQ(v->reConnectCount(), 3);
    EXPECT_TRUE(v->closeReq());
    EXPECT_FALSE(v->closed) << "the status window shows the reason first";
    ASSERT_NE(status(), nullptr);
    status()->form()->close();
    tick();
    EXPECT_TRUE(v->readyToFree);
}

TEST_F(ViewerFixture, CancelInTheStatusWindowClosesWithoutQuestion) {
    // A server that accepts and never speaks: the connection hangs in the handshake.
    ScriptedServer server([](ScriptConn& c) { c.waitClosed(20000); });
    make(server.port());
    v->connectSession();
    ASSERT_NE(status(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return server.connections() == 1; }));
    status()->form()->btnCancel()->click();
    tick();
    EXPECT_TRUE(v->readyToFree);
    EXPECT_EQ(v->closeQuestionBox, nullptr);
    EXPECT_TRUE(server.waitEnded(0, 5000)) << "the connection is closed";
}

// A viewer whose session task can be held inside a call to the window.
class StuckViewer : public ViewerWindow {
public:
    explicit StuckViewer(Clock& c) : ViewerWindow(nullptr, c) {}
    void setClipboardText(const std::string&) override {
        entered = true;
        while (!release) std::this_thread::sleep_for(2ms);
    }
    std::atomic<bool> entered{false}, release{false};
};

class ViewerTeardown : public ViewerFixture {
protected:
    // A session whose server sends a clipboard text right after the first picture.
    StuckViewer& start(Clock& c, ScriptedServer& server) {
        auto* stuck = new StuckViewer(c);
        v.reset(stuck);
        v->watchdogTimer->setInterval(3600 * 1000);
        v->connection->address = "127.0.0.1";
        v->connection->port = server.port();
        v->connection->secureVnc = false;
        v->connection->colorModel = C24bit;
        return *stuck;
    }
    static Desktop clipboardDesktop() {
        Desktop d;
        d.after = [](ScriptConn& c) {
            c.putU8(3);  // ServerCutText "x"
            c.write(Bytes(3, 0));
            c.putU32(1);
            c.writeText("x");
        };
        return d;
    }
};

TEST_F(ViewerTeardown, StuckSessionTaskIsLeftAfterThreeSecondsWithThreeDots) {
    Desktop d = clipboardDesktop();
    ScriptedServer server([&](ScriptConn& c) { ServeDesktop(c, d); });
    StuckViewer& stuck = start(clock, server);
    runUntilShown();
    ASSERT_TRUE(PumpUntil([&] { return stuck.entered.load(); }));

    auto t0 = clock.now();
    v->mnuDisconnectClick();
    auto waited = clock.now() - t0;
    EXPECT_TRUE(v->readyToFree);
    EXPECT_FALSE(v->isVisible());
    EXPECT_EQ(v->mnuDisconnect->text().toStdString(), "Disconnect...");
    EXPECT_GE(waited, 3000ms);
    EXPECT_LE(waited, 3100ms);
    EXPECT_FALSE(v->session()->isTaskComplete());
    EXPECT_EQ(v->closeQuestionBox, nullptr) << "Disconnect asks nothing";
    stuck.release = true;
}

TEST_F(ViewerTeardown, EndingSessionTaskIsWaitedFor) {
    // Real time here: the task ends on its own thread while the window waits for it.
    Desktop d = clipboardDesktop();
    ScriptedServer server([&](ScriptConn& c) { ServeDesktop(c, d); });
    StuckViewer& stuck = start(Clock::system(), server);
    stuck.release = true;
    runUntilShown();
    ASSERT_TRUE(PumpUntil([&] { return stuck.entered.load(); }));
    v->mnuDisconnectClick();
    EXPECT_TRUE(v->readyToFree);
    EXPECT_TRUE(v->session()->isTaskComplete());
    EXPECT_FALSE(v->isVisible());
    EXPECT_TRUE(server.waitEnded(0, 5000));
}
