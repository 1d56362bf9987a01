// The user side of the main window: the poll schedule, the companion started for the repeater
// the service names (and what it must refuse), the admin's chat through it, and a new number.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QThread>
#include <QToolButton>
#include <csignal>
#include <functional>

#include "MainWindowFixture.h"
#include "chat/ChatWindow.h"
#include "directory/IdFlowRules.h"
#include "directory/ServeCheck.h"
#include "directory/ServerLauncher.h"
#include "directory/UserChat.h"

namespace {

TEST_F(MainWindowTest, PollScheduleNineThenEvery301Ticks) {
    make(true);
    registerUser();
    std::vector<int> pollTicks;
    for (int t = 1; t <= 800; t++) {
        const int before = link.count("PELORIN_USER_REPEATER_REQ;");
        clock.advance(1000ms);
        w->fireDueTimers();
        if (link.count("PELORIN_USER_REPEATER_REQ;") > before) pollTicks.push_back(t);
    }
    const std::vector<int> expected{20, 40, 60, 80, 100, 120, 140, 160, 180, 481, 782};
    EXPECT_EQ(pollTicks, expected);
    EXPECT_EQ(link.last("PELORIN_USER_REPEATER_REQ"), "PELORIN_USER_REPEATER_REQ;123456789");
}

// A companion stand-in: writes its arguments to a file and waits to be ended.
QString WriteFakeCompanion(const QString& dir, const QString& argsFile) {
    const QString path = QDir(dir).filePath("fake-companion");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile + ".tmp'\nmv '" + argsFile +
             ".tmp' '" + argsFile + "'\nexec sleep 600\n")
                .toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QStringList WaitForLines(const QString& file) {
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(file) && t.elapsed() < 30000) QThread::msleep(10);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

TEST_F(MainWindowTest, RepeaterAnswerStartsTheCompanionAndItsEndReturnsToWaiting) {
    const QString argsFile = QDir(dir.path()).filePath("args");
    make(true);
    w->launcher().setProgram(WriteFakeCompanion(dir.path(), argsFile));
    w->launcher().setDisplay(":7");
    registerUser();
    tick(20000ms);
    ASSERT_EQ(link.count("PELORIN_USER_REPEATER_REQ;"), 1);
    // Key bytes of 0x80 and above pass unchanged.
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082FF80");
    tick(500ms);
    EXPECT_EQ(w->sessionRepeater, "rep.test");
    const int dropsBefore = link.drops();
    tick(1000ms);
    allowRequest();
    ASSERT_GT(w->serverPid, 0);
    EXPECT_FALSE(w->pollTimer->isEnabled());
    EXPECT_GT(link.drops(), dropsBefore);  // the directory connection is closed
    const QString keyFile = w->launcher().keyFile();
    EXPECT_EQ(WaitForLines(argsFile),
              (QStringList{"--id", "123456789", "--repeater", "rep.test", "--client-key", keyFile,
                           "--chat-stdio", "--display", ":7"}));
    QFile key(keyFile);
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    EXPECT_EQ(key.readAll(), QByteArray::fromHex("3082FF80"));
    EXPECT_EQ(key.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                   QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions());
    EXPECT_EQ(QFileInfo(QFileInfo(keyFile).path()).permissions() & 0x0077, 0);
    EXPECT_FALSE(keyFile.startsWith(dir.path()));  // not the program folder

    // The session ends: the next start-timer tick returns to waiting under the same number,
    // says so, and is back on the service at once.
    const int polls = link.count("PELORIN_USER_REPEATER_REQ;");
    const qint64 firstPid = w->serverPid;
    ::kill(static_cast<pid_t>(firstPid), SIGTERM);
    QElapsedTimer t;
    t.start();
    while (w->launcher().running() && t.elapsed() < 30000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    tick(1000ms);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 0);
    EXPECT_EQ(w->serverPid, 0);
    EXPECT_EQ(w->connectionNumber, "123456789");
    EXPECT_EQ(w->numberEdit->text(), "123 456 789");
    EXPECT_EQ(w->infoLabel->text(), textsFor("EN").sessionEnded);
    EXPECT_EQ(link.count("PELORIN_USER_REPEATER_REQ;"), polls + 1);

    // The service repeats the served session in its poll answer: that starts nothing.
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082FF80");
    tick(1500ms);
    EXPECT_EQ(w->serverPid, 0);
    // The same admin asking again comes as a push, unpolled: served again once allowed.
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082FF80;ADMIN-PC;192.0.2.7");
    tick(1500ms);
    allowRequest();
    ASSERT_GT(w->serverPid, 0);
    EXPECT_NE(w->serverPid, firstPid);
    EXPECT_EQ(w->infoLabel->text(), textsFor("EN").sessionRunning.arg("ADMIN-PC", "192.0.2.7"));
    w->launcher().stop();
    tick(1000ms);
    EXPECT_EQ(w->serverPid, 0);
    // Another admin's key in a poll answer is a new request too.
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082");
    tick(1500ms);
    allowRequest();
    EXPECT_GT(w->serverPid, 0);
    w->launcher().stop();
    w->close();
    EXPECT_EQ(link.last("PELORIN_ID_DEL"), "PELORIN_ID_DEL;123456789");
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 1);
}

// The admin's chat through the companion brings up the chat window over the main window.
TEST_F(MainWindowTest, AdminChatThroughTheCompanionShowsTheChatWindow) {
    const QString path = QDir(dir.path()).filePath("chatting-companion");
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(
            "#!/bin/sh\nprintf '\\377\\377\\377\\377\\000\\000\\000\\005hello'\n"
            "exec sleep 600\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    make(true);
    w->launcher().setProgram(path);
    registerUser();
    tick(20000ms);
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082");
    tick(500ms);
    tick(1000ms);
    allowRequest();
    ASSERT_GT(w->serverPid, 0);
    QElapsedTimer t;
    t.start();
    while (!(w->userChat().window() &&
             w->userChat().window()->historyView->toPlainText() == "<REMOTE>: hello") &&
           t.elapsed() < 30000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    ChatWindow* chat = w->userChat().window();
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->historyView->toPlainText(), "<REMOTE>: hello");
    EXPECT_TRUE(chat->isVisible());
    EXPECT_EQ(chat->parentWidget(), w.get());
    w->launcher().stop();
}

// Nothing starts before the user answers; the question names who asks. No answer within 30 s
// of the clock, or Deny, starts the companion only to refuse the admin's viewer with the reason;
// the number stays and the same request is not asked again.
enum class Refusal { NoAnswer, Deny };
class RefusedRequest : public MainWindowTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRequest, NothingIsServedAndTheNumberWaitsOn) {
    const QString argsFile = QDir(dir.path()).filePath("args");
    make(true);
    w->launcher().setProgram(WriteFakeCompanion(dir.path(), argsFile));
    registerUser();
    tick(20000ms);
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082;ADMIN-PC;192.0.2.7");
    tick(1500ms);
    ASSERT_NE(w->consentBox(), nullptr);
    EXPECT_EQ(w->consentBox()->text(), textsFor("EN").consentQuestion.arg("ADMIN-PC", "192.0.2.7"));
    EXPECT_EQ(w->serverPid, 0);
    if (GetParam() == Refusal::NoAnswer) {
        tick(28000ms);
        ASSERT_NE(w->consentBox(), nullptr) << "gave up before 30 s";
        EXPECT_EQ(w->serverPid, 0);
        tick(2000ms);
    } else {
        answerRequest("denyButton");
    }
    EXPECT_EQ(w->consentBox(), nullptr);
    ASSERT_GT(w->serverPid, 0);
    EXPECT_EQ(WaitForLines(argsFile),
              (QStringList{"--id", "123456789", "--repeater", "rep.test", "--client-key",
                           w->launcher().keyFile(), "--refuse", kSessionDenied, "--wait", "120"}));
    EXPECT_TRUE(w->endSessionButton->isHidden());
    // The refusal told, the number waits for the next request.
    const int polls = link.count("PELORIN_USER_REPEATER_REQ;");
    w->launcher().stop();
    tick(1000ms);
    EXPECT_EQ(w->serverPid, 0);
    EXPECT_EQ(w->connectionNumber, "123456789");
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 0);
    EXPECT_EQ(link.count("PELORIN_USER_REPEATER_REQ;"), polls + 1);
    EXPECT_EQ(w->infoLabel->text(), textsFor("EN").userText);
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082;ADMIN-PC;192.0.2.7");
    tick(1500ms);
    EXPECT_EQ(w->consentBox(), nullptr) << "the denied request was asked again";
    EXPECT_EQ(w->serverPid, 0);
}
INSTANTIATE_TEST_SUITE_P(UserSide, RefusedRequest,
                         ::testing::Values(Refusal::NoAnswer, Refusal::Deny), [](const auto& i) {
                             return std::string(i.param == Refusal::NoAnswer ? "NoAnswer" : "Deny");
                         });

// Allowed, the window says who is connected; "End session" stops the companion at once and
// the number waits again.
TEST_F(MainWindowTest, EndSessionStopsTheRunningSessionAtOnce) {
    const QString argsFile = QDir(dir.path()).filePath("args");
    make(true, "DE");
    w->launcher().setProgram(WriteFakeCompanion(dir.path(), argsFile));
    registerUser();
    tick(20000ms);
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082;ADMIN-PC;192.0.2.7");
    tick(1500ms);
    EXPECT_EQ(w->consentBox()->findChild<QPushButton*>("allowButton")->text(),
              textsFor("DE").allowCaption);
    allowRequest();
    ASSERT_TRUE(w->launcher().running());
    EXPECT_TRUE(WaitForLines(argsFile).contains("--chat-stdio"));
    EXPECT_EQ(w->infoLabel->text(), textsFor("DE").sessionRunning.arg("ADMIN-PC", "192.0.2.7"));
    ASSERT_FALSE(w->endSessionButton->isHidden());
    EXPECT_EQ(w->endSessionButton->text(), textsFor("DE").endSessionCaption);
    const int polls = link.count("PELORIN_USER_REPEATER_REQ;");
    w->endSessionButton->click();
    EXPECT_FALSE(w->launcher().running());
    EXPECT_EQ(w->serverPid, 0);
    EXPECT_TRUE(w->endSessionButton->isHidden());
    EXPECT_EQ(w->infoLabel->text(), textsFor("DE").sessionEnded);
    EXPECT_EQ(w->connectionNumber, "123456789");
    EXPECT_EQ(link.count("PELORIN_USER_REPEATER_REQ;"), polls + 1);
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 0);
}

// A one-time session password stands below the number, reaches the companion in a private
// file (never on its command line) and is new after each session.
TEST_F(MainWindowTest, AOneTimePasswordIsShownGivenToTheCompanionAndNewAfterEachSession) {
    const QString argsFile = QDir(dir.path()).filePath("args");
    make(true, "FR");
    w->launcher().setProgram(WriteFakeCompanion(dir.path(), argsFile));
    w->oneTimePassword = true;
    w->renewSessionPassword();
    ASSERT_FALSE(w->passwordLabel->isHidden());
    // The caption with the password in place of its "%1".
    const QString caption = textsFor("FR").passwordCaption;
    auto shownPassword = [&] {
        const QString text = w->passwordLabel->text();
        const QString pw = text.mid(caption.indexOf("%1"), 8);
        return caption.arg(pw) == text ? pw : QString();
    };
    const QString first = shownPassword();
    ASSERT_EQ(first.size(), 8) << w->passwordLabel->text().toStdString();
    registerUser();
    tick(20000ms);
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082;ADMIN-PC;192.0.2.7");
    tick(1500ms);
    allowRequest();
    const QStringList args = WaitForLines(argsFile);
    const int at = args.indexOf("--session-password-file");
    ASSERT_GE(at, 0) << args.join(' ').toStdString();
    EXPECT_FALSE(args.join(' ').contains(first));
    QFile pw(args.value(at + 1));
    ASSERT_TRUE(pw.open(QIODevice::ReadOnly));
    EXPECT_EQ(pw.readAll(), (first + "\n").toUtf8());
    EXPECT_EQ(pw.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    w->endSessionButton->click();
    EXPECT_FALSE(QFile::exists(args.value(at + 1)));
    const QString second = shownPassword();
    EXPECT_EQ(second.size(), 8);
    EXPECT_NE(second, first);
}

// A lasting password (the SessionPassword setting) goes to the companion and is never shown.
TEST_F(MainWindowTest, ALastingPasswordIsUsedAndNotShown) {
    make(true);
    w->lastingSessionPassword = "lasting1";
    w->oneTimePassword = true;  // the lasting one wins
    w->renewSessionPassword();
    EXPECT_TRUE(w->passwordLabel->isHidden());
    EXPECT_EQ(w->launcher().sessionPassword(), "lasting1");
    EXPECT_FALSE(w->passwordLabel->text().contains("lasting1"));
}

TEST_F(MainWindowTest, CompanionThatCannotStartShowsAnErrorAndPollingGoesOn) {
    make(true);
    w->launcher().setProgram(QDir(dir.path()).filePath("no-such-companion"));
    registerUser();
    tick(20000ms);
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082");
    tick(1500ms);
    allowRequest();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains("could not be started")) << boxes[0].toStdString();
    EXPECT_EQ(w->serverPid, 0);
    EXPECT_TRUE(w->sessionRepeater.empty());
    EXPECT_TRUE(w->pollTimer->isEnabled());
    tick(20000ms);
    EXPECT_EQ(link.count("PELORIN_USER_REPEATER_REQ;"), 2);
    EXPECT_EQ(ended, 0);
}

TEST_F(MainWindowTest, RepeaterAnswerCheckedBeforeUse) {
    make(true);
    // No number yet: nothing is taken.
    w->dispatch("PELORIN_USER_REPEATER_REQ;rep.test;;3082");
    EXPECT_TRUE(w->sessionRepeater.empty());
    registerUser();
    for (const char* bad :
         {"PELORIN_USER_REPEATER_REQ;rep.test --display :0;;3082",
          "PELORIN_USER_REPEATER_REQ;--help;;3082", "PELORIN_USER_REPEATER_REQ;rep.test:5500;;3082",
          "PELORIN_USER_REPEATER_REQ;rep$(id).test;;3082",
          "PELORIN_USER_REPEATER_REQ;999.1.1.1;;3082", "PELORIN_USER_REPEATER_REQ;rep.test;;",
          "PELORIN_USER_REPEATER_REQ;rep.test;;30G2", "PELORIN_USER_REPEATER_REQ;rep.test;;308"}) {
        w->dispatch(bad);
        EXPECT_TRUE(w->sessionRepeater.empty()) << bad;
    }
    // The service may send the answer before it is asked.
    w->dispatch("PELORIN_USER_REPEATER_REQ;fd00::1;;3082");
    EXPECT_EQ(w->sessionRepeater, "fd00::1");
}

TEST_F(MainWindowTest, NoSecondServerForAnAnswerWhileOneRuns) {
    const QString argsFile = QDir(dir.path()).filePath("args");
    make(true);
    w->launcher().setProgram(WriteFakeCompanion(dir.path(), argsFile));
    registerUser();
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082");
    tick(1500ms);
    allowRequest();
    const qint64 pid = w->serverPid;
    ASSERT_GT(pid, 0);
    w->dispatch("PELORIN_USER_REPEATER_REQ;other.test;;3082");
    tick(2000ms);
    EXPECT_EQ(w->sessionRepeater, "rep.test");
    EXPECT_EQ(w->serverPid, pid);
}

TEST_F(MainWindowTest, NewNumberStopsTheServerAndReleasesTheOldOne) {
    const QString argsFile = QDir(dir.path()).filePath("args");
    make(true);
    w->launcher().setProgram(WriteFakeCompanion(dir.path(), argsFile));
    registerUser();
    tick(20000ms);
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082");
    tick(1500ms);
    allowRequest();
    ASSERT_TRUE(w->launcher().running());
    link.autoAnswers["PELORIN_USER_CONNECT_REQ"] = "PELORIN_USER_CONNECT_REQ;OK;555666777";
    w->requestNewNumber();
    EXPECT_FALSE(w->launcher().running());
    EXPECT_EQ(w->serverPid, 0);
    EXPECT_EQ(link.last("PELORIN_ID_DEL"), "PELORIN_ID_DEL;123456789");
    EXPECT_EQ(w->connectionNumber, "555666777");
    EXPECT_FALSE(w->newNumberButton->isHidden());
    EXPECT_FALSE(w->watchTimer->isEnabled());
}

// The user side asks for a number only when it can serve: with a companion that is not there
// the window says so, with the fix, and nothing goes to the directory; with one that runs, the
// registration goes out.
TEST_F(MainWindowTest, AUserSideThatCannotServeShowsWhyAndAsksForNoNumber) {
    struct Case {
        const char* name;
        const char* companion;  // script body; nullptr: none there
        bool registers;
    } cases[] = {
        {"no companion", nullptr, false},
        {"a companion that does not run", "exit 3\n", false},
        {"a companion that runs", "exit 0\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = link.count("PELORIN_USER_CONNECT_REQ;");
        QTemporaryDir prg;
        const QString companion = QDir(prg.path()).filePath("pelorin-companion");
        if (c.companion) {
            QFile f(companion);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("#!/bin/sh\n") + c.companion);
            f.close();
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                             QFileDevice::ExeOwner);
        }
        make(true);
        w->launcher().setProgram(companion);
        w->serveCheck = [](const QString& program) {
            return std::vector<ServeCheck>{checkCompanion(program)};
        };
        registerNow();
        EXPECT_EQ(link.count("PELORIN_USER_CONNECT_REQ;") - before, c.registers ? 1 : 0);
        const QString shown = w->infoLabel->text();
        EXPECT_EQ(shown.startsWith("This desktop cannot be shared:"), !c.registers)
            << shown.toStdString();
        if (!c.registers) {
            EXPECT_TRUE(shown.contains("companion " + companion)) << shown.toStdString();
            EXPECT_TRUE(shown.contains("Fix: install the pelorin package")) << shown.toStdString();
            EXPECT_TRUE(w->newNumberButton->isHidden());
        }
        w->endApplication = [] {};
        w.reset();
    }
}

}  // namespace
