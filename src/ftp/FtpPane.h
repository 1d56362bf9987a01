#pragma once
// The rows of one pane of the transfer window and what is done to them without widgets:
// sorting, marking, patterns, type-to-search, cursor placement, counts and work lists.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

struct FtpFileRecord {
    int icon = 1;  // 0 folder, 1 file
    QString name;
    int64_t size = 0;
    QString date;  // "yyyy.MM.dd HH:mm"
    bool folder = false;
    bool selected = false;
    QByteArray raw;  // remote rows: the name's bytes as the server sent them
};

class FtpPane {
public:
    std::vector<FtpFileRecord> rows;
    QString sortMode = QStringLiteral("N+");
    int selectedCount = 0;
    int64_t selectedSize = 0;

    // Key of a row under a mode: folders before files in both directions, ".." on top.
    static QString sortKey(const FtpFileRecord& record, const QString& mode);
    void sort();
    // A header click on column letter L: a new column sorts ascending, the same one flips.
    void clickColumn(QChar letter);
    static QString headerText(const QString& plain, QChar letter, const QString& mode);

    void clear();
    // State -1 toggles, 0 unmarks, 1 marks; ".." is never marked. True when the mark changed.
    bool select(int row, int state);
    void toggleAll();
    // Marks (or unmarks) every row whose lower-cased name matches the file mask.
    void markPattern(const QString& pattern, bool mark);
    // The first row from start whose name begins with prefix, ignoring case; -1 for none.
    int searchFirst(const QString& prefix, int start = 0) const;
    // Where the cursor goes after a listing (see the window's listing rules).
    int cursorFor(const QString& wantedName, bool wantedFolder, int folderCount) const;
    // "> N File(s)/Folder(s)" and, with marked rows, their count and size.
    QString countText() const;
    // Row index, tab, folder text + name, for every marked row but "..", or the current row.
    QStringList workList(int current, const QString& folderText) const;
    static QString dateText(int64_t unixSeconds);
};
