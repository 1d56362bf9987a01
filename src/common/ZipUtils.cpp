/*
 * Packs a folder into a zip archive and unpacks an archive into a folder, using libzip. zipFolder
 * adds each file under the folder by its path relative to it, named in UTF-8 or in the system code
 * page. unzipFile works in two passes. It first reads every entry's name and, for Unix symbolic
 * links, the link text, refusing the whole archive if any of them would lead outside the target.
 * Only then does it create folders, links and files, checking each parent's real path against the
 * canonical target again. ZipPtr discards an archive on every early return, so libzip writes
 * nothing after a failure.
 */
#include "common/ZipUtils.h"

#include <sys/stat.h>
#include <zip.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <memory>
#include <string>
#include <vector>

#include "common/CodePage.h"
#include "common/Log.h"

namespace {
// Zip external attributes hold the Unix mode in their upper 16 bits, and the mask keeps only its
// file-type bits.
constexpr unsigned kUnixLinkType = 0120000;  // S_IFLNK in the upper half of the attributes
constexpr unsigned kUnixTypeMask = 0170000;

// Logs the text, passes it to the caller when error is given, and returns false, so each check
// fits into one return statement.
bool fail(QString* error, const QString& text) {
    logLine('e', "Main", text.toStdString());
    if (error) *error = text;
    return false;
}

// UTF-8 or the system code page, matching the encoding flag given to zip_file_add.
QByteArray encodeName(const QString& name, bool utf8) {
    std::string u = name.toStdString();
    return utf8 ? QByteArray::fromStdString(u)
                : QByteArray::fromStdString(encodeCodePage(u, systemCodePage()));
}

struct ZipCloser {
    // zip_discard closes the archive without writing any changes.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

zip_t* openZip(const QString& path, int flags, QString* why) {
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), flags, &err);
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        *why = QString::fromUtf8(zip_error_strerror(&ze));
        zip_error_fini(&ze);
    }
    return z;
}

// Splits an entry name into safe relative components; false when it would leave the folder.
bool safeParts(const QString& name, QStringList& parts) {
    QString n = name;
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));  // archives made on Windows
    if (n.startsWith(QLatin1Char('/'))) return false;
    if (n.size() >= 2 && n[1] == u':') return false;  // a drive: "C:..."
    parts.clear();
    for (const QString& p : n.split(QLatin1Char('/'))) {
        if (p.isEmpty() || p == QLatin1String(".")) continue;
        if (p == QLatin1String("..")) return false;
        parts << p;
    }
    return true;
}

// Whether link text, taken relative to the folder of the entry at depth `depth`, stays inside.
bool linkStaysInside(const QString& link, int depth) {
    QString n = link;
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (n.isEmpty() || n.startsWith(QLatin1Char('/')) || (n.size() >= 2 && n[1] == u':'))
        return false;
    int level = depth;
    for (const QString& p : n.split(QLatin1Char('/'))) {
        if (p.isEmpty() || p == QLatin1String(".")) continue;
        level += p == QLatin1String("..") ? -1 : 1;
        if (level < 0) return false;
    }
    return true;
}

bool insideFolder(const QString& canonicalPath, const QString& canonicalRoot) {
    // The '/' is appended so that root /tmp/out does not match /tmp/out2.
    return canonicalPath == canonicalRoot ||
           canonicalPath.startsWith(canonicalRoot.endsWith(QLatin1Char('/'))
                                        ? canonicalRoot
                                        : canonicalRoot + QLatin1Char('/'));
}

// Streams one entry in 64 KiB chunks into a buffer, a file or both. A negative read means a
// damaged entry, and a short write means a disk error.
bool readEntry(zip_t* z, zip_uint64_t index, QByteArray* into, QFile* file) {
    zip_file_t* zf = zip_fopen_index(z, index, 0);
    if (!zf) return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
        zip_int64_t n = zip_fread(zf, buf, sizeof buf);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (into) into->append(buf, qsizetype(n));
        if (file && file->write(buf, n) != n) {
            ok = false;
            break;
        }
    }
    zip_fclose(zf);
    return ok;
}

// parts holds the checked relative components used to build the destination; linkTarget holds the
// link text exactly as stored.
struct Entry {
    zip_uint64_t index;
    QString name;
    QStringList parts;
    bool dir = false;
    bool link = false;
    QByteArray linkTarget;
};
}  // namespace

bool zipFolder(const QString& folder, const QString& zipFile, bool utf8, bool compress,
               QString* error) {
    QFileInfo dirInfo(folder);
    if (!dirInfo.isDir()) return fail(error, QStringLiteral("Folder not found: ") + folder);
    // An existing archive is deleted first, so a file that cannot be deleted is reported instead
    // of half-replaced.
    if (QFileInfo::exists(zipFile) && !QFile::remove(zipFile))
        return fail(error, QStringLiteral("Cannot replace the zip file: ") + zipFile);

    QString why;
    ZipPtr z(openZip(zipFile, ZIP_CREATE | ZIP_TRUNCATE, &why));
    if (!z) return fail(error, QStringLiteral("Cannot create the zip file: ") + why);

    QDir base(dirInfo.absoluteFilePath());
    const QString zipAbs = QFileInfo(zipFile).absoluteFilePath();
    // Only files are listed, hidden and system ones included, so empty folders do not appear in
    // the archive.
    QDirIterator it(base.path(), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString path = it.next();
        // Skips the archive itself when it is written inside the folder being packed.
        if (QFileInfo(path).absoluteFilePath() == zipAbs) continue;  // packing into itself
        QString rel = base.relativeFilePath(path);
        rel.replace(QLatin1Char('\\'), QLatin1Char('/'));
        QByteArray name = encodeName(rel, utf8);
#ifdef _WIN32
        // The wide-character path keeps names that the system code page cannot express.
        zip_source_t* src =
            zip_source_win32w(z.get(), reinterpret_cast<const wchar_t*>(path.utf16()), 0, -1);
#else
        zip_source_t* src = zip_source_file(z.get(), QFile::encodeName(path).constData(), 0, -1);
#endif
        if (!src) return fail(error, QStringLiteral("Cannot read ") + path);
        zip_int64_t idx = zip_file_add(z.get(), name.constData(), src,
                                       utf8 ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_CP437);
        if (idx < 0) {
            // A source that zip_file_add rejected still belongs to the caller and must be freed
            // here.
            zip_source_free(src);
            return fail(error, QStringLiteral("Cannot add ") + rel + QStringLiteral(": ") +
                                   QString::fromUtf8(zip_strerror(z.get())));
        }
        if (zip_set_file_compression(z.get(), zip_uint64_t(idx),
                                     compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) < 0)
            return fail(error, QStringLiteral("Cannot set the compression of ") + rel);
    }
    // Released so that ZipCloser does not discard the archive after a successful close. After a
    // failed close the handle remains, so it is discarded by hand and the partial file is removed.
    zip_t* raw = z.release();
    if (zip_close(raw) < 0) {
        QString text = QString::fromUtf8(zip_strerror(raw));
        zip_discard(raw);
        QFile::remove(zipFile);
        return fail(error, QStringLiteral("Cannot write the zip file: ") + text);
    }
    return true;
}

bool unzipFile(const QString& target, const QString& zipFile, bool utf8, QString* error) {
    if (!QFileInfo(zipFile).isFile())
        return fail(error, QStringLiteral("Zip file not found: ") + zipFile);
    QString why;
    ZipPtr z(openZip(zipFile, ZIP_RDONLY, &why));
    if (!z) return fail(error, QStringLiteral("Cannot open the zip file: ") + why);

    // Check every name first, so a hostile archive is refused before anything is written.
    std::vector<Entry> entries;
    zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        Entry e;
        e.index = zip_uint64_t(i);
        // The raw bytes are taken first, and the decoding is chosen below.
        const char* rawName = zip_get_name(z.get(), e.index, ZIP_FL_ENC_RAW);
        if (!rawName) return fail(error, QStringLiteral("Damaged zip file: ") + zipFile);
        const std::string raw = rawName;
        const char* strict = zip_get_name(z.get(), e.index, ZIP_FL_ENC_STRICT);
        // With its UTF-8 flag set, libzip hands back the raw bytes unconverted.
        bool flaggedUtf8 = strict && raw == strict;
        // The name is decoded as UTF-8 when the caller asks for it or the entry is flagged UTF-8.
        e.name = QString::fromStdString(decodeRemoteText(raw, utf8 || flaggedUtf8));
        e.dir = e.name.endsWith(QLatin1Char('/')) || e.name.endsWith(QLatin1Char('\\'));
        // Only folders may reduce to no parts, as "./" does. A file named "." or "" is refused.
        if (!safeParts(e.name, e.parts) || (e.parts.isEmpty() && !e.dir))
            return fail(error,
                        QStringLiteral("Refused zip entry outside the target folder: ") + e.name);
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        // Only entries made on Unix can be links, and a link's target text is stored as the
        // entry's data. Its depth is the number of parts minus one.
        if (zip_file_get_external_attributes(z.get(), e.index, 0, &opsys, &attr) == 0 &&
            opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & kUnixTypeMask) == kUnixLinkType) {
            e.link = true;
            if (!readEntry(z.get(), e.index, &e.linkTarget, nullptr))
                return fail(error, QStringLiteral("Damaged zip entry: ") + e.name);
            if (!linkStaysInside(QString::fromUtf8(e.linkTarget), int(e.parts.size()) - 1))
                return fail(error, QStringLiteral("Refused zip entry linking outside the target "
                                                  "folder: ") +
                                       e.name);
        }
        entries.push_back(std::move(e));
    }

    // The target is created only after every entry has passed its checks.
    if (!QDir().mkpath(target))
        return fail(error, QStringLiteral("Cannot create the folder ") + target);
    // The canonical root resolves any links in the target path itself, so the later prefix tests
    // compare real paths.
    const QString root = QDir(target).canonicalPath();
    for (const Entry& e : entries) {
        QString dest = root + QLatin1Char('/') + e.parts.join(QLatin1Char('/'));
        // A folder entry creates itself, and a file or link entry creates its parent.
        QString parent = e.dir ? dest : QFileInfo(dest).path();
        if (!QDir().mkpath(parent))
            return fail(error, QStringLiteral("Cannot create the folder ") + parent);
        // A link already in the target folder may lead elsewhere.
        if (!insideFolder(QDir(parent).canonicalPath(), root))
            return fail(error,
                        QStringLiteral("Refused zip entry outside the target folder: ") + e.name);
        if (e.dir) continue;
        QFileInfo existing(dest);
        // An existing link is removed so the write cannot follow it elsewhere. For a link entry,
        // anything already there is removed, since QFile::link does not replace it. A regular file
        // is overwritten through truncation.
        if (existing.isSymLink() || (e.link && existing.exists())) QFile::remove(dest);
        if (e.link) {
            // The link text is written as stored; it was checked to stay inside the target during
            // the first pass.
            if (!QFile::link(QString::fromUtf8(e.linkTarget), dest))
                return fail(error, QStringLiteral("Cannot create ") + dest);
            continue;
        }
        QFile out(dest);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(error, QStringLiteral("Cannot write ") + dest);
        if (!readEntry(z.get(), e.index, nullptr, &out))
            return fail(error, QStringLiteral("Cannot extract ") + e.name);
        zip_stat_t st;
        zip_stat_init(&st);
        // The stored modification time is set only when the archive records one, and before the
        // file is closed.
        if (zip_stat_index(z.get(), e.index, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME))
            out.setFileTime(QDateTime::fromSecsSinceEpoch(st.mtime),
                            QFileDevice::FileModificationTime);
        out.close();
    }
    return true;
}
