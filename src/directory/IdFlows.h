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
    int answerTimeoutMs = 30000;                // for each answer of the service
    const std::atomic<bool>* giveUp = nullptr;  // once true, no answer is waited for any more
};

struct AdminIdResult {
    std::string repeater;
    std::string serviceRepeater;
    std::string partnerVersion;
    std::string pairingToken;  // empty when the directory grants none
    bool repeaterIpv6 = false;
};

// Registers as admin, chooses the repeater as the connect button does and asks for the session.
// On success the number must be given up with "PELORIN_ID_DEL" when the session is over.
// error holds the user's text otherwise.
bool requestSessionById(DirectoryLink& link, const AdminIdRequest& r, AdminIdResult& out,
                        std::string& error);

// ShareOptions::chatInputFd: standard input when it is a terminal, else none.
constexpr int kChatInputTerminal = -2;

class Clock;

// How the user answered a request for a session.
enum class Consent { Allow, Deny, NoAnswer };

// Asks "allow?" on out and reads the answer, a line from inputFd ("y"/"yes" or "n"/"no"; anything
// else asks again). No answer within timeoutMs of clock, the end of the input or stop: no
// consent. inputFd < 0: there is nobody to ask.
Consent askConsent(int inputFd, const std::string& question, Clock& clock, int timeoutMs,
                   std::ostream& out, const std::atomic<bool>& stop);

struct ShareOptions {
    std::string osVersion, computerName;
    int answerTimeoutMs = 30000;
    int tickMs = 1000;  // one poll-schedule tick
    // Where the person's chat answers are read, a line each (-1: nowhere). Not owned.
    int chatInputFd = kChatInputTerminal;
    // Sessions served before the share ends; 0: no limit.
    int sessions = 1;
    // Where the person allows or denies a session (a "y" or "n" line); kChatInputTerminal as
    // above; without it every request is denied.
    int consentInputFd = kChatInputTerminal;
    // The clock of the 30 s the person has to answer; nullptr: the system's.
    Clock* clock = nullptr;
    // Sessions come in without asking (only with a session password).
    bool accept = false;
    // The admin's viewer must give a session password: a new one for each session, written to
    // out after the number ("Session password: ..."), or this lasting one.
    bool oneTimePassword = false;
    std::string sessionPassword;
};

// Registers as user, writes the number and a line feed to out, waits for a partner, asks the
// person whether the one who asks may come in (a denial is told to the admin's viewer and the
// number waits on), and serves the desktop through launcher until the session ends; after each
// session but the last it says so on out and waits under the same number again; then it gives the
// number up. There is no window: the admin's chat lines are written to out as the chat window shows
// them, and each line read from chatInputFd goes back as an answer. Start errors go to err and the
// wait goes on. stop ends it early (a signal). 0 when the sessions ran and ended, 1 on an error
// that ends the share (the last session's server failing among them).
int runShare(DirectoryLink& link, ServerLauncher& launcher, const ShareOptions& o,
             std::ostream& out, std::ostream& err, const std::atomic<bool>& stop);
