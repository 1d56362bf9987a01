/*
 * Builds deterministic test pictures and encodes rectangles of them into Raw, RRE/CoRRE, Hextile
 * and uncompressed ZRLE tile bodies through Body, at 4 or 1 bytes per pixel. MakePic draws the
 * picture from a seed. Each encoder reads the wanted rectangle through Pic::at and returns only
 * body bytes, with no rectangle header. ExpectedFb turns the same wire values into the framebuffer
 * colours a test compares against once decoding is done. WithLength adds a 32-bit length in front
 * of data, for example ZRLE tile data.
 */
#pragma once
// Small encoders of known pictures into each rectangle encoding, written from the RFB encoding
// layouts, so that decoding can be checked on whole framebuffers.
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "CanvasFixture.h"

// A picture in wire values: 0x00RRGGBB for 4-byte pixels, an index byte for 1-byte pixels.
struct Pic {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    // Pixels are stored row-major; for example, at(2, 1) in a 10-wide picture is px[12].
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

// Solid areas, a few-colour pattern, a gradient band and noise: every tile kind shows up.
inline Pic MakePic(int w, int h, int bpp, uint32_t seed) {
    Pic p{w, h, std::vector<uint32_t>(size_t(w) * h)};
    // Adding 1 makes seed 0 start the xorshift at 1 rather than 0, a state xorshift would never
    // leave.
    uint32_t s = seed * 2654435761u + 1;
    auto rnd = [&] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    uint32_t mask = bpp == 4 ? 0xFFFFFF : 0xFF;
    uint32_t few[4] = {rnd() & mask, rnd() & mask, rnd() & mask, rnd() & mask};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t v;
            // With w = 96 the columns split into solid blocks at x < 32, the pattern at 32 to 47,
            // and gradient (top half) or noise (bottom half) from 48 on.
            if (x < w / 3)
                v = y < h / 2 ? few[0] : few[1];  // solid blocks
            else if (x < w / 2)
                v = few[(x / 3 + y / 2) & 3];  // text-like pattern of few colours
            else if (y < h / 2)
                v = bpp == 4 ? uint32_t(x * 255 / w) << 16 | uint32_t(y * 255 / h) << 8 | 0x40
                             : uint32_t((x + y) & 0xFF);  // gradient
            else
                v = rnd() & mask;  // noise
            p.px[size_t(y) * w + x] = v;
        }
    return p;
}

inline uint32_t ExpectedColor(ColorModel m, uint32_t v) {
    // 24-bit values gain an opaque alpha byte; 1-byte values are looked up as indices through
    // ExpectedIndexColor.
    return m == C24bit ? 0xFF000000u | v : ExpectedIndexColor(m, int(v));
}

inline std::vector<uint32_t> ExpectedFb(const Pic& p, ColorModel m) {
    std::vector<uint32_t> out(p.px.size());
    for (size_t i = 0; i < out.size(); i++) out[i] = ExpectedColor(m, p.px[i]);
    return out;
}

inline int BppOf(ColorModel m) {
    return m == C24bit ? 4 : 1;
}

inline Bytes EncodeRaw(const Pic& p, int bpp, int x0, int y0, int w, int h) {
    Body b(bpp);
    for (int y = y0; y < y0 + h; y++)
        for (int x = x0; x < x0 + w; x++) b.pixel(p.at(x, y));
    return b.b;
}

inline uint32_t MostCommon(const Pic& p, int x0, int y0, int w, int h) {
    std::map<uint32_t, int> n;
    for (int y = y0; y < y0 + h; y++)
        for (int x = x0; x < x0 + w; x++) n[p.at(x, y)]++;
    // The map is ordered by colour and max_element keeps the first maximum, so on a tie the
    // smallest colour wins and the choice stays deterministic.
    return std::max_element(n.begin(), n.end(),
                            [](auto& a, auto& b) { return a.second < b.second; })
        ->first;
}

// Background plus horizontal runs as subrectangles.
inline Bytes EncodeRRE(const Pic& p, int bpp, int x0, int y0, int w, int h, bool corre) {
    uint32_t bg = MostCommon(p, x0, y0, w, h);
    Body subs(bpp);
    int n = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w;) {
            uint32_t v = p.at(x0 + x, y0 + y);
            int run = 1;
            while (x + run < w && p.at(x0 + x + run, y0 + y) == v) run++;
            if (v != bg) {
                subs.pixel(v);
                if (corre)
                    subs.u8(x).u8(y).u8(run).u8(1);
                else
                    subs.u16(x).u16(y).u16(run).u16(1);
                n++;
            }
            x += run;
        }
    // The count comes first on the wire but is known only after the scan, so the subrectangles are
    // gathered in their own Body beforehand.
    Body b(bpp);
    b.s32(n).pixel(bg).bytes(subs.b);
    return b.b;
}

// Per tile: background only, background and foreground with plain subrects, coloured
// subrects, or raw, whichever fits; backgrounds and foregrounds are sent only when they change.
inline Bytes EncodeHextile(const Pic& p, int bpp, int x0, int y0, int w, int h) {
    Body b(bpp);
    bool haveBg = false, haveFg = false;
    uint32_t bg = 0, fg = 0;
    for (int ty = y0; ty < y0 + h; ty += 16)
        for (int tx = x0; tx < x0 + w; tx += 16) {
            // Edge tiles are clipped; for example w = 40 gives tiles 16, 16 and 8 wide.
            int tw = std::min(16, x0 + w - tx), th = std::min(16, y0 + h - ty);
            std::map<uint32_t, int> colours;
            for (int y = ty; y < ty + th; y++)
                for (int x = tx; x < tx + tw; x++) colours[p.at(x, y)]++;
            uint32_t tbg = MostCommon(p, tx, ty, tw, th);
            std::vector<std::pair<uint32_t, std::array<int, 3>>> runs;  // colour, x, y, len
            for (int y = 0; y < th; y++)
                for (int x = 0; x < tw;) {
                    uint32_t v = p.at(tx + x, ty + y);
                    int run = 1;
                    while (x + run < tw && p.at(tx + x + run, ty + y) == v) run++;
                    if (v != tbg) runs.push_back({v, {x, y, run}});
                    x += run;
                }
            // A tile goes raw when its run count does not fit the one-byte count field, or when
            // coloured runs at bpp + 2 bytes each would outgrow raw. For a 16 x 16 tile at 4 bytes
            // per pixel, that means more than 170 runs against 1024 raw bytes.
            if (runs.size() > 255 ||
                (colours.size() > 2 && runs.size() * (bpp + 2) > size_t(tw * th * bpp))) {
                b.u8(1).bytes(EncodeRaw(p, bpp, tx, ty, tw, th));
                continue;  // raw tiles leave the remembered colours as they were
            }
            // The flag bits are 2 for background, 4 for foreground, 8 for subrects present and 16
            // for subrects coloured; raw alone is 1.
            int e = 0;
            bool sendBg = !haveBg || tbg != bg;
            if (sendBg) e |= 2;
            bool coloured = colours.size() > 2;
            // In a two-colour tile every run has the same non-background colour, so the first run
            // names the foreground.
            uint32_t tfg = runs.empty() ? 0 : runs[0].first;
            bool sendFg = !runs.empty() && !coloured && (!haveFg || tfg != fg);
            if (sendFg) e |= 4;
            if (!runs.empty()) e |= 8;
            if (coloured) e |= 16;
            b.u8(e);
            if (sendBg) b.pixel(tbg);
            if (sendFg) b.pixel(tfg);
            // The background is remembered even when it was not sent, because it then equals the
            // one already held.
            bg = tbg;
            haveBg = true;
            if (sendFg) {
                fg = tfg;
                haveFg = true;
            }
            if (!runs.empty()) {
                b.u8(int(runs.size()));
                for (auto& [v, r] : runs) {
                    if (coloured) b.pixel(v);
                    // Packs x and y into one byte, then width − 1 and height − 1; runs are one row
                    // high, so the low nibble is 0. For example x 3, y 5, length 4 gives 0x35 then
                    // 0x30.
                    b.u8(r[0] << 4 | r[1]).u8((r[2] - 1) << 4 | 0);
                }
                // After coloured subrects the remembered foreground becomes the last run's colour,
                // so a following two-colour tile resends its foreground only if it differs from
                // that.
                if (coloured) {
                    fg = runs.back().first;
                    haveFg = true;
                }
            }
        }
    return b.b;
}

// Uncompressed ZRLE tile data: solid, packed palette, palette RLE, plain RLE or raw by content.
inline Bytes ZrleTiles(const Pic& p, int bpp, int x0, int y0, int w, int h) {
    Body b(bpp);
    for (int ty = y0; ty < y0 + h; ty += 64)
        for (int tx = x0; tx < x0 + w; tx += 64) {
            int tw = std::min(64, x0 + w - tx), th = std::min(64, y0 + h - ty);
            std::vector<uint32_t> t;
            for (int y = ty; y < ty + th; y++)
                for (int x = tx; x < tx + tw; x++) t.push_back(p.at(x, y));
            std::vector<uint32_t> pal;
            // Collection stops at 128 entries, so a size of 128 stands for 128 or more distinct
            // colours.
            for (uint32_t v : t)
                if (std::find(pal.begin(), pal.end(), v) == pal.end() && pal.size() < 128)
                    pal.push_back(v);
            std::vector<std::pair<uint32_t, size_t>> runList;
            for (size_t i = 0; i < t.size();) {
                size_t j = i + 1;
                while (j < t.size() && t[j] == t[i]) j++;
                runList.push_back({t[i], j - i});
                i = j;
            }
            // Writes the length minus one as bytes of 255 followed by the remainder; for example
            // 300 becomes 255 then 44.
            auto runLen = [&](size_t len) {
                len -= 1;
                while (len >= 255) {
                    b.u8(255);
                    len -= 255;
                }
                b.u8(int(len));
            };
            auto idx = [&](uint32_t v) {
                return int(std::find(pal.begin(), pal.end(), v) - pal.begin());
            };
            // The first byte picks the subencoding: 1 solid, 2 to 16 packed palette, 128 plus the
            // size for palette RLE, 128 for plain RLE, and 0 for raw.
            if (pal.size() == 1) {
                b.u8(1).cpixel(pal[0]);
            } else if (pal.size() <= 16) {
                // Three or four colours take 2 bits per index, so four pixels fill one byte.
                int bits = pal.size() <= 2 ? 1 : pal.size() <= 4 ? 2 : 4;
                b.u8(int(pal.size()));
                for (uint32_t v : pal) b.cpixel(v);
                for (int y = 0; y < th; y++) {
                    int byte = 0, used = 0;
                    for (int x = 0; x < tw; x++) {
                        byte = byte << bits | idx(t[size_t(y) * tw + x]);
                        used += bits;
                        if (used == 8) {
                            b.u8(byte);
                            byte = used = 0;
                        }
                    }
                    // Leftover bits are moved to the high end, because each row starts on a new
                    // byte; for example a 5-wide row at 2 bits puts its last index in the top two
                    // bits.
                    if (used) b.u8(byte << (8 - used));
                }
            } else if (pal.size() < 128) {
                b.u8(128 | int(pal.size()));
                for (uint32_t v : pal) b.cpixel(v);
                for (auto [v, len] : runList) {
                    // A single pixel is a bare index, while a longer run sets the high bit and
                    // adds a length.
                    if (len == 1) {
                        b.u8(idx(v));
                    } else {
                        b.u8(128 | idx(v));
                        runLen(len);
                    }
                }
            } else if (tx % 128 == 0) {
                b.u8(128);
                for (auto [v, len] : runList) {
                    b.cpixel(v);
                    runLen(len);
                }
            } else {
                b.u8(0);
                for (uint32_t v : t) b.cpixel(v);
            }
        }
    return b.b;
}

inline Bytes WithLength(const Bytes& data) {
    Body b(1);
    b.s32(int32_t(data.size())).bytes(data);
    return b.b;
}
