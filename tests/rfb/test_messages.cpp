// Client messages byte for byte, in plain mode and inside the cipher; modifier bookkeeping
// around key and pointer events; the readers of server message headers and bodies.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>

#include "common/CodePage.h"
#include "rfb/Aes.h"
#include "rfb/MemoryIo.h"
#include "rfb/RfbConnection.h"
#include "rfb/RfbError.h"
#include "support/RfbTestClient.h"
#include "support/SecureVncServer.h"

namespace {

// Both ends of the cipher use this key. Harness passes input and output through AesOfbServer with
// it, and gives the engine separate AesOfb objects built from it.
const Bytes kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Appends v big-endian, most significant byte first: Put32(b, 0x0102) appends 00 00 01 02.
void Put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

// An engine writing into memory and reading from a fixed input, optionally enciphered.
class Harness {
public:
    // io_ is declared before rfb, so the memory stream is built before rfb is given its address;
    // reordering the members would hand rfb a pointer to an unconstructed object.
    explicit Harness(Bytes input = {}, bool encrypted = false)
        : io_(encrypted ? AesOfbServer(kKey, input) : std::move(input)), rfb(&io_) {
        ShortenWaits(*rfb.stream());
        // In encrypted mode the input was enciphered by AesOfbServer, and the engine gets separate
        // AesOfb instances for reading and writing, both built from kKey.
        if (encrypted) {
            rfb.stream()->isEncrypted = true;
            rfb.stream()->encryptCipher = std::make_unique<AesOfb>(kKey);
            rfb.stream()->decryptCipher = std::make_unique<AesOfb>(kKey);
        }
        encrypted_ = encrypted;
    }
    // What the engine sent, deciphered.
    Bytes sent() const { return encrypted_ ? AesOfbServer(kKey, io_.written) : io_.written; }
    // The raw bytes as written, still enciphered in encrypted mode, so a test can confirm the
    // cipher changed them.
    const Bytes& wire() const { return io_.written; }
    void clearSent() { io_.written.clear(); }

private:
    MemoryIo io_;
    bool encrypted_ = false;

public:
    RfbConnection rfb;
};

// setSystemCodePage is global, so TearDown restores 1252 and a case that switches to 1250 cannot
// leak into later tests.
class CodePageGuard : public ::testing::Test {
protected:
    void TearDown() override { setSystemCodePage(1252); }
};

// ---------------------------------------------------------------- client messages

struct MsgCase {
    const char* name;
    std::function<void(RfbConnection&)> send;
    Bytes plain;
    size_t second = 0;  // where a second message starts in plain, 0 when there is one
};

// Each case pairs a writer call with the exact plain-mode bytes it must emit. The encrypted test
// derives its expected output from the same bytes by doubling the type bytes.
std::vector<MsgCase> MessageCases() {
    // Negative and high-bit values check that each encoding is written as a big-endian
    // two's-complement word: -239 becomes FF FF FF 11.
    static const int32_t encs[] = {16, 0, -239, int32_t(0xC0A1E5CE)};
    // libvncserver drops a client at 4096 bytes: longer text goes as several messages.
    auto chatMsg = [](const std::string& text) {
        Bytes b = {11, 0, 0, 0};
        Put32(b, uint32_t(text.size()));
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // 5000 characters go as a 4095-byte message followed by a 905-byte one.
    Bytes chat5000 = join({chatMsg(std::string(4095, 'x')), chatMsg(std::string(905, 'x'))});
    // 4095 y's plus a line feed is 4096 bytes. The first piece is 4094 y's with a line feed (4095
    // bytes), and the second is "y\n", so each piece ends in its own line feed.
    Bytes chatLine4095 = join({chatMsg(std::string(4094, 'y') + "\n"), chatMsg("y\n")});
    // 4094 z's plus the line feed is exactly 4095 bytes, so it goes as one message.
    Bytes chatExact = chatMsg(std::string(4094, 'z') + "\n");
    return {
        {"SetPixelFormat 32bpp",
         [](RfbConnection& r) {
             // The layout is type, three padding bytes, bpp, depth, big-endian flag, true-colour
             // flag, the three maxima as 16-bit values, the three shifts, then three padding
             // bytes. The 8bpp case shows the final flag landing in the first of those padding
             // bytes.
             r.writeSetPixelFormat(32, 24, false, true, 255, 255, 255, 16, 8, 0, false);
         },
         {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}},
        {"SetPixelFormat 8bpp grey",
         [](RfbConnection& r) { r.writeSetPixelFormat(8, 8, true, false, 7, 7, 3, 0, 3, 6, true); },
         {0, 0, 0, 0, 8, 8, 1, 0, 0, 7, 0, 7, 0, 3, 0, 3, 6, 1, 0, 0}},
        {"SetEncodings",
         [](RfbConnection& r) { r.writeSetEncodings(encs, 4); },
         {2, 0, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x11, 0xC0, 0xA1, 0xE5, 0xCE}},
        {"FramebufferUpdateRequest",
         [](RfbConnection& r) { r.writeFramebufferUpdateRequest(1, 2, 300, 400, true); },
         {3, 1, 0, 1, 0, 2, 1, 0x2C, 1, 0x90}},
        {"full update request",
         [](RfbConnection& r) {
             // The full request takes its width and height from this size: 1024 is 04 00 and 768
             // is 03 00, with origin 0,0 and incremental 0.
             r.setFramebufferSize(1024, 768);
             r.writeFullUpdateRequest(false);
         },
         {3, 0, 0, 0, 0, 0, 4, 0, 3, 0}},
        {"KeyEvent",
         [](RfbConnection& r) { r.writeRawKeyEvent(0xFF0D, true); },
         {4, 1, 0, 0, 0, 0, 0xFF, 0x0D}},
        {"KeyEvent up",
         [](RfbConnection& r) { r.writeRawKeyEvent(0x61, false); },
         {4, 0, 0, 0, 0, 0, 0, 0x61}},
        {"PointerEvent",
         [](RfbConnection& r) { r.writePointerEvent(10, 300, 0, 5, false); },
         {5, 5, 0, 10, 1, 0x2C}},
        {"ClientCutText drops CR",
         [](RfbConnection& r) { r.writeClientCutText("a\r\nb"); },
         {6, 0, 0, 0, 0, 0, 0, 3, 'a', '\n', 'b'}},
        {"ClientCutText code page",
         [](RfbConnection& r) { r.writeClientCutText("caf\xC3\xA9"); },
         {6, 0, 0, 0, 0, 0, 0, 4, 'c', 'a', 'f', 0xE9}},
        {"ClientCutText UTF-8 for Unix",
         [](RfbConnection& r) {
             // With desktopUnix set, the text goes out as UTF-8 (5 bytes) instead of the code
             // page's single byte 0xE9.
             r.changeServerInfo([&](ServerInfo& info) { info.desktopUnix = true; });
             r.writeClientCutText("caf\xC3\xA9");
         },
         {6, 0, 0, 0, 0, 0, 0, 5, 'c', 'a', 'f', 0xC3, 0xA9}},
        {"SetServerInput enabled",
         [](RfbConnection& r) { EXPECT_TRUE(r.sendServerInput(true)); },
         {9, 0, 0, 0}},
        {"SetServerInput disabled",
         [](RfbConnection& r) { EXPECT_TRUE(r.sendServerInput(false)); },
         {9, 1, 0, 0}},
        {"SetSW", [](RfbConnection& r) { r.sendMonitorSwitch(1, 1); }, {10, 0, 0, 1, 0, 1}},
        {"chat open",
         [](RfbConnection& r) { r.writeOpenChat(); },
         {11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"chat close",
         [](RfbConnection& r) { r.writeCloseChat(); },
         {11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"chat finished",
         [](RfbConnection& r) { r.writeFinishedChat(); },
         {11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFD}},
        {"chat text",
         [](RfbConnection& r) { r.writeChatMessage("hi"); },
         {11, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'}},
        {"chat text split at 4095",
         [](RfbConnection& r) { r.writeChatMessage(std::string(5000, 'x')); }, chat5000, 8 + 4095},
        {"chat line split keeps the line feed on each piece",
         [](RfbConnection& r) { r.writeChatMessage(std::string(4095, 'y') + "\n"); }, chatLine4095,
         8 + 4095},
        {"chat line that just fits",
         [](RfbConnection& r) { r.writeChatMessage(std::string(4094, 'z') + "\n"); }, chatExact},
        {"KeepAlive", [](RfbConnection& r) { r.sendKeepAlive(); }, {13}},
    };
}

class ClientMessages : public CodePageGuard {};

// é converts to 0xE9 in the code-page case only under code page 1252.
TEST_F(ClientMessages, PlainModeLayout) {
    setSystemCodePage(1252);
    for (const auto& mc : MessageCases()) {
        SCOPED_TRACE(mc.name);
        Harness h;
        mc.send(h.rfb);
        EXPECT_EQ(h.sent(), mc.plain);
    }
}

TEST_F(ClientMessages, EncryptedModeDoublesTheTypeInsideTheCipher) {
    setSystemCodePage(1252);
    for (const auto& mc : MessageCases()) {
        SCOPED_TRACE(mc.name);
        Harness h({}, true);
        mc.send(h.rfb);
        Bytes want = mc.plain;
        // The type of the second chat message is doubled before the first type byte is inserted.
        // Inserting at the front first would shift the data, so mc.second would point one byte too
        // early.
        if (mc.second) want.insert(want.begin() + long(mc.second), mc.plain[mc.second]);
        want.insert(want.begin(), mc.plain[0]);
        EXPECT_EQ(h.sent(), want);
        // Checks that the raw output differs from the deciphered output, showing the cipher was
        // actually applied.
        EXPECT_NE(h.wire(), want);
    }
}

// The keystream runs on across writes. Deciphering all 15 bytes in one pass gives these doubled
// types only if no write restarts the stream.
TEST_F(ClientMessages, EncryptedStreamContinuesAcrossMessages) {
    Harness h({}, true);
    h.rfb.sendKeepAlive();
    h.rfb.writeFramebufferUpdateRequest(0, 0, 8, 8, true);
    h.rfb.sendKeepAlive();
    EXPECT_EQ(h.sent(), (Bytes{13, 13, 3, 3, 1, 0, 0, 0, 0, 0, 8, 0, 8, 13, 13}));
    EXPECT_EQ(h.wire().size(), 15u);
}

// ---------------------------------------------------------------- modifiers

// The key and pointer events in what the engine sent, as readable lines.
std::vector<std::string> Events(const Bytes& b) {
    // Decodes key messages (type 4, 8 bytes: down flag at byte 1, big-endian keysym at bytes 4 to
    // 7) and pointer messages (type 5, 6 bytes: button mask, then 16-bit x and y). Any other byte,
    // or a message cut short, ends decoding with an "unexpected byte" line, so stray output makes
    // the comparison fail.
    std::vector<std::string> out;
    char line[64];
    for (size_t i = 0; i < b.size();) {
        if (b[i] == 4 && i + 8 <= b.size()) {
            uint32_t ks = (uint32_t(b[i + 4]) << 24) | (uint32_t(b[i + 5]) << 16) |
                          (uint32_t(b[i + 6]) << 8) | b[i + 7];
            std::snprintf(line, sizeof line, "key %X %s", ks, b[i + 1] ? "down" : "up");
            i += 8;
        } else if (b[i] == 5 && i + 6 <= b.size()) {
            std::snprintf(line, sizeof line, "ptr %d %d,%d", b[i + 1], (b[i + 2] << 8) | b[i + 3],
                          (b[i + 4] << 8) | b[i + 5]);
            i += 6;
        } else {
            std::snprintf(line, sizeof line, "unexpected byte %d", b[i]);
            i = b.size();
        }
        out.push_back(line);
    }
    return out;
}

using Lines = std::vector<std::string>;

class Modifiers : public CodePageGuard {
protected:
    Harness h;
    // Returns only the events sent since the last take, so each expectation sees just the calls
    // made after the previous one.
    Lines take() {
        Lines l = Events(h.sent());
        h.clearSent();
        return l;
    }
};

// Control_L (FFE3) goes down before 'a'. The release carries no flags, so Control_L comes up after
// 'a', leaving nothing recorded as held.
TEST_F(Modifiers, KeyWithCtrlPressesAndReleasesControlAroundIt) {
    h.rfb.writeKeyEvent('a', kModCtrlL, true);
    h.rfb.writeKeyEvent('a', 0, false);
    EXPECT_EQ(take(), (Lines{"key FFE3 down", "key 61 down", "key 61 up", "key FFE3 up"}));
    EXPECT_EQ(h.rfb.modifiersDown(), 0);
}

// The release still carries kModCtrlL, so Control_L stays down and stays recorded.
TEST_F(Modifiers, ReleaseWithModifiersStillHeldKeepsThemDown) {
    h.rfb.writeKeyEvent('a', kModCtrlL, true);
    h.rfb.writeKeyEvent('a', kModCtrlL, false);
    EXPECT_EQ(take(), (Lines{"key FFE3 down", "key 61 down", "key 61 up"}));
    EXPECT_EQ(h.rfb.modifiersDown(), kModCtrlL);
}

// Shift_L sent with its own flag produces a single FFE1 press, not a second one from the flags.
TEST_F(Modifiers, ModifierKeyItselfGoesOnlyThroughTheFlags) {
    h.rfb.writeKeyEvent(0xFFE1, kModShiftL, true);
    EXPECT_EQ(take(), (Lines{"key FFE1 down"}));
}

// Presses follow the fixed order Ctrl L, Ctrl R, Shift L, Shift R, Alt L, Alt R, Super R. The
// second call keeps only kModAltR, so the other six are released in that same order and FFEA gets
// no event.
TEST_F(Modifiers, FlagsAreAnnouncedInFixedOrder) {
    h.rfb.writeModifierKeyEvents(kModShiftL | kModShiftR | kModCtrlL | kModCtrlR | kModAltL |
                                 kModAltR | kModSuperR);
    EXPECT_EQ(take(), (Lines{"key FFE3 down", "key FFE4 down", "key FFE1 down", "key FFE2 down",
                             "key FFE9 down", "key FFEA down", "key FFEC down"}));
    h.rfb.writeModifierKeyEvents(kModAltR);
    EXPECT_EQ(take(), (Lines{"key FFE3 up", "key FFE4 up", "key FFE1 up", "key FFE2 up",
                             "key FFE9 up", "key FFEC up"}));
}

// For 8364 (U+20AC) sent to a server with ultraSecurity set, Control_L and Alt_L go down first,
// then a keysym that depends on the code page: 75 under 1250 and 65 under 1252.
TEST_F(Modifiers, EuroOnWindowsIsCtrlAltPlusTheCodePageLetter) {
    struct EuroCase {
        int codePage;
        const char* letter;
    };
    for (const EuroCase ec : {EuroCase{1250, "75"}, EuroCase{1252, "65"}}) {
        SCOPED_TRACE(ec.codePage);
        setSystemCodePage(ec.codePage);
        Harness e;
        // UltraVNC's own security type: its Windows desktop.
        e.rfb.changeServerInfo([](ServerInfo& i) { i.ultraSecurity = true; });
        e.rfb.writeKeyEvent(8364, 0, true);
        e.rfb.writeKeyEvent(8364, 0, false);
        std::string l = ec.letter;
        EXPECT_EQ(Events(e.sent()), (Lines{"key FFE3 down", "key FFE9 down", "key " + l + " down",
                                           "key " + l + " up"}));
        // The modifiers stay down until an event without flags.
        e.clearSent();
        // A pointer event with no flags releases the held Control_L and Alt_L before the pointer
        // message is sent.
        e.rfb.writePointerEvent(3, 4, 0, 0, false);
        EXPECT_EQ(Events(e.sent()), (Lines{"key FFE3 up", "key FFE9 up", "ptr 0 3,4"}));
    }
}

// Any other server, Unix by its name or not known at all, gets X11's EuroSign.
TEST_F(Modifiers, EuroElsewhereIsSentAsItsKeysym) {
    // With ultraSecurity left unset, desktopUnix true and false both give keysym 20AC.
    for (bool unixName : {true, false}) {
        SCOPED_TRACE(unixName);
        Harness e;
        e.rfb.changeServerInfo([&](ServerInfo& info) { info.desktopUnix = unixName; });
        e.rfb.writeKeyEvent(8364, 0, true);
        e.rfb.writeKeyEvent(8364, 0, false);
        EXPECT_EQ(Events(e.sent()), (Lines{"key 20AC down", "key 20AC up"}));
    }
}

// '#' typed with Shift, Shift let go first: Shift comes up by its own release, once.
TEST_F(Modifiers, AModifierComesUpOnceByItsOwnRelease) {
    // Shift_L's own release sends FFE1 up and clears its flag, so the later flagless release of
    // '#' has nothing more to release.
    h.rfb.writeKeyEvent('#', kModShiftL, true);
    h.rfb.writeKeyEvent(0xFFE1, kModShiftL, false);
    h.rfb.writeKeyEvent('#', 0, false);
    EXPECT_EQ(take(), (Lines{"key FFE1 down", "key 23 down", "key FFE1 up", "key 23 up"}));
    EXPECT_EQ(h.rfb.modifiersDown(), 0);
    // One that is not held is not released.
    h.rfb.writeKeyEvent(0xFFE4, 0, false);
    EXPECT_TRUE(take().empty());
}

// Shift_L is pressed with the first pointer event and not resent while the flag stays set. The
// third call, with buttons 0 and last argument true, sends the pointer message first and then
// releases Shift_L.
TEST_F(Modifiers, PointerEventsCarryModifiersAndReleaseThemOnButtonUp) {
    h.rfb.writePointerEvent(5, 6, kModShiftL, 1, false);
    EXPECT_EQ(take(), (Lines{"key FFE1 down", "ptr 1 5,6"}));
    h.rfb.writePointerEvent(7, 8, kModShiftL, 1, false);
    EXPECT_EQ(take(), (Lines{"ptr 1 7,8"}));
    h.rfb.writePointerEvent(7, 8, kModShiftL, 0, true);
    EXPECT_EQ(take(), (Lines{"ptr 0 7,8", "key FFE1 up"}));
}

// Inside the cipher each key message doubles its type byte: both the Control_L press and the 'a'
// press start with 4, 4.
TEST_F(Modifiers, KeyEventsInsideTheCipherKeepTheirOrder) {
    Harness e({}, true);
    e.rfb.writeKeyEvent('a', kModCtrlL, true);
    Bytes want = {4, 4, 1, 0, 0, 0, 0, 0xFF, 0xE3, 4, 4, 1, 0, 0, 0, 0, 0, 0x61};
    EXPECT_EQ(e.sent(), want);
}

// ---------------------------------------------------------------- readers

TEST(Readers, MessageTypeInsideTheCipherMustComeTwice) {
    // In encrypted mode two type bytes are read and must be equal; 3 followed by 4 raises the
    // error with both values. In plain mode only one byte is read, so input 0, 1 yields 0.
    Harness same({3, 3}, true);
    int mt = -1;
    EXPECT_TRUE(same.rfb.readServerMessageType(mt));
    EXPECT_EQ(mt, 3);

    Harness differ({3, 4}, true);
    EXPECT_EQ(ErrorOf([&] { differ.rfb.readServerMessageType(mt); }),
              "msgType(3) and dsm msgType(4) not same:");

    Harness plain({0, 1});
    EXPECT_TRUE(plain.rfb.readServerMessageType(mt));
    EXPECT_EQ(mt, 0);
}

TEST(Readers, FramebufferUpdateHeaderAndCopyRect) {
    // Input is a padding byte, the 16-bit rectangle count 0x0102, then the copy source x=16 and
    // y=32, each 16-bit.
    Harness h({0, 0x01, 0x02, 0x00, 0x10, 0x00, 0x20});
    EXPECT_EQ(h.rfb.readFramebufferUpdate(), 0x0102);
    const CopyRectSource src = h.rfb.readCopyRect();
    EXPECT_EQ(src.x, 16);
    EXPECT_EQ(src.y, 32);
}

struct RectCase {
    int x, y, w, h;
    int32_t enc;
    std::string error;
};

// The framebuffer is 100x50. Rectangles must fit inside it: a 0x0 rectangle at (100,50) passes,
// while 1x1 there fails. Encoding 16 at x=1 fails since 1+100 > 100, and encoding 255 fails since
// 40+11 > 50. Encodings 256, -239, -240, -224 and -223 pass at sizes far beyond the framebuffer.
// -232 is checked: 90+20 > 100 fails, and 99+1 by 49+1 fits exactly.
TEST(Readers, RectangleSizeCheck) {
    const RectCase cases[] = {
        {100, 50, 0, 0, 0, ""},
        {100, 50, 1, 1, 0, "Framebuffer update rectangle too large: =1x1 at (100,50)"},
        {0, 0, 100, 50, 5, ""},
        {1, 0, 100, 50, 16, "Framebuffer update rectangle too large: =100x50 at (1,0)"},
        {0, 40, 10, 11, 255, "Framebuffer update rectangle too large: =10x11 at (0,40)"},
        {0, 0, 500, 500, 256, ""},
        {0, 0, 500, 500, -239, ""},
        {0, 0, 500, 500, -240, ""},
        {90, 10, 20, 1, -232, "Framebuffer update rectangle too large: =20x1 at (90,10)"},
        {99, 49, 1, 1, -232, ""},
        {0, 0, 65535, 65535, -224, ""},
        {0, 0, 2000, 2000, -223, ""},
    };
    for (const auto& rc : cases) {
        SCOPED_TRACE(std::to_string(rc.enc) + " " + std::to_string(rc.w) + "x" +
                     std::to_string(rc.h));
        // The header is x, y, w and h as 16-bit big-endian values, followed by the 32-bit
        // encoding.
        Bytes in = {uint8_t(rc.x >> 8), uint8_t(rc.x), uint8_t(rc.y >> 8), uint8_t(rc.y),
                    uint8_t(rc.w >> 8), uint8_t(rc.w), uint8_t(rc.h >> 8), uint8_t(rc.h)};
        Put32(in, uint32_t(rc.enc));
        Harness h(in);
        h.rfb.setFramebufferSize(100, 50);
        std::string err = ErrorOf([&] { h.rfb.readFramebufferUpdateRectHdr(); });
        EXPECT_EQ(err, rc.error.empty() ? "<no error>" : rc.error);
        // The encoding is recorded even when the size check throws.
        EXPECT_EQ(h.rfb.lastRectHeader().encoding, rc.enc);
    }
}

// Body of ServerCutText after its type byte, followed by a sentinel that must stay unread.
Bytes CutText(int32_t len, const Bytes& body) {
    // Three padding bytes, the signed 32-bit length, the body, then sentinel 0x77. Callers pass a
    // negative length for the extended form, whose magnitude is the body size.
    Bytes b = {0, 0, 0};
    Put32(b, uint32_t(len));
    b.insert(b.end(), body.begin(), body.end());
    b.push_back(0x77);
    return b;
}

// An extended-clipboard provide message: flags, then zlib of size-prefixed formats.
Bytes ExtendedBody(uint32_t flags, const std::vector<std::string>& formats) {
    // Each format is written as its length including the terminating NUL, then its text, then the
    // NUL. The block is zlib-compressed into a compressBound-sized buffer that is trimmed to the
    // actual output size, and the flags word is prefixed.
    Bytes raw;
    for (const auto& f : formats) {
        Put32(raw, uint32_t(f.size() + 1));
        raw.insert(raw.end(), f.begin(), f.end());
        raw.push_back(0);
    }
    uLongf zlen = compressBound(uLong(raw.size()));
    Bytes z(zlen);
    EXPECT_EQ(compress(z.data(), &zlen, raw.data(), uLong(raw.size())), Z_OK);
    z.resize(zlen);
    Bytes body;
    Put32(body, flags);
    body.insert(body.end(), z.begin(), z.end());
    return body;
}

struct CutCase {
    const char* name;
    Bytes input;
    bool isUnix;
    std::string text;
};

class ServerCutText : public CodePageGuard {};

TEST_F(ServerCutText, StandardAndExtendedForms) {
    setSystemCodePage(1252);
    // Under these expectations \r\r\n comes back as \r\n, and only the first format of extTwo is
    // returned. The caps body and the body with a zlib header followed by junk both yield empty
    // text without an error.
    Bytes ext = ExtendedBody(0x10000001, {"a\r\r\nb\r\r\nc"});
    Bytes extTwo = ExtendedBody(0x10000003, {"first", "{\\rtf1 ignored}"});
    Bytes caps = {0x01, 0x00, 0x00, 0x01, 0, 0, 0x10, 0, 0, 0, 0, 0};
    Bytes broken = {0x10, 0x00, 0x00, 0x01, 0x78, 0x9C, 0xDE, 0xAD, 0xBE, 0xEF};
    const CutCase cases[] = {
        {"code page", CutText(4, {'c', 'a', 'f', 0xE9}), false, "caf\xC3\xA9"},
        {"UTF-8 on Unix", CutText(5, {'c', 'a', 'f', 0xC3, 0xA9}), true, "caf\xC3\xA9"},
        {"invalid UTF-8 on Unix falls back", CutText(3, {0xE9, 't', 0xE9}), true,
         "\xC3\xA9t\xC3\xA9"},
        {"empty", CutText(0, {}), false, ""},
        {"extended text", CutText(-int32_t(ext.size()), ext), false, "a\r\nb\r\nc"},
        {"extended text with another format", CutText(-int32_t(extTwo.size()), extTwo), false,
         "first"},
        {"extended capabilities", CutText(-int32_t(caps.size()), caps), false, ""},
        {"extended with broken zlib", CutText(-int32_t(broken.size()), broken), false, ""},
    };
    // Each case requires no error, the expected text, and the sentinel as the next byte. This
    // proves the reader consumed exactly the announced body, even when it ignores the body or
    // fails to decompress it.
    for (const auto& cc : cases) {
        SCOPED_TRACE(cc.name);
        Harness h(cc.input);
        h.rfb.changeServerInfo([&](ServerInfo& info) { info.desktopUnix = cc.isUnix; });
        std::string text;
        EXPECT_EQ(ErrorOf([&] { text = h.rfb.readServerCutText(); }), "<no error>");
        EXPECT_EQ(text, cc.text);
        EXPECT_EQ(h.rfb.stream()->readByte(), 0x77) << "body not read exactly";
    }
}

TEST_F(ServerCutText, ExtendedTextInsideTheCipher) {
    Bytes ext = ExtendedBody(0x10000001, {"x\r\r\ny"});
    Harness h(CutText(-int32_t(ext.size()), ext), true);
    EXPECT_EQ(h.rfb.readServerCutText(), "x\r\ny");
    EXPECT_EQ(h.rfb.stream()->readByte(), 0x77);
}

TEST(ChatWriter, SplitNeverCutsAUtf8Character) {
    // "é" is two bytes; placed across the 4095-byte mark it moves whole to the next message.
    Harness h;
    h.rfb.changeServerInfo([&](ServerInfo& info) { info.desktopUnix = true; });
    // The text is 4093 a's, the two-byte é, "bc" and a line feed: 4097 bytes. Adding é to the
    // first piece would make it 4095 bytes before its line feed, so the cut comes before é: the
    // first piece is 4093 a's plus a line feed (4094), and the second is é, "bc" and a line feed
    // (5 bytes).
    std::string text = std::string(4093, 'a') + "\xC3\xA9" + "bc";
    h.rfb.writeChatMessage(text + "\n");
    Bytes w = h.sent();
    ASSERT_GE(w.size(), 8u);
    // The big-endian length field at bytes 4 to 7 of the first message.
    uint32_t first = uint32_t(w[4]) << 24 | w[5] << 16 | w[6] << 8 | w[7];
    EXPECT_EQ(first, 4094u);  // 4093 letters and the line feed
    EXPECT_EQ(std::string(w.begin() + 8, w.begin() + 8 + first), std::string(4093, 'a') + "\n");
    Bytes second(w.begin() + 8 + first, w.end());
    Bytes want = {11, 0, 0, 0, 0, 0, 0, 5, 0xC3, 0xA9, 'b', 'c', '\n'};
    EXPECT_EQ(second, want);
}

// The reader returns the announced length and consumes the whole body, so the sentinel follows,
// but it keeps at most 4096 decoded bytes. In the Unix case bytes 4095 and 4096 form one two-byte
// character straddling the limit, so only 4095 q's are kept.
TEST(ChatReader, OversizeMessagesAreBoundedAndTheStreamStaysInStep) {
    struct Case {
        int32_t n;
        bool isUnix;
        size_t keptBytes;  // of the decoded text
    } cases[] = {
        {4096, false, 4096},
        {5000, false, 4096},
        {1 << 20, false, 4096},
        // A two-byte character across the 4096-byte mark is dropped whole.
        {5001, true, 4095},
    };
    setSystemCodePage(1252);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        Bytes in = {0, 0, 0};
        Put32(in, uint32_t(c.n));
        Bytes body(size_t(c.n), 'q');
        if (c.isUnix) body[4095] = 0xC3, body[4096] = 0xA9;
        in.insert(in.end(), body.begin(), body.end());
        in.push_back(0x77);
        Harness h(in);
        h.rfb.changeServerInfo([&](ServerInfo& info) { info.desktopUnix = c.isUnix; });
        std::string msg;
        EXPECT_EQ(h.rfb.readTextChatMsg(msg), c.n);
        EXPECT_EQ(msg, std::string(c.keptBytes, 'q'));
        EXPECT_EQ(h.rfb.stream()->readByte(), 0x77);
    }
}

// Lengths -1, -2 and -3, the same control values the writer sends for open, close and finished,
// carry no body and clear msg. msg starts as "stale" to show it is overwritten. Under code page
// 1252, 0xFC becomes UTF-8 C3 BC, and UTF-8 from a Unix server passes through unchanged.
TEST(ChatReader, ControlCodesAndText) {
    struct ChatCase {
        int32_t n;
        Bytes body;
        bool isUnix;
        std::string msg;
    };
    const ChatCase cases[] = {
        {-1, {}, false, ""},
        {-2, {}, false, ""},
        {-3, {}, false, ""},
        {0, {}, false, ""},
        {5, {'h', 'e', 'l', 'l', 'o'}, false, "hello"},
        {2, {0xC3, 0xBC}, true, "\xC3\xBC"},
        {1, {0xFC}, false, "\xC3\xBC"},
    };
    setSystemCodePage(1252);
    for (const auto& cc : cases) {
        SCOPED_TRACE(cc.n);
        Bytes in = {0, 0, 0};
        Put32(in, uint32_t(cc.n));
        in.insert(in.end(), cc.body.begin(), cc.body.end());
        in.push_back(0x77);
        Harness h(in);
        h.rfb.changeServerInfo([&](ServerInfo& info) { info.desktopUnix = cc.isUnix; });
        std::string msg = "stale";
        EXPECT_EQ(h.rfb.readTextChatMsg(msg), cc.n);
        EXPECT_EQ(msg, cc.msg);
        EXPECT_EQ(h.rfb.stream()->readByte(), 0x77);
    }
}

}  // namespace
