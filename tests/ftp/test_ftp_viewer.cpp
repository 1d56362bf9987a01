// The file-transfer window inside a viewer session on a scripted desktop: the menu item offered
// only where the server takes file transfer, the window listing the remote drives, no input
// reaching the desktop while the window is in use, and the window going with the session.
#include <QComboBox>
#include <QListWidget>

#include "ftp/FtpProtocol.h"
#include "ftp/FtpViewerLink.h"
#include "ftp/frmFTP.h"
#include "viewer/ViewerInputSupport.h"

namespace {

using inputtest::Ev;

const XKey KeyA{Qt::Key_A, "a", 38, 'a'};

// A file-transfer message from the server.
TBytes FtMsg(uint8_t ct, uint16_t param, int32_t size, const std::string& data) {
    TBytes b = {7, ct, uint8_t(param), uint8_t(param >> 8)};
    for (uint32_t v : {uint32_t(size), uint32_t(data.size())})
        for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

class ViewerFtp : public ViewerInput {
protected:
    void SetUp() override {
        ViewerInput::SetUp();
        InstallFileTransferWindow();
    }
    void TearDown() override {
        ViewerInput::TearDown();
        TfrmViewer::fileTransferFactory = nullptr;
    }
    // An UltraVNC-like desktop that grants file transfer and has drives C: and D:; or a plain
    // one that lists its messages as libvncserver does.
    void startFtp(bool ultra = true) {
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
                    // The permission request is an abort with parameter 3.
                    if (m.body[0] == ftp::kAbortFileTransfer && m.body[1] == 3)
                        c.write(FtMsg(ftp::kFileTransferAccess, 0, 1, ""));
                    if (m.body[0] == ftp::kDirContentRequest && m.body[1] == ftp::kRDrivesList)
                        c.write(FtMsg(ftp::kDirPacket, ftp::kADrivesList, 0,
                                      std::string("C:l\0D:c\0", 8)));
                }
            } catch (const ScriptError&) {
            }
        };
        d = desk;
        server = std::make_unique<ScriptedServer>([this](ScriptConn& c) { ServeDesktop(c, d); });
        make(server->port());
        runUntilShown();
        resizeTo(1000, 700);
        v->keyScheme = NativeKeyScheme::Xkb;
        if (!ultra) {
            ASSERT_TRUE(PumpUntil([&] { return v->VncCanvas->rfb->ServerListedMessages(); }));
        }
        input();
    }
    TfrmFTP* ftpWin() { return qobject_cast<TfrmFTP*>(v->frmFTP.data()); }
    static QComboBox* remoteDrives(QWidget* w) {
        return w->findChild<QComboBox*>("cmbDrivesRemote");
    }
    void openFtp() {
        v->btnMenuClick();
        ASSERT_TRUE(v->mnuFTP->flags() & Qt::ItemIsEnabled);
        ASSERT_EQ(v->mnuFTP->text(), "File Transfer");
        v->ListBox1ItemClick(v->mnuFTP);
        ASSERT_NE(ftpWin(), nullptr);
        QApplication::processEvents();
    }
    std::vector<SeenMsg> ftSent() { return OfType(sent(), 7); }
};

TEST_F(ViewerFtp, NotOfferedWhereTheServerDoesNotTakeFileTransfer) {
    startFtp(false);
    v->btnMenuClick();
    EXPECT_FALSE(v->mnuFTP->flags() & Qt::ItemIsEnabled);
    v->mnuFTPClic();
    EXPECT_EQ(v->frmFTP, nullptr);
    input();
    EXPECT_TRUE(ftSent().empty());
}

TEST_F(ViewerFtp, OpeningListsTheRemoteDrivesAndBlocksInput) {
    startFtp();
    openFtp();
    TfrmFTP* w = ftpWin();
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
    v->mnuFTPClic();
    EXPECT_EQ(ftpWin(), w);

    w->btnMinimizeClick();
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
    ftpWin()->btnMinimizeClick();
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(w.isNull());
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(v->ftpWindowActive());
    v->mnuFTPClic();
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
    v->FClosed = true;
    v->close();
    ASSERT_TRUE(PumpUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return w.isNull();
    }));
}

}  // namespace
