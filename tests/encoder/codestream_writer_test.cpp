// The codestream writer: packet order against an independent model of every
// progression, tile-parts by layer, resolution and component, TLM and PLT, over
// codestreams of made-up packets; empty-packet codestreams decoded by our decoder and
// by the reference decoders.
#include <algorithm>
#include <map>

#include "decoder/interop_util.h"
#include "decoder/progression_model.h"
#include "encoder/synthetic_stream.h"

namespace {

using j2ktest::Bytes;
using j2ktest::Walk;
using j2ktest::walk;

struct Case {
    const char* name;
    synth::Spec spec;
};

synth::Spec base() {
    synth::Spec s;
    s.sop = true;
    s.tagged = true;
    return s;
}

std::vector<Case> order_cases() {
    std::vector<Case> v;
    for (uint32_t order = 0; order <= 4; ++order) {
        synth::Spec s = base();
        s.comps = 3;
        s.w = 61, s.h = 45;
        s.levels = {3, 2, 4};
        s.layers = 2;
        s.progression = order;
        s.pp = {{2, 2}, {3, 2}, {3, 3}, {4, 3}, {4, 4}};
        s.tw = 33, s.th = 21, s.txo = 1, s.tyo = 2, s.xo = 3, s.yo = 5;
        static const char* names[] = {"lrcp", "rlcp", "rpcl", "pcrl", "cprl"};
        v.push_back({names[order], s});
        // Subsampled components with odd offsets: a tile origin that is not on the
        // component grid.
        s.sub = {{1, 1}, {2, 2}, {3, 2}};
        s.levels = {3};
        static const char* sub_names[] = {"lrcp_sub", "rlcp_sub", "rpcl_sub", "pcrl_sub", "cprl_sub"};
        v.push_back({sub_names[order], s});
    }
    for (uint32_t depth = 1; depth <= 4; ++depth) {
        for (uint32_t order : {0u, 1u}) {
            synth::Spec s = base();
            s.comps = 2;
            s.levels = {2, 3};
            s.layers = 3;
            s.progression = order;
            s.tp_depth = depth;
            s.pp = {{1, 1}, {2, 2}, {3, 3}, {3, 3}};
            s.w = 23, s.h = 19;
            s.plt = true;
            s.tlm = true;
            s.tw = 16, s.th = 16;
            v.push_back({order == 0 ? "lrcp_parts" : "rlcp_parts", s});
            if (order == 0) {
                s.layer_path = true;
                v.push_back({"lrcp_parts_by_layer", s});
            }
        }
    }
    synth::Spec s = base();
    s.eph = true;
    s.plt = true;
    s.tlm = true;
    s.layers = 5;
    s.levels = {0};
    v.push_back({"no_levels_eph", s});
    s = base();
    s.levels = {6};
    s.w = 200, s.h = 3;
    s.pp = {{0, 0}, {1, 1}};
    s.plt = true;
    v.push_back({"thin_levels_beyond_size", s});
    return v;
}

// The packets of every tile as their tags say, part by part.
struct TilePackets {
    std::vector<std::vector<synth::Tag>> parts;
};

std::map<uint32_t, TilePackets> read_tags(const Bytes& b, const Walk& w) {
    std::map<uint32_t, TilePackets> out;
    for (const auto& t : w.parts) {
        auto& tp = out[t.isot];
        tp.parts.emplace_back();
        for (size_t at : t.sops) tp.parts.back().push_back(synth::read_tag(&b[at + 6]));
    }
    return out;
}

struct Key {
    uint64_t a, b, c;
    bool operator==(const Key&) const = default;
};
Key key_of(const synth::Spec& s, const synth::Tag& t, uint64_t serial) {
    const bool lrcp = s.progression == 0;
    if (s.tp_depth == 0 || s.progression > 1) return {0, 0, 0};
    if (s.tp_depth >= 4) return {serial, 0, 0};
    return {lrcp ? t.l : t.r, s.tp_depth >= 2 ? (lrcp ? t.r : t.l) : 0, s.tp_depth >= 3 ? t.c : 0};
}

class Order : public CodecFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(Order, PacketsPartsAndLengthMarkersFollowTheModel) {
    const synth::Spec& s = GetParam().spec;
    uint32_t st = 0;
    const Bytes b = synth::write(h, s, &st);
    ASSERT_EQ(st, 0u);
    const Walk w = walk(b);
    ASSERT_TRUE(w.has_eoc);
    const j2ktest::StreamModel m = j2ktest::model_of(b);
    const auto tags = read_tags(b, w);
    ASSERT_EQ(tags.size(), size_t(m.tiles_across) * m.tiles_down);
    for (const auto& [tile, tp] : tags) {
        SCOPED_TRACE("tile " + std::to_string(tile));
        std::vector<synth::Tag> got;
        for (const auto& part : tp.parts) got.insert(got.end(), part.begin(), part.end());
        const auto want = j2ktest::model_packets(m, tile);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_TRUE((got[i] == synth::Tag{want[i].c, want[i].r, want[i].p, want[i].l})) << "packet " << i;
        // One tile-part per group of packets, groups in order, TPsot counting and TNsot the count.
        uint64_t serial = 0;
        std::vector<Key> keys;
        for (const auto& part : tp.parts) {
            ASSERT_FALSE(part.empty() && tp.parts.size() > 1);
            for (size_t i = 0; i < part.size(); ++i, ++serial) {
                const Key k = key_of(s, part[i], serial);
                if (i == 0) keys.push_back(k);
                EXPECT_TRUE(k == keys.back()) << "a tile-part mixes groups";
            }
        }
        for (size_t i = 1; i < keys.size(); ++i) EXPECT_FALSE(keys[i] == keys[i - 1]);
        uint32_t index = 0;
        for (const auto& part : w.parts) {
            if (part.isot != tile) continue;
            EXPECT_EQ(part.tpsot, index++);
            EXPECT_EQ(part.tnsot, tp.parts.size());
        }
    }
    // TLM: one entry per tile-part, each its tile and Psot; the tile indices only where
    // they are not implied (one tile-part per tile).
    std::vector<std::pair<uint32_t, uint64_t>> tlm;
    bool with_tiles = false;
    for (const auto& seg : w.main) {
        if (seg.marker != 0xFF55) continue;
        const uint32_t stlm = b[seg.pos + 5], st = (stlm >> 4) & 3, size = st + 2 * ((stlm >> 6) & 1) + 2;
        with_tiles = st != 0;
        for (size_t at = seg.pos + 6; at + size <= seg.pos + 2 + seg.length; at += size)
            tlm.push_back({st == 2 ? j2ktest::be16(b, at) : st == 1 ? b[at] : uint32_t(tlm.size()),
                           size - st == 4 ? j2ktest::be32(b, at + st) : j2ktest::be16(b, at + st)});
    }
    if (s.tlm) {
        ASSERT_EQ(tlm.size(), w.parts.size());
        EXPECT_EQ(with_tiles, w.parts.size() != tags.size());
        for (size_t i = 0; i < tlm.size(); ++i) {
            EXPECT_EQ(tlm[i].first, w.parts[i].isot) << "tile-part " << i;
            EXPECT_EQ(tlm[i].second, w.parts[i].psot) << "tile-part " << i;
        }
    } else {
        EXPECT_TRUE(tlm.empty());
    }
    // PLT lengths are where the packets are.
    if (s.plt) {
        EXPECT_EQ(j2ktest::plt_packets(w), j2ktest::sop_packets(w));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Order, ::testing::ValuesIn(order_cases()),
                         [](const auto& info) { return std::string(info.param.name) + "_" + std::to_string(info.index); });

TEST_F(CodecFixture, TooManyTilePartsAreRefusedBeforeAnythingIsWritten) {
    synth::Spec s;
    s.w = s.h = 64;
    s.levels = {5};
    s.layers = 20;
    s.pp = {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    s.tp_depth = 4;  // one tile-part per packet: far more than 255
    uint32_t st = 0;
    EXPECT_TRUE(synth::write(h, s, &st).empty());
    EXPECT_EQ(st, uint32_t(OV_J2K_ERR_INVALID_ARGUMENT));
}

TEST_F(CodecFixture, OutputFunctionReceivesEveryClosedTilePart) {
    // Pieces handed over as the tile-parts close: the main header with the first.
    std::vector<Bytes> pieces;
    auto fn = [](void* c, unsigned char* data, size_t n) {
        static_cast<std::vector<Bytes>*>(c)->emplace_back(data, data + n);
        return int(OV_J2K_CALLBACK_RELEASE);
    };
    ImageRecord* D = &h->decoded;
    ensure_channel_array(ctx, D, 1);
    D->channels = 1;
    D->rows = D->cols = 20;
    D->channel_info[0].precision = 8;
    h->output.layers = 3;
    h->output.tile_part_depth = 1;
    CodingParams cp{};
    params_init_marker_stacks(&cp);
    ByteStream stream;
    bytestream_init(ctx, &stream);
    synth::Spec s;
    s.w = s.h = 20;
    s.layers = 3;
    s.tp_depth = 1;
    EXPECT_EQ(status_of([&] {
                  params_init(ctx, &cp, 0, 1, 20, 20, nullptr, D, &h->output, 0, 0, 0, 1.0f);
                  synth::set_tile(ctx, &cp, s, 0);
                  PrecinctCounts pc(ctx, &cp);
                  CodestreamSink sink{&stream, fn, &pieces, 0};
                  make_codestream(ctx, &cp, synth::make_packets(ctx, &cp, pc, false, 0, 3), 3, &sink, 0, true, 1);
                  write_last_marker(ctx, &cp, &stream, false);
                  call_output_callback(ctx, &stream, bytestream_length(&stream), fn, &pieces);
              }),
              0u);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0][0], 0xFF);
    EXPECT_EQ(pieces[0][1], 0x4F);  // SOC first
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(pieces[i][0], 0xFF);
        EXPECT_EQ(pieces[i][1], 0x90);  // a tile-part each
    }
    EXPECT_EQ(pieces[3], (Bytes{0xFF, 0xD9}));
    Bytes all;
    for (auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    const Walk w = walk(all);
    EXPECT_EQ(w.parts.size(), 3u);
    EXPECT_TRUE(w.has_eoc);
    status_of([&] {
        drop_marker_frames(ctx, &cp);
        params_destroy(ctx, &cp);
    });
}

TEST_F(CodecFixture, OutputFunctionThatFailsCancels) {
    ByteStream s;
    bytestream_init(ctx, &s);
    bytestream_write_byte(&s, 1);
    auto fn = [](void*, unsigned char*, size_t) { return 7; };
    EXPECT_EQ(status_of([&] { call_output_callback(ctx, &s, 1, fn, nullptr); }), uint32_t(OV_J2K_ERR_ABORTED));
    bytestream_free_output_buffer(ctx, &s);
    // KEEP: the buffer is the caller's now; the stream starts afresh.
    bytestream_write_byte(&s, 2);
    unsigned char* kept = nullptr;
    auto keep = [](void* c, unsigned char* d, size_t) {
        *static_cast<unsigned char**>(c) = d;
        return int(OV_J2K_CALLBACK_KEEP);
    };
    call_output_callback(ctx, &s, 1, keep, &kept);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept[0], 2);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(ov_j2k_free(h, kept), OV_J2K_OK);
}

// ---- Empty-packet codestreams decode to a flat image everywhere ----

struct FlatCase {
    const char* name;
    synth::Spec spec;
};

std::vector<FlatCase> flat_cases() {
    std::vector<FlatCase> v;
    for (uint32_t order = 0; order <= 4; ++order) {
        synth::Spec s;
        s.comps = 3;
        s.w = 57, s.h = 43;
        s.levels = {3};
        s.layers = 2;
        s.progression = order;
        s.pp = {{3, 3}, {3, 3}, {4, 4}, {4, 4}};
        s.tw = 32, s.th = 24, s.txo = 3, s.tyo = 1, s.xo = 5, s.yo = 3;
        s.sub = {{1, 1}, {2, 2}, {2, 2}};
        s.sop = s.eph = order % 2 == 0;
        s.plt = order >= 2;
        s.tlm = true;
        static const char* names[] = {"lrcp", "rlcp", "rpcl", "pcrl", "cprl"};
        v.push_back({names[order], s});
    }
    synth::Spec s;
    s.depth = 0x80 | 12;
    s.layers = 3;
    s.tp_depth = 2;
    s.progression = 1;
    s.plt = s.tlm = true;
    v.push_back({"signed12_rlcp_parts", s});
    s.progression = 0;
    s.tp_depth = 3;
    s.comps = 2;
    s.layer_path = true;
    v.push_back({"lrcp_parts_by_layer", s});
    s = synth::Spec{};
    s.depth = 16;
    s.levels = {7};
    s.w = 300, s.h = 260;
    s.tw = 160, s.th = 130;
    v.push_back({"levels7_16bit_tiles", s});
    return v;
}

class Flat : public CodecFixture, public ::testing::WithParamInterface<FlatCase> {};

TEST_P(Flat, DecodesToTheMidGreyEverywhere) {
    const synth::Spec& s = GetParam().spec;
    uint32_t st = 0;
    const Bytes b = synth::write(h, s, &st);
    ASSERT_EQ(st, 0u);
    const int32_t p = s.depth & 0x7F;
    const bool sgn = s.depth & 0x80;
    const int32_t flat = sgn ? 0 : 1 << (p - 1);
    // Our decoder, raw planar output.
    interop::Decoded d = interop::decode(b);
    ASSERT_TRUE(d.ok()) << d.status;
    const uint64_t W = s.w - s.xo, H = s.h - s.yo;
    EXPECT_EQ(d.cols, W);
    EXPECT_EQ(d.rows, H);
    const uint32_t bytes = p > 8 ? 2 : 1;
    for (size_t i = 0; i + bytes <= d.raw.size(); i += bytes) {
        int32_t v = bytes == 1 ? (sgn ? int8_t(d.raw[i]) : d.raw[i]) : (sgn ? int16_t(d.raw[i] | d.raw[i + 1] << 8) : (d.raw[i] | d.raw[i + 1] << 8));
        ASSERT_EQ(v, flat) << "at byte " << i;
    }
    // The reference decoders.
    const std::string path = interop::work_dir() + "flat_" + GetParam().name + ".j2k";
    interop::write_file(path, b);
    interop::Stream stream{true, path, b};
    for (interop::Tool t : {interop::Tool::kOpj, interop::Tool::kGrk}) {
        if (!interop::have_tool(interop::decompressor(t))) continue;
        SCOPED_TRACE(interop::decompressor(t));
        // Both turn three subsampled components into RGB: one decoder can give them one at a
        // time, the other's conversion says nothing about the samples (only that it decodes).
        const bool one_by_one = t == interop::Tool::kOpj && !s.sub.empty();
        const bool converted = t == interop::Tool::kGrk && !s.sub.empty() && s.comps == 3;
        for (uint32_t c = 0; c < (one_by_one ? s.comps : 1); ++c) {
            std::string args = t == interop::Tool::kGrk ? "-H 1" : "";
            if (one_by_one) args = "-c " + std::to_string(c);
            const interop::Planes* planes = interop::reference_decode(t, stream, args);
            ASSERT_NE(planes, nullptr) << "the reference decoder refused the codestream";
            ASSERT_EQ(planes->size(), one_by_one ? 1 : s.comps);
            if (converted) continue;
            for (const auto& pl : *planes)
                for (int32_t v : pl.v) ASSERT_EQ(v, flat);
            if (c == 0) {
                EXPECT_EQ((*planes)[0].w, W);
                EXPECT_EQ((*planes)[0].h, H);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Flat, ::testing::ValuesIn(flat_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
