// Feeds arbitrary bytes to the companion's relay as the plain server's side and as the
// enciphered viewer's side. The relay must either pass each message on or stop with an error;
// it must never read out of bounds, loop without reading, or grow without bound.
// First byte: bits 0-1 the direction (0 server to viewer, 1 viewer to server, 2 the
// initialisation, 3 both ways over the same bytes), bits 2-3 the server's pixel size (1, 2, 4).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/Log.h"
#include "rfb/RfbError.h"
#include "rfb/SecureVncRelay.h"

namespace {

// Reads the fuzzer's bytes, then fails as a closed socket does.
class InputStream : public RelayStream {
public:
    InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    void readExact(uint8_t* dst, size_t n) override {
        if (n > size_ - pos_) throw RfbError("Connection closed");
        std::memcpy(dst, data_ + pos_, n);
        pos_ += n;
    }
    void write(const uint8_t*, size_t) override { throw RfbError("read-only side"); }

private:
    const uint8_t* data_;
    size_t size_, pos_ = 0;
};

// Takes what the relay writes; a relay that writes far more than it read is a finding.
class SinkStream : public RelayStream {
public:
    explicit SinkStream(size_t limit) : limit_(limit) {}
    void readExact(uint8_t*, size_t) override { throw RfbError("Connection closed"); }
    void write(const uint8_t*, size_t n) override {
        written_ += n;
        if (written_ > limit_) __builtin_trap();
    }

private:
    size_t limit_, written_ = 0;
};

// A side that both answers from the input and takes what is written to it.
class DuplexStream : public RelayStream {
public:
    DuplexStream(const uint8_t* data, size_t size, size_t limit) : in_(data, size), out_(limit) {}
    void readExact(uint8_t* dst, size_t n) override { in_.readExact(dst, n); }
    void write(const uint8_t* p, size_t n) override { out_.write(p, n); }

private:
    InputStream in_;
    SinkStream out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (logSetLevel(0), true);
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    data++;
    size--;
    RelayState st;
    static const int kPixelSizes[] = {1, 2, 4, 4};
    st.bytesPerPixel = kPixelSizes[(mode >> 2) & 3];
    // Counted rectangles add a length per rectangle and types are doubled: a bounded factor of
    // what was read, plus room for the relay's own fixed messages.
    const size_t limit = 16 * size + 65536;
    try {
        switch (mode & 3) {
            case 0: {
                InputStream server(data, size);
                SinkStream client(limit);
                relayServerToClient(server, client, st);
                break;
            }
            case 1: {
                InputStream client(data, size);
                SinkStream server(limit);
                relayClientToServer(client, server, st);
                break;
            }
            case 2: {
                // The server's answers first, then the viewer's, split at the first two bytes.
                if (size < 2) return 0;
                size_t split = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
                DuplexStream server(data + 2, split, limit);
                DuplexStream client(data + 2 + split, size - 2 - split, limit);
                relayInitialisation(server, client, "RFB 003.008\n", st);
                break;
            }
            default: {
                InputStream server(data, size);
                SinkStream client(limit);
                try {
                    relayServerToClient(server, client, st);
                } catch (const RfbError&) {
                }
                InputStream viewer(data, size);
                SinkStream plain(limit);
                relayClientToServer(viewer, plain, st);
                break;
            }
        }
    } catch (const RfbError&) {
    }
    return 0;
}
