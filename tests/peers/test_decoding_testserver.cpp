// Pixel-exact decoding against our libvncserver-based test server: every encoding in every
// colour model, the whole framebuffer compared with the server's own after the first update
// and after scripted changes (CopyRect moves, fills, new text).
#include <gtest/gtest.h>

#include "peers/DecodingPeers.h"
#include "peers/PeerServers.h"

namespace {

struct Case {
    int encoding;
    TCOLORMODEL_enum model;
};

std::string Name(const testing::TestParamInfo<Case>& i) {
    static const char* m[] = {"CNIL", "C24bit", "C256", "C64", "C8", "C4", "C2"};
    return TVncCanvas::getEncoding(i.param.encoding) + "_" + m[i.param.model];
}

class TestServerDecoding : public testing::TestWithParam<Case> {};

TEST_P(TestServerDecoding, WholeFramebufferMatchesTheServer) {
    const Case c = GetParam();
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
    EXPECT_GT(s.canvas->rectsByEncoding[c.encoding].load(), 0u);
    EXPECT_GT(s.canvas->rectsByEncoding[rfbEncodingCopyRect].load(), 0u);
    EXPECT_EQ(s.failure(), "");
}

std::vector<Case> Cases() {
    std::vector<Case> v;
    for (int e : {0, 2, 4, 5, 6, 16})
        for (TCOLORMODEL_enum m : {C24bit, C256, C64, C8, C4, C2}) v.push_back({e, m});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Peers, TestServerDecoding, testing::ValuesIn(Cases()), Name);

}  // namespace
