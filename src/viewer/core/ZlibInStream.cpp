#include "viewer/core/ZlibInStream.h"

#include <cstring>
#include <string>

#include "rfb/RfbError.h"

const char* ZlibErrorText(int code) {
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
    throw ERfbError(ZlibErrorText(code));
}
}  // namespace

TZlibInStream::TZlibInStream(int windowBits) {
    std::memset(&zstream, 0, sizeof zstream);
    int r = windowBits != 0 ? inflateInit2(&zstream, windowBits) : inflateInit(&zstream);
    if (r != Z_OK) zfail(r);
}

TZlibInStream::~TZlibInStream() {
    if (!ended_) inflateEnd(&zstream);
}

void TZlibInStream::ZDecompressStream(const uint8_t* in, size_t len, std::vector<uint8_t>& out,
                                      bool checkFinish, size_t maxOut) {
    constexpr size_t kBuf = 32768;
    uint8_t obuf[kBuf];
    auto take = [&](size_t produced) {
        if (maxOut != 0 && out.size() + produced > maxOut)
            throw ERfbError("ZRLE decoder: decompressed data too large");
        out.insert(out.end(), obuf, obuf + produced);
    };
    size_t pos = 0;
    while (pos < len) {
        size_t chunk = std::min(kBuf, len - pos);
        zstream.next_in = const_cast<Bytef*>(in + pos);
        zstream.avail_in = uInt(chunk);
        pos += chunk;
        do {
            zstream.next_out = obuf;
            zstream.avail_out = uInt(kBuf);
            uInt inBefore = zstream.avail_in;
            int r = inflate(&zstream, Z_SYNC_FLUSH);
            // A stream that asks for a preset dictionary can never go on: no RFB server sends one.
            if (r == Z_NEED_DICT) zfail(Z_DATA_ERROR);
            if (r < 0 && r != Z_BUF_ERROR) zfail(r);
            size_t produced = kBuf - zstream.avail_out;
            take(produced);
            if (r == Z_STREAM_END) break;
            if (produced == 0 && zstream.avail_in == inBefore) zfail(Z_DATA_ERROR);
        } while (zstream.avail_in > 0 || zstream.avail_out == 0);
        if (zstream.avail_in > 0) break;  // the stream ended inside this body
    }
    // Drain what the state still holds; for the never-ending ZRLE stream zlib answers with a
    // buffer error here, which is the normal way out and leaves the state usable.
    for (;;) {
        zstream.next_in = nullptr;
        zstream.avail_in = 0;
        zstream.next_out = obuf;
        zstream.avail_out = uInt(kBuf);
        int r = inflate(&zstream, Z_FINISH);
        if (r == Z_NEED_DICT) r = Z_DATA_ERROR;
        if (r < 0) {
            if (checkFinish) zfail(r);
            return;
        }
        size_t produced = kBuf - zstream.avail_out;
        take(produced);
        if (r == Z_STREAM_END && zstream.avail_out > 0) return;
        if (produced == 0 && r != Z_STREAM_END) {
            if (checkFinish) zfail(Z_BUF_ERROR);
            return;
        }
    }
}
