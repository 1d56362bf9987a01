// Which client messages a server takes: the standard ones always, the UltraVNC ones only where the
// server showed it speaks them (version, security type, SecureVNC, repeater), and for a server
// that lists its messages (libvncserver) what its list and its known habits say.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "rfb/MemoryIo.h"
#include "rfb/RfbConnection.h"
#include "support/RfbTestClient.h"

namespace {

// libvncserver's list (client-to-server map, then server-to-client), as x11vnc and our test
// server send it: 0-8, 15 and 251; it leaves out 9, 10 and 11 though it reads them.
Bytes LibVncServerList() {
    // Client-to-server types fill the first 32 bytes as a bitmap, with type t at bit t%8 of byte
    // t/8. For example, 15 is byte 1 bit 7 and 251 is byte 31 bit 3. The server-to-client half
    // starts at byte 32.
    Bytes b(64, 0);
    for (int t : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 251}) b[size_t(t / 8)] |= uint8_t(1 << (t % 8));
    for (int t : {0, 1, 2, 3, 4, 15}) b[size_t(32 + t / 8)] |= uint8_t(1 << (t % 8));
    return b;
}

// setup reads from input through the connection, so input must hold exactly what that setup
// consumes.
struct CapsCase {
    const char* name;
    std::function<void(RfbConnection&, MemoryIo&)> setup;
    Bytes input;
    std::set<int> accepted;  // beyond the standard 0-6
};

// These are the UltraVNC-only types a server that shows it is UltraVNC is expected to take.
const std::set<int> kUltra = {7, 9, 10, 11, 13};

std::vector<CapsCase> Cases() {
    // Sets server version 3.minor without reading anything, so the case's input stays empty.
    auto version = [](int minor) {
        return [minor](RfbConnection& r, MemoryIo&) {
            r.changeServerInfo([&](ServerInfo& info) {
                info.serverMajor = 3;
                info.serverMinor = minor;
            });
        };
    };
    // Same as version, then reads a 64-byte list from input, which marks the server as one that
    // listed its messages.
    auto listed = [](int minor) {
        return [minor](RfbConnection& r, MemoryIo&) {
            r.changeServerInfo([&](ServerInfo& info) {
                info.serverMajor = 3;
                info.serverMinor = minor;
            });
            r.readSupportedMessages(64);
        };
    };
    return {
        {"plain 3.8 server", version(8), {}, {}},
        {"plain 3.3 server", version(3), {}, {}},
        {"TightVNC 3.7", version(7), {}, {}},
        {"UltraVNC 3.4", version(4), {}, kUltra},
        {"UltraVNC 3.6", version(6), {}, kUltra},
        {"UltraVNC 3.14", version(14), {}, kUltra},
        {"UltraVNC 3.16", version(16), {}, kUltra},
        {"4.6 is not UltraVNC's",
         [](RfbConnection& r, MemoryIo&) {
             r.changeServerInfo([&](ServerInfo& info) {
                 info.serverMajor = 4;
                 info.serverMinor = 6;
             });
         },
         {},
         {}},
        {"security type 17 chosen",
         [](RfbConnection& r, MemoryIo&) {
             r.changeServerInfo([&](ServerInfo& info) {
                 info.serverMajor = 3;
                 info.serverMinor = 8;
                 info.clientMinor = 8;
             });
             // Input {2, 5, 17} is a count of two followed by the offered types 5 and 17; choosing
             // 17 is what makes the UltraVNC types accepted.
             EXPECT_EQ(r.negotiateSecurity(0), 17);
         },
         {2, 5, 17},
         kUltra},
        {"SCPrompt chosen",
         [](RfbConnection& r, MemoryIo&) {
             r.changeServerInfo([&](ServerInfo& info) {
                 info.serverMajor = 3;
                 info.serverMinor = 8;
                 info.clientMinor = 8;
             });
             EXPECT_EQ(r.negotiateSecurity(0), 104);
         },
         {1, 104},
         kUltra},
        {"VNC password chosen",
         [](RfbConnection& r, MemoryIo&) {
             r.changeServerInfo([&](ServerInfo& info) {
                 info.serverMajor = 3;
                 info.serverMinor = 8;
                 info.clientMinor = 8;
             });
             // Choosing plain VNC password (type 2) from {2, 5} says nothing about UltraVNC, so
             // only 0-6 are accepted.
             EXPECT_EQ(r.negotiateSecurity(0), 2);
         },
         {2, 2, 5},
         {}},
        {"MS-Logon on 3.3",
         [](RfbConnection& r, MemoryIo&) {
             r.changeServerInfo([&](ServerInfo& info) {
                 info.serverMajor = 3;
                 info.serverMinor = 3;
                 info.clientMinor = 3;
             });
             // A 3.3 server sends its security type as a signed four-byte value; FF FF FF FA reads
             // as -6.
             EXPECT_EQ(r.negotiateSecurity(1), -6);
         },
         {0xFF, 0xFF, 0xFF, 0xFA},
         kUltra},
        {"through the repeater",
         [](RfbConnection& r, MemoryIo&) {
             r.preambleWaitMs = 0;
             // The preamble exchange takes the twelve 'x' bytes of the input, as the last test
             // here also shows by placing its list right after them.
             r.repeaterPreamble("1234");
             r.changeServerInfo([&](ServerInfo& info) {
                 info.serverMajor = 3;
                 info.serverMinor = 8;
             });
         },
         Bytes(12, 'x'), kUltra},
        {"SecureVNC",
         [](RfbConnection& r, MemoryIo&) {
             r.changeServerInfo([&](ServerInfo& info) {
                 info.serverMajor = 3;
                 info.serverMinor = 8;
             });
             // Setting isEncrypted alone, with no ciphers, is enough to count the server as a
             // SecureVNC one.
             r.stream()->isEncrypted = true;
         },
         {},
         kUltra},
        {"libvncserver 3.8 list", listed(8), LibVncServerList(), {8, 9, 10, 11, 15, 251}},
        {"libvncserver 3.6 list (file transfer on)",
         listed(6),
         LibVncServerList(),
         {7, 8, 9, 10, 11, 15, 251}},
        {"a list without 8 and 251",
         listed(8),
         [] {
             Bytes b(64, 0);
             // 0x7F lists types 0-6 only. Without 8 or 251 in the list, only 9-11 stay accepted,
             // since libvncserver reads them even though it leaves them out of its list.
             b[0] = 0x7F;
             return b;
         }(),
         {9, 10, 11}},
        {"a short list",
         [](RfbConnection& r, MemoryIo&) {
             r.changeServerInfo([&](ServerInfo& info) {
                 info.serverMajor = 3;
                 info.serverMinor = 8;
             });
             // 0xFF lists types 0-7 and 0x81 lists types 8 and 15. Yet 7 is still refused at 3.8,
             // as in the full 3.8 list case.
             r.readSupportedMessages(2);
         },
         {0xFF, 0x81},
         {8, 9, 10, 11, 15}},
        {"an empty list",
         [](RfbConnection& r, MemoryIo&) {
             r.changeServerInfo([&](ServerInfo& info) {
                 info.serverMajor = 3;
                 info.serverMinor = 8;
             });
             // A zero-length list still marks the server as listing, leaving 9-11 as the only
             // extras.
             r.readSupportedMessages(0);
         },
         {},
         {9, 10, 11}},
        {"a long list keeps only the first 32 bytes",
         [](RfbConnection& r, MemoryIo&) {
             r.changeServerInfo([&](ServerInfo& info) {
                 info.serverMajor = 3;
                 info.serverMinor = 8;
             });
             r.readSupportedMessages(100);
         },
         [] {
             Bytes b(100, 0xFF);
             // The first 32 bytes are zero and the rest are all set; none of the set bytes adds a
             // type, so only 9-11 are expected.
             for (size_t i = 0; i < 32; i++) b[i] = 0;
             return b;
         }(),
         {9, 10, 11}},
    };
}

TEST(ServerCaps, AcceptedMessagesFollowWhatTheServerShowed) {
    for (const CapsCase& c : Cases()) {
        MemoryIo io(c.input);
        RfbConnection r(&io);
        ShortenWaits(*r.stream());
        c.setup(r, io);
        // Checks all 256 types against the standard 0-6 plus the case's extras, so any type
        // accepted without cause fails the case too.
        for (int t = 0; t < 256; t++) {
            bool want = t <= 6 || c.accepted.count(t) > 0;
            EXPECT_EQ(r.serverAcceptsMessage(uint8_t(t)), want) << c.name << ", type " << t;
        }
    }
}

TEST(ServerCaps, ListReadFromTheStreamLeavesItInStep) {
    Bytes in = LibVncServerList();
    // If readSupportedMessages took more or fewer than 64 bytes, this byte would not be the one
    // read next.
    in.push_back(0x42);  // the next message's first byte
    MemoryIo io(in);
    RfbConnection r(&io);
    EXPECT_FALSE(r.serverListedMessages());
    r.readSupportedMessages(64);
    EXPECT_TRUE(r.serverListedMessages());
    EXPECT_EQ(r.stream()->readByte(), 0x42);
}

TEST(ServerCaps, ANewConnectionForgetsWhatTheLastOneShowed) {
    Bytes in(12, 'x');
    Bytes list = LibVncServerList();
    in.insert(in.end(), list.begin(), list.end());
    MemoryIo io(in);
    RfbConnection r(&io);
    r.preambleWaitMs = 0;
    r.repeaterPreamble("7");
    r.readSupportedMessages(64);
    r.changeServerInfo([&](ServerInfo& info) {
        info.serverMajor = 3;
        info.serverMinor = 8;
    });
    ASSERT_TRUE(r.serverAcceptsMessage(rfbTextChat));
    // connect() starts a new connection and must drop both the listed state and the repeater's
    // effect, so 7-13 are refused again.
    r.connect();
    EXPECT_FALSE(r.serverListedMessages());
    for (int t : {7, 8, 9, 10, 11, 13}) EXPECT_FALSE(r.serverAcceptsMessage(uint8_t(t))) << t;
}

}  // namespace
