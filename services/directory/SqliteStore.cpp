// The embedded store: one SQLite file in write-ahead-log mode. A commit is in the log file
// before the answer goes out, so a killed process loses nothing it has confirmed.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "SqlStore.h"

namespace directory {

namespace {

class SqliteStore : public SqlStore {
public:
    SqliteStore(const std::string& path, const SqliteTuning& tuning) : tuning_(tuning) {
        ownerOnly(path);
        if (sqlite3_open_v2(path.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            std::string err = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw std::runtime_error("cannot open " + path + ": " + err);
        }
        sqlite3_busy_timeout(db_, 10000);
        try {
            run("PRAGMA journal_mode=WAL");
            // NORMAL in WAL mode: a commit survives a killed process; only a power loss can
            // take back the last transactions.
            run("PRAGMA synchronous=NORMAL");
            // Checkpoints run on a thread of their own, so their fsync never holds up an answer.
            run("PRAGMA wal_autocheckpoint=0");
            // Once a checkpoint has copied everything, the next write starts the log file
            // afresh and cuts it back to this size.
            run("PRAGMA journal_size_limit=" + std::to_string(tuning_.walLimit));
            // Under a steady stream of writes a passive checkpoint never catches up with the
            // writer, and the log only grows; past its limit the checkpointer is woken at once
            // and empties it, holding the writer back for that moment.
            sqlite3_wal_hook(db_, &SqliteStore::walGrew, this);
            for (const std::string& s : schema("INTEGER PRIMARY KEY AUTOINCREMENT")) run(s);
            // Databases made before pairing tokens lack their column.
            try {
                run(kAddPairingToken);
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()).find("duplicate column") == std::string::npos) throw;
            }
        } catch (...) {
            close();
            throw;
        }
        checkpointer_ = std::thread([this, path] { checkpoints(path); });
    }
    ~SqliteStore() override {
        {
            std::lock_guard<std::mutex> lock(cpMutex_);
            cpStop_ = true;
        }
        cpCv_.notify_all();
        if (checkpointer_.joinable()) checkpointer_.join();
        close();
    }

protected:
    Result exec(const std::string& sql, const std::vector<Param>& params) override {
        sqlite3_stmt* st = prepare(sql);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        for (size_t i = 0; i < params.size(); ++i) {
            int idx = int(i) + 1;
            int rc;
            if (auto* s = std::get_if<std::string>(&params[i]))
                rc = sqlite3_bind_text(st, idx, s->data(), int(s->size()), SQLITE_TRANSIENT);
            else
                rc = sqlite3_bind_int64(st, idx, std::get<int64_t>(params[i]));
            if (rc != SQLITE_OK) fail("bind");
        }
        Result r;
        for (;;) {
            int rc = sqlite3_step(st);
            if (rc == SQLITE_ROW) {
                Row row;
                int n = sqlite3_column_count(st);
                for (int c = 0; c < n; ++c) {
                    const unsigned char* t = sqlite3_column_text(st, c);
                    row.emplace_back(t ? reinterpret_cast<const char*>(t) : "",
                                     size_t(sqlite3_column_bytes(st, c)));
                }
                r.rows.push_back(std::move(row));
            } else if (rc == SQLITE_DONE) {
                break;
            } else {
                sqlite3_reset(st);
                fail("step");
            }
        }
        r.affected = sqlite3_changes(db_);
        sqlite3_reset(st);
        return r;
    }
    void begin() override { run("BEGIN IMMEDIATE"); }
    void commit() override { run("COMMIT"); }
    void rollback() noexcept override {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    static int walGrew(void* self, sqlite3* db, const char*, int frames) {
        auto* me = static_cast<SqliteStore*>(self);
        // A frame is a page (4 KiB by default) and a small header. Past the limit the writer
        // empties the log itself: under a steady stream of commits the checkpointer thread
        // can lose every race for the write lock, and the log would grow without bound.
        // Only one checkpoint runs at a time, and a second one gives up at once with BUSY
        // rather than wait: wait here for the checkpointer's to end, or under slow disks the
        // two keep spoiling each other's turn and the log grows anyway.
        if (int64_t(frames) * 4096 > me->tuning_.walLimit) {
            std::lock_guard<std::mutex> one(me->checkpointing_);
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        }
        return SQLITE_OK;
    }

    // The database and its -wal and -shm files hold every user's address: owner only.
    // SQLite gives the -wal and -shm files the mode of the database file.
    static void ownerOnly(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;  // sqlite3_open_v2 reports it
        ::fchmod(fd, 0600);
        ::close(fd);
        for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
    }

    void checkpoints(const std::string& path) {
        sqlite3* cp = nullptr;
        if (sqlite3_open_v2(path.c_str(), &cp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close(cp);
            return;
        }
        sqlite3_busy_timeout(cp, 1000);
        // A connection learns that the database is in WAL mode only when it first reads it;
        // before that a checkpoint on it does nothing at all.
        sqlite3_exec(cp, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        std::string wal = path + "-wal";
        std::unique_lock<std::mutex> lock(cpMutex_);
        while (!cpStop_) {
            cpCv_.wait_for(lock, std::chrono::seconds(tuning_.checkpointSec),
                           [&] { return cpStop_; });
            if (cpStop_) break;
            lock.unlock();
            std::unique_lock<std::mutex> one(checkpointing_);
            // Passive: copies what it can without waiting for, or blocking, the writer.
            sqlite3_wal_checkpoint_v2(cp, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            // Still over the limit (the writer never paused long enough for the log to start
            // afresh): wait for the writer once and empty the file.
            struct stat st {};
            if (::stat(wal.c_str(), &st) == 0 && st.st_size > tuning_.walLimit)
                sqlite3_wal_checkpoint_v2(cp, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                          nullptr);
            one.unlock();
            lock.lock();
        }
        sqlite3_close(cp);
    }

    sqlite3_stmt* prepare(const std::string& sql) {
        auto it = stmts_.find(sql);
        if (it != stmts_.end()) return it->second;
        // Numbered parameters are spelled ?N in SQLite.
        std::string s = sql;
        for (char& c : s)
            if (c == '$') c = '?';
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, s.c_str(), int(s.size()), &st, nullptr) != SQLITE_OK)
            fail("prepare");
        stmts_.emplace(sql, st);
        return st;
    }
    void run(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "unknown error";
            sqlite3_free(err);
            throw std::runtime_error("SQLite: " + msg);
        }
    }
    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string("SQLite ") + what + ": " + sqlite3_errmsg(db_));
    }
    void close() {
        for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
        stmts_.clear();
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
    }

    SqliteTuning tuning_;
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> stmts_;
    std::thread checkpointer_;
    std::mutex cpMutex_;
    std::condition_variable cpCv_;
    bool cpStop_ = false;
    std::mutex checkpointing_;
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path, const SqliteTuning& tuning) {
    return std::make_unique<SqliteStore>(path, tuning);
}

}  // namespace directory
