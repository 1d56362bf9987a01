// The user side's chat through the launcher's real pipes: a stand-in companion script writes
// the admin's frames on its standard output and records what comes on its standard input. The
// chat window comes up with the admin's line, the person's answer goes back as a frame, the
// admin closing the chat closes the window, the session's end takes it away, and a frame out
// of form stops the reading.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <functional>
#include <sstream>
#include <thread>

#include "FakeDirectoryLink.h"
#include "chat/ChatWindow.h"
#include "directory/CompanionChat.h"
#include "directory/IdFlowRules.h"
#include "directory/IdFlows.h"
#include "directory/ServerLauncher.h"
#include "directory/UserChat.h"

namespace {

bool Eventually(const std::function<bool()>& cond, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    return true;
}

QString Script(const QString& dir, const QString& body) {
    const QString path = QDir(dir).filePath("companion-chat");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(("#!/bin/sh\n" + body).toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray Frame(int32_t code, const QByteArray& text = {}) {
    return CompanionChat::frame(code, text);
}

class UserChatTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const char* name) const { return dir.filePath(name); }
    // The stand-in: `frames` (printf text) first, a copy of its standard input into answers,
    // then what `then` does.
    void start(const QString& frames, const QString& then = "exec sleep 600\n") {
        launcher.setProgram(Script(dir.path(), "printf '" + frames +
                                                   "'\n"
                                                   "exec 3<&0\ncat <&3 > '" +
                                                   path("answers") + "' &\n" + then));
        launcher.setKeyFolderBase(dir.path());
        QString error;
        ASSERT_TRUE(launcher.start("123456789", "rep.test", "3082", error)) << error.toStdString();
    }
    QTemporaryDir dir;
    ServerLauncher launcher{QString()};
    UserChat chat{&launcher.chat(), nullptr};
};

TEST_F(UserChatTest, AdminLineShowsAndTheAnswerGoesBack) {
    // Open, then "hi there" with a line feed and trailing spaces.
    start("\\377\\377\\377\\377\\000\\000\\000\\013hi there\\n  ",
          "while [ ! -f '" + path("go") +
              "' ]; do sleep 0.05; done\n"
              "printf '\\377\\377\\377\\376'\nexec sleep 600\n");
    ASSERT_TRUE(Eventually([&] { return chat.window() != nullptr; }));
    ChatWindow* w = chat.window();
    ASSERT_TRUE(Eventually([&] { return w->historyView->toPlainText().contains("hi there"); }));
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->historyView->toPlainText(), "<REMOTE>: hi there");
    EXPECT_EQ(w->windowTitle(), "Chat with <REMOTE>");

    w->messageEdit->setFocus();
    QTest::keyClicks(w->messageEdit, "thanks, got it");
    QTest::keyClick(w->messageEdit, Qt::Key_Return);
    EXPECT_EQ(w->historyView->toPlainText(), "<REMOTE>: hi there\n<--------->: thanks, got it");
    EXPECT_TRUE(w->messageEdit->toPlainText().isEmpty());
    // The window opened the chat when it showed, then the line went with its line feed.
    const QByteArray want = Frame(-1) + Frame(15, "thanks, got it\n");
    EXPECT_TRUE(Eventually([&] { return ReadAll(path("answers")) == want; }))
        << ReadAll(path("answers")).toHex().toStdString();

    // The admin closes the chat: the window goes.
    QFile(path("go")).open(QIODevice::WriteOnly);
    EXPECT_TRUE(Eventually([&] { return chat.window() == nullptr; }));
    launcher.stop();
}

TEST_F(UserChatTest, LongAnswerGoesInPiecesThatFitAMessage) {
    start("\\377\\377\\377\\377");
    ASSERT_TRUE(Eventually([&] { return chat.window() != nullptr; }));
    // 5000 two-byte characters: every piece ends between characters and keeps the line feed.
    const QString text(5000, QChar(0x00E9));
    launcher.chat().writeChatMessage(text.toStdString() + "\n");
    QByteArray got;
    ASSERT_TRUE(Eventually([&] {
        got = ReadAll(path("answers"));
        return got.size() >= 4 + 10000 + 3 * 5;
    }));
    QByteArray joined;
    int pieces = 0;
    for (int at = 0; at + 4 <= got.size();) {
        const int32_t code =
            int32_t(uint32_t(uint8_t(got[at])) << 24 | uint32_t(uint8_t(got[at + 1])) << 16 |
                    uint32_t(uint8_t(got[at + 2])) << 8 | uint8_t(got[at + 3]));
        at += 4;
        if (code < 0) continue;
        ASSERT_LE(code, 4095);
        const QByteArray piece = got.mid(at, code);
        at += code;
        ASSERT_TRUE(piece.endsWith('\n'));
        EXPECT_FALSE(QString::fromUtf8(piece).contains(QChar::ReplacementCharacter));
        joined += piece.chopped(1);
        pieces++;
    }
    EXPECT_EQ(pieces, 3);
    EXPECT_EQ(QString::fromUtf8(joined), text);
    launcher.stop();
}

TEST_F(UserChatTest, SessionEndTakesTheWindowAway) {
    start("\\000\\000\\000\\005hello", "sleep 0.5\nexit 0\n");
    ASSERT_TRUE(Eventually([&] { return chat.window() != nullptr; }));
    QPointer<ChatWindow> w = chat.window();
    EXPECT_TRUE(Eventually([&] { return w.isNull(); }));
    EXPECT_FALSE(launcher.chat().attached());
}

// A frame out of form ends the reading: what follows never shows, and nothing crashes.
TEST_F(UserChatTest, FrameOutOfFormStopsTheReading) {
    struct Case {
        const char* what;
        const char* bytes;
    } cases[] = {
        {"longer than a message", "\\000\\000\\020\\001"},
        {"a code below finished", "\\377\\377\\377\\360"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(QString(c.bytes) + "\\000\\000\\000\\005later");
        // Give the frames time to arrive and be read.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 1000) {
            QCoreApplication::processEvents();
            QThread::msleep(10);
        }
        EXPECT_EQ(chat.window(), nullptr);
        EXPECT_FALSE(launcher.chat().chatAllowed());
        launcher.stop();
    }
}

// `share` has no window: the admin's lines go to its output as the window shows them, and the
// lines typed on its input go back (the first after an open).
TEST_F(UserChatTest, ShareWritesTheAdminsLinesAndSendsTypedAnswers) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    FakeDirectoryLink link;
    link.autoAnswers["PELORIN_USER_CONNECT_REQ"] = "PELORIN_USER_CONNECT_REQ;OK;123456789";
    link.autoAnswers["PELORIN_USER_REPEATER_REQ"] = "PELORIN_USER_REPEATER_REQ;rep.test;;3082";
    const QString answers = path("answers");
    // A launcher of its own: no chat window here.
    ServerLauncher launcher{QString()};
    launcher.setProgram(Script(dir.path(),
                               "printf '\\377\\377\\377\\377\\000\\000\\000\\017can you see it?'\n"
                               "exec 3<&0\ncat <&3 > '" +
                                   answers + "' &\nwhile [ ! -f '" + path("go") +
                                   "' ]; do sleep 0.05; done\n"
                                   "printf '\\377\\377\\377\\376'\nsleep 0.3\nexit 0\n"));
    launcher.setKeyFolderBase(dir.path());
    ShareOptions o;
    o.tickMs = 5;
    o.chatInputFd = in[0];
    // The person allows the session on the same terminal first.
    o.consentInputFd = in[0];
    ASSERT_EQ(write(in[1], "y\n", 2), 2);
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    const QByteArray want = Frame(-1) + Frame(14, "yes, I see it\n") + Frame(3, "ok\n");
    std::thread person([&] {
        // Typed once the session runs; the blank line sends nothing.
        while (!launcher.running()) QThread::msleep(10);
        const char typed[] = "  yes, I see it  \n\nok\n";
        EXPECT_EQ(write(in[1], typed, sizeof typed - 1), ssize_t(sizeof typed - 1));
        for (int i = 0; i < 3000 && ReadAll(answers) != want; i++) QThread::msleep(10);
        QFile(path("go")).open(QIODevice::WriteOnly);
    });
    EXPECT_EQ(runShare(link, launcher, o, out, err, stop), 0) << err.str();
    person.join();
    close(in[0]);
    close(in[1]);
    EXPECT_EQ(ReadAll(answers), want) << ReadAll(answers).toHex().toStdString();
    EXPECT_EQ(out.str(),
              "123456789\n" +
                  textsFor("EN").consentQuestion.arg("(unknown)", "(unknown)").toStdString() +
                  " [y/n] "
                  "The administrator opened the chat. Type a line and press Enter to answer.\n"
                  "<REMOTE>: can you see it?\n"
                  "The administrator closed the chat.\n");
}

}  // namespace
