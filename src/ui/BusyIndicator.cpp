/*
 * Draws a spinner made of a circular track and a 90-degree highlight arc. A 40 ms timer advances
 * the arc by 12 degrees per tick, which gives one turn every 1.2 s. The timer runs only while the
 * widget is both enabled and visible, and this is checked again on every enable change, show and
 * hide.
 */
#include "ui/BusyIndicator.h"

#include <QEvent>
#include <QPainter>
#include <QTimer>

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    timer_->setInterval(40);
    connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 12) % 360;
        update();
    });
    resize(sizeHint());
}

bool BusyIndicator::isSpinning() const {
    return timer_->isActive();
}

void BusyIndicator::updateTimer() {
    if (isEnabled() && isVisible())
        timer_->start();
    else
        timer_->stop();
}

void BusyIndicator::changeEvent(QEvent* e) {
    if (e->type() == QEvent::EnabledChange) updateTimer();
    QWidget::changeEvent(e);
}

void BusyIndicator::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    updateTimer();
}

void BusyIndicator::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    updateTimer();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    int side = std::min(width(), height()) - 8;
    // Nothing is drawn when the shorter side is 8 px or less, since the 8 px subtracted above
    // keeps the 4 px pens inside the widget.
    if (side <= 0) return;
    QRectF r((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    QPen track(palette().color(QPalette::Mid), 4);
    p.setPen(track);
    p.drawEllipse(r);
    QPen arc(palette().color(QPalette::Highlight), 4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(arc);
    // Qt measures arcs in sixteenths of a degree; because angle_ grows and is negated, the arc
    // turns clockwise.
    p.drawArc(r, -angle_ * 16, 90 * 16);
}
