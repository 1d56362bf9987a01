#pragma once
// The viewer's keyboard: rewrites local key presses and releases (right-hand modifiers, keypad
// operators, the Windows-key and Alt+Tab shortcuts, Ctrl+V with the clipboard, the code page of
// Windows servers) and hands them to the session driver; the menu's key commands and the
// on-screen keyboard's text memo.
#include <QString>
#include <cstdint>

#include "viewer/core/Clock.h"
#include "viewer/gui/InputHost.h"
#include "viewer/gui/KeyMapping.h"

class VncInput;

class KeyboardInput {
public:
    KeyboardInput(KeyboardHost& host, VncInput& vnc);

    // Qt entry points: translate, track the physical keys, then the shortcuts and the rules
    // below. The result tells whether the event was consumed.
    bool keyPress(const QtKeyData& e, NativeKeyScheme scheme);
    bool keyRelease(const QtKeyData& e, NativeKeyScheme scheme);
    // The window lost the keyboard: nothing is held any more.
    void focusLost();

    // The rules on key press and release. Key, KeyChar and Shift may be changed; Key 0 after the
    // call means the event was consumed.
    void FormKeyDown(uint16_t& Key, int32_t& KeyChar, ShiftState& Shift);
    void FormKeyUp(uint16_t& Key, int32_t& KeyChar, ShiftState& Shift);

    // The window's shortcuts: Ctrl+Alt+F4 sends Ctrl+Alt+Del, Ctrl+Shift+F12 opens the menu.
    bool handleShortcut(uint16_t key, ShiftState shift);

    int32_t ShiftToMetaState(ShiftState shift) const;

    // Sends the local clipboard text when it changed (at most once a second).
    void Action_capture_ctrl_vExecute();

    // Menu commands.
    bool SendKeyCheck();
    void mnuSendCtrlAltDelClic();
    void mnuSendCtrlEscClic();

    // The on-screen keyboard's memo: text typed since the last call is sent key by key.
    void Memo1ChangeTracking(const QString& text, int lineCount);
    void memoReset() { FMemo1Length = 0; }

    PhysicalKeys keys;

    QString FClipBoardText;
    Clock::time_point FLastCtrlVTime{};
    bool FShiftR = false, FCtrlR = false, FAltR = false;
    bool FNumpadDivide = false, FNumpadMultiply = false, FNumpadMinus = false, FNumpadAdd = false;
    uint16_t last_Key_Down = 0;
    uint16_t last_Key_Up = 0;
    ShiftState last_Shift = 0;
    int FMemo1Length = 0;

private:
    bool blockedByWindows();
    void substitute(int32_t& KeyChar);
    void pressAndRelease(int32_t keyChar, int keyCode, int32_t meta);

    KeyboardHost& host_;
    VncInput& vnc_;
};
