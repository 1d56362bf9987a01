// The Linux user side on Wayland desktops, every part a real process. On a headless sway (a
// wlroots compositor) `pelorin share` serves the desktop through the companion and wayvnc: the
// admin's picture by number equals sway's own screenshot (grim) pixel for pixel, keys typed in
// the admin's viewer reach a Wayland client (wev), file transfer is answered "not offered" and
// the session stays up, the clipboard goes both ways, the admin's chat reaches the user side, a
// wrong admin key is refused, and the session's end ends the user side. A Wayland desktop without
// the wlroots protocols (weston, as GNOME and KDE) gets the clear message and no number. The
// compositor runs outside the test's network namespace (as an unprivileged user, which the
// namespace could not switch to); the case itself runs inside.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <regex>

#include "chat/ChatWindow.h"
#include "directory/DirectoryClient.h"
#include "directory/DirectoryClientLink.h"
#include "directory/MainWindow.h"
#include "directory/ServeCheck.h"
#include "ftp/FtpViewerLink.h"
#include "rfb/SecureVncServerSide.h"
#include "services/e2e/AdminWindow.h"
#include "services/e2e/ByIdFixture.h"
#include "support/HeadlessCompositor.h"
#include "support/PelorinCli.h"
#include "ui/UiUtils.h"
#include "viewer/gui/ViewerWindow.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kSocketVariable = "PELORIN_TEST_WAYLAND";

std::unique_ptr<HeadlessCompositor> StartSway() {
    return std::make_unique<HeadlessCompositor>(
        std::vector<std::string>{"sway", "-c", "sway.cfg"},
        std::vector<std::string>{"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                                 "WLR_RENDERER=pixman"},
        "wayland-1",
        std::vector<std::pair<std::string, std::string>>{
            {"sway.cfg",
             "output HEADLESS-1 resolution 400x300 bg #336699 solid_color\n"
             "seat * hide_cursor 1\ndefault_border pixel 3\nclient.focused #ff8800 #ff8800 #ffffff "
             "#ff8800 "
             "#ff8800\n"}});
}

// Weston offers none of the wlroots protocols, as GNOME's and KDE's compositors do not.
std::unique_ptr<HeadlessCompositor> StartGnomeLike() {
    return std::make_unique<HeadlessCompositor>(
        std::vector<std::string>{"weston", "--backend=headless-backend.so", "--socket=wayland-1",
                                 "--no-config"},
        std::vector<std::string>{}, "wayland-1");
}

class OnWayland : public ByIdFixture {
protected:
    OnWayland() : ByIdFixture("wayland") {}
    void SetUp() override {
        ByIdFixture::SetUp();
        if (!InOwnNetwork()) return;
        // The session of a desktop user: Wayland only, no X display.
        setenv("WAYLAND_DISPLAY", std::getenv(kSocketVariable), 1);
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        unsetenv("DISPLAY");
    }
    // Outside the namespace: the compositor runs for the case, run again inside.
    void runOn(std::unique_ptr<HeadlessCompositor> c, bool skipWhenItCannotStart) {
        if (!c->started()) {
            if (skipWhenItCannotStart) GTEST_SKIP() << "sway cannot start here: " << c->why();
            FAIL() << c->why();
        }
        setenv(kSocketVariable, c->socket().c_str(), 1);
        RunInOwnNetwork();
        unsetenv(kSocketVariable);
    }
    // sway's own picture of its screen, the pointer drawn in as wayvnc has it; taken until two
    // in a row agree, so that a window still being drawn does not count.
    QImage grim() {
        const QString png = QString::fromStdString(home + "/grim.png");
        QImage last;
        for (int i = 0; i < 100; i++) {
            QProcess p;
            p.start("grim", {"-c", png});
            EXPECT_TRUE(p.waitForFinished(30000) && p.exitCode() == 0)
                << p.readAllStandardError().toStdString();
            QImage shot = QImage(png).convertToFormat(QImage::Format_RGB32);
            if (!shot.isNull() && shot == last) return shot;
            last = shot;
            QThread::msleep(100);
        }
        ADD_FAILURE() << "grim's pictures do not settle";
        return last;
    }
    // A Wayland client that logs its key events, with the keyboard focus once it is shown.
    std::unique_ptr<ServiceProcess> startWev() {
        auto wev = std::make_unique<ServiceProcess>(
            std::vector<std::string>{"/usr/bin/stdbuf", "-oL", "/usr/bin/wev"});
        // Shown and active: the compositor's second configure.
        EXPECT_FALSE(wev->waitForLine("activated", 30000).empty()) << wev->output();
        return wev;
    }
};

void ExpectSamePicture(const QImage& got, const QImage& want) {
    ASSERT_EQ(got.size(), want.size());
    const QImage a = got.convertToFormat(QImage::Format_RGB32);
    int wrong = 0;
    std::string first;
    for (int y = 0; y < a.height(); y++)
        for (int x = 0; x < a.width(); x++)
            if ((a.pixel(x, y) & 0xFFFFFF) != (want.pixel(x, y) & 0xFFFFFF) && wrong++ == 0)
                first = std::to_string(x) + "," + std::to_string(y);
    EXPECT_EQ(wrong, 0) << "first difference at " << first;
}

TEST_F(OnWayland, TheAdminsPictureByNumberIsSwaysOwnAndTheSessionsEndEndsTheUserSide) {
    if (!InOwnNetwork()) return runOn(StartSway(), true);
    auto wev = startWev();
    const std::string number = startShare("", {"--sessions", "2"});
    ASSERT_FALSE(number.empty());

    // wayvnc has no file transfer: the command line says so plainly, and that session ends.
    CliRun files = RunPelorin(QStringList{"files", "--id", QString::fromStdString(number), "ls"} +
                              dirArgs(dirKey));
    EXPECT_EQ(files.exitCode, 1) << files.err;
    EXPECT_NE(files.err.find("File transfer is not offered by this desktop."), std::string::npos)
        << files.err;
    ASSERT_FALSE(share->waitForLine("Waiting for the next one under " + number, 60000).empty())
        << share->output();

    const std::string png = home + "/shot.png";
    CliRun r = RunPelorin(QStringList{"snapshot", "--id", QString::fromStdString(number),
                                      QString::fromStdString(png), "--color", "C24bit"} +
                          dirArgs(dirKey));
    ASSERT_EQ(r.exitCode, 0) << r.err << "\nshare:\n" << share->output();
    expectShareEnds();
    ExpectSamePicture(QImage(QString::fromStdString(png)), grim());
    // Its number was given up with it.
    CliRun again = RunPelorin(QStringList{"snapshot", "--id", QString::fromStdString(number),
                                          QString::fromStdString(home + "/again.png")} +
                              dirArgs(dirKey, 20));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("Sorry, this connection ID is invalid."), std::string::npos)
        << again.err;
}

// Someone with the number but another key than the one the user side was given: the
// companion refuses them before wayvnc sees a byte, and the user side ends.
TEST_F(OnWayland, AWrongAdminKeyIsRefused) {
    if (!InOwnNetwork()) return runOn(StartSway(), true);
    const std::string number = startShare("");
    ASSERT_FALSE(number.empty());
    SecureVncRsaKey asked = generateRsaKey2048(), held = generateRsaKey2048();
    std::string hex;
    for (uint8_t b : asked.publicDer) hex += QByteArray(1, char(b)).toHex().toUpper().toStdString();
    ASSERT_EQ(requestSessionAs(number, hex), "ID_OK");
    ASSERT_FALSE(repeater->waitForLine("waits for number " + number, 60000).empty())
        << repeater->output() << share->output();
    CliRun r = snapshotWithKey(number, held, home + "/in.png");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("The partner did not accept our key"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home + "/in.png"));
    expectShareEnds(1);
}

// The admin's main window by number: keys typed in its viewer arrive at a Wayland client as
// keysyms; file transfer is answered "not offered by this desktop" and the session goes on; the
// clipboard goes both ways; the picture is sway's own; the chat reaches the user side; closing
// the viewer ends the user side.
TEST_F(OnWayland, TheAdminsViewerTypesIntoAWaylandClientAndIsToldFileTransferIsNotOffered) {
    if (!InOwnNetwork()) return runOn(StartSway(), true);
    auto wev = startWev();
    const std::string number = startShare("");
    ASSERT_FALSE(number.empty());

    installFileTransferWindow();
    {
        AdminWindow a(directoryConfig());
        MainWindow& admin = *a.window;
        std::vector<QPointer<ViewerWindow>>& viewers = a.viewers;
        const QStringList& boxes = a.boxes;
        admin.show();
        ASSERT_TRUE(waitForEvents([&] { return !admin.serviceRepeater.empty(); }))
            << boxes.join("|").toStdString();
        admin.numberEdit->setText(QString::fromStdString(number));
        admin.connectToPartner();
        ASSERT_TRUE(waitForEvents([&] { return !viewers.empty(); }))
            << boxes.join("|").toStdString();
        ASSERT_TRUE(waitForEvents([&] { return !viewers[0] || viewers[0]->isVisible(); }, 120000))
            << share->output();
        ASSERT_TRUE(viewers[0]) << boxes.join("|").toStdString() << share->output();
        ViewerWindow* v = viewers[0];
        v->keyScheme = NativeKeyScheme::Xkb;

        auto type = [&](int qtKey, const char* text, quint32 scan, quint32 keysym) {
            for (bool press : {true, false}) {
                QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, qtKey, Qt::NoModifier,
                            scan, keysym, 0, QString::fromUtf8(text));
                QApplication::sendEvent(v, &e);
            }
        };
        auto pressed = [&](const std::string& sym) {
            return std::regex_search(wev->output(),
                                     std::regex("state: 1 \\(pressed\\)\\s*\\n\\s*sym: " + sym));
        };
        // wayvnc's keyboard appears to the client with the first key.
        type(Qt::Key_P, "p", 33, 'p');
        EXPECT_TRUE(waitForEvents([&] { return pressed("p"); })) << wev->output();

        // File transfer: the window says so instead of waiting, and the session stays up.
        QString shown;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    shown = box->text();
                    box->accept();
                }
        });
        closer.start(50);
        v->mnuFileTransferClick();
        EXPECT_TRUE(waitForEvents([&] { return !shown.isEmpty(); }, 30000));
        EXPECT_EQ(shown, "File transfer is not offered by this desktop.");
        closer.stop();
        // Closed, it gives the keys back to the viewer, whose session goes on.
        if (QPointer<QWidget> w = v->fileTransferWindow()) w->close();
        ASSERT_TRUE(waitForEvents([&] { return !v->ftpWindowActive(); }));
        type(Qt::Key_Q, "q", 24, 'q');
        EXPECT_TRUE(waitForEvents([&] { return pressed("q"); })) << wev->output();
        ASSERT_TRUE(viewers[0]);
        EXPECT_TRUE(share->running()) << share->output();

        // The clipboard both ways, through wayvnc and the compositor's data-control protocol:
        // copied on sway, here to paste ...
        ServiceProcess copier({"/usr/bin/wl-copy", "--foreground", "copied on sway"});
        EXPECT_TRUE(waitForEvents([&] { return systemClipboardText() == "copied on sway"; }, 30000))
            << systemClipboardText().toStdString();
        // ... and copied here, pasted there: Ctrl+V in the viewer hands the text over first.
        setSystemClipboardText("copied by the admin");
        auto key = [&](bool press, int qtKey, Qt::KeyboardModifiers mods, quint32 scan, quint32 sym,
                       const char* text) {
            QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, qtKey, mods, scan, sym, 0,
                        QString::fromUtf8(text));
            QApplication::sendEvent(v, &e);
        };
        key(true, Qt::Key_Control, {}, 37, 0xFFE3, "");
        key(true, Qt::Key_V, Qt::ControlModifier, 55, 'v', "\x16");
        key(false, Qt::Key_V, Qt::ControlModifier, 55, 'v', "\x16");
        key(false, Qt::Key_Control, Qt::ControlModifier, 37, 0xFFE3, "");
        QString pasted;
        EXPECT_TRUE(waitForEvents(
            [&] {
                QProcess paste;
                paste.start("wl-paste", {"--no-newline"});
                paste.waitForFinished(10000);
                pasted = QString::fromUtf8(paste.readAllStandardOutput());
                return pasted == "copied by the admin";
            },
            30000))
            << pasted.toStdString();

        // The viewer's picture is the compositor's own, once the updates have come in.
        const QImage screen = grim();
        auto framebuffer = [&] {
            std::lock_guard<std::mutex> g(v->session()->framebufferLock());
            return v->session()->framebuffer() ? v->session()->framebuffer()->image().copy()
                                               : QImage();
        };
        auto same = [&] { return framebuffer().convertToFormat(QImage::Format_RGB32) == screen; };
        waitForEvents([&] { return !viewers[0] || same(); }, 30000);
        ASSERT_TRUE(viewers[0]);
        ExpectSamePicture(framebuffer(), screen);

        // The chat goes to the companion, never to wayvnc: the admin's line reaches the user
        // side, and the session goes on.
        installChatWindow();
        v->mnuChatClick();
        auto* chat = qobject_cast<ChatWindow*>(v->chatWindow().data());
        ASSERT_NE(chat, nullptr);
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(chat, &activate);
        chat->messageEdit->setPlainText("Hello from the admin on Wayland");
        chat->sendMessage();
        EXPECT_TRUE(waitForEvents([&] {
            return share->output().find("Hello from the admin on Wayland") != std::string::npos;
        })) << share->output();
        EXPECT_NE(share->output().find("The administrator opened the chat."), std::string::npos)
            << share->output();
        EXPECT_TRUE(share->running());

        v->readyToFree = true;
        EXPECT_TRUE(waitForEvents([&] { return admin.sessions().viewers().empty(); }));
        admin.close();
    }
    expectShareEnds();
}

// GNOME and KDE Wayland sessions: named, with the fix, and no number is asked for.
TEST_F(OnWayland, ADesktopWithoutTheWlrootsProtocolsGetsTheClearMessageAndNoNumber) {
    if (!InOwnNetwork()) return runOn(StartGnomeLike(), false);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    CliRun user = RunPelorin(QStringList{"share"} + dirArgs(dirKey, 20));
    EXPECT_EQ(user.exitCode, 1) << user.err;
    for (const char* piece : {"Wayland session", "(GNOME)", "zwlr_screencopy_manager_v1",
                              "Fix: log in with \"GNOME on Xorg\"", "GNOME's own screen sharing"})
        EXPECT_NE(user.err.find(piece), std::string::npos) << piece << "\n" << user.err;
    EXPECT_FALSE(std::regex_search(user.out, std::regex("[0-9]{9}"))) << user.out;

    CliRun doctor = RunPelorin(QStringList{"doctor"} + dirArgs(dirKey, 20));
    EXPECT_EQ(doctor.exitCode, 1);
    EXPECT_NE(doctor.out.find("Wayland session " + std::string(std::getenv(kSocketVariable)) +
                              " (GNOME): this desktop does not let wayvnc capture"),
              std::string::npos)
        << doctor.out;

    // The window: the same words, and no registration.
    const DirectoryConfig cfg = directoryConfig();
    DirectoryClient dir;
    dir.configure(cfg);
    DirectoryClientLink link(dir);
    QTemporaryDir prg;
    {
        MainWindow w(&link, true, prg.path());
        w.infoBox = [](const QString&) {};
        w.endApplication = [] {};
        w.serveCheck = [](const QString& companion) { return checkCanServe(companion, {}); };
        w.show();
        EXPECT_TRUE(waitForEvents([&] { return w.infoLabel->text().contains("cannot be shared"); }))
            << w.infoLabel->text().toStdString();
        EXPECT_TRUE(w.infoLabel->text().contains("GNOME on Xorg"));
        QTest::qWait(1000);
        EXPECT_TRUE(w.connectionNumber.empty());
        w.close();
    }
    dir.shutdown();
    // Nobody registered.
    EXPECT_EQ(repeater->output().find("waits for number"), std::string::npos);
}

}  // namespace
