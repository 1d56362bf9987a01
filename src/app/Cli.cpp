/*
 * Parses the subcommand line of `pelorin` and runs the probe command. parseCliOptions makes one
 * pass that fills CliOptions from the options and collects the rest as positionals. It then takes
 * the first positional as the command and applies per-command rules: share takes no positionals,
 * the others need a server address or --id, snapshot also needs an output file, and files keeps
 * its own arguments. splitServerAddress turns the server text into host and port. runProbe
 * connects with the options, runs the RFB handshake and prints what the server reported.
 */
#include "app/Cli.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/Log.h"
#include "rfb/Handshake.h"
#include "rfb/RfbError.h"

#ifndef PELORIN_VERSION
// Used only when the build does not define the version.
#define PELORIN_VERSION "unknown"
#endif

// One string with embedded newlines, ready to print as it is.
std::string cliUsage() {
    return "usage: pelorin [--admin-side|--user-side] [--connect-id NUMBER]\n"
           "                  [--directory HOST[:PORT]] [--directory-key FILE] [-v|-vv]\n"
           "         the application's window (the user side when pelorin-companion lies\n"
           "         beside the program; --connect-id types the partner's number in)\n"
           "       pelorin view|probe|snapshot SERVER|--id NUMBER [OUT.png] [options]\n"
           "       pelorin files SERVER|--id NUMBER ls [DIR] | get REMOTE LOCAL |\n"
           "                     put LOCAL REMOTE | mkdir DIR | rm PATH | mv OLD NEW   [options]\n"
           "       pelorin share [--directory HOST[:PORT]] [--directory-key FILE]\n"
           "                     [--require-tls] [--capture x11vnc|wayvnc|auto]\n"
           "                     [--sessions N|forever]   (sessions to serve, default 1)\n"
           "                     [--one-time-password | --session-password-file F] [--accept]\n"
           "       pelorin doctor [--directory HOST[:PORT]] [--directory-key FILE]\n"
           "                      [--capture x11vnc|wayvnc|auto]\n"
           "  SERVER is HOST, HOST:DISPLAY (port 5900 + DISPLAY, for DISPLAY below 100),\n"
           "  HOST:PORT (100 and above) or HOST::PORT; [IPv6]:DISPLAY and [IPv6]::PORT\n"
           "  --id NUMBER       the partner's number, through the directory and its repeater\n"
           "  --directory H[:P] the directory service; --directory-key F its public key (PEM)\n"
           "  --require-tls     use the directory service only inside TLS (no line cipher\n"
           "                    alone; also the RequireTLS setting)\n"
           "  --password P      VNC password (visible to other users: prefer the two below)\n"
           "  --password-file F VNC password from the first line of F; or PELORIN_PASSWORD;\n"
           "                    else asked for when the server wants one\n"
           "  --user U          user name (MS-Logon)\n"
           "  --repeater-id N   connect through a repeater under this ID\n"
           "  --securevnc       SecureVNC stream encryption\n"
           "  --client-key F    SecureVNC client-authentication key (PKCS#1 DER)\n"
           "  --encoding E      preferred encoding: a number or raw, rre, corre, hextile,\n"
           "                    zlib, tight, zrle (default: tight over a network, zrle on\n"
           "                    this machine)\n"
           "  --quality Q       JPEG quality 0-9 for tight (default: none, lossless; 8 when\n"
           "                    tight was chosen for a network)\n"
           "  --color C         C24bit|C256|C64|C8|C4|C2 (default C24bit)\n"
           "  --timeout S       time-out in seconds for connecting and the handshake\n"
           "  --session-password P  the partner's session password (by number; same as\n"
           "                    --password)\n"
           "  --one-time-password   share: a new session password for each session, printed\n"
           "                    beside the number\n"
           "  --session-password-file F  share: a lasting session password, the first line of F\n"
           "  --accept          share: let sessions in without asking (only with a session\n"
           "                    password); else each is asked for on the terminal (y/n, 30 s)\n"
           "                    and denied without one\n"
           "  --capture C       what shares the desktop: x11vnc (X11), wayvnc (sway and other\n"
           "                    wlroots Wayland desktops) or auto (by the session, default)\n"
           "  -v                verbose log to standard error (-vv for debug)\n"
           "  -h, --help        this text\n"
           "  --version         the program's version\n";
}

std::string cliVersion() {
    return std::string("pelorin ") + PELORIN_VERSION + "\n";
}

namespace {
// An empty string is not all digits, so empty display or port text fails.
bool allDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A display number or, with "::", a port.
bool parsePort(const std::string& text, bool displayAllowed, int& port) {
    // At most five digits keeps stoi in range. With displayAllowed, ":0" becomes 5900 and ":99"
    // 5999, while ":5901" stays a port. After "::", "0" is refused and "1" is port 1.
    if (!allDigits(text) || text.size() > 5) return false;
    int n = std::stoi(text);
    if (displayAllowed && n < 100) n += 5900;
    if (n <= 0 || n > 65535) return false;
    port = n;
    return true;
}

// The encodings a viewer can be asked for by name.
bool encodingByName(const std::string& name, int& encoding) {
    static const struct {
        const char* name;
        int encoding;
    } kNames[] = {{"raw", 0},  {"rre", 2},   {"corre", 4}, {"hextile", 5},
                  {"zlib", 6}, {"tight", 7}, {"zrle", 16}};
    for (const auto& n : kNames)
        if (name == n.name) {
            encoding = n.encoding;
            return true;
        }
    return false;
}

// Could be the first group of an IPv6 literal such as fe80::1.
bool hexGroup(const std::string& s) {
    // Up to four hex digits, either case.
    return !s.empty() && s.size() <= 4 &&
           s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}
}  // namespace

// port is written only when the text carries one, so a bare host keeps the caller's default.
bool splitServerAddress(const std::string& text, std::string& host, int& port) {
    if (text.empty()) return false;
    std::string rest;  // what follows the host: "", ":N" or "::PORT"
    // With brackets, "[::1]:2" gives host "::1" and port 5902, and "[::1]::5000" gives port 5000.
    // Text after "]" that is not a colon part fails.
    if (text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        // Without brackets, one colon splits host and display or port ("host:1"). Two adjacent
        // colons after a non-hex first group split host and port ("myhost::5900"). Any other
        // pattern, such as "fe80::1", "::1" or "a:b:c", is one IPv6 host with no port;
        // "cafe::5900" also stays whole.
        size_t first = text.find(':');
        size_t colons = size_t(std::count(text.begin(), text.end(), ':'));
        if (first == std::string::npos) {
            host = text;
        } else if (colons == 1) {
            host = text.substr(0, first);
            rest = text.substr(first);
        } else if (colons == 2 && text.compare(first, 2, "::") == 0 && first > 0 &&
                   !hexGroup(text.substr(0, first))) {
            host = text.substr(0, first);
            rest = text.substr(first);
        } else {
            host = text;  // a bare IPv6 literal
        }
    }
    // Catches "[]" and text such as ":5900" that starts with its colon.
    if (host.empty()) return false;
    if (rest.empty()) return true;
    if (rest.compare(0, 2, "::") == 0) return parsePort(rest.substr(2), false, port);
    if (rest[0] == ':') return parsePort(rest.substr(1), true, port);
    return false;
}

// Options may come in any order and later ones overwrite earlier ones. help and version return
// true before any command check, so "pelorin --help" needs no command.
bool parseCliOptions(const std::vector<std::string>& args, CliOptions& o, std::string& error) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Takes the next argument as it is, even one beginning with '-'.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = "missing value for " + a;
                return false;
            }
            out = args[++i];
            return true;
        };
        // The whole value must parse: "12x" or a value out of int range is reported as not a
        // number rather than cut short.
        auto number = [&](int& out) {
            std::string v;
            if (!value(v)) return false;
            try {
                size_t used = 0;
                out = std::stoi(v, &used);
                if (used != v.size()) throw 0;
            } catch (...) {
                error = "not a number for " + a + ": " + v;
                return false;
            }
            return true;
        };
        if (a == "--password" || a == "--session-password") {
            if (!value(o.password)) return false;
            o.passwordGiven = true;
        } else if (a == "--one-time-password") {
            o.oneTimePassword = true;
        } else if (a == "--session-password-file") {
            if (!value(o.sessionPasswordFile)) return false;
        } else if (a == "--accept") {
            o.accept = true;
        } else if (a == "--password-file") {
            if (!value(o.passwordFile)) return false;
        } else if (a == "--id") {
            if (!value(o.id)) return false;
        } else if (a == "--directory") {
            if (!value(o.directory)) return false;
        } else if (a == "--directory-key") {
            if (!value(o.directoryKey)) return false;
        } else if (a == "--require-tls") {
            o.requireTls = true;
        } else if (a == "--user") {
            if (!value(o.user)) return false;
        } else if (a == "--repeater-id") {
            if (!value(o.repeaterId)) return false;
        } else if (a == "--securevnc") {
            o.secureVnc = true;
        } else if (a == "--client-key") {
            if (!value(o.clientKeyFile)) return false;
        } else if (a == "--encoding") {
            // A name is tried first, then a number: "tight" gives 7, "16" gives 16, and "foo"
            // fails as not a number.
            if (i + 1 < args.size() && encodingByName(args[i + 1], o.encoding)) {
                i++;
            } else if (!number(o.encoding)) {
                return false;
            }
        } else if (a == "--quality") {
            if (!number(o.quality)) return false;
            // Checked after parsing, so "--quality 12" reads as a number and then fails the range
            // test.
            if (o.quality < 0 || o.quality > 9) {
                error = "the quality must be 0 to 9";
                return false;
            }
        } else if (a == "--color") {
            // The colour is stored before it is checked; an unknown one still fails the parse.
            if (!value(o.color)) return false;
            o.colorGiven = true;
            static const char* ok[] = {"C24bit", "C256", "C64", "C8", "C4", "C2"};
            bool found = false;
            for (auto* c : ok) found = found || o.color == c;
            if (!found) {
                error = "unknown colour model: " + o.color;
                return false;
            }
        } else if (a == "--sessions") {
            std::string v;
            if (!value(v)) return false;
            // 0 stands for forever. A count is 1 to 999999 in at most six digits, so "--sessions
            // 0" is refused and "007" gives 7.
            if (v == "forever") {
                o.sessions = 0;
            } else if (!allDigits(v) || v.size() > 6 || std::stoi(v) < 1) {
                error = "--sessions takes a number from 1 or \"forever\": " + v;
                return false;
            } else {
                o.sessions = std::stoi(v);
            }
        } else if (a == "--timeout") {
            // timeoutSec is only changed here; runProbe applies time-outs only when it is
            // positive.
            if (!number(o.timeoutSec)) return false;
            if (o.timeoutSec <= 0) {
                error = "the time-out must be positive";
                return false;
            }
        } else if (a == "--capture") {
            if (!value(o.capture)) return false;
            if (o.capture != "auto" && o.capture != "x11vnc" && o.capture != "wayvnc") {
                error = "--capture takes x11vnc, wayvnc or auto: " + o.capture;
                return false;
            }
        } else if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "-v") {
            o.logLevel = 3;
        } else if (a == "-vv") {
            o.logLevel = 5;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option: " + a;
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (o.help || o.version) return true;
    // Only view, probe, snapshot, share and files are commands, and only as the first positional:
    // "pelorin host view" fails with "unknown command: host".
    if (!positional.empty() &&
        (positional[0] == "view" || positional[0] == "probe" || positional[0] == "snapshot" ||
         positional[0] == "share" || positional[0] == "files")) {
        o.command = positional[0];
        positional.erase(positional.begin());
    }
    if (o.command.empty()) {
        error = positional.empty() ? "no command given" : "unknown command: " + positional[0];
        return false;
    }
    // share reads no server address and returns here, without touching host, port or the client
    // key.
    if (o.command == "share") {
        if (!positional.empty()) {
            error = "unexpected argument: " + positional[0];
            return false;
        }
        // At most one source of session password may be chosen.
        if (o.oneTimePassword && !o.sessionPasswordFile.empty()) {
            error = "--one-time-password and --session-password-file exclude each other";
            return false;
        }
        // Nobody asked and nothing to prove: anyone with the number would get in.
        if (o.accept && !o.oneTimePassword && o.sessionPasswordFile.empty()) {
            error =
                "--accept needs a session password (--one-time-password or "
                "--session-password-file)";
            return false;
        }
        return true;
    }
    if (!o.id.empty()) {
        // The number stands where the host would.
        if (o.id.size() != 9 || o.id.find_first_not_of("0123456789") != std::string::npos) {
            error = "Error! The length of the connection number is not 9 characters.";
            return false;
        }
        // An empty placeholder takes the host's slot so that the positions below match those
        // without --id; o.host stays empty.
        positional.insert(positional.begin(), std::string());
    } else if (positional.empty()) {
        error = "no host given";
        return false;
    } else if (!splitServerAddress(positional[0], o.host, o.port)) {
        error = "invalid host or port: " + positional[0];
        return false;
    }
    // For "snapshot HOST OUT.png", OUT.png becomes the output and the host slot is dropped,
    // leaving one positional for the check below.
    if (o.command == "snapshot") {
        if (positional.size() < 2) {
            error = "no output file given";
            return false;
        }
        o.output = positional[1];
        positional.erase(positional.begin());
    }
    if (o.command == "files") {
        // Everything after the host goes to the files command: "files h get a b" gives args
        // {"get", "a", "b"}.
        o.args.assign(positional.begin() + 1, positional.end());
        positional.resize(1);
    }
    if (positional.size() > 1) {
        error = "unexpected argument: " + positional[1];
        return false;
    }
    // The key file is read only after every other check has passed, and fileError is set only for
    // this failure.
    if (!o.clientKeyFile.empty()) {
        std::ifstream f(o.clientKeyFile, std::ios::binary);
        if (!f) {
            error = "cannot read the client key file " + o.clientKeyFile;
            o.fileError = true;
            return false;
        }
        o.clientKey.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return true;
}

namespace {
// Names the RFB security and authentication types that a handshake can report; any other number
// prints as "unknown".
std::string securityName(int t) {
    switch (t) {
        case 1:
            return "None";
        case 2:
            return "VNC Authentication";
        case 16:
            return "Tight";
        case 17:
            return "UltraVNC";
        case 104:
            return "UltraVNC SCPrompt";
        case -6:
            return "UltraVNC MS-Logon";
        default:
            return "unknown";
    }
}
}  // namespace

int runProbe(const CliOptions& o) {
    try {
        TcpSocket sock;
        sock.ipv6 = o.ipv6;
        // Time-outs apply only when --timeout was given. The connect time-out is set on the socket
        // before the connection is built with it, and the read time-out after.
        if (o.timeoutSec > 0) sock.connectTimeoutMs = o.timeoutSec * 1000;
        RfbConnection rfb(o.host, o.port, &sock);
        if (o.timeoutSec > 0) sock.setReadTimeout(o.timeoutSec * 1000);
        RfbConnectOptions co;
        co.password = o.password;
        co.userName = o.user;
        co.repeaterId = o.repeaterId;
        co.pairingToken = o.pairingToken;
        co.secureVnc = o.secureVnc;
        co.clientAuthKey = o.clientKey;
        if (o.timeoutSec > 0) co.readTimeoutMs = co.handshakeTimeoutMs = o.timeoutSec * 1000;
        co.partnerWaitMs = o.partnerWaitSec * 1000;
        HandshakeResult r = runHandshake(rfb, co);
        const ServerInfo info = rfb.serverInfo();
        std::printf("Protocol version: %d.%d (server %d.%d)\n", info.clientMajor, info.clientMinor,
                    info.serverMajor, info.serverMinor);
        std::printf("Security type: %d (%s)\n", r.securityType,
                    securityName(r.securityType).c_str());
        // A separate line only when the authentication method differs from the security type.
        if (r.authMethod != r.securityType)
            std::printf("Authentication: %d (%s)\n", r.authMethod,
                        securityName(r.authMethod).c_str());
        if (o.secureVnc) std::printf("SecureVNC: %s\n", info.secureVncVersion.c_str());
        // The name is the server's text: printed raw it could drive the terminal.
        std::printf("Desktop name: %s\n", escapeControls(info.desktopName).c_str());
        std::printf("Framebuffer: %dx%d\n", info.framebufferWidth, info.framebufferHeight);
        std::printf(
            "Pixel format: %d bpp, depth %d, %s, %s, red %d<<%d, green %d<<%d, blue %d<<%d\n",
            info.bitsPerPixel, info.depth, info.bigEndian ? "big-endian" : "little-endian",
            info.trueColour ? "true colour" : "colour map", info.redMax, info.redShift,
            info.greenMax, info.greenShift, info.blueMax, info.blueShift);
        std::fflush(stdout);
        rfb.close();
        // Exit code 0 only after the full handshake and the printout.
        return 0;
    } catch (const std::exception& e) {
        // The error text is escaped the same way as the desktop name before printing, and the exit
        // code is 1.
        std::fprintf(stderr, "%s\n", escapeControls(e.what()).c_str());
        return 1;
    }
}
