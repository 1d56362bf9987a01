// The probe command as a user runs it: the real binary against real and scripted servers.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include "directory/IdFlowRules.h"
#include "peers/PeerServers.h"
#include "support/PelorinCli.h"
#include "support/RfbTestClient.h"
#include "support/SecureVncServer.h"
#include "support/TestRepeater.h"

namespace {
// Prepends the probe command to the arguments and passes RunPelorin the same limit of 60000 that
// the usage test uses; the result carries the exit code and the captured stdout and stderr.
CliRun probe(const QStringList& args) {
    return RunPelorin(QStringList{"probe"} + args, 60000);
}

QString addr(int port) {
    return QString("127.0.0.1:%1").arg(port);
}

// The same Xvnc answers twice: the right password yields the full report with exit code 0, a wrong
// one exit code 1 with nothing on stdout and only the failure text on stderr.
TEST(CliProbe, ReportsTheNegotiatedSessionOfARealServer) {
    auto server = StartXvnc({.password = "s3cret", .width = 800, .height = 600});
    CliRun ok = probe({addr(server->port()), "--password", "s3cret"});
    ASSERT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("Protocol version: 3.8 (server 3.8)"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("Security type: 2 (VNC Authentication)"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("Desktop name: " + server->desktopName()), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("Framebuffer: 800x600"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("Pixel format: 32 bpp, depth 24"), std::string::npos) << ok.out;

    CliRun bad = probe({addr(server->port()), "--password", "wrong"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Authentication failure\n");
}

// x11vnc announces 3.6, so the probe answers with 3.3 and reports both versions on one line.
TEST(CliProbe, OldProtocolServerIsAnsweredWith33) {
    auto server = StartX11vnc({});
    CliRun r = probe({addr(server->port())});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Protocol version: 3.3 (server 3.6)"), std::string::npos) << r.out;
}

TEST(CliProbe, SecureVncThroughARepeater) {
    // The scripted server runs the server side of SecureVNC with cipher selector 2, then expects
    // the version answer and serves no-auth and the init.
    ScriptedServer server([](ScriptConn& c) {
        SecureVncServerOptions o;
        o.cipherSelector = 2;
        RunSecureVncServer(c, o);
        // The server's version went out inside the SecureVNC handshake.
        if (c.readText(12) != "RFB 003.008\n") throw ScriptError("bad version answer");
        ServeNoneAndInit(c, true, "secure desk");
    });
    // The repeater joins a client presenting this ID to the scripted server's port, so the probe
    // must pass the same ID through --repeater-id.
    TestRepeater repeater("987654321", "127.0.0.1", server.port());
    CliRun r = probe({addr(repeater.port()), "--securevnc", "--repeater-id", "987654321"});
    ASSERT_EQ(r.exitCode, 0) << r.err << server.failure() << repeater.failure();
    EXPECT_NE(r.out.find("SecureVNC: 1.2 RSA2048+AES256"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Desktop name: secure desk"), std::string::npos) << r.out;
}

// Failures at run time (connecting, a peer that is not RFB, an unreadable key file) exit with 1
// and bad arguments with 2; each case checks the code and a fragment of stderr.
TEST(CliProbe, FailuresExitWithOneUsageErrorsWithTwoAndAText) {
    // Answers with an HTTP status line instead of an RFB version string.
    ScriptedServer notRfb([](ScriptConn& c) { c.writeText("HTTP/1.1 200\n"); });
    struct Case {
        QStringList args;
        std::string errPart;
        int exitCode;
    } cases[] = {
        {{addr(notRfb.port())}, "is not an RFB server", 1},
        // ":1" would be display 1 (port 5901), as in every VNC viewer; "::" names the port.
        {{"127.0.0.1::1"}, "Cannot connect to 127.0.0.1:1", 1},
        {{addr(notRfb.port()), "--client-key", "/nonexistent/key"},
         "cannot read the client key file",
         1},
        {{"127.0.0.1:99999"}, "invalid host or port", 2},
        {{addr(notRfb.port()), "--color", "C17"}, "unknown colour model", 2},
        {{}, "no host given", 2},
    };
    // The joined arguments label each failure so the failing case can be told apart.
    for (const Case& c : cases) {
        CliRun r = probe(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.join(" ").toStdString();
        EXPECT_NE(r.err.find(c.errPart), std::string::npos)
            << c.args.join(" ").toStdString() << ": " << r.err;
    }
}
// Arguments rejected before any connection exit with 2, while --help and --version exit with 0 and
// print on stdout.
TEST(CliProbe, UsageErrorsHelpAndVersion) {
    struct Case {
        QStringList args;
        int exitCode;
        std::string outPart, errPart;
    } cases[] = {
        {{"bogus"}, 2, "", "unknown command: bogus"},
        {{"--password", "p"}, 2, "", "no command given"},
        {{"--connect-id", "123"}, 2, "", "is not 9 characters"},
        {{"view", "--bogus"}, 2, "", "unknown option: --bogus"},
        // The window's own options are named beside the commands'.
        {{"--help"}, 0, "--admin-side", ""},
        {{"--help"}, 0, "--connect-id NUMBER", ""},
        // The version the window shows in its caption.
        {{"--version"}, 0, std::string("pelorin ") + kProgramVersion + "\n", ""},
    };
    for (const Case& c : cases) {
        CliRun r = RunPelorin(c.args, 60000);
        const std::string line = c.args.join(" ").toStdString();
        EXPECT_EQ(r.exitCode, c.exitCode) << line << ": " << r.err;
        // An empty outPart or errPart always matches, since find("") returns 0, so such cases
        // check only the exit code and the other stream.
        EXPECT_NE(r.out.find(c.outPart), std::string::npos) << line << ": " << r.out;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << line << ": " << r.err;
    }
}

}  // namespace
