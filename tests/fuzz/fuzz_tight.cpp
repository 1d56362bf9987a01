// Feeds arbitrary bytes to the Tight decoder as a run of rectangles of one size, so the zlib
// streams carry over from one to the next as in a session. The first byte picks the pixel
// size (bit 0: colour map), the next three the rectangle (width up to 2100 so that the limit
// is crossed, height up to 255).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rfb/RfbError.h"
#include "viewer/core/TightDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int bpp = (data[0] & 1) ? 1 : 4;
    const int w = (data[1] << 8 | data[2]) % 2101;
    const int h = data[3];
    size_t pos = 4;
    auto read = [&](uint8_t* dst, size_t n) {
        if (size - pos < n) throw RfbError("end of data");
        std::memcpy(dst, data + pos, n);
        pos += n;
    };
    std::vector<uint32_t> palette(256);
    for (size_t i = 0; i < palette.size(); i++) palette[i] = 0xFF000000u | uint32_t(i) * 0x010203u;
    TightDecoder dec;
    try {
        while (pos < size) {
            const bool fill = dec.decode(read, w, h, bpp, palette.data());
            // Touch every pixel, so a short buffer shows under the sanitizers.
            uint32_t sum = fill ? dec.fillColour() : 0;
            if (!fill)
                for (size_t i = 0, n = size_t(w) * size_t(h); i < n; i++) sum += dec.pixels()[i];
            if (sum == 1) return 0;
        }
    } catch (const RfbError&) {
    }
    return 0;
}
