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
    // busy() turns false on the UI thread, possibly before the thread sets workerExited_ and
    // returns, so this join may still wait briefly.
    if (worker_.joinable()) worker_.join();
    // Both flags drop before the thread starts, so busy() is true from this point on.
    workerDone_ = false;
    workerExited_ = false;
    worker_ = std::thread([this, task] {
        task();
        // Queued, not waited for: the window may be joining this thread in its destructor, and
        // a call it never runs is dropped with it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Runs on the UI thread after the task: only now does busy() turn false, and a
                // close asked for during the task is queued again.
                workerDone_ = true;
                enableButtons();
                focusActivePane();
                if (closing_) post([this] { close(); });
            },
            Qt::QueuedConnection);
        // Set last, so the destructor keeps processing events until nothing of the worker is left
        // to run.
        workerExited_ = true;
    });
}

void FileTransferWindow::deleteSelected() {
    // Nothing happens while the controls are disabled, the pane is empty or a task already runs.
    if (!ui_->btnDelete->isEnabled() || activePane().rows.empty() || busy()) return;
    bool local = localActive_;
    QString folderText = local ? ui_->edtLocalDir->text() : ui_->edtRemoteDir->text();
    // The folder text and bytes are copied now on the UI thread; the task works on these copies,
    // not on fields that later listings change.
    QByteArray remoteRaw = remoteFolderRaw_;
    startWorker([=, this] { deleteTask(local, folderText, remoteRaw); });
}

void FileTransferWindow::deleteTask(bool local, QString folderText, QByteArray remoteRaw) {
    QStringList work;
    QString onlyName;
    bool onlyFolder = false;
    // Every pane and widget access goes through runOnUiThread; the locals captured by reference
    // are read after it returns.
    runOnUiThread([&] {
        disableButtons();
        FtpPane& pane = local ? localPane_ : remotePane_;
        // Each item is the pane row index, a tab, then the full path, as the section calls here
        // and below read it.
        work = pane.workList(currentRow(local), folderText);
        // A single item is also named, with its kind, in the question.
        if (work.size() == 1) {
            int row = work[0].section(u'\t', 0, 0).toInt();
            onlyName = pane.rows[size_t(row)].name;
            onlyFolder = pane.rows[size_t(row)].folder;
        }
    });
    // An empty work list ends the task without a question.
    if (work.isEmpty()) return;
    QString question = QStringLiteral("Delete   ") + QString::number(work.size()) +
                       QStringLiteral("   SELECTED item") + (work.size() > 1 ? "s" : "") +
                       QStringLiteral(" ?");
    if (work.size() == 1)
        question += QStringLiteral("\n\n  ") + (onlyFolder ? "DIRECTORY : " : "FILE : ") + onlyName;
    question +=
        (local ? QStringLiteral("\n\n  from LOCAL : ") : QStringLiteral("\n\n  from REMOTE : ")) +
        folderText;
    // Anything but Yes ends the task; the end handler in startWorker re-enables the controls.
    if (askYesNo(question, 0) != mrYes) return;
    runOnUiThread([&] {
        // The cursor row's name and kind are kept so the listing after the deletions can place the
        // cursor by them.
        int cursor = currentRow(local);
        FtpPane& pane = local ? localPane_ : remotePane_;
        if (cursor >= 0 && cursor < int(pane.rows.size())) {
            (local ? localCursorName_ : remoteCursorName_) = pane.rows[size_t(cursor)].name;
            (local ? localCursorFolder_ : remoteCursorFolder_) = pane.rows[size_t(cursor)].folder;
        }
        ui_->progressTotal->setMaximum(int(work.size()));
    });
    for (int i = 0; i < work.size(); i++) {
        int row = work[i].section(u'\t', 0, 0).toInt();
        QString path = work[i].section(u'\t', 1);
        QString name;
        QByteArray raw;
        bool folder = false;
        runOnUiThread([&] {
            ui_->progressTotal->setValue(i + 1);
            FtpPane& pane = local ? localPane_ : remotePane_;
            // The row is read again because the pane may have changed; a row out of range leaves
            // name empty, so the path check below skips it.
            if (row < int(pane.rows.size())) {
                name = pane.rows[size_t(row)].name;
                raw = pane.rows[size_t(row)].raw;
                folder = pane.rows[size_t(row)].folder;
            }
        });
        // An item is skipped if it is the ".." row or its row no longer holds that path:
        // "/home/a/" plus "x.txt" must equal "/home/a/x.txt".
        if (name == QLatin1String("..") || folderText + name != path) continue;
        if (local) {
            // A folder is removed together with everything inside it.
            bool ok = folder ? QDir(path).removeRecursively() : QFile::remove(path);
            QString text = QStringLiteral(" > Deleted File On Local Machine: ") + path;
            if (!ok)
                text = QStringLiteral(" > ERROR Could not Delete File On Local Machine: ") + path;
            runOnUiThread([&] { addHistory(text); });
        } else {
            // The remote path is built from the folder's raw bytes plus the entry's raw bytes as
            // listed, not from the shown name.
            engine_->deleteRemoteFile((remoteRaw + raw).toStdString());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A local folder is listed again directly; a remote one is requested again from the engine.
    runOnUiThread([&] {
        if (local)
            listLocalFolder();
        else
            refreshRemoteLocation();
    });
}

void FileTransferWindow::renameCurrent() {
    if (!ui_->btnRename->isEnabled() || activePane().rows.empty()) return;
    const bool local = localActive_;
    int row = currentRow(local);
    FtpPane& pane = activePane();
    // A missing cursor row and the ".." row cannot be renamed.
    if (row < 0 || row >= int(pane.rows.size()) ||
        pane.rows[size_t(row)].name == QLatin1String("..")) {
        focusActivePane();
        return;
    }
    // Copied, because listLocalFolder below replaces the rows.
    const FtpFileRecord record = pane.rows[size_t(row)];
    const QString kind = record.folder ? QStringLiteral("directory") : QStringLiteral("file");
    QString value = record.name;
    if (askForText(QString(),
                   QStringLiteral("Rename ") + (local ? "LOCAL " : "REMOTE ") + kind +
                       QStringLiteral("...\nNew ") + kind + QStringLiteral(" NAME :"),
                   value)) {
        // An empty name is refused; an unchanged one does nothing.
        if (value.isEmpty()) {
            showInfoBox(QStringLiteral("Missing ") + kind + QStringLiteral(" name !"));
        } else if (value != record.name) {
            QString folder = local ? ui_->edtLocalDir->text() : ui_->edtRemoteDir->text();
            if (local) {
                QString text = QStringLiteral(" > Renamed File On Local Machine: ") + folder +
                               record.name + QStringLiteral(" -> ") + value;
                // The history line gets an error appended when the rename fails.
                if (!QDir().rename(folder + record.name, folder + value))
                    text += QStringLiteral("   Error: the name could not be changed");
                addHistory(text);
                // Set before listing, so the cursor can be placed on the renamed entry.
                localCursorName_ = value;
                localCursorFolder_ = record.folder;
                listLocalFolder();
            } else if (engine_) {
                remoteCursorName_ = value;
                remoteCursorFolder_ = record.folder;
                // The new name is encoded for the desktop's platform, while the old one uses the
                // listed bytes; both are prefixed with the folder's raw bytes.
                std::string newRaw = ftp::encodeRemoteName(value.toStdString(), desktopUnix_);
                engine_->renameRemoteFile((remoteFolderRaw_ + record.raw).toStdString(),
                                          remoteFolderRaw_.toStdString() + newRaw);
            }
        }
    }
    focusActivePane();
}

void FileTransferWindow::createFolder() {
    if (!ui_->btnNewFolder->isEnabled()) return;
    const bool local = localActive_;
    QString name;
    if (askForText(QString(),
                   local ? QStringLiteral("New LOCAL folder NAME :")
                         : QStringLiteral("New REMOTE folder NAME :"),
                   name)) {
        if (name.isEmpty()) {
            showInfoBox(QStringLiteral("Missing folder name !"));
        } else if (local) {
            QString path = ui_->edtLocalDir->text() + name;
            // mkpath also creates missing parent folders when the name contains separators.
            QDir().mkpath(path);
            addHistory(QStringLiteral(" > Created Directory on Local Machine: ") + path);
            localCursorName_ = name;
            localCursorFolder_ = true;
            listLocalFolder();
        } else if (engine_) {
            // The cursor target is set before the request, so the next remote listing can place
            // the cursor on the new folder.
            remoteCursorName_ = name;
            remoteCursorFolder_ = true;
            engine_->createRemoteDirectory(remoteFolderRaw_.toStdString() +
                                           ftp::encodeRemoteName(name.toStdString(), desktopUnix_));
        }
    }
    focusActivePane();
}
