#include "viewer/core/ZlibInStream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "rfb/RfbError.h"

const char* zlibErrorText(int code) {
    switch (code) {
        case Z_ERRNO:
            return "file error";
        case Z_STREAM_ERROR:
            return "stream error";
        case Z_DATA_ERROR:
            return "data error";
        case Z_MEM_ERROR:
            return "insufficient memory";
        case Z_BUF_ERROR:
            return "buffer error";
        case Z_VERSION_ERROR:
            return "incompatible version";
        default:
            return "unknown error";
    }
}

namespace {
[[noreturn]] void zfail(int code) {
    throw RfbError(zlibErrorText(code));
}
}  // namespace

ZlibInStream::ZlibInStream(int windowBits, bool skipChecksum) : windowBits_(windowBits) {
    // Skipping the checksum waits for the header, which decides how zlib is set up.
    if (!skipChecksum) init(windowBits_);
}

ZlibInStream::~ZlibInStream() {
    if (inited_) inflateEnd(&stream_);
}

void ZlibInStream::init(int windowBits) {
    std::memset(&stream_, 0, sizeof stream_);
    int r = windowBits != 0 ? inflateInit2(&stream_, windowBits) : inflateInit(&stream_);
    if (r != Z_OK) zfail(r);
    inited_ = true;
}

namespace {
constexpr size_t kBuf = 32768;

void takeOutput(std::vector<uint8_t>& out, const uint8_t* buf, size_t produced, size_t maxOut) {
    if (maxOut != 0 && out.size() + produced > maxOut)
        throw RfbError("ZRLE decoder: decompressed data too large");
    out.insert(out.end(), buf, buf + produced);
}
}  // namespace

// False once the stream has ended (what is left of in is not deflate data).
bool ZlibInStream::inflateSome(const uint8_t* in, size_t len, std::vector<uint8_t>& out,
                               size_t maxOut) {
    uint8_t obuf[kBuf];
    size_t pos = 0;
    while (pos < len) {
        size_t chunk = std::min(kBuf, len - pos);
        stream_.next_in = const_cast<Bytef*>(in + pos);
        stream_.avail_in = uInt(chunk);
        pos += chunk;
        do {
            stream_.next_out = obuf;
            stream_.avail_out = uInt(kBuf);
            uInt inBefore = stream_.avail_in;
            int r = inflate(&stream_, Z_SYNC_FLUSH);
            takeOutput(out, obuf, kBuf - stream_.avail_out, maxOut);
            // A stream that asks for a preset dictionary can never go on: no RFB server sends one.
            if (r == Z_NEED_DICT) zfail(Z_DATA_ERROR);
            if (r < 0 && r != Z_BUF_ERROR) zfail(r);
            if (r == Z_STREAM_END) return false;
            if (stream_.avail_out == kBuf && stream_.avail_in == inBefore) zfail(Z_DATA_ERROR);
        } while (stream_.avail_in > 0 || stream_.avail_out == 0);
    }
    return true;
}

void ZlibInStream::decompress(const uint8_t* in, size_t len, std::vector<uint8_t>& out,
                              bool checkFinish, size_t maxOut) {
    if (!inited_) {
        while (headLen_ < 2 && len > 0) {
            head_[headLen_++] = *in++;
            len--;
        }
        if (headLen_ < 2) return;
        const unsigned cmf = head_[0], flg = head_[1];
        const bool zlibHeader =
            (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && !(flg & 0x20);
        if (zlibHeader) {
            init(-15);
        } else {
            // gzip, a dictionary or no valid header at all: zlib says which.
            init(windowBits_);
            if (!inflateSome(head_, 2, out, maxOut)) return;
        }
    }
    if (!inflateSome(in, len, out, maxOut)) return;
    // Drain what the state still holds; for the never-ending ZRLE stream zlib answers with a
    // buffer error here, which is the normal way out and leaves the state usable.
    uint8_t obuf[kBuf];
    for (;;) {
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        stream_.next_out = obuf;
        stream_.avail_out = uInt(kBuf);
        int r = inflate(&stream_, Z_FINISH);
        takeOutput(out, obuf, kBuf - stream_.avail_out, maxOut);
        if (r == Z_NEED_DICT) r = Z_DATA_ERROR;
        if (r < 0) {
            if (checkFinish) zfail(r);
            return;
        }
        const size_t produced = kBuf - stream_.avail_out;
        if (r == Z_STREAM_END && stream_.avail_out > 0) return;
        if (produced == 0 && r != Z_STREAM_END) {
            if (checkFinish) zfail(Z_BUF_ERROR);
            return;
        }
    }
}
