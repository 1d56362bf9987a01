// The main window on a manual clock against a scripted directory connection: texts in six
// languages, registration, the number field, the connect button's flow and errors, the user
// side's poll schedule and server start, viewer reaping, and every way the program ends.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <csignal>
#include <memory>

#include "FakeDirectoryLink.h"
#include "chat/ChatWindow.h"
#include "directory/IdFlowRules.h"
#include "directory/MainWindow.h"
#include "directory/ServerLauncher.h"
#include "directory/UserChat.h"
#include "ui/Toast.h"
#include "viewer/core/ConnectionSettings.h"
#include "viewer/gui/ViewerWindow.h"

namespace {

using namespace std::chrono_literals;

class MainWindowTest : public ::testing::Test {
protected:
    // Builds the window for a role and language, shown, with its timers driven by the test.
    MainWindow& make(bool user, const QString& lang = "EN") {
        w = std::make_unique<MainWindow>(&link, user, dir.path(), clock);
        w->setTimersAutomatic(false);
        w->nyelv = lang;
        w->os = "L0606";
        w->pc_name = "OFFICE-PC";
        if (!user) {
            // A key pair made up front keeps the tests free of 2048-bit key generation.
            w->cauthpubkey = "30820122";
            w->cauthprikey = "308204A4";
        }
        w->infoBox = [this](const QString& t) { boxes << t; };
        w->endApplication = [this] { ended++; };
        w->connectViewer = [this](ViewerWindow* v) { connected.emplace_back(v); };
        w->openPage = [this](const QString& p) { pages << p; };
        w->registrationInline = true;
        w->show();
        w->mac_addr = "AA-BB-CC-DD-EE-FF";
        return *w;
    }
    // Moves the clock in steps of 500 ms, running the timers that come due.
    void tick(std::chrono::milliseconds d) {
        for (auto left = d; left > 0ms; left -= 500ms) {
            clock.advance(std::min<std::chrono::milliseconds>(500ms, left));
            w->fireDueTimers();
        }
        QCoreApplication::processEvents();
    }
    // First start tick: registration goes out.
    void registerNow() {
        tick(1000ms);
        w->joinRegistration();
    }
    void registerUser(const std::string& number = "123456789") {
        registerNow();
        ASSERT_EQ(link.count("PELORIN_USER_CONNECT_REQ;"), 1);
        link.answer("PELORIN_USER_CONNECT_REQ;OK;" + number);
        tick(500ms);
        ASSERT_EQ(w->conn_id, number);
    }
    // Admin side registered with the service's repeater rep.test.
    void registerAdmin() {
        link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test";
        registerNow();
        tick(500ms);
        ASSERT_EQ(w->zarn_repeater, "rep.test");
    }
    void TearDown() override {
        if (w) {
            w->endApplication = [] {};
            w.reset();
        }
    }

    ManualClock clock;
    FakeDirectoryLink link;
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> w;
    QStringList boxes;
    QStringList pages;
    int ended = 0;
    std::vector<QPointer<ViewerWindow>> connected;
};

// ---- texts ----

struct LangCase {
    const char* lang;
    const char* user;
    const char* button;
    const char* admin;
    const char* exitWord;
    const char* lengthError;
};

const LangCase kLangs[] = {
    {"EN", "Please tell your partner the displayed numbers if you are waiting for a connection.",
     "Connect...", "Ask your partner for the connection numbers, then press \"Connect...\"", "Exit",
     "Error! The length of the connection number is not 9 characters."},
    {"DE", "Bitte teilen Sie Ihrem Partner die angezeigte Verbindungsnummer mit.", "Verbinden...",
     "Bitte fragen Sie die Verbindungsnummer Ihres Partners ein und klicken sie auf "
     "\"Verbinden...\"",
     "Beenden", "Fehler! Die Länge der Verbindung Nummer ist nicht 9 Zeichen."},
    {"ES",
     "Por favor, dígale a su partner los números que aperecen, si usted está esperando para una "
     "conexión.",
     "Conectar...",
     "Pídale a su partner para los números de conexión, entonces pulse \"Conectar...\"", "Salida",
     "Error! El número de conexión no es de 9 caracteres."},
    {"FR", "Merci de communiquer les numéros suivants `a votre interlocuteur.", "Connexion...",
     "Demandez les numéros `a votre interlocuteur, puis appuyez sur \"Connexion...\"", "Quitter",
     "Erreur ! Le numéro saisi doit avoir une longueur de 9 chiffres."},
    {"IT",
     "Si prega di comunicare al suo partner i numeri visualizzati, se si e in attesa di una "
     "connessione.",
     "Collegare...",
     "Chiedere del suo partner per i numeri di connessione, quindi premere \"Collegare...\"",
     "Uscire", "Errore! Il numero di connessione non é di 9 caratteri."},
    {"HU", "Kérem, mondja meg a partnerének a kiírt számokat, ha csatlakozásra vár.",
     "Csatlakozás...",
     "Kérdezze meg a partnerétől a kapcsolódási számokat, majd nyomjon \"Csatlakozás...\"-t",
     "Kilép", "Hiba! A kapcsolódási szám hossza nem kilenc számjegy."},
    // Any other language uses the English texts.
    {"PT", "Please tell your partner the displayed numbers if you are waiting for a connection.",
     "Connect...", "Ask your partner for the connection numbers, then press \"Connect...\"", "Exit",
     "Error! The length of the connection number is not 9 characters."},
};

class MainWindowTexts : public MainWindowTest, public ::testing::WithParamInterface<LangCase> {};

TEST_P(MainWindowTexts, BothRolesInTheLanguage) {
    const LangCase c = GetParam();
    MainWindow& admin = make(false, c.lang);
    EXPECT_EQ(admin.lblInfo->text(), QString::fromUtf8(c.admin));
    EXPECT_EQ(admin.connect1->text(), QString::fromUtf8(c.button));
    EXPECT_EQ(admin.img3->toolTip(), QString::fromUtf8(c.exitWord));
    admin.edtConnID->setText("12345678");
    admin.connect1Click();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], QString::fromUtf8(c.lengthError));
    EXPECT_TRUE(admin.connect1->isEnabled());
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 0);
    w.reset();

    MainWindow& user = make(true, c.lang);
    EXPECT_EQ(user.lblInfo->text(), QString::fromUtf8(c.user));
    EXPECT_EQ(user.img3->toolTip(), QString::fromUtf8(c.exitWord));
}

INSTANTIATE_TEST_SUITE_P(Languages, MainWindowTexts, ::testing::ValuesIn(kLangs),
                         [](const auto& info) { return std::string(info.param.lang); });

TEST_F(MainWindowTest, RolesShapeTheWindow) {
    MainWindow& a = make(false);
    EXPECT_EQ(a.windowTitle(), "Pelorin connect...   (v2.2)");
    EXPECT_EQ(a.lblProduct->text(), "Zarnovette Pelorin");
    EXPECT_FALSE(a.connect1->isHidden());
    EXPECT_TRUE(a.img4->isHidden());
    EXPECT_FALSE(a.edtConnID->isReadOnly());
    EXPECT_FALSE(a.mnuSettings->isHidden());
    EXPECT_FALSE(a.mnuReports->isHidden());
    EXPECT_TRUE(a.mnuInstallserviceforadminrights->isHidden());
    EXPECT_TRUE(a.mnUseVncSevice->isHidden());
    for (const char* name :
         {"Layout_top", "img2", "lblProduct", "btnMenu", "lblInfo", "edtConnID", "connect1", "img1",
          "img3", "MultiView_menu", "ListBox_menu", "Rectangle_shadow", "img4"})
        EXPECT_TRUE(a.findChild<QWidget*>(name)) << name;
    for (const char* name : {"Timer_rcv", "Timer_vnc", "Timer_indul", "Timer1"})
        EXPECT_TRUE(a.findChild<ClockTimer*>(name)) << name;
    EXPECT_EQ(a.Timer_rcv->interval(), 500);
    EXPECT_EQ(a.Timer_vnc->interval(), 1000);
    EXPECT_EQ(a.Timer_indul->interval(), 1000);
    EXPECT_EQ(a.Timer1->interval(), 500);
    EXPECT_TRUE(a.Timer_indul->isEnabled());
    EXPECT_FALSE(a.Timer_rcv->isEnabled());
    w.reset();

    MainWindow& u = make(true);
    EXPECT_TRUE(u.connect1->isHidden());
    EXPECT_FALSE(u.img4->isHidden());
    EXPECT_TRUE(u.edtConnID->isReadOnly());
    EXPECT_TRUE(u.mnuSettings->isHidden());
    EXPECT_TRUE(u.mnuReports->isHidden());
    // No service on Linux: its items stay hidden on the user side too.
    EXPECT_TRUE(u.mnuInstallserviceforadminrights->isHidden());
    EXPECT_TRUE(u.mnUseVncSevice->isHidden());
}

TEST_F(MainWindowTest, BrandingFromBrandIni) {
    QFile f(QDir(dir.path()).filePath("brand.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        "[BRAND]\nwindow_caption=Acme Help\ntitle=Acme\ntext_admin=Type the number\n"
        "button_cation=Go\nexit_caption=Leave\nTEXT_COLOR=Red\n");
    f.close();
    MainWindow& a = make(false);
    EXPECT_EQ(a.windowTitle(), "Acme Help   (v2.2)");
    EXPECT_EQ(a.lblProduct->text(), "Acme");
    EXPECT_EQ(a.lblInfo->text(), "Type the number");
    EXPECT_EQ(a.connect1->text(), "Go");
    EXPECT_EQ(a.img3->toolTip(), "Leave");
    EXPECT_EQ(a.lblProduct->palette().color(QPalette::WindowText), QColor(255, 0, 0, 255));
    EXPECT_EQ(a.lblInfo->palette().color(QPalette::WindowText), QColor(255, 0, 0, 255));
    w.reset();

    // Hexadecimal ARGB; the user text key applies on the user side only.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[BRAND]\ntext_admin=Type the number\nTEXT_COLOR=$FF0000FF\n");
    f.close();
    MainWindow& u = make(true);
    EXPECT_EQ(u.lblInfo->text(), QString::fromUtf8(kLangs[0].user));
    EXPECT_EQ(u.lblInfo->palette().color(QPalette::WindowText), QColor(0, 0, 255, 255));
}

// ---- number field ----

TEST_F(MainWindowTest, NumberFieldKeepsNineGroupedDigits) {
    MainWindow& a = make(false);
    a.edtConnID->setFocus();
    QTest::keyClicks(a.edtConnID, "12a3 4-5");
    EXPECT_EQ(a.edtConnID->text(), "123 45");
    a.edtConnID->clear();
    a.edtConnID->insert("123-456-789");  // a paste
    EXPECT_EQ(a.edtConnID->text(), "123 456 789");
    a.edtConnID->insert("0");
    EXPECT_EQ(a.edtConnID->text(), "123 456 789");
    EXPECT_EQ(FormatConnId("12345"), "123 45");
    EXPECT_EQ(FormatConnId("123"), "123");
    EXPECT_EQ(FormatConnId("1234"), "123 4");

    // Enter with eight digits: the length error, nothing sent.
    a.edtConnID->setText("12345678");
    QTest::keyClick(a.edtConnID, Qt::Key_Return);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], QString::fromUtf8(kLangs[0].lengthError));
    EXPECT_TRUE(link.sent().empty());
}

// ---- registration ----

TEST_F(MainWindowTest, FirstStartTickRegistersEachRole) {
    make(true);
    tick(900ms);
    EXPECT_TRUE(link.sent().empty());
    registerNow();
    EXPECT_EQ(link.sent(),
              std::vector<std::string>{"PELORIN_USER_CONNECT_REQ;2.2;L0606;OFFICE-PC"});
    EXPECT_TRUE(w->Timer_rcv->isEnabled());
    w.reset();

    make(false);
    registerNow();
    EXPECT_EQ(link.last("PELORIN_ADMIN_CONNECT_REQ"),
              "PELORIN_ADMIN_CONNECT_REQ;2.2;;AA-BB-CC-DD-EE-FF;L0606");
}

TEST_F(MainWindowTest, AdminMakesItsKeyPairOnce) {
    MainWindow& a = make(false);
    a.registrationInline = false;  // the key is made on the registration worker
    a.cauthpubkey.clear();
    a.cauthprikey.clear();
    registerNow();
    ASSERT_FALSE(a.cauthpubkey.empty());
    ASSERT_FALSE(a.cauthprikey.empty());
    EXPECT_TRUE(IsKeyHex(a.cauthpubkey));
    EXPECT_TRUE(IsKeyHex(a.cauthprikey));
    const std::string pub = a.cauthpubkey;
    a.send_init();
    a.joinRegistration();
    EXPECT_EQ(a.cauthpubkey, pub);
}

TEST_F(MainWindowTest, UserNumberShownAndOnlyAGoodAnswerTaken) {
    make(true);
    registerNow();
    // Answers for the other role, malformed numbers: ignored.
    for (const char* bad :
         {"PELORIN_ADMIN_CONNECT_REQ;OK;rep.test", "PELORIN_USER_CONNECT_REQ;OK;12345678",
          "PELORIN_USER_CONNECT_REQ;OK;1234567890", "PELORIN_USER_CONNECT_REQ;OK;12345678x",
          "PELORIN_USER_CONNECT_REQ;OK;-123456789", "PELORIN_ADMIN_REPEATER_SET;ID_OK;2.2"}) {
        w->dispatch(bad);
        EXPECT_TRUE(w->conn_id.empty()) << bad;
    }
    EXPECT_TRUE(w->zarn_repeater.empty());
    EXPECT_TRUE(w->viewers.empty());
    link.answer("PELORIN_USER_CONNECT_REQ;OK;123456789");
    tick(500ms);
    EXPECT_EQ(w->conn_id, "123456789");
    EXPECT_EQ(w->edtConnID->text(), "123 456 789");
    EXPECT_TRUE(w->Timer_vnc->isEnabled());
    // A second, unasked answer does not replace the number.
    w->dispatch("PELORIN_USER_CONNECT_REQ;OK;987654321");
    EXPECT_EQ(w->conn_id, "123456789");
}

// ---- user side: polling and the server ----

TEST_F(MainWindowTest, PollScheduleNineThenEvery301Ticks) {
    make(true);
    registerUser();
    std::vector<int> pollTicks;
    for (int t = 1; t <= 800; t++) {
        const int before = link.count("PELORIN_USER_REPEATER_REQ;");
        clock.advance(1000ms);
        w->fireDueTimers();
        if (link.count("PELORIN_USER_REPEATER_REQ;") > before) pollTicks.push_back(t);
    }
    const std::vector<int> expected{20, 40, 60, 80, 100, 120, 140, 160, 180, 481, 782};
    EXPECT_EQ(pollTicks, expected);
    EXPECT_EQ(link.last("PELORIN_USER_REPEATER_REQ"), "PELORIN_USER_REPEATER_REQ;123456789");
}

// A companion stand-in: writes its arguments to a file and waits to be ended.
QString WriteFakeCompanion(const QString& dir, const QString& argsFile) {
    const QString path = QDir(dir).filePath("fake-companion");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile + ".tmp'\nmv '" + argsFile +
             ".tmp' '" + argsFile + "'\nexec sleep 600\n")
                .toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QStringList WaitForLines(const QString& file) {
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(file) && t.elapsed() < 30000) QThread::msleep(10);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

TEST_F(MainWindowTest, RepeaterAnswerStartsTheCompanionAndItsEndEndsTheProgram) {
    const QString argsFile = QDir(dir.path()).filePath("args");
    make(true);
    w->launcher().setProgram(WriteFakeCompanion(dir.path(), argsFile));
    w->launcher().setDisplay(":7");
    registerUser();
    tick(20000ms);
    ASSERT_EQ(link.count("PELORIN_USER_REPEATER_REQ;"), 1);
    // Key bytes of 0x80 and above pass unchanged.
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082FF80");
    tick(500ms);
    EXPECT_EQ(w->pr_repeater, "rep.test");
    const int dropsBefore = link.drops();
    tick(1000ms);
    ASSERT_GT(w->pid_vnc, 0);
    EXPECT_FALSE(w->Timer_vnc->isEnabled());
    EXPECT_GT(link.drops(), dropsBefore);  // the directory connection is closed
    const QString keyFile = w->launcher().keyFile();
    EXPECT_EQ(WaitForLines(argsFile),
              (QStringList{"--id", "123456789", "--repeater", "rep.test", "--client-key", keyFile,
                           "--chat-stdio", "--display", ":7"}));
    QFile key(keyFile);
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    EXPECT_EQ(key.readAll(), QByteArray::fromHex("3082FF80"));
    EXPECT_EQ(key.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                   QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions());
    EXPECT_EQ(QFileInfo(QFileInfo(keyFile).path()).permissions() & 0x0077, 0);
    EXPECT_FALSE(keyFile.startsWith(dir.path()));  // not the program folder

    // The session ends: the next start-timer tick ends the program and gives up the number.
    ::kill(static_cast<pid_t>(w->pid_vnc), SIGTERM);
    QElapsedTimer t;
    t.start();
    while (w->launcher().running() && t.elapsed() < 30000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    tick(1000ms);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(link.last("PELORIN_ID_DEL"), "PELORIN_ID_DEL;123456789");
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 1);
}

// The admin's chat through the companion brings up the chat window over the main window.
TEST_F(MainWindowTest, AdminChatThroughTheCompanionShowsTheChatWindow) {
    const QString path = QDir(dir.path()).filePath("chatting-companion");
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(
            "#!/bin/sh\nprintf '\\377\\377\\377\\377\\000\\000\\000\\005hello'\n"
            "exec sleep 600\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    make(true);
    w->launcher().setProgram(path);
    registerUser();
    tick(20000ms);
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082");
    tick(500ms);
    tick(1000ms);
    ASSERT_GT(w->pid_vnc, 0);
    QElapsedTimer t;
    t.start();
    while (!(w->userChat().window() &&
             w->userChat().window()->mmHistory->toPlainText() == "<REMOTE>: hello") &&
           t.elapsed() < 30000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    ChatWindow* chat = w->userChat().window();
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->mmHistory->toPlainText(), "<REMOTE>: hello");
    EXPECT_TRUE(chat->isVisible());
    EXPECT_EQ(chat->parentWidget(), w.get());
    w->launcher().stop();
}

TEST_F(MainWindowTest, CompanionThatCannotStartShowsAnErrorAndPollingGoesOn) {
    make(true);
    w->launcher().setProgram(QDir(dir.path()).filePath("no-such-companion"));
    registerUser();
    tick(20000ms);
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082");
    tick(1500ms);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains("could not be started")) << boxes[0].toStdString();
    EXPECT_EQ(w->pid_vnc, 0);
    EXPECT_TRUE(w->pr_repeater.empty());
    EXPECT_TRUE(w->Timer_vnc->isEnabled());
    tick(20000ms);
    EXPECT_EQ(link.count("PELORIN_USER_REPEATER_REQ;"), 2);
    EXPECT_EQ(ended, 0);
}

TEST_F(MainWindowTest, RepeaterAnswerCheckedBeforeUse) {
    make(true);
    // No number yet: nothing is taken.
    w->dispatch("PELORIN_USER_REPEATER_REQ;rep.test;;3082");
    EXPECT_TRUE(w->pr_repeater.empty());
    registerUser();
    for (const char* bad :
         {"PELORIN_USER_REPEATER_REQ;rep.test --display :0;;3082",
          "PELORIN_USER_REPEATER_REQ;--help;;3082", "PELORIN_USER_REPEATER_REQ;rep.test:5500;;3082",
          "PELORIN_USER_REPEATER_REQ;rep$(id).test;;3082",
          "PELORIN_USER_REPEATER_REQ;999.1.1.1;;3082", "PELORIN_USER_REPEATER_REQ;rep.test;;",
          "PELORIN_USER_REPEATER_REQ;rep.test;;30G2", "PELORIN_USER_REPEATER_REQ;rep.test;;308"}) {
        w->dispatch(bad);
        EXPECT_TRUE(w->pr_repeater.empty()) << bad;
    }
    // The service may send the answer before it is asked.
    w->dispatch("PELORIN_USER_REPEATER_REQ;fd00::1;;3082");
    EXPECT_EQ(w->pr_repeater, "fd00::1");
}

TEST_F(MainWindowTest, NoSecondServerForAnAnswerWhileOneRuns) {
    const QString argsFile = QDir(dir.path()).filePath("args");
    make(true);
    w->launcher().setProgram(WriteFakeCompanion(dir.path(), argsFile));
    registerUser();
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082");
    tick(1500ms);
    const qint64 pid = w->pid_vnc;
    ASSERT_GT(pid, 0);
    w->dispatch("PELORIN_USER_REPEATER_REQ;other.test;;3082");
    tick(2000ms);
    EXPECT_EQ(w->pr_repeater, "rep.test");
    EXPECT_EQ(w->pid_vnc, pid);
}

TEST_F(MainWindowTest, NewNumberStopsTheServerAndReleasesTheOldOne) {
    const QString argsFile = QDir(dir.path()).filePath("args");
    make(true);
    w->launcher().setProgram(WriteFakeCompanion(dir.path(), argsFile));
    registerUser();
    tick(20000ms);
    link.answer("PELORIN_USER_REPEATER_REQ;rep.test;;3082");
    tick(1500ms);
    ASSERT_TRUE(w->launcher().running());
    link.autoAnswers["PELORIN_USER_CONNECT_REQ"] = "PELORIN_USER_CONNECT_REQ;OK;555666777";
    w->img4Click();
    EXPECT_FALSE(w->launcher().running());
    EXPECT_EQ(w->pid_vnc, 0);
    EXPECT_EQ(link.last("PELORIN_ID_DEL"), "PELORIN_ID_DEL;123456789");
    EXPECT_EQ(w->conn_id, "555666777");
    EXPECT_FALSE(w->img4->isHidden());
    EXPECT_FALSE(w->Timer_indul->isEnabled());
}

// ---- admin side: the connect button ----

TEST_F(MainWindowTest, ConnectSendsTheRequestAndIdOkOpensTheViewer) {
    MainWindow& a = make(false);
    link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test";
    a.edtConnID->setText("123 456 789");
    a.connect1Click();  // registers first, waits for the service's repeater
    EXPECT_EQ(a.ToastM->text(), "Connecting...");
    EXPECT_FALSE(a.connect1->isEnabled());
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
    EXPECT_EQ(b.Address, "rep.test");
    EXPECT_EQ(b.Port, 5901);
    EXPECT_EQ(b.RepeaterId, "123456789");
    EXPECT_EQ(b.Password, "");
    EXPECT_TRUE(b.SecureVnc);
    EXPECT_EQ(b.colorModel, C256);
    EXPECT_EQ(b.ScaleMode, 2);
    EXPECT_EQ(b.ClientAuthPkey, "308204A4");
    EXPECT_EQ(v->reConnectMax(), 0);
    EXPECT_FALSE(v->quitOnClose);
    EXPECT_EQ(a.viewers.size(), 1u);
    EXPECT_GT(link.drops(), drops);

    // A second ID_OK nobody asked for opens nothing.
    a.dispatch("PELORIN_ADMIN_REPEATER_SET;ID_OK;2.2");
    EXPECT_EQ(connected.size(), 1u);

    // The button comes back 8 s after the press, not before.
    EXPECT_FALSE(a.connect1->isEnabled());
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - a.btn_enged);
    tick(7500ms - since);
    EXPECT_FALSE(a.connect1->isEnabled());
    tick(1000ms);
    EXPECT_TRUE(a.connect1->isEnabled());
}

TEST_F(MainWindowTest, OldPartnerGetsNoClientKeyAndColourFollowsTheSetting) {
    MainWindow& a = make(false);
    registerAdmin();
    a.vcolor = 64;
    a.autoscaling = false;
    a.vencoding = 16;
    a.edtConnID->setText("123456789");
    a.connect1Click();
    link.answer("PELORIN_ADMIN_REPEATER_SET;ID_OK;1.13");
    tick(500ms);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0]->connection->ClientAuthPkey, "");
    EXPECT_EQ(connected[0]->connection->colorModel, C64);
    EXPECT_EQ(connected[0]->connection->ScaleMode, 1);
    EXPECT_EQ(connected[0]->connection->Encoding, 16);
}

TEST(ColourRule, SettingAndRepeater) {
    struct Case {
        int vcolor;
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
        EXPECT_EQ(ChooseColorModel(c.vcolor, c.repeater, "rep.test", kOwnDomainSuffix), c.expected)
            << c.vcolor << " " << c.repeater;
}

TEST_F(MainWindowTest, RepeaterChoice) {
    MainWindow& a = make(false);
    registerAdmin();
    a.edtConnID->setText("123456789");

    // An own repeater that answers is used, with its key.
    a.reg_repeater = "own.example";
    a.reg_rep_key = "0123456789abcdef";
    link.repeaters["own.example"] = true;
    a.connect1Click();
    EXPECT_EQ(link.last("PELORIN_ADMIN_REPEATER_SET"),
              "PELORIN_ADMIN_REPEATER_SET;123456789;own.example;;AA-BB-CC-DD-EE-FF;L0606;30820122;"
              "0123456789abcdef;OFFICE-PC");
    EXPECT_TRUE(a.repeater_ipv6);

    // One that does not answer gives way to the service's repeater, without the key.
    tick(8500ms);
    link.repeaters.clear();
    link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test";
    a.connect1Click();
    EXPECT_EQ(link.last("PELORIN_ADMIN_REPEATER_SET"),
              "PELORIN_ADMIN_REPEATER_SET;123456789;rep.test;;AA-BB-CC-DD-EE-FF;L0606;30820122;;"
              "OFFICE-PC");
}

TEST_F(MainWindowTest, ConnectErrors) {
    MainWindow& a = make(false);
    a.edtConnID->setText("123456789");
    // No answer from the service: after seven waits, no repeater.
    a.connect1Click();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], "Error! The repeater is missing. (network problem?)");
    EXPECT_TRUE(a.connect1->isEnabled());
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 0);

    // Own repeater only, none set: the same error.
    boxes.clear();
    link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test";
    a.send_init();
    tick(500ms);
    ASSERT_EQ(a.zarn_repeater, "rep.test");
    a.csak_sajat_rep = true;
    a.connect1Click();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], "Error! The repeater is missing. (network problem?)");

    // A number the service does not know.
    boxes.clear();
    a.csak_sajat_rep = false;
    a.connect1Click();
    ASSERT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 1);
    link.answer("PELORIN_ADMIN_REPEATER_SET;ID_BAD");
    tick(500ms);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], "Sorry, this connection ID is invalid.");
    EXPECT_TRUE(connected.empty());

    // Without a key pair no session is asked for.
    boxes.clear();
    tick(8500ms);
    a.cauthpubkey.clear();
    a.connect1Click();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 1);
}

TEST_F(MainWindowTest, ALaterRequestDropsTheEarlierOnesAnswers) {
    MainWindow& a = make(false);
    registerAdmin();
    a.edtConnID->setText("111111111");
    a.connect1Click();
    ASSERT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET;111111111"), 1);
    // The service is slow; the admin asks for another number.
    tick(8500ms);
    link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test";
    const int drops = link.drops();
    a.edtConnID->setText("222222222");
    a.connect1Click();
    EXPECT_GT(link.drops(), drops);
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET;222222222"), 1);
    link.answer("PELORIN_ADMIN_REPEATER_SET;ID_OK;2.2");
    tick(500ms);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0]->connection->RepeaterId, "222222222");
}

// ---- viewers and the ways the program ends ----

TEST_F(MainWindowTest, ClosedViewerIsFreedAndItsNumberReleasedOnce) {
    MainWindow& a = make(false);
    registerAdmin();
    a.edtConnID->setText("123456789");
    a.connect1Click();
    link.answer("PELORIN_ADMIN_REPEATER_SET;ID_OK;2.2");
    tick(500ms);
    ASSERT_EQ(connected.size(), 1u);
    QPointer<ViewerWindow> v = connected[0];
    tick(2000ms);
    EXPECT_TRUE(v);
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 0);
    v->readyToFree = true;
    tick(1000ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(v);
    EXPECT_TRUE(a.viewers.empty());
    EXPECT_EQ(link.sent().back(), "PELORIN_ID_DEL;123456789");
    // Closing the window gives up nothing more: the admin owns no other number.
    a.close();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 1);
}

TEST_F(MainWindowTest, AdminWithoutSessionReleasesNothing) {
    MainWindow& a = make(false);
    registerAdmin();
    a.edtConnID->setText("123456789");
    a.connect1Click();
    link.answer("PELORIN_ADMIN_REPEATER_SET;ID_BAD");
    tick(500ms);
    a.img3Click();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(link.count("PELORIN_ID_DEL"), 0);
}

TEST_F(MainWindowTest, ExitImageReleasesTheUsersNumber) {
    MainWindow& u = make(true);
    registerUser();
    u.img3Click();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(link.last("PELORIN_ID_DEL"), "PELORIN_ID_DEL;123456789");
}

TEST_F(MainWindowTest, BackKeyTwiceWithinTwoSeconds) {
    MainWindow& a = make(false);
    EXPECT_TRUE(a.backKey());
    EXPECT_EQ(a.ToastM->text(), "Press once again to exit!");
    tick(2500ms);
    EXPECT_TRUE(a.backKey());  // too late: only the toast again
    EXPECT_EQ(ended, 0);
    tick(1000ms);
    EXPECT_TRUE(a.backKey());
    EXPECT_EQ(ended, 1);
}

TEST_F(MainWindowTest, BackKeyHidesAnOpenMenuFirst) {
    MainWindow& a = make(false);
    a.ShowMenu("main");
    EXPECT_FALSE(a.MultiView_menu->isHidden());
    EXPECT_EQ(a.MultiView_menu->height(), 104);
    EXPECT_TRUE(a.backKey());
    EXPECT_TRUE(a.MultiView_menu->isHidden());
    EXPECT_EQ(a.ToastM->text(), "");
}

TEST_F(MainWindowTest, MenuSettingsOpensTheSettingsWindow) {
    MainWindow& a = make(false);
    int opened = 0;
    a.openSettings = [&] { opened++; };
    QTest::mouseClick(a.btnMenu, Qt::LeftButton);
    ASSERT_FALSE(a.MultiView_menu->isHidden());
    emit a.ListBox_menu->itemClicked(a.mnuSettings);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(a.MultiView_menu->isHidden());
    EXPECT_TRUE(a.Rectangle_shadow->isHidden());
}

TEST_F(MainWindowTest, ExitFlagOneDayAndOldVersionEndTheProgram) {
    make(false);
    w->exitFlag = true;
    tick(500ms);
    EXPECT_EQ(ended, 1);
    w.reset();
    ended = 0;

    make(false);
    registerNow();                          // the receive timer runs from registration on
    tick(std::chrono::hours(24) - 1000ms);  // one day since the window was made
    EXPECT_EQ(ended, 0);
    tick(500ms);
    EXPECT_EQ(ended, 1);
    w.reset();
    ended = 0;

    make(true);
    registerNow();
    link.answer("PELORIN_USER_CONNECT_REQ;NOT_GOOD_VERSION");
    tick(500ms);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], "Sorry, your version is old. Please download a newer version.");
    EXPECT_EQ(pages, QStringList{kProductPage});
    tick(500ms);
    EXPECT_EQ(ended, 1);
}

TEST_F(MainWindowTest, CloseDuringTheConnectWaitStopsTheFlow) {
    MainWindow& a = make(false);
    a.edtConnID->setText("123456789");
    QTimer::singleShot(0, &a, [&] { a.close(); });
    a.connect1Click();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 0);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(MainWindowTest, WindowDestroyedDuringTheConnectWait) {
    make(false);
    MainWindow* raw = w.get();
    raw->edtConnID->setText("123456789");
    QTimer::singleShot(0, [&] {
        w->endApplication = [] {};
        w.reset();
    });
    raw->connect1Click();  // must return without touching the freed window
    EXPECT_FALSE(w);
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 0);
}

}  // namespace
