#pragma once
// The viewer's mouse, wheel and touch input: direct and relative pointing, the throttled move,
// double-click placement, edge scrolling, Ctrl+Shift pan and zoom, and the touch gestures (long
// tap, two-finger right click, two-finger wheel, pinch zoom). Presses, moves and releases go to
// the session driver's pointer sender; view changes go to the window through PointerHost.
#include <QPointF>
#include <Qt>
#include <cstdint>
#include <functional>
#include <vector>

#include "viewer/core/Clock.h"
#include "viewer/gui/InputHost.h"
#include "viewer/gui/KeyMapping.h"

class VncInput;

enum class TouchAction { None, Up, Down, Move, Cancel };

// One touch point of a Qt touch event, for the adapter below.
enum class TouchPointState { Pressed, Moved, Stationary, Released };
struct TouchPoint {
    int id = 0;
    QPointF pos;
    TouchPointState state = TouchPointState::Stationary;
};

class PointerInput {
public:
    PointerInput(PointerHost& host, VncInput& vnc);

    // Mouse events of the framebuffer view, in viewport coordinates.
    void viewMouseDown(Qt::MouseButton button, ShiftState shift, double x, double y);
    void viewMouseMove(ShiftState shift, double x, double y);
    void viewMouseUp(Qt::MouseButton button, ShiftState shift, double x, double y);
    void viewMouseWheel(ShiftState shift, int delta);

    // Touch events of the window: all touch points, and what happened.
    void viewTouch(const std::vector<QPointF>& points, TouchAction action);
    void touchDown(const std::vector<QPointF>& points);
    void touchMove(const std::vector<QPointF>& points);
    void touchUp(const std::vector<QPointF>& points);
    void touchCancel();
    void touchNone();
    void twoFingersToRightButton();

    // Qt delivers a touch either as touch events or as mouse events, never both; this turns a
    // Qt touch event into the touch calls above plus the mouse events of the first finger. The
    // first finger's press waits kTouchPressGraceMs for a second finger. With two fingers it
    // waits for the gesture: a tap becomes a right click, a wheel or pinch sends no press (which
    // nothing would release).
    void touchEvent(const std::vector<TouchPoint>& points, bool cancelled);
    // Call every ~100 ms while a finger rests: Qt sends nothing for a still finger, and the long
    // tap needs a look at the clock.
    void touchTick();
    static constexpr int kTouchPressGraceMs = 100;

    void inputModeStatus(bool toast);
    void setInputMode(int value);
    int inputMode() const { return inputMode_; }
    // The mode was set and its status not shown yet.
    bool inputModeChanged() const { return inputModeChanged_; }
    void btnMouseClick();

    static int32_t mouseButtonToMask(Qt::MouseButton button);
    void localToRemoteMousePos();
    void remoteToLocalMousePos();
    void sendMouseMove();
    void moveMouseByPan(double dx, double dy);
    // The point a zoom keeps in place: the press position during a pinch in direct mode.
    QPointF scaleAnchor() const;

    // Meta-state of a shift state; the window wires it to the keyboard's right-hand flags.
    std::function<int32_t(ShiftState)> shiftToMetaState;

    QPoint remoteMousePos;
    QPointF mousePos;
    QPointF mouseDownPos;
    bool mouseIsDown = false;
    bool mouseIsUp = false;
    int32_t mouseButton = 0;
    int32_t mouseModifiers = 0;
    Clock::time_point lastMouseMoveTime{};
    Clock::time_point lastMouseUpTime{};
    Clock::time_point lastWheelTime{};
    int wheelClicksLeft = 0;
    int touchCount = 0;
    double firstTouchX = 0, firstTouchY = 0, secondTouchX = 0, secondTouchY = 0;
    uint32_t longTouchTick = 0;
    bool gestureLongTap = false;
    bool panning = false;
    bool gesturePanned = false;
    bool gestureWheeled = false;
    bool gestureRightClick = false;
    bool gestureZoom = false;
    // Finger distance of the previous pinch sample.
    int pinchDistance = 0;

private:
    bool inputGuard();
    uint32_t tickCount();
    void deliverPrimaryPress();

    PointerHost& host_;
    VncInput& vnc_;
    int inputMode_ = 0;  // 0 direct, 1 relative
    bool inputModeChanged_ = false;

    // Touch adapter state.
    std::vector<TouchPoint> touches_;
    int primaryId_ = -1;
    bool primaryPending_ = false;
    Clock::time_point primaryDownTime_{};
    QPointF primaryDownPos_, primaryPos_;
};
