// The Tight decoder on rectangles built here: every compression type and filter in both pixel
// sizes, the zlib streams carried across rectangles and reset, JPEG, and hostile lengths.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rfb/RfbError.h"
#include "viewer/core/TightDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A server side: four deflate streams, each rectangle ended with a sync flush.
struct TightEncoder {
    z_stream z[4]{};
    TightEncoder() {
        for (auto& s : z) deflateInit(&s, 6);
    }
    ~TightEncoder() {
        for (auto& s : z) deflateEnd(&s);
    }
    Bytes deflateSome(int stream, const Bytes& in) {
        Bytes out(in.size() + 64);
        z_stream& s = z[stream];
        s.next_in = const_cast<Bytef*>(in.data());
        s.avail_in = uInt(in.size());
        s.next_out = out.data();
        s.avail_out = uInt(out.size());
        deflate(&s, Z_SYNC_FLUSH);
        out.resize(out.size() - s.avail_out);
        return out;
    }
};

void putCompact(Bytes& b, size_t n) {
    b.push_back(uint8_t((n & 0x7F) | (n > 127 ? 0x80 : 0)));
    if (n > 127) {
        b.push_back(uint8_t((n >> 7 & 0x7F) | (n > 16383 ? 0x80 : 0)));
        if (n > 16383) b.push_back(uint8_t(n >> 14));
    }
}

// The filtered data as a server sends it: as is below 12 bytes, else length and zlib data.
void putData(Bytes& b, TightEncoder& enc, int stream, const Bytes& data) {
    if (data.size() < 12) {
        b.insert(b.end(), data.begin(), data.end());
        return;
    }
    Bytes z = enc.deflateSome(stream, data);
    putCompact(b, z.size());
    b.insert(b.end(), z.begin(), z.end());
}

uint32_t Argb(const uint8_t* p) {
    return 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Pixels with many colours: a gradient with a little noise.
Bytes Rgb(int w, int h, int seed) {
    Bytes b;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            b.push_back(uint8_t(x * 5 + seed));
            b.push_back(uint8_t(y * 7 + (x * y + seed) % 5));
            b.push_back(uint8_t((x + y) * 3 ^ seed));
        }
    return b;
}

Bytes GradientFilter(const Bytes& rgb, int w, int h) {
    Bytes d(rgb.size());
    auto v = [&](int x, int y, int c) -> int {
        return x < 0 || y < 0 ? 0 : rgb[(size_t(y) * w + x) * 3 + c];
    };
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++) {
                int p = std::clamp(v(x - 1, y, c) + v(x, y - 1, c) - v(x - 1, y - 1, c), 0, 255);
                d[(size_t(y) * w + x) * 3 + c] = uint8_t(v(x, y, c) - p);
            }
    return d;
}

struct Feed {
    Bytes data;
    size_t pos = 0;
    TightDecoder::Reader reader() {
        return [this](uint8_t* dst, size_t n) {
            if (data.size() - pos < n) throw RfbError("end of data");
            std::memcpy(dst, data.data() + pos, n);
            pos += n;
        };
    }
};

std::vector<uint32_t> Palette256() {
    std::vector<uint32_t> p(256);
    for (int i = 0; i < 256; i++) p[size_t(i)] = 0xFF000000u | uint32_t(i) * 0x010101u;
    return p;
}

std::vector<uint32_t> Decoded(TightDecoder& d, int w, int h) {
    return std::vector<uint32_t>(d.pixels(), d.pixels() + size_t(w) * h);
}

TEST(TightDecoder, EveryFilterInBothPixelSizesAcrossStreams) {
    const auto pal = Palette256();
    TightEncoder enc;
    TightDecoder dec;
    Feed f;
    struct Want {
        int w, h, bpp;
        bool fill;
        std::vector<uint32_t> px;
    };
    std::vector<Want> wants;
    auto rgbPixels = [](const Bytes& rgb) {
        std::vector<uint32_t> v;
        for (size_t i = 0; i < rgb.size(); i += 3) v.push_back(Argb(&rgb[i]));
        return v;
    };
    // Fill, 24 bit and colour map.
    f.data.insert(f.data.end(), {0x80, 0x12, 0x34, 0x56});
    wants.push_back({5, 3, 4, true, {0xFF123456u}});
    f.data.insert(f.data.end(), {0x80, 200});
    wants.push_back({5, 3, 1, true, {pal[200]}});
    // Copy filter, raw (under 12 bytes) and compressed, on streams 0 and 2; stream 0 twice,
    // so the second rectangle continues the first one's deflate stream.
    for (auto [w, h, stream, seed] :
         {std::array<int, 4>{3, 1, 0, 1}, {37, 9, 0, 2}, {37, 9, 0, 3}, {20, 6, 2, 4}}) {
        Bytes rgb = Rgb(w, h, seed);
        f.data.push_back(uint8_t(stream << 4));
        putData(f.data, enc, stream, rgb);
        wants.push_back({w, h, 4, false, rgbPixels(rgb)});
    }
    // Colour-map copy filter with an explicit filter byte, stream 1.
    {
        Bytes idx;
        std::vector<uint32_t> px;
        for (int i = 0; i < 11 * 4; i++) {
            idx.push_back(uint8_t(i * 37));
            px.push_back(pal[uint8_t(i * 37)]);
        }
        f.data.insert(f.data.end(), {0x50, 0});
        putData(f.data, enc, 1, idx);
        wants.push_back({11, 4, 1, false, px});
    }
    // Palettes: two colours (1 bit a pixel, rows padded to whole bytes), five colours (a byte a
    // pixel, one index past the palette, which shows black), both on stream 3.
    for (int colours : {2, 5}) {
        const int w = 13, h = 5;
        const uint32_t cols[5] = {0xFF0A0B0Cu, 0xFFF0E0D0u, 0xFF102030u, 0xFF405060u, 0xFF708090u};
        Bytes b{0x70, 1, uint8_t(colours - 1)};
        for (int i = 0; i < colours; i++)
            b.insert(b.end(), {uint8_t(cols[i] >> 16), uint8_t(cols[i] >> 8), uint8_t(cols[i])});
        Bytes data;
        std::vector<uint32_t> px;
        const size_t rowBytes = colours == 2 ? (w + 7) / 8 : w;
        data.assign(rowBytes * h, 0);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int i = (x * 3 + y) % (colours == 2 ? 2 : 6);  // 5 is past the palette
                if (colours == 2)
                    data[size_t(y) * rowBytes + x / 8] |= uint8_t(i << (7 - x % 8));
                else
                    data[size_t(y) * rowBytes + x] = uint8_t(i);
                px.push_back(i < colours ? cols[i] : 0xFF000000u);
            }
        putData(b, enc, 3, data);
        f.data.insert(f.data.end(), b.begin(), b.end());
        wants.push_back({w, h, 4, false, px});
    }
    // Gradient filter, stream 2 again.
    {
        Bytes rgb = Rgb(29, 11, 9);
        f.data.insert(f.data.end(), {0x60, 2});
        putData(f.data, enc, 2, GradientFilter(rgb, 29, 11));
        wants.push_back({29, 11, 4, false, rgbPixels(rgb)});
    }
    // Stream 0 reset by both sides: the next rectangle starts a fresh deflate stream.
    {
        deflateReset(&enc.z[0]);
        Bytes rgb = Rgb(16, 16, 11);
        f.data.push_back(0x01);
        putData(f.data, enc, 0, rgb);
        wants.push_back({16, 16, 4, false, rgbPixels(rgb)});
    }
    for (size_t i = 0; i < wants.size(); i++) {
        const Want& w = wants[i];
        SCOPED_TRACE("rectangle " + std::to_string(i));
        bool fill = dec.decode(f.reader(), w.w, w.h, w.bpp, pal.data());
        ASSERT_EQ(fill, w.fill);
        if (fill)
            EXPECT_EQ(dec.fillColour(), w.px[0]);
        else
            EXPECT_EQ(Decoded(dec, w.w, w.h), w.px);
    }
    EXPECT_EQ(f.pos, f.data.size());
}

Bytes Jpeg(const Bytes& rgb, int w, int h, int quality) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, quality, 0),
              0);
    Bytes b(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return b;
}

TEST(TightDecoder, JpegWithinItsError) {
    // Smooth content, as JPEG is sent for: each channel a different ramp, so a swapped or
    // shifted channel shows far beyond JPEG's error.
    const int w = 48, h = 40;
    Bytes rgb;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            rgb.insert(rgb.end(), {uint8_t(x * 5), uint8_t(y * 6), uint8_t(128 + 2 * (x - y))});
    Bytes jpeg = Jpeg(rgb, w, h, 90);
    Feed f;
    f.data = {0x9F};  // resets every stream too
    putCompact(f.data, jpeg.size());
    f.data.insert(f.data.end(), jpeg.begin(), jpeg.end());
    TightDecoder dec;
    ASSERT_FALSE(dec.decode(f.reader(), w, h, 4, nullptr));
    int worst = 0;
    int64_t total = 0;
    for (int i = 0; i < w * h; i++) {
        uint32_t p = dec.pixels()[i];
        ASSERT_EQ(p >> 24, 0xFFu);
        for (int c = 0; c < 3; c++) {
            const int e = std::abs(int(p >> (16 - 8 * c) & 255) - rgb[size_t(i) * 3 + c]);
            worst = std::max(worst, e);
            total += e;
        }
    }
    EXPECT_LE(worst, 16);
    EXPECT_LE(double(total) / (w * h * 3), 2.0);
}

// Data a hostile server could send: each is an error, never a read past the data or a guess.
TEST(TightDecoder, RefusesWhatIsNotTight) {
    const auto pal = Palette256();
    Bytes jpeg = Jpeg(Rgb(8, 8, 1), 8, 8, 50);
    Bytes wrongSize{0x90};
    putCompact(wrongSize, jpeg.size());
    wrongSize.insert(wrongSize.end(), jpeg.begin(), jpeg.end());
    Bytes zlibShort{0x00};
    {
        TightEncoder enc;
        Bytes z = enc.deflateSome(0, Bytes(30, 7));  // 10 pixels' worth for a 4x4 rectangle
        putCompact(zlibShort, z.size());
        zlibShort.insert(zlibShort.end(), z.begin(), z.end());
    }
    Bytes zlibLong{0x00};
    {
        TightEncoder enc;
        Bytes z = enc.deflateSome(0, Bytes(60, 7));  // 20 pixels' worth for a 4x4 rectangle
        putCompact(zlibLong, z.size());
        zlibLong.insert(zlibLong.end(), z.begin(), z.end());
    }
    struct Case {
        const char* what;
        Bytes data;
        int w, h, bpp;
    } cases[] = {
        {"wider than Tight allows", {0x80, 1, 2, 3}, 2049, 1, 4},
        {"without zlib, not asked for", {0xA0, 1, 2, 3}, 1, 1, 4},
        {"an unknown type", {0xF0}, 4, 4, 4},
        {"an unknown filter", {0x40, 3}, 4, 4, 4},
        {"gradient in colour-map pixels", {0x40, 2}, 4, 4, 1},
        {"JPEG in colour-map pixels", {0x90, 1, 0}, 4, 4, 1},
        {"JPEG of another size", wrongSize, 9, 8, 4},
        {"JPEG that is no JPEG", {0x90, 4, 1, 2, 3, 4}, 4, 4, 4},
        {"zlib data that is no zlib", {0x00, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 4, 4, 4},
        {"zlib data short of the pixels", zlibShort, 4, 4, 4},
        {"zlib data beyond the pixels", zlibLong, 4, 4, 4},
        {"a length past the data", {0x00, 0xFF, 0xFF, 0xFF}, 4, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Feed f;
        f.data = c.data;
        TightDecoder dec;
        EXPECT_THROW(dec.decode(f.reader(), c.w, c.h, c.bpp, pal.data()), RfbError);
    }
}

}  // namespace
