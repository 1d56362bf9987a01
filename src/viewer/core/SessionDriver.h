#pragma once
// The session driver of one viewer: connect, protocol initialisation, the receive loop with its
// update-request policy, the rectangle decoders and the framebuffer they draw into. The whole
// session runs on one thread of its own; the viewer is reached only through SessionHost.
#include <zlib.h>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rfb/RfbConnection.h"
#include "viewer/core/Clock.h"
#include "viewer/core/ColorModel.h"
#include "viewer/core/ConnectionSettings.h"
#include "viewer/core/Framebuffer.h"
#include "viewer/core/SessionHost.h"
#include "viewer/core/ZlibInStream.h"

// RFB encodings and pseudo-encodings the driver offers or understands.
enum : int32_t {
    rfbEncodingRaw = 0,
    rfbEncodingCopyRect = 1,
    rfbEncodingRRE = 2,
    rfbEncodingCoRRE = 4,
    rfbEncodingHextile = 5,
    rfbEncodingZlib = 6,
    rfbEncodingTight = 7,
    rfbEncodingZRLE = 16,
    rfbEncodingCompressLevel0 = -256,
    rfbEncodingQualityLevel0 = -32,
    rfbEncodingXCursor = -240,
    rfbEncodingRichCursor = -239,
    rfbEncodingPointerPos = -232,
    rfbEncodingLastRect = -224,
    rfbEncodingNewFBSize = -223,
    rfbEncodingExtendedClipboard = int32_t(0xC0A1E5CE),
    // libvncserver's: the server answers with the message types it takes.
    rfbEncodingSupportedMessages = int32_t(0xFFFE0001),
};

// Framebuffers up to this size (a 4K desktop) are mapped before the first update.
constexpr uint64_t kPrefaultMaxBytes = 40ull << 20;

// The largest ZRLE body the decoder accepts.
constexpr int32_t kZrleMaxCompressed = 67108864;

// First sizing of the viewer window: the client area for a framebuffer on a screen.
struct InitialWindowSize {
    int dx = 0, dy = 0;  // framebuffer view; the client area is dx x (dy + margin)
    int margin = 0, borderH = 0, borderW = 0;
};
InitialWindowSize ComputeInitialWindowSize(const ViewerWindowMetrics& m, int fbW, int fbH,
                                           int scaleMode);

// Halves away from zero.
inline int64_t RoundHalfAwayInt(double v) {
    return int64_t(v < 0 ? v - 0.5 : v + 0.5);
}

class SessionDriver {
public:
    SessionDriver(SessionHost* activity, TcpSocket* sock, Clock& clock = Clock::system());
    ~SessionDriver();
    SessionDriver(const SessionDriver&) = delete;
    SessionDriver& operator=(const SessionDriver&) = delete;

    // UI thread.
    void initializeVncCanvas(ConnectionSettings* conn);
    void closeConnection(bool tcp);
    void setColorModel(ColorModel model);
    bool isColorModel(ColorModel model);
    ColorModel colorModelInForce();
    // The framebuffer size as the viewer last applied it; any thread.
    QSize framebufferSize() const;
    // An update request for the whole framebuffer of framebufferSize(); UI thread.
    void requestUpdate(bool incremental);
    bool isFileTransfer();
    void sendKeepAlive();
    void vncStatusRefresh();
    void reDraw();
    void disableRepaints() { repaintsEnabled = false; }
    void enableRepaints() { repaintsEnabled = true; }
    // The connection text; shown in the information box when show is set.
    std::string showConnectionInfo(bool show, bool show_host);
    static std::string getEncoding(int encoding);

    // Session thread (public for the headless runners, the fuzzer and tests).
    void connectAndAuthenticate(const std::string& us, const std::string& pw);
    void doProtocolInitialisation();
    void updateFramebufferSize();
    // Sends the pending model's pixel format; false when none was pending.
    bool setPixelFormat();
    void setEncodings(bool autoSelectOnly);
    void processNormalProtocol();

    // The remote cursor shape (ARGB, transparent outside its mask; a null image while the
    // server hides the cursor) and its hot spot; false while no shape came. Any thread.
    bool cursorShape(QImage& shape, QPoint& hotSpot);
    std::atomic<int> cursorShapes{0};  // shapes received
    static constexpr int kMaxCursorSize = 512;

    // Decoders; session thread, called from the receive loop only.
    void handleRawRect(int x, int y, int w, int h, bool paint = true);
    void handleCopyRect(int x, int y, int w, int h);
    void handleRRERect(int x, int y, int w, int h, bool CoRRE);
    void handleHextileRect(int x, int y, int w, int h);
    void handleZlibRect(int x, int y, int w, int h);
    void handleZRLERect(int x, int y, int w, int h);

    // The update bracket: the framebuffer lock, taken only while the session is wanted and the
    // viewer exists. Painting takes the same lock, so it never sees a half-written block.
    bool frmLayoutBeginUpdate(uint32_t*& pixels);
    void frmLayoutEndUpdate(uint32_t*& pixels);
    // Held by whoever paints or copies the framebuffer, and around replacing it.
    std::mutex& framebufferLock() { return fbMutex_; }
    // The session thread has finished (it may still have to be joined).
    bool sessionEnded() const { return threadDone_; }

    static uint32_t jc2dc(uint32_t cl) { return (cl & 0x00FFFFFF) | 0xFF000000u; }
    static uint32_t i2dc(uint32_t r, uint32_t g, uint32_t b) {
        return 0xFF000000u | (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
    }
    // Raw rows per update block for a row of rowBytes with the given ring-buffer size.
    static int rawRowsPerBlock(int rowBytes, int h, int ringSize);
    // Upper bound for the length announced before an encrypted rectangle.
    static int64_t maxAnnouncedLength(int fbW, int fbH);

    bool LOCAL_LOGV = true;
    SessionHost* activity = nullptr;
    SessionHost* ScrollBox = nullptr;
    TcpSocket* sock = nullptr;
    std::thread aTask;
    std::unique_ptr<VncStatusWindow> pd;
    std::string vncStatus;
    std::atomic<bool> FImageChanged{false};
    std::atomic<bool> FImageResized{false};
    std::atomic<int> pointerMask{0};
    std::atomic<int> mouseX{0}, mouseY{0};
    int DisplayWidth = 0, DisplayHeight = 0;
    ConnectionSettings* connection = nullptr;
    std::atomic<Clock::time_point> lastKeepAliveSend{};
    std::atomic<Clock::time_point> lastKeepAliveRecv{};
    std::atomic<Clock::time_point> lastReadServerMsg{};
    std::atomic<Clock::time_point> lastRefreshRequest{};
    std::atomic<bool> maintainConnection{true};
    std::atomic<bool> showDesktopInfo{true};
    std::atomic<bool> repaintsEnabled{true};
    std::atomic<bool> isTaskCanceled{false};
    std::atomic<bool> isTaskComplete{false};
    bool cameraButtonDown = false;
    int lastKeyDown = 0;
    Clock::time_point lastKeyTime{};
    bool afterMenu = false;
    std::unique_ptr<ColorModelTraits> pendingColorModel;
    ColorModelTraits colorModel_{CNIL};
    int bytesPerPixel = 0;  // session thread
    // A pixel format has been sent (the viewer's teardown waits for such sessions only).
    std::atomic<bool> pixelFormatSent{false};
    std::vector<uint32_t> colorPalette;  // 256 opaque colours for the 1-byte models
    std::unique_ptr<RfbConnection> rfb;
    std::unique_ptr<Framebuffer> BitmapData;
    bool useCopyRect = true;
    int preferredEncoding = -1;
    int lastEncoding = 0;
    // The server draws no cursor into the picture but sends its shape (shown locally).
    bool requestCursorUpdates = true;
    bool ignoreCursorUpdates = true;
    int compressLevel = -1;
    int jpegQuality = -1;
    std::array<int32_t, 20> encodingsSaved{};
    int nEncodingsSaved = 0;
    uint32_t hextile_bg = 0xFF000000u, hextile_fg = 0xFF000000u;
    std::vector<uint32_t> zrleTilePixels;
    std::unique_ptr<ZlibInStream> zrleDCStream;
    std::vector<uint8_t> zrleOutStream;
    z_stream zlibInflater{};
    Clock::time_point MouseScrollLastTime{};
    int MouseScrollButton = 0;
    int absoluteXPosition = 0, absoluteYPosition = 0;

    // Read time-out after the version exchange, until the receive loop starts.
    int readTimeoutMs = 30000;
    // The whole handshake, from the TCP connect to ServerInit, however the bytes trickle;
    // 0: no bound beyond the read time-out.
    int handshakeTimeoutMs = 0;
    // Over a repeater, how long the partner may take to come; 0: as long as the repeater holds us.
    int partnerWaitMs = 0;
    // In the receive loop: no read time-out (about 24 days), keep-alive probes after 30 s of
    // silence, every 10 s, 3 unanswered ones end the connection.
    static constexpr int kNoReadTimeoutMs = 0x7FFFFFFF;
    static constexpr int kKeepAliveIdleSec = 30, kKeepAliveIntervalSec = 10, kKeepAliveProbes = 3;
    // The title and reason of the failure that ended the session; empty while none did. UI
    // thread.
    std::string failure;
    // Framebuffers above this many bytes are refused with an error (0: only what fits in memory).
    uint64_t maxFramebufferBytes = 0;
    // Rectangles decoded per encoding (0 to 16), for tests and benchmarks.
    std::array<std::atomic<uint64_t>, 17> rectsByEncoding{};
    // Lowers the bound on lengths announced before encrypted rectangles (0: derived from the
    // framebuffer).
    int64_t announcedLengthLimit = 0;
    // Reads one file-transfer message (type 7); without it such a message ends the session.
    std::function<void()> fileTransferReader;

private:
    enum class ZlibState { Fresh, Active, Ended };
    struct Bracket;

    void sessionTask();
    void reportFailure(const std::string& reason);
    // Asks the viewer for a password; true with it in connection->Password.
    bool askForPassword(const std::string& text);
    // Runs fn on the UI thread and waits; an error it raises is raised here.
    void syncUi(const std::function<void()>& fn);
    void queueRedraw();
    void framebufferUpdate();
    // Returns false when the update's rectangle loop must end (LastRect or viewer gone).
    bool rectangleStep();
    void readAnnouncedLength();
    // RichCursor (rich) or XCursor: the shape rectangle of size w x h, hot spot (hotX, hotY).
    void handleCursorRect(int hotX, int hotY, int w, int h, bool rich);
    void initialWindowSize();
    void requestAfterUpdate(bool pixelFormatChanged);
    // Sends this update's request once the body of its last rectangle has been read, before
    // that rectangle is drawn (decoders that read everything before drawing call it).
    void requestEarly();

    // Throws once the session is cancelled or its connection closed: one rectangle may cost
    // far more work than its bytes, and decoding must not keep the thread from ending.
    void checkCancel();
    uint32_t readPixel();
    void readChunked(int64_t n, const std::function<void(const uint8_t*, size_t)>& sink);
    void convertRow(const uint8_t* src, uint32_t* dst, int n) const;
    void fillRect(uint32_t* px, int x, int y, int w, int h, uint32_t c) const;
    void handleHextileSubrect(int tx, int ty, int tw, int th);
    void decodeZrleTiles(uint32_t* px, int x, int y, int w, int h);

    Clock& clock_;
    std::unique_ptr<TcpSocket> ownSock_;
    std::mutex fbMutex_;
    std::mutex rfbMutex_;      // creation of rfb against closeConnection
    std::mutex pendingMutex_;  // pendingColorModel between the UI and the session thread
    std::atomic<bool> threadDone_{false};
    std::atomic<uint64_t> fbSize_{0};  // width << 32 | height
    std::mutex cursorMutex_;
    QImage cursorShape_;
    QPoint cursorHot_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    bool statusHidden_ = false;
    // The server chose a password method (VNC password or MS-Logon) in this handshake.
    bool passwordMethod_ = false;
    bool passwordDeclined_ = false;  // the user would not give one
    bool leaveLoop_ = false;
    bool lastRectOfUpdate_ = false;  // the rectangle being decoded ends its update
    bool requestedEarly_ = false;    // this update's request went out before its end
    std::vector<QRect> decoded_;
    ZlibState zlibState_ = ZlibState::Fresh;
    Bytes readBuf_;
    Bytes pixBuf_ = Bytes(4);
    // Left uninitialised: only what zlib produces is touched, however large the rectangle.
    std::unique_ptr<uint8_t[]> zlibOut_;
    size_t zlibOutCap_ = 0;
};
