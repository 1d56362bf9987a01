// The viewer window under real Qt key events as X11 delivers them, the send-key panel's widgets,
// the key menu items, the on-screen keyboard's memo and the clipboard capture: what reaches the
// server, byte for byte.
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include "ViewerInputSupport.h"
#include "common/CodePage.h"
#include "ui/UiUtils.h"

using namespace std::chrono_literals;
using inputtest::Cut;
using inputtest::Ev;
using inputtest::KeyDown;
using inputtest::KeyUp;
using inputtest::Ptr;

namespace {

// Drives the viewer window through the ViewerInput fixture with simulated X11 key events, send-key
// panel widgets and menu items, then compares the exact events that input() reports. A Step pairs
// a press or release with the modifier state Qt reports before that event, so a modifier's own
// press carries a state without itself. Every test calls start() first to open a session.
// Successive cases in one loop share that session, and each case expects only its own events, so
// each input() call holds only what went out since the previous one. The fixture's clock is
// advanced by hand, which makes the hold time, clipboard interval and timing rules exact.
const auto None = Qt::NoModifier;
const auto Shift = Qt::ShiftModifier;
const auto Ctrl = Qt::ControlModifier;
const auto Alt = Qt::AltModifier;

// One step of typing: press or release of a key in the modifier state before it.
struct Step {
    bool press;
    XKey key;
    // The modifiers held before this event: a Ctrl press has None and its release has Ctrl, as X11
    // reports them.
    Qt::KeyboardModifiers state;
};
// Both helpers default to no modifiers, which fits a plain key or the first modifier of a chord.
Step Dn(const XKey& k, Qt::KeyboardModifiers state = None) {
    return {true, k, state};
}
Step Up(const XKey& k, Qt::KeyboardModifiers state = None) {
    return {false, k, state};
}

// Each XKey gives the Qt key, the text Qt receives, the X11 keycode and the keysym; the Ctrl
// variants carry a control character as text, so the letter must come from the keysym.
const XKey KeyA{Qt::Key_A, "a", 38, 'a'};
const XKey CtrlA{Qt::Key_A, "\x01", 38, 'a'};
const XKey CtrlShiftA{Qt::Key_A, "\x01", 38, 'A'};
const XKey ShiftB{Qt::Key_B, "B", 56, 'B'};
const XKey CtrlC{Qt::Key_C, "\x03", 54, 'c'};
const XKey CtrlV{Qt::Key_V, "\x16", 55, 'v'};
// The keypad slash has the same Qt key and text as the main one and differs only in its keycode,
// its keysym and KeypadModifier.
const XKey KeypadSlash{Qt::Key_Slash, "/", 106, 0xFFAF, Qt::KeypadModifier};
const XKey MainSlash{Qt::Key_Slash, "/", 61, '/'};
// These two keys produce no text, so only their keysyms identify them.
const XKey SuperL{Qt::Key_Meta, "", 133, 0xFFEB};
const XKey VolumeUp{Qt::Key_VolumeUp, "", 123, 0x1008FF13};

class ViewerKeys : public ViewerInput {
protected:
    // Posts the steps in order through the fixture's key(), each with the state it carries.
    void type(const std::vector<Step>& steps) {
        for (const Step& s : steps) key(s.press, s.key, s.state);
    }
};

TEST_F(ViewerKeys, KeysAndShortcutsBecomeTheirKeyEvents) {
    using namespace xkeys;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Ev> expected;
    } cases[] = {
        {"Ctrl, Shift, then Alt: Control_L and Shift_L come up, Super_L goes down",
         {Dn(CtrlL), Dn(ShiftL, Ctrl), Dn(AltL, Ctrl | Shift), Up(AltL, Ctrl | Shift | Alt),
          Up(ShiftL, Ctrl | Shift), Up(CtrlL, Ctrl)},
         {KeyDown(0xFFE3), KeyDown(0xFFE1), KeyUp(0xFFE3), KeyUp(0xFFE1), KeyDown(0xFFEB),
          KeyUp(0xFFEB)}},
        {"Ctrl+Shift+Tab: the remote side sees Alt+Tab",
         {Dn(CtrlL), Dn(ShiftL, Ctrl), Dn(Tab, Ctrl | Shift), Up(Tab, Ctrl | Shift),
          Up(ShiftL, Ctrl | Shift), Up(CtrlL, Ctrl)},
         {KeyDown(0xFFE3), KeyDown(0xFFE1), KeyUp(0xFFE3), KeyUp(0xFFE1), KeyDown(0xFFE9),
          KeyDown(0xFF09), KeyUp(0xFF09), KeyUp(0xFFE9)}},
        {"Tab alone goes out whole when it comes up",
         {Dn(Tab), Up(Tab)},
         {KeyDown(0xFF09), KeyUp(0xFF09)}},
        {"right Shift stays right",
         {Dn(ShiftR), Dn(ShiftB, Shift), Up(ShiftB, Shift), Up(ShiftR, Shift)},
         {KeyDown(0xFFE2), KeyDown('B'), KeyUp('B'), KeyUp(0xFFE2)}},
        {"right Ctrl stays right",
         {Dn(CtrlR), Dn(CtrlC, Ctrl), Up(CtrlC, Ctrl), Up(CtrlR, Ctrl)},
         {KeyDown(0xFFE4), KeyDown('c'), KeyUp('c'), KeyUp(0xFFE4)}},
        {"keypad / is KP_Divide, the main / a slash",
         {Dn(KeypadSlash), Up(KeypadSlash), Dn(MainSlash), Up(MainSlash)},
         {KeyDown(0xFFAF), KeyUp(0xFFAF), KeyDown('/'), KeyUp('/')}},
        {"Ctrl+A without a character is a",
         {Dn(CtrlL), Dn(CtrlA, Ctrl), Up(CtrlA, Ctrl), Up(CtrlL, Ctrl)},
         {KeyDown(0xFFE3), KeyDown('a'), KeyUp('a'), KeyUp(0xFFE3)}},
        {"Ctrl+Shift+A without a character is A",
         {Dn(CtrlL), Dn(ShiftL, Ctrl), Dn(CtrlShiftA, Ctrl | Shift), Up(CtrlShiftA, Ctrl | Shift),
          Up(ShiftL, Ctrl | Shift), Up(CtrlL, Ctrl)},
         {KeyDown(0xFFE3), KeyDown(0xFFE1), KeyDown('A'), KeyUp('A'), KeyUp(0xFFE1),
          KeyUp(0xFFE3)}},
        {"the local Windows key stays local", {Dn(SuperL), Up(SuperL)}, {}},
    };
    // Each modifier comes up once: its own release ends it, and nothing ends it again.
    start("pelorin:1 (keys)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole case is typed before input() is read, so the expected list is the full order,
        // including modifier releases that are sent early when a chord is remapped.
        type(c.steps);
        EXPECT_EQ(input(), c.expected);
    }
}

// Keys with keysym 0 are mapped from their text: a character with a legacy X11 keysym uses it, and
// any other falls back to 0x1000000 plus the codepoint, so U+4E2D becomes 0x1004E2D.
TEST_F(ViewerKeys, CharactersBecomeKeysymsThroughTheUnicodeTable) {
    struct Case {
        const char* text;
        uint32_t keysym;
    } cases[] = {
        {"\u0104", 0x1A1},      // A ogonek: Latin-2
        {"a", 0x61},            // Latin-1 as it is
        {"\u20ac", 0x20AC},     // the euro sign: X11's EuroSign
        {"\u4e2d", 0x1004E2D},  // not in the table: X11's Unicode keysym
    };
    start("pelorin:1 (keys)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Qt key 0 and keysym 0 leave the text as the only source, so the lookup table alone
        // decides the keysym.
        tap({0, c.text, 38, 0});
        EXPECT_EQ(input(), (std::vector<Ev>{KeyDown(c.keysym), KeyUp(c.keysym)}));
    }
}

// Only UltraVNC's Windows desktop (its name with the address) gets code-page characters.
TEST_F(ViewerKeys, WindowsServersGetCharactersInTheSystemCodePage) {
    // The code page is process-wide, so it is saved here and restored after the loop for the tests
    // that follow.
    const int saved = systemCodePage();
    setSystemCodePage(1250);
    struct Case {
        const char* desktop;
        uint32_t keysym;
    } cases[] = {{"DESK ( 10.0.0.5 )", 0xF5}, {"Desk", 0x1F5}, {"pelorin:1 (keys)", 0x1F5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        start(c.desktop);
        // The key reports keysym 0x1F5 along with its text; the code-page path replaces it with
        // the value from code page 1250.
        tap({0, "\u0151", 34, 0x1F5});  // o double acute
        EXPECT_EQ(input(), (std::vector<Ev>{KeyDown(c.keysym), KeyUp(c.keysym)}));
    }
    setSystemCodePage(saved);
}

// The volume key is never sent as a key: it becomes two wheel-up clicks, each a press with mask 8
// and a release with mask 0, at 400,300.
TEST_F(ViewerKeys, VolumeKeysTurnTheWheelWhereTheRemotePointerIs) {
    start();
    tap(VolumeUp);
    EXPECT_EQ(input(), (std::vector<Ev>{Ptr(8, 400, 300), Ptr(0, 400, 300), Ptr(8, 400, 300),
                                        Ptr(0, 400, 300)}));
}

TEST_F(ViewerKeys, CtrlVSendsTheClipboardFirstAndOnAMacBecomesCommandV) {
    using xkeys::CtrlL;
    // The clipboard text goes out after Ctrl is pressed and before V, so the server has the text
    // by the time the paste key arrives.
    const std::vector<Ev> ctrlAndV{KeyDown(0xFFE3), Cut("hello"), KeyDown('v'), KeyUp('v'),
                                   KeyUp(0xFFE3)};
    struct Case {
        const char* desktop;
        const char* version;
        std::vector<Ev> expected;
    } cases[] = {
        {"pelorin:1 (keys)", "RFB 003.008\n", ctrlAndV},
        // TigerVNC's default name: an ordinary Linux desktop, whatever the at sign.
        {"root@vm", "RFB 003.008\n", ctrlAndV},
        // Apple's server, known by its version: Command is Super_R; Control_L comes up for the
        // key and the release ends Super.
        {"Anna's Mac mini",
         "RFB 003.889\n",
         {KeyDown(0xFFE3), Cut("hello"), KeyUp(0xFFE3), KeyDown(0xFFEC), KeyDown('v'), KeyUp('v'),
          KeyUp(0xFFEC)}},
    };
    // Reused below for the timing checks, so every press here is a full Ctrl+V.
    const std::vector<Step> ctrlV = {Dn(CtrlL), Dn(CtrlV, Ctrl), Up(CtrlV, Ctrl), Up(CtrlL, Ctrl)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        // The extra arguments set the desktop size, the window size and the protocol version the
        // fake server sends; the Command mapping depends on that version string.
        start(c.desktop, 800, 600, QSize(1000, 700), c.version);
        setSystemClipboardText("hello");
        type(ctrlV);
        EXPECT_EQ(input(), c.expected);
    }

    // Within a second the clipboard is not sent again, even when it changed; later it is.
    auto cuts = [&] {
        std::vector<Ev> out;
        for (const Ev& e : input())
            if (e.type == 'c') out.push_back(e);
        return out;
    };
    setSystemClipboardText("second");
    // Trace: 500 ms after the last cut the changed text is held back; at 1100 ms it goes; 2 s
    // after that the text matches what was sent, so nothing goes.
    clock.advance(500ms);
    type(ctrlV);
    EXPECT_TRUE(cuts().empty());
    clock.advance(600ms);
    type(ctrlV);
    EXPECT_EQ(cuts(), std::vector<Ev>{Cut("second")});
    clock.advance(2s);
    type(ctrlV);
    EXPECT_TRUE(cuts().empty()) << "an unchanged clipboard is not sent again";
}

// Delete is 0xFFFF; the keys go down Ctrl, Alt, Delete and come up Delete, Ctrl, Alt.
TEST_F(ViewerKeys, MenuSendsCtrlAltDelAndCtrlEscAndCtrlAltF4IsCtrlAltDel) {
    start();
    // The menu is opened before each item is clicked, and the item click closes the panel.
    v->btnMenuClick();
    v->menuItemClick(v->mnuSendCtrlAltDel);
    EXPECT_TRUE(v->menuPanel->isHidden());
    EXPECT_EQ(input(), (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xFFE9), KeyDown(0xFFFF),
                                        KeyUp(0xFFFF), KeyUp(0xFFE3), KeyUp(0xFFE9)}));
    v->btnMenuClick();
    v->menuItemClick(v->mnuSendCtrlEsc);
    EXPECT_EQ(input(),
              (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xFF1B), KeyUp(0xFF1B), KeyUp(0xFFE3)}));

    v->activateWindow();
    // A local Ctrl+Alt+F4 is replaced: the stream must hold the Delete press and no F4 press
    // (0xFFC1).
    QTest::keyClick(v.get(), Qt::Key_F4, Ctrl | Alt);
    const std::vector<Ev> ev = input();
    EXPECT_NE(std::find(ev.begin(), ev.end(), KeyDown(0xFFFF)), ev.end());
    EXPECT_EQ(std::find(ev.begin(), ev.end(), KeyDown(0xFFC1)), ev.end()) << "F4 stays here";
}

TEST_F(ViewerKeys, KeysThatWorkTheMenuStayHere) {
    start();
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape)}) {
        v->btnMenuClick();
        // With an item current, either key closes the menu panel.
        v->menuList->setCurrentItem(v->mnuScaleFit);
        // The press works the menu; its release comes to the window, where the focus went.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(v->menuList, &press);
        EXPECT_TRUE(v->menuPanel->isHidden());
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        // The release goes to whichever widget now has focus, or to the window if none has it, as
        // Qt would deliver it; its press never reached the server, so no release may go out
        // either.
        QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : v.get(),
                                &release);
        EXPECT_TRUE(input().empty()) << key;
    }
    // The next Return is the remote desktop's again.
    QTest::keyClick(v.get(), Qt::Key_Return);
    EXPECT_EQ(input(), (std::vector<Ev>{KeyDown(0xFF0D), KeyUp(0xFF0D)}));
}

TEST_F(ViewerKeys, SendKeyPanelSendsF5WithCtrlAndRemembersIt) {
    start();
    v->btnMenuClick();
    v->menuItemClick(v->mnuSendKey);
    ASSERT_FALSE(v->sendKeyPanel->isHidden());
    // The 435 x 108 design, scaled to the window's width with its aspect ratio.
    ASSERT_TRUE(PumpUntil([&] { return v->sendKeyPanel->size() == QSize(1000, 248); }));
    // 248 is 1000 × 108 / 435 = 248.3 rounded down; with these factors of about 2.30, the design
    // rect 72,64 89x38 lands near 166,147 205x87, within a pixel.
    const double sx = 1000.0 / 435, sy = 248.0 / 108;
    const QRect send = v->btnSendKey->geometry();
    EXPECT_NEAR(send.x(), 72 * sx, 1);
    EXPECT_NEAR(send.y(), 64 * sy, 1);
    EXPECT_NEAR(send.width(), 89 * sx, 1);
    EXPECT_NEAR(send.height(), 38 * sy, 1);
    // With no key chosen the button reads Hide and closes the panel; choosing a key turns it into
    // Send.
    EXPECT_EQ(v->btnSendKey->text(), "Hide");
    EXPECT_TRUE(v->cmbKeyHistory->isHidden());
    EXPECT_EQ(v->cmbKeys->itemText(0), "");

    v->cmbKeys->setCurrentText("F5");
    EXPECT_EQ(v->btnSendKey->text(), "Send");
    QTest::mouseClick(v->cbCtrl, Qt::LeftButton);
    ASSERT_TRUE(v->cbCtrl->isChecked());
    const auto t0 = clock.now();
    // The key is held for 25 ms on the manual clock, so the wait shows up as exactly that much
    // time passing.
    QTest::mouseClick(v->btnSendKey, Qt::LeftButton);
    EXPECT_EQ(clock.now() - t0, 25ms) << "the key is held 25 ms";
    // No Ctrl release follows the key, and the Ctrl box stays checked.
    EXPECT_EQ(input(), (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xFFC2), KeyUp(0xFFC2)}));
    EXPECT_EQ(v->btnSendKey->text(), "Hide");
    EXPECT_TRUE(v->cbCtrl->isChecked()) << "the boxes stay";
    ASSERT_FALSE(v->cmbKeyHistory->isHidden());
    ASSERT_EQ(v->cmbKeyHistory->count(), 1);
    // The entry names the key and then an abbreviation for each checked modifier, here Ct for
    // Ctrl.
    EXPECT_EQ(v->cmbKeyHistory->itemText(0), "F5 Ct");
    EXPECT_FALSE(v->sendKeyPanel->isHidden());

    // The history entry brings the combination back: only Ctrl, and F5 ready to send.
    QTest::mouseClick(v->cbCtrl, Qt::LeftButton);
    QTest::mouseClick(v->cbShift, Qt::LeftButton);
    // The boxes are changed first, so the entry has to restore them rather than keep them as they
    // were set.
    v->cmbKeyHistory->setCurrentIndex(0);
    EXPECT_TRUE(v->cbCtrl->isChecked());
    EXPECT_FALSE(v->cbShift->isChecked());
    EXPECT_EQ(v->cmbKeys->currentText(), "F5");
    EXPECT_EQ(v->btnSendKey->text(), "Send");

    // The empty entry resets the button; then it hides the panel.
    v->cmbKeys->setCurrentIndex(0);
    EXPECT_EQ(v->btnSendKey->text(), "Hide");
    QTest::mouseClick(v->btnSendKey, Qt::LeftButton);
    EXPECT_TRUE(v->sendKeyPanel->isHidden());
    // Toggling the boxes, restoring from history and hiding the panel send nothing: the stream has
    // been empty since the Send click.
    EXPECT_TRUE(input().empty());
}

TEST_F(ViewerKeys, SendKeyPanelKeyButtonsSendTheirKeysWithTheCheckedModifiers) {
    start();
    v->mnuSendKeyClick();
    ASSERT_FALSE(v->sendKeyPanel->isHidden());
    struct Case {
        const char* button;
        bool shift;
        std::vector<Ev> expected;
    } cases[] = {
        {"btnF12", false, {KeyDown(0xFFC9), KeyUp(0xFFC9)}},
        {"btnPageUp", false, {KeyDown(0xFF55), KeyUp(0xFF55)}},
        {"btnLeft", true, {KeyDown(0xFFE1), KeyDown(0xFF51), KeyUp(0xFF51)}},
        {"btnEsc", true, {KeyDown(0xFF1B), KeyUp(0xFF1B)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // The box is set directly, without a click; in the Esc case Shift is still checked from
        // the Left case, and no second Shift press appears.
        v->cbShift->setChecked(c.shift);
        // Buttons are looked up by object name, so renaming one breaks this lookup.
        auto* b = v->sendKeyPanel->findChild<QPushButton*>(c.button);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->autoRepeat()) << "held buttons repeat";
        QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_EQ(input(), c.expected);
    }
    v->mnuSendKeyClick();
    EXPECT_TRUE(v->sendKeyPanel->isHidden()) << "the menu item toggles the panel";
}

TEST_F(ViewerKeys, MemoSendsWhatTheOnScreenKeyboardTypes) {
    start();
    // Entering the edit shows the memo; what is translated is text inserted into it, not key
    // events.
    v->keyboardEditEntered();
    ASSERT_FALSE(v->keyboardMemo->isHidden());
    v->keyboardMemo->insertPlainText(QString::fromUtf8("h\u00e9"));
    // é goes out as 0xE9, its Latin-1 code, and each character is sent as a press and a release.
    EXPECT_EQ(input(), (std::vector<Ev>{KeyDown('h'), KeyUp('h'), KeyDown(0xE9), KeyUp(0xE9)}));
    v->keyboardMemo->insertPlainText("\n");
    EXPECT_TRUE(v->keyboardMemo->toPlainText().isEmpty()) << "Enter starts over";
    v->keyboardMemo->insertPlainText("xy");
    // Replacing "xy" with "x" removes one trailing character, sent as one BackSpace (0xFF08); the
    // Enter before it went out as Return (0xFF0D) and cleared the memo.
    v->keyboardMemo->setPlainText("x");
    EXPECT_EQ(input(), (std::vector<Ev>{KeyDown(0xFF0D), KeyUp(0xFF0D), KeyDown('x'), KeyUp('x'),
                                        KeyDown('y'), KeyUp('y'), KeyDown(0xFF08), KeyUp(0xFF08)}));
    v->hideKeyboard();
    EXPECT_TRUE(v->keyboardMemo->isHidden());
    v->keyboardMemo->insertPlainText("z");
    EXPECT_TRUE(input().empty()) << "a hidden memo sends nothing";
}

TEST_F(ViewerKeys, TabStaysWithTheRemoteDesktop) {
    start();
    v->mnuSendKeyClick();  // a panel with controls that take the focus
    v->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(v.get()));
    v->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), v.get());
    // Tab must reach the viewer's key handling instead of moving focus to the panel's controls.
    QTest::keyClick(v.get(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), v.get()) << "no focus navigation";
    EXPECT_EQ(input(), (std::vector<Ev>{KeyDown(0xFF09), KeyUp(0xFF09)}));
}

TEST(ViewerSendKeyPanelUnderWine, ArrowCaptionsBecomeLetters) {
    // The flag is read while the window builds its buttons, so clearing it right after
    // construction still gives these captions and leaves it off for later tests.
    ViewerWindow::setWine(true);
    ManualClock clock;
    ViewerWindow v(nullptr, clock);
    ViewerWindow::setWine(false);
    // The arrow buttons show two-letter captions, and the others short words, all looked up by
    // object name.
    const std::pair<const char*, const char*> expected[] = {
        {"btnBackspace", "BS"}, {"btnTab", "Tab"}, {"btnEnter", "Ent"}, {"btnUp", "Up"},
        {"btnLeft", "Le"},      {"btnDown", "Do"}, {"btnRight", "Ri"},  {"btnEsc", "Esc"}};
    for (auto [name, caption] : expected) {
        auto* b = v.findChild<QPushButton*>(name);
        ASSERT_NE(b, nullptr) << name;
        EXPECT_EQ(b->text(), caption) << name;
    }
}

}  // namespace
