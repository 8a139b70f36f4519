// Quantiser steps: the band norms against the synthesis filters, the step
// rounding, and the exponents, mantissas, steps, weights and Mb that every
// quantisation style gives the bands of a tile.
#include <cmath>
#include <map>
#include <vector>

#include "encoder/enc_tile.h"
#include "uquant.h"

namespace {

using namespace enctest;

// Squared norm of the one-dimensional synthesis basis after `levels` stages:
// the first filter, then levels - 1 times upsampled and convolved with the
// low-pass filter, by direct convolution.
double basis_energy(const std::vector<double>& first, const std::vector<double>& low, uint32_t levels) {
    // With levels = 1 the loop is skipped and the result is the energy of `first` itself. For
    // kLow53 and levels = 2, f becomes {0.25, 0.5, 0.75, 1, 0.75, 0.5, 0.25}, whose squares add up
    // to 2.75, the 5/3 LL entry for level 2 in the table below.
    std::vector<double> f = first;
    for (uint32_t n = 1; n < levels; ++n) {
        // Zeros go between samples but not after the last one, hence 2 * size - 1. The subtraction
        // relies on a non-empty filter, since size_t would wrap.
        std::vector<double> up(2 * f.size() - 1, 0.0);
        for (size_t i = 0; i < f.size(); ++i) up[2 * i] = f[i];
        std::vector<double> out(up.size() + low.size() - 1, 0.0);
        for (size_t i = 0; i < up.size(); ++i)
            for (size_t j = 0; j < low.size(); ++j) out[i + j] += up[i] * low[j];
        f = out;
    }
    double e = 0;
    for (double v : f) e += v * v;
    return e;
}

// Synthesis filters of the two wavelets as the standard lists them.
const std::vector<double> kLow53 = {0.5, 1.0, 0.5};
const std::vector<double> kHigh53 = {-0.125, -0.25, 0.75, -0.25, -0.125};
const std::vector<double> kLow97 = {-0.091271763114, -0.057543526229, 0.591271763114, 1.115087052457,
                                    0.591271763114,  -0.057543526229, -0.091271763114};
const std::vector<double> kHigh97 = {0.026748757411, 0.016864118443, -0.078223266529, -0.266864118443, 0.602949018236,
                                     -0.266864118443, -0.078223266529, 0.016864118443, 0.026748757411};

TEST(BandNorms, FollowTheSynthesisBases) {
    for (uint8_t wavelet : {uint8_t(OV_J2K_WAVELET_5_3), uint8_t(OV_J2K_WAVELET_9_7)}) {
        const bool rev = wavelet == OV_J2K_WAVELET_5_3;
        const auto& lo = rev ? kLow53 : kLow97;
        const auto& hi = rev ? kHigh53 : kHigh97;
        for (uint32_t n = 1; n <= 11; ++n) {
            // The 2-D basis is separable, so its norm is the square root of the product of the row
            // and column energies. LL and HH use the same filter both ways, so the root cancels
            // and the 1-D energy is the norm. HL mixes them: at level 1 of the 5/3, sqrt(1.5 *
            // 0.71875) = 1.038328.
            const double ll = basis_energy(lo, lo, n), hh = basis_energy(hi, lo, n);
            // The 5/3 taps are exact binary fractions, while the 9/7 taps above are rounded to
            // twelve decimals and need a looser bound.
            const double tol = rev ? 1e-12 : 1e-9;
            EXPECT_NEAR(band_norm(wavelet, OV_J2K_BAND_LL, n) / ll, 1.0, tol) << n;
            EXPECT_NEAR(band_norm(wavelet, OV_J2K_BAND_HH, n) / hh, 1.0, tol) << n;
            EXPECT_NEAR(band_norm(wavelet, OV_J2K_BAND_HL, n) / std::sqrt(ll * hh), 1.0, tol) << n;
            EXPECT_EQ(band_norm(wavelet, OV_J2K_BAND_LH, n), band_norm(wavelet, OV_J2K_BAND_HL, n));
        }
        // Deeper levels keep doubling.
        for (uint32_t n = 12; n <= 32; ++n)
            for (int32_t o : {OV_J2K_BAND_LL, OV_J2K_BAND_HL, OV_J2K_BAND_HH})
                EXPECT_NEAR(band_norm(wavelet, o, n) / band_norm(wavelet, o, n - 1), 2.0, 1e-3) << n;
        // Level 0 means no synthesis stage, so samples pass through with unit norm. An orientation
        // that is none of the four bands also has to give the neutral factor 1.
        EXPECT_EQ(band_norm(wavelet, OV_J2K_BAND_LL, 0), 1.0);
        EXPECT_EQ(band_norm(wavelet, 0x400, 3), 1.0);
    }
    // The first rows as published (six decimals).
    const double rows[4][6] = {{1.5, 1.038328, 0.71875, 1.965908, 1.011286, 0.520218},
                               {2.75, 1.592217, 0.921875, 4.122410, 1.996813, 0.967216},
                               {5.375, 2.919660, 1.585937, 8.416739, 4.183367, 2.079257},
                               {10.687499, 5.702783, 3.042969, 16.935547, 8.534109, 4.300483}};
    for (uint32_t n = 1; n <= 4; ++n)
        for (int k = 0; k < 6; ++k) {
            // Columns 0 to 2 hold LL, HL and HH of the 5/3, columns 3 to 5 the same for the 9/7.
            // So k = 4 picks the 9/7 and HL, 1.011286 in the first row. The tolerance is relative
            // because six decimals weigh more on the small entries.
            const uint8_t w = k < 3 ? OV_J2K_WAVELET_5_3 : OV_J2K_WAVELET_9_7;
            const int32_t o = (k % 3) == 0 ? OV_J2K_BAND_LL : (k % 3) == 1 ? OV_J2K_BAND_HL : OV_J2K_BAND_HH;
            EXPECT_NEAR(band_norm(w, o, n), rows[n - 1][k], 3e-6 * rows[n - 1][k]) << n << " " << k;
        }
}

TEST(QuantiseStep, RoundsTheMantissaAndClampsTheRange) {
    struct Case {
        float step;
        int32_t Rb;
        uint32_t exponent, mantissa;
        float rounded;
    };
    // A step is represented as 2^(Rb - exponent) * (1 + mantissa / 2048), with exponent 0 to 31
    // and mantissa 0 to 2047. For 0.75 = 2^-1 * 1.5 and Rb = 10 that gives exponent 11 and
    // mantissa 1024. Steps too small end at exponent 31, mantissa 0; steps too large, and NaN, end
    // at 256 * (1 + 2047 / 2048) = 511.875.
    const Case cases[] = {
        {1.0f, 8, 8, 0, 1.0f},
        {1.5f, 8, 8, 1024, 1.5f},
        {0.75f, 10, 11, 1024, 0.75f},
        // Within half a mantissa unit below 2: the carry is dropped, 1.0 remains.
        {1.9999f, 8, 8, 0, 1.0f},
        {std::ldexp(1.0f, 8 - 31), 8, 31, 0, std::ldexp(1.0f, 8 - 31)},
        {1e-30f, 8, 31, 0, std::ldexp(1.0f, 8 - 31)},
        {1000.0f, 8, 0, 2047, 511.875f},
        // Exactly 2^(Rb + 1) would need exponent -1.
        {512.0f, 8, 0, 2047, 511.875f},
        {std::nanf(""), 8, 0, 2047, 511.875f},
    };
    for (const Case& c : cases) {
        const QuantisedStep q = quantise_step(c.step, c.Rb);
        EXPECT_EQ(q.exponent, c.exponent) << c.step;
        EXPECT_EQ(q.mantissa, c.mantissa) << c.step;
        EXPECT_EQ(q.step, c.rounded) << c.step;
    }
    // Anywhere inside the range the rounded step is the signalled one and within
    // half a mantissa unit of the step asked for.
    for (float s = 1e-4f; s < 500.0f; s *= 1.037f) {
        const QuantisedStep q = quantise_step(s, 8);
        // 1 + mantissa / 2048 needs at most 12 significant bits, so float holds it exactly and the
        // comparison can demand equality.
        const float signalled = std::ldexp(1.0f + q.mantissa / 2048.0f, 8 - int32_t(q.exponent));
        EXPECT_EQ(q.step, signalled) << s;
        // Half a mantissa unit is 1/4096 of the power of two at or below s, hence at most s /
        // 4096. The last factor leaves room for float rounding.
        EXPECT_LE(std::fabs(q.step - s), s * (1.0f / 4096.0f) * 1.0001f) << s;
        EXPECT_LE(q.mantissa, 2047u);
    }
}

using BinWidths = CodecFixture;

// The step the decoder takes from a band's exponent and mantissa.
float decoder_step(const TileComponent& tc, const Subband& b) {
    // g is the band's gain in bits: 0 for LL, 1 for HL and LH, 2 for HH. It widens the range the
    // exponent is taken from: depth 8, HH, exponent 10 and mantissa 1024 give 2^(8 + 2 - 10) * 1.5
    // = 1.5.
    const int32_t g = b.orientation == OV_J2K_BAND_LL ? 0 : b.orientation == OV_J2K_BAND_HH ? 2 : 1;
    return float(std::ldexp(1.0 + b.mantissa / 2048.0, int32_t(tc.depth & 0x7F) + g - int32_t(b.exponent)));
}

// The walk starts at subbands->next, so the list head is never handed to fn, and each component
// must have a head.
template <class F>
void for_each_band(EncTile& t, F fn) {
    for (uint32_t c = 0; c < t.p.component_count; ++c)
        for (Subband* b = t.p.components[c].subbands->next; b; b = b->next) fn(c, t.p.components[c], *b);
}

// Every code-block of a band must carry the same Mb, guard bits + exponent - 1; 2 guard bits and
// exponent 8 give 9. A band without code-blocks passes unchecked.
void expect_mb(const TileComponent& tc, const Subband& b) {
    for (uint32_t i = 0; i < b.cb_count; ++i) EXPECT_EQ(b.codeblocks[i].Mb, tc.guard_bits + b.exponent - 1);
}

TEST_F(BinWidths, ReversibleExponentsFollowDepthGainAndColourTransform) {
    for (uint8_t ct : {0, 1}) {
        TileSpec s;
        s.comps.assign(3, ComponentSpec{});
        for (auto& c : s.comps) {
            c.wavelet = OV_J2K_WAVELET_5_3;
            c.quant_style = OV_J2K_QUANT_NONE;
            c.levels = 3;
        }
        s.component_transform = ct;
        EncTile t(ctx, s);
        ASSERT_EQ(status_of([&] { choose_binwidths(ctx, &t.p); }), 0u);
        for_each_band(t, [&](uint32_t c, const TileComponent& tc, const Subband& b) {
            const uint32_t g = b.orientation == OV_J2K_BAND_LL ? 0 : b.orientation == OV_J2K_BAND_HH ? 2 : 1;
            // The reversible colour transform widens the difference components by one bit, and the
            // test expects that extra bit on all three components. HH with the transform gives 8 +
            // 2 + 1 = 11.
            EXPECT_EQ(b.exponent, 8 + g + ct);
            EXPECT_EQ(b.mantissa, 0u);
            // With the colour transform the weights carry what each component's errors put into R, G and B.
            const double colour = ct ? std::sqrt(c == 0 ? 3.0 : 11.0 / 16) : 1.0;
            // The colour factor comes from the inverse transform. An error in component 0 reaches
            // R, G and B in full, giving sqrt(3). An error in a difference component reaches one
            // colour by 3/4 and the other two by -1/4, giving sqrt(9/16 + 1/16 + 1/16) =
            // sqrt(11/16).
            EXPECT_FLOAT_EQ(b.weight, float(band_norm(OV_J2K_WAVELET_5_3, b.orientation, b.level) * colour / 256.0));
            expect_mb(tc, b);
        });
    }
}

TEST_F(BinWidths, DerivedBandsFollowTheLowestBand) {
    for (uint16_t fixed : {0, 1}) {
        TileSpec s;
        s.comps[0].quant_style = OV_J2K_QUANT_DERIVED;
        s.comps[0].levels = 3;
        s.comps[0].scale = 0.7f;
        s.fixed_point = fixed;
        EncTile t(ctx, s);
        ASSERT_EQ(status_of([&] { choose_binwidths(ctx, &t.p); }), 0u);
        const TileComponent& tc = t.p.components[0];
        // The lowest LL band is the last node of the list, so the loop runs to the tail.
        Subband* ll = tc.subbands->next;
        while (ll->next) ll = ll->next;
        // The LL step is 2 * 0.7 / 8.416739 = 0.16634 = 2^-3 * 1.3307, which gives exponent 11 and
        // mantissa 677. The other bands keep that mantissa and lose one exponent per level below
        // 3, so level 1 has exponent 9.
        const QuantisedStep q0 = quantise_step(float(2.0 * 0.7 / band_norm(OV_J2K_WAVELET_9_7, OV_J2K_BAND_LL, 3)), 8);
        EXPECT_EQ(ll->exponent, q0.exponent);
        EXPECT_EQ(ll->mantissa, q0.mantissa);
        for_each_band(t, [&](uint32_t, const TileComponent& c, const Subband& b) {
            EXPECT_EQ(b.exponent, q0.exponent - 3 + b.level);
            EXPECT_EQ(b.mantissa, q0.mantissa);
            // In fixed-point mode the step is 2^(13 - exponent) * (1 + mantissa / 2048), with
            // neither depth nor band gain in it, so decoder_step does not apply.
            if (fixed) EXPECT_FLOAT_EQ(b.step, std::ldexp(8192.0f * (1 + b.mantissa / 2048.0f), -int32_t(b.exponent)));
            else EXPECT_EQ(b.step, decoder_step(c, b));
            // The weight matches the unrounded step times the band norm over 2^depth. The norm
            // cancels, leaving 2 * 0.7 / 256 for each band.
            EXPECT_FLOAT_EQ(b.weight, 0.7f / 128.0f);
            expect_mb(c, b);
        });
    }
}

TEST_F(BinWidths, ExpoundedStepsAreWhatTheDecoderReads) {
    TileSpec s;
    s.comps[0].levels = 4;
    s.comps[0].depth = 12;
    s.comps[0].scale = 1.3f;
    EncTile t(ctx, s);
    ASSERT_EQ(status_of([&] { choose_binwidths(ctx, &t.p); }), 0u);
    for_each_band(t, [&](uint32_t, const TileComponent& tc, const Subband& b) {
        // Unlike the derived style, each band gets its own step from its own norm, so the rounding
        // error stays within 1/4096 for every band. The style and wavelet come from the
        // ComponentSpec defaults.
        const double want = 2.0 * 1.3 / band_norm(OV_J2K_WAVELET_9_7, b.orientation, b.level);
        EXPECT_EQ(b.step, decoder_step(tc, b));
        EXPECT_NEAR(b.step / want, 1.0, 1.0 / 4096);
        EXPECT_FLOAT_EQ(b.weight, 1.3f / 2048.0f);
        expect_mb(tc, b);
    });
}

// Bin-width scales far out of the usual range: no exponent below 0 (derived
// bands take e0 - levels + level) and every Mb within 1 ... 31, so tier 1 and
// the decoders can take the bands.
TEST_F(BinWidths, ExtremeScalesKeepEveryBandCodable) {
    // The two ends pull against each other: guard 0 needs an exponent of at least 2 in every band,
    // guard 7 allows at most 25. With five derived levels the level 1 bands sit 4 below e0, so
    // guard 0 requires e0 >= 6.
    for (uint32_t style : {uint32_t(OV_J2K_QUANT_DERIVED), uint32_t(OV_J2K_QUANT_EXPOUNDED)})
        for (float scale : {1e-12f, 1e-3f, 1.0f, 1e4f, 1e9f})
            for (uint8_t guard : {0, 1, 2, 7})
                for (uint8_t depth : {1, 8, 16}) {
                    TileSpec s;
                    s.comps[0].quant_style = style;
                    s.comps[0].levels = 5;
                    s.comps[0].scale = scale;
                    s.comps[0].guard_bits = guard;
                    s.comps[0].depth = depth;
                    EncTile t(ctx, s);
                    ASSERT_EQ(status_of([&] { choose_binwidths(ctx, &t.p); }), 0u);
                    for_each_band(t, [&](uint32_t, const TileComponent& tc, const Subband& b) {
                        EXPECT_LE(b.exponent, 31u) << style << " " << scale;
                        // Signed 64-bit arithmetic lets guard 0 with exponent 0 show up as -1
                        // instead of wrapping to a large value.
                        const int64_t mb = int64_t(tc.guard_bits) + b.exponent - 1;
                        EXPECT_GE(mb, 1) << style << " " << scale << " " << int(guard);
                        EXPECT_LE(mb, 31) << style << " " << scale << " " << int(guard);
                        EXPECT_EQ(b.step, decoder_step(tc, b));
                        expect_mb(tc, b);
                    });
                }
}

TEST_F(BinWidths, UnsetStyleIsAnInternalError) {
    TileSpec s;
    s.comps.assign(2, ComponentSpec{});
    s.comps[1].quant_style = uint32_t(-1);
    EncTile t(ctx, s);
    EXPECT_EQ(status_of([&] { choose_binwidths(ctx, &t.p); }), uint32_t(OV_J2K_ERR_INTERNAL));
    // Any other unknown style leaves the component as it is.
    t.p.components[1].quant_style = 7;
    // 77 lies beyond the largest exponent, 31, so it can survive the call only if the band was not
    // written.
    t.p.components[1].subbands->next->exponent = 77;
    EXPECT_EQ(status_of([&] { choose_binwidths(ctx, &t.p); }), 0u);
    EXPECT_EQ(t.p.components[1].subbands->next->exponent, 77u);
}

TEST_F(BinWidths, TransformWeightsScaleMatchingBands) {
    TileSpec s;
    s.comps.assign(2, ComponentSpec{});
    for (auto& c : s.comps) c.levels = 3;
    EncTile t(ctx, s);
    ASSERT_EQ(status_of([&] { choose_binwidths(ctx, &t.p); }), 0u);
    // These weights, taken without any records, are the baseline. The band pointers still serve as
    // keys later because the same tile is processed again.
    std::map<std::pair<uint32_t, const Subband*>, float> plain;
    for_each_band(t, [&](uint32_t c, const TileComponent&, const Subband& b) { plain[{c, &b}] = b.weight; });

    StackFrame sentinel;
    stack_sentinel_init(&sentinel);
    // A field of -1 matches anything: level2 applies to every orientation at level 2, and both
    // matching headers cover both components. other_tile is bound to 4 in its header and must have
    // no effect, so its factor 9 may not appear in any weight.
    TransformWeightRecord level2{}, hh1{}, other_tile{};
    level2.header = {nullptr, -1, -1};
    level2.level = 2;
    level2.orientation = uint32_t(-1);
    level2.weight = 3.0f;
    hh1.header = {nullptr, -1, -1};
    hh1.level = 1;
    hh1.orientation = OV_J2K_BAND_HH;
    hh1.weight = 0.5f;
    other_tile.header = {nullptr, 4, -1};
    other_tile.level = uint32_t(-1);
    other_tile.orientation = uint32_t(-1);
    other_tile.weight = 9.0f;
    // The record that does not match comes first, so the search has to continue past it to reach
    // the other two.
    sentinel.next = &other_tile.header;
    other_tile.header.next = &level2.header;
    level2.header.next = &hh1.header;
    t.p.transform_weights = &sentinel;
    ASSERT_EQ(status_of([&] { choose_binwidths(ctx, &t.p); }), 0u);
    for_each_band(t, [&](uint32_t c, const TileComponent&, const Subband& b) {
        float f = 1.0f;
        if (b.level == 2) f = 3.0f;
        else if (b.level == 1 && b.orientation == OV_J2K_BAND_HH) f = 0.5f;
        // The factor applies once to the plain weight, so the second call must compute weights
        // afresh rather than multiply into those left by the first.
        const float want = plain[{c, &b}] * f;
        EXPECT_FLOAT_EQ(b.weight, want) << b.level << " " << b.orientation;
    });
    // The sentinel and records are locals declared after t and are destroyed before it, so the
    // tile must not keep pointing at them.
    t.p.transform_weights = nullptr;
}

}  // namespace
