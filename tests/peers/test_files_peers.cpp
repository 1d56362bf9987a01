// File transfer against real servers: the files command as a user runs it (libvncserver's
// file transfer in our test server, x11vnc -ultrafilexfer, and the test server behind a
// SecureVNC front), each with a scratch home folder, results compared byte for byte.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <random>

#include "ftp/FtpEngine.h"
#include "ftp/FtpHeadless.h"
#include "peers/PeerServers.h"
#include "peers/SecureVncProxy.h"
#include "support/PelorinCli.h"
#include "support/RfbTestClient.h"

namespace fs = std::filesystem;

namespace {

// Set by a test whose server speaks SecureVNC.
QStringList gExtra;

CliRun Files(int port, const QStringList& args) {
    QStringList all = {"files", QString("127.0.0.1:%1").arg(port)};
    all += args;
    all += {"--timeout", "60"};
    all += gExtra;
    return RunPelorin(all);
}

std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Spit(const fs::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
}

std::string Random(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(g());
    return s;
}

// Files of every size class, with a UTF-8 and a Latin-1 name among them.
const std::vector<std::pair<std::string, std::string>>& Samples() {
    static const std::vector<std::pair<std::string, std::string>> s = {
        {"empty.txt", ""},
        {"small.txt", "hello, files\n"},
        {"text.log",
         [] {
             std::string t;
             while (t.size() < 300000) t += "line " + std::to_string(t.size()) + " of a log\n";
             return t;
         }()},
        {"noise.bin", Random(200000, 5)},
        {"caf\xC3\xA9 utf8.txt", "utf-8 name"},
        {"caf\xE9 latin1.txt", "latin-1 name"},
    };
    return s;
}

// What a user types for a name: UTF-8; the Latin-1 file shows as its code-page decoding.
std::string Typed(const std::string& raw) {
    return raw == "caf\xE9 latin1.txt" ? "caf\xC3\xA9 latin1.txt" : raw;
}

TestVncServerOptions FileServer(const std::string& home, bool fileTransfer = true) {
    TestVncServerOptions o;
    o.protocolMinor = fileTransfer ? 6 : 8;  // 3.6 as x11vnc -ultrafilexfer announces it
    o.fileTransfer = fileTransfer;
    o.home = home;
    return o;
}

// The whole round of commands against one server whose home folder is home.
void ExerciseServer(int port, const fs::path& home) {
    for (auto& [name, data] : Samples()) Spit(home / name, data);
    fs::create_directories(home / "sub");
    QTemporaryDir local;
    fs::path here = local.path().toStdString();

    CliRun ls = Files(port, {"ls"});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    for (auto& [name, data] : Samples())
        EXPECT_NE(ls.out.find(" " + Typed(name) + "\n"), std::string::npos) << name << "\n"
                                                                            << ls.out;
    EXPECT_NE(ls.out.find("d              - "), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(" 300"), std::string::npos);

    // Download and upload of every sample, compared byte for byte.
    ASSERT_EQ(Files(port, {"mkdir", "up"}).exitCode, 0);
    for (auto& [name, data] : Samples()) {
        QString typed = QString::fromStdString(Typed(name));
        CliRun get = Files(port, {"get", typed, QString::fromStdString((here / "x").string())});
        ASSERT_EQ(get.exitCode, 0) << name << ": " << get.err;
        EXPECT_EQ(Slurp(here / "x"), data) << name;
        CliRun put =
            Files(port, {"put", QString::fromStdString((here / "x").string()), "up/" + typed});
        ASSERT_EQ(put.exitCode, 0) << name << ": " << put.err;
        // Neither desktop name looks like Unix: names go out in the system code page.
        std::string stored = name == "caf\xC3\xA9 utf8.txt" ? "caf\xE9 utf8.txt" : name;
        EXPECT_EQ(Slurp(home / "up" / stored), data) << name;
    }
    for (auto& e : fs::directory_iterator(here))
        EXPECT_EQ(e.path().filename().string().rfind("!UVNC", 0), std::string::npos);

    // Commands, each with success and failure.
    EXPECT_EQ(Files(port, {"mkdir", "made"}).exitCode, 0);
    EXPECT_TRUE(fs::is_directory(home / "made"));
    CliRun badDir = Files(port, {"mkdir", "C:/no/such/parent/x"});
    EXPECT_EQ(badDir.exitCode, 1);
    EXPECT_NE(badDir.err.find("ERROR Could not Create Directory on Remote Machine"),
              std::string::npos)
        << badDir.err;

    EXPECT_EQ(Files(port, {"mv", "small.txt", "renamed.txt"}).exitCode, 0);
    EXPECT_EQ(Slurp(home / "renamed.txt"), "hello, files\n");
    EXPECT_FALSE(fs::exists(home / "small.txt"));
    CliRun badMv = Files(port, {"mv", "renamed.txt", "C:/no/such/parent/y"});
    EXPECT_EQ(badMv.exitCode, 1);
    EXPECT_NE(badMv.err.find("ERROR Could not Rename File On Remote Machine"), std::string::npos)
        << badMv.err;
    CliRun missing =
        Files(port, {"get", "nothing-here", QString::fromStdString((here / "n").string())});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_FALSE(fs::exists(here / "n"));

    EXPECT_EQ(Files(port, {"rm", "renamed.txt"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(home / "renamed.txt"));
    Spit(home / "sub" / "keep.txt", "x");
    CliRun badRm = Files(port, {"rm", "sub"});  // not empty
    EXPECT_EQ(badRm.exitCode, 1);
    EXPECT_NE(badRm.err.find("ERROR Could not Delete File On Remote Machine"), std::string::npos)
        << badRm.err;

    // A folder goes up as a zip archive under the folder marker; these servers store it as it
    // is (they do not unpack), so it is renamed to what it is and the user is told.
    fs::create_directories(here / "docs" / "inner");
    Spit(here / "docs" / "a.txt", "alpha");
    Spit(here / "docs" / "inner" / "b.bin", Random(50000, 9));
    CliRun putDir = Files(port, {"put", QString::fromStdString((here / "docs").string()), "made"});
    ASSERT_EQ(putDir.exitCode, 0) << putDir.err;
    EXPECT_NE(putDir.err.find("the folder arrived as the archive docs.zip"), std::string::npos)
        << putDir.err;
    ASSERT_TRUE(fs::exists(home / "made" / "docs.zip"));
    EXPECT_FALSE(fs::exists(home / "made" / "!UVNCDIR-docs.zip"));
    QProcess unzip;
    unzip.start("unzip", {"-q", QString::fromStdString((home / "made" / "docs.zip").string()), "-d",
                          QString::fromStdString((here / "check").string())});
    ASSERT_TRUE(unzip.waitForFinished(60000));
    EXPECT_EQ(Slurp(here / "check" / "a.txt"), "alpha");
    EXPECT_EQ(Slurp(here / "check" / "inner" / "b.bin"), Slurp(here / "docs" / "inner" / "b.bin"));
    // Asked for a folder, these servers answer "not available" (they do not pack folders): it
    // is fetched file by file, subfolders and empty folders included.
    fs::create_directories(home / "sub" / "deep" / "empty");
    const std::string deep = Random(70000, 13);
    Spit(home / "sub" / "deep" / "d.bin", deep);
    CliRun getDir =
        Files(port, {"get", "sub", QString::fromStdString((here / "subcopy").string())});
    EXPECT_EQ(getDir.exitCode, 0) << getDir.err;
    EXPECT_EQ(Slurp(here / "subcopy" / "keep.txt"), "x");
    EXPECT_EQ(Slurp(here / "subcopy" / "deep" / "d.bin"), deep);
    EXPECT_TRUE(fs::is_directory(here / "subcopy" / "deep" / "empty"));
    for (auto& e : fs::directory_iterator(here))
        EXPECT_EQ(e.path().filename().string().rfind("!UVNC", 0), std::string::npos);
    // A folder that is not there still fails cleanly.
    CliRun getNone =
        Files(port, {"get", "sub/nothing", QString::fromStdString((here / "none").string())});
    EXPECT_EQ(getNone.exitCode, 1);
    EXPECT_FALSE(fs::exists(here / "none"));
}

// The engine on its own connection, as the window uses it, with its receive loop.
struct EngineSession {
    TestClient client;
    FtpEngine engine;
    std::atomic<bool> stop{false};
    std::thread loop;
    EngineSession(int port, FtpEvents* events)
        : client(port, 60000),
          engine((runHandshake(*client.rfb, TestOptions(60000)), *client.rfb), events) {
        engine.progressIntervalMs = 0;
        loop = std::thread([this] { runFileTransferLoop(*client.rfb, engine, stop); });
    }
    ~EngineSession() {
        stop = true;
        client.rfb->close();
        loop.join();
    }
};

bool waitFor(const std::function<bool()>& f) {
    for (int i = 0; i < 6000 && !f(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return f();
}

fs::path MakeHome(QTemporaryDir& d) {
    return fs::path(d.path().toStdString());
}

}  // namespace

TEST(FilesPeers, LibVncServerTestServer) {
    QTemporaryDir homeDir;
    auto server = StartTestVncServer(FileServer(homeDir.path().toStdString()));
    ExerciseServer(server->port(), MakeHome(homeDir));
}

TEST(FilesPeers, X11vncUltraFileTransfer) {
    QTemporaryDir homeDir;
    auto server = StartX11vnc([&] {
        X11vncOptions o;
        o.home = homeDir.path().toStdString();
        return o;
    }());
    ExerciseServer(server->port(), MakeHome(homeDir));
}

TEST(FilesPeers, TestServerThroughSecureVnc) {
    QTemporaryDir homeDir;
    auto server = StartTestVncServer(FileServer(homeDir.path().toStdString()));
    SecureVncProxy proxy("127.0.0.1", server->port());
    gExtra = {"--securevnc"};
    ExerciseServer(proxy.port(), MakeHome(homeDir));
    gExtra.clear();
    EXPECT_EQ(proxy.failure(), "");
}

// TigerVNC ends a session on a message type it does not know: a server that showed no sign of
// UltraVNC file transfer is sent none, and the command says why.
TEST(FilesPeers, ServerWithoutFileTransferIsAskedNothing) {
    auto tiger = StartXvnc({});
    CliRun ls = Files(tiger->port(), {"ls"});
    EXPECT_EQ(ls.exitCode, 1);
    EXPECT_EQ(ls.err, "The server does not offer file transfer.\n");
    QTemporaryDir homeDir;
    auto plain = StartTestVncServer(FileServer(homeDir.path().toStdString(), false));
    ls = Files(plain->port(), {"ls"});
    EXPECT_EQ(ls.exitCode, 1);
    EXPECT_EQ(ls.err, "The server does not offer file transfer.\n");
}

// Stop in both directions against the real server, through the engine as the window uses it:
// nothing under the final name, the history says it failed.
TEST(FilesPeers, StopInBothDirections) {
    QTemporaryDir homeDir;
    fs::path home = MakeHome(homeDir);
    Spit(home / "big.bin", Random(64u << 20, 11));
    auto server = StartTestVncServer(FileServer(homeDir.path().toStdString()));
    struct Rec : FtpEvents {
        std::atomic<int> ended{0};
        std::atomic<bool> ok{true};
        std::mutex m;
        std::vector<std::string> history_;
        void progress(int) override { progress_++; }
        std::atomic<int> progress_{0};
        void history(const std::string& t) override {
            std::lock_guard<std::mutex> g(m);
            history_.push_back(t);
        }
        void transferEnded(bool, bool o) override {
            ok = o;
            ended++;
        }
    } rec;
    EngineSession session(server->port(), &rec);
    FtpEngine& engine = session.engine;
    QTemporaryDir local;
    fs::path target = fs::path(local.path().toStdString()) / "big.bin";
    ASSERT_TRUE(engine.requestRemoteFile("big.bin", target.string()));
    ASSERT_TRUE(waitFor([&] { return rec.progress_ > 1 || rec.ended > 0; }));
    engine.abort();
    ASSERT_TRUE(waitFor([&] { return rec.ended == 1; }));
    EXPECT_FALSE(rec.ok);
    EXPECT_TRUE(engine.receiveFailed());
    EXPECT_TRUE(fs::is_empty(target.parent_path()));

    engine.slowSend = [] { return true; };
    rec.progress_ = 0;
    ASSERT_TRUE(engine.offerLocalFile((home / "big.bin").string(), "C:" + home.string() + "/up-"));
    ASSERT_TRUE(waitFor([&] { return rec.progress_ > 1 || rec.ended > 1; }));
    engine.abort();
    ASSERT_TRUE(waitFor([&] { return rec.ended == 2; }));
    EXPECT_FALSE(rec.ok);
    EXPECT_TRUE(engine.sendFailed());
    {
        std::lock_guard<std::mutex> g(rec.m);
        bool said = false;
        for (auto& h : rec.history_) said = said || h.rfind(" > Error - File: <", 0) == 0;
        EXPECT_TRUE(said);
    }
    // The session is still usable after both stops.
    std::string small = (home / "small.bin").string();
    Spit(small, "after the stops");
    fs::path again = fs::path(local.path().toStdString()) / "small.bin";
    ASSERT_TRUE(engine.requestRemoteFile("small.bin", again.string()));
    ASSERT_TRUE(waitFor([&] { return rec.ended == 3; }));
    EXPECT_TRUE(rec.ok);
    EXPECT_EQ(Slurp(again), "after the stops");
}

// x11vnc writes an offered file straight under the name it is given, so a Stop used to leave
// the first megabytes of the new file in place of a complete older one. The data now goes to a
// part name that takes the real name only when complete; a Stop removes the part.
TEST(FilesPeers, X11vncStoppedUploadKeepsTheEarlierFile) {
    QTemporaryDir homeDir;
    fs::path home = MakeHome(homeDir);
    auto server = StartX11vnc([&] {
        X11vncOptions o;
        o.home = homeDir.path().toStdString();
        return o;
    }());
    QTemporaryDir local;
    fs::path here = local.path().toStdString();
    const std::string earlier = Random(300000, 21);
    Spit(here / "report.bin", earlier);
    // The first copy goes up whole.
    CliRun put =
        Files(server->port(),
              {"put", QString::fromStdString((here / "report.bin").string()), "report.bin"});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    ASSERT_EQ(Slurp(home / "report.bin"), earlier);

    // A bigger version of it, stopped midway.
    Spit(here / "report.bin", Random(64u << 20, 22));
    struct Rec : FtpEvents {
        std::atomic<int> ended{0}, progress_{0};
        void progress(int) override { progress_++; }
        void transferEnded(bool, bool) override { ended++; }
    } rec;
    EngineSession session(server->port(), &rec);
    FtpEngine& engine = session.engine;
    engine.slowSend = [] { return true; };
    ASSERT_TRUE(engine.offerLocalFile((here / "report.bin").string(), ""));
    ASSERT_TRUE(waitFor([&] { return rec.progress_ > 20 || rec.ended > 0; }));
    engine.abort();
    ASSERT_TRUE(waitFor([&] { return rec.ended == 1; }));
    EXPECT_TRUE(engine.sendFailed());
    EXPECT_EQ(Slurp(home / "report.bin"), earlier);
    // The part is removed once the server has closed it.
    EXPECT_TRUE(waitFor([&] { return !fs::exists(home / "!UVNCPFT-report.bin"); }));
}
