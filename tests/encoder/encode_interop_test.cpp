// Interoperability of the encoder: synthetic pictures encoded through the public interface
// over a table of options, each codestream decoded by our decoder and by both reference
// decoders and compared sample by sample with the source (every case is lossless). The
// image offset leaves the rows and columns before it out: the decode is the rest.
#include <cmath>

#include "decoder/interop_util.h"
#include "decoder/j2k_stream_util.h"

namespace {

using namespace interop;

// Fields left at their defaults mostly make encode_ours skip the matching call; the wavelet call,
// with levels, and the code-block call are made for every case.
struct Options {
    int progression = -1, levels = -1, layers = 1;
    int cbw = 6, cbh = 6;                   // code-block exponents
    // The first entry is the lowest resolution; 3 means 8 samples. A list needs levels + 1 entries
    // to cover every resolution.
    std::vector<std::pair<int, int>> pp;    // precinct exponents (x, y) for resolutions 0, 1, ...
    uint64_t tw = 0, th = 0, txo = 0, tyo = 0, xo = 0, yo = 0;
    int depth = 0;                          // tile-partition depth
    bool sop = false, eph = false, segsym = false, tlm = false, plt = false;
    // A bit mask: bit b selects entry b of kCoding in encode_ours, so the two orders must stay the
    // same.
    int coding = 0;                         // 1 reset, 2 terminate each pass, 4 causal, 8 predictable
    int threads = 0;
    int ct = -1;                            // colour transform option
    bool wavelet_mct = false;               // the transform across components
};

// The name becomes both the test's name and the file name of its codestream, so it must be unique
// and made of letters, digits and underscores.
struct Case {
    const char* name;
    ImageSpec image;
    Options opt;
};

ImageSpec img(uint32_t w, uint32_t h, uint32_t comps, int depth, bool sgn = false,
              std::vector<std::pair<uint32_t, uint32_t>> sub = {}) {
    return {w, h, comps, depth, sgn, Format::kRaw, std::move(sub), 7};
}

const std::vector<std::pair<uint32_t, uint32_t>> k420 = {{1, 1}, {2, 2}, {2, 2}};
const std::vector<std::pair<uint32_t, uint32_t>> k422 = {{1, 1}, {2, 1}, {2, 1}};

std::vector<Case> cases() {
    std::vector<Case> v;
    // The options are taken by value, so a block can go on changing one Options object between
    // calls; whatever it doesn't change carries over to the next case.
    auto add = [&](const char* name, ImageSpec s, Options o) { v.push_back({name, s, o}); };
    add("grey8", img(67, 49, 1, 8), {});
    add("rgb8", img(67, 49, 3, 8), {});
    add("grey16", img(45, 38, 1, 16), {});
    add("rgb16", img(45, 38, 3, 16), {});
    add("signed12", img(52, 41, 1, 12, true), {});
    add("signed12_rgb", img(40, 33, 3, 12, true), {});
    add("two_bits", img(30, 20, 2, 2), {});
    static const char* orders[] = {"lrcp", "rlcp", "rpcl", "pcrl", "cprl"};
    // The index itself is passed as the interface's progression value, so both name lists must
    // follow the numeric order of those values.
    for (int p = 0; p < 5; ++p) {
        Options o;
        o.progression = p;
        o.layers = 3;
        o.levels = 4;
        // Five entries for the five resolutions of 4 levels. Small precincts also cut the 16 x 16
        // code-blocks: 8 x 8 at resolution 0, and 8 x 4 at resolution 1, where a precinct exponent
        // counts one less within a subband.
        o.pp = {{3, 3}, {4, 3}, {4, 4}, {5, 5}, {6, 5}};
        o.sop = o.eph = true;
        o.cbw = 4, o.cbh = 4;
        add(orders[p], img(77, 61, 3, 8), o);
        // The grid starts at (1, 2), so 77 x 61 gives ceil(76 / 33) = 3 tiles across and ceil(59 /
        // 27) = 3 down. The image offset (3, 5) has to fall inside the first tile, which ends at
        // (34, 29).
        o.tw = 33, o.th = 27, o.txo = 1, o.tyo = 2, o.xo = 3, o.yo = 5;
        static const char* tiled[] = {"lrcp_tiles", "rlcp_tiles", "rpcl_tiles", "pcrl_tiles", "cprl_tiles"};
        add(tiled[p], img(77, 61, 3, 8), o);
    }
    {
        Options o;
        // Odd image offsets against a subsampling of 2 test the rounding: chroma starts at column
        // ceil(5 / 2) = 3 and row ceil(3 / 2) = 2.
        o.tw = 30, o.th = 22, o.txo = 3, o.tyo = 1, o.xo = 5, o.yo = 3;
        o.levels = 3;
        add("yuv420_tiles_offsets", img(71, 53, 3, 8, false, k420), o);
        o.progression = OV_J2K_PROGRESSION_RPCL;
        o.pp = {{2, 2}, {3, 3}, {3, 3}, {4, 4}};
        add("yuv422_rpcl_offsets", img(71, 53, 3, 8, false, k422), o);
    }
    {
        Options o;
        o.layers = 3;
        o.tlm = o.plt = true;
        o.tw = o.th = 32;
        o.depth = 1;
        o.progression = OV_J2K_PROGRESSION_RLCP;
        add("tileparts_R_tlm_plt", img(70, 50, 3, 8), o);
        o.progression = OV_J2K_PROGRESSION_LRCP;
        add("tileparts_L_tlm_plt", img(70, 50, 3, 8), o);
        o.depth = 3;
        add("tileparts_LRC", img(70, 50, 3, 8), o);
        o.progression = OV_J2K_PROGRESSION_RLCP;
        add("tileparts_RLC", img(70, 50, 3, 8), o);
        o.depth = 2;
        add("tileparts_RL", img(70, 50, 1, 8), o);
        // A tile here has 2 layers x 3 resolutions x 1 component = 6 packets with the default
        // precincts. The format stores the tile-part index in one byte, so larger counts of
        // levels, layers or precincts could run past its range.
        o.depth = 4;
        o.levels = 2;
        o.layers = 2;
        add("tileparts_per_packet", img(40, 30, 1, 8), o);
    }
    // Width exponent first. The standard allows exponents from 2 to 10 with a sum of at most 12,
    // so the first three cases sit on the limit.
    for (auto [w, h, name] : {std::tuple{2, 10, "cb_4x1024"}, std::tuple{10, 2, "cb_1024x4"}, std::tuple{6, 6, "cb_64x64"},
                              std::tuple{5, 4, "cb_32x16"}, std::tuple{2, 2, "cb_4x4"}}) {
        Options o;
        o.cbw = w, o.cbh = h;
        add(name, img(90, 70, 1, 8), o);
    }
    static const char* styles[] = {"reset", "termall", "causal", "predictable"};
    for (int bit = 0; bit < 4; ++bit) {
        Options o;
        o.coding = 1 << bit;
        o.layers = 2;
        add(styles[bit], img(60, 44, 3, 8), o);
    }
    {
        Options o;
        o.segsym = o.sop = o.eph = true;
        add("segsym_sop_eph", img(60, 44, 3, 8), o);
        o.coding = 15;
        o.layers = 3;
        add("all_styles", img(60, 44, 3, 12), o);
    }
    static const char* level_names[] = {"levels_0", "levels_1", "levels_2", "levels_3", "levels_4", "levels_5",
                                        "levels_6", "levels_7", "levels_8", "levels_9", "levels_10"};
    // The names are indexed by the level count itself, hence the entries for counts that aren't
    // run. At 10 levels the 300 x 200 picture has long shrunk to a single low-pass sample, so the
    // last decompositions have empty high-pass bands.
    for (int levels : {0, 1, 2, 5, 6, 7, 10}) {
        Options o;
        o.levels = levels;
        add(level_names[levels], img(300, 200, 1, 8), o);
    }
    {
        Options o;
        o.layers = 6;
        add("six_layers", img(64, 64, 3, 8), o);
        // The six layers set above stay in force for the threaded case; the reset further down is
        // what clears them.
        o.threads = 4;
        o.tw = o.th = 32;
        add("threads", img(100, 80, 3, 8), o);
        o = {};
        o.ct = 0;
        add("rgb_without_colour_transform", img(64, 48, 3, 8), o);
    }
    return v;
}

// The source as the codec sees it after the image offset: rows and columns from it on.
Planes expected(const ImageSpec& s, const Options& o) {
    const Planes& src = source_image(s);
    Planes out;
    for (uint32_t c = 0; c < s.comps; ++c) {
        const Plane& p = src[c];
        // Rounds up, since a component keeps the samples whose reference-grid position is at or
        // past the offset. With offset 5 and step 2 the first one kept is index 3, at position 6.
        const uint32_t x0 = uint32_t((o.xo + s.dx(c) - 1) / s.dx(c)), y0 = uint32_t((o.yo + s.dy(c) - 1) / s.dy(c));
        out.push_back(crop_from(p, x0, y0));
    }
    return out;
}

// Encodes the source of `s` through the interface.
OvJ2kStatus encode_ours(const ImageSpec& s, const Options& o, Bytes* out) {
    const Planes& src = source_image(s);
    CodecHandle* h = nullptr;
    if (ov_j2k_create(&h) != OV_J2K_OK) return OV_J2K_ERR_GENERAL;
    OvJ2kStatus st = OV_J2K_OK;
    // Keeps the first failure. The later calls still run, but their results can't hide it.
    auto call = [&](OvJ2kStatus r) {
        if (st == OV_J2K_OK) st = r;
    };
    // The interface takes the bits of a whole pixel, negative for signed samples: three signed
    // 12-bit components give -36.
    const int32_t bits = int32_t(s.comps) * s.depth * (s.sgn ? -1 : 1);
    if (s.sub.empty()) {
        Bytes all;
        for (const Plane& p : src) {
            Bytes b = plane_bytes(p);
            all.insert(all.end(), b.begin(), b.end());
        }
        call(ov_j2k_set_input_image_raw(h, all.data(), s.h, s.w, s.comps, bits, 0));
    } else {
        call(ov_j2k_set_input_raw_information(h, s.h, s.w, s.comps, bits, 0));
        for (uint32_t c = 0; c < s.comps; ++c) {
            // The vertical step goes before the horizontal one, the reverse of the order in the
            // k420 and k422 pairs.
            call(ov_j2k_set_input_raw_channel_subsampling(h, c, s.dy(c), s.dx(c)));
            Bytes b = plane_bytes(src[c]);
            call(ov_j2k_set_input_image_raw_channel(h, c, b.data(), b.size()));
        }
    }
    if (o.threads) call(ov_j2k_set_internal_option(h, OV_J2K_OPTION_THREADS, o.threads));
    call(ov_j2k_set_output_j2k_xform(h, OV_J2K_WAVELET_5_3, o.levels));
    call(ov_j2k_set_output_j2k_ratio(h, 0.0f));  // the last layer lossless
    if (o.layers > 1) call(ov_j2k_set_output_j2k_layers(h, o.layers));
    if (o.progression >= 0) call(ov_j2k_set_output_j2k_progression_order(h, o.progression));
    // Height comes before width here too: cb_4x1024 has cbw 2 and cbh 10 and is passed as (10, 2).
    call(ov_j2k_set_output_j2k_codeblock_size(h, o.cbh, o.cbw));
    // Entries beyond the highest resolution are dropped. With levels at -1 the cast gives the
    // largest size_t, so the whole list is sent.
    for (size_t r = 0; r < o.pp.size() && r <= size_t(o.levels); ++r)
        call(ov_j2k_set_output_j2k_channel_precinct_size(h, OV_J2K_ANY, uint32_t(r), uint32_t(o.pp[r].second),
                                                         uint32_t(o.pp[r].first)));
    if (o.tw) call(ov_j2k_set_output_j2k_tile_size(h, o.tw, o.th));
    if (o.txo || o.tyo) call(ov_j2k_set_output_j2k_tile_offset(h, o.txo, o.tyo));
    if (o.xo || o.yo) call(ov_j2k_set_output_j2k_image_offset(h, o.xo, o.yo));
    if (o.depth) call(ov_j2k_set_output_j2k_tile_partition_depth(h, o.depth));
    if (o.sop || o.eph || o.segsym) call(ov_j2k_set_output_j2k_error_resilience(h, o.sop, o.eph, o.segsym));
    if (o.tlm) call(ov_j2k_set_output_j2k_tile_toc(h));
    if (o.plt) call(ov_j2k_set_output_j2k_tile_data_toc(h));
    static const int kCoding[] = {OV_J2K_CODING_RESET, OV_J2K_CODING_TERMALL, OV_J2K_CODING_VERTICALLY_CAUSAL,
                                  OV_J2K_CODING_PREDICTABLE_TERMINATION};
    for (int b = 0; b < 4; ++b)
        if (o.coding & (1 << b)) call(ov_j2k_set_output_j2k_arithmetic_coding_option(h, kCoding[b], 1));
    if (o.ct >= 0) call(ov_j2k_set_output_j2k_color_xform(h, o.ct));
    if (o.wavelet_mct) call(ov_j2k_set_output_j2k_wavelet_mct(h, 1, -1, -1));
    return finish_j2k_encode(h, st, out);
}

class Encode : public ::testing::TestWithParam<Case> {};

TEST_P(Encode, LosslessEverywhere) {
    const Case& k = GetParam();
    Bytes b;
    ASSERT_EQ(encode_ours(k.image, k.opt, &b), OV_J2K_OK);
    const Planes want = expected(k.image, k.opt);
    // Our decoder: subsampled components one at a time (a component range leaves them at
    // their own size, and their colour was never transformed).
    const bool subsampled = !k.image.sub.empty();
    // Full-size pictures take one pass, which compares all the components together; subsampled
    // ones take a pass for each component.
    for (uint32_t c = 0; c < (subsampled ? k.image.comps : 1); ++c) {
        SCOPED_TRACE("component " + std::to_string(c));
        Controls ctl;
        if (subsampled) ctl.first = int(c), ctl.end = int(c) + 1;
        const Decoded d = decode(b, ctl);
        ASSERT_TRUE(d.ok()) << d.status;
        Planes got;
        const Planes one = subsampled ? Planes{want[c]} : want;
        ASSERT_TRUE(split_planes(d, one, &got));
        EXPECT_TRUE(planes_near(got, one, 0));
    }
    // The reference decoders, and the validator where it is installed.
    const std::string path = work_dir() + "enc_" + k.name + ".j2k";
    write_file(path, b);
    if (have_tool("jpylyzer")) {
        // The pipeline's exit status is that of grep, so the check rests on the validator's
        // printed verdict and not on its own exit code.
        EXPECT_TRUE(run_quiet("jpylyzer --format j2c " + path + " | grep -q '<isValid format=\"j2c\">True'"))
            << "the validator finds the codestream invalid";
    }
    const Stream stream{true, path, b};
    for (Tool t : {Tool::kOpj, Tool::kGrk}) {
        // A decoder that isn't installed is passed over without failing the test, so a pass may
        // rest on our decoder alone.
        if (!have_tool(decompressor(t))) continue;
        SCOPED_TRACE(decompressor(t));
        // Both turn subsampled colour into RGB; one can give the components one by one.
        if (t == Tool::kGrk && subsampled) continue;
        const bool one_by_one = t == Tool::kOpj && subsampled;
        for (uint32_t c = 0; c < (one_by_one ? k.image.comps : 1); ++c) {
            const std::string args = one_by_one ? "-c " + std::to_string(c) : t == Tool::kGrk ? "-H 1" : "";
            const Planes* p = reference_decode(t, stream, args);
            ASSERT_NE(p, nullptr) << "the reference decoder refused the codestream";
            EXPECT_TRUE(planes_near(*p, one_by_one ? Planes{want[c]} : want, 0));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, Encode, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The first encode leaves the thread option unset and serves as the reference. The picture has 3 x
// 3 = 9 tiles, which neither 2 nor 5 threads can share evenly, so work finishing out of order
// would show as different bytes.
TEST(EncodeThreads, AnyThreadCountWritesTheSameCodestream) {
    const ImageSpec s = img(150, 110, 3, 8);
    Options o;
    o.layers = 3;
    o.tw = 64, o.th = 48;
    Bytes one, many;
    ASSERT_EQ(encode_ours(s, o, &one), OV_J2K_OK);
    for (int n : {2, 5}) {
        o.threads = n;
        ASSERT_EQ(encode_ours(s, o, &many), OV_J2K_OK);
        EXPECT_TRUE(one == many) << n << " threads";
    }
}

TEST(EncodeWaveletMct, LosslessAcrossComponents) {
    // The transform across components is ours and our decoder's (the reference decoders
    // leave it out).
    const ImageSpec s = img(40, 30, 5, 8);
    Options o;
    o.wavelet_mct = true;
    Bytes b;
    ASSERT_EQ(encode_ours(s, o, &b), OV_J2K_OK);
    const Planes want = expected(s, o);
    const Decoded d = decode(b);
    ASSERT_TRUE(d.ok());
    Planes got;
    ASSERT_TRUE(split_planes(d, want, &got));
    EXPECT_TRUE(planes_near(got, want, 0));
}

}  // namespace
