#include "ftp/FileTransferWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHeaderView>
#include <QShortcut>
#include <chrono>
#include <thread>

#include "common/Log.h"
#include "ui/UiUtils.h"
#include "ui_FileTransferWindow.h"

namespace {
constexpr const char* kTag = "FtpWindow";
}  // namespace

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
    connectPanes();
    connect(ui->btnCopy, &QPushButton::clicked, this, &FileTransferWindow::btnCopyClick);
    connect(ui->btnRename, &QPushButton::clicked, this, &FileTransferWindow::btnRenameClick);
    connect(ui->btnDelete, &QPushButton::clicked, this, &FileTransferWindow::btnDeleteClick);
    connect(ui->btnNewFolder, &QPushButton::clicked, this, &FileTransferWindow::btnNewFolderClick);
    connect(ui->btnMinimize, &QPushButton::clicked, this, &FileTransferWindow::btnMinimizeClick);
    connect(ui->btnClose, &QPushButton::clicked, this, &FileTransferWindow::btnCloseClick);
    connect(ui->btnStop, &QPushButton::clicked, this, &FileTransferWindow::btnStopClick);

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
    LogLine('d', kTag, "destroyed");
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

// ---------------------------------------------------------------- lifecycle

void FileTransferWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    setVisi(true);
    if (rfb && !rfb->sessionRequested()) {
        GetLocalDrives();
        if (!shownOnce_) setWindowTitle(windowTitle() + u' ' + desktopName_);
        shownOnce_ = true;
        DisableButtons();
        rfb->requestPermission();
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
    if (rfb && !Visi && hideWhenClosedMinimized && rfb->sessionRequested()) {
        e->ignore();
        hide();
        return;
    }
    if (rfb) {
        rfb->lastLocalFolder = ui->edtLocalDir->text().toStdString();
        rfb->lastRemoteFolder = remoteDirRaw_.toStdString();
        if (Visi) {
            rfb->abort();
            rfb->endSession();
        }
    }
    setVisi(false);
    QWidget::closeEvent(e);
}
