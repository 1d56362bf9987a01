#include "chat/ChatWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>

#include "common/Log.h"
#include "rfb/RfbConnection.h"
#include "ui/UiUtils.h"
#include "ui_ChatWindow.h"
#include "viewer/gui/ViewerWindow.h"

namespace {
// Spaces and control characters at both ends go; what is left is the line to send.
QString TrimLine(const QString& s) {
    int b = 0, e = int(s.size());
    while (b < e && s[b].unicode() <= ' ') b++;
    while (e > b && s[e - 1].unicode() <= ' ') e--;
    return s.mid(b, e - b);
}
}  // namespace

void InstallChatWindow() {
    ViewerWindow::chatWindowFactory = [](QWidget* owner, RfbConnection* rfb) -> QWidget* {
        return new ChatWindow(owner, rfb);
    };
}

ChatWindow::ChatWindow(QWidget* owner, RfbConnection* r)
    : ChatWindow(owner, static_cast<ChatPeer*>(nullptr)) {
    rfb = r;
    if (r) {
        rfbPeer_ = std::make_unique<RfbChatPeer>(r);
        peer_ = rfbPeer_.get();
    }
}

ChatWindow::ChatWindow(QWidget* owner, ChatPeer* peer)
    : QWidget(owner, Qt::Window), ui(new Ui::ChatWindow), owner_(owner), peer_(peer) {
    ui->setupUi(this);
    setObjectName(QString());  // each viewer has its own
    setAttribute(Qt::WA_DeleteOnClose);
    mmHistory = ui->mmHistory;
    mmMsg = ui->mmMsg;
    Layout_btn = ui->Layout_btn;
    Layout_kbd = ui->Layout_kbd;
    btnSend = ui->btnSend;
    btnMinimize = ui->btnMinimize;
    btnClose = ui->btnClose;
    ActionList1 = new QActionGroup(this);
    ActionList1->setObjectName("ActionList1");
    WindowClose1 = new QAction("Close", ActionList1);
    WindowClose1->setObjectName("WindowClose1");
    WindowClose1->setShortcut(QKeySequence(Qt::Key_Escape));
    WindowClose1->setShortcutContext(Qt::WindowShortcut);
    addAction(WindowClose1);
    connect(WindowClose1, &QAction::triggered, this, [this] { close(); });
    connect(btnSend, &QPushButton::clicked, this, &ChatWindow::btnSendClick);
    connect(btnMinimize, &QPushButton::clicked, this, &ChatWindow::btnMinimizeClick);
    connect(btnClose, &QPushButton::clicked, this, &ChatWindow::btnCloseClick);
    connect(mmMsg, &QPlainTextEdit::textChanged, this, &ChatWindow::mmMsgChangeTracking);
    mmMsg->installEventFilter(this);
    if (QInputMethod* im = QGuiApplication::inputMethod()) {
        connect(im, &QInputMethod::visibleChanged, this, [this, im] {
            if (im->isVisible())
                FormVirtualKeyboardShown(true, im->keyboardRectangle());
            else
                FormVirtualKeyboardHidden();
        });
    }
    // FormCreate
    Visi_ = false;
    msgHeight = 79;
}

ChatWindow::~ChatWindow() {
    // FormDestroy
    LogLine('d', TAG, "destroyed");
    rfb = nullptr;
    peer_ = nullptr;
    delete ui;
}

std::string ChatWindow::line_gene(const std::string& who, const std::string& msg) {
    return chatLineText(who, msg);
}

std::string ChatWindow::remote_name(const RfbConnection* r, int maxl) {
    if (!r) return "REMOTE";
    return chatRemoteName(*r, maxl);
}

ChatPeer* ChatWindow::peer() const {
    // The viewer's engine as the window's rfb field has it now (null: no protocol calls).
    if (!rfbPeer_) return peer_;
    if (!rfb) return nullptr;
    rfbPeer_->setRfb(rfb);
    return rfbPeer_.get();
}

bool ChatWindow::chatAllowed() const {
    ChatPeer* p = peer();
    return p && p->chatAllowed();
}

std::string ChatWindow::remoteName(int maxl) const {
    return peer() ? peer()->remoteName(maxl) : remote_name(nullptr, maxl);
}

void ChatWindow::setVisi(bool v) {
    if (Visi_ == v) return;
    Visi_ = v;
    if (inUseChanged) inUseChanged(v);
}

// ---------------------------------------------------------------- show, activate, resize

void ChatWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!shownOnce_) {
        shownOnce_ = true;
        FormShow();
    }
}

void ChatWindow::FormShow() {
    rname = remoteName(20);
    lname = "---------";
    setWindowTitle(windowTitle() + " <" + QString::fromStdString(remoteName(0)) + ">");
    try {
        if (chatAllowed()) peer()->writeOpenChat();
    } catch (const std::exception& e) {
        LogLine('e', TAG, std::string("open chat: ") + e.what());
    }
    if (peer()) mmHistory->setPlainText(QString::fromStdString(peer()->chatHistory()));
    mmHistory->verticalScrollBar()->setValue(mmHistory->verticalScrollBar()->maximum());
    HideKeyboard();
    CenterForm(this);
}

void ChatWindow::FormActivate() {
    setVisi(true);
}

bool ChatWindow::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) FormActivate();
    return QWidget::event(e);
}

void ChatWindow::changeEvent(QEvent* e) {
    // Minimized by the window manager counts as the Minimize button's state change.
    if (e->type() == QEvent::WindowStateChange && isMinimized()) setVisi(false);
    QWidget::changeEvent(e);
}

void ChatWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    FormResize();
}

void ChatWindow::FormResize() {
    btnSend->setFocus();
    HideKeyboard();
    mmMsg->setFocus();
}

void ChatWindow::FormVirtualKeyboardShown(bool visible, const QRectF& bounds) {
    if (!visible || !isVisible() || !isActiveWindow() || ViewerWindow::isWine()) return;
    QPointF topLeft = mapFromGlobal(bounds.topLeft());
    QPointF bottomRight = mapFromGlobal(bounds.bottomRight());
    FKBOffset = int(RoundHalfAway(bottomRight.y() - topLeft.y()));
    ShowKeyboard(FKBOffset);
}

void ChatWindow::ShowKeyboard(double offset) {
    int off = int(RoundHalfAway(offset));
    if (mmHistory->height() < off || Layout_kbd->maximumHeight() > 0) return;
    Layout_kbd->setFixedHeight(off);
    mmHistory->setFixedHeight(mmHistory->height() - off);
    mmHistory->verticalScrollBar()->setValue(mmHistory->verticalScrollBar()->maximum());
}

void ChatWindow::HideKeyboard() {
    Layout_kbd->setFixedHeight(0);
    int client = height() < 1 ? frameGeometry().height() : height();
    // History margins 5 and 5, the message box's 0 and 5.
    int h = client - 5 - 5 - int(msgHeight) - 0 - 5;
    mmHistory->setFixedHeight(std::max(0, h));
}

// ---------------------------------------------------------------- lines

void ChatWindow::line_add(const std::string& who, const std::string& msg) {
    if (isMinimized()) showNormal();
    // The hundred-and-first line starts the history afresh.
    int lines = mmHistory->document()->isEmpty() ? 0 : mmHistory->document()->blockCount();
    if (lines >= 100) {
        mmHistory->setUpdatesEnabled(false);
        mmHistory->clear();
        mmHistory->setUpdatesEnabled(true);
    }
    mmHistory->appendPlainText(QString::fromStdString(line_gene(who, msg)));
    mmHistory->verticalScrollBar()->setValue(mmHistory->verticalScrollBar()->maximum());
}

void ChatWindow::remoteLineAdd(const std::string& text) {
    line_add(rname.empty() ? remoteName(20) : rname, text);
}

void ChatWindow::closeByPeer() {
    close();
}

void ChatWindow::detachAndClose() {
    rfb = nullptr;
    peer_ = nullptr;
    close();
}

bool ChatWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == mmMsg && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            btnSendClick();
            return true;  // consumed: no line break in the box
        }
    }
    return QWidget::eventFilter(watched, e);
}

void ChatWindow::mmMsgChangeTracking() {
    // A line break that came without a key (paste, on-screen keyboard) sends too.
    if (sending_ || ViewerWindow::isWine()) return;
    if (mmMsg->toPlainText().contains('\n')) btnSendClick();
}

void ChatWindow::btnSendClick() {
    if (sending_ || !mmMsg->isVisible()) return;
    if (mmMsg->toPlainText().isEmpty()) {
        mmMsg->setFocus();
        return;
    }
    sending_ = true;
    const QStringList lines = mmMsg->toPlainText().split('\n');
    try {
        for (const QString& l : lines) {
            const QString text = TrimLine(l);
            if (text.isEmpty()) continue;
            line_add(lname, text.toStdString());
            if (chatAllowed()) peer()->writeChatMessage(text.toStdString() + "\n");
        }
        mmMsg->hide();
        mmMsg->clear();
        mmMsg->show();
        mmMsg->setFocus();
        if (peer()) peer()->writeFullUpdateRequest(true);
    } catch (const std::exception& e) {
        LogLine('e', TAG, std::string("Chat message not sent: ") + e.what());
        mmMsg->show();
    }
    sending_ = false;
}

// ---------------------------------------------------------------- minimize, close

void ChatWindow::btnMinimizeClick() {
    if (owner_) owner_->activateWindow();
    showMinimized();
    setVisi(false);
    if (peer()) {
        try {
            peer()->writeFullUpdateRequest(true);
        } catch (const std::exception& e) {
            LogLine('e', TAG, std::string("update request: ") + e.what());
        }
        peer()->chatHistory() = mmHistory->toPlainText().toStdString();
    }
}

void ChatWindow::btnCloseClick() {
    close();
}

void ChatWindow::closeEvent(QCloseEvent* e) {
    FormClose();
    e->accept();
}

void ChatWindow::FormClose() {
    if (closing_) return;
    closing_ = true;
    if (peer()) {
        try {
            if (Visi_) {
                peer()->chatHistory().clear();
                if (chatAllowed()) {
                    peer()->writeCloseChat();
                    peer()->writeFinishedChat();
                }
            }
            peer()->writeFullUpdateRequest(true);
        } catch (const std::exception& e) {
            mb_info(QString::fromStdString(e.what()));
        }
    }
    setVisi(false);
    hide();
    if (peer()) peer()->setChatClosed(true);
}
