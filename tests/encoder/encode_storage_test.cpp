// Reversible samples held in 16 bits: the rule that picks the storage from the worst growth of
// the transform, and pictures built to drive that growth to its limits encoded losslessly with
// the most levels the rule allows, decoded sample for sample.
#include "decoder/interop_util.h"
#include "params.h"
#include "tile_input.h"

namespace {

using namespace interop;

TEST(Storage16, RuleFollowsTheWorstGrowthOfTheLevels) {
    struct Row {
        uint8_t depth, coded, transform, levels, wavelet, mct;
        bool fits;
    };
    constexpr uint8_t k53 = OV_J2K_WAVELET_5_3, k97 = OV_J2K_WAVELET_9_7;
    const Row rows[] = {
        {8, 8, 1, 5, k53, 0, true},     {8, 8, 1, 6, k53, 0, false},    // colour differences: 9 bits
        {8, 8, 0, 6, k53, 0, true},     {8, 8, 0, 7, k53, 0, false},
        {10, 10, 1, 3, k53, 0, true},   {10, 10, 1, 4, k53, 0, false},
        {15, 15, 0, 0, k53, 0, true},   {16, 16, 0, 0, k53, 0, false},  // 2^15 after the DC shift
        {0x88, 0x88, 0, 1, k53, 0, false},                               // signed samples
        {8, 8, 0, 1, k97, 0, false},                                     // the 9/7 path is float
        {8, 8, 0, 1, k53, OV_J2K_MCT_WAVELET, false},                    // across components in 32 bits
    };
    for (const Row& r : rows) {
        CodingParams cp{};
        TileComponent tc{};
        cp.component_transform = r.transform;
        cp.mct_kind = r.mct;
        tc.depth = r.depth;
        tc.coded_depth = r.coded;
        tc.levels = r.levels;
        tc.wavelet = r.wavelet;
        EXPECT_EQ(forward_fits_16bit(&cp, tc), r.fits)
            << int(r.depth) << " bits, transform " << int(r.transform) << ", " << int(r.levels) << " levels";
    }
}

// Patterns whose differences are as large as 8 bits allow, at every scale of the transform.
Planes extreme_rgb(uint32_t w, uint32_t h, int kind) {
    Planes p(3);
    uint32_t seed = 11;
    for (uint32_t c = 0; c < 3; ++c) {
        p[c].w = w, p[c].h = h, p[c].depth = 8;
        p[c].v.resize(size_t(w) * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t s = 1u << (kind % 6);  // checkerboards of 1 .. 32 samples
                bool on = (((x / s) + (y / s)) & 1) != 0;
                if (kind == 6) on = (lcg(seed) & 1) != 0;
                if (kind == 7) on = ((x / 3 + y / 5) & 1) != 0;
                // Green against red and blue: the colour differences swing by 255 both ways.
                p[c].v[size_t(y) * w + x] = (c == 1) != on ? 255 : 0;
            }
    }
    return p;
}

TEST(Storage16, ExtremePicturesAtTheMostLevelsAreLossless) {
    const uint32_t w = 200, h = 136;
    for (int kind = 0; kind < 8; ++kind) {
        SCOPED_TRACE(kind);
        const Planes src = extreme_rgb(w, h, kind);
        Bytes all;
        for (const Plane& p : src)
            for (int32_t v : p.v) all.push_back(uint8_t(v));
        CodecHandle* hd = nullptr;
        ASSERT_EQ(ov_j2k_create(&hd), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_input_image_raw(hd, all.data(), h, w, 3, 3 * 8, 0), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_j2k_xform(hd, OV_J2K_WAVELET_5_3, 5), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_j2k_ratio(hd, 0.0f), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_type(hd, OV_J2K_TYPE_J2K), OV_J2K_OK);
        unsigned char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(ov_j2k_get_output_image(hd, &buf, &len), OV_J2K_OK);
        const Bytes stream(buf, buf + len);
        ov_j2k_free(hd, buf);
        ov_j2k_destroy(hd);
        const Decoded d = decode(stream);
        ASSERT_TRUE(d.ok()) << d.status;
        Planes got;
        ASSERT_TRUE(split_planes(d, src, &got));
        EXPECT_TRUE(planes_near(got, src, 0));
    }
}

}  // namespace
