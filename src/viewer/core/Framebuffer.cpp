#include "viewer/core/Framebuffer.h"

#include <cstdlib>
#include <string>

#include "rfb/RfbError.h"

Framebuffer::Framebuffer(int fbWidth, int fbHeight, uint64_t maxBytes)
    : width_(fbWidth), height_(fbHeight) {
    std::string size = std::to_string(fbWidth) + " x " + std::to_string(fbHeight);
    if (fbWidth < 0 || fbHeight < 0) throw RfbError("Invalid framebuffer size " + size);
    uint64_t bytes = uint64_t(fbWidth) * uint64_t(fbHeight) * 4;
    if (maxBytes != 0 && bytes > maxBytes)
        throw RfbError("The framebuffer of " + size + " pixels is too large");
    // calloc leaves untouched pages unmapped, so a large desktop costs only what is drawn.
    pixels_ = static_cast<uint32_t*>(std::calloc(bytes ? bytes : 4, 1));
    if (!pixels_) throw RfbError("Not enough memory for a framebuffer of " + size + " pixels");
    if (bytes) {
        image_ = QImage(reinterpret_cast<uchar*>(pixels_), fbWidth, fbHeight,
                        qsizetype(fbWidth) * 4, QImage::Format_RGB32);
        if (image_.isNull()) {
            std::free(pixels_);
            pixels_ = nullptr;
            throw RfbError("The framebuffer of " + size + " pixels cannot be displayed");
        }
    }
}

Framebuffer::~Framebuffer() {
    image_ = QImage();
    std::free(pixels_);
}

void Framebuffer::prefault(uint64_t maxBytes) {
    const uint64_t bytes = uint64_t(width_) * uint64_t(height_) * 4;
    if (!pixels_ || bytes == 0 || bytes > maxBytes) return;
    // Each byte written back as it is: the picture stays, only the pages become the process's
    // own.
    volatile uint8_t* p = reinterpret_cast<uint8_t*>(pixels_);
    for (uint64_t i = 0; i < bytes; i += 4096) p[i] = p[i];
}
