#pragma once
// Process-wide log: one call, logLine, used by every layer.
#include <string>

// level: 'e' error, 'i' information, 'v' verbose, 'd' debug, anything else ranks last.
void logLine(char level, const std::string& tag, const std::string& message);

// 0 writes nothing; 1 errors; 2 +information; 3 +verbose; 4 +debug; 5 everything.
void logSetLevel(int level);
int logGetLevel();
// Empty file name: nothing is written.
void logSetFile(const std::string& path);
std::string logGetFile();

// Also copy written lines to standard error (command-line use).
void logSetStderr(bool on);

// Tag and text of the last log call, read by the crash handler.
std::string debugStr();
// Sets the breadcrumb without logging (markers before risky steps).
void setDebugStr(const std::string& text);
// Copies the breadcrumb into out (at most n - 1 bytes, NUL-terminated) without locks or
// allocation, so a signal handler may call it (two slots: a copy is torn only when two more
// log calls complete while it is being read).
void debugStrForCrash(char* out, size_t n);

// Text from a peer made safe for a terminal or a log line: control characters (C0, DEL and,
// in UTF-8, C1) become visible escapes such as \n, \x1b or \u009b, so the text can neither
// drive the terminal nor start a line of its own.
std::string escapeControls(const std::string& text);

// The line as it is written (without CR LF), exposed for tests of the format.
std::string logFormatLine(const std::string& tag, const std::string& message);
