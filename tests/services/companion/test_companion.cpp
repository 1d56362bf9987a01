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
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "rfb/SecureVncServerSide.h"
#include "rfb/TcpSocket.h"
#include "rfb/UltraDSM.h"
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
        // The pointer stands at the origin; its shape extends right and down from there.
        return x < 32 && y < 32;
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
    EXPECT_LT(pointer, 32 * 32);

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

// File transfer with real x11vnc through the companion, as a bare enciphered viewer sends and
// reads it: a download, a file x11vnc cannot open (it leaves out the size's high word, and the
// viewer reads none there), an upload; afterwards an update request still gets its
// update, so both sides are still in step.
TEST_F(Companion, FileTransferWithX11vncStaysInStep) {
    Xvfb x;
    startRepeater();
    startCompanion("31337", x.display, dir / "ClientAuth.pubkey");
    WriteFile(dir / "src.txt", TBytes{'h', 'e', 'l', 'l', 'o'});

    TcpSocket sock;
    sock.host = "127.0.0.1";
    sock.port = viewerPort;
    sock.connect();
    sock.setReadTimeout(30000);
    uint8_t hello[12];
    sock.readExact(hello, 12);
    TBytes block(250, 0);
    std::string id = "ID:31337";
    std::copy(id.begin(), id.end(), block.begin());
    sock.write(block.data(), block.size());
    TUltraDSM dsm;
    dsm.io = &sock;
    dsm.clientauth = admin.privateDer;
    ASSERT_EQ(dsm.securevnc_setup(), "RFB 003.006\n");
    auto take = [&](size_t n) {
        TBytes b;
        dsm.readBytes(b, 0, int(n));
        return b;
    };
    auto u32 = [](const TBytes& b, size_t at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
               b[at + 3];
    };
    const std::string answer = "RFB 003.003\n";
    dsm.write(reinterpret_cast<const uint8_t*>(answer.data()), 0, 12, -1, true);
    ASSERT_EQ(take(4), (TBytes{0, 0, 0, 1}));
    dsm.write(uint8_t(0), -1, true);
    TBytes init = take(24);
    take(u32(init, 20));

    // One file-transfer message, its type doubled by the stream.
    auto ft = [&](uint8_t content, uint8_t param, uint32_t size, const std::string& data,
                  bool highWord = false) {
        TBytes m = {7, content, param, 0};
        for (uint32_t v : {size, uint32_t(data.size())})
            for (int sh = 24; sh >= 0; sh -= 8) m.push_back(uint8_t(v >> sh));
        m.insert(m.end(), data.begin(), data.end());
        if (highWord) m.insert(m.end(), 4, 0);
        dsm.write(m, 7, true);
    };
    // Header of a server file-transfer message: content type, size, and its data.
    struct Ft {
        uint8_t content;
        uint32_t size;
        std::string data;
    };
    // x11vnc sends empty FramebufferUpdates now and then, even unasked; they are passed over.
    auto readFt = [&] {
        TBytes t = take(2);
        while (t == TBytes{0, 0}) {
            TBytes u = take(3);
            EXPECT_EQ(u[1] << 8 | u[2], 0) << "unasked update with rectangles";
            t = take(2);
        }
        EXPECT_EQ(t, (TBytes{7, 7}));
        TBytes h = take(11);  // content type, parameter, padding, size, length
        TBytes d = take(u32(h, 7));
        return Ft{h[0], u32(h, 3), std::string(d.begin(), d.end())};
    };

    ft(7, 3, 0, "");  // permission
    Ft access = readFt();
    EXPECT_EQ(access.content, 14);
    EXPECT_NE(access.size, 0xFFFFFFFFu);

    std::string src = "C:" + (dir / "src.txt").string();
    ft(3, 0, 1, src + std::string(1, '\0'));
    Ft header = readFt();
    EXPECT_EQ(header.content, 4);
    EXPECT_EQ(header.size, 5u);
    EXPECT_EQ(header.data.rfind(src + ",", 0), 0u) << header.data;
    EXPECT_EQ(take(4), (TBytes{0, 0, 0, 0}));  // high word
    ft(4, 0, 0, "");                           // accept
    Ft chunk = readFt();
    EXPECT_EQ(chunk.content, 5);
    if (chunk.size == 0) {
        EXPECT_EQ(chunk.data, "hello");
    }
    Ft eof = readFt();
    EXPECT_EQ(eof.content, 6);

    ft(3, 0, 1, "C:" + (dir / "none.txt").string() + std::string(1, '\0'));
    Ft missing = readFt();
    EXPECT_EQ(missing.content, 4);
    EXPECT_EQ(missing.size, 0xFFFFFFFFu);

    ft(8, 0, 3, "C:" + (dir / "up.txt").string() + ",12/17/2026 01:34" + std::string(1, '\0'),
       true);
    Ft offer = readFt();
    EXPECT_EQ(offer.content, 9);
    EXPECT_NE(offer.size, 0xFFFFFFFFu);
    ft(5, 0, 0, "abc");
    ft(6, 0, 0, "");

    // Type doubled by hand, as the session driver does; full update of 16x16 at (0,0).
    TBytes request = {3, 3, 0, 0, 0, 0, 0, 0, 16, 0, 16};
    dsm.write(request, -1, true);
    // Its FramebufferUpdate comes, perhaps after x11vnc's clipboard or a bell.
    TBytes t = take(2);
    for (int i = 0; i < 8 && t != TBytes{0, 0}; i++) {
        if (t == TBytes{3, 3}) {
            TBytes h = take(7);
            take(u32(h, 3));
        } else {
            EXPECT_EQ(t, (TBytes{2, 2})) << "unexpected server message";
        }
        t = take(2);
    }
    EXPECT_EQ(t, (TBytes{0, 0}));
    sock.close();

    int st = companion->waitExit(30000);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << companion->output();
    std::ifstream up(dir / "up.txt");
    std::string text((std::istreambuf_iterator<char>(up)), {});
    EXPECT_EQ(text, "abc");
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

// The x11vnc processes whose parent is `parent` (other tests may run x11vnc on the same
// display number in namespaces of their own, so the parent is what tells ours).
static std::vector<pid_t> X11vncChildren(pid_t parent) {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        size_t close = line.rfind(')');
        if (line.find("(x11vnc)") == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(pid_t(std::atoi(e.path().filename().c_str())));
    }
    return out;
}

TEST_F(Companion, SigtermWhileWaitingStopsItAndX11vnc) {
    Xvfb x;
    startRepeater();
    startCompanion("55", x.display, dir / "ClientAuth.pubkey");
    std::vector<pid_t> ours;
    for (int i = 0; i < 300 && ours.empty(); i++) {
        ours = X11vncChildren(companion->pid());
        if (ours.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(ours.empty()) << "the companion started no x11vnc";
    int st = companion->terminate();
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << companion->output();
    // The repeater sees the waiting server go.
    EXPECT_FALSE(repeater->waitForLine("closed while waiting").empty()) << repeater->output();
    // Its x11vnc goes with it.
    for (pid_t pid : ours) {
        bool gone = false;
        for (int i = 0; i < 200 && !gone; i++) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            gone = !std::getline(stat, line) || line.find("(x11vnc)") == std::string::npos ||
                   line.find(") Z ") != std::string::npos;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(gone) << "x11vnc " << pid << " outlived the companion";
    }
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
