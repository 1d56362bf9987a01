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
    logLine('d', "Viewer", s);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// On-screen keyboard

void ViewerWindow::virtualKeyboardShown(bool, const QRect& bounds) {
    // Ignored when the window is hidden or inactive, under Wine, or when the keyboard already
    // counts as shown, so repeated notices do not shrink the view twice.
    if (!isVisible() || !isActiveWindow() || isWine() || keyboardVisible) return;
    keyboardVisible = true;
    keyboardOffset = int(roundHalfAway(bounds.height()));
    logv("keyb height:" + std::to_string(keyboardOffset) + " Top:" + std::to_string(y()));
    // A reported height under 100 px is replaced by 200, so the view always gives up a usable
    // strip.
    if (keyboardOffset < 100) keyboardOffset = 200;
    // With the send-key panel showing, its height comes off the offset: a 300 px keyboard over a
    // 108 px panel shrinks the view by 192.
    if (!sendKeyPanel->isHidden()) keyboardOffset -= sendKeyPanel->height();
    // Cleared while the scroll area is shortened; hideKeyboard sets it back before
    // placeScrollArea() restores the normal layout.
    scrollAreaAligned_ = false;
    // Clamped at 0 so an offset taller than the view cannot give a negative height.
    scrollArea->resize(scrollArea->width(), std::max(0, scrollArea->height() - keyboardOffset));
    // The viewport scrolls down by the same offset, so what was at the bottom stays above the
    // keyboard.
    scrollBy(0, keyboardOffset);
}

// Only a keyboard this window counted as shown is undone; the guards match virtualKeyboardShown.
void ViewerWindow::virtualKeyboardHidden() {
    if (!isVisible() || !isActiveWindow() || isWine() || !keyboardVisible) return;
    hideKeyboard();
}

// Undoes virtualKeyboardShown and also serves the toolbar button, so the offset part runs only
// when an offset was applied.
void ViewerWindow::hideKeyboard() {
    if (keyboardOffset != 0) {
        scrollAreaAligned_ = true;
        placeScrollArea();
        scrollBy(0, -keyboardOffset);
        keyboardOffset = 0;
        // Pumps 75 ms of UI events so the layout change and the reverse scroll go through before
        // the memo is hidden.
        waitProcessing(75);
    }
    if (!keyboardMemo->isHidden()) keyboardMemo->hide();
    // keyboard_ is tested here, unlike in showKeyboard.
    if (keyboard_) keyboard_->memoReset();
    {
        // The memo's signals are blocked while it is emptied, so the clear does not reach handlers
        // as typed text.
        QSignalBlocker block(keyboardMemo);
        keyboardMemo->clear();
    }
    keyboardVisible = false;
    if (QInputMethod* im = QGuiApplication::inputMethod()) im->hide();
}

void ViewerWindow::showKeyboard() {
    // Focus goes to the hidden memo first, so the input method shown next has a target for its
    // text.
    keyboardMemo->setFocus();
    if (QInputMethod* im = QGuiApplication::inputMethod()) im->show();
    keyboard_->memoReset();
    QSignalBlocker block(keyboardMemo);
    keyboardMemo->clear();
}

// Toggles the on-screen keyboard; opening it also needs local input enabled and a session that is
// not a file transfer.
void ViewerWindow::btnKeyboardClick() {
    hideMenu();
    if (keyboardVisible) {
        hideKeyboard();
    } else if (localInputEnabled && !(session_ && session_->isFileTransfer())) {
        if (!sendKeyPanel->isHidden()) btnSendKey->setFocus();
        showKeyboard();
    }
}

// ---------------------------------------------------------------------------------------------
// Input: the window's side of the pointer, touch and keyboard logic

bool ViewerWindow::toolWindowActive() {
    // Reads the atomic in-use flags of the chat and file-transfer windows.
    return chatWindowActive() || ftpWindowActive();
}

// False before the first connect, while session_ is still null.
bool ViewerWindow::fileTransferRunningNow() {
    return session_ && session_->isFileTransfer();
}

// The input mode lives in PointerInput; these methods only forward, turning Qt modifiers into the
// pointer's shift state.
void ViewerWindow::setInputMode(int value) {
    pointer_->setInputMode(value);
}

int ViewerWindow::inputMode() const {
    return pointer_->inputMode();
}

void ViewerWindow::inputModeStatus(bool toast) {
    pointer_->inputModeStatus(toast);
}

void ViewerWindow::btnMouseClick() {
    pointer_->btnMouseClick();
}

void ViewerWindow::localToRemoteMousePos() {
    pointer_->localToRemoteMousePos();
}

void ViewerWindow::remoteToLocalMousePos() {
    pointer_->remoteToLocalMousePos();
}

void ViewerWindow::viewMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos) {
    pointer_->viewMouseDown(button, shiftStateFromQt(shift), pos.x(), pos.y());
}

void ViewerWindow::viewMouseMove(Qt::KeyboardModifiers shift, QPointF pos) {
    pointer_->viewMouseMove(shiftStateFromQt(shift), pos.x(), pos.y());
}

void ViewerWindow::viewMouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos) {
    pointer_->viewMouseUp(button, shiftStateFromQt(shift), pos.x(), pos.y());
    // Every release ends a Ctrl+Shift drag pan, whatever the button.
    dragActive_ = false;
}

void ViewerWindow::viewMouseWheel(Qt::KeyboardModifiers shift, int delta) {
    pointer_->viewMouseWheel(shiftStateFromQt(shift), delta);
}

// Returns true for events it consumed; false hands the event back to Qt.
bool ViewerWindow::viewMouseEvent(QObject* watched, QEvent* e) {
    auto* me = static_cast<QMouseEvent*>(e);
    // Touch reaches the view as touch events; what the platform makes of it as mouse events
    // would press twice.
    if (touchActive_ && me->source() != Qt::MouseEventNotSynthesized) return true;
    QPointF pos = me->position();
    // Events caught on desktopView are mapped into the scroll area's viewport, the coordinates
    // PointerInput works in.
    if (watched == desktopView) pos = desktopView->mapTo(scrollArea->viewport(), pos);
    switch (e->type()) {
        case QEvent::MouseButtonPress:
        // A double click goes to the remote side as another press.
        case QEvent::MouseButtonDblClick:
            viewMouseDown(me->button(), me->modifiers(), pos);
            if (dragScrolling_) {
                dragActive_ = true;
                // The drag pan keeps global positions because panning moves the view under the
                // pointer, which would shift local ones.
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
            viewMouseMove(me->modifiers(), pos);
            // The last position and modifiers are kept for edgePanTick; the pan timer starts only
            // while the pointer sits in an edge zone.
            edgePanPos_ = pos;
            edgePanModifiers_ = me->modifiers();
            if (!edgePanStep().isNull()) edgePanTimer->start();
            return true;
        case QEvent::MouseButtonRelease:
            viewMouseUp(me->button(), me->modifiers(), pos);
            return true;
        default:
            return false;
    }
}

// Converts Qt touch points to TouchPoint in viewport coordinates, hands them to PointerInput and
// then lets the window pan the view.
void ViewerWindow::viewTouch(const QTouchEvent& e) {
    std::vector<TouchPoint> points;
    points.reserve(e.points().size());
    QWidget* target = qobject_cast<QWidget*>(e.target());
    for (const QEventPoint& p : e.points()) {
        TouchPoint t;
        t.id = p.id();
        QPointF pos = p.position();
        if (target && target != scrollArea->viewport())
            pos = target->mapTo(scrollArea->viewport(), pos);
        t.pos = pos;
        // Qt's Updated becomes Moved; every state other than Pressed, Updated and Released counts
        // as Stationary.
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
    // Stays true from the first touch to its end or cancel; meanwhile viewMouseEvent drops the
    // mouse events the platform synthesizes.
    touchActive_ = !ended;
    if (ended) {
        touchTimer->stop();
        // Clearing the last pan position makes the next touch pan start afresh instead of jumping
        // by the gap.
        panLast_.reset();
    } else if (!touchTimer->isActive()) {
        // Started once per touch and left running, so a resting finger still gets regular ticks.
        touchTimer->start();
    }
}

void ViewerWindow::touchTick() {
    pointer_->touchTick();
}

// ---- keyboard ----

void ViewerWindow::keyDown(const QKeyEvent& e) {
    // keyScheme tells KeyboardInput how this platform's native key data separates left and right
    // keys.
    keyboard_->keyPress(qtKeyDataOf(e), keyScheme);
}

void ViewerWindow::keyUp(const QKeyEvent& e) {
    keyboard_->keyRelease(qtKeyDataOf(e), keyScheme);
}

// ---- send-key panel ----

namespace {
// Ties a button's object name in the form to the key code its click sends.
struct PanelKey {
    const char* name;
    int keyCode;
};
// F2 to F12 are offsets from F1, which needs consecutive F-key codes: btnF5 sends F1 + 4.
constexpr PanelKey kPanelKeys[] = {
    {"btnEsc", vk::Escape},    {"btnBackspace", vk::Back}, {"btnTab", vk::Tab},
    {"btnEnter", vk::Return},  {"btnInsert", vk::Insert},  {"btnDelete", vk::Delete},
    {"btnLeft", vk::Left},     {"btnHome", vk::Home},      {"btnEnd", vk::End},
    {"btnUp", vk::Up},         {"btnDown", vk::Down},      {"btnPageUp", vk::Prior},
    {"btnPageDown", vk::Next}, {"btnRight", vk::Right},    {"btnF1", vk::F1},
    {"btnF2", vk::F1 + 1},     {"btnF3", vk::F1 + 2},      {"btnF4", vk::F1 + 3},
    {"btnF5", vk::F1 + 4},     {"btnF6", vk::F1 + 5},      {"btnF7", vk::F1 + 6},
    {"btnF8", vk::F1 + 7},     {"btnF9", vk::F1 + 8},      {"btnF10", vk::F1 + 9},
    {"btnF11", vk::F1 + 10},   {"btnF12", vk::F1 + 11},
};
// Plain-text captions where Wine's fonts lack the arrows.
constexpr std::pair<const char*, const char*> kWineCaptions[] = {
    {"btnBackspace", "BS"}, {"btnTab", "Tab"}, {"btnEnter", "Ent"}, {"btnUp", "Up"},
    {"btnLeft", "Le"},      {"btnDown", "Do"}, {"btnRight", "Ri"},
};
}  // namespace

void ViewerWindow::createSendKeyPanel() {
    sendKeyContent = ui_->sendKeyContent;
    cbShift = ui_->cbShift;
    cbCtrl = ui_->cbCtrl;
    cbAltL = ui_->cbAltL;
    cbAltR = ui_->cbAltR;
    cbSuper = ui_->cbSuper;
    cmbKeys = ui_->cmbKeys;
    cmbKeyHistory = ui_->cmbKeyHistory;
    btnSendKey = ui_->btnSendKey;

    sendKeyPanel->setStyleSheet("QFrame#sendKeyPanel { background: #e8e8e8; }");
    sendKeyFontSize_ = sendKeyContent->font().pointSizeF();
    // Records each direct child's design geometry and the base font size; scaleSendKeyPanel scales
    // only what is listed here.
    for (QWidget* w : sendKeyContent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        sendKeyDesign_.push_back({w, w->geometry()});

    SendKeyPanel& panel = *sendKeyLogic_;
    // Logic to widgets: every change of the panel's state is mirrored into the controls.
    panel.changed = [this] { syncSendKeyPanel(); };
    for (auto [box, flag] : {std::pair{cbShift, &SendKeyPanel::cbShift},
                             {cbCtrl, &SendKeyPanel::cbCtrl},
                             {cbAltL, &SendKeyPanel::cbAltL},
                             {cbAltR, &SendKeyPanel::cbAltR},
                             {cbSuper, &SendKeyPanel::cbSuper}}) {
        connect(box, &QCheckBox::toggled, this, [this, f = flag](bool on) {
            // Widgets to logic through a pointer to the flag member; skipped while
            // syncSendKeyPanel sets the boxes, so a mirrored value is not written back.
            if (!syncingSendKeyPanel_) (*sendKeyLogic_).*f = on;
        });
    }
    connect(cmbKeys, &QComboBox::currentIndexChanged, this, &ViewerWindow::cmbKeysChange);
    connect(cmbKeyHistory, &QComboBox::currentIndexChanged, this,
            &ViewerWindow::cmbKeyHistoryChange);
    // Events of cmbKeys also pass through this window's eventFilter.
    cmbKeys->installEventFilter(this);
    // Its click sends; the final release of the mouse ends the round (history, reset or hide).
    connect(btnSendKey, &QPushButton::clicked, this, [this] {
        btnSendKeyClick();
        // When the button is no longer held at the click, the round ends at once.
        if (!btnSendKey->isDown()) btnSendKeyMouseUp();
    });
    for (const PanelKey& k : kPanelKeys) {
        auto* b = sendKeyPanel->findChild<QPushButton*>(k.name);
        // Buttons missing from the form are skipped; auto-repeat turns a held button into repeated
        // clicks and so repeated keys.
        if (!b) continue;
        b->setAutoRepeat(true);
        const int code = k.keyCode;
        connect(b, &QPushButton::clicked, this,
                [this, code] { sendKeyLogic_->keyButtonClick(code); });
    }
    if (isWine()) {
        for (auto [name, caption] : kWineCaptions)
            if (auto* b = sendKeyPanel->findChild<QPushButton*>(name)) b->setText(caption);
    }
    // init runs after the callback and all connections exist; the history combo starts hidden
    // until the panel's state shows it.
    panel.init();
    cmbKeyHistory->hide();
}

void ViewerWindow::syncSendKeyPanel() {
    const SendKeyPanel& p = *sendKeyLogic_;
    // The flag covers the checkboxes, whose toggles are not blocked; the blockers keep the combos'
    // index changes away from cmbKeysChange and cmbKeyHistoryChange.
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
        // Lists are rebuilt only when their text differs, so an unchanged combo is not cleared.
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
    // A change caused by syncSendKeyPanel is the logic's own value and is not fed back.
    if (syncingSendKeyPanel_) return;
    sendKeyLogic_->cmbKeysIndex = index;
    sendKeyLogic_->cmbKeysChange();
}

void ViewerWindow::cmbKeyHistoryChange(int index) {
    if (syncingSendKeyPanel_) return;
    sendKeyLogic_->cmbKeyHistoryIndex = index;
    sendKeyLogic_->cmbKeyHistoryChange();
}

void ViewerWindow::btnSendKeyClick() {
    sendKeyLogic_->btnSendKeyClick();
}

void ViewerWindow::btnSendKeyMouseUp() {
    sendKeyLogic_->btnSendKeyMouseUp();
}

// Computes each control's scaled edges rather than its size, so neighbours still meet after
// rounding: a 870 x 54 panel gives sx 2, sy 0.5, and a control at (10, 20) of 100 x 40 goes from
// (20, 10) to (219, 29), 200 x 20.
void ViewerWindow::scaleSendKeyPanel() {
    const double sx = double(sendKeyPanel->width()) / kSendKeyOriginalWidth;
    const double sy = double(sendKeyPanel->height()) / kSendKeyOriginalHeight;
    // A panel with no size yet is left alone, which also avoids zero factors.
    if (sx <= 0 || sy <= 0) return;
    sendKeyContent->setGeometry(sendKeyPanel->rect());
    QFont f = sendKeyContent->font();
    // The font follows the smaller factor so text fits both ways; a design size of 0 or below, as
    // pointSizeF() gives for pixel-sized fonts, leaves the font unscaled.
    if (sendKeyFontSize_ > 0) f.setPointSizeF(sendKeyFontSize_ * std::min(sx, sy));
    for (auto& [w, r] : sendKeyDesign_) {
        w->setGeometry(QRect(QPoint(int(roundHalfAway(r.x() * sx)), int(roundHalfAway(r.y() * sy))),
                             QPoint(int(roundHalfAway((r.x() + r.width()) * sx)) - 1,
                                    int(roundHalfAway((r.y() + r.height()) * sy)) - 1)));
        w->setFont(f);
    }
}

// ---- on-screen keyboard text ----

void ViewerWindow::keyboardEditEntered() {
    // Hiding and showing the memo around the reset starts a fresh memo for the next input.
    keyboardMemo->hide();
    keyboard_->memoReset();
    {
        QSignalBlocker block(keyboardMemo);
        keyboardMemo->clear();
    }
    keyboardMemo->show();
    // Focus returns to the memo one timer tick later, in memoFocusTick, rather than at once.
    memoFocusTimer->start();
}

void ViewerWindow::memoFocusTick() {
    // Stopped on its first tick, so the timer fires once per start.
    memoFocusTimer->stop();
    keyboardMemo->setFocus();
}

void ViewerWindow::memoChanged() {
    // Hands KeyboardInput the memo's whole text and its line count.
    keyboard_->memoChanged(keyboardMemo->toPlainText(), keyboardMemo->blockCount());
}
