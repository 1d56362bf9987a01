// The whole path by number, every part a real process: the user side runs `pelorin share` on
// an Xvfb screen showing a known picture, our directory service hands out our repeater on its
// fixed ports, and the admin side runs `pelorin snapshot --id NUMBER`. The picture must equal
// the user's X screen pixel for pixel; afterwards the user side ends by itself and its number is
// given up. The fixed repeater ports need a network of the test's own: each case runs this
// program again inside `unshare -rn`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "app/Cli.h"
#include "app/IdCli.h"
#include "directory/DirectoryClient.h"
#include "directory/DirectoryClientLink.h"
#include "directory/IdFlowRules.h"
#include "directory/MainWindow.h"
#include "peers/XEventLog.h"
#include "rfb/RepeaterBlock.h"
#include "rfb/RsaKey.h"
#include "rfb/SecureVncServerSide.h"
#include "services/companion/XScreen.h"
#include "services/directory/DirTestSupport.h"
#include "services/e2e/AdminWindow.h"
#include "services/e2e/ByIdFixture.h"
#include "support/ScriptedServer.h"
#include "support/ServiceProcess.h"
#include "support/XvfbScreen.h"
#include "viewer/core/ConnectionSettings.h"
#include "viewer/core/Snapshot.h"
#include "viewer/gui/ViewerWindow.h"

namespace {

namespace fs = std::filesystem;
constexpr int kW = 320, kH = 200;

struct Xvfb : XvfbScreen {
    Xvfb() : XvfbScreen(kW, kH) {}
};

void ExpectSameOutsideThePointer(const QImage& img, const std::vector<uint32_t>& screen) {
    ExpectScreenOutsideThePointer(img, screen, kW, kH);
}

int DisplayNumber(const std::string& display) {
    return std::stoi(display.substr(1));
}

// `pelorin snapshot --id NUMBER PNG` with the directory's arguments and any more given.
CliRun SnapshotById(const std::string& number, const std::string& png, const QStringList& dir,
                    const QStringList& more = {}) {
    return RunPelorin(QStringList{"snapshot", "--id", QString::fromStdString(number),
                                  QString::fromStdString(png)} +
                      more + dir);
}

// Sessions by number through the main window, with and without pairing tokens.
class ByIdSessions : public ByIdFixture {
protected:
    using ByIdFixture::ByIdFixture;
    void reconnectAfterTheRepeaterDropped();
};

class ById : public ByIdSessions {
protected:
    ById() : ByIdSessions("e2e") {}
};

TEST_F(ById, SnapshotEqualsTheUsersScreenAndTheNumberIsGivenUpAfterwards) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    Xvfb x;
    std::vector<uint32_t> screen = PaintAndRead(x.display, kW, kH);
    const std::string number = startShare(x.display);
    ASSERT_FALSE(number.empty());

    const std::string png = home + "/shot.png";
    // Full colour asked for: by number the viewer otherwise picks a lighter colour model for
    // the directory's repeater, which would not compare pixel for pixel.
    CliRun r = SnapshotById(number, png, dirArgs(dirKey), {"--color", "C24bit"});
    ASSERT_EQ(r.exitCode, 0) << r.err << "\nshare:\n"
                             << share->output() << "\nrepeater:\n"
                             << repeater->output();
    QImage img(QString::fromStdString(png));
    ASSERT_EQ(img.width(), kW);
    ASSERT_EQ(img.height(), kH);
    ExpectSameOutsideThePointer(img, screen);
    // The repeater paired them under the number.
    EXPECT_NE(repeater->output().find(number), std::string::npos) << repeater->output();

    // The session is over: the user side ends by itself, cleanly ...
    expectShareEnds();
    // ... and its number is given up: a new request for it is refused.
    CliRun again = SnapshotById(number, home + "/again.png", dirArgs(dirKey));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("Sorry, this connection ID is invalid."), std::string::npos)
        << again.err;
    EXPECT_FALSE(fs::exists(home + "/again.png"));
}

// Both services share a pairing key: every session granted carries its own token.
class ByIdPaired : public ByIdSessions {
protected:
    ByIdPaired() : ByIdSessions("e2e-paired") {}
    bool pairing() const override { return true; }
};

// A stranger at the repeater's port (5901 viewers, 5500 servers) under a number: true when the
// repeater closes on it instead of letting it wait.
bool TurnedAwayAtTheRepeater(int port, const std::string& number, const std::string& token) {
    const int fd = testnet::connectTo("127.0.0.1", port);
    if (fd < 0) return false;
    auto closedWithin = [fd](int ms, size_t expect) {
        char buf[64];
        size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t r = ::recv(fd, buf, expect > 0 ? expect - got : sizeof buf, 0);
            if (r <= 0) return true;
            got += size_t(r);
            if (expect > 0 && got == expect) return false;
        }
        return false;
    };
    bool closed = false;
    if (port != 5901 || !closedWithin(20000, 12)) {  // a viewer reads the hello first
        const Bytes block = repeaterBlock(number, token);
        closed = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) == ssize_t(block.size()) &&
                 closedWithin(20000, 0);
    }
    ::close(fd);
    return closed;
}

// Strangers who come to the repeater under the user's number (with no token, or one made up)
// are turned away at once, as viewers and as desktops; the session the directory granted goes
// through, and the repeater joined it by its token.
TEST_F(ByIdPaired, StrangersAtTheRepeaterDoNotTakeTheSession) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    Xvfb x;
    std::vector<uint32_t> screen = PaintAndRead(x.display, kW, kH);
    const std::string number = startShare(x.display);
    ASSERT_FALSE(number.empty());

    const std::string madeUp = "1999999999." + std::string(32, 'c') + "." + std::string(32, 'd');
    for (int port : {5901, 5500})
        for (const std::string& token : {std::string(), madeUp}) {
            EXPECT_TRUE(TurnedAwayAtTheRepeater(port, number, token))
                << port << " with token \"" << token << "\"\n"
                << repeater->output();
        }

    const std::string png = home + "/paired.png";
    CliRun r = SnapshotById(number, png, dirArgs(dirKey), {"--color", "C24bit"});
    ASSERT_EQ(r.exitCode, 0) << r.err << "\nshare:\n"
                             << share->output() << "\nrepeater:\n"
                             << repeater->output();
    ExpectSameOutsideThePointer(QImage(QString::fromStdString(png)), screen);
    const std::string log = repeater->output();
    EXPECT_NE(log.find("without a pairing token"), std::string::npos) << log;
    EXPECT_NE(log.find("forged pairing token"), std::string::npos) << log;
    EXPECT_NE(log.find("number " + number + ": viewer"), std::string::npos) << log;
    expectShareEnds();
}

// One number, two sessions: with `share --sessions 2` the user side waits again under its
// number after the first admin's command ended, and says so; a second command by the same
// number gets in (the admin side does not give the partner's number up). After the second the
// user side ends and gives the number up.
TEST_F(ById, ASecondSessionByTheSameNumberAfterTheFirstEnded) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    Xvfb x;
    std::vector<uint32_t> screen = PaintAndRead(x.display, kW, kH);
    const std::string number = startShare(x.display, {"--sessions", "2"});
    ASSERT_FALSE(number.empty());

    const std::string png = home + "/first.png";
    CliRun first = SnapshotById(number, png, dirArgs(dirKey), {"--color", "C24bit"});
    ASSERT_EQ(first.exitCode, 0) << first.err << "\nshare:\n" << share->output();
    ExpectSameOutsideThePointer(QImage(QString::fromStdString(png)), screen);
    ASSERT_FALSE(
        share->waitForLine("The session ended. Waiting for the next one under " + number, 60000)
            .empty())
        << share->output();
    EXPECT_TRUE(share->running());

    // x11vnc serves files below the user's home.
    std::ofstream(home + "/second-session.txt") << "here";
    CliRun second = RunPelorin(QStringList{"files", "--id", QString::fromStdString(number), "ls"} +
                               dirArgs(dirKey));
    ASSERT_EQ(second.exitCode, 0) << second.err << "\nshare:\n" << share->output();
    EXPECT_NE(second.out.find("second-session.txt"), std::string::npos) << second.out;

    expectShareEnds();
    CliRun third = SnapshotById(number, home + "/third.png", dirArgs(dirKey));
    EXPECT_EQ(third.exitCode, 1);
    EXPECT_NE(third.err.find("Sorry, this connection ID is invalid."), std::string::npos)
        << third.err;
}

// The same path with every service reached over IPv6 only: the directory at [::1], the
// repeater it hands out as "::1", dialled by both the viewer and the companion.
class ByIdOverIpv6 : public ByIdFixture {
protected:
    ByIdOverIpv6() : ByIdFixture("e2e6", true) {}
};

TEST_F(ByIdOverIpv6, SnapshotEqualsTheUsersScreen) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    Xvfb x;
    std::vector<uint32_t> screen = PaintAndRead(x.display, kW, kH);
    const std::string number = startShare(x.display);
    ASSERT_FALSE(number.empty());
    const std::string png = home + "/shot.png";
    CliRun r = SnapshotById(number, png, dirArgs(dirKey), {"--color", "C24bit"});
    ASSERT_EQ(r.exitCode, 0) << r.err << "\nshare:\n"
                             << share->output() << "\nrepeater:\n"
                             << repeater->output();
    ExpectSameOutsideThePointer(QImage(QString::fromStdString(png)), screen);
    // Both sides came to the repeater over IPv6.
    const std::string log = repeater->output();
    EXPECT_NE(log.find("viewer ::1:"), std::string::npos) << log;
    EXPECT_NE(log.find("server ::1:"), std::string::npos) << log;
    expectShareEnds();
}

// By number through the directory's repeater the viewer asks for 256 colours (BGR233) unless
// told otherwise. x11vnc rounds each channel to the nearest of the 8, 8 and 4 levels; the
// picture must show exactly those levels.
TEST_F(ById, ByNumberTheDefaultIs256ColoursOfTheUsersScreen) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    Xvfb x;
    std::vector<uint32_t> screen = PaintAndRead(x.display, kW, kH);
    const std::string number = startShare(x.display);
    ASSERT_FALSE(number.empty());
    const std::string png = home + "/shot.png";
    CliRun r = SnapshotById(number, png, dirArgs(dirKey));
    ASSERT_EQ(r.exitCode, 0) << r.err << "\nshare:\n" << share->output();
    auto level = [](uint32_t c, uint32_t max) {
        uint32_t q = (c * max + 127) / 255;  // nearest level, as the server rounds
        return (q * 255 + max / 2) / max;    // and back to the nearest 8-bit value
    };
    std::vector<uint32_t> want(screen.size());
    std::set<uint32_t> distinct;
    for (size_t i = 0; i < screen.size(); i++) {
        uint32_t p = screen[i];
        want[i] = level(p >> 16 & 255, 7) << 16 | level(p >> 8 & 255, 7) << 8 | level(p & 255, 3);
        distinct.insert(p & 0xFFFFFF);
    }
    // The picture has enough colours that a wrong rounding would show.
    ASSERT_GT(distinct.size(), 64u);
    ExpectSameOutsideThePointer(QImage(QString::fromStdString(png)), want);
    expectShareEnds();
}

// The command line with the admin's own key (--client-key): that key's public half goes to the
// user side through the directory and its private half signs at the companion, so the session
// gets through; a file that holds no private key stops before the directory is asked.
TEST_F(ById, TheCommandLineUsesTheAdminsGivenKey) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    Xvfb x;
    std::vector<uint32_t> screen = PaintAndRead(x.display, kW, kH);
    const std::string number = startShare(x.display);
    ASSERT_FALSE(number.empty());
    SecureVncRsaKey key = generateRsaKey2048();
    const std::string keyFile = home + "/admin.pkey", png = home + "/shot.png";
    {
        std::ofstream f(keyFile, std::ios::binary);
        f.write(reinterpret_cast<const char*>(key.privateDer.data()),
                std::streamsize(key.privateDer.size()));
        std::ofstream(home + "/not-a-key") << "hello";
    }
    auto run = [&](const std::string& file, CliOptions& used) {
        CliOptions o;
        std::string error;
        std::vector<std::string> args = {"snapshot", "--id",   number,         png,
                                         "--color",  "C24bit", "--client-key", file};
        for (const QString& a : dirArgs(dirKey)) args.push_back(a.toStdString());
        EXPECT_TRUE(parseCliOptions(args, o, error)) << error;
        return runById(0, nullptr, o, [&](const CliOptions& c) {
            used = c;
            SnapshotOptions so;
            so.host = c.host;
            so.port = c.port;
            so.ipv6 = c.ipv6;
            so.output = c.output;
            so.repeaterId = c.repeaterId;
            so.secureVnc = c.secureVnc;
            so.clientKey = c.clientKey;
            so.color = c.color;
            so.timeoutSec = c.timeoutSec;
            std::string err;
            int rc = runSnapshot(so, err);
            EXPECT_EQ(err, "");
            return rc;
        });
    };

    CliOptions used;
    EXPECT_EQ(run(home + "/not-a-key", used), 1);
    EXPECT_EQ(used.host, "");  // the session was never asked for
    EXPECT_EQ(repeater->output().find("waits for number"), std::string::npos);

    ASSERT_EQ(run(keyFile, used), 0) << share->output() << repeater->output();
    EXPECT_EQ(used.clientKey, key.privateDer);
    EXPECT_TRUE(used.secureVnc);
    EXPECT_EQ(used.repeaterId, number);
    QImage img(QString::fromStdString(png));
    ExpectSameOutsideThePointer(img, screen);
    expectShareEnds();
}

// The directory is trusted by its public key only: with a missing key file, or the key of
// another directory, neither side gets a session (nor the user side a number).
TEST_F(ById, WithoutTheDirectorysKeyNoSessionIsMade) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    std::string otherKey;
    {
        dirtest::Service other(home + "/other");
        otherKey = home + "/other/directory-pub.pem";
        ASSERT_TRUE(fs::exists(otherKey));
        other.stop();
    }
    struct Case {
        const char* what;
        std::string key;
        std::string says;
    } cases[] = {
        {"missing key file", home + "/none.pem", "cannot read the directory key file"},
        {"another directory's key", otherKey, "The directory service does not answer."},
    };
    Xvfb x;
    setenv("DISPLAY", x.display.c_str(), 1);
    for (const Case& c : cases) {
        CliRun admin = RunPelorin(
            QStringList{"snapshot", "--id", "123456789", QString::fromStdString(home + "/no.png")} +
            dirArgs(c.key, 10));
        EXPECT_EQ(admin.exitCode, 1) << c.what << ": " << admin.err;
        EXPECT_NE(admin.err.find(c.says), std::string::npos) << c.what << ": " << admin.err;
        EXPECT_FALSE(fs::exists(home + "/no.png")) << c.what;

        QStringList shareArgs{"share"};
        CliRun user = RunPelorin(shareArgs + dirArgs(c.key, 10));
        EXPECT_EQ(user.exitCode, 1) << c.what << ": " << user.err;
        EXPECT_NE(user.err.find(c.says), std::string::npos) << c.what << ": " << user.err;
        EXPECT_FALSE(std::regex_search(user.out, std::regex("[0-9]{9}")))
            << c.what << ": " << user.out;
    }
    // Nothing reached the repeater.
    EXPECT_EQ(repeater->output().find("waits for number"), std::string::npos) << repeater->output();
}

// Knowing the number is not enough: someone asks the directory for the user with a key of
// their own and then comes to the repeater with another one. The companion refuses them, the
// user side ends with the desktop server's failure, and the number is given up.
TEST_F(ById, AnIntruderWithOnlyTheNumberIsRefusedAndTheUserSideEnds) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    Xvfb x;
    PaintAndRead(x.display, kW, kH);
    const std::string number = startShare(x.display);
    ASSERT_FALSE(number.empty());

    SecureVncRsaKey asked = generateRsaKey2048(), held = generateRsaKey2048();
    std::string hex;
    for (uint8_t b : asked.publicDer) {
        static const char* digits = "0123456789ABCDEF";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    auto requestSession = [&] { return requestSessionAs(number, hex); };
    ASSERT_EQ(requestSession(), "ID_OK");
    // The user side heard of it and its companion waits at the repeater.
    ASSERT_FALSE(repeater->waitForLine("waits for number " + number, 60000).empty())
        << repeater->output() << share->output();

    CliRun r = snapshotWithKey(number, held, home + "/in.png");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("VNC connection failed!"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The partner did not accept our key"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home + "/in.png"));

    expectShareEnds(1);
    EXPECT_NE(share->output().find("The desktop server ended with exit code 1."), std::string::npos)
        << share->output();
    // The number was given up before the user side ended.
    EXPECT_EQ(requestSession(), "ID_BAD");
}

// Whether the viewer's framebuffer holds the user's screen, outside the pointer's columns.
bool ViewerShows(ViewerWindow* v, const std::vector<uint32_t>& screen) {
    if (!v || !v->session()) return false;
    std::lock_guard<std::mutex> g(v->session()->framebufferLock());
    if (!v->session()->framebuffer()) return false;
    const QImage& img = v->session()->framebuffer()->image();
    if (img.size() != QSize(kW, kH)) return false;
    for (int y = 0; y < kH; y++)
        for (int xx = 32; xx < kW; xx++)
            if ((img.pixel(xx, y) & 0xFFFFFF) != screen[size_t(y) * kW + size_t(xx)]) return false;
    return true;
}

// The admin's main window instead of the CLI: the number typed in and Connect pressed opens a
// viewer that gets through the repeater and the companion's SecureVNC check to the user's
// screen, shows it pixel for pixel, and types into a program on it; closing the viewer ends the
// user side and frees the number.
TEST_F(ById, TheAdminsMainWindowReachesTheUsersScreen) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    Xvfb x;
    std::vector<uint32_t> screen = PaintAndRead(x.display, kW, kH);
    const std::string number = startShare(x.display);
    ASSERT_FALSE(number.empty());

    {
        AdminWindow a(directoryConfig());
        MainWindow& admin = *a.window;
        std::vector<QPointer<ViewerWindow>>& viewers = a.viewers;
        const QStringList& boxes = a.boxes;
        admin.show();
        ASSERT_TRUE(waitForEvents([&] { return !admin.clientAuthPublicKey.empty(); }));
        // Registered, so the click does not start a registration of its own while the first
        // one's answer is still on the way.
        ASSERT_TRUE(waitForEvents([&] { return !admin.serviceRepeater.empty(); }))
            << boxes.join("|").toStdString();

        admin.numberEdit->setText(QString::fromStdString(number));
        admin.connectToPartner();
        ASSERT_TRUE(waitForEvents([&] { return !viewers.empty(); }))
            << boxes.join("|").toStdString();
        ASSERT_TRUE(viewers[0] && viewers[0]->connection);
        EXPECT_EQ(viewers[0]->connection->address, "localhost");
        EXPECT_EQ(viewers[0]->connection->repeaterId, number);
        ASSERT_TRUE(waitForEvents([&] { return !viewers[0] || viewers[0]->isVisible(); }, 120000))
            << share->output() << repeater->output();
        ASSERT_TRUE(viewers[0]) << boxes.join("|").toStdString();
        EXPECT_EQ(viewers[0]->sessionError(), "");
        ViewerWindow* v = viewers[0];

        // The first picture may still be coming in pieces: the framebuffer settles on the
        // user's screen.
        auto framebuffer = [&] {
            std::lock_guard<std::mutex> g(v->session()->framebufferLock());
            return v->session()->framebuffer() ? v->session()->framebuffer()->image().copy()
                                               : QImage();
        };
        auto sameAsScreen = [&] { return ViewerShows(v, screen); };
        waitForEvents([&] { return !viewers[0] || sameAsScreen(); }, 60000);
        ASSERT_TRUE(viewers[0]) << boxes.join("|").toStdString();
        ExpectSameOutsideThePointer(framebuffer(), screen);

        // Keys typed in the viewer reach a program on the user's screen.
        xevlog::XEventLog xlog(DisplayNumber(x.display));
        std::string size;
        ASSERT_TRUE(xlog.waitReady(size)) << xlog.history();
        v->keyScheme = NativeKeyScheme::Xkb;
        struct Key {
            bool press;
            int qtKey;
            const char* text;
            Qt::KeyboardModifiers state;
            quint32 scan, keysym;
        } keys[] = {
            {true, Qt::Key_P, "p", Qt::NoModifier, 33, 'p'},
            {false, Qt::Key_P, "p", Qt::NoModifier, 33, 'p'},
            {true, Qt::Key_Shift, "", Qt::NoModifier, 50, 0xFFE1},
            {true, Qt::Key_B, "B", Qt::ShiftModifier, 56, 'B'},
            {false, Qt::Key_B, "B", Qt::ShiftModifier, 56, 'B'},
            {false, Qt::Key_Shift, "", Qt::ShiftModifier, 50, 0xFFE1},
        };
        for (const Key& k : keys) {
            QKeyEvent e(k.press ? QEvent::KeyPress : QEvent::KeyRelease, k.qtKey, k.state, k.scan,
                        k.keysym, 0, QString::fromUtf8(k.text));
            QApplication::sendEvent(v, &e);
        }
        std::vector<std::string> seen;
        waitForEvents([&] {
            while (auto s = xlog.next(0))
                if (s->isKey()) seen.push_back(s->key());
            return seen.size() >= 6;
        });
        EXPECT_EQ(seen, (std::vector<std::string>{"KeyPress p 70", "KeyRelease p -",
                                                  "KeyPress Shift_L -", "KeyPress B 42",
                                                  "KeyRelease B -", "KeyRelease Shift_L -"}))
            << xlog.history();

        v->readyToFree = true;
        EXPECT_TRUE(waitForEvents([&] { return admin.sessions().viewers().empty(); }));
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join("|").toStdString();
        admin.close();
    }

    expectShareEnds();
    dirtest::Client c(directory->port());
    c.handshake(directory->publicKey());
    c.send("PELORIN_ADMIN_REPEATER_SET;" + number +
           ";127.0.0.1;;AA-BB-CC-DD-EE-01;L0601;30820122300D06092A864886F70D0101;;ADMIN-PC");
    auto a = c.recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(dirtest::F(*a, 2), "ID_BAD");
}

// The repeater drops a running session (it goes down and comes back): the admin is told and
// offered the session again, and "Reconnect" gets back in. The user side waited again under
// its number, and took the same admin's new request (the same key and repeater as the session
// it had served) for what it is.
TEST_F(ById, AfterTheRepeaterDroppedTheSessionReconnectGetsBackIn) {
    reconnectAfterTheRepeaterDropped();
}

// The same with pairing tokens, which the repeater alone cannot join without: the main window's
// viewer brings the granted token, and the reconnect, a new request, a new one that the user
// side's companion brings too.
TEST_F(ByIdPaired, AfterTheRepeaterDroppedTheSessionReconnectGetsBackIn) {
    reconnectAfterTheRepeaterDropped();
}

void ByIdSessions::reconnectAfterTheRepeaterDropped() {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    Xvfb x;
    std::vector<uint32_t> screen = PaintAndRead(x.display, kW, kH);
    const std::string number = startShare(x.display, {"--sessions", "forever"});
    ASSERT_FALSE(number.empty());
    AdminWindow a(directoryConfig());
    MainWindow& admin = *a.window;
    QStringList offers;
    admin.offerReconnect = [&](const QString& text, const QString& caption) {
        offers << text + "|" + caption;
        // As a person would: the partner is waiting again before we ask.
        EXPECT_FALSE(share->waitForLine("Waiting for the next one under " + number, 60000).empty())
            << share->output();
        return true;
    };
    admin.show();
    ASSERT_TRUE(waitForEvents([&] { return !admin.serviceRepeater.empty(); }))
        << a.boxes.join("|").toStdString();
    admin.numberEdit->setText(QString::fromStdString(number));
    admin.connectToPartner();
    ASSERT_TRUE(waitForEvents([&] { return !a.viewers.empty(); }))
        << a.boxes.join("|").toStdString();
    ASSERT_TRUE(
        waitForEvents([&] { return !a.viewers[0] || ViewerShows(a.viewers[0], screen); }, 120000));
    ASSERT_TRUE(a.viewers[0]) << a.boxes.join("|").toStdString() << share->output();

    startRepeater();
    ASSERT_TRUE(waitForEvents([&] { return !offers.isEmpty(); })) << share->output();
    EXPECT_EQ(offers,
              QStringList{"The partner ended the session.\n\n" +
                          formatConnectionNumber(QString::fromStdString(number)) + "|Reconnect"});
    ASSERT_TRUE(waitForEvents([&] { return a.viewers.size() == 2; }))
        << a.boxes.join("|").toStdString() << share->output();
    EXPECT_TRUE(
        waitForEvents([&] { return !a.viewers[1] || ViewerShows(a.viewers[1], screen); }, 120000));
    EXPECT_TRUE(a.viewers[1]) << a.boxes.join("|").toStdString() << share->output()
                              << repeater->output();
    EXPECT_FALSE(a.viewers[0]);
    EXPECT_TRUE(a.boxes.isEmpty()) << a.boxes.join("|").toStdString();
    EXPECT_TRUE(share->running());
    // The admin's own Disconnect: torn down before it is freed, and nothing is offered.
    if (a.viewers[1]) a.viewers[1]->mnuDisconnectClick();
    EXPECT_TRUE(waitForEvents([&] { return admin.sessions().viewers().empty(); }));
    EXPECT_EQ(offers.size(), 1);
}

}  // namespace
