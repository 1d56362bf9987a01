// ViewerWindow: the auto-hiding toolbar, the command menu and its commands.
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QTimer>
#include <QToolButton>
#include <algorithm>

#include "common/Log.h"
#include "ui/Toast.h"
#include "ui/UiUtils.h"
#include "ui_ViewerWindow.h"
#include "viewer/gui/ViewerWindow.h"

namespace {
// Writes a debug-level line tagged "Viewer"; here it only reports the height that placeMenuPanel
// computes.
void logv(const std::string& s) {
    logLine('d', "Viewer", s);
}
}  // namespace

// Runs f on the protocol engine only if one exists; otherwise f is not called and nothing is
// logged. An exception from f is logged as "<what> failed: …" and swallowed, so a failed send
// never leaves a menu or watchdog handler through an exception.
template <class F>
void ViewerWindow::guardedWrite(const char* what, F&& f) {
    RfbConnection* r = engine();
    if (!r) return;
    try {
        f(*r);
    } catch (const std::exception& e) {
        logLine('e', "Viewer", std::string(what) + " failed: " + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Toolbar, window size toggle, menu panel

double ViewerWindow::toolbarOpacity() const {
    return toolbarEffect_->opacity();
}

// Timer callback that decides when the toolbar may fade out. The first tick after start-up also
// hides the menu panel and sets the tick to one second. The toolbar hides only when no keyboard,
// send-key panel or menu is open, the pointer is off it, and the leave time is over three seconds
// old.
void ViewerWindow::toolbarHideTick() {
    if (startingUp) {
        startingUp = false;
        menuPanel->hide();
        toolbarHideTimer->setInterval(1000);
    }
    if (!keyboardVisible && sendKeyPanel->isHidden() && menuPanel->isHidden() &&
        !pointerOnToolbar_ && olderThan(toolbarLeaveTime, std::chrono::seconds(3)))
        hideToolbar();
}

// Stops the hide timer while fading out, so it does not keep ticking on a hidden toolbar;
// showToolbar restarts it.
void ViewerWindow::hideToolbar() {
    toolbarHiding = true;
    toolbarFadeTimer->start();
    toolbarHideTimer->stop();
}

void ViewerWindow::showToolbar() {
    toolbarHiding = false;
    toolbarFadeTimer->start();
    toolbarHideTimer->start();
}

void ViewerWindow::toolbarFadeTick() {
    constexpr double eps = 1e-6;
    double op = toolbarEffect_->opacity();
    if (toolbarHiding) {
        op = std::max(0.0, op - 0.1);
        toolbarEffect_->setOpacity(op);
        if (op <= 0.1 + eps) {
            toolbarFadeTimer->stop();
            toolBar->hide();
        }
    } else {
        toolBar->show();
        toolBar->raise();
        // Clamped to kToolbarOpacity, so the stop test below is met exactly on the last step.
        op = std::min(kToolbarOpacity, op + 0.1);
        toolbarEffect_->setOpacity(op);
        if (op >= kToolbarOpacity - eps) toolbarFadeTimer->stop();
    }
}

// The reveal strip is 1 pixel high when maximized or full screen, else kRevealStrip. It reaches
// 150 pixels past each side of the toolbar: a toolbar at x=300, 200 wide, reacts for 150 < x <
// 650. Inside the strip the leave time is pushed 24 hours ahead, so toolbarHideTick cannot hide
// it.
void ViewerWindow::toolbarPointerMove(double x, double y, bool panning) {
    const auto now = clock_.now();
    const double strip = isMaximizedOrFullScreen() ? 1 : kRevealStrip;
    const bool hiddenOrFading = toolBar->isHidden() || toolbarHiding;
    if (y < strip && x > toolBar->x() - 150 && x < toolBar->x() + toolBar->width() + 150) {
        toolbarLeaveTime = now + std::chrono::hours(24);
        if (hiddenOrFading) showToolbar();
    }
    // Leaving means going below the toolbar, not onto it (its own widgets take those moves).
    const bool onToolbar = !toolBar->isHidden() && y < toolBar->y() + toolBar->height() &&
                           x >= toolBar->x() && x < toolBar->x() + toolBar->width();
    // Moving below the toolbar turns a pushed-ahead leave time into now, which starts the
    // three-second countdown in toolbarHideTick; y > 1 keeps the one-pixel strip from counting as
    // leaving.
    if (y > 1 && !onToolbar && !toolBar->isHidden() && toolbarLeaveTime > now)
        toolbarLeaveTime = now;
    // A pan shows the toolbar and starts the countdown at once, so it fades three seconds after
    // the pan.
    if (panning) {
        toolbarLeaveTime = now;
        if (toolBar->isHidden() || toolbarHiding) showToolbar();
    }
}

// Toggles between a frameless maximized window and a normal one. The choice rests on
// lastWindowState, not the live state. Any other recorded state, such as minimized, changes
// nothing but the record. The geometry is saved before maximizing so fullScreenToWindow can
// restore it.
void ViewerWindow::btnWindowSizeClick() {
    hideMenu();
    if ((lastWindowState & Qt::WindowMaximized) || isFullScreen()) {
        setWindowFlag(Qt::FramelessWindowHint, false);
        setWindowState(Qt::WindowNoState);
        show();
        fullScreenToWindow();
    } else if (lastWindowState == Qt::WindowNoState) {
        savedGeometry = geometry();
        setWindowFlag(Qt::FramelessWindowHint, true);
        setWindowState(Qt::WindowMaximized);
        show();
        hideToolbar();
    }
    // Taken after show(), so the next click sees the state this one set.
    lastWindowState = windowState();
}

// Shrinks the toolbar to one row: its box margins plus the menu button height. A fit-scaled
// picture is refitted to the restored window.
void ViewerWindow::fullScreenToWindow() {
    showToolbar();
    auto m = ui_->toolBarBox->contentsMargins();
    toolBar->resize(toolBar->width(), m.top() + btnMenu->height() + m.bottom());
    if (savedGeometry.isValid()) setGeometry(savedGeometry);
    if (scaleMode == 2) scaleToFit();
}

// Hidden rows are skipped; disabled ones still count, since they are shown.
int ViewerWindow::visibleMenuItems() const {
    int n = 0;
    for (int i = 0; i < menuList->count(); ++i)
        if (!menuList->item(i)->isHidden()) ++n;
    return n;
}

// During start-up the panel sits left of the window with one column inside; otherwise it is
// centred below the toolbar. Rows are capped by what fits below it: item height 30, 14 rows,
// window 400 and toolbar 40 give m = 12 and h = 30*12+4 = 364. Item height 0 gives h = 4.
void ViewerWindow::placeMenuPanel() {
    const int pw = menuPanel->width();
    const int x = startingUp ? 1 - pw : (width() - pw) / 2;
    const int y = toolBar->y() + toolBar->height();
    const int itemH = mnuHelp->sizeHint().height();
    const int n = visibleMenuItems();
    const int m = itemH > 0 ? (height() - toolBar->height()) / itemH : n;
    const int h = itemH * std::max(0, std::min(n, m)) + 4;
    menuPanel->setGeometry(x, y, pw, h);
    logv("multiview1 height: " + std::to_string(h));
}

// Starts the toolbar's three-second countdown. Focus goes back to the window only if it was inside
// the panel.
void ViewerWindow::hideMenu() {
    toolbarLeaveTime = clock_.now();
    if (!menuPanel->isHidden()) {
        // Keys typed after a menu command belong to the remote desktop, not to a hidden list.
        const bool hadFocus = menuPanel->isAncestorOf(QApplication::focusWidget());
        menuPanel->hide();
        if (hadFocus) setFocus(Qt::OtherFocusReason);
    }
}

// ---------------------------------------------------------------------------------------------
// Menu

void ViewerWindow::btnMenuClick() {
    // A second press of the menu button closes the menu.
    if (!menuPanel->isHidden()) {
        hideMenu();
        return;
    }
    // Enabled states and placement are refreshed before showing, because the server's accepted
    // messages and the window size may have changed.
    if (keyboardVisible) hideKeyboard();
    updateChatItem();
    updateFileTransferItem();
    placeMenuPanel();
    updateScaleItems();
    updateServerCommandItems();
    menuPanel->show();
    menuPanel->raise();
    menuList->setFocus();
    // Nothing chosen yet: Enter on a fresh menu must not run its first row (Disconnect), and
    // no row looks chosen.
    menuList->clearSelection();
    menuList->selectionModel()->clearCurrentIndex();
}

// Ignores a hidden panel, a null item and a disabled row. Refresh hides the menu here because
// mnuRefreshClick also serves the watchdog's keepalive, which must not touch the menu.
void ViewerWindow::menuItemClick(QListWidgetItem* item) {
    if (menuPanel->isHidden() || !item || !(item->flags() & Qt::ItemIsEnabled)) return;
    if (item == mnuDisconnect)
        mnuDisconnectClick();
    else if (item == mnuRefresh) {
        hideMenu();
        mnuRefreshClick(false);
    } else if (item == mnuScaleFit)
        mnuScaleFitClick();
    else if (item == mnuScaleOrigin)
        mnuScaleOriginClick();
    else if (item == mnuSendCtrlAltDel)
        mnuSendCtrlAltDelClick();
    else if (item == mnuSendCtrlEsc)
        mnuSendCtrlEscClick();
    else if (item == mnuSendKey)
        mnuSendKeyClick();
    else if (item == mnuSwitchMonitor)
        mnuSwitchMonitorClick();
    else if (item == mnuRemoteInputOnOff)
        mnuRemoteInputOnOffClick();
    else if (item == mnuLocalInputOnOff)
        mnuLocalInputOnOffClick();
    else if (item == mnuConnectionInfo)
        mnuConnectionInfoClick();
    else if (item == mnuChangeColor)
        mnuChangeColorClick();
    else if (item == mnuHelp)
        mnuHelpClick();
    else if (item == mnuChat)
        mnuChatClick();
    else if (item == mnuFileTransfer)
        mnuFileTransferClick();
}

// Returns true when the menu consumed the key. A row counts as chosen only if it is current and
// selected. A navigation key with nothing chosen selects the first visible, enabled row from the
// top, or from the bottom for Up, End and PageUp. It is consumed even when no row qualifies. Once
// a row is chosen, navigation keys return false and the list moves itself.
bool ViewerWindow::menuKeyDown(int key) {
    QListWidgetItem* current = menuList->currentItem();
    const bool chosen = current && current->isSelected();
    if (!chosen && (key == Qt::Key_Down || key == Qt::Key_Up || key == Qt::Key_Home ||
                    key == Qt::Key_End || key == Qt::Key_PageDown || key == Qt::Key_PageUp)) {
        // Nothing chosen yet: the first move chooses the first (upward, the last) row.
        const bool up = key == Qt::Key_Up || key == Qt::Key_End || key == Qt::Key_PageUp;
        for (int i = 0; i < menuList->count(); ++i) {
            QListWidgetItem* it = menuList->item(up ? menuList->count() - 1 - i : i);
            if (!it->isHidden() && (it->flags() & Qt::ItemIsEnabled)) {
                menuList->setCurrentItem(it);
                break;
            }
        }
        return true;
    }
    if (key == Qt::Key_Escape) {
        // Recorded so menuKeyRelease swallows the matching release.
        menuConsumedKey_ = key;
        hideMenu();
        return true;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        menuConsumedKey_ = key;
        // Only a row the user chose: the list makes its first row current (not chosen) when
        // it gets the focus, and that row is Disconnect.
        if (chosen) menuItemClick(current);
        return true;
    }
    return false;
}

// Swallows exactly one release, of the key last consumed, then clears the record.
bool ViewerWindow::menuKeyRelease(int key) {
    // The release of a key the menu took comes wherever the focus went meanwhile; sent on, it
    // would type the key on the remote side.
    if (menuConsumedKey_ == 0 || key != menuConsumedKey_) return false;
    menuConsumedKey_ = 0;
    return true;
}

void ViewerWindow::mnuDisconnectClick() {
    // closeAsked tells watchdogTick that the user ended the session, so it does not mark it as
    // ended by the peer.
    closed = true;
    closeAsked = true;
    close();
}

// With keepalive true, a one-pixel full request goes through the engine. Otherwise a full update
// is asked, then after 300 ms an incremental one; the sleep blocks the calling thread. The time
// stamp is set first, as the watchdog judges the answer by it.
void ViewerWindow::mnuRefreshClick(bool keepalive) {
    if (!session_ || session_->isFileTransfer()) return;
    session_->lastRefreshRequest = clock_.now();
    if (keepalive) {
        // A server owes no answer to an incremental request while nothing changes; a full one
        // of one pixel it must answer at once, and cheaply.
        guardedWrite("refresh",
                     [](RfbConnection& r) { r.writeFramebufferUpdateRequest(0, 0, 1, 1, false); });
        return;
    }
    SessionDriver* c = session_.get();
    guardedWrite("refresh", [this, c](RfbConnection&) {
        c->requestUpdate(false);
        clock_.sleep(std::chrono::milliseconds(300));
        c->requestUpdate(true);
    });
    showToastMessage(toast, "Refresh request sent...", 2000);
}

// scaleMode 2 is fit and 1 is original; any other value checks neither row.
void ViewerWindow::updateScaleItems() {
    // A check mark on the scale mode in force; none while a free zoom is.
    mnuScaleFit->setData(Qt::CheckStateRole, scaleMode == 2 ? Qt::Checked : Qt::Unchecked);
    mnuScaleOrigin->setData(Qt::CheckStateRole, scaleMode == 1 ? Qt::Checked : Qt::Unchecked);
}

void ViewerWindow::mnuScaleFitClick() {
    hideMenu();
    if (isMaximizedOrFullScreen()) hideToolbar();
    if (!sendKeyPanel->isHidden()) sendKeyPanel->hide();
    scaleMode = 2;
    scaleToFit();
}

void ViewerWindow::mnuScaleOriginClick() {
    hideMenu();
    scaleMode = 1;
    // One framebuffer pixel per device pixel: at a display scale of 2 the scale becomes 0.5.
    setScale(1.0 / displayScale());
}

// True only with an engine in its normal protocol phase that reports the message type, cut to a
// byte, as accepted.
bool ViewerWindow::serverTakes(int clientMessageType) const {
    RfbConnection* r = engine();
    return r && r->inNormalProtocol() && r->serverAcceptsMessage(uint8_t(clientMessageType));
}

void ViewerWindow::updateServerCommandItems() {
    // A server that does not take a message closes the connection on it: such commands are
    // shown, but not offered.
    for (auto [item, type] : {std::pair{mnuSwitchMonitor, int(rfbSetSW)},
                              std::pair{mnuRemoteInputOnOff, int(rfbSetServerInput)}}) {
        // The click handlers check again, as the server's answer may change between showing the
        // menu and the click.
        if (serverTakes(type))
            item->setFlags(item->flags() | Qt::ItemIsEnabled);
        else
            item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
    }
}

void ViewerWindow::mnuSwitchMonitorClick() {
    hideMenu();
    if (!serverTakes(rfbSetSW)) return;
    guardedWrite("switch monitor", [](RfbConnection& r) { r.sendMonitorSwitch(1, 1); });
}

void ViewerWindow::mnuRemoteInputOnOffClick() {
    hideMenu();
    if (!serverTakes(rfbSetServerInput)) return;
    // The flag is flipped before sending, and the label shows the new state.
    remoteInputEnabled = !remoteInputEnabled;
    const bool on = remoteInputEnabled;
    guardedWrite("server input", [on](RfbConnection& r) { r.sendServerInput(on); });
    mnuRemoteInputOnOff->setText(QString("Remote Input (") + (on ? "On" : "Off") + ")");
}

void ViewerWindow::mnuLocalInputOnOffClick() {
    hideMenu();
    // Local only: nothing is sent to the server.
    localInputEnabled = !localInputEnabled;
    updateLocalInputItem();
}

void ViewerWindow::updateLocalInputItem() {
    mnuLocalInputOnOff->setText(QString("Local Input (") + (localInputEnabled ? "On" : "Off") +
                                ")");
}

void ViewerWindow::mnuConnectionInfoClick() {
    hideMenu();
    if (session_) session_->showConnectionInfo(true, true);
}

void ViewerWindow::mnuChangeColorClick() {
    hideMenu();
    // Toggles between 256 colours and the initial model. When the initial model was C256, the
    // other model is C24bit: C256 gives C24bit, and the next click gives C256 again.
    if (connection->colorModel == C256)
        connection->colorModel = initialColorModel == C256 ? C24bit : initialColorModel;
    else
        connection->colorModel = C256;
    if (session_) session_->setColorModel(connection->colorModel);
}

// The lines are read as Latin-1, and each one, the empty ones too, ends in a newline.
QString ViewerWindow::helpText() {
    static const char* const lines[] = {
        "Ctrl + Shift + mouse button  =   pan",
        "Ctrl + Shift + mouse wheel   =   zoom",
        "",
        "1 touch   =   1 left click",
        "2 touches   =   2 left clicks",
        "2 touches at once  =   right click",
        "2 touches + pan   =   mouse wheel up/down",
        "Long touch + pan   =   left mouse down + move",
        "",
        "Ctrl + Shift + F12   =   menu",
        "Ctrl + Shift + Alt + ...   =   Win + ... (only in Windows)",
        "Ctrl + Shift + Tab   =   Alt + Tab (only in Windows)",
        "Ctrl + Alt + F4   =   Ctrl + Alt + Del",
        "",
        "File transfer:",
        "--------------",
        "Alt + F1 or F2   =   drive selecting",
        "Tab   =   change local / remote panel",
        "Left , Right   =   change directory",
        "Ins ( + Shift on Mac )   =   selecting a file",
        "Num * , + , -   =   selecting more files",
        "type anything   =   search by filename",
    };
    QString t;
    for (const char* l : lines) t += QString::fromLatin1(l) + "\n";
    return t;
}

void ViewerWindow::mnuHelpClick() {
    hideMenu();
    showInfoBox(helpText());
}

// ---------------------------------------------------------------------------------------------
// Key commands

void ViewerWindow::ctrlAltF4Pressed() {
    // Keyboard shortcuts reach the same handlers as the menu rows.
    mnuSendCtrlAltDelClick();
}

void ViewerWindow::ctrlShiftF12Pressed() {
    btnMenuClick();
}

bool ViewerWindow::sendKeyCheck() {
    return keyboard_->sendKeyCheck();
}

void ViewerWindow::mnuSendCtrlAltDelClick() {
    keyboard_->mnuSendCtrlAltDelClick();
}

void ViewerWindow::mnuSendCtrlEscClick() {
    keyboard_->mnuSendCtrlEscClick();
}

void ViewerWindow::mnuSendKeyClick() {
    sendKeyLogic_->mnuSendKeyClick();
}
