#pragma once
// The protocol engine of one viewer connection: handshake, authentication, client messages
// and the readers of server message headers.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

class RfbConnection {
public:
    // Configures the socket and connects at once; sock belongs to the caller.
    RfbConnection(const std::string& h, int p, void* activity, TcpSocket* sock);
    // Over an already open byte source (fuzzing, replays); no connect.
    explicit RfbConnection(IoHandler* io);
    ~RfbConnection();
    RfbConnection(const RfbConnection&) = delete;
    RfbConnection& operator=(const RfbConnection&) = delete;

    void Connect();
    void Close();

    // Handshake, in the order the session driver calls it.
    void repeaterPreamble(const std::string& repeaterId);
    void readVersionMsg(const std::string& rfbver = std::string());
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
    void readFully(Bytes& b) { dsm->readBytes(b, 0, int(b.size())); }
    void readFully(Bytes& b, int off, int len) { dsm->readBytes(b, off, len); }

    // Client messages.
    void writeSetPixelFormat(int bitsPerPixel, int depth, bool bigEndian, bool trueColour,
                             int redMax, int greenMax, int blueMax, int redShift, int greenShift,
                             int blueShift, bool fGreyScale);
    void writeSetEncodings(const int32_t* encs, int len);
    void writeFramebufferUpdateRequest(int x, int y, int w, int h, bool incremental);
    void writeFullUpdateRequest(bool incremental);
    void writeRawKeyEvent(uint32_t keysym, bool down);
    void writePointerEvent(int x, int y, int32_t modifiers, int pointerMask, bool isMouseButtonUp);
    void writeClientCutText(const std::string& text);
    bool SendServerInput(bool enabled);
    void SendSW(int x, int y);
    void writeChatMessage(const std::string& msg);
    void writeOpenChat();
    void writeCloseChat();
    void writeFinishedChat();
    void SendKeepAlive();

    // Keys and modifiers.
    void writeModifierKeyEvents(int32_t newModifiers);
    int keysymFix(int keysym, int32_t& meta);
    void writeKeyEvent(int keysym, int32_t metaState, bool down);

    // Readers.
    bool readServerMessageType(int& mt);
    void readFramebufferUpdate();
    void readFramebufferUpdateRectHdr();
    void readCopyRect();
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
    // show it with its first framebuffer update, so ask again after one arrived.
    bool ServerAcceptsMessage(uint8_t clientMessageType) const;
    // True once the server answered the SupportedMessages pseudo-encoding.
    bool ServerListedMessages() const { return supportedMessagesKnown_; }

    std::string host;
    int port = 5900;
    void* activity = nullptr;
    TcpSocket* sock = nullptr;
    std::unique_ptr<SecureVncStream> dsm;
    std::unique_ptr<KeysymUnicode> Keysym_Ucs;
    std::unique_ptr<DiffieHellman> DH;
    int64_t dh_resp = 0;
    bool inNormalProtocol = false;
    int serverMajor = 0, serverMinor = 0;
    int clientMajor = 3, clientMinor = 3;
    bool protocolTightVNC = false;
    std::unique_ptr<CapabilityList> tunnelCaps, authCaps, serverMsgCaps, clientMsgCaps,
        encodingCaps;
    std::atomic<bool> closed{false};
    std::string desktopName;
    std::chrono::system_clock::time_point conn_Time;
    bool desktopUnix = false;
    bool desktopMac = false;
    int framebufferWidth = 0, framebufferHeight = 0;
    int bitsPerPixel = 0, depth = 0, bigEndian = 0, trueColour = 0;
    int redMax = 0, greenMax = 0, blueMax = 0, redShift = 0, greenShift = 0, blueShift = 0;

    int updateNRects = 0;
    int updateRectX = 0, updateRectY = 0, updateRectW = 0, updateRectH = 0;
    int32_t updateRectEncoding = 0;
    int copyRectSrcX = 0, copyRectSrcY = 0;
    int32_t oldModifiers = 0;
    std::string conn_nickName;
    std::string FChatHistory;
    bool FChatClosed = false;

    // Used by file transfer.
    std::vector<std::string> remoteDirsList, remoteDirsListInfo, remoteFilesList,
        remoteFilesListInfo, a, b;

    // Wait after the repeater preamble; tests may shorten it.
    int preambleWaitMs = 100;
    // How long the repeater may hold us before the partner's first byte; 0: as long as it likes.
    int partnerWaitMs = 0;

private:
    bool ultraFlavoured() const;
    void sendMessage(const Bytes& msg, int currentMsg);
    // Per-connection signs of what the server speaks; written on the session thread, asked
    // from the UI thread.
    std::atomic<bool> viaRepeater_{false};
    std::atomic<bool> ultraSecurity_{false};
    std::atomic<bool> supportedMessagesKnown_{false};
    std::array<std::atomic<uint8_t>, 32> clientMessagesListed_{};
    IoHandler* ioHandler() const;
    IoHandler* fixedIo_ = nullptr;
};
