/*
 * A dialog that asks the directory service for a report, shows it in a grid and exports it.
 * requestReport asks for confirmation and sends the request on a background thread, then opens the
 * dialog modally on the GUI thread. runReport does the same from inside the dialog. When the
 * ReportTable signals loaded, reportLoaded attaches the model and sets the export file names, and
 * the export buttons work only once these are set. loadedSinceRequest_ is shared between the
 * background thread and the GUI thread, so it is atomic.
 */
#include "app/ReportsWindow.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QShowEvent>
#include <thread>

#include "app/ReportExport.h"
#include "common/AppEnv.h"
#include "common/Log.h"
#include "directory/DirectoryClient.h"
#include "directory/ReportTable.h"
#include "ui/UiUtils.h"
#include "ui_ReportsWindow.h"

ReportsWindow::ReportsWindow(DirectoryClient* directory, ReportTable* report, QWidget* parent)
    : QDialog(parent), ui_(new Ui::ReportsWindow), directory_(directory), report_(report) {
    ui_->setupUi(this);
    showTextsPlain(this);
    setObjectName("ReportsWindow");
    addAction(ui_->closeAction);
    connect(ui_->closeAction, &QAction::triggered, this, &ReportsWindow::closeReports);
    connect(ui_->closeButton, &QPushButton::clicked, this, &ReportsWindow::closeReports);
    connect(ui_->runButton, &QPushButton::clicked, this, &ReportsWindow::runReport);
    connect(ui_->exportCsvButton, &QPushButton::clicked, this, &ReportsWindow::exportCsv);
    connect(ui_->exportHtmlButton, &QPushButton::clicked, this, &ReportsWindow::exportHtml);
    QHeaderView* h = ui_->reportGrid->horizontalHeader();
    h->setSectionsClickable(true);
    h->setSectionsMovable(true);
    h->setSectionResizeMode(QHeaderView::Interactive);
    connect(h, &QHeaderView::sectionClicked, this, &ReportsWindow::sortByHeader);
    ui_->typeCombo->installEventFilter(this);
    ui_->bottomPanel->setMinimumHeight(int(ui_->bottomPanel->sizeHint().height() * displayScale()));
    reportTypes << "Computer connections (pelorin_conn_log)";
    homeDir = getAppEnv().homeDir;
    // These are replaceable std::function members, so a caller can swap in other behaviour.
    openFile = [](const QString& f) { return openWithShell(f); };
    infoBox = [](const QString& text) { showInfoBox(text); };
    confirm = [](const QString& text, int def) { return askYesNo(text, def); };
    // Without a report table nothing ever loads, and the export buttons stay inert.
    if (report_) connect(report_, &ReportTable::loaded, this, &ReportsWindow::reportLoaded);
}

ReportsWindow::~ReportsWindow() {
    delete ui_;
}

void ReportsWindow::showReportType(const QString& title) {
    ui_->typeLabel->setText("Report type:");
    bool fixed = !title.isEmpty();
    if (fixed) ui_->typeLabel->setText("Report type: " + title);
    ui_->typeCombo->setVisible(!fixed);
    ui_->runButton->setVisible(!fixed);
}

void ReportsWindow::requestReport() {
    // The QPointer becomes null if the window is deleted while the confirmation is open on the
    // background thread.
    QPointer<ReportsWindow> self(this);
    auto ask = confirm;
    DirectoryClient* dir = directory_;
    std::thread([self, ask, dir] {
        // The default answer given is 2; anything but mrYes cancels.
        if (ask("Would you like to start the reporting ?", 2) != mrYes) return;
        if (!self) return;
        self->loadedSinceRequest_ = false;
        dir->sendToServer("GET_REPORT;0;0;pelorin_conn_log;", true);
        // The dialog is opened through a queued call because widgets may be used only from the
        // thread that owns them.
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (!self) return;
                self->reportName = "pelorin_conn_log";
                self->showReportType("Pelorin connections");
                self->exec();
            },
            Qt::QueuedConnection);
    }).detach();
}

void ReportsWindow::reportLoaded() {
    QTableView* g = ui_->reportGrid;
    // The model is set only if it is not already attached, so a reload keeps the grid's state.
    if (g->model() != report_) g->setModel(report_);
    sizeColumnsToFields();
    int rows = report_->rowCount();
    if (rows > 0) {
        g->selectRow(rows - 1);
        g->scrollToBottom();  // the end of the log
    }
    // homeDir is joined without a separator, so it must end in one. For example, "/home/u/" gives
    // "/home/u/pelorin_conn_log.htm".
    QString base = reportName.isEmpty() ? QStringLiteral("pelorin_conn_log") : reportName;
    htmlFile = homeDir + base + ".htm";
    csvFile = homeDir + base + ".csv";
    ui_->runButton->setEnabled(true);
    loadedSinceRequest_ = true;
}

void ReportsWindow::sizeColumnsToFields() {
    if (!report_) return;
    QTableView* g = ui_->reportGrid;
    double m = g->fontMetrics().horizontalAdvance('M');
    const auto& columns = report_->columns();
    for (size_t i = 0; i < columns.size(); i++) {
        // Fields narrower than 5 are widened to 5 characters. For example, with 'M' 8 px wide, a
        // field of size 10 gets 85 px and one of size 3 gets 45 px.
        int n = columns[i].size > 4 ? columns[i].size : 5;
        g->setColumnWidth(int(i), int(roundHalfAway(m * n)) + 5);
    }
}

void ReportsWindow::sortByHeader(int column) {
    if (column < 0 || !report_) return;
    QTableView* g = ui_->reportGrid;
    // The model is detached while sorting and attached again afterwards. Attaching it again loses
    // the widths, so they are set once more.
    g->setModel(nullptr);
    report_->sortByColumn(column);
    g->setModel(report_);
    sizeColumnsToFields();
}

void ReportsWindow::afterExport(const QString& file, bool saved, const QString& error) {
    const QString where = QDir::toNativeSeparators(file);
    if (!saved) {
        if (infoBox)
            infoBox("The report could not be saved to " + where +
                    (error.isEmpty() ? QString(".") : ": " + error));
        return;
    }
    // Events keep being handled during the wait of openDelayMs (1000 ms by default) before the
    // file is opened.
    processEventsFor(openDelayMs);
    if (openFile && !openFile(file) && infoBox)
        infoBox("The report was saved to " + where + ", but no program opened it.");
}

void ReportsWindow::exportCsv() {
    // Until a report has loaded the file name is empty, so the button does nothing.
    if (csvFile.isEmpty() || !report_ || !report_->isOpen()) return;
    CsvReportExport x;
    x.grid = ui_->reportGrid;
    x.table = report_;
    x.fileName = csvFile;
    // Semicolon replaces the tab that CsvReportExport uses by default.
    x.separatorKind = CsvSeparator::Semicolon;
    const bool saved = x.exportGrid();
    if (!saved) logLine('e', "Main", "csv export: " + x.lastError.toStdString());
    afterExport(csvFile, saved, x.lastError);
}

void ReportsWindow::exportHtml() {
    if (htmlFile.isEmpty() || !report_ || !report_->isOpen()) return;
    HtmlReportExport x;
    x.grid = ui_->reportGrid;
    x.table = report_;
    x.title = ui_->typeCombo->currentText();
    x.fileName = htmlFile;
    const bool saved = x.exportGrid();
    if (!saved) logLine('e', "Main", "html export: " + x.lastError.toStdString());
    afterExport(htmlFile, saved, x.lastError);
}

void ReportsWindow::runReport() {
    // The check is needed because the Enter path from the event filter bypasses the button's
    // enabled state.
    if (!ui_->runButton->isEnabled() || !ui_->typeCombo->isEnabled()) return;
    int i = ui_->typeCombo->currentIndex();
    if (i < 0 || i >= reportTypes.size()) return;
    // Earlier exports stay: they are files the user may still want.
    htmlFile.clear();
    csvFile.clear();
    ui_->runButton->setEnabled(false);
    loadedSinceRequest_ = false;
    ui_->reportGrid->setModel(nullptr);
    ui_->reportGrid->setFocus();
    // The report name is taken from the selected entry's text, from the part in parentheses.
    reportName = nameInParentheses(
        QString::fromStdString(dirproto::splitField(reportTypes[i].toStdString(), ';', 1)));
    if (directory_)
        directory_->sendToServer(
            buildMessage("GET_REPORT", {"0", "0", reportName.toStdString(), ""}), true);
}

void ReportsWindow::closeReports() {
    close();
    // After closing, the label and selector return to the free-choice state for the next opening.
    showReportType("");
}

void ReportsWindow::deleteExports() {
    if (!htmlFile.isEmpty()) QFile::remove(htmlFile);
    if (!csvFile.isEmpty()) QFile::remove(csvFile);
}

void ReportsWindow::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Shows coming from the window system, such as restoring from minimised, leave the position
    // and file names alone.
    if (e->spontaneous()) return;
    centerForm(this);
    // An answer may have come in before the window showed; its file names stay.
    if (!loadedSinceRequest_) {
        htmlFile.clear();
        csvFile.clear();
    }
    ui_->runButton->setEnabled(true);
}

void ReportsWindow::closeEvent(QCloseEvent* e) {
    // The exported files are left alone: the user may have opened or kept them.
    QDialog::closeEvent(e);
}

bool ReportsWindow::eventFilter(QObject* o, QEvent* e) {
    if (o == ui_->typeCombo && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        // Enter in the type selector runs the report and is consumed, so it never reaches the
        // dialog's default button.
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            runReport();
            return true;
        }
    }
    return QDialog::eventFilter(o, e);
}
