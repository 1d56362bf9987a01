/*
 * Turns the view's mouse, wheel and touch events into pointer events for
 * VncInput::processPointerEvent, mapping each position through the host's scale and viewport
 * offset. The public fields are shared state: mousePos is the local pointer, remoteMousePos its
 * framebuffer point, mouseDownPos the reference for the next move delta, and the gesture flags
 * tell each handler what the current touch has turned into. Touches enter through touchEvent,
 * which calls viewTouch (then touchDown, touchMove or touchUp) and sends the first finger's mouse
 * events through viewMouseDown, viewMouseMove and viewMouseUp. touchTick must be called while a
 * finger rests so the long tap can fire. Input mode 0 points directly; mode 1 moves a relative
 * pointer by pan deltas.
 */
#include "viewer/gui/PointerInput.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/Log.h"
#include "viewer/gui/VncInput.h"

namespace {

using std::chrono::milliseconds;

void logd(const std::string& text) {
    logLine('d', "Viewer", text);
}

// Rounds for the log with lround, halves away from zero: 12.5 gives "13", -2.5 gives "-3".
std::string num(double v) {
    return std::to_string(std::lround(v));
}

const char* flag(bool b) {
    return b ? "True" : "False";
}

// Time since a stamp; a stamp never set lies infinitely far back.
bool within(Clock& clock, Clock::time_point stamp, Clock::duration d) {
    // A default time_point means the stamp was never set, so the answer is false. The test is
    // strict: exactly d after the stamp no longer counts as within.
    return stamp != Clock::time_point{} && clock.now() - stamp < d;
}

}  // namespace

// The default mapping passes false for both extra flags of metaStateFor; the window may replace
// shiftToMetaState.
PointerInput::PointerInput(PointerHost& host, VncInput& vnc)
    : shiftToMetaState([](ShiftState s) { return metaStateFor(s, false, false); }),
      host_(host),
      vnc_(vnc) {}

// True while the close question, a tool window or a file transfer is up; callers drop the event.
bool PointerInput::inputGuard() {
    return host_.closeQuestion() || host_.toolWindowActive() || host_.fileTransferRunning();
}

uint32_t PointerInput::tickCount() {
    // Milliseconds since the clock's epoch, cut to 32 bits. The unsigned difference t -
    // longTouchTick in viewTouch stays right across a wrap.
    auto ms = std::chrono::duration_cast<milliseconds>(vnc_.clock().now().time_since_epoch());
    auto t = uint32_t(ms.count());
    // 0 and 1 have their own meaning in longTouchTick.
    return t < 2 ? 2 : t;
}

// Masks are bits: 1 left, 2 middle, 4 right. viewMouseWheel uses 8 and 16 for the wheel, and any
// other button gives 0.
int32_t PointerInput::mouseButtonToMask(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return 1;
        case Qt::RightButton:
            return 4;
        case Qt::MiddleButton:
            return 2;
        default:
            return 0;
    }
}

// remote = (local + viewport offset) / scale, rounded. Example: scale 2, viewport (100,40) and
// pointer (50,30) give (75,35). A scale of zero or less is treated as 1, so the division never
// uses it.
void PointerInput::localToRemoteMousePos() {
    double s = host_.scale();
    if (s <= 0) s = 1;
    QPointF vp = host_.viewportPosition();
    remoteMousePos = QPoint(int(std::lround((mousePos.x() + vp.x()) / s)),
                            int(std::lround((mousePos.y() + vp.y()) / s)));
}

// The inverse, without rounding: remote (75,35) at scale 2 and viewport (100,40) gives local
// (50,30).
void PointerInput::remoteToLocalMousePos() {
    double s = host_.scale();
    QPointF vp = host_.viewportPosition();
    mousePos = QPointF(remoteMousePos.x() * s - vp.x(), remoteMousePos.y() * s - vp.y());
}

QPointF PointerInput::scaleAnchor() const {
    return gestureZoom && inputMode_ == 0 ? mouseDownPos : mousePos;
}

// remoteMousePos is updated even when the move is not sent. After that, at most one move goes out
// per 100 ms; moves inside the window are dropped, not deferred.
void PointerInput::sendMouseMove() {
    localToRemoteMousePos();
    Clock& clock = vnc_.clock();
    if (within(clock, lastMouseMoveTime, milliseconds(100))) return;
    // Stamped before the checks below, so a move dropped for disabled input also restarts the 100
    // ms window.
    lastMouseMoveTime = clock.now();
    if (!host_.localInputEnabled() || host_.fileTransferRunning() || !host_.imageReceived()) return;
    vnc_.processPointerEvent(remoteMousePos.x(), remoteMousePos.y(), paMove, mouseModifiers,
                             mouseIsDown, mouseButton);
    // Stamped again after sending, so the window counts from the end of the send.
    lastMouseMoveTime = clock.now();
}

void PointerInput::viewMouseDown(Qt::MouseButton button, ShiftState shift, double x, double y) {
    if (host_.menuVisible()) {
        // This click closes the menu; the remote desktop gets neither it nor its release.
        host_.hideMenu();
        mouseIsDown = false;
        mouseIsUp = true;
        return;
    }
    // Returns before mouseIsDown is set, so a press that answers the close question leaves no
    // button down.
    if (host_.closeQuestion()) return;
    // Set before the guard, so a press during a tool window or file transfer still counts as down
    // although nothing is sent; viewMouseUp returns under the same guard.
    mouseIsDown = true;
    if (inputGuard()) return;
    // Each press starts with no gesture recorded.
    gesturePanned = gestureWheeled = gestureRightClick = gestureZoom = false;
    mouseIsUp = false;
    mouseButton = mouseButtonToMask(button);
    // Runs after the mask is set so that with two touches it overrides the button with right (4).
    twoFingersToRightButton();
    mouseModifiers = shiftToMetaState(shift);

    // The second click of a double click lands exactly where the first did.
    if (!(within(vnc_.clock(), lastMouseUpTime, std::chrono::seconds(2)) &&
          std::abs(mouseDownPos.x() - x) <= 20 && std::abs(mouseDownPos.y() - y) <= 20))
        mouseDownPos = QPointF(x, y);
    logd("mouse_down  x:" + num(x) + " y:" + num(y));
    host_.setDragScrolling(false);

    // Ctrl+Shift with scale mode 0 and a zoom above 1 turns the press into a drag that scrolls the
    // view; nothing reaches the remote desktop, and viewMouseMove then takes the panning branch.
    if ((shift & ssCtrl) && (shift & ssShift) && host_.scaleMode() == 0 && host_.scale() > 1) {
        panning = true;
        mousePos = mouseDownPos;
        host_.setDragScrolling(true);
        return;
    }
    // In relative mode the press happens where the remote pointer already is.
    if (inputMode_ == 0) {
        mousePos = mouseDownPos;
        localToRemoteMousePos();
    }
    // In relative mode remoteMousePos is still the pointer's last relative position, so the press
    // lands there.
    if (host_.localInputEnabled()) {
        vnc_.processPointerEvent(remoteMousePos.x(), remoteMousePos.y(), paPress, mouseModifiers,
                                 mouseIsDown, mouseButton);
        logd("mouse_down  event: down x:" + std::to_string(remoteMousePos.x()) +
             " y:" + std::to_string(remoteMousePos.y()));
    }
}

void PointerInput::viewMouseMove(ShiftState shift, double x, double y) {
    (void)shift;
    if (host_.closeQuestion()) return;
    // A single finger starts a pan once it leaves the first touch point by more than 20 px in
    // direct mode or 3 px in relative mode. Plain mouse use has touchCount 0 and never pans here.
    if (mouseIsDown && touchCount == 1 && !gestureWheeled && !gestureZoom && !gestureLongTap) {
        double t = inputMode_ == 0 ? 20 : 3;
        if (!panning && (std::abs(x - firstTouchX) > t || std::abs(y - firstTouchY) > t)) {
            panning = true;
            logd("FormTouch: Pan start");
        }
    }
    // The toolbar gets every move, with a flag telling whether it is a one-finger pan.
    host_.toolbarPointerMove(x, y, panning && touchCount == 1 && !gestureWheeled);
    if (inputGuard() || !vnc_.sink().engineExists()) return;

    // Deltas are taken from the previous move point, because mouseDownPos is reset to the current
    // point at the end of every call.
    const double dx = x - mouseDownPos.x();
    const double dy = y - mouseDownPos.y();
    // In direct mode moveMouseByPan returns at once, since it acts only in mode 1, so this branch
    // only updates the flags and reference point.
    if (panning) {
        mouseIsDown = false;
        gesturePanned = true;
        mouseDownPos = QPointF(x, y);
        moveMouseByPan(dx, dy);
        logd("mouse move by pan:" + std::to_string(int(mouseDownPos.x())) + " " +
             std::to_string(int(mouseDownPos.y())));
    } else if (inputMode_ == 0 && touchCount < 2) {
        // Pointing near an edge and moving toward it scrolls the view that way.
        const QPointF vp = host_.viewportPosition();
        const QSizeF box = host_.viewSize();
        const double s = host_.scale();
        const QSizeF content = host_.bitmapNorm() * s;
        const double viewW = box.width(), viewH = box.height();
        double hs = 0, vs = 0;
        // Within 50 px of an edge and moving toward it, the scroll speed grows linearly to 15 ×
        // scale at the edge. Example: x = 10 at scale 1 gives -(40/50) × 15 = -12. The right and
        // bottom edges scroll only while the scaled content reaches past the view.
        if (x < 50 && x < mouseDownPos.x() && vp.x() > 0) hs = -((50 - x) / 50) * 15 * s;
        if (x >= viewW - 50 && x > mouseDownPos.x() && content.width() - viewW > vp.x())
            hs = ((50 - (viewW - x)) / 50) * 15 * s;
        if (y < 50 && y < mouseDownPos.y() && vp.y() > 0) vs = -((50 - y) / 50) * 15 * s;
        if (y >= viewH - 50 && y > mouseDownPos.y() && content.height() - viewH > vp.y())
            vs = ((50 - (viewH - y)) / 50) * 15 * s;
        if (hs != 0 || vs != 0) host_.scrollBy(hs, vs);
        mousePos = QPointF(x, y);
        sendMouseMove();
    } else if (inputMode_ == 1) {
        moveMouseByPan(dx, dy);
    }
    // Becomes the reference for the next call's delta.
    mouseDownPos = QPointF(x, y);
}

void PointerInput::moveMouseByPan(double dx, double dy) {
    if (gestureWheeled || gestureZoom || touchCount >= 2) return;
    const QSizeF box = host_.viewSize();
    const double s = host_.scale();
    const int fbw = vnc_.sink().framebufferWidth(), fbh = vnc_.sink().framebufferHeight();
    if (fbw <= 0 || fbh <= 0) return;
    // The pointer is limited to the visible part of the framebuffer: the smaller of the view size
    // and the scaled framebuffer size.
    const double limitX = std::min(box.width(), double(std::lround(fbw * s)));
    const double limitY = std::min(box.height(), double(std::lround(fbh * s)));
    const QPointF vp = host_.viewportPosition();
    // Acts only in relative mode, and only during a pan or a long tap.
    if (!(gesturePanned || gestureLongTap) || inputMode_ != 1) return;

    const QSizeF content = host_.bitmapNorm() * s;
    constexpr double edge = 5;
    double ha = 0, va = 0;
    // At an edge (within 5 px) and moving outward while the view can still scroll, the view
    // scrolls by twice the delta and the pointer stays put. Example: x = 2, dx = -4 and viewport x
    // 30 give scrollBy(-8, 0).
    if (mousePos.x() < edge && dx < 0 && vp.x() > 0) ha = dx;
    if (mousePos.x() >= limitX - edge && dx > 0 && content.width() - box.width() > vp.x()) ha = dx;
    if (mousePos.y() < edge && dy < 0 && vp.y() > 0) va = dy;
    if (mousePos.y() >= limitY - edge && dy > 0 && content.height() - box.height() > vp.y())
        va = dy;
    if (ha != 0 || va != 0) {
        // The pointer stays at the edge while the view scrolls under it.
        sendMouseMove();
        host_.scrollBy(2 * ha, 2 * va);
        return;
    }
    // Otherwise the pointer moves by the delta, clamped to [0, limit]: at 95 with limit 100 and dx
    // 10 it ends at 100.
    mousePos = QPointF(std::clamp(mousePos.x() + dx, 0.0, std::max(0.0, limitX)),
                       std::clamp(mousePos.y() + dy, 0.0, std::max(0.0, limitY)));
    sendMouseMove();
}

void PointerInput::viewMouseUp(Qt::MouseButton button, ShiftState shift, double x, double y) {
    (void)button;
    (void)shift;
    // mouseIsUp makes a second release of the same press a no-op. Zoom and wheel gestures set it
    // early, so their touches send no release.
    if (host_.closeQuestion() || inputGuard() || mouseIsUp) return;
    mouseIsUp = true;
    panning = false;

    bool secondClick = false;
    // In direct mode a release within 2 s of the last one and within 20 px of mousePos keeps
    // mousePos, so the second click goes to the same remote point.
    if (!gestureZoom && !gestureWheeled && !gestureRightClick && inputMode_ == 0) {
        if (!within(vnc_.clock(), lastMouseUpTime, std::chrono::seconds(2)) ||
            std::abs(mousePos.x() - x) > 20 || std::abs(mousePos.y() - y) > 20)
            mousePos = QPointF(x, y);
        else
            secondClick = true;
    }
    logd("mouse_up  x:" + num(x) + " y:" + num(y));
    logd("mouse_up  x:" + num(mousePos.x()) + " y:" + num(mousePos.y()));
    logd(std::string("gesLongTap:") + flag(gestureLongTap) + " " +
         "gesPanWas:" + flag(gesturePanned) + " " + "gesWheelWas:" + flag(gestureWheeled) + " " +
         "gesZoom:" + flag(gestureZoom));

    if (host_.localInputEnabled()) {
        // After a second click a third one starts a new pair.
        lastMouseUpTime = secondClick ? Clock::time_point{} : vnc_.clock().now();
        mouseIsDown = false;
        // After a two-finger right click the remote point stays where the press was; relative mode
        // always uses the current relative point.
        if (inputMode_ == 0 && !gestureRightClick) localToRemoteMousePos();
        // The release carries the button chosen at the press.
        vnc_.processPointerEvent(remoteMousePos.x(), remoteMousePos.y(), paRelease, mouseModifiers,
                                 mouseIsDown, mouseButton);
        logd("mouse_up  event: up x:" + std::to_string(remoteMousePos.x()) +
             " y:" + std::to_string(remoteMousePos.y()));
    }
    // Only the long tap and zoom flags end here; the others last until the next press or touch.
    gestureLongTap = false;
    gestureZoom = false;
}

void PointerInput::viewMouseWheel(ShiftState shift, int delta) {
    if (host_.closeQuestion() || !host_.localInputEnabled() || inputGuard()) return;
    // Ctrl+Shift turns the wheel into zoom. n = |delta / 40| in integer steps, so 120 gives 3, and
    // 30 gives 0, which leaves the scale as it was but still applies it and scale mode 0.
    if ((shift & ssCtrl) && (shift & ssShift)) {
        // Every step starts from the current zoom: one event changes it by 30 % at most.
        const int n = std::abs(delta / 40);
        const double current = host_.scale();
        const double normX = host_.bitmapNorm().width();
        const double clientW = host_.clientSize().width();
        double z = current;
        for (int i = 0; i < n; ++i) {
            z = delta > 0 ? current * (1 + 0.3) : current * (1 - 0.3);
            // The zoom never goes below fitting the bitmap to the client width. Example: scale 1,
            // bitmap 1000, client 800 and delta -120 give 0.7, which is then raised to 0.8.
            if (normX > 0 && clientW > normX * z) {
                z = clientW / normX;
                break;
            }
        }
        host_.setScale(z);
        host_.setScaleMode(0);
        return;
    }
    // A wheel step is a press and a release of bit 8 (up) or 16 (down) at the current remote
    // point. It is not throttled and ignores the input mode.
    const int32_t button = delta > 0 ? 8 : 16;
    const int32_t modifiers = shiftToMetaState(shift);
    vnc_.processPointerEvent(remoteMousePos.x(), remoteMousePos.y(), paPress, modifiers, true,
                             button);
    vnc_.processPointerEvent(remoteMousePos.x(), remoteMousePos.y(), paRelease, modifiers, false,
                             button);
    logd("mouse_wheel i:" + std::to_string(button));
}

void PointerInput::twoFingersToRightButton() {
    if (touchCount != 2) return;
    logd("Touching:2 -> Right Mouse");
    mouseButton = 4;
    gestureRightClick = true;
}

void PointerInput::viewTouch(const std::vector<QPointF>& points, TouchAction action) {
    touchCount = int(points.size());
    const uint32_t t = tickCount();
    // longTouchTick 0 means unset and 1 means cancelled by movement (see touchMove); the > 1 test
    // excludes both.
    if (longTouchTick == 0 && touchCount == 1) longTouchTick = t;
    if (touchCount != 1) {
        longTouchTick = 0;
    } else if (!gestureLongTap && !gestureZoom && !gestureWheeled && longTouchTick > 1 &&
               t - longTouchTick > 400) {
        const QPointF p = points.front();
        const std::optional<double> panelTop = host_.visibleSendKeyPanelTop();
        if (!(panelTop && p.y() > *panelTop)) {
            host_.setDragScrolling(false);
            gestureLongTap = true;
            gesturePanned = false;
            panning = false;
            logd("FormTouch: LongTap start");
            // Sends a left press at the finger with no modifiers, through the same path as a mouse
            // press.
            viewMouseDown(Qt::LeftButton, 0, p.x(), p.y());
        }
    }
    // The long-tap check runs before the action, so a Move tick can fire it.
    switch (action) {
        case TouchAction::None:
            touchNone();
            break;
        case TouchAction::Up:
            touchUp(points);
            break;
        case TouchAction::Down:
            touchDown(points);
            break;
        case TouchAction::Move:
            touchMove(points);
            break;
        case TouchAction::Cancel:
            touchCancel();
            break;
    }
}

void PointerInput::touchNone() {
    logd("Touch None!");
}

// Only the count and the long-tap timer are reset; gesture flags and button state stay.
void PointerInput::touchCancel() {
    touchCount = 0;
    longTouchTick = 0;
    logd("Touch Cancelled!");
}

void PointerInput::touchDown(const std::vector<QPointF>& points) {
    touchCount = int(points.size());
    mouseIsUp = false;
    logd("Touch Down Points: " + std::to_string(touchCount));
    twoFingersToRightButton();
    if (touchCount == 2) host_.setDragScrolling(false);
    // The reference points are reset on every press. The adapter passes the current positions of
    // all fingers, so when a second finger lands both references are taken afresh.
    firstTouchX = firstTouchY = secondTouchX = secondTouchY = 0;
    if (points.size() >= 1) {
        firstTouchX = points[0].x();
        firstTouchY = points[0].y();
    }
    if (points.size() >= 2) {
        secondTouchX = points[1].x();
        secondTouchY = points[1].y();
    }
}

void PointerInput::touchMove(const std::vector<QPointF>& points) {
    // Moving one finger past 5 px (direct) or 3 px (relative) cancels the long tap; any move with
    // more fingers cancels it too.
    if (points.size() == 1) {
        const double t = inputMode_ == 0 ? 5 : 3;
        if (std::abs(points[0].x() - firstTouchX) > t || std::abs(points[0].y() - firstTouchY) > t)
            longTouchTick = 1;
    } else {
        longTouchTick = 1;
    }
    if (points.size() != 2) return;

    const QPointF p1 = points[0], p2 = points[1];
    // m is the mean vertical shift of both fingers since their reference points.
    const double m = ((p1.y() + p2.y()) - firstTouchY - secondTouchY) / 2;
    const double spreadX = std::abs(p1.x() - p2.x()), spreadY = std::abs(p1.y() - p2.y());
    const double spreadX0 = std::abs(firstTouchX - secondTouchX),
                 spreadY0 = std::abs(firstTouchY - secondTouchY);
    const int d = int(std::lround(std::hypot(p1.x() - p2.x(), p1.y() - p2.y())));

    if (gestureZoom) {
        const QSizeF client = host_.clientSize();
        const double g = std::hypot(client.width(), client.height());
        const double scale = host_.scale();
        // The step is the change in finger distance × scale ÷ the client diagonal, applied twice.
        // Example: diagonal 1000, scale 1, distance 300 to 350: step 0.05, new scale 1.1.
        const double step = g > 0 ? (d - pinchDistance) * scale / g : 0;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", step);
        logd(std::string("Gesture: Zoom:") + buf + " dist:" + std::to_string(d));
        pinchDistance = d;
        host_.setScale(scale + 2 * step);
        host_.setScaleMode(0);
    }

    // A pinch starts when the horizontal or vertical finger spread differs from the start by more
    // than 50 px.
    if ((std::abs(spreadX - spreadX0) > 50 || std::abs(spreadY - spreadY0) > 50) &&
        !gestureWheeled && !gestureZoom) {
        host_.setDragScrolling(false);
        // Keeps the spread test true for the rest of the gesture.
        firstTouchX = 1000000;
        secondTouchX = 0;
        gestureZoom = true;
        gestureLongTap = gesturePanned = panning = false;
        // With mouseIsUp set and button 0, the later viewMouseUp returns early, so the pinch sends
        // no release.
        mouseIsUp = true;
        mouseButton = 0;
        pinchDistance = d;
        logd("FormTouch: Zoom-noWheel start dist:" + std::to_string(d));
    } else if (((p1.y() > firstTouchY && p2.y() > secondTouchY) ||
                (p1.y() < firstTouchY && p2.y() < secondTouchY)) &&
               !gestureZoom) {
        const int direction = m < 0 ? -1 : 1;
        const long n = std::labs(std::lround(m / 32));
        Clock& clock = vnc_.clock();
        // A burst is at most four clicks; the next one needs a pause.
        if (!within(clock, lastWheelTime, milliseconds(250))) wheelClicksLeft = 4;
        logd("wheel: delta:" + std::to_string(direction) + " cnt:" + std::to_string(n));
        for (long i = 0; i < n && wheelClicksLeft > 0; ++i) {
            viewMouseWheel(0, direction);
            --wheelClicksLeft;
            lastWheelTime = clock.now();
            if (!gestureWheeled) {
                logd("FormTouch: Wheel start");
                host_.setDragScrolling(false);
                gestureWheeled = true;
                gestureLongTap = gesturePanned = panning = false;
                mouseIsUp = true;
                mouseButton = 0;
            }
            // After each click the references move to the current finger positions, so the next
            // count starts here; until a click goes out, the shift keeps growing.
            firstTouchY = p1.y();
            secondTouchY = p2.y();
        }
    }
}

void PointerInput::touchUp(const std::vector<QPointF>& points) {
    if (touchCount <= 0) return;
    // The adapter calls this before removing the lifting finger, so with two down the first lift
    // passes 2 points. Only the right-click mark is renewed then; the release waits for the last
    // finger.
    if (points.size() > 1) {
        logd("Touch Up Points: " + std::to_string(points.size()));
        if (points.size() == 2 && !gestureZoom && !gestureWheeled) twoFingersToRightButton();
        return;
    }
    const int oldCount = touchCount;
    touchCount = 0;
    longTouchTick = 0;
    panning = false;
    const std::optional<QRectF> toolbar = host_.visibleToolbarRect();
    // The first touch counts as on the toolbar when it lies within the toolbar's horizontal span
    // and above its height measured from the top.
    const bool onToolbar = toolbar && firstTouchY < toolbar->height() &&
                           toolbar->x() < firstTouchX &&
                           firstTouchX < toolbar->x() + toolbar->width();
    const std::optional<double> panelTop = host_.visibleSendKeyPanelTop();
    const bool onPanel = panelTop && firstTouchY > *panelTop;
    // Only a plain tap or long tap releases here, at mouseDownPos. Pans, right clicks, zooms,
    // wheels and touches on the toolbar, menu or panel do not.
    if (!gesturePanned && !gestureRightClick && !gestureZoom && !gestureWheeled && !onToolbar &&
        !host_.menuVisible() && !onPanel)
        viewMouseUp(Qt::LeftButton, 0, mouseDownPos.x(), mouseDownPos.y());
    logd("Not Touching (oc:" + std::to_string(oldCount) + ")");
}

void PointerInput::setInputMode(int value) {
    inputMode_ = value;
    // Marked even when the value is unchanged, so the next status call recentres the relative
    // pointer.
    inputModeChanged_ = true;
}

void PointerInput::inputModeStatus(bool toast) {
    if (inputMode_ == 0) {
        if (toast) host_.showToast(QStringLiteral("pan: scroll screen"), 2000);
    } else {
        if (toast) host_.showToast(QStringLiteral("pan: move mouse"), 2000);
        const double s = host_.scale();
        const QSizeF box = host_.viewSize();
        const double w =
            std::min(box.width(), double(std::lround(vnc_.sink().framebufferWidth() * s)));
        const double h =
            std::min(box.height(), double(std::lround(vnc_.sink().framebufferHeight() * s)));
        // The relative pointer is recentred after a mode change, or when it lies beyond both the
        // visible width and height. The move that follows may fall inside the 100 ms throttle.
        if (inputModeChanged_ || (mousePos.x() > w && mousePos.y() > h))
            mousePos = QPointF(w / 2, h / 2);
        sendMouseMove();
    }
    inputModeChanged_ = false;
}

void PointerInput::btnMouseClick() {
    host_.hideMenu();
    setInputMode(inputMode_ == 0 ? 1 : 0);
    inputModeStatus(true);
}

// ---- Qt touch adapter ----

namespace {
// Drops ids and states and keeps the press order of touches_.
std::vector<QPointF> positions(const std::vector<TouchPoint>& pts) {
    std::vector<QPointF> out;
    out.reserve(pts.size());
    for (const TouchPoint& p : pts) out.push_back(p.pos);
    return out;
}
}  // namespace

void PointerInput::deliverPrimaryPress() {
    primaryPending_ = false;
    viewMouseDown(Qt::LeftButton, 0, primaryDownPos_.x(), primaryDownPos_.y());
    // The press goes to where the finger first landed, then a move to where it is now, so the
    // remote side sees the drag from its start.
    if (primaryPos_ != primaryDownPos_) viewMouseMove(0, primaryPos_.x(), primaryPos_.y());
}

void PointerInput::touchEvent(const std::vector<TouchPoint>& points, bool cancelled) {
    // Forgets every finger and sends no release.
    if (cancelled) {
        touches_.clear();
        primaryId_ = -1;
        primaryPending_ = false;
        viewTouch({}, TouchAction::Cancel);
        return;
    }
    Clock& clock = vnc_.clock();
    // A lone finger waiting longer than the grace time gets its press before this event is
    // handled.
    if (primaryPending_ && touches_.size() == 1 &&
        !within(clock, primaryDownTime_, milliseconds(kTouchPressGraceMs)))
        deliverPrimaryPress();

    bool pressed = false, moved = false, primaryMoved = false;
    std::vector<int> released;
    for (const TouchPoint& p : points) {
        auto it = std::find_if(touches_.begin(), touches_.end(),
                               [&](const TouchPoint& q) { return q.id == p.id; });
        if (p.state == TouchPointState::Pressed) {
            if (it == touches_.end()) {
                // Only the first finger of a fresh touch becomes the primary. After it lifts, no
                // remaining or new finger becomes primary until all are up.
                if (touches_.empty() && primaryId_ < 0) {
                    primaryId_ = p.id;
                    primaryPending_ = true;
                    primaryDownTime_ = clock.now();
                    primaryDownPos_ = primaryPos_ = p.pos;
                    // What the press would clear, so this touch's gestures are its own.
                    gesturePanned = gestureWheeled = gestureRightClick = gestureZoom = false;
                    // A wheel may go out before any press: it scrolls under the fingers.
                    if (inputMode_ == 0) {
                        mousePos = p.pos;
                        localToRemoteMousePos();
                    }
                }
                touches_.push_back(p);
            }
            pressed = true;
            continue;
        }
        // Fingers whose press was never seen are ignored; Stationary points only update their
        // position.
        if (it == touches_.end()) continue;
        it->pos = p.pos;
        if (p.id == primaryId_) primaryPos_ = p.pos;
        if (p.state == TouchPointState::Moved) {
            moved = true;
            if (p.id == primaryId_) primaryMoved = true;
        }
        if (p.state == TouchPointState::Released) released.push_back(p.id);
    }

    if (pressed) viewTouch(positions(touches_), TouchAction::Down);
    if (moved) {
        viewTouch(positions(touches_), TouchAction::Move);
        // Mouse moves follow the primary finger only once its press has been delivered.
        if (primaryMoved && !primaryPending_ && primaryId_ >= 0)
            viewMouseMove(0, primaryPos_.x(), primaryPos_.y());
    }
    for (int id : released) {
        const bool isPrimary = id == primaryId_;
        if (isPrimary && primaryPending_) {
            // A two-finger wheel or pinch sends no press; a tap is a click (right with two
            // fingers).
            if (gestureWheeled || gestureZoom)
                primaryPending_ = false;
            else
                deliverPrimaryPress();
        }
        // Called before the finger is erased, so touchUp still counts it.
        viewTouch(positions(touches_), TouchAction::Up);
        if (isPrimary) {
            // The release goes to the primary's last position; touchUp may already have released
            // it, and then mouseIsUp makes this a no-op.
            viewMouseUp(Qt::LeftButton, 0, primaryPos_.x(), primaryPos_.y());
            primaryId_ = -1;
        }
        touches_.erase(std::remove_if(touches_.begin(), touches_.end(),
                                      [&](const TouchPoint& q) { return q.id == id; }),
                       touches_.end());
    }
}

void PointerInput::touchTick() {
    if (touches_.size() != 1) return;
    if (primaryPending_ &&
        !within(vnc_.clock(), primaryDownTime_, milliseconds(kTouchPressGraceMs)))
        deliverPrimaryPress();
    // Passes the unchanged positions as a Move, so the long-tap clock is checked while no events
    // arrive.
    viewTouch(positions(touches_), TouchAction::Move);
}
