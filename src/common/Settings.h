#pragma once
// The settings store: one INI file per user (QSettings), section "Zarnovette", with the value
// names and defaults of the Windows registry key the program has always used. The file is made
// readable by its owner only, since it may hold a repeater key.
#include <QString>
#include <QVariant>

// All settings the program reads, with their defaults. Missing or unreadable values give the
// default; values the program never writes are set by an administrator in the file. The value
// names stored are those of readSettings ("Host", "Port", "Log", ...). A plain value: each
// reader has its own copy.
struct AppSettings {
    // Directory connection
    QString host;      // directory host; empty: automatic choice
    int port = 5555;   // directory port
    int logLevel = 0;  // log level 0..5
    QString language;  // EN, DE, ...; empty: the system's
    // Viewer
    bool autoScaling = true;
    bool localInputEnabled = true;
    int color = 256;    // 256, 64, 8, 4; anything else: full colour
    int encoding = -1;  // -1: automatic
    int quality = -1;   // JPEG quality 0 to 9; -1: the viewer's choice
    // Own repeater
    bool useOwnRepeaterOnly = false;  // exactly when the value is 1
    // User side: a lasting session password the admin must give (unattended machines); else
    // with OneTimePassword=1 a new one for each session, shown beside the number.
    QString sessionPassword;
    bool oneTimePassword = false;
    QString repeater;           // "..." already turned into empty
    QString repeaterKeyStored;  // as stored (enciphered); see DirectoryConfig.h

    // Values of the directory service in use; the defaults reach our own service on this machine.
    QString directoryHost = "localhost";          // primary default host
    QString directoryFallbackHost = "localhost";  // fallback host
    QString directoryIpv4 = "127.0.0.1";          // built-in address literal
    QString directoryIpv6 = "::1";                // its IPv6 partner
    QString defaultRepeater = "localhost";        // also the last directory fallback
    QString directoryPublicKey;  // PEM text, or a file name; empty: directory-pub.pem is looked up
    bool requireTls = false;     // RequireTLS: no fallback to the line cipher alone
    QString cipherKey = "724";   // the cipher's default key
    int cipherOffset = 11;
    int cipherAddend = 65;
    QString productPage = "https://pelorin.invalid/download";  // opened for an old version
    QString operatorDomain;  // the directory operator's own domain suffix (colour rule)
};

// Where the store lives: $XDG_CONFIG_HOME/Zarnovette/pelorin.ini unless overridden (tests).
QString settingsFilePath();
void setSettingsFilePath(const QString& path);

// Reads every setting; a missing file gives all defaults.
AppSettings readSettings();
// Writes one value (the settings window's values: AutoScaling, Color, Repeater, RepeaterKey ...),
// creating the file readable and writable by its owner only. False when it cannot be written.
bool writeSetting(const QString& name, const QVariant& value);
