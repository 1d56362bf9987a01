// Pixel-exact decoding against TigerVNC's Xvnc in the encodings it offers (Raw, RRE, Hextile,
// Tight, ZRLE) and every colour model, and against x11vnc in lossless Tight: the root window is
// tiled with a known bitmap by xsetroot (with an invisible cursor, so the server draws none into
// the picture), then with another one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "peers/DecodingPeers.h"
#include "peers/PeerServers.h"

namespace {

const int TW = 24, TH = 20;  // tile size: not a divisor of the screen, nor of 16 or 64

// A bitmap of TW x TH in XBM form (rows of bytes, least significant bit leftmost).
struct Tile {
    std::vector<uint8_t> bits = std::vector<uint8_t>(size_t((TW + 7) / 8) * TH);
    bool at(int x, int y) const { return bits[size_t(y) * ((TW + 7) / 8) + x / 8] >> (x % 8) & 1; }
    void set(int x, int y) { bits[size_t(y) * ((TW + 7) / 8) + x / 8] |= uint8_t(1 << (x % 8)); }
    void write(const std::string& path) const {
        std::ofstream f(path);
        char b[8];
        f << "#define t_width " << TW << "\n#define t_height " << TH
          << "\n#define t_x_hot 0\n#define t_y_hot 0\nstatic unsigned char t_bits[] = {\n";
        for (size_t i = 0; i < bits.size(); i++) {
            std::snprintf(b, sizeof b, "0x%02x", bits[i]);
            f << (i ? ", " : "   ") << b;
        }
        f << "};\n";
    }
};

Tile Pattern(int seed) {
    Tile t;
    for (int y = 0; y < TH; y++)
        for (int x = 0; x < TW; x++)
            if ((x * 7 + y * 3 + seed) % 11 < 4 || (x == seed && y > 2) || (y == 5 && x < 12))
                t.set(x, y);
    return t;
}

std::vector<uint32_t> Tiled(const Tile& t, uint32_t fg, uint32_t bg, int w, int h) {
    std::vector<uint32_t> px(size_t(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            px[size_t(y) * w + x] = (t.at(x % TW, y % TH) ? fg : bg) | 0xFF000000u;
    return px;
}

std::string Hex(uint32_t c) {
    char b[16];
    std::snprintf(b, sizeof b, "#%06X", c & 0xFFFFFF);
    return b;
}

void SetRoot(const PeerServer& s, const Tile& t, uint32_t fg, uint32_t bg) {
    std::string tile = s.dir() + "/tile.xbm", blank = s.dir() + "/blank.xbm";
    t.write(tile);
    Tile().write(blank);
    std::string cmd = "DISPLAY=:" + std::to_string(s.display()) + " xsetroot -cursor " + blank +
                      " " + blank + " -bitmap " + tile + " -fg '" + Hex(fg) + "' -bg '" + Hex(bg) +
                      "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct Case {
    int encoding;
    ColorModel model;
    bool x11vnc = false;
};

class XvncDecoding : public testing::TestWithParam<Case> {};

TEST_P(XvncDecoding, WholeFramebufferMatchesTheRootWindow) {
    const Case c = GetParam();
    XvncOptions o;
    o.width = 333;
    o.height = 211;
    X11vncOptions x;
    x.width = o.width;
    x.height = o.height;
    x.ultraFileXfer = false;
    auto server = c.x11vnc ? StartX11vnc(x) : StartXvnc(o);
    // Colours whose channels are 0 or 255 look the same in every model; the 24-bit cases add
    // arbitrary ones.
    uint32_t fg1 = c.model == C24bit ? 0x3A7BC2 : 0xFF0000,
             bg1 = c.model == C24bit ? 0xF0E0D0 : 0x00FFFF;
    uint32_t fg2 = c.model == C24bit ? 0x102030 : 0xFFFFFF,
             bg2 = c.model == C24bit ? 0x8899AA : 0x0000FF;
    SetRoot(*server, Pattern(1), fg1, bg1);
    PeerSession s("127.0.0.1", server->port(), c.model, c.encoding);
    s.start();
    ASSERT_TRUE(s.waitFullFrame()) << s.failure();
    EXPECT_EQ(
        WaitForPicture(
            s, [&] { return Reduced(Tiled(Pattern(1), fg1, bg1, o.width, o.height), c.model); },
            o.width),
        "");
    SetRoot(*server, Pattern(5), fg2, bg2);
    EXPECT_EQ(
        WaitForPicture(
            s, [&] { return Reduced(Tiled(Pattern(5), fg2, bg2, o.width, o.height), c.model); },
            o.width),
        "");
    std::string used;
    for (int e : {0, 1, 2, 4, 5, 6, 7, 16})
        if (s.canvas->rectsDecoded(e)) used += " " + std::to_string(e);
    // Xvnc sends two-colour areas in its solid and indexed encoders whatever comes first in
    // the list, so Raw shows up only with many-coloured content.
    if (c.encoding != 0) {
        EXPECT_GT(s.canvas->rectsDecoded(c.encoding), 0u) << "used:" << used;
    }
    RecordProperty("encodings", used);
    EXPECT_EQ(s.failure(), "");
}

std::vector<Case> Cases() {
    std::vector<Case> v;
    for (int e : {0, 2, 5, 7, 16})
        for (ColorModel m : {C24bit, C256, C64, C8, C4, C2}) v.push_back({e, m});
    // Without a quality level both servers stay lossless.
    for (ColorModel m : {C24bit, C256}) v.push_back({rfbEncodingTight, m, true});
    return v;
}

std::string Name(const testing::TestParamInfo<Case>& i) {
    static const char* m[] = {"CNIL", "C24bit", "C256", "C64", "C8", "C4", "C2"};
    return SessionDriver::encodingName(i.param.encoding) + "_" + m[i.param.model] +
           (i.param.x11vnc ? "_x11vnc" : "");
}

INSTANTIATE_TEST_SUITE_P(Peers, XvncDecoding, testing::ValuesIn(Cases()), Name);

}  // namespace
