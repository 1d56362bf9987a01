// Message boxes across threads, the toast, number and text routines, waits and the clipboard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "ui/Toast.h"
#include "ui/UiUtils.h"

namespace {

// Prefers the active modal widget; otherwise it scans visible top-level widgets for a message box
// or input dialog. It returns null when there is none, and the watcher then simply tries again on
// its next tick.
QWidget* findDialog() {
    if (QWidget* w = QApplication::activeModalWidget()) return w;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && (qobject_cast<QMessageBox*>(w) || qobject_cast<QInputDialog*>(w)))
            return w;
    return nullptr;
}

// Watches for a dialog from a timer on the UI thread (which keeps running inside the dialog's
// own event loop) and hands it to `act` once.
class DialogWatcher {
public:
    // Polls every 10 ms. Each tick that finds a dialog raises seen and records whether both the
    // timer and the dialog run on the application thread. act returns true to stop polling, or
    // false to keep going, in which case seen grows on every later tick as well.
    explicit DialogWatcher(std::function<bool(QWidget*)> act) : act_(std::move(act)) {
        timer_.setInterval(10);
        // timer_ is declared after act_, so it is destroyed first and no tick can reach act_ once
        // act_ is gone.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* w = findDialog();
            if (!w) return;
            ++seen;
            seenOnUiThread =
                QThread::currentThread() == qApp->thread() && w->thread() == qApp->thread();
            if (act_(w)) timer_.stop();
        });
        timer_.start();
    }
    // Counts ticks that found a dialog, not distinct dialogs.
    int seen = 0;
    bool seenOnUiThread = false;

private:
    std::function<bool(QWidget*)> act_;
    QTimer timer_;
};

// Runs fn on a worker thread and keeps the UI thread's events flowing until it is done.
void runOnWorker(const std::function<void()>& fn) {
    // done is atomic because the worker writes it while the UI thread reads it. qWaitFor keeps
    // processing events, so work the worker hands to the UI thread, such as showing a box, can run
    // during the wait.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done = true;
    });
    bool finished = QTest::qWaitFor([&] { return done.load(); }, 30000);
    // The worker is joined before the assert, because an ASSERT returns early and a still-joinable
    // std::thread would call std::terminate when destroyed.
    worker.join();
    ASSERT_TRUE(finished);
}

// Clears the shutdown flag when the test's scope ends, even after an early ASSERT return, so later
// tests start with the flag off.
struct ShutdownGuard {
    ~ShutdownGuard() { setAppShuttingDown(false); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct BoxCase {
    const char* name;
    bool all;
    // Default index passed to the ask routine; in the cases 1 makes Yes the default button and 0
    // or 2 make No the default.
    int def;
    QMessageBox::StandardButton click;
    int expected;
    // all picks askYesNoAll over askYesNo, click is the button pressed, expected is the return
    // value, and expectedDefault is the box's default button.
    QMessageBox::StandardButton expectedDefault;
};

// gtest prints a parameter through this, so failures show the case name instead of raw bytes.
void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << c.name;
}

class MessageBoxFromWorker : public ::testing::TestWithParam<BoxCase> {};

// Runs the question from a worker thread and checks that exactly one box appeared on the UI
// thread, with the right text, buttons and default, and that the pressed button comes back as the
// result.
TEST_P(MessageBoxFromWorker, ShowsOnUiThreadAndReturnsTheButton) {
    const BoxCase c = GetParam();
    QString text;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QMessageBox::StandardButtons buttons;
    DialogWatcher watcher([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) return false;
        text = box->text();
        buttons = box->standardButtons();
        // Maps the default push button back to its standard button enum, so it can be compared
        // with expectedDefault.
        defaultButton = box->standardButton(box->defaultButton());
        box->button(c.click)->click();
        return true;
    });
    int result = 0;
    runOnWorker([&] {
        result = c.all ? askYesNoAll(QStringLiteral("Overwrite?"), c.def)
                       : askYesNo(QStringLiteral("Overwrite?"), c.def);
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(watcher.seen, 1);
    EXPECT_TRUE(watcher.seenOnUiThread);
    EXPECT_EQ(text, QStringLiteral("Overwrite?"));
    EXPECT_EQ(defaultButton, c.expectedDefault);
    QMessageBox::StandardButtons want = QMessageBox::Yes | QMessageBox::No;
    // The yes/no-to-all form adds three buttons to the plain Yes and No: Cancel, NoToAll and
    // YesToAll.
    if (c.all) want |= QMessageBox::Cancel | QMessageBox::NoToAll | QMessageBox::YesToAll;
    EXPECT_EQ(buttons, want);
}

// The generator names each instance after its case, for example all_cancel.
INSTANTIATE_TEST_SUITE_P(
    Buttons, MessageBoxFromWorker,
    ::testing::Values(
        BoxCase{"kerd_yes", false, 1, QMessageBox::Yes, mrYes, QMessageBox::Yes},
        BoxCase{"kerd_no_default_no", false, 0, QMessageBox::No, mrNo, QMessageBox::No},
        BoxCase{"kerd_yes_default_no", false, 2, QMessageBox::Yes, mrYes, QMessageBox::No},
        BoxCase{"all_cancel", true, 1, QMessageBox::Cancel, mrCancel, QMessageBox::Yes},
        BoxCase{"all_no_to_all", true, 0, QMessageBox::NoToAll, mrNoToAll, QMessageBox::No},
        BoxCase{"all_yes_to_all", true, 1, QMessageBox::YesToAll, mrYesToAll, QMessageBox::Yes},
        BoxCase{"all_no", true, 1, QMessageBox::No, mrNo, QMessageBox::Yes}),
    [](const auto& info) { return std::string(info.param.name); });

// Called on the UI thread, askYesNo shows the box itself. The watcher's timer still fires because
// the modal box runs its own event loop.
TEST(MessageBox, OnTheUiThreadRunsDirectly) {
    DialogWatcher watcher([](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) return false;
        box->button(QMessageBox::No)->click();
        return true;
    });
    EXPECT_EQ(askYesNo(QStringLiteral("Sure?"), 1), mrNo);
    EXPECT_EQ(watcher.seen, 1);
}

// The worker's call to showInfoBox returns only once Ok has been clicked on the UI thread.
TEST(MessageBox, InfoFromWorkerWaitsForOk) {
    QString text;
    DialogWatcher watcher([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) return false;
        text = box->text();
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    runOnWorker([] { showInfoBox(QStringLiteral("Done."), 0); });
    EXPECT_EQ(watcher.seen, 1);
    EXPECT_EQ(text, QStringLiteral("Done."));
}

// An empty caption gives the title "Question". Accepting writes the edited text into value and
// returns true; rejecting returns false and leaves value as it was.
TEST(MessageBox, InputBoxTitleValueAndAnswer) {
    struct Case {
        QString caption;
        QString title;
        bool accept;
    };
    for (const Case& c : {Case{QString(), QStringLiteral("Question"), true},
                          Case{QStringLiteral("Rename"), QStringLiteral("Rename"), false}}) {
        QString title, label, prefilled;
        DialogWatcher watcher([&](QWidget* w) {
            auto* dlg = qobject_cast<QInputDialog*>(w);
            if (!dlg) return false;
            title = dlg->windowTitle();
            label = dlg->labelText();
            prefilled = dlg->textValue();
            dlg->setTextValue(QStringLiteral("new name"));
            c.accept ? dlg->accept() : dlg->reject();
            return true;
        });
        QString value = QStringLiteral("old name");
        bool ok = false;
        runOnWorker([&] { ok = askForText(c.caption, QStringLiteral("New NAME :"), value); });
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(label, QStringLiteral("New NAME :"));
        EXPECT_EQ(prefilled, QStringLiteral("old name"));
        EXPECT_EQ(ok, c.accept);
        EXPECT_EQ(value, c.accept ? QStringLiteral("new name") : QStringLiteral("old name"));
    }
}

// With the shutdown flag on, every box routine returns at once without showing anything: the ask
// routines give mrNone and askForText gives false with value untouched. This holds on a worker and
// on the UI thread alike.
TEST(MessageBox, NothingShownDuringShutdown) {
    ShutdownGuard guard;
    DialogWatcher watcher([](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) box->close();
        if (auto* dlg = qobject_cast<QInputDialog*>(w)) dlg->reject();
        // The watcher closes or rejects anything that does appear, so a failure cannot hang the
        // test. It returns false so it keeps watching for the whole run, and seen must stay 0.
        return false;
    });
    setAppShuttingDown(true);
    int a = 0, b = 0;
    bool input = true;
    QString value = QStringLiteral("kept");
    runOnWorker([&] {
        a = askYesNo(QStringLiteral("x"), 1);
        b = askYesNoAll(QStringLiteral("x"), 1);
        showInfoBox(QStringLiteral("x"));
        input = askForText(QString(), QStringLiteral("p"), value);
    });
    EXPECT_EQ(askYesNo(QStringLiteral("on the UI thread"), 1), mrNone);
    QTest::qWait(50);  // a wrongly queued box would surface now
    EXPECT_EQ(a, mrNone);
    EXPECT_EQ(b, mrNone);
    EXPECT_FALSE(input);
    EXPECT_EQ(value, QStringLiteral("kept"));
    EXPECT_EQ(watcher.seen, 0);
}

// The watcher sets the shutdown flag only once the box is already up and keeps the box open until
// the worker returns. This shows that the waiting call notices the flag on its own, without any
// answer.
TEST(MessageBox, WaitingWorkerIsReleasedWhenShutdownBegins) {
    // A worker blocked in an unanswered box must not keep a shutting-down program alive.
    ShutdownGuard guard;
    std::atomic<bool> done{false};
    DialogWatcher watcher([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) return false;
        setAppShuttingDown(true);
        if (!done) return false;  // keep the box up until the worker has given up
        box->close();
        return true;
    });
    int result = 0;
    std::thread worker([&] {
        result = askYesNo(QStringLiteral("Still there?"), 1);
        done = true;
    });
    // The wait also requires the box to be gone, so no dialog is left open for the next test.
    bool finished = QTest::qWaitFor([&] { return done.load() && !findDialog(); }, 30000);
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(result, mrNone);
}

// ---------------------------------------------------------------------------------------------

TEST(Toast, SizeFollowsTextAndSitsInTheMiddle) {
    // The cases show the toast's sizing: height 40 for one or two lines and 60 for three, width
    // equal to the text width plus 20, centred in the parent, and displayTime storing the
    // requested time.
    QWidget window;
    window.resize(400, 300);
    window.show();
    Toast toast(&window);
    struct Case {
        QString text;
        int height;
    };
    for (const Case& c :
         {Case{QStringLiteral("one line"), 40}, Case{QStringLiteral("first\nsecond"), 40},
          Case{QStringLiteral("a\nb\nc"), 60}}) {
        showToastMessage(&toast, c.text, 5000);
        EXPECT_TRUE(toast.isVisible());
        EXPECT_EQ(toast.text(), c.text);
        EXPECT_EQ(toast.height(), c.height) << c.text.toStdString();
        // An empty rectangle makes boundingRect return the text's natural size, whose width is
        // that of the widest line.
        int textWidth = toast.fontMetrics().boundingRect(QRect(), Qt::AlignCenter, c.text).width();
        EXPECT_EQ(toast.width(), textWidth + 20);
        EXPECT_EQ(toast.geometry().center(), window.rect().center());
        EXPECT_EQ(toast.displayTime(), 5000);
    }
    EXPECT_EQ(toast.alignment(), Qt::AlignCenter);
    EXPECT_FALSE(toast.wordWrap());
}

// A second call reuses the same toast. It replaces the text and the time, so the 20 ms time hides
// it even though the first call asked for 60000 ms, and no second Toast child appears.
TEST(Toast, DisappearsAfterDisplayTimeAndIsReplacedByANewOne) {
    QWidget window;
    window.resize(300, 200);
    window.show();
    Toast toast(&window);
    showToastMessage(&toast, QStringLiteral("first"), 60000);
    showToastMessage(&toast, QStringLiteral("second"), 20);
    EXPECT_EQ(toast.text(), QStringLiteral("second"));
    EXPECT_EQ(window.findChildren<Toast*>().size(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !toast.isVisible(); }, 20000));
}

// The shutdown flag also suppresses the toast.
TEST(Toast, NotShownDuringShutdown) {
    ShutdownGuard guard;
    QWidget window;
    window.resize(300, 200);
    window.show();
    Toast toast(&window);
    setAppShuttingDown(true);
    showToastMessage(&toast, QStringLiteral("bye"), 2000);
    EXPECT_FALSE(toast.isVisible());
}

// ---------------------------------------------------------------------------------------------

TEST(Numbers, formatByteSize) {
    // The cases show the rules: a comma as decimal separator, whole values without decimals (2048
    // gives "2 KB"), values under 1024 in Bytes, and rounding inside a unit, so 1048575 / 1024 ≈
    // 1023.999 gives "1024 KB" instead of moving to MB. The largest uint64 is 2^64 / 2^60 = 16 EB.
    struct Case {
        int decimals;
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {1, 1536, "1,5 KB"},
        {1, 2048, "2 KB"},
        {1, 500, "500 Bytes"},
        {3, 1048576, "1 MB"},
        {1, 1023, "1023 Bytes"},
        {2, 0, "0 Bytes"},
        {3, 1100, "1,074 KB"},          // 1,07421875 rounded
        {1, 1048575, "1024 KB"},        // rounds up to a whole number, zeros dropped
        {2, 5637144576ULL, "5,25 GB"},  // 5,25 × 1024³
        {0, 1536, "2 KB"},              // half away from zero
        {1, std::numeric_limits<uint64_t>::max(), "16 EB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatByteSize(c.decimals, c.bytes), QString::fromUtf8(c.text))
            << c.decimals << " " << c.bytes;
}

// Groups use spaces and decimals use a comma. Rounding is half away from zero (2.25 gives "2,3"
// and -2.5 gives "-3"), and -0.4 comes out as "0", never "-0".
TEST(Numbers, formatNumber) {
    struct Case {
        bool grouped;
        int decimals;
        double value;
        const char* text;
    };
    const Case cases[] = {
        {true, 0, 1234567, "1 234 567"}, {false, 0, 1234567, "1234567"},
        {true, 2, 1234.5, "1 234,50"},   {true, 0, 999, "999"},
        {true, 0, -1234, "-1 234"},      {false, 1, 2.25, "2,3"},
        {false, 0, -2.5, "-3"},          {false, 0, 0.4, "0"},
        {false, 0, -0.4, "0"},           {false, 3, 0.0625, "0,063"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatNumber(c.grouped, c.decimals, c.value), QString::fromUtf8(c.text))
            << c.value;
}

// NaN gives 0, and values beyond the int64 range clamp to its limits instead of overflowing.
TEST(Numbers, roundHalfAway) {
    struct Case {
        double value;
        int64_t rounded;
    };
    const Case cases[] = {{2.5, 3},
                          {-2.5, -3},
                          {0.5, 1},
                          {-0.5, -1},
                          {1.4999, 1},
                          {-1.5001, -2},
                          {0.0, 0},
                          {std::nan(""), 0},
                          {1e300, std::numeric_limits<int64_t>::max()},
                          {-1e300, std::numeric_limits<int64_t>::min()}};
    for (const Case& c : cases) EXPECT_EQ(roundHalfAway(c.value), c.rounded) << c.value;
}

// Client height over 352, raised to 1, then lowered to the display scale.
TEST(Numbers, uiFactorFor) {
    struct Case {
        double height, scale, factor;
    } cases[] = {
        {352, 1.0, 1.0},  {300, 2.0, 1.0},  {528, 2.0, 1.5}, {704, 1.25, 1.25},
        {1056, 3.0, 3.0}, {1408, 3.0, 3.0}, {880, 1.0, 1.0},
    };
    // Worked cases: 528 / 352 = 1.5 stays under scale 2; 300 / 352 < 1 is raised to 1; 1408 / 352
    // = 4 is lowered to 3; 880 / 352 = 2.5 is lowered to 1.
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(uiFactorFor(c.height, c.scale), c.factor) << c.height << " " << c.scale;
}

// padZeros turns the leading space of " 5" into a zero and leaves text already at or past the
// width unchanged.
TEST(Text, SmallRoutines) {
    EXPECT_EQ(padZeros(QStringLiteral("7"), 3), QStringLiteral("007"));
    EXPECT_EQ(padZeros(QStringLiteral(" 5"), 3), QStringLiteral("005"));
    EXPECT_EQ(padZeros(QStringLiteral("1234"), 3), QStringLiteral("1234"));

    EXPECT_EQ(countChar(QStringLiteral("a;b;;c"), u';'), 3);
    EXPECT_EQ(stripChars(QStringLiteral("(12) 34-5"), QStringLiteral("() -")),
              QStringLiteral("12345"));
    // With true only digits remain; with false commas, points and minus signs are kept too.
    EXPECT_EQ(digitsOnly(QStringLiteral("a1,2.-3x"), true), QStringLiteral("123"));
    EXPECT_EQ(digitsOnly(QStringLiteral("a1,2.-3x"), false), QStringLiteral("1,2.-3"));

    // nameInParentheses takes the first parenthesised part, runs to the end when it is unclosed,
    // returns text without "(" whole, and gives empty for ")x".
    EXPECT_EQ(nameInParentheses(QStringLiteral("Computer connections (pelorin_conn_log)")),
              QStringLiteral("pelorin_conn_log"));
    EXPECT_EQ(nameInParentheses(QStringLiteral("a (b) c (d")), QStringLiteral("b"));
    EXPECT_EQ(nameInParentheses(QStringLiteral("a (b")), QStringLiteral("b"));
    EXPECT_EQ(nameInParentheses(QStringLiteral("plain")), QStringLiteral("plain"));
    EXPECT_EQ(nameInParentheses(QStringLiteral(")x")), QString());

    QStringList list{QStringLiteral("x"), QStringLiteral("ABc"), QStringLiteral("abd")};
    // The prefix match ignores case ("ab" finds "ABc"), starts at the given index, and gives -1
    // when nothing matches from there on.
    EXPECT_EQ(findPrefixIndex(QStringLiteral("ab"), list, 0), 1);
    EXPECT_EQ(findPrefixIndex(QStringLiteral("ab"), list, 2), 2);
    EXPECT_EQ(findPrefixIndex(QStringLiteral("zz"), list, 0), -1);
    EXPECT_EQ(findPrefixIndex(QStringLiteral("x"), list, 1), -1);
}

// isNumber accepts one point or comma and a leading minus, and rejects empty text, a lone minus,
// spaces and trailing letters.
TEST(Text, Numbers) {
    for (const char* yes : {"12.5", "1,5", "-3", "0"}) EXPECT_TRUE(isNumber(yes)) << yes;
    for (const char* no : {"1.2.3", "12a", "", "-", "1 000"}) EXPECT_FALSE(isNumber(no)) << no;

    int64_t v = -1;
    // parseInt takes spaces as group separators, refuses a comma, and sets the output to 0 on
    // failure.
    EXPECT_TRUE(parseInt(QStringLiteral("1 234 567"), v));
    EXPECT_EQ(v, 1234567);
    EXPECT_TRUE(parseInt(QStringLiteral("-42"), v));
    EXPECT_EQ(v, -42);
    EXPECT_FALSE(parseInt(QStringLiteral("12,5"), v));
    EXPECT_EQ(v, 0);
}

// Items are counted from 1, and 0 or a number past the end gives empty. Quotes protect separators,
// a doubled quote inside quotes stands for one quote, and surrounding spaces are kept.
TEST(Text, delimitedItem) {
    struct Case {
        const char* text;
        int n;
        const char* item;
    };
    const Case cases[] = {
        {"a;b;c", 2, "b"},
        {"a;b;c", 4, ""},
        {"a;\"b;c\";d", 2, "b;c"},
        {"a;\"b;c\";d", 3, "d"},
        {"a;;c", 2, ""},
        {"a;;c", 3, "c"},
        {"a; b ;c", 2, " b "},
        {"\"say \"\"hi\"\"\"", 1, "say \"hi\""},
        {"", 1, ""},
        {"a;b", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(delimitedItem(QString::fromUtf8(c.text), u';', c.n), QString::fromUtf8(c.item))
            << c.text << " #" << c.n;
}

// Output is lower-case, and the spaced form ends with a space. The second argument of HexToBytes
// follows the spacing of the pairs in the cases: 2 packed, 3 with a space. Upper-case digits are
// read, an odd trailing digit is dropped, and a bad digit or 0 gives empty.
TEST(Text, HexRoundTrip) {
    const QByteArray bytes("\x00\xab\x10\xff", 4);
    EXPECT_EQ(bytesToHex(bytes, false), QStringLiteral("00ab10ff"));
    EXPECT_EQ(bytesToHex(bytes, true), QStringLiteral("00 ab 10 ff "));
    EXPECT_EQ(HexToBytes(QStringLiteral("00ab10ff"), 2), bytes);
    EXPECT_EQ(HexToBytes(QStringLiteral("00 ab 10 ff "), 3), bytes);
    EXPECT_EQ(HexToBytes(QStringLiteral("00AB10FF7"), 2), bytes);  // trailing half ignored
    EXPECT_TRUE(HexToBytes(QStringLiteral("00zz"), 2).isEmpty());
    EXPECT_TRUE(HexToBytes(QStringLiteral("00ab"), 0).isEmpty());
}

// ---------------------------------------------------------------------------------------------

TEST(Files, PathsSizesAndDrives) {
    // Names are cut at a backslash, a drive colon or a forward slash alike. includeBackslash
    // appends the platform separator only once and keeps empty text empty.
    EXPECT_EQ(fileNameOfPath(QStringLiteral("C:\\dir\\file.txt")), QStringLiteral("file.txt"));
    EXPECT_EQ(fileNameOfPath(QStringLiteral("C:file")), QStringLiteral("file"));
    EXPECT_EQ(fileNameOfPath(QStringLiteral("/home/u/a.bin")), QStringLiteral("a.bin"));
    EXPECT_EQ(includeBackslash(QString()), QString());
    EXPECT_TRUE(includeBackslash(QStringLiteral("dir")).endsWith(QDir::separator()));
    EXPECT_EQ(includeBackslash(includeBackslash(QStringLiteral("dir"))),
              includeBackslash(QStringLiteral("dir")));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("five.bin"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("12345");
    f.close();
    FileSizeAndDate sd = fileSizeAndDate(file);
    EXPECT_EQ(sd.size, 5);
    EXPECT_TRUE(sd.time.isValid());
    EXPECT_EQ(fileSizeOf(file), 5);
    // A missing file gives size -1 and an invalid time from fileSizeAndDate, but 0 from
    // fileSizeOf.
    FileSizeAndDate missing = fileSizeAndDate(dir.filePath(QStringLiteral("none")));
    EXPECT_EQ(missing.size, -1);
    EXPECT_FALSE(missing.time.isValid());
    EXPECT_EQ(fileSizeOf(dir.filePath(QStringLiteral("none"))), 0);

    // A non-root directory and a missing path both give "Invalid Drive"; the root must give one of
    // the known names.
    EXPECT_EQ(driveTypeName(dir.path()), QStringLiteral("Invalid Drive"));
    EXPECT_EQ(driveTypeName(dir.filePath(QStringLiteral("none"))), QStringLiteral("Invalid Drive"));
    const QStringList known{"Removable Drive", "Local Drive", "Network Drive",
                            "CD-ROM",          "RAM Drive",   "Unknown Drive"};
    EXPECT_TRUE(known.contains(driveTypeName(QDir::rootPath())));
}

TEST(Time, UnixSecondsAndUtc) {
    // 86400 + 3661 is one day plus 1 h 1 min 1 s, so 1970-01-02 01:01:01 UTC.
    EXPECT_EQ(unixToDateTime(86400 + 3661), QDateTime(QDate(1970, 1, 2), QTime(1, 1, 1), Qt::UTC));
    // Local zones a whole number of hours away give the true UTC time.
    if (QDateTime::currentDateTime().offsetFromUtc() % 3600 == 0) {
        qint64 diff = nowUtc().secsTo(QDateTime::currentDateTimeUtc());
        EXPECT_LE(std::abs(diff), 60);
    }
}

TEST(Wait, WaitProcessingKeepsEventsFlowing) {
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    QElapsedTimer clock;
    clock.start();
    // processEventsFor must both run queued events (the zero-delay timer fires) and last at least
    // the given 60 ms.
    processEventsFor(60);
    EXPECT_TRUE(fired);
    EXPECT_GE(clock.elapsed(), 60);
}

TEST(Forms, CenterFormUsesTheWorkArea) {
    QWidget form;
    form.resize(200, 100);
    centerForm(&form);
    QRect area = form.screen()->availableGeometry();
    // The form is centred in the available geometry, not the full screen: x = left + (width - 200)
    // / 2.
    EXPECT_EQ(form.x(), area.left() + (area.width() - 200) / 2);
    EXPECT_EQ(form.y(), area.top() + (area.height() - 100) / 2);
}

// Text set on the UI thread is readable from a worker. A write made from a worker lands only
// later, which is why that case waits up to 10 s.
TEST(Clipboard, TextFromAnyThread) {
    QClipboard* service = nullptr;
    ASSERT_TRUE(clipboardService(service));
    setSystemClipboardText(QStringLiteral("from the UI thread"));
    QString read;
    runOnWorker([&] { read = systemClipboardText(); });
    EXPECT_EQ(read, QStringLiteral("from the UI thread"));

    runOnWorker([] { setSystemClipboardText(QStringLiteral("from a session task")); });
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return systemClipboardText() == QStringLiteral("from a session task"); }, 10000));
}

namespace {
// A window shown in the taskbar stays a window of its own beside its owner: a child widget
// would be drawn inside the owner, clipped to it.
TEST(showInTaskbar, KeepsTheFormAWindowOfItsOwn) {
    struct Case {
        const char* what;
        Qt::WindowFlags flags;
    } cases[] = {
        {"a window", Qt::Window},
        {"a tool window", Qt::Tool},
        {"a window with a title hint", Qt::Window | Qt::WindowTitleHint},
    };
    // Whatever the starting type, showInTaskbar leaves a plain Qt::Window that keeps its owner as
    // parent.
    for (const Case& c : cases) {
        QWidget owner;
        auto* form = new QWidget(&owner, c.flags);
        showInTaskbar(form);
        EXPECT_TRUE(form->isWindow()) << c.what;
        EXPECT_EQ(form->windowFlags() & Qt::WindowType_Mask, Qt::Window) << c.what;
        EXPECT_EQ(form->parentWidget(), &owner) << c.what;
    }
    QWidget owner;
    auto* titled = new QWidget(&owner, Qt::Window | Qt::WindowTitleHint);
    showInTaskbar(titled);
    // The title hint survives the change of window type.
    EXPECT_TRUE(titled->windowFlags() & Qt::WindowTitleHint);
}
}  // namespace
