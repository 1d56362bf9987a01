// Pixel-exact decoding of an enciphered session: our libvncserver test server behind a SecureVNC
// front, every encoding in every colour model, the whole framebuffer compared with the
// server's own after the first update and after scripted changes (CopyRect moves, fills, text).
#include <gtest/gtest.h>

#include "peers/DecodingPeers.h"
#include "peers/PeerServers.h"
#include "peers/SecureVncProxy.h"

namespace {

struct Case {
    int encoding;
    TCOLORMODEL_enum model;
};

std::string Name(const testing::TestParamInfo<Case>& i) {
    static const char* m[] = {"CNIL", "C24bit", "C256", "C64", "C8", "C4", "C2"};
    return TVncCanvas::getEncoding(i.param.encoding) + "_" + m[i.param.model];
}

class SecureVncDecoding : public testing::TestWithParam<Case> {};

TEST_P(SecureVncDecoding, WholeFramebufferMatchesTheServer) {
    const Case c = GetParam();
    TestVncServerOptions o;
    o.width = 301;  // odd sizes cut the edge tiles of Hextile and ZRLE
    o.height = 203;
    auto server = StartTestVncServer(o);
    TSecureVncProxy proxy("127.0.0.1", server->port());
    PeerSession s("127.0.0.1", proxy.port(), c.model, c.encoding);
    s.bean.SecureVnc = true;
    s.start();
    ASSERT_TRUE(s.waitFullFrame()) << s.failure() << " / proxy: " << proxy.failure();
    EXPECT_TRUE(s.canvas->rfb->dsm->isEncrypted);
    auto want = [&] { return Reduced(server->framebuffer(), c.model); };
    EXPECT_EQ(WaitForPicture(s, want, o.width), "") << "proxy: " << proxy.failure();
    for (int i = 0; i < 4; i++) {
        server->step();
        EXPECT_EQ(WaitForPicture(s, want, o.width), "")
            << "after step " << i + 1 << "; proxy: " << proxy.failure();
    }
    EXPECT_GT(s.canvas->rectsByEncoding[c.encoding].load(), 0u);
    EXPECT_GT(s.canvas->rectsByEncoding[rfbEncodingCopyRect].load(), 0u);
    EXPECT_GT(proxy.announcedRects(), 0u);
    EXPECT_EQ(proxy.sessions(), 1);
    EXPECT_EQ(s.failure(), "");
    EXPECT_EQ(proxy.failure(), "");
}

std::vector<Case> Cases() {
    std::vector<Case> v;
    for (int e : {0, 2, 4, 5, 6, 16})
        for (TCOLORMODEL_enum m : {C24bit, C256, C64, C8, C4, C2}) v.push_back({e, m});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Peers, SecureVncDecoding, testing::ValuesIn(Cases()), Name);

}  // namespace
