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

    // UI thread.
    void FocusToGrid();
    void GetLocalDrives();
    void GetRemoteDrives(const QString& str);
    void GetLocalFiles();
    void GetRemoteFiles(const std::vector<ftp::FtpEntry>& a, const std::vector<ftp::FtpEntry>& b);
    void receivedRemoteDirectoryName(const QByteArray& raw, const QString& name);
    void refreshLocalLocation();
    void refreshRemoteLocation();
    void clearLocalGrid();
    void clearRemoteGrid();
    void Selecting(int poz, int state);
    void AddHistory(const QString& str);
    void EnableButtons();
    void DisableButtons();
    void openCurrent();
    void goUp();
    void headerClick(bool local, int column);
    void typed(const QString& text);

    void btnCopyClick();
    void btnDeleteClick();
    void btnRenameClick();
    void btnNewFolderClick();
    void btnStopClick();
    void btnCloseClick();
    void btnMinimizeClick();

    // True while a copy or delete task runs.
    bool busy() const { return worker_.joinable() && !workerDone_; }

    FtpPane L, R;
    bool GridLocalActive = true;
    int GLLastSelected = 0, GRLastSelected = 0;
    QString initLDir, initRDir;
    bool initLFolder = true, initRFolder = true;
    QChar RPathDelim = u'\\';
    QString SearchStr;
    std::atomic<bool> overwrite_all_yes{false}, overwrite_all_no{false}, overwrite_cancel{false};
    FtpEngine* rfb = nullptr;
    bool Visi = false;
    // Called whenever Visi changes: while it is set the viewer takes no input.
    std::function<void(bool)> inUseChanged;
    // Set by the viewer's link: a close while minimized only hides the window, keeping the
    // session's file transfer open for the next show.
    bool hideWhenClosedMinimized = false;
    QTimer Timer_search_clear, Timer_get_localf;
    Ui::FileTransferWindow* ui;
    FtpPaneModel* modelLocal;
    FtpPaneModel* modelRemote;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    FtpPane& active() { return GridLocalActive ? L : R; }
    FtpPaneModel* activeModel() { return GridLocalActive ? modelLocal : modelRemote; }
    int currentRow(bool local) const;
    void setCurrentRow(bool local, int row);
    void updateCount(bool local);
    void setButtons(bool on);
    void startWorker(std::function<void()> task);
    void copyTask(bool fromLocal, QString localDir, QString remoteDir, QByteArray remoteRaw);
    void deleteTask(bool local, QString folderText, QByteArray remoteRaw);
    QByteArray remoteRawOf(const QString& name) const;
    void post(std::function<void()> fn);
    void setVisi(bool v);
    void connectPanes();

    QString desktopName_;
    bool desktopUnix_ = false;
    QByteArray remoteDirRaw_;
    std::thread worker_;
    std::atomic<bool> workerDone_{true};
    std::atomic<bool> workerExited_{true};  // the worker thread has nothing left to run
    bool closing_ = false;
    bool shownOnce_ = false;
};
