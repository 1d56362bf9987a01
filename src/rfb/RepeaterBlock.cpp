/*
 * Builds the fixed-size block sent first to a repeater and checks pairing tokens.
 */
#include "rfb/RepeaterBlock.h"

#include <algorithm>

namespace {
constexpr size_t kBlockSize = 250;
constexpr size_t kMaxToken = 128;
}  // namespace

bool isPairingToken(const std::string& token) {
    // Empty tokens and tokens over 128 characters are rejected.
    if (token.empty() || token.size() > kMaxToken) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.';
    });
}

Bytes repeaterBlock(const std::string& id, const std::string& pairingToken) {
    Bytes block(kBlockSize, 0);
    std::string text = "ID:" + id;
    if (!pairingToken.empty()) text += ";" + pairingToken;
    // Text over 250 bytes is cut, leaving no zero byte after it.
    std::copy_n(text.begin(), std::min(text.size(), kBlockSize), block.begin());
    return block;
}
