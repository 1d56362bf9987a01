#pragma once
// Starting, watching and ending outside programs (the companion server and its installer).
#include <QString>
#include <cstdint>

// Runs executable with arguments (one command-line text, split like a shell would) as a new
// process in its own process group at normal priority; hidden unless visible (Windows). When
// wait is true, returns after it ended. Gives the process id, 0 when it could not start.
int64_t startProcess(const QString& executable, const QString& arguments, bool visible, bool wait);
// Runs the command line, waits for its end and gives its exit code; 0 when it cannot start.
// showState is the Windows show-window value (0 = normal); elsewhere it has no effect.
int runAndWait(const QString& commandLine, int showState);
// Ends the process with that id. Ids of 0 or below are ignored (on POSIX they would address
// whole process groups).
void killProcess(int64_t pid);
// Whether a running process has that executable file name or full path, ignoring case.
bool isProcessRunning(const QString& executableName);
