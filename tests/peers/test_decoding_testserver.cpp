// Pixel-exact decoding against our libvncserver-based test server: every encoding in every
// colour model, the whole framebuffer compared with the server's own after the first update
// and after scripted changes (CopyRect moves, fills, new text).
#include <gtest/gtest.h>

#include "peers/DecodingPeers.h"
#include "peers/PeerServers.h"

namespace {

class TestServerDecoding : public testing::TestWithParam<DecodingCase> {};

TEST_P(TestServerDecoding, WholeFramebufferMatchesTheServer) {
    const DecodingCase c = GetParam();
    TestVncServerOptions o;
    o.width = 301;  // odd sizes cut the edge tiles of Hextile and ZRLE
    o.height = 203;
    auto server = StartTestVncServer(o);
    PeerSession s("127.0.0.1", server->port(), c.model, c.encoding);
    s.start();
    ASSERT_TRUE(s.waitFullFrame()) << s.failure();
    EXPECT_EQ(WaitForPicture(
                  s, [&] { return Reduced(server->framebuffer(), c.model); }, o.width),
              "");
    for (int i = 0; i < 4; i++) {
        server->step();
        EXPECT_EQ(WaitForPicture(
                      s, [&] { return Reduced(server->framebuffer(), c.model); }, o.width),
                  "")
            << "after step " << i + 1;
    }
    EXPECT_GT(s.canvas->rectsDecoded(c.encoding), 0u);
    EXPECT_GT(s.canvas->rectsDecoded(rfbEncodingCopyRect), 0u);
    EXPECT_EQ(s.failure(), "");
}

INSTANTIATE_TEST_SUITE_P(Peers, TestServerDecoding, testing::ValuesIn(AllDecodingCases()),
                         DecodingCaseName);

// How far a lossy picture is from the server's: mean channel error, and the share of pixels
// with a channel off by more than 32.
struct Error {
    double mean = 0, farShare = 0;
    size_t differing = 0;
};
Error PictureError(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want) {
    Error e;
    if (got.size() != want.size() || got.empty()) return {255, 1, got.size()};
    double total = 0;
    size_t far = 0;
    for (size_t i = 0; i < got.size(); i++) {
        int worst = 0;
        for (int shift : {0, 8, 16}) {
            const int d = std::abs(int(got[i] >> shift & 255) - int(want[i] >> shift & 255));
            total += d;
            worst = std::max(worst, d);
        }
        e.differing += worst > 0;
        far += worst > 32;
    }
    e.mean = total / (3.0 * double(got.size()));
    e.farShare = double(far) / double(got.size());
    return e;
}

// With a quality level the server sends its gradient and photo areas as JPEG: the picture is
// close to the server's, not equal to it, after the first update and after each change.
TEST(TestServerDecodingLossy, TightJpegStaysWithinItsError) {
    TestVncServerOptions o;
    o.width = 301;
    o.height = 203;
    auto server = StartTestVncServer(o);
    PeerSession s("127.0.0.1", server->port(), C24bit, rfbEncodingTight);
    s.bean.jpegQuality = 9;
    s.start();
    ASSERT_TRUE(s.waitFullFrame()) << s.failure();
    for (int step = 0; step < 3; step++) {
        if (step) server->step();
        const std::vector<uint32_t> want = server->framebuffer();
        Error e;
        // Later updates may still be coming: wait until the picture is close.
        for (int i = 0; i < 200; i++) {
            e = PictureError(s.fb(), want);
            if (e.mean <= 2.0 && e.farShare <= 0.01) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_LE(e.mean, 2.0) << "after step " << step;
        EXPECT_LE(e.farShare, 0.01) << "after step " << step;
        EXPECT_GT(e.differing, 0u) << "no JPEG came: the picture is exact";
        RecordProperty("mean_error_" + std::to_string(step), std::to_string(e.mean));
    }
    EXPECT_GT(s.canvas->rectsDecoded(rfbEncodingTight), 0u);
    EXPECT_EQ(s.failure(), "");
}

}  // namespace
