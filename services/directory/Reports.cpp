/*
 * Renders connection-log rows as the report text: a fixed list of column definitions, each with a
 * name, a title, a type letter and a width, ended by FIELD_DEF_END, then one semicolon-separated
 * row per session.
 */
#include "Reports.h"

#include <ctime>

#include "directory/proto/DirectoryProto.h"

namespace directory {

std::string reportTime(int64_t t) {
    std::time_t tt = std::time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y.%m.%d %H:%M:%S", &tm);
    return buf;
}

std::string reportBody(const std::vector<ReportRow>& rows) {
    std::string b;
    for (const char* def :
         {"number;Number;C;9", "start_time;Start_Time;C;19", "user_pc;Partner_PC;C;15",
          "user_os;Partner_OS;C;8", "user_version;Partner_version;C;10",
          "user_address;Partner_address;C;45", "repeater;Repeater;C;64", "admin_pc;Admin_PC;C;15",
          "FIELD_DEF_END"}) {
        b += def;
        b += '\t';
    }
    for (const ReportRow& r : rows) {
        // Text fields pass through cleanField so they cannot add a separator; the time is the
        // 19-character form reportTime writes, the width the Start_Time column declares.
        b += dirproto::cleanField(r.number) + ';' + reportTime(r.start) + ';' +
             dirproto::cleanField(r.userPc) + ';' + dirproto::cleanField(r.userOs) + ';' +
             dirproto::cleanField(r.userVersion) + ';' + dirproto::cleanField(r.userAddress) + ';' +
             dirproto::cleanField(r.repeater) + ';' + dirproto::cleanField(r.adminPc) + '\t';
    }
    return b;
}

}  // namespace directory
