// The chat window on its own, over an engine that writes into memory: the line rules (format,
// trimming, one message per line, the 100-line limit), minimize and close with the transcript,
// Esc, the names, and that nothing of type 11 goes to a server that does not take chat.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "chat/ChatWindow.h"
#include "rfb/MemoryIo.h"
#include "rfb/RfbConnection.h"

namespace {

struct Sent {
    int32_t code;      // the length field: a text length, or -1/-2/-3
    std::string text;  // for text messages
};

// Engine writing into memory, taken to be an UltraVNC 3.6 server unless told otherwise.
class ChatWindowTest : public ::testing::Test {
protected:
    // Server version 3.6 is what the window takes for a server that takes chat; the last test
    // raises the minor number to 8 to get a server that does not.
    void SetUp() override {
        rfb.changeServerInfo([&](ServerInfo& info) {
            info.serverMajor = 3;
            info.serverMinor = 6;
            info.desktopName = "WORKPC (10.0.0.7)";
        });
        rfb.setFramebufferSize(64, 48);
    }
    void TearDown() override {
        // The QPointer turns null once the window has freed itself, so only a window still alive
        // at the end of a test is deleted here.
        if (w) delete w.data();
    }
    ChatWindow& open() {
        // The transcript is a fixture member, so it outlives the window and can be checked after
        // the window is gone.
        w = new ChatWindow(nullptr, &rfb, &transcript);
        w->show();
        // Processing events lets the work done on showing run; that is where the open message
        // (code -1) gets written, as the first test checks.
        QApplication::processEvents();
        return *w;
    }
    // Chat messages written so far (update requests counted apart).
    std::vector<Sent> chats() {
        std::vector<Sent> out;
        const Bytes& b = io.written;
        // Reset on every call, so the count always belongs to the latest parse.
        updates = 0;
        for (size_t i = 0; i < b.size();) {
            // Type 3 is the RFB framebuffer update request, always ten bytes long; its second byte
            // is the incremental flag, and only incremental requests are counted.
            if (b[i] == 3) {
                updates += b[i + 1] == 1 ? 1 : 0;
                i += 10;
            } else if (b[i] == 11) {
                // A chat message has an eight-byte header: the type, three padding bytes, then a
                // big-endian 32-bit length. For "hello\n" the length is 6, the text is bytes i+8
                // to i+14, and parsing moves on by 14.
                int32_t n =
                    int32_t(uint32_t(b[i + 4]) << 24 | b[i + 5] << 16 | b[i + 6] << 8 | b[i + 7]);
                // The negative codes -1, -2 and -3 carry no text, so they take zero bytes after
                // the header.
                size_t len = n > 0 ? size_t(n) : 0;
                out.push_back(
                    {n, std::string(b.begin() + long(i + 8), b.begin() + long(i + 8 + len))});
                i += 8 + len;
            } else {
                // After an unknown type the message boundaries are lost, so parsing stops instead
                // of reading garbage.
                ADD_FAILURE() << "unexpected message " << int(b[i]);
                break;
            }
        }
        return out;
    }
    void activate() {
        QEvent e(QEvent::WindowActivate);
        QApplication::sendEvent(w, &e);
    }
    void type(const QString& text) {
        w->messageEdit->setFocus();
        QTest::keyClicks(w->messageEdit, text);
    }
    void enter() { QTest::keyClick(w->messageEdit, Qt::Key_Return); }
    // Splitting on '\n' means a transcript that starts with a line break gives an empty first
    // entry. Only the last entries are reliable.
    QStringList history() { return w->historyView->toPlainText().split('\n'); }

    // Nothing is queued for reading; everything the connection sends collects in io.written.
    MemoryIo io{Bytes()};
    RfbConnection rfb{&io};
    ChatTranscript transcript;
    QPointer<ChatWindow> w;
    int updates = 0;
};

// The title uses the nickname, while the name on remote lines still comes from the desktop name.
// The local name is the fixed run of dashes.
TEST_F(ChatWindowTest, ShowingOpensTheChatAndShowsTheTranscript) {
    rfb.setNickname("Reception");
    transcript.text = "\n<WORKPC>: earlier";
    ChatWindow& c = open();
    EXPECT_EQ(c.windowTitle(), "Chat with <Reception>");
    EXPECT_EQ(c.remoteLineName, "WORKPC");
    EXPECT_EQ(c.localLineName, "---------");
    EXPECT_EQ(c.historyView->toPlainText(), "\n<WORKPC>: earlier");
    ASSERT_EQ(chats().size(), 1u);
    EXPECT_EQ(chats()[0].code, -1);
    for (const char* name : {"historyView", "messageEdit", "buttonColumn", "keyboardSpacer",
                             "sendButton", "minimizeButton", "closeButton"})
        EXPECT_NE(c.findChild<QWidget*>(name), nullptr) << name;
    EXPECT_EQ(c.sendButton->text(), "Send");
    EXPECT_EQ(c.minimizeButton->text(), "Minimize");
    EXPECT_EQ(c.closeButton->text(), "Close");
}

// The leading tab and space, the trailing space and the control character are all trimmed. The
// sent text gets a '\n' added, and one incremental update request follows the message.
TEST_F(ChatWindowTest, EnterSendsTheTrimmedLineAndEmptiesTheBox) {
    ChatWindow& c = open();
    c.messageEdit->setPlainText(QString("\t hello there ") + QChar(1));
    enter();
    std::vector<Sent> s = chats();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].text, "hello there\n");
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(history().last(), "<--------->: hello there");
    EXPECT_TRUE(c.messageEdit->toPlainText().isEmpty());
    // In a run without a focused window the focus widget can be null, so the check accepts that as
    // well.
    EXPECT_TRUE(c.messageEdit->hasFocus() || !QApplication::focusWidget());
}

// Setting text that contains line breaks sends right away. The whitespace-only middle line is
// dropped, so three messages result: the open message, "first" and "third".
TEST_F(ChatWindowTest, EachNonEmptyLineOfAPasteIsItsOwnMessage) {
    ChatWindow& c = open();
    c.messageEdit->setPlainText("first\n   \nthird");  // a paste: the line break sends at once
    std::vector<Sent> s = chats();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].text, "first\n");
    EXPECT_EQ(s[2].text, "third\n");
    QStringList h = history();
    ASSERT_GE(h.size(), 2);
    EXPECT_EQ(h[h.size() - 2], "<--------->: first");
    EXPECT_EQ(h.last(), "<--------->: third");
}

TEST_F(ChatWindowTest, EnterInAnEmptyBoxSendsNothing) {
    open();
    enter();
    type("   ");
    enter();
    EXPECT_EQ(chats().size(), 1u);  // the open message only
}

// Names are upper-cased on each line. Once 100 blocks are shown, the next line clears the view and
// starts it with that line alone.
TEST_F(ChatWindowTest, TheHundredAndFirstLineStartsTheHistoryAfresh) {
    ChatWindow& c = open();
    for (int i = 1; i <= 100; i++) c.addLine("peer", "line " + std::to_string(i));
    EXPECT_EQ(c.historyView->document()->blockCount(), 100);
    c.addLine("peer", "one more");
    EXPECT_EQ(c.historyView->toPlainText(), "<PEER>: one more");
}

// An empty text gives an empty line, not a name with nothing after it.
TEST_F(ChatWindowTest, LinesAndNames) {
    EXPECT_EQ(ChatWindow::lineText("host", "hi"), "<HOST>: hi");
    EXPECT_EQ(ChatWindow::lineText("host", ""), "");
    struct Case {
        std::string desktop, nick;
        int maxl;
        std::string name;
    } cases[] = {
        {"WORKPC (10.0.0.7)", "", 20, "WORKPC"},
        {"anna@laptop.example.org:1", "", 20, "LAPTOP"},
        {"anna@laptop.example.org:1", "Front desk", 20, "LAPTOP"},
        {"anna@laptop.example.org:1", "Front desk", 0, "Front desk"},
        {"server:1", "", 0, "SERVER"},
        {"", "", 20, "REMOTE"},
        {" leading space", "", 20, " LEADING SPACE"},
        {"averyveryverylongcomputername here", "", 20, "averyveryverylongcom"},
    };
    // The table pins the naming rules. The first word is taken, or the host part between '@' and
    // the first dot, upper-cased. A limit of 0 lets a nickname win. An empty name gives REMOTE. A
    // name starting with a space is kept whole. A long name is cut to 20 characters without
    // upper-casing.
    for (const Case& c : cases) {
        rfb.changeServerInfo([&](ServerInfo& info) { info.desktopName = c.desktop; });
        rfb.setNickname(c.nick);
        EXPECT_EQ(ChatWindow::remoteNameOf(&rfb, c.maxl), c.name) << c.desktop << " / " << c.nick;
    }
}

// Minimizing drops the in-use state and copies the view into the transcript, so a later close has
// nothing to end.
TEST_F(ChatWindowTest, MinimizeKeepsTheChatOpenAndTheTranscript) {
    ChatWindow& c = open();
    activate();
    EXPECT_TRUE(c.inUse());
    type("bye for now");
    enter();
    c.minimizeButton->click();
    EXPECT_FALSE(c.inUse());
    EXPECT_EQ(transcript.text, c.historyView->toPlainText().toStdString());
    EXPECT_NE(transcript.text.find("<--------->: bye for now"), std::string::npos);
    // Closing it now sends neither close nor finished and keeps the transcript.
    size_t before = chats().size();
    c.close();
    QApplication::processEvents();
    EXPECT_EQ(chats().size(), before);
    EXPECT_NE(transcript.text.find("bye for now"), std::string::npos);
    EXPECT_TRUE(transcript.windowClosed);
}

// The incoming line both restores the window and is appended to the history.
TEST_F(ChatWindowTest, AnIncomingLineRestoresAMinimizedWindow) {
    ChatWindow& c = open();
    c.minimizeButton->click();
    QApplication::processEvents();
    c.remoteLineAdd("are you there?");
    EXPECT_FALSE(c.isMinimized());
    EXPECT_EQ(history().last(), "<WORKPC>: are you there?");
}

// The callback starts out true so the test can see the window report false when it closes. Closing
// while in use sends close (-2) and then finished (-3), followed by one update request.
TEST_F(ChatWindowTest, ClosingInUseClearsTheTranscriptAndEndsTheChat) {
    transcript.text = "\n<WORKPC>: old";
    open();
    activate();
    bool inUse = true;
    w->inUseChanged = [&](bool v) { inUse = v; };
    w->closeButton->click();
    QApplication::processEvents();
    EXPECT_TRUE(w.isNull());  // freed itself
    EXPECT_FALSE(inUse);
    EXPECT_TRUE(transcript.text.empty());
    EXPECT_TRUE(transcript.windowClosed);
    std::vector<Sent> s = chats();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].code, -2);
    EXPECT_EQ(s[2].code, -3);
    EXPECT_EQ(updates, 1);
}

// The window is activated both by event and by the window system, so the Escape key press reaches
// a window that is in use.
TEST_F(ChatWindowTest, EscClosesTheWindow) {
    open();
    activate();
    w->activateWindow();
    QTest::keyClick(w->messageEdit, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_TRUE(w.isNull());
    EXPECT_TRUE(transcript.windowClosed);
}

// Even the open message is withheld here, so nothing of type 11 reaches the server, yet the line
// still shows locally.
TEST_F(ChatWindowTest, AServerThatDoesNotTakeChatIsSentNone) {
    rfb.changeServerInfo([&](ServerInfo& info) {
        info.serverMinor = 8;
    });  // a plain server: TigerVNC ends the session on type 11
    ChatWindow& c = open();
    activate();
    type("hello");
    enter();
    EXPECT_EQ(history().last(), "<--------->: hello");
    c.close();
    QApplication::processEvents();
    EXPECT_TRUE(chats().empty());
}

// The history's full height is the window height less fixed amounts. showKeyboard moves its height
// into the spacer; a second, smaller call while the keyboard is shown changes nothing; hiding
// gives the height back.
TEST_F(ChatWindowTest, KeyboardRoomComesOutOfTheHistory) {
    ChatWindow& c = open();
    c.resize(440, 300);
    QApplication::processEvents();
    c.hideKeyboard();
    int full = c.historyView->height();
    EXPECT_EQ(full, 300 - 5 - 5 - 79 - 5);
    c.showKeyboard(100);
    EXPECT_EQ(c.historyView->height(), full - 100);
    EXPECT_EQ(c.keyboardSpacer->height(), 100);
    c.showKeyboard(50);  // already made room
    EXPECT_EQ(c.historyView->height(), full - 100);
    c.hideKeyboard();
    EXPECT_EQ(c.historyView->height(), full);
}

}  // namespace
