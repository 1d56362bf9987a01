#include "app/ReportsWindow.h"

#include <QCloseEvent>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QShowEvent>
#include <thread>

#include "app/JvDBGridCSVExport.h"
#include "app/JvDBGridHTMLExport.h"
#include "common/AppEnv.h"
#include "common/Log.h"
#include "directory/DirectoryClient.h"
#include "directory/ReportTable.h"
#include "ui/UiUtils.h"
#include "ui_ReportsWindow.h"

ReportsWindow::ReportsWindow(DirectoryClient* directory, ReportTable* report, QWidget* parent)
    : QDialog(parent), ui(new Ui::ReportsWindow), directory_(directory), report_(report) {
    ui->setupUi(this);
    setObjectName("ReportsWindow");
    addAction(ui->mnuClose);
    connect(ui->mnuClose, &QAction::triggered, this, &ReportsWindow::Btn_closeClick);
    connect(ui->Btn_close, &QPushButton::clicked, this, &ReportsWindow::Btn_closeClick);
    connect(ui->Btn_run, &QPushButton::clicked, this, &ReportsWindow::Btn_runClick);
    connect(ui->Btn_export_csv, &QPushButton::clicked, this, &ReportsWindow::Btn_export_csvClick);
    connect(ui->Btn_export_htm, &QPushButton::clicked, this, &ReportsWindow::Btn_export_htmClick);
    QHeaderView* h = ui->DBGrid_report->horizontalHeader();
    h->setSectionsClickable(true);
    h->setSectionsMovable(true);
    h->setSectionResizeMode(QHeaderView::Interactive);
    connect(h, &QHeaderView::sectionClicked, this, &ReportsWindow::DBGrid_reportHeaderClick);
    ui->cb_type->installEventFilter(this);
    ui->Panel_bottom->setMinimumHeight(int(ui->Panel_bottom->sizeHint().height() * DisplayScale()));
    rep_lis << "Computer connections (pelorin_conn_log)";
    homeDir = getAppEnv().homeDir;
    openFile = [](const QString& f) { return OpenWithShell(f); };
    confirm = [](const QString& text, int def) { return mb_kerd(text, def); };
    if (report_) connect(report_, &ReportTable::loaded, this, &ReportsWindow::reportLoaded);
}

ReportsWindow::~ReportsWindow() {
    delete ui;
}

void ReportsWindow::rep_type_lat(const QString& cim) {
    ui->Label1->setText("Report type:");
    bool fixed = !cim.isEmpty();
    if (fixed) ui->Label1->setText("Report type: " + cim);
    ui->cb_type->setVisible(!fixed);
    ui->Btn_run->setVisible(!fixed);
}

void ReportsWindow::requestReport() {
    QPointer<ReportsWindow> self(this);
    auto ask = confirm;
    DirectoryClient* dir = directory_;
    std::thread([self, ask, dir] {
        if (ask("Would you like to start the reporting ?", 2) != mrYes) return;
        if (!self) return;
        self->loadedSinceRequest_ = false;
        dir->send_to_server("GET_REPORT;0;0;pelorin_conn_log;", true);
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (!self) return;
                self->fnev2 = "pelorin_conn_log";
                self->rep_type_lat("Pelorin connections");
                self->exec();
            },
            Qt::QueuedConnection);
    }).detach();
}

void ReportsWindow::reportLoaded() {
    QTableView* g = ui->DBGrid_report;
    if (g->model() != report_) g->setModel(report_);
    AutoSizeColByField();
    int rows = report_->rowCount();
    if (rows > 0) {
        g->selectRow(rows - 1);
        g->scrollToBottom();  // the end of the log
    }
    QString base = fnev2.isEmpty() ? QStringLiteral("pelorin_conn_log") : fnev2;
    fnev_htm = homeDir + base + ".htm";
    fnev_csv = homeDir + base + ".csv";
    ui->Btn_run->setEnabled(true);
    loadedSinceRequest_ = true;
}

void ReportsWindow::AutoSizeColByField() {
    if (!report_) return;
    QTableView* g = ui->DBGrid_report;
    double m = g->fontMetrics().horizontalAdvance('M');
    const auto& cols = report_->columns();
    for (size_t i = 0; i < cols.size(); i++) {
        int n = cols[i].size > 4 ? cols[i].size : 5;
        g->setColumnWidth(int(i), int(RoundHalfAway(m * n)) + 5);
    }
}

void ReportsWindow::DBGrid_reportHeaderClick(int column) {
    if (column < 0 || !report_) return;
    QTableView* g = ui->DBGrid_report;
    g->setModel(nullptr);
    report_->sortByColumn(column);
    g->setModel(report_);
    AutoSizeColByField();
}

void ReportsWindow::afterExport(const QString& file) {
    WaitProcessing(openDelayMs);
    if (openFile) openFile(file);
}

void ReportsWindow::Btn_export_csvClick() {
    if (fnev_csv.isEmpty() || !report_ || !report_->isOpen()) return;
    CsvReportExport x;
    x.Grid = ui->DBGrid_report;
    x.DataSource = report_;
    x.FileName = fnev_csv;
    x.separatorKind = esSemiColon;
    if (!x.ExportGrid() && !x.LastExceptionMessage.isEmpty())
        logLine('e', "Main", "csv export: " + x.LastExceptionMessage.toStdString());
    afterExport(fnev_csv);
}

void ReportsWindow::Btn_export_htmClick() {
    if (fnev_htm.isEmpty() || !report_ || !report_->isOpen()) return;
    HtmlReportExport x;
    x.Grid = ui->DBGrid_report;
    x.DataSource = report_;
    x.DocTitle = ui->cb_type->currentText();
    x.FileName = fnev_htm;
    if (!x.ExportGrid() && !x.LastExceptionMessage.isEmpty())
        logLine('e', "Main", "html export: " + x.LastExceptionMessage.toStdString());
    afterExport(fnev_htm);
}

void ReportsWindow::Btn_runClick() {
    if (!ui->Btn_run->isEnabled() || !ui->cb_type->isEnabled()) return;
    int i = ui->cb_type->currentIndex();
    if (i < 0 || i >= rep_lis.size()) return;
    // Earlier exports stay: they are files the user may still want.
    fnev_htm.clear();
    fnev_csv.clear();
    ui->Btn_run->setEnabled(false);
    loadedSinceRequest_ = false;
    ui->DBGrid_report->setModel(nullptr);
    ui->DBGrid_report->setFocus();
    fnev2 = NameInParentheses(
        QString::fromStdString(dirproto::SplitField(rep_lis[i].toStdString(), ';', 1)));
    if (directory_)
        directory_->send_to_server(BuildMessage("GET_REPORT", {"0", "0", fnev2.toStdString(), ""}),
                                   true);
}

void ReportsWindow::Btn_closeClick() {
    close();
    rep_type_lat("");
}

void ReportsWindow::temp_clean() {
    if (!fnev_htm.isEmpty()) QFile::remove(fnev_htm);
    if (!fnev_csv.isEmpty()) QFile::remove(fnev_csv);
}

void ReportsWindow::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (e->spontaneous()) return;
    CenterForm(this);
    // An answer may have come in before the window showed; its file names stay.
    if (!loadedSinceRequest_) {
        fnev_htm.clear();
        fnev_csv.clear();
    }
    ui->Btn_run->setEnabled(true);
}

void ReportsWindow::closeEvent(QCloseEvent* e) {
    // The exported files are left alone: the user may have opened or kept them.
    QDialog::closeEvent(e);
}

bool ReportsWindow::eventFilter(QObject* o, QEvent* e) {
    if (o == ui->cb_type && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            Btn_runClick();  // cb_typeKeyPress
            return true;
        }
    }
    return QDialog::eventFilter(o, e);
}
