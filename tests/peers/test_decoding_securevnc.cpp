// Pixel-exact decoding of an enciphered session: our libvncserver test server behind a SecureVNC
// front, every encoding in every colour model, the whole framebuffer compared with the
// server's own after the first update and after scripted changes (CopyRect moves, fills, text);
// and the front's re-framing itself, byte for byte.
#include <gtest/gtest.h>

#include "peers/DecodingPeers.h"
#include "peers/PeerServers.h"
#include "peers/SecureVncProxy.h"
#include "rfb/SecureVncStream.h"
#include "rfb/TcpSocket.h"
#include "support/ScriptedServer.h"
#include "viewer/TestEncoders.h"

namespace {

class SecureVncDecoding : public testing::TestWithParam<DecodingCase> {};

TEST_P(SecureVncDecoding, WholeFramebufferMatchesTheServer) {
    const DecodingCase c = GetParam();
    TestVncServerOptions o;
    o.width = 301;  // odd sizes cut the edge tiles of Hextile and ZRLE
    o.height = 203;
    auto server = StartTestVncServer(o);
    SecureVncProxy proxy("127.0.0.1", server->port());
    PeerSession s("127.0.0.1", proxy.port(), c.model, c.encoding);
    s.bean.secureVnc = true;
    s.start();
    ASSERT_TRUE(s.waitFullFrame()) << s.failure() << " / proxy: " << proxy.failure();
    EXPECT_TRUE(s.canvas->engine()->stream()->isEncrypted);
    auto want = [&] { return Reduced(server->framebuffer(), c.model); };
    EXPECT_EQ(WaitForPicture(s, want, o.width), "") << "proxy: " << proxy.failure();
    for (int i = 0; i < 4; i++) {
        server->step();
        EXPECT_EQ(WaitForPicture(s, want, o.width), "")
            << "after step " << i + 1 << "; proxy: " << proxy.failure();
    }
    EXPECT_GT(s.canvas->rectsDecoded(c.encoding), 0u);
    EXPECT_GT(s.canvas->rectsDecoded(rfbEncodingCopyRect), 0u);
    // Tight rectangles go without a count before them.
    if (c.encoding != rfbEncodingTight) {
        EXPECT_GT(proxy.announcedRects(), 0u);
    }
    EXPECT_EQ(proxy.sessions(), 1);
    EXPECT_EQ(s.failure(), "");
    EXPECT_EQ(proxy.failure(), "");
}

INSTANTIATE_TEST_SUITE_P(Peers, SecureVncDecoding, testing::ValuesIn(AllDecodingCases()),
                         DecodingCaseName);

}  // namespace

// ---------------------------------------------------------------- the front's own framing

namespace {

std::string FirstDifference(const Bytes& got, const Bytes& want) {
    size_t n = std::min(got.size(), want.size());
    for (size_t i = 0; i < n; i++)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + ": got " + std::to_string(got[i]) + " want " +
                   std::to_string(want[i]);
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    return "";
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Filled(int n, uint8_t first) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) b[size_t(i)] = uint8_t(first + i * 7);
    return b;
}

// Every server message kind the front relays, in 4-byte pixels; framed plain or enciphered.
Wire ServerMessages32(bool encrypted) {
    Pic p = MakePic(37, 21, 4, 1);  // odd size: Hextile edge tiles, raw and coloured tiles
    Wire w;
    w.encrypted = encrypted;
    w.update(7)
        .rect(0, 0, 37, 21, 0, EncodeRaw(p, 4, 0, 0, 37, 21))
        .rect(1, 2, 3, 4, 1, {0, 5, 0, 6})
        .rect(0, 0, 37, 21, 2, EncodeRRE(p, 4, 0, 0, 37, 21, false))
        .rect(0, 0, 37, 21, 4, EncodeRRE(p, 4, 0, 0, 37, 21, true))
        .rect(0, 0, 37, 21, 5, EncodeHextile(p, 4, 0, 0, 37, 21))
        .rect(0, 0, 8, 8, 6, WithLength(Filled(300, 1)))
        .rect(0, 0, 8, 8, 16, WithLength(Filled(77, 2)));
    w.update(0xFFFF).rect(0, 0, 2, 1, 0, Bytes(8, 3)).rectHdr(0, 0, 0, 0, -224);
    // Tight goes without a count, framed by its own lengths; its pixels are three bytes here.
    Bytes palette2{0x41, 1, 1, 9, 8, 7, 6, 5, 4, 0xC8, 0x01};  // 5 x 21 bytes: compressed
    Bytes gradient{0x62, 2, 0xA0, 0x9C, 0x01};                 // 3-byte length 20000
    w.update(6)
        .rect(0, 0, 37, 21, 7, {0x80, 1, 2, 3})
        .rect(0, 0, 37, 21, 7, Concat({0x90, 0x83, 0x01}, Filled(131, 3)))
        .rect(0, 0, 2, 1, 7, Filled(1 + 6, 0))  // copy filter, 6 bytes as they are
        .rect(0, 0, 37, 21, 7, Concat(palette2, Filled(200, 4)))
        .rect(0, 0, 37, 21, 7, Concat(gradient, Filled(20000, 5)))
        .rect(0, 0, 4, 3, 7, Concat({0x00, 36}, Filled(36, 6)));
    w.msgType(2).msgType(13);
    w.msgType(3).u8(0).u8(0).u8(0).s32(5).bytes(Bytes(5, 4));   // cut text
    w.msgType(3).u8(0).u8(0).u8(0).s32(-9).bytes(Bytes(9, 5));  // extended clipboard
    w.msgType(11).u8(0).u8(0).u8(0).s32(3).bytes(Bytes(3, 6));  // chat line
    w.msgType(11).u8(0).u8(0).u8(0).s32(-1);                    // chat opened: no body
    w.msgType(1).u8(0).u16(0).u16(2).bytes(Bytes(12, 7));       // colour map
    w.update(1).rectHdr(0, 0, 64, 40, -223);                    // new size: no body
    // libvncserver's answers to the pseudo-encodings it claims: as long as the width says,
    // no count before them.
    w.update(2)
        .rectHdr(0, 0, 64, 0, int32_t(0xFFFE0001u))
        .bytes(Bytes(64, 8))
        .rectHdr(0, 0, 12, 0, int32_t(0xFFFE0003u))
        .bytes(Bytes(12, 9));
    // File transfer: a directory packet, then file headers (the size's high word after the
    // data of one that is available), a chunk.
    w.msgType(7).u8(2).u8(1).u8(0).s32(0).s32(6).bytes(Bytes(6, 10));
    w.msgType(7).u8(4).u8(0).u8(0).s32(1000).s32(5).bytes(Bytes(5, 11)).s32(0);
    // A file x11vnc cannot open: no high word from it, and the viewer reads none either.
    w.msgType(7).u8(4).u8(0).u8(0).s32(-1).s32(4).bytes(Bytes(4, 13));
    w.msgType(7).u8(5).u8(0).u8(0).s32(0).s32(3).bytes(Bytes(3, 12));
    // A long clipboard text goes on in pieces, unchanged.
    w.msgType(3).u8(0).u8(0).u8(0).s32(70000).bytes(Bytes(70000, 14));
    return w;
}

// After the client switched to 1-byte pixels.
Wire ServerMessages8(bool encrypted) {
    Pic p = MakePic(37, 21, 1, 2);
    Wire w;
    w.encrypted = encrypted;
    w.update(3)
        .rect(0, 0, 37, 21, 0, EncodeRaw(p, 1, 0, 0, 37, 21))
        .rect(0, 0, 37, 21, 2, EncodeRRE(p, 1, 0, 0, 37, 21, false))
        .rect(0, 0, 37, 21, 5, EncodeHextile(p, 1, 0, 0, 37, 21));
    // A Tight pixel is the index byte: fill, and a palette of five colours over 777 bytes.
    w.update(2)
        .rect(0, 0, 37, 21, 7, {0x80, 9})
        .rect(0, 0, 37, 21, 7, Concat({0x70, 1, 4, 1, 2, 3, 4, 5, 10}, Filled(10, 7)));
    return w;
}

// Client messages without their type byte doubled (the pixel format switching to 8 bits),
// each with what the plain server must get for it.
struct FrontClientMsg {
    Bytes sent, atServer;
};
std::vector<FrontClientMsg> ClientMessages() {
    auto same = [](Bytes b) { return FrontClientMsg{b, b}; };
    return {
        same({0, 0, 0, 0, 8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0}),  // SetPixelFormat
        same({2, 0, 0, 2, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0x20}),              // SetEncodings
        // Keyboard LEDs would bring rectangles the relay cannot frame: left out.
        {{2, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 16, 0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 0, 1},
         {2, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 16, 0xFF, 0xFE, 0, 1}},
        same({3, 1, 0, 0, 0, 0, 0, 64, 0, 40}),                     // update request
        same({4, 1, 0, 0, 0, 0, 0xFF, 0x0D}),                       // key
        same({5, 1, 0, 10, 0, 20}),                                 // pointer
        same({6, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'}),                   // cut text
        same({6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 0x10, 0, 0, 1}),  // extended clipboard
        same({9, 1, 0, 0}),                                         // server input
        same({10, 0, 0, 0, 0, 0}),                                  // single window
        same({11, 0, 0, 0, 0, 0, 0, 2, 'y', 'o'}),                  // chat line
        same({11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),                // chat opened
        {{13}, {}},  // keep-alive: plain servers do not know it; it ends at the relay
        // File offer (the size's high word after the name), a chunk, end of file.
        same({7, 8, 0, 0, 0, 0, 0, 10, 0, 0, 0, 5, 'a', '.', 't', 'x', 't', 0, 0, 0, 0}),
        same({7, 5, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 1, 2, 3}),
        same({7, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        // A long cut text and a long file chunk go on in pieces, unchanged.
        same([] {
            Bytes b = {6, 0, 0, 0, 0, 1, 0x11, 0x70};
            Bytes t = Bytes(70000, 15);
            b.insert(b.end(), t.begin(), t.end());
            return b;
        }()),
        same([] {
            Bytes b = {7, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0x86, 0xA0};
            Bytes t = Bytes(100000, 16);
            b.insert(b.end(), t.begin(), t.end());
            return b;
        }()),
    };
}

const Bytes kServerInit = {0, 64, 0, 40, 32, 24, 0, 1, 0, 255, 0,   255, 0,   255, 16,
                           8, 0,  0, 0,  0,  0,  0, 0, 5, 'f', 'r', 'a', 'm', 'e'};

}  // namespace

// The front against a scripted plain server and a bare enciphered client: the client must get
// exactly what a SecureVNC server sends (types doubled, rectangle bodies counted, pixel sizes
// following SetPixelFormat), the server exactly the plain messages.
TEST(SecureVncProxy, ReframesEveryMessageKindBothWays) {
    Bytes plainFromClient;
    for (const FrontClientMsg& m : ClientMessages())
        plainFromClient.insert(plainFromClient.end(), m.atServer.begin(), m.atServer.end());
    Bytes serverGot;
    ScriptedServer server([&](ScriptConn& c) {
        c.writeText("RFB 003.008\n");
        if (c.readText(12) != "RFB 003.008\n") throw ScriptError("version answer");
        c.write(Bytes{1, 1});
        if (c.getU8() != 1) throw ScriptError("security choice");
        c.putU32(0);
        if (c.getU8() != 0) throw ScriptError("ClientInit");
        c.write(kServerInit);
        c.write(ServerMessages32(false).b);
        serverGot = c.read(plainFromClient.size());
        c.write(ServerMessages8(false).b);
    });
    SecureVncProxy proxy("127.0.0.1", server.port());

    TcpSocket sock;
    sock.host = "127.0.0.1";
    sock.port = proxy.port();
    sock.connect();
    sock.setReadTimeout(20000);
    SecureVncStream dsm;
    dsm.io = &sock;
    EXPECT_EQ(dsm.secureVncHandshake(), "RFB 003.008\n");
    ASSERT_TRUE(dsm.isEncrypted);
    auto take = [&](size_t n) {
        Bytes b;
        dsm.readBytes(b, 0, int(n));
        return b;
    };
    const std::string answer = "RFB 003.008\n";
    dsm.write(reinterpret_cast<const uint8_t*>(answer.data()), 0, 12, -1, true);
    EXPECT_EQ(take(2), (Bytes{1, 1}));
    dsm.write(uint8_t(1), -1, true);
    EXPECT_EQ(take(4), (Bytes{0, 0, 0, 0}));
    dsm.write(uint8_t(0), -1, true);
    EXPECT_EQ(take(kServerInit.size()), kServerInit);

    Bytes want = ServerMessages32(true).b;
    EXPECT_EQ(FirstDifference(take(want.size()), want), "") << proxy.failure();
    for (const FrontClientMsg& m : ClientMessages())
        dsm.write(m.sent.data(), 0, int(m.sent.size()), m.sent[0], true);
    want = ServerMessages8(true).b;
    EXPECT_EQ(FirstDifference(take(want.size()), want), "") << proxy.failure();
    ASSERT_TRUE(server.waitScripts(1));
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(FirstDifference(serverGot, plainFromClient), "");
    EXPECT_EQ(proxy.failure(), "");
}

// Anything the relay cannot frame with certainty ends the session on both sides instead of
// passing on bytes it may have misread: a server message type it does not know, a rectangle
// encoding it cannot count, a client type that does not come twice.
TEST(SecureVncProxy, FramingDoubtClosesBothSides) {
    struct Case {
        const char* what;
        Bytes fromServer;  // after ServerInit
        Bytes fromClient;  // plain, as the enciphered client sends it
        std::string failure;
    } cases[] = {
        {"unknown server message", {0xFC, 0, 0, 0}, {}, "server message type 252 not relayed"},
        {"rectangle in an encoding it does not count",
         {0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 0, 8, 0, 0, 0, 8},
         {},
         "rectangle encoding 8 not relayed"},
        {"Tight without zlib, which no client here asks for",
         {0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 0, 8, 0, 0, 0, 7, 0xA0},
         {},
         "Tight compression type 10"},
        {"Tight filter that does not exist",
         {0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 0, 8, 0, 0, 0, 7, 0x40, 3},
         {},
         "Tight filter 3"},
        {"client type not doubled", {}, {4, 1, 0, 0, 0, 0, 0, 0xFF, 0x0D}, "not doubled"},
        {"unknown client message", {}, {8, 8, 0, 0}, "client message type 8 not relayed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::atomic<bool> serverSawClose{false};
        ScriptedServer server([&](ScriptConn& c) {
            c.writeText("RFB 003.008\n");
            c.readText(12);
            c.write(Bytes{1, 1});
            c.getU8();
            c.putU32(0);
            c.getU8();
            c.write(kServerInit);
            c.write(k.fromServer);
            serverSawClose = c.waitClosed(20000);
        });
        SecureVncProxy proxy("127.0.0.1", server.port());
        TcpSocket sock;
        sock.host = "127.0.0.1";
        sock.port = proxy.port();
        sock.connect();
        sock.setReadTimeout(20000);
        SecureVncStream dsm;
        dsm.io = &sock;
        dsm.secureVncHandshake();
        const std::string answer = "RFB 003.008\n";
        dsm.write(reinterpret_cast<const uint8_t*>(answer.data()), 0, 12, -1, true);
        Bytes b;
        dsm.readBytes(b, 0, 2);
        dsm.write(uint8_t(1), -1, true);
        dsm.readBytes(b, 0, 4);
        dsm.write(uint8_t(0), -1, true);
        dsm.readBytes(b, 0, int(kServerInit.size()));
        if (!k.fromClient.empty())
            dsm.write(k.fromClient.data(), 0, int(k.fromClient.size()), -1, true);
        // The client's connection ends (after at most the bytes framed before the doubt).
        bool clientClosed = false;
        try {
            for (int i = 0; i < 64; i++) dsm.readBytes(b, 0, 1);
        } catch (const std::exception&) {
            clientClosed = true;
        }
        EXPECT_TRUE(clientClosed);
        ASSERT_TRUE(server.waitScripts(1));
        EXPECT_TRUE(serverSawClose);
        EXPECT_NE(proxy.failure().find(k.failure), std::string::npos) << proxy.failure();
    }
}
