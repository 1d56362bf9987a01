// Application start: which arguments start the application, the directory settings with their
// command-line overrides and key file lookup, the repeater key store, the exception handler.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "app/Application.h"
#include "directory/DirectoryClient.h"
#include "directory/DirectoryPeer.h"
#include "rfb/RfbError.h"

namespace {
// Missing parent folders are created first; the ASSERT returns from this helper only, so the
// calling test goes on after a failed open.
void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}
}  // namespace

// isApplicationStart is true when the arguments hold only start options, with or without their
// values, and false once a command word such as view or probe appears, or --password.
TEST(StartOptions, WhatStartsTheApplication) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        bool app;
    } cases[] = {
        {{}, true},
        {{"--user-side"}, true},
        {{"--admin-side", "--directory", "h:1", "--directory-key", "k.pem", "-v"}, true},
        {{"--directory"}, true},  // its missing value is reported by the parser
        {{"--admin-side", "--connect-id", "123 456 789"}, true},
        {{"--connect-id", "123456789", "view"}, false},
        {{"view", "host"}, false},
        {{"--directory", "h", "probe", "x"}, false},
        {{"--password", "x"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isApplicationStart(c.args), c.app) << c.args.size();

    // parseStartOptions fills o, puts the words that are not options into rest in their order, and
    // on failure returns false with a text in error; options and words may be mixed, as "share"
    // between --directory and --directory-key shows.
    StartOptions o;
    V rest;
    std::string error;
    ASSERT_TRUE(parseStartOptions(
        {"--user-side", "--directory", "[::1]:6000", "share", "--directory-key", "/k.pem", "-vv"},
        o, rest, error));
    EXPECT_EQ(o.role, RoleOverride::UserSide);
    EXPECT_EQ(o.directory.directory, "[::1]:6000");
    EXPECT_EQ(o.directory.keyFile, "/k.pem");
    EXPECT_EQ(o.logLevel, 5);
    EXPECT_EQ(rest, V{"share"});
    EXPECT_FALSE(parseStartOptions({"--directory-key"}, o, rest, error));
    EXPECT_EQ(error, "missing value for --directory-key");

    // The number for the admin's field: blanks as the field shows them, nine digits.
    ASSERT_TRUE(parseStartOptions({"--connect-id", "123 456 789"}, o, rest, error)) << error;
    EXPECT_EQ(o.connectId, "123456789");
    // Eight or ten digits, a letter or an empty value all give the same length message;
    // "12345678x" has nine characters yet gets it too.
    for (const char* bad : {"12345678", "1234567890", "12345678x", ""}) {
        EXPECT_FALSE(parseStartOptions({"--connect-id", bad}, o, rest, error)) << bad;
        EXPECT_EQ(error, "Error! The length of the connection number is not 9 characters.");
    }
    // A missing value after --connect-id fails as well.
    EXPECT_FALSE(parseStartOptions({"--connect-id"}, o, rest, error));
}

TEST(DirectorySettings, OverridesAndKeyLookup) {
    QTemporaryDir d;
    AppEnv env;
    env.programDir = d.filePath("bin") + "/";
    env.configDir = d.filePath("config") + "/";
    AppSettings s;
    DirectoryConfig c;
    std::string error;

    // Nothing anywhere: the defaults and a reason for the missing key.
    ASSERT_TRUE(makeDirectoryConfig(s, env, {}, c, error));
    // With no key anywhere the call still succeeds and leaves the PEM empty, and error names
    // directory-pub.pem, the file it looked for.
    EXPECT_EQ(c.configuredHost, "");
    EXPECT_EQ(c.port, 5555);
    EXPECT_EQ(c.builtinIpv4, "127.0.0.1");
    EXPECT_EQ(c.builtinIpv6, "::1");
    EXPECT_EQ(c.cipher.defaultKey, "724");
    EXPECT_TRUE(c.publicKeyPem.empty());
    EXPECT_NE(error.find("directory-pub.pem"), std::string::npos);

    // The config folder, then beside the program, then the setting, then the command line.
    writeFile(env.configDir + "directory-pub.pem", "config");
    // Sources are added one at a time and never removed, so each call checks that the newest
    // source outranks all earlier ones.
    ASSERT_TRUE(makeDirectoryConfig(s, env, {}, c, error));
    EXPECT_EQ(c.publicKeyPem, "config");
    writeFile(env.programDir + "directory-pub.pem", "beside");
    ASSERT_TRUE(makeDirectoryConfig(s, env, {}, c, error));
    EXPECT_EQ(c.publicKeyPem, "beside");
    s.directoryPublicKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----";
    ASSERT_TRUE(makeDirectoryConfig(s, env, {}, c, error));
    EXPECT_EQ(c.publicKeyPem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    writeFile(d.filePath("cli.pem"), "cli");
    // The third argument gives the --directory value first and the --directory-key path second.
    ASSERT_TRUE(makeDirectoryConfig(s, env, {"", d.filePath("cli.pem").toStdString()}, c, error));
    EXPECT_EQ(c.publicKeyPem, "cli");
    EXPECT_TRUE(error.empty());
    // A --directory-key file that does not exist still lets the call succeed, but error names that
    // file.
    ASSERT_TRUE(
        makeDirectoryConfig(s, env, {"", d.filePath("missing.pem").toStdString()}, c, error));
    EXPECT_NE(error.find("missing.pem"), std::string::npos);

    // --directory beats the Host and Port settings.
    s.host = "from.settings";
    // The port comes from this setting, 7000, whenever the --directory value has none.
    s.port = 7000;
    // A bare "::1" is read as a host without port; an IPv6 address needs brackets to carry a port,
    // as "[::1]:6001" shows.
    struct {
        const char* arg;
        const char* host;
        int port;
    } hosts[] = {{"dir.example", "dir.example", 7000},
                 {"dir.example:6000", "dir.example", 6000},
                 {"[::1]:6001", "::1", 6001},
                 {"::1", "::1", 7000},
                 {"127.0.0.1:5556", "127.0.0.1", 5556}};
    for (auto& h : hosts) {
        ASSERT_TRUE(makeDirectoryConfig(s, env, {h.arg, ""}, c, error)) << h.arg;
        EXPECT_EQ(c.configuredHost, h.host);
        EXPECT_EQ(c.port, h.port);
    }
    // Port 0, a port above 65535, a port that is not a number, an unclosed bracket or a space make
    // the call fail.
    for (const char* bad : {"h:0", "h:99999", "h:x", "[::1", "a b"})
        EXPECT_FALSE(makeDirectoryConfig(s, env, {bad, ""}, c, error)) << bad;
}

// encodeRepeaterKey returns a text that starts with ',' and does not contain the key; empty stays
// empty both ways, and text not in this form decodes to "".
TEST(DirectorySettings, RepeaterKeyIsStoredEnciphered) {
    QString stored = encodeRepeaterKey("s3cret;key");
    EXPECT_TRUE(stored.startsWith(','));
    EXPECT_FALSE(stored.contains("s3cret"));
    EXPECT_EQ(decodeRepeaterKey(stored), "s3cret;key");
    EXPECT_EQ(decodeRepeaterKey(""), "");
    EXPECT_EQ(encodeRepeaterKey(""), "");
    EXPECT_EQ(decodeRepeaterKey("garbage"), "");
}

TEST(ExceptionHandler, ClosedConnectionDropsTheDirectoryConnectionSilently) {
    // DirectoryPeer serves a local directory; the client is pointed at it directly and must be
    // connected before the exception arrives.
    DirectoryPeer peer;
    DirectoryConfig cfg;
    cfg.configuredHost = "127.0.0.1";
    cfg.port = peer.port;
    cfg.publicKeyPem = peer.publicPem;
    DirectoryClient dir;
    dir.configure(cfg);
    dir.chooseServer();
    ASSERT_TRUE(dir.connectToServer(true).get());
    handleApplicationException(nullptr, RfbError("Connection closed gracefully."), &dir);
    // The drop need not be finished when the handler returns, so the loop polls every 10 ms for up
    // to 20 s.
    QElapsedTimer t;
    t.start();
    while (dir.isConnected() && t.elapsed() < 20000) QThread::msleep(10);
    EXPECT_FALSE(dir.isConnected());
}

TEST(ExceptionHandler, OtherExceptionsAreShownWithTheirClass) {
    QString shown;
    // The handler shows a modal box, so this timer fires inside that box's event loop, reads its
    // text and accepts it, which lets handleApplicationException return; the text is the
    // exception's class name, a colon and its message.
    QTimer::singleShot(50, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->accept();
        }
    });
    // A box of its own that nobody closes would hang the run: close whatever is left.
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QWidget* w = QApplication::activeModalWidget()) w->close();
    });
    guard.start(5000);
    handleApplicationException(nullptr, std::runtime_error("boom"), nullptr);
    EXPECT_EQ(shown, "std::runtime_error: boom");
}
