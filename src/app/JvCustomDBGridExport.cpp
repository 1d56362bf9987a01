/*
 * Holds the flow shared by the report exporters. ExportGrid collects the grid's columns in visual
 * order, a subclass's buildDocument turns the rows into lines, and save writes them to the file in
 * one step with CR LF endings. Failures surface as exceptions that ExportGrid catches, stores,
 * passes to OnException and rethrows unless Silent.
 */
#include "app/JvCustomDBGridExport.h"

#include <QFile>
#include <QHeaderView>
#include <QSaveFile>
#include <QTableView>
#include <stdexcept>

#include "directory/ReportTable.h"

// The minimum passed is always 0; without a callback the export always continues.
bool ReportExport::progress(int pos, int max) {
    bool go = true;
    if (OnProgress) OnProgress(0, max, pos, Caption, go);
    return go;
}

// QSaveFile writes elsewhere and commit replaces FileName, so a failed write leaves an old file as
// it was. Failures throw and are caught by ExportGrid.
bool ReportExport::save(const QStringList& lines) {
    QSaveFile f(FileName);
    if (!f.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot create " + FileName.toStdString() + ": " +
                                 f.errorString().toStdString());
    for (const QString& l : lines) {
        f.write(l.toUtf8());
        f.write("\r\n");
    }
    if (!f.commit())
        throw std::runtime_error("Cannot write " + FileName.toStdString() + ": " +
                                 f.errorString().toStdString());
    return true;
}

// Needs both Grid and DataSource. Repainting is off during the export, and the current cell is
// restored on success.
bool ReportExport::ExportGrid() {
    if (!Grid || !DataSource) return false;
    LastExceptionMessage.clear();
    QModelIndex current = Grid->currentIndex();
    Grid->setUpdatesEnabled(false);
    bool ok = false;
    try {
        QHeaderView* h = Grid->horizontalHeader();
        std::vector<Column> cols;
        // Walks visual positions and maps each to its logical column. A logical index at or past
        // the table's column count gets field -1 and is not exported: five grid columns over four
        // table columns leave the fifth out.
        for (int pos = 0; pos < h->count(); pos++) {
            int logical = h->logicalIndex(pos);
            Column c;
            c.position = pos;
            c.visible = !Grid->isColumnHidden(logical);
            c.title = Grid->model() ? Grid->model()->headerData(logical, Qt::Horizontal).toString()
                                    : QString();
            c.field = logical < DataSource->columnCount() ? logical : -1;
            // Every column type of a report (text, numbers, Boolean, long text) is exportable.
            c.exportable = c.visible && c.field >= 0;
            cols.push_back(c);
        }
        QStringList lines;
        if (buildDocument(cols, lines)) ok = save(lines);
    } catch (const std::exception& e) {
        LastExceptionMessage = QString::fromUtf8(e.what());
        if (OnException) OnException(LastExceptionMessage);
        // Repainting is turned back on before a possible rethrow.
        Grid->setUpdatesEnabled(true);
        if (!Silent) throw;
        return false;
    }
    Grid->setCurrentIndex(current);
    Grid->setUpdatesEnabled(true);
    return ok;
}
