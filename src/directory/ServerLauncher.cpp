/*
 * Starts and stops the companion desktop server for one session at a time. start checks the number
 * and repeater, writes the partner's key, and a session password when one is set, into a private
 * temporary folder, then launches the program with arguments built from the current settings; off
 * Windows it hands the process to the chat object. On Windows in service mode it writes a run line
 * to an ini file for a service instead and marks this with pid_ -1. stop undoes all of it: it ends
 * the process, removes the key and password files and resets the state, and start always calls it
 * first.
 */
#include "directory/ServerLauncher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/Log.h"
#include "common/ServiceUtils.h"
#include "directory/CompanionChat.h"
#include "directory/IdFlowRules.h"
#include "ui/UiUtils.h"

namespace {
#ifdef _WIN32
const char* kCompanion = "kelvsrv.exe";
const char* kServiceName = "zarn_service";
#else
const char* kCompanion = "pelorin-companion";
#endif
const char* kKeyFileName = "ClientAuth.pubkey";

#ifndef _WIN32
// The folder must be ours alone: a real directory (no link), owned by us, mode 0700.
bool isPrivateDir(const QString& path) {
    // lstat does not follow links, so a symbolic link fails the directory test.
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    // The owner must be the effective user and the permission bits exactly 0700, so a group- or
    // world-readable folder is refused.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}
#endif
}  // namespace

ServerLauncher::ServerLauncher(const QString& programDir, QObject* parent)
    : QObject(parent), programDir_(programDir), chat_(new CompanionChat(this)) {}

ServerLauncher::~ServerLauncher() {
    stop();
}

QString ServerLauncher::program() const {
    // An explicit program wins; then the executable beside this program; then the PATH; otherwise
    // the path beside, so a failed start names it.
    if (!program_.isEmpty()) return program_;
    QString beside = QDir(programDir_).filePath(kCompanion);
    if (QFileInfo(beside).isExecutable()) return beside;
    QString onPath = QStandardPaths::findExecutable(kCompanion);
    return onPath.isEmpty() ? beside : onPath;
}

QStringList ServerLauncher::arguments(const std::string& number, const std::string& repeater,
                                      const std::string& pairingToken) const {
    const QString id = QString::fromStdString(number);
    const QString rep = QString::fromStdString(repeater);
#ifdef _WIN32
    // The session's end ends the server (-sc_exit) and with it this program.
    // That server knows no pairing tokens: its repeater must accept plain blocks.
    (void)pairingToken;
    return {"-sc_exit", "-ID:" + id, "-connect", rep, "-multi", "-run"};
#else
    // Refusal mode passes the reason and a 120 s wait, with no chat, password, display or capture
    // options.
    if (!refusal_.isEmpty()) {
        QStringList r{"--id",   id,         "--repeater", rep,      "--client-key",
                      keyFile_, "--refuse", refusal_,     "--wait", "120"};
        if (!pairingToken.empty()) r << "--pairing-token" << QString::fromStdString(pairingToken);
        return r;
    }
    // Chat comes to us on the companion's standard output and goes back on its input.
    QStringList a{"--id", id, "--repeater", rep, "--client-key", keyFile_, "--chat-stdio"};
    if (!passwordFile_.isEmpty()) a << "--session-password-file" << passwordFile_;
    if (!pairingToken.empty()) a << "--pairing-token" << QString::fromStdString(pairingToken);
    if (!display_.isEmpty()) a << "--display" << display_;
    // "auto" is left out, leaving the choice to the companion.
    if (!capture_.isEmpty() && capture_ != "auto") a << "--capture" << capture_;
    return a;
#endif
}

bool ServerLauncher::writeKeyFile(const std::string& keyHex, QString& error) {
    // Cleared first, so a failure leaves no key path for arguments or stop to use.
    keyFile_.clear();
    if (!isKeyHex(keyHex)) {
        // Serving without client authentication would let anyone with the number in.
        error = "The partner's key is missing or damaged.";
        return false;
    }
    // The folder is made once and reused by later starts while it stays valid.
    if (!keyDir_ || !keyDir_->isValid()) {
        QString base = keyFolderBase_;
        if (base.isEmpty()) {
            base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
            // The runtime location is used unless it is missing or not a folder; then the
            // temporary folder.
            if (base.isEmpty() || !QFileInfo(base).isDir()) base = QDir::tempPath();
        }
        // QTemporaryDir replaces XXXXXX with random characters and removes the folder when it is
        // destroyed.
        keyDir_ = std::make_unique<QTemporaryDir>(QDir(base).filePath("pelorin-key-XXXXXX"));
        if (!keyDir_->isValid()) {
            error = "Cannot create a private folder for the key file: " + keyDir_->errorString();
            keyDir_.reset();
            return false;
        }
    }
#ifndef _WIN32
    // Checked on every write, since a reused folder could have been changed since it was made.
    if (!isPrivateDir(keyDir_->path())) {
        error = "The key folder " + keyDir_->path() + " is not private.";
        return false;
    }
#endif
    const QString path = QDir(keyDir_->path()).filePath(kKeyFileName);
    // QSaveFile writes to a temporary file and renames it on commit, so the key file appears whole
    // or not at all.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        error = "Cannot write the key file " + path + ": " + f.errorString();
        return false;
    }
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The hex text becomes the raw key bytes the companion reads.
    const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(keyHex));
    if (f.write(bytes) != bytes.size() || !f.commit()) {
        error = "Cannot write the key file " + path + ": " + f.errorString();
        return false;
    }
    keyFile_ = path;
    return true;
}

bool ServerLauncher::writePasswordFile(QString& error) {
    // Beside the key file, in the same private folder.
    const QString path = QDir(keyDir_->path()).filePath("session-password");
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        error = "Cannot write the session password file " + path + ": " + f.errorString();
        return false;
    }
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The password is followed by a newline.
    const QByteArray bytes = QByteArray::fromStdString(sessionPassword_ + "\n");
    if (f.write(bytes) != bytes.size() || !f.commit()) {
        error = "Cannot write the session password file " + path + ": " + f.errorString();
        return false;
    }
    passwordFile_ = path;
    return true;
}

bool ServerLauncher::start(const std::string& number, const std::string& repeater,
                           const std::string& keyHex, QString& error,
                           const std::string& pairingToken) {
    // Stopping first ends any earlier server and removes its files before the new ones are
    // written.
    stop();
    if (!isConnectionNumber(number) || !isRepeaterHost(repeater)) {
        error = "The connection number or the repeater address is not valid.";
        return false;
    }
    if (!writeKeyFile(keyHex, error)) return false;
    // A password file is written only for a normal start with a password set, never for a refusal.
    if (!sessionPassword_.empty() && refusal_.isEmpty() && !writePasswordFile(error)) return false;
#ifdef _WIN32
    if (serviceMode) {
        QSettings ini(QDir(commonAppDataDir()).filePath("zarn.ini"), QSettings::IniFormat);
        // The service reads its command line and key path from this ini file.
        ini.setValue("PELORIN/RUN", " -ID:" + QString::fromStdString(number) + " -connect " +
                                        QString::fromStdString(repeater));
        ini.setValue("PELORIN/CAUTHPUBKEY", keyFile_);
        ini.sync();
        processEventsFor(10000);
        // -1 marks service mode for stop and running; no process is kept.
        pid_ = -1;
        return true;
    }
#endif
    process_ = new QProcess(this);
    process_->setProgram(program());
    process_->setArguments(arguments(number, repeater, pairingToken));
#ifdef _WIN32
    process_->setProcessChannelMode(QProcess::ForwardedChannels);
#else
    // Its log goes on to ours; its standard output is the chat channel.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
#endif
    lastExitCode_ = 0;
    // Records the exit code, or -1 for a crash, drops the chat channel and reports the end.
    connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        lastExitCode_ = status == QProcess::NormalExit ? code : -1;
        chat_->detach();
        emit serverEnded();
    });
    logLine('i', "Main", "server start: " + program().toStdString());
    process_->start();
    if (!process_->waitForStarted(10000)) {
        error =
            "The desktop server " + program() + " could not be started: " + process_->errorString();
        // A process that never started is discarded at once, so running reports false.
        delete process_;
        process_ = nullptr;
        return false;
    }
    pid_ = process_->processId();
#ifndef _WIN32
    // Chat is attached only once the process has started.
    chat_->attach(process_);
#endif
    return true;
}

bool ServerLauncher::startRefusal(const std::string& number, const std::string& repeater,
                                  const std::string& keyHex, const QString& reason, QString& error,
                                  const std::string& pairingToken) {
#ifdef _WIN32
    (void)number, (void)repeater, (void)keyHex, (void)reason, (void)error, (void)pairingToken;
    stop();
    return false;
#else
    // refusal_ is set only around this one start, so arguments builds the refusal command and
    // later starts do not.
    refusal_ = reason;
    const bool ok = start(number, repeater, keyHex, error, pairingToken);
    refusal_.clear();
    return ok;
#endif
}

void ServerLauncher::stop() {
#ifdef _WIN32
    // Service mode: the server belongs to the service, not to a process of ours.
    if (pid_ == -1) {
        // An empty RUN tells the service to stop its server.
        QSettings ini(QDir(commonAppDataDir()).filePath("zarn.ini"), QSettings::IniFormat);
        ini.setValue("PELORIN/RUN", "");
        ini.sync();
    }
#endif
    chat_->detach();
    if (process_) {
        // Only the process we started, through its handle: a bare pid may belong to another
        // program by now.
        process_->disconnect(this);
        if (process_->state() != QProcess::NotRunning) {
            // Terminate, then after 3 s kill, then wait up to 3 s more.
            process_->terminate();
            if (!process_->waitForFinished(3000)) {
                process_->kill();
                process_->waitForFinished(3000);
            }
        }
        delete process_;
        process_ = nullptr;
    }
    pid_ = 0;
    // Only the files are removed; the private folder stays for the next start.
    if (!keyFile_.isEmpty()) QFile::remove(keyFile_);
    keyFile_.clear();
    if (!passwordFile_.isEmpty()) QFile::remove(passwordFile_);
    passwordFile_.clear();
}

bool ServerLauncher::running() const {
#ifdef _WIN32
    // In service mode the answer is the service's state, not a process's.
    if (pid_ == -1) return serviceState(QString(), kServiceName) == 4;
#endif
    return process_ && process_->state() != QProcess::NotRunning;
}
