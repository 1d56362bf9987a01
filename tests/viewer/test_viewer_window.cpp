// The viewer window's view and menu: zoom and fit, the toolbar rules, the menu's items and the
// commands' effects on the wire, the close question.
#include <QAbstractButton>
#include <QLayout>
#include <QListWidget>
#include <QListWidgetItem>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "ViewerTestSupport.h"
#include "ui/Toast.h"
#include "ui/UiUtils.h"

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Zoom and fit, without a session

class ViewerScale : public ::testing::Test {
protected:
    void SetUp() override {
        v = std::make_unique<ViewerWindow>(nullptr, clock);
        v->Tmr_scr->stop();
        v->Tmr_scr->setInterval(3600 * 1000);
    }
    // A framebuffer of fw x fh in a view of vw x vh.
    void view(double fw, double fh, int vw, int vh) {
        v->FBitmapNorm = QPointF(fw, fh);
        v->resize(vw, vh);
        v->layout()->activate();
    }
    ManualClock clock;
    std::unique_ptr<ViewerWindow> v;
};

TEST_F(ViewerScale, ZoomStaysWithinItsLimits) {
    view(800, 600, 400, 300);
    const struct {
        double asked, got;
    } cases[] = {{10, 5}, {5, 5}, {0.1, 0.2}, {0.2, 0.2}, {1.5, 1.5}, {-3, 0.2}};
    for (auto c : cases) {
        v->SetScale(c.asked);
        EXPECT_DOUBLE_EQ(v->FScaleBitMap, c.got) << c.asked;
        EXPECT_EQ(v->Layout1->size(),
                  QSize(int(RoundHalfAway(800 * c.got)), int(RoundHalfAway(600 * c.got))))
            << c.asked;
    }
}

TEST_F(ViewerScale, FitZoomsToTheLargerRatio) {
    const struct {
        double fw, fh;
        int vw, vh;
        double zoom;
    } cases[] = {
        {1920, 1080, 960, 540, 0.5},   // shrinks
        {640, 480, 1920, 1080, 2.25},  // enlarges: height decides
        {1000, 200, 500, 500, 0.5},    // width decides
        {100, 100, 1000, 1000, 5},     // enlarging stops at 5
        {20000, 100, 1000, 1000, 0.2}  // shrinking stops at 0.2
    };
    for (auto c : cases) {
        view(c.fw, c.fh, c.vw, c.vh);
        v->ScaleToFit();
        ASSERT_EQ(v->ScrollBox1->size(), QSize(c.vw, c.vh));
        EXPECT_NEAR(v->FScaleBitMap, c.zoom, 1e-12) << c.fw << "x" << c.fh;
    }
}

TEST_F(ViewerScale, ZoomKeepsTheContentPointUnderThePointer) {
    view(1000, 1000, 400, 400);
    v->SetScale(1);
    v->setViewportPosition(QPointF(100, 100));
    PointerInput& p = v->pointer();
    p.FMousePos = QPointF(200, 200);  // content point (300, 300)
    v->LocalToRemoteMousePos();
    ASSERT_EQ(p.VncMousePos, QPoint(300, 300));
    v->SetScale(2);
    EXPECT_EQ(v->viewportPosition(), QPointF(400, 400));
    EXPECT_EQ(p.FMousePos, QPointF(200, 200));
    v->LocalToRemoteMousePos();
    EXPECT_EQ(p.VncMousePos, QPoint(300, 300));
    // A pinch in direct mode keeps its press point instead.
    p.FGestureZoom = true;
    p.FMousePosDown = QPointF(0, 0);
    v->SetScale(4);
    EXPECT_EQ(v->viewportPosition(), QPointF(800, 800));
}

TEST_F(ViewerScale, CtrlShiftWheelZoomsByThirtyPercentButNeverNarrowerThanTheWindow) {
    view(1000, 1000, 500, 500);
    v->SetScale(1);
    v->FScaleMode = 2;
    v->ScrollBox1MouseWheel(Qt::ControlModifier | Qt::ShiftModifier, 120);
    EXPECT_DOUBLE_EQ(v->FScaleBitMap, 1.3) << "one step per event, not three";
    EXPECT_EQ(v->FScaleMode, 0);
    for (int i = 0; i < 5; ++i)
        v->ScrollBox1MouseWheel(Qt::ControlModifier | Qt::ShiftModifier, -120);
    EXPECT_DOUBLE_EQ(v->FScaleBitMap, 0.5) << "client width / framebuffer width";
}

// ---------------------------------------------------------------------------------------------
// Toolbar

TEST_F(ViewerScale, ToolbarRevealedOnTheTopRowStaysAndFadesThreeSecondsAfterLeaving) {
    v->resize(800, 600);
    v->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get()));
    v->Timer_toolbarTimer();  // the first tick ends the start-up
    ASSERT_FALSE(v->FStartUp);
    const QRect tb = v->ToolBar1->geometry();
    EXPECT_EQ(tb.x(), (800 - tb.width()) / 2) << "centred";

    // Idle for more than 3 s: it fades out in steps of 0.1.
    clock.advance(3001ms);
    v->Timer_toolbarTimer();
    EXPECT_TRUE(v->FToolBar1_Hide);
    int steps = 0;
    while (v->T_tb_anim->isActive() && steps < 20) {
        v->T_tb_animTimer();
        ++steps;
    }
    EXPECT_EQ(steps, 6);
    EXPECT_TRUE(v->ToolBar1->isHidden());

    // The pointer on the top row near the toolbar brings it back and keeps it.
    v->toolbarPointerMove(tb.x() - 149, 0, false);
    EXPECT_FALSE(v->FToolBar1_Hide);
    while (v->T_tb_anim->isActive()) v->T_tb_animTimer();
    EXPECT_FALSE(v->ToolBar1->isHidden());
    EXPECT_NEAR(v->toolbarOpacity(), 0.7, 1e-9);
    clock.advance(1h);
    v->Timer_toolbarTimer();
    EXPECT_FALSE(v->FToolBar1_Hide) << "stays while the pointer rests on the top row";

    // Lower: the countdown starts; checked once a second, it hides after more than 3 s.
    v->toolbarPointerMove(400, 100, false);
    clock.advance(3s);
    v->Timer_toolbarTimer();
    EXPECT_FALSE(v->FToolBar1_Hide);
    clock.advance(1ms);
    v->btnMenuClick();  // not while the menu is open
    v->Timer_toolbarTimer();
    EXPECT_FALSE(v->FToolBar1_Hide);
    v->btnMenuClick();  // closing the menu restarts the countdown
    clock.advance(3001ms);
    v->Timer_toolbarTimer();
    EXPECT_TRUE(v->FToolBar1_Hide);

    // Far to the side of the toolbar the top row does not reveal it.
    while (v->T_tb_anim->isActive()) v->T_tb_animTimer();
    v->toolbarPointerMove(tb.x() - 151, 0, false);
    EXPECT_TRUE(v->FToolBar1_Hide);
}

// ---------------------------------------------------------------------------------------------
// Menu

TEST_F(ViewerScale, MenuHasFifteenItemsInOrderAndOffersOnlyWhatWorks) {
    const std::vector<std::pair<const char*, bool>> expected = {
        {"Disconnect", true},      {"Refresh", true},           {"Scale Fit", true},
        {"Scale Origin", true},    {"Send Ctrl+Alt+Del", true}, {"Send Ctrl+Esc (Win)", true},
        {"Send Key", true},        {"File Transfer", false},    {"Chat", false},
        {"Switch Monitor", true},  {"Remote Input (On)", true}, {"Local Input (On)", true},
        {"Connection Info", true}, {"Change Color", true},      {"Help", true}};
    ASSERT_EQ(v->ListBox1->count(), 15);
    for (int i = 0; i < 15; ++i) {
        QListWidgetItem* it = v->ListBox1->item(i);
        EXPECT_EQ(it->text().toStdString(), expected[size_t(i)].first);
        EXPECT_EQ(bool(it->flags() & Qt::ItemIsEnabled), expected[size_t(i)].second)
            << expected[size_t(i)].first;
        EXPECT_EQ(it->sizeHint().height(), 50);
    }
    EXPECT_EQ(v->mnuFTP->text(), "File Transfer");
    EXPECT_EQ(v->mnuHelp, v->ListBox1->item(14));
    for (const char* name :
         {"LayoutVNC", "ScrollBox1", "Layout1", "ToolBar1", "btnMenu", "btnMouse", "btnKeyB",
          "Memo1", "Edit1", "btnWSNormal", "MultiView1", "ListBox1", "Panel_SendKey", "ToastV",
          "Tmr_scr", "Timer_toolbar", "T_tb_anim", "Timer_memo"})
        EXPECT_NE(v->findChild<QObject*>(name), nullptr) << name;
    EXPECT_EQ(v->btnWSNormal->toolTip(), "Normal / Maximized window size");
    EXPECT_EQ(v->windowTitle(), "VNCViewer");
}

TEST_F(ViewerScale, MenuPanelShowsTheRowsThatFitAndHidesChangeColorForPublicRepeaters) {
    const struct {
        int height;
        bool repeaterPublic;
        int rows;
    } cases[] = {{900, false, 15}, {900, true, 14}, {300, false, 5}, {89, false, 0}};
    for (auto c : cases) {
        ViewerScale::TearDown();
        SetUp();
        v->connection->repeaterPublic = c.repeaterPublic;
        v->resize(600, c.height);
        v->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get()));
        v->Timer_toolbarTimer();
        v->btnMenuClick();
        ASSERT_FALSE(v->MultiView1->isHidden());
        EXPECT_EQ(v->MultiView1->height(), 50 * c.rows + 4) << c.height;
        EXPECT_EQ(v->MultiView1->x(), (600 - 200) / 2);
        EXPECT_EQ(v->MultiView1->y(), v->ToolBar1->y() + v->ToolBar1->height());
        EXPECT_EQ(v->mnuChangeColor->isHidden(), c.repeaterPublic);
        v->btnMenuClick();
        EXPECT_TRUE(v->MultiView1->isHidden()) << "the button closes it again";
    }
}

TEST_F(ViewerScale, MenuKeysEscapeClosesEnterRunsTheSelectedItem) {
    v->resize(600, 900);
    v->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get()));
    v->btnMenuClick();
    QTest::keyClick(v->ListBox1, Qt::Key_Escape);
    EXPECT_TRUE(v->MultiView1->isHidden());

    v->btnMenuClick();
    v->ListBox1->setCurrentItem(v->mnuLocalInputOnOff);
    QTest::keyClick(v->ListBox1, Qt::Key_Return);
    EXPECT_EQ(v->mnuLocalInputOnOff->text(), "Local Input (Off)");
    EXPECT_FALSE(v->FLocalInputEnabled);
    EXPECT_TRUE(v->MultiView1->isHidden()) << "every command closes the menu";

    // Items do nothing while the panel is closed, and disabled ones never.
    v->ListBox1ItemClick(v->mnuLocalInputOnOff);
    EXPECT_FALSE(v->FLocalInputEnabled);
    v->btnMenuClick();
    v->ListBox1ItemClick(v->mnuFTP);
    EXPECT_FALSE(v->MultiView1->isHidden());

    // Ctrl+Shift+F12 opens and closes it too.
    v->btnMenuClick();
    v->activateWindow();
    QTest::keyClick(v.get(), Qt::Key_F12, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(v->MultiView1->isHidden());
}

TEST_F(ViewerScale, AFreshMenuHasNothingChosenAndMarksTheScaleMode) {
    v->resize(600, 900);
    v->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get()));
    v->btnMenuClick();
    EXPECT_TRUE(v->ListBox1->selectedItems().isEmpty());
    QTest::keyClick(v->ListBox1, Qt::Key_Return);
    EXPECT_FALSE(v->FClosed) << "Enter on a fresh menu is not Disconnect";
    EXPECT_FALSE(v->MultiView1->isHidden());
    // Arrow keys choose from the top.
    QTest::keyClick(v->ListBox1, Qt::Key_Down);
    EXPECT_EQ(v->ListBox1->currentItem(), v->mnuDisconnect);
    EXPECT_TRUE(v->mnuDisconnect->isSelected());
    QTest::keyClick(v->ListBox1, Qt::Key_Down);
    EXPECT_EQ(v->ListBox1->currentItem(), v->mnuRefresh);
    v->btnMenuClick();
    // Opened again, nothing is chosen again.
    v->btnMenuClick();
    QTest::keyClick(v->ListBox1, Qt::Key_Return);
    EXPECT_FALSE(v->MultiView1->isHidden());
    v->btnMenuClick();

    const struct {
        void (ViewerWindow::*command)();
        Qt::CheckState fit, origin;
    } cases[] = {{&ViewerWindow::mnuScaleFitClic, Qt::Checked, Qt::Unchecked},
                 {&ViewerWindow::mnuScaleOriginClic, Qt::Unchecked, Qt::Checked}};
    for (auto c : cases) {
        (v.get()->*c.command)();
        v->btnMenuClick();
        EXPECT_EQ(v->mnuScaleFit->checkState(), c.fit);
        EXPECT_EQ(v->mnuScaleOrigin->checkState(), c.origin);
        v->btnMenuClick();
    }
    v->FScaleMode = 0;  // a free zoom: neither
    v->btnMenuClick();
    EXPECT_EQ(v->mnuScaleFit->checkState(), Qt::Unchecked);
    EXPECT_EQ(v->mnuScaleOrigin->checkState(), Qt::Unchecked);
}

TEST_F(ViewerScale, TheToolbarStaysWhileThePointerIsOnIt) {
    v->resize(800, 600);
    v->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get()));
    v->Timer_toolbarTimer();
    const QRect tb = v->ToolBar1->geometry();
    // Revealed on the top row, then down onto its button: no countdown starts.
    v->toolbarPointerMove(tb.center().x(), 0, false);
    v->toolbarPointerMove(tb.center().x(), tb.bottom() - 2, false);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(v->ToolBar1, &enter);
    clock.advance(1h);
    v->Timer_toolbarTimer();
    EXPECT_FALSE(v->FToolBar1_Hide);
    // Off it: the usual 3 s.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(v->ToolBar1, &leave);
    clock.advance(3001ms);
    v->Timer_toolbarTimer();
    EXPECT_TRUE(v->FToolBar1_Hide);
}

TEST(ViewerHelp, HelpBoxShowsTheShortcutList) {
    ManualClock clock;
    ViewerWindow v(nullptr, clock);
    const QString expected =
        "Ctrl + Shift + mouse button  =   pan\n"
        "Ctrl + Shift + mouse wheel   =   zoom\n"
        "\n"
        "1 touch   =   1 left click\n"
        "2 touches   =   2 left clicks\n"
        "2 touches at once  =   right click\n"
        "2 touches + pan   =   mouse wheel up/down\n"
        "Long touch + pan   =   left mouse down + move\n"
        "\n"
        "Ctrl + Shift + F12   =   menu\n"
        "Ctrl + Shift + Alt + ...   =   Win + ... (only in Windows)\n"
        "Ctrl + Shift + Tab   =   Alt + Tab (only in Windows)\n"
        "Ctrl + Alt + F4   =   Ctrl + Alt + Del\n"
        "\n"
        "File transfer:\n"
        "--------------\n"
        "Alt + F1 or F2   =   drive selecting\n"
        "Tab   =   change local / remote panel\n"
        "Left , Right   =   change directory\n"
        "Ins ( + Shift on Mac )   =   selecting a file\n"
        "Num * , + , -   =   selecting more files\n"
        "type anything   =   search by filename\n";
    ModalBoxAnswer answer;
    v.mnuHelpClic();
    EXPECT_EQ(answer.text(), expected);
}

// ---------------------------------------------------------------------------------------------
// With a session

class ViewerCommands : public ViewerSession {};

// A desktop that lists its messages, as libvncserver does: it takes server input and the
// monitor switch.
Desktop ListingDesktop() {
    Desktop d;
    d.supportedMessages = {0, 2, 3, 4, 5, 6};
    return d;
}

TEST_F(ViewerCommands, RemoteInputSwitchSendsAndRelabels) {
    startSession(ListingDesktop());
    v->mnuRemoteInputOnOffClic();
    EXPECT_EQ(v->mnuRemoteInputOnOff->text(), "Remote Input (Off)");
    v->mnuRemoteInputOnOffClic();
    EXPECT_EQ(v->mnuRemoteInputOnOff->text(), "Remote Input (On)");
    ASSERT_TRUE(waitSent(9, 2));
    auto msgs = OfType(sent(), 9);
    EXPECT_EQ(msgs[0].body, (Bytes{1, 0, 0})) << "disable";
    EXPECT_EQ(msgs[1].body, (Bytes{0, 0, 0})) << "enable";
}

TEST_F(ViewerCommands, SwitchMonitorSendsTheSwitchScreenMessage) {
    startSession(ListingDesktop());
    v->btnMenuClick();
    EXPECT_TRUE(v->mnuSwitchMonitor->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(v->mnuRemoteInputOnOff->flags() & Qt::ItemIsEnabled);
    v->ListBox1ItemClick(v->mnuSwitchMonitor);
    ASSERT_TRUE(waitSent(10, 1));
    EXPECT_EQ(OfType(sent(), 10)[0].body, (Bytes{0, 0, 1, 0, 1}));
}

TEST_F(ViewerCommands, APlainServerIsNotOfferedTheUltraVncCommands) {
    startSession();  // RFB 3.8, no list of messages: nothing marks it as UltraVNC
    v->btnMenuClick();
    EXPECT_FALSE(v->mnuSwitchMonitor->flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(v->mnuRemoteInputOnOff->flags() & Qt::ItemIsEnabled);
    v->ListBox1ItemClick(v->mnuSwitchMonitor);
    v->ListBox1ItemClick(v->mnuRemoteInputOnOff);
    // Called directly they send nothing either, and the label claims nothing.
    v->mnuSwitchMonitorClic();
    v->mnuRemoteInputOnOffClic();
    EXPECT_EQ(v->mnuRemoteInputOnOff->text(), "Remote Input (On)");
    v->mnuRefreshClic(false);  // a message after them, to know they would have arrived
    ASSERT_TRUE(PumpUntil([&] { return Requests(sent()).size() >= 4; }));
    EXPECT_TRUE(OfType(sent(), 9).empty());
    EXPECT_TRUE(OfType(sent(), 10).empty());
}

TEST_F(ViewerCommands, RefreshAsksFullThenIncrementalAndSaysSo) {
    startSession();
    ASSERT_TRUE(waitSent(3, 2));
    auto t0 = clock.now();
    v->mnuRefreshClic(false);
    EXPECT_EQ(clock.now() - t0, 300ms);
    EXPECT_EQ(v->ToastV->text(), "Refresh request sent...");
    ASSERT_TRUE(PumpUntil([&] {
        auto r = Requests(sent());
        return r.size() >= 4 && std::find(r.begin() + 2, r.end(), "I 0 0 64 48") != r.end();
    }));
    auto r = Requests(sent());
    EXPECT_EQ(r[2], "F 0 0 64 48");
    EXPECT_EQ(r[3], "I 0 0 64 48");
}

TEST_F(ViewerCommands, ChangeColorTogglesBetweenTheStartModelAnd256Colours) {
    const struct {
        ColorModel start, first, second;
    } cases[] = {{C64, C256, C64}, {C256, C24bit, C256}, {C24bit, C256, C24bit}};
    for (auto c : cases) {
        ViewerWindow w(nullptr, clock);
        w.connection->colorModel = c.start;
        w.FInitColorModel = c.start;
        w.mnuChangeColorClic();
        EXPECT_EQ(w.connection->colorModel, c.first);
        w.mnuChangeColorClic();
        EXPECT_EQ(w.connection->colorModel, c.second);
    }

    // On the wire: the new pixel format follows the next update, then a full request.
    startSession();
    ASSERT_EQ(OfType(sent(), 0).size(), 1u);
    v->mnuChangeColorClic();
    v->mnuRefreshClic(false);  // brings the next update
    ASSERT_TRUE(waitSent(0, 2));
    EXPECT_EQ(OfType(sent(), 0)[1].body[3], 8) << "8 bits per pixel";
    ASSERT_TRUE(PumpUntil([&] { return v->VncCanvas->bytesPerPixel() == 1; }));
    v->mnuChangeColorClic();
    v->mnuRefreshClic(false);
    ASSERT_TRUE(waitSent(0, 3));
    EXPECT_EQ(OfType(sent(), 0)[2].body[3], 32);
}

TEST_F(ViewerCommands, ColourChangesBeforeTheNextUpdateEndInTheLastOne) {
    startSession();
    ASSERT_TRUE(waitSent(3, 2));
    auto refreshAnswered = [&](size_t before) {
        // The refresh's two requests, then the driver's own after the update it brought.
        return PumpUntil([&] { return Requests(sent()).size() >= before + 3; });
    };
    // 24 bit -> 256 -> 24 bit before any update: the session stays as it is.
    v->mnuChangeColorClic();
    v->mnuChangeColorClic();
    EXPECT_EQ(v->connection->colorModel, C24bit);
    size_t n = Requests(sent()).size();
    v->mnuRefreshClic(false);
    ASSERT_TRUE(refreshAnswered(n));
    EXPECT_EQ(OfType(sent(), 0).size(), 1u) << "no pixel format for a change taken back";
    EXPECT_TRUE(v->VncCanvas->isColorModel(C24bit));

    // Three changes: the last one (256 colours) is the one applied.
    v->mnuChangeColorClic();
    v->mnuChangeColorClic();
    v->mnuChangeColorClic();
    EXPECT_EQ(v->connection->colorModel, C256);
    n = Requests(sent()).size();
    v->mnuRefreshClic(false);
    ASSERT_TRUE(refreshAnswered(n));
    ASSERT_EQ(OfType(sent(), 0).size(), 2u);
    EXPECT_EQ(OfType(sent(), 0)[1].body[3], 8);
    EXPECT_TRUE(v->VncCanvas->isColorModel(C256));
}

TEST_F(ViewerCommands, TheClickThatClosesTheMenuStaysHereAndRefreshClosesIt) {
    startSession();
    resizeTo(400, 300);
    v->btnMenuClick();
    ASSERT_FALSE(v->MultiView1->isHidden());
    QWidget* view = v->ScrollBox1->viewport();
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(30, 250));
    EXPECT_TRUE(v->MultiView1->isHidden());
    // The next click is the remote desktop's.
    clock.advance(5s);
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(40, 40));
    ASSERT_TRUE(waitSent(5, 2));
    PumpUntil([] { return false; }, 200);
    std::vector<std::string> ev = pointerEvents();
    ASSERT_EQ(ev.size(), 2u) << "only the second click's press and release";
    EXPECT_EQ(ev[0].substr(0, 2), "1 ");
    EXPECT_EQ(ev[1].substr(0, 2), "0 ");

    v->btnMenuClick();
    v->ListBox1ItemClick(v->mnuRefresh);
    EXPECT_TRUE(v->MultiView1->isHidden());
    EXPECT_FALSE(v->ListBox1->hasFocus()) << "keys go to the remote desktop again";
}

TEST_F(ViewerCommands, ScaleCommandsSwitchBetweenFitAndOneToOne) {
    Desktop big;
    big.width = 1600;
    big.height = 1200;
    startSession(big);
    resizeTo(800, 500);
    v->mnuScaleFitClic();
    EXPECT_EQ(v->FScaleMode, 2);
    EXPECT_NEAR(v->FScaleBitMap, 500.0 / 1200, 1e-12);
    resizeTo(400, 600);  // fit follows the window
    EXPECT_DOUBLE_EQ(v->FScaleBitMap, 0.25);
    v->mnuScaleOriginClic();
    EXPECT_EQ(v->FScaleMode, 1);
    EXPECT_DOUBLE_EQ(v->FScaleBitMap, 1.0 / DisplayScale());
    EXPECT_EQ(v->Layout1->size(), QSize(1600, 1200));
}

TEST_F(ViewerCommands, ConnectionInfoShowsTheSessionText) {
    Desktop desk;
    desk.name = "PC1 (10.0.0.7)";
    startSession(desk);
    ModalBoxAnswer answer;
    v->mnuConnectionInfoClic();
    const std::string t = answer.text().toStdString();
    const std::string head =
        "PC1\n(10.0.0.7)\n64x48, ZRLE encoding, 24-bit color (4 bpp)\n\nHost: "
        "127.0.0.1:" +
        std::to_string(server->port()) + "\nRepeaterID: \nSecureVNC: not active\n\nTime  -  ";
    EXPECT_EQ(t.substr(0, head.size()), head);
    EXPECT_NE(t.find("Data  -  Sent: "), std::string::npos);
}

TEST_F(ViewerCommands, ClicksReachTheServerAtFramebufferPositionsUnlessInputIsOff) {
    Desktop big;
    big.width = 800;
    big.height = 600;
    startSession(big);
    resizeTo(400, 300);
    v->mnuScaleFitClic();
    ASSERT_DOUBLE_EQ(v->FScaleBitMap, 0.5);
    auto presses = [&] {
        std::vector<std::string> out;
        for (const std::string& e : pointerEvents())
            if (e[0] != '0') out.push_back(e);
        return out;
    };
    QTest::mouseClick(v->Layout1, Qt::LeftButton, {}, QPoint(100, 50));
    ASSERT_TRUE(PumpUntil([&] { return pointerEvents().size() >= 2; }));
    EXPECT_EQ(pointerEvents().back(), "0 200 100") << "released where pressed";
    EXPECT_EQ(presses(), (std::vector<std::string>{"1 200 100"}));

    v->mnuLocalInputOnOffClic();
    QTest::mouseClick(v->Layout1, Qt::LeftButton, {}, QPoint(10, 10));
    v->ScrollBox1MouseWheel({}, 120);
    v->mnuLocalInputOnOffClic();
    QTest::mouseClick(v->Layout1, Qt::RightButton, {}, QPoint(399, 299));
    v->ScrollBox1MouseWheel({}, -120);
    ASSERT_TRUE(
        PumpUntil([&] { return presses().size() >= 3 && pointerEvents().back()[0] == '0'; }));
    EXPECT_EQ(presses(), (std::vector<std::string>{"1 200 100", "4 798 598", "16 798 598"}))
        << "nothing while local input was off; a click right of the picture lands on its edge";
}

// ---------------------------------------------------------------------------------------------
// Close question

struct QuestionCase {
    const char* name;
    const char* nickname;
    const char* text;
};

class ViewerCloseQuestion : public ViewerCommands,
                            public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(ViewerCloseQuestion, NamesThePartnerAndNoKeepsTheSessionYesCloses) {
    startSession();
    v->connection->nickname = GetParam().nickname;
    v->close();
    ASSERT_NE(v->closeQuestionBox, nullptr);
    EXPECT_EQ(v->closeQuestionBox->text().toStdString(), GetParam().text);
    EXPECT_EQ(v->closeQuestionBox->defaultButton(), v->closeQuestionBox->button(QMessageBox::Yes));
    EXPECT_TRUE(v->isVisible()) << "asynchronous: the window stays while the question is open";
    EXPECT_TRUE(v->Close_Question);

    // Pointer input is ignored while the question is open.
    size_t before = OfType(sent(), 5).size();
    v->ScrollBox1MouseDown(Qt::LeftButton, {}, QPointF(5, 5));
    v->ScrollBox1MouseUp(Qt::LeftButton, {}, QPointF(5, 5));
    v->closeQuestionBox->button(QMessageBox::No)->click();
    ASSERT_TRUE(PumpUntil([&] { return v->closeQuestionBox.isNull(); }));
    EXPECT_FALSE(v->Close_Question);
    EXPECT_TRUE(v->isVisible());
    EXPECT_EQ(OfType(sent(), 5).size(), before);
    QTest::mouseClick(v->Layout1, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(waitSent(5, before + 2)) << "pointer input works again";

    v->close();
    ASSERT_NE(v->closeQuestionBox, nullptr);
    v->closeQuestionBox->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(PumpUntil([&] { return v->FClosed_Free; }));
    EXPECT_FALSE(v->isVisible());
    EXPECT_EQ(v->closeQuestionBox, nullptr) << "no second question";
    EXPECT_TRUE(server->waitEnded(0, 5000));
}

INSTANTIATE_TEST_SUITE_P(Names, ViewerCloseQuestion,
                         ::testing::Values(QuestionCase{"nickname", "Anna",
                                                        "<Anna>\n\nDisconnect ?"},
                                           QuestionCase{"caption", "", "<Desk>\n\nDisconnect ?"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewerCommands, HiddenWindowClosesWithoutQuestion) {
    make(1);
    v->close();
    EXPECT_EQ(v->closeQuestionBox, nullptr);
    EXPECT_TRUE(v->FClosed_Free);
}
