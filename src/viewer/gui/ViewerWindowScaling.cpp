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

void ViewerWindow::scaleToFit() {
    syncLayout();
    if (session_) {
        std::lock_guard<std::mutex> g(session_->framebufferLock());
        if (session_->framebuffer())
            framebufferSize =
                QPointF(session_->framebuffer()->width(), session_->framebuffer()->height());
    }
    double ratio = 1;
    // The room inside the frame, scroll bars or not: a fitted picture needs none.
    const QSize box = scrollArea->contentsRect().size();
    const double bw = box.width(), bh = box.height();
    if (bw > 0 && bh > 0) ratio = std::max(framebufferSize.x() / bw, framebufferSize.y() / bh);
    if (!(ratio > 0)) ratio = 1;  // no framebuffer yet
    setScale(1.0 / ratio);
    scrollArea->update();
}

void ViewerWindow::setScale(double Value) {
    Value = std::clamp(Value, kMinScale, kMaxScale);
    const double old = scaleFactor;
    scaleFactor = Value;
    const double k = old != 0 ? Value / old : Value;
    const QPointF vp = viewportPosition();

    const QSize size(int(roundHalfAway(framebufferSize.x() * scaleFactor)),
                     int(roundHalfAway(framebufferSize.y() * scaleFactor)));
    // A picture that fits gets no scroll bars: kept from a larger scale, they would take room
    // and make it scroll by the pixels they cover.
    const QSize box = scrollArea->contentsRect().size();
    const auto policy = size.width() <= box.width() && size.height() <= box.height()
                            ? Qt::ScrollBarAlwaysOff
                            : Qt::ScrollBarAsNeeded;
    scrollArea->setHorizontalScrollBarPolicy(policy);
    scrollArea->setVerticalScrollBarPolicy(policy);
    desktopView->setUpdatesEnabled(false);
    desktopView->resize(size);
    desktopView->setUpdatesEnabled(true);
    // The scroll area would set its ranges only when the resize event arrives, which a hidden
    // window defers; the anchor below needs them now.
    const QSize view = scrollArea->viewport()->size();
    scrollArea->horizontalScrollBar()->setRange(0, std::max(0, size.width() - view.width()));
    scrollArea->verticalScrollBar()->setRange(0, std::max(0, size.height() - view.height()));

    const QPointF a = pointer_->scaleAnchor();
    setViewportPosition((vp + a) * k - a);
    pointer_->remoteToLocalMousePos();
    desktopView->update();
}

QPointF ViewerWindow::viewportPosition() const {
    return QPointF(scrollArea->horizontalScrollBar()->value(),
                   scrollArea->verticalScrollBar()->value());
}

void ViewerWindow::setViewportPosition(QPointF p) {
    scrollAnimX_->stop();
    scrollAnimY_->stop();
    scrollArea->horizontalScrollBar()->setValue(int(roundHalfAway(p.x())));
    scrollArea->verticalScrollBar()->setValue(int(roundHalfAway(p.y())));
}

void ViewerWindow::scrollBy(double dx, double dy) {
    auto run = [](QPropertyAnimation* a, QScrollBar* bar, double d) {
        if (d == 0) return;
        int from = bar->value();
        int base = a->state() == QAbstractAnimation::Running ? a->endValue().toInt() : from;
        int to = std::clamp(int(roundHalfAway(base + d)), bar->minimum(), bar->maximum());
        a->stop();
        a->setStartValue(from);
        a->setEndValue(to);
        a->start();
    };
    run(scrollAnimX_, scrollArea->horizontalScrollBar(), dx);
    run(scrollAnimY_, scrollArea->verticalScrollBar(), dy);
}

void ViewerWindow::paintDesktop(QPainter& p, const QRegion& area) {
    if (session_ && session_->repaintsEnabled()) {
        // The decoders write under this lock, so a half-written block is never shown. The
        // bitmap itself is only replaced on this (UI) thread, so it cannot go away meanwhile.
        std::unique_lock<std::mutex> g(session_->framebufferLock());
        Framebuffer* bmp = session_->framebuffer();
        if (bmp && !bmp->image().isNull() && framebufferSize.x() > 0 && framebufferSize.y() > 0) {
            if (desktopView->width() == bmp->width() && desktopView->height() == bmp->height() &&
                framebufferSize == QPointF(bmp->width(), bmp->height())) {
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
                        std::lock_guard<std::mutex> b(session_->framebufferLock());
                        p.drawImage(band.topLeft(), bmp->image(), band);
                    }
                return;
            }
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            p.setOpacity(1);
            p.drawImage(QRectF(0, 0, desktopView->width(), desktopView->height()), bmp->image(),
                        QRectF(0, 0, framebufferSize.x(), framebufferSize.y()));
            return;
        }
    }
    for (const QRect& r : area) p.fillRect(r, QColor(48, 48, 48));
}

// ---------------------------------------------------------------------------------------------
// Panning

void ViewerWindow::panViewByTouch(const QTouchEvent& e) {
    const PointerInput& p = *pointer_;
    if (p.inputMode() != 0 || !p.panning || p.touchCount != 1 || p.gestureWheeled ||
        p.gestureZoom || e.points().size() != 1) {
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
    if (pointer_->inputMode() != 0 || dragScrolling_ || closeAsked) return {};
    const QSize view = scrollArea->viewport()->size();
    const QScrollBar* h = scrollArea->horizontalScrollBar();
    const QScrollBar* v = scrollArea->verticalScrollBar();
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

void ViewerWindow::edgePanTick() {
    const QPointF step = edgePanStep();
    if (step.isNull() || !isVisible()) {
        edgePanTimer->stop();
        return;
    }
    // The view moves under the resting pointer: the remote pointer follows what is under it.
    setViewportPosition(viewportPosition() +
                        QPointF(std::ceil(std::abs(step.x())) * (step.x() < 0 ? -1 : 1),
                                std::ceil(std::abs(step.y())) * (step.y() < 0 ? -1 : 1)));
    viewMouseMove(edgePanModifiers_, edgePanPos_);
}
