// "pelorin view": the options reach the session, closing the window ends the program, and a
// failed session ends it with the error.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "app/ViewerCli.h"
#include "ui/UiUtils.h"
#include "ui/frmStatus.h"
#include "viewer/ViewerTestSupport.h"

namespace {
template <class T>
T* visibleTopLevel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
    return nullptr;
}

// Runs RunViewer while act is polled from its event loop until it returns true.
int runViewer(const CliOptions& o, std::function<bool()> act, std::string& err) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (act()) poll.stop();
    });
    poll.start(20);
    testing::internal::CaptureStderr();
    int rc = RunViewer(o);
    err = testing::internal::GetCapturedStderr();
    // The viewer ended "the application"; this test program goes on.
    SetAppShuttingDown(false);
    QApplication::setQuitOnLastWindowClosed(true);
    return rc;
}
}  // namespace

struct CliCase {
    const char* name;
    const char* color;
    int encoding;
    int bitsPerPixel;
    int firstEncoding;
};

class ViewCommand : public ::testing::TestWithParam<CliCase> {};

TEST_P(ViewCommand, OpensTheDesktopWithTheOptionsAndEndsWhenClosed) {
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
            TfrmViewer* v = visibleTopLevel<TfrmViewer>();
            if (!v || !v->VncCanvas || !v->VncCanvas->FImageChanged) return false;
            caption = v->windowTitle().toStdString();
            EXPECT_TRUE(v->Close_app);
            EXPECT_EQ(v->ReConnectMax, 3);
            v->mnuDisconnectClic();
            return true;
        },
        err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(caption, "Desk");
    auto msgs = ClientMessages(server.received());
    auto formats = OfType(msgs, 0);
    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(formats[0].body[3], GetParam().bitsPerPixel);
    auto encs = OfType(msgs, 2);
    ASSERT_FALSE(encs.empty());
    const TBytes& e = encs[0].body;
    EXPECT_EQ(int32_t(uint32_t(e[3]) << 24 | e[4] << 16 | e[5] << 8 | e[6]),
              GetParam().firstEncoding);
    EXPECT_TRUE(server.waitEnded(0, 5000));
}

INSTANTIATE_TEST_SUITE_P(Options, ViewCommand,
                         ::testing::Values(CliCase{"defaults", "C24bit", -1, 32, 16},
                                           CliCase{"c256Hextile", "C256", 5, 8, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ViewCommandFailure, EndsWithTheErrorOnceTheStatusWindowIsClosed) {
    ScriptedServer server([](ScriptConn& c) {
        ServeVersion(c, "RFB 003.007\n");
        c.putU8(1);
        c.putU8(2);
        c.getU8();
        c.write(TBytes(16, 1));
        c.read(16);
        c.putU32(1);
    });
    CliOptions o;
    o.command = "view";
    o.host = "127.0.0.1";
    o.port = server.port();
    o.password = "wrong";
    std::string err;
    int rc = runViewer(
        o,
        [&] {
            TfrmStatus* s = visibleTopLevel<TfrmStatus>();
            if (!s || !s->lblStatus()->text().contains("failed")) return false;
            s->close();
            return true;
        },
        err);
    EXPECT_EQ(rc, 1);
    // Qt's own notes may share stderr with it.
    EXPECT_NE(err.find("VNC authentication failed!\nVNC authentication: failed\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(server.connections(), 1) << "an authentication failure is not retried";
}
