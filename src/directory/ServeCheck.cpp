/*
 * Checks whether this machine can serve its desktop and says how to fix what fails.
 * detectDesktopSession classifies the session from the environment, off Windows by connecting to
 * the Wayland socket and listing its globals; chooseCapture turns Auto into x11vnc or wayvnc from
 * that kind. checkCanServe then runs the companion, capture-server and display or Wayland checks
 * for the chosen server and returns one ServeCheck per check. Every check reports either through
 * failed or as a passing entry with empty problem and fix.
 */
#include "directory/ServeCheck.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#ifndef _WIN32
#include <wayland-client.h>
#include <xcb/xcb.h>
#endif

namespace {
// Always a failing entry; what, problem and fix are the caller's words.
ServeCheck failed(const QString& what, const QString& problem, const QString& fix) {
    return {what, false, problem, fix};
}

#ifndef _WIN32
// Registry callback: the QStringList passed as user data collects each advertised interface name;
// ids and versions are ignored.
void onGlobal(void* names, wl_registry*, uint32_t, const char* interface, uint32_t) {
    static_cast<QStringList*>(names)->append(QString::fromUtf8(interface));
}
// Removals are ignored, as the connection lives for a single roundtrip.
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

// The interfaces the compositor at socket path offers; false when it cannot be reached.
bool listWaylandGlobals(const QString& path, QStringList& names) {
    wl_display* d = wl_display_connect(QFile::encodeName(path).constData());
    // Null when no compositor answers at the socket path.
    if (!d) return false;
    wl_registry* r = wl_display_get_registry(d);
    wl_registry_add_listener(r, &kRegistryListener, &names);
    // The roundtrip waits until the compositor has answered the registry request, so its globals
    // have reached onGlobal by now; a negative result is a broken connection.
    const bool ok = wl_display_roundtrip(d) >= 0;
    // The registry is released before its display is disconnected.
    wl_registry_destroy(r);
    wl_display_disconnect(d);
    return ok;
}
#endif
}  // namespace

bool parseCapture(const QString& text, Capture& out) {
    // The match is exact and case-sensitive: "Auto" or "X11VNC" is rejected and out is left
    // unchanged.
    for (Capture c : {Capture::Auto, Capture::X11vnc, Capture::Wayvnc})
        if (text == captureName(c)) {
            out = c;
            return true;
        }
    return false;
}

QString captureName(Capture c) {
    switch (c) {
        case Capture::X11vnc:
            return "x11vnc";
        case Capture::Wayvnc:
            return "wayvnc";
        // Covers Auto.
        default:
            return "auto";
    }
}

const QStringList& wlrootsProtocols() {
    // Built once, on the first call.
    static const QStringList kProtocols{"zwlr_screencopy_manager_v1",
                                        "zwlr_virtual_pointer_manager_v1",
                                        "zwp_virtual_keyboard_manager_v1"};
    return kProtocols;
}

DesktopSession detectDesktopSession(const QProcessEnvironment& env) {
    DesktopSession s;
    s.desktop = env.value("XDG_CURRENT_DESKTOP");
    if (s.desktop.isEmpty()) s.desktop = env.value("XDG_SESSION_DESKTOP");
    const QString wayland = env.value("WAYLAND_DISPLAY");
    // Only with no WAYLAND_DISPLAY and a session type other than "wayland" is the session taken as
    // X; DISPLAY then decides between X11 and None.
    if (wayland.isEmpty() && env.value("XDG_SESSION_TYPE") != "wayland") {
        s.display = env.value("DISPLAY");
        s.kind = s.display.isEmpty() ? DesktopSession::None : DesktopSession::X11;
        return s;
    }
    // As libwayland finds it: a bare name lies in the runtime folder.
    s.display = wayland.isEmpty() ? QStringLiteral("wayland-0") : wayland;
    const QString path =
        s.display.startsWith('/') ? s.display : env.value("XDG_RUNTIME_DIR") + "/" + s.display;
    QStringList globals;
#ifndef _WIN32
    // Without a runtime folder a bare name cannot be located, so the display counts as unopened.
    if (env.value("XDG_RUNTIME_DIR").isEmpty() && !s.display.startsWith('/')) {
        s.kind = DesktopSession::WaylandUnopened;
        return s;
    }
    if (!listWaylandGlobals(path, globals)) {
        s.kind = DesktopSession::WaylandUnopened;
        return s;
    }
#endif
    // On Windows the globals stay empty, so all protocols are missing and the kind is
    // OtherWayland.
    for (const QString& p : wlrootsProtocols())
        if (!globals.contains(p)) s.missing << p;
    s.kind = s.missing.isEmpty() ? DesktopSession::Wlroots : DesktopSession::OtherWayland;
    return s;
}

Capture chooseCapture(Capture requested, const DesktopSession& session) {
    // A server asked for by name is kept even when the session does not suit it.
    if (requested != Capture::Auto) return requested;
    // Every Wayland kind, including the unopened and non-wlroots ones, gets wayvnc, whose session
    // check then fails for them.
    return session.kind == DesktopSession::None || session.kind == DesktopSession::X11
               ? Capture::X11vnc
               : Capture::Wayvnc;
}

ServeCheck checkCompanion(const QString& program) {
    const QString what = "companion " + program;
    const QString fix =
        "install the pelorin package, or build pelorin-companion into the folder of pelorin";
    // Existence is tested before file type and execute permission, so each gets its own problem
    // text.
    QFileInfo fi(program);
    if (!fi.exists()) return failed(what, "it is not installed", fix);
    if (!fi.isFile() || !fi.isExecutable())
        return failed(what, "it is not an executable file", fix);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // Running "--help" shows the program can load and run; it gets 5 s to start and 5 s to end.
    p.start(program, {"--help"});
    if (!p.waitForStarted(5000)) return failed(what, "it does not start: " + p.errorString(), fix);
    if (!p.waitForFinished(5000)) {
        // A program that hangs is killed and briefly waited for, so no process is left behind.
        p.kill();
        p.waitForFinished(1000);
        return failed(what, "it does not answer --help within 5 s", fix);
    }
    // A crash and a nonzero exit code are reported apart.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return failed(what,
                      "it does not run (--help ended with " +
                          (p.exitStatus() == QProcess::NormalExit
                               ? "exit code " + QString::number(p.exitCode())
                               : QStringLiteral("a crash")) +
                          ")",
                      fix);
    return {what, true, {}, {}};
}

ServeCheck checkCaptureServer(Capture capture) {
    // Auto is checked as x11vnc; checkCanServe always passes the server already chosen.
    const QString name = captureName(capture == Capture::Wayvnc ? capture : Capture::X11vnc);
    // findExecutable searches the PATH; the full path found is named in the passing entry.
    const QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        return failed(name, "it is not installed (not on the PATH)", "sudo apt install " + name);
    return {name + " " + path, true, {}, {}};
}

ServeCheck checkDisplay(const QString& displayIn) {
    // An empty argument falls back to DISPLAY from this process's environment.
    const QString display =
        displayIn.isEmpty() ? QProcessEnvironment::systemEnvironment().value("DISPLAY") : displayIn;
    if (display.isEmpty())
        return failed("X display", "no display is set (DISPLAY is empty)",
                      "run it inside the desktop session, or set DISPLAY (e.g. DISPLAY=:0)");
#ifndef _WIN32
    int screen = 0;
    // xcb_connect returns a connection object even when it fails; its error is read, then it is
    // released in both cases.
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), &screen);
    const int error = xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (error != 0)
        return failed("X display " + display, "it cannot be opened",
                      "check that the X server of " + display +
                          " runs and that this user may use it (XAUTHORITY, xhost)");
#endif
    // On Windows builds the display is not opened, so a set DISPLAY passes.
    return {"X display " + display, true, {}, {}};
}

ServeCheck checkWaylandSession(const DesktopSession& s) {
    // The desktop's name is added in parentheses only when known.
    const QString desktop = s.desktop.isEmpty() ? QString() : " (" + s.desktop + ")";
    const QString what = "Wayland session " + s.display + desktop;
    const QString x11Fix = "log in with an X11 session at the login screen";
    switch (s.kind) {
        case DesktopSession::Wlroots:
            return {what + " offers screen capture and input to wayvnc", true, {}, {}};
        case DesktopSession::WaylandUnopened:
            return failed(what, "its display cannot be opened",
                          "run it inside the desktop session (WAYLAND_DISPLAY, XDG_RUNTIME_DIR), "
                          "or " +
                              x11Fix);
        case DesktopSession::OtherWayland: {
            // Upper-casing makes the match case-insensitive; GNOME is tested before KDE.
            const QString d = s.desktop.toUpper();
            QString own = "the desktop's own screen sharing";
            QString x11 = x11Fix;
            if (d.contains("GNOME")) {
                own = "GNOME's own screen sharing (Settings, Sharing, Remote Desktop)";
                x11 = "log in with \"GNOME on Xorg\" at the login screen";
            } else if (d.contains("KDE")) {
                own = "KDE's own screen sharing (krfb, or System Settings, Remote Desktop)";
                x11 = "log in with \"Plasma (X11)\" at the login screen";
            }
            return failed(what,
                          "this desktop does not let wayvnc capture the screen or drive input "
                          "(it lacks " +
                              s.missing.join(", ") +
                              "); only X11 sessions and wlroots "
                              "desktops such as sway can be shared",
                          x11 + ", or enable " + own);
        }
        // X11 and None sessions land here.
        default:
            return failed(what, "this is not a Wayland session",
                          "run it inside the desktop "
                          "session");
    }
}

std::vector<ServeCheck> checkCanServe(const QString& companion, const QString& display,
                                      Capture capture) {
    const DesktopSession session = detectDesktopSession(QProcessEnvironment::systemEnvironment());
    const Capture chosen = chooseCapture(capture, session);
    // For wayvnc the result is three entries: companion, wayvnc and the Wayland session; no X
    // display is opened.
    if (chosen == Capture::Wayvnc)
        return {checkCompanion(companion), checkCaptureServer(chosen),
                checkWaylandSession(session)};
    // x11vnc only where asked for by name in a Wayland session: it sees the X11 windows only.
    const bool wayland =
        session.kind != DesktopSession::X11 && session.kind != DesktopSession::None;
    // Four entries; the last always passes and only names the kind of session served.
    return {checkCompanion(companion),
            checkCaptureServer(chosen),
            checkDisplay(display),
            {wayland ? "X11 windows of a Wayland session (--capture x11vnc)"
                     : "X11 session (not Wayland)",
             true,
             {},
             {}}};
}
