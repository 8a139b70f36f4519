#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/t1enc_rig.h"

namespace {

using t1enc::DecodeBack;
using t1enc::EncRig;
using t1rig::Out;

struct Shape {
    uint32_t h, w;
};

// Code-block sizes from 4 x 1024 to 64 x 64 and back, and the partial stripes of heights 1 to 3.
const Shape kShapes[] = {{4, 1024}, {8, 512}, {16, 256}, {32, 128}, {64, 64}, {128, 32}, {1024, 4},
                         {1, 64},   {2, 64},  {3, 64},   {1, 1},    {2, 3},   {5, 7},    {7, 3},
                         {13, 1},   {6, 33}};

struct StyleCase {
    const char* name;
    t1model::Style st;
    bool pterm;
};

std::vector<StyleCase> style_cases() {
    std::vector<StyleCase> v;
    v.push_back({"plain", t1enc::model_style(false, false, false, false), false});
    v.push_back({"reset", t1enc::model_style(true, false, false, false), false});
    v.push_back({"termall", t1enc::model_style(false, true, false, false), false});
    v.push_back({"causal", t1enc::model_style(false, false, true, false), false});
    v.push_back({"segsym", t1enc::model_style(false, false, false, true), false});
    v.push_back({"all", t1enc::model_style(true, true, true, true), false});
    v.push_back({"pterm", t1enc::model_style(false, false, false, false), true});
    v.push_back({"termall+pterm", t1enc::model_style(false, true, true, false), true});
    return v;
}

const t1model::Band kBands[] = {t1model::kLL, t1model::kHL, t1model::kLH, t1model::kHH};

// Coefficients with a structure the random ones lack.
std::vector<int64_t> structured_block(uint32_t h, uint32_t w, int kind, int bits) {
    std::vector<int64_t> c(size_t(h) * w, 0);
    const int64_t top = (int64_t(1) << bits) - 1;
    for (uint32_t i = 0; i < h; ++i)
        for (uint32_t j = 0; j < w; ++j) {
            int64_t& v = c[size_t(i) * w + j];
            switch (kind) {
                case 0: v = (i == h / 2 && j == w / 2) ? -top : 0; break;   // one sample
                case 1: v = ((i + j) & 1) ? top : -top; break;              // checkerboard of extremes
                case 2: v = int64_t((i * 7 + j * 3) % (uint64_t(top) + 1)); break;  // ramps
                default: v = (j % 9 == 0) ? top / 3 : 0; break;             // sparse columns
            }
        }
    return c;
}

// The state the model says a decoder reaches after pass k, as the reversible output writes it.
int64_t model_value(const t1model::Encoded& e, size_t k, size_t i, const std::vector<int64_t>& coef) {
    const uint64_t v = e.snapshots[k][i];
    return t1rig::reversible_value(v, coef[i] < 0);
}

class Tier1Encode : public CodecFixture {
protected:
    // Codes `coef` and checks the codeword against the model and the full decode against `coef`.
    void round_trip(uint32_t h, uint32_t w, t1model::Band band, const StyleCase& sc,
                    const std::vector<int64_t>& coef, uint32_t zero, bool check_truncations) {
        EncRig e(ctx, h, w, band);
        e.style(sc.st, sc.pterm);
        e.load(coef, zero);
        const uint32_t mb = e.cb.Mb;
        ASSERT_EQ(e.encode(), 0u);
        t1model::Tier1Encoder model(int(h), int(w), band, sc.st);
        const t1model::Encoded m = model.encode(coef);
        ASSERT_EQ(e.cb.done, 1);
        ASSERT_EQ(e.cb.zero_bitplanes, int32_t(mb) - m.planes);
        if (m.planes == 0) {
            EXPECT_EQ(e.cb.pass_count, 0);
            EXPECT_EQ(e.cb.data, nullptr);
            return;
        }
        ASSERT_EQ(e.cb.pass_count, 3 * m.planes - 1);
        const uint32_t P = uint32_t(m.total_passes);
        EXPECT_EQ(e.cb.pass_index[0], P);
        EXPECT_EQ(e.cb.pass_index[1], P);
        EXPECT_TRUE(e.cb.passes[P].usable);
        if (!sc.pterm) {
            std::vector<uint8_t> expect;
            for (const auto& s : m.segments) expect.insert(expect.end(), s.bytes.begin(), s.bytes.end());
            ASSERT_EQ(std::vector<uint8_t>(e.cb.data, e.cb.data + e.cb.byte_count), expect);
        }
        if (sc.st.termall) {
            for (uint32_t j = 1; j <= P; ++j) {
                EXPECT_EQ(e.cb.passes[j].terminated, 1);
                if (!sc.pterm) {
                    EXPECT_EQ(size_t(e.cb.passes[j].bytes), m.segments[j - 1].bytes.size()) << j;
                }
            }
        }
        EXPECT_EQ(e.prefix(P) + e.cb.carry, int64_t(e.cb.byte_count));
        // No truncation point ends on 0xFF (packet data may not), the complete codeword included.
        for (uint32_t k = 1; k <= P; ++k) {
            const int64_t n = e.prefix(k);
            if (n > 0 && !e.cb.passes[k].terminated) {
                EXPECT_NE(e.cb.data[n - 1], 0xFF) << "pass " << k;
            }
        }
        DecodeBack d(e, band);
        ASSERT_EQ(d.run(e, e.cb.byte_count, P), 0u);
        for (uint32_t i = 0; i < h; ++i)
            for (uint32_t j = 0; j < w; ++j) ASSERT_EQ(d.rig.ival(i, j), coef[size_t(i) * w + j]) << i << "," << j;
        if (!check_truncations) return;
        // Every truncation point: its bytes alone decode the passes up to it.
        for (uint32_t k = 1; k <= P; ++k) {
            const int64_t n = e.prefix(k);
            ASSERT_GE(n, 0);
            DecodeBack t(e, band);
            ASSERT_EQ(t.run(e, size_t(n), k), 0u) << "pass " << k;
            for (uint32_t i = 0; i < h; ++i)
                for (uint32_t j = 0; j < w; ++j) {
                    const size_t at = size_t(i) * w + j;
                    ASSERT_EQ(t.rig.ival(i, j), model_value(m, k - 1, at, coef))
                        << "pass " << k << " of " << P << " sample " << i << "," << j << " bytes " << n;
                }
        }
    }
};

TEST_F(Tier1Encode, RoundTripsEveryStyleShapeAndBand) {
    uint64_t seed = 1;
    for (const StyleCase& sc : style_cases()) {
        for (const Shape& s : kShapes) {
            for (t1model::Band band : kBands) {
                const int bits = 8 + int(seed % 9) + 2;  // 8 to 16 bits and two guard bits
                const auto coef = t1model::random_block(int(s.h), int(s.w), bits, seed);
                SCOPED_TRACE(::testing::Message() << sc.name << " " << s.h << "x" << s.w << " band " << band
                                                  << " bits " << bits);
                round_trip(s.h, s.w, band, sc, coef, uint32_t(seed % 3), false);
                ++seed;
            }
        }
    }
}

TEST_F(Tier1Encode, RoundTripsStructuredBlocks) {
    for (const StyleCase& sc : style_cases()) {
        for (int kind = 0; kind < 4; ++kind) {
            for (const Shape& s : {Shape{64, 64}, Shape{3, 40}, Shape{16, 16}, Shape{4, 1024}}) {
                for (int bits : {1, 8, 18}) {
                    SCOPED_TRACE(::testing::Message() << sc.name << " kind " << kind << " " << s.h << "x" << s.w
                                                      << " bits " << bits);
                    round_trip(s.h, s.w, t1model::kHH, sc, structured_block(s.h, s.w, kind, bits), 1, false);
                }
            }
        }
    }
}

// Decoding only the first T_j bytes of every truncation point gives the passes 1..j.
TEST_F(Tier1Encode, EveryTruncationPointDecodesItsPasses) {
    uint64_t seed = 500;
    for (const StyleCase& sc : style_cases()) {
        for (const Shape& s : {Shape{1, 1}, Shape{1, 5}, Shape{2, 2}, Shape{3, 9}, Shape{8, 8}, Shape{32, 32},
                               Shape{4, 256}, Shape{64, 64}}) {
            const auto coef = t1model::random_block(int(s.h), int(s.w), 12, seed++);
            SCOPED_TRACE(::testing::Message() << sc.name << " " << s.h << "x" << s.w);
            round_trip(s.h, s.w, t1model::kHL, sc, coef, 0, true);
        }
    }
}

TEST_F(Tier1Encode, AllZeroBlockHasNoPassesAndIsFinished) {
    EncRig e(ctx, 16, 16, t1model::kLL);
    e.cb.Mb = 9;
    ASSERT_EQ(e.encode(), 0u);
    EXPECT_EQ(e.cb.pass_count, 0);
    EXPECT_EQ(e.cb.passes, nullptr);
    EXPECT_EQ(e.cb.layers, nullptr);
    EXPECT_EQ(e.cb.data, nullptr);
    EXPECT_EQ(e.cb.zero_bitplanes, 9);
    EXPECT_EQ(e.cb.done, 1);
    // A later call changes nothing.
    ASSERT_EQ(e.encode(), 0u);
    EXPECT_EQ(e.cb.pass_count, 0);
}

TEST_F(Tier1Encode, OnePlaneCodesOneTerminatedCleanup) {
    EncRig e(ctx, 8, 8, t1model::kHH);
    std::vector<int64_t> coef(64, 0);
    coef[10] = 1;
    coef[33] = -1;
    e.load(coef, 3);
    ASSERT_EQ(e.encode(), 0u);
    EXPECT_EQ(e.cb.pass_count, 2);
    EXPECT_EQ(e.cb.zero_bitplanes, 3);
    EXPECT_EQ(e.cb.passes[1].terminated, 1);
    EXPECT_EQ(e.cb.passes[1].bytes, int32_t(e.cb.byte_count));
    EXPECT_EQ(e.cb.passes[0].usable, 1);
}

// Brute force in double. Each refinement pass records the exact decrease of squared error of its
// refinements and each bit-plane's significance and cleanup passes together that of its newly
// significant samples, against the reconstruction the decoders make (half way into what they do
// not know; reversible data exact after plane 0). The two share it as the tables, taken to six
// bits below the plane, divide it: from plane 6 down those are exact for integer magnitudes and so
// is each pass. The code-block's distortion is that of its samples decoded as 0.
TEST_F(Tier1Encode, PassDistortionsMatchABruteForceReference) {
    for (Out kind : {Out::kInt32}) {
        for (int variant = 0; variant < 6; ++variant) {
            const uint32_t h = variant < 3 ? 32 : 7, w = variant < 3 ? 32 : 19;
            const auto coef = t1model::random_block(int(h), int(w), 10 + variant, 40 + variant);
            for (bool reversible : {true, false}) {
                EncRig e(ctx, h, w, t1model::kHL, kind);
                if (!reversible) e.tc.wavelet = 2;  // integer samples, lossy tables throughout
                e.list[1].weight = 1.7f;
                e.load(coef, 1);
                const uint32_t mb = e.cb.Mb;
                double total = 0;
                ASSERT_EQ(e.encode(0.0, 0, nullptr, &total), 0u);
                t1model::Tier1Encoder model(int(h), int(w), t1model::kHL, t1model::Style{});
                const auto m = model.encode(coef);
                const uint32_t P = uint32_t(m.total_passes);
                const double w2 = double(1.7f) * double(1.7f);
                // Squared error of magnitude `mag` decoded down to plane p (p above it: as 0).
                auto error = [&](uint64_t mag, int p) {
                    if (!(mag >> p)) return double(mag) * double(mag);
                    const double r = double((mag >> p) << p) + (p ? std::ldexp(1.0, p - 1) : reversible ? 0.0 : 0.5);
                    return (double(mag) - r) * (double(mag) - r);
                };
                double initial = 0;
                for (int64_t c : coef) initial += double(c) * double(c);
                EXPECT_NEAR(total, initial * w2, 1e-9 * initial * w2);
                double significance = 0, significance_tables = 0, recorded = 0;
                for (uint32_t k = 1; k <= P; ++k) {
                    const int p = int((3 * m.planes - k + 1) / 3) - 1;
                    const uint32_t type = (k - 1) % 3;  // 0 cleanup, 1 significance, 2 refinement
                    const bool ll = reversible && p == 0;
                    double tables = 0, exact = 0;
                    for (size_t i = 0; i < coef.size(); ++i) {
                        const uint64_t before = k >= 2 ? m.snapshots[k - 2][i] : 0, after = m.snapshots[k - 1][i];
                        if (before == after) continue;
                        const uint64_t mag = uint64_t(std::llabs(coef[i]));
                        const double scale = std::ldexp(1.0, 2 * p);
                        exact += error(mag, p + 1) - error(mag, p);
                        if (before == 0) {
                            const double v = double((mag << 6) >> p) / 64.0;  // 1 <= v < 2
                            tables += scale * (ll ? v * v : v * v - (v - 1.5) * (v - 1.5));
                        } else {
                            const uint64_t low = mag & ((uint64_t(2) << p) - 1);
                            const double u = double((low << 6) >> p) / 64.0;  // 0 <= u < 2
                            const double r = u < 1 ? 0.5 : 1.5;
                            tables += scale * (ll ? (u - 1) * (u - 1) : (u - 1) * (u - 1) - (u - r) * (u - r));
                        }
                    }
                    const double got = e.cb.passes[k].distortion_decrease;
                    recorded += got;
                    if (type == 2 || p <= 6) {
                        EXPECT_NEAR(got, exact * w2, 1e-9 * std::fabs(exact * w2) + 1e-12)
                            << "pass " << k << " reversible " << reversible;
                    }
                    if (p <= 6) {
                        EXPECT_NEAR(exact, tables, 1e-9 * std::fabs(tables) + 1e-12) << "pass " << k;
                    }
                    if (type == 2) continue;
                    significance += exact;
                    significance_tables += tables;
                    if (type == 0 && significance_tables > 0) {
                        // The plane's significance in full, shared as the tables share it.
                        EXPECT_NEAR(got, significance * w2 * (tables / significance_tables),
                                    1e-9 * significance * w2)
                            << "pass " << k;
                        significance = significance_tables = 0;
                    }
                    if (type == 0) {
                        // What is left once the plane is in is the error of every sample at plane p.
                        double left = 0;
                        for (int64_t c : coef) left += error(uint64_t(std::llabs(c)), p);
                        EXPECT_NEAR(initial * w2 - recorded, left * w2, 1e-9 * initial * w2) << "plane " << p;
                    }
                }
                EXPECT_EQ(e.cb.Mb, mb);
            }
        }
    }
}

// A reversible sample of magnitude 1 is exact after its cleanup pass; an irreversible one of
// 1.5 steps is coded as 1 and decoded half a step above, exactly: the whole 1.5^2 goes, not the
// 1 - 0.5^2 of the coded magnitude the tables see.
TEST_F(Tier1Encode, LastPlaneRemovesTheSamplesWholeError) {
    EncRig e(ctx, 4, 4, t1model::kLL);
    std::vector<int64_t> coef(16, 0);
    coef[5] = 1;
    e.load(coef);
    ASSERT_EQ(e.encode(), 0u);
    EXPECT_DOUBLE_EQ(e.cb.passes[1].distortion_decrease, 1.0);
    EncRig lossy(ctx, 4, 4, t1model::kLL, Out::kFloat);
    lossy.at<float>(1, 1) = 1.5f;  // magnitude 1 with gain / step 1
    lossy.cb.Mb = 1;
    ASSERT_EQ(lossy.encode(), 0u);
    EXPECT_DOUBLE_EQ(lossy.cb.passes[1].distortion_decrease, 2.25);
}

TEST_F(Tier1Encode, IrreversibleSamplesQuantiseAndDecodeWithinHalfAStep) {
    for (bool causal : {false, true}) {
        EncRig e(ctx, 32, 32, t1model::kHH, Out::kFloat);
        e.tc.vertically_causal = causal;
        e.list[1].step = 0.37f;
        e.list[1].gain = 1.9f;
        t1model::Rng r(3);
        std::vector<int64_t> mags(32 * 32);
        uint64_t all = 0;
        for (uint32_t i = 0; i < 32; ++i)
            for (uint32_t j = 0; j < 32; ++j) {
                const float x = float(int64_t(r.next() % 20001) - 10000) / 13.0f;
                e.at<float>(i, j) = x;
                const float gs = 1.9f / 0.37f;
                const int64_t m = int64_t(std::fabs(double(x)) * double(gs));
                mags[size_t(i) * 32 + j] = x < 0 ? -m : m;
                all |= uint64_t(m);
            }
        uint32_t planes = 0;
        while (all >> planes) ++planes;
        e.cb.Mb = planes + 2;
        ASSERT_EQ(e.encode(), 0u);
        t1model::Style st;
        st.causal = causal;
        t1model::Tier1Encoder model(32, 32, t1model::kHH, st);
        const auto m = model.encode(mags);
        EXPECT_EQ(std::vector<uint8_t>(e.cb.data, e.cb.data + e.cb.byte_count), m.segments[0].bytes);
        DecodeBack d(e, t1model::kHH);
        ASSERT_EQ(d.run(e, e.cb.byte_count, uint32_t(m.total_passes)), 0u);
        const float half = 0.37f / (2 * 1.9f);
        for (uint32_t i = 0; i < 32; ++i)
            for (uint32_t j = 0; j < 32; ++j)
                ASSERT_NEAR(d.rig.at<float>(i, j), e.at<float>(i, j), half * 1.01f) << i << "," << j;  // float rounding
    }
}

// A step far below the data saturates at the code-block's planes instead of overflowing the
// conversion; not-a-number codes as 0.
TEST_F(Tier1Encode, IrreversibleMagnitudesSaturateAtTheCodeBlocksPlanes) {
    EncRig e(ctx, 4, 4, t1model::kHL, Out::kFloat);
    e.list[1].step = 1e-30f;
    e.at<float>(0, 0) = 1e6f;
    e.at<float>(1, 1) = -3.0f;
    e.at<float>(2, 2) = std::nanf("");
    e.at<float>(3, 3) = -INFINITY;
    e.cb.Mb = 20;
    ASSERT_EQ(e.encode(), 0u);
    EXPECT_EQ(e.cb.zero_bitplanes, 0);
    DecodeBack d(e, t1model::kHL);
    ASSERT_EQ(d.run(e, e.cb.byte_count, uint32_t(e.cb.pass_count - 1)), 0u);
    const float stepp = 1e-30f / 2;
    const float top = float((1 << 20) - 1) * 2 + 1;
    EXPECT_FLOAT_EQ(d.rig.at<float>(0, 0), top * stepp);
    EXPECT_FLOAT_EQ(d.rig.at<float>(1, 1), -top * stepp);
    EXPECT_FLOAT_EQ(d.rig.at<float>(2, 2), 0.0f);
    EXPECT_FLOAT_EQ(d.rig.at<float>(3, 3), -top * stepp);
}

// The vectorised float load fills the working area as the scalar one does, byte for byte, over
// partial stripes and columns, the column steps of every level (the step-2 gather included) and
// samples at the integer edges, the saturation and the specials; the area starts with the same
// noise in both, so what is ORed and what is stored must agree too.
TEST_F(Tier1Encode, VectorFloatLoadMatchesTheScalarForm) {
    struct Case {
        uint32_t h, w, step, offset, planes;
        float gain, qstep;
    };
    const Case cases[] = {{64, 64, 2, 1, 12, 1.0f, 0.37f}, {64, 64, 1, 0, 31, 1.9f, 1e-9f}, {5, 7, 2, 0, 8, 1.0f, 1.0f},
                          {4, 4, 4, 3, 1, 1.0f, 8.0f},     {3, 64, 8, 5, 20, 1.5f, 0.01f},  {13, 9, 3, 1, 16, 0.7f, 0.05f},
                          {32, 128, 2, 1, 0, 1.0f, 1.0f},  {8, 17, 16, 0, 30, 1.2f, 1e-6f}};
    const float specials[] = {0.0f, -0.0f, std::nanf(""), -std::nanf(""), INFINITY, -INFINITY, 1e30f, -1e30f, 1e-40f};
    for (const Case& c : cases) {
        EncRig e(ctx, c.h, c.w, t1model::kHL, Out::kFloat, c.step, c.offset);
        e.list[1].gain = c.gain;
        e.list[1].step = c.qstep;
        const float gs = c.gain / c.qstep;
        t1model::Rng r(c.h * 131 + c.w);
        for (uint32_t i = 0; i < c.h; ++i)
            for (uint32_t j = 0; j < c.w; ++j) {
                const uint64_t k = r.next();
                float x;
                if (k % 7 == 0) {
                    x = specials[(k >> 8) % std::size(specials)];
                } else if (k % 7 == 1) {
                    // On an integer edge of |x| gain / step, or one float below it.
                    x = float(double((k >> 8) % 5000) / double(gs));
                    if (k & 0x10000) x = std::nextafterf(x, 0.0f);
                } else {
                    x = float(int64_t((k >> 8) % 200001) - 100000) / (float(1 + (k >> 40) % 1000) * gs) * 1000.0f;
                }
                e.at<float>(i, j) = (k & 0x20000) ? -x : x;
            }
        const size_t bytes = codeblock_encode_area_bytes(ctx, c.h, c.w, c.planes);
        std::vector<uint8_t> noise(bytes);
        for (uint8_t& b : noise) b = uint8_t(r.next());
        std::vector<uint8_t> vec = noise, ref = noise;
        const uint64_t any = load_float_codeblock(codeblock_encode_area(vec.data(), c.h, c.w, c.planes), &e.tc,
                                                  &e.list[1], &e.cb, c.planes);
        const uint64_t any_ref = load_float_codeblock_scalar(codeblock_encode_area(ref.data(), c.h, c.w, c.planes),
                                                             &e.tc, &e.list[1], &e.cb, c.planes);
        EXPECT_EQ(any, any_ref) << c.h << "x" << c.w << " step " << c.step;
        EXPECT_TRUE(vec == ref) << c.h << "x" << c.w << " step " << c.step;
    }
}

// Fixed-point samples: |x| M >> (141 - e) with the multiplier rounded to 15 bits, 0 for a shift
// past the product, saturation for a step so small the shift turns left.
TEST_F(Tier1Encode, FixedPointMagnitudesFollowTheMultiplier) {
    struct Case {
        float step;
        uint32_t mb;
    };
    for (const Case& c : {Case{1.0f, 14}, Case{0.3f, 16}, Case{1e-12f, 12}, Case{1e12f, 4}}) {
        EncRig e(ctx, 8, 8, t1model::kLH, Out::kFixed);
        e.list[1].step = c.step;
        e.list[1].gain = 1.0f;
        const float f = 1.0f / (1.0f * c.step);
        uint32_t fb;
        std::memcpy(&fb, &f, 4);
        const int sh = 141 - int((fb >> 23) & 0xFF);
        const uint64_t M = ((fb & 0x7FFFFF) + 0x800100u) >> 9;
        std::vector<int64_t> expect(64);
        for (uint32_t i = 0; i < 8; ++i)
            for (uint32_t j = 0; j < 8; ++j) {
                const int16_t x = int16_t((int(i) * 8 + int(j)) * 509 % 32767 - 16000);
                e.at<int16_t>(i, j) = x;
                const uint64_t a = uint64_t(std::abs(int(x))) * M;
                uint64_t m = sh > 31 ? 0 : sh >= 0 ? a >> sh : (a ? (uint64_t(1) << c.mb) - 1 : 0);
                m = std::min(m, (uint64_t(1) << c.mb) - 1);
                expect[size_t(i) * 8 + j] = x < 0 ? -int64_t(m) : int64_t(m);
            }
        e.cb.Mb = c.mb;
        SCOPED_TRACE(c.step);
        ASSERT_EQ(e.encode(), 0u);
        t1model::Tier1Encoder model(8, 8, t1model::kLH, t1model::Style{});
        const auto m = model.encode(expect);
        ASSERT_EQ(e.cb.zero_bitplanes, int32_t(c.mb) - m.planes);
        if (m.planes) {
            EXPECT_EQ(std::vector<uint8_t>(e.cb.data, e.cb.data + e.cb.byte_count), m.segments[0].bytes);
        }
    }
}

// A reversible coefficient the code-block's planes cannot hold is refused, not coded as a
// negative count of zero planes.
TEST_F(Tier1Encode, ReversibleMagnitudeBeyondThePlanesIsRefused) {
    EncRig e(ctx, 4, 4, t1model::kLL);
    e.at<int32_t>(2, 1) = -256;
    e.cb.Mb = 8;
    EXPECT_EQ(e.encode(), uint32_t(OV_J2K_ERR_UNSUPPORTED_FEATURE));
    EncRig most(ctx, 4, 4, t1model::kLL);
    most.at<int32_t>(0, 0) = INT32_MIN;  // 2^31 needs 32 planes
    most.cb.Mb = 32;
    EXPECT_EQ(most.encode(), 0u);
    EXPECT_EQ(most.cb.zero_bitplanes, 0);
    DecodeBack d(most, t1model::kLL);
    ASSERT_EQ(d.run(most, most.cb.byte_count, uint32_t(most.cb.pass_count - 1)), 0u);
    EXPECT_EQ(d.rig.ival(0, 0), INT32_MIN);
}

TEST_F(Tier1Encode, ComponentSetForBypassIsRefused) {
    EncRig e(ctx, 4, 4, t1model::kLL);
    e.at<int32_t>(0, 0) = 3;
    e.cb.Mb = 4;
    e.tc.bypass = 1;
    EXPECT_EQ(e.encode(), uint32_t(OV_J2K_ERR_UNSUPPORTED_FEATURE));
}

// The shifted magnitudes of 12- and 16-bit data need more than 32 bits; they are carried in 64
// and decode back exactly.
TEST_F(Tier1Encode, RegionOfInterestOnDeepSamplesDecodesExactly) {
    for (int bits : {12, 16}) {
        for (bool causal : {false, true}) {
            const uint32_t h = 32, w = 24;
            EncRig e(ctx, h, w, t1model::kLL);
            e.tc.vertically_causal = causal;
            const auto coef = t1model::random_block(int(h), int(w), bits + 2, uint64_t(bits));
            e.load(coef, 1);
            const uint32_t mb = e.cb.Mb;
            e.tc.roi_shift = uint8_t(mb);
            e.set_mask([](uint32_t i, uint32_t j) { return (i / 5 + j / 3) % 3 == 0; });
            ASSERT_EQ(e.encode(), 0u);
            EXPECT_EQ(e.cb.Mb, 2 * mb);
            if (bits == 16) {
                EXPECT_GT(e.cb.Mb - uint32_t(e.cb.zero_bitplanes), 32u);
            }
            std::vector<int64_t> shifted(coef);
            for (uint32_t i = 0; i < h; ++i)
                for (uint32_t j = 0; j < w; ++j)
                    if ((i / 5 + j / 3) % 3 == 0) shifted[size_t(i) * w + j] *= int64_t(1) << mb;
            t1model::Style st;
            st.causal = causal;
            t1model::Tier1Encoder model(int(h), int(w), t1model::kLL, st);
            const auto m = model.encode(shifted);
            EXPECT_EQ(std::vector<uint8_t>(e.cb.data, e.cb.data + e.cb.byte_count), m.segments[0].bytes);
            DecodeBack d(e, t1model::kLL);
            ASSERT_EQ(d.run(e, e.cb.byte_count, uint32_t(m.total_passes)), 0u);
            for (uint32_t i = 0; i < h; ++i)
                for (uint32_t j = 0; j < w; ++j) ASSERT_EQ(d.rig.ival(i, j), coef[size_t(i) * w + j]) << i << "," << j;
        }
    }
}

TEST_F(Tier1Encode, RegionOfInterestBeyondTheCodablePlanesIsRefused) {
    EncRig e(ctx, 4, 4, t1model::kHH);
    e.at<int32_t>(1, 1) = 5;
    e.cb.Mb = 28;
    e.tc.roi_shift = 28;  // 56 planes: 166 passes, more than a packet header can give
    e.set_mask([](uint32_t, uint32_t) { return true; });
    EXPECT_EQ(e.encode(), uint32_t(OV_J2K_ERR_UNSUPPORTED_FEATURE));
    EncRig ok(ctx, 4, 4, t1model::kHH);
    ok.at<int32_t>(1, 1) = 5;
    ok.cb.Mb = 28;
    ok.tc.roi_shift = 27;
    ok.set_mask([](uint32_t, uint32_t) { return true; });
    EXPECT_EQ(ok.encode(), 0u);
    EXPECT_EQ(ok.cb.Mb, 55u);
}

// Only the LL band's weight carries the factor 2^(2s).
TEST_F(Tier1Encode, RegionOfInterestWeightsOnlyTheLowBand) {
    double d[2] = {};
    int idx = 0;
    for (t1model::Band band : {t1model::kLL, t1model::kHL}) {
        EncRig e(ctx, 4, 4, band);
        e.at<int32_t>(0, 0) = 1;
        e.cb.Mb = 3;
        e.tc.roi_shift = 3;
        e.set_mask([](uint32_t, uint32_t) { return false; });
        ASSERT_EQ(e.encode(), 0u);
        d[idx++] = e.cb.passes[1].distortion_decrease;
    }
    EXPECT_DOUBLE_EQ(d[0], 64 * d[1]);
}

// With a threshold above every slope and an early-stop count of 1, the first usable pass before
// the last stops the code-block, which ends there with a terminated codeword.
TEST_F(Tier1Encode, EarlyStopTerminatesAtTheFirstPassBelowTheThreshold) {
    for (bool pterm : {false, true}) {
        EncRig e(ctx, 16, 16, t1model::kHL);
        e.tc.predictable_termination = pterm;
        const auto coef = t1model::random_block(16, 16, 10, 8);
        e.load(coef);
        ASSERT_EQ(e.encode(1e300), 0u);
        const uint32_t k = e.cb.pass_index[0];
        ASSERT_GE(k, 1u);
        EXPECT_EQ(e.cb.pass_count, int32_t(k + 1));
        EXPECT_EQ(e.cb.pass_index[1], k);
        for (uint32_t j = 1; j < k; ++j) EXPECT_EQ(e.cb.passes[j].bytes, 0) << "an earlier usable pass";
        EXPECT_EQ(e.cb.done, 0);
        EXPECT_EQ(e.cb.work[0], nullptr);
        t1model::Tier1Encoder model(16, 16, t1model::kHL, t1model::Style{});
        const auto m = model.encode(coef);
        DecodeBack d(e, t1model::kHL);
        ASSERT_EQ(d.run(e, size_t(e.prefix(k)), k), 0u);
        for (uint32_t i = 0; i < 16; ++i)
            for (uint32_t j = 0; j < 16; ++j) ASSERT_EQ(d.rig.ival(i, j), model_value(m, k - 1, i * 16 + j, coef));
    }
}

// An early stop right after a pass that was terminated anyway (termination on each pass) ends
// the codeword there: no second termination adds bytes behind the segment.
TEST_F(Tier1Encode, EarlyStopAfterATerminatedPassAddsNoBytes) {
    const auto coef = t1model::random_block(16, 16, 10, 12);
    EncRig e(ctx, 16, 16, t1model::kHL);
    e.tc.termall = 1;
    e.load(coef);
    ASSERT_EQ(e.encode(1e300), 0u);
    const uint32_t k = e.cb.pass_index[0];
    ASSERT_GE(k, 1u);
    t1model::Tier1Encoder model(16, 16, t1model::kHL, t1enc::model_style(false, true, false, false));
    const auto m = model.encode(coef);
    ASSERT_LT(k, uint32_t(m.total_passes));
    std::vector<uint8_t> expect;
    for (uint32_t j = 0; j < k; ++j) expect.insert(expect.end(), m.segments[j].bytes.begin(), m.segments[j].bytes.end());
    EXPECT_EQ(std::vector<uint8_t>(e.cb.data, e.cb.data + e.cb.byte_count), expect);
    for (uint32_t j = 1; j <= k; ++j) EXPECT_EQ(size_t(e.cb.passes[j].bytes), m.segments[j - 1].bytes.size());
}

TEST_F(Tier1Encode, NoEarlyStopWithThresholdZeroOrCountZero) {
    const auto coef = t1model::random_block(16, 16, 10, 9);
    for (int variant = 0; variant < 2; ++variant) {
        EncRig e(ctx, 16, 16, t1model::kHL);
        e.load(coef);
        double threshold = 0.0;
        if (variant == 1) {
            e.cp.predictor_offset = 0;  // offset + 1 = 0: no early stop
            threshold = 1e300;
        }
        ASSERT_EQ(e.encode(threshold), 0u);
        EXPECT_EQ(e.cb.done, 1);
        t1model::Tier1Encoder model(16, 16, t1model::kHL, t1model::Style{});
        EXPECT_EQ(e.cb.pass_count, 3 * model.encode(coef).planes - 1);
    }
}

TEST_F(Tier1Encode, EarlyStopCountsThePassesBelowTheThreshold) {
    const auto coef = t1model::random_block(16, 16, 10, 10);
    uint32_t stop[2] = {};
    for (uint32_t count : {1u, 4u}) {
        EncRig e(ctx, 16, 16, t1model::kHL);
        e.load(coef);
        e.cp.predictor_offset = count;
        ASSERT_EQ(e.encode(1e300), 0u);
        stop[count == 4] = e.cb.pass_index[0];
    }
    EXPECT_GE(stop[1], 4u);
    EXPECT_GT(stop[1], stop[0]);
}

// Layer-first coding with tile-parts per layer: a code-block stopped in one layer is resumed by
// the next layer's call and continues the same codeword.
class Tier1Resume : public Tier1Encode, public ::testing::WithParamInterface<int> {};

TEST_P(Tier1Resume, SuspendedBlockContinuesTheSameCodeword) {
    const int variant = GetParam();
    const bool termall = variant & 1, pterm = (variant & 2) != 0, causal = (variant & 4) != 0;
    const uint32_t h = 32, w = 32;
    const auto coef = t1model::random_block(int(h), int(w), 13, 77 + uint64_t(variant));
    EncRig e(ctx, h, w, t1model::kHH);
    e.tc.termall = termall;
    e.tc.predictable_termination = pterm;
    e.tc.vertically_causal = causal;
    e.load(coef, 1);
    e.cp.layer_count = 4;
    e.cp.progression = OV_J2K_PROGRESSION_LRCP;
    e.cp.tilepart_depth = 1;
    CodeBlockEncodeScratch scratch{};
    // Layers 0 to 2 stop early, each after a few more passes; the last layer codes the rest.
    uint32_t calls = 0, last = 0;
    for (int32_t layer = 0; layer < 3; ++layer) {
        e.cp.predictor_offset = 1 + 3 * uint32_t(layer);
        ASSERT_EQ(e.encode(1e300, layer, &scratch), 0u);
        EXPECT_GT(e.cb.pass_index[0], last);
        last = e.cb.pass_index[0];
        ASSERT_EQ(e.cb.done, 0) << "a suspended code-block is not finished";
        ASSERT_NE(e.cb.work[0], nullptr);
        EXPECT_LE(e.cb.pass_index[1], e.cb.pass_index[0]);
        EXPECT_GE(e.cb.pass_index[1], e.cb.pass_index[2]);
        // The fixed lengths are truncation points of the bytes so far.
        EXPECT_LE(e.prefix(e.cb.pass_index[1]), int64_t(e.cb.byte_count));
        ++calls;
    }
    ASSERT_EQ(e.encode(0.0, 3, &scratch), 0u);
    codeblock_encode_scratch_release(ctx, &scratch);
    EXPECT_EQ(e.cb.done, 1);
    EXPECT_EQ(e.cb.work[0], nullptr);
    EXPECT_EQ(e.cb.snapshots, nullptr);
    t1model::Style st;
    st.termall = termall;
    st.causal = causal;
    t1model::Tier1Encoder model(int(h), int(w), t1model::kHH, st);
    const auto m = model.encode(coef);
    const uint32_t P = uint32_t(m.total_passes);
    ASSERT_EQ(e.cb.pass_count, int32_t(P + 1));
    if (!pterm) {
        std::vector<uint8_t> expect;
        for (const auto& s : m.segments) expect.insert(expect.end(), s.bytes.begin(), s.bytes.end());
        ASSERT_EQ(std::vector<uint8_t>(e.cb.data, e.cb.data + e.cb.byte_count), expect);
    }
    EXPECT_EQ(e.prefix(P) + e.cb.carry, int64_t(e.cb.byte_count));
    DecodeBack d(e, t1model::kHH);
    ASSERT_EQ(d.run(e, e.cb.byte_count, P), 0u);
    for (uint32_t i = 0; i < h; ++i)
        for (uint32_t j = 0; j < w; ++j) ASSERT_EQ(d.rig.ival(i, j), coef[size_t(i) * w + j]);
    for (uint32_t k = 1; k <= P; ++k) {
        DecodeBack t(e, t1model::kHH);
        ASSERT_EQ(t.run(e, size_t(e.prefix(k)), k), 0u) << k;
        for (uint32_t i = 0; i < h; ++i)
            for (uint32_t j = 0; j < w; ++j)
                ASSERT_EQ(t.rig.ival(i, j), model_value(m, k - 1, i * w + j, coef)) << "pass " << k;
    }
    EXPECT_EQ(calls, 3u);
}

INSTANTIATE_TEST_SUITE_P(Styles, Tier1Resume, ::testing::Range(0, 8));

// Termination on each pass: every record keeps the length measured at its termination, and on the
// layer-by-layer path a block stopped in one layer still gets its later passes.
TEST_F(Tier1Encode, TerminatedPassesDoNotFinishASuspendedBlock) {
    const auto coef = t1model::random_block(16, 16, 9, 4);
    EncRig e(ctx, 16, 16, t1model::kLL);
    e.tc.termall = 1;
    e.load(coef);
    e.cp.layer_count = 2;
    e.cp.progression = OV_J2K_PROGRESSION_LRCP;
    e.cp.tilepart_depth = 2;
    ASSERT_EQ(e.encode(1e300, 0), 0u);
    EXPECT_EQ(e.cb.done, 0);
    const uint32_t stopped = e.cb.pass_index[0];
    ASSERT_EQ(e.encode(0.0, 1), 0u);  // the lossless last layer takes everything
    EXPECT_EQ(e.cb.done, 1);
    EXPECT_GT(e.cb.pass_index[0], stopped);
    EXPECT_EQ(e.cb.pass_index[0], uint32_t(e.cb.pass_count - 1));
}

// A codeword beyond the working buffer's first half goes to the heap between passes and stays
// the codeword an unbounded buffer would hold, truncation points included. (A code-block of 4096
// samples stays just below that even for random 31-bit data; this one is four times larger.)
TEST_F(Tier1Encode, LongCodewordIsTheSameAfterMovingToTheHeap) {
    const uint32_t h = 128, w = 128;
    t1model::Rng r(11);
    std::vector<int64_t> coef(size_t(h) * w);
    for (auto& v : coef) {
        const int64_t m = int64_t(r.next() & 0x7FFFFFFF);
        v = (r.next() & 1) ? -m : m;
    }
    for (const StyleCase& sc : {StyleCase{"plain", t1model::Style{}, false},
                                StyleCase{"termall", t1enc::model_style(false, true, false, false), false}}) {
        SCOPED_TRACE(sc.name);
        round_trip(h, w, t1model::kHH, sc, coef, 0, false);
        EncRig e(ctx, h, w, t1model::kHH);
        e.style(sc.st);
        e.load(coef);
        ASSERT_EQ(e.encode(), 0u);
        EXPECT_GT(e.cb.byte_count, 3u * uint32_t(kMqSpillThreshold));
        // Truncation points on both sides of a move.
        t1model::Tier1Encoder model(int(h), int(w), t1model::kHH, sc.st);
        const auto m = model.encode(coef);
        for (uint32_t k : {40u, 60u, 80u, 91u}) {
            DecodeBack t(e, t1model::kHH);
            ASSERT_EQ(t.run(e, size_t(e.prefix(k)), k), 0u);
            for (uint32_t i = 0; i < h; i += 7)
                for (uint32_t j = 0; j < w; j += 5)
                    ASSERT_EQ(t.rig.ival(i, j), model_value(m, k - 1, size_t(i) * w + j, coef)) << k;
        }
    }
}

}  // namespace
