// Rectangle decoders: whole framebuffers after each encoding in each colour model, plain and
// with the encrypted stream's length prefixes, the layout details each encoding has, and bad
// input that must end the session with an error.
#include <gtest/gtest.h>

#include "CanvasFixture.h"
#include "TestEncoders.h"

namespace {

const char* kClean = "disconnected";  // the input ran out between messages

struct ModelCase {
    ColorModel model;
    const char* name;
};
const ModelCase kModels[] = {{C24bit, "C24bit"}, {C256, "C256"}, {C64, "C64"},
                             {C8, "C8"},         {C4, "C4"},     {C2, "C2"}};

// ---------------------------------------------------------------- whole pictures

enum class Enc { Raw, RRE, CoRRE, Hextile, Zlib, ZRLE, CopyRect };

struct PictureCase {
    Enc enc;
    ColorModel model;
    bool encrypted;
};

std::string CaseName(const testing::TestParamInfo<PictureCase>& i) {
    static const char* e[] = {"Raw", "RRE", "CoRRE", "Hextile", "Zlib", "ZRLE", "CopyRect"};
    static const char* m[] = {"CNIL", "C24bit", "C256", "C64", "C8", "C4", "C2"};
    return std::string(e[int(i.param.enc)]) + "_" + m[i.param.model] +
           (i.param.encrypted ? "_Encrypted" : "_Plain");
}

class WholePicture : public testing::TestWithParam<PictureCase> {};

// Two updates of a 150 x 100 framebuffer: the picture in two rectangles (split at an odd row so
// edge tiles are cut), then a second picture over part of it, continuing the zlib streams.
TEST_P(WholePicture, FramebufferEqualsTheSourcePicture) {
    const PictureCase c = GetParam();
    const int W = 150, H = 100, bpp = BppOf(c.model);
    Pic a = MakePic(W, H, bpp, 1), b = MakePic(W, H, bpp, 2);
    std::vector<uint32_t> expected = ExpectedFb(a, c.model);
    CanvasRun run(W, H, c.model, c.encrypted);
    Wire w;
    w.encrypted = c.encrypted;
    Deflater zlibStream, zrleStream;
    auto encode = [&](const Pic& p, int x, int y, int rw, int rh) -> std::pair<int32_t, Bytes> {
        switch (c.enc) {
            case Enc::Raw:
            case Enc::CopyRect:
                return {0, EncodeRaw(p, bpp, x, y, rw, rh)};
            case Enc::RRE:
                return {2, EncodeRRE(p, bpp, x, y, rw, rh, false)};
            case Enc::CoRRE:
                return {4, EncodeRRE(p, bpp, x, y, rw, rh, true)};
            case Enc::Hextile:
                return {5, EncodeHextile(p, bpp, x, y, rw, rh)};
            case Enc::Zlib:
                return {6, WithLength(zlibStream.compress(EncodeRaw(p, bpp, x, y, rw, rh)))};
            case Enc::ZRLE:
                return {16, WithLength(zrleStream.compress(ZrleTiles(p, bpp, x, y, rw, rh)))};
        }
        return {};
    };
    w.update(2);
    for (auto [y, rh] : {std::pair{0, 37}, std::pair{37, H - 37}}) {
        auto [enc, body] = encode(a, 0, y, W, rh);
        w.rect(0, y, W, rh, enc, body);
    }
    if (c.enc == Enc::CopyRect) {
        // Overlapping moves in both directions, checked against copies through a buffer.
        w.update(2);
        w.rectHdr(10, 5, 80, 60, 1).u16(13).u16(9);
        w.rectHdr(20, 30, 100, 50, 1).u16(17).u16(33);
        auto move = [&](int dx, int dy, int rw, int rh, int sx, int sy) {
            std::vector<uint32_t> src = expected;
            for (int y = 0; y < rh; y++)
                for (int x = 0; x < rw; x++)
                    expected[size_t(dy + y) * W + dx + x] = src[size_t(sy + y) * W + sx + x];
        };
        move(10, 5, 80, 60, 13, 9);
        move(20, 30, 100, 50, 17, 33);
    } else {
        w.update(1);
        auto [enc, body] = encode(b, 40, 20, 90, 70);
        w.rect(40, 20, 90, 70, enc, body);
        for (int y = 20; y < 90; y++)
            for (int x = 40; x < 130; x++)
                expected[size_t(y) * W + x] = ExpectedColor(c.model, b.at(x, y));
    }
    EXPECT_EQ(run.run(w), kClean);
    std::vector<uint32_t> got = run.fb();
    ASSERT_EQ(got.size(), expected.size());
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != expected[i] && bad++ == 0) first = i;
    EXPECT_EQ(bad, 0u) << "first difference at (" << first % W << "," << first / W << "): got "
                       << std::hex << got[first] << " expected " << expected[first];
}

std::vector<PictureCase> AllPictureCases() {
    std::vector<PictureCase> v;
    for (Enc e :
         {Enc::Raw, Enc::RRE, Enc::CoRRE, Enc::Hextile, Enc::Zlib, Enc::ZRLE, Enc::CopyRect})
        for (const ModelCase& m : kModels)
            for (bool enc : {false, true}) v.push_back({e, m.model, enc});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Decoders, WholePicture, testing::ValuesIn(AllPictureCases()), CaseName);

// ---------------------------------------------------------------- pixel conversion

TEST(PixelConversion, WirePixelsBecomeOpaqueArgb) {
    struct Case {
        ColorModel model;
        Bytes wire;
        uint32_t argb;
    } cases[] = {
        {C24bit, {0x10, 0x20, 0x30, 0x40}, 0xFF302010u},
        {C256, {0x07}, 0xFFFF0000u},
        {C256, {0xC0}, 0xFF0000FFu},
        {C256, {0x38}, 0xFF00FF00u},
        {C64, {0x30}, 0xFFFF0000u},
        {C64, {0x70}, 0xFFFF0000u},  // entries 64..255 repeat 0..63
        {C8, {0x04}, 0xFFFF0000u},
        {C2, {0x0A}, 0xFF00FF00u},  // the eight colours repeat
        {C4, {0x15}, 0xFF555555u},
    };
    for (const Case& c : cases) {
        CanvasRun run(1, 1, c.model);
        Wire w;
        w.update(1).rect(0, 0, 1, 1, 0, c.wire);
        EXPECT_EQ(run.run(w), kClean);
        EXPECT_EQ(run.fb()[0], c.argb) << int(c.model);
    }
}

// ---------------------------------------------------------------- Raw

TEST(Raw, RowsPerBlockFollowTheRingBufferSize) {
    EXPECT_EQ(SessionDriver::rawRowsPerBlock(1920 * 4, 1080, 1048576), 113);
    EXPECT_EQ(SessionDriver::rawRowsPerBlock(1920 * 4, 50, 1048576), 50);
    EXPECT_EQ(SessionDriver::rawRowsPerBlock(1000000, 10, 1048576), 1);  // at least one row
}

TEST(Raw, TallRectangleReadInBlocksAndEmptyRectanglesReadNothing) {
    // 600 x 600 at 4 bytes is more than one 1 MiB block; the empty rectangles carry no bytes,
    // so the rectangle after them must still line up.
    const int W = 600, H = 600;
    Pic p = MakePic(W, H, 4, 7);
    CanvasRun run(W, H, C24bit);
    Wire w;
    w.update(4).rect(0, 0, 0, 5, 0, {}).rect(5, 5, 3, 0, 0, {});
    w.rect(0, 0, W, H, 0, EncodeRaw(p, 4, 0, 0, W, H));
    w.rect(0, 0, 1, 1, 0, Body(4).pixel(0xABCDEF).b);
    std::vector<uint32_t> expected = ExpectedFb(p, C24bit);
    expected[0] = 0xFFABCDEFu;
    EXPECT_EQ(run.run(w), kClean);
    EXPECT_EQ(run.fb(), expected);
}

// ---------------------------------------------------------------- CopyRect

class CopyRectOverlap : public testing::TestWithParam<std::pair<int, int>> {};

// Copying a region onto itself shifted by (dx, dy) gives what a copy through a buffer gives.
TEST_P(CopyRectOverlap, SameAsCopyThroughABuffer) {
    auto [dx, dy] = GetParam();
    const int W = 40, H = 30;
    Pic p = MakePic(W, H, 4, 3);
    CanvasRun run(W, H, C24bit);
    Wire w;
    w.update(1).rect(0, 0, W, H, 0, EncodeRaw(p, 4, 0, 0, W, H));
    int sx = 10, sy = 10;
    w.update(1).rectHdr(sx + dx, sy + dy, 20, 15, 1).u16(sx).u16(sy);
    std::vector<uint32_t> expected = ExpectedFb(p, C24bit), src = expected;
    for (int y = 0; y < 15; y++)
        for (int x = 0; x < 20; x++)
            expected[size_t(sy + dy + y) * W + sx + dx + x] = src[size_t(sy + y) * W + sx + x];
    EXPECT_EQ(run.run(w), kClean);
    EXPECT_EQ(run.fb(), expected);
}

INSTANTIATE_TEST_SUITE_P(Decoders, CopyRectOverlap,
                         testing::Values(std::pair{1, 1}, std::pair{-1, -1}, std::pair{1, -1},
                                         std::pair{-1, 1}, std::pair{5, 0}, std::pair{-5, 0},
                                         std::pair{0, 3}, std::pair{0, -3}));

// ---------------------------------------------------------------- Hextile

struct HextileRun {
    CanvasRun run{32, 16, C24bit};
    Wire w;
    std::string go() { return run.run(w); }
    uint32_t at(int x, int y) { return run.fb()[size_t(y) * 32 + x]; }
};

TEST(Hextile, ColoursStartBlackInEveryRectangle) {
    HextileRun h;
    // Rectangle 1: tile 1 sets a red background. Rectangle 2: a tile without background.
    h.w.update(2);
    h.w.rect(0, 0, 16, 16, 5, Body(4).u8(2).pixel(0xFF0000).b);
    h.w.rect(16, 0, 16, 16, 5, Body(4).u8(0).b);
    EXPECT_EQ(h.go(), kClean);
    EXPECT_EQ(h.at(0, 0), 0xFFFF0000u);
    EXPECT_EQ(h.at(20, 5), 0xFF000000u);
}

TEST(Hextile, PlainSubrectsTakeTheLastColouredSubrectsColour) {
    HextileRun h;
    Body b(4);
    // Tile 1: background blue, two coloured subrects (green, then white at 2,2 2x2).
    b.u8(2 | 8 | 16)
        .pixel(0x0000FF)
        .u8(2)
        .pixel(0x00FF00)
        .u8(0x00)
        .u8(0x00)
        .pixel(0xFFFFFF)
        .u8(0x22)
        .u8(0x11);
    // Tile 2: plain subrect, no foreground given: white.
    b.u8(8).u8(1).u8(0x33).u8(0x00);
    h.w.update(1).rect(0, 0, 32, 16, 5, b.b);
    EXPECT_EQ(h.go(), kClean);
    EXPECT_EQ(h.at(0, 0), 0xFF00FF00u);
    EXPECT_EQ(h.at(3, 3), 0xFFFFFFFFu);
    EXPECT_EQ(h.at(19, 19 - 16), 0xFFFFFFFFu);  // tile 2's subrect at (3,3)
    EXPECT_EQ(h.at(17, 1), 0xFF0000FFu);        // tile 2 keeps the background
}

TEST(Hextile, RawTileLeavesTheBackgroundAlone) {
    // Within one rectangle: green, raw, then a tile without background is green again.
    CanvasRun run(48, 16, C24bit);
    Wire w;
    Body c(4);
    c.u8(2).pixel(0x00FF00).u8(1);
    for (int i = 0; i < 256; i++) c.pixel(0x123456);
    c.u8(0);
    w.update(1).rect(0, 0, 48, 16, 5, c.b);
    EXPECT_EQ(run.run(w), kClean);
    std::vector<uint32_t> fb = run.fb();
    EXPECT_EQ(fb[0], 0xFF00FF00u);
    EXPECT_EQ(fb[16], 0xFF123456u);
    EXPECT_EQ(fb[32], 0xFF00FF00u);
    EXPECT_EQ(fb[48 * 15 + 47], 0xFF00FF00u);
}

// ---------------------------------------------------------------- ZRLE and Zlib layouts

struct ZrleCase {
    const char* name;
    Bytes tile;                 // uncompressed tile data of a 4 x 2 rectangle (1-byte pixels)
    std::vector<int> expected;  // palette indices of the 8 pixels
};

class ZrleTile : public testing::TestWithParam<ZrleCase> {};

TEST_P(ZrleTile, DecodesToTheExpectedPixels) {
    const ZrleCase& c = GetParam();
    CanvasRun run(4, 2, C256);
    Deflater d;
    Wire w;
    w.update(1).rect(0, 0, 4, 2, 16, WithLength(d.compress(c.tile)));
    EXPECT_EQ(run.run(w), kClean);
    std::vector<uint32_t> expected;
    for (int v : c.expected) expected.push_back(ExpectedIndexColor(C256, v));
    EXPECT_EQ(run.fb(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, ZrleTile,
    testing::Values(
        ZrleCase{"Solid", {1, 7}, {7, 7, 7, 7, 7, 7, 7, 7}},
        ZrleCase{"SolidWithRleBit", {129, 0xC0}, {0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0}},
        ZrleCase{"Raw", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        // Two colours, 1 bit per index, every row starting on a byte boundary.
        ZrleCase{
            "Packed1Bit", {2, 10, 20, 0b10010000, 0b01100000}, {20, 10, 10, 20, 10, 20, 20, 10}},
        // Three colours use 2 bits per index.
        ZrleCase{"Packed2Bits",
                 {3, 10, 20, 30, 0b00011000, 0b10100100},
                 {10, 20, 30, 10, 30, 30, 20, 10}},
        // Seventeen colours use 8 bits per index.
        ZrleCase{"Packed8Bits",
                 {17, 0,  1,  2,  3,  4,  5, 6, 7, 8, 9, 10, 11,
                  12, 13, 14, 15, 16, 16, 0, 3, 9, 1, 2, 15, 4},
                 {16, 0, 3, 9, 1, 2, 15, 4}},
        // Plain RLE: colour, length byte (length - 1).
        ZrleCase{"PlainRle", {128, 5, 2, 9, 4}, {5, 5, 5, 9, 9, 9, 9, 9}},
        // Palette RLE: bit 7 marks a run.
        ZrleCase{"PaletteRle", {130, 11, 22, 0x81, 5, 0, 0x01}, {22, 22, 22, 22, 22, 22, 11, 22}},
        // A too long palette run abandons the tile; no error, the pixels keep older values.
        ZrleCase{"PaletteRleOverrun", {130, 11, 22, 0x00, 0x81, 20}, {11, 0, 0, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<ZrleCase>& i) { return std::string(i.param.name); });

// The ZRLE stream reads a zlib header itself and inflates the rest raw; a gzip header goes to
// zlib as it is. However the bytes are cut, two messages of one stream come out whole.
TEST(ZlibInStream, OneStreamInAnyCutsWithEitherHeader) {
    struct Case {
        const char* name;
        int windowBits;
        std::vector<size_t> cuts;  // sizes of the first pieces; the rest comes in one
    } cases[] = {{"zlib whole", 15, {}},         {"zlib 1+rest", 15, {1}},
                 {"zlib 1+1+rest", 15, {1, 1}},  {"zlib 3+7+rest", 15, {3, 7}},
                 {"zlib small window", 10, {1}}, {"gzip whole", 31, {}},
                 {"gzip 1+rest", 31, {1}},       {"gzip 5+rest", 31, {5}}};
    Bytes first(200000), second(5000);
    uint32_t seed = 7;
    for (auto* msg : {&first, &second})
        for (size_t i = 0; i < msg->size(); i++) {
            seed = seed * 1103515245u + 12345u;
            (*msg)[i] = uint8_t(i % 64 < 40 ? i / 97 : seed >> 24);  // runs and noise
        }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Deflater d(c.windowBits);
        const Bytes a = d.compress(first), b = d.compress(second);
        ZlibInStream z(47, true);
        std::vector<uint8_t> out;
        size_t at = 0;
        for (size_t n : c.cuts) {
            z.decompress(a.data() + at, n, out, false);
            at += n;
        }
        z.decompress(a.data() + at, a.size() - at, out, false);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), first.begin(), first.end()));
        out.clear();
        z.decompress(b.data(), b.size(), out, false);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), second.begin(), second.end()));
    }
    // Two bytes that are no header at all end it with zlib's error.
    ZlibInStream bad(47, true);
    std::vector<uint8_t> out;
    const uint8_t junk[] = {0x78, 0x00, 1, 2, 3};
    EXPECT_THROW(bad.decompress(junk, sizeof junk, out, false), RfbError);
}

TEST(Zrle, RunLength255255And3Means514Pixels) {
    // A 514-pixel run fills a 64 x 8 + 2 area: tile 64 x 9 has 576 pixels.
    CanvasRun run(64, 9, C24bit);
    Body t(4);
    t.u8(128).cpixel(0xFF0000).u8(255).u8(255).u8(3).cpixel(0x00FF00).u8(576 - 514 - 1);
    Deflater d;
    Wire w;
    w.update(1).rect(0, 0, 64, 9, 16, WithLength(d.compress(t.b)));
    EXPECT_EQ(run.run(w), kClean);
    std::vector<uint32_t> fb = run.fb();
    EXPECT_EQ(std::count(fb.begin(), fb.end(), 0xFFFF0000u), 514);
    EXPECT_EQ(fb[513], 0xFFFF0000u);
    EXPECT_EQ(fb[514], 0xFF00FF00u);
}

TEST(Zrle, PlainRunPastTheTileEndsTheSession) {
    CanvasRun run(4, 2, C256);
    Deflater d;
    Wire w;
    w.update(1).rect(0, 0, 4, 2, 16, WithLength(d.compress({128, 5, 8})));
    EXPECT_EQ(run.run(w), "ZRLE decoder: assertion failed (len <= end-ptr)");
}

TEST(Zrle, CompressedLengthLimitIs64MiB) {
    {
        CanvasRun run(4, 2, C256);
        Wire w;
        w.update(1).rectHdr(0, 0, 4, 2, 16).s32(67108864 + 1);
        EXPECT_EQ(run.run(w), "ZRLE decoder: illegal compressed data size");
    }
    {
        // Exactly 64 MiB is accepted: the decoder goes on to read the body, which is not there.
        CanvasRun run(4, 2, C256);
        Wire w;
        w.update(1).rectHdr(0, 0, 4, 2, 16).s32(67108864).u8(0x78);
        std::string err = run.run(w);
        EXPECT_NE(err, "ZRLE decoder: illegal compressed data size");
        EXPECT_NE(err, kClean);
    }
}

TEST(Zlib, BrokenStreamStopsDrawingLaterZlibRectanglesButKeepsTheStreamInStep) {
    CanvasRun run(4, 1, C256);
    Deflater d;
    Bytes good = d.compress({1, 2, 3, 4});
    Wire w;
    w.update(3);
    w.rect(0, 0, 4, 1, 6, WithLength({0xFF, 0xFF, 0xFF, 0xFF}));  // not a zlib header
    w.rect(0, 0, 4, 1, 6, WithLength(good));                      // read, not drawn
    w.rect(3, 0, 1, 1, 0, {9});                                   // still in step
    EXPECT_EQ(run.run(w), kClean);
    EXPECT_EQ(run.fb(), (std::vector<uint32_t>{0xFF123456u, 0xFF123456u, 0xFF123456u,
                                               ExpectedIndexColor(C256, 9)}));
}

TEST(Zlib, RowsTheDataDoesNotReachAreBlack) {
    CanvasRun run(2, 2, C256);
    Deflater d;
    Wire w;
    w.update(1).rect(0, 0, 2, 2, 6, WithLength(d.compress({7, 7})));
    EXPECT_EQ(run.run(w), kClean);
    EXPECT_EQ(run.fb(),
              (std::vector<uint32_t>{0xFFFF0000u, 0xFFFF0000u, 0xFF000000u, 0xFF000000u}));
}

// ---------------------------------------------------------------- bad input

struct BadCase {
    const char* name;
    std::function<void(Wire&)> build;
    std::string error;  // empty: any error but a clean end
};

class BadInput : public testing::TestWithParam<BadCase> {};

TEST_P(BadInput, EndsTheSessionWithAnError) {
    for (bool encrypted : {false, true}) {
        CanvasRun run(40, 20, C24bit, encrypted);
        Wire w;
        w.encrypted = encrypted;
        GetParam().build(w);
        std::string err = run.run(w);
        if (GetParam().error.empty()) {
            EXPECT_NE(err, kClean) << (encrypted ? "encrypted" : "plain");
            EXPECT_NE(err, "(ended without error)");
        } else {
            EXPECT_EQ(err, GetParam().error) << (encrypted ? "encrypted" : "plain");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, BadInput,
    testing::Values(
        BadCase{"TruncatedRaw",
                [](Wire& w) { w.update(1).rectHdr(0, 0, 4, 4, 0).bytes(Bytes(60)); }, ""},
        BadCase{
            "TruncatedRRE",
            [](Wire& w) { w.update(1).rectHdr(0, 0, 4, 4, 2).bytes(Body(4).s32(3).pixel(0).b); },
            ""},
        BadCase{
            "TruncatedHextile",
            [](Wire& w) { w.update(1).rectHdr(0, 0, 32, 4, 5).u8(2).bytes(Body(4).pixel(1).b); },
            ""},
        BadCase{"TruncatedZlib",
                [](Wire& w) { w.update(1).rectHdr(0, 0, 4, 4, 6).s32(100).u8(0x78); }, ""},
        BadCase{"TruncatedZrle",
                [](Wire& w) { w.update(1).rectHdr(0, 0, 4, 4, 16).s32(100).u8(0x78); }, ""},
        BadCase{"TruncatedZrleTiles",
                [](Wire& w) {
                    Deflater d;
                    w.update(1).rect(0, 0, 4, 4, 16, WithLength(d.compress({0, 1, 2, 3})));
                },
                "ZRLE decoder: unexpected end of data"},
        BadCase{"RectangleOutsideTheFramebuffer",
                [](Wire& w) { w.update(1).rect(38, 0, 4, 1, 0, Bytes(16)); },
                "Framebuffer update rectangle too large: =4x1 at (38,0)"},
        BadCase{"CopyRectSourceOutside",
                [](Wire& w) { w.update(1).rectHdr(0, 0, 10, 10, 1).u16(35).u16(0); }, ""},
        BadCase{"RRESubrectOutside",
                [](Wire& w) {
                    w.update(1).rect(
                        0, 0, 4, 4, 2,
                        Body(4).s32(1).pixel(0).pixel(1).u16(3).u16(0).u16(2).u16(1).b);
                },
                "RRE subrectangle outside its rectangle: 2x1 at (3,0)"},
        BadCase{"CoRRESubrectOutside",
                [](Wire& w) {
                    w.update(1).rect(0, 0, 4, 4, 4,
                                     Body(4).s32(1).pixel(0).pixel(1).u8(0).u8(2).u8(1).u8(3).b);
                },
                "RRE subrectangle outside its rectangle: 1x3 at (0,2)"},
        BadCase{"HextileSubrectOutsideAnEdgeTile",
                [](Wire& w) {
                    w.update(1).rect(0, 0, 4, 4, 5, Body(4).u8(8).u8(1).u8(0x22).u8(0x22).b);
                },
                "Hextile subrectangle outside its tile: 3x3 at (2,2)"},
        BadCase{
            "CorruptZrleData",
            [](Wire& w) {
                w.update(1).rect(0, 0, 4, 4, 16, WithLength({0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF}));
            },
            ""},
        BadCase{"ZrleStreamAskingForADictionary",
                [](Wire& w) {
                    // A valid zlib header with the preset-dictionary flag: inflate can never go on.
                    w.update(1).rect(0, 0, 4, 4, 16,
                                     WithLength({0x78, 0xBB, 0, 0, 0, 1, 0x01, 0x02, 0x03}));
                },
                "data error"},
        BadCase{"ZrleInflatingFarBeyondTheRectangle",
                [](Wire& w) {
                    Deflater d;
                    w.update(1).rect(0, 0, 4, 4, 16, WithLength(d.compress(Bytes(1 << 20, 1))));
                },
                "ZRLE decoder: decompressed data too large"},
        BadCase{"NegativeZlibLength", [](Wire& w) { w.update(1).rectHdr(0, 0, 4, 4, 6).s32(-5); },
                ""},
        BadCase{"SetColourMapEntries", [](Wire& w) { w.msgType(1).bytes(Bytes(5)); },
                "Can't handle SetColourMapEntries message"},
        BadCase{"UnknownMessageType", [](Wire& w) { w.msgType(99); },
                "Unknown RFB message type 99"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- encrypted length prefix

TEST(EncryptedLength, LargeRectanglePassesThroughTheStagingBufferWithoutGrowingIt) {
    // The announced length is only checked: a buffer sized from it would let a server that
    // announces much and sends little take memory.
    const int W = 1000, H = 750;  // 3,000,000 bytes of raw data
    Pic p = MakePic(W, H, 4, 9);
    CanvasRun run(W, H, C24bit, true);
    Wire w;
    w.encrypted = true;
    w.update(1).rect(0, 0, W, H, 0, EncodeRaw(p, 4, 0, 0, W, H));
    EXPECT_EQ(run.run(w), kClean);
    EXPECT_EQ(run.canvas.engine()->stream()->staging().getSize(), 1048576);
    EXPECT_EQ(run.fb(), ExpectedFb(p, C24bit));
}

TEST(EncryptedLength, AnnouncementsBeyondTheBoundEndTheSession) {
    // A 40 x 20 framebuffer: the bound is the ZRLE limit plus its length field.
    int64_t bound = SessionDriver::maxAnnouncedLength(40, 20);
    EXPECT_EQ(bound, 67108864 + 4);
    for (int32_t n : {int32_t(bound + 1), int32_t(0x7FFFFFFF), -1}) {
        CanvasRun run(40, 20, C24bit, true);
        Wire w;
        w.encrypted = true;
        w.update(1).rectHdr(0, 0, 4, 4, 0).s32(n).bytes(Bytes(64));
        std::string err = run.run(w);
        EXPECT_EQ(err.rfind("Invalid rectangle length " + std::to_string(n), 0), 0u) << err;
        EXPECT_EQ(run.canvas.engine()->stream()->staging().getSize(), 1048576);
    }
    // Large framebuffers raise the bound with them.
    EXPECT_GT(SessionDriver::maxAnnouncedLength(8192, 8192), int64_t(8192) * 8192 * 4);
}

// ---------------------------------------------------------------- framebuffer

TEST(Framebuffer, SizeChangeThatCannotBeAllocatedEndsTheSession) {
    CanvasRun run(40, 20, C24bit);
    run.canvas.maxFramebufferBytes = 1 << 20;
    Wire w;
    w.update(1).rectHdr(0, 0, 4000, 4000, -223);
    EXPECT_EQ(run.run(w), "The framebuffer of 4000 x 4000 pixels is too large");
}

TEST(Framebuffer, QImageSharesThePixels) {
    Framebuffer d(8, 4);
    d.pixels()[d.offset(3, 2)] = 0xFF112233u;
    EXPECT_EQ(d.image().format(), QImage::Format_RGB32);
    EXPECT_EQ(reinterpret_cast<const uint32_t*>(d.image().constBits()), d.pixels());
    EXPECT_EQ(d.image().pixel(3, 2), 0xFF112233u);
}

}  // namespace
