/*
 * Decodes one Tight rectangle per decode call, pulling bytes through a Reader callback. The
 * control byte resets the chosen zlib streams and selects fill, JPEG or basic compression. A basic
 * rectangle may carry a filter byte; readData then fills data_ either raw or by inflating in_
 * through one of four zlib streams. Those streams start lazily and keep their state across
 * rectangles. The copy, palette or gradient filter then expands data_ into pixels_ as 0xFFRRGGBB.
 * bpp_ and palette_ are set at the start of each decode and read by the helpers, and every error
 * throws RfbError through fail.
 */
#include "viewer/core/TightDecoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "rfb/RfbError.h"
#include "viewer/core/ZlibInStream.h"

namespace {
[[noreturn]] void fail(const std::string& why) {
    throw RfbError("Tight decoder: " + why);
}

// Packs the R, G and B bytes into an opaque pixel. For example, 12 34 56 becomes 0xFF123456.
uint32_t rgb(const uint8_t* p) {
    return 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

constexpr int kFilterCopy = 0, kFilterPalette = 1, kFilterGradient = 2;
// Filtered data shorter than this comes without zlib.
constexpr size_t kMinToCompress = 12;
}  // namespace

TightDecoder::TightDecoder() = default;

// Only streams that were initialised are ended, and the JPEG handle is destroyed only if a JPEG
// rectangle created it.
TightDecoder::~TightDecoder() {
    for (Stream& s : streams_)
        if (s.active) inflateEnd(&s.z);
    if (jpeg_) tjDestroy(static_cast<tjhandle>(jpeg_));
}

// Each byte supplies 7 bits, low bits first, and a set high bit means another byte follows. The
// third byte contributes all 8 bits, so lengths stay below 2^22. For example, 0x90 0x01 gives 0x10
// | 1 << 7 = 144.
size_t TightDecoder::readCompactLength(const Reader& read) {
    uint8_t b;
    read(&b, 1);
    size_t len = b & 0x7F;
    if (b & 0x80) {
        read(&b, 1);
        len |= size_t(b & 0x7F) << 7;
        if (b & 0x80) {
            read(&b, 1);
            len |= size_t(b) << 14;
        }
    }
    return len;
}

// In colour-map mode one byte indexes palette_, which the caller provides with 256 entries.
// Otherwise three bytes R, G, B are read.
uint32_t TightDecoder::readPixel(const Reader& read) {
    uint8_t p[3];
    if (bpp_ == 1) {
        read(p, 1);
        return palette_[p[0]];
    }
    read(p, 3);
    return rgb(p);
}

// The stream is initialised on first use and never reinitialised. Only the control byte's reset
// bits clear it, so compressed history carries over between rectangles.
void TightDecoder::inflateInto(Stream& s, size_t size) {
    if (!s.active) {
        std::memset(&s.z, 0, sizeof s.z);
        if (inflateInit(&s.z) != Z_OK) fail("cannot set up zlib");
        s.active = true;
    }
    data_.resize(size);
    auto step = [&s]() {
        int r = inflate(&s.z, Z_SYNC_FLUSH);
        // A request for a preset dictionary cannot be met, so it is reported as a data error.
        if (r == Z_NEED_DICT) r = Z_DATA_ERROR;
        // A buffer error is not fatal here because the caller's loops detect a step that made no
        // progress.
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) fail(zlibErrorText(r));
        return r;
    };
    s.z.next_in = in_.data();
    s.z.avail_in = uInt(in_.size());
    s.z.next_out = data_.data();
    s.z.avail_out = uInt(size);
    // Inflation stops when the output is full, the stream ends, or a step neither consumes nor
    // produces. A short result then fails below.
    while (s.z.avail_out > 0) {
        const uInt inBefore = s.z.avail_in, outBefore = s.z.avail_out;
        if (step() == Z_STREAM_END) break;
        if (s.z.avail_in == inBefore && s.z.avail_out == outBefore) break;
    }
    if (s.z.avail_out != 0) fail("compressed data ends before its pixels");
    // A server ends each rectangle with a sync flush, whose empty block may still be in the
    // input: it must be taken, so the next rectangle starts where the server's next one does,
    // and it must not produce more.
    uint8_t spill[64];
    // Every leftover input byte is inflated into a scratch buffer, and any output there means the
    // server sent more than the rectangle's pixels.
    while (s.z.avail_in > 0) {
        s.z.next_out = spill;
        s.z.avail_out = sizeof spill;
        const uInt inBefore = s.z.avail_in;
        const int r = step();
        if (s.z.avail_out != sizeof spill) fail("more compressed data than pixels");
        if (r == Z_STREAM_END || s.z.avail_in == inBefore) break;
    }
    // The pointers are cleared so the z_stream keeps none into in_ or data_, whose storage can
    // move when they are resized.
    s.z.next_in = nullptr;
    s.z.next_out = nullptr;
}

void TightDecoder::readData(const Reader& read, int stream, size_t size) {
    // Data under 12 bytes is sent raw, with no length prefix. For example, a 2x1 true-colour copy
    // rectangle is 6 raw bytes.
    if (size < kMinToCompress) {
        data_.resize(size);
        if (size) read(data_.data(), size);
        return;
    }
    // Larger data comes as a compact length followed by that many compressed bytes, which must
    // inflate to exactly size bytes.
    const size_t len = readCompactLength(read);
    in_.resize(len);
    if (len) read(in_.data(), len);
    inflateInto(streams_[size_t(stream)], size);
}

void TightDecoder::decodeJpeg(const Reader& read, int w, int h) {
    if (bpp_ != 4) fail("JPEG in a colour-map pixel format");
    const size_t len = readCompactLength(read);
    in_.resize(len);
    if (len) read(in_.data(), len);
    // The compressed bytes are consumed even for an empty rectangle, so the next read starts at
    // the following message.
    if (w == 0 || h == 0) return;
    if (!jpeg_) {
        jpeg_ = tjInitDecompress();
        if (!jpeg_) fail("cannot set up the JPEG decoder");
    }
    tjhandle tj = static_cast<tjhandle>(jpeg_);
    int jw = 0, jh = 0, sub = 0, space = 0;
    if (len == 0 ||
        tjDecompressHeader3(tj, in_.data(), (unsigned long)len, &jw, &jh, &sub, &space) != 0)
        fail("not a JPEG image");
    // The picture must be the rectangle: a larger one would be a way to make us allocate.
    if (jw != w || jh != h)
        fail("JPEG image of " + std::to_string(jw) + "x" + std::to_string(jh) + " for a " +
             std::to_string(w) + "x" + std::to_string(h) + " rectangle");
    // The decode buffer holds three bytes per pixel, and pitch 0 means rows are packed at w * 3
    // bytes.
    data_.resize(size_t(w) * size_t(h) * 3);
    // Only a fatal decompression error throws; on a warning the decoded buffer is still used.
    if (tjDecompress2(tj, in_.data(), (unsigned long)len, data_.data(), w, 0, h, TJPF_RGB, 0) !=
            0 &&
        tjGetErrorCode(tj) == TJERR_FATAL)
        fail(std::string("JPEG: ") + tjGetErrorStr2(tj));
    const uint8_t* p = data_.data();
    // pixels_ already holds w * h entries, because decode resizes it before calling here.
    for (size_t i = 0, n = size_t(w) * size_t(h); i < n; i++, p += 3) pixels_[i] = rgb(p);
}

bool TightDecoder::decode(const Reader& read, int w, int h, int bytesPerPixel,
                          const uint32_t* palette) {
    // Only the width has an upper bound here, and height is limited only by being non-negative.
    if (w < 0 || h < 0 || w > kMaxWidth)
        fail("rectangle of " + std::to_string(w) + "x" + std::to_string(h));
    // Any pixel size other than 1 is treated as true colour.
    bpp_ = bytesPerPixel == 1 ? 1 : 4;
    palette_ = palette;
    uint8_t ctl;
    read(&ctl, 1);
    // Bit i of the low nibble resets stream i. An inactive stream needs no reset because its first
    // use initialises it fresh.
    for (int i = 0; i < 4; i++)
        if ((ctl >> i & 1) && streams_[size_t(i)].active) inflateReset(&streams_[size_t(i)].z);
    // The high nibble selects the rectangle type: 8 is fill, 9 is JPEG, and any other value with
    // bit 3 set is rejected. Values 0 to 7 are basic compression, where bit 2 (0x40 of ctl)
    // announces a filter byte.
    const int type = ctl >> 4;
    if (type == 8) {
        // A fill returns before pixels_ is resized, so pixels() still shows the previous
        // rectangle's contents.
        fill_ = readPixel(read);
        return true;
    }
    const size_t count = size_t(w) * size_t(h);
    pixels_.resize(count);
    if (type == 9) {
        decodeJpeg(read, w, h);
        return false;
    }
    // Without zlib (types 10 and 14) only comes to clients that asked for it; we do not.
    if (type & 8) fail("unknown compression type " + std::to_string(type));
    int filter = kFilterCopy;
    if (ctl & 0x40) {
        uint8_t f;
        read(&f, 1);
        filter = f;
    }
    // The low two bits of the type pick one of the four persistent streams.
    const int stream = type & 3;
    // Each pixel takes one index byte in colour-map mode or three bytes otherwise.
    const size_t tpixel = bpp_ == 1 ? 1 : 3;
    switch (filter) {
        case kFilterCopy: {
            readData(read, stream, count * tpixel);
            const uint8_t* p = data_.data();
            if (bpp_ == 1)
                for (size_t i = 0; i < count; i++) pixels_[i] = palette_[p[i]];
            else
                for (size_t i = 0; i < count; i++, p += 3) pixels_[i] = rgb(p);
            return false;
        }
        case kFilterPalette: {
            uint8_t n;
            read(&n, 1);
            // The byte stores the colour count minus one, so 1 to 256 colours follow.
            const int colours = n + 1;
            // Indices past the palette's colours are black, not memory beyond it.
            uint32_t pal[256];
            std::fill_n(pal, 256, 0xFF000000u);
            for (int i = 0; i < colours; i++) pal[i] = readPixel(read);
            // With one or two colours each pixel is one bit, most significant first, and each row
            // is padded to a whole byte. For example, w 10 gives rowBytes 2, and pixel 9 is bit 6
            // of the row's second byte.
            const bool bits = colours <= 2;
            const size_t rowBytes = bits ? (size_t(w) + 7) / 8 : size_t(w);
            readData(read, stream, rowBytes * size_t(h));
            for (int y = 0; y < h; y++) {
                const uint8_t* src = data_.data() + size_t(y) * rowBytes;
                uint32_t* dst = pixels_.data() + size_t(y) * size_t(w);
                if (bits)
                    for (int x = 0; x < w; x++) dst[x] = pal[(src[x >> 3] >> (7 - (x & 7))) & 1];
                else
                    for (int x = 0; x < w; x++) dst[x] = pal[src[x]];
            }
            return false;
        }
        case kFilterGradient: {
            // The gradient filter works on RGB components, so it is accepted only in true colour.
            if (bpp_ != 4) fail("gradient filter in a colour-map pixel format");
            readData(read, stream, count * 3);
            // Each component is its difference from left + above - above-left, clamped;
            // outside the rectangle the components are zero.
            std::vector<uint8_t> prev(size_t(w) * 3, 0), cur(size_t(w) * 3);
            for (int y = 0; y < h; y++) {
                const uint8_t* d = data_.data() + size_t(y) * size_t(w) * 3;
                for (int x = 0; x < w; x++)
                    for (int c = 0; c < 3; c++) {
                        const size_t at = size_t(x) * 3 + size_t(c);
                        const int left = x ? cur[at - 3] : 0;
                        const int upLeft = x ? prev[at - 3] : 0;
                        // Example: left 100, above 50 and above-left 30 predict 120, and a data
                        // byte of 5 gives 125. The sum wraps modulo 256 when stored.
                        const int predicted = std::clamp(left + prev[at] - upLeft, 0, 255);
                        cur[at] = uint8_t(d[at] + predicted);
                    }
                uint32_t* dst = pixels_.data() + size_t(y) * size_t(w);
                for (int x = 0; x < w; x++) dst[x] = rgb(cur.data() + size_t(x) * 3);
                // After the swap, the row just decoded serves as the row above for the next y.
                prev.swap(cur);
            }
            return false;
        }
        default:
            // fail throws, so no value is returned on this path.
            fail("unknown filter " + std::to_string(filter));
    }
}
