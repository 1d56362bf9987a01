// ViewerWindow: the framebuffer scaled into the view, its painting, and panning the view.
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QTouchEvent>
#include <algorithm>
#include <cmath>

#include "ui/UiUtils.h"
#include "viewer/gui/ViewerWindow.h"

// ---------------------------------------------------------------------------------------------
// Scaling

void ViewerWindow::ScaleToFit() {
    syncLayout();
    if (VncCanvas) {
        std::lock_guard<std::mutex> g(VncCanvas->framebufferLock());
        if (VncCanvas->BitmapData)
            FBitmapNorm =
                QPointF(VncCanvas->BitmapData->bitmapwidth, VncCanvas->BitmapData->bitmapheight);
    }
    double ratio = 1;
    const double bw = ScrollBox1->width(), bh = ScrollBox1->height();
    if (bw > 0 && bh > 0) ratio = std::max(FBitmapNorm.x() / bw, FBitmapNorm.y() / bh);
    if (!(ratio > 0)) ratio = 1;  // no framebuffer yet
    SetScale(1.0 / ratio);
    ScrollBox1->update();
}

void ViewerWindow::SetScale(double Value) {
    Value = std::clamp(Value, kMinScale, kMaxScale);
    const double old = FScaleBitMap;
    FScaleBitMap = Value;
    const double k = old != 0 ? Value / old : Value;
    const QPointF vp = viewportPosition();

    const QSize size(int(RoundHalfAway(FBitmapNorm.x() * FScaleBitMap)),
                     int(RoundHalfAway(FBitmapNorm.y() * FScaleBitMap)));
    Layout1->setUpdatesEnabled(false);
    Layout1->resize(size);
    Layout1->setUpdatesEnabled(true);
    // The scroll area would set its ranges only when the resize event arrives, which a hidden
    // window defers; the anchor below needs them now.
    const QSize view = ScrollBox1->viewport()->size();
    ScrollBox1->horizontalScrollBar()->setRange(0, std::max(0, size.width() - view.width()));
    ScrollBox1->verticalScrollBar()->setRange(0, std::max(0, size.height() - view.height()));

    const QPointF a = pointer_->scaleAnchor();
    setViewportPosition((vp + a) * k - a);
    pointer_->RemoteToLocalMousePos();
    Layout1->update();
}

QPointF ViewerWindow::viewportPosition() const {
    return QPointF(ScrollBox1->horizontalScrollBar()->value(),
                   ScrollBox1->verticalScrollBar()->value());
}

void ViewerWindow::setViewportPosition(QPointF p) {
    scrollAnimX_->stop();
    scrollAnimY_->stop();
    ScrollBox1->horizontalScrollBar()->setValue(int(RoundHalfAway(p.x())));
    ScrollBox1->verticalScrollBar()->setValue(int(RoundHalfAway(p.y())));
}

void ViewerWindow::scrollBy(double dx, double dy) {
    auto run = [](QPropertyAnimation* a, QScrollBar* bar, double d) {
        if (d == 0) return;
        int from = bar->value();
        int base = a->state() == QAbstractAnimation::Running ? a->endValue().toInt() : from;
        int to = std::clamp(int(RoundHalfAway(base + d)), bar->minimum(), bar->maximum());
        a->stop();
        a->setStartValue(from);
        a->setEndValue(to);
        a->start();
    };
    run(scrollAnimX_, ScrollBox1->horizontalScrollBar(), dx);
    run(scrollAnimY_, ScrollBox1->verticalScrollBar(), dy);
}

void ViewerWindow::Layout1Painting(QPainter& p, const QRegion& area) {
    if (VncCanvas && VncCanvas->repaintsEnabled) {
        // The decoders write under this lock, so a half-written block is never shown. The
        // bitmap itself is only replaced on this (UI) thread, so it cannot go away meanwhile.
        std::unique_lock<std::mutex> g(VncCanvas->framebufferLock());
        Framebuffer* bmp = VncCanvas->BitmapData.get();
        if (bmp && !bmp->mbitmap.isNull() && FBitmapNorm.x() > 0 && FBitmapNorm.y() > 0) {
            if (Layout1->width() == bmp->framebufferwidth &&
                Layout1->height() == bmp->framebufferheight &&
                FBitmapNorm == QPointF(bmp->framebufferwidth, bmp->framebufferheight)) {
                // One to one: the framebuffer's pixels go straight to the backing store, only
                // where the widget is being repainted, in bands of rows with the lock let go
                // in between: a large repaint (the first one maps the whole backing store)
                // must not hold the decoders up for its full length.
                p.setCompositionMode(QPainter::CompositionMode_Source);
                constexpr int kBandRows = 64;
                g.unlock();
                for (const QRect& r : area)
                    for (int y = r.top(); y <= r.bottom(); y += kBandRows) {
                        const QRect band(r.left(), y, r.width(),
                                         std::min(kBandRows, r.bottom() + 1 - y));
                        std::lock_guard<std::mutex> b(VncCanvas->framebufferLock());
                        p.drawImage(band.topLeft(), bmp->mbitmap, band);
                    }
                return;
            }
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            p.setOpacity(1);
            p.drawImage(QRectF(0, 0, Layout1->width(), Layout1->height()), bmp->mbitmap,
                        QRectF(0, 0, FBitmapNorm.x(), FBitmapNorm.y()));
            return;
        }
    }
    for (const QRect& r : area) p.fillRect(r, QColor(48, 48, 48));
}

// ---------------------------------------------------------------------------------------------
// Panning

void ViewerWindow::panViewByTouch(const QTouchEvent& e) {
    const PointerInput& p = *pointer_;
    if (p.InputMode() != 0 || !p.FPan || p.FTouchCnt != 1 || p.FGestureWheelWas || p.FGestureZoom ||
        e.points().size() != 1) {
        panLast_.reset();
        return;
    }
    // In direct mode one finger moves the picture; the pointer input only notes the pan.
    const QPointF g = e.points().front().globalPosition();
    if (panLast_) setViewportPosition(viewportPosition() - (g - *panLast_));
    panLast_ = g;
}

QPointF ViewerWindow::edgePanStep() const {
    // Only the pointer of direct mode over a picture larger than the view pans at the edges.
    if (pointer_->InputMode() != 0 || dragScrolling_ || Close_Question) return {};
    const QSize view = ScrollBox1->viewport()->size();
    const QScrollBar* h = ScrollBox1->horizontalScrollBar();
    const QScrollBar* v = ScrollBox1->verticalScrollBar();
    auto axis = [](double p, int size, int value, int max) {
        const double zone = kEdgePanZone;
        if (p < zone && value > 0) return -kEdgePanMaxStep * (zone - std::max(0.0, p)) / zone;
        const double fromEnd = size - 1 - p;
        if (fromEnd < zone && value < max)
            return kEdgePanMaxStep * (zone - std::max(0.0, fromEnd)) / zone;
        return 0.0;
    };
    const QPointF p = edgePanPos_;
    if (p.x() < 0 || p.y() < 0 || p.x() >= view.width() || p.y() >= view.height()) return {};
    return QPointF(axis(p.x(), view.width(), h->value(), h->maximum()),
                   axis(p.y(), view.height(), v->value(), v->maximum()));
}

void ViewerWindow::Timer_edgePanTimer() {
    const QPointF step = edgePanStep();
    if (step.isNull() || !isVisible()) {
        Timer_edgePan->stop();
        return;
    }
    // The view moves under the resting pointer: the remote pointer follows what is under it.
    setViewportPosition(viewportPosition() +
                        QPointF(std::ceil(std::abs(step.x())) * (step.x() < 0 ? -1 : 1),
                                std::ceil(std::abs(step.y())) * (step.y() < 0 ? -1 : 1)));
    ScrollBox1MouseMove(edgePanModifiers_, edgePanPos_);
}
