// The handshake against scripted servers on loopback: version answers, security negotiation,
// every authentication method, the failure texts, ServerInit and the repeater preamble.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/CodePage.h"
#include "rfb/Des.h"
#include "support/RfbTestClient.h"
#include "support/ScriptedServer.h"
#include "support/SecureVncServer.h"
#include "support/TestRepeater.h"

namespace {

using Script = ScriptedServer::Script;

// Runs the whole handshake against script; returns the error text or "<no error>".
std::string Handshake(const Script& script, const RfbConnectOptions& o = TestOptions()) {
    // srv is declared before client, so it is destroyed after it. Only the client's error text
    // comes back: the script's own failure() and completion are not checked here, so a script that
    // stops early shows up only as whatever the client reports.
    ScriptedServer srv(script);
    TestClient client(srv.port());
    return ErrorOf([&] { runHandshake(*client.rfb, o); });
}

// ---------------------------------------------------------------- version

struct VersionCase {
    // The version line the scripted server sends, with its newline.
    const char* server;
    // The 12-byte version line the client is expected to send back.
    const char* answer;
    // The minor version the client should record in serverInfo().clientMinor.
    int minor;
};

TEST(HandshakeVersion, AnswersWithTheVersionTheServerCanSpeak) {
    // Worked cases: 3.889 and 4.000 are answered as 3.008, 3.005 falls back to 3.003, and 3.3, 3.7
    // and 3.8 are echoed unchanged.
    const VersionCase cases[] = {
        {"RFB 003.889\n", "RFB 003.008\n", 8}, {"RFB 003.005\n", "RFB 003.003\n", 3},
        {"RFB 004.000\n", "RFB 003.008\n", 8}, {"RFB 003.007\n", "RFB 003.007\n", 7},
        {"RFB 003.008\n", "RFB 003.008\n", 8}, {"RFB 003.003\n", "RFB 003.003\n", 3},
    };
    for (const auto& vc : cases) {
        SCOPED_TRACE(vc.server);
        std::string answer;
        ScriptedServer srv([&](ScriptConn& c) {
            // ServeVersion returns the client's answer line, which is compared with vc.answer
            // after the script ends.
            answer = ServeVersion(c, vc.server);
            // At minor 3 there is no list: the server names the type as a 32-bit value, and for
            // None it goes straight to ClientInit with no security result.
            if (vc.minor == 3) {
                c.putU32(1);  // None, chosen by the server
                c.getU8();    // ClientInit
                PutServerInit(c, "desk");
            } else {
                // The flag is set only for minor 8, the one version whose None path carries a
                // 32-bit security result under the RFB protocol.
                ServeNoneAndInit(c, vc.minor == 8);
            }
        });
        TestClient client(srv.port());
        EXPECT_EQ(ErrorOf([&] { runHandshake(*client.rfb, TestOptions()); }), "<no error>");
        // answer is written on the server's thread, so it is read only after waitScripts reports
        // that the script finished.
        ASSERT_TRUE(srv.waitScripts());
        EXPECT_EQ(srv.failure(), "");
        EXPECT_EQ(answer, vc.answer);
        EXPECT_EQ(client.rfb->serverInfo().clientMinor, vc.minor);
        EXPECT_TRUE(client.rfb->inNormalProtocol());
    }
}

TEST(HandshakeVersion, RejectsWhatIsNotAnRfbServer) {
    // The reply has no RFB prefix, so the client's error names the host and the port it connected
    // to.
    ScriptedServer srv([](ScriptConn& c) { c.writeText("HTTP/1.1 200"); });
    TestClient client(srv.port());
    EXPECT_EQ(ErrorOf([&] { runHandshake(*client.rfb, TestOptions()); }),
              "Host 127.0.0.1 port " + std::to_string(srv.port()) + " is not an RFB server");
}

TEST(HandshakeVersion, RejectsMajorVersionBelowThree) {
    // Major 2 is refused right after the version line is read, so the script sends nothing more.
    EXPECT_EQ(Handshake([](ScriptConn& c) { c.writeText("RFB 002.000\n"); }),
              "RFB server does not support protocol version 3");
}

// ---------------------------------------------------------------- failures by text

struct FailCase {
    // Label for SCOPED_TRACE.
    const char* name;
    Script script;
    std::string error;
    // Empty by default. The MS-Logon cases set "admin" so they get past the user-name check and
    // reach the key-exchange checks.
    std::string user = "";
};

// Sends a failure reason as a 32-bit length followed by the text.
void Reason(ScriptConn& c, const std::string& text) {
    c.putU32(uint32_t(text.size()));
    c.writeText(text);
}

// VNC authentication up to the security result r.
Script VncAuthResult(const char* version, uint32_t r, const std::string& reason = "") {
    // Captures by value because the returned script runs later, on the server's thread, after this
    // function has returned.
    return [=](ScriptConn& c) {
        ServeVersion(c, version);
        // A 3.3 server names type 2 itself as a 32-bit value. Later versions offer a one-entry
        // list and read the client's choice byte.
        if (std::string(version) == "RFB 003.003\n") {
            c.putU32(2);
        } else {
            c.putU8(1);
            c.putU8(2);
            c.getU8();
        }
        // A 16-byte challenge is sent and the 16-byte response is read whatever its content, so
        // only the result code r decides the outcome.
        c.write(Bytes(16, 0x5A));
        c.read(16);
        c.putU32(r);
        // With an empty reason the script stops after the result, so the expected text must come
        // from the result code alone.
        if (!reason.empty()) Reason(c, reason);
    };
}

TEST(HandshakeFailures, EachEndsWithItsOwnText) {
    const FailCase cases[] = {
        {"3.3 MS-Logon without user name",
         [](ScriptConn& c) {
             ServeVersion(c, "RFB 003.003\n");
             // Type -6 under 3.3 with no user name set fails before any key-exchange values are
             // sent.
             c.putS32(-6);
         },
         "Username required."},
        {"3.3 unknown type",
         [](ScriptConn& c) {
             ServeVersion(c, "RFB 003.003\n");
             // The unknown type number is echoed in the error text.
             c.putU32(7);
         },
         "Unknown security type from RFB server: 7"},
        {"3.3 type 0 with reason",
         [](ScriptConn& c) {
             ServeVersion(c, "RFB 003.003\n");
             // Type 0 under 3.3 means failure, and the reason that follows becomes the error text
             // as it stands.
             c.putU32(0);
             Reason(c, "Too many security failures");
         },
         "Too many security failures"},
        {"3.8 empty list with reason",
         [](ScriptConn& c) {
             ServeVersion(c);
             // A list count of 0 is followed by a reason instead of types.
             c.putU8(0);
             Reason(c, "Server is shutting down");
         },
         "Server is shutting down"},
        {"3.8 unsupported types",
         [](ScriptConn& c) {
             ServeVersion(c);
             // The first byte is the count 2, offering types 5 and 6, neither of which the client
             // accepts.
             const uint8_t list[3] = {2, 5, 6};
             c.write(list, 3);
         },
         "Server did not offer supported security type"},
        {"3.7 result 1", VncAuthResult("RFB 003.007\n", 1), "VNC authentication: failed"},
        {"3.3 result 1", VncAuthResult("RFB 003.003\n", 1), "VNC authentication: failed"},
        {"3.7 result 2", VncAuthResult("RFB 003.007\n", 2),
         "VNC authentication: failed, too many tries"},
        {"3.8 result 2", VncAuthResult("RFB 003.008\n", 2),
         "VNC authentication: failed, too many tries"},
        {"3.8 result 7", VncAuthResult("RFB 003.008\n", 7), "VNC authentication: unknown result 7"},
        {"3.8 result 1 with reason", VncAuthResult("RFB 003.008\n", 1, "Authentication failed"),
         "Authentication failed"},
        {"3.8 None result 1 with reason",
         [](ScriptConn& c) {
             ServeVersion(c);
             c.putU8(1);
             // The client picks None, and the 3.8 result 1 is followed by a reason that replaces
             // the generic failure text.
             c.putU8(1);
             c.getU8();
             c.putU32(1);
             Reason(c, "No entry");
         },
         "No entry"},
        {"UltraVNC continuation other than -1",
         [](ScriptConn& c) {
             ServeVersion(c);
             c.putU8(1);
             // After type 17 the client reads a signed 32-bit continuation. Any value but -1 (here
             // 0) is reported as an unknown scheme with that number.
             c.putU8(17);
             c.getU8();
             c.putU32(0);
         },
         "Unknown authentication scheme 0"},
        {"MS-Logon generator too large",
         [](ScriptConn& c) {
             ServeVersion(c, "RFB 003.003\n");
             c.putS32(-6);
             // The values go generator, modulus, server value, as at 407 to 409. This generator is
             // refused while the modulus 1000003 is fine.
             c.putS64(2147483647);
             c.putS64(1000003);
             c.putS64(17);
         },
         "Modulus or generator too large.", "admin"},
        {"MS-Logon modulus too large",
         [](ScriptConn& c) {
             ServeVersion(c, "RFB 003.003\n");
             c.putS32(-6);
             c.putS64(5);
             // The modulus 2^40 is refused even with a small generator.
             c.putS64(int64_t(1) << 40);
             c.putS64(17);
         },
         "Modulus or generator too large.", "admin"},
        {"MS-Logon server value too large",
         [](ScriptConn& c) {
             ServeVersion(c, "RFB 003.003\n");
             c.putS32(-6);
             c.putS64(5);
             c.putS64(1000003);
             // Generator and modulus pass, but the server value 2^33 is refused. The script then
             // reads 8 bytes, the size of the client value taken by getS64 at 410.
             c.putS64(int64_t(1) << 33);
             c.read(8);
         },
         "interKey too large", "admin"},
        {"Tight without a known method",
         [](ScriptConn& c) {
             ServeVersion(c);
             c.putU8(1);
             c.putU8(16);
             c.getU8();
             // One auth capability follows: code 129 with a 12-byte vendor and name written as one
             // text. The client knows no method among them.
             c.putU32(0);  // no tunnels
             c.putU32(1);
             c.putU32(129);
             c.writeText("TGHTULGNAUTH");
         },
         "No suitable authentication scheme found"},
    };
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.name);
        // userName is set from every case, so the empty default is applied explicitly and does not
        // carry over.
        RfbConnectOptions o = TestOptions();
        o.userName = fc.user;
        EXPECT_EQ(Handshake(fc.script, o), fc.error);
    }
}

// ---------------------------------------------------------------- security lists

struct ListCase {
    // The types without the count byte, which the script prepends.
    Bytes offered;
    int chosen;
};

TEST(HandshakeSecurity, PicksTightWhereverItStandsElseTheFirstKnownType) {
    // 16 wins even after 2. 104 wins when it comes first. 5 is skipped for 2. 1 before 2 is kept.
    // 6 is skipped for 17.
    const ListCase cases[] = {
        {{2, 16}, 16}, {{104, 2}, 104}, {{5, 2, 1}, 2}, {{1, 2}, 1}, {{6, 17, 2}, 17},
    };
    for (const auto& lc : cases) {
        SCOPED_TRACE(lc.chosen);
        int chosen = -1;
        ScriptedServer srv([&](ScriptConn& c) {
            ServeVersion(c);
            c.putU8(uint8_t(lc.offered.size()));
            c.write(lc.offered);
            // The script records the choice byte and closes, so no authentication step is run.
            chosen = c.getU8();
            c.close();
        });
        TestClient client(srv.port());
        // The steps are driven one by one instead of through runHandshake. The version exchange
        // must come before negotiateSecurity, which returns the chosen type.
        client.rfb->readVersionMsg();
        client.rfb->writeVersionMsg();
        EXPECT_EQ(client.rfb->negotiateSecurity(0), lc.chosen);
        ASSERT_TRUE(srv.waitScripts());
        EXPECT_EQ(chosen, lc.chosen);
        // protocolTightVNC is set only when type 16 was chosen.
        EXPECT_EQ(client.rfb->serverInfo().protocolTightVNC, lc.chosen == 16);
    }
}

// ---------------------------------------------------------------- VNC authentication

uint8_t ReverseBits(uint8_t b) {
    // Mirrors the bit order of a byte: 0x01 becomes 0x80, 0x03 becomes 0xC0.
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1 << i)) r |= uint8_t(0x80 >> i);
    return r;
}

// What a VNC server expects: DES-ECB of the challenge under the bit-reversed password key.
Bytes ExpectedVncResponse(const Bytes& challenge, const std::string& keyText) {
    // The key holds at most the first eight password bytes and is zero-filled otherwise, so
    // "longpassword" keys as "longpass".
    uint8_t key[8] = {};
    for (size_t i = 0; i < 8 && i < keyText.size(); i++) key[i] = ReverseBits(uint8_t(keyText[i]));
    // DesEcbServer serves as a second reference next to vncAuthResponse, so both must agree with
    // what the client sent.
    return DesEcbServer(key, challenge);
}

TEST(HandshakeVncAuth, ResponseIsTheChallengeEncipheredUnderTheFirstEightBytes) {
    struct PwCase {
        std::string password;
        std::string keyText;
    };
    // The empty password case copies no key bytes at all.
    const PwCase cases[] = {{"secret", "secret"}, {"longpassword", "longpass"}, {"", ""}};
    Bytes challenge;
    // The challenge bytes are i*17+3 truncated to a byte: 3, 20, 37, and so on, up to 15*17+3 =
    // 258, which wraps to 2.
    for (int i = 0; i < 16; i++) challenge.push_back(uint8_t(i * 17 + 3));
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.password);
        Bytes response;
        ScriptedServer srv([&](ScriptConn& c) {
            ServeVersion(c);
            c.putU8(1);
            c.putU8(2);
            c.getU8();
            c.write(challenge);
            response = c.read(16);
            // Result 0 accepts the response, and then the ClientInit byte is read before
            // ServerInit.
            c.putU32(0);
            c.getU8();
            PutServerInit(c, "desk");
        });
        TestClient client(srv.port());
        RfbConnectOptions o = TestOptions();
        o.password = pc.password;
        EXPECT_EQ(ErrorOf([&] { runHandshake(*client.rfb, o); }), "<no error>");
        ASSERT_TRUE(srv.waitScripts());
        EXPECT_EQ(srv.failure(), "");
        // keyText is the password cut to eight bytes, so matching it shows that the client
        // truncates longer passwords.
        EXPECT_EQ(response, vncAuthResponse(challenge, pc.keyText));
        EXPECT_EQ(response, ExpectedVncResponse(challenge, pc.keyText));
    }
}

// ---------------------------------------------------------------- UltraVNC

TEST(HandshakeUltraVnc, ContinuationReadsASecondListOfTypes) {
    Bytes sent;
    ScriptedServer srv([&](ScriptConn& c) {
        ServeVersion(c);
        c.putU8(1);
        c.putU8(17);
        // ScriptError ends the script, and its text is what srv.failure() reports at 326.
        if (c.getU8() != 17) throw ScriptError("17 not chosen");
        // -1 asks the client to read a second list, here of count 2 with types 2 and 1. Type 2
        // must be picked as the first known one.
        c.putS32(-1);
        c.putU8(2);
        c.putU8(2);
        c.putU8(1);
        if (c.getU8() != 2) throw ScriptError("2 not chosen from the second list");
        // A 16-byte challenge of ones, the response, and then result 0.
        c.write(Bytes(16, 1));
        c.read(16);
        c.putU32(0);
        c.getU8();
        PutServerInit(c, "desk");
    });
    TestClient client(srv.port());
    RfbConnectOptions o = TestOptions();
    o.password = "pw";
    HandshakeResult r;
    EXPECT_EQ(ErrorOf([&] { r = runHandshake(*client.rfb, o); }), "<no error>");
    ASSERT_TRUE(srv.waitScripts());
    EXPECT_EQ(srv.failure(), "");
    // authMethod records the type chosen from the second list, not 17.
    EXPECT_EQ(r.authMethod, 2);
}

// A second 17 would run MS-Logon without the Diffie-Hellman values of the 3.3 path.
TEST(HandshakeUltraVnc, SecondUltraVncInTheContinuationFailsWithoutSendingMore) {
    // Offers 17, then a continuation whose only type is 17 again, and then waits for nothing
    // further after the second choice.
    ScriptedServer srv([](ScriptConn& c) {
        ServeVersion(c);
        c.putU8(1);
        c.putU8(17);
        c.getU8();
        c.putS32(-1);
        c.putU8(1);
        c.putU8(17);
        c.getU8();
    });
    std::string err;
    {
        // The client lives only inside this block, so it is gone before waitEnded is awaited.
        TestClient client(srv.port());
        RfbConnectOptions o = TestOptions();
        o.userName = "admin";
        err = ErrorOf([&] { runHandshake(*client.rfb, o); });
    }
    EXPECT_NE(err, "<no error>");
    // The error text must mention UltraVNC.
    EXPECT_THAT(err, ::testing::HasSubstr("UltraVNC"));
    ASSERT_TRUE(srv.waitEnded());
    EXPECT_EQ(srv.failure(), "");
    // The client sent exactly its version answer and the two 17 choice bytes. Nothing followed the
    // second 17.
    Bytes expected = BytesOf("RFB 003.008\n");
    expected.push_back(17);
    expected.push_back(17);
    EXPECT_EQ(srv.received(), expected);
}

TEST(HandshakeUltraVnc, ScPromptCutsAnOversizedPromptAndAcceptsIt) {
    Bytes answer;
    // 5000 bytes, well over the 1024 the client shows, so the remaining bytes must be read over to
    // keep the stream aligned.
    std::string prompt(5000, 'p');
    ScriptedServer srv([&](ScriptConn& c) {
        ServeVersion(c);
        // Count 2, with 104 ahead of 2, so 104 is picked as the first known type.
        const uint8_t list[3] = {2, 104, 2};
        c.write(list, 3);
        if (c.getU8() != 104) throw ScriptError("104 not chosen");
        c.putU32(5000);
        c.writeText(prompt);  // the client shows 1024 bytes and reads over the rest
        // The client's 4-byte answer to the prompt, expected as 1, 0, 0, 0 at 383.
        answer = c.read(4);
        c.putU32(0x12345678);  // ignored by the client
        // After the prompt comes a fresh list of count 1 holding only None.
        c.putU8(1);
        c.putU8(1);
        if (c.getU8() != 1) throw ScriptError("None not chosen after the prompt");
        c.putU32(0);
        c.getU8();
        PutServerInit(c, "desk");
    });
    TestClient client(srv.port());
    HandshakeResult r;
    EXPECT_EQ(ErrorOf([&] { r = runHandshake(*client.rfb, TestOptions()); }), "<no error>");
    ASSERT_TRUE(srv.waitScripts());
    EXPECT_EQ(srv.failure(), "");
    EXPECT_EQ(answer, (Bytes{1, 0, 0, 0}));
    // securityType keeps 104 while authMethod records the None taken from the list after the
    // prompt.
    EXPECT_EQ(r.securityType, 104);
    EXPECT_EQ(r.authMethod, 1);
    EXPECT_EQ(client.rfb->desktopName(), "desk");
}

// ---------------------------------------------------------------- MS-Logon

int64_t ModPow(int64_t x, int64_t y, int64_t n) {
    // Square-and-multiply with 128-bit intermediates, so the product of two residues below n
    // cannot overflow. For example, ModPow(5, 3, 7): r=5 and b=4, then r=20%7=6, which returns 6
    // (125 mod 7).
    unsigned __int128 r = 1, b = uint64_t(x) % uint64_t(n);
    for (uint64_t e = uint64_t(y); e; e >>= 1) {
        if (e & 1) r = r * b % uint64_t(n);
        b = b * b % uint64_t(n);
    }
    return int64_t(r);
}

TEST(HandshakeMsLogon, UserAndPasswordArriveEncipheredUnderTheSharedKey) {
    // A modulus just below 2^31 with generator 5 passes the size checks that the failure cases
    // trip.
    const int64_t gen = 5, mod = 2147483629, serverPriv = 987654321;
    int64_t clientPub = -1, sharedKey = 0;
    Bytes userField, passField;
    ScriptedServer srv([&](ScriptConn& c) {
        ServeVersion(c, "RFB 003.003\n");
        c.putS32(-6);
        c.putS64(gen);
        c.putS64(mod);
        // The server's public value is gen^serverPriv mod mod.
        c.putS64(ModPow(gen, serverPriv, mod));
        clientPub = c.getS64();
        // The client's public value must lie in [0, mod). Otherwise the shared key below would be
        // meaningless.
        if (clientPub < 0 || clientPub >= mod)
            throw ScriptError("client public value out of range");
        sharedKey = ModPow(clientPub, serverPriv, mod);
        uint8_t key[8];
        // The key is the shared value's eight bytes, most significant first: byte 0 is sharedKey
        // >> 56.
        for (int i = 0; i < 8; i++) key[i] = uint8_t(uint64_t(sharedKey) >> (56 - 8 * i));
        // The user field is 256 bytes and the password field 64, each chained-DES enciphered under
        // that key and decrypted here for comparison with zero-padded plain text.
        userField = vncDesChainDecrypt(c.read(256), key);
        passField = vncDesChainDecrypt(c.read(64), key);
        c.putU32(0);
        c.getU8();
        PutServerInit(c, "desk");
    });
    TestClient client(srv.port());
    RfbConnectOptions o = TestOptions();
    o.userName = "administrator";
    o.password = "s3cret";
    HandshakeResult r;
    EXPECT_EQ(ErrorOf([&] { r = runHandshake(*client.rfb, o); }), "<no error>");
    ASSERT_TRUE(srv.waitScripts());
    EXPECT_EQ(srv.failure(), "");
    // The server named the type as -6 under 3.3, yet authMethod reports 17.
    EXPECT_EQ(r.authMethod, 17);
    ASSERT_NE(client.rfb->diffieHellman(), nullptr);
    // The client's Diffie-Hellman object holds the same shared key the server derived.
    EXPECT_EQ(client.rfb->diffieHellman()->key(), sharedKey);

    Bytes wantUser = BytesOf("administrator");
    wantUser.resize(256, 0);
    Bytes wantPass = BytesOf("s3cret");
    wantPass.resize(64, 0);
    EXPECT_EQ(userField, wantUser);
    EXPECT_EQ(passField, wantPass);
}

// ---------------------------------------------------------------- TightVNC

void PutCap(ScriptConn& c, int32_t code, const char* vendor, const char* name) {
    // A capability is a signed 32-bit code, a 4-byte vendor and an 8-byte name, 16 bytes in all.
    c.putS32(code);
    c.write(vendor, 4);
    c.write(name, 8);
}

TEST(HandshakeTight, DeclinesTunnelsAndTakesTheFirstKnownAuthCapability) {
    uint32_t tunnelAnswer = 99;
    int32_t method = 0;
    ScriptedServer srv([&](ScriptConn& c) {
        ServeVersion(c);
        // Count 2, with types 2 and 16. Type 16 is picked though it comes second.
        const uint8_t list[3] = {2, 2, 16};
        c.write(list, 3);
        if (c.getU8() != 16) throw ScriptError("Tight not chosen");
        // One tunnel capability is offered. The client's 32-bit answer must be 0, and the start
        // value 99 shows whether it was written.
        c.putU32(1);
        PutCap(c, 0, "TGHT", "NOTUNNEL");
        tunnelAnswer = c.getU32();
        // Two auth capabilities: 129 is passed over, and the client sends code 2 as a signed
        // 32-bit value.
        c.putU32(2);
        PutCap(c, 129, "TGHT", "ULGNAUTH");
        PutCap(c, 2, "STDV", "VNCAUTH_");
        method = c.getS32();
        c.write(Bytes(16, 7));
        c.read(16);
        c.putU32(0);
        c.getU8();
        PutServerInit(c, "tight desk");
        // After ServerInit come three 16-bit counts and 16-bit padding, then the capabilities in
        // that order: one server-message capability and two encodings.
        c.putU16(1);  // server message types
        c.putU16(0);  // client message types
        c.putU16(2);  // encodings
        c.putU16(0);
        PutCap(c, 0xFC000101, "TGHT", "FTS_LSDT");
        PutCap(c, 5, "STDV", "HEXTILE_");
        PutCap(c, -232, "TGHT", "POINTPOS");
        c.putMsgType(2);  // Bell, to prove the stream is still aligned
    });
    TestClient client(srv.port());
    RfbConnectOptions o = TestOptions();
    o.password = "pw";
    HandshakeResult r;
    EXPECT_EQ(ErrorOf([&] { r = runHandshake(*client.rfb, o); }), "<no error>");
    ASSERT_TRUE(srv.waitScripts());
    EXPECT_EQ(srv.failure(), "");
    EXPECT_EQ(tunnelAnswer, 0u);
    EXPECT_EQ(method, 2);
    EXPECT_EQ(r.securityType, 16);
    EXPECT_EQ(r.authMethod, 2);
    EXPECT_TRUE(client.rfb->serverInfo().protocolTightVNC);
    // encodingCaps enables just the announced encodings, 5 and -232. 16 was never announced, so it
    // stays disabled.
    EXPECT_TRUE(client.rfb->serverInfo().encodingCaps->isEnabled(5));
    EXPECT_TRUE(client.rfb->serverInfo().encodingCaps->isEnabled(-232));
    EXPECT_FALSE(client.rfb->serverInfo().encodingCaps->isEnabled(16));
    EXPECT_EQ(client.rfb->desktopName(), "tight desk");
    int mt = -1;
    // Reading the Bell type right after the handshake shows that the client consumed exactly the
    // capability bytes.
    EXPECT_TRUE(client.rfb->readServerMessageType(mt));
    EXPECT_EQ(mt, 2);
}

TEST(HandshakeTight, NoTunnelsAndNoAuthCapabilitiesMeanNoneWithNothingSent) {
    ScriptedServer srv([](ScriptConn& c) {
        ServeVersion(c);
        c.putU8(1);
        c.putU8(16);
        c.getU8();
        // Zero tunnel capabilities and then zero auth capabilities, so the client has no method
        // code to send.
        c.putU32(0);
        c.putU32(0);
        c.putU32(0);  // the 3.8 security result is still read
        c.getU8();
        PutServerInit(c, "desk");
        // Eight zero bytes: the three counts and the padding, with no capabilities after them.
        c.write(Bytes(8, 0));  // no interaction capabilities
    });
    HandshakeResult r;
    {
        // The client is scoped so it is gone before waitEnded.
        TestClient client(srv.port());
        EXPECT_EQ(ErrorOf([&] { r = runHandshake(*client.rfb, TestOptions()); }), "<no error>");
    }
    ASSERT_TRUE(srv.waitEnded());
    EXPECT_EQ(srv.failure(), "");
    // With no auth capabilities the method is recorded as None, type 1.
    EXPECT_EQ(r.authMethod, 1);
    Bytes expected = BytesOf("RFB 003.008\n");
    expected.push_back(16);
    expected.push_back(0);  // ClientInit: exclusive
    // Only the version answer, the type byte 16 and ClientInit arrive: no tunnel answer and no
    // method code.
    EXPECT_EQ(srv.received(), expected);
}

// ---------------------------------------------------------------- ServerInit

struct NameCase {
    std::string wire;
    std::string name;
    bool isUnix;
    bool isMac;
};

// The name tells a Unix desktop (texts in UTF-8), never a Mac: TigerVNC's default name is
// user@host on any Linux desktop.
TEST(HandshakeServerInit, DesktopNameDecidesUnixButNotMac) {
    // Names that are not taken as Unix are decoded from code page 1252, so byte 0xE9 becomes the
    // UTF-8 pair C3 A9 in the case below.
    setSystemCodePage(1252);
    // These cases show that user@host and host:display names count as Unix, even with a
    // parenthesized suffix, while a colon only inside parentheses does not.
    const NameCase cases[] = {
        {"root@vm", "root@vm", true, false},
        {"buildhost:1", "buildhost:1", true, false},
        {"WIN (1.2.3.4:5)", "WIN (1.2.3.4:5)", false, false},
        {"anna@laptop (x)", "anna@laptop (x)", true, false},
        {"Caf\xE9-PC", "Caf\xC3\xA9-PC", false, false},             // code page 1252
        {"j\xC3\xBCrgen@host", "j\xC3\xBCrgen@host", true, false},  // UTF-8 on Unix
    };
    for (const auto& nc : cases) {
        SCOPED_TRACE(nc.wire);
        ScriptedServer srv([&](ScriptConn& c) {
            ServeVersion(c);
            // The third argument is the desktop name sent in ServerInit.
            ServeNoneAndInit(c, true, nc.wire);
        });
        TestClient client(srv.port());
        EXPECT_EQ(ErrorOf([&] { runHandshake(*client.rfb, TestOptions()); }), "<no error>");
        // A Unix name is kept as UTF-8 unchanged, as in the last case, while the 1252 case is
        // converted.
        EXPECT_EQ(client.rfb->desktopName(), nc.name);
        EXPECT_EQ(client.rfb->desktopUnix(), nc.isUnix);
        EXPECT_EQ(client.rfb->desktopMac(), nc.isMac);
    }
}

// A Mac is what Apple's server announces: its version 3.889 or one of Apple's security types
// (30 to 35). A Mac is a Unix desktop too.
TEST(HandshakeServerInit, AppleVersionOrSecurityTypeMeansAMac) {
    struct Case {
        const char* version;
        std::vector<uint8_t> types;
        bool isMac;
    } cases[] = {
        {"RFB 003.889\n", {1}, true},      {"RFB 003.008\n", {30, 1}, true},
        {"RFB 003.008\n", {35, 1}, true},  {"RFB 003.008\n", {1}, false},
        {"RFB 003.008\n", {19, 1}, false},
    };
    for (const Case& k : cases) {
        // The trace label is the version plus the first offered type.
        SCOPED_TRACE(std::string(k.version) + " " + std::to_string(k.types.front()));
        ScriptedServer srv([&](ScriptConn& c) {
            ServeVersion(c, k.version);
            // None is always in the list, and the client must pick it even when 30 or 35 come
            // first.
            c.putU8(uint8_t(k.types.size()));
            c.write(k.types.data(), k.types.size());
            if (c.getU8() != 1) throw ScriptError("client did not choose None");
            c.putU32(0);
            c.getU8();
            // The name carries no Unix marker, so only the Mac signal can make the desktop count
            // as Unix.
            PutServerInit(c, "Anna's Mac mini");
        });
        TestClient client(srv.port());
        EXPECT_EQ(ErrorOf([&] { runHandshake(*client.rfb, TestOptions()); }), "<no error>");
        EXPECT_EQ(client.rfb->desktopMac(), k.isMac);
        // Every Mac case must also be Unix, and every other case neither.
        EXPECT_EQ(client.rfb->desktopUnix(), k.isMac);
        // windowsKeys stays false for each case.
        EXPECT_FALSE(client.rfb->windowsKeys());
    }
}

TEST(HandshakeServerInit, StoresSizeAndPixelFormat) {
    ScriptedServer srv([](ScriptConn& c) {
        ServeVersion(c);
        c.putU8(1);
        c.putU8(1);
        c.getU8();
        c.putU32(0);
        c.getU8();
        // Width and height, followed by the pixel format: 16 bits per pixel, depth 15, big-endian
        // and true colour flags.
        c.putU16(1920);
        c.putU16(1080);
        const uint8_t f[4] = {16, 15, 1, 1};
        c.write(f, 4);
        // The red, green and blue maxima, 31, 63 and 15.
        c.putU16(31);
        c.putU16(63);
        c.putU16(15);
        // The shifts 11, 5 and 1, followed by three padding bytes.
        const uint8_t s[6] = {11, 5, 1, 0, 0, 0};
        c.write(s, 6);
        // A name length of 1 followed by the one-byte name.
        c.putU32(1);
        c.writeText("d");
    });
    TestClient client(srv.port());
    ASSERT_EQ(ErrorOf([&] { runHandshake(*client.rfb, TestOptions()); }), "<no error>");
    const RfbConnection& r = *client.rfb;
    EXPECT_EQ(r.framebufferWidth(), 1920);
    EXPECT_EQ(r.framebufferHeight(), 1080);
    EXPECT_EQ(r.serverInfo().bitsPerPixel, 16);
    EXPECT_EQ(r.serverInfo().depth, 15);
    EXPECT_EQ(r.serverInfo().bigEndian, 1);
    EXPECT_EQ(r.serverInfo().trueColour, 1);
    EXPECT_EQ(r.serverInfo().redMax, 31);
    EXPECT_EQ(r.serverInfo().greenMax, 63);
    EXPECT_EQ(r.serverInfo().blueMax, 15);
    EXPECT_EQ(r.serverInfo().redShift, 11);
    EXPECT_EQ(r.serverInfo().greenShift, 5);
    EXPECT_EQ(r.serverInfo().blueShift, 1);
}

// ---------------------------------------------------------------- repeater

TEST(HandshakeRepeater, SendsTheIdBlockAndReachesTheServerBehindIt) {
    ScriptedServer srv([](ScriptConn& c) {
        ServeVersion(c);
        ServeNoneAndInit(c, true, "behind repeater");
    });
    // The repeater is given the ID it expects plus the host and port it relays to on a match.
    TestRepeater rep("123456789", "127.0.0.1", srv.port());
    TestClient client(rep.port());
    RfbConnectOptions o = TestOptions();
    o.repeaterId = "123456789";
    EXPECT_EQ(ErrorOf([&] { runHandshake(*client.rfb, o); }), "<no error>");
    EXPECT_EQ(client.rfb->desktopName(), "behind repeater");
    EXPECT_EQ(rep.failure(), "");
    EXPECT_EQ(rep.relayed(), 1);
    // The preamble is "ID:" plus the ID, zero-padded to 250 bytes.
    Bytes block = BytesOf("ID:123456789");
    block.resize(250, 0);
    EXPECT_EQ(rep.preamble(), block);
}

TEST(HandshakeRepeater, LongIdIsCutAt250Bytes) {
    std::string id(300, '7');
    // The repeater expects the first 247 characters. Port 1 is never used because nothing is
    // relayed.
    TestRepeater rep(id.substr(0, 247), "127.0.0.1", 1);  // never relays: no server needed
    TestClient client(rep.port());
    // The preamble step is called alone: "ID:" plus 300 sevens is cut to 250 bytes, leaving 247 of
    // the ID.
    client.rfb->repeaterPreamble(id);
    // Polls up to 400 times at 5 ms, about two seconds, until all 250 bytes have arrived.
    for (int i = 0; i < 400 && rep.preamble().size() < 250; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // There is no zero padding here because the 250 bytes are filled by the ID itself.
    Bytes want = BytesOf("ID:" + id.substr(0, 247));
    EXPECT_EQ(rep.preamble(), want);
}

TEST(HandshakeRepeater, WrongIdEndsTheAttemptWithAnError) {
    // The server only sends its version, since the ID mismatch means nothing is ever relayed to
    // it.
    ScriptedServer srv([](ScriptConn& c) { ServeVersion(c); });
    TestRepeater rep("111111111", "127.0.0.1", srv.port());
    TestClient client(rep.port());
    RfbConnectOptions o = TestOptions();
    o.repeaterId = "222222222";
    EXPECT_NE(ErrorOf([&] { runHandshake(*client.rfb, o); }), "<no error>");
    EXPECT_EQ(rep.failure(), "wrong ID block");
    EXPECT_EQ(rep.relayed(), 0);
}

TEST(HandshakeRepeater, SecureVncThroughTheRepeater) {
    SecureVncServerResult sv;
    ScriptedServer srv([&](ScriptConn& c) {
        // The secure layer runs first. Afterwards the version answer and the None path must still
        // parse inside it.
        sv = RunSecureVncServer(c);
        if (c.readText(12) != "RFB 003.008\n") throw ScriptError("bad version answer");
        ServeNoneAndInit(c, true, "secure behind repeater");
    });
    TestRepeater rep("555000111", "127.0.0.1", srv.port());
    TestClient client(rep.port());
    RfbConnectOptions o = TestOptions();
    o.repeaterId = "555000111";
    o.secureVnc = true;
    EXPECT_EQ(ErrorOf([&] { runHandshake(*client.rfb, o); }), "<no error>");
    ASSERT_TRUE(srv.waitScripts());
    EXPECT_EQ(srv.failure(), "");
    EXPECT_EQ(client.rfb->desktopName(), "secure behind repeater");
    // The stream left after the handshake reports itself as encrypted.
    EXPECT_TRUE(client.rfb->stream()->isEncrypted);
    EXPECT_EQ(rep.relayed(), 1);
}

}  // namespace
