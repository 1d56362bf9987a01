/*
 * Connects a file-transfer engine to a scripted loopback server and records what the engine
 * reports. The constructor starts the server script, which runs one of three handshake variants
 * and then the test's body. It then connects a TestClient, runs the handshake, and builds an
 * FtpEngine that reports to an FtpRecorder. Last, it starts a thread that runs runFileTransferLoop
 * until stop is set. The recorder's callbacks change its fields under one mutex and wake a
 * condition variable, so the test thread can wait for a predicate. PutFt, GetFt, AnswerCommand and
 * FindData write and read the type-7 messages the server side exchanges.
 */
#pragma once
// A file-transfer engine connected to a scripted server over loopback, with the receive loop
// running, and what the engine reported recorded for the test.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftp/FtpEngine.h"
#include "ftp/FtpHeadless.h"
#include "support/RfbTestClient.h"
#include "support/SecureVncServer.h"

// What the engine reported, in order.
struct FtpRecorder : FtpEvents {
    std::mutex m;
    std::condition_variable cv;
    int access = 0;
    std::string drives;
    std::vector<std::string> dirNames;
    int notReady = 0;
    int listings = 0;
    std::vector<ftp::FtpEntry> dirs, files;
    std::vector<std::string> statuses, histories;
    std::vector<int> percents;
    int ended = 0;
    bool endedOk = false;
    std::vector<std::tuple<int, bool, std::string>> commands;

    // Runs f under the lock and notifies only after releasing it. Woken waiters then recheck their
    // predicates under the same lock, which is why every callback goes through here.
    template <class F>
    void note(F f) {
        {
            std::lock_guard<std::mutex> g(m);
            f();
        }
        cv.notify_all();
    }
    void accessGranted() override {
        // access is 1 after a grant, -1 after a refusal, and 0 until either arrives.
        note([&] { access = 1; });
    }
    void accessRefused() override {
        note([&] { access = -1; });
    }
    void drivesReceived(const std::string& d) override {
        note([&] { drives = d; });
    }
    void directoryName(const std::string&, const std::string& n) override {
        note([&] { dirNames.push_back(n); });
    }
    void driveNotReady() override {
        note([&] { notReady++; });
    }
    void listingReceived(const std::vector<ftp::FtpEntry>& d,
                         const std::vector<ftp::FtpEntry>& f) override {
        note([&] {
            dirs = d;
            files = f;
            listings++;
        });
    }
    void commandResult(int kind, bool ok, const std::string& path) override {
        note([&] { commands.emplace_back(kind, ok, path); });
    }
    void status(const std::string& t) override {
        note([&] { statuses.push_back(t); });
    }
    void history(const std::string& t) override {
        note([&] { histories.push_back(t); });
    }
    void progress(int p) override {
        note([&] { percents.push_back(p); });
    }
    // ended counts every end, but endedOk holds only the latest result.
    void transferEnded(bool, bool ok) override {
        note([&] {
            ended++;
            endedOk = ok;
        });
    }
    // Returns false if pred is still false after ms milliseconds. pred runs with m held, so it
    // reads fields directly and must not call hasHistory, which would lock the non-recursive m
    // again.
    bool waitFor(const std::function<bool()>& pred, int ms = 20000) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
    // rfind(prefix, 0) == 0 is a starts-with test.
    bool hasHistory(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m);
        for (auto& h : histories)
            if (h.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// One server-side type-7 message.
struct FtMsg {
    uint8_t ct = 0;
    uint16_t param = 0;
    int32_t size = 0;
    std::string data;
    uint32_t hi = 0;  // offers only
};

// Writes the message type, the content type, param as two bytes low first, the signed size, the
// data length as a u32, then the data. For example, param 0x0105 goes out as 05 01.
inline void PutFt(ScriptConn& c, uint8_t ct, uint16_t param, int32_t size,
                  const std::string& data) {
    c.putMsgType(7);
    c.putU8(ct);
    c.putU8(uint8_t(param));
    c.putU8(uint8_t(param >> 8));
    c.putS32(size);
    c.putU32(uint32_t(data.size()));
    c.writeText(data);
}

inline FtMsg GetFt(ScriptConn& c) {
    if (c.getMsgType() != 7) throw ScriptError("not a file-transfer message");
    FtMsg m;
    m.ct = c.getU8();
    m.param = uint16_t(c.getU8());
    m.param |= uint16_t(c.getU8() << 8);
    m.size = c.getS32();
    uint32_t len = c.getU32();
    m.data = c.readText(len);
    // Only content type 8 carries the extra u32 after its data.
    if (m.ct == 8) m.hi = c.getU32();
    return m;
}

// The client's command after a complete send (giving the part file its name), answered; its
// data ("old*new", without the closing zero) is returned.
inline std::string AnswerCommand(ScriptConn& c, uint8_t expectParam, int32_t result = 0) {
    FtMsg m = GetFt(c);
    if (m.ct != 10 || m.param != expectParam) throw ScriptError("not the expected command");
    // Cuts the data at the first zero byte; with none, find gives npos and the whole data is kept.
    std::string path = m.data.substr(0, m.data.find('\0'));
    // Replies with content type 11: param 8 for command 5, param 7 for command 4, otherwise param
    // 4. The size carries result and the data echoes the path.
    PutFt(c, 11, expectParam == 5 ? 8 : expectParam == 4 ? 7 : 4, result, path);
    return path;
}

// A Windows find-data record as servers send it.
inline std::string FindData(uint32_t attr, const std::string& name, uint64_t size = 0,
                            uint64_t time = 0) {
    // Fixed 44-byte part, zero-filled, with little-endian fields: attributes at 0, time low at 20
    // and high at 24, size high at 28 and low at 32. A size of 0x100000002 puts 1 at 28 and 2 at
    // 32.
    std::string r(44, '\0');
    auto le = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) r[at + size_t(i)] = char(v >> (8 * i));
    };
    le(0, attr);
    le(20, uint32_t(time));
    le(24, uint32_t(time >> 32));
    le(28, uint32_t(size >> 32));
    le(32, uint32_t(size));
    r += name;
    r += '\0';
    r += std::string(14, 'x');  // the alternate name field: skipped
    return r;
}

inline std::string ReadFile(const QString& path) {
    QFile f(path);
    // "<missing>" keeps an unreadable file apart from an empty one.
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll().toStdString();
}

struct FtpRig {
    FtpRecorder events;
    ScriptedServer server;
    std::unique_ptr<TestClient> client;
    std::unique_ptr<FtpEngine> engine;
    std::thread loop;
    std::atomic<bool> stop{false};
    std::string loopError;
    QTemporaryDir dir;

    // body runs after the handshake on the server side; secure runs SecureVNC first.
    // plain38 plays a server that shows no sign of UltraVNC (3.8, no SecureVNC).
    explicit FtpRig(std::function<void(ScriptConn&)> body, bool secure = false,
                    const std::string& desktop = "user:0", bool plain38 = false)
        : server([body, secure, desktop, plain38](ScriptConn& c) {
              c.readTimeoutMs = 30000;
              if (plain38) {
                  ServeVersion(c);
                  ServeNoneAndInit(c, true, desktop);
              } else if (secure) {
                  RunSecureVncServer(c);
                  c.readText(12);
                  ServeNoneAndInit(c, true, desktop);
              } else {
                  // 3.6, as UltraVNC servers and x11vnc -ultrafilexfer announce it: the
                  // client answers 3.3 and file transfer is on offer.
                  ServeVersion(c, "RFB 003.006\n");
                  // Security type 1 (None) in the 3.3 form; the client's shared-flag byte must be
                  // 0.
                  c.putU32(1);
                  if (c.getU8() != 0) throw ScriptError("ClientInit is not 0");
                  PutServerInit(c, desktop);
              }
              body(c);
          }) {
        client = std::make_unique<TestClient>(server.port(), 30000);
        RfbConnectOptions o = TestOptions(30000);
        o.secureVnc = secure;
        runHandshake(*client->rfb, o);
        engine = std::make_unique<FtpEngine>(*client->rfb, &events);
        engine->progressIntervalMs = 0;
        // loopError is written by the loop thread, so read it only after shutdown has joined the
        // thread.
        loop =
            std::thread([this] { loopError = runFileTransferLoop(*client->rfb, *engine, stop); });
    }
    ~FtpRig() { shutdown(); }
    // Safe to call twice (the destructor calls it again). The engine is destroyed only after the
    // join, since the loop thread uses it.
    void shutdown() {
        stop = true;
        if (client) client->rfb->close();
        if (loop.joinable()) loop.join();
        engine.reset();
    }
    std::string path(const std::string& name) const {
        return dir.filePath(QString::fromStdString(name)).toStdString();
    }
    QStringList leftovers() const {
        return QDir(dir.path()).entryList({"!UVNC*"}, QDir::AllEntries | QDir::Hidden);
    }
};
