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

}  // namespace
