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
#include "directory/MainWindow.h"
#include "directory/ReportTable.h"
#include "ftp/FtpViewerLink.h"
#include "ui/Toast.h"

namespace {
// Lives as long as the directory connection it refers to (to the end of the program).
std::unique_ptr<DirectoryClientLink> gLink;
}  // namespace

void InstallMainWindow() {
    // Viewers opened from the main window offer chat and file transfer too.
    InstallChatWindow();
    installFileTransferWindow();
    AppHooks::createMainWindow = [](AppContext& ctx) -> QWidget* {
        gLink = std::make_unique<DirectoryClientLink>(*ctx.directory);
        auto* w = new MainWindow(gLink.get(), ctx.env.user_version, ctx.env.ut_prg);
        const AppSettings& s = ctx.settings;
        w->reg_repeater = s.Repeater.toStdString();
        w->reg_rep_key = ctx.reg_rep_key;
        w->autoscaling = s.AutoScaling;
        w->localinputenabled = s.LocalInputEnabled;
        w->vcolor = s.Color;
        w->vencoding = s.Encoding;
        w->csak_sajat_rep = s.UseOwnRepeaterOnly;
        w->productPage = s.ProductPage;
        w->operatorDomain = s.OperatorDomain.toUpper().toStdString();
        w->cauthprif = ctx.env.cauthprif;
        w->os = GetOsVersionCode();
        w->pc_name = GetPcName();
        w->nyelv = QLocale::system().name().left(2).toUpper();
        if (w->nyelv.size() != 2) w->nyelv = "EN";

        DirectoryErrorUi ui;
        ui.toastTarget = [w]() -> Toast* { return w->isActiveWindow() ? w->ToastM : nullptr; };
        ctx.directory->setErrorUi(ui);

        auto* settings = new SettingsWindow(w, ctx.directoryConfig.cipher, w);
        w->openSettings = [settings] { settings->exec(); };
        w->requestReport = ctx.requestReport;
        AppContext* c = &ctx;
        w->onActivate = [settings, c] {
            for (QWidget* other :
                 {static_cast<QWidget*>(settings), static_cast<QWidget*>(c->reports)})
                if (other && other->isVisible()) {
                    other->raise();
                    other->activateWindow();
                }
        };
        ReportTable* report = ctx.report;
        w->reportLoaded = [report](const std::string& payload) {
            if (report) report->loadReportBody(payload);
        };
        // The user side's field shows its own number; only the admin's takes one given.
        if (!ctx.env.user_version && !ctx.connectId.empty())
            w->edtConnID->setText(QString::fromStdString(ctx.connectId));
        w->show();
        return w;
    };
}
