// The client against our own directory service (pelorin-directory) on loopback, inside TLS: key
// exchange, registration of both sides, the push to the user, a poll on a fresh connection, ID_DEL,
// and a report fetched, shown and exported.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>
#include <QTimer>
#include <regex>

#include "app/LocalDirectory.h"
#include "app/ReportsWindow.h"
#include "directory/DirectoryClient.h"
#include "directory/ReportTable.h"
#include "rfb/RsaKey.h"
#include "support/WaitForEvents.h"
#include "ui/UiUtils.h"

namespace {
bool waitUntil(const std::function<bool()>& cond, int ms = 20000) {
    return waitForEvents(cond, ms);
}

std::optional<DirMessage> answer(DirectoryClient& c, const std::string& keyword) {
    std::optional<DirMessage> found;
    waitUntil([&] {
        while (auto m = c.receiveStep())
            if (m->fields[1] == keyword) {
                found = m;
                return true;
            }
        return false;
    });
    return found;
}
}  // namespace

TEST(RealDirectoryService, RegistrationPushPollReleaseAndReport) {
    LocalDirectory service;
    const DirectoryConfig cfg = service.config();
    auto noBox = [] {
        DirectoryErrorUi ui;
        ui.networkErrorBox = [](const QString& t) { ADD_FAILURE() << t.toStdString(); };
        ui.ioError = [](const QString& k, const QString& t) {
            ADD_FAILURE() << (k + ": " + t).toStdString();
        };
        return ui;
    };
    DirectoryClient user, admin;
    for (DirectoryClient* c : {&user, &admin}) {
        c->configure(cfg);
        c->setErrorUi(noBox());
        c->chooseServer();
    }

    // Both sides register.
    user.sendToServer(buildMessage("PELORIN_USER_CONNECT_REQ", {"2.2", "L0601", "user-pc"}), true);
    auto u = answer(user, "PELORIN_USER_CONNECT_REQ");
    ASSERT_TRUE(u);
    ASSERT_EQ(u->fields[2], "OK");
    std::string number = u->fields[3];
    EXPECT_TRUE(std::regex_match(number, std::regex("[0-9]{9}"))) << number;
    admin.sendToServer(
        buildMessage("PELORIN_ADMIN_CONNECT_REQ", {"2.2", "", "AA-BB-CC-DD-EE-01", "L0601"}), true);
    auto a = answer(admin, "PELORIN_ADMIN_CONNECT_REQ");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->fields[2], "OK");
    EXPECT_EQ(a->fields[3], "rep.test");
    // Our client and our service speak inside TLS.
    EXPECT_TRUE(user.usesTls());
    EXPECT_TRUE(admin.usesTls());

    // The admin asks for a session: ID_OK with the user's version, and the user hears of it at
    // once on its open connection, with the admin's public key.
    RsaKey pair;
    pair.keySize = 2048;
    pair.generateKeys();
    std::string pub;
    pair.exportKeyHex("", true, pub);
    pub.erase(std::remove(pub.begin(), pub.end(), ' '), pub.end());
    admin.sendToServer(
        buildMessage("PELORIN_ADMIN_REPEATER_SET",
                     {number, "rep.test", "", "AA-BB-CC-DD-EE-01", "L0601", pub, "", "admin-pc"}),
        true);
    a = answer(admin, "PELORIN_ADMIN_REPEATER_SET");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->fields[2], "ID_OK");
    EXPECT_EQ(a->fields[3], "2.2");
    auto push = answer(user, "PELORIN_USER_REPEATER_REQ");
    ASSERT_TRUE(push);
    EXPECT_EQ(push->fields[2], "rep.test");
    EXPECT_EQ(push->fields[4], pub);

    // A poll on a fresh connection (a new session key) is answered from the stored state.
    std::string oldKey = user.sessionKey();
    user.disconnectFromServer();
    ASSERT_TRUE(waitUntil([&] { return !user.isConnected(); }));
    ASSERT_TRUE(user.sendToServer("PELORIN_USER_REPEATER_REQ;" + number, true).get());
    EXPECT_NE(user.sessionKey(), oldKey);
    auto poll = answer(user, "PELORIN_USER_REPEATER_REQ");
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->fields[2], "rep.test");

    // The report: one row for this session, shown in the window and exported.
    ReportTable table;
    const QTimeZone kolkata("Asia/Kolkata");
    table.setDisplayZone(kolkata);
    QObject::connect(&admin, &DirectoryClient::messageArrived, &table, [&] {
        while (auto m = admin.receiveStep())
            if (m->fields[1] == "GET_REPORT" && m->fields[2] == "OK")
                table.loadReportBody(m->payload);
    });
    QTemporaryDir home;
    ReportsWindow w(&admin, &table);
    w.homeDir = home.path() + "/";
    w.openDelayMs = 0;
    w.confirm = [](const QString&, int) { return int(mrYes); };
    std::vector<QString> opened;
    w.openFile = [&](const QString& f) {
        opened.push_back(f);
        return true;
    };
    bool done = false;
    QElapsedTimer patience;
    patience.start();
    QTimer userActs;
    QObject::connect(&userActs, &QTimer::timeout, [&] {
        if (w.isVisible() && patience.elapsed() > 20000) w.close();
        if (!w.isVisible() || w.csvFile.isEmpty() || done) return;
        done = true;
        w.findChild<QPushButton*>("exportCsvButton")->click();
        w.findChild<QPushButton*>("exportHtmlButton")->click();
        w.findChild<QPushButton*>("closeButton")->click();
    });
    userActs.start(50);
    w.requestReport();
    ASSERT_TRUE(waitUntil([&] { return done && !w.isVisible(); }, 30000));
    ASSERT_GE(table.rowCount(), 1);
    int numberCol = -1;
    for (size_t i = 0; i < table.columns().size(); i++)
        if (table.columns()[i].name == "Number") numberCol = int(i);
    ASSERT_GE(numberCol, 0);
    EXPECT_EQ(table.cell(table.rowCount() - 1, numberCol).toStdString(), number);
    // The session's start time, shown in the display zone: a few minutes from now at most.
    int timeCol = -1;
    for (size_t i = 0; i < table.columns().size(); i++)
        if (table.columns()[i].name == "Start_Time") timeCol = int(i);
    ASSERT_GE(timeCol, 0);
    QDateTime shown =
        QDateTime::fromString(table.cell(table.rowCount() - 1, timeCol), "yyyy.MM.dd HH:mm:ss");
    shown.setTimeZone(kolkata);
    ASSERT_TRUE(shown.isValid()) << table.cell(table.rowCount() - 1, timeCol).toStdString();
    EXPECT_LT(std::abs(shown.secsTo(QDateTime::currentDateTimeUtc())), 300)
        << shown.toString().toStdString();
    ASSERT_EQ(opened.size(), 2u);
    QFile csv(opened[0]);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    QByteArray text = csv.readAll();
    EXPECT_TRUE(text.startsWith("Number;")) << text.toStdString();
    EXPECT_TRUE(text.contains(("\"" + number + "\";").c_str())) << text.toStdString();
    EXPECT_TRUE(text.contains("\"rep.test\";"));
    QFile htm(opened[1]);
    ASSERT_TRUE(htm.open(QIODevice::ReadOnly));
    EXPECT_TRUE(htm.readAll().contains(("<td class=\"column0\">" + number + "</td>").c_str()));

    // The user gives the number up: once its own poll finds nothing, a request for it is refused.
    // (Asking again and again before the release lands would only meet the per-number limit.)
    user.sendToServer("PELORIN_ID_DEL;" + number, true);
    ASSERT_TRUE(waitUntil([&] {
        user.sendToServer("PELORIN_USER_REPEATER_REQ;" + number, true).get();
        auto r = answer(user, "PELORIN_USER_REPEATER_REQ");
        return r && r->fields[2].empty();
    }));
    admin.sendToServer(
        buildMessage("PELORIN_ADMIN_REPEATER_SET",
                     {number, "rep.test", "", "AA-BB-CC-DD-EE-01", "L0601", pub, "", "admin-pc"}),
        true);
    auto refused = answer(admin, "PELORIN_ADMIN_REPEATER_SET");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->fields[2], "ID_BAD");
}
