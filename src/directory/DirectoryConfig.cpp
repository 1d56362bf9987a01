/*
 * Builds the directory connection's settings and converts the stored repeater key.
 * makeDirectoryConfig trims each setting, lets the --directory override replace the host and port
 * through splitHostPort, then looks for the service's public key in a fixed order.
 * decodeRepeaterKey and encodeRepeaterKey are inverse wrappers around the dirproto cipher. None of
 * the functions keeps state between calls.
 */
#include "directory/DirectoryConfig.h"

#include <QFile>
#include <QFileInfo>

namespace {
bool readFile(const QString& path, std::string& out) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    out = f.readAll().toStdString();
    return true;
}

}  // namespace

// Examples: "[::1]:5900" gives host "::1" and port 5900. "a:b:c" has two colons, so the whole text
// is a bare IPv6 host. "name:" and "[::1]:" have an empty port text, so they succeed and leave
// port unchanged. "[::1]x" and port "0" are refused.
bool splitHostPort(const std::string& text, std::string& host, int& port) {
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            portText = text.substr(close + 2);
        }
    } else {
        size_t first = text.find(':');
        if (first != std::string::npos && text.find(':', first + 1) == std::string::npos) {
            host = text.substr(0, first);
            portText = text.substr(first + 1);
        } else {
            host = text;
        }
    }
    if (host.empty() || host.find(' ') != std::string::npos) return false;
    if (portText.empty()) return true;
    bool ok = false;
    int p = QString::fromStdString(portText).toInt(&ok);
    if (!ok || p <= 0 || p > 65535) return false;
    port = p;
    return true;
}

bool makeDirectoryConfig(const AppSettings& s, const AppEnv& env, const DirectoryOverrides& o,
                         DirectoryConfig& out, std::string& error) {
    DirectoryConfig c;
    c.primaryHost = s.directoryHost.trimmed().toStdString();
    c.fallbackHost = s.directoryFallbackHost.trimmed().toStdString();
    c.builtinIpv4 = s.directoryIpv4.trimmed().toStdString();
    c.builtinIpv6 = s.directoryIpv6.trimmed().toStdString();
    c.defaultRepeaterHost = s.defaultRepeater.trimmed().toStdString();
    c.configuredHost = s.host.trimmed().toStdString();
    // A port outside 1..65535 in the settings falls back to 5555.
    c.port = s.port > 0 && s.port <= 65535 ? s.port : 5555;
    c.cipher.defaultKey = s.cipherKey.toStdString();
    c.cipher.offset = s.cipherOffset;
    c.cipher.addend = s.cipherAddend;
    // Either the setting or --require-tls is enough to require TLS.
    c.requireTls = s.requireTls || o.requireTls;
    error.clear();
    if (!o.directory.empty()) {
        // The port starts as the settings port, so a --directory value without a port keeps it.
        int port = c.port;
        std::string host;
        if (!splitHostPort(o.directory, host, port)) {
            error = "invalid directory address: " + o.directory;
            return false;
        }
        // A --directory host fills configuredHost, so no automatic server choice is made.
        c.configuredHost = host;
        c.port = port;
    }

    // A key file that cannot be read only sets error and the function goes on. The source is still
    // recorded so later connect messages can name it.
    if (!o.keyFile.empty()) {
        if (!readFile(QString::fromStdString(o.keyFile), c.publicKeyPem))
            error = "cannot read the directory key file " + o.keyFile;
        c.publicKeySource = o.keyFile;
    } else if (!s.directoryPublicKey.trimmed().isEmpty()) {
        QString v = s.directoryPublicKey.trimmed();
        // Text starting with "-----BEGIN" is taken as inline PEM; anything else is read as a file
        // name.
        if (v.startsWith("-----BEGIN")) {
            c.publicKeyPem = v.toStdString();
            c.publicKeySource = "the DirectoryPublicKey setting";
        } else {
            if (!readFile(v, c.publicKeyPem))
                error = "cannot read the directory key file " + v.toStdString();
            c.publicKeySource = v.toStdString();
        }
    } else {
        // programDir is searched before configDir, and the first file that reads wins. A folder
        // that is not set is skipped.
        for (const QString& dir : {env.programDir, env.configDir}) {
            if (dir.isEmpty()) continue;
            QString f = dir + "directory-pub.pem";
            if (QFileInfo(f).isFile() && readFile(f, c.publicKeyPem)) {
                c.publicKeySource = f.toStdString();
                break;
            }
        }
        if (c.publicKeyPem.empty())
            error = "no directory public key (directory-pub.pem beside the program or in " +
                    env.configDir.toStdString() + ")";
    }
    // out is written only here, so on the early false for a bad --directory value the caller's
    // config stays untouched.
    out = c;
    return true;
}

// An empty stored text gives an empty key without calling the cipher.
std::string decodeRepeaterKey(const QString& stored, const dirproto::CipherParams& p) {
    if (stored.isEmpty()) return {};
    return dirproto::decipher("", stored.toStdString(), p);
}

// An empty key is stored as an empty text, which decodeRepeaterKey turns back into an empty key.
QString encodeRepeaterKey(const std::string& key, const dirproto::CipherParams& p) {
    if (key.empty()) return {};
    return QString::fromStdString(dirproto::encipher("", key, p));
}
