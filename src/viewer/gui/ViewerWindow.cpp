/*
 * Runs the remote-desktop window. The constructor takes widgets from the generated form and adds
 * timers, drawn toolbar icons and position-bound menu items. createInput() then stacks the input
 * objects on an InputBridge, which answers their questions from this window's live fields. Qt
 * events arrive through the key and input-method handlers, event() and eventFilter(), which sends
 * view, menu, toolbar and panel events to their handlers. Closing runs closeEvent, then closeQuery
 * (which asks once), then tearDown, which closes the session, waits a bounded time for its task
 * and sets readyToFree. ViewerStatusWindow wraps a StatusWindow form.
 */
#include "viewer/gui/ViewerWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QTouchEvent>
#include <QWheelEvent>
#include <algorithm>

#include "common/Log.h"
#include "ui/StatusWindow.h"
#include "ui/Toast.h"
#include "ui/UiUtils.h"
#include "ui_ViewerWindow.h"

namespace {
void logv(const std::string& s) {
    logLine('d', "Viewer", s);
}

// Shared by every window. When set, closeQuery() asks synchronously through askYesNo() instead of
// opening a message box, and initForm() leaves out the menu shadow.
std::atomic<bool> g_wine{false};

// Toolbar pictures drawn here, so the buttons look the same on every platform.
QIcon toolIcon(char kind) {
    // Draws on a 24×24 transparent pixmap with a 2-pixel white antialiased pen; any kind other
    // than m, w or k draws the pointer arrow, as 'p' does for btnMouse.
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 2));
    switch (kind) {
        case 'm':  // menu: three bars
            for (int y : {6, 12, 18}) p.drawLine(4, y, 20, y);
            break;
        case 'w':  // normal / maximized: two windows
            p.drawRect(QRectF(3, 8, 12, 10));
            p.drawLine(8, 4, 21, 4);
            p.drawLine(21, 4, 21, 14);
            break;
        case 'k':  // keyboard
            p.drawRoundedRect(QRectF(2, 6, 20, 12), 2, 2);
            p.drawLine(6, 14, 18, 14);
            break;
        default:  // pointer mode
            p.drawLine(6, 4, 6, 19);
            p.drawLine(6, 4, 17, 15);
            p.drawLine(6, 19, 11, 14);
            p.drawLine(11, 14, 17, 15);
            break;
    }
    return QIcon(pm);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status window

ViewerStatusWindow::ViewerStatusWindow() : form_(new StatusWindow(nullptr)) {}

ViewerStatusWindow::~ViewerStatusWindow() {
    delete form_.data();
}

// Every wrapper method checks form_ first: with no form, getters return an empty string or false,
// isClosed() returns true and the other calls do nothing.
std::string ViewerStatusWindow::waitText() {
    return form_ ? form_->lblWait()->text().toStdString() : std::string();
}

void ViewerStatusWindow::setWaitText(const std::string& text) {
    if (form_) form_->lblWait()->setText(QString::fromStdString(text));
}

void ViewerStatusWindow::setCaption(const std::string& caption) {
    if (form_) form_->setWindowTitle(QString::fromStdString(caption));
}

// A new status also raises the form above other windows.
void ViewerStatusWindow::setStatusText(const std::string& text) {
    if (!form_) return;
    form_->lblStatus()->setText(QString::fromStdString(text));
    form_->raise();
}

bool ViewerStatusWindow::hasStatusLabel() {
    return form_ && form_->lblStatus();
}

void ViewerStatusWindow::show() {
    if (form_) form_->show();
}

void ViewerStatusWindow::animation(bool start) {
    if (form_) form_->animation(start);
}

bool ViewerStatusWindow::isClosed() {
    return !form_ || form_->closed;
}

bool ViewerStatusWindow::isVisible() {
    return form_ && form_->isVisible();
}

void ViewerStatusWindow::markClosed() {
    if (form_) form_->closed = true;
}

void ViewerStatusWindow::showFailed(const std::string& title) {
    if (form_) form_->showFailed(QString::fromStdString(title));
}

void ViewerStatusWindow::setShowAborted(bool value) {
    if (form_) form_->showAborted = value;
}

void ViewerStatusWindow::close() {
    if (form_) form_->close();
}

bool ViewerStatusWindow::aborted() const {
    return form_ && form_->aborted;
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

ViewerWindow::ViewerWindow(QWidget* owner, Clock& clock)
    : QWidget(owner, Qt::Window), ui_(new Ui::ViewerWindow), clock_(clock) {
    // setupUi() must run first, because the lines below only copy pointers to widgets it created.
    ui_->setupUi(this);
    desktopArea = ui_->desktopArea;
    scrollArea = ui_->scrollArea;
    desktopView = ui_->desktopView;
    toolBar = ui_->toolBar;
    btnMenu = ui_->btnMenu;
    btnMouse = ui_->btnMouse;
    btnKeyboard = ui_->btnKeyboard;
    keyboardMemo = ui_->keyboardMemo;
    keyboardEdit = ui_->keyboardEdit;
    btnWindowSize = ui_->btnWindowSize;
    menuPanel = ui_->menuPanel;
    menuList = ui_->menuList;
    sendKeyPanel = ui_->sendKeyPanel;

    // The timers are children of the window, so they are deleted with it, and they only get an
    // interval here; initForm() starts watchdogTimer and firstShow() starts toolbarHideTimer.
    auto timer = [this](const char* name, int ms) {
        auto* t = new QTimer(this);
        t->setObjectName(name);
        t->setInterval(ms);
        return t;
    };
    watchdogTimer = timer("watchdogTimer", 200);
    toolbarHideTimer = timer("toolbarHideTimer", 250);
    toolbarFadeTimer = timer("toolbarFadeTimer", 30);
    memoFocusTimer = timer("memoFocusTimer", 10);
    touchTimer = timer("touchTimer", 100);
    edgePanTimer = timer("edgePanTimer", kEdgePanTickMs);
    toast = new Toast(this);
    toast->setObjectName("toast");

    // Menu items are bound by position: item i of menuList is stored through items[i] and tagged
    // with names[i], so both arrays must follow the order of the list in the form.
    QListWidgetItem** items[] = {&mnuDisconnect,     &mnuRefresh,          &mnuScaleFit,
                                 &mnuScaleOrigin,    &mnuSendCtrlAltDel,   &mnuSendCtrlEsc,
                                 &mnuSendKey,        &mnuFileTransfer,     &mnuChat,
                                 &mnuSwitchMonitor,  &mnuRemoteInputOnOff, &mnuLocalInputOnOff,
                                 &mnuConnectionInfo, &mnuChangeColor,      &mnuHelp};
    static const char* const names[] = {
        "mnuDisconnect",     "mnuRefresh",          "mnuScaleFit",
        "mnuScaleOrigin",    "mnuSendCtrlAltDel",   "mnuSendCtrlEsc",
        "mnuSendKey",        "mnuFileTransfer",     "mnuChat",
        "mnuSwitchMonitor",  "mnuRemoteInputOnOff", "mnuLocalInputOnOff",
        "mnuConnectionInfo", "mnuChangeColor",      "mnuHelp"};
    // At most 15 items are bound; if the list holds fewer, the remaining pointers are not assigned
    // here.
    for (int i = 0; i < menuList->count() && i < 15; ++i) {
        QListWidgetItem* it = menuList->item(i);
        *items[i] = it;
        it->setData(Qt::UserRole, QString::fromLatin1(names[i]));
        it->setSizeHint(QSize(0, kMenuItemHeight));
    }
    updateChatItem();
    updateFileTransferItem();

    btnMenu->setIcon(toolIcon('m'));
    btnMouse->setIcon(toolIcon('p'));
    btnKeyboard->setIcon(toolIcon('k'));
    btnWindowSize->setIcon(toolIcon('w'));
    for (QToolButton* b : {btnMenu, btnMouse, btnKeyboard, btnWindowSize}) {
        b->setIconSize(QSize(24, 24));
        b->setAutoRaise(true);
    }
    toolBar->setStyleSheet(
        "QFrame#toolBar { background: #202020; border-bottom-left-radius: 8px;"
        " border-bottom-right-radius: 8px; }");
    menuList->setStyleSheet(
        "QListWidget { background: #f4f4f4; font-size: 15px; }"
        " QListWidget::item { padding-left: 12px; }"
        " QListWidget::item:disabled { color: #9a9a9a; }");
    // The toolbar is drawn through an opacity effect that starts at kToolbarOpacity, so it stays
    // partly see-through over the desktop.
    toolbarEffect_ = new QGraphicsOpacityEffect(toolBar);
    toolbarEffect_->setOpacity(kToolbarOpacity);
    toolBar->setGraphicsEffect(toolbarEffect_);

    QPalette vp = scrollArea->viewport()->palette();
    vp.setColor(QPalette::Window, QColor(48, 48, 48));
    scrollArea->viewport()->setPalette(vp);
    scrollArea->viewport()->setAutoFillBackground(true);
    desktopView->setAttribute(Qt::WA_OpaquePaintEvent);
    // Animating the scroll bars' value property over 200 ms with OutCubic easing makes scrolling
    // glide instead of jump.
    scrollAnimX_ = new QPropertyAnimation(scrollArea->horizontalScrollBar(), "value", this);
    scrollAnimY_ = new QPropertyAnimation(scrollArea->verticalScrollBar(), "value", this);
    for (auto* a : {scrollAnimX_, scrollAnimY_}) {
        a->setDuration(200);
        a->setEasingCurve(QEasingCurve::OutCubic);
    }

    connect(watchdogTimer, &QTimer::timeout, this, &ViewerWindow::watchdogTick);
    connect(toolbarHideTimer, &QTimer::timeout, this, &ViewerWindow::toolbarHideTick);
    connect(toolbarFadeTimer, &QTimer::timeout, this, &ViewerWindow::toolbarFadeTick);
    connect(btnMenu, &QToolButton::clicked, this, &ViewerWindow::btnMenuClick);
    connect(btnWindowSize, &QToolButton::clicked, this, &ViewerWindow::btnWindowSizeClick);
    connect(btnKeyboard, &QToolButton::clicked, this, &ViewerWindow::btnKeyboardClick);
    connect(btnMouse, &QToolButton::clicked, this, &ViewerWindow::btnMouseClick);
    connect(menuList, &QListWidget::itemClicked, this, &ViewerWindow::menuItemClick);
    connect(touchTimer, &QTimer::timeout, this, &ViewerWindow::touchTick);
    connect(edgePanTimer, &QTimer::timeout, this, &ViewerWindow::edgePanTick);
    connect(memoFocusTimer, &QTimer::timeout, this, &ViewerWindow::memoFocusTick);
    connect(keyboardMemo, &QPlainTextEdit::textChanged, this, &ViewerWindow::memoChanged);
    // The platform's on-screen keyboard reports its own showing and hiding; when it is shown, its
    // rectangle is passed along.
    if (QInputMethod* im = QGuiApplication::inputMethod()) {
        connect(im, &QInputMethod::visibleChanged, this, [this, im] {
            if (im->isVisible())
                virtualKeyboardShown(true, im->keyboardRectangle().toRect());
            else
                virtualKeyboardHidden();
        });
    }

    // The filter sees these widgets' events before they do, and eventFilter() decides which ones
    // it keeps.
    desktopArea->installEventFilter(this);
    desktopView->installEventFilter(this);
    scrollArea->viewport()->installEventFilter(this);
    menuList->installEventFilter(this);
    keyboardEdit->installEventFilter(this);
    keyboardMemo->installEventFilter(this);
    sendKeyPanel->installEventFilter(this);
    toolBar->installEventFilter(this);
    // createInput() comes before the rest because it builds keyboard_, pointer_ and sendKeyLogic_,
    // which the event handlers call.
    createInput();
    createSendKeyPanel();
    initForm();
}

void ViewerWindow::initForm() {
    setWindowTitle("VNCViewer");
    // From here on the watchdog ticks every 200 ms, whether or not the window is shown.
    watchdogTimer->start();

    // Keys belong to the remote desktop, not to the scroll box; the wheel is ours too.
    scrollArea->setFocusPolicy(Qt::NoFocus);
    // A desktop larger than the view shows where the view is and how to reach the rest.
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    // Dead keys, compose sequences and input methods deliver their characters as committed
    // text, which only a widget that takes input methods gets.
    setAttribute(Qt::WA_InputMethodEnabled);
    desktopView->setMouseTracking(true);
    scrollArea->viewport()->setMouseTracking(true);
    // Fingers on the picture are gestures; elsewhere (toolbar, panel) Qt makes clicks of them.
    scrollArea->viewport()->setAttribute(Qt::WA_AcceptTouchEvents);
    desktopView->setAttribute(Qt::WA_AcceptTouchEvents);

    // The mouse and keyboard buttons start hidden, so sizeToolbar() measures only the menu and
    // window-size buttons.
    btnMouse->hide();
    btnKeyboard->hide();
    keyboardMemo->hide();
    keyboardEdit->hide();

    sizeToolbar();
    placeMenuPanel();
    menuPanel->hide();
    sendKeyPanel->hide();

    auto* menuAction = new QAction(this);
    menuAction->setObjectName("menuShortcut");
    // Window-wide shortcuts fire whichever child has focus, as long as the window is active.
    menuAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F12));
    menuAction->setShortcutContext(Qt::WindowShortcut);
    connect(menuAction, &QAction::triggered, this, &ViewerWindow::ctrlShiftF12Pressed);
    addAction(menuAction);
    auto* cadAction = new QAction(this);
    cadAction->setObjectName("ctrlAltDelShortcut");
    cadAction->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F4));
    cadAction->setShortcutContext(Qt::WindowShortcut);
    connect(cadAction, &QAction::triggered, this, &ViewerWindow::ctrlAltF4Pressed);
    addAction(cadAction);

    if (!isWine()) {
        auto* shadow = new QGraphicsDropShadowEffect(menuList);
        shadow->setBlurRadius(12);
        shadow->setOffset(2, 3);
        shadow->setColor(QColor(0, 0, 0, 140));
        menuList->setGraphicsEffect(shadow);
    }
}

ViewerWindow::~ViewerWindow() {
    logv("destroy start");
    // The chat window must not outlive the engine it writes to.
    if (ChatLink* l = chatLink()) l->detachAndClose();
    dropFileTransfer();
    hideKeyboard();
    try {
        // Moving session_ into a local empties it before the driver is destroyed, so the sink's
        // callbacks that test session_ see null during that time; anything thrown is caught here
        // and does not leave the destructor.
        auto old = std::move(session_);
        old.reset();
    } catch (...) {
    }
    connection.reset();
    logv("destroyed");
    if (quitOnClose) terminateApp();
    // ui_ is deleted last, after the session, connection and application steps above.
    delete ui_;
}

void ViewerWindow::setWine(bool wine) {
    g_wine = wine;
}

bool ViewerWindow::isWine() {
    return g_wine;
}

// The width adds up the visible buttons, plus 2 for the keyboard button, with a floor of 96×40;
// the bar stays pinned to the top edge and keeps its x.
void ViewerWindow::sizeToolbar() {
    auto m = ui_->toolBarBox->contentsMargins();
    int h = m.top() + btnMenu->height() + m.bottom();
    int w = btnMenu->width();
    if (!btnMouse->isHidden()) w += btnMouse->width();
    if (!btnKeyboard->isHidden()) w += btnKeyboard->width() + 2;
    w += btnWindowSize->width();
    btnMenu->resize(48, 30);
    toolBar->setGeometry(toolBar->x(), 0, std::max(w, 96), std::max(h, 40));
}

void ViewerWindow::placeScrollArea() {
    // The scroll area follows desktopArea's rectangle only when scrollAreaAligned_ is set;
    // otherwise its geometry is left alone.
    if (!scrollAreaAligned_) return;
    scrollArea->setGeometry(desktopArea->rect());
}

void ViewerWindow::syncLayout() {
    // A hidden window gets its resize events only when shown; lay out for the size it has now.
    if (layout()) layout()->setGeometry(rect());
    placeScrollArea();
}

// ---------------------------------------------------------------------------------------------
// Showing, sizing, closing

bool ViewerWindow::isMaximizedOrFullScreen() const {
    // Maximized is read from lastWindowState rather than from the live windowState().
    return (lastWindowState & Qt::WindowMaximized) || isFullScreen();
}

void ViewerWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Only the first show that was not spontaneous runs firstShow(); shows sent by the window
    // system and any later shows do not.
    if (e->spontaneous() || shownOnce_) return;
    shownOnce_ = true;
    firstShow();
}

void ViewerWindow::firstShow() {
    lastWindowState = windowState();
    // connection must be set before the first show, because its colour model, scale mode and
    // local-input choice are copied here.
    initialColorModel = connection->colorModel;
    if (connection->repeaterPublic) mnuChangeColor->setHidden(true);
    scaleMode = connection->scaleMode;
    scaleToFit();
    // Scale mode 1 cancels the screen's display scale: with displayScale() at 2, this calls
    // setScale(0.5).
    if (scaleMode == 1) setScale(1.0 / displayScale());
    takeSessionPointer();
    inputModeStatus(false);
    localInputEnabled = connection->localInputEnabled;
    updateLocalInputItem();
    // toolbarLeaveTime starts at the show, as if the pointer had just left the toolbar.
    toolbarLeaveTime = clock_.now();
    toolbarHideTimer->setInterval(250);
    toolbarHideTimer->start();
    logv("form show");
}

void ViewerWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    windowResized();
}

void ViewerWindow::windowResized() {
    if (QScreen* s = screen()) {
        int desktopW = s->geometry().width();
        // Only with a rectangle saved by an earlier maximize, and never back to the same width.
        if (windowState() == Qt::WindowNoState && width() == desktopW && savedGeometry.isValid() &&
            savedGeometry.width() != desktopW)
            fullScreenToWindow();
    }
    // Keeps the toolbar centred: a 1000-wide window with a 200-wide toolbar puts it at x 400.
    toolBar->move((width() - toolBar->width()) / 2, toolBar->y());
    // The send-key panel keeps its original proportions as the window widens but never drops below
    // its original height; at twice kSendKeyOriginalWidth it is twice kSendKeyOriginalHeight.
    sendKeyPanel->setFixedHeight(
        std::max(kSendKeyOriginalHeight, width() * kSendKeyOriginalHeight / kSendKeyOriginalWidth));
    // Any resize after startup closes the menu, and scale mode 2 refits the desktop only while the
    // window is visible.
    if (!startingUp) hideMenu();
    if (isVisible() && scaleMode == 2) scaleToFit();
    logv("form resize");
}

void ViewerWindow::closeEvent(QCloseEvent* e) {
    // tearDown() runs processEvents(), so a second close can arrive during it; that close is
    // accepted at once without asking again.
    if (tearingDown_) {
        e->accept();
        return;
    }
    if (!closeQuery()) {
        e->ignore();
        return;
    }
    tearDown();
    e->accept();
}

bool ViewerWindow::closeQuery() {
    // A window that already got Yes, or that is not visible, closes without asking.
    if (closed) return true;
    if (!isVisible()) return true;
    // closeAsked stays true while the question is open, and InputBridge::closeQuestion() reports
    // it to the input classes.
    closeAsked = true;
    const QString name = connection && !connection->nickname.empty()
                             ? QString::fromStdString(connection->nickname)
                             : windowTitle();
    // The text is the nickname, or the window title when there is none, in angle brackets, then a
    // blank line and the question.
    const QString text = "<" + name + ">" + "\n" + "\n" + "Disconnect ?";
    if (isWine()) {
        if (askYesNo(text, 1) == mrYes) {
            closed = true;
            return true;
        }
        closeAsked = false;
        return false;
    }
    // A second close while the box is open asks nothing new and is refused.
    if (closeQuestionBox) return false;  // already asking
    // The box opens without blocking and is answered later, so this path always refuses; a Yes
    // sets closed and calls close() again, which then passes the first check.
    auto* box = new QMessageBox(QMessageBox::Question, windowTitle(), text,
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName("closeQuestion");
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Yes);
    box->setEscapeButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (box->standardButton(box->clickedButton()) == QMessageBox::Yes) {
            closed = true;
            // Close from the event loop, not from inside the box's own signal.
            QTimer::singleShot(0, this, [this] {
                // The queued close() is skipped if tearDown() has already finished in the
                // meantime.
                if (!readyToFree) close();
            });
        } else {
            closeAsked = false;
        }
    });
    closeQuestionBox = box;
    box->open();
    return false;
}

void ViewerWindow::tearDown() {
    // Once teardown has completed, later calls do nothing; maintainConnection is cleared before
    // the connection is closed.
    if (readyToFree) return;
    tearingDown_ = true;
    if (session_) session_->maintainConnection = false;
    closed = true;
    hideKeyboard();
    watchdogTimer->stop();
    // The chat window goes with the session, without protocol calls on a closing connection.
    if (ChatLink* l = chatLink()) l->detachAndClose();
    chatWindow_ = nullptr;
    chatInUse_ = false;
    dropFileTransfer();
    try {
        if (SessionDriver* c = session_.get()) {
            c->closeConnection(true);
            QString text = mnuDisconnect->text();
            // Dots left in the caption by an earlier wait are removed before new ones are counted.
            text.remove('.');
            mnuDisconnect->setText(text);
            logv("aTask.Cancel...");
            c->isTaskCanceled = true;
            // The session task normally ends at once now that its socket is closed; one stuck
            // elsewhere gets three seconds, with a dot for each, and is then left behind.
            int counter = 0;
            // Each pass waits 50 ms and adds one dot per 1000 ms, so after 2000 ms the caption
            // ends in two dots. The loop ends past kTeardownMs, when the task completes, or when
            // no pixel format has been sent.
            while (session_ && session_->pixelFormatSent() && !session_->isTaskComplete()) {
                counter += 50;
                if (counter % 1000 == 0) {
                    text += '.';
                    mnuDisconnect->setText(text);
                }
                if (counter > kTeardownMs) break;
                clock_.sleep(std::chrono::milliseconds(50));
                // processEvents() keeps the window painting and the caption updating while it
                // waits.
                QCoreApplication::processEvents(QEventLoop::AllEvents);
            }
        }
    } catch (...) {
    }
    // readyToFree marks the window as torn down: later tearDown() calls return at once, and a
    // pending close() from the question box is skipped.
    readyToFree = true;
    tearingDown_ = false;
}

// ---------------------------------------------------------------------------------------------
// Input: what the input classes ask of the window

// What the input classes ask of the window, answered from its widgets and fields.
class ViewerWindow::InputBridge : public PointerHost, public KeyboardHost {
public:
    // Each call reads or changes the window's live state at the moment it is asked; nothing is
    // kept in the bridge.
    explicit InputBridge(ViewerWindow& v) : v_(v) {}

    bool closeQuestion() override { return v_.closeAsked; }
    bool toolWindowActive() override { return v_.toolWindowActive(); }
    bool fileTransferRunning() override { return v_.fileTransferRunningNow(); }
    bool localInputEnabled() override { return v_.localInputEnabled; }
    bool menuVisible() override { return !v_.menuPanel->isHidden(); }
    void hideMenu() override { v_.hideMenu(); }

    bool imageReceived() override { return v_.session_ && v_.session_->imageChanged(); }
    QPointF viewportPosition() override { return v_.viewportPosition(); }
    QSizeF viewSize() override { return QSizeF(v_.scrollArea->viewport()->size()); }
    QSizeF clientSize() override { return QSizeF(v_.size()); }
    QSizeF bitmapNorm() override { return QSizeF(v_.framebufferSize.x(), v_.framebufferSize.y()); }
    double scale() override { return v_.scaleFactor; }
    int scaleMode() override { return v_.scaleMode; }
    void setScale(double value) override { v_.setScale(value); }
    void setScaleMode(int mode) override { v_.scaleMode = mode; }
    void scrollBy(double dx, double dy) override { v_.scrollBy(dx, dy); }
    // Turning drag scrolling off also ends any drag in progress.
    void setDragScrolling(bool on) override {
        v_.dragScrolling_ = on;
        if (!on) v_.dragActive_ = false;
    }
    void toolbarPointerMove(double x, double y, bool panning) override {
        v_.toolbarPointerMove(x, y, panning);
    }
    std::optional<QRectF> visibleToolbarRect() override {
        if (v_.toolBar->isHidden()) return std::nullopt;
        return QRectF(v_.toolBar->geometry());
    }
    // The panel's top edge is mapped from the window into the viewport's coordinates.
    std::optional<double> visibleSendKeyPanelTop() override {
        if (v_.sendKeyPanel->isHidden()) return std::nullopt;
        return double(
            v_.scrollArea->viewport()->mapFrom(&v_, v_.sendKeyPanel->geometry().topLeft()).y());
    }
    void showToast(const QString& text, int ms) override { showToastMessage(v_.toast, text, ms); }

    bool isWine() override { return ViewerWindow::isWine(); }
    void toggleMenu() override { v_.btnMenuClick(); }
    bool memoVisible() override { return !v_.keyboardMemo->isHidden(); }
    void clearMemo() override {
        // Clearing is not typing.
        QSignalBlocker block(v_.keyboardMemo);
        v_.keyboardMemo->clear();
    }
    bool onScreenKeyboardVisible() override { return v_.keyboardVisible; }
    QString clipboardText() override { return systemClipboardText(); }
    bool sendKeyPanelVisible() override { return !v_.sendKeyPanel->isHidden(); }
    // Showing the panel rescales it to the current window size right away.
    void setSendKeyPanelVisible(bool visible) override {
        v_.sendKeyPanel->setVisible(visible);
        if (visible) v_.scaleSendKeyPanel();
    }

private:
    ViewerWindow& v_;
};

void ViewerWindow::createInput() {
    inputBridge_ = std::make_unique<InputBridge>(*this);
    // The sink gets callbacks, not objects: one returns engine(), and the other marks the session
    // task canceled if a session exists.
    inputSink_ = std::make_unique<ProtoInputSink>([this] { return engine(); },
                                                  [this] {
                                                      if (session_) session_->isTaskCanceled = true;
                                                  });
    // Without a session, the framebuffer size is reported as 0×0.
    inputSink_->setSizeSource([this] {
        if (!session_) return std::pair<int, int>(0, 0);
        const QSize s = session_->framebufferSize();
        return std::pair<int, int>(s.width(), s.height());
    });
    // The objects are built in dependency order: each holds references to the ones made before it,
    // so those must stay alive as long as it does.
    vncInput_ = std::make_unique<VncInput>(*inputSink_, clock_);
    keyboard_ = std::make_unique<KeyboardInput>(*inputBridge_, *vncInput_);
    pointer_ = std::make_unique<PointerInput>(*inputBridge_, *vncInput_);
    sendKeyLogic_ = std::make_unique<SendKeyPanel>(*inputBridge_, *keyboard_, *vncInput_);
    // Pointer events carry the right-hand Shift and Ctrl the keyboard has seen.
    pointer_->shiftToMetaState = [this](ShiftState s) { return keyboard_->metaStateFor(s); };
}

// ---------------------------------------------------------------------------------------------
// Qt events

bool ViewerWindow::eventFilter(QObject* watched, QEvent* e) {
    // Branches that only observe return false so the widget still gets the event; the paint,
    // menu-key, Backspace, mouse, wheel and touch branches can consume it.
    if (watched == desktopArea && e->type() == QEvent::Resize) {
        placeScrollArea();
        return false;
    }
    if (watched == toolBar && (e->type() == QEvent::Enter || e->type() == QEvent::Leave)) {
        pointerOnToolbar_ = e->type() == QEvent::Enter;
        // Leaving the toolbar records the time it was left.
        if (!pointerOnToolbar_) toolbarLeaveTime = clock_.now();
        return false;
    }
    if ((watched == desktopView || watched == scrollArea->viewport()) &&
        e->type() == QEvent::Leave) {
        // Leaving the view stops edge panning, so the desktop does not keep scrolling while the
        // pointer is outside.
        edgePanTimer->stop();
        return false;
    }
    if (watched == sendKeyPanel && e->type() == QEvent::Resize) {
        scaleSendKeyPanel();
        return false;
    }
    // The desktop is painted here inside the event's region, and returning true skips the widget's
    // own paint.
    if (watched == desktopView && e->type() == QEvent::Paint) {
        QPainter p(desktopView);
        paintDesktop(p, static_cast<QPaintEvent*>(e)->region());
        return true;
    }
    if (watched == menuList && e->type() == QEvent::KeyPress) {
        return menuKeyDown(static_cast<QKeyEvent*>(e)->key());
    }
    if (watched == menuList && e->type() == QEvent::KeyRelease) {
        return menuKeyRelease(static_cast<QKeyEvent*>(e)->key());
    }
    // Only the first character of a printable key release is passed on, to pick the matching entry
    // in the key list; the combo box still handles the key itself.
    if (watched == cmbKeys && e->type() == QEvent::KeyRelease) {
        const QString t = static_cast<QKeyEvent*>(e)->text();
        if (!t.isEmpty() && t.at(0).isPrint()) sendKeyLogic_->cmbKeysKeyUp(t.at(0));
        return false;
    }
    if (watched == keyboardEdit && e->type() == QEvent::FocusIn) {
        keyboardEditEntered();
        return false;
    }
    if (watched == keyboardMemo && e->type() == QEvent::KeyRelease &&
        static_cast<QKeyEvent*>(e)->key() == Qt::Key_Backspace) {
        // The memo's text change already sent it.
        return true;
    }
    // Events on the desktop view and on the scroll area's viewport are handled alike.
    if (watched == desktopView || watched == scrollArea->viewport()) {
        switch (e->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::MouseButtonRelease:
                return viewMouseEvent(watched, e);
            case QEvent::Wheel: {
                auto* we = static_cast<QWheelEvent*>(e);
                // Only vertical wheel steps are passed on; a step that is only horizontal is still
                // consumed.
                const int delta = we->angleDelta().y();
                if (delta != 0) viewMouseWheel(we->modifiers(), delta);
                return true;  // the scroll box never scrolls by itself
            }
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TouchCancel:
                viewTouch(*static_cast<QTouchEvent*>(e));
                e->accept();
                return true;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void ViewerWindow::keyPressEvent(QKeyEvent* e) {
    // A fresh press clears menuConsumedKey_, while auto-repeats keep it.
    if (!e->isAutoRepeat()) menuConsumedKey_ = 0;
    keyDown(*e);
    e->accept();
}

void ViewerWindow::keyReleaseEvent(QKeyEvent* e) {
    // The menu sees each release first, and keyUp() gets only the releases it does not take.
    if (!menuKeyRelease(e->key())) keyUp(*e);
    e->accept();
}

void ViewerWindow::inputMethodEvent(QInputMethodEvent* e) {
    // Text committed by dead keys, compose sequences or an input method reaches the keyboard input
    // as finished characters.
    keyboard_->textCommitted(e->commitString());
    e->accept();
}

QVariant ViewerWindow::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
        case Qt::ImEnabled:
            return true;
        case Qt::ImHints:
            // Keys as they are: no prediction or auto-capitals from on-screen keyboards.
            return int(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        case Qt::ImCursorRectangle:
            // The input method's cursor is a 1×1 box at the mouse pointer in window coordinates,
            // so its windows open near the pointer.
            return QRect(mapFromGlobal(QCursor::pos()), QSize(1, 1));
        default:
            return QWidget::inputMethodQuery(query);
    }
}

void ViewerWindow::focusOutEvent(QFocusEvent* e) {
    // Keys held while the focus went elsewhere come up where we cannot see them.
    keyboard_->focusLost();
    QWidget::focusOutEvent(e);
}

// Returning false stops Tab and Shift+Tab from moving focus between children, so they reach
// keyPressEvent() and the remote desktop.
bool ViewerWindow::focusNextPrevChild(bool) {
    return false;
}

bool ViewerWindow::event(QEvent* e) {
    switch (e->type()) {
        case QEvent::WindowDeactivate:
            keyboard_->focusLost();
            // Leaving records whether the desktop image had arrived, so only a window that was in
            // use sends the clipboard when it comes back.
            leftForAnotherWindow_ = session_ && session_->imageChanged();
            break;
        case QEvent::WindowActivate:
            // Copied in another program and back here: the remote side may paste it by its
            // own means (a menu, the middle button), not only with our Ctrl+V.
            if (leftForAnotherWindow_ && session_ && session_->imageChanged())
                keyboard_->sendClipboard();
            // The flag is cleared on every activation, so one trip away sends the clipboard at
            // most once.
            leftForAnotherWindow_ = false;
            break;
        default:
            break;
    }
    return QWidget::event(e);
}
