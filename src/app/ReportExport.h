#pragma once
// Writes what a report grid shows to a file: CSV (or the clipboard) and HTML, both from the
// grid's visible columns in their shown order.
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QTableView;
class ReportTable;

class ReportExport {
public:
    virtual ~ReportExport() = default;

    QString caption;
    QString fileName;
    QTableView* grid = nullptr;
    ReportTable* table = nullptr;
    // true: errors are swallowed, the text of the last one kept in lastError.
    bool silent = true;
    QString lastError;
    // (min, max, position, text, continue): a false continue ends the export early and
    // nothing is saved.
    std::function<void(int, int, int, const QString&, bool&)> onProgress;
    std::function<void(const QString&)> onError;

    // False when there is nothing to export, the export was ended early or failed.
    bool exportGrid();

protected:
    struct Column {
        bool visible = false;
        bool exportable = false;
        QString title;
        int field = -1;    // model column, -1 when the table has none for it
        int position = 0;  // position in the grid, from 0
    };
    // Builds the whole document in lines; false ends the export without saving.
    virtual bool buildDocument(const std::vector<Column>& columns, QStringList& lines) = 0;
    // Saves lines with CR LF line ends, replacing a file of the same name in one step.
    virtual bool save(const QStringList& lines);
    bool progress(int position, int max);
};

enum class CsvSeparator { Tab, Semicolon, Comma, Space, Pipe };
enum class ExportDestination { File, Clipboard };

class CsvReportExport : public ReportExport {
public:
    CsvReportExport();

    CsvSeparator separatorKind = CsvSeparator::Tab;
    ExportDestination destination = ExportDestination::File;
    bool withColumnNames = true;
    bool quoteAlways = true;

    QChar separator() const;
    // One cell as written: quoted when asked or needed (inner quotes doubled), and a text that
    // a spreadsheet would run as a formula gets a leading "'".
    QString cellText(const QString& value, bool numeric) const;

protected:
    bool buildDocument(const std::vector<Column>& columns, QStringList& lines) override;
    bool save(const QStringList& lines) override;
};

// A table with one row per record, every text escaped.
class HtmlReportExport : public ReportExport {
public:
    HtmlReportExport();

    QString title = "Grid to HTML Export";
    // "<#TITLE>" and "#STYLE" are replaced, without regard to case.
    QStringList header;
    QStringList footer;
    bool withColumnHeader = true;

protected:
    bool buildDocument(const std::vector<Column>& columns, QStringList& lines) override;
};
