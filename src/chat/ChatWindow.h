#pragma once
// The chat window of one viewer session: the transcript above, the line being typed below,
// Send, Minimize and Close beside it. Lines go to the server one chat message each; while the
// window is in use the viewer takes no input and the session asks for no screen updates, so
// every send, minimize and close asks for an update itself.
#include <QRectF>
#include <QWidget>
#include <memory>
#include <string>

#include "chat/ChatPeer.h"
#include "viewer/gui/ChatLink.h"

class QAction;
class QPlainTextEdit;
class QPushButton;
class RfbConnection;
namespace Ui {
class ChatWindow;
}

// Lets every viewer open this window from its "Chat" menu item.
void installChatWindow();

class ChatWindow : public QWidget, public ChatLink {
    Q_OBJECT
public:
    // owner: the viewer (parent form, activated on minimize); rfb: the session's engine and
    // transcript its chat transcript, not owned. The window frees itself when it closes.
    ChatWindow(QWidget* owner, RfbConnection* rfb, ChatTranscript* transcript);
    // The same window for another peer (the user side's companion channel); peer not owned.
    ChatWindow(QWidget* owner, ChatPeer* peer);
    ~ChatWindow() override;

    // A transcript line: "<" + who in upper case + ">: " + message.
    static std::string lineText(const std::string& who, const std::string& message);
    // The other party's name as the session's engine gives it; "REMOTE" without an engine.
    static std::string remoteNameOf(const RfbConnection* rfb, int maxLength);
    void addLine(const std::string& who, const std::string& message);
    // Makes room below the message box for an on-screen keyboard of that height.
    void showKeyboard(double height);
    void hideKeyboard();

    // ChatLink
    void remoteLineAdd(const std::string& text) override;
    void closeByPeer() override;
    void detachAndClose() override;

    // Sends every non-empty line of the message box, one chat message each.
    void sendMessage();
    // Back to the viewer; the chat stays open and keeps its transcript.
    void minimizeChat();
    void onVirtualKeyboardShown(const QRectF& bounds);

    // Active and not minimized: the viewer takes no input meanwhile.
    bool inUse() const { return inUse_; }

    // The names the transcript shows for the other party and for us.
    std::string remoteLineName;
    std::string localLineName;

    QPlainTextEdit* historyView = nullptr;
    QPlainTextEdit* messageEdit = nullptr;
    QWidget* buttonColumn = nullptr;
    QWidget* keyboardSpacer = nullptr;
    QPushButton* sendButton = nullptr;
    QPushButton* minimizeButton = nullptr;
    QPushButton* closeButton = nullptr;
    QAction* closeAction = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void onFirstShow();
    void onResized();
    void onClosing();
    void onMessageChanged();
    void setInUse(bool on);
    // The protocol calls, only when the server takes chat (a server that does not may end
    // the session on it); errors propagate.
    bool chatAllowed() const;

    std::string remoteName(int maxLength) const;
    ChatPeer* peer() const;

    Ui::ChatWindow* ui_;
    QWidget* owner_ = nullptr;
    RfbConnection* rfb_ = nullptr;
    std::unique_ptr<RfbChatPeer> rfbPeer_;
    ChatPeer* peer_ = nullptr;
    bool inUse_ = false;
    bool shownOnce_ = false;
    bool closing_ = false;
    bool sending_ = false;
};
