// The session driver around the decoders: update-request rule, message dispatch, encoding
// lists, colour-model changes, first window size, connection text, and whole sessions against a
// scripted server with their status texts and error reports.
#include <gtest/gtest.h>

#include <thread>

#include "CanvasFixture.h"
#include "support/ScriptedServer.h"

namespace {

// Text of the exception that ends processing when the scripted bytes run out; a run that returns
// it got through every message without another error, so the stream stayed in step.
const char* kClean = "disconnected";

// One pixel in a 4-byte pixel format, the body of a 1 x 1 rectangle with encoding 0, which
// encodingName reports as RAW.
Bytes Raw1x1(uint32_t rgb) {
    return Body(4).pixel(rgb).b;
}

// ---------------------------------------------------------------- update requests

TEST(UpdateRequests, FullFirstThenIncrementalAfterEachUpdate) {
    CanvasRun run(20, 10, C24bit);
    Wire w;
    w.update(1).rect(0, 0, 1, 1, 0, Raw1x1(1));
    // An update with no rectangles still counts as an update and gets its own incremental request,
    // so two updates give three requests in all.
    w.update(0);
    EXPECT_EQ(run.run(w), kClean);
    EXPECT_EQ(UpdateRequests(run.sent()),
              (std::vector<std::string>{"F 0 0 20 10", "I 0 0 20 10", "I 0 0 20 10"}));
}

// Asks for another colour model while the first update is being decoded.
class ColourChangeHost : public HeadlessHost {
public:
    // Set after the driver is built, because the driver is constructed with a pointer to this
    // host.
    SessionDriver* canvas = nullptr;
    void frameDecoded(const std::vector<QRect>& r, int w, int h) override {
        // The base call goes first so that frames already counts this frame; the switch then
        // happens after exactly one decoded update.
        HeadlessHost::frameDecoded(r, w, h);
        if (frames == 1) canvas->setColorModel(C8);
    }
};

TEST(UpdateRequests, PixelFormatChangeIsSentAfterTheUpdateAndFollowedByAFullRequest) {
    ColourChangeHost host;
    host.visible = true;
    host.statusWindows = false;
    ManualClock clock;
    // The manual clock keeps time-based behaviour fixed, since nothing here advances it.
    SessionDriver canvas(&host, nullptr, clock);
    host.canvas = &canvas;
    Wire w;
    w.update(1).rect(0, 0, 1, 1, 0, Raw1x1(0x102030));
    // This one-byte body only decodes, and leaves the stream in step, if the driver reads the
    // second update with the C8 format chosen during the first.
    w.update(1).rect(1, 0, 1, 1, 0, {0x04});  // the second update comes in 1-byte pixels
    w.update(0);
    MemoryIo io(w.b);
    canvas.setEngine(std::make_unique<RfbConnection>(&io));
    // No handshake runs against the memory stream, so the size and the normal-protocol flag are
    // set by hand; setEncodings sends nothing while inNormalProtocol is false.
    canvas.engine()->changeServerInfo([&](ServerInfo& info) {
        info.framebufferWidth = 4;
        info.framebufferHeight = 2;
        info.inNormalProtocol = true;
    });
    ConnectionSettings bean;
    canvas.connection = &bean;
    // Same order as session start: pick the model, send its pixel format, size the framebuffer,
    // then send the encodings.
    canvas.setColorModel(C24bit);
    canvas.setPixelFormat();
    canvas.updateFramebufferSize();
    canvas.setEncodings(false);
    // Drops the setup messages so that only what processNormalProtocol writes is checked.
    io.written.clear();
    // Processing ends by throwing when the bytes run out; catching it lets the checks below run.
    try {
        canvas.processNormalProtocol();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), kClean);
    }
    std::vector<ClientMsg> msgs = SplitClientMessages(io.written);
    std::vector<int> types;
    for (auto& m : msgs) types.push_back(m.type);
    // Request, (update 1) pixel format, full request, (update 2) incremental, (3) incremental.
    EXPECT_EQ(types, (std::vector<int>{3, 0, 3, 3, 3}));
    EXPECT_EQ(UpdateRequests(io.written),
              (std::vector<std::string>{"F 0 0 4 2", "F 0 0 4 2", "I 0 0 4 2", "I 0 0 4 2"}));
    // The message body excludes the type byte, so index 3, after the three padding bytes, is the
    // first pixel-format byte.
    EXPECT_EQ(msgs[1].body[3], 8);  // 8 bits per pixel
    EXPECT_TRUE(canvas.isColorModel(C8));
    // The framebuffer is read under the driver's own lock, the mutex it guards the pixels with.
    std::lock_guard<std::mutex> g(canvas.framebufferLock());
    // The first pixel keeps the colour decoded in 24-bit mode; the model change does not repaint
    // it.
    EXPECT_EQ(canvas.framebuffer()->pixels()[0], 0xFF102030u);
    EXPECT_EQ(canvas.framebuffer()->pixels()[1], 0xFFFF0000u);
}

// The view stays live while the chat or the transfer window is in use; only a file being sent
// or received in the transfer window holds the requests back.
TEST(UpdateRequests, GoOnWhileChatOrTransferWindowIsOpenAndPauseForARunningTransfer) {
    // Live: the first full request, then an incremental one after the update; paused: only the
    // first request.
    const std::vector<std::string> live{"F 0 0 20 10", "I 0 0 20 10"};
    const std::vector<std::string> paused{"F 0 0 20 10"};
    struct Case {
        const char* name;
        bool chat, ftpWindow, transfer;
        std::vector<std::string> expected;
    } cases[] = {
        {"chat in use", true, false, false, live},
        {"transfer window in use", false, true, false, live},
        {"transfer running in the window", false, true, true, paused},
    };
    // Each case gets a new CanvasRun so that host flags from one case cannot leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanvasRun run(20, 10, C24bit);
        run.host.chatExists = c.chat;
        run.host.chatActive = c.chat;
        run.host.ftpActive = c.ftpWindow;
        run.host.fileTransfer = c.transfer;
        Wire w;
        w.update(1).rect(0, 0, 1, 1, 0, Raw1x1(1));
        EXPECT_EQ(run.run(w), kClean);
        EXPECT_EQ(UpdateRequests(run.sent()), c.expected);
    }
}

TEST(UpdateRequests, LastRectEndsTheUpdateAndTheNextRequestFollows) {
    CanvasRun run(20, 10, C24bit);
    Wire w;
    // Announces 5 rectangles, ends after 1 with LastRect; the next message follows directly.
    w.update(5).rect(0, 0, 1, 1, 0, Raw1x1(0xFF0000)).rectHdr(0, 0, 0, 0, -224);
    w.update(1).rect(1, 0, 1, 1, 0, Raw1x1(0x00FF00));
    EXPECT_EQ(run.run(w), kClean);
    EXPECT_EQ(run.fb()[0], 0xFFFF0000u);
    EXPECT_EQ(run.fb()[1], 0xFF00FF00u);
    // Two frames and three requests, the initial full one plus one per update, show the LastRect
    // update ended normally.
    EXPECT_EQ(run.host.frames, 2);
    EXPECT_EQ(UpdateRequests(run.sent()).size(), 3u);
}

TEST(UpdateRequests, SizeChangeRebuildsTheFramebufferAndAsksForAllOfIt) {
    CanvasRun run(20, 10, C24bit);
    // Cleared first so the check below proves the size change itself set the flag.
    run.canvas.imageResized = false;
    run.canvas.showDesktopInfo = false;
    Wire w;
    // The -223 header has no body and gives the new size 41 x 31; the next rectangle at (40, 30)
    // fits only the rebuilt framebuffer.
    w.update(2).rectHdr(0, 0, 41, 31, -223).rect(40, 30, 1, 1, 0, Raw1x1(0x0000FF));
    EXPECT_EQ(run.run(w), kClean);
    EXPECT_EQ(run.canvas.framebuffer()->width(), 41);
    EXPECT_EQ(run.canvas.framebuffer()->height(), 31);
    // The pointer goes to the middle: 41 / 2 = 20.5 becomes 21 and 31 / 2 = 15.5 becomes 16.
    EXPECT_EQ(run.canvas.pointerPosition().x(), 21);  // rounded half away from zero
    EXPECT_EQ(run.canvas.pointerPosition().y(), 16);
    EXPECT_TRUE(run.canvas.imageResized);
    // The new size triggers a full request for all of 41 x 31 before the usual incremental one.
    EXPECT_EQ(UpdateRequests(run.sent()),
              (std::vector<std::string>{"F 0 0 20 10", "F 0 0 41 31", "I 0 0 41 31"}));
    EXPECT_EQ(run.fb().back(), 0xFF0000FFu);
}

// ---------------------------------------------------------------- dispatch

TEST(Dispatch, UnknownEncodingIsSkippedWithoutReadingABody) {
    CanvasRun run(20, 10, C24bit);
    Wire w;
    // The 5 x 5 header with encoding 8 carries no body; the rectangle after it must still land at
    // pixel 2 while pixel 0 keeps the prefill colour.
    w.update(2).rectHdr(0, 0, 5, 5, 8).rect(2, 0, 1, 1, 0, Raw1x1(0x00FF00));
    EXPECT_EQ(run.run(w), kClean);
    EXPECT_EQ(run.fb()[2], 0xFF00FF00u);
    EXPECT_EQ(run.fb()[0], run.prefillColor);
}

TEST(Dispatch, SupportedMessagesListIsReadAndTheStreamStaysInStep) {
    // The same wire is run once plain and once through the encrypted stream, so the list is read
    // the same in both.
    for (bool encrypted : {false, true}) {
        CanvasRun run(80, 10, C24bit, encrypted);
        Bytes list(64, 0);
        list[0] = 0x7F;  // the standard 0-6
        list[1] = 0x01;  // and 8
        Wire w;
        w.encrypted = encrypted;
        // As libvncserver sends it: at (0,0), its width the byte count, its height 0.
        w.update(2).rectHdr(0, 0, 64, 0, int32_t(0xFFFE0001)).bytes(list);
        w.rect(3, 0, 1, 1, 0, Raw1x1(0x00FF00));
        EXPECT_EQ(run.run(w), kClean) << encrypted;
        // Pixel 3 only decodes correctly if exactly the 64 list bytes were consumed.
        EXPECT_EQ(run.fb()[3], 0xFF00FF00u) << encrypted;
        EXPECT_TRUE(run.canvas.engine()->serverListedMessages()) << encrypted;
        EXPECT_TRUE(run.canvas.engine()->serverAcceptsMessage(8)) << encrypted;
        EXPECT_FALSE(run.canvas.engine()->serverAcceptsMessage(15)) << encrypted;
    }
}

TEST(Dispatch, KeepAliveBellCutTextAndStamps) {
    CanvasRun run(20, 10, C24bit);
    Wire w;
    w.msgType(13).msgType(2);
    // Cut text: three padding bytes, then a signed 32-bit length of 5 and the five text bytes.
    w.msgType(3).u8(0).u8(0).u8(0).s32(5).bytes({'h', 'e', 'l', 'l', 'o'});
    w.msgType(3).u8(0).u8(0).u8(0).s32(0);  // empty text leaves the clipboard alone
    EXPECT_EQ(run.run(w), kClean);
    // Both stamps equal now() because the manual clock never moves during the run.
    EXPECT_EQ(run.canvas.lastKeepAliveRecv.load(), run.clock.now());
    EXPECT_EQ(run.canvas.lastReadServerMsg.load(), run.clock.now());
    EXPECT_EQ(run.host.clipboard, (std::vector<std::string>{"hello"}));
}

TEST(Dispatch, ChatGoesToTheOpenWindowOrToTheTranscript) {
    // Builds a chat message: type 11, three padding bytes, a signed 32-bit length, then the text.
    auto chat = [](Wire& w, const std::string& text) {
        w.msgType(11).u8(0).u8(0).u8(0).s32(int32_t(text.size()));
        w.bytes(Bytes(text.begin(), text.end()));
    };
    {
        CanvasRun run(20, 10, C24bit);
        run.host.chatExists = true;
        Wire w;
        chat(w, "hi there \r\n");
        // A length of -2 with no text closes the open chat window.
        w.msgType(11).u8(0).u8(0).u8(0).s32(-2);
        EXPECT_EQ(run.run(w), kClean);
        // The trailing space and CR LF are stripped before the line reaches the window.
        EXPECT_EQ(run.host.chatLines, (std::vector<std::string>{"hi there"}));
        EXPECT_TRUE(run.host.chatClosed);
        // An incremental request after each message delivered to the window.
        EXPECT_EQ(UpdateRequests(run.sent()),
                  (std::vector<std::string>{"F 0 0 20 10", "I 0 0 20 10", "I 0 0 20 10"}));
    }
    {
        CanvasRun run(20, 10, C24bit);
        Wire w;
        // With no chat window the text goes to the transcript, each CR and LF turned into a space;
        // the empty message adds nothing to it.
        chat(w, "a\nb\rc");
        chat(w, "");
        EXPECT_EQ(run.run(w), kClean);
        EXPECT_EQ(run.canvas.chatTranscript().text, "\n<REMOTE>: a b c");
        // Only the first request: messages written to the transcript do not trigger incremental
        // requests.
        EXPECT_EQ(UpdateRequests(run.sent()).size(), 1u);
    }
}

TEST(Dispatch, FileTransferMessagesGoToTheReader) {
    CanvasRun run(20, 10, C24bit);
    int calls = 0;
    run.canvas.fileTransferReader = [&] {
        calls++;
        // The reader must consume the body itself; otherwise the byte 42 would be read as the next
        // message type.
        run.canvas.engine()->stream()->readByte();  // this message's one-byte body
    };
    Wire w;
    w.msgType(7).u8(42).msgType(13);
    EXPECT_EQ(run.run(w), kClean);
    EXPECT_EQ(calls, 1);
    CanvasRun without(20, 10, C24bit);
    // Without a reader installed, type 7 is rejected as unknown and the run ends with that text.
    EXPECT_EQ(without.run(Wire().msgType(7).u8(1)), "Unknown RFB message type 7");
}

// ---------------------------------------------------------------- encodings and colour models

struct Engine {
    // Starts with no input bytes; everything the driver sends collects in io.written.
    MemoryIo io{Bytes()};
    HeadlessHost host;
    SessionDriver canvas{&host, nullptr};
    ConnectionSettings bean;
    Engine() {
        canvas.setEngine(std::make_unique<RfbConnection>(&io));
        // Without this flag set, setEncodings sends nothing.
        canvas.engine()->changeServerInfo([&](ServerInfo& info) { info.inNormalProtocol = true; });
        canvas.connection = &bean;
    }
    std::vector<std::vector<int32_t>> encodingLists() {
        std::vector<std::vector<int32_t>> out;
        for (const ClientMsg& m : SplitClientMessages(io.written)) {
            // Only SetEncodings messages (type 2) are kept; their encodings start at body index 3,
            // after the padding byte and the 16-bit count.
            if (m.type != 2) continue;
            std::vector<int32_t> l;
            // The bound i + 3 < size keeps only complete 4-byte words.
            for (size_t i = 3; i + 3 < m.body.size(); i += 4)
                l.push_back(int32_t(uint32_t(m.body[i]) << 24 | m.body[i + 1] << 16 |
                                    m.body[i + 2] << 8 | m.body[i + 3]));
            out.push_back(l);
        }
        return out;
    }
};

TEST(Encodings, ListsForTheConfiguredPreference) {
    const int32_t ext = int32_t(0xC0A1E5CE), caps = int32_t(0xFFFE0001);
    struct Case {
        int preference;
        std::vector<int32_t> list;
        int quality = -1;
        ColorModel model = CNIL;
    } cases[] = {
        // With the cursor shapes (XCursor, RichCursor): the remote cursor is drawn locally.
        // No TCP connection here, so the automatic choice is the loopback one.
        {-1, {16, 1, 5, 6, 4, 2, -240, -239, -224, -223, ext, caps}},
        {5, {5, 1, 16, 6, 4, 2, -240, -239, -224, -223, ext, caps}},
        {0, {0, 1, 16, 5, 6, 4, 2, -240, -239, -224, -223, ext, caps}},
        // Tight asked for by hand stays lossless unless a quality level is given.
        {7, {7, 1, 16, 5, 6, 4, 2, -240, -239, -224, -223, ext, caps}},
        {7, {7, 1, 16, 5, 6, 4, 2, -32, -240, -239, -224, -223, ext, caps}, 0},
        {7, {7, 1, 16, 5, 6, 4, 2, -23, -240, -239, -224, -223, ext, caps}, 9},
        {7, {7, 1, 16, 5, 6, 4, 2, -23, -240, -239, -224, -223, ext, caps}, 9, C24bit},
        // JPEG comes only in 24-bit colour: smaller pixels get no quality level.
        {7, {7, 1, 16, 5, 6, 4, 2, -240, -239, -224, -223, ext, caps}, 9, C256},
        {7, {7, 1, 16, 5, 6, 4, 2, -240, -239, -224, -223, ext, caps}, 9, C64},
    };
    for (const Case& c : cases) {
        Engine e;
        // CNIL means the case leaves the driver's colour model as it is.
        if (c.model != CNIL) {
            e.canvas.setColorModel(c.model);
            // setPixelFormat returns true here because the chosen model differs from the one in
            // force.
            ASSERT_TRUE(e.canvas.setPixelFormat());
        }
        e.bean.jpegQuality = c.quality;
        e.canvas.preferredEncoding = c.preference;
        e.canvas.setEncodings(false);
        e.canvas.setEncodings(true);   // never sends again once a list went out
        e.canvas.setEncodings(false);  // the same list is not sent twice
        ASSERT_EQ(e.encodingLists().size(), 1u) << c.preference;
        EXPECT_EQ(e.encodingLists()[0], c.list) << c.preference;
    }
}

// ---------------------------------------------------------------- cursor shapes

TEST(CursorShapes, RichAndXCursorsBecomeImagesWithTheirMaskAndHotSpot) {
    CanvasRun run(20, 10, C24bit);
    Wire w;
    // A 3 x 2 RichCursor, hot spot (1, 1): pixels in the session's format, then the mask rows
    // (one byte each, top bit first): 101 / 011.
    Body rich(4);
    for (uint32_t c : {0xFF0000u, 0x00FF00u, 0x0000FFu, 0x111111u, 0x222222u, 0x333333u})
        rich.pixel(c);
    rich.bytes({0xA0, 0x60});
    w.update(1).rect(1, 1, 3, 2, -239, rich.b);
    w.update(1).rect(0, 0, 1, 1, 0, Raw1x1(0x654321));
    EXPECT_EQ(run.run(w), kClean);
    QPoint hot;
    QImage img;
    // A run that never received a cursor shape reports none.
    EXPECT_FALSE(CanvasRun(4, 4, C24bit).canvas.cursorShape(img, hot)) << "none before one came";
    ASSERT_TRUE(run.canvas.cursorShape(img, hot));
    ASSERT_EQ(img.size(), QSize(3, 2));
    EXPECT_EQ(hot, QPoint(1, 1));
    EXPECT_EQ(img.pixel(0, 0), 0xFFFF0000u);
    // A mask bit of 0 gives a fully transparent pixel whatever its colour.
    EXPECT_EQ(qAlpha(img.pixel(1, 0)), 0) << "outside the mask";
    EXPECT_EQ(img.pixel(2, 0), 0xFF0000FFu);
    EXPECT_EQ(qAlpha(img.pixel(0, 1)), 0);
    EXPECT_EQ(img.pixel(1, 1), 0xFF222222u);
    EXPECT_EQ(run.fb()[0], 0xFF654321u) << "the rectangle after it decodes as before";

    // A 9 x 1 XCursor: two colours, a bitmap and a mask, rows of two bytes.
    CanvasRun x(20, 10, C24bit);
    Wire wx;
    // The rectangle's position carries the hot spot (8, 0); 9 pixels need two bytes per row, the
    // second holding only pixel 8's bit.
    wx.update(1).rect(8, 0, 9, 1, -240,
                      {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,  // fore white, back black
                       0x80, 0x80,                          // bits: pixels 0 and 8 foreground
                       0xC0, 0x80});                        // mask: pixels 0, 1 and 8
    EXPECT_EQ(x.run(wx), kClean);
    ASSERT_TRUE(x.canvas.cursorShape(img, hot));
    ASSERT_EQ(img.size(), QSize(9, 1));
    EXPECT_EQ(hot, QPoint(8, 0));
    EXPECT_EQ(img.pixel(0, 0), 0xFFFFFFFFu);
    // Pixel 1 is inside the mask with its bitmap bit clear, so it takes the background colour.
    EXPECT_EQ(img.pixel(1, 0), 0xFF000000u);
    EXPECT_EQ(qAlpha(img.pixel(2, 0)), 0);
    EXPECT_EQ(img.pixel(8, 0), 0xFFFFFFFFu);

    // An empty shape hides the cursor; an oversized one is refused before anything is read.
    CanvasRun e(20, 10, C24bit);
    Wire we;
    we.update(1).rectHdr(0, 0, 0, 0, -239);
    EXPECT_EQ(e.run(we), kClean);
    // An empty shape still counts as a shape: the call returns true with a null image, unlike the
    // run that never got one.
    ASSERT_TRUE(e.canvas.cursorShape(img, hot));
    EXPECT_TRUE(img.isNull());
    CanvasRun big(20, 10, C24bit);
    Wire wb;
    wb.update(1).rectHdr(0, 0, 4000, 4000, -239);
    // The error text is what the run returns, so the 4000 x 4000 header ends the session.
    EXPECT_NE(big.run(wb).find("Cursor shape too large"), std::string::npos);
}

TEST(Encodings, NothingBeforeTheNormalProtocol) {
    Engine e;
    e.canvas.engine()->changeServerInfo([&](ServerInfo& info) { info.inNormalProtocol = false; });
    e.canvas.setEncodings(false);
    EXPECT_TRUE(e.io.written.empty());
    // The preference is untouched as well as nothing being sent.
    EXPECT_EQ(e.canvas.preferredEncoding, -1);
}

TEST(ColourModels, RequestingTheModelInForceChangesNothing) {
    Engine e;
    e.canvas.setColorModel(C64);
    EXPECT_TRUE(e.canvas.setPixelFormat());
    EXPECT_TRUE(e.canvas.isColorModel(C64));
    EXPECT_EQ(e.canvas.bytesPerPixel(), 1);
    e.io.written.clear();
    e.canvas.setColorModel(C64);
    // Asking again for the model in force returns false and writes no message.
    EXPECT_FALSE(e.canvas.setPixelFormat());
    EXPECT_TRUE(e.io.written.empty());
}

TEST(ColourModels, PixelFormatsNamesAndPalettes) {
    struct Case {
        ColorModel m;
        Bytes format;  // the 16 bytes after the type and padding
        const char* text;
        const char* name;
    } cases[] = {
        {C24bit,
         {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
         "24-bit color (4 bpp)",
         "C24bit"},
        {C256, {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0}, "256 colors (1 bpp)", "C256"},
        {C64, {8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0, 0, 0, 0}, "64 colors (1 bpp)", "C64"},
        {C8, {8, 3, 0, 1, 0, 1, 0, 1, 0, 1, 2, 1, 0, 0, 0, 0}, "8 colors (1 bpp)", "C8"},
        {C4, {8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0, 1, 0, 0}, "Greyscale (1 bpp)", "C4"},
        {C2, {8, 3, 0, 1, 0, 1, 0, 1, 0, 1, 2, 1, 0, 1, 0, 0}, "Black & White (1 bpp)", "C2"},
    };
    for (const Case& c : cases) {
        Engine e;
        ColorModelTraits model(c.m);
        model.setPixelFormat(*e.canvas.engine());
        // SetPixelFormat is 20 bytes: the type, three padding bytes, and the 16-byte format
        // compared below.
        ASSERT_EQ(e.io.written.size(), 20u);
        EXPECT_EQ(Bytes(e.io.written.begin() + 4, e.io.written.end()), c.format) << c.name;
        EXPECT_EQ(model.toString(), c.text);
        EXPECT_EQ(model.nameString(), c.name);
        EXPECT_EQ(model.bpp(), c.m == C24bit ? 4 : 1);
        if (c.m == C24bit) {
            EXPECT_EQ(model.palette(), nullptr);
        } else {
            // Every one of the 256 palette entries of each one-byte model is compared, not just a
            // sample.
            for (int i = 0; i < 256; i++)
                ASSERT_EQ((*model.palette())[i], ExpectedIndexColor(c.m, i)) << c.name << " " << i;
        }
    }
    // A CNIL model acts as C256 except in its name.
    ColorModelTraits nil;
    EXPECT_EQ(nil.toString(), "256 colors (1 bpp)");
    EXPECT_EQ(nil.nameString(), "CNIL");
    EXPECT_EQ(nil.bpp(), 1);
    // Given CNIL, toString falls back to the traits' own model; given C8, it names C8 instead.
    EXPECT_EQ(ColorModelTraits(C2).toString(CNIL), "Black & White (1 bpp)");
    EXPECT_EQ(ColorModelTraits(C2).toString(C8), "8 colors (1 bpp)");
}

// ---------------------------------------------------------------- first window size

TEST(InitialWindowSize, ExamplesFitTheWorkArea) {
    struct Case {
        int fbW, fbH;
        double waW, waH, scale;
        int borderH, margin, scaleMode;
        int clientW, clientH;
    } cases[] = {
        {1920, 1080, 1920, 1040, 1.0, 39, 0, 1, 1780, 1001},
        {2560, 1440, 1280, 680, 1.5, 30, 40, 1, 681, 423},
        {800, 600, 1920, 1040, 1.0, 39, 0, 1, 800, 600},     // fits as it is
        {800, 600, 1920, 1040, 1.0, 39, 0, 2, 800, 600},     // fit mode: capped by the framebuffer
        {4000, 1000, 1920, 1040, 1.0, 39, 0, 1, 1910, 478},  // too wide
    };
    for (const Case& c : cases) {
        ViewerWindowMetrics m;
        m.workAreaWidth = c.waW;
        m.workAreaHeight = c.waH;
        m.scale = c.scale;
        // The window is 500 + borderH rows tall with a 500-row client, so the border is the
        // difference; the scroll box is margin rows shorter than the client.
        m.windowHeight = 500 + c.borderH;
        m.clientHeight = 500;
        m.scrollBoxHeight = 500 - c.margin;
        // Window and client widths match, so no horizontal border is added.
        m.windowWidth = m.clientWidth = 700;
        // First case: 1040 - 39 = 1001 rows of client height, and 1001 x 1920 / 1080 is about
        // 1779.6, expected as 1780 columns.
        InitialWindowSize s = computeInitialWindowSize(m, c.fbW, c.fbH, c.scaleMode);
        EXPECT_EQ(s.borderH, c.borderH);
        EXPECT_EQ(s.margin, c.margin);
        EXPECT_EQ(s.dx, c.clientW) << c.fbW << "x" << c.fbH;
        // dy excludes the margin, so it is added back before comparing with the client height.
        EXPECT_EQ(s.dy + s.margin, c.clientH) << c.fbW << "x" << c.fbH;
    }
}

// ---------------------------------------------------------------- connection text

TEST(ConnectionInfo, TextsOfTheExamples) {
    Engine e;
    RfbConnection& r = *e.canvas.engine();
    r.changeServerInfo([&](ServerInfo& info) {
        // The part in parentheses goes on its own line in the text below.
        info.desktopName = "WORKSTATION7 ( 10.1.2.3 )";
        info.framebufferWidth = 1280;
        info.framebufferHeight = 1024;
    });
    // The comma operator sets the model and then sends its pixel format, as two statements would.
    e.canvas.setColorModel(C256), e.canvas.setPixelFormat();
    e.canvas.preferredEncoding = 16;
    EXPECT_EQ(e.canvas.showConnectionInfo(false, false),
              "WORKSTATION7\n( 10.1.2.3 )\n1280x1024, ZRLE encoding, 256 colors (1 bpp)");
    r.changeServerInfo([&](ServerInfo& info) { info.desktopName = "alice@mac:1"; });
    // Encoding 1 has an empty name, so the text below has no encoding part.
    e.canvas.preferredEncoding = 1;
    e.canvas.setColorModel(C24bit), e.canvas.setPixelFormat();
    EXPECT_EQ(e.canvas.showConnectionInfo(false, false),
              "alice@mac:1\n1280x1024, 24-bit color (4 bpp)");

    e.bean.nickname = "Bob";
    e.bean.address = "repeater.example";
    e.bean.port = 5901;
    e.bean.repeaterId = "123456789";
    e.bean.secureVnc = false;
    // 3725 s is 1 h 2 min 5 s; the check stops at "01:02:0" so a second passing during the test
    // does not fail it.
    r.connectedAt = std::chrono::system_clock::now() - std::chrono::seconds(3725);
    std::string t = e.canvas.showConnectionInfo(true, true);
    EXPECT_EQ(
        t.rfind("Bob\nalice@mac:1\n1280x1024, 24-bit color (4 bpp)\n\nHost: repeater.example:5901\n"
                "RepeaterID: 123456789\nSecureVNC: not active\n\nTime  -  01:02:0",
                0),
        0u)
        << t;
    EXPECT_NE(t.find("\nData  -  Sent: 0 Bytes  -  Received: 0 Bytes"), std::string::npos) << t;
    // Only this call reached the host's info texts; the two earlier calls, with both flags false,
    // did not post.
    EXPECT_EQ(e.host.infoTexts, std::vector<std::string>{t});
    e.bean.secureVnc = true;
    // The version string is shown prefixed with "v" when secureVnc is on.
    r.changeServerInfo([](ServerInfo& info) { info.secureVncVersion = "1.2 RSA2048+AES128"; });
    EXPECT_NE(
        e.canvas.showConnectionInfo(false, true).find("SecureVNC: active (v1.2 RSA2048+AES128)\n"),
        std::string::npos);
}

TEST(ConnectionInfo, EncodingNames) {
    std::pair<int, const char*> names[] = {{0, "RAW"},   {1, ""},        {2, "RRE1"},
                                           {4, "CoRRE"}, {5, "HEXTILE"}, {6, "ZLIB"},
                                           {7, "TIGHT"}, {16, "ZRLE"},   {-224, ""}};
    // Encodings 1 and -224 have no name and give an empty string.
    for (auto [enc, name] : names) EXPECT_EQ(SessionDriver::encodingName(enc), name) << enc;
}

// ---------------------------------------------------------------- whole sessions

// A plain RFB server: version, the given security types, ServerInit of w x h, then `then`.
ScriptedServer::Script PlainServer(int w, int h, std::function<void(ScriptConn&)> then,
                                   std::string version = "RFB 003.008\n") {
    // Captured by value because the script runs later on the server's thread.
    return [=](ScriptConn& c) {
        c.writeText(version);
        // The client's version string is 12 bytes long.
        c.readText(12);
        // One security type is offered, and the type that follows it is None.
        c.putU8(1);
        c.putU8(1);  // None
        c.getU8();
        // A zero security result accepts the client.
        c.putU32(0);
        c.getU8();  // ClientInit
        c.putU16(uint16_t(w));
        c.putU16(uint16_t(h));
        // The same 16 format bytes the C24bit model sends, so the session's pixel format needs no
        // conversion.
        c.write(Bytes{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
        // A 4-byte desktop name, which becomes the window caption.
        c.putU32(4);
        c.writeText("test");
        then(c);
    };
}

struct Session {
    HeadlessHost host;
    ManualClock clock;
    ConnectionSettings bean;
    std::unique_ptr<SessionDriver> canvas;
    explicit Session(int port, int reconnectCount = 0, int reconnectMax = 0) {
        host.reconnectCount = reconnectCount;
        host.reconnectMax = reconnectMax;
        bean.address = "127.0.0.1";
        bean.port = port;
        bean.secureVnc = false;
        bean.colorModel = C24bit;
        bean.nickname = "Nick";
        // The manual clock keeps timeouts based on it from firing during the test.
        canvas = std::make_unique<SessionDriver>(&host, nullptr, clock);
        // Bounds how long a read on the session may block.
        canvas->readTimeoutMs = 10000;
    }
    bool waitEnd(int ms = 20000) {
        // A session ends by asking the host either to close or to reconnect; either flag stops the
        // wait.
        return host.waitUntil([&] { return host.closeRequested || host.reconnectRequested; }, ms);
    }
    std::vector<std::string> texts() {
        // The session thread appends status texts, so they are copied under the host's lock.
        std::lock_guard<std::recursive_mutex> g(host.lock());
        return host.statusTexts;
    }
};

TEST(Session, StatusTextsAndTheFailureReport) {
    ScriptedServer server(PlainServer(32, 16, [](ScriptConn& c) {
        c.read(20);  // SetPixelFormat
        c.getU8();
        c.getU8();
        // The count of encodings is read first to know how many 4-byte entries follow.
        c.read(size_t(c.getU16()) * 4);  // SetEncodings
        c.read(10);                      // the first update request
        c.putU8(0);
        c.putU8(0);
        c.putU16(1);
        c.putU16(0), c.putU16(0), c.putU16(1), c.putU16(1), c.putU32(0);
        // These bytes read little-endian as 0x00030201, which with shifts 16, 8, 0 is red 3, green
        // 2, blue 1; the check at the end expects 0xFF030201.
        c.write(Bytes{1, 2, 3, 0});
        c.read(10);  // the next request
        // Message type 1 is SetColourMapEntries, which the client rejects; the five bytes after it
        // are never parsed.
        c.putU8(1);  // SetColourMapEntries
        c.write(Bytes(5));
    }));
    Session s(server.port());
    // initialize runs the session in the background, which is why the test waits for its end.
    s.canvas->initialize(&s.bean);
    ASSERT_TRUE(s.waitEnd());
    EXPECT_EQ(s.texts(), (std::vector<std::string>{
                             "Get Server Protocol Version...", "Send Client Protocol Version...",
                             "Get Server Initialization...", "Downloading first frame...",
                             "VNC connection failed!\nCan't handle SetColourMapEntries message"}));
    EXPECT_TRUE(s.host.closeRequested);
    EXPECT_FALSE(s.host.reconnectRequested);
    EXPECT_EQ(s.host.waitText, "Establishing handshake.   Please wait...\n(127.0.0.1)\nNick");
    EXPECT_TRUE(s.host.statusClosed);  // closed by the first decoded rectangle
    EXPECT_FALSE(s.host.statusAnimating);
    EXPECT_FALSE(s.host.showAborted);
    EXPECT_EQ(s.host.caption, "test");
    EXPECT_EQ(s.host.inputMode, 0);
    std::lock_guard<std::mutex> g(s.canvas->framebufferLock());
    EXPECT_EQ(s.canvas->framebuffer()->pixels()[0], 0xFF030201u);
}

// A record from a server of ours that fails its check ends the session with a text that says
// so, not with garbage parsed as messages.
TEST(Session, BadSecureVncRecordEndsTheSessionWithItsReason) {
    ScriptedServer server([](ScriptConn& c) {
        SecureVncRecordServer s(c);
        s.serveInit();
        Bytes bell = s.sealed({2, 2});
        // Flipping one bit of the sealed record makes it fail the integrity check on the client.
        bell[6] ^= 0x01;
        c.write(bell);
        // Keeping the connection open means the session ends because of the check, not because the
        // server hung up.
        c.waitClosed(10000);
    });
    Session s(server.port());
    s.bean.secureVnc = true;
    s.canvas->initialize(&s.bean);
    ASSERT_TRUE(s.waitEnd());
    ASSERT_FALSE(s.texts().empty());
    EXPECT_EQ(s.texts().back(),
              "VNC connection failed!\nSecureVNC: a record from the partner failed its integrity "
              "check (changed, replayed or out of order); the session was ended");
}

TEST(Session, ConnectionErrorsAskForAReconnectWhileAttemptsRemain) {
    int port = 0;
    int fd = testnet::listenLoopback(port);
    ::close(fd);  // nobody listens there any more
    // Two attempts made out of three allowed, so one remains and a reconnect is asked for.
    Session s(port, 2, 3);
    s.canvas->initialize(&s.bean);
    ASSERT_TRUE(s.waitEnd());
    EXPECT_TRUE(s.host.reconnectRequested);
    EXPECT_FALSE(s.host.closeRequested);
    EXPECT_EQ(s.host.statusCaption, "Reconnecting... ");
    ASSERT_FALSE(s.texts().empty());
    // rfind at position 0 returning 0 checks that the text starts with the prefix.
    EXPECT_EQ(s.texts().back().rfind("VNC connection failed!\n", 0), 0u) << s.texts().back();
}

TEST(Session, AuthenticationFailureClosesEvenWithAttemptsLeft) {
    ScriptedServer server([](ScriptConn& c) {
        c.writeText("RFB 003.007\n");
        c.readText(12);
        c.putU8(1);
        // The only type offered is 2; the 16 bytes after the client's choice are the challenge,
        // answered by a 16-byte response.
        c.putU8(2);  // VNC authentication
        c.getU8();
        c.write(Bytes(16, 7));
        c.read(16);
        // A result of 1 is a failure, which closes the session even though reconnect attempts
        // remain.
        c.putU32(1);  // failed
    });
    Session s(server.port(), 2, 3);
    s.bean.password = "secret";
    s.canvas->initialize(&s.bean);
    ASSERT_TRUE(s.waitEnd());
    EXPECT_TRUE(s.host.closeRequested);
    EXPECT_FALSE(s.host.reconnectRequested);
    EXPECT_EQ(s.texts().back(), "VNC authentication failed!\nVNC authentication: failed");
}

TEST(Session, ClosingTheConnectionEndsTheTaskSilently) {
    // The server keeps reading for up to 30 s, so the connection stays open until the client
    // closes it.
    ScriptedServer server(PlainServer(8, 8, [](ScriptConn& c) { c.readFor(30000); }));
    Session s(server.port());
    s.canvas->initialize(&s.bean);
    // Waiting for this text puts the session past the handshake before it is closed.
    ASSERT_TRUE(s.host.waitUntil(
        [&] {
            return !s.host.statusTexts.empty() &&
                   s.host.statusTexts.back() == "Downloading first frame...";
        },
        20000));
    // The connection is closed and the task marked canceled, so the session ends without reporting
    // an error.
    s.canvas->closeConnection(true);
    s.canvas->isTaskCanceled = true;
    // Polls for up to 2000 x 5 ms = 10 s.
    for (int i = 0; i < 2000 && !s.canvas->isTaskComplete(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(s.canvas->isTaskComplete());
    // Destroying the driver first means any late call it made on the host has already shown up in
    // the checks below.
    s.canvas.reset();
    EXPECT_FALSE(s.host.closeRequested);
    EXPECT_FALSE(s.host.reconnectRequested);
    // No failure text was added after the last progress text.
    EXPECT_EQ(s.host.statusTexts.back(), "Downloading first frame...");
}

}  // namespace
