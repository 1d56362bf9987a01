#pragma once
// Small routines shared by the windows and the protocol code: message boxes that always run on
// the UI thread, number and text helpers, form placement, waits that keep the UI alive,
// clipboard, files and drives.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

class QClipboard;
class QWidget;

// Modal results of the confirmation boxes; mrNone when no box was shown.
enum ModalResult : int {
    mrCancel = 2,
    mrYes = 6,
    mrNo = 7,
    mrNoToAll = 13,
    mrYesToAll = 14,
    mrNone = -99,
};

// ---- process-wide values ----

// Set once the application starts to go down: boxes and toasts show nothing from then on.
bool appShuttingDown();
void setAppShuttingDown(bool down);

// Scale factor of the main window's canvas (Qt's device pixel ratio); 1.0 until start-up sets it.
double displayScale();
void setDisplayScale(double scale);

// How much taller the main window is than its designed 352 pixels, at least 1 and at most the
// display scale; some buttons and images grow by it. 1.0 until start-up sets it.
double uiFactor();
void setUiFactor(double factor);
double uiFactorFor(double clientHeight, double displayScale);

// Local time minus UTC in whole hours, halves rounded away from zero.
int utcOffsetHours();

// Number texts use a blank to group thousands and a comma before the decimals.
inline constexpr char16_t kThousandSeparator = u' ';
inline constexpr char16_t kDecimalSeparator = u',';

// ---- running code on the UI thread ----

bool isUiThread();
// Runs fn on the UI thread and waits for it (directly when already there). Gives up and returns
// false when there is no application or it shuts down meanwhile; fn must then not touch the
// caller's stack, so callers hand results back through shared state.
bool runOnUiThread(const std::function<void()>& fn);

// ---- message boxes, callable from any thread ----

// Yes/No; default button Yes when def == 1, No otherwise. mrYes, mrNo or mrNone.
int askYesNo(const QString& text, int def);
// Yes, No, Cancel, No to all, Yes to all; default as askYesNo.
int askYesNoAll(const QString& text, int def);
// Names, messages and paths from a peer or a user may hold "<" or "&": every label of window
// shows its text as it is, never as markup.
void showTextsPlain(QWidget* window);
// Information with OK; the second argument is accepted for the callers' sake and not used.
void showInfoBox(const QString& text, int unused = 0);
// Input box titled caption ("Question" when empty); on OK value := the field's text.
bool askForText(const QString& caption, const QString& prompt, QString& value);

// ---- numbers, sizes and text ----

QString formatByteSize(int decimals, uint64_t bytes);
QString formatNumber(bool grouped, int decimals, double value);
QString padZeros(const QString& text, int width);
int64_t roundHalfAway(double value);
int countChar(const QString& text, QChar c);
QString stripChars(const QString& text, const QString& chars);
QString digitsOnly(const QString& text, bool strict);
bool isNumber(const QString& text);
bool parseInt(const QString& text, int64_t& value);
QString nameInParentheses(const QString& text);
QString delimitedItem(const QString& text, QChar delimiter, int n);
int findPrefixIndex(const QString& prefix, const QStringList& list, int start);
QString bytesToHex(const QByteArray& bytes, bool spaced);
QByteArray HexToBytes(const QString& text, int stride);

// ---- files, paths and drives ----

// Appends the platform's path separator unless the path is empty or already ends with one.
QString includeBackslash(const QString& path);
// The part after the last "\", "/" or ":".
QString fileNameOfPath(const QString& path);
struct FileSizeAndDate {
    int64_t size = -1;  // -1 when the file does not exist
    QDateTime time;     // invalid when the file does not exist
};
FileSizeAndDate fileSizeAndDate(const QString& file);
int64_t fileSizeOf(const QString& file);
QString driveTypeName(const QString& rootPath);
QString commonAppDataDir();

// ---- windows, waiting and time ----

void centerForm(QWidget* form);
void showInTaskbar(QWidget* form);
void hideApplicationWindow();
void setWindowIconFromFile(QWidget* form, const QString& iconFile);
int showModalForm(QWidget* form);
// Pumps UI events in 25 ms steps until at least ms milliseconds have passed.
void processEventsFor(int ms);
void waitHalfSeconds(int n);
void terminateApp();
// Both give UTC date-times.
QDateTime unixToDateTime(int64_t seconds);
QDateTime nowUtc();
bool openWithShell(const QString& fileOrAddress);

// ---- clipboard ----

bool clipboardService(QClipboard*& service);
// Safe from any thread: a worker's text is handed to the UI thread without waiting.
void setSystemClipboardText(const QString& text);
QString systemClipboardText();
