#include "viewer/gui/PointerInput.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/Log.h"
#include "viewer/gui/VncInput.h"

namespace {

using std::chrono::milliseconds;

void Log(const std::string& text) {
    logLine('d', "Viewer", text);
}

std::string Num(double v) {
    return std::to_string(std::lround(v));
}

const char* Flag(bool b) {
    return b ? "True" : "False";
}

// Time since a stamp; a stamp never set lies infinitely far back.
bool Within(Clock& clock, Clock::time_point stamp, Clock::duration d) {
    return stamp != Clock::time_point{} && clock.now() - stamp < d;
}

}  // namespace

PointerInput::PointerInput(PointerHost& host, VncInput& vnc)
    : shiftToMetaState([](ShiftState s) { return ShiftToMetaState(s, false, false); }),
      host_(host),
      vnc_(vnc) {}

bool PointerInput::inputGuard() {
    return host_.closeQuestion() || host_.toolWindowActive() || host_.fileTransferRunning();
}

uint32_t PointerInput::tickCount() {
    auto ms = std::chrono::duration_cast<milliseconds>(vnc_.clock().now().time_since_epoch());
    auto t = uint32_t(ms.count());
    // 0 and 1 have their own meaning in FTouchLongTick.
    return t < 2 ? 2 : t;
}

int32_t PointerInput::MouseButtonToMask(Qt::MouseButton button) {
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

void PointerInput::LocalToRemoteMousePos() {
    double s = host_.scale();
    if (s <= 0) s = 1;
    QPointF vp = host_.viewportPosition();
    VncMousePos = QPoint(int(std::lround((FMousePos.x() + vp.x()) / s)),
                         int(std::lround((FMousePos.y() + vp.y()) / s)));
}

void PointerInput::RemoteToLocalMousePos() {
    double s = host_.scale();
    QPointF vp = host_.viewportPosition();
    FMousePos = QPointF(VncMousePos.x() * s - vp.x(), VncMousePos.y() * s - vp.y());
}

QPointF PointerInput::scaleAnchor() const {
    return FGestureZoom && FInputMode == 0 ? FMousePosDown : FMousePos;
}

void PointerInput::SendMouseMove() {
    LocalToRemoteMousePos();
    Clock& clock = vnc_.clock();
    if (Within(clock, FLastMouseMoveTime, milliseconds(100))) return;
    FLastMouseMoveTime = clock.now();
    if (!host_.localInputEnabled() || host_.fileTransferRunning() || !host_.imageReceived()) return;
    vnc_.processPointerEvent(VncMousePos.x(), VncMousePos.y(), paMove, FmouseModification,
                             FmouseIsDown, FmouseButton);
    FLastMouseMoveTime = clock.now();
}

void PointerInput::ScrollBox1MouseDown(Qt::MouseButton button, ShiftState shift, double X,
                                       double Y) {
    if (host_.menuVisible()) {
        // This click closes the menu; the remote desktop gets neither it nor its release.
        host_.hideMenu();
        FmouseIsDown = false;
        FmouseIsUp = true;
        return;
    }
    if (host_.closeQuestion()) return;
    FmouseIsDown = true;
    if (inputGuard()) return;
    FGesturePanWas = FGestureWheelWas = FGestureMRight = FGestureZoom = false;
    FmouseIsUp = false;
    FmouseButton = MouseButtonToMask(button);
    Touch2MouseButton();
    FmouseModification = shiftToMetaState(shift);

    // The second click of a double click lands exactly where the first did.
    if (!(Within(vnc_.clock(), FLastMouseUpTime, std::chrono::seconds(2)) &&
          std::abs(FMousePosDown.x() - X) <= 20 && std::abs(FMousePosDown.y() - Y) <= 20))
        FMousePosDown = QPointF(X, Y);
    Log("mouse_down  x:" + Num(X) + " y:" + Num(Y));
    host_.setDragScrolling(false);

    if ((shift & ssCtrl) && (shift & ssShift) && host_.scaleMode() == 0 && host_.scale() > 1) {
        FPan = true;
        FMousePos = FMousePosDown;
        host_.setDragScrolling(true);
        return;
    }
    // In relative mode the press happens where the remote pointer already is.
    if (FInputMode == 0) {
        FMousePos = FMousePosDown;
        LocalToRemoteMousePos();
    }
    if (host_.localInputEnabled()) {
        vnc_.processPointerEvent(VncMousePos.x(), VncMousePos.y(), paPress, FmouseModification,
                                 FmouseIsDown, FmouseButton);
        Log("mouse_down  event: down x:" + std::to_string(VncMousePos.x()) +
            " y:" + std::to_string(VncMousePos.y()));
    }
}

void PointerInput::ScrollBox1MouseMove(ShiftState shift, double X, double Y) {
    (void)shift;
    if (host_.closeQuestion()) return;
    if (FmouseIsDown && FTouchCnt == 1 && !FGestureWheelWas && !FGestureZoom && !FGestureLongTap) {
        double t = FInputMode == 0 ? 20 : 3;
        if (!FPan && (std::abs(X - FTouchX1) > t || std::abs(Y - FTouchY1) > t)) {
            FPan = true;
            Log("FormTouch: Pan start");
        }
    }
    host_.toolbarPointerMove(X, Y, FPan && FTouchCnt == 1 && !FGestureWheelWas);
    if (inputGuard() || !vnc_.sink().engineExists()) return;

    const double dx = X - FMousePosDown.x();
    const double dy = Y - FMousePosDown.y();
    if (FPan) {
        FmouseIsDown = false;
        FGesturePanWas = true;
        FMousePosDown = QPointF(X, Y);
        MoveMouseByPan(dx, dy);
        Log("mouse move by pan:" + std::to_string(int(FMousePosDown.x())) + " " +
            std::to_string(int(FMousePosDown.y())));
    } else if (FInputMode == 0 && FTouchCnt < 2) {
        // Pointing near an edge and moving toward it scrolls the view that way.
        const QPointF vp = host_.viewportPosition();
        const QSizeF box = host_.viewSize();
        const double s = host_.scale();
        const QSizeF content = host_.bitmapNorm() * s;
        const double W = box.width(), H = box.height();
        double hs = 0, vs = 0;
        if (X < 50 && X < FMousePosDown.x() && vp.x() > 0) hs = -((50 - X) / 50) * 15 * s;
        if (X >= W - 50 && X > FMousePosDown.x() && content.width() - W > vp.x())
            hs = ((50 - (W - X)) / 50) * 15 * s;
        if (Y < 50 && Y < FMousePosDown.y() && vp.y() > 0) vs = -((50 - Y) / 50) * 15 * s;
        if (Y >= H - 50 && Y > FMousePosDown.y() && content.height() - H > vp.y())
            vs = ((50 - (H - Y)) / 50) * 15 * s;
        if (hs != 0 || vs != 0) host_.scrollBy(hs, vs);
        FMousePos = QPointF(X, Y);
        SendMouseMove();
    } else if (FInputMode == 1) {
        MoveMouseByPan(dx, dy);
    }
    FMousePosDown = QPointF(X, Y);
}

void PointerInput::MoveMouseByPan(double dx, double dy) {
    if (FGestureWheelWas || FGestureZoom || FTouchCnt >= 2) return;
    const QSizeF box = host_.viewSize();
    const double s = host_.scale();
    const int fbw = vnc_.sink().framebufferWidth(), fbh = vnc_.sink().framebufferHeight();
    if (fbw <= 0 || fbh <= 0) return;
    const double limitX = std::min(box.width(), double(std::lround(fbw * s)));
    const double limitY = std::min(box.height(), double(std::lround(fbh * s)));
    const QPointF vp = host_.viewportPosition();
    if (!(FGesturePanWas || FGestureLongTap) || FInputMode != 1) return;

    const QSizeF content = host_.bitmapNorm() * s;
    constexpr double edge = 5;
    double ha = 0, va = 0;
    if (FMousePos.x() < edge && dx < 0 && vp.x() > 0) ha = dx;
    if (FMousePos.x() >= limitX - edge && dx > 0 && content.width() - box.width() > vp.x()) ha = dx;
    if (FMousePos.y() < edge && dy < 0 && vp.y() > 0) va = dy;
    if (FMousePos.y() >= limitY - edge && dy > 0 && content.height() - box.height() > vp.y())
        va = dy;
    if (ha != 0 || va != 0) {
        // The pointer stays at the edge while the view scrolls under it.
        SendMouseMove();
        host_.scrollBy(2 * ha, 2 * va);
        return;
    }
    FMousePos = QPointF(std::clamp(FMousePos.x() + dx, 0.0, std::max(0.0, limitX)),
                        std::clamp(FMousePos.y() + dy, 0.0, std::max(0.0, limitY)));
    SendMouseMove();
}

void PointerInput::ScrollBox1MouseUp(Qt::MouseButton button, ShiftState shift, double X, double Y) {
    (void)button;
    (void)shift;
    if (host_.closeQuestion() || inputGuard() || FmouseIsUp) return;
    FmouseIsUp = true;
    FPan = false;

    bool secondClick = false;
    if (!FGestureZoom && !FGestureWheelWas && !FGestureMRight && FInputMode == 0) {
        if (!Within(vnc_.clock(), FLastMouseUpTime, std::chrono::seconds(2)) ||
            std::abs(FMousePos.x() - X) > 20 || std::abs(FMousePos.y() - Y) > 20)
            FMousePos = QPointF(X, Y);
        else
            secondClick = true;
    }
    Log("mouse_up  x:" + Num(X) + " y:" + Num(Y));
    Log("mouse_up  x:" + Num(FMousePos.x()) + " y:" + Num(FMousePos.y()));
    Log(std::string("gesLongTap:") + Flag(FGestureLongTap) + " " +
        "gesPanWas:" + Flag(FGesturePanWas) + " " + "gesWheelWas:" + Flag(FGestureWheelWas) + " " +
        "gesZoom:" + Flag(FGestureZoom));

    if (host_.localInputEnabled()) {
        // After a second click a third one starts a new pair.
        FLastMouseUpTime = secondClick ? Clock::time_point{} : vnc_.clock().now();
        FmouseIsDown = false;
        if (FInputMode == 0 && !FGestureMRight) LocalToRemoteMousePos();
        vnc_.processPointerEvent(VncMousePos.x(), VncMousePos.y(), paRelease, FmouseModification,
                                 FmouseIsDown, FmouseButton);
        Log("mouse_up  event: up x:" + std::to_string(VncMousePos.x()) +
            " y:" + std::to_string(VncMousePos.y()));
    }
    FGestureLongTap = false;
    FGestureZoom = false;
}

void PointerInput::ScrollBox1MouseWheel(ShiftState shift, int delta) {
    if (host_.closeQuestion() || !host_.localInputEnabled() || inputGuard()) return;
    if ((shift & ssCtrl) && (shift & ssShift)) {
        // Every step starts from the current zoom: one event changes it by 30 % at most.
        const int n = std::abs(delta / 40);
        const double current = host_.scale();
        const double normX = host_.bitmapNorm().width();
        const double clientW = host_.clientSize().width();
        double z = current;
        for (int i = 0; i < n; ++i) {
            z = delta > 0 ? current * (1 + 0.3) : current * (1 - 0.3);
            if (normX > 0 && clientW > normX * z) {
                z = clientW / normX;
                break;
            }
        }
        host_.setScale(z);
        host_.setScaleMode(0);
        return;
    }
    const int32_t button = delta > 0 ? 8 : 16;
    const int32_t modifiers = shiftToMetaState(shift);
    vnc_.processPointerEvent(VncMousePos.x(), VncMousePos.y(), paPress, modifiers, true, button);
    vnc_.processPointerEvent(VncMousePos.x(), VncMousePos.y(), paRelease, modifiers, false, button);
    Log("mouse_wheel i:" + std::to_string(button));
}

void PointerInput::Touch2MouseButton() {
    if (FTouchCnt != 2) return;
    Log("Touching:2 -> Right Mouse");
    FmouseButton = 4;
    FGestureMRight = true;
}

void PointerInput::FormTouch(const std::vector<QPointF>& points, TouchAction action) {
    FTouchCnt = int(points.size());
    const uint32_t t = tickCount();
    if (FTouchLongTick == 0 && FTouchCnt == 1) FTouchLongTick = t;
    if (FTouchCnt != 1) {
        FTouchLongTick = 0;
    } else if (!FGestureLongTap && !FGestureZoom && !FGestureWheelWas && FTouchLongTick > 1 &&
               t - FTouchLongTick > 400) {
        const QPointF p = points.front();
        const std::optional<double> panelTop = host_.visibleSendKeyPanelTop();
        if (!(panelTop && p.y() > *panelTop)) {
            host_.setDragScrolling(false);
            FGestureLongTap = true;
            FGesturePanWas = false;
            FPan = false;
            Log("FormTouch: LongTap start");
            ScrollBox1MouseDown(Qt::LeftButton, 0, p.x(), p.y());
        }
    }
    switch (action) {
        case TouchAction::None:
            TouchNone();
            break;
        case TouchAction::Up:
            TouchUp(points);
            break;
        case TouchAction::Down:
            TouchDown(points);
            break;
        case TouchAction::Move:
            TouchMove(points);
            break;
        case TouchAction::Cancel:
            TouchCancel();
            break;
    }
}

void PointerInput::TouchNone() {
    Log("Touch None!");
}

void PointerInput::TouchCancel() {
    FTouchCnt = 0;
    FTouchLongTick = 0;
    Log("Touch Cancelled!");
}

void PointerInput::TouchDown(const std::vector<QPointF>& points) {
    FTouchCnt = int(points.size());
    FmouseIsUp = false;
    Log("Touch Down Points: " + std::to_string(FTouchCnt));
    Touch2MouseButton();
    if (FTouchCnt == 2) host_.setDragScrolling(false);
    FTouchX1 = FTouchY1 = FTouchX2 = FTouchY2 = 0;
    if (points.size() >= 1) {
        FTouchX1 = points[0].x();
        FTouchY1 = points[0].y();
    }
    if (points.size() >= 2) {
        FTouchX2 = points[1].x();
        FTouchY2 = points[1].y();
    }
}

void PointerInput::TouchMove(const std::vector<QPointF>& points) {
    if (points.size() == 1) {
        const double t = FInputMode == 0 ? 5 : 3;
        if (std::abs(points[0].x() - FTouchX1) > t || std::abs(points[0].y() - FTouchY1) > t)
            FTouchLongTick = 1;
    } else {
        FTouchLongTick = 1;
    }
    if (points.size() != 2) return;

    const QPointF p1 = points[0], p2 = points[1];
    const double m = ((p1.y() + p2.y()) - FTouchY1 - FTouchY2) / 2;
    const double spreadX = std::abs(p1.x() - p2.x()), spreadY = std::abs(p1.y() - p2.y());
    const double spreadX0 = std::abs(FTouchX1 - FTouchX2), spreadY0 = std::abs(FTouchY1 - FTouchY2);
    const int d = int(std::lround(std::hypot(p1.x() - p2.x(), p1.y() - p2.y())));

    if (FGestureZoom) {
        const QSizeF client = host_.clientSize();
        const double g = std::hypot(client.width(), client.height());
        const double scale = host_.scale();
        const double step = g > 0 ? (d - pinchDistance) * scale / g : 0;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", step);
        Log(std::string("Gesture: Zoom:") + buf + " dist:" + std::to_string(d));
        pinchDistance = d;
        host_.setScale(scale + 2 * step);
        host_.setScaleMode(0);
    }

    if ((std::abs(spreadX - spreadX0) > 50 || std::abs(spreadY - spreadY0) > 50) &&
        !FGestureWheelWas && !FGestureZoom) {
        host_.setDragScrolling(false);
        // Keeps the spread test true for the rest of the gesture.
        FTouchX1 = 1000000;
        FTouchX2 = 0;
        FGestureZoom = true;
        FGestureLongTap = FGesturePanWas = FPan = false;
        FmouseIsUp = true;
        FmouseButton = 0;
        pinchDistance = d;
        Log("FormTouch: Zoom-noWheel start dist:" + std::to_string(d));
    } else if (((p1.y() > FTouchY1 && p2.y() > FTouchY2) ||
                (p1.y() < FTouchY1 && p2.y() < FTouchY2)) &&
               !FGestureZoom) {
        const int direction = m < 0 ? -1 : 1;
        const long n = std::labs(std::lround(m / 32));
        Clock& clock = vnc_.clock();
        // A burst is at most four clicks; the next one needs a pause.
        if (!Within(clock, FLastWheelTime, milliseconds(250))) FLastWheelCnt = 4;
        Log("wheel: delta:" + std::to_string(direction) + " cnt:" + std::to_string(n));
        for (long i = 0; i < n && FLastWheelCnt > 0; ++i) {
            ScrollBox1MouseWheel(0, direction);
            --FLastWheelCnt;
            FLastWheelTime = clock.now();
            if (!FGestureWheelWas) {
                Log("FormTouch: Wheel start");
                host_.setDragScrolling(false);
                FGestureWheelWas = true;
                FGestureLongTap = FGesturePanWas = FPan = false;
                FmouseIsUp = true;
                FmouseButton = 0;
            }
            FTouchY1 = p1.y();
            FTouchY2 = p2.y();
        }
    }
}

void PointerInput::TouchUp(const std::vector<QPointF>& points) {
    if (FTouchCnt <= 0) return;
    if (points.size() > 1) {
        Log("Touch Up Points: " + std::to_string(points.size()));
        if (points.size() == 2 && !FGestureZoom && !FGestureWheelWas) Touch2MouseButton();
        return;
    }
    const int oldCount = FTouchCnt;
    FTouchCnt = 0;
    FTouchLongTick = 0;
    FPan = false;
    const std::optional<QRectF> toolbar = host_.visibleToolbarRect();
    const bool onToolbar = toolbar && FTouchY1 < toolbar->height() && toolbar->x() < FTouchX1 &&
                           FTouchX1 < toolbar->x() + toolbar->width();
    const std::optional<double> panelTop = host_.visibleSendKeyPanelTop();
    const bool onPanel = panelTop && FTouchY1 > *panelTop;
    if (!FGesturePanWas && !FGestureMRight && !FGestureZoom && !FGestureWheelWas && !onToolbar &&
        !host_.menuVisible() && !onPanel)
        ScrollBox1MouseUp(Qt::LeftButton, 0, FMousePosDown.x(), FMousePosDown.y());
    Log("Not Touching (oc:" + std::to_string(oldCount) + ")");
}

void PointerInput::SetInputMode(int value) {
    FInputMode = value;
    FInputModeChanged = true;
}

void PointerInput::InputModeStatus(bool Toast) {
    if (FInputMode == 0) {
        if (Toast) host_.showToast(QStringLiteral("pan: scroll screen"), 2000);
    } else {
        if (Toast) host_.showToast(QStringLiteral("pan: move mouse"), 2000);
        const double s = host_.scale();
        const QSizeF box = host_.viewSize();
        const double w =
            std::min(box.width(), double(std::lround(vnc_.sink().framebufferWidth() * s)));
        const double h =
            std::min(box.height(), double(std::lround(vnc_.sink().framebufferHeight() * s)));
        if (FInputModeChanged || (FMousePos.x() > w && FMousePos.y() > h))
            FMousePos = QPointF(w / 2, h / 2);
        SendMouseMove();
    }
    FInputModeChanged = false;
}

void PointerInput::btnMouseClick() {
    host_.hideMenu();
    SetInputMode(FInputMode == 0 ? 1 : 0);
    InputModeStatus(true);
}

// ---- Qt touch adapter ----

namespace {
std::vector<QPointF> Positions(const std::vector<TouchPoint>& pts) {
    std::vector<QPointF> out;
    out.reserve(pts.size());
    for (const TouchPoint& p : pts) out.push_back(p.pos);
    return out;
}
}  // namespace

void PointerInput::deliverPrimaryPress() {
    primaryPending_ = false;
    ScrollBox1MouseDown(Qt::LeftButton, 0, primaryDownPos_.x(), primaryDownPos_.y());
    if (primaryPos_ != primaryDownPos_) ScrollBox1MouseMove(0, primaryPos_.x(), primaryPos_.y());
}

void PointerInput::touchEvent(const std::vector<TouchPoint>& points, bool cancelled) {
    if (cancelled) {
        touches_.clear();
        primaryId_ = -1;
        primaryPending_ = false;
        FormTouch({}, TouchAction::Cancel);
        return;
    }
    Clock& clock = vnc_.clock();
    if (primaryPending_ && touches_.size() == 1 &&
        !Within(clock, primaryDownTime_, milliseconds(kTouchPressGraceMs)))
        deliverPrimaryPress();

    bool pressed = false, moved = false, primaryMoved = false;
    std::vector<int> released;
    for (const TouchPoint& p : points) {
        auto it = std::find_if(touches_.begin(), touches_.end(),
                               [&](const TouchPoint& q) { return q.id == p.id; });
        if (p.state == TouchPointState::Pressed) {
            if (it == touches_.end()) {
                if (touches_.empty() && primaryId_ < 0) {
                    primaryId_ = p.id;
                    primaryPending_ = true;
                    primaryDownTime_ = clock.now();
                    primaryDownPos_ = primaryPos_ = p.pos;
                    // What the press would clear, so this touch's gestures are its own.
                    FGesturePanWas = FGestureWheelWas = FGestureMRight = FGestureZoom = false;
                    // A wheel may go out before any press: it scrolls under the fingers.
                    if (FInputMode == 0) {
                        FMousePos = p.pos;
                        LocalToRemoteMousePos();
                    }
                }
                touches_.push_back(p);
            }
            pressed = true;
            continue;
        }
        if (it == touches_.end()) continue;
        it->pos = p.pos;
        if (p.id == primaryId_) primaryPos_ = p.pos;
        if (p.state == TouchPointState::Moved) {
            moved = true;
            if (p.id == primaryId_) primaryMoved = true;
        }
        if (p.state == TouchPointState::Released) released.push_back(p.id);
    }

    if (pressed) FormTouch(Positions(touches_), TouchAction::Down);
    if (moved) {
        FormTouch(Positions(touches_), TouchAction::Move);
        if (primaryMoved && !primaryPending_ && primaryId_ >= 0)
            ScrollBox1MouseMove(0, primaryPos_.x(), primaryPos_.y());
    }
    for (int id : released) {
        const bool isPrimary = id == primaryId_;
        if (isPrimary && primaryPending_) {
            // A two-finger wheel or pinch sends no press; a tap is a click (right with two
            // fingers).
            if (FGestureWheelWas || FGestureZoom)
                primaryPending_ = false;
            else
                deliverPrimaryPress();
        }
        FormTouch(Positions(touches_), TouchAction::Up);
        if (isPrimary) {
            ScrollBox1MouseUp(Qt::LeftButton, 0, primaryPos_.x(), primaryPos_.y());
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
        !Within(vnc_.clock(), primaryDownTime_, milliseconds(kTouchPressGraceMs)))
        deliverPrimaryPress();
    FormTouch(Positions(touches_), TouchAction::Move);
}
