// Encoder option setters: statuses, the records and stacks they fill, and what the
// coding-parameter set-up makes of them; the layer targets, slopes and PSNR estimates.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "img_util.h"
#include "j2k_options.h"
#include "params.h"
#include "test_util.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct EncoderOptionsTest : CodecFixture {
    ImageRecord* out() { return &h->output; }
    // A raw input of `channels` 8-bit channels (no samples) so the index checks have a size.
    void describe_input(uint64_t rows, uint64_t cols, uint64_t channels) {
        ASSERT_EQ(ov_j2k_set_input_raw_information(h, rows, cols, channels, int32_t(8 * channels), 0), OV_J2K_OK);
    }
    template <class T = OptionFrame>
    const T* frame(OptionStackIndex s, int32_t tile, int32_t comp) {
        return reinterpret_cast<const T*>(select_stack_frame(out()->stacks[s].next, tile, comp));
    }
    size_t frames(OptionStackIndex s) {
        size_t n = 0;
        for (StackFrame* f = out()->stacks[s].next; f; f = f->next) ++n;
        return n;
    }
};

// Every setter answers its bad values, bounds and indexes with 203 and stores nothing.
TEST_F(EncoderOptionsTest, SetterStatusTable) {
    describe_input(8, 8, 3);
    struct Case {
        const char* what;
        std::function<OvJ2kStatus(CodecHandle*)> call;
        OvJ2kStatus want;
    };
    const unsigned char text[] = "note";
    static std::vector<unsigned char> big(65532, 'x');
    const std::vector<Case> cases = {
        {"ratio 0 passes", [](CodecHandle* c) { return ov_j2k_set_output_j2k_ratio(c, 0.0f); }, 0},
        {"ratio < 0", [](CodecHandle* c) { return ov_j2k_set_output_j2k_ratio(c, -1.0f); }, 203},
        {"ratio NaN", [](CodecHandle* c) { return ov_j2k_set_output_j2k_ratio(c, kNaN); }, 203},
        {"bitrate < 0", [](CodecHandle* c) { return ov_j2k_set_output_j2k_bitrate(c, -0.5f); }, 203},
        {"bitrate inf", [](CodecHandle* c) { return ov_j2k_set_output_j2k_bitrate(c, kInf); }, 203},
        {"psnr < 0", [](CodecHandle* c) { return ov_j2k_set_output_j2k_psnr(c, -3.0f); }, 203},
        {"filesize 0", [](CodecHandle* c) { return ov_j2k_set_output_j2k_filesize(c, 0); }, 0},
        {"layer ratio layer -1", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_ratio(c, -1, 10.0f); }, 203},
        {"layer ratio 65534", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_ratio(c, 65534, 10.0f); }, 0},
        {"layer ratio 65535", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_ratio(c, 65535, 10.0f); }, 203},
        {"layer ratio 0x7FFFFFFF", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_ratio(c, 0x7FFFFFFF, 1.0f); }, 203},
        {"layer ratio tile -2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_ratio_ex(c, -2, 0, 1.0f); }, 203},
        {"layer bitrate < 0", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_bitrate(c, 0, -1.0f); }, 203},
        {"layer bitrate 70000", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_bitrate(c, 70000, 1.0f); }, 203},
        {"layer size 0 bytes", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_size(c, 0, 0); }, 203},
        {"layer size layer -1", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_size(c, -1, 100); }, 203},
        {"layer size 65535", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_size_ex(c, 3, 65535, 100); }, 203},
        {"layer psnr NaN", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_psnr(c, 0, kNaN); }, 203},
        {"slope layer -1", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_rd_slope(c, -1, 2.0f); }, 0},
        {"slope layer -2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_rd_slope(c, -2, 2.0f); }, 203},
        {"slope layer 65535", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layer_rd_slope_ex(c, 0, 65535, 2.0f); }, 203},
        {"slope any layer", [](CodecHandle* c) { return ov_j2k_set_output_j2k_rd_slope(c, 5.0f); }, 0},
        {"layers 0", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layers(c, 0); }, 203},
        {"layers 65536", [](CodecHandle* c) { return ov_j2k_set_output_j2k_layers(c, 65536); }, 203},
        {"xform wavelet 2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_xform(c, 2, 3); }, 203},
        {"xform wavelet -1", [](CodecHandle* c) { return ov_j2k_set_output_j2k_xform(c, -1, 3); }, 203},
        {"xform levels -2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_xform(c, 1, -2); }, 203},
        {"xform levels 33", [](CodecHandle* c) { return ov_j2k_set_output_j2k_xform(c, 1, 33); }, 203},
        {"xform component -2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_xform_ex(c, 0, -2, 1, 3); }, 203},
        {"xform tile 0x10001", [](CodecHandle* c) { return ov_j2k_set_output_j2k_xform_ex(c, 0x10001, 0, 1, 3); }, 203},
        {"mct mode 2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_wavelet_mct(c, 2, 1, 4); }, 203},
        {"mct levels 33", [](CodecHandle* c) { return ov_j2k_set_output_j2k_wavelet_mct(c, 0, 33, 4); }, 203},
        {"mct collection -2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_wavelet_mct(c, 0, 1, -2); }, 203},
        {"mct collection 0", [](CodecHandle* c) { return ov_j2k_set_output_j2k_wavelet_mct(c, 0, 1, 0); }, 203},
        {"quantization 3", [](CodecHandle* c) { return ov_j2k_set_output_j2k_channel_quantization(c, 0, 3); }, 203},
        {"quantization -1", [](CodecHandle* c) { return ov_j2k_set_output_j2k_quantization_ex(c, 0, 0, -1); }, 203},
        {"quant options 0x11", [](CodecHandle* c) { return ov_j2k_set_output_j2k_quant_options(c, 0x11); }, 203},
        {"quant options 0x18", [](CodecHandle* c) { return ov_j2k_set_output_j2k_quant_options(c, 0x18); }, 203},
        {"binwidth 0", [](CodecHandle* c) { return ov_j2k_set_output_j2k_quantization_binwidth_scale(c, 0.0f); }, 203},
        {"binwidth NaN", [](CodecHandle* c) { return ov_j2k_set_output_j2k_quantization_binwidth_scale(c, kNaN); }, 203},
        {"guard bits 8", [](CodecHandle* c) { return ov_j2k_set_output_j2k_guard_bits(c, 8); }, 203},
        {"guard bits -1", [](CodecHandle* c) { return ov_j2k_set_output_j2k_guard_bits(c, -1); }, 203},
        {"guard bits 0", [](CodecHandle* c) { return ov_j2k_set_output_j2k_guard_bits_ex(c, 1, 2, 0); }, 0},
        {"progression -2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_progression_order(c, -2); }, 203},
        {"progression 5", [](CodecHandle* c) { return ov_j2k_set_output_j2k_progression_order(c, 5); }, 203},
        {"codeblock (2, 10)", [](CodecHandle* c) { return ov_j2k_set_output_j2k_codeblock_size(c, 2, 10); }, 0},
        {"codeblock (10, 2)", [](CodecHandle* c) { return ov_j2k_set_output_j2k_codeblock_size(c, 10, 2); }, 0},
        {"codeblock (6, 7)", [](CodecHandle* c) { return ov_j2k_set_output_j2k_codeblock_size(c, 6, 7); }, 203},
        {"codeblock (1, 6)", [](CodecHandle* c) { return ov_j2k_set_output_j2k_codeblock_size(c, 1, 6); }, 203},
        {"codeblock (6, 11)", [](CodecHandle* c) { return ov_j2k_set_output_j2k_codeblock_size(c, 6, 11); }, 203},
        {"precinct component -3", [](CodecHandle* c) { return ov_j2k_set_output_j2k_channel_precinct_size(c, -3, 0, 15, 15); }, 203},
        {"resilience tile -2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_error_resilience_ex(c, -2, 0, 1, 1, 1); }, 203},
        {"coding option 0", [](CodecHandle* c) { return ov_j2k_set_output_j2k_arithmetic_coding_option(c, 0, 1); }, 203},
        {"coding option 5", [](CodecHandle* c) { return ov_j2k_set_output_j2k_arithmetic_coding_option(c, 5, 1); }, 203},
        {"coding option 6", [](CodecHandle* c) { return ov_j2k_set_output_j2k_arithmetic_coding_option(c, 6, 1); }, 203},
        {"coding option -3", [](CodecHandle* c) { return ov_j2k_set_output_j2k_arithmetic_coding_option(c, -3, 1); }, 203},
        {"coding value 2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_arithmetic_coding_option(c, 2, 2); }, 203},
        {"coding value -1", [](CodecHandle* c) { return ov_j2k_set_output_j2k_arithmetic_coding_option(c, 2, -1); }, 203},
        {"coding style 2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_coding_style(c, 2); }, 203},
        {"data toc tile -2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_tile_data_toc_ex(c, -2, 1); }, 203},
        {"tile parts 5", [](CodecHandle* c) { return ov_j2k_set_output_j2k_tile_partition_depth(c, 5); }, 203},
        {"tile parts -1", [](CodecHandle* c) { return ov_j2k_set_output_j2k_tile_partition_depth(c, -1); }, 203},
        {"comment null", [](CodecHandle* c) { return ov_j2k_set_output_j2k_add_comment(c, nullptr, 1, 4, -1); }, 203},
        {"comment empty", [&](CodecHandle* c) { return ov_j2k_set_output_j2k_add_comment(c, text, 1, 0, -1); }, 203},
        {"comment registration 2", [&](CodecHandle* c) { return ov_j2k_set_output_j2k_add_comment(c, text, 2, 4, -1); }, 203},
        {"comment 65532 bytes", [](CodecHandle* c) { return ov_j2k_set_output_j2k_add_comment(c, big.data(), 0, big.size(), -1); }, 203},
        {"comment tile -2", [&](CodecHandle* c) { return ov_j2k_set_output_j2k_add_comment(c, text, 1, 4, -2); }, 203},
        {"comment tile 65535", [&](CodecHandle* c) { return ov_j2k_set_output_j2k_add_comment(c, text, 1, 4, 65535); }, 203},
        {"registration channel 3", [](CodecHandle* c) { return ov_j2k_set_output_j2k_component_registration(c, 3, 1, 1); }, 203},
        {"registration 0x10003", [](CodecHandle* c) { return ov_j2k_set_output_j2k_component_registration(c, 0x10003, 1, 1); }, 203},
        {"weight tile -2", [](CodecHandle* c) { return ov_j2k_set_output_j2k_transform_weight(c, -2, 0, 1, -1, 1.0f); }, 203},
        {"weight NaN", [](CodecHandle* c) { return ov_j2k_set_output_j2k_transform_weight(c, 0, 0, 1, -1, kNaN); }, 203},
        {"tolerance", [](CodecHandle* c) { return ov_j2k_set_output_j2k_tolerance(c); }, 0},
        {"lambda", [](CodecHandle* c) { return ov_j2k_set_output_j2k_lambda(c); }, 0},
    };
    for (const Case& c : cases) {
        const bool fails = c.want != 0;
        const size_t before = fails ? tracked_count(ctx) : 0;
        const int32_t layers = out()->layers;
        EXPECT_EQ(c.call(h), c.want) << c.what;
        if (fails) {
            EXPECT_EQ(tracked_count(ctx), before) << c.what << ": stored something";
            EXPECT_EQ(out()->layers, layers) << c.what;
        }
    }
    EXPECT_EQ(out()->mct_kind, 0) << "a refused transform setting left it switched on";
    EXPECT_EQ(out()->comment_count, 0);
    // Every one of them checks the object first.
    EXPECT_EQ(ov_j2k_set_output_j2k_quant_options(nullptr, 0), OV_J2K_ERR_INVALID_HANDLE);
    EXPECT_EQ(ov_j2k_set_output_j2k_layer_ratio(nullptr, 0, 1.0f), OV_J2K_ERR_INVALID_HANDLE);
}

TEST_F(EncoderOptionsTest, LayerTargetsAndTheLayerCount) {
    // A target for layer 4 on a fresh object makes five layers, the new slopes unset.
    ASSERT_EQ(ov_j2k_set_output_j2k_layer_ratio(h, 4, 20.0f), OV_J2K_OK);
    ASSERT_EQ(out()->layers, 5);
    for (int l = 0; l < 5; ++l) EXPECT_EQ(out()->layer_slopes[l], OV_J2K_RD_SLOPE_AUTO);
    const LayerTarget* t = find_layer_target(out(), -1, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, uint32_t(OV_J2K_TARGET_RATIO));
    EXPECT_EQ(t->value.f, 20.0f);
    EXPECT_EQ(t->value.bytes >> 32, 0u) << "the float sits alone in the low half";

    // The same layer and tile again: one node, the new kind and value.
    ASSERT_EQ(ov_j2k_set_output_j2k_layer_size(h, 4, 123456789012ull), OV_J2K_OK);
    size_t nodes = 0;
    for (LayerTarget* n = out()->layer_targets; n; n = n->next) ++nodes;
    EXPECT_EQ(nodes, 1u);
    EXPECT_EQ(find_layer_target(out(), -1, 4)->kind, uint32_t(OV_J2K_TARGET_SIZE));
    EXPECT_EQ(find_layer_target(out(), -1, 4)->value.bytes, 123456789012ull);

    // Per tile, the last layer, and the four kinds.
    ASSERT_EQ(ov_j2k_set_output_j2k_layer_bitrate_ex(h, 2, 1, 0.5f), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_layer_psnr_ex(h, 2, 2, 38.0f), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_psnr(h, 40.0f), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_filesize(h, 5000), OV_J2K_OK);  // replaces the PSNR of the last layer
    EXPECT_EQ(find_layer_target(out(), 2, 1)->kind, uint32_t(OV_J2K_TARGET_BITRATE));
    EXPECT_EQ(find_layer_target(out(), 2, 2)->value.f, 38.0f);
    EXPECT_EQ(find_layer_target(out(), -1, -1)->kind, uint32_t(OV_J2K_TARGET_SIZE));
    EXPECT_EQ(find_layer_target(out(), -1, -1)->value.bytes, 5000u);
    EXPECT_EQ(out()->layers, 5);  // the last layer never grows the count
    EXPECT_EQ(out()->layer_targets->layer, uint32_t(-1)) << "new nodes go in front";
    EXPECT_EQ(out()->layer_targets->next->layer, 2u);

    // Slopes: set, read back, grow; the layer count setter shrinks the array.
    ASSERT_EQ(ov_j2k_set_output_j2k_layer_rd_slope(h, 7, 12.5f), OV_J2K_OK);
    EXPECT_EQ(out()->layers, 8);
    float s = 0;
    ASSERT_EQ(ov_j2k_get_output_j2k_layer_rd_slope(h, 7, &s), OV_J2K_OK);
    EXPECT_EQ(s, 12.5f);
    ASSERT_EQ(ov_j2k_get_output_j2k_layer_rd_slope(h, 6, &s), OV_J2K_OK);
    EXPECT_EQ(s, OV_J2K_RD_SLOPE_AUTO);
    ASSERT_EQ(ov_j2k_set_output_j2k_layers(h, 3), OV_J2K_OK);
    EXPECT_EQ(out()->layers, 3);
    EXPECT_EQ(tracked_block_size(out()->layer_slopes), 3 * sizeof(float));
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_rd_slope(h, 3, &s), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_rd_slope(h, -1, &s), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_rd_slope(h, 0, nullptr), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_output_j2k_layers(h, 65535), OV_J2K_OK);
    EXPECT_EQ(out()->layer_slopes[65534], OV_J2K_RD_SLOPE_AUTO);
    ASSERT_EQ(ov_j2k_get_output_j2k_layer_rd_slope(h, 1, &s), OV_J2K_OK);
    EXPECT_EQ(s, OV_J2K_RD_SLOPE_AUTO);

    // The output reset restores one layer and releases the list.
    ASSERT_EQ(ov_j2k_output_reset_options(h), OV_J2K_OK);
    EXPECT_EQ(out()->layers, 1);
    EXPECT_EQ(out()->layer_targets, nullptr);
}

TEST_F(EncoderOptionsTest, HeaderOptionTakesTheLowBytes) {
    ASSERT_EQ(ov_j2k_set_output_j2k_header_option(h, 256, 0), OV_J2K_OK);
    EXPECT_EQ(out()->header_option, uint32_t(OV_J2K_HEADER_OMIT_MAIN | OV_J2K_HEADER_OMIT_EOC));
    ASSERT_EQ(ov_j2k_set_output_j2k_header_option(h, 1, 0x102), OV_J2K_OK);
    EXPECT_EQ(out()->header_option, 0u);
    ASSERT_EQ(ov_j2k_set_output_j2k_header_option(h, 1, 0), OV_J2K_OK);
    EXPECT_EQ(out()->header_option, uint32_t(OV_J2K_HEADER_OMIT_EOC));
}

// The scalar options and the stack frames, as the setters leave them.
TEST_F(EncoderOptionsTest, RecordFieldsAndFrames) {
    describe_input(16, 16, 3);
    ASSERT_EQ(ov_j2k_set_output_j2k_progression_order(h, OV_J2K_PROGRESSION_PCRL), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 640, 480), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_offset(h, 3, 4), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_image_offset(h, 5, 6), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_toc(h), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_partition_depth(h, 4), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_wavelet_mct(h, 1, 2, 8), OV_J2K_OK);
    EXPECT_EQ(out()->progression, OV_J2K_PROGRESSION_PCRL);
    EXPECT_EQ(out()->tile_width, 640u);
    EXPECT_EQ(out()->tile_height, 480u);
    EXPECT_EQ(out()->tile_offset_x, 3u);
    EXPECT_EQ(out()->tile_offset_y, 4u);
    EXPECT_EQ(out()->image_offset_x, 5u);
    EXPECT_EQ(out()->image_offset_y, 6u);
    EXPECT_EQ(out()->tlm, 1);
    EXPECT_EQ(out()->tile_part_depth, 4);
    EXPECT_EQ(out()->mct_kind, OV_J2K_MCT_WAVELET);
    EXPECT_EQ(out()->mct_levels, 2);
    EXPECT_EQ(out()->mct_group, 8);

    ASSERT_EQ(ov_j2k_set_output_j2k_xform_ex(h, 2, 1, OV_J2K_WAVELET_5_3, 5), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_codeblock_size_ex(h, -1, 0, 4, 7), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_error_resilience(h, 1, 0, 7), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_quantization_binwidth_scale_ex(h, 1, -1, 0.75f), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_coding_predictor_offset_ex(h, 3, 2), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_coding_predictor_offset(h, 0x7FFFFFFF), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_data_toc_ex(h, 1, 0x301), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_data_toc(h), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_arithmetic_coding_option(h, OV_J2K_CODING_TERMALL, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_coding_style(h, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_arithmetic_coding_option_ex(h, 0, 2, OV_J2K_CODING_VERTICALLY_CAUSAL, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_arithmetic_coding_option_ex(h, 0, 2, OV_J2K_CODING_PREDICTABLE_TERMINATION, 0),
              OV_J2K_OK);

    const OptionFrame* f = frame(STACK_WAVELET, 2, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->payload.words[0], OV_J2K_WAVELET_5_3);
    EXPECT_EQ(f->payload.words[1], 5);
    EXPECT_EQ(frame(STACK_WAVELET, 2, 0), nullptr);
    f = frame(STACK_CODEBLOCK_SIZE, 9, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->payload.words[0], 7) << "width exponent first";
    EXPECT_EQ(f->payload.words[1], 4);
    f = frame(STACK_ERROR_RESILIENCE, 0, 0);
    EXPECT_EQ(f->payload.bytes[0], 1);
    EXPECT_EQ(f->payload.bytes[1], 0);
    EXPECT_EQ(f->payload.bytes[2], 7);
    EXPECT_EQ(frame(STACK_BINWIDTH, 1, 2)->payload.f, 0.75f);
    EXPECT_EQ(frame(STACK_BINWIDTH, 0, 2), nullptr);
    EXPECT_EQ(frame(STACK_PREDICTOR_OFFSET, 3, -1)->payload.words[0], 3) << "offset + 1";
    EXPECT_EQ(uint32_t(frame(STACK_PREDICTOR_OFFSET, 4, -1)->payload.words[0]), 0x80000000u);
    EXPECT_EQ(frame(STACK_TILE_DATA_TOC, 1, -1)->payload.words[0], 1) << "low byte of 0x301";
    EXPECT_EQ(frame(STACK_TILE_DATA_TOC, 2, -1)->payload.words[0], 1);
    EXPECT_EQ(frame(STACK_CODING_2, 5, 5)->payload.words[0], 1);
    EXPECT_EQ(frame(STACK_CODING_1, 5, 5)->payload.words[0], 1);
    EXPECT_EQ(frame(STACK_CODING_4, 0, 2)->payload.words[0], 1);
    EXPECT_EQ(frame(STACK_CODING_4, 0, 1), nullptr);
    EXPECT_EQ(frame(STACK_CODING_3, 0, 2)->payload.words[0], 0);

    // quant options: code mod 16 of 2..5 is expounded, 6..7 derived, for every tile and component.
    ASSERT_EQ(ov_j2k_set_output_j2k_quant_options(h, 0x13), OV_J2K_OK);
    EXPECT_EQ(frame(STACK_QUANT, 7, 7)->payload.words[0], OV_J2K_QUANT_EXPOUNDED);
    ASSERT_EQ(ov_j2k_set_output_j2k_quant_options(h, 0x17), OV_J2K_OK);
    EXPECT_EQ(frame(STACK_QUANT, 7, 7)->payload.words[0], OV_J2K_QUANT_DERIVED);
    ASSERT_EQ(ov_j2k_set_output_j2k_quantization_ex(h, 3, 1, OV_J2K_QUANT_NONE), OV_J2K_OK);
    EXPECT_EQ(frame(STACK_QUANT, 3, 1)->payload.words[0], OV_J2K_QUANT_NONE);
    EXPECT_EQ(frame(STACK_QUANT, 3, 0)->payload.words[0], OV_J2K_QUANT_DERIVED);
    EXPECT_EQ(frame(STACK_QUANT, 2, 1)->payload.words[0], OV_J2K_QUANT_DERIVED);

    // Colour transform: a tile frame, and the JPEG reader keeps YCbCr while it is off.
    ASSERT_EQ(ov_j2k_set_output_j2k_color_xform_ex(h, 4, 0), OV_J2K_OK);
    EXPECT_EQ(h->input.keep_ycc, 1);
    EXPECT_EQ(frame(STACK_COLOR_XFORM, 4, -1)->payload.words[0], 0);
    ASSERT_EQ(ov_j2k_set_output_j2k_color_xform(h, 1), OV_J2K_OK);
    EXPECT_EQ(h->input.keep_ycc, 0);

    // Precinct sizes in call order; weights as 32-byte frames for every component.
    ASSERT_EQ(ov_j2k_set_output_j2k_precinct_size_ex(h, 1, 2, 3, 4, 5), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_channel_precinct_size(h, 0, 1, 7, 8), OV_J2K_OK);
    const PrecinctSizeRecord* p = out()->precinct_head;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tile, 1);
    EXPECT_EQ(p->component, 2);
    EXPECT_EQ(p->resolution, 3u);
    EXPECT_EQ(p->ppy, 4u);
    EXPECT_EQ(p->ppx, 5u);
    ASSERT_EQ(p->next, out()->precinct_tail);
    EXPECT_EQ(p->next->tile, -1);
    EXPECT_EQ(p->next->ppx, 8u);
    ASSERT_EQ(ov_j2k_set_output_j2k_transform_weight(h, 2, 5, 3, OV_J2K_BAND_HL, 1.5f), OV_J2K_OK);
    const auto* w = frame<TransformWeightRecord>(STACK_TRANSFORM_WEIGHTS, 2, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->header.component, -1);
    EXPECT_EQ(w->level, 3u);
    EXPECT_EQ(w->orientation, uint32_t(OV_J2K_BAND_HL));
    EXPECT_EQ(w->weight, 1.5f);
    EXPECT_EQ(tracked_block_size(w), 32u);

    // Everything goes with the output reset.
    ASSERT_EQ(ov_j2k_output_reset_options(h), OV_J2K_OK);
    for (int s = 0; s < STACK_COUNT; ++s) EXPECT_EQ(frames(OptionStackIndex(s)), 0u);
    EXPECT_EQ(out()->precinct_head, nullptr);
    EXPECT_EQ(out()->tile_part_depth, 0);
}

// What the coding-parameter set-up reads from what the setters stored, per tile and component.
TEST_F(EncoderOptionsTest, SetUpResolvesTheOptions) {
    describe_input(64, 64, 3);
    ASSERT_EQ(ov_j2k_set_output_j2k_xform(h, OV_J2K_WAVELET_9_7, 4), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_xform_ex(h, 3, 1, OV_J2K_WAVELET_5_3, 2), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_guard_bits(h, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_guard_bits_ex(h, 3, 2, 5), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_codeblock_size(h, 5, 4), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_error_resilience_ex(h, 3, -1, 1, 1, 0), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_error_resilience_ex(h, 3, 0, 0, 0, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_arithmetic_coding_option_ex(h, 3, 2, OV_J2K_CODING_TERMALL, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_quantization_binwidth_scale_ex(h, 3, 0, 2.0f), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_coding_predictor_offset_ex(h, 3, 4), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_tile_data_toc_ex(h, 3, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_color_xform_ex(h, 3, 0), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_component_registration(h, 2, 7, 9), OV_J2K_OK);

    std::vector<uint8_t> depths(3, 8);
    for (int32_t tile : {0, 3}) {
        CodingParams cp{};
        params_init(ctx, &cp, tile, 3, 64, 64, depths.data(), &h->decoded, out(), 1, 0, 0, 1.0f);
        const TileComponent* c = cp.components;
        const bool t3 = tile == 3;
        EXPECT_EQ(c[0].wavelet, OV_J2K_WAVELET_9_7);
        EXPECT_EQ(c[0].levels, 4);
        EXPECT_EQ(c[1].wavelet, t3 ? OV_J2K_WAVELET_5_3 : OV_J2K_WAVELET_9_7);
        EXPECT_EQ(c[1].levels, t3 ? 2 : 4);
        EXPECT_EQ(c[1].quant_style, uint32_t(t3 ? OV_J2K_QUANT_NONE : OV_J2K_QUANT_EXPOUNDED));
        EXPECT_EQ(c[2].guard_bits, t3 ? 5 : 1);
        EXPECT_EQ(c[0].guard_bits, 1);
        EXPECT_EQ(c[1].xcb, 4);
        EXPECT_EQ(c[1].ycb, 5);
        EXPECT_EQ(cp.sop, t3 ? 1 : 0);
        EXPECT_EQ(cp.eph, t3 ? 1 : 0);
        EXPECT_EQ(c[0].segmentation_symbols, t3 ? 1 : 0);
        EXPECT_EQ(c[1].segmentation_symbols, 0);
        EXPECT_EQ(c[2].termall, t3 ? 1 : 0);
        EXPECT_EQ(c[0].termall, 0);
        EXPECT_EQ(c[0].binwidth_scale, t3 ? 2.0f : 1.0f);
        EXPECT_EQ(cp.predictor_offset, t3 ? 5u : 1u);
        EXPECT_EQ(cp.plt, t3 ? 1u : 0u);
        EXPECT_EQ(cp.component_transform, t3 ? 0 : 1);
        EXPECT_EQ(c[2].Xcrg, 7);
        EXPECT_EQ(c[2].Ycrg, 9);
        EXPECT_EQ(c[1].Xcrg, 0);
        params_destroy(ctx, &cp);
    }
}

TEST_F(EncoderOptionsTest, CommentsRegistrationAndClearing) {
    describe_input(4, 4, 2);
    const unsigned char a[] = "main header", b[] = {0, 1, 2};
    static std::vector<unsigned char> longest(65531, 'y');
    ASSERT_EQ(ov_j2k_set_output_j2k_add_comment(h, a, OV_J2K_COMMENT_LATIN, 11, -1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_add_comment(h, b, OV_J2K_COMMENT_BINARY, 3, 7), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_add_comment(h, longest.data(), 0, longest.size(), 65534), OV_J2K_OK);
    ASSERT_EQ(out()->comment_count, 3);
    const CommentRecord* c = out()->comments;
    EXPECT_EQ(c[0].placement, -1);
    EXPECT_EQ(c[0].registration, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c[0].data), c[0].length), "main header");
    EXPECT_NE(c[0].data, a) << "a copy is kept";
    EXPECT_EQ(c[1].placement, 7) << "the tile whose header takes it";
    EXPECT_EQ(c[1].length, 3u);
    EXPECT_EQ(c[2].length, 65531u);
    EXPECT_EQ(c[2].placement, 65534);
    ASSERT_EQ(ov_j2k_set_output_j2k_clear_comments(h), OV_J2K_OK);
    EXPECT_EQ(out()->comment_count, 0);
    EXPECT_EQ(out()->comments, nullptr);
    EXPECT_EQ(out()->comments_cleared, 1);
    ASSERT_EQ(ov_j2k_output_reset_options(h), OV_J2K_OK);
    EXPECT_EQ(out()->comments_cleared, 0);
    ASSERT_EQ(ov_j2k_set_output_j2k_clear_comments(h), OV_J2K_OK);
    EXPECT_EQ(out()->comments_cleared, 1) << "set even with no comments";

    // Registration: one pair per input channel, made zero-filled when first needed.
    ASSERT_EQ(ov_j2k_set_output_j2k_component_registration(h, 1, 3, 4), OV_J2K_OK);
    ASSERT_EQ(out()->registration_count, 2u);
    EXPECT_EQ(out()->registration[0], 0);
    EXPECT_EQ(out()->registration[2], 3);
    EXPECT_EQ(out()->registration[3], 4);
    ASSERT_EQ(ov_j2k_set_output_j2k_component_registration(h, 0x10000, 5, 6), OV_J2K_OK);  // low 16 bits: 0
    EXPECT_EQ(out()->registration[0], 5);
    EXPECT_EQ(out()->registration[2], 3);
}

// Options belong to the output record: a new input clears them, so they follow the input.
TEST_F(EncoderOptionsTest, OrderOfCalls) {
    // Registration needs the input's channel count.
    EXPECT_EQ(ov_j2k_set_output_j2k_component_registration(h, 0, 1, 1), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_output_j2k_layer_ratio(h, 2, 10.0f), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_guard_bits(h, 4), OV_J2K_OK);
    const unsigned char text[] = "x";
    ASSERT_EQ(ov_j2k_set_output_j2k_add_comment(h, text, 1, 1, -1), OV_J2K_OK);
    describe_input(4, 4, 2);
    EXPECT_EQ(out()->layer_targets, nullptr);
    EXPECT_EQ(out()->layers, 1);
    EXPECT_EQ(frames(STACK_GUARD_BITS), 0u);
    EXPECT_EQ(out()->comment_count, 0);
    ASSERT_EQ(ov_j2k_set_output_j2k_component_registration(h, 1, 1, 1), OV_J2K_OK);
    describe_input(4, 4, 3);
    EXPECT_EQ(out()->registration, nullptr);
    EXPECT_EQ(out()->registration_count, 0u);
    // The image offset is the one option the resets keep.
    ASSERT_EQ(ov_j2k_set_output_j2k_image_offset(h, 9, 8), OV_J2K_OK);
    describe_input(4, 4, 1);
    EXPECT_EQ(out()->image_offset_x, 9u);
}

// A decoded image and the estimate arrays an encode of `layers` layers leaves behind.
struct EstimateTest : EncoderOptionsTest {
    static constexpr uint64_t kRows = 4, kCols = 4;
    void encoded(uint32_t layers, const std::vector<double>& mse) {
        // Two 8-bit channels: ranges 200 and 100.
        std::vector<unsigned char> px(2 * kRows * kCols, 10);
        px[0] = 210;
        px[kRows * kCols] = 0;
        px[kRows * kCols + 1] = 100;
        ASSERT_EQ(ov_j2k_set_input_image_raw(h, px.data(), kRows, kCols, 2, 16, 0), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_j2k_layers(h, int32_t(layers)), OV_J2K_OK);
        CodingParams cp{};
        params_init(ctx, &cp, -1, 2, kRows, kCols, nullptr, &h->decoded, out(), 0, 0, 0, 1.0f);
        ASSERT_EQ(mse.size(), 2u * layers);
        for (size_t i = 0; i < mse.size(); ++i) out()->mse_estimates[i] = mse[i];
        params_destroy(ctx, &cp);
    }
    static double psnr_of(double e0, double e1) {
        return -20.0 * std::log10(std::sqrt(e0) / 200.0) / 2 - 20.0 * std::log10(std::sqrt(e1) / 100.0) / 2;
    }
};

TEST_F(EstimateTest, FromTheMeanSquaredErrors) {
    float p = 0;
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 0, &p), OV_J2K_ERR_NO_ESTIMATE) << "nothing encoded";
    // Layer index fastest: layer l of channel c is MSE[l + c * L].
    encoded(2, {4.0, 1.0, 9.0, 0.0});
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 0, nullptr), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 0, &p), OV_J2K_OK);
    EXPECT_NEAR(p, psnr_of(4.0, 9.0), 1e-4);
    ASSERT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, -1, &p), OV_J2K_OK);
    EXPECT_NEAR(p, psnr_of(1.0, 1e-5), 1e-3) << "an error of 0 counts as 1e-5";
    EXPECT_EQ(h->decoded.channel_info[0].sample_range, 200u);
    EXPECT_EQ(h->decoded.channel_info[1].sample_range, 100u);
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 2, &p), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, -2, &p), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_PGX), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 0, &p), OV_J2K_ERR_INVALID_ARGUMENT);
}

TEST_F(EstimateTest, LosslessLayersAreInfinite) {
    encoded(2, {4.0, 1.0, 9.0, 1.0});
    out()->layer_target_values = tracked_new_array<float>(ctx, 2);
    out()->layer_target_values[0] = 0.5f;
    out()->layer_target_values[1] = float(OV_J2K_TARGET_LOSSLESS);
    float p = 0;
    ASSERT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 1, &p), OV_J2K_OK);
    EXPECT_EQ(p, kInf);
    ASSERT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 0, &p), OV_J2K_OK);
    EXPECT_NEAR(p, psnr_of(4.0, 9.0), 1e-4);
}

// The arrays belong to one encode: a reset, a raw retrieval or another layer or channel
// count since then leaves no estimate rather than one read past or across the arrays.
TEST_F(EstimateTest, StaleOrMissingArraysGiveNoEstimate) {
    float p = 0;
    encoded(3, {1, 2, 3, 4, 5, 6});
    ASSERT_EQ(ov_j2k_set_output_j2k_layers(h, 5), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 4, &p), OV_J2K_ERR_NO_ESTIMATE);
    ASSERT_EQ(ov_j2k_set_output_j2k_layers(h, 2), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 1, &p), OV_J2K_ERR_NO_ESTIMATE);
    ASSERT_EQ(ov_j2k_set_output_j2k_layers(h, 3), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 2, &p), OV_J2K_OK);

    // A target array of fewer layers than the encode's is not read: every layer counts as lossy.
    out()->layer_target_values = tracked_new_array<float>(ctx, 1);
    out()->layer_target_values[0] = float(OV_J2K_TARGET_LOSSLESS);
    out()->psnr_estimates[0] = 0.0f;
    ASSERT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 0, &p), OV_J2K_OK);
    EXPECT_TRUE(std::isfinite(p));

    out()->estimate_components = 3;  // the encode had another channel count
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 0, &p), OV_J2K_ERR_NO_ESTIMATE);
    out()->estimate_components = 2;

    ASSERT_EQ(ov_j2k_output_reset_options(h), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 0, &p), OV_J2K_ERR_NO_ESTIMATE);

    encoded(1, {1, 2});
    unsigned char* buf = nullptr;
    size_t len = 0;
    uint64_t rows, cols, channels;
    int32_t bits;
    ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, &rows, &cols, &channels, &bits, 0), OV_J2K_OK);
    ov_j2k_free(h, buf);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_get_output_j2k_layer_psnr_estimate(h, 0, &p), OV_J2K_ERR_NO_ESTIMATE);
}

TEST_F(EncoderOptionsTest, ChannelRanges) {
    ImageRecord* D = &h->decoded;
    fresh_channel_array(ctx, D, 4);
    D->rows = 2;
    D->cols = 3;
    for (int c = 0; c < 4; ++c) D->channel_info[c].x_subsampling = D->channel_info[c].y_subsampling = 1;
    const uint16_t high[6] = {40000, 40010, 40000, 40001, 40005, 40002};  // all above 32768
    const int8_t low[6] = {-5, 3, 0, 1, 1, -2};
    D->channel_info[0].precision = 16;
    D->channel_info[0].plane = SafeMallocInternal(ctx, sizeof(high));
    std::memcpy(D->channel_info[0].plane, high, sizeof(high));
    D->channel_info[1].precision = 0x88;
    D->channel_info[1].plane = SafeMallocInternal(ctx, sizeof(low));
    std::memcpy(D->channel_info[1].plane, low, sizeof(low));
    D->channel_info[2].precision = 12;  // no plane
    D->channel_info[3].precision = 8;   // subsampled by 2 x 2: one sample
    D->channel_info[3].x_subsampling = D->channel_info[3].y_subsampling = 2;
    D->channel_info[3].plane = SafeCallocInternal(ctx, 2);
    GetMatrixRange_object(h);
    EXPECT_EQ(D->channel_info[0].sample_range, 10u);
    EXPECT_EQ(D->channel_info[1].sample_range, 8u);
    EXPECT_EQ(D->channel_info[2].sample_range, 4096u);
    EXPECT_EQ(D->channel_info[3].sample_range, 0u);
}

}  // namespace
