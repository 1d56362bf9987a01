/*
 * Judges each repeater-request answer against the last served session; an answer counts as polled
 * only while polls are open, and each answer closes one open poll.
 */
#include "directory/PartnerRequests.h"

bool PartnerRequests::take(const std::string& repeater, const std::string& adminKey,
                           const std::string& pairingToken) {
    const bool polled = pollsOpen_ > 0;
    if (polled) pollsOpen_--;
    if (repeater.empty()) return false;
    // Pushed answers, and any answer before the first serve, ask for a session.
    if (!polled || !servedOne_) return true;
    return repeater != lastRepeater_ || adminKey != lastKey_ || pairingToken != lastToken_;
}

void PartnerRequests::served(const std::string& repeater, const std::string& adminKey,
                             const std::string& pairingToken) {
    lastRepeater_ = repeater;
    lastKey_ = adminKey;
    lastToken_ = pairingToken;
    servedOne_ = true;
}
