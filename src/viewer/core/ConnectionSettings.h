#pragma once
// The settings of one viewer session, filled by whoever opens the viewer (on the UI thread)
// before the session starts. The session thread reads them; it writes only password, and
// only from inside a synchronous call to the UI thread (the password prompt).
#include <cstdint>
#include <string>

#include "viewer/core/ColorModel.h"

class ConnectionSettings {
public:
    int32_t id = 0;
    std::string address;
    std::string password;
    bool keepPassword = true;
    bool secureVnc = true;
    // Take up the record layer (AES-256-GCM) when a server of ours offers it; off only to
    // measure SecureVNC's AES-OFB against it.
    bool secureVncRecords = true;
    std::string nickname;
    std::string userName;
    int32_t port = 5900;
    ColorModel colorModel = C256;
    int32_t scaleMode = 1;
    int32_t inputMode = 0;
    int32_t encoding = -1;
    // JPEG quality level 0 to 9 offered to the server (Tight); -1: none, unless the session
    // chose Tight itself for a link that is not loopback.
    int32_t jpegQuality = -1;
    bool followMouse = false;
    bool useLocalCursor = false;
    bool localInputEnabled = true;
    std::string repeaterId;
    std::string pairingToken;  // granted by the directory for this session; empty: none
    bool repeaterPublic = false;
    std::string computerId;
    int32_t metaListId = 1;
    std::string clientAuthPrivateKey;  // PKCS#1 DER as hexadecimal text, two digits per byte
    std::string clientAuthPublicKey;
};
