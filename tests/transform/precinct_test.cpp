// Precinct counts, precincts meeting a window, and row maps.
#include <cstdint>
#include <vector>

#include "matrix.h"
#include "params.h"
#include "test_util.h"
#include "xform.h"

namespace {

uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

struct PrecinctFixture : CodecFixture {
    CodingParams cp{};
    std::vector<TileComponent> comps;
    std::vector<std::vector<uint8_t>> ppx, ppy;

    void SetUp() override {
        CodecFixture::SetUp();
        cp.resolution_level = 1;
        cp.tile_count = 1;
        cp.component_first = -1;
        cp.region_x1 = cp.region_y1 = OV_J2K_REGION_END;
    }
    void tile(uint64_t x0, uint64_t y0, uint64_t w, uint64_t h) {
        cp.tile_x0 = x0;
        cp.tile_y0 = y0;
        cp.tile_width = w;
        cp.tile_height = h;
    }
    // Components with `levels` levels and the same precinct exponents at every resolution.
    void components(size_t n, uint8_t levels, uint8_t px, uint8_t py, uint64_t dx = 1, uint64_t dy = 1) {
        comps.assign(n, TileComponent{});
        ppx.assign(n, std::vector<uint8_t>(levels + 1u, px));
        ppy.assign(n, std::vector<uint8_t>(levels + 1u, py));
        for (size_t c = 0; c < n; ++c) {
            comps[c].levels = levels;
            comps[c].XRsiz = dx;
            comps[c].YRsiz = dy;
            comps[c].PPx = ppx[c].data();
            comps[c].PPy = ppy[c].data();
        }
        cp.components = comps.data();
        cp.component_count = uint16_t(n);
    }
    std::vector<uint32_t> ids() {
        uint32_t n = 0;
        uint32_t* p = nullptr;
        get_precincts_in_region(ctx, &cp, &n, &p);
        std::vector<uint32_t> v(p, p + n);
        if (p) SafeFreeInternal(ctx, p);
        return v;
    }
};

// The standard's precinct count of one resolution, from the reference grid.
int32_t model_count(uint64_t tx0, uint64_t ty0, uint64_t tw, uint64_t th, uint64_t dx, uint64_t dy, uint32_t L,
                    uint32_t r, uint32_t px, uint32_t py) {
    const uint64_t D = uint64_t(1) << (L - r);
    const uint64_t x0 = cdiv(cdiv(tx0, dx), D), x1 = cdiv(cdiv(tx0 + tw, dx), D);
    const uint64_t y0 = cdiv(cdiv(ty0, dy), D), y1 = cdiv(cdiv(ty0 + th, dy), D);
    if (x0 == x1 || y0 == y1) return 0;
    const uint64_t nx = cdiv(x1, uint64_t(1) << px) - (x0 >> px);
    const uint64_t ny = cdiv(y1, uint64_t(1) << py) - (y0 >> py);
    return int32_t(nx * ny);
}

TEST_F(PrecinctFixture, CountsFollowTheGrid) {
    struct Case {
        uint64_t x0, y0, w, h, dx, dy;
        uint8_t L, px, py;
    } cases[] = {
        {0, 0, 64, 64, 1, 1, 3, 15, 15},  {0, 0, 64, 64, 1, 1, 3, 3, 4},   {5, 3, 100, 37, 1, 1, 4, 2, 3},
        {7, 9, 1, 1, 1, 1, 2, 1, 1},      {13, 2, 50, 70, 2, 3, 3, 3, 2},  {1, 1, 3, 2, 1, 1, 5, 0, 1},
        {1000, 999, 333, 77, 4, 1, 6, 5, 4},
    };
    for (const Case& k : cases) {
        tile(k.x0, k.y0, k.w, k.h);
        components(2, k.L, k.px, k.py, k.dx, k.dy);
        int32_t** table = alloc_2d<int32_t>(ctx, 2, k.L + 1u);
        set_num_precincts(&cp, table);
        for (uint32_t r = 0; r <= k.L; ++r)
            EXPECT_EQ(table[1][r], model_count(k.x0, k.y0, k.w, k.h, k.dx, k.dy, k.L, r, k.px, k.py))
                << k.x0 << "," << k.y0 << " " << k.w << "x" << k.h << " r " << r;
        Free2D(ctx, table);
    }
}

TEST_F(PrecinctFixture, EmptyResolutionHasNoPrecinct) {
    // One column at x = 7: at resolution 0 of 3 levels, ceil(7/8) = ceil(8/8), no column.
    tile(7, 0, 1, 64);
    components(1, 3, 15, 15);
    int32_t** table = alloc_2d<int32_t>(ctx, 1, 4);
    set_num_precincts(&cp, table);
    EXPECT_EQ(table[0][0], 0);
    EXPECT_EQ(table[0][3], 1);
    Free2D(ctx, table);
}

TEST_F(PrecinctFixture, WindowSelection) {
    // 64 x 64, one level, 16 x 16 precincts at resolution 1 (4 x 4) and 8 x 8
    // at resolution 0 (32 x 32 LL: 4 x 4 as well).
    tile(0, 0, 64, 64);
    components(1, 1, 4, 4);
    ppx[0][0] = ppy[0][0] = 3;
    cp.region_x0 = 16;
    cp.region_x1 = 32;  // ends on a precinct boundary: column 2 not taken
    cp.region_y0 = 0;
    cp.region_y1 = 16;
    // Resolution 0: window x 8..16, y 0..8 -> precinct (1, 0) = k 1.
    // Resolution 1: window x 16..32, y 0..16 -> precinct (1, 0) = k 1, s = 16 + 1.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 17}));
    // With R = 2 the finest resolution is not searched.
    cp.resolution_level = 2;
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1}));
    cp.resolution_level = 3;
    EXPECT_TRUE(ids().empty());
}

TEST_F(PrecinctFixture, IdentifiersNumberComponentsAndTiles) {
    tile(0, 0, 32, 32);
    components(3, 0, 4, 4);  // 2 x 2 precincts of 16
    cp.tile_count = 5;
    cp.current_tile = 2;
    cp.component_first = 1;
    cp.component_end = 3;
    cp.region_x0 = 20;
    cp.region_x1 = 21;
    cp.region_y0 = 0;
    cp.region_y1 = 1;
    // Precinct k = 1 of components 1 and 2: (1 * 3 + c) * 5 + 2.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{(3 + 1) * 5 + 2, (3 + 2) * 5 + 2}));
    uint32_t n = 9;
    get_precincts_in_region(ctx, &cp, &n, nullptr);
    EXPECT_EQ(n, 2u);
    cp.region_x0 = 40;  // misses the tile
    cp.region_x1 = 50;
    uint32_t* p = reinterpret_cast<uint32_t*>(&n);
    const size_t before = tracked_count(ctx);
    get_precincts_in_region(ctx, &cp, &n, &p);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(tracked_count(ctx), before);
}

TEST_F(PrecinctFixture, SubsampledWindowMapping) {
    // XRsiz 2, window x 8..24 -> component columns 4..11: with 4-wide
    // precincts that is precinct columns 1 and 2 of 0..3.
    tile(0, 0, 32, 4);
    components(1, 0, 2, 15, 2, 1);
    cp.region_x0 = 8;
    cp.region_x1 = 24;
    cp.region_y0 = 0;
    cp.region_y1 = 4;
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(PrecinctFixture, RowMaps) {
    const size_t before = tracked_count(ctx);
    unsigned char buf[64];
    EXPECT_EQ(map_2d_buffer(ctx, buf, 0, 8, 1), nullptr);
    EXPECT_EQ(map_2d_buffer(ctx, buf, 4, 0, 1), nullptr);
    EXPECT_EQ(map_2d_buffer(ctx, buf, 4, 8, 0), nullptr);
    EXPECT_EQ(tracked_count(ctx), before);
    void** m = map_2d_buffer(ctx, buf, 4, 8, 2);
    ASSERT_NE(m, nullptr);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(m[i], buf + i * 16);
    SafeFreeInternal(ctx, m);
    // Rows past 2 GiB keep their full offsets (nothing is touched).
    m = map_2d_buffer(ctx, buf, 3, size_t(1) << 30, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m[2]) - reinterpret_cast<uintptr_t>(m[0]), uintptr_t(1) << 33);
    SafeFreeInternal(ctx, m);
    EXPECT_EQ(status_of([&] { map_2d_buffer(ctx, buf, 4, SIZE_MAX / 2, 4); }), uint32_t(OV_J2K_ERR_GENERAL));
}

}  // namespace
