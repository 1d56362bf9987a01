// The admin side of the main window: the connect button's request, the viewer an ID_OK opens
// and its settings, the repeater choice, the errors, the viewers' end and closing mid-flow.
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "MainWindowFixture.h"
#include "directory/IdFlowRules.h"
#include "ui/Toast.h"
#include "viewer/core/ConnectionSettings.h"

namespace {

TEST_F(MainWindowTest, ConnectSendsTheRequestAndIdOkOpensTheViewer) {
    MainWindow& a = make(false);
    link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test";
    a.numberEdit->setText("123 456 789");
    a.connectToPartner();  // registers first, waits for the service's repeater
    EXPECT_EQ(a.toast->text(), "Connecting...");
    EXPECT_FALSE(a.connectButton->isEnabled());
    EXPECT_EQ(link.last("PELORIN_ADMIN_REPEATER_SET"),
              "PELORIN_ADMIN_REPEATER_SET;123456789;rep.test;;AA-BB-CC-DD-EE-FF;L0606;30820122;;"
              "OFFICE-PC");
    link.answer("PELORIN_ADMIN_REPEATER_SET;ID_OK;2.2");
    const int drops = link.drops();
    tick(500ms);
    ASSERT_EQ(connected.size(), 1u);
    ViewerWindow* v = connected[0];
    ASSERT_TRUE(v && v->connection);
    const ConnectionSettings& b = *v->connection;
    EXPECT_EQ(b.address, "rep.test");
    EXPECT_EQ(b.port, 5901);
    EXPECT_EQ(b.repeaterId, "123456789");
    EXPECT_EQ(b.password, "");
    EXPECT_TRUE(b.secureVnc);
    EXPECT_EQ(b.colorModel, C256);
    EXPECT_EQ(b.scaleMode, 2);
    EXPECT_EQ(b.clientAuthPrivateKey, "308204A4");
    EXPECT_EQ(b.jpegQuality, -1);
    EXPECT_EQ(v->reConnectMax(), 0);
    EXPECT_FALSE(v->quitOnClose);
    EXPECT_EQ(a.sessions().viewers().size(), 1u);
    EXPECT_GT(link.drops(), drops);

    // The field holds the number selected, so the next caller's replaces it.
    EXPECT_EQ(a.numberEdit->selectedText(), "123 456 789");

    // A second ID_OK nobody asked for opens nothing.
    a.dispatch("PELORIN_ADMIN_REPEATER_SET;ID_OK;2.2");
    EXPECT_EQ(connected.size(), 1u);

    // The button comes back 8 s after the press, not before.
    EXPECT_FALSE(a.connectButton->isEnabled());
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - a.connectPressedAt);
    tick(7500ms - since);
    EXPECT_FALSE(a.connectButton->isEnabled());
    tick(1000ms);
    EXPECT_TRUE(a.connectButton->isEnabled());
}

TEST_F(MainWindowTest, OldPartnerGetsNoClientKeyAndColourFollowsTheSetting) {
    MainWindow& a = make(false);
    registerAdmin();
    a.colorSetting = 64;
    a.autoScaling = false;
    a.encodingSetting = 16;
    a.qualitySetting = 3;
    a.numberEdit->setText("123456789");
    a.connectToPartner();
    link.answer("PELORIN_ADMIN_REPEATER_SET;ID_OK;1.13");
    tick(500ms);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0]->connection->clientAuthPrivateKey, "");
    EXPECT_EQ(connected[0]->connection->colorModel, C64);
    EXPECT_EQ(connected[0]->connection->scaleMode, 1);
    EXPECT_EQ(connected[0]->connection->encoding, 16);
    EXPECT_EQ(connected[0]->connection->jpegQuality, 3);
}

TEST(ColourRule, SettingAndRepeater) {
    struct Case {
        int colorSetting;
        const char* repeater;
        ColorModel expected;
    } cases[] = {
        {256, "other.example", C256},  {0, "rep.test", C256},
        {0, "other.example", C24bit},  {0, "r1.zarnovette.com", C256},
        {64, "other.example", C64},    {64, "rep.test", C64},
        {8, "rep.test", C8},           {4, "x", C4},
        {32, "other.example", C24bit},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseColorModel(c.colorSetting, c.repeater, "rep.test", kOwnDomainSuffix),
                  c.expected)
            << c.colorSetting << " " << c.repeater;
}

TEST_F(MainWindowTest, RepeaterChoice) {
    MainWindow& a = make(false);
    registerAdmin();
    a.numberEdit->setText("123456789");

    // An own repeater that answers is used, with its key.
    a.ownRepeater = "own.example";
    a.ownRepeaterKey = "0123456789abcdef";
    link.repeaters["own.example"] = true;
    a.connectToPartner();
    EXPECT_EQ(link.last("PELORIN_ADMIN_REPEATER_SET"),
              "PELORIN_ADMIN_REPEATER_SET;123456789;own.example;;AA-BB-CC-DD-EE-FF;L0606;30820122;"
              "0123456789abcdef;OFFICE-PC");
    EXPECT_TRUE(a.repeaterIpv6);

    // One that does not answer gives way to the service's repeater, without the key.
    tick(8500ms);
    link.repeaters.clear();
    link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test";
    a.connectToPartner();
    EXPECT_EQ(link.last("PELORIN_ADMIN_REPEATER_SET"),
              "PELORIN_ADMIN_REPEATER_SET;123456789;rep.test;;AA-BB-CC-DD-EE-FF;L0606;30820122;;"
              "OFFICE-PC");
}

TEST_F(MainWindowTest, ConnectErrors) {
    MainWindow& a = make(false);
    a.numberEdit->setText("123456789");
    // No answer from the service: after seven waits, no repeater.
    a.connectToPartner();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], "Error! The repeater is missing. (network problem?)");
    EXPECT_TRUE(a.connectButton->isEnabled());
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 0);

    // Own repeater only, none set: the same error.
    boxes.clear();
    link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test";
    a.sendRegistration();
    tick(500ms);
    ASSERT_EQ(a.serviceRepeater, "rep.test");
    a.ownRepeaterOnly = true;
    a.connectToPartner();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], "Error! The repeater is missing. (network problem?)");

    // A number the service does not know.
    boxes.clear();
    a.ownRepeaterOnly = false;
    a.connectToPartner();
    ASSERT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 1);
    link.answer("PELORIN_ADMIN_REPEATER_SET;ID_BAD");
    tick(500ms);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], "Sorry, this connection ID is invalid.");
    EXPECT_TRUE(connected.empty());

    // Without a key pair no session is asked for.
    boxes.clear();
    tick(8500ms);
    a.clientAuthPublicKey.clear();
    a.connectToPartner();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 1);
}

TEST_F(MainWindowTest, ALaterRequestDropsTheEarlierOnesAnswers) {
    MainWindow& a = make(false);
    registerAdmin();
    a.numberEdit->setText("111111111");
    a.connectToPartner();
    ASSERT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET;111111111"), 1);
    // The service is slow; the admin asks for another number.
    tick(8500ms);
    link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test";
    const int drops = link.drops();
    a.numberEdit->setText("222222222");
    a.connectToPartner();
    EXPECT_GT(link.drops(), drops);
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET;222222222"), 1);
    link.answer("PELORIN_ADMIN_REPEATER_SET;ID_OK;2.2");
    tick(500ms);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0]->connection->repeaterId, "222222222");
}

// ---- viewers ----

TEST_F(MainWindowTest, ClosedViewerIsFreedAndThePartnersNumberStaysTheirs) {
    MainWindow& a = make(false);
    QPointer<ViewerWindow> v = adminSession();
    ASSERT_TRUE(v);
    tick(2000ms);
    EXPECT_TRUE(v);
    v->readyToFree = true;
    tick(1000ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(v);
    EXPECT_TRUE(a.sessions().viewers().empty());
    // The number is the partner's: it stays valid for the next session with it.
    a.close();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 0);
}

// How a session ends decides what the admin is told: the admin's own close says nothing more;
// a session that ended from the partner's side is named and offered again, and "Reconnect"
// asks the service for the same number.
TEST_F(MainWindowTest, ASessionEndedByThePartnerIsNamedAndOfferedAgain) {
    struct Case {
        const char* name;
        bool endedByPeer;
        bool reconnect;
    } cases[] = {
        {"closed by the admin", false, false},
        {"partner ended, admin declines", true, false},
        {"partner ended, admin reconnects", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link.autoAnswers.clear();
        MainWindow& a = make(false, "DE");
        QStringList offers;
        a.offerReconnect = [&](const QString& text, const QString& caption) {
            offers << text + "|" + caption;
            return c.reconnect;
        };
        QPointer<ViewerWindow> v = adminSession();
        ASSERT_TRUE(v);
        v->endedByPeer = c.endedByPeer;
        v->readyToFree = true;
        a.numberEdit->clear();
        const int asked = link.count("PELORIN_ADMIN_REPEATER_SET;123456789");
        tick(9000ms);  // the viewer is freed, and the button is back
        if (!c.endedByPeer) {
            EXPECT_TRUE(offers.isEmpty());
        } else {
            ASSERT_EQ(offers.size(), 1);
            EXPECT_EQ(offers[0], textsFor("DE").partnerEnded + "\n\n123 456 789|" +
                                     textsFor("DE").reconnectCaption);
        }
        EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET;123456789"),
                  asked + (c.reconnect ? 1 : 0));
        connected.clear();
    }
}

// Closing the main window with a session open asks first; No keeps the window and the session,
// Yes ends both. Without a session it closes at once.
TEST_F(MainWindowTest, ClosingWithSessionsOpenAsksFirst) {
    MainWindow& a = make(false);
    QStringList questions;
    bool answer = false;
    a.confirmClose = [&](const QString& q) {
        questions << q;
        return answer;
    };
    QPointer<ViewerWindow> v = adminSession();
    ASSERT_TRUE(v);
    a.close();
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions[0], textsFor("EN").closeWithSessions.arg(1));
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(v);
    answer = true;
    a.close();
    EXPECT_EQ(questions.size(), 2);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(v);

    // No session open: no question.
    MainWindow& b = make(false);
    b.confirmClose = [&](const QString& q) {
        questions << q;
        return false;
    };
    b.close();
    EXPECT_EQ(questions.size(), 2);
    EXPECT_EQ(ended, 2);
}

TEST_F(MainWindowTest, AdminWithoutSessionReleasesNothing) {
    MainWindow& a = make(false);
    registerAdmin();
    a.numberEdit->setText("123456789");
    a.connectToPartner();
    link.answer("PELORIN_ADMIN_REPEATER_SET;ID_BAD");
    tick(500ms);
    a.exitButton->click();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 0);
}

// ---- closing while the button waits ----

TEST_F(MainWindowTest, CloseDuringTheConnectWaitStopsTheFlow) {
    MainWindow& a = make(false);
    a.numberEdit->setText("123456789");
    QTimer::singleShot(0, &a, [&] { a.close(); });
    a.connectToPartner();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 0);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(MainWindowTest, WindowDestroyedDuringTheConnectWait) {
    make(false);
    MainWindow* raw = w.get();
    raw->numberEdit->setText("123456789");
    QTimer::singleShot(0, [&] {
        w->endApplication = [] {};
        w.reset();
    });
    raw->connectToPartner();  // must return without touching the freed window
    EXPECT_FALSE(w);
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 0);
}

}  // namespace
