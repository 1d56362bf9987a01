#pragma once
// What an operator can set on pelorin-directory; every limit is logged at start.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/PairingKey.h"

namespace directory {

struct Options {
    std::vector<std::string> listen;  // ADDR:PORT; empty: [::]:5555, or 0.0.0.0:5555
    std::string dataDir = ".";
    std::string database;  // postgresql://...; empty: SQLite in dataDir
    std::string repeater;  // empty: the address the client reached us on
    std::string minVersion = "1.0";
    std::string portFile;
    std::string pairingKeyFile;
    service::PairingKey pairingKey;  // empty: sessions get no pairing token
    int pairingTtlSec = 600;         // covers a user side that only hears of the session by polling
    int idleTimeoutSec = 360;        // above the user side's longest poll gap (301 s)
    // A line must be complete this long after its first byte; a client that trickles bytes
    // is not idle, but it is not a client either.
    int lineTimeoutSec = 20;
    // Requests are short (the longest, a session request, is under 100 kB enciphered).
    size_t maxLine = 256 * 1024;
    int maxConnections = 20000;
    int maxPerAddress = 256;  // per IPv4 address or IPv6 /64; 0: no limit
    int dbWorkers = 0;        // 0: 1 for SQLite, 16 for PostgreSQL
    int networkThreads = 0;   // 0: up to 4, by the number of cores
    // Buckets per IPv4 address or IPv6 /64 (and per number for sessions): burst tokens,
    // refilled at perMinute. 0 burst: no limit.
    int registrationBurst = 300;
    int registrationsPerMinute = 60;
    int sessionBurst = 60;  // session requests per address
    int sessionsPerMinute = 30;
    int numberSessionBurst = 10;  // session requests per asked-for number
    int numberSessionsPerMinute = 6;
    int keyExchangeBurst = 300;  // RSA decryptions per address
    int keyExchangesPerMinute = 120;
    bool flushRegistrations = true;         // PostgreSQL: wait for the log flush of each one
    int64_t numberLifetimeSec = 25 * 3600;  // a client restarts at least daily
    int reportLimit = 2000;
    int badLineLimit = 16;  // undecipherable lines in a row before the connection goes
    size_t inputBudget = size_t(64) << 20;   // all partly received lines together
    size_t outputBudget = size_t(64) << 20;  // all answers not yet sent, together
    // A connection's own unsent answers: past this it is dropped. Reading stops well before,
    // so only answers pushed to it by others can take it there.
    size_t connectionOutput = size_t(8) << 20;
    int sessionLogDays = 365;          // rows older than this are deleted; 0: kept
    int64_t sessionLogRows = 1000000;  // at most this many rows, the newest; 0: no limit
    int checkpointSec = 1;             // SQLite: how often the write-ahead log is copied back
    int64_t walLimit = 16 << 20;       // SQLite: the log file is cut back to this size after that
    bool tls = true;  // --no-tls: only the line cipher, TLS clients are turned away
    bool verbose = false;
    bool check = false;  // --check: start up to listening, then stop
};

}  // namespace directory
