#pragma once
// The one error type of the protocol engine and the decoders: a message text only.
#include <stdexcept>
#include <string>

class RfbError : public std::runtime_error {
public:
    explicit RfbError(const std::string& msg) : std::runtime_error(msg) {}
};
