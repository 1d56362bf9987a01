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
#include "viewer/core/ChatTranscript.h"
#include "viewer/core/Clock.h"
#include "viewer/core/ColorModel.h"
#include "viewer/core/ConnectionSettings.h"
#include "viewer/core/Framebuffer.h"
#include "viewer/core/SessionHost.h"
#include "viewer/core/TightDecoder.h"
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
InitialWindowSize computeInitialWindowSize(const ViewerWindowMetrics& m, int fbW, int fbH,
                                           int scaleMode);

// Halves away from zero.
inline int64_t roundHalfAwayInt(double v) {
    return int64_t(v < 0 ? v - 0.5 : v + 0.5);
}

// Who writes what: the UI thread (the viewer, and whatever runs in a synchronous call to it),
// the session thread (connect, handshake, receive loop, decoders), or configuration set by the
// owner before initialize() and only read afterwards. What another thread may read is an atomic,
// sits under a lock, or is reached through an accessor that takes one.
class SessionDriver {
public:
    SessionDriver(SessionHost* host, TcpSocket* sock, Clock& clock = Clock::system());
    ~SessionDriver();
    SessionDriver(const SessionDriver&) = delete;
    SessionDriver& operator=(const SessionDriver&) = delete;

    // ---- UI thread
    // Starts the session thread on the connection's settings (kept, not owned).
    void initialize(ConnectionSettings* conn);
    // Any thread.
    void closeConnection(bool tcp);
    void setColorModel(ColorModel model);
    bool isColorModel(ColorModel model);
    ColorModel colorModelInForce();
    // The framebuffer size as the viewer last applied it; any thread.
    QSize framebufferSize() const;
    // An update request for the whole framebuffer of framebufferSize().
    void requestUpdate(bool incremental);
    bool isFileTransfer();
    void sendKeepAlive();
    void redraw();
    void disableRepaints() { repaintsEnabled_ = false; }
    void enableRepaints() { repaintsEnabled_ = true; }
    // The connection text; shown in the information box when show is set.
    std::string showConnectionInfo(bool show, bool withHost);
    static std::string encodingName(int encoding);
    // The "Connecting..." window until the viewer drops it (or the session never made one).
    VncStatusWindow* statusWindow() const { return statusWindow_.get(); }
    void dropStatusWindow();
    // The title and reason of the failure that ended the session; empty while none did.
    const std::string& failure() const { return failure_; }
    // The session's chat outside the chat window (see ChatTranscript).
    ChatTranscript& chatTranscript() { return chatTranscript_; }

    // ---- Session thread (public for the headless runners, the fuzzer and tests)
    void connectAndAuthenticate(const std::string& us, const std::string& pw);
    void doProtocolInitialisation();
    // Also from a synchronous call to the UI thread, while the session thread waits.
    void updateFramebufferSize();
    // Sends the pending model's pixel format; false when none was pending.
    bool setPixelFormat();
    void setEncodings(bool autoSelectOnly);
    void processNormalProtocol();

    // Decoders, called from the receive loop only.
    void handleRawRect(int x, int y, int w, int h, bool paint = true);
    void handleCopyRect(int x, int y, int w, int h);
    void handleRRERect(int x, int y, int w, int h, bool compact);  // compact: CoRRE
    void handleHextileRect(int x, int y, int w, int h);
    void handleZlibRect(int x, int y, int w, int h);
    void handleZRLERect(int x, int y, int w, int h);
    void handleTightRect(int x, int y, int w, int h);

    // The update bracket: the framebuffer lock, taken only while the session is wanted and the
    // viewer exists. Painting takes the same lock, so it never sees a half-written block.
    bool beginPixelUpdate(uint32_t*& pixels);
    void endPixelUpdate(uint32_t*& pixels);

    // ---- Any thread
    // The protocol engine: made once by the session thread (or given by setEngine) and kept
    // until the driver goes; null before.
    RfbConnection* engine() const;
    // Gives the driver an engine over a byte source of its own, before any session runs
    // (headless runners, the fuzzer, tests).
    void setEngine(std::unique_ptr<RfbConnection> engine);
    TcpSocket* socket() const { return sock_; }
    // Held by whoever paints or copies the framebuffer, and around replacing it.
    std::mutex& framebufferLock() { return fbMutex_; }
    // The framebuffer; only under framebufferLock(). Null before the first ServerInit.
    Framebuffer* framebuffer() { return framebuffer_.get(); }
    // The session thread has finished (it may still have to be joined).
    bool sessionEnded() const { return threadDone_; }
    // The receive loop has ended.
    bool isTaskComplete() const { return taskComplete_; }
    // A pixel format has been sent (the viewer's teardown waits for such sessions only).
    bool pixelFormatSent() const { return pixelFormatSent_; }
    int bytesPerPixel() const { return bytesPerPixel_; }
    // A picture has been shown (the first redraw ran).
    bool imageChanged() const { return imageChanged_; }
    bool repaintsEnabled() const { return repaintsEnabled_; }
    // Where the session puts the remote pointer: the middle of a new framebuffer, or where the
    // server says it is.
    QPoint pointerPosition() const { return QPoint(pointerX_, pointerY_); }
    // Rectangles decoded per encoding (0 to 16), for tests and benchmarks.
    uint64_t rectsDecoded(int encoding) const { return rectsByEncoding_[size_t(encoding)]; }
    // The remote cursor shape (ARGB, transparent outside its mask; a null image while the
    // server hides the cursor) and its hot spot; false while no shape came.
    bool cursorShape(QImage& shape, QPoint& hotSpot);
    // Cursor shapes received.
    int cursorShapeCount() const { return cursorShapes_; }
    static constexpr int kMaxCursorSize = 512;

    static uint32_t rgbPixel(uint32_t r, uint32_t g, uint32_t b) {
        return 0xFF000000u | (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
    }
    // Raw rows per update block for a row of rowBytes with the given ring-buffer size.
    static int rawRowsPerBlock(int rowBytes, int h, int ringSize);
    // Upper bound for the length announced before an encrypted rectangle.
    static int64_t maxAnnouncedLength(int fbW, int fbH);

    // ---- Shared flags: atomics, written where each says
    // The viewer wants the session (cleared by it, and by closeConnection).
    std::atomic<bool> maintainConnection{true};
    // The viewer (or a headless runner) tells the session thread to stop.
    std::atomic<bool> isTaskCanceled{false};
    // The session thread sets it (from a call to the UI thread) when the desktop was resized;
    // the viewer clears it once it has followed.
    std::atomic<bool> imageResized{false};
    // Set when a desktop is (re)sized, cleared by the first redraw after it (both on the UI
    // thread).
    std::atomic<bool> showDesktopInfo{true};
    // The watchdog's clock readings: the viewer writes the sends and refresh requests, the
    // session thread what it received (and clears the refresh request on any message).
    std::atomic<Clock::time_point> lastKeepAliveSend{};
    std::atomic<Clock::time_point> lastKeepAliveRecv{};
    std::atomic<Clock::time_point> lastReadServerMsg{};
    std::atomic<Clock::time_point> lastRefreshRequest{};
    // The encoding asked for first; -1 lets the session thread choose (it writes its choice).
    std::atomic<int> preferredEncoding{-1};

    // ---- Configuration: set before initialize() (or before a headless run), read afterwards
    // The session's settings, kept by initialize(); a runner that skips it sets them here.
    ConnectionSettings* connection = nullptr;
    // The server draws no cursor into the picture but sends its shape (shown locally).
    bool requestCursorUpdates = true;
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
    // Framebuffers above this many bytes are refused with an error (0: only what fits in memory).
    uint64_t maxFramebufferBytes = 0;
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
    // Shows status_ in the status window; UI thread.
    void refreshStatus();
    // Asks the viewer for a password; true with it in connection->password.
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
    // Sends the next update's request now, unless this update's went out already.
    void requestNextNow();

    // Throws once the session is cancelled or its connection closed: one rectangle may cost
    // far more work than its bytes, and decoding must not keep the thread from ending.
    void checkCancel();
    uint32_t readPixel();
    void readChunked(int64_t n, const std::function<void(const uint8_t*, size_t)>& sink);
    void convertRow(const uint8_t* src, uint32_t* dst, int n) const;
    void fillRect(uint32_t* px, int x, int y, int w, int h, uint32_t c) const;
    void handleHextileSubrect(int tx, int ty, int tw, int th);
    void decodeZrleTiles(uint32_t* px, int x, int y, int w, int h);

    // Fixed at construction.
    SessionHost* host_ = nullptr;
    TcpSocket* sock_ = nullptr;
    std::unique_ptr<TcpSocket> ownSock_;
    Clock& clock_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    // The session thread and its end.
    std::thread thread_;
    std::atomic<bool> threadDone_{false};
    std::atomic<bool> taskComplete_{false};

    // The engine: assigned under rfbMutex_ (against closeConnection and engine()), used by the
    // session thread without it.
    mutable std::mutex rfbMutex_;
    std::unique_ptr<RfbConnection> rfb_;

    // The framebuffer: replaced (and written) under fbMutex_.
    std::mutex fbMutex_;
    std::unique_ptr<Framebuffer> framebuffer_;
    std::atomic<uint64_t> fbSize_{0};  // width << 32 | height, as the viewer last applied it

    // The colour model: pending and in force under pendingMutex_, between the UI thread that
    // asks for a change and the session thread that sends it.
    std::mutex pendingMutex_;
    std::unique_ptr<ColorModelTraits> pendingColorModel_;
    ColorModelTraits colorModel_{CNIL};
    // What the session thread made of it.
    std::atomic<int> bytesPerPixel_{0};
    std::atomic<bool> pixelFormatSent_{false};
    std::vector<uint32_t> palette_;  // 256 opaque colours for the 1-byte models

    // UI thread.
    std::unique_ptr<VncStatusWindow> statusWindow_;
    std::string failure_;
    ChatTranscript chatTranscript_;
    std::atomic<bool> imageChanged_{false};
    std::atomic<bool> repaintsEnabled_{true};

    // Written by the session thread, read by any.
    std::atomic<int> pointerX_{0}, pointerY_{0};
    std::atomic<int> cursorShapes_{0};
    std::array<std::atomic<uint64_t>, 17> rectsByEncoding_{};
    std::mutex cursorMutex_;  // cursorShape_ and cursorHot_
    QImage cursorShape_;
    QPoint cursorHot_;

    // Session thread only.
    std::string status_;  // the status line, shown through refreshStatus
    bool statusHidden_ = false;
    // The server chose a password method (VNC password or MS-Logon) in this handshake.
    bool passwordMethod_ = false;
    bool passwordDeclined_ = false;  // the user would not give one
    bool useCopyRect_ = true;
    bool ignoreCursorUpdates_ = true;
    int compressLevel_ = -1;
    int jpegQuality_ = -1;
    bool autoTight_ = false;  // Tight was chosen for a link that is not loopback
    static constexpr int kAutoJpegQuality = 8;
    std::array<int32_t, 20> encodingsSent_{};
    int encodingsSentCount_ = 0;
    bool leaveLoop_ = false;
    bool lastRectOfUpdate_ = false;  // the rectangle being decoded ends its update
    bool requestedEarly_ = false;    // this update's request went out before its end
    bool overNetwork_ = false;       // the server is not on this machine
    std::vector<QRect> decoded_;
    uint32_t hextileBackground_ = 0xFF000000u, hextileForeground_ = 0xFF000000u;
    std::vector<uint32_t> zrleTile_;
    std::unique_ptr<ZlibInStream> zrleInflater_;
    std::unique_ptr<TightDecoder> tight_;  // its zlib streams last the whole session
    std::vector<uint8_t> zrleData_;        // one rectangle's inflated ZRLE data
    z_stream zlibInflater_{};
    ZlibState zlibState_ = ZlibState::Fresh;
    Bytes readBuf_;
    Bytes pixBuf_ = Bytes(4);
    // Left uninitialised: only what zlib produces is touched, however large the rectangle.
    std::unique_ptr<uint8_t[]> zlibOut_;
    size_t zlibOutCap_ = 0;
};
