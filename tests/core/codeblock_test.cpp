// Precinct and code-block partition against the standard's formulas,
// computed here on absolute subband and resolution coordinates.
#include <algorithm>
#include <vector>

#include "params.h"
#include "test_util.h"
#include "xform.h"

namespace {

// Floor division for positive b. The remainder is first made non-negative, since C++ division
// truncates toward zero: fdiv(-3, 2) subtracts 1 to get -4 and returns -2, not -1.
int64_t fdiv(int64_t a, int64_t b) { return (a - ((a % b) + b) % b) / b; }
// Ceiling through negated floor: cdiv(5, 2) is -fdiv(-5, 2) = 3. Negative input does occur,
// because the subband offset can take an origin of 0 below zero.
int64_t cdiv(int64_t a, int64_t b) { return -fdiv(-a, b); }

// Input of one case: tile origin and size on the reference grid, component subsampling dx and dy,
// decomposition levels, and exponents of the code-block and precinct sizes. Both precinct vectors
// need L + 1 entries, because the model indexes them by resolution.
struct Layout {
    uint64_t x0, y0, w, h, dx, dy;
    uint8_t L, xcb, ycb;
    std::vector<uint8_t> ppx, ppy;  // per resolution 0..L
};

// Builds the codec's parameter records from a Layout and checks the resulting partition against an
// independent model. The records point into this object: cp refers to tc, and tc refers to the
// precinct vectors in s, so an in-place edit of s.ppx is seen by the codec at once.
struct PartitionFixture : CodecFixture {
    CodingParams cp{};
    TileComponent tc{};
    Layout s;

    void build(const Layout& setup, uint8_t wavelet = OV_J2K_WAVELET_5_3) {
        // Must come before the data() calls below, which need the vectors in their final place. A
        // previous partition has to be cleaned up before build is called again, because the next
        // lines overwrite the pointers to it.
        s = setup;
        cp = CodingParams{};
        tc = TileComponent{};
        cp.tile_x0 = s.x0;
        cp.tile_y0 = s.y0;
        cp.tile_width = s.w;
        cp.tile_height = s.h;
        cp.resolution_level = cp.progression_level = 1;
        cp.component_count = 1;
        cp.components = &tc;
        tc.XRsiz = s.dx;
        tc.YRsiz = s.dy;
        // The size is the difference of the two rounded-up edges, not the rounded quotient. With
        // x0 = 17, w = 77 and dx = 2 it is 47 - 9 = 38, whereas rounding 77 / 2 up would give 39.
        tc.width = uint64_t(cdiv(int64_t(s.x0 + s.w), int64_t(s.dx)) - cdiv(int64_t(s.x0), int64_t(s.dx)));
        tc.height = uint64_t(cdiv(int64_t(s.y0 + s.h), int64_t(s.dy)) - cdiv(int64_t(s.y0), int64_t(s.dy)));
        tc.levels = s.L;
        tc.wavelet = wavelet;
        tc.xcb = s.xcb;
        tc.ycb = s.ycb;
        tc.PPx = s.ppx.data();
        tc.PPy = s.ppy.data();
        tc.subbands = make_subband_list(ctx, &cp, 0);
    }
    void TearDown() override {
        // Runs before the base class's TearDown because the release still needs ctx.
        params_cleanup(ctx, &cp);
        CodecFixture::TearDown();
    }

    // Checks every subband of the partition against the model.
    void expect_model() {
        const int64_t tcx0 = cdiv(int64_t(s.x0), int64_t(s.dx)), tcx1 = cdiv(int64_t(s.x0 + s.w), int64_t(s.dx));
        const int64_t tcy0 = cdiv(int64_t(s.y0), int64_t(s.dy)), tcy1 = cdiv(int64_t(s.y0 + s.h), int64_t(s.dy));
        // Starts at the second node; the head of the list is not checked as a band.
        for (Subband* sb = tc.subbands->next; sb; sb = sb->next) {
            const bool ll = sb->orientation == OV_J2K_BAND_LL;
            const int64_t xob = (sb->orientation == OV_J2K_BAND_HL || sb->orientation == OV_J2K_BAND_HH) ? 1 : 0;
            const int64_t yob = (sb->orientation == OV_J2K_BAND_LH || sb->orientation == OV_J2K_BAND_HH) ? 1 : 0;
            const int64_t nb = sb->level;
            // High-pass samples lie half a step off the low-pass ones, so their edges are shifted
            // by this much before rounding. Level 0 is split off because a shift by -1 is
            // undefined.
            const int64_t half = nb ? (int64_t(1) << (nb - 1)) : 0;
            const int64_t tbx0 = cdiv(tcx0 - xob * half, int64_t(1) << nb), tbx1 = cdiv(tcx1 - xob * half, int64_t(1) << nb);
            const int64_t tby0 = cdiv(tcy0 - yob * half, int64_t(1) << nb), tby1 = cdiv(tcy1 - yob * half, int64_t(1) << nb);
            // LL belongs to resolution 0 and the detail bands of level nb to resolution L - nb +
            // 1. With L = 3, level 3 gives resolution 1 and level 1 gives resolution 3.
            const uint32_t r = ll ? 0 : uint32_t(s.L - nb + 1);
            const int64_t D = int64_t(1) << (s.L - r);
            const int64_t trx0 = cdiv(tcx0, D), trx1 = cdiv(tcx1, D), try0 = cdiv(tcy0, D), try1 = cdiv(tcy1, D);
            const int64_t PX = int64_t(1) << s.ppx[r], PY = int64_t(1) << s.ppy[r];
            const int64_t npx = trx1 > trx0 ? cdiv(trx1, PX) - fdiv(trx0, PX) : 0;
            const int64_t npy = try1 > try0 ? cdiv(try1, PY) - fdiv(try0, PY) : 0;
            // Above resolution 0 each band has half the resolution's sampling in both directions,
            // so a precinct spans half as many band samples and its exponent drops by one. The
            // code-block size is then capped by that precinct size.
            const int64_t bpx = ll ? s.ppx[0] : s.ppx[r] - 1, bpy = ll ? s.ppy[0] : s.ppy[r] - 1;
            const int64_t W = int64_t(1) << std::min<int64_t>(s.xcb, bpx), H = int64_t(1) << std::min<int64_t>(s.ycb, bpy);
            const int64_t SPX = int64_t(1) << bpx, SPY = int64_t(1) << bpy;  // precinct on the subband

            ASSERT_EQ(int64_t(sb->cols), tbx1 - tbx0);
            ASSERT_EQ(int64_t(sb->rows), tby1 - tby0);
            ASSERT_EQ(int64_t(sb->prec_across), npx) << "band " << sb->orientation << " level " << nb;
            ASSERT_EQ(int64_t(sb->prec_down), npy);
            // An empty range needs its own case. With both edges at 2 and W = 64, ceiling minus
            // floor would be 1 - 0 and count a block that holds no samples.
            const int64_t kx0 = fdiv(tbx0, W), kx1 = tbx1 > tbx0 ? cdiv(tbx1, W) : kx0;
            const int64_t ky0 = fdiv(tby0, H), ky1 = tby1 > tby0 ? cdiv(tby1, H) : ky0;
            int64_t across = kx1 - kx0, down = ky1 - ky0;
            // A band that is empty in one direction has no blocks at all, so both counts are
            // cleared.
            if (across == 0 || down == 0) across = down = 0;
            ASSERT_EQ(int64_t(sb->cb_across), across);
            ASSERT_EQ(int64_t(sb->cb_down), down);
            ASSERT_EQ(int64_t(sb->cb_count), across * down);
            if (across == 0) {
                EXPECT_EQ(sb->codeblocks, nullptr);
            }

            std::vector<std::vector<const CodeBlock*>> lists(size_t(npx * npy));
            for (int64_t i = 0; i < down; ++i)
                for (int64_t j = 0; j < across; ++j) {
                    const CodeBlock& b = sb->codeblocks[size_t(i * across + j)];
                    // Blocks lie on a grid anchored at absolute coordinate 0 and are clipped to
                    // the band, so the first and last may be narrower. The stored positions are
                    // relative to the band's own corner.
                    const int64_t xs = std::max(tbx0, (kx0 + j) * W), xe = std::min(tbx1, (kx0 + j + 1) * W);
                    const int64_t ys = std::max(tby0, (ky0 + i) * H), ye = std::min(tby1, (ky0 + i + 1) * H);
                    ASSERT_EQ(int64_t(b.x0), xs - tbx0);
                    ASSERT_EQ(int64_t(b.width), xe - xs);
                    ASSERT_EQ(int64_t(b.y0), ys - tby0);
                    ASSERT_EQ(int64_t(b.height), ye - ys);
                    // The block's start picks its precinct, counted from the first precinct of the
                    // resolution. Band and resolution indexes can be subtracted because halving
                    // both position and precinct size leaves the quotient unchanged.
                    const int64_t pc = fdiv(xs, SPX) - fdiv(trx0, PX), pr = fdiv(ys, SPY) - fdiv(try0, PY);
                    ASSERT_EQ(int64_t(b.precinct), pc + pr * npx) << "block " << i << "," << j;
                    lists[size_t(pc + pr * npx)].push_back(&b);
                }
            size_t capacity = 0;
            for (size_t p = 0; p < lists.size(); ++p) {
                const SubbandPrecinct& pr = sb->precincts[p];
                ASSERT_EQ(size_t(pr.cb_count), lists[p].size());
                // Compares pointers, so a precinct must refer to the band's own records, in raster
                // order.
                for (size_t k = 0; k < lists[p].size(); ++k) ASSERT_EQ(pr.codeblocks[k], lists[p][k]);
                std::vector<uint32_t> xs, ys;
                for (const CodeBlock* b : lists[p]) {
                    xs.push_back(b->x0);
                    ys.push_back(b->y0);
                }
                // std::unique removes only neighbouring duplicates, so the positions must be
                // sorted before distinct columns and rows are counted.
                std::sort(xs.begin(), xs.end());
                std::sort(ys.begin(), ys.end());
                EXPECT_EQ(pr.cb_across, uint32_t(std::unique(xs.begin(), xs.end()) - xs.begin()));
                EXPECT_EQ(pr.cb_down, uint32_t(std::unique(ys.begin(), ys.end()) - ys.begin()));
                capacity += pr.cb_capacity;
            }
            // Lists are sized to their precinct, not to precincts x code-blocks.
            EXPECT_EQ(capacity, size_t(sb->cb_count));
        }
    }
};

// The layouts include unaligned origins, subsampling, a single-sample tile with four levels, a
// tile with no decomposition, and precincts small enough to shrink the code-blocks.
TEST_F(PartitionFixture, MatchesStandardGeometry) {
    const Layout cases[] = {
        {0, 0, 64, 64, 1, 1, 2, 6, 6, {15, 15, 15}, {15, 15, 15}},
        {0, 0, 256, 192, 1, 1, 3, 5, 4, {5, 6, 6, 7}, {4, 5, 6, 7}},
        {3, 5, 100, 61, 1, 1, 3, 4, 4, {3, 4, 5, 6}, {3, 4, 5, 6}},
        {17, 9, 77, 130, 2, 3, 2, 3, 5, {2, 3, 4}, {4, 3, 5}},
        {1, 1, 1, 1, 1, 1, 4, 6, 6, {15, 15, 15, 15, 15}, {15, 15, 15, 15, 15}},
        {511, 1023, 700, 5, 1, 1, 5, 6, 2, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 2, 2, 2}},
        {6, 2, 40, 40, 1, 1, 0, 3, 3, {2}, {3}},
        {1000, 2000, 300, 300, 4, 2, 3, 6, 6, {3, 4, 4, 4}, {4, 4, 4, 4}},
    };
    for (const Layout& k : cases) {
        build(k);
        setup_code_blocks(ctx, &cp, 0);
        expect_model();
        // A fatal assertion inside expect_model returns from that helper only, so the loop has to
        // stop itself.
        if (HasFatalFailure()) return;
        params_cleanup(ctx, &cp);
    }
}

TEST_F(PartitionFixture, NarrowAndEmptySubbands) {
    // Two columns starting at x = 5, one level: HL has one column (x 5) and LL one (x 6).
    build({5, 0, 2, 64, 1, 1, 1, 6, 6, {15, 15}, {15, 15}});
    setup_code_blocks(ctx, &cp, 0);
    expect_model();
    // HL is the third node after the list head; the assertion below guards that order.
    Subband* hl = tc.subbands->next->next->next;
    ASSERT_EQ(hl->orientation, OV_J2K_BAND_HL);
    EXPECT_EQ(hl->cb_across, 1u);
    EXPECT_EQ(hl->codeblocks[0].width, 1u);
    params_cleanup(ctx, &cp);
    // One column at an even x: HL and HH are empty but the resolution has a precinct.
    build({4, 0, 1, 16, 1, 1, 1, 6, 6, {15, 15}, {15, 15}});
    setup_code_blocks(ctx, &cp, 0);
    expect_model();
    hl = tc.subbands->next->next->next;
    // HL would run from ceil(3 / 2) = 2 to ceil(4 / 2) = 2, which is no column. Its precinct
    // record still exists, with a zero block grid.
    EXPECT_EQ(hl->cols, 0u);
    EXPECT_EQ(hl->cb_count, 0u);
    EXPECT_EQ(hl->codeblocks, nullptr);
    ASSERT_EQ(hl->prec_count, 1u);
    EXPECT_EQ(hl->precincts[0].cb_across, 0u);
    EXPECT_EQ(hl->precincts[0].cb_down, 0u);
}

// A last argument of 1 makes setup_code_blocks keep the existing block records and assign them to
// precincts again. Here each band is 64 by 64 with 16 by 16 blocks, so the grid is 4 by 4.
TEST_F(PartitionFixture, ReuseKeepsRecordsAndRefusesAChangedGrid) {
    build({0, 0, 128, 128, 1, 1, 1, 4, 4, {6, 7}, {6, 7}});
    setup_code_blocks(ctx, &cp, 0);
    Subband* hh = tc.subbands->next;
    ASSERT_GT(hh->cb_count, 1u);
    // Coded state the rewrite keeps.
    for (uint32_t k = 0; k < hh->cb_count; ++k) {
        hh->codeblocks[k].passes = tracked_new_array<PassRecord>(ctx, 4);
        hh->codeblocks[k].pass_count = 4;
        hh->codeblocks[k].layers = tracked_new_array<LayerContribution>(ctx, 2);
        hh->codeblocks[k].layers[0].bytes = 10 + k;
    }
    const uint32_t old_precinct = hh->codeblocks[hh->cb_count - 1].precinct;
    // Smaller precincts (still no smaller than the code-blocks): same grid, new assignment.
    s.ppx[1] = s.ppy[1] = 5;
    // Drops the old precinct lists but not the blocks. Exponent 5 means 16 samples on the band, so
    // each block gets its own precinct and the last one moves from precinct 0 to 15.
    cleanup_precincts(ctx, &cp);
    setup_code_blocks(ctx, &cp, 1);
    expect_model();
    EXPECT_NE(hh->codeblocks[hh->cb_count - 1].precinct, old_precinct);
    for (uint32_t k = 0; k < hh->cb_count; ++k) {
        ASSERT_NE(hh->codeblocks[k].passes, nullptr);
        EXPECT_EQ(hh->codeblocks[k].pass_count, 4);
        EXPECT_EQ(hh->codeblocks[k].layers[0].bytes, 10 + k);
    }
    // Precincts smaller than the code-blocks would cut them: refused.
    s.ppx[1] = 3;
    // Exponent 3 leaves 4 samples on the band, which would shrink the 16-sample blocks and change
    // the grid under the kept records.
    EXPECT_EQ(status_of([&] { setup_code_blocks(ctx, &cp, 1); }), uint32_t(OV_J2K_ERR_UNSUPPORTED_FEATURE));
    cleanup_code_blocks(ctx, &cp);
    // The record array is still readable here: this cleanup releases what the blocks own and
    // clears their pointers.
    EXPECT_EQ(hh->codeblocks[0].passes, nullptr);
    EXPECT_EQ(hh->codeblocks[0].layers, nullptr);
}

TEST_F(PartitionFixture, BadExponentsAreRefused) {
    struct Bad {
        Layout s;
    } cases[] = {
        {{0, 0, 64, 64, 1, 1, 1, 6, 6, {15, 0}, {15, 15}}},   // PPx 0 above resolution 0
        {{0, 0, 64, 64, 1, 1, 1, 11, 1, {15, 15}, {15, 15}}},  // code-block width 2^11
        {{0, 0, 64, 64, 1, 1, 1, 7, 7, {15, 15}, {15, 15}}},   // 2^14 samples
        {{0, 0, 64, 64, 1, 1, 1, 200, 2, {15, 15}, {15, 15}}}, // would shift past the word
        {{0, 0, 64, 64, 1, 1, 1, 4, 4, {15, 40}, {15, 15}}},
    };
    for (const Bad& b : cases) {
        build(b.s);
        EXPECT_EQ(status_of([&] { setup_code_blocks(ctx, &cp, 0); }), uint32_t(OV_J2K_ERR_SYNTAX));
        // build has already allocated the subband list when the setup fails, so each round still
        // needs a cleanup.
        params_cleanup(ctx, &cp);
    }
    // A large code-block size is fine when the precincts limit it.
    build({0, 0, 64, 64, 1, 1, 1, 12, 12, {4, 5}, {4, 5}});
    // Both resolutions cap the exponents at 4, so the requested 2^12 becomes 16 by 16 blocks,
    // within the limits.
    EXPECT_EQ(status_of([&] { setup_code_blocks(ctx, &cp, 0); }), 0u);
    expect_model();
}

TEST_F(PartitionFixture, CleanupReleasesEverything) {
    // Taken before build, so the final comparison also covers the subband list.
    const size_t before = tracked_count(ctx);
    build({3, 1, 90, 70, 1, 1, 3, 4, 5, {3, 4, 5, 6}, {3, 4, 5, 6}});
    setup_code_blocks(ctx, &cp, 0);
    for (Subband* sb = tc.subbands->next; sb; sb = sb->next)
        for (uint32_t k = 0; k < sb->cb_count; ++k) {
            // Attaches buffers as coding would, to show that the cleanup follows the pointers
            // inside each block as well as the partition's own arrays.
            sb->codeblocks[k].data = tracked_new_array<uint8_t>(ctx, 8);
            sb->codeblocks[k].snapshots = tracked_new_array<PassSnapshot>(ctx, 2);
            sb->codeblocks[k].work[0] = SafeMallocInternal(ctx, 16);
        }
    // Blocks go first, because they are reached through the subband list that params_cleanup
    // releases.
    cleanup_code_blocks(ctx, &cp);
    params_cleanup(ctx, &cp);
    EXPECT_EQ(tc.subbands, nullptr);
    EXPECT_EQ(tracked_count(ctx), before);
}

}  // namespace
