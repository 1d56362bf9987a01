#pragma once
// Writes what a report grid shows to a file: the common part of the CSV and HTML exporters.
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QTableView;
class ReportTable;

class ReportExport {
public:
    virtual ~ReportExport() = default;

    QString Caption;
    QString FileName;
    QTableView* Grid = nullptr;
    ReportTable* DataSource = nullptr;
    // true: errors are swallowed, the text of the last one kept in LastExceptionMessage.
    bool Silent = true;
    QString LastExceptionMessage;
    // The table holds display texts only, so both settings export the same text.
    bool UseFieldGetText = false;
    // (min, max, position, text, continue): a false continue ends the export early and
    // nothing is saved.
    std::function<void(int, int, int, const QString&, bool&)> OnProgress;
    std::function<void(const QString&)> OnException;

    // False when there is nothing to export, the export was ended early or failed.
    bool ExportGrid();

protected:
    struct Column {
        bool visible = false;
        bool exportable = false;
        QString title;
        int field = -1;    // model column, -1 when the table has none for it
        int position = 0;  // position in the grid, from 0
    };
    // Builds the whole document in lines; false ends the export without saving.
    virtual bool buildDocument(const std::vector<Column>& cols, QStringList& lines) = 0;
    // Saves lines with CR LF line ends, replacing a file of the same name in one step.
    virtual bool save(const QStringList& lines);
    bool progress(int pos, int max);
};
