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

int32_t KeyboardInput::ShiftToMetaState(ShiftState shift) const {
    return ::ShiftToMetaState(shift, FShiftR, FCtrlR);
}

bool KeyboardInput::blockedByWindows() {
    return host_.toolWindowActive() || host_.fileTransferRunning();
}

void KeyboardInput::substitute(int32_t& KeyChar) {
    if (!vnc_.sink().desktopUnix()) KeyChar = SubstituteForWindowsServer(KeyChar);
}

void KeyboardInput::pressAndRelease(int32_t keyChar, int keyCode, int32_t meta) {
    vnc_.processLocalKeyEvent(keyChar, keyCode, kaPress, meta);
    vnc_.processLocalKeyEvent(keyChar, keyCode, kaRelease, meta);
}

void KeyboardInput::FormKeyDown(uint16_t& Key, int32_t& KeyChar, ShiftState& Shift) {
    if (Key == 0 && KeyChar == 0) return;
    if ((Key == vk::WineExtra1 || Key == vk::WineExtra2) && host_.isWine()) {
        Key = 0;
        return;
    }
    if (Key == vk::Menu && !keys.isDown(vk::LMenu)) FAltR = true;
    if (Key == vk::HardwareBack) {
        host_.hideMenu();
        return;
    }
    if (host_.menuVisible()) return;
    if (host_.memoVisible() && Key != 0) return;
    if ((Key == vk::Shift || Key == vk::Control || Key == vk::Menu || Key == vk::WineExtra2) &&
        Shift == 0) {
        Key = 0;
        return;
    }
    // Local input switched off means no key reaches the server, like the pointer.
    if (blockedByWindows() || !host_.localInputEnabled()) return;

    if ((Shift & ssCtrl) && Key == vk::KeyV) {
        Action_capture_ctrl_vExecute();
        Shift = vnc_.sink().desktopMac() ? ssCommand : ssCtrl;
        last_Shift = Shift;
    }
    substitute(KeyChar);
    // The local Windows keys stay local.
    if (Key == vk::LWin || Key == vk::RWin) return;

    if (!FAltR) {
        // Two of Ctrl, Shift, Alt held and the third pressed: the Windows key. All three with
        // another key: that key with Super. Ctrl+Shift+Tab: Alt+Tab.
        if (Shift == kShiftAltCtrl) {
            Shift = ssCommand;
            if (Key == vk::Shift || Key == vk::Control || Key == vk::Menu) {
                Key = vk::LWin;
                Shift = 0;
            }
        }
        if ((Key == vk::Menu && Shift == (ssShift | ssCtrl)) ||
            (Key == vk::Shift && Shift == (ssAlt | ssCtrl)) ||
            (Key == vk::Control && Shift == (ssShift | ssAlt))) {
            Key = vk::LWin;
            Shift = 0;
        }
        if (Key == vk::Tab && Shift == (ssShift | ssCtrl)) Shift = ssAlt;
    }

    if (Key == vk::Shift) {
        FShiftR = keys.isDown(vk::RShift);
        if (FShiftR) Key = vk::RShift;
    }
    if (Key == vk::Control) {
        FCtrlR = keys.isDown(vk::RControl);
        if (FCtrlR) Key = vk::RControl;
    }
    for (const KeypadOperator& op : kKeypadOperators) {
        if (KeyChar != op.ch) continue;
        bool keypad = keys.isDown(op.physical);
        switch (op.ch) {
            case '/':
                FNumpadDivide = keypad;
                break;
            case '*':
                FNumpadMultiply = keypad;
                break;
            case '-':
                FNumpadMinus = keypad;
                break;
            default:
                FNumpadAdd = keypad;
                break;
        }
        if (keypad) {
            Key = op.sentAs;
            KeyChar = 0;
        }
        break;
    }

    last_Key_Down = Key;
    vnc_.processLocalKeyEvent(KeyChar, Key, kaPress, ShiftToMetaState(Shift));
    Key = 0;
    last_Key_Up = 0;
}

void KeyboardInput::FormKeyUp(uint16_t& Key, int32_t& KeyChar, ShiftState& Shift) {
    if (Key == 0 && KeyChar == 0) return;
    if ((Key == vk::WineExtra1 || Key == vk::WineExtra2) && host_.isWine()) {
        Key = 0;
        return;
    }
    // Which side the press was sent as, for the release below.
    const bool wasShiftR = Key == vk::Shift && FShiftR;
    const bool wasCtrlR = Key == vk::Control && FCtrlR;
    if (Key == vk::Menu) FAltR = false;
    if (Key == vk::Control) FCtrlR = false;
    if (Key == vk::Shift) FShiftR = false;

    for (const KeypadOperator& op : kKeypadOperators) {
        if (KeyChar != op.ch) continue;
        bool* flag = op.ch == '/'   ? &FNumpadDivide
                     : op.ch == '*' ? &FNumpadMultiply
                     : op.ch == '-' ? &FNumpadMinus
                                    : &FNumpadAdd;
        if (*flag) {
            *flag = false;
            KeyChar = 0;
            Key = op.sentAs;
        }
        break;
    }
    if (Key == vk::Tab && Shift == (ssShift | ssCtrl)) Shift = ssAlt;
    if (!host_.localInputEnabled()) return;

    // The memo takes the on-screen keyboard's text; Tab presses go to focus navigation, so
    // both are sent whole when the key comes up.
    if (host_.memoVisible() || Key == vk::Tab) {
        if (Key != 0 && Key != vk::Return) {
            pressAndRelease(KeyChar, Key, ShiftToMetaState(Shift));
            Key = 0;
        }
        return;
    }
    if (blockedByWindows() || host_.menuVisible()) return;

    substitute(KeyChar);
    if (Key == vk::LWin || Key == vk::RWin) return;

    if (!FAltR) {
        if (Shift == kShiftAltCtrl) Shift = ssCommand;
        if ((Key == vk::Menu && Shift == (ssShift | ssCtrl)) ||
            (Key == vk::Shift && Shift == (ssAlt | ssCtrl)) ||
            (Key == vk::Control && Shift == (ssShift | ssAlt))) {
            Key = vk::LWin;
            Shift = 0;
        }
    }
    if (Key == vk::Menu && Shift == ssShift && !FAltR) {
        // The Alt of a Shift+Alt chord (a layout switch): a whole Alt with Shift, then without.
        pressAndRelease(0, vk::Menu, ShiftToMetaState(Shift));
        pressAndRelease(0, vk::Menu, 0);
        Key = 0;
        return;
    }

    // A release reports the generic code; send the one its press was sent as (161 for the right
    // Shift). Only that key's own variant is taken, so an overlapping key is never released in
    // its place, and a key typed while Shift was held does not lose the side.
    if (last_Key_Down != 0 && KeyChar == 0 &&
        (last_Key_Down == Key || (Key == vk::Shift && last_Key_Down == vk::RShift) ||
         (Key == vk::Control && last_Key_Down == vk::RControl)))
        Key = last_Key_Down;
    if (wasShiftR) Key = vk::RShift;
    if (wasCtrlR) Key = vk::RControl;
    if (!(Key == last_Key_Up && Key != 0)) {
        if (last_Shift != 0) {
            Shift = last_Shift;
            last_Shift = 0;
        }
        vnc_.processLocalKeyEvent(KeyChar, Key, kaRelease, ShiftToMetaState(Shift));
        if (Key == vk::Menu) last_Key_Up = vk::Menu;
        Key = 0;
        KeyChar = 0;
        last_Key_Down = 0;
    }
}

bool KeyboardInput::handleShortcut(uint16_t key, ShiftState shift) {
    if (key == vk::F4 && shift == (ssCtrl | ssAlt)) {
        mnuSendCtrlAltDelClic();
        return true;
    }
    if (key == vk::F12 && shift == (ssCtrl | ssShift)) {
        host_.toggleMenu();
        return true;
    }
    return false;
}

bool KeyboardInput::keyPress(const QtKeyData& e, NativeKeyScheme scheme) {
    LocalKey k = TranslateQtKey(e, scheme);
    keys.update(k, true);
    if (handleShortcut(k.key, k.shift)) return true;
    // Sent whole on release (see FormKeyUp).
    if (k.key == vk::Tab) return true;
    uint16_t key = k.key;
    int32_t ch = k.keyChar;
    ShiftState shift = k.shift;
    FormKeyDown(key, ch, shift);
    return true;
}

bool KeyboardInput::keyRelease(const QtKeyData& e, NativeKeyScheme scheme) {
    // X11 repeats a held key as release and press pairs; only the last release counts.
    if (e.autoRepeat) return true;
    LocalKey k = TranslateQtKey(e, scheme);
    uint16_t key = k.key;
    int32_t ch = k.keyChar;
    ShiftState shift = k.shift;
    FormKeyUp(key, ch, shift);
    keys.update(k, false);
    return true;
}

void KeyboardInput::focusLost() {
    keys.clear();
}

void KeyboardInput::Action_capture_ctrl_vExecute() {
    if (!host_.localInputEnabled() || host_.fileTransferRunning()) return;
    Clock::time_point now = vnc_.clock().now();
    if (FLastCtrlVTime != Clock::time_point{} && now - FLastCtrlVTime < std::chrono::seconds(1))
        return;
    QString text = host_.clipboardText();
    if (text == FClipBoardText) return;
    FClipBoardText = text;
    try {
        vnc_.sink().writeClientCutText(text.toStdString());
    } catch (const std::exception&) {
    }
    FLastCtrlVTime = now;
}

bool KeyboardInput::SendKeyCheck() {
    host_.hideMenu();
    return host_.localInputEnabled() && !host_.fileTransferRunning();
}

void KeyboardInput::mnuSendCtrlAltDelClic() {
    if (SendKeyCheck()) vnc_.sendMetaKey(MetaKeyCtrlAltDel());
}

void KeyboardInput::mnuSendCtrlEscClic() {
    if (SendKeyCheck()) vnc_.sendMetaKey(MetaKeyCtrlEsc());
}

void KeyboardInput::Memo1ChangeTracking(const QString& text, int lineCount) {
    logLine('d', "Viewer",
            "Memo1Change Memo1.Text.Length:" + std::to_string(text.size()) +
                " fl:" + std::to_string(FMemo1Length) + " lc:" + std::to_string(lineCount));
    if (!host_.memoVisible()) return;
    if (!host_.localInputEnabled()) {
        // Typed while input was off: never sent later either.
        FMemo1Length = int(text.size());
        return;
    }
    if (text.size() < FMemo1Length) {
        pressAndRelease(0, vk::Back, 0);
        host_.clearMemo();
        FMemo1Length = 0;
        return;
    }
    for (qsizetype i = FMemo1Length; i < text.size(); ++i) {
        QChar c = text.at(i);
        if (c == QChar('\n')) {
            pressAndRelease(0, vk::Return, 0);
            host_.clearMemo();
            FMemo1Length = 0;
            return;
        }
        int32_t code = c.unicode();
        if (c.isHighSurrogate() && i + 1 < text.size()) {
            code = int32_t(QChar::surrogateToUcs4(c, text.at(i + 1)));
            ++i;
        }
        pressAndRelease(code, 0, 0);
    }
    FMemo1Length = int(text.size());
}
