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
    // The manual clock drives every countdown; the watchdog is stopped and set to an hour so it
    // cannot fire mid-test.
    void SetUp() override {
        v = std::make_unique<ViewerWindow>(nullptr, clock);
        v->watchdogTimer->stop();
        v->watchdogTimer->setInterval(3600 * 1000);
    }
    // A framebuffer of fw x fh in a view of vw x vh.
    void view(double fw, double fh, int vw, int vh) {
        // Sets the framebuffer size directly, with no session; activating the layout gives the
        // scroll area its new size without running the event loop.
        v->framebufferSize = QPointF(fw, fh);
        v->resize(vw, vh);
        v->layout()->activate();
    }
    // Time moves only when a test calls advance, so toolbar timings are checked exactly.
    ManualClock clock;
    std::unique_ptr<ViewerWindow> v;
};

TEST_F(ViewerScale, ZoomStaysWithinItsLimits) {
    view(800, 600, 400, 300);
    const struct {
        double asked, got;
    } cases[] = {{10, 5}, {5, 5}, {0.1, 0.2}, {0.2, 0.2}, {1.5, 1.5}, {-3, 0.2}};
    for (auto c : cases) {
        v->setScale(c.asked);
        EXPECT_DOUBLE_EQ(v->scaleFactor, c.got) << c.asked;
        // The view is the framebuffer times the zoom, rounded half away from zero: at 1.5,
        // 1200x900.
        EXPECT_EQ(v->desktopView->size(),
                  QSize(int(roundHalfAway(800 * c.got)), int(roundHalfAway(600 * c.got))))
            << c.asked;
    }
}

// Fit takes the smaller of view/framebuffer per axis, then clamps: 640x480 in 1920x1080 gives
// min(3, 2.25) = 2.25; 20000x100 in 1000x1000 gives 0.05, raised to 0.2.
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
        v->scaleToFit();
        // Guards that the scroll area fills the window, so the ratios come from the case's sizes.
        ASSERT_EQ(v->scrollArea->size(), QSize(c.vw, c.vh));
        EXPECT_NEAR(v->scaleFactor, c.zoom, 1e-12) << c.fw << "x" << c.fh;
    }
}

TEST_F(ViewerScale, FitLeavesNoScrollBars) {
    for (QSize fb : {QSize(800, 600), QSize(1366, 768), QSize(1001, 999), QSize(300, 200)}) {
        view(fb.width(), fb.height(), 400, 300);
        v->show();
        // From one to one, where the bars were needed, to Fit, in a window resized meanwhile.
        v->mnuScaleOriginClick();
        QCoreApplication::processEvents();
        v->mnuScaleFitClick();
        // A resize between two Fit commands; processEvents lets layout and bar visibility settle
        // before the checks.
        v->resize(437, 311);
        QCoreApplication::processEvents();
        v->mnuScaleFitClick();
        QCoreApplication::processEvents();
        EXPECT_FALSE(v->scrollArea->horizontalScrollBar()->isVisible()) << fb.width();
        EXPECT_FALSE(v->scrollArea->verticalScrollBar()->isVisible()) << fb.width();
        // The picture fits inside the viewport, which is why no bar is needed.
        EXPECT_LE(v->desktopView->width(), v->scrollArea->viewport()->width()) << fb.width();
        EXPECT_LE(v->desktopView->height(), v->scrollArea->viewport()->height()) << fb.width();
    }
}

TEST_F(ViewerScale, ZoomKeepsTheContentPointUnderThePointer) {
    view(1000, 1000, 400, 400);
    v->setScale(1);
    // Viewport at (100, 100) and pointer at (200, 200) in the view give content point (300, 300)
    // at zoom 1.
    v->setViewportPosition(QPointF(100, 100));
    PointerInput& p = v->pointer();
    p.mousePos = QPointF(200, 200);  // content point (300, 300)
    v->localToRemoteMousePos();
    ASSERT_EQ(p.remoteMousePos, QPoint(300, 300));
    v->setScale(2);
    // At zoom 2 the content point is at 600, so the viewport moves to 600 - 200 = 400 to keep it
    // under the pointer.
    EXPECT_EQ(v->viewportPosition(), QPointF(400, 400));
    EXPECT_EQ(p.mousePos, QPointF(200, 200));
    v->localToRemoteMousePos();
    EXPECT_EQ(p.remoteMousePos, QPoint(300, 300));
    // A pinch in direct mode keeps its press point instead.
    p.gestureZoom = true;
    // With a pinch the anchor is the press point (0, 0): content 200 at zoom 2 becomes 800 at zoom
    // 4, so the viewport moves to 800.
    p.mouseDownPos = QPointF(0, 0);
    v->setScale(4);
    EXPECT_EQ(v->viewportPosition(), QPointF(800, 800));
}

TEST_F(ViewerScale, CtrlShiftWheelZoomsByThirtyPercentButNeverNarrowerThanTheWindow) {
    view(1000, 1000, 500, 500);
    v->setScale(1);
    // Scale mode 2 is Fit; any wheel zoom drops it to 0, a free zoom.
    v->scaleMode = 2;
    v->viewMouseWheel(Qt::ControlModifier | Qt::ShiftModifier, 120);
    // One 120-step event multiplies by 1.3 once.
    EXPECT_DOUBLE_EQ(v->scaleFactor, 1.3) << "one step per event, not three";
    EXPECT_EQ(v->scaleMode, 0);
    for (int i = 0; i < 5; ++i) v->viewMouseWheel(Qt::ControlModifier | Qt::ShiftModifier, -120);
    // Five steps down from 1.3 would go below 500 / 1000 = 0.5, so the zoom stops there.
    EXPECT_DOUBLE_EQ(v->scaleFactor, 0.5) << "client width / framebuffer width";
}

// ---------------------------------------------------------------------------------------------
// Toolbar

TEST_F(ViewerScale, ToolbarRevealedOnTheTopRowStaysAndFadesThreeSecondsAfterLeaving) {
    v->resize(800, 600);
    v->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get()));
    // Until this first tick startingUp is set and the toolbar is not hidden.
    v->toolbarHideTick();  // the first tick ends the start-up
    ASSERT_FALSE(v->startingUp);
    const QRect tb = v->toolBar->geometry();
    EXPECT_EQ(tb.x(), (800 - tb.width()) / 2) << "centred";

    // Idle for more than 3 s: it fades out in steps of 0.1.
    clock.advance(3001ms);
    v->toolbarHideTick();
    EXPECT_TRUE(v->toolbarHiding);
    int steps = 0;
    while (v->toolbarFadeTimer->isActive() && steps < 20) {
        v->toolbarFadeTick();
        ++steps;
    }
    EXPECT_EQ(steps, 6);
    EXPECT_TRUE(v->toolBar->isHidden());

    // The pointer on the top row near the toolbar brings it back and keeps it.
    v->toolbarPointerMove(tb.x() - 149, 0, false);
    EXPECT_FALSE(v->toolbarHiding);
    while (v->toolbarFadeTimer->isActive()) v->toolbarFadeTick();
    EXPECT_FALSE(v->toolBar->isHidden());
    EXPECT_NEAR(v->toolbarOpacity(), 0.7, 1e-9);
    clock.advance(1h);
    v->toolbarHideTick();
    EXPECT_FALSE(v->toolbarHiding) << "stays while the pointer rests on the top row";

    // Lower: the countdown starts; checked once a second, it hides after more than 3 s.
    v->toolbarPointerMove(400, 100, false);
    clock.advance(3s);
    v->toolbarHideTick();
    EXPECT_FALSE(v->toolbarHiding);
    clock.advance(1ms);
    // One ms later the countdown has run out, but an open menu keeps the toolbar.
    v->btnMenuClick();  // not while the menu is open
    v->toolbarHideTick();
    EXPECT_FALSE(v->toolbarHiding);
    // Closing the menu restarts the countdown from now, so another 3001 ms are needed.
    v->btnMenuClick();  // closing the menu restarts the countdown
    clock.advance(3001ms);
    v->toolbarHideTick();
    EXPECT_TRUE(v->toolbarHiding);

    // Far to the side of the toolbar the top row does not reveal it.
    while (v->toolbarFadeTimer->isActive()) v->toolbarFadeTick();
    v->toolbarPointerMove(tb.x() - 151, 0, false);
    EXPECT_TRUE(v->toolbarHiding);
}

// ---------------------------------------------------------------------------------------------
// Menu

TEST_F(ViewerScale, MenuHasFifteenItemsInOrderAndOffersOnlyWhatWorks) {
    // File Transfer and Chat are disabled here; every row is 50 px high.
    const std::vector<std::pair<const char*, bool>> expected = {
        {"Disconnect", true},      {"Refresh", true},           {"Scale Fit", true},
        {"Scale Origin", true},    {"Send Ctrl+Alt+Del", true}, {"Send Ctrl+Esc (Win)", true},
        {"Send Key", true},        {"File Transfer", false},    {"Chat", false},
        {"Switch Monitor", true},  {"Remote Input (On)", true}, {"Local Input (On)", true},
        {"Connection Info", true}, {"Change Color", true},      {"Help", true}};
    ASSERT_EQ(v->menuList->count(), 15);
    for (int i = 0; i < 15; ++i) {
        QListWidgetItem* it = v->menuList->item(i);
        EXPECT_EQ(it->text().toStdString(), expected[size_t(i)].first);
        EXPECT_EQ(bool(it->flags() & Qt::ItemIsEnabled), expected[size_t(i)].second)
            << expected[size_t(i)].first;
        EXPECT_EQ(it->sizeHint().height(), 50);
    }
    EXPECT_EQ(v->mnuFileTransfer->text(), "File Transfer");
    EXPECT_EQ(v->mnuHelp, v->menuList->item(14));
    // Each widget and timer must carry its object name, so findChild finds it by name.
    for (const char* name :
         {"desktopArea", "scrollArea", "desktopView", "toolBar", "btnMenu", "btnMouse",
          "btnKeyboard", "keyboardMemo", "keyboardEdit", "btnWindowSize", "menuPanel", "menuList",
          "sendKeyPanel", "toast", "watchdogTimer", "toolbarHideTimer", "toolbarFadeTimer",
          "memoFocusTimer"})
        EXPECT_NE(v->findChild<QObject*>(name), nullptr) << name;
    EXPECT_EQ(v->btnWindowSize->toolTip(), "Normal / Maximized window size");
    EXPECT_EQ(v->windowTitle(), "VNCViewer");
}

TEST_F(ViewerScale, MenuPanelShowsTheRowsThatFitAndHidesChangeColorForPublicRepeaters) {
    const struct {
        int height;
        bool repeaterPublic;
        int rows;
    } cases[] = {{900, false, 15}, {900, true, 14}, {300, false, 5}, {89, false, 0}};
    for (auto c : cases) {
        // Recreates the window so each case starts from a fresh menu and toolbar.
        ViewerScale::TearDown();
        SetUp();
        v->connection->repeaterPublic = c.repeaterPublic;
        v->resize(600, c.height);
        v->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get()));
        v->toolbarHideTick();
        v->btnMenuClick();
        ASSERT_FALSE(v->menuPanel->isHidden());
        EXPECT_EQ(v->menuPanel->height(), 50 * c.rows + 4) << c.height;
        // The 200-px panel is centred in the 600-px window and sits right under the toolbar.
        EXPECT_EQ(v->menuPanel->x(), (600 - 200) / 2);
        EXPECT_EQ(v->menuPanel->y(), v->toolBar->y() + v->toolBar->height());
        EXPECT_EQ(v->mnuChangeColor->isHidden(), c.repeaterPublic);
        v->btnMenuClick();
        EXPECT_TRUE(v->menuPanel->isHidden()) << "the button closes it again";
    }
}

TEST_F(ViewerScale, MenuKeysEscapeClosesEnterRunsTheSelectedItem) {
    v->resize(600, 900);
    v->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get()));
    v->btnMenuClick();
    QTest::keyClick(v->menuList, Qt::Key_Escape);
    EXPECT_TRUE(v->menuPanel->isHidden());

    v->btnMenuClick();
    // Return runs the current item: Local Input is switched off and its label follows.
    v->menuList->setCurrentItem(v->mnuLocalInputOnOff);
    QTest::keyClick(v->menuList, Qt::Key_Return);
    EXPECT_EQ(v->mnuLocalInputOnOff->text(), "Local Input (Off)");
    EXPECT_FALSE(v->localInputEnabled);
    EXPECT_TRUE(v->menuPanel->isHidden()) << "every command closes the menu";

    // Items do nothing while the panel is closed, and disabled ones never.
    v->menuItemClick(v->mnuLocalInputOnOff);
    EXPECT_FALSE(v->localInputEnabled);
    v->btnMenuClick();
    // A disabled item does nothing, and the panel stays open.
    v->menuItemClick(v->mnuFileTransfer);
    EXPECT_FALSE(v->menuPanel->isHidden());

    // Ctrl+Shift+F12 opens and closes it too.
    v->btnMenuClick();
    // The shortcut goes to the window itself, so it must be active to get the key.
    v->activateWindow();
    QTest::keyClick(v.get(), Qt::Key_F12, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(v->menuPanel->isHidden());
}

TEST_F(ViewerScale, AFreshMenuHasNothingChosenAndMarksTheScaleMode) {
    v->resize(600, 900);
    v->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get()));
    v->btnMenuClick();
    EXPECT_TRUE(v->menuList->selectedItems().isEmpty());
    // With nothing chosen, Return runs no item and the panel stays.
    QTest::keyClick(v->menuList, Qt::Key_Return);
    EXPECT_FALSE(v->closed) << "Enter on a fresh menu is not Disconnect";
    EXPECT_FALSE(v->menuPanel->isHidden());
    // Arrow keys choose from the top.
    QTest::keyClick(v->menuList, Qt::Key_Down);
    EXPECT_EQ(v->menuList->currentItem(), v->mnuDisconnect);
    EXPECT_TRUE(v->mnuDisconnect->isSelected());
    QTest::keyClick(v->menuList, Qt::Key_Down);
    EXPECT_EQ(v->menuList->currentItem(), v->mnuRefresh);
    v->btnMenuClick();
    // Opened again, nothing is chosen again.
    v->btnMenuClick();
    QTest::keyClick(v->menuList, Qt::Key_Return);
    EXPECT_FALSE(v->menuPanel->isHidden());
    v->btnMenuClick();

    const struct {
        // Pointer to member function, so both scale commands share the checks.
        void (ViewerWindow::*command)();
        Qt::CheckState fit, origin;
    } cases[] = {{&ViewerWindow::mnuScaleFitClick, Qt::Checked, Qt::Unchecked},
                 {&ViewerWindow::mnuScaleOriginClick, Qt::Unchecked, Qt::Checked}};
    for (auto c : cases) {
        (v.get()->*c.command)();
        // The check marks are read after reopening the menu; setting scaleMode directly and then
        // opening it clears both marks.
        v->btnMenuClick();
        EXPECT_EQ(v->mnuScaleFit->checkState(), c.fit);
        EXPECT_EQ(v->mnuScaleOrigin->checkState(), c.origin);
        v->btnMenuClick();
    }
    v->scaleMode = 0;  // a free zoom: neither
    v->btnMenuClick();
    EXPECT_EQ(v->mnuScaleFit->checkState(), Qt::Unchecked);
    EXPECT_EQ(v->mnuScaleOrigin->checkState(), Qt::Unchecked);
}

TEST_F(ViewerScale, TheToolbarStaysWhileThePointerIsOnIt) {
    v->resize(800, 600);
    v->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get()));
    v->toolbarHideTick();
    const QRect tb = v->toolBar->geometry();
    // Revealed on the top row, then down onto its button: no countdown starts.
    v->toolbarPointerMove(tb.center().x(), 0, false);
    // Down from the top row onto the toolbar's lower edge; the Enter event, sent directly, keeps
    // the countdown from starting.
    v->toolbarPointerMove(tb.center().x(), tb.bottom() - 2, false);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(v->toolBar, &enter);
    clock.advance(1h);
    v->toolbarHideTick();
    EXPECT_FALSE(v->toolbarHiding);
    // Off it: the usual 3 s.
    QEvent leave(QEvent::Leave);
    // Leave gives the ordinary three-second countdown.
    QApplication::sendEvent(v->toolBar, &leave);
    clock.advance(3001ms);
    v->toolbarHideTick();
    EXPECT_TRUE(v->toolbarHiding);
}

TEST(ViewerTitle, APartnersNumberComesBeforeTheDesktopName) {
    ManualClock clock;
    struct Case {
        const char* repeaterId;
        const char* title;
    } cases[] = {
        {"", "Desk"},
        {"123456789", "123 456 789 - Desk"},
        {"42", "42 - Desk"},
    };
    for (const Case& c : cases) {
        ViewerWindow v(nullptr, clock);
        v.connection->repeaterId = c.repeaterId;
        v.applyInitialSize(200, 100, "Desk");
        EXPECT_EQ(v.windowTitle(), c.title) << c.repeaterId;
    }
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
    v.mnuHelpClick();
    // The whole text is compared, so any change to a shortcut line fails here.
    EXPECT_EQ(answer.text(), expected);
}

// ---------------------------------------------------------------------------------------------
// With a session

class ViewerCommands : public ViewerSession {};

// A desktop that lists its messages, as libvncserver does: it takes server input and the
// monitor switch.
Desktop ListingDesktop() {
    Desktop d;
    // A list of supported messages is what marks the server as taking the monitor switch and
    // server-input commands.
    d.supportedMessages = {0, 2, 3, 4, 5, 6};
    return d;
}

TEST_F(ViewerCommands, RemoteInputSwitchSendsAndRelabels) {
    startSession(ListingDesktop());
    v->mnuRemoteInputOnOffClick();
    EXPECT_EQ(v->mnuRemoteInputOnOff->text(), "Remote Input (Off)");
    v->mnuRemoteInputOnOffClick();
    EXPECT_EQ(v->mnuRemoteInputOnOff->text(), "Remote Input (On)");
    // Each click sends one type-9 message: the first with 1 to disable, the second with 0 to
    // enable.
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
    v->menuItemClick(v->mnuSwitchMonitor);
    ASSERT_TRUE(waitSent(10, 1));
    EXPECT_EQ(OfType(sent(), 10)[0].body, (Bytes{0, 0, 1, 0, 1}));
}

TEST_F(ViewerCommands, APlainServerIsNotOfferedTheUltraVncCommands) {
    // Both items are disabled, so clicks on them do nothing.
    startSession();  // RFB 3.8, no list of messages: nothing marks it as UltraVNC
    v->btnMenuClick();
    EXPECT_FALSE(v->mnuSwitchMonitor->flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(v->mnuRemoteInputOnOff->flags() & Qt::ItemIsEnabled);
    v->menuItemClick(v->mnuSwitchMonitor);
    v->menuItemClick(v->mnuRemoteInputOnOff);
    // Called directly they send nothing either, and the label claims nothing.
    v->mnuSwitchMonitorClick();
    v->mnuRemoteInputOnOffClick();
    EXPECT_EQ(v->mnuRemoteInputOnOff->text(), "Remote Input (On)");
    // The refresh's two requests follow the session's two, so once four requests are seen any
    // type-9 or type-10 message would already have arrived.
    v->mnuRefreshClick(false);  // a message after them, to know they would have arrived
    ASSERT_TRUE(PumpUntil([&] { return Requests(sent()).size() >= 4; }));
    EXPECT_TRUE(OfType(sent(), 9).empty());
    EXPECT_TRUE(OfType(sent(), 10).empty());
}

TEST_F(ViewerCommands, RefreshAsksFullThenIncrementalAndSaysSo) {
    startSession();
    // Waits for the session's own two requests, so the refresh's requests are r[2] and r[3].
    ASSERT_TRUE(waitSent(3, 2));
    auto t0 = clock.now();
    v->mnuRefreshClick(false);
    // The refresh takes exactly 300 ms on the manual clock.
    EXPECT_EQ(clock.now() - t0, 300ms);
    EXPECT_EQ(v->toast->text(), "Refresh request sent...");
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
        w.initialColorModel = c.start;
        w.mnuChangeColorClick();
        EXPECT_EQ(w.connection->colorModel, c.first);
        w.mnuChangeColorClick();
        EXPECT_EQ(w.connection->colorModel, c.second);
    }

    // On the wire: the new pixel format follows the next update, then a full request.
    startSession();
    // One SetPixelFormat at the start of the session.
    ASSERT_EQ(OfType(sent(), 0).size(), 1u);
    v->mnuChangeColorClick();
    v->mnuRefreshClick(false);  // brings the next update
    ASSERT_TRUE(waitSent(0, 2));
    // body[3] is the bits per pixel of the new format.
    EXPECT_EQ(OfType(sent(), 0)[1].body[3], 8) << "8 bits per pixel";
    // The session takes one byte a pixel only once the update after the change has come.
    ASSERT_TRUE(PumpUntil([&] { return v->session()->bytesPerPixel() == 1; }));
    v->mnuChangeColorClick();
    v->mnuRefreshClick(false);
    ASSERT_TRUE(waitSent(0, 3));
    EXPECT_EQ(OfType(sent(), 0)[2].body[3], 32);
}

TEST_F(ViewerCommands, ColourChangesBeforeTheNextUpdateEndInTheLastOne) {
    startSession();
    ASSERT_TRUE(waitSent(3, 2));
    // Three more requests: the refresh's two and the one sent after the update it brought.
    auto refreshAnswered = [&](size_t before) {
        // The refresh's two requests, then the driver's own after the update it brought.
        return PumpUntil([&] { return Requests(sent()).size() >= before + 3; });
    };
    // 24 bit -> 256 -> 24 bit before any update: the session stays as it is.
    v->mnuChangeColorClick();
    v->mnuChangeColorClick();
    EXPECT_EQ(v->connection->colorModel, C24bit);
    size_t n = Requests(sent()).size();
    v->mnuRefreshClick(false);
    ASSERT_TRUE(refreshAnswered(n));
    // A change taken back before any update sends no SetPixelFormat.
    EXPECT_EQ(OfType(sent(), 0).size(), 1u) << "no pixel format for a change taken back";
    EXPECT_TRUE(v->session()->isColorModel(C24bit));

    // Three changes: the last one (256 colours) is the one applied.
    v->mnuChangeColorClick();
    v->mnuChangeColorClick();
    v->mnuChangeColorClick();
    EXPECT_EQ(v->connection->colorModel, C256);
    n = Requests(sent()).size();
    v->mnuRefreshClick(false);
    ASSERT_TRUE(refreshAnswered(n));
    ASSERT_EQ(OfType(sent(), 0).size(), 2u);
    EXPECT_EQ(OfType(sent(), 0)[1].body[3], 8);
    EXPECT_TRUE(v->session()->isColorModel(C256));
}

TEST_F(ViewerCommands, TheClickThatClosesTheMenuStaysHereAndRefreshClosesIt) {
    startSession();
    resizeTo(400, 300);
    v->btnMenuClick();
    ASSERT_FALSE(v->menuPanel->isHidden());
    QWidget* view = v->scrollArea->viewport();
    // A click on the view while the menu is open only closes the menu and is not sent.
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(30, 250));
    EXPECT_TRUE(v->menuPanel->isHidden());
    // The next click is the remote desktop's.
    clock.advance(5s);
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(40, 40));
    ASSERT_TRUE(waitSent(5, 2));
    // Pumps 200 ms more so a stray pointer event would show up in the count.
    PumpUntil([] { return false; }, 200);
    std::vector<std::string> ev = pointerEvents();
    ASSERT_EQ(ev.size(), 2u) << "only the second click's press and release";
    // Button mask 1 on press, 0 on release.
    EXPECT_EQ(ev[0].substr(0, 2), "1 ");
    EXPECT_EQ(ev[1].substr(0, 2), "0 ");

    v->btnMenuClick();
    v->menuItemClick(v->mnuRefresh);
    EXPECT_TRUE(v->menuPanel->isHidden());
    // Focus leaves the menu list, so keys reach the remote desktop.
    EXPECT_FALSE(v->menuList->hasFocus()) << "keys go to the remote desktop again";
}

TEST_F(ViewerCommands, ScaleCommandsSwitchBetweenFitAndOneToOne) {
    Desktop big;
    big.width = 1600;
    big.height = 1200;
    startSession(big);
    resizeTo(800, 500);
    v->mnuScaleFitClick();
    EXPECT_EQ(v->scaleMode, 2);
    // 800x500 for 1600x1200: min(0.5, 0.4167) = 500 / 1200, the height decides.
    EXPECT_NEAR(v->scaleFactor, 500.0 / 1200, 1e-12);
    resizeTo(400, 600);  // fit follows the window
    // 400x600: min(0.25, 0.5) = 0.25, now the width decides.
    EXPECT_DOUBLE_EQ(v->scaleFactor, 0.25);
    v->mnuScaleOriginClick();
    EXPECT_EQ(v->scaleMode, 1);
    // One to one means one framebuffer pixel per device pixel.
    EXPECT_DOUBLE_EQ(v->scaleFactor, 1.0 / displayScale());
    EXPECT_EQ(v->desktopView->size(), QSize(1600, 1200));
}

TEST_F(ViewerCommands, ConnectionInfoShowsTheSessionText) {
    Desktop desk;
    desk.name = "PC1 (10.0.0.7)";
    startSession(desk);
    ModalBoxAnswer answer;
    v->mnuConnectionInfoClick();
    const std::string t = answer.text().toStdString();
    // The desktop name is split before the bracket; the time and data values that follow vary, so
    // only the head and the Data line are checked.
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
    v->mnuScaleFitClick();
    ASSERT_DOUBLE_EQ(v->scaleFactor, 0.5);
    auto presses = [&] {
        std::vector<std::string> out;
        for (const std::string& e : pointerEvents())
            if (e[0] != '0') out.push_back(e);
        return out;
    };
    // At zoom 0.5, view point (100, 50) is framebuffer point (200, 100).
    QTest::mouseClick(v->desktopView, Qt::LeftButton, {}, QPoint(100, 50));
    ASSERT_TRUE(PumpUntil([&] { return pointerEvents().size() >= 2; }));
    EXPECT_EQ(pointerEvents().back(), "0 200 100") << "released where pressed";
    EXPECT_EQ(presses(), (std::vector<std::string>{"1 200 100"}));

    // The click and wheel while local input is off send nothing.
    v->mnuLocalInputOnOffClick();
    QTest::mouseClick(v->desktopView, Qt::LeftButton, {}, QPoint(10, 10));
    v->viewMouseWheel({}, 120);
    v->mnuLocalInputOnOffClick();
    QTest::mouseClick(v->desktopView, Qt::RightButton, {}, QPoint(399, 299));
    v->viewMouseWheel({}, -120);
    ASSERT_TRUE(
        PumpUntil([&] { return presses().size() >= 3 && pointerEvents().back()[0] == '0'; }));
    // Mask 4 is the right button and 16 the wheel step from the -120 turn.
    EXPECT_EQ(presses(), (std::vector<std::string>{"1 200 100", "4 798 598", "16 798 598"}))
        << "nothing while local input was off; a click right of the picture lands on its edge";
}

// ---------------------------------------------------------------------------------------------
// Close question

struct QuestionCase {
    // name gives the test its suffix, nickname is set before closing, and text is the expected
    // question.
    const char* name;
    const char* nickname;
    const char* text;
};

class ViewerCloseQuestion : public ViewerCommands,
                            public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(ViewerCloseQuestion, NamesThePartnerAndNoKeepsTheSessionYesCloses) {
    startSession();
    // With an empty nickname the desktop name is shown instead.
    v->connection->nickname = GetParam().nickname;
    v->close();
    ASSERT_NE(v->closeQuestionBox, nullptr);
    EXPECT_EQ(v->closeQuestionBox->text().toStdString(), GetParam().text);
    EXPECT_EQ(v->closeQuestionBox->defaultButton(), v->closeQuestionBox->button(QMessageBox::Yes));
    EXPECT_TRUE(v->isVisible()) << "asynchronous: the window stays while the question is open";
    EXPECT_TRUE(v->closeAsked);

    // Pointer input is ignored while the question is open.
    size_t before = OfType(sent(), 5).size();
    // Pointer events while the question is open are dropped, so the type-5 count stays at before.
    v->viewMouseDown(Qt::LeftButton, {}, QPointF(5, 5));
    v->viewMouseUp(Qt::LeftButton, {}, QPointF(5, 5));
    // No keeps the session, clears closeAsked and frees the box.
    v->closeQuestionBox->button(QMessageBox::No)->click();
    ASSERT_TRUE(PumpUntil([&] { return v->closeQuestionBox.isNull(); }));
    EXPECT_FALSE(v->closeAsked);
    EXPECT_TRUE(v->isVisible());
    EXPECT_EQ(OfType(sent(), 5).size(), before);
    QTest::mouseClick(v->desktopView, Qt::LeftButton, {}, QPoint(5, 5));
    // A full click gives two more pointer events, press and release.
    EXPECT_TRUE(waitSent(5, before + 2)) << "pointer input works again";

    v->close();
    ASSERT_NE(v->closeQuestionBox, nullptr);
    // Yes closes the window; readyToFree shows the teardown has finished and the server sees the
    // connection end.
    v->closeQuestionBox->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(PumpUntil([&] { return v->readyToFree; }));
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
    // A window that was not shown closes at once, asking nothing.
    make(1);
    v->close();
    EXPECT_EQ(v->closeQuestionBox, nullptr);
    EXPECT_TRUE(v->readyToFree);
}
