// The 16-bit fixed-point 9/7 kernels against a plain model of their arithmetic (exact 64-bit
// rounding, wrap to 16 bits after every step), the 2-D kernels against the separable 1-D forms,
// and the drivers against the float path on photographs.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "decoder/interop_util.h"
#include "fixed16.h"
#include "lat97.h"
#include "matrix.h"
#include "params.h"
#include "test_util.h"
#include "xform.h"

namespace {

// ---- The model ---------------------------------------------------------------

int16_t wrap16(int64_t v) { return int16_t(uint16_t(uint64_t(v) & 0xFFFF)); }
int64_t round_mul(int64_t c, int64_t t) { return (c * t + 32768) >> 16; }

struct ModelLine {
    std::vector<int16_t> x;
    bool wrapped = false;  // some step left the 16-bit range
};

// One level on n samples: the four steps with mirrored neighbours (a doubled sum, or in the
// inverse on 2 to 4 samples the doubled multiplier on the one neighbour), then the shift.
ModelLine model_line(std::vector<int16_t> x, int parity, int shift, bool inverse) {
    const size_t n = x.size();
    ModelLine out;
    auto put = [&](size_t k, int64_t v) {
        if (v < -32768 || v > 32767) out.wrapped = true;
        x[k] = wrap16(v);
    };
    if (n == 1) {
        const int64_t v = x[0];
        const bool odd = parity != 0;
        if (!inverse) {
            put(0, (v * (odd ? 106548 : 80621) + 32768) >> (16 + shift));
        } else {
            const int64_t r = odd ? ((((v * 80621) + 1) >> 1) + 32768) >> 16 : (v * 53274 + 32768) >> 16;
            put(0, r * (int64_t(1) << shift));
        }
        out.x = x;
        return out;
    }
    struct Step {
        bool high;
        int64_t c, c2;
    };
    const Step fwd[4] = {{true, -103953, 0}, {false, -3472, 0}, {true, 57861, 0}, {false, 29064, 0}};
    const Step inv[4] = {{false, 29064, 58131}, {true, 57861, 115725}, {false, -3472, -6944}, {true, -103953, -207898}};
    for (const Step& st : inverse ? inv : fwd) {
        for (size_t k = 0; k < n; ++k) {
            if ((((k + size_t(parity)) & 1) != 0) != st.high) continue;
            const bool hl = k > 0, hr = k + 1 < n;
            int64_t r;
            if (inverse && n <= 4 && !(hl && hr)) {
                r = round_mul(st.c2, hl ? x[k - 1] : x[k + 1]);
            } else {
                const int64_t left = hl ? x[k - 1] : x[k + 1], right = hr ? x[k + 1] : x[k - 1];
                r = round_mul(st.c, left + right);
            }
            put(k, inverse ? x[k] - r : x[k] + r);
        }
    }
    for (size_t k = 0; k < n; ++k) put(k, inverse ? int64_t(x[k]) * (int64_t(1) << shift) : int64_t(x[k]) >> shift);
    out.x = x;
    return out;
}

using Fixed16Test = CodecFixture;

TEST_F(Fixed16Test, SingleSamplesAndTheShiftTable) {
    int16_t v = 1000;
    F_bi97_Transform_Mux_1DFixed16(&v, 1, 1, 0, 0);
    EXPECT_EQ(v, 1230);
    v = 1000;
    F_bi97_Transform_Mux_1DFixed16(&v, 1, 1, 0, 1);
    EXPECT_EQ(v, 615);
    v = 1000;
    F_bi97_Transform_Mux_1DFixed16(&v, 1, 1, 1, 0);
    EXPECT_EQ(v, 1626);
    v = 1230;
    F_bi97_InvTransform_Mux_1DFixed16(&v, 1, 1, 0, 0);
    EXPECT_EQ(v, 1000);

    // Level index k uses entry k + 1: index 2 shifts by 0, indices 0, 1 and 3 by 1.
    EXPECT_EQ(scaling_shift_97[0], 0);
    EXPECT_EQ(scaling_shift_97[3], 0);
    EXPECT_EQ(scaling_shift_97[1] + scaling_shift_97[2] + scaling_shift_97[4], 3);
    for (int j = 1; j <= 32; ++j) {
        const int m = (j - 1) % 5;
        EXPECT_EQ(scaling_shift_97[j], (m == 0 || m == 1 || m == 3) ? 1 : 0) << j;
        // The low-pass gains follow the shifts: LL(j) = LL(j - 1) K^2 / 2^s(j).
        const double K2 = double(kLift97K) * kLift97K;
        EXPECT_NEAR(scaling_factors_97[j][0], scaling_factors_97[j - 1][0] * K2 / (1 << scaling_shift_97[j]),
                    1e-6 * (1 + j))
            << j;
    }
}

TEST_F(Fixed16Test, OneDimensionalKernelsMatchTheModel) {
    std::mt19937 g(3);
    bool saw_wrap = false;
    for (int range : {200, 12000, 32768})
        for (size_t n = 1; n <= 24; ++n)
            for (int p = 0; p < 2; ++p)
                for (int shift = 0; shift < 2; ++shift)
                    for (int rep = 0; rep < 4; ++rep) {
                        std::uniform_int_distribution<int> d(-range, range - 1);
                        std::vector<int16_t> in(n);
                        for (auto& v : in) v = int16_t(d(g));
                        // Strided lines, with sentinels between the samples.
                        std::vector<int16_t> x(3 * n, 77);
                        for (size_t k = 0; k < n; ++k) x[3 * k] = in[k];
                        const ModelLine f = model_line(in, p, shift, false);
                        F_bi97_Transform_Mux_1DFixed16(x.data(), n, 3, p, shift);
                        for (size_t k = 0; k < n; ++k) {
                            ASSERT_EQ(x[3 * k], f.x[k]) << "forward n=" << n << " p=" << p << " s=" << shift << " " << k;
                            ASSERT_EQ(x[3 * k + 1], 77);
                        }
                        const ModelLine i = model_line(f.x, p, shift, true);
                        F_bi97_InvTransform_Mux_1DFixed16(x.data(), n, 3, p, shift);
                        for (size_t k = 0; k < n; ++k)
                            ASSERT_EQ(x[3 * k], i.x[k]) << "inverse n=" << n << " p=" << p << " s=" << shift << " " << k;
                        saw_wrap = saw_wrap || f.wrapped || i.wrapped;
                        // Moderate samples come back within a few units.
                        if (range <= 200 && shift == 0) {
                            for (size_t k = 0; k < n; ++k) ASSERT_NEAR(x[3 * k], in[k], 3) << n << " " << p << " " << k;
                        }
                    }
    EXPECT_TRUE(saw_wrap) << "no case reached the 16-bit wrap";
}

// The closed forms of the inverse take the table's doubled multipliers, not twice the single
// ones: on two samples, s = s - r(58131, d) differs from s - r(29064, 2d) for d = 1013.
TEST_F(Fixed16Test, InverseClosedFormsUseTheDoubledMultipliers) {
    int16_t x[2] = {0, 1013};
    F_bi97_InvTransform_Mux_1DFixed16(x, 2, 1, 0, 0);
    const int64_t s = -round_mul(58131, 1013);
    const int64_t d = 1013 - round_mul(115725, s);
    const int64_t s2 = s - round_mul(-6944, d);
    EXPECT_EQ(x[0], s2);
    EXPECT_EQ(x[1], d - round_mul(-207898, s2));
    EXPECT_NE(round_mul(58131, 1013), round_mul(29064, 2026));
}

// The separable transform from the 1-D forms, vertical first in both directions: columns
// unshifted, then rows with the level's shift.
void reference_2d(std::vector<int16_t>& m, size_t pitch, size_t rows, size_t fr, size_t rs, size_t cols, size_t fc,
                  size_t cs, int rp, int cpar, bool forward, int shift) {
    int16_t* base = m.data() + fr * pitch + fc;
    auto one_d = forward ? F_bi97_Transform_Mux_1DFixed16 : F_bi97_InvTransform_Mux_1DFixed16;
    for (size_t c = 0; c < cols; ++c) one_d(base + c * cs, rows, ptrdiff_t(rs * pitch), rp, 0);
    for (size_t r = 0; r < rows; ++r) one_d(base + r * rs * pitch, cols, ptrdiff_t(cs), cpar, shift);
}

TEST_F(Fixed16Test, TwoDimensionalKernelsMatchSeparableReference) {
    std::mt19937 g(11);
    const size_t pitch = 80, height = 70;
    std::vector<unsigned char> work(F_bi97_work_bytesFixed16(pitch));
    for (int range : {4000, 32768})
        for (size_t rows : {1, 2, 3, 4, 5, 6, 7, 8, 13, 16})
            for (size_t cols : {1, 2, 3, 4, 5, 9, 16, 17, 33})
                for (size_t step : {1, 2, 4})
                    for (int par = 0; par < 8; ++par) {
                        const int rp = par & 1, cpar = (par >> 1) & 1, shift = par >> 2;
                        const size_t fr = step - 1, fc = step / 2;
                        if (fr + (rows - 1) * step >= height || fc + (cols - 1) * step >= pitch) continue;
                        std::uniform_int_distribution<int> d(-range, range - 1);
                        std::vector<int16_t> a(pitch * height);
                        for (auto& v : a) v = int16_t(d(g));
                        std::vector<int16_t> b = a;
                        std::vector<int16_t*> rp_a(height);
                        for (size_t r = 0; r < height; ++r) rp_a[r] = a.data() + r * pitch;
                        F_bi97_Transform_MuxFixed16(rp_a.data(), pitch, rows, fr, step, cols, fc, step, rp, cpar,
                                                    work.data(), shift);
                        reference_2d(b, pitch, rows, fr, step, cols, fc, step, rp, cpar, true, shift);
                        ASSERT_EQ(a, b) << rows << "x" << cols << " step " << step << " par " << par;
                        F_bi97_InvTransform_MuxFixed16(rp_a.data(), pitch, rows, fr, step, cols, fc, step, rp, cpar,
                                                       work.data(), shift);
                        reference_2d(b, pitch, rows, fr, step, cols, fc, step, rp, cpar, false, shift);
                        ASSERT_EQ(a, b) << "inverse " << rows << "x" << cols << " step " << step << " par " << par;
                    }
}

// ---- Drivers on photographs ------------------------------------------------------

// One 9/7 component of a tile, in fixed point (16-bit, 13 fractional bits of range) or float.
struct Tile97 {
    CodecContext* ctx;
    CodingParams cp{};
    TileComponent tc{};
    Tile97(CodecContext* c, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h, uint8_t levels, bool fixed) : ctx(c) {
        cp.tile_x0 = x0;
        cp.tile_y0 = y0;
        cp.tile_width = w;
        cp.tile_height = h;
        cp.component_count = 1;
        cp.components = &tc;
        cp.resolution_level = cp.progression_level = 1;
        cp.fixed_point = fixed ? 1 : 0;
        tc.XRsiz = tc.YRsiz = 1;
        tc.width = w;
        tc.height = h;
        tc.wavelet = OV_J2K_WAVELET_9_7;
        tc.levels = levels;
        tc.samples = Alloc2DInternal(ctx, h, w, fixed ? sizeof(int16_t) : sizeof(float), 1);
    }
    ~Tile97() {
        if (tc.samples) Free2D(ctx, tc.samples);
        if (tc.subbands) SafeFreeInternal(ctx, tc.subbands);
    }
    int16_t& i(size_t r, size_t c) { return samples_i16(&tc)[r][c]; }
    float& f(size_t r, size_t c) { return samples_f32(&tc)[r][c]; }
};

interop::Planes photo(const char* name) {
    interop::Planes p;
    EXPECT_TRUE(interop::read_pnm(read_file_bytes(std::string(OVJ2K_TEST_DATA) + "/photo/" + name), &p)) << name;
    return p;
}

// Forward then inverse in fixed point on every channel of the photographs, at odd and even
// origins and up to eight levels: every coefficient is the float one scaled by the level's
// shifts (within 0.5% of the band's peak), and the pixels come back within 1 of the input
// (the float path within 0.01).
TEST_F(Fixed16Test, DriversAgainstTheFloatPathOnPhotographs) {
    for (const char* name : {"camera_128x96.pgm", "astronaut_96x80.ppm"}) {
        const interop::Planes img = photo(name);
        ASSERT_FALSE(img.empty());
        for (const interop::Plane& pl : img)
            for (auto [x0, y0] : {std::pair<uint64_t, uint64_t>{0, 0}, {3, 1}})
                for (uint8_t L : {1, 3, 5, 8}) {
                    SCOPED_TRACE(std::string(name) + " levels " + std::to_string(L) + " origin " + std::to_string(x0));
                    Tile97 fx(ctx, x0, y0, pl.w, pl.h, L, true), fl(ctx, x0, y0, pl.w, pl.h, L, false);
                    for (uint32_t r = 0; r < pl.h; ++r)
                        for (uint32_t c = 0; c < pl.w; ++c) {
                            fx.i(r, c) = int16_t((pl.at(c, r) - 128) * 32);
                            fl.f(r, c) = float(pl.at(c, r) - 128);
                        }
                    transform_analysis(ctx, &fx.cp);
                    transform_analysis(ctx, &fl.cp);
                    Subband *a = fx.tc.subbands->next, *b = fl.tc.subbands->next;
                    for (; a && b; a = a->next, b = b->next) {
                        int shifts = 0;
                        for (uint32_t j = 1; j <= a->level; ++j) shifts += scaling_shift_97[j];
                        const double scale = std::ldexp(32.0, -shifts);
                        double peak = 1;
                        for (uint32_t r = 0; r < b->rows; ++r)
                            for (uint32_t c = 0; c < b->cols; ++c)
                                peak = std::max(peak, std::fabs(double(fl.f(b->row_offset + r * b->row_step,
                                                                           b->col_offset + c * b->col_step)) * scale));
                        for (uint32_t r = 0; r < b->rows; ++r)
                            for (uint32_t c = 0; c < b->cols; ++c) {
                                const uint64_t y = b->row_offset + r * b->row_step, x = b->col_offset + c * b->col_step;
                                ASSERT_NEAR(fx.i(y, x), fl.f(y, x) * scale, 2 + 0.005 * peak)
                                    << "band " << a->orientation << " level " << a->level;
                            }
                        // The fixed-point gains undo the shifts and the missing 2^G of the steps.
                        const int G = a->orientation == OV_J2K_BAND_HH ? 2 : a->orientation == OV_J2K_BAND_LL ? 0 : 1;
                        EXPECT_NEAR(a->gain * b->gain, std::ldexp(1.0, G - shifts), 2e-3 * std::ldexp(1.0, G - shifts));
                    }
                    transform_synthesis(ctx, &fx.cp);
                    transform_synthesis(ctx, &fl.cp);
                    int worst = 0;
                    for (uint32_t r = 0; r < pl.h; ++r)
                        for (uint32_t c = 0; c < pl.w; ++c) {
                            const int back = ((fx.i(r, c) + 16) >> 5) + 128;
                            worst = std::max(worst, std::abs(back - pl.at(c, r)));
                            ASSERT_NEAR(fl.f(r, c), float(pl.at(c, r) - 128), 0.01f);
                        }
                    EXPECT_LE(worst, 1);
                }
    }
}

}  // namespace
