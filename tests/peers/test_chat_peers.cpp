// The chat window of a real viewer against the libvncserver test server and x11vnc: open, lines
// both ways (ASCII, accented, a line of exactly the largest message, one that must be split,
// a multi-byte character at the cut), close and finished, and the transcript kept while the
// window is closed and shown when it opens again.
#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include "chat/ChatWindow.h"
#include "peers/PeerServers.h"
#include "viewer/ViewerTestSupport.h"

namespace {

// The window frees itself once the event loop gets to its deferred delete.
bool Freed(const QPointer<QWidget>& w) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return w.isNull();
}

std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

class ChatPeers : public ViewerFixture {
protected:
    void SetUp() override {
        ViewerFixture::SetUp();
        installChatWindow();
    }
    void TearDown() override {
        ViewerFixture::TearDown();
        ViewerWindow::chatWindowFactory = nullptr;
        server.reset();
    }
    void connectTo(int port) {
        make(port);
        runUntilShown();
        ASSERT_TRUE(
            PumpUntil([&] { return v->session()->engine()->serverListedMessages(); }, 30000));
    }
    ChatWindow* chat() { return qobject_cast<ChatWindow*>(v->chatWindow().data()); }
    void openChat() {
        v->mnuChatClick();
        ASSERT_NE(chat(), nullptr);
        QApplication::processEvents();
        QEvent e(QEvent::WindowActivate);
        QApplication::sendEvent(chat(), &e);
    }
    void send(const std::string& utf8) {
        chat()->messageEdit->setPlainText(QString::fromStdString(utf8));
        chat()->sendMessage();
    }
    // The next chat line the test server reports ("open", "close", "finished" or hex text);
    // the UI keeps running while it waits.
    std::string nextChat() {
        std::string got;
        bool done = PumpUntil(
            [&] {
                try {
                    got = test->waitForLine("CHAT ", 1);
                    return true;
                } catch (const std::runtime_error&) {
                    return false;
                }
            },
            30000);
        return done ? got : "(none)";
    }
    // The session still answers: a full update comes back.
    bool alive() {
        int frames = v->session()->rectsDecoded(0) + v->session()->rectsDecoded(16) +
                     v->session()->rectsDecoded(5) + v->session()->rectsDecoded(6);
        v->session()->engine()->writeFullUpdateRequest(false);
        return PumpUntil([&] {
            int now = v->session()->rectsDecoded(0) + v->session()->rectsDecoded(16) +
                      v->session()->rectsDecoded(5) + v->session()->rectsDecoded(6);
            return now > frames;
        });
    }

    std::unique_ptr<PeerServer> server;
    TestVncServer* test = nullptr;
};

TEST_F(ChatPeers, TestServerLinesBothWaysInBothTextEncodings) {
    struct Case {
        const char* desktopName;
        bool utf8;
        const char* remote;  // as the chat names the remote side
    } cases[] = {{"pelorin test server", false, "PELORIN"}, {"anna@desk:1", true, "DESK"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktopName);
        TestVncServerOptions o;
        o.desktopName = c.desktopName;
        auto s = StartTestVncServer(o);
        test = s.get();
        server = std::move(s);
        connectTo(server->port());
        ASSERT_EQ(v->session()->engine()->desktopUnix(), c.utf8);
        openChat();
        EXPECT_EQ(nextChat(), "open");

        send("hello");
        EXPECT_EQ(nextChat(), Hex("hello\n"));
        send("caf\xC3\xA9 \xC3\xBC");
        EXPECT_EQ(nextChat(), c.utf8 ? Hex("caf\xC3\xA9 \xC3\xBC\n") : Hex("caf\xE9 \xFC\n"));
        // The largest message libvncserver takes: 4094 characters and the line feed.
        send(std::string(4094, 'x'));
        EXPECT_EQ(nextChat(), Hex(std::string(4094, 'x') + "\n"));
        // One more character: two messages.
        send(std::string(4095, 'y'));
        EXPECT_EQ(nextChat(), Hex(std::string(4094, 'y') + "\n"));
        EXPECT_EQ(nextChat(), Hex("y\n"));
        if (c.utf8) {
            // A two-byte character across the cut moves whole into the second message.
            send(std::string(4093, 'a') + "\xC3\xA9" + "b");
            EXPECT_EQ(nextChat(), Hex(std::string(4093, 'a') + "\n"));
            EXPECT_EQ(nextChat(), Hex("\xC3\xA9"
                                      "b\n"));
        }

        test->sendChat("hi admin");
        test->sendChat(c.utf8 ? "gr\xC3\xBC\xC3\x9F dich" : "plain");
        test->sendChat(std::string(4095, 'z'));
        ASSERT_TRUE(PumpUntil(
            [&] { return chat()->historyView->toPlainText().endsWith(QString(4095, 'z')); }));
        QString shown = chat()->historyView->toPlainText();
        const QString who = QString("<") + c.remote + ">: ";
        EXPECT_TRUE(shown.contains(who + "hi admin")) << shown.left(300).toStdString();
        if (c.utf8) {
            EXPECT_TRUE(shown.contains(who + QString::fromUtf8("gr\xC3\xBC\xC3\x9F dich")));
        }
        EXPECT_TRUE(shown.contains("<--------->: hello"));

        // Minimize and close: the chat stays open for the peer, the transcript is kept.
        chat()->minimizeChat();
        chat()->close();
        ASSERT_TRUE(PumpUntil([&] { return Freed(v->chatWindow()); }));
        test->sendChat("while closed");
        ASSERT_TRUE(PumpUntil([&] {
            return v->session()->chatTranscript().text.find(": while closed") != std::string::npos;
        }));
        openChat();
        EXPECT_EQ(nextChat(), "open");
        shown = chat()->historyView->toPlainText();
        EXPECT_TRUE(shown.contains("<--------->: hello"));
        EXPECT_TRUE(shown.endsWith(": while closed"));

        // Closed while in use: close and finished, the transcript goes.
        chat()->close();
        EXPECT_EQ(nextChat(), "close");
        EXPECT_EQ(nextChat(), "finished");
        EXPECT_TRUE(v->session()->chatTranscript().text.empty());
        EXPECT_TRUE(alive());
        EXPECT_EQ(v->sessionError(), "");
        v.reset();
        server.reset();
        test = nullptr;
    }
}

TEST_F(ChatPeers, X11vncTakesTheChatAndTheSessionGoesOn) {
    for (bool ultra : {false, true}) {
        SCOPED_TRACE(ultra ? "-ultrafilexfer" : "plain");
        X11vncOptions o;
        o.ultraFileXfer = ultra;
        server = StartX11vnc(o);
        connectTo(server->port());
        openChat();
        send("hello x11vnc");
        send(std::string(4095, 'y'));
        send("caf\xC3\xA9");
        chat()->close();
        ASSERT_TRUE(PumpUntil([&] { return Freed(v->chatWindow()); }));
        EXPECT_TRUE(alive()) << server->log();
        EXPECT_EQ(v->sessionError(), "");
        v.reset();
        server.reset();
    }
}

}  // namespace
