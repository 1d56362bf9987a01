#pragma once
// The connection sequence up to ServerInit, shared by the session driver and the CLI.
#include <string>

#include "rfb/RfbProto.h"

struct RfbConnectOptions {
    std::string password;
    std::string userName;
    std::string repeaterId;  // empty: direct connection
    bool secureVnc = false;
    TBytes clientAuthKey;       // PKCS#1 DER private key, empty for none
    int readTimeoutMs = 30000;  // after the version message
};

// Repeater preamble, SecureVNC, version, security, authentication, ClientInit, ServerInit.
// Throws ERfbError with the engine's text on any failure.
void RunHandshake(TRfbProto& rfb, const RfbConnectOptions& o);
