#pragma once
// Start-up facts every layer reads: folders, the role, the log file, the platform flags.
// Computed once by initAppEnv() (the application's start, on the UI thread) before any window
// or session thread exists; read-only afterwards, so every thread reads it without a lock.
#include <QString>

struct AppEnv {
    QString programDir;      // folder of the program file, with a trailing "/"
    QString tempDir;         // temporary folder + "/"
    QString homeDir;         // documents folder + "/Zarnovette/" (made if missing): log, exports
    QString privateHomeDir;  // the same as homeDir
    QString configDir;       // $XDG_CONFIG_HOME/Zarnovette/ (settings, directory-pub.pem)
    QString clientAuthPublicKeyFile;   // programDir + "ClientAuth.pubkey"
    QString clientAuthPrivateKeyFile;  // programDir + "ClientAuth.pkey"
    QString logFile;                   // homeDir + program file name + ".log"
    QString programName;               // file name of the program ("pelorin")
    bool userSide = false;             // the role: true on the user side
    bool wine = false;                 // never true on Linux
    bool effects = true;               // drop shadows and similar effects allowed
};

enum class RoleOverride { None, UserSide, AdminSide };

// Role from what lies beside the program: the user side when our companion
// ("pelorin-companion") is in programDir; an override from the command line wins.
bool decideUserSide(const QString& programDir, RoleOverride override);

// Fills the process-wide AppEnv: folders (homeDir made if missing), the role, the log file (an
// existing one is moved to ".old" and that removed, so each run starts a fresh log), the log
// level (0 until the settings are read: call applyLogLevel afterwards). programPath may be
// empty: then QCoreApplication's path is used, or the home folder.
const AppEnv& initAppEnv(const QString& programPath, RoleOverride role);
// The values initAppEnv computed (defaults before).
const AppEnv& getAppEnv();
// Sets the log level from the Log setting and the log file from AppEnv.
void applyLogLevel(int level);

// Files this run wrote (the client-authentication key files): only those are deleted again,
// never a file someone else put beside the program. Note a file right after writing it.
void noteOwnFile(const QString& path);
// Deletes path when this run wrote it and it has not been replaced since; false otherwise.
bool deleteOwnFile(const QString& path);

// The effects flag: our own Linux os codes never clear it; a Windows code below "W0601" does.
bool effectsAllowedForOs(const QString& osCode, bool wine);
