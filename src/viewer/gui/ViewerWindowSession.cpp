// ViewerWindow's side of the session: connecting and reconnecting, the watchdog, what the
// session driver asks of the window, and the chat and file-transfer windows of the session.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "common/Log.h"
#include "ui/StatusWindow.h"
#include "ui/UiUtils.h"
#include "viewer/gui/ViewerWindow.h"

namespace {
void logv(const std::string& s) {
    logLine('d', "Viewer", s);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Session

void ViewerWindow::connectSession() {
    logv("viewer canvas create...");
    // A new canvas brings a new protocol engine; the old file-transfer side goes before it.
    dropFileTransfer();
    session_ = std::make_unique<SessionDriver>(this, &socket, clock_);
    if (fileTransferFactory)
        session_->fileTransferReader = [this] {
            if (auto l = fileTransferLink(true)) l->readMessage();
        };
    if (readTimeoutMs > 0) session_->readTimeoutMs = session_->handshakeTimeoutMs = readTimeoutMs;
    session_->partnerWaitMs = partnerWaitMs;
    logv("viewer canvas created");
    // A new session starts with no button or key held.
    vncInput_->pointerMask = 0;
    vncInput_->mouseScrollButton = 0;
    vncInput_->lastKeyDown = 0;
    session_->initialize(connection.get());
    logv("viewer canvas inited");
}

void ViewerWindow::takeSessionPointer() {
    // The session driver puts the pointer in the middle of a new framebuffer (or where the
    // server says it is); wheel keys and presets act there until the mouse moves.
    if (!session_) return;
    vncInput_->mouseX = session_->pointerPosition().x();
    vncInput_->mouseY = session_->pointerPosition().y();
}

void ViewerWindow::reconnectOrClose() {
    reconnectReq_ = false;
    logv("reconnect_check 1");
    if (!session_) return;
    logv("reconnect_check 2");
    int count = reconnectCount_;
    // A first connection that never reached the server is not retried.
    if (count <= 0 || (count == reconnectMax_ && !session_->engine())) {
        // Nothing more will come of this session: close once the status window is closed.
        closeReq_ = true;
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
    if (closed || !session_) return;  // disconnected while we waited

    QString cap = windowTitle();
    if (!cap.contains(" - reconnecting")) {
        while (!cap.isEmpty() && cap.back().isSpace()) cap.chop(1);
        cap += " - reconnecting";
    }
    cap += " ... " + QString::number(count);
    setWindowTitle(cap);
    reconnectCount_ = count - 1;

    if (session_->statusWindow()) {
        try {
            session_->statusWindow()->close();
        } catch (...) {
        }
    }
    try {
        auto old = std::move(session_);
        old.reset();
    } catch (...) {
    }
    connectSession();
}

std::unique_ptr<VncStatusWindow> ViewerWindow::createStatusWindow() {
    return std::make_unique<ViewerStatusWindow>();
}

bool ViewerWindow::askPassword(const std::string& text, std::string& password) {
    if (!promptForPassword || closed) return false;
    QInputDialog dlg;
    dlg.setObjectName("passwordPrompt");
    const QString where = QString::fromStdString(
        connection ? connection->address + ":" + std::to_string(connection->port) : std::string());
    dlg.setWindowTitle("VNC password - " + where);
    dlg.setLabelText(QString::fromStdString(text));
    showTextsPlain(&dlg);
    dlg.setTextEchoMode(QLineEdit::Password);
    dlg.setInputMode(QInputDialog::TextInput);
    if (dlg.exec() != QDialog::Accepted) return false;
    password = dlg.textValue().toStdString();
    return true;
}

void ViewerWindow::allowReconnects(int attempts) {
    reconnectMax_ = attempts;
    reconnectCount_ = attempts;
}

void ViewerWindow::setCloseReq() {
    closeReq_ = true;
}

void ViewerWindow::noteFailure(const std::string& text) {
    if (sessionError_.empty()) sessionError_ = text;
}

std::string ViewerWindow::sessionError() const {
    if (!sessionError_.empty()) return sessionError_;
    return session_ ? session_->failure() : std::string();
}

RfbConnection* ViewerWindow::engine() const {
    return session_ ? session_->engine() : nullptr;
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

void ViewerWindow::watchdogTick() {
    watchdogTimer->stop();
    auto restart = qScopeGuard([this] {
        if (!closed) watchdogTimer->start();
    });
    constexpr Clock::time_point never{};
    if (SessionDriver* c = session_.get()) {
        auto* status = dynamic_cast<ViewerStatusWindow*>(c->statusWindow());
        if (status && status->aborted()) {
            // The status window goes once the first picture is shown: a cancel before that is a
            // connection that never came about.
            if (c->failure().empty()) noteFailure("Connection cancelled.");
            c->closeConnection(true);
            closed = true;
            close();
            return;
        }
        // The first picture is on screen: the status window has done its job.
        if (c->imageChanged() && c->statusWindow()) {
            try {
                c->dropStatusWindow();
            } catch (...) {
            }
        }
        if (c->imageResized) {
            c->imageResized = false;
            takeSessionPointer();
            if (scaleMode == 2) scaleToFit();
        }

        const Clock::time_point lastRead = c->lastReadServerMsg;
        const Clock::time_point lastKaRecv = c->lastKeepAliveRecv;
        if (lastKaRecv == never) {
            // Only when no refresh is waiting for its answer: an unanswered one is the liveness
            // limit below, and asking again would reset it for ever.
            if (lastRead != never && olderThan(lastRead, kSilenceLimit) &&
                c->lastRefreshRequest.load() == never)
                mnuRefreshClick(true);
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
            closeReq_ = true;
            noteFailure(kNoAnswerText);
        }
        const Clock::time_point lastRefresh = c->lastRefreshRequest;
        if (lastRefresh != never && olderThan(lastRefresh, kSilenceLimit)) {
            logv("disconnected lastRefreshRequest");
            closeReq_ = true;
            noteFailure(kNoAnswerText);
        }
        if (c->isTaskCanceled) {
            logv("disconnected isTaskCanceled");
            closeReq_ = true;
        }
    }
    if (reconnectReq_) reconnectOrClose();
    if (closeReq_) {
        // The status window shows why; the user closes it first.
        if (session_ && session_->statusWindow() && !session_->statusWindow()->isClosed()) return;
        if (!closed && !closeAsked && session_ && session_->pixelFormatSent()) endedByPeer = true;
        closed = true;
        close();
    }
}

// ---------------------------------------------------------------------------------------------
// What the session driver asks of the window

ViewerWindowMetrics ViewerWindow::windowMetrics() {
    ViewerWindowMetrics m;
    syncLayout();
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    const double scale = displayScale();
    if (s) {
        // Qt measures in device-independent pixels; the sizing rule wants the screen in device
        // pixels and the window in independent ones.
        m.screenWidth = int(roundHalfAway(s->geometry().width() * scale));
        m.screenHeight = int(roundHalfAway(s->geometry().height() * scale));
        m.workAreaWidth = s->availableGeometry().width() * scale;
        m.workAreaHeight = s->availableGeometry().height() * scale;
    }
    m.scale = scale;
    m.clientWidth = width();
    m.clientHeight = height();
    QRect frame = frameGeometry();
    m.windowWidth = std::max(frame.width(), width());
    m.windowHeight = std::max(frame.height(), height());
    m.scrollBoxHeight = scrollArea->height();
    return m;
}

void ViewerWindow::applyInitialSize(int clientWidth, int clientHeight, const std::string& caption) {
    resize(std::max(clientWidth, 1), std::max(clientHeight, 1));
    centerForm(this);
    // A session by number is named by the partner's number first: an admin with several open
    // tells them apart by it, the desktop names are often alike.
    QString title = QString::fromStdString(caption);
    const QString id = connection ? QString::fromStdString(connection->repeaterId) : QString();
    if (!id.isEmpty()) {
        QString shown = id;
        if (id.size() == 9) shown = id.left(3) + ' ' + id.mid(3, 3) + ' ' + id.mid(6);
        title = shown + " - " + title;
    }
    setWindowTitle(title);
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
    if (all || framebufferSize.x() <= 0 || framebufferSize.y() <= 0) {
        desktopView->update();
        return;
    }
    // Only what changed is repainted and sent to the screen; at other scales a margin of one
    // pixel covers the smoothing.
    const double sx = desktopView->width() / framebufferSize.x(),
                 sy = desktopView->height() / framebufferSize.y();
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
    if (!region.isEmpty()) desktopView->update(region);
}

void ViewerWindow::showInfo(const std::string& text) {
    showInfoBox(QString::fromStdString(text));
}

void ViewerWindow::setClipboardText(const std::string& text) {
    const QString t = QString::fromStdString(text);
    runQueued([this, t] {
        // What came from the server is not sent back to it.
        keyboard_->lastClipboardText = t;
        setSystemClipboardText(t);
    });
}

void ViewerWindow::cursorShapeChanged() {
    if (!session_) return;
    QPoint hot;
    QImage shape;
    if (!session_->cursorShape(shape, hot)) return;
    // The remote shape is the local pointer over the picture, so only one cursor shows.
    QCursor cursor(Qt::BlankCursor);
    if (!shape.isNull()) cursor = QCursor(QPixmap::fromImage(shape), hot.x(), hot.y());
    desktopView->setCursor(cursor);
    scrollArea->viewport()->setCursor(cursor);
}

std::string ViewerWindow::chatHistoryLine(RfbConnection& rfb, const std::string& msg) {
    return chatLineText(chatRemoteName(rfb, 20), msg);
}

ChatWindowFactory ViewerWindow::chatWindowFactory;

ChatLink* ViewerWindow::chatLink() const {
    RfbConnection* r = engine();
    if (!chatWindow_ || (r && session_->chatTranscript().windowClosed)) return nullptr;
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
    bool offered = chatWindowFactory && r && r->serverAcceptsMessage(uint8_t(rfbTextChat));
    mnuChat->setFlags(offered ? mnuChat->flags() | Qt::ItemIsEnabled
                              : mnuChat->flags() & ~Qt::ItemIsEnabled);
}

// The chat and file-transfer windows: shown, restored and in front.
static void bringToFront(QWidget* w) {
    if (w->isVisible())
        w->raise();
    else
        w->show();
    if (w->isMinimized()) w->showNormal();
    w->activateWindow();
}

void ViewerWindow::mnuChatClick() {
    hideMenu();
    hideKeyboard();
    RfbConnection* r = engine();
    // A server that does not take chat may end the session on it.
    if (!r || !chatWindowFactory || !r->serverAcceptsMessage(uint8_t(rfbTextChat))) return;
    try {
        if (!chatLink()) {
            session_->chatTranscript().windowClosed = false;
            QWidget* w = chatWindowFactory(this, r, &session_->chatTranscript());
            auto* link = dynamic_cast<ChatLink*>(w);
            if (!link) {
                delete w;
                return;
            }
            link->inUseChanged = [this](bool inUse) { chatInUse_ = inUse; };
            showInTaskbar(w);
            w->setWindowState(w->windowState() & ~Qt::WindowFullScreen);
            chatWindow_ = w;
        }
        bringToFront(chatWindow_);
    } catch (...) {
        if (chatWindow_) delete chatWindow_.data();
        chatWindow_ = nullptr;
        chatInUse_ = false;
    }
}

FileTransferFactory ViewerWindow::fileTransferFactory;

std::shared_ptr<FileTransferLink> ViewerWindow::fileTransferLink(bool create) {
    std::lock_guard<std::mutex> g(fileTransferLock_);
    if (!fileTransferLink_ && create && fileTransferFactory) {
        if (RfbConnection* r = engine()) {
            fileTransferLink_ = fileTransferFactory(r);
            if (fileTransferLink_) {
                // The window's Visi flag; giving it up resumes the screen updates.
                QPointer<ViewerWindow> self(this);
                fileTransferLink_->inUseChanged = [this, self](bool inUse) {
                    fileTransferInUse_ = inUse;
                    if (!inUse && self && session_ && !closed) {
                        try {
                            session_->requestUpdate(true);
                        } catch (...) {
                        }
                    }
                };
            }
        }
    }
    return fileTransferLink_;
}

void ViewerWindow::dropFileTransfer() {
    // The link stops the window's tasks and frees it before the engine; a reader still running
    // on the session thread keeps its own reference until it returns.
    fileTransferWindow_ = nullptr;
    fileTransferInUse_ = false;
    std::shared_ptr<FileTransferLink> old;
    {
        std::lock_guard<std::mutex> g(fileTransferLock_);
        old = std::move(fileTransferLink_);
    }
    if (old) old->inUseChanged = nullptr;
    old.reset();
}

bool ViewerWindow::fileTransferRunning() {
    std::shared_ptr<FileTransferLink> l;
    {
        std::lock_guard<std::mutex> g(fileTransferLock_);
        l = fileTransferLink_;
    }
    return l && l->transferRunning();
}

void ViewerWindow::updateFileTransferItem() {
    RfbConnection* r = engine();
    bool offered = fileTransferFactory && r && r->serverAcceptsMessage(uint8_t(rfbFileTransfer));
    mnuFileTransfer->setFlags(offered ? mnuFileTransfer->flags() | Qt::ItemIsEnabled
                                      : mnuFileTransfer->flags() & ~Qt::ItemIsEnabled);
}

void ViewerWindow::mnuFileTransferClick() {
    hideMenu();
    hideKeyboard();
    RfbConnection* r = engine();
    // A server that does not take file transfer may end the session on it.
    if (!r || !fileTransferFactory || !r->serverAcceptsMessage(uint8_t(rfbFileTransfer))) return;
    try {
        if (!fileTransferWindow_) {
            auto link = fileTransferLink(true);
            if (!link) return;
            QWidget* w = link->createWindow(this);
            if (!w) return;
            showInTaskbar(w);
            w->setWindowState(w->windowState() & ~Qt::WindowFullScreen);
            fileTransferWindow_ = w;
        }
        bringToFront(fileTransferWindow_);
    } catch (...) {
        if (fileTransferWindow_) delete fileTransferWindow_.data();
        fileTransferWindow_ = nullptr;
        fileTransferInUse_ = false;
    }
}

// ---------------------------------------------------------------------------------------------
// Cross-thread calls of the session driver

void ViewerWindow::runSync(const std::function<void()>& fn) {
    runOnObjectThread(this, fn, true);
}

void ViewerWindow::runQueued(std::function<void()> fn) {
    runOnObjectThread(this, std::move(fn), false);
}
