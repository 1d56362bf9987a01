/*
 * Builds connection settings from the command-line options, opens one viewer window on them and
 * runs the Qt event loop until the viewer has been freed. A 200 ms timer acts as the viewer's
 * owner. It polls until the viewer reports readyToFree, then copies the session error, stops
 * itself and deletes the window. The QPointer lets both the timer and the code after exec tell
 * when the window is already gone. The exit code is 1, with the error on stderr, when one was
 * recorded; otherwise it is 0.
 */
#include "app/ViewerCli.h"

#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "chat/ChatWindow.h"
#include "ftp/FtpViewerLink.h"
#include "rfb/RsaKey.h"
#include "ui/UiUtils.h"
#include "viewer/core/ColorModel.h"
#include "viewer/core/ConnectionSettings.h"
#include "viewer/gui/ViewerWindow.h"

int runViewer(const CliOptions& o) {
    // argc and argv are static because QApplication keeps references to them for its whole life.
    // The argument list holds only the program name.
    static int argc = 1;
    static char arg0[] = "pelorin";
    static char* argv[] = {arg0, nullptr};
    std::unique_ptr<QApplication> ownApp;
    // An application the caller already created is reused. ownApp holds only one made here, and it
    // is destroyed on return, after the viewer.
    if (!QCoreApplication::instance()) ownApp = std::make_unique<QApplication>(argc, argv);
    // The viewer ends the program itself; the status window closing must not.
    QApplication::setQuitOnLastWindowClosed(false);
    // The display scale is taken from the primary screen's device pixel ratio only while it is
    // still 1.0. Any other scale set before this point stays.
    if (displayScale() == 1.0)
        if (QScreen* s = QGuiApplication::primaryScreen()) setDisplayScale(s->devicePixelRatio());

    auto conn = std::make_unique<ConnectionSettings>();
    conn->address = o.host;
    conn->port = o.port;
    conn->password = o.password;
    conn->userName = o.user;
    conn->repeaterId = o.repeaterId;
    conn->pairingToken = o.pairingToken;
    conn->secureVnc = o.secureVnc;
    conn->clientAuthPrivateKey = bytesToHexText(o.clientKey);
    conn->encoding = o.encoding;
    conn->jpegQuality = o.quality;
    ColorModel model = C24bit;
    // An unknown colour name leaves 24-bit colour.
    if (!ColorModelTraits::fromName(o.color, model)) model = C24bit;
    conn->colorModel = model;

    installChatWindow();
    installFileTransferWindow();
    QPointer<ViewerWindow> viewer = new ViewerWindow();
    viewer->connection = std::move(conn);
    viewer->allowReconnects(3);
    viewer->quitOnClose = true;
    viewer->socket.ipv6 = o.ipv6;
    viewer->partnerWaitMs = o.partnerWaitSec * 1000;
    // A timeout of zero or less keeps the viewer's own timeouts. A positive value sets both the
    // connect and read timeouts, for example 10 gives 10000 ms.
    if (o.timeoutSec > 0) {
        viewer->socket.connectTimeoutMs = o.timeoutSec * 1000;
        viewer->readTimeoutMs = o.timeoutSec * 1000;
    }

    // The owner's part: free the viewer once its teardown is done; that ends the event loop.
    std::string error;
    QTimer owner;
    QObject::connect(&owner, &QTimer::timeout, [&] {
        if (!viewer || !viewer->readyToFree) return;
        // The error is copied before the delete because it lives in the viewer.
        error = viewer->sessionError();
        owner.stop();
        delete viewer.data();
    });
    owner.start(200);
    viewer->connectSession();
    QApplication::exec();
    // When the loop ended with the window still alive, it is freed here. The QPointer is null if
    // the timer already deleted it.
    if (viewer) delete viewer.data();
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
