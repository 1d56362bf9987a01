// What each real server takes beyond the standard messages, as the engine decides it after the
// first update: TigerVNC (ends the session on 7, 9, 10 and 11) is offered none, the libvncserver
// servers the ones they read, file transfer only where it is switched on. Every message the
// engine calls accepted is then sent and the session must live on.
#include <gtest/gtest.h>

#include <map>

#include "peers/DecodingPeers.h"
#include "peers/PeerServers.h"

namespace {

using Accepts = std::map<int, bool>;

// Runs a session, waits for the first full frame (and the message list where one is expected),
// checks the verdicts, sends what is accepted and asks for another full frame.
void CheckServer(PeerServer& server, bool listsMessages, const Accepts& want,
                 TestVncServer* test = nullptr) {
    PeerSession s("127.0.0.1", server.port(), C24bit, -1);
    s.start();
    ASSERT_TRUE(s.waitFullFrame()) << s.failure() << server.log();
    RfbConnection& rfb = *s.canvas->engine();
    if (listsMessages)
        ASSERT_TRUE(s.host.waitUntil([&] { return rfb.serverListedMessages(); }, 30000));
    else
        EXPECT_FALSE(rfb.serverListedMessages());
    for (int t = 0; t <= rfbClientCutText; t++) EXPECT_TRUE(rfb.serverAcceptsMessage(uint8_t(t)));
    for (const auto& [type, accepted] : want)
        EXPECT_EQ(rfb.serverAcceptsMessage(uint8_t(type)), accepted) << "type " << type;

    if (rfb.serverAcceptsMessage(rfbSetServerInput)) rfb.sendServerInput(true);
    if (rfb.serverAcceptsMessage(rfbSetSW)) rfb.sendMonitorSwitch(1, 1);
    if (rfb.serverAcceptsMessage(rfbTextChat)) {
        rfb.writeOpenChat();
        rfb.writeChatMessage("caps");
        rfb.writeCloseChat();
    }
    if (test) {
        EXPECT_EQ(test->waitForLine("SERVERINPUT "), "0");
        EXPECT_EQ(test->waitForLine("SW "), "1 1");
        EXPECT_EQ(test->waitForLine("CHAT open"), "");
        EXPECT_EQ(test->waitForLine("CHAT close"), "");
    }
    int before = s.host.fullFrames;
    rfb.writeFullUpdateRequest(false);
    EXPECT_TRUE(s.host.waitUntil([&] { return s.host.fullFrames > before || !s.failure().empty(); },
                                 30000));
    EXPECT_EQ(s.failure(), "") << server.log();
}

const Accepts kNone = {{7, false}, {9, false}, {10, false}, {11, false}, {13, false}};

TEST(ServerCapsPeers, XvncIsOfferedNoUltraVncMessage) {
    auto server = StartXvnc();
    CheckServer(*server, false, kNone);
}

TEST(ServerCapsPeers, TestServerTakesInputMonitorAndChatButFileTransferOnlyWhenOn) {
    struct Case {
        int minor;
        bool fileTransfer;
        bool accepts7;
    } cases[] = {{8, false, false}, {3, false, false}, {6, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("3." + std::to_string(c.minor));
        TestVncServerOptions o;
        o.protocolMinor = c.minor;
        o.fileTransfer = c.fileTransfer;
        auto server = StartTestVncServer(o);
        CheckServer(*server, true,
                    {{7, c.accepts7}, {8, true}, {9, true}, {10, true}, {11, true}, {13, false}},
                    server.get());
    }
}

TEST(ServerCapsPeers, X11vncTakesChatAndFileTransferOnlyWithUltraFileXfer) {
    for (bool ultra : {false, true}) {
        SCOPED_TRACE(ultra ? "-ultrafilexfer" : "plain");
        X11vncOptions o;
        o.ultraFileXfer = ultra;
        auto server = StartX11vnc(o);
        CheckServer(*server, true,
                    {{7, ultra}, {8, true}, {9, true}, {10, true}, {11, true}, {13, false}});
    }
}

}  // namespace
