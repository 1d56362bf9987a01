/*
 * Tests SecureVncStream over an in-memory MemoryIo, with each case built by the Stream helper. In
 * encrypted mode the helper enciphers the input with AES-OFB under a fixed key and gives the
 * stream its own decrypt and encrypt ciphers under that same key. The DsmModes cases run twice
 * through the bool parameter, once plain and once encrypted. The UltraDSM cases cover what only
 * one mode does: the doubled message type on encrypted writes, an encrypted unsigned-byte read on
 * empty input, the lowering of announcedLeft, and whether read() replaces or appends.
 */
#include <gtest/gtest.h>

#include "rfb/Aes.h"
#include "rfb/MemoryIo.h"
#include "rfb/RfbError.h"
#include "rfb/SecureVncStream.h"

namespace {
const Bytes kKey(16, 0x5A);

// A stream over `plain` bytes, enciphered as a SecureVNC server would send them when asked.
struct Stream {
    // The wire is enciphered by a fresh AesOfb and the stream's decryptCipher is a second fresh
    // one under the same key, so both keystreams start at offset zero and line up with the first
    // byte.
    Stream(const Bytes& plain, bool encrypted) {
        Bytes wire = plain;
        if (encrypted) {
            AesOfb enc(kKey);
            enc.crypt(wire.data(), wire.size());
        }
        io = std::make_unique<MemoryIo>(wire);
        dsm.io = io.get();
        dsm.xferWaitMs = 0;
        dsm.xferSleepMs = 0;
        dsm.xferMaxPasses = 3;
        dsm.xferCheckEvery = 1000;
        if (encrypted) {
            dsm.decryptCipher = std::make_unique<AesOfb>(kKey);
            dsm.encryptCipher = std::make_unique<AesOfb>(kKey);
            dsm.isEncrypted = true;
        }
    }
    std::unique_ptr<MemoryIo> io;
    SecureVncStream dsm;
};

class DsmModes : public ::testing::TestWithParam<bool> {};

TEST_P(DsmModes, TypedReadsAreBigEndian) {
    // Worked values, read big-endian: 01 followed by seven zeros is 2^56 = 72057594037927936, and
    // FF FF FF FA read as a signed 32-bit value is -6.
    Stream s({0x01, 0,    0,    0,    0,    0,    0,    0,     // 2^56
              0,    0,    0,    0,    0x7F, 0xFF, 0xFF, 0xFF,  // 2147483647
              0xFF, 0xFF, 0xFF, 0xFA,                          // -6
              0xAB, 0xCD,                                      // 0xABCD
              0x80, 0x11, 0x22, 0x33},
             GetParam());
    EXPECT_EQ(s.dsm.readLong(), 72057594037927936LL);
    EXPECT_EQ(s.dsm.readLong(), 2147483647LL);
    EXPECT_EQ(s.dsm.readInt(), -6);
    EXPECT_EQ(s.dsm.readUnsignedShort(), 0xABCD);
    int ub = 0;
    ASSERT_TRUE(s.dsm.readUnsignedByte(ub));
    EXPECT_EQ(ub, 0x80);
    Bytes buf;
    s.dsm.readBytes(buf, 0, 3);
    EXPECT_EQ(buf, (Bytes{0x11, 0x22, 0x33}));
}

TEST_P(DsmModes, ShortInputIsAnErrorNotZeros) {
    Stream s({0x12, 0x34}, GetParam());
    // Two bytes cannot fill a four-byte int, so the read must throw rather than pad the value with
    // zeros.
    EXPECT_THROW(s.dsm.readInt(), RfbError);
}

TEST_P(DsmModes, WritesAfterDisconnectSendNothing) {
    Stream s({}, GetParam());
    // With isDisconnected set, neither write overload may reach io, whatever message type or flag
    // it is given.
    s.dsm.isDisconnected = true;
    EXPECT_NO_THROW(s.dsm.write(Bytes{1, 2, 3}, 2, true));
    EXPECT_NO_THROW(s.dsm.write(uint8_t(7), -1, true));
    EXPECT_TRUE(s.io->written.empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, DsmModes, ::testing::Values(false, true));

TEST(UltraDSM, EncryptedUnsignedByteReportsNothingReceived) {
    Stream s({}, true);
    int ub = 99;
    // On empty encrypted input readUnsignedByte returns false and leaves its output untouched at
    // 99, while readByte throws instead.
    EXPECT_FALSE(s.dsm.readUnsignedByte(ub));
    EXPECT_EQ(ub, 99);
    EXPECT_THROW(s.dsm.readByte(), RfbError);
}

TEST(UltraDSM, EncryptedWriteDoublesTheMessageType) {
    Stream s({}, true);
    // Worked: the 8-byte type-2 message goes out as 9 bytes starting 2,2, and the single byte 13
    // with type 13 becomes 13,13, for 11 bytes in all. They decrypt from offset zero because
    // encryptCipher is fresh.
    s.dsm.write(Bytes{2, 0, 0, 1, 0, 0, 0, 5}, 2, true);
    s.dsm.write(uint8_t(13), 13, true);
    Bytes got = s.io->written;
    AesOfb dec(kKey);
    dec.crypt(got.data(), got.size());
    EXPECT_EQ(got, (Bytes{2, 2, 0, 0, 1, 0, 0, 0, 5, 13, 13}));
}

TEST(UltraDSM, PlainWriteIgnoresMessageType) {
    Stream s({}, false);
    // In plain mode the type argument adds nothing, so the four bytes go out as given.
    s.dsm.write(Bytes{6, 0, 0, 0}, 6, true);
    EXPECT_EQ(s.io->written, (Bytes{6, 0, 0, 0}));
}

TEST(UltraDSM, FillLowersDiscardButNotBelowZero) {
    Bytes plain(100, 0x33);
    Stream s(plain, true);
    // Each fill subtracts what it read: 60 - 50 leaves 10, and a second 50 would give -40 but is
    // held at 0.
    s.dsm.announcedLeft = 60;
    Bytes buf;
    s.dsm.readBytes(buf, 0, 50);
    EXPECT_EQ(s.dsm.announcedLeft.load(), 10);
    s.dsm.readBytes(buf, 0, 50);
    EXPECT_EQ(s.dsm.announcedLeft.load(), 0);
    EXPECT_EQ(buf, Bytes(50, 0x33));
}

TEST(UltraDSM, EncryptedReadTakesWhatArrived) {
    Stream s({1, 2, 3, 4, 5}, true);
    Bytes buf(3);
    // An encrypted read overwrites buf with at most buf.size() bytes of what has arrived and
    // returns the count: 3 bytes first, then the remaining 2.
    EXPECT_EQ(s.dsm.read(buf), 3);
    EXPECT_EQ(buf, (Bytes{1, 2, 3}));
    EXPECT_EQ(s.dsm.read(buf), 2);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[1], 5);
}

TEST(UltraDSM, PlainReadAppendsWhatArrived) {
    Stream s({9, 8, 7}, false);
    Bytes buf{1};
    // A plain read keeps the existing byte 1 and appends all three new bytes, returning only the
    // count added.
    EXPECT_EQ(s.dsm.read(buf), 3);
    EXPECT_EQ(buf, (Bytes{1, 9, 8, 7}));
}
}  // namespace
