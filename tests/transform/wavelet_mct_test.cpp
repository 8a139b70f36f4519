// The wavelet transform across components against the plain model: collection layouts with a
// short last collection, the de-interleaved storage, the 9/7 gains, the stop at a coarser
// component resolution, and the inputs it refuses.
#include <cmath>
#include <vector>

#include "matrix.h"
#include "params.h"
#include "test_util.h"
#include "transform/mct_model.h"
#include "wavelet_mct.h"

namespace {

using mctmodel::Layout;

// A tile of N equal components from the photograph's bands, DC-shifted, under a layout.
struct McTile {
    CodecContext* ctx;
    CodingParams cp{};
    std::vector<TileComponent> comps;
    std::vector<uint8_t> levels;
    interop::Planes bands;
    uint32_t w, h;

    McTile(CodecContext* c, const Layout& lay, uint8_t wavelet) : ctx(c), comps(lay.N), levels(lay.levels) {
        bands = mctmodel::photo_bands(lay.N);
        w = bands[0].w;
        h = bands[0].h;
        cp.component_count = uint16_t(lay.N);
        cp.components = comps.data();
        cp.mct_kind = OV_J2K_MCT_WAVELET;
        cp.mct_group_size = lay.G;
        cp.mct_group_count = int32_t(lay.count());
        cp.mct_levels = levels.data();
        cp.mct_level = uint32_t(-1);
        for (uint32_t k = 0; k < lay.N; ++k) {
            TileComponent& tc = comps[k];
            tc.wavelet = wavelet;
            tc.XRsiz = tc.YRsiz = 1;
            tc.width = w;
            tc.height = h;
            const bool f = wavelet == OV_J2K_WAVELET_9_7;
            tc.samples = Alloc2DInternal(ctx, h, w, f ? sizeof(float) : sizeof(int32_t), 1);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const int32_t v = bands[k].at(x, y) - 128;
                    if (f) samples_f32(&tc)[y][x] = float(v);
                    else samples_i32(&tc)[y][x] = v;
                }
        }
    }
    ~McTile() {
        for (TileComponent& tc : comps)
            if (tc.samples) Free2D(ctx, tc.samples);
    }
    bool is97() const { return comps[0].wavelet == OV_J2K_WAVELET_9_7; }
    double at(uint32_t k, uint32_t y, uint32_t x) {
        return is97() ? double(samples_f32(&comps[k])[y][x]) : double(samples_i32(&comps[k])[y][x]);
    }
    // The input values of collection i at one pixel.
    template <class T>
    std::vector<T> input(const Layout& lay, uint32_t i, uint32_t y, uint32_t x) const {
        std::vector<T> v(lay.size(i));
        for (uint32_t k = 0; k < v.size(); ++k) v[k] = T(bands[lay.first(i) + k].at(x, y) - 128);
        return v;
    }
};

struct MctCase {
    const char* name;
    Layout layout;
};
void PrintTo(const MctCase& c, std::ostream* os) { *os << c.name; }

const MctCase kLayouts[] = {
    {"one_collection_of_8_one_level", {8, 8, {1}}},
    {"10_in_4_4_2", {10, 4, {2, 2, 1}}},
    {"12_in_8_4_short_last", {12, 8, {3, 2}}},
    {"one_component", {1, 1, {3}}},
    {"7_odd_three_levels", {7, 7, {3}}},
    {"13_in_5_5_3_mixed_levels", {13, 5, {2, 0, 1}}},
    {"16_no_levels", {16, 16, {0}}},
    {"5_in_2_levels_255", {5, 2, {255, 255, 255}}},
    {"9_levels_beyond_the_collection", {9, 9, {9}}},
};

class WaveletMct : public CodecFixture, public ::testing::WithParamInterface<MctCase> {};

// Forward against the model at every pixel, then the inverse back to the input: exact for the
// 5/3 kernel, within single-precision rounding for the 9/7 kernel.
TEST_P(WaveletMct, ForwardMatchesTheModelAndInverts) {
    const Layout& lay = GetParam().layout;
    for (uint8_t wavelet : {uint8_t(OV_J2K_WAVELET_5_3), uint8_t(OV_J2K_WAVELET_9_7)}) {
        SCOPED_TRACE(wavelet == OV_J2K_WAVELET_5_3 ? "5/3" : "9/7");
        McTile t(ctx, lay, wavelet);
        forward_multi_comp_xform(ctx, &t.cp);
        for (uint32_t i = 0; i < lay.count(); ++i)
            for (uint32_t y = 0; y < t.h; y += 3)
                for (uint32_t x = 0; x < t.w; ++x) {
                    if (t.is97()) {
                        const std::vector<double> m = mctmodel::forward(t.input<double>(lay, i, y, x), lay.levels[i]);
                        for (uint32_t k = 0; k < m.size(); ++k)
                            ASSERT_NEAR(t.at(lay.first(i) + k, y, x), m[k], 2e-3 * (1 + std::fabs(m[k])))
                                << "collection " << i << " component " << k;
                    } else {
                        const std::vector<int64_t> m = mctmodel::forward(t.input<int64_t>(lay, i, y, x), lay.levels[i]);
                        for (uint32_t k = 0; k < m.size(); ++k)
                            ASSERT_EQ(t.at(lay.first(i) + k, y, x), double(m[k])) << "collection " << i << " " << k;
                    }
                }
        inverse_multi_comp_xform(ctx, &t.cp);
        EXPECT_EQ(t.cp.mct_component_count, lay.N);
        for (uint32_t k = 0; k < lay.N; ++k)
            for (uint32_t y = 0; y < t.h; ++y)
                for (uint32_t x = 0; x < t.w; ++x) {
                    const double want = t.bands[k].at(x, y) - 128;
                    if (t.is97()) ASSERT_NEAR(t.at(k, y, x), want, 2e-3) << "component " << k;
                    else ASSERT_EQ(t.at(k, y, x), want) << "component " << k;
                }
    }
}

// The stop at a coarser component resolution: the first ceil(n / 2^s) components of every
// collection hold the low-pass signal of level s at the samples' scale, s = min(m - 1, levels).
TEST_P(WaveletMct, CoarserComponentResolutionGivesTheLowPass) {
    const Layout& lay = GetParam().layout;
    for (uint8_t wavelet : {uint8_t(OV_J2K_WAVELET_5_3), uint8_t(OV_J2K_WAVELET_9_7)})
        for (uint32_t m : {2u, 3u, 40u}) {
            SCOPED_TRACE(std::string(wavelet == OV_J2K_WAVELET_5_3 ? "5/3" : "9/7") + " m " + std::to_string(m));
            McTile t(ctx, lay, wavelet);
            forward_multi_comp_xform(ctx, &t.cp);
            t.cp.mct_level = m;
            inverse_multi_comp_xform(ctx, &t.cp);
            for (uint32_t i = 0; i < lay.count(); ++i) {
                const uint32_t s = std::min<uint32_t>(m - 1, lay.levels[i]);
                for (uint32_t y = 0; y < t.h; y += 5)
                    for (uint32_t x = 0; x < t.w; ++x) {
                        if (t.is97()) {
                            const auto lp = mctmodel::low_pass(t.input<double>(lay, i, y, x), s);
                            ASSERT_EQ(lp.size(), mctmodel::low_count(lay.size(i), s));
                            for (uint32_t k = 0; k < lp.size(); ++k)
                                ASSERT_NEAR(t.at(lay.first(i) + k, y, x), lp[k], 2e-3 * (1 + std::fabs(lp[k])));
                        } else {
                            const auto lp = mctmodel::low_pass(t.input<int64_t>(lay, i, y, x), s);
                            for (uint32_t k = 0; k < lp.size(); ++k)
                                ASSERT_EQ(t.at(lay.first(i) + k, y, x), double(lp[k]));
                        }
                    }
            }
            // The full-size flag restores every component.
            McTile f(ctx, lay, wavelet);
            forward_multi_comp_xform(ctx, &f.cp);
            f.cp.mct_level = m;
            f.cp.mct_full_size = 1;
            inverse_multi_comp_xform(ctx, &f.cp);
            for (uint32_t k = 0; k < lay.N; ++k) ASSERT_NEAR(f.at(k, 7, 9), f.bands[k].at(9, 7) - 128, 2e-3);
        }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WaveletMct, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<MctCase>& i) { return std::string(i.param.name); });

using WaveletMctRules = CodecFixture;

// 9/7 gains: K^(1 - t) on the high-pass components of level t, K^-T on the low-pass ones.
TEST_F(WaveletMctRules, GainsOfTheNineSevenKernel) {
    const Layout lay{8, 8, {1}};
    McTile t(ctx, lay, OV_J2K_WAVELET_9_7);
    forward_multi_comp_xform(ctx, &t.cp);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(t.comps[k].transform_gain, float(1 / mctmodel::kK));
    for (uint32_t k = 4; k < 8; ++k) EXPECT_FLOAT_EQ(t.comps[k].transform_gain, float(mctmodel::kK));
    const Layout deep{10, 10, {3}};
    McTile d(ctx, deep, OV_J2K_WAVELET_9_7);
    forward_multi_comp_xform(ctx, &d.cp);
    // ceil(10 / 2^t) = 10, 5, 3, 2: components 5 to 9 are the high-pass of level 0, 3 and 4 of
    // level 1, 2 of level 2; 0 and 1 the low-pass.
    const float want[10] = {float(std::pow(mctmodel::kK, -3)), float(std::pow(mctmodel::kK, -3)),
                            float(std::pow(mctmodel::kK, -1)), 1, 1, float(mctmodel::kK), float(mctmodel::kK),
                            float(mctmodel::kK), float(mctmodel::kK), float(mctmodel::kK)};
    for (uint32_t k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(d.comps[k].transform_gain, want[k]) << k;
    // No levels: every gain is 1.
    McTile z(ctx, {4, 4, {0}}, OV_J2K_WAVELET_9_7);
    forward_multi_comp_xform(ctx, &z.cp);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(z.comps[k].transform_gain, 1.0f);
}

// One kernel and one subsampling for every component, collections that cover the components,
// 32-bit samples: anything else is refused before a sample is touched.
TEST_F(WaveletMctRules, RefusedTiles) {
    const Layout lay{6, 4, {1, 1}};
    auto refused = [&](auto tweak) {
        McTile t(ctx, lay, OV_J2K_WAVELET_5_3);
        tweak(t);
        const int32_t before = samples_i32(&t.comps[0])[0][0];
        const uint32_t a = status_of([&] { forward_multi_comp_xform(ctx, &t.cp); });
        const uint32_t b = status_of([&] { inverse_multi_comp_xform(ctx, &t.cp); });
        EXPECT_EQ(samples_i32(&t.comps[0])[0][0], before);
        EXPECT_EQ(a, b);
        return a;
    };
    const uint32_t UNS = OV_J2K_ERR_UNSUPPORTED_FEATURE;
    EXPECT_EQ(refused([](McTile& t) { t.comps[3].wavelet = OV_J2K_WAVELET_9_7; }), UNS);
    EXPECT_EQ(refused([](McTile& t) { t.comps[5].XRsiz = 2; }), UNS);
    EXPECT_EQ(refused([](McTile& t) { t.comps[1].YRsiz = 3; }), UNS);
    EXPECT_EQ(refused([](McTile& t) { t.cp.mct_group_size = 0; }), UNS);
    EXPECT_EQ(refused([](McTile& t) { t.cp.mct_group_count = 1; }), UNS);
    EXPECT_EQ(refused([](McTile& t) { t.cp.mct_group_count = 3; }), UNS);
    EXPECT_EQ(refused([](McTile& t) { t.cp.mct_levels = nullptr; }), UNS);
    EXPECT_EQ(refused([](McTile& t) { t.comps[2].storage16 = 1; }), uint32_t(OV_J2K_ERR_INTERNAL));
    EXPECT_EQ(refused([](McTile& t) { t.comps[4].width = 3; }), uint32_t(OV_J2K_ERR_INTERNAL));
    // The 9/7 kernel never sees 16-bit fixed-point samples.
    McTile f(ctx, lay, OV_J2K_WAVELET_9_7);
    f.cp.fixed_point = 1;
    EXPECT_EQ(status_of([&] { forward_multi_comp_xform(ctx, &f.cp); }), uint32_t(OV_J2K_ERR_INTERNAL));
    // Without collections there is nothing to transform.
    McTile none(ctx, lay, OV_J2K_WAVELET_5_3);
    none.cp.mct_group_count = 0;
    inverse_multi_comp_xform(ctx, &none.cp);
    EXPECT_EQ(samples_i32(&none.comps[2])[4][4], none.bands[2].at(4, 4) - 128);
    EXPECT_EQ(none.cp.mct_component_count, 6);
}

TEST_F(WaveletMctRules, CancelStopsTheTransform) {
    McTile t(ctx, {8, 8, {2}}, OV_J2K_WAVELET_5_3);
    ctx->callbacks->abort_poll = [](void*) -> int { return 1; };
    EXPECT_EQ(status_of([&] { forward_multi_comp_xform(ctx, &t.cp); }), uint32_t(OV_J2K_ERR_ABORTED));
    EXPECT_EQ(status_of([&] { inverse_multi_comp_xform(ctx, &t.cp); }), uint32_t(OV_J2K_ERR_ABORTED));
    ctx->callbacks->abort_poll = nullptr;
}

// Collections the decoder left out (their first component not marked) stay as they are.
TEST_F(WaveletMctRules, UnmarkedCollectionsStayAsTheyAre) {
    const Layout lay{10, 4, {2, 2, 1}};
    McTile t(ctx, lay, OV_J2K_WAVELET_5_3);
    forward_multi_comp_xform(ctx, &t.cp);
    const int32_t coeff = samples_i32(&t.comps[4])[2][3];
    std::vector<uint8_t> marks = {1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
    t.cp.mct_decode_marks = marks.data();
    inverse_multi_comp_xform(ctx, &t.cp);
    t.cp.mct_decode_marks = nullptr;
    EXPECT_EQ(samples_i32(&t.comps[4])[2][3], coeff);
    EXPECT_EQ(samples_i32(&t.comps[1])[2][3], t.bands[1].at(3, 2) - 128);
    EXPECT_EQ(samples_i32(&t.comps[9])[2][3], t.bands[9].at(3, 2) - 128);
}

// The encoder's set-up switches fixed point off for the transform, as the decoder does.
TEST_F(WaveletMctRules, EncoderSetUpTurnsFixedPointOff) {
    ImageRecord* dec = &h->decoded;
    ImageRecord* out = &h->output;
    ImageChannel* ch = ensure_channel_array(ctx, dec, 4);
    dec->channels = 4;
    std::vector<uint8_t> depths(4, 8);
    for (uint32_t c = 0; c < 4; ++c) {
        ch[c].precision = 8;
        ch[c].x_subsampling = ch[c].y_subsampling = 1;
    }
    CodingParams plain{}, mct{};
    params_init(ctx, &plain, -1, 4, 64, 64, depths.data(), dec, out, 0, 0, 1, 1.0f);
    EXPECT_EQ(plain.fixed_point, 1);
    out->mct_kind = OV_J2K_MCT_WAVELET;
    out->mct_group = -1;
    out->mct_levels = -1;
    params_init(ctx, &mct, -1, 4, 64, 64, depths.data(), dec, out, 0, 0, 1, 1.0f);
    EXPECT_EQ(mct.fixed_point, 0);
    params_destroy(ctx, &plain);
    params_destroy(ctx, &mct);
}

}  // namespace
