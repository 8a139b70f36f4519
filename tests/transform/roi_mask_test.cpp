// Growth of the region-of-interest mask: the line rule and its edge cases, the 2-D level, and
// the mask the forward transform leaves against what the coefficients really depend on.
#include <random>
#include <string>
#include <vector>

#include "matrix.h"
#include "params.h"
#include "roi_mask.h"
#include "test_util.h"
#include "tile_fixture.h"
#include "xform.h"

namespace {

using Line = std::vector<uint8_t>;

Line line_with(size_t n, std::initializer_list<size_t> set) {
    Line l(n, 0);
    for (size_t i : set) l[i] = 1;
    return l;
}

Line ones_between(size_t n, size_t first, size_t last) {
    Line l(n, 0);
    for (size_t i = first; i <= last; ++i) l[i] = 1;
    return l;
}

Line grown(Line l, bool is97, int parity) {
    (is97 ? Grow_Mask_97_Mux_1D : Grow_Mask_53_Mux_1D)(l.data(), l.size(), 1, parity);
    return l;
}

TEST(RoiMaskLine, EdgeCases) {
    EXPECT_EQ(grown(line_with(12, {5}), false, 0), ones_between(12, 4, 6));
    EXPECT_EQ(grown(line_with(12, {4}), false, 0), ones_between(12, 2, 6));
    EXPECT_EQ(grown(line_with(13, {6}), true, 0), ones_between(13, 3, 9));
    // Position 10 by the rule for lines of an even count.
    EXPECT_EQ(grown(line_with(12, {5}), true, 0), ones_between(12, 1, 10));
    for (bool is97 : {false, true})
        for (int parity : {0, 1}) {
            EXPECT_EQ(grown(line_with(1, {0}), is97, parity), line_with(1, {0}));
            EXPECT_EQ(grown(line_with(1, {}), is97, parity), line_with(1, {}));
            EXPECT_EQ(grown(line_with(2, {1}), is97, parity), ones_between(2, 0, 1));
            EXPECT_EQ(grown(line_with(2, {0}), is97, parity), ones_between(2, 0, 1));
            EXPECT_EQ(grown(Line(40, 0), is97, parity), Line(40, 0));
        }
    for (size_t n = 2; n <= 4; ++n)
        for (size_t at = 0; at < n; ++at)
            for (int parity : {0, 1}) EXPECT_EQ(grown(line_with(n, {at}), true, parity), Line(n, 1)) << n << at;
    // Non-zero bytes of any value count; the result is 0 or 1.
    Line odd_values = line_with(8, {});
    odd_values[3] = 0xFF;
    EXPECT_EQ(grown(odd_values, false, 1), ones_between(8, 1, 5));  // position 3 has an even coordinate
}

// The rule as the definition gives it, on a copy of the line.
Line by_definition(const Line& o, bool is97, int parity) {
    const size_t n = o.size();
    if (n <= 1) return o;
    Line out(n);
    auto any = [&](size_t from, size_t to) {  // OR of o over [from, to] inside the line
        uint8_t v = 0;
        for (size_t j = from; j <= to && j < n; ++j) v |= o[j] != 0;
        return v;
    };
    for (size_t p = 0; p < n; ++p) {
        const bool odd = (p + size_t(parity)) % 2 == 1;
        const size_t w = is97 ? (odd ? 4 : 3) : (odd ? 1 : 2);
        out[p] = any(p >= w ? p - w : 0, p + w);
    }
    const size_t count = n - size_t(parity);
    if (is97 && n >= 5 && count % 2 == 0) {
        const uint8_t last9 = any(n >= 9 ? n - 9 : 0, n - 1), last4 = any(n - 4, n - 1);
        out[n - 4] = out[n - 3] = out[n - 2] = last9;
        out[n - 1] = last4;
    }
    return out;
}

// In place, with strides, against the definition for every length up to past the saved values.
TEST(RoiMaskLine, InPlaceMatchesTheDefinition) {
    std::mt19937 g(5);
    for (bool is97 : {false, true})
        for (int parity : {0, 1})
            for (size_t n = 1; n <= 40; ++n)
                for (int trial = 0; trial < 12; ++trial) {
                    Line o(n);
                    const int density = 2 + trial % 6;  // sparse to dense
                    for (auto& v : o) v = g() % density == 0;
                    const size_t stride = 1 + trial % 3;
                    std::vector<uint8_t> strided(n * stride, 0x77);
                    for (size_t i = 0; i < n; ++i) strided[i * stride] = o[i];
                    (is97 ? Grow_Mask_97_Mux_1D : Grow_Mask_53_Mux_1D)(strided.data(), n, ptrdiff_t(stride), parity);
                    const Line want = by_definition(o, is97, parity);
                    for (size_t i = 0; i < n * stride; ++i) {
                        if (i % stride == 0)
                            ASSERT_EQ(strided[i], want[i / stride]) << is97 << parity << " n=" << n << " at " << i / stride;
                        else
                            ASSERT_EQ(strided[i], 0x77) << "wrote between the positions";
                    }
                }
}

// One 2-D level: every column of the level's region, then every row; nothing outside it moves.
TEST(RoiMaskLevel, ColumnsThenRowsOverTheLevelRegion) {
    std::mt19937 g(11);
    struct Geo {
        size_t pitch, height, rows, first_row, row_step, cols, first_col, col_step;
        int row_parity, col_parity;
    };
    const Geo geos[] = {
        {23, 19, 19, 0, 1, 23, 0, 1, 0, 0},   {23, 19, 19, 0, 1, 23, 0, 1, 1, 1},
        {70, 30, 15, 1, 2, 35, 0, 2, 1, 0},   {130, 44, 11, 3, 4, 32, 2, 4, 0, 1},
        {200, 9, 9, 0, 1, 130, 5, 1, 0, 1},   // wider than one side-by-side group of columns
        {17, 5, 1, 0, 1, 17, 0, 1, 0, 0},     // one row: columns are left alone
    };
    for (bool is97 : {false, true})
        for (const Geo& q : geos) {
            std::vector<uint8_t> block(q.pitch * q.height);
            for (auto& v : block) v = g() % 9 == 0;
            std::vector<uint8_t*> rows(q.height);
            for (size_t r = 0; r < q.height; ++r) rows[r] = block.data() + r * q.pitch;
            // The expectation from the definition on copies of each line.
            std::vector<uint8_t> want = block;
            auto at = [&](size_t r, size_t c) -> uint8_t& {
                return want[(q.first_row + r * q.row_step) * q.pitch + q.first_col + c * q.col_step];
            };
            for (size_t c = 0; c < q.cols; ++c) {
                Line l(q.rows);
                for (size_t r = 0; r < q.rows; ++r) l[r] = at(r, c);
                l = by_definition(l, is97, q.row_parity);
                for (size_t r = 0; r < q.rows; ++r) at(r, c) = l[r];
            }
            for (size_t r = 0; r < q.rows; ++r) {
                Line l(q.cols);
                for (size_t c = 0; c < q.cols; ++c) l[c] = at(r, c);
                l = by_definition(l, is97, q.col_parity);
                for (size_t c = 0; c < q.cols; ++c) at(r, c) = l[c];
            }
            (is97 ? Grow_Mask_97_Mux : Grow_Mask_53_Mux)(rows.data(), q.pitch, q.rows, q.first_row, q.row_step, q.cols,
                                                         q.first_col, q.col_step, q.row_parity, q.col_parity);
            ASSERT_EQ(block, want) << is97 << " pitch " << q.pitch;
        }
    uint8_t one = 1, *row = &one;
    Grow_Mask_53_Mux(&row, 1, 0, 0, 1, 1, 0, 1, 0, 0);
    Grow_Mask_97_Mux(&row, 1, 1, 0, 1, 0, 0, 1, 0, 0);
    EXPECT_EQ(one, 1);
}

// The kernels take eight adjacent positions at a time where the level's positions are adjacent;
// they give what the per-position forms give, for any width, parity and byte value.
TEST(RoiMaskLevel, WordWideFormsMatchThePerPositionForms) {
    std::mt19937 g(3);
    for (bool is97 : {false, true})
        for (size_t cols : {1, 2, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 130, 200})
            for (size_t rows : {1, 2, 6, 13})
                for (int parity = 0; parity < 4; ++parity) {
                    const size_t pitch = cols + 3;
                    std::vector<uint8_t> a(pitch * rows);
                    for (auto& v : a) v = g() % 7 == 0 ? uint8_t(1u << (g() % 8)) : 0;
                    std::vector<uint8_t> b = a;
                    std::vector<uint8_t*> ra(rows), rb(rows);
                    for (size_t r = 0; r < rows; ++r) ra[r] = a.data() + r * pitch, rb[r] = b.data() + r * pitch;
                    const int rp = parity & 1, cp = parity >> 1;
                    (is97 ? Grow_Mask_97_Mux : Grow_Mask_53_Mux)(ra.data(), pitch, rows, 0, 1, cols, 1, 1, rp, cp);
                    grow_mask_level_per_position(is97, rb.data(), pitch, rows, 0, 1, cols, 1, 1, rp, cp);
                    ASSERT_EQ(a, b) << is97 << " " << rows << "x" << cols << " parities " << rp << cp;
                }
}

// One component of one tile with a region-of-interest mask, for the transform drivers.
struct MaskedTile : Tile {
    using Tile::Tile;
    ~MaskedTile() {
        if (cp.roi_mask) Free2D(ctx, cp.roi_mask);
    }
    void set(size_t r, size_t c, double v) {
        if (tc.wavelet == OV_J2K_WAVELET_5_3)
            i(r, c) = int32_t(v);
        else
            f(r, c) = float(v);
    }
    double get(size_t r, size_t c) { return tc.wavelet == OV_J2K_WAVELET_5_3 ? i(r, c) : f(r, c); }
};

struct Region {
    uint64_t x0, y0, w, h, L;
    bool scattered;  // single pixels instead of a rectangle
};
constexpr Region kRegions[] = {{0, 0, 23, 19, 3, false},  {1, 2, 23, 19, 3, false}, {3, 1, 31, 17, 4, true},
                               {2, 5, 8, 40, 2, true},    {7, 3, 64, 9, 5, false},  {0, 1, 1, 12, 2, true}};

std::vector<uint8_t> region_pixels(const Region& q, std::mt19937& g) {
    std::vector<uint8_t> in(q.w * q.h, 0);
    if (q.scattered) {
        for (int k = 0; k < 3; ++k) in[g() % in.size()] = 1;
    } else {
        const uint64_t rx = g() % q.w, ry = g() % q.h;
        for (uint64_t y = ry; y < std::min(q.h, ry + 3); ++y)
            for (uint64_t x = rx; x < std::min(q.w, rx + 2); ++x) in[y * q.w + x] = 1;
    }
    return in;
}

void set_mask(CodecContext* ctx, MaskedTile& t, const std::vector<uint8_t>& region) {
    t.cp.roi_mask = reinterpret_cast<uint8_t**>(Alloc2DInternal(ctx, t.cp.tile_height, t.cp.tile_width, 1, 1));
    for (uint64_t i = 0; i < region.size(); ++i) t.cp.roi_mask[i / t.cp.tile_width][i % t.cp.tile_width] = region[i];
}

using RoiMaskDriver = CodecFixture;

// 5/3: after the forward transform the mask holds every coefficient that changes when the
// region's samples change.
TEST_F(RoiMaskDriver, ReversibleMaskHoldsEveryCoefficientTheRegionReaches) {
    std::mt19937 g(21);
    for (const Region& q : kRegions)
        for (int trial = 0; trial < 6; ++trial) {
            const std::vector<uint8_t> region = region_pixels(q, g);
            MaskedTile a(ctx, q.x0, q.y0, q.w, q.h, OV_J2K_WAVELET_5_3, uint8_t(q.L));
            MaskedTile b(ctx, q.x0, q.y0, q.w, q.h, OV_J2K_WAVELET_5_3, uint8_t(q.L));
            for (uint64_t i = 0; i < region.size(); ++i) {
                const double v = double(int(g() % 256) - 128);
                a.set(i / q.w, i % q.w, v);
                b.set(i / q.w, i % q.w, region[i] ? double(int(g() % 256) - 128) : v);
            }
            set_mask(ctx, a, region);
            transform_analysis(ctx, &a.cp);
            transform_analysis(ctx, &b.cp);
            size_t inside = 0;
            for (uint64_t r = 0; r < q.h; ++r)
                for (uint64_t c = 0; c < q.w; ++c) {
                    inside += a.cp.roi_mask[r][c];
                    if (a.get(r, c) != b.get(r, c)) {
                        ASSERT_EQ(a.cp.roi_mask[r][c], 1) << "coefficient " << r << "," << c;
                    }
                }
            EXPECT_LT(inside, q.w * q.h / 2 + 8) << "the mask grew far past the region";
        }
}

// Whether no line of any level of [x0, x0 + w) meets the rule for the ends of even 9/7 lines,
// which takes the last position from the last four values only (the sample five from the end
// needs it too).
bool no_even_line_ends(uint64_t x0, uint64_t w, uint64_t L) {
    for (uint64_t k = 0; k < L; ++k) {
        const uint64_t S = uint64_t(1) << k, a = (x0 + S - 1) / S, b = (x0 + w + S - 1) / S;
        const uint64_t n = b - a, lead = a & 1;
        if (n >= 5 && (n - lead) % 2 == 0) return false;
    }
    return true;
}

// 9/7: the region's samples are rebuilt from the coefficients inside the mask alone.
TEST_F(RoiMaskDriver, IrreversibleMaskHoldsEveryCoefficientTheRegionNeeds) {
    std::mt19937 g(34);
    std::vector<Region> regions;
    for (uint64_t L : {1, 2, 3, 4})
        for (uint64_t x0 : {0, 1, 2, 3, 5})
            for (uint64_t w = 1; w <= 40; ++w)
                if (no_even_line_ends(x0, w, L) && no_even_line_ends((x0 * 3) % 7, (w * 5) % 37 + 3, L))
                    regions.push_back({x0, (x0 * 3) % 7, w, (w * 5) % 37 + 3, L, (w % 2) == 0});
    ASSERT_GT(regions.size(), 50u);
    for (const Region& q : regions)
        for (int trial = 0; trial < 2; ++trial) {
            const std::vector<uint8_t> region = region_pixels(q, g);
            MaskedTile a(ctx, q.x0, q.y0, q.w, q.h, OV_J2K_WAVELET_9_7, uint8_t(q.L));
            for (uint64_t i = 0; i < region.size(); ++i) a.set(i / q.w, i % q.w, double(int(g() % 256) - 128));
            set_mask(ctx, a, region);
            transform_analysis(ctx, &a.cp);
            MaskedTile b(ctx, q.x0, q.y0, q.w, q.h, OV_J2K_WAVELET_9_7, uint8_t(q.L));
            for (uint64_t r = 0; r < q.h; ++r)
                for (uint64_t c = 0; c < q.w; ++c) b.set(r, c, a.cp.roi_mask[r][c] ? a.get(r, c) : a.get(r, c) + 50.0);
            transform_synthesis(ctx, &a.cp);
            transform_synthesis(ctx, &b.cp);
            for (uint64_t i = 0; i < region.size(); ++i) {
                if (!region[i]) continue;
                ASSERT_EQ(a.get(i / q.w, i % q.w), b.get(i / q.w, i % q.w))
                    << "region sample " << i / q.w << "," << i % q.w << " of " << q.w << "x" << q.h << " at " << q.x0
                    << "," << q.y0 << " L " << q.L;
            }
        }
}

// The fixed-point 9/7 path leaves its coefficients where the float path does, so its mask grows
// the same way.
TEST_F(RoiMaskDriver, FixedPointGrowsTheMaskLikeFloat) {
    std::mt19937 g(8);
    for (const Region& q : kRegions) {
        const std::vector<uint8_t> region = region_pixels(q, g);
        std::vector<std::vector<uint8_t>> masks;
        for (uint16_t fixed : {0, 1}) {
            MaskedTile t(ctx, q.x0, q.y0, q.w, q.h, OV_J2K_WAVELET_9_7, uint8_t(q.L));
            t.cp.fixed_point = fixed;  // the 16-bit samples fit the float rows
            set_mask(ctx, t, region);
            transform_analysis(ctx, &t.cp);
            masks.emplace_back(t.cp.roi_mask[0], t.cp.roi_mask[0] + q.w * q.h);
        }
        EXPECT_EQ(masks[0], masks[1]) << q.w << "x" << q.h;
        EXPECT_NE(masks[0], region) << "the mask grew";
    }
}

}  // namespace
