#pragma once
// A viewer on a scripted desktop driven with real Qt input events, and the pointer, key and
// cut-text messages the server received, decoded from their exact bytes.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QTest>
#include <QWheelEvent>

#include "ViewerTestSupport.h"
// After gtest, which it uses.
#include "InputTestSupport.h"

// A key event as Qt's xcb plugin delivers it: the X key code as scan code and the keysym as
// virtual key.
struct XKey {
    int qtKey;
    const char* text;
    quint32 scan;
    quint32 keysym;
    Qt::KeyboardModifiers extra = Qt::NoModifier;  // e.g. the keypad flag
};

class ViewerInput : public ViewerSession {
protected:
    // An 800 x 600 desktop at one to one in a 1000 x 700 window (the picture fits), local keys
    // told apart as X11 tells them.
    void start(const std::string& name = "Desk", int width = 800, int height = 600,
               QSize window = QSize(1000, 700), const std::string& version = "RFB 003.008\n") {
        Desktop desk;
        desk.name = name;
        desk.version = version;
        desk.width = width;
        desk.height = height;
        markers_ = consumed_ = 0;
        startSession(desk);
        resizeTo(window.width(), window.height());
        v->keyScheme = NativeKeyScheme::Xkb;
        // Nothing of the start-up (pixel format, encodings, requests) counts as input.
        input();
    }

    QWidget* view() { return v->scrollArea->viewport(); }

    // The key, pointer and cut-text messages sent since the last call. A switch-screen message
    // marks the end: one connection keeps the order, so nothing sent before it can come later.
    std::vector<inputtest::Ev> input() {
        ++markers_;
        v->session()->engine()->sendMonitorSwitch(1, 1);
        EXPECT_TRUE(PumpUntil([&] { return OfType(sent(), 10).size() >= markers_; }, 5000));
        const std::vector<SeenMsg> all = sent();
        std::vector<inputtest::Ev> out;
        size_t seenMarkers = 0, i = 0;
        for (; i < all.size(); ++i) {
            const SeenMsg& m = all[i];
            if (m.type == 10 && ++seenMarkers == markers_) break;
            if (i < consumed_) continue;
            const Bytes& b = m.body;
            switch (m.type) {
                case 4:
                    EXPECT_EQ(b[1] | b[2], 0) << "key event padding";
                    out.push_back({'k',
                                   uint32_t(b[3]) << 24 | b[4] << 16 | b[5] << 8 | b[6],
                                   b[0] != 0,
                                   0,
                                   0,
                                   0,
                                   {}});
                    break;
                case 5:
                    out.push_back({'p', 0, false, b[0], b[1] << 8 | b[2], b[3] << 8 | b[4], {}});
                    break;
                case 6:
                    EXPECT_EQ(b[0] | b[1] | b[2], 0) << "cut text padding";
                    out.push_back({'c', 0, false, 0, 0, 0, std::string(b.begin() + 7, b.end())});
                    break;
                default:
                    break;
            }
        }
        consumed_ = i + 1;
        return out;
    }

    // A pointer move as the platform reports it, with the buttons held.
    void move(QWidget* w, QPointF pos, Qt::MouseButtons buttons = Qt::NoButton,
              Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QMouseEvent e(QEvent::MouseMove, pos, w->mapToGlobal(pos), Qt::NoButton, buttons, mods);
        QApplication::sendEvent(w, &e);
    }

    void wheel(QWidget* w, QPointF pos, int delta, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWheelEvent e(pos, w->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, mods,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &e);
    }

    // The modifier state is the X event's, from before the key.
    void key(bool press, const XKey& k, Qt::KeyboardModifiers state) {
        QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, k.qtKey, state | k.extra, k.scan,
                    k.keysym, 0, QString::fromUtf8(k.text));
        QApplication::sendEvent(v.get(), &e);
    }
    void press(const XKey& k, Qt::KeyboardModifiers state = {}) { key(true, k, state); }
    void release(const XKey& k, Qt::KeyboardModifiers state = {}) { key(false, k, state); }
    void tap(const XKey& k, Qt::KeyboardModifiers state = {}) {
        press(k, state);
        release(k, state);
    }

private:
    size_t markers_ = 0;
    size_t consumed_ = 0;
};

// Keys of a US keyboard on X11.
namespace xkeys {
using K = XKey;
inline const K ShiftL{Qt::Key_Shift, "", 50, 0xFFE1};
inline const K ShiftR{Qt::Key_Shift, "", 62, 0xFFE2};
inline const K CtrlL{Qt::Key_Control, "", 37, 0xFFE3};
inline const K CtrlR{Qt::Key_Control, "", 105, 0xFFE4};
inline const K AltL{Qt::Key_Alt, "", 64, 0xFFE9};
inline const K Tab{Qt::Key_Tab, "\t", 23, 0xFF09};
}  // namespace xkeys
