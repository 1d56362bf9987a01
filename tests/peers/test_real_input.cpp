// Keyboard and pointer input end to end: Qt key events and mouse actions go through the viewer's
// input classes and our protocol engine to TigerVNC's Xvnc, and an X client on that display
// (pelorin_xevlog) reports what the X server delivered to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QKeyEvent>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/PeerServers.h"
#include "peers/XEventLog.h"
#include "rfb/Handshake.h"
#include "rfb/RfbConnection.h"
#include "rfb/TcpSocket.h"
#include "viewer/InputTestSupport.h"
#include "viewer/gui/KeyboardInput.h"
#include "viewer/gui/PointerInput.h"
#include "viewer/gui/VncInput.h"

namespace {

using namespace std::chrono_literals;

constexpr int kEventTimeoutMs = 10000;
constexpr int kReadyTimeoutMs = 30000;
constexpr int kWidth = 640, kHeight = 480;
constexpr unsigned kButton1Mask = 0x100;  // X's state bit while the left button is held

using namespace xevlog;

// A local key event as Qt's xcb plugin builds it: the Qt key, the text, the modifier state of
// the X event (from before the key; QKeyEvent::modifiers() adds or drops a modifier key's own
// flag), the X key code and the local keysym.
struct KeyStep {
    bool press;
    int qtKey;
    const char* text;
    Qt::KeyboardModifiers state;
    quint32 scanCode;
    quint32 keysym;
};

KeyStep Down(int key, const char* text, Qt::KeyboardModifiers state, quint32 scan, quint32 sym) {
    return {true, key, text, state, scan, sym};
}
KeyStep Up(int key, const char* text, Qt::KeyboardModifiers state, quint32 scan, quint32 sym) {
    return {false, key, text, state, scan, sym};
}

using Steps = std::vector<KeyStep>;

// Press and release of one key.
Steps Tap(int key, const char* text, Qt::KeyboardModifiers state, quint32 scan, quint32 sym) {
    return {Down(key, text, state, scan, sym), Up(key, text, state, scan, sym)};
}

// A key typed while a modifier is held.
Steps With(int modKey, Qt::KeyboardModifier mod, quint32 modScan, quint32 modSym, Steps inner) {
    Steps s{Down(modKey, "", {}, modScan, modSym)};
    s.insert(s.end(), inner.begin(), inner.end());
    s.push_back(Up(modKey, "", mod, modScan, modSym));
    return s;
}

Steps Concat(std::initializer_list<Steps> parts) {
    Steps s;
    for (const Steps& p : parts) s.insert(s.end(), p.begin(), p.end());
    return s;
}

class RealInput : public ::testing::Test {
protected:
    void SetUp() override {
        // A TigerVNC-style name ("host:display (user)") marks a Unix desktop: no code-page
        // rewriting of characters.
        server = StartXvnc({"", kWidth, kHeight, 24, "pelorin:1 (input)"});
        ASSERT_GE(server->display(), 0) << server->log();
        xlog = std::make_unique<XEventLog>(server->display());
        std::string size;
        ASSERT_TRUE(xlog->waitReady(size)) << xlog->history() << server->log();
        ASSERT_EQ(size, std::to_string(kWidth) + " " + std::to_string(kHeight));

        rfb = std::make_unique<RfbConnection>("127.0.0.1", server->port(), &sock);
        runHandshake(*rfb, {});
        ASSERT_TRUE(rfb->inNormalProtocol());
        ASSERT_TRUE(rfb->desktopUnix());
        ASSERT_EQ(rfb->framebufferWidth(), kWidth);
        ASSERT_EQ(rfb->framebufferHeight(), kHeight);

        host.norm = QSizeF(kWidth, kHeight);
        host.view = host.client = QSizeF(kWidth, kHeight);
    }

    void TearDown() override {
        if (rfb) rfb->close();
    }

    void type(const Steps& steps) {
        for (const KeyStep& k : steps) {
            QKeyEvent e(k.press ? QEvent::KeyPress : QEvent::KeyRelease, k.qtKey, k.state,
                        k.scanCode, k.keysym, 0, QString::fromUtf8(k.text));
            if (k.press)
                kbd.keyPress(qtKeyDataOf(e), NativeKeyScheme::Xkb);
            else
                kbd.keyRelease(qtKeyDataOf(e), NativeKeyScheme::Xkb);
        }
    }

    // The view as the window would set it: zoom and the scroll position of the viewport.
    void setView(double zoom, QPointF viewport) {
        host.zoom = zoom;
        host.viewport = viewport;
        // The scroll box shows the scaled framebuffer, at most the window's client area.
        host.view = QSizeF(std::min(kWidth * zoom, double(kWidth)),
                           std::min(kHeight * zoom, double(kHeight)));
        // Fresh clicks: no double-click placement, no move throttle from the previous case.
        clock.advance(5s);
    }

    void click(Qt::MouseButton button, QPointF local) {
        ptr.viewMouseDown(button, 0, local.x(), local.y());
        ptr.viewMouseUp(button, 0, local.x(), local.y());
    }

    std::unique_ptr<PeerServer> server;
    std::unique_ptr<XEventLog> xlog;
    TcpSocket sock;
    std::unique_ptr<RfbConnection> rfb;
    int cancelled = 0;
    ProtoInputSink sink{[this] { return rfb.get(); }, [this] { ++cancelled; }};
    ManualClock clock;
    VncInput vnc{sink, clock};
    inputtest::FakeHost host;
    KeyboardInput kbd{host, vnc};
    PointerInput ptr{host, vnc};
};

TEST_F(RealInput, TypedKeysArriveAsTheirKeysyms) {
    using Q = Qt::Key;
    const auto None = Qt::NoModifier;
    const auto Shift = Qt::ShiftModifier;
    const auto Ctrl = Qt::ControlModifier;
    struct Case {
        const char* name;
        Steps steps;
        std::vector<std::string> expected;  // kind, keysym name, typed text in hex
    } cases[] = {
        {"plain letters",
         Concat({Tap(Q::Key_P, "p", None, 33, 'p'), Tap(Q::Key_Q, "q", None, 24, 'q')}),
         {"KeyPress p 70", "KeyRelease p -", "KeyPress q 71", "KeyRelease q -"}},
        {"Shift+a types A",
         With(Q::Key_Shift, Shift, 50, 0xFFE1, Tap(Q::Key_A, "A", Shift, 38, 'A')),
         {"KeyPress Shift_L -", "KeyPress A 41", "KeyRelease A -", "KeyRelease Shift_L -"}},
        {"Shift+1 types !",
         With(Q::Key_Shift, Shift, 50, 0xFFE1, Tap(Q::Key_Exclam, "!", Shift, 10, '!')),
         {"KeyPress Shift_L -", "KeyPress exclam 21", "KeyRelease exclam -",
          "KeyRelease Shift_L -"}},
        {"right Shift stays right",
         With(Q::Key_Shift, Shift, 62, 0xFFE2, Tap(Q::Key_B, "B", Shift, 56, 'B')),
         {"KeyPress Shift_R -", "KeyPress B 42", "KeyRelease B -", "KeyRelease Shift_R -"}},
        // Not in Xvnc's US keymap: the server adds the keysym on the fly.
        {"e acute from a French keyboard",
         Tap(Q::Key_Eacute, "\u00e9", None, 11, 0xE9),
         {"KeyPress eacute c3a9", "KeyRelease eacute -"}},
        // Beyond Latin-1: the keysym table gives the legacy keysym.
        {"o double acute from a Hungarian keyboard",
         Tap(0x150, "\u0151", None, 34, 0x1F5),
         {"KeyPress odoubleacute c591", "KeyRelease odoubleacute -"}},
        {"editing and function keys",
         Concat({Tap(Q::Key_Return, "\r", None, 36, 0xFF0D),
                 Tap(Q::Key_Backspace, "\b", None, 22, 0xFF08),
                 Tap(Q::Key_Left, "", None, 113, 0xFF51), Tap(Q::Key_Up, "", None, 111, 0xFF52),
                 Tap(Q::Key_Right, "", None, 114, 0xFF53), Tap(Q::Key_Down, "", None, 116, 0xFF54),
                 Tap(Q::Key_F5, "", None, 71, 0xFFC2)}),
         {"KeyPress Return 0d", "KeyRelease Return -", "KeyPress BackSpace 08",
          "KeyRelease BackSpace -", "KeyPress Left -", "KeyRelease Left -", "KeyPress Up -",
          "KeyRelease Up -", "KeyPress Right -", "KeyRelease Right -", "KeyPress Down -",
          "KeyRelease Down -", "KeyPress F5 -", "KeyRelease F5 -"}},
        // Control goes down before the key: the client sees the control character.
        {"Ctrl+C",
         With(Q::Key_Control, Ctrl, 37, 0xFFE3, Tap(Q::Key_C, "\x03", Ctrl, 54, 'c')),
         {"KeyPress Control_L -", "KeyPress c 03", "KeyRelease c -", "KeyRelease Control_L -"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        type(c.steps);
        EXPECT_EQ(xlog->nextKeys(c.expected.size()), c.expected) << xlog->history();
    }
    EXPECT_EQ(cancelled, 0);
}

TEST_F(RealInput, ClicksLandOnTheFramebufferPointUnderTheMouse) {
    struct Case {
        const char* name;
        double zoom;
        QPointF viewport;
        QPointF local;
        Qt::MouseButton button;
        int fbX, fbY, xButton;
    } cases[] = {
        {"one to one", 1, {0, 0}, {120, 80}, Qt::LeftButton, 120, 80, 1},
        {"fit at half size", 0.5, {0, 0}, {100, 50}, Qt::LeftButton, 200, 100, 1},
        {"rounded at three quarters", 0.75, {0, 0}, {101, 37}, Qt::LeftButton, 135, 49, 1},
        {"zoomed in and scrolled", 2, {200, 100}, {50, 30}, Qt::LeftButton, 125, 65, 1},
        {"right button at half size", 0.5, {0, 0}, {300, 200}, Qt::RightButton, 600, 400, 3},
        {"middle button one to one", 1, {0, 0}, {630, 470}, Qt::MiddleButton, 630, 470, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setView(c.zoom, c.viewport);
        click(c.button, c.local);
        std::optional<Seen> press = xlog->nextButton();
        std::optional<Seen> release = xlog->nextButton();
        ASSERT_TRUE(press && release) << xlog->history();
        EXPECT_EQ(press->line, "ButtonPress " + std::to_string(c.fbX) + " " +
                                   std::to_string(c.fbY) + " " + std::to_string(c.xButton) + " 0x0")
            << xlog->history();
        EXPECT_EQ(release->kind, "ButtonRelease");
        EXPECT_EQ(release->x, c.fbX);
        EXPECT_EQ(release->y, c.fbY);
        EXPECT_EQ(release->button, c.xButton);
        // The button was held until the release.
        EXPECT_EQ(release->state, 0x80u << c.xButton);
    }

    // The wheel turns at the last pointer position: up is X button 4, down is 5.
    ptr.viewMouseWheel(0, 120);
    ptr.viewMouseWheel(0, -120);
    std::vector<std::string> wheel;
    for (int i = 0; i < 4; ++i) {
        std::optional<Seen> s = xlog->nextButton();
        wheel.push_back(s ? s->kind + " " + std::to_string(s->button) + " " + std::to_string(s->x) +
                                "," + std::to_string(s->y)
                          : "(none)");
    }
    EXPECT_EQ(wheel, (std::vector<std::string>{"ButtonPress 4 630,470", "ButtonRelease 4 630,470",
                                               "ButtonPress 5 630,470", "ButtonRelease 5 630,470"}))
        << xlog->history();
    EXPECT_EQ(cancelled, 0);
}

TEST_F(RealInput, DragsMoveWithTheButtonHeld) {
    struct Case {
        const char* name;
        double zoom;
        std::vector<QPointF> path;  // local points: press, moves, release at the last
        std::vector<QPoint> fb;     // where each lands in the framebuffer
    } cases[] = {
        {"one to one",
         1,
         {{50, 60}, {80, 90}, {110, 120}, {140, 150}},
         {{50, 60}, {80, 90}, {110, 120}, {140, 150}}},
        {"fit at half size",
         0.5,
         {{50, 60}, {70, 80}, {90, 100}, {150, 130}},
         {{100, 120}, {140, 160}, {180, 200}, {300, 260}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setView(c.zoom, {0, 0});
        ptr.viewMouseDown(Qt::LeftButton, 0, c.path.front().x(), c.path.front().y());
        for (size_t i = 1; i < c.path.size(); ++i) {
            clock.advance(200ms);  // past the move throttle
            ptr.viewMouseMove(0, c.path[i].x(), c.path[i].y());
        }
        ptr.viewMouseUp(Qt::LeftButton, 0, c.path.back().x(), c.path.back().y());

        std::optional<Seen> press = xlog->nextButton();
        ASSERT_TRUE(press) << xlog->history();
        EXPECT_EQ(press->kind, "ButtonPress");
        EXPECT_EQ(QPoint(press->x, press->y), c.fb.front());
        std::vector<Seen> motions;
        std::optional<Seen> release = xlog->nextButton(&motions);
        ASSERT_TRUE(release) << xlog->history();
        EXPECT_EQ(release->kind, "ButtonRelease");
        EXPECT_EQ(release->button, 1);
        EXPECT_EQ(QPoint(release->x, release->y), c.fb.back());
        // The X server may merge motions; each one lies on the path with the button held, and
        // the last reaches the end.
        ASSERT_FALSE(motions.empty()) << xlog->history();
        const std::set<std::pair<int, int>> onPath = [&] {
            std::set<std::pair<int, int>> s;
            for (size_t i = 1; i < c.fb.size(); ++i) s.insert({c.fb[i].x(), c.fb[i].y()});
            return s;
        }();
        for (const Seen& m : motions) {
            EXPECT_TRUE(onPath.count({m.x, m.y})) << m.line;
            EXPECT_TRUE(m.state & kButton1Mask) << m.line;
        }
        EXPECT_EQ(QPoint(motions.back().x, motions.back().y), c.fb.back());
    }
    EXPECT_EQ(cancelled, 0);
}

// Input typed and clicked while local input is off sends nothing: the events before and after
// arrive back to back. One connection keeps the order, so nothing can come late.
TEST_F(RealInput, NothingArrivesWhileLocalInputIsOff) {
    using Q = Qt::Key;
    const auto None = Qt::NoModifier;
    setView(1, {0, 0});
    type(Tap(Q::Key_M, "m", None, 58, 'm'));
    EXPECT_EQ(xlog->nextKeys(2), (std::vector<std::string>{"KeyPress m 6d", "KeyRelease m -"}))
        << xlog->history();

    host.localInput = false;
    type(Tap(Q::Key_X, "x", None, 53, 'x'));
    type(With(Q::Key_Shift, Qt::ShiftModifier, 50, 0xFFE1,
              Tap(Q::Key_Y, "Y", Qt::ShiftModifier, 29, 'Y')));
    click(Qt::LeftButton, {200, 200});
    ptr.viewMouseDown(Qt::LeftButton, 0, 300, 300);
    clock.advance(200ms);
    ptr.viewMouseMove(0, 320, 310);
    ptr.viewMouseUp(Qt::LeftButton, 0, 320, 310);
    ptr.viewMouseWheel(0, 120);

    host.localInput = true;
    type(Tap(Q::Key_N, "n", None, 57, 'n'));
    std::optional<Seen> after = xlog->next();
    ASSERT_TRUE(after) << xlog->history();
    EXPECT_EQ(after->key(), "KeyPress n 6e") << xlog->history();
    EXPECT_EQ(cancelled, 0);
}

}  // namespace
