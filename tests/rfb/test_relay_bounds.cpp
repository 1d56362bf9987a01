// The companion's relay reads each server message whole before it can put its length in
// front. A server that announces a huge rectangle and then sends a few bytes must not make the
// relay hold the announced size.
#include <gtest/gtest.h>

#include <cstring>

#include "rfb/RfbError.h"
#include "rfb/SecureVncRelay.h"
#include "support/PeakMemory.h"

namespace {

class BytesStream : public RelayStream {
public:
    explicit BytesStream(Bytes b) : b_(std::move(b)) {}
    void readExact(uint8_t* dst, size_t n) override {
        if (n > b_.size() - pos_) throw RfbError("Connection closed");
        std::memcpy(dst, b_.data() + pos_, n);
        pos_ += n;
    }
    void write(const uint8_t*, size_t n) override { written += n; }
    size_t written = 0;

private:
    Bytes b_;
    size_t pos_ = 0;
};

void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void Put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

struct Announce {
    const char* name;
    int32_t encoding;
    uint16_t w, h;
    uint32_t subrects;  // RRE only
};

TEST(RelayBounds, AnnouncedRectangleIsNotHeldBeforeItsBytesArrive) {
    const Announce cases[] = {
        {"Raw 4000x4000 at 32 bit (64 MB)", 0, 4000, 4000, 0},
        {"RRE with 8 million subrectangles (64 MB)", 2, 100, 100, 8u << 20},
    };
    for (const Announce& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = {0, 0};  // FramebufferUpdate
        Put16(in, 1);
        Put16(in, 0);
        Put16(in, 0);
        Put16(in, c.w);
        Put16(in, c.h);
        Put32(in, uint32_t(c.encoding));
        if (c.encoding == 2) {
            Put32(in, c.subrects);
            for (int i = 0; i < 4; ++i) in.push_back(0);  // background pixel
        }
        in.resize(in.size() + 100, 0x55);  // then the server stops sending

        BytesStream server(in), client({});
        RelayState st;
        st.bytesPerPixel = 4;
        PeakMemory mem;
        EXPECT_THROW(relayServerToClient(server, client, st), RfbError);
        EXPECT_LT(mem.growthMiB(), 16.0);
    }
}

}  // namespace
