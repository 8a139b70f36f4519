// Packet reading over codestreams made by the command-line encoders: the
// packets found for every precinct must be where the codestream's own SOP
// markers and PLT lengths put them, in the order of an independent model.
#include <set>

#include "decoder/parse_harness.h"
#include "decoder/progression_model.h"

namespace {

using namespace j2ktest;

struct ToolCase {
    const char* name;
    const char* tool;   // opj_compress or grk_compress
    const char* input;  // gray, rgb, u12, s16, yuv420
    const char* options;
};

// Every option of the two encoders that the packet reader has to follow.
const ToolCase kToolCases[] = {
    {"opj_lrcp_precincts", "opj_compress", "gray", "-SOP -EPH -n 4 -r 30,10,1 -p LRCP -c [16,16],[8,8] -b 8,8"},
    {"opj_rlcp_tiles_tp_plt", "opj_compress", "rgb", "-SOP -PLT -p RLCP -n 3 -r 10,3,1 -t 32,32 -TP R"},
    {"opj_rpcl_offsets", "opj_compress", "gray", "-SOP -EPH -p RPCL -n 3 -c [16,16] -b 8,8 -d 3,5 -T 1,2 -t 45,37 -r 8,2,1"},
    {"opj_pcrl_offsets", "opj_compress", "rgb", "-SOP -p PCRL -n 3 -c [16,16] -b 8,8 -d 5,3 -T 2,1 -t 41,35 -r 6,2"},
    {"opj_cprl_allmodes", "opj_compress", "rgb", "-SOP -EPH -p CPRL -n 3 -M 63 -r 8,2,1 -c [32,32],[16,16]"},
    // This encoder writes only the first volume here (the rest of the tile is left out).
    {"opj_poc_partial", "opj_compress", "rgb", "-SOP -n 3 -r 9,3,1 -POC T1=0,0,1,3,3,LRCP/T1=0,0,3,3,3,RLCP"},
    {"opj_poc_rpcl_pcrl", "opj_compress", "rgb", "-SOP -EPH -n 3 -r 9,3,1 -POC T1=0,0,3,2,3,RPCL/T1=2,0,3,3,3,PCRL"},
    {"opj_roi", "opj_compress", "rgb", "-SOP -EPH -n 3 -ROI c=1,U=5 -r 6,1"},
    {"opj_bypass", "opj_compress", "gray", "-SOP -M 1 -n 4 -r 10,3,1 -b 16,16"},
    {"opj_termall", "opj_compress", "gray", "-SOP -EPH -M 4 -n 3 -r 5,1"},
    {"opj_bypass_termall", "opj_compress", "gray", "-SOP -PLT -M 5 -n 3 -r 7,2,1"},
    {"opj_reset_vsc_irrev", "opj_compress", "rgb", "-SOP -M 10 -I -n 3 -r 20,5"},
    {"opj_segmark_erterm", "opj_compress", "gray", "-SOP -M 48 -I -n 3 -r 10,4"},
    {"opj_tp_layers_tlm", "opj_compress", "gray", "-SOP -PLT -TLM -TP L -n 3 -r 10,3,1 -t 48,40"},
    {"opj_tp_components", "opj_compress", "rgb", "-SOP -EPH -TP C -n 3 -t 40,32"},
    {"opj_yuv420_rpcl", "opj_compress", "yuv420", "-SOP -EPH -PLT -p RPCL -n 3 -c [16,16],[8,8] -r 8,2,1"},
    {"opj_yuv420_pcrl_tiles", "opj_compress", "yuv420", "-SOP -p PCRL -n 3 -c [16,16] -t 32,32 -r 5,1"},
    {"opj_12bit", "opj_compress", "u12", "-SOP -EPH -PLT -n 3 -r 12,4,1"},
    {"opj_signed16_lrcp", "opj_compress", "s16", "-SOP -n 3 -r 10,1 -b 4,4"},
    {"opj_many_layers", "opj_compress", "gray", "-SOP -EPH -n 3 -r 40,30,20,12,8,4,2,1"},
    {"opj_plt_only", "opj_compress", "rgb", "-PLT -p RPCL -n 3 -c [16,16] -r 9,2 -t 40,40"},
    // This encoder's PLT writer only works together with PSNR layers (-q).
    {"grk_lrcp_precincts", "grk_compress", "gray", "-S -E -n 4 -r 30,10,1 -p LRCP -c [16,16],[8,8] -b 8,8"},
    {"grk_rlcp_tiles_tp", "grk_compress", "rgb", "-S -p RLCP -n 3 -r 10,3,1 -t 32,32 -u R"},
    {"grk_rpcl_offsets", "grk_compress", "gray", "-S -E -p RPCL -n 3 -c [16,16] -b 4,4 -d 3,5 -T 1,2 -t 33,21 -r 8,2,1"},
    {"grk_pcrl_offsets", "grk_compress", "rgb", "-S -p PCRL -n 3 -c [8,8] -b 4,4 -d 3,5 -T 1,2 -t 33,21 -r 8,2,1"},
    {"grk_cprl_allmodes", "grk_compress", "rgb", "-S -E -p CPRL -n 3 -M 63 -r 8,2,1"},
    // Its tile POC copies carry progression 0 whatever was asked, so only LRCP volumes are consistent.
    {"grk_poc", "grk_compress", "rgb", "-S -E -n 3 -r 9,3,1 -P T0=0,0,1,3,3,LRCP/T0=0,0,3,3,3,LRCP"},
    {"grk_roi", "grk_compress", "rgb", "-S -E -n 3 -R c=0,U=4 -r 6,1"},
    {"grk_plt_tlm", "grk_compress", "gray", "-S -L -X -q 30,40,0 -n 3 -t 40,40 -u L"},
    {"grk_plt_only_bypass", "grk_compress", "rgb", "-L -M 1 -p RPCL -n 3 -c [16,16] -q 35,45"},
    {"grk_termall_segmark", "grk_compress", "gray", "-S -E -M 36 -n 3 -r 5,1"},
    {"grk_signed16", "grk_compress", "s16", "-S -E -n 3 -r 10,1 -b 16,4"},
    {"grk_12bit_tp_c", "grk_compress", "u12", "-S -L -n 3 -q 40,50,0 -t 32,32 -u C"},
};

void make_input(const std::string& kind, const std::string& path, std::string* extra) {
    if (kind == "gray") write_pnm(path + ".pgm", 96, 80, 1, 255, 3);
    if (kind == "rgb") write_pnm(path + ".ppm", 80, 66, 3, 255, 5);
    if (kind == "u12") write_pgx(path + ".pgx", 72, 60, 12, false, 9);
    if (kind == "s16") write_pgx(path + ".pgx", 64, 50, 16, true, 11);
    if (kind == "yuv420") {
        // Raw planes, full-size luma then two half-size chroma planes.
        Bytes b;
        uint32_t s = 13;
        for (int c = 0; c < 3; ++c) {
            int w = c ? 40 : 80, h = c ? 32 : 64;
            for (int i = 0; i < w * h; ++i) b.push_back(static_cast<unsigned char>((i * 3 + c * 60 + noise(s) % 16) & 255));
        }
        write_file(path + ".raw", b);
        *extra = " -F 80,64,3,8,u@1x1:2x2:2x2";
    }
}

std::string input_file(const std::string& kind, const std::string& base) {
    if (kind == "gray") return base + ".pgm";
    if (kind == "rgb") return base + ".ppm";
    if (kind == "yuv420") return base + ".raw";
    return base + ".pgx";
}

// Makes the codestream of a case; empty when the encoder declines the options.
Bytes encode(const ToolCase& tc) {
    std::string base = temp_path(tc.name), extra;
    make_input(tc.input, base, &extra);
    std::string out = base + ".j2k";
    std::remove(out.c_str());
    const std::string in = input_file(tc.input, base);
    Bytes b;
    if (run_quiet(std::string(tc.tool) + " -i " + in + " -o " + out + " " + tc.options + extra)) b = read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return b;
}

// Checks every precinct's located packets against the reference ranges
// (SOP- or PLT-derived), placed by the independent packet-order model.
void expect_packets_follow_model(CodecContext* ctx, const Bytes& b, const std::map<uint32_t, std::vector<Range>>& ref,
                                 const std::string& what) {
    StreamModel m = model_of(b);
    const uint32_t T = m.tiles_across * m.tiles_down;
    size_t total = 0;
    for (uint32_t t = 0; t < T; ++t) {
        std::vector<ModelPacket> order = model_packets(m, t);
        auto it = ref.find(t);
        const std::vector<Range> none;
        const std::vector<Range>& got = it == ref.end() ? none : it->second;
        // A stream may hold fewer packets than the model (an encoder that stops a
        // volume early); never more.
        ASSERT_LE(got.size(), order.size()) << what << " tile " << t;
        TileGeometry g = tile_geometry(m, t);
        std::map<uint64_t, std::vector<Range>> want;
        for (size_t i = 0; i < got.size(); ++i) want[model_precinct_id(m, g, t, order[i])].push_back(got[i]);
        for (auto& [id, ranges] : want) {
            uint32_t st = 0;
            std::vector<Range> located = locate(ctx, b, id, &st);
            ASSERT_EQ(st, 0u) << what << " precinct " << id;
            ASSERT_EQ(located, ranges) << what << " precinct " << id << " tile " << t;
        }
        total += got.size();
    }
    EXPECT_GT(total, 0u) << what;
}

std::vector<uint64_t> lengths_of(const std::map<uint32_t, std::vector<Range>>& m) {
    std::vector<uint64_t> v;
    for (auto& [t, ranges] : m)
        for (const Range& r : ranges) v.push_back(r.length);
    return v;
}

// The whole check of one codestream: a strict parse, then the packets of every
// precinct against SOP markers and PLT lengths, without PLT, and with the
// headers packed into PPT and PPM.
void check_stream(CodecContext* ctx, const Bytes& b) {
    Walk w = walk(b);
    StreamModel m = model_of(b);
    ParseResult whole = parse(ctx, b);
    ASSERT_EQ(whole.status, 0u);
    EXPECT_EQ(whole.decoder_status, 0);

    bool has_plt = false;
    for (const TilePart& t : w.parts) has_plt |= !t.plt.empty();
    auto sop = sop_packets(w);
    auto plt = plt_packets(w);
    if (m.sop) expect_packets_follow_model(ctx, b, sop, "sop");
    if (has_plt) {
        if (m.sop) {
            EXPECT_EQ(plt, sop);
        }
        expect_packets_follow_model(ctx, b, plt, "plt");
        // Without the PLT segments every length comes from the packet headers.
        Bytes bare = strip_plt(b);
        uint32_t st = 0;
        auto found = located_packets(ctx, bare, &st);
        ASSERT_EQ(st, 0u);
        EXPECT_EQ(lengths_of(found), lengths_of(plt));
    }
    if (m.sop && m.eph) {
        // Packed headers: PPT, PPM, and PPM segments written in reverse Z order,
        // all in small segments so headers and Nppm runs cross segment ends.
        const Bytes packed[] = {pack_headers(b, false, 7), pack_headers(b, true, 11), pack_headers(b, true, 64, true)};
        for (const Bytes& pb : packed) {
            ParseResult r = parse(ctx, pb);
            ASSERT_EQ(r.status, 0u);
            EXPECT_EQ(r.decoder_status, 0);
            expect_packets_follow_model(ctx, pb, sop_packets(walk(pb)), "packed");
        }
    }
}

// Cut anywhere, a stream gives a syntax or past-end status in strict mode and
// is accepted in tolerant mode once its main header is whole; nothing ever
// reads outside the data.
void check_truncations(CodecContext* ctx, const Bytes& b) {
    const size_t main_end = walk(b).main_end;
    const size_t step = std::max<size_t>(1, b.size() / 23);
    for (size_t cut = 1; cut < b.size(); cut += step) {
        Bytes part(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
        ParseResult s = parse(ctx, part, false);
        EXPECT_TRUE(s.status == 0 || s.status == OV_J2K_ERR_SYNTAX || s.status == OV_J2K_ERR_DATA_PAST_END)
            << "strict cut " << cut << " status " << s.status;
        ParseResult t = parse(ctx, part, true);
        EXPECT_TRUE(t.status == 0 || t.status == OV_J2K_ERR_SYNTAX) << "tolerant cut " << cut << " status " << t.status;
        if (cut > main_end) {
            EXPECT_EQ(t.status, 0u) << "tolerant cut " << cut;
        }
    }
    // Inside the first SOT segment.
    Bytes part(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(main_end + 6));
    EXPECT_EQ(parse(ctx, part, false).status, uint32_t(OV_J2K_ERR_SYNTAX));
    ParseResult t = parse(ctx, part, true);
    EXPECT_EQ(t.status, 0u);
    EXPECT_EQ(t.decoder_status, OV_J2K_DECODER_DATA_DAMAGED);
}

class EncoderStreams : public CodecFixture, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(EncoderStreams, PacketsMatchSopAndPlt) {
    const ToolCase& tc = GetParam();
    if (!tool_on_path(tc.tool)) GTEST_SKIP() << tc.tool << " not on PATH";
    Bytes b = encode(tc);
    if (b.empty()) GTEST_SKIP() << tc.tool << " declines: " << tc.options;
    check_stream(ctx, b);
}

TEST_P(EncoderStreams, TruncationsGiveStatusesNeverCrashes) {
    const ToolCase& tc = GetParam();
    if (!tool_on_path(tc.tool)) GTEST_SKIP() << tc.tool << " not on PATH";
    Bytes b = encode(tc);
    if (b.empty()) GTEST_SKIP() << tc.tool << " declines: " << tc.options;
    check_truncations(ctx, b);
}

INSTANTIATE_TEST_SUITE_P(Tools, EncoderStreams, ::testing::ValuesIn(kToolCases),
                         [](const ::testing::TestParamInfo<ToolCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

const char* const kFixtures[] = {
    "yuv420_rpcl_sop_eph_plt.j2k", "rlcp_tiles_tileparts.j2k", "cprl_allmodes.j2k",
    "rlcp_bypass_3c.j2k",             "poc_lrcp.j2k",             "pcrl_offsets_tiles.j2k",
    "termall_plt_tlm_tileparts.j2k",
};

Bytes fixture(const std::string& name) { return read_file(std::string(OVJ2K_TEST_DATA) + "/parser/" + name); }

using FixtureStreams = CodecFixture;

// The same checks over the kept codestreams, so they run without the encoders.
TEST_F(FixtureStreams, PacketsMatchSopAndPlt) {
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        Bytes b = fixture(name);
        ASSERT_FALSE(b.empty());
        check_stream(ctx, b);
        check_truncations(ctx, b);
    }
}

// Tile-parts of several tiles interleaved (T0P0, T1P0, T0P1, ...): each tile is
// read whole at its first part and the later parts are found, and with PPM each
// tile-part still takes its own run of headers.
TEST_F(FixtureStreams, InterleavedTilePartsKeepTheirPackets) {
    for (const char* name : {"rlcp_tiles_tileparts.j2k", "termall_plt_tlm_tileparts.j2k"}) {
        SCOPED_TRACE(name);
        Bytes b = interleave_tile_parts(fixture(name));
        Walk w = walk(b);
        ASSERT_GT(w.parts.size(), 2u);
        ASSERT_NE(w.parts[0].isot, w.parts[1].isot);  // really interleaved
        check_stream(ctx, b);
    }
    // PPM runs follow the tile-parts in codestream order; each tile-part must
    // take its own run although the tiles are read in another order.
    Bytes il = interleave_tile_parts(fixture("termall_plt_tlm_tileparts.j2k"));
    for (size_t chunk : {5, 40, 1000}) {
        SCOPED_TRACE(chunk);
        Bytes packed = pack_headers(il, true, chunk);
        ParseResult r = parse(ctx, packed);
        ASSERT_EQ(r.status, 0u);
        expect_packets_follow_model(ctx, packed, sop_packets(walk(packed)), "interleaved ppm");
    }
}

// RLCP with a component range and selective bypass: the pass counts of the
// components outside the range must survive, or their later headers split the
// bypass segments wrongly and the packets lose their place.
TEST_F(FixtureStreams, RlcpComponentRangeKeepsBypassPassCounts) {
    Bytes b = fixture("rlcp_bypass_3c.j2k");
    for (int first : {0, 1, 2}) {
        ParseResult r = parse_with(ctx, b, [&](CodingParams& p) {
            p.parse_mode = OV_J2K_PARSE_PROGRESSION_INFO;
            p.component_first = first;
            p.component_end = first + 1;
        });
        EXPECT_EQ(r.status, 0u) << "first component " << first;
        EXPECT_EQ(r.decoder_status, 0);
    }
}

// PLT segments that list fewer packets than the tile holds: the packets past
// the last length are read by their headers, not taken as empty.
TEST_F(FixtureStreams, PacketsPastTheLastPltLengthAreHeaderDecoded) {
    Bytes b = fixture("yuv420_rpcl_sop_eph_plt.j2k");
    Walk w = walk(b);
    ASSERT_EQ(w.parts.size(), 1u);
    const TilePart& t = w.parts[0];
    StreamModel m = model_of(b);
    ASSERT_GE(t.plt.size(), 2u * m.layers);
    // Keep the lengths of the first precincts only (RPCL: a precinct's layers are consecutive).
    size_t keep = (t.plt.size() / 2 / m.layers) * m.layers;
    Bytes iplt;
    for (size_t i = 0; i < keep; ++i) {
        uint64_t v = t.plt[i];
        unsigned char tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<unsigned char>(v & 0x7F);
            v >>= 7;
        } while (v);
        for (int k = n - 1; k >= 0; --k) iplt.push_back(static_cast<unsigned char>(tmp[k] | (k ? 0x80 : 0)));
    }
    Bytes plt_seg;
    put16(plt_seg, 0xFF58);
    put16(plt_seg, static_cast<uint32_t>(iplt.size() + 3));
    plt_seg.push_back(0);
    plt_seg.insert(plt_seg.end(), iplt.begin(), iplt.end());
    std::vector<PartOut> parts(1);
    parts[0].extra_header = plt_seg;
    parts[0].data.assign(b.begin() + t.data, b.begin() + t.end);
    Bytes cut = rebuild(b, w, [](uint32_t mk) { return mk != 0xFF58 && mk != 0xFF55; }, {}, parts);
    uint32_t st = 0;
    auto found = located_packets(ctx, cut, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(found, sop_packets(walk(cut)));
    // The progression scan (every packet skipped) runs through the whole tile.
    ParseResult r = parse_with(ctx, cut, [](CodingParams& p) { p.parse_mode = OV_J2K_PARSE_PROGRESSION_INFO; });
    EXPECT_EQ(r.status, 0u);
}

// The progression scan records where each outer step ends: for RLCP the end of
// the last packet of every resolution.
TEST_F(FixtureStreams, ProgressionEndOffsets) {
    Bytes b = fixture("rlcp_bypass_3c.j2k");
    StreamModel m = model_of(b);
    ASSERT_EQ(m.order, uint32_t(OV_J2K_PROGRESSION_RLCP));
    std::vector<ModelPacket> order = model_packets(m, 0);
    std::vector<Range> sop = sop_packets(walk(b))[0];
    ASSERT_EQ(sop.size(), order.size());
    std::vector<uint64_t> want(m.comps[0].levels + 1, 0);
    for (size_t i = 0; i < order.size(); ++i) want[order[i].r] = sop[i].offset + sop[i].length;
    ParseResult r = parse(ctx, b);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.ends, want);
}

// Decode kind 5: every precinct's packets come from its JPIP data-bin (entry
// Csiz * k + c of the tile's table); a missing bin is passed over.
TEST_F(FixtureStreams, PacketsFromJpipDataBins) {
    Bytes b = fixture("rlcp_bypass_3c.j2k");
    StreamModel m = model_of(b);
    TileGeometry g = tile_geometry(m, 0);
    uint64_t entries = 0;
    for (uint32_t r = 0; r <= m.comps[0].levels; ++r) entries += model_nprec(g, 0, r);
    entries *= m.csiz;
    std::vector<Bytes> contents(entries);
    for (uint64_t e = 0; e < entries; ++e) {
        uint32_t st = 0;
        for (const Range& rg : locate(ctx, b, e, &st))
            contents[e].insert(contents[e].end(), b.begin() + rg.offset, b.begin() + rg.offset + rg.length);
        ASSERT_EQ(st, 0u);
        ASSERT_FALSE(contents[e].empty()) << e;
    }
    for (bool drop_one : {false, true}) {
        std::vector<JpipDataBin> bins(entries);
        for (uint64_t e = 0; e < entries; ++e) {
            bins[e] = JpipDataBin{};
            if (drop_one && e == 1) continue;
            bins[e].data = contents[e].data();
            bins[e].length = contents[e].size();
        }
        JpipDataBin* table[1] = {bins.data()};
        uint32_t counts[1] = {static_cast<uint32_t>(entries)};
        ParseResult r = parse_with(ctx, b, [&](CodingParams& p) {
            p.decode_kind = OV_J2K_DECODE_JPIP_CACHE;
            p.databins = table;
            p.databin_counts = counts;
        });
        EXPECT_EQ(r.status, 0u) << drop_one;
        EXPECT_EQ(r.decoder_status, 0) << drop_one;
    }
}

// The precincts-in-region mode lists what the window meets, tile by tile.
TEST_F(FixtureStreams, PrecinctsInRegion) {
    Bytes b = fixture("pcrl_offsets_tiles.j2k");
    ParseResult all = parse_with(ctx, b, [](CodingParams& p) { p.parse_mode = OV_J2K_PARSE_PRECINCTS_IN_REGION; });
    ASSERT_EQ(all.status, 0u);
    ParseResult part = parse_with(ctx, b, [](CodingParams& p) {
        p.parse_mode = OV_J2K_PARSE_PRECINCTS_IN_REGION;
        p.region_x0 = 10;
        p.region_x1 = 14;
        p.region_y0 = 9;
        p.region_y1 = 12;
    });
    ASSERT_EQ(part.status, 0u);
    EXPECT_FALSE(part.region_precincts.empty());
    EXPECT_LT(part.region_precincts.size(), all.region_precincts.size());
    std::set<uint32_t> every(all.region_precincts.begin(), all.region_precincts.end());
    for (uint32_t id : part.region_precincts) EXPECT_TRUE(every.count(id)) << id;
}

// SOP: a damaged marker or length is a syntax error; a packet number that does
// not follow on (as one encoder writes after each tile-part) is taken as it is.
TEST_F(FixtureStreams, StartOfPacketMarkers) {
    Bytes b = fixture("cprl_allmodes.j2k");
    Walk w = walk(b);
    ASSERT_GE(w.parts[0].sops.size(), 3u);
    const size_t at = w.parts[0].sops[2];
    Bytes renumbered = b;
    renumbered[at + 5] ^= 0x40;
    EXPECT_EQ(parse(ctx, renumbered).status, 0u);
    Bytes bad_length = b;
    bad_length[at + 3] = 5;
    EXPECT_EQ(parse(ctx, bad_length).status, uint32_t(OV_J2K_ERR_SYNTAX));
    EXPECT_EQ(parse(ctx, bad_length, true).status, uint32_t(OV_J2K_ERR_SYNTAX));
    // The tile-part ends inside an SOP: tolerant mode keeps what came before.
    Bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at + 3));
    EXPECT_EQ(parse(ctx, cut).status, uint32_t(OV_J2K_ERR_SYNTAX));
    ParseResult t = parse(ctx, cut, true);
    EXPECT_EQ(t.status, 0u);
    EXPECT_EQ(t.decoder_status, OV_J2K_DECODER_DATA_DAMAGED);
}

}  // namespace
