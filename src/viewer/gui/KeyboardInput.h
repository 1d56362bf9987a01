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
    // The window lost the keyboard: nothing is held any more, here or on the server.
    void focusLost();
    // Text from an input method (a dead key's or a compose sequence's character, an IME's
    // word): each character goes out whole, as a press and a release.
    void textCommitted(const QString& text);

    // The rules on key press and release. They may change the key, its character and the shift
    // state; a key of 0 afterwards means the event was consumed.
    void keyDown(uint16_t& key, int32_t& keyChar, ShiftState& shift);
    void keyUp(uint16_t& key, int32_t& keyChar, ShiftState& shift);

    // The window's shortcuts: Ctrl+Alt+F4 sends Ctrl+Alt+Del, Ctrl+Shift+F12 opens the menu.
    bool handleShortcut(uint16_t key, ShiftState shift);

    int32_t metaStateFor(ShiftState shift) const;

    // Sends the local clipboard text when it changed (at most once a second).
    void sendClipboard();

    // Menu commands.
    bool sendKeyCheck();
    void mnuSendCtrlAltDelClick();
    void mnuSendCtrlEscClick();

    // The on-screen keyboard's memo: text typed since the last call is sent key by key.
    void memoChanged(const QString& text, int lineCount);
    void memoReset() { memoLength = 0; }

    PhysicalKeys keys;

    QString lastClipboardText;
    Clock::time_point lastCtrlVTime{};
    bool shiftRight = false, ctrlRight = false, altRight = false;
    bool numpadDivide = false, numpadMultiply = false, numpadMinus = false, numpadAdd = false;
    uint16_t lastKeyDown = 0;
    uint16_t lastKeyUp = 0;
    ShiftState lastShift = 0;
    int memoLength = 0;

private:
    bool blockedByWindows();
    void substitute(int32_t& keyChar);
    void pressAndRelease(int32_t keyChar, int keyCode, int32_t meta);
    // Sends the key event under way, paired with its physical key.
    void sendKey(int32_t keyChar, int keyCode, int action, int32_t meta);
    // The physical key of the Qt event under way; 0 when the rules are called directly.
    uint64_t eventKey_ = 0;

    KeyboardHost& host_;
    VncInput& vnc_;
};
