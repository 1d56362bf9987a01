// The user decides who comes in: `pelorin share` asks on its terminal who asks for a session
// (the admin's computer name and address as the directory saw them). A "n", or no terminal to
// ask on, ends the admin's attempt with a clear message while the number stays registered; a
// "y" afterwards lets the same admin in. Every part is a real process in a network of the
// test's own.
#include <QImage>
#include <filesystem>
#include <fstream>
#include <regex>

#include "ByIdFixture.h"
#include "common/HostInfo.h"
#include "directory/IdFlowRules.h"

namespace {

namespace fs = std::filesystem;
constexpr int kW = 160, kH = 100;

class Consent : public ByIdFixture {
protected:
    Consent() : ByIdFixture("consent") {}
    CliRun snapshotById(const std::string& number, const std::string& png,
                        const QStringList& more = {}) const {
        return RunPelorin(QStringList{"snapshot", "--id", QString::fromStdString(number),
                                      QString::fromStdString(png)} +
                          more + dirArgs(dirKey));
    }
};

TEST_F(Consent, ADenialEndsTheAdminsAttemptClearlyAndTheNumberStays) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    XvfbScreen x(kW, kH);
    consentAnswer = "n\n";
    const std::string number = startShare(x.display);
    ASSERT_FALSE(number.empty());

    const std::string png = home + "/denied.png";
    CliRun denied = snapshotById(number, png);
    EXPECT_EQ(denied.exitCode, 1) << denied.err;
    EXPECT_NE(denied.err.find(kSessionDenied), std::string::npos) << denied.err << "\nshare:\n"
                                                                  << share->output();
    EXPECT_FALSE(fs::exists(png));
    // The user was shown who asked.
    const std::string asked =
        textsFor("EN")
            .consentQuestion.arg(QString::fromStdString(getPcName()), "127.0.0.1")
            .toStdString();
    EXPECT_NE(share->output().find(asked), std::string::npos) << share->output();
    ASSERT_TRUE(share->running()) << share->output();

    // The number is still the user's: the next request asks again, and a "y" lets it in.
    share->answerEach(kConsentPrompt, "y\n");
    CliRun allowed = snapshotById(number, png);
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err << "\nshare:\n" << share->output();
    EXPECT_EQ(QImage(QString::fromStdString(png)).size(), QSize(kW, kH));
    expectShareEnds();
}

// With nobody to ask (no terminal) the request is denied the same way.
TEST_F(Consent, WithoutATerminalEveryRequestIsDenied) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    XvfbScreen x(kW, kH);
    shareOnTerminal = false;
    const std::string number = startShare(x.display);
    ASSERT_FALSE(number.empty());
    CliRun denied = snapshotById(number, home + "/denied.png");
    EXPECT_EQ(denied.exitCode, 1) << denied.err;
    EXPECT_NE(denied.err.find(kSessionDenied), std::string::npos) << denied.err;
    EXPECT_TRUE(share->running()) << share->output();
    EXPECT_EQ(requestSessionAs(number, "3082"), "ID_OK") << "the number was given up";
}

// Unattended: --accept lets the request in without asking, but only the one-time password
// printed beside the number opens the desktop. A wrong one is refused inside the enciphered
// channel before the capture server hears of the viewer, and the user side logs it without the
// password; the right one then gets the picture.
TEST_F(Consent, TheSessionPasswordIsCheckedBeforeAnythingIsServed) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    XvfbScreen x(kW, kH);
    shareOnTerminal = false;
    const std::string number = startShare(x.display, {"--accept", "--one-time-password"});
    ASSERT_FALSE(number.empty());
    std::smatch m;
    const std::string printed = share->output();
    ASSERT_TRUE(std::regex_search(printed, m, std::regex("\nSession password: ([a-z0-9]{8})\n")))
        << printed;
    const std::string password = m[1];

    // One admin, one key for both tries, as the window has.
    const QString key = QString::fromStdString(home + "/admin.pkey");
    {
        const SecureVncRsaKey k = generateRsaKey2048();
        std::ofstream f(key.toStdString(), std::ios::binary);
        f.write(reinterpret_cast<const char*>(k.privateDer.data()),
                std::streamsize(k.privateDer.size()));
    }
    const std::string png = home + "/shot.png";
    const std::string wrong = password == "wrongpw2" ? "wrongpw3" : "wrongpw2";
    CliRun refused = snapshotById(
        number, png, {"--client-key", key, "--session-password", QString::fromStdString(wrong)});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_FALSE(fs::exists(png));
    ASSERT_FALSE(share->waitForLine("wrong session password (1 of 3)", 60000).empty())
        << share->output();
    EXPECT_EQ(share->output().find(wrong), std::string::npos) << share->output();
    EXPECT_EQ(share->output().find("session password accepted"), std::string::npos);

    CliRun served = snapshotById(
        number, png, {"--client-key", key, "--session-password", QString::fromStdString(password)});
    EXPECT_EQ(served.exitCode, 0) << served.err << "\nshare:\n" << share->output();
    EXPECT_EQ(QImage(QString::fromStdString(png)).size(), QSize(kW, kH));
    EXPECT_EQ(share->output().find(password, printed.size()), std::string::npos)
        << "the password was logged";
    expectShareEnds();
}

}  // namespace
