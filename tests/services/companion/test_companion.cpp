// pelorin-companion as a user side runs it: real x11vnc on Xvfb showing a known picture, our
// pelorin-repeater, and our CLI as the admin side (`snapshot` and `probe` with the repeater
// number, SecureVNC and the admin's private key). The framebuffer must equal the X screen
// pixel for pixel; a wrong admin key must fail; without a usable key the companion must not
// start at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QProcess>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "rfb/SecureVncServerSide.h"
#include "rfb/SecureVncStream.h"
#include "rfb/TcpSocket.h"
#include "services/companion/XScreen.h"
#include "support/PelorinCli.h"
#include "support/ServiceProcess.h"
#include "support/XvfbScreen.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 320, kH = 200;

struct Xvfb : XvfbScreen {
    Xvfb() : XvfbScreen(kW, kH) {}
};

void WriteFile(const fs::path& p, const Bytes& b) {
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
        admin = generateRsaKey2048();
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
        repeater = std::make_unique<ServiceProcess>(std::vector<std::string>{
            ServiceBinary("pelorin-repeater"), "--listen", "127.0.0.1", "--viewer-port", "0",
            "--server-port", "0", "-v", "--accept-plain-id"});
        std::string line = repeater->waitForLine("servers on");
        ASSERT_FALSE(line.empty()) << repeater->output();
        viewerPort = PortAfter(line, "viewers on 127.0.0.1:");
        serverPort = PortAfter(line, "servers on 127.0.0.1:");
    }
    void startCompanion(const std::string& id, const std::string& display, const fs::path& key,
                        const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv{ServiceBinary("pelorin-companion"),
                                      "--id",
                                      id,
                                      "--repeater",
                                      "127.0.0.1:" + std::to_string(serverPort),
                                      "--client-key",
                                      key.string(),
                                      "--display",
                                      display};
        argv.insert(argv.end(), more.begin(), more.end());
        companion = std::make_unique<ServiceProcess>(argv);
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
    CliRun r =
        RunPelorin(QStringList{"snapshot", viewerAddr(), QString::fromStdString(png.string())} +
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
        RunPelorin(QStringList{"probe", viewerAddr()} + adminArgs("42", dir / "ClientAuth.pkey"));
    ASSERT_EQ(r.exitCode, 0) << r.err << companion->output();
    // Our CLI and our companion: the record layer, not SecureVNC's AES-OFB.
    EXPECT_NE(r.out.find("SecureVNC: 1.2 RSA2048+AES256-GCM\n"), std::string::npos) << r.out;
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
    WriteFile(dir / "src.txt", Bytes{'h', 'e', 'l', 'l', 'o'});

    TcpSocket sock;
    sock.host = "127.0.0.1";
    sock.port = viewerPort;
    sock.connect();
    sock.setReadTimeout(30000);
    uint8_t hello[12];
    sock.readExact(hello, 12);
    Bytes block(250, 0);
    std::string id = "ID:31337";
    std::copy(id.begin(), id.end(), block.begin());
    sock.write(block.data(), block.size());
    SecureVncStream dsm;
    dsm.io = &sock;
    dsm.clientAuthKey = admin.privateDer;
    ASSERT_EQ(dsm.secureVncHandshake(), "RFB 003.006\n");
    auto take = [&](size_t n) {
        Bytes b;
        dsm.readBytes(b, 0, int(n));
        return b;
    };
    auto u32 = [](const Bytes& b, size_t at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
               b[at + 3];
    };
    const std::string answer = "RFB 003.003\n";
    dsm.write(reinterpret_cast<const uint8_t*>(answer.data()), 0, 12, -1, true);
    ASSERT_EQ(take(4), (Bytes{0, 0, 0, 1}));
    dsm.write(uint8_t(0), -1, true);
    Bytes init = take(24);
    take(u32(init, 20));

    // One file-transfer message, its type doubled by the stream.
    auto ft = [&](uint8_t content, uint8_t param, uint32_t size, const std::string& data,
                  bool highWord = false) {
        Bytes m = {7, content, param, 0};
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
        Bytes t = take(2);
        while (t == Bytes{0, 0}) {
            Bytes u = take(3);
            EXPECT_EQ(u[1] << 8 | u[2], 0) << "unasked update with rectangles";
            t = take(2);
        }
        EXPECT_EQ(t, (Bytes{7, 7}));
        Bytes h = take(11);  // content type, parameter, padding, size, length
        Bytes d = take(u32(h, 7));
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
    EXPECT_EQ(take(4), (Bytes{0, 0, 0, 0}));  // high word
    ft(4, 0, 0, "");                          // accept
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
    Bytes request = {3, 3, 0, 0, 0, 0, 0, 0, 16, 0, 16};
    dsm.write(request, -1, true);
    // Its FramebufferUpdate comes, perhaps after x11vnc's clipboard or a bell.
    Bytes t = take(2);
    for (int i = 0; i < 8 && t != Bytes{0, 0}; i++) {
        if (t == Bytes{3, 3}) {
            Bytes h = take(7);
            take(u32(h, 3));
        } else {
            EXPECT_EQ(t, (Bytes{2, 2})) << "unexpected server message";
        }
        t = take(2);
    }
    EXPECT_EQ(t, (Bytes{0, 0}));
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
    SecureVncRsaKey other = generateRsaKey2048();
    WriteFile(dir / "other.pkey", other.privateDer);
    CliRun r = RunPelorin(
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

// A session password: each wrong one is refused inside the channel and logged without the
// password, the companion waits for the next try, and the third wrong one ends it.
TEST_F(Companion, ThreeWrongSessionPasswordsEndTheSession) {
    Xvfb x;
    startRepeater();
    WriteFile(dir / "pw", Bytes{'r', 'i', 'g', 'h', 't', 'p', 'w', '1', '\n'});
    startCompanion("778", x.display, dir / "ClientAuth.pubkey",
                   {"--session-password-file", (dir / "pw").string()});
    for (int n = 1; n <= 3; n++) {
        const QString wrong = QString("wrong%1pw").arg(n);
        CliRun r = RunPelorin(QStringList{"probe", viewerAddr(), "--password", wrong} +
                              adminArgs("778", dir / "ClientAuth.pkey"));
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.out.find("Desktop"), std::string::npos) << r.out;
        EXPECT_FALSE(
            companion->waitForLine("wrong session password (" + std::to_string(n) + " of 3)")
                .empty())
            << companion->output();
    }
    int st = companion->waitExit(30000);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1) << companion->output();
    EXPECT_NE(companion->output().find("too many wrong session passwords"), std::string::npos)
        << companion->output();
    for (const char* secret : {"rightpw1", "wrong1pw", "wrong2pw", "wrong3pw"})
        EXPECT_EQ(companion->output().find(secret), std::string::npos) << secret;
}

// ---------------------------------------------------------------------------------------------
// Chat: the viewer's chat goes to the program that started the companion (its standard input
// and output), never to x11vnc; the program's answers reach the viewer between whole server
// messages.

// The companion with pipes on standard input and output (the chat channel) and its standard
// error collected.
class PipedCompanion {
public:
    explicit PipedCompanion(std::vector<std::string> argv) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
            throw std::runtime_error("pipe");
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        toChild = in[1];
        fromChild = out[0];
        errFd_ = err[0];
        errReader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = read(errFd_, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                std::lock_guard<std::mutex> g(m_);
                log_.append(buf, size_t(n));
            }
        });
    }
    ~PipedCompanion() {
        if (pid_ > 0 && waitExit(0) == -1) {
            kill(pid_, SIGKILL);
            waitExit(20000);
        }
        if (toChild >= 0) close(toChild);
        close(fromChild);
        if (errReader_.joinable()) errReader_.join();
        close(errFd_);
    }
    std::string log() {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }
    bool waitForLog(const std::string& text, int ms = 30000) {
        for (int i = 0; i < ms / 20; i++) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return log().find(text) != std::string::npos;
    }
    // The wait status, -1 while it still runs after ms.
    int waitExit(int ms) {
        if (exited_) return status_;
        for (int i = 0; i <= ms / 20; i++) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                return status_;
            }
            if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    int terminate() {
        if (!exited_) kill(pid_, SIGTERM);
        return waitExit(20000);
    }
    void writeRaw(const Bytes& b) {
        size_t at = 0;
        while (at < b.size()) {
            ssize_t w = write(toChild, b.data() + at, b.size() - at);
            if (w <= 0) throw std::runtime_error("chat pipe closed");
            at += size_t(w);
        }
    }
    void sendFrame(int32_t code, const std::string& text = "") {
        Bytes f;
        for (int sh = 24; sh >= 0; sh -= 8) f.push_back(uint8_t(uint32_t(code) >> sh));
        f.insert(f.end(), text.begin(), text.end());
        writeRaw(f);
    }
    // One frame from its standard output; false on time-out or end.
    bool readFrame(int32_t& code, std::string& text, int ms = 30000) {
        uint8_t h[4];
        if (!readExact(h, 4, ms)) return false;
        code = int32_t(uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3]);
        text.assign(size_t(std::max(0, code)), '\0');
        return code <= 0 || readExact(reinterpret_cast<uint8_t*>(text.data()), text.size(), ms);
    }
    int toChild = -1, fromChild = -1;

private:
    bool readExact(uint8_t* dst, size_t n, int ms) {
        while (n > 0) {
            pollfd p{fromChild, POLLIN, 0};
            if (poll(&p, 1, ms) != 1) return false;
            ssize_t r = read(fromChild, dst, n);
            if (r <= 0) return false;
            dst += r;
            n -= size_t(r);
        }
        return true;
    }
    pid_t pid_ = -1;
    int errFd_ = -1;
    std::thread errReader_;
    std::mutex m_;
    std::string log_;
    bool exited_ = false;
    int status_ = 0;
};

// The viewer's socket with a hand on what goes out: the next write leaves with a bit flipped,
// or twice.
class TamperingIo : public IoHandler {
public:
    enum class Next { Pass, FlipBit, Replay };
    explicit TamperingIo(TcpSocket& s) : s_(s) {}
    std::atomic<Next> next{Next::Pass};
    size_t inputBufferSize() override { return s_.inputBufferSize(); }
    bool waitForData(int ms) override { return s_.waitForData(ms); }
    bool waitForMoreData(int ms) override { return s_.waitForMoreData(ms); }
    void readExact(uint8_t* dst, size_t n) override { s_.readExact(dst, n); }
    size_t readBuffered(Bytes& out, size_t max) override { return s_.readBuffered(out, max); }
    const uint8_t* peekBuffered(size_t& n) override { return s_.peekBuffered(n); }
    void skipBuffered(size_t n) override { s_.skipBuffered(n); }
    bool connected() override { return s_.connected(); }
    void write(const uint8_t* p, size_t n) override {
        Bytes b(p, p + n);
        switch (next.exchange(Next::Pass)) {
            case Next::FlipBit:
                b[n / 2] ^= 0x08;
                break;
            case Next::Replay:
                s_.write(b.data(), n);
                break;
            case Next::Pass:
                break;
        }
        s_.write(b.data(), n);
    }
    void clearBuffers() override { s_.clearBuffers(); }
    void close() override { s_.close(); }
    void setReadTimeout(int ms) override { s_.setReadTimeout(ms); }
    int readTimeout() const override { return s_.readTimeout(); }

private:
    TcpSocket& s_;
};

// A bare enciphered viewer through the repeater, past the initialisation (RFB 3.3, no
// SetEncodings: x11vnc sends Raw), that parses every server message strictly. records: take up
// the record layer as our viewer does; without, it is the third-party viewer that keeps
// SecureVNC's AES-OFB.
class BareViewer {
public:
    BareViewer(int viewerPort, const std::string& id, const Bytes& adminKey, bool records = true) {
        sock.host = "127.0.0.1";
        sock.port = viewerPort;
        sock.connect();
        sock.setReadTimeout(30000);
        uint8_t hello[12];
        sock.readExact(hello, 12);
        Bytes block(250, 0);
        std::string b = "ID:" + id;
        std::copy(b.begin(), b.end(), block.begin());
        sock.write(block.data(), block.size());
        dsm.io = &io;
        dsm.offerRecords = records;
        dsm.clientAuthKey = adminKey;
        if (dsm.secureVncHandshake().empty()) throw std::runtime_error("no SecureVNC session");
        const std::string answer = "RFB 003.003\n";
        dsm.write(reinterpret_cast<const uint8_t*>(answer.data()), 0, 12, -1, true);
        if (take(4) != Bytes{0, 0, 0, 1}) throw std::runtime_error("security not None");
        dsm.write(uint8_t(0), -1, true);
        Bytes init = take(24);
        width = init[0] << 8 | init[1];
        height = init[2] << 8 | init[3];
        bpp = init[4] / 8;
        take(u32(init, 20));
    }
    Bytes take(size_t n) {
        Bytes b;
        dsm.readBytes(b, 0, int(n));
        return b;
    }
    static uint32_t u32(const Bytes& b, size_t at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
               b[at + 3];
    }
    void chat(int32_t code, const std::string& text = "") {
        Bytes m = {11, 0, 0, 0};
        for (int sh = 24; sh >= 0; sh -= 8) m.push_back(uint8_t(uint32_t(code) >> sh));
        m.insert(m.end(), text.begin(), text.end());
        dsm.write(m, 11, true);
    }
    void requestFull() {
        Bytes r = {3,
                   3,
                   0,
                   0,
                   0,
                   0,
                   0,
                   uint8_t(width >> 8),
                   uint8_t(width),
                   uint8_t(height >> 8),
                   uint8_t(height)};
        dsm.write(r, -1, true);
    }
    // One whole server message; for chat its code and text. Fails the test on anything the
    // relay's framing does not produce.
    struct Msg {
        int type = -1;
        int32_t chatCode = 0;
        std::string text;
        int rects = 0;
    };
    Msg next() {
        Msg m;
        Bytes t = take(2);
        if (t[0] != t[1])
            throw std::runtime_error("type not doubled: " + std::to_string(t[0]) + " " +
                                     std::to_string(t[1]));
        m.type = t[0];
        switch (m.type) {
            case 0: {
                Bytes h = take(2 + 1);
                m.rects = h[1] << 8 | h[2];
                for (int i = 0; i < m.rects; i++) {
                    Bytes r = take(12);
                    int32_t enc = int32_t(u32(r, 8));
                    int w = r[4] << 8 | r[5], hh = r[6] << 8 | r[7];
                    if (enc != 0)
                        throw std::runtime_error("encoding " + std::to_string(enc) + " unasked");
                    uint32_t count = u32(take(4), 0);
                    if (count != uint32_t(w * hh * bpp))
                        throw std::runtime_error("raw count " + std::to_string(count));
                    take(count);
                }
                break;
            }
            case 2:
                break;
            case 3: {
                Bytes h = take(7);
                take(u32(h, 3));
                break;
            }
            case 11: {
                Bytes h = take(7);
                m.chatCode = int32_t(u32(h, 3));
                Bytes b = take(size_t(std::max(0, m.chatCode)));
                m.text.assign(b.begin(), b.end());
                break;
            }
            default:
                throw std::runtime_error("server message type " + std::to_string(m.type));
        }
        return m;
    }
    TcpSocket sock;
    TamperingIo io{sock};
    SecureVncStream dsm;
    int width = 0, height = 0, bpp = 4;
};

class CompanionChat : public Companion {
protected:
    void startPiped(const std::string& id, const std::string& display, bool chatStdio = true) {
        std::vector<std::string> argv = {ServiceBinary("pelorin-companion"),
                                         "--id",
                                         id,
                                         "--repeater",
                                         "127.0.0.1:" + std::to_string(serverPort),
                                         "--client-key",
                                         (dir / "ClientAuth.pubkey").string(),
                                         "--display",
                                         display};
        if (chatStdio) argv.push_back("--chat-stdio");
        piped = std::make_unique<PipedCompanion>(argv);
        ASSERT_FALSE(repeater->waitForLine("waits for number " + id, 60000).empty())
            << piped->log() << repeater->output();
    }
    // Asks for the whole screen and reads until its update came (chat on the way is kept).
    void expectUpdate(BareViewer& v, std::vector<BareViewer::Msg>* chats = nullptr) {
        v.requestFull();
        for (int i = 0; i < 64; i++) {
            BareViewer::Msg m = v.next();
            if (m.type == 0 && m.rects > 0) return;
            if (m.type == 11 && chats) chats->push_back(m);
        }
        ADD_FAILURE() << "no update for the request";
    }
    void TearDown() override {
        if (piped) piped->terminate();
        piped.reset();
        Companion::TearDown();
    }
    std::unique_ptr<PipedCompanion> piped;
};

TEST_F(CompanionChat, ViewerChatArrivesOnTheChannelCutToTheCap) {
    Xvfb x;
    startRepeater();
    startPiped("9001", x.display);
    BareViewer v(viewerPort, "9001", admin.privateDer);
    const std::string big(5000, 'x');
    v.chat(-1);
    v.chat(6, "hello\n");
    v.chat(int32_t(big.size()), big);
    v.chat(-2);
    v.chat(-3);
    struct Want {
        int32_t code;
        std::string text;
    } want[] = {{-1, ""}, {6, "hello\n"}, {4096, big.substr(0, 4096)}, {-2, ""}, {-3, ""}};
    for (const Want& w : want) {
        int32_t code = 0;
        std::string text;
        ASSERT_TRUE(piped->readFrame(code, text)) << piped->log();
        EXPECT_EQ(code, w.code);
        EXPECT_TRUE(text == w.text) << text.size() << " bytes: " << text.substr(0, 20);
    }
    // The stream after the long message is still in step, and x11vnc never saw any of it
    // (it would have dropped us for the 5000 bytes).
    expectUpdate(v);
}

TEST_F(CompanionChat, AnswersReachTheViewerBetweenWholeServerMessages) {
    Xvfb x;
    startRepeater();
    startPiped("9002", x.display);
    BareViewer v(viewerPort, "9002", admin.privateDer);
    // Answers stream in while full-screen updates (256000 bytes each) are under way.
    constexpr int kAnswers = 300;
    std::thread answers([&] {
        piped->sendFrame(-1);
        for (int i = 0; i < kAnswers; i++) {
            std::string t =
                "answer " + std::to_string(i) + " " + std::string(size_t(i % 40 * 97), 'a');
            piped->sendFrame(int32_t(t.size()), t);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<BareViewer::Msg> chats;
    int updates = 0;
    try {
        while (chats.size() < size_t(kAnswers) + 1) {
            v.requestFull();
            for (BareViewer::Msg m = v.next();; m = v.next()) {
                if (m.type == 11) chats.push_back(m);
                if (m.type == 0 && m.rects > 0) {
                    updates++;
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << piped->log();
    }
    answers.join();
    ASSERT_EQ(chats.size(), size_t(kAnswers) + 1);
    EXPECT_EQ(chats[0].chatCode, -1);
    for (int i = 0; i < kAnswers; i++) {
        std::string t = "answer " + std::to_string(i) + " " + std::string(size_t(i % 40 * 97), 'a');
        EXPECT_EQ(chats[size_t(i) + 1].chatCode, int32_t(t.size()));
        EXPECT_EQ(chats[size_t(i) + 1].text, t);
    }
    EXPECT_GE(updates, 1);
}

// Frames the channel refuses end its reading, never the session; an answer after them is not
// delivered, the screen still is.
TEST_F(CompanionChat, GarbageOnTheChannelIsRefusedAndTheSessionGoesOn) {
    struct Case {
        const char* what;
        Bytes bytes;  // empty: the program closes its end instead
    } cases[] = {
        {"closed by the program", {}},
        {"longer than the cap", {0, 0, 0x10, 0x01}},  // 4097
        {"negative beyond finished", {0xFF, 0xFF, 0xFF, 0xF0}},
        {"a length of 2 GB", {0x7F, 0xFF, 0xFF, 0xFF}},
    };
    Xvfb x;
    startRepeater();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = std::to_string(9100 + n++);
        startPiped(id, x.display);
        BareViewer v(viewerPort, id, admin.privateDer);
        if (c.bytes.empty()) {
            close(piped->toChild);
            piped->toChild = -1;
        } else {
            piped->writeRaw(c.bytes);
        }
        ASSERT_TRUE(piped->waitForLog("no longer read")) << piped->log();
        if (!c.bytes.empty()) piped->sendFrame(5, "after");
        std::vector<BareViewer::Msg> chats;
        expectUpdate(v, &chats);
        expectUpdate(v, &chats);
        EXPECT_TRUE(chats.empty());
        // The viewer's chat still goes to the program.
        v.chat(2, "ok");
        int32_t code = 0;
        std::string text;
        ASSERT_TRUE(piped->readFrame(code, text)) << piped->log();
        EXPECT_EQ(text, "ok");
        v.sock.close();
        int st = piped->waitExit(30000);
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << piped->log();
        piped.reset();
    }
}

// A program that does not take chat (no --chat-stdio, or one that never reads its end of the
// pipe) costs the session nothing.
TEST_F(CompanionChat, NobodyListeningDoesNotBreakTheSession) {
    Xvfb x;
    startRepeater();
    for (bool chatStdio : {false, true}) {
        SCOPED_TRACE(chatStdio ? "channel never read" : "no channel");
        const std::string id = chatStdio ? "9201" : "9200";
        startPiped(id, x.display, chatStdio);
        BareViewer v(viewerPort, id, admin.privateDer);
        // Far more than a pipe holds.
        const std::string line(4000, 'z');
        for (int i = 0; i < 100; i++) v.chat(int32_t(line.size()), line);
        expectUpdate(v);
        if (chatStdio) {
            EXPECT_TRUE(piped->waitForLog("does not read")) << piped->log();
        }
        v.sock.close();
        int st = piped->waitExit(30000);
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << piped->log();
        piped.reset();
    }
}

// Our viewer gets the record layer, a third-party one (which leaves flag byte 1 at zero)
// SecureVNC's AES-OFB; either way x11vnc's screen comes through the relay in step.
TEST_F(CompanionChat, OurViewerGetsRecordsAThirdPartyOneAesOfb) {
    Xvfb x;
    startRepeater();
    const struct {
        bool records;
        const char* version;
        const char* logged;
    } cases[] = {{true, "1.2 RSA2048+AES256-GCM", "(AES-256-GCM records)"},
                 {false, "1.2 RSA2048+AES256", "(AES-OFB)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const std::string id = c.records ? "9300" : "9301";
        startPiped(id, x.display, false);
        BareViewer v(viewerPort, id, admin.privateDer, c.records);
        EXPECT_EQ(v.dsm.version(), c.version);
        EXPECT_EQ(v.dsm.records(), c.records);
        EXPECT_EQ(v.dsm.decryptCipher != nullptr, !c.records);
        expectUpdate(v);
        expectUpdate(v);
        v.sock.close();
        int st = piped->waitExit(30000);
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << piped->log();
        EXPECT_NE(piped->log().find(c.logged), std::string::npos) << piped->log();
        piped.reset();
    }
}

// A record from the viewer that was changed or sent again ends the session at the companion:
// nothing of it reaches x11vnc, the viewer's connection closes, the log says why.
TEST_F(CompanionChat, ChangedOrReplayedRecordFromTheViewerEndsTheSession) {
    Xvfb x;
    startRepeater();
    const struct {
        TamperingIo::Next how;
        const char* id;
    } cases[] = {{TamperingIo::Next::FlipBit, "9310"}, {TamperingIo::Next::Replay, "9311"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        startPiped(c.id, x.display, false);
        BareViewer v(viewerPort, c.id, admin.privateDer);
        expectUpdate(v);
        v.io.next = c.how;
        v.requestFull();
        int st = piped->waitExit(30000);
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1) << piped->log();
        EXPECT_NE(piped->log().find("failed its integrity check"), std::string::npos)
            << piped->log();
        // The companion closed: the viewer's reads end (after any update already on its way).
        EXPECT_THROW(for (int i = 0; i < 64; i++) v.next(), std::exception);
        piped.reset();
    }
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
    WriteFile(dir / "garbage", Bytes{1, 2, 3, 4, 5});
    WriteFile(dir / "empty", Bytes{});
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

// A viewer may close the moment its last chunk is written: x11vnc must still get to store what
// was on the way, not be stopped with it unread.
TEST_F(Companion, UploadClosedRightAfterItsLastChunkArrivesWhole) {
    Xvfb x;
    startRepeater();
    startCompanion("31338", x.display, dir / "ClientAuth.pubkey");
    BareViewer v(viewerPort, "31338", admin.privateDer);
    auto ft = [&](uint8_t content, uint8_t param, uint32_t size, const Bytes& data,
                  bool highWord = false) {
        Bytes m = {7, content, param, 0};
        for (uint32_t n : {size, uint32_t(data.size())})
            for (int sh = 24; sh >= 0; sh -= 8) m.push_back(uint8_t(n >> sh));
        m.insert(m.end(), data.begin(), data.end());
        if (highWord) m.insert(m.end(), 4, 0);
        v.dsm.write(m, 7, true);
    };
    // The content type of the next file-transfer message, other server messages passed over.
    auto nextFt = [&] {
        for (;;) {
            Bytes t = v.take(2);
            if (t == Bytes{0, 0}) {
                Bytes u = v.take(3);
                EXPECT_EQ(u[1] << 8 | u[2], 0) << "unasked update with rectangles";
            } else if (t == Bytes{3, 3}) {
                v.take(BareViewer::u32(v.take(7), 3));
            } else if (t != Bytes{2, 2}) {
                EXPECT_EQ(t, (Bytes{7, 7}));
                Bytes h = v.take(11);
                v.take(BareViewer::u32(h, 7));
                return h[0];
            }
        }
    };
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };

    ft(7, 3, 0, {});  // permission
    ASSERT_EQ(nextFt(), 14);
    Bytes data(4 << 20);
    uint32_t seed = 12345;
    for (uint8_t& b : data) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    const fs::path target = dir / "big.bin";
    ft(8, 0, uint32_t(data.size()),
       text("C:" + target.string() + ",12/17/2026 01:34" + std::string(1, '\0')), true);
    ASSERT_EQ(nextFt(), 9);
    for (size_t at = 0; at < data.size(); at += 8192)
        ft(5, 0, 0, Bytes(data.begin() + long(at), data.begin() + long(at + 8192)));
    ft(6, 0, 0, {});
    v.sock.close();

    int st = companion->waitExit(60000);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << companion->output();
    std::ifstream in(target, std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the stored file differs";
}

// x11vnc dying is the companion's failure and is noticed at once: while it waits for the
// viewer (long before --wait runs out) and in the middle of a session; exit 1 with the reason.
TEST_F(Companion, X11vncDeathEndsItWithExitOne) {
    Xvfb x;
    startRepeater();
    struct Case {
        const char* what;
        bool inSession;
        const char* says;
    } cases[] = {
        {"while waiting", false, "x11vnc ended while the companion waited"},
        {"in a session", true, "x11vnc ended during the session"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = std::to_string(9300 + n++);
        startCompanion(id, x.display, dir / "ClientAuth.pubkey");
        std::unique_ptr<BareViewer> v;
        if (c.inSession) {
            v = std::make_unique<BareViewer>(viewerPort, id, admin.privateDer);
            v->requestFull();
            for (int i = 0; i < 64 && v->next().type != 0; i++) {
            }
        }
        std::vector<pid_t> ours;
        for (int i = 0; i < 300 && ours.empty(); i++) {
            ours = X11vncChildren(companion->pid());
            if (ours.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(ours.size(), 1u) << companion->output();
        ::kill(ours[0], SIGKILL);
        int st = companion->waitExit(20000);
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1) << companion->output();
        EXPECT_NE(companion->output().find(c.says), std::string::npos) << companion->output();
        EXPECT_NE(companion->output().find("signal 9"), std::string::npos) << companion->output();
        companion.reset();
    }
}
