#pragma once
// The directory's state behind one small interface: live numbers with their pending session,
// and the connection log. One instance per thread; the implementations are not shared.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace directory {

struct UserEntry {
    std::string number;
    std::string version, os, pcName;
    std::string address;  // source address of the registration
    // The pending session; empty until an admin asks for this number.
    std::string repeater, adminKey, adminAddress, adminMac;
    std::string adminPc;       // the asking admin's computer name, shown to the user for consent
    std::string pairingToken;  // empty without a pairing key
};

struct SessionRequest {
    std::string number;
    std::string repeater, adminKey, adminAddress, adminMac, adminOs, adminPc;
    std::string pairingToken;
};

struct ReportRow {
    std::string number;
    int64_t start = 0;  // seconds since the epoch, UTC
    std::string userVersion, userOs, userPc, userAddress, repeater, adminPc;
};

class Store {
public:
    virtual ~Store() = default;
    // Inserts a number; false when it is live already (the caller draws another). A number
    // last seen before expiredBefore is dead and may be reused.
    virtual bool insertUser(const UserEntry& u, int64_t now, int64_t expiredBefore) = 0;
    // The live entry, its last-seen time set to now; nullopt when the number is not live.
    virtual std::optional<UserEntry> pollUser(const std::string& number, int64_t now,
                                              int64_t expiredBefore) = 0;
    // Stores the session of a live number and logs it, in one transaction; with a shared
    // database notifyPayload is announced to the other instances at commit. nullopt when the
    // number is not live.
    virtual std::optional<UserEntry> setSession(const SessionRequest& s, int64_t now,
                                                int64_t expiredBefore,
                                                const std::string& notifyPayload) = 0;
    // Deletes a number; with a shared database notifyPayload is announced at commit, so other
    // instances stop answering polls for it from memory.
    virtual bool deleteUser(const std::string& number, const std::string& notifyPayload) = 0;
    // The newest rows (at most limit) of sessions asked for from adminAddress, oldest first;
    // an empty adminMac matches any. The partner's address and computer name are left empty
    // in rows another admin there asked for: only an admin's own MAC, not its address alone,
    // shows it had the session.
    virtual std::vector<ReportRow> report(const std::string& adminAddress,
                                          const std::string& adminMac, int limit) = 0;
    virtual int purgeExpired(int64_t expiredBefore) = 0;
    // Deletes session log rows that started before olderThan (0: none by age) and all but the
    // newest keepRows (0: none by count); returns how many went.
    virtual long purgeSessionLog(int64_t olderThan, int64_t keepRows) = 0;
};

// The embedded store's upkeep: how often its write-ahead log is copied into the database,
// and the size the log file is cut back to afterwards.
struct SqliteTuning {
    int checkpointSec = 1;
    int64_t walLimit = 16 << 20;
};

// Both throw std::runtime_error with a readable text when the database cannot be opened.
// The database file and its -wal and -shm files are made readable by their owner only.
std::unique_ptr<Store> openSqliteStore(const std::string& path, const SqliteTuning& tuning = {});
// flushRegistrations false (--fast-registrations): a registration counts once PostgreSQL has it
// in memory, without waiting for its log flush (see PgStore.cpp).
std::unique_ptr<Store> openPgStore(const std::string& url, bool flushRegistrations);

}  // namespace directory
