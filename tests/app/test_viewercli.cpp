// "pelorin view": the options reach the session, closing the window ends the program, and a
// failed session ends it with the error.
#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QTimer>

#include "app/ViewerCli.h"
#include "ui/StatusWindow.h"
#include "ui/UiUtils.h"
#include "viewer/ViewerTestSupport.h"

namespace {
// Gives the first visible top-level widget of type T, or nullptr; hidden windows of that type are
// skipped, so a window that was closed is not found again.
template <class T>
T* visibleTopLevel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
    return nullptr;
}

// Runs runViewer while act is polled from its event loop until it returns true.
int runViewer(const CliOptions& o, std::function<bool()> act, std::string& err) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (act()) poll.stop();
    });
    // act runs every 20 ms inside runViewer's event loop and returns true once it has done its
    // part; after that it is not called again.
    poll.start(20);
    // stderr is captured for the whole run, so a test can look for the failure reason in it.
    testing::internal::CaptureStderr();
    int rc = runViewer(o);
    err = testing::internal::GetCapturedStderr();
    // The viewer ended "the application"; this test program goes on.
    setAppShuttingDown(false);
    QApplication::setQuitOnLastWindowClosed(true);
    return rc;
}
}  // namespace

// color and encoding go into CliOptions; bitsPerPixel and firstEncoding are what the client must
// send in its first pixel-format and encodings messages, and encoding -1 leaves the choice to the
// viewer.
struct CliCase {
    const char* name;
    const char* color;
    int encoding;
    int bitsPerPixel;
    int firstEncoding;
};

class ViewCommand : public ::testing::TestWithParam<CliCase> {};

TEST_P(ViewCommand, OpensTheDesktopWithTheOptionsAndEndsWhenClosed) {
    // After the handshake the fake desktop answers every full update request, so the session gets
    // a first image.
    Desktop d;
    d.after = [&](ScriptConn& c) { AnswerFullRequests(c, d); };
    ScriptedServer server([&](ScriptConn& c) { ServeDesktop(c, d); });
    CliOptions o;
    o.command = "view";
    o.host = "127.0.0.1";
    o.port = server.port();
    o.color = GetParam().color;
    o.encoding = GetParam().encoding;
    std::string caption;
    std::string err;
    int rc = runViewer(
        o,
        [&] {
            ViewerWindow* v = visibleTopLevel<ViewerWindow>();
            // act waits for the first image, then records the caption and disconnects through the
            // menu action; with quitOnClose set, this ends runViewer with 0.
            if (!v || !v->session() || !v->session()->imageChanged()) return false;
            caption = v->windowTitle().toStdString();
            EXPECT_TRUE(v->quitOnClose);
            EXPECT_EQ(v->reConnectMax(), 3);
            v->mnuDisconnectClick();
            return true;
        },
        err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(caption, "Desk");
    auto msgs = ClientMessages(server.received());
    // RFB client message type 0 is SetPixelFormat and 2 is SetEncodings; the body starts after the
    // type byte, so three padding bytes precede the bits-per-pixel byte at body[3].
    auto formats = OfType(msgs, 0);
    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(formats[0].body[3], GetParam().bitsPerPixel);
    auto encs = OfType(msgs, 2);
    ASSERT_FALSE(encs.empty());
    const Bytes& e = encs[0].body;
    // The first encoding sits big-endian in body[3..6]; the top byte is widened to uint32_t before
    // shifting so the shift into bit 31 stays defined, and the cast to int32_t lets negative
    // pseudo-encodings compare correctly.
    EXPECT_EQ(int32_t(uint32_t(e[3]) << 24 | e[4] << 16 | e[5] << 8 | e[6]),
              GetParam().firstEncoding);
    // waitEnded(0, 5000) waits up to 5 s for the first connection to close, so the disconnect must
    // reach the server.
    EXPECT_TRUE(server.waitEnded(0, 5000));
}

INSTANTIATE_TEST_SUITE_P(Options, ViewCommand,
                         ::testing::Values(CliCase{"defaults", "C24bit", -1, 32, 16},
                                           CliCase{"c256Hextile", "C256", 5, 8, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ViewCommandFailure, EndsWithTheErrorOnceTheStatusWindowIsClosed) {
    // The server speaks RFB 3.7: it offers one security type, VNC authentication (2), reads the
    // choice, sends a 16-byte challenge, reads the 16-byte response and answers 1, failure,
    // whatever the password.
    ScriptedServer server([](ScriptConn& c) {
        ServeVersion(c, "RFB 003.007\n");
        c.putU8(1);
        c.putU8(2);
        c.getU8();
        c.write(Bytes(16, 1));
        c.read(16);
        c.putU32(1);
    });
    CliOptions o;
    o.command = "view";
    o.host = "127.0.0.1";
    o.port = server.port();
    o.password = "wrong";
    std::string err;
    bool prompted = false;
    int rc = runViewer(
        o,
        [&] {
            // The user declines to try another password.
            if (QInputDialog* ask = visibleTopLevel<QInputDialog>()) {
                prompted = true;
                ask->reject();
                return false;
            }
            StatusWindow* s = visibleTopLevel<StatusWindow>();
            // The label says "failed" once the session has given up; only then is the window
            // closed.
            if (!s || !s->lblStatus()->text().contains("failed")) return false;
            s->close();
            return true;
        },
        err);
    EXPECT_TRUE(prompted);
    // A failed session ends the program with 1.
    EXPECT_EQ(rc, 1);
    // Qt's own notes may share stderr with it.
    EXPECT_NE(err.find("VNC authentication failed!\nVNC authentication: failed\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(server.connections(), 1) << "an authentication failure is not retried";
}

// Every way a view can fail ends the program with 1 and the reason on stderr, whether the user
// closes the status window or presses its Cancel.
TEST(ViewCommandFailure, EveryKindOfFailureExitsOneWithTheReason) {
    // A loopback listener is opened only to obtain a free port and closed at once, so nothing
    // listens on deadPort.
    int deadPort = 0;
    ::close(testnet::listenLoopback(deadPort));
    ScriptedServer dropsAfterVersion([](ScriptConn& c) { ServeVersion(c, "RFB 003.008\n"); });
    // Follows RFB 3.8 for a refusal: zero security types, then a 32-bit length and the reason
    // text, which the viewer must pass on to stderr.
    ScriptedServer refuses([](ScriptConn& c) {
        ServeVersion(c, "RFB 003.008\n");
        c.putU8(0);  // no security types: the reason follows
        const std::string why = "Too many security failures";
        c.putU32(uint32_t(why.size()));
        c.write(Bytes(why.begin(), why.end()));
    });
    // The unknown host uses the .invalid top-level domain, which never resolves; cancel picks the
    // Cancel button or closing the window.
    struct Case {
        const char* name;
        std::string host;
        int port;
        bool cancel;  // the Cancel button, else closing the window
        const char* reason;
    } cases[] = {
        {"nothing listening, Cancel", "127.0.0.1", deadPort, true, "Cannot connect to"},
        {"nothing listening, closed", "127.0.0.1", deadPort, false, "Cannot connect to"},
        {"unknown host", "no-such-host.invalid", 5900, true, "Host not found"},
        {"server ends the handshake", "127.0.0.1", dropsAfterVersion.port(), true,
         "VNC connection failed!"},
        {"server refuses", "127.0.0.1", refuses.port(), true, "Too many security failures"},
    };
    // Each case runs its own runViewer with fresh CliOptions, and SCOPED_TRACE names the case in
    // any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliOptions o;
        o.command = "view";
        o.host = c.host;
        o.port = c.port;
        std::string err;
        int rc = runViewer(
            o,
            [&] {
                StatusWindow* s = visibleTopLevel<StatusWindow>();
                if (!s || !s->lblStatus()->text().contains("failed")) return false;
                if (c.cancel)
                    s->btnCancel()->click();
                else
                    s->close();
                return true;
            },
            err);
        EXPECT_EQ(rc, 1);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
}

TEST(ViewCommandFailure, CancelWhileConnectingExitsOne) {
    // A server that accepts and then says nothing: the user gives up waiting.
    ScriptedServer silent([](ScriptConn& c) { c.read(1); });
    // The server's read(1) blocks because the client sends nothing before the server's version, so
    // the handshake never starts.
    CliOptions o;
    o.command = "view";
    o.host = "127.0.0.1";
    o.port = silent.port();
    std::string err;
    int rc = runViewer(
        o,
        [&] {
            StatusWindow* s = visibleTopLevel<StatusWindow>();
            // Cancel is pressed only once the server has accepted, so it interrupts a connection
            // in progress.
            if (!s || silent.connections() < 1) return false;
            s->btnCancel()->click();
            return true;
        },
        err);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("Connection cancelled."), std::string::npos) << err;
}
