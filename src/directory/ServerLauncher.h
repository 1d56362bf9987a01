#pragma once
// The user side's desktop server: writes the admin's client-authentication key into a private
// folder and starts the companion server towards the repeater under our number, then watches it.
// On Linux the companion is pelorin-companion; on Windows it is kelvsrv.exe beside the program,
// or the installed background service told through zarn.ini.
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

class QProcess;
class QTemporaryDir;
class CompanionChat;

class ServerLauncher : public QObject {
    Q_OBJECT
public:
    // programDir: where the companion lies (with a trailing separator or not).
    explicit ServerLauncher(const QString& programDir, QObject* parent = nullptr);
    ~ServerLauncher() override;

    // The companion program; by default the one beside us, else the one on the PATH.
    void setProgram(const QString& program) { program_ = program; }
    QString program() const;
    // The X display served (--display); empty leaves the companion's own default.
    void setDisplay(const QString& display) { display_ = display; }
    // The companion's capture server (--capture: "x11vnc", "wayvnc"); empty or "auto" leaves
    // it to choose by the session.
    void setCapture(const QString& capture) { capture_ = capture; }
    // Where the private key folder is made; by default the user's runtime folder, else the
    // temporary folder.
    void setKeyFolderBase(const QString& base) { keyFolderBase_ = base; }

    // The password the admin's viewer must give before anything is served; empty: none. It
    // reaches the companion in a file of the private key folder, never on a command line.
    void setSessionPassword(const std::string& password) { sessionPassword_ = password; }
    const std::string& sessionPassword() const { return sessionPassword_; }

    // The argument list for number and repeater (checked by the caller).
    QStringList arguments(const std::string& number, const std::string& repeater,
                          const std::string& pairingToken = {}) const;

    // Stops a running server, writes the key file and starts a new one. On failure nothing
    // runs and error says why. keyHex: the admin's public key as hexadecimal DER text.
    // pairingToken: what the service granted the session, handed to the companion; empty: none.
    bool start(const std::string& number, const std::string& repeater, const std::string& keyHex,
               QString& error, const std::string& pairingToken = {});
    // The user denied the session: starts the companion only to meet the admin's viewer at the
    // repeater and tell it reason; nothing is served. Watched and stopped like a server. Where
    // the companion cannot do that (Windows) nothing starts and the admin's viewer times out.
    bool startRefusal(const std::string& number, const std::string& repeater,
                      const std::string& keyHex, const QString& reason, QString& error,
                      const std::string& pairingToken = {});
    // Ends the server we started (never a process we did not start) and removes the key file.
    void stop();
    // The server we started is still running (service mode: the service runs).
    bool running() const;
    // Its process id; -1 in service mode; 0 when none was started.
    qint64 pid() const { return pid_; }
    // How the last server ended: its exit code, -1 after a crash or a kill, 0 while none ended.
    int lastExitCode() const { return lastExitCode_; }
    // Where the key file was written; empty before a start.
    QString keyFile() const { return keyFile_; }
    // Service mode (Windows only): the service runs the server instead of a process of ours.
    bool serviceMode = false;
    // The chat with the admin through the companion we started (Linux); attached while it runs.
    CompanionChat& chat() { return *chat_; }

signals:
    // The server process ended (crashed, or its session ended).
    void serverEnded();

private:
    bool writeKeyFile(const std::string& keyHex, QString& error);
    bool writePasswordFile(QString& error);

    QString programDir_;
    QString program_;
    QString display_;
    QString capture_;
    QString keyFolderBase_;
    QString refusal_;  // set only while startRefusal starts its companion
    std::string sessionPassword_;
    QString passwordFile_;
    std::unique_ptr<QTemporaryDir> keyDir_;
    QString keyFile_;
    QProcess* process_ = nullptr;
    CompanionChat* chat_ = nullptr;
    qint64 pid_ = 0;
    int lastExitCode_ = 0;
};
