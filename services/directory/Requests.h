#pragma once
// The requests of the line protocol and the checks on their fields; the handlers themselves
// are Connection's (Requests.cpp).
#include <string>

#include "Store.h"

namespace directory {

inline constexpr const char* kUserConnect = "PELORIN_USER_CONNECT_REQ";
inline constexpr const char* kAdminConnect = "PELORIN_ADMIN_CONNECT_REQ";
inline constexpr const char* kUserPoll = "PELORIN_USER_REPEATER_REQ";
inline constexpr const char* kAdminSet = "PELORIN_ADMIN_REPEATER_SET";
inline constexpr const char* kIdDel = "PELORIN_ID_DEL";
inline constexpr const char* kReport = "GET_REPORT";

// A field cleaned of separators and control characters, trimmed, cut to maxLen bytes at a
// character boundary (PostgreSQL refuses half a UTF-8 sequence).
std::string field(const std::string& s, size_t maxLen);
bool nineDigits(const std::string& s);
bool hexText(const std::string& s);
// Nine digits, first not zero, uniform from the cryptographic generator.
std::string drawNumber();
std::string pushAnswer(const UserEntry& e);
int64_t nowSec();

}  // namespace directory
