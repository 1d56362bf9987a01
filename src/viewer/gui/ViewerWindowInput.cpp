// ViewerWindow: pointer, touch and keyboard input, the on-screen keyboard and the send-key panel.
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QInputMethod>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QTouchEvent>
#include <algorithm>

#include "common/Log.h"
#include "ui/UiUtils.h"
#include "ui_ViewerWindow.h"
#include "viewer/gui/ViewerWindow.h"

namespace {
void logv(const std::string& s) {
    LogLine('d', "Viewer", s);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// On-screen keyboard

void ViewerWindow::FormVirtualKeyboardShown(bool, const QRect& bounds) {
    if (!isVisible() || !isActiveWindow() || isWine() || FKeyBoardVisible) return;
    FKeyBoardVisible = true;
    FKBOffset = int(RoundHalfAway(bounds.height()));
    logv("keyb height:" + std::to_string(FKBOffset) + " Top:" + std::to_string(y()));
    if (FKBOffset < 100) FKBOffset = 200;
    if (!Panel_SendKey->isHidden()) FKBOffset -= Panel_SendKey->height();
    scrollBoxAligned_ = false;
    ScrollBox1->resize(ScrollBox1->width(), std::max(0, ScrollBox1->height() - FKBOffset));
    scrollBy(0, FKBOffset);
}

void ViewerWindow::FormVirtualKeyboardHidden() {
    if (!isVisible() || !isActiveWindow() || isWine() || !FKeyBoardVisible) return;
    HideKeyboard();
}

void ViewerWindow::HideKeyboard() {
    if (FKBOffset != 0) {
        scrollBoxAligned_ = true;
        placeScrollBox();
        scrollBy(0, -FKBOffset);
        FKBOffset = 0;
        waitProcessing(75);
    }
    if (!Memo1->isHidden()) Memo1->hide();
    if (keyboard_) keyboard_->memoReset();
    {
        QSignalBlocker block(Memo1);
        Memo1->clear();
    }
    FKeyBoardVisible = false;
    if (QInputMethod* im = QGuiApplication::inputMethod()) im->hide();
}

void ViewerWindow::ShowKeyboard() {
    Memo1->setFocus();
    if (QInputMethod* im = QGuiApplication::inputMethod()) im->show();
    keyboard_->memoReset();
    QSignalBlocker block(Memo1);
    Memo1->clear();
}

void ViewerWindow::btnKeyBClick() {
    MultiView1_HideMaster();
    if (FKeyBoardVisible) {
        HideKeyboard();
    } else if (FLocalInputEnabled && !(VncCanvas && VncCanvas->isFileTransfer())) {
        if (!Panel_SendKey->isHidden()) btnSendKey->setFocus();
        ShowKeyboard();
    }
}

// ---------------------------------------------------------------------------------------------
// Input: the window's side of the pointer, touch and keyboard logic

bool ViewerWindow::toolWindowActive() {
    return chatWindowActive() || ftpWindowActive();
}

bool ViewerWindow::fileTransferRunningNow() {
    return VncCanvas && VncCanvas->isFileTransfer();
}

void ViewerWindow::SetInputMode(int value) {
    pointer_->SetInputMode(value);
}

int ViewerWindow::InputMode() const {
    return pointer_->InputMode();
}

void ViewerWindow::InputModeStatus(bool toast) {
    pointer_->InputModeStatus(toast);
}

void ViewerWindow::btnMouseClick() {
    pointer_->btnMouseClick();
}

void ViewerWindow::LocalToRemoteMousePos() {
    pointer_->LocalToRemoteMousePos();
}

void ViewerWindow::RemoteToLocalMousePos() {
    pointer_->RemoteToLocalMousePos();
}

void ViewerWindow::ScrollBox1MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift,
                                       QPointF pos) {
    pointer_->ScrollBox1MouseDown(button, ShiftStateFromQt(shift), pos.x(), pos.y());
}

void ViewerWindow::ScrollBox1MouseMove(Qt::KeyboardModifiers shift, QPointF pos) {
    pointer_->ScrollBox1MouseMove(ShiftStateFromQt(shift), pos.x(), pos.y());
}

void ViewerWindow::ScrollBox1MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift,
                                     QPointF pos) {
    pointer_->ScrollBox1MouseUp(button, ShiftStateFromQt(shift), pos.x(), pos.y());
    dragActive_ = false;
}

void ViewerWindow::ScrollBox1MouseWheel(Qt::KeyboardModifiers shift, int delta) {
    pointer_->ScrollBox1MouseWheel(ShiftStateFromQt(shift), delta);
}

bool ViewerWindow::viewMouseEvent(QObject* watched, QEvent* e) {
    auto* me = static_cast<QMouseEvent*>(e);
    // Touch reaches the view as touch events; what the platform makes of it as mouse events
    // would press twice.
    if (touchActive_ && me->source() != Qt::MouseEventNotSynthesized) return true;
    QPointF pos = me->position();
    if (watched == Layout1) pos = Layout1->mapTo(ScrollBox1->viewport(), pos);
    switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            ScrollBox1MouseDown(me->button(), me->modifiers(), pos);
            if (dragScrolling_) {
                dragActive_ = true;
                dragLast_ = me->globalPosition();
            }
            return true;
        case QEvent::MouseMove:
            if (dragActive_ && dragScrolling_ && (me->buttons() & Qt::LeftButton)) {
                // Ctrl+Shift pan: the picture follows the pointer.
                const QPointF d = me->globalPosition() - dragLast_;
                dragLast_ = me->globalPosition();
                setViewportPosition(viewportPosition() - d);
            }
            ScrollBox1MouseMove(me->modifiers(), pos);
            edgePanPos_ = pos;
            edgePanModifiers_ = me->modifiers();
            if (!edgePanStep().isNull()) Timer_edgePan->start();
            return true;
        case QEvent::MouseButtonRelease:
            ScrollBox1MouseUp(me->button(), me->modifiers(), pos);
            return true;
        default:
            return false;
    }
}

void ViewerWindow::FormTouch(const QTouchEvent& e) {
    std::vector<TouchPoint> points;
    points.reserve(e.points().size());
    QWidget* target = qobject_cast<QWidget*>(e.target());
    for (const QEventPoint& p : e.points()) {
        TouchPoint t;
        t.id = p.id();
        QPointF pos = p.position();
        if (target && target != ScrollBox1->viewport())
            pos = target->mapTo(ScrollBox1->viewport(), pos);
        t.pos = pos;
        switch (p.state()) {
            case QEventPoint::Pressed:
                t.state = TouchPointState::Pressed;
                break;
            case QEventPoint::Updated:
                t.state = TouchPointState::Moved;
                break;
            case QEventPoint::Released:
                t.state = TouchPointState::Released;
                break;
            default:
                t.state = TouchPointState::Stationary;
                break;
        }
        points.push_back(t);
    }
    const bool cancelled = e.type() == QEvent::TouchCancel;
    pointer_->touchEvent(points, cancelled);
    panViewByTouch(e);
    const bool ended = cancelled || e.type() == QEvent::TouchEnd;
    touchActive_ = !ended;
    if (ended) {
        Timer_touch->stop();
        panLast_.reset();
    } else if (!Timer_touch->isActive()) {
        Timer_touch->start();
    }
}

void ViewerWindow::Timer_touchTimer() {
    pointer_->touchTick();
}

// ---- keyboard ----

void ViewerWindow::FormKeyDown(const QKeyEvent& e) {
    keyboard_->keyPress(QtKeyDataOf(e), keyScheme);
}

void ViewerWindow::FormKeyUp(const QKeyEvent& e) {
    keyboard_->keyRelease(QtKeyDataOf(e), keyScheme);
}

// ---- send-key panel ----

namespace {
struct PanelKey {
    const char* name;
    int keyCode;
};
constexpr PanelKey kPanelKeys[] = {
    {"btnEsc", vk::Escape},   {"btnBackSpace", vk::Back}, {"btnTab", vk::Tab},
    {"btnEnter", vk::Return}, {"btnInsert", vk::Insert},  {"btnDel", vk::Delete},
    {"btnLeft", vk::Left},    {"btnHome", vk::Home},      {"btnEnd", vk::End},
    {"btnUp", vk::Up},        {"btnDown", vk::Down},      {"btnPU", vk::Prior},
    {"btnPD", vk::Next},      {"btnRight", vk::Right},    {"btnF1", vk::F1},
    {"btnF2", vk::F1 + 1},    {"btnF3", vk::F1 + 2},      {"btnF4", vk::F1 + 3},
    {"btnF5", vk::F1 + 4},    {"btnF6", vk::F1 + 5},      {"btnF7", vk::F1 + 6},
    {"btnF8", vk::F1 + 7},    {"btnF9", vk::F1 + 8},      {"btnF10", vk::F1 + 9},
    {"btnF11", vk::F1 + 10},  {"btnF12", vk::F1 + 11},
};
// Plain-text captions where Wine's fonts lack the arrows.
constexpr std::pair<const char*, const char*> kWineCaptions[] = {
    {"btnBackSpace", "BS"}, {"btnTab", "Tab"}, {"btnEnter", "Ent"}, {"btnUp", "Up"},
    {"btnLeft", "Le"},      {"btnDown", "Do"}, {"btnRight", "Ri"},
};
}  // namespace

void ViewerWindow::createSendKeyPanel() {
    ScaledLayout1 = ui->ScaledLayout1;
    cbShift = ui->cbShift;
    cbCtrl = ui->cbCtrl;
    cbAltL = ui->cbAltL;
    cbAltR = ui->cbAltR;
    cbSuper = ui->cbSuper;
    cmbKeys = ui->cmbKeys;
    cmbKeyHistory = ui->cmbKeyHistory;
    btnSendKey = ui->btnSendKey;

    Panel_SendKey->setStyleSheet("QFrame#Panel_SendKey { background: #e8e8e8; }");
    sendKeyFontSize_ = ScaledLayout1->font().pointSizeF();
    for (QWidget* w : ScaledLayout1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        sendKeyDesign_.push_back({w, w->geometry()});

    SendKeyPanel& panel = *sendKeyPanel_;
    panel.changed = [this] { syncSendKeyPanel(); };
    for (auto [box, flag] : {std::pair{cbShift, &SendKeyPanel::cbShift},
                             {cbCtrl, &SendKeyPanel::cbCtrl},
                             {cbAltL, &SendKeyPanel::cbAltL},
                             {cbAltR, &SendKeyPanel::cbAltR},
                             {cbSuper, &SendKeyPanel::cbSuper}}) {
        connect(box, &QCheckBox::toggled, this, [this, f = flag](bool on) {
            if (!syncingSendKeyPanel_) (*sendKeyPanel_).*f = on;
        });
    }
    connect(cmbKeys, &QComboBox::currentIndexChanged, this, &ViewerWindow::cmbKeysChange);
    connect(cmbKeyHistory, &QComboBox::currentIndexChanged, this,
            &ViewerWindow::cmbKeyHistoryChange);
    cmbKeys->installEventFilter(this);
    // Its click sends; the final release of the mouse ends the round (history, reset or hide).
    connect(btnSendKey, &QPushButton::clicked, this, [this] {
        btnSendKeyClick();
        if (!btnSendKey->isDown()) btnSendKeyMouseUp();
    });
    for (const PanelKey& k : kPanelKeys) {
        auto* b = Panel_SendKey->findChild<QPushButton*>(k.name);
        if (!b) continue;
        b->setAutoRepeat(true);
        const int code = k.keyCode;
        connect(b, &QPushButton::clicked, this,
                [this, code] { sendKeyPanel_->keyButtonClick(code); });
    }
    if (isWine()) {
        for (auto [name, caption] : kWineCaptions)
            if (auto* b = Panel_SendKey->findChild<QPushButton*>(name)) b->setText(caption);
    }
    panel.init();
    cmbKeyHistory->hide();
}

void ViewerWindow::syncSendKeyPanel() {
    const SendKeyPanel& p = *sendKeyPanel_;
    syncingSendKeyPanel_ = true;
    {
        QSignalBlocker b1(cmbKeys), b2(cmbKeyHistory);
        cbShift->setChecked(p.cbShift);
        cbCtrl->setChecked(p.cbCtrl);
        cbAltL->setChecked(p.cbAltL);
        cbAltR->setChecked(p.cbAltR);
        cbSuper->setChecked(p.cbSuper);
        QStringList items;
        for (int i = 0; i < cmbKeys->count(); ++i) items << cmbKeys->itemText(i);
        if (items != p.cmbKeysItems) {
            cmbKeys->clear();
            cmbKeys->addItems(p.cmbKeysItems);
        }
        cmbKeys->setCurrentIndex(p.cmbKeysIndex);
        items.clear();
        for (int i = 0; i < cmbKeyHistory->count(); ++i) items << cmbKeyHistory->itemText(i);
        if (items != p.cmbKeyHistoryItems) {
            cmbKeyHistory->clear();
            cmbKeyHistory->addItems(p.cmbKeyHistoryItems);
        }
        cmbKeyHistory->setCurrentIndex(p.cmbKeyHistoryIndex);
        cmbKeyHistory->setVisible(p.cmbKeyHistoryVisible);
        btnSendKey->setText(p.btnSendKeyCaption);
    }
    syncingSendKeyPanel_ = false;
}

void ViewerWindow::cmbKeysChange(int index) {
    if (syncingSendKeyPanel_) return;
    sendKeyPanel_->cmbKeysIndex = index;
    sendKeyPanel_->cmbKeysChange();
}

void ViewerWindow::cmbKeyHistoryChange(int index) {
    if (syncingSendKeyPanel_) return;
    sendKeyPanel_->cmbKeyHistoryIndex = index;
    sendKeyPanel_->cmbKeyHistoryChange();
}

void ViewerWindow::btnSendKeyClick() {
    sendKeyPanel_->btnSendKeyClick();
}

void ViewerWindow::btnSendKeyMouseUp() {
    sendKeyPanel_->btnSendKeyMouseUp();
}

void ViewerWindow::scaleSendKeyPanel() {
    const double sx = double(Panel_SendKey->width()) / kSendKeyOriginalWidth;
    const double sy = double(Panel_SendKey->height()) / kSendKeyOriginalHeight;
    if (sx <= 0 || sy <= 0) return;
    ScaledLayout1->setGeometry(Panel_SendKey->rect());
    QFont f = ScaledLayout1->font();
    if (sendKeyFontSize_ > 0) f.setPointSizeF(sendKeyFontSize_ * std::min(sx, sy));
    for (auto& [w, r] : sendKeyDesign_) {
        w->setGeometry(QRect(QPoint(int(RoundHalfAway(r.x() * sx)), int(RoundHalfAway(r.y() * sy))),
                             QPoint(int(RoundHalfAway((r.x() + r.width()) * sx)) - 1,
                                    int(RoundHalfAway((r.y() + r.height()) * sy)) - 1)));
        w->setFont(f);
    }
}

// ---- on-screen keyboard text ----

void ViewerWindow::Edit1Enter() {
    Memo1->hide();
    keyboard_->memoReset();
    {
        QSignalBlocker block(Memo1);
        Memo1->clear();
    }
    Memo1->show();
    Timer_memo->start();
}

void ViewerWindow::Timer_memoTimer() {
    Timer_memo->stop();
    Memo1->setFocus();
}

void ViewerWindow::Memo1ChangeTracking() {
    keyboard_->Memo1ChangeTracking(Memo1->toPlainText(), Memo1->blockCount());
}
