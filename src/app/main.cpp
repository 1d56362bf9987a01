/*
 * Routes the command line to the part of the program that handles it. Help and doctor are checked
 * on the raw arguments first. Next comes a start of the full application with its own options.
 * Otherwise the command-line options are parsed and passed on to share, connection by ID, or
 * runCommand. Usage errors exit with kExitUsage and print the usage text, file errors exit with
 * kExitFailure without it, and a failed password step exits with 1.
 */
#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/Cli.h"
#include "app/Doctor.h"
#include "app/FilesCli.h"
#include "app/IdCli.h"
#include "app/MainWindowSetup.h"
#include "app/ViewerCli.h"
#include "common/Log.h"
#include "common/TimingMarks.h"
#include "viewer/core/Snapshot.h"

// runCommand is declared before main so that main can hand it to runById.
int runCommand(const CliOptions& o);

int main(int argc, char** argv) {
    timingMark("main");
    // args leaves out the program name, so args[0] is the first real argument.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(cliUsage().c_str(), stdout);
        return 0;
    }
    // doctor gets the untouched argc and argv, plus the arguments that follow "doctor".
    if (!args.empty() && args[0] == "doctor")
        return runDoctor(argc, argv, {args.begin() + 1, args.end()});
    if (isApplicationStart(args)) {
        StartOptions so;
        std::vector<std::string> rest;
        std::string error;
        if (!parseStartOptions(args, so, rest, error)) {
            std::fprintf(stderr, "%s\n%s", error.c_str(), cliUsage().c_str());
            return kExitUsage;
        }
        installMainWindow();
        return runApplication(argc, argv, so);
    }
    CliOptions o;
    std::string error;
    if (!parseCliOptions(args, o, error)) {
        // An error marked fileError is reported without the usage text and with a different exit
        // code from a plain usage error.
        if (o.fileError) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return kExitFailure;
        }
        std::fprintf(stderr, "%s\n%s", error.c_str(), cliUsage().c_str());
        return kExitUsage;
    }
    if (o.help) {
        std::fputs(cliUsage().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::fputs(cliVersion().c_str(), stdout);
        return 0;
    }
    // A log level above zero turns logging on at that level and copies it to stderr.
    if (o.logLevel > 0) {
        logSetLevel(o.logLevel);
        logSetStderr(true);
    }
    // The password is resolved only after help and version have returned, and before any command
    // runs.
    if (!resolvePassword(o, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (o.command == "share") return runShareCli(argc, argv, o);
    // A non-empty ID goes to runById, which is also given runCommand.
    if (!o.id.empty()) return runById(argc, argv, o, runCommand);
    return runCommand(o);
}

int runCommand(const CliOptions& o) {
    // probe, view and files have their own runners. Any other command, including an empty one,
    // takes a snapshot, with the options copied field by field.
    if (o.command == "probe") return runProbe(o);
    if (o.command == "view") return runViewer(o);
    if (o.command == "files") return runFiles(o);
    SnapshotOptions so;
    so.host = o.host;
    so.port = o.port;
    so.ipv6 = o.ipv6;
    so.output = o.output;
    so.password = o.password;
    so.user = o.user;
    so.repeaterId = o.repeaterId;
    so.pairingToken = o.pairingToken;
    so.secureVnc = o.secureVnc;
    so.clientKey = o.clientKey;
    so.encoding = o.encoding;
    so.quality = o.quality;
    so.color = o.color;
    so.timeoutSec = o.timeoutSec;
    so.partnerWaitSec = o.partnerWaitSec;
    return runSnapshot(so);
}
