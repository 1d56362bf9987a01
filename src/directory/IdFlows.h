#pragma once
// The connect-by-ID flows without a window, for the command line: the admin side's request for
// a session by number, and the user side's "share" (register, print the number, wait for a
// partner, run the companion until the session ends).
#include <atomic>
#include <functional>
#include <iosfwd>
#include <string>

#include "directory/DirectoryLink.h"

class ServerLauncher;

// The user side's poll schedule, one call per second: true when a poll is due (20 s, 40 s, ...
// 180 s after the number came, then every 301 s).
bool userPollDue(int& counter);

struct AdminIdRequest {
    std::string number;       // nine digits
    std::string ownRepeater;  // empty for none
    std::string ownRepeaterKey;
    bool ownRepeaterOnly = false;
    std::string osVersion, computerName, macAddress;
    std::string pubKeyHex;  // the admin's client-authentication public key
    // With no pubKeyHex: gives it once it is needed, so a key pair can be made meanwhile.
    std::function<std::string()> pubKeyHexLater;
    int answerTimeoutMs = 30000;  // for each answer of the service
};

struct AdminIdResult {
    std::string repeater;
    std::string serviceRepeater;
    std::string partnerVersion;
    bool repeaterIpv6 = false;
};

// Registers as admin, chooses the repeater as the connect button does and asks for the session.
// On success the number must be given up with "PELORIN_ID_DEL" when the session is over.
// error holds the user's text otherwise.
bool requestSessionById(DirectoryLink& link, const AdminIdRequest& r, AdminIdResult& out,
                        std::string& error);

// ShareOptions::chatInputFd: standard input when it is a terminal, else none.
constexpr int kChatInputTerminal = -2;

struct ShareOptions {
    std::string osVersion, computerName;
    int answerTimeoutMs = 30000;
    int tickMs = 1000;  // one poll-schedule tick
    // Where the person's chat answers are read, a line each (-1: nowhere). Not owned.
    int chatInputFd = kChatInputTerminal;
    // Sessions served before the share ends; 0: no limit.
    int sessions = 1;
};

// Registers as user, writes the number and a line feed to out, waits for a partner and serves
// the desktop through launcher until the session ends; after each session but the last it says
// so on out and waits under the same number again; then it gives the number up. There is no
// window: the admin's chat lines are written to out as the chat window shows them, and each
// line read from chatInputFd goes back as an answer. Start errors
// go to err and the wait goes on. stop ends it early (a signal). 0 when the sessions ran and
// ended, 1 on an error that ends the share (the last session's server failing among them).
int runShare(DirectoryLink& link, ServerLauncher& launcher, const ShareOptions& o,
             std::ostream& out, std::ostream& err, const std::atomic<bool>& stop);
