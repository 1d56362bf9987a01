/*
 * Builds the transfer window and runs its lifecycle. The constructor connects the two pane models
 * to their grids and the buttons and function keys to the operations. It also sets up two
 * single-shot timers: one ends type-to-search, the other delays local listing. The first show of a
 * session lists local drives, disables the controls and asks the engine for permission. A close
 * stops a running worker first and closes once it has ended, only hides when minimized with
 * hideWhenClosedMinimized set, and otherwise stores the last folders in the engine and ends the
 * session.
 */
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
      ui_(new Ui::FileTransferWindow),
      engine_(engine),
      desktopName_(desktopName),
      desktopUnix_(desktopUnix) {
    ui_->setupUi(this);
    showTextsPlain(this);
    // The status names files and ends with the speed: it wraps rather than losing its end.
    ui_->lblStatus->setWordWrap(true);
    // Each model is given its pane: code elsewhere changes the pane's rows and then calls reset,
    // rowChanged or allChanged on the model so the grid shows them.
    localModel_ = new FtpPaneModel(localPane_, this);
    remoteModel_ = new FtpPaneModel(remotePane_, this);
    ui_->gridLocal->setModel(localModel_);
    ui_->gridRemote->setModel(remoteModel_);
    for (QTableView* grid : {ui_->gridLocal, ui_->gridRemote}) {
        grid->verticalHeader()->hide();
        grid->verticalHeader()->setDefaultSectionSize(21);
        grid->setColumnWidth(0, 25);
        grid->setColumnWidth(1, 128);
        grid->setColumnWidth(2, 80);
        // Columns 1 to 3 are the ones sortByHeader maps to name, size and date; the last one
        // stretches to fill the grid.
        grid->horizontalHeader()->setStretchLastSection(true);
        // The filter goes on the grid for focus and keys, and on its viewport for mouse releases;
        // eventFilter tells the two apart.
        grid->installEventFilter(this);
        grid->viewport()->installEventFilter(this);
    }
    connectPanes();
    connect(ui_->btnCopy, &QPushButton::clicked, this, &FileTransferWindow::copySelected);
    connect(ui_->btnRename, &QPushButton::clicked, this, &FileTransferWindow::renameCurrent);
    connect(ui_->btnDelete, &QPushButton::clicked, this, &FileTransferWindow::deleteSelected);
    connect(ui_->btnNewFolder, &QPushButton::clicked, this, &FileTransferWindow::createFolder);
    connect(ui_->btnMinimize, &QPushButton::clicked, this, &FileTransferWindow::minimize);
    connect(ui_->btnClose, &QPushButton::clicked, this, &FileTransferWindow::stopAndClose);
    connect(ui_->btnStop, &QPushButton::clicked, this, &FileTransferWindow::stopTransfer);

    // Typed characters build up in searchText_; a pause this long (setSearchPause changes it)
    // clears it, so the next key starts a new search.
    searchResetTimer_.setInterval(2000);
    searchResetTimer_.setSingleShot(true);
    connect(&searchResetTimer_, &QTimer::timeout, this, [this] { searchText_.clear(); });
    // Opening or leaving a local folder sets the path and starts this timer instead of listing at
    // once; each restart within 200 ms pushes the listing back.
    localListTimer_.setInterval(200);
    localListTimer_.setSingleShot(true);
    connect(&localListTimer_, &QTimer::timeout, this, [this] {
        listLocalFolder();
        focusActivePane();
    });

    // The shortcuts are window-wide, so the keys work whichever child has focus. Delete, rename
    // and new folder check their own button's enabled state, so their keys do nothing while the
    // buttons are disabled.
    auto shortcut = [this](const QKeySequence& keys, std::function<void()> fn) {
        auto* item = new QShortcut(keys, this);
        item->setContext(Qt::WindowShortcut);
        connect(item, &QShortcut::activated, this, fn);
    };
    shortcut(Qt::Key_F5, [this] { copySelected(); });
    shortcut(Qt::Key_F6, [this] { renameCurrent(); });
    shortcut(Qt::Key_F7, [this] { createFolder(); });
    shortcut(Qt::Key_F8, [this] { deleteSelected(); });
    shortcut(QKeySequence(Qt::SHIFT | Qt::Key_Delete), [this] { deleteSelected(); });
    // F10 goes through close(), so closeEvent decides between stopping a task, hiding and ending
    // the session.
    shortcut(Qt::Key_F10, [this] { close(); });
    // Alt+F1 and Alt+F2 make their side active before opening its drive list.
    shortcut(QKeySequence(Qt::ALT | Qt::Key_F1), [this] {
        localActive_ = true;
        ui_->cmbDrivesLocal->showPopup();
    });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_F2), [this] {
        localActive_ = false;
        ui_->cmbDrivesRemote->showPopup();
    });

    // Width is three quarters of 1000 divided by the display scale, clamped to 720..1000: scale 1
    // gives 750, scale 2 gives 375, which clamps to 720.
    int width = int(roundHalfAway(1000.0 / displayScale() / 4 * 3));
    resize(std::clamp(width, 720, 1000), 600);
    setMinimumSize(720, 600);
    ui_->progressTotal->setMaximum(100);
    ui_->btnStop->hide();
    ui_->btnStop->setEnabled(false);
}

FileTransferWindow::~FileTransferWindow() {
    // Cancel first, so a running copy starts no further file, and abort the engine's current work
    // before waiting for the worker.
    copyCancelled_ = true;
    if (engine_) engine_->abort();
    // The worker may be waiting for the UI thread (a question, a progress line): keep serving
    // it until the worker has left, then join.
    while (worker_.joinable() && !workerExited_) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (worker_.joinable()) worker_.join();
    logLine('d', kTag, "destroyed");
    // Cleared only after the join, so the worker never sees it change; from here on, addHistory,
    // focusActivePane and the button methods return early.
    engine_ = nullptr;
    delete ui_;
}

void FileTransferWindow::setInUse(bool inUse) {
    // Only real changes are reported, so repeated shows or activations call inUseChanged once.
    if (inUse_ == inUse) return;
    inUse_ = inUse;
    if (inUseChanged) inUseChanged(inUse);
}

void FileTransferWindow::post(std::function<void()> fn) {
    // Queued even on the UI thread, so fn runs later from the event loop and never inside its
    // caller.
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void FileTransferWindow::addHistory(const QString& text) {
    if (!engine_) return;
    ui_->cmbHistory->insertItem(0, text);
    // Going through -1 forces a current-index change even when index 0 was already current, so the
    // combo shows the new top line.
    ui_->cmbHistory->setCurrentIndex(-1);
    ui_->cmbHistory->setCurrentIndex(0);
}

void FileTransferWindow::setButtonsEnabled(bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui_->cmbDrivesLocal, ui_->cmbDrivesRemote, ui_->gridLocal, ui_->gridRemote,
             ui_->btnLocalRoot, ui_->btnLocalUp, ui_->btnRemoteRoot, ui_->btnRemoteUp, ui_->btnCopy,
             ui_->btnRename, ui_->btnDelete, ui_->btnNewFolder, ui_->btnClose})
        w->setEnabled(on);
    // Stop is shown and usable exactly when the other controls are disabled.
    ui_->btnStop->setVisible(!on);
    ui_->btnStop->setEnabled(!on);
}

void FileTransferWindow::disableButtons() {
    if (!engine_) return;
    setButtonsEnabled(false);
}

void FileTransferWindow::enableButtons() {
    if (!engine_) return;
    setButtonsEnabled(true);
    focusActivePane();
}

// ---------------------------------------------------------------- lifecycle

void FileTransferWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    setInUse(true);
    // Only a show before the session has requested access starts the connection; a later show
    // after a hide just makes the local pane active again.
    if (engine_ && !engine_->sessionRequested()) {
        listLocalDrives();
        // The desktop name is added to the title once per window, however often it is shown.
        if (!shownOnce_) setWindowTitle(windowTitle() + u' ' + desktopName_);
        shownOnce_ = true;
        disableButtons();
        engine_->requestPermission();
        ui_->lblStatus->setText(QStringLiteral("Connecting. Please Wait..."));
    }
    localActive_ = true;
    focusActivePane();
}

void FileTransferWindow::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    // Becoming the active window counts as use; losing activation does not end it, only minimize
    // and close do.
    if (e->type() == QEvent::ActivationChange && isActiveWindow()) setInUse(true);
}

void FileTransferWindow::minimize() {
    // The parent is activated first so it is the window in front once this one is minimized.
    if (parentWidget()) parentWidget()->activateWindow();
    showMinimized();
    setInUse(false);
}

void FileTransferWindow::stopTransfer() {
    if (engine_) engine_->abort();
    copyCancelled_ = true;
    focusActivePane();
}

void FileTransferWindow::stopAndClose() {
    // Stop is visible and enabled only while a task runs, so an idle Close skips the stop.
    if (ui_->btnStop->isVisible() && ui_->btnStop->isEnabled()) stopTransfer();
    close();
}

void FileTransferWindow::closeEvent(QCloseEvent* e) {
    // A running transfer is stopped before the window goes; the task ends by itself and the
    // window closes when it has.
    if (busy()) {
        // The worker's end handler sees closing_ and posts a close, which arrives here again once
        // busy() is false.
        closing_ = true;
        stopTransfer();
        e->ignore();
        return;
    }
    // inUse_ is false only after minimize, which singles out a close of the minimized window; with
    // a session requested it is only hidden.
    if (engine_ && !inUse_ && hideWhenClosedMinimized && engine_->sessionRequested()) {
        e->ignore();
        hide();
        return;
    }
    if (engine_) {
        // Saved for the next drive activation, which opens these folders once instead of the
        // chosen drive.
        engine_->lastLocalFolder = ui_->edtLocalDir->text().toStdString();
        engine_->lastRemoteFolder = remoteFolderRaw_.toStdString();
        // The session is aborted and ended only while the window is in use; a close after minimize
        // without hideWhenClosedMinimized leaves it open.
        if (inUse_) {
            engine_->abort();
            engine_->endSession();
        }
    }
    setInUse(false);
    QWidget::closeEvent(e);
}
