/*
 * Exports a report as delimited text. buildDocument writes an optional header of visible column
 * titles, then one line per row, each cell escaped by cellText. save sends the lines either to the
 * clipboard or, through the base class, to the file.
 */
#include "app/JvDBGridCSVExport.h"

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

CsvReportExport::CsvReportExport() {
    Caption = "Exporting to CSV/Text...";
}

// Any other kind falls back to a tab.
QChar CsvReportExport::separator() const {
    switch (separatorKind) {
        case esTab:
            return '\t';
        case esSemiColon:
            return ';';
        case esComma:
            return ',';
        case esSpace:
            return ' ';
        case esPipe:
            return '|';
    }
    return '\t';
}

QString CsvReportExport::cellText(const QString& value, bool numeric) const {
    QString v = value;
    // Formula-like text gets a leading apostrophe, except parseable numbers in numeric columns:
    // "-5" stays "-5" in an 'I' column but becomes "'-5" in a text column. Quoting doubles inner
    // quotes: a"b becomes "a""b".
    if (looksLikeFormula(v) && !(numeric && isPlainNumber(v))) v.prepend('\'');
    if (QuoteEveryTime || v.contains(separator()) || v.contains('"') || v.contains('\n'))
        v = '"' + QString(v).replace("\"", "\"\"") + '"';
    return v;
}

bool CsvReportExport::buildDocument(const std::vector<Column>& cols, QStringList& lines) {
    if (Destination == edClipboard) Caption = "Exporting to Clipboard...";
    QChar sep = separator();
    if (ShowColumnName) {
        QStringList titles;
        for (const Column& c : cols)
            if (c.visible) {
                QString t = c.title;
                // Titles get only the apostrophe, not the quoting that cells get.
                if (looksLikeFormula(t)) t.prepend('\'');
                titles << t;
            }
        lines << titles.join(sep);
    }
    int rows = DataSource->rowCount();
    const auto& defs = DataSource->columns();
    for (int r = 0; r < rows; r++) {
        // Progress comes before each row; a false answer ends the export with nothing saved.
        if (!progress(r, rows)) return false;
        QString line;
        for (const Column& c : cols) {
            if (!c.exportable) continue;
            // A null cell leaves its field empty. Every exportable cell is followed by the
            // separator, so two cells give "a,b,".
            if (!DataSource->isNull(r, c.field)) {
                QChar t = defs[size_t(c.field)].type;
                line += cellText(DataSource->cell(r, c.field), t == 'I' || t == 'F');
            }
            line += sep;
        }
        lines << line;
    }
    return true;
}

bool CsvReportExport::save(const QStringList& lines) {
    if (Destination == edClipboard) {
        // The clipboard gets the same CR LF line ends as a file, including one after the last
        // line.
        SetClipboardText(lines.join("\r\n") + "\r\n");
        return true;
    }
    return ReportExport::save(lines);
}
