// Chat across the whole path, every part real: the admin's viewer window reaches the user's
// Xvfb screen through our repeater (fixed ports, so each case runs again inside `unshare -rn`)
// and the companion's SecureVNC check to x11vnc; the user side is the launcher and chat window
// host the main window uses. A line from the admin's chat window shows in the user's chat
// window, the user's answer shows in the admin's, and the admin closing the chat closes the
// user's window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <filesystem>
#include <functional>
#include <memory>

#include "chat/ChatWindow.h"
#include "directory/CompanionChat.h"
#include "directory/ServerLauncher.h"
#include "directory/UserChat.h"
#include "rfb/SecureVncServerSide.h"
#include "services/companion/XScreen.h"
#include "support/ServiceProcess.h"
#include "support/XvfbScreen.h"
#include "viewer/core/ConnectionSettings.h"
#include "viewer/gui/ViewerWindow.h"

namespace {

namespace fs = std::filesystem;
constexpr int kW = 320, kH = 200;

struct Screen : XvfbScreen {
    Screen() : XvfbScreen(kW, kH) {}
};

bool Pump(const std::function<bool()>& cond, int ms = 60000) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return cond();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

std::string Hex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

void Activate(QWidget* w) {
    QEvent e(QEvent::WindowActivate);
    QApplication::sendEvent(w, &e);
}

TEST(ChatEndToEnd, AdminAndUserChatThroughRepeaterAndCompanion) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    const fs::path home =
        fs::temp_directory_path() / ("pelorin-chat-e2e-" + std::to_string(getpid()));
    fs::create_directories(home / "run");
    chmod((home / "run").c_str(), 0700);

    Screen x;
    PaintAndRead(x.display, kW, kH);
    ServiceProcess repeater({ServiceBinary("pelorin-repeater"), "-v", "--accept-plain-id"});
    ASSERT_NE(repeater.waitForLine("servers on").find("servers on 0.0.0.0:5500"), std::string::npos)
        << repeater.output();

    const SecureVncRsaKey admin = generateRsaKey2048();
    const std::string number = "123456789";

    // The user side, as the main window has it.
    ServerLauncher launcher{QString()};
    launcher.setProgram(QString::fromStdString(ServiceBinary("pelorin-companion")));
    launcher.setDisplay(QString::fromStdString(x.display));
    launcher.setKeyFolderBase(QString::fromStdString((home / "run").string()));
    UserChat userChat(&launcher.chat(), nullptr);
    QString error;
    ASSERT_TRUE(launcher.start(number, "127.0.0.1", Hex(admin.publicDer), error))
        << error.toStdString();
    ASSERT_FALSE(repeater.waitForLine("waits for number " + number, 60000).empty())
        << repeater.output();

    // The admin side: a viewer window through the repeater with SecureVNC and the admin's key.
    installChatWindow();
    auto v = std::make_unique<ViewerWindow>();
    v->connection->address = "127.0.0.1";
    v->connection->port = 5901;
    v->connection->repeaterId = number;
    v->connection->secureVnc = true;
    v->connection->clientAuthPrivateKey = Hex(admin.privateDer);
    v->connection->colorModel = C24bit;
    v->allowReconnects(0);
    v->connectSession();
    ASSERT_TRUE(Pump([&] { return v->isVisible() && v->session()->imageChanged(); }, 120000))
        << repeater.output();

    // The admin opens the chat: the user's chat window comes up.
    v->mnuChatClick();
    auto* adminChat = qobject_cast<ChatWindow*>(v->chatWindow().data());
    ASSERT_NE(adminChat, nullptr);
    Activate(adminChat);
    ASSERT_TRUE(Pump([&] { return userChat.window() != nullptr; }));
    ChatWindow* userWin = userChat.window();
    EXPECT_TRUE(userWin->isVisible());

    // A line from the admin shows on the user side.
    adminChat->messageEdit->setPlainText("Hello, I am looking at your printer settings.");
    adminChat->sendMessage();
    ASSERT_TRUE(Pump([&] {
        return userWin->historyView->toPlainText().contains(
            "<REMOTE>: Hello, I am looking at your printer settings.");
    })) << userWin->historyView->toPlainText().toStdString();

    // The user answers (accented text too); the admin's window shows it under the user's name.
    Activate(userWin);
    userWin->messageEdit->setFocus();
    userWin->messageEdit->insertPlainText(QString::fromUtf8("Merci, c'est très bien"));
    QTest::keyClick(userWin->messageEdit, Qt::Key_Return);
    EXPECT_TRUE(userWin->historyView->toPlainText().contains(
        QString::fromUtf8("<--------->: Merci, c'est très bien")));
    ASSERT_TRUE(Pump([&] {
        return adminChat->historyView->toPlainText().contains(
            QString::fromUtf8(">: Merci, c'est très bien"));
    })) << adminChat->historyView->toPlainText().toStdString();
    EXPECT_FALSE(adminChat->historyView->toPlainText().contains("<--------->: Merci"));

    // The admin closes the chat while in use: close and finished go, the user's window closes.
    adminChat->close();
    EXPECT_TRUE(Pump([&] { return userChat.window() == nullptr; }));

    // The session ends with the viewer; the companion ends by itself.
    v.reset();
    EXPECT_TRUE(Pump([&] { return !launcher.running(); }, 60000));
    EXPECT_EQ(launcher.lastExitCode(), 0);
    launcher.stop();
    repeater.terminate();
    fs::remove_all(home);
}

}  // namespace
