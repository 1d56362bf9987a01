#pragma once
// The report table: the columns and rows of a "GET_REPORT" answer, kept as text, shown by the
// reports window through Qt's model/view (no widgets here). The application owns it; the reports
// window binds its grid to it.
#include <QAbstractTableModel>
#include <QString>
#include <QTimeZone>
#include <string>
#include <vector>

struct ReportColumn {
    QString name;  // the second field of the definition record
    QChar type;    // 'C' text, 'I' integer, 'F' floating point, 'B' Boolean, 'M' long text
    int size = 0;  // characters of a 'C' column; 0 for the others
};

class ReportTable : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ReportTable(QObject* parent = nullptr);

    // Replaces the table with the body of a "GET_REPORT;OK;..." payload. Values of columns whose
    // name ends in "_Time" are moved from UTC to the display zone, each at its own date. False
    // with a reason for a body that cannot be a table (two columns of one name, no
    // definitions); the table then holds what was read up to that point.
    bool loadReportBody(const std::string& payload, QString* error = nullptr);
    void clear();
    bool isOpen() const { return open_; }

    const std::vector<ReportColumn>& columns() const { return columns_; }
    // Null cells are those a row left out (fewer values than columns).
    bool isNull(int row, int col) const;
    QString cell(int row, int col) const;

    // Header click: the first click on a column sorts descending, the next toggles; a click on
    // another column after a descending sort sorts it ascending. Case-insensitive.
    void sortByColumn(int col);
    // name + ":ND" or ":NA"; empty before any sort.
    QString sortSpec() const { return sortSpec_; }

    // The zone times are shown in; the system's zone unless a test sets another.
    void setDisplayZone(const QTimeZone& zone) { zone_ = zone; }
    // "YYYY.MM.DD HH:NN:SS" in UTC to the same format in zone (midnight gives the date alone);
    // a value that does not parse comes back unchanged.
    static QString convertReportTime(const QString& value, const QTimeZone& zone);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Shown: the field's name in words ("Partner OS"); kFieldNameRole: the name itself, which
    // the exports keep for the programs that read them.
    QVariant headerData(int section, Qt::Orientation o, int role = Qt::DisplayRole) const override;
    static constexpr int kFieldNameRole = Qt::UserRole;

signals:
    // After a report was loaded (also a partial one).
    void loaded();

private:
    struct Cell {
        QString text;
        bool null = true;
    };
    std::vector<ReportColumn> columns_;
    std::vector<std::vector<Cell>> rows_;
    QString sortSpec_;
    QTimeZone zone_ = QTimeZone::systemTimeZone();
    bool open_ = false;
};
