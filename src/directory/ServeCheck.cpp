#include "directory/ServeCheck.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#ifndef _WIN32
#include <xcb/xcb.h>
#endif

namespace {
ServeCheck failed(const QString& what, const QString& problem, const QString& fix) {
    return {what, false, problem, fix};
}
}  // namespace

ServeCheck checkCompanion(const QString& program) {
    const QString what = "companion " + program;
    const QString fix =
        "install the pelorin package, or build pelorin-companion into the folder of pelorin";
    QFileInfo fi(program);
    if (!fi.exists()) return failed(what, "it is not installed", fix);
    if (!fi.isFile() || !fi.isExecutable())
        return failed(what, "it is not an executable file", fix);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, {"--help"});
    if (!p.waitForStarted(5000)) return failed(what, "it does not start: " + p.errorString(), fix);
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(1000);
        return failed(what, "it does not answer --help within 5 s", fix);
    }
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

ServeCheck checkX11vnc() {
    const QString path = QStandardPaths::findExecutable("x11vnc");
    if (path.isEmpty())
        return failed("x11vnc", "it is not installed (not on the PATH)", "sudo apt install x11vnc");
    return {"x11vnc " + path, true, {}, {}};
}

ServeCheck checkDisplay(const QString& displayIn) {
    const QString display =
        displayIn.isEmpty() ? QProcessEnvironment::systemEnvironment().value("DISPLAY") : displayIn;
    if (display.isEmpty())
        return failed("X display", "no display is set (DISPLAY is empty)",
                      "run it inside the desktop session, or set DISPLAY (e.g. DISPLAY=:0)");
#ifndef _WIN32
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), &screen);
    const int error = xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (error != 0)
        return failed("X display " + display, "it cannot be opened",
                      "check that the X server of " + display +
                          " runs and that this user may use it (XAUTHORITY, xhost)");
#endif
    return {"X display " + display, true, {}, {}};
}

ServeCheck checkNotWayland() {
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (env.value("XDG_SESSION_TYPE") == "wayland" || !env.value("WAYLAND_DISPLAY").isEmpty())
        return failed("X11 session", "this is a Wayland session: x11vnc can serve only X11",
                      "log in with an X11 session (e.g. \"GNOME on Xorg\" at the login screen)");
    return {"X11 session (not Wayland)", true, {}, {}};
}

std::vector<ServeCheck> checkCanServe(const QString& companion, const QString& display) {
    return {checkCompanion(companion), checkX11vnc(), checkDisplay(display), checkNotWayland()};
}
