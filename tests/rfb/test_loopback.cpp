// Which connections count as staying on this machine (the viewer picks its encoding by it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "rfb/TcpSocket.h"
#include "support/ScriptedServer.h"

namespace {

TEST(Loopback, AddressesOfThisMachineAndOthers) {
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.200.3.4", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"128.0.0.1", false},
        {"192.0.2.1", false},
        {"126.255.255.255", false},
        {"::ffff:192.0.2.1", false},
        {"2001:db8::1", false},
        {"::", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage s{};
        // A colon marks IPv6 text. Requiring inet_pton to return 1 makes a mistyped address fail
        // the case instead of testing an all-zero address.
        if (std::strchr(c.address, ':')) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &a->sin6_addr), 1);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.address, &a->sin_addr), 1);
        }
        EXPECT_EQ(TcpSocket::isLoopbackAddress(reinterpret_cast<sockaddr*>(&s)), c.loopback);
    }
}

TEST(Loopback, AConnectionToThisMachineAndOneNotMade) {
    // The scripted peer only waits, up to 20000, for the client to close, so the connection stays
    // open while it is checked.
    ScriptedServer server([](ScriptConn& c) { c.waitClosed(20000); });
    TcpSocket sock;
    // A socket with no peer answers false.
    EXPECT_FALSE(sock.peerIsLoopback()) << "not connected";
    sock.host = "127.0.0.1";
    sock.port = server.port();
    sock.connect();
    EXPECT_TRUE(sock.peerIsLoopback());
    sock.close();
    // The test waits for the one scripted connection to finish after the close.
    ASSERT_TRUE(server.waitScripts(1));
}

}  // namespace
