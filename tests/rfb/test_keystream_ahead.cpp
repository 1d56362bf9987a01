// The receiving cipher with its keystream made ahead on a thread, and the encrypted stream's
// read paths over it, against a plain EVP AES-OFB decryption of the same bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "rfb/Aes.h"
#include "rfb/MemoryIo.h"
#include "rfb/RfbError.h"
#include "rfb/SecureVncStream.h"

namespace {

Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

Bytes Key(size_t len) {
    Bytes k(len);
    for (size_t i = 0; i < len; i++) k[i] = uint8_t(0x30 + 7 * i);
    return k;
}

// What the peer sends: OFB with a zero IV, straight through EVP in one call.
Bytes EvpOfb(const Bytes& key, const Bytes& data) {
    const EVP_CIPHER* c = key.size() == 32 ? EVP_aes_256_ofb() : EVP_aes_128_ofb();
    uint8_t iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size());
    int outl = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx, c, key.data(), iv, nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &outl, data.data(), int(data.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Waits (generously) until the producer has made n bytes ahead.
bool WaitReady(const AesOfb& ofb, size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ofb.keystreamReady() < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

constexpr size_t kChunk = 128 * 1024;   // the producer's piece
constexpr size_t kWindow = 2 * kChunk;  // small, so the reads below wrap the ring many times

struct AheadCase {
    const char* name;
    size_t keyLen;
    size_t inlineFirst;         // bytes deciphered before the keystream goes ahead
    std::vector<size_t> reads;  // read sizes, repeated until the data is used up
    bool pauseFirst;            // wait for a full window before reading
    size_t total;
};

class KeystreamAhead : public ::testing::TestWithParam<AheadCase> {};

TEST_P(KeystreamAhead, SameBytesAsEvpForAnyReadPattern) {
    const AheadCase& c = GetParam();
    Bytes key = Key(c.keyLen);
    Bytes plain = Pattern(c.total, unsigned(c.keyLen + c.inlineFirst));
    Bytes wire = EvpOfb(key, plain);

    AesOfb ofb(key);
    // Every other read deciphers from the wire into got, the others in place in got (which
    // holds the wire bytes there): both forms share one keystream position.
    Bytes got = wire;
    auto read = [&](size_t k, size_t pos, size_t n) {
        if (k % 2)
            ofb.crypt(wire.data() + pos, got.data() + pos, n);
        else
            ofb.crypt(got.data() + pos, n);
    };
    size_t pos = std::min(c.inlineFirst, got.size());
    read(0, 0, pos / 2);
    read(1, pos / 2, pos - pos / 2);
    ASSERT_TRUE(ofb.keepAhead(kWindow));
    ASSERT_TRUE(ofb.keepsAhead());
    if (c.pauseFirst) {
        ASSERT_TRUE(WaitReady(ofb, kWindow));
    }
    for (size_t k = 0; pos < got.size(); k++) {
        size_t n = std::min(c.reads[k % c.reads.size()], got.size() - pos);
        read(k / c.reads.size() + k + 1, pos, n);
        pos += n;
    }
    ASSERT_EQ(got.size(), plain.size());
    size_t firstBad = 0;
    while (firstBad < got.size() && got[firstBad] == plain[firstBad]) firstBad++;
    EXPECT_EQ(firstBad, got.size()) << "first wrong byte";
    // The producer never holds more than its window.
    EXPECT_LE(ofb.keystreamReady(), kWindow);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, KeystreamAhead,
    ::testing::Values(
        AheadCase{"TinyReads", 16, 0, {1, 2, 3, 5, 7, 11, 13, 16, 17}, false, 300000},
        AheadCase{"AcrossTheRingEnd", 32, 0, {kChunk - 1, 2, kChunk + 3, 5}, false, 600000},
        AheadCase{"LargerThanTheWindow", 32, 0, {3 * kWindow + 7}, false, 2000000},
        AheadCase{"AfterAPause", 32, 0, {kWindow - 5, 10, 1000}, true, 1200000},
        AheadCase{"MidBlockSwitch", 16, 5, {16, 1, 31, 4096}, true, 400000},
        AheadCase{"SwitchAfterWholeBlocks", 32, 4096, {kChunk, 1, kChunk}, false, 500000}),
    [](const auto& info) { return std::string(info.param.name); });

// Closing while the producer is making keystream: the thread stops and is joined, with no
// wait for a full window (a hang ends the test by its time-out; sanitizers see the rest).
TEST(KeystreamAheadLife, DestroyedWhileTheProducerRuns) {
    Bytes key = Key(32);
    Bytes plain = Pattern(70000, 3);
    Bytes wire = EvpOfb(key, plain);
    for (int i = 0; i < 10; i++) {
        auto ofb = std::make_unique<AesOfb>(key);
        ASSERT_TRUE(ofb->keepAhead(size_t(8) << 20));
        if (i % 2) {
            Bytes got = wire;
            ofb->crypt(got.data(), got.size());
            ASSERT_EQ(got, plain);
        }
        ofb.reset();
    }
}

TEST(KeystreamAheadLife, NoWindowKeepsTheInlineCipher) {
    AesOfb ofb(Key(16));
    EXPECT_FALSE(ofb.keepAhead(0));
    EXPECT_FALSE(ofb.keepsAhead());
    EXPECT_EQ(ofb.keystreamReady(), 0u);
}

TEST(XorBytes, EveryLengthAndOffsetInPlaceAndInto) {
    Bytes key = Pattern(300, 9);
    const Bytes in = Pattern(300, 5), src = Pattern(315, 7);
    for (size_t off = 0; off < 16; off++)
        for (size_t n = 0; n + off <= 300; n += 7) {
            Bytes data = in, expect = in;
            for (size_t i = 0; i < n; i++) expect[off + i] ^= key[i];
            xorBytes(data.data() + off, key.data(), n);
            ASSERT_EQ(data, expect) << "in place, off " << off << " n " << n;
            // Into another buffer, the source at a different alignment; the source and the
            // bytes around the output stay as they were.
            const size_t srcOff = 15 - off;
            Bytes out = Pattern(300, 6), outExpect = out;
            for (size_t i = 0; i < n; i++) outExpect[off + i] = uint8_t(src[srcOff + i] ^ key[i]);
            xorBytes(out.data() + off, src.data() + srcOff, key.data(), n);
            ASSERT_EQ(src, Pattern(315, 7));
            ASSERT_EQ(out, outExpect) << "into, off " << off << " n " << n;
        }
}

// A connection that offers no view of its buffer: bytes only by copy.
class CopyOnlyIo : public MemoryIo {
public:
    using MemoryIo::MemoryIo;
    const uint8_t* peekBuffered(size_t& n) override {
        n = 0;
        return nullptr;
    }
};

// The encrypted stream: small reads served from the staged bytes, large ones deciphered
// straight into the caller's buffer, with and without the keystream made ahead, deciphered
// out of the connection's buffer or copied first.
class EncryptedStreamReads : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(EncryptedStreamReads, MixedReadsGiveThePlaintext) {
    Bytes key = Key(32);
    Bytes plain = Pattern(3'000'000, 11);
    auto [ahead, view] = GetParam();
    std::unique_ptr<MemoryIo> io = view ? std::make_unique<MemoryIo>(EvpOfb(key, plain))
                                        : std::make_unique<CopyOnlyIo>(EvpOfb(key, plain));
    SecureVncStream dsm;
    dsm.io = io.get();
    dsm.xferWaitMs = 0;
    dsm.xferSleepMs = 0;
    dsm.xferMaxPasses = 3;
    dsm.keystreamAhead = ahead;
    dsm.decryptCipher = std::make_unique<AesOfb>(key);
    dsm.encryptCipher = std::make_unique<AesOfb>(key);
    dsm.isEncrypted = true;

    // Sizes around the direct-read threshold, the staging buffer's size and beyond.
    const int sizes[] = {1, 4, 2, 8, 4095, 4096, 4097, 3, 100000, 1, 1048576, 1048577, 7, 65536};
    size_t pos = 0;
    Bytes buf;
    for (size_t k = 0; pos < plain.size(); k++) {
        int n = int(std::min<size_t>(size_t(sizes[k % std::size(sizes)]), plain.size() - pos));
        switch (k % 5) {
            case 0:
                if (n >= 4) {
                    uint32_t v = uint32_t(dsm.readInt());
                    uint32_t e = uint32_t(plain[pos]) << 24 | uint32_t(plain[pos + 1]) << 16 |
                                 uint32_t(plain[pos + 2]) << 8 | plain[pos + 3];
                    ASSERT_EQ(v, e) << "at " << pos;
                    pos += 4;
                    break;
                }
                [[fallthrough]];
            case 1:
                ASSERT_EQ(dsm.readByte(), plain[pos]) << "at " << pos;
                pos += 1;
                break;
            default:
                buf.assign(size_t(n), 0);
                dsm.readBytes(buf, 0, n);
                ASSERT_TRUE(std::equal(buf.begin(), buf.end(), plain.begin() + long(pos)))
                    << "read of " << n << " at " << pos;
                pos += size_t(n);
        }
    }
    EXPECT_THROW(dsm.readByte(), RfbError);
}

INSTANTIATE_TEST_SUITE_P(InlineAndAhead, EncryptedStreamReads,
                         ::testing::Combine(::testing::Values(size_t(0), size_t(256) << 10,
                                                              size_t(8) << 20),
                                            ::testing::Bool()));

// A small read stages more than it needs (within the rectangle); what is still expected of a
// rectangle drops only by the bytes handed out, or the next rectangle's length would be
// skipped.
TEST(EncryptedStreamReads, DiscardCountsBytesReadNotBytesStaged) {
    Bytes key = Key(16);
    Bytes plain = Pattern(5000, 2);
    MemoryIo io(EvpOfb(key, plain));
    SecureVncStream dsm;
    dsm.io = &io;
    dsm.xferWaitMs = 0;
    dsm.xferSleepMs = 0;
    dsm.xferMaxPasses = 3;
    dsm.decryptCipher = std::make_unique<AesOfb>(key);
    dsm.isEncrypted = true;
    dsm.announcedLeft = 1000;
    EXPECT_EQ(dsm.readByte(), plain[0]);
    EXPECT_EQ(dsm.announcedLeft.load(), 999);
    // Nothing beyond the rectangle is taken from the connection ahead of need: a server that
    // closed after its last message must not look closed while that message is unread.
    EXPECT_EQ(io.inputBufferSize(), plain.size() - 1000);
    Bytes buf;
    dsm.readBytes(buf, 0, 999);
    EXPECT_EQ(dsm.announcedLeft.load(), 0);
    Bytes next;
    dsm.readBytes(next, 0, 10);
    EXPECT_EQ(dsm.announcedLeft.load(), 0);
    EXPECT_EQ(io.inputBufferSize(), plain.size() - 1010);
    EXPECT_EQ(next, Bytes(plain.begin() + 1000, plain.begin() + 1010));
}

}  // namespace
