#pragma once
// A real crash (segmentation fault, bus error, illegal instruction, arithmetic fault, abort,
// an exception nobody caught) is logged with the breadcrumb of the last log call and ends the
// program: C++ cannot go on after one. Everything here is async-signal-safe where it must be.
#include <string>

// Installs the signal handlers and std::terminate handler. The log file path is taken from the
// log at the time of each crash (logGetFile is read into a fixed buffer now and on every
// crashHandlerRefresh call).
void installCrashHandler();
void crashHandlerRefresh();
