#pragma once
// Runs Qt's events until a condition holds, for tests whose objects answer through the event
// loop.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

// False when cond still does not hold after ms.
inline bool waitForEvents(const std::function<bool()>& cond, int ms) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
