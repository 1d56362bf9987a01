#include "rfb/RfbConnection.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/CodePage.h"
#include "common/Log.h"
#include "rfb/Des.h"
#include "rfb/RepeaterBlock.h"
#include "rfb/RfbError.h"

namespace {
constexpr const char* kTag = "RfbProto";

void put16(Bytes& b, size_t at, int v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// Bodies announced by a server are read in bounded pieces, so a false length cannot make us
// allocate more than what actually arrives.
std::string readBounded(SecureVncStream& stream, int64_t len) {
    std::string out;
    Bytes piece;
    while (len > 0) {
        int n = int(std::min<int64_t>(len, 65536));
        piece.clear();
        stream.readBytes(piece, 0, n);
        out.append(piece.begin(), piece.begin() + n);
        len -= n;
    }
    return out;
}

void skipBounded(SecureVncStream& stream, int64_t len) {
    Bytes piece;
    while (len > 0) {
        int n = int(std::min<int64_t>(len, 65536));
        stream.readBytes(piece, 0, n);
        len -= n;
    }
}

// Largest extended-clipboard text we inflate; more than any clipboard a person copies.
constexpr size_t kMaxClipboardInflated = 64u << 20;
}  // namespace

RfbConnection::RfbConnection(const std::string& host, int port, TcpSocket* sock)
    : host_(host), port_(port), sock_(sock) {
    logLine('d', kTag, "sock init...");
    sock_->host = host_;
    sock_->port = port_;
    logLine('d', kTag, "sock init2...");
    if (host_.find(':') != std::string::npos) sock_->ipv6 = true;
    sock_->connectTimeoutMs = 10000;
    sock_->setReadTimeout(120000);
    logLine('d', kTag, "sock init3...");
    connect();
    logLine('d', kTag, "sock connected");
    keysyms_ = std::make_unique<KeysymUnicode>(1000);
    logLine('d', kTag, "keysym_ucs created");
}

RfbConnection::RfbConnection(IoHandler* io) : fixedIo_(io) {
    stream_ = std::make_unique<SecureVncStream>();
    stream_->io = io;
    keysyms_ = std::make_unique<KeysymUnicode>(1000);
}

RfbConnection::~RfbConnection() {
    logLine('d', kTag, "rfbproto destroy...");
    keysyms_.reset();
    stream_.reset();
    logLine('d', kTag, "rfbproto destroyed");
}

IoHandler* RfbConnection::ioHandler() const {
    return fixedIo_ ? fixedIo_ : sock_;
}

// ---------------------------------------------------------------- server info

ServerInfo RfbConnection::serverInfo() const {
    std::lock_guard<std::mutex> g(infoMutex_);
    return server_;
}

std::string RfbConnection::desktopName() const {
    std::lock_guard<std::mutex> g(infoMutex_);
    return server_.desktopName;
}

bool RfbConnection::desktopUnix() const {
    std::lock_guard<std::mutex> g(infoMutex_);
    return server_.desktopUnix;
}

bool RfbConnection::desktopMac() const {
    std::lock_guard<std::mutex> g(infoMutex_);
    return server_.desktopMac;
}

bool RfbConnection::windowsKeys() const {
    std::lock_guard<std::mutex> g(infoMutex_);
    return windowsKeys(server_, stream_ && stream_->isEncrypted);
}

int RfbConnection::framebufferWidth() const {
    std::lock_guard<std::mutex> g(infoMutex_);
    return server_.framebufferWidth;
}

int RfbConnection::framebufferHeight() const {
    std::lock_guard<std::mutex> g(infoMutex_);
    return server_.framebufferHeight;
}

bool RfbConnection::inNormalProtocol() const {
    std::lock_guard<std::mutex> g(infoMutex_);
    return server_.inNormalProtocol;
}

void RfbConnection::changeServerInfo(const std::function<void(ServerInfo&)>& change) {
    std::lock_guard<std::mutex> g(infoMutex_);
    change(server_);
}

std::string RfbConnection::nickname() const {
    std::lock_guard<std::mutex> g(infoMutex_);
    return nickname_;
}

void RfbConnection::setNickname(const std::string& nickname) {
    std::lock_guard<std::mutex> g(infoMutex_);
    nickname_ = nickname;
}

// ---------------------------------------------------------------- connection

void RfbConnection::connect() {
    closed_ = false;
    changeServerInfo([](ServerInfo& s) {
        s.inNormalProtocol = false;
        s.desktopUnix = false;
        s.desktopMac = false;
        s.viaRepeater = false;
        s.ultraSecurity = false;
        s.messagesListed = false;
        s.clientMessages.fill(0);
    });
    if (fixedIo_) return;
    logLine('d', kTag, "sock connect...");
    sock_->connect();
    connectedAt = std::chrono::system_clock::now();
    logLine('d', kTag, "sock connect ok");
    logLine('d', kTag, "dsm create...");
    stream_ = std::make_unique<SecureVncStream>();
    stream_->io = sock_;
    logLine('d', kTag, "dsm created");
}

void RfbConnection::close() {
    if (closed_.exchange(true)) return;
    try {
        if (stream_) stream_->isDisconnected = true;
        if (IoHandler* io = ioHandler()) io->close();
        logLine('d', kTag, "iohandler closed");
        logLine('v', kTag, "RFB socket closed");
    } catch (...) {
    }
}

// ---------------------------------------------------------------- handshake

void RfbConnection::repeaterPreamble(const std::string& repeaterId,
                                     const std::string& pairingToken) {
    Bytes ver(12);
    readFully(ver);
    stream_->write(repeaterBlock(repeaterId, pairingToken), -1, true);
    if (partnerWaitMs > 0 && sock_) {
        // The repeater sends nothing more until the partner has come; an overall deadline that
        // ends the wait first means the same.
        bool came = false;
        try {
            came = sock_->waitForData(partnerWaitMs);
        } catch (const RfbError&) {
        }
        if (!came && sock_->connected())
            throw RfbError("The partner did not answer within " +
                           std::to_string((partnerWaitMs + 999) / 1000) +
                           " seconds (is Pelorin still running on the partner's side?)");
        if (!came) throw RfbError("The repeater closed the connection before the partner came.");
    }
    // The fixed wait gives a repeater time to pair us; once the partner's first byte is here
    // the pairing is done and the wait would only delay the picture.
    if (preambleWaitMs > 0 && partnerWaitMs <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(preambleWaitMs));
    changeServerInfo([](ServerInfo& s) { s.viaRepeater = true; });
}

std::string RfbConnection::secureVncHandshake(const Bytes& clientAuthKey) {
    stream_->clientAuthKey = clientAuthKey;
    std::string versionMsg = stream_->secureVncHandshake();
    changeServerInfo([&](ServerInfo& s) { s.secureVncVersion = stream_->version(); });
    return versionMsg;
}

void RfbConnection::readVersionMsg(const std::string& versionMsg) {
    Bytes b(12);
    if (versionMsg.empty()) {
        readFully(b);
    } else {
        b.assign(versionMsg.begin(), versionMsg.end());
        b.resize(12, 0);
    }
    auto digit = [&](int i) { return b[size_t(i)] >= '0' && b[size_t(i)] <= '9'; };
    bool ok = b[0] == 'R' && b[1] == 'F' && b[2] == 'B' && b[3] == ' ' && digit(4) && digit(5) &&
              digit(6) && b[7] == '.' && digit(8) && digit(9) && digit(10) && b[11] == 10;
    if (!ok)
        throw RfbError("Host " + host_ + " port " + std::to_string(port_) +
                       " is not an RFB server");
    const int major = (b[4] - '0') * 100 + (b[5] - '0') * 10 + (b[6] - '0');
    const int minor = (b[8] - '0') * 100 + (b[9] - '0') * 10 + (b[10] - '0');
    changeServerInfo([&](ServerInfo& s) {
        s.serverMajor = major;
        s.serverMinor = minor;
        // Apple's Screen Sharing announces a version of its own.
        if (major == 3 && minor == 889) s.desktopMac = true;
    });
    if (major < 3) throw RfbError("RFB server does not support protocol version 3");
}

void RfbConnection::writeVersionMsg() {
    const int major = 3;
    int minor;
    if (server_.serverMajor > 3 || server_.serverMinor > 7)
        minor = 8;
    else if (server_.serverMinor < 7)
        minor = 3;
    else
        minor = 7;
    changeServerInfo([&](ServerInfo& s) {
        s.clientMajor = major;
        s.clientMinor = minor;
    });
    char msg[13];
    std::snprintf(msg, sizeof msg, "RFB %03d.%03d\n", major, minor);
    stream_->write(reinterpret_cast<const uint8_t*>(msg), 0, 12, -1, true);
    changeServerInfo([](ServerInfo& s) { s.protocolTightVNC = false; });
}

int RfbConnection::negotiateSecurity(int bitPref) {
    if (server_.clientMinor < 7) return readSecurityType(bitPref);
    return selectSecurityType(bitPref);
}

int RfbConnection::readSecurityType(int bitPref) {
    int32_t t = stream_->readInt();
    if (t == -6) {
        if ((bitPref & 1) == 0) throw RfbError("Username required.");
        changeServerInfo([](ServerInfo& s) { s.ultraSecurity = true; });
        return t;
    }
    if (t == 0) readConnFailedReason();
    if (t == 1 || t == 2) return t;
    throw RfbError("Unknown security type from RFB server: " + std::to_string(t));
}

int RfbConnection::selectSecurityType(int) {
    int n = stream_->readByte();
    if (n == 0) readConnFailedReason();
    Bytes types(static_cast<size_t>(n));
    readFully(types);
    // 30 to 35 are Apple's: only a Mac offers them.
    if (std::any_of(types.begin(), types.end(), [](uint8_t t) { return t >= 30 && t <= 35; }))
        changeServerInfo([](ServerInfo& s) { s.desktopMac = true; });
    for (uint8_t t : types) {
        if (t == 16) {
            changeServerInfo([](ServerInfo& s) { s.protocolTightVNC = true; });
            stream_->write(uint8_t(16), -1, true);
            return 16;
        }
    }
    for (uint8_t t : types) {
        if (t == 1 || t == 2 || t == 17 || t == 104) {
            if (t == 17 || t == 104)
                changeServerInfo([](ServerInfo& s) { s.ultraSecurity = true; });
            stream_->write(t, -1, true);
            return t;
        }
    }
    throw RfbError("Server did not offer supported security type");
}

void RfbConnection::authenticateNone() {
    if (server_.clientMinor == 8) readSecurityResult("No authentication");
}

void RfbConnection::authenticateVNC(const std::string& pw) {
    Bytes challenge(16);
    readFully(challenge);
    Bytes response = vncAuthResponse(challenge, pw);
    stream_->write(response, -1, true);
    readSecurityResult("VNC authentication");
}

int RfbConnection::authenticateUltraVNC() {
    int32_t c = stream_->readInt();
    logLine('v', kTag, "AuthCont: " + std::to_string(c));
    if (c == -1) return selectSecurityType(0);
    return 0;
}

int RfbConnection::authenticateSCPrompt() {
    int32_t s = stream_->readInt();
    // A negative size leaves no way to find the next field.
    if (s < 0) throw RfbError("UltraVNC SCPrompt: invalid message size " + std::to_string(s));
    if (s > 1024)
        logLine('v', kTag, "UltraVNC SCPrompt invalid message size: " + std::to_string(s));
    // The first 1024 bytes are shown; the rest is read over, so the answer that follows is
    // read where the server put it.
    std::string text = readBounded(*stream_, std::min(s, 1024));
    if (s > 1024) skipBounded(*stream_, s - 1024);
    // Each byte taken as one character (Latin-1).
    std::u32string latin1;
    for (char ch : text) latin1 += char32_t(uint8_t(ch));
    std::string shown = ucs4ToUtf8(latin1);
    logLine('v', kTag, "UltraVNC SCPrompt message: " + shown);
    const uint8_t ok[4] = {1, 0, 0, 0};
    stream_->write(ok, 0, 4, -1, true);
    stream_->readInt();
    return selectSecurityType(0);
}

void RfbConnection::prepareDH() {
    int64_t gen = stream_->readLong();
    int64_t mod = stream_->readLong();
    dhServerValue_ = stream_->readLong();
    dh_ = std::make_unique<DiffieHellman>(gen, mod);
    // Degenerate values fix the shared key (a generator of 0 or 1 makes it 0 or 1), and the
    // credentials would go out under a DES key anyone can compute.
    if (mod < 65536 || gen <= 1 || gen >= mod)
        throw RfbError(
            "MS-Logon refused: the server's Diffie-Hellman values are unsafe "
            "(generator " +
            std::to_string(gen) + ", modulus " + std::to_string(mod) + ")");
    int64_t pub = dh_->createInterKey();
    stream_->write(DiffieHellman::longToBytes(pub), -1, true);
}

// MS-Logon fields: the user name (256 bytes) and the password (64 bytes), each zero-padded
// text in the system code page, enciphered with chained DES whose key and initial vector are
// the 8 bytes of the Diffie-Hellman shared key (big-endian); the classic VNC bit order of the
// key applies.
void RfbConnection::authenticateDH(const std::string& us, const std::string& pw) {
    if (!dh_) throw RfbError("MS-Logon requested without Diffie-Hellman parameters");
    dh_->createEncryptionKey(dhServerValue_);
    if (dhServerValue_ <= 1 || dhServerValue_ >= dh_->modulus())
        throw RfbError("MS-Logon refused: the server's Diffie-Hellman public value " +
                       std::to_string(dhServerValue_) + " is unsafe");
    Bytes key = DiffieHellman::longToBytes(dh_->key());
    auto field = [&](const std::string& text, size_t size) {
        std::string enc = encodeCodePage(text, systemCodePage());
        Bytes f(size, 0);
        std::memcpy(f.data(), enc.data(), std::min(enc.size(), size - 1));
        return vncDesChainEncrypt(f, key.data());
    };
    Bytes user = field(us, 256);
    Bytes pass = field(pw, 64);
    Bytes both = user;
    both.insert(both.end(), pass.begin(), pass.end());
    stream_->write(both, -1, true);
    readSecurityResult("VNC authentication");
}

void RfbConnection::initCapabilities() {
    CapabilityList auth, encodings;
    auth.add(1, "STDV", "NOAUTH__", "No authentication");
    auth.add(2, "STDV", "VNCAUTH_", "Standard VNC password authentication");
    struct Cap {
        int32_t code;
        const char* vendor;
        const char* name;
        const char* desc;
    };
    static const Cap enc[] = {
        {1, "STDV", "COPYRECT", "Standard CopyRect encoding"},
        {2, "STDV", "RRE_____", "Standard RRE encoding"},
        {4, "STDV", "CORRE___", "Standard CoRRE encoding"},
        {5, "STDV", "HEXTILE_", "Standard Hextile encoding"},
        {16, "STDV", "ZRLE____", "Standard ZRLE encoding"},
        {6, "TRDV", "ZLIB____", "Zlib encoding"},
        {7, "TGHT", "TIGHT___", "Tight encoding"},
        {-256, "TGHT", "COMPRLVL", "Compression level"},
        {-32, "TGHT", "JPEGQLVL", "JPEG quality level"},
        {-240, "TGHT", "X11CURSR", "X-style cursor shape update"},
        {-239, "TGHT", "RCHCURSR", "Rich-color cursor shape update"},
        {-232, "TGHT", "POINTPOS", "Pointer position update"},
        {-224, "TGHT", "LASTRECT", "LastRect protocol extension"},
        {-223, "TGHT", "NEWFBSIZ", "Framebuffer size change"},
        {-32767, "STDV", "KEEPALIVE", "Enable keep alive"},
        {-1063131698, "STDV", "EXTCLIPB", "Extended Clipboard"},
    };
    for (const Cap& c : enc) encodings.add(c.code, c.vendor, c.name, c.desc);
    changeServerInfo([&](ServerInfo& s) {
        s.tunnelCaps.emplace();
        s.authCaps = std::move(auth);
        s.serverMsgCaps.emplace();
        s.clientMsgCaps.emplace();
        s.encodingCaps = std::move(encodings);
    });
}

void RfbConnection::setupTunneling() {
    int32_t n = stream_->readInt();
    if (n > 0) {
        CapabilityList caps = server_.tunnelCaps.value_or(CapabilityList());
        readCapabilityList(caps, n);
        changeServerInfo([&](ServerInfo& s) { s.tunnelCaps = std::move(caps); });
        writeInt(0);
    }
}

int RfbConnection::negotiateAuthenticationTight() {
    int32_t n = stream_->readInt();
    if (n == 0) return 1;
    CapabilityList caps = server_.authCaps.value_or(CapabilityList());
    readCapabilityList(caps, n);
    changeServerInfo([&](ServerInfo& s) { s.authCaps = caps; });
    for (int i = 0; i < caps.numEnabled(); i++) {
        int32_t code = caps.getByOrder(i);
        if (code == 1 || code == 2) {
            writeInt(code);
            return code;
        }
    }
    throw RfbError("No suitable authentication scheme found");
}

void RfbConnection::readCapabilityList(CapabilityList& caps, int count) {
    // A negative count reads nothing; a huge one ends at the connection's end or time-out.
    for (int i = 0; i < count; i++) {
        int32_t code = stream_->readInt();
        Bytes vendor(4), name(8);
        readFully(vendor);
        readFully(name);
        caps.enable(CapabilityInfo(code, vendor, name));
    }
}

void RfbConnection::writeInt(int32_t value) {
    Bytes b(4);
    put32(b, 0, uint32_t(value));
    stream_->write(b, -1, true);
}

void RfbConnection::readSecurityResult(const std::string& authType) {
    int32_t r = stream_->readInt();
    switch (r) {
        case 0:
            logLine('v', kTag, authType + ": success");
            return;
        case 1:
            if (server_.clientMinor == 8) readConnFailedReason();
            throw RfbError(authType + ": failed");
        case 2:
            throw RfbError(authType + ": failed, too many tries");
        default:
            throw RfbError(authType + ": unknown result " + std::to_string(r));
    }
}

void RfbConnection::readConnFailedReason() {
    int32_t len = stream_->readInt();
    // A reason is a line of text; cap what we keep so a hostile length cannot exhaust memory.
    constexpr int32_t kMaxReason = 65536;
    std::string bytes = readBounded(*stream_, std::clamp(len, 0, kMaxReason));
    std::string reason = decodeRemoteText(bytes, server_.desktopUnix);
    // An empty reason would leave the user with no explanation at all.
    if (reason.empty()) reason = "The server refused the connection without giving a reason";
    logLine('v', kTag, "connfailed: " + reason);
    throw RfbError(reason);
}

void RfbConnection::writeClientInit() {
    stream_->write(uint8_t(0), -1, true);
}

void RfbConnection::readServerInit() {
    // Read into a copy and published at the end, so other threads see all of it or none.
    ServerInfo info = server_;
    info.framebufferWidth = stream_->readUnsignedShort();
    info.framebufferHeight = stream_->readUnsignedShort();
    checkDesktopSize(info.framebufferWidth, info.framebufferHeight);
    info.bitsPerPixel = stream_->readByte();
    info.depth = stream_->readByte();
    info.bigEndian = stream_->readByte();
    info.trueColour = stream_->readByte();
    info.redMax = stream_->readUnsignedShort();
    info.greenMax = stream_->readUnsignedShort();
    info.blueMax = stream_->readUnsignedShort();
    info.redShift = stream_->readByte();
    info.greenShift = stream_->readByte();
    info.blueShift = stream_->readByte();
    Bytes pad(3);
    readFully(pad);
    int32_t nameLen = stream_->readInt();
    // Desktop names are short; a longer announcement is read over and cut.
    constexpr int32_t kMaxName = 4096;
    if (nameLen < 0) throw RfbError("Invalid desktop name length " + std::to_string(nameLen));
    std::string raw = readBounded(*stream_, std::min(nameLen, kMaxName));
    if (nameLen > kMaxName) skipBounded(*stream_, nameLen - kMaxName);
    info.desktopName = decodeCodePage(raw, systemCodePage());

    std::string head = info.desktopName;
    size_t paren = head.find('(');
    if (paren != std::string::npos) {
        head = head.substr(0, paren + 1);
        size_t a = head.find_first_not_of(' ');
        size_t z = head.find_last_not_of(' ');
        head = a == std::string::npos ? std::string() : head.substr(a, z - a + 1);
    }
    if (head.find(':') != std::string::npos || head.find('@') != std::string::npos ||
        info.desktopMac)
        info.desktopUnix = true;
    if (info.desktopUnix && isValidUtf8(raw)) info.desktopName = raw;

    if (info.protocolTightVNC) {
        int nServer = stream_->readUnsignedShort();
        int nClient = stream_->readUnsignedShort();
        int nEnc = stream_->readUnsignedShort();
        stream_->readUnsignedShort();
        for (auto [list, count] :
             {std::pair{&info.serverMsgCaps, nServer}, std::pair{&info.clientMsgCaps, nClient},
              std::pair{&info.encodingCaps, nEnc}}) {
            if (!*list) list->emplace();
            readCapabilityList(**list, count);
        }
    }
    info.inNormalProtocol = true;
    std::lock_guard<std::mutex> g(infoMutex_);
    server_ = std::move(info);
}

// ---------------------------------------------------------------- client messages

void RfbConnection::sendMessage(const Bytes& msg, int currentMsg) {
    stream_->write(msg, currentMsg, true);
}

void RfbConnection::writeSetPixelFormat(int bpp, int dep, bool bigEnd, bool trueCol, int rMax,
                                        int gMax, int bMax, int rShift, int gShift, int bShift,
                                        bool greyScale) {
    Bytes b(20, 0);
    b[0] = rfbSetPixelFormat;
    b[4] = uint8_t(bpp);
    b[5] = uint8_t(dep);
    b[6] = bigEnd ? 1 : 0;
    b[7] = trueCol ? 1 : 0;
    put16(b, 8, rMax);
    put16(b, 10, gMax);
    put16(b, 12, bMax);
    b[14] = uint8_t(rShift);
    b[15] = uint8_t(gShift);
    b[16] = uint8_t(bShift);
    b[17] = greyScale ? 1 : 0;
    sendMessage(b, rfbSetPixelFormat);
}

void RfbConnection::writeSetEncodings(const int32_t* encs, int len) {
    Bytes b(4 + 4 * size_t(len), 0);
    b[0] = rfbSetEncodings;
    put16(b, 2, len);
    for (int i = 0; i < len; i++) put32(b, 4 + 4 * size_t(i), uint32_t(encs[i]));
    sendMessage(b, rfbSetEncodings);
}

void RfbConnection::writeFramebufferUpdateRequest(int x, int y, int w, int h, bool incremental) {
    // In encrypted mode the doubled type byte is part of the buffer itself.
    size_t o = stream_->isEncrypted ? 1 : 0;
    Bytes b(10 + o, 0);
    b[0] = rfbFramebufferUpdateRequest;
    b[o] = rfbFramebufferUpdateRequest;
    b[o + 1] = incremental ? 1 : 0;
    put16(b, o + 2, x);
    put16(b, o + 4, y);
    put16(b, o + 6, w);
    put16(b, o + 8, h);
    sendMessage(b, -1);
}

void RfbConnection::writeFullUpdateRequest(bool incremental) {
    int w, h;
    {
        std::lock_guard<std::mutex> g(infoMutex_);
        w = server_.framebufferWidth;
        h = server_.framebufferHeight;
    }
    writeFramebufferUpdateRequest(0, 0, w, h, incremental);
}

void RfbConnection::writeRawKeyEvent(uint32_t keysym, bool down) {
    size_t o = stream_->isEncrypted ? 1 : 0;
    Bytes b(8 + o, 0);
    b[0] = rfbKeyEvent;
    b[o] = rfbKeyEvent;
    b[o + 1] = down ? 1 : 0;
    put32(b, o + 4, keysym);
    sendMessage(b, -1);
}

void RfbConnection::writePointerEvent(int x, int y, int32_t modifiers, int pointerMask,
                                      bool isMouseButtonUp) {
    writeModifierKeyEvents(modifiers);
    size_t o = stream_->isEncrypted ? 1 : 0;
    Bytes b(6 + o, 0);
    b[0] = rfbPointerEvent;
    b[o] = rfbPointerEvent;
    b[o + 1] = uint8_t(pointerMask);
    put16(b, o + 2, std::clamp(x, 0, 65535));
    put16(b, o + 4, std::clamp(y, 0, 65535));
    sendMessage(b, -1);
    if (pointerMask == 0 && isMouseButtonUp) writeModifierKeyEvents(0);
}

void RfbConnection::writeClientCutText(const std::string& text) {
    std::string t;
    t.reserve(text.size());
    for (char c : text)
        if (c != '\r') t += c;
    std::string bytes = encodeRemoteText(t, desktopUnix());
    Bytes b(8 + bytes.size(), 0);
    b[0] = rfbClientCutText;
    put32(b, 4, uint32_t(bytes.size()));
    std::memcpy(b.data() + 8, bytes.data(), bytes.size());
    sendMessage(b, rfbClientCutText);
}

bool RfbConnection::sendServerInput(bool enabled) {
    Bytes b(4, 0);
    b[0] = rfbSetServerInput;
    b[1] = enabled ? 0 : 1;
    sendMessage(b, rfbSetServerInput);
    return true;
}

void RfbConnection::sendMonitorSwitch(int x, int y) {
    Bytes b(6, 0);
    b[0] = rfbSetSW;
    put16(b, 2, x);
    put16(b, 4, y);
    sendMessage(b, rfbSetSW);
}

namespace {
// libvncserver drops a client whose chat message is 4096 bytes or longer.
constexpr size_t kMaxChatBytes = 4095;

// How many bytes from `from` on, at most max, end between two characters (the code pages
// used for Windows desktops have one byte per character).
size_t charBoundary(const std::string& bytes, size_t from, size_t max, bool utf8) {
    if (bytes.size() - from <= max) return bytes.size() - from;
    size_t n = max;
    if (utf8)
        while (n > 0 && (uint8_t(bytes[from + n]) & 0xC0) == 0x80) n--;
    return n > 0 ? n : max;
}

// Drops a UTF-8 character that a cut left incomplete at the end.
void trimPartialUtf8(std::string& s) {
    size_t i = s.size();
    while (i > 0 && s.size() - i < 4 && (uint8_t(s[i - 1]) & 0xC0) == 0x80) i--;
    if (i == 0) return;
    uint8_t lead = uint8_t(s[i - 1]);
    size_t len = lead < 0x80             ? 1
                 : (lead & 0xE0) == 0xC0 ? 2
                 : (lead & 0xF0) == 0xE0 ? 3
                 : (lead & 0xF8) == 0xF0 ? 4
                                         : 1;
    if (s.size() - (i - 1) < len) s.resize(i - 1);
}
}  // namespace

void RfbConnection::writeChatMessage(const std::string& msg) {
    // A text longer than a message may be goes as several, each cut between characters; a
    // line keeps its line feed on every piece so each arrives as a line of its own.
    const bool utf8 = desktopUnix();
    std::string bytes = encodeRemoteText(msg, utf8);
    bool line = !bytes.empty() && bytes.back() == '\n';
    if (line) bytes.pop_back();
    const size_t room = kMaxChatBytes - (line ? 1 : 0);
    size_t at = 0;
    do {
        size_t n = charBoundary(bytes, at, room, utf8);
        std::string piece = bytes.substr(at, n) + (line ? "\n" : "");
        at += n;
        Bytes b(8 + piece.size(), 0);
        b[0] = rfbTextChat;
        put32(b, 4, uint32_t(piece.size()));
        std::memcpy(b.data() + 8, piece.data(), piece.size());
        sendMessage(b, rfbTextChat);
    } while (at < bytes.size());
}

static Bytes chatControl(int32_t code) {
    Bytes b(8, 0);
    b[0] = rfbTextChat;
    put32(b, 4, uint32_t(code));
    return b;
}

void RfbConnection::writeOpenChat() {
    sendMessage(chatControl(-1), rfbTextChat);
}
void RfbConnection::writeCloseChat() {
    sendMessage(chatControl(-2), rfbTextChat);
}
void RfbConnection::writeFinishedChat() {
    sendMessage(chatControl(-3), rfbTextChat);
}

void RfbConnection::sendKeepAlive() {
    sendMessage(Bytes{uint8_t(rfbKeepAlive)}, rfbKeepAlive);
}

// ---------------------------------------------------------------- keys

namespace {
struct ModifierKey {
    int32_t flag;
    uint32_t keysym;
};
// In the order they are sent.
constexpr ModifierKey kModifierKeys[] = {
    {kModCtrlL, 0xFFE3}, {kModCtrlR, 0xFFE4}, {kModShiftL, 0xFFE1}, {kModShiftR, 0xFFE2},
    {kModAltL, 0xFFE9},  {kModAltR, 0xFFEA},  {kModSuperR, 0xFFEC}};

int32_t modifierFlagOf(int keysym) {
    for (const ModifierKey& m : kModifierKeys)
        if (int(m.keysym) == keysym) return m.flag;
    return 0;
}
}  // namespace

void RfbConnection::writeModifierKeyEvents(int32_t newModifiers) {
    for (const ModifierKey& m : kModifierKeys) {
        if ((modifiersDown_ & m.flag) != (newModifiers & m.flag))
            writeRawKeyEvent(m.keysym, (newModifiers & m.flag) != 0);
    }
    modifiersDown_ = newModifiers;
}

int RfbConnection::keysymFix(int keysym, int32_t& meta) {
    if (keysym == 8364 && windowsKeys()) {
        meta = kModCtrlL | kModAltL;
        return systemCodePage() == 1250 ? 117 : 101;
    }
    return keysym;
}

void RfbConnection::writeKeyEvent(int keysym, int32_t metaState, bool down) {
    int32_t meta = metaState;
    int k = keysymFix(keysym, meta);
    if (down) {
        writeModifierKeyEvents(meta);
        switch (k) {
            case 0xFFE3:
            case 0xFFE4:
            case 0xFFE1:
            case 0xFFE2:
            case 0xFFE7:
            case 0xFFE9:
            case 0xFFEA:
            case 0xFFEC:
                k = 0;
                break;
            default:
                break;
        }
    }
    if (!down) {
        // A modifier went down through the flags; its own release lets it up once, and the
        // flags must know, or the next change would release it a second time.
        const int32_t flag = modifierFlagOf(k);
        if (flag != 0) {
            if (!(modifiersDown_ & flag)) k = 0;
            modifiersDown_ &= ~flag;
        }
    }
    if (k != 0)
        writeRawKeyEvent(
            uint32_t(windowsKeys() ? keysyms_->ucsToKeysym(k) : keysyms_->ucsToKeysymX11(k)), down);
    if (!down && meta == 0) writeModifierKeyEvents(0);
}

// ---------------------------------------------------------------- readers

bool RfbConnection::readServerMessageType(int& mt) {
    int first = 0;
    if (!stream_->readUnsignedByte(first)) return false;
    if (stream_->isEncrypted) {
        int second = stream_->readByte();
        if (first != second)
            throw RfbError("msgType(" + std::to_string(first) + ") and " + "dsm msgType(" +
                           std::to_string(second) + ") not same:");
    }
    mt = first;
    return true;
}

int RfbConnection::readFramebufferUpdate() {
    stream_->readByte();
    return stream_->readUnsignedShort();
}

RectHeader RfbConnection::readFramebufferUpdateRectHdr() {
    RectHeader& r = lastRect_;
    r = RectHeader();
    r.x = stream_->readUnsignedShort();
    r.y = stream_->readUnsignedShort();
    r.w = stream_->readUnsignedShort();
    r.h = stream_->readUnsignedShort();
    r.encoding = stream_->readInt();
    bool checked = (r.encoding >= 0 && r.encoding <= 255) || r.encoding == -232;
    if (checked && (r.x + r.w > server_.framebufferWidth || r.y + r.h > server_.framebufferHeight))
        throw RfbError("Framebuffer update rectangle too large: =" + std::to_string(r.w) + "x" +
                       std::to_string(r.h) + " at (" + std::to_string(r.x) + "," +
                       std::to_string(r.y) + ")");
    return r;
}

CopyRectSource RfbConnection::readCopyRect() {
    CopyRectSource src;
    src.x = stream_->readUnsignedShort();
    src.y = stream_->readUnsignedShort();
    return src;
}

std::string RfbConnection::readServerCutText() {
    Bytes pad(3);
    readFully(pad);
    int32_t len = stream_->readInt();
    if (len >= 0) {
        std::string bytes = readBounded(*stream_, std::min<int64_t>(len, kMaxClipboardInflated));
        if (len > int64_t(kMaxClipboardInflated))
            skipBounded(*stream_, len - int64_t(kMaxClipboardInflated));
        return decodeRemoteText(bytes, server_.desktopUnix);
    }
    // Extended form: 4 flag bytes and the body. A length too short to hold the flags is read
    // over as announced, so the next message starts where the server put it.
    const int64_t total = -int64_t(len);
    if (total < 4) {
        skipBounded(*stream_, total);
        return std::string();
    }
    const int64_t body = total - 4;
    uint32_t flags = uint32_t(stream_->readInt());
    if (!(flags >= 0x10000000u && flags <= 0x10FFFFFFu && (flags & 1))) {
        skipBounded(*stream_, body);
        return std::string();
    }
    // The body is inflated piece by piece as it arrives, and only up to the text at its head;
    // the rest, or all of it after an error, is read over. So what it costs follows what is
    // actually sent and stays under the cut-text cap, whatever length is announced.
    auto textSize = [](const std::string& o) {
        return (uint32_t(uint8_t(o[0])) << 24) | (uint32_t(uint8_t(o[1])) << 16) |
               (uint32_t(uint8_t(o[2])) << 8) | uint8_t(o[3]);
    };
    std::string out, error;
    bool finished = false;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) error = "inflateInit failed";
    // Ended also when reading the body fails.
    struct End {
        z_stream& stream;
        ~End() { inflateEnd(&stream); }
    } end{zs};
    Bytes piece;
    char buf[16384];
    for (int64_t left = body; left > 0;) {
        int n = int(std::min<int64_t>(left, 65536));
        stream_->readBytes(piece, 0, n);
        left -= n;
        if (finished || !error.empty()) continue;
        zs.next_in = piece.data();
        zs.avail_in = uInt(n);
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            int rc = inflate(&zs, Z_NO_FLUSH);
            size_t produced = sizeof buf - zs.avail_out;
            out.append(buf, produced);
            if (rc == Z_STREAM_END) {
                finished = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                error = zs.msg ? zs.msg : "inflate error " + std::to_string(rc);
            } else if (out.size() >= 4 && out.size() >= size_t(textSize(out)) + 4) {
                // Only the text format at the head of the stream is wanted.
                finished = true;
            } else if (out.size() > kMaxClipboardInflated) {
                error = "extended clipboard text too large";
            } else if (produced == 0 && rc == Z_BUF_ERROR) {
                break;  // wants the next piece
            }
        } while (!finished && error.empty() && (zs.avail_in > 0 || zs.avail_out == 0));
    }
    if (error.empty() && out.size() < 4) error = "extended clipboard data too short";
    uint32_t size = error.empty() ? textSize(out) : 0;
    if (error.empty() && (size == 0 || out.size() < size_t(size) + 4))
        error = "extended clipboard text truncated";
    if (!error.empty()) {
        logLine('e', kTag, error);
        return std::string();
    }
    std::string utf8 = out.substr(4, size - 1);
    size_t pos = 0;
    while ((pos = utf8.find("\r\r\n", pos)) != std::string::npos) {
        utf8.replace(pos, 3, "\r\n");
        pos += 2;
    }
    return utf8;
}

int RfbConnection::readTextChatMsg(std::string& msg) {
    Bytes pad(3);
    readFully(pad);
    int32_t n = stream_->readInt();
    msg.clear();
    if (n <= 0) return n;
    // What a chat message may hold is kept, cut between characters; the rest is read over in
    // pieces, so a false length costs no memory and the stream stays in step.
    const int64_t keep = kMaxChatBytes + 1;  // the most an UltraVNC peer sends
    std::string bytes = readBounded(*stream_, std::min<int64_t>(n, keep));
    if (n > keep) {
        skipBounded(*stream_, n - keep);
        if (server_.desktopUnix) trimPartialUtf8(bytes);
    }
    msg = decodeRemoteText(bytes, server_.desktopUnix);
    return n;
}

void RfbConnection::checkDesktopSize(int width, int height) {
    if (int64_t(width) * height > kMaxDesktopPixels)
        throw RfbError("The server's desktop of " + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels is larger than this viewer supports (" +
                       std::to_string(kMaxDesktopPixels) + " pixels at most)");
}

void RfbConnection::readSupportedMessages(int byteCount) {
    // Two 256-bit maps, client-to-server first, bit n of byte n/8 (least significant first).
    Bytes body;
    if (byteCount > 0) readFully(body, 0, byteCount);
    changeServerInfo([&](ServerInfo& s) {
        for (size_t i = 0; i < s.clientMessages.size(); i++)
            s.clientMessages[i] = i < body.size() ? body[i] : 0;
        s.messagesListed = true;
    });
    logLine('v', kTag, "server listed its supported messages");
}

// The versions UltraVNC servers announce.
static bool ultraVersion(int major, int minor) {
    return major == 3 && (minor == 4 || minor == 6 || minor == 14 || minor == 16);
}

bool RfbConnection::ultraFlavoured(const ServerInfo& info, bool encrypted) {
    // Or reached with one of UltraVNC's security types, its SecureVNC plug-in or its repeater.
    return ultraVersion(info.serverMajor, info.serverMinor) || info.ultraSecurity ||
           info.viaRepeater || encrypted;
}

bool RfbConnection::windowsKeys(const ServerInfo& info, bool encrypted) {
    // libvncserver's answer (x11vnc, also with UltraVNC's file-transfer version) or a Unix
    // desktop's name rule it out; UltraVNC's signs, or its "COMPUTER ( address )" name, say yes.
    if (info.desktopUnix || info.messagesListed) return false;
    const std::string& name = info.desktopName;
    const size_t open = name.find('(');
    const bool addressInParentheses =
        open != std::string::npos && open > 0 && name.find(')', open) != std::string::npos;
    return ultraFlavoured(info, encrypted) || addressInParentheses;
}

bool RfbConnection::serverAcceptsMessage(uint8_t type) const {
    if (type <= rfbClientCutText) return true;
    bool ultraMessage = type == rfbFileTransfer || type == rfbSetServerInput || type == rfbSetSW ||
                        type == rfbTextChat || type == rfbKeepAlive;
    std::lock_guard<std::mutex> g(infoMutex_);
    const ServerInfo& info = server_;
    if (!info.messagesListed)
        return ultraMessage && ultraFlavoured(info, stream_ && stream_->isEncrypted);
    // A libvncserver server: it lists file transfer even when it is switched off, and then
    // drops a client that sends it; only the version it announces with file transfer on
    // (3.6, as x11vnc -ultrafilexfer) tells. It reads server input, monitor switch and chat
    // whatever its settings, though its list leaves them out.
    if (type == rfbFileTransfer) return ultraVersion(info.serverMajor, info.serverMinor);
    if (type == rfbSetServerInput || type == rfbSetSW || type == rfbTextChat) return true;
    return (info.clientMessages[type / 8] >> (type % 8)) & 1;
}

bool RfbConnection::serverListedMessages() const {
    std::lock_guard<std::mutex> g(infoMutex_);
    return server_.messagesListed;
}

void RfbConnection::setFramebufferSize(int width, int height) {
    checkDesktopSize(width, height);
    changeServerInfo([&](ServerInfo& s) {
        s.framebufferWidth = width;
        s.framebufferHeight = height;
    });
}
