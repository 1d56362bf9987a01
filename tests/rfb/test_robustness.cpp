// Hostile and broken servers: garbage, a connection cut at every point of the handshake, and
// absurd announced lengths. Each attempt must end with an RfbError within the time-outs,
// without a crash, a hang or an allocation sized by the peer's claim.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <random>

#include "rfb/MemoryIo.h"
#include "support/RfbTestClient.h"
#include "support/ScriptedServer.h"
#include "support/SecureVncServer.h"

namespace {

// Appends v big-endian, most significant byte first: 4 becomes 00 00 00 04.
void Put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

// Everything a 3.8 server with VNC authentication sends, up to the end of ServerInit.
Bytes FullTranscript() {
    // std::end of the literal points past its terminating zero, so subtracting 1 keeps only the 12
    // version characters.
    Bytes t(std::begin("RFB 003.008\n"), std::end("RFB 003.008\n") - 1);
    // One security type, 2 (VNC authentication), then its 16-byte challenge and a security result
    // of 0 (success).
    t.push_back(1);
    t.push_back(2);
    t.insert(t.end(), 16, 0x33);  // challenge
    Put32(t, 0);                  // security result
    // ServerInit: width 64, height 48, then the 16-byte pixel format (32 bits per pixel, depth 24,
    // true colour, maxima 255, shifts 16, 8, 0, three padding bytes).
    const uint8_t init[20] = {0, 64,  0, 48,  32, 24, 0, 1, 0, 255,
                              0, 255, 0, 255, 16, 8,  0, 0, 0, 0};
    t.insert(t.end(), init, init + 20);
    // Name length 4, then the four name bytes.
    Put32(t, 4);
    t.insert(t.end(), {'d', 'e', 's', 'k'});
    return t;
}

TEST(Robustness, ConnectionCutAtEveryPointOfTheHandshake) {
    const Bytes full = FullTranscript();
    ScriptedServer srv([&](ScriptConn& c) {
        // The script sends only the first index() bytes of the transcript; the loop below opens
        // one client per cut point from 0 up to the full length, and only the complete transcript
        // is left open.
        size_t k = size_t(c.index());
        c.write(full.data(), std::min(k, full.size()));
        if (k < full.size()) {
            c.readFor(20);  // take what the client sent, so the close is a clean one
            c.close();
        }
    });
    // Every cut shorter than the transcript must end in an error; k equal to its size sends
    // everything and must succeed.
    for (size_t k = 0; k <= full.size(); k++) {
        SCOPED_TRACE(k);
        TestClient client(srv.port(), 3000);
        RfbConnectOptions o = TestOptions(3000);
        o.password = "pw";
        std::string err = ErrorOf([&] { runHandshake(*client.rfb, o); });
        if (k < full.size())
            EXPECT_NE(err, "<no error>");
        else
            EXPECT_EQ(err, "<no error>");
    }
}

TEST(Robustness, ConnectionCutDuringSecureVnc) {
    // Cut points inside the key blob, the flags and the enciphered version message.
    const size_t cuts[] = {0, 1, 200, 270, 272, 274, 280, 285};
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        ScriptedServer srv([&](ScriptConn& c) {
            // The blob is the server's DER public key, four flag bytes, and the 3.8 version
            // message enciphered with RC4 under the first 16 bytes of the key's SHA-1; each case
            // writes only the first cut bytes.
            Bytes blob = TestServerKey().publicDer;
            blob.insert(blob.end(), {1, 0, 0, 0});
            Bytes digest = Sha1Server(TestServerKey().publicDer);
            Bytes vkey(digest.begin(), digest.begin() + 16);
            Bytes ver =
                Rc4Server(Bytes{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'}, vkey);
            blob.insert(blob.end(), ver.begin(), ver.end());
            c.write(blob.data(), cut);
            c.close();
        });
        TestClient client(srv.port(), 3000);
        RfbConnectOptions o = TestOptions(3000);
        o.secureVnc = true;
        EXPECT_NE(ErrorOf([&] { runHandshake(*client.rfb, o); }), "<no error>");
    }
}

TEST(Robustness, ConnectionCutRightAfterTheCipherStarts) {
    // After the SecureVNC exchange and the client's 12-byte version, the server sends afterBytes
    // bytes of the type list {1, 2}, padded with zeros past 2, then closes; even 12 bytes stop
    // short of the 16-byte challenge that type 2 needs.
    for (int afterBytes : {0, 1, 12}) {
        SCOPED_TRACE(afterBytes);
        ScriptedServer srv([&](ScriptConn& c) {
            RunSecureVncServer(c);
            c.readText(12);
            Bytes list = {1, 2};
            c.write(list.data(), size_t(std::min(afterBytes, 2)));
            if (afterBytes > 2) c.write(Bytes(size_t(afterBytes - 2), 0));
            c.close();
        });
        TestClient client(srv.port(), 3000);
        RfbConnectOptions o = TestOptions(3000);
        o.secureVnc = true;
        EXPECT_NE(ErrorOf([&] { runHandshake(*client.rfb, o); }), "<no error>");
    }
}

TEST(Robustness, GarbageFromTheServer) {
    for (unsigned seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Bytes junk(4096);
        for (auto& b : junk) b = uint8_t(rng());
        // Odd seeds: garbage from the first byte; even ones: behind a valid version.
        std::string prefix = seed % 2 ? "" : (seed % 4 ? "RFB 003.003\n" : "RFB 003.008\n");
        ScriptedServer srv([&](ScriptConn& c) {
            c.writeText(prefix);
            c.write(junk);
            c.readFor(20);
            c.close();
        });
        TestClient client(srv.port(), 3000);
        RfbConnectOptions o = TestOptions(3000);
        o.password = "pw";
        o.userName = "user";
        EXPECT_NE(ErrorOf([&] { runHandshake(*client.rfb, o); }), "<no error>");
    }
}

// The peers below claim 2 GiB and more; the process must never have held anything near it.
void ExpectPeakMemoryFarBelowTheClaims() {
    // getrusage reports the peak resident size of the whole process so far, so the check also
    // covers every case and test run earlier in the same process.
    rusage ru{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &ru), 0);
    EXPECT_LT(ru.ru_maxrss, 1024L * 1024L);  // kilobytes: 1 GiB
}

// The server announces a huge body, sends a few bytes and then stays silent with the
// connection open: the client must give up at its read time-out, holding little memory.
struct AbsurdCase {
    const char* name;
    ScriptedServer::Script script;
};

// Sends nothing more and keeps the connection open, so the client can end only through its own
// read time-out.
void Silent(ScriptConn& c) {
    c.waitClosed(20000);
}

TEST(Robustness, AbsurdLengthsDuringTheHandshake) {
    const AbsurdCase cases[] = {
        {"3.3 failure reason",
         [](ScriptConn& c) {
             // In 3.3 a security type of 0 means failure and is followed by a reason length, here
             // 0x7FFFFFFF, with only 14 reason bytes behind it.
             ServeVersion(c, "RFB 003.003\n");
             c.putU32(0);
             c.putU32(0x7FFFFFFF);
             c.writeText("partial reason");
             Silent(c);
         }},
        {"3.8 failure reason",
         [](ScriptConn& c) {
             ServeVersion(c);
             // In 3.8 a type count of 0 means failure, again followed by a reason length.
             c.putU8(0);
             c.putU32(0x7FFFFFFF);
             Silent(c);
         }},
        {"security result reason",
         [](ScriptConn& c) {
             ServeVersion(c);
             // One type offered, 1 (None); after reading the client's choice, a result of 1 means
             // failure and a reason length follows.
             c.putU8(1);
             c.putU8(1);
             c.getU8();
             c.putU32(1);
             c.putU32(0x80000000);  // negative
             Silent(c);
         }},
        {"SCPrompt size",
         [](ScriptConn& c) {
             ServeVersion(c);
             c.putU8(1);
             // Type 104 is answered with a prompt size of 0x7FFFFFFF followed by only six bytes of
             // text.
             c.putU8(104);
             c.getU8();
             c.putU32(0x7FFFFFFF);
             c.writeText("Allow?");
             Silent(c);
         }},
        {"Tight tunnel count",
         [](ScriptConn& c) {
             ServeVersion(c);
             c.putU8(1);
             // Type 16 answers with a tunnel count; the next case sends 0 tunnels so that the auth
             // count is the one that is absurd.
             c.putU8(16);
             c.getU8();
             c.putU32(0x7FFFFFFF);
             Silent(c);
         }},
        {"Tight auth count",
         [](ScriptConn& c) {
             ServeVersion(c);
             c.putU8(1);
             c.putU8(16);
             c.getU8();
             c.putU32(0);
             c.putU32(0x7FFFFFFF);
             Silent(c);
         }},
    };
    for (const auto& ac : cases) {
        SCOPED_TRACE(ac.name);
        ScriptedServer srv(ac.script);
        // The 300 given to TestClient and TestOptions bounds how long each client waits on a
        // silent server, keeping the six cases short.
        TestClient client(srv.port(), 300);
        EXPECT_NE(ErrorOf([&] { runHandshake(*client.rfb, TestOptions(300)); }), "<no error>");
    }
    ExpectPeakMemoryFarBelowTheClaims();
}

TEST(Robustness, AbsurdDesktopNameLength) {
    // As signed 32-bit values these are the largest positive, the smallest negative, and -1.
    for (uint32_t len : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(len);
        ScriptedServer srv([&](ScriptConn& c) {
            // A normal 3.8 start up to the name: type None, result 0, the client's ClientInit byte
            // read, and the 20-byte ServerInit; only the name length is absurd.
            ServeVersion(c);
            c.putU8(1);
            c.putU8(1);
            c.getU8();
            c.putU32(0);
            c.getU8();
            const uint8_t init[20] = {0, 64,  0, 48,  32, 24, 0, 1, 0, 255,
                                      0, 255, 0, 255, 16, 8,  0, 0, 0, 0};
            c.write(init, 20);
            c.putU32(len);
            c.writeText("name");
            Silent(c);
        });
        TestClient client(srv.port(), 300);
        EXPECT_NE(ErrorOf([&] { runHandshake(*client.rfb, TestOptions(300)); }), "<no error>");
    }
    ExpectPeakMemoryFarBelowTheClaims();
}

// Message bodies after the handshake, from a source that ends early.
TEST(Robustness, AbsurdLengthsInServerMessages) {
    // len is the announced body length; flags follows it only in the extended clipboard cases,
    // which announce a negative length.
    struct BodyCase {
        const char* name;
        int32_t len;
        uint32_t flags;  // extended clipboard only
        bool chat;
    };
    const BodyCase cases[] = {
        {"cut text 2 GiB", 0x7FFFFFFF, 0, false},
        {"extended cut text, text flag", int32_t(0x80000000), 0x10000001, false},
        {"extended cut text, other flags", int32_t(0x80000000), 0x01000001, false},
        {"chat", 0x7FFFFFFF, 0, true},
    };
    for (bool encrypted : {false, true}) {
        for (const auto& bc : cases) {
            SCOPED_TRACE(std::string(bc.name) + (encrypted ? " (cipher)" : ""));
            // Three padding bytes, the 32-bit length, flags if set, then only 1000 payload bytes
            // before the source ends.
            Bytes plain = {0, 0, 0};
            Put32(plain, uint32_t(bc.len));
            if (bc.flags) Put32(plain, bc.flags);
            plain.insert(plain.end(), 1000, 'z');
            const Bytes key(16, 9);
            // In the cipher run the whole body is encrypted with AES-OFB under a fixed 16-byte
            // key, and both of the stream's ciphers get the same key so the reader decrypts it.
            MemoryIo io(encrypted ? AesOfbServer(key, plain) : plain);
            RfbConnection rfb(&io);
            ShortenWaits(*rfb.stream());
            if (encrypted) {
                rfb.stream()->isEncrypted = true;
                rfb.stream()->encryptCipher = std::make_unique<AesOfb>(key);
                rfb.stream()->decryptCipher = std::make_unique<AesOfb>(key);
            }
            std::string msg;
            EXPECT_NE(ErrorOf([&] {
                          if (bc.chat)
                              rfb.readTextChatMsg(msg);
                          else
                              msg = rfb.readServerCutText();
                      }),
                      "<no error>");
        }
    }
    ExpectPeakMemoryFarBelowTheClaims();
}

}  // namespace
