// The viewer window under real Qt mouse, wheel and touch events: what reaches the server, byte
// for byte, and what the view does itself.
#include <QPointingDevice>
#include <QScrollBar>

#include "ViewerInputSupport.h"

using namespace std::chrono_literals;
using inputtest::Ev;
using inputtest::KeyDown;
using inputtest::KeyUp;
using inputtest::Ptr;

namespace {

// Posts real Qt mouse, wheel and touch events to the viewer's view and compares what input()
// reports: RFB pointer events, each a button mask with desktop coordinates, plus key events for
// modifiers. The masks follow RFB: 1 is left, 4 is right, 8 and 16 are a wheel click up and down,
// and 0 means all buttons released. Tests advance the manual clock between events, often by 5 s
// first, because throttling, click snapping and touch timing all read it. The touch device is
// created once and shared by every test, and touch() starts a new event sequence on it aimed at
// the view.
class ViewerPointer : public ViewerInput {
protected:
    QPointingDevice* touchScreen() {
        static QPointingDevice* device =
            QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
        return device;
    }
    QTest::QTouchEventWidgetSequence touch() { return QTest::touchEvent(view(), touchScreen()); }
};

TEST_F(ViewerPointer, MovesAreThrottledToOneIn100msAndTheReleaseCarriesTheLastPosition) {
    start();
    QTest::mousePress(view(), Qt::LeftButton, {}, QPoint(10, 10));
    // The move at 20 ms goes out at once; after that a move is sent only 100 ms after the last one
    // sent, so only the one at 120 ms (x 40) follows.
    for (int i = 1; i <= 10; ++i) {
        clock.advance(20ms);
        move(view(), QPointF(10 + 5 * i, 10), Qt::LeftButton);
    }
    // The release carries its own position, 60, even though the moves up to 60 were dropped.
    QTest::mouseRelease(view(), Qt::LeftButton, {}, QPoint(60, 10));
    EXPECT_EQ(input(),
              (std::vector<Ev>{Ptr(1, 10, 10), Ptr(1, 15, 10), Ptr(1, 40, 10), Ptr(0, 60, 10)}));
}

TEST_F(ViewerPointer, SecondClickWithinTwoSecondsLandsOnTheFirst) {
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;
        std::vector<Ev> expected;
    } cases[] = {
        {"0.5 s apart: the second and third snap, the third starts a new pair",
         500ms,
         {Ptr(1, 100, 100), Ptr(0, 100, 100), Ptr(1, 100, 100), Ptr(0, 100, 100), Ptr(1, 112, 100),
          Ptr(0, 112, 100)}},
        {"2.5 s apart: each where it was",
         2500ms,
         {Ptr(1, 100, 100), Ptr(0, 100, 100), Ptr(1, 110, 100), Ptr(0, 110, 100), Ptr(1, 112, 100),
          Ptr(0, 112, 100)}},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 5 s gap keeps each case's first click from snapping to the previous case's clicks.
        clock.advance(5s);
        for (int x : {100, 110, 112}) {
            QTest::mouseClick(view(), Qt::LeftButton, {}, QPoint(x, 100));
            clock.advance(c.gap);
        }
        EXPECT_EQ(input(), c.expected);
    }
}

TEST_F(ViewerPointer, ClicksBesideThePictureLandOnItsLastColumnAndRow) {
    start();
    // Positions beyond the 800x600 picture clamp to 799 and 599, and the right button goes out as
    // mask 4.
    QTest::mouseClick(view(), Qt::LeftButton, {}, QPoint(900, 100));
    clock.advance(5s);
    QTest::mouseClick(view(), Qt::RightButton, {}, QPoint(950, 690));
    EXPECT_EQ(input(), (std::vector<Ev>{Ptr(1, 799, 100), Ptr(0, 799, 100), Ptr(4, 799, 599),
                                        Ptr(0, 799, 599)}));
}

TEST_F(ViewerPointer, WheelClicksAtThePointerAndCtrlShiftWheelZoomsInThirtyPercentSteps) {
    start();
    clock.advance(1s);
    move(view(), QPointF(200, 150));
    // A delta of 120 is one click, mask 8 up and 16 down, each followed by a release; the Ptr(0)
    // before them is the move.
    wheel(view(), QPointF(200, 150), 120);
    wheel(view(), QPointF(200, 150), -120);
    EXPECT_EQ(input(), (std::vector<Ev>{Ptr(0, 200, 150), Ptr(8, 200, 150), Ptr(0, 200, 150),
                                        Ptr(16, 200, 150), Ptr(0, 200, 150)}));

    const auto zoomKeys = Qt::ControlModifier | Qt::ShiftModifier;
    // Mode 1 is the starting mode here; any zoom by wheel switches to mode 0, free zoom.
    ASSERT_EQ(v->scaleMode, 1);
    wheel(view(), QPointF(200, 150), 120, zoomKeys);
    EXPECT_DOUBLE_EQ(v->scaleFactor, 1.3) << "one step per event, not three";
    EXPECT_EQ(v->scaleMode, 0);
    // 1.3 × 800x600 gives 1040x780.
    EXPECT_EQ(v->desktopView->size(), QSize(1040, 780));
    v->scaleMode = 1;
    // A delta of 20 is less than a step, yet the factor stays and the mode goes back to 0.
    wheel(view(), QPointF(200, 150), 20, zoomKeys);
    EXPECT_DOUBLE_EQ(v->scaleFactor, 1.3) << "less than a step re-applies the zoom";
    EXPECT_EQ(v->scaleMode, 0);
    wheel(view(), QPointF(200, 150), -120, zoomKeys);
    // A step down from 1.3 would fall below 1000 / 800 = 1.25, the smallest factor that still
    // fills the 1000 px width, so it stops there.
    EXPECT_DOUBLE_EQ(v->scaleFactor, 1000.0 / 800) << "never narrower than the window";
    EXPECT_TRUE(input().empty()) << "zooming sends nothing";
}

TEST_F(ViewerPointer, CtrlShiftDragPansAZoomedInViewAndIsAnOrdinaryDragOtherwise) {
    start();
    const auto keys = Qt::ControlModifier | Qt::ShiftModifier;
    // At one to one: a drag with Ctrl and Shift held, which the server sees as modifier keys.
    clock.advance(5s);
    QTest::mousePress(view(), Qt::LeftButton, keys, QPoint(100, 100));
    clock.advance(200ms);
    move(view(), QPointF(150, 120), Qt::LeftButton, keys);
    QTest::mouseRelease(view(), Qt::LeftButton, keys, QPoint(150, 120));
    EXPECT_EQ(input(),
              (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xFFE1), Ptr(1, 100, 100), Ptr(1, 150, 120),
                               Ptr(0, 150, 120), KeyUp(0xFFE3), KeyUp(0xFFE1)}));

    // Free zoom above 1: the picture follows the pointer, the server sees nothing.
    v->scaleMode = 0;
    // At scale 2 the desktop is 1600x1200, so an offset of 300,200 is within scroll range.
    v->setScale(2);
    v->setViewportPosition(QPointF(300, 200));
    clock.advance(5s);
    QTest::mousePress(view(), Qt::LeftButton, keys, QPoint(500, 400));
    EXPECT_TRUE(v->dragScrolling());
    for (QPointF p : {QPointF(480, 390), QPointF(440, 370), QPointF(400, 350)}) {
        clock.advance(200ms);
        move(view(), p, Qt::LeftButton, keys);
    }
    // The pointer went 100 left and 50 up, so the view moved 100 right and 50 down; the release at
    // 400,350 with offset 400,250 at scale 2 maps to 800/2, 600/2 = 400,300.
    QTest::mouseRelease(view(), Qt::LeftButton, keys, QPoint(400, 350));
    EXPECT_EQ(v->viewportPosition(), QPointF(400, 250));
    // No press; the release goes out as for any press, where the pointer now is.
    EXPECT_EQ(input(), (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xFFE1), Ptr(0, 400, 300),
                                        KeyUp(0xFFE3), KeyUp(0xFFE1)}));
}

TEST_F(ViewerPointer, PointingTowardAnEdgeScrollsTheView) {
    // An 800x600 desktop in a 400x300 window, so both scroll bars appear.
    start("Desk", 800, 600, QSize(400, 300));
    ASSERT_EQ(v->viewportPosition(), QPointF(0, 0));
    clock.advance(1s);
    // The view less its scroll bars.
    const double W = view()->width(), H = view()->height();
    move(view(), QPointF(W - 60, 100));
    // W-60 lies outside the 50 px strip; this point is 10 px into the right strip and 20 px into
    // the bottom one, giving 15 × 10/50 = 3 and 15 × 20/50 = 6.
    move(view(), QPointF(W - 40, H - 30));
    // 15 px at the very edge, scaled by how far into the 50 px strip the pointer is.
    EXPECT_TRUE(PumpUntil([&] { return v->viewportPosition() == QPointF(3, 6); }, 5000))
        << v->viewportPosition().x() << "," << v->viewportPosition().y();
    // Pumps the event loop for 300 ms with no exit condition, to show the position stays put.
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(v->viewportPosition(), QPointF(3, 6)) << "outside the edge zone, moves only";

    // Resting on the last pixels it goes on to the far corner by itself.
    move(view(), QPointF(W - 1, H - 1));
    EXPECT_TRUE(PumpUntil(
        [&] {
            return v->viewportPosition() == QPointF(v->scrollArea->horizontalScrollBar()->maximum(),
                                                    v->scrollArea->verticalScrollBar()->maximum());
        },
        10000))
        << v->viewportPosition().x() << "," << v->viewportPosition().y();
    // The horizontal maximum is the desktop's width less the view's width without its scroll bar.
    EXPECT_EQ(v->scrollArea->horizontalScrollBar()->maximum(), 800 - int(W));
}

// ---- touch ----

TEST_F(ViewerPointer, FingerTapIsAClickAndTwoFingersTogetherARightClick) {
    start();
    touch().press(0, QPoint(100, 100));
    clock.advance(50ms);
    // A 50 ms tap gives a press and a release at the touch point.
    touch().release(0, QPoint(100, 100));
    EXPECT_EQ(input(), (std::vector<Ev>{Ptr(1, 100, 100), Ptr(0, 100, 100)}));

    clock.advance(5s);
    // Two fingers landing together and lifted within 80 ms give one right click, mask 4, at the
    // first finger's point.
    touch().press(0, QPoint(100, 100)).press(1, QPoint(160, 110));
    clock.advance(80ms);
    touch().release(0, QPoint(100, 100)).release(1, QPoint(160, 110));
    EXPECT_EQ(input(), (std::vector<Ev>{Ptr(4, 100, 100), Ptr(0, 100, 100)}));
}

TEST_F(ViewerPointer, HeldFingerPressesTheLeftButtonAndDrags) {
    start();
    touch().press(0, QPoint(100, 100));
    for (int i = 0; i < 5; ++i) {
        clock.advance(100ms);
        // touchTick drives the held-finger timing; five ticks 100 ms apart cover 500 ms.
        v->touchTick();
    }
    EXPECT_TRUE(v->pointer().gestureLongTap);
    // The first finger's press once its grace time is over, and the long tap's.
    EXPECT_EQ(input(), (std::vector<Ev>{Ptr(1, 100, 100), Ptr(1, 100, 100)}));
    touch().move(0, QPoint(140, 100));
    clock.advance(100ms);
    touch().release(0, QPoint(140, 100));
    // After the long tap, the move goes out with the left button held, and the release ends the
    // drag.
    EXPECT_EQ(input(), (std::vector<Ev>{Ptr(1, 140, 100), Ptr(0, 140, 100)}));
}

TEST_F(ViewerPointer, TwoFingersDraggedTogetherTurnTheWheelInBurstsOfFour) {
    start();
    clock.advance(5s);
    touch().press(0, QPoint(100, 100)).press(1, QPoint(200, 100));
    clock.advance(20ms);
    // 64 px of travel by both fingers gives two wheel-up clicks at the first finger's landing
    // point.
    touch().move(0, QPoint(100, 164)).move(1, QPoint(200, 164));
    EXPECT_EQ(input(), (std::vector<Ev>{Ptr(8, 100, 100), Ptr(0, 100, 100), Ptr(8, 100, 100),
                                        Ptr(0, 100, 100)}));
    int y = 164;
    for (int i = 0; i < 6; ++i) {
        clock.advance(10ms);
        y += 32;
        // Another 192 px follows, but only two more clicks come out, since a burst stops at four.
        touch().move(0, QPoint(100, y)).move(1, QPoint(200, y));
    }
    EXPECT_EQ(input(), (std::vector<Ev>{Ptr(8, 100, 100), Ptr(0, 100, 100), Ptr(8, 100, 100),
                                        Ptr(0, 100, 100)}))
        << "the burst ends at four clicks";
    touch().release(0, QPoint(100, y)).release(1, QPoint(200, y));
    EXPECT_TRUE(input().empty()) << "no press went out, so no release follows";
}

TEST_F(ViewerPointer, SpreadingTwoFingersZoomsTheViewAndSendsNothing) {
    start();
    clock.advance(5s);
    const double before = v->scaleFactor;
    touch().press(0, QPoint(400, 300)).press(1, QPoint(500, 300));
    clock.advance(20ms);
    touch().move(0, QPoint(360, 300)).move(1, QPoint(540, 300));
    EXPECT_TRUE(v->pointer().gestureZoom);
    clock.advance(20ms);
    touch().move(0, QPoint(300, 300)).move(1, QPoint(600, 300));
    // Only the 120 px of spread after the gesture was recognised counts: the factor grows by twice
    // that over the window's diagonal, hypot(1000, 700) ≈ 1220.7, times the old factor.
    EXPECT_NEAR(v->scaleFactor, before + 2 * 120 * before / std::hypot(1000.0, 700.0), 1e-9);
    EXPECT_EQ(v->scaleMode, 0);
    touch().release(0, QPoint(300, 300)).release(1, QPoint(600, 300));
    EXPECT_TRUE(input().empty());
}

TEST_F(ViewerPointer, OneFingerPanMovesThePictureInDirectMode) {
    start("Desk", 800, 600, QSize(400, 300));
    clock.advance(5s);
    touch().press(0, QPoint(300, 200));
    int x = 300;
    for (int i = 0; i < 10; ++i) {
        clock.advance(50ms);
        x -= 10;
        touch().move(0, QPoint(x, 200));
    }
    EXPECT_TRUE(v->pointer().panning);
    // The pan began when the finger was more than 20 px from where it landed (at 270).
    EXPECT_EQ(v->viewportPosition(), QPointF(270 - x, 0));
    touch().release(0, QPoint(x, 200));
    EXPECT_FALSE(v->pointer().panning);
}

// ---- guards ----

TEST_F(ViewerPointer, NothingIsSentWhileLocalInputIsOff) {
    start();
    // The menu item toggles local input; while it is off, none of the clicks, moves, wheel turns,
    // taps, keys, menu key combinations or panel opening below send anything.
    v->mnuLocalInputOnOffClick();
    ASSERT_FALSE(v->localInputEnabled);
    clock.advance(5s);
    QTest::mouseClick(view(), Qt::LeftButton, {}, QPoint(10, 10));
    clock.advance(1s);
    move(view(), QPointF(30, 30));
    wheel(view(), QPointF(30, 30), 120);
    touch().press(0, QPoint(100, 100));
    clock.advance(50ms);
    touch().release(0, QPoint(100, 100));
    press(xkeys::CtrlL);
    tap({Qt::Key_A, "\x01", 38, 'a'}, Qt::ControlModifier);
    release(xkeys::CtrlL, Qt::ControlModifier);
    v->mnuSendCtrlAltDelClick();
    v->mnuSendKeyClick();
    EXPECT_TRUE(v->sendKeyPanel->isHidden()) << "the panel needs local input";
    EXPECT_TRUE(input().empty());

    // Turning local input back on restores sending at once.
    v->mnuLocalInputOnOffClick();
    clock.advance(5s);
    QTest::mouseClick(view(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(input(), (std::vector<Ev>{Ptr(1, 10, 10), Ptr(0, 10, 10)}));
}

}  // namespace
