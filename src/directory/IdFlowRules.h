#pragma once
// Rules of the connect-by-ID flows shared by the main window and the command line: the texts in
// six languages, the checks on what the directory service hands us, the colour-model rule and
// the request lines.
#include <QString>
#include <string>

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
    // The admin side's instruction: prefix, the caption in quotation marks, the ending.
    QString adminText() const { return adminPrefix + "\"" + buttonCaption + adminEnding; }
};
MainTexts TextsFor(const QString& nyelv);

// "123456789": exactly nine ASCII digits.
bool IsConnNumber(const std::string& text);
// A host name (letters, digits, "-" in dot-separated labels), a dotted IPv4 address or an IPv6
// literal; nothing else (no port, blanks, shell or option characters).
bool IsRepeaterHost(const std::string& text);
// Hexadecimal DER text, two digits per byte, at least one byte.
bool IsKeyHex(const std::string& text);

// The number field's rule: digits only, at most nine, grouped "123 456 789".
QString FormatConnId(const QString& text);
// The typed number without "-" and blanks.
QString NumberFromField(const QString& text);

// The colour model of a connect-by-ID session for the Color setting and the chosen repeater.
// ownDomainSuffix: the directory operator's domain (upper case); zarnRepeater: the service's own
// repeater for this admin.
ColorModel ChooseColorModel(int vcolor, const std::string& repeater,
                            const std::string& zarnRepeater, const std::string& ownDomainSuffix);

// The directory operator's own domain suffix used by the colour rule.
inline constexpr const char* kOwnDomainSuffix = ".ZARNOVETTE.COM";
// The product page opened when the service says our version is too old.
inline constexpr const char* kProductPage = "https://www.zarnovette.com/pelorin";
inline constexpr const char* kPrgVer = "2.2";
// Viewers reach a repeater on this port.
inline constexpr int kRepeaterViewerPort = 5901;

// Request lines.
std::string UserConnectReq(const std::string& os, const std::string& pcName);
std::string AdminConnectReq(const std::string& macAddr, const std::string& os);
std::string AdminRepeaterSet(const std::string& number, const std::string& repeater,
                             const std::string& macAddr, const std::string& os,
                             const std::string& pubKeyHex, const std::string& repeaterKey,
                             const std::string& pcName);
std::string UserRepeaterReq(const std::string& number);
std::string IdDel(const std::string& number);

// Fills the session settings of a viewer opened on a partner through a repeater.
struct IdSessionParams {
    std::string repeater;
    std::string number;
    std::string zarnRepeater;
    int vcolor = 256;
    int vencoding = -1;
    bool autoscaling = true;
    bool localInputEnabled = true;
    std::string partnerVersion;
    std::string clientKeyHex;  // the admin's private key
    std::string ownDomainSuffix = kOwnDomainSuffix;
};
void FillIdConnection(ConnectionSettings& bean, const IdSessionParams& p);
// Client authentication is used with partners of version 1.14 and later.
bool PartnerTakesClientAuth(const std::string& partnerVersion);
