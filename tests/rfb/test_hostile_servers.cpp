// Hostile servers against whole sessions: floods, absurd desktops, rectangles that cost far
// more work than their bytes, oversized and malformed bodies, control characters in server
// text, degenerate MS-Logon values and handshakes that trickle. Each session must keep its
// memory flat, end with an error in words or draw the picture correctly, and its thread must
// end promptly when the session is cancelled.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/Cli.h"
#include "common/CodePage.h"
#include "common/Log.h"
#include "support/PeakMemory.h"
#include "support/RfbTestClient.h"
#include "support/ScriptedServer.h"
#include "support/SecureVncServer.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/SessionDriver.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Far above what a session needs (a few MiB of buffers) and far below every attack here
// (hundreds of MiB or more).
constexpr double kMemoryBoundMiB = 64;

// ---------------------------------------------------------------- server side

void PutUpdate(ScriptConn& c, int nRects) {
    c.putMsgType(0);
    c.putU8(0);
    c.putU16(uint16_t(nRects));
}

// A rectangle header; in cipher mode the body length follows for the encodings that carry one.
void PutRect(ScriptConn& c, int x, int y, int w, int h, int32_t enc, int64_t bodyLen = -1) {
    c.putU16(uint16_t(x));
    c.putU16(uint16_t(y));
    c.putU16(uint16_t(w));
    c.putU16(uint16_t(h));
    c.putS32(enc);
    if (c.encrypted() && bodyLen >= 0) c.putS32(int32_t(bodyLen));
}

// A 32-bit wire pixel 0x00RRGGBB, little-endian as the client asks for.
Bytes Pixel(uint32_t rgb) {
    return Bytes{uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0};
}

void Append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

void Append32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

void Append16(Bytes& b, int v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// An RRE body: n subrectangles of one colour, each at (sx, sy, sw, sh).
Bytes RreBody(uint32_t bg, int n, uint32_t colour, int sx, int sy, int sw, int sh) {
    Bytes b;
    Append32(b, uint32_t(n));
    Append(b, Pixel(bg));
    Bytes rec = Pixel(colour);
    Append16(rec, sx);
    Append16(rec, sy);
    Append16(rec, sw);
    Append16(rec, sh);
    b.reserve(b.size() + rec.size() * size_t(n));
    for (int i = 0; i < n; i++) Append(b, rec);
    return b;
}

// A 3.8 server with security None and a 32-bit ServerInit of w x h (SecureVNC first when
// secure); then the client's pixel format, encodings and first update request are read.
void ServeSession(ScriptConn& c, bool secure, int w, int h, const std::string& name = "desk") {
    if (secure) {
        RunSecureVncServer(c);
        c.readText(12);
    } else {
        ServeVersion(c);
    }
    c.putU8(1);
    c.putU8(1);
    if (c.getU8() != 1) throw ScriptError("None not chosen");
    c.putU32(0);
    c.getU8();  // ClientInit
    PutServerInit(c, name, w, h);
    c.getMsgType();
    c.read(19);  // SetPixelFormat
    c.getMsgType();
    c.getU8();
    c.read(size_t(c.getU16()) * 4);  // SetEncodings
    c.getMsgType();
    c.read(9);  // the first update request
}

// ---------------------------------------------------------------- client side

// A whole session of the driver without a window, over a real socket.
struct Session {
    HeadlessHost host;
    ManualClock clock;
    ConnectionSettings bean;
    std::unique_ptr<SessionDriver> canvas;

    explicit Session(int port, bool secure = false) {
        bean.address = "127.0.0.1";
        bean.port = port;
        bean.secureVnc = secure;
        bean.colorModel = C24bit;
        canvas = std::make_unique<SessionDriver>(&host, nullptr, clock);
        canvas->readTimeoutMs = 20000;
    }
    ~Session() {
        cancel();
        canvas.reset();
    }
    void start() { canvas->initialize(&bean); }

    bool ended() {
        std::lock_guard<std::recursive_mutex> g(host.lock());
        return host.closeRequested || host.reconnectRequested;
    }
    // Waits for n decoded updates; false when the session ended first or the time ran out.
    bool waitFrames(int n, int ms = 120000) {
        host.waitUntil([&] { return host.frames >= n || ended(); }, ms);
        std::lock_guard<std::recursive_mutex> g(host.lock());
        return host.frames >= n;
    }
    // The status text that ended the session, or "<still running>".
    std::string waitFailure(int ms = 60000) {
        if (!host.waitUntil([&] { return ended(); }, ms)) return "<still running>";
        std::lock_guard<std::recursive_mutex> g(host.lock());
        return host.statusTexts.empty() ? "" : host.statusTexts.back();
    }
    // Ends the session as closing the window does; true when its thread ended within ms.
    bool cancel(int ms = 30000) {
        if (!canvas) return true;
        canvas->closeConnection(true);
        canvas->isTaskCanceled = true;
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
        while (!canvas->sessionEnded()) {
            if (SteadyClock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::vector<uint32_t> fb() {
        std::lock_guard<std::mutex> g(canvas->framebufferLock());
        const Framebuffer& d = *canvas->framebuffer();
        return std::vector<uint32_t>(d.pixels(), d.pixels() + size_t(d.width()) * d.height());
    }
};

bool WaitFor(const std::function<bool()>& pred, int ms) {
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (SteadyClock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---------------------------------------------------------------- read-ahead

// The server streams one-byte messages (Bell; KeepAlive, two bytes, through SecureVNC) as
// fast as it can. The client must not take them faster than it handles them, whatever the
// server pushes: TCP's window then holds the sender back.
TEST(HostileServers, MessageFloodsDoNotPileUpAheadOfTheReader) {
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "KeepAlive through SecureVNC" : "Bell");
        std::atomic<bool> flooded{false};
        std::atomic<uint64_t> sent{0};
        ScriptedServer srv([&](ScriptConn& c) {
            ServeSession(c, secure, 64, 48);
            Bytes chunk(65536, secure ? 13 : 2);
            constexpr uint64_t kAttack = uint64_t(512) << 20;
            auto until = SteadyClock::now() + std::chrono::seconds(4);
            try {
                while (sent < kAttack && SteadyClock::now() < until) {
                    c.write(chunk);
                    sent += chunk.size();
                }
            } catch (const ScriptError&) {
            }
            flooded = true;
            c.waitClosed(60000);
        });
        PeakMemory mem;
        Session s(srv.port(), secure);
        s.start();
        ASSERT_TRUE(WaitFor([&] { return flooded.load(); }, 120000));
        EXPECT_FALSE(s.ended()) << s.waitFailure(0);
        EXPECT_LT(mem.growthMiB(), kMemoryBoundMiB)
            << "the server pushed " << (sent >> 20) << " MiB";
        EXPECT_TRUE(s.cancel());
    }
}

// ---------------------------------------------------------------- desktop size

TEST(HostileServers, DesktopsAboveTheLimitAreRefusedInWords) {
    struct Case {
        const char* name;
        int initW, initH;  // ServerInit
        int newW, newH;    // a size change in the first update; 0: none
    };
    const Case cases[] = {
        {"ServerInit 65535 x 65535", 65535, 65535, 0, 0},
        {"ServerInit 16384 x 16384", 16384, 16384, 0, 0},
        {"size change to 30000 x 30000", 64, 48, 30000, 30000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedServer srv([&](ScriptConn& c) {
            if (k.newW == 0) {
                ServeVersion(c);
                c.putU8(1);
                c.putU8(1);
                c.getU8();
                c.putU32(0);
                c.getU8();
                PutServerInit(c, "huge", k.initW, k.initH);
                // What would make the client paint all of it: a background-only RRE rectangle.
                PutUpdate(c, 1);
                PutRect(c, 0, 0, k.initW, k.initH, 2);
                c.write(RreBody(0x112233, 0, 0, 0, 0, 0, 0));
            } else {
                ServeSession(c, false, k.initW, k.initH);
                PutUpdate(c, 2);
                PutRect(c, 0, 0, k.newW, k.newH, -223);
                PutRect(c, 0, 0, k.newW, k.newH, 2);
                c.write(RreBody(0x112233, 0, 0, 0, 0, 0, 0));
            }
            c.waitClosed(60000);
        });
        PeakMemory mem;
        Session s(srv.port());
        s.start();
        const std::string w = std::to_string(k.newW ? k.newW : k.initW);
        const std::string h = std::to_string(k.newW ? k.newH : k.initH);
        EXPECT_EQ(s.waitFailure(), "VNC connection failed!\nThe server's desktop of " + w + " x " +
                                       h +
                                       " pixels is larger than this viewer supports (67108864 "
                                       "pixels at most)");
        EXPECT_LT(mem.growthMiB(), kMemoryBoundMiB);
        EXPECT_TRUE(s.cancel());
    }
}

TEST(HostileServers, TheLargestSupportedDesktopStillDraws) {
    // Eight 4K monitors in two rows of four.
    const int W = 15360, H = 4320;
    ASSERT_LE(int64_t(W) * H, kMaxDesktopPixels);
    ScriptedServer srv([&](ScriptConn& c) {
        ServeSession(c, false, W, H);
        PutUpdate(c, 1);
        Bytes body = RreBody(0x203040, 1, 0xA0B0C0, W - 3840, H - 2160, 3840, 2160);
        PutRect(c, 0, 0, W, H, 2);
        c.write(body);
        c.waitClosed(60000);
    });
    Session s(srv.port());
    s.start();
    ASSERT_TRUE(s.waitFrames(1)) << s.waitFailure(0);
    std::vector<uint32_t> fb = s.fb();
    ASSERT_EQ(fb.size(), size_t(W) * H);
    size_t wrong = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            uint32_t want = (x >= W - 3840 && y >= H - 2160) ? 0xFFA0B0C0u : 0xFF203040u;
            wrong += fb[size_t(y) * W + x] != want;
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(s.cancel());
}

// Within the limit a few bytes may still name the whole desktop: an empty Zlib rectangle over
// it must cost nothing beyond the (untouched) framebuffer, and the session goes on.
TEST(HostileServers, EmptyZlibRectangleOverALargeDesktopCostsNothing) {
    const int W = 8192, H = 8192;  // the limit itself: a 256 MiB framebuffer
    ScriptedServer srv([&](ScriptConn& c) {
        ServeSession(c, false, W, H);
        PutUpdate(c, 1);
        PutRect(c, 0, 0, W, H, 6);
        c.putS32(0);
        PutUpdate(c, 1);
        PutRect(c, 9, 9, 1, 1, 0);
        c.write(Pixel(0x778899));
        c.waitClosed(60000);
    });
    PeakMemory mem;
    Session s(srv.port());
    s.start();
    ASSERT_TRUE(s.waitFrames(2)) << s.waitFailure(0);
    EXPECT_LT(mem.growthMiB(), kMemoryBoundMiB);
    {
        std::lock_guard<std::mutex> g(s.canvas->framebufferLock());
        EXPECT_EQ(s.canvas->framebuffer()->pixels()[size_t(9) * W + 9], 0xFF778899u);
    }
    EXPECT_TRUE(s.cancel());
}

// In SecureVNC the length announced before a rectangle must not size the staging buffer:
// only bytes that arrive may cost memory.
TEST(HostileServers, AnnouncedRectangleLengthDoesNotSizeTheStagingBuffer) {
    const int W = 7680, H = 4320;  // two 4K monitors side by side; a raw frame is 132 MB
    const int64_t announced = int64_t(W) * H * 4;
    ScriptedServer srv([&](ScriptConn& c) {
        ServeSession(c, true, W, H);
        PutUpdate(c, 1);
        PutRect(c, 0, 0, W, H, 0, announced);
        c.write(Bytes(1000, 7));
        c.waitClosed(60000);
    });
    PeakMemory mem;
    Session s(srv.port(), true);
    s.start();
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::recursive_mutex> g(s.host.lock());
            return !s.host.statusTexts.empty() &&
                   s.host.statusTexts.back() == "Downloading first frame..." &&
                   s.canvas->engine()->stream()->announcedLeft > 0;
        },
        60000));
    EXPECT_EQ(s.canvas->engine()->stream()->staging().getSize(), 1048576);
    EXPECT_LT(mem.growthMiB(), kMemoryBoundMiB);
    EXPECT_TRUE(s.cancel());
}

// ---------------------------------------------------------------- work

// 87,381 RRE subrectangles, each covering the whole 4096 x 4096 desktop: 1 MiB on the wire,
// hours of painting if each were drawn. Drawing stops, reading goes on, and the next update
// is drawn as sent.
TEST(HostileServers, RreSubrectanglesPaintingOverAndOverAreReadNotDrawn) {
    const int W = 4096, H = 4096;
    ScriptedServer srv([&](ScriptConn& c) {
        ServeSession(c, false, W, H);
        PutUpdate(c, 1);
        PutRect(c, 0, 0, W, H, 2);
        c.write(RreBody(0x000000, 87381, 0x445566, 0, 0, W, H));
        PutUpdate(c, 1);
        PutRect(c, 5, 7, 1, 1, 0);
        c.write(Pixel(0xABCDEF));
        c.waitClosed(120000);
    });
    Session s(srv.port());
    s.start();
    ASSERT_TRUE(s.waitFrames(2)) << s.waitFailure(0);
    std::vector<uint32_t> fb = s.fb();
    std::vector<uint32_t> want(size_t(W) * H, 0xFF445566u);
    want[size_t(7) * W + 5] = 0xFFABCDEFu;
    EXPECT_TRUE(fb == want);
    EXPECT_TRUE(s.cancel());
}

// An endless update of legitimate but costly rectangles (each paints the 4096 x 4096 desktop
// five times): cancelling must end the session thread at once, not after the update.
TEST(HostileServers, CancellingEndsTheThreadInTheMiddleOfCostlyDecoding) {
    const int W = 4096, H = 4096;
    ScriptedServer srv([&](ScriptConn& c) {
        ServeSession(c, false, W, H);
        PutUpdate(c, 65535);
        Bytes body = RreBody(0x101010, 4, 0x202020, 0, 0, W, H);
        try {
            for (int i = 0; i < 65535; i++) {
                PutRect(c, 0, 0, W, H, 2);
                c.write(body);
            }
        } catch (const ScriptError&) {  // the client went away
        }
    });
    Session s(srv.port());
    s.start();
    ASSERT_TRUE(WaitFor([&] { return s.canvas->rectsDecoded(2) >= 2 || s.ended(); }, 120000));
    ASSERT_FALSE(s.ended()) << s.waitFailure(0);
    EXPECT_TRUE(s.cancel(30000));
    EXPECT_FALSE(s.ended());  // a cancelled session reports nothing
}

// ---------------------------------------------------------------- clipboard

TEST(HostileServers, ExtendedClipboardBodyIsInflatedAsItArrives) {
    // A valid compressed text, then hundreds of MiB of trailing bytes under the same length.
    const std::string text = "from the server";
    Bytes plain;
    Append32(plain, uint32_t(text.size() + 1));
    plain.insert(plain.end(), text.begin(), text.end());
    plain.push_back(0);
    uLongf zlen = compressBound(uLong(plain.size()));
    Bytes z(zlen);
    ASSERT_EQ(compress(z.data(), &zlen, plain.data(), uLong(plain.size())), Z_OK);
    z.resize(zlen);
    const int64_t body = int64_t(384) << 20;
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "SecureVNC" : "plain");
        ScriptedServer srv([&](ScriptConn& c) {
            ServeSession(c, secure, 64, 48);
            c.putMsgType(3);
            c.write(Bytes(3, 0));
            c.putS32(int32_t(-(body + 4)));
            c.putU32(0x10000001);  // text, compressed
            c.write(z);
            Bytes filler(65536, 0x5A);
            for (int64_t left = body - int64_t(z.size()); left > 0;) {
                size_t n = size_t(std::min<int64_t>(left, int64_t(filler.size())));
                c.write(filler.data(), n);
                left -= int64_t(n);
            }
            PutUpdate(c, 1);
            PutRect(c, 1, 1, 1, 1, 0, 4);
            c.write(Pixel(0x0A0B0C));
            c.waitClosed(120000);
        });
        PeakMemory mem;
        Session s(srv.port(), secure);
        s.start();
        ASSERT_TRUE(s.waitFrames(1)) << s.waitFailure(0);
        {
            std::lock_guard<std::recursive_mutex> g(s.host.lock());
            EXPECT_EQ(s.host.clipboard, std::vector<std::string>{text});
        }
        EXPECT_EQ(s.fb()[64 + 1], 0xFF0A0B0Cu);
        EXPECT_LT(mem.growthMiB(), kMemoryBoundMiB);
        EXPECT_TRUE(s.cancel());
    }
}

// ---------------------------------------------------------------- framing

// Extended-clipboard lengths of -1 to -3 announce fewer bytes than the flags take: exactly
// those bytes are read over, and the message behind them is read where the server put it.
TEST(HostileServers, ShortExtendedClipboardLengthsKeepTheStreamInStep) {
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "SecureVNC" : "plain");
        ScriptedServer srv([&](ScriptConn& c) {
            ServeSession(c, secure, 16, 8);
            for (int len : {1, 2, 3}) {
                c.putMsgType(3);
                c.write(Bytes(3, 0));
                c.putS32(-len);
                c.write(Bytes(size_t(len), 0));
            }
            PutUpdate(c, 1);
            PutRect(c, 2, 3, 1, 1, 0, 4);
            c.write(Pixel(0x123456));
            c.waitClosed(60000);
        });
        Session s(srv.port(), secure);
        s.start();
        ASSERT_TRUE(s.waitFrames(1)) << s.waitFailure(0);
        EXPECT_EQ(s.fb()[3 * 16 + 2], 0xFF123456u);
        EXPECT_TRUE(s.cancel());
    }
}

// An SCPrompt text is read over to its announced end, however long, so the answer behind it
// is read where the server put it.
TEST(HostileServers, ScPromptTextIsReadToItsAnnouncedEnd) {
    for (uint32_t size : {0u, 1024u, 1025u, 70000u}) {
        SCOPED_TRACE(size);
        ScriptedServer srv([&](ScriptConn& c) {
            ServeVersion(c);
            c.putU8(1);
            c.putU8(104);
            c.getU8();
            c.putU32(size);
            c.write(Bytes(size, 'q'));
            c.read(4);    // the client's acceptance
            c.putU32(0);  // the server's answer, read and ignored
            c.putU8(1);   // the second list: None
            c.putU8(1);
            c.getU8();
            c.putU32(0);
            c.getU8();
            PutServerInit(c, "after the prompt");
        });
        TestClient client(srv.port());
        EXPECT_EQ(ErrorOf([&] { runHandshake(*client.rfb, TestOptions()); }), "<no error>");
        EXPECT_EQ(client.rfb->desktopName(), "after the prompt");
    }
}

// ---------------------------------------------------------------- server text

// The text of a standard stream while f runs.
std::string Captured(FILE* stream, const std::function<void()>& f) {
    std::fflush(stream);
    int fd = fileno(stream);
    int saved = dup(fd);
    FILE* tmp = std::tmpfile();
    dup2(fileno(tmp), fd);
    f();
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::rewind(tmp);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    std::fclose(tmp);
    return out;
}

// Bytes below 0x20 (line feeds apart) or DEL, or a C1 control in UTF-8.
bool HasControls(const std::string& s, bool allowCrLf) {
    for (size_t i = 0; i < s.size(); i++) {
        const auto c = uint8_t(s[i]);
        if (allowCrLf && (c == '\n' || c == '\r')) continue;
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size() && uint8_t(s[i + 1]) >= 0x80 && uint8_t(s[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// Retitles the terminal, colours it, and starts a forged line (here and in the log).
const std::string kNasty =
    "desk\x1b]0;owned\x07\x1b[31mred\r\n2026.01.01-00:00:00:000 Main forged\xc2\x9b"
    "2J\x7f";

TEST(HostileServers, ServerTextReachesTheTerminalAndTheLogEscaped) {
    EXPECT_EQ(escapeControls("a\x1b[31m\tb\r\nc\x07\x7f\xc2\x9b\xc3\xa9"),
              "a\\x1b[31m\\tb\\r\\nc\\x07\\x7f\\u009b\xc3\xa9");

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string logFile = dir.filePath("pelorin.log").toStdString();
    logSetFile(logFile);
    logSetLevel(5);
    // Server text passes unconverted, as towards a UTF-8 terminal, where U+009B is a control.
    const int codePage = systemCodePage();
    setSystemCodePage(65001);
    struct Restore {
        int cp;
        ~Restore() {
            logSetLevel(0);
            logSetFile("");
            setSystemCodePage(cp);
        }
    } restore{codePage};

    // probe prints the desktop name.
    ScriptedServer named([&](ScriptConn& c) {
        ServeVersion(c);
        c.putU8(1);
        c.putU8(1);
        c.getU8();
        c.putU32(0);
        c.getU8();
        PutServerInit(c, kNasty);
        c.waitClosed(20000);
    });
    CliOptions o;
    o.command = "probe";
    o.host = "127.0.0.1";
    o.port = named.port();
    int rc = -1;
    std::string out = Captured(stdout, [&] { rc = runProbe(o); });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(HasControls(out, true)) << out;
    EXPECT_NE(out.find("Desktop name: " + escapeControls(kNasty) + "\n"), std::string::npos) << out;

    // probe prints the server's failure reason.
    ScriptedServer refusing([&](ScriptConn& c) {
        ServeVersion(c);
        c.putU8(0);  // no security types: a reason follows
        c.putU32(uint32_t(kNasty.size()));
        c.writeText(kNasty);
        c.waitClosed(20000);
    });
    o.port = refusing.port();
    std::string err = Captured(stderr, [&] { rc = runProbe(o); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err, escapeControls(kNasty) + "\n");

    // The session shows it, and the log holds it, escaped; so is an SCPrompt text.
    Session s(refusing.port());
    s.start();
    EXPECT_EQ(s.waitFailure(), "VNC connection failed!\n" + escapeControls(kNasty));
    ScriptedServer prompting([&](ScriptConn& c) {
        ServeVersion(c);
        c.putU8(1);
        c.putU8(104);
        c.getU8();
        c.putU32(uint32_t(kNasty.size()));
        c.writeText(kNasty);
        c.read(4);
        c.close();
    });
    TestClient client(prompting.port());
    EXPECT_NE(ErrorOf([&] { runHandshake(*client.rfb, TestOptions()); }), "<no error>");

    std::ifstream f(logFile, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string log = ss.str();
    ASSERT_FALSE(log.empty());
    EXPECT_FALSE(HasControls(log, true));
    // Every line is one the program wrote: it starts with a time stamp and ends in CR LF.
    size_t lines = 0, at = 0;
    while (at < log.size()) {
        size_t end = log.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        std::string line = log.substr(at, end - at);
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_TRUE(line.size() > 24 && line[4] == '.' && line[10] == '-' && line[23] == ' ')
            << line;
        EXPECT_NE(line.rfind("2026.01.01-00:00:00:000", 0), 0u) << line;
        lines++;
        at = end + 2;
    }
    EXPECT_GT(lines, 3u);
    EXPECT_NE(log.find("RfbProto UltraVNC SCPrompt message: desk\\x1b]0;owned"), std::string::npos);
    EXPECT_NE(log.find("RfbProto connfailed: desk\\x1b]0;owned"), std::string::npos);
}

// ---------------------------------------------------------------- MS-Logon

// Values that fix the shared key: the credentials must never go out under it.
TEST(HostileServers, DegenerateDiffieHellmanValuesAreRefused) {
    struct Case {
        int64_t gen, mod, resp;
        const char* error;
    };
    const char* kValues = "MS-Logon refused: the server's Diffie-Hellman values are unsafe ";
    const Case cases[] = {
        {0, 1, 1, "(generator 0, modulus 1)"},
        {5, 65521, 17, "(generator 5, modulus 65521)"},  // modulus below 2^16
        {1, 1000003, 17, "(generator 1, modulus 1000003)"},
        {0, 1000003, 17, "(generator 0, modulus 1000003)"},
        {1000003, 1000003, 17, "(generator 1000003, modulus 1000003)"},
        {5, 1000003, 1, nullptr},
        {5, 1000003, 0, nullptr},
        {5, 1000003, 1000003, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.gen) + " " + std::to_string(k.mod) + " " +
                     std::to_string(k.resp));
        ScriptedServer srv([&](ScriptConn& c) {
            ServeVersion(c, "RFB 003.003\n");
            c.putS32(-6);
            c.putS64(k.gen);
            c.putS64(k.mod);
            c.putS64(k.resp);
            c.waitClosed(20000);
        });
        TestClient client(srv.port());
        RfbConnectOptions o = TestOptions();
        o.userName = "admin";
        o.password = "secret";
        std::string want = k.error ? std::string(kValues) + k.error
                                   : "MS-Logon refused: the server's Diffie-Hellman public value " +
                                         std::to_string(k.resp) + " is unsafe";
        EXPECT_EQ(ErrorOf([&] { runHandshake(*client.rfb, o); }), want);
        client.rfb->close();
        ASSERT_TRUE(srv.waitEnded());
        // The version, and for a bad public value the client's own; never the credentials.
        EXPECT_EQ(srv.received().size(), k.error ? 12u : 20u);
    }
}

// ---------------------------------------------------------------- overall time

// A server that sends one byte at a time, each well within the read time-out, for ever.
void Trickle(ScriptConn& c, const std::string& head) {
    for (char ch : head) {
        c.write(&ch, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    try {
        for (int i = 0; i < 600 && !c.closed(); i++) {
            c.putU8('x');
            if (c.waitClosed(100)) return;
        }
    } catch (const ScriptError&) {
    }
}

TEST(HostileServers, TricklingHandshakeEndsAtTheOverallTimeOut) {
    // Version, one security type list announcing a 1 MiB failure reason, sent a byte at a time.
    const std::string head = std::string("RFB 003.008\n") + '\0' + std::string("\0\x10\0\0", 4);
    TestServerKey();  // made once, before any read waits on it
    const std::string want = "The server did not complete the handshake within 4 s";
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "SecureVNC" : "plain");
        ScriptedServer srv([&](ScriptConn& c) {
            if (secure) {
                RunSecureVncServer(c);
                c.readText(12);
                Trickle(c, head.substr(12));
            } else {
                Trickle(c, head);
            }
        });
        // Each byte comes well within the read time-out.
        TestClient client(srv.port(), 2500);
        RfbConnectOptions o = TestOptions(2500);
        o.secureVnc = secure;
        o.handshakeTimeoutMs = 4000;
        EXPECT_EQ(ErrorOf([&] { runHandshake(*client.rfb, o); }), want);
    }
    // The same through the session driver, and through probe's --timeout.
    ScriptedServer srv([&](ScriptConn& c) { Trickle(c, head); });
    Session s(srv.port());
    s.canvas->readTimeoutMs = 2500;
    s.canvas->handshakeTimeoutMs = 4000;
    s.start();
    EXPECT_EQ(s.waitFailure(), "VNC connection failed!\n" + want);
    CliOptions o;
    o.command = "probe";
    o.host = "127.0.0.1";
    o.port = srv.port();
    o.timeoutSec = 4;
    int rc = -1;
    std::string err = Captured(stderr, [&] { rc = runProbe(o); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err, want + "\n");
}

}  // namespace
