/*
 * Reads a reseller's brand files from the program folder into a Branding value, and parses brand
 * text colours. loadBranding copies the keys of every BRAND section of brand.ini into a
 * lower-cased map, rejoining list values through iniText, and fills the texts from it; the colour
 * goes through brandColour. Then the logo and background picture files are tried in a fixed order,
 * so a later file that loads replaces an earlier one.
 */
#include "directory/Branding.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <map>

namespace {
// Example: a value a,b,c comes back as a three-item list and is rejoined to a,b,c, so a text with
// commas is not lost.
QString iniText(const QVariant& v) {
    // QSettings reads an unquoted value with commas as a list.
    if (v.typeId() == QMetaType::QStringList) return v.toStringList().join(",");
    return v.toString();
}
}  // namespace

bool brandColour(const QString& text, QColor& out) {
    QString t = text.trimmed();
    if (t.isEmpty()) return false;
    if (t.startsWith('$')) {
        bool ok = false;
        // Everything after '$' is one hex number taken as ARGB: "$80FF0000" gives red at alpha
        // 0x80, while "$FF" gives blue at alpha 0, fully transparent. Non-hex text or more than 32
        // bits fails.
        uint argb = t.mid(1).toUInt(&ok, 16);
        if (!ok) return false;
        out = QColor::fromRgba(argb);
        return true;
    }
    // A name without the prefix gets it, so "Red" becomes "clRed" and is looked up lower-cased as
    // "clred".
    if (!t.startsWith("cl", Qt::CaseInsensitive)) t = "cl" + t;
    static const std::map<QString, QRgb> names = {
        {"clblack", 0x000000}, {"clmaroon", 0x800000},     {"clgreen", 0x008000},
        {"clolive", 0x808000}, {"clnavy", 0x000080},       {"clpurple", 0x800080},
        {"clteal", 0x008080},  {"clgray", 0x808080},       {"clsilver", 0xC0C0C0},
        {"clred", 0xFF0000},   {"cllime", 0x00FF00},       {"clyellow", 0xFFFF00},
        {"clblue", 0x0000FF},  {"clfuchsia", 0xFF00FF},    {"claqua", 0x00FFFF},
        {"clwhite", 0xFFFFFF}, {"clmoneygreen", 0xC0DCC0}, {"clskyblue", 0xA6CAF0},
        {"clcream", 0xFFFBF0}, {"clmedgray", 0xA0A0A4},
    };
    auto it = names.find(t.toLower());
    if (it == names.end()) return false;
    out = QColor::fromRgb(it->second);
    out.setAlpha(255);
    return true;
}

Branding loadBranding(const QString& programDir) {
    Branding b;
    const QDir dir(programDir);
    const QString ini = dir.filePath("brand.ini");
    if (QFileInfo::exists(ini)) {
        QSettings s(ini, QSettings::IniFormat);
        // Key names as a Windows ini file takes them: without regard to case.
        std::map<QString, QString> keys;
        // Group names are matched without regard to case; a key found in more than one such group
        // keeps the value read last.
        for (const QString& group : s.childGroups()) {
            if (group.compare("BRAND", Qt::CaseInsensitive) != 0) continue;
            s.beginGroup(group);
            // Keys are stored lower-cased so that get can look them up with lower-case literals.
            for (const QString& k : s.childKeys()) keys[k.toLower()] = iniText(s.value(k));
            s.endGroup();
        }
        auto get = [&](const char* k) {
            auto it = keys.find(QString::fromLatin1(k));
            return it == keys.end() ? QString() : it->second;
        };
        b.windowCaption = get("window_caption");
        b.title = get("title");
        b.userText = get("text_user");
        b.adminText = get("text_admin");
        // The key is spelt so in the brand files already out there.
        b.buttonCaption = get("button_cation");
        b.exitCaption = get("exit_caption");
        QColor c;
        // An empty or unparsable colour leaves textColour unset, so the window keeps its own
        // colour.
        if (brandColour(get("text_color"), c)) b.textColour = c;
    }
    // With brand.ico and brand.png both present, the png becomes the logo because it is tried
    // later and loads. iconFile is set for brand.ico even when its pixmap does not load.
    for (const char* f : {"brand.ico", "brand.bmp", "brand.gif", "brand.jpg", "brand.png"}) {
        const QString path = dir.filePath(f);
        if (!QFileInfo::exists(path)) continue;
        QPixmap pm(path);
        if (!pm.isNull()) b.logo = pm;
        if (QString(f) == "brand.ico") b.iconFile = path;
    }
    // bckgrnd.png is tried after bckgrnd.jpg, so it wins when both load.
    for (const char* f : {"bckgrnd.jpg", "bckgrnd.png"}) {
        const QString path = dir.filePath(f);
        if (!QFileInfo::exists(path)) continue;
        QPixmap pm(path);
        if (!pm.isNull()) b.background = pm;
    }
    return b;
}
