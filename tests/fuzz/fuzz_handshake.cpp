// Feeds arbitrary server bytes to the handshake and then to the message readers.
// The first byte picks the options: bit 0 user name, bit 1 repeater, bit 2 encrypted readers.
#include <cstddef>
#include <cstdint>

#include "common/Log.h"
#include "rfb/Aes.h"
#include "rfb/Handshake.h"
#include "rfb/MemoryIo.h"
#include "rfb/RfbError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    MemoryIo io(Bytes(data + 1, data + size));
    RfbConnection rfb(&io);
    rfb.preambleWaitMs = 0;
    rfb.stream()->xferWaitMs = 0;
    rfb.stream()->xferSleepMs = 0;
    rfb.stream()->xferMaxPasses = 3;
    rfb.stream()->xferCheckEvery = 1;
    RfbConnectOptions o;
    if (mode & 1) o.userName = "user";
    if (mode & 2) o.repeaterId = "123456789";
    o.password = "secret";
    try {
        runHandshake(rfb, o);
    } catch (const RfbError&) {
        if (!(mode & 4)) return 0;
        // Go on with the readers over the rest of the input, enciphered.
        rfb.changeServerInfo([&](ServerInfo& info) {
            info.framebufferWidth = 64;
            info.framebufferHeight = 48;
        });
    }
    if (mode & 4) {
        Bytes key(16, 0x42);
        rfb.stream()->decryptCipher = std::make_unique<AesOfb>(key);
        rfb.stream()->encryptCipher = std::make_unique<AesOfb>(key);
        rfb.stream()->isEncrypted = true;
        // A full-size staging buffer per input would dominate the run time.
        rfb.stream()->staging().resize(65536);
    }
    try {
        for (int guard = 0; guard < 10000; guard++) {
            int mt = 0;
            if (!rfb.readServerMessageType(mt)) break;
            switch (mt) {
                case 0:
                    for (int i = 0, rects = rfb.readFramebufferUpdate(); i < rects; i++) {
                        if (rfb.readFramebufferUpdateRectHdr().encoding == 1) rfb.readCopyRect();
                    }
                    break;
                case 3:
                    rfb.readServerCutText();
                    break;
                case 11: {
                    std::string msg;
                    rfb.readTextChatMsg(msg);
                    break;
                }
                default:
                    return 0;
            }
        }
    } catch (const RfbError&) {
    }
    return 0;
}
