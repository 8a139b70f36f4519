// Wavelet kernels and transform drivers against a model of the standard's
// lifting (periodic symmetric extension, explicit sub-sequences, dyadic
// decomposition of the LL band), written independently of the kernels.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "lat53.h"
#include "lat97.h"
#include "matrix.h"
#include "params.h"
#include "test_util.h"
#include "tile_fixture.h"
#include "xform.h"

namespace {

// ---- The model -------------------------------------------------------------

int64_t fdiv(int64_t a, int64_t b) { return (a - ((a % b) + b) % b) / b; }
int64_t cdiv(int64_t a, int64_t b) { return -fdiv(-a, b); }
int64_t pmod(int64_t a, int64_t m) { return ((a % m) + m) % m; }

constexpr double kAlpha = -1.586134342059924, kBeta = -0.052980118572961, kGamma = 0.882911075530934,
                 kDelta = 0.443506852043971, kK = 1.230174104914001;

// 1D_SD on the samples x of coordinates [i0, i0 + n): the interleaved output,
// normalised (9/7 scaled by K and 1/K).
std::vector<double> model_sd_1d(const std::vector<double>& x, int64_t i0, bool reversible) {
    const int64_t n = int64_t(x.size());
    if (n == 0) return {};
    if (n == 1) return {pmod(i0, 2) ? 2 * x[0] : x[0]};
    const int64_t i1 = i0 + n, E = 5, p = 2 * (n - 1);
    std::map<int64_t, double> X, Y;
    for (int64_t i = i0 - E; i < i1 + E; ++i) {
        const int64_t m = pmod(i - i0, p);
        X[i] = x[size_t(std::min(m, p - m))];
    }
    auto odd_range = [&](int64_t lo, int64_t hi, auto f) {  // lo <= 2k+1 < hi
        for (int64_t i = lo; i < hi; ++i)
            if (pmod(i, 2) == 1) f(i);
    };
    auto even_range = [&](int64_t lo, int64_t hi, auto f) {
        for (int64_t i = lo; i < hi; ++i)
            if (pmod(i, 2) == 0) f(i);
    };
    Y = X;
    if (reversible) {
        odd_range(i0 - 1, i1 + 1, [&](int64_t i) {
            Y[i] = X[i] - double(fdiv(int64_t(X[i - 1] + X[i + 1]), 2));
        });
        even_range(i0, i1, [&](int64_t i) {
            Y[i] = X[i] + double(fdiv(int64_t(Y[i - 1] + Y[i + 1] + 2), 4));
        });
    } else {
        odd_range(i0 - 3, i1 + 3, [&](int64_t i) { Y[i] = X[i] + kAlpha * (X[i - 1] + X[i + 1]); });
        even_range(i0 - 2, i1 + 2, [&](int64_t i) { Y[i] = X[i] + kBeta * (Y[i - 1] + Y[i + 1]); });
        odd_range(i0 - 1, i1 + 1, [&](int64_t i) { Y[i] += kGamma * (Y[i - 1] + Y[i + 1]); });
        even_range(i0, i1, [&](int64_t i) { Y[i] += kDelta * (Y[i - 1] + Y[i + 1]); });
        odd_range(i0, i1, [&](int64_t i) { Y[i] *= kK; });
        even_range(i0, i1, [&](int64_t i) { Y[i] *= 1.0 / kK; });
    }
    std::vector<double> out(static_cast<size_t>(n));
    for (int64_t i = i0; i < i1; ++i) out[size_t(i - i0)] = Y[i];
    return out;
}

// One band of the model decomposition, on band coordinates [x0, x1) x [y0, y1).
struct ModelBand {
    int32_t orientation;
    uint32_t level;
    int64_t x0, x1, y0, y1;
    std::vector<double> v;  // row-major
    double at(int64_t y, int64_t x) const { return v[size_t((y - y0) * (x1 - x0) + (x - x0))]; }
};

// 2D_SD (columns, then rows) and the split into four bands.
void model_level(const ModelBand& a, bool rev, ModelBand out[4], uint32_t level) {
    const int64_t w = a.x1 - a.x0, h = a.y1 - a.y0;
    std::vector<double> m = a.v;
    for (int64_t x = 0; x < w; ++x) {
        std::vector<double> col(static_cast<size_t>(h));
        for (int64_t y = 0; y < h; ++y) col[size_t(y)] = m[size_t(y * w + x)];
        col = model_sd_1d(col, a.y0, rev);
        for (int64_t y = 0; y < h; ++y) m[size_t(y * w + x)] = col[size_t(y)];
    }
    for (int64_t y = 0; y < h; ++y) {
        std::vector<double> row(m.begin() + y * w, m.begin() + (y + 1) * w);
        row = model_sd_1d(row, a.x0, rev);
        std::copy(row.begin(), row.end(), m.begin() + y * w);
    }
    const int32_t orient[4] = {OV_J2K_BAND_LL, OV_J2K_BAND_HL, OV_J2K_BAND_LH, OV_J2K_BAND_HH};
    for (int b = 0; b < 4; ++b) {
        const int hx = (b & 1), hy = (b >> 1);
        ModelBand& o = out[b];
        o.orientation = orient[b];
        o.level = level;
        o.x0 = cdiv(a.x0 - hx, 2);
        o.x1 = cdiv(a.x1 - hx, 2);
        o.y0 = cdiv(a.y0 - hy, 2);
        o.y1 = cdiv(a.y1 - hy, 2);
        o.v.clear();
        for (int64_t v = o.y0; v < o.y1; ++v)
            for (int64_t u = o.x0; u < o.x1; ++u) o.v.push_back(m[size_t((2 * v + hy - a.y0) * w + (2 * u + hx - a.x0))]);
    }
}

// The whole decomposition: the bands of every level and the final LL.
std::vector<ModelBand> model_decompose(const ModelBand& image, uint32_t levels, bool rev) {
    std::vector<ModelBand> bands;
    ModelBand ll = image;
    for (uint32_t l = 1; l <= levels; ++l) {
        ModelBand q[4];
        model_level(ll, rev, q, l);
        // The list order within a level: HH, LH, HL.
        bands.push_back(q[3]);
        bands.push_back(q[2]);
        bands.push_back(q[1]);
        ll = q[0];
    }
    ll.orientation = OV_J2K_BAND_LL;
    ll.level = levels;
    bands.push_back(ll);
    return bands;
}

// ---- A one-component tile (Tile: tile_fixture.h) -------------------------------

std::vector<double> random_plane(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(-128, 127);
    std::vector<double> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

void fill(Tile& t, const std::vector<double>& v) {
    for (size_t r = 0; r < t.tc.height; ++r)
        for (size_t c = 0; c < t.tc.width; ++c) {
            if (t.tc.wavelet == OV_J2K_WAVELET_5_3) t.i(r, c) = int32_t(v[r * t.tc.width + c]);
            else t.f(r, c) = float(v[r * t.tc.width + c]);
        }
}

double sample(Tile& t, uint64_t r, uint64_t c) {
    return t.tc.wavelet == OV_J2K_WAVELET_5_3 ? double(t.i(r, c)) : double(t.f(r, c));
}

// Every band of the list against the model, through the position rule.
void expect_matches_model(Tile& t, const std::vector<double>& input, const char* what) {
    const bool rev = t.tc.wavelet == OV_J2K_WAVELET_5_3;
    ModelBand img{OV_J2K_BAND_LL, 0, int64_t(t.cp.tile_x0), int64_t(t.cp.tile_x0 + t.tc.width), int64_t(t.cp.tile_y0),
                  int64_t(t.cp.tile_y0 + t.tc.height), input};
    const std::vector<ModelBand> bands = model_decompose(img, t.tc.levels, rev);
    ASSERT_NE(t.tc.subbands, nullptr);
    size_t k = 0;
    double peak = 1;
    for (double v : input) peak = std::max(peak, std::fabs(v));
    for (Subband* sb = t.tc.subbands->next; sb; sb = sb->next, ++k) {
        ASSERT_LT(k, bands.size()) << what;
        const ModelBand& m = bands[k];
        ASSERT_EQ(sb->orientation, m.orientation) << what << " band " << k;
        ASSERT_EQ(sb->level, m.level) << what << " band " << k;
        ASSERT_EQ(int64_t(sb->cols), m.x1 - m.x0) << what << " band " << k;
        ASSERT_EQ(int64_t(sb->rows), m.y1 - m.y0) << what << " band " << k;
        for (uint32_t i = 0; i < sb->rows; ++i)
            for (uint32_t j = 0; j < sb->cols; ++j) {
                const double got = sample(t, sb->row_offset + i * sb->row_step, sb->col_offset + j * sb->col_step);
                const double want = m.at(m.y0 + i, m.x0 + j);
                if (rev) {
                    ASSERT_EQ(got, want) << what << " band " << k << " at " << i << "," << j;
                } else {
                    ASSERT_NEAR(got * sb->gain, want, 2e-4 * peak * (1 + sb->level)) << what << " band " << k << " at "
                                                                                     << i << "," << j;
                }
            }
    }
    ASSERT_EQ(k, bands.size()) << what;
}

using WaveletTest = CodecFixture;

// ---- 1-D kernels -----------------------------------------------------------

TEST_F(WaveletTest, OneSampleAndTwoSampleLines) {
    int32_t v = 7;
    I_bi53_Transform_Mux_1D(&v, 1, 1, 1);
    EXPECT_EQ(v, 14);
    I_bi53_InvTransform_Mux_1D(&v, 1, 1, 1);
    EXPECT_EQ(v, 7);
    I_bi53_Transform_Mux_1D(&v, 1, 1, 0);
    EXPECT_EQ(v, 7);

    for (auto [a, b] : {std::pair{5, 9}, std::pair{-3, 4}, std::pair{-7, -2}}) {
        int32_t x[2] = {a, b};
        I_bi53_Transform_Mux_1D(x, 2, 1, 0);
        const int32_t d = b - a;
        EXPECT_EQ(x[1], d);
        EXPECT_EQ(x[0], a + ((2 * d + 2) >> 2));
    }

    float f = 10.0f;
    F_bi97_Transform_Mux_1D(&f, 1, 1, 0);
    EXPECT_FLOAT_EQ(f, 1.2301741f * 10.0f);
    F_bi97_InvTransform_Mux_1D(&f, 1, 1, 0);
    EXPECT_NEAR(f, 10.0f, 1e-5);
    f = 10.0f;
    F_bi97_Transform_Mux_1D(&f, 1, 1, 1);
    EXPECT_FLOAT_EQ(f, 1.6257862f * 10.0f);
}

TEST_F(WaveletTest, ConstantLineGivesZeroHighPassAndKTimesLowPass) {
    for (size_t n = 2; n <= 12; ++n)
        for (int p = 0; p < 2; ++p) {
            std::vector<float> x(n, 3.0f);
            F_bi97_Transform_Mux_1D(x.data(), n, 1, p);
            for (size_t k = 0; k < n; ++k) {
                const bool high = ((k + size_t(p)) & 1) != 0;
                EXPECT_NEAR(x[k], high ? 0.0f : 3.0f * 1.2301741f, 1e-4) << n << " " << p << " " << k;
            }
        }
}

TEST_F(WaveletTest, OneDimensionalKernelsMatchModelAndInvert) {
    std::mt19937 g(5);
    std::uniform_int_distribution<int> d(-500, 500);
    for (size_t n = 1; n <= 40; ++n)
        for (int p = 0; p < 2; ++p) {
            std::vector<double> in(n);
            for (auto& v : in) v = d(g);
            const std::vector<double> m53 = model_sd_1d(in, p, true), m97 = model_sd_1d(in, p, false);
            // Strided lines exercise the stride argument too.
            std::vector<int32_t> xi(3 * n, 99);
            std::vector<float> xf(3 * n, 99.0f);
            for (size_t k = 0; k < n; ++k) {
                xi[3 * k] = int32_t(in[k]);
                xf[3 * k] = float(in[k]);
            }
            I_bi53_Transform_Mux_1D(xi.data(), n, 3, p);
            F_bi97_Transform_Mux_1D(xf.data(), n, 3, p);
            for (size_t k = 0; k < n; ++k) {
                const bool high = ((k + size_t(p)) & 1) != 0;
                ASSERT_EQ(xi[3 * k], int32_t(m53[k])) << n << " " << p << " " << k;
                // Kernel lines of two or more leave out the K scaling; one sample keeps it.
                const double scale = high ? 1.0 / kK : kK;
                ASSERT_NEAR(xf[3 * k], m97[k] * scale, 1e-3) << n << " " << p << " " << k;
                ASSERT_EQ(xi[3 * k + 1], 99);
            }
            I_bi53_InvTransform_Mux_1D(xi.data(), n, 3, p);
            F_bi97_InvTransform_Mux_1D(xf.data(), n, 3, p);
            for (size_t k = 0; k < n; ++k) {
                ASSERT_EQ(xi[3 * k], int32_t(in[k]));
                ASSERT_NEAR(xf[3 * k], in[k], 1e-3);
            }
        }
}

TEST_F(WaveletTest, ShiftsRoundTowardsMinusInfinity) {
    // d = -3 - floor((0 + 0) / 2) = -3; s = 0 + floor((2 * -3 + 2) / 4) = -1.
    int32_t x[2] = {0, -3};
    I_bi53_Transform_Mux_1D(x, 2, 1, 0);
    EXPECT_EQ(x[1], -3);
    EXPECT_EQ(x[0], -1);
    int32_t y[3] = {0, -3, 0};  // d = -3 - floor(0 / 2); s0 = floor((-6 + 2) / 4) = -1
    I_bi53_Transform_Mux_1D(y, 3, 1, 0);
    EXPECT_EQ(y[0], -1);
    EXPECT_EQ(y[2], -1);
}

// ---- 2-D kernels against the plain 1-D forms ----------------------------------

// The separable transform from the 1-D reference forms: columns then rows
// forward, rows then columns inverse.
template <class T, class F1>
void reference_2d(std::vector<T>& m, size_t pitch, size_t rows, size_t fr, size_t rs, size_t cols, size_t fc,
                  size_t cs, int rp, int cpar, bool forward, F1 one_d) {
    T* base = m.data() + fr * pitch + fc;
    auto columns = [&] {
        for (size_t c = 0; c < cols; ++c) one_d(base + c * cs, rows, ptrdiff_t(rs * pitch), rp);
    };
    auto lines = [&] {
        for (size_t r = 0; r < rows; ++r) one_d(base + r * rs * pitch, cols, ptrdiff_t(cs), cpar);
    };
    if (forward) {
        columns();
        lines();
    } else {
        lines();
        columns();
    }
}

TEST_F(WaveletTest, TwoDimensionalKernelsMatchSeparableReference) {
    std::mt19937 g(11);
    std::uniform_int_distribution<int> d(-1000, 1000);
    const size_t pitch = 80, height = 70;
    for (size_t rows : {1, 2, 3, 4, 5, 6, 7, 8, 13, 16}) {
        for (size_t cols : {1, 2, 3, 4, 5, 9, 16, 17}) {
            for (size_t step : {1, 2, 4}) {
                for (int par = 0; par < 4; ++par) {
                    const int rp = par & 1, cpar = par >> 1;
                    const size_t fr = step - 1, fc = step / 2;
                    if (fr + (rows - 1) * step >= height || fc + (cols - 1) * step >= pitch) continue;
                    std::vector<int32_t> a(pitch * height), b;
                    for (auto& v : a) v = d(g);
                    b = a;
                    std::vector<float> fa(a.begin(), a.end()), fb = fa;
                    std::vector<int32_t*> rpa(height);
                    std::vector<float*> rpf(height);
                    for (size_t r = 0; r < height; ++r) {
                        rpa[r] = a.data() + r * pitch;
                        rpf[r] = fa.data() + r * pitch;
                    }
                    std::vector<unsigned char> work(F_bi97_work_bytes(pitch) + I_bi53_work_bytes(pitch));
                    I_bi53_Transform_Mux(rpa.data(), pitch, rows, fr, step, cols, fc, step, rp, cpar, work.data());
                    reference_2d(b, pitch, rows, fr, step, cols, fc, step, rp, cpar, true, I_bi53_Transform_Mux_1D);
                    ASSERT_EQ(a, b) << rows << "x" << cols << " step " << step << " par " << par;
                    I_bi53_InvTransform_Mux(rpa.data(), pitch, rows, fr, step, cols, fc, step, rp, cpar, work.data());
                    reference_2d(b, pitch, rows, fr, step, cols, fc, step, rp, cpar, false, I_bi53_InvTransform_Mux_1D);
                    ASSERT_EQ(a, b) << "inverse " << rows << "x" << cols;

                    F_bi97_Transform_Mux(rpf.data(), pitch, rows, fr, step, cols, fc, step, rp, cpar, work.data());
                    reference_2d(fb, pitch, rows, fr, step, cols, fc, step, rp, cpar, true, F_bi97_Transform_Mux_1D);
                    for (size_t k = 0; k < fa.size(); ++k) ASSERT_NEAR(fa[k], fb[k], 1e-3f * (1 + std::fabs(fb[k])));
                    F_bi97_InvTransform_Mux(rpf.data(), pitch, rows, fr, step, cols, fc, step, rp, cpar, work.data());
                    reference_2d(fb, pitch, rows, fr, step, cols, fc, step, rp, cpar, false, F_bi97_InvTransform_Mux_1D);
                    for (size_t k = 0; k < fa.size(); ++k) ASSERT_NEAR(fa[k], fb[k], 1e-3f * (1 + std::fabs(fb[k])));
                }
            }
        }
    }
}

// The inverse and the forward level in their two phases, each cut into ranges (empty ones,
// unaligned ones, a single range) give exactly the samples of the whole-level kernels, for every
// sample kind.
TEST_F(WaveletTest, LevelInPartsMatchesTheWholeLevel) {
    std::mt19937 g(5);
    std::uniform_int_distribution<int> d(-1000, 1000);
    const size_t pitch = 72, height = 60;
    const std::vector<std::vector<size_t>> cuts = {{}, {1}, {3, 3, 17}, {16, 32, 48}, {5, 6, 7, 30, 31}};
    // Ranges [0, c1), [c1, c2), ... [ck, n) from the cut points that fall inside n.
    auto ranges = [](const std::vector<size_t>& at, size_t n) {
        std::vector<std::pair<size_t, size_t>> r;
        size_t from = 0;
        for (size_t c : at) {
            const size_t to = std::min(c, n);
            r.push_back({from, std::max(from, to)});
            from = std::max(from, to);
        }
        r.push_back({from, n});
        return r;
    };
    auto check = [&](auto zero, auto whole, auto part, bool forward, size_t rows, size_t cols, size_t step, int rp,
                     int cpar, const std::vector<size_t>& cut) {
        using T = decltype(zero);
        const size_t fr = step - 1, fc = step / 2;
        std::vector<T> a(pitch * height);
        for (auto& v : a) v = T(d(g));
        std::vector<T> b = a;
        std::vector<T*> ra(height), rb(height);
        for (size_t r = 0; r < height; ++r) {
            ra[r] = a.data() + r * pitch;
            rb[r] = b.data() + r * pitch;
        }
        std::vector<unsigned char> work(F_bi97_work_bytes(pitch) + I_bi53_work_bytes(pitch));
        whole(ra.data(), pitch, rows, fr, step, cols, fc, step, rp, cpar, work.data());
        // The inverse: rows (phase 0) then columns (phase 1); the forward: columns then rows.
        for (int phase : {0, 1}) {
            const bool by_rows = (phase == 0) != forward;
            for (auto [from, to] : ranges(cut, by_rows ? rows : cols))
                part(rb.data(), pitch, rows, fr, step, cols, fc, step, rp, cpar, phase, from, to,
                     by_rows ? work.data() : nullptr);
        }
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(T)), 0)
            << (forward ? "forward " : "inverse ") << rows << "x" << cols << " step " << step << " parities " << rp
            << cpar << " cuts " << cut.size();
    };
    for (size_t rows : {1, 2, 3, 5, 8, 13, 29}) {
        for (size_t cols : {1, 2, 3, 9, 17, 40, 65}) {
            for (size_t step : {1, 2}) {
                if (step - 1 + (rows - 1) * step >= height || step / 2 + (cols - 1) * step >= pitch) continue;
                for (int par = 0; par < 4; ++par) {
                    for (const auto& cut : cuts) {
                        const int rp = par & 1, cpar = par >> 1;
                        auto w32 = [](int32_t** r, auto... a) { I_bi53_InvTransform_Mux(r, a...); };
                        auto p32 = [](int32_t** r, auto... a) { I_bi53_InvTransform_Part(r, a...); };
                        auto w16 = [](int16_t** r, auto... a) { I_bi53_InvTransform_Mux(r, a...); };
                        auto p16 = [](int16_t** r, auto... a) { I_bi53_InvTransform_Part(r, a...); };
                        auto wf = [](float** r, auto... a) { F_bi97_InvTransform_Mux(r, a...); };
                        auto pf = [](float** r, auto... a) { F_bi97_InvTransform_Part(r, a...); };
                        check(int32_t{}, w32, p32, false, rows, cols, step, rp, cpar, cut);
                        check(int16_t{}, w16, p16, false, rows, cols, step, rp, cpar, cut);
                        check(float{}, wf, pf, false, rows, cols, step, rp, cpar, cut);
                        auto fw32 = [](int32_t** r, auto... a) { I_bi53_Transform_Mux(r, a...); };
                        auto fp32 = [](int32_t** r, auto... a) { I_bi53_Transform_Part(r, a...); };
                        auto fw16 = [](int16_t** r, auto... a) { I_bi53_Transform_Mux(r, a...); };
                        auto fp16 = [](int16_t** r, auto... a) { I_bi53_Transform_Part(r, a...); };
                        auto fwf = [](float** r, auto... a) { F_bi97_Transform_Mux(r, a...); };
                        auto fpf = [](float** r, auto... a) { F_bi97_Transform_Part(r, a...); };
                        check(int32_t{}, fw32, fp32, true, rows, cols, step, rp, cpar, cut);
                        check(int16_t{}, fw16, fp16, true, rows, cols, step, rp, cpar, cut);
                        check(float{}, fwf, fpf, true, rows, cols, step, rp, cpar, cut);
                    }
                }
            }
        }
    }
}

// One test component of a threads test: a tile of the given kind filled from a seed, and its
// samples read back as doubles.
struct ThreadSpec {
    uint8_t wavelet, levels;
    bool storage16;
};
std::unique_ptr<Tile> spec_tile(CodecContext* ctx, const ThreadSpec& spec, uint64_t x0, uint64_t y0, uint64_t w,
                                uint64_t h, uint32_t seed) {
    auto t = std::make_unique<Tile>(ctx, x0, y0, w, h, spec.wavelet, spec.levels);
    if (spec.storage16) {
        Free2D(ctx, t->tc.samples);
        t->tc.storage16 = 1;
        t->tc.samples = Alloc2DInternal(ctx, h, (w + 3) & ~uint64_t(3), sizeof(int16_t), 1);
        const std::vector<double> in = random_plane(w * h, seed);
        for (size_t r = 0; r < h; ++r)
            for (size_t k = 0; k < w; ++k) samples_i16(&t->tc)[r][k] = int16_t(in[r * w + k]);
    } else {
        fill(*t, random_plane(w * h, seed));
    }
    return t;
}
std::vector<double> spec_values(TileComponent* tc, const ThreadSpec& spec, uint64_t w, uint64_t h) {
    std::vector<double> v;
    for (size_t r = 0; r < h; ++r)
        for (size_t k = 0; k < w; ++k)
            v.push_back(spec.storage16                     ? double(samples_i16(tc)[r][k])
                        : spec.wavelet == OV_J2K_WAVELET_5_3 ? double(samples_i32(tc)[r][k])
                                                             : double(samples_f32(tc)[r][k]));
    return v;
}

// Components large enough for their finest levels to be shared among threads: the same samples
// with any thread count, for one component alone and for several side by side.
TEST_F(WaveletTest, LevelsSharedAmongThreadsMatchOneThread) {
    const ThreadSpec specs[3] = {{OV_J2K_WAVELET_9_7, 3, false}, {OV_J2K_WAVELET_5_3, 2, true}, {OV_J2K_WAVELET_5_3, 4, false}};
    const uint64_t x0 = 5, y0 = 2, w = 301, h = 263;
    auto run = [&](int threads, uint32_t count, std::vector<std::vector<double>>* out) {
        std::vector<std::unique_ptr<Tile>> tiles;
        std::vector<TileComponent> comps;
        for (uint32_t c = 0; c < count; ++c) {
            tiles.push_back(spec_tile(ctx, specs[c], x0, y0, w, h, 70 + c));
            Tile& t = *tiles.back();
            transform_analysis(ctx, &t.cp);
            comps.push_back(t.tc);
        }
        CodingParams cp = tiles[0]->cp;
        cp.component_count = count;
        cp.components = comps.data();
        cp.worker_threads = threads;
        const size_t before = tracked_count(ctx);
        ASSERT_EQ(status_of([&] { transform_synthesis(ctx, &cp); }), 0u) << threads;
        EXPECT_EQ(tracked_count(ctx), before) << threads;
        out->clear();
        for (uint32_t c = 0; c < count; ++c) out->push_back(spec_values(&comps[c], specs[c], w, h));
        for (auto& t : tiles) t->tc.samples = nullptr, t->tc.subbands = nullptr;
        for (auto& tc : comps) {
            Free2D(ctx, tc.samples);
            SafeFreeInternal(ctx, tc.subbands);
        }
    };
    for (uint32_t count : {1u, 3u}) {
        std::vector<std::vector<double>> one, many;
        run(0, count, &one);
        // The largest thread count a caller may ask for takes no more than the levels can use.
        for (int threads : {2, 4, 9, 15, 0x7fffffff}) {
            run(threads, count, &many);
            EXPECT_EQ(many, one) << count << " components, " << threads << " threads";
        }
    }
}

// The forward transform of components side by side, their finest levels shared among threads:
// the same coefficients with any thread count, for one component alone and for several, and
// more components than threads.
TEST_F(WaveletTest, AnalysisOnThreadsMatchesOneThread) {
    const ThreadSpec specs[5] = {{OV_J2K_WAVELET_9_7, 3, false}, {OV_J2K_WAVELET_5_3, 2, true}, {OV_J2K_WAVELET_5_3, 4, false},
                                 {OV_J2K_WAVELET_9_7, 0, false}, {OV_J2K_WAVELET_5_3, 1, false}};
    const uint64_t x0 = 3, y0 = 6, w = 307, h = 261;
    auto run = [&](int threads, uint32_t count, std::vector<std::vector<double>>* out) {
        std::vector<std::unique_ptr<Tile>> tiles;
        std::vector<TileComponent> comps;
        for (uint32_t c = 0; c < count; ++c) {
            tiles.push_back(spec_tile(ctx, specs[c], x0, y0, w, h, 90 + c));
            Tile& t = *tiles.back();
            comps.push_back(t.tc);
            t.tc.samples = nullptr;
        }
        CodingParams cp = tiles[0]->cp;
        cp.component_count = count;
        cp.components = comps.data();
        cp.worker_threads = threads;
        const size_t before = tracked_count(ctx);
        ASSERT_EQ(status_of([&] { transform_analysis(ctx, &cp); }), 0u) << threads;
        EXPECT_EQ(tracked_count(ctx), before + count) << threads;  // the subband lists
        out->clear();
        for (uint32_t c = 0; c < count; ++c) out->push_back(spec_values(&comps[c], specs[c], w, h));
        for (auto& tc : comps) {
            Free2D(ctx, tc.samples);
            SafeFreeInternal(ctx, tc.subbands);
        }
    };
    for (uint32_t count : {1u, 3u, 5u}) {
        std::vector<std::vector<double>> one, many;
        run(0, count, &one);
        for (int threads : {2, 4, 9, 15, 0x7fffffff}) {
            run(threads, count, &many);
            EXPECT_EQ(many, one) << count << " components, " << threads << " threads";
        }
    }
}

TEST_F(WaveletTest, EmptyRegionsLeaveTheMatrixAlone) {
    std::vector<float> m(16, 1.5f);
    std::vector<int32_t> mi(16, 3);
    float* rf[4] = {&m[0], &m[4], &m[8], &m[12]};
    int32_t* ri[4] = {&mi[0], &mi[4], &mi[8], &mi[12]};
    unsigned char work[256];
    F_bi97_Transform_Mux(rf, 4, 0, 0, 1, 4, 0, 1, 0, 0, work);
    F_bi97_InvTransform_Mux(rf, 4, 4, 0, 1, 0, 0, 1, 0, 0, work);
    I_bi53_Transform_Mux(ri, 4, 4, 0, 1, 0, 0, 1, 0, 0, work);
    I_bi53_InvTransform_Mux(ri, 4, 0, 0, 1, 4, 0, 1, 0, 0, work);
    EXPECT_EQ(m, std::vector<float>(16, 1.5f));
    EXPECT_EQ(mi, std::vector<int32_t>(16, 3));
}

// ---- Drivers ---------------------------------------------------------------

TEST_F(WaveletTest, DriversMatchModelAndReconstruct53Exactly) {
    uint32_t seed = 1;
    for (uint64_t w = 1; w <= 19; ++w)
        for (uint64_t h = 1; h <= 19; h += (h < 6 ? 1 : 4))
            for (uint64_t x0 : {0, 1, 2, 3, 5})
                for (uint64_t y0 : {0, 1, 6}) {
                    for (uint8_t L : {0, 1, 2, 3, 5}) {
                        Tile t(ctx, x0, y0, w, h, OV_J2K_WAVELET_5_3, L);
                        const std::vector<double> in = random_plane(w * h, seed++);
                        fill(t, in);
                        transform_analysis(ctx, &t.cp);
                        expect_matches_model(t, in, "5/3");
                        if (HasFatalFailure()) return;
                        transform_synthesis(ctx, &t.cp);
                        for (size_t r = 0; r < h; ++r)
                            for (size_t c = 0; c < w; ++c) ASSERT_EQ(t.i(r, c), int32_t(in[r * w + c]));
                    }
                }
}

TEST_F(WaveletTest, DeepDecompositionsUpTo32Levels) {
    uint32_t seed = 77;
    for (auto [w, h] : {std::pair<uint64_t, uint64_t>{1, 1}, {2, 3}, {33, 17}, {64, 64}, {100, 7}}) {
        for (uint8_t L : {6, 8, 16, 32}) {
            for (uint8_t wav : {uint8_t(OV_J2K_WAVELET_5_3), uint8_t(OV_J2K_WAVELET_9_7)}) {
                Tile t(ctx, 3, 5, w, h, wav, L);
                const std::vector<double> in = random_plane(w * h, seed++);
                fill(t, in);
                transform_analysis(ctx, &t.cp);
                expect_matches_model(t, in, wav ? "5/3 deep" : "9/7 deep");
                if (HasFatalFailure()) return;
                transform_synthesis(ctx, &t.cp);
                for (size_t r = 0; r < h; ++r)
                    for (size_t c = 0; c < w; ++c) {
                        if (wav == OV_J2K_WAVELET_5_3) ASSERT_EQ(t.i(r, c), int32_t(in[r * w + c]));
                        else ASSERT_NEAR(t.f(r, c), in[r * w + c], 2e-3);
                    }
            }
        }
    }
}

TEST_F(WaveletTest, Drivers97MatchModelAndRoundTrip) {
    uint32_t seed = 1000;
    for (uint64_t w : {1, 2, 3, 4, 5, 8, 13, 31})
        for (uint64_t h : {1, 2, 3, 4, 6, 9, 16})
            for (uint64_t x0 : {0, 1, 7})
                for (uint64_t y0 : {0, 3})
                    for (uint8_t L : {0, 1, 3}) {
                        Tile t(ctx, x0, y0, w, h, OV_J2K_WAVELET_9_7, L);
                        const std::vector<double> in = random_plane(w * h, seed++);
                        fill(t, in);
                        transform_analysis(ctx, &t.cp);
                        expect_matches_model(t, in, "9/7");
                        if (HasFatalFailure()) return;
                        transform_synthesis(ctx, &t.cp);
                        for (size_t r = 0; r < h; ++r)
                            for (size_t c = 0; c < w; ++c) ASSERT_NEAR(t.f(r, c), in[r * w + c], 2e-3);
                    }
}

TEST_F(WaveletTest, AnalysisUsesTheTileComponentExtent) {
    // Tile x from 1 to 4 with subsampling 2: the component has
    // ceil(4/2) - ceil(1/2) = 1 column, where ceil(3/2) would say 2.
    Tile t(ctx, 1, 0, 1, 4, OV_J2K_WAVELET_5_3, 1);
    t.cp.tile_width = 3;
    t.tc.XRsiz = 2;
    const std::vector<double> in = {10, 20, 30, 40};
    fill(t, in);
    transform_analysis(ctx, &t.cp);
    expect_matches_model(t, in, "subsampled odd origin");
    transform_synthesis(ctx, &t.cp);
    for (size_t r = 0; r < 4; ++r) EXPECT_EQ(t.i(r, 0), int32_t(in[r]));
}

TEST_F(WaveletTest, ComponentSkipLeavesCoefficientsUntouched) {
    Tile t(ctx, 0, 0, 8, 8, OV_J2K_WAVELET_5_3, 2);
    fill(t, random_plane(64, 3));
    transform_analysis(ctx, &t.cp);
    std::vector<int32_t> before(samples_i32(&t.tc)[0], samples_i32(&t.tc)[0] + 64);
    uint8_t skip = 1;
    t.cp.component_skip = &skip;
    transform_synthesis(ctx, &t.cp);
    EXPECT_EQ(std::vector<int32_t>(samples_i32(&t.tc)[0], samples_i32(&t.tc)[0] + 64), before);
}

TEST_F(WaveletTest, SixteenBitStorageMatchesThirtyTwoBit) {
    // Wide enough for the eight-lane loops and their tails, at odd and even origins.
    struct Size {
        uint64_t x0, y0, w, h;
        uint8_t levels;
    };
    const Size sizes[] = {{1, 2, 13, 9, 3}, {0, 0, 37, 21, 4}, {3, 1, 64, 40, 5}, {2, 5, 101, 3, 2}, {0, 1, 17, 70, 3}};
    for (const Size& z : sizes) {
        SCOPED_TRACE(std::to_string(z.w) + " x " + std::to_string(z.h));
        Tile t32(ctx, z.x0, z.y0, z.w, z.h, OV_J2K_WAVELET_5_3, z.levels);
        const std::vector<double> in = random_plane(z.w * z.h, 99);
        fill(t32, in);
        Tile t16(ctx, z.x0, z.y0, z.w, z.h, OV_J2K_WAVELET_5_3, z.levels);
        Free2D(ctx, t16.tc.samples);
        t16.tc.storage16 = 1;
        t16.tc.samples = Alloc2DInternal(ctx, z.h, (z.w + 3) & ~uint64_t(3), sizeof(int16_t), 1);  // rows rounded up to 4
        for (size_t r = 0; r < z.h; ++r)
            for (size_t c = 0; c < z.w; ++c) samples_i16(&t16.tc)[r][c] = int16_t(in[r * z.w + c]);
        transform_analysis(ctx, &t32.cp);
        transform_analysis(ctx, &t16.cp);
        for (size_t r = 0; r < z.h; ++r)
            for (size_t c = 0; c < z.w; ++c) ASSERT_EQ(samples_i16(&t16.tc)[r][c], t32.i(r, c));
        transform_synthesis(ctx, &t16.cp);
        for (size_t r = 0; r < z.h; ++r)
            for (size_t c = 0; c < z.w; ++c) ASSERT_EQ(samples_i16(&t16.tc)[r][c], int16_t(in[r * z.w + c]));
    }
}

// The vectorised 16-bit inverse steps against their plain form, over any 16-bit samples (the
// extremes included, where the sums leave 16 bits) and lengths around the eight-lane blocks.
TEST_F(WaveletTest, SixteenBitInverseStepsMatchPlainForm) {
    std::mt19937 gen(53);
    std::uniform_int_distribution<int> any(-32768, 32767);
    const int16_t edges[] = {-32768, -32767, -2, -1, 0, 1, 2, 32766, 32767};
    for (const size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(31), size_t(64), size_t(200)}) {
        for (const bool update : {false, true}) {
            std::vector<int16_t> a(n), b(n), d(n);
            for (size_t i = 0; i < n; ++i) {
                // Every fourth position from the edge values, so their pairs all meet.
                a[i] = i % 4 == 0 ? edges[(i / 4) % 9] : int16_t(any(gen));
                b[i] = i % 4 == 0 ? edges[(i / 36) % 9] : int16_t(any(gen));
                d[i] = int16_t(any(gen));
            }
            std::vector<int16_t> plain = d, vec = d;
            I_bi53_InvStep16_Scalar(plain.data(), a.data(), b.data(), n, update);
            I_bi53_InvStep16(vec.data(), a.data(), b.data(), n, update);
            EXPECT_EQ(vec, plain) << n << (update ? " update" : " predict");
        }
    }
    // The plain form is the lifting rule itself: floor((a + b + 2) / 4) and floor((a + b) / 2).
    int16_t x[2] = {10, 10};
    const int16_t a[2] = {-3, 32767}, b[2] = {0, 32767};
    I_bi53_InvStep16_Scalar(x, a, b, 2, true);
    EXPECT_EQ(x[0], 10 - (-1 >> 2));
    EXPECT_EQ(x[1], int16_t(10 - 16384));
    int16_t y[2] = {10, 10};
    I_bi53_InvStep16_Scalar(y, a, b, 2, false);
    EXPECT_EQ(y[0], 10 + (-3 >> 1));
    EXPECT_EQ(y[1], int16_t(10 + 32767));
}

// A damaged codestream can hand the inverse transform any 32-bit coefficients: the lifting
// must stay defined (the sanitizer build checks) whatever it computes.
TEST_F(WaveletTest, ExtremeCoefficientsStayDefined) {
    const uint64_t w = 37, h = 23;
    Tile t(ctx, 1, 0, w, h, OV_J2K_WAVELET_5_3, 4);
    uint32_t seed = 7;
    for (size_t r = 0; r < h; ++r)
        for (size_t c = 0; c < w; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const int32_t pick[4] = {INT32_MAX, INT32_MIN, int32_t(seed), -1};
            samples_i32(&t.tc)[r][c] = pick[(r + c + (seed >> 30)) % 4];
        }
    transform_synthesis(ctx, &t.cp);
    SUCCEED();
}

int cancel_now(void*) { return 1; }

// With worker threads the components are synthesised side by side: the same samples as one
// component at a time, the first failure in component order, nothing left allocated.
TEST_F(WaveletTest, ThreadedSynthesisMatchesOneThread) {
    struct Spec {
        uint8_t wavelet, levels;
    };
    const Spec specs[5] = {{OV_J2K_WAVELET_5_3, 3}, {OV_J2K_WAVELET_9_7, 2}, {OV_J2K_WAVELET_5_3, 0},
                           {OV_J2K_WAVELET_9_7, 5}, {OV_J2K_WAVELET_5_3, 4}};
    const uint64_t x0 = 3, y0 = 1, w = 37, h = 29;
    auto run = [&](int threads, int bad_component, bool cancel, std::vector<std::vector<float>>* out) {
        std::vector<std::unique_ptr<Tile>> tiles;
        std::vector<TileComponent> comps;
        for (int c = 0; c < 5; ++c) {
            tiles.push_back(std::make_unique<Tile>(ctx, x0, y0, w, h, specs[c].wavelet, specs[c].levels));
            fill(*tiles.back(), random_plane(w * h, 500 + c));
            transform_analysis(ctx, &tiles.back()->cp);
            comps.push_back(tiles.back()->tc);
        }
        if (bad_component >= 0) comps[bad_component].levels = 33;
        CodingParams cp = tiles[0]->cp;
        cp.component_count = 5;
        cp.components = comps.data();
        cp.worker_threads = threads;
        const size_t before = tracked_count(ctx);
        if (cancel) ctx->callbacks->abort_poll = cancel_now;
        const uint32_t st = status_of([&] { transform_synthesis(ctx, &cp); });
        ctx->callbacks->abort_poll = nullptr;
        EXPECT_EQ(tracked_count(ctx), before) << threads;
        if (out) {
            out->clear();
            for (int c = 0; c < 5; ++c) {
                std::vector<float> v;
                for (size_t r = 0; r < h; ++r)
                    for (size_t k = 0; k < w; ++k)
                        v.push_back(specs[c].wavelet == OV_J2K_WAVELET_5_3 ? float(samples_i32(&comps[c])[r][k])
                                                                           : samples_f32(&comps[c])[r][k]);
                out->push_back(v);
            }
        }
        return st;
    };
    std::vector<std::vector<float>> one, many;
    ASSERT_EQ(run(0, -1, false, &one), 0u);
    for (int threads : {2, 3, 15}) {
        ASSERT_EQ(run(threads, -1, false, &many), 0u) << threads;
        EXPECT_EQ(many, one) << threads << " threads";
        EXPECT_EQ(run(threads, 3, false, nullptr), uint32_t(OV_J2K_ERR_SYNTAX)) << threads;
        EXPECT_EQ(run(threads, -1, true, nullptr), uint32_t(OV_J2K_ERR_ABORTED)) << threads;
    }
}

TEST_F(WaveletTest, CancelAndRefusedInputs) {
    {
        Tile t(ctx, 0, 0, 8, 8, OV_J2K_WAVELET_9_7, 2);
        ctx->callbacks->abort_poll = cancel_now;
        EXPECT_EQ(status_of([&] { transform_analysis(ctx, &t.cp); }), uint32_t(OV_J2K_ERR_ABORTED));
        EXPECT_EQ(status_of([&] { transform_synthesis(ctx, &t.cp); }), uint32_t(OV_J2K_ERR_ABORTED));
        ctx->callbacks->abort_poll = nullptr;
    }
    {
        Tile t(ctx, 0, 0, 8, 8, OV_J2K_WAVELET_5_3, 33);
        EXPECT_EQ(status_of([&] { transform_analysis(ctx, &t.cp); }), uint32_t(OV_J2K_ERR_SYNTAX));
        EXPECT_EQ(status_of([&] { transform_synthesis(ctx, &t.cp); }), uint32_t(OV_J2K_ERR_SYNTAX));
        EXPECT_EQ(status_of([&] { make_subband_list(ctx, &t.cp, 0); }), uint32_t(OV_J2K_ERR_SYNTAX));
    }
    {
        // Rows that do not lie one pitch apart are refused, not overrun.
        Tile t(ctx, 0, 0, 8, 8, OV_J2K_WAVELET_9_7, 1);
        samples_f32(&t.tc)[7] = samples_f32(&t.tc)[0];
        EXPECT_EQ(status_of([&] { transform_analysis(ctx, &t.cp); }), uint32_t(OV_J2K_ERR_INTERNAL));
        samples_f32(&t.tc)[7] = samples_f32(&t.tc)[0] + 7 * 8;
    }
}

}  // namespace
