// Feeds arbitrary bytes to the record reader of SecureVNC between our own programs, as the
// viewer's connection reads them. First byte: bit 0 how the reader is driven (small exact
// reads, or what has arrived in bulk), bit 1 whether the rest is first sealed into genuine
// records (bits 2-7 then pick their size) with one byte changed at the position the next two
// bytes give. The reader must hand on only payload that came sealed, in order, and otherwise
// stop with an error; never read out of bounds or grow without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "rfb/MemoryIo.h"
#include "rfb/RfbError.h"
#include "rfb/SecureVncAead.h"
#include "rfb/SecureVncAeadIo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    const size_t flipAt = size_t(data[1]) << 8 | data[2];
    const Bytes plain(data + 3, data + size);
    const Bytes key(32, 0xA5), bound{1, 2, 3};
    Bytes wire;
    if (mode & 2) {
        SecureVncAead client(key, bound, SecureVncAead::Side::Client);
        const size_t piece = 1 + (mode >> 2) * 97;
        for (size_t at = 0; at < plain.size(); at += piece)
            client.seal(plain.data() + at, std::min(piece, plain.size() - at), wire);
        if (flipAt < wire.size()) wire[flipAt] ^= 0x01;
    } else {
        wire = plain;
    }
    MemoryIo raw(wire);
    SecureVncAeadIo io(&raw,
                       std::make_unique<SecureVncAead>(key, bound, SecureVncAead::Side::Server));
    Bytes got;
    try {
        if (mode & 1) {
            for (int i = 0; i < 64 && io.connected(); i++)
                io.readBuffered(got, io.inputBufferSize());
        } else {
            for (;;) {
                uint8_t b;
                io.readExact(&b, 1);
                got.push_back(b);
            }
        }
    } catch (const RfbError&) {
    }
    // Sealed and intact: all of it, unchanged. Sealed with a change: a true prefix at most.
    // Not sealed: nothing can open.
    if (got.size() > plain.size() || !std::equal(got.begin(), got.end(), plain.begin()))
        __builtin_trap();
    if ((mode & 2) && flipAt >= wire.size() && got != plain) __builtin_trap();
    if (!(mode & 2) && !got.empty()) __builtin_trap();
    return 0;
}
