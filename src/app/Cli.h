#pragma once
// Command-line front ends: view, probe and snapshot share one option set.
#include <string>
#include <vector>

#include "rfb/IoHandler.h"

struct CliOptions {
    std::string command;  // "view", "probe", "snapshot", "share", "files"
    std::string host;
    std::string id;              // --id: through the directory and a repeater instead of host
    std::string directory;       // --directory HOST[:PORT]
    std::string directoryKey;    // --directory-key FILE
    bool requireTls = false;     // --require-tls: no directory service without TLS
    std::string passwordFile;    // --password-file FILE
    bool passwordGiven = false;  // --password, the file or the environment gave one
    bool colorGiven = false;
    int port = 5900;
    bool ipv6 = false;              // connect over IPv6 only (set by --id's repeater test)
    std::string output;             // snapshot's PNG file
    std::vector<std::string> args;  // files: the file command and its arguments
    std::string password;
    std::string user;
    std::string repeaterId;
    std::string pairingToken;  // --id: what the directory granted; no option of its own
    bool secureVnc = false;
    std::string clientKeyFile;
    Bytes clientKey;  // read from clientKeyFile
    int encoding = -1;
    int quality = -1;  // --quality: JPEG quality 0 to 9
    std::string color = "C24bit";
    int sessions = 1;        // share: sessions before it ends; 0: no limit ("forever")
    int timeoutSec = 0;      // 0: the engine's own time-outs
    int partnerWaitSec = 0;  // over a repeater, for the partner to come (by number); 0: no bound
    int logLevel = 0;
    std::string capture = "auto";  // share: --capture x11vnc|wayvnc|auto
    // share: the admin's viewer must give a session password: a new one for each session
    // (--one-time-password) or the first line of a file (--session-password-file).
    bool oneTimePassword = false;
    std::string sessionPasswordFile;
    bool accept = false;   // share: sessions come in without asking (needs a session password)
    bool help = false;     // -h, --help: print the usage and end
    bool version = false;  // --version: print the version and end
    // The line was sound but a file it names could not be read (a failure, not a usage error).
    bool fileError = false;
};

// Exit codes: a wrong command line is told apart from a command that failed.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Parses argv[1..]; on error returns false with a user-facing text in error.
bool parseCliOptions(const std::vector<std::string>& args, CliOptions& o, std::string& error);
// Splits a server address as VNC viewers read it: "host", "host:N" (N below 100 is display N,
// port 5900 + N; 100 and above is a port), "host::port", "[v6]:N", "[v6]::port" and bare IPv6
// literals.
bool splitServerAddress(const std::string& text, std::string& host, int& port);
std::string cliUsage();
std::string cliVersion();

// Runs the handshake and prints what was negotiated; 0 on success, 1 with the error on stderr.
int runProbe(const CliOptions& o);
