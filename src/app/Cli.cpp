#include "app/Cli.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/Log.h"
#include "rfb/Handshake.h"
#include "rfb/RfbError.h"

std::string CliUsage() {
    return "usage: pelorin [view|probe|snapshot] HOST[:PORT] [OUT.png] [options]\n"
           "       pelorin files HOST[:PORT] ls [DIR] | get REMOTE LOCAL | put LOCAL REMOTE |\n"
           "                     mkdir DIR | rm PATH | mv OLD NEW   [options]\n"
           "  --password P      VNC password\n"
           "  --user U          user name (MS-Logon)\n"
           "  --repeater-id N   connect through a repeater under this ID\n"
           "  --securevnc       SecureVNC stream encryption\n"
           "  --client-key F    SecureVNC client-authentication key (PKCS#1 DER)\n"
           "  --encoding N      preferred encoding number\n"
           "  --color C         C24bit|C256|C64|C8|C4|C2 (default C24bit)\n"
           "  --timeout S       connect and read time-out in seconds\n"
           "  -v                verbose log to standard error (-vv for debug)\n";
}

bool SplitHostPort(const std::string& text, std::string& host, int& port) {
    if (text.empty()) return false;
    std::string portText;
    if (text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            portText = text.substr(close + 2);
        }
    } else {
        size_t first = text.find(':');
        if (first != std::string::npos && text.find(':', first + 1) == std::string::npos) {
            host = text.substr(0, first);
            portText = text.substr(first + 1);
        } else {
            host = text;  // a name, an IPv4 address or a bare IPv6 literal
        }
    }
    if (host.empty()) return false;
    if (!portText.empty()) {
        try {
            size_t used = 0;
            int p = std::stoi(portText, &used);
            if (used != portText.size() || p <= 0 || p > 65535) return false;
            port = p;
        } catch (...) {
            return false;
        }
    }
    return true;
}

bool ParseCliOptions(const std::vector<std::string>& args, CliOptions& o, std::string& error) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = "missing value for " + a;
                return false;
            }
            out = args[++i];
            return true;
        };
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
        if (a == "--password") {
            if (!value(o.password)) return false;
        } else if (a == "--user") {
            if (!value(o.user)) return false;
        } else if (a == "--repeater-id") {
            if (!value(o.repeaterId)) return false;
        } else if (a == "--securevnc") {
            o.secureVnc = true;
        } else if (a == "--client-key") {
            if (!value(o.clientKeyFile)) return false;
        } else if (a == "--encoding") {
            if (!number(o.encoding)) return false;
        } else if (a == "--color") {
            if (!value(o.color)) return false;
            static const char* ok[] = {"C24bit", "C256", "C64", "C8", "C4", "C2"};
            bool found = false;
            for (auto* c : ok) found = found || o.color == c;
            if (!found) {
                error = "unknown colour model: " + o.color;
                return false;
            }
        } else if (a == "--timeout") {
            if (!number(o.timeoutSec)) return false;
            if (o.timeoutSec <= 0) {
                error = "the time-out must be positive";
                return false;
            }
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
    if (!positional.empty() && (positional[0] == "view" || positional[0] == "probe" ||
                                positional[0] == "snapshot" || positional[0] == "files")) {
        o.command = positional[0];
        positional.erase(positional.begin());
    }
    if (o.command.empty()) {
        error = "no command given";
        return false;
    }
    if (positional.empty()) {
        error = "no host given";
        return false;
    }
    if (!SplitHostPort(positional[0], o.host, o.port)) {
        error = "invalid host or port: " + positional[0];
        return false;
    }
    if (o.command == "snapshot") {
        if (positional.size() < 2) {
            error = "no output file given";
            return false;
        }
        o.output = positional[1];
        positional.erase(positional.begin());
    }
    if (o.command == "files") {
        o.args.assign(positional.begin() + 1, positional.end());
        positional.resize(1);
    }
    if (positional.size() > 1) {
        error = "unexpected argument: " + positional[1];
        return false;
    }
    if (!o.clientKeyFile.empty()) {
        std::ifstream f(o.clientKeyFile, std::ios::binary);
        if (!f) {
            error = "cannot read the client key file " + o.clientKeyFile;
            return false;
        }
        o.clientKey.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return true;
}

namespace {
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

int RunProbe(const CliOptions& o) {
    try {
        TcpSocket sock;
        if (o.timeoutSec > 0) sock.connectTimeoutMs = o.timeoutSec * 1000;
        TRfbProto rfb(o.host, o.port, nullptr, &sock);
        if (o.timeoutSec > 0) sock.setReadTimeout(o.timeoutSec * 1000);
        RfbConnectOptions co;
        co.password = o.password;
        co.userName = o.user;
        co.repeaterId = o.repeaterId;
        co.secureVnc = o.secureVnc;
        co.clientAuthKey = o.clientKey;
        if (o.timeoutSec > 0) co.readTimeoutMs = o.timeoutSec * 1000;
        HandshakeResult r = RunHandshake(rfb, co);
        std::printf("Protocol version: %d.%d (server %d.%d)\n", rfb.clientMajor, rfb.clientMinor,
                    rfb.serverMajor, rfb.serverMinor);
        std::printf("Security type: %d (%s)\n", r.securityType,
                    securityName(r.securityType).c_str());
        if (r.authMethod != r.securityType)
            std::printf("Authentication: %d (%s)\n", r.authMethod,
                        securityName(r.authMethod).c_str());
        if (o.secureVnc) std::printf("SecureVNC: %s\n", rfb.dsm->version.c_str());
        std::printf("Desktop name: %s\n", rfb.desktopName.c_str());
        std::printf("Framebuffer: %dx%d\n", rfb.framebufferWidth, rfb.framebufferHeight);
        std::printf(
            "Pixel format: %d bpp, depth %d, %s, %s, red %d<<%d, green %d<<%d, blue %d<<%d\n",
            rfb.bitsPerPixel, rfb.depth, rfb.bigEndian ? "big-endian" : "little-endian",
            rfb.trueColour ? "true colour" : "colour map", rfb.redMax, rfb.redShift, rfb.greenMax,
            rfb.greenShift, rfb.blueMax, rfb.blueShift);
        std::fflush(stdout);
        rfb.Close();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
