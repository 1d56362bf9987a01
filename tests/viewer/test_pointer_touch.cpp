// Touch input: long tap, two-finger right click, two-finger wheel, pinch zoom, and the taps that
// must not reach the server. Driven through the Qt touch adapter, as the window does, or through
// the window's touch calls where the adapter adds nothing.
#include <gtest/gtest.h>

#include "InputTestSupport.h"
#include "viewer/gui/PointerInput.h"

using namespace inputtest;
using std::chrono::milliseconds;

namespace {

using S = TouchPointState;

class TouchTest : public ::testing::Test {
protected:
    void touch(std::vector<TouchPoint> points) { ptr.touchEvent(points, false); }
    void wait(int ms) { clock.advance(milliseconds(ms)); }
    int countMask(const std::vector<Ev>& ev, int mask) {
        return int(
            std::count_if(ev.begin(), ev.end(), [&](const Ev& e) { return e.mask == mask; }));
    }

    Wire wire;
    ManualClock clock;
    VncInput vnc{wire.sink, clock};
    FakeHost host;
    PointerInput ptr{host, vnc};
};

TEST_F(TouchTest, TapIsALeftClickAtTheFinger) {
    touch({{1, {200, 150}, S::Pressed}});
    wait(50);
    touch({{1, {200, 150}, S::Released}});
    EXPECT_EQ(wire.pointers(), (std::vector<Ev>{Ptr(1, 200, 150), Ptr(0, 200, 150)}));
}

TEST_F(TouchTest, TwoQuickTapsLandOnTheFirst) {
    touch({{1, {200, 150}, S::Pressed}});
    touch({{1, {200, 150}, S::Released}});
    wait(500);
    touch({{2, {210, 155}, S::Pressed}});
    touch({{2, {210, 155}, S::Released}});
    EXPECT_EQ(wire.pointers(), (std::vector<Ev>{Ptr(1, 200, 150), Ptr(0, 200, 150),
                                                Ptr(1, 200, 150), Ptr(0, 200, 150)}));
}

TEST_F(TouchTest, LongTapPressesAndDrags) {
    touch({{1, {100, 100}, S::Pressed}});
    for (int t = 0; t < 500; t += 100) {
        wait(100);
        ptr.touchTick();
    }
    EXPECT_TRUE(ptr.gestureLongTap);
    std::vector<Ev> ev = wire.pointers();
    ASSERT_FALSE(ev.empty());
    for (const Ev& e : ev) EXPECT_EQ(e, Ptr(1, 100, 100));

    touch({{1, {140, 100}, S::Moved}});
    EXPECT_EQ(wire.pointers(), std::vector<Ev>{Ptr(1, 140, 100)});
    touch({{1, {140, 100}, S::Released}});
    EXPECT_EQ(wire.pointers(), std::vector<Ev>{Ptr(0, 140, 100)});
    EXPECT_FALSE(ptr.gestureLongTap);
}

TEST_F(TouchTest, AFingerThatMovedEarlyGetsNoLongTap) {
    touch({{1, {100, 100}, S::Pressed}});
    wait(200);
    touch({{1, {106, 100}, S::Moved}});
    wait(400);
    ptr.touchTick();
    EXPECT_FALSE(ptr.gestureLongTap);
    EXPECT_EQ(ptr.longTouchTick, 1u);
}

TEST_F(TouchTest, LongTapIsDecidedByTheWindowsTouchEventsAlone) {
    // The window's own calls, as a platform that sends touch and mouse events both would make.
    ptr.viewTouch({{300, 200}}, TouchAction::Down);
    wait(300);
    ptr.viewTouch({{300, 201}}, TouchAction::Move);
    EXPECT_FALSE(ptr.gestureLongTap);
    wait(200);
    ptr.viewTouch({{301, 201}}, TouchAction::Move);
    EXPECT_TRUE(ptr.gestureLongTap);
    EXPECT_EQ(wire.pointers(), std::vector<Ev>{Ptr(1, 301, 201)});

    // Over the visible send-key panel a held finger does nothing.
    ptr.viewTouch({{301, 201}}, TouchAction::Up);
    wire.take();
    host.panelTop = 500;
    ptr.viewTouch({{300, 600}}, TouchAction::Down);
    wait(500);
    ptr.viewTouch({{300, 600}}, TouchAction::Move);
    EXPECT_FALSE(ptr.gestureLongTap);
}

TEST_F(TouchTest, TwoFingerTapIsARightClickAtTheFirstFinger) {
    for (int gapMs : {0, 30}) {
        SCOPED_TRACE(gapMs);
        wait(3000);
        if (gapMs == 0) {
            touch({{1, {100, 100}, S::Pressed}, {2, {160, 110}, S::Pressed}});
        } else {
            touch({{1, {100, 100}, S::Pressed}});
            wait(gapMs);
            touch({{1, {100, 100}, S::Stationary}, {2, {160, 110}, S::Pressed}});
        }
        wait(80);
        touch({{1, {100, 100}, S::Released}, {2, {160, 110}, S::Released}});
        EXPECT_EQ(wire.pointers(), (std::vector<Ev>{Ptr(4, 100, 100), Ptr(0, 100, 100)}));
    }
}

TEST_F(TouchTest, TwoFingersDraggedDownScrollTheWheel) {
    touch({{1, {100, 100}, S::Pressed}, {2, {200, 100}, S::Pressed}});
    wait(20);
    touch({{1, {100, 164}, S::Moved}, {2, {200, 164}, S::Moved}});
    EXPECT_EQ(wire.pointers(), (std::vector<Ev>{Ptr(8, 100, 100), Ptr(0, 100, 100),
                                                Ptr(8, 100, 100), Ptr(0, 100, 100)}));
    touch({{1, {100, 164}, S::Released}, {2, {200, 164}, S::Released}});
    // No press went out for the wheel, so none is released either.
    EXPECT_TRUE(wire.pointers().empty());

    // Fingers moving up turn the other way.
    wait(1000);
    touch({{1, {100, 300}, S::Pressed}, {2, {200, 300}, S::Pressed}});
    touch({{1, {100, 268}, S::Moved}, {2, {200, 268}, S::Moved}});
    EXPECT_EQ(countMask(wire.pointers(), 16), 1);
}

TEST_F(TouchTest, WheelBurstsAreAtMostFourClicks) {
    touch({{1, {100, 100}, S::Pressed}, {2, {200, 100}, S::Pressed}});
    double y = 100;
    for (int i = 0; i < 10; ++i) {
        wait(10);
        y += 32;
        touch({{1, {100, y}, S::Moved}, {2, {200, y}, S::Moved}});
    }
    EXPECT_EQ(countMask(wire.pointers(), 8), 4);
    // Once 0.25 s passed since the last click, the distance moved meanwhile counts again, but
    // again for four clicks at most.
    wait(300);
    y += 32;
    touch({{1, {100, y}, S::Moved}, {2, {200, y}, S::Moved}});
    EXPECT_EQ(countMask(wire.pointers(), 8), 4);
}

TEST_F(TouchTest, SpreadingFingersStartAPinchZoom) {
    host.mode = 2;
    touch({{1, {400, 300}, S::Pressed}, {2, {500, 300}, S::Pressed}});
    wait(20);
    touch({{1, {360, 300}, S::Moved}, {2, {540, 300}, S::Moved}});
    EXPECT_TRUE(ptr.gestureZoom);
    EXPECT_EQ(ptr.pinchDistance, 180);
    EXPECT_EQ(host.zoom, 1);
    wait(20);
    touch({{1, {340, 300}, S::Moved}, {2, {560, 300}, S::Moved}});
    EXPECT_NEAR(host.zoom, 1 + 2 * 40 / std::hypot(1000.0, 700.0), 1e-9);
    EXPECT_EQ(host.mode, 0);

    // Moving both fingers down afterwards is still the pinch, not a wheel.
    wait(20);
    touch({{1, {340, 400}, S::Moved}, {2, {560, 400}, S::Moved}});
    touch({{1, {340, 400}, S::Released}, {2, {560, 400}, S::Released}});
    EXPECT_TRUE(wire.pointers().empty());
}

TEST_F(TouchTest, PinchZoomWorksWithLocalInputOff) {
    host.localInput = false;
    ptr.viewTouch({{400, 300}, {500, 300}}, TouchAction::Down);
    ptr.viewTouch({{340, 300}, {560, 300}}, TouchAction::Move);
    ptr.viewTouch({{300, 300}, {600, 300}}, TouchAction::Move);
    EXPECT_GT(host.zoom, 1);
    EXPECT_TRUE(wire.take().empty());
}

TEST_F(TouchTest, TapsOnTheToolbarOrPanelSendNoRelease) {
    host.toolbar = QRectF(400, 0, 200, 40);
    host.panelTop = 600;
    struct Case {
        QPointF at;
        bool released;
    } cases[] = {{{450, 20}, false}, {{300, 650}, false}, {{300, 300}, true}};
    for (const Case& c : cases) {
        wait(3000);
        ptr.viewTouch({c.at}, TouchAction::Down);
        ptr.viewTouch({c.at}, TouchAction::Up);
        EXPECT_EQ(wire.pointers().size(), c.released ? 1u : 0u) << c.at.x() << "," << c.at.y();
    }
}

TEST_F(TouchTest, RelativeModeMovesThePointerByTheFingerMovement) {
    ptr.setInputMode(1);
    ptr.inputModeStatus(false);
    EXPECT_EQ(wire.pointers(), std::vector<Ev>{Ptr(0, 400, 300)});
    touch({{1, {100, 100}, S::Pressed}});
    wait(150);
    ptr.touchTick();  // the press goes where the remote pointer is
    EXPECT_EQ(wire.pointers(), std::vector<Ev>{Ptr(1, 400, 300)});
    touch({{1, {110, 105}, S::Moved}});
    EXPECT_TRUE(ptr.panning);
    EXPECT_EQ(wire.pointers().back(), Ptr(1, 410, 305));

    // At the edge of the view the view scrolls at twice the finger's speed instead.
    host.zoom = 2;  // content 1600 x 1200 in a 1000 x 700 view
    ptr.mousePos = QPointF(998, 300);
    wait(150);
    touch({{1, {120, 105}, S::Moved}});
    ASSERT_EQ(host.scrolls.size(), 1u);
    EXPECT_EQ(host.scrolls[0], QPointF(20, 0));
    EXPECT_EQ(ptr.mousePos, QPointF(998, 300));
}

}  // namespace
