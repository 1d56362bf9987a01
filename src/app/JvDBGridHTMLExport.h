#pragma once
// HTML export of a report grid: a table with one row per record, every text escaped.
#include "app/JvCustomDBGridExport.h"

class HtmlReportExport : public ReportExport {
public:
    HtmlReportExport();

    QString DocTitle = "Grid to HTML Export";
    // "<#TITLE>" and "#STYLE" are replaced, without regard to case.
    QStringList Header;
    QStringList Footer;
    bool IncludeColumnHeader = true;

protected:
    bool buildDocument(const std::vector<Column>& cols, QStringList& lines) override;
};
