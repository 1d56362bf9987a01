/*
 * Keeps one pane's rows in a plain vector and does all row work without widgets. Sorting builds
 * one string key per row, so a single string comparison gives the folder-first order in both
 * directions. Marks are kept in each record, and selectedCount and selectedSize are changed only
 * through select(). This keeps the totals in step as long as rows are not edited directly between
 * clear() and the next listing.
 */
#include "ftp/FtpPane.h"

#include <QDateTime>
#include <QRegularExpression>
#include <algorithm>

#include "ftp/FtpProtocol.h"
#include "ui/UiUtils.h"

QString FtpPane::sortKey(const FtpFileRecord& record, const QString& mode) {
    // An ascending sort is any mode whose second character is not '-', so "N" or an empty mode
    // also counts as ascending.
    const bool up = mode.size() < 2 || mode[1] != u'-';
    QString prefix;
    // Ascending: ".." gets "-", folders "0" and files "1", so ".." sorts first. Descending: the
    // whole key is inverted below, so ".." with "2" becomes the smallest code unit and still comes
    // first, and folders ("1") still come before files ("0").
    if (record.name == QLatin1String(".."))
        prefix = up ? QStringLiteral("-") : QStringLiteral("2");
    else
        prefix = (record.folder == up) ? QStringLiteral("0") : QStringLiteral("1");
    QString key = prefix;
    QChar letter = mode.isEmpty() ? u'N' : mode[0];
    // The size is zero-padded to 20 digits, which holds any int64 value, so text order matches
    // number order. For example, 9 becomes "…0009" and sorts before 10 ("…0010").
    if (letter == u'S')
        key += QString::number(record.size).rightJustified(20, u'0') + record.name.toLower();
    else if (letter == u'D')
        key += record.date + record.name.toLower();
    else
        key += record.name.toLower();
    if (!up)
        // Reversed code units reverse the order; over the whole 16-bit range so that names
        // beyond Latin-1 reverse too.
        for (QChar& c : key) c = QChar(char16_t(0xFFFF - c.unicode()));
    return key;
}

void FtpPane::sort() {
    std::vector<std::pair<QString, size_t>> keys;
    keys.reserve(rows.size());
    // Each key is paired with its original index, so rows can be moved once after sorting rather
    // than while comparing.
    for (size_t i = 0; i < rows.size(); i++) keys.emplace_back(sortKey(rows[i], sortMode), i);
    // A stable sort keeps rows with equal keys in their previous order.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FtpFileRecord> sorted;
    sorted.reserve(rows.size());
    for (auto& key : keys) sorted.push_back(std::move(rows[key.second]));
    rows = std::move(sorted);
}

void FtpPane::clickColumn(QChar letter) {
    // Clicking a new column starts ascending ("N+" and a click on S gives "S+"). Clicking the same
    // column flips the direction ("N+" gives "N-", "N-" gives "N+").
    if (sortMode.isEmpty() || sortMode[0] != letter)
        sortMode = QString(letter) + u'+';
    else
        sortMode = QString(letter) + (sortMode.size() > 1 && sortMode[1] == u'+' ? u'-' : u'+');
    sort();
}

QString FtpPane::headerText(const QString& plain, QChar letter, const QString& mode) {
    if (mode.isEmpty() || mode[0] != letter) return plain;
    return (mode.size() > 1 && mode[1] == u'-' ? QStringLiteral("▽ ") : QStringLiteral("△ ")) +
           plain;
}

void FtpPane::clear() {
    rows.clear();
    selectedCount = 0;
    selectedSize = 0;
}

bool FtpPane::select(int row, int state) {
    if (row < 0 || row >= int(rows.size())) return false;
    FtpFileRecord& record = rows[size_t(row)];
    if (record.name == QLatin1String("..")) return false;
    bool want = state < 0 ? !record.selected : state > 0;
    // A request that would not change the mark leaves the counters alone, so repeated marking
    // never counts a row twice.
    if (want == record.selected) return false;
    record.selected = want;
    selectedCount += want ? 1 : -1;
    selectedSize += want ? record.size : -record.size;
    return true;
}

void FtpPane::toggleAll() {
    for (int i = 0; i < int(rows.size()); i++) select(i, -1);
}

void FtpPane::markPattern(const QString& pattern, bool mark) {
    // Both the pattern and each name are lower-cased, so matching ignores case. An invalid pattern
    // marks nothing.
    QRegularExpression mask(QRegularExpression::wildcardToRegularExpression(pattern.toLower()));
    if (!mask.isValid()) return;
    for (int i = 0; i < int(rows.size()); i++)
        if (mask.match(rows[size_t(i)].name.toLower()).hasMatch()) select(i, mark ? 1 : 0);
}

int FtpPane::searchFirst(const QString& prefix, int start) const {
    for (int i = std::max(0, start); i < int(rows.size()); i++)
        if (rows[size_t(i)].name.startsWith(prefix, Qt::CaseInsensitive)) return i;
    return -1;
}

int FtpPane::cursorFor(const QString& wantedName, bool wantedFolder, int folderCount) const {
    // With no name to look for, the cursor goes to the first row.
    if (wantedName.isEmpty()) return 0;
    for (int i = 0; i < int(rows.size()); i++)
        if (rows[size_t(i)].name == wantedName) return i;
    // The name is gone (deleted, renamed): the next row after where it would sort, or the
    // last one before it, among rows of the same kind.
    const QString want = wantedName.toLower();
    // For example, with files a, c and d and the wanted file "b", after becomes c. If the wanted
    // name sorts past all of them, before becomes d.
    int after = -1, before = -1;
    for (int i = 0; i < int(rows.size()); i++) {
        const FtpFileRecord& record = rows[size_t(i)];
        if (record.folder != wantedFolder || record.name == QLatin1String("..")) continue;
        QString name = record.name.toLower();
        if (name > want && after < 0) after = i;
        if (name < want) before = i;
    }
    if (after > 0) return after;
    if (before > 0) return before;
    // With neither neighbour found, a wanted file falls back to the first row after the folders,
    // when such a row exists.
    if (!wantedFolder && folderCount < int(rows.size())) return folderCount;
    return 0;
}

QString FtpPane::countText() const {
    QString t =
        QStringLiteral("> ") + QString::number(rows.size()) + QStringLiteral(" File(s)/Folder(s)");
    if (selectedCount > 0)
        t += QStringLiteral("     Selected: ") + QString::number(selectedCount) +
             QStringLiteral(" item(s) ") +
             QString::fromStdString(ftp::formatSize(uint64_t(std::max<int64_t>(0, selectedSize))));
    return t;
}

QStringList FtpPane::workList(int current, const QString& folderText) const {
    QStringList out;
    for (int i = 0; i < int(rows.size()); i++) {
        const FtpFileRecord& record = rows[size_t(i)];
        if (record.selected && record.name != QLatin1String(".."))
            out << QString::number(i) + u'\t' + folderText + record.name;
    }
    // Only when nothing is marked is the current row used, as long as it exists and is not "..".
    if (out.isEmpty() && current >= 0 && current < int(rows.size()) &&
        rows[size_t(current)].name != QLatin1String(".."))
        out << QString::number(current) + u'\t' + folderText + rows[size_t(current)].name;
    return out;
}

QString FtpPane::dateText(int64_t unixSeconds) {
    // fromSecsSinceEpoch gives local time, so the text shows the viewer's clock.
    return QDateTime::fromSecsSinceEpoch(unixSeconds).toString(QStringLiteral("yyyy.MM.dd HH:mm"));
}
