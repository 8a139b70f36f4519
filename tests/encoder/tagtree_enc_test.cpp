// Tag trees and packet headers written by the encoder: the bit strings of the
// syntax's examples, and trees that the decoder's tag-tree reader reads back.
#include <random>
#include <string>
#include <vector>

#include "packetheaderencoder.h"
#include "tagtreedecoder.h"
#include "test_util.h"

namespace {

// The bits of stored bytes, without the stuffed bit after each 0xFF.
std::string bit_string(const unsigned char* b, uint32_t n) {
    std::string s;
    for (uint32_t i = 0; i < n; ++i)
        for (int k = (i > 0 && b[i - 1] == 0xFF) ? 6 : 7; k >= 0; --k) s += ((b[i] >> k) & 1) ? '1' : '0';
    return s;
}

// The bits of a writer after the header is closed.
std::string bits_of(CodecContext* ctx, BufferWriter* w) {
    writeBitStuffedPaddedByte(ctx, w, w->last);
    return bit_string(w->buffer, getBufferLength(w));
}

struct Writer {
    CodecContext* ctx;
    BufferWriter w;
    explicit Writer(CodecContext* c) : ctx(c) { initializeBufferWriter(ctx, &w, 4); }
    ~Writer() { TryFreeInternal(ctx, w.buffer); }
    std::string bits() { return bits_of(ctx, &w); }
};

using TagTreeEncoding = CodecFixture;

TEST_F(TagTreeEncoding, OneLeafThresholds) {
    {
        Writer w(ctx);
        uint32_t v = 0;
        TagTreeEncoder t;
        initializeTagTreeEncoder(ctx, &t, &v, 1, 1, &w.w);
        encodeEnoughIncrementally(ctx, &t, 0, 0, 0);
        EXPECT_EQ(w.bits().substr(0, 1), "1");
        freeTagTreeEncoder(ctx, &t);
    }
    Writer w(ctx);
    uint32_t v = 2;
    TagTreeEncoder t;
    initializeTagTreeEncoder(ctx, &t, &v, 1, 1, &w.w);
    encodeEnoughIncrementally(ctx, &t, 0, 0, 0);  // 0: above 0
    encodeEnoughIncrementally(ctx, &t, 2, 0, 0);  // continues from 1: 0 then 1
    encodeEnoughIncrementally(ctx, &t, 5, 0, 0);  // known: nothing more
    EXPECT_EQ(w.bits(), "00100000");
    freeTagTreeEncoder(ctx, &t);
}

// Two leaves side by side, first included in layer 0 and second in layer 1.
TEST_F(TagTreeEncoding, SharedRootAcrossLayers) {
    Writer w(ctx);
    uint32_t first[2] = {0, 1}, zbp[2] = {2, 0};
    TagTreeEncoder* inc = createEncCodeBlockInclusionTagTree(ctx, &w.w, first, 1, 2, 1);
    TagTreeEncoder* z = createEncZeroBitPlanesTagTree(ctx, &w.w, zbp, 1, 2, 1);
    ASSERT_EQ(inc->level_count, 2);
    encodeEnoughIncrementally(ctx, inc, OV_J2K_TAGTREE_INFINITY, 0, 0);  // root 0, leaf 0: 1 1
    encodeEnoughIncrementally(ctx, z, OV_J2K_TAGTREE_INFINITY, 0, 0);    // root 0 (1), leaf 2: 0 0 1
    encodeEnoughIncrementally(ctx, inc, 0, 0, 1);                       // leaf above 0: 0
    encodeEnoughIncrementally(ctx, inc, 1, 0, 1);                       // now 1: 1
    EXPECT_EQ(w.bits(), "11" "1001" "0" "1");
    destroyEncTagTree(ctx, &inc);
    destroyEncTagTree(ctx, &z);
    EXPECT_EQ(inc, nullptr);
}

// Random grids and values over several layers: the decoder's tree reader
// learns every first inclusion and zero bit-plane count the encoder wrote.
TEST_F(TagTreeEncoding, DecoderReadsWhatWasWritten) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = 1 + int(rng() % 9), cols = 1 + int(rng() % 11);
        const uint32_t layers = 1 + rng() % 6;
        std::vector<uint32_t> incl(size_t(rows * cols)), zbp(size_t(rows * cols));
        for (auto& v : incl) v = rng() % (layers + 1);  // `layers`: never included
        for (auto& v : zbp) v = rng() % 20;
        Writer w(ctx);
        TagTreeEncoder* ti = createEncCodeBlockInclusionTagTree(ctx, &w.w, incl.data(), 1, cols, rows);
        TagTreeEncoder* tz = createEncZeroBitPlanesTagTree(ctx, &w.w, zbp.data(), 1, cols, rows);
        for (uint32_t l = 0; l < layers; ++l)
            for (int i = 0; i < rows * cols; ++i) {
                if (incl[size_t(i)] < l) continue;
                if (incl[size_t(i)] == l) {
                    encodeEnoughIncrementally(ctx, ti, OV_J2K_TAGTREE_INFINITY, i / cols, i % cols);
                    encodeEnoughIncrementally(ctx, tz, OV_J2K_TAGTREE_INFINITY, i / cols, i % cols);
                } else {
                    encodeEnoughIncrementally(ctx, ti, l, i / cols, i % cols);
                }
            }
        writeBitStuffedPaddedByte(ctx, &w.w, w.w.last);
        std::vector<unsigned char> data(w.w.buffer, w.w.buffer + getBufferLength(&w.w));
        BufferReader r;
        initializeBufferReader(&r, data.data(), 0, data.data() + data.size());
        TagTreeDecoder* di = createDecCodeBlockInclusionTagTree(ctx, &r, nullptr, 1, cols, rows);
        TagTreeDecoder* dz = createDecZeroBitPlanesTagTree(ctx, &r, nullptr, 1, cols, rows);
        for (uint32_t l = 0; l < layers; ++l)
            for (int i = 0; i < rows * cols; ++i) {
                const uint32_t v = incl[size_t(i)];
                if (v < l) continue;
                const int64_t got = decodePartialIncrementally(ctx, di, l, 0, 0, 0, i / cols, i % cols, di->level_count - 1);
                if (v == l) {
                    ASSERT_EQ(got, int64_t(l)) << trial;
                    ASSERT_EQ(decodePartialIncrementally(ctx, dz, OV_J2K_TAGTREE_INFINITY, 0, 0, 0, i / cols, i % cols,
                                                         dz->level_count - 1),
                              int64_t(zbp[size_t(i)]))
                        << trial;
                } else {
                    ASSERT_GT(got, int64_t(l)) << trial;
                }
            }
        EXPECT_EQ(r.index, data.size()) << trial;
        for (TagTreeDecoder* d : {di, dz}) {
            freeTagTreeDecoder(ctx, d);
            SafeFreeInternal(ctx, d);
        }
        destroyEncTagTree(ctx, &ti);
        destroyEncTagTree(ctx, &tz);
    }
}

// A tree refreshed with new leaf values keeps what it has coded: the layer-
// at-a-time assembly replaces "not yet included" by the layer of inclusion.
TEST_F(TagTreeEncoding, RefreshKeepsTheCodingState) {
    Writer w(ctx);
    uint32_t v[4] = {0x01010101u, 0x01010101u, 0x01010101u, 0x01010101u};
    TagTreeEncoder* t = nullptr;
    updateEncCodeBlockInclusionTagTree(ctx, &t, &w.w, v, 1, 2, 2);
    ASSERT_NE(t, nullptr);
    encodeEnoughIncrementally(ctx, t, 0, 1, 1);  // root above 0: 0
    v[3] = 1;
    updateEncCodeBlockInclusionTagTree(ctx, &t, &w.w, v, 1, 2, 2);
    encodeEnoughIncrementally(ctx, t, OV_J2K_TAGTREE_INFINITY, 1, 1);  // root from 1: 1, leaf 1
    EXPECT_EQ(w.bits(), "0" "1" "1" "00000");
    destroyEncTagTree(ctx, &t);
}

using PacketHeaderEncoding = CodecFixture;

TEST_F(PacketHeaderEncoding, PassCountCodewords) {
    const std::pair<uint32_t, const char*> cases[] = {
        {1, "0"},          {2, "10"},         {3, "1100"}, {4, "1101"}, {5, "1110"}, {6, "111100000"}, {36, "111111110"},
        {37, "1111111110000000"}, {164, "1111111111111111"}};
    for (auto [n, want] : cases) {
        Writer w(ctx);
        write_pass_count(ctx, &w.w, n);
        EXPECT_EQ(w.bits().substr(0, std::string(want).size()), want) << n;
    }
    for (uint32_t n : {0u, 165u}) {
        Writer w(ctx);
        write_pass_count(ctx, &w.w, n);
        EXPECT_EQ(w.bits(), "") << n;
    }
}

// One band of one-code-block precincts, as the packet assembly prepares it.
struct OneBlockBand {
    uint8_t included = 1;
    uint32_t first = 0, zbp = 0;
    uint8_t lblock = 3;
    uint32_t seg_first = 0, seg_count = 1;
    std::vector<PacketSegment> segs;
    TagTreeEncoder* inc = nullptr;
    TagTreeEncoder* z = nullptr;
    EncoderBandView view(CodecContext* ctx, BufferWriter* w) {
        if (!inc) inc = createEncCodeBlockInclusionTagTree(ctx, w, &first, 0, 1, 1);
        if (!z) z = createEncZeroBitPlanesTagTree(ctx, w, &zbp, 0, 1, 1);
        EncoderBandView v{};
        v.across = v.down = 1;
        v.included = &included;
        v.first_inclusion = &first;
        v.lblock = &lblock;
        v.segment_first = &seg_first;
        seg_count = uint32_t(segs.size());
        v.segment_count = &seg_count;
        v.segments = segs.data();
        v.inclusion = inc;
        v.zero_bitplanes = z;
        return v;
    }
    void release(CodecContext* ctx) {
        destroyEncTagTree(ctx, &inc);
        destroyEncTagTree(ctx, &z);
    }
};

std::string header_bits(CodecContext* ctx, OneBlockBand& b, uint32_t layer, bool empty) {
    Writer w(ctx);
    EncoderBandView views[kBandSlots] = {};
    views[0] = b.view(ctx, &w.w);
    PacketHeaderEncoderContext hc;
    initializePacketHeaderEncoder(ctx, &hc, layer, empty, 1, views, &w.w);
    encodePacketHeader(ctx, &hc);
    return bit_string(w.w.buffer, getBufferLength(&w.w));
}

TEST_F(PacketHeaderEncoding, LblockGrowsForALongSegment) {
    OneBlockBand b;
    b.segs = {{8, 1}};  // 8 bytes need 4 bits; Lblock 3 gives 3
    // present, inclusion 1, zero bit-planes 1, one pass 0, Lblock +1 (1 0), length 1000
    EXPECT_EQ(header_bits(ctx, b, 0, false), "1110" "10" "1000" "000000");
    EXPECT_EQ(b.lblock, 4);
    // The next layer: included before (1), one pass, Lblock stays (0), 4 bits.
    b.segs = {{5, 1}};
    EXPECT_EQ(header_bits(ctx, b, 1, false), "11" "0" "0" "0101");
    // A layer it adds nothing to: 0 after the present bit.
    b.included = 0;
    EXPECT_EQ(header_bits(ctx, b, 2, false), "10000000");
    b.release(ctx);
}

TEST_F(PacketHeaderEncoding, EmptyPacketIsOneZeroByte) {
    OneBlockBand b;
    EXPECT_EQ(header_bits(ctx, b, 0, true), "00000000");
    b.release(ctx);
}

}  // namespace
