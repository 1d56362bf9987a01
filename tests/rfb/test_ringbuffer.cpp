// Byte ring buffer: capacity limits, wrap-around order, resizing, misuse errors,
// and a randomized run against a deque model.
#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>

#include "rfb/ByteRingBuffer.h"
#include "rfb/RfbError.h"

namespace {

// Returns n bytes counting up from first, so seq(4, 3) is {3, 4, 5, 6} and seq(6) is {1, ..., 6}.
Bytes seq(int n, uint8_t first = 1) {
    Bytes b(static_cast<size_t>(n));
    std::iota(b.begin(), b.end(), first);
    return b;
}

// Reads up to n bytes and returns exactly those read.
Bytes take(ByteRingBuffer& rb, int n) {
    // The 0xEE fill is cut off at the returned count, so bytes the buffer did not deliver never
    // reach a comparison: asking for 10 with 6 stored gives a 6-byte result.
    Bytes out(static_cast<size_t>(n), 0xEE);
    int got = rb.read(out.data(), 0, n);
    out.resize(size_t(got));
    return out;
}

// Passes only when f throws an RfbError whose what() equals text exactly; a throw of another type
// is not caught and fails the test, and no throw at all records a failure.
template <typename F>
void expectError(F&& f, const char* text) {
    try {
        f();
        ADD_FAILURE() << "no error, expected \"" << text << "\"";
    } catch (const RfbError& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

class RingBufferTest : public ::testing::Test {
protected:
    // Every fixture test starts from capacity 8, and the index numbers in the comments below
    // assume that size.
    ByteRingBuffer rb{8, "test"};

    // Leaves the buffer holding bytes 1..6 with 1..2 at the end of the array and 3..6 at the front.
    void makeWrapped() {
        // The six placeholders fill indices 0..5, then 1, 2 fill 6..7 so the buffer is full, then
        // draining the placeholders leaves 1, 2 at the end, so the next write has to wrap;
        // position() of 6 shows it is the index of the oldest stored byte.
        ASSERT_EQ(rb.write(seq(6, 100)), 6);
        ASSERT_EQ(rb.write(seq(2, 1)), 2);  // 1, 2 at indices 6, 7
        ASSERT_EQ(take(rb, 6), seq(6, 100));
        ASSERT_EQ(rb.write(seq(4, 3)), 4);  // 3..6 wrap to indices 0..3
        ASSERT_EQ(rb.position(), 6);
        ASSERT_EQ(rb.getUsed(), 6);
        const Bytes front = {3, 4, 5, 6};
        ASSERT_EQ(Bytes(rb.storage().begin(), rb.storage().begin() + 4), front);
    }
};

// Size 0 and negative sizes throw; size 1 is the smallest accepted, starts empty with all of it
// free, and keeps the given name.
TEST(RingBufferCreate, RejectsSizesBelowOne) {
    for (int size : {0, -1, -1000})
        expectError([&] { ByteRingBuffer rb(size, "x"); }, "size must be bigger than 0");
    ByteRingBuffer one(1, "one");
    EXPECT_EQ(one.getSize(), 1);
    EXPECT_EQ(one.getUsed(), 0);
    EXPECT_EQ(one.getFree(), 1);
    EXPECT_EQ(one.name(), "one");
}

// write returns how many bytes it stored, not how many were offered: 10 offered to capacity 8
// stores the first 8, and a write to a full buffer stores 0 without an error.
TEST_F(RingBufferTest, OverfullWriteStoresCapacityAndReadReturnsItInOrder) {
    Bytes ten = seq(10);
    EXPECT_EQ(rb.write(ten), 8);
    EXPECT_EQ(rb.getUsed(), 8);
    EXPECT_EQ(rb.getFree(), 0);
    EXPECT_EQ(rb.write(ten), 0);  // full: nothing more fits
    EXPECT_EQ(take(rb, 10), seq(8));
    EXPECT_EQ(rb.getUsed(), 0);
}

// With 1, 2 at indices 6, 7 and 3..6 at 0..3, arrival order requires read to continue from the
// array's end back to index 0.
TEST_F(RingBufferTest, WrappedContentReadsInArrivalOrder) {
    makeWrapped();
    EXPECT_EQ(take(rb, 10), seq(6));
    EXPECT_EQ(rb.getUsed(), 0);
}

TEST_F(RingBufferTest, WriteBehindStoredBytesWrapsToTheFront) {
    // Stored bytes sit in the middle; a write fills the end of the array and then the front.
    ASSERT_EQ(rb.write(seq(6, 50)), 6);
    ASSERT_EQ(take(rb, 4), seq(4, 50));  // 54, 55 left at indices 4, 5
    EXPECT_EQ(rb.write(seq(10, 1)), 6);  // 2 behind them, 4 at the front
    // Two bytes stored in capacity 8 leave 6 free, so only 6 of the 10 offered fit and the buffer
    // ends full.
    EXPECT_EQ(rb.getFree(), 0);
    Bytes expect = {54, 55, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(take(rb, 8), expect);
}

// After the read the buffer is empty with the read position at 7, yet the next write starts at
// index 0, so a full-capacity write lands contiguously and storage() equals it.
TEST_F(RingBufferTest, WriteIntoEmptyBufferRestartsAtIndexZero) {
    ASSERT_EQ(rb.write(seq(7)), 7);
    ASSERT_EQ(take(rb, 7).size(), 7u);
    ASSERT_EQ(rb.position(), 7);  // empty, position at the last index
    EXPECT_EQ(rb.write(seq(8, 20)), 8);
    EXPECT_EQ(rb.position(), 0);
    EXPECT_EQ(rb.storage(), seq(8, 20));
    EXPECT_EQ(take(rb, 8), seq(8, 20));
}

// read(dst, off, len) fills dst from index off and delivers min(len, used) bytes: asking 4 with 3
// stored fills indices 2..4 and leaves the other bytes as they were.
TEST_F(RingBufferTest, ReadHonoursTheTargetOffset) {
    ASSERT_EQ(rb.write(seq(3, 7)), 3);
    Bytes out(6, 0xAA);
    EXPECT_EQ(rb.read(out.data(), 2, 4), 3);
    Bytes expect = {0xAA, 0xAA, 7, 8, 9, 0xAA};
    EXPECT_EQ(out, expect);
}

// write(src, off, len) takes len bytes starting at src[off]: offset 4 into 1..10 picks 5, 6, 7.
TEST_F(RingBufferTest, WriteTakesBytesFromTheSourceOffset) {
    Bytes src = seq(10);
    EXPECT_EQ(rb.write(src.data(), 4, 3), 3);
    EXPECT_EQ(take(rb, 8), seq(3, 5));
}

// Shrinking to 4 with 1..6 stored drops the two oldest, keeps 3..6 and moves them to start at
// index 0.
TEST_F(RingBufferTest, ResizeSmallerKeepsTheNewestBytes) {
    makeWrapped();
    rb.resize(4);
    EXPECT_EQ(rb.getSize(), 4);
    EXPECT_EQ(rb.getUsed(), 4);
    EXPECT_EQ(rb.position(), 0);
    EXPECT_EQ(take(rb, 8), seq(4, 3));
}

TEST_F(RingBufferTest, ResizeLargerKeepsEverythingFromIndexZero) {
    makeWrapped();
    rb.resize(16);
    EXPECT_EQ(rb.getSize(), 16);
    EXPECT_EQ(rb.getUsed(), 6);
    EXPECT_EQ(rb.position(), 0);
    EXPECT_EQ(Bytes(rb.storage().begin(), rb.storage().begin() + 6), seq(6));
    EXPECT_EQ(rb.write(seq(12, 7)), 10);  // the new room is usable
    EXPECT_EQ(take(rb, 16), seq(16));
}

// Negative lengths and sizes below 1 throw with the exact messages shown, while zero-length read
// and write are allowed and return 0; storage, size, position and used count must all be as
// before.
TEST_F(RingBufferTest, MisuseFailsAndLeavesTheBufferUnchanged) {
    makeWrapped();
    const Bytes before = rb.storage();
    uint8_t b[4] = {};
    expectError([&] { rb.write(b, 0, -1); }, "len must be bigger than -1");
    expectError([&] { rb.read(b, 0, -1); }, "len must be bigger than -1");
    expectError([&] { rb.resize(0); }, "newSize must be bigger than 0");
    expectError([&] { rb.resize(-8); }, "newSize must be bigger than 0");
    EXPECT_EQ(rb.write(b, 0, 0), 0);
    EXPECT_EQ(rb.read(b, 0, 0), 0);
    EXPECT_EQ(rb.storage(), before);
    EXPECT_EQ(rb.getSize(), 8);
    EXPECT_EQ(rb.position(), 6);
    EXPECT_EQ(rb.getUsed(), 6);
    EXPECT_EQ(take(rb, 8), seq(6));
}

// clear empties the buffer and puts the position at 0; the full capacity can be written again
// afterwards.
TEST_F(RingBufferTest, ClearEmptiesAndResets) {
    makeWrapped();
    rb.clear();
    EXPECT_EQ(rb.getUsed(), 0);
    EXPECT_EQ(rb.position(), 0);
    EXPECT_EQ(take(rb, 8).size(), 0u);
    EXPECT_EQ(rb.write(seq(8)), 8);
    EXPECT_EQ(take(rb, 8), seq(8));
}

// Random writes, reads, resizes and clears must agree with a plain FIFO model.
TEST(RingBufferModel, AgreesWithADequeUnderRandomOperations) {
    // Fixed seeds make every failure repeatable, and the trace names the seed and step that
    // failed.
    for (uint32_t seed : {1u, 7u, 42u, 2024u}) {
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        // Capacities from 1 to 17 include the one-byte buffer; resize later draws a new capacity
        // from the same range.
        int capacity = pick(1, 17);
        ByteRingBuffer rb(capacity, "model");
        std::deque<uint8_t> model;
        uint8_t next = 0;
        for (int step = 0; step < 4000; step++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
            // Of the 100 values, 45 mean write, 45 read, 8 resize and 2 clear.
            int op = pick(0, 99);
            if (op < 45) {
                // Lengths up to 2 * capacity + 2 often exceed both free space and stored count,
                // forcing partial writes and reads; pos from 0 to 3 exercises the source and
                // target offsets.
                int len = pick(0, 2 * capacity + 2);
                int pos = pick(0, 3);
                Bytes src(size_t(pos + len));
                // A running counter, wrapping at 256, gives each written byte its own value, so
                // any reordering shows up against the model.
                for (auto& c : src) c = next++;
                int stored = rb.write(src.data(), pos, len);
                // Expected stored count is min(len, free space): capacity 5 holding 3 and offered
                // 9 stores 2, and the model appends only those 2.
                int expect = std::min(len, capacity - int(model.size()));
                ASSERT_EQ(stored, expect);
                model.insert(model.end(), src.begin() + pos, src.begin() + pos + stored);
            } else if (op < 90) {
                int len = pick(0, 2 * capacity + 2);
                int pos = pick(0, 3);
                // Guard bytes around the target catch writes outside [pos, pos + len).
                Bytes dst(size_t(pos + len + 2), 0xCC);
                int got = rb.read(dst.data(), pos, len);
                // Expected delivered count is min(len, used), and each delivered byte must match
                // the model's front in FIFO order.
                int expect = std::min(len, int(model.size()));
                ASSERT_EQ(got, expect);
                for (int i = 0; i < got; i++) {
                    ASSERT_EQ(dst[size_t(pos + i)], model.front());
                    model.pop_front();
                }
                // The 0xCC bytes before pos and from pos + got onward must survive, so read
                // touches only the delivered range.
                for (int i = 0; i < pos; i++) ASSERT_EQ(dst[size_t(i)], 0xCC);
                for (size_t i = size_t(pos + got); i < dst.size(); i++) ASSERT_EQ(dst[i], 0xCC);
            } else if (op < 98) {
                capacity = pick(1, 17);
                // The model keeps the newest bytes by dropping from its front, the same rule
                // ResizeSmallerKeepsTheNewestBytes checks, and every resize must leave the
                // position at 0.
                rb.resize(capacity);
                while (int(model.size()) > capacity) model.pop_front();
                ASSERT_EQ(rb.position(), 0);
            } else {
                rb.clear();
                model.clear();
            }
            // After every operation size, used and free must match the model and the position must
            // lie in [0, capacity).
            ASSERT_EQ(rb.getSize(), capacity);
            ASSERT_EQ(rb.getUsed(), int(model.size()));
            ASSERT_EQ(rb.getFree(), capacity - int(model.size()));
            ASSERT_GE(rb.position(), 0);
            ASSERT_LT(rb.position(), capacity);
        }
        // A final full drain must return exactly the model's remaining bytes.
        ASSERT_EQ(take(rb, capacity), Bytes(model.begin(), model.end()));
    }
}

}  // namespace
