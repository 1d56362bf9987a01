#pragma once
// The application proper (`pelorin` without a subcommand): start-up facts, settings, log,
// crash and exception handling, the directory connection, then the windows.
#include <QApplication>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "common/AppEnv.h"
#include "common/Settings.h"
#include "directory/DirectoryConfig.h"

class DirectoryClient;
class ReportTable;
class ReportsWindow;
class QWidget;

struct StartOptions {
    RoleOverride role = RoleOverride::None;
    DirectoryOverrides directory;
    int logLevel = -1;      // -v / -vv: also log to standard error at this level
    std::string connectId;  // --connect-id: the partner's number, put in the admin's field
};

// True when args start the application rather than a subcommand: no arguments, or only the
// options below.
bool isApplicationStart(const std::vector<std::string>& args);
// --user-side, --admin-side, --directory HOST[:PORT], --directory-key FILE, --connect-id NUMBER
// (nine digits, blanks allowed), -v, -vv.
// Unknown arguments are left in rest (for callers with options of their own).
bool parseStartOptions(const std::vector<std::string>& args, StartOptions& o,
                       std::vector<std::string>& rest, std::string& error);

// What the windows share. The directory connection and the report table exist before the
// main window and outlive every window.
struct AppContext {
    AppEnv env;
    AppSettings settings;
    DirectoryConfig directoryConfig;
    std::string ownRepeaterKey;  // RepeaterKey, deciphered
    std::string connectId;       // the admin's number field starts with it (nine digits or empty)
    DirectoryClient* directory = nullptr;
    ReportTable* report = nullptr;  // what the reports window shows
    ReportsWindow* reports = nullptr;
    // The "Reports" menu item: confirmation, request, the reports window.
    std::function<void()> requestReport;
};

namespace AppHooks {
// Main window hook: builds and shows the main window (MainWindow) for ctx and returns it. Set it
// before runApplication; without it the application says the main window is missing and ends.
extern std::function<QWidget*(AppContext& ctx)> createMainWindow;
}  // namespace AppHooks

// Start-up without windows (also used by tests and headless commands): env, settings, log
// level, crash handler, directory configuration. Needs a QCoreApplication.
bool prepareAppContext(const StartOptions& o, const QString& programPath, AppContext& ctx,
                       std::string& error);

// The application-wide exception handler for exceptions that reach the event loop: a
// connection closed by the peer or a socket error drops the directory connection silently,
// anything else is shown ("Class: message"). Ignored while shutting down.
void handleApplicationException(QObject* sender, const std::exception& e,
                                DirectoryClient* directory);

// The Qt application: hands exceptions that escape an event handler to handleApplicationException.
class PelorinApplication : public QApplication {
public:
    PelorinApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
    DirectoryClient* directory = nullptr;
};

int runApplication(int argc, char** argv, const StartOptions& o);
