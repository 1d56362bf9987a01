#pragma once
// Rules of the connect-by-ID flows shared by the main window and the command line: the texts in
// six languages, the checks on what the directory service hands us, the colour-model rule and
// the request lines.
#include <QString>
#include <string>
#include <utility>

#include "viewer/core/ColorModel.h"

class ConnectionSettings;

// The main window's texts for one language code ("EN", "DE", "ES", "FR", "IT", "HU"; any other
// code gives the English ones).
struct MainTexts {
    QString userText;
    QString buttonCaption;
    QString adminPrefix;
    QString adminEnding;
    QString exitWord;
    QString lengthError;
    // User side: a session ended and the number waits for the next one.
    QString sessionEnded;
    // Admin side: a session ended from the partner's side, and the button that asks again.
    QString partnerEnded;
    QString reconnectCaption;
    // Admin side: the directory's pairing token for a session cannot be used.
    QString badPairingToken;
    // Admin side: closing the window with sessions open; %1 is how many.
    QString closeWithSessions;
    // User side, before a session: %1 is the admin's computer name, %2 its address.
    QString consentQuestion;
    QString allowCaption;
    QString denyCaption;
    // User side, while a session runs: %1 and %2 as above; the button that ends it.
    QString sessionRunning;
    QString endSessionCaption;
    // User side: the one-time session password; %1 is the password.
    QString passwordCaption;
    // The admin side's instruction: prefix, the caption in quotation marks, the ending.
    QString adminText() const { return adminPrefix + "\"" + buttonCaption + adminEnding; }
};
MainTexts textsFor(const QString& language);
// The languages the windows speak, by code and by their own name.
inline constexpr std::pair<const char*, const char*> kLanguages[] = {
    {"EN", "English"},  {"DE", "Deutsch"},  {"ES", "Español"},
    {"FR", "Français"}, {"IT", "Italiano"}, {"HU", "Magyar"},
};
// The language to speak: the Language setting, or the system's when it is empty.
QString languageFor(const QString& setting);
// What the admin's viewer is told when the user denies the session or does not answer; it
// goes over the wire, so it is the same in every language.
inline constexpr const char* kSessionDenied = "The partner denied the session.";
// A one-time session password: 8 characters (what VNC authentication uses) from letters and
// digits that are not mistaken for each other.
std::string makeSessionPassword();
// How long the user has to allow a session; no answer is a denial.
inline constexpr int kConsentTimeoutMs = 30000;
// Where the directory service listens unless told otherwise.
inline constexpr int kDefaultDirectoryPort = 5555;

// "123456789": exactly nine ASCII digits.
bool isConnectionNumber(const std::string& text);
// A host name (letters, digits, "-" in dot-separated labels), a dotted IPv4 address or an IPv6
// literal; nothing else (no port, blanks, shell or option characters).
bool isRepeaterHost(const std::string& text);
// Hexadecimal DER text, two digits per byte, at least one byte.
bool isKeyHex(const std::string& text);

// The number field's rule: digits only, at most nine, grouped "123 456 789".
QString formatConnectionNumber(const QString& text);
// The typed number without "-" and blanks.
QString numberFromField(const QString& text);

// The colour model of a connect-by-ID session for the Color setting and the chosen repeater.
// ownDomainSuffix: the directory operator's domain (upper case); serviceRepeater: the service's own
// repeater for this admin.
ColorModel chooseColorModel(int colorSetting, const std::string& repeater,
                            const std::string& serviceRepeater, const std::string& ownDomainSuffix);

// The directory operator's own domain suffix used by the colour rule.
inline constexpr const char* kOwnDomainSuffix = ".ZARNOVETTE.COM";
// The product page opened when the service says our version is too old.
inline constexpr const char* kProductPage = "https://www.zarnovette.com/pelorin";
inline constexpr const char* kProgramVersion = "2.2";
// Viewers reach a repeater on this port.
inline constexpr int kRepeaterViewerPort = 5901;

// Request lines.
std::string userConnectLine(const std::string& os, const std::string& pcName);
std::string adminConnectLine(const std::string& macAddr, const std::string& os);
std::string adminRepeaterSetLine(const std::string& number, const std::string& repeater,
                                 const std::string& macAddr, const std::string& os,
                                 const std::string& pubKeyHex, const std::string& repeaterKey,
                                 const std::string& pcName);
std::string userRepeaterLine(const std::string& number);
std::string idDelLine(const std::string& number);

// Fills the session settings of a viewer opened on a partner through a repeater.
struct IdSessionParams {
    std::string repeater;
    std::string number;
    std::string serviceRepeater;
    int colorSetting = 256;
    int encoding = -1;
    int quality = -1;  // JPEG quality 0 to 9; anything else: the viewer's choice
    bool autoScaling = true;
    bool localInputEnabled = true;
    std::string partnerVersion;
    std::string pairingToken;
    std::string clientKeyHex;  // the admin's private key
    std::string ownDomainSuffix = kOwnDomainSuffix;
};
void fillIdConnection(ConnectionSettings& bean, const IdSessionParams& p);
// Client authentication is used with partners of version 1.14 and later.
bool partnerTakesClientAuth(const std::string& partnerVersion);
