/*
 * Builds the single process-wide AppEnv at start-up and keeps a record of files this run wrote.
 * initAppEnv fills a local AppEnv, rotates the log, and points the log at the new file at level 0.
 * Only then does it copy the result into gEnv, which getAppEnv and applyLogLevel read afterwards.
 * noteOwnFile records a file's size and modification time under its absolute path, guarded by a
 * mutex. deleteOwnFile removes the file only while that record still matches the disk, and drops
 * the record either way.
 */
#include "common/AppEnv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <map>
#include <mutex>

#include "common/Log.h"

namespace {
// Default-constructed until initAppEnv assigns it, so getAppEnv before then returns empty folders,
// userSide false and effects true.
AppEnv gEnv;

struct FileStamp {
    // -1 marks a missing file: stampOf returns this default, and deleteOwnFile refuses to delete
    // when the recorded size is negative.
    qint64 size = -1;
    QDateTime modified;
    bool operator==(const FileStamp& o) const { return size == o.size && modified == o.modified; }
};
std::mutex gOwnLock;
// Keyed by absolute path, so a relative and an absolute spelling of one file share a record;
// noting a file again overwrites the earlier stamp.
std::map<QString, FileStamp> gOwnFiles;

FileStamp stampOf(const QString& path) {
    QFileInfo fi(path);
    if (!fi.exists()) return {};
    return {fi.size(), fi.lastModified()};
}

QString withSlash(const QString& path) {
    // An empty path stays empty rather than becoming "/", so callers can still tell it apart.
    if (path.isEmpty() || path.endsWith('/')) return path;
    return path + '/';
}

// Each run starts a fresh log: the old one is moved aside and removed; when that fails (a
// ".old" in the way that cannot go), new lines are appended to the old log.
void rotateLog(const QString& file) {
    if (!QFileInfo::exists(file)) return;
    QString old = file + ".old";
    if (QFile::rename(file, old)) QFile::remove(old);
}
}  // namespace

bool decideUserSide(const QString& programDir, RoleOverride override) {
    if (override == RoleOverride::UserSide) return true;
    if (override == RoleOverride::AdminSide) return false;
    // isFile means a directory of that name does not select the user side.
    return QFileInfo(QDir(programDir).filePath("pelorin-companion")).isFile();
}

bool effectsAllowedForOs(const QString& osCode, bool wine) {
    if (wine) return false;
    // Only a Windows version code says something about effects; ours ("L...") never clears them.
    if (osCode.startsWith('W')) return osCode >= "W0601";
    return true;
}

const AppEnv& initAppEnv(const QString& programPath, RoleOverride role) {
    AppEnv e;
    QString prog = programPath;
    if (prog.isEmpty() && QCoreApplication::instance())
        prog = QCoreApplication::applicationFilePath();
    QFileInfo pfi(prog);
    // absolutePath resolves a relative program path against the current directory; no program path
    // at all falls back to the home folder below.
    QString dir = prog.isEmpty() ? QString() : pfi.absolutePath();
    e.programDir = withSlash(dir.isEmpty() ? QDir::homePath() : dir);
    e.programName = pfi.fileName().isEmpty() ? QStringLiteral("pelorin") : pfi.fileName();
    e.tempDir = withSlash(QDir::tempPath());

    QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty()) docs = QDir::homePath();
    e.homeDir = withSlash(docs + "/Zarnovette");
    QDir().mkpath(e.homeDir);
    e.privateHomeDir = e.homeDir;

    QString cfg = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (cfg.isEmpty()) cfg = QDir::homePath() + "/.config";
    e.configDir = withSlash(cfg + "/Zarnovette");

    e.clientAuthPublicKeyFile = e.programDir + "ClientAuth.pubkey";
    e.clientAuthPrivateKeyFile = e.programDir + "ClientAuth.pkey";
    e.logFile = e.homeDir + e.programName + ".log";
    e.userSide = decideUserSide(e.programDir, role);
    e.wine = false;  // a native build; the flag exists for the code paths that check it
    e.effects = !e.wine;

    // Rotation runs before the log file is set, so this run's first line goes into a new file.
    rotateLog(e.logFile);
    logSetLevel(0);
    logSetFile(e.logFile.toStdString());
    // Assigned last, after the log is set up, so readers of gEnv never see a half-filled set of
    // values.
    gEnv = e;
    return gEnv;
}

const AppEnv& getAppEnv() {
    return gEnv;
}

void applyLogLevel(int level) {
    logSetLevel(level < 0 ? 0 : level);
    // gEnv's log file is empty only before initAppEnv; the file setting is then left as it is.
    if (!gEnv.logFile.isEmpty()) logSetFile(gEnv.logFile.toStdString());
}

void noteOwnFile(const QString& path) {
    std::lock_guard<std::mutex> g(gOwnLock);
    gOwnFiles[QFileInfo(path).absoluteFilePath()] = stampOf(path);
}

bool deleteOwnFile(const QString& path) {
    QString abs = QFileInfo(path).absoluteFilePath();
    std::lock_guard<std::mutex> g(gOwnLock);
    auto it = gOwnFiles.find(abs);
    if (it == gOwnFiles.end()) return false;
    // Example: noted with size 120 at time T, later rewritten to size 130: the stamps differ, the
    // record is erased, the file stays and the result is false.
    bool same = it->second.size >= 0 && it->second == stampOf(abs);
    gOwnFiles.erase(it);
    return same && QFile::remove(abs);
}
