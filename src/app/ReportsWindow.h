#pragma once
// The reports window: asks the directory service for a connection log, shows it in a grid and
// exports it to CSV or HTML in the home folder.
#include <QDialog>
#include <QStringList>
#include <atomic>
#include <functional>

class DirectoryClient;
class ReportTable;
namespace Ui {
class ReportsWindow;
}

class ReportsWindow : public QDialog {
    Q_OBJECT
public:
    // Neither directory nor report is owned; both outlive the window (the main window's).
    ReportsWindow(DirectoryClient* directory, ReportTable* report, QWidget* parent = nullptr);
    ~ReportsWindow() override;

    // Selector entries: title, then the report name in parentheses.
    QStringList reportTypes;
    // The exports of the report shown; empty until one has come.
    QString htmlFile;
    QString csvFile;
    // The report asked for last.
    QString reportName;

    // Folder the exports go to (the home folder) and how a finished export is opened.
    QString homeDir;
    std::function<bool(const QString&)> openFile;
    // Tells the user where an export is when it could not be saved or opened.
    std::function<void(const QString&)> infoBox;
    int openDelayMs = 1000;  // the file is opened after this wait
    // The confirmation asked before a report request; askYesNo unless a test sets another.
    std::function<int(const QString&, int)> confirm;

    // The "Reports" menu item: confirmation and request on a background task, then the
    // window is shown (modally).
    void requestReport();
    // With a title the report type is fixed and shown in the label; empty lets the user choose.
    void showReportType(const QString& title);
    void sizeColumnsToFields();

public slots:
    void sortByHeader(int column);
    void exportCsv();
    void exportHtml();
    void runReport();
    void closeReports();
    // Deletes the exported files. Nothing calls it on its own: the files are the user's.
    void deleteExports();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void reportLoaded();
    void afterExport(const QString& file, bool saved, const QString& error);

    Ui::ReportsWindow* ui_;
    std::atomic<bool> loadedSinceRequest_{false};
    DirectoryClient* directory_;
    ReportTable* report_;
};
