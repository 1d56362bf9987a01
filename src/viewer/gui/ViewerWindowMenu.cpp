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
void logv(const std::string& s) {
    LogLine('d', "Viewer", s);
}
}  // namespace

template <class F>
void ViewerWindow::guardedWrite(const char* what, F&& f) {
    RfbConnection* r = engine();
    if (!r) return;
    try {
        f(*r);
    } catch (const std::exception& e) {
        LogLine('e', "Viewer", std::string(what) + " failed: " + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Toolbar, window size toggle, menu panel

double ViewerWindow::toolbarOpacity() const {
    return toolbarEffect_->opacity();
}

void ViewerWindow::Timer_toolbarTimer() {
    if (FStartUp) {
        FStartUp = false;
        MultiView1->hide();
        Timer_toolbar->setInterval(1000);
    }
    if (!FKeyBoardVisible && Panel_SendKey->isHidden() && MultiView1->isHidden() &&
        !pointerOnToolbar_ && olderThan(FToolbarMouseLeaveTime, std::chrono::seconds(3)))
        ToolBar1_Hide();
}

void ViewerWindow::ToolBar1_Hide() {
    FToolBar1_Hide = true;
    T_tb_anim->start();
    Timer_toolbar->stop();
}

void ViewerWindow::ToolBar1_Show() {
    FToolBar1_Hide = false;
    T_tb_anim->start();
    Timer_toolbar->start();
}

void ViewerWindow::T_tb_animTimer() {
    constexpr double eps = 1e-6;
    double op = toolbarEffect_->opacity();
    if (FToolBar1_Hide) {
        op = std::max(0.0, op - 0.1);
        toolbarEffect_->setOpacity(op);
        if (op <= 0.1 + eps) {
            T_tb_anim->stop();
            ToolBar1->hide();
        }
    } else {
        ToolBar1->show();
        ToolBar1->raise();
        op = std::min(kToolbarOpacity, op + 0.1);
        toolbarEffect_->setOpacity(op);
        if (op >= kToolbarOpacity - eps) T_tb_anim->stop();
    }
}

void ViewerWindow::toolbarPointerMove(double x, double y, bool panning) {
    const auto now = clock_.now();
    const double strip = isMaximizedOrFullScreen() ? 1 : kRevealStrip;
    const bool hiddenOrFading = ToolBar1->isHidden() || FToolBar1_Hide;
    if (y < strip && x > ToolBar1->x() - 150 && x < ToolBar1->x() + ToolBar1->width() + 150) {
        FToolbarMouseLeaveTime = now + std::chrono::hours(24);
        if (hiddenOrFading) ToolBar1_Show();
    }
    // Leaving means going below the toolbar, not onto it (its own widgets take those moves).
    const bool onToolbar = !ToolBar1->isHidden() && y < ToolBar1->y() + ToolBar1->height() &&
                           x >= ToolBar1->x() && x < ToolBar1->x() + ToolBar1->width();
    if (y > 1 && !onToolbar && !ToolBar1->isHidden() && FToolbarMouseLeaveTime > now)
        FToolbarMouseLeaveTime = now;
    if (panning) {
        FToolbarMouseLeaveTime = now;
        if (ToolBar1->isHidden() || FToolBar1_Hide) ToolBar1_Show();
    }
}

void ViewerWindow::btnWSNormalClick() {
    MultiView1_HideMaster();
    if ((FWindowState & Qt::WindowMaximized) || isFullScreen()) {
        setWindowFlag(Qt::FramelessWindowHint, false);
        setWindowState(Qt::WindowNoState);
        show();
        FullScreenToWindow();
    } else if (FWindowState == Qt::WindowNoState) {
        FWindowRect = geometry();
        setWindowFlag(Qt::FramelessWindowHint, true);
        setWindowState(Qt::WindowMaximized);
        show();
        ToolBar1_Hide();
    }
    FWindowState = windowState();
}

void ViewerWindow::FullScreenToWindow() {
    ToolBar1_Show();
    auto m = ui->toolBarBox->contentsMargins();
    ToolBar1->resize(ToolBar1->width(), m.top() + btnMenu->height() + m.bottom());
    if (FWindowRect.isValid()) setGeometry(FWindowRect);
    if (FScaleMode == 2) ScaleToFit();
}

int ViewerWindow::visibleMenuItems() const {
    int n = 0;
    for (int i = 0; i < ListBox1->count(); ++i)
        if (!ListBox1->item(i)->isHidden()) ++n;
    return n;
}

void ViewerWindow::MultiView1_Init() {
    const int pw = MultiView1->width();
    const int x = FStartUp ? 1 - pw : (width() - pw) / 2;
    const int y = ToolBar1->y() + ToolBar1->height();
    const int itemH = mnuHelp->sizeHint().height();
    const int n = visibleMenuItems();
    const int m = itemH > 0 ? (height() - ToolBar1->height()) / itemH : n;
    const int h = itemH * std::max(0, std::min(n, m)) + 4;
    MultiView1->setGeometry(x, y, pw, h);
    logv("multiview1 height: " + std::to_string(h));
}

void ViewerWindow::MultiView1_HideMaster() {
    FToolbarMouseLeaveTime = clock_.now();
    if (!MultiView1->isHidden()) {
        // Keys typed after a menu command belong to the remote desktop, not to a hidden list.
        const bool hadFocus = MultiView1->isAncestorOf(QApplication::focusWidget());
        MultiView1->hide();
        if (hadFocus) setFocus(Qt::OtherFocusReason);
    }
}

// ---------------------------------------------------------------------------------------------
// Menu

void ViewerWindow::btnMenuClick() {
    if (!MultiView1->isHidden()) {
        MultiView1_HideMaster();
        return;
    }
    if (FKeyBoardVisible) HideKeyboard();
    updateChatItem();
    updateFTPItem();
    MultiView1_Init();
    ScaleModeStatus();
    ServerCommandsStatus();
    MultiView1->show();
    MultiView1->raise();
    ListBox1->setFocus();
    // Nothing chosen yet: Enter on a fresh menu must not run its first row (Disconnect), and
    // no row looks chosen.
    ListBox1->clearSelection();
    ListBox1->selectionModel()->clearCurrentIndex();
}

void ViewerWindow::ListBox1ItemClick(QListWidgetItem* item) {
    if (MultiView1->isHidden() || !item || !(item->flags() & Qt::ItemIsEnabled)) return;
    if (item == mnuDisconnect)
        mnuDisconnectClic();
    else if (item == mnuRefresh) {
        MultiView1_HideMaster();
        mnuRefreshClic(false);
    } else if (item == mnuScaleFit)
        mnuScaleFitClic();
    else if (item == mnuScaleOrigin)
        mnuScaleOriginClic();
    else if (item == mnuSendCtrlAltDel)
        mnuSendCtrlAltDelClic();
    else if (item == mnuSendCtrlEsc)
        mnuSendCtrlEscClic();
    else if (item == mnuSendKey)
        mnuSendKeyClic();
    else if (item == mnuSwitchMonitor)
        mnuSwitchMonitorClic();
    else if (item == mnuRemoteInputOnOff)
        mnuRemoteInputOnOffClic();
    else if (item == mnuLocalInputOnOff)
        mnuLocalInputOnOffClic();
    else if (item == mnuConnectionInfo)
        mnuConnectionInfoClic();
    else if (item == mnuChangeColor)
        mnuChangeColorClic();
    else if (item == mnuHelp)
        mnuHelpClic();
    else if (item == mnuChat)
        mnuChatClic();
    else if (item == mnuFTP)
        mnuFTPClic();
}

bool ViewerWindow::ListBox1KeyDown(int key) {
    QListWidgetItem* current = ListBox1->currentItem();
    const bool chosen = current && current->isSelected();
    if (!chosen && (key == Qt::Key_Down || key == Qt::Key_Up || key == Qt::Key_Home ||
                    key == Qt::Key_End || key == Qt::Key_PageDown || key == Qt::Key_PageUp)) {
        // Nothing chosen yet: the first move chooses the first (upward, the last) row.
        const bool up = key == Qt::Key_Up || key == Qt::Key_End || key == Qt::Key_PageUp;
        for (int i = 0; i < ListBox1->count(); ++i) {
            QListWidgetItem* it = ListBox1->item(up ? ListBox1->count() - 1 - i : i);
            if (!it->isHidden() && (it->flags() & Qt::ItemIsEnabled)) {
                ListBox1->setCurrentItem(it);
                break;
            }
        }
        return true;
    }
    if (key == Qt::Key_Escape) {
        menuKeyDown_ = key;
        MultiView1_HideMaster();
        return true;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        menuKeyDown_ = key;
        // Only a row the user chose: the list makes its first row current (not chosen) when
        // it gets the focus, and that row is Disconnect.
        if (chosen) ListBox1ItemClick(current);
        return true;
    }
    return false;
}

bool ViewerWindow::menuKeyRelease(int key) {
    // The release of a key the menu took comes wherever the focus went meanwhile; sent on, it
    // would type the key on the remote side.
    if (menuKeyDown_ == 0 || key != menuKeyDown_) return false;
    menuKeyDown_ = 0;
    return true;
}

void ViewerWindow::mnuDisconnectClic() {
    FClosed = true;
    Close_Question = true;
    close();
}

void ViewerWindow::mnuRefreshClic(bool keepalive) {
    if (!VncCanvas || VncCanvas->isFileTransfer()) return;
    VncCanvas->lastRefreshRequest = clock_.now();
    if (keepalive) {
        // A server owes no answer to an incremental request while nothing changes; a full one
        // of one pixel it must answer at once, and cheaply.
        guardedWrite("refresh",
                     [](RfbConnection& r) { r.writeFramebufferUpdateRequest(0, 0, 1, 1, false); });
        return;
    }
    SessionDriver* c = VncCanvas.get();
    guardedWrite("refresh", [this, c](RfbConnection&) {
        c->requestUpdate(false);
        clock_.sleep(std::chrono::milliseconds(300));
        c->requestUpdate(true);
    });
    ShowToast(ToastV, "Refresh request sent...", 2000);
}

void ViewerWindow::ScaleModeStatus() {
    // A check mark on the scale mode in force; none while a free zoom is.
    mnuScaleFit->setData(Qt::CheckStateRole, FScaleMode == 2 ? Qt::Checked : Qt::Unchecked);
    mnuScaleOrigin->setData(Qt::CheckStateRole, FScaleMode == 1 ? Qt::Checked : Qt::Unchecked);
}

void ViewerWindow::mnuScaleFitClic() {
    MultiView1_HideMaster();
    if (isMaximizedOrFullScreen()) ToolBar1_Hide();
    if (!Panel_SendKey->isHidden()) Panel_SendKey->hide();
    FScaleMode = 2;
    ScaleToFit();
}

void ViewerWindow::mnuScaleOriginClic() {
    MultiView1_HideMaster();
    FScaleMode = 1;
    SetScale(1.0 / DisplayScale());
}

bool ViewerWindow::serverTakes(int clientMessageType) const {
    RfbConnection* r = engine();
    return r && r->inNormalProtocol && r->ServerAcceptsMessage(uint8_t(clientMessageType));
}

void ViewerWindow::ServerCommandsStatus() {
    // A server that does not take a message closes the connection on it: such commands are
    // shown, but not offered.
    for (auto [item, type] : {std::pair{mnuSwitchMonitor, int(rfbSetSW)},
                              std::pair{mnuRemoteInputOnOff, int(rfbSetServerInput)}}) {
        if (serverTakes(type))
            item->setFlags(item->flags() | Qt::ItemIsEnabled);
        else
            item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
    }
}

void ViewerWindow::mnuSwitchMonitorClic() {
    MultiView1_HideMaster();
    if (!serverTakes(rfbSetSW)) return;
    guardedWrite("switch monitor", [](RfbConnection& r) { r.SendSW(1, 1); });
}

void ViewerWindow::mnuRemoteInputOnOffClic() {
    MultiView1_HideMaster();
    if (!serverTakes(rfbSetServerInput)) return;
    FRemoteInputEnabled = !FRemoteInputEnabled;
    const bool on = FRemoteInputEnabled;
    guardedWrite("server input", [on](RfbConnection& r) { r.SendServerInput(on); });
    mnuRemoteInputOnOff->setText(QString("Remote Input (") + (on ? "On" : "Off") + ")");
}

void ViewerWindow::mnuLocalInputOnOffClic() {
    MultiView1_HideMaster();
    FLocalInputEnabled = !FLocalInputEnabled;
    LocalInputOnOffStatus();
}

void ViewerWindow::LocalInputOnOffStatus() {
    mnuLocalInputOnOff->setText(QString("Local Input (") + (FLocalInputEnabled ? "On" : "Off") +
                                ")");
}

void ViewerWindow::mnuConnectionInfoClic() {
    MultiView1_HideMaster();
    if (VncCanvas) VncCanvas->showConnectionInfo(true, true);
}

void ViewerWindow::mnuChangeColorClic() {
    MultiView1_HideMaster();
    if (connection->colorModel == C256)
        connection->colorModel = FInitColorModel == C256 ? C24bit : FInitColorModel;
    else
        connection->colorModel = C256;
    if (VncCanvas) VncCanvas->setColorModel(connection->colorModel);
}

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

void ViewerWindow::mnuHelpClic() {
    MultiView1_HideMaster();
    mb_info(helpText());
}

// ---------------------------------------------------------------------------------------------
// Key commands

void ViewerWindow::Action_capture_ctrl_alt_f4Execute() {
    mnuSendCtrlAltDelClic();
}

void ViewerWindow::Action_capture_s_c_f12Execute() {
    btnMenuClick();
}

bool ViewerWindow::SendKeyCheck() {
    return keyboard_->SendKeyCheck();
}

void ViewerWindow::mnuSendCtrlAltDelClic() {
    keyboard_->mnuSendCtrlAltDelClic();
}

void ViewerWindow::mnuSendCtrlEscClic() {
    keyboard_->mnuSendCtrlEscClic();
}

void ViewerWindow::mnuSendKeyClic() {
    sendKeyPanel_->mnuSendKeyClic();
}
