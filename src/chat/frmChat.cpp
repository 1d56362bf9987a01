/*
 * Runs a chat window over a TChatPeer. The TRfbProto constructor wraps the engine in an owned
 * TRfbChatPeer and delegates to the peer constructor, which wires the buttons, an Escape action in
 * an action group, the Enter key filter and the on-screen keyboard signal. Each protocol call goes
 * through peer(), which returns null once rfb or peer_ is cleared, and chat messages also need
 * chatAllowed(). Visi_ tracks whether the window is in use and is reported through inUseChanged.
 * The history goes back to the peer on minimize and is cleared on close while in use.
 */
#include "chat/frmChat.h"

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
#include "rfb/RfbProto.h"
#include "ui/UiUtils.h"
#include "ui_frmChat.h"
#include "viewer/gui/frmViewer.h"

namespace {
// Spaces and control characters at both ends go; what is left is the line to send.
QString TrimLine(const QString& s) {
    // b and e move inwards past code points up to space. For example, "\t ok " gives b=2 and e=4,
    // so the result is "ok"; a blank line gives an empty string.
    int b = 0, e = int(s.size());
    while (b < e && s[b].unicode() <= ' ') b++;
    while (e > b && s[e - 1].unicode() <= ' ') e--;
    return s.mid(b, e - b);
}
}  // namespace

void InstallChatWindow() {
    // Stores the factory in a static of TfrmViewer, replacing any earlier one. The peer made here
    // is given only the engine.
    TfrmViewer::chatWindowFactory = [](QWidget* owner, TRfbProto* rfb) -> QWidget* {
        return new TfrmChat(owner, rfb);
    };
}

TfrmChat::TfrmChat(QWidget* owner, TRfbProto* r)
    : TfrmChat(owner, static_cast<TChatPeer*>(nullptr)) {
    rfb = r;
    if (r) {
        rfbPeer_ = std::make_unique<TRfbChatPeer>(r);
        peer_ = rfbPeer_.get();
    }
}

TfrmChat::TfrmChat(QWidget* owner, TChatPeer* peer)
    : QWidget(owner, Qt::Window), ui(new Ui::frmChat), owner_(owner), peer_(peer) {
    ui->setupUi(this);
    setObjectName(QString());  // each viewer has its own
    // Qt deletes the window once a close is accepted, so nothing may hold it after closing.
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
    // The close action is owned by ActionList1 but added to the window, so Escape works whichever
    // of its widgets has focus.
    WindowClose1 = new QAction("Close", ActionList1);
    WindowClose1->setObjectName("WindowClose1");
    WindowClose1->setShortcut(QKeySequence(Qt::Key_Escape));
    WindowClose1->setShortcutContext(Qt::WindowShortcut);
    addAction(WindowClose1);
    connect(WindowClose1, &QAction::triggered, this, [this] { close(); });
    connect(btnSend, &QPushButton::clicked, this, &TfrmChat::btnSendClick);
    connect(btnMinimize, &QPushButton::clicked, this, &TfrmChat::btnMinimizeClick);
    connect(btnClose, &QPushButton::clicked, this, &TfrmChat::btnCloseClick);
    connect(mmMsg, &QPlainTextEdit::textChanged, this, &TfrmChat::mmMsgChangeTracking);
    // The filter turns Enter in the message box into a send.
    mmMsg->installEventFilter(this);
    if (QInputMethod* im = QGuiApplication::inputMethod()) {
        connect(im, &QInputMethod::visibleChanged, this, [this, im] {
            // The keyboard appearing makes room below the message box. Its hiding resets the
            // layout through FormVirtualKeyboardHidden.
            if (im->isVisible())
                FormVirtualKeyboardShown(true, im->keyboardRectangle());
            else
                FormVirtualKeyboardHidden();
        });
    }
    // FormCreate
    Visi_ = false;
    // msgHeight is the message box's height that HideKeyboard subtracts.
    msgHeight = 79;
}

TfrmChat::~TfrmChat() {
    // FormDestroy
    LogLine('d', TAG, "destroyed");
    rfb = nullptr;
    peer_ = nullptr;
    delete ui;
}

std::string TfrmChat::line_gene(const std::string& who, const std::string& msg) {
    return ChatLineText(who, msg);
}

std::string TfrmChat::remote_name(const TRfbProto* r, int maxl) {
    if (!r) return "REMOTE";
    return ChatRemoteName(*r, maxl);
}

TChatPeer* TfrmChat::peer() const {
    // The viewer's engine as the window's rfb field has it now (null: no protocol calls).
    if (!rfbPeer_) return peer_;
    // With an owned TRfbChatPeer, the answer follows the rfb field. After detachAndClose clears
    // it, no peer is returned. setRfb re-points the wrapper on each call.
    if (!rfb) return nullptr;
    rfbPeer_->setRfb(rfb);
    return rfbPeer_.get();
}

bool TfrmChat::chatAllowed() const {
    TChatPeer* p = peer();
    return p && p->chatAllowed();
}

std::string TfrmChat::remoteName(int maxl) const {
    // Without a peer the name is "REMOTE".
    return peer() ? peer()->remoteName(maxl) : remote_name(nullptr, maxl);
}

void TfrmChat::setVisi(bool v) {
    // A repeated value does not notify, so inUseChanged fires only on a change.
    if (Visi_ == v) return;
    Visi_ = v;
    if (inUseChanged) inUseChanged(v);
}

// ---------------------------------------------------------------- show, activate, resize

void TfrmChat::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // FormShow runs on the first show only, so restoring from minimized does not resend open-chat.
    if (!shownOnce_) {
        shownOnce_ = true;
        FormShow();
    }
}

void TfrmChat::FormShow() {
    rname = remoteName(20);
    lname = "---------";
    setWindowTitle(windowTitle() + " <" + QString::fromStdString(remoteName(0)) + ">");
    try {
        // Open-chat goes only to a server that takes chat. A failure is logged and the window
        // still opens.
        if (chatAllowed()) peer()->writeOpenChat();
    } catch (const std::exception& e) {
        LogLine('e', TAG, std::string("open chat: ") + e.what());
    }
    // The history is refilled from the transcript the peer kept, for example after a minimize.
    if (peer()) mmHistory->setPlainText(QString::fromStdString(peer()->chatHistory()));
    mmHistory->verticalScrollBar()->setValue(mmHistory->verticalScrollBar()->maximum());
    HideKeyboard();
    CenterForm(this);
}

void TfrmChat::FormActivate() {
    setVisi(true);
}

bool TfrmChat::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) FormActivate();
    return QWidget::event(e);
}

void TfrmChat::changeEvent(QEvent* e) {
    // Minimized by the window manager counts as the Minimize button's state change.
    if (e->type() == QEvent::WindowStateChange && isMinimized()) setVisi(false);
    QWidget::changeEvent(e);
}

void TfrmChat::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    FormResize();
}

void TfrmChat::FormResize() {
    btnSend->setFocus();
    HideKeyboard();
    mmMsg->setFocus();
}

void TfrmChat::FormVirtualKeyboardShown(bool visible, const QRectF& bounds) {
    if (!visible || !isVisible() || !isActiveWindow() || TfrmViewer::isWine()) return;
    QPointF topLeft = mapFromGlobal(bounds.topLeft());
    QPointF bottomRight = mapFromGlobal(bounds.bottomRight());
    // The keyboard's height in window coordinates is kept in FKBOffset: global y from 500 to 800
    // gives 300.
    FKBOffset = int(RoundHalfAway(bottomRight.y() - topLeft.y()));
    ShowKeyboard(FKBOffset);
}

void TfrmChat::ShowKeyboard(double offset) {
    int off = int(RoundHalfAway(offset));
    // No room is made when the history is shorter than the offset or the spacer already has a
    // height. HideKeyboard setting the spacer to 0 allows it again.
    if (mmHistory->height() < off || Layout_kbd->maximumHeight() > 0) return;
    Layout_kbd->setFixedHeight(off);
    // For example, with the history at 350 and an offset of 300, the spacer becomes 300 and the
    // history 50.
    mmHistory->setFixedHeight(mmHistory->height() - off);
    mmHistory->verticalScrollBar()->setValue(mmHistory->verticalScrollBar()->maximum());
}

void TfrmChat::HideKeyboard() {
    Layout_kbd->setFixedHeight(0);
    // Before the window has a client height, the frame height is used.
    int client = height() < 1 ? frameGeometry().height() : height();
    // History margins 5 and 5, the message box's 0 and 5.
    int h = client - 5 - 5 - int(msgHeight) - 0 - 5;
    mmHistory->setFixedHeight(std::max(0, h));
}

// ---------------------------------------------------------------- lines

void TfrmChat::line_add(const std::string& who, const std::string& msg) {
    // Any added line brings a minimized window back.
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

void TfrmChat::remoteLineAdd(const std::string& text) {
    // rname is set at first show; until then, the name comes from the peer.
    line_add(rname.empty() ? remoteName(20) : rname, text);
}

void TfrmChat::closeByPeer() {
    close();
}

void TfrmChat::detachAndClose() {
    // Clearing rfb and peer_ first makes FormClose skip every protocol call and setChatClosed.
    rfb = nullptr;
    peer_ = nullptr;
    close();
}

bool TfrmChat::eventFilter(QObject* watched, QEvent* e) {
    if (watched == mmMsg && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            btnSendClick();
            return true;  // consumed: no line break in the box
        }
    }
    return QWidget::eventFilter(watched, e);
}

void TfrmChat::mmMsgChangeTracking() {
    // A line break that came without a key (paste, on-screen keyboard) sends too.
    if (sending_ || TfrmViewer::isWine()) return;
    if (mmMsg->toPlainText().contains('\n')) btnSendClick();
}

void TfrmChat::btnSendClick() {
    if (sending_ || !mmMsg->isVisible()) return;
    if (mmMsg->toPlainText().isEmpty()) {
        mmMsg->setFocus();
        return;
    }
    sending_ = true;
    // Each non-blank line is trimmed and sent as its own message with "\n" added. For example, "
    // a\nb" sends "a\n" and then "b\n".
    const QStringList lines = mmMsg->toPlainText().split('\n');
    try {
        for (const QString& l : lines) {
            const QString text = TrimLine(l);
            if (text.isEmpty()) continue;
            // The local line enters the history even when the server does not take chat.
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

void TfrmChat::btnMinimizeClick() {
    // The owner is activated first so that focus goes back to the viewer.
    if (owner_) owner_->activateWindow();
    showMinimized();
    setVisi(false);
    if (peer()) {
        try {
            peer()->writeFullUpdateRequest(true);
        } catch (const std::exception& e) {
            LogLine('e', TAG, std::string("update request: ") + e.what());
        }
        // The history is saved to the peer for the next show of a window.
        peer()->chatHistory() = mmHistory->toPlainText().toStdString();
    }
}

void TfrmChat::btnCloseClick() {
    close();
}

void TfrmChat::closeEvent(QCloseEvent* e) {
    FormClose();
    e->accept();
}

void TfrmChat::FormClose() {
    // closing_ makes FormClose run once, even when close events repeat.
    if (closing_) return;
    closing_ = true;
    if (peer()) {
        try {
            // Only a window in use at close clears the transcript and sends close and finished. A
            // minimized one, no longer in use, keeps its saved history.
            if (Visi_) {
                peer()->chatHistory().clear();
                if (chatAllowed()) {
                    peer()->writeCloseChat();
                    peer()->writeFinishedChat();
                }
            }
            peer()->writeFullUpdateRequest(true);
        } catch (const std::exception& e) {
            // A failure is shown in an info box, and the close continues.
            mb_info(QString::fromStdString(e.what()));
        }
    }
    setVisi(false);
    hide();
    // The closed flag is set on the peer after hiding, while the peer is still reachable.
    if (peer()) peer()->setChatClosed(true);
}
