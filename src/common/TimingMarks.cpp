#include "common/TimingMarks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#else
#include <process.h>
#define getpid _getpid
#endif

namespace {
bool timingWanted() {
    const char* v = std::getenv("PELORIN_TIMING");
    return v && *v && std::strcmp(v, "0") != 0;
}
}  // namespace

void timingMark(std::string_view phase) {
    static const bool wanted = timingWanted();
    if (!wanted) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // One write per line, so the marks of a process and its children do not interleave.
    std::fprintf(stderr, "PELORIN_TIMING %lld %ld %.*s\n", static_cast<long long>(us),
                 static_cast<long>(getpid()), static_cast<int>(phase.size()), phase.data());
    std::fflush(stderr);
}
