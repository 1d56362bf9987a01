// The viewer window against a real server: TigerVNC's Xvnc showing a known picture on its root
// window. The window must show that picture, pixel for pixel at 1:1 and scaled at fit.
// Screenshots of the window are left in the build folder (viewer-*.png).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScrollArea>
#include <QTest>
#include <cstdlib>

#include "ViewerTestSupport.h"
#include "ui/UiUtils.h"

namespace {
constexpr uint32_t kFg = 0xFFE8A020u, kBg = 0xFF203050u;  // as 0xAARRGGBB

// Xvnc on the first free display, with a port of its own, no authentication.
class XvncProcess {
public:
    XvncProcess(int width, int height) {
        int listenFd = testnet::listenLoopback(port_);
        ::close(listenFd);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setpgid(0, 0);
            ::close(fds[0]);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            std::string geometry = std::to_string(width) + "x" + std::to_string(height);
            std::string port = std::to_string(port_), fd = std::to_string(fds[1]);
            ::execlp("Xvnc", "Xvnc", "-displayfd", fd.c_str(), "-rfbport", port.c_str(),
                     "-geometry", geometry.c_str(), "-depth", "24", "-SecurityTypes", "None",
                     "-desktop", "pelorin-xvnc", "-nolisten", "tcp", "-localhost",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string digits;
        char ch;
        // Xvnc writes its display number once it accepts clients.
        while (::read(fds[0], &ch, 1) == 1 && ch != '\n') digits += ch;
        ::close(fds[0]);
        if (digits.empty()) throw std::runtime_error("Xvnc did not start");
        display_ = ":" + digits;
    }
    ~XvncProcess() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string display_;
};

// A two-colour picture, black shapes and a word on white. In an XBM file black is a set bit,
// which the X server paints in the foreground colour.
QImage knownPicture(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::TextAntialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QRect(40, 60, 220, 220));
    p.drawRect(QRect(330, 90, 250, 130));
    for (int i = 0; i < 12; ++i) p.drawRect(QRect(20 + i * 50, h - 60, 25, 40));
    p.setPen(QPen(Qt::black, 6));
    p.drawLine(0, 0, w - 1, h - 1);
    QFont f("DejaVu Sans", 48, QFont::Bold);
    f.setStyleStrategy(QFont::NoAntialias);
    p.setFont(f);
    p.drawText(QRect(300, 250, 320, 100), Qt::AlignCenter, "Pelorin");
    p.end();
    return img.convertToFormat(QImage::Format_MonoLSB, Qt::ThresholdDither);
}

uint32_t expectedPixel(const QImage& mono, int x, int y) {
    return qGray(mono.pixel(x, y)) < 128 ? kFg : kBg;
}

bool runTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QString colorName(uint32_t argb) {
    return QColor::fromRgb(argb).name();
}
}  // namespace

class ViewerOnXvnc : public ViewerFixture {};

TEST_F(ViewerOnXvnc, ShowsTheRemoteDesktopAtOneToOneAndAtFit) {
    const int W = 640, H = 480;
    std::unique_ptr<XvncProcess> xvnc;
    try {
        xvnc = std::make_unique<XvncProcess>(W, H);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QImage mono = knownPicture(W, H);
    const QString xbm = dir.filePath("picture.xbm");
    ASSERT_TRUE(mono.save(xbm, "XBM"));
    QImage white(16, 16, QImage::Format_RGB32);
    white.fill(Qt::white);
    const QImage none = white.convertToFormat(QImage::Format_MonoLSB, Qt::ThresholdDither);
    const QString empty = dir.filePath("empty.xbm");
    ASSERT_TRUE(none.save(empty, "XBM"));
    const QString display = QString::fromStdString(xvnc->display());
    // The picture on the root window, and a cursor with an empty mask so none is drawn over it.
    ASSERT_TRUE(runTool("xsetroot", {"-display", display, "-bitmap", xbm, "-fg", colorName(kFg),
                                     "-bg", colorName(kBg)}));
    ASSERT_TRUE(runTool("xsetroot", {"-display", display, "-cursor", empty, empty}));

    // Real time: this is a real server.
    v = std::make_unique<ViewerWindow>(nullptr, Clock::system());
    v->connection->address = "127.0.0.1";
    v->connection->port = xvnc->port();
    v->connection->secureVnc = false;
    v->connection->colorModel = C24bit;
    v->connection->scaleMode = 1;
    v->connectSession();
    ASSERT_TRUE(PumpUntil([&] { return v->isVisible() && v->session()->imageChanged(); }, 20000));
    EXPECT_EQ(v->windowTitle(), "pelorin-xvnc");

    // The framebuffer holds the server's picture, every pixel of it.
    auto framebufferMatches = [&] {
        std::lock_guard<std::mutex> g(v->session()->framebufferLock());
        const Framebuffer* b = v->session()->framebuffer();
        if (!b || b->width() != W || b->height() != H) return false;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (b->pixels()[y * W + x] != expectedPixel(mono, x, y)) return false;
        return true;
    };
    if (!PumpUntil(framebufferMatches, 20000)) {
        // Leave both pictures behind for whoever looks into the failure.
        std::lock_guard<std::mutex> g(v->session()->framebufferLock());
        if (v->session()->framebuffer())
            v->session()->framebuffer()->image().save(QString(PELORIN_BINARY_DIR) +
                                                      "/viewer-xvnc-got.png");
        mono.save(QString(PELORIN_BINARY_DIR) + "/viewer-xvnc-expected.png");
        FAIL() << "the framebuffer differs from the server's picture";
    }

    // 1:1: the painted view is the picture.
    v->resize(W, H);
    v->mnuScaleOriginClick();
    PumpUntil([] { return false; }, 300);
    ASSERT_DOUBLE_EQ(v->scaleFactor, 1.0 / displayScale());
    QImage oneToOne = v->desktopView->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(oneToOne.size(), QSize(W, H));
    int wrong = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if ((oneToOne.pixel(x, y) | 0xFF000000u) != expectedPixel(mono, x, y)) ++wrong;
    EXPECT_EQ(wrong, 0);
    v->grab().save(QString(PELORIN_BINARY_DIR) + "/viewer-1to1.png");

    // Fit in a smaller window: the whole picture, smoothly scaled, with the same share of
    // each colour.
    v->resize(400, 300);
    v->mnuScaleFitClick();
    PumpUntil([] { return false; }, 300);
    ASSERT_DOUBLE_EQ(v->scaleFactor, 400.0 / W);
    QImage fit = v->desktopView->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(fit.size(), QSize(400, 300));
    auto fgShare = [](const QImage& img) {
        double sum = 0;
        const QColor fg = QColor::fromRgb(kFg), bg = QColor::fromRgb(kBg);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                sum += (QColor::fromRgb(img.pixel(x, y)).red() - bg.red()) /
                       double(fg.red() - bg.red());
        return sum / (img.width() * img.height());
    };
    EXPECT_NEAR(fgShare(fit), fgShare(oneToOne), 0.01);
    // A sample of well-inside points of both colours keeps its colour.
    EXPECT_EQ(fit.pixel(150 * 400 / W, 170 * 300 / H) | 0xFF000000u, kFg) << "inside the disc";
    EXPECT_EQ(fit.pixel(300 * 400 / W, 60 * 300 / H) | 0xFF000000u, kBg);
    v->grab().save(QString(PELORIN_BINARY_DIR) + "/viewer-fit.png");

    v->resize(640, 520);
    v->mnuScaleFitClick();
    v->btnMenuClick();
    PumpUntil([] { return false; }, 300);
    v->grab().save(QString(PELORIN_BINARY_DIR) + "/viewer-menu.png");
    v->hideMenu();

    v->mnuDisconnectClick();
    EXPECT_TRUE(v->readyToFree);
}
