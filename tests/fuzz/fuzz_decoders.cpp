// Feeds arbitrary server bytes to the session driver's receive loop and its decoders, drawing
// into a small framebuffer. The first byte picks the options: bits 0-2 the colour model
// (0 and 7 count as 24-bit), bit 3 the encrypted stream (the rest of the input is the plaintext
// a SecureVNC server would encipher), bit 4 a ServerInit ahead of the messages, so the desktop
// size and name come from the input too. Size changes, cut text and the extended clipboard
// are messages of the loop.
#include <cstddef>
#include <cstdint>

#include "rfb/Aes.h"
#include "rfb/MemoryIo.h"
#include "rfb/RfbError.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/SessionDriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    int m = mode & 7;
    ColorModel model = (m == 0 || m == 7) ? C24bit : ColorModel(m + 1 > 6 ? 6 : m + 1);
    const bool encrypted = (mode & 8) != 0;
    const Bytes key(16, 0x42);
    Bytes input(data + 1, data + size);
    if (encrypted) AesOfb(key).crypt(input.data(), input.size());
    MemoryIo io(input);

    HeadlessHost host;
    host.statusWindows = false;
    host.visible = true;
    ManualClock clock;
    ConnectionSettings bean;
    SessionDriver canvas(&host, nullptr, clock);
    // Desktops pass the engine's own limit first; the few that fit it and are larger than this
    // would only slow the fuzzer down.
    canvas.maxFramebufferBytes = 1 << 20;
    const bool serverInit = (mode & 16) != 0;
    canvas.setEngine(std::make_unique<RfbConnection>(&io));
    RfbConnection& rfb = *canvas.engine();
    rfb.changeServerInfo([&](ServerInfo& info) {
        info.framebufferWidth = 64;
        info.framebufferHeight = 48;
        info.inNormalProtocol = !serverInit;
    });
    rfb.stream()->xferWaitMs = 0;
    rfb.stream()->xferSleepMs = 0;
    rfb.stream()->xferMaxPasses = 2;
    rfb.stream()->xferCheckEvery = 1;
    // Blocks are sized from the staging buffer; a full-size one per input would dominate.
    rfb.stream()->staging().resize(65536);
    if (encrypted) {
        rfb.stream()->decryptCipher = std::make_unique<AesOfb>(key);
        rfb.stream()->encryptCipher = std::make_unique<AesOfb>(key);
        rfb.stream()->isEncrypted = true;
    }
    canvas.connection = &bean;
    canvas.setColorModel(model);
    try {
        if (serverInit) rfb.readServerInit();
        canvas.setPixelFormat();
        canvas.setEncodings(false);
        canvas.updateFramebufferSize();
        canvas.processNormalProtocol();
    } catch (const std::exception&) {
    }
    return 0;
}
