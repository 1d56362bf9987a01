#pragma once
// The user side's chat window: the admin's chat arrives through the companion channel and
// brings up the same chat window the viewer uses, whose answers go back the same way. The
// admin opening the chat, or a line from the admin, shows the window (made anew once the user
// closed it); the admin closing the chat closes it; the session's end takes it away.
#include <QObject>
#include <QPointer>

class QWidget;
class CompanionChat;
class ChatWindow;

class UserChat : public QObject {
    Q_OBJECT
public:
    // chat and owner are not owned; owner is the chat window's parent (may be null).
    UserChat(CompanionChat* chat, QWidget* owner, QObject* parent = nullptr);
    ~UserChat() override;
    // The window while it is open; null otherwise.
    ChatWindow* window() const;

private:
    ChatWindow* ensureWindow();

    CompanionChat* chat_;
    QWidget* owner_;
    QPointer<ChatWindow> window_;
};
