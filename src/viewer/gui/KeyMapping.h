#pragma once
// Key codes, shift states and the translation of Qt key events into the Windows virtual-key
// numbering that the keyboard rules of the viewer are written in.
#include <QString>
#include <Qt>
#include <bitset>
#include <cstdint>

class QKeyEvent;

// Windows virtual-key codes used by the rules.
namespace vk {
enum : uint16_t {
    Back = 8,
    Tab = 9,
    Clear = 12,
    Return = 13,
    Shift = 16,
    Control = 17,
    Menu = 18,  // Alt
    Pause = 19,
    Capital = 20,
    Escape = 27,
    Space = 32,
    Prior = 33,
    Next = 34,
    End = 35,
    Home = 36,
    Left = 37,
    Up = 38,
    Right = 39,
    Down = 40,
    Snapshot = 44,
    Insert = 45,
    Delete = 46,
    Key0 = 48,
    KeyA = 65,
    KeyV = 86,
    KeyZ = 90,
    LWin = 91,
    RWin = 92,
    Apps = 93,
    Numpad0 = 96,
    Multiply = 106,
    Add = 107,
    Separator = 108,
    Subtract = 109,
    Decimal = 110,
    Divide = 111,
    F1 = 112,
    F4 = 115,
    F5 = 116,
    F12 = 123,
    F24 = 135,
    HardwareBack = 137,
    NumLock = 144,
    Scroll = 145,
    LShift = 160,
    RShift = 161,
    LControl = 162,
    RControl = 163,
    LMenu = 164,
    RMenu = 165,
    VolumeMute = 173,
    VolumeDown = 174,
    VolumeUp = 175,
    Oem1 = 186,  // ;
    OemPlus = 187,
    OemComma = 188,
    OemMinus = 189,
    OemPeriod = 190,
    Oem2 = 191,  // /
    Oem3 = 192,  // `
    Oem4 = 219,  // [
    Oem5 = 220,  // backslash
    Oem6 = 221,  // ]
    Oem7 = 222,  // '
    WineExtra1 = 227,
    WineExtra2 = 228,
};
}  // namespace vk

// The modifier keys held with a key or pointer event.
enum ShiftFlag : unsigned {
    ssShift = 1,
    ssAlt = 2,
    ssCtrl = 4,
    ssCommand = 8,
};
using ShiftState = unsigned;

// Qt's modifiers as a shift state. The local Windows/Super key is never forwarded, so Meta is
// left out.
ShiftState shiftStateFromQt(Qt::KeyboardModifiers modifiers);

// Modifier flags of key and pointer events: Shift 1 (2 for the right key), Alt 16, Ctrl 4
// (8 for the right key), Command 65536.
int32_t metaStateFor(ShiftState shift, bool shiftR, bool ctrlR);

// Keysym of a key code from the fixed key-code table; 0 when the code is not in it.
int32_t keyCodeToKeysym(int keyCode);

// For servers that are not Unix desktops: a character the system's 8-bit code page has becomes
// its code-page byte (the euro sign stays, the server side fixes it up).
int32_t substituteForWindowsServer(int32_t ch);

// What the platform's key data means.
enum class NativeKeyScheme {
    None,     // no native data: Qt's key code only
    Xkb,      // X11 / Wayland: scan code = X key code, virtual key = keysym
    Windows,  // virtual key = VK code, scan code with the extended bit 0x100
};
NativeKeyScheme nativeKeySchemeFor(const QString& platformName);
// The scheme of the running application's platform plugin.
NativeKeyScheme currentNativeKeyScheme();

// The parts of a QKeyEvent the translation reads.
struct QtKeyData {
    int key = 0;  // Qt::Key
    QString text;
    Qt::KeyboardModifiers modifiers;
    quint32 nativeScanCode = 0;
    quint32 nativeVirtualKey = 0;
    bool autoRepeat = false;
};
QtKeyData qtKeyDataOf(const QKeyEvent& e);

// A key event as the viewer's rules see it. A key that types a character reports key 0 and the
// character; any other key reports its code and character 0. Shift, Ctrl and Alt report the
// generic codes 16, 17, 18; which side was used is in physicalKey.
struct LocalKey {
    uint16_t key = 0;
    int32_t keyChar = 0;
    ShiftState shift = 0;
    // The physical key: 160..165 for the sided modifiers, the keypad codes 96..111 for keypad
    // keys, else the key code (also for character keys).
    uint16_t physicalKey = 0;
};
LocalKey translateQtKey(const QtKeyData& e, NativeKeyScheme scheme);

// Which physical keys are held, from the key events seen; answers the rules' questions about
// the left Alt, the right Shift and Ctrl, and the keypad operators.
class PhysicalKeys {
public:
    void update(const LocalKey& k, bool down);
    void setDown(int vkCode, bool down);
    bool isDown(int vkCode) const;
    void clear() { down_.reset(); }

private:
    std::bitset<256> down_;
};
