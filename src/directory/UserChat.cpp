/*
 * Relays the companion channel's chat events to one chat window. The window pointer is guarded,
 * and window() also reports no window while the channel says the chat is closed. ensureWindow
 * therefore builds a fresh window after the user closed the old one.
 */
#include "directory/UserChat.h"

#include <QWidget>

#include "chat/ChatWindow.h"
#include "directory/CompanionChat.h"

UserChat::UserChat(CompanionChat* chat, QWidget* owner, QObject* parent)
    : QObject(parent), chat_(chat), owner_(owner) {
    connect(chat, &CompanionChat::chatOpened, this, [this] { ensureWindow(); });
    connect(chat, &CompanionChat::lineReceived, this,
            [this](const QString& text) { ensureWindow()->remoteLineAdd(text.toStdString()); });
    connect(chat, &CompanionChat::chatClosedByPeer, this, [this] {
        if (ChatWindow* w = window()) w->closeByPeer();
    });
    connect(chat, &CompanionChat::sessionEnded, this, [this] {
        if (ChatWindow* w = window()) w->detachAndClose();
        chat_->chatHistory().clear();
    });
}

UserChat::~UserChat() {
    // The guarded pointer is null if the window was already destroyed, so only a live window is
    // detached and deleted.
    if (window_) {
        window_->detachAndClose();
        delete window_.data();
    }
}

ChatWindow* UserChat::window() const {
    if (!window_ || chat_->chatClosed()) return nullptr;
    return window_.data();
}

ChatWindow* UserChat::ensureWindow() {
    ChatWindow* w = window();
    if (!w) {
        // The closed flag is cleared first so that window() returns the new window from now on.
        chat_->setChatClosed(false);
        w = new ChatWindow(owner_, chat_);
        window_ = w;
    }
    // Shown, restored and in front: someone is writing to this person.
    if (w->isMinimized()) w->showNormal();
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}
