#pragma once
// Zip archives of whole folders, as folder transfers send them.
#include <QString>

// Packs every file below folder (empty folders are not stored) into zipFile, replacing an
// existing one. Entry names are relative with "/" separators, in UTF-8 when utf8 is true and in
// the system code page otherwise; Deflate when compress is true, stored otherwise.
bool zipFolder(const QString& folder, const QString& zipFile, bool utf8, bool compress,
               QString* error = nullptr);

// Extracts every entry of zipFile into target (created if missing); names are read as UTF-8 when
// utf8 is true or the entry says so. An archive with any entry that would land outside target
// (a ".." step, an absolute path, a link pointing out, a path through an outside link) is
// refused as a whole and nothing of it is written.
bool unzipFile(const QString& target, const QString& zipFile, bool utf8, QString* error = nullptr);
