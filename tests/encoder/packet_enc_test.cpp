// Packet assembly: contributions of every code-block written as packets for a
// table of tiles (precinct sizes, subsampling, progressions, layers, coding
// styles), read back by the decoder's packet reader and parser.
#include <algorithm>
#include <cstring>
#include <random>

#include "decoder/parse_harness.h"
#include "decoder/progression_model.h"
#include "encoder/codestream_util.h"
#include "encoder/enc_tile.h"
#include "matrix.h"
#include "packets_dec.h"
#include "read_headers2.h"
#include "tileparts.h"
#include "uquant.h"

namespace {

using namespace enctest;

enum Style { NORMAL, TERMALL, BYPASS };

// Codeword of pass i (from 0) with the arithmetic-coding bypass: the first ten
// passes share one, then per bit-plane the two raw passes and the cleanup.
uint32_t bypass_codeword(uint32_t i) { return i < 10 ? 0u : 1 + 2 * ((i - 10) / 3) + ((i - 10) % 3 == 2); }

// Coded passes and layer contributions of every code-block, as the code-block
// coder and the rate allocation leave them: some code-blocks with nothing
// significant, passes without bytes, layers a code-block adds nothing to.
void fill_contributions(CodecContext* ctx, EncTile& t, Style style, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t Ln = t.p.layer_count;
    t.for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) {
        if (rng() % 6 == 0) {
            cb.zero_bitplanes = int32_t(cb.Mb);
            return;
        }
        const uint32_t z = rng() % std::min<uint32_t>(cb.Mb, 4);
        cb.zero_bitplanes = int32_t(z);
        const uint32_t most = 3 * (cb.Mb - z) - 2;
        const uint32_t np = 1 + rng() % std::min<uint32_t>(most, style == BYPASS ? 40 : 24);
        cb.pass_count = int32_t(np + 1);
        cb.passes = tracked_new_array<PassRecord>(ctx, np + 1);
        cb.passes[0].usable = 1;
        uint32_t total = 0;
        for (uint32_t k = 1; k <= np; ++k) {
            PassRecord& r = cb.passes[k];
            r.bytes = rng() % 4 == 0 ? 0 : int32_t(1 + rng() % 40);
            total += uint32_t(r.bytes);
            if (style == TERMALL) r.terminated = 1;
            if (style == BYPASS) r.terminated = k == np || bypass_codeword(k - 1) != bypass_codeword(k);
        }
        cb.passes[np].terminated = 1;
        if (total == 0) {
            cb.passes[np].bytes = 3;
            total = 3;
        }
        cb.pass_index[0] = cb.pass_index[1] = np;
        cb.byte_count = total;
        cb.data = tracked_new_array<uint8_t>(ctx, total);
        for (uint32_t i = 0; i < total; ++i) cb.data[i] = uint8_t(rng() % 255);
        auto bytes_to = [&](uint32_t n) {
            uint32_t b = 0;
            for (uint32_t k = 1; k <= n; ++k) b += uint32_t(cb.passes[k].bytes);
            return b;
        };
        uint32_t prev_n = 0, prev_b = 0;
        for (uint32_t L = 0; L < Ln; ++L) {
            uint32_t n = prev_n;
            if (rng() % 3) n = prev_n + rng() % (np - prev_n + 1);
            if (L + 1 == Ln && rng() % 2) n = np;
            const uint32_t b = bytes_to(n);
            if (b > prev_b && n > prev_n) {
                cb.layers[L] = {b - prev_b, n - prev_n, nullptr, 0};
                prev_n = n;
                prev_b = b;
            }
        }
    });
}

struct Case {
    const char* name;
    TileSpec tile;
    uint8_t progression;
    bool sop, eph;
    Style style;
};

ComponentSpec comp(uint32_t levels, uint32_t xr = 1, uint32_t yr = 1, uint8_t xcb = 4, uint8_t ycb = 4) {
    ComponentSpec c;
    c.levels = levels;
    c.xr = xr;
    c.yr = yr;
    c.xcb = xcb;
    c.ycb = ycb;
    return c;
}

TileSpec tile(uint64_t w, uint64_t h, uint16_t layers, std::vector<ComponentSpec> comps,
              std::vector<PrecinctSizeRecord> precincts = {}, uint64_t x0 = 0, uint64_t y0 = 0) {
    TileSpec s;
    s.width = w;
    s.height = h;
    s.x0 = x0;
    s.y0 = y0;
    s.layers = layers;
    s.comps = comps;
    s.precincts = precincts;
    return s;
}

PrecinctSizeRecord pp(int32_t component, uint32_t res, uint32_t ppx, uint32_t ppy) {
    return PrecinctSizeRecord{nullptr, -1, component, res, ppx, ppy};
}

std::vector<Case> cases() {
    std::vector<Case> v;
    v.push_back({"one_precinct_lrcp", tile(64, 64, 3, {comp(2)}), OV_J2K_PROGRESSION_LRCP, false, false, NORMAL});
    v.push_back({"precincts_rlcp_offset", tile(83, 70, 4, {comp(3)}, {pp(-1, 2, 4, 4)}, 5, 3), OV_J2K_PROGRESSION_RLCP,
                 true, true, NORMAL});
    v.push_back({"rpcl_subsampled_termall",
                 tile(72, 60, 3, {comp(2), comp(2, 2, 2), comp(2, 2, 1, 3, 3)}, {pp(-1, 1, 3, 3)}, 3, 0),
                 OV_J2K_PROGRESSION_RPCL, true, false, TERMALL});
    v.push_back({"pcrl_levels_differ", tile(70, 66, 2, {comp(3), comp(1, 1, 1, 3, 4)}, {pp(0, 3, 5, 4), pp(1, 0, 3, 3)}, 1, 2),
                 OV_J2K_PROGRESSION_PCRL, false, true, NORMAL});
    v.push_back({"cprl_bypass", tile(64, 48, 5, {comp(3, 1, 1, 5, 4), comp(2, 2, 2)}, {pp(-1, 2, 5, 5)}),
                 OV_J2K_PROGRESSION_CPRL, true, true, BYPASS});
    v.push_back({"lrcp_bypass_precincts", tile(40, 36, 4, {comp(2, 1, 1, 3, 3)}, {pp(-1, 1, 2, 3)}, 2, 2),
                 OV_J2K_PROGRESSION_LRCP, false, false, BYPASS});
    v.push_back({"many_layers", tile(24, 20, 12, {comp(1)}), OV_J2K_PROGRESSION_LRCP, false, true, TERMALL});
    // One-sample code-blocks in one-sample precincts at the lowest resolutions.
    v.push_back({"tiny_precincts", tile(12, 10, 3, {comp(2)}, {pp(-1, 1, 1, 1)}), OV_J2K_PROGRESSION_RLCP, true, false,
                 NORMAL});
    return v;
}

void prepare(CodecContext* ctx, EncTile& t, const Case& c) {
    t.p.progression = c.progression;
    t.p.sop = c.sop;
    t.p.eph = c.eph;
    for (uint32_t i = 0; i < t.p.component_count; ++i) {
        t.p.components[i].termall = c.style == TERMALL;
        t.p.components[i].bypass = c.style == BYPASS;
    }
    choose_binwidths(ctx, &t.p);
}

// Reads the packets with the decoder's packet reader (from a buffer of their
// own, the way data-bins are read) into the code-blocks of `dec`.
uint32_t read_back(CodecContext* ctx, EncTile& dec, const Case& c, const Bytes& data,
                   const std::vector<j2ktest::ModelPacket>& order) {
    CodingParams& p = dec.p;
    p.decode_kind = OV_J2K_DECODE_JPIP_CACHE;
    p.error_handling = OV_J2K_ERRORS_STRICT;
    p.sop = c.sop;
    p.eph = c.eph;
    p.tp_index = -1;
    p.component_first = -1;
    if (!p.tiles) p.tiles = tracked_new_array<TileEntry>(ctx, 1);
    // The reader makes a code-block's layer records at its first data.
    dec.for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) {
        tracked_release(ctx, cb.layers);
        cb.layer_first = cb.layer_entries = 0;
    });
    uint32_t lmax = 0;
    for (uint32_t i = 0; i < p.component_count; ++i) lmax = std::max<uint32_t>(lmax, p.components[i].levels);
    int32_t** nprec = alloc_2d<int32_t>(ctx, p.component_count, lmax + 1);
    set_num_precincts(&p, nprec);
    uint16_t layers = p.layer_count;
    PacketHeaderDecoderState* st = nullptr;
    const uint32_t status = status_of([&] {
        st = packet_header_decoder_init(ctx, &p, &layers, nprec);
        TileReadValues tv;
        prepare_tile_read_values(ctx, &p, &tv, nprec);
        ByteStream bs;
        bytestream_init(ctx, &bs);
        bytestream_open_for_read(&bs, data.data(), data.size());
        for (const auto& k : order) {
            uint64_t start;
            if (read_packet(ctx, &bs, &p, st, k.c, k.r, k.l, &layers, k.p, &tv, 0, &start) != 0)
                ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
        }
    });
    packet_header_decoder_destroy(ctx, &p, st, lmax);
    Free2D(ctx, nprec);
    return status;
}

std::vector<CodeBlock*> codeblocks(EncTile& t) {
    std::vector<CodeBlock*> v;
    t.for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) { v.push_back(&cb); });
    return v;
}

void expect_same_contributions(EncTile& enc, EncTile& dec, Style style, const std::string& what) {
    const std::vector<CodeBlock*> a = codeblocks(enc), b = codeblocks(dec);
    ASSERT_EQ(a.size(), b.size());
    const uint32_t Ln = enc.p.layer_count;
    for (size_t i = 0; i < a.size(); ++i) {
        uint32_t P = 0, offset = 0;
        bool included = false;
        for (uint32_t L = 0; L < Ln; ++L) {
            static const LayerContribution none{};
            const LayerContribution& x = a[i]->layers[L];
            const LayerContribution* r = layer_record(b[i], L);
            const LayerContribution& y = r ? *r : none;
            ASSERT_EQ(y.passes, x.passes) << what << " code-block " << i << " layer " << L;
            ASSERT_EQ(y.bytes, x.bytes) << what << " code-block " << i << " layer " << L;
            if (x.bytes) {
                included = true;
                ASSERT_EQ(std::memcmp(y.data, a[i]->data + offset, x.bytes), 0) << what << " " << i << " " << L;
            }
            if (x.passes && style == TERMALL) {
                for (uint32_t k = P + 1; k <= P + x.passes; ++k) ASSERT_EQ(b[i]->passes[k].bytes, a[i]->passes[k].bytes);
            }
            if (x.passes && style == BYPASS) {
                uint32_t split[200];
                const uint32_t n = bypass_segments(P, x.passes, split);
                uint32_t pass = P + 1;
                for (uint32_t s = 0; s < n; ++s) {
                    int32_t len = 0;
                    for (uint32_t j = 0; j < split[s]; ++j) len += a[i]->passes[pass++].bytes;
                    ASSERT_EQ(b[i]->passes[P + s + 1].segment_passes, split[s]) << what;
                    ASSERT_EQ(b[i]->passes[P + s + 1].bytes, len) << what;
                }
            }
            P += x.passes;
            offset += x.bytes;
        }
        if (included) {
            EXPECT_EQ(b[i]->zero_bitplanes, a[i]->zero_bitplanes) << what << " " << i;
        }
    }
}

void expect_same_packets(PacketSet* x, PacketSet* y, uint32_t layer_of_y, const std::string& what) {
    ASSERT_EQ(x->component_count, y->component_count);
    for (uint32_t c = 0; c < x->component_count; ++c)
        for (uint32_t r = 0; r < x->resolutions[c]; ++r) {
            const size_t k = size_t(c) * x->resolution_maximum + r;
            ASSERT_EQ(x->precinct_counts[k], y->precinct_counts[size_t(c) * y->resolution_maximum + r]);
            for (uint32_t p = 0; p < x->precinct_counts[k]; ++p)
                for (uint32_t l = 0; l < y->layer_count; ++l) {
                    const PacketRecord* a = packet_at(x, c, r, p, y->layer_count == 1 ? layer_of_y : l);
                    const PacketRecord* b = packet_at(y, c, r, p, l);
                    ASSERT_EQ(a->header_length, b->header_length) << what << " " << c << " " << r << " " << p;
                    ASSERT_EQ(std::memcmp(a->header, b->header, a->header_length), 0) << what;
                    ASSERT_EQ(a->body_count, b->body_count) << what;
                    for (int32_t i = 0; i < a->body_count; ++i) {
                        ASSERT_EQ(a->body_lengths[i], b->body_lengths[i]) << what;
                        ASSERT_EQ(std::memcmp(a->bodies[i], b->bodies[i], a->body_lengths[i]), 0) << what;
                    }
                }
        }
}

using PacketAssembly = CodecFixture;

TEST_F(PacketAssembly, PacketsParseBackToTheSameContributions) {
    uint32_t seed = 1;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EncTile enc(ctx, c.tile);
        prepare(ctx, enc, c);
        fill_contributions(ctx, enc, c.style, seed++);
        const j2ktest::StreamModel m = stream_model(enc.p);
        const std::vector<j2ktest::ModelPacket> order = j2ktest::model_packets(m, 0);

        PacketSet* set = nullptr;
        ASSERT_EQ(status_of([&] { set = encode_packet_headers(ctx, &enc.p, 1); }), 0u);
        // The set holds every packet the order visits, and no other.
        const j2ktest::TileGeometry g = j2ktest::tile_geometry(m, 0);
        uint64_t packets = 0;
        for (uint32_t ci = 0; ci < set->component_count; ++ci)
            for (uint32_t r = 0; r < set->resolutions[ci]; ++r) {
                const uint32_t n = set->precinct_counts[size_t(ci) * set->resolution_maximum + r];
                EXPECT_EQ(n, j2ktest::model_nprec(g, ci, r));
                packets += uint64_t(n) * set->layer_count;
            }
        EXPECT_EQ(packets, order.size());
        const Serialized s = serialize(set, order, c.sop, c.eph);

        // The layer-at-a-time assembly writes the same packets.
        PacketHeaderEncoderState* state = nullptr;
        ASSERT_EQ(status_of([&] { state = packet_header_encoder_init(ctx, &enc.p, 1); }), 0u);
        for (uint32_t L = 0; L < enc.p.layer_count; ++L) {
            PacketSet* one = nullptr;
            ASSERT_EQ(status_of([&] { one = packet_header_encoder_encode_headers_for_layer(ctx, &enc.p, state, L, 1); }),
                      0u);
            expect_same_packets(set, one, L, "layer at a time");
            release_packets(ctx, &one);
        }
        packet_header_encoder_destroy(ctx, &enc.p, state);

        EncTile dec(ctx, c.tile);
        prepare(ctx, dec, c);
        ASSERT_EQ(read_back(ctx, dec, c, s.bytes, order), 0u);
        expect_same_contributions(enc, dec, c.style, c.name);

        // Rewritten from what the decoder read, the packets carry the same
        // contributions (the zero bit-plane trees may differ: a code-block never
        // included has no count the decoder learns).
        dec.p.parse_mode = OV_J2K_PARSE_TRANSCODE;
        PacketSet* again = nullptr;
        ASSERT_EQ(status_of([&] { again = encode_packet_headers(ctx, &dec.p, 1); }), 0u);
        const Serialized s2 = serialize(again, order, c.sop, c.eph);
        release_packets(ctx, &again);
        EncTile back(ctx, c.tile);
        prepare(ctx, back, c);
        ASSERT_EQ(read_back(ctx, back, c, s2.bytes, order), 0u);
        expect_same_contributions(enc, back, c.style, std::string(c.name) + " rewritten");

        // In a codestream, the parser finds every packet where it was written.
        Bytes cs;
        const size_t data = write_codestream(enc.p, s, &cs);
        uint32_t st = 0;
        auto located = j2ktest::located_packets(ctx, cs, &st);
        ASSERT_EQ(st, 0u);
        std::vector<j2ktest::Range> want = s.ranges;
        for (auto& r : want) r.offset += data;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(located[0], want);
        release_packets(ctx, &set);
    }
}

// Empty layers, and code-blocks never included, still give well-formed packets.
TEST_F(PacketAssembly, EmptyPacketsAndBlocksNeverIncluded) {
    Case c{"empty", tile(32, 32, 3, {comp(1)}), OV_J2K_PROGRESSION_LRCP, false, false, NORMAL};
    EncTile enc(ctx, c.tile);
    prepare(ctx, enc, c);
    fill_contributions(ctx, enc, NORMAL, 99);
    // Layer 1 adds nothing anywhere; the first code-block of the LL band is never included.
    std::vector<CodeBlock*> cbs = codeblocks(enc);
    for (CodeBlock* cb : cbs) {
        cb->layers[2].bytes += cb->layers[1].bytes;
        cb->layers[2].passes += cb->layers[1].passes;
        cb->layers[1] = {};
    }
    Subband* ll = enc.p.components[0].subbands->next;
    while (ll->next) ll = ll->next;
    for (uint32_t L = 0; L < 3; ++L) ll->codeblocks[0].layers[L] = {};
    PacketSet* set = nullptr;
    ASSERT_EQ(status_of([&] { set = encode_packet_headers(ctx, &enc.p, 1); }), 0u);
    for (uint32_t r = 0; r < set->resolutions[0]; ++r)
        for (uint32_t p = 0; p < set->precinct_counts[r]; ++p) {
            const PacketRecord* rec = packet_at(set, 0, r, p, 1);
            ASSERT_EQ(rec->header_length, 1u);
            EXPECT_EQ(rec->header[0], 0x00);
            EXPECT_EQ(rec->body_count, 0);
        }
    const std::vector<j2ktest::ModelPacket> order = j2ktest::model_packets(stream_model(enc.p), 0);
    const Serialized s = serialize(set, order, false, false);
    EncTile dec(ctx, c.tile);
    prepare(ctx, dec, c);
    ASSERT_EQ(read_back(ctx, dec, c, s.bytes, order), 0u);
    expect_same_contributions(enc, dec, NORMAL, "empty");
    release_packets(ctx, &set);
}

// A rewritten bypass contribution spanning several codeword segments keeps
// each segment's own length: a decoder expects one length per segment.
TEST_F(PacketAssembly, RewrittenBypassContributionKeepsItsSegments) {
    Case c{"bypass", tile(16, 16, 2, {comp(0)}), OV_J2K_PROGRESSION_LRCP, false, false, BYPASS};
    EncTile enc(ctx, c.tile);
    prepare(ctx, enc, c);
    // One code-block: 14 passes in layer 0 (segments 10, 2, 1, 1), 2 in layer 1.
    CodeBlock& cb = enc.p.components[0].subbands->next->codeblocks[0];
    ASSERT_GE(3 * cb.Mb - 2, 16u);
    cb.zero_bitplanes = 0;
    cb.pass_count = 17;
    cb.passes = tracked_new_array<PassRecord>(ctx, 17);
    uint32_t total = 0;
    for (uint32_t k = 1; k <= 16; ++k) {
        cb.passes[k].bytes = int32_t(k);
        cb.passes[k].terminated = k == 16 || bypass_codeword(k - 1) != bypass_codeword(k);
        total += k;
    }
    cb.byte_count = total;
    cb.data = tracked_new_array<uint8_t>(ctx, total);
    cb.layers[0] = {105, 14, nullptr, 0};
    cb.layers[1] = {total - 105, 2, nullptr, 0};
    PacketSet* set = nullptr;
    ASSERT_EQ(status_of([&] { set = encode_packet_headers(ctx, &enc.p, 1); }), 0u);
    const std::vector<j2ktest::ModelPacket> order = j2ktest::model_packets(stream_model(enc.p), 0);
    const Serialized s = serialize(set, order, false, false);
    EncTile dec(ctx, c.tile);
    prepare(ctx, dec, c);
    ASSERT_EQ(read_back(ctx, dec, c, s.bytes, order), 0u);
    const CodeBlock& d = dec.p.components[0].subbands->next->codeblocks[0];
    const int32_t want[][2] = {{55, 10}, {11 + 12, 2}, {13, 1}, {14, 1}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(d.passes[k + 1].bytes, want[k][0]) << k;
        EXPECT_EQ(d.passes[k + 1].segment_passes, uint32_t(want[k][1])) << k;
    }
    dec.p.parse_mode = OV_J2K_PARSE_TRANSCODE;
    PacketSet* again = nullptr;
    ASSERT_EQ(status_of([&] { again = encode_packet_headers(ctx, &dec.p, 1); }), 0u);
    expect_same_packets(set, again, 0, "rewrite");
    release_packets(ctx, &again);
    release_packets(ctx, &set);
}

// A rewritten contribution that brought passes without bytes is written again:
// leaving it out would lose those passes from every later layer.
TEST_F(PacketAssembly, RewrittenPassesWithoutBytesStay) {
    Case c{"zero", tile(16, 16, 2, {comp(0)}), OV_J2K_PROGRESSION_LRCP, false, false, TERMALL};
    EncTile dec(ctx, c.tile);
    prepare(ctx, dec, c);
    CodeBlock& cb = dec.p.components[0].subbands->next->codeblocks[0];
    static uint8_t body[5] = {1, 2, 3, 4, 5};
    cb.pass_count = 8;
    cb.passes = tracked_new_array<PassRecord>(ctx, 8);
    cb.layers[0] = {0, 2, body, 0};  // as the reader leaves them: records from layer 0
    cb.layers[1] = {5, 2, body, 0};
    cb.layer_entries = 2;
    cb.passes[3].bytes = 2;
    cb.passes[4].bytes = 3;
    dec.p.parse_mode = OV_J2K_PARSE_TRANSCODE;
    PacketSet* set = nullptr;
    ASSERT_EQ(status_of([&] { set = encode_packet_headers(ctx, &dec.p, 1); }), 0u);
    const std::vector<j2ktest::ModelPacket> order = j2ktest::model_packets(stream_model(dec.p), 0);
    const Serialized s = serialize(set, order, false, false);
    EncTile back(ctx, c.tile);
    prepare(ctx, back, c);
    ASSERT_EQ(read_back(ctx, back, c, s.bytes, order), 0u);
    const CodeBlock& b = back.p.components[0].subbands->next->codeblocks[0];
    ASSERT_NE(layer_record(&b, 0), nullptr);
    ASSERT_NE(layer_record(&b, 1), nullptr);
    EXPECT_EQ(layer_record(&b, 0)->passes, 2u);
    EXPECT_EQ(layer_record(&b, 0)->bytes, 0u);
    EXPECT_EQ(layer_record(&b, 1)->passes, 2u);
    EXPECT_EQ(b.passes[3].bytes, 2);
    EXPECT_EQ(b.passes[4].bytes, 3);
    release_packets(ctx, &set);
    cb.layers[0].data = cb.layers[1].data = nullptr;
}

}  // namespace

namespace {

using PrecinctSizes = CodecFixture;

std::vector<uint32_t> exponents(const uint8_t* a, uint32_t n) { return std::vector<uint32_t>(a, a + n); }

TEST_F(PrecinctSizes, FilledAroundTheGivenResolutions) {
    TileSpec s = tile(64, 64, 1, {comp(3), comp(2)});
    EncTile t(ctx, s);
    struct Case {
        std::vector<PrecinctSizeRecord> list;
        std::vector<uint32_t> x0, y0, x1;  // component 0 (x, y), component 1 (x)
    };
    const Case cases[] = {
        {{}, {15, 15, 15, 15}, {15, 15, 15, 15}, {15, 15, 15}},
        {{pp(-1, 2, 7, 7)}, {5, 6, 7, 8}, {5, 6, 7, 8}, {5, 6, 7}},
        {{pp(1, 1, 1, 1)}, {15, 15, 15, 15}, {15, 15, 15, 15}, {0, 1, 2}},
        {{pp(1, 2, 1, 1)}, {15, 15, 15, 15}, {15, 15, 15, 15}, {0, 1, 1}},
        {{pp(0, 0, 0, 3)}, {0, 1, 2, 3}, {3, 4, 5, 6}, {15, 15, 15}},
        // Later records win; set entries stay, the ones above fill upwards to 15.
        {{pp(0, 1, 4, 4), pp(0, 3, 14, 9), pp(0, 1, 6, 5)}, {5, 6, 7, 14}, {4, 5, 6, 9}, {15, 15, 15}},
        {{pp(-1, 1, 15, 15)}, {14, 15, 15, 15}, {14, 15, 15, 15}, {14, 15, 15}},
    };
    for (const Case& c : cases) {
        std::vector<PrecinctSizeRecord> list = c.list;
        for (size_t i = 0; i + 1 < list.size(); ++i) list[i].next = &list[i + 1];
        ASSERT_EQ(status_of([&] { assign_precincts(ctx, 0, &t.p, list.empty() ? nullptr : list.data()); }), 0u);
        EXPECT_EQ(exponents(t.p.components[0].PPx, 4), c.x0);
        EXPECT_EQ(exponents(t.p.components[0].PPy, 4), c.y0);
        EXPECT_EQ(exponents(t.p.components[1].PPx, 3), c.x1);
    }
    // Records of another tile take no part.
    PrecinctSizeRecord other{nullptr, 3, -1, 1, 2, 2};
    ASSERT_EQ(status_of([&] { assign_precincts(ctx, 0, &t.p, &other); }), 0u);
    EXPECT_EQ(exponents(t.p.components[0].PPx, 4), (std::vector<uint32_t>{15, 15, 15, 15}));
    ASSERT_EQ(status_of([&] { assign_precincts(ctx, 3, &t.p, &other); }), 0u);
    EXPECT_EQ(exponents(t.p.components[0].PPx, 4), (std::vector<uint32_t>{1, 2, 3, 4}));
    delete_precinct_size_arrays(ctx, &t.p);
    EXPECT_EQ(t.p.components[0].PPx, nullptr);
    EXPECT_EQ(t.p.components[1].pp_owned, 0);
}

TEST_F(PrecinctSizes, InvalidRecordsAreRefused) {
    TileSpec s = tile(64, 64, 1, {comp(3), comp(2)});
    EncTile t(ctx, s);
    const PrecinctSizeRecord bad[] = {
        pp(2, 1, 5, 5),           // no component 2
        pp(-2, 1, 5, 5),
        pp(1, 3, 5, 5),           // component 1 has 2 levels
        pp(-1, 3, 5, 5),          // above the smallest level count
        pp(0, 1, 16, 5),
        pp(0, 1, 5, uint32_t(-1)),
        pp(0, 1, 0, 5),           // a precinct of one sample above resolution 0
        pp(0, 2, 5, 0),
        {nullptr, -1, 0, uint32_t(-1), 5, 5},
    };
    for (const PrecinctSizeRecord& r : bad) {
        PrecinctSizeRecord rec = r;
        EXPECT_EQ(status_of([&] { assign_precincts(ctx, 0, &t.p, &rec); }), uint32_t(OV_J2K_ERR_PRECINCT_SIZE))
            << rec.component << " " << rec.resolution << " " << rec.ppx << " " << rec.ppy;
    }
    PrecinctSizeRecord ok = pp(0, 0, 0, 0);
    EXPECT_EQ(status_of([&] { assign_precincts(ctx, 0, &t.p, &ok); }), 0u);
}

}  // namespace
