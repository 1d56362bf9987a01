#pragma once
// Whether this machine can serve its desktop through the companion: what the user side checks
// before it asks for a number it could not serve, and what `pelorin doctor` reports. Each check
// says what is wrong and how to put it right.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <vector>

struct ServeCheck {
    QString what;  // what was checked, e.g. "companion /usr/bin/pelorin-companion runs"
    bool ok = false;
    QString problem;  // when not ok: what is wrong
    QString fix;      // when not ok: how to put it right
};

// The server the companion captures the desktop with: x11vnc for an X11 session, wayvnc for a
// wlroots compositor (sway and the like); Auto chooses by the session.
enum class Capture { Auto, X11vnc, Wayvnc };
// "auto", "x11vnc", "wayvnc"; false for anything else.
bool parseCapture(const QString& text, Capture& out);
QString captureName(Capture c);

// The desktop session this program runs in, from its environment.
struct DesktopSession {
    enum Kind {
        None,            // neither a Wayland nor an X display
        X11,             // DISPLAY, no Wayland
        Wlroots,         // a Wayland compositor with what wayvnc needs
        OtherWayland,    // a Wayland compositor without it (GNOME, KDE)
        WaylandUnopened  // a Wayland session whose display does not open
    };
    Kind kind = None;
    QString display;      // the X display or the Wayland display's socket name
    QString desktop;      // XDG_CURRENT_DESKTOP, else XDG_SESSION_DESKTOP ("GNOME", "KDE", ...)
    QStringList missing;  // OtherWayland: the protocols it lacks
};
// The Wayland protocols wayvnc captures and drives a desktop with.
const QStringList& wlrootsProtocols();
// Reads WAYLAND_DISPLAY, XDG_SESSION_TYPE, XDG_RUNTIME_DIR, DISPLAY and the desktop's name from
// env; a Wayland display is opened and its globals listed.
DesktopSession detectDesktopSession(const QProcessEnvironment& env);
// What Auto comes to for this session.
Capture chooseCapture(Capture requested, const DesktopSession& session);

// The companion, as the launcher would start it (program), is there and runs: "--help" ends
// with 0 within a few seconds.
ServeCheck checkCompanion(const QString& program);
// The capture server (x11vnc or wayvnc) is on the PATH, where the companion starts it from.
ServeCheck checkCaptureServer(Capture capture);
// The X display opens; an empty display stands for $DISPLAY.
ServeCheck checkDisplay(const QString& display);
// The Wayland session is one wayvnc can serve: its display opens and offers the wlroots
// protocols; GNOME and KDE get their own words and fix.
ServeCheck checkWaylandSession(const DesktopSession& session);
// The companion, the capture server chosen for this session and the display it serves (for
// x11vnc also the session kind, a line that always passes).
std::vector<ServeCheck> checkCanServe(const QString& companion, const QString& display,
                                      Capture capture = Capture::Auto);
