// Interoperability: synthetic pictures encoded by the command-line encoders,
// decoded through the public interface and compared sample by sample with the
// source (lossless) or with a reference decoder's output (lossy, and the
// reduced, layered, tiled and windowed decodes).
//
// What the encoders offer and we lean on: opj_compress reads PGM/PPM and raw
// (-F, any depth, signed or not, per-component subsampling) but misreads the
// depth of PGX files, and refuses some raw layouts (four components of 12 bits,
// say); grk_compress reads PGX of 4 to 16 bits correctly but garbles signed raw
// samples above 8 bits and refuses subsampled raw input. Both reference decoders
// convert three-component 4:2:0 and 4:2:2 images from YCC to RGB on output, so
// lossy subsampled streams are checked with other layouts. Streams the encoders
// get wrong are checked against the reference decoders (Expect::kDecodersAgree)
// or in EncoderDefect; grk_compress -R (10.0.5) streams decode to the source in
// no decoder and are left out.
#include <random>

#include "interop_util.h"

namespace {

using namespace interop;

constexpr Tool O = Tool::kOpj;
constexpr Tool G = Tool::kGrk;

ImageSpec pnm(uint32_t w, uint32_t h, uint32_t comps, int depth = 8) { return {w, h, comps, depth, false, Format::kPnm, {}}; }
ImageSpec raw(uint32_t w, uint32_t h, uint32_t comps, int depth, bool sgn,
              std::vector<std::pair<uint32_t, uint32_t>> sub = {}) {
    return {w, h, comps, depth, sgn, Format::kRaw, std::move(sub)};
}
ImageSpec pgx(uint32_t w, uint32_t h, int depth, bool sgn) { return {w, h, 1, depth, sgn, Format::kPgx, {}}; }

const std::vector<std::pair<uint32_t, uint32_t>> k420 = {{1, 1}, {2, 2}, {2, 2}};
const std::vector<std::pair<uint32_t, uint32_t>> k422 = {{1, 1}, {2, 1}, {2, 1}};
const std::vector<std::pair<uint32_t, uint32_t>> kMixed = {{1, 1}, {1, 2}, {2, 1}, {4, 4}};
const std::vector<std::pair<uint32_t, uint32_t>> kLastHalved = {{1, 1}, {1, 1}, {2, 2}};
const std::vector<std::pair<uint32_t, uint32_t>> kFirstHalved = {{2, 2}, {1, 1}};

bool differing_subsampling(const ImageSpec& s) {
    for (uint32_t c = 1; c < s.comps; ++c)
        if (s.dx(c) != s.dx(0) || s.dy(c) != s.dy(0)) return true;
    return false;
}

#define REQUIRE_TOOL(tool)                                                            \
    do {                                                                              \
        if (!have_tool(tool)) GTEST_SKIP() << (tool) << " is not installed";          \
    } while (0)

// Output geometry and reported bits agree with the expected planes.
::testing::AssertionResult geometry_matches(const Decoded& d, const Planes& want) {
    int bits = 0;
    bool sgn = false;
    for (const Plane& p : want) bits += p.depth, sgn = sgn || p.sgn;
    if (d.channels != want.size())
        return ::testing::AssertionFailure() << d.channels << " channels, expected " << want.size();
    if (d.cols != want[0].w || d.rows != want[0].h)
        return ::testing::AssertionFailure() << d.cols << " x " << d.rows << ", expected " << want[0].w << " x " << want[0].h;
    if (d.bits != (sgn ? -bits : bits)) return ::testing::AssertionFailure() << "bits " << d.bits << ", expected " << bits;
    return ::testing::AssertionSuccess();
}

// Decodes `s` with controls `k` and compares the planar output with `want`.
::testing::AssertionResult decodes_to(const Stream& s, const Controls& k, const Planes& want, int tol) {
    const Decoded d = decode(s.bytes, k);
    if (!d.ok()) return ::testing::AssertionFailure() << "status " << d.input_status << "/" << d.status;
    Planes got;
    auto r = split_planes(d, want, &got);
    if (!r) return r;
    return planes_near(got, want, tol);
}

// The reference decoder's float path strays by a few units in 16-bit samples
// (further from the source than ours; see InteropPrecision.SixteenBitIrreversibleNearTheSource).
int lossy_tolerance(const ImageSpec& img) { return img.depth > 14 ? 4 : 1; }

// ---------------------------------------------------------------------------
// Whole-image decodes.

enum class Expect {
    kSource,         // lossless: equal to the source
    kReference,      // lossy: near opj_decompress
    kDecodersAgree,  // the encoder lost data: equal to grk_decompress, within 1 of opj_decompress
};

struct InteropCase {
    const char* name;
    Tool tool;
    ImageSpec image;
    const char* options;
    Expect expect;
};
void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

const InteropCase kInteropCases[] = {
    // Sizes, tiny and odd.
    {"opj_1x1", O, pnm(1, 1, 1), "-n 1", Expect::kSource},
    {"opj_1x23", O, pnm(1, 23, 1), "-n 1", Expect::kSource},
    {"opj_29x1", O, pnm(29, 1, 1), "-n 1", Expect::kSource},
    {"opj_17x3_rgb", O, pnm(17, 3, 3), "-n 2", Expect::kSource},
    {"opj_301x203_rgb", O, pnm(301, 203, 3), "", Expect::kSource},
    {"opj_rgb_no_levels", O, pnm(64, 48, 3), "-n 1", Expect::kSource},
    {"opj_10_levels", O, pnm(1024, 1024, 1), "-n 11 -b 64,32", Expect::kSource},
    // Depths and signs (every depth: InteropDepths).
    {"opj_grey16", O, pnm(40, 30, 1, 16), "-n 4", Expect::kSource},
    {"opj_grey12_pgm", O, pnm(37, 21, 1, 12), "-n 5 -b 8,8", Expect::kSource},
    {"opj_rgb16", O, pnm(24, 18, 3, 16), "-n 3", Expect::kSource},
    {"opj_raw_2c_s9", O, raw(30, 20, 2, 9, true), "-n 3", Expect::kSource},
    {"opj_raw_4c_u8", O, raw(30, 20, 4, 8, false), "-n 3", Expect::kSource},
    {"opj_raw_4c_s10_tiles", O, raw(30, 20, 4, 10, true), "-n 4 -t 16,16", Expect::kSource},
    {"opj_raw_3c_s16", O, raw(30, 20, 3, 16, true), "-n 3 -p PCRL", Expect::kSource},
    {"opj_raw_3c_s12_lossy", O, raw(30, 20, 3, 12, true), "-n 3 -I -r 6", Expect::kReference},
    // Either side of the depths whose reversible samples are held in 16 bits (10 bits with the
    // colour transform, 11 without), with deep decompositions.
    {"opj_rgb9_deep", O, raw(130, 90, 3, 9, false), "-n 7 -b 16,16", Expect::kSource},
    {"opj_rgb10_deep", O, pnm(130, 90, 3, 10), "-n 7 -b 16,16", Expect::kSource},
    {"opj_rgb11_deep", O, pnm(130, 90, 3, 11), "-n 7 -b 16,16", Expect::kSource},
    {"opj_grey10_deep", O, raw(130, 90, 1, 10, false), "-n 7", Expect::kSource},
    {"opj_grey11_deep", O, raw(130, 90, 1, 11, false), "-n 7", Expect::kSource},
    {"opj_rgb10_layers", O, pnm(130, 90, 3, 10), "-n 6 -r 60,20,5", Expect::kReference},
    // Progressions, layers and precincts (last layer lossless).
    {"opj_lrcp", O, pnm(64, 48, 3), "-n 4 -r 20,5,1 -c [32,32],[16,16] -b 16,16 -p LRCP", Expect::kSource},
    {"opj_rlcp", O, pnm(64, 48, 3), "-n 4 -r 20,5,1 -c [32,32],[16,16] -b 16,16 -p RLCP", Expect::kSource},
    {"opj_rpcl", O, pnm(64, 48, 3), "-n 4 -r 20,5,1 -c [32,32],[16,16] -b 16,16 -p RPCL", Expect::kSource},
    {"opj_pcrl", O, pnm(64, 48, 3), "-n 4 -r 20,5,1 -c [32,32],[16,16] -b 16,16 -p PCRL", Expect::kSource},
    {"opj_cprl", O, pnm(64, 48, 3), "-n 4 -r 20,5,1 -c [32,32],[16,16] -b 16,16 -p CPRL", Expect::kSource},
    {"opj_poc_resolutions", O, pnm(64, 48, 3), "-n 3 -r 9,3,1 -POC T1=0,0,3,2,3,RPCL/T1=2,0,3,3,3,PCRL",
     Expect::kSource},
    {"opj_poc_components", O, pnm(64, 48, 3), "-n 3 -r 9,3,1 -POC T1=0,0,3,3,2,LRCP/T1=0,2,3,3,3,CPRL",
     Expect::kSource},
    // A POC that ends the first progression after layer 0: the encoder writes
    // the 9 packets of layer 0 and nothing else.
    {"opj_poc_layer_split", O, pnm(64, 48, 3), "-n 3 -r 9,3,1 -POC T1=0,0,1,3,3,LRCP/T1=0,0,3,3,3,RLCP",
     Expect::kDecodersAgree},
    // Tiles, offsets, tile-parts, markers.
    {"opj_tiles_offsets", O, pnm(64, 48, 3), "-n 3 -t 20,15 -T 3,2 -d 5,7", Expect::kSource},
    {"opj_tiles_precincts", O, pnm(64, 48, 1), "-n 3 -t 16,16 -p RPCL -c [8,8]", Expect::kSource},
    {"opj_tileparts_r", O, pnm(64, 48, 3), "-n 4 -t 32,32 -TP R", Expect::kSource},
    {"opj_tileparts_l", O, pnm(64, 48, 3), "-n 3 -t 32,32 -TP L -r 20,5,1", Expect::kSource},
    {"opj_tileparts_c", O, pnm(64, 48, 3), "-n 3 -t 32,24 -TP C -p CPRL", Expect::kSource},
    {"opj_plt_tlm", O, pnm(64, 48, 3), "-n 3 -t 32,24 -PLT -TLM -TP R -SOP -EPH", Expect::kSource},
    {"opj_sop_eph", O, pnm(64, 48, 3), "-SOP -EPH -n 4 -r 30,10,1", Expect::kSource},
    // Code-blocks (every style combination: CodeBlockStyles).
    {"opj_cblk_4x4", O, pnm(40, 30, 1), "-n 3 -b 4,4", Expect::kSource},
    {"opj_cblk_64x4", O, pnm(80, 30, 1), "-n 3 -b 64,4", Expect::kSource},
    {"opj_cblk_4x64", O, pnm(30, 80, 1), "-n 3 -b 4,64", Expect::kSource},
    {"opj_cblk_32x8_all_modes", O, pnm(64, 48, 3), "-n 4 -b 32,8 -M 63", Expect::kSource},
    // Lossy.
    {"opj_rate_layers", O, pnm(64, 48, 3), "-n 4 -r 40,10,2", Expect::kReference},
    {"opj_psnr_layers", O, pnm(64, 48, 3), "-n 4 -q 30,40,45", Expect::kReference},
    {"opj_97_rate", O, pnm(64, 48, 3), "-I -r 20", Expect::kReference},
    {"opj_97_full", O, pnm(64, 48, 3), "-I -n 4", Expect::kReference},
    {"opj_97_layers_rlcp", O, pnm(64, 48, 1), "-I -n 5 -r 50,20,8 -b 16,16 -p RLCP -c [16,16]", Expect::kReference},
    {"opj_97_tiles_offsets", O, pnm(64, 48, 3), "-I -n 3 -t 20,15 -T 3,2 -d 5,7 -r 12", Expect::kReference},
    {"opj_grey16_lossy", O, pnm(40, 30, 1, 16), "-r 8 -n 3", Expect::kReference},
    {"opj_97_grey16", O, pnm(40, 30, 1, 16), "-I -r 4 -n 3", Expect::kReference},
    // Subsampling.
    {"opj_subsampled_grid", O, pnm(40, 30, 1), "-n 3 -s 2,2", Expect::kSource},
    {"opj_subsampled_grid_odd_origin", O, pnm(21, 15, 1), "-n 2 -s 2,2 -d 3,1", Expect::kReference},
    {"opj_420", O, raw(32, 24, 3, 8, false, k420), "-n 3", Expect::kSource},
    {"opj_420_tiles", O, raw(32, 24, 3, 8, false, k420), "-n 2 -t 16,16", Expect::kSource},
    {"opj_420_offsets", O, raw(32, 24, 3, 8, false, k420), "-n 3 -d 3,5 -t 12,12 -T 1,2", Expect::kSource},
    {"opj_422_10bit", O, raw(32, 24, 3, 10, false, k422), "-n 3 -t 16,8 -p PCRL", Expect::kSource},
    {"opj_mixed_subsampling", O, raw(32, 24, 4, 8, false, kMixed), "-n 2", Expect::kSource},
    {"opj_first_subsampled", O, raw(32, 24, 2, 10, false, kFirstHalved), "-n 3 -t 16,16", Expect::kSource},
    {"opj_mixed_subsampling_lossy", O, raw(32, 24, 4, 8, false, kMixed), "-n 2 -I -r 6 -t 16,16", Expect::kReference},
    {"opj_last_halved_lossy", O, raw(32, 24, 3, 8, false, kLastHalved), "-n 3 -r 8", Expect::kReference},
    // Region of interest, transforms, guard bits, comments.
    {"opj_roi_lossless", O, pnm(64, 48, 3), "-n 3 -ROI c=0,U=5", Expect::kSource},
    {"opj_roi_lossy", O, pnm(64, 48, 3), "-n 3 -ROI c=1,U=3 -r 30", Expect::kReference},
    {"opj_no_mct", O, pnm(64, 48, 3), "-n 3 -mct 0", Expect::kSource},
    {"opj_guard_bits_1", O, pnm(40, 30, 1), "-n 3 -GuardBits 1", Expect::kSource},
    // No guard bit: the 5/3 coefficients outgrow their bit-planes in the encoder.
    {"opj_guard_bits_0", O, pnm(40, 30, 1), "-n 3 -GuardBits 0", Expect::kDecodersAgree},
    {"opj_guard_bits_4_lossy", O, pnm(40, 30, 3), "-n 3 -GuardBits 4 -I -r 10", Expect::kReference},
    {"opj_comment", O, pnm(20, 20, 1), "-n 2 -C interop", Expect::kSource},
    // The last tile column is one sample wide: the encoders lose it (EncoderDefect).
    {"opj_301x203_last_tile_one_column", O, pnm(301, 203, 3), "-t 100,70", Expect::kDecodersAgree},

    {"grk_1x1", G, pnm(1, 1, 1), "-n 1", Expect::kSource},
    {"grk_17x3_rgb", G, pnm(17, 3, 3), "-n 3", Expect::kSource},
    {"grk_10_levels", G, pnm(64, 48, 1), "-n 11", Expect::kSource},
    {"grk_15_levels_rgb", G, pnm(40, 30, 3), "-n 16", Expect::kSource},
    {"grk_32_levels", G, pnm(23, 19, 1), "-n 33", Expect::kSource},
    {"grk_lrcp", G, pnm(64, 48, 3), "-n 4 -r 20,5,1 -c [32,32],[16,16] -b 16,16 -p LRCP", Expect::kSource},
    {"grk_rlcp", G, pnm(64, 48, 3), "-n 4 -r 20,5,1 -c [32,32],[16,16] -b 16,16 -p RLCP", Expect::kSource},
    {"grk_rpcl", G, pnm(64, 48, 3), "-n 4 -r 20,5,1 -c [32,32],[16,16] -b 16,16 -p RPCL", Expect::kSource},
    {"grk_pcrl", G, pnm(64, 48, 3), "-n 4 -r 20,5,1 -c [32,32],[16,16] -b 16,16 -p PCRL", Expect::kSource},
    {"grk_cprl", G, pnm(64, 48, 3), "-n 4 -r 20,5,1 -c [32,32],[16,16] -b 16,16 -p CPRL", Expect::kSource},
    {"grk_tiles_offsets", G, pnm(64, 48, 3), "-n 3 -t 20,15 -T 3,2 -d 5,7", Expect::kSource},
    {"grk_tileparts_r", G, pnm(64, 48, 3), "-n 4 -t 32,32 -u R", Expect::kSource},
    {"grk_tileparts_l", G, pnm(64, 48, 3), "-n 3 -t 32,32 -u L -r 20,5,1", Expect::kSource},
    {"grk_tileparts_c", G, pnm(64, 48, 3), "-n 3 -t 32,24 -u C -p CPRL", Expect::kSource},
    {"grk_plt_tlm", G, pnm(64, 48, 3), "-n 3 -t 32,24 -L -X -u R -S -E", Expect::kSource},
    {"grk_sop_eph", G, pnm(64, 48, 3), "-S -E -n 4 -r 30,10,1", Expect::kSource},
    {"grk_cblk_4x4_precincts", G, pnm(40, 30, 1), "-n 3 -b 4,4 -c [8,8]", Expect::kSource},
    {"grk_raw_4c_s8", G, raw(30, 20, 4, 8, true), "-n 4 -b 8,8", Expect::kSource},
    {"grk_raw_2c_u16", G, raw(30, 20, 2, 16, false), "-n 3", Expect::kSource},
    {"grk_raw_3c_u5", G, raw(30, 20, 3, 5, false), "-n 3", Expect::kSource},
    {"grk_pgx_s16", G, pgx(33, 17, 16, true), "-n 4 -p RPCL", Expect::kSource},
    {"grk_pgx_s12_lossy", G, pgx(40, 30, 12, true), "-I -r 8 -n 3", Expect::kReference},
    {"grk_rate_layers", G, pnm(64, 48, 3), "-n 4 -r 40,10,2", Expect::kReference},
    {"grk_psnr_layers", G, pnm(64, 48, 3), "-n 4 -q 35,45", Expect::kReference},
    {"grk_97_rate_all_modes", G, pnm(64, 48, 3), "-I -r 20 -M 63", Expect::kReference},
    {"grk_97_tiles_offsets", G, pnm(64, 48, 3), "-I -n 3 -t 20,15 -T 3,2 -d 5,7 -r 12", Expect::kReference},
};

class Interop : public ::testing::TestWithParam<InteropCase> {};

TEST_P(Interop, DecodesLikeTheSourceOrTheReference) {
    const InteropCase& k = GetParam();
    REQUIRE_TOOL(compressor(k.tool));
    REQUIRE_TOOL("opj_decompress");
    const Stream& s = encode(k.tool, k.image, k.options);
    ASSERT_TRUE(s.ok) << compressor(k.tool) << " " << k.options << " failed";
    const bool native = differing_subsampling(k.image);

    Planes want;
    int tol = 0;
    switch (k.expect) {
        case Expect::kSource: want = source_image(k.image); break;
        case Expect::kReference: {
            const Planes* ref = reference_decode(O, s, "");
            ASSERT_NE(ref, nullptr) << "opj_decompress failed";
            want = *ref;
            tol = lossy_tolerance(k.image);
            break;
        }
        case Expect::kDecodersAgree: {
            REQUIRE_TOOL("grk_decompress");
            const Planes* ref = reference_decode(G, s, "");
            ASSERT_NE(ref, nullptr) << "grk_decompress failed";
            want = *ref;
            break;
        }
    }

    // Components of differing subsampling: their own planes through a
    // component range, and the upsampled planes of the plain retrieval.
    Controls all;
    if (native) all.first = 0, all.end = int(k.image.comps);
    const Decoded d = decode(s.bytes, all);
    ASSERT_TRUE(d.ok()) << "status " << d.input_status << "/" << d.status;
    EXPECT_EQ(d.decoder_status, 0u);
    Planes got;
    ASSERT_TRUE(split_planes(d, want, &got));
    EXPECT_TRUE(planes_near(got, want, tol));
    if (!native) {
        EXPECT_TRUE(geometry_matches(d, want));
    }

    if (native) {
        Planes full;
        for (uint32_t c = 0; c < k.image.comps; ++c)
            full.push_back(upsample_model(want[c], k.image.dx(c), k.image.dy(c), k.image.w, k.image.h));
        const Decoded up = decode(s.bytes);
        ASSERT_TRUE(up.ok()) << "status " << up.input_status << "/" << up.status;
        ASSERT_TRUE(split_planes(up, full, &got));
        EXPECT_TRUE(planes_near(got, full, tol));
        EXPECT_TRUE(geometry_matches(up, full));
    }
    if (k.expect == Expect::kDecodersAgree) {
        const Planes* opj = reference_decode(O, s, "");
        ASSERT_NE(opj, nullptr);
        EXPECT_TRUE(planes_near(got, *opj, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Interop, ::testing::ValuesIn(kInteropCases),
                         [](const ::testing::TestParamInfo<InteropCase>& i) { return std::string(i.param.name); });

// The reference decoder's rounding at 16 bits: ours stays within 1 of the
// source where the reference strays by more, so the lossy tolerance above is
// the reference's, not ours.
TEST(InteropPrecision, SixteenBitIrreversibleNearTheSource) {
    REQUIRE_TOOL("opj_compress");
    const ImageSpec img = pnm(40, 30, 1, 16);
    for (const char* opt : {"-I -n 1", "-I -n 3"}) {
        SCOPED_TRACE(opt);
        const Stream& s = encode(O, img, opt);
        ASSERT_TRUE(s.ok);
        EXPECT_TRUE(decodes_to(s, {}, source_image(img), 1));
    }
}

// Every code-block style combination, lossless with layers and lossy.
struct StyleSweep {
    const char* name;
    Tool tool;
    bool lossy;
};
void PrintTo(const StyleSweep& c, std::ostream* os) { *os << c.name; }

class CodeBlockStyles : public ::testing::TestWithParam<StyleSweep> {};

TEST_P(CodeBlockStyles, EveryModeSwitchCombination) {
    const StyleSweep& k = GetParam();
    REQUIRE_TOOL(compressor(k.tool));
    REQUIRE_TOOL("opj_decompress");
    const ImageSpec img = pnm(24, 20, 3);
    for (int m = 1; m <= 63; ++m) {
        SCOPED_TRACE("-M " + std::to_string(m));
        // The encoders refuse some styles with some rates ("cannot encode
        // tile"); the next option set keeps the style.
        const std::string base = "-n 3 -M " + std::to_string(m);
        const char* const rates[2][4] = {{" -b 8,8 -r 10,3,1", " -b 8,8", " -b 16,16 -r 10,3,1", " -b 16,16"},
                                         {" -b 8,8 -r 12,4", " -b 8,8 -r 12", " -b 16,16 -r 12,4", " -b 16,16 -r 5"}};
        const Stream* s = nullptr;
        for (const char* r : rates[k.lossy]) {
            s = &encode(k.tool, img, base + r);
            if (s->ok) break;
        }
        ASSERT_TRUE(s->ok) << base << ": every option set was refused";
        const Planes* want = k.lossy ? reference_decode(O, *s, "") : &source_image(img);
        ASSERT_NE(want, nullptr);
        EXPECT_TRUE(decodes_to(*s, {}, *want, k.lossy ? 1 : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, CodeBlockStyles,
                         ::testing::Values(StyleSweep{"opj_lossless", O, false}, StyleSweep{"opj_lossy", O, true},
                                           StyleSweep{"grk_lossless", G, false}, StyleSweep{"grk_lossy", G, true}),
                         [](const ::testing::TestParamInfo<StyleSweep>& i) { return std::string(i.param.name); });

// Every depth from 1 to 16, signed and unsigned: raw through opj_compress,
// PGX (4 bits and more) or raw through grk_compress.
TEST(InteropDepths, EveryDepthAndSign) {
    for (Tool tool : {O, G}) {
        if (!have_tool(compressor(tool))) continue;
        for (int depth = 1; depth <= 16; ++depth)
            for (bool sgn : {false, true}) {
                SCOPED_TRACE(std::string(compressor(tool)) + (sgn ? " signed " : " unsigned ") + std::to_string(depth));
                const ImageSpec img = tool == G && depth >= 4 ? pgx(19, 13, depth, sgn) : raw(30, 20, 1, depth, sgn);
                const Stream& s = encode(tool, img, depth % 2 ? "-n 3" : "-n 2 -b 4,4");
                ASSERT_TRUE(s.ok);
                const Siz siz = read_siz(s.bytes);
                ASSERT_TRUE(siz.ok);
                ASSERT_EQ(siz.comps[0].depth, depth);
                ASSERT_EQ(siz.comps[0].sgn, sgn);
                const Decoded d = decode(s.bytes);
                ASSERT_TRUE(d.ok()) << "status " << d.input_status << "/" << d.status;
                Planes got;
                ASSERT_TRUE(split_planes(d, source_image(img), &got));
                EXPECT_TRUE(planes_near(got, source_image(img), 0));
                EXPECT_TRUE(geometry_matches(d, source_image(img)));
            }
    }
}

// Root cause of the one-sample tile column (301 x 203, -t 100,70): it is the
// encoders'. The column's tile-component [300, 301) is one sample wide, so its
// resolutions become empty across (but not down) from level 3 on. With 5 levels
// both encoders write level-3 coefficients that are not those of the source
// (with 4 levels the same column is coded right); the same happens to a column
// [33, 34) with 2 levels. Every decoder then gives the same wrong column: ours
// equals grk_decompress sample for sample and opj_decompress within 1. The same
// geometry one row high instead of one column wide is coded right.
TEST(EncoderDefect, OneSampleTileColumn) {
    REQUIRE_TOOL("opj_compress");
    REQUIRE_TOOL("grk_compress");
    REQUIRE_TOOL("grk_decompress");
    struct {
        const char* offset;
        const char* right;  // levels coded right
        const char* lost;   // one level more: the column is lost
    } const geometries[] = {{"44", "-n 5", "-n 6"}, {"33", "-n 2", "-n 3"}};
    const ImageSpec column = pnm(1, 70, 1), row = pnm(70, 1, 1);
    for (Tool tool : {O, G})
        for (const auto& g : geometries) {
            SCOPED_TRACE(std::string(compressor(tool)) + " at x = " + g.offset);
            const std::string at = std::string(" -d ") + g.offset + ",0", down = std::string(" -d 0,") + g.offset;
            const Stream& right = encode(tool, column, g.right + at);
            const Stream& lost = encode(tool, column, g.lost + at);
            const Stream& across = encode(tool, row, g.lost + down);
            ASSERT_TRUE(right.ok && lost.ok && across.ok);
            EXPECT_TRUE(decodes_to(right, {}, source_image(column), 0));
            EXPECT_TRUE(decodes_to(across, {}, source_image(row), 0));
            EXPECT_FALSE(decodes_to(lost, {}, source_image(column), 0)) << "the encoder no longer loses the column";
            const Planes* grk = reference_decode(G, lost, "");
            ASSERT_NE(grk, nullptr);
            EXPECT_TRUE(decodes_to(lost, {}, *grk, 0));
        }
}

// grk_compress -POC writes the progression changes into the main header and
// again into the tile-part header, there with every progression order byte 0
// (LRCP), while it orders the packets by the main header's. A tile-part POC
// takes precedence, so we read the packets as LRCP (the reference decoders
// keep the main header's order). With the tile-part's order bytes set to the
// main header's, the stream decodes to the source.
TEST(EncoderDefect, TilePartPocOrder) {
    REQUIRE_TOOL("grk_compress");
    const ImageSpec img = pnm(64, 48, 3);
    const Stream& s = encode(G, img, "-n 3 -r 9,3,1 -P T0=0,0,3,2,3,RPCL/T0=2,0,3,3,3,PCRL");
    ASSERT_TRUE(s.ok);
    const Bytes& b = s.bytes;
    auto find_poc = [&](size_t from, size_t to) {
        for (size_t i = from; i + 4 <= to; i += 2 + (size_t(b[i + 2]) << 8 | b[i + 3]))
            if (b[i] == 0xFF && b[i + 1] == 0x5F) return i;
        return size_t(0);
    };
    const size_t main_poc = find_poc(2, main_header_end(b));
    const auto headers = tile_part_headers(b);
    ASSERT_FALSE(headers.empty());
    const size_t tile_poc = find_poc(headers[0].first + 12, headers[0].second - 2);
    ASSERT_NE(main_poc, 0u);
    ASSERT_NE(tile_poc, 0u) << "no tile-part POC any more";
    const size_t len = size_t(b[main_poc + 2]) << 8 | b[main_poc + 3];
    ASSERT_EQ(len, 16u);  // two changes of 7 bytes
    ASSERT_EQ(b[main_poc + 10], OV_J2K_PROGRESSION_RPCL);
    ASSERT_EQ(b[main_poc + 17], OV_J2K_PROGRESSION_PCRL);
    EXPECT_EQ(b[tile_poc + 10], OV_J2K_PROGRESSION_LRCP);
    EXPECT_EQ(b[tile_poc + 17], OV_J2K_PROGRESSION_LRCP);
    Stream fixed = s;
    fixed.bytes[tile_poc + 10] = b[main_poc + 10];
    fixed.bytes[tile_poc + 17] = b[main_poc + 17];
    EXPECT_TRUE(decodes_to(fixed, {}, source_image(img), 0));
    EXPECT_FALSE(decodes_to(s, {}, source_image(img), 0));
}

// ---------------------------------------------------------------------------
// Decoding controls against the reference decoder's -r, -l, -t, -d and the
// source's components.

struct ControlCase {
    const char* name;
    Tool tool;
    ImageSpec image;
    const char* options;
    Controls controls;
    const char* reference;  // opj_decompress arguments; nullptr: the source's components
    int tolerance;
    const char* known = nullptr;  // a known fault in a file this suite may not change
};
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

Controls reduce(int r) {
    Controls k;
    k.resolution = r;
    return k;
}
Controls layers(int q) {
    Controls k;
    k.quality = q;
    return k;
}
Controls tile(int t, int r = 1) {
    Controls k;
    k.tile = t;
    k.resolution = r;
    return k;
}
Controls window(uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, int r = 1) {
    Controls k;
    k.region = true;
    k.x0 = x0, k.y0 = y0, k.x1 = x1, k.y1 = y1;
    k.resolution = r;
    return k;
}
Controls range(int first, int end, int r = 1) {
    Controls k;
    k.first = first, k.end = end;
    k.resolution = r;
    return k;
}
Controls with_range(Controls k, int first, int end) {
    k.first = first, k.end = end;
    return k;
}

// The part of a source plane (subsampled by dx, dy on an image at the origin) that a decode
// region [x0, x1) x [y0, y1) covers: the plane's own samples there, ceil(x1 / dx) - ceil(x0 / dx)
// by ceil(y1 / dy) - ceil(y0 / dy), as many as the region's size divided by the factors or one
// fewer when the region starts between two of its samples.
Plane crop(const Plane& p, uint32_t dx, uint32_t dy, const Controls& k) {
    const uint32_t cx0 = uint32_t((k.x0 + dx - 1) / dx), cy0 = uint32_t((k.y0 + dy - 1) / dy);
    const uint32_t cx1 = std::min<uint32_t>(uint32_t((k.x1 + dx - 1) / dx), p.w);
    const uint32_t cy1 = std::min<uint32_t>(uint32_t((k.y1 + dy - 1) / dy), p.h);
    Plane o = p;
    o.w = cx1 > cx0 ? cx1 - cx0 : 0, o.h = cy1 > cy0 ? cy1 - cy0 : 0;
    o.v.clear();
    for (uint32_t y = 0; y < o.h; ++y)
        for (uint32_t x = 0; x < o.w; ++x) o.v.push_back(p.at(cx0 + x, cy0 + y));
    return o;
}

const char* const kTiled = "-n 4 -t 20,15 -T 3,2 -d 5,7";  // 4 x 4 tiles, offsets everywhere
const char* const kLayered = "-n 4 -r 40,10,2 -c [32,32],[16,16] -b 16,16";

const ControlCase kControlCases[] = {
    {"reduce_1", O, pnm(64, 48, 3), kTiled, reduce(2), "-r 1", 0},
    {"reduce_2", O, pnm(64, 48, 3), kTiled, reduce(3), "-r 2", 0},
    {"reduce_3", O, pnm(64, 48, 3), kTiled, reduce(4), "-r 3", 0},
    {"reduce_past_levels", O, pnm(64, 48, 3), kTiled, reduce(9), "-r 3", 0},
    {"reduce_10_levels", O, pnm(1024, 1024, 1), "-n 11 -b 64,32", reduce(10), "-r 9", 0},
    {"reduce_odd_size", O, pnm(301, 203, 1), "-n 5 -c [32,32]", reduce(3), "-r 2", 0},
    {"reduce_lossy_97", O, pnm(64, 48, 3), "-I -n 4 -r 15", reduce(2), "-r 1", 1},
    {"reduce_grk_stream", G, pnm(64, 48, 3), "-n 4 -t 32,24 -p RPCL", reduce(3), "-r 2", 0},
    {"reduce_subsampled", O, raw(32, 24, 4, 8, false, kMixed), "-n 3 -t 16,16", range(0, 4, 2), "-r 1", 0},
    {"layers_2_of_3", O, pnm(64, 48, 3), kLayered, layers(2), "-l 2", 1},
    {"layers_1_of_3", O, pnm(64, 48, 3), kLayered, layers(3), "-l 1", 1},
    {"layers_97", O, pnm(64, 48, 1), "-I -n 4 -r 50,20,5", layers(2), "-l 2", 1},
    {"layers_grk_stream", G, pnm(64, 48, 3), "-n 4 -r 30,8,1 -p RLCP", layers(2), "-l 2", 1},
    {"tile_first", O, pnm(64, 48, 3), kTiled, tile(0), "-t 0", 0},
    {"tile_inner", O, pnm(64, 48, 3), kTiled, tile(6), "-t 6", 0},
    {"tile_last", O, pnm(64, 48, 3), kTiled, tile(15), "-t 15", 0},
    {"tile_reduced", O, pnm(64, 48, 3), kTiled, tile(5, 2), "-t 5 -r 1", 0},
    {"tile_tileparts_tlm", O, pnm(64, 48, 3), "-n 3 -t 32,24 -TP R -TLM", tile(3), "-t 3", 0},
    {"region_across_tiles", O, pnm(64, 48, 3), kTiled, window(10, 9, 37, 30), "-d 10,9,37,30", 0},
    {"region_one_sample", O, pnm(64, 48, 3), kTiled, window(5, 7, 6, 8), "-d 5,7,6,8", 0},
    {"region_bottom_right", O, pnm(64, 48, 3), kTiled, window(50, 40, 69, 55), "-d 50,40,69,55", 0},
    {"region_reduced", O, pnm(64, 48, 3), kTiled, window(10, 9, 37, 30, 2), "-d 10,9,37,30 -r 1", 0},
    {"region_lossy", O, pnm(64, 48, 3), "-I -n 4 -r 20", window(7, 3, 50, 29), "-d 7,3,50,29", 1},
    // Precincts next to the region carry coefficients its samples depend on.
    {"region_precincts", O, pnm(301, 203, 1), "-n 5 -c [32,32]", window(99, 41, 180, 150), "-d 99,41,180,150", 0},
    {"region_precincts_aligned", O, pnm(301, 203, 1), "-n 5 -c [32,32]", window(96, 32, 192, 160), "-d 96,32,192,160",
     0},
    {"region_precincts_97", O, pnm(64, 48, 3), "-I -n 4 -r 20 -c [16,16]", window(7, 3, 50, 29), "-d 7,3,50,29", 1},
    {"region_precincts_tiles_reduced", O, pnm(301, 203, 3), "-n 5 -d 5,7 -t 128,96 -T 3,5 -c [32,32],[16,16] -p RPCL",
     window(61, 37, 200, 171, 2), "-d 61,37,200,171 -r 1", 0},
    {"region_precincts_420", O, raw(64, 48, 3, 8, false, k420), "-n 4 -c [16,16],[8,8]",
     with_range(window(9, 13, 41, 30), 0, 3), nullptr, 0},
    {"range_without_mct", O, raw(30, 20, 4, 10, true), "-n 3 -mct 0", range(1, 3), nullptr, 0},
    {"range_alpha_of_rgba", O, raw(30, 20, 4, 8, false), "-n 3", range(3, 4), nullptr, 0},
    {"range_all_without_mct", G, raw(30, 20, 3, 9, false), "-n 3 -Y 0", range(0, 3), nullptr, 0},
    {"range_chroma_420", O, raw(32, 24, 3, 8, false, k420), "-n 3 -t 16,16", range(1, 3), nullptr, 0},
    {"range_reduced", O, raw(32, 24, 4, 8, false, kMixed), "-n 3", range(1, 4, 2), "-r 1", 0},
};

class DecodeControls : public ::testing::TestWithParam<ControlCase> {};

TEST_P(DecodeControls, MatchTheReferenceCrop) {
    const ControlCase& k = GetParam();
    REQUIRE_TOOL(compressor(k.tool));
    REQUIRE_TOOL("opj_decompress");
    if (k.known) GTEST_SKIP() << k.known;
    const Stream& s = encode(k.tool, k.image, k.options);
    ASSERT_TRUE(s.ok) << compressor(k.tool) << " " << k.options << " failed";
    Planes want;
    if (k.reference) {
        const Planes* ref = reference_decode(O, s, k.reference);
        ASSERT_NE(ref, nullptr) << "opj_decompress " << k.reference << " failed";
        want = *ref;
    } else {
        want = source_image(k.image);
        if (k.controls.region)
            for (uint32_t c = 0; c < k.image.comps; ++c) want[c] = crop(want[c], k.image.dx(c), k.image.dy(c), k.controls);
    }
    if (k.controls.first >= 0) want = Planes(want.begin() + k.controls.first, want.begin() + k.controls.end);
    const Decoded d = decode(s.bytes, k.controls);
    ASSERT_TRUE(d.ok()) << "status " << d.input_status << "/" << d.status;
    Planes got;
    ASSERT_TRUE(split_planes(d, want, &got));
    EXPECT_TRUE(planes_near(got, want, k.tolerance));
    EXPECT_EQ(d.channels, want.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeControls, ::testing::ValuesIn(kControlCases),
                         [](const ::testing::TestParamInfo<ControlCase>& i) { return std::string(i.param.name); });

// Signed irreversible samples are rounded to the nearest value: x + 0.5 was
// truncated, which rounds negative samples towards zero, half of them one too
// high. Near-lossless 12-bit streams: no bias against the source, and within 1
// of the reference everywhere.
TEST(InteropRegression, SignedIrreversibleRoundsToNearest) {
    REQUIRE_TOOL("opj_compress");
    REQUIRE_TOOL("opj_decompress");
    for (const ImageSpec& img : {raw(30, 20, 3, 12, true), raw(30, 20, 1, 10, true)}) {
        SCOPED_TRACE(img.key());
        const Stream& s = encode(O, img, "-n 3 -I");
        ASSERT_TRUE(s.ok);
        const Planes& src = source_image(img);
        const Decoded d = decode(s.bytes);
        ASSERT_TRUE(d.ok());
        Planes got;
        ASSERT_TRUE(split_planes(d, src, &got));
        int64_t sum = 0, count = 0;
        for (size_t c = 0; c < src.size(); ++c)
            for (size_t i = 0; i < src[c].v.size(); ++i, ++count) sum += got[c].v[i] - src[c].v[i];
        EXPECT_LT(std::abs(double(sum) / double(count)), 0.1) << "mean error " << double(sum) / double(count);
        EXPECT_TRUE(planes_near(got, src, 3));
        const Planes* ref = reference_decode(O, s, "");
        ASSERT_NE(ref, nullptr);
        EXPECT_TRUE(planes_near(got, *ref, 1));
    }
}

// A component range that leaves out component 0 keeps the components' own
// grid: 4:2:0 chroma comes back at 16 x 12, not at the luma's 32 x 24 (the
// factors used to be taken relative to the selected channels, and the raw
// writer then read 32 x 24 samples from each 16 x 12 plane).
TEST(InteropRegression, ChromaRangeKeepsItsGrid) {
    REQUIRE_TOOL("opj_compress");
    const ImageSpec img = raw(32, 24, 3, 8, false, k420);
    const Stream& s = encode(O, img, "-n 3");
    ASSERT_TRUE(s.ok);
    const Planes& src = source_image(img);
    for (int first = 1; first <= 2; ++first) {
        SCOPED_TRACE("range [" + std::to_string(first) + ", 3)");
        const Decoded d = decode(s.bytes, range(first, 3));
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.cols, 16u);
        EXPECT_EQ(d.rows, 12u);
        EXPECT_EQ(d.raw.size(), size_t(3 - first) * 16 * 12);
        EXPECT_TRUE(decodes_to(s, range(first, 3), Planes(src.begin() + first, src.end()), 0));
    }
}

// Subsampled components on an origin that is not a multiple of the factors.
// The first n components as opj_decompress gives each alone (-c N): it turns three components
// of 4:2:0 into RGB otherwise.
Planes components_alone(const Stream& s, int n) {
    Planes out;
    for (int c = 0; c < n; ++c) {
        const Planes* one = reference_decode(O, s, "-c " + std::to_string(c));
        if (!one || one->size() != 1) return {};
        out.push_back((*one)[0]);
    }
    return out;
}

#ifdef OVJ2K_WITH_FORMATS_EXTRA
// Our PGX or PNM output of a stream (of one channel when `channel` is not -1), read back.
::testing::AssertionResult file_output(const Bytes& stream, int32_t type, int channel, Planes* out) {
    CodecHandle* h = nullptr;
    if (ov_j2k_create(&h) != OV_J2K_OK) return ::testing::AssertionFailure() << "no codec object";
    OvJ2kStatus st = ov_j2k_set_input_image(h, stream.data(), stream.size());
    if (!st && channel >= 0) st = ov_j2k_set_input_j2k_selected_channel(h, uint32_t(channel));
    if (!st) st = ov_j2k_set_output_type(h, type);
    unsigned char* buf = nullptr;
    size_t len = 0;
    if (!st) st = ov_j2k_get_output_image(h, &buf, &len);
    Bytes file;
    if (buf) {
        file.assign(buf, buf + len);
        ov_j2k_free(h, buf);
    }
    ov_j2k_destroy(h);
    if (st) return ::testing::AssertionFailure() << "status " << st;
    out->clear();
    if (type == OV_J2K_TYPE_PNM) {
        if (!read_pnm(file, out)) return ::testing::AssertionFailure() << "not a PNM file";
        return ::testing::AssertionSuccess();
    }
    static int serial = 0;
    const std::string path = work_dir() + "ours" + std::to_string(serial++) + ".pgx";
    write_file(path, file);
    out->resize(1);
    if (!read_pgx(path, &(*out)[0])) return ::testing::AssertionFailure() << "not a PGX file";
    return ::testing::AssertionSuccess();
}
#endif

// All at 2 x 2 on (3, 1): the image is ceil(x1 / 2) - ceil(x0 / 2) samples wide
// (dividing the reference-grid width by 2 gave one column more than the plane
// held). 4:2:0 with the origin moved to (1, 1): the chroma planes are 15 x 11,
// ceil(32 / 2) - ceil(1 / 2) by ceil(24 / 2) - ceil(1 / 2), though the image is
// 31 x 23 on the luma grid; they come out at that size, sample by sample as the
// reference decoder gives each component alone.
TEST(InteropRegression, SubsampledPlanesOnAnOddOrigin) {
    REQUIRE_TOOL("opj_compress");
    REQUIRE_TOOL("opj_decompress");
    const Stream& grid = encode(O, pnm(21, 15, 1), "-n 2 -s 2,2 -d 3,1");
    ASSERT_TRUE(grid.ok);
    const Planes* ref = reference_decode(O, grid, "");
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ((*ref)[0].w, 20u);  // ceil(44 / 2) - ceil(3 / 2): the encoder's grid loses a column
    EXPECT_TRUE(decodes_to(grid, {}, *ref, 0));
    EXPECT_TRUE(decodes_to(grid, range(0, 1), *ref, 0));

    const ImageSpec img = raw(32, 24, 3, 8, false, k420);
    const Stream& s = encode(O, img, "-n 3");
    ASSERT_TRUE(s.ok);
    Bytes moved = s.bytes;
    moved[19] = 1;  // XOsiz
    moved[23] = 1;  // YOsiz
    const Siz siz = read_siz(moved);
    ASSERT_TRUE(siz.ok && siz.X0 == 1 && siz.Y0 == 1);
    const Decoded native = decode(moved, range(0, 3));
    ASSERT_TRUE(native.ok()) << native.status;
    EXPECT_EQ(native.cols, 31u);
    EXPECT_EQ(native.rows, 23u);
    Stream moved_stream;
    moved_stream.ok = true;
    moved_stream.bytes = moved;
    moved_stream.path = work_dir() + "moved_420.j2k";
    write_file(moved_stream.path, moved);
    const Planes want = components_alone(moved_stream, 3);
    ASSERT_EQ(want.size(), 3u) << "opj_decompress -c failed";
    ASSERT_EQ(want[1].w, 15u);
    ASSERT_EQ(want[1].h, 11u);
    Planes got;
    ASSERT_TRUE(split_planes(native, want, &got));
    EXPECT_TRUE(planes_near(got, want, 0));
    const Decoded up = decode(moved);
    ASSERT_TRUE(up.ok()) << up.status;
    EXPECT_EQ(up.raw.size(), size_t(3) * 31 * 23);
    Planes full = {want[0]};
    for (int c = 1; c < 3; ++c) full.push_back(upsample_model(want[c], 2, 2, 31, 23));
    ASSERT_TRUE(split_planes(up, full, &got));
    EXPECT_TRUE(planes_near(got, full, 0));
}

// Subsampled components on the origin (1, 1), in tiles: a chroma component of 67 x 45 at 2 x 2
// holds ceil(68 / 2) - ceil(1 / 2) = 33 columns and ceil(46 / 2) - ceil(1 / 2) = 22 rows, one
// fewer of each than the 67 x 45 grid divided by 2. Selected alone, with others (interleaved as
// well) or beside the luma, as raw planes, PGX or PNM, they come out at that size, sample by
// sample as a reference decoder gives each component: opj_decompress -c N for 4:2:0, and for two
// components, which neither reference decoder converts to RGB, grk_decompress (on 32 x 32 tiles
// opj_decompress is one off in the tile whose chroma has no low-pass sample; grk_decompress and
// we agree there).
void expect_own_extents(const Stream& s, const Planes& ref) {
    const int n = int(ref.size());
    for (int first = 0; first < n; ++first) {
        for (int end = first + 1; end <= n; ++end) {
            SCOPED_TRACE("components " + std::to_string(first) + " to " + std::to_string(end));
            const Decoded d = decode(s.bytes, range(first, end));
            ASSERT_TRUE(d.ok()) << d.status;
            const Planes want(ref.begin() + first, ref.begin() + end);
            EXPECT_EQ(d.cols, want[0].w);
            EXPECT_EQ(d.rows, want[0].h);
            Planes got;
            ASSERT_TRUE(split_planes(d, want, &got));
            EXPECT_TRUE(planes_near(got, want, 0));
        }
    }
}

TEST(InteropRegression, SelectedSubsampledComponentsKeepTheirExtent) {
    REQUIRE_TOOL("opj_compress");
    REQUIRE_TOOL("opj_decompress");
    const Stream& s = encode(O, raw(67, 45, 3, 8, false, k420), "-mct 0 -n 3 -t 24,24 -d 1,1");
    ASSERT_TRUE(s.ok);
    const Planes ref = components_alone(s, 3);
    ASSERT_EQ(ref.size(), 3u) << "opj_decompress -c failed";
    ASSERT_EQ(ref[0].w, 67u);
    ASSERT_EQ(ref[0].h, 45u);
    ASSERT_EQ(ref[1].w, 33u);
    ASSERT_EQ(ref[1].h, 22u);
    expect_own_extents(s, ref);
    // Both chroma components pixel by pixel.
    {
        CodecHandle* h = nullptr;
        ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_input_image(h, s.bytes.data(), s.bytes.size()), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_input_j2k_selected_channel_range(h, 1, 3), OV_J2K_OK);
        unsigned char* buf = nullptr;
        size_t len = 0;
        uint64_t rows = 0, cols = 0, ch = 0;
        int32_t bits = 0;
        ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, &rows, &cols, &ch, &bits, 1), OV_J2K_OK);
        EXPECT_EQ(cols, 33u);
        EXPECT_EQ(rows, 22u);
        ASSERT_EQ(len, size_t(2) * 33 * 22);
        for (uint32_t y = 0; y < 22; ++y)
            for (uint32_t x = 0; x < 33; ++x)
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(buf[(y * 33 + x) * 2 + c], ref[1 + c].at(x, y)) << x << "," << y << " component " << 1 + c;
        ov_j2k_free(h, buf);
        ov_j2k_destroy(h);
    }
#ifdef OVJ2K_WITH_FORMATS_EXTRA
    for (int32_t type : {OV_J2K_TYPE_PGX, OV_J2K_TYPE_PNM}) {
        SCOPED_TRACE(type == OV_J2K_TYPE_PGX ? "PGX" : "PNM");
        Planes got;
        ASSERT_TRUE(file_output(s.bytes, type, 2, &got));
        EXPECT_TRUE(planes_near(got, {ref[2]}, 0));
    }
#endif
    if (have_tool("grk_decompress")) {
        SCOPED_TRACE("two components");
        const Stream& two = encode(O, raw(67, 45, 2, 8, false, {{1, 1}, {2, 2}}), "-t 32,32 -d 1,1");
        ASSERT_TRUE(two.ok);
        const Planes* g = reference_decode(G, two, "-H 1");
        ASSERT_TRUE(g && g->size() == 2);
        ASSERT_EQ((*g)[1].w, 33u);
        ASSERT_EQ((*g)[1].h, 22u);
        expect_own_extents(two, *g);
    }
}

// ---------------------------------------------------------------------------
// Output paths: straight into the caller's buffer, PNM and PGX.

TEST(InteropOutput, DecodeIntoTheCallersBuffer) {
    REQUIRE_TOOL("opj_compress");
    struct {
        ImageSpec image;
        const char* options;
    } const cases[] = {
        {pnm(64, 48, 3), "-n 3 -t 20,15 -T 3,2 -d 5,7"},
        {pnm(40, 30, 1, 16), "-n 3"},
        {raw(30, 20, 2, 9, true), "-n 3"},
        {raw(32, 24, 4, 8, false, kMixed), "-n 3 -t 16,16"},  // upsampled planes
        {raw(32, 24, 2, 8, false, kFirstHalved), "-n 3"},     // channel 0 upsampled
        {raw(32, 24, 3, 8, false, k420), "-n 3 -t 16,16"},    // chroma range [1, 3)
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.image.key() + " " + k.options);
        const Stream& s = encode(O, k.image, k.options);
        ASSERT_TRUE(s.ok);
        const Controls controls = k.image.comps == 3 && k.image.format == Format::kRaw ? range(1, 3) : Controls{};
        const Decoded lib = decode(s.bytes, controls);
        ASSERT_TRUE(lib.ok());
        const Siz siz = read_siz(s.bytes);
        int32_t word = 0;
        for (auto& c : siz.comps) word += c.depth > 8 ? 16 : 8;
        for (size_t spare : {size_t(0), size_t(7)}) {
            CodecHandle* h = nullptr;
            ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
            ASSERT_EQ(ov_j2k_set_input_image(h, s.bytes.data(), s.bytes.size()), OV_J2K_OK);
            if (controls.first >= 0) {
                ASSERT_EQ(ov_j2k_set_input_j2k_selected_channel_range(h, controls.first, controls.end), OV_J2K_OK);
            }
            Bytes buf(lib.raw.size() + spare, 0xA5);
            unsigned char* p = buf.data();
            size_t len = buf.size();
            uint64_t rows = 0, cols = 0, ch = 0;
            int32_t bits = 0;
            EXPECT_EQ(ov_j2k_get_output_image_raw_ex(h, &p, &len, &rows, &cols, &ch, &bits, word, 0), OV_J2K_OK);
            EXPECT_EQ(p, buf.data());
            EXPECT_EQ(len, lib.raw.size());
            EXPECT_TRUE(std::equal(lib.raw.begin(), lib.raw.end(), buf.begin())) << "planes differ from the library's";
            EXPECT_TRUE(std::all_of(buf.begin() + long(lib.raw.size()), buf.end(), [](unsigned char b) { return b == 0xA5; }));
            EXPECT_EQ(rows, lib.rows);
            EXPECT_EQ(cols, lib.cols);
            EXPECT_EQ(bits, lib.bits);
            ov_j2k_destroy(h);
        }
        // One byte short, decoded straight or through the raw writer: 32 with the
        // size needed, and nothing written.
        for (int32_t bits_word : {word, 0}) {
            SCOPED_TRACE("bits word " + std::to_string(bits_word));
            CodecHandle* h = nullptr;
            ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
            ASSERT_EQ(ov_j2k_set_input_image(h, s.bytes.data(), s.bytes.size()), OV_J2K_OK);
            if (controls.first >= 0) {
                ASSERT_EQ(ov_j2k_set_input_j2k_selected_channel_range(h, controls.first, controls.end), OV_J2K_OK);
            }
            Bytes small(lib.raw.size() - 1, 0x5A);
            unsigned char* p = small.data();
            size_t len = small.size();
            uint64_t rows = 0, cols = 0, ch = 0;
            int32_t bits = 0;
            EXPECT_EQ(ov_j2k_get_output_image_raw_ex(h, &p, &len, &rows, &cols, &ch, &bits, bits_word, 0),
                      OV_J2K_ERR_BUFFER_TOO_SMALL);
            EXPECT_EQ(len, lib.raw.size());
            EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](unsigned char b) { return b == 0x5A; }));
            ov_j2k_destroy(h);
        }
    }
}

#ifdef OVJ2K_WITH_FORMATS_EXTRA
// PNM and PGX output of lossless streams carry the source's samples.
TEST(InteropOutput, PnmAndPgxFiles) {
    REQUIRE_TOOL("opj_compress");
    struct {
        ImageSpec image;
        int32_t type;
    } const cases[] = {
        {pnm(37, 21, 3), OV_J2K_TYPE_PNM},
        {pnm(37, 21, 1, 16), OV_J2K_TYPE_PNM},
        {raw(30, 20, 1, 12, true), OV_J2K_TYPE_PGX},
        {raw(30, 20, 1, 5, false), OV_J2K_TYPE_PGX},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.image.key());
        const Stream& s = encode(O, k.image, "-n 3");
        ASSERT_TRUE(s.ok);
        const Planes& src = source_image(k.image);
        Planes got;
        ASSERT_TRUE(file_output(s.bytes, k.type, -1, &got));
        if (k.type == OV_J2K_TYPE_PGX) {
            EXPECT_EQ(got[0].depth, src[0].depth);
            EXPECT_EQ(got[0].sgn, src[0].sgn);
        }
        EXPECT_TRUE(planes_near(got, src, 0));
    }
}
#endif

// ---------------------------------------------------------------------------
// Threads: the same bytes and statuses whatever the worker count.

struct ThreadCase {
    const char* name;
    Tool tool;
    ImageSpec image;
    const char* options;
    Controls controls;
    bool cut = false;  // keep 3/5 of the stream and decode it in tolerant mode
};
void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

const ThreadCase kThreadCases[] = {
    {"tiles_precincts", O, pnm(301, 203, 3), "-t 64,64 -c [32,32] -b 16,16 -r 20,5,1", {}},
    {"lossy_all_modes", O, pnm(64, 48, 3), "-I -r 30,10 -M 63 -b 8,8", {}},
    {"signed_four_components", O, raw(30, 20, 4, 10, true), "-n 5 -b 8,8", {}},
    {"subsampled", O, raw(32, 24, 3, 8, false, k420), "-n 3 -b 8,8", {}},
    {"region_reduced", O, pnm(301, 203, 1), "-n 5 -b 16,16", window(40, 30, 250, 180, 2)},
    {"truncated_tolerant", G, pnm(64, 48, 3), "-n 4 -M 63 -t 32,24 -b 8,8", {}, true},
};

class Threads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(Threads, SameOutputForAnyWorkerCount) {
    const ThreadCase& k = GetParam();
    REQUIRE_TOOL(compressor(k.tool));
    const Stream& s = encode(k.tool, k.image, k.options);
    ASSERT_TRUE(s.ok);
    Bytes stream = s.bytes;
    Controls c = k.controls;
    if (k.cut) {
        stream.resize(stream.size() * 3 / 5);  // damage inside the code-blocks: concealment on the workers
        c.tolerant = true;
    }
    const Decoded base = decode(stream, c);
    ASSERT_TRUE(base.ok()) << "status " << base.input_status << "/" << base.status;
    ASSERT_FALSE(base.raw.empty());
    expect_same_for_any_thread_count(stream, c, base);
}

INSTANTIATE_TEST_SUITE_P(Cases, Threads, ::testing::ValuesIn(kThreadCases),
                         [](const ::testing::TestParamInfo<ThreadCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Damaged codestreams: cuts and byte flips, strict and tolerant.

struct DamageCase {
    const char* name;
    Tool tool;
    ImageSpec image;
    const char* options;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

const DamageCase kDamageCases[] = {
    {"tiles_sop_eph_layers", O, pnm(64, 48, 3), "-n 4 -t 32,32 -SOP -EPH -r 20,5,1"},
    {"all_modes_plt_tlm", G, pnm(64, 48, 1), "-n 4 -M 63 -L -X -t 32,24 -u R"},
    {"tileparts_lossy", O, pnm(48, 40, 3), "-n 3 -t 24,20 -TP L -r 10,3 -PLT"},
    {"untiled_precincts_97", O, pnm(64, 48, 3), "-I -n 4 -c [16,16] -r 8,2"},
};

class Damage : public ::testing::TestWithParam<DamageCase> {};

bool is_damage_status(OvJ2kStatus st) { return st == OV_J2K_ERR_SYNTAX || st == OV_J2K_ERR_DATA_PAST_END; }

TEST_P(Damage, TruncatedStreams) {
    const DamageCase& k = GetParam();
    REQUIRE_TOOL(compressor(k.tool));
    const Stream& s = encode(k.tool, k.image, k.options);
    ASSERT_TRUE(s.ok);
    const size_t n = s.bytes.size(), mh = main_header_end(s.bytes);
    ASSERT_LT(mh, n);
    const Siz siz = read_siz(s.bytes);
    ASSERT_TRUE(siz.ok);
    const auto headers = tile_part_headers(s.bytes);
    ASSERT_FALSE(headers.empty());
    const std::vector<size_t> cuts = {mh / 2, mh + 6, headers[0].second + 1, n / 3, n / 2, n * 7 / 8, n - 3};
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(n));
        const Bytes part(s.bytes.begin(), s.bytes.begin() + long(cut));
        const Decoded strict = decode(part);
        const OvJ2kStatus st = strict.input_status ? strict.input_status : strict.status;
        EXPECT_TRUE(is_damage_status(st)) << "strict mode answered " << st;
        Controls tolerant;
        tolerant.tolerant = true;
        const Decoded t = decode(part, tolerant);
        bool in_header = cut < mh;
        for (const auto& hd : headers) in_header = in_header || (cut > hd.first && cut < hd.second);
        if (in_header) {
            // A cut marker segment is a syntax error in either mode.
            if (t.ok()) {
                EXPECT_NE(t.decoder_status, 0u);
            }
            continue;
        }
        ASSERT_TRUE(t.ok()) << "tolerant status " << t.input_status << "/" << t.status;
        EXPECT_NE(t.decoder_status, 0u);
        EXPECT_EQ(t.cols, siz.X - siz.X0);
        EXPECT_EQ(t.rows, siz.Y - siz.Y0);
        EXPECT_EQ(t.channels, siz.comps.size());
    }
}

// Flipped bytes: a clean status in both modes (the sanitizer build checks the
// memory), a tolerant decode of a full-size image whenever one comes back, and
// the damage report when strict mode refused the stream.
TEST_P(Damage, FlippedBytes) {
    const DamageCase& k = GetParam();
    REQUIRE_TOOL(compressor(k.tool));
    const Stream& s = encode(k.tool, k.image, k.options);
    ASSERT_TRUE(s.ok);
    const Siz siz = read_siz(s.bytes);
    const size_t n = s.bytes.size(), mh = main_header_end(s.bytes);
    std::mt19937 rng(20240611u);
    int refused = 0;
    for (int trial = 0; trial < 24; ++trial) {
        Bytes bad = s.bytes;
        const int flips = 1 + trial % 4;
        std::string where;
        for (int f = 0; f < flips; ++f) {
            // Most flips land in the tile-parts; every sixth trial hits the main header.
            const size_t pos = trial % 6 == 5 ? 4 + rng() % (mh - 4) : mh + rng() % (n - mh);
            bad[pos] ^= static_cast<unsigned char>(1 + rng() % 255);
            where += " " + std::to_string(pos);
        }
        SCOPED_TRACE("flipped at" + where);
        const Decoded strict = decode(bad);
        Controls tolerant;
        tolerant.tolerant = true;
        const Decoded t = decode(bad, tolerant);
        if (!strict.ok()) ++refused;
        if (strict.ok() && t.ok()) {
            EXPECT_EQ(strict.raw.size(), t.raw.size());
        }
        if (t.ok() && read_siz(bad).ok && trial % 6 != 5) {
            EXPECT_EQ(t.cols, siz.X - siz.X0);
            EXPECT_EQ(t.rows, siz.Y - siz.Y0);
            if (!strict.ok() && strict.input_status == OV_J2K_OK) {
                EXPECT_NE(t.decoder_status, 0u) << "strict status " << strict.status << ", tolerant reports no damage";
            }
        }
    }
    RecordProperty("strict_refused", refused);

    // A damaged start-of-packet marker is seen in either mode.
    size_t sop = n;
    for (size_t i = mh, seen = 0; i + 6 <= n; ++i)
        if (s.bytes[i] == 0xFF && s.bytes[i + 1] == 0x91 && s.bytes[i + 2] == 0 && s.bytes[i + 3] == 4 && ++seen == 3) {
            sop = i;
            break;
        }
    if (sop < n) {
        Bytes bad = s.bytes;
        bad[sop + 1] = 0x92;
        EXPECT_EQ(decode(bad).status, OV_J2K_ERR_SYNTAX);
        Controls tolerant;
        tolerant.tolerant = true;
        EXPECT_EQ(decode(bad, tolerant).status, OV_J2K_ERR_SYNTAX);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Damage, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

}  // namespace
