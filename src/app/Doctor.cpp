/*
 * Runs the doctor's checks in a fixed order: settings, the directory's address and reachability,
 * the directory key and whether the service accepts it, the repeater's two ports, and what serving
 * this desktop needs. Report prints one marked line for each check. A check is skipped when one it
 * depends on failed. The TCP link opened for reachability is reused by the key probe, and the
 * repeater that probe returns is what step 4 dials. Any failure or skip makes the exit code 1.
 */
#include "app/Doctor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QSettings>
#include <QStandardPaths>
#include <cstdio>
#include <memory>

#include "app/DirectoryProbe.h"
#include "common/AppEnv.h"
#include "common/Settings.h"
#include "directory/DirectoryConfig.h"
#include "directory/IdFlowRules.h"
#include "directory/ServeCheck.h"
#include "directory/ServerLauncher.h"
#include "rfb/RsaKey.h"
#include "rfb/TcpSocket.h"

namespace {

// Where the companion dials the repeater when the directory names no port.
constexpr int kRepeaterServerPort = 5500;

enum class Mark { Pass, Fail, Skip };

class Report {
public:
    // Pass lines read "✔ what". Fail lines read "✘ what: problem. Fix: fix". Skip lines read "–
    // what: not checked, problem". A skip also sets failed_, so an unchecked item fails the run.
    // Each line is flushed at once so it shows before the next, possibly slow, check.
    void line(Mark m, const QString& what, const QString& problem = {}, const QString& fix = {}) {
        QString text;
        if (m == Mark::Pass) text = QString::fromUtf8("✔ ") + what;
        if (m == Mark::Fail) {
            text = QString::fromUtf8("✘ ") + what + ": " + problem + ". Fix: " + fix;
            failed_ = true;
        }
        if (m == Mark::Skip) {
            text = QString::fromUtf8("– ") + what + ": not checked, " + problem;
            failed_ = true;
        }
        std::printf("%s\n", text.toLocal8Bit().constData());
        std::fflush(stdout);
    }
    void check(const ServeCheck& c) {
        line(c.ok ? Mark::Pass : Mark::Fail, c.what, c.problem, c.fix);
    }
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

QString qText(const std::string& s) {
    return QString::fromStdString(s);
}

// An IPv6 literal is bracketed so its colons are not read as the port separator: "::1" with 5500
// gives "[::1]:5500", and "dir.example" with 5901 gives "dir.example:5901".
QString hostPort(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + qText(host) + "]" : qText(host)) + ":" +
           QString::number(port);
}

// The settings file is readable and well-formed, its folder ours to write.
ServeCheck checkSettings() {
    // The cases are tested in this order: the folder exists but is not a folder, it is not
    // writable, it is missing (then its nearest existing parent must be writable), the file is
    // missing, the file is unreadable, the file does not parse.
    const QString path = settingsFilePath();
    const QString what = "settings " + path;
    QFileInfo file(path);
    QFileInfo folder(file.absolutePath());
    if (folder.exists() && !folder.isDir())
        return {what, false, folder.filePath() + " is not a folder",
                "move it away; the settings folder is made again"};
    if (folder.exists() && !folder.isWritable())
        return {what, false, "its folder " + folder.filePath() + " is not writable",
                "give it back to this user: chown -R $USER " + folder.filePath()};
    if (!folder.exists()) {
        // Made on the first write: the nearest existing parent must take it.
        QFileInfo parent(folder.absolutePath());
        // Walks up until a path exists. It stops at "/" so a missing tree cannot loop forever.
        while (!parent.exists() && parent.absoluteFilePath() != "/")
            parent = QFileInfo(parent.absolutePath());
        if (!parent.isWritable())
            return {what, false, "its folder cannot be made in " + parent.filePath(),
                    "give " + parent.filePath() + " back to this user, or set XDG_CONFIG_HOME"};
        return {what + " (not made yet: defaults)", true, {}, {}};
    }
    if (!file.exists()) return {what + " (none yet: defaults)", true, {}, {}};
    if (!file.isReadable())
        return {what, false, "it cannot be read", "give it back to this user: chown $USER " + path};
    QSettings s(path, QSettings::IniFormat);
    // Reads every key so that a format error in the file shows up in status().
    s.allKeys();
    if (s.status() != QSettings::NoError)
        return {what, false, "it is not a valid settings file",
                "repair it, or remove it to start from the defaults"};
    return {what, true, {}, {}};
}

// Defaults: a 5 s time-out and automatic capture choice.
struct DoctorOptions {
    std::string directory, directoryKey;
    int timeoutSec = 5;
    Capture capture = Capture::Auto;
};

bool parseOptions(const std::vector<std::string>& args, DoctorOptions& o, std::string& error) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Every option that takes a value is checked for one before it is read, so args[++i] never
        // runs past the end.
        if ((a == "--directory" || a == "--directory-key" || a == "--timeout" ||
             a == "--capture") &&
            i + 1 >= args.size()) {
            error = "missing value for " + a;
            return false;
        }
        if (a == "--directory") {
            o.directory = args[++i];
        } else if (a == "--directory-key") {
            o.directoryKey = args[++i];
        } else if (a == "--timeout") {
            const std::string v = args[++i];
            // Only digits, 1 to 4 of them, and above zero: "0" and "-5" are refused, and so is
            // "10000" by its length, which keeps stoi from throwing or overflowing.
            if (v.empty() || v.size() > 4 ||
                v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) <= 0) {
                error = "the time-out must be a positive number of seconds: " + v;
                return false;
            }
            o.timeoutSec = std::stoi(v);
        } else if (a == "--capture") {
            const std::string v = args[++i];
            if (!parseCapture(QString::fromStdString(v), o.capture)) {
                error = "--capture takes x11vnc, wayvnc or auto: " + v;
                return false;
            }
        } else {
            error = "unknown argument for doctor: " + a;
            return false;
        }
    }
    return true;
}

}  // namespace

int runDoctor(int argc, char** argv, const std::vector<std::string>& args) {
    DoctorOptions o;
    std::string error;
    // Arguments are parsed before QCoreApplication is built. A bad line returns 1, the same code
    // as a failed check.
    if (!parseOptions(args, o, error)) {
        std::fprintf(stderr,
                     "%s\nusage: pelorin doctor [--directory HOST[:PORT]] [--directory-key FILE] "
                     "[--timeout S] [--capture x11vnc|wayvnc|auto]\n",
                     error.c_str());
        return 1;
    }
    QCoreApplication app(argc, argv);
    const int timeoutMs = o.timeoutSec * 1000;
    Report r;

    // 1. Settings.
    r.check(checkSettings());

    // 2. The directory's address and port.
    AppSettings settings = readSettings();
    AppEnv env;
    // programDir ends in "/". configDir falls back to ~/.config when Qt reports no config
    // location.
    env.programDir = QCoreApplication::applicationDirPath() + "/";
    QString cfgBase = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (cfgBase.isEmpty()) cfgBase = QDir::homePath() + "/.config";
    env.configDir = cfgBase + "/Zarnovette/";
    DirectoryConfig cfg;
    std::string keyError;
    // keyError carries the reason when the config cannot be made. Step 3 reuses it when no key
    // text was found.
    const bool configOk = makeDirectoryConfig(
        settings, env, DirectoryOverrides{o.directory, o.directoryKey}, cfg, keyError);
    const std::string host = cfg.configuredHost.empty() ? cfg.primaryHost : cfg.configuredHost;
    const QString where = hostPort(host, cfg.port);
    bool resolved = false;
    if (!configOk) {
        r.line(Mark::Fail, "directory address " + qText(o.directory), qText(keyError),
               "give it as HOST or HOST:PORT (IPv6 in brackets)");
    } else {
        // A blocking lookup. The address counts as resolved only with no error and at least one
        // address.
        const QHostInfo info = QHostInfo::fromName(qText(host));
        resolved = info.error() == QHostInfo::NoError && !info.addresses().isEmpty();
        if (resolved)
            r.line(Mark::Pass, "directory address " + qText(host) + " resolves");
        else
            r.line(Mark::Fail, "directory address " + qText(host),
                   "it does not resolve (" + info.errorString() + ")",
                   "check the name, or give the service's address with --directory HOST[:PORT] "
                   "or Host= in the settings");
    }
    // The link stays open for step 3, which runs its probe over this same connection.
    std::unique_ptr<TcpSocket> link;
    if (!resolved) {
        r.line(Mark::Skip, "directory " + where + " answers", "the address does not resolve");
    } else if (link = dialService(host, cfg.port, timeoutMs, error); link) {
        r.line(Mark::Pass, "directory " + where + " answers");
    } else {
        r.line(Mark::Fail, "directory " + where, "nothing answers there (" + qText(error) + ")",
               "start pelorin-directory there (systemctl start pelorin-directory) and let TCP "
               "port " +
                   QString::number(cfg.port) + " through its firewall");
    }

    // 3. The key, and whether the service takes a session key made with it.
    const QString keyName = cfg.publicKeySource.empty()
                                ? QString("directory key")
                                : "directory key " + qText(cfg.publicKeySource);
    const QString keyFix =
        "copy directory-pub.pem from the service's data folder (/var/lib/pelorin-directory) to "
        "~/.config/Zarnovette/, or name it with --directory-key FILE";
    bool keyOk = false;
    if (cfg.publicKeyPem.empty()) {
        r.line(Mark::Fail, keyName, keyError.empty() ? QString("none was found") : qText(keyError),
               keyFix);
    } else {
        RsaKey rsa;
        try {
            // Loaded the same way as in probeDirectoryKey, so a key that passes here also loads
            // there.
            rsa.loadPublicKeyPem(cfg.publicKeyPem, 2);
            keyOk = rsa.publicKey() != nullptr;
        } catch (const std::exception&) {
        }
        if (keyOk)
            r.line(Mark::Pass, keyName + " parses");
        else
            r.line(Mark::Fail, keyName, "it is not an RSA public key (PEM)", keyFix);
    }
    std::string repeater;
    bool answered = false;
    const QString acceptWhat = "directory accepts a session key made with the key";
    // The probe needs both an open link and a usable key. The skip names whichever is missing, the
    // link first.
    if (!link || !keyOk) {
        r.line(Mark::Skip, acceptWhat,
               !link ? QString("the directory does not answer") : QString("the key is unusable"));
    } else {
        // repeater is filled only when the verdict is Taken. Every other verdict leaves it empty
        // for step 4.
        switch (probeDirectoryKey(*link, cfg, timeoutMs, repeater)) {
            case KeyVerdict::Taken:
                r.line(Mark::Pass, acceptWhat);
                answered = true;
                break;
            case KeyVerdict::OldVersion:
                r.line(Mark::Fail, acceptWhat, "the service refuses this version of pelorin",
                       "install a newer pelorin, or lower --min-version of the service");
                break;
            case KeyVerdict::WrongKey:
            // These three verdicts all produce the wrong-key line.
            case KeyVerdict::Unusable:
            case KeyVerdict::Unreachable:
                r.line(Mark::Fail, acceptWhat,
                       "the service cannot read it: the key is not this service's (wrong key)",
                       keyFix);
                break;
            case KeyVerdict::Silent:
                r.line(Mark::Fail, acceptWhat,
                       "no answer within " + QString::number(o.timeoutSec) + " s",
                       "check that " + where +
                           " is a pelorin-directory and read its log (journalctl -u "
                           "pelorin-directory)");
                break;
        }
    }

    // 4. The repeater it hands out, on the viewers' and the desktops' port.
    for (int port : {kRepeaterViewerPort, kRepeaterServerPort}) {
        const QString side = port == kRepeaterViewerPort ? "viewers" : "desktops";
        // With no repeater named, the check is a skip when the directory never answered and a
        // failure when it answered but named none.
        if (repeater.empty()) {
            if (!answered)
                r.line(Mark::Skip, "repeater answers for " + side,
                       "the directory's answer is needed");
            else
                r.line(Mark::Fail, "repeater answers for " + side, "the directory names none",
                       "start pelorin-directory with --repeater HOST");
            continue;
        }
        const QString rw = hostPort(repeater, port);
        std::unique_ptr<TcpSocket> s = dialService(repeater, port, timeoutMs, error);
        bool ok = s != nullptr;
        // Only the viewers' port is checked for a greeting. On the desktops' port a completed TCP
        // connection is enough.
        if (ok && port == kRepeaterViewerPort) {
            // A repeater greets a viewer with an empty protocol version.
            try {
                // Bounds the read so a listener that stays silent fails within the time-out.
                s->setReadTimeout(timeoutMs);
                uint8_t hello[12];
                s->readExact(hello, sizeof hello);
                // All 12 bytes must match exactly, newline included.
                ok = std::string(reinterpret_cast<char*>(hello), 12) == "RFB 000.000\n";
                if (!ok) error = "something else than a repeater answers there";
            } catch (const std::exception& e) {
                ok = false;
                error = std::string("it does not greet a viewer: ") + e.what();
            }
        }
        if (ok)
            r.line(Mark::Pass, "repeater " + rw + " answers for " + side);
        else
            r.line(Mark::Fail, "repeater " + rw + " for " + side, qText(error),
                   "start pelorin-repeater there (systemctl start pelorin-repeater) and let TCP "
                   "port " +
                       QString::number(port) + " through its firewall");
    }

    // 5. What the user side needs to serve this desktop.
    ServerLauncher launcher(QCoreApplication::applicationDirPath());
    // Every check the launcher reports is printed, with an empty second argument and the chosen
    // capture mode.
    for (const ServeCheck& c : checkCanServe(launcher.program(), QString(), o.capture)) r.check(c);
    return r.failed() ? 1 : 0;
}
