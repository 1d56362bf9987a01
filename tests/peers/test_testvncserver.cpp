// pelorin_testvncserver as a peer: what it sends over the wire must equal what it dumps, before
// and after every kind of scripted change, so pixel tests can trust its dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peers/PeerServers.h"
#include "rfb/Handshake.h"
#include "rfb/RfbConnection.h"
#include "rfb/RfbError.h"
#include "rfb/TcpSocket.h"

namespace {

// A connected client with a plain 32-bit framebuffer that applies Raw and CopyRect itself.
class TestServerWire : public ::testing::Test {
protected:
    void SetUp() override {
        TestVncServerOptions o;
        o.width = 333;  // odd sizes: partial tiles at the right and bottom edges
        o.height = 217;
        o.password = "wirepw";
        server = StartTestVncServer(o);
        rfb = std::make_unique<RfbConnection>("127.0.0.1", server->port(), &sock);
        RfbConnectOptions opts;
        opts.password = "wirepw";
        runHandshake(*rfb, opts);
        ASSERT_EQ(rfb->framebufferWidth(), o.width);
        ASSERT_EQ(rfb->framebufferHeight(), o.height);
        fb.assign(size_t(o.width) * o.height, 0);
        rfb->writeSetPixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0, false);
        const int32_t encs[] = {1 /* CopyRect */, 0 /* Raw */};
        rfb->writeSetEncodings(encs, 2);
    }

    void TearDown() override {
        if (rfb) rfb->close();
    }

    // Asks for an update and applies the one FramebufferUpdate that answers it.
    void update(bool incremental) {
        rfb->writeFramebufferUpdateRequest(0, 0, rfb->framebufferWidth(), rfb->framebufferHeight(),
                                           incremental);
        int mt = -1;
        ASSERT_TRUE(rfb->readServerMessageType(mt));
        ASSERT_EQ(mt, rfbFramebufferUpdate);
        const int rects = rfb->readFramebufferUpdate();
        const int w = rfb->framebufferWidth();
        for (int i = 0; i < rects; ++i) {
            const RectHeader hdr = rfb->readFramebufferUpdateRectHdr();
            const int x = hdr.x, y = hdr.y;
            const int rw = hdr.w, rh = hdr.h;
            if (hdr.encoding == 1) {
                const CopyRectSource src = rfb->readCopyRect();
                ++copyRects;
                std::vector<uint32_t> block(size_t(rw) * rh);
                for (int r = 0; r < rh; ++r)
                    memcpy(&block[size_t(r) * rw], &fb[size_t(src.y + r) * w + src.x], rw * 4u);
                for (int r = 0; r < rh; ++r)
                    memcpy(&fb[size_t(y + r) * w + x], &block[size_t(r) * rw], rw * 4u);
            } else {
                ASSERT_EQ(hdr.encoding, 0);
                Bytes px(size_t(rw) * rh * 4);
                rfb->readFully(px);
                for (int r = 0; r < rh; ++r)
                    for (int c = 0; c < rw; ++c) {
                        const uint8_t* b = &px[(size_t(r) * rw + c) * 4];
                        fb[size_t(y + r) * w + x + c] =
                            0xFF000000u | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
                    }
            }
        }
    }

    // Empty when equal, else where and how the two framebuffers first differ.
    std::string diff(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) const {
        if (a.size() != b.size()) return "sizes differ";
        const int w = rfb->framebufferWidth();
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) {
                char text[96];
                snprintf(text, sizeof text, "first difference at (%d,%d): %08x vs %08x", int(i % w),
                         int(i / w), a[i], b[i]);
                return text;
            }
        return "";
    }

    std::unique_ptr<TestVncServer> server;
    TcpSocket sock;
    std::unique_ptr<RfbConnection> rfb;
    std::vector<uint32_t> fb;
    int copyRects = 0;
};

TEST_F(TestServerWire, WirePixelsEqualTheDumpThroughEveryScriptedChange) {
    update(false);
    std::vector<uint32_t> dump = server->framebuffer();
    ASSERT_EQ(diff(fb, dump), "");

    // The picture is varied enough for the encoders to show their cases.
    std::vector<uint32_t> sorted(dump);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GT(std::unique(sorted.begin(), sorted.end()) - sorted.begin(), 1000);

    // Steps 1 and 4 move pixels (CopyRect), 2 and 3 draw; the cycle then repeats.
    for (int expected = 1; expected <= 5; ++expected) {
        SCOPED_TRACE("step " + std::to_string(expected));
        ASSERT_EQ(server->step(), expected);
        const int before = copyRects;
        update(true);
        std::vector<uint32_t> now = server->framebuffer();
        EXPECT_NE(diff(now, dump), "") << "the step changed nothing";
        EXPECT_EQ(diff(fb, now), "");
        if (expected % 4 == 1 || expected % 4 == 0) {
            EXPECT_GT(copyRects, before);
        }
        dump = std::move(now);
    }
}

TEST(TestServerControl, ReportsWhatTheClientSends) {
    auto server = StartTestVncServer({});
    TcpSocket sock;
    RfbConnection rfb("127.0.0.1", server->port(), &sock);
    runHandshake(rfb, {});
    EXPECT_EQ(server->waitForLine("CLIENT "), "connected");
    rfb.writeRawKeyEvent(0x61, true);
    rfb.writeClientCutText("hi");
    EXPECT_EQ(server->waitForLine("KEY "), "1 61");
    EXPECT_EQ(server->waitForLine("CUT "), "6869");
    rfb.close();
    EXPECT_EQ(server->waitForLine("CLIENT "), "gone");
}

}  // namespace
