#pragma once
// Client side of protocol tests: an engine connected to a loopback test server with the
// engine's waits shortened, and helpers for scripts that play a standard RFB server.
#include <functional>
#include <memory>
#include <string>

#include "rfb/Handshake.h"
#include "rfb/RfbConnection.h"
#include "rfb/RfbError.h"
#include "rfb/TcpSocket.h"
#include "support/ScriptedServer.h"

// Keeps the encrypted fill loop short: about two seconds of silence ends a read.
inline void ShortenWaits(SecureVncStream& dsm) {
    dsm.xferWaitMs = 5;
    dsm.xferSleepMs = 1;
    dsm.xferMaxPasses = 400;
    dsm.xferCheckEvery = 20;
}

struct TestClient {
    TcpSocket sock;
    std::unique_ptr<RfbConnection> rfb;

    explicit TestClient(int port, int readTimeoutMs = 5000) {
        rfb = std::make_unique<RfbConnection>("127.0.0.1", port, &sock);
        sock.setReadTimeout(readTimeoutMs);
        rfb->preambleWaitMs = 1;
        ShortenWaits(*rfb->stream());
    }
    ~TestClient() {
        if (rfb) rfb->close();
    }
};

inline RfbConnectOptions TestOptions(int readTimeoutMs = 5000) {
    RfbConnectOptions o;
    o.readTimeoutMs = readTimeoutMs;
    return o;
}

// The RfbError text f throws; "<no error>" when it returns.
inline std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RfbError& e) {
        return e.what();
    }
    return "<no error>";
}

inline Bytes BytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// ServerInit: 32 bpp true colour, red at 16, green at 8, blue at 0.
inline void PutServerInit(ScriptConn& c, const std::string& name, int w = 64, int h = 48) {
    c.putU16(uint16_t(w));
    c.putU16(uint16_t(h));
    const uint8_t fmt[4] = {32, 24, 0, 1};
    c.write(fmt, 4);
    c.putU16(255);
    c.putU16(255);
    c.putU16(255);
    const uint8_t shifts[6] = {16, 8, 0, 0, 0, 0};
    c.write(shifts, 6);
    c.putU32(uint32_t(name.size()));
    c.writeText(name);
}

// Version exchange; returns the client's answer.
inline std::string ServeVersion(ScriptConn& c, const std::string& version = "RFB 003.008\n") {
    c.writeText(version);
    return c.readText(12);
}

// Security None on 3.7/3.8, then ClientInit and ServerInit.
inline void ServeNoneAndInit(ScriptConn& c, bool v38, const std::string& name = "test desk") {
    c.putU8(1);
    c.putU8(1);
    if (c.getU8() != 1) throw ScriptError("client did not choose None");
    if (v38) c.putU32(0);
    if (c.getU8() != 0) throw ScriptError("ClientInit is not 0");
    PutServerInit(c, name);
}
