#pragma once
// What the session driver needs of its viewer window and the "Connecting..." status window.
// The viewer implements it over its widgets; a headless host (CLI, tests, benchmarks) stands in
// for the window.
#include <QObject>
#include <QRect>
#include <QThread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class RfbConnection;

// The status window shown while a connection is set up. Called on the UI thread only.
class VncStatusWindow {
public:
    virtual ~VncStatusWindow() = default;
    virtual std::string waitText() = 0;
    virtual void setWaitText(const std::string& text) = 0;
    virtual void setCaption(const std::string& caption) = 0;
    // Sets the status line and brings the window to the front.
    virtual void setStatusText(const std::string& text) = 0;
    virtual bool hasStatusLabel() = 0;
    virtual void show() = 0;
    virtual void animation(bool start) = 0;
    virtual bool isClosed() = 0;
    virtual bool isVisible() = 0;
    virtual void markClosed() = 0;
    virtual void setShowAborted(bool value) = 0;
    // The session failed: the window says so in place of the wait text, and its button closes
    // it instead of cancelling what has already ended.
    virtual void showFailed(const std::string& title) { (void)title; }
    virtual void close() = 0;
};

// Sizes of the screen and of the viewer window, for the first window sizing.
struct ViewerWindowMetrics {
    int screenWidth = 0, screenHeight = 0;
    double workAreaWidth = 0, workAreaHeight = 0;
    double scale = 1.0;  // display scale factor
    double clientWidth = 0, clientHeight = 0;
    double windowWidth = 0, windowHeight = 0;
    double scrollBoxHeight = 0;
};

class SessionHost {
public:
    virtual ~SessionHost() = default;

    // Runs fn on the UI thread and waits for it; runs it at once when already there.
    virtual void runSync(const std::function<void()>& fn) = 0;
    // Queues fn for the UI thread.
    virtual void runQueued(std::function<void()> fn) = 0;

    // The viewer window; UI thread.
    virtual bool isViewerVisible() = 0;
    // First show, with the short message-pumping wait that lets the window appear.
    virtual void showViewer() = 0;
    // Repaint request for the framebuffer view.
    virtual void updateView() = 0;
    virtual void setInputMode(int mode) = 0;
    virtual ViewerWindowMetrics windowMetrics() = 0;
    // Client size, centring on the work area, caption (and the application's main caption when
    // the viewer ends the application).
    virtual void applyInitialSize(int clientWidth, int clientHeight,
                                  const std::string& caption) = 0;
    virtual void showInfo(const std::string& text) = 0;

    // The viewer's close and reconnect requests.
    virtual int reConnectCount() = 0;
    virtual int reConnectMax() = 0;
    virtual void setCloseReq() = 0;
    virtual void setReConnectReq() = 0;
    virtual bool closeReq() = 0;
    virtual bool reConnectReq() = 0;

    // Asks the user for the password (masked), text saying why; false when the user declines
    // or the host cannot ask. UI thread.
    virtual bool askPassword(const std::string& text, std::string& password) {
        (void)text, (void)password;
        return false;
    }

    // Null when this host shows no status window.
    virtual std::unique_ptr<VncStatusWindow> createStatusWindow() = 0;

    // Chat window: exists, active (its Visi flag); line and close run on the UI thread.
    virtual bool chatWindowExists() = 0;
    virtual bool chatWindowActive() = 0;
    virtual void chatLineAdd(const std::string& msg) = 0;
    virtual void chatClose() = 0;
    // The transcript line for a message that came while no chat window was open.
    virtual std::string chatHistoryLine(RfbConnection& rfb, const std::string& msg) = 0;

    // File-transfer window active (its Visi flag), and a file being sent or received.
    virtual bool ftpWindowActive() = 0;
    virtual bool fileTransferRunning() = 0;

    // From the session thread.
    virtual void setClipboardText(const std::string& text) = 0;
    // The remote cursor shape changed (SessionDriver::cursorShape); UI thread.
    virtual void cursorShapeChanged() {}
    // After every FramebufferUpdate, on the session thread, with the rectangles it drew into the
    // framebuffer of the given size.
    virtual void frameDecoded(const std::vector<QRect>& rects, int fbWidth, int fbHeight) {
        (void)rects, (void)fbWidth, (void)fbHeight;
    }
};

// Runs fn on target's thread. With wait: blocking until it ran, directly when already there
// (never a self-deadlock). Without: queued. For hosts built on a QObject in the UI thread.
inline void runOnObjectThread(QObject* target, std::function<void()> fn, bool wait) {
    if (wait && QThread::currentThread() == target->thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(target, std::move(fn),
                              wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}
