#pragma once
// CSV export of a report grid.
#include "app/JvCustomDBGridExport.h"

enum ExportSeparator { esTab, esSemiColon, esComma, esSpace, esPipe };
enum ExportDestination { edFile, edClipboard };

class CsvReportExport : public ReportExport {
public:
    CsvReportExport();

    ExportSeparator separatorKind = esTab;
    ExportDestination Destination = edFile;
    bool ShowColumnName = true;
    bool QuoteEveryTime = true;

    QChar separator() const;
    // One cell as written: quoted when asked or needed (inner quotes doubled), and a text that
    // a spreadsheet would run as a formula gets a leading "'".
    QString cellText(const QString& value, bool numeric) const;

protected:
    bool buildDocument(const std::vector<Column>& cols, QStringList& lines) override;
    bool save(const QStringList& lines) override;
};
