#include <cstring>
#include <limits>
#include <vector>

#include "matrix.h"
#include "my_utils.h"
#include "test_util.h"
#include "tile_output.h"

namespace {

// A tile of `n` components with matrices of one type, plus planes over the whole area.
struct TileRig {
    CodecContext* ctx;
    CodingParams cp{};
    std::vector<TileComponent> comps;
    std::vector<OutputPlane> planes;

    TileRig(CodecContext* c, uint32_t n, uint64_t iw, uint64_t ih) : ctx(c), comps(n) {
        cp.image_width = iw;
        cp.image_height = ih;
        cp.region_x1 = OV_J2K_REGION_END;
        cp.region_y1 = OV_J2K_REGION_END;
        cp.selected_tile = -1;
        cp.component_first = -1;
        cp.color_override = 0xFFFFFFFF;
        cp.component_count = static_cast<uint16_t>(n);
        cp.components = comps.data();
        for (auto& t : comps) {
            t.XRsiz = t.YRsiz = 1;
            t.wavelet = OV_J2K_WAVELET_5_3;
            t.coded_depth = 8;
        }
    }
    void tile(uint64_t x0, uint64_t y0, uint64_t w, uint64_t h) {
        cp.tile_x0 = x0;
        cp.tile_y0 = y0;
        cp.tile_width = w;
        cp.tile_height = h;
    }
    template <class T>
    void fill(uint32_t c, T value_of(uint64_t, uint64_t)) {
        TileComponent& t = comps[c];
        uint64_t x0 = ceil_div(cp.tile_x0, t.XRsiz), y0 = ceil_div(cp.tile_y0, t.YRsiz);
        t.width = ceil_div(cp.tile_x0 + cp.tile_width, t.XRsiz) - x0;
        t.height = ceil_div(cp.tile_y0 + cp.tile_height, t.YRsiz) - y0;
        t.samples = Alloc2DInternal(ctx, t.height, t.width, sizeof(T), 1);
        for (uint64_t r = 0; r < t.height; ++r)
            for (uint64_t k = 0; k < t.width; ++k) static_cast<T*>(t.samples[r])[k] = value_of(r, k);
    }
    void make_planes() {
        OutputArea a = decode_output_area(&cp);
        planes.clear();
        for (auto& t : comps) {
            uint32_t bytes = (t.coded_depth & 0x7F) > 8 ? 2 : 1;
            OutputPlane p = plane_geometry(a, t.XRsiz, t.YRsiz, bytes);
            p.rows = reinterpret_cast<uint8_t**>(Alloc2DInternal(ctx, p.height, p.width * bytes, 1, 1));
            planes.push_back(p);
        }
    }
    uint8_t at(uint32_t c, uint64_t r, uint64_t k) const { return planes[c].rows[r][k]; }
    void write() { write_image_tile(ctx, &cp, planes.data(), static_cast<uint32_t>(planes.size())); }
};

using TileOutputTest = CodecFixture;

TEST_F(TileOutputTest, ReversibleRgbFusedPath) {
    TileRig g(ctx, 3, 2, 1);
    g.cp.component_transform = 1;
    g.tile(0, 0, 2, 1);
    // Pixel 0: Y=U=V=0 -> grey 128. Pixel 1: large V saturates R.
    g.fill<int32_t>(0, [](uint64_t, uint64_t) { return int32_t(0); });
    g.fill<int32_t>(1, [](uint64_t, uint64_t) { return int32_t(0); });
    g.fill<int32_t>(2, [](uint64_t, uint64_t k) { return int32_t(k ? 400 : 0); });
    g.make_planes();
    g.write();
    EXPECT_EQ(g.at(0, 0, 0), 128);
    EXPECT_EQ(g.at(1, 0, 0), 128);
    EXPECT_EQ(g.at(2, 0, 0), 128);
    EXPECT_EQ(g.at(0, 0, 1), 255);  // R = V + G saturates
    EXPECT_EQ(g.at(1, 0, 1), 28);   // G = -100 + 128
}

TEST_F(TileOutputTest, FloatRoundingTable) {
    const float in[] = {-128.0f, 127.4f, 127.6f, -0.3f, 1e30f, -1e30f};
    const uint8_t want[] = {0, 255, 255, 128, 255, 0};
    TileRig g(ctx, 1, 6, 1);
    g.comps[0].wavelet = OV_J2K_WAVELET_9_7;
    g.tile(0, 0, 6, 1);
    static const float* src = in;
    g.fill<float>(0, [](uint64_t, uint64_t k) { return src[k]; });
    g.make_planes();
    g.write();
    for (int k = 0; k < 6; ++k) EXPECT_EQ(g.at(0, 0, k), want[k]) << in[k];
}

TEST_F(TileOutputTest, RegionCropsLeadingRowsAndColumns) {
    TileRig g(ctx, 1, 8, 8);
    g.cp.region_x0 = 2;
    g.cp.region_y0 = 3;
    g.cp.region_x1 = 6;
    g.cp.region_y1 = 7;
    g.tile(0, 0, 8, 8);
    g.fill<int32_t>(0, [](uint64_t r, uint64_t k) { return int32_t(r * 10 + k) - 128; });
    g.make_planes();
    ASSERT_EQ(g.planes[0].width, 4u);
    ASSERT_EQ(g.planes[0].height, 4u);
    g.write();
    EXPECT_EQ(g.at(0, 0, 0), 32);  // tile sample (3, 2) lands at (0, 0)
    EXPECT_EQ(g.at(0, 3, 3), 65);
}

TEST_F(TileOutputTest, SelectedTileLandsAtTheOrigin) {
    TileRig g(ctx, 1, 16, 16);
    g.cp.selected_tile = 3;
    g.tile(8, 8, 8, 8);
    g.fill<int32_t>(0, [](uint64_t r, uint64_t k) { return int32_t(r + k); });
    g.make_planes();
    g.write();
    EXPECT_EQ(g.planes[0].width, 8u);
    EXPECT_EQ(g.at(0, 0, 0), 128);
    EXPECT_EQ(g.at(0, 7, 7), 142);
}

TEST_F(TileOutputTest, EachComponentIsPlacedWithItsOwnSubsampling) {
    // A second tile of a 4:2:0 image: chroma lands at half the luma position.
    TileRig g(ctx, 3, 16, 16);
    g.comps[1].XRsiz = g.comps[1].YRsiz = 2;
    g.comps[2].XRsiz = g.comps[2].YRsiz = 2;
    g.tile(8, 8, 8, 8);
    for (uint32_t c = 0; c < 3; ++c) g.fill<int32_t>(c, [](uint64_t, uint64_t) { return int32_t(-28); });
    g.make_planes();
    ASSERT_EQ(g.planes[1].width, 8u);
    g.write();
    EXPECT_EQ(g.at(0, 8, 8), 100);
    EXPECT_EQ(g.at(0, 15, 15), 100);
    EXPECT_EQ(g.at(1, 4, 4), 100);
    EXPECT_EQ(g.at(1, 7, 7), 100);
    EXPECT_EQ(g.at(1, 3, 3), 0);
}

TEST_F(TileOutputTest, CommonGridReplicationStaysInsideOddTiles) {
    // Tile origin not a multiple of the chroma factor; the transform needs one grid.
    TileRig g(ctx, 3, 7, 5);
    g.cp.component_transform = 1;
    g.comps[1].XRsiz = g.comps[2].XRsiz = 2;
    g.comps[1].YRsiz = g.comps[2].YRsiz = 2;
    g.tile(1, 1, 6, 4);
    for (uint32_t c = 0; c < 3; ++c) g.fill<int32_t>(c, [](uint64_t, uint64_t) { return int32_t(0); });
    g.make_planes();
    // The transform puts every component on the luma grid.
    for (uint32_t c = 1; c < 3; ++c) {
        Free2D(ctx, g.planes[c].rows);
        g.planes[c] = plane_geometry(decode_output_area(&g.cp), 1, 1, 1);
        g.planes[c].rows = reinterpret_cast<uint8_t**>(Alloc2DInternal(ctx, g.planes[c].height, g.planes[c].width, 1, 1));
    }
    g.write();
    EXPECT_EQ(g.comps[1].width, 6u);
    EXPECT_EQ(g.comps[1].XRsiz, 2u);  // the codestream's factor stays for later tiles
    EXPECT_EQ(g.at(1, 1, 1), 128);
    EXPECT_EQ(g.at(2, 4, 6), 128);
    EXPECT_EQ(g.at(2, 0, 0), 0);  // outside the tile
}

}  // namespace

namespace {

// Irreversible 8-bit RGB goes straight from the float matrices to the planes. Model: the inverse
// colour transform in single precision, +128.5, clamped to [0, 255] (NaN to 0), truncated. Rows
// of every length up to 19 cover the vectorised body and its scalar tail.
TEST_F(TileOutputTest, IrreversibleRgbFusedPathMatchesTheModel) {
    const float special[] = {0.0f, -0.0f, 126.4f, 126.6f, -128.5f, -129.0f, 1e30f, -1e30f,
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), 127.49f, -128.49f};
    auto model = [](float x) -> uint8_t {
        const float v = x + 128.5f;
        if (!(v > 0.0f)) return 0;
        if (!(v < 255.0f)) return 255;
        return static_cast<uint8_t>(static_cast<int32_t>(v));
    };
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (uint64_t w = 1; w <= 19; ++w) {
        TileRig g(ctx, 3, w, 2);
        g.cp.component_transform = 1;
        g.tile(0, 0, w, 2);
        std::vector<float> v[3];
        for (auto& c : v)
            for (uint64_t k = 0; k < 2 * w; ++k)
                c.push_back(next() % 4 == 0 ? special[next() % 13] : float(int32_t(next() % 600) - 300) / 1.7f);
        for (uint32_t c = 0; c < 3; ++c) {
            g.comps[c].wavelet = OV_J2K_WAVELET_9_7;
            static const std::vector<float>* src;
            static uint64_t width;
            src = &v[c];
            width = w;
            g.fill<float>(c, [](uint64_t r, uint64_t k) { return (*src)[r * width + k]; });
        }
        g.make_planes();
        g.write();
        for (uint64_t r = 0; r < 2; ++r)
            for (uint64_t k = 0; k < w; ++k) {
                const float Y = v[0][r * w + k], Cb = v[1][r * w + k], Cr = v[2][r * w + k];
                ASSERT_EQ(g.at(0, r, k), model(Y + 1.402f * Cr)) << w << " " << k;
                ASSERT_EQ(g.at(1, r, k), model(Y - 0.34413f * Cb - 0.71414f * Cr)) << w << " " << k;
                ASSERT_EQ(g.at(2, r, k), model(Y + 1.772f * Cb)) << w << " " << k;
            }
    }
}

}  // namespace

// The vectorised reversible 8-bit row against its plain form, over every length up to a few
// vectors (the tail included) and samples far outside any valid range, where both must clamp
// the same way.
template <class T>
void check_rct_rows() {
    uint32_t seed = 12345;
    auto next = [&]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (uint64_t n = 0; n <= 41; ++n) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<T> y(n), u(n), v(n);
            for (uint64_t i = 0; i < n; ++i) {
                const bool wild = trial % 4 == 3;
                auto pick = [&]() -> T {
                    if (wild) return T(int64_t(next()) - (int64_t(1) << 23));
                    return T(int32_t(next() % 1024) - 512);
                };
                y[i] = pick(), u[i] = pick(), v[i] = pick();
            }
            if (trial == 0 && n > 0) {
                y[0] = std::numeric_limits<T>::max(), u[0] = std::numeric_limits<T>::min();
                v[n - 1] = std::numeric_limits<T>::min();
            }
            std::vector<uint8_t> r1(n + 1, 7), g1(n + 1, 7), b1(n + 1, 7), r2(n + 1, 7), g2(n + 1, 7), b2(n + 1, 7);
            rct_row_8bit_scalar<T>(y.data(), u.data(), v.data(), r1.data(), g1.data(), b1.data(), 0, n);
            rct_row_8bit<T>(y.data(), u.data(), v.data(), r2.data(), g2.data(), b2.data(), n);
            ASSERT_EQ(r1, r2) << "n " << n << " trial " << trial;
            ASSERT_EQ(g1, g2) << "n " << n << " trial " << trial;
            ASSERT_EQ(b1, b2) << "n " << n << " trial " << trial;
        }
    }
}

TEST(RctRow, VectorFormMatchesPlainForm) {
    check_rct_rows<int16_t>();
    check_rct_rows<int32_t>();
}
