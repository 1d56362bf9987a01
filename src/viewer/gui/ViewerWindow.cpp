#include "viewer/gui/ViewerWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QInputDialog>
#include <QInputMethod>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QTouchEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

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
// Session

void ViewerWindow::Connect() {
    logv("viewer canvas create...");
    // A new canvas brings a new protocol engine; the old file-transfer side goes before it.
    dropFileTransfer();
    VncCanvas = std::make_unique<SessionDriver>(this, &sock, clock_);
    if (fileTransferFactory)
        VncCanvas->fileTransferReader = [this] {
            if (auto l = fileTransferLink(true)) l->readMessage();
        };
    if (readTimeoutMs > 0) VncCanvas->readTimeoutMs = VncCanvas->handshakeTimeoutMs = readTimeoutMs;
    logv("viewer canvas created");
    // A new session starts with no button or key held.
    vncInput_->pointerMask = 0;
    vncInput_->MouseScrollButton = 0;
    vncInput_->lastKeyDown = 0;
    VncCanvas->initializeVncCanvas(connection.get());
    logv("viewer canvas inited");
}

void ViewerWindow::takeSessionPointer() {
    // The session driver puts the pointer in the middle of a new framebuffer (or where the
    // server says it is); wheel keys and presets act there until the mouse moves.
    if (!VncCanvas) return;
    vncInput_->mouseX = VncCanvas->mouseX;
    vncInput_->mouseY = VncCanvas->mouseY;
}

void ViewerWindow::ReConnect_Check() {
    ReConnect_req = false;
    logv("reconnect_check 1");
    if (!VncCanvas) return;
    logv("reconnect_check 2");
    int count = ReConnectCount;
    // A first connection that never reached the server is not retried.
    if (count <= 0 || (count == ReConnectMax && !VncCanvas->rfb)) {
        // Nothing more will come of this session: close once the status window is closed.
        Close_req = true;
        return;
    }
    logv("reconnect_check 3");
    // The chat window and the transfer side work on the old session's engine, which goes with
    // its canvas: they must go first. A copy still running fails now rather than wait for the
    // retry; the chat goes without protocol calls on the broken connection.
    if (ChatLink* l = chatLink()) l->detachAndClose();
    chatWindow_ = nullptr;
    chatInUse_ = false;
    dropFileTransfer();
    waitProcessing(kReconnectWaitMs);
    if (FClosed || !VncCanvas) return;  // disconnected while we waited

    QString cap = windowTitle();
    if (!cap.contains(" - reconnecting")) {
        while (!cap.isEmpty() && cap.back().isSpace()) cap.chop(1);
        cap += " - reconnecting";
    }
    cap += " ... " + QString::number(count);
    setWindowTitle(cap);
    ReConnectCount = count - 1;

    if (VncCanvas->pd) {
        try {
            VncCanvas->pd->close();
        } catch (...) {
        }
    }
    try {
        auto old = std::move(VncCanvas);
        old.reset();
    } catch (...) {
    }
    Connect();
}

std::unique_ptr<VncStatusWindow> ViewerWindow::createStatusWindow() {
    return std::make_unique<ViewerStatusWindow>();
}

bool ViewerWindow::askPassword(const std::string& text, std::string& password) {
    if (!promptForPassword || FClosed) return false;
    QInputDialog dlg;
    dlg.setObjectName("PasswordPrompt");
    const QString where = QString::fromStdString(
        connection ? connection->Address + ":" + std::to_string(connection->Port) : std::string());
    dlg.setWindowTitle("VNC password - " + where);
    dlg.setLabelText(QString::fromStdString(text));
    dlg.setTextEchoMode(QLineEdit::Password);
    dlg.setInputMode(QInputDialog::TextInput);
    if (dlg.exec() != QDialog::Accepted) return false;
    password = dlg.textValue().toStdString();
    return true;
}

void ViewerWindow::setCloseReq() {
    Close_req = true;
}

void ViewerWindow::noteFailure(const std::string& text) {
    if (sessionError_.empty()) sessionError_ = text;
}

std::string ViewerWindow::sessionError() const {
    if (!sessionError_.empty()) return sessionError_;
    return VncCanvas ? VncCanvas->failure : std::string();
}

RfbConnection* ViewerWindow::engine() const {
    return VncCanvas ? VncCanvas->rfb.get() : nullptr;
}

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
// Watchdog

bool ViewerWindow::olderThan(Clock::time_point stamp, Clock::duration d) {
    return clock_.now() - stamp > d;
}

void ViewerWindow::waitProcessing(int ms) {
    const auto end = clock_.now() + std::chrono::milliseconds(ms);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        auto now = clock_.now();
        if (now >= end) break;
        clock_.sleep(std::min<Clock::duration>(std::chrono::milliseconds(25), end - now));
    }
}

void ViewerWindow::Tmr_scrTimer() {
    Tmr_scr->stop();
    auto restart = qScopeGuard([this] {
        if (!FClosed) Tmr_scr->start();
    });
    constexpr Clock::time_point never{};
    if (SessionDriver* c = VncCanvas.get()) {
        auto* status = dynamic_cast<ViewerStatusWindow*>(c->pd.get());
        if (status && status->aborted()) {
            // The status window goes once the first picture is shown: a cancel before that is a
            // connection that never came about.
            if (c->failure.empty()) noteFailure("Connection cancelled.");
            c->closeConnection(true);
            FClosed = true;
            close();
            return;
        }
        // The first picture is on screen: the status window has done its job.
        if (c->FImageChanged && c->pd) {
            try {
                c->pd.reset();
            } catch (...) {
            }
        }
        if (c->FImageResized) {
            c->FImageResized = false;
            takeSessionPointer();
            if (FScaleMode == 2) ScaleToFit();
        }

        const Clock::time_point lastRead = c->lastReadServerMsg;
        const Clock::time_point lastKaRecv = c->lastKeepAliveRecv;
        if (lastKaRecv == never) {
            // Only when no refresh is waiting for its answer: an unanswered one is the liveness
            // limit below, and asking again would reset it for ever.
            if (lastRead != never && olderThan(lastRead, kSilenceLimit) &&
                c->lastRefreshRequest.load() == never)
                mnuRefreshClic(true);
        } else {
            if (olderThan(c->lastKeepAliveSend, kSilenceLimit)) {
                c->sendKeepAlive();
                c->lastKeepAliveSend = clock_.now();
            }
            if (Clock::time_point(c->lastKeepAliveSend) - lastKaRecv > kSilenceLimit)
                logv("disconnected lastKeepAlive");
        }
        if (lastRead != never && olderThan(lastRead, kServerMsgLimit)) {
            logv("disconnected lastReadServerMsg");
            Close_req = true;
            noteFailure(kNoAnswerText);
        }
        const Clock::time_point lastRefresh = c->lastRefreshRequest;
        if (lastRefresh != never && olderThan(lastRefresh, kSilenceLimit)) {
            logv("disconnected lastRefreshRequest");
            Close_req = true;
            noteFailure(kNoAnswerText);
        }
        if (c->isTaskCanceled) {
            logv("disconnected isTaskCanceled");
            Close_req = true;
        }
    }
    if (ReConnect_req) ReConnect_Check();
    if (Close_req) {
        // The status window shows why; the user closes it first.
        if (VncCanvas && VncCanvas->pd && !VncCanvas->pd->isClosed()) return;
        FClosed = true;
        close();
    }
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

ViewerWindowMetrics ViewerWindow::windowMetrics() {
    ViewerWindowMetrics m;
    syncLayout();
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    const double scale = DisplayScale();
    if (s) {
        // Qt measures in device-independent pixels; the sizing rule wants the screen in device
        // pixels and the window in independent ones.
        m.screenWidth = int(RoundHalfAway(s->geometry().width() * scale));
        m.screenHeight = int(RoundHalfAway(s->geometry().height() * scale));
        m.workAreaWidth = s->availableGeometry().width() * scale;
        m.workAreaHeight = s->availableGeometry().height() * scale;
    }
    m.scale = scale;
    m.clientWidth = width();
    m.clientHeight = height();
    QRect frame = frameGeometry();
    m.windowWidth = std::max(frame.width(), width());
    m.windowHeight = std::max(frame.height(), height());
    m.scrollBoxHeight = ScrollBox1->height();
    return m;
}

void ViewerWindow::applyInitialSize(int clientWidth, int clientHeight, const std::string& caption) {
    resize(std::max(clientWidth, 1), std::max(clientHeight, 1));
    CenterForm(this);
    setWindowTitle(QString::fromStdString(caption));
}

bool ViewerWindow::isViewerVisible() {
    return isVisible();
}

void ViewerWindow::showViewer() {
    show();
    waitProcessing(200);
}

void ViewerWindow::frameDecoded(const std::vector<QRect>& rects, int fbWidth, int fbHeight) {
    std::lock_guard<std::mutex> g(damage_.lock);
    damage_.owed++;
    if (damage_.fbSize != QSize(fbWidth, fbHeight)) {
        // A new framebuffer: all of it is new.
        damage_.fbSize = QSize(fbWidth, fbHeight);
        damage_.rects.assign(1, QRect(0, 0, fbWidth, fbHeight));
        return;
    }
    // Many small rectangles cost more to track than to repaint their bounding box.
    constexpr size_t kMaxRects = 64;
    for (const QRect& r : rects) {
        if (damage_.rects.size() >= kMaxRects) {
            QRect all = r;
            for (const QRect& d : damage_.rects) all |= d;
            damage_.rects.assign(1, all);
        } else {
            damage_.rects.push_back(r);
        }
    }
}

void ViewerWindow::updateView() {
    std::vector<QRect> rects;
    bool all = true;
    {
        std::lock_guard<std::mutex> g(damage_.lock);
        if (damage_.owed > 0) {
            damage_.owed--;
            all = false;
            rects.swap(damage_.rects);
        }
    }
    if (all || FBitmapNorm.x() <= 0 || FBitmapNorm.y() <= 0) {
        Layout1->update();
        return;
    }
    // Only what changed is repainted and sent to the screen; at other scales a margin of one
    // pixel covers the smoothing.
    const double sx = Layout1->width() / FBitmapNorm.x(), sy = Layout1->height() / FBitmapNorm.y();
    const bool oneToOne = sx == 1 && sy == 1;
    QRegion region;
    for (const QRect& r : rects) {
        if (oneToOne) {
            region += r;
            continue;
        }
        const int x0 = int(std::floor(r.x() * sx)) - 1, y0 = int(std::floor(r.y() * sy)) - 1;
        const int x1 = int(std::ceil((r.x() + r.width()) * sx)) + 1;
        const int y1 = int(std::ceil((r.y() + r.height()) * sy)) + 1;
        region += QRect(x0, y0, x1 - x0, y1 - y0);
    }
    if (!region.isEmpty()) Layout1->update(region);
}

void ViewerWindow::showInfo(const std::string& text) {
    mb_info(QString::fromStdString(text));
}

void ViewerWindow::setClipboardText(const std::string& text) {
    const QString t = QString::fromStdString(text);
    runQueued([this, t] {
        // What came from the server is not sent back to it.
        keyboard_->FClipBoardText = t;
        SetClipboardText(t);
    });
}

void ViewerWindow::cursorShapeChanged() {
    if (!VncCanvas) return;
    QPoint hot;
    QImage shape;
    if (!VncCanvas->cursorShape(shape, hot)) return;
    // The remote shape is the local pointer over the picture, so only one cursor shows.
    QCursor cursor(Qt::BlankCursor);
    if (!shape.isNull()) cursor = QCursor(QPixmap::fromImage(shape), hot.x(), hot.y());
    Layout1->setCursor(cursor);
    ScrollBox1->viewport()->setCursor(cursor);
}

std::string ViewerWindow::chatHistoryLine(RfbConnection& rfb, const std::string& msg) {
    return ChatLineText(ChatRemoteName(rfb, 20), msg);
}

ChatWindowFactory ViewerWindow::chatWindowFactory;

ChatLink* ViewerWindow::chatLink() const {
    RfbConnection* r = engine();
    if (!chatWindow_ || (r && r->FChatClosed)) return nullptr;
    return dynamic_cast<ChatLink*>(chatWindow_.data());
}

void ViewerWindow::chatLineAdd(const std::string& msg) {
    if (ChatLink* l = chatLink()) l->remoteLineAdd(msg);
}

void ViewerWindow::chatClose() {
    if (ChatLink* l = chatLink()) l->closeByPeer();
}

void ViewerWindow::updateChatItem() {
    RfbConnection* r = engine();
    bool offered = chatWindowFactory && r && r->ServerAcceptsMessage(uint8_t(rfbTextChat));
    mnuChat->setFlags(offered ? mnuChat->flags() | Qt::ItemIsEnabled
                              : mnuChat->flags() & ~Qt::ItemIsEnabled);
}

// The chat and file-transfer windows: shown, restored and in front.
static void BringToFront(QWidget* w) {
    if (w->isVisible())
        w->raise();
    else
        w->show();
    if (w->isMinimized()) w->showNormal();
    w->activateWindow();
}

void ViewerWindow::mnuChatClic() {
    MultiView1_HideMaster();
    HideKeyboard();
    RfbConnection* r = engine();
    // A server that does not take chat may end the session on it.
    if (!r || !chatWindowFactory || !r->ServerAcceptsMessage(uint8_t(rfbTextChat))) return;
    try {
        if (!chatLink()) {
            r->FChatClosed = false;
            QWidget* w = chatWindowFactory(this, r);
            auto* link = dynamic_cast<ChatLink*>(w);
            if (!link) {
                delete w;
                return;
            }
            link->inUseChanged = [this](bool inUse) { chatInUse_ = inUse; };
            ShowInTaskbar(w);
            w->setWindowState(w->windowState() & ~Qt::WindowFullScreen);
            chatWindow_ = w;
        }
        BringToFront(chatWindow_);
    } catch (...) {
        if (chatWindow_) delete chatWindow_.data();
        chatWindow_ = nullptr;
        chatInUse_ = false;
    }
}

FileTransferFactory ViewerWindow::fileTransferFactory;

std::shared_ptr<FileTransferLink> ViewerWindow::fileTransferLink(bool create) {
    std::lock_guard<std::mutex> g(ftMutex_);
    if (!ftLink_ && create && fileTransferFactory) {
        if (RfbConnection* r = engine()) {
            ftLink_ = fileTransferFactory(r);
            if (ftLink_) {
                // The window's Visi flag; giving it up resumes the screen updates.
                QPointer<ViewerWindow> self(this);
                ftLink_->inUseChanged = [this, self](bool inUse) {
                    ftpInUse_ = inUse;
                    if (!inUse && self && VncCanvas && !FClosed) {
                        try {
                            VncCanvas->requestUpdate(true);
                        } catch (...) {
                        }
                    }
                };
            }
        }
    }
    return ftLink_;
}

void ViewerWindow::dropFileTransfer() {
    // The link stops the window's tasks and frees it before the engine; a reader still running
    // on the session thread keeps its own reference until it returns.
    fileTransferWindow_ = nullptr;
    ftpInUse_ = false;
    std::shared_ptr<FileTransferLink> old;
    {
        std::lock_guard<std::mutex> g(ftMutex_);
        old = std::move(ftLink_);
    }
    if (old) old->inUseChanged = nullptr;
    old.reset();
}

bool ViewerWindow::fileTransferRunning() {
    std::shared_ptr<FileTransferLink> l;
    {
        std::lock_guard<std::mutex> g(ftMutex_);
        l = ftLink_;
    }
    return l && l->transferRunning();
}

void ViewerWindow::updateFTPItem() {
    RfbConnection* r = engine();
    bool offered = fileTransferFactory && r && r->ServerAcceptsMessage(uint8_t(rfbFileTransfer));
    mnuFTP->setFlags(offered ? mnuFTP->flags() | Qt::ItemIsEnabled
                             : mnuFTP->flags() & ~Qt::ItemIsEnabled);
}

void ViewerWindow::mnuFTPClic() {
    MultiView1_HideMaster();
    HideKeyboard();
    RfbConnection* r = engine();
    // A server that does not take file transfer may end the session on it.
    if (!r || !fileTransferFactory || !r->ServerAcceptsMessage(uint8_t(rfbFileTransfer))) return;
    try {
        if (!fileTransferWindow_) {
            auto link = fileTransferLink(true);
            if (!link) return;
            QWidget* w = link->createWindow(this);
            if (!w) return;
            ShowInTaskbar(w);
            w->setWindowState(w->windowState() & ~Qt::WindowFullScreen);
            fileTransferWindow_ = w;
        }
        BringToFront(fileTransferWindow_);
    } catch (...) {
        if (fileTransferWindow_) delete fileTransferWindow_.data();
        fileTransferWindow_ = nullptr;
        ftpInUse_ = false;
    }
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
// Scaling

void ViewerWindow::ScaleToFit() {
    syncLayout();
    if (VncCanvas) {
        std::lock_guard<std::mutex> g(VncCanvas->framebufferLock());
        if (VncCanvas->BitmapData)
            FBitmapNorm =
                QPointF(VncCanvas->BitmapData->bitmapwidth, VncCanvas->BitmapData->bitmapheight);
    }
    double ratio = 1;
    const double bw = ScrollBox1->width(), bh = ScrollBox1->height();
    if (bw > 0 && bh > 0) ratio = std::max(FBitmapNorm.x() / bw, FBitmapNorm.y() / bh);
    if (!(ratio > 0)) ratio = 1;  // no framebuffer yet
    SetScale(1.0 / ratio);
    ScrollBox1->update();
}

void ViewerWindow::SetScale(double Value) {
    Value = std::clamp(Value, kMinScale, kMaxScale);
    const double old = FScaleBitMap;
    FScaleBitMap = Value;
    const double k = old != 0 ? Value / old : Value;
    const QPointF vp = viewportPosition();

    const QSize size(int(RoundHalfAway(FBitmapNorm.x() * FScaleBitMap)),
                     int(RoundHalfAway(FBitmapNorm.y() * FScaleBitMap)));
    Layout1->setUpdatesEnabled(false);
    Layout1->resize(size);
    Layout1->setUpdatesEnabled(true);
    // The scroll area would set its ranges only when the resize event arrives, which a hidden
    // window defers; the anchor below needs them now.
    const QSize view = ScrollBox1->viewport()->size();
    ScrollBox1->horizontalScrollBar()->setRange(0, std::max(0, size.width() - view.width()));
    ScrollBox1->verticalScrollBar()->setRange(0, std::max(0, size.height() - view.height()));

    const QPointF a = pointer_->scaleAnchor();
    setViewportPosition((vp + a) * k - a);
    pointer_->RemoteToLocalMousePos();
    Layout1->update();
}

QPointF ViewerWindow::viewportPosition() const {
    return QPointF(ScrollBox1->horizontalScrollBar()->value(),
                   ScrollBox1->verticalScrollBar()->value());
}

void ViewerWindow::setViewportPosition(QPointF p) {
    scrollAnimX_->stop();
    scrollAnimY_->stop();
    ScrollBox1->horizontalScrollBar()->setValue(int(RoundHalfAway(p.x())));
    ScrollBox1->verticalScrollBar()->setValue(int(RoundHalfAway(p.y())));
}

void ViewerWindow::scrollBy(double dx, double dy) {
    auto run = [](QPropertyAnimation* a, QScrollBar* bar, double d) {
        if (d == 0) return;
        int from = bar->value();
        int base = a->state() == QAbstractAnimation::Running ? a->endValue().toInt() : from;
        int to = std::clamp(int(RoundHalfAway(base + d)), bar->minimum(), bar->maximum());
        a->stop();
        a->setStartValue(from);
        a->setEndValue(to);
        a->start();
    };
    run(scrollAnimX_, ScrollBox1->horizontalScrollBar(), dx);
    run(scrollAnimY_, ScrollBox1->verticalScrollBar(), dy);
}

void ViewerWindow::Layout1Painting(QPainter& p, const QRegion& area) {
    if (VncCanvas && VncCanvas->repaintsEnabled) {
        // The decoders write under this lock, so a half-written block is never shown. The
        // bitmap itself is only replaced on this (UI) thread, so it cannot go away meanwhile.
        std::unique_lock<std::mutex> g(VncCanvas->framebufferLock());
        Framebuffer* bmp = VncCanvas->BitmapData.get();
        if (bmp && !bmp->mbitmap.isNull() && FBitmapNorm.x() > 0 && FBitmapNorm.y() > 0) {
            if (Layout1->width() == bmp->framebufferwidth &&
                Layout1->height() == bmp->framebufferheight &&
                FBitmapNorm == QPointF(bmp->framebufferwidth, bmp->framebufferheight)) {
                // One to one: the framebuffer's pixels go straight to the backing store, only
                // where the widget is being repainted, in bands of rows with the lock let go
                // in between: a large repaint (the first one maps the whole backing store)
                // must not hold the decoders up for its full length.
                p.setCompositionMode(QPainter::CompositionMode_Source);
                constexpr int kBandRows = 64;
                g.unlock();
                for (const QRect& r : area)
                    for (int y = r.top(); y <= r.bottom(); y += kBandRows) {
                        const QRect band(r.left(), y, r.width(),
                                         std::min(kBandRows, r.bottom() + 1 - y));
                        std::lock_guard<std::mutex> b(VncCanvas->framebufferLock());
                        p.drawImage(band.topLeft(), bmp->mbitmap, band);
                    }
                return;
            }
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            p.setOpacity(1);
            p.drawImage(QRectF(0, 0, Layout1->width(), Layout1->height()), bmp->mbitmap,
                        QRectF(0, 0, FBitmapNorm.x(), FBitmapNorm.y()));
            return;
        }
    }
    for (const QRect& r : area) p.fillRect(r, QColor(48, 48, 48));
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

void ViewerWindow::panViewByTouch(const QTouchEvent& e) {
    const PointerInput& p = *pointer_;
    if (p.InputMode() != 0 || !p.FPan || p.FTouchCnt != 1 || p.FGestureWheelWas || p.FGestureZoom ||
        e.points().size() != 1) {
        panLast_.reset();
        return;
    }
    // In direct mode one finger moves the picture; the pointer input only notes the pan.
    const QPointF g = e.points().front().globalPosition();
    if (panLast_) setViewportPosition(viewportPosition() - (g - *panLast_));
    panLast_ = g;
}

QPointF ViewerWindow::edgePanStep() const {
    // Only the pointer of direct mode over a picture larger than the view pans at the edges.
    if (pointer_->InputMode() != 0 || dragScrolling_ || Close_Question) return {};
    const QSize view = ScrollBox1->viewport()->size();
    const QScrollBar* h = ScrollBox1->horizontalScrollBar();
    const QScrollBar* v = ScrollBox1->verticalScrollBar();
    auto axis = [](double p, int size, int value, int max) {
        const double zone = kEdgePanZone;
        if (p < zone && value > 0) return -kEdgePanMaxStep * (zone - std::max(0.0, p)) / zone;
        const double fromEnd = size - 1 - p;
        if (fromEnd < zone && value < max)
            return kEdgePanMaxStep * (zone - std::max(0.0, fromEnd)) / zone;
        return 0.0;
    };
    const QPointF p = edgePanPos_;
    if (p.x() < 0 || p.y() < 0 || p.x() >= view.width() || p.y() >= view.height()) return {};
    return QPointF(axis(p.x(), view.width(), h->value(), h->maximum()),
                   axis(p.y(), view.height(), v->value(), v->maximum()));
}

void ViewerWindow::Timer_edgePanTimer() {
    const QPointF step = edgePanStep();
    if (step.isNull() || !isVisible()) {
        Timer_edgePan->stop();
        return;
    }
    // The view moves under the resting pointer: the remote pointer follows what is under it.
    setViewportPosition(viewportPosition() +
                        QPointF(std::ceil(std::abs(step.x())) * (step.x() < 0 ? -1 : 1),
                                std::ceil(std::abs(step.y())) * (step.y() < 0 ? -1 : 1)));
    ScrollBox1MouseMove(edgePanModifiers_, edgePanPos_);
}

void ViewerWindow::Timer_touchTimer() {
    pointer_->touchTick();
}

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

// ---- keyboard ----

void ViewerWindow::FormKeyDown(const QKeyEvent& e) {
    keyboard_->keyPress(QtKeyDataOf(e), keyScheme);
}

void ViewerWindow::FormKeyUp(const QKeyEvent& e) {
    keyboard_->keyRelease(QtKeyDataOf(e), keyScheme);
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
// Cross-thread calls of the session driver

void ViewerWindow::runSync(const std::function<void()>& fn) {
    RunOnObjectThread(this, fn, true);
}

void ViewerWindow::runQueued(std::function<void()> fn) {
    RunOnObjectThread(this, std::move(fn), false);
}
