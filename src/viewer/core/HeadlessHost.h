#pragma once
// A host without windows for the session driver: the snapshot command, tests and benchmarks.
// Everything the driver would run on the UI thread runs at once on the calling thread, under
// one lock; what a window would show is recorded instead.
#include <QRect>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "viewer/core/SessionHost.h"

class HeadlessHost : public SessionHost {
public:
    HeadlessHost();

    void runSync(const std::function<void()>& fn) override;
    void runQueued(std::function<void()> fn) override;

    bool isViewerVisible() override;
    void showViewer() override;
    void updateView() override;
    void setInputMode(int mode) override;
    ViewerWindowMetrics windowMetrics() override;
    void applyInitialSize(int clientWidth, int clientHeight, const std::string& caption) override;
    void showInfo(const std::string& text) override;

    int reConnectCount() override;
    int reConnectMax() override;
    void setCloseReq() override;
    void setReConnectReq() override;
    bool closeReq() override;
    bool reConnectReq() override;

    std::unique_ptr<VncStatusWindow> createStatusWindow() override;

    bool chatWindowExists() override;
    bool chatWindowActive() override;
    void chatLineAdd(const std::string& msg) override;
    void chatClose() override;
    std::string chatHistoryLine(RfbConnection& rfb, const std::string& msg) override;
    bool ftpWindowActive() override;
    bool fileTransferRunning() override;
    void setClipboardText(const std::string& text) override;
    void frameDecoded(const std::vector<QRect>& rects, int fbWidth, int fbHeight) override;

    // Waits until pred (called under the lock) holds or ms pass; the result of the last check.
    bool waitUntil(const std::function<bool()>& pred, int ms);

    // Recorded state; read under lock() or after the session ended.
    std::recursive_mutex& lock() { return m_; }
    bool statusWindows = true;  // createStatusWindow gives a recording status window
    ViewerWindowMetrics metrics;
    bool visible = false;
    int views = 0;
    int inputMode = -1;
    int initialWidth = 0, initialHeight = 0;
    std::string caption;
    std::vector<std::string> infoTexts;
    int reconnectCount = 0, reconnectMax = 0;
    bool closeRequested = false, reconnectRequested = false;
    std::vector<std::string> statusTexts;  // every status line the driver showed, in order
    std::string waitText = "Establishing handshake.   Please wait...";
    std::string statusCaption;
    bool statusShown = false, statusClosed = false, statusAnimating = false;
    bool showAborted = true;
    bool chatExists = false, chatActive = false, chatClosed = false;
    std::vector<std::string> chatLines;
    bool ftpActive = false, fileTransfer = false;
    std::vector<std::string> clipboard;
    int frames = 0;      // FramebufferUpdates decoded
    int fullFrames = 0;  // of them, those whose rectangles covered the whole framebuffer
    std::vector<std::vector<QRect>> frameRects;  // kept only when recordRects is set
    bool recordRects = false;

private:
    void changed();
    std::recursive_mutex m_;
    std::condition_variable_any cv_;
};
