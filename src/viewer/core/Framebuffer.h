#pragma once
// The framebuffer of one session: 32-bit 0xFFRRGGBB pixels, row-major, one bitmap pixel per
// framebuffer pixel. mbitmap is a QImage over the same memory, so painting needs no copy.
#include <QImage>
#include <QRect>
#include <cstdint>
#include <memory>

class SessionHost;

class Framebuffer {
public:
    // Throws RfbError when the pixels cannot be allocated or exceed maxBytes (0: no limit).
    Framebuffer(int fbWidth, int fbHeight, int capacity, uint64_t maxBytes = 0);
    ~Framebuffer();
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;

    int framebufferwidth = 0, framebufferheight = 0;
    int bitmapwidth = 0, bitmapheight = 0;
    bool waitingForInput = false;
    QRect cursorRect;
    int xoffset = 0, yoffset = 0;
    QImage mbitmap;

    uint32_t* pixels() { return pixels_; }
    const uint32_t* pixels() const { return pixels_; }

    void doneWaiting() { waitingForInput = false; }
    // Maps every page of a framebuffer of at most maxBytes now (a fresh page costs its fault on
    // first write, tens of milliseconds for a full desktop on some machines); larger ones stay
    // mapped as they are drawn.
    void prefault(uint64_t maxBytes);
    void setCursorRect(int x, int y) {
        cursorRect = QRect(QPoint(x - 2, y - 2), QPoint(x + 2, y + 2));
    }
    void invalidateMousePosition() {}
    void updateView(SessionHost* scrollBox);
    bool validDraw(int, int, int, int) const { return true; }
    int64_t offset(int x, int y) const { return x + int64_t(y) * framebufferwidth; }
    void scrollChanged(int x, int y) {
        xoffset = x;
        yoffset = y;
    }

private:
    uint32_t* pixels_ = nullptr;
};
