/*
 * Process-wide UI helpers. Three atomics hold the shutdown flag, display scale and UI factor, and
 * any thread may read them. runOnUiThread is the path for work that crosses threads: it queues a
 * closure on the application object and polls a semaphore. The boxes, the input dialog and
 * clipboard reading each let that closure write into shared state and return whatever that state
 * holds when the wait ends. formatFixed sits under formatNumber and formatByteSize and applies the
 * blank thousands separator and the comma decimal separator. The remaining routines are
 * independent text, file, drive, window and clock helpers.
 */
#include "ui/UiUtils.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSemaphore>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QThread>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "common/Log.h"

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif

namespace {
std::atomic<bool> gShuttingDown{false};
std::atomic<double> gDisplayScale{1.0};
std::atomic<double> gUiFactor{1.0};
}  // namespace

bool appShuttingDown() {
    // Also true once Qt itself reports that it is closing down, even if setAppShuttingDown was
    // never called.
    return gShuttingDown.load() || QCoreApplication::closingDown();
}
void setAppShuttingDown(bool down) {
    gShuttingDown = down;
}

double displayScale() {
    return gDisplayScale.load();
}
void setDisplayScale(double scale) {
    // A zero, negative or NaN scale fails the test and falls back to 1.0.
    gDisplayScale = scale > 0 ? scale : 1.0;
}

double uiFactor() {
    return gUiFactor.load();
}
void setUiFactor(double factor) {
    gUiFactor = factor > 0 ? factor : 1.0;
}
// The cap is applied after the floor, so a display scale below 1 wins. Example: height 704 at
// scale 1.5 gives 704/352 = 2, which is capped to 1.5. Height 300 gives about 0.85, which is
// raised to 1.
double uiFactorFor(double clientHeight, double displayScale) {
    double f = clientHeight / 352.0;
    if (f < 1) f = 1;
    if (f > displayScale) f = displayScale;
    return f;
}

int utcOffsetHours() {
    // Worked out once, on the first call, and kept for the rest of the process. Example: an offset
    // of +5:30 gives 330 minutes, then 5.5, which rounds to 6. An offset of -3:30 gives -4.
    static const int hours = [] {
        double minutes = QDateTime::currentDateTime().offsetFromUtc() / 60.0;
        return int(roundHalfAway(minutes / 60.0));
    }();
    return hours;
}

// ---------------------------------------------------------------------------------------------
// UI thread

bool isUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool runOnUiThread(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    // Already on the UI thread, so fn is called directly. Queuing it and waiting would block the
    // very thread that has to run it.
    if (QThread::currentThread() == app->thread()) {
        fn();
        return true;
    }
    // Not a BlockingQueuedConnection: a worker blocked in a box must be able to give up when the
    // application goes down, or a shutdown that waits for that worker would hang.
    struct Done {
        explicit Done(std::shared_ptr<QSemaphore> s) : sem(std::move(s)) {}
        Done(const Done&) = delete;
        Done& operator=(const Done&) = delete;
        // Done is alive as long as the queued lambda holds its copy of the pointer. The release
        // therefore happens after fn has run and the lambda is destroyed, or when the queued call
        // is discarded without running.
        ~Done() { sem->release(); }  // also when the call is dropped unrun
        std::shared_ptr<QSemaphore> sem;
    };
    auto sem = std::make_shared<QSemaphore>();
    // ran tells those two cases apart, because the semaphore is released in both.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<Done>(sem);
    QMetaObject::invokeMethod(
        app,
        [fn, ran, done]() {
            fn();
            *ran = true;
        },
        Qt::QueuedConnection);
    // Drops the caller's own reference, so only the lambda keeps Done alive. If this reference
    // stayed, the semaphore would never be released and the loop below would only end on shutdown.
    done.reset();
    // Waits in 50 ms slices so that a shutdown raised meanwhile ends the wait. fn may then still
    // run later, which is why it must write only to shared state.
    while (!sem->tryAcquire(1, 50)) {
        if (appShuttingDown()) return false;
    }
    // False when the queued call was dropped without running.
    return ran->load();
}

// ---------------------------------------------------------------------------------------------
// Message boxes

namespace {
// Maps the QMessageBox standard buttons to ModalResult values. Any other value becomes mrNone.
int resultOf(int button) {
    switch (button) {
        case QMessageBox::Yes:
            return mrYes;
        case QMessageBox::No:
            return mrNo;
        case QMessageBox::Cancel:
            return mrCancel;
        case QMessageBox::NoToAll:
            return mrNoToAll;
        case QMessageBox::YesToAll:
            return mrYesToAll;
        default:
            return mrNone;
    }
}

int askOnUiThread(const QString& text, int def, bool all) {
    // The result stays mrNone if shutdown has begun, or if the wait ends before the box is
    // answered.
    if (appShuttingDown()) return mrNone;
    auto result = std::make_shared<int>(mrNone);
    runOnUiThread([result, text, def, all]() {
        // Checked again because shutdown may have started while the call was queued.
        if (appShuttingDown()) return;
        QMessageBox box;
        box.setIcon(QMessageBox::Question);
        box.setTextFormat(Qt::PlainText);
        box.setText(text);
        QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
        if (all) buttons |= QMessageBox::Cancel | QMessageBox::NoToAll | QMessageBox::YesToAll;
        box.setStandardButtons(buttons);
        // Only def == 1 makes Yes the default. Any other value, 0 or 2 included, makes No the
        // default.
        box.setDefaultButton(def == 1 ? QMessageBox::Yes : QMessageBox::No);
        // Escape means Cancel when the five-button set is shown, and No otherwise.
        box.setEscapeButton(all ? QMessageBox::Cancel : QMessageBox::No);
        int r = resultOf(box.exec());
        // Closed some other way: the escape button's answer.
        if (r == mrNone) r = all ? mrCancel : mrNo;
        *result = r;
    });
    return *result;
}
}  // namespace

int askYesNo(const QString& text, int def) {
    return askOnUiThread(text, def, false);
}

int askYesNoAll(const QString& text, int def) {
    return askOnUiThread(text, def, true);
}

void showTextsPlain(QWidget* window) {
    // Only labels that exist at the time of the call are switched. Labels added later keep their
    // own text format.
    for (QLabel* l : window->findChildren<QLabel*>()) l->setTextFormat(Qt::PlainText);
}

void showInfoBox(const QString& text, int) {
    if (appShuttingDown()) return;
    // Blocks until OK is pressed, unless the wait gives up on shutdown.
    runOnUiThread([text]() {
        if (appShuttingDown()) return;
        QMessageBox box;
        box.setIcon(QMessageBox::Information);
        box.setTextFormat(Qt::PlainText);
        box.setText(text);
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
    });
}

bool askForText(const QString& caption, const QString& prompt, QString& value) {
    if (appShuttingDown()) return false;
    struct Answer {
        bool ok = false;
        QString text;
    };
    auto answer = std::make_shared<Answer>();
    // value is copied so that the UI-thread lambda never reads the caller's reference, which may
    // be gone if the wait gives up.
    const QString start = value;
    runOnUiThread([answer, caption, prompt, start]() {
        if (appShuttingDown()) return;
        QInputDialog dlg;
        dlg.setWindowTitle(caption.isEmpty() ? QStringLiteral("Question") : caption);
        dlg.setLabelText(prompt);
        // Keeps a prompt that holds "<" or "&" from being read as markup.
        showTextsPlain(&dlg);
        dlg.setTextValue(start);
        if (dlg.exec() == QDialog::Accepted) {
            answer->ok = true;
            answer->text = dlg.textValue();
        }
    });
    // value changes only on OK. Cancel, a shutdown or a dropped call leave it as it was.
    if (answer->ok) value = answer->text;
    return answer->ok;
}

// ---------------------------------------------------------------------------------------------
// Numbers and text

namespace {
// Puts a separator before each position where the number of remaining characters is a multiple of
// three: "1234567" becomes "1 234 567". The input must be bare digits, so formatFixed adds any
// minus sign afterwards.
QString groupThousands(const QString& digits) {
    QString out;
    int n = int(digits.size());
    for (int i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out += QChar(kThousandSeparator);
        out += digits[i];
    }
    return out;
}

// Fixed-point text with halves rounded away from zero and the process separators.
QString formatFixed(long double value, int decimals, bool grouped) {
    // NaN and the infinities get fixed texts before any arithmetic.
    if (std::isnan(value)) return QStringLiteral("NAN");
    if (std::isinf(value)) return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    // Decimals are clamped to 0..18, so 10^decimals stays within long double range.
    decimals = std::clamp(decimals, 0, 18);
    bool negative = value < 0;
    long double scaled = std::fabs(value) * std::pow(10.0L, decimals);
    QString digits;
    // Below 9e18 the scaled magnitude fits in an unsigned 64-bit integer. Adding 0.5 before the
    // floor rounds halves away from zero. Example: 1.125 with 2 decimals gives 112.5, then 113,
    // then "1,13".
    if (scaled < 9.0e18L) {
        auto r = static_cast<unsigned long long>(std::floor(scaled + 0.5L));
        digits = QString::number(r);
        // A value that rounds to zero loses its sign, so -0.001 with 2 decimals gives "0,00".
        if (r == 0) negative = false;
    } else {
        // Beyond 64-bit integers the last digits carry no precision anyway.
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.0Lf", scaled);
        digits = QString::fromLatin1(buf);
    }
    while (digits.size() < decimals + 1) digits.prepend(QLatin1Char('0'));
    QString intPart = digits.left(digits.size() - decimals);
    QString frac = digits.right(decimals);
    QString out = grouped ? groupThousands(intPart) : intPart;
    if (decimals > 0) out += QChar(kDecimalSeparator) + frac;
    if (negative) out.prepend(QLatin1Char('-'));
    return out;
}
}  // namespace

// Divides by 1024 until the value is below 1024, counting the unit index as it goes. Plain bytes
// get no decimals. Example: 1536 bytes with 2 decimals gives 1.5, then "1,50", then "1,5 KB". 2048
// bytes gives "2,00", then "2 KB".
QString formatByteSize(int decimals, uint64_t bytes) {
    static const char* const units[] = {"Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    long double value = static_cast<long double>(bytes);
    int i = 0;
    while (value >= 1024) {
        value /= 1024;
        ++i;
        if (i > 8) return {};
    }
    QString num = formatFixed(value, i > 0 ? decimals : 0, false);
    // bytes >= 1024 is the same case as i > 0, the only case formatted with decimals. Trailing
    // zeros are trimmed, then a separator left bare.
    if (bytes >= 1024 && num.contains(QChar(kDecimalSeparator))) {
        while (num.endsWith(QLatin1Char('0'))) num.chop(1);
        if (num.endsWith(QChar(kDecimalSeparator))) num.chop(1);
    }
    return num + QLatin1Char(' ') + QLatin1String(units[i]);
}

QString formatNumber(bool grouped, int decimals, double value) {
    return formatFixed(value, decimals, grouped);
}

// Blanks turn into zeros first, then zeros are prepended up to width. Longer text is never cut: "
// 7" with width 4 gives "07", then "0007".
QString padZeros(const QString& text, int width) {
    QString s = text;
    s.replace(QLatin1Char(' '), QLatin1Char('0'));
    while (s.size() < width) s.prepend(QLatin1Char('0'));
    return s;
}

// llround rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int64_t roundHalfAway(double value) {
    // Out-of-range values clamp instead of being undefined.
    if (std::isnan(value)) return 0;
    // 9223372036854775807.0 is 2^63 as a double, so these two tests catch every value llround
    // cannot represent. NaN returns 0.
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return std::llround(value);
}

int countChar(const QString& text, QChar c) {
    return int(text.count(c));
}

QString stripChars(const QString& text, const QString& chars) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        if (!chars.contains(c)) out += c;
    return out;
}

// strict keeps only the ASCII digits 0-9. Otherwise comma, dot and minus survive as well.
QString digitsOnly(const QString& text, bool strict) {
    QString out;
    for (QChar c : text) {
        if ((c >= u'0' && c <= u'9') || (!strict && (c == u',' || c == u'.' || c == u'-')))
            out += c;
    }
    return out;
}

bool isNumber(const QString& text) {
    if (text.isEmpty() || text.count(QLatin1Char('.')) > 1) return false;
    for (QChar c : text)
        if (!QStringLiteral("0123456789,.-").contains(c)) return false;
    // A lone comma is read as the decimal separator.
    QString s = text;
    // With no dot, every comma becomes a dot, so "1,5" passes and "1,2,3" becomes "1.2.3" and
    // fails.
    if (!s.contains(QLatin1Char('.'))) s.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    s.toDouble(&ok);
    return ok;
}

// Removes the blank thousands separator, then parses in base 10: "1 234" gives 1234. On failure or
// overflow, value is set to 0 and the result is false.
bool parseInt(const QString& text, int64_t& value) {
    QString s = text;
    s.remove(QChar(kThousandSeparator));
    bool ok = false;
    qlonglong v = s.toLongLong(&ok);
    value = ok ? v : 0;
    return ok;
}

// Takes the text between the last ")" and the nearest "(" before it. With no ")" the text runs to
// the end, and with no "(" it starts at the beginning. "host (PC1)" gives "PC1", and "abc" gives
// "abc".
QString nameInParentheses(const QString& text) {
    qsizetype end = text.lastIndexOf(QLatin1Char(')'));
    if (end < 0) end = text.size();
    qsizetype open = end > 0 ? text.lastIndexOf(QLatin1Char('('), end - 1) : -1;
    qsizetype start = open >= 0 ? open + 1 : 0;
    return text.mid(start, end - start);
}

// n is 1-based. Example: x,"a,""b""",y with n = 2 gives a,"b".
QString delimitedItem(const QString& text, QChar delimiter, int n) {
    // Strict splitting; a double-quoted item may hold the delimiter, "" inside it is one quote.
    QStringList items;
    const qsizetype len = text.size();
    qsizetype p = 0;
    while (p < len) {
        QString item;
        if (text[p] == u'"') {
            ++p;
            while (p < len) {
                if (text[p] == u'"') {
                    if (p + 1 < len && text[p + 1] == u'"') {
                        item += u'"';
                        p += 2;
                        continue;
                    }
                    // Text after a closing quote that is not a delimiter starts a new item: "a"b,c
                    // gives a, b and c.
                    ++p;
                    break;
                }
                item += text[p++];
            }
        } else {
            qsizetype s = p;
            while (p < len && text[p] != delimiter) ++p;
            item = text.mid(s, p - s);
        }
        items << item;
        if (p < len && text[p] == delimiter) {
            // A delimiter at the very end adds an empty last item, so "a,b," has three items. A
            // leading delimiter likewise yields an empty first item.
            if (p + 1 == len) items << QString();
            ++p;
        }
    }
    // Empty text has no items. Any n outside 1..count returns an empty string, which cannot be
    // told apart from an empty item.
    if (n < 1 || n > items.size()) return {};
    return items[n - 1];
}

int findPrefixIndex(const QString& prefix, const QStringList& list, int start) {
    // A negative start counts as 0. The match is case-insensitive, and an empty prefix matches the
    // first item looked at.
    for (int i = std::max(start, 0); i < list.size(); ++i)
        if (list[i].startsWith(prefix, Qt::CaseInsensitive)) return i;
    return -1;
}

// Lowercase, two characters per byte. With spaced, a blank follows every pair, the last one
// included: {0x0a, 0xff} gives "0a ff ".
QString bytesToHex(const QByteArray& bytes, bool spaced) {
    QString out;
    static const char digits[] = "0123456789abcdef";
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        out += QLatin1Char(digits[b >> 4]);
        out += QLatin1Char(digits[b & 15]);
        if (spaced) out += QLatin1Char(' ');
    }
    return out;
}

QByteArray HexToBytes(const QString& text, int stride) {
    QByteArray out;
    if (stride <= 0) return out;
    // Reads fixed slices of stride characters, each trimmed and parsed as hex, and ignores a
    // trailing partial slice. Stride 3 fits the spaced output of bytesToHex. "0a ff" with stride 3
    // yields only 0x0a.
    const qsizetype count = text.size() / stride;
    out.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        QString group = text.mid(i * stride, stride).trimmed();
        bool ok = false;
        uint v = group.toUInt(&ok, 16);
        // One bad slice, or a value above 255, discards the bytes already read and returns an
        // empty array.
        if (!ok || v > 255) {
            logLine('e', "Main", "invalid hexadecimal text");
            return {};
        }
        out += char(v);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Files, paths and drives

QString includeBackslash(const QString& path) {
    // "/" is accepted too, since Qt paths may use it on any platform. Empty text stays empty.
    if (path.isEmpty() || path.endsWith(QDir::separator()) || path.endsWith(QLatin1Char('/')))
        return path;
    return path + QDir::separator();
}

// Scans back to the last "\", "/" or ":". "C:\dir\a.txt" and "C:a.txt" both give "a.txt", and a
// path ending in a separator gives "".
QString fileNameOfPath(const QString& path) {
    qsizetype i = path.size();
    while (i > 0) {
        QChar c = path[i - 1];
        if (c == u'\\' || c == u'/' || c == u':') break;
        --i;
    }
    return path.mid(i);
}

FileSizeAndDate fileSizeAndDate(const QString& file) {
    FileSizeAndDate r;
    QFileInfo fi(file);
    // A directory is treated like a missing file: size -1 and an invalid time.
    if (!fi.exists() || !fi.isFile()) return r;
    r.size = fi.size();
    r.time = fi.lastModified();
    return r;
}

int64_t fileSizeOf(const QString& file) {
    QFileInfo fi(file);
    // Returns 0 for a missing file or a directory, so here an empty file and a missing one look
    // the same.
    return fi.exists() && fi.isFile() ? fi.size() : 0;
}

QString driveTypeName(const QString& rootPath) {
#ifdef _WIN32
    switch (GetDriveTypeW(reinterpret_cast<LPCWSTR>(rootPath.utf16()))) {
        case DRIVE_NO_ROOT_DIR:
            return QStringLiteral("Invalid Drive");
        case DRIVE_REMOVABLE:
            return QStringLiteral("Removable Drive");
        case DRIVE_FIXED:
            return QStringLiteral("Local Drive");
        case DRIVE_REMOTE:
            return QStringLiteral("Network Drive");
        case DRIVE_CDROM:
            return QStringLiteral("CD-ROM");
        case DRIVE_RAMDISK:
            return QStringLiteral("RAM Drive");
        default:
            return QStringLiteral("Unknown Drive");
    }
#else
    // A "drive" here is a mount point.
    QStorageInfo info(rootPath);
    // Only an actual mount root counts. "/home" on the root filesystem gives "Invalid Drive",
    // because its mount root is "/".
    if (rootPath.isEmpty() || !info.isValid() ||
        QDir(info.rootPath()).canonicalPath() != QDir(rootPath).canonicalPath())
        return QStringLiteral("Invalid Drive");
    // Tested in order: network filesystem types, optical media, RAM filesystems, then the kernel's
    // removable flag, and otherwise a local drive.
    const QByteArray fs = info.fileSystemType().toLower();
    const QByteArray dev = info.device();
    static const QList<QByteArray> network = {"nfs",   "nfs4",      "cifs",       "smbfs", "smb3",
                                              "9p",    "afs",       "fuse.sshfs", "sshfs", "ncpfs",
                                              "davfs", "glusterfs", "ceph"};
    if (network.contains(fs)) return QStringLiteral("Network Drive");
    if (fs == "iso9660" || fs == "udf" || dev.startsWith("/dev/sr"))
        return QStringLiteral("CD-ROM");
    if (fs == "tmpfs" || fs == "ramfs") return QStringLiteral("RAM Drive");
    if (dev.startsWith("/dev/")) {
        // /sys/block/<disk>/removable, for partitions the parent disk's entry.
        QString name = QFileInfo(QString::fromLocal8Bit(dev)).fileName();
        QString path = QStringLiteral("/sys/class/block/%1").arg(name);
        QFileInfo link(path);
        // For a partition, the /sys/class/block entry is a link into the parent disk's directory.
        // The second candidate reaches the removable file one level above it. The first file that
        // opens decides, and if none opens the result is a local drive.
        QString disk = link.exists() ? QFileInfo(link.canonicalFilePath()).fileName() : name;
        for (const QString& candidate :
             {QStringLiteral("/sys/class/block/%1/removable").arg(disk),
              QStringLiteral("%1/../removable").arg(link.canonicalFilePath())}) {
            QFile f(candidate);
            if (f.open(QIODevice::ReadOnly)) {
                if (f.readAll().trimmed() == "1") return QStringLiteral("Removable Drive");
                break;
            }
        }
    }
    return QStringLiteral("Local Drive");
#endif
}

QString commonAppDataDir() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, buf)))
        return includeBackslash(QString::fromWCharArray(buf));
    return {};
#else
    // The machine-wide configuration folder (XDG_CONFIG_DIRS, usually /etc/xdg).
    QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    // With more than one configuration location, the last one is taken. Otherwise /etc/xdg is
    // used.
    QString dir = dirs.size() > 1 ? dirs.last() : QStringLiteral("/etc/xdg");
    return includeBackslash(dir);
#endif
}

// ---------------------------------------------------------------------------------------------
// Windows, waiting and time

void centerForm(QWidget* form) {
    if (!form) return;
    QScreen* screen = form->screen() ? form->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // Qt measures the work area and the form in the same device-independent pixels, so the
    // display scale is already accounted for.
    QRect area = screen->availableGeometry();
    // A visible form is measured with its frame, so the decorations are centred too. A hidden form
    // has no frame yet, so its own size is used.
    QSize size = form->isVisible() ? form->frameGeometry().size() : form->size();
    form->move(area.left() + (area.width() - size.width()) / 2,
               area.top() + (area.height() - size.height()) / 2);
}

void showInTaskbar(QWidget* form) {
    if (!form) return;
    Qt::WindowFlags flags = form->windowFlags();
    // Qt::Tool holds the Window bit: clearing all of its bits would turn the form into a child
    // widget drawn inside its owner.
    const Qt::WindowFlags type = flags & Qt::WindowType_Mask;
    // Tool windows and widgets that are not windows become plain Qt::Window. Dialogs and other
    // window types keep their type.
    if (type == Qt::Tool || !(type & Qt::Window))
        flags = (flags & ~Qt::WindowType_Mask) | Qt::Window;
    // setWindowFlags is called only when the flags change, because Qt hides a widget whose flags
    // are set, and it then needs show() again.
    if (flags != form->windowFlags()) form->setWindowFlags(flags);
#ifdef _WIN32
    HWND h = reinterpret_cast<HWND>(form->winId());
    // winId creates the native handle if there is none yet. WS_EX_APPWINDOW asks Windows for a
    // taskbar button.
    SetWindowLongPtrW(h, GWL_EXSTYLE, GetWindowLongPtrW(h, GWL_EXSTYLE) | WS_EX_APPWINDOW);
#endif
}

void hideApplicationWindow() {
    // Qt keeps no hidden application window with a task-bar button: nothing to hide.
}

void setWindowIconFromFile(QWidget* form, const QString& iconFile) {
    if (!form || !QFileInfo::exists(iconFile)) return;
    QIcon icon(iconFile);
    if (!icon.isNull()) form->setWindowIcon(icon);
}

namespace {
class HideWatcher : public QObject {
public:
    explicit HideWatcher(QEventLoop* loop) : loop_(loop) {}
    // Ends the local loop when the form hides or closes. Returning false still lets the form
    // handle the event.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Hide || e->type() == QEvent::Close) loop_->quit();
        return false;
    }

private:
    QEventLoop* loop_;
};
}  // namespace

int showModalForm(QWidget* form) {
    if (!form) return 0;
    // A QDialog runs its own exec and returns that result. Any other widget gets an
    // application-modal local loop and 0.
    if (auto* dlg = qobject_cast<QDialog*>(form)) return dlg->exec();
    // The guard lets the filter be removed only if the form still exists. The destroyed connection
    // ends the loop when the form is deleted while it is shown.
    QPointer<QWidget> guard(form);
    QEventLoop loop;
    HideWatcher watcher(&loop);
    form->installEventFilter(&watcher);
    QObject::connect(form, &QObject::destroyed, &loop, &QEventLoop::quit);
    form->setWindowModality(Qt::ApplicationModal);
    form->show();
    // The loop is skipped if show() left the form hidden, because nothing would ever quit it.
    if (form->isVisible()) loop.exec(QEventLoop::DialogExec);
    if (guard) guard->removeEventFilter(&watcher);
    return 0;
}

void processEventsFor(int ms) {
    QElapsedTimer clock;  // monotonic
    clock.start();
    // Events are processed at least once, even for ms <= 0. Each sleep lasts at most 25 ms and
    // never runs past the deadline.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        qint64 left = ms - clock.elapsed();
        if (left <= 0) break;
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(25, left)));
    } while (clock.elapsed() < ms);
}

void waitHalfSeconds(int n) {
    // Example: n = 4 waits 2000 ms.
    processEventsFor(n * 500);
}

void terminateApp() {
    // The flag is set first so that boxes and waits see the shutdown at once. quit is queued so
    // that it runs from the event loop, even when called from a worker.
    setAppShuttingDown(true);
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

QDateTime unixToDateTime(int64_t seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

QDateTime nowUtc() {
    // Local wall-clock time less the whole-hour offset, like every other UTC time we show.
    QDateTime local = QDateTime::currentDateTime();
    // The local date and time are relabelled as UTC and then shifted by the whole-hour offset.
    // Example: 14:00 local at +5:30 uses 6 hours and gives 08:00, not 08:30.
    QDateTime t(local.date(), local.time(), Qt::UTC);
    return t.addSecs(-3600LL * utcOffsetHours());
}

bool openWithShell(const QString& fileOrAddress) {
    // An existing path becomes a file URL. Any other text is read as an address, the way a
    // browser's address bar would read it.
    QUrl url = QFileInfo::exists(fileOrAddress) ? QUrl::fromLocalFile(fileOrAddress)
                                                : QUrl::fromUserInput(fileOrAddress);
    return QDesktopServices::openUrl(url);
}

// ---------------------------------------------------------------------------------------------
// Clipboard

bool clipboardService(QClipboard*& service) {
    // Null unless the application is a QGuiApplication, because the clipboard needs one.
    service = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                  ? QGuiApplication::clipboard()
                  : nullptr;
    return service != nullptr;
}

void setSystemClipboardText(const QString& text) {
    auto put = [text]() {
        QClipboard* cb = nullptr;
        if (clipboardService(cb)) cb->setText(text);
    };
    // A worker queues the write and returns at once, with the text captured by value. Without an
    // application instance, nothing happens.
    if (isUiThread()) {
        put();
    } else if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, put, Qt::QueuedConnection);
    }
}

QString systemClipboardText() {
    auto text = std::make_shared<QString>();
    // Returns an empty string when there is no GUI application, or when the wait gives up on
    // shutdown.
    runOnUiThread([text]() {
        QClipboard* cb = nullptr;
        if (clipboardService(cb)) *text = cb->text();
    });
    return *text;
}
