/*
 * Derives the remote party's short name for the chat from the connection's nickname or desktop
 * name, and formats one transcript line.
 */
#include "viewer/gui/ChatLink.h"

#include <QString>

#include "rfb/RfbConnection.h"

std::string chatRemoteName(const RfbConnection& rfb, int maxl) {
    QString who;
    if (maxl == 0) who = QString::fromStdString(rfb.nickname());
    if (maxl != 0 || who.isEmpty()) {
        const QString name = QString::fromStdString(rfb.desktopName());
        int sp = int(name.indexOf(' '));
        who = sp > 0 ? name.left(sp) : QString();
        if (who.isEmpty()) {
            who = name.toUpper();
            if (who.contains('@')) who = who.mid(who.indexOf('@') + 1);
            if (who.contains('.')) who = who.left(who.indexOf('.'));
            if (who.contains(':')) who = who.left(who.indexOf(':'));
        }
    }
    if (maxl != 0) who = who.left(maxl);
    if (who.isEmpty()) who = "REMOTE";
    return who.toStdString();
}

std::string chatLineText(const std::string& who, const std::string& msg) {
    if (msg.empty()) return std::string();
    std::string upper = who;
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    return "<" + upper + ">: " + msg;
}
