#pragma once
// `pelorin snapshot`: connect, take the first complete framebuffer, write it as a PNG.
#include <string>

#include "rfb/IoHandler.h"

struct SnapshotOptions {
    std::string host;
    int port = 5900;
    bool ipv6 = false;   // connect over IPv6 only
    std::string output;  // PNG file
    std::string password;
    std::string user;
    std::string repeaterId;  // empty: direct connection
    std::string pairingToken;
    bool secureVnc = false;
    Bytes clientKey;    // SecureVNC client-authentication key, PKCS#1 DER; empty for none
    int encoding = -1;  // -1: the driver chooses
    int quality = -1;   // JPEG quality 0 to 9; -1: the driver's default
    std::string color = "C24bit";
    int timeoutSec = 0;      // 0: the engine's own time-outs, and two minutes for the whole run
    int partnerWaitSec = 0;  // over a repeater, for the partner to come; 0: no bound
};

// Runs the session without a window until one update has covered the whole framebuffer, then
// writes the framebuffer to o.output. Returns 0, or 1 with the error text in error.
int runSnapshot(const SnapshotOptions& o, std::string& error);
// The same, printing the error text to standard error.
int runSnapshot(const SnapshotOptions& o);
