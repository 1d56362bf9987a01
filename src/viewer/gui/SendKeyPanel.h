#pragma once
// The send-key panel's behaviour without its widgets: the chosen key and modifier boxes, the
// "Hide"/"Send" button, the history of combinations sent, and the key buttons. The window mirrors
// the fields into its controls after each call (changed() tells it when).
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "viewer/gui/InputHost.h"

class KeyboardInput;
class VncInput;

class SendKeyPanel {
public:
    SendKeyPanel(KeyboardHost& host, KeyboardInput& keyboard, VncInput& vnc);

    // Fills cmbKeys: an empty entry, then the names of all keys in case-insensitive order.
    void init();

    void reset();
    // The user picked cmbKeysIndex / cmbKeyHistoryIndex.
    void cmbKeysChange();
    void cmbKeysKeyUp(QChar typed);
    void cmbKeyHistoryChange();
    // The send button: its click, then its mouse-up.
    void btnSendKeyClick();
    void btnSendKeyMouseUp();
    // btnEsc, btnBackspace, ... btnF12: the key code of the button.
    void keyButtonClick(int keyCode);
    // Menu "Send Key": show or hide the panel.
    void mnuSendKeyClick();

    // Press and/or release of a key with the boxes' flags; keysym 0 takes the key code's entry
    // of the catalogue.
    void sendPanelKey(int keyCode, int32_t keysym, bool down, bool up);
    int32_t checkedFlags() const;

    bool cbShift = false, cbCtrl = false, cbAltL = false, cbAltR = false, cbSuper = false;
    QStringList cmbKeysItems;
    int cmbKeysIndex = -1;
    QStringList cmbKeyHistoryItems;
    int cmbKeyHistoryIndex = -1;
    bool cmbKeyHistoryVisible = false;
    QString btnSendKeyCaption = QStringLiteral("Hide");
    int32_t keySym = 0;
    QString keyName;

    // Called after the fields above changed.
    std::function<void()> changed;

private:
    void notify();

    KeyboardHost& host_;
    KeyboardInput& keyboard_;
    VncInput& vnc_;
};
