// The viewer window against TigerVNC's Xvnc: Qt key and mouse events given to the window reach
// an X client on the server's display (pelorin_xevlog) as the keysyms and framebuffer points
// they stand for, at one to one and at a fit zoom.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QTest>

#include "peers/PeerServers.h"
#include "peers/XEventLog.h"
#include "viewer/ViewerTestSupport.h"

namespace {

using namespace std::chrono_literals;
using xevlog::Seen;
using xevlog::XEventLog;

constexpr int kWidth = 640, kHeight = 480;

// A key as Qt's xcb plugin delivers it: the modifier state before the key, the X key code and
// the keysym.
struct XStep {
    bool press;
    int qtKey;
    const char* text;
    Qt::KeyboardModifiers state;
    quint32 scan;
    quint32 keysym;
};

class ViewerRealInput : public ViewerFixture {
protected:
    void SetUp() override {
        ViewerFixture::SetUp();
        // A TigerVNC-style name marks a Unix desktop: characters go out as keysyms.
        server = StartXvnc({"", kWidth, kHeight, 24, "pelorin:1 (viewer input)"});
        ASSERT_GE(server->display(), 0) << server->log();
        xlog = std::make_unique<XEventLog>(server->display());
        std::string size;
        ASSERT_TRUE(xlog->waitReady(size)) << xlog->history() << server->log();

        make(server->port());
        v->connection->ScaleMode = 1;
        runUntilShown();
        ASSERT_TRUE(v->VncCanvas->rfb->desktopUnix);
        v->keyScheme = NativeKeyScheme::Xkb;
        v->resize(kWidth, kHeight);
        ASSERT_TRUE(PumpUntil([&] { return v->ScrollBox1->size() == QSize(kWidth, kHeight); }));
    }
    void TearDown() override {
        ViewerFixture::TearDown();
        xlog.reset();
        server.reset();
    }

    QWidget* view() { return v->ScrollBox1->viewport(); }

    void type(const std::vector<XStep>& steps) {
        for (const XStep& s : steps) {
            QKeyEvent e(s.press ? QEvent::KeyPress : QEvent::KeyRelease, s.qtKey, s.state, s.scan,
                        s.keysym, 0, QString::fromUtf8(s.text));
            QApplication::sendEvent(v.get(), &e);
        }
    }

    // The next button event at the X client, as "ButtonPress x y button".
    std::string nextButton(std::vector<Seen>* motions = nullptr) {
        std::optional<Seen> s = xlog->nextButton(motions);
        return s ? s->kind + " " + std::to_string(s->x) + " " + std::to_string(s->y) + " " +
                       std::to_string(s->button)
                 : "(none)";
    }

    std::unique_ptr<TPeerServer> server;
    std::unique_ptr<XEventLog> xlog;
};

std::vector<XStep> Tap(int key, const char* text, Qt::KeyboardModifiers state, quint32 scan,
                       quint32 keysym) {
    return {{true, key, text, state, scan, keysym}, {false, key, text, state, scan, keysym}};
}

// A key typed while a modifier is held.
std::vector<XStep> With(int modKey, Qt::KeyboardModifier mod, quint32 modScan, quint32 modSym,
                        std::vector<XStep> inner) {
    std::vector<XStep> s{{true, modKey, "", {}, modScan, modSym}};
    s.insert(s.end(), inner.begin(), inner.end());
    s.push_back({false, modKey, "", mod, modScan, modSym});
    return s;
}

TEST_F(ViewerRealInput, TypedKeysArriveAsTheirKeysyms) {
    const auto None = Qt::NoModifier;
    const auto Shift = Qt::ShiftModifier;
    struct Case {
        const char* name;
        std::vector<XStep> steps;
        std::vector<std::string> expected;  // kind, keysym name, typed text in hex
    } cases[] = {
        {"a letter", Tap(Qt::Key_P, "p", None, 33, 'p'), {"KeyPress p 70", "KeyRelease p -"}},
        {"a shifted character",
         With(Qt::Key_Shift, Shift, 50, 0xFFE1, Tap(Qt::Key_Exclam, "!", Shift, 10, '!')),
         {"KeyPress Shift_L -", "KeyPress exclam 21", "KeyRelease exclam -",
          "KeyRelease Shift_L -"}},
        {"right Shift",
         With(Qt::Key_Shift, Shift, 62, 0xFFE2, Tap(Qt::Key_B, "B", Shift, 56, 'B')),
         {"KeyPress Shift_R -", "KeyPress B 42", "KeyRelease B -", "KeyRelease Shift_R -"}},
        {"e acute",
         Tap(Qt::Key_Eacute, "\u00e9", None, 11, 0xE9),
         {"KeyPress eacute c3a9", "KeyRelease eacute -"}},
        {"o double acute, beyond Latin-1",
         Tap(0x150, "\u0151", None, 34, 0x1F5),
         {"KeyPress odoubleacute c591", "KeyRelease odoubleacute -"}},
        {"keypad slash",
         Tap(Qt::Key_Slash, "/", Qt::KeypadModifier, 106, 0xFFAF),
         {"KeyPress KP_Divide 2f", "KeyRelease KP_Divide -"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        type(c.steps);
        EXPECT_EQ(xlog->nextKeys(c.expected.size()), c.expected) << xlog->history();
    }
}

TEST_F(ViewerRealInput, ClicksAndDragsLandOnTheFramebufferPointAtOneToOneAndAtFit) {
    struct Case {
        const char* name;
        QSize window;
        double zoom;
        std::vector<QPoint> path;  // press, moves, release at the last
        std::vector<QPoint> fb;    // where each lands in the framebuffer
    } cases[] = {
        {"click at one to one", {kWidth, kHeight}, 1, {{120, 80}}, {{120, 80}}},
        {"drag at one to one",
         {kWidth, kHeight},
         1,
         {{50, 60}, {80, 90}, {110, 120}},
         {{50, 60}, {80, 90}, {110, 120}}},
        {"click at fit", {320, 240}, 0.5, {{100, 50}}, {{200, 100}}},
        {"drag at fit",
         {320, 240},
         0.5,
         {{50, 60}, {70, 80}, {150, 130}},
         {{100, 120}, {140, 160}, {300, 260}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        v->resize(c.window);
        ASSERT_TRUE(PumpUntil([&] { return v->ScrollBox1->size() == c.window; }));
        if (c.zoom == 1)
            v->mnuScaleOriginClic();
        else
            v->mnuScaleFitClic();
        ASSERT_DOUBLE_EQ(v->FScaleBitMap, c.zoom);
        clock.advance(5s);  // no double-click placement from the case before

        QTest::mousePress(view(), Qt::LeftButton, {}, c.path.front());
        for (size_t i = 1; i < c.path.size(); ++i) {
            clock.advance(200ms);
            QTest::mouseMove(view(), c.path[i]);
        }
        QTest::mouseRelease(view(), Qt::LeftButton, {}, c.path.back());

        auto at = [](const char* kind, QPoint p) {
            return std::string(kind) + " " + std::to_string(p.x()) + " " + std::to_string(p.y()) +
                   " 1";
        };
        EXPECT_EQ(nextButton(), at("ButtonPress", c.fb.front())) << xlog->history();
        std::vector<Seen> motions;
        EXPECT_EQ(nextButton(&motions), at("ButtonRelease", c.fb.back())) << xlog->history();
        // The X server may merge motions; the last one of a drag reaches the end.
        if (c.path.size() > 1) {
            ASSERT_FALSE(motions.empty()) << xlog->history();
            EXPECT_EQ(QPoint(motions.back().x, motions.back().y), c.fb.back());
        }
    }
}

}  // namespace
