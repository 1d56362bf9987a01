#pragma once
// The secret the directory and the repeater share: the directory signs a token for every
// session it grants, the repeater joins only the two sides that bring the same valid one.
// A token is "DEADLINE.NONCE.MAC": the deadline in seconds since the epoch, 16 random bytes and
// an HMAC-SHA256 (first 16 bytes) over number, deadline and nonce, all in lower-case hex.
#include <cstdint>
#include <string>

namespace service {

class PairingKey {
public:
    enum class Check { Valid, Malformed, Forged, Expired };

    // Reads the key file: 16 to 4096 bytes, used as they are. False with error set otherwise.
    bool load(const std::string& path, std::string& error);
    void set(std::string secret) { secret_ = std::move(secret); }
    bool empty() const { return secret_.empty(); }

    std::string make(const std::string& number, int64_t deadline) const;
    // deadline is set whenever the token is well-formed, also when it is refused.
    Check check(const std::string& number, const std::string& token, int64_t now,
                int64_t& deadline) const;

private:
    std::string mac(const std::string& number, const std::string& deadline,
                    const std::string& nonce) const;
    std::string secret_;
};

// What a token may consist of, so it fits the repeater's 250-byte block with any number.
bool isPairingTokenText(const std::string& token);

}  // namespace service
