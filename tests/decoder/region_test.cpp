// A decode region is decoded as a window of its tiles: only the code-blocks its samples depend
// on, and the inverse wavelet on the window grown by the lifting's reach. Its output must be the
// whole decode cropped, sample for sample, for both kernels (the 9/7 against our own whole decode),
// every region edge and parity, level counts 0 to 7, precincts or none, tiles, image and tile
// offsets, subsampled components and reductions. Each stream is decoded whole once per
// reduction and then through a table of regions, with every window decoded on its own and again
// with the default choice between the windowed and the whole-tile paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "fuzz/fuzz_budget.h"
#include "interop_util.h"
#include "j2k_stream_util.h"
#include "tile_window.h"

using namespace interop;

namespace {

constexpr Tool O = Tool::kOpj;
constexpr Tool G = Tool::kGrk;

const std::vector<std::pair<uint32_t, uint32_t>> k420 = {{1, 1}, {2, 2}, {2, 2}};
const std::vector<std::pair<uint32_t, uint32_t>> kMixed = {{1, 1}, {1, 2}, {2, 1}, {4, 4}};

struct RegionStream {
    const char* name;
    Tool tool;
    ImageSpec image;
    const char* options;
    int max_reduce;      // reductions 0 .. max_reduce are decoded
    Controls controls;   // besides the region and the resolution
    double keep = 1.0;   // share of the codestream kept (a truncated one is decoded tolerant)
};
void PrintTo(const RegionStream& c, std::ostream* os) { *os << c.name; }

const RegionStream kStreams[] = {
    {"rct_53_5_levels", O, pnm_image(301, 203, 3), "-n 6 -b 16,16", 3, {}},
    {"ict_97_5_levels", O, pnm_image(301, 203, 3), "-I -r 12 -n 6 -b 16,16", 3, {}},
    {"grey_53_no_levels", O, pnm_image(97, 61, 1), "-n 1 -b 8,8", 0, {}},
    {"grey12_53_7_levels", O, pnm_image(301, 203, 1, 12), "-n 8 -b 8,8", 7, {}},
    {"grey_97_7_levels", O, pnm_image(301, 203, 1), "-I -r 30 -n 8 -b 16,8", 7, {}},
    {"grey_53_one_level", O, pnm_image(120, 91, 1), "-n 2 -b 32,8", 1, {}},
    {"precincts_rpcl_plt", O, pnm_image(301, 203, 3), "-n 5 -c [32,32],[16,16] -b 16,16 -p RPCL -PLT", 3, {}},
    {"precincts_97_layers", O, pnm_image(301, 203, 3), "-I -n 5 -r 40,10,4 -c [64,64],[32,32] -b 16,16", 2, {}},
    {"two_of_three_layers", O, pnm_image(301, 203, 3), "-n 5 -r 30,8,1 -b 16,16 -p RLCP", 1, {.quality = 2}},
    {"tiles_with_offsets", O, pnm_image(301, 203, 3), "-n 4 -t 96,80 -T 7,2 -d 11,3 -b 16,16", 3, {}},
    {"tiles_97_offsets", O, pnm_image(301, 203, 3), "-I -r 15 -n 4 -t 96,80 -T 7,2 -d 11,3 -b 16,16", 2, {}},
    {"tiles_grk_rpcl", G, pnm_image(301, 203, 3), "-n 5 -t 128,64 -p RPCL -b 16,16 -c [32,32]", 2, {}},
    // Subsampled components: a channel range keeps every plane at its own size.
    {"subsampled_420", O, raw_image(301, 203, 3, 8, false, k420), "-n 5 -b 16,16", 2, {.first = 0, .end = 3}},
    {"subsampled_mixed_97", O, raw_image(150, 101, 4, 8, false, kMixed), "-I -r 8 -n 4 -b 16,16 -d 3,1", 2,
     {.first = 0, .end = 4}},
    {"signed16_53", O, raw_image(200, 150, 2, 16, true), "-n 4 -b 32,16", 2, {}},
    {"signed12_97", O, raw_image(200, 150, 2, 12, true), "-I -r 6 -n 4 -b 16,16", 2, {}},
    {"coding_styles", G, pnm_image(200, 150, 3), "-n 4 -b 16,16 -M 63", 2, {}},
    {"one_channel_of_three", O, pnm_image(301, 203, 3), "-n 5 -b 16,16", 2, {.first = 1, .end = 2}},
    {"threads", O, pnm_image(301, 203, 3), "-n 6 -b 16,16", 2, {.threads = 4}},
    {"threads_97", O, pnm_image(301, 203, 3), "-I -r 12 -n 6 -b 16,16", 1, {.threads = 3}},
    {"fixed_point_97", O, pnm_image(301, 203, 3), "-I -r 12 -n 6 -b 16,16", 2, {.arithmetic = OV_J2K_ARITH_FIXED16}},
    {"truncated_tolerant", O, pnm_image(301, 203, 3), "-n 5 -b 16,16", 1, {.tolerant = true}, 0.7},
    // Precincts halved at every coarser resolution, so most of a window's precincts hold
    // code-blocks it does not need, whose headers are read with no records kept: over several
    // layers, with bypass segments, one segment per pass, PLT, volumes and a cut stream.
    {"small_precincts_layers", O, pnm_image(301, 203, 3), "-n 5 -c [32,32] -b 16,16 -r 30,8,1", 3, {}},
    {"small_precincts_bypass", O, pnm_image(301, 203, 3), "-n 5 -c [32,32] -b 16,16 -M 1 -r 20,5,1 -p RLCP", 2, {}},
    {"small_precincts_termall_plt", O, pnm_image(301, 203, 3), "-n 4 -c [64,64] -b 16,16 -M 4 -p RPCL -PLT", 2, {}},
    {"small_precincts_poc", O, pnm_image(301, 203, 3),
     "-n 3 -r 9,3,1 -c [32,32] -POC T1=0,0,3,2,3,RPCL/T1=2,0,3,3,3,PCRL", 2, {}},
    {"small_precincts_truncated", O, pnm_image(301, 203, 3), "-n 5 -c [32,32] -b 16,16 -r 20,5", 1,
     {.tolerant = true}, 0.6},
};

struct Window {
    const char* name;
    int64_t x0, y0, x1, y1;  // on the image's own grid; below 0 counted back from its end, an end
                             // of 0 is the image's end
};
// Every edge parity, corners, single samples, rows and columns, windows that cross the tile
// borders of the tiled streams (tiles of 96 x 80 from 7, 2 with the image from 11, 3), and one
// that runs past the image. Windows that miss a small image are left out for it.
const Window kWindows[] = {
    {"first_sample", 0, 0, 1, 1},
    {"last_sample", -1, -1, 0, 0},
    {"top_left", 0, 0, 17, 13},
    {"bottom_right", -23, -19, 0, 0},
    {"odd_edges", 33, 21, 97, 71},
    {"even_edges", 32, 16, 96, 80},
    {"one_column", 47, 3, 48, -2},
    {"one_row", 5, 30, -6, 31},
    {"left_strip", 0, 9, 3, 0},
    {"tile_corner", 85, 75, 110, 95},
    {"past_the_end", -10, -7, 1000, 1000},
};

struct Rect {
    uint64_t x0, y0, x1, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// The window on the reference grid.
Rect place(const Window& w, const Siz& s) {
    const int64_t W = s.X - s.X0, H = s.Y - s.Y0;
    auto at = [](int64_t v, int64_t size, bool end) { return v < 0 || (end && v == 0) ? size + v : v; };
    return {s.X0 + uint64_t(at(w.x0, W, false)), s.Y0 + uint64_t(at(w.y0, H, false)), s.X0 + uint64_t(at(w.x1, W, true)),
            s.Y0 + uint64_t(at(w.y1, H, true))};
}

// A decode's planes, each at the size its component has over the area a at reduction r.
struct Grid {
    std::vector<Rect> planes;  // per component: the plane's own sample rectangle
};
Grid grid_of(const Siz& s, const Rect& a, int r, const Controls& k) {
    Grid g;
    const uint32_t first = k.first >= 0 ? uint32_t(k.first) : 0;
    const uint32_t end = k.first >= 0 ? uint32_t(k.end) : uint32_t(s.comps.size());
    for (uint32_t c = first; c < end; ++c) {
        const uint64_t fx = uint64_t(s.comps[c].dx) << r, fy = uint64_t(s.comps[c].dy) << r;
        g.planes.push_back({(a.x0 + fx - 1) / fx, (a.y0 + fy - 1) / fy, (a.x1 + fx - 1) / fx, (a.y1 + fy - 1) / fy});
    }
    return g;
}

Planes planes_of(const Decoded& d, const Grid& g, const Siz& s, const Controls& k) {
    Planes like;
    const uint32_t first = k.first >= 0 ? uint32_t(k.first) : 0;
    for (size_t i = 0; i < g.planes.size(); ++i) {
        Plane p;
        p.w = uint32_t(g.planes[i].x1 - g.planes[i].x0);
        p.h = uint32_t(g.planes[i].y1 - g.planes[i].y0);
        p.depth = s.comps[first + i].depth;
        p.sgn = s.comps[first + i].sgn;
        like.push_back(p);
    }
    Planes out;
    EXPECT_TRUE(split_planes(d, like, &out));
    return out;
}

// The part of the whole decode's planes that the region's planes cover.
Planes crop(const Planes& whole, const Grid& whole_grid, const Grid& region_grid) {
    Planes out;
    for (size_t c = 0; c < whole.size() && c < region_grid.planes.size(); ++c) {
        const Rect& w = whole_grid.planes[c];
        const Rect& r = region_grid.planes[c];
        Plane p = whole[c];
        p.w = uint32_t(r.x1 - r.x0), p.h = uint32_t(r.y1 - r.y0);
        p.v.clear();
        for (uint64_t y = r.y0; y < r.y1; ++y)
            for (uint64_t x = r.x0; x < r.x1; ++x) p.v.push_back(whole[c].at(uint32_t(x - w.x0), uint32_t(y - w.y0)));
        out.push_back(std::move(p));
    }
    return out;
}

class RegionDecode : public ::testing::TestWithParam<RegionStream> {
   protected:
    void TearDown() override { set_tile_window_share(kTileWindowShare); }
};

TEST_P(RegionDecode, EqualsTheWholeDecodeCropped) {
    const RegionStream& c = GetParam();
    if (!have_tool(compressor(c.tool))) GTEST_SKIP() << compressor(c.tool) << " not installed";
    const Stream& s = encode(c.tool, c.image, c.options);
    ASSERT_TRUE(s.ok) << compressor(c.tool) << " " << c.options;
    Bytes bytes = s.bytes;
    if (c.keep < 1.0) bytes.resize(size_t(double(bytes.size()) * c.keep));
    const Siz siz = read_siz(bytes);
    ASSERT_TRUE(siz.ok);
    const Rect image{siz.X0, siz.Y0, siz.X, siz.Y};
    for (int r = 0; r <= c.max_reduce; ++r) {
        Controls k = c.controls;
        k.resolution = r + 1;
        const Decoded whole = decode(bytes, k);
        ASSERT_TRUE(whole.ok()) << "whole decode at reduction " << r << ": " << whole.status;
        const Grid whole_grid = grid_of(siz, image, r, k);
        const Planes all = planes_of(whole, whole_grid, siz, k);
        for (const Window& w : kWindows) {
            const Rect a = place(w, siz);
            const Rect clipped{std::max(a.x0, image.x0), std::max(a.y0, image.y0), std::min(a.x1, image.x1),
                               std::min(a.y1, image.y1)};
            if (clipped.empty()) continue;
            const Grid g = grid_of(siz, clipped, r, k);
            // A window narrower than one sample of the reduced grid has no output.
            if (std::any_of(g.planes.begin(), g.planes.end(), [](const Rect& p) { return p.empty(); })) continue;
            const Planes want = crop(all, whole_grid, g);
            for (uint64_t share : {uint64_t(1), kTileWindowShare}) {
                SCOPED_TRACE(std::string(w.name) + " [" + std::to_string(a.x0) + ", " + std::to_string(a.x1) + ") x [" +
                             std::to_string(a.y0) + ", " + std::to_string(a.y1) + "), reduction " + std::to_string(r) +
                             (share == 1 ? ", every window on its own" : ", default paths"));
                set_tile_window_share(share);
                Controls kr = k;
                kr.region = true;
                kr.x0 = a.x0, kr.y0 = a.y0, kr.x1 = a.x1, kr.y1 = a.y1;
                const Decoded d = decode(bytes, kr);
                ASSERT_TRUE(d.ok()) << "status " << d.status;
                EXPECT_TRUE(planes_near(planes_of(d, g, siz, k), want, 0));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegionDecode, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<RegionStream>& i) { return std::string(i.param.name); });

// A small window of a large tile holds the codestream and what the window needs, not the tile:
// counted through a caller's memory manager against the whole decode of the same stream.
size_t decode_peak(const Bytes& b, const Rect* region, int reduce = 0) {
    PeakBudget pb{FuzzBudget{size_t(1) << 30}};
    CodecHandle* h = nullptr;
    EXPECT_EQ(ov_j2k_create_with_memory_manager(&h, &pb, peak_budget_alloc, peak_budget_free), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_image(h, b.data(), b.size()), OV_J2K_OK);
    if (reduce) {
        EXPECT_EQ(ov_j2k_set_input_j2k_resolution_level(h, uint64_t(reduce) + 1, 0), OV_J2K_OK);
    }
    if (region) {
        EXPECT_EQ(ov_j2k_set_input_j2k_region_level(h, region->x0, region->y0, region->x1, region->y1), OV_J2K_OK);
    }
    unsigned char* buf = nullptr;
    size_t len = 0;
    uint64_t rows = 0, cols = 0, channels = 0;
    int32_t bits = 0;
    EXPECT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, &rows, &cols, &channels, &bits, 0), OV_J2K_OK);
    if (buf) ov_j2k_free(h, buf);
    EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
    return pb.peak;
}

TEST(RegionDecodeMemory, SmallWindowHoldsNoTileSizedState) {
    if (!have_tool(compressor(O))) GTEST_SKIP() << "opj_compress not installed";
    for (const char* options : {"-n 6", "-I -r 10 -n 6"}) {
        SCOPED_TRACE(options);
        const Stream& s = encode(O, pnm_image(1536, 1024, 1), options);
        ASSERT_TRUE(s.ok);
        const Rect centre{700, 480, 764, 544};
        const size_t whole = decode_peak(s.bytes, nullptr), window = decode_peak(s.bytes, &centre);
        // Both hold the codestream; beyond it the window takes a small part of what the tile does.
        ASSERT_GT(whole, s.bytes.size());
        EXPECT_LT(window - std::min(window, s.bytes.size()), (whole - s.bytes.size()) / 8)
            << "window " << window << ", whole " << whole << ", codestream " << s.bytes.size();
    }
}

// A window's state follows the window, not the tile: with four times the code-blocks around the
// same window (precincts of the others passed over by their PLT lengths, or their headers read
// and their state released precinct by precinct) it holds hardly more.
TEST(RegionDecodeMemory, WindowStateFollowsTheWindowNotTheTile) {
    if (!have_tool(compressor(O))) GTEST_SKIP() << "opj_compress not installed";
    for (const char* options : {"-n 5 -c [32,32] -b 16,16 -p RPCL -PLT", "-n 5 -c [32,32] -b 16,16 -p RPCL"}) {
        SCOPED_TRACE(options);
        size_t state[2];
        for (int i = 0; i < 2; ++i) {
            const uint32_t side = 512u << i;
            const Stream& s = encode(O, pnm_image(side, side, 1), options);
            ASSERT_TRUE(s.ok);
            const Rect centre{side / 2 - 32, side / 2 - 32, side / 2 + 32, side / 2 + 32};
            const size_t peak = decode_peak(s.bytes, &centre);
            ASSERT_GT(peak, s.bytes.size());
            state[i] = peak - s.bytes.size();
        }
        EXPECT_LT(state[1], 2 * state[0]) << "512 x 512: " << state[0] << ", 1024 x 1024: " << state[1];
    }
}

// A reduced decode keeps no records for the code-blocks of the levels it leaves out.
TEST(RegionDecodeMemory, ReductionHoldsNothingOfTheLevelsLeftOut) {
    if (!have_tool(compressor(O))) GTEST_SKIP() << "opj_compress not installed";
    const Stream& s = encode(O, pnm_image(1024, 1024, 3), "-n 5 -b 32,32");
    ASSERT_TRUE(s.ok);
    const size_t whole = decode_peak(s.bytes, nullptr), reduced = decode_peak(s.bytes, nullptr, 3);
    ASSERT_GT(whole, s.bytes.size());
    // An eighth of the size each way: the samples are a 64th of the whole decode's.
    EXPECT_LT(reduced - std::min(reduced, s.bytes.size()), (whole - s.bytes.size()) / 16)
        << "reduced " << reduced << ", whole " << whole << ", codestream " << s.bytes.size();
}

// A codestream cut short fails a region decode in strict mode as it fails the whole decode: the
// data of the code-blocks the window does not need meets the same checks.
TEST(RegionDecodeDamage, TruncatedStrictFailsAsTheWholeDecode) {
    if (!have_tool(compressor(O))) GTEST_SKIP() << "opj_compress not installed";
    const Stream& s = encode(O, pnm_image(301, 203, 3), "-n 5 -b 16,16 -p RLCP");
    ASSERT_TRUE(s.ok);
    for (double keep : {0.5, 0.8, 0.95}) {
        SCOPED_TRACE(keep);
        Bytes b = s.bytes;
        b.resize(size_t(double(b.size()) * keep));
        Controls k;
        const Decoded whole = decode(b, k);
        k.region = true;
        k.x0 = 40, k.y0 = 30, k.x1 = 71, k.y1 = 52;
        const Decoded window = decode(b, k);
        EXPECT_NE(whole.status, OV_J2K_OK);
        EXPECT_EQ(window.status, whole.status);
    }
}

// A band whose bit-planes no decoder takes fails every decode of the tile, also one that keeps
// no code-block of that band (a reduction that leaves its level out, a window far from most of
// it), as the whole decode fails.
TEST(RegionDecodeDamage, BandBitPlanesCheckedWhereNoCodeBlockIsKept) {
    if (!have_tool(compressor(O))) GTEST_SKIP() << "opj_compress not installed";
    const Stream& s = encode(O, pnm_image(301, 203, 1), "-n 3 -b 16,16");
    ASSERT_TRUE(s.ok);
    Bytes b = s.bytes;
    // The finest HH band's exponent (the last of QCD's, one byte each without quantisation)
    // raised to 31: with two guard bits that is 32 magnitude bit-planes.
    const j2ktest::Walk w = j2ktest::walk(b);
    const auto qcd =
        std::find_if(w.main.begin(), w.main.end(), [](const j2ktest::Segment& g) { return g.marker == 0xFF5C; });
    ASSERT_NE(qcd, w.main.end());
    ASSERT_EQ(b[qcd->pos + 4] & 0x1F, 0) << "expected no quantisation";
    b[qcd->pos + 2 + qcd->length - 1] = 31 << 3;
    Controls k;
    const Decoded whole = decode(b, k);
    ASSERT_EQ(whole.status, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    Controls reduced = k;
    reduced.resolution = 2;
    EXPECT_EQ(decode(b, reduced).status, whole.status);
    Controls window = k;
    window.region = true;
    window.x0 = 0, window.y0 = 0, window.x1 = 9, window.y1 = 7;
    EXPECT_EQ(decode(b, window).status, whole.status);
}

}  // namespace
