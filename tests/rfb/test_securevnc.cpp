// SecureVNC against our own server side: cipher choice, client authentication, and a whole
// RFB session start over AES-OFB.
#include <gtest/gtest.h>

#include "support/RfbTestClient.h"
#include "support/ScriptedServer.h"
#include "support/SecureVncServer.h"

namespace {

RfbConnectOptions SecureOptions() {
    // TestOptions with SecureVNC switched on; each test copies and adjusts it.
    RfbConnectOptions o = TestOptions();
    o.secureVnc = true;
    return o;
}

// SecureVNC, then version, None, ClientInit, ServerInit over the cipher, then one message
// each way to prove both keystreams stay in step.
struct SecureSession {
    SecureVncServerOptions opts;
    SecureVncServerResult result;
    std::string clientVersion;
    int clientMsg = -1;

    ScriptedServer::Script script(bool v38 = true) {
        // The returned script captures this, so the SecureSession must outlive the server run; in
        // every test below it is declared before the ScriptedServer, which therefore goes away
        // first.
        return [this, v38](ScriptConn& c) {
            result = RunSecureVncServer(c, opts);
            clientVersion = c.readText(12);
            ServeNoneAndInit(c, v38, "secure desk");
            clientMsg = c.getMsgType();
            c.putMsgType(2);
        };
    }
};

struct CipherCase {
    uint8_t selector;
    const char* version;
    size_t keyLen;
};

TEST(SecureVnc, CipherSelectorPicksAesKeyLengthAndRunsTheSessionOverIt) {
    // Selector 1 gives AES-128 with a 16-byte session key, 2 and 3 give AES-256 with 32 bytes; the
    // client echoes the selector in clientFlags[0].
    const CipherCase cases[] = {
        {1, "1.2 RSA2048+AES128", 16},
        {2, "1.2 RSA2048+AES256", 32},
        {3, "1.2 RSA2048+AES256", 32},
    };
    for (const auto& cc : cases) {
        SCOPED_TRACE(int(cc.selector));
        SecureSession s;
        s.opts.cipherSelector = cc.selector;
        ScriptedServer srv(s.script());
        TestClient client(srv.port());
        ASSERT_EQ(ErrorOf([&] { runHandshake(*client.rfb, SecureOptions()); }), "<no error>");
        EXPECT_EQ(client.rfb->stream()->version(), cc.version);
        EXPECT_TRUE(client.rfb->stream()->isEncrypted);
        EXPECT_EQ(client.rfb->desktopName(), "secure desk");

        // The client's KeepAlive (13) and the server's reply type 2 both cross the cipher after
        // the handshake, so matching values show the two keystreams still in step.
        client.rfb->sendKeepAlive();
        int mt = -1;
        EXPECT_TRUE(client.rfb->readServerMessageType(mt));
        EXPECT_EQ(mt, 2);
        ASSERT_TRUE(srv.waitScripts());
        EXPECT_EQ(srv.failure(), "");
        EXPECT_EQ(s.clientMsg, 13);
        EXPECT_EQ(s.clientVersion, "RFB 003.008\n");
        EXPECT_EQ(s.result.sessionKey.size(), cc.keyLen);
        EXPECT_EQ(s.result.clientFlags[0], cc.selector);
        EXPECT_EQ(s.result.clientFlags[3], 0);

        // On the wire: 256 bytes of RSA, 4 flag bytes, then only ciphertext.
        auto rec = srv.record();
        // The record is shared with the server thread, so it is read only under its mutex.
        std::lock_guard<std::mutex> g(rec->m);
        ASSERT_EQ(rec->cipherStart, 260u);
        Bytes tail(rec->raw.begin() + 260, rec->raw.end());
        // Decrypting everything after the 260 plain bytes with the session key must yield the
        // client's version, the None choice, ClientInit 0 and the doubled KeepAlive, while the raw
        // bytes must differ from that plaintext.
        Bytes plain = AesOfbServer(s.result.sessionKey, tail);
        Bytes expect = BytesOf("RFB 003.008\n");
        expect.push_back(1);   // None
        expect.push_back(0);   // ClientInit
        expect.push_back(13);  // KeepAlive, type doubled
        expect.push_back(13);
        EXPECT_EQ(plain, expect);
        EXPECT_NE(tail, expect);
    }
}

TEST(SecureVnc, VersionComesFromTheEncipheredMessage) {
    SecureSession s;
    // The version inside the enciphered message is 3.7, so the client must report minor 7 and
    // answer with 3.7; the script serves the 3.7 form with v38 false.
    s.opts.versionMsg = "RFB 003.007\n";
    ScriptedServer srv(s.script(false));
    TestClient client(srv.port());
    ASSERT_EQ(ErrorOf([&] { runHandshake(*client.rfb, SecureOptions()); }), "<no error>");
    EXPECT_EQ(client.rfb->serverInfo().serverMinor, 7);
    client.rfb->sendKeepAlive();
    ASSERT_TRUE(srv.waitScripts());
    EXPECT_EQ(srv.failure(), "");
    EXPECT_EQ(s.clientVersion, "RFB 003.007\n");
}

TEST(SecureVnc, DemandedClientAuthIsSignedWithTheClientKey) {
    SecureSession s;
    // With client auth demanded, a 256-byte signature follows the four flags, moving the cipher
    // start to 516; clientFlags[3] of 16 announces the client key.
    s.opts.demandClientAuth = true;
    s.opts.clientPublicKeyDer = TestClientKey().publicDer;
    ScriptedServer srv(s.script());
    TestClient client(srv.port());
    RfbConnectOptions o = SecureOptions();
    o.clientAuthKey = TestClientKey().privateDer;
    ASSERT_EQ(ErrorOf([&] { runHandshake(*client.rfb, o); }), "<no error>");
    client.rfb->sendKeepAlive();
    ASSERT_TRUE(srv.waitScripts());
    EXPECT_EQ(srv.failure(), "");
    EXPECT_TRUE(s.result.signatureChecked);
    EXPECT_EQ(s.result.clientFlags[3], 16);
    auto rec = srv.record();
    std::lock_guard<std::mutex> g(rec->m);
    EXPECT_EQ(rec->cipherStart, 256u + 4u + 256u);
}

TEST(SecureVnc, SignatureUnderAnotherKeyIsRefusedByTheServer) {
    SecureSession s;
    s.opts.demandClientAuth = true;
    // The server verifies against its own public key instead of the client's, so verification
    // fails; the client gets an error and the server reports the failure text.
    s.opts.clientPublicKeyDer = TestServerKey().publicDer;  // not the key the client signs with
    ScriptedServer srv(s.script());
    TestClient client(srv.port());
    RfbConnectOptions o = SecureOptions();
    o.clientAuthKey = TestClientKey().privateDer;
    EXPECT_NE(ErrorOf([&] { runHandshake(*client.rfb, o); }), "<no error>");
    ASSERT_TRUE(srv.waitScripts());
    EXPECT_EQ(srv.failure(), "client signature does not verify");
}

TEST(SecureVnc, DemandedClientAuthWithoutKeyFailsBeforeSendingAnything) {
    // For both keys the client must fail with that exact message before the server receives a
    // single byte.
    const Bytes keys[] = {Bytes{}, Bytes(1190, 0)};  // none, or all zero bytes
    for (const Bytes& key : keys) {
        SCOPED_TRACE(key.size());
        SecureSession s;
        s.opts.demandClientAuth = true;
        s.opts.clientPublicKeyDer = TestClientKey().publicDer;
        ScriptedServer srv(s.script());
        {
            TestClient client(srv.port());
            RfbConnectOptions o = SecureOptions();
            o.clientAuthKey = key;
            EXPECT_EQ(ErrorOf([&] { runHandshake(*client.rfb, o); }), "ClientAuth.pkey missing");
        }
        ASSERT_TRUE(srv.waitEnded());
        EXPECT_TRUE(srv.receivedRaw().empty());
    }
}

TEST(SecureVnc, KeyPresentButNotDemandedIsAnnouncedWithoutSignature) {
    // A client key supplied without demand still sets flag 16, but no signature follows, so the
    // cipher starts at 260 and the server checks nothing.
    SecureSession s;
    ScriptedServer srv(s.script());
    TestClient client(srv.port());
    RfbConnectOptions o = SecureOptions();
    o.clientAuthKey = TestClientKey().privateDer;
    ASSERT_EQ(ErrorOf([&] { runHandshake(*client.rfb, o); }), "<no error>");
    client.rfb->sendKeepAlive();
    ASSERT_TRUE(srv.waitScripts());
    EXPECT_EQ(srv.failure(), "");
    EXPECT_EQ(s.result.clientFlags[3], 16);
    EXPECT_FALSE(s.result.signatureChecked);
    EXPECT_EQ(s.clientVersion, "RFB 003.008\n");
    auto rec = srv.record();
    std::lock_guard<std::mutex> g(rec->m);
    EXPECT_EQ(rec->cipherStart, 260u);
}

}  // namespace
