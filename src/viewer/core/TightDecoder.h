#pragma once
// Tight rectangles (encoding 7): four zlib streams that live for the whole session, fill,
// basic compression with the copy, palette and gradient filters, and JPEG. Reads through a
// callback, so the session driver, tests and the fuzzer feed it alike. Every length comes
// from the peer and is checked before it is used.
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class TightDecoder {
public:
    // Reads exactly n bytes into dst, or throws.
    using Reader = std::function<void(uint8_t* dst, size_t n)>;

    TightDecoder();
    ~TightDecoder();
    TightDecoder(const TightDecoder&) = delete;
    TightDecoder& operator=(const TightDecoder&) = delete;

    // The widest rectangle a server may send; wider ones are an error.
    static constexpr int kMaxWidth = 2048;

    // Reads one rectangle of w x h. bytesPerPixel 4: 24-bit true colour, pixels as three bytes
    // R, G, B; 1: colour-map indices into palette (256 entries). Returns true for a fill
    // (fillColour()), false when pixels() holds w x h pixels, row after row, as 0xFFRRGGBB.
    // Throws RfbError on data that is not valid Tight.
    bool decode(const Reader& read, int w, int h, int bytesPerPixel, const uint32_t* palette);
    uint32_t fillColour() const { return fill_; }
    const uint32_t* pixels() const { return pixels_.data(); }

private:
    struct Stream {
        z_stream z{};
        bool active = false;
    };

    size_t readCompactLength(const Reader& read);
    uint32_t readPixel(const Reader& read);
    // The filtered data of a basic rectangle: as is under 12 bytes, else inflated from stream.
    void readData(const Reader& read, int stream, size_t size);
    void inflateInto(Stream& s, size_t size);
    void decodeJpeg(const Reader& read, int w, int h);

    int bpp_ = 4;
    const uint32_t* palette_ = nullptr;
    std::array<Stream, 4> streams_{};
    void* jpeg_ = nullptr;  // tjhandle, made on the first JPEG rectangle
    uint32_t fill_ = 0xFF000000u;
    std::vector<uint8_t> in_;    // compressed bytes of one rectangle
    std::vector<uint8_t> data_;  // its filtered pixel data
    std::vector<uint32_t> pixels_;
};
