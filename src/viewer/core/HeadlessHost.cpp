/*
 * Stands in for the viewer's windows by recording what they would show into public fields. runSync
 * and runQueued both run the function at once on the caller's thread under one recursive mutex,
 * then wake any thread blocked in waitUntil; setCloseReq, setReConnectReq and frameDecoded also
 * wake waiters after changing state. Status-window calls go through RecordingStatusWindow into the
 * same fields. Most getters and setters touch their fields without the lock, so readers rely on
 * the lock being held by the surrounding runSync or on the session having ended.
 */
#include "viewer/core/HeadlessHost.h"

#include <QRegion>
#include <chrono>

namespace {
// Writes every status-window call into the host's fields; only setStatusText takes the lock. It
// holds a raw pointer to the host, so it must not outlive it.
class RecordingStatusWindow : public VncStatusWindow {
public:
    explicit RecordingStatusWindow(HeadlessHost* host) : host_(host) {}
    std::string waitText() override { return host_->waitText; }
    void setWaitText(const std::string& text) override { host_->waitText = text; }
    void setCaption(const std::string& caption) override { host_->statusCaption = caption; }
    void setStatusText(const std::string& text) override {
        std::lock_guard<std::recursive_mutex> g(host_->lock());
        host_->statusTexts.push_back(text);
    }
    bool hasStatusLabel() override { return true; }
    void show() override { host_->statusShown = true; }
    void animation(bool start) override { host_->statusAnimating = start; }
    bool isClosed() override { return host_->statusClosed; }
    // Once closed, it stays invisible even if show is called again, since statusClosed is never
    // cleared.
    bool isVisible() override { return host_->statusShown && !host_->statusClosed; }
    void markClosed() override { host_->statusClosed = true; }
    void setShowAborted(bool value) override { host_->showAborted = value; }
    void close() override { host_->statusClosed = true; }

private:
    HeadlessHost* host_;
};
}  // namespace

// A 3840x2160 screen whose work area is the whole screen, so sizing sees no taskbar; tests may
// overwrite metrics before the session starts.
HeadlessHost::HeadlessHost() {
    metrics.screenWidth = 3840;
    metrics.screenHeight = 2160;
    metrics.workAreaWidth = 3840;
    metrics.workAreaHeight = 2160;
}

void HeadlessHost::runSync(const std::function<void()>& fn) {
    {
        std::lock_guard<std::recursive_mutex> g(m_);
        // The mutex is recursive, so fn may call setStatusText or setClipboardText, which lock it
        // again on the same thread.
        fn();
    }
    changed();
}

// Nothing is queued: a queued redraw or cursor notice has run on the session thread before this
// returns.
void HeadlessHost::runQueued(std::function<void()> fn) {
    runSync(fn);
}

bool HeadlessHost::isViewerVisible() {
    return visible;
}
void HeadlessHost::showViewer() {
    visible = true;
}
void HeadlessHost::updateView() {
    views++;
}
void HeadlessHost::setInputMode(int mode) {
    inputMode = mode;
}
ViewerWindowMetrics HeadlessHost::windowMetrics() {
    return metrics;
}

void HeadlessHost::applyInitialSize(int clientWidth, int clientHeight, const std::string& c) {
    initialWidth = clientWidth;
    initialHeight = clientHeight;
    caption = c;
}

void HeadlessHost::showInfo(const std::string& text) {
    infoTexts.push_back(text);
}

int HeadlessHost::reConnectCount() {
    return reconnectCount;
}
int HeadlessHost::reConnectMax() {
    return reconnectMax;
}

void HeadlessHost::setCloseReq() {
    {
        std::lock_guard<std::recursive_mutex> g(m_);
        closeRequested = true;
    }
    changed();
}

void HeadlessHost::setReConnectReq() {
    {
        std::lock_guard<std::recursive_mutex> g(m_);
        reconnectRequested = true;
    }
    changed();
}

bool HeadlessHost::closeReq() {
    return closeRequested;
}
bool HeadlessHost::reConnectReq() {
    return reconnectRequested;
}

std::unique_ptr<VncStatusWindow> HeadlessHost::createStatusWindow() {
    // With statusWindows cleared, the driver runs without a status window, as when a real host has
    // none.
    if (!statusWindows) return nullptr;
    return std::make_unique<RecordingStatusWindow>(this);
}

bool HeadlessHost::chatWindowExists() {
    return chatExists;
}
bool HeadlessHost::chatWindowActive() {
    return chatExists && chatActive;
}
void HeadlessHost::chatLineAdd(const std::string& msg) {
    chatLines.push_back(msg);
}
void HeadlessHost::chatClose() {
    chatClosed = true;
}

std::string HeadlessHost::chatHistoryLine(RfbConnection&, const std::string& msg) {
    return "<REMOTE>: " + msg;
}

bool HeadlessHost::ftpWindowActive() {
    return ftpActive;
}
bool HeadlessHost::fileTransferRunning() {
    return fileTransfer;
}

void HeadlessHost::setClipboardText(const std::string& text) {
    std::lock_guard<std::recursive_mutex> g(m_);
    clipboard.push_back(text);
}

void HeadlessHost::frameDecoded(const std::vector<QRect>& rects, int fbWidth, int fbHeight) {
    {
        std::lock_guard<std::recursive_mutex> g(m_);
        frames++;
        if (recordRects) frameRects.push_back(rects);
        QRegion area;
        // The update counts as full only when the union of its rectangles covers the whole
        // framebuffer: 1920x1080 sent as 1920x540 at y=0 and y=540 counts, while an empty list or
        // a zero size never does.
        for (const QRect& r : rects) area |= r;
        if (fbWidth > 0 && fbHeight > 0 &&
            QRegion(0, 0, fbWidth, fbHeight).subtracted(area).isEmpty())
            fullFrames++;
    }
    changed();
}

void HeadlessHost::changed() {
    cv_.notify_all();
}

bool HeadlessHost::waitUntil(const std::function<bool()>& pred, int ms) {
    std::unique_lock<std::recursive_mutex> g(m_);
    // wait_for checks pred before waiting and after each wake-up, and on timeout returns pred's
    // last result.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), pred);
}
