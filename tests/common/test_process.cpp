// Starting, finding and ending real processes; service queries for unknown services.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "common/ProcessUtils.h"
#include "common/ServiceUtils.h"

namespace {
// A copy of sleep under a name no other process on this machine has.
class SleeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        name = QStringLiteral("pelorin_sleeper_%1").arg(::getpid());
        exe = tmp.filePath(name);
        const QString sleep = QFileInfo::exists(QStringLiteral("/bin/sleep"))
                                  ? QStringLiteral("/bin/sleep")
                                  : QStringLiteral("/usr/bin/sleep");
        ASSERT_TRUE(QFile::copy(sleep, exe));
        QFile(exe).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void TearDown() override {
        if (pid > 0) killProcess(pid);
    }
    QTemporaryDir tmp;
    QString name;
    QString exe;
    int64_t pid = 0;
};
}  // namespace

TEST_F(SleeperTest, StartFindAndKill) {
    EXPECT_FALSE(isProcessRunning(name));
    pid = startProcess(exe, QStringLiteral("60"), false, false);
    ASSERT_GT(pid, 0);
    // Found by file name (any case) and by full path.
    EXPECT_TRUE(QTest::qWaitFor([&] { return isProcessRunning(name); }, 10000));
    EXPECT_TRUE(isProcessRunning(name.toUpper()));
    EXPECT_TRUE(isProcessRunning(exe));
    // Its own process group, so signals meant for ours do not reach it.
    EXPECT_NE(::getpgid(pid_t(pid)), ::getpgrp());

    killProcess(pid);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !isProcessRunning(name); }, 20000));
    pid = 0;
}

TEST_F(SleeperTest, StartAndWait) {
    int64_t waited = startProcess(exe, QStringLiteral("0"), true, true);
    EXPECT_GT(waited, 0);
    EXPECT_FALSE(isProcessRunning(name));  // already over when startProcess returns
}

TEST(Process, StartFailures) {
    EXPECT_EQ(startProcess(QStringLiteral("/nonexistent/pelorin_nothing"), QString(), false, false),
              0);
    EXPECT_EQ(startProcess(QStringLiteral("/nonexistent/pelorin_nothing"), QString(), false, true),
              0);
    EXPECT_FALSE(isProcessRunning(QString()));
    killProcess(0);  // nothing to end, and no crash
}

TEST(Process, RunAndWaitGivesTheExitCode) {
    EXPECT_EQ(runAndWait(QStringLiteral("/bin/sh -c \"exit 3\""), 0), 3);
    EXPECT_EQ(runAndWait(QStringLiteral("/bin/sh -c true"), 0), 0);
    EXPECT_EQ(runAndWait(QStringLiteral("/nonexistent/pelorin_nothing --x"), 0), 0);
    EXPECT_EQ(runAndWait(QString(), 0), 0);
}

TEST(Service, UnknownServiceGivesNothing) {
    const QString name = QStringLiteral("pelorin-no-such-service-%1").arg(::getpid());
    EXPECT_EQ(serviceState(QString(), name), 0);
    EXPECT_EQ(serviceBinaryPath(QString(), name), QString());
    EXPECT_EQ(serviceState(QStringLiteral("otherhost"), name), 0);
    FileVersion v = getFileVersion(QStringLiteral("/bin/sh"));
    EXPECT_EQ(v.major + v.minor + v.release + v.build, 0);
}
