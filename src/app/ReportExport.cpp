/*
 * Exports a report grid through a common path. exportGrid reads the grid's header in shown order
 * into Column records, the subclass's buildDocument turns them into lines, and save writes those
 * lines. The CSV exporter can send the lines to the clipboard instead, and the HTML exporter only
 * builds. Failures travel as exceptions up to exportGrid, where silent decides whether they are
 * swallowed or thrown on. Long loops call progress, so a callback can stop the export.
 */
#include "app/ReportExport.h"

#include <QFile>
#include <QHeaderView>
#include <QSaveFile>
#include <QTableView>
#include <stdexcept>

#include "directory/ReportTable.h"
#include "ui/UiUtils.h"

namespace {
// A cell starting with one of these is run as a formula by spreadsheet programs.
bool looksLikeFormula(const QString& v) {
    if (v.isEmpty()) return false;
    QChar c = v.front();
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

bool isPlainNumber(const QString& v) {
    bool ok = false;
    v.toDouble(&ok);
    return ok;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Both formats

bool ReportExport::progress(int position, int max) {
    bool go = true;
    // go starts true, so without a callback the export always continues; the minimum passed is
    // always 0.
    if (onProgress) onProgress(0, max, position, caption, go);
    return go;
}

bool ReportExport::save(const QStringList& lines) {
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failure
    // leaves an existing file as it was.
    QSaveFile f(fileName);
    if (!f.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot create " + fileName.toStdString() + ": " +
                                 f.errorString().toStdString());
    for (const QString& l : lines) {
        f.write(l.toUtf8());
        // Every line, the last one included, ends with CR LF.
        f.write("\r\n");
    }
    if (!f.commit())
        throw std::runtime_error("Cannot write " + fileName.toStdString() + ": " +
                                 f.errorString().toStdString());
    return true;
}

bool ReportExport::exportGrid() {
    // This returns before lastError is cleared, so an earlier error text stays.
    if (!grid || !table) return false;
    lastError.clear();
    QModelIndex current = grid->currentIndex();
    // Repaints are off during the export and switched back on in both the normal and the error
    // path.
    grid->setUpdatesEnabled(false);
    bool ok = false;
    try {
        QHeaderView* h = grid->horizontalHeader();
        std::vector<Column> columns;
        for (int pos = 0; pos < h->count(); pos++) {
            // logicalIndex maps a shown position to the model column, so columns the user dragged
            // export in their shown order.
            int logical = h->logicalIndex(pos);
            Column c;
            c.position = pos;
            c.visible = !grid->isColumnHidden(logical);
            c.title = grid->model()
                          ? grid->model()
                                ->headerData(logical, Qt::Horizontal, ReportTable::kFieldNameRole)
                                .toString()
                          : QString();
            // A header section beyond the table's columns gets field -1 and is never read from the
            // table.
            c.field = logical < table->columnCount() ? logical : -1;
            // Every column type of a report (text, numbers, Boolean, long text) is exportable.
            c.exportable = c.visible && c.field >= 0;
            columns.push_back(c);
        }
        QStringList lines;
        if (buildDocument(columns, lines)) ok = save(lines);
    } catch (const std::exception& e) {
        lastError = QString::fromUtf8(e.what());
        if (onError) onError(lastError);
        grid->setUpdatesEnabled(true);
        // With silent false the exception goes on to the caller, after onError has run and
        // repaints are back on.
        if (!silent) throw;
        return false;
    }
    grid->setCurrentIndex(current);
    grid->setUpdatesEnabled(true);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// CSV

CsvReportExport::CsvReportExport() {
    caption = "Exporting to CSV/Text...";
}

QChar CsvReportExport::separator() const {
    switch (separatorKind) {
        case CsvSeparator::Tab:
            return '\t';
        case CsvSeparator::Semicolon:
            return ';';
        case CsvSeparator::Comma:
            return ',';
        case CsvSeparator::Space:
            return ' ';
        case CsvSeparator::Pipe:
            return '|';
    }
    // This is reached only for a value outside the enum's cases.
    return '\t';
}

QString CsvReportExport::cellText(const QString& value, bool numeric) const {
    QString v = value;
    // Trace: "-5" in a numeric column looks like a formula but is a plain number, so it gets no
    // prefix. "=SUM(A1)" as text becomes "'=SUM(A1)". With quoteAlways on, it is then written as
    // "\"'=SUM(A1)\"", and an inner quote in a"b becomes a""b.
    if (looksLikeFormula(v) && !(numeric && isPlainNumber(v))) v.prepend('\'');
    if (quoteAlways || v.contains(separator()) || v.contains('"') || v.contains('\n'))
        v = '"' + QString(v).replace("\"", "\"\"") + '"';
    return v;
}

bool CsvReportExport::buildDocument(const std::vector<Column>& columns, QStringList& lines) {
    if (destination == ExportDestination::Clipboard) caption = "Exporting to Clipboard...";
    QChar sep = separator();
    if (withColumnNames) {
        QStringList titles;
        for (const Column& c : columns)
            if (c.visible) {
                QString t = c.title;
                // Titles get the formula prefix but are never quoted.
                if (looksLikeFormula(t)) t.prepend('\'');
                titles << t;
            }
        lines << titles.join(sep);
    }
    int rows = table->rowCount();
    const auto& definitions = table->columns();
    for (int r = 0; r < rows; r++) {
        if (!progress(r, rows)) return false;
        QString line;
        for (const Column& c : columns) {
            if (!c.exportable) continue;
            // A null cell adds nothing but still gets its separator, so each data line ends with a
            // trailing separator.
            if (!table->isNull(r, c.field)) {
                // Only column types 'I' and 'F' count as numeric, which lets a value like "-5"
                // pass unprefixed.
                QChar t = definitions[size_t(c.field)].type;
                line += cellText(table->cell(r, c.field), t == 'I' || t == 'F');
            }
            line += sep;
        }
        lines << line;
    }
    return true;
}

bool CsvReportExport::save(const QStringList& lines) {
    if (destination == ExportDestination::Clipboard) {
        // The clipboard text has the same CR LF ends as the file, the last line included.
        setSystemClipboardText(lines.join("\r\n") + "\r\n");
        return true;
    }
    return ReportExport::save(lines);
}

// ---------------------------------------------------------------------------------------------
// HTML

HtmlReportExport::HtmlReportExport() {
    caption = "Exporting to HTML...";
    // The file is written in UTF-8 and says so, so a browser never guesses.
    header << "<html>"
           << "<head><meta charset=\"utf-8\"><title><#TITLE></title>"
           << "<style type=text/css>"
           << "#STYLE"
           << "</style>"
           << "</head><body>";
    footer << "</body></html>";
}

bool HtmlReportExport::buildDocument(const std::vector<Column>& columns, QStringList& lines) {
    QString style;
    for (const Column& c : columns)
        if (c.visible) style += ".Column" + QString::number(c.position) + " \r\n";
    QString head = header.join("\r\n");
    head.replace("<#TITLE>", title.toHtmlEscaped(), Qt::CaseInsensitive);
    head.replace("#STYLE", style, Qt::CaseInsensitive);
    lines << head;
    lines << "<table width=\"90%\" border=\"1\" cellspacing=\"0\" cellpadding=\"0\">";
    if (withColumnHeader) {
        QString tr = "<tr>";
        for (const Column& c : columns)
            if (c.visible) tr += "<th><font >" + c.title.toHtmlEscaped() + "</font></th>";
        lines << tr + "</tr>";
    }
    int rows = table->rowCount();
    for (int r = 0; r < rows; r++) {
        // A false answer stops before this row, so no file is written.
        if (!progress(r, rows)) return false;
        QString tr = "<tr>";
        for (const Column& c : columns) {
            if (!c.visible) continue;
            QString text = c.exportable ? table->cell(r, c.field) : QString();
            // An empty text is written as &nbsp;; any other text is escaped.
            tr += "<td class=\"column" + QString::number(c.position) + "\">" +
                  (text.isEmpty() ? QStringLiteral("&nbsp;") : text.toHtmlEscaped()) + "</td>";
        }
        lines << tr + "</tr>";
    }
    lines << "</table>";
    lines << footer.join("\r\n");
    return true;
}
