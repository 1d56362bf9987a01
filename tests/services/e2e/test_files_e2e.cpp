// File transfer by number, every part a real process: the user side runs `pelorin share` (our
// companion serving x11vnc on an Xvfb screen), our directory service hands out our repeater on
// its fixed ports, and the admin side runs `pelorin files --id NUMBER ...` through SecureVNC.
// A file goes up, the folder is listed, a file comes down, each byte for byte; each session
// ends the user side cleanly. The fixed repeater ports need a network of the test's own: the
// case runs this program again inside `unshare -rn`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "services/directory/DirTestSupport.h"
#include "support/ServiceProcess.h"
#include "support/XvfbScreen.h"

namespace {

namespace fs = std::filesystem;

struct CliResult {
    int exitCode = -1;
    std::string out, err;
};

std::string Pelorin() {
    return std::string(PELORIN_BINARY_DIR) + "/src/pelorin";
}

CliResult RunPelorin(const QStringList& args) {
    QProcess p;
    p.start(QString::fromStdString(Pelorin()), args);
    CliResult r;
    if (!p.waitForFinished(180000)) {
        p.kill();
        p.waitForFinished();
        r.err = "pelorin did not finish";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Spill(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Several chunks' worth: a stretch that compresses, every byte value, and noise that does not.
std::string Content(uint32_t seed, size_t noise) {
    std::string s(70000, 'z');
    for (int i = 0; i < 256; i++) s += char(i);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < noise; i++) s += char(rng() & 0xFF);
    return s;
}

struct Screen : XvfbScreen {
    Screen() : XvfbScreen(320, 200) {}
};

// Inside the namespace: repeater and directory, a home of the test's own (the user side's
// x11vnc serves files below it), a screen to share.
class FilesById : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InOwnNetwork()) return;
        home = dirtest::makeTempDir("files-e2e");
        fs::create_directories(home + "/run");
        chmod((home + "/run").c_str(), 0700);
        fs::create_directories(home + "/dir");
        fs::create_directories(home + "/admin");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
        const std::string companionDir = fs::path(ServiceBinary("pelorin-companion")).parent_path();
        setenv("PATH", (companionDir + ":" + std::getenv("PATH")).c_str(), 1);

        repeater = std::make_unique<ServiceProcess>(
            std::vector<std::string>{ServiceBinary("pelorin-repeater"), "-v"});
        ASSERT_NE(repeater->waitForLine("servers on").find("servers on 0.0.0.0:5500"),
                  std::string::npos)
            << repeater->output();
        directory = std::make_unique<dirtest::Service>(
            home + "/dir", std::vector<std::string>{"--repeater", "127.0.0.1"});
        dirKey = home + "/dir/directory-pub.pem";
        ASSERT_TRUE(fs::exists(dirKey));
    }
    void TearDown() override {
        if (!InOwnNetwork()) return;
        if (share) share->terminate();
        if (repeater) repeater->terminate();
        if (directory) directory->stop();
        share.reset();
        repeater.reset();
        directory.reset();
        fs::remove_all(home);
    }
    // `pelorin share` for display; the number it prints.
    std::string startShare(const std::string& display) {
        if (share) share->terminate();
        setenv("DISPLAY", display.c_str(), 1);
        std::vector<std::string> argv = {Pelorin(), "share"};
        for (const QString& a : dirArgs()) argv.push_back(a.toStdString());
        share = std::make_unique<ServiceProcess>(argv);
        const std::regex number("(^|\n)([0-9]{9})\n");
        std::smatch m;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            std::string out = share->output();
            if (std::regex_search(out, m, number)) return m[2];
            if (!share->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no number from pelorin share:\n" << share->output();
        return "";
    }
    QStringList dirArgs() const {
        return {"--directory",     QString("127.0.0.1:%1").arg(directory->port()),
                "--directory-key", QString::fromStdString(dirKey),
                "--timeout",       "60"};
    }
    // One file command by number against a fresh share; the user side must end cleanly with
    // the session.
    CliResult files(const std::string& display, const QStringList& command) {
        const std::string number = startShare(display);
        if (number.empty()) return {};
        CliResult r = RunPelorin(QStringList{"files", "--id", QString::fromStdString(number)} +
                                 command + dirArgs());
        EXPECT_EQ(r.exitCode, 0) << command.join(' ').toStdString() << ": " << r.err << "\nshare:\n"
                                 << share->output() << "\nrepeater:\n"
                                 << repeater->output();
        int st = share->waitExit(60000);
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n"
                                                                       << share->output();
        EXPECT_NE(repeater->output().find(number), std::string::npos) << repeater->output();
        return r;
    }

    std::string home, dirKey;
    std::unique_ptr<ServiceProcess> repeater, share;
    std::unique_ptr<dirtest::Service> directory;
};

TEST_F(FilesById, PutListAndGetThroughTheCompanionByteForByte) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    Screen x;
    const std::string up = Content(1, 150000), down = Content(2, 90001);
    Spill(home + "/admin/up.bin", up);
    Spill(home + "/down.bin", down);

    // Up: relative remote paths are below the user's home, where x11vnc serves from.
    files(x.display, {"put", QString::fromStdString(home + "/admin/up.bin"), "arrived.bin"});
    EXPECT_TRUE(Slurp(home + "/arrived.bin") == up) << Slurp(home + "/arrived.bin").size();
    EXPECT_TRUE(fs::exists(home + "/admin/up.bin"));

    // The listing shows both files with their sizes.
    CliResult ls = files(x.display, {"ls"});
    EXPECT_TRUE(std::regex_search(
        ls.out, std::regex("(^|\n)- +" + std::to_string(up.size()) + " .* arrived\\.bin\n")))
        << ls.out;
    EXPECT_TRUE(std::regex_search(
        ls.out, std::regex("(^|\n)- +" + std::to_string(down.size()) + " .* down\\.bin\n")))
        << ls.out;

    // Down, into a local folder: the name is kept, and nothing temporary is left beside it.
    files(x.display, {"get", "down.bin", QString::fromStdString(home + "/admin")});
    EXPECT_TRUE(Slurp(home + "/admin/down.bin") == down) << Slurp(home + "/admin/down.bin").size();
    for (const auto& e : fs::directory_iterator(home + "/admin"))
        EXPECT_EQ(e.path().filename().string().rfind("!UVNCPFT-", 0), std::string::npos)
            << e.path();
    EXPECT_TRUE(Slurp(home + "/down.bin") == down);
}

}  // namespace
