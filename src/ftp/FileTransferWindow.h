#pragma once
// The two-pane file-transfer window of one session: the local file system on the left, the
// remote one (through the engine) on the right; copy, rename, new folder and delete.
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <thread>

#include "ftp/FtpEngine.h"
#include "ftp/FtpPane.h"
#include "ftp/FtpPaneModel.h"

namespace Ui {
class FileTransferWindow;
}

class FileTransferWindow : public QWidget, public FtpEvents {
    Q_OBJECT
public:
    FileTransferWindow(FtpEngine* engine, const QString& desktopName, bool desktopUnix,
                       QWidget* parent = nullptr);
    ~FileTransferWindow() override;

    // FtpEvents: any thread; each is queued to the UI thread.
    void accessGranted() override;
    void accessRefused() override;
    void drivesReceived(const std::string& drives) override;
    void directoryName(const std::string& raw, const std::string& name) override;
    void driveNotReady() override;
    void listingReceived(const std::vector<ftp::FtpEntry>& dirs,
                         const std::vector<ftp::FtpEntry>& files) override;
    void commandResult(int kind, bool ok, const std::string& path) override;
    void status(const std::string& text) override;
    void history(const std::string& text) override;
    void progress(int percent) override;
    void transferBusy() override;

    // Everything below: UI thread.

    // The panes.
    void focusActivePane();
    void listLocalDrives();
    // Records of drive letter, colon and type letter, as the server sends them.
    void showRemoteDrives(const QString& drives);
    void listLocalFolder();
    void showRemoteListing(const std::vector<ftp::FtpEntry>& folders,
                           const std::vector<ftp::FtpEntry>& files);
    // The folder the server lists next: its bytes and its name.
    void setRemoteFolder(const QByteArray& raw, const QString& name);
    void refreshLocalLocation();
    void refreshRemoteLocation();
    void clearLocalPane();
    void clearRemotePane();
    // Marks a row of the active pane: state -1 toggles, 0 unmarks, 1 marks.
    void markRow(int row, int state);
    void openCurrent();
    void goUp();
    void sortByHeader(bool local, int column);
    // A printable key in a pane: "*" toggles all marks, "+" and "-" mark by a pattern, anything
    // else searches by the name's start.
    void keyTyped(const QString& text);
    void setLocalPaneActive(bool local) { localActive_ = local; }
    const FtpPane& localPane() const { return localPane_; }
    const FtpPane& remotePane() const { return remotePane_; }
    const FtpPaneModel* localModel() const { return localModel_; }
    const FtpPaneModel* remoteModel() const { return remoteModel_; }
    // After this pause type-to-search starts afresh.
    void setSearchPause(int ms) { searchResetTimer_.setInterval(ms); }

    void addHistory(const QString& text);
    void enableButtons();
    void disableButtons();

    // The buttons and their keys.
    void copySelected();    // Copy, F5
    void renameCurrent();   // Rename, F6
    void createFolder();    // New Folder, F7
    void deleteSelected();  // Delete, F8
    void stopTransfer();    // Stop
    void stopAndClose();    // Close, F10
    void minimize();        // Minimize

    // Null once the window is being destroyed.
    FtpEngine* engine() const { return engine_; }
    // True while a copy or delete task runs.
    bool busy() const { return worker_.joinable() && !workerDone_; }
    // The running copy starts no further file.
    void cancelCopy() { copyCancelled_ = true; }

    // Set by the viewer's link before the first show.
    // Called whenever the window comes into use or leaves it: while in use the viewer takes no
    // input.
    std::function<void(bool)> inUseChanged;
    // A close while minimized only hides the window, keeping the session's file transfer open
    // for the next show.
    bool hideWhenClosedMinimized = false;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    FtpPane& activePane() { return localActive_ ? localPane_ : remotePane_; }
    FtpPaneModel* activeModel() { return localActive_ ? localModel_ : remoteModel_; }
    void connectPanes();
    int currentRow(bool local) const;
    void setCurrentRow(bool local, int row);
    void updateCount(bool local);
    void setButtonsEnabled(bool on);
    void startWorker(std::function<void()> task);
    void copyTask(bool fromLocal, QString localDir, QString remoteDir, QByteArray remoteRaw);
    void deleteTask(bool local, QString folderText, QByteArray remoteRaw);
    void post(std::function<void()> fn);
    void setInUse(bool inUse);

    // UI thread; the worker reads engine_ too, which the destructor clears only after joining it.
    Ui::FileTransferWindow* ui_;
    FtpEngine* engine_ = nullptr;
    QString desktopName_;
    bool desktopUnix_ = false;
    FtpPane localPane_, remotePane_;
    FtpPaneModel* localModel_;
    FtpPaneModel* remoteModel_;
    bool localActive_ = true;
    int localAnchor_ = 0, remoteAnchor_ = 0;  // where a shift-click range starts
    // Where the cursor goes after the next listing: a row's name and whether it is a folder.
    QString localCursorName_, remoteCursorName_;
    bool localCursorFolder_ = true, remoteCursorFolder_ = true;
    QChar remoteSeparator_ = u'\\';
    QByteArray remoteFolderRaw_;  // the listed remote folder's bytes
    QString searchText_;
    QTimer searchResetTimer_, localListTimer_;
    bool inUse_ = false;
    bool closing_ = false;
    bool shownOnce_ = false;

    // The copy or delete task. It reaches the widgets only through runOnUiThread.
    std::thread worker_;
    std::atomic<bool> workerDone_{true};    // the UI thread has handled the task's end
    std::atomic<bool> workerExited_{true};  // the worker thread has nothing left to run
    // Answers to "Overwrite?" for the running copy: reset on the UI thread before it starts,
    // then the worker's.
    std::atomic<bool> overwriteAll_{false}, overwriteNone_{false};
    // Stop, Cancel or the window's end: the copy starts no further file.
    std::atomic<bool> copyCancelled_{false};
};
