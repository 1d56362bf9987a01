// The viewer window's session against TigerVNC's Xvnc as a user meets it: a quiet desktop that
// stays connected, a server that dies, a password asked for and typed again, and the clipboard
// both ways.
#include <gtest/gtest.h>

#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "peers/PeerServers.h"
#include "peers/XEventLog.h"
#include "ui/UiUtils.h"
#include "viewer/ViewerTestSupport.h"

namespace {

using namespace std::chrono_literals;

class ViewerOnXvnc : public ViewerFixture {
protected:
    void TearDown() override {
        ViewerFixture::TearDown();
        server.reset();
    }
    std::unique_ptr<PeerServer> server;
};

TEST_F(ViewerOnXvnc, AQuietDesktopStaysConnectedAndAKilledServerEndsTheSession) {
    server = StartXvnc();
    make(server->port());
    // A read time-out far below the quiet time: it must not reach the running session.
    v->readTimeoutMs = 2000;
    runUntilShown();
    SessionDriver* c = v->session();

    // Real time with nothing changing on the screen.
    PumpUntil([] { return false; }, 4000);
    EXPECT_FALSE(v->closeReq());
    EXPECT_FALSE(v->reConnectReq());
    EXPECT_FALSE(c->engine()->isClosed());

    // Twenty minutes on the watchdog's clock: every probe is answered by the quiet server.
    for (int i = 0; i < 80; ++i) {
        clock.advance(16s);
        tick();
        // The answer to the probe is stamped with the clock's new time.
        ASSERT_TRUE(PumpUntil([&] {
            return c->lastReadServerMsg.load() == clock.now() &&
                   c->lastRefreshRequest.load() == Clock::time_point{};
        })) << "probe "
            << i << " not answered";
    }
    tick();
    EXPECT_FALSE(v->closed);
    EXPECT_EQ(logCount("disconnected"), 0) << log();

    server->stop();
    ASSERT_TRUE(PumpUntil([&] { return v->closeReq(); }, 20000));
    EXPECT_NE(v->sessionError().find("VNC connection failed!"), std::string::npos)
        << v->sessionError();
}

// Answers each password prompt with the next of answers; records the prompts' texts.
class PromptAnswers {
public:
    explicit PromptAnswers(std::vector<QString> answers) : answers_(std::move(answers)) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* d = qobject_cast<QInputDialog*>(w);
                if (!d || !d->isVisible() || d->objectName() != "passwordPrompt") continue;
                texts.push_back(d->labelText());
                echo.push_back(d->textEchoMode());
                if (texts.size() > answers_.size()) {
                    d->reject();
                } else {
                    d->setTextValue(answers_[texts.size() - 1]);
                    d->accept();
                }
            }
        });
        timer_.start();
    }
    std::vector<QString> texts;
    std::vector<QLineEdit::EchoMode> echo;

private:
    std::vector<QString> answers_;
    QTimer timer_;
};

TEST_F(ViewerOnXvnc, APasswordIsAskedForMaskedAndMayBeTypedAgain) {
    server = StartXvnc({.password = "s3cret"});
    make(server->port());
    PromptAnswers answers({"wrong", "s3cret"});
    v->connectSession();
    ASSERT_TRUE(PumpUntil([&] { return v->isVisible() && v->session()->imageChanged(); }, 30000))
        << log();
    ASSERT_EQ(answers.texts.size(), 2u);
    EXPECT_TRUE(answers.texts[0].contains("asks for a password")) << answers.texts[0].toStdString();
    // The second prompt says why the first password did not do.
    EXPECT_TRUE(answers.texts[1].contains("Authentication failure"))
        << answers.texts[1].toStdString();
    EXPECT_EQ(answers.echo[0], QLineEdit::Password);
    EXPECT_EQ(v->connection->password, "s3cret");
    EXPECT_TRUE(v->sessionError().empty());
}

TEST_F(ViewerOnXvnc, DecliningThePasswordPromptEndsWithAnAuthenticationFailure) {
    server = StartXvnc({.password = "s3cret"});
    make(server->port(), 3);
    PromptAnswers answers({});
    v->connectSession();
    ASSERT_TRUE(PumpUntil([&] { return v->closeReq() || v->reConnectReq(); }, 30000));
    EXPECT_TRUE(v->closeReq()) << "an authentication failure is not retried";
    EXPECT_EQ(answers.texts.size(), 1u);
    EXPECT_NE(v->sessionError().find("VNC authentication failed!"), std::string::npos)
        << v->sessionError();
}

// xclip on the server's display.
QString runXclip(int display, const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start("xclip", QStringList{"-display", ":" + QString::number(display)} + args);
    if (!p.waitForStarted(10000)) return "(xclip did not start)";
    if (!input.isNull()) {
        p.write(input);
        p.closeWriteChannel();
    }
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

TEST_F(ViewerOnXvnc, TheClipboardGoesBothWays) {
    server = StartXvnc({"", 640, 480, 24, "pelorin:1 (clipboard)"});
    make(server->port());
    runUntilShown();
    v->activateWindow();

    // Copied here, pasted there: Ctrl+V in the viewer hands the text over first.
    setSystemClipboardText("copied locally");
    auto key = [&](bool press, int qtKey, Qt::KeyboardModifiers mods, quint32 scan, quint32 sym,
                   const char* text) {
        QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, qtKey, mods, scan, sym, 0,
                    QString::fromUtf8(text));
        QApplication::sendEvent(v.get(), &e);
    };
    key(true, Qt::Key_Control, {}, 37, 0xFFE3, "");
    key(true, Qt::Key_V, Qt::ControlModifier, 55, 'v', "\x16");
    key(false, Qt::Key_V, Qt::ControlModifier, 55, 'v', "\x16");
    key(false, Qt::Key_Control, Qt::ControlModifier, 37, 0xFFE3, "");
    QString remote;
    EXPECT_TRUE(PumpUntil(
        [&] {
            remote = runXclip(server->display(), {"-o", "-selection", "clipboard"});
            return remote == "copied locally";
        },
        20000))
        << remote.toStdString();

    // Copied there, here to paste.
    QProcess owner;
    owner.start("xclip", {"-display", ":" + QString::number(server->display()), "-quiet", "-i",
                          "-selection", "clipboard"});
    ASSERT_TRUE(owner.waitForStarted(10000));
    owner.write("copied remotely");
    owner.closeWriteChannel();
    EXPECT_TRUE(PumpUntil([&] { return systemClipboardText() == "copied remotely"; }, 20000))
        << systemClipboardText().toStdString();
    owner.kill();
    owner.waitForFinished(5000);

    // Copied in another program, then back to the viewer: the remote side has it without a
    // Ctrl+V, for pasting by its own menu.
    QEvent away(QEvent::WindowDeactivate);
    QApplication::sendEvent(v.get(), &away);
    setSystemClipboardText("copied in another program");
    clock.advance(2s);
    QEvent back(QEvent::WindowActivate);
    QApplication::sendEvent(v.get(), &back);
    EXPECT_TRUE(PumpUntil(
        [&] {
            remote = runXclip(server->display(), {"-o", "-selection", "clipboard"});
            return remote == "copied in another program";
        },
        20000))
        << remote.toStdString();
}

TEST_F(ViewerOnXvnc, TheRemoteCursorShapeIsTheLocalCursorOverThePicture) {
    server = StartXvnc();
    // An arrow on the root window, from the cursor font.
    QProcess xsetroot;
    xsetroot.start("xsetroot", {"-display", ":" + QString::number(server->display()),
                                "-cursor_name", "left_ptr"});
    ASSERT_TRUE(xsetroot.waitForFinished(20000));
    make(server->port());
    runUntilShown();
    // TigerVNC draws the cursor into the picture (and sends an empty shape) while the pointer
    // is where this client did not put it; it hands the shape over once we move it.
    QImage shape;
    QPoint hot;
    QTest::mouseMove(v->scrollArea->viewport(), QPoint(100, 80));
    clock.advance(1s);
    QTest::mouseMove(v->scrollArea->viewport(), QPoint(101, 81));
    ASSERT_TRUE(
        PumpUntil([&] { return v->session()->cursorShape(shape, hot) && !shape.isNull(); }, 20000))
        << v->session()->cursorShapeCount() << " shapes\n"
        << log();
    EXPECT_LE(shape.width(), 64);
    EXPECT_TRUE(QRect(QPoint(0, 0), shape.size()).contains(hot));
    // Some of it is drawn and some transparent: a mask was applied.
    int opaque = 0, clear = 0;
    for (int y = 0; y < shape.height(); ++y)
        for (int x = 0; x < shape.width(); ++x) (qAlpha(shape.pixel(x, y)) ? opaque : clear)++;
    EXPECT_GT(opaque, 0);
    EXPECT_GT(clear, 0);
    ASSERT_TRUE(PumpUntil([&] { return v->desktopView->cursor().shape() == Qt::BitmapCursor; }));
    EXPECT_EQ(v->desktopView->cursor().hotSpot(), hot);
    EXPECT_EQ(v->desktopView->cursor().pixmap().size(), shape.size());
}

TEST_F(ViewerOnXvnc, EdgePanningReachesTheFarCornerOfALargeDesktop) {
    server = StartXvnc({"", 2560, 1440, 24, "pelorin:1 (large)"});
    xevlog::XEventLog xlog(server->display());
    std::string size;
    ASSERT_TRUE(xlog.waitReady(size)) << xlog.history();
    make(server->port());
    v->connection->scaleMode = 1;
    runUntilShown();
    v->resize(1280, 720);
    v->mnuScaleOriginClick();
    ASSERT_TRUE(PumpUntil([&] { return v->size() == QSize(1280, 720); }));
    QScrollArea* box = v->scrollArea;
    // The way to every part is visible: scroll bars.
    ASSERT_TRUE(PumpUntil([&] {
        return box->horizontalScrollBar()->isVisible() && box->verticalScrollBar()->isVisible();
    }));
    QWidget* view = box->viewport();
    const QPoint corner(view->width() - 1, view->height() - 1);

    // The pointer comes to rest in the bottom-right corner; the view pans on by itself.
    QTest::mouseMove(view, corner - QPoint(40, 40));
    QTest::mouseMove(view, corner);
    ASSERT_TRUE(PumpUntil(
        [&] {
            clock.advance(200ms);  // lets the pointer position follow the view
            return box->horizontalScrollBar()->value() == box->horizontalScrollBar()->maximum() &&
                   box->verticalScrollBar()->value() == box->verticalScrollBar()->maximum();
        },
        20000))
        << box->horizontalScrollBar()->value() << " " << box->verticalScrollBar()->value();
    EXPECT_EQ(box->horizontalScrollBar()->maximum(), 2560 - view->width());
    EXPECT_EQ(box->verticalScrollBar()->maximum(), 1440 - view->height());

    // A click there lands on the desktop's far corner.
    clock.advance(5s);
    QTest::mouseClick(view, Qt::LeftButton, {}, corner);
    std::optional<xevlog::Seen> press = xlog.nextButton();
    ASSERT_TRUE(press) << xlog.history();
    EXPECT_EQ(press->kind, "ButtonPress");
    EXPECT_EQ(press->x, 2559);
    EXPECT_EQ(press->y, 1439);
}

}  // namespace
