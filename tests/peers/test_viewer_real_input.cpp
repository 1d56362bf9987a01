// The viewer window against TigerVNC's Xvnc: Qt key and mouse events given to the window reach
// an X client on the server's display (pelorin_xevlog) as the keysyms and framebuffer points
// they stand for, at one to one and at a fit zoom; German lines typed at Xvnc and x11vnc.
#include <gtest/gtest.h>

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QScrollArea>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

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

// The viewer connected to a real server whose display runs pelorin_xevlog.
class ViewerAtRealServer : public ViewerFixture {
protected:
    void TearDown() override {
        ViewerFixture::TearDown();
        xlog.reset();
        server.reset();
    }

    void connectTo(std::unique_ptr<PeerServer> s) {
        server = std::move(s);
        ASSERT_GE(server->display(), 0) << server->log();
        xlog = std::make_unique<XEventLog>(server->display());
        std::string size;
        ASSERT_TRUE(xlog->waitReady(size)) << xlog->history() << server->log();
        make(server->port());
        v->connection->scaleMode = 1;
        runUntilShown();
        v->keyScheme = NativeKeyScheme::Xkb;
        v->activateWindow();
    }

    std::unique_ptr<PeerServer> server;
    std::unique_ptr<XEventLog> xlog;
};

class ViewerRealInput : public ViewerAtRealServer {
protected:
    void SetUp() override {
        ViewerFixture::SetUp();
        // A TigerVNC-style name marks a Unix desktop: characters go out as keysyms.
        connectTo(StartXvnc({"", kWidth, kHeight, 24, "pelorin:1 (viewer input)"}));
        if (HasFatalFailure()) return;
        ASSERT_TRUE(v->session()->engine()->desktopUnix());
        v->resize(kWidth, kHeight);
        ASSERT_TRUE(PumpUntil([&] { return v->scrollArea->size() == QSize(kWidth, kHeight); }));
    }

    QWidget* view() { return v->scrollArea->viewport(); }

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
        // Beyond Latin-1: X11's keysym for each character, a Unicode keysym where X11 has no
        // legacy one.
        {"euro sign",
         Tap(Qt::Key_unknown, "\u20ac", None, 26, 0x20AC),
         {"KeyPress EuroSign e282ac", "KeyRelease EuroSign -"}},
        {"won sign",
         Tap(Qt::Key_unknown, "\u20a9", None, 26, 0x10020A9),
         {"KeyPress WonSign e282a9", "KeyRelease WonSign -"}},
        {"rupee sign",
         Tap(Qt::Key_unknown, "\u20b9", None, 26, 0x10020B9),
         {"KeyPress U20B9 e282b9", "KeyRelease U20B9 -"}},
        {"per mille",
         Tap(Qt::Key_unknown, "\u2030", None, 26, 0xAD5),
         {"KeyPress permille e280b0", "KeyRelease permille -"}},
        {"Cyrillic ghe with upturn",
         Tap(Qt::Key_unknown, "\u0491", None, 26, 0x6AD),
         {"KeyPress Ukrainian_ghe_with_upturn d291", "KeyRelease Ukrainian_ghe_with_upturn -"}},
        {"Greek alpha",
         Tap(Qt::Key_unknown, "\u03b1", None, 38, 0x7E1),
         {"KeyPress Greek_alpha ceb1", "KeyRelease Greek_alpha -"}},
        {"Armenian ayb",
         Tap(Qt::Key_unknown, "\u0561", None, 38, 0x1000561),
         {"KeyPress Armenian_ayb d5a1", "KeyRelease Armenian_ayb -"}},
        {"em dash",
         Tap(Qt::Key_unknown, "\u2014", None, 38, 0xAA9),
         {"KeyPress emdash e28094", "KeyRelease emdash -"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        type(c.steps);
        EXPECT_EQ(xlog->nextKeys(c.expected.size()), c.expected) << xlog->history();
    }
}

// Keys as a user types them: to whatever widget has the keyboard focus in the viewer.
TEST_F(ViewerRealInput, TypingGoesOnAfterSendCtrlAltDelAndNoModifierStaysHeld) {
    v->activateWindow();
    auto typeToFocus = [&](const std::vector<XStep>& steps) {
        for (const XStep& s : steps) {
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : v.get();
            QKeyEvent e(s.press ? QEvent::KeyPress : QEvent::KeyRelease, s.qtKey, s.state, s.scan,
                        s.keysym, 0, QString::fromUtf8(s.text));
            QApplication::sendEvent(target, &e);
        }
    };
    const std::vector<std::string> cad = {"KeyPress Control_L -",   "KeyPress Alt_L -",
                                          "KeyPress Delete 7f",     "KeyRelease Delete -",
                                          "KeyRelease Control_L -", "KeyRelease Alt_L -"};
    const std::vector<std::string> typedP = {"KeyPress p 70", "KeyRelease p -"};
    for (QListWidgetItem* item : {v->mnuSendCtrlAltDel, v->mnuSendCtrlEsc}) {
        SCOPED_TRACE(item->text().toStdString());
        v->btnMenuClick();
        ASSERT_TRUE(PumpUntil([&] { return v->menuList->hasFocus(); }));
        v->menuList->setCurrentItem(item);
        QTest::keyClick(v->menuList, Qt::Key_Return);
        EXPECT_TRUE(v->menuPanel->isHidden());
        if (item == v->mnuSendCtrlAltDel)
            EXPECT_EQ(xlog->nextKeys(cad.size()), cad) << xlog->history();
        else
            EXPECT_EQ(xlog->nextKeys(4),
                      (std::vector<std::string>{"KeyPress Control_L -", "KeyPress Escape 1b",
                                                "KeyRelease Escape -", "KeyRelease Control_L -"}))
                << xlog->history();
        // The next key typed arrives as itself, with nothing held.
        typeToFocus(Tap(Qt::Key_P, "p", Qt::NoModifier, 33, 'p'));
        EXPECT_EQ(xlog->nextKeys(typedP.size()), typedP) << xlog->history();
    }

    // Ctrl+Alt+F4 as X keymaps deliver it: the F4 key gives XF86Switch_VT_4.
    const auto CA = Qt::ControlModifier | Qt::AltModifier;
    typeToFocus({{true, Qt::Key_Control, "", {}, 37, 0xFFE3},
                 {true, Qt::Key_Alt, "", Qt::ControlModifier, 64, 0xFFE9},
                 {true, Qt::Key_unknown, "", CA, 70, 0x1008FE04},
                 {false, Qt::Key_unknown, "", CA, 70, 0x1008FE04},
                 {false, Qt::Key_Alt, "", CA, 64, 0xFFE9},
                 {false, Qt::Key_Control, "", Qt::ControlModifier, 37, 0xFFE3}});
    std::vector<std::string> keys = xlog->nextKeys(6);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "KeyPress Delete 7f"), keys.end())
        << xlog->history();
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                            [](const std::string& k) { return k.rfind("KeyPress F4", 0) == 0; }),
              0);
    typeToFocus(Tap(Qt::Key_P, "p", Qt::NoModifier, 33, 'p'));
    std::vector<std::string> rest;
    for (std::optional<Seen> s = xlog->next(); s; s = xlog->next())
        if (s->isKey()) {
            rest.push_back(s->key());
            if (s->key() == "KeyRelease p -") break;
        }
    // Whatever modifier releases came late, the p arrives plain.
    EXPECT_NE(std::find(rest.begin(), rest.end(), "KeyPress p 70"), rest.end()) << xlog->history();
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
        ASSERT_TRUE(PumpUntil([&] { return v->scrollArea->size() == c.window; }));
        if (c.zoom == 1)
            v->mnuScaleOriginClick();
        else
            v->mnuScaleFitClick();
        ASSERT_DOUBLE_EQ(v->scaleFactor, c.zoom);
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

// A German keyboard's line typed twenty times at real servers, as Qt's xcb plugin delivers it:
// umlauts, sharp s, e acute through the dead acute key (the input method commits the
// character), the euro sign with AltGr let go before the E key, '#' with Shift let go before
// the 3 key. What an X client on the server's display sees: the text exactly, and every key
// pressed comes up again.
class ViewerTypesLines : public ViewerAtRealServer {
protected:
    void key(bool press, int qtKey, const char* text, Qt::KeyboardModifiers state, quint32 scan,
             quint32 keysym) {
        QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, qtKey, state, scan, keysym, 0,
                    QString::fromUtf8(text));
        QApplication::sendEvent(v.get(), &e);
    }
    void tap(int qtKey, const char* text, quint32 scan, quint32 keysym) {
        key(true, qtKey, text, {}, scan, keysym);
        key(false, qtKey, text, {}, scan, keysym);
    }

    void typeLine() {
        const auto Sh = Qt::ShiftModifier;
        const auto G = Qt::GroupSwitchModifier;
        tap(Qt::Key_X, "x", 53, 'x');
        tap(Qt::Key_Space, " ", 65, ' ');
        tap(Qt::Key_Adiaeresis, "\u00e4", 48, 0xE4);
        tap(Qt::Key_Odiaeresis, "\u00f6", 47, 0xF6);
        tap(Qt::Key_Udiaeresis, "\u00fc", 34, 0xFC);
        tap(Qt::Key_ssharp, "\u00df", 20, 0xDF);
        // The dead key gives nothing; the input method commits the character for the E key,
        // whose release still comes.
        tap(Qt::Key_Dead_Acute, "", 21, 0xFE51);
        QInputMethodEvent im;
        im.setCommitString(QStringLiteral("\u00e9"));
        QApplication::sendEvent(v.get(), &im);
        key(false, Qt::Key_E, "e", {}, 26, 'e');
        key(true, Qt::Key_AltGr, "", {}, 108, 0xFE03);
        key(true, Qt::Key_unknown, "\u20ac", G, 26, 0x20AC);
        key(false, Qt::Key_AltGr, "", G, 108, 0xFE03);
        key(false, Qt::Key_E, "e", {}, 26, 'e');
        key(true, Qt::Key_Shift, "", {}, 50, 0xFFE1);
        key(true, Qt::Key_NumberSign, "#", Sh, 12, '#');
        key(false, Qt::Key_Shift, "", Sh, 50, 0xFFE1);
        key(false, Qt::Key_3, "3", {}, 12, '3');
        tap(Qt::Key_Space, " ", 65, ' ');
        tap(Qt::Key_Y, "y", 29, 'y');
        tap(Qt::Key_Return, "\r", 36, 0xFF0D);
    }

    // The key events of one line, up to the release of Return.
    std::vector<Seen> readLine() {
        std::vector<Seen> line;
        for (std::optional<Seen> s = xlog->next(); s; s = xlog->next()) {
            if (!s->isKey()) continue;
            line.push_back(*s);
            if (s->kind == "KeyRelease" && s->name == "Return") break;
        }
        return line;
    }

    static std::string typedText(const std::vector<Seen>& line) {
        std::string text;
        for (const Seen& s : line) {
            if (s.kind != "KeyPress" || s.text == "-") continue;
            for (size_t i = 0; i + 1 < s.text.size(); i += 2)
                text += char(std::stoi(s.text.substr(i, 2), nullptr, 16));
        }
        return text;
    }

    // The key codes pressed and not released, in the order they went down.
    static std::vector<int> stillDown(const std::vector<Seen>& line) {
        std::vector<int> down;
        for (const Seen& s : line) {
            auto at = std::find(down.begin(), down.end(), s.keycode);
            if (s.kind == "KeyPress" && at == down.end()) down.push_back(s.keycode);
            if (s.kind == "KeyRelease") {
                EXPECT_NE(at, down.end()) << "a release without its press: " << s.line;
                if (at != down.end()) down.erase(at);
            }
        }
        return down;
    }

    void typeTwentyLines() {
        const std::string expected = "x \u00e4\u00f6\u00fc\u00df\u00e9\u20ac# y\r";
        for (int i = 1; i <= 20; ++i) {
            SCOPED_TRACE("line " + std::to_string(i));
            typeLine();
            std::vector<Seen> line = readLine();
            ASSERT_EQ(typedText(line), expected) << xlog->history();
            ASSERT_EQ(stillDown(line), std::vector<int>{}) << xlog->history();
        }
    }
};

TEST_F(ViewerTypesLines, TigerVncDefaultDesktop) {
    XvncOptions o;
    o.desktopName = "root@vm";  // Xvnc's own default: user@host
    connectTo(StartXvnc(o));
    ASSERT_FALSE(v->session()->engine()->desktopMac());
    typeTwentyLines();
}

TEST_F(ViewerTypesLines, X11vncWithAPlainName) {
    X11vncOptions o;
    o.desktopName = "office";  // neither ':' nor '@'
    o.debugKeyboard = true;
    connectTo(StartX11vnc(o));
    ASSERT_FALSE(v->session()->engine()->windowsKeys());
    // x11vnc maps a keysym the keyboard lacks onto a spare key code when it first comes, and an
    // X client may see that key before the new mapping (it reads no keysym) or never learn of
    // it: that is between x11vnc and its X clients. What our viewer decides is what reaches
    // x11vnc, and its own log tells that.
    for (int i = 0; i < 20; ++i) typeLine();
    const std::regex event(R"(# keyboard\((down|up), (0x[0-9a-f]+))");
    auto keysyms = [&] {
        std::vector<std::pair<bool, std::string>> out;
        // The whole log: PeerServer::log() keeps only its end.
        std::string log;
        for (const auto& f : std::filesystem::directory_iterator(server->dir())) {
            if (f.path().filename().string().rfind("x11vnc-", 0) != 0) continue;
            std::ifstream in(f.path());
            log += std::string(std::istreambuf_iterator<char>(in), {});
        }
        for (auto m = std::sregex_iterator(log.begin(), log.end(), event);
             m != std::sregex_iterator(); ++m)
            out.emplace_back((*m)[1] == "down", (*m)[2]);
        return out;
    };
    const std::pair<bool, std::string> lastReturn{false, "0xff0d"};
    ASSERT_TRUE(PumpUntil([&] {
        auto k = keysyms();
        return std::count(k.begin(), k.end(), lastReturn) == 20;
    }));
    // The characters of each line, in order: every keysym that went down but the modifiers.
    const std::vector<std::string> line = {"0x78", "0x20",   "0xe4", "0xf6", "0xfc", "0xdf",
                                           "0xe9", "0x20ac", "0x23", "0x20", "0x79", "0xff0d"};
    std::vector<std::string> typed;
    for (const auto& [press, keysym] : keysyms()) {
        const unsigned long k = std::stoul(keysym, nullptr, 16);
        const bool modifier = (k >= 0xffe1 && k <= 0xffee) || k == 0xfe03;
        if (press && !modifier) typed.push_back(keysym);
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.insert(expected.end(), line.begin(), line.end());
    EXPECT_EQ(typed, expected) << server->log();
    // Each keysym that went down came up, after.
    std::map<std::string, int> down;
    for (const auto& [press, keysym] : keysyms()) {
        down[keysym] += press ? 1 : -1;
        ASSERT_GE(down[keysym], 0) << keysym << " came up without going down\n" << server->log();
    }
    for (const auto& [keysym, n] : down) EXPECT_EQ(n, 0) << keysym << " stayed down";
}

// Ctrl+V on TigerVNC's default desktop is Control and v: paste, not Super+V.
TEST_F(ViewerTypesLines, CtrlVOnTigerVncDefaultDesktopIsControlV) {
    XvncOptions o;
    o.desktopName = "root@vm";
    connectTo(StartXvnc(o));
    const auto C = Qt::ControlModifier;
    key(true, Qt::Key_Control, "", {}, 37, 0xFFE3);
    key(true, Qt::Key_V, "\x16", C, 55, 'v');
    key(false, Qt::Key_V, "\x16", C, 55, 'v');
    key(false, Qt::Key_Control, "", C, 37, 0xFFE3);
    std::vector<std::string> keys = xlog->nextKeys(4);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0], "KeyPress Control_L -") << xlog->history();
    EXPECT_EQ(keys[1].substr(0, 11), "KeyPress v ") << xlog->history();
    EXPECT_EQ(keys[2], "KeyRelease v -") << xlog->history();
    EXPECT_EQ(keys[3], "KeyRelease Control_L -") << xlog->history();
}
