#include "common/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <mutex>

namespace {
std::mutex gPathLock;
QString gPath;

const char* kSection = "Zarnovette";

// Integers as an administrator may write them; anything unreadable gives the default.
int readInt(QSettings& s, const char* name, int def) {
    QVariant v = s.value(name);
    if (!v.isValid()) return def;
    bool ok = false;
    int n = v.toString().trimmed().toInt(&ok);
    return ok ? n : def;
}
QString readText(QSettings& s, const char* name, const QString& def) {
    QVariant v = s.value(name);
    return v.isValid() ? v.toString() : def;
}

void makePrivate(const QString& file) {
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
}  // namespace

QString SettingsFilePath() {
    std::lock_guard<std::mutex> g(gPathLock);
    if (!gPath.isEmpty()) return gPath;
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty()) base = QDir::homePath() + "/.config";
    return base + "/Zarnovette/pelorin.ini";
}

void SetSettingsFilePath(const QString& path) {
    std::lock_guard<std::mutex> g(gPathLock);
    gPath = path;
}

AppSettings ReadSettings() {
    AppSettings a;
    QString path = SettingsFilePath();
    if (!QFileInfo::exists(path)) return a;
    QSettings s(path, QSettings::IniFormat);
    s.beginGroup(kSection);
    a.Host = readText(s, "Host", a.Host).trimmed();
    a.Port = readInt(s, "Port", a.Port);
    a.Log = readInt(s, "Log", a.Log);
    a.AutoScaling = readInt(s, "AutoScaling", 1) != 0;
    a.LocalInputEnabled = readInt(s, "LocalInputEnabled", 1) != 0;
    a.Color = readInt(s, "Color", a.Color);
    a.Encoding = readInt(s, "Encoding", a.Encoding);
    a.UseOwnRepeaterOnly = readInt(s, "UseOwnRepeaterOnly", 0) == 1;
    a.Repeater = readText(s, "Repeater", a.Repeater);
    if (a.Repeater == "...") a.Repeater.clear();
    a.RepeaterKeyStored = readText(s, "RepeaterKey", a.RepeaterKeyStored);

    a.DirectoryHost = readText(s, "DirectoryHost", a.DirectoryHost);
    a.DirectoryFallbackHost = readText(s, "DirectoryFallbackHost", a.DirectoryFallbackHost);
    a.DirectoryIPv4 = readText(s, "DirectoryIPv4", a.DirectoryIPv4);
    a.DirectoryIPv6 = readText(s, "DirectoryIPv6", a.DirectoryIPv6);
    a.DefaultRepeater = readText(s, "DefaultRepeater", a.DefaultRepeater);
    a.DirectoryPublicKey = readText(s, "DirectoryPublicKey", a.DirectoryPublicKey);
    a.CipherKey = readText(s, "CipherKey", a.CipherKey);
    a.CipherOffset = readInt(s, "CipherOffset", a.CipherOffset);
    a.CipherAddend = readInt(s, "CipherAddend", a.CipherAddend);
    a.ProductPage = readText(s, "ProductPage", a.ProductPage);
    a.OperatorDomain = readText(s, "OperatorDomain", a.OperatorDomain);
    s.endGroup();
    return a;
}

bool WriteSetting(const QString& name, const QVariant& value) {
    QString path = SettingsFilePath();
    QFileInfo fi(path);
    QDir dir = fi.dir();
    if (!dir.exists()) {
        if (!QDir().mkpath(dir.absolutePath())) return false;
        QFile::setPermissions(dir.absolutePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner);
    }
    // The file exists with owner-only rights before anything is written into it.
    if (!fi.exists()) {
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
        s.sync();
        if (s.status() != QSettings::NoError) return false;
    }
    // QSettings writes through a new file that it renames over the old one.
    makePrivate(path);
    return true;
}
