#pragma once
// The connection sequence up to ServerInit, shared by the session driver and the CLI.
#include <functional>
#include <string>

#include "rfb/RfbConnection.h"

struct RfbConnectOptions {
    std::string password;
    std::string userName;
    std::string repeaterId;    // empty: direct connection
    std::string pairingToken;  // what the directory granted for the session; empty: none
    bool secureVnc = false;
    Bytes clientAuthKey;         // PKCS#1 DER private key, empty for none
    int readTimeoutMs = 30000;   // after the version message
    int handshakeTimeoutMs = 0;  // the whole handshake, however the bytes trickle; 0: none
    int partnerWaitMs = 0;       // over a repeater, for the partner to come; 0: no bound
};

struct HandshakeResult {
    int securityType = 0;  // what the server's list or 3.3 value gave
    int authMethod = 0;    // the method finally run: 1 none, 2 VNC password, 17 MS-Logon
};

// Security negotiation and the authentication it leads to, after the version exchange.
// onMethod, when set, is told the method (1, 2 or 17) just before it runs.
HandshakeResult authenticate(RfbConnection& rfb, const std::string& userName,
                             const std::string& password,
                             const std::function<void(int)>& onMethod = {});

// Repeater preamble, SecureVNC, version, security, authentication, ClientInit, ServerInit.
// Throws RfbError with the engine's text on any failure.
HandshakeResult runHandshake(RfbConnection& rfb, const RfbConnectOptions& o);

// The text of a handshake that ran out of its overall time.
std::string handshakeTimeoutText(int ms);

// After SecureVNC's setup with our client key and our version message the server speaks next;
// a partner that does not take the key closes instead. Waits up to waitMs for its next byte
// and throws RfbError with words that say so when the connection closed without one.
void checkKeyTaken(TcpSocket* sock, int waitMs);
