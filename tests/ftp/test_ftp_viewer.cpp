// The file-transfer window inside a viewer session on a scripted desktop: the menu item offered
// only where the server takes file transfer, the window listing the remote drives, no input
// reaching the desktop while the window is in use, and the window going with the session.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QTableView>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <thread>

#include "ftp/FileTransferWindow.h"
#include "ftp/FtpProtocol.h"
#include "ftp/FtpViewerLink.h"
#include "viewer/ViewerInputSupport.h"

namespace {

using inputtest::Ev;

const XKey KeyA{Qt::Key_A, "a", 38, 'a'};

// A file-transfer message from the server.
Bytes FtMsg(uint8_t ct, uint16_t param, int32_t size, const std::string& data) {
    Bytes b = {7, ct, uint8_t(param), uint8_t(param >> 8)};
    for (uint32_t v : {uint32_t(size), uint32_t(data.size())})
        for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A Windows find-data record for one file, as servers list it.
std::string FileRecord(const std::string& name, uint32_t size) {
    std::string r(44, '\0');
    r[0] = 0x20;
    for (int i = 0; i < 4; i++) r[32 + size_t(i)] = char(size >> (8 * i));
    return r + name + std::string(1, '\0');
}

constexpr uint32_t kRemoteSize = 100000;

// What the scripted desktop does beyond granting access and listing its drives.
struct FtpScript {
    // Every folder listed holds one file, f.bin; with this set an update nobody asked for
    // comes just ahead of each listing.
    bool pushUpdateBeforeListing = false;
    // Runs when a file is asked for, after the request was read.
    std::function<void(ScriptConn&)> onFileRequest;
};

class ViewerFtp : public ViewerInput {
protected:
    void SetUp() override {
        ViewerInput::SetUp();
        installFileTransferWindow();
    }
    void TearDown() override {
        ViewerInput::TearDown();
        ViewerWindow::fileTransferFactory = nullptr;
    }
    // An UltraVNC-like desktop that grants file transfer and has drives C: and D:; or a plain
    // one that lists its messages as libvncserver does. Every connection is served alike.
    void startFtp(bool ultra = true, FtpScript s = {}, int reconnects = 0) {
        script = std::move(s);
        Desktop desk;
        if (ultra) desk.version = "RFB 003.016\n";
        desk.name = "WORKPC (10.0.0.7)";
        desk.width = 800;
        desk.height = 600;
        desk.listsMessages = !ultra;
        desk.after = [this](ScriptConn& c) {
            int bpp = 4;
            try {
                for (;;) {
                    SeenMsg m = ReadClientMsg(c);
                    if (m.type == 0) bpp = m.body[3] / 8;
                    if (m.type == 3 && m.body[0] == 0) SendSolidUpdate(c, d, bpp);
                    if (m.type != 7) continue;
                    const uint8_t ct = m.body[0], param = m.body[1];
                    // The permission request is an abort with parameter 3.
                    if (ct == ftp::kAbortFileTransfer && param == 3)
                        c.write(FtMsg(ftp::kFileTransferAccess, 0, 1, ""));
                    if (ct == ftp::kDirContentRequest && param == ftp::kRDrivesList)
                        c.write(FtMsg(ftp::kDirPacket, ftp::kADrivesList, 0,
                                      std::string("C:l\0D:c\0", 8)));
                    if (ct == ftp::kDirContentRequest && param == ftp::kRDirContent) {
                        if (script.pushUpdateBeforeListing) SendSolidUpdate(c, d, bpp);
                        const std::string folder(m.body.begin() + 11, m.body.end());
                        c.write(FtMsg(ftp::kDirPacket, ftp::kADirectory, 0, folder));
                        c.write(FtMsg(ftp::kDirPacket, ftp::kADirectory, 0,
                                      FileRecord("f.bin", kRemoteSize)));
                        c.write(FtMsg(ftp::kDirPacket, 0, 0, ""));
                    }
                    if (ct == ftp::kFileTransferRequest && script.onFileRequest)
                        script.onFileRequest(c);
                }
            } catch (const ScriptError&) {
            }
        };
        d = desk;
        server = std::make_unique<ScriptedServer>([this](ScriptConn& c) { ServeDesktop(c, d); });
        make(server->port(), reconnects);
        runUntilShown();
        resizeTo(1000, 700);
        v->keyScheme = NativeKeyScheme::Xkb;
        if (!ultra) {
            ASSERT_TRUE(PumpUntil([&] { return v->session()->engine()->serverListedMessages(); }));
        }
        input();
    }
    static bool listsRemote(FileTransferWindow* w, const QString& name) {
        if (!w) return false;
        for (const auto& r : w->remotePane().rows)
            if (r.name == name) return true;
        return false;
    }
    FtpScript script;
    FileTransferWindow* ftpWin() {
        return qobject_cast<FileTransferWindow*>(v->fileTransferWindow().data());
    }
    static QComboBox* remoteDrives(QWidget* w) {
        return w->findChild<QComboBox*>("cmbDrivesRemote");
    }
    void openFtp() {
        v->btnMenuClick();
        ASSERT_TRUE(v->mnuFileTransfer->flags() & Qt::ItemIsEnabled);
        ASSERT_EQ(v->mnuFileTransfer->text(), "File Transfer");
        v->menuItemClick(v->mnuFileTransfer);
        ASSERT_NE(ftpWin(), nullptr);
        QApplication::processEvents();
    }
    std::vector<SeenMsg> ftSent() { return OfType(sent(), 7); }
};

TEST_F(ViewerFtp, NotOfferedWhereTheServerDoesNotTakeFileTransfer) {
    startFtp(false);
    v->btnMenuClick();
    EXPECT_FALSE(v->mnuFileTransfer->flags() & Qt::ItemIsEnabled);
    v->mnuFileTransferClick();
    EXPECT_EQ(v->fileTransferWindow(), nullptr);
    input();
    EXPECT_TRUE(ftSent().empty());
}

TEST_F(ViewerFtp, OpeningListsTheRemoteDrivesAndBlocksInput) {
    startFtp();
    openFtp();
    FileTransferWindow* w = ftpWin();
    // Permission asked, granted, then the session start and the drive list request.
    ASSERT_TRUE(PumpUntil([&] { return remoteDrives(w)->count() >= 2; }));
    EXPECT_TRUE(remoteDrives(w)->itemText(0).contains("C:"))
        << remoteDrives(w)->itemText(0).toStdString();
    EXPECT_TRUE(remoteDrives(w)->itemText(1).contains("D:"));
    std::vector<SeenMsg> ft = ftSent();
    ASSERT_GE(ft.size(), 3u);
    EXPECT_EQ(ft[0].body[0], ftp::kAbortFileTransfer);
    EXPECT_EQ(ft[0].body[1], 3);
    EXPECT_EQ(ft[1].body[0], ftp::kFileTransferSessionStart);

    // Shown, it is in use: keys and pointer stay here.
    EXPECT_TRUE(v->ftpWindowActive());
    tap(KeyA);
    move(view(), QPointF(10, 10));
    EXPECT_TRUE(input().empty());

    // A second use only brings the same window to the front.
    v->mnuFileTransferClick();
    EXPECT_EQ(ftpWin(), w);

    w->minimize();
    EXPECT_FALSE(v->ftpWindowActive());
    tap(KeyA);
    std::vector<Ev> after = input();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].keysym, uint32_t('a'));
}

TEST_F(ViewerFtp, ClosedInUseItEndsTheTransferSessionAndANewWindowAsksAgain) {
    startFtp();
    openFtp();
    QPointer<QWidget> w = ftpWin();
    ASSERT_TRUE(PumpUntil([&] { return remoteDrives(ftpWin())->count() >= 2; }));
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(PumpUntil([&] { return w.isNull(); }));
    EXPECT_FALSE(v->ftpWindowActive());
    ASSERT_TRUE(PumpUntil([&] {
        for (const SeenMsg& m : ftSent())
            if (m.body[0] == ftp::kFileTransferSessionEnd) return true;
        return false;
    }));
    size_t asked = 0;
    openFtp();
    ASSERT_TRUE(PumpUntil([&] {
        asked = 0;
        for (const SeenMsg& m : ftSent())
            asked += m.body[0] == ftp::kAbortFileTransfer && m.body[1] == 3;
        return asked >= 2;
    }));
    ASSERT_TRUE(PumpUntil([&] { return remoteDrives(ftpWin())->count() >= 2; }));
}

TEST_F(ViewerFtp, ClosedWhileMinimizedItIsOnlyHiddenAndComesBack) {
    startFtp();
    openFtp();
    QPointer<QWidget> w = ftpWin();
    ASSERT_TRUE(PumpUntil([&] { return remoteDrives(w)->count() >= 2; }));
    ftpWin()->minimize();
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(w.isNull());
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(v->ftpWindowActive());
    v->mnuFileTransferClick();
    EXPECT_EQ(ftpWin(), w.data());
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(v->ftpWindowActive());
    // Neither a session end nor a second permission request went out.
    input();
    size_t asked = 0, ended = 0;
    for (const SeenMsg& m : ftSent()) {
        asked += m.body[0] == ftp::kAbortFileTransfer && m.body[1] == 3;
        ended += m.body[0] == ftp::kFileTransferSessionEnd;
    }
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(ended, 0u);
}

TEST_F(ViewerFtp, TheWindowGoesWithTheSession) {
    startFtp();
    openFtp();
    QPointer<QWidget> w = ftpWin();
    ASSERT_TRUE(PumpUntil([&] { return remoteDrives(ftpWin())->count() >= 2; }));
    v->closed = true;
    v->close();
    ASSERT_TRUE(PumpUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return w.isNull();
    }));
}

// The view stays live while the window is in use: an update (pushed ahead of each listing here)
// is answered by a request as always. Minimized, the window adds one incremental request.
TEST_F(ViewerFtp, UpdateRequestsGoOnWhileTheWindowIsInUse) {
    FtpScript s;
    s.pushUpdateBeforeListing = true;
    startFtp(true, s);
    // The first update was followed by an incremental request, which the desktop leaves open.
    ASSERT_TRUE(waitSent(3, 2));
    const size_t before = OfType(sent(), 3).size();
    openFtp();
    QPointer<FileTransferWindow> w = ftpWin();
    EXPECT_TRUE(v->ftpWindowActive());
    ASSERT_TRUE(PumpUntil([&] { return listsRemote(w, "f.bin"); }));
    ASSERT_TRUE(waitSent(3, before + 1)) << "the update ahead of the listing is answered";
    input();
    const size_t open = OfType(sent(), 3).size();

    w->minimize();
    EXPECT_FALSE(v->ftpWindowActive());
    ASSERT_TRUE(waitSent(3, open + 1));
    EXPECT_EQ(OfType(sent(), 3).back().body[0], 1) << "incremental";
}

// A copy running when the session drops fails cleanly: neither the file nor its part file is
// left, and the window goes with the old session without a hang. The reconnected session has a
// fresh transfer side (no file-transfer session open): its window asks for permission again.
TEST_F(ViewerFtp, ACopyRunningWhenTheSessionDropsLeavesNothingAndTheNextSessionAsksAgain) {
    std::atomic<bool> chunkSent{false}, drop{false};
    FtpScript s;
    s.onFileRequest = [&](ScriptConn& c) {
        Bytes header = FtMsg(ftp::kFileHeader, 0, int32_t(kRemoteSize), "C:\\f.bin");
        header.insert(header.end(), 4, 0);  // the size's high word
        c.write(header);
        for (;;) {
            SeenMsg m = ReadClientMsg(c);
            if (m.type == 7 && m.body[0] == ftp::kFileHeader) break;
        }
        c.write(FtMsg(ftp::kFilePacket, 0, 0, std::string(8192, 'a')));
        chunkSent = true;
        while (!drop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c.close();
        throw ScriptError("dropped");
    };
    startFtp(true, s, 3);
    openFtp();
    QPointer<FileTransferWindow> w = ftpWin();
    ASSERT_TRUE(PumpUntil([&] { return listsRemote(w, "f.bin"); }));
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    w->findChild<QLineEdit*>("edtLocalDir")->setText(local.path() + "/");
    w->listLocalFolder();
    w->setLocalPaneActive(false);
    int row = 0;
    while (w->remotePane().rows[size_t(row)].name != "f.bin") row++;
    w->findChild<QTableView*>("gridRemote")->setCurrentIndex(w->remoteModel()->index(row, 1));
    ModalBoxAnswer yes(QMessageBox::Yes);
    w->copySelected();
    const QString part = local.filePath("!UVNCPFT-f.bin");
    ASSERT_TRUE(PumpUntil([&] { return chunkSent && QFile::exists(part); }, 30000));
    EXPECT_TRUE(w->busy());

    drop = true;
    ASSERT_TRUE(PumpUntil([&] { return v->reConnectReq(); }));
    tick();  // the retry: the old transfer side goes, then a new session
    ASSERT_TRUE(PumpUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return w.isNull();
    }));
    EXPECT_EQ(QDir(local.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
    ASSERT_TRUE(PumpUntil([&] {
        return server->connections() >= 2 && v->session() && v->session()->imageChanged();
    }));
    tick();
    EXPECT_EQ(v->fileTransferWindow(), nullptr);
    EXPECT_FALSE(v->ftpWindowActive());

    openFtp();
    ASSERT_TRUE(PumpUntil([&] { return remoteDrives(ftpWin())->count() >= 2; }));
    size_t asked = 0;
    for (const SeenMsg& m : OfType(ClientMessages(server->received(1)), 7))
        asked += m.body[0] == ftp::kAbortFileTransfer && m.body[1] == 3;
    EXPECT_EQ(asked, 1u);
}

}  // namespace
