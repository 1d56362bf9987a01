// The two panes of the transfer window: drives, listings, cursor, marks, navigation and keys.
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStandardPaths>

#include "ftp/FileTransferWindow.h"
#include "ftp/FtpProtocol.h"
#include "ui/UiUtils.h"
#include "ui_FileTransferWindow.h"

namespace {
// Local paths use "/" on every platform, the form QDir and QFileInfo return; the remote side uses
// remoteSeparator_.
const QString kLocalSeparator = QStringLiteral("/");

// Adds the separator unless the path is empty or already ends with it: "/home" gives "/home/", and
// "" stays empty.
QString withSeparator(QString path, const QString& separator) {
    if (!path.isEmpty() && !path.endsWith(separator)) path += separator;
    return path;
}
}  // namespace

void FileTransferWindow::connectPanes() {
    connect(ui_->gridLocal->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { sortByHeader(true, column); });
    connect(ui_->gridRemote->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { sortByHeader(false, column); });
    connect(ui_->gridLocal, &QTableView::doubleClicked, this, [this] {
        localActive_ = true;
        openCurrent();
    });
    connect(ui_->gridRemote, &QTableView::doubleClicked, this, [this] {
        localActive_ = false;
        openCurrent();
    });
    connect(ui_->btnLocalUp, &QPushButton::clicked, this, [this] {
        localActive_ = true;
        goUp();
    });
    connect(ui_->btnRemoteUp, &QPushButton::clicked, this, [this] {
        localActive_ = false;
        goUp();
    });
    // The first element after the leading character becomes the cursor target: from "/home/user/"
    // the root listing aims at "home".
    connect(ui_->btnLocalRoot, &QPushButton::clicked, this, [this] {
        QString path = ui_->edtLocalDir->text();
        QString rest = path.mid(1);
        localCursorName_ = rest.section(kLocalSeparator, 0, 0);
        localCursorFolder_ = true;
        ui_->edtLocalDir->setText(kLocalSeparator);
        listLocalFolder();
        localActive_ = true;
        focusActivePane();
    });
    connect(ui_->btnRemoteRoot, &QPushButton::clicked, this, [this] {
        QString path = ui_->edtRemoteDir->text();
        // The remote root runs up to and including the first separator: "C:\Work\x\" gives "C:\".
        // With no separator the root is empty, which asks for the server's default folder.
        int cut = path.indexOf(remoteSeparator_);
        QString root = cut < 0 ? QString() : path.left(cut + 1);
        remoteCursorName_.clear();
        clearRemotePane();
        if (engine_)
            engine_->listRemoteFolder(ftp::encodeRemoteName(root.toStdString(), desktopUnix_));
        localActive_ = false;
        focusActivePane();
    });
    connect(ui_->cmbDrivesLocal, &QComboBox::activated, this, [this](int index) {
        QString item = ui_->cmbDrivesLocal->itemText(index);
        // The text between "[ " and " ]" is taken: "[ C: ] - Local Disk" gives "C:". The named
        // places map to user folders, with Desktop and Downloads taken as siblings of the
        // documents folder.
        QString name = item.section(QStringLiteral("[ "), 1).section(QStringLiteral(" ]"), 0, 0);
        QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QString path = name;
        if (name == QLatin1String("My Documents"))
            path = docs;
        else if (name == QLatin1String("Desktop") || name == QLatin1String("Downloads"))
            path = QFileInfo(docs).absolutePath() + kLocalSeparator + name;
        else if (name == QLatin1String("Home"))
            path = QDir::homePath();
        localCursorName_.clear();
        localCursorFolder_ = true;
        // A folder saved at the last close wins over the chosen item, once: it is cleared and the
        // combo shows no item.
        if (engine_ && !engine_->lastLocalFolder.empty()) {
            path = QString::fromStdString(engine_->lastLocalFolder);
            engine_->lastLocalFolder.clear();
            ui_->cmbDrivesLocal->setCurrentIndex(-1);
        }
        ui_->edtLocalDir->setText(withSeparator(path, kLocalSeparator));
        listLocalFolder();
    });
    connect(ui_->cmbDrivesRemote, &QComboBox::activated, this, [this](int index) {
        QString item = ui_->cmbDrivesRemote->itemText(index);
        QString name = item.section(QStringLiteral("[ "), 1).section(QStringLiteral(" ]"), 0, 0);
        // Home becomes the empty name, which lists the server's default folder; any other name
        // gets one trailing separator, so "C:" becomes "C:\", while a lone separator stays as it
        // is.
        if (name == QLatin1String("Home")) name.clear();
        if (!name.isEmpty() && name != QString(remoteSeparator_)) name += remoteSeparator_;
        remoteCursorName_.clear();
        remoteCursorFolder_ = true;
        clearRemotePane();
        std::string raw = ftp::encodeRemoteName(name.toStdString(), desktopUnix_);
        // As on the local side, a saved remote folder (its raw bytes) is used once instead of the
        // item.
        if (engine_ && !engine_->lastRemoteFolder.empty()) {
            raw = engine_->lastRemoteFolder;
            engine_->lastRemoteFolder.clear();
            ui_->cmbDrivesRemote->setCurrentIndex(-1);
        }
        if (engine_) engine_->listRemoteFolder(raw);
    });
}

// ---------------------------------------------------------------- panes

int FileTransferWindow::currentRow(bool local) const {
    QModelIndex index = (local ? ui_->gridLocal : ui_->gridRemote)->currentIndex();
    // -1 when the grid has no current index.
    return index.isValid() ? index.row() : -1;
}

void FileTransferWindow::setCurrentRow(bool local, int row) {
    QTableView* grid = local ? ui_->gridLocal : ui_->gridRemote;
    FtpPaneModel* model = local ? localModel_ : remoteModel_;
    // Out-of-range rows, -1 included, are ignored; the cursor goes on column 1.
    if (row < 0 || row >= model->rowCount()) return;
    grid->setCurrentIndex(model->index(row, 1));
    grid->scrollTo(model->index(row, 1));
}

void FileTransferWindow::updateCount(bool local) {
    (local ? ui_->edtLocalCount : ui_->edtRemoteCount)
        ->setText((local ? localPane_ : remotePane_).countText());
}

void FileTransferWindow::focusActivePane() {
    // No focus changes once the window is being destroyed.
    if (!engine_) return;
    (localActive_ ? ui_->gridLocal : ui_->gridRemote)->setFocus();
}

void FileTransferWindow::listLocalDrives() {
    // Only the first fill, into an empty combo, picks "[ Home ]" (or item 0) and emits activated
    // to list it; a refill lists nothing.
    bool wasEmpty = ui_->cmbDrivesLocal->count() == 0;
    ui_->cmbDrivesLocal->clear();
    for (const QFileInfo& drive : QDir::drives()) {
        QString root = drive.absoluteFilePath();
        // Roots lose their trailing slash except "/" itself: "C:/" shows as "C:".
        QString shown = root.size() > 1 && root.endsWith(u'/') ? root.chopped(1) : root;
        ui_->cmbDrivesLocal->addItem(QStringLiteral("[ ") + shown + QStringLiteral(" ] - ") +
                                     driveTypeName(root));
    }
    for (const char* place : {"[ My Documents ]", "[ Downloads ]", "[ Desktop ]", "[ Home ]"})
        ui_->cmbDrivesLocal->addItem(QString::fromLatin1(place));
    if (wasEmpty) {
        int home = ui_->cmbDrivesLocal->findText(QStringLiteral("[ Home ]"));
        ui_->cmbDrivesLocal->setCurrentIndex(std::max(0, home));
        emit ui_->cmbDrivesLocal->activated(ui_->cmbDrivesLocal->currentIndex());
    }
}

// Each drive is three characters, letter, colon and type: "C:lD:c" gives "[ C: ] - Local Disk" and
// "[ D: ] - CD-ROM". A trailing record shorter than three characters is left out.
void FileTransferWindow::showRemoteDrives(const QString& drives) {
    if (drives.isEmpty() || !engine_) return;
    bool wasEmpty = ui_->cmbDrivesRemote->count() == 0;
    ui_->cmbDrivesRemote->clear();
    int driveC = -1, firstLocal = -1;
    for (int i = 0; i + 2 < drives.size() + 0 || i + 3 <= drives.size(); i += 3) {
        QString drive = drives.mid(i, 2);
        QChar typeLetter = drives[i + 2];
        QString type = typeLetter == u'f'   ? QStringLiteral(" Floppy")
                       : typeLetter == u'l' ? QStringLiteral("Local Disk")
                       : typeLetter == u'c' ? QStringLiteral("CD-ROM")
                       : typeLetter == u'n' ? QStringLiteral("Network")
                                            : QStringLiteral("Unknown");
        // The first choice is the last local drive whose letter is C, then the first local drive,
        // then the first item.
        if (typeLetter == u'l' && firstLocal < 0) firstLocal = ui_->cmbDrivesRemote->count();
        if (typeLetter == u'l' && drive.startsWith(u'C', Qt::CaseInsensitive))
            driveC = ui_->cmbDrivesRemote->count();
        ui_->cmbDrivesRemote->addItem(QStringLiteral("[ ") + drive + QStringLiteral(" ] - ") +
                                      type);
    }
    ui_->cmbDrivesRemote->addItem(QStringLiteral("[ My Documents ]"));
    ui_->cmbDrivesRemote->addItem(QStringLiteral("[ Desktop ]"));
    // "[ Home ]" is offered only for Unix desktops.
    if (desktopUnix_) ui_->cmbDrivesRemote->addItem(QStringLiteral("[ Home ]"));
    if (wasEmpty) {
        int pick = driveC >= 0 ? driveC : firstLocal >= 0 ? firstLocal : 0;
        ui_->cmbDrivesRemote->setCurrentIndex(pick);
        emit ui_->cmbDrivesRemote->activated(pick);
    }
}

void FileTransferWindow::clearLocalPane() {
    localPane_.clear();
    localModel_->reset();
    updateCount(true);
    // The search prefix is cleared because the rows it matched are gone.
    searchText_.clear();
}

void FileTransferWindow::clearRemotePane() {
    remotePane_.clear();
    remoteModel_->reset();
    updateCount(false);
    searchText_.clear();
}

void FileTransferWindow::listLocalFolder() {
    QString folder = ui_->edtLocalDir->text();
    // An empty path lists nothing and keeps the current rows.
    if (folder.isEmpty()) return;
    clearLocalPane();
    folder = withSeparator(folder, kLocalSeparator);
    QDir dir(folder);
    int folderRows = 0;
    if (dir.exists()) {
        // Only "/" and drive roots like "C:/" get no ".." row.
        bool root = folder == kLocalSeparator ||
                    (folder.size() == 3 && folder.endsWith(QLatin1String(":/")));
        if (!root) {
            FtpFileRecord up;
            up.icon = 0;
            up.name = QStringLiteral("..");
            up.folder = true;
            // The ".." row carries the listed folder's own modification date.
            up.date = FtpPane::dateText(QFileInfo(folder).lastModified().toSecsSinceEpoch());
            localPane_.rows.push_back(up);
        }
        const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                               QDir::Hidden | QDir::System);
        for (const QFileInfo& info : entries) {
            FtpFileRecord record;
            record.folder = info.isDir();
            record.icon = record.folder ? 0 : 1;
            record.name = info.fileName();
            record.size = record.folder ? 0 : info.size();
            record.date = FtpPane::dateText(info.lastModified().toSecsSinceEpoch());
            folderRows += record.folder ? 1 : 0;
            localPane_.rows.push_back(record);
        }
    }
    localPane_.sort();
    localModel_->reset();
    localModel_->headersChanged();
    // The folder count, plus one if a ".." row tops the sorted list, goes to cursorFor with the
    // remembered name and kind.
    int cursor = localPane_.cursorFor(
        localCursorName_, localCursorFolder_,
        folderRows + (localPane_.rows.size() && localPane_.rows[0].name == ".." ? 1 : 0));
    updateCount(true);
    // A finished listing resets both progress bars to an empty 0..100.
    ui_->progressFile->setValue(0);
    ui_->progressTotal->setValue(0);
    ui_->progressTotal->setMaximum(100);
    setCurrentRow(true, cursor);
}

void FileTransferWindow::setRemoteFolder(const QByteArray& raw, const QString& name) {
    // Taken even when empty: the server's default folder ("[ Home ]") echoes no name.
    remoteFolderRaw_ = raw;
    ui_->edtRemoteDir->setText(name);
}

void FileTransferWindow::showRemoteListing(const std::vector<ftp::FtpEntry>& folders,
                                           const std::vector<ftp::FtpEntry>& files) {
    if (!engine_) return;
    QString folder = ui_->edtRemoteDir->text();
    // The shown name and the raw bytes get their trailing separator together, so the bytes stay in
    // step with the text; the byte is the separator's Latin-1 value.
    if (!folder.isEmpty() && !folder.endsWith(remoteSeparator_)) {
        folder += remoteSeparator_;
        remoteFolderRaw_ += char(remoteSeparator_.toLatin1());
    }
    ui_->edtRemoteDir->setText(folder);
    clearRemotePane();
    // At a three-character folder such as "C:\", the first ".." the server sends is dropped.
    bool dropUp = folder.size() == 3;
    for (const auto& entry : folders) {
        if (dropUp && entry.name == "..") {
            dropUp = false;
            continue;
        }
        FtpFileRecord record;
        record.icon = 0;
        record.folder = true;
        record.name = QString::fromStdString(entry.name);
        record.raw = QByteArray::fromStdString(entry.raw);
        // Entries without a time get an empty date.
        record.date = entry.time ? FtpPane::dateText(*entry.time) : QString();
        remotePane_.rows.push_back(record);
    }
    // Counted before the files are added, so any dropped ".." is not included.
    int folderRows = int(remotePane_.rows.size());
    for (const auto& entry : files) {
        FtpFileRecord record;
        record.name = QString::fromStdString(entry.name);
        record.raw = QByteArray::fromStdString(entry.raw);
        record.size = entry.size;
        record.date = entry.time ? FtpPane::dateText(*entry.time) : QString();
        remotePane_.rows.push_back(record);
    }
    remotePane_.sort();
    remoteModel_->reset();
    remoteModel_->headersChanged();
    updateCount(false);
    ui_->progressFile->setValue(0);
    ui_->progressTotal->setValue(0);
    ui_->progressTotal->setMaximum(100);
    setCurrentRow(false, remotePane_.cursorFor(remoteCursorName_, remoteCursorFolder_, folderRows));
}

void FileTransferWindow::refreshLocalLocation() {
    // The cursor row is remembered by name and kind so the new listing can return to it.
    int row = currentRow(true);
    if (row >= 0 && row < int(localPane_.rows.size())) {
        localCursorName_ = localPane_.rows[size_t(row)].name;
        localCursorFolder_ = localPane_.rows[size_t(row)].folder;
    }
    listLocalFolder();
}

void FileTransferWindow::refreshRemoteLocation() {
    // The folder is requested again by its raw bytes.
    if (engine_) engine_->listRemoteFolder(remoteFolderRaw_.toStdString());
}

void FileTransferWindow::markRow(int row, int state) {
    // Only a changed mark repaints the row, but the count is updated either way.
    if (activePane().select(row, state)) activeModel()->rowChanged(row);
    updateCount(localActive_);
}

// ---------------------------------------------------------------- navigation and keys

void FileTransferWindow::openCurrent() {
    FtpPane& pane = activePane();
    int row = currentRow(localActive_);
    if (pane.rows.empty() || row < 0) return;
    const FtpFileRecord& record = pane.rows[size_t(row)];
    // The ".." row acts like going up.
    if (record.name == QLatin1String("..")) {
        goUp();
        return;
    }
    if (localActive_) {
        QString path = ui_->edtLocalDir->text() + record.name;
        if (record.folder) {
            // Entering a folder aims the next listing's cursor at its ".." row.
            localCursorName_ = QStringLiteral("..");
            localCursorFolder_ = true;
            ui_->edtLocalDir->setText(withSeparator(path, kLocalSeparator));
            localListTimer_.start();
        } else {
            // A local file is handed to the shell to open; a remote file does nothing here.
            openWithShell(path);
        }
    } else if (record.folder && engine_) {
        remoteCursorName_ = QStringLiteral("..");
        remoteCursorFolder_ = true;
        // The child's bytes are the folder's bytes, the entry's bytes and one separator byte.
        QByteArray raw = remoteFolderRaw_ + record.raw + char(remoteSeparator_.toLatin1());
        clearRemotePane();
        engine_->listRemoteFolder(raw.toStdString());
    }
}

void FileTransferWindow::goUp() {
    const bool local = localActive_;
    const QString separator = local ? kLocalSeparator : QString(remoteSeparator_);
    QString path = local ? ui_->edtLocalDir->text() : ui_->edtRemoteDir->text();
    // The trailing separator is dropped (unless the path is "/"), then the path is cut at the last
    // one: "/home/user/" gives parent "/home/" and last "user", the cursor target. With no
    // separator the path stays and last is empty.
    if (path.endsWith(separator) && path.size() > 1) path.chop(1);
    int cut = path.lastIndexOf(separator);
    QString parent = path, last;
    if (cut >= 0) {
        parent = path.left(cut + 1);
        last = path.mid(cut + 1);
    }
    if (local) {
        localCursorName_ = last;
        localCursorFolder_ = true;
        ui_->edtLocalDir->setText(withSeparator(parent, kLocalSeparator));
        localListTimer_.start();
    } else if (engine_) {
        remoteCursorName_ = last;
        remoteCursorFolder_ = true;
        clearRemotePane();
        // The parent's bytes: the raw folder without its last element.
        QByteArray raw = remoteFolderRaw_;
        // The same cut is done on the raw bytes, which can differ from the shown name.
        if (raw.endsWith(char(remoteSeparator_.toLatin1())) && raw.size() > 1) raw.chop(1);
        int rawCut = raw.lastIndexOf(char(remoteSeparator_.toLatin1()));
        if (rawCut >= 0) raw = raw.left(rawCut + 1);
        engine_->listRemoteFolder(raw.toStdString());
        focusActivePane();
    }
}

void FileTransferWindow::sortByHeader(bool local, int column) {
    // Column 0 does not sort; 1, 2 and 3 sort by name, size and date.
    if (column < 1 || column > 3) return;
    FtpPane& pane = local ? localPane_ : remotePane_;
    QChar letter = column == 1 ? u'N' : column == 2 ? u'S' : u'D';
    pane.clickColumn(letter);
    FtpPaneModel* model = local ? localModel_ : remoteModel_;
    model->reset();
    model->headersChanged();
}

void FileTransferWindow::keyTyped(const QString& text) {
    if (text == QLatin1String("*")) {
        activePane().toggleAll();
        // Every row may have changed its mark, so the whole model repaints.
        activeModel()->allChanged();
        updateCount(localActive_);
        return;
    }
    if (text == QLatin1String("+") || text == QLatin1String("-")) {
        bool mark = text == QLatin1String("+");
        QString pattern;
        if (!askForText(QStringLiteral("Question"),
                        (mark ? QStringLiteral("Select") : QStringLiteral("Deselect")) +
                            QStringLiteral(" ex: [a-z][0-9]?[0-9]*.??[0-9]"),
                        pattern))
            return;
        activePane().markPattern(pattern, mark);
        activeModel()->allChanged();
        updateCount(localActive_);
        return;
    }
    // Each key restarts the pause and extends the prefix: "a" then "b" within the pause searches
    // "ab" from row 0.
    searchResetTimer_.start();
    searchText_ += text;
    int row = activePane().searchFirst(searchText_, 0);
    if (row >= 0) setCurrentRow(localActive_, row);
}

bool FileTransferWindow::eventFilter(QObject* o, QEvent* e) {
    const bool isLocal = o == ui_->gridLocal || o == ui_->gridLocal->viewport();
    const bool isRemote = o == ui_->gridRemote || o == ui_->gridRemote->viewport();
    if (!isLocal && !isRemote) return QWidget::eventFilter(o, e);
    // Focus entering a grid makes its pane active and clears the search; both models repaint all
    // rows.
    if (e->type() == QEvent::FocusIn && (o == ui_->gridLocal || o == ui_->gridRemote)) {
        localActive_ = isLocal;
        searchText_.clear();
        localModel_->allChanged();
        remoteModel_->allChanged();
    } else if (e->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(e);
        localActive_ = isLocal;
        int row = currentRow(isLocal);
        // -1 for an empty pane.
        int last = int(activePane().rows.size()) - 1;
        const bool ctrl = key->modifiers() & Qt::ControlModifier;
        switch (key->key()) {
            case Qt::Key_Insert:
                // Insert toggles the cursor row's mark and moves down, except on the last row.
                markRow(row, -1);
                if (row < last) setCurrentRow(isLocal, row + 1);
                return true;
            case Qt::Key_Home:
                // With Ctrl, Home and End are left to the grid.
                if (ctrl) break;
                setCurrentRow(isLocal, 0);
                return true;
            case Qt::Key_End:
                if (ctrl) break;
                setCurrentRow(isLocal, last);
                return true;
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Right:
                openCurrent();
                return true;
            case Qt::Key_Left:
                goUp();
                return true;
            case Qt::Key_F3:
            case Qt::Key_F5:
            case Qt::Key_F6:
                // Ctrl+F3, Ctrl+F6 and Ctrl+F5 sort by name, size and date; without Ctrl these
                // keys are not handled here.
                if (!ctrl) break;
                sortByHeader(isLocal, key->key() == Qt::Key_F3   ? 1
                                      : key->key() == Qt::Key_F5 ? 3
                                                                 : 2);
                return true;
            default:
                break;
        }
        QString text = key->text();
        // Printable text typed without Ctrl goes to keyTyped and is consumed.
        if (!text.isEmpty() && text[0].isPrint() && !ctrl) {
            keyTyped(text);
            return true;
        }
    } else if (e->type() == QEvent::KeyRelease) {
        // After each key, the cursor row becomes the start of a shift-click range.
        int row = currentRow(isLocal);
        (isLocal ? localAnchor_ : remoteAnchor_) = row;
    } else if (e->type() == QEvent::MouseButtonRelease &&
               (o == ui_->gridLocal->viewport() || o == ui_->gridRemote->viewport())) {
        auto* mouse = static_cast<QMouseEvent*>(e);
        QTableView* grid = isLocal ? ui_->gridLocal : ui_->gridRemote;
        int row = grid->indexAt(mouse->position().toPoint()).row();
        if (row < 0) return false;
        localActive_ = isLocal;
        int& anchor = isLocal ? localAnchor_ : remoteAnchor_;
        // Ctrl-click or right-click toggles one row. Shift-click toggles every row from the anchor
        // to the clicked row inclusive, so anchor 2 and a click on 5 toggle rows 2 to 5.
        if ((mouse->modifiers() & Qt::ControlModifier) || mouse->button() == Qt::RightButton) {
            markRow(row, -1);
        } else if (mouse->modifiers() & Qt::ShiftModifier) {
            for (int i = std::min(anchor, row); i <= std::max(anchor, row); i++) markRow(i, -1);
        }
        // Only a left click moves the anchor.
        if (mouse->button() == Qt::LeftButton) anchor = row;
    }
    return QWidget::eventFilter(o, e);
}
