/*
 * Builds a Qt table model from a report payload. loadReportBody splits the body into TAB-separated
 * records, reads column definitions until FIELD_DEF_END, then fills rows whose cells stay null
 * when empty or absent, passing values of "_Time" columns through convertReportTime. sortByColumn
 * reorders the stored rows in place and records the order in sortSpec_, and the model overrides
 * serve the stored text to views. Every load or clear empties columns, rows, sort and open state
 * inside one model reset.
 */
#include "directory/ReportTable.h"

#include <QDateTime>
#include <algorithm>

#include "directory/proto/DirectoryProto.h"

namespace {
const char* kDateTimeFormat = "yyyy.MM.dd HH:mm:ss";
const char* kDateFormat = "yyyy.MM.dd";

// Everything after the second ";" of the payload.
std::string reportBody(const std::string& payload) {
    // A payload with fewer than two ";" gives an empty body, which loadReportBody reports as
    // having no field definitions.
    size_t a = payload.find(';');
    if (a == std::string::npos) return {};
    size_t b = payload.find(';', a + 1);
    if (b == std::string::npos) return {};
    return payload.substr(b + 1);
}

// Only 'I' and 'F' columns compare by number when sorting.
bool numericType(QChar t) {
    return t == 'I' || t == 'F';
}
}  // namespace

ReportTable::ReportTable(QObject* parent) : QAbstractTableModel(parent) {}

void ReportTable::clear() {
    beginResetModel();
    columns_.clear();
    rows_.clear();
    sortSpec_.clear();
    open_ = false;
    endResetModel();
}

QString ReportTable::convertReportTime(const QString& value, const QTimeZone& zone) {
    // A full date-time is tried first; a date alone is then read as midnight.
    QDateTime t = QDateTime::fromString(value.trimmed(), kDateTimeFormat);
    if (!t.isValid()) {
        QDate d = QDate::fromString(value.trimmed(), kDateFormat);
        if (!d.isValid()) return value;
        t = QDateTime(d, QTime(0, 0));
    }
    // The service keeps UTC; each value gets the offset its own date has in the zone (daylight
    // saving, half-hour zones).
    QDateTime utc(t.date(), t.time(), QTimeZone::utc());
    QDateTime local = utc.toTimeZone(zone);
    // A result at exactly midnight loses its time part; a date-only value moved to UTC+2 comes
    // back with 02:00:00, and a full time that lands on 00:00:00 comes back as a date.
    if (local.time() == QTime(0, 0)) return local.date().toString(kDateFormat);
    return local.toString(kDateTimeFormat);
}

bool ReportTable::loadReportBody(const std::string& payload, QString* error) {
    beginResetModel();
    columns_.clear();
    rows_.clear();
    sortSpec_.clear();
    open_ = false;
    bool ok = true;
    QString why;
    std::string body = reportBody(payload);
    bool defsDone = false;
    size_t pos = 0;
    // The loop ends once pos passes the end: after the last record pos becomes size + 1.
    while (pos <= body.size()) {
        size_t tab = body.find('\t', pos);
        std::string rec =
            body.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
        // Anything after a double TAB is dropped, and a trailing TAB ends the read with an empty
        // record.
        if (rec.empty()) break;  // two TABs in a row, or the end of the text
        pos = tab == std::string::npos ? body.size() + 1 : tab + 1;
        // Records before FIELD_DEF_END are column definitions; only after it does the table count
        // as open.
        if (!defsDone) {
            if (rec == "FIELD_DEF_END") {
                defsDone = true;
                open_ = true;
                continue;
            }
            ReportColumn c;
            c.name = QString::fromStdString(dirproto::splitField(rec, ';', 2));
            std::string type = dirproto::splitField(rec, ';', 3);
            // A missing type counts as text; only the first letter is kept, in upper case.
            c.type = type.empty() ? QChar('C') : QChar(type[0]).toUpper();
            // A size that is not a number reads as 0.
            if (c.type == 'C')
                c.size =
                    QString::fromStdString(dirproto::splitField(rec, ';', 4)).trimmed().toInt();
            // Names clash case-insensitively, so "Name" after "name" stops the load.
            bool dup = std::any_of(columns_.begin(), columns_.end(), [&](const ReportColumn& o) {
                return o.name.compare(c.name, Qt::CaseInsensitive) == 0;
            });
            // The break leaves the columns read so far, no rows and open_ false.
            if (dup || c.name.isEmpty()) {
                why = dup ? "Duplicate field name '" + c.name + "'"
                          : QStringLiteral("A field without a name");
                ok = false;
                break;
            }
            columns_.push_back(c);
            continue;
        }
        // Each row has exactly one cell per column; values beyond the last column are ignored.
        std::vector<Cell> row(columns_.size());
        // The leading ";" shifts every value one field to the right, so value k is read as field k
        // + 1.
        std::string line = ";" + rec;
        for (size_t k = 0; k < columns_.size(); k++) {
            QString v = QString::fromStdString(dirproto::splitField(line, ';', int(k) + 1));
            // An empty value and an absent one both stay null.
            if (v.isEmpty()) continue;  // left null
            // The suffix test is case-sensitive.
            if (columns_[k].name.endsWith("_Time")) v = convertReportTime(v, zone_);
            row[k].text = v;
            row[k].null = false;
        }
        rows_.push_back(std::move(row));
    }
    if (ok && !defsDone) {
        ok = false;
        why = "The report has no field definitions";
    }
    // On success the caller gets an empty reason.
    if (error) *error = why;
    endResetModel();
    // Listeners hear of failed and partial loads too.
    emit loaded();
    return ok;
}

bool ReportTable::isNull(int row, int col) const {
    // Out-of-range positions count as null, which cell and data rely on to avoid indexing past the
    // vectors.
    if (row < 0 || col < 0 || size_t(row) >= rows_.size() || size_t(col) >= columns_.size())
        return true;
    return rows_[row][col].null;
}

QString ReportTable::cell(int row, int col) const {
    return isNull(row, col) ? QString() : rows_[row][col].text;
}

void ReportTable::sortByColumn(int col) {
    if (col < 0 || size_t(col) >= columns_.size()) return;
    // The direction follows the last sort of any column: an empty spec or one ending "NA" sorts
    // descending, one ending "ND" ascending.
    bool descending = !sortSpec_.endsWith('D');
    const ReportColumn& c = columns_[col];
    beginResetModel();
    bool numeric = numericType(c.type);
    auto less = [&](const std::vector<Cell>& a, const std::vector<Cell>& b) {
        const Cell& x = a[col];
        const Cell& y = b[col];
        // Nulls order below any value, so they come first ascending and last descending.
        if (x.null != y.null) return x.null;  // nulls first, as the table orders them
        if (x.null) return false;
        if (numeric) {
            bool okx = false, oky = false;
            double dx = x.text.toDouble(&okx), dy = y.text.toDouble(&oky);
            // Only when both values parse; "10" against "abc" in an 'I' column falls through to
            // text order.
            if (okx && oky) return dx < dy;
        }
        return x.text.compare(y.text, Qt::CaseInsensitive) < 0;
    };
    // The reversed comparator under stable_sort keeps rows with equal values in their present
    // order either way.
    if (descending)
        std::stable_sort(rows_.begin(), rows_.end(),
                         [&](const auto& a, const auto& b) { return less(b, a); });
    else
        std::stable_sort(rows_.begin(), rows_.end(), less);
    // The spec stores the column's name, so a column of the same name in the next report is sorted
    // from it only if the spec survives; every load clears it.
    sortSpec_ = c.name + (descending ? ":ND" : ":NA");
    endResetModel();
}

int ReportTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

int ReportTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columns_.size());
}

QVariant ReportTable::data(const QModelIndex& index, int role) const {
    // Tooltips show the same text as the cell.
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
    if (isNull(index.row(), index.column())) return {};
    return rows_[index.row()][index.column()].text;
}

QVariant ReportTable::headerData(int section, Qt::Orientation o, int role) const {
    if (role != Qt::DisplayRole && role != kFieldNameRole) return {};
    if (o == Qt::Horizontal) {
        if (section < 0 || size_t(section) >= columns_.size()) return {};
        QString name = columns_[section].name;
        // replace changes only the local copy, so "Partner_OS" is shown as "Partner OS" while the
        // column keeps its name.
        return role == kFieldNameRole ? name : name.replace('_', ' ');
    }
    // Vertical headers number rows from 1 and are not range-checked.
    return section + 1;
}
