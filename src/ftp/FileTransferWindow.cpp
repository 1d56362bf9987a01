#include "ftp/FileTransferWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QShortcut>
#include <QStandardPaths>
#include <QStyle>
#include <chrono>
#include <thread>

#include "common/Log.h"
#include "ftp/FtpProtocol.h"
#include "ui/UiUtils.h"
#include "ui_FileTransferWindow.h"

namespace {
constexpr const char* kTag = "FtpWindow";
const QString kLocalSep = QStringLiteral("/");

QString withSep(QString p, const QString& sep) {
    if (!p.isEmpty() && !p.endsWith(sep)) p += sep;
    return p;
}
}  // namespace

QVariant FtpPaneModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(pane_.rows.size())) return {};
    const FtpFileRecord& r = pane_.rows[size_t(index.row())];
    if (role == Qt::BackgroundRole && r.Selected) return QColor(Qt::yellow);
    if (role == Qt::DecorationRole && index.column() == 0)
        return QApplication::style()->standardIcon(r.Icon == 0 ? QStyle::SP_DirIcon
                                                               : QStyle::SP_FileIcon);
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case 1:
            return r.Name;
        case 2:
            return r.Folder ? QStringLiteral("Folder") : FormatSize(3, uint64_t(r.Size));
        case 3:
            return r.Date;
        default:
            return {};
    }
}

QVariant FtpPaneModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case 1:
            return FtpPane::headerText(QStringLiteral("Name"), u'N', pane_.sortMode);
        case 2:
            return FtpPane::headerText(QStringLiteral("Size"), u'S', pane_.sortMode);
        case 3:
            return FtpPane::headerText(QStringLiteral("Modified"), u'D', pane_.sortMode);
        default:
            return QString();
    }
}

FileTransferWindow::FileTransferWindow(FtpEngine* engine, const QString& desktopName,
                                       bool desktopUnix, QWidget* parent)
    : QWidget(parent, Qt::Window),
      rfb(engine),
      ui(new Ui::FileTransferWindow),
      desktopName_(desktopName),
      desktopUnix_(desktopUnix) {
    ui->setupUi(this);
    modelLocal = new FtpPaneModel(L, this);
    modelRemote = new FtpPaneModel(R, this);
    ui->Grid_Local->setModel(modelLocal);
    ui->Grid_Remote->setModel(modelRemote);
    for (QTableView* g : {ui->Grid_Local, ui->Grid_Remote}) {
        g->verticalHeader()->hide();
        g->verticalHeader()->setDefaultSectionSize(21);
        g->setColumnWidth(0, 25);
        g->setColumnWidth(1, 128);
        g->setColumnWidth(2, 80);
        g->horizontalHeader()->setStretchLastSection(true);
        g->installEventFilter(this);
        g->viewport()->installEventFilter(this);
    }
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
    connect(ui->btnCopy, &QPushButton::clicked, this, &FileTransferWindow::btnCopyClick);
    connect(ui->btnRename, &QPushButton::clicked, this, &FileTransferWindow::btnRenameClick);
    connect(ui->btnDelete, &QPushButton::clicked, this, &FileTransferWindow::btnDeleteClick);
    connect(ui->btnNewFolder, &QPushButton::clicked, this, &FileTransferWindow::btnNewFolderClick);
    connect(ui->btnMinimize, &QPushButton::clicked, this, &FileTransferWindow::btnMinimizeClick);
    connect(ui->btnClose, &QPushButton::clicked, this, &FileTransferWindow::btnCloseClick);
    connect(ui->btnStop, &QPushButton::clicked, this, &FileTransferWindow::btnStopClick);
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
        if (rfb) rfb->readServerDirectory(ftp::EncodeRemoteName(root.toStdString(), desktopUnix_));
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
        if (rfb && !rfb->FInitLDir.empty()) {
            path = QString::fromStdString(rfb->FInitLDir);
            rfb->FInitLDir.clear();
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
        std::string raw = ftp::EncodeRemoteName(name.toStdString(), desktopUnix_);
        if (rfb && !rfb->FInitRDir.empty()) {
            raw = rfb->FInitRDir;
            rfb->FInitRDir.clear();
            ui->cmbDrivesRemote->setCurrentIndex(-1);
        }
        if (rfb) rfb->readServerDirectory(raw);
    });

    Timer_search_clear.setInterval(2000);
    Timer_search_clear.setSingleShot(true);
    connect(&Timer_search_clear, &QTimer::timeout, this, [this] { SearchStr.clear(); });
    Timer_get_localf.setInterval(200);
    Timer_get_localf.setSingleShot(true);
    connect(&Timer_get_localf, &QTimer::timeout, this, [this] {
        GetLocalFiles();
        FocusToGrid();
    });

    auto shortcut = [this](const QKeySequence& k, std::function<void()> fn) {
        auto* s = new QShortcut(k, this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, fn);
    };
    shortcut(Qt::Key_F5, [this] { btnCopyClick(); });
    shortcut(Qt::Key_F6, [this] { btnRenameClick(); });
    shortcut(Qt::Key_F7, [this] { btnNewFolderClick(); });
    shortcut(Qt::Key_F8, [this] { btnDeleteClick(); });
    shortcut(QKeySequence(Qt::SHIFT | Qt::Key_Delete), [this] { btnDeleteClick(); });
    shortcut(Qt::Key_F10, [this] { close(); });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_F1), [this] {
        GridLocalActive = true;
        ui->cmbDrivesLocal->showPopup();
    });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_F2), [this] {
        GridLocalActive = false;
        ui->cmbDrivesRemote->showPopup();
    });

    int w = int(RoundHalfAway(1000.0 / DisplayScale() / 4 * 3));
    resize(std::clamp(w, 720, 1000), 600);
    setMinimumSize(720, 600);
    ui->ProgressBarT->setMaximum(100);
    ui->btnStop->hide();
    ui->btnStop->setEnabled(false);
}

FileTransferWindow::~FileTransferWindow() {
    overwrite_cancel = true;
    if (rfb) rfb->abort();
    // The worker may be waiting for the UI thread (a question, a progress line): keep serving
    // it until the worker has left, then join.
    while (worker_.joinable() && !workerExited_) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (worker_.joinable()) worker_.join();
    logLine('d', kTag, "destroyed");
    rfb = nullptr;
    delete ui;
}

void FileTransferWindow::setVisi(bool v) {
    if (Visi == v) return;
    Visi = v;
    if (inUseChanged) inUseChanged(v);
}

void FileTransferWindow::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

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
            up.Icon = 0;
            up.Name = QStringLiteral("..");
            up.Folder = true;
            up.Date = FtpPane::dateText(QFileInfo(folder).lastModified().toSecsSinceEpoch());
            L.rows.push_back(up);
        }
        const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                               QDir::Hidden | QDir::System);
        for (const QFileInfo& fi : entries) {
            FtpFileRecord r;
            r.Folder = fi.isDir();
            r.Icon = r.Folder ? 0 : 1;
            r.Name = fi.fileName();
            r.Size = r.Folder ? 0 : fi.size();
            r.Date = FtpPane::dateText(fi.lastModified().toSecsSinceEpoch());
            folders += r.Folder ? 1 : 0;
            L.rows.push_back(r);
        }
    }
    L.sort();
    modelLocal->reset();
    modelLocal->headersChanged();
    int cursor = L.cursorFor(initLDir, initLFolder,
                             folders + (L.rows.size() && L.rows[0].Name == ".." ? 1 : 0));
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
        r.Icon = 0;
        r.Folder = true;
        r.Name = QString::fromStdString(e.name);
        r.Raw = QByteArray::fromStdString(e.raw);
        r.Date = e.time ? FtpPane::dateText(*e.time) : QString();
        R.rows.push_back(r);
    }
    int folders = int(R.rows.size());
    for (const auto& e : b) {
        FtpFileRecord r;
        r.Name = QString::fromStdString(e.name);
        r.Raw = QByteArray::fromStdString(e.raw);
        r.Size = e.size;
        r.Date = e.time ? FtpPane::dateText(*e.time) : QString();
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
        initLDir = L.rows[size_t(row)].Name;
        initLFolder = L.rows[size_t(row)].Folder;
    }
    GetLocalFiles();
}

void FileTransferWindow::refreshRemoteLocation() {
    if (rfb) rfb->readServerDirectory(remoteDirRaw_.toStdString());
}

void FileTransferWindow::Selecting(int poz, int state) {
    if (active().select(poz, state)) activeModel()->rowChanged(poz);
    updateCount(GridLocalActive);
}

void FileTransferWindow::AddHistory(const QString& str) {
    if (!rfb) return;
    ui->cmbHistory->insertItem(0, str);
    ui->cmbHistory->setCurrentIndex(-1);
    ui->cmbHistory->setCurrentIndex(0);
}

void FileTransferWindow::setButtons(bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui->cmbDrivesLocal, ui->cmbDrivesRemote, ui->Grid_Local, ui->Grid_Remote,
             ui->btnLocalRoot, ui->btnLocalUp, ui->btnRemoteRoot, ui->btnRemoteUp, ui->btnCopy,
             ui->btnRename, ui->btnDelete, ui->btnNewFolder, ui->btnClose})
        w->setEnabled(on);
    ui->btnStop->setVisible(!on);
    ui->btnStop->setEnabled(!on);
}

void FileTransferWindow::DisableButtons() {
    if (!rfb) return;
    setButtons(false);
}

void FileTransferWindow::EnableButtons() {
    if (!rfb) return;
    setButtons(true);
    FocusToGrid();
}

// ---------------------------------------------------------------- navigation and keys

void FileTransferWindow::openCurrent() {
    FtpPane& p = active();
    int row = currentRow(GridLocalActive);
    if (p.rows.empty() || row < 0) return;
    const FtpFileRecord& r = p.rows[size_t(row)];
    if (r.Name == QLatin1String("..")) {
        goUp();
        return;
    }
    if (GridLocalActive) {
        QString path = ui->edtLocalDir->text() + r.Name;
        if (r.Folder) {
            initLDir = QStringLiteral("..");
            initLFolder = true;
            ui->edtLocalDir->setText(withSep(path, kLocalSep));
            Timer_get_localf.start();
        } else {
            OpenWithShell(path);
        }
    } else if (r.Folder && rfb) {
        initRDir = QStringLiteral("..");
        initRFolder = true;
        QByteArray raw = remoteDirRaw_ + r.Raw + char(RPathDelim.toLatin1());
        clearRemoteGrid();
        rfb->readServerDirectory(raw.toStdString());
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
        rfb->readServerDirectory(raw.toStdString());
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

// ---------------------------------------------------------------- lifecycle

void FileTransferWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    setVisi(true);
    if (rfb && !rfb->fFTInit) {
        GetLocalDrives();
        if (!shownOnce_) setWindowTitle(windowTitle() + u' ' + desktopName_);
        shownOnce_ = true;
        DisableButtons();
        rfb->RequestPermission();
        ui->lblStatus->setText(QStringLiteral("Connecting. Please Wait..."));
    }
    GridLocalActive = true;
    FocusToGrid();
}

void FileTransferWindow::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::ActivationChange && isActiveWindow()) setVisi(true);
}

void FileTransferWindow::btnMinimizeClick() {
    if (parentWidget()) parentWidget()->activateWindow();
    showMinimized();
    setVisi(false);
}

void FileTransferWindow::btnStopClick() {
    if (rfb) rfb->abort();
    overwrite_cancel = true;
    FocusToGrid();
}

void FileTransferWindow::btnCloseClick() {
    if (ui->btnStop->isVisible() && ui->btnStop->isEnabled()) btnStopClick();
    close();
}

void FileTransferWindow::closeEvent(QCloseEvent* e) {
    // A running transfer is stopped before the window goes; the task ends by itself and the
    // window closes when it has.
    if (busy()) {
        closing_ = true;
        btnStopClick();
        e->ignore();
        return;
    }
    if (rfb && !Visi && hideWhenClosedMinimized && rfb->fFTInit) {
        e->ignore();
        hide();
        return;
    }
    if (rfb) {
        rfb->FInitLDir = ui->edtLocalDir->text().toStdString();
        rfb->FInitRDir = remoteDirRaw_.toStdString();
        if (Visi) {
            rfb->fFTClosed = true;
            rfb->abort();
            rfb->EndFTSession();
            rfb->fFTInit = false;
        }
    }
    setVisi(false);
    QWidget::closeEvent(e);
}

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
        if (r.Name == name) return r.Raw;
    return ftp::EncodeRemoteName(name.toStdString(), desktopUnix_).c_str();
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
                name = rows[size_t(k)].Name;
                folder = rows[size_t(k)].Folder;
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
                name = src[size_t(k)].Name;
                raw = src[size_t(k)].Raw;
                folder = src[size_t(k)].Folder;
                match = (fromLocal ? LocalDir : RemoteDir) + name == path;
            }
            for (const auto& r : dst) exists = exists || r.Name == name;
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
            auto& running = fromLocal ? rfb->fFileSendRunning : rfb->fFileReceptionRunning;
            auto& error = fromLocal ? rfb->fFileSendError : rfb->fFileReceptionError;
            while (started && running && !error)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!started || error) break;  // the failed entry stays marked
        }
        RunOnUiThread([&] {
            FtpPane& p = fromLocal ? L : R;
            if (k < int(p.rows.size()) && p.rows[size_t(k)].Selected) {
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
            one = p.rows[size_t(k)].Name;
            oneFolder = p.rows[size_t(k)].Folder;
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
            (local ? initLDir : initRDir) = p.rows[size_t(row)].Name;
            (local ? initLFolder : initRFolder) = p.rows[size_t(row)].Folder;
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
                name = p.rows[size_t(k)].Name;
                raw = p.rows[size_t(k)].Raw;
                folder = p.rows[size_t(k)].Folder;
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
    if (row < 0 || row >= int(p.rows.size()) || p.rows[size_t(row)].Name == QLatin1String("..")) {
        FocusToGrid();
        return;
    }
    const FtpFileRecord r = p.rows[size_t(row)];
    const QString kind = r.Folder ? QStringLiteral("directory") : QStringLiteral("file");
    QString value = r.Name;
    if (inputKuery(QString(),
                   QStringLiteral("Rename ") + (local ? "LOCAL " : "REMOTE ") + kind +
                       QStringLiteral("...\nNew ") + kind + QStringLiteral(" NAME :"),
                   value)) {
        if (value.isEmpty()) {
            mb_info(QStringLiteral("Missing ") + kind + QStringLiteral(" name !"));
        } else if (value != r.Name) {
            QString folder = local ? ui->edtLocalDir->text() : ui->edtRemoteDir->text();
            if (local) {
                QString text = QStringLiteral(" > Renamed File On Local Machine: ") + folder +
                               r.Name + QStringLiteral(" -> ") + value;
                if (!QDir().rename(folder + r.Name, folder + value))
                    text += QStringLiteral("   Error: the name could not be changed");
                AddHistory(text);
                initLDir = value;
                initLFolder = r.Folder;
                GetLocalFiles();
            } else if (rfb) {
                initRDir = value;
                initRFolder = r.Folder;
                std::string newRaw = ftp::EncodeRemoteName(value.toStdString(), desktopUnix_);
                rfb->renameRemoteFile((remoteDirRaw_ + r.Raw).toStdString(),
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
                                       ftp::EncodeRemoteName(name.toStdString(), desktopUnix_));
        }
    }
    FocusToGrid();
}
