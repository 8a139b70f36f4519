// Interoperability of the rewrite without decoding: codestreams of both command-line
// encoders (levels, layers, tiles, precincts, SOP/EPH, bypass) rewritten over a table of
// decoding controls and output options. Each rewrite must decode, in both reference
// decoders and in ours, exactly as the source decodes with the matching options (-r, -l,
// -t, a component selection); a change of progression order or markers decodes as the
// source does.
#include "rewrite_util.h"

namespace {

using namespace interop;
using namespace rewrite_test;

constexpr Tool O = Tool::kOpj;
constexpr Tool G = Tool::kGrk;

struct Source {
    Tool tool;
    ImageSpec image;
    const char* options;
};

// Lossless throughout, so every kept bit shows in the samples.
const Source kOpjTiled{O, pnm_image(97, 83, 3), "-n 4 -r 20,10,1 -t 48,40 -c [32,32],[16,16] -b 16,16 -SOP -EPH"};
const Source kOpjBypass{O, pnm_image(80, 64, 1), "-n 3 -r 10,4,1 -M 1 -b 32,32"};
const Source kOpjBypassTerm{O, pnm_image(70, 50, 3), "-n 3 -r 6,1 -M 5 -p RPCL"};  // bypass + reset
const Source kOpjOffsets{O, pnm_image(64, 48, 3), "-n 4 -r 8,1 -t 20,15 -T 3,2 -d 5,7 -p CPRL"};
const Source kOpjDeep{O, pnm_image(130, 90, 1, 12), "-n 6 -r 30,5,1 -p RLCP -c [64,64],[32,32],[16,16]"};
// Progression order changes in the source: the rewrite writes one order for all packets.
const Source kOpjPoc{O, pnm_image(64, 48, 3), "-n 4 -r 10,3,1 -POC T1=0,0,2,4,3,CPRL/T1=0,0,3,4,3,LRCP"};
const Source kGrkTiled{G, pnm_image(96, 72, 3), "-n 4 -r 20,1 -t 64,48 -p PCRL -S -E -c [64,64],[32,32]"};
const Source kGrkBypass{G, pnm_image(77, 61, 1), "-n 4 -r 12,3,1 -M 1 -b 16,16"};

struct Case {
    const char* name;
    const Source* source;
    Rewrite rw;
    const char* args;  // the reference decoders' options that decode the source the same way
};

Rewrite reduce(int r) {
    Rewrite k;
    k.resolution = r;
    return k;
}
Rewrite layers(int q) {
    Rewrite k;
    k.quality = q;
    return k;
}
Rewrite tile(int t) {
    Rewrite k;
    k.tile = t;
    return k;
}
Rewrite range(int first, int end) {
    Rewrite k;
    k.first = first, k.end = end;
    return k;
}
Rewrite order(int p) {
    Rewrite k;
    k.progression = p;
    return k;
}
Rewrite markers(int sop, int eph, bool tlm, int plt) {
    Rewrite k;
    k.sop = sop, k.eph = eph, k.tlm = tlm, k.plt = plt;
    return k;
}
Rewrite precincts(std::vector<std::array<uint32_t, 3>> p) {
    Rewrite k;
    k.precincts = std::move(p);
    return k;
}
Rewrite combined() {
    Rewrite k;
    k.resolution = 2, k.quality = 2, k.progression = OV_J2K_PROGRESSION_RPCL, k.sop = 1, k.eph = 1, k.tlm = true,
    k.plt = 1;
    return k;
}

const Case kCases[] = {
    {"opj_reduce_1", &kOpjTiled, reduce(2), "-r 1"},
    {"opj_reduce_3", &kOpjTiled, reduce(4), "-r 3"},
    {"opj_layers_2_of_3", &kOpjTiled, layers(2), "-l 2"},
    {"opj_layers_1_of_3", &kOpjTiled, layers(3), "-l 1"},
    {"opj_tile_0", &kOpjTiled, tile(0), "-t 0"},
    {"opj_tile_3", &kOpjTiled, tile(3), "-t 3"},
    {"opj_offsets_tile_5", &kOpjOffsets, tile(5), "-t 5"},
    {"opj_component_1", &kOpjTiled, range(1, 2), "-c 1"},
    {"opj_components_1_2", &kOpjTiled, range(1, 3), "-c 1,2"},
    {"opj_order_lrcp_to_rpcl", &kOpjTiled, order(OV_J2K_PROGRESSION_RPCL), ""},
    {"opj_order_lrcp_to_cprl", &kOpjTiled, order(OV_J2K_PROGRESSION_CPRL), ""},
    {"opj_order_lrcp_to_pcrl", &kOpjTiled, order(OV_J2K_PROGRESSION_PCRL), ""},
    {"opj_order_cprl_to_rlcp", &kOpjOffsets, order(OV_J2K_PROGRESSION_RLCP), ""},
    {"opj_markers_off", &kOpjTiled, markers(0, 0, false, -1), ""},
    {"opj_markers_tlm_plt", &kOpjOffsets, markers(1, 1, true, 1), ""},
    {"opj_precincts_larger", &kOpjTiled, precincts({{0, 6, 6}, {1, 7, 7}, {2, 7, 7}, {3, 7, 7}}), ""},
    {"opj_precincts_smaller", &kOpjDeep, precincts({{0, 2, 2}, {1, 3, 3}, {2, 4, 4}}), ""},
    {"opj_deep_reduce_5", &kOpjDeep, reduce(6), "-r 5"},
    {"opj_deep_layers", &kOpjDeep, layers(2), "-l 2"},
    {"opj_deep_combined", &kOpjDeep, combined(), "-r 1 -l 2"},
    {"opj_bypass_layers", &kOpjBypass, layers(2), "-l 2"},
    {"opj_bypass_reduce", &kOpjBypass, reduce(2), "-r 1"},
    {"opj_bypass_order", &kOpjBypass, order(OV_J2K_PROGRESSION_CPRL), ""},
    {"opj_bypass_reset_layers", &kOpjBypassTerm, layers(2), "-l 1"},
    {"opj_bypass_reset_combined", &kOpjBypassTerm, combined(), "-r 1 -l 1"},
    {"opj_poc_unchanged", &kOpjPoc, Rewrite{}, ""},
    {"opj_poc_layers", &kOpjPoc, layers(2), "-l 2"},
    {"opj_poc_reduce", &kOpjPoc, reduce(2), "-r 1"},
    {"grk_reduce_2", &kGrkTiled, reduce(3), "-r 2"},
    {"grk_layers", &kGrkTiled, layers(2), "-l 1"},
    {"grk_tile_1", &kGrkTiled, tile(1), "-t 1"},
    {"grk_order_lrcp", &kGrkTiled, order(OV_J2K_PROGRESSION_LRCP), ""},
    {"grk_markers", &kGrkTiled, markers(0, 1, true, 1), ""},
    {"grk_bypass_layers", &kGrkBypass, layers(2), "-l 2"},
    {"grk_bypass_combined", &kGrkBypass, combined(), "-r 1 -l 2"},
};

// Our decoder's controls that match a reference decoder's options.
Controls controls_of(const Rewrite& k) {
    Controls c;
    c.resolution = k.resolution;
    c.quality = k.quality;
    c.tile = k.tile;
    c.first = k.first, c.end = k.end;
    return c;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RewriteInterop : public ::testing::TestWithParam<Case> {};

TEST_P(RewriteInterop, DecodesAsTheSourceWithTheMatchingOptions) {
    const Case& k = GetParam();
    const Source& src = *k.source;
    if (!have_tool(compressor(src.tool))) GTEST_SKIP() << compressor(src.tool) << " is not installed";
    const Stream& in = encode(src.tool, src.image, src.options);
    ASSERT_TRUE(in.ok) << "the encoder failed";

    const Rewritten out = rewrite(in.bytes, k.rw);
    ASSERT_TRUE(out.ok()) << "status " << out.status;
    ASSERT_GT(out.bytes.size(), 2u);
    const std::string path = work_dir() + "rewrite_" + k.name + ".j2k";
    write_file(path, out.bytes);
    const Stream rewritten{true, path, out.bytes};
    if (have_tool("jpylyzer")) {
        EXPECT_TRUE(run_quiet("jpylyzer --format j2c " + path + " | grep -q '<isValid format=\"j2c\">True'"))
            << "the validator finds the rewritten codestream invalid";
    }

    // Ours: the rewrite decoded whole against the source decoded with the controls. A
    // component range of colour-transformed components is the exception: our decoder gives
    // the selected colour components, the reference decoders (and a rewrite, which cannot
    // undo the transform without decoding) the stored components.
    const Decoded got = decode(out.bytes);
    ASSERT_TRUE(got.ok()) << "our decoder refused the rewrite: " << got.status;
    if (k.rw.first < 0) {
        const Decoded want = decode(in.bytes, controls_of(k.rw));
        ASSERT_TRUE(want.ok()) << "our decoder refused the source";
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.cols, want.cols);
        EXPECT_EQ(got.channels, want.channels);
        EXPECT_TRUE(got.raw == want.raw) << "our decode of the rewrite differs from the source's";
    }

    for (Tool t : {O, G}) {
        if (!have_tool(decompressor(t))) continue;
        SCOPED_TRACE(decompressor(t));
        const std::string threads = t == G ? " -H 1" : "";
        // The second decoder selects no components: the first one's selection stands in.
        const bool select = k.rw.first >= 0;
        if (select && t == G && !have_tool(decompressor(O))) continue;
        const Planes* ref = reference_decode(select ? O : t, in, std::string(k.args) + (select ? "" : threads));
        ASSERT_NE(ref, nullptr) << "the reference decoder refused the source";
        const Planes* p = reference_decode(t, rewritten, threads);
        ASSERT_NE(p, nullptr) << "the reference decoder refused the rewrite";
        EXPECT_TRUE(planes_near(*p, *ref, 0));
        Planes ours;
        ASSERT_TRUE(split_planes(got, *ref, &ours));
        EXPECT_TRUE(planes_near(ours, *ref, 0)) << "our decode of the rewrite";
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, RewriteInterop, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
