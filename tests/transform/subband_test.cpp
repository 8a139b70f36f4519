// Subband list records: geometry, links and gains.
#include <cmath>
#include <vector>

#include "lat97.h"
#include "params.h"
#include "test_util.h"
#include "xform.h"

namespace {

struct ListFixture : CodecFixture {
    CodingParams cp{};
    TileComponent tc{};
    std::vector<Subband*> lists;

    void SetUp() override {
        CodecFixture::SetUp();
        cp.component_count = 1;
        cp.components = &tc;
        cp.resolution_level = 1;
        cp.progression_level = 1;
        tc.XRsiz = tc.YRsiz = 1;
    }
    void TearDown() override {
        for (Subband* l : lists) SafeFreeInternal(ctx, l);
        CodecFixture::TearDown();
    }
    Subband* make(uint64_t x0, uint64_t y0, uint64_t w, uint64_t h, uint8_t levels, uint8_t wavelet) {
        cp.tile_x0 = x0;
        cp.tile_y0 = y0;
        cp.tile_width = w;
        cp.tile_height = h;
        tc.width = w;
        tc.height = h;
        tc.levels = levels;
        tc.wavelet = wavelet;
        lists.push_back(make_subband_list(ctx, &cp, 0));
        return lists.back();
    }
    Subband* fixed(int kind) {
        lists.push_back(make_subband_list_ZS_FXPT(ctx, &cp, 0, kind));
        return lists.back();
    }
};

Subband* ll_of(Subband* head) {
    Subband* b = head;
    while (b->next) b = b->next;
    return b;
}

TEST_F(ListFixture, ZeroLevelsGiveHeadAndLL) {
    Subband* h = make(3, 5, 7, 4, 0, OV_J2K_WAVELET_5_3);
    EXPECT_EQ(h->orientation, -1);
    EXPECT_EQ(h->previous, nullptr);
    ASSERT_NE(h->next, nullptr);
    Subband* ll = h->next;
    EXPECT_EQ(ll->next, nullptr);
    EXPECT_EQ(ll->previous, h);
    EXPECT_EQ(ll->orientation, OV_J2K_BAND_LL);
    EXPECT_EQ(ll->level, 0u);
    EXPECT_EQ(ll->row_step, 1u);
    EXPECT_EQ(ll->col_step, 1u);
    EXPECT_EQ(ll->row_offset, 0u);
    EXPECT_EQ(ll->col_offset, 0u);
    EXPECT_EQ(ll->rows, 4u);
    EXPECT_EQ(ll->cols, 7u);
}

TEST_F(ListFixture, OrderLinksAndOddOrigins) {
    Subband* h = make(1, 1, 9, 6, 3, OV_J2K_WAVELET_5_3);
    const int32_t order[] = {OV_J2K_BAND_HH, OV_J2K_BAND_LH, OV_J2K_BAND_HL};
    Subband* b = h->next;
    for (uint32_t l = 1; l <= 3; ++l)
        for (int32_t o : order) {
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->orientation, o);
            EXPECT_EQ(b->level, l);
            EXPECT_EQ(b->row_step, 1u << l);
            EXPECT_EQ(b->next->previous, b);
            b = b->next;
        }
    EXPECT_EQ(b->orientation, OV_J2K_BAND_LL);
    EXPECT_EQ(b->level, 3u);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(h->next->previous, h);
    // Odd origin: level-1 low-pass samples start at matrix row/column 1,
    // high-pass ones at 0. HL of level 1 is the fourth record.
    Subband* hh1 = h->next;
    Subband* hl1 = hh1->next->next;
    EXPECT_EQ(hh1->row_offset, 0u);
    EXPECT_EQ(hh1->col_offset, 0u);
    EXPECT_EQ(hl1->row_offset, 1u);
    EXPECT_EQ(hl1->col_offset, 0u);
    // Component x 1..10: low x at 2, 4, 6, 8, 10 (5), high at 1, 3, 5, 7, 9 (5).
    EXPECT_EQ(hl1->cols, 5u);
    EXPECT_EQ(hh1->cols, 5u);
    // y 1..7: low at 2, 4, 6 (3), high at 1, 3, 5 (3).
    EXPECT_EQ(hl1->rows, 3u);
    // LL of level 3 on x 1..10: ceil(10/8) - ceil(1/8) = 1 column at (-1) mod 8 = 7.
    EXPECT_EQ(ll_of(h)->cols, 1u);
    EXPECT_EQ(ll_of(h)->col_offset, 7u);
}

TEST_F(ListFixture, GainsOfTheTwoWavelets) {
    const float K = 1.2301741f, iK = 0.8128931f;
    for (Subband* b = make(0, 0, 64, 64, 4, OV_J2K_WAVELET_5_3); b; b = b->next) EXPECT_EQ(b->gain, 1.0f);
    Subband* h = make(0, 0, 64, 64, 3, OV_J2K_WAVELET_9_7);
    EXPECT_EQ(h->gain, 1.0f);
    float g = 1.0f;
    Subband* b = h->next;
    for (uint32_t l = 1; l <= 3; ++l) {
        EXPECT_FLOAT_EQ(b->gain, g * K * K);                      // HH
        EXPECT_FLOAT_EQ(b->next->gain, g);                        // LH
        EXPECT_FLOAT_EQ(b->next->next->gain, g);                  // HL
        b = b->next->next->next;
        g *= iK * iK;
    }
    EXPECT_FLOAT_EQ(b->gain, g);
}

TEST_F(ListFixture, GainResetFollowsTheReducedResolution) {
    const float K = 1.2301741f, iK = 0.8128931f;
    cp.resolution_level = 2;
    // One level with R = 2: the LL is the output itself, gain 1.
    EXPECT_EQ(ll_of(make(0, 0, 16, 16, 1, OV_J2K_WAVELET_9_7))->gain, 1.0f);
    // Three levels with R = 2: the running factor restarts at level 2.
    Subband* h = make(0, 0, 16, 16, 3, OV_J2K_WAVELET_9_7);
    Subband* hh2 = h->next->next->next->next;
    EXPECT_EQ(hh2->level, 2u);
    EXPECT_FLOAT_EQ(hh2->gain, K * K);
    EXPECT_FLOAT_EQ(ll_of(h)->gain, iK * iK * iK * iK);
    // RLCP merges the progression level into the reset level; full size disables it.
    cp.progression = OV_J2K_PROGRESSION_RLCP;
    cp.progression_level = 3;
    h = make(0, 0, 16, 16, 3, OV_J2K_WAVELET_9_7);
    EXPECT_FLOAT_EQ(h->next->next->next->next->gain, K * K * iK * iK);  // HH2 not reset
    EXPECT_FLOAT_EQ(ll_of(h)->gain, iK * iK);
    cp.full_size = 1;
    h = make(0, 0, 16, 16, 1, OV_J2K_WAVELET_9_7);
    EXPECT_FLOAT_EQ(ll_of(h)->gain, iK * iK);
}

TEST_F(ListFixture, FixedPointGainTableAndRows) {
    // The table's rows keep LL(l) = HL(l) * K^2 / 2 and HL(l) = LL(l-1) * 2^k.
    const double K2 = double(kLift97K) * double(kLift97K);
    for (int l = 1; l <= 32; ++l) {
        EXPECT_NEAR(scaling_factors_97[l][0], scaling_factors_97[l][1] * K2 / 2, 2e-6) << l;
        EXPECT_EQ(scaling_factors_97[l][1], scaling_factors_97[l][2]) << l;
        const double ratio = scaling_factors_97[l][1] / scaling_factors_97[l - 1][0];
        EXPECT_NEAR(std::log2(ratio), std::round(std::log2(ratio)), 1e-5) << l;
    }
    make(0, 0, 32, 32, 2, OV_J2K_WAVELET_9_7);
    Subband* a = fixed(2);
    EXPECT_EQ(a->next->gain, scaling_factors_97[1][3]);              // HH1
    EXPECT_EQ(a->next->next->next->gain, scaling_factors_97[1][1]);  // HL1
    EXPECT_EQ(ll_of(a)->gain, scaling_factors_97[2][0]);
    // Synthesis with R = 3 on two levels: rows l - 2 go below the table for
    // the unused finer levels and must not index it.
    cp.resolution_level = 3;
    Subband* s = fixed(3);
    for (Subband* b = s->next; b; b = b->next) EXPECT_EQ(b->gain, 1.0f);
    cp.resolution_level = 2;
    s = fixed(3);
    EXPECT_EQ(s->next->gain, 1.0f);                               // HH1: row 0
    EXPECT_EQ(ll_of(s)->gain, scaling_factors_97[1][0]);          // LL2: row 1
    EXPECT_EQ(s->next->next->next->next->gain, scaling_factors_97[1][3]);  // HH2: row 1
}

}  // namespace
