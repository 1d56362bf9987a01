#include "viewer/gui/ViewerWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QInputMethod>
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
    LogLine('d', "Viewer", s);
}

std::atomic<bool> g_wine{false};

// Toolbar pictures drawn here, so the buttons look the same on every platform.
QIcon toolIcon(char kind) {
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

std::string ViewerStatusWindow::waitText() {
    return form_ ? form_->lblWait()->text().toStdString() : std::string();
}

void ViewerStatusWindow::setWaitText(const std::string& text) {
    if (form_) form_->lblWait()->setText(QString::fromStdString(text));
}

void ViewerStatusWindow::setCaption(const std::string& caption) {
    if (form_) form_->setWindowTitle(QString::fromStdString(caption));
}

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
    if (form_) form_->Animation(start);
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

void ViewerStatusWindow::setShowAborted(bool value) {
    if (form_) form_->show_aborted = value;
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
    : QWidget(owner, Qt::Window), ui(new Ui::ViewerWindow), clock_(clock) {
    ui->setupUi(this);
    LayoutVNC = ui->LayoutVNC;
    ScrollBox1 = ui->ScrollBox1;
    Layout1 = ui->Layout1;
    ToolBar1 = ui->ToolBar1;
    btnMenu = ui->btnMenu;
    btnMouse = ui->btnMouse;
    btnKeyB = ui->btnKeyB;
    Memo1 = ui->Memo1;
    Edit1 = ui->Edit1;
    btnWSNormal = ui->btnWSNormal;
    MultiView1 = ui->MultiView1;
    ListBox1 = ui->ListBox1;
    Panel_SendKey = ui->Panel_SendKey;

    auto timer = [this](const char* name, int ms) {
        auto* t = new QTimer(this);
        t->setObjectName(name);
        t->setInterval(ms);
        return t;
    };
    Tmr_scr = timer("Tmr_scr", 200);
    Timer_toolbar = timer("Timer_toolbar", 250);
    T_tb_anim = timer("T_tb_anim", 30);
    Timer_memo = timer("Timer_memo", 10);
    Timer_touch = timer("Timer_touch", 100);
    Timer_edgePan = timer("Timer_edgePan", kEdgePanTickMs);
    ToastV = new Toast(this);
    ToastV->setObjectName("ToastV");

    QListWidgetItem** items[] = {&mnuDisconnect,
                                 &mnuRefresh,
                                 &mnuScaleFit,
                                 &mnuScaleOrigin,
                                 &mnuSendCtrlAltDel,
                                 &mnuSendCtrlEsc,
                                 &mnuSendKey,
                                 &mnuFTP,
                                 &mnuChat,
                                 &mnuSwitchMonitor,
                                 &mnuRemoteInputOnOff,
                                 &mnuLocalInputOnOff,
                                 &mnuConnectionInfo,
                                 &mnuChangeColor,
                                 &mnuHelp};
    static const char* const names[] = {"mnuDisconnect",
                                        "mnuRefresh",
                                        "mnuScaleFit",
                                        "mnuScaleOrigin",
                                        "mnuSendCtrlAltDel",
                                        "mnuSendCtrlEsc",
                                        "mnuSendKey",
                                        "mnuFTP",
                                        "mnuChat",
                                        "mnuSwitchMonitor",
                                        "mnuRemoteInputOnOff",
                                        "mnuLocalInputOnOff",
                                        "mnuConnectionInfo",
                                        "mnuChangeColor",
                                        "mnuHelp"};
    for (int i = 0; i < ListBox1->count() && i < 15; ++i) {
        QListWidgetItem* it = ListBox1->item(i);
        *items[i] = it;
        it->setData(Qt::UserRole, QString::fromLatin1(names[i]));
        it->setSizeHint(QSize(0, kMenuItemHeight));
    }
    updateChatItem();
    updateFTPItem();

    btnMenu->setIcon(toolIcon('m'));
    btnMouse->setIcon(toolIcon('p'));
    btnKeyB->setIcon(toolIcon('k'));
    btnWSNormal->setIcon(toolIcon('w'));
    for (QToolButton* b : {btnMenu, btnMouse, btnKeyB, btnWSNormal}) {
        b->setIconSize(QSize(24, 24));
        b->setAutoRaise(true);
    }
    ToolBar1->setStyleSheet(
        "QFrame#ToolBar1 { background: #202020; border-bottom-left-radius: 8px;"
        " border-bottom-right-radius: 8px; }");
    ListBox1->setStyleSheet(
        "QListWidget { background: #f4f4f4; font-size: 15px; }"
        " QListWidget::item { padding-left: 12px; }"
        " QListWidget::item:disabled { color: #9a9a9a; }");
    toolbarEffect_ = new QGraphicsOpacityEffect(ToolBar1);
    toolbarEffect_->setOpacity(kToolbarOpacity);
    ToolBar1->setGraphicsEffect(toolbarEffect_);

    QPalette vp = ScrollBox1->viewport()->palette();
    vp.setColor(QPalette::Window, QColor(48, 48, 48));
    ScrollBox1->viewport()->setPalette(vp);
    ScrollBox1->viewport()->setAutoFillBackground(true);
    Layout1->setAttribute(Qt::WA_OpaquePaintEvent);
    scrollAnimX_ = new QPropertyAnimation(ScrollBox1->horizontalScrollBar(), "value", this);
    scrollAnimY_ = new QPropertyAnimation(ScrollBox1->verticalScrollBar(), "value", this);
    for (auto* a : {scrollAnimX_, scrollAnimY_}) {
        a->setDuration(200);
        a->setEasingCurve(QEasingCurve::OutCubic);
    }

    connect(Tmr_scr, &QTimer::timeout, this, &ViewerWindow::Tmr_scrTimer);
    connect(Timer_toolbar, &QTimer::timeout, this, &ViewerWindow::Timer_toolbarTimer);
    connect(T_tb_anim, &QTimer::timeout, this, &ViewerWindow::T_tb_animTimer);
    connect(btnMenu, &QToolButton::clicked, this, &ViewerWindow::btnMenuClick);
    connect(btnWSNormal, &QToolButton::clicked, this, &ViewerWindow::btnWSNormalClick);
    connect(btnKeyB, &QToolButton::clicked, this, &ViewerWindow::btnKeyBClick);
    connect(btnMouse, &QToolButton::clicked, this, &ViewerWindow::btnMouseClick);
    connect(ListBox1, &QListWidget::itemClicked, this, &ViewerWindow::ListBox1ItemClick);
    connect(Timer_touch, &QTimer::timeout, this, &ViewerWindow::Timer_touchTimer);
    connect(Timer_edgePan, &QTimer::timeout, this, &ViewerWindow::Timer_edgePanTimer);
    connect(Timer_memo, &QTimer::timeout, this, &ViewerWindow::Timer_memoTimer);
    connect(Memo1, &QPlainTextEdit::textChanged, this, &ViewerWindow::Memo1ChangeTracking);
    if (QInputMethod* im = QGuiApplication::inputMethod()) {
        connect(im, &QInputMethod::visibleChanged, this, [this, im] {
            if (im->isVisible())
                FormVirtualKeyboardShown(true, im->keyboardRectangle().toRect());
            else
                FormVirtualKeyboardHidden();
        });
    }

    LayoutVNC->installEventFilter(this);
    Layout1->installEventFilter(this);
    ScrollBox1->viewport()->installEventFilter(this);
    ListBox1->installEventFilter(this);
    Edit1->installEventFilter(this);
    Memo1->installEventFilter(this);
    Panel_SendKey->installEventFilter(this);
    ToolBar1->installEventFilter(this);
    createInput();
    createSendKeyPanel();
    FormCreate();
}

void ViewerWindow::FormCreate() {
    setWindowTitle("VNCViewer");
    Tmr_scr->start();

    // Keys belong to the remote desktop, not to the scroll box; the wheel is ours too.
    ScrollBox1->setFocusPolicy(Qt::NoFocus);
    // A desktop larger than the view shows where the view is and how to reach the rest.
    ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ScrollBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    Layout1->setMouseTracking(true);
    ScrollBox1->viewport()->setMouseTracking(true);
    // Fingers on the picture are gestures; elsewhere (toolbar, panel) Qt makes clicks of them.
    ScrollBox1->viewport()->setAttribute(Qt::WA_AcceptTouchEvents);
    Layout1->setAttribute(Qt::WA_AcceptTouchEvents);

    btnMouse->hide();
    btnKeyB->hide();
    Memo1->hide();
    Edit1->hide();

    sizeToolbar();
    MultiView1_Init();
    MultiView1->hide();
    Panel_SendKey->hide();

    auto* menuAction = new QAction(this);
    menuAction->setObjectName("Action_capture_s_c_f12");
    menuAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F12));
    menuAction->setShortcutContext(Qt::WindowShortcut);
    connect(menuAction, &QAction::triggered, this, &ViewerWindow::Action_capture_s_c_f12Execute);
    addAction(menuAction);
    auto* cadAction = new QAction(this);
    cadAction->setObjectName("Action_capture_ctrl_alt_f4");
    cadAction->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F4));
    cadAction->setShortcutContext(Qt::WindowShortcut);
    connect(cadAction, &QAction::triggered, this, &ViewerWindow::Action_capture_ctrl_alt_f4Execute);
    addAction(cadAction);

    if (!isWine()) {
        auto* shadow = new QGraphicsDropShadowEffect(ListBox1);
        shadow->setBlurRadius(12);
        shadow->setOffset(2, 3);
        shadow->setColor(QColor(0, 0, 0, 140));
        ListBox1->setGraphicsEffect(shadow);
    }
}

ViewerWindow::~ViewerWindow() {
    logv("destroy start");
    // The chat window must not outlive the engine it writes to.
    if (ChatLink* l = chatLink()) l->detachAndClose();
    dropFileTransfer();
    HideKeyboard();
    try {
        auto old = std::move(VncCanvas);
        old.reset();
    } catch (...) {
    }
    connection.reset();
    logv("destroyed");
    if (Close_app) TerminateApp();
    delete ui;
}

void ViewerWindow::setWine(bool wine) {
    g_wine = wine;
}

bool ViewerWindow::isWine() {
    return g_wine;
}

void ViewerWindow::sizeToolbar() {
    auto m = ui->toolBarBox->contentsMargins();
    int h = m.top() + btnMenu->height() + m.bottom();
    int w = btnMenu->width();
    if (!btnMouse->isHidden()) w += btnMouse->width();
    if (!btnKeyB->isHidden()) w += btnKeyB->width() + 2;
    w += btnWSNormal->width();
    btnMenu->resize(48, 30);
    ToolBar1->setGeometry(ToolBar1->x(), 0, std::max(w, 96), std::max(h, 40));
}

void ViewerWindow::placeScrollBox() {
    if (!scrollBoxAligned_) return;
    ScrollBox1->setGeometry(LayoutVNC->rect());
}

void ViewerWindow::syncLayout() {
    // A hidden window gets its resize events only when shown; lay out for the size it has now.
    if (layout()) layout()->setGeometry(rect());
    placeScrollBox();
}

// ---------------------------------------------------------------------------------------------
// Showing, sizing, closing

bool ViewerWindow::isMaximizedOrFullScreen() const {
    return (FWindowState & Qt::WindowMaximized) || isFullScreen();
}

void ViewerWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (e->spontaneous() || shownOnce_) return;
    shownOnce_ = true;
    FormShow();
}

void ViewerWindow::FormShow() {
    FWindowState = windowState();
    FInitColorModel = connection->colorModel;
    if (connection->RepeaterPublic) mnuChangeColor->setHidden(true);
    FScaleMode = connection->ScaleMode;
    ScaleToFit();
    if (FScaleMode == 1) SetScale(1.0 / DisplayScale());
    takeSessionPointer();
    InputModeStatus(false);
    FLocalInputEnabled = connection->LocalInputEnabled;
    LocalInputOnOffStatus();
    FToolbarMouseLeaveTime = clock_.now();
    Timer_toolbar->setInterval(250);
    Timer_toolbar->start();
    logv("form show");
}

void ViewerWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    FormResize();
}

void ViewerWindow::FormResize() {
    if (QScreen* s = screen()) {
        int desktopW = s->geometry().width();
        // Only with a rectangle saved by an earlier maximize, and never back to the same width.
        if (windowState() == Qt::WindowNoState && width() == desktopW && FWindowRect.isValid() &&
            FWindowRect.width() != desktopW)
            FullScreenToWindow();
    }
    ToolBar1->move((width() - ToolBar1->width()) / 2, ToolBar1->y());
    Panel_SendKey->setFixedHeight(
        std::max(kSendKeyOriginalHeight, width() * kSendKeyOriginalHeight / kSendKeyOriginalWidth));
    if (!FStartUp) MultiView1_HideMaster();
    if (isVisible() && FScaleMode == 2) ScaleToFit();
    logv("form resize");
}

void ViewerWindow::closeEvent(QCloseEvent* e) {
    if (tearingDown_) {
        e->accept();
        return;
    }
    if (!FormCloseQuery()) {
        e->ignore();
        return;
    }
    FormClose();
    e->accept();
}

bool ViewerWindow::FormCloseQuery() {
    if (FClosed) return true;
    if (!isVisible()) return true;
    Close_Question = true;
    const QString name = connection && !connection->Nickname.empty()
                             ? QString::fromStdString(connection->Nickname)
                             : windowTitle();
    const QString text = "<" + name + ">" + "\n" + "\n" + "Disconnect ?";
    if (isWine()) {
        if (mb_kerd(text, 1) == mrYes) {
            FClosed = true;
            return true;
        }
        Close_Question = false;
        return false;
    }
    if (closeQuestionBox) return false;  // already asking
    auto* box = new QMessageBox(QMessageBox::Question, windowTitle(), text,
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName("CloseQuestion");
    box->setDefaultButton(QMessageBox::Yes);
    box->setEscapeButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (box->standardButton(box->clickedButton()) == QMessageBox::Yes) {
            FClosed = true;
            // Close from the event loop, not from inside the box's own signal.
            QTimer::singleShot(0, this, [this] {
                if (!FClosed_Free) close();
            });
        } else {
            Close_Question = false;
        }
    });
    closeQuestionBox = box;
    box->open();
    return false;
}

void ViewerWindow::FormClose() {
    if (FClosed_Free) return;
    tearingDown_ = true;
    if (VncCanvas) VncCanvas->maintainConnection = false;
    FClosed = true;
    HideKeyboard();
    Tmr_scr->stop();
    // The chat window goes with the session, without protocol calls on a closing connection.
    if (ChatLink* l = chatLink()) l->detachAndClose();
    chatWindow_ = nullptr;
    chatInUse_ = false;
    dropFileTransfer();
    try {
        if (SessionDriver* c = VncCanvas.get()) {
            c->closeConnection(true);
            QString text = mnuDisconnect->text();
            text.remove('.');
            mnuDisconnect->setText(text);
            logv("aTask.Cancel...");
            c->isTaskCanceled = true;
            // The session task normally ends at once now that its socket is closed; one stuck
            // elsewhere gets three seconds, with a dot for each, and is then left behind.
            int counter = 0;
            while (VncCanvas && VncCanvas->pixelFormatSent && !VncCanvas->isTaskComplete) {
                counter += 50;
                if (counter % 1000 == 0) {
                    text += '.';
                    mnuDisconnect->setText(text);
                }
                if (counter > kTeardownMs) break;
                clock_.sleep(std::chrono::milliseconds(50));
                QCoreApplication::processEvents(QEventLoop::AllEvents);
            }
        }
    } catch (...) {
    }
    FClosed_Free = true;
    tearingDown_ = false;
}

// ---------------------------------------------------------------------------------------------
// Input: what the input classes ask of the window

// What the input classes ask of the window, answered from its widgets and fields.
class ViewerWindow::InputBridge : public PointerHost, public KeyboardHost {
public:
    explicit InputBridge(ViewerWindow& v) : v_(v) {}

    bool closeQuestion() override { return v_.Close_Question; }
    bool toolWindowActive() override { return v_.toolWindowActive(); }
    bool fileTransferRunning() override { return v_.fileTransferRunningNow(); }
    bool localInputEnabled() override { return v_.FLocalInputEnabled; }
    bool menuVisible() override { return !v_.MultiView1->isHidden(); }
    void hideMenu() override { v_.MultiView1_HideMaster(); }

    bool imageReceived() override { return v_.VncCanvas && v_.VncCanvas->FImageChanged; }
    QPointF viewportPosition() override { return v_.viewportPosition(); }
    QSizeF viewSize() override { return QSizeF(v_.ScrollBox1->viewport()->size()); }
    QSizeF clientSize() override { return QSizeF(v_.size()); }
    QSizeF bitmapNorm() override { return QSizeF(v_.FBitmapNorm.x(), v_.FBitmapNorm.y()); }
    double scale() override { return v_.FScaleBitMap; }
    int scaleMode() override { return v_.FScaleMode; }
    void setScale(double value) override { v_.SetScale(value); }
    void setScaleMode(int mode) override { v_.FScaleMode = mode; }
    void scrollBy(double dx, double dy) override { v_.scrollBy(dx, dy); }
    void setDragScrolling(bool on) override {
        v_.dragScrolling_ = on;
        if (!on) v_.dragActive_ = false;
    }
    void toolbarPointerMove(double x, double y, bool panning) override {
        v_.toolbarPointerMove(x, y, panning);
    }
    std::optional<QRectF> visibleToolbarRect() override {
        if (v_.ToolBar1->isHidden()) return std::nullopt;
        return QRectF(v_.ToolBar1->geometry());
    }
    std::optional<double> visibleSendKeyPanelTop() override {
        if (v_.Panel_SendKey->isHidden()) return std::nullopt;
        return double(
            v_.ScrollBox1->viewport()->mapFrom(&v_, v_.Panel_SendKey->geometry().topLeft()).y());
    }
    void showToast(const QString& text, int ms) override { ShowToast(v_.ToastV, text, ms); }

    bool isWine() override { return ViewerWindow::isWine(); }
    void toggleMenu() override { v_.btnMenuClick(); }
    bool memoVisible() override { return !v_.Memo1->isHidden(); }
    void clearMemo() override {
        // Clearing is not typing.
        QSignalBlocker block(v_.Memo1);
        v_.Memo1->clear();
    }
    bool onScreenKeyboardVisible() override { return v_.FKeyBoardVisible; }
    QString clipboardText() override { return GetClipboardText(); }
    bool sendKeyPanelVisible() override { return !v_.Panel_SendKey->isHidden(); }
    void setSendKeyPanelVisible(bool visible) override {
        v_.Panel_SendKey->setVisible(visible);
        if (visible) v_.scaleSendKeyPanel();
    }

private:
    ViewerWindow& v_;
};

void ViewerWindow::createInput() {
    inputBridge_ = std::make_unique<InputBridge>(*this);
    inputSink_ = std::make_unique<ProtoInputSink>([this] { return engine(); },
                                                  [this] {
                                                      if (VncCanvas)
                                                          VncCanvas->isTaskCanceled = true;
                                                  });
    inputSink_->setSizeSource([this] {
        if (!VncCanvas) return std::pair<int, int>(0, 0);
        const QSize s = VncCanvas->framebufferSize();
        return std::pair<int, int>(s.width(), s.height());
    });
    vncInput_ = std::make_unique<VncInput>(*inputSink_, clock_);
    keyboard_ = std::make_unique<KeyboardInput>(*inputBridge_, *vncInput_);
    pointer_ = std::make_unique<PointerInput>(*inputBridge_, *vncInput_);
    sendKeyPanel_ = std::make_unique<SendKeyPanel>(*inputBridge_, *keyboard_, *vncInput_);
    // Pointer events carry the right-hand Shift and Ctrl the keyboard has seen.
    pointer_->shiftToMetaState = [this](ShiftState s) { return keyboard_->ShiftToMetaState(s); };
}

// ---------------------------------------------------------------------------------------------
// Qt events

bool ViewerWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == LayoutVNC && e->type() == QEvent::Resize) {
        placeScrollBox();
        return false;
    }
    if (watched == ToolBar1 && (e->type() == QEvent::Enter || e->type() == QEvent::Leave)) {
        pointerOnToolbar_ = e->type() == QEvent::Enter;
        if (!pointerOnToolbar_) FToolbarMouseLeaveTime = clock_.now();
        return false;
    }
    if ((watched == Layout1 || watched == ScrollBox1->viewport()) && e->type() == QEvent::Leave) {
        Timer_edgePan->stop();
        return false;
    }
    if (watched == Panel_SendKey && e->type() == QEvent::Resize) {
        scaleSendKeyPanel();
        return false;
    }
    if (watched == Layout1 && e->type() == QEvent::Paint) {
        QPainter p(Layout1);
        Layout1Painting(p, static_cast<QPaintEvent*>(e)->region());
        return true;
    }
    if (watched == ListBox1 && e->type() == QEvent::KeyPress) {
        return ListBox1KeyDown(static_cast<QKeyEvent*>(e)->key());
    }
    if (watched == ListBox1 && e->type() == QEvent::KeyRelease) {
        return menuKeyRelease(static_cast<QKeyEvent*>(e)->key());
    }
    if (watched == cmbKeys && e->type() == QEvent::KeyRelease) {
        const QString t = static_cast<QKeyEvent*>(e)->text();
        if (!t.isEmpty() && t.at(0).isPrint()) sendKeyPanel_->cmbKeysKeyUp(t.at(0));
        return false;
    }
    if (watched == Edit1 && e->type() == QEvent::FocusIn) {
        Edit1Enter();
        return false;
    }
    if (watched == Memo1 && e->type() == QEvent::KeyRelease &&
        static_cast<QKeyEvent*>(e)->key() == Qt::Key_Backspace) {
        // The memo's text change already sent it.
        return true;
    }
    if (watched == Layout1 || watched == ScrollBox1->viewport()) {
        switch (e->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::MouseButtonRelease:
                return viewMouseEvent(watched, e);
            case QEvent::Wheel: {
                auto* we = static_cast<QWheelEvent*>(e);
                const int delta = we->angleDelta().y();
                if (delta != 0) ScrollBox1MouseWheel(we->modifiers(), delta);
                return true;  // the scroll box never scrolls by itself
            }
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TouchCancel:
                FormTouch(*static_cast<QTouchEvent*>(e));
                e->accept();
                return true;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void ViewerWindow::keyPressEvent(QKeyEvent* e) {
    if (!e->isAutoRepeat()) menuKeyDown_ = 0;
    FormKeyDown(*e);
    e->accept();
}

void ViewerWindow::keyReleaseEvent(QKeyEvent* e) {
    if (!menuKeyRelease(e->key())) FormKeyUp(*e);
    e->accept();
}

void ViewerWindow::focusOutEvent(QFocusEvent* e) {
    // Keys held while the focus went elsewhere come up where we cannot see them.
    keyboard_->focusLost();
    QWidget::focusOutEvent(e);
}

bool ViewerWindow::focusNextPrevChild(bool) {
    return false;
}

bool ViewerWindow::event(QEvent* e) {
    switch (e->type()) {
        case QEvent::WindowDeactivate:
            keyboard_->focusLost();
            leftForAnotherWindow_ = VncCanvas && VncCanvas->FImageChanged;
            break;
        case QEvent::WindowActivate:
            // Copied in another program and back here: the remote side may paste it by its
            // own means (a menu, the middle button), not only with our Ctrl+V.
            if (leftForAnotherWindow_ && VncCanvas && VncCanvas->FImageChanged)
                keyboard_->Action_capture_ctrl_vExecute();
            leftForAnotherWindow_ = false;
            break;
        default:
            break;
    }
    return QWidget::event(e);
}
