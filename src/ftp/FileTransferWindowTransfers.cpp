// Sending and receiving from the transfer window: the engine's reports carried to the UI
// thread, and the copy task that drives the engine file by file.
#include <chrono>
#include <thread>

#include "ftp/FileTransferWindow.h"
#include "ftp/FtpProtocol.h"
#include "ui/UiUtils.h"
#include "ui_FileTransferWindow.h"

// ---------------------------------------------------------------- engine events

void FileTransferWindow::accessGranted() {
    post([this] {
        ui->lblStatus->setText(QStringLiteral("Connected..."));
        EnableButtons();
    });
}

void FileTransferWindow::accessRefused() {
    post([this] {
        DisableButtons();
        ui->btnClose->setEnabled(true);
        ui->btnStop->hide();
        mb_info(QStringLiteral("File Transfer is Disabled on the Remote Machine."));
    });
}

void FileTransferWindow::drivesReceived(const std::string& drives) {
    QString d = QString::fromStdString(drives);
    post([this, d] { GetRemoteDrives(d); });
}

void FileTransferWindow::directoryName(const std::string& raw, const std::string& name) {
    QByteArray r = QByteArray::fromStdString(raw);
    QString n = QString::fromStdString(name);
    post([this, r, n] { receivedRemoteDirectoryName(r, n); });
}

void FileTransferWindow::driveNotReady() {}

void FileTransferWindow::listingReceived(const std::vector<ftp::FtpEntry>& dirs,
                                         const std::vector<ftp::FtpEntry>& files) {
    post([this, dirs, files] { GetRemoteFiles(dirs, files); });
}

void FileTransferWindow::commandResult(int kind, bool, const std::string&) {
    if (kind == ftp::kADirCreate || kind == ftp::kAFileRename)
        post([this] { refreshRemoteLocation(); });
}

void FileTransferWindow::status(const std::string& text) {
    QString t = QString::fromStdString(text);
    post([this, t] { ui->lblStatus->setText(t); });
}

void FileTransferWindow::history(const std::string& text) {
    QString t = QString::fromStdString(text);
    post([this, t] { AddHistory(t); });
}

void FileTransferWindow::progress(int percent) {
    post([this, percent] {
        ui->ProgressBarF->setValue(percent);
        int base = ui->ProgressBarT->property("base").toInt();
        ui->ProgressBarT->setValue(std::min(ui->ProgressBarT->maximum(), base + percent));
    });
}

void FileTransferWindow::transferBusy() {
    post([this] { DisableButtons(); });
}

void FileTransferWindow::btnCopyClick() {
    if (!ui->btnCopy->isEnabled() || active().rows.empty() || busy()) return;
    overwrite_all_yes = overwrite_all_no = overwrite_cancel = false;
    bool fromLocal = GridLocalActive;
    QString localDir = ui->edtLocalDir->text(), remoteDir = ui->edtRemoteDir->text();
    QByteArray remoteRaw = remoteDirRaw_;
    startWorker([=, this] { copyTask(fromLocal, localDir, remoteDir, remoteRaw); });
}

void FileTransferWindow::copyTask(bool fromLocal, QString LocalDir, QString RemoteDir,
                                  QByteArray remoteRaw) {
    QStringList work;
    RunOnUiThread([&] {
        DisableButtons();
        work =
            (fromLocal ? L : R).workList(currentRow(fromLocal), fromLocal ? LocalDir : RemoteDir);
    });
    if (work.isEmpty()) return;
    QString q = QStringLiteral("Copy   ") + QString::number(work.size()) +
                QStringLiteral("   SELECTED item") + (work.size() > 1 ? "s" : "") +
                QStringLiteral(" ?");
    if (work.size() == 1) {
        QString name;
        bool folder = false;
        RunOnUiThread([&] {
            int k = work[0].section(u'\t', 0, 0).toInt();
            const auto& rows = (fromLocal ? L : R).rows;
            if (k < int(rows.size())) {
                name = rows[size_t(k)].name;
                folder = rows[size_t(k)].folder;
            }
        });
        q += QStringLiteral("\n\n  ") + (folder ? "directory" : "file") + QStringLiteral(" : ") +
             name;
    }
    q += fromLocal ? QStringLiteral("\n\n  from LOCAL : ") + LocalDir +
                         QStringLiteral("\n\n  to REMOTE : ") + RemoteDir
                   : QStringLiteral("\n\n  from REMOTE : ") + RemoteDir +
                         QStringLiteral("\n\n  to LOCAL : ") + LocalDir;
    if (mb_kerd(q, 1) != mrYes) return;
    RunOnUiThread([&] { ui->ProgressBarT->setMaximum(int(work.size()) * 100); });
    for (int i = 0; i < work.size(); i++) {
        int k = work[i].section(u'\t', 0, 0).toInt();
        QString path = work[i].section(u'\t', 1);
        QString name;
        QByteArray raw;
        bool folder = false, exists = false, match = false;
        RunOnUiThread([&] {
            ui->ProgressBarT->setProperty("base", i * 100);
            const auto& src = (fromLocal ? L : R).rows;
            const auto& dst = (fromLocal ? R : L).rows;
            if (k < int(src.size())) {
                name = src[size_t(k)].name;
                raw = src[size_t(k)].raw;
                folder = src[size_t(k)].folder;
                match = (fromLocal ? LocalDir : RemoteDir) + name == path;
            }
            for (const auto& r : dst) exists = exists || r.name == name;
        });
        bool go = match && !overwrite_cancel;
        if (go && exists && !overwrite_all_yes) {
            if (overwrite_all_no) {
                go = false;
            } else {
                int a =
                    mb_kerd_all(QStringLiteral("Overwrite ") + (fromLocal ? "REMOTE " : "LOCAL ") +
                                    (folder ? "directory" : "file") + QStringLiteral(" : ") + name +
                                    QStringLiteral("?"),
                                0);
                if (a == mrYesToAll) overwrite_all_yes = true;
                if (a == mrNoToAll) overwrite_all_no = true;
                if (a == mrCancel) overwrite_cancel = true;
                go = a == mrYes || a == mrYesToAll;
            }
        }
        if (go) {
            bool started;
            if (fromLocal) {
                started =
                    rfb->offerLocalFile((LocalDir + name).toStdString(), remoteRaw.toStdString());
            } else {
                QByteArray remote = remoteRaw + (folder ? "[ " + raw + " ]" : raw);
                started =
                    rfb->requestRemoteFile(remote.toStdString(), (LocalDir + name).toStdString());
            }
            auto running = [&] { return fromLocal ? rfb->sendRunning() : rfb->receiveRunning(); };
            auto failed = [&] { return fromLocal ? rfb->sendFailed() : rfb->receiveFailed(); };
            while (started && running() && !failed())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!started || failed()) break;  // the failed entry stays marked
        }
        RunOnUiThread([&] {
            FtpPane& p = fromLocal ? L : R;
            if (k < int(p.rows.size()) && p.rows[size_t(k)].selected) {
                p.select(k, 0);
                (fromLocal ? modelLocal : modelRemote)->rowChanged(k);
                updateCount(fromLocal);
            }
        });
    }
    RunOnUiThread([&] {
        if (fromLocal)
            refreshRemoteLocation();
        else
            refreshLocalLocation();
    });
}
