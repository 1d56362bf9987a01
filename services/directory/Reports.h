#pragma once
// The connection-log report as the client's report window reads it: column definitions,
// FIELD_DEF_END, then one row per session, every record ended by a TAB.
#include <cstdint>
#include <string>
#include <vector>

#include "Store.h"

namespace directory {

inline constexpr const char* kReportName = "pelorin_conn_log";

std::string reportBody(const std::vector<ReportRow>& rows);
// Report times are written in UTC; the client shows each in its own local time.
std::string reportTime(int64_t secondsSinceEpoch);

}  // namespace directory
