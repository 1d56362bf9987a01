/*
 * Turns Qt key events into LocalKey values: modifier state, a text character, a layout-independent
 * virtual key and a side-specific physical key. translateQtKey first uses the platform's native
 * data (Windows virtual key and scan code, or an XKB keysym and keycode). It then falls back to
 * Qt's key code, through the keypad table and then the US-layout table. PhysicalKeys records which
 * physical keys are down. Smaller helpers map modifiers to a meta bitmask, key codes to X keysyms,
 * and characters to a single code-page byte.
 */
#include "viewer/gui/KeyMapping.h"

#include <QGuiApplication>
#include <QKeyEvent>

#include "common/CodePage.h"

// Only Shift, Alt and Control are carried over; ssCommand is never set here.
ShiftState shiftStateFromQt(Qt::KeyboardModifiers modifiers) {
    ShiftState s = 0;
    if (modifiers & Qt::ShiftModifier) s |= ssShift;
    if (modifiers & Qt::AltModifier) s |= ssAlt;
    if (modifiers & Qt::ControlModifier) s |= ssCtrl;
    return s;
}

// The mask is built by adding fixed values: Shift gives 1, or 2 for the right key; Alt adds 16;
// Control adds 4, or 8 for the right key; Command adds 65536. For example, right Shift with left
// Control gives 6.
int32_t metaStateFor(ShiftState shift, bool shiftR, bool ctrlR) {
    int32_t m = 0;
    if (shift & ssShift) m = shiftR ? 2 : 1;
    if (shift & ssAlt) m += 16;
    if (shift & ssCtrl) m += ctrlR ? 8 : 4;
    if (shift & ssCommand) m += 65536;
    return m;
}

// Codes not listed and outside F1 to F12 return 0.
int32_t keyCodeToKeysym(int keyCode) {
    switch (keyCode) {
        case 8:
            return 0xFF08;  // BackSpace
        case 9:
            return 0xFF09;  // Tab
        case 13:
            return 0xFF0D;  // Return
        case 16:
            return 0xFFE1;  // Shift_L
        case 17:
            return 0xFFE3;  // Control_L
        case 18:
        case 164:
            return 0xFFE9;  // Alt_L
        case 19:
            return 0xFF6B;  // Break
        case 20:
            return 0xFFE5;  // Caps_Lock
        case 27:
        case 137:
            return 0xFF1B;  // Escape
        case 33:
            return 0xFF55;  // Prior
        case 34:
            return 0xFF56;  // Next
        case 35:
            return 0xFF57;  // End
        case 36:
            return 0xFF50;  // Home
        case 37:
            return 0xFF51;  // Left
        case 38:
            return 0xFF52;  // Up
        case 39:
            return 0xFF53;  // Right
        case 40:
            return 0xFF54;  // Down
        case 44:
            return 0xFF61;  // Print
        case 45:
            return 0xFF63;  // Insert
        case 46:
            return 0xFFFF;  // Delete
        case 91:
            return 0xFFEB;  // Super_L
        case 92:
            return 0xFFEC;  // Super_R
        case 106:
            return 0xFFAA;  // KP_Multiply
        case 107:
            return 0xFFAB;  // KP_Add
        case 111:
            return 0xFFAF;  // KP_Divide
        case 144:
            return 0xFF7F;  // Num_Lock
        case 145:
            return 0xFF14;  // Scroll_Lock
        case 161:
            return 0xFFE2;  // Shift_R
        case 163:
            return 0xFFE4;  // Control_R
        case 165:
            return 0xFFEA;  // Alt_R
        case 189:
            return 0xFFAD;  // KP_Subtract
        default:
            break;
    }
    // Function keys map by offset. For example, F3 gives 0xFFBE + 2 = 0xFFC0, while F13 and above
    // give 0.
    if (keyCode >= vk::F1 && keyCode <= vk::F12) return 0xFFBE + (keyCode - vk::F1);
    return 0;
}

// Encodes one code point in the system code page and returns the first encoded byte in its place.
// For a multi-byte encoding only that first byte is taken.
int32_t substituteForWindowsServer(int32_t ch) {
    if (ch == 0) return ch;
    std::string bytes =
        encodeCodePage(ucs4ToUtf8(std::u32string(1, char32_t(ch))), systemCodePage());
    // A character the encoding gives no bytes for is returned unchanged.
    if (bytes.empty()) return ch;
    auto b = uint8_t(bytes[0]);
    // A first byte of 0, 63 ('?') or 128 is not used, and the original character is kept.
    if (b != 0 && b != 63 && b != 128) return b;
    return ch;
}

// "xcb" and any name starting with "wayland" use keysyms, and "windows" uses virtual keys. Every
// other platform gets None, so translation relies on Qt's key codes alone.
NativeKeyScheme nativeKeySchemeFor(const QString& platformName) {
    if (platformName == QLatin1String("xcb") || platformName.startsWith(QLatin1String("wayland")))
        return NativeKeyScheme::Xkb;
    if (platformName == QLatin1String("windows")) return NativeKeyScheme::Windows;
    return NativeKeyScheme::None;
}

NativeKeyScheme currentNativeKeyScheme() {
    return nativeKeySchemeFor(QGuiApplication::platformName());
}

// A plain copy of the event fields that translateQtKey reads, so translation needs no live
// QKeyEvent.
QtKeyData qtKeyDataOf(const QKeyEvent& e) {
    QtKeyData d;
    d.key = e.key();
    d.text = e.text();
    d.modifiers = e.modifiers();
    d.nativeScanCode = e.nativeScanCode();
    d.nativeVirtualKey = e.nativeVirtualKey();
    d.autoRepeat = e.isAutoRepeat();
    return d;
}

namespace {

// key is the generic virtual key and physical the side-specific one; 0 in either field means not
// yet known.
struct KeyCodes {
    uint16_t key = 0;
    uint16_t physical = 0;
};

// Keys of the numeric keypad, by their Qt key (Qt marks them with the keypad modifier).
uint16_t QtKeypadKeyToVk(int key) {
    // Keypad digits map to Numpad0 to Numpad9, and both the period and the comma map to Decimal.
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return uint16_t(vk::Numpad0 + (key - Qt::Key_0));
    switch (key) {
        case Qt::Key_Asterisk:
            return vk::Multiply;
        case Qt::Key_Plus:
            return vk::Add;
        case Qt::Key_Minus:
            return vk::Subtract;
        case Qt::Key_Period:
        case Qt::Key_Comma:
            return vk::Decimal;
        case Qt::Key_Slash:
            return vk::Divide;
        case Qt::Key_Clear:
            return vk::Clear;
        default:
            return 0;
    }
}

// Qt key to the code a US layout gives on Windows.
uint16_t QtKeyToVk(int key) {
    // Letters, digits and F1 to F24 map by offset. For example, Key_C gives KeyA + 2.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return uint16_t(vk::KeyA + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return uint16_t(vk::Key0 + (key - Qt::Key_0));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return uint16_t(vk::F1 + (key - Qt::Key_F1));
    switch (key) {
        case Qt::Key_Backspace:
            return vk::Back;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return vk::Tab;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return vk::Return;
        case Qt::Key_Shift:
            return vk::Shift;
        case Qt::Key_Control:
            return vk::Control;
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
            return vk::Menu;
        case Qt::Key_Pause:
            return vk::Pause;
        case Qt::Key_CapsLock:
            return vk::Capital;
        case Qt::Key_Escape:
            return vk::Escape;
        case Qt::Key_Space:
            return vk::Space;
        case Qt::Key_PageUp:
            return vk::Prior;
        case Qt::Key_PageDown:
            return vk::Next;
        case Qt::Key_End:
            return vk::End;
        case Qt::Key_Home:
            return vk::Home;
        case Qt::Key_Left:
            return vk::Left;
        case Qt::Key_Up:
            return vk::Up;
        case Qt::Key_Right:
            return vk::Right;
        case Qt::Key_Down:
            return vk::Down;
        case Qt::Key_Print:
        case Qt::Key_SysReq:
            return vk::Snapshot;
        case Qt::Key_Insert:
            return vk::Insert;
        case Qt::Key_Delete:
            return vk::Delete;
        case Qt::Key_Clear:
            return vk::Clear;
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
            return vk::LWin;
        case Qt::Key_Super_R:
            return vk::RWin;
        case Qt::Key_Menu:
            return vk::Apps;
        case Qt::Key_Back:
            return vk::HardwareBack;
        case Qt::Key_NumLock:
            return vk::NumLock;
        case Qt::Key_ScrollLock:
            return vk::Scroll;
        case Qt::Key_VolumeMute:
            return vk::VolumeMute;
        case Qt::Key_VolumeDown:
            return vk::VolumeDown;
        case Qt::Key_VolumeUp:
            return vk::VolumeUp;
        case Qt::Key_Semicolon:
        case Qt::Key_Colon:
            return vk::Oem1;
        case Qt::Key_Equal:
        case Qt::Key_Plus:
            return vk::OemPlus;
        case Qt::Key_Comma:
        case Qt::Key_Less:
            return vk::OemComma;
        case Qt::Key_Minus:
        case Qt::Key_Underscore:
            return vk::OemMinus;
        case Qt::Key_Period:
        case Qt::Key_Greater:
            return vk::OemPeriod;
        case Qt::Key_Slash:
        case Qt::Key_Question:
            return vk::Oem2;
        case Qt::Key_QuoteLeft:
        case Qt::Key_AsciiTilde:
            return vk::Oem3;
        case Qt::Key_BracketLeft:
        case Qt::Key_BraceLeft:
            return vk::Oem4;
        case Qt::Key_Backslash:
        case Qt::Key_Bar:
            return vk::Oem5;
        case Qt::Key_BracketRight:
        case Qt::Key_BraceRight:
            return vk::Oem6;
        case Qt::Key_Apostrophe:
        case Qt::Key_QuoteDbl:
            return vk::Oem7;
        // Shifted digits of the US layout.
        case Qt::Key_ParenRight:
            // Shifted digit symbols give the digit key that produces them, so Key_Exclam gives
            // Key0 + 1.
            return vk::Key0;
        case Qt::Key_Exclam:
            return vk::Key0 + 1;
        case Qt::Key_At:
            return vk::Key0 + 2;
        case Qt::Key_NumberSign:
            return vk::Key0 + 3;
        case Qt::Key_Dollar:
            return vk::Key0 + 4;
        case Qt::Key_Percent:
            return vk::Key0 + 5;
        case Qt::Key_AsciiCircum:
            return vk::Key0 + 6;
        case Qt::Key_Ampersand:
            return vk::Key0 + 7;
        case Qt::Key_Asterisk:
            return vk::Key0 + 8;
        case Qt::Key_ParenLeft:
            return vk::Key0 + 9;
        default:
            return 0;
    }
}

// X keysyms that tell more than Qt's key code: the side of a modifier and the keypad.
KeyCodes xkbKeysymToVk(quint32 keysym, quint32 xKeycode) {
    // Evdev key codes + 8 of the left and right Alt keys.
    constexpr quint32 kLeftAlt = 64, kRightAlt = 108;
    // Modifier keysyms give the generic code plus the side-specific one, which Qt's key code alone
    // cannot distinguish.
    switch (keysym) {
        case 0xFFE1:
            return {vk::Shift, vk::LShift};
        case 0xFFE2:
            return {vk::Shift, vk::RShift};
        case 0xFFE3:
            return {vk::Control, vk::LControl};
        case 0xFFE4:
            return {vk::Control, vk::RControl};
        case 0xFFE9:
            return {vk::Menu, vk::LMenu};
        case 0xFFEA:
        case 0xFE03:  // ISO_Level3_Shift (AltGr)
        case 0xFF7E:  // Mode_switch
            return {vk::Menu, vk::RMenu};
        case 0xFFE7:  // Meta_L: many keymaps give it for Shift+Alt
        case 0xFFE8:
            // The keycode decides whether a Meta keysym is really an Alt key. Otherwise it becomes
            // a Windows key with physical 0, which translateQtKey then fills from key.
            if (xKeycode == kLeftAlt) return {vk::Menu, vk::LMenu};
            if (xKeycode == kRightAlt) return {vk::Menu, vk::RMenu};
            return {keysym == 0xFFE7 ? uint16_t(vk::LWin) : uint16_t(vk::RWin), 0};
        case 0xFFEB:
            return {vk::LWin, vk::LWin};
        case 0xFFEC:
            return {vk::RWin, vk::RWin};
        case 0xFF8D:  // KP_Enter
            return {vk::Return, vk::Return};
        case 0xFFAA:
            return {vk::Multiply, vk::Multiply};
        case 0xFFAB:
            return {vk::Add, vk::Add};
        case 0xFFAC:
            return {vk::Separator, vk::Separator};
        case 0xFFAD:
            return {vk::Subtract, vk::Subtract};
        case 0xFFAE:
            return {vk::Decimal, vk::Decimal};
        case 0xFFAF:
            return {vk::Divide, vk::Divide};
        default:
            break;
    }
    // With Ctrl+Alt, X keymaps turn F1..F12 into XF86Switch_VT_1..12; Ctrl+Alt+F4 is ours.
    if (keysym >= 0x1008FE01 && keysym <= 0x1008FE0C) {
        // For example, keysym 0x1008FE04 gives F1 + 3, which is F4.
        auto c = uint16_t(vk::F1 + (keysym - 0x1008FE01));
        return {c, c};
    }
    // KP_0 to KP_9 map to Numpad0 to Numpad9 by offset.
    if (keysym >= 0xFFB0 && keysym <= 0xFFB9) {
        auto c = uint16_t(vk::Numpad0 + (keysym - 0xFFB0));
        return {c, c};
    }
    // An unknown keysym gives {0, 0}, which makes translateQtKey fall back to Qt's key code.
    return {};
}

KeyCodes windowsVk(quint32 vkCode, quint32 scanCode) {
    // Bit 0x100 of the scan code is read as the extended-key flag, which marks the right Control
    // and Alt keys.
    constexpr quint32 kExtended = 0x100;
    switch (vkCode) {
        case vk::Shift:
        case vk::LShift:
        case vk::RShift:
            // Right Shift has its own scan code instead of the extended bit.
            return {vk::Shift, (scanCode & 0xFF) == 0x36 || vkCode == vk::RShift
                                   ? uint16_t(vk::RShift)
                                   : uint16_t(vk::LShift)};
        case vk::Control:
        case vk::LControl:
        case vk::RControl:
            return {vk::Control, (scanCode & kExtended) || vkCode == vk::RControl
                                     ? uint16_t(vk::RControl)
                                     : uint16_t(vk::LControl)};
        case vk::Menu:
        case vk::LMenu:
        case vk::RMenu:
            return {vk::Menu, (scanCode & kExtended) || vkCode == vk::RMenu ? uint16_t(vk::RMenu)
                                                                            : uint16_t(vk::LMenu)};
        default:
            // Other codes keep their low 8 bits as both the generic and the physical code.
            return {uint16_t(vkCode & 0xFF), uint16_t(vkCode & 0xFF)};
    }
}

// Returns the first code point of the text, joining a surrogate pair when both halves are present.
// A high surrogate with nothing after it is returned as is.
int32_t CharOfText(const QString& text) {
    if (text.isEmpty()) return 0;
    char32_t c = text.at(0).unicode();
    if (text.at(0).isHighSurrogate() && text.size() > 1)
        c = QChar::surrogateToUcs4(text.at(0), text.at(1));
    // Control characters (Ctrl+letter, Tab, Return, Esc, Delete) are keys, not text.
    if (c < 0x20 || c == 0x7F) return 0;
    return int32_t(c);
}

}  // namespace

LocalKey translateQtKey(const QtKeyData& e, NativeKeyScheme scheme) {
    LocalKey k;
    k.shift = shiftStateFromQt(e.modifiers);
    k.keyChar = CharOfText(e.text);

    KeyCodes codes;
    // Native data is used only when the event has a non-zero native virtual key; otherwise codes
    // stays {0, 0}.
    if (scheme == NativeKeyScheme::Windows && e.nativeVirtualKey != 0)
        codes = windowsVk(e.nativeVirtualKey, e.nativeScanCode);
    else if (scheme == NativeKeyScheme::Xkb && e.nativeVirtualKey != 0)
        codes = xkbKeysymToVk(e.nativeVirtualKey, e.nativeScanCode);
    // The keypad table goes first when the keypad modifier is set, so keypad plus gives Add rather
    // than OemPlus.
    if (codes.key == 0) {
        if (e.modifiers & Qt::KeypadModifier) codes.key = QtKeypadKeyToVk(e.key);
        if (codes.key == 0) codes.key = QtKeyToVk(e.key);
    }
    // Without a side-specific code, the generic one serves. Windows and keypad codes keep their
    // value here.
    if (codes.physical == 0) {
        codes.physical = codes.key;
        // Without native data the side is unknown: count it as the left key.
        if (codes.key == vk::Shift) codes.physical = vk::LShift;
        if (codes.key == vk::Control) codes.physical = vk::LControl;
        // Only Qt's AltGr key counts as right Alt when no native data tells the side.
        if (codes.key == vk::Menu)
            codes.physical = e.key == Qt::Key_AltGr ? uint16_t(vk::RMenu) : uint16_t(vk::LMenu);
    }
    k.physicalKey = codes.physical;
    // A key that produces a character is sent as that character with key 0, but physicalKey is
    // still set so its up and down state can be tracked.
    k.key = k.keyChar != 0 ? 0 : codes.key;
    return k;
}

// State is kept by physical code, so left and right Shift are recorded separately.
void PhysicalKeys::update(const LocalKey& k, bool down) {
    setDown(k.physicalKey, down);
}

void PhysicalKeys::setDown(int vkCode, bool down) {
    // Code 0 and codes beyond the bitset's size are ignored.
    if (vkCode > 0 && vkCode < int(down_.size())) down_.set(size_t(vkCode), down);
}

bool PhysicalKeys::isDown(int vkCode) const {
    // Under the same bounds as setDown, a code outside the range reads as not down.
    return vkCode > 0 && vkCode < int(down_.size()) && down_.test(size_t(vkCode));
}
