/*
 * Drives the client side of an RfbConnection up to ServerInit. runHandshake sets an optional
 * overall deadline and performs the repeater preamble and SecureVNC setup when asked. It then
 * exchanges version messages and calls authenticate. authenticate maps the negotiated security
 * type onto one of three methods (none, VNC password, MS-Logon) and runs it, before ClientInit and
 * ServerInit. The deadline is cleared on every exit, exceptions included.
 */
#include "rfb/Handshake.h"

#include "rfb/RfbError.h"

HandshakeResult authenticate(RfbConnection& rfb, const std::string& userName,
                             const std::string& password,
                             const std::function<void(int)>& onMethod) {
    HandshakeResult res;
    // A given user name sets bit 0, which the 3.3 path needs to accept MS-Logon (-6).
    int m = rfb.negotiateSecurity(userName.empty() ? 0 : 1);
    res.securityType = m;
    if (m == 17) {
        // This returns the newly selected type after the server's continue value, or 0, which ends
        // in the unknown-scheme throw below.
        m = rfb.authenticateUltraVNC();
        // MS-Logon needs the Diffie-Hellman values that only the 3.3 path carries.
        if (m == 17) throw RfbError("Server asked for UltraVNC authentication twice");
    }
    // -6 is the 3.3 MS-Logon value: the Diffie-Hellman values are read and sent now, and the
    // credentials follow as method 17.
    if (m == -6) {
        rfb.prepareDH();
        m = 17;
    } else if (m == 16) {
        rfb.initCapabilities();
        rfb.setupTunneling();
        // After TightVNC's capability exchange this yields 1 or 2, or throws.
        m = rfb.negotiateAuthenticationTight();
    } else if (m == 104) {
        m = rfb.authenticateSCPrompt();
    }
    // Only the three methods that can run are reported.
    if (onMethod && (m == 1 || m == 2 || m == 17)) onMethod(m);
    if (m == 1)
        rfb.authenticateNone();
    else if (m == 2)
        rfb.authenticateVNC(password);
    else if (m == 17)
        rfb.authenticateDH(userName, password);
    else
        throw RfbError("Unknown authentication scheme " + std::to_string(m));
    res.authMethod = m;
    return res;
}

std::string handshakeTimeoutText(int ms) {
    // Rounds up to whole seconds: 1500 ms gives 2 s and 1 ms gives 1 s.
    return "The server did not complete the handshake within " + std::to_string((ms + 999) / 1000) +
           " s";
}

void checkKeyTaken(TcpSocket* sock, int waitMs) {
    // A null socket skips the check; an open connection without data passes, and only a closed one
    // throws.
    if (sock && !sock->waitForData(waitMs) && !sock->connected())
        throw RfbError("The partner did not accept our key and closed the connection.");
}

HandshakeResult runHandshake(RfbConnection& rfb, const RfbConnectOptions& o) {
    HandshakeResult res;
    // The read time-out restarts with every byte; a server trickling bytes is held to this.
    struct Deadline {
        TcpSocket* sock;
        // Lifting the deadline in a destructor also clears it when a step throws.
        ~Deadline() {
            if (sock) sock->setDeadline(0, std::string());
        }
    } deadline{o.handshakeTimeoutMs > 0 ? rfb.socket() : nullptr};
    if (deadline.sock)
        deadline.sock->setDeadline(o.handshakeTimeoutMs,
                                   handshakeTimeoutText(o.handshakeTimeoutMs));
    rfb.partnerWaitMs = o.partnerWaitMs;
    if (!o.repeaterId.empty()) rfb.repeaterPreamble(o.repeaterId, o.pairingToken);
    std::string versionMsg;
    // SecureVNC may already have received the server's version message; otherwise readVersionMsg
    // reads its 12 bytes.
    if (o.secureVnc) versionMsg = rfb.secureVncHandshake(o.clientAuthKey);
    rfb.readVersionMsg(versionMsg);
    // The configured read time-out replaces the connect-time one only after the version message.
    if (rfb.socket()) rfb.socket()->setReadTimeout(o.readTimeoutMs);
    rfb.writeVersionMsg();
    if (o.secureVnc && !o.clientAuthKey.empty()) checkKeyTaken(rfb.socket(), o.readTimeoutMs);
    res = authenticate(rfb, o.userName, o.password);
    rfb.writeClientInit();
    rfb.readServerInit();
    return res;
}
