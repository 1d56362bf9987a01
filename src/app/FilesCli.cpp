/*
 * Runs the files command. It connects and authenticates over RFB, starts an FtpEngine with a
 * receive loop on its own thread, asks for file-transfer permission, then performs one of ls, get,
 * put, mkdir, rm or mv and ends the session. CliEvents is where the two sides meet. The engine's
 * callbacks and the reader's connectionLost set flags under its mutex and notify. Session's
 * helpers clear a flag, send a request, then block in CliEvents::wait until that flag is set, the
 * link drops, or nothing happened for idleMs. Typed remote paths have their slashes turned into
 * backslashes and are encoded into the desktop's raw bytes before they reach the engine.
 */
#include "app/FilesCli.h"

#include <unistd.h>

#include <QDateTime>
#include <QFileInfo>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/Log.h"
#include "ftp/FtpEngine.h"
#include "ftp/FtpHeadless.h"
#include "rfb/Handshake.h"
#include "rfb/RfbError.h"

namespace {

using Clock = std::chrono::steady_clock;

// Collects what the engine reports; the command thread waits on it.
class CliEvents : public FtpEvents {
public:
    std::mutex mutex;
    std::condition_variable changed;
    // 0 means no answer yet, and it is the value wait polls on.
    int access = 0;  // 1 granted, -1 refused
    bool listed = false, notReady = false;
    std::vector<ftp::FtpEntry> dirs, files;
    bool commandDone = false, commandOk = false;
    bool ended = false, endedOk = false;
    bool lost = false;
    std::string lostWhy;
    std::vector<std::string> errors;
    // Every callback moves this forward, so the idle limit measures silence, not total time.
    Clock::time_point lastActivity = Clock::now();
    // Progress lines are drawn only when standard error is a terminal.
    bool tty = isatty(2) != 0;
    // True while a progress line is on screen without its newline, so the next message first moves
    // to a fresh line.
    bool lineShown = false;

    // Called with mutex already held by every callback.
    void touch() {
        lastActivity = Clock::now();
        changed.notify_all();
    }
    void accessGranted() override {
        std::lock_guard<std::mutex> g(mutex);
        access = 1;
        touch();
    }
    void accessRefused() override {
        std::lock_guard<std::mutex> g(mutex);
        access = -1;
        touch();
    }
    void driveNotReady() override {
        std::lock_guard<std::mutex> g(mutex);
        notReady = true;
        touch();
    }
    void listingReceived(const std::vector<ftp::FtpEntry>& d,
                         const std::vector<ftp::FtpEntry>& f) override {
        std::lock_guard<std::mutex> g(mutex);
        dirs = d;
        files = f;
        listed = true;
        touch();
    }
    void commandResult(int, bool ok, const std::string&) override {
        std::lock_guard<std::mutex> g(mutex);
        commandDone = true;
        commandOk = ok;
        touch();
    }
    void history(const std::string& text) override {
        std::lock_guard<std::mutex> g(mutex);
        // What the user must know about a transfer that worked (a folder kept as an archive).
        if (text.rfind(" > The remote machine", 0) == 0)
            std::fprintf(stderr, "%s%s\n", lineShown ? "\n" : "", text.substr(3).c_str());
        // Lines starting with " > Error" or " > ERROR" are collected. Once one is collected, any
        // later " > " line joins it as a continuation unless the transfer already ended well.
        // fail() later prints what was collected.
        if (text.rfind(" > Error", 0) == 0 || text.rfind(" > ERROR", 0) == 0 ||
            (!errors.empty() && text.rfind(" > ", 0) == 0 && !endedOk))
            errors.push_back(text.substr(3));
        touch();
    }
    void progress(int) override {
        std::lock_guard<std::mutex> g(mutex);
        touch();
    }
    // One line, rewritten in place on a terminal: percent, bytes, speed and time left.
    void progressBytes(int64_t done, int64_t total, int64_t elapsedMs) override {
        std::lock_guard<std::mutex> g(mutex);
        touch();
        if (!tty) return;
        std::string line = ftp::progressLine(done, total, elapsedMs);
        // "\r" returns to the start of the line and "\033[K" clears what is left of it, so a
        // shorter line leaves no old characters behind.
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        lineShown = true;
    }
    void status(const std::string&) override {
        std::lock_guard<std::mutex> g(mutex);
        touch();
    }
    void transferEnded(bool, bool ok) override {
        std::lock_guard<std::mutex> g(mutex);
        // Finishes an open progress line so later output starts on its own line.
        if (tty && lineShown) std::fputs("\n", stderr);
        lineShown = false;
        ended = true;
        endedOk = ok;
        touch();
    }
    // Not an engine callback: receiveLoop calls it once its loop returns.
    void connectionLost(const std::string& why) {
        std::lock_guard<std::mutex> g(mutex);
        lost = true;
        lostWhy = why;
        touch();
    }
    // Waits until pred holds, the connection is lost or nothing happened for idleMs.
    bool wait(const std::function<bool()>& pred, int idleMs) {
        std::unique_lock<std::mutex> l(mutex);
        lastActivity = Clock::now();
        while (!pred() && !lost) {
            if (Clock::now() - lastActivity > std::chrono::milliseconds(idleMs)) return false;
            changed.wait_for(l, std::chrono::milliseconds(100));
        }
        return pred();
    }
};

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "docs/a.txt" becomes "docs\a.txt". Existing backslashes are kept.
std::string toRemote(std::string p) {
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

// rfb holds a pointer to sock, and reader runs receiveLoop against rfb, engine and events.
struct Session {
    TcpSocket sock;
    std::unique_ptr<RfbConnection> rfb;
    CliEvents events;
    std::unique_ptr<FtpEngine> engine;
    std::thread reader;
    std::atomic<bool> stopping{false};
    // 30 s unless --timeout gives another value.
    int idleMs = 30000;

    // Closing rfb lets the reader's loop return so join() can finish. The engine is released only
    // after the reader is gone, because the loop uses it.
    ~Session() {
        stopping = true;
        if (rfb) rfb->close();
        if (reader.joinable()) reader.join();
        engine.reset();
    }

    void receiveLoop() {
        std::string why = runFileTransferLoop(*rfb, *engine, stopping);
        // An empty reason while not stopping is reported as "closed". During shutdown the reason
        // stays empty, and fail() does not report an empty reason as a loss.
        events.connectionLost(why.empty() && !stopping ? "closed" : why);
    }

    // Always throws. The message is chosen in this order: a lost connection with its reason, then
    // the collected error lines joined by newlines, then fallback.
    void fail(const std::string& fallback) {
        std::lock_guard<std::mutex> g(events.mutex);
        if (events.lost && !events.lostWhy.empty())
            throw Failure("connection lost: " + events.lostWhy);
        if (!events.errors.empty()) {
            std::string t;
            for (auto& e : events.errors) t += (t.empty() ? "" : "\n") + e;
            throw Failure(t);
        }
        throw Failure(fallback);
    }

    // Lists a remote folder (its bytes); false when the server says the drive is unavailable.
    bool list(const std::string& raw, std::vector<ftp::FtpEntry>& dirs,
              std::vector<ftp::FtpEntry>& files) {
        {
            std::lock_guard<std::mutex> g(events.mutex);
            // Cleared before the request goes out, so an answer to an earlier listing is not taken
            // for this one.
            events.listed = events.notReady = false;
        }
        engine->listRemoteFolder(raw);
        if (!events.wait([&] { return events.listed || events.notReady; }, idleMs))
            fail("no answer to the listing of " + raw);
        std::lock_guard<std::mutex> g(events.mutex);
        if (events.notReady) return false;
        dirs = events.dirs;
        files = events.files;
        return true;
    }

    // A remote path as typed: its parent folder (bytes, with the separator) and last element.
    struct Resolved {
        std::string rawParent, rawName;
        bool found = false, folder = false;
    };
    Resolved resolve(const std::string& path) {
        // Trailing backslashes are trimmed but a lone "\" is kept. "docs/report.txt/" gives parent
        // "docs\" and name "report.txt". "file" gives an empty parent and name "file".
        std::string p = toRemote(path);
        while (p.size() > 1 && p.back() == '\\') p.pop_back();
        Resolved r;
        size_t cut = p.rfind('\\');
        std::string parent = cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
        std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
        r.rawParent = ftp::encodeRemoteName(parent, rfb->desktopUnix());
        r.rawName = ftp::encodeRemoteName(name, rfb->desktopUnix());
        std::vector<ftp::FtpEntry> dirs, files;
        // An empty name, as with "\", or a drive that is not ready, returns not found without
        // searching.
        if (name.empty() || !list(r.rawParent, dirs, files)) return r;
        // The entry's own bytes win over our encoding of the typed name.
        for (auto* set : {&dirs, &files})
            for (auto& e : *set)
                if (e.name == name || e.raw == r.rawName) {
                    r.rawName = e.raw;
                    r.found = true;
                    r.folder = e.folder;
                    return r;
                }
        return r;
    }

    // The errors are cleared so fail() reports only what this command produced.
    void command(const std::function<void()>& send) {
        {
            std::lock_guard<std::mutex> g(events.mutex);
            events.commandDone = false;
            events.errors.clear();
        }
        send();
        if (!events.wait([&] { return events.commandDone; }, idleMs))
            fail("no answer from the server");
        // A refusal goes through fail(), so any error lines the server sent win over the generic
        // text.
        if (!events.commandOk) fail("the server refused the command");
    }

    // start returns false when the engine will not begin. A stall aborts the engine before
    // throwing.
    void transfer(const std::function<bool()> start) {
        {
            std::lock_guard<std::mutex> g(events.mutex);
            events.ended = events.endedOk = false;
            events.errors.clear();
        }
        if (!start()) fail("the transfer could not start");
        if (!events.wait([&] { return events.ended; }, idleMs)) {
            engine->abort();
            fail("the transfer stalled");
        }
        if (!events.endedOk) fail("the transfer failed");
    }
};

// Shows "-" for an entry with no time, and otherwise the local time as "yyyy-MM-dd HH:mm".
std::string localTime(const std::optional<int64_t>& t) {
    if (!t) return "-";
    return QDateTime::fromSecsSinceEpoch(*t).toString("yyyy-MM-dd HH:mm").toStdString();
}

}  // namespace

int runFiles(const CliOptions& o) {
    const auto& a = o.args;
    auto usage = [](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    };
    if (a.empty()) return usage("no file command given (ls, get, put, mkdir, rm, mv)");
    const std::string& cmd = a[0];
    // want counts the command word too: get, put and mv take two paths, the others one. ls may
    // also be given none.
    size_t want = cmd == "get" || cmd == "put" || cmd == "mv" ? 3 : 2;
    if (cmd != "ls" && cmd != "get" && cmd != "put" && cmd != "mkdir" && cmd != "rm" && cmd != "mv")
        return usage("unknown file command: " + cmd);
    if (a.size() != want && !(cmd == "ls" && a.size() == 1))
        return usage("wrong number of arguments for " + cmd);
    Session s;
    try {
        // A time-out given on the command line bounds both the connection and the waits between
        // events.
        if (o.timeoutSec > 0) {
            s.sock.connectTimeoutMs = o.timeoutSec * 1000;
            s.idleMs = o.timeoutSec * 1000;
        }
        s.rfb = std::make_unique<RfbConnection>(o.host, o.port, &s.sock);
        RfbConnectOptions co;
        co.password = o.password;
        co.userName = o.user;
        co.repeaterId = o.repeaterId;
        co.pairingToken = o.pairingToken;
        co.secureVnc = o.secureVnc;
        co.clientAuthKey = o.clientKey;
        if (o.timeoutSec > 0) co.readTimeoutMs = o.timeoutSec * 1000;
        co.partnerWaitMs = o.partnerWaitSec * 1000;
        // Any exception from here on is printed by the catch at the end and gives exit code 1.
        runHandshake(*s.rfb, co);
        // Waits between messages are ours to bound; the socket itself may wait long.
        s.sock.setReadTimeout(24 * 3600 * 1000);
        s.engine = std::make_unique<FtpEngine>(*s.rfb, &s.events);
        // The reader is started only after the engine exists, because receiveLoop uses it.
        s.reader = std::thread([&s] { s.receiveLoop(); });

        if (!s.engine->serverTakesFileTransfer())
            throw Failure("The server does not offer file transfer.");
        s.engine->requestPermission();
        if (!s.events.wait([&] { return s.events.access != 0; }, s.idleMs))
            s.fail("no answer to the file transfer request");
        // The refusal text depends on whether the desktop offers file transfer at all.
        if (s.events.access < 0)
            throw Failure(s.engine->notOffered()
                              ? "File transfer is not offered by this desktop."
                              : "File Transfer is Disabled on the Remote Machine.");

        if (cmd == "ls") {
            std::string raw =
                ftp::encodeRemoteName(toRemote(a.size() > 1 ? a[1] : ""), s.rfb->desktopUnix());
            // A listing path gets a trailing backslash. An empty path stays empty.
            if (!raw.empty() && raw.back() != '\\') raw += '\\';
            std::vector<ftp::FtpEntry> dirs, files;
            if (!s.list(raw, dirs, files)) throw Failure("Remote Drive unavailable");
            for (auto& e : dirs)
                if (e.name != "..")
                    std::printf("d %14s %s %s\n", "-", localTime(e.time).c_str(), e.name.c_str());
            for (auto& e : files)
                std::printf("- %14lld %s %s\n", static_cast<long long>(e.size),
                            localTime(e.time).c_str(), e.name.c_str());
        } else if (cmd == "mkdir") {
            // mkdir does not resolve the path: the typed path is encoded as it is.
            std::string raw = ftp::encodeRemoteName(toRemote(a[1]), s.rfb->desktopUnix());
            s.command([&] { s.engine->createRemoteDirectory(raw); });
        } else if (cmd == "rm") {
            auto r = s.resolve(a[1]);
            if (!r.found) throw Failure("no such remote file or folder: " + a[1]);
            s.command([&] { s.engine->deleteRemoteFile(r.rawParent + r.rawName); });
        } else if (cmd == "mv") {
            auto r = s.resolve(a[1]);
            if (!r.found) throw Failure("no such remote file or folder: " + a[1]);
            std::string to = toRemote(a[2]);
            std::string rawTo = ftp::encodeRemoteName(to, s.rfb->desktopUnix());
            // A target without a backslash is a rename within the source's folder: moving "a/x" to
            // "y" gives "a\" plus "y". A target with a backslash is taken as a full path.
            if (to.find('\\') == std::string::npos) rawTo = r.rawParent + rawTo;
            s.command([&] { s.engine->renameRemoteFile(r.rawParent + r.rawName, rawTo); });
        } else if (cmd == "get") {
            auto r = s.resolve(a[1]);
            if (!r.found) throw Failure("no such remote file or folder: " + a[1]);
            QFileInfo local(QString::fromStdString(a[2]));
            std::string target = a[2];
            // When the local target is a folder, the file is saved inside it under the remote name
            // decoded.
            if (local.isDir())
                target =
                    (local.absoluteFilePath() + "/" +
                     QString::fromStdString(ftp::decodeRemoteName(r.rawName, s.rfb->desktopUnix())))
                        .toStdString();
            // A remote folder is requested with its raw name wrapped as "[ name ]".
            std::string remote = r.rawParent + (r.folder ? "[ " + r.rawName + " ]" : r.rawName);
            s.transfer([&] { return s.engine->requestRemoteFile(remote, target); });
        } else {  // put
            QFileInfo local(QString::fromStdString(a[1]));
            if (!local.exists()) throw Failure("no such local file or folder: " + a[1]);
            std::string dest = toRemote(a[2]);
            std::string rawFolder, rawName;
            // The file goes into a folder when the destination is empty, ends in a backslash, or
            // the local item is a folder. Otherwise an existing remote folder with that name takes
            // it, and any other destination supplies the parent folder and a new name.
            bool intoFolder = dest.empty() || dest.back() == '\\' || local.isDir();
            if (!intoFolder) {
                auto r = s.resolve(dest);
                intoFolder = r.found && r.folder;
                rawFolder = r.rawParent;
                rawName = r.rawName;
                if (intoFolder) rawFolder += r.rawName + "\\";
            }
            // When no parent came from resolving, the destination itself is encoded as the folder,
            // with a backslash added.
            if (intoFolder && rawFolder.empty()) {
                rawFolder = ftp::encodeRemoteName(dest, s.rfb->desktopUnix());
                if (!rawFolder.empty() && rawFolder.back() != '\\') rawFolder += '\\';
                rawName.clear();
            }
            if (intoFolder) rawName.clear();
            s.transfer([&] { return s.engine->offerLocalFile(a[1], rawFolder, rawName); });
            // The last chunk leaving this program is not the file arriving: on the way through
            // a relay it may still be in transit, and ending the session now would lose it. The
            // server answers a listing only after what came before it, so the listing both
            // waits for the file and shows whether all of it arrived.
            std::string stored = rawName;
            // With no remote name given, the entry is looked for under the local file name,
            // encoded.
            if (stored.empty())
                stored =
                    ftp::encodeRemoteName(local.fileName().toStdString(), s.rfb->desktopUnix());
            const int64_t want = local.size();
            // -1 means the entry is not listed. seen starts at -2 so the first listing always
            // counts as a change.
            int64_t got = -1, seen = -2;
            // A server still writing shows a growing size: wait while it grows.
            Clock::time_point changed = Clock::now();
            // Re-lists every 300 ms until the sizes match. It also stops when the drive is not
            // ready, when the item sent is a folder, or when the size has not changed for 3 s. For
            // example, with 1000 bytes sent and a listing stuck at 600 for over 3 s, it throws
            // "holds 600 of 1000 bytes".
            while (got != want) {
                std::vector<ftp::FtpEntry> dirs, files;
                if (!s.list(rawFolder, dirs, files)) break;
                // A folder goes as an archive the server may unpack or keep: no size to check.
                if (local.isDir()) {
                    got = want;
                    break;
                }
                got = -1;
                for (auto& e : files)
                    if (e.raw == stored) got = e.size;
                if (got == want) break;
                if (got != seen) {
                    seen = got;
                    changed = Clock::now();
                } else if (Clock::now() - changed > std::chrono::seconds(3)) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            if (got != want)
                throw Failure(got < 0 ? "the sent file is not in the remote folder"
                                      : "the remote file holds " + std::to_string(got) + " of " +
                                            std::to_string(want) + " bytes");
        }
        // Reached only after success. On an exception the Session destructor closes the connection
        // instead.
        s.engine->endSession();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
