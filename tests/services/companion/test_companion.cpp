// pelorin-companion as a user side runs it: real x11vnc on Xvfb showing a known picture, our
// pelorin-repeater, and our CLI as the admin side (`snapshot` and `probe` with the repeater
// number, SecureVNC and the admin's private key). The framebuffer must equal the X screen
// pixel for pixel; a wrong admin key must fail; without a usable key the companion must not
// start at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <memory>

#include "rfb/SecureVncServerSide.h"
#include "services/companion/XScreen.h"
#include "support/ServiceProcess.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 320, kH = 200;

struct CliRun {
    int exitCode = -1;
    std::string out, err;
};

CliRun pelorin(const QStringList& args) {
    QProcess p;
    p.start(QString(PELORIN_BINARY_DIR) + "/src/pelorin", args);
    CliRun r;
    if (!p.waitForFinished(120000)) {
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

// Xvfb on a display it picks itself (-displayfd), stopped with the object.
class Xvfb {
public:
    Xvfb() {
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(p[1], 3);
            int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0",
                   (std::to_string(kW) + "x" + std::to_string(kH) + "x24").c_str(), "-noreset",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(p[1]);
        std::string num;
        char c;
        while (read(p[0], &c, 1) == 1 && c != '\n') num += c;
        close(p[0]);
        if (num.empty()) throw std::runtime_error("Xvfb did not start");
        display = ":" + num;
    }
    ~Xvfb() {
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    std::string display;

private:
    pid_t pid_ = -1;
};

void WriteFile(const fs::path& p, const TBytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class Companion : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("pelorin-companion-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        admin = GenerateRsaKey2048();
        WriteFile(dir / "ClientAuth.pkey", admin.privateDer);
        WriteFile(dir / "ClientAuth.pubkey", admin.publicDer);
    }
    void TearDown() override {
        for (auto* p : {companion.get(), repeater.get()})
            if (p) p->terminate();
        companion.reset();
        repeater.reset();
        fs::remove_all(dir);
    }
    void startRepeater() {
        repeater = std::make_unique<ServiceProcess>(
            std::vector<std::string>{ServiceBinary("pelorin-repeater"), "--listen", "127.0.0.1",
                                     "--viewer-port", "0", "--server-port", "0", "-v"});
        std::string line = repeater->waitForLine("servers on");
        ASSERT_FALSE(line.empty()) << repeater->output();
        viewerPort = PortAfter(line, "viewers on 127.0.0.1:");
        serverPort = PortAfter(line, "servers on 127.0.0.1:");
    }
    void startCompanion(const std::string& id, const std::string& display, const fs::path& key) {
        companion = std::make_unique<ServiceProcess>(
            std::vector<std::string>{ServiceBinary("pelorin-companion"), "--id", id, "--repeater",
                                     "127.0.0.1:" + std::to_string(serverPort), "--client-key",
                                     key.string(), "--display", display});
        // It has dialled and waits once the repeater has its number.
        ASSERT_FALSE(repeater->waitForLine("waits for number " + id, 60000).empty())
            << companion->output() << repeater->output();
    }
    QStringList adminArgs(const std::string& id, const fs::path& key) {
        return {"--repeater-id",
                QString::fromStdString(id),
                "--securevnc",
                "--client-key",
                QString::fromStdString(key.string()),
                "--timeout",
                "60"};
    }
    QString viewerAddr() const { return QString("127.0.0.1:%1").arg(viewerPort); }

    fs::path dir;
    SecureVncRsaKey admin;
    std::unique_ptr<ServiceProcess> repeater, companion;
    int viewerPort = 0, serverPort = 0;
};

TEST_F(Companion, SnapshotThroughRepeaterEqualsTheXScreen) {
    Xvfb x;
    std::vector<uint32_t> screen = PaintAndRead(x.display, kW, kH);
    startRepeater();
    startCompanion("123456789", x.display, dir / "ClientAuth.pubkey");

    fs::path png = dir / "shot.png";
    CliRun r = pelorin(QStringList{"snapshot", viewerAddr(), QString::fromStdString(png.string())} +
                       adminArgs("123456789", dir / "ClientAuth.pkey"));
    ASSERT_EQ(r.exitCode, 0) << r.err << companion->output();
    QImage img(QString::fromStdString(png.string()));
    ASSERT_EQ(img.width(), kW);
    ASSERT_EQ(img.height(), kH);
    // x11vnc draws the pointer into the picture it serves (the viewer asks for no cursor
    // shapes); the X screen does not hold it. Everything outside the pointer's box must match.
    auto inPointerBox = [](int x, int y) {
        // Generous: the arrow extends right and down, the root window's X shape both ways.
        return x >= kW / 2 - 32 && x < kW / 2 + 32 && y >= kH / 2 - 32 && y < kH / 2 + 32;
    };
    int wrong = 0, pointer = 0;
    std::string first;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            uint32_t got = img.pixel(x, y) & 0xFFFFFF, want = screen[size_t(y) * kW + size_t(x)];
            if (got == want) continue;
            if (inPointerBox(x, y)) {
                pointer++;
                continue;
            }
            if (wrong++ == 0)
                first = "(" + std::to_string(x) + "," + std::to_string(y) + "): got " +
                        std::to_string(got) + ", want " + std::to_string(want);
        }
    EXPECT_EQ(wrong, 0) << "first difference at " << first;
    EXPECT_LT(pointer, 64 * 64);

    // The session ended with the viewer: the companion exits by itself, cleanly.
    int st = companion->waitExit(30000);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << companion->output();
    EXPECT_NE(companion->output().find("admin authenticated"), std::string::npos);
}

TEST_F(Companion, ProbeShowsTheSecureSessionToX11vnc) {
    Xvfb x;
    startRepeater();
    startCompanion("42", x.display, dir / "ClientAuth.pubkey");
    CliRun r =
        pelorin(QStringList{"probe", viewerAddr()} + adminArgs("42", dir / "ClientAuth.pkey"));
    ASSERT_EQ(r.exitCode, 0) << r.err << companion->output();
    EXPECT_NE(r.out.find("SecureVNC: 1.2 RSA2048+AES256"), std::string::npos) << r.out;
    // x11vnc with UltraVNC file transfer announces 3.6, answered with 3.3.
    EXPECT_NE(r.out.find("Protocol version: 3.3 (server 3.6)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Framebuffer: 320x200"), std::string::npos) << r.out;
}

TEST_F(Companion, WrongAdminKeyFailsAndTheCompanionEnds) {
    Xvfb x;
    startRepeater();
    startCompanion("777", x.display, dir / "ClientAuth.pubkey");
    SecureVncRsaKey other = GenerateRsaKey2048();
    WriteFile(dir / "other.pkey", other.privateDer);
    CliRun r = pelorin(
        QStringList{"snapshot", viewerAddr(), QString::fromStdString((dir / "no.png").string())} +
        adminArgs("777", dir / "other.pkey"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("VNC connection failed!"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "no.png"));
    int st = companion->waitExit(30000);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1) << companion->output();
    EXPECT_NE(companion->output().find("client signature does not verify"), std::string::npos)
        << companion->output();
}

TEST_F(Companion, SigtermWhileWaitingStopsItAndX11vnc) {
    Xvfb x;
    startRepeater();
    startCompanion("55", x.display, dir / "ClientAuth.pubkey");
    int st = companion->terminate();
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << companion->output();
    // The repeater sees the waiting server go.
    EXPECT_FALSE(repeater->waitForLine("closed while waiting").empty()) << repeater->output();
    // No x11vnc of ours is left: its parent was the companion, now gone.
    std::string ps;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        if (line.find("(x11vnc)") == std::string::npos) continue;
        std::ifstream cmd(e.path() / "cmdline");
        std::string c((std::istreambuf_iterator<char>(cmd)), {});
        if (c.find(x.display) != std::string::npos) ps += c + "\n";
    }
    EXPECT_EQ(ps, "");
}

TEST_F(Companion, RefusesToStartWithoutAUsableAdminKey) {
    WriteFile(dir / "garbage", TBytes{1, 2, 3, 4, 5});
    WriteFile(dir / "empty", TBytes{});
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    } cases[] = {
        {"no key option",
         {"--id", "1", "--repeater", "127.0.0.1:1", "--display", ":99"},
         1,
         "--client-key is required"},
        {"missing file",
         {"--id", "1", "--repeater", "127.0.0.1:1", "--client-key", (dir / "none").string(),
          "--display", ":99"},
         1,
         "not serving without client authentication"},
        {"garbage",
         {"--id", "1", "--repeater", "127.0.0.1:1", "--client-key", (dir / "garbage").string(),
          "--display", ":99"},
         1,
         "not serving without client authentication"},
        {"empty file",
         {"--id", "1", "--repeater", "127.0.0.1:1", "--client-key", (dir / "empty").string(),
          "--display", ":99"},
         1,
         "not serving without client authentication"},
        {"the private key instead",
         {"--id", "1", "--repeater", "127.0.0.1:1", "--client-key",
          (dir / "ClientAuth.pkey").string(), "--display", ":99"},
         1,
         "not serving without client authentication"},
        {"number with letters",
         {"--id", "12a", "--repeater", "127.0.0.1:1", "--client-key",
          (dir / "ClientAuth.pubkey").string()},
         2,
         "--id needs"},
        {"repeater with a shell word",
         {"--id", "1", "--repeater", "host;rm -rf x", "--client-key",
          (dir / "ClientAuth.pubkey").string()},
         2,
         "--repeater needs"},
        {"port out of range",
         {"--id", "1", "--repeater", "host:70000", "--client-key",
          (dir / "ClientAuth.pubkey").string()},
         2,
         "--repeater needs"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {ServiceBinary("pelorin-companion")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ServiceProcess p(argv);
        int st = p.waitExit(60000);
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == c.exitCode)
            << c.what << ": " << p.output();
        EXPECT_NE(p.output().find(c.says), std::string::npos) << c.what << ": " << p.output();
        EXPECT_EQ(p.output().find("x11vnc"), std::string::npos) << c.what << ": " << p.output();
    }
}

}  // namespace
