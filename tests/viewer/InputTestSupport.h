#pragma once
// A real protocol engine writing into memory, the events it wrote decoded back, and a viewer
// window stand-in with plain fields: what the keyboard and pointer tests drive the input logic
// through.
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rfb/MemoryIo.h"
#include "rfb/RfbConnection.h"
#include "viewer/core/Clock.h"
#include "viewer/gui/InputHost.h"
#include "viewer/gui/VncInput.h"

namespace inputtest {

// One client message as the server sees it.
struct Ev {
    char type = 0;  // 'k' key, 'p' pointer, 'c' cut text
    uint32_t keysym = 0;
    bool down = false;
    // The mask and coordinates are used only by pointer events; other kinds leave them at zero so
    // that == still matches across helpers and Decode.
    int mask = 0, x = 0, y = 0;
    std::string text;

    // Every field takes part, so builders and Decode must leave unused fields at their defaults,
    // or equal events would compare unequal.
    bool operator==(const Ev& o) const {
        return type == o.type && keysym == o.keysym && down == o.down && mask == o.mask &&
               x == o.x && y == o.y && text == o.text;
    }
};

inline Ev KeyDown(uint32_t keysym) {
    return {'k', keysym, true, 0, 0, 0, {}};
}
inline Ev KeyUp(uint32_t keysym) {
    return {'k', keysym, false, 0, 0, 0, {}};
}
inline Ev Ptr(int mask, int x, int y) {
    return {'p', 0, false, mask, x, y, {}};
}
inline Ev Cut(const std::string& text) {
    return {'c', 0, false, 0, 0, 0, text};
}

// Keysyms print in hex, and std::dec is restored afterwards so that later numbers in the same
// gtest message stream as decimal.
inline std::ostream& operator<<(std::ostream& os, const Ev& e) {
    switch (e.type) {
        case 'k':
            return os << (e.down ? "KeyDown(0x" : "KeyUp(0x") << std::hex << e.keysym << std::dec
                      << ")";
        case 'p':
            return os << "Ptr(mask " << e.mask << ", " << e.x << ", " << e.y << ")";
        case 'c':
            return os << "Cut(\"" << e.text << "\")";
        default:
            return os << "?";
    }
}

// Decodes the client messages an unencrypted engine wrote.
inline std::vector<Ev> Decode(const Bytes& w) {
    std::vector<Ev> out;
    // Both readers take big-endian values; for example the bytes 00 00 FF E1 at i give u32(i) =
    // 0xFFE1.
    auto u16 = [&](size_t i) { return int(w[i]) << 8 | int(w[i + 1]); };
    auto u32 = [&](size_t i) { return uint32_t(u16(i)) << 16 | uint32_t(u16(i + 2)); };
    size_t i = 0;
    while (i < w.size()) {
        switch (w[i]) {
            case rfbKeyEvent:
                // Key event layout: type, down flag, two padding bytes, keysym at offset 4, 8
                // bytes in all.
                out.push_back({'k', u32(i + 4), w[i + 1] != 0, 0, 0, 0, {}});
                i += 8;
                break;
            case rfbPointerEvent:
                // Pointer event layout: type, button mask, x at offset 2, y at offset 4, 6 bytes
                // in all.
                out.push_back({'p', 0, false, w[i + 1], u16(i + 2), u16(i + 4), {}});
                i += 6;
                break;
            case rfbClientCutText: {
                // Cut text has three padding bytes and a 32-bit length at offset 4, with the text
                // starting at offset 8; Decode expects whole messages in the buffer.
                size_t n = u32(i + 4);
                out.push_back({'c', 0, false, 0, 0, 0,
                               std::string(w.begin() + long(i) + 8, w.begin() + long(i + 8 + n))});
                i += 8 + n;
                break;
            }
            default:
                // An unknown type has no known length, so decoding stops and returns what it has
                // read so far, with a gtest failure recorded.
                ADD_FAILURE() << "unexpected message type " << int(w[i]);
                return out;
        }
    }
    return out;
}

// A protocol engine in its normal phase over a memory stream, behind the sink the input logic
// uses; cancelTask is recorded.
class Wire {
public:
    // io must be built before rfb, which is given its address, so the member declaration order
    // matters. The sink hands back nullptr once engineGone is set, and each cancelTask increments
    // cancelled.
    Wire()
        : io({}),
          rfb(&io),
          sink([this] { return engineGone ? nullptr : &rfb; }, [this] { ++cancelled; }) {
        // Sets the engine to the normal phase with an 800 x 600 framebuffer, matching FakeHost's
        // default bitmap size.
        rfb.changeServerInfo([&](ServerInfo& info) {
            info.inNormalProtocol = true;
            info.framebufferWidth = 800;
            info.framebufferHeight = 600;
        });
    }
    // Everything written since the last call.
    std::vector<Ev> take() {
        std::vector<Ev> ev = Decode(io.written);
        io.written.clear();
        return ev;
    }
    // Messages of every kind are consumed, because take() clears the buffer; key and cut-text
    // events are dropped here.
    std::vector<Ev> pointers() {
        std::vector<Ev> out;
        for (const Ev& e : take())
            if (e.type == 'p') out.push_back(e);
        return out;
    }

    MemoryIo io;
    RfbConnection rfb;
    bool engineGone = false;
    int cancelled = 0;
    ProtoInputSink sink;
};

// The window's side, as fields.
class FakeHost : public PointerHost, public KeyboardHost {
public:
    bool closeQuestion() override { return closeQuestionOpen; }
    bool toolWindowActive() override { return toolWindow; }
    bool fileTransferRunning() override { return transferRunning; }
    bool localInputEnabled() override { return localInput; }
    bool menuVisible() override { return menuShown; }
    // Only hideMenu is counted; toggleMenu flips menuShown without touching hideMenuCalls.
    void hideMenu() override {
        ++hideMenuCalls;
        menuShown = false;
    }

    bool imageReceived() override { return image; }
    QPointF viewportPosition() override { return viewport; }
    QSizeF viewSize() override { return view; }
    QSizeF clientSize() override { return client; }
    QSizeF bitmapNorm() override { return norm; }
    double scale() override { return zoom; }
    int scaleMode() override { return mode; }
    // Values are clamped to 0.2 through 5.0, so a call with 7 stores 5. The call is counted even
    // when clamping changes the value.
    void setScale(double value) override {
        zoom = std::clamp(value, 0.2, 5.0);
        ++setScaleCalls;
    }
    void setScaleMode(int m) override { mode = m; }
    void scrollBy(double dx, double dy) override { scrolls.push_back(QPointF(dx, dy)); }
    void setDragScrolling(bool on) override { dragScrolling = on; }
    void toolbarPointerMove(double, double, bool) override {}
    std::optional<QRectF> visibleToolbarRect() override { return toolbar; }
    std::optional<double> visibleSendKeyPanelTop() override { return panelTop; }
    void showToast(const QString& text, int) override { toasts << text; }

    bool isWine() override { return wine; }
    void toggleMenu() override { menuShown = !menuShown; }
    bool memoVisible() override { return memo; }
    void clearMemo() override { ++memoClears; }
    bool onScreenKeyboardVisible() override { return osk; }
    QString clipboardText() override { return clipboard; }
    bool sendKeyPanelVisible() override { return panel; }
    void setSendKeyPanelVisible(bool v) override { panel = v; }

    bool closeQuestionOpen = false, toolWindow = false, transferRunning = false, localInput = true,
         menuShown = false, image = true;
    int hideMenuCalls = 0;
    QPointF viewport{0, 0};
    // The view and client areas are 1000 x 700, the same as the viewer tests' window, and the
    // bitmap is 800 x 600, matching Wire's framebuffer.
    QSizeF view{1000, 700}, client{1000, 700}, norm{800, 600};
    double zoom = 1;
    int mode = 1;
    int setScaleCalls = 0;
    std::vector<QPointF> scrolls;
    bool dragScrolling = true;
    std::optional<QRectF> toolbar;
    std::optional<double> panelTop;
    QStringList toasts;

    bool wine = false, memo = false, osk = false, panel = false;
    int memoClears = 0;
    QString clipboard;
};

}  // namespace inputtest
