#include "viewer/core/SessionDriver.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/Log.h"
#include "common/TimingMarks.h"
#include "rfb/Handshake.h"
#include "rfb/RfbError.h"
#include "rfb/RsaKey.h"

namespace {
const char* kTag = "SessionDriver";

// Leaves the receive loop without an error (the viewer is gone).
struct LeaveLoop {};

void logc(char level, const std::string& text) {
    logLine(level, kTag, text);
}

std::string boolText(bool b) {
    return b ? "-1" : "0";
}

std::string rtrim(std::string s) {
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
    return s;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

// A byte count with up to `decimals` decimals and a unit stepping by 1024 ("1,5 KB").
std::string formatSize(int decimals, uint64_t n) {
    static const char* units[] = {"Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    double v = double(n);
    int i = 0;
    while (v >= 1024) {
        v /= 1024;
        if (++i > 8) return std::string();
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", i > 0 ? decimals : 0, v);
    std::string t = buf;
    if (n >= 1024 && t.find('.') != std::string::npos) {
        while (t.back() == '0') t.pop_back();
        if (t.back() == '.') t.pop_back();
    }
    std::replace(t.begin(), t.end(), '.', ',');
    return t + " " + units[i];
}
}  // namespace

InitialWindowSize computeInitialWindowSize(const ViewerWindowMetrics& m, int fbW, int fbH,
                                           int scaleMode) {
    InitialWindowSize r;
    double s = m.scale > 0 ? m.scale : 1.0;
    auto R = [](double v) { return int(roundHalfAwayInt(v)); };
    r.dx = R(fbW / s);
    r.dy = R(fbH / s);
    r.margin = R(m.clientHeight - m.scrollBoxHeight);
    r.borderH = R(m.windowHeight - m.clientHeight);
    r.borderW = R(m.windowWidth - m.clientWidth);
    if (fbW <= 0 || fbH <= 0) return r;
    if (scaleMode == 2 || r.dy > m.workAreaHeight / s - r.borderH) {
        r.dy = std::min(r.dy, int(std::trunc(m.workAreaHeight / s)) - r.borderH) - r.margin;
        r.dx = std::min(r.dx, R(double(fbW) / fbH * r.dy));
    }
    if (r.dx > m.workAreaWidth / s - 10) {
        r.dx = R(m.workAreaWidth / s) - 10;
        r.dy = std::min(R(double(fbH) / fbW * r.dx), fbH);
    }
    return r;
}

SessionDriver::SessionDriver(SessionHost* host, TcpSocket* sock, Clock& clock)
    : host_(host), sock_(sock), clock_(clock) {
    pendingColorModel_ = std::make_unique<ColorModelTraits>(C256);
    if (!sock_) {
        ownSock_ = std::make_unique<TcpSocket>();
        sock_ = ownSock_.get();
    }
}

SessionDriver::~SessionDriver() {
    logc('v', "Cleaning up resources");
    if (thread_.joinable()) {
        isTaskCanceled = true;
        // The task must not outlive what it uses: end its blocking read, let any call it has
        // queued to this (UI) thread run, and wait for it.
        closeConnection(true);
        bool uiThread = QCoreApplication::instance() &&
                        QThread::currentThread() == QCoreApplication::instance()->thread();
        while (!threadDone_) {
            if (uiThread)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread_.join();
    }
    *alive_ = false;
    host_ = nullptr;
    sock_ = nullptr;
    connection = nullptr;
    pendingColorModel_.reset();
    zrleInflater_.reset();
    zrleData_.clear();
    if (zlibState_ == ZlibState::Active) inflateEnd(&zlibInflater_);
    {
        std::lock_guard<std::mutex> g(fbMutex_);
        framebuffer_.reset();
    }
    try {
        statusWindow_.reset();
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> g(rfbMutex_);
        rfb_.reset();
    }
    logc('d', "destroyed");
}

// ------------------------------------------------------------------ UI thread operations

void SessionDriver::initialize(ConnectionSettings* conn) {
    if (thread_.joinable()) {
        // One session per driver: a reconnect builds a new one.
        logc('e', "initialize: the session is already running");
        return;
    }
    connection = conn;
    {
        std::lock_guard<std::mutex> g(pendingMutex_);
        pendingColorModel_ = std::make_unique<ColorModelTraits>(conn->colorModel);
    }
    if (preferredEncoding == -1) preferredEncoding = conn->encoding;
    if (host_) host_->setInputMode(conn->inputMode);
    if (!statusWindow_ && host_) {
        statusWindow_ = host_->createStatusWindow();
        if (statusWindow_) {
            std::string where = conn->address;
            if (!conn->repeaterId.empty()) where += " " + conn->repeaterId;
            statusWindow_->setWaitText(statusWindow_->waitText() + "\n" + "(" + where + ")" + "\n" +
                                       conn->nickname);
        }
    }
    if (host_ && host_->reConnectCount() < host_->reConnectMax()) {
        if (statusWindow_) statusWindow_->setCaption("Reconnecting... ");
        maintainConnection = true;
    }
    if (statusWindow_) {
        statusWindow_->show();
        statusWindow_->animation(true);
    }
    threadDone_ = false;
    thread_ = std::thread([this] { sessionTask(); });
}

void SessionDriver::closeConnection(bool tcp) {
    maintainConnection = false;
    std::lock_guard<std::mutex> g(rfbMutex_);
    if (tcp && rfb_ && !rfb_->isClosed()) {
        logc('v', "Closing VNC Connection");
        rfb_->close();
    }
}

RfbConnection* SessionDriver::engine() const {
    std::lock_guard<std::mutex> g(rfbMutex_);
    return rfb_.get();
}

void SessionDriver::setEngine(std::unique_ptr<RfbConnection> engine) {
    std::lock_guard<std::mutex> g(rfbMutex_);
    rfb_ = std::move(engine);
}

void SessionDriver::dropStatusWindow() {
    statusWindow_.reset();
}

void SessionDriver::setColorModel(ColorModel model) {
    std::lock_guard<std::mutex> g(pendingMutex_);
    // Compared with what will be in force after the next update: a second change before it
    // must not be lost, and going back to the model in force cancels the pending one.
    if (pendingColorModel_) {
        if (pendingColorModel_->value == model) return;
        if (colorModel_.value != CNIL && colorModel_.value == model) {
            pendingColorModel_.reset();
            return;
        }
    } else if (colorModel_.value != CNIL && colorModel_.value == model) {
        return;
    }
    pendingColorModel_ = std::make_unique<ColorModelTraits>(model);
}

bool SessionDriver::isColorModel(ColorModel model) {
    std::lock_guard<std::mutex> g(pendingMutex_);
    return colorModel_.value != CNIL && colorModel_.value == model;
}

ColorModel SessionDriver::colorModelInForce() {
    std::lock_guard<std::mutex> g(pendingMutex_);
    return colorModel_.value;
}

QSize SessionDriver::framebufferSize() const {
    uint64_t v = fbSize_;
    return QSize(int(v >> 32), int(v & 0xFFFFFFFFu));
}

void SessionDriver::requestUpdate(bool incremental) {
    QSize s = framebufferSize();
    if (RfbConnection* r = engine())
        r->writeFramebufferUpdateRequest(0, 0, s.width(), s.height(), incremental);
}

bool SessionDriver::isFileTransfer() {
    try {
        return host_ && host_->fileTransferRunning() && host_->ftpWindowActive();
    } catch (...) {
        return false;
    }
}

void SessionDriver::sendKeepAlive() {
    try {
        if (RfbConnection* r = engine()) r->sendKeepAlive();
    } catch (...) {
    }
}

void SessionDriver::refreshStatus() {
    logc('d', "vncStatus: " + status_);
    try {
        if (statusWindow_ && statusWindow_->hasStatusLabel()) statusWindow_->setStatusText(status_);
    } catch (...) {
    }
}

void SessionDriver::redraw() {
    if (!repaintsEnabled_) return;
    if (maintainConnection && host_ && !host_->isViewerVisible()) {
        logc('d', "reDraw activity.show");
        host_->showViewer();
    }
    // The framebuffer is replaced only in calls to the UI thread, where this runs too, so
    // whether there is one can be asked without the lock.
    if (framebuffer_ && host_) host_->updateView();
    imageChanged_ = true;
    showDesktopInfo = false;
}

std::string SessionDriver::encodingName(int encoding) {
    switch (encoding) {
        case 0:
            return "RAW";
        case 2:
            return "RRE1";
        case 4:
            return "CoRRE";
        case 5:
            return "HEXTILE";
        case 6:
            return "ZLIB";
        case 7:
            return "TIGHT";
        case 16:
            return "ZRLE";
        default:
            return std::string();
    }
}

std::string SessionDriver::showConnectionInfo(bool show, bool withHost) {
    RfbConnection* r = engine();
    if (!r) return std::string();
    const ServerInfo info = r->serverInfo();
    std::string t = info.desktopName;
    size_t p = t.find('(');
    if (p != std::string::npos) t = trim(t.substr(0, p)) + "\n" + trim(t.substr(p));
    QSize fb = framebufferSize();
    if (fb.isEmpty()) fb = QSize(info.framebufferWidth, info.framebufferHeight);  // no bitmap yet
    t += "\n" + std::to_string(fb.width()) + "x" + std::to_string(fb.height());
    std::string e = encodingName(preferredEncoding);
    if (!e.empty()) t += ", " + e + " encoding";
    t += ", " + ColorModelTraits(colorModelInForce()).toString();
    if (withHost && connection) {
        if (!connection->nickname.empty()) t = connection->nickname + "\n" + t;
        t += "\n\nHost: " + connection->address + ":" + std::to_string(connection->port) + "\n" +
             "RepeaterID: " + connection->repeaterId + "\n";
        // Before the SecureVNC handshake only the version it starts from is known.
        const std::string version =
            info.secureVncVersion.empty() ? SecureVncStream::kVersion : info.secureVncVersion;
        t += "SecureVNC: " +
             (connection->secureVnc ? "active (v" + version + ")" : std::string("not active")) +
             "\n\n";
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now() - r->connectedAt.load())
                        .count();
        if (secs < 0) secs = 0;
        char hms[32];
        std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", int(secs / 3600 % 24), int(secs / 60 % 60),
                      int(secs % 60));
        t += std::string("Time  -  ") + hms + "\n";
        uint64_t sent = sock_ ? sock_->sentBytes() : 0, recv = sock_ ? sock_->receivedBytes() : 0;
        t += "Data  -  Sent: " + formatSize(1, sent) + "  -  Received: " + formatSize(1, recv);
    }
    if (show && host_) host_->showInfo(t);
    return t;
}

// ------------------------------------------------------------------ session thread

void SessionDriver::syncUi(const std::function<void()>& fn) {
    std::exception_ptr err;
    auto wrapped = [&] {
        try {
            fn();
        } catch (...) {
            err = std::current_exception();
        }
    };
    if (host_)
        host_->runSync(wrapped);
    else
        wrapped();
    if (err) std::rethrow_exception(err);
}

void SessionDriver::queueRedraw() {
    if (!host_) return;
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    host_->runQueued([this, alive] {
        if (*alive) redraw();
    });
}

void SessionDriver::sessionTask() {
    try {
        logc('d', "connectAndAuth start");
        for (;;) {
            try {
                connectAndAuthenticate(connection->userName, connection->password);
                break;
            } catch (const std::exception& e) {
                // A password the server turned down: ask for another and try again, for as
                // long as the user keeps answering.
                if (!maintainConnection || !passwordMethod_ || passwordDeclined_ ||
                    !askForPassword(std::string(e.what()) + "\n\nPassword:"))
                    throw;
                std::lock_guard<std::mutex> g(rfbMutex_);
                rfb_->close();
            }
        }
        logc('d', "doProtocolInit start");
        doProtocolInitialisation();
        status_ = "Downloading first frame...";
        logc('d', "vncStatus Refresh");
        syncUi([this] { refreshStatus(); });
        logc('d', "processNormlaProtocoll start");
        processNormalProtocol();
    } catch (const std::exception& e) {
        if (maintainConnection) reportFailure(e.what());
    } catch (...) {
        if (maintainConnection) reportFailure("unknown error");
    }
    threadDone_ = true;
}

void SessionDriver::reportFailure(const std::string& reason) {
    closeConnection(true);
    std::string title = "VNC connection failed!";
    bool authFailure = false;
    if (reason.find("authentication") != std::string::npos) {
        title = "VNC authentication failed!";
        authFailure = true;
    }
    if (rfb_ && !rfb_->inNormalProtocol()) authFailure = true;
    // The reason may be the server's own text; it reaches the log, the terminal and the window.
    status_ = title + "\n" + escapeControls(reason);
    try {
        syncUi([&] {
            failure_ = status_;
            refreshStatus();
            if (statusWindow_ && statusWindow_->hasStatusLabel()) {
                try {
                    statusWindow_->animation(false);
                    statusWindow_->setShowAborted(false);
                    statusWindow_->showFailed(title);
                } catch (...) {
                }
            }
            if (host_) {
                int count = host_->reConnectCount();
                logc('d', "ReConnect_req: " + std::to_string(count));
                if (count <= 0 || authFailure)
                    host_->setCloseReq();
                else
                    host_->setReConnectReq();
                logc('d', "Viewer close_req: " + boolText(host_->closeReq()) +
                              " reconnect_req: " + boolText(host_->reConnectReq()) +
                              "  count: " + std::to_string(count));
            }
        });
    } catch (const std::exception& e) {
        logc('e', std::string("error report failed: ") + e.what());
    }
}

void SessionDriver::connectAndAuthenticate(const std::string& us, const std::string& pw) {
    ConnectionSettings& c = *connection;
    passwordMethod_ = false;
    logc('i', "Connecting to " + c.address + ", port " + std::to_string(c.port) + "...");
    if (!rfb_) {
        auto engine = std::make_unique<RfbConnection>(c.address, c.port, sock_);
        std::lock_guard<std::mutex> g(rfbMutex_);
        rfb_ = std::move(engine);
    } else {
        rfb_->connect();
    }
    if (!maintainConnection) {
        // Closed while the TCP connect was under way.
        std::lock_guard<std::mutex> g(rfbMutex_);
        rfb_->close();
        throw RfbError("disconnected");
    }
    if (sock_ && handshakeTimeoutMs > 0)
        sock_->setDeadline(handshakeTimeoutMs, handshakeTimeoutText(handshakeTimeoutMs));
    timingMark("admin: tcp connected");
    logc('v', "Connected to server");
    if (!c.repeaterId.empty()) {
        logc('i', "Negotiating repeater/proxy connection ID:" + c.repeaterId);
        rfb_->partnerWaitMs = partnerWaitMs;
        rfb_->repeaterPreamble(c.repeaterId, c.pairingToken);
        timingMark("admin: partner came");
    }
    std::string versionMsg;
    bool keySent = false;
    if (c.secureVnc) {
        Bytes key;
        if (!c.clientAuthPrivateKey.empty() && !hexToBytes(c.clientAuthPrivateKey, key))
            key.clear();
        logc('i', "ClientAuth length:" + std::to_string(key.size()));
        rfb_->stream()->offerRecords = c.secureVncRecords;
        versionMsg = rfb_->secureVncHandshake(key);
        keySent = !key.empty();
        timingMark("admin: securevnc keys exchanged");
    }
    status_ = "Get Server Protocol Version...";
    syncUi([this] { refreshStatus(); });
    rfb_->readVersionMsg(versionMsg);
    ServerInfo info = rfb_->serverInfo();
    logc('i', "RFB server supports protocol version " + std::to_string(info.serverMajor) + "." +
                  std::to_string(info.serverMinor));
    if (sock_) sock_->setReadTimeout(readTimeoutMs);
    status_ = "Send Client Protocol Version...";
    syncUi([this] { refreshStatus(); });
    rfb_->writeVersionMsg();
    if (keySent) checkKeyTaken(sock_, readTimeoutMs);
    info = rfb_->serverInfo();
    logc('i', "Using RFB protocol version " + std::to_string(info.clientMajor) + "." +
                  std::to_string(info.clientMinor));
    int bitPref = us.empty() ? 0 : 1;
    logLine('d', "debug", "bitPref=" + std::to_string(bitPref));
    std::string password = pw;
    // authenticate takes the password by reference and reads it only after telling the method,
    // so one asked for here is the one it sends.
    authenticate(*rfb_, us, password, [&](int method) {
        if (method == 1) logc('i', "No authentication needed");
        if (method == 2) logc('i', "VNC authentication needed");
        if (method != 2 && method != 17) return;
        passwordMethod_ = true;
        if (password.empty()) {
            if (!askForPassword("The server asks for a password.\n\nPassword:")) {
                passwordDeclined_ = true;
                throw RfbError("VNC authentication: no password given");
            }
            password = connection->password;
        }
    });
    timingMark("admin: authenticated");
}

bool SessionDriver::askForPassword(const std::string& text) {
    bool ok = false;
    syncUi([&] {
        std::string pw;
        if (!host_ || !maintainConnection || !host_->askPassword(text, pw)) return;
        connection->password = pw;
        ok = true;
    });
    return ok;
}

void SessionDriver::doProtocolInitialisation() {
    logc('d', "rfb.writeclientinit...");
    rfb_->writeClientInit();
    status_ = "Get Server Initialization...";
    syncUi([this] { refreshStatus(); });
    rfb_->readServerInit();
    timingMark("admin: server init");
    if (sock_) sock_->setDeadline(0, std::string());
    rfb_->setNickname(connection->nickname);
    setPixelFormat();
    setEncodings(false);
    const ServerInfo info = rfb_->serverInfo();
    logc('i', "Desktop name is " + info.desktopName);
    logc('i', "Desktop size is " + std::to_string(info.framebufferWidth) + " x " +
                  std::to_string(info.framebufferHeight));
    syncUi([this] { initialWindowSize(); });
}

void SessionDriver::initialWindowSize() {
    const ServerInfo info = rfb_->serverInfo();
    int fbW = info.framebufferWidth, fbH = info.framebufferHeight;
    ViewerWindowMetrics m = host_ ? host_->windowMetrics() : ViewerWindowMetrics{};
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.2f", m.scale);
    logc('d', "screen:" + std::to_string(m.screenWidth) + "x" + std::to_string(m.screenHeight) +
                  " workarea:" + std::to_string(roundHalfAwayInt(m.workAreaWidth)) + "x" +
                  std::to_string(roundHalfAwayInt(m.workAreaHeight)) + " desktop:" +
                  std::to_string(fbW) + "x" + std::to_string(fbH) + " dpi_scale:" + scale);
    InitialWindowSize s = computeInitialWindowSize(m, fbW, fbH, connection->scaleMode);
    logc('d', "borderH:" + std::to_string(s.borderH) + " borderW:" + std::to_string(s.borderW));
    logc('d', "dx:" + std::to_string(s.dx) + " dy:" + std::to_string(s.dy) +
                  " dy_margin:" + std::to_string(s.margin));
    if (host_) host_->applyInitialSize(s.dx, s.dy + s.margin, info.desktopName);
    logc('i', "Display size is " + std::to_string(s.dx) + " x " + std::to_string(s.dy));
    updateFramebufferSize();
}

void SessionDriver::updateFramebufferSize() {
    const ServerInfo info = rfb_->serverInfo();
    int w = info.framebufferWidth, h = info.framebufferHeight;
    {
        std::lock_guard<std::mutex> g(fbMutex_);
        // Free the old one first: two large framebuffers need not fit at once.
        framebuffer_.reset();
        framebuffer_ = std::make_unique<Framebuffer>(w, h, maxFramebufferBytes);
    }
    // One word, so the UI thread never sees the new width with the old height.
    fbSize_ = uint64_t(uint32_t(w)) << 32 | uint32_t(h);
    pointerX_ = int(roundHalfAwayInt(w / 2.0));
    pointerY_ = int(roundHalfAwayInt(h / 2.0));
}

bool SessionDriver::setPixelFormat() {
    std::unique_ptr<ColorModelTraits> m;
    {
        // Taken and marked in force in one step, so a change asked for meanwhile compares with
        // the right model.
        std::lock_guard<std::mutex> g(pendingMutex_);
        m = std::move(pendingColorModel_);
        if (!m) return false;
        colorModel_.value = m->value;
    }
    m->setPixelFormat(*rfb_);
    bytesPerPixel_ = m->bpp();
    pixelFormatSent_ = true;
    const ColorPalette* pal = m->palette();
    if (pal)
        palette_.assign(pal->begin(), pal->end());
    else
        palette_.clear();
    return true;
}

void SessionDriver::setEncodings(bool autoSelectOnly) {
    if (!rfb_ || !rfb_->inNormalProtocol()) return;
    if (!autoSelectOnly || preferredEncoding == -1)
        overNetwork_ = sock_ && sock_->isOpen() && !sock_->peerIsLoopback();
    if (preferredEncoding == -1) {
        // Over a network the bytes decide, and Tight with JPEG sends far fewer of them for
        // photos and gradients; on this machine ZRLE costs less to decode.
        preferredEncoding = overNetwork_ ? rfbEncodingTight : rfbEncodingZRLE;
        autoTight_ = overNetwork_;
    } else if (autoSelectOnly) {
        return;
    }
    const int32_t preferred = preferredEncoding;
    const int quality = connection ? connection->jpegQuality : -1;
    jpegQuality_ = quality >= 0 ? quality : autoTight_ ? kAutoJpegQuality : -1;
    std::vector<int32_t> list;
    list.push_back(preferred);
    if (useCopyRect_) list.push_back(rfbEncodingCopyRect);
    for (int32_t e :
         {rfbEncodingZRLE, rfbEncodingHextile, rfbEncodingZlib, rfbEncodingCoRRE, rfbEncodingRRE})
        if (e != preferred) list.push_back(e);
    if (compressLevel_ >= 0 && compressLevel_ <= 9)
        list.push_back(rfbEncodingCompressLevel0 + compressLevel_);
    // JPEG comes only in 24-bit colour. x11vnc sends it for a quality level whatever format
    // the viewer asked for, and Tight cannot carry JPEG in a smaller pixel.
    const int bpp = bytesPerPixel_;
    if (jpegQuality_ >= 0 && jpegQuality_ <= 9 && (bpp == 0 || bpp == 4))
        list.push_back(rfbEncodingQualityLevel0 + jpegQuality_);
    // Cursor shapes come without the length SecureVNC puts before rectangles: plain only.
    if (requestCursorUpdates && !rfb_->stream()->isEncrypted) {
        list.push_back(rfbEncodingXCursor);
        list.push_back(rfbEncodingRichCursor);
        if (!ignoreCursorUpdates_) list.push_back(rfbEncodingPointerPos);
    }
    list.push_back(rfbEncodingLastRect);
    list.push_back(rfbEncodingNewFBSize);
    list.push_back(rfbEncodingExtendedClipboard);
    // libvncserver answers with the messages it takes (see RfbConnection::serverAcceptsMessage).
    list.push_back(rfbEncodingSupportedMessages);
    if (int(list.size()) == encodingsSentCount_ &&
        std::equal(list.begin(), list.end(), encodingsSent_.begin()))
        return;
    try {
        rfb_->writeSetEncodings(list.data(), int(list.size()));
    } catch (...) {
    }
    encodingsSentCount_ = int(std::min(list.size(), encodingsSent_.size()));
    std::copy_n(list.begin(), encodingsSentCount_, encodingsSent_.begin());
}

void SessionDriver::processNormalProtocol() {
    try {
        // The pause before the first request also maps the framebuffer, which the first update
        // would otherwise pay for page by page.
        const auto pauseStart = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> g(fbMutex_);
            if (framebuffer_) framebuffer_->prefault(kPrefaultMaxBytes);
        }
        // So is the ZRLE buffer, at a byte a pixel (a desktop's first update inflates to
        // about that).
        if (preferredEncoding == rfbEncodingZRLE) {
            const QSize fb = framebufferSize();
            const uint64_t want = uint64_t(fb.width()) * uint64_t(fb.height());
            if (want * 4 <= kPrefaultMaxBytes && zrleData_.capacity() < want) {
                zrleData_.resize(size_t(want));
                zrleData_.clear();
            }
        }
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - pauseStart);
        // Taking the pause out gained nothing against x11vnc, the usual server on the user
        // side: it takes one client message per round of its main loop, and its first rounds
        // are slow, so the request waits behind SetPixelFormat and SetEncodings anyway.
        clock_.sleep(
            std::max(std::chrono::milliseconds(0), std::chrono::milliseconds(200) - spent));
        // A quiet desktop sends nothing for as long as it likes: from here the watchdog's probe
        // and TCP keep-alive find a dead server, not a read time-out.
        if (sock_ && rfb_->socket() == sock_) {
            sock_->setReadTimeout(kNoReadTimeoutMs);
            sock_->setKeepAlive(kKeepAliveIdleSec, kKeepAliveIntervalSec, kKeepAliveProbes);
        }
        timingMark("admin: first update asked");
        rfb_->writeFullUpdateRequest(false);
        while (maintainConnection) {
            if (isTaskCanceled) break;
            IoHandler* io = rfb_->stream() ? rfb_->stream()->io : nullptr;
            if (!io || !io->connected()) throw RfbError("disconnected");
            int msgType = 0;
            if (!rfb_->readServerMessageType(msgType)) {
                queueRedraw();
                continue;
            }
            lastReadServerMsg = clock_.now();
            lastRefreshRequest = Clock::time_point{};
            if (isTaskCanceled) break;
            switch (msgType) {
                case rfbFramebufferUpdate:
                    framebufferUpdate();
                    if (leaveLoop_) throw LeaveLoop();
                    break;
                case rfbSetColourMapEntries:
                    throw RfbError("Can't handle SetColourMapEntries message");
                case rfbBell:
                    break;
                case rfbServerCutText: {
                    std::string text = rfb_->readServerCutText();
                    if (!text.empty() && host_) host_->setClipboardText(text);
                    break;
                }
                case rfbFileTransfer:
                    if (!fileTransferReader)
                        throw RfbError("Unknown RFB message type " + std::to_string(msgType));
                    fileTransferReader();
                    break;
                case rfbTextChat: {
                    std::string msg;
                    int n = rfb_->readTextChatMsg(msg);
                    // Window or transcript is decided on the UI thread, which also owns the
                    // transcript, so a window opening or closing meanwhile loses no line.
                    bool delivered = false;
                    syncUi([&] {
                        if (host_ && host_->chatWindowExists()) {
                            delivered = true;
                            if (!msg.empty()) host_->chatLineAdd(rtrim(msg));
                            if (n == -2) host_->chatClose();
                            return;
                        }
                        std::replace(msg.begin(), msg.end(), '\n', ' ');
                        std::replace(msg.begin(), msg.end(), '\r', ' ');
                        if (!msg.empty() && host_)
                            chatTranscript_.text += "\n" + host_->chatHistoryLine(*rfb_, msg);
                    });
                    if (delivered) rfb_->writeFullUpdateRequest(true);
                    break;
                }
                case rfbKeepAlive:
                    lastKeepAliveRecv = clock_.now();
                    break;
                default:
                    throw RfbError("Unknown RFB message type " + std::to_string(msgType));
            }
        }
    } catch (const LeaveLoop&) {
    } catch (const std::exception& e) {
        taskComplete_ = true;
        logc('d', "Closing VNC Connection - processNormalProtocol");
        if (rfb_) rfb_->close();
        // The viewer and the status window belong to the UI thread: ask there.
        bool pass = false;
        if (maintainConnection && host_) {
            try {
                syncUi([&] { pass = host_->isViewerVisible() || statusWindow_; });
            } catch (...) {
            }
        }
        if (pass) throw;
        logc('d', std::string("processNormalProtocol error: ") + e.what());
        return;
    }
    taskComplete_ = true;
    logc('d', "Closing VNC Connection - processNormalProtocol");
    if (rfb_) rfb_->close();
}

void SessionDriver::framebufferUpdate() {
    // 0xFFFF: the count is open, LastRect ends the update.
    const int n = rfb_->readFramebufferUpdate();
    decoded_.clear();
    requestedEarly_ = false;
    // Over a network a request waits a round trip for its update, longer than a frame takes
    // on the wire: ask for the next as this one starts to come, so the server has it in hand
    // when this one is out. Each update still brings one request, so no more are in flight.
    if (overNetwork_ && n > 0) requestNextNow();
    for (int i = 0; i < n && !isTaskCanceled; i++) {
        lastRectOfUpdate_ = n != 0xFFFF && i == n - 1;
        if (!rectangleStep()) break;
    }
    lastRectOfUpdate_ = false;
    if (host_ && framebuffer_)
        host_->frameDecoded(decoded_, framebuffer_->width(), framebuffer_->height());
    // One line per update with -vv: how often they come tells a slow link from a slow server.
    if (logGetLevel() >= 4)
        logc('d', "Update of " + std::to_string(decoded_.size()) + " rectangles");
    queueRedraw();
    if (leaveLoop_) return;
    bool pixelFormatChanged = setPixelFormat();
    // A new pixel size may take the JPEG quality level in or out of the list.
    setEncodings(!pixelFormatChanged);
    // Asked for early, while no colour change was pending; one that came since needs its full
    // request all the same.
    if (!requestedEarly_ || pixelFormatChanged) requestAfterUpdate(pixelFormatChanged);
}

void SessionDriver::requestEarly() {
    if (lastRectOfUpdate_) requestNextNow();
}

void SessionDriver::requestNextNow() {
    if (requestedEarly_ || leaveLoop_ || !host_) return;
    {
        std::lock_guard<std::mutex> g(pendingMutex_);
        if (pendingColorModel_) return;
    }
    if (preferredEncoding == -1) return;  // the encodings list still goes first
    // The update's bytes are all in: the server may prepare the next one while the last
    // rectangle is drawn.
    requestedEarly_ = true;
    requestAfterUpdate(false);
}

void SessionDriver::requestAfterUpdate(bool pixelFormatChanged) {
    // The view stays live while the chat or the transfer window is open; only a running
    // transfer pauses it, so its chunks are not queued behind screen updates.
    if (!maintainConnection || isFileTransfer() || isTaskCanceled) return;
    rfb_->writeFullUpdateRequest(!pixelFormatChanged);
}

bool SessionDriver::rectangleStep() {
    const RectHeader r = rfb_->readFramebufferUpdateRectHdr();
    const int x = r.x, y = r.y, w = r.w, h = r.h;
    const int32_t enc = r.encoding;
    switch (enc) {
        case rfbEncodingLastRect:
            logc('v', "rfb.EncodingLastRect");
            return false;
        case rfbEncodingNewFBSize:
            logc('v', "rfb.EncodingNewFBSize rw:" + std::to_string(w) + " rh:" + std::to_string(h));
            rfb_->setFramebufferSize(w, h);
            decoded_.clear();  // what came before was drawn into the old framebuffer
            syncUi([this] {
                updateFramebufferSize();
                rfb_->writeFullUpdateRequest(false);
                showDesktopInfo = true;
                imageResized = true;
                redraw();
            });
            return true;
        case rfbEncodingXCursor:
        case rfbEncodingRichCursor:
            logc('v', "rfb.EncodingCursor");
            handleCursorRect(x, y, w, h, enc == rfbEncodingRichCursor);
            return true;
        case rfbEncodingPointerPos:
            pointerX_ = x;
            pointerY_ = y;
            logc('v', "rfb.EncodingPointerPos");
            return true;
        case rfbEncodingSupportedMessages:
            rfb_->readSupportedMessages(w);
            return true;
        default:
            break;
    }
    if (rfb_->stream()->isEncrypted &&
        (enc == rfbEncodingRaw || enc == rfbEncodingRRE || enc == rfbEncodingCoRRE ||
         enc == rfbEncodingHextile || enc == rfbEncodingZlib || enc == rfbEncodingZRLE)) {
        if (rfb_->stream()->announcedLeft <= 0) readAnnouncedLength();
    }
    bool known = true;
    if (enc >= 0 && enc <= 255) {
        // The engine checks against its own size; the bitmap must agree before pixels are set.
        if (!framebuffer_ || x + w > framebuffer_->width() || y + h > framebuffer_->height())
            throw RfbError("Framebuffer update rectangle too large: =" + std::to_string(w) + "x" +
                           std::to_string(h) + " at (" + std::to_string(x) + "," +
                           std::to_string(y) + ")");
    }
    switch (enc) {
        case rfbEncodingRaw:
            handleRawRect(x, y, w, h);
            break;
        case rfbEncodingCopyRect:
            handleCopyRect(x, y, w, h);
            break;
        case rfbEncodingRRE:
            handleRRERect(x, y, w, h, false);
            break;
        case rfbEncodingCoRRE:
            handleRRERect(x, y, w, h, true);
            break;
        case rfbEncodingHextile:
            handleHextileRect(x, y, w, h);
            break;
        case rfbEncodingZlib:
            handleZlibRect(x, y, w, h);
            break;
        case rfbEncodingZRLE:
            handleZRLERect(x, y, w, h);
            break;
        case rfbEncodingTight:
            handleTightRect(x, y, w, h);
            break;
        default: {
            known = false;
            char hex[16];
            std::snprintf(hex, sizeof hex, "%04X", uint32_t(enc));
            logc('e', "Unknown RFB rectangle encoding " + std::to_string(enc) + " (0x" + hex + ")");
        }
    }
    if (known) {
        decoded_.emplace_back(x, y, w, h);
        rectsByEncoding_[size_t(enc)]++;
    }
    if (!host_) {
        leaveLoop_ = true;
        return false;
    }
    // The status window belongs to the UI thread (the viewer frees it there), so it is only
    // looked at there.
    if (!statusHidden_) {
        syncUi([this] {
            if (statusWindow_ && !statusWindow_->isClosed() && statusWindow_->isVisible()) {
                statusWindow_->markClosed();
                statusWindow_->close();
                logc('v', "hide dialog");
            }
        });
        statusHidden_ = true;
    }
    return true;
}

void SessionDriver::handleCursorRect(int hotX, int hotY, int w, int h, bool rich) {
    if (w < 0 || h < 0 || w > kMaxCursorSize || h > kMaxCursorSize)
        throw RfbError("Cursor shape too large: " + std::to_string(w) + "x" + std::to_string(h));
    const int maskRow = (w + 7) / 8;
    QImage img;
    if (w > 0 && h > 0) {
        img = QImage(w, h, QImage::Format_ARGB32);
        Bytes mask(size_t(maskRow) * h);
        if (rich) {
            const int bpp = bytesPerPixel_;
            Bytes px(size_t(w) * h * bpp);
            rfb_->readFully(px);
            rfb_->readFully(mask);
            for (int r = 0; r < h; r++)
                convertRow(px.data() + size_t(r) * w * bpp,
                           reinterpret_cast<uint32_t*>(img.scanLine(r)), w);
        } else {
            Bytes colours(6), bits(size_t(maskRow) * h);
            rfb_->readFully(colours);
            rfb_->readFully(bits);
            rfb_->readFully(mask);
            const uint32_t fg = rgbPixel(colours[0], colours[1], colours[2]);
            const uint32_t bg = rgbPixel(colours[3], colours[4], colours[5]);
            for (int r = 0; r < h; r++) {
                auto* line = reinterpret_cast<uint32_t*>(img.scanLine(r));
                for (int c = 0; c < w; c++)
                    line[c] = (bits[size_t(r) * maskRow + c / 8] >> (7 - c % 8)) & 1 ? fg : bg;
            }
        }
        for (int r = 0; r < h; r++) {
            auto* line = reinterpret_cast<uint32_t*>(img.scanLine(r));
            for (int c = 0; c < w; c++)
                if (!((mask[size_t(r) * maskRow + c / 8] >> (7 - c % 8)) & 1)) line[c] = 0;
        }
    }
    {
        std::lock_guard<std::mutex> g(cursorMutex_);
        cursorShape_ = img;
        cursorHot_ = QPoint(std::clamp(hotX, 0, std::max(0, w - 1)),
                            std::clamp(hotY, 0, std::max(0, h - 1)));
        cursorShapes_++;
    }
    if (host_) {
        std::shared_ptr<std::atomic<bool>> alive = alive_;
        host_->runQueued([this, alive] {
            if (*alive && host_) host_->cursorShapeChanged();
        });
    }
}

bool SessionDriver::cursorShape(QImage& shape, QPoint& hotSpot) {
    std::lock_guard<std::mutex> g(cursorMutex_);
    hotSpot = cursorHot_;
    shape = cursorShape_;
    return cursorShapes_ > 0;
}

int64_t SessionDriver::maxAnnouncedLength(int fbW, int fbH) {
    // The largest honest body: a ZRLE rectangle at its limit, or a rectangle of the whole
    // framebuffer as raw/zlib data or as Hextile tiles that each carry 255 coloured subrects.
    int64_t px = int64_t(fbW) * fbH;
    int64_t tiles = int64_t((fbW + 15) / 16) * ((fbH + 15) / 16);
    int64_t raw = px * 4;
    int64_t hextile = tiles * (2 + 2 * 4 + 255 * (4 + 2));
    return std::max({int64_t(kZrleMaxCompressed) + 4, raw + raw / 8 + (1 << 20), hextile});
}

void SessionDriver::readAnnouncedLength() {
    int32_t n = rfb_->stream()->readInt();
    int64_t limit = maxAnnouncedLength(rfb_->framebufferWidth(), rfb_->framebufferHeight());
    if (announcedLengthLimit > 0) limit = std::min(limit, announcedLengthLimit);
    if (n < 0 || n > limit)
        throw RfbError("Invalid rectangle length " + std::to_string(n) + " announced (limit " +
                       std::to_string(limit) + " bytes)");
    // The staging buffer is not grown for it: reads larger than the buffer pass through it in
    // pieces, so its size follows the bytes that arrive, never what a server announces.
    rfb_->stream()->announcedLeft += n;
}
