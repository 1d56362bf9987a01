/*
 * Runs the command-line commands that reach a partner through the directory service instead of a
 * direct address. resolvePassword fills in a missing password from a file, an environment variable
 * or a terminal prompt without echo. runById builds the directory client through DirectorySetup
 * and gets an RSA key pair, either given or made in parallel with the request. It then asks for a
 * session by number, points the options at the returned repeater and hands them to the given run
 * function. runShareCli checks that the desktop can be served, makes SIGINT and SIGTERM set a
 * shared stop flag, and runs the share loop. When the service stays silent, both paths probe it to
 * tell whether the directory key is wrong.
 */
#include "app/IdCli.h"

#ifndef _WIN32
#include <termios.h>
#include <unistd.h>
#endif

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>

#include "app/DirectoryProbe.h"
#include "common/AppEnv.h"
#include "common/HostInfo.h"
#include "common/Settings.h"
#include "common/TimingMarks.h"
#include "directory/DirectoryClient.h"
#include "directory/DirectoryClientLink.h"
#include "directory/DirectoryConfig.h"
#include "directory/IdFlowRules.h"
#include "directory/IdFlows.h"
#include "directory/ServeCheck.h"
#include "directory/ServerLauncher.h"
#include "rfb/RsaKey.h"
#include "viewer/core/ColorModel.h"

namespace {

// The prompt goes to stderr so stdout stays free. When stdin is a terminal, echo is off only for
// the read and the saved settings come back afterwards; when tcgetattr fails, the line is read
// with echo. A trailing CR from CR LF input is dropped.
std::string readPasswordFromTerminal() {
    std::fputs("Password (Enter for none): ", stderr);
    std::fflush(stderr);
    std::string line;
#ifndef _WIN32
    termios old{};
    const bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::getline(std::cin, line);
    if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
#else
    std::getline(std::cin, line);
#endif
    // The user's Enter was not echoed, so the next output would otherwise start on the prompt's
    // line.
    std::fputs("\n", stderr);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// How long the admin side waits at the repeater for the partner, unless --timeout says.
constexpr int kPartnerWaitSec = 20;
// How long a look at a silent directory may take to tell a wrong key.
constexpr int kKeyProbeMs = 2000;

// Standard error that also keeps what went through it.
class KeptErrors : public std::streambuf {
public:
    // Everything written, in order, so the caller can compare the whole text with one exact
    // message afterwards.
    std::string text;

protected:
    // No buffer is ever set, so every character arrives here or in xsputn; each is kept and
    // forwarded to std::cerr, and eof passes through untouched.
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            text += char(c);
            std::cerr.put(char(c));
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text.append(s, size_t(n));
        std::cerr.write(s, n);
        return n;
    }
};

// Only stored by the signal handler; atomic so runShare can read it while the handler may write
// it.
std::atomic<bool> stopRequested{false};
extern "C" void onStopSignal(int) {
    stopRequested = true;
}

// The directory service for a command: settings, --directory, --directory-key and
// --require-tls, errors on standard error instead of boxes.
struct DirectorySetup {
    AppSettings settings;
    DirectoryConfig config;
    std::unique_ptr<DirectoryClient> client;
    std::unique_ptr<DirectoryClientLink> link;

    // Reads the settings and uses GenericConfigLocation, or ~/.config when that is empty, as the
    // config base, with the command-line overrides on top. It fails when makeDirectoryConfig fails
    // or leaves no public key, then adding keyError to the message. Client errors become stderr
    // lines. link holds a reference to *client and is declared after it, so it is destroyed first.
    bool make(const CliOptions& o, std::string& error) {
        settings = readSettings();
        AppEnv env;
        env.programDir = QCoreApplication::applicationDirPath() + "/";
        QString cfgBase = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        if (cfgBase.isEmpty()) cfgBase = QDir::homePath() + "/.config";
        env.configDir = cfgBase + "/Zarnovette/";
        DirectoryOverrides ov{o.directory, o.directoryKey, o.requireTls};
        std::string keyError;
        if (!makeDirectoryConfig(settings, env, ov, config, keyError)) {
            error = keyError;
            return false;
        }
        if (config.publicKeyPem.empty()) {
            error = "No public key of the directory service: " + keyError;
            return false;
        }
        client = std::make_unique<DirectoryClient>();
        client->configure(config);
        DirectoryErrorUi ui;
        ui.networkErrorBox = [](const QString& t) {
            std::fprintf(stderr, "%s\n", t.toLocal8Bit().constData());
        };
        ui.ioError = [](const QString& kind, const QString& t) {
            std::fprintf(stderr, "%s: %s\n", kind.toLocal8Bit().constData(),
                         t.toLocal8Bit().constData());
        };
        client->setErrorUi(ui);
        link = std::make_unique<DirectoryClientLink>(*client);
        return true;
    }
    // Shuts the client down before the members are destroyed; nothing happens when make failed
    // before creating it.
    ~DirectorySetup() {
        if (client) client->shutdown();
    }
};

}  // namespace

// Order: nothing when a password is already given or the command is share, then the first line of
// --password-file, then PELORIN_PASSWORD, then a prompt. A set but empty variable still counts as
// given. With no source and no prompt it returns true and leaves the password unset, so a missing
// password is not an error here.
bool resolvePassword(CliOptions& o, std::string& error) {
    if (o.passwordGiven || o.command == "share") return true;
    // The viewer asks in a dialog when the server wants a password, and sessions by number
    // have none: only the headless commands ask on the terminal, before connecting.
    const bool mayPrompt = o.command != "view" && o.id.empty();
    if (!o.passwordFile.empty()) {
        std::ifstream f(o.passwordFile, std::ios::binary);
        if (!f) {
            error = "cannot read the password file " + o.passwordFile;
            return false;
        }
        // Only the first line is read; an empty file yields an empty password that is still marked
        // as given.
        std::getline(f, o.password);
        if (!o.password.empty() && o.password.back() == '\r') o.password.pop_back();
        o.passwordGiven = true;
        return true;
    }
    if (const char* env = std::getenv("PELORIN_PASSWORD")) {
        o.password = env;
        o.passwordGiven = true;
        return true;
    }
#ifndef _WIN32
    const bool terminal = isatty(STDIN_FILENO);
#else
    const bool terminal = false;
#endif
    if (terminal && mayPrompt) {
        o.password = readPasswordFromTerminal();
        o.passwordGiven = true;
    }
    return true;
}

// The options are taken by value and rewritten to target the repeater before run gets them; run's
// result is the return value.
int runById(int argc, char** argv, CliOptions o, const std::function<int(const CliOptions&)>& run) {
    std::unique_ptr<QCoreApplication> app;
    // view needs a QApplication for its window, other commands a QCoreApplication, and one is made
    // only when none exists yet. app keeps it alive until run returns.
    if (!QCoreApplication::instance()) {
        if (o.command == "view")
            app = std::make_unique<QApplication>(argc, argv);
        else
            app = std::make_unique<QCoreApplication>(argc, argv);
    }
    DirectorySetup d;
    std::string error;
    if (!d.make(o, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The partner lets in only the holder of the private key: the one given with --client-key,
    // or a key pair of this run, made while the directory is asked.
    using KeyPair = std::pair<std::string, std::string>;  // public, private (hexadecimal)
    std::shared_future<KeyPair> keys;
    // A given key is wrapped in an already fulfilled promise, so both branches yield the same
    // shared_future type. Deriving the public DER may throw, and that ends the command naming the
    // key file.
    if (!o.clientKey.empty()) {
        try {
            std::promise<KeyPair> given;
            given.set_value(
                {bytesToHexText(rsaPublicDerOf(o.clientKey)), bytesToHexText(o.clientKey)});
            keys = given.get_future().share();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the client key file %s: %s\n", o.clientKeyFile.c_str(), e.what());
            return 1;
        }
    } else {
        // Makes a 2048-bit pair on another thread while the directory is asked. Spaces are removed
        // from the hex export. On any failure both strings are empty rather than get() throwing.
        keys = std::async(std::launch::async, [] {
                   KeyPair k;
                   try {
                       RsaKey rsa;
                       rsa.keySize = 2048;
                       rsa.generateKeys();
                       rsa.exportKeyHex("", true, k.first);
                       rsa.exportKeyHex("", false, k.second);
                       std::erase(k.first, ' ');
                       std::erase(k.second, ' ');
                   } catch (...) {
                       k = {};
                   }
                   timingMark("admin: key pair ready");
                   return k;
               }).share();
    }
    AdminIdRequest r;
    r.number = o.id;
    r.ownRepeater = d.settings.repeater.toStdString();
    r.ownRepeaterKey = decodeRepeaterKey(d.settings.repeaterKeyStored, d.config.cipher);
    r.ownRepeaterOnly = d.settings.useOwnRepeaterOnly;
    r.osVersion = getOsVersionCode();
    r.computerName = getPcName();
    r.macAddress = getMacAddress();
    // Captures the shared_future by value, so the request can wait for the public key only when it
    // needs it; get() blocks until generation finishes.
    r.pubKeyHexLater = [keys] { return keys.get().first; };
    if (o.timeoutSec > 0) r.answerTimeoutMs = o.timeoutSec * 1000;
    // A service that shows another key than ours is not waited for.
    r.giveUp = &d.client->keyRefused();
    AdminIdResult res;
    // On the exact no-answer message, a probe of at most kKeyProbeMs tells whether the service is
    // silent because it holds another key, and the wrong-key text is added.
    if (!requestSessionById(*d.link, r, res, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        // Silence may be a service that cannot read our session key.
        if (error == "The directory service does not answer." &&
            probeDirectoryKey(d.config, kKeyProbeMs) == KeyVerdict::WrongKey)
            std::fprintf(stderr, "%s\n", wrongDirectoryKeyText(d.config).c_str());
        return 1;
    }
    timingMark("admin: directory gave the repeater");
    // From here the options address the repeater at kRepeaterViewerPort, with the number as
    // repeater id and the pairing token. Secure VNC is forced, and the partner wait is --timeout
    // or kPartnerWaitSec.
    o.host = res.repeater;
    o.port = kRepeaterViewerPort;
    o.repeaterId = o.id;
    o.pairingToken = res.pairingToken;
    o.secureVnc = true;
    o.partnerWaitSec = o.timeoutSec > 0 ? o.timeoutSec : kPartnerWaitSec;
    // The repeater goes the way the directory (or the test of an own repeater) went; an IPv4
    // literal cannot go over IPv6.
    const QHostAddress literal(QString::fromStdString(o.host));
    o.ipv6 = res.repeaterIpv6 && literal.protocol() != QAbstractSocket::IPv4Protocol;
    // The key goes back in only for partners that take client authentication, turned from private
    // hex into DER bytes; a failed generation leaves it empty.
    o.clientKey.clear();
    if (partnerTakesClientAuth(res.partnerVersion)) {
        const QByteArray der = QByteArray::fromHex(QByteArray::fromStdString(keys.get().second));
        o.clientKey.assign(der.begin(), der.end());
    }
    // The settings window's JPEG quality, unless the command line gave one.
    if (o.quality < 0 && d.settings.quality >= 0 && d.settings.quality <= 9)
        o.quality = d.settings.quality;
    if (!o.colorGiven) {
        // The color model depends on the settings' choice, both repeater addresses and the
        // upper-cased operator domain.
        ColorModelTraits m(chooseColorModel(d.settings.color, res.repeater, res.serviceRepeater,
                                            d.settings.operatorDomain.toUpper().toStdString()));
        o.color = m.nameString();
    }
    // The partner's number stays theirs: it is the user side's to give up, so another
    // session can be asked for with it.
    return run(o);
}

int runShareCli(int argc, char** argv, const CliOptions& o) {
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);
    DirectorySetup d;
    std::string error;
    if (!d.make(o, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    Capture capture = Capture::Auto;
    parseCapture(QString::fromStdString(o.capture), capture);
    const DesktopSession session = detectDesktopSession(QProcessEnvironment::systemEnvironment());
    // A missing DISPLAY is fatal only when the chosen capture is x11vnc.
    if (qEnvironmentVariable("DISPLAY").isEmpty() &&
        chooseCapture(capture, session) == Capture::X11vnc) {
        std::fprintf(stderr, "no display to share: set DISPLAY\n");
        return 1;
    }
    ServerLauncher launcher(QCoreApplication::applicationDirPath());
    launcher.setDisplay(qEnvironmentVariable("DISPLAY"));
    launcher.setCapture(QString::fromStdString(o.capture));
    // A number that could not be served is never asked for.
    bool canServe = true;
    // Every failed check is printed before returning, so all problems show in one run.
    for (const ServeCheck& c :
         checkCanServe(launcher.program(), qEnvironmentVariable("DISPLAY"), capture)) {
        if (c.ok) continue;
        std::fprintf(stderr, "Cannot serve this desktop: %s: %s. Fix: %s\n",
                     c.what.toLocal8Bit().constData(), c.problem.toLocal8Bit().constData(),
                     c.fix.toLocal8Bit().constData());
        canServe = false;
    }
    if (!canServe) return 1;
    // The handlers are installed only after the checks pass, right before runShare, which watches
    // stopRequested.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    ShareOptions so;
    so.osVersion = getOsVersionCode();
    so.computerName = getPcName();
    if (o.timeoutSec > 0) so.answerTimeoutMs = o.timeoutSec * 1000;
    so.sessions = o.sessions;
    so.accept = o.accept;
    so.oneTimePassword = o.oneTimePassword;
    // A file that cannot be opened makes getline fail, so !f covers both that and a read error; an
    // empty first line is refused too.
    if (!o.sessionPasswordFile.empty()) {
        std::ifstream f(o.sessionPasswordFile, std::ios::binary);
        std::getline(f, so.sessionPassword);
        if (!so.sessionPassword.empty() && so.sessionPassword.back() == '\r')
            so.sessionPassword.pop_back();
        if (!f || so.sessionPassword.empty()) {
            std::fprintf(stderr, "cannot read a session password from %s\n",
                         o.sessionPasswordFile.c_str());
            return 1;
        }
    }
    // err writes through kept, so runShare's errors still reach stderr and can be checked
    // afterwards. The check needs the whole output to be exactly the no-answer line.
    KeptErrors kept;
    std::ostream err(&kept);
    const int rc = runShare(*d.link, launcher, so, std::cout, err, stopRequested);
    if (rc != 0 && kept.text == "The directory service does not answer.\n" &&
        probeDirectoryKey(d.config, kKeyProbeMs) == KeyVerdict::WrongKey)
        std::cerr << wrongDirectoryKeyText(d.config) << "\n";
    return rc;
}
