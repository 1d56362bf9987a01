// Directory lines from a hostile peer: framing, joined pieces, deciphering and field splitting
// must never crash or grow without bound; printable text must survive the cipher unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "directory/proto/DirectoryProto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dirproto::LineAssembler lines(4096);
    std::vector<std::string> out;
    // Feed in uneven pieces so that lines straddle reads.
    size_t pos = 0, step = 1;
    while (pos < size) {
        const size_t n = std::min(step, size - pos);
        lines.feed(reinterpret_cast<const char*>(data) + pos, n, out);
        if (lines.buffered() > 2 * 4096 + 2) abort();
        pos += n;
        step = step * 3 % 17 + 1;
    }
    for (const auto& line : out) {
        const std::string plain = dirproto::decipher("", line);
        for (int f = 0; f <= 7; ++f) (void)dirproto::splitField(plain, ';', f);
    }

    std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 512));
    bool printable = true;
    for (unsigned char c : text) printable = printable && c >= 0x20 && c < 0x7F;
    if (printable) {
        const std::string key = text.size() > 3 ? text.substr(0, 3) : std::string();
        if (dirproto::decipher(key, dirproto::encipher(key, text)) != text) abort();
    }
    return 0;
}
