#include "peers/SecureVncProxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

// Something the relay cannot pass on; a plain ScriptError is a side going away.
class ProxyError : public std::runtime_error {
public:
    explicit ProxyError(const std::string& m) : std::runtime_error(m) {}
};

// Sessions may sit idle for long (no change, no input); only stop or a close ends a read.
constexpr int kIdleMs = 24 * 3600 * 1000;
// Larger than anything an honest server or client sends here.
constexpr int64_t kMaxBody = 256 << 20;

uint16_t U16(const TBytes& b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}

int32_t S32(const TBytes& b, size_t at) {
    return int32_t(uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
                   b[at + 3]);
}

void PutS32(TBytes& b, int32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(uint32_t(v) >> s));
}

// Reads n more bytes from c onto the end of b.
void Append(TBytes& b, ScriptConn& c, int64_t n) {
    if (n < 0 || n > kMaxBody) throw ProxyError("implausible length " + std::to_string(n));
    size_t at = b.size();
    b.resize(at + size_t(n));
    c.readExact(b.data() + at, size_t(n));
}

// Cut text's body after its signed length: a negative one is the extended clipboard form,
// whose body is as long as the length's magnitude.
int64_t CutTextBody(int32_t len) {
    return len >= 0 ? int64_t(len) : -int64_t(len);
}

int VersionMinor(const std::string& v) {
    if (v.size() != 12 || v.compare(0, 4, "RFB ") != 0)
        throw ProxyError("not an RFB version message");
    return std::atoi(v.substr(8, 3).c_str());
}

// A failure reason (32-bit length and text) from server to client; ends the session.
[[noreturn]] void RelayReason(ScriptConn& srv, ScriptConn& cli, const std::string& what) {
    TBytes b;
    Append(b, srv, 4);
    Append(b, srv, S32(b, 0));
    cli.write(b);
    throw ProxyError(what + ": " + std::string(b.begin() + 4, b.end()));
}

void VncAuth(ScriptConn& srv, ScriptConn& cli) {
    cli.write(srv.read(16));
    srv.write(cli.read(16));
}

// Version answer, security, ClientInit and ServerInit pass through unchanged (inside the
// cipher on the client's side). Returns the server's bytes per pixel.
int RelayInitialisation(ScriptConn& srv, ScriptConn& cli, const std::string& serverVersion) {
    std::string answer = cli.readText(12);
    srv.writeText(answer);
    int minor = std::min(VersionMinor(serverVersion), VersionMinor(answer));
    if (minor < 7) {
        TBytes t = srv.read(4);
        cli.write(t);
        int32_t type = S32(t, 0);
        if (type == 0) RelayReason(srv, cli, "server refused the connection");
        if (type == 2) {
            VncAuth(srv, cli);
            TBytes r = srv.read(4);
            cli.write(r);
            if (S32(r, 0) != 0) throw ProxyError("authentication failed");
        } else if (type != 1) {
            throw ProxyError("security type " + std::to_string(type) + " not relayed");
        }
    } else {
        TBytes types{srv.getU8()};
        if (types[0] == 0) {
            cli.write(types);
            RelayReason(srv, cli, "server refused the connection");
        }
        Append(types, srv, types[0]);
        cli.write(types);
        uint8_t choice = cli.getU8();
        srv.putU8(choice);
        if (choice == 2)
            VncAuth(srv, cli);
        else if (choice != 1)
            throw ProxyError("security type " + std::to_string(choice) + " not relayed");
        if (choice == 2 || minor >= 8) {
            TBytes r = srv.read(4);
            cli.write(r);
            if (S32(r, 0) != 0) {
                if (minor >= 8) RelayReason(srv, cli, "authentication failed");
                throw ProxyError("authentication failed");
            }
        }
    }
    srv.write(cli.read(1));  // ClientInit
    TBytes init = srv.read(24);
    Append(init, srv, S32(init, 20));
    cli.write(init);
    return init[4] / 8;
}

// Client to server: each type byte comes twice and goes on once. Keeps bpp current with the
// client's SetPixelFormat. The server applies a new format only to updates after it, and our
// client changes format only between an update and its next request, so no update in the old
// format can still be on its way.
void RelayClient(ScriptConn& cli, ScriptConn& srv, std::atomic<int>& bpp) {
    for (;;) {
        uint8_t t = cli.getU8();
        uint8_t again = cli.getU8();
        if (again != t)
            throw ProxyError("client message type not doubled: " + std::to_string(t) + " then " +
                             std::to_string(again));
        int fixed;
        switch (t) {
            case 0:
                fixed = 19;
                break;  // SetPixelFormat
            case 2:
                fixed = 3;
                break;  // SetEncodings
            case 3:
                fixed = 9;
                break;  // FramebufferUpdateRequest
            case 4:
                fixed = 7;
                break;  // KeyEvent
            case 5:
                fixed = 5;
                break;  // PointerEvent
            case 6:
                fixed = 7;
                break;  // ClientCutText
            case 9:
                fixed = 3;
                break;  // SetServerInput
            case 10:
                fixed = 5;
                break;  // SetSW
            case 11:
                fixed = 7;
                break;  // TextChat
            case 13:
                fixed = 0;
                break;  // KeepAlive
            case 7:
                fixed = 11;
                break;  // FileTransfer
            default:
                throw ProxyError("client message type " + std::to_string(t) + " not relayed");
        }
        TBytes m{t};
        Append(m, cli, fixed);
        if (t == 0) {
            int bits = m[4];
            if (bits != 8 && bits != 16 && bits != 32)
                throw ProxyError("pixel format of " + std::to_string(bits) + " bits");
            bpp = bits / 8;
        } else if (t == 2) {
            Append(m, cli, 4 * int64_t(U16(m, 2)));
        } else if (t == 6) {
            Append(m, cli, CutTextBody(S32(m, 4)));
        } else if (t == 11) {
            Append(m, cli, std::max(0, S32(m, 4)));
        } else if (t == 7) {
            Append(m, cli, int64_t(uint32_t(S32(m, 8))));
            if (m[1] == 8) Append(m, cli, 4);  // an offer's high size word
        }
        srv.write(m);
    }
}

// The encoded data of one rectangle, read in full so that its length can go before it.
TBytes ReadBody(ScriptConn& srv, int32_t enc, int w, int h, int bpp) {
    TBytes b;
    switch (enc) {
        case 0:
            Append(b, srv, int64_t(w) * h * bpp);
            break;
        case 2:
        case 4: {
            Append(b, srv, 4 + bpp);
            int64_t n = uint32_t(S32(b, 0));
            Append(b, srv, n * (bpp + (enc == 2 ? 8 : 4)));
            break;
        }
        case 5:
            for (int ty = 0; ty < h; ty += 16)
                for (int tx = 0; tx < w; tx += 16) {
                    int tw = std::min(16, w - tx), th = std::min(16, h - ty);
                    uint8_t sub = srv.getU8();
                    b.push_back(sub);
                    if (sub & 1) {  // Raw: the other bits do not count
                        Append(b, srv, int64_t(tw) * th * bpp);
                        continue;
                    }
                    Append(b, srv, ((sub & 2) ? bpp : 0) + ((sub & 4) ? bpp : 0));
                    if (sub & 8) {
                        uint8_t n = srv.getU8();
                        b.push_back(n);
                        Append(b, srv, int64_t(n) * ((sub & 16) ? bpp + 2 : 2));
                    }
                }
            break;
        case 6:
        case 16:
            // The count covers the zlib length field as well.
            Append(b, srv, 4);
            Append(b, srv, uint32_t(S32(b, 0)));
            break;
    }
    return b;
}

void RelayUpdate(ScriptConn& srv, ScriptConn& cli, int nRects, int bpp,
                 std::atomic<uint64_t>& announced) {
    for (int i = 0; i < nRects; i++) {
        TBytes r = srv.read(12);
        int w = U16(r, 4), h = U16(r, 6);
        int32_t enc = S32(r, 8);
        int stride = (w + 7) / 8;
        switch (enc) {
            case 0:
            case 2:
            case 4:
            case 5:
            case 6:
            case 16: {
                TBytes body = ReadBody(srv, enc, w, h, bpp);
                PutS32(r, int32_t(body.size()));
                r.insert(r.end(), body.begin(), body.end());
                announced++;
                break;
            }
            case 1:  // CopyRect
                Append(r, srv, 4);
                break;
            case -224:  // LastRect
                cli.write(r);
                return;
            case -223:  // NewFBSize
            case -232:  // PointerPos
                break;
            case -239:  // RichCursor
                Append(r, srv, int64_t(w) * h * bpp + int64_t(stride) * h);
                break;
            case -240:  // XCursor
                if (w && h) Append(r, srv, 6 + 2 * int64_t(stride) * h);
                break;
            case int32_t(0xFFFE0001):  // SupportedMessages: w bytes, no length before them
                Append(r, srv, w);
                break;
            default:
                throw ProxyError("rectangle encoding " + std::to_string(enc) + " not relayed");
        }
        cli.write(r);
    }
}

// Server to client: each type byte goes on twice, rectangles get their byte counts.
void RelayServer(ScriptConn& srv, ScriptConn& cli, const std::atomic<int>& bpp,
                 std::atomic<uint64_t>& announced) {
    for (;;) {
        uint8_t t = srv.getU8();
        TBytes m{t, t};
        switch (t) {
            case 0:  // FramebufferUpdate
                Append(m, srv, 3);
                cli.write(m);
                RelayUpdate(srv, cli, U16(m, 3), bpp, announced);
                continue;
            case 1:  // SetColourMapEntries
                Append(m, srv, 5);
                Append(m, srv, 6 * int64_t(U16(m, 5)));
                break;
            case 2:   // Bell
            case 13:  // KeepAlive
                break;
            case 3:  // ServerCutText
                Append(m, srv, 7);
                Append(m, srv, CutTextBody(S32(m, 5)));
                break;
            case 11:  // TextChat
                Append(m, srv, 7);
                Append(m, srv, std::max(0, S32(m, 5)));
                break;
            case 7:  // FileTransfer; a file header announcing a file has a high size word
                Append(m, srv, 11);
                Append(m, srv, int64_t(uint32_t(S32(m, 9))));
                if (m[2] == 4 && S32(m, 5) != -1) Append(m, srv, 4);
                break;
            default:
                throw ProxyError("server message type " + std::to_string(t) + " not relayed");
        }
        cli.write(m);
    }
}

}  // namespace

TSecureVncProxy::TSecureVncProxy(std::string host, int port, SecureVncServerOptions options)
    : host_(std::move(host)), targetPort_(port), options_(std::move(options)) {
    listenFd_ = testnet::listenLoopback(port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TSecureVncProxy::~TSecureVncProxy() {
    stop_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listenFd_);
}

int TSecureVncProxy::sessions() const {
    std::lock_guard<std::mutex> g(m_);
    return accepted_;
}

std::string TSecureVncProxy::failure() const {
    std::lock_guard<std::mutex> g(m_);
    return failure_;
}

void TSecureVncProxy::note(const std::string& what) {
    std::lock_guard<std::mutex> g(m_);
    if (failure_.empty()) failure_ = what.empty() ? "relay failed" : what;
}

void TSecureVncProxy::acceptLoop() {
    while (!stop_) {
        int fd = testnet::acceptFor(listenFd_, 50);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(m_);
        fds_.push_back(fd);
        int index = accepted_++;
        threads_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void TSecureVncProxy::serve(int clientFd, int index) {
    ScriptConn cli(clientFd, index, std::make_shared<ConnRecord>(), &stop_);
    cli.readTimeoutMs = kIdleMs;
    int serverFd;
    try {
        serverFd = testnet::connectTo(host_, targetPort_);
    } catch (const std::exception& e) {
        note(e.what());
        ::shutdown(clientFd, SHUT_RDWR);
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_);
        fds_.push_back(serverFd);
        if (stop_) ::shutdown(serverFd, SHUT_RDWR);  // the destructor's shutdowns came before
    }
    ScriptConn srv(serverFd, index, std::make_shared<ConnRecord>(), &stop_);
    srv.readTimeoutMs = kIdleMs;
    auto endBoth = [&] {
        ::shutdown(clientFd, SHUT_RDWR);
        ::shutdown(serverFd, SHUT_RDWR);
    };

    std::atomic<int> bpp{4};
    try {
        std::string version = srv.readText(12);
        SecureVncServerOptions o = options_;
        o.versionMsg = version;
        RunSecureVncServer(cli, o);
        bpp = RelayInitialisation(srv, cli, version);
    } catch (const std::exception& e) {
        if (!stop_) note(e.what());
        endBoth();
        return;
    }

    // One thread per direction; each connection is read by one and written by the other.
    // Whichever side ends first shuts both sockets so that the other read returns too.
    std::thread down([&] {
        try {
            RelayServer(srv, cli, bpp, announcedRects_);
        } catch (const ProxyError& e) {
            note(std::string("server to client: ") + e.what());
        } catch (...) {
        }
        endBoth();
    });
    try {
        RelayClient(cli, srv, bpp);
    } catch (const ProxyError& e) {
        note(std::string("client to server: ") + e.what());
    } catch (...) {
    }
    endBoth();
    down.join();
}
