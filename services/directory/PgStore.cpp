// The shared store: PostgreSQL, so several service instances can serve one set of numbers.
// Pushes to users connected to another instance travel as NOTIFY on kPushChannel.
#include <libpq-fe.h>

#include <map>
#include <stdexcept>

#include "PgListener.h"
#include "SqlStore.h"

namespace directory {

namespace {

struct ResultGuard {
    PGresult* r;
    ~ResultGuard() { PQclear(r); }
};

class PgStore : public SqlStore {
public:
    PgStore(const std::string& url, bool flushAll) : url_(url), flushAll_(flushAll) {
        connect();
        // Two instances starting together must not race on CREATE TABLE.
        simple("SELECT pg_advisory_lock(72455501)");
        try {
            for (const std::string& s : schema("BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"))
                simple(s);
            // Databases made before pairing tokens lack their column.
            simple(
                "ALTER TABLE pelorin_ids ADD COLUMN IF NOT EXISTS pairing_token TEXT NOT NULL"
                " DEFAULT ''");
        } catch (...) {
            PQclear(PQexec(conn_, "SELECT pg_advisory_unlock(72455501)"));
            throw;
        }
        simple("SELECT pg_advisory_unlock(72455501)");
    }
    ~PgStore() override {
        if (conn_) PQfinish(conn_);
    }

protected:
    Result exec(const std::string& sql, const std::vector<Param>& params) override {
        ensureConnected();
        bool inTransaction = PQtransactionStatus(conn_) != PQTRANS_IDLE;
        try {
            return execOnce(sql, params);
        } catch (const std::runtime_error&) {
            // A connection lost since the last statement (a database restart) shows only now.
            // Outside a transaction the statement runs once more on a new one: every statement
            // run on its own here may run twice (a registration that did land makes the number
            // live, so the retry draws another).
            if (inTransaction || PQstatus(conn_) == CONNECTION_OK) throw;
            ensureConnected();
            return execOnce(sql, params);
        }
    }
    Result execOnce(const std::string& sql, const std::vector<Param>& params) {
        const std::string& name = prepare(sql, int(params.size()));
        std::vector<std::string> text;
        text.reserve(params.size());
        for (const Param& p : params) {
            if (auto* s = std::get_if<std::string>(&p))
                text.push_back(*s);
            else
                text.push_back(std::to_string(std::get<int64_t>(p)));
        }
        std::vector<const char*> values;
        for (const std::string& t : text) values.push_back(t.c_str());
        ResultGuard g{PQexecPrepared(conn_, name.c_str(), int(values.size()), values.data(),
                                     nullptr, nullptr, 0)};
        ExecStatusType st = PQresultStatus(g.r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(g.r);
        Result r;
        int rows = PQntuples(g.r), cols = PQnfields(g.r);
        for (int i = 0; i < rows; ++i) {
            Row row;
            for (int c = 0; c < cols; ++c)
                row.emplace_back(PQgetvalue(g.r, i, c), size_t(PQgetlength(g.r, i, c)));
            r.rows.push_back(std::move(row));
        }
        const char* n = PQcmdTuples(g.r);
        r.affected = (n && *n) ? std::stol(n) : 0;
        return r;
    }
    // Transactions are session requests and releases: those wait for the flush.
    void begin() override {
        const char* sql = flushAll_ ? "BEGIN" : "BEGIN; SET LOCAL synchronous_commit TO on";
        ensureConnected();
        try {
            simple(sql);
        } catch (const std::runtime_error&) {
            if (PQstatus(conn_) == CONNECTION_OK) throw;
            ensureConnected();
            simple(sql);
        }
    }
    void commit() override { simple("COMMIT"); }
    void rollback() noexcept override {
        if (conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
            PQclear(PQexec(conn_, "ROLLBACK"));
    }
    // Without waiting for the log flush (about 4 ms a commit on a plain disk): once the
    // commit is in the server's memory the row outlives us; only a crash of the database
    // server itself could lose it.
    void touch(const std::string& number, int64_t now) override {
        if (!flushAll_) return SqlStore::touch(number, now);
        ensureConnected();
        char* lit = PQescapeLiteral(conn_, number.data(), number.size());
        if (!lit) fail(nullptr);
        std::string sql =
            "BEGIN; SET LOCAL synchronous_commit TO off; UPDATE pelorin_ids SET last_seen = " +
            std::to_string(now) + " WHERE number = " + lit + "; COMMIT";
        PQfreemem(lit);
        ResultGuard g{PQexec(conn_, sql.c_str())};
        if (PQresultStatus(g.r) != PGRES_COMMAND_OK) {
            rollback();
            fail(g.r);
        }
    }
    void notify(const std::string& payload) override {
        exec(std::string("SELECT pg_notify('") + kPushChannel + "', $1)", {payload});
    }

private:
    void connect() {
        conn_ = PQconnectdb(url_.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string err = PQerrorMessage(conn_);
            PQfinish(conn_);
            conn_ = nullptr;
            while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
            throw std::runtime_error("PostgreSQL: " + err);
        }
        // Notices such as "relation already exists, skipping" are not worth a log line.
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);
        prepared_.clear();
        setUpSession();
    }
    // Registrations are most of the writes; each waiting for its own log flush makes them as
    // slow as the disk, and a busy disk stalls them for hundreds of milliseconds. Asked for
    // (--fast-registrations), single statements (registrations, last-seen times, purges) do
    // not wait for it: once COMMIT returns the row is in the server's memory and outlives any
    // crash or kill of this service; only a crash of the database server itself (not a clean
    // stop) within the last fraction of a second (three times wal_writer_delay) could lose it.
    // The default waits: a lost registration leaves a user showing a dead number.
    void setUpSession() {
        if (!flushAll_) simple("SET synchronous_commit TO off");
    }
    // A connection lost to a database restart is made again before the next statement.
    void ensureConnected() {
        if (conn_ && PQstatus(conn_) == CONNECTION_OK) return;
        if (conn_) {
            PQreset(conn_);
            prepared_.clear();
            if (PQstatus(conn_) == CONNECTION_OK) {
                setUpSession();
                return;
            }
            PQfinish(conn_);
            conn_ = nullptr;
        }
        connect();
    }
    const std::string& prepare(const std::string& sql, int nParams) {
        auto it = prepared_.find(sql);
        if (it != prepared_.end()) return it->second;
        std::string name = "s" + std::to_string(prepared_.size());
        ResultGuard g{PQprepare(conn_, name.c_str(), sql.c_str(), nParams, nullptr)};
        if (PQresultStatus(g.r) != PGRES_COMMAND_OK) fail(g.r);
        return prepared_.emplace(sql, name).first->second;
    }
    void simple(const std::string& sql) {
        ResultGuard g{PQexec(conn_, sql.c_str())};
        ExecStatusType st = PQresultStatus(g.r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(g.r);
    }
    [[noreturn]] void fail(PGresult* r) {
        std::string err = r ? PQresultErrorMessage(r) : "";
        if (err.empty()) err = PQerrorMessage(conn_);
        while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
        throw std::runtime_error("PostgreSQL: " + err);
    }

    std::string url_;
    bool flushAll_ = true;
    PGconn* conn_ = nullptr;
    std::map<std::string, std::string> prepared_;
};

}  // namespace

std::unique_ptr<Store> openPgStore(const std::string& url, bool flushRegistrations) {
    return std::make_unique<PgStore>(url, flushRegistrations);
}

}  // namespace directory
