/*
 * Runs a chat window over a ChatPeer. The RfbConnection constructor wraps the engine in an owned
 * RfbChatPeer and delegates to the peer constructor, which connects the buttons, the Escape
 * action, the Enter key filter and the on-screen keyboard signal. Every protocol call goes through
 * peer(), which returns null once the window is detached. chatAllowed() guards the chat messages
 * themselves. The in-use flag follows activation, minimizing and closing, and it is reported
 * through inUseChanged. The transcript is written back to the peer on minimize and cleared on
 * close while in use.
 */
#include "chat/ChatWindow.h"

#include <QAction>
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
const char* kTag = "ChatWindow";
// The message box's height; the history takes the rest of the window.
constexpr int kMessageHeight = 79;

// Spaces and control characters at both ends go; what is left is the line to send.
QString trimLine(const QString& s) {
    // b and e move inwards from both ends past any code point up to space. For example, "  hi\t"
    // gives b=2 and e=4, so the result is "hi"; an all-blank line gives an empty string.
    int b = 0, e = int(s.size());
    while (b < e && s[b].unicode() <= ' ') b++;
    while (e > b && s[e - 1].unicode() <= ' ') e--;
    return s.mid(b, e - b);
}
}  // namespace

void installChatWindow() {
    // Stores the factory in a static of ViewerWindow, replacing any factory installed before.
    ViewerWindow::chatWindowFactory = [](QWidget* owner, RfbConnection* rfb,
                                         ChatTranscript* transcript) -> QWidget* {
        return new ChatWindow(owner, rfb, transcript);
    };
}

ChatWindow::ChatWindow(QWidget* owner, RfbConnection* rfb, ChatTranscript* transcript)
    : ChatWindow(owner, static_cast<ChatPeer*>(nullptr)) {
    rfb_ = rfb;
    if (rfb) {
        rfbPeer_ = std::make_unique<RfbChatPeer>(rfb, transcript);
        peer_ = rfbPeer_.get();
    }
}

ChatWindow::ChatWindow(QWidget* owner, ChatPeer* peer)
    : QWidget(owner, Qt::Window), ui_(new Ui::ChatWindow), owner_(owner), peer_(peer) {
    ui_->setupUi(this);
    setObjectName(QString());  // each viewer has its own
    // Qt deletes the window once a close is accepted, so no one may keep a raw pointer to it after
    // closing.
    setAttribute(Qt::WA_DeleteOnClose);
    historyView = ui_->historyView;
    messageEdit = ui_->messageEdit;
    buttonColumn = ui_->buttonColumn;
    keyboardSpacer = ui_->keyboardSpacer;
    sendButton = ui_->sendButton;
    minimizeButton = ui_->minimizeButton;
    closeButton = ui_->closeButton;
    closeAction = new QAction("Close", this);
    closeAction->setObjectName("closeAction");
    // With WindowShortcut context, Escape closes the window whichever of its widgets has focus.
    closeAction->setShortcut(QKeySequence(Qt::Key_Escape));
    closeAction->setShortcutContext(Qt::WindowShortcut);
    addAction(closeAction);
    connect(closeAction, &QAction::triggered, this, [this] { close(); });
    connect(sendButton, &QPushButton::clicked, this, &ChatWindow::sendMessage);
    connect(minimizeButton, &QPushButton::clicked, this, &ChatWindow::minimizeChat);
    connect(closeButton, &QPushButton::clicked, this, [this] { close(); });
    connect(messageEdit, &QPlainTextEdit::textChanged, this, &ChatWindow::onMessageChanged);
    // The filter lets Enter in the message box send the message instead of inserting a line break.
    messageEdit->installEventFilter(this);
    if (QInputMethod* im = QGuiApplication::inputMethod()) {
        connect(im, &QInputMethod::visibleChanged, this, [this, im] {
            // Only the keyboard appearing is passed on, with its rectangle in global coordinates.
            if (im->isVisible()) onVirtualKeyboardShown(im->keyboardRectangle());
        });
    }
}

ChatWindow::~ChatWindow() {
    logLine('d', kTag, "destroyed");
    rfb_ = nullptr;
    peer_ = nullptr;
    delete ui_;
}

std::string ChatWindow::lineText(const std::string& who, const std::string& message) {
    return chatLineText(who, message);
}

std::string ChatWindow::remoteNameOf(const RfbConnection* rfb, int maxLength) {
    if (!rfb) return "REMOTE";
    return chatRemoteName(*rfb, maxLength);
}

ChatPeer* ChatWindow::peer() const {
    // The viewer's engine while the window still has it (null: no protocol calls).
    if (!rfbPeer_) return peer_;
    // While the window owns an RfbChatPeer, the answer follows rfb_. After detachAndClose clears
    // rfb_, no peer is returned. setRfb re-points the wrapper on every call.
    if (!rfb_) return nullptr;
    rfbPeer_->setRfb(rfb_);
    return rfbPeer_.get();
}

bool ChatWindow::chatAllowed() const {
    ChatPeer* p = peer();
    return p && p->chatAllowed();
}

std::string ChatWindow::remoteName(int maxLength) const {
    // Without a peer the name is "REMOTE".
    return peer() ? peer()->remoteName(maxLength) : remoteNameOf(nullptr, maxLength);
}

void ChatWindow::setInUse(bool on) {
    // Setting the same value again does nothing, so inUseChanged fires only on a real change.
    if (inUse_ == on) return;
    inUse_ = on;
    if (inUseChanged) inUseChanged(on);
}

// ---------------------------------------------------------------- show, activate, resize

void ChatWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Setup runs on the first show only. A later showNormal after minimizing does not resend
    // open-chat or reload the history.
    if (!shownOnce_) {
        shownOnce_ = true;
        onFirstShow();
    }
}

void ChatWindow::onFirstShow() {
    // The transcript name is requested with 20 and the title name with 0.
    remoteLineName = remoteName(20);
    localLineName = "---------";
    setWindowTitle(windowTitle() + " <" + QString::fromStdString(remoteName(0)) + ">");
    try {
        // Open-chat is sent only when the server takes chat. A failure is logged and the window
        // still opens.
        if (chatAllowed()) peer()->writeOpenChat();
    } catch (const std::exception& e) {
        logLine('e', kTag, std::string("open chat: ") + e.what());
    }
    // The history is refilled from the transcript kept outside the window, for example text saved
    // by an earlier minimize.
    if (peer()) historyView->setPlainText(QString::fromStdString(peer()->chatHistory()));
    historyView->verticalScrollBar()->setValue(historyView->verticalScrollBar()->maximum());
    hideKeyboard();
    centerForm(this);
}

bool ChatWindow::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) setInUse(true);
    return QWidget::event(e);
}

void ChatWindow::changeEvent(QEvent* e) {
    // Minimized by the window manager counts as the Minimize button's state change.
    if (e->type() == QEvent::WindowStateChange && isMinimized()) setInUse(false);
    QWidget::changeEvent(e);
}

void ChatWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    onResized();
}

void ChatWindow::onResized() {
    sendButton->setFocus();
    hideKeyboard();
    messageEdit->setFocus();
}

void ChatWindow::onVirtualKeyboardShown(const QRectF& bounds) {
    if (!isVisible() || !isActiveWindow() || ViewerWindow::isWine()) return;
    QPointF topLeft = mapFromGlobal(bounds.topLeft());
    QPointF bottomRight = mapFromGlobal(bounds.bottomRight());
    // The keyboard's height in window coordinates: global y from 600 to 900 gives 300.
    showKeyboard(roundHalfAway(bottomRight.y() - topLeft.y()));
}

void ChatWindow::showKeyboard(double height) {
    int room = int(roundHalfAway(height));
    // No room is made when the history is shorter than the keyboard or the spacer already has a
    // height. hideKeyboard setting the spacer back to 0 allows it again.
    if (historyView->height() < room || keyboardSpacer->maximumHeight() > 0) return;
    keyboardSpacer->setFixedHeight(room);
    // For example, with the history at 400 and the keyboard at 300, the spacer becomes 300 and the
    // history 100.
    historyView->setFixedHeight(historyView->height() - room);
    historyView->verticalScrollBar()->setValue(historyView->verticalScrollBar()->maximum());
}

void ChatWindow::hideKeyboard() {
    keyboardSpacer->setFixedHeight(0);
    // Before the window has a client height, the frame height stands in.
    int client = height() < 1 ? frameGeometry().height() : height();
    // History margins 5 and 5, the message box's 0 and 5.
    int h = client - 5 - 5 - kMessageHeight - 0 - 5;
    historyView->setFixedHeight(std::max(0, h));
}

// ---------------------------------------------------------------- lines

void ChatWindow::addLine(const std::string& who, const std::string& message) {
    // Any added line, sent or received, restores a minimized window.
    if (isMinimized()) showNormal();
    // The hundred-and-first line starts the history afresh.
    int lines = historyView->document()->isEmpty() ? 0 : historyView->document()->blockCount();
    if (lines >= 100) {
        historyView->setUpdatesEnabled(false);
        historyView->clear();
        historyView->setUpdatesEnabled(true);
    }
    historyView->appendPlainText(QString::fromStdString(lineText(who, message)));
    historyView->verticalScrollBar()->setValue(historyView->verticalScrollBar()->maximum());
}

void ChatWindow::remoteLineAdd(const std::string& text) {
    // remoteLineName is filled on the first show; before that, the name is asked from the peer
    // each time.
    addLine(remoteLineName.empty() ? remoteName(20) : remoteLineName, text);
}

void ChatWindow::closeByPeer() {
    close();
}

// Clearing both pointers first makes the close run without protocol calls: peer() returns null, so
// onClosing skips the writes and setChatClosed.
void ChatWindow::detachAndClose() {
    rfb_ = nullptr;
    peer_ = nullptr;
    close();
}

bool ChatWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == messageEdit && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            sendMessage();
            return true;  // consumed: no line break in the box
        }
    }
    return QWidget::eventFilter(watched, e);
}

void ChatWindow::onMessageChanged() {
    // A line break that came without a key (paste, on-screen keyboard) sends too.
    if (sending_ || ViewerWindow::isWine()) return;
    if (messageEdit->toPlainText().contains('\n')) sendMessage();
}

void ChatWindow::sendMessage() {
    if (sending_ || !messageEdit->isVisible()) return;
    // An empty box only takes focus; nothing is sent.
    if (messageEdit->toPlainText().isEmpty()) {
        messageEdit->setFocus();
        return;
    }
    sending_ = true;
    // Each line is trimmed and sent as its own message ending in "\n", and blank lines are
    // skipped. For example, "hi\n\n yo " sends "hi\n" and then "yo\n".
    const QStringList lines = messageEdit->toPlainText().split('\n');
    try {
        for (const QString& l : lines) {
            const QString text = trimLine(l);
            if (text.isEmpty()) continue;
            addLine(localLineName, text.toStdString());
            // The local line enters the transcript even when the server does not take chat.
            if (chatAllowed()) peer()->writeChatMessage(text.toStdString() + "\n");
        }
        messageEdit->hide();
        messageEdit->clear();
        messageEdit->show();
        messageEdit->setFocus();
        if (peer()) peer()->writeFullUpdateRequest(true);
    } catch (const std::exception& e) {
        logLine('e', kTag, std::string("Chat message not sent: ") + e.what());
        messageEdit->show();
    }
    sending_ = false;
}

// ---------------------------------------------------------------- minimize, close

void ChatWindow::minimizeChat() {
    // The owner is activated before minimizing so that focus returns to the viewer.
    if (owner_) owner_->activateWindow();
    showMinimized();
    setInUse(false);
    if (peer()) {
        try {
            peer()->writeFullUpdateRequest(true);
        } catch (const std::exception& e) {
            logLine('e', kTag, std::string("update request: ") + e.what());
        }
        // The transcript is saved to the peer so that a reopened window can show it again.
        peer()->chatHistory() = historyView->toPlainText().toStdString();
    }
}

void ChatWindow::closeEvent(QCloseEvent* e) {
    onClosing();
    e->accept();
}

void ChatWindow::onClosing() {
    // closing_ makes the teardown run once, even if close events repeat.
    if (closing_) return;
    closing_ = true;
    if (peer()) {
        try {
            // Only a window in use at close drops the transcript and sends close and finished. A
            // minimized window, which is no longer in use, keeps the saved transcript.
            if (inUse_) {
                peer()->chatHistory().clear();
                if (chatAllowed()) {
                    peer()->writeCloseChat();
                    peer()->writeFinishedChat();
                }
            }
            peer()->writeFullUpdateRequest(true);
        } catch (const std::exception& e) {
            // A failure is shown in an info box, and the close still goes on.
            showInfoBox(QString::fromStdString(e.what()));
        }
    }
    setInUse(false);
    hide();
    // The closed flag is set on the transcript after the window hides, while the peer is still
    // reachable.
    if (peer()) peer()->setChatClosed(true);
}
