// The record layer of SecureVNC between our own programs: keys per direction, records that
// open only whole, in order and once, and the viewer's side of the handshake that takes it up
// only when the server offers it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "rfb/MemoryIo.h"
#include "rfb/SecureVncAead.h"
#include "rfb/SecureVncAeadIo.h"
#include "rfb/SecureVncRelay.h"
#include "support/RfbTestClient.h"
#include "support/ScriptedServer.h"
#include "support/SecureVncServer.h"

namespace {

const Bytes kSessionKey(32, 0x5C);
const Bytes kBound = BytesOf("key blob and both flag sets");

SecureVncAead Side(SecureVncAead::Side s, const Bytes& bound = kBound) {
    return SecureVncAead(kSessionKey, bound, s);
}

Bytes Seal(SecureVncAead& a, const Bytes& plain) {
    Bytes out;
    a.seal(plain.data(), plain.size(), out);
    return out;
}

// Opens every record in wire; the payloads joined, or the check's error text.
std::string OpenAll(SecureVncAead& a, const Bytes& wire, Bytes& plain) {
    try {
        for (size_t at = 0; at < wire.size();) {
            const size_t size = SecureVncAead::recordSize(wire.data() + at);
            Bytes payload(size);
            payload.resize(a.open(wire.data() + at, payload.data()));
            plain.insert(plain.end(), payload.begin(), payload.end());
            at += size;
        }
    } catch (const RecordCheckError& e) {
        return e.what();
    }
    return "";
}

TEST(SecureVncRecords, DirectionsHaveTheirOwnKeysBoundToTheHandshake) {
    const Bytes plain = BytesOf("the same keystroke both ways");
    SecureVncAead client = Side(SecureVncAead::Side::Client);
    SecureVncAead server = Side(SecureVncAead::Side::Server);
    const Bytes up = Seal(client, plain), down = Seal(server, plain);
    ASSERT_EQ(up.size(), SecureVncAead::kHeader + plain.size() + SecureVncAead::kTag);
    ASSERT_EQ(up.size(), down.size());
    // Same length header, but nothing after it in common: the two directions never share a
    // keystream, so XORing them gives nothing away.
    const Bytes upBody(up.begin() + 4, up.end()), downBody(down.begin() + 4, down.end());
    size_t same = 0;
    for (size_t i = 0; i < upBody.size(); i++) same += upBody[i] == downBody[i];
    EXPECT_LT(same, upBody.size() / 4);
    EXPECT_EQ(std::search(up.begin(), up.end(), plain.begin(), plain.end()), up.end());

    Bytes got;
    EXPECT_EQ(OpenAll(server, up, got), "");
    EXPECT_EQ(got, plain);
    got.clear();
    EXPECT_EQ(OpenAll(client, down, got), "");
    EXPECT_EQ(got, plain);

    // A record sent back to its own sender (a reflection) does not open, nor does one under
    // keys bound to other handshake bytes.
    SecureVncAead client2 = Side(SecureVncAead::Side::Client);
    SecureVncAead client3 = Side(SecureVncAead::Side::Client);
    got.clear();
    EXPECT_NE(OpenAll(client2, Seal(client3, plain), got), "");
    EXPECT_TRUE(got.empty());
    SecureVncAead otherServer = Side(SecureVncAead::Side::Server, BytesOf("another key blob"));
    EXPECT_NE(OpenAll(otherServer, Seal(client2, plain), got), "");
    EXPECT_TRUE(got.empty());
}

TEST(SecureVncRecords, LongWritesAreCutIntoRecordsThatOpenInOrder) {
    Bytes plain(SecureVncAead::kMaxPayload * 2 + 100);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(i * 7);
    SecureVncAead client = Side(SecureVncAead::Side::Client);
    SecureVncAead server = Side(SecureVncAead::Side::Server);
    const Bytes wire = Seal(client, plain);
    EXPECT_EQ(wire.size(), plain.size() + 3 * (SecureVncAead::kHeader + SecureVncAead::kTag));
    Bytes got;
    EXPECT_EQ(OpenAll(server, wire, got), "");
    EXPECT_EQ(got, plain);
}

// Three records from the client as they would go on the wire, each of a message's size.
struct Wire {
    std::vector<Bytes> plain{BytesOf("first message"), BytesOf("second, a bit longer"),
                             BytesOf("third")};
    std::vector<Bytes> records;
    Wire() {
        SecureVncAead client = Side(SecureVncAead::Side::Client);
        for (const Bytes& p : plain) records.push_back(Seal(client, p));
    }
};

struct Tamper {
    const char* name;
    // What goes on the wire, made from the three intact records.
    std::function<Bytes(const Wire&)> make;
    size_t intactRecords;  // records before the bad one, which must still arrive
};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes Flipped(Bytes b, size_t at) {
    b[at] ^= 0x10;
    return b;
}

const Tamper kTampers[] = {
    {"bit flipped in the payload",
     [](const Wire& w) {
         return Join({w.records[0], Flipped(w.records[1], 6), w.records[2]});
     },
     1},
    {"bit flipped in the tag",
     [](const Wire& w) {
         return Join({w.records[0], Flipped(w.records[1], w.records[1].size() - 1)});
     },
     1},
    {"length changed",
     [](const Wire& w) {
         return Join({Flipped(w.records[0], 3), w.records[1]});
     },
     0},
    {"record replayed",
     [](const Wire& w) {
         return Join({w.records[0], w.records[0], w.records[1]});
     },
     1},
    {"records swapped",
     [](const Wire& w) {
         return Join({w.records[0], w.records[2], w.records[1]});
     },
     1},
    {"record dropped",
     [](const Wire& w) {
         return Join({w.records[0], w.records[2]});
     },
     1},
    {"empty record",
     [](const Wire& w) {
         return Join({w.records[0], Bytes(20, 0)});
     },
     1},
    {"oversized record",
     [](const Wire& w) {
         return Join({w.records[0], Bytes{0x00, 0x01, 0x00, 0x01}});
     },
     1},
};

Bytes IntactPrefix(const Wire& w, size_t records) {
    Bytes b;
    for (size_t i = 0; i < records; i++) b.insert(b.end(), w.plain[i].begin(), w.plain[i].end());
    return b;
}

// Both readers of records: the companion's socket stream and the viewer's connection. Each
// must hand on the intact records and then end with the check's error, never a byte of the
// bad record.
TEST(SecureVncRecords, ChangedReplayedOrReorderedRecordsEndTheRead) {
    const Wire w;
    for (const Tamper& t : kTampers) {
        SCOPED_TRACE(t.name);
        const Bytes wire = t.make(w);
        const Bytes intact = IntactPrefix(w, t.intactRecords);

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(write(sv[1], wire.data(), wire.size()), ssize_t(wire.size()));
        close(sv[1]);
        FdRelayStream companionSide(sv[0]);
        companionSide.readTimeoutMs = 5000;
        companionSide.startRecords(
            std::make_unique<SecureVncAead>(kSessionKey, kBound, SecureVncAead::Side::Server));
        Bytes got(intact.size());
        if (!got.empty()) companionSide.readExact(got.data(), got.size());
        EXPECT_EQ(got, intact);
        uint8_t more;
        EXPECT_THROW(companionSide.readExact(&more, 1), RecordCheckError);

        // The viewer's side, by the small reads of a message parser.
        MemoryIo raw(wire);
        SecureVncAeadIo viewerSide(&raw, std::make_unique<SecureVncAead>(
                                             kSessionKey, kBound, SecureVncAead::Side::Server));
        Bytes read;
        try {
            for (;;) {
                uint8_t b;
                viewerSide.readExact(&b, 1);
                read.push_back(b);
            }
        } catch (const RecordCheckError&) {
        } catch (const RfbError& e) {
            ADD_FAILURE() << "ended without the check: " << e.what();
        }
        EXPECT_EQ(read, intact);

        // And by what has arrived, as the encrypted stream fills its buffer.
        MemoryIo raw2(wire);
        SecureVncAeadIo bulk(&raw2, std::make_unique<SecureVncAead>(kSessionKey, kBound,
                                                                    SecureVncAead::Side::Server));
        Bytes taken;
        EXPECT_THROW(
            for (int i = 0; i < 8; i++) {
                size_t n = bulk.inputBufferSize();
                bulk.readBuffered(taken, n);
            },
            RecordCheckError);
        EXPECT_EQ(taken, intact);
    }
}

RfbConnectOptions SecureOptions() {
    RfbConnectOptions o = TestOptions();
    o.secureVnc = true;
    return o;
}

// Our viewer takes up records when the server offers them: no AES-OFB, a version text that
// says so, and messages both ways through the record layer.
TEST(SecureVncRecords, ViewerTakesThemUpWhenOffered) {
    Bytes keepAlive;
    ScriptedServer srv([&](ScriptConn& c) {
        SecureVncRecordServer s(c);
        s.serveInit();
        keepAlive = s.receive();
        s.send({2, 2});  // Bell, type doubled as in every enciphered session
    });
    TestClient client(srv.port());
    ASSERT_EQ(ErrorOf([&] { runHandshake(*client.rfb, SecureOptions()); }), "<no error>");
    EXPECT_EQ(client.rfb->stream()->version(), "1.2 RSA2048+AES256-GCM");
    EXPECT_TRUE(client.rfb->stream()->records());
    EXPECT_EQ(client.rfb->stream()->encryptCipher, nullptr);
    EXPECT_EQ(client.rfb->desktopName(), "records desk");
    client.rfb->sendKeepAlive();
    int mt = -1;
    EXPECT_TRUE(client.rfb->readServerMessageType(mt));
    EXPECT_EQ(mt, 2);
    ASSERT_TRUE(srv.waitScripts());
    EXPECT_EQ(srv.failure(), "");
    EXPECT_EQ(keepAlive, (Bytes{13, 13}));
    // After RSA and the four flag bytes, whose second says "records", only records.
    auto rec = srv.record();
    std::lock_guard<std::mutex> g(rec->m);
    ASSERT_GE(rec->raw.size(), 260u + 4);
    EXPECT_EQ(rec->raw[257], SecureVncAead::kFlag);
    EXPECT_EQ(SecureVncAead::recordSize(rec->raw.data() + 260),
              SecureVncAead::kHeader + 12 + SecureVncAead::kTag);
}

// A changed, replayed or reordered record from the server ends the session with a text
// that says why, and no byte of it reaches the parser.
TEST(SecureVncRecords, BadRecordFromTheServerEndsTheSession) {
    const struct {
        const char* name;
        std::function<Bytes(SecureVncRecordServer&)> wire;
    } cases[] = {
        {"bit flipped",
         [](SecureVncRecordServer& s) {
             return Flipped(s.sealed({2, 2}), 5);
         }},
        {"replayed",
         [](SecureVncRecordServer& s) {
             Bytes r = s.sealed({2, 2});
             return Join({r, r});
         }},
        {"reordered",
         [](SecureVncRecordServer& s) {
             Bytes a = s.sealed({2, 2}), b = s.sealed({2, 2});
             return Join({b, a});
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedServer srv([&](ScriptConn& c) {
            SecureVncRecordServer s(c);
            s.serveInit();
            s.send({2, 2});
            c.write(tc.wire(s));
            c.waitClosed(5000);
        });
        TestClient client(srv.port());
        ASSERT_EQ(ErrorOf([&] { runHandshake(*client.rfb, SecureOptions()); }), "<no error>");
        int mt = -1;
        EXPECT_TRUE(client.rfb->readServerMessageType(mt));
        EXPECT_EQ(mt, 2);
        const std::string err = ErrorOf([&] {
            for (int i = 0; i < 3; i++) client.rfb->readServerMessageType(mt);
        });
        EXPECT_NE(err.find("failed its integrity check"), std::string::npos) << err;
        client.rfb->close();
        srv.waitScripts();
    }
}

// A third-party server leaves flag byte 1 at zero: the viewer answers zero there and keeps
// SecureVNC's AES-OFB (the byte-for-byte session is checked in the SecureVNC tests); a
// viewer told not to take records up answers zero even to a server of ours.
TEST(SecureVncRecords, OnlyAnOfferIsAnswered) {
    for (bool offered : {false, true}) {
        SCOPED_TRACE(offered);
        SecureVncAcceptResult result;
        ScriptedServer srv([&](ScriptConn& c) {
            ScriptRelayStream s(c);
            SecureVncAcceptOptions o;
            o.offerRecords = offered;
            result = secureVncAccept(s, TestServerKey(), o);
        });
        TestClient client(srv.port());
        client.rfb->stream()->offerRecords = !offered;
        client.rfb->secureVncHandshake({});
        ASSERT_TRUE(srv.waitScripts());
        EXPECT_EQ(srv.failure(), "");
        EXPECT_EQ(result.clientFlags[1], 0);
        EXPECT_FALSE(result.records);
        EXPECT_FALSE(client.rfb->stream()->records());
        EXPECT_NE(client.rfb->stream()->decryptCipher, nullptr);
        EXPECT_EQ(client.rfb->stream()->version(), "1.2 RSA2048+AES256");
    }
}

}  // namespace
