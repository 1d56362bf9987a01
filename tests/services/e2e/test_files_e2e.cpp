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
#include "services/e2e/ByIdFixture.h"
#include "support/ServiceProcess.h"
#include "support/XvfbScreen.h"

namespace {

namespace fs = std::filesystem;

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

// The user side's x11vnc serves files below the test's home.
class FilesById : public ByIdFixture {
protected:
    FilesById() : ByIdFixture("files-e2e") {}
    void SetUp() override {
        ByIdFixture::SetUp();
        if (InOwnNetwork()) fs::create_directories(home + "/admin");
    }
    QStringList dirArgs() const { return ByIdFixture::dirArgs(dirKey); }
    // One file command by number against a fresh share; the user side must end cleanly with
    // the session.
    CliRun files(const std::string& display, const QStringList& command) {
        const std::string number = startShare(display);
        if (number.empty()) return {};
        CliRun r = RunPelorin(QStringList{"files", "--id", QString::fromStdString(number)} +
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
    CliRun ls = files(x.display, {"ls"});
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
