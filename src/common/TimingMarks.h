#pragma once
// Phase marks for measuring where the time of a connection goes. With PELORIN_TIMING set (and
// not "0") each mark is one line on standard error:
//   PELORIN_TIMING <microseconds on the monotonic clock> <pid> <phase>
// The clock is the system's monotonic one, so the marks of several processes on one machine
// line up. Without the variable a mark costs one test of a flag.
#include <string_view>

void timingMark(std::string_view phase);
