/*
 * Registers the chat and file-transfer windows, then sets the application's main-window factory.
 * The factory builds the MainWindow from the context's settings and environment, creates its
 * settings window and wires the callbacks between them and the directory connection. The closures
 * hold raw pointers to the context, the main window and the settings window. They therefore rely
 * on these living as long as the windows that call them.
 */
#include "app/MainWindowSetup.h"

#include <QLineEdit>
#include <QLocale>
#include <memory>

#include "app/Application.h"
#include "app/ReportsWindow.h"
#include "app/SettingsWindow.h"
#include "chat/ChatWindow.h"
#include "common/HostInfo.h"
#include "directory/DirectoryClient.h"
#include "directory/DirectoryClientLink.h"
#include "directory/IdFlowRules.h"
#include "directory/MainWindow.h"
#include "directory/ReportTable.h"
#include "directory/ServeCheck.h"
#include "ftp/FtpViewerLink.h"
#include "ui/Toast.h"

namespace {
// Lives as long as the directory connection it refers to (to the end of the program).
std::unique_ptr<DirectoryClientLink> directoryLink;
}  // namespace

void installMainWindow() {
    // Viewers opened from the main window offer chat and file transfer too.
    installChatWindow();
    installFileTransferWindow();
    AppHooks::createMainWindow = [](AppContext& ctx) -> QWidget* {
        // The link is kept in the file-scope pointer because the window receives only a raw
        // pointer to it.
        directoryLink = std::make_unique<DirectoryClientLink>(*ctx.directory);
        auto* w = new MainWindow(directoryLink.get(), ctx.env.userSide, ctx.env.programDir);
        const AppSettings& s = ctx.settings;
        w->ownRepeater = s.repeater.toStdString();
        w->ownRepeaterKey = ctx.ownRepeaterKey;
        w->autoScaling = s.autoScaling;
        w->localInputEnabled = s.localInputEnabled;
        w->colorSetting = s.color;
        w->encodingSetting = s.encoding;
        w->qualitySetting = s.quality;
        w->ownRepeaterOnly = s.useOwnRepeaterOnly;
        w->lastingSessionPassword = s.sessionPassword.toStdString();
        w->oneTimePassword = s.oneTimePassword;
        w->productPage = s.productPage;
        w->operatorDomain = s.operatorDomain.toUpper().toStdString();
        w->privateKeyFile = ctx.env.clientAuthPrivateKeyFile;
        w->osVersion = getOsVersionCode();
        w->computerName = getPcName();
        // The user side asks for no number it could not serve.
        w->serveCheck = [](const QString& companion) {
            return checkCanServe(companion, QString());
        };
        w->language = languageFor(s.language);

        DirectoryErrorUi ui;
        // Directory errors go to the main window's toast only while it is the active window;
        // otherwise the target is null.
        ui.toastTarget = [w]() -> Toast* { return w->isActiveWindow() ? w->toast : nullptr; };
        ctx.directory->setErrorUi(ui);

        // The settings window is a child of the main window, so Qt deletes it with the main
        // window; the closures that capture it rely on that.
        auto* settings = new SettingsWindow(w, ctx.directoryConfig.cipher, w);
        settings->languageSetting = s.language;
        // The default port is left out of the shown address. For example, a host with port 5001
        // shows as "host:5001", while the same host on kDefaultDirectoryPort shows as the host
        // alone.
        if (!s.host.isEmpty())
            settings->directoryAddress =
                s.port == kDefaultDirectoryPort ? s.host : s.host + ":" + QString::number(s.port);
        AppContext* owner = &ctx;
        // The next request registers anew, as the changed settings say, and takes the
        // service's repeater.
        auto reconnect = [owner, w] {
            // The new configuration is applied before the link is dropped, so whatever registers
            // next reads it.
            owner->directory->configure(owner->directoryConfig);
            w->serviceRepeater.clear();
            w->link()->forgetServer();
            w->link()->disconnect();
        };
        // Both handlers write into the context's directoryConfig first, and only then run
        // reconnect, which passes that config on.
        settings->directoryChanged = [owner, reconnect](const std::string& host, int port) {
            owner->directoryConfig.configuredHost = host;
            owner->directoryConfig.port = port;
            reconnect();
        };
        settings->requireTls = s.requireTls;
        settings->requireTlsChanged = [owner, reconnect](bool on) {
            owner->directoryConfig.requireTls = on;
            reconnect();
        };
        w->openSettings = [settings] { settings->exec(); };
        w->requestReport = ctx.requestReport;
        AppContext* c = &ctx;
        // Activating the main window brings the settings and reports windows back in front, but
        // only if they are visible; a null reports window is skipped.
        w->onActivate = [settings, c] {
            for (QWidget* other :
                 {static_cast<QWidget*>(settings), static_cast<QWidget*>(c->reports)})
                if (other && other->isVisible()) {
                    other->raise();
                    other->activateWindow();
                }
        };
        ReportTable* report = ctx.report;
        // With no report table the payload is dropped.
        w->reportLoaded = [report](const std::string& payload) {
            if (report) report->loadReportBody(payload);
        };
        // The user side's field shows its own number; only the admin's takes one given.
        if (!ctx.env.userSide && !ctx.connectId.empty())
            w->numberEdit->setText(QString::fromStdString(ctx.connectId));
        w->show();
        return w;
    };
}
