#pragma once
// Log lines on standard error: "2026-12-17 01:02:03.456 I message". Thread-safe.
#include <string>

namespace directory {

// level 'e' errors, 'i' information, 'd' per-request detail (shown with -v).
void logLine(char level, const std::string& message);
void setVerbose(bool on);

}  // namespace directory
