/*
 * Ties one file-transfer engine to one RFB connection and forwards that engine's events to the
 * file-transfer window that createWindow makes. Each event is copied into a lambda and queued onto
 * the thread of the QCoreApplication instance. The window is held by a QPointer under mutex_, so
 * events for a window that is already gone are dropped. installFileTransferWindow registers the
 * factory that gives each viewer session its own link, and so its own engine.
 */
#include "ftp/FtpViewerLink.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <mutex>

#include "ftp/FileTransferWindow.h"
#include "ftp/FtpEngine.h"
#include "rfb/RfbConnection.h"
#include "viewer/gui/ViewerWindow.h"

namespace {

// The engine reports on the receive or sender thread, while the window may come and go on the
// UI thread; each event is carried to the UI thread and dropped there when no window is left.
class FtpViewerLink : public FileTransferLink, public FtpEvents {
public:
    // The link itself is the engine's event sink, so every engine event goes through the overrides
    // below.
    explicit FtpViewerLink(RfbConnection* rfb) : rfb_(rfb), engine_(*rfb, this) {}

    ~FtpViewerLink() override {
        // Normally the viewer has already dropped the window; a left-over one is stopped and
        // freed here, before the engine it uses.
        QPointer<FileTransferWindow> w = window();
        if (w) {
            w->cancelCopy();
            engine_.abort();
            // Events are pumped for at most 10000 ms while the window still reports busy; the wait
            // also ends early if the window gets deleted and the QPointer goes null.
            QDeadlineTimer deadline(10000);
            while (w && w->busy() && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (w) {
                // Drops the callback that captures this, so nothing the window does while being
                // deleted reaches the link being destroyed.
                w->inUseChanged = nullptr;
                delete w.data();
            }
        }
        // Reached whether or not a window was left over.
        engine_.connectionLost();
    }

    void readMessage() override { engine_.readMessage(); }
    bool transferRunning() const override {
        return engine_.sendRunning() || engine_.receiveRunning();
    }

    QWidget* createWindow(QWidget* owner) override {
        auto* w = new FileTransferWindow(&engine_, QString::fromStdString(rfb_->desktopName()),
                                         rfb_->desktopUnix(), owner);
        w->setObjectName(QString());  // each viewer has its own
        // Closing the window frees it and nulls window_, after which forward drops events.
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->hideWhenClosedMinimized = true;
        // Passes the window's in-use changes on to this link's own inUseChanged, and only when one
        // is set.
        w->inUseChanged = [this](bool inUse) {
            if (inUseChanged) inUseChanged(inUse);
        };
        // Guarded because forward reads window_ from the engine's threads.
        std::lock_guard<std::mutex> g(mutex_);
        window_ = w;
        return w;
    }

    // FtpEvents, forwarded.
    void accessGranted() override {
        forward([](FtpEvents& e) { e.accessGranted(); });
    }
    void accessRefused() override {
        forward([](FtpEvents& e) { e.accessRefused(); });
    }
    void drivesReceived(const std::string& drives) override {
        forward([drives](FtpEvents& e) { e.drivesReceived(drives); });
    }
    void directoryName(const std::string& raw, const std::string& name) override {
        forward([raw, name](FtpEvents& e) { e.directoryName(raw, name); });
    }
    void driveNotReady() override {
        forward([](FtpEvents& e) { e.driveNotReady(); });
    }
    void listingReceived(const std::vector<ftp::FtpEntry>& dirs,
                         const std::vector<ftp::FtpEntry>& files) override {
        forward([dirs, files](FtpEvents& e) { e.listingReceived(dirs, files); });
    }
    void commandResult(int kind, bool ok, const std::string& path) override {
        forward([kind, ok, path](FtpEvents& e) { e.commandResult(kind, ok, path); });
    }
    void status(const std::string& text) override {
        forward([text](FtpEvents& e) { e.status(text); });
    }
    void history(const std::string& text) override {
        forward([text](FtpEvents& e) { e.history(text); });
    }
    void progress(int percent) override {
        forward([percent](FtpEvents& e) { e.progress(percent); });
    }
    void transferBusy() override {
        forward([](FtpEvents& e) { e.transferBusy(); });
    }
    void transferEnded(bool sending, bool ok) override {
        forward([sending, ok](FtpEvents& e) { e.transferEnded(sending, ok); });
    }

private:
    QPointer<FileTransferWindow> window() {
        std::lock_guard<std::mutex> g(mutex_);
        return window_;
    }
    // The window is looked up on the UI thread, where it is also destroyed.
    void forward(std::function<void(FtpEvents&)> fn) {
        QPointer<FileTransferWindow> w = window();
        // Before any window exists, or after it is gone, the event is simply lost.
        if (!w || !QCoreApplication::instance()) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [w, fn] {
                // Checked again on the UI thread, because the window may have been deleted between
                // queuing and running.
                if (w && w->engine()) fn(*w);
            },
            Qt::QueuedConnection);
    }

    RfbConnection* rfb_;
    FtpEngine engine_;
    std::mutex mutex_;
    QPointer<FileTransferWindow> window_;
};

}  // namespace

// Replaces any factory set earlier.
void installFileTransferWindow() {
    ViewerWindow::fileTransferFactory =
        [](RfbConnection* rfb) -> std::unique_ptr<FileTransferLink> {
        return std::make_unique<FtpViewerLink>(rfb);
    };
}
