#pragma once
// The store's logic written once in SQL that SQLite and PostgreSQL both understand; the two
// back ends supply statement execution and transactions.
#include <variant>

#include "Store.h"

namespace directory {

class SqlStore : public Store {
public:
    bool insertUser(const UserEntry& u, int64_t now, int64_t expiredBefore) override;
    std::optional<UserEntry> pollUser(const std::string& number, int64_t now,
                                      int64_t expiredBefore) override;
    std::optional<UserEntry> setSession(const SessionRequest& s, int64_t now, int64_t expiredBefore,
                                        const std::string& notifyPayload) override;
    bool deleteUser(const std::string& number, const std::string& notifyPayload) override;
    std::vector<ReportRow> report(const std::string& adminAddress, const std::string& adminMac,
                                  int limit) override;
    int purgeExpired(int64_t expiredBefore) override;
    long purgeSessionLog(int64_t olderThan, int64_t keepRows) override;

protected:
    using Param = std::variant<std::string, int64_t>;
    using Row = std::vector<std::string>;
    struct Result {
        std::vector<Row> rows;
        long affected = 0;
    };
    // sql numbers its parameters $1, $2, ...; throws std::runtime_error on failure.
    virtual Result exec(const std::string& sql, const std::vector<Param>& params) = 0;
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    virtual void notify(const std::string& payload) { (void)payload; }
    // Sets a number's last-seen time. Nothing waits for it to reach the disk: losing it in a
    // database crash only lets the number expire a minute or so early.
    virtual void touch(const std::string& number, int64_t now) {
        exec("UPDATE pelorin_ids SET last_seen = $2 WHERE number = $1", {number, now});
    }
    // The schema, with the back end's spelling of an auto-increment key.
    static std::vector<std::string> schema(const std::string& autoKey);
    // For a table made before pairing tokens; SQLite has no IF NOT EXISTS for it and fails on
    // one that has the column.
    static constexpr const char* kAddPairingToken =
        "ALTER TABLE pelorin_ids ADD COLUMN pairing_token TEXT NOT NULL DEFAULT ''";

private:
    static UserEntry entryFromRow(const std::string& number, const Row& r);
};

}  // namespace directory
