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
const QString kLocalSep = QStringLiteral("/");

QString withSep(QString p, const QString& sep) {
    if (!p.isEmpty() && !p.endsWith(sep)) p += sep;
    return p;
}
}  // namespace

void FileTransferWindow::connectPanes() {
    connect(ui->Grid_Local->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int c) { headerClick(true, c); });
    connect(ui->Grid_Remote->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int c) { headerClick(false, c); });
    connect(ui->Grid_Local, &QTableView::doubleClicked, this, [this] {
        GridLocalActive = true;
        openCurrent();
    });
    connect(ui->Grid_Remote, &QTableView::doubleClicked, this, [this] {
        GridLocalActive = false;
        openCurrent();
    });
    connect(ui->btnLocalUp, &QPushButton::clicked, this, [this] {
        GridLocalActive = true;
        goUp();
    });
    connect(ui->btnRemoteUp, &QPushButton::clicked, this, [this] {
        GridLocalActive = false;
        goUp();
    });
    connect(ui->btnLocalRoot, &QPushButton::clicked, this, [this] {
        QString path = ui->edtLocalDir->text();
        QString rest = path.mid(1);
        initLDir = rest.section(kLocalSep, 0, 0);
        initLFolder = true;
        ui->edtLocalDir->setText(kLocalSep);
        GetLocalFiles();
        GridLocalActive = true;
        FocusToGrid();
    });
    connect(ui->btnRemoteRoot, &QPushButton::clicked, this, [this] {
        QString path = ui->edtRemoteDir->text();
        int cut = path.indexOf(RPathDelim);
        QString root = cut < 0 ? QString() : path.left(cut + 1);
        initRDir.clear();
        clearRemoteGrid();
        if (rfb) rfb->listRemoteFolder(ftp::encodeRemoteName(root.toStdString(), desktopUnix_));
        GridLocalActive = false;
        FocusToGrid();
    });
    connect(ui->cmbDrivesLocal, &QComboBox::activated, this, [this](int i) {
        QString t = ui->cmbDrivesLocal->itemText(i);
        QString name = t.section(QStringLiteral("[ "), 1).section(QStringLiteral(" ]"), 0, 0);
        QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QString path = name;
        if (name == QLatin1String("My Documents"))
            path = docs;
        else if (name == QLatin1String("Desktop") || name == QLatin1String("Downloads"))
            path = QFileInfo(docs).absolutePath() + kLocalSep + name;
        else if (name == QLatin1String("Home"))
            path = QDir::homePath();
        initLDir.clear();
        initLFolder = true;
        if (rfb && !rfb->lastLocalFolder.empty()) {
            path = QString::fromStdString(rfb->lastLocalFolder);
            rfb->lastLocalFolder.clear();
            ui->cmbDrivesLocal->setCurrentIndex(-1);
        }
        ui->edtLocalDir->setText(withSep(path, kLocalSep));
        GetLocalFiles();
    });
    connect(ui->cmbDrivesRemote, &QComboBox::activated, this, [this](int i) {
        QString t = ui->cmbDrivesRemote->itemText(i);
        QString name = t.section(QStringLiteral("[ "), 1).section(QStringLiteral(" ]"), 0, 0);
        if (name == QLatin1String("Home")) name.clear();
        if (!name.isEmpty() && name != QString(RPathDelim)) name += RPathDelim;
        initRDir.clear();
        initRFolder = true;
        clearRemoteGrid();
        std::string raw = ftp::encodeRemoteName(name.toStdString(), desktopUnix_);
        if (rfb && !rfb->lastRemoteFolder.empty()) {
            raw = rfb->lastRemoteFolder;
            rfb->lastRemoteFolder.clear();
            ui->cmbDrivesRemote->setCurrentIndex(-1);
        }
        if (rfb) rfb->listRemoteFolder(raw);
    });
}

// ---------------------------------------------------------------- panes

int FileTransferWindow::currentRow(bool local) const {
    QModelIndex i = (local ? ui->Grid_Local : ui->Grid_Remote)->currentIndex();
    return i.isValid() ? i.row() : -1;
}

void FileTransferWindow::setCurrentRow(bool local, int row) {
    QTableView* g = local ? ui->Grid_Local : ui->Grid_Remote;
    FtpPaneModel* m = local ? modelLocal : modelRemote;
    if (row < 0 || row >= m->rowCount()) return;
    g->setCurrentIndex(m->index(row, 1));
    g->scrollTo(m->index(row, 1));
}

void FileTransferWindow::updateCount(bool local) {
    (local ? ui->edtLocalCount : ui->edtRemoteCount)->setText((local ? L : R).countText());
}

void FileTransferWindow::FocusToGrid() {
    if (!rfb) return;
    (GridLocalActive ? ui->Grid_Local : ui->Grid_Remote)->setFocus();
}

void FileTransferWindow::GetLocalDrives() {
    bool wasEmpty = ui->cmbDrivesLocal->count() == 0;
    ui->cmbDrivesLocal->clear();
    for (const QFileInfo& d : QDir::drives()) {
        QString root = d.absoluteFilePath();
        QString shown = root.size() > 1 && root.endsWith(u'/') ? root.chopped(1) : root;
        ui->cmbDrivesLocal->addItem(QStringLiteral("[ ") + shown + QStringLiteral(" ] - ") +
                                    DriveTypeName(root));
    }
    for (const char* s : {"[ My Documents ]", "[ Downloads ]", "[ Desktop ]", "[ Home ]"})
        ui->cmbDrivesLocal->addItem(QString::fromLatin1(s));
    if (wasEmpty) {
        int i = ui->cmbDrivesLocal->findText(QStringLiteral("[ Home ]"));
        ui->cmbDrivesLocal->setCurrentIndex(std::max(0, i));
        emit ui->cmbDrivesLocal->activated(ui->cmbDrivesLocal->currentIndex());
    }
}

void FileTransferWindow::GetRemoteDrives(const QString& str) {
    if (str.isEmpty() || !rfb) return;
    bool wasEmpty = ui->cmbDrivesRemote->count() == 0;
    ui->cmbDrivesRemote->clear();
    int cDrive = -1, firstLocal = -1;
    for (int i = 0; i + 2 < str.size() + 0 || i + 3 <= str.size(); i += 3) {
        QString drive = str.mid(i, 2);
        QChar t = str[i + 2];
        QString type = t == u'f'   ? QStringLiteral(" Floppy")
                       : t == u'l' ? QStringLiteral("Local Disk")
                       : t == u'c' ? QStringLiteral("CD-ROM")
                       : t == u'n' ? QStringLiteral("Network")
                                   : QStringLiteral("Unknown");
        if (t == u'l' && firstLocal < 0) firstLocal = ui->cmbDrivesRemote->count();
        if (t == u'l' && drive.startsWith(u'C', Qt::CaseInsensitive))
            cDrive = ui->cmbDrivesRemote->count();
        ui->cmbDrivesRemote->addItem(QStringLiteral("[ ") + drive + QStringLiteral(" ] - ") + type);
    }
    ui->cmbDrivesRemote->addItem(QStringLiteral("[ My Documents ]"));
    ui->cmbDrivesRemote->addItem(QStringLiteral("[ Desktop ]"));
    if (desktopUnix_) ui->cmbDrivesRemote->addItem(QStringLiteral("[ Home ]"));
    if (wasEmpty) {
        int pick = cDrive >= 0 ? cDrive : firstLocal >= 0 ? firstLocal : 0;
        ui->cmbDrivesRemote->setCurrentIndex(pick);
        emit ui->cmbDrivesRemote->activated(pick);
    }
}

void FileTransferWindow::clearLocalGrid() {
    L.clear();
    modelLocal->reset();
    updateCount(true);
    SearchStr.clear();
}

void FileTransferWindow::clearRemoteGrid() {
    R.clear();
    modelRemote->reset();
    updateCount(false);
    SearchStr.clear();
}

void FileTransferWindow::GetLocalFiles() {
    QString folder = ui->edtLocalDir->text();
    if (folder.isEmpty()) return;
    clearLocalGrid();
    folder = withSep(folder, kLocalSep);
    QDir dir(folder);
    int folders = 0;
    if (dir.exists()) {
        bool root =
            folder == kLocalSep || (folder.size() == 3 && folder.endsWith(QLatin1String(":/")));
        if (!root) {
            FtpFileRecord up;
            up.icon = 0;
            up.name = QStringLiteral("..");
            up.folder = true;
            up.date = FtpPane::dateText(QFileInfo(folder).lastModified().toSecsSinceEpoch());
            L.rows.push_back(up);
        }
        const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                               QDir::Hidden | QDir::System);
        for (const QFileInfo& fi : entries) {
            FtpFileRecord r;
            r.folder = fi.isDir();
            r.icon = r.folder ? 0 : 1;
            r.name = fi.fileName();
            r.size = r.folder ? 0 : fi.size();
            r.date = FtpPane::dateText(fi.lastModified().toSecsSinceEpoch());
            folders += r.folder ? 1 : 0;
            L.rows.push_back(r);
        }
    }
    L.sort();
    modelLocal->reset();
    modelLocal->headersChanged();
    int cursor = L.cursorFor(initLDir, initLFolder,
                             folders + (L.rows.size() && L.rows[0].name == ".." ? 1 : 0));
    updateCount(true);
    ui->ProgressBarF->setValue(0);
    ui->ProgressBarT->setValue(0);
    ui->ProgressBarT->setMaximum(100);
    setCurrentRow(true, cursor);
}

void FileTransferWindow::receivedRemoteDirectoryName(const QByteArray& raw, const QString& name) {
    // Taken even when empty: the server's default folder ("[ Home ]") echoes no name.
    remoteDirRaw_ = raw;
    ui->edtRemoteDir->setText(name);
}

void FileTransferWindow::GetRemoteFiles(const std::vector<ftp::FtpEntry>& a,
                                        const std::vector<ftp::FtpEntry>& b) {
    if (!rfb) return;
    QString folder = ui->edtRemoteDir->text();
    if (!folder.isEmpty() && !folder.endsWith(RPathDelim)) {
        folder += RPathDelim;
        remoteDirRaw_ += char(RPathDelim.toLatin1());
    }
    ui->edtRemoteDir->setText(folder);
    clearRemoteGrid();
    bool dropUp = folder.size() == 3;
    for (const auto& e : a) {
        if (dropUp && e.name == "..") {
            dropUp = false;
            continue;
        }
        FtpFileRecord r;
        r.icon = 0;
        r.folder = true;
        r.name = QString::fromStdString(e.name);
        r.raw = QByteArray::fromStdString(e.raw);
        r.date = e.time ? FtpPane::dateText(*e.time) : QString();
        R.rows.push_back(r);
    }
    int folders = int(R.rows.size());
    for (const auto& e : b) {
        FtpFileRecord r;
        r.name = QString::fromStdString(e.name);
        r.raw = QByteArray::fromStdString(e.raw);
        r.size = e.size;
        r.date = e.time ? FtpPane::dateText(*e.time) : QString();
        R.rows.push_back(r);
    }
    R.sort();
    modelRemote->reset();
    modelRemote->headersChanged();
    updateCount(false);
    ui->ProgressBarF->setValue(0);
    ui->ProgressBarT->setValue(0);
    ui->ProgressBarT->setMaximum(100);
    setCurrentRow(false, R.cursorFor(initRDir, initRFolder, folders));
}

void FileTransferWindow::refreshLocalLocation() {
    int row = currentRow(true);
    if (row >= 0 && row < int(L.rows.size())) {
        initLDir = L.rows[size_t(row)].name;
        initLFolder = L.rows[size_t(row)].folder;
    }
    GetLocalFiles();
}

void FileTransferWindow::refreshRemoteLocation() {
    if (rfb) rfb->listRemoteFolder(remoteDirRaw_.toStdString());
}

void FileTransferWindow::Selecting(int poz, int state) {
    if (active().select(poz, state)) activeModel()->rowChanged(poz);
    updateCount(GridLocalActive);
}

// ---------------------------------------------------------------- navigation and keys

void FileTransferWindow::openCurrent() {
    FtpPane& p = active();
    int row = currentRow(GridLocalActive);
    if (p.rows.empty() || row < 0) return;
    const FtpFileRecord& r = p.rows[size_t(row)];
    if (r.name == QLatin1String("..")) {
        goUp();
        return;
    }
    if (GridLocalActive) {
        QString path = ui->edtLocalDir->text() + r.name;
        if (r.folder) {
            initLDir = QStringLiteral("..");
            initLFolder = true;
            ui->edtLocalDir->setText(withSep(path, kLocalSep));
            Timer_get_localf.start();
        } else {
            OpenWithShell(path);
        }
    } else if (r.folder && rfb) {
        initRDir = QStringLiteral("..");
        initRFolder = true;
        QByteArray raw = remoteDirRaw_ + r.raw + char(RPathDelim.toLatin1());
        clearRemoteGrid();
        rfb->listRemoteFolder(raw.toStdString());
    }
}

void FileTransferWindow::goUp() {
    const bool local = GridLocalActive;
    const QString sep = local ? kLocalSep : QString(RPathDelim);
    QString path = local ? ui->edtLocalDir->text() : ui->edtRemoteDir->text();
    if (path.endsWith(sep) && path.size() > 1) path.chop(1);
    int cut = path.lastIndexOf(sep);
    QString parent = path, last;
    if (cut >= 0) {
        parent = path.left(cut + 1);
        last = path.mid(cut + 1);
    }
    if (local) {
        initLDir = last;
        initLFolder = true;
        ui->edtLocalDir->setText(withSep(parent, kLocalSep));
        Timer_get_localf.start();
    } else if (rfb) {
        initRDir = last;
        initRFolder = true;
        clearRemoteGrid();
        // The parent's bytes: the raw folder without its last element.
        QByteArray raw = remoteDirRaw_;
        if (raw.endsWith(char(RPathDelim.toLatin1())) && raw.size() > 1) raw.chop(1);
        int rcut = raw.lastIndexOf(char(RPathDelim.toLatin1()));
        if (rcut >= 0) raw = raw.left(rcut + 1);
        rfb->listRemoteFolder(raw.toStdString());
        FocusToGrid();
    }
}

void FileTransferWindow::headerClick(bool local, int column) {
    if (column < 1 || column > 3) return;
    FtpPane& p = local ? L : R;
    QChar letter = column == 1 ? u'N' : column == 2 ? u'S' : u'D';
    p.clickColumn(letter);
    FtpPaneModel* m = local ? modelLocal : modelRemote;
    m->reset();
    m->headersChanged();
}

void FileTransferWindow::typed(const QString& text) {
    if (text == QLatin1String("*")) {
        active().toggleAll();
        activeModel()->allChanged();
        updateCount(GridLocalActive);
        return;
    }
    if (text == QLatin1String("+") || text == QLatin1String("-")) {
        bool mark = text == QLatin1String("+");
        QString pattern;
        if (!inputKuery(QStringLiteral("Question"),
                        (mark ? QStringLiteral("Select") : QStringLiteral("Deselect")) +
                            QStringLiteral(" ex: [a-z][0-9]?[0-9]*.??[0-9]"),
                        pattern))
            return;
        active().markPattern(pattern, mark);
        activeModel()->allChanged();
        updateCount(GridLocalActive);
        return;
    }
    Timer_search_clear.start();
    SearchStr += text;
    int row = active().searchFirst(SearchStr, 0);
    if (row >= 0) setCurrentRow(GridLocalActive, row);
}

bool FileTransferWindow::eventFilter(QObject* o, QEvent* e) {
    const bool isLocal = o == ui->Grid_Local || o == ui->Grid_Local->viewport();
    const bool isRemote = o == ui->Grid_Remote || o == ui->Grid_Remote->viewport();
    if (!isLocal && !isRemote) return QWidget::eventFilter(o, e);
    if (e->type() == QEvent::FocusIn && (o == ui->Grid_Local || o == ui->Grid_Remote)) {
        GridLocalActive = isLocal;
        SearchStr.clear();
        modelLocal->allChanged();
        modelRemote->allChanged();
    } else if (e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        GridLocalActive = isLocal;
        int row = currentRow(isLocal);
        int last = int(active().rows.size()) - 1;
        const bool ctrl = k->modifiers() & Qt::ControlModifier;
        switch (k->key()) {
            case Qt::Key_Insert:
                Selecting(row, -1);
                if (row < last) setCurrentRow(isLocal, row + 1);
                return true;
            case Qt::Key_Home:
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
                if (!ctrl) break;
                headerClick(isLocal, k->key() == Qt::Key_F3 ? 1 : k->key() == Qt::Key_F5 ? 3 : 2);
                return true;
            default:
                break;
        }
        QString t = k->text();
        if (!t.isEmpty() && t[0].isPrint() && !ctrl) {
            typed(t);
            return true;
        }
    } else if (e->type() == QEvent::KeyRelease) {
        int row = currentRow(isLocal);
        (isLocal ? GLLastSelected : GRLastSelected) = row;
    } else if (e->type() == QEvent::MouseButtonRelease &&
               (o == ui->Grid_Local->viewport() || o == ui->Grid_Remote->viewport())) {
        auto* m = static_cast<QMouseEvent*>(e);
        QTableView* g = isLocal ? ui->Grid_Local : ui->Grid_Remote;
        int row = g->indexAt(m->position().toPoint()).row();
        if (row < 0) return false;
        GridLocalActive = isLocal;
        int& anchor = isLocal ? GLLastSelected : GRLastSelected;
        if ((m->modifiers() & Qt::ControlModifier) || m->button() == Qt::RightButton) {
            Selecting(row, -1);
        } else if (m->modifiers() & Qt::ShiftModifier) {
            for (int i = std::min(anchor, row); i <= std::max(anchor, row); i++) Selecting(i, -1);
        }
        if (m->button() == Qt::LeftButton) anchor = row;
    }
    return QWidget::eventFilter(o, e);
}
