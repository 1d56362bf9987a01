#pragma once
// The protocol engine of one viewer connection: handshake, authentication, client messages
// and the readers of server message headers.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rfb/CapabilityList.h"
#include "rfb/DiffieHellman.h"
#include "rfb/IoHandler.h"
#include "rfb/KeysymUnicode.h"
#include "rfb/SecureVncStream.h"
#include "rfb/TcpSocket.h"

// Modifier flags passed with key and pointer events.
enum : int32_t {
    kModShiftL = 1,
    kModShiftR = 2,
    kModCtrlL = 4,
    kModCtrlR = 8,
    kModAltL = 16,
    kModAltR = 32,
    kModSuperR = 65536,
};

// RFB message types (server to client and client to server).
enum : int {
    rfbFramebufferUpdate = 0,
    rfbSetColourMapEntries = 1,
    rfbBell = 2,
    rfbServerCutText = 3,
    rfbResizeFrameBuffer = 4,
    rfbFileTransfer = 7,
    rfbTextChat = 11,
    rfbKeepAlive = 13,

    rfbSetPixelFormat = 0,
    rfbSetEncodings = 2,
    rfbFramebufferUpdateRequest = 3,
    rfbKeyEvent = 4,
    rfbPointerEvent = 5,
    rfbClientCutText = 6,
    rfbSetServerInput = 9,
    rfbSetSW = 10,
};

// The largest desktop accepted, in pixels (a 256 MiB framebuffer): eight 4K monitors in two
// rows of four (15360 x 4320) or two 8K monitors side by side fit; a server that claims more
// would have a few bytes of messages fill gigabytes.
constexpr int64_t kMaxDesktopPixels = int64_t(1) << 26;

// What the server told the connection: its version and security, its desktop (ServerInit),
// resizes, and which client messages it takes. Written only on the session thread (the one that
// runs the handshake and the receive loop), under the connection's lock; other threads read a
// copy through RfbConnection::serverInfo() or the accessors named like its fields.
struct ServerInfo {
    // Versions: what the server announced and what we answered with.
    int serverMajor = 0, serverMinor = 0;
    int clientMajor = 3, clientMinor = 3;
    // Security type 16 was chosen: the TightVNC capability lists are exchanged.
    bool protocolTightVNC = false;
    // Ours matched against the server's, present from the TightVNC handshake on.
    std::optional<CapabilityList> tunnelCaps, authCaps, serverMsgCaps, clientMsgCaps, encodingCaps;
    // Signs of an UltraVNC server: reached through a repeater, or with one of UltraVNC's
    // security types (17, 104, or MS-Logon in 3.3).
    bool viaRepeater = false;
    bool ultraSecurity = false;
    // SecureVNC version, key and cipher; empty without SecureVNC.
    std::string secureVncVersion;

    // ServerInit, and the desktop resizes since.
    std::string desktopName;
    // Texts are UTF-8 for a Unix desktop: one whose name has a colon or an at sign before any
    // parenthesis, or a Mac. A Mac is known only by what Apple's server announces (its version
    // 3.889, or one of Apple's security types), never by the name.
    bool desktopUnix = false;
    bool desktopMac = false;
    int framebufferWidth = 0, framebufferHeight = 0;
    int bitsPerPixel = 0, depth = 0, bigEndian = 0, trueColour = 0;
    int redMax = 0, greenMax = 0, blueMax = 0, redShift = 0, greenShift = 0, blueShift = 0;
    // ServerInit has been read: the handshake is over.
    bool inNormalProtocol = false;

    // libvncserver's answer to the SupportedMessages pseudo-encoding: the client message types
    // it takes, bit n of byte n/8 (least significant first).
    bool messagesListed = false;
    std::array<uint8_t, 32> clientMessages{};
};

// The header of one rectangle of a framebuffer update.
struct RectHeader {
    int x = 0, y = 0, w = 0, h = 0;
    int32_t encoding = 0;
};

// Where a CopyRect rectangle copies from.
struct CopyRectSource {
    int x = 0, y = 0;
};

class RfbConnection {
public:
    // Configures the socket and connects at once; sock belongs to the caller.
    RfbConnection(const std::string& host, int port, TcpSocket* sock);
    // Over an already open byte source (fuzzing, replays); no connect.
    explicit RfbConnection(IoHandler* io);
    ~RfbConnection();
    RfbConnection(const RfbConnection&) = delete;
    RfbConnection& operator=(const RfbConnection&) = delete;

    // Session thread.
    void connect();
    // Any thread: ends a read that blocks on the session thread.
    void close();
    bool isClosed() const { return closed_; }

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    // Null over a byte source of the second constructor.
    TcpSocket* socket() const { return sock_; }
    // The transport stream; made by connect() (or the second constructor).
    SecureVncStream* stream() const { return stream_.get(); }

    // What the server told this connection: a copy, or one field of it; any thread.
    ServerInfo serverInfo() const;
    std::string desktopName() const;
    bool desktopUnix() const;
    bool desktopMac() const;
    // Keys go out the Windows way (characters in the system's code page, the euro sign as
    // Ctrl+Alt+E) only to a server that shows it is UltraVNC on Windows; every other server gets
    // X keysyms, which standard RFB servers expect.
    bool windowsKeys() const;
    int framebufferWidth() const;
    int framebufferHeight() const;
    bool inNormalProtocol() const;
    // Changes it under the lock: the session thread, or the owner before a session runs
    // (tests, replays, fuzzers).
    void changeServerInfo(const std::function<void(ServerInfo&)>& change);

    // The partner's display name from the session's settings; any thread.
    std::string nickname() const;
    void setNickname(const std::string& nickname);

    // When the TCP connection was made (for the connection information); any thread.
    std::atomic<std::chrono::system_clock::time_point> connectedAt{};

    // Handshake, in the order the session driver calls it; session thread.
    void repeaterPreamble(const std::string& repeaterId, const std::string& pairingToken = {});
    // Runs the SecureVNC handshake (signing with clientAuthKey, PKCS#1 DER, when the server
    // asks for it); returns the server's version message, to be given to readVersionMsg.
    std::string secureVncHandshake(const Bytes& clientAuthKey);
    void readVersionMsg(const std::string& versionMsg = std::string());
    void writeVersionMsg();
    int negotiateSecurity(int bitPref);
    void authenticateNone();
    void authenticateVNC(const std::string& pw);
    int authenticateUltraVNC();
    int authenticateSCPrompt();
    void prepareDH();
    void authenticateDH(const std::string& us, const std::string& pw);
    void initCapabilities();
    void setupTunneling();
    int negotiateAuthenticationTight();
    void writeClientInit();
    void readServerInit();

    int readSecurityType(int bitPref);
    int selectSecurityType(int bitPref);
    void readSecurityResult(const std::string& authType);
    [[noreturn]] void readConnFailedReason();
    void readCapabilityList(CapabilityList& caps, int count);
    void writeInt(int32_t value);
    void readFully(Bytes& b) { stream_->readBytes(b, 0, int(b.size())); }
    void readFully(Bytes& b, int off, int len) { stream_->readBytes(b, off, len); }
    // MS-Logon's key exchange once prepareDH ran; null before.
    const DiffieHellman* diffieHellman() const { return dh_.get(); }

    // Client messages; any thread (the stream's lock keeps each whole).
    void writeSetPixelFormat(int bitsPerPixel, int depth, bool bigEndian, bool trueColour,
                             int redMax, int greenMax, int blueMax, int redShift, int greenShift,
                             int blueShift, bool greyScale);
    void writeSetEncodings(const int32_t* encs, int len);
    void writeFramebufferUpdateRequest(int x, int y, int w, int h, bool incremental);
    void writeFullUpdateRequest(bool incremental);
    void writeRawKeyEvent(uint32_t keysym, bool down);
    void writePointerEvent(int x, int y, int32_t modifiers, int pointerMask, bool isMouseButtonUp);
    void writeClientCutText(const std::string& text);
    bool sendServerInput(bool enabled);
    // UltraVNC's SetSW: show the monitor at (x, y) of the desktop.
    void sendMonitorSwitch(int x, int y);
    void writeChatMessage(const std::string& msg);
    void writeOpenChat();
    void writeCloseChat();
    void writeFinishedChat();
    void sendKeepAlive();

    // Keys and modifiers; the thread that sends input (the UI thread).
    void writeModifierKeyEvents(int32_t newModifiers);
    int keysymFix(int keysym, int32_t& meta);
    void writeKeyEvent(int keysym, int32_t metaState, bool down);
    // The modifier flags the server was last told are held down.
    int32_t modifiersDown() const { return modifiersDown_; }
    // Forgets them without telling the server (a test's fresh start).
    void forgetModifiers() { modifiersDown_ = 0; }

    // Readers; session thread.
    bool readServerMessageType(int& mt);
    // The number of rectangles that follow (0xFFFF: until LastRect).
    int readFramebufferUpdate();
    RectHeader readFramebufferUpdateRectHdr();
    // The rectangle header read last, kept also when its check failed.
    const RectHeader& lastRectHeader() const { return lastRect_; }
    CopyRectSource readCopyRect();
    std::string readServerCutText();
    int readTextChatMsg(std::string& msg);
    // Throws RfbError for a desktop above kMaxDesktopPixels.
    void setFramebufferSize(int width, int height);
    static void checkDesktopSize(int width, int height);
    // Body of a SupportedMessages rectangle (its width is the byte count).
    void readSupportedMessages(int byteCount);

    // Whether the server takes this client message without ending the session. The standard
    // messages always; the UltraVNC ones (file transfer, server input, monitor switch, chat,
    // keep-alive) only where the server showed it speaks them. A libvncserver server may only
    // show it with its first framebuffer update, so ask again after one arrived. Any thread.
    bool serverAcceptsMessage(uint8_t clientMessageType) const;
    // True once the server answered the SupportedMessages pseudo-encoding; any thread.
    bool serverListedMessages() const;

    // Wait after the repeater preamble when there is no wait for the partner (partnerWaitMs);
    // tests may shorten it.
    int preambleWaitMs = 100;
    // How long the repeater may hold us before the partner's first byte; 0: as long as it likes.
    int partnerWaitMs = 0;

private:
    static bool ultraFlavoured(const ServerInfo& info, bool encrypted);
    static bool windowsKeys(const ServerInfo& info, bool encrypted);
    void sendMessage(const Bytes& msg, int currentMsg);
    IoHandler* ioHandler() const;

    std::string host_;
    int port_ = 5900;
    TcpSocket* sock_ = nullptr;
    IoHandler* fixedIo_ = nullptr;
    std::unique_ptr<SecureVncStream> stream_;
    std::atomic<bool> closed_{false};

    // The lock of server_ and nickname_. Only the session thread writes server_ (under the
    // lock), so it reads its own writes without it.
    mutable std::mutex infoMutex_;
    ServerInfo server_;
    std::string nickname_;

    // Session thread: the rectangle being read, and MS-Logon's key exchange.
    RectHeader lastRect_;
    std::unique_ptr<DiffieHellman> dh_;
    int64_t dhServerValue_ = 0;  // the server's public value, sent with the parameters

    // The input thread's.
    std::unique_ptr<KeysymUnicode> keysyms_;
    int32_t modifiersDown_ = 0;
};
