#pragma once
// Command-line front ends: view, probe and snapshot share one option set.
#include <string>
#include <vector>

#include "rfb/IoHandler.h"

struct CliOptions {
    std::string command;  // "view", "probe", "snapshot", "files"
    std::string host;
    int port = 5900;
    std::string output;             // snapshot's PNG file
    std::vector<std::string> args;  // files: the file command and its arguments
    std::string password;
    std::string user;
    std::string repeaterId;
    bool secureVnc = false;
    std::string clientKeyFile;
    TBytes clientKey;  // read from clientKeyFile
    int encoding = -1;
    std::string color = "C24bit";
    int timeoutSec = 0;  // 0: the engine's own time-outs
    int logLevel = 0;
};

// Parses argv[1..]; on error returns false with a user-facing text in error.
bool ParseCliOptions(const std::vector<std::string>& args, CliOptions& o, std::string& error);
// Splits "host", "host:port", "[v6]:port" and bare IPv6 literals.
bool SplitHostPort(const std::string& text, std::string& host, int& port);
std::string CliUsage();

// Runs the handshake and prints what was negotiated; 0 on success, 1 with the error on stderr.
int RunProbe(const CliOptions& o);
