/*
 * Runs timers on an injected Clock. ClockTimerSet's 25 ms real timer calls each ClockTimer's
 * fireDue in the order of add. A ClockTimer gets its first due time when enabled and moves it one
 * interval per tick. inTick_ keeps a handler from re-entering its own timer, and QPointer checks
 * stop the loops once a handler has deleted the timer or the set.
 */
#include "directory/ClockTimer.h"

#include <QPointer>

ClockTimer::ClockTimer(const QString& name, int intervalMs, Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), intervalMs_(intervalMs) {
    setObjectName(name);
}

void ClockTimer::setEnabled(bool on) {
    // Enabling a stopped timer puts its first tick one interval ahead; enabling a running one
    // keeps its due time.
    if (on && !enabled_) due_ = clock_.now() + std::chrono::milliseconds(intervalMs_);
    enabled_ = on;
}

void ClockTimer::fireDue() {
    if (inTick_) return;
    QPointer<ClockTimer> self(this);
    const auto step = std::chrono::milliseconds(intervalMs_);
    // Example, interval 100 ms, due at 0: at now 250, ticks run with due 0→100, 100→200, 200→300,
    // three in all. At now 2000, more than ten intervals late, due jumps to 2100 and only one tick
    // runs.
    while (self && enabled_ && clock_.now() >= due_) {
        // After a long stall (a modal box in a handler) one tick stands for the missed ones.
        if (clock_.now() - due_ > 10 * step)
            due_ = clock_.now() + step;
        else
            due_ += step;
        inTick_ = true;
        if (onTimer) onTimer();
        // The handler deleted this timer, so no member may be touched any more.
        if (!self) return;
        inTick_ = false;
    }
}

ClockTimerSet::ClockTimerSet(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {
    pump_.setInterval(25);
    connect(&pump_, &QTimer::timeout, this, &ClockTimerSet::fireDue);
    pump_.start();
}

ClockTimer* ClockTimerSet::add(const QString& name, int intervalMs) {
    // Timers are parented to the set's parent, not to the set; timers_ holds plain pointers to
    // them.
    auto* t = new ClockTimer(name, intervalMs, clock_, parent());
    timers_.push_back(t);
    return t;
}

void ClockTimerSet::fireDue() {
    QPointer<ClockTimerSet> self(this);
    for (ClockTimer* t : timers_) {
        t->fireDue();
        if (!self) return;
    }
}

void ClockTimerSet::setAutomatic(bool on) {
    if (on)
        pump_.start();
    else
        pump_.stop();
}
