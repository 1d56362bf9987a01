#pragma once
// Walks a command line and checks each value, so every program says the same thing about the
// same mistake: "--max-waiting: missing value", "--min-version: not a version: banana".
#include <cstdint>
#include <stdexcept>
#include <string>

namespace service {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class OptionReader {
public:
    OptionReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // Moves to the next argument; false at the end.
    bool next();
    const std::string& option() const { return option_; }
    // The option's value; a missing one (the end, or another option) is a UsageError.
    std::string text();
    // A whole decimal number from lo to hi.
    int64_t number(int64_t lo, int64_t hi);
    // A version as clients send it: digits, optionally "." and digits ("2.2", "1.14").
    std::string version();
    // "N" or "N/M": a burst and a refill per minute, each from 0 to hi.
    void rate(int64_t hi, int& burst, int& perMinute);

private:
    [[noreturn]] void bad(const std::string& why, const std::string& value) const;
    int argc_;
    char** argv_;
    int i_ = 0;
    std::string option_;
};

}  // namespace service
