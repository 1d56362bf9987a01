/*
 * Holds the rules of the connection-number flow. It picks the interface language and its texts,
 * makes session passwords, checks connection numbers, repeater hosts and hex keys, and formats
 * numbers for display. It also chooses the colour model, builds the request lines for the
 * directory service and fills a ConnectionSettings for a number session. fillIdConnection ties
 * chooseColorModel and partnerTakesClientAuth together. Every function works only on its
 * arguments; the password generator also draws random bytes.
 */
#include "directory/IdFlowRules.h"

#include <QLocale>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cctype>

#include "directory/proto/DirectoryProto.h"
#include "rfb/RsaKey.h"
#include "viewer/core/ConnectionSettings.h"

// A non-empty setting is simply upper-cased. Otherwise the first two characters of the system
// locale name are used, so "de_DE" gives "DE". A name shorter than two characters, such as "C",
// gives "EN".
QString languageFor(const QString& setting) {
    if (!setting.isEmpty()) return setting.toUpper();
    const QString system = QLocale::system().name().left(2).toUpper();
    return system.size() == 2 ? system : QStringLiteral("EN");
}

// Any language without a branch here gets the English texts. adminEnding defaults to a closing
// quote and only HU replaces it. The %1 and %2 markers are left in the texts for the caller to
// fill.
MainTexts textsFor(const QString& language) {
    MainTexts t;
    t.adminEnding = "\"";
    if (language == "DE") {
        t.userText = "Bitte teilen Sie Ihrem Partner die angezeigte Verbindungsnummer mit.";
        t.buttonCaption = "Verbinden...";
        t.adminPrefix =
            "Bitte fragen Sie die Verbindungsnummer Ihres Partners ein und klicken sie auf ";
        t.exitWord = "Beenden";
        t.lengthError = "Fehler! Die Länge der Verbindung Nummer ist nicht 9 Zeichen.";
        t.sessionEnded =
            "Die Sitzung ist beendet. Ihr Partner kann sich mit derselben Nummer wieder verbinden.";
        t.partnerEnded = "Der Partner hat die Sitzung beendet.";
        t.badPairingToken = "Der Verzeichnisdienst hat ein unbrauchbares Kopplungstoken gesendet.";
        t.reconnectCaption = "Neu verbinden";
        t.closeWithSessions = "%1 Sitzung(en) sind offen. Alle beenden und das Programm schließen?";
        t.consentQuestion = "%1 (%2) möchte eine Sitzung auf diesem Computer. Erlauben?";
        t.allowCaption = "Erlauben";
        t.passwordCaption = "Sitzungspasswort: %1";
        t.denyCaption = "Ablehnen";
        t.sessionRunning = "Eine Sitzung läuft. Verbunden: %1 (%2)";
        t.endSessionCaption = "Sitzung beenden";
    } else if (language == "ES") {
        t.userText =
            "Por favor, dígale a su partner los números que aperecen, si usted está esperando "
            "para una conexión.";
        t.buttonCaption = "Conectar...";
        t.adminPrefix = "Pídale a su partner para los números de conexión, entonces pulse ";
        t.exitWord = "Salida";
        t.lengthError = "Error! El número de conexión no es de 9 caracteres.";
        t.sessionEnded =
            "La sesión ha terminado. Su partner puede conectarse de nuevo con el mismo número.";
        t.partnerEnded = "El partner ha terminado la sesión.";
        t.badPairingToken =
            "El servicio de directorio envió un token de emparejamiento inutilizable.";
        t.reconnectCaption = "Reconectar";
        t.closeWithSessions =
            "Hay %1 sesión(es) abierta(s). ¿Terminarlas todas y cerrar el programa?";
        t.consentQuestion = "%1 (%2) pide una sesión en este ordenador. ¿Permitirla?";
        t.allowCaption = "Permitir";
        t.passwordCaption = "Contraseña de sesión: %1";
        t.denyCaption = "Rechazar";
        t.sessionRunning = "Hay una sesión en curso. Conectado: %1 (%2)";
        t.endSessionCaption = "Terminar sesión";
    } else if (language == "FR") {
        t.userText = "Merci de communiquer les numéros suivants `a votre interlocuteur.";
        t.buttonCaption = "Connexion...";
        t.adminPrefix = "Demandez les numéros `a votre interlocuteur, puis appuyez sur ";
        t.exitWord = "Quitter";
        t.lengthError = "Erreur ! Le numéro saisi doit avoir une longueur de 9 chiffres.";
        t.sessionEnded =
            "La session est terminée. Votre interlocuteur peut se reconnecter avec le même numéro.";
        t.partnerEnded = "L'interlocuteur a terminé la session.";
        t.badPairingToken = "Le service d'annuaire a envoyé un jeton d'appariement inutilisable.";
        t.reconnectCaption = "Reconnecter";
        t.closeWithSessions =
            "%1 session(s) ouverte(s). Les terminer toutes et fermer le programme ?";
        t.consentQuestion = "%1 (%2) demande une session sur cet ordinateur. L'autoriser ?";
        t.allowCaption = "Autoriser";
        t.passwordCaption = "Mot de passe de session : %1";
        t.denyCaption = "Refuser";
        t.sessionRunning = "Une session est en cours. Connecté : %1 (%2)";
        t.endSessionCaption = "Terminer la session";
    } else if (language == "IT") {
        t.userText =
            "Si prega di comunicare al suo partner i numeri visualizzati, se si e in attesa di "
            "una connessione.";
        t.buttonCaption = "Collegare...";
        t.adminPrefix = "Chiedere del suo partner per i numeri di connessione, quindi premere ";
        t.exitWord = "Uscire";
        t.lengthError = "Errore! Il numero di connessione non é di 9 caratteri.";
        t.sessionEnded =
            "La sessione è terminata. Il partner può ricollegarsi con lo stesso numero.";
        t.partnerEnded = "Il partner ha terminato la sessione.";
        t.badPairingToken =
            "Il servizio di directory ha inviato un token di abbinamento inutilizzabile.";
        t.reconnectCaption = "Ricollegare";
        t.closeWithSessions = "%1 sessione/i aperta/e. Terminarle tutte e chiudere il programma?";
        t.consentQuestion = "%1 (%2) chiede una sessione su questo computer. Consentirla?";
        t.allowCaption = "Consentire";
        t.passwordCaption = "Password di sessione: %1";
        t.denyCaption = "Rifiutare";
        t.sessionRunning = "Una sessione è in corso. Collegato: %1 (%2)";
        t.endSessionCaption = "Termina sessione";
    } else if (language == "HU") {
        t.userText = "Kérem, mondja meg a partnerének a kiírt számokat, ha csatlakozásra vár.";
        t.buttonCaption = "Csatlakozás...";
        t.adminPrefix = "Kérdezze meg a partnerétől a kapcsolódási számokat, majd nyomjon ";
        // Hungarian needs a suffix after the closing quote.
        t.adminEnding = "\"-t";
        t.exitWord = "Kilép";
        t.lengthError = "Hiba! A kapcsolódási szám hossza nem kilenc számjegy.";
        t.sessionEnded =
            "A kapcsolat véget ért. A partnere ugyanezzel a számmal újra csatlakozhat.";
        t.partnerEnded = "A partner befejezte a kapcsolatot.";
        t.badPairingToken = "A címtárszolgáltatás használhatatlan párosító tokent küldött.";
        t.reconnectCaption = "Újracsatlakozás";
        t.closeWithSessions = "%1 kapcsolat van nyitva. Mindet befejezi és kilép?";
        t.consentQuestion = "%1 (%2) kapcsolatot kér ehhez a számítógéphez. Engedélyezi?";
        t.allowCaption = "Engedélyez";
        t.passwordCaption = "Munkamenet-jelszó: %1";
        t.denyCaption = "Elutasít";
        t.sessionRunning = "Kapcsolat fut. Csatlakozott: %1 (%2)";
        t.endSessionCaption = "Kapcsolat befejezése";
    } else {
        t.userText =
            "Please tell your partner the displayed numbers if you are waiting for a connection.";
        t.buttonCaption = "Connect...";
        t.adminPrefix = "Ask your partner for the connection numbers, then press ";
        t.exitWord = "Exit";
        t.lengthError = "Error! The length of the connection number is not 9 characters.";
        t.sessionEnded = "The session ended. Your partner can connect again with the same number.";
        t.partnerEnded = "The partner ended the session.";
        t.badPairingToken = "The directory service sent an unusable pairing token.";
        t.reconnectCaption = "Reconnect";
        t.closeWithSessions = "%1 session(s) open. End them all and close the program?";
        t.consentQuestion = "%1 (%2) asks for a session on this computer. Allow it?";
        t.allowCaption = "Allow";
        t.passwordCaption = "Session password: %1";
        t.denyCaption = "Deny";
        t.sessionRunning = "A session runs. Connected: %1 (%2)";
        t.endSessionCaption = "End session";
    }
    return t;
}

// The alphabet has 31 characters, so bytes 0..247 (8 × 31) are used and 248..255 are skipped. For
// example, byte 100 gives 100 % 31 = 7, which is 'h'. Batches of 16 random bytes are drawn until
// eight characters are collected.
std::string makeSessionPassword() {
    static const char kAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
    constexpr unsigned kSize = sizeof kAlphabet - 1;
    std::string pw;
    while (pw.size() < 8) {
        // Bytes past the last whole multiple of the alphabet would favour its first letters.
        for (uint8_t b : randomBytes(16))
            if (b < 256 / kSize * kSize && pw.size() < 8) pw += kAlphabet[b % kSize];
    }
    return pw;
}

// Exactly nine ASCII digits are needed. Grouped input such as "123 456 789" must go through
// numberFromField first.
bool isConnectionNumber(const std::string& text) {
    return text.size() == 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The limits are 253 characters overall and 63 per label. A text with ':' must parse as an IPv6
// literal. Otherwise each dot-separated label must be non-empty, hold only letters, digits and
// '-', and not start or end with '-'. So "a..b", a trailing dot and "-x.com" are refused.
bool isRepeaterHost(const std::string& text) {
    if (text.empty() || text.size() > 253) return false;
    if (text.find(':') != std::string::npos) {
        in6_addr a6{};
        return inet_pton(AF_INET6, text.c_str(), &a6) == 1;
    }
    bool allNumeric = true;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string label =
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
            if (!ok) return false;
            if (!(c >= '0' && c <= '9')) allNumeric = false;
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (allNumeric) {
        // Digits and dots only: it must be a proper dotted IPv4 address.
        in_addr a4{};
        return inet_pton(AF_INET, text.c_str(), &a4) == 1;
    }
    return true;
}

// Needs a non-empty, even number of hex digits in either case, at most 65536 characters (32768
// bytes).
bool isKeyHex(const std::string& text) {
    if (text.empty() || text.size() % 2 != 0 || text.size() > 65536) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// "123-456 789" becomes "123456789". Other characters stay, so the result still needs
// isConnectionNumber.
QString numberFromField(const QString& text) {
    QString n = text;
    n.remove('-');
    n.remove(' ');
    return n;
}

// Keeps at most nine digits and groups them by three: "123456789" becomes "123 456 789" and
// "12345" becomes "123 45". The blank at 6 is inserted before the one at 3 so the later insert
// does not shift the earlier position.
QString formatConnectionNumber(const QString& text) {
    QString digits;
    for (QChar c : text)
        if (c >= '0' && c <= '9') digits += c;
    digits.truncate(9);
    if (digits.size() > 6) digits.insert(6, ' ');
    if (digits.size() > 3) digits.insert(3, ' ');
    return digits;
}

// The result is C256 for setting 256, for a repeater that is the service repeater, or for one that
// contains ownDomainSuffix. The suffix is searched in the upper-cased repeater, so it matches only
// when given in upper case. Settings 64, 8 and 4 are applied afterwards and win. For example,
// setting 64 with the service repeater gives C64. Any other setting gives C24bit.
ColorModel chooseColorModel(int colorSetting, const std::string& repeater,
                            const std::string& serviceRepeater,
                            const std::string& ownDomainSuffix) {
    ColorModel m = C24bit;
    std::string upper = repeater;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (colorSetting == 256)
        m = C256;
    else if ((!ownDomainSuffix.empty() && upper.find(ownDomainSuffix) != std::string::npos) ||
             repeater == serviceRepeater)
        m = C256;
    if (colorSetting == 64) m = C64;
    if (colorSetting == 8) m = C8;
    if (colorSetting == 4) m = C4;
    return m;
}

// The fields are the program version, the cleaned OS name and the cleaned computer name.
std::string userConnectLine(const std::string& os, const std::string& pcName) {
    return std::string("PELORIN_USER_CONNECT_REQ;") + kProgramVersion + ";" +
           dirproto::cleanField(os) + ";" + dirproto::cleanField(pcName);
}

// The third field is left empty between the version and the MAC address.
std::string adminConnectLine(const std::string& macAddr, const std::string& os) {
    return std::string("PELORIN_ADMIN_CONNECT_REQ;") + kProgramVersion + ";;" +
           dirproto::cleanField(macAddr) + ";" + dirproto::cleanField(os);
}

std::string adminRepeaterSetLine(const std::string& number, const std::string& repeater,
                                 const std::string& macAddr, const std::string& os,
                                 const std::string& pubKeyHex, const std::string& repeaterKey,
                                 const std::string& pcName) {
    using dirproto::cleanField;
    // Counting the keyword as field 1, the repeater key lands in field 8, the one loggableMessage
    // blanks. The empty fourth field keeps that position fixed.
    return "PELORIN_ADMIN_REPEATER_SET;" + cleanField(number) + ";" + cleanField(repeater) + ";;" +
           cleanField(macAddr) + ";" + cleanField(os) + ";" + cleanField(pubKeyHex) + ";" +
           cleanField(repeaterKey) + ";" + cleanField(pcName);
}

std::string userRepeaterLine(const std::string& number) {
    return "PELORIN_USER_REPEATER_REQ;" + number;
}

std::string idDelLine(const std::string& number) {
    return "PELORIN_ID_DEL;" + number;
}

// Partners at version 1.14 or later, as compared by dirproto::versionAtLeast, take the client key.
bool partnerTakesClientAuth(const std::string& partnerVersion) {
    return dirproto::versionAtLeast(partnerVersion, "1.14");
}

// The password is cleared; the session is identified by the repeater ID and the pairing token
// instead. An encoding of -1 keeps the existing encoding. Only qualities 0..9 are applied, and
// auto-scaling only ever sets scaleMode 2. An older partner leaves clientAuthPrivateKey as it was.
void fillIdConnection(ConnectionSettings& bean, const IdSessionParams& p) {
    bean.address = p.repeater;
    bean.port = kRepeaterViewerPort;
    bean.password.clear();
    bean.repeaterId = p.number;
    bean.pairingToken = p.pairingToken;
    bean.colorModel =
        chooseColorModel(p.colorSetting, p.repeater, p.serviceRepeater, p.ownDomainSuffix);
    if (p.encoding != -1) bean.encoding = p.encoding;
    if (p.quality >= 0 && p.quality <= 9) bean.jpegQuality = p.quality;
    if (p.autoScaling) bean.scaleMode = 2;
    bean.localInputEnabled = p.localInputEnabled;
    bean.secureVnc = true;
    if (partnerTakesClientAuth(p.partnerVersion)) bean.clientAuthPrivateKey = p.clientKeyHex;
}
