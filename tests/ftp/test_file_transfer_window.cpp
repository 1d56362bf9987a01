// The transfer window offscreen: pane rules (sorting, marking, search, cursor) and the
// operations' questions, with the engine talking to a scripted server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <deque>

#include "ftp/FileTransferWindow.h"
#include "ftp/FtpPane.h"
#include "ftp/FtpRig.h"

namespace {

// Builds one pane row for the tests. Folders get icon 0 and files icon 1. Size and date stay empty
// unless given, so a folder made with only a name has size 0 and no date.
FtpFileRecord Row(const QString& name, bool folder, int64_t size = 0, const QString& date = {}) {
    FtpFileRecord r;
    r.name = name;
    r.folder = folder;
    r.icon = folder ? 0 : 1;
    r.size = size;
    r.date = date;
    return r;
}

// Returns the row names in the pane's current order. The tests compare this list against an
// expected order after sorting, listing, deleting or renaming.
QStringList Names(const FtpPane& p) {
    QStringList n;
    for (auto& r : p.rows) n << r.name;
    return n;
}

// Answers the message and input boxes that open, in order, from a timer: the boxes run their
// own event loops, so only a timer reaches them. Records each box's text.
struct BoxAnswer {
    // The button clicked when the box is a message box. An input box ignores it.
    QMessageBox::StandardButton button = QMessageBox::Yes;
    QString input;  // for input boxes
    // When false, the input box is rejected instead of accepted, after its text has still been
    // set.
    bool inputOk = true;
};

// A modal box runs its own event loop, so the call that opens it does not return until the box
// closes. The Answerer must therefore exist before that call, so that its timer can answer from
// inside the box's loop. Answers are used strictly front to back, one for each box that opens.
struct Answerer {
    std::deque<BoxAnswer> answers;
    // One label or message text for each box answered, in the order the boxes opened. The tests
    // read these texts through text().
    QStringList texts;
    QTimer timer;
    // The box last answered. Between two timer ticks a clicked box can still be visible and modal.
    // Without this guard it would be answered a second time and would use up the answer meant for
    // the next box.
    QPointer<QWidget> last;

    // Polls every 20 ms, starting at once. The timer only fires while some event loop runs: either
    // a box's own loop or the QTest waits in done().
    explicit Answerer(std::initializer_list<BoxAnswer> a) : answers(a) {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
        timer.start();
    }
    // Does nothing once the answers run out, when no modal widget is shown, or when the modal
    // widget is the one already answered or is hidden.
    void poll() {
        if (answers.empty()) return;
        QWidget* w = QApplication::activeModalWidget();
        if (!w || w == last || !w->isVisible()) return;
        // The front answer is copied before the type checks. If the modal widget is neither a
        // message box nor an input dialog, the answer stays queued for a later box.
        BoxAnswer a = answers.front();
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            last = w;
            answers.pop_front();
            texts << box->text();
            box->button(a.button)->click();
        } else if (auto* dlg = qobject_cast<QInputDialog*>(w)) {
            last = w;
            answers.pop_front();
            texts << dlg->labelText();
            // The value is set first and only then is the dialog accepted, because the caller
            // reads the text after accept.
            dlg->setTextValue(a.input);
            a.inputOk ? dlg->accept() : dlg->reject();
        }
    }
    // Keeps the event loop running until every answer is used. Returns false after ms
    // milliseconds, 30 s by default, so a box that never appears fails the test instead of hanging
    // it.
    bool done(int ms = 30000) {
        return QTest::qWaitFor([&] { return answers.empty(); }, ms);
    }
    // Gives "<no box>" when fewer boxes opened than asked for. The expectation then fails with a
    // readable value instead of indexing past the end.
    QString text(int i) const { return i < texts.size() ? texts[i] : QStringLiteral("<no box>"); }
};

TEST(FtpPane, SortingKeepsFoldersFirstAndDotDotOnTop) {
    FtpPane p;
    // A mix of files and folders with distinct sizes and dates, listed out of order. The single
    // ".." row sits in the middle so that the sort has to move it to the top.
    p.rows = {
        Row("b.txt", false, 10, "2024.01.02 10:00"), Row("..", true),
        Row("Zed", true, 0, "2020.01.01 00:00"),     Row("a.txt", false, 9, "2025.01.01 00:00"),
        Row("alpha", true, 0, "2023.01.01 00:00"),   Row("big", false, 100, "2021.01.01 00:00")};
    // In every mode ".." stays first and folders come before files; only the order inside each
    // group follows the mode. The name order ignores case, so "alpha" comes before "Zed". The two
    // folders have equal sizes (0), so in S+ and S- they fall back to name order, and S- reverses
    // that too. D+ sorts by date ascending: big (2021), b.txt (2024), a.txt (2025).
    struct Case {
        QString mode;
        QStringList order;
    } cases[] = {
        {"N+", {"..", "alpha", "Zed", "a.txt", "b.txt", "big"}},
        {"N-", {"..", "Zed", "alpha", "big", "b.txt", "a.txt"}},
        {"S+", {"..", "alpha", "Zed", "a.txt", "b.txt", "big"}},  // 9 before 10 before 100
        {"S-", {"..", "Zed", "alpha", "big", "b.txt", "a.txt"}},
        {"D+", {"..", "Zed", "alpha", "big", "b.txt", "a.txt"}},
    };
    // The same pane is sorted again for each case, starting from the previous case's result. Each
    // expected list is a complete order, so the starting order must not change the outcome.
    for (auto& c : cases) {
        // The sort mode is the column letter followed by "+" or "-".
        p.sortMode = c.mode;
        p.sort();
        EXPECT_EQ(Names(p), c.order) << c.mode.toStdString();
    }
}

TEST(FtpPane, HeaderClicksFlipAndName) {
    FtpPane p;
    // A click on a column other than the current one sorts that column ascending. Only the column
    // named in the mode gets the arrow: △ for ascending, ▽ for descending.
    p.clickColumn(u'S');
    EXPECT_EQ(p.sortMode, "S+");
    EXPECT_EQ(FtpPane::headerText("Size", u'S', p.sortMode), "△ Size");
    p.clickColumn(u'S');
    EXPECT_EQ(p.sortMode, "S-");
    EXPECT_EQ(FtpPane::headerText("Size", u'S', p.sortMode), "▽ Size");
    // Moving to another column starts it at "+", and the Size header goes back to plain text.
    p.clickColumn(u'N');
    EXPECT_EQ(p.sortMode, "N+");
    EXPECT_EQ(FtpPane::headerText("Size", u'S', p.sortMode), "Size");
}

TEST(FtpPane, MarkingCountsAndPatterns) {
    FtpPane p;
    p.rows = {Row("..", true), Row("a1.txt", false, 1024), Row("b2.log", false, 512),
              Row("c3.txt", false, 1)};
    // Row 0 is "..". select refuses it and returns false.
    EXPECT_FALSE(p.select(0, 1));  // ".." is never marked
    p.select(1, 1);
    p.select(2, 1);
    // The size in the user's number format: a decimal comma only where the locale has one.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // 1024 + 512 = 1536 bytes, shown as 1.5 KB. The count of 4 includes "..".
    EXPECT_EQ(p.countText(), "> 4 File(s)/Folder(s)     Selected: 2 item(s) 1,5 KB");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(p.countText(), "> 4 File(s)/Folder(s)     Selected: 2 item(s) 1.5 KB");
    // Sets the default locale back so that later tests do not inherit the US format.
    QLocale::setDefault(QLocale::system());
    p.select(1, 0);
    p.select(2, -1);
    // After unmarking row 1 with 0 and row 2 with -1, nothing is marked, so the selection part of
    // the text disappears.
    EXPECT_EQ(p.countText(), "> 4 File(s)/Folder(s)");
    // Patterns match names regardless of case. "*.TXT" marks a1.txt and c3.txt, giving 1024 + 1 =
    // 1025 bytes.
    p.markPattern("*.TXT", true);
    // Marking rows that are already marked must not count them or their sizes twice.
    p.markPattern("*.txt", true);  // again: nothing changes
    EXPECT_EQ(p.selectedCount, 2);
    EXPECT_EQ(p.selectedSize, 1025);
    // With false the pattern unmarks. "[a-b][0-9].*" takes a1.txt off the marks; b2.log matches
    // but was not marked. Only c3.txt remains.
    p.markPattern("[a-b][0-9].*", false);
    EXPECT_EQ(p.selectedCount, 1);
    // toggleAll inverts every mark except on "..". a1.txt and b2.log become marked and c3.txt
    // unmarked, which gives 2.
    p.toggleAll();
    EXPECT_EQ(p.selectedCount, 2);
    EXPECT_FALSE(p.rows[0].selected);
    // When rows are marked, the cursor argument (0 here) is not used. Each marked row yields "row
    // index, tab, prefix + name".
    EXPECT_EQ(p.workList(0, "/x/"), (QStringList{"1\t/x/a1.txt", "2\t/x/b2.log"}));
}

TEST(FtpPane, WorkListAndCursor) {
    FtpPane p;
    p.rows = {Row("..", true), Row("d1", true), Row("d3", true), Row("a", false), Row("c", false)};
    // With nothing marked, the work list is the cursor row. On ".." that row gives an empty list.
    EXPECT_TRUE(p.workList(0, "/").isEmpty());  // the cursor on ".." and nothing marked
    EXPECT_EQ(p.workList(3, "/f/"), QStringList{"3\t/f/a"});
    // An exact name match returns that row: "c" is at row 4.
    EXPECT_EQ(p.cursorFor("c", false, 3), 4);
    // "b" is not in the list, so the next file in name order after it is taken: "c", row 4.
    EXPECT_EQ(p.cursorFor("b", false, 3), 4);  // deleted: the next file after it
    // The search stays among entries of the same kind. The folder "d2" leads to the next folder,
    // "d3", at row 2.
    EXPECT_EQ(p.cursorFor("d2", true, 3), 2);  // the next folder
    EXPECT_EQ(p.cursorFor("z", false, 3), 4);  // nothing after: the last one before
    // An empty name with folder set gives row 0, the ".." row.
    EXPECT_EQ(p.cursorFor("", true, 3), 0);
    // searchFirst is a prefix search that ignores case and returns the first matching row, or -1
    // when nothing matches.
    EXPECT_EQ(p.searchFirst("D"), 1);
    EXPECT_EQ(p.searchFirst("d3"), 2);
    EXPECT_EQ(p.searchFirst("x"), -1);
}

// The window over a scripted server; remote offers are accepted and recorded.
struct WindowRig {
    // Guards offers. The server script appends to it on its own thread while the test reads it.
    std::mutex m;
    std::vector<std::string> offers;
    FtpRig rig;
    std::unique_ptr<FileTransferWindow> w;
    QTemporaryDir local;

    // The script ignores anything but file offers and accepts each offer. It skips every data
    // packet up to the first other message, then answers the rename that gives the complete file
    // its name. It keeps only the target half of the rename, which is the text after '*'.
    WindowRig()
        : rig([this](ScriptConn& c) {
              for (;;) {
                  FtMsg msg = GetFt(c);
                  if (msg.ct != ftp::kFileTransferOffer) continue;
                  PutFt(c, ftp::kFileAcceptHeader, 0, 0, "");
                  while (GetFt(c).ct == ftp::kFilePacket) {
                  }
                  // The name the complete file is given.
                  std::string renamed = AnswerCommand(c, ftp::kCFileRename);
                  std::lock_guard<std::mutex> g(m);
                  // For "part*final" this keeps "final". With no '*', find gives npos, npos + 1
                  // wraps to 0, and the whole string is kept.
                  offers.push_back(renamed.substr(renamed.find('*') + 1));
              }
          }) {
        w = std::make_unique<FileTransferWindow>(rig.engine.get(), "desk", false);
        // From here on the engine reports to the window, so listings, progress and history reach
        // its panes and controls.
        rig.engine->setEvents(w.get());
    }
    // A control of the window, found by its object name.
    template <class T>
    T* c(const char* name) {
        T* p = w->findChild<T*>(name);
        if (!p) throw std::runtime_error(std::string("no control ") + name);
        return p;
    }
    ~WindowRig() {
        // The window is destroyed before the rig shuts down, because the window was given a plain
        // pointer to the rig's engine.
        w.reset();
        rig.shutdown();
    }
    // Each file is created holding the single byte "x". The folder path is set with a trailing
    // "/", which the question texts later show, and then the local pane is listed.
    void localFiles(const QStringList& files, const QStringList& folders = {}) {
        for (auto& f : folders) QDir(local.path()).mkpath(f);
        for (auto& f : files) {
            QFile file(local.filePath(f));
            file.open(QIODevice::WriteOnly);
            file.write("x");
        }
        c<QLineEdit>("edtLocalDir")->setText(local.path() + "/");
        w->listLocalFolder();
    }
    // Each remote entry has the same raw and display name and a size of 1. The listing is shown as
    // files only, with an empty folder list.
    void remoteFiles(const std::vector<std::string>& names) {
        std::vector<ftp::FtpEntry> files;
        for (auto& n : names) {
            ftp::FtpEntry e;
            e.raw = e.name = n;
            e.size = 1;
            files.push_back(e);
        }
        w->setRemoteFolder("C:\\in", "C:\\in");
        w->showRemoteListing({}, files);
    }
};

TEST(TransferWindow, LocalListingSearchAndInsert) {
    WindowRig r;
    r.localFiles({"beta.txt", "alpha.txt"}, {"sub1", "sub2", "other"});
    // The listing puts ".." first, then the folders by name, then the files by name.
    EXPECT_EQ(Names(r.w->localPane()),
              (QStringList{"..", "other", "sub1", "sub2", "alpha.txt", "beta.txt"}));
    EXPECT_EQ(r.c<QLineEdit>("edtLocalCount")->text(), "> 6 File(s)/Folder(s)");
    r.w->setLocalPaneActive(true);
    // Typing searches by prefix regardless of case. "SU" reaches "sub1", at row 2.
    QTest::keyClicks(r.c<QTableView>("gridLocal"), "SU");
    EXPECT_EQ(r.c<QTableView>("gridLocal")->currentIndex().row(), 2);
    QTest::keyClick(r.c<QTableView>("gridLocal"), Qt::Key_End);
    // Insert marks the row and moves down. On the last row there is nowhere to go, so the cursor
    // stays.
    QTest::keyClick(r.c<QTableView>("gridLocal"),
                    Qt::Key_Insert);  // the last row: marked, cursor stays
    EXPECT_TRUE(r.w->localPane().rows[5].selected);
    EXPECT_EQ(r.c<QTableView>("gridLocal")->currentIndex().row(), 5);
    EXPECT_NE(r.c<QLineEdit>("edtLocalCount")->text().indexOf("Selected: 1 item(s)"), -1);
    // Header click: sorted by size, the header shows the direction.
    r.w->sortByHeader(true, 2);
    EXPECT_EQ(r.w->localModel()->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(),
              "△ Size");
}

TEST(TransferWindow, TypeToSearchStartsAfreshAfterThePause) {
    WindowRig r;
    // "ab" and "b" are chosen so that the result tells the two outcomes apart. A search that kept
    // adding letters would look for "ab" and stay on "ab". A search that starts afresh looks for
    // "b".
    r.localFiles({"ab", "b"});
    r.w->setLocalPaneActive(true);
    QTest::keyClick(r.c<QTableView>("gridLocal"), 'a');
    // The pause is shortened only after the first key. The 300 ms wait still exceeds it, so the
    // second key starts a new search.
    r.w->setSearchPause(50);  // the pause, shortened
    QTest::qWait(300);
    QTest::keyClick(r.c<QTableView>("gridLocal"), 'b');
    EXPECT_EQ(
        r.w->localPane().rows[size_t(r.c<QTableView>("gridLocal")->currentIndex().row())].name,
        "b");
}

TEST(TransferWindow, MarkByPatternAsksForIt) {
    WindowRig r;
    r.localFiles({"a1.txt", "a2.log", "b1.txt"});
    r.w->setLocalPaneActive(true);
    // The input answer "A?.TXT" matches only a1.txt, since matching ignores case and "?" stands
    // for one character.
    Answerer ans{{QMessageBox::Ok, "A?.TXT"}};
    // keyTyped returns only after the modal input box has closed, so the mark count can be checked
    // straight away without done().
    r.w->keyTyped("+");
    EXPECT_EQ(ans.text(0), "Select ex: [a-z][0-9]?[0-9]*.??[0-9]");
    EXPECT_EQ(r.w->localPane().selectedCount, 1);
}

TEST(TransferWindow, CopyAsksThenSkipsWhatTheUserWillNotOverwrite) {
    WindowRig r;
    r.localFiles({"a.txt", "b.txt", "c.txt"});
    r.remoteFiles({"b.txt"});
    r.w->enableButtons();
    r.w->setLocalPaneActive(true);
    for (int i = 1; i <= 3; i++) r.w->markRow(i, 1);
    // Yes to the copy question, then NoToAll to the first overwrite question. That skips b.txt,
    // which already exists remotely.
    Answerer ans{{QMessageBox::Yes, {}}, {QMessageBox::NoToAll, {}}};
    r.w->copySelected();
    ASSERT_TRUE(ans.done());
    QString q = ans.text(0);
    // The question names the number of marked items, the local folder with its trailing "/" and
    // the remote folder with a trailing backslash.
    EXPECT_TRUE(
        q.startsWith("Copy   3   SELECTED items ?\n\n  from LOCAL : " + r.local.path() + "/"))
        << q.toStdString();
    EXPECT_TRUE(q.endsWith("\n\n  to REMOTE : C:\\in\\")) << q.toStdString();
    EXPECT_EQ(ans.text(1), "Overwrite REMOTE file : b.txt?");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r.w->busy(); }, 30000));
    {
        // offers is written on the server's thread, so it is read under the same lock.
        std::lock_guard<std::mutex> g(r.m);
        // Only a.txt and c.txt reach the server, each under its final name in the remote folder.
        EXPECT_EQ(r.offers, (std::vector<std::string>{"C:\\in\\a.txt", "C:\\in\\c.txt"}));
    }
    // A finished copy clears the marks of the rows it handled.
    for (int i = 1; i <= 3; i++) EXPECT_FALSE(r.w->localPane().rows[size_t(i)].selected) << i;
    EXPECT_TRUE(r.c<QPushButton>("btnCopy")->isEnabled());
}

TEST(TransferWindow, CopyOnDotDotAsksNothing) {
    WindowRig r;
    r.localFiles({"a.txt"});
    r.remoteFiles({"x"});
    r.w->enableButtons();
    r.w->setLocalPaneActive(true);
    // The cursor is put on row 0, "..", with nothing marked, so the work list is empty.
    r.c<QTableView>("gridLocal")->setCurrentIndex(r.w->localModel()->index(0, 1));
    r.w->copySelected();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r.w->busy(); }, 10000));
    // An empty work list opens no confirmation box.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(r.c<QPushButton>("btnCopy")->isEnabled());
}

TEST(TransferWindow, DeleteTwoLocalEntries) {
    WindowRig r;
    r.localFiles({"a.txt", "b.txt", "keep.txt"});
    r.w->enableButtons();
    r.w->setLocalPaneActive(true);
    r.w->markRow(1, 1);
    r.w->markRow(2, 1);
    Answerer ans{{QMessageBox::Yes, {}}};
    r.w->deleteSelected();
    ASSERT_TRUE(ans.done());
    QString q = ans.text(0);
    // The delete question counts the marked items and shows the local folder with its trailing
    // "/".
    EXPECT_EQ(q, "Delete   2   SELECTED items ?\n\n  from LOCAL : " + r.local.path() + "/");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r.w->busy(); }, 30000));
    // After the delete, the folder is listed again and only keep.txt is left.
    EXPECT_EQ(Names(r.w->localPane()), (QStringList{"..", "keep.txt"}));
    // Two history lines for two deleted entries, the first of them a local-deletion line.
    EXPECT_EQ(r.c<QComboBox>("cmbHistory")->count(), 2);
    EXPECT_TRUE(
        r.c<QComboBox>("cmbHistory")->itemText(0).startsWith(" > Deleted File On Local Machine: "));
}

TEST(TransferWindow, RenameRules) {
    WindowRig r;
    r.localFiles({"a.txt"});
    r.w->enableButtons();
    r.w->setLocalPaneActive(true);
    // Row 1 is a.txt, the only file.
    r.c<QTableView>("gridLocal")->setCurrentIndex(r.w->localModel()->index(1, 1));
    {
        // First the name box is answered with an empty text, then Ok on the error box that
        // follows. Each Answerer sits in its own scope, so its timer stops before the next rename
        // begins.
        Answerer ans{{QMessageBox::Ok, ""}, {QMessageBox::Ok, {}}};
        r.w->renameCurrent();
        ASSERT_TRUE(ans.done());
        EXPECT_EQ(ans.text(0), "Rename LOCAL file...\nNew file NAME :");
        EXPECT_EQ(ans.text(1), "Missing file name !");
    }
    {
        Answerer same{{QMessageBox::Ok, "a.txt"}};
        r.w->renameCurrent();
        ASSERT_TRUE(same.done());
        // Renaming to the same name does nothing, so no history line is added.
        EXPECT_EQ(r.c<QComboBox>("cmbHistory")->count(), 0);  // the same name: nothing done
    }
    Answerer ans{{QMessageBox::Ok, "b.txt"}};
    r.w->renameCurrent();
    // After the rename the folder is listed again and the cursor follows the entry to its new
    // name.
    EXPECT_EQ(Names(r.w->localPane()), (QStringList{"..", "b.txt"}));
    EXPECT_EQ(
        r.w->localPane().rows[size_t(r.c<QTableView>("gridLocal")->currentIndex().row())].name,
        "b.txt");
    EXPECT_TRUE(r.c<QComboBox>("cmbHistory")->itemText(0).endsWith("a.txt -> b.txt"));
}

// The connection ends while a file comes down: the copy ends as failed, its part file removed
// and nothing under the file's name, the history says so, and the window is usable again.
TEST(TransferWindow, CopyRunningWhenTheConnectionEndsFailsCleanly) {
    std::atomic<bool> drop{false};
    // The script sends a 100000-byte header and one raw 8192-byte packet. It then keeps the
    // transfer open until drop is set, and finally closes the connection partway through the file.
    FtpRig rig([&](ScriptConn& c) {
        if (GetFt(c).ct != ftp::kFileTransferRequest) throw ScriptError("no file request");
        PutFt(c, ftp::kFileHeader, 0, 100000, "C:\\in\\f.bin");
        // The header's low word was 100000, so the high word 0 has to follow it.
        c.putU32(0);  // the size's high word
        if (GetFt(c).ct != ftp::kFileHeader) throw ScriptError("no acceptance");
        PutFt(c, ftp::kFilePacket, 0, 0, std::string(8192, 'a'));
        while (!drop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c.close();
    });
    FileTransferWindow w(rig.engine.get(), "desk", false);
    rig.engine->setEvents(&w);
    QTemporaryDir local;
    w.findChild<QLineEdit*>("edtLocalDir")->setText(local.path() + "/");
    w.listLocalFolder();
    ftp::FtpEntry e;
    e.raw = e.name = "f.bin";
    e.size = 100000;
    w.setRemoteFolder("C:\\in", "C:\\in");
    w.showRemoteListing({}, {e});
    w.enableButtons();
    w.setLocalPaneActive(false);
    // Rows are sorted with ".." first, so the row of f.bin is looked up instead of assumed.
    int row = 0;
    while (size_t(row) < w.remotePane().rows.size() &&
           w.remotePane().rows[size_t(row)].name != "f.bin")
        row++;
    ASSERT_LT(size_t(row), w.remotePane().rows.size());
    w.findChild<QTableView*>("gridRemote")->setCurrentIndex(w.remoteModel()->index(row, 1));
    Answerer ans{{QMessageBox::Yes, {}}};
    w.copySelected();
    // Reception writes into this part name in the target folder. Seeing it appear shows that the
    // copy is running before the connection is dropped.
    const QString part = local.filePath("!UVNCPFT-f.bin");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(part); }, 30000));
    EXPECT_TRUE(w.busy());

    drop = true;
    // Closing the connection must end the copy, which makes busy() false again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.busy(); }, 30000));
    // Hidden entries are included, so a part file left behind would also fail the check.
    EXPECT_EQ(QDir(local.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
    EXPECT_FALSE(rig.engine->receiveRunning());
    QStringList history;
    for (int i = 0; i < w.findChild<QComboBox*>("cmbHistory")->count(); i++)
        history << w.findChild<QComboBox*>("cmbHistory")->itemText(i);
    EXPECT_TRUE(history.join('\n').contains("not correctly received"))
        << history.join('\n').toStdString();
    // Usable: the buttons are back and the local pane lists again (without the part file).
    EXPECT_TRUE(w.findChild<QPushButton*>("btnCopy")->isEnabled());
    EXPECT_TRUE(w.findChild<QPushButton*>("btnClose")->isEnabled());
    // The local pane is listed again and shows only "..".
    EXPECT_EQ(Names(w.localPane()), QStringList{".."});
}

}  // namespace
