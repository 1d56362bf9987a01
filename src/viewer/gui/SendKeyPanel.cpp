/*
 * Runs the send-key panel as plain fields plus a changed() callback, which the window uses to
 * redraw its controls. Picking a key in cmbKeys sets keySym and switches the button caption from
 * Hide to Send. The button's click sends a press and release, and its mouse-up records the
 * combination in the history and resets. Picking a history entry restores the key and the modifier
 * boxes. Every send goes through sendPanelKey, which turns the checked boxes into flags and writes
 * to the VNC sink.
 */
#include "viewer/gui/SendKeyPanel.h"

#include <QCollator>
#include <algorithm>
#include <exception>

#include "viewer/gui/KeyMapping.h"
#include "viewer/gui/KeyboardInput.h"
#include "viewer/gui/MetaKeys.h"
#include "viewer/gui/VncInput.h"

namespace {
const QString kSend = QStringLiteral("Send");
const QString kHide = QStringLiteral("Hide");
}  // namespace

SendKeyPanel::SendKeyPanel(KeyboardHost& host, KeyboardInput& keyboard, VncInput& vnc)
    : host_(host), keyboard_(keyboard), vnc_(vnc) {}

void SendKeyPanel::notify() {
    if (changed) changed();
}

void SendKeyPanel::init() {
    QStringList names;
    for (const MetaKeyBase& k : metaKeyCatalogue())
        if (!k.isMouse) names << k.name;
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // The stable sort keeps names that differ only in case in catalogue order; the empty entry is
    // put in front afterwards, so real names start at index 1.
    std::stable_sort(names.begin(), names.end(), [&](const QString& a, const QString& b) {
        return collator.compare(a, b) < 0;
    });
    cmbKeysItems = QStringList{QString()} + names;
    cmbKeysIndex = -1;
    cmbKeyHistoryItems.clear();
    cmbKeyHistoryIndex = -1;
    cmbKeyHistoryVisible = false;
    notify();
}

void SendKeyPanel::reset() {
    btnSendKeyCaption = kHide;
    cmbKeysIndex = -1;
    cmbKeyHistoryIndex = -1;
    notify();
}

void SendKeyPanel::cmbKeysChange() {
    if (cmbKeysIndex < 0 || cmbKeysIndex >= cmbKeysItems.size()) return;
    keySym = 0;
    if (const MetaKeyBase* k = metaKeyByName(cmbKeysItems.at(cmbKeysIndex))) {
        keySym = k->keySym;
        keyName = k->name;
    }
    // A name with no catalogue entry, or one whose keySym is 0, goes to reset(), so the caption
    // reads Hide again.
    if (keySym != 0) {
        btnSendKeyCaption = kSend;
        notify();
    } else {
        reset();
    }
}

void SendKeyPanel::cmbKeysKeyUp(QChar typed) {
    // The typed character is upper-cased and must match a whole entry: typing 'f' selects an entry
    // named "F", and no match gives -1, which cmbKeysChange() ignores.
    cmbKeysIndex = int(cmbKeysItems.indexOf(QString(typed).toUpper()));
    cmbKeysChange();
    notify();
}

void SendKeyPanel::cmbKeyHistoryChange() {
    if (cmbKeyHistoryIndex < 0 || cmbKeyHistoryIndex >= cmbKeyHistoryItems.size()) return;
    // History entries read like "Name Sh Ct", as btnSendKeyMouseUp() builds them: token 0 is the
    // key name and later tokens set boxes, so every box is cleared first.
    cbShift = cbCtrl = cbAltL = cbAltR = cbSuper = false;
    const QStringList parts = cmbKeyHistoryItems.at(cmbKeyHistoryIndex).split(QChar(' '));
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString& p = parts.at(i);
        if (p == QLatin1String("Sh")) cbShift = true;
        if (p == QLatin1String("Ct")) cbCtrl = true;
        if (p == QLatin1String("AL")) cbAltL = true;
        if (p == QLatin1String("AR")) cbAltR = true;
        if (p == QLatin1String("Su")) cbSuper = true;
    }
    cmbKeysIndex = parts.isEmpty() ? -1 : int(cmbKeysItems.indexOf(parts.at(0)));
    cmbKeysChange();
    notify();
}

void SendKeyPanel::btnSendKeyClick() {
    if (host_.onScreenKeyboardVisible() || keySym == 0 || btnSendKeyCaption != kSend) return;
    sendPanelKey(0, keySym, true, true);
}

void SendKeyPanel::btnSendKeyMouseUp() {
    if (host_.onScreenKeyboardVisible()) return;
    // When no key is chosen the button reads Hide, so its mouse-up closes the panel instead of
    // recording anything.
    if (keySym == 0 || btnSendKeyCaption != kSend) {
        host_.setSendKeyPanelVisible(false);
        return;
    }
    reset();
    QString entry = keyName;
    if (cbShift) entry += QLatin1String(" Sh");
    if (cbCtrl) entry += QLatin1String(" Ct");
    if (cbAltL) entry += QLatin1String(" AL");
    if (cbAltR) entry += QLatin1String(" AR");
    if (cbSuper) entry += QLatin1String(" Su");
    // Duplicates are skipped, so sending the same key with the same boxes twice leaves one entry.
    if (!cmbKeyHistoryItems.contains(entry)) cmbKeyHistoryItems << entry;
    cmbKeyHistoryVisible = true;
    notify();
}

void SendKeyPanel::keyButtonClick(int keyCode) {
    sendPanelKey(keyCode, 0, true, true);
    if (keyCode == vk::Escape) reset();
}

void SendKeyPanel::mnuSendKeyClick() {
    if (!keyboard_.sendKeyCheck()) return;
    reset();
    host_.setSendKeyPanelVisible(!host_.sendKeyPanelVisible());
}

int32_t SendKeyPanel::checkedFlags() const {
    int32_t flags = 0;
    // Each box sets its own bit, so Shift with Ctrl gives 1|4 = 5.
    if (cbShift) flags |= 1;
    if (cbCtrl) flags |= 4;
    if (cbAltL) flags |= 16;
    if (cbAltR) flags |= 32;
    if (cbSuper) flags |= 65536;
    return flags;
}

void SendKeyPanel::sendPanelKey(int keyCode, int32_t keysym, bool down, bool up) {
    if (!host_.localInputEnabled() || host_.fileTransferRunning()) return;
    const int32_t flags = checkedFlags();
    // 'a'-'A' is 32, so with Shift checked 'q' (113) goes out as 'Q' (81).
    if (cbShift && keysym >= 'a' && keysym <= 'z') keysym -= 'a' - 'A';
    // Only an exact Ctrl, or an exact left Alt when the desktop reports Mac, together with 'v'
    // pushes the local clipboard before the key.
    if (flags == (vnc_.sink().desktopMac() ? 16 : 4) && keysym == 'v') keyboard_.sendClipboard();
    // Key buttons pass keysym 0 and take the keysym from the catalogue entry for their key code; a
    // code with no entry sends nothing.
    if (keysym == 0) {
        if (const MetaKeyBase* k = metaKeyByKeyCode(keyCode)) keysym = k->keySym;
    }
    if (keysym == 0) return;
    // A failed write ends the send quietly; if the press throws, no release is written.
    try {
        if (down) vnc_.sink().writeKeyEvent(keysym, flags, true);
        if (up) {
            // A short gap so the remote side sees the key held, not a glitch.
            if (down) vnc_.clock().sleep(std::chrono::milliseconds(25));
            vnc_.sink().writeKeyEvent(keysym, flags, false);
        }
    } catch (const std::exception&) {
    }
}
