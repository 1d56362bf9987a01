/*
 * Implements the Store operations in SQL shared by the back ends, sending every statement through
 * the back end's exec and transactions through begin, commit and rollback. Entries live in
 * pelorin_ids keyed by number; an entry counts as live only while last_seen is at or above the
 * caller's expiredBefore cutoff. Each session set appends a row to pelorin_conn_log, which report
 * reads and purgeSessionLog trims. setSession, and deleteUser when given a payload, run their
 * statements and the notify call in one transaction that is rolled back and rethrown on any
 * exception.
 */
#include "SqlStore.h"

#include <algorithm>
#include <stdexcept>

namespace directory {

namespace {
// A poll rewrites last_seen only when the stored value is more than this many seconds old.
constexpr int64_t kTouchGranularitySec = 60;
// Each purge step deletes at most this many log rows per round.
constexpr int64_t kPurgeBatch = 20000;
// entryFromRow reads these columns by position, version at 0 through pairing_token at 8; pollUser
// appends last_seen as column 9.
const char* kEntryColumns =
    "version, os, pc_name, address, repeater, admin_key, admin_address, admin_mac, pairing_token";
}  // namespace

// The later columns of pelorin_ids default to an empty string, so inserts that leave them out stay
// valid. autoKey is spliced in as the type of the log's id column.
std::vector<std::string> SqlStore::schema(const std::string& autoKey) {
    return {
        "CREATE TABLE IF NOT EXISTS pelorin_ids ("
        " number TEXT PRIMARY KEY, version TEXT NOT NULL, os TEXT NOT NULL,"
        " pc_name TEXT NOT NULL, address TEXT NOT NULL, created BIGINT NOT NULL,"
        " last_seen BIGINT NOT NULL, repeater TEXT NOT NULL DEFAULT '',"
        " admin_key TEXT NOT NULL DEFAULT '', admin_address TEXT NOT NULL DEFAULT '',"
        " admin_mac TEXT NOT NULL DEFAULT '', pairing_token TEXT NOT NULL DEFAULT '')",
        "CREATE INDEX IF NOT EXISTS pelorin_ids_last_seen ON pelorin_ids (last_seen)",
        "CREATE TABLE IF NOT EXISTS pelorin_conn_log (id " + autoKey +
            ", number TEXT NOT NULL, start_time BIGINT NOT NULL,"
            " user_version TEXT NOT NULL, user_os TEXT NOT NULL, user_pc TEXT NOT NULL,"
            " user_address TEXT NOT NULL, repeater TEXT NOT NULL, admin_address TEXT NOT NULL,"
            " admin_mac TEXT NOT NULL, admin_os TEXT NOT NULL, admin_pc TEXT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS pelorin_conn_log_admin ON pelorin_conn_log"
        " (admin_address, id)",
        // The purge by age finds old rows by it.
        "CREATE INDEX IF NOT EXISTS pelorin_conn_log_start ON pelorin_conn_log (start_time)",
        // A user asked for consent learns the asking admin's computer name from its log row.
        "CREATE INDEX IF NOT EXISTS pelorin_conn_log_number ON pelorin_conn_log (number, id)",
    };
}

// Throws on fewer than 9 columns rather than read past the row; adminPc is not among them and is
// left unset.
UserEntry SqlStore::entryFromRow(const std::string& number, const Row& r) {
    if (r.size() < 9) throw std::runtime_error("unexpected result shape");
    UserEntry e;
    e.number = number;
    e.version = r[0];
    e.os = r[1];
    e.pcName = r[2];
    e.address = r[3];
    e.repeater = r[4];
    e.adminKey = r[5];
    e.adminAddress = r[6];
    e.adminMac = r[7];
    e.pairingToken = r[8];
    return e;
}

// Returns true only when a row was written: a new number, or one whose stored last_seen is below
// expiredBefore. Taking over resets created and last_seen to now and clears every session field.
// With expiredBefore 1000, a stored last_seen of 900 is replaced, while one of 1000 makes the
// WHERE fail, affects no rows and gives false.
bool SqlStore::insertUser(const UserEntry& u, int64_t now, int64_t expiredBefore) {
    // A dead number is taken over in place; a live one is left alone (nothing changes).
    Result r = exec(
        "INSERT INTO pelorin_ids (number, version, os, pc_name, address, created, last_seen)"
        " VALUES ($1, $2, $3, $4, $5, $6, $6)"
        " ON CONFLICT (number) DO UPDATE SET version = excluded.version, os = excluded.os,"
        " pc_name = excluded.pc_name, address = excluded.address, created = excluded.created,"
        " last_seen = excluded.last_seen, repeater = '', admin_key = '', admin_address = '',"
        " admin_mac = '', pairing_token = '' WHERE pelorin_ids.last_seen < $7",
        {u.number, u.version, u.os, u.pcName, u.address, now, expiredBefore});
    return r.affected == 1;
}

std::optional<UserEntry> SqlStore::pollUser(const std::string& number, int64_t now,
                                            int64_t expiredBefore) {
    // An expired row is filtered out here, so it polls as absent even before purgeExpired deletes
    // it.
    Result r = exec(std::string("SELECT ") + kEntryColumns +
                        ", last_seen FROM pelorin_ids WHERE number = $1 AND last_seen >= $2",
                    {number, expiredBefore});
    // For the touch that follows: with now 1000, a stored last_seen of 930 is below 940 and gets
    // rewritten, while 950 is only read.
    if (r.rows.empty()) return std::nullopt;
    // Polls are most of the traffic; the last-seen time needs minutes, not seconds, so most
    // polls stay reads.
    if (r.rows[0].size() > 9 && std::stoll(r.rows[0][9]) < now - kTouchGranularitySec)
        touch(number, now);
    UserEntry e = entryFromRow(number, r.rows[0]);
    // A non-empty repeater marks a pending session; the admin's computer name is not kept in
    // pelorin_ids, so it comes from the newest log row for this number.
    if (!e.repeater.empty()) {
        Result pc =
            exec("SELECT admin_pc FROM pelorin_conn_log WHERE number = $1 ORDER BY id DESC LIMIT 1",
                 {number});
        if (!pc.rows.empty() && !pc.rows[0].empty()) e.adminPc = pc.rows[0][0];
    }
    return e;
}

// Returns nullopt, after rolling back, when the number is absent or expired because the UPDATE
// matched nothing. The UPDATE also sets last_seen to now.
std::optional<UserEntry> SqlStore::setSession(const SessionRequest& s, int64_t now,
                                              int64_t expiredBefore,
                                              const std::string& notifyPayload) {
    begin();
    try {
        Result r = exec(
            std::string("UPDATE pelorin_ids SET repeater = $2, admin_key = $3,"
                        " admin_address = $4, admin_mac = $5, last_seen = $6, pairing_token = $8"
                        " WHERE number = $1 AND last_seen >= $7 RETURNING ") +
                kEntryColumns,
            {s.number, s.repeater, s.adminKey, s.adminAddress, s.adminMac, now, expiredBefore,
             s.pairingToken});
        if (r.rows.empty()) {
            rollback();
            return std::nullopt;
        }
        UserEntry e = entryFromRow(s.number, r.rows[0]);
        e.adminPc = s.adminPc;
        // The log row copies the user's details from the updated row, so a report still shows them
        // after the entry is taken over or purged.
        exec(
            "INSERT INTO pelorin_conn_log (number, start_time, user_version, user_os, user_pc,"
            " user_address, repeater, admin_address, admin_mac, admin_os, admin_pc)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
            {s.number, now, e.version, e.os, e.pcName, e.address, s.repeater, s.adminAddress,
             s.adminMac, s.adminOs, s.adminPc});
        // An empty payload means no notification.
        if (!notifyPayload.empty()) notify(notifyPayload);
        commit();
        return e;
    } catch (...) {
        rollback();
        throw;
    }
}

// Without a payload, a single DELETE runs with no explicit transaction. With one, notify is called
// only if a row was deleted, inside the same transaction. Returns whether the number existed.
bool SqlStore::deleteUser(const std::string& number, const std::string& notifyPayload) {
    if (notifyPayload.empty())
        return exec("DELETE FROM pelorin_ids WHERE number = $1", {number}).affected > 0;
    begin();
    try {
        bool deleted = exec("DELETE FROM pelorin_ids WHERE number = $1", {number}).affected > 0;
        if (deleted) notify(notifyPayload);
        commit();
        return deleted;
    } catch (...) {
        rollback();
        throw;
    }
}

// With an empty adminMac, every log row for adminAddress matches, but user_pc and user_address
// come back empty. With a MAC, only that admin's rows match, and they show both values. The newest
// limit rows are taken by descending id and then reversed, so the result runs oldest first.
std::vector<ReportRow> SqlStore::report(const std::string& adminAddress,
                                        const std::string& adminMac, int limit) {
    Result r = exec(
        "SELECT number, start_time, user_version, user_os,"
        " CASE WHEN $2 <> '' AND admin_mac = $2 THEN user_pc ELSE '' END,"
        " CASE WHEN $2 <> '' AND admin_mac = $2 THEN user_address ELSE '' END, repeater,"
        " admin_pc FROM pelorin_conn_log WHERE admin_address = $1"
        " AND ($2 = '' OR admin_mac = $2) ORDER BY id DESC LIMIT $3",
        {adminAddress, adminMac, int64_t(limit)});
    std::vector<ReportRow> out;
    out.reserve(r.rows.size());
    for (const Row& row : r.rows) {
        if (row.size() < 8) throw std::runtime_error("unexpected result shape");
        ReportRow x;
        x.number = row[0];
        x.start = std::stoll(row[1]);
        x.userVersion = row[2];
        x.userOs = row[3];
        x.userPc = row[4];
        x.userAddress = row[5];
        x.repeater = row[6];
        x.adminPc = row[7];
        out.push_back(std::move(x));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Returns how many entries were deleted, using the same last_seen cutoff that polls apply.
int SqlStore::purgeExpired(int64_t expiredBefore) {
    return int(exec("DELETE FROM pelorin_ids WHERE last_seen < $1", {expiredBefore}).affected);
}

// Returns the rows deleted this round, at most twice kPurgeBatch; a zero or negative olderThan or
// keepRows skips that step. For example, with a highest id of 150000 and keepRows 100000, ids up
// to 50000 qualify, and the lowest 20000 of them go this round.
long SqlStore::purgeSessionLog(int64_t olderThan, int64_t keepRows) {
    // In batches, so that a first purge of a large old table does not hold the database for
    // long; the rest goes on the next rounds.
    long n = 0;
    // The age step's subquery has no ORDER BY, so which old rows fill a batch is not fixed.
    if (olderThan > 0)
        n += exec(
                 "DELETE FROM pelorin_conn_log WHERE id IN (SELECT id FROM pelorin_conn_log"
                 " WHERE start_time < $1 LIMIT $2)",
                 {olderThan, kPurgeBatch})
                 .affected;
    // Ids grow with every row, so the newest keepRows are at most those above the highest id
    // less keepRows; this needs no walk over the rows to be kept.
    if (keepRows > 0)
        n += exec(
                 "DELETE FROM pelorin_conn_log WHERE id IN (SELECT id FROM pelorin_conn_log"
                 " WHERE id <= (SELECT max(id) FROM pelorin_conn_log) - $1 ORDER BY id LIMIT $2)",
                 {keepRows, kPurgeBatch})
                 .affected;
    return n;
}

}  // namespace directory
