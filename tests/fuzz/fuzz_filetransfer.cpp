// Feeds arbitrary server bytes to the file-transfer reader, in every transfer state.
// The first byte picks the setup: bit 0 the encrypted stream, bit 1 a file requested first
// (headers and chunks get written), bit 2 a folder requested, bit 3 a file offered first.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "ftp/FtpEngine.h"
#include "rfb/Aes.h"
#include "rfb/MemoryIo.h"
#include "rfb/RfbConnection.h"
#include "rfb/RfbError.h"

namespace {
const std::filesystem::path& Scratch() {
    static const std::filesystem::path dir = [] {
        // One fixed folder, reused by every run (libFuzzer ends without exit handlers).
        auto d = std::filesystem::temp_directory_path() / "pelorin-fuzz-ftp";
        std::filesystem::create_directories(d / "in");
        std::ofstream(d / "offer.bin") << "offered bytes";
        return d;
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    const auto& dir = Scratch();
    MemoryIo io(Bytes(data + 1, data + size));
    RfbConnection rfb(&io);
    rfb.stream()->xferWaitMs = 0;
    rfb.stream()->xferSleepMs = 0;
    rfb.stream()->xferMaxPasses = 3;
    rfb.stream()->xferCheckEvery = 1;
    // An UltraVNC server's version: the engine writes type 7 only to a server that takes it.
    rfb.changeServerInfo([&](ServerInfo& info) {
        info.serverMajor = 3;
        info.serverMinor = 6;
    });
    if (mode & 1) {
        Bytes key(16, 0x42);
        rfb.stream()->decryptCipher = std::make_unique<AesOfb>(key);
        rfb.stream()->encryptCipher = std::make_unique<AesOfb>(key);
        rfb.stream()->isEncrypted = true;
        rfb.stream()->staging().resize(65536);
    }
    {
        FtpEngine engine(rfb, nullptr);
        engine.tempFolder = dir.string();
        if (mode & 2) engine.requestRemoteFile("C:\\f.bin", (dir / "in" / "f.bin").string());
        if (mode & 4) engine.requestRemoteFile("C:\\[ d ]", (dir / "in" / "d").string());
        if (mode & 8) engine.offerLocalFile((dir / "offer.bin").string(), "C:\\");
        try {
            for (int guard = 0; guard < 10000; guard++) {
                int mt = 0;
                if (!rfb.readServerMessageType(mt)) break;
                if (mt != 7) break;
                engine.readMessage();
            }
        } catch (const RfbError&) {
        }
        engine.connectionLost();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir / "in", ec);
    std::filesystem::create_directories(dir / "in", ec);
    return 0;
}
