// Packet headers, tag trees and packet bodies on small hand-made precincts,
// against bit strings written here from the standard's syntax.
#include <cstring>
#include <random>
#include <vector>

#include "my_utils.h"
#include "packets_dec.h"
#include "params.h"
#include "read_headers2.h"
#include "tagtreedecoder.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Packet-header bit writer with the 0xFF stuffing rule: after a 0xFF byte the
// next byte carries seven bits.
struct Bits {
    Bytes out;
    uint32_t cur = 0;
    int n = 0;
    bool after_ff = false;
    void put(int bit) {
        cur = (cur << 1) | (bit & 1);
        if (++n == (after_ff ? 7 : 8)) flush();
    }
    void put(uint64_t v, int bits) {
        for (int i = bits - 1; i >= 0; --i) put(static_cast<int>((v >> i) & 1));
    }
    void flush() {
        out.push_back(static_cast<unsigned char>(cur));
        after_ff = cur == 0xFF;
        cur = 0;
        n = 0;
    }
    // The header ends on a byte boundary; a final 0xFF is followed by a 0 byte.
    Bytes finish() {
        if (n) {
            cur <<= (after_ff ? 7 : 8) - n;
            flush();
        }
        if (after_ff) flush();
        return out;
    }
};

// Pass-count codeword (ISO/IEC 15444-1 Table B.4).
void put_passes(Bits& b, uint32_t n) {
    if (n == 1) b.put(0, 1);
    else if (n == 2) b.put(2, 2);
    else if (n <= 5) b.put(0xC | (n - 3), 4);
    else if (n <= 36) b.put((0xF << 5) | (n - 6), 9);
    else b.put((0x1FFu << 7) | (n - 37), 16);
}

// Tag-tree encoder written from B.10.2, independent of the decoder.
struct TagTreeModel {
    int rows, cols;
    std::vector<int> h, w;  // root first
    std::vector<std::vector<uint32_t>> value, low;
    std::vector<std::vector<bool>> known;
    TagTreeModel(int r, int c, const std::vector<uint32_t>& leaves) : rows(r), cols(c) {
        std::vector<int> hh{r}, ww{c};
        while (hh.back() > 1 || ww.back() > 1) {
            hh.push_back((hh.back() + 1) / 2);
            ww.push_back((ww.back() + 1) / 2);
        }
        h.assign(hh.rbegin(), hh.rend());
        w.assign(ww.rbegin(), ww.rend());
        size_t L = h.size();
        value.resize(L);
        low.resize(L);
        known.resize(L);
        for (size_t k = 0; k < L; ++k) {
            value[k].assign(size_t(h[k] * w[k]), UINT32_MAX);
            low[k].assign(size_t(h[k] * w[k]), 0);
            known[k].assign(size_t(h[k] * w[k]), false);
        }
        value[L - 1] = leaves;
        for (size_t k = L - 1; k > 0; --k)  // a parent holds the smallest value below it
            for (int i = 0; i < h[k]; ++i)
                for (int j = 0; j < w[k]; ++j) {
                    uint32_t& p = value[k - 1][size_t((i / 2) * w[k - 1] + j / 2)];
                    p = std::min(p, value[k][size_t(i * w[k] + j)]);
                }
    }
    int levels() const { return static_cast<int>(h.size()); }
    void encode(Bits& b, int row, int col, uint32_t t) {
        uint32_t parent = 0;
        for (int k = 0; k < levels(); ++k) {
            int s = levels() - 1 - k;
            size_t i = size_t((row >> s) * w[k] + (col >> s));
            if (low[k][i] < parent) low[k][i] = parent;
            if (!known[k][i]) {
                while (low[k][i] <= t) {
                    if (low[k][i] == value[k][i]) {
                        b.put(1);
                        known[k][i] = true;
                        break;
                    }
                    b.put(0);
                    ++low[k][i];
                }
            }
            if (!known[k][i]) return;  // value above t: nothing more on this path
            parent = value[k][i];
        }
    }
};

TEST(TagTreeDecoder, LevelCounts) {
    int32_t levels = 0;
    EXPECT_EQ(tag_tree_node_count(2, 3, &levels), 6u + 2u + 1u);  // 3 x 2 leaves: 3 levels
    EXPECT_EQ(levels, 3);
    EXPECT_EQ(tag_tree_node_count(1, 1, &levels), 1u);
    EXPECT_EQ(levels, 1);
    EXPECT_EQ(tag_tree_node_count(0, 5, &levels), 0u);
    EXPECT_EQ(levels, 0);
    tag_tree_node_count(8193, 1, &levels);
    EXPECT_EQ(levels, 15);
}

using TagTreeRoundTrip = CodecFixture;

// Inclusion coding over layers and zero bit-planes in one go, for random grids
// and values: the decoder learns exactly what the model encoded, bit for bit.
TEST_F(TagTreeRoundTrip, MatchesTheModelOverLayers) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        int rows = 1 + int(rng() % 7), cols = 1 + int(rng() % 9);
        std::vector<uint32_t> incl(size_t(rows * cols)), zbp(size_t(rows * cols));
        for (auto& v : incl) v = rng() % 5;
        for (auto& v : zbp) v = rng() % 12;
        TagTreeModel mi(rows, cols, incl), mz(rows, cols, zbp);
        Bits bits;
        const uint32_t layers = 6;
        for (uint32_t l = 0; l < layers; ++l)
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) {
                    if (incl[size_t(i * cols + j)] < l) continue;  // included earlier
                    mi.encode(bits, i, j, l);
                    if (incl[size_t(i * cols + j)] == l) mz.encode(bits, i, j, 0x7FFFFFFF);
                }
        Bytes data = bits.finish();
        BufferReader r;
        initializeBufferReader(&r, data.data(), 0, data.data() + data.size());
        TagTreeDecoder* ti = createDecCodeBlockInclusionTagTree(ctx, &r, nullptr, 1, cols, rows);
        TagTreeDecoder* tz = createDecZeroBitPlanesTagTree(ctx, &r, nullptr, 1, cols, rows);
        ASSERT_EQ(ti->level_count, mi.levels());
        for (uint32_t l = 0; l < layers; ++l)
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) {
                    uint32_t v = incl[size_t(i * cols + j)];
                    if (v < l) continue;
                    int64_t got = decodePartialIncrementally(ctx, ti, l, 0, 0, 0, i, j, ti->level_count - 1);
                    if (v == l) {
                        ASSERT_EQ(got, int64_t(l)) << trial;
                        EXPECT_EQ(decodePartialIncrementally(ctx, tz, 0x7FFFFFFF, 0, 0, 0, i, j, tz->level_count - 1),
                                  int64_t(zbp[size_t(i * cols + j)]));
                        // Known now: asking again reads nothing.
                        EXPECT_EQ(decodePartialIncrementally(ctx, ti, l, 0, 0, 0, i, j, ti->level_count - 1), -1);
                    } else {
                        ASSERT_GT(got, int64_t(l)) << trial;
                    }
                }
        EXPECT_EQ(r.index, data.size()) << trial;
        freeTagTreeDecoder(ctx, ti);
        freeTagTreeDecoder(ctx, tz);
        SafeFreeInternal(ctx, ti);
        SafeFreeInternal(ctx, tz);
    }
}

// A leaf whose value is 2 is absent at layers 0 and 1 and included at layer 2;
// data that runs out inside the tree reads as "not included".
TEST_F(TagTreeRoundTrip, ValueTwoAndDataRunningOut) {
    TagTreeModel m(1, 1, {2});
    Bits bits;
    for (uint32_t l = 0; l < 3; ++l) m.encode(bits, 0, 0, l);
    Bytes data = bits.finish();  // 0 0 1
    BufferReader r;
    initializeBufferReader(&r, data.data(), 0, data.data() + data.size());
    TagTreeDecoder t;
    initializeTagTreeDecoder(ctx, &t, nullptr, 1, 1, &r);
    EXPECT_GT(decodePartialIncrementally(ctx, &t, 0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_GT(decodePartialIncrementally(ctx, &t, 1, 0, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(decodePartialIncrementally(ctx, &t, 2, 0, 0, 0, 0, 0, 0), 2);
    freeTagTreeDecoder(ctx, &t);

    BufferReader empty;
    initializeBufferReader(&empty, data.data(), 0, data.data());
    initializeTagTreeDecoder(ctx, &t, nullptr, 3, 2, &empty);
    EXPECT_EQ(decodePartialIncrementally(ctx, &t, 0x7FFFFFFF, 0, 0, 0, 2, 1, t.level_count - 1), OV_J2K_TAGTREE_INFINITY);
    freeTagTreeDecoder(ctx, &t);
}

// Bypass segment splitting against a model that labels every pass with its
// codeword: the first ten passes share one, then per bit-plane the two raw
// passes share one and the cleanup pass has its own.
TEST(BypassSegments, MatchCodewordRuns) {
    auto codeword = [](uint32_t i) { return i < 10 ? 0u : 1 + 2 * ((i - 10) / 3) + ((i - 10) % 3 == 2); };
    for (uint32_t old = 0; old < 40; ++old)
        for (uint32_t n = 1; n <= 40; ++n) {
            std::vector<uint32_t> want;
            for (uint32_t i = old; i < old + n; ++i) {
                if (i == old || codeword(i) != codeword(i - 1))
                    want.push_back(1);
                else
                    ++want.back();
            }
            uint32_t out[200];
            uint32_t k = bypass_segments(old, n, out);
            ASSERT_EQ(std::vector<uint32_t>(out, out + k), want) << "old " << old << " n " << n;
        }
    uint32_t out[8];
    ASSERT_EQ(bypass_segments(8, 6, out), 4u);  // passes 8-9, then 10-11, 12, 13
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{2, 2, 1, 1}));
    ASSERT_EQ(bypass_segments(11, 1, out), 1u);
}

// One precinct of one LL band with a grid of code-blocks, as the tile set-up
// would leave it, and the packet state over it.
struct MiniTile {
    CodecContext* ctx;
    CodingParams p;
    Subband bands[2];
    SubbandPrecinct precinct;
    std::vector<CodeBlock> cbs;
    std::vector<CodeBlock*> ptrs;
    int32_t nprec_row[1] = {1};
    int32_t* nprec[1] = {nprec_row};
    uint16_t layers;
    PacketHeaderDecoderState* st = nullptr;

    MiniTile(CodecContext* c, uint32_t across, uint32_t down, uint16_t nlayers, uint8_t mode, uint32_t mb,
             bool tolerant = false)
        : ctx(c), layers(nlayers) {
        std::memset(&p, 0, sizeof(p));
        params_init_marker_stacks(&p);
        p.error_handling = tolerant ? OV_J2K_ERRORS_TOLERANT : OV_J2K_ERRORS_STRICT;
        p.layer_count = nlayers;
        p.component_count = 1;
        p.components = tracked_new_array<TileComponent>(ctx, 1);
        TileComponent& tc = p.components[0];
        tc.wavelet = OV_J2K_WAVELET_9_7;
        tc.depth = 8;
        tc.termall = mode == SEGMENT_MODE_TERMALL;
        tc.bypass = mode == SEGMENT_MODE_BYPASS;
        std::memset(bands, 0, sizeof(bands));
        bands[0].next = &bands[1];
        bands[0].orientation = -1;
        bands[1].previous = &bands[0];
        bands[1].orientation = OV_J2K_BAND_LL;
        bands[1].prec_count = 1;
        bands[1].precincts = &precinct;
        tc.subbands = &bands[0];
        cbs.resize(size_t(across) * down);
        for (CodeBlock& cb : cbs) {
            std::memset(&cb, 0, sizeof(cb));
            cb.Mb = mb;
            ptrs.push_back(&cb);
        }
        precinct.cb_across = across;
        precinct.cb_down = down;
        precinct.cb_count = static_cast<int32_t>(cbs.size());
        precinct.codeblocks = ptrs.data();
        precinct.cb_capacity = static_cast<uint32_t>(cbs.size());
        st = packet_header_decoder_init(ctx, &p, &layers, nprec);
    }
    ~MiniTile() {
        packet_header_decoder_destroy(ctx, &p, st, 0);
        for (CodeBlock& cb : cbs) {
            if (cb.layers) TryFreeInternal(ctx, cb.layers);
            if (cb.passes) TryFreeInternal(ctx, cb.passes);
        }
        TryFreeInternal(ctx, p.components);
    }
    // Header then body of one packet of layer l at `pos` in `data`.
    uint32_t packet(const Bytes& data, uint32_t l, uint64_t* pos, int skip = 0, int eph = 0) {
        return status_of([&] {
            packet_header_decoder_decode_header(ctx, st, &p, data.data(), data.size(), pos, &layers, l, 1, 0, 0, 0,
                                                eph);
            if (!st->damaged)
                packet_header_decoder_decode_data(ctx, st, &p, data.data(), data.size(), pos, &layers, l, 1, 0, 0, 0,
                                                  &bands[1], nullptr, nullptr, nullptr, skip);
        });
    }
};

// Header bits of one code-block at its first inclusion in layer 0 (one-leaf
// trees): included, `zbp` zero bit-planes, `n` passes, Lblock raised by
// `lblock_up`, then the segment lengths.
void first_inclusion(Bits& b, uint32_t zbp, uint32_t n, uint32_t lblock_up, const std::vector<std::pair<uint32_t, int>>& lengths) {
    b.put(1);  // inclusion tree: value 0 at threshold 0
    for (uint32_t i = 0; i < zbp; ++i) b.put(0);
    b.put(1);
    put_passes(b, n);
    for (uint32_t i = 0; i < lblock_up; ++i) b.put(1);
    b.put(0);
    for (auto [len, bits] : lengths) b.put(len, bits);
}

using PacketBodies = CodecFixture;

TEST_F(PacketBodies, EmptyPacketTakesOneByte) {
    MiniTile t(ctx, 1, 1, 2, SEGMENT_MODE_NORMAL, 10);
    Bytes data = {0x00, 0x5A, 0x5A};
    uint64_t pos = 0;
    ASSERT_EQ(t.packet(data, 0, &pos), 0u);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(t.cbs[0].layers, nullptr);  // no code-block included: no layer records
}

// Every pass-count codeword, with raised Lblock, and the body bytes that follow.
TEST_F(PacketBodies, PassCountsAndSegmentLengths) {
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 6u, 36u, 37u, 100u, 164u}) {
        MiniTile t(ctx, 1, 1, 1, SEGMENT_MODE_NORMAL, 60);
        Bits b;
        b.put(1);
        first_inclusion(b, 3, n, 2, {{9, 5 + log2floor(n)}});
        Bytes data = b.finish();
        size_t header = data.size();
        data.insert(data.end(), 9, 0x11);
        data.push_back(0x22);
        uint64_t pos = 0;
        ASSERT_EQ(t.packet(data, 0, &pos), 0u) << n;
        EXPECT_EQ(t.cbs[0].layers[0].passes, n);
        EXPECT_EQ(t.cbs[0].layers[0].bytes, 9u);
        EXPECT_EQ(t.cbs[0].zero_bitplanes, 3);
        EXPECT_EQ(t.cbs[0].layers[0].data, data.data() + header);
        EXPECT_EQ(pos, header + 9);
    }
}

// Termination on each pass: one length per pass into pass records 1, 2, ...
// (record 0 is the start point), over two layers.
TEST_F(PacketBodies, TermallFillsPassRecordsAfterEarlierLayers) {
    MiniTile t(ctx, 1, 1, 2, SEGMENT_MODE_TERMALL, 4);
    Bits b;
    b.put(1);
    first_inclusion(b, 1, 3, 0, {{2, 3}, {3, 3}, {4, 3}});
    Bytes data = b.finish();
    data.insert(data.end(), 9, 0xAA);
    Bits b2;
    b2.put(1);
    b2.put(1);  // included again
    put_passes(b2, 2);
    b2.put(0);  // Lblock stays 3
    b2.put(5, 3);
    b2.put(1, 3);
    Bytes second = b2.finish();
    uint64_t pos = 0;
    ASSERT_EQ(t.packet(data, 0, &pos), 0u);
    size_t at = data.size();
    data.insert(data.end(), second.begin(), second.end());
    data.insert(data.end(), 6, 0xBB);
    pos = at;
    ASSERT_EQ(t.packet(data, 1, &pos), 0u);
    const CodeBlock& cb = t.cbs[0];
    ASSERT_EQ(cb.pass_count, int32_t(3 * 4 - 1));  // every pass up to 3 Mb - 2, and record 0
    EXPECT_EQ(cb.layers[0].bytes, 9u);
    EXPECT_EQ(cb.layers[1].bytes, 6u);
    EXPECT_EQ(cb.layers[1].passes, 2u);
    const int32_t want[] = {0, 2, 3, 4, 5, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cb.passes[i].bytes, want[i]) << i;
}

// A code-block first included in layer 1 of 60,000 (termination on each pass): its layer
// records start at layer 1 and are few, and its pass records count on from that layer's passes.
TEST_F(PacketBodies, LayerRecordsStartAtTheFirstInclusion) {
    MiniTile t(ctx, 1, 1, 60000, SEGMENT_MODE_TERMALL, 4);
    Bits b0;
    b0.put(1);
    b0.put(0);  // not included yet
    Bits b1;
    b1.put(1);
    first_inclusion(b1, 0, 2, 0, {{2, 3}, {3, 3}});
    Bits b2;
    b2.put(1);
    b2.put(1);  // included again
    put_passes(b2, 1);
    b2.put(0);
    b2.put(4, 3);
    Bytes data = b0.finish();
    std::vector<size_t> starts;
    for (Bits* b : {&b1, &b2}) {
        starts.push_back(data.size());
        Bytes h = b->finish();
        data.insert(data.end(), h.begin(), h.end());
        data.insert(data.end(), b == &b1 ? 5 : 4, 0x77);
    }
    uint64_t pos = 0;
    ASSERT_EQ(t.packet(data, 0, &pos), 0u);
    EXPECT_EQ(t.cbs[0].layers, nullptr);
    for (uint32_t l = 1; l <= 2; ++l) {
        pos = starts[l - 1];
        ASSERT_EQ(t.packet(data, l, &pos), 0u) << l;
    }
    const CodeBlock& cb = t.cbs[0];
    EXPECT_EQ(cb.layer_first, 1u);
    EXPECT_LE(cb.layer_entries, 8u);
    ASSERT_GE(cb.layer_entries, 2u);
    EXPECT_EQ(cb.layers[0].passes, 2u);
    EXPECT_EQ(cb.layers[0].bytes, 5u);
    EXPECT_EQ(cb.layers[1].passes, 1u);
    EXPECT_EQ(cb.layers[1].bytes, 4u);
    const int32_t want[] = {0, 2, 3, 4};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cb.passes[i].bytes, want[i]) << i;
}

// Bypass: 12 passes in layer 0 (segments of 10 and 2 passes) and one pass in
// layer 1 fill pass records 1, 2 and 13.
TEST_F(PacketBodies, BypassRecordsFollowPassCounts) {
    MiniTile t(ctx, 1, 1, 2, SEGMENT_MODE_BYPASS, 8);
    Bits b;
    b.put(1);
    first_inclusion(b, 0, 12, 0, {{7, 3 + 3}, {3, 3 + 1}});
    Bytes data = b.finish();
    data.insert(data.end(), 10, 0x33);
    uint64_t pos = 0;
    ASSERT_EQ(t.packet(data, 0, &pos), 0u);
    Bits b2;
    b2.put(1);
    b2.put(1);
    put_passes(b2, 1);
    b2.put(0);
    b2.put(4, 3);
    size_t at = data.size();
    Bytes second = b2.finish();
    data.insert(data.end(), second.begin(), second.end());
    data.insert(data.end(), 4, 0x44);
    pos = at;
    ASSERT_EQ(t.packet(data, 1, &pos), 0u);
    const CodeBlock& cb = t.cbs[0];
    EXPECT_EQ(cb.passes[1].bytes, 7);
    EXPECT_EQ(cb.passes[1].segment_passes, 10u);
    EXPECT_EQ(cb.passes[2].bytes, 3);
    EXPECT_EQ(cb.passes[2].segment_passes, 2u);
    for (int i = 3; i < 13; ++i) EXPECT_EQ(cb.passes[i].segment_passes, 0u) << i;
    EXPECT_EQ(cb.passes[13].bytes, 4);
    EXPECT_EQ(cb.passes[13].segment_passes, 1u);
}

// A packet cut inside the second of three one-pass segments: tolerant mode keeps
// the first pass and its length and reports damage; strict mode fails with 18
// after its diagnostic line.
TEST_F(PacketBodies, TruncatedTermallSegments) {
    Bits b;
    b.put(1);
    first_inclusion(b, 0, 3, 0, {{4, 3}, {5, 3}, {6, 3}});
    Bytes data = b.finish();
    const size_t header = data.size();
    data.insert(data.end(), 7, 0x55);  // 4 + 3 of 5
    {
        MiniTile t(ctx, 1, 1, 1, SEGMENT_MODE_TERMALL, 6, true);
        uint64_t pos = 0;
        ASSERT_EQ(t.packet(data, 0, &pos), 0u);
        EXPECT_EQ(t.cbs[0].layers[0].passes, 1u);
        EXPECT_EQ(t.cbs[0].layers[0].bytes, 4u);
        EXPECT_EQ(t.cbs[0].passes[1].bytes, 4);
        EXPECT_EQ(t.p.decoder_status, OV_J2K_DECODER_DATA_DAMAGED);
        EXPECT_EQ(pos, data.size());
    }
    MiniTile t(ctx, 1, 1, 1, SEGMENT_MODE_TERMALL, 6);
    uint64_t pos = 0;
    // The diagnostic goes to the error stream; standard output stays the host program's.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(t.packet(data, 0, &pos), uint32_t(OV_J2K_ERR_DATA_PAST_END));
    std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(line, "error " + std::to_string(header) + " 4 5 7\n");
}

// A skipped packet only moves past its segments and leaves empty contributions.
TEST_F(PacketBodies, SkipMovesBySegmentLengths) {
    MiniTile t(ctx, 2, 1, 1, SEGMENT_MODE_TERMALL, 6);
    Bits b;
    b.put(1);
    // Leaves 0 and 1 share the root: root 0, then leaf 0 = 0.
    b.put(1);
    b.put(1);
    b.put(1);  // zero bit-planes 0 (root, leaf)
    b.put(1);
    put_passes(b, 2);
    b.put(0);
    b.put(3, 3);
    b.put(4, 3);
    b.put(1);  // leaf 1 included (root known)
    b.put(1);  // its zero bit-planes
    put_passes(b, 1);
    b.put(0);
    b.put(6, 3);
    Bytes data = b.finish();
    size_t header = data.size();
    data.insert(data.end(), 13, 0x66);
    uint64_t pos = 0;
    ASSERT_EQ(t.packet(data, 0, &pos, 1), 0u);
    EXPECT_EQ(pos, header + 13);
    EXPECT_EQ(t.cbs[0].layers, nullptr);  // nothing attached: no layer records
    EXPECT_EQ(t.cbs[1].layers, nullptr);
    EXPECT_EQ(t.cbs[0].passes, nullptr);
}

// Headers asking for more passes than a code-block holds, or a segment length
// wider than 32 bits, are damage: 24 in strict mode, status 1 in tolerant mode.
TEST_F(PacketBodies, OutOfBoundHeadersAreDamage) {
    const uint32_t mb = 3;  // at most 3 * 3 - 2 = 7 passes
    for (bool tolerant : {false, true}) {
        {
            MiniTile t(ctx, 1, 1, 1, SEGMENT_MODE_TERMALL, mb, tolerant);
            Bits b;
            b.put(1);
            std::vector<std::pair<uint32_t, int>> lens(8, {1, 3});
            first_inclusion(b, 0, 8, 0, lens);
            Bytes data = b.finish();
            data.insert(data.end(), 8, 0);
            uint64_t pos = 0;
            uint32_t st = t.packet(data, 0, &pos);
            EXPECT_EQ(st, tolerant ? 0u : uint32_t(OV_J2K_ERR_SYNTAX));
            if (tolerant) {
                EXPECT_TRUE(t.st->damaged);
                EXPECT_EQ(t.p.decoder_status, OV_J2K_DECODER_DATA_DAMAGED);
            }
        }
        {
            MiniTile t(ctx, 1, 1, 1, SEGMENT_MODE_TERMALL, mb, tolerant);
            Bits b;
            b.put(1);
            std::vector<std::pair<uint32_t, int>> lens(7, {1, 3});
            first_inclusion(b, 0, 7, 0, lens);  // exactly the most it holds
            Bytes data = b.finish();
            data.insert(data.end(), 7, 0);
            uint64_t pos = 0;
            EXPECT_EQ(t.packet(data, 0, &pos), 0u);
            EXPECT_EQ(t.cbs[0].passes[7].bytes, 1);
        }
        {
            MiniTile t(ctx, 1, 1, 1, SEGMENT_MODE_NORMAL, 20, tolerant);
            Bits b;
            b.put(1);
            first_inclusion(b, 0, 1, 30, {});  // Lblock 33
            b.put(0, 33);
            Bytes data = b.finish();
            uint64_t pos = 0;
            EXPECT_EQ(t.packet(data, 0, &pos), tolerant ? 0u : uint32_t(OV_J2K_ERR_SYNTAX));
        }
    }
}

// EPH: two other bytes fail in both modes; the data ending first is damage.
TEST_F(PacketBodies, EndOfPacketHeaderMarker) {
    for (bool tolerant : {false, true}) {
        MiniTile t(ctx, 1, 1, 1, SEGMENT_MODE_NORMAL, 10, tolerant);
        Bytes wrong = {0x00, 0xFF, 0x91};
        uint64_t pos = 0;
        EXPECT_EQ(t.packet(wrong, 0, &pos, 0, 1), uint32_t(OV_J2K_ERR_SYNTAX));
        Bytes right = {0x00, 0xFF, 0x92, 0x00};
        pos = 0;
        EXPECT_EQ(t.packet(right, 0, &pos, 0, 1), 0u);
        EXPECT_EQ(pos, 3u);
        Bytes shorter = {0x00, 0xFF};
        pos = 0;
        EXPECT_EQ(t.packet(shorter, 0, &pos, 0, 1), tolerant ? 0u : uint32_t(OV_J2K_ERR_SYNTAX));
    }
}

}  // namespace
