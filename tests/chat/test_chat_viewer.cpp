// The chat window inside a viewer session on a scripted desktop: the menu item offered only
// where the server takes chat, opening and reopening, lines both ways, the transcript while no
// window exists, the peer closing, and no input reaching the desktop while the window is in use.
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include "chat/ChatWindow.h"
#include "viewer/ViewerInputSupport.h"

namespace {

// The window frees itself once the event loop gets to its deferred delete.
bool Freed(const QPointer<QWidget>& w) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return w.isNull();
}

using inputtest::Ev;

const XKey KeyA{Qt::Key_A, "a", 38, 'a'};

class ViewerChat : public ViewerInput {
protected:
    void SetUp() override {
        ViewerInput::SetUp();
        installChatWindow();
    }
    void TearDown() override {
        ViewerInput::TearDown();
        ViewerWindow::chatWindowFactory = nullptr;
    }
    // A libvncserver-like desktop (it lists its messages) with the peer's chat script.
    void startChat(bool listsMessages = true) {
        Desktop desk;
        desk.name = "WORKPC (10.0.0.7)";
        desk.listsMessages = listsMessages;
        desk.after = [this](ScriptConn& c) {
            conn = &c;
            AnswerFullRequests(c, d);
        };
        d = desk;
        server = std::make_unique<ScriptedServer>([this](ScriptConn& c) { ServeDesktop(c, d); });
        make(server->port());
        runUntilShown();
        resizeTo(800, 600);
        v->keyScheme = NativeKeyScheme::Xkb;
        if (listsMessages) {
            ASSERT_TRUE(PumpUntil([&] { return v->session()->engine()->serverListedMessages(); }));
        }
        input();
    }
    // Chat messages the server received: the length field and the text.
    std::vector<std::pair<int32_t, std::string>> chats() {
        std::vector<std::pair<int32_t, std::string>> out;
        for (const SeenMsg& m : OfType(sent(), 11)) {
            int32_t n =
                int32_t(uint32_t(m.body[3]) << 24 | m.body[4] << 16 | m.body[5] << 8 | m.body[6]);
            out.push_back({n, std::string(m.body.begin() + 7, m.body.end())});
        }
        return out;
    }
    // The peer writes a chat message (n: a text's length, or -1/-2/-3 with no text).
    void peerSays(const std::string& text, int32_t code = 0) {
        Bytes b = {11, 0, 0, 0};
        int32_t n = code ? code : int32_t(text.size());
        for (int i = 3; i >= 0; i--) b.push_back(uint8_t(uint32_t(n) >> (8 * i)));
        b.insert(b.end(), text.begin(), text.end());
        conn->write(b);
    }
    ChatWindow* chat() { return qobject_cast<ChatWindow*>(v->chatWindow().data()); }
    void openChat() {
        v->btnMenuClick();
        ASSERT_TRUE(v->mnuChat->flags() & Qt::ItemIsEnabled);
        v->menuItemClick(v->mnuChat);
        ASSERT_NE(chat(), nullptr);
        QApplication::processEvents();
    }
    void activateChat() {
        QEvent e(QEvent::WindowActivate);
        QApplication::sendEvent(chat(), &e);
    }

    ScriptConn* conn = nullptr;
};

TEST_F(ViewerChat, NotOfferedWhereTheServerDoesNotTakeChat) {
    startChat(false);  // a plain server, like TigerVNC
    v->btnMenuClick();
    EXPECT_FALSE(v->mnuChat->flags() & Qt::ItemIsEnabled);
    v->mnuChatClick();
    EXPECT_EQ(v->chatWindow(), nullptr);
    input();
    EXPECT_TRUE(chats().empty());
}

TEST_F(ViewerChat, LinesBothWaysAndTheTranscriptWhileClosed) {
    startChat();
    openChat();
    ASSERT_TRUE(PumpUntil([&] { return chats().size() >= 1; }, 5000));
    EXPECT_EQ(chats()[0].first, -1);
    EXPECT_EQ(chat()->windowTitle(), "Chat with <WORKPC>");

    chat()->messageEdit->setPlainText("hello");
    chat()->sendMessage();
    ASSERT_TRUE(PumpUntil([&] { return chats().size() >= 2; }, 5000));
    EXPECT_EQ(chats()[1].second, "hello\n");

    peerSays("hi, admin \r\n");
    ASSERT_TRUE(PumpUntil(
        [&] { return chat()->historyView->toPlainText().endsWith("<WORKPC>: hi, admin"); }));

    // Minimized, then closed: the transcript stays, lines that come meanwhile join it.
    chat()->minimizeChat();
    chat()->close();
    ASSERT_TRUE(PumpUntil([&] { return Freed(v->chatWindow()); }));
    peerSays("still\nthere");
    ASSERT_TRUE(PumpUntil([&] {
        return v->session()->chatTranscript().text.find("<WORKPC>: still there") !=
               std::string::npos;
    }));
    openChat();
    QString shown = chat()->historyView->toPlainText();
    EXPECT_TRUE(shown.contains("<--------->: hello")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("<WORKPC>: hi, admin"));
    EXPECT_TRUE(shown.endsWith("<WORKPC>: still there"));
}

TEST_F(ViewerChat, ThePeerClosingClosesTheWindow) {
    startChat();
    openChat();
    activateChat();
    peerSays("", -2);
    ASSERT_TRUE(PumpUntil([&] { return Freed(v->chatWindow()); }));
    // It was in use, so it answers with close and finished.
    ASSERT_TRUE(PumpUntil([&] { return chats().size() >= 3; }, 5000));
    EXPECT_EQ(chats()[1].first, -2);
    EXPECT_EQ(chats()[2].first, -3);
    EXPECT_FALSE(v->chatWindowActive());
}

TEST_F(ViewerChat, NoInputReachesTheDesktopWhileTheWindowIsInUse) {
    startChat();
    openChat();
    activateChat();
    EXPECT_TRUE(v->chatWindowActive());
    tap(KeyA);
    move(view(), QPointF(10, 10));
    EXPECT_TRUE(input().empty());
    chat()->minimizeChat();
    EXPECT_FALSE(v->chatWindowActive());
    tap(KeyA);
    std::vector<Ev> after = input();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].keysym, uint32_t('a'));
}

TEST_F(ViewerChat, TheWindowGoesWithTheSession) {
    startChat();
    openChat();
    QPointer<QWidget> w = chat();
    v->closed = true;
    v->close();
    ASSERT_TRUE(PumpUntil([&] { return Freed(w); }));
}

}  // namespace
