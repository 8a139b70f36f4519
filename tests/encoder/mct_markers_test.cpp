// The CBD and MCC writers: their exact bytes, and what our parser reads back from a main header
// that carries them.
#include <vector>

#include "bytestream.h"
#include "decoder/j2k_stream_util.h"
#include "decoder/parse_harness.h"
#include "mct_markers.h"
#include "test_util.h"

namespace {

using j2ktest::Bytes;
using j2ktest::put16;

struct Written {
    uint32_t status = 0;
    Bytes bytes;
};

template <class Write>
Written write(CodecContext* ctx, Write w) {
    ByteStream s;
    bytestream_init(ctx, &s);
    Written out;
    out.status = status_of([&] { w(&s); });
    out.bytes.assign(s.data, s.data + bytestream_length(&s));
    bytestream_free_output_buffer(ctx, &s);
    return out;
}

// SOC, a SIZ with Rsiz 0x8100 and n components of `ssiz`, COD (5/3, no levels), QCD, the
// segments given, then one empty tile-part and EOC.
Bytes codestream(uint32_t n, uint8_t ssiz, const Bytes& segments) {
    Bytes b = {0xFF, 0x4F, 0xFF, 0x51};
    put16(b, 38 + 3 * n);
    put16(b, 0x8100);
    for (uint32_t v : {8u, 8u, 0u, 0u, 8u, 8u, 0u, 0u}) put16(b, 0), put16(b, v);
    put16(b, n);
    for (uint32_t c = 0; c < n; ++c) b.insert(b.end(), {ssiz, 1, 1});
    b.insert(b.end(), {0xFF, 0x52, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x04, 0x04, 0x00, 0x01});
    b.insert(b.end(), {0xFF, 0x5C, 0x00, 0x04, 0x40, 0x48});
    b.insert(b.end(), segments.begin(), segments.end());
    b.insert(b.end(), {0xFF, 0x90, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x01, 0xFF, 0x93});
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

struct ReadBack {
    uint32_t status = 0;
    uint32_t group_size = 0;
    int32_t groups = 0;
    std::vector<uint8_t> levels;
    std::vector<uint8_t> coded_depths;
    uint8_t mct_kind = 0;
};

ReadBack read_back(CodecContext* ctx, const Bytes& b) {
    CodingParams p;
    j2ktest::default_params(&p, OV_J2K_PARSE_HEADER_INFO);
    ReadBack r;
    r.status = status_of([&] { parse_j2k_file(ctx, b.data(), b.size(), &p, &p.layer_count); });
    r.group_size = p.mct_group_size;
    r.groups = p.mct_group_count;
    r.mct_kind = p.mct_kind;
    for (int32_t i = 0; p.mct_levels && i < p.mct_group_count; ++i) r.levels.push_back(p.mct_levels[i]);
    for (uint32_t c = 0; p.components && c < p.component_count; ++c)
        r.coded_depths.push_back(p.components[c].coded_depth);
    EXPECT_EQ(status_of([&] {
                  free_marker_records(ctx, &p);
                  params_destroy(ctx, &p);
              }),
              0u);
    return r;
}

using MctMarkers = CodecFixture;

TEST_F(MctMarkers, ExactBytes) {
    EXPECT_EQ(write(ctx, [](ByteStream* s) { write_CBD_marker(s, 5, 0x87); }).bytes,
              (Bytes{0xFF, 0x78, 0x00, 0x05, 0x80, 0x05, 0x87}));
    // Five components in collections of 3 and 2: L = 2 (6 * 2 + 5) + 9 = 43.
    const uint8_t levels[2] = {2, 1};
    const Bytes mcc = write(ctx, [&](ByteStream* s) { write_MCC_marker(s, 5, levels, 3, OV_J2K_WAVELET_5_3); }).bytes;
    const Bytes want = {0xFF, 0x75, 0x00, 43, 0, 0, 0, 0, 0, 0x00, 0x02,
                        3, 0x00, 3, 0, 1, 2, 0x00, 3, 0, 1, 2, 2, 0, 1, 0, 0, 0, 0,
                        3, 0x00, 2, 3, 4, 0x00, 2, 3, 4, 1, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(mcc, want);
    EXPECT_EQ(mcc.size(), 2u + 43u);
}

// Written segments parse back to the collection size, count and levels, and the CBD depth.
TEST_F(MctMarkers, ParseBack) {
    struct Case {
        uint32_t N, G;
        uint8_t wavelet;
    };
    for (const Case& k : {Case{5, 3, 1}, Case{8, 8, 0}, Case{10, 4, 1}, Case{1, 1, 1}, Case{300, 64, 1},
                          Case{300, 300, 0}, Case{257, 256, 1}}) {
        SCOPED_TRACE(std::to_string(k.N) + " in " + std::to_string(k.G));
        const uint32_t Q = (k.N + k.G - 1) / k.G;
        std::vector<uint8_t> levels(Q);
        for (uint32_t i = 0; i < Q; ++i) levels[i] = uint8_t(1 + i % 3);
        const Written cbd = write(ctx, [&](ByteStream* s) { write_CBD_marker(s, k.N, 0x07); });
        const Written mcc = write(ctx, [&](ByteStream* s) { write_MCC_marker(s, k.N, levels.data(), k.G, k.wavelet); });
        ASSERT_EQ(mcc.status, 0u);
        // 16-bit indices above 256 components, with 0x8000 in the counts.
        const uint32_t L = (uint32_t(mcc.bytes[2]) << 8) | mcc.bytes[3];
        EXPECT_EQ(L + 2, mcc.bytes.size());
        EXPECT_EQ(L, k.N > 256 ? 4 * (3 * Q + k.N) + 9 : 2 * (6 * Q + k.N) + 9);
        EXPECT_EQ(mcc.bytes[12] & 0x80, k.N > 256 ? 0x80 : 0);
        Bytes segs = cbd.bytes;
        segs.insert(segs.end(), mcc.bytes.begin(), mcc.bytes.end());
        const ReadBack r = read_back(ctx, codestream(k.N, 11, segs));
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.mct_kind, OV_J2K_MCT_WAVELET);
        EXPECT_EQ(r.group_size, std::min(k.G, k.N));
        EXPECT_EQ(r.groups, int32_t(Q));
        EXPECT_EQ(r.levels, levels);
        EXPECT_EQ(r.coded_depths, std::vector<uint8_t>(k.N, 8));  // SIZ said 12 bits
    }
}

// A segment its 16-bit length cannot hold, and impossible arguments, write nothing.
TEST_F(MctMarkers, RefusedArguments) {
    std::vector<uint8_t> levels(16384, 1);
    const uint32_t UNS = OV_J2K_ERR_UNSUPPORTED_FEATURE;
    for (auto [N, G] : {std::pair<uint32_t, uint32_t>{16384, 16384}, {16000, 1}, {0, 1}, {5, 0}, {0x8000, 0x8000}}) {
        const Written w = write(ctx, [&](ByteStream* s) { write_MCC_marker(s, N, levels.data(), G, 1); });
        EXPECT_EQ(w.status, UNS) << N << " " << G;
        EXPECT_TRUE(w.bytes.empty());
    }
    // The largest that fits: 4 (3 + N) + 9 <= 65535.
    EXPECT_EQ(write(ctx, [&](ByteStream* s) { write_MCC_marker(s, 16378, levels.data(), 16378, 1); }).status, 0u);
    EXPECT_EQ(write(ctx, [&](ByteStream* s) { write_MCC_marker(s, 5, nullptr, 2, 1); }).status, UNS);
    EXPECT_EQ(write(ctx, [&](ByteStream* s) { write_CBD_marker(s, 0x8000, 7); }).status, UNS);
}

}  // namespace
