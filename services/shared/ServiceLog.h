#pragma once
// Log lines on standard error, one line per event, in UTC:
// "2026-12-17 01:02:03.456 I message". Thread-safe.
//
// Events that an attacker can repeat at will (refusals, drops) go through noteEvent: the
// first few of each kind in a minute are logged as they come, the rest are counted and
// summarised once the minute is over, so a flood costs a few lines a minute, not a line each.
#include <cstdint>
#include <string>

namespace service {

// 0: errors and start/stop only; 1: also information (the default); 2: per-request detail.
void setLogLevel(int level);
int logLevel();
// level 'e' error, 'i' information, 'd' detail (shown at level 2), 'a' always (start, stop).
// Line breaks in message become " / ", so a multi-line library error stays one line.
void logLine(char level, const std::string& message);

// One event of a kind that may come in floods. phrase says what happened with "#" where
// the count goes ("dropped # half-open connections"); it is the kind's key too. address is
// the source (an address key); line is logged as it is while the kind is under its share.
void noteEvent(const std::string& phrase, const std::string& address, const std::string& line);
// Writes the summaries of kinds whose minute is over (every kind's with all, at the end);
// call every few seconds.
void flushEvents(bool all = false);
// Summaries written so far and events not logged one by one (for tests and benchmarks).
uint64_t eventsSummarised();

// 12345 -> "12,345".
std::string withCommas(uint64_t n);
// "pelorin-directory 0.1" and the like, for the first log line.
std::string versionText(const std::string& program);

}  // namespace service
