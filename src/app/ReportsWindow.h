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

    QStringList rep_lis;  // selector entries: title, then the report name in parentheses
    QString fnev_htm;
    QString fnev_csv;
    QString fnev2;

    // Folder the exports go to (the home folder) and how a finished export is opened.
    QString homeDir;
    std::function<bool(const QString&)> openFile;
    int openDelayMs = 1000;  // the file is opened after this wait
    // The confirmation asked before a report request; mb_kerd unless a test sets another.
    std::function<int(const QString&, int)> confirm;

    // The "Reports" menu item: confirmation and request on a background task, then the
    // window is shown (modally).
    void requestReport();
    void rep_type_lat(const QString& cim);
    void AutoSizeColByField();

    Ui::ReportsWindow* ui;

public slots:
    void DBGrid_reportHeaderClick(int column);
    void Btn_export_csvClick();
    void Btn_export_htmClick();
    void Btn_runClick();
    void Btn_closeClick();
    // Deletes the exported files. Nothing calls it on its own: the files are the user's.
    void temp_clean();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void reportLoaded();
    void afterExport(const QString& file);

    std::atomic<bool> loadedSinceRequest_{false};
    DirectoryClient* directory_;
    ReportTable* report_;
};
