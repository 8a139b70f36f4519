// Marker segment writers: exact bytes, and the smallest COD/COC and QCD/QCC sets of the
// main header and of a tile, read back by our codestream parser.
#include "decoder/parse_harness.h"
#include "encoder/synthetic_stream.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct StreamScope {
    CodecContext* ctx;
    ByteStream s;
    explicit StreamScope(CodecContext* c) : ctx(c) { bytestream_init(ctx, &s); }
    ~StreamScope() { bytestream_free_output_buffer(ctx, &s); }
    Bytes bytes() const { return Bytes(s.data, s.data + bytestream_length(&s)); }
};

CodingStyleRecord cod_frame(uint8_t levels, uint8_t pp = 15) {
    CodingStyleRecord f{};
    f.header.component = -1;
    f.levels = levels;
    f.layers = 1;
    f.xcb = f.ycb = 6;
    f.wavelet = OV_J2K_WAVELET_9_7;
    f.color_transform = 1;
    for (auto& v : f.ppx) v = pp;
    for (auto& v : f.ppy) v = pp;
    return f;
}

TEST_F(CodecFixture, CodingStyleBytes) {
    {
        StreamScope w(ctx);
        CodingStyleRecord f = cod_frame(5);
        write_COD_marker(&w.s, &f);
        EXPECT_EQ(w.bytes(), (Bytes{0xFF, 0x52, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x01, 0x05, 0x04, 0x04, 0x00, 0x00}));
    }
    {
        StreamScope w(ctx);
        CodingStyleRecord f = cod_frame(5, 8);
        f.sop = f.eph = 1;
        f.bypass = f.segsym = 1;
        write_COD_marker(&w.s, &f);
        Bytes want{0xFF, 0x52, 0x00, 0x12, 0x07, 0x00, 0x00, 0x01, 0x01, 0x05, 0x04, 0x04, 0x21, 0x00};
        want.insert(want.end(), 6, 0x88);
        EXPECT_EQ(w.bytes(), want);
    }
    {
        // Two-byte component indices from 257 components on.
        StreamScope w(ctx);
        CodingStyleRecord f = cod_frame(2);
        f.header.component = 299;
        write_COC_marker(&w.s, &f, 300);
        write_RGN_marker(&w.s, 7, 300, 299);
        EXPECT_EQ(w.bytes(), (Bytes{0xFF, 0x53, 0x00, 0x0A, 0x01, 0x2B, 0x00, 0x02, 0x04, 0x04, 0x00, 0x00,
                                    0xFF, 0x5E, 0x00, 0x06, 0x01, 0x2B, 0x00, 0x07}));
    }
}

TEST_F(CodecFixture, QuantisationBytes) {
    StreamScope w(ctx);
    alignas(QuantRecord) unsigned char block[sizeof(QuantRecord) + 4 * sizeof(uint16_t)] = {};
    auto* q = reinterpret_cast<QuantRecord*>(block);
    q->header.component = -1;
    q->style = OV_J2K_QUANT_DERIVED;
    q->guard_bits = 2;
    q->value_count = 1;
    q->exponents = reinterpret_cast<uint16_t*>(q + 1);
    q->mantissas = q->exponents + 1;
    q->exponents[0] = 9;
    q->mantissas[0] = 0x123;
    write_QCD_marker(&w.s, q);
    q->style = OV_J2K_QUANT_NONE;
    q->header.component = 3;
    write_QCC_marker(&w.s, q, 4);
    EXPECT_EQ(w.bytes(), (Bytes{0xFF, 0x5C, 0x00, 0x05, 0x41, 0x49, 0x23, 0xFF, 0x5D, 0x00, 0x05, 0x03, 0x40, 0x48}));
}

TEST_F(CodecFixture, LengthMarkers) {
    // 20000 tiles of one tile-part each: two segments of 16382 and 3618 entries.
    std::vector<uint64_t> e(20000);
    for (uint32_t i = 0; i < e.size(); ++i) e[i] = tlm_entry(i, 1000 + i);
    StreamScope w(ctx);
    uint64_t at = 99;
    write_TLM_marker(&w.s, e, &at);
    const Bytes b = w.bytes();
    EXPECT_EQ(at, 0u);
    ASSERT_EQ(b.size(), tlm_segments_bytes(e));
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0xFF, 0x55, 0xFF, 0xFC, 0x00, 0x40}));
    const size_t second = 2 + 65532;
    EXPECT_EQ(Bytes(b.begin() + second, b.begin() + second + 6), (Bytes{0xFF, 0x55, 0x38, 0x8C, 0x01, 0x40}));
    EXPECT_EQ(j2ktest::be32(b, second + 6), 1000u + 16382);
    // Several tile-parts of a tile: every entry carries its tile.
    std::vector<uint64_t> parts = {tlm_entry(0, 50), tlm_entry(0, 60), tlm_entry(1, 70)};
    StreamScope w2(ctx);
    write_TLM_marker(&w2.s, parts, nullptr);
    EXPECT_EQ(w2.bytes(), (Bytes{0xFF, 0x55, 0x00, 0x16, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x3C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x46}));
}

TEST_F(CodecFixture, PacketLengthMarkers) {
    {
        StreamScope w(ctx);
        const uint64_t lengths[] = {200, 0, 127, 128, 16384};
        write_PLT_marker(ctx, &w.s, lengths);
        EXPECT_EQ(w.bytes(), (Bytes{0xFF, 0x58, 0x00, 0x0C, 0x00, 0x81, 0x48, 0x00, 0x7F, 0x81, 0x00, 0x81, 0x80, 0x00}));
    }
    {
        // Lengths past one segment's room continue in a segment with the next Zplt.
        std::vector<uint64_t> lengths(40000, 300);  // two bytes each
        StreamScope w(ctx);
        write_PLT_marker(ctx, &w.s, lengths);
        const Bytes b = w.bytes();
        ASSERT_EQ(b.size(), plt_segments_bytes(lengths));
        EXPECT_EQ(j2ktest::be16(b, 2), 3u + 65532);
        const size_t second = 2 + 3 + 65532;
        EXPECT_EQ(j2ktest::be16(b, second), 0xFF58u);
        EXPECT_EQ(b[second + 4], 1);
        EXPECT_EQ(j2ktest::be16(b, second + 2), 3u + 2 * 40000 - 65532);
    }
}

TEST_F(CodecFixture, PacketsWithStartOfPacketCounterWrapping) {
    StreamScope w(ctx);
    uint16_t counter = 65535;
    for (int i = 0; i < 2; ++i) {
        PacketRecord p{};
        p.header = static_cast<unsigned char*>(SafeMallocInternal(ctx, 1));
        p.header[0] = 0x80;
        p.header_length = 1;
        p.bodies = tracked_new_array<unsigned char*>(ctx, 2);
        p.body_lengths = tracked_new_array<uint32_t>(ctx, 2);
        static unsigned char body[] = {0x12, 0x34};
        p.bodies[0] = body;
        p.body_lengths[0] = 2;
        p.bodies[1] = body;
        p.body_lengths[1] = 0;
        p.body_count = 2;
        EXPECT_EQ(packet_length(&p, 1, 1), 11u);
        write_packet(ctx, &w.s, &p, 1, &counter, 1);
        EXPECT_EQ(p.header, nullptr);
        EXPECT_EQ(p.bodies, nullptr);
    }
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(w.bytes(), (Bytes{0xFF, 0x91, 0x00, 0x04, 0xFF, 0xFF, 0x80, 0xFF, 0x92, 0x12, 0x34,
                                0xFF, 0x91, 0x00, 0x04, 0x00, 0x00, 0x80, 0xFF, 0x92, 0x12, 0x34}));
}

TEST_F(CodecFixture, LongCommentIsRefused) {
    StreamScope w(ctx);
    std::vector<unsigned char> data(65532, 'x');
    CommentRecord c{data.data(), 1, uint32_t(data.size()), -1, 0, 0};
    EXPECT_EQ(status_of([&] { write_COM_marker(ctx, &w.s, c); }), uint32_t(OV_J2K_ERR_INVALID_ARGUMENT));
    c.length = 65531;
    EXPECT_EQ(status_of([&] { write_COM_marker(ctx, &w.s, c); }), 0u);
    EXPECT_EQ(w.bytes().size(), 65531u + 6);
}

// ---- Smallest sets ----

class MinimalSets : public CodecFixture {
protected:
    CodingParams cp{};
    synth::Spec spec;
    void SetUp() override {
        CodecFixture::SetUp();
        params_init_marker_stacks(&cp);
        spec.comps = 4;
        spec.levels = {3};
    }
    void TearDown() override {
        EXPECT_EQ(status_of([&] {
                      drop_marker_frames(ctx, &cp);
                      params_destroy(ctx, &cp);
                  }),
                  0u);
        CodecFixture::TearDown();
    }
    // The tile's components, their reversible exponents for a precision and transform.
    void tile(int32_t t) {
        ImageRecord* D = &h->decoded;
        ensure_channel_array(ctx, D, spec.comps);
        D->channels = spec.comps;
        for (uint32_t c = 0; c < spec.comps; ++c) D->channel_info[c].precision = spec.depth;
        params_init(ctx, &cp, t, spec.comps, spec.h, spec.w, nullptr, D, &h->output, 0, 0, 0, 1.0f);
        synth::set_tile(ctx, &cp, spec, t < 0 ? 0 : uint32_t(t));
    }
    void set_exponents(uint32_t c, uint32_t extra) {
        for (Subband* sb = cp.components[c].subbands->next; sb; sb = sb->next) sb->exponent += extra;
    }
    size_t frames(const StackFrame& s, int32_t tile) {
        size_t n = 0;
        for (StackFrame* f = s.next; f; f = f->next) n += f->tile == tile;
        return n;
    }
};

TEST_F(MinimalSets, AlikeComponentsShareOneSegment) {
    tile(-1);
    cp.components[2].xcb = 4;
    push_minimal_COx_set(ctx, &cp, -1);
    push_minimal_QCx_set(ctx, &cp, -1);
    ASSERT_NE(scope_cod(&cp, -1), nullptr);
    EXPECT_EQ(scope_cod(&cp, -1)->xcb, 6);
    EXPECT_EQ(frames(cp.coding_style_stack, -1), 2u);
    ASSERT_NE(scope_coc(&cp, -1, 2), nullptr);
    EXPECT_EQ(scope_coc(&cp, -1, 2)->xcb, 4);
    EXPECT_EQ(frames(cp.quant_stack, -1), 1u);
}

TEST_F(MinimalSets, LargestGroupGivesTheDefault) {
    tile(-1);
    // Components 1..3 share a coding style that component 0 lacks.
    for (uint32_t c = 1; c < 4; ++c) cp.components[c].reset = 1;
    push_minimal_COx_set(ctx, &cp, -1);
    EXPECT_EQ(scope_cod(&cp, -1)->reset, 1);
    EXPECT_NE(scope_coc(&cp, -1, 0), nullptr);
    EXPECT_EQ(frames(cp.coding_style_stack, -1), 2u);
}

TEST_F(MinimalSets, ATileLikeTheMainHeaderGetsNothing) {
    tile(-1);
    push_minimal_COx_set(ctx, &cp, -1);
    push_minimal_QCx_set(ctx, &cp, -1);
    tile(1);
    push_minimal_COx_set(ctx, &cp, 1);
    push_minimal_QCx_set(ctx, &cp, 1);
    EXPECT_EQ(frames(cp.coding_style_stack, 1), 0u);
    EXPECT_EQ(frames(cp.quant_stack, 1), 0u);
}

TEST_F(MinimalSets, ATileWithOtherExponentsGetsItsQuantisation) {
    // The colour transform adds a bit to the reversible exponents of one tile only: the
    // style, guard bits and value count agree with the main header, the values do not.
    tile(-1);
    push_minimal_QCx_set(ctx, &cp, -1);
    tile(1);
    for (uint32_t c = 0; c < 4; ++c) set_exponents(c, 1);
    push_minimal_QCx_set(ctx, &cp, 1);
    ASSERT_NE(scope_qcd(&cp, 1), nullptr);
    EXPECT_EQ(scope_qcd(&cp, 1)->exponents[0], 9);
    EXPECT_EQ(frames(cp.quant_stack, 1), 1u);
    // One component apart: the default stays and that one gets its own.
    tile(2);
    set_exponents(3, 1);
    push_minimal_QCx_set(ctx, &cp, 2);
    EXPECT_NE(scope_qcd(&cp, 2), nullptr);
    ASSERT_NE(scope_qcc(&cp, 2, 3), nullptr);
    EXPECT_EQ(scope_qcc(&cp, 2, 3)->exponents[0], 9);
    EXPECT_EQ(frames(cp.quant_stack, 2), 2u);
}

TEST_F(MinimalSets, ReversibleValuesOfFewerLevelsShareTheDefault) {
    spec.levels = {2, 4, 3, 4};
    tile(-1);
    push_minimal_QCx_set(ctx, &cp, -1);
    const QuantRecord* q = scope_qcd(&cp, -1);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->value_count, 13u);  // from a component with 4 levels
    EXPECT_EQ(frames(cp.quant_stack, -1), 1u);
    push_minimal_COx_set(ctx, &cp, -1);
    EXPECT_EQ(frames(cp.coding_style_stack, -1), 3u);  // COD for 4 levels, COCs for 2 and 3
}

TEST_F(MinimalSets, MainHeaderReadsBack) {
    // The parser takes the main header and a tile of COD, COC, QCD and QCC back.
    spec.comps = 3;
    spec.levels = {3, 1, 3};
    spec.layers = 4;
    spec.tw = 20;
    spec.tlm = true;
    uint32_t st = 0;
    const Bytes b = synth::write(h, spec, &st);
    ASSERT_EQ(st, 0u);
    const auto r = j2ktest::parse(ctx, b);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.components, 3);
    EXPECT_EQ(r.tiles, 2);
    EXPECT_EQ(r.layers, 4);
    EXPECT_EQ(r.levels, (std::vector<uint32_t>{3, 1, 3}));
    EXPECT_EQ(r.tlm_entries, 2u);
}

}  // namespace
