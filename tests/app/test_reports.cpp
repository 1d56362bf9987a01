// The reports window and its exporters: the form's controls, the CSV and HTML documents byte
// for byte, and a whole run against a scripted directory service with both exports opened.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "app/ReportExport.h"
#include "app/ReportsWindow.h"
#include "directory/DirectoryClient.h"
#include "directory/DirectoryPeer.h"
#include "directory/ReportTable.h"
#include "support/WaitForEvents.h"
#include "ui/UiUtils.h"

namespace {
// A report answer: three column definitions, each a key, shown name, type letter and width, closed
// by FIELD_DEF_END, then three tab-ended rows of semicolon-separated values. The rows hold a name
// a spreadsheet would read as a formula, a negative number with markup and quotes in its name and
// no time, and a row with only a time, 23:00 on the day before the first row's.
const char* kBody =
    "GET_REPORT;OK;id;Number;I;0\twho;Name;C;30\twhen;Start_Time;C;19\tFIELD_DEF_END\t"
    "7;=cmd|' /C calc'!A0;2018.05.04 10:00:00\t"
    "-5;<b>\"Tom\" & Jerry</b>;\t"
    ";;2018.05.03 23:00:00\t";

// An unreadable file yields an empty array, which then fails the byte comparison rather than
// stopping the test.
QByteArray readAll(const QString& f) {
    QFile file(f);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

bool waitUntil(const std::function<bool()>& cond, int ms = 20000) {
    return waitForEvents(cond, ms);
}

// The table shows times one hour east of UTC, QTimeZone(3600) taking its offset in seconds, and
// the grid is the view the exporters walk, so hiding a grid column changes their output.
struct Loaded {
    ReportTable table;
    QTableView grid;
    Loaded() {
        table.setDisplayZone(QTimeZone(3600));
        table.loadReportBody(kBody);
        grid.setModel(&table);
    }
};
}  // namespace

// The window is built with no directory client; only its controls and layout are checked.
TEST(ReportsWindow, ControlsByName) {
    ReportTable table;
    ReportsWindow w(nullptr, &table);
    EXPECT_EQ(w.objectName(), "ReportsWindow");
    EXPECT_EQ(w.windowTitle(), "Reports");
    EXPECT_EQ(w.size(), QSize(715, 548));
    auto* label = w.findChild<QLabel*>("typeLabel");
    auto* type = w.findChild<QComboBox*>("typeCombo");
    ASSERT_TRUE(label && type);
    EXPECT_EQ(label->text(), "Report &type");
    EXPECT_EQ(type->count(), 1);
    EXPECT_EQ(type->currentText(), "Computer connections");
    EXPECT_EQ(type->maxVisibleItems(), 20);
    struct {
        const char* name;
        const char* text;
    } buttons[] = {{"runButton", "Run"},
                   {"exportCsvButton", "Export to CSV"},
                   {"exportHtmlButton", "Export to HTML"},
                   {"closeButton", "Close"}};
    for (auto& b : buttons) {
        auto* p = w.findChild<QPushButton*>(b.name);
        ASSERT_TRUE(p) << b.name;
        EXPECT_EQ(p->text(), b.text);
    }
    auto* grid = w.findChild<QTableView*>("reportGrid");
    ASSERT_TRUE(grid);
    EXPECT_TRUE(grid->alternatingRowColors());
    EXPECT_EQ(grid->selectionBehavior(), QAbstractItemView::SelectRows);

    // A named type goes into the label and hides the combo; an empty name leaves the label without
    // its mnemonic and shows the combo again.
    w.showReportType("Pelorin connections");
    EXPECT_EQ(label->text(), "Report type: Pelorin connections");
    EXPECT_TRUE(type->isHidden());
    w.showReportType("");
    EXPECT_EQ(label->text(), "Report type:");
    EXPECT_FALSE(type->isHidden());
}

// The times come out shifted by the hour: 10:00 becomes 11:00, and 23:00 on the 3rd becomes
// midnight of the 4th, which is written as the date alone.
TEST(ReportExport, CsvDocument) {
    Loaded l;
    QTemporaryDir dir;
    CsvReportExport x;
    x.grid = &l.grid;
    x.table = &l.table;
    x.fileName = dir.filePath("r.csv");
    x.separatorKind = CsvSeparator::Semicolon;
    ASSERT_TRUE(x.exportGrid()) << x.lastError.toStdString();
    // Every value quoted, inner quotes doubled, a null gives nothing, every line ends with the
    // separator; a text a spreadsheet would run as a formula gets a leading "'", a negative
    // number in a number column does not.
    EXPECT_EQ(readAll(x.fileName).toStdString(),
              "Number;Name;Start_Time\r\n"
              "\"7\";\"'=cmd|' /C calc'!A0\";\"2018.05.04 11:00:00\";\r\n"
              "\"-5\";\"<b>\"\"Tom\"\" & Jerry</b>\";;\r\n"
              ";;\"2018.05.04\";\r\n");

    // Unquoted unless needed; a hidden column adds nothing to the rows.
    l.grid.setColumnHidden(0, true);
    // With quoting only when needed, the name holding quotes is still quoted with its quotes
    // doubled, the formula text keeps its leading "'", and empty values write nothing between
    // separators.
    x.quoteAlways = false;
    x.separatorKind = CsvSeparator::Comma;
    ASSERT_TRUE(x.exportGrid());
    EXPECT_EQ(readAll(x.fileName).toStdString(),
              "Name,Start_Time\r\n"
              "'=cmd|' /C calc'!A0,2018.05.04 11:00:00,\r\n"
              "\"<b>\"\"Tom\"\" & Jerry</b>\",,\r\n"
              ",2018.05.04,\r\n");
}

// Unlike the CSV, the HTML keeps the formula text as it is; the title and every cell are
// entity-escaped, an empty cell becomes &nbsp;, and each column gets a style line and a class of
// its own.
TEST(ReportExport, HtmlDocument) {
    Loaded l;
    QTemporaryDir dir;
    HtmlReportExport x;
    x.grid = &l.grid;
    x.table = &l.table;
    x.fileName = dir.filePath("r.htm");
    x.title = "Computer <connections>";
    ASSERT_TRUE(x.exportGrid());
    EXPECT_EQ(readAll(x.fileName).toStdString(),
              "<html>\r\n"
              "<head><meta charset=\"utf-8\"><title>Computer &lt;connections&gt;</title>\r\n"
              "<style type=text/css>\r\n"
              ".Column0 \r\n.Column1 \r\n.Column2 \r\n\r\n"
              "</style>\r\n"
              "</head><body>\r\n"
              "<table width=\"90%\" border=\"1\" cellspacing=\"0\" cellpadding=\"0\">\r\n"
              "<tr><th><font >Number</font></th><th><font >Name</font></th>"
              "<th><font >Start_Time</font></th></tr>\r\n"
              "<tr><td class=\"column0\">7</td><td class=\"column1\">=cmd|' /C calc'!A0</td>"
              "<td class=\"column2\">2018.05.04 11:00:00</td></tr>\r\n"
              "<tr><td class=\"column0\">-5</td>"
              "<td class=\"column1\">&lt;b&gt;&quot;Tom&quot; &amp; Jerry&lt;/b&gt;</td>"
              "<td class=\"column2\">&nbsp;</td></tr>\r\n"
              "<tr><td class=\"column0\">&nbsp;</td><td class=\"column1\">&nbsp;</td>"
              "<td class=\"column2\">2018.05.04</td></tr>\r\n"
              "</table>\r\n"
              "</body></html>\r\n");
}

// Exporters start silent: a file that cannot be created makes exportGrid return false and leaves
// the path in lastError; once silent is false the same failure throws.
TEST(ReportExport, ErrorsAreKeptWhenSilentAndProgressCanStop) {
    Loaded l;
    CsvReportExport x;
    x.grid = &l.grid;
    x.table = &l.table;
    x.fileName = "/nonexistent-dir/r.csv";
    EXPECT_FALSE(x.exportGrid());
    EXPECT_TRUE(x.lastError.contains("/nonexistent-dir/r.csv"));
    x.silent = false;
    EXPECT_THROW(x.exportGrid(), std::exception);

    QTemporaryDir dir;
    x.fileName = dir.filePath("stopped.csv");
    // The callback clears go once position 1 is reached, so the export stops after the first step,
    // reports failure and leaves no file behind.
    x.onProgress = [](int, int, int pos, const QString&, bool& go) { go = pos < 1; };
    EXPECT_FALSE(x.exportGrid());
    EXPECT_FALSE(QFile::exists(x.fileName));
    HtmlReportExport none;  // no grid: nothing to do
    EXPECT_FALSE(none.exportGrid());
}

TEST(ReportsWindow, WholeRunAgainstADirectoryServiceWithBothExportsOpened) {
    DirectoryPeer peer;
    // The peer answers only the exact request the window sends for this report, with kBody; any
    // other message gets no answer.
    peer.handler = [](const std::string& m, DirectoryPeer::Conn&) -> std::vector<std::string> {
        if (m == "GET_REPORT;0;0;pelorin_conn_log;") return {kBody};
        return {};
    };
    DirectoryConfig cfg;
    cfg.configuredHost = "127.0.0.1";
    cfg.port = peer.port;
    cfg.publicKeyPem = peer.publicPem;
    DirectoryClient dir;
    dir.configure(cfg);
    dir.chooseServer();  // as registration does at start
    ReportTable table;
    table.setDisplayZone(QTimeZone(3600));
    QTemporaryDir home;
    ReportsWindow w(&dir, &table);
    // What the main window's dispatch does with a report answer.
    QObject::connect(&dir, &DirectoryClient::messageArrived, &w, [&] {
        while (auto m = dir.receiveStep())
            if (m->fields[1] == "GET_REPORT" && m->fields[2] == "OK")
                table.loadReportBody(m->payload);
    });

    // Exports go to homeDir followed by the report name and extension, so the directory needs its
    // trailing slash.
    w.homeDir = home.path() + "/";
    w.openDelayMs = 0;
    std::vector<QString> opened;
    // No program takes .htm files here: the user is told where the report is.
    w.openFile = [&](const QString& f) {
        opened.push_back(f);
        return !f.endsWith(".htm");
    };
    QStringList told;
    w.infoBox = [&](const QString& t) { told << t; };
    QString asked;
    // The question text and its default button are recorded together; answering yes lets the
    // request go out.
    w.confirm = [&](const QString& text, int def) {
        asked = text + QString::number(def);
        return int(mrYes);
    };
    // The user, inside the modal window: export both ways once the report is there, then close.
    bool done = false;
    QElapsedTimer patience;
    patience.start();
    QTimer user;
    // Polled every 50 ms: a non-empty csvFile is the cue to export, done keeps it to one pass, and
    // after 20 seconds the window is closed so the wait below ends.
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (w.isVisible() && patience.elapsed() > 20000) w.close();  // never hang the run
        if (!w.isVisible() || w.csvFile.isEmpty() || done) return;
        done = true;
        w.findChild<QPushButton*>("exportCsvButton")->click();
        w.findChild<QPushButton*>("exportHtmlButton")->click();
        w.findChild<QPushButton*>("closeButton")->click();
    });
    user.start(50);
    w.requestReport();
    ASSERT_TRUE(waitUntil([&] { return done && !w.isVisible(); }, 30000));
    // The trailing 2 is the default button passed with the question.
    EXPECT_EQ(asked, "Would you like to start the reporting ?2");
    EXPECT_TRUE(peer.waitForMessage("GET_REPORT;0;0;pelorin_conn_log;"));
    EXPECT_EQ(w.reportName, "pelorin_conn_log");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], home.path() + "/pelorin_conn_log.csv");
    EXPECT_EQ(opened[1], home.path() + "/pelorin_conn_log.htm");
    QByteArray csv = readAll(opened[0]);
    EXPECT_TRUE(csv.startsWith("Number;Name;Start_Time\r\n\"7\";")) << csv.toStdString();
    EXPECT_TRUE(readAll(opened[1]).contains("<title>Computer connections</title>"));
    // Only the HTML open fails here, so exactly one notice appears, giving the file's native path.
    EXPECT_EQ(told, QStringList{"The report was saved to " + QDir::toNativeSeparators(opened[1]) +
                                ", but no program opened it."});
    // The grid shows the end of the log, selected.
    auto* grid = w.findChild<QTableView*>("reportGrid");
    EXPECT_EQ(grid->model(), &table);
    // Row 2 is the last of kBody's three rows.
    EXPECT_EQ(grid->currentIndex().row(), 2);
    // Closing the window left the exports alone.
    EXPECT_TRUE(QFile::exists(opened[0]));
    EXPECT_TRUE(QFile::exists(opened[1]));
}
