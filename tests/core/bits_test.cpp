/*
 * Exercises the bit-level reader and writer on small byte patterns, mainly the rule that a byte
 * following 0xFF carries only seven data bits. The reader tests work on plain arrays, while the
 * writer tests take a context from the fixture. The last test joins both halves by writing a
 * generated bit stream, closing it and reading it back.
 */
#include <vector>

#include "bufferreader.h"
#include "bufferwriter.h"
#include "test_util.h"

namespace {

// The 0xFF gives eight ones and 0x7F gives seven, since its top bit is stuffing and is skipped.
// The next bit comes from bit 7 of 0x80, because 0x7F does not trigger stuffing.
TEST(BufferReaderTest, StuffedBitAfterFF) {
    const unsigned char d[] = {0xFF, 0x7F, 0x80};
    BufferReader r;
    initializeBufferReader(&r, d, 0, d + 3);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(readBit(&r), 1) << i;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(readBit(&r), 1) << i;
    EXPECT_EQ(readBit(&r), 1);  // bit 7 of the third byte
    EXPECT_EQ(r.index, 3u);
}

// The end pointer is d + 1, so the 0xFF behind it is a trap: reading it would return ones instead
// of zeros.
TEST(BufferReaderTest, NeverReadsPastTheEnd) {
    const unsigned char d[] = {0xAA, 0xFF};
    BufferReader r;
    initializeBufferReader(&r, d, 0, d + 1);
    for (int i = 0; i < 8; ++i) readBit(&r);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(readBit(&r), 0);
    EXPECT_EQ(r.index, 1u);
}

TEST(BufferReaderTest, NoStuffingFormReadsBitSeven) {
    const unsigned char d[] = {0xFF, 0x80};
    BufferReader r;
    initializeBufferReader(&r, d, 0, d + 2);
    for (int i = 0; i < 8; ++i) readBit(&r);
    // The stuffing-aware reader would skip this bit and return 0 from 0x80.
    EXPECT_EQ(readNoBitStuffedBit(&r), 1);
}

TEST(BufferReaderTest, PaddedByteEndsAHeader) {
    const unsigned char d[] = {0xFF, 0x00, 0x55};
    BufferReader r;
    initializeBufferReader(&r, d, 0, d + 3);
    for (int i = 0; i < 8; ++i) readBit(&r);
    readPaddedByte(&r);  // header ended on FF: the stuffed byte is skipped
    EXPECT_EQ(r.index, 2u);
    BufferReader q;
    initializeBufferReader(&q, d + 2, 0, d + 3);
    // Loads 0x55 and uses one bit, which leaves seven for the next call to drop.
    readBit(&q);
    readPaddedByte(&q);  // unread bits are dropped
    EXPECT_EQ(q.index, 1u);
    EXPECT_EQ(q.bit, -1);
}

using BufferWriterTest = CodecFixture;

std::vector<unsigned char> bytes_of(const BufferWriter& w) { return {w.buffer, w.buffer + w.count}; }

TEST_F(BufferWriterTest, OnesAlternateEightAndSevenBits) {
    BufferWriter w;
    initializeBufferWriter(ctx, &w, 2);
    for (int i = 0; i < 8 + 7 + 8 + 7; ++i) writeBit(ctx, &w, 1);
    EXPECT_EQ(bytes_of(w), (std::vector<unsigned char>{0xFF, 0x7F, 0xFF, 0x7F}));
    writeBit(ctx, &w, 2);  // only exactly 1 sets a bit
    writeBitStuffedPaddedByte(ctx, &w, w.last);
    EXPECT_EQ(w.count, 5u);
    EXPECT_EQ(w.buffer[4], 0x00);
}

TEST_F(BufferWriterTest, ClosingAfterFFAddsAZeroByte) {
    BufferWriter w;
    initializeBufferWriter(ctx, &w, 1);
    for (int i = 0; i < 8; ++i) writeNoBitStuffedBit(ctx, &w, 1);
    // The eighth bit completed 0xFF, so the position is back at the top of a fresh byte.
    EXPECT_EQ(w.bit, 7);
    writeBitStuffedPaddedByte(ctx, &w, w.last);
    EXPECT_EQ(bytes_of(w), (std::vector<unsigned char>{0xFF, 0x00}));

    BufferWriter p;
    initializeBufferWriter(ctx, &p, 1);
    writeBit(ctx, &p, 1);
    writeBit(ctx, &p, 0);
    writeBit(ctx, &p, 1);
    writeBitStuffedPaddedByte(ctx, &p, p.last);
    EXPECT_EQ(bytes_of(p), (std::vector<unsigned char>{0xA0}));
}

TEST_F(BufferWriterTest, WriterAndReaderAgreeOnLongStreams) {
    BufferWriter w;
    initializeBufferWriter(ctx, &w, 3);
    std::vector<int> bits;
    uint32_t x = 12345;
    for (int i = 0; i < 5000; ++i) {
        x = x * 1103515245u + 12345u;
        int b = (x >> 16) & 1;
        // Forces extra ones so that 0xFF bytes, and with them stuffed bits, turn up more often.
        if ((x >> 20) % 5 == 0) b = 1;
        bits.push_back(b);
        writeBit(ctx, &w, b);
    }
    writeBitStuffedPaddedByte(ctx, &w, w.last);
    BufferReader r;
    initializeBufferReader(&r, w.buffer, 0, w.buffer + w.count);
    for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(readBit(&r), bits[i]) << i;
    readPaddedByte(&r);
    EXPECT_EQ(r.index, w.count);
    for (uint32_t i = 1; i < w.count; ++i)
        if (w.buffer[i - 1] == 0xFF) {
            EXPECT_LT(w.buffer[i], 0x80);
        }
}

}  // namespace
