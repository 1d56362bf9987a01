// Two main windows, a user side and an admin side, on our own directory service
// (pelorin-directory) over loopback: the user's number, the admin's request by that number, the
// viewer's settings, and the companion started with the admin's public key. The companion is a
// stand-in script here; the whole road through the repeater is the end-to-end test's. Skipped
// when the service is not built in this tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include "app/LocalDirectory.h"
#include "directory/DirectoryClient.h"
#include "directory/DirectoryClientLink.h"
#include "directory/IdFlowRules.h"
#include "directory/MainWindow.h"
#include "directory/ServerLauncher.h"
#include "support/WaitForEvents.h"
#include "viewer/core/ConnectionSettings.h"
#include "viewer/gui/ViewerWindow.h"

namespace {

bool WaitFor(const std::function<bool()>& cond, int ms = 30000) {
    return waitForEvents(cond, ms);
}

TEST(MainWindowOnDirectory, AdminReachesTheUsersNumber) {
    LocalDirectory service;
    const DirectoryConfig cfg = service.config();
    DirectoryErrorUi ui;
    ui.networkErrorBox = [](const QString& t) { ADD_FAILURE() << t.toStdString(); };
    ui.ioError = [](const QString& k, const QString& t) {
        ADD_FAILURE() << (k + ": " + t).toStdString();
    };
    DirectoryClient userDir, adminDir;
    for (DirectoryClient* c : {&userDir, &adminDir}) {
        c->configure(cfg);
        c->setErrorUi(ui);
    }
    DirectoryClientLink userLink(userDir), adminLink(adminDir);

    QTemporaryDir prg;
    const QString argsFile = prg.filePath("args");
    const QString script = prg.filePath("companion");
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile + ".t'\nmv '" + argsFile +
                 ".t' '" + argsFile + "'\nexec sleep 600\n")
                    .toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QStringList boxes;
    auto prepare = [&](MainWindow& w) {
        w.infoBox = [&](const QString& t) { boxes << t; };
        w.endApplication = [] {};
        w.osVersion = "L0606";
        w.computerName = "TEST-PC";
    };
    MainWindow user(&userLink, true, prg.path());
    prepare(user);
    user.launcher().setProgram(script);
    user.launcher().setDisplay(":9");
    MainWindow admin(&adminLink, false, prg.path());
    prepare(admin);
    std::vector<QPointer<ViewerWindow>> viewers;
    admin.connectViewer = [&](ViewerWindow* v) { viewers.emplace_back(v); };
    user.show();
    admin.show();

    ASSERT_TRUE(WaitFor([&] { return !user.connectionNumber.empty(); }))
        << boxes.join("|").toStdString();
    const std::string number = user.connectionNumber;
    EXPECT_EQ(user.numberEdit->text().remove(' ').toStdString(), number);
    ASSERT_TRUE(WaitFor([&] { return !admin.clientAuthPublicKey.empty(); }));
    // Registered, so the click does not wait on a fresh registration of its own (seconds on a
    // loaded machine with sanitizers).
    ASSERT_TRUE(WaitFor([&] { return !admin.serviceRepeater.empty(); }))
        << boxes.join("|").toStdString();

    admin.numberEdit->setText(QString::fromStdString(number));
    admin.connectToPartner();
    ASSERT_TRUE(WaitFor([&] { return !viewers.empty(); })) << boxes.join("|").toStdString();
    ASSERT_TRUE(viewers[0] && viewers[0]->connection);
    const ConnectionSettings& b = *viewers[0]->connection;
    EXPECT_EQ(b.address, "rep.test");
    EXPECT_EQ(b.port, 5901);
    EXPECT_EQ(b.repeaterId, number);
    EXPECT_TRUE(b.secureVnc);
    EXPECT_EQ(b.clientAuthPrivateKey, admin.clientAuthPrivateKey);  // our partner is version 2.2

    // The user is asked who comes, as the service saw them, and allows it.
    ASSERT_TRUE(WaitFor([&] { return user.consentBox() != nullptr; }, 60000))
        << boxes.join("|").toStdString();
    EXPECT_EQ(user.consentBox()->text(),
              textsFor("EN").consentQuestion.arg("TEST-PC", "127.0.0.1"));
    user.consentBox()->findChild<QPushButton*>("allowButton")->click();

    // The user side learns the repeater and the admin's key and starts its server.
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(argsFile); }, 60000))
        << boxes.join("|").toStdString();
    QFile a(argsFile);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    const QStringList args = QString::fromUtf8(a.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(args.size(), 9);
    EXPECT_EQ(args.mid(0, 4),
              (QStringList{"--id", QString::fromStdString(number), "--repeater", "rep.test"}));
    EXPECT_EQ(args[6], "--chat-stdio");
    QFile key(args[5]);
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    EXPECT_EQ(key.readAll(),
              QByteArray::fromHex(QByteArray::fromStdString(admin.clientAuthPublicKey)));
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("|").toStdString();

    // Closing the viewer gives the number up.
    viewers[0]->readyToFree = true;
    EXPECT_TRUE(WaitFor([&] { return admin.sessions().viewers().empty(); }));
    admin.close();
    user.close();
    userDir.shutdown();
    adminDir.shutdown();
}

}  // namespace

namespace {

// The connect button forgets the chosen server when no registration answer has come yet. A
// message sent after that must still reach the service, whoever chooses the server again: a
// click during the first registration used to send its request nowhere, silently.
TEST(MainWindowOnDirectory, ASendAfterTheServerWasForgottenStillArrives) {
    LocalDirectory service;
    const DirectoryConfig cfg = service.config();
    DirectoryClient dir;
    dir.configure(cfg);
    DirectoryClientLink link(dir);
    const std::string hello = "PELORIN_ADMIN_CONNECT_REQ;2.2;;AA-BB-CC-00-11-22;L0600";
    auto answered = [&] {
        std::string got;
        bool ok = WaitFor([&] {
            got = link.receive();
            return got.rfind("PELORIN_ADMIN_CONNECT_REQ;OK", 0) == 0;
        });
        return ok;
    };

    link.chooseServerIfNeeded();
    link.send(hello, true);
    ASSERT_TRUE(answered());

    link.forgetServer();
    link.send(hello, true);
    EXPECT_TRUE(answered()) << "the message after forgetServer went nowhere";
}

}  // namespace
