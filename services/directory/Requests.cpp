/*
 * Turns each received line of a connection into a request and runs it. The first line must carry
 * the session key; later lines are deciphered with that key, split on ';' and dispatched by their
 * first field. Requests that need the database hand a job to the pool, carrying copies of their
 * fields and a shared pointer to the connection, and finish in a function given to resume. Writes
 * report each new state to the poll cache, and poll reads take a cache ticket before reading. The
 * helpers clean, trim and cut client fields and check numbers and hex text.
 */
#include "Requests.h"

#include <cctype>
#include <chrono>

#include "Connection.h"
#include "Reports.h"
#include "Server.h"
#include "rfb/RsaKey.h"
#include "shared/ServiceLog.h"

namespace directory {

namespace {
// Version, OS, PC name, mac and report name are cut to this many bytes; the repeater and the admin
// key have their own limits.
constexpr size_t kMaxFieldLen = 64;
constexpr size_t kMaxRepeaterLen = 255;
constexpr size_t kMaxKeyLen = 16384;

// A decrypted session key is accepted only with 8 to 256 characters, each a letter or digit;
// anything else makes keyExchange drop the connection.
bool validKey(const std::string& k) {
    if (k.size() < 8 || k.size() > 256) return false;
    for (char c : k)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}
}  // namespace

int64_t nowSec() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// After cleaning, leading and trailing spaces go; an all-space or empty field gives "". A cut that
// would land inside a multi-byte character backs off to its first byte: with maxLen 9 and
// "abcdefgh" followed by a two-byte character, v[9] is a continuation byte, n drops to 8 and
// "abcdefgh" is kept. v[n] is in range because the loop runs only when v is longer than maxLen.
std::string field(const std::string& s, size_t maxLen) {
    std::string v = dirproto::cleanField(s);
    size_t b = v.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    v = v.substr(b, v.find_last_not_of(' ') - b + 1);
    if (v.size() > maxLen) {
        size_t n = maxLen;
        while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
        v.resize(n);
    }
    return v;
}

// Exactly nine ASCII digits; a leading zero passes here, though drawNumber never makes one.
bool nineDigits(const std::string& s) {
    if (s.size() != 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// True only for an even count of hex digits, so the text splits into whole bytes; the empty string
// passes.
bool hexText(const std::string& s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return s.size() % 2 == 0;
}

// Rejection sampling keeps the draw uniform. 2^32 holds 900000000 four whole times, so limit is
// 3600000000; a 32-bit value at or above it is thrown away (about one draw in six) and a new one
// taken. An accepted value modulo 900000000 lies in 0..899999999 with every value equally likely,
// and adding 100000000 gives 100000000..999999999.
std::string drawNumber() {
    constexpr uint32_t range = 900000000u;
    constexpr uint32_t limit = uint32_t((uint64_t(1) << 32) / range * range);
    for (;;) {
        Bytes b = randomBytes(4);
        uint32_t r = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        if (r < limit) return std::to_string(100000000u + r % range);
    }
}

// Fields 5 and 6 tell the user who asks, so it can allow or deny the session.
std::string pushAnswer(const UserEntry& e) {
    // Field 3 stays empty; the pairing token is added as a seventh field only when one was made.
    std::string a = std::string(kUserPoll) + ";" + e.repeater + ";;" + e.adminKey + ";" +
                    dirproto::cleanField(e.adminPc) + ";" + dirproto::cleanField(e.adminAddress);
    if (!e.pairingToken.empty()) a += ";" + e.pairingToken;
    return a;
}

// Reaching badLineLimit unusable lines in a row drops the connection; handle resets the count on
// every line that deciphers.
void Connection::badLine(const char* why) {
    service::logLine('d', peer_ + ": " + why);
    if (++badLines_ >= s_.opt_.badLineLimit)
        drop("dropped # connections that sent undecipherable lines",
             "too many undecipherable lines");
}

// Until a session key is set every non-empty line goes to keyExchange. Afterwards a line that
// deciphers to nothing counts as bad; otherwise field 1 of the payload, after stripTimeStamp,
// picks the handler and the other fields are passed by position.
void Connection::handle(const std::string& cipher) {
    if (cipher.empty()) return;
    if (ckey_.empty()) {
        keyExchange(cipher);
        return;
    }
    std::string payload = dirproto::decipher(ckey_, cipher, s_.cipher_);
    if (payload.empty()) {
        badLine("undecipherable line");
        return;
    }
    badLines_ = 0;
    lastRequest_ = Clock::now();
    payload = dirproto::stripTimeStamp(payload);
    std::string kw = dirproto::splitField(payload, ';', 1);
    auto f = [&](int n) { return dirproto::splitField(payload, ';', n); };
    if (kw == kUserConnect)
        userConnect(f(2), f(3), f(4));
    else if (kw == kAdminConnect)
        adminConnect(f(2), f(4), f(5));
    else if (kw == kUserPoll)
        userPoll(f(2));
    else if (kw == kAdminSet)
        adminSet(f(2), f(3), f(5), f(6), f(7), f(9));  // f(8), the repeater key, stays here
    else if (kw == kIdDel)
        idDel(f(2));
    else if (kw == kReport)
        report(f(4));
    else
        service::logLine('d', peer_ + ": unknown request " + field(kw, 40));
}

void Connection::keyExchange(const std::string& cipher) {
    // The key-exchange line is deciphered with an empty key; only a SESSION_KEY line is accepted,
    // the encrypted key being its field 2.
    std::string payload = dirproto::stripTimeStamp(dirproto::decipher("", cipher, s_.cipher_));
    if (dirproto::splitField(payload, ';', 1) != "SESSION_KEY") {
        badLine("line before the session key");
        return;
    }
    // The per-address allowance is taken before RSA work is queued, so a refused exchange costs no
    // decryption.
    if (!s_.limits_.takeKeyExchange(key_)) {
        drop("refused # key exchanges over the per-address limit", "too many key exchanges");
        return;
    }
    // busy_ is set before queueing; if crypto_ refuses the job nothing will run for it, so busy_
    // is cleared again before the drop.
    busy_ = true;
    // The RSA decryption runs as a job on crypto_, holding a shared pointer so the connection
    // lives until it ends; its result is applied only in the function given to resume.
    bool queued = s_.crypto_.submit(
        key_, [self = shared_from_this(), b64 = dirproto::splitField(payload, ';', 2)] {
            std::optional<std::string> key = self->s_.keys_.decryptSessionKey(b64);
            self->resume([key = std::move(key)](Connection& c) {
                // Nothing that follows could be read either: closing at once tells the client
                // its key is wrong now, not after its own time-out.
                if (!key || !validKey(*key)) {
                    c.drop("dropped # connections whose session key did not decrypt",
                           "session key does not decrypt");
                    return;
                }
                // Once the key is in place, the bad-line count and the request clock start afresh.
                c.ckey_ = *key;
                c.badLines_ = 0;
                c.lastRequest_ = Clock::now();
            });
        });
    if (!queued) {
        busy_ = false;
        drop("refused # key exchanges while the RSA queue was full", "RSA queue full");
    }
}

void Connection::userConnect(const std::string& ver, const std::string& os, const std::string& pc) {
    // The entry keeps the peer address, which later decides who may learn the session of the
    // number and who may release it.
    UserEntry u;
    u.version = field(ver, kMaxFieldLen);
    u.os = field(os, kMaxFieldLen);
    u.pcName = field(pc, kMaxFieldLen);
    u.address = peer_;
    if (!dirproto::versionAtLeast(u.version, s_.opt_.minVersion)) {
        service::logLine('d', peer_ + ": user version " + u.version + " too old");
        send(std::string(kUserConnect) + ";NOT_GOOD_VERSION");
        return;
    }
    // The registration allowance is taken per address before any database work.
    if (!s_.limits_.takeRegistration(key_)) {
        // The client ignores answers it does not know and keeps its connection; it tries
        // again when it next connects.
        service::noteEvent("refused # registrations over the per-address limit", key_,
                           peer_ + ": too many registrations from this address; refused");
        send(std::string(kUserConnect) + ";BUSY");
        return;
    }
    busy_ = true;
    int64_t life = s_.opt_.numberLifetimeSec;
    // Up to 16 random numbers are tried; a false insertUser, given now minus the number lifetime
    // as cutoff, makes it draw again. A database error leaves number empty, exactly as 16 failed
    // draws do.
    s_.db_.submit([self = shared_from_this(), u, life](Store& st) mutable {
        std::string number;
        try {
            int64_t now = nowSec();
            for (int i = 0; i < 16 && number.empty(); ++i) {
                u.number = drawNumber();
                if (st.insertUser(u, now, now - life)) number = u.number;
            }
            if (number.empty()) service::logLine('e', "no free number after 16 draws");
        } catch (const std::exception& e) {
            service::logLine('e', std::string("registration: ") + e.what());
        }
        // Reporting the new entry to the cache raises its version, so a poll read ticketed before
        // this write cannot store an older state for the number.
        if (!number.empty()) self->s_.cache_.changed(number, u);
        self->resume([number](Connection& c) {
            if (number.empty()) {
                c.close();  // the client registers again on its next connect
                return;
            }
            service::logLine('d', c.peer_ + ": registered " + number);
            // bindUser makes this connection a target of pushes for its new number.
            c.s_.bindUser(number, c.shared_from_this());
            c.send(std::string(kUserConnect) + ";OK;" + number);
        });
    });
}

void Connection::adminConnect(const std::string& ver, const std::string& mac,
                              const std::string& os) {
    (void)os;
    std::string v = field(ver, kMaxFieldLen);
    if (!dirproto::versionAtLeast(v, s_.opt_.minVersion)) {
        service::logLine('d', peer_ + ": admin version " + v + " too old");
        send(std::string(kAdminConnect) + ";NOT_GOOD_VERSION");
        return;
    }
    adminMac_ = field(mac, kMaxFieldLen);
    admin_ = true;
    // The admin is told the configured repeater or, without one, the local address this connection
    // was accepted on.
    std::string rep = s_.opt_.repeater.empty() ? local_ : s_.opt_.repeater;
    send(std::string(kAdminConnect) + ";OK;" + rep);
}

void Connection::userPoll(const std::string& numberIn) {
    // A field that is not nine digits gets the empty answer at once, without cache or database.
    std::string number = field(numberIn, 9);
    if (!nineDigits(number)) {
        send(std::string(kUserPoll) + ";");
        return;
    }
    // A cache hit answers without the database; the inner value may itself be empty, meaning the
    // number is known not to be live.
    if (auto hit = s_.cache_.lookup(number)) {
        answerPoll(number, *hit);
        return;
    }
    busy_ = true;
    int64_t life = s_.opt_.numberLifetimeSec;
    // The ticket is taken before the read is queued, so store drops the result if a write or
    // announcement touched the number meanwhile. A failed read is not cached and closes the
    // connection.
    uint64_t ticket = s_.cache_.ticket();
    s_.db_.submit(
        [self = shared_from_this(), number, life, ticket](Store& st) {
            std::optional<UserEntry> e;
            bool failed = false;
            try {
                int64_t now = nowSec();
                e = st.pollUser(number, now, now - life);
            } catch (const std::exception& ex) {
                service::logLine('e', std::string("poll: ") + ex.what());
                failed = true;
            }
            if (!failed) self->s_.cache_.store(number, e, ticket);
            self->resume([e = std::move(e), failed, number](Connection& c) {
                if (failed) {
                    c.close();
                    return;
                }
                c.answerPoll(number, e);
            });
        },
        /*write=*/false);
}

void Connection::answerPoll(const std::string& number, const std::optional<UserEntry>& e) {
    // Only the registering address learns the session; to anyone else, and to an admin there
    // (it asked, it does not own the number), the number looks like one without a session.
    if (!e || e->address != peer_ || admin_) {
        if (e) service::logLine('d', peer_ + ": poll for a number of another address");
        send(std::string(kUserPoll) + ";");
        return;
    }
    // A matching poll binds this connection for pushes; an entry without a repeater has no session
    // pending and gets the empty answer, otherwise pushAnswer.
    s_.bindUser(number, shared_from_this());
    send(e->repeater.empty() ? std::string(kUserPoll) + ";" : pushAnswer(*e));
}

void Connection::adminSet(const std::string& numberIn, const std::string& repeaterIn,
                          const std::string& mac, const std::string& os, const std::string& keyIn,
                          const std::string& pc) {
    std::string number = field(numberIn, 9);
    SessionRequest req;
    req.number = number;
    // Repeater and key are cut one byte past their limits, so an ASCII value longer than its limit
    // keeps a length past it and is refused below instead of being shortened.
    req.repeater = field(repeaterIn, kMaxRepeaterLen + 1);
    req.adminKey = field(keyIn, kMaxKeyLen + 1);
    req.adminAddress = peer_;
    req.adminMac = field(mac, kMaxFieldLen);
    req.adminOs = field(os, kMaxFieldLen);
    req.adminPc = field(pc, kMaxFieldLen);
    // A mac given here replaces the one from adminConnect; report passes it with the peer address
    // to the report query.
    if (!req.adminMac.empty()) adminMac_ = req.adminMac;
    admin_ = true;
    std::string bad = std::string(kAdminSet) + ";ID_BAD";
    // An address with too many failures is refused before anything else is checked. A number that
    // is not nine digits and an unknown number each record a failure; malformed repeater or key
    // fields do not.
    if (s_.limits_.failedTooOften(key_)) {
        service::noteEvent("refused # session requests after too many unknown numbers", key_,
                           peer_ + ": too many unknown numbers; request refused");
        send(bad);
        return;
    }
    if (!nineDigits(number)) {
        s_.limits_.recordFailure(key_);
        send(bad);
        return;
    }
    if (req.repeater.empty() || req.repeater.size() > kMaxRepeaterLen ||
        req.repeater.find(' ') != std::string::npos || req.adminKey.size() > kMaxKeyLen ||
        !hexText(req.adminKey)) {
        service::noteEvent("refused # malformed session requests", key_,
                           peer_ + ": malformed session request for " + number);
        send(bad);
        return;
    }
    // Each one is a write and a row of the session log. Like a refused registration the
    // answer is one the client passes over; the admin asks again.
    if (!s_.limits_.takeSessionRequest(key_, number)) {
        service::noteEvent("refused # session requests over the per-address or per-number limit",
                           key_, peer_ + ": too many session requests; refused");
        send(std::string(kAdminSet) + ";BUSY");
        return;
    }
    // With a pairing key configured, a token bound to the number and expiring pairingTtlSec from
    // now goes with the request.
    if (!s_.opt_.pairingKey.empty())
        req.pairingToken = s_.opt_.pairingKey.make(number, nowSec() + s_.opt_.pairingTtlSec);
    busy_ = true;
    int64_t life = s_.opt_.numberLifetimeSec;
    // Only with a shared database is a note, this instance's id and the number, passed with the
    // write.
    std::string note = s_.sharedDb_ ? s_.instanceId_ + ":" + number : "";
    s_.db_.submit([self = shared_from_this(), req, life, note](Store& st) {
        std::optional<UserEntry> e;
        bool failed = false;
        try {
            int64_t now = nowSec();
            // setSession gives nothing for a number it does not know; a found entry is reported to
            // the cache before the answer goes out.
            e = st.setSession(req, now, now - life, note);
            if (e) self->s_.cache_.changed(req.number, e);
        } catch (const std::exception& ex) {
            service::logLine('e', std::string("session request: ") + ex.what());
            failed = true;
        }
        self->resume([e = std::move(e), failed, number = req.number](Connection& c) {
            if (failed) {
                c.close();
                return;
            }
            // An unknown number counts as a failure of this address, the same as a malformed one.
            if (!e) {
                c.s_.limits_.recordFailure(c.key_);
                service::logLine('d', c.peer_ + ": session asked for unknown " + number);
                c.send(std::string(kAdminSet) + ";ID_BAD");
                return;
            }
            service::logLine('d', c.peer_ + ": session for " + number + " via " + e->repeater);
            c.send(std::string(kAdminSet) + ";ID_OK;" + e->version +
                   (e->pairingToken.empty() ? "" : ";" + e->pairingToken));
            // The session is pushed to every live connection bound to the number except this admin
            // connection.
            c.s_.pushLocal(number, pushAnswer(*e), &c);
        });
    });
}

// Invalid numbers and admin connections get no answer. The database job reads the entry and
// deletes only when its registered address equals this peer; a deletion leaves a cache marker and
// drops every push binding for the number, and a failed delete changes nothing here.
void Connection::idDel(const std::string& numberIn) {
    std::string number = field(numberIn, 9);
    if (!nineDigits(number)) return;
    // The number is its user's: a connection that asked for a session never gives it up. As
    // with polls, the user is known by the address it registered from.
    if (admin_) {
        service::logLine('d', peer_ + ": release of " + number + " by an admin refused");
        return;
    }
    busy_ = true;
    int64_t life = s_.opt_.numberLifetimeSec;
    std::string note = s_.sharedDb_ ? s_.instanceId_ + ":" + number : "";
    s_.db_.submit([self = shared_from_this(), number, life, peer = peer_, note](Store& st) {
        bool deleted = false;
        try {
            int64_t now = nowSec();
            std::optional<UserEntry> e = st.pollUser(number, now, now - life);
            if (e && e->address == peer)
                deleted = st.deleteUser(number, note);
            else if (e)
                service::logLine('d', peer + ": release of a foreign number refused");
            if (deleted) self->s_.cache_.changed(number, std::nullopt);
        } catch (const std::exception& ex) {
            service::logLine('e', std::string("release: ") + ex.what());
        }
        self->resume([deleted, number](Connection& c) {
            if (!deleted) return;
            service::logLine('d', c.peer_ + ": released " + number);
            c.s_.unbindNumber(number);
        });
    });
}

// Only kReportName exists. The report is refused at once while queued output already fills the
// budget, built in a read job from rows matched by peer address and admin mac up to reportLimit,
// and weighed against the budget again once its size is known.
void Connection::report(const std::string& name) {
    if (name != kReportName) {
        send(std::string(kReport) + ";NO;Unknown report: " + field(name, kMaxFieldLen));
        return;
    }
    if (s_.outputQueued_ >= s_.opt_.outputBudget) {
        service::noteEvent("refused # reports while the output budget was spent", key_,
                           peer_ + ": report refused, output budget spent");
        send(std::string(kReport) + ";NO;The report is not available now.");
        return;
    }
    busy_ = true;
    int limit = s_.opt_.reportLimit;
    s_.db_.submit(
        [self = shared_from_this(), peer = peer_, mac = adminMac_, limit](Store& st) {
            std::string answer;
            try {
                answer = std::string(kReport) + ";OK;" + reportBody(st.report(peer, mac, limit));
            } catch (const std::exception& e) {
                service::logLine('e', std::string("report: ") + e.what());
                answer.clear();
            }
            self->resume([answer = std::move(answer)](Connection& c) {
                const std::string notNow =
                    std::string(kReport) + ";NO;The report is not available now.";
                // Enciphered, a byte becomes about four; a report that would not fit in the
                // output budget waits for a quieter moment.
                if (answer.empty() ||
                    c.s_.outputQueued_ + answer.size() * 4 > c.s_.opt_.outputBudget) {
                    if (!answer.empty())
                        service::noteEvent("refused # reports while the output budget was spent",
                                           c.key_,
                                           c.peer_ + ": report refused, output budget spent");
                    c.send(notNow);
                    return;
                }
                c.send(answer);
            });
        },
        /*write=*/false);
}

}  // namespace directory
