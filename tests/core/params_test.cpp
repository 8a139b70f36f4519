// Coding-parameter set-up from the output options, default level counts and release.
#include <vector>

#include "matrix.h"
#include "params.h"
#include "test_util.h"

namespace {

TEST(DefaultLevels, FollowTheSmallerExtent) {
    EXPECT_EQ(determine_xform_levels(5000, 300), 4u);
    EXPECT_EQ(determine_xform_levels(300, 5000), 4u);
    EXPECT_EQ(determine_xform_levels(100, 100), 3u);
    EXPECT_EQ(determine_xform_levels(64, 64), 3u);
    EXPECT_EQ(determine_xform_levels(4096, 4096), 8u);
    EXPECT_EQ(determine_xform_levels(1, 1), 3u);
    EXPECT_EQ(determine_xform_levels(UINT64_MAX, UINT64_MAX), 32u);
    EXPECT_EQ(determine_mct_xform_levels(8, 8), 1u);
    EXPECT_EQ(determine_mct_xform_levels(1024, 1024), 6u);
    EXPECT_EQ(determine_mct_xform_levels(3, 3), 1u);
}

struct ParamsFixture : CodecFixture {
    CodingParams cp{};
    ImageRecord* out = nullptr;
    ImageRecord* dec = nullptr;
    std::vector<uint8_t> depths;

    void SetUp() override {
        CodecFixture::SetUp();
        out = &h->output;
        dec = &h->decoded;
    }
    void TearDown() override {
        params_destroy(ctx, &cp);
        CodecFixture::TearDown();
    }
    void channels(uint32_t n, uint8_t depth, uint64_t dx = 1, uint64_t dy = 1) {
        ImageChannel* ch = ensure_channel_array(ctx, dec, n);
        dec->channels = n;
        depths.assign(n, depth);
        for (uint32_t c = 0; c < n; ++c) {
            ch[c].precision = depth;
            ch[c].x_subsampling = dx;
            ch[c].y_subsampling = dy;
        }
    }
    void init(int32_t tile, uint64_t h_ = 512, uint64_t w = 768, uint16_t fixed = 1) {
        params_init(ctx, &cp, tile, uint32_t(depths.size()), h_, w, depths.data(), dec, out, 1, 0, fixed, 1.0f);
    }
    // Pushes a 24-byte option frame.
    OptionFrame* push(OptionStackIndex s, int32_t tile, int32_t comp) {
        auto* f = new_stack_frame<OptionFrame>(ctx, tile, comp);
        push_generic_stack(&out->stacks[s], &f->header);
        return f;
    }
};

TEST_F(ParamsFixture, GeometryTilesAndDefaults) {
    channels(3, 8, 1, 1);
    out->tile_width = 256;
    out->tile_height = 200;
    out->tile_offset_x = 10;
    out->tile_offset_y = 0;
    init(-1);
    EXPECT_EQ(cp.image_width, 768u);
    EXPECT_EQ(cp.nominal_tile_width, 256u);
    EXPECT_EQ(cp.tile_width, 256u);
    EXPECT_EQ(cp.tiles_across, 3);  // ceil(758 / 256)
    EXPECT_EQ(cp.tiles_down, 3);    // ceil(512 / 200)
    EXPECT_EQ(cp.tile_count, 9);
    EXPECT_EQ(cp.component_count, 3);
    ASSERT_NE(cp.components, nullptr);
    const TileComponent& tc = cp.components[1];
    EXPECT_EQ(tc.depth, 8);
    EXPECT_EQ(tc.coded_depth, 8);
    EXPECT_EQ(tc.XRsiz, 1u);
    EXPECT_EQ(tc.levels, determine_xform_levels(200, 256));
    EXPECT_EQ(tc.wavelet, OV_J2K_WAVELET_9_7);
    EXPECT_EQ(tc.quant_style, uint32_t(OV_J2K_QUANT_EXPOUNDED));
    EXPECT_EQ(tc.xcb, 6);
    EXPECT_EQ(tc.ycb, 6);
    EXPECT_EQ(tc.guard_bits, 2);
    EXPECT_FLOAT_EQ(tc.binwidth_scale, 1.0f);
    EXPECT_EQ(cp.sop, 0);  // 0xFF reset values read as off
    EXPECT_EQ(cp.plt, 0u);
    EXPECT_EQ(cp.tlm, 0u);
    EXPECT_EQ(cp.predictor_offset, 1u);
    EXPECT_EQ(cp.fixed_point, 1);
    EXPECT_EQ(cp.coding_style_stack.tile, OV_J2K_STACK_SENTINEL);
    // No tile size: one tile of the whole image.
    out->tile_width = out->tile_height = 0;
    out->tile_offset_x = 0;
    init(-1);
    EXPECT_EQ(cp.tile_count, 1);
    EXPECT_EQ(cp.nominal_tile_height, 512u);
}

TEST_F(ParamsFixture, RefusedInputs) {
    channels(1, 8);
    EXPECT_EQ(status_of([&] { init(-1, 0, 10); }), uint32_t(OV_J2K_ERR_INTERNAL));
    EXPECT_EQ(status_of([&] { init(-1, 10, 0); }), uint32_t(OV_J2K_ERR_INTERNAL));
    // A wavelet multi-component collection of 0 components.
    out->mct_kind = OV_J2K_MCT_WAVELET;
    out->mct_group = 0;
    EXPECT_EQ(status_of([&] { init(-1); }), uint32_t(OV_J2K_ERR_INVALID_ARGUMENT));
}

TEST_F(ParamsFixture, WaveletAndQuantisationFrames) {
    channels(2, 8);
    push(STACK_QUANT, -1, -1)->payload.words[0] = OV_J2K_QUANT_EXPOUNDED;
    OptionFrame* w = push(STACK_WAVELET, -1, 0);
    w->payload.words[0] = OV_J2K_WAVELET_5_3;
    w->payload.words[1] = 5;
    push(STACK_QUANT, -1, 1)->payload.words[0] = OV_J2K_QUANT_NONE;
    OptionFrame* w1 = push(STACK_WAVELET, -1, 1);
    w1->payload.words[0] = OV_J2K_WAVELET_9_7;
    w1->payload.words[1] = -1;
    init(-1);
    // Reversible wavelet forces no quantisation even against the quantisation frame.
    EXPECT_EQ(cp.components[0].wavelet, OV_J2K_WAVELET_5_3);
    EXPECT_EQ(cp.components[0].quant_style, uint32_t(OV_J2K_QUANT_NONE));
    EXPECT_EQ(cp.components[0].levels, 5);
    // Irreversible wavelet turns "no quantisation" into expounded.
    EXPECT_EQ(cp.components[1].wavelet, OV_J2K_WAVELET_9_7);
    EXPECT_EQ(cp.components[1].quant_style, uint32_t(OV_J2K_QUANT_EXPOUNDED));
    EXPECT_EQ(cp.components[1].levels, determine_xform_levels(512, 768));
}

TEST_F(ParamsFixture, TileAndComponentFramesTakePrecedence) {
    channels(2, 8);
    OptionFrame* cb = push(STACK_CODEBLOCK_SIZE, 3, 1);
    cb->payload.words[0] = 5;  // width exponent first
    cb->payload.words[1] = 4;
    push(STACK_GUARD_BITS, -1, -1)->payload.words[0] = 3;
    push(STACK_BINWIDTH, 3, -1)->payload.f = 0.5f;
    OptionFrame* res = push(STACK_ERROR_RESILIENCE, 3, -1);
    res->payload.bytes[0] = 1;
    res->payload.bytes[2] = 1;
    push(STACK_CODING_2, -1, 0)->payload.words[0] = 1;
    push(STACK_TILE_DATA_TOC, 3, -1)->payload.words[0] = 1;
    init(3);
    EXPECT_EQ(cp.components[1].xcb, 5);
    EXPECT_EQ(cp.components[1].ycb, 4);
    EXPECT_EQ(cp.components[0].xcb, 6);
    EXPECT_EQ(cp.components[0].guard_bits, 3);
    EXPECT_FLOAT_EQ(cp.components[1].binwidth_scale, 0.5f);
    EXPECT_EQ(cp.sop, 1);
    EXPECT_EQ(cp.eph, 0);
    EXPECT_EQ(cp.components[0].segmentation_symbols, 1);
    EXPECT_EQ(cp.components[0].termall, 1);
    EXPECT_EQ(cp.components[1].termall, 0);
    EXPECT_EQ(cp.plt, 1u);
    init(2);  // another tile: the tile-3 frames do not apply
    EXPECT_EQ(cp.components[1].xcb, 6);
    EXPECT_FLOAT_EQ(cp.components[1].binwidth_scale, 1.0f);
    EXPECT_EQ(cp.sop, 0);
    EXPECT_EQ(cp.plt, 0u);
}

TEST_F(ParamsFixture, LayersEstimatesAndFixedPoint) {
    channels(3, 8);
    depths[2] = 16;
    out->layers = 300;
    init(-1);
    EXPECT_EQ(cp.layer_count, 300);
    ASSERT_NE(out->psnr_estimates, nullptr);
    EXPECT_EQ(cp.psnr_estimates, out->psnr_estimates);
    EXPECT_EQ(tracked_block_size(out->psnr_estimates), 300 * sizeof(float));
    EXPECT_EQ(tracked_block_size(out->mse_estimates), 3 * 300 * sizeof(double));
    EXPECT_EQ(cp.fixed_point, 0);  // a 16-bit component switches it off
    EXPECT_EQ(cp.components[2].depth, 16);
}

TEST_F(ParamsFixture, LaterCallsWithMoreLayersOrComponentsGrowTheArrays) {
    channels(1, 8);
    out->layers = 1;
    init(-1);
    out->psnr_estimates[0] = 42.0f;
    channels(4, 8);
    out->layers = 5;
    init(-1);
    EXPECT_GE(tracked_block_size(out->psnr_estimates), 5 * sizeof(float));
    EXPECT_GE(tracked_block_size(out->mse_estimates), 4 * 5 * sizeof(double));
    EXPECT_GE(tracked_block_size(cp.components), 4 * sizeof(TileComponent));
    EXPECT_EQ(out->psnr_estimates[0], 42.0f);
    EXPECT_EQ(out->psnr_estimates[4], 0.0f);
    EXPECT_EQ(cp.components[3].depth, 8);
}

TEST_F(ParamsFixture, WaveletMultiComponentCollections) {
    channels(10, 8);
    out->mct_kind = OV_J2K_MCT_WAVELET;
    out->mct_group = 4;
    out->mct_levels = -1;
    init(-1);
    EXPECT_EQ(cp.mct_group_size, 4u);
    ASSERT_EQ(cp.mct_group_count, 3);
    EXPECT_EQ(cp.mct_levels[0], determine_mct_xform_levels(4, 4));
    EXPECT_EQ(cp.mct_levels[2], determine_mct_xform_levels(2, 2));
    out->mct_group = -1;
    out->mct_levels = 2;
    CodingParams other{};
    params_init(ctx, &other, -1, 10, 64, 64, depths.data(), dec, out, 0, 0, 0, 1.0f);
    EXPECT_EQ(other.mct_group_size, 10u);
    EXPECT_EQ(other.mct_group_count, 1);
    EXPECT_EQ(other.mct_levels[0], 2);
    params_destroy(ctx, &other);
}

TEST_F(ParamsFixture, SubsamplingAndRegistration) {
    channels(2, 8, 2, 0);
    uint16_t reg[4] = {1, 2, 3, 4};
    out->registration = reg;
    out->registration_count = 2;
    init(0);
    EXPECT_EQ(cp.components[1].XRsiz, 2u);
    EXPECT_EQ(cp.components[1].YRsiz, 1u);  // 0 means 1
    EXPECT_EQ(cp.components[1].Xcrg, 3);
    EXPECT_EQ(cp.components[1].Ycrg, 4);
    // Components past the pairs given (the input had fewer channels) get none.
    out->registration_count = 1;
    init(0);
    EXPECT_EQ(cp.components[0].Xcrg, 1);
    EXPECT_EQ(cp.components[1].Xcrg, 0);
    EXPECT_EQ(cp.components[1].Ycrg, 0);
    out->registration = nullptr;
    out->registration_count = 0;
}

TEST_F(ParamsFixture, DestroyReleasesWhatTheRecordOwns) {
    channels(2, 8);
    init(-1);  // estimates go to the output record and stay there
    const size_t before = tracked_count(ctx);
    init(0);
    for (uint32_t c = 0; c < 2; ++c) {
        TileComponent& tc = cp.components[c];
        tc.width = tc.height = 16;
        tc.samples = Alloc2DInternal(ctx, 16, 16, 4, 1);
        tc.subbands = make_subband_list(ctx, &cp, c);
        tc.PPx = tracked_new_array<uint8_t>(ctx, 16);
        tc.PPy = tracked_new_array<uint8_t>(ctx, 16);
        tc.pp_owned = 1;
        tc.output_rows = tracked_new_array<uint8_t*>(ctx, 4);
        for (uint32_t r = 0; r <= tc.levels; ++r) tc.PPx[r] = tc.PPy[r] = 15;
    }
    cp.tile_width = cp.tile_height = 16;
    setup_code_blocks(ctx, &cp, 0);
    cp.component_skip = tracked_new_array<uint8_t>(ctx, 2);
    params_cleanup(ctx, &cp);
    EXPECT_EQ(cp.components[0].samples, nullptr);
    EXPECT_EQ(cp.components[0].subbands, nullptr);
    params_destroy(ctx, &cp);
    EXPECT_EQ(cp.components, nullptr);
    EXPECT_EQ(tracked_count(ctx), before - 1);  // the component array went too
    // Destroying twice is harmless.
    params_destroy(ctx, &cp);
}

TEST_F(ParamsFixture, DecoderLinkedPrecinctExponentsAreNotFreed) {
    channels(1, 8);
    init(-1);
    uint8_t linked[33] = {};
    cp.components[0].PPx = linked;
    cp.components[0].PPy = linked;
    params_destroy(ctx, &cp);  // would fail with a bad-block status if it freed them
    EXPECT_EQ(cp.components, nullptr);
}

}  // namespace
