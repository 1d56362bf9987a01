// The connect-by-ID flows without a window, as the command line runs them, against a scripted
// directory connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <sstream>
#include <thread>

#include "FakeDirectoryLink.h"
#include "directory/IdFlowRules.h"
#include "directory/IdFlows.h"
#include "directory/ServerLauncher.h"
#include "viewer/core/Clock.h"

namespace {

// What the person types on the share's terminal, in a pipe that stands for it; closed()
// ends the input.
class TypedAnswers {
public:
    // The whole answer text goes into the pipe up front, before the share starts reading it.
    explicit TypedAnswers(const std::string& typed) {
        if (pipe(fds_) != 0) throw std::runtime_error("pipe");
        type(typed);
    }
    // The read end is always closed here; the write end only when closeInput has not already
    // closed it, which is why closeInput resets it to -1.
    ~TypedAnswers() {
        ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    void type(const std::string& text) {
        if (::write(fds_[1], text.data(), text.size()) != ssize_t(text.size()))
            throw std::runtime_error("write");
    }
    // With the write end closed, the reader sees end of input once the buffered text is used up.
    void closeInput() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }
    int fd() const { return fds_[0]; }

private:
    // Index 0 is the read end and index 1 the write end, as pipe() fills them.
    int fds_[2] = {-1, -1};
};

// A share's options with the person answering as typed.
ShareOptions Answering(const TypedAnswers& typed, int tickMs = 2) {
    // A short tick keeps the share's loop fast in tests: 2 ms unless a test asks for another
    // value.
    ShareOptions o;
    o.tickMs = tickMs;
    // The share reads its consent answers from the pipe instead of a terminal.
    o.consentInputFd = typed.fd();
    return o;
}

// The share's question for a request from a service that does not say who asks.
std::string AskedUnknown() {
    // "(unknown)" fills both placeholders of the English consent question when the service's
    // answer names no computer or address, as most scripted answers here do; the share appends "
    // [y/n] " as its prompt.
    return textsFor("EN").consentQuestion.arg("(unknown)", "(unknown)").toStdString() + " [y/n] ";
}

// A fixed admin request whose fields reappear in the expected repeater-set line; answerTimeoutMs
// bounds the wait for each answer from the service.
AdminIdRequest Request() {
    AdminIdRequest r;
    r.number = "123456789";
    r.osVersion = "L0606";
    r.computerName = "PC";
    r.macAddress = "AA-BB-CC-DD-EE-FF";
    r.pubKeyHex = "3082";
    r.answerTimeoutMs = 3000;
    return r;
}

TEST(IdFlows, AdminRequestThroughTheServicesRepeater) {
    FakeDirectoryLink link;
    // The fake answers each request type with the scripted line as soon as that request is sent.
    link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test";
    link.autoAnswers["PELORIN_ADMIN_REPEATER_SET"] = "PELORIN_ADMIN_REPEATER_SET;ID_OK;2.2";
    // rep.test must be listed among the fake's repeaters for the session to go on; the "repeater
    // down" case below leaves it out.
    link.repeaters["rep.test"] = false;
    AdminIdResult res;
    std::string error;
    ASSERT_TRUE(requestSessionById(link, Request(), res, error)) << error;
    EXPECT_EQ(res.repeater, "rep.test");
    EXPECT_EQ(res.partnerVersion, "2.2");
    // The connect request goes first; the repeater-set line then carries number, repeater, MAC,
    // OS, public key and computer name in fixed positions, with the empty fields kept in place.
    EXPECT_EQ(
        link.sent(),
        (std::vector<std::string>{
            "PELORIN_ADMIN_CONNECT_REQ;2.2;;AA-BB-CC-DD-EE-FF;L0606",
            "PELORIN_ADMIN_REPEATER_SET;123456789;rep.test;;AA-BB-CC-DD-EE-FF;L0606;3082;;PC"}));
    // The flow drops the directory connection once it has its answer.
    EXPECT_FALSE(link.connected());
}

TEST(IdFlows, AdminRequestErrors) {
    // connectAnswer and setAnswer are the scripted replies to the two requests, nullptr meaning
    // that request gets no answer; repeaterAnswers decides whether rep.test is reachable.
    struct Case {
        const char* name;
        const char* connectAnswer;  // nullptr: none
        const char* setAnswer;
        bool ownOnly;
        const char* error;
        bool repeaterAnswers = true;
    } cases[] = {
        {"unknown number", "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test",
         "PELORIN_ADMIN_REPEATER_SET;ID_BAD", false, "Sorry, this connection ID is invalid."},
        {"old version", "PELORIN_ADMIN_CONNECT_REQ;NOT_GOOD_VERSION", nullptr, false,
         "Sorry, your version is old. Please download a newer version."},
        {"no repeater", "PELORIN_ADMIN_CONNECT_REQ;OK;", nullptr, false,
         "Error! The repeater is missing. (network problem?)"},
        {"bad repeater", "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test -x", nullptr, false,
         "Error! The repeater is missing. (network problem?)"},
        {"own only, none set", "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test", nullptr, true,
         "Error! The repeater is missing. (network problem?)"},
        {"silent service", nullptr, nullptr, false, "The directory service does not answer."},
        // The partner is not told of a session whose repeater cannot be reached.
        {"repeater down", "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test", nullptr, false,
         "The repeater rep.test does not answer on port 5901: it is down, or a firewall is in "
         "the way.",
         false},
    };
    // A fresh fake for each case, so scripted answers and sent lines cannot carry over.
    for (const Case& c : cases) {
        FakeDirectoryLink link;
        if (c.connectAnswer) link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = c.connectAnswer;
        if (c.setAnswer) link.autoAnswers["PELORIN_ADMIN_REPEATER_SET"] = c.setAnswer;
        if (c.repeaterAnswers) link.repeaters["rep.test"] = false;
        AdminIdRequest r = Request();
        r.ownRepeaterOnly = c.ownOnly;
        // 300 ms keeps the silent-service case short.
        r.answerTimeoutMs = 300;
        AdminIdResult res;
        std::string error;
        EXPECT_FALSE(requestSessionById(link, r, res, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        if (!c.repeaterAnswers) {
            // With the repeater down, the flow stops before the repeater-set request, so the
            // partner is never told of the session.
            EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 0) << c.name;
        }
    }
}

// Writes a shell script named "companion" into dir and makes it executable for the owner only; a
// second call in the same dir overwrites it, and the launcher runs it in place of the companion,
// so each test controls what it records, how long it runs and how it exits.
QString Script(const QString& dir, const QString& body) {
    const QString path = QDir(dir).filePath("companion");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(("#!/bin/sh\n" + body).toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

TEST(IdFlows, ShareRegistersServesAndGivesTheNumberUp) {
    QTemporaryDir dir;
    FakeDirectoryLink link;
    link.autoAnswers["PELORIN_USER_CONNECT_REQ"] = "PELORIN_USER_CONNECT_REQ;OK;123456789";
    link.autoAnswers["PELORIN_USER_REPEATER_REQ"] = "PELORIN_USER_REPEATER_REQ;rep.test;;3082";
    ServerLauncher launcher(dir.path());
    const QString argsFile = dir.filePath("args");
    // The session runs a moment and ends.
    launcher.setProgram(
        Script(dir.path(), "printf '%s\\n' \"$@\" > '" + argsFile + "'\nsleep 0.2\nexit 0\n"));
    TypedAnswers typed("y\n");
    ShareOptions o = Answering(typed, 5);
    o.osVersion = "L0606";
    o.computerName = "PC";
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    // 0 means the session ran and ended normally; the output holds the number and then one consent
    // question.
    EXPECT_EQ(runShare(link, launcher, o, out, err, stop), 0);
    EXPECT_EQ(out.str(), "123456789\n" + AskedUnknown());
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(link.sent().front(), "PELORIN_USER_CONNECT_REQ;2.2;L0606;PC");
    // Only one such repeater request: after its one session the share gives the number up instead
    // of polling again.
    EXPECT_EQ(link.count("PELORIN_USER_REPEATER_REQ;123456789"), 1);
    // The number is released as the last line sent.
    EXPECT_EQ(link.sent().back(), "PELORIN_ID_DEL;123456789");
    QFile a(argsFile);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    // The companion gets the number, the repeater from the poll answer and a client key, in this
    // order.
    EXPECT_TRUE(a.readAll().startsWith("--id\n123456789\n--repeater\nrep.test\n--client-key\n"));
    // The companion has ended by the time runShare returns.
    EXPECT_FALSE(launcher.running());
}

// Two sessions under one number. The service repeats the served session in every poll answer,
// as the real one does: those start nothing; the same admin asking again (a pushed answer)
// starts the second session, after which the share gives the number up.
TEST(IdFlows, ShareOfTwoSessionsServesOnlyANewRequestAgain) {
    QTemporaryDir dir;
    FakeDirectoryLink link;
    link.autoAnswers["PELORIN_USER_CONNECT_REQ"] = "PELORIN_USER_CONNECT_REQ;OK;123456789";
    const std::string session = "PELORIN_USER_REPEATER_REQ;rep.test;;3082";
    link.autoAnswers["PELORIN_USER_REPEATER_REQ"] = session;
    ServerLauncher launcher(dir.path());
    const QString starts = dir.filePath("starts");
    launcher.setProgram(Script(dir.path(), "echo x >> '" + starts + "'\nsleep 0.2\nexit 0\n"));
    // Counts the lines the script has appended, one per start; 0 while the file does not exist
    // yet.
    auto started = [&] {
        QFile f(starts);
        return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    };
    // One yes for each of the two sessions.
    TypedAnswers typed("y\ny\n");
    ShareOptions o = Answering(typed);
    o.sessions = 2;
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    std::atomic<int> startsBeforePush{-1};
    std::atomic<bool> done{false};
    std::thread admin([&] {
        // Checks every 5 ms for up to 6000 rounds, about 30 s, so a hang fails the test instead of
        // blocking it.
        auto waitUntil = [&](const std::function<bool()>& cond) {
            for (int i = 0; i < 6000 && !cond(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        waitUntil([&] { return started() == 1; });
        // The poll count after the first start, the baseline for the next wait.
        const int polls = link.count("PELORIN_USER_REPEATER_REQ");
        // Three poll answers after the first session, each naming it again.
        waitUntil([&] { return link.count("PELORIN_USER_REPEATER_REQ") >= polls + 3; });
        // Still 1 here shows that the repeated mention of the served session started nothing.
        startsBeforePush = started();
        // A line pushed by the fake outside any poll, which the share takes as a new request.
        link.answer(session);
        waitUntil([&] { return done.load(); });
        // Set only once runShare has returned or the 30 s wait has run out, so a share that ended
        // by itself still sees stop as false.
        stop = true;  // only matters when the share did not end by itself
    });
    EXPECT_EQ(runShare(link, launcher, o, out, err, stop), 0);
    // Read before done is set, so the admin thread cannot have set stop yet unless its wait ran
    // out.
    const bool endedItself = !stop;
    done = true;
    admin.join();
    EXPECT_TRUE(endedItself);
    EXPECT_EQ(startsBeforePush, 1);
    EXPECT_EQ(started(), 2);
    // Between the two sessions the share says it waits for the next one under the same number,
    // then asks again.
    EXPECT_EQ(out.str(), "123456789\n" + AskedUnknown() +
                             "The session ended. Waiting for the next one under 123456789.\n" +
                             AskedUnknown());
    EXPECT_EQ(err.str(), "");
    // The number is released once, at the very end, and not after the first session.
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 1);
    EXPECT_EQ(link.sent().back(), "PELORIN_ID_DEL;123456789");
}

TEST(IdFlows, ShareKeepsWaitingAfterAFailedStartAndStopsOnRequest) {
    QTemporaryDir dir;
    FakeDirectoryLink link;
    link.autoAnswers["PELORIN_USER_CONNECT_REQ"] = "PELORIN_USER_CONNECT_REQ;OK;123456789";
    link.autoAnswers["PELORIN_USER_REPEATER_REQ"] = "PELORIN_USER_REPEATER_REQ;rep.test;;3082";
    ServerLauncher launcher(dir.path());
    // The path names no file, so every start fails.
    launcher.setProgram(dir.filePath("missing-companion"));
    // Every poll answer asks again: nothing was served.
    std::string yes;
    // Enough yes answers for every poll answer that asks again.
    for (int i = 0; i < 100; i++) yes += "y\n";
    TypedAnswers typed(yes);
    ShareOptions o = Answering(typed);
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // Stops the share after its second repeater request, which shows it kept polling after the
        // failed start.
        while (link.count("PELORIN_USER_REPEATER_REQ") < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
    });
    // A stop on request returns 0 even though nothing was served; the number is still released.
    EXPECT_EQ(runShare(link, launcher, o, out, err, stop), 0);
    stopper.join();
    EXPECT_NE(err.str().find("could not be started"), std::string::npos) << err.str();
    EXPECT_EQ(link.sent().back(), "PELORIN_ID_DEL;123456789");
}

TEST(IdFlows, ShareReportsACompanionThatFails) {
    QTemporaryDir dir;
    FakeDirectoryLink link;
    link.autoAnswers["PELORIN_USER_CONNECT_REQ"] = "PELORIN_USER_CONNECT_REQ;OK;123456789";
    link.autoAnswers["PELORIN_USER_REPEATER_REQ"] = "PELORIN_USER_REPEATER_REQ;rep.test;;3082";
    ServerLauncher launcher(dir.path());
    // The companion exits at once with code 3.
    launcher.setProgram(Script(dir.path(), "exit 3\n"));
    TypedAnswers typed("y\n");
    ShareOptions o = Answering(typed);
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    // A non-zero exit of the companion makes runShare return 1 and report the code on err.
    EXPECT_EQ(runShare(link, launcher, o, out, err, stop), 1);
    EXPECT_NE(err.str().find("exit code 3"), std::string::npos) << err.str();
    EXPECT_EQ(link.sent().back(), "PELORIN_ID_DEL;123456789");
}

// A "n" from the person: the companion goes to the repeater only to refuse the admin's viewer,
// and the share waits on under its number (a denial is no served session).
TEST(IdFlows, ShareDeniedRequestIsRefusedAndTheNumberWaitsOn) {
    QTemporaryDir dir;
    FakeDirectoryLink link;
    link.autoAnswers["PELORIN_USER_CONNECT_REQ"] = "PELORIN_USER_CONNECT_REQ;OK;123456789";
    // The two extra fields carry the admin's computer name and address, which then appear in the
    // consent question.
    link.autoAnswers["PELORIN_USER_REPEATER_REQ"] =
        "PELORIN_USER_REPEATER_REQ;rep.test;;3082;ADMIN-PC;192.0.2.7";
    ServerLauncher launcher(dir.path());
    const QString argsFile = dir.filePath("args");
    // This script exits at once, so the refusal run leaves only its argument list behind.
    launcher.setProgram(Script(dir.path(), "printf '%s\\n' \"$@\" > '" + argsFile + "'\nexit 0\n"));
    TypedAnswers typed("n\n");
    ShareOptions o = Answering(typed);
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // Waits until the refusal companion has run and at least three repeater requests have gone
        // out, so later poll answers naming the same request have been seen.
        while (!QFile::exists(argsFile) || link.count("PELORIN_USER_REPEATER_REQ") < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
    });
    EXPECT_EQ(runShare(link, launcher, o, out, err, stop), 0);
    stopper.join();
    EXPECT_NE(
        out.str().find(textsFor("EN").consentQuestion.arg("ADMIN-PC", "192.0.2.7").toStdString()),
        std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("Denied."), std::string::npos) << out.str();
    QFile a(argsFile);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    const QStringList args = QString::fromUtf8(a.readAll()).split('\n', Qt::SkipEmptyParts);
    // A denial still starts the companion, but with --refuse and the denial reason, and without
    // chat.
    EXPECT_TRUE(args.contains("--refuse")) << args.join(' ').toStdString();
    EXPECT_TRUE(args.contains(kSessionDenied)) << args.join(' ').toStdString();
    EXPECT_FALSE(args.contains("--chat-stdio"));
    // The same request in later poll answers is not asked again.
    EXPECT_EQ(out.str().find(" [y/n] "), out.str().rfind(" [y/n] ")) << out.str();
    EXPECT_EQ(err.str(), "");
}

// The terminal's answer: a line of y/yes or n/no (others ask again), the input's end or no
// answer within 30 s of the clock is no consent.
TEST(IdFlows, AskConsentReadsTheAnswerAndSilenceIsNoConsent) {
    // typed goes into the pipe before asking, closed ends the input after it, and want is the
    // expected result.
    struct Case {
        std::string typed;
        bool closed;
        Consent want;
    } cases[] = {
        {"y\n", false, Consent::Allow},        {"YES \n", false, Consent::Allow},
        {"n\n", false, Consent::Deny},         {"no\n", false, Consent::Deny},
        {"maybe\ny\n", false, Consent::Allow}, {"y", true, Consent::NoAnswer},
        {"", true, Consent::NoAnswer},
    };
    for (const Case& c : cases) {
        TypedAnswers typed(c.typed);
        // Once the input ends, a "y" without its line end is not taken as an answer.
        if (c.closed) typed.closeInput();
        // This clock is never advanced, so each of these cases ends on input alone.
        ManualClock clock;
        std::ostringstream out;
        std::atomic<bool> stop{false};
        EXPECT_EQ(askConsent(typed.fd(), "Who?", clock, 30000, out, stop), c.want) << c.typed;
        // rfind with position 0 checks that the output starts with the question and its prompt.
        EXPECT_EQ(out.str().rfind("Who? [y/n] ", 0), 0u) << out.str();
    }
    std::ostringstream out;
    std::atomic<bool> stop{false};
    ManualClock clock;
    // With no input descriptor there is nothing to wait for, and the answer is NoAnswer without
    // the clock moving.
    EXPECT_EQ(askConsent(-1, "Who?", clock, 30000, out, stop), Consent::NoAnswer);

    // Nothing typed: still asking after 29 s, no consent at 30 s. The clock counts its reads,
    // so the test knows the asker has taken its deadline and looked again after each step.
    struct CountingClock : ManualClock {
        std::atomic<int> reads{0};
        // Counts each time the asker reads the time, then reports the unchanged manual time.
        time_point now() override {
            reads++;
            return ManualClock::now();
        }
    } counting;
    // Waits until the asker has read the clock n more times, so a clock step lands only while it
    // is waiting.
    auto readsPass = [&](int n) {
        const int until = counting.reads + n;
        while (counting.reads < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    TypedAnswers silent("");
    std::atomic<bool> answered{false};
    // Starts at Allow, so a NoAnswer can only have come from askConsent.
    Consent got = Consent::Allow;
    std::thread asker([&] {
        std::ostringstream o;
        got = askConsent(silent.fd(), "Who?", counting, 30000, o, stop);
        answered = true;
    });
    readsPass(2);
    // 29 s is one second short of the 30000 ms limit.
    counting.advance(std::chrono::seconds(29));
    readsPass(2);
    EXPECT_FALSE(answered) << "gave up before 30 s";
    // The last second reaches 30 s exactly, so the asker gives up and the join returns.
    counting.advance(std::chrono::seconds(1));
    asker.join();
    EXPECT_EQ(got, Consent::NoAnswer);
}

TEST(IdFlows, ShareRefusesABadNumber) {
    QTemporaryDir dir;
    FakeDirectoryLink link;
    // Five digits are not the nine-digit number the share takes.
    link.autoAnswers["PELORIN_USER_CONNECT_REQ"] = "PELORIN_USER_CONNECT_REQ;OK;12345";
    ServerLauncher launcher(dir.path());
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    // With default options the bad number returns 1 before anything is printed.
    EXPECT_EQ(runShare(link, launcher, ShareOptions{}, out, err, stop), 1);
    EXPECT_EQ(out.str(), "");
    // No number was taken, so there is nothing to release.
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 0);
}

}  // namespace
