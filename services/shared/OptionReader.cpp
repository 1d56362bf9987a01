/*
 * Walks argv one option at a time. next moves to the next argument, and text, number, version and
 * rate each use the argument after it as a value and step past it, so the value must be read
 * before next is called again. Every rejection throws UsageError prefixed with the option.
 */
#include "OptionReader.h"

#include <cctype>

namespace service {

namespace {
bool digits(const std::string& s) {
    // With at most 18 digits, stoll stays inside int64_t, whose maximum has 19 digits. A longer
    // run of digits is reported as "not a number" instead of making stoll throw.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}
}  // namespace

bool OptionReader::next() {
    if (++i_ >= argc_) return false;
    option_ = argv_[i_];
    return true;
}

void OptionReader::bad(const std::string& why, const std::string& value) const {
    throw UsageError(option_ + ": " + why + (value.empty() ? "" : ": " + value));
}

std::string OptionReader::text() {
    if (i_ + 1 >= argc_) bad("missing value", "");
    std::string v = argv_[i_ + 1];
    // "--listen --threads 2": the value was left out, not "--threads".
    if (v.size() > 2 && v[0] == '-' && v[1] == '-') bad("missing value", "");
    ++i_;
    return v;
}

int64_t OptionReader::number(int64_t lo, int64_t hi) {
    std::string v = text();
    // A leading '-' passes the digit check: "-3" checks "3" and then fails only on the range.
    bool neg = !v.empty() && v[0] == '-';
    if (!digits(neg ? v.substr(1) : v)) bad("not a number", v);
    int64_t n = std::stoll(v);
    if (n < lo || n > hi)
        bad("must be from " + std::to_string(lo) + " to " + std::to_string(hi), v);
    return n;
}

std::string OptionReader::version() {
    std::string v = text();
    size_t dot = v.find('.');
    // "12" and "12.3" pass. With a dot, both sides need digits and at most 10 may follow it.
    bool ok = dot == std::string::npos ? digits(v)
                                       : digits(v.substr(0, dot)) && digits(v.substr(dot + 1)) &&
                                             v.size() - dot - 1 <= 10;
    if (!ok) bad("not a version", v);
    return v;
}

void OptionReader::rate(int64_t hi, int& burst, int& perMinute) {
    std::string v = text();
    size_t slash = v.find('/');
    std::string a = v.substr(0, slash), b = slash == std::string::npos ? "" : v.substr(slash + 1);
    if (!digits(a) || (slash != std::string::npos && !digits(b))) bad("not N or N/M", v);
    // "5/60" gives a burst of 5 and 60 per minute. A plain "5" keeps the perMinute value passed
    // in.
    int64_t x = std::stoll(a), y = b.empty() ? perMinute : std::stoll(b);
    if (x > hi || y > hi) bad("must be from 0 to " + std::to_string(hi), v);
    burst = int(x);
    perMinute = int(y);
}

}  // namespace service
