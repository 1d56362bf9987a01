/*
 * Builds one HTML document from a grid's columns, which come in grid order. The header lines are
 * filled in with the title and a style list. Then come a table with an optional title row, one row
 * per DataSource record, and the footer. Hidden columns are dropped, and a visible column that is
 * not exportable gives an empty cell.
 */
#include "app/JvDBGridHTMLExport.h"

#include "directory/ReportTable.h"

HtmlReportExport::HtmlReportExport() {
    Caption = "Exporting to HTML...";
    // The file is written in UTF-8 and says so, so a browser never guesses.
    Header << "<html>"
           << "<head><meta charset=\"utf-8\"><title><#TITLE></title>"
           << "<style type=text/css>"
           << "#STYLE"
           << "</style>"
           << "</head><body>";
    Footer << "</body></html>";
}

bool HtmlReportExport::buildDocument(const std::vector<Column>& cols, QStringList& lines) {
    QString style;
    for (const Column& c : cols)
        if (c.visible) style += ".Column" + QString::number(c.position) + " \r\n";
    QString head = Header.join("\r\n");
    // The title is escaped because it lands inside the HTML; the match ignores case, so "<#title>"
    // is replaced too.
    head.replace("<#TITLE>", DocTitle.toHtmlEscaped(), Qt::CaseInsensitive);
    head.replace("#STYLE", style, Qt::CaseInsensitive);
    lines << head;
    lines << "<table width=\"90%\" border=\"1\" cellspacing=\"0\" cellpadding=\"0\">";
    if (IncludeColumnHeader) {
        QString tr = "<tr>";
        for (const Column& c : cols)
            if (c.visible) tr += "<th><font >" + c.title.toHtmlEscaped() + "</font></th>";
        lines << tr + "</tr>";
    }
    int rows = DataSource->rowCount();
    for (int r = 0; r < rows; r++) {
        // A false answer stops before this row, and false from here means nothing is saved.
        if (!progress(r, rows)) return false;
        QString tr = "<tr>";
        for (const Column& c : cols) {
            if (!c.visible) continue;
            QString text = c.exportable ? DataSource->cell(r, c.field) : QString();
            // An empty text is written as &nbsp; so the cell still has content; any other text is
            // escaped.
            tr += "<td class=\"column" + QString::number(c.position) + "\">" +
                  (text.isEmpty() ? QStringLiteral("&nbsp;") : text.toHtmlEscaped()) + "</td>";
        }
        lines << tr + "</tr>";
    }
    lines << "</table>";
    lines << Footer.join("\r\n");
    return true;
}
