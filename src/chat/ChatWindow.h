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
class QActionGroup;
class QPlainTextEdit;
class QPushButton;
class RfbConnection;
namespace Ui {
class ChatWindow;
}

// Lets every viewer open this window from its "Chat" menu item.
void InstallChatWindow();

class ChatWindow : public QWidget, public ChatLink {
    Q_OBJECT
public:
    // owner: the viewer (parent form, activated on minimize); rfb: the session's engine and
    // transcript its chat transcript, not owned. The window frees itself when it closes.
    ChatWindow(QWidget* owner, RfbConnection* rfb, ChatTranscript* transcript);
    // The same window for another peer (the user side's companion channel); peer not owned.
    ChatWindow(QWidget* owner, ChatPeer* peer);
    ~ChatWindow() override;

    static std::string line_gene(const std::string& who, const std::string& msg);
    static std::string remote_name(const RfbConnection* rfb, int maxl);
    void line_add(const std::string& who, const std::string& msg);
    void ShowKeyboard(double offset);
    void HideKeyboard();

    // ChatLink
    void remoteLineAdd(const std::string& text) override;
    void closeByPeer() override;
    void detachAndClose() override;

    void btnSendClick();
    void btnMinimizeClick();
    void btnCloseClick();
    void FormVirtualKeyboardShown(bool visible, const QRectF& bounds);
    void FormVirtualKeyboardHidden() {}

    bool Visi() const { return Visi_; }

    int FKBOffset = 0;
    float msgHeight = 79;
    std::string rname;
    std::string lname;
    RfbConnection* rfb = nullptr;
    const std::string TAG = "ChatWindow";

    QPlainTextEdit* mmHistory = nullptr;
    QPlainTextEdit* mmMsg = nullptr;
    QWidget* Layout_btn = nullptr;
    QWidget* Layout_kbd = nullptr;
    QPushButton* btnSend = nullptr;
    QPushButton* btnMinimize = nullptr;
    QPushButton* btnClose = nullptr;
    QActionGroup* ActionList1 = nullptr;
    QAction* WindowClose1 = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void FormShow();
    void FormActivate();
    void FormResize();
    void FormClose();
    void mmMsgChangeTracking();
    void setVisi(bool v);
    // The protocol calls, only when the server takes chat (a server that does not may end
    // the session on it); errors propagate.
    bool chatAllowed() const;

    std::string remoteName(int maxl) const;
    ChatPeer* peer() const;

    Ui::ChatWindow* ui;
    QWidget* owner_ = nullptr;
    std::unique_ptr<RfbChatPeer> rfbPeer_;
    ChatPeer* peer_ = nullptr;
    bool Visi_ = false;
    bool shownOnce_ = false;
    bool closing_ = false;
    bool sending_ = false;
};
