// The rectangle decoders of SessionDriver: wire pixels to 0xFFRRGGBB in the framebuffer.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/Log.h"
#include "rfb/RfbError.h"
#include "viewer/core/SessionDriver.h"

namespace {
constexpr int64_t kReadChunk = 256 * 1024;

[[noreturn]] void zrleTruncated() {
    throw RfbError("ZRLE decoder: unexpected end of data");
}

// One row of palette indices packed `bits` to a byte, the first pixel in the highest bits.
template <int bits>
inline void unpackRow(const uint8_t* src, uint32_t* dst, int n, const uint32_t* palette) {
    constexpr int perByte = 8 / bits;
    constexpr unsigned mask = (1u << bits) - 1;
    int i = 0;
    for (; i + perByte <= n; i += perByte) {
        const unsigned byte = *src++;
        for (int k = 0; k < perByte; k++)
            dst[i + k] = palette[(byte >> (8 - bits * (k + 1))) & mask];
    }
    if (i < n) {
        const unsigned byte = *src;
        for (int k = 0; i < n; k++, i++) dst[i] = palette[(byte >> (8 - bits * (k + 1))) & mask];
    }
}
}  // namespace

// Opens a block of pixel writes; closes it on every exit, errors included.
struct SessionDriver::Bracket {
    // The driver whose framebuffer lock this bracket takes in its constructor and releases in its
    // destructor.
    SessionDriver* driver;
    uint32_t* px = nullptr;
    // True only when beginPixelUpdate succeeded, which is exactly when px is non-null, so callers
    // test px and the destructor tests this.
    bool open;
    explicit Bracket(SessionDriver* d) : driver(d) { open = driver->beginPixelUpdate(px); }
    ~Bracket() {
        if (open) driver->endPixelUpdate(px);
    }
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;
};

// On success the framebuffer mutex stays locked until endPixelUpdate; on every false return it is
// not held and pixels is null.
bool SessionDriver::beginPixelUpdate(uint32_t*& pixels) {
    pixels = nullptr;
    if (!maintainConnection || !host_) return false;
    fbMutex_.lock();
    if (!framebuffer_ || !framebuffer_->pixels()) {
        fbMutex_.unlock();
        return false;
    }
    pixels = framebuffer_->pixels();
    return true;
}

void SessionDriver::endPixelUpdate(uint32_t*& pixels) {
    // A null pointer means no lock was taken, so nothing is unlocked; clearing pixels makes a
    // second call do nothing.
    if (!pixels) return;
    pixels = nullptr;
    fbMutex_.unlock();
}

// Rows read per block so a block fits the staging ring with room to spare, e.g. rowBytes 4000,
// ring 65536: 65536 / 4800 = 13.65, so 13 rows, clamped to 1..h.
int SessionDriver::rawRowsPerBlock(int rowBytes, int h, int ringSize) {
    if (rowBytes <= 0) return std::max(h, 1);
    int r = int(ringSize / (rowBytes * 1.2));
    return std::max(1, std::min(h, r));
}

// Turns n wire pixels into 0xFFRRGGBB; 4-byte pixels keep their low three bytes under an opaque
// alpha, 1-byte pixels are indices into palette_.
void SessionDriver::convertRow(const uint8_t* src, uint32_t* dst, int n) const {
    if (bytesPerPixel_ == 4) {
        // Little-endian wire pixels with red at 16, green at 8, blue at 0.
        for (int i = 0; i < n; i++) {
            uint32_t v;
            std::memcpy(&v, src + 4 * i, 4);
            // memcpy loads in native order, so big-endian hosts swap to read the value as
            // little-endian.
            if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
            dst[i] = v | 0xFF000000u;
        }
    } else {
        const uint32_t* pal = palette_.data();
        for (int i = 0; i < n; i++) dst[i] = pal[src[i]];
    }
}

// Callers keep x, y, w, h inside the framebuffer; stride is 64-bit so y * stride cannot overflow
// int for tall framebuffers.
void SessionDriver::fillRect(uint32_t* px, int x, int y, int w, int h, uint32_t c) const {
    const int64_t stride = framebuffer_->width();
    uint32_t* row = px + y * stride + x;
    for (int r = 0; r < h; r++, row += stride) {
        // Four at a time: most fills are Hextile subrectangles a few pixels wide, where a
        // general fill loop costs more than the stores.
        int i = 0;
        for (; i + 4 <= w; i += 4) row[i] = row[i + 1] = row[i + 2] = row[i + 3] = c;
        for (; i < w; i++) row[i] = c;
    }
}

// In the little-endian layout red is byte 2, green byte 1 and blue byte 0; 1-byte pixels go
// through the same palette as convertRow.
uint32_t SessionDriver::readPixel() {
    if (bytesPerPixel_ == 4) {
        rfb_->readFully(pixBuf_, 0, 4);
        return rgbPixel(pixBuf_[2], pixBuf_[1], pixBuf_[0]);
    }
    return palette_[rfb_->stream()->readByte()];
}

// Throwing unwinds every decoder through its Brackets, so the framebuffer lock is released on
// cancel or close.
void SessionDriver::checkCancel() {
    if (isTaskCanceled || (rfb_ && rfb_->isClosed())) throw RfbError("disconnected");
}

void SessionDriver::readChunked(int64_t n,
                                const std::function<void(const uint8_t*, size_t)>& sink) {
    while (n > 0) {
        checkCancel();
        // Each sink call gets at most kReadChunk bytes, so a large body is cancellable between
        // pieces.
        int k = int(std::min(n, kReadChunk));
        rfb_->readFully(readBuf_, 0, k);
        sink(readBuf_.data(), size_t(k));
        n -= k;
    }
}

void SessionDriver::handleRawRect(int x, int y, int w, int h, bool paint) {
    if (w <= 0 || h <= 0) return;
    int s = w * bytesPerPixel_;
    // Each block's bytes are read before its Bracket is taken, so the lock is held only for the
    // conversion, never while waiting on the network.
    int r = rawRowsPerBlock(s, h, rfb_->stream()->staging().getSize());
    for (int row = 0; row < h; row += r) {
        checkCancel();
        int rows = std::min(r, h - row);
        rfb_->readFully(readBuf_, 0, s * rows);
        // When not painting, the pixels are still consumed so the stream stays aligned on the next
        // rectangle.
        if (!paint) continue;
        Bracket b(this);
        if (!b.px) continue;
        int64_t stride = framebuffer_->width();
        for (int i = 0; i < rows; i++)
            convertRow(readBuf_.data() + int64_t(i) * s, b.px + (y + row + i) * stride + x, w);
    }
}

void SessionDriver::handleCopyRect(int x, int y, int w, int h) {
    const CopyRectSource src = rfb_->readCopyRect();
    const int sx = src.x, sy = src.y;
    // The source bound is checked before the size test, so even an empty rectangle with a bad
    // source is rejected.
    if (sx + w > framebuffer_->width() || sy + h > framebuffer_->height())
        throw RfbError("CopyRect source outside the framebuffer: " + std::to_string(w) + "x" +
                       std::to_string(h) + " from (" + std::to_string(sx) + "," +
                       std::to_string(sy) + ")");
    if (w <= 0 || h <= 0) return;
    Bracket b(this);
    if (!b.px) return;
    int64_t stride = framebuffer_->width();
    // Rows in the order that never overwrites a source row before it is copied; memmove
    // takes care of the overlap within a row.
    auto copyRow = [&](int r) {
        std::memmove(b.px + (y + r) * stride + x, b.px + (sy + r) * stride + sx, size_t(w) * 4);
    };
    // A source above the destination is copied bottom-up: for y = 10 and sy = 5, copying row 0
    // first would overwrite source row 5 before it is read.
    if (sy < y)
        for (int r = h - 1; r >= 0; r--) copyRow(r);
    else
        for (int r = 0; r < h; r++) copyRow(r);
}

void SessionDriver::handleRRERect(int x, int y, int w, int h, bool compact) {
    // The subrectangle count comes first, then the background pixel that fills the whole
    // rectangle.
    int32_t n = rfb_->stream()->readInt();
    uint32_t bg = readPixel();
    {
        // This Bracket is scoped so the lock is released before the subrectangle bodies are read.
        Bracket b(this);
        if (b.px) fillRect(b.px, x, y, w, h, bg);
    }
    if (n <= 0) return;
    const int bpp = bytesPerPixel_;
    // Bytes per subrectangle: a pixel plus four 1-byte fields when compact, or four 2-byte
    // big-endian fields otherwise, e.g. 4 + 8 = 12 for 4-byte pixels.
    int q = bpp + (compact ? 4 : 8);
    // Subrectangles per batch, sized to the staging ring and at least 1.
    int k = std::max(1, rfb_->stream()->staging().getSize() / q);
    int64_t remaining = n;
    // Honest subrectangles cover their rectangle about once. Past a few times its area the
    // rest is only read (and checked), so a small body cannot buy hours of painting.
    const int64_t budget = 4 * int64_t(w) * h;
    int64_t painted = 0;
    while (remaining > 0) {
        checkCancel();
        int cnt = int(std::min<int64_t>(k, remaining));
        rfb_->readFully(readBuf_, 0, cnt * q);
        Bracket b(this);
        const uint8_t* p = readBuf_.data();
        for (int i = 0; i < cnt; i++, p += q) {
            uint32_t c;
            convertRow(p, &c, 1);
            const uint8_t* g = p + bpp;
            int sx, sy, sw, sh;
            if (compact) {
                sx = g[0], sy = g[1], sw = g[2], sh = g[3];
            } else {
                sx = g[0] << 8 | g[1], sy = g[2] << 8 | g[3], sw = g[4] << 8 | g[5],
                sh = g[6] << 8 | g[7];
            }
            // The bounds check runs even for subrectangles past the budget or without a
            // framebuffer, so bad data always throws.
            if (sx + sw > w || sy + sh > h)
                throw RfbError("RRE subrectangle outside its rectangle: " + std::to_string(sw) +
                               "x" + std::to_string(sh) + " at (" + std::to_string(sx) + "," +
                               std::to_string(sy) + ")");
            if (!b.px || painted > budget) continue;
            fillRect(b.px, x + sx, y + sy, sw, sh, c);
            painted += int64_t(sw) * sh;
            if (painted > budget)
                logLine('v', "SessionDriver",
                        "RRE subrectangles paint their rectangle over and over: the rest is "
                        "not drawn");
        }
        remaining -= cnt;
    }
}

void SessionDriver::handleHextileRect(int x, int y, int w, int h) {
    // Background and foreground are reset per rectangle and then carry from tile to tile, as tiles
    // may omit them.
    hextileBackground_ = 0xFF000000u;
    hextileForeground_ = 0xFF000000u;
    // Tiles are 16x16, with the last row and column of tiles cut to the rectangle's edge.
    for (int ty = y; ty < y + h; ty += 16) {
        checkCancel();
        int th = std::min(16, y + h - ty);
        for (int tx = x; tx < x + w; tx += 16)
            handleHextileSubrect(tx, ty, std::min(16, x + w - tx), th);
    }
}

void SessionDriver::handleHextileSubrect(int tx, int ty, int tw, int th) {
    // Subencoding bits: 1 raw tile, 2 new background, 4 new foreground, 8 subrectangles follow, 16
    // each subrectangle has its own colour.
    int e = rfb_->stream()->readByte();
    if (e & 1) {
        handleRawRect(tx, ty, tw, th);
        return;
    }
    if (e & 2) hextileBackground_ = readPixel();
    if (e & 4) hextileForeground_ = readPixel();
    int count = 0;
    bool coloured = (e & 16) != 0;
    const int bpp = bytesPerPixel_;
    int q = coloured ? bpp + 2 : 2;
    if (e & 8) {
        count = rfb_->stream()->readByte();
        // All subrectangles are read before the Bracket, so the lock is not held during the read.
        rfb_->readFully(readBuf_, 0, count * q);
    }
    Bracket b(this);
    if (b.px) fillRect(b.px, tx, ty, tw, th, hextileBackground_);
    const uint8_t* p = readBuf_.data();
    for (int i = 0; i < count; i++, p += q) {
        // A coloured subrectangle's colour also becomes the foreground carried to later tiles.
        if (coloured) convertRow(p, &hextileForeground_, 1);
        const uint8_t* g = p + (coloured ? bpp : 0);
        // Position in one byte, size in the next, each nibble-packed with sizes stored minus one:
        // 0x25, 0x31 gives x 2, y 5, 4 wide, 2 high.
        int sx = g[0] >> 4, sy = g[0] & 15, sw = (g[1] >> 4) + 1, sh = (g[1] & 15) + 1;
        if (sx + sw > tw || sy + sh > th)
            throw RfbError("Hextile subrectangle outside its tile: " + std::to_string(sw) + "x" +
                           std::to_string(sh) + " at (" + std::to_string(sx) + "," +
                           std::to_string(sy) + ")");
        if (b.px) fillRect(b.px, tx + sx, ty + sy, sw, sh, hextileForeground_);
    }
}

void SessionDriver::handleZlibRect(int x, int y, int w, int h) {
    int32_t n = rfb_->stream()->readInt();
    if (n < 0) throw RfbError("Zlib decoder: illegal compressed data size");
    // One inflater serves every Zlib rectangle of the session, so its dictionary carries across
    // rectangles; a failed init leaves it Ended.
    if (zlibState_ == ZlibState::Fresh) {
        std::memset(&zlibInflater_, 0, sizeof zlibInflater_);
        zlibState_ = inflateInit(&zlibInflater_) == Z_OK ? ZlibState::Active : ZlibState::Ended;
    }
    const int bpp = bytesPerPixel_;
    size_t outSize = size_t(w) * size_t(h) * size_t(bpp);
    // The output buffer only grows, and is at least one byte so next_out is never null even for an
    // empty rectangle.
    if (zlibOutCap_ < std::max<size_t>(outSize, 1)) {
        zlibOut_.reset();
        zlibOut_.reset(new uint8_t[std::max<size_t>(outSize, 1)]);
        zlibOutCap_ = std::max<size_t>(outSize, 1);
    }
    zlibInflater_.next_out = zlibOut_.get();
    zlibInflater_.avail_out = uInt(outSize);
    int result = Z_OK;
    auto feed = [&](const uint8_t* p, size_t len) {
        // Once Ended, the body is still read by readChunked but ignored, keeping the connection in
        // step.
        if (zlibState_ != ZlibState::Active) return;
        zlibInflater_.next_in = const_cast<Bytef*>(p);
        zlibInflater_.avail_in = uInt(len);
        result = inflate(&zlibInflater_, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            // A broken stream cannot be resumed: later Zlib rectangles are read, not drawn.
            logLine('e', "SessionDriver",
                    std::string("Zlib inflate error: ") + zlibErrorText(result));
            inflateEnd(&zlibInflater_);
            zlibState_ = ZlibState::Ended;
        }
    };
    // An empty body still goes through one inflate call.
    if (n == 0)
        feed(nullptr, 0);
    else
        readChunked(n, feed);
    // Drawing happens only while the inflater is active and the last inflate call returned Z_OK.
    if (zlibState_ != ZlibState::Active || result != Z_OK) return;
    size_t produced = outSize - zlibInflater_.avail_out;
    // Clearing the pointers keeps the persistent stream from holding buffers that later calls
    // reuse or replace.
    zlibInflater_.next_in = nullptr;
    zlibInflater_.next_out = nullptr;
    if (produced == 0) return;
    requestEarly();
    Bracket b(this);
    if (!b.px) return;
    int64_t stride = framebuffer_->width();
    size_t rowBytes = size_t(w) * bpp;
    // What the data did not reach is drawn as zero bytes (black), without touching the rest
    // of the buffer.
    const Bytes zero(rowBytes, 0);
    Bytes partial;
    for (int r = 0; r < h; r++) {
        size_t at = size_t(r) * rowBytes;
        const uint8_t* src = zlibOut_.get() + at;
        // With w 10 and 4-byte pixels a row is 40 bytes; if 100 were produced, rows 0 and 1 are
        // whole, row 2 has 20 real bytes then zeros, later rows are all zero.
        if (at >= produced) {
            src = zero.data();
        } else if (at + rowBytes > produced) {
            partial = zero;
            std::memcpy(partial.data(), src, produced - at);
            src = partial.data();
        }
        convertRow(src, b.px + (y + r) * stride + x, w);
    }
}

void SessionDriver::handleZRLERect(int x, int y, int w, int h) {
    int32_t n = rfb_->stream()->readInt();
    // The size is checked before reading, so a negative size or one above kZrleMaxCompressed
    // throws with nothing consumed.
    if (n > kZrleMaxCompressed || n < 0)
        throw RfbError("ZRLE decoder: illegal compressed data size");
    struct Cleanup {
        SessionDriver* driver;
        ~Cleanup() {
            driver->zrleData_.clear();
            driver->zrleTile_.clear();
        }
    } cleanup{this};
    zrleData_.clear();
    if (!zrleInflater_) zrleInflater_ = std::make_unique<ZlibInStream>(47, true);
    // What a valid rectangle can inflate to: per tile a subencoding byte and a full palette,
    // per pixel at most a CPIXEL and one run byte.
    int cpix = bytesPerPixel_ == 1 ? 1 : 3;
    size_t tiles = size_t((w + 63) / 64) * size_t((h + 63) / 64);
    // For a 64x64 rectangle of 4-byte pixels: 1 tile gives 1 + 381 = 382, pixels give 4096 * 4 =
    // 16384, plus 65536: 82302 bytes at most.
    size_t maxOut = tiles * (1 + 127 * cpix) + size_t(w) * h * (cpix + 1) + 65536;
    readChunked(n, [&](const uint8_t* p, size_t len) {
        zrleInflater_->decompress(p, len, zrleData_, false, maxOut);
    });
    // The data is inflated fully before the lock is taken, and not drawn if the connection is no
    // longer maintained.
    if (!maintainConnection) return;
    requestEarly();
    Bracket b(this);
    if (b.px) decodeZrleTiles(b.px, x, y, w, h);
}

void SessionDriver::decodeZrleTiles(uint32_t* px, int x, int y, int w, int h) {
    const uint8_t* p = zrleData_.data();
    const uint8_t* end = p + zrleData_.size();
    // Every read from the inflated data is preceded by need, which throws rather than run past its
    // end.
    auto need = [&](size_t k) {
        if (size_t(end - p) < k) zrleTruncated();
    };
    const bool one = bytesPerPixel_ == 1;
    const int cpix = one ? 1 : 3;
    const uint32_t* cpal = palette_.data();
    // A compact pixel is 3 bytes, blue first, for 4-byte pixels, or a palette index for 1-byte
    // pixels.
    auto cpixel = [&](const uint8_t* q) -> uint32_t {
        return one ? cpal[q[0]] : 0xFF000000u | q[0] | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16;
    };
    // A run length: 1 plus every following byte while the byte read is 255.
    auto runLength = [&]() -> int64_t {
        int64_t len = 1;
        uint8_t b;
        do {
            need(1);
            b = *p++;
            // Bytes 255 then 3 give 1 + 255 + 3 = 259.
            len += b;
        } while (b == 255);
        return len;
    };
    uint32_t palette[128];
    // Palette entries past the current tile's size keep colours from earlier tiles or this initial
    // fill.
    std::fill_n(palette, 128, one ? cpal[0] : 0xFF000000u);
    zrleTile_.assign(64 * 64, one ? cpal[0] : 0xFF000000u);
    uint32_t* tile = zrleTile_.data();
    const int64_t stride = framebuffer_->width();

    for (int ty = y; ty < y + h; ty += 64) {
        checkCancel();
        const int th = std::min(64, y + h - ty);
        for (int tx = x; tx < x + w; tx += 64) {
            const int tw = std::min(64, x + w - tx);
            const int count = tw * th;
            need(1);
            const int se = *p++;
            // Bit 7 of the subencoding selects run-length coding, the low 7 bits give the palette
            // size.
            const bool rle = (se & 128) != 0;
            const int palSize = se & 127;
            need(size_t(palSize) * cpix);
            for (int i = 0; i < palSize; i++, p += cpix) palette[i] = cpixel(p);
            // A one-colour palette is a solid tile with no further data.
            if (palSize == 1) {
                fillRect(px, tx, ty, tw, th, palette[0]);
                continue;
            }
            uint32_t* const fbTile = px + ty * stride + tx;
            if (!rle && palSize == 0) {
                // Plain pixels and packed palette indices go straight into the framebuffer.
                need(size_t(count) * cpix);
                for (int r = 0; r < th; r++) {
                    uint32_t* dst = fbTile + r * stride;
                    const uint8_t* q = p + size_t(r) * tw * cpix;
                    if (one) {
                        for (int i = 0; i < tw; i++) dst[i] = cpal[q[i]];
                    } else {
                        for (int i = 0; i < tw; i++, q += 3)
                            dst[i] =
                                0xFF000000u | q[0] | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16;
                    }
                }
                p += size_t(count) * cpix;
                continue;
            } else if (!rle) {
                // Index width from palette size: 2 colours use 1 bit, 3-4 use 2, 5-16 use 4, the
                // rest a byte; each row starts on a byte boundary, e.g. tw 10 at 2 bits is 3
                // bytes.
                const int bits = palSize <= 2 ? 1 : palSize <= 4 ? 2 : palSize <= 16 ? 4 : 8;
                const int rowBytes = (tw * bits + 7) / 8;
                need(size_t(rowBytes) * th);
                for (int r = 0; r < th; r++) {
                    uint32_t* dst = fbTile + r * stride;
                    const uint8_t* src = p + r * rowBytes;
                    switch (bits) {
                        case 1:
                            unpackRow<1>(src, dst, tw, palette);
                            break;
                        case 2:
                            unpackRow<2>(src, dst, tw, palette);
                            break;
                        case 4:
                            unpackRow<4>(src, dst, tw, palette);
                            break;
                        default:
                            // Byte indices are masked to 127 so they stay inside the 128-entry
                            // palette.
                            for (int i = 0; i < tw; i++) dst[i] = palette[src[i] & 127];
                    }
                }
                p += size_t(rowBytes) * th;
                continue;
            } else if (palSize == 0) {
                int i = 0;
                while (i < count) {
                    need(size_t(cpix));
                    uint32_t c = cpixel(p);
                    p += cpix;
                    int64_t len = runLength();
                    // A run past the tile's remaining pixels ends the whole rectangle with an
                    // error.
                    if (len > count - i) {
                        logLine('v', "SessionDriver",
                                "ZRLE decoder: assertion failed (len <= end - ptr)");
                        throw RfbError("ZRLE decoder: assertion failed (len <= end-ptr)");
                    }
                    std::fill_n(tile + i, len, c);
                    i += int(len);
                }
            } else {
                int i = 0;
                while (i < count) {
                    need(1);
                    const uint8_t b = *p++;
                    const uint32_t c = palette[b & 127];
                    // Bit 7 of an index byte means a run length follows; otherwise the run is one
                    // pixel.
                    int64_t len = (b & 128) ? runLength() : 1;
                    if (len > count - i) {
                        // Abandon the tile; what it did not reach keeps older pixels.
                        logLine('v', "SessionDriver", "ZRLE decoder: assertion failed");
                        break;
                    }
                    std::fill_n(tile + i, len, c);
                    i += int(len);
                }
            }
            // Run-length tiles are built in zrleTile_ and copied row by row to the framebuffer.
            for (int r = 0; r < th; r++)
                std::memcpy(fbTile + r * stride, tile + r * tw, size_t(tw) * 4);
        }
    }
}

void SessionDriver::handleTightRect(int x, int y, int w, int h) {
    if (!tight_) tight_ = std::make_unique<TightDecoder>();
    // Reads exactly n bytes into dst in pieces of at most kReadChunk, checking for cancel before
    // each.
    auto read = [this](uint8_t* dst, size_t n) {
        while (n > 0) {
            checkCancel();
            const int k = int(std::min<size_t>(n, size_t(kReadChunk)));
            rfb_->readFully(readBuf_, 0, k);
            std::memcpy(dst, readBuf_.data(), size_t(k));
            dst += k;
            n -= size_t(k);
        }
    };
    // The payload is decoded before the size test and the lock, so even an empty rectangle's bytes
    // are consumed; true means one solid colour.
    const bool fill = tight_->decode(read, w, h, bytesPerPixel_, palette_.data());
    if (w <= 0 || h <= 0) return;
    requestEarly();
    Bracket b(this);
    if (!b.px) return;
    if (fill) {
        fillRect(b.px, x, y, w, h, tight_->fillColour());
        return;
    }
    const int64_t stride = framebuffer_->width();
    const uint32_t* src = tight_->pixels();
    // Otherwise the decoder holds w * h pixels row-major, copied row by row.
    for (int r = 0; r < h; r++)
        std::memcpy(b.px + (y + r) * stride + x, src + size_t(r) * size_t(w), size_t(w) * 4);
}
