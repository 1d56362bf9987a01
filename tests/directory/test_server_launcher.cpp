// The user side's server launcher with a stand-in companion: what reaches its argument list,
// the key file, and what happens when a start cannot be made safely.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>

#include "directory/ServerLauncher.h"

namespace {

QString WriteScript(const QString& dir, const QString& body) {
    const QString path = QDir(dir).filePath("companion");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(("#!/bin/sh\n" + body).toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

bool WaitUntil(const std::function<bool()>& cond, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    return true;
}

TEST(ServerLauncher, RefusesWhatCouldServeUnauthenticatedOrReachTheCommandLine) {
    QTemporaryDir dir;
    ServerLauncher l(dir.path());
    const QString marker = dir.filePath("started");
    l.setProgram(WriteScript(dir.path(), "touch '" + marker + "'\nexec sleep 600\n"));
    struct Case {
        const char* id;
        const char* repeater;
        const char* key;
    } cases[] = {
        {"123456789", "rep.test", ""},          // no key: never without client authentication
        {"123456789", "rep.test", "30G2"},      // not hexadecimal
        {"123456789", "rep.test", "308"},       // half a byte
        {"12345678", "rep.test", "3082"},       // eight digits
        {"１23456789", "rep.test", "3082"},     // a non-ASCII digit
        {"123456789", "--display=:0", "3082"},  // an option
        {"123456789", "rep.test -shared", "3082"},
        {"123456789", "rep.test:5500", "3082"},  // no port from the directory
        {"123456789", "", "3082"},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(l.start(c.id, c.repeater, c.key, error)) << c.id << " " << c.repeater;
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(l.running());
        EXPECT_EQ(l.pid(), 0);
        EXPECT_TRUE(l.keyFile().isEmpty());
    }
    QThread::msleep(200);
    EXPECT_FALSE(QFile::exists(marker));
}

TEST(ServerLauncher, KeyFolderThatCannotBeMadeStopsTheStart) {
    QTemporaryDir dir;
    ServerLauncher l(dir.path());
    const QString marker = dir.filePath("started");
    l.setProgram(WriteScript(dir.path(), "touch '" + marker + "'\nexec sleep 600\n"));
    // A plain file where the folder should go.
    const QString file = dir.filePath("not-a-folder");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    l.setKeyFolderBase(file);
    QString error;
    EXPECT_FALSE(l.start("123456789", "rep.test", "3082", error));
    EXPECT_TRUE(error.contains("private folder")) << error.toStdString();
    EXPECT_FALSE(l.running());
    QThread::msleep(200);
    EXPECT_FALSE(QFile::exists(marker));
}

TEST(ServerLauncher, StartsWatchesAndStopsItsOwnProcess) {
    QTemporaryDir dir;
    ServerLauncher l(dir.path());
    const QString argsFile = dir.filePath("args");
    l.setProgram(WriteScript(dir.path(), "printf '%s\\n' \"$@\" > '" + argsFile + ".t'\nmv '" +
                                             argsFile + ".t' '" + argsFile +
                                             "'\nexec sleep 600\n"));
    l.setKeyFolderBase(dir.path());
    QSignalSpy ended(&l, &ServerLauncher::serverEnded);
    QString error;
    ASSERT_TRUE(l.start("123456789", "10.1.2.3", "00FF7F80", error)) << error.toStdString();
    EXPECT_TRUE(l.running());
    EXPECT_GT(l.pid(), 0);
    const QString key = l.keyFile();
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(argsFile); }));
    QFile a(argsFile);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(a.readAll()),
              "--id\n123456789\n--repeater\n10.1.2.3\n--client-key\n" + key + "\n--chat-stdio\n");
    QFile k(key);
    ASSERT_TRUE(k.open(QIODevice::ReadOnly));
    EXPECT_EQ(k.readAll(), QByteArray::fromHex("00FF7F80"));
    EXPECT_EQ(QFileInfo(QFileInfo(key).path()).permissions() & 0x0077, 0);

    // A second start ends the first process before the next one runs.
    const qint64 first = l.pid();
    QFile::remove(argsFile);
    ASSERT_TRUE(l.start("987654321", "rep.test", "3082", error));
    EXPECT_NE(l.pid(), first);
    EXPECT_NE(::kill(static_cast<pid_t>(first), 0), 0);
    EXPECT_TRUE(ended.isEmpty());  // a stop we asked for is not the session's end

    // The session ends by itself: the launcher notices.
    ::kill(static_cast<pid_t>(l.pid()), SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return !l.running(); }));
    EXPECT_TRUE(WaitUntil([&] { return ended.size() == 1; }));

    l.stop();
    EXPECT_EQ(l.pid(), 0);
    EXPECT_FALSE(QFile::exists(key));
}

}  // namespace
