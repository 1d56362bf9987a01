// The operations of the transfer window that change files: the worker they run on, delete,
// rename and new folder.
#include <QDir>
#include <QFile>
#include <chrono>
#include <thread>

#include "ftp/FileTransferWindow.h"
#include "ftp/FtpProtocol.h"
#include "ui/UiUtils.h"
#include "ui_FileTransferWindow.h"

// ---------------------------------------------------------------- operations

void FileTransferWindow::startWorker(std::function<void()> task) {
    if (worker_.joinable()) worker_.join();
    workerDone_ = false;
    workerExited_ = false;
    worker_ = std::thread([this, task] {
        task();
        // Queued, not waited for: the window may be joining this thread in its destructor, and
        // a call it never runs is dropped with it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                workerDone_ = true;
                EnableButtons();
                FocusToGrid();
                if (closing_) post([this] { close(); });
            },
            Qt::QueuedConnection);
        workerExited_ = true;
    });
}

QByteArray FileTransferWindow::remoteRawOf(const QString& name) const {
    for (const auto& r : R.rows)
        if (r.name == name) return r.raw;
    return ftp::encodeRemoteName(name.toStdString(), desktopUnix_).c_str();
}

void FileTransferWindow::btnDeleteClick() {
    if (!ui->btnDelete->isEnabled() || active().rows.empty() || busy()) return;
    bool local = GridLocalActive;
    QString folderText = local ? ui->edtLocalDir->text() : ui->edtRemoteDir->text();
    QByteArray remoteRaw = remoteDirRaw_;
    startWorker([=, this] { deleteTask(local, folderText, remoteRaw); });
}

void FileTransferWindow::deleteTask(bool local, QString folderText, QByteArray remoteRaw) {
    QStringList work;
    QString one;
    bool oneFolder = false;
    RunOnUiThread([&] {
        DisableButtons();
        FtpPane& p = local ? L : R;
        work = p.workList(currentRow(local), folderText);
        if (work.size() == 1) {
            int k = work[0].section(u'\t', 0, 0).toInt();
            one = p.rows[size_t(k)].name;
            oneFolder = p.rows[size_t(k)].folder;
        }
    });
    if (work.isEmpty()) return;
    QString q = QStringLiteral("Delete   ") + QString::number(work.size()) +
                QStringLiteral("   SELECTED item") + (work.size() > 1 ? "s" : "") +
                QStringLiteral(" ?");
    if (work.size() == 1)
        q += QStringLiteral("\n\n  ") + (oneFolder ? "DIRECTORY : " : "FILE : ") + one;
    q += (local ? QStringLiteral("\n\n  from LOCAL : ") : QStringLiteral("\n\n  from REMOTE : ")) +
         folderText;
    if (mb_kerd(q, 0) != mrYes) return;
    RunOnUiThread([&] {
        int row = currentRow(local);
        FtpPane& p = local ? L : R;
        if (row >= 0 && row < int(p.rows.size())) {
            (local ? initLDir : initRDir) = p.rows[size_t(row)].name;
            (local ? initLFolder : initRFolder) = p.rows[size_t(row)].folder;
        }
        ui->ProgressBarT->setMaximum(int(work.size()));
    });
    for (int i = 0; i < work.size(); i++) {
        int k = work[i].section(u'\t', 0, 0).toInt();
        QString path = work[i].section(u'\t', 1);
        QString name;
        QByteArray raw;
        bool folder = false;
        RunOnUiThread([&] {
            ui->ProgressBarT->setValue(i + 1);
            FtpPane& p = local ? L : R;
            if (k < int(p.rows.size())) {
                name = p.rows[size_t(k)].name;
                raw = p.rows[size_t(k)].raw;
                folder = p.rows[size_t(k)].folder;
            }
        });
        if (name == QLatin1String("..") || folderText + name != path) continue;
        if (local) {
            bool ok = folder ? QDir(path).removeRecursively() : QFile::remove(path);
            QString text = QStringLiteral(" > Deleted File On Local Machine: ") + path;
            if (!ok)
                text = QStringLiteral(" > ERROR Could not Delete File On Local Machine: ") + path;
            RunOnUiThread([&] { AddHistory(text); });
        } else {
            rfb->deleteRemoteFile((remoteRaw + raw).toStdString());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    RunOnUiThread([&] {
        if (local)
            GetLocalFiles();
        else
            refreshRemoteLocation();
    });
}

void FileTransferWindow::btnRenameClick() {
    if (!ui->btnRename->isEnabled() || active().rows.empty()) return;
    const bool local = GridLocalActive;
    int row = currentRow(local);
    FtpPane& p = active();
    if (row < 0 || row >= int(p.rows.size()) || p.rows[size_t(row)].name == QLatin1String("..")) {
        FocusToGrid();
        return;
    }
    const FtpFileRecord r = p.rows[size_t(row)];
    const QString kind = r.folder ? QStringLiteral("directory") : QStringLiteral("file");
    QString value = r.name;
    if (inputKuery(QString(),
                   QStringLiteral("Rename ") + (local ? "LOCAL " : "REMOTE ") + kind +
                       QStringLiteral("...\nNew ") + kind + QStringLiteral(" NAME :"),
                   value)) {
        if (value.isEmpty()) {
            mb_info(QStringLiteral("Missing ") + kind + QStringLiteral(" name !"));
        } else if (value != r.name) {
            QString folder = local ? ui->edtLocalDir->text() : ui->edtRemoteDir->text();
            if (local) {
                QString text = QStringLiteral(" > Renamed File On Local Machine: ") + folder +
                               r.name + QStringLiteral(" -> ") + value;
                if (!QDir().rename(folder + r.name, folder + value))
                    text += QStringLiteral("   Error: the name could not be changed");
                AddHistory(text);
                initLDir = value;
                initLFolder = r.folder;
                GetLocalFiles();
            } else if (rfb) {
                initRDir = value;
                initRFolder = r.folder;
                std::string newRaw = ftp::encodeRemoteName(value.toStdString(), desktopUnix_);
                rfb->renameRemoteFile((remoteDirRaw_ + r.raw).toStdString(),
                                      remoteDirRaw_.toStdString() + newRaw);
            }
        }
    }
    FocusToGrid();
}

void FileTransferWindow::btnNewFolderClick() {
    if (!ui->btnNewFolder->isEnabled()) return;
    const bool local = GridLocalActive;
    QString name;
    if (inputKuery(QString(),
                   local ? QStringLiteral("New LOCAL folder NAME :")
                         : QStringLiteral("New REMOTE folder NAME :"),
                   name)) {
        if (name.isEmpty()) {
            mb_info(QStringLiteral("Missing folder name !"));
        } else if (local) {
            QString path = ui->edtLocalDir->text() + name;
            QDir().mkpath(path);
            AddHistory(QStringLiteral(" > Created Directory on Local Machine: ") + path);
            initLDir = name;
            initLFolder = true;
            GetLocalFiles();
        } else if (rfb) {
            initRDir = name;
            initRFolder = true;
            rfb->createRemoteDirectory(remoteDirRaw_.toStdString() +
                                       ftp::encodeRemoteName(name.toStdString(), desktopUnix_));
        }
    }
    FocusToGrid();
}
