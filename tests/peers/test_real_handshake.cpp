// The handshake against real, independent servers: TigerVNC, TightVNC, x11vnc and our
// libvncserver-based server, over real loopback sockets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "peers/PeerServers.h"
#include "rfb/Handshake.h"
#include "rfb/RfbConnection.h"
#include "rfb/RfbError.h"
#include "rfb/TcpSocket.h"

namespace {

enum class Peer { Xvnc, Xtightvnc, X11vnc, TestServer };

struct PeerCase {
    const char* name;
    Peer peer;
    std::string serverPassword;  // empty: no authentication
    std::string password;        // what the client sends
    int width, height;
    int announcedMinor;  // mn: what our test server announces
    // What the engine must end up with (sv, cl, sec, au).
    int serverMinor, clientMinor;
    int securityType, authMethod;
    bool tight;
    std::string error;  // the failure text; empty when the handshake must succeed
};

void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.name;
}

std::unique_ptr<PeerServer> Start(const PeerCase& c) {
    switch (c.peer) {
        case Peer::Xvnc:
            return StartXvnc({c.serverPassword, c.width, c.height, 24, "pelorin-tiger"});
        case Peer::Xtightvnc:
            return StartXtightvnc({c.serverPassword, c.width, c.height, 24, "pelorin-tight"});
        case Peer::X11vnc:
            return StartX11vnc(
                {c.serverPassword, true, c.width, c.height, 24, "pelorin-x11vnc", ""});
        case Peer::TestServer:
            return StartTestVncServer({c.width, c.height, c.serverPassword, "pelorin test server",
                                       c.announcedMinor, false, ""});
    }
    return nullptr;
}

// clang-format off
const PeerCase kCases[] = {
    // name                       peer              server pw       client pw      w    h    mn sv cl sec au tight  error
    // TigerVNC: RFB 3.8, one security type each. Only the first 8 password bytes count.
    {"XvncNone",                  Peer::Xvnc,       "",             "",            640, 480, 0, 8, 8, 1,  1, false, ""},
    {"XvncPassword",              Peer::Xvnc,       "tigerpw1",     "tigerpw1",    800, 600, 0, 8, 8, 2,  2, false, ""},
    {"XvncLongPassword",          Peer::Xvnc,       "longpassword", "longpassXYZ", 640, 480, 0, 8, 8, 2,  2, false, ""},
    {"XvncWrongPassword",         Peer::Xvnc,       "tigerpw1",     "tigerpw2",    640, 480, 0, 8, 8, 2,  2, false, "Authentication failure"},
    // TightVNC offers [2, 16]: the Tight capability path wins and picks VNC authentication.
    {"XtightvncPassword",         Peer::Xtightvnc,  "tightpw",      "tightpw",     800, 600, 0, 8, 8, 16, 2, true,  ""},
    {"XtightvncWrongPassword",    Peer::Xtightvnc,  "tightpw",      "nottight",    640, 480, 0, 8, 8, 16, 2, true,  "Authentication failed"},
    // x11vnc with UltraVNC file transfer announces 3.6 and is answered with 3.3, which
    // carries no failure reason: the engine's own text.
    {"X11vncNone",                Peer::X11vnc,     "",             "",            720, 400, 0, 6, 3, 1,  1, false, ""},
    {"X11vncPassword",            Peer::X11vnc,     "x11pass",      "x11pass",     720, 400, 0, 6, 3, 2,  2, false, ""},
    {"X11vncWrongPassword",       Peer::X11vnc,     "x11pass",      "x11fail",     720, 400, 0, 6, 3, 2,  2, false, "VNC authentication: failed"},
    // libvncserver, with odd sizes and each answer version; 3.7 has no failure reason either.
    {"TestServerNone",            Peer::TestServer, "",             "",            333, 217, 8, 8, 8, 1,  1, false, ""},
    {"TestServerPassword",        Peer::TestServer, "testpw",       "testpw",      640, 480, 8, 8, 8, 2,  2, false, ""},
    {"TestServerWrongPassword",   Peer::TestServer, "testpw",       "testpx",      640, 480, 8, 8, 8, 2,  2, false, "password check failed!"},
    {"TestServer37Password",      Peer::TestServer, "testpw",       "testpw",      100, 50,  7, 7, 7, 2,  2, false, ""},
    {"TestServer37WrongPassword", Peer::TestServer, "testpw",       "wrong",       100, 50,  7, 7, 7, 2,  2, false, "VNC authentication: failed"},
    {"TestServer33None",          Peer::TestServer, "",             "",            64,  48,  3, 3, 3, 1,  1, false, ""},
};
// clang-format on

class RealHandshake : public ::testing::TestWithParam<PeerCase> {};

TEST_P(RealHandshake, NegotiatesWithTheRealServer) {
    const PeerCase& c = GetParam();
    std::unique_ptr<PeerServer> server = Start(c);
    ASSERT_GT(server->port(), 0);

    TcpSocket sock;
    RfbConnection rfb("127.0.0.1", server->port(), &sock);
    RfbConnectOptions opts;
    opts.password = c.password;

    if (!c.error.empty()) {
        try {
            runHandshake(rfb, opts);
            FAIL() << "the handshake succeeded with a wrong password";
        } catch (const RfbError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_FALSE(rfb.inNormalProtocol());
    } else {
        HandshakeResult res;
        try {
            res = runHandshake(rfb, opts);
        } catch (const RfbError& e) {
            FAIL() << "handshake failed: " << e.what() << "\n" << server->log();
        }
        EXPECT_EQ(res.securityType, c.securityType);
        EXPECT_EQ(res.authMethod, c.authMethod);
        EXPECT_TRUE(rfb.inNormalProtocol());
        EXPECT_EQ(rfb.framebufferWidth(), c.width);
        EXPECT_EQ(rfb.framebufferHeight(), c.height);
        EXPECT_EQ(rfb.desktopName(), server->desktopName());
        EXPECT_EQ(rfb.serverInfo().bitsPerPixel, 32);
        EXPECT_EQ(rfb.serverInfo().depth, 24);
        EXPECT_TRUE(rfb.serverInfo().trueColour);
        EXPECT_EQ(rfb.serverInfo().redMax, 255);
        EXPECT_EQ(rfb.serverInfo().greenMax, 255);
        EXPECT_EQ(rfb.serverInfo().blueMax, 255);
    }
    EXPECT_EQ(rfb.serverInfo().serverMajor, 3);
    EXPECT_EQ(rfb.serverInfo().serverMinor, c.serverMinor);
    EXPECT_EQ(rfb.serverInfo().clientMajor, 3);
    EXPECT_EQ(rfb.serverInfo().clientMinor, c.clientMinor);
    EXPECT_EQ(rfb.serverInfo().protocolTightVNC, c.tight);
    rfb.close();
}

INSTANTIATE_TEST_SUITE_P(Peers, RealHandshake, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The name TigerVNC shows by default ("host:display (user)") marks a Unix desktop.
TEST(RealHandshakeDetails, XvncDefaultStyleNameIsUnixDesktop) {
    auto server = StartXvnc({"", 640, 480, 24, "tiger:7 (pelorin)"});
    TcpSocket sock;
    RfbConnection rfb("127.0.0.1", server->port(), &sock);
    runHandshake(rfb, {});
    EXPECT_EQ(rfb.desktopName(), "tiger:7 (pelorin)");
    EXPECT_TRUE(rfb.desktopUnix());
    EXPECT_FALSE(rfb.desktopMac());
}

// TightVNC's auth capabilities and the capability lists after its ServerInit are matched
// against the known ones; a misread list would leave Hextile or Tight unknown.
TEST(RealHandshakeDetails, XtightvncCapabilitiesAreRead) {
    auto server = StartXtightvnc({"tightpw", 640, 480, 24, "pelorin-tight"});
    TcpSocket sock;
    RfbConnection rfb("127.0.0.1", server->port(), &sock);
    RfbConnectOptions opts;
    opts.password = "tightpw";
    runHandshake(rfb, opts);
    ASSERT_TRUE(rfb.serverInfo().authCaps && rfb.serverInfo().encodingCaps);
    EXPECT_TRUE(rfb.serverInfo().authCaps->isEnabled(2));
    EXPECT_TRUE(rfb.serverInfo().encodingCaps->isEnabled(5));
    EXPECT_TRUE(rfb.serverInfo().encodingCaps->isEnabled(7));
}

}  // namespace
