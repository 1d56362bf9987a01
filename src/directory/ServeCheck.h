#pragma once
// Whether this machine can serve its desktop through the companion: what the user side checks
// before it asks for a number it could not serve, and what `pelorin doctor` reports. Each check
// says what is wrong and how to put it right.
#include <QString>
#include <vector>

struct ServeCheck {
    QString what;  // what was checked, e.g. "companion /usr/bin/pelorin-companion runs"
    bool ok = false;
    QString problem;  // when not ok: what is wrong
    QString fix;      // when not ok: how to put it right
};

// The companion, as the launcher would start it (program), is there and runs: "--help" ends
// with 0 within a few seconds.
ServeCheck checkCompanion(const QString& program);
// x11vnc is on the PATH, where the companion starts it from.
ServeCheck checkX11vnc();
// The X display opens; an empty display stands for $DISPLAY.
ServeCheck checkDisplay(const QString& display);
// The session is not a Wayland one, whose desktop x11vnc cannot serve.
ServeCheck checkNotWayland();
// The four above, in that order.
std::vector<ServeCheck> checkCanServe(const QString& companion, const QString& display);
