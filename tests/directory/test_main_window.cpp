// The main window itself on a manual clock against a scripted directory connection: texts in
// six languages, the shape of each role, branding, the number field, registration, the menu
// and the ways the program ends.
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "MainWindowFixture.h"
#include "directory/IdFlowRules.h"
#include "directory/MainMenu.h"
#include "ui/Toast.h"

namespace {

// ---- texts ----

struct LangCase {
    // Expected texts for one language: the user role's info line, the connect button, the admin
    // role's info line, the exit tooltip and the box shown for a number that is not nine digits
    // long.
    const char* lang;
    const char* user;
    const char* button;
    const char* admin;
    const char* exitWord;
    const char* lengthError;
};

// Strings are compared exactly as written, so a change to a window text must be made here too.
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

// Runs once for each row of kLangs on top of the shared window fixture.
class MainWindowTexts : public MainWindowTest, public ::testing::WithParamInterface<LangCase> {};

TEST_P(MainWindowTexts, BothRolesInTheLanguage) {
    const LangCase c = GetParam();
    // The first argument of make picks the role: false gives the admin, true the user, as the two
    // halves of this test show.
    MainWindow& admin = make(false, c.lang);
    EXPECT_EQ(admin.infoLabel->text(), QString::fromUtf8(c.admin));
    EXPECT_EQ(admin.connectButton->text(), QString::fromUtf8(c.button));
    EXPECT_EQ(admin.exitButton->toolTip(), QString::fromUtf8(c.exitWord));
    admin.numberEdit->setText("12345678");
    // Eight digits are one short, so connecting shows only the length error and sends nothing to
    // the directory.
    admin.connectToPartner();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], QString::fromUtf8(c.lengthError));
    // The button is enabled again after the error, so the admin can try once more.
    EXPECT_TRUE(admin.connectButton->isEnabled());
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 0);
    w.reset();

    MainWindow& user = make(true, c.lang);
    EXPECT_EQ(user.infoLabel->text(), QString::fromUtf8(c.user));
    EXPECT_EQ(user.exitButton->toolTip(), QString::fromUtf8(c.exitWord));
}

// Each instance is named after its language code, such as
// Languages/MainWindowTexts.BothRolesInTheLanguage/HU.
INSTANTIATE_TEST_SUITE_P(Languages, MainWindowTexts, ::testing::ValuesIn(kLangs),
                         [](const auto& info) { return std::string(info.param.lang); });

TEST_F(MainWindowTest, RolesShapeTheWindow) {
    MainWindow& a = make(false);
    EXPECT_EQ(a.windowTitle(), "Pelorin connect...   (v2.2)");
    EXPECT_EQ(a.productLabel->text(), "Zarnovette Pelorin");
    EXPECT_FALSE(a.connectButton->isHidden());
    EXPECT_TRUE(a.newNumberButton->isHidden());
    EXPECT_FALSE(a.numberEdit->isReadOnly());
    EXPECT_FALSE(a.menu().settingsItem->isHidden());
    EXPECT_FALSE(a.menu().reportsItem->isHidden());
    EXPECT_TRUE(a.menu().installServiceItem->isHidden());
    EXPECT_TRUE(a.menu().useServiceItem->isHidden());
    // Children are looked up by object name, so renaming any of these breaks this test.
    for (const char* name : {"topRow", "logoLabel", "productLabel", "menuButton", "infoLabel",
                             "numberEdit", "connectButton", "backgroundLabel", "exitButton",
                             "menuFrame", "menuList", "menuShade", "newNumberButton"})
        EXPECT_TRUE(a.findChild<QWidget*>(name)) << name;
    for (const char* name : {"receiveTimer", "pollTimer", "watchTimer", "exitTimer"})
        EXPECT_TRUE(a.findChild<ClockTimer*>(name)) << name;
    // Intervals in ms: receive and exit every 500, poll and watch every 1000.
    EXPECT_EQ(a.receiveTimer->interval(), 500);
    EXPECT_EQ(a.pollTimer->interval(), 1000);
    EXPECT_EQ(a.watchTimer->interval(), 1000);
    EXPECT_EQ(a.exitTimer->interval(), 500);
    EXPECT_TRUE(a.watchTimer->isEnabled());
    // The receive timer starts only with registration, as FirstStartTickRegistersEachRole shows.
    EXPECT_FALSE(a.receiveTimer->isEnabled());
    w.reset();

    MainWindow& u = make(true);
    // The user role only shows a number: no connect button, a read-only field and a button for a
    // new number.
    EXPECT_TRUE(u.connectButton->isHidden());
    EXPECT_FALSE(u.newNumberButton->isHidden());
    EXPECT_TRUE(u.numberEdit->isReadOnly());
    EXPECT_TRUE(u.menu().settingsItem->isHidden());
    EXPECT_TRUE(u.menu().reportsItem->isHidden());
    // No service on Linux: its items stay hidden on the user side too.
    EXPECT_TRUE(u.menu().installServiceItem->isHidden());
    EXPECT_TRUE(u.menu().useServiceItem->isHidden());
}

TEST_F(MainWindowTest, TheWholeProductTitleFitsInEachRoleAndWithABrandedOne) {
    const auto fits = [](const QLabel* l) {
        // Compares the pixel width of the full title with the label's inner width, so a clipped
        // title fails.
        return l->fontMetrics().horizontalAdvance(l->text()) <= l->contentsRect().width();
    };
    for (bool user : {false, true}) {
        MainWindow& m = make(user);
        // Lets the layout settle, so geometries are final before measuring.
        QCoreApplication::processEvents();
        EXPECT_TRUE(fits(m.productLabel)) << user;
        // The label and, when shown, the menu button must end inside the top row.
        EXPECT_LE(m.productLabel->geometry().right(), m.topRow->width()) << user;
        if (!m.menuButton->isHidden())
            EXPECT_LE(m.menuButton->geometry().right(), m.topRow->width()) << user;
        w.reset();
    }
    // A long branded title replaces the default one for the last check.
    QFile f(QDir(dir.path()).filePath("brand.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[BRAND]\ntitle=Northwind Traders Remote Assistance\n");
    f.close();
    MainWindow& b = make(false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(fits(b.productLabel));
}

TEST_F(MainWindowTest, BrandingFromBrandIni) {
    QFile f(QDir(dir.path()).filePath("brand.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Keys as the brand file spells them; TEXT_COLOR also takes a colour name, here Red giving
    // (255, 0, 0).
    f.write(
        "[BRAND]\nwindow_caption=Acme Help\ntitle=Acme\ntext_admin=Type the number\n"
        "button_cation=Go\nexit_caption=Leave\nTEXT_COLOR=Red\n");
    f.close();
    MainWindow& a = make(false);
    EXPECT_EQ(a.windowTitle(), "Acme Help   (v2.2)");
    EXPECT_EQ(a.productLabel->text(), "Acme");
    EXPECT_EQ(a.infoLabel->text(), "Type the number");
    EXPECT_EQ(a.connectButton->text(), "Go");
    EXPECT_EQ(a.exitButton->toolTip(), "Leave");
    // The colour applies to both the product label and the info label.
    EXPECT_EQ(a.productLabel->palette().color(QPalette::WindowText), QColor(255, 0, 0, 255));
    EXPECT_EQ(a.infoLabel->palette().color(QPalette::WindowText), QColor(255, 0, 0, 255));
    w.reset();

    // Hexadecimal ARGB; the user text key applies on the user side only.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // $FF0000FF reads as alpha FF, red 00, green 00, blue FF: opaque blue.
    f.write("[BRAND]\ntext_admin=Type the number\nTEXT_COLOR=$FF0000FF\n");
    f.close();
    MainWindow& u = make(true);
    // text_admin is not used for the user role, which keeps the English user text.
    EXPECT_EQ(u.infoLabel->text(), QString::fromUtf8(kLangs[0].user));
    EXPECT_EQ(u.infoLabel->palette().color(QPalette::WindowText), QColor(0, 0, 255, 255));
}

// ---- number field ----

TEST_F(MainWindowTest, NumberFieldKeepsNineGroupedDigits) {
    MainWindow& a = make(false);
    a.numberEdit->setFocus();
    // Letters, spaces and dashes are dropped and the digits grouped in threes: 12345 becomes "123
    // 45".
    QTest::keyClicks(a.numberEdit, "12a3 4-5");
    EXPECT_EQ(a.numberEdit->text(), "123 45");
    a.numberEdit->clear();
    a.numberEdit->insert("123-456-789");  // a paste
    EXPECT_EQ(a.numberEdit->text(), "123 456 789");
    // A tenth digit is refused once nine are in.
    a.numberEdit->insert("0");
    EXPECT_EQ(a.numberEdit->text(), "123 456 789");
    // Grouping at the edges: three digits stay one group and a fourth starts a second.
    EXPECT_EQ(formatConnectionNumber("12345"), "123 45");
    EXPECT_EQ(formatConnectionNumber("123"), "123");
    EXPECT_EQ(formatConnectionNumber("1234"), "123 4");

    // Enter with eight digits: the length error, nothing sent.
    a.numberEdit->setText("12345678");
    // Return runs the same length check as the button.
    QTest::keyClick(a.numberEdit, Qt::Key_Return);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], QString::fromUtf8(kLangs[0].lengthError));
    EXPECT_TRUE(link.sent().empty());
}

TEST_F(MainWindowTest, NumberFieldIsOverwrittenNotMixed) {
    MainWindow& a = make(false);
    QLineEdit* f = a.numberEdit;
    // Sends a focus-in of the given reason after clearing the selection, then processes events so
    // any deferred select-all has run.
    const auto focusBy = [f](Qt::FocusReason why) {
        f->deselect();
        QFocusEvent in(QEvent::FocusIn, why);
        QCoreApplication::sendEvent(f, &in);
        QCoreApplication::processEvents();
    };
    f->setText("123456789");
    for (Qt::FocusReason why : {Qt::MouseFocusReason, Qt::TabFocusReason,
                                Qt::ActiveWindowFocusReason, Qt::OtherFocusReason}) {
        focusBy(why);
        // Every focus reason selects the whole grouped text, 11 characters with its two spaces.
        EXPECT_EQ(f->selectedText(), "123 456 789") << why;
    }
    f->deselect();
    QTest::keyClick(f, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(f->selectedText(), "123 456 789");
    QTest::keyClicks(f, "98");
    // Typing over the selection starts a fresh number instead of mixing digits.
    EXPECT_EQ(f->text(), "98");

    // Typing over a drag or triple-click selection replaces the selected part.
    f->setText("123456789");
    // 0 to 11 covers all nine digits and both spaces.
    f->setSelection(0, 11);
    QTest::keyClicks(f, "5");
    EXPECT_EQ(f->text(), "5");

    // A paste replaces whatever the field holds, full, partly typed or selected in part.
    struct PasteCase {
        const char* before;
        const char* clipboard;
        const char* after;
    } pastes[] = {
        {"123456789", "987-654-321", "987 654 321"}, {"1234", "987 654 321", "987 654 321"},
        {"", " 555666777\n", "555 666 777"},         {"1234", "no digits", "123 4"},
        {"", "12345678901", "123 456 789"},
    };
    for (const PasteCase& c : pastes) {
        f->setText(c.before);
        // The cursor in the middle shows that a paste ignores its position and replaces the whole
        // field.
        f->setCursorPosition(2);
        QGuiApplication::clipboard()->setText(c.clipboard);
        QTest::keyClick(f, Qt::Key_V, Qt::ControlModifier);
        // Only digits are taken from the clipboard, at most nine: "no digits" leaves "1234" shown
        // as "123 4", and eleven digits keep the first nine.
        EXPECT_EQ(f->text(), c.after) << c.before << " + " << c.clipboard;
    }
}

TEST_F(MainWindowTest, EnterReleasedFromTheErrorBoxDoesNotAskAgain) {
    MainWindow& a = make(false);
    // The admin must be registered before a number can be asked for.
    registerAdmin();
    a.numberEdit->setText("123456789");
    QTest::keyClick(a.numberEdit, Qt::Key_Return);
    ASSERT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 1);
    link.answer("PELORIN_ADMIN_REPEATER_SET;ID_BAD");
    // One 500 ms receive tick delivers the answer and shows the box.
    tick(500ms);
    ASSERT_EQ(boxes, QStringList{"Sorry, this connection ID is invalid."});
    // Enter went down on the box and closed it; its release reaches the field.
    tick(8500ms);
    // A release with no press of its own on the field.
    QTest::keyRelease(a.numberEdit, Qt::Key_Return);
    tick(500ms);
    // The stray release sends nothing and opens no second box.
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 1);
    EXPECT_EQ(boxes.size(), 1);
    // An Enter of the field's own still asks.
    QTest::keyClick(a.numberEdit, Qt::Key_Return);
    // A full press and release still sends at once, without a tick.
    EXPECT_EQ(link.count("PELORIN_ADMIN_REPEATER_SET"), 2);
}

// ---- registration ----

TEST_F(MainWindowTest, FirstStartTickRegistersEachRole) {
    make(true);
    // Before the first-start tick nothing is sent.
    tick(900ms);
    EXPECT_TRUE(link.sent().empty());
    registerNow();
    EXPECT_EQ(link.sent(),
              std::vector<std::string>{"PELORIN_USER_CONNECT_REQ;2.2;L0606;OFFICE-PC"});
    // Registration starts the receive timer.
    EXPECT_TRUE(w->receiveTimer->isEnabled());
    w.reset();

    make(false);
    registerNow();
    // The admin line leaves the field after the version empty and then sends the MAC and the OS.
    EXPECT_EQ(link.last("PELORIN_ADMIN_CONNECT_REQ"),
              "PELORIN_ADMIN_CONNECT_REQ;2.2;;AA-BB-CC-DD-EE-FF;L0606");
}

TEST_F(MainWindowTest, AdminMakesItsKeyPairOnce) {
    MainWindow& a = make(false);
    a.registrationInline = false;  // the key is made on the registration worker
    // With both keys cleared, registration has to make a pair.
    a.clientAuthPublicKey.clear();
    a.clientAuthPrivateKey.clear();
    registerNow();
    ASSERT_FALSE(a.clientAuthPublicKey.empty());
    ASSERT_FALSE(a.clientAuthPrivateKey.empty());
    // Both keys come out as hex text.
    EXPECT_TRUE(isKeyHex(a.clientAuthPublicKey));
    EXPECT_TRUE(isKeyHex(a.clientAuthPrivateKey));
    const std::string pub = a.clientAuthPublicKey;
    // A second registration, joined here, must keep the pair it already has.
    a.sendRegistration();
    a.joinRegistration();
    EXPECT_EQ(a.clientAuthPublicKey, pub);
}

TEST_F(MainWindowTest, UserNumberShownAndOnlyAGoodAnswerTaken) {
    make(true);
    registerNow();
    // Answers for the other role, malformed numbers: ignored.
    for (const char* bad :
         {"PELORIN_ADMIN_CONNECT_REQ;OK;rep.test", "PELORIN_USER_CONNECT_REQ;OK;12345678",
          "PELORIN_USER_CONNECT_REQ;OK;1234567890", "PELORIN_USER_CONNECT_REQ;OK;12345678x",
          "PELORIN_USER_CONNECT_REQ;OK;-123456789", "PELORIN_ADMIN_REPEATER_SET;ID_OK;2.2"}) {
        // dispatch handles a line directly; each of these is the other role's answer or a number
        // that is not nine plain digits.
        w->dispatch(bad);
        EXPECT_TRUE(w->connectionNumber.empty()) << bad;
    }
    EXPECT_TRUE(w->serviceRepeater.empty());
    // Rejected lines also leave no repeater and start no viewer.
    EXPECT_TRUE(w->sessions().viewers().empty());
    link.answer("PELORIN_USER_CONNECT_REQ;OK;123456789");
    // The answer is taken on the next 500 ms receive tick.
    tick(500ms);
    EXPECT_EQ(w->connectionNumber, "123456789");
    EXPECT_EQ(w->numberEdit->text(), "123 456 789");
    // Polling starts once the number is known.
    EXPECT_TRUE(w->pollTimer->isEnabled());
    // A second, unasked answer does not replace the number.
    w->dispatch("PELORIN_USER_CONNECT_REQ;OK;987654321");
    EXPECT_EQ(w->connectionNumber, "123456789");
}

// ---- the ways the program ends ----

TEST_F(MainWindowTest, ExitButtonReleasesTheUsersNumber) {
    MainWindow& u = make(true);
    registerUser();
    u.exitButton->click();
    // One click ends the program once and releases the number.
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(link.last("PELORIN_ID_DEL"), "PELORIN_ID_DEL;123456789");
}

TEST_F(MainWindowTest, BackKeyTwiceWithinTwoSeconds) {
    MainWindow& a = make(false);
    EXPECT_TRUE(a.backKey());
    // The first press only shows a toast.
    EXPECT_EQ(a.toast->text(), "Press once again to exit!");
    tick(2500ms);
    // 2.5 s after the first press is outside the 2 s window, so this press counts as a new first
    // press.
    EXPECT_TRUE(a.backKey());  // too late: only the toast again
    EXPECT_EQ(ended, 0);
    tick(1000ms);
    // 1 s after the previous press is inside the window, so the program ends.
    EXPECT_TRUE(a.backKey());
    EXPECT_EQ(ended, 1);
}

TEST_F(MainWindowTest, BackKeyHidesAnOpenMenuFirst) {
    MainWindow& a = make(false);
    a.menu().toggle();
    EXPECT_FALSE(a.menuFrame->isHidden());
    // Back is used up by closing the menu; no toast appears, so the exit sequence has not started.
    EXPECT_TRUE(a.backKey());
    EXPECT_TRUE(a.menuFrame->isHidden());
    EXPECT_EQ(a.toast->text(), "");
}

TEST_F(MainWindowTest, MenuShowsEveryItemWithoutScrollingAndAnEmptyOneIsNotOffered) {
    MainWindow& a = make(false);
    EXPECT_FALSE(a.menuButton->isHidden());
    a.menu().toggle();
    QCoreApplication::processEvents();
    // A maximum of 0 means the list fits without any scroll range.
    EXPECT_EQ(a.menuList->verticalScrollBar()->maximum(), 0);
    for (QListWidgetItem* item : {a.menu().settingsItem, a.menu().reportsItem}) {
        const QRect r = a.menuList->visualItemRect(item);
        // Each item's rectangle lies fully inside the visible viewport.
        EXPECT_TRUE(a.menuList->viewport()->rect().contains(r)) << item->text().toStdString();
    }
    a.menu().close();
    w.reset();

    // The user side offers nothing here on Linux: no menu button that opens an empty list.
    MainWindow& u = make(true);
    // The user role has no items here, so its button is hidden and an empty list can never be
    // opened.
    EXPECT_FALSE(u.menu().hasItems());
    EXPECT_TRUE(u.menuButton->isHidden());
}

TEST_F(MainWindowTest, MenuSettingsOpensTheSettingsWindow) {
    MainWindow& a = make(false);
    int opened = 0;
    // openSettings is replaced by a counter of its calls.
    a.openSettings = [&] { opened++; };
    QTest::mouseClick(a.menuButton, Qt::LeftButton);
    ASSERT_FALSE(a.menuFrame->isHidden());
    // Emitted the way a click on the settings row would emit it.
    emit a.menuList->itemClicked(a.menu().settingsItem);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(a.menuFrame->isHidden());
    // Choosing an item closes both the menu and its shade.
    EXPECT_TRUE(a.menuShade->isHidden());
}

TEST_F(MainWindowTest, ExitFlagOneDayAndOldVersionEndTheProgram) {
    make(false);
    w->exitRequested = true;
    // The exit timer runs every 500 ms and sees the flag on its next tick.
    tick(500ms);
    EXPECT_EQ(ended, 1);
    w.reset();
    ended = 0;

    make(false);
    registerNow();                          // the receive timer runs from registration on
    tick(std::chrono::hours(24) - 1000ms);  // one day since the window was made
    // Just under a day nothing has happened; the next receive tick past the day ends the program.
    EXPECT_EQ(ended, 0);
    tick(500ms);
    EXPECT_EQ(ended, 1);
    w.reset();
    ended = 0;

    make(true);
    registerNow();
    // The service rejects the user's version.
    link.answer("PELORIN_USER_CONNECT_REQ;NOT_GOOD_VERSION");
    tick(500ms);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], "Sorry, your version is old. Please download a newer version.");
    // The old-version box is followed by opening the product page.
    EXPECT_EQ(pages, QStringList{kProductPage});
    tick(500ms);
    // The program ends on the next tick after the box.
    EXPECT_EQ(ended, 1);
}

}  // namespace
