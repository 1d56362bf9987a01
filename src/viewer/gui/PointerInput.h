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
    void ScrollBox1MouseDown(Qt::MouseButton button, ShiftState shift, double X, double Y);
    void ScrollBox1MouseMove(ShiftState shift, double X, double Y);
    void ScrollBox1MouseUp(Qt::MouseButton button, ShiftState shift, double X, double Y);
    void ScrollBox1MouseWheel(ShiftState shift, int delta);

    // Touch events of the window: all touch points, and what happened.
    void FormTouch(const std::vector<QPointF>& points, TouchAction action);
    void TouchDown(const std::vector<QPointF>& points);
    void TouchMove(const std::vector<QPointF>& points);
    void TouchUp(const std::vector<QPointF>& points);
    void TouchCancel();
    void TouchNone();
    void Touch2MouseButton();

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

    void InputModeStatus(bool Toast);
    void SetInputMode(int value);
    int InputMode() const { return FInputMode; }
    void btnMouseClick();

    static int32_t MouseButtonToMask(Qt::MouseButton button);
    void LocalToRemoteMousePos();
    void RemoteToLocalMousePos();
    void SendMouseMove();
    void MoveMouseByPan(double dx, double dy);
    // The point a zoom keeps in place: the press position during a pinch in direct mode.
    QPointF scaleAnchor() const;

    // Meta-state of a shift state; the window wires it to the keyboard's right-hand flags.
    std::function<int32_t(ShiftState)> shiftToMetaState;

    QPoint VncMousePos;
    QPointF FMousePos;
    QPointF FMousePosDown;
    bool FmouseIsDown = false;
    bool FmouseIsUp = false;
    int32_t FmouseButton = 0;
    int32_t FmouseModification = 0;
    Clock::time_point FLastMouseMoveTime{};
    Clock::time_point FLastMouseUpTime{};
    Clock::time_point FLastWheelTime{};
    int FLastWheelCnt = 0;
    int FTouchCnt = 0;
    double FTouchX1 = 0, FTouchY1 = 0, FTouchX2 = 0, FTouchY2 = 0;
    uint32_t FTouchLongTick = 0;
    bool FGestureLongTap = false;
    bool FPan = false;
    bool FGesturePanWas = false;
    bool FGestureWheelWas = false;
    bool FGestureMRight = false;
    bool FGestureZoom = false;
    int FInputMode = 0;
    bool FInputModeChanged = false;
    // Finger distance of the previous pinch sample.
    int pinchDistance = 0;

private:
    bool inputGuard();
    uint32_t tickCount();
    void deliverPrimaryPress();

    PointerHost& host_;
    VncInput& vnc_;

    // Touch adapter state.
    std::vector<TouchPoint> touches_;
    int primaryId_ = -1;
    bool primaryPending_ = false;
    Clock::time_point primaryDownTime_{};
    QPointF primaryDownPos_, primaryPos_;
};
