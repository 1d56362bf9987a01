#include "viewer/core/SessionDriver.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/Log.h"
#include "rfb/Handshake.h"
#include "rfb/RfbError.h"
#include "rfb/RsaKey.h"

namespace {
const char* kTag = "VncCanvas";

// Leaves the receive loop without an error (the viewer is gone).
struct LeaveLoop {};

void logc(char level, const std::string& text) {
    LogLine(level, kTag, text);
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

InitialWindowSize ComputeInitialWindowSize(const ViewerWindowMetrics& m, int fbW, int fbH,
                                           int scaleMode) {
    InitialWindowSize r;
    double s = m.scale > 0 ? m.scale : 1.0;
    auto R = [](double v) { return int(RoundHalfAwayInt(v)); };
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

SessionDriver::SessionDriver(SessionHost* activity_, TcpSocket* sock_, Clock& clock)
    : activity(activity_), ScrollBox(activity_), sock(sock_), clock_(clock) {
    pendingColorModel = std::make_unique<ColorModelTraits>(C256);
    if (!sock) {
        ownSock_ = std::make_unique<TcpSocket>();
        sock = ownSock_.get();
    }
}

SessionDriver::~SessionDriver() {
    logc('v', "Cleaning up resources");
    if (aTask.joinable()) {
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
        aTask.join();
    }
    *alive_ = false;
    activity = nullptr;
    ScrollBox = nullptr;
    sock = nullptr;
    connection = nullptr;
    pendingColorModel.reset();
    zrleDCStream.reset();
    zrleOutStream.clear();
    if (zlibState_ == ZlibState::Active) inflateEnd(&zlibInflater);
    {
        std::lock_guard<std::mutex> g(fbMutex_);
        BitmapData.reset();
    }
    try {
        pd.reset();
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> g(rfbMutex_);
        rfb.reset();
    }
    logc('d', "destroyed");
}

// ------------------------------------------------------------------ UI thread operations

void SessionDriver::initializeVncCanvas(ConnectionSettings* conn) {
    if (aTask.joinable()) {
        // One session per driver: a reconnect builds a new one.
        logc('e', "initializeVncCanvas: the session is already running");
        return;
    }
    connection = conn;
    {
        std::lock_guard<std::mutex> g(pendingMutex_);
        pendingColorModel = std::make_unique<ColorModelTraits>(conn->colorModel);
    }
    if (preferredEncoding == -1) preferredEncoding = conn->Encoding;
    if (activity) activity->setInputMode(conn->InputMode);
    if (!pd && activity) {
        pd = activity->createStatusWindow();
        if (pd) {
            std::string where = conn->Address;
            if (!conn->RepeaterId.empty()) where += " " + conn->RepeaterId;
            pd->setWaitText(pd->waitText() + "\n" + "(" + where + ")" + "\n" + conn->Nickname);
        }
    }
    if (activity && activity->reConnectCount() < activity->reConnectMax()) {
        if (pd) pd->setCaption("Reconnecting... ");
        maintainConnection = true;
    }
    if (pd) {
        pd->show();
        pd->animation(true);
    }
    threadDone_ = false;
    aTask = std::thread([this] { sessionTask(); });
}

void SessionDriver::closeConnection(bool tcp) {
    maintainConnection = false;
    std::lock_guard<std::mutex> g(rfbMutex_);
    if (tcp && rfb && !rfb->closed) {
        logc('v', "Closing VNC Connection");
        rfb->Close();
    }
}

void SessionDriver::setColorModel(ColorModel model) {
    std::lock_guard<std::mutex> g(pendingMutex_);
    // Compared with what will be in force after the next update: a second change before it
    // must not be lost, and going back to the model in force cancels the pending one.
    if (pendingColorModel) {
        if (pendingColorModel->value == model) return;
        if (colorModel_.value != CNIL && colorModel_.value == model) {
            pendingColorModel.reset();
            return;
        }
    } else if (colorModel_.value != CNIL && colorModel_.value == model) {
        return;
    }
    pendingColorModel = std::make_unique<ColorModelTraits>(model);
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
    if (rfb) rfb->writeFramebufferUpdateRequest(0, 0, s.width(), s.height(), incremental);
}

bool SessionDriver::isFileTransfer() {
    try {
        return activity && activity->fileTransferRunning() && activity->ftpWindowActive();
    } catch (...) {
        return false;
    }
}

void SessionDriver::sendKeepAlive() {
    try {
        if (rfb) rfb->SendKeepAlive();
    } catch (...) {
    }
}

void SessionDriver::vncStatusRefresh() {
    logc('d', "vncStatus: " + vncStatus);
    try {
        if (pd && pd->hasStatusLabel()) pd->setStatusText(vncStatus);
    } catch (...) {
    }
}

void SessionDriver::reDraw() {
    if (!repaintsEnabled) return;
    if (maintainConnection && activity && !activity->isViewerVisible()) {
        logc('d', "reDraw activity.show");
        activity->showViewer();
    }
    if (BitmapData) BitmapData->updateView(ScrollBox);
    FImageChanged = true;
    showDesktopInfo = false;
}

std::string SessionDriver::getEncoding(int encoding) {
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

std::string SessionDriver::showConnectionInfo(bool show, bool show_host) {
    if (!rfb) return std::string();
    std::string t = rfb->desktopName;
    size_t p = t.find('(');
    if (p != std::string::npos) t = trim(t.substr(0, p)) + "\n" + trim(t.substr(p));
    QSize fb = framebufferSize();
    if (fb.isEmpty()) fb = QSize(rfb->framebufferWidth, rfb->framebufferHeight);  // no bitmap yet
    t += "\n" + std::to_string(fb.width()) + "x" + std::to_string(fb.height());
    std::string e = getEncoding(preferredEncoding);
    if (!e.empty()) t += ", " + e + " encoding";
    t += ", " + ColorModelTraits(colorModelInForce()).toString();
    if (show_host && connection) {
        if (!connection->Nickname.empty()) t = connection->Nickname + "\n" + t;
        t += "\n\nHost: " + connection->Address + ":" + std::to_string(connection->Port) + "\n" +
             "RepeaterID: " + connection->RepeaterId + "\n";
        t += "SecureVNC: " +
             (connection->SecureVnc ? "active (v" + (rfb->dsm ? rfb->dsm->version : "") + ")"
                                    : std::string("not active")) +
             "\n\n";
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now() - rfb->conn_Time)
                        .count();
        if (secs < 0) secs = 0;
        char hms[32];
        std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", int(secs / 3600 % 24), int(secs / 60 % 60),
                      int(secs % 60));
        t += std::string("Time  -  ") + hms + "\n";
        uint64_t sent = sock ? sock->SentBytes() : 0, recv = sock ? sock->RecvBytes() : 0;
        t += "Data  -  Sent: " + formatSize(1, sent) + "  -  Received: " + formatSize(1, recv);
    }
    if (show && activity) activity->showInfo(t);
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
    if (activity)
        activity->runSync(wrapped);
    else
        wrapped();
    if (err) std::rethrow_exception(err);
}

void SessionDriver::queueRedraw() {
    if (!activity) return;
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    activity->runQueued([this, alive] {
        if (*alive) reDraw();
    });
}

void SessionDriver::sessionTask() {
    try {
        logc('d', "connectAndAuth start");
        for (;;) {
            try {
                connectAndAuthenticate(connection->UserName, connection->Password);
                break;
            } catch (const std::exception& e) {
                // A password the server turned down: ask for another and try again, for as
                // long as the user keeps answering.
                if (!maintainConnection || !passwordMethod_ || passwordDeclined_ ||
                    !askForPassword(std::string(e.what()) + "\n\nPassword:"))
                    throw;
                std::lock_guard<std::mutex> g(rfbMutex_);
                rfb->Close();
            }
        }
        logc('d', "doProtocolInit start");
        doProtocolInitialisation();
        vncStatus = "Downloading first frame...";
        logc('d', "vncStatus Refresh");
        syncUi([this] { vncStatusRefresh(); });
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
    if (rfb && !rfb->inNormalProtocol) authFailure = true;
    // The reason may be the server's own text; it reaches the log, the terminal and the window.
    vncStatus = title + "\n" + EscapeControls(reason);
    try {
        syncUi([&] {
            failure = vncStatus;
            vncStatusRefresh();
            if (pd && pd->hasStatusLabel()) {
                try {
                    pd->animation(false);
                    pd->setShowAborted(false);
                } catch (...) {
                }
            }
            if (activity) {
                int count = activity->reConnectCount();
                logc('d', "ReConnect_req: " + std::to_string(count));
                if (count <= 0 || authFailure)
                    activity->setCloseReq();
                else
                    activity->setReConnectReq();
                logc('d', "Viewer close_req: " + boolText(activity->closeReq()) +
                              " reconnect_req: " + boolText(activity->reConnectReq()) +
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
    logc('i', "Connecting to " + c.Address + ", port " + std::to_string(c.Port) + "...");
    if (!rfb) {
        auto engine = std::make_unique<RfbConnection>(c.Address, c.Port, activity, sock);
        std::lock_guard<std::mutex> g(rfbMutex_);
        rfb = std::move(engine);
    } else {
        rfb->Connect();
    }
    if (!maintainConnection) {
        // Closed while the TCP connect was under way.
        std::lock_guard<std::mutex> g(rfbMutex_);
        rfb->Close();
        throw RfbError("disconnected");
    }
    if (sock && handshakeTimeoutMs > 0)
        sock->setDeadline(handshakeTimeoutMs, HandshakeTimeoutText(handshakeTimeoutMs));
    if (LOCAL_LOGV) logc('v', "Connected to server");
    if (!c.RepeaterId.empty()) {
        logc('i', "Negotiating repeater/proxy connection ID:" + c.RepeaterId);
        rfb->partnerWaitMs = partnerWaitMs;
        rfb->repeaterPreamble(c.RepeaterId);
    }
    std::string rfbver;
    bool keySent = false;
    if (c.SecureVnc) {
        Bytes key;
        if (!c.ClientAuthPkey.empty() && !HexToBytes(c.ClientAuthPkey, key)) key.clear();
        rfb->dsm->clientauth = key;
        logc('i', "ClientAuth length:" + std::to_string(key.size()));
        rfbver = rfb->dsm->securevnc_setup();
        keySent = !key.empty();
    }
    vncStatus = "Get Server Protocol Version...";
    syncUi([this] { vncStatusRefresh(); });
    rfb->readVersionMsg(rfbver);
    logc('i', "RFB server supports protocol version " + std::to_string(rfb->serverMajor) + "." +
                  std::to_string(rfb->serverMinor));
    if (sock) sock->setReadTimeout(readTimeoutMs);
    vncStatus = "Send Client Protocol Version...";
    syncUi([this] { vncStatusRefresh(); });
    rfb->writeVersionMsg();
    if (keySent) checkKeyTaken(sock, readTimeoutMs);
    logc('i', "Using RFB protocol version " + std::to_string(rfb->clientMajor) + "." +
                  std::to_string(rfb->clientMinor));
    int bitPref = us.empty() ? 0 : 1;
    LogLine('d', "debug", "bitPref=" + std::to_string(bitPref));
    std::string password = pw;
    // Authenticate takes the password by reference and reads it only after telling the method,
    // so one asked for here is the one it sends.
    Authenticate(*rfb, us, password, [&](int method) {
        if (method == 1) logc('i', "No authentication needed");
        if (method == 2) logc('i', "VNC authentication needed");
        if (method != 2 && method != 17) return;
        passwordMethod_ = true;
        if (password.empty()) {
            if (!askForPassword("The server asks for a password.\n\nPassword:")) {
                passwordDeclined_ = true;
                throw RfbError("VNC authentication: no password given");
            }
            password = connection->Password;
        }
    });
}

bool SessionDriver::askForPassword(const std::string& text) {
    bool ok = false;
    syncUi([&] {
        std::string pw;
        if (!activity || !maintainConnection || !activity->askPassword(text, pw)) return;
        connection->Password = pw;
        ok = true;
    });
    return ok;
}

void SessionDriver::doProtocolInitialisation() {
    logc('d', "rfb.writeclientinit...");
    rfb->writeClientInit();
    vncStatus = "Get Server Initialization...";
    syncUi([this] { vncStatusRefresh(); });
    rfb->readServerInit();
    if (sock) sock->setDeadline(0, std::string());
    rfb->conn_nickName = connection->Nickname;
    setPixelFormat();
    setEncodings(false);
    logc('i', "Desktop name is " + rfb->desktopName);
    logc('i', "Desktop size is " + std::to_string(rfb->framebufferWidth) + " x " +
                  std::to_string(rfb->framebufferHeight));
    syncUi([this] { initialWindowSize(); });
}

void SessionDriver::initialWindowSize() {
    int fbW = rfb->framebufferWidth, fbH = rfb->framebufferHeight;
    ViewerWindowMetrics m = activity ? activity->windowMetrics() : ViewerWindowMetrics{};
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.2f", m.scale);
    logc('d', "screen:" + std::to_string(m.screenWidth) + "x" + std::to_string(m.screenHeight) +
                  " workarea:" + std::to_string(RoundHalfAwayInt(m.workAreaWidth)) + "x" +
                  std::to_string(RoundHalfAwayInt(m.workAreaHeight)) + " desktop:" +
                  std::to_string(fbW) + "x" + std::to_string(fbH) + " dpi_scale:" + scale);
    InitialWindowSize s = ComputeInitialWindowSize(m, fbW, fbH, connection->ScaleMode);
    logc('d', "borderH:" + std::to_string(s.borderH) + " borderW:" + std::to_string(s.borderW));
    logc('d', "dx:" + std::to_string(s.dx) + " dy:" + std::to_string(s.dy) +
                  " dy_margin:" + std::to_string(s.margin));
    if (activity) activity->applyInitialSize(s.dx, s.dy + s.margin, rfb->desktopName);
    DisplayWidth = s.dx;
    DisplayHeight = s.dy + s.margin;
    logc('i', "Display size is " + std::to_string(s.dx) + " x " + std::to_string(s.dy));
    updateFramebufferSize();
}

void SessionDriver::updateFramebufferSize() {
    absoluteXPosition = 0;
    absoluteYPosition = 0;
    int w = rfb->framebufferWidth, h = rfb->framebufferHeight;
    {
        std::lock_guard<std::mutex> g(fbMutex_);
        // Free the old one first: two large framebuffers need not fit at once.
        BitmapData.reset();
        BitmapData = std::make_unique<Framebuffer>(w, h, 1, maxFramebufferBytes);
    }
    // One word, so the UI thread never sees the new width with the old height.
    fbSize_ = uint64_t(uint32_t(w)) << 32 | uint32_t(h);
    mouseX = int(RoundHalfAwayInt(w / 2.0));
    mouseY = int(RoundHalfAwayInt(h / 2.0));
}

bool SessionDriver::setPixelFormat() {
    std::unique_ptr<ColorModelTraits> m;
    {
        // Taken and marked in force in one step, so a change asked for meanwhile compares with
        // the right model.
        std::lock_guard<std::mutex> g(pendingMutex_);
        m = std::move(pendingColorModel);
        if (!m) return false;
        colorModel_.value = m->value;
    }
    m->setPixelFormat(*rfb);
    bytesPerPixel = m->bpp();
    pixelFormatSent = true;
    const ColorPalette* pal = m->palette();
    if (pal)
        colorPalette.assign(pal->begin(), pal->end());
    else
        colorPalette.clear();
    return true;
}

void SessionDriver::setEncodings(bool autoSelectOnly) {
    if (!rfb || !rfb->inNormalProtocol) return;
    if (preferredEncoding == -1)
        preferredEncoding = rfbEncodingZRLE;
    else if (autoSelectOnly)
        return;
    std::vector<int32_t> list;
    list.push_back(preferredEncoding);
    if (useCopyRect) list.push_back(rfbEncodingCopyRect);
    for (int32_t e :
         {rfbEncodingZRLE, rfbEncodingHextile, rfbEncodingZlib, rfbEncodingCoRRE, rfbEncodingRRE})
        if (e != preferredEncoding) list.push_back(e);
    if (compressLevel >= 0 && compressLevel <= 9)
        list.push_back(rfbEncodingCompressLevel0 + compressLevel);
    if (jpegQuality >= 0 && jpegQuality <= 9)
        list.push_back(rfbEncodingQualityLevel0 + jpegQuality);
    // Cursor shapes come without the length SecureVNC puts before rectangles: plain only.
    if (requestCursorUpdates && !rfb->dsm->isEncrypted) {
        list.push_back(rfbEncodingXCursor);
        list.push_back(rfbEncodingRichCursor);
        if (!ignoreCursorUpdates) list.push_back(rfbEncodingPointerPos);
    }
    list.push_back(rfbEncodingLastRect);
    list.push_back(rfbEncodingNewFBSize);
    list.push_back(rfbEncodingExtendedClipboard);
    // libvncserver answers with the messages it takes (see RfbConnection::ServerAcceptsMessage).
    list.push_back(rfbEncodingSupportedMessages);
    if (int(list.size()) == nEncodingsSaved &&
        std::equal(list.begin(), list.end(), encodingsSaved.begin()))
        return;
    try {
        rfb->writeSetEncodings(list.data(), int(list.size()));
    } catch (...) {
    }
    nEncodingsSaved = int(std::min(list.size(), encodingsSaved.size()));
    std::copy_n(list.begin(), nEncodingsSaved, encodingsSaved.begin());
}

void SessionDriver::processNormalProtocol() {
    try {
        // The pause before the first request also maps the framebuffer, which the first update
        // would otherwise pay for page by page.
        const auto pauseStart = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> g(fbMutex_);
            if (BitmapData) BitmapData->prefault(kPrefaultMaxBytes);
        }
        // So is the ZRLE buffer, at a byte a pixel (a desktop's first update inflates to
        // about that).
        if (preferredEncoding == rfbEncodingZRLE) {
            const QSize fb = framebufferSize();
            const uint64_t want = uint64_t(fb.width()) * uint64_t(fb.height());
            if (want * 4 <= kPrefaultMaxBytes && zrleOutStream.capacity() < want) {
                zrleOutStream.resize(size_t(want));
                zrleOutStream.clear();
            }
        }
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - pauseStart);
        clock_.sleep(
            std::max(std::chrono::milliseconds(0), std::chrono::milliseconds(200) - spent));
        // A quiet desktop sends nothing for as long as it likes: from here the watchdog's probe
        // and TCP keep-alive find a dead server, not a read time-out.
        if (sock && rfb->sock == sock) {
            sock->setReadTimeout(kNoReadTimeoutMs);
            sock->setKeepAlive(kKeepAliveIdleSec, kKeepAliveIntervalSec, kKeepAliveProbes);
        }
        rfb->writeFullUpdateRequest(false);
        while (maintainConnection) {
            if (isTaskCanceled) break;
            IoHandler* io = rfb->dsm ? rfb->dsm->io : nullptr;
            if (!io || !io->connected()) throw RfbError("disconnected");
            int msgType = 0;
            if (!rfb->readServerMessageType(msgType)) {
                queueRedraw();
                continue;
            }
            lastReadServerMsg = clock_.now();
            lastRefreshRequest = Clock::time_point{};
            if (isTaskCanceled) break;
            if (BitmapData) BitmapData->doneWaiting();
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
                    std::string text = rfb->readServerCutText();
                    if (!text.empty() && activity) activity->setClipboardText(text);
                    break;
                }
                case rfbFileTransfer:
                    if (!fileTransferReader)
                        throw RfbError("Unknown RFB message type " + std::to_string(msgType));
                    fileTransferReader();
                    break;
                case rfbTextChat: {
                    std::string msg;
                    int n = rfb->readTextChatMsg(msg);
                    // Window or transcript is decided on the UI thread, which also owns the
                    // transcript, so a window opening or closing meanwhile loses no line.
                    bool delivered = false;
                    syncUi([&] {
                        if (activity && activity->chatWindowExists()) {
                            delivered = true;
                            if (!msg.empty()) activity->chatLineAdd(rtrim(msg));
                            if (n == -2) activity->chatClose();
                            return;
                        }
                        std::replace(msg.begin(), msg.end(), '\n', ' ');
                        std::replace(msg.begin(), msg.end(), '\r', ' ');
                        if (!msg.empty() && activity)
                            rfb->FChatHistory += "\n" + activity->chatHistoryLine(*rfb, msg);
                    });
                    if (delivered) rfb->writeFullUpdateRequest(true);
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
        isTaskComplete = true;
        logc('d', "Closing VNC Connection - processNormalProtocol");
        if (rfb) rfb->Close();
        // The viewer and the status window belong to the UI thread: ask there.
        bool pass = false;
        if (maintainConnection && activity) {
            try {
                syncUi([&] { pass = activity->isViewerVisible() || pd; });
            } catch (...) {
            }
        }
        if (pass) throw;
        logc('d', std::string("processNormalProtocol error: ") + e.what());
        return;
    }
    isTaskComplete = true;
    logc('d', "Closing VNC Connection - processNormalProtocol");
    if (rfb) rfb->Close();
}

void SessionDriver::framebufferUpdate() {
    rfb->readFramebufferUpdate();
    decoded_.clear();
    requestedEarly_ = false;
    // 0xFFFF: the count is open, LastRect ends the update.
    const int n = rfb->updateNRects;
    for (int i = 0; i < n && !isTaskCanceled; i++) {
        lastRectOfUpdate_ = n != 0xFFFF && i == n - 1;
        if (!rectangleStep()) break;
    }
    lastRectOfUpdate_ = false;
    if (activity && BitmapData)
        activity->frameDecoded(decoded_, BitmapData->framebufferwidth,
                               BitmapData->framebufferheight);
    queueRedraw();
    if (leaveLoop_) return;
    bool pixelFormatChanged = setPixelFormat();
    setEncodings(true);
    // Asked for early, while no colour change was pending; one that came since needs its full
    // request all the same.
    if (!requestedEarly_ || pixelFormatChanged) requestAfterUpdate(pixelFormatChanged);
}

void SessionDriver::requestEarly() {
    if (!lastRectOfUpdate_ || requestedEarly_ || leaveLoop_ || !activity) return;
    {
        std::lock_guard<std::mutex> g(pendingMutex_);
        if (pendingColorModel) return;
    }
    if (preferredEncoding == -1) return;  // the encodings list still goes first
    // The update's bytes are all in: the server may prepare the next one while the last
    // rectangle is drawn.
    requestedEarly_ = true;
    requestAfterUpdate(false);
}

void SessionDriver::requestAfterUpdate(bool pixelFormatChanged) {
    if (activity && (activity->chatWindowActive() || activity->ftpWindowActive())) return;
    if (!maintainConnection || isFileTransfer() || isTaskCanceled) return;
    rfb->writeFullUpdateRequest(!pixelFormatChanged);
}

bool SessionDriver::rectangleStep() {
    rfb->readFramebufferUpdateRectHdr();
    int x = rfb->updateRectX, y = rfb->updateRectY, w = rfb->updateRectW, h = rfb->updateRectH;
    int32_t enc = rfb->updateRectEncoding;
    switch (enc) {
        case rfbEncodingLastRect:
            logc('v', "rfb.EncodingLastRect");
            return false;
        case rfbEncodingNewFBSize:
            logc('v', "rfb.EncodingNewFBSize rw:" + std::to_string(w) + " rh:" + std::to_string(h));
            rfb->setFramebufferSize(w, h);
            decoded_.clear();  // what came before was drawn into the old framebuffer
            syncUi([this] {
                updateFramebufferSize();
                rfb->writeFullUpdateRequest(false);
                showDesktopInfo = true;
                FImageResized = true;
                reDraw();
            });
            return true;
        case rfbEncodingXCursor:
        case rfbEncodingRichCursor:
            logc('v', "rfb.EncodingCursor");
            handleCursorRect(x, y, w, h, enc == rfbEncodingRichCursor);
            return true;
        case rfbEncodingPointerPos:
            mouseX = x;
            mouseY = y;
            logc('v', "rfb.EncodingPointerPos");
            return true;
        case rfbEncodingSupportedMessages:
            rfb->readSupportedMessages(w);
            return true;
        default:
            break;
    }
    if (rfb->dsm->isEncrypted &&
        (enc == rfbEncodingRaw || enc == rfbEncodingRRE || enc == rfbEncodingCoRRE ||
         enc == rfbEncodingHextile || enc == rfbEncodingZlib || enc == rfbEncodingZRLE)) {
        lastEncoding = enc;
        if (rfb->dsm->discard <= 0) readAnnouncedLength();
    }
    bool known = true;
    if (enc >= 0 && enc <= 255) {
        // The engine checks against its own size; the bitmap must agree before pixels are set.
        if (!BitmapData || x + w > BitmapData->framebufferwidth ||
            y + h > BitmapData->framebufferheight)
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
        default: {
            known = false;
            char hex[16];
            std::snprintf(hex, sizeof hex, "%04X", uint32_t(enc));
            logc('e', "Unknown RFB rectangle encoding " + std::to_string(enc) + " (0x" + hex + ")");
        }
    }
    if (known) {
        decoded_.emplace_back(x, y, w, h);
        rectsByEncoding[size_t(enc)]++;
    }
    if (!activity) {
        leaveLoop_ = true;
        return false;
    }
    // pd belongs to the UI thread (the viewer frees it there), so it is only looked at there.
    if (!statusHidden_) {
        syncUi([this] {
            if (pd && !pd->isClosed() && pd->isVisible()) {
                pd->markClosed();
                pd->close();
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
            Bytes px(size_t(w) * h * bytesPerPixel);
            rfb->readFully(px);
            rfb->readFully(mask);
            for (int r = 0; r < h; r++)
                convertRow(px.data() + size_t(r) * w * bytesPerPixel,
                           reinterpret_cast<uint32_t*>(img.scanLine(r)), w);
        } else {
            Bytes colours(6), bits(size_t(maskRow) * h);
            rfb->readFully(colours);
            rfb->readFully(bits);
            rfb->readFully(mask);
            const uint32_t fg = i2dc(colours[0], colours[1], colours[2]);
            const uint32_t bg = i2dc(colours[3], colours[4], colours[5]);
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
        cursorShapes++;
    }
    if (activity) {
        std::shared_ptr<std::atomic<bool>> alive = alive_;
        activity->runQueued([this, alive] {
            if (*alive && activity) activity->cursorShapeChanged();
        });
    }
}

bool SessionDriver::cursorShape(QImage& shape, QPoint& hotSpot) {
    std::lock_guard<std::mutex> g(cursorMutex_);
    hotSpot = cursorHot_;
    shape = cursorShape_;
    return cursorShapes > 0;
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
    int32_t n = rfb->dsm->readInt();
    int64_t limit = maxAnnouncedLength(rfb->framebufferWidth, rfb->framebufferHeight);
    if (announcedLengthLimit > 0) limit = std::min(limit, announcedLengthLimit);
    if (n < 0 || n > limit)
        throw RfbError("Invalid rectangle length " + std::to_string(n) + " announced (limit " +
                       std::to_string(limit) + " bytes)");
    // The staging buffer is not grown for it: reads larger than the buffer pass through it in
    // pieces, so its size follows the bytes that arrive, never what a server announces.
    rfb->dsm->discard += n;
}
