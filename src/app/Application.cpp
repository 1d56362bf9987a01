/*
 * Starts the windowed application. isApplicationStart and parseStartOptions read the command line.
 * prepareAppContext fills an AppContext with environment, settings, logging, crash handler and
 * directory configuration. runApplication then builds the Qt application, the directory client and
 * the report table, followed by the main window through AppHooks::createMainWindow. runApplication
 * owns the client and the table, and its teardown deletes the main window before them. Exceptions
 * that escape an event handler are caught in PelorinApplication::notify and sorted by
 * handleApplicationException.
 */
#include "app/Application.h"

#include <cxxabi.h>

#include <QPointer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "app/ReportsWindow.h"
#include "common/CrashHandler.h"
#include "common/Log.h"
#include "directory/DirectoryClient.h"
#include "directory/ReportTable.h"
#include "rfb/RfbError.h"
#include "ui/UiUtils.h"

namespace AppHooks {
// Empty unless assigned before start; runApplication ends with an error when it is.
std::function<QWidget*(AppContext& ctx)> createMainWindow;
}

namespace {
std::string className(const std::exception& e) {
    int status = 0;
    // On failure status is non-zero and the raw typeid name is used; std::free accepts a null
    // result.
    char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string n = status == 0 && d ? d : typeid(e).name();
    std::free(d);
    return n;
}

bool isStartOption(const std::string& a) {
    return a == "--user-side" || a == "--admin-side" || a == "--directory" ||
           a == "--directory-key" || a == "--connect-id" || a == "-v" || a == "-vv";
}
}  // namespace

bool isApplicationStart(const std::vector<std::string>& args) {
    // No arguments gives true. Options that take a value skip it unchecked: {"--directory", "h:1",
    // "-v"} is a start, {"view", "h"} is not.
    for (size_t i = 0; i < args.size(); i++) {
        if (!isStartOption(args[i])) return false;
        if (args[i] == "--directory" || args[i] == "--directory-key" || args[i] == "--connect-id")
            i++;
    }
    return true;
}

bool parseStartOptions(const std::vector<std::string>& args, StartOptions& o,
                       std::vector<std::string>& rest, std::string& error) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "--user-side") {
            o.role = RoleOverride::UserSide;
        } else if (a == "--admin-side") {
            o.role = RoleOverride::AdminSide;
        } else if (a == "--directory" || a == "--directory-key") {
            if (i + 1 >= args.size()) {
                error = "missing value for " + a;
                return false;
            }
            (a == "--directory" ? o.directory.directory : o.directory.keyFile) = args[++i];
        } else if (a == "--connect-id") {
            if (i + 1 >= args.size()) {
                error = "missing value for " + a;
                return false;
            }
            std::string digits = args[++i];
            // Blanks are removed first, so "123 456 789" is accepted as "123456789".
            std::erase(digits, ' ');
            if (digits.size() != 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
                error = "Error! The length of the connection number is not 9 characters.";
                return false;
            }
            o.connectId = digits;
        } else if (a == "-v") {
            o.logLevel = 3;
        } else if (a == "-vv") {
            o.logLevel = 5;
        } else {
            rest.push_back(a);
        }
    }
    return true;
}

bool prepareAppContext(const StartOptions& o, const QString& programPath, AppContext& ctx,
                       std::string& error) {
    ctx.env = initAppEnv(programPath, o.role);
    ctx.settings = readSettings();
    applyLogLevel(ctx.settings.logLevel);
    if (o.logLevel > 0) {
        // The command-line level can only raise the level from the settings, but any -v or -vv
        // turns on the standard-error copy.
        if (o.logLevel > ctx.settings.logLevel) logSetLevel(o.logLevel);
        logSetStderr(true);
    }
    installCrashHandler();
    logLine('i', "Main", std::string("start, ") + (ctx.env.userSide ? "user" : "admin") + " side");
    std::string keyError;
    // A false result stops start-up with keyError as the error. A true result with keyError set is
    // only logged, and start-up goes on.
    if (!makeDirectoryConfig(ctx.settings, ctx.env, o.directory, ctx.directoryConfig, keyError)) {
        error = keyError;
        return false;
    }
    if (!keyError.empty()) logLine('e', "comm", "rsa_create..." + keyError);
    ctx.ownRepeaterKey =
        decodeRepeaterKey(ctx.settings.repeaterKeyStored, ctx.directoryConfig.cipher);
    ctx.connectId = o.connectId;
    return true;
}

void handleApplicationException(QObject*, const std::exception& e, DirectoryClient* directory) {
    if (appShuttingDown()) return;
    std::string what = e.what();
    std::string s = className(e) + ": " + what;
    logLine('e', "Main", s);
    // Prefix tests: an RfbError whose message starts with "Connection closed" or "Socket" only
    // drops the directory connection, and no box is shown.
    if (dynamic_cast<const RfbError*>(&e) &&
        (what.rfind("Connection closed", 0) == 0 || what.rfind("Socket", 0) == 0)) {
        if (directory) directory->disconnectFromServer();
        return;
    }
    showInfoBox(QString::fromStdString(s));
}

bool PelorinApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        handleApplicationException(receiver, e, directory);
    } catch (...) {
        handleApplicationException(receiver, std::runtime_error("unknown exception"), directory);
    }
    // Reached only after an exception; the event counts as not handled.
    return false;
}

int runApplication(int argc, char** argv, const StartOptions& o) {
    PelorinApplication app(argc, argv);
    AppContext ctx;
    std::string error;
    // The QApplication has to exist first, because the program path comes from it.
    if (!prepareAppContext(o, QCoreApplication::applicationFilePath(), ctx, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto directory = std::make_unique<DirectoryClient>();
    directory->configure(ctx.directoryConfig);
    auto report = std::make_unique<ReportTable>();
    ctx.directory = directory.get();
    ctx.report = report.get();
    // Lets notify pass the directory client to the exception handler.
    app.directory = directory.get();
    // ctx lives in this frame until the event loop ends. reports is set only after the main window
    // exists, hence the null check.
    ctx.requestReport = [&ctx] {
        if (ctx.reports) ctx.reports->requestReport();
    };
    if (!AppHooks::createMainWindow) {
        std::fputs("pelorin: this build has no main window; use a subcommand (see --help)\n",
                   stderr);
        return 1;
    }
    QPointer<QWidget> main = AppHooks::createMainWindow(ctx);
    if (!main) return 1;
    // Created after the main window, as its child; it lives as long as the main window.
    ctx.reports = new ReportsWindow(ctx.directory, ctx.report, main);
    int rc = app.exec();
    // Set before teardown, so exceptions raised while closing are ignored by the handler.
    setAppShuttingDown(true);
    directory->shutdown();
    delete main.data();  // before the connection and the table it uses
    logLine('i', "Main", "end");
    // directory and report are destroyed on return, after the main window and its children are
    // gone.
    return rc;
}
