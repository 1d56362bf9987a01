// A reconnect replaces the session's engine: the chat window of the old session goes with it,
// without protocol calls on the broken connection, so nothing it does later can reach the
// engine that is gone; the new session opens a chat window of its own.
#include <QListWidget>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <thread>

#include "chat/ChatWindow.h"
#include "viewer/ViewerInputSupport.h"

namespace {

class ChatReconnect : public ViewerInput {
protected:
    void SetUp() override {
        ViewerInput::SetUp();
        installChatWindow();
    }
    void TearDown() override {
        ViewerInput::TearDown();
        ViewerWindow::chatWindowFactory = nullptr;
    }
    ChatWindow* chat() { return qobject_cast<ChatWindow*>(v->chatWindow().data()); }
    void openChat() {
        v->btnMenuClick();
        ASSERT_TRUE(v->mnuChat->flags() & Qt::ItemIsEnabled);
        v->menuItemClick(v->mnuChat);
        ASSERT_NE(chat(), nullptr);
        QApplication::processEvents();
    }
};

TEST_F(ChatReconnect, TheChatWindowGoesWithTheOldSession) {
    std::atomic<bool> drop{false};
    // A libvncserver-like desktop (it lists its messages, chat among what it takes); the first
    // connection breaks when the test says so.
    d.listsMessages = true;
    d.name = "WORKPC (10.0.0.7)";
    server = std::make_unique<ScriptedServer>([&](ScriptConn& c) {
        Desktop desk = d;
        desk.after = [&, first = c.index() == 0](ScriptConn& cc) {
            if (!first) return AnswerFullRequests(cc, d);
            while (!drop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            cc.close();
        };
        ServeDesktop(c, desk);
    });
    make(server->port(), 3);
    runUntilShown();
    ASSERT_TRUE(PumpUntil([&] { return v->session()->engine()->serverListedMessages(); }));
    openChat();
    QPointer<ChatWindow> w = chat();

    drop = true;
    ASSERT_TRUE(PumpUntil([&] { return v->reConnectReq(); }));
    tick();  // the retry: the old session's windows go, then a new session
    ASSERT_TRUE(PumpUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return w.isNull();
    }));
    ASSERT_TRUE(PumpUntil([&] {
        return server->connections() >= 2 && v->session() && v->session()->imageChanged() &&
               v->session()->engine()->serverListedMessages();
    }));
    EXPECT_EQ(v->chatWindow(), nullptr);
    EXPECT_FALSE(v->chatWindowActive());
    openChat();
    EXPECT_NE(chat(), nullptr);
}

}  // namespace
