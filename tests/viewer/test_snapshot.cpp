// The snapshot runner: a whole session without a window, straight or through a repeater with
// SecureVNC, ending in a PNG of the first complete framebuffer; failures end with their text.
#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>

#include "CanvasFixture.h"
#include "TestEncoders.h"
#include "support/ScriptedServer.h"
#include "support/SecureVncServer.h"
#include "support/TestRepeater.h"
#include "viewer/core/Snapshot.h"

namespace {

const int W = 70, H = 40;

// Plays an RFB 3.8 server (after SecureVNC when asked) that answers the first request with a
// partial update and the second with the whole picture as Raw.
ScriptedServer::Script PictureServer(const Pic& pic, bool secure) {
    // The script is returned and run later, so it keeps its own copies of pic and secure instead
    // of the reference parameter.
    return [pic, secure](ScriptConn& c) {
        if (secure) RunSecureVncServer(c);
        // Only the plain case writes the version greeting here; the 12 bytes read next are the
        // client's version reply.
        if (!secure) c.writeText("RFB 003.008\n");
        c.readText(12);
        // RFB 3.8 security: one type offered (None), the client's choice read, then a
        // SecurityResult of 0 and the client's shared flag.
        c.putU8(1);
        c.putU8(1);
        c.getU8();
        c.putU32(0);
        c.getU8();
        c.putU16(W);
        c.putU16(H);
        c.write(Bytes{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
        c.putU32(4);
        c.writeText("snap");
        // Skips any message until a FramebufferUpdateRequest (type 3), then consumes its 9 bytes:
        // the incremental flag and four 16-bit fields.
        auto request = [&] {
            while (c.getMsgType() != 3) {
            }
            c.read(9);
        };
        auto skipSetup = [&] {
            // SetPixelFormat and SetEncodings come before the first request.
            uint8_t t = c.getMsgType();
            EXPECT_EQ(t, 0);
            // SetPixelFormat's body after its type: 3 padding bytes and the 16-byte pixel format.
            c.read(19);
            t = c.getMsgType();
            EXPECT_EQ(t, 2);
            // SetEncodings: one padding byte, a 16-bit count, then 4 bytes per encoding.
            c.getU8();
            c.read(size_t(c.getU16()) * 4);
        };
        skipSetup();
        request();
        Wire w;
        w.encrypted = secure;
        // Only a 2x2 corner, encoding 0 (Raw) at 4 bytes a pixel; a PNG written now would fail
        // ExpectPicture.
        w.update(1).rect(0, 0, 2, 2, 0, EncodeRaw(pic, 4, 0, 0, 2, 2));
        c.write(w.b);
        request();
        Wire all;
        all.encrypted = secure;
        all.update(1).rect(0, 0, W, H, 0, EncodeRaw(pic, 4, 0, 0, W, H));
        c.write(all.b);
        // Keeps the connection open after the last update instead of closing at once.
        c.readFor(3000);
    };
}

// Loads the PNG and compares it pixel by pixel, row by row, with the framebuffer a 24-bit client
// holds.
void ExpectPicture(const std::string& file, const Pic& pic) {
    QImage img(QString::fromStdString(file));
    ASSERT_FALSE(img.isNull());
    ASSERT_EQ(img.width(), W);
    ASSERT_EQ(img.height(), H);
    // RGB32 makes pixel() give 0xAARRGGBB whatever format the PNG was stored in.
    img = img.convertToFormat(QImage::Format_RGB32);
    std::vector<uint32_t> got;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) got.push_back(img.pixel(x, y));
    EXPECT_EQ(got, ExpectedFb(pic, C24bit));
}

TEST(Snapshot, WritesTheFirstCompleteFramebuffer) {
    Pic pic = MakePic(W, H, 4, 5);
    ScriptedServer server(PictureServer(pic, false));
    QTemporaryDir dir;
    SnapshotOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.output = dir.filePath("out.png").toStdString();
    o.timeoutSec = 20;
    std::string error;
    EXPECT_EQ(runSnapshot(o, error), 0) << error;
    ExpectPicture(o.output, pic);
}

TEST(Snapshot, ThroughARepeaterWithSecureVnc) {
    Pic pic = MakePic(W, H, 4, 6);
    ScriptedServer server(PictureServer(pic, true));
    // The repeater takes the same id as o.repeaterId, which is what pairs the viewer with this
    // server.
    TestRepeater repeater("123456789", "127.0.0.1", server.port());
    QTemporaryDir dir;
    SnapshotOptions o;
    o.host = "127.0.0.1";
    o.port = repeater.port();
    o.repeaterId = "123456789";
    o.secureVnc = true;
    o.output = dir.filePath("secure.png").toStdString();
    o.timeoutSec = 20;
    std::string error;
    EXPECT_EQ(runSnapshot(o, error), 0) << error;
    ExpectPicture(o.output, pic);
    EXPECT_EQ(repeater.relayed(), 1);
}

TEST(Snapshot, FailuresGiveTheErrorText) {
    // A loopback port that was listened on and closed again, so nothing accepts the connection.
    int port = 0;
    ::close(testnet::listenLoopback(port));
    QTemporaryDir dir;
    SnapshotOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.output = dir.filePath("none.png").toStdString();
    o.timeoutSec = 10;
    std::string error;
    EXPECT_EQ(runSnapshot(o, error), 1);
    // rfind(prefix, 0) == 0 checks only the start; the port number that follows varies.
    EXPECT_EQ(error.rfind("VNC connection failed!\nCannot connect to 127.0.0.1:", 0), 0u) << error;
    EXPECT_FALSE(QFile::exists(dir.filePath("none.png")));

    // The same options with an unknown colour model; error is compared whole, so it holds only the
    // new message.
    o.color = "C3";
    EXPECT_EQ(runSnapshot(o, error), 1);
    EXPECT_EQ(error, "unknown colour model: C3");
}

}  // namespace
