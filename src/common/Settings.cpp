/*
 * Reads and writes the per-user INI settings file through QSettings, always within one fixed
 * section. settingsFilePath gives either a path set by setSettingsFilePath, guarded by a mutex, or
 * the default under the user's configuration folder. readSettings and writeSetting ask it afresh
 * on each call, so an override applies to every later read and write. Reads fall back to the
 * AppSettings defaults value by value. Writes create the folder and the file with owner-only
 * rights before storing anything.
 */
#include "common/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <mutex>

namespace {
// Guards gPath, which can be set from one thread while another reads it. An empty gPath means
// there is no override.
std::mutex gPathLock;
QString gPath;

const char* kSection = "Zarnovette";

// Integers as an administrator may write them; anything unreadable gives the default.
int readInt(QSettings& s, const char* name, int def) {
    // The value is read as text and trimmed before parsing, so " 5 " gives 5 while "abc" or an
    // empty value gives def.
    QVariant v = s.value(name);
    if (!v.isValid()) return def;
    bool ok = false;
    int n = v.toString().trimmed().toInt(&ok);
    return ok ? n : def;
}
QString readText(QSettings& s, const char* name, const QString& def) {
    QVariant v = s.value(name);
    // No trimming is done here; callers trim where spaces matter.
    return v.isValid() ? v.toString() : def;
}

void makePrivate(const QString& file) {
    // Leaves only owner read and write rights, since the file may hold a repeater key.
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
}  // namespace

QString settingsFilePath() {
    std::lock_guard<std::mutex> g(gPathLock);
    // The default is built again on each call and is never stored in gPath.
    if (!gPath.isEmpty()) return gPath;
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // Used when Qt reports no configuration location.
    if (base.isEmpty()) base = QDir::homePath() + "/.config";
    return base + "/Zarnovette/pelorin.ini";
}

void setSettingsFilePath(const QString& path) {
    std::lock_guard<std::mutex> g(gPathLock);
    gPath = path;
}

AppSettings readSettings() {
    AppSettings a;
    QString path = settingsFilePath();
    // A missing file is not opened through QSettings, so reading never creates it.
    if (!QFileInfo::exists(path)) return a;
    QSettings s(path, QSettings::IniFormat);
    s.beginGroup(kSection);
    a.host = readText(s, "Host", a.host).trimmed();
    a.port = readInt(s, "Port", a.port);
    a.logLevel = readInt(s, "Log", a.logLevel);
    a.language = readText(s, "Language", a.language).trimmed();
    // Flags differ in how they are read. AutoScaling=2 counts as true, because any nonzero value
    // does, while UseOwnRepeaterOnly=2 counts as false, because only exactly 1 does.
    a.autoScaling = readInt(s, "AutoScaling", 1) != 0;
    a.localInputEnabled = readInt(s, "LocalInputEnabled", 1) != 0;
    a.color = readInt(s, "Color", a.color);
    a.encoding = readInt(s, "Encoding", a.encoding);
    a.quality = readInt(s, "Quality", a.quality);
    a.useOwnRepeaterOnly = readInt(s, "UseOwnRepeaterOnly", 0) == 1;
    a.sessionPassword = readText(s, "SessionPassword", a.sessionPassword);
    a.oneTimePassword = readInt(s, "OneTimePassword", 0) == 1;
    a.repeater = readText(s, "Repeater", a.repeater);
    // The placeholder "..." means that no repeater is set.
    if (a.repeater == "...") a.repeater.clear();
    a.repeaterKeyStored = readText(s, "RepeaterKey", a.repeaterKeyStored);

    a.directoryHost = readText(s, "DirectoryHost", a.directoryHost);
    a.directoryFallbackHost = readText(s, "DirectoryFallbackHost", a.directoryFallbackHost);
    a.directoryIpv4 = readText(s, "DirectoryIPv4", a.directoryIpv4);
    a.directoryIpv6 = readText(s, "DirectoryIPv6", a.directoryIpv6);
    a.defaultRepeater = readText(s, "DefaultRepeater", a.defaultRepeater);
    a.directoryPublicKey = readText(s, "DirectoryPublicKey", a.directoryPublicKey);
    a.requireTls = readInt(s, "RequireTLS", 0) != 0;
    a.cipherKey = readText(s, "CipherKey", a.cipherKey);
    a.cipherOffset = readInt(s, "CipherOffset", a.cipherOffset);
    a.cipherAddend = readInt(s, "CipherAddend", a.cipherAddend);
    a.productPage = readText(s, "ProductPage", a.productPage);
    a.operatorDomain = readText(s, "OperatorDomain", a.operatorDomain);
    s.endGroup();
    return a;
}

bool writeSetting(const QString& name, const QVariant& value) {
    QString path = settingsFilePath();
    QFileInfo fi(path);
    QDir dir = fi.dir();
    if (!dir.exists()) {
        // The missing folder chain is created, and the final folder is limited to owner read,
        // write and search rights.
        if (!QDir().mkpath(dir.absolutePath())) return false;
        QFile::setPermissions(dir.absolutePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner);
    }
    // The file exists with owner-only rights before anything is written into it.
    if (!fi.exists()) {
        // An empty file is created first so that its rights can be narrowed before any value
        // reaches it.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return false;
        f.close();
    }
    makePrivate(path);
    {
        QSettings s(path, QSettings::IniFormat);
        s.beginGroup(kSection);
        s.setValue(name, value);
        s.endGroup();
        // sync forces the write now, so status reports the outcome of this write.
        s.sync();
        if (s.status() != QSettings::NoError) return false;
    }
    // QSettings writes through a new file that it renames over the old one.
    makePrivate(path);
    return true;
}
