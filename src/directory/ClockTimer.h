#pragma once
// A timer whose interval runs on the injectable clock: a test moves a manual clock and calls
// Fire due timers; in the program a short real timer does that. A timer never fires inside its
// own tick (a handler that pumps events is not re-entered).
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <vector>

#include "viewer/core/Clock.h"

class ClockTimer : public QObject {
    Q_OBJECT
public:
    ClockTimer(const QString& name, int intervalMs, Clock& clock, QObject* parent);
    void setEnabled(bool on);
    bool isEnabled() const { return enabled_; }
    int interval() const { return intervalMs_; }
    std::function<void()> onTimer;
    // Fires the handler once for every whole interval passed since the last tick.
    void fireDue();

private:
    Clock& clock_;
    int intervalMs_;
    bool enabled_ = false;
    bool inTick_ = false;
    Clock::time_point due_{};
};

// Drives a set of clock timers from one real timer of 25 ms.
class ClockTimerSet : public QObject {
    Q_OBJECT
public:
    ClockTimerSet(Clock& clock, QObject* parent);
    ClockTimer* add(const QString& name, int intervalMs);
    // Runs every enabled timer that is due, in the order they were added.
    void fireDue();
    // Stops the real timer (tests drive fireDue themselves).
    void setAutomatic(bool on);

private:
    Clock& clock_;
    QTimer pump_;
    std::vector<ClockTimer*> timers_;
};
