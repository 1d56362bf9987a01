// Keyboard input: what the server receives for local key presses and releases, through a real
// protocol engine writing into memory.
#include <gtest/gtest.h>

#include <functional>

#include "InputTestSupport.h"
#include "common/CodePage.h"
#include "viewer/gui/KeyMapping.h"
#include "viewer/gui/KeyboardInput.h"
#include "viewer/gui/MetaKeys.h"

using namespace inputtest;

namespace {

// Fixture that connects a KeyboardInput to a FakeHost and to a VncInput writing into the in-memory
// Wire, so each test drives local keys and checks the RFB events that come out; wire.take()
// collects what was sent since the previous take, which is why tests call it just to drain events
// they do not check.
class KeyboardTest : public ::testing::Test {
protected:
    // The platform reports the physical key, then the rules run.
    void press(uint16_t key, int32_t ch, ShiftState shift, int physical = 0) {
        // The physical key is marked down before keyDown runs, so the rules can already see which
        // key is held; this is how a RShift press becomes keysym 0xFFE2 and not 0xFFE1.
        if (physical) kbd.keys.setDown(physical, true);
        kbd.keyDown(key, ch, shift);
    }
    void release(uint16_t key, int32_t ch, ShiftState shift, int physical = 0) {
        // The mirror order of press: keyUp still sees the physical key held, and only then is it
        // marked up.
        kbd.keyUp(key, ch, shift);
        if (physical) kbd.keys.setDown(physical, false);
    }

    Wire wire;
    // A manual clock lets the Ctrl+V test step time forward by exact amounts instead of sleeping.
    ManualClock clock;
    // Members are built in declaration order, and vnc takes wire.sink and clock, so those two must
    // be declared above it.
    VncInput vnc{wire.sink, clock};
    FakeHost host;
    // kbd takes host and vnc by reference, so it has to stay declared after both of them.
    KeyboardInput kbd{host, vnc};
};

// processLocalKeyEvent takes a character, a key code, an action and a meta mask; a table entry for
// the key code wins, and otherwise the character or the key letter becomes the keysym.
TEST_F(KeyboardTest, KeyCodeOrCharacterBecomesKeysym) {
    struct Case {
        int32_t ch;
        int code;
        int32_t meta;
        uint32_t keysym;
    } cases[] = {
        {0, 8, 0, 0xFF08},     // BackSpace from the table
        {0, 137, 0, 0xFF1B},   // hardware Back is Escape
        {0, 116, 0, 0xFFC2},   // F5
        {0, 189, 0, 0xFFAD},   // the main minus key is KP_Subtract
        {'x', 88, 0, 'x'},     // not in the table: the character
        {0, 65, 4, 'a'},       // Ctrl+A without a character: lower case
        {0, 65, 5, 'A'},       // ... with the left Shift: upper case
        {0, 65, 6, 'a'},       // ... the right Shift alone does not raise it
        {0x151, 0, 0, 0x1F5},  // o double acute via the keysym table
    };
    for (const Case& c : cases) {
        // Drops the modifiers that an earlier case's meta mask left down, so each case starts with
        // nothing held on the server.
        wire.rfb.forgetModifiers();
        ASSERT_TRUE(vnc.processLocalKeyEvent(c.ch, c.code, kaPress, c.meta));
        std::vector<Ev> ev = wire.take();
        ASSERT_FALSE(ev.empty());
        // Only the last event is checked, because a meta mask such as 5 sends its modifier presses
        // ahead of the key itself.
        EXPECT_EQ(ev.back(), KeyDown(c.keysym)) << "code " << c.code << " char " << c.ch;
    }
}

TEST_F(KeyboardTest, NothingIsSentOutsideTheNormalProtocol) {
    // Leaving the normal protocol, and separately losing the engine, each make
    // processLocalKeyEvent return false with nothing written.
    wire.rfb.changeServerInfo([&](ServerInfo& info) { info.inNormalProtocol = false; });
    EXPECT_FALSE(vnc.processLocalKeyEvent('a', 0, kaPress, 0));
    wire.engineGone = true;
    EXPECT_FALSE(vnc.processLocalKeyEvent('a', 0, kaPress, 0));
    EXPECT_TRUE(wire.take().empty());
}

// Ctrl and Shift go out as soon as they are pressed; when Alt follows, both are taken back (0xFFE3
// and 0xFFE1 up) and Super_L (0xFFEB) goes down instead.
TEST_F(KeyboardTest, CtrlShiftThenAltSendsTheWindowsKey) {
    // Whether the platform counts the key being pressed in the shift state or not.
    for (ShiftState altShift : {ssShift | ssAlt | ssCtrl, ssShift | ssCtrl}) {
        // The loop runs twice, once with Alt counted in the shift state and once without, and the
        // result must be the same either way.
        SCOPED_TRACE(altShift);
        press(vk::Control, 0, ssCtrl, vk::LControl);
        press(vk::Shift, 0, ssShift | ssCtrl, vk::LShift);
        EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xFFE1)}));
        press(vk::Menu, 0, altShift, vk::LMenu);
        EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyUp(0xFFE3), KeyUp(0xFFE1), KeyDown(0xFFEB)}));
        release(vk::Menu, 0, ssShift | ssCtrl, vk::LMenu);
        // Only the first event is checked here; the releases that follow are drained at the end of
        // the loop.
        EXPECT_EQ(wire.take().front(), KeyUp(0xFFEB));
        release(vk::Shift, 0, ssCtrl, vk::LShift);
        release(vk::Control, 0, 0, vk::LControl);
        // Drains the releases so that the second pass starts with an empty queue.
        wire.take();
    }
}

TEST_F(KeyboardTest, CtrlShiftAltWithAnotherKeySendsItWithSuper) {
    // No physical modifier was pressed here, so only the shift state carries Ctrl, Shift and Alt;
    // the result is Super_R (0xFFEC) and then the character, with no Ctrl, Shift or Alt sent.
    press(0, 'e', ssShift | ssAlt | ssCtrl);
    std::vector<Ev> ev = wire.take();
    EXPECT_EQ(ev, (std::vector<Ev>{KeyDown(0xFFEC), KeyDown('e')}));
}

TEST_F(KeyboardTest, RightAltDisablesTheWindowsKeyShortcuts) {
    // The right Alt is told apart by the physical RMenu and recorded in altRight.
    press(vk::Menu, 0, ssAlt | ssCtrl, vk::RMenu);
    EXPECT_TRUE(kbd.altRight);
    press(vk::Shift, 0, ssShift | ssAlt | ssCtrl, vk::LShift);
    // While the right Alt is held, Shift goes out as a plain Shift_L instead of starting the Super
    // shortcut.
    EXPECT_EQ(wire.take().back(), KeyDown(0xFFE1));
    release(vk::Menu, 0, ssShift, vk::RMenu);
    EXPECT_FALSE(kbd.altRight);
}

TEST_F(KeyboardTest, RightHandModifiersAreSentAsTheRightKeys) {
    // Right Shift is sent as Shift_R (0xFFE2) and the engine records it as kModShiftR, not as the
    // left modifier.
    press(vk::Shift, 0, ssShift, vk::RShift);
    EXPECT_EQ(wire.take(), std::vector<Ev>{KeyDown(0xFFE2)});
    EXPECT_EQ(wire.rfb.modifiersDown(), kModShiftR);
    release(vk::Shift, 0, 0, vk::RShift);
    EXPECT_EQ(wire.take().front(), KeyUp(0xFFE2));
    EXPECT_FALSE(kbd.shiftRight);

    // Right Ctrl gets the same treatment: Control_R is 0xFFE4.
    press(vk::Control, 0, ssCtrl, vk::RControl);
    EXPECT_EQ(wire.take(), std::vector<Ev>{KeyDown(0xFFE4)});
    EXPECT_EQ(wire.rfb.modifiersDown(), kModCtrlR);
    release(vk::Control, 0, 0, vk::RControl);
    EXPECT_EQ(wire.take().front(), KeyUp(0xFFE4));
}

TEST_F(KeyboardTest, KeypadOperatorsAreKeypadKeysOnlyFromTheKeypad) {
    struct Case {
        int32_t ch;
        int keypadKey;
        uint32_t keypadKeysym;
    } cases[] = {{'/', vk::Divide, 0xFFAF},
                 {'*', vk::Multiply, 0xFFAA},
                 {'-', vk::Subtract, 0xFFAD},
                 {'+', vk::Add, 0xFFAB}};
    for (const Case& c : cases) {
        // With a keypad key held physically, the operator character becomes its keypad keysym, so
        // '/' becomes 0xFFAF.
        press(0, c.ch, 0, c.keypadKey);
        release(0, c.ch, 0, c.keypadKey);
        EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(c.keypadKeysym), KeyUp(c.keypadKeysym)}))
            << char(c.ch) << " from the keypad";
        // The same character without a physical key is sent as the character itself.
        press(0, c.ch, 0);
        release(0, c.ch, 0);
        EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(c.ch), KeyUp(c.ch)}))
            << char(c.ch) << " from the main keyboard";
    }
}

TEST_F(KeyboardTest, CtrlVSendsTheClipboardOncePerSecond) {
    host.clipboard = "hello";
    press(vk::Control, 0, ssCtrl, vk::LControl);
    wire.take();
    // The first Ctrl+V sends the clipboard text as a cut event ahead of the key; the key goes out
    // in lower case as 'v'.
    press(vk::KeyV, 0, ssCtrl);
    release(vk::KeyV, 0, ssCtrl);
    EXPECT_EQ(wire.take(), (std::vector<Ev>{Cut("hello"), KeyDown('v'), KeyUp('v')}));

    host.clipboard = "world";
    // Only 500 ms after the first paste, so the changed clipboard is not sent again.
    clock.advance(std::chrono::milliseconds(500));
    press(vk::KeyV, 0, ssCtrl);
    release(vk::KeyV, 0, ssCtrl);
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown('v'), KeyUp('v')}));

    // Now 1100 ms have passed since the last clipboard send, more than one second, so the new text
    // goes out.
    clock.advance(std::chrono::milliseconds(600));
    press(vk::KeyV, 0, ssCtrl);
    EXPECT_EQ(wire.take(), (std::vector<Ev>{Cut("world"), KeyDown('v')}));
}

TEST_F(KeyboardTest, CtrlVOnAMacIsSentWithSuper) {
    // With a Mac desktop, Ctrl+V is turned into Super+V: Control_L (0xFFE3) comes up and Super_R
    // (0xFFEC) goes down before the 'v'.
    wire.rfb.changeServerInfo([&](ServerInfo& info) { info.desktopMac = true; });
    host.clipboard = "text";
    press(vk::Control, 0, ssCtrl, vk::LControl);
    wire.take();
    press(vk::KeyV, 0, ssCtrl);
    EXPECT_EQ(wire.take(),
              (std::vector<Ev>{Cut("text"), KeyUp(0xFFE3), KeyDown(0xFFEC), KeyDown('v')}));
    // The release keeps Super although the platform still reports Ctrl.
    release(vk::KeyV, 0, ssCtrl);
    EXPECT_EQ(wire.take(), std::vector<Ev>{KeyUp('v')});
    // Super_R stays recorded as held once the 'v' has come up.
    EXPECT_EQ(wire.rfb.modifiersDown(), kModSuperR);
}

TEST_F(KeyboardTest, KeysThatAreNeverSent) {
    // Neither Windows key is sent, whether pressed alone or together with Ctrl.
    press(vk::LWin, 0, 0);
    release(vk::LWin, 0, 0);
    press(vk::RWin, 0, ssCtrl);
    // A modifier reported without any shift state.
    press(vk::Shift, 0, 0);
    // With host.wine set, the two extra Wine key codes are dropped on both press and release.
    host.wine = true;
    press(vk::WineExtra1, 0, 0);
    release(vk::WineExtra2, 0, 0);
    EXPECT_TRUE(wire.take().empty());
}

TEST_F(KeyboardTest, InputIsDroppedWhileBlocked) {
    // Types one 'a' and returns what was sent for it.
    auto typeA = [&] {
        press(0, 'a', 0);
        release(0, 'a', 0);
        return wire.take();
    };
    // Each blocking flag is set on its own and then restored, so every check covers a single
    // reason for dropping input.
    host.toolWindow = true;
    EXPECT_TRUE(typeA().empty());
    host.toolWindow = false;
    host.transferRunning = true;
    EXPECT_TRUE(typeA().empty());
    host.transferRunning = false;
    host.menuShown = true;
    EXPECT_TRUE(typeA().empty());
    host.menuShown = false;
    host.localInput = false;
    EXPECT_TRUE(typeA().empty());
    host.localInput = true;
    EXPECT_EQ(typeA(), (std::vector<Ev>{KeyDown('a'), KeyUp('a')}));
}

TEST_F(KeyboardTest, TabReleaseSendsAWholeTab) {
    // A Tab release with no press before it sends a complete Tab: the press and the release
    // together.
    release(vk::Tab, 0, 0);
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(0xFF09), KeyUp(0xFF09)}));
}

TEST_F(KeyboardTest, ReleasesAreMatchedToTheirPresses) {
    // A second Alt release without a press in between is not sent.
    press(vk::Menu, 0, ssAlt, vk::LMenu);
    release(vk::Menu, 0, 0, vk::LMenu);
    wire.take();
    // This Alt was already released above, so the second release finds no matching press and sends
    // nothing.
    release(vk::Menu, 0, 0);
    EXPECT_TRUE(wire.take().empty());

    // Overlapping keys: each release is the released key's own.
    press(vk::Left, 0, 0);
    press(vk::Up, 0, 0);
    release(vk::Left, 0, 0);
    release(vk::Up, 0, 0);
    EXPECT_EQ(wire.take(),
              (std::vector<Ev>{KeyDown(0xFF51), KeyDown(0xFF52), KeyUp(0xFF51), KeyUp(0xFF52)}));
}

// Characters go in the code page, and the euro sign as Ctrl+Alt+E (U with code page 1250), only
// to a server that shows it is UltraVNC on Windows; every other server gets X keysyms, also one
// whose name has neither ':' nor '@'.
TEST_F(KeyboardTest, CodePageOnlyForWindowsServersXKeysymsForAnyOther) {
    // The system code page is global state, so the old value is saved here and restored at the
    // end.
    const int saved = systemCodePage();
    setSystemCodePage(1250);
    // In code page 1250, U+0151 is byte 0xF5, and that byte is what a Windows server gets as the
    // keysym.
    EXPECT_EQ(substituteForWindowsServer(0x151), 0xF5);
    EXPECT_EQ(substituteForWindowsServer(0x20AC), 0x20AC);  // its byte is 128: left to the engine
    EXPECT_EQ(substituteForWindowsServer(0x416), 0x416);    // not in the code page
    // The euro for a Windows server is Ctrl+Alt+U; the expected events release only the 'u', so
    // Ctrl and Alt stay down.
    const std::vector<Ev> windowsEuro{KeyDown(0xFFE3), KeyDown(0xFFE9), KeyDown('u'), KeyUp('u')};
    const std::vector<Ev> xEuro{KeyDown(0x20AC), KeyUp(0x20AC)};
    struct Case {
        const char* name;
        std::function<void(ServerInfo&)> kind;
        uint32_t oDoubleAcute;
        std::vector<Ev> euro;
    } cases[] = {
        {"a plain name", [](ServerInfo& i) { i.desktopName = "office"; }, 0x1F5, xEuro},
        {"user@host", [](ServerInfo& i) { i.desktopUnix = true; }, 0x1F5, xEuro},
        {"UltraVNC's security type", [](ServerInfo& i) { i.ultraSecurity = true; }, 0xF5,
         windowsEuro},
        {"UltraVNC's name with its address",
         [](ServerInfo& i) { i.desktopName = "WIN-PC ( 10.0.0.5 )"; }, 0xF5, windowsEuro},
        {"through a repeater", [](ServerInfo& i) { i.viaRepeater = true; }, 0xF5, windowsEuro},
        {"x11vnc through a repeater, once it answered",
         [](ServerInfo& i) {
             i.viaRepeater = true;
             i.messagesListed = true;
         },
         0x1F5, xEuro},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every field any case sets is reset before the case's own change is applied, so no case
        // inherits the server kind of the one before it.
        wire.rfb.changeServerInfo([&](ServerInfo& i) {
            i.desktopName.clear();
            i.desktopUnix = i.ultraSecurity = i.viaRepeater = i.messagesListed = false;
            c.kind(i);
        });
        // Clears the Ctrl and Alt that the previous windowsEuro case left held.
        wire.rfb.forgetModifiers();
        press(0, 0x151, 0);
        release(0, 0x151, 0);
        EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(c.oDoubleAcute), KeyUp(c.oDoubleAcute)}));
        press(0, 0x20AC, 0);
        release(0, 0x20AC, 0);
        EXPECT_EQ(wire.take(), c.euro);
    }
    // Under code page 1252, U+0151 has no byte, so it is passed on unchanged.
    setSystemCodePage(1252);
    EXPECT_EQ(substituteForWindowsServer(0x151), 0x151);
    setSystemCodePage(saved);
}

TEST_F(KeyboardTest, MemoSendsTheTypedText) {
    // With the memo on, memoChanged sends the text added since the last call as key presses and
    // releases.
    host.memo = true;
    kbd.memoChanged("ab", 1);
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown('a'), KeyUp('a'), KeyDown('b'), KeyUp('b')}));
    // After "ab", only 'c' and a newline are new; the newline goes out as Return (0xFF0D), the
    // memo is cleared and its tracked length goes back to 0, and the 'x' after it is not sent.
    kbd.memoChanged("abc\nx", 2);
    EXPECT_EQ(wire.take(),
              (std::vector<Ev>{KeyDown('c'), KeyUp('c'), KeyDown(0xFF0D), KeyUp(0xFF0D)}));
    EXPECT_EQ(host.memoClears, 1);
    EXPECT_EQ(kbd.memoLength, 0);
    kbd.memoChanged("xy", 1);
    wire.take();
    // Going from "xy" to "x" removes one character, so one BackSpace (0xFF08) is sent and the memo
    // is cleared again.
    kbd.memoChanged("x", 1);
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(0xFF08), KeyUp(0xFF08)}));
    EXPECT_EQ(host.memoClears, 2);
}

TEST_F(KeyboardTest, MenuPresets) {
    // Ctrl+Alt+Del goes out as Control_L, Alt_L, 0xFFFF and its release, then both modifiers come
    // up.
    kbd.mnuSendCtrlAltDelClick();
    // The modifiers come up after the key: none stays held on the remote side.
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xFFE9), KeyDown(0xFFFF),
                                            KeyUp(0xFFFF), KeyUp(0xFFE3), KeyUp(0xFFE9)}));
    EXPECT_EQ(wire.rfb.modifiersDown(), 0);
    kbd.mnuSendCtrlEscClick();
    EXPECT_EQ(wire.take(),
              (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xFF1B), KeyUp(0xFF1B), KeyUp(0xFFE3)}));
    EXPECT_EQ(wire.rfb.modifiersDown(), 0);
    // Each preset hides the menu at least once.
    EXPECT_GE(host.hideMenuCalls, 2);

    // With local input off, the preset sends nothing.
    host.localInput = false;
    kbd.mnuSendCtrlAltDelClick();
    EXPECT_TRUE(wire.take().empty());
}

// ---- Qt key events ----

struct TranslateCase {
    // Label used in failure messages.
    const char* what;
    NativeKeyScheme scheme;
    QtKeyData in;
    // The expected key code; 0 when the key is identified by its character instead.
    uint16_t key;
    int32_t keyChar;
    // The expected physical key, which tells the sides apart, e.g. 160 and 161 for the left and
    // right Shift.
    uint16_t physical;
};

// Builds the event data for one Qt key event; a scan code and native key of 0 stand for an event
// that has no native data.
QtKeyData Qk(int key, const QString& text, Qt::KeyboardModifiers mods = {}, quint32 scan = 0,
             quint32 native = 0) {
    QtKeyData d;
    d.key = key;
    d.text = text;
    d.modifiers = mods;
    d.nativeScanCode = scan;
    d.nativeVirtualKey = native;
    return d;
}

TEST(QtKeyTranslation, NativeDataTellsSidesAndKeypad) {
    using S = NativeKeyScheme;
    const TranslateCase cases[] = {
        {"X11 right Shift", S::Xkb, Qk(Qt::Key_Shift, "", Qt::ShiftModifier, 62, 0xFFE2), 16, 0,
         161},
        {"X11 right Ctrl", S::Xkb, Qk(Qt::Key_Control, "", Qt::ControlModifier, 105, 0xFFE4), 17, 0,
         163},
        {"X11 Shift+Alt gives Meta_L", S::Xkb, Qk(Qt::Key_Meta, "", Qt::ShiftModifier, 64, 0xFFE7),
         18, 0, 164},
        {"X11 AltGr", S::Xkb, Qk(Qt::Key_AltGr, "", {}, 108, 0xFE03), 18, 0, 165},
        {"X11 Super", S::Xkb, Qk(Qt::Key_Super_L, "", {}, 133, 0xFFEB), 91, 0, 91},
        {"X11 keypad /", S::Xkb, Qk(Qt::Key_Slash, "/", Qt::KeypadModifier, 106, 0xFFAF), 0, '/',
         111},
        {"X11 main /", S::Xkb, Qk(Qt::Key_Slash, "/", {}, 61, 0x2F), 0, '/', 191},
        {"Windows right Shift", S::Windows, Qk(Qt::Key_Shift, "", Qt::ShiftModifier, 0x36, 16), 16,
         0, 161},
        {"Windows left Shift", S::Windows, Qk(Qt::Key_Shift, "", Qt::ShiftModifier, 0x2A, 16), 16,
         0, 160},
        {"Windows right Ctrl", S::Windows, Qk(Qt::Key_Control, "", Qt::ControlModifier, 0x11D, 17),
         17, 0, 163},
        {"Windows right Alt", S::Windows, Qk(Qt::Key_Alt, "", Qt::AltModifier, 0x138, 18), 18, 0,
         165},
        {"Windows left Alt", S::Windows, Qk(Qt::Key_Alt, "", Qt::AltModifier, 0x38, 18), 18, 0,
         164},
        {"Windows keypad -", S::Windows, Qk(Qt::Key_Minus, "-", Qt::KeypadModifier, 0x4A, 109), 0,
         '-', 109},
        {"Ctrl+A has no character", S::None, Qk(Qt::Key_A, "\x01", Qt::ControlModifier), 65, 0, 65},
        {"Tab is a key", S::None, Qk(Qt::Key_Tab, "\t"), 9, 0, 9},
        {"Shift+Tab", S::None, Qk(Qt::Key_Backtab, "", Qt::ShiftModifier), 9, 0, 9},
        {"Delete", S::None, Qk(Qt::Key_Delete, "\x7f"), 46, 0, 46},
        {"main minus types", S::None, Qk(Qt::Key_Minus, "-"), 0, '-', 189},
        {"keypad minus without native data", S::None, Qk(Qt::Key_Minus, "-", Qt::KeypadModifier), 0,
         '-', 109},
        {"F5", S::None, Qk(Qt::Key_F5, ""), 116, 0, 116},
        {"volume down", S::None, Qk(Qt::Key_VolumeDown, ""), 174, 0, 174},
        {"euro", S::None, Qk(Qt::Key_E, QString(QChar(0x20AC)), Qt::AltModifier), 0, 0x20AC, 69},
    };
    for (const TranslateCase& c : cases) {
        // translateQtKey uses the scheme to read native scan codes and keysyms; with S::None it
        // goes only by the Qt key, the text and the modifiers.
        LocalKey k = translateQtKey(c.in, c.scheme);
        EXPECT_EQ(k.key, c.key) << c.what;
        EXPECT_EQ(k.keyChar, c.keyChar) << c.what;
        EXPECT_EQ(k.physicalKey, c.physical) << c.what;
    }
    // The platform name picks the native scheme: xcb and Wayland both report X keysyms, and an
    // unknown platform gets None.
    EXPECT_EQ(nativeKeySchemeFor("xcb"), S::Xkb);
    EXPECT_EQ(nativeKeySchemeFor("wayland-egl"), S::Xkb);
    EXPECT_EQ(nativeKeySchemeFor("windows"), S::Windows);
    EXPECT_EQ(nativeKeySchemeFor("offscreen"), S::None);
}

TEST_F(KeyboardTest, QtEventsEndToEnd) {
    const auto X = NativeKeyScheme::Xkb;
    // Right Shift and a letter, as X11 reports them.
    kbd.keyPress(Qk(Qt::Key_Shift, "", Qt::ShiftModifier, 62, 0xFFE2), X);
    kbd.keyPress(Qk(Qt::Key_A, "A", Qt::ShiftModifier, 38, 'A'), X);
    QtKeyData repeat = Qk(Qt::Key_A, "A", Qt::ShiftModifier, 38, 'A');
    repeat.autoRepeat = true;
    // The auto-repeat release is skipped, so the 'A' comes up only once, with the real release
    // below.
    kbd.keyRelease(repeat, X);  // X11's auto-repeat release: ignored
    kbd.keyRelease(Qk(Qt::Key_A, "A", Qt::ShiftModifier, 38, 'A'), X);
    kbd.keyRelease(Qk(Qt::Key_Shift, "", {}, 62, 0xFFE2), X);
    std::vector<Ev> ev = wire.take();
    // Only the first four events are compared, so any events after them are allowed.
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(std::vector<Ev>(ev.begin(), ev.begin() + 4),
              (std::vector<Ev>{KeyDown(0xFFE2), KeyDown('A'), KeyUp('A'), KeyUp(0xFFE2)}));
    // The Shift release also clears the physical right Shift in the key state.
    EXPECT_FALSE(kbd.keys.isDown(vk::RShift));

    // Ctrl+Shift+Tab: the remote side sees Alt+Tab; the Tab goes out whole on release.
    kbd.keyPress(Qk(Qt::Key_Control, "", Qt::ControlModifier, 37, 0xFFE3), X);
    kbd.keyPress(Qk(Qt::Key_Shift, "", Qt::ControlModifier | Qt::ShiftModifier, 50, 0xFFE1), X);
    wire.take();
    // The Backtab press itself sends nothing; everything comes out on its release.
    kbd.keyPress(Qk(Qt::Key_Backtab, "", Qt::ControlModifier | Qt::ShiftModifier, 23, 0xFE20), X);
    EXPECT_TRUE(wire.take().empty());
    kbd.keyRelease(Qk(Qt::Key_Backtab, "", Qt::ControlModifier | Qt::ShiftModifier, 23, 0xFE20), X);
    // On release, Ctrl and Shift come up, Alt_L (0xFFE9) goes down, and a whole Tab is sent, so
    // the server sees Alt+Tab.
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyUp(0xFFE3), KeyUp(0xFFE1), KeyDown(0xFFE9),
                                            KeyDown(0xFF09), KeyUp(0xFF09)}));
}

// Every key comes up as the keysym it went down as, once, whatever the release reports; a
// character typed with AltGr arrives without the Ctrl+Alt Windows reports for AltGr; text of an
// input method (a dead key's character) arrives whole.
TEST_F(KeyboardTest, EveryPressIsReleasedAsTheKeysymItWentDownAs) {
    const auto X = NativeKeyScheme::Xkb;
    const auto W = NativeKeyScheme::Windows;
    const auto Sh = Qt::ShiftModifier;
    const auto CA = Qt::ControlModifier | Qt::AltModifier;
    struct Step {
        bool press;
        QtKeyData e;
    };
    struct Case {
        const char* name;
        NativeKeyScheme scheme;
        std::vector<Step> steps;
        std::vector<Ev> expected;
    } cases[] = {
        {"'#' with Shift let go first: the 3 key comes up as '3'",
         X,
         {{true, Qk(Qt::Key_Shift, "", {}, 50, 0xFFE1)},
          {true, Qk(Qt::Key_NumberSign, "#", Sh, 12, '#')},
          {false, Qk(Qt::Key_Shift, "", Sh, 50, 0xFFE1)},
          {false, Qk(Qt::Key_3, "3", {}, 12, '3')}},
         {KeyDown(0xFFE1), KeyDown('#'), KeyUp(0xFFE1), KeyUp('#')}},
        {"euro sign with AltGr let go first: the E key comes up as 'e'",
         X,
         {{true, Qk(Qt::Key_AltGr, "", {}, 108, 0xFE03)},
          {true, Qk(Qt::Key_unknown, "\u20ac", {}, 26, 0x20AC)},
          {false, Qk(Qt::Key_AltGr, "", {}, 108, 0xFE03)},
          {false, Qk(Qt::Key_E, "e", {}, 26, 'e')}},
         {KeyDown(0x20AC), KeyUp(0x20AC)}},
        {"a umlaut released after a layout switch",
         X,
         {{true, Qk(Qt::Key_Adiaeresis, "\u00e4", {}, 48, 0xE4)},
          {false, Qk(Qt::Key_Apostrophe, "'", {}, 48, '\'')}},
         {KeyDown(0xE4), KeyUp(0xE4)}},
        {"'@' on Windows: AltGr+Q, reported as Ctrl+Alt",
         W,
         {{true, Qk(Qt::Key_Control, "", Qt::ControlModifier, 0x1D, vk::Control)},
          {true, Qk(Qt::Key_Alt, "", CA, 0x138, vk::Menu)},
          {true, Qk(Qt::Key_At, "@", CA, 0x10, 'Q')},
          {false, Qk(Qt::Key_At, "@", CA, 0x10, 'Q')},
          {false, Qk(Qt::Key_Alt, "", CA, 0x138, vk::Menu)},
          {false, Qk(Qt::Key_Control, "", Qt::ControlModifier, 0x1D, vk::Control)}},
         {KeyDown(0xFFE3), KeyDown(0xFFE9), KeyUp(0xFFE3), KeyUp(0xFFE9), KeyDown('@'),
          KeyUp('@')}},
    };
    // Each case plays its presses and releases in order, then checks the events and that no
    // modifier is left held on the server.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& s : c.steps) {
            if (s.press)
                kbd.keyPress(s.e, c.scheme);
            else
                kbd.keyRelease(s.e, c.scheme);
        }
        EXPECT_EQ(wire.take(), c.expected);
        EXPECT_EQ(wire.rfb.modifiersDown(), 0);
    }

    // The window loses the keyboard with keys held: they come up on the server.
    kbd.keyPress(Qk(Qt::Key_Control, "", Qt::ControlModifier, 37, 0xFFE3), X);
    kbd.keyPress(Qk(Qt::Key_Odiaeresis, "\u00f6", Qt::ControlModifier, 47, 0xF6), X);
    // Losing focus releases the held keys in reverse order: the character first, then Control_L.
    kbd.focusLost();
    EXPECT_EQ(wire.take(),
              (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xF6), KeyUp(0xF6), KeyUp(0xFFE3)}));

    // A dead key and e, composed by the input method.
    kbd.textCommitted(QStringLiteral("\u00e9"));
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(0xE9), KeyUp(0xE9)}));
    // A tool window blocks committed text in the same way it blocks typed keys.
    host.toolWindow = true;
    kbd.textCommitted(QStringLiteral("x"));
    EXPECT_TRUE(wire.take().empty());
}

TEST_F(KeyboardTest, ShortcutsOfTheWindow) {
    const auto N = NativeKeyScheme::None;
    // Ctrl+Alt+F4 from the window sends the same Ctrl+Alt+Del sequence as the menu preset.
    kbd.keyPress(Qk(Qt::Key_F4, "", Qt::ControlModifier | Qt::AltModifier), N);
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xFFE9), KeyDown(0xFFFF),
                                            KeyUp(0xFFFF), KeyUp(0xFFE3), KeyUp(0xFFE9)}));
    // X keymaps make Ctrl+Alt+F4 the key XF86Switch_VT_4: the same shortcut.
    kbd.keyPress(Qk(Qt::Key_unknown, "", Qt::ControlModifier | Qt::AltModifier, 70, 0x1008FE04),
                 NativeKeyScheme::Xkb);
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xFFE9), KeyDown(0xFFFF),
                                            KeyUp(0xFFFF), KeyUp(0xFFE3), KeyUp(0xFFE9)}));
    // Ctrl+Shift+F12 opens the menu and sends nothing to the server.
    kbd.keyPress(Qk(Qt::Key_F12, "", Qt::ControlModifier | Qt::ShiftModifier), N);
    EXPECT_TRUE(host.menuShown);
    EXPECT_TRUE(wire.take().empty());
}

// ---- named keys ----

TEST(metaKeyCatalogue, LookupsAndPresets) {
    ASSERT_NE(metaKeyByKeyCode(116), nullptr);
    EXPECT_EQ(metaKeyByKeyCode(116)->name, "F5");
    EXPECT_EQ(metaKeyByKeyCode(116)->keySym, 0xFFC2);
    // Key code 191 is sent as the keypad divide, matching the minus key's KP_Subtract in the key
    // code test.
    EXPECT_EQ(metaKeyByKeyCode(191)->keySym, 0xFFAF);  // "/" is the keypad divide
    EXPECT_EQ(metaKeyByKeyCode(65)->keySym, 'a');
    ASSERT_NE(metaKeyByMouseMask(16), nullptr);
    EXPECT_EQ(metaKeyByMouseMask(16)->name, "Mouse Scroll Down");
    ASSERT_NE(metaKeyByKeySym(0x40), nullptr);
    // Lookup by keysym finds entries such as "@" that have no key code.
    EXPECT_EQ(metaKeyByKeySym(0x40)->name, "@");
    // Entries with a key code are found by their code only.
    EXPECT_EQ(metaKeyByKeySym(0xFF50), nullptr);
    EXPECT_EQ(metaKeyByName("Mouse Left"), nullptr);
    EXPECT_EQ(metaKeyCatalogue().front().name, "Hangul");
    EXPECT_EQ(metaKeyNames().back(), "F12");

    EXPECT_EQ(metaKeyCtrlAltDel().keySym(), 0xFFFF);
    // 20 is 16 plus the 4 that Ctrl+Esc has on its own.
    EXPECT_EQ(metaKeyCtrlAltDel().metaFlags(), 20);
    EXPECT_EQ(metaKeyCtrlEsc().keySym(), 0xFF1B);
    EXPECT_EQ(metaKeyCtrlEsc().metaFlags(), 4);

    // A state built from the mouse-mask 4 entry counts as a mouse click and reports that mask as
    // its buttons.
    MetaKeyState bean(1, 0, *metaKeyByMouseMask(4));
    EXPECT_TRUE(bean.isMouseClick());
    EXPECT_EQ(bean.mouseButtons(), 4);
    bean.descriptionStale = false;
    // Giving it a keysym turns it into a key and marks the description stale.
    bean.setKeySym(0xFF1B);
    EXPECT_FALSE(bean.isMouseClick());
    EXPECT_TRUE(bean.descriptionStale);
    bean.descriptionStale = false;
    // Setting the keysym it already has leaves the description flag alone.
    bean.setKeySym(0xFF1B);
    EXPECT_FALSE(bean.descriptionStale);
}

}  // namespace
