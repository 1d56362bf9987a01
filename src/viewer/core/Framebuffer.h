#pragma once
// The framebuffer of one session: 32-bit 0xFFRRGGBB pixels, row-major, one bitmap pixel per
// framebuffer pixel. image() is a QImage over the same memory, so painting needs no copy.
#include <QImage>
#include <cstdint>
#include <memory>

class Framebuffer {
public:
    // Throws RfbError when the pixels cannot be allocated or exceed maxBytes (0: no limit).
    Framebuffer(int width, int height, uint64_t maxBytes = 0);
    ~Framebuffer();
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // The pixels as an image (null for an empty framebuffer).
    const QImage& image() const { return image_; }
    uint32_t* pixels() { return pixels_; }
    const uint32_t* pixels() const { return pixels_; }
    int64_t offset(int x, int y) const { return x + int64_t(y) * width_; }

    // Maps every page of a framebuffer of at most maxBytes now (a fresh page costs its fault on
    // first write, tens of milliseconds for a full desktop on some machines); larger ones stay
    // mapped as they are drawn.
    void prefault(uint64_t maxBytes);

private:
    // The size is fixed; the pixels are written and read under the session driver's
    // framebuffer lock.
    int width_ = 0, height_ = 0;
    uint32_t* pixels_ = nullptr;
    QImage image_;
};
