// The whole path by number from installed files only: this build goes through
// `cmake --install --prefix /usr` into a root of the test's own (DESTDIR); the directory service
// runs as its installed systemd unit starts it, the repeater is the installed one, the user side
// is the installed `pelorin share` (which must find the installed companion beside itself, the
// build tree is nowhere on its way) and the admin side the installed `pelorin snapshot --id`.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/companion/XScreen.h"
#include "services/e2e/ByIdFixture.h"

namespace {

namespace fs = std::filesystem;
constexpr int kW = 256, kH = 160;

// The words of a unit's ExecStart= line.
std::vector<std::string> ExecStartOf(const std::string& unitFile) {
    std::ifstream f(unitFile);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("ExecStart=", 0) != 0) continue;
        std::istringstream words(line.substr(10));
        std::vector<std::string> argv;
        for (std::string w; words >> w;) argv.push_back(w);
        return argv;
    }
    return {};
}

class Installed : public ByIdFixture {
protected:
    Installed() : ByIdFixture("installed") {}
    void SetUp() override {
        if (!InOwnNetwork()) return;
        root_ = dirtest::makeTempDir("root");
        QProcess install;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DESTDIR", QString::fromStdString(root_));
        install.setProcessEnvironment(env);
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(PELORIN_CMAKE_COMMAND, {"--install", PELORIN_BINARY_DIR, "--prefix", "/usr"});
        ASSERT_TRUE(install.waitForFinished(300000));
        ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

        // The directory starts as its unit says, its state folder moved into the test's home.
        const std::vector<std::string> exec =
            ExecStartOf(root_ + "/lib/systemd/system/pelorin-directory.service");
        ASSERT_GE(exec.size(), 1u);
        ASSERT_EQ(fs::path(exec[0]).parent_path(), "/usr/bin");
        bin = root_ + "/usr/bin";
        for (size_t i = 1; i < exec.size(); i++) {
            if (exec[i].front() == '$') continue;  // the options file's variable: empty
            unitOptions_.push_back(exec[i] == "/var/lib/pelorin-directory" ? "" : exec[i]);
        }
        ByIdFixture::SetUp();
    }
    void TearDown() override {
        ByIdFixture::TearDown();
        if (!root_.empty()) fs::remove_all(root_);
    }
    std::vector<std::string> directoryOptions() const override {
        std::vector<std::string> o = unitOptions_;
        for (auto& a : o) {
            if (a.empty()) a = home + "/dir";
            // %d: the folder of the unit's credentials, where systemd puts the pairing key.
            if (a.rfind("%d/", 0) == 0) a = home + a.substr(2);
        }
        return o;
    }
    // The unit loads the pairing key the package made; the fixture writes it where %d points.
    bool pairing() const override { return true; }

    std::string root_;
    std::vector<std::string> unitOptions_;
};

TEST_F(Installed, SnapshotByNumberFromTheInstalledFilesEqualsTheUsersScreen) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    XvfbScreen x(kW, kH);
    std::vector<uint32_t> screen = PaintAndRead(x.display, kW, kH);
    const std::string number = startShare(x.display, {"-v"});
    ASSERT_FALSE(number.empty());

    const std::string png = home + "/shot.png";
    CliRun r = RunPelorin(QStringList{"snapshot", "--id", QString::fromStdString(number),
                                      QString::fromStdString(png), "--color", "C24bit"} +
                              dirArgs(dirKey),
                          180000, bin + "/pelorin");
    ASSERT_EQ(r.exitCode, 0) << r.err << "\nshare:\n"
                             << share->output() << "\nrepeater:\n"
                             << repeater->output();
    ExpectScreenOutsideThePointer(QImage(QString::fromStdString(png)), screen, kW, kH);
    expectShareEnds();
    // The desktop was served by the installed companion.
    EXPECT_NE(share->output().find("server start: " + bin + "/pelorin-companion"),
              std::string::npos)
        << share->output();
}

}  // namespace
