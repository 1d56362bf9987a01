// Start-up facts: the settings store (names, defaults, owner-only file), folders and the role,
// the log file of each run, host facts and the crash handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <stdexcept>

#include "common/AppEnv.h"
#include "common/CrashHandler.h"
#include "common/HostInfo.h"
#include "common/Log.h"
#include "common/Settings.h"

namespace {
// Points HOME and the XDG folders at a temporary folder for the test's lifetime.
class TempHome {
public:
    // Each variable's old value is saved, which is a null QByteArray when it was unset, so the
    // destructor can restore it or unset it again.
    TempHome() {
        for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR"})
            saved_.push_back({v, qgetenv(v)});
        qputenv("HOME", dir.path().toUtf8());
        // With the XDG variables unset, the config folder falls back to HOME/.config, which is
        // what the folder test expects.
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DOCUMENTS_DIR");
    }
    ~TempHome() {
        for (auto& [k, v] : saved_) {
            if (v.isNull())
                qunsetenv(k);
            else
                qputenv(k, v);
        }
        // Resetting the settings path, the log file and the log level leaves the next test with
        // the defaults.
        setSettingsFilePath({});
        logSetFile("");
        logSetLevel(0);
    }
    QTemporaryDir dir;

private:
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

// Parent folders are created first. A failed ASSERT returns only from this helper, not from the
// calling test.
void writeIni(const QString& path, const QString& body) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body.toUtf8());
}
}  // namespace

// A settings path that names no existing file yields every default.
TEST(SettingsStore, DefaultsWithoutAFile) {
    QTemporaryDir d;
    setSettingsFilePath(d.filePath("none.ini"));
    AppSettings s = readSettings();
    EXPECT_EQ(s.host, "");
    EXPECT_EQ(s.port, 5555);
    EXPECT_EQ(s.logLevel, 0);
    EXPECT_TRUE(s.autoScaling);
    EXPECT_TRUE(s.localInputEnabled);
    EXPECT_EQ(s.color, 256);
    EXPECT_EQ(s.encoding, -1);
    EXPECT_FALSE(s.useOwnRepeaterOnly);
    EXPECT_EQ(s.repeater, "");
    EXPECT_EQ(s.directoryIpv4, "127.0.0.1");
    EXPECT_EQ(s.directoryIpv6, "::1");
    EXPECT_EQ(s.cipherKey, "724");
    EXPECT_EQ(s.cipherOffset, 11);
    EXPECT_EQ(s.cipherAddend, 65);
    setSettingsFilePath({});
}

// The second write replaces the whole file, and readSettings reads it afresh, so no value is
// cached between calls.
TEST(SettingsStore, ValuesAsAnAdministratorWritesThem) {
    QTemporaryDir d;
    QString path = d.filePath("pelorin.ini");
    setSettingsFilePath(path);
    writeIni(path,
             "[Zarnovette]\nHost=dir.example\nPort=6000\nLog=4\nAutoScaling=0\nColor=64\n"
             "Encoding=16\nUseOwnRepeaterOnly=2\nRepeater=...\nLocalInputEnabled=7\n"
             "CipherOffset=banana\n");
    AppSettings s = readSettings();
    EXPECT_EQ(s.host, "dir.example");
    EXPECT_EQ(s.port, 6000);
    EXPECT_EQ(s.logLevel, 4);
    EXPECT_FALSE(s.autoScaling);
    EXPECT_TRUE(s.localInputEnabled);  // non-zero is true
    EXPECT_EQ(s.color, 64);
    EXPECT_EQ(s.encoding, 16);
    EXPECT_FALSE(s.useOwnRepeaterOnly);  // only exactly 1 counts
    EXPECT_EQ(s.repeater, "");           // "..." is no repeater
    EXPECT_EQ(s.cipherOffset, 11);       // unreadable: the default
    writeIni(path, "[Zarnovette]\nUseOwnRepeaterOnly=1\nRepeater=rep.example\n");
    s = readSettings();
    EXPECT_TRUE(s.useOwnRepeaterOnly);
    EXPECT_EQ(s.repeater, "rep.example");
    setSettingsFilePath({});
}

// writeSetting creates the missing cfg folder with no group or other permission bits and creates
// the file as 0600. The mask 0777 compares only the permission bits of st_mode.
TEST(SettingsStore, WrittenFileIsTheOwnersOnly) {
    QTemporaryDir d;
    QString path = d.filePath("cfg/pelorin.ini");
    setSettingsFilePath(path);
    ASSERT_TRUE(writeSetting("RepeaterKey", ",1,2,3"));
    ASSERT_TRUE(writeSetting("AutoScaling", 0));
    struct stat st {};
    ASSERT_EQ(::stat(path.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(d.filePath("cfg").toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    AppSettings s = readSettings();
    EXPECT_EQ(s.repeaterKeyStored, ",1,2,3");
    EXPECT_FALSE(s.autoScaling);
    // An existing file that others could read is closed on the next write.
    ::chmod(path.toUtf8().constData(), 0644);
    ASSERT_TRUE(writeSetting("Color", 0));
    ASSERT_EQ(::stat(path.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    setSettingsFilePath({});
}

// An override decides the role outright. Without one, the role is user side only when the
// companion file lies in the given folder.
TEST(AppEnvironment, RoleFromWhatLiesBesideTheProgram) {
    QTemporaryDir d;
    EXPECT_FALSE(decideUserSide(d.path(), RoleOverride::None));
    EXPECT_TRUE(decideUserSide(d.path(), RoleOverride::UserSide));
    QFile f(d.filePath("pelorin-companion"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_TRUE(decideUserSide(d.path(), RoleOverride::None));
    EXPECT_FALSE(decideUserSide(d.path(), RoleOverride::AdminSide));
}

// Codes starting with 'L' pass while the second argument is false. 'W' codes are compared by
// number, so W0601 and above pass and W0600 does not. The second argument set to true refuses the
// L0601 case.
TEST(AppEnvironment, EffectsFlagOnlyFromAWindowsCode) {
    EXPECT_TRUE(effectsAllowedForOs("L0601", false));
    EXPECT_TRUE(effectsAllowedForOs("L0300", false));  // not below "W0601" as text
    EXPECT_TRUE(effectsAllowedForOs("W0601", false));
    EXPECT_TRUE(effectsAllowedForOs("W1000", false));
    EXPECT_FALSE(effectsAllowedForOs("W0600", false));
    EXPECT_FALSE(effectsAllowedForOs("L0601", true));
}

// initAppEnv runs twice to show that each run starts its log afresh. After the second run, "run 1"
// is gone and no ".old" copy is kept. Level 0 writes nothing; level 1 writes 'e' lines but not 'i'
// lines, each ending in "\r\n".
TEST(AppEnvironment, FoldersAndAFreshLogEachRun) {
    TempHome home;
    QString prog = home.dir.filePath("bin/pelorin");
    QDir().mkpath(home.dir.filePath("bin"));
    for (int run = 1; run <= 2; run++) {
        const AppEnv& e = initAppEnv(prog, RoleOverride::None);
        EXPECT_EQ(e.programDir, home.dir.filePath("bin") + "/");
        EXPECT_TRUE(e.homeDir.endsWith("/Zarnovette/"));
        EXPECT_TRUE(QDir(e.homeDir).exists());
        EXPECT_EQ(e.privateHomeDir, e.homeDir);
        EXPECT_EQ(e.configDir, home.dir.path() + "/.config/Zarnovette/");
        EXPECT_EQ(e.clientAuthPrivateKeyFile, e.programDir + "ClientAuth.pkey");
        EXPECT_EQ(e.clientAuthPublicKeyFile, e.programDir + "ClientAuth.pubkey");
        EXPECT_EQ(e.logFile, e.homeDir + "pelorin.log");
        EXPECT_FALSE(e.userSide);
        EXPECT_EQ(logGetLevel(), 0);
        logLine('e', "Main", "before the settings");  // level 0: nowhere
        applyLogLevel(1);
        logLine('e', "Main", "run " + std::to_string(run));
        logLine('i', "Main", "information is above level 1");
        EXPECT_EQ(getAppEnv().logFile, e.logFile);
    }
    QFile f(getAppEnv().logFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QString log = QString::fromUtf8(f.readAll());
    EXPECT_FALSE(log.contains("run 1"));
    EXPECT_TRUE(log.contains(" Main run 2\r\n"));
    EXPECT_FALSE(log.contains("before the settings"));
    EXPECT_FALSE(log.contains("information"));
    EXPECT_FALSE(QFile::exists(getAppEnv().logFile + ".old"));
}

// A file counts as this run's own only if it was noted, and only while its content is unchanged
// since then. Anything else is refused and left on disk.
TEST(AppEnvironment, OnlyKeyFilesThisRunWroteAreDeleted) {
    QTemporaryDir d;
    auto write = [](const QString& f, const QByteArray& b) {
        QFile file(f);
        file.open(QIODevice::WriteOnly);
        file.write(b);
    };
    QString ours = d.filePath("ClientAuth.pkey"), theirs = d.filePath("ClientAuth.pubkey");
    write(ours, "ours");
    noteOwnFile(ours);
    write(theirs, "put here by an administrator");
    EXPECT_FALSE(deleteOwnFile(theirs));
    EXPECT_TRUE(QFile::exists(theirs));
    EXPECT_TRUE(deleteOwnFile(ours));
    EXPECT_FALSE(QFile::exists(ours));
    // Noted, then replaced by someone else: left alone.
    write(ours, "ours");
    noteOwnFile(ours);
    write(ours, "replaced with other content");
    EXPECT_FALSE(deleteOwnFile(ours));
    EXPECT_TRUE(QFile::exists(ours));
}

// The expected code is built from the kernel release: for example, release "6.1.0" gives "L0601".
// The PC name is the host name cut to 15 characters, and the MAC address is six upper-case hex
// pairs joined by dashes.
TEST(HostFacts, OsCodeNameAndAddress) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    int major = 0, minor = 0;
    std::sscanf(u.release, "%d.%d", &major, &minor);
    char want[16];
    std::snprintf(want, sizeof want, "L%02d%02d", major, minor);
    EXPECT_EQ(getOsVersionCode(), want);
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    EXPECT_EQ(getPcName(), std::string(name).substr(0, 15));
    QString mac = QString::fromStdString(getMacAddress());
    EXPECT_TRUE(QRegularExpression("^([0-9A-F]{2}-){5}[0-9A-F]{2}$").match(mac).hasMatch())
        << mac.toStdString();
}

// EXPECT_EXIT runs the block in a child process. The handler logs the signal and the breadcrumb
// and then lets SIGSEGV end the process. The parent reads the log afterwards and expects exactly
// one line with a dotted timestamp.
TEST(CrashHandlerDeathTest, SignalIsLoggedWithTheBreadcrumbAndEnds) {
    QTemporaryDir d;
    std::string log = d.filePath("crash.log").toStdString();
    EXPECT_EXIT(
        {
            logSetFile(log);
            logSetLevel(1);
            installCrashHandler();
            setDebugStr("IOHandler readln?");
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "Access violation \\(SIGSEGV\\) debug_str:IOHandler");
    QFile f(QString::fromStdString(log));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}\.\d\d\.\d\d-\d\d:\d\d:\d\d:\d{3} Main Access )"
                                   R"(violation \(SIGSEGV\) debug_str:IOHandler readln\?\r\n$)")
                    .match(text)
                    .hasMatch())
        << text.toStdString();
}

// An exception escaping a thread ends the process with SIGABRT. The logged line carries the
// exception type and message, with the last logged line as the breadcrumb.
TEST(CrashHandlerDeathTest, UncaughtExceptionIsLoggedAndEnds) {
    QTemporaryDir d;
    std::string log = d.filePath("crash.log").toStdString();
    EXPECT_EXIT(
        {
            logSetFile(log);
            logSetLevel(1);
            installCrashHandler();
            logLine('e', "comm", "last words");
            std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "nobody catches this debug_str:comm last words");
    QFile f(QString::fromStdString(log));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(
        f.readAll().contains("runtime_error: nobody catches this debug_str:comm last words"));
}
