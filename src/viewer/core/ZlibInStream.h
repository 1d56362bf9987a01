#pragma once
// A long-lived zlib inflater: ZRLE continues one deflate stream across all its rectangles.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class ZlibInStream {
public:
    // windowBits 0: zlib's default initialisation. skipChecksum: for a stream that never ends
    // (so its checksum is never compared), a zlib header is read here and the rest inflated
    // raw, which spares computing the checksum; other headers go to zlib as they are. Throws
    // RfbError on failure.
    explicit ZlibInStream(int windowBits = 0, bool skipChecksum = false);
    ~ZlibInStream();
    ZlibInStream(const ZlibInStream&) = delete;
    ZlibInStream& operator=(const ZlibInStream&) = delete;

    // Inflates len bytes of in, appending what comes out to out; the state carries over to the
    // next call. More than maxOut bytes of output throw RfbError (0: no limit), so a small
    // body cannot expand into unbounded memory.
    void decompress(const uint8_t* in, size_t len, std::vector<uint8_t>& out, bool checkFinish,
                    size_t maxOut = 0);

private:
    // One object belongs to one thread (the session thread's ZRLE decoder).
    z_stream stream_{};
    void init(int windowBits);
    bool inflateSome(const uint8_t* in, size_t len, std::vector<uint8_t>& out, size_t maxOut);

    int windowBits_;
    bool inited_ = false;
    uint8_t head_[2] = {};
    size_t headLen_ = 0;
};

// zlib's message for a return code, as the decompression error carries it.
const char* zlibErrorText(int code);
