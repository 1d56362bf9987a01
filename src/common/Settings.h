#pragma once
// The settings store: one INI file per user (QSettings), section "Zarnovette", with the value
// names and defaults of the Windows registry key the program has always used. The file is made
// readable by its owner only, since it may hold a repeater key.
#include <QString>
#include <QVariant>

// All settings the program reads, with their defaults. Missing or unreadable values give the
// default; values the program never writes are set by an administrator in the file.
struct AppSettings {
    // Directory connection
    QString Host;     // directory host; empty: automatic choice
    int Port = 5555;  // directory port
    int Log = 0;      // log level 0..5
    // Viewer
    bool AutoScaling = true;
    bool LocalInputEnabled = true;
    int Color = 256;    // 256, 64, 8, 4; anything else: full colour
    int Encoding = -1;  // -1: automatic
    // Own repeater
    bool UseOwnRepeaterOnly = false;  // exactly when the value is 1
    QString Repeater;                 // "..." already turned into empty
    QString RepeaterKeyStored;        // as stored (enciphered); see DirectoryConfig.h

    // Values of the directory service in use; the defaults reach our own service on this machine.
    QString DirectoryHost = "localhost";          // primary default host
    QString DirectoryFallbackHost = "localhost";  // fallback host
    QString DirectoryIPv4 = "127.0.0.1";          // built-in address literal
    QString DirectoryIPv6 = "::1";                // its IPv6 partner
    QString DefaultRepeater = "localhost";        // also the last directory fallback
    QString DirectoryPublicKey;  // PEM text, or a file name; empty: directory-pub.pem is looked up
    QString CipherKey = "724";   // the cipher's default key
    int CipherOffset = 11;
    int CipherAddend = 65;
    QString ProductPage = "https://pelorin.invalid/download";  // opened for an old version
    QString OperatorDomain;  // the directory operator's own domain suffix (colour rule)
};

// Where the store lives: $XDG_CONFIG_HOME/Zarnovette/pelorin.ini unless overridden (tests).
QString SettingsFilePath();
void SetSettingsFilePath(const QString& path);

// Reads every setting; a missing file gives all defaults.
AppSettings ReadSettings();
// Writes one value (the settings window's values: AutoScaling, Color, Repeater, RepeaterKey ...),
// creating the file readable and writable by its owner only. False when it cannot be written.
bool WriteSetting(const QString& name, const QVariant& value);
