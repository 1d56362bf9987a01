/*
 * Keeps one PostgreSQL connection in LISTEN on kPushChannel on its own thread and hands each
 * notification payload to onPayload_. A failed connect or LISTEN retries after a wait that doubles
 * from 200 ms up to 5 s, while a lost connection reconnects at once. stop_ is checked between 50
 * ms sleeps and 200 ms polls.
 */
#include "PgListener.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "shared/ServiceLog.h"

namespace directory {

PgListener::PgListener(std::string url, std::function<void(const std::string&)> onPayload,
                       std::function<void(bool)> onListening)
    : url_(std::move(url)),
      onPayload_(std::move(onPayload)),
      onListening_(std::move(onListening)) {}

PgListener::~PgListener() {
    stop();
}

void PgListener::start() {
    thread_ = std::thread([this] { run(); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits at most 30 seconds. firstAttemptDone_ is set after onListening_(true), so a successful
    // start has already told the owner.
    while (!firstAttemptDone_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void PgListener::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void PgListener::run() {
    int backoffMs = 200;
    while (!stop_) {
        const char* keys[] = {"dbname", "application_name", nullptr};
        const char* values[] = {url_.c_str(), kListenerName, nullptr};
        // expand_dbname lets the url, placed in dbname, be a full connection string while
        // application_name is still set.
        PGconn* conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
        bool ok = PQstatus(conn) == CONNECTION_OK;
        if (ok) {
            PGresult* r = PQexec(conn, (std::string("LISTEN ") + kPushChannel).c_str());
            ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        }
        if (!ok) {
            service::logLine('e', std::string("push listener: ") + PQerrorMessage(conn));
            PQfinish(conn);
            firstAttemptDone_ = true;
            // Sleeps in 50 ms steps so stop need not wait out a 5 s backoff.
            for (int waited = 0; waited < backoffMs && !stop_; waited += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            backoffMs = std::min(backoffMs * 2, 5000);
            continue;
        }
        backoffMs = 200;
        listening_ = true;
        if (onListening_) onListening_(true);
        firstAttemptDone_ = true;
        while (!stop_) {
            pollfd p{PQsocket(conn), POLLIN, 0};
            int n = ::poll(&p, 1, 200);
            // EINTR counts as a timeout; any other poll error drops the connection.
            if (n < 0 && errno != EINTR) break;
            if (n <= 0) continue;
            if (!PQconsumeInput(conn)) break;
            // One read may carry several notifications, and all of them are drained.
            while (PGnotify* note = PQnotifies(conn)) {
                std::string payload = note->extra ? note->extra : "";
                PQfreemem(note);
                onPayload_(payload);
            }
        }
        listening_ = false;
        if (onListening_) onListening_(false);
        if (!stop_)
            service::logLine('e', std::string("push listener lost: ") + PQerrorMessage(conn));
        PQfinish(conn);
    }
}

}  // namespace directory
