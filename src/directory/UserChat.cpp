#include "directory/UserChat.h"

#include <QWidget>

#include "chat/frmChat.h"
#include "directory/CompanionChat.h"

TUserChat::TUserChat(TCompanionChat* chat, QWidget* owner, QObject* parent)
    : QObject(parent), chat_(chat), owner_(owner) {
    connect(chat, &TCompanionChat::chatOpened, this, [this] { ensureWindow(); });
    connect(chat, &TCompanionChat::lineReceived, this,
            [this](const QString& text) { ensureWindow()->remoteLineAdd(text.toStdString()); });
    connect(chat, &TCompanionChat::chatClosedByPeer, this, [this] {
        if (TfrmChat* w = window()) w->closeByPeer();
    });
    connect(chat, &TCompanionChat::sessionEnded, this, [this] {
        if (TfrmChat* w = window()) w->detachAndClose();
        chat_->chatHistory().clear();
    });
}

TUserChat::~TUserChat() {
    if (window_) {
        window_->detachAndClose();
        delete window_.data();
    }
}

TfrmChat* TUserChat::window() const {
    if (!window_ || chat_->chatClosed()) return nullptr;
    return window_.data();
}

TfrmChat* TUserChat::ensureWindow() {
    TfrmChat* w = window();
    if (!w) {
        chat_->setChatClosed(false);
        w = new TfrmChat(owner_, chat_);
        window_ = w;
    }
    // Shown, restored and in front: someone is writing to this person.
    if (w->isMinimized()) w->showNormal();
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}
