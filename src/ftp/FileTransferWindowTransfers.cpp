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
    // Engine events arrive on the receive or sender thread, so each handler touches widgets only
    // inside the lambda it posts to the UI thread.
    post([this] {
        ui_->lblStatus->setText(QStringLiteral("Connected..."));
        enableButtons();
    });
}

// After a refusal only Close stays usable and Stop is hidden. The message depends on
// `notOffered()`, which `readAccessAnswer` sets before it reports the refusal.
void FileTransferWindow::accessRefused() {
    post([this] {
        disableButtons();
        ui_->btnClose->setEnabled(true);
        ui_->btnStop->hide();
        showInfoBox(engine_ && engine_->notOffered()
                        ? QStringLiteral("File transfer is not offered by this desktop.")
                        : QStringLiteral("File Transfer is Disabled on the Remote Machine."));
    });
}

void FileTransferWindow::drivesReceived(const std::string& drives) {
    // The string is converted here, on the calling thread, and the lambda captures the `QString`
    // by value, so it does not refer to the engine's string.
    QString records = QString::fromStdString(drives);
    post([this, records] { showRemoteDrives(records); });
}

void FileTransferWindow::directoryName(const std::string& raw, const std::string& name) {
    // The server's raw bytes are kept unchanged in a `QByteArray` beside the display name, so
    // later requests can send the folder exactly as the server named it.
    QByteArray bytes = QByteArray::fromStdString(raw);
    QString shown = QString::fromStdString(name);
    post([this, bytes, shown] { setRemoteFolder(bytes, shown); });
}

// Left empty: a drive that is not ready changes nothing in the window.
void FileTransferWindow::driveNotReady() {}

void FileTransferWindow::listingReceived(const std::vector<ftp::FtpEntry>& dirs,
                                         const std::vector<ftp::FtpEntry>& files) {
    // The lambda captures copies of both vectors, so the engine may reuse its own after this
    // returns.
    post([this, dirs, files] { showRemoteListing(dirs, files); });
}

// Only creates and renames refresh the remote view, whatever their outcome; the ok flag and path
// are ignored, and deletes refresh nothing here.
void FileTransferWindow::commandResult(int kind, bool, const std::string&) {
    if (kind == ftp::kADirCreate || kind == ftp::kAFileRename)
        post([this] { refreshRemoteLocation(); });
}

void FileTransferWindow::status(const std::string& text) {
    QString line = QString::fromStdString(text);
    post([this, line] { ui_->lblStatus->setText(line); });
}

void FileTransferWindow::history(const std::string& text) {
    QString line = QString::fromStdString(text);
    post([this, line] { addHistory(line); });
}

void FileTransferWindow::progress(int percent) {
    post([this, percent] {
        ui_->progressFile->setValue(percent);
        // The total bar's maximum is the item count times 100, and "base" is the current item's
        // index times 100. For item 3 of 5 at 40%, base 200 gives 240 of 500; `std::min` keeps the
        // value at or below the maximum.
        int base = ui_->progressTotal->property("base").toInt();
        ui_->progressTotal->setValue(std::min(ui_->progressTotal->maximum(), base + percent));
    });
}

void FileTransferWindow::transferBusy() {
    post([this] { disableButtons(); });
}

void FileTransferWindow::copySelected() {
    // Returns silently unless Copy is enabled, the active pane has rows and no transfer is busy.
    if (!ui_->btnCopy->isEnabled() || activePane().rows.empty() || busy()) return;
    // The overwrite answers are reset so that "Yes to all", "No to all" or Cancel from an earlier
    // copy do not carry over.
    overwriteAll_ = overwriteNone_ = copyCancelled_ = false;
    // The direction and folders are taken on the UI thread now, so the worker copies against the
    // folders shown when Copy was pressed.
    bool fromLocal = localActive_;
    QString localDir = ui_->edtLocalDir->text(), remoteDir = ui_->edtRemoteDir->text();
    QByteArray remoteRaw = remoteFolderRaw_;
    startWorker([=, this] { copyTask(fromLocal, localDir, remoteDir, remoteRaw); });
}

void FileTransferWindow::copyTask(bool fromLocal, QString localDir, QString remoteDir,
                                  QByteArray remoteRaw) {
    QStringList work;
    runOnUiThread([&] {
        disableButtons();
        // Each work entry is "row<TAB>path"; the row index is read back from the first field.
        work = (fromLocal ? localPane_ : remotePane_)
                   .workList(currentRow(fromLocal), fromLocal ? localDir : remoteDir);
    });
    if (work.isEmpty()) return;
    // The confirmation reads, for example, "Copy   3   SELECTED items ?"; a single item also gets
    // its kind and name.
    QString question = QStringLiteral("Copy   ") + QString::number(work.size()) +
                       QStringLiteral("   SELECTED item") + (work.size() > 1 ? "s" : "") +
                       QStringLiteral(" ?");
    if (work.size() == 1) {
        QString name;
        bool folder = false;
        runOnUiThread([&] {
            int row = work[0].section(u'\t', 0, 0).toInt();
            const auto& rows = (fromLocal ? localPane_ : remotePane_).rows;
            // The row is checked against the pane's current size, because the pane may have been
            // refreshed since the work list was made.
            if (row < int(rows.size())) {
                name = rows[size_t(row)].name;
                folder = rows[size_t(row)].folder;
            }
        });
        question += QStringLiteral("\n\n  ") + (folder ? "directory" : "file") +
                    QStringLiteral(" : ") + name;
    }
    question += fromLocal ? QStringLiteral("\n\n  from LOCAL : ") + localDir +
                                QStringLiteral("\n\n  to REMOTE : ") + remoteDir
                          : QStringLiteral("\n\n  from REMOTE : ") + remoteDir +
                                QStringLiteral("\n\n  to LOCAL : ") + localDir;
    if (askYesNo(question, 1) != mrYes) return;
    // One hundred steps per item, which `progress()` fills from the "base" property set for each
    // item.
    runOnUiThread([&] { ui_->progressTotal->setMaximum(int(work.size()) * 100); });
    for (int i = 0; i < work.size(); i++) {
        int row = work[i].section(u'\t', 0, 0).toInt();
        QString path = work[i].section(u'\t', 1);
        QString name;
        QByteArray raw;
        bool folder = false, exists = false, match = false;
        runOnUiThread([&] {
            ui_->progressTotal->setProperty("base", i * 100);
            const auto& sources = (fromLocal ? localPane_ : remotePane_).rows;
            const auto& targets = (fromLocal ? remotePane_ : localPane_).rows;
            if (row < int(sources.size())) {
                name = sources[size_t(row)].name;
                raw = sources[size_t(row)].raw;
                folder = sources[size_t(row)].folder;
                // An entry is copied only if its row still holds the same name in the same folder,
                // so a row that changed since the work list was made is skipped.
                match = (fromLocal ? localDir : remoteDir) + name == path;
            }
            // "Exists" means any target row has the same name, whether it is a file or a folder.
            for (const auto& target : targets) exists = exists || target.name == name;
        });
        // After Cancel, `copyCancelled_` makes every later entry skip the copy. Those entries are
        // still unmarked below, so only a failed entry keeps its mark.
        bool copyIt = match && !copyCancelled_;
        if (copyIt && exists && !overwriteAll_) {
            if (overwriteNone_) {
                copyIt = false;
            } else {
                int answer =
                    askYesNoAll(QStringLiteral("Overwrite ") + (fromLocal ? "REMOTE " : "LOCAL ") +
                                    (folder ? "directory" : "file") + QStringLiteral(" : ") + name +
                                    QStringLiteral("?"),
                                0);
                if (answer == mrYesToAll) overwriteAll_ = true;
                if (answer == mrNoToAll) overwriteNone_ = true;
                if (answer == mrCancel) copyCancelled_ = true;
                // Plain No, No to all and Cancel all leave this entry uncopied.
                copyIt = answer == mrYes || answer == mrYesToAll;
            }
        }
        if (copyIt) {
            bool started;
            if (fromLocal) {
                started = engine_->offerLocalFile((localDir + name).toStdString(),
                                                  remoteRaw.toStdString());
            } else {
                // A remote folder is requested with its last element written as "[ name ]", as
                // `requestRemoteFile` expects.
                QByteArray remote = remoteRaw + (folder ? "[ " + raw + " ]" : raw);
                started = engine_->requestRemoteFile(remote.toStdString(),
                                                     (localDir + name).toStdString());
            }
            auto running = [&] {
                return fromLocal ? engine_->sendRunning() : engine_->receiveRunning();
            };
            auto failed = [&] {
                return fromLocal ? engine_->sendFailed() : engine_->receiveFailed();
            };
            // Polls every 100 ms until the engine reports the transfer has stopped running or has
            // failed. If it never started, the loop is skipped.
            while (started && running() && !failed())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!started || failed()) break;  // the failed entry stays marked
        }
        // The processed row's mark is taken off and its row and count are redrawn, so the rows
        // still marked show what is left to do.
        runOnUiThread([&] {
            FtpPane& pane = fromLocal ? localPane_ : remotePane_;
            if (row < int(pane.rows.size()) && pane.rows[size_t(row)].selected) {
                pane.select(row, 0);
                (fromLocal ? localModel_ : remoteModel_)->rowChanged(row);
                updateCount(fromLocal);
            }
        });
    }
    // The destination side is relisted so new entries show; this also runs after a failure has
    // ended the loop early.
    runOnUiThread([&] {
        if (fromLocal)
            refreshRemoteLocation();
        else
            refreshLocalLocation();
    });
}
