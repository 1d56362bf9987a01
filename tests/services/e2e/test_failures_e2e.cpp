// Failing loudly, at once: each way a session by number cannot happen ends the command with
// exit code 1 and words of its own. The user side checks that it can serve before it asks for
// a number (it must not even reach the directory then); the admin side names an unknown number,
// a partner who does not come, a repeater that cannot be reached, a directory key that is not
// the service's and a partner that does not take its key.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "rfb/SecureVncServerSide.h"
#include "services/e2e/ByIdFixture.h"

namespace {

namespace fs = std::filesystem;

// A port that takes connections but never answers, and tells whether anyone came.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len))
            throw std::runtime_error("listener");
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    bool anyoneCame() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        ::close(c);
        return true;
    }
    int port = 0;

private:
    int fd_ = -1;
};

CliRun RunWithEnv(const std::string& program, const QStringList& args,
                  const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(program), args);
    CliRun r;
    if (!p.waitForFinished(180000)) {
        p.kill();
        p.waitForFinished();
        r.err = "did not finish";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

class Failures : public ByIdFixture {
protected:
    Failures() : ByIdFixture("failures") {}

    // A number registered by a user side that will never serve it; its connection stays open.
    std::string registerSilentUser() {
        silentUsers.push_back(std::make_unique<dirtest::Client>(directory->port()));
        dirtest::Client& c = *silentUsers.back();
        c.handshake(directory->publicKey());
        c.send("PELORIN_USER_CONNECT_REQ;2.2;L0606;SILENT-PC");
        auto a = c.recv();
        return a && dirtest::F(*a, 2) == "OK" ? dirtest::F(*a, 3) : std::string();
    }
    std::vector<std::unique_ptr<dirtest::Client>> silentUsers;
};

TEST_F(Failures, TheUserSideThatCannotServeSaysWhyAndNeverAsksForANumber) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    XvfbScreen x(64, 48);
    // A program with nothing beside it: no companion there, and none on the PATH.
    const std::string lonely = home + "/lonely/pelorin";
    fs::create_directories(home + "/lonely");
    fs::copy_file(bin + "/pelorin", lonely);
    struct Case {
        const char* name;
        std::function<void(std::string& program, QProcessEnvironment& env)> make;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {"no companion",
         [&](auto& program, auto&) { program = lonely; },
         {"Cannot serve this desktop: companion " + home +
              "/lonely/pelorin-companion: it is not "
              "installed.",
          "Fix: install the pelorin package"}},
        {"no x11vnc",
         [&](auto&, auto& env) { env.insert("PATH", QString::fromStdString(home + "/lonely")); },
         {"Cannot serve this desktop: x11vnc: it is not installed", "apt install x11vnc"}},
        {"a display that does not open",
         [&](auto&, auto& env) { env.insert("DISPLAY", ":97"); },
         {"Cannot serve this desktop: X display :97: it cannot be opened", "XAUTHORITY"}},
        {"no display",
         [&](auto&, auto& env) { env.remove("DISPLAY"); },
         {"no display to share: set DISPLAY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener directoryPort;
        std::string program = bin + "/pelorin";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(x.display));
        c.make(program, env);
        CliRun r =
            RunWithEnv(program,
                       {"share", "--directory", QString("127.0.0.1:%1").arg(directoryPort.port),
                        "--directory-key", QString::fromStdString(dirKey), "--timeout", "5"},
                       env);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        EXPECT_FALSE(std::regex_search(r.out, std::regex("[0-9]{9}"))) << r.out;
        EXPECT_FALSE(directoryPort.anyoneCame());
    }
}

TEST_F(Failures, TheAdminSideNamesWhyThePartnerCannotBeReached) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    // Each case that gets as far as asking for the session needs a number of its own.
    const std::string silent = registerSilentUser(), unasked = registerSilentUser();
    ASSERT_FALSE(silent.empty());
    ASSERT_FALSE(unasked.empty());
    std::string otherKey;
    {
        fs::create_directories(home + "/other");
        dirtest::Service other(home + "/other", {}, "127.0.0.1:0", bin + "/pelorin-directory");
        otherKey = home + "/other/directory-pub.pem";
    }
    struct Case {
        const char* name;
        std::string number, key;
        std::vector<std::string> says;
        std::function<void()> before = {};
        int timeoutSec = 2;
    };
    const std::vector<Case> cases = {
        {"an unknown number", "987654321", dirKey, {"Sorry, this connection ID is invalid."}},
        {"a partner who does not come",
         silent,
         dirKey,
         {"The partner did not answer within 2 seconds"}},
        {"another service's key",
         silent,
         otherKey,
         {"The directory service does not answer.",
          "shows a TLS key that is not its pinned public key (" + otherKey + ")",
          "The directory service cannot read our session key: " + otherKey +
              " is not its public key"},
         {},
         // Named when the service closes on the key, not after the answer time-out: this one
         // is longer than the run is given.
         600},
        // Last: it stops the repeater.
        {"a repeater that is down",
         unasked,
         dirKey,
         {"The repeater 127.0.0.1 does not answer on port 5901: it is down, or a firewall is in "
          "the way."},
         [&] { repeater->terminate(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before();
        const std::string png = home + "/out.png";
        CliRun r = RunPelorin(QStringList{"snapshot", "--id", QString::fromStdString(c.number),
                                          QString::fromStdString(png)} +
                                  dirArgs(c.key, c.timeoutSec),
                              180000, bin + "/pelorin");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(png));
    }
    // With the repeater down the user side was never sent to it.
    silentUsers[1]->send("PELORIN_USER_REPEATER_REQ;" + unasked);
    auto poll = silentUsers[1]->recv();
    ASSERT_TRUE(poll);
    EXPECT_EQ(dirtest::F(*poll, 2), "") << *poll;
}

// Someone with the number but another key than the one the user side was given: the handshake
// ends with words that say the key was not taken.
TEST_F(Failures, APartnerThatDoesNotTakeTheKeyIsNamed) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    XvfbScreen x(64, 48);
    const std::string number = startShare(x.display);
    ASSERT_FALSE(number.empty());
    SecureVncRsaKey given = generateRsaKey2048(), held = generateRsaKey2048();
    dirtest::Client admin(directory->port());
    admin.handshake(directory->publicKey());
    admin.send("PELORIN_ADMIN_REPEATER_SET;" + number + ";127.0.0.1;;AA-BB-CC-DD-EE-01;L0601;" +
               bytesToHexText(given.publicDer) + ";;ADMIN-PC");
    auto a = admin.recv();
    ASSERT_TRUE(a);
    ASSERT_EQ(dirtest::F(*a, 2), "ID_OK");
    ASSERT_FALSE(repeater->waitForLine("waits for number " + number, 60000).empty())
        << repeater->output() << share->output();
    const std::string keyFile = home + "/held.pkey";
    std::ofstream(keyFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(held.privateDer.data()),
               std::streamsize(held.privateDer.size()));
    CliRun r = RunPelorin(
        {"probe", "127.0.0.1::5901", "--repeater-id", QString::fromStdString(number), "--securevnc",
         "--client-key", QString::fromStdString(keyFile), "--timeout", "30"},
        180000, bin + "/pelorin");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("The partner did not accept our key and closed the connection."),
              std::string::npos)
        << r.err;
    expectShareEnds(1);
}

}  // namespace
