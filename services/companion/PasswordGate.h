#pragma once
// The session password, checked inside the enciphered channel before anything of the capture
// server reaches the viewer. The viewer is offered VNC authentication whatever the capture
// server offers (it offers none: it listens only to us), and the response is checked here; the
// capture server hears of the viewer only once it got in.
#include <string>

#include "rfb/SecureVncRelay.h"

class PasswordGate {
public:
    // VNC authentication uses the first 8 characters of the password.
    explicit PasswordGate(std::string password) : password_(std::move(password)) {}

    // The viewer's side of the security step, after the version message went out inside the
    // SecureVNC handshake: reads its version answer, offers VNC authentication and checks the
    // response. True: it may in (viewerVersion holds its answer). False: a wrong password; the
    // viewer was told so. Throws when the viewer goes away or answers out of form.
    bool admit(RelayStream& viewer, const std::string& serverVersion, std::string& viewerVersion);

    // The capture server's side, for a viewer that got in: passes its version answer and takes
    // security type None. Throws when the server wants anything else.
    static void openServer(RelayStream& server, const std::string& serverVersion,
                           const std::string& viewerVersion);

    // What a viewer with a wrong password is told (3.8 and later carry a reason).
    static constexpr const char* kWrongPassword = "Wrong session password.";

private:
    std::string password_;
};
