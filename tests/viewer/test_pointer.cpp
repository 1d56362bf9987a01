// Mouse and wheel input over the framebuffer view: what pointer events reach the server, and the
// view's scrolling and zoom.
#include <gtest/gtest.h>

#include <stdexcept>

#include "InputTestSupport.h"
#include "viewer/gui/PointerInput.h"

using namespace inputtest;
using std::chrono::milliseconds;

namespace {

// The fixture's members depend on each other in declaration order, the same way as in the
// key-panel tests.
class PointerTest : public ::testing::Test {
protected:
    // A click is a press and a release at the same point with the same shift state.
    void click(double x, double y, ShiftState shift = 0) {
        ptr.viewMouseDown(Qt::LeftButton, shift, x, y);
        ptr.viewMouseUp(Qt::LeftButton, shift, x, y);
    }

    Wire wire;
    ManualClock clock;
    VncInput vnc{wire.sink, clock};
    FakeHost host;  // 800 x 600 framebuffer at zoom 1 in a 1000 x 700 view
    PointerInput ptr{host, vnc};
};

TEST_F(PointerTest, MovesAreThrottledAndTheReleaseCarriesTheLastPosition) {
    ptr.viewMouseDown(Qt::LeftButton, 0, 10, 10);
    // The press goes out at once with button mask 1.
    EXPECT_EQ(wire.pointers(), std::vector<Ev>{Ptr(1, 10, 10)});
    std::vector<int> sentX;
    // Moves come every 20 ms, but only one per 100 ms is sent, each still with the button held
    // (mask 1).
    for (int i = 1; i <= 25; ++i) {
        clock.advance(milliseconds(20));
        ptr.viewMouseMove(0, 10 + i, 10);
        for (const Ev& e : wire.pointers()) {
            EXPECT_EQ(e.mask, 1);
            sentX.push_back(e.x);
        }
    }
    // One move per 100 ms: at 20, 120, 220, 320 and 420 ms.
    EXPECT_EQ(sentX, (std::vector<int>{11, 16, 21, 26, 31}));
    // The release is sent at its own position, even though the recent moves were dropped by the
    // throttle.
    ptr.viewMouseUp(Qt::LeftButton, 0, 35, 10);
    EXPECT_EQ(wire.pointers(), std::vector<Ev>{Ptr(0, 35, 10)});
}

TEST_F(PointerTest, DoubleClickPlacement) {
    struct Case {
        int gapMs;
        bool snaps;
    } cases[] = {{500, true}, {2500, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gapMs);
        // Ten seconds pass before each case, so its first click cannot pair with a click from the
        // case before.
        clock.advance(std::chrono::seconds(10));
        click(100, 100);
        clock.advance(milliseconds(c.gapMs));
        click(110, 105);
        // With a 500 ms gap, the second click is sent at the first click's position; with 2500 ms
        // it keeps its own.
        Ev p = c.snaps ? Ptr(1, 100, 100) : Ptr(1, 110, 105);
        Ev r = c.snaps ? Ptr(0, 100, 100) : Ptr(0, 110, 105);
        EXPECT_EQ(wire.pointers(), (std::vector<Ev>{Ptr(1, 100, 100), Ptr(0, 100, 100), p, r}));
        // After a pair a third click is its own.
        clock.advance(milliseconds(c.gapMs));
        // After a pair, a third click is sent where it is. In the unsnapped case its events are
        // only drained.
        click(120, 110);
        if (c.snaps)
            EXPECT_EQ(wire.pointers(), (std::vector<Ev>{Ptr(1, 120, 110), Ptr(0, 120, 110)}));
        else
            wire.pointers();
    }
}

TEST_F(PointerTest, FarSecondClickIsNotSnapped) {
    click(100, 100);
    clock.advance(milliseconds(300));
    // Although it comes 300 ms later, a second click 30 px away is not moved onto the first.
    click(130, 100);
    EXPECT_EQ(wire.pointers().back(), Ptr(0, 130, 100));
}

TEST_F(PointerTest, PositionsAreClampedToTheFramebuffer) {
    // The point lies outside the 800 x 600 framebuffer, so it is clamped to the last pixel, (799,
    // 599).
    click(900, 650);
    EXPECT_EQ(wire.pointers(), (std::vector<Ev>{Ptr(1, 799, 599), Ptr(0, 799, 599)}));
}

TEST_F(PointerTest, ScaleAndViewportMapToFramebufferPixels) {
    host.zoom = 2;
    host.viewport = QPointF(300, 100);
    click(101, 51);  // (101 + 300) / 2 = 200.5 rounds away from zero
    // y is (51 + 100) / 2 = 75.5, which rounds to 76.
    EXPECT_EQ(wire.pointers().front(), Ptr(1, 201, 76));
    ptr.remoteMousePos = QPoint(250, 150);
    // The reverse mapping: 250 * 2 - 300 = 200 and 150 * 2 - 100 = 200.
    ptr.remoteToLocalMousePos();
    EXPECT_EQ(ptr.mousePos, QPointF(200, 200));
}

TEST_F(PointerTest, CtrlShiftWheelZooms) {
    struct Case {
        double zoom;
        int delta;
        double expected;
    } cases[] = {
        {1.0, 120, 1.3},    // one step of 30 %, not three
        {1.0, 20, 1.0},     // under one step: the zoom is applied unchanged
        {2.0, -120, 1.4},   // zooming out
        {1.0, -120, 1.25},  // would be narrower than the window: exactly its width
        {0.5, 240, 1.25},   // still narrower after the step: the window's width
    };
    for (const Case& c : cases) {
        host.zoom = c.zoom;
        // Each zoom step switches mode from 2 back to 0, and no events reach the wire.
        host.mode = 2;
        ptr.viewMouseWheel(ssCtrl | ssShift, c.delta);
        EXPECT_DOUBLE_EQ(host.zoom, c.expected) << c.zoom << " " << c.delta;
        EXPECT_EQ(host.mode, 0);
    }
    EXPECT_TRUE(wire.take().empty());

    // With local input off, the wheel does not zoom.
    host.localInput = false;
    host.zoom = 1;
    ptr.viewMouseWheel(ssCtrl | ssShift, 120);
    EXPECT_EQ(host.zoom, 1);
}

TEST_F(PointerTest, WheelClicks) {
    ptr.remoteMousePos = QPoint(40, 50);
    // A positive delta sends mask 8 and a negative delta mask 16, each as a press and a release at
    // the remote pointer position.
    ptr.viewMouseWheel(0, 120);
    EXPECT_EQ(wire.pointers(), (std::vector<Ev>{Ptr(8, 40, 50), Ptr(0, 40, 50)}));
    ptr.viewMouseWheel(0, -120);
    EXPECT_EQ(wire.pointers(), (std::vector<Ev>{Ptr(16, 40, 50), Ptr(0, 40, 50)}));
    ptr.viewMouseWheel(ssShift, 120);
    // With Shift, the wheel events are wrapped in a Shift press and release.
    EXPECT_EQ(wire.take(),
              (std::vector<Ev>{KeyDown(0xFFE1), Ptr(8, 40, 50), Ptr(0, 40, 50), KeyUp(0xFFE1)}));
}

TEST_F(PointerTest, CtrlShiftDragPansOnlyWhenZoomedInFreeMode) {
    struct Case {
        double zoom;
        int mode;
        bool pans;
    } cases[] = {{2.0, 0, true}, {1.0, 0, false}, {2.0, 2, false}};
    // Panning takes zoom above 1 and mode 0. Otherwise the same gesture is an ordinary press and
    // drag.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        host.zoom = c.zoom;
        host.mode = c.mode;
        ptr.viewMouseDown(Qt::LeftButton, ssCtrl | ssShift, 100, 100);
        std::vector<Ev> ev = wire.pointers();
        EXPECT_EQ(ptr.panning, c.pans);
        EXPECT_EQ(host.dragScrolling, c.pans);
        EXPECT_EQ(ev.empty(), c.pans);
        if (!c.pans) {
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].mask, 1);
        }
        // 200 ms clears the move throttle, so an empty result really means panning.
        clock.advance(milliseconds(200));
        ptr.viewMouseMove(ssCtrl | ssShift, 150, 120);
        ev = wire.pointers();
        if (c.pans)
            EXPECT_TRUE(ev.empty());
        else
            EXPECT_EQ(ev.at(0).mask, 1);  // an ordinary drag
        ptr.viewMouseUp(Qt::LeftButton, ssCtrl | ssShift, 150, 120);
        EXPECT_FALSE(ptr.panning);
        wire.take();
        // Three seconds pass so that the next case's press is not taken as a double click.
        clock.advance(std::chrono::seconds(3));
    }
}

TEST_F(PointerTest, InputIsIgnoredWhileGuarded) {
    struct Case {
        const char* what;
        bool FakeHost::*flag;
        bool value;
    } cases[] = {
        {"tool window active", &FakeHost::toolWindow, true},
        {"file transfer", &FakeHost::transferRunning, true},
        {"close question", &FakeHost::closeQuestionOpen, true},
        {"local input off", &FakeHost::localInput, false},
    };
    for (const Case& c : cases) {
        // Each guard flag is set through a member pointer and reset after its case, so only one
        // guard is active at a time.
        host.*c.flag = c.value;
        click(10, 10);
        // Time passes so that the throttle cannot be the reason a move is missing.
        clock.advance(milliseconds(200));
        ptr.viewMouseMove(0, 20, 20);
        ptr.viewMouseWheel(0, 120);
        EXPECT_TRUE(wire.take().empty()) << c.what;
        host.*c.flag = !c.value;
    }
    // No engine in its normal phase: nothing either.
    wire.rfb.changeServerInfo([&](ServerInfo& info) { info.inNormalProtocol = false; });
    click(10, 10);
    EXPECT_TRUE(wire.take().empty());
}

TEST_F(PointerTest, HoverMovesWaitForTheFirstImage) {
    host.image = false;
    // Hover moves are dropped until the host has an image; after it arrives, one goes out with
    // mask 0.
    ptr.viewMouseMove(0, 20, 20);
    EXPECT_TRUE(wire.take().empty());
    host.image = true;
    clock.advance(milliseconds(100));
    ptr.viewMouseMove(0, 30, 20);
    EXPECT_EQ(wire.pointers(), std::vector<Ev>{Ptr(0, 30, 20)});
}

TEST_F(PointerTest, EdgeScrollingInDirectMode) {
    host.zoom = 2;  // content 1600 x 1200 in a 1000 x 700 view
    host.viewport = QPointF(100, 100);
    // Only a move toward an edge, within 50 px of it, scrolls, by (50 - distance) / 50 * 15 *
    // zoom. Moving left to x = 20: 0.6 * 15 * 2 = 18 to the left. x = 990 and y = 690 are both 10
    // px from their edges: 0.8 * 30 = 24.
    ptr.viewMouseMove(0, 30, 300);
    ptr.viewMouseMove(0, 20, 300);  // moving left within 50 px of the left edge
    ptr.viewMouseMove(0, 940, 300);
    ptr.viewMouseMove(0, 990, 300);  // moving right near the right edge
    ptr.viewMouseMove(0, 500, 690);  // down to the bottom edge
    ASSERT_EQ(host.scrolls.size(), 3u);
    EXPECT_DOUBLE_EQ(host.scrolls[0].x(), -((50 - 20) / 50.0) * 15 * 2);
    EXPECT_DOUBLE_EQ(host.scrolls[1].x(), ((50 - 10) / 50.0) * 15 * 2);
    EXPECT_DOUBLE_EQ(host.scrolls[2].y(), ((50 - 10) / 50.0) * 15 * 2);

    // Nothing to reveal on that side: no scrolling.
    host.scrolls.clear();
    // With the viewport at the left edge there is nothing to reveal on the left, so nothing
    // scrolls.
    host.viewport = QPointF(0, 0);
    ptr.viewMouseMove(0, 30, 300);
    ptr.viewMouseMove(0, 20, 300);
    EXPECT_TRUE(host.scrolls.empty());
}

TEST_F(PointerTest, SwitchingToRelativeModeCentresThePointer) {
    // Relative mode moves the pointer to the framebuffer centre, (400, 300), with no button held,
    // and shows a toast.
    ptr.btnMouseClick();
    EXPECT_EQ(ptr.inputMode(), 1);
    EXPECT_EQ(host.toasts, QStringList{"pan: move mouse"});
    EXPECT_EQ(wire.pointers(), std::vector<Ev>{Ptr(0, 400, 300)});
    EXPECT_FALSE(ptr.inputModeChanged());
    clock.advance(milliseconds(200));
    ptr.btnMouseClick();
    EXPECT_EQ(ptr.inputMode(), 0);
    EXPECT_EQ(host.toasts.back(), "pan: scroll screen");
}

TEST_F(PointerTest, FailedWriteCancelsTheSession) {
    class Failing : public RfbInputSink {
    public:
        bool engineExists() override { return true; }
        bool inNormalProtocol() override { return true; }
        int framebufferWidth() override { return 100; }
        int framebufferHeight() override { return 100; }
        bool windowsKeys() override { return false; }
        bool desktopMac() override { return false; }
        void writeKeyEvent(int, int32_t, bool) override { throw std::runtime_error("gone"); }
        void writePointerEvent(int, int, int32_t, int32_t, bool) override {
            throw std::runtime_error("gone");
        }
        void writeClientCutText(const std::string&) override {}
        void cancelTask() override { ++cancels; }
        int cancels = 0;
    } failing;
    VncInput input(failing, clock);
    // A pointer write that throws makes the call return false and cancels the task once.
    EXPECT_FALSE(input.processPointerEvent(5, 5, paPress, 0, true, 1));
    EXPECT_EQ(failing.cancels, 1);
    // Key and wheel-key failures are only ignored.
    EXPECT_TRUE(input.processLocalKeyEvent('a', 0, kaPress, 0));
    input.mouseScroll(8, 200);
    EXPECT_EQ(failing.cancels, 1);
}

TEST_F(PointerTest, MouseScrollIsThrottled) {
    vnc.mouseX = 7;
    vnc.mouseY = 9;
    // The second scroll within 200 ms is dropped. Once 200 ms have passed, the next one goes out
    // as a press and release at vnc's stored position.
    vnc.mouseScroll(16, 200);
    vnc.mouseScroll(16, 200);
    EXPECT_EQ(wire.pointers(), (std::vector<Ev>{Ptr(16, 7, 9), Ptr(0, 7, 9)}));
    clock.advance(milliseconds(200));
    vnc.mouseScroll(8, 200);
    EXPECT_EQ(wire.pointers(), (std::vector<Ev>{Ptr(8, 7, 9), Ptr(0, 7, 9)}));
}

}  // namespace
