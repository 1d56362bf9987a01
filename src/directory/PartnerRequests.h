#pragma once
// The user side's view of the service's answers about its number. The service keeps the last
// session asked for with the number and repeats it in every poll answer, so once that session
// was served a poll answer naming it again is old news; a new request comes as a pushed answer
// (one we did not poll for) or as a poll answer naming another admin or repeater.
#include <string>

class PartnerRequests {
public:
    // A poll went out on the current connection.
    void pollSent() { pollsOpen_++; }
    // The connection was dropped: answers to its polls will not come.
    void connectionDropped() { pollsOpen_ = 0; }
    // One "PELORIN_USER_REPEATER_REQ" answer (repeater empty when none is asked for); true when
    // it asks for a session to be served now. Each session granted has its own pairing token.
    bool take(const std::string& repeater, const std::string& adminKey,
              const std::string& pairingToken = {});
    // The session for repeater, adminKey and pairingToken was served (its server started).
    void served(const std::string& repeater, const std::string& adminKey,
                const std::string& pairingToken = {});

private:
    int pollsOpen_ = 0;
    std::string lastRepeater_, lastKey_, lastToken_;
    bool servedOne_ = false;
};
