#include "viewer/gui/KeyboardInput.h"

#include <exception>

#include "common/Log.h"
#include "viewer/gui/MetaKeys.h"
#include "viewer/gui/VncInput.h"

namespace {

constexpr ShiftState kShiftAltCtrl = ssShift | ssAlt | ssCtrl;

// The keypad operator a character may have come from, and the code it is sent as.
struct KeypadOperator {
    int32_t ch;
    uint16_t physical;
    uint16_t sentAs;
};
constexpr KeypadOperator kKeypadOperators[] = {
    {'/', vk::Divide, vk::Divide},
    {'*', vk::Multiply, vk::Multiply},
    {'-', vk::Subtract, vk::OemMinus},  // 189 is KP_Subtract in the key-code table
    {'+', vk::Add, vk::Add},
};

}  // namespace

KeyboardInput::KeyboardInput(KeyboardHost& host, VncInput& vnc) : host_(host), vnc_(vnc) {}

int32_t KeyboardInput::metaStateFor(ShiftState shift) const {
    return ::metaStateFor(shift, shiftRight, ctrlRight);
}

bool KeyboardInput::blockedByWindows() {
    return host_.toolWindowActive() || host_.fileTransferRunning();
}

void KeyboardInput::substitute(int32_t& keyChar) {
    if (vnc_.sink().windowsKeys()) keyChar = substituteForWindowsServer(keyChar);
}

void KeyboardInput::sendKey(int32_t keyChar, int keyCode, int action, int32_t meta) {
    vnc_.processLocalKeyEvent(keyChar, keyCode, action, meta, eventKey_);
}

void KeyboardInput::pressAndRelease(int32_t keyChar, int keyCode, int32_t meta) {
    vnc_.processLocalKeyEvent(keyChar, keyCode, kaPress, meta);
    vnc_.processLocalKeyEvent(keyChar, keyCode, kaRelease, meta);
}

void KeyboardInput::keyDown(uint16_t& key, int32_t& keyChar, ShiftState& shift) {
    if (key == 0 && keyChar == 0) return;
    if ((key == vk::WineExtra1 || key == vk::WineExtra2) && host_.isWine()) {
        key = 0;
        return;
    }
    if (key == vk::Menu && !keys.isDown(vk::LMenu)) altRight = true;
    if (key == vk::HardwareBack) {
        host_.hideMenu();
        return;
    }
    if (host_.menuVisible()) return;
    if (host_.memoVisible() && key != 0) return;
    if ((key == vk::Shift || key == vk::Control || key == vk::Menu || key == vk::WineExtra2) &&
        shift == 0) {
        key = 0;
        return;
    }
    // Local input switched off means no key reaches the server, like the pointer.
    if (blockedByWindows() || !host_.localInputEnabled()) return;
    // A character typed with AltGr comes without the Ctrl+Alt that Windows reports for AltGr:
    // on the server Ctrl+Alt with '@' is a shortcut, not '@'.
    if (altRight && keyChar >= 0x20) shift &= ~(ssCtrl | ssAlt);

    if ((shift & ssCtrl) && key == vk::KeyV) {
        sendClipboard();
        shift = vnc_.sink().desktopMac() ? ssCommand : ssCtrl;
        lastShift = shift;
    }
    substitute(keyChar);
    // The local Windows keys stay local.
    if (key == vk::LWin || key == vk::RWin) return;

    if (!altRight) {
        // Two of Ctrl, Shift, Alt held and the third pressed: the Windows key. All three with
        // another key: that key with Super. Ctrl+Shift+Tab: Alt+Tab.
        if (shift == kShiftAltCtrl) {
            shift = ssCommand;
            if (key == vk::Shift || key == vk::Control || key == vk::Menu) {
                key = vk::LWin;
                shift = 0;
            }
        }
        if ((key == vk::Menu && shift == (ssShift | ssCtrl)) ||
            (key == vk::Shift && shift == (ssAlt | ssCtrl)) ||
            (key == vk::Control && shift == (ssShift | ssAlt))) {
            key = vk::LWin;
            shift = 0;
        }
        if (key == vk::Tab && shift == (ssShift | ssCtrl)) shift = ssAlt;
    }

    if (key == vk::Shift) {
        shiftRight = keys.isDown(vk::RShift);
        if (shiftRight) key = vk::RShift;
    }
    if (key == vk::Control) {
        ctrlRight = keys.isDown(vk::RControl);
        if (ctrlRight) key = vk::RControl;
    }
    for (const KeypadOperator& op : kKeypadOperators) {
        if (keyChar != op.ch) continue;
        bool keypad = keys.isDown(op.physical);
        switch (op.ch) {
            case '/':
                numpadDivide = keypad;
                break;
            case '*':
                numpadMultiply = keypad;
                break;
            case '-':
                numpadMinus = keypad;
                break;
            default:
                numpadAdd = keypad;
                break;
        }
        if (keypad) {
            key = op.sentAs;
            keyChar = 0;
        }
        break;
    }

    lastKeyDown = key;
    sendKey(keyChar, key, kaPress, metaStateFor(shift));
    key = 0;
    lastKeyUp = 0;
}

void KeyboardInput::keyUp(uint16_t& key, int32_t& keyChar, ShiftState& shift) {
    if (key == 0 && keyChar == 0) return;
    if ((key == vk::WineExtra1 || key == vk::WineExtra2) && host_.isWine()) {
        key = 0;
        return;
    }
    // Which side the press was sent as, for the release below.
    const bool wasShiftR = key == vk::Shift && shiftRight;
    const bool wasCtrlR = key == vk::Control && ctrlRight;
    if (key == vk::Menu) altRight = false;
    if (key == vk::Control) ctrlRight = false;
    if (key == vk::Shift) shiftRight = false;

    for (const KeypadOperator& op : kKeypadOperators) {
        if (keyChar != op.ch) continue;
        bool* flag = op.ch == '/'   ? &numpadDivide
                     : op.ch == '*' ? &numpadMultiply
                     : op.ch == '-' ? &numpadMinus
                                    : &numpadAdd;
        if (*flag) {
            *flag = false;
            keyChar = 0;
            key = op.sentAs;
        }
        break;
    }
    if (key == vk::Tab && shift == (ssShift | ssCtrl)) shift = ssAlt;
    if (!host_.localInputEnabled()) return;

    // The memo takes the on-screen keyboard's text; Tab presses go to focus navigation, so
    // both are sent whole when the key comes up.
    if (host_.memoVisible() || key == vk::Tab) {
        if (key != 0 && key != vk::Return) {
            pressAndRelease(keyChar, key, metaStateFor(shift));
            key = 0;
        }
        return;
    }
    if (blockedByWindows() || host_.menuVisible()) return;
    if (altRight && keyChar >= 0x20) shift &= ~(ssCtrl | ssAlt);

    substitute(keyChar);
    if (key == vk::LWin || key == vk::RWin) return;

    if (!altRight) {
        if (shift == kShiftAltCtrl) shift = ssCommand;
        if ((key == vk::Menu && shift == (ssShift | ssCtrl)) ||
            (key == vk::Shift && shift == (ssAlt | ssCtrl)) ||
            (key == vk::Control && shift == (ssShift | ssAlt))) {
            key = vk::LWin;
            shift = 0;
        }
    }
    if (key == vk::Menu && shift == ssShift && !altRight) {
        // The Alt of a Shift+Alt chord (a layout switch): a whole Alt with Shift, then without.
        pressAndRelease(0, vk::Menu, metaStateFor(shift));
        pressAndRelease(0, vk::Menu, 0);
        key = 0;
        return;
    }

    // A release reports the generic code; send the one its press was sent as (161 for the right
    // Shift). Only that key's own variant is taken, so an overlapping key is never released in
    // its place, and a key typed while Shift was held does not lose the side.
    if (lastKeyDown != 0 && keyChar == 0 &&
        (lastKeyDown == key || (key == vk::Shift && lastKeyDown == vk::RShift) ||
         (key == vk::Control && lastKeyDown == vk::RControl)))
        key = lastKeyDown;
    if (wasShiftR) key = vk::RShift;
    if (wasCtrlR) key = vk::RControl;
    if (!(key == lastKeyUp && key != 0)) {
        if (lastShift != 0) {
            shift = lastShift;
            lastShift = 0;
        }
        sendKey(keyChar, key, kaRelease, metaStateFor(shift));
        if (key == vk::Menu) lastKeyUp = vk::Menu;
        key = 0;
        keyChar = 0;
        lastKeyDown = 0;
    }
}

bool KeyboardInput::handleShortcut(uint16_t key, ShiftState shift) {
    if (key == vk::F4 && shift == (ssCtrl | ssAlt)) {
        mnuSendCtrlAltDelClick();
        return true;
    }
    if (key == vk::F12 && shift == (ssCtrl | ssShift)) {
        host_.toggleMenu();
        return true;
    }
    return false;
}

namespace {
// Names the key pressed, so its release finds the press: the platform's scan code, else Qt's
// key (which may differ between a press and its release).
uint64_t physicalKeyOf(const QtKeyData& e) {
    if (e.nativeScanCode != 0) return uint64_t(1) << 32 | e.nativeScanCode;
    if (e.key != 0 && e.key != Qt::Key_unknown) return uint64_t(2) << 32 | uint32_t(e.key);
    return 0;
}

// Clears the event's key when the call is over, also on an early return.
struct EventKeyScope {
    uint64_t& slot;
    EventKeyScope(uint64_t& s, uint64_t key) : slot(s) { slot = key; }
    ~EventKeyScope() { slot = 0; }
};
}  // namespace

bool KeyboardInput::keyPress(const QtKeyData& e, NativeKeyScheme scheme) {
    EventKeyScope scope(eventKey_, physicalKeyOf(e));
    LocalKey k = translateQtKey(e, scheme);
    keys.update(k, true);
    if (handleShortcut(k.key, k.shift)) return true;
    // Sent whole on release (see keyUp).
    if (k.key == vk::Tab) return true;
    uint16_t key = k.key;
    int32_t ch = k.keyChar;
    ShiftState shift = k.shift;
    keyDown(key, ch, shift);
    return true;
}

bool KeyboardInput::keyRelease(const QtKeyData& e, NativeKeyScheme scheme) {
    // X11 repeats a held key as release and press pairs; only the last release counts.
    if (e.autoRepeat) return true;
    EventKeyScope scope(eventKey_, physicalKeyOf(e));
    LocalKey k = translateQtKey(e, scheme);
    uint16_t key = k.key;
    int32_t ch = k.keyChar;
    ShiftState shift = k.shift;
    keyUp(key, ch, shift);
    keys.update(k, false);
    return true;
}

void KeyboardInput::focusLost() {
    keys.clear();
    altRight = shiftRight = ctrlRight = false;
    lastKeyDown = 0;
    vnc_.releaseHeldKeys();
}

void KeyboardInput::textCommitted(const QString& text) {
    if (text.isEmpty() || host_.menuVisible() || blockedByWindows() || !host_.localInputEnabled())
        return;
    for (char32_t c : text.toUcs4()) {
        int32_t ch = int32_t(c);
        if (ch < 0x20 || ch == 0x7F) continue;
        substitute(ch);
        pressAndRelease(ch, 0, 0);
    }
}

void KeyboardInput::sendClipboard() {
    if (!host_.localInputEnabled() || host_.fileTransferRunning()) return;
    Clock::time_point now = vnc_.clock().now();
    if (lastCtrlVTime != Clock::time_point{} && now - lastCtrlVTime < std::chrono::seconds(1))
        return;
    QString text = host_.clipboardText();
    if (text == lastClipboardText) return;
    lastClipboardText = text;
    try {
        vnc_.sink().writeClientCutText(text.toStdString());
    } catch (const std::exception&) {
    }
    lastCtrlVTime = now;
}

bool KeyboardInput::sendKeyCheck() {
    host_.hideMenu();
    return host_.localInputEnabled() && !host_.fileTransferRunning();
}

void KeyboardInput::mnuSendCtrlAltDelClick() {
    if (sendKeyCheck()) vnc_.sendMetaKey(metaKeyCtrlAltDel());
}

void KeyboardInput::mnuSendCtrlEscClick() {
    if (sendKeyCheck()) vnc_.sendMetaKey(metaKeyCtrlEsc());
}

void KeyboardInput::memoChanged(const QString& text, int lineCount) {
    logLine('d', "Viewer",
            "Memo1Change Memo1.Text.Length:" + std::to_string(text.size()) +
                " fl:" + std::to_string(memoLength) + " lc:" + std::to_string(lineCount));
    if (!host_.memoVisible()) return;
    if (!host_.localInputEnabled()) {
        // Typed while input was off: never sent later either.
        memoLength = int(text.size());
        return;
    }
    if (text.size() < memoLength) {
        pressAndRelease(0, vk::Back, 0);
        host_.clearMemo();
        memoLength = 0;
        return;
    }
    for (qsizetype i = memoLength; i < text.size(); ++i) {
        QChar c = text.at(i);
        if (c == QChar('\n')) {
            pressAndRelease(0, vk::Return, 0);
            host_.clearMemo();
            memoLength = 0;
            return;
        }
        int32_t code = c.unicode();
        if (c.isHighSurrogate() && i + 1 < text.size()) {
            code = int32_t(QChar::surrogateToUcs4(c, text.at(i + 1)));
            ++i;
        }
        pressAndRelease(code, 0, 0);
    }
    memoLength = int(text.size());
}
