// The handshake against real, independent servers: TigerVNC, TightVNC, x11vnc and our
// libvncserver-based server, over real loopback sockets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "peers/PeerServers.h"
#include "rfb/Handshake.h"
#include "rfb/RfbError.h"
#include "rfb/RfbProto.h"
#include "rfb/TcpSocket.h"

namespace {

struct PeerCase {
    const char* name;
    std::function<std::unique_ptr<TPeerServer>()> start;
    std::string password;  // what the client sends
    // What the engine must end up with.
    int serverMinor, clientMinor;
    int securityType, authMethod;
    bool tight;
    int width, height;
    std::string error;  // the failure text; empty when the handshake must succeed
};

void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.name;
}

TestVncServerOptions TestServer(int w, int h, std::string pw, int minor = 8) {
    TestVncServerOptions o;
    o.width = w, o.height = h, o.password = std::move(pw), o.protocolMinor = minor;
    o.desktopName = "pelorin test server";
    return o;
}

const PeerCase kCases[] = {
    // TigerVNC: RFB 3.8, one security type each.
    {"XvncNone",
     [] {
         return StartXvnc({"", 640, 480, 24, "pelorin-tiger"});
     },
     "", 8, 8, 1, 1, false, 640, 480, ""},
    {"XvncPassword",
     [] {
         return StartXvnc({"tigerpw1", 800, 600, 24, "pelorin-tiger"});
     },
     "tigerpw1", 8, 8, 2, 2, false, 800, 600, ""},
    // Only the first eight bytes of a password count, on both sides.
    {"XvncLongPassword",
     [] {
         return StartXvnc({"longpassword", 640, 480, 24, "pelorin-tiger"});
     },
     "longpassXYZ", 8, 8, 2, 2, false, 640, 480, ""},
    {"XvncWrongPassword",
     [] {
         return StartXvnc({"tigerpw1", 640, 480, 24, "pelorin-tiger"});
     },
     "tigerpw2", 8, 8, 2, 2, false, 0, 0, "Authentication failure"},
    // TightVNC offers [2, 16]: the Tight capability path wins and picks VNC authentication.
    {"XtightvncPassword",
     [] {
         return StartXtightvnc({"tightpw", 800, 600, 24, "pelorin-tight"});
     },
     "tightpw", 8, 8, 16, 2, true, 800, 600, ""},
    {"XtightvncWrongPassword",
     [] {
         return StartXtightvnc({"tightpw", 640, 480, 24, "pelorin-tight"});
     },
     "nottight", 8, 8, 16, 2, true, 0, 0, "Authentication failed"},
    // x11vnc with UltraVNC file transfer announces 3.6 and is answered with 3.3.
    {"X11vncNone",
     [] {
         return StartX11vnc({"", true, 720, 400, 24, "pelorin-x11vnc"});
     },
     "", 6, 3, 1, 1, false, 720, 400, ""},
    {"X11vncPassword",
     [] {
         return StartX11vnc({"x11pass", true, 720, 400, 24, "pelorin-x11vnc"});
     },
     "x11pass", 6, 3, 2, 2, false, 720, 400, ""},
    // RFB 3.3 carries no reason: the engine's own text.
    {"X11vncWrongPassword",
     [] {
         return StartX11vnc({"x11pass", true, 720, 400, 24, "pelorin-x11vnc"});
     },
     "x11fail", 6, 3, 2, 2, false, 0, 0, "VNC authentication: failed"},
    // libvncserver, with odd sizes and each answer version.
    {"TestServerNone", [] { return StartTestVncServer(TestServer(333, 217, "")); }, "", 8, 8, 1, 1,
     false, 333, 217, ""},
    {"TestServerPassword", [] { return StartTestVncServer(TestServer(640, 480, "testpw")); },
     "testpw", 8, 8, 2, 2, false, 640, 480, ""},
    {"TestServerWrongPassword", [] { return StartTestVncServer(TestServer(640, 480, "testpw")); },
     "testpx", 8, 8, 2, 2, false, 0, 0, "password check failed!"},
    {"TestServer37Password", [] { return StartTestVncServer(TestServer(100, 50, "testpw", 7)); },
     "testpw", 7, 7, 2, 2, false, 100, 50, ""},
    // 3.7 has no reason either.
    {"TestServer37WrongPassword",
     [] { return StartTestVncServer(TestServer(100, 50, "testpw", 7)); }, "wrong", 7, 7, 2, 2,
     false, 0, 0, "VNC authentication: failed"},
    {"TestServer33None", [] { return StartTestVncServer(TestServer(64, 48, "", 3)); }, "", 3, 3, 1,
     1, false, 64, 48, ""},
};

class RealHandshake : public ::testing::TestWithParam<PeerCase> {};

TEST_P(RealHandshake, NegotiatesWithTheRealServer) {
    const PeerCase& c = GetParam();
    std::unique_ptr<TPeerServer> server = c.start();
    ASSERT_GT(server->port(), 0);

    TcpSocket sock;
    TRfbProto rfb("127.0.0.1", server->port(), nullptr, &sock);
    RfbConnectOptions opts;
    opts.password = c.password;

    if (!c.error.empty()) {
        try {
            RunHandshake(rfb, opts);
            FAIL() << "the handshake succeeded with a wrong password";
        } catch (const ERfbError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_FALSE(rfb.inNormalProtocol);
    } else {
        HandshakeResult res;
        try {
            res = RunHandshake(rfb, opts);
        } catch (const ERfbError& e) {
            FAIL() << "handshake failed: " << e.what() << "\n" << server->log();
        }
        EXPECT_EQ(res.securityType, c.securityType);
        EXPECT_EQ(res.authMethod, c.authMethod);
        EXPECT_TRUE(rfb.inNormalProtocol);
        EXPECT_EQ(rfb.framebufferWidth, c.width);
        EXPECT_EQ(rfb.framebufferHeight, c.height);
        EXPECT_EQ(rfb.desktopName, server->desktopName());
        EXPECT_EQ(rfb.bitsPerPixel, 32);
        EXPECT_EQ(rfb.depth, 24);
        EXPECT_TRUE(rfb.trueColour);
        EXPECT_EQ(rfb.redMax, 255);
        EXPECT_EQ(rfb.greenMax, 255);
        EXPECT_EQ(rfb.blueMax, 255);
    }
    EXPECT_EQ(rfb.serverMajor, 3);
    EXPECT_EQ(rfb.serverMinor, c.serverMinor);
    EXPECT_EQ(rfb.clientMajor, 3);
    EXPECT_EQ(rfb.clientMinor, c.clientMinor);
    EXPECT_EQ(rfb.protocolTightVNC, c.tight);
    rfb.Close();
}

INSTANTIATE_TEST_SUITE_P(Peers, RealHandshake, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The name TigerVNC shows by default ("host:display (user)") marks a Unix desktop.
TEST(RealHandshakeDetails, XvncDefaultStyleNameIsUnixDesktop) {
    auto server = StartXvnc({"", 640, 480, 24, "tiger:7 (pelorin)"});
    TcpSocket sock;
    TRfbProto rfb("127.0.0.1", server->port(), nullptr, &sock);
    RunHandshake(rfb, {});
    EXPECT_EQ(rfb.desktopName, "tiger:7 (pelorin)");
    EXPECT_TRUE(rfb.desktopUnix);
    EXPECT_FALSE(rfb.desktopMac);
}

// TightVNC's auth capabilities and the capability lists after its ServerInit are matched
// against the known ones; a misread list would leave Hextile or Tight unknown.
TEST(RealHandshakeDetails, XtightvncCapabilitiesAreRead) {
    auto server = StartXtightvnc({"tightpw", 640, 480, 24, "pelorin-tight"});
    TcpSocket sock;
    TRfbProto rfb("127.0.0.1", server->port(), nullptr, &sock);
    RfbConnectOptions opts;
    opts.password = "tightpw";
    RunHandshake(rfb, opts);
    ASSERT_TRUE(rfb.authCaps && rfb.encodingCaps);
    EXPECT_TRUE(rfb.authCaps->isEnabled(2));
    EXPECT_TRUE(rfb.encodingCaps->isEnabled(5));
    EXPECT_TRUE(rfb.encodingCaps->isEnabled(7));
}

}  // namespace
