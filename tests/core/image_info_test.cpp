#include <cstring>
#include <string>
#include <vector>

#include "image_info.h"
#include "test_util.h"

namespace {

struct TypeCase {
    std::vector<unsigned char> bytes;
    int32_t full;      // type in the builds with every format
    int32_t raw_only;  // type in the raw-only build
};

std::vector<unsigned char> at(size_t len, size_t off, const std::string& sig) {
    std::vector<unsigned char> v(len, 0x11);
    std::memcpy(v.data() + off, sig.data(), sig.size());
    return v;
}

TEST(ImageTypeTest, SignaturesAndLengthBoundaries) {
    const TypeCase cases[] = {
        {{0xFF, 0x4F, 0xFF}, 0, 0},
        {{0xFF, 0x4F, 0xFF, 0x51}, OV_J2K_TYPE_J2K, OV_J2K_TYPE_J2K},
        {at(8, 4, "jP  "), 0, 0},
        {at(9, 4, "jP  "), OV_J2K_TYPE_JP2, OV_J2K_TYPE_JP2},
        {{0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}, OV_J2K_TYPE_JP2, OV_J2K_TYPE_JP2},
        {{'B', 'M'}, OV_J2K_TYPE_BMP, 0},
        {{'B'}, 0, 0},
        {{0xFF, 0xD8, 0xFF}, OV_J2K_TYPE_JPEG, 0},
        {{0xFF, 0xD8}, 0, 0},
        {{'P', '1'}, OV_J2K_TYPE_PNM, 0},
        {{'P', '6'}, OV_J2K_TYPE_PNM, 0},
        {{'P', '7'}, 0, 0},
        {{'P', '0'}, 0, 0},
        {at(132, 128, "DICM"), OV_J2K_TYPE_DICOM, 0},
        {at(131, 128, "DIC"), 0, 0},
        {{'M', 'M', 0, 0x2A}, OV_J2K_TYPE_TIFF, 0},
        {{'I', 'I', 0x2A, 0}, OV_J2K_TYPE_TIFF, 0},
        {{'M', 'M', 0}, 0, 0},
        {{'P', 'G', ' ', 'M'}, OV_J2K_TYPE_PGX, 0},
        {{'P', 'G', '\t', 'L'}, OV_J2K_TYPE_PGX, 0},
        {{'P', 'G', ' '}, 0, 0},
        {{'P', 'G', 'X', ' '}, 0, 0},
        {{0, 0, 2, 0, 0, 0, 0, 24}, OV_J2K_TYPE_TGA, 0},
        {{0, 0, 3, 0, 0, 0, 0, 0}, OV_J2K_TYPE_TGA, 0},
        {{0, 0, 2, 0, 0, 0, 0, 16}, 0, 0},
        {{0, 0, 2, 0, 0, 0, 0}, 0, 0},
        {{0, 1, 1, 0, 0, 0, 0, 24}, OV_J2K_TYPE_TGA_COLORMAPPED, 0},
        {{0, 1, 1, 0, 0, 0, 0, 32}, 0, 0},
        {{0x89, 'P', 'N', 'G'}, OV_J2K_TYPE_PNG, 0},
        {{0x89, 'P', 'N'}, 0, 0},
        {{}, 0, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const TypeCase& c = cases[i];
        EXPECT_EQ(image_info_get_type(c.bytes.data(), c.bytes.size()), c.full) << "case " << i;
    }
    EXPECT_EQ(image_info_get_type(nullptr, 10), 0);
}

using ImageRecordTest = CodecFixture;

void expect_defaults(const ImageRecord& r) {
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.name, nullptr);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(r.channels, 0u);
    EXPECT_EQ(r.channel_info, nullptr);
    EXPECT_EQ(r.first_channel, -1);
    EXPECT_EQ(r.comment_count, 0);
    EXPECT_EQ(r.layer_targets, nullptr);
    ASSERT_NE(r.layer_slopes, nullptr);
    EXPECT_EQ(r.layer_slopes[0], -1.0f);
    EXPECT_EQ(r.tile_height, 0u);
    EXPECT_EQ(r.tile_offset_x, 0u);
    EXPECT_EQ(r.progression, -1);
    EXPECT_EQ(r.progression_level, 1);
    EXPECT_EQ(r.wavelet, 0);
    EXPECT_EQ(r.levels, -1);
    EXPECT_EQ(r.layers, 1);
    EXPECT_EQ(r.color_transform, -1);
    EXPECT_EQ(r.mct_kind, 0);
    EXPECT_EQ(r.mct_levels, -1);
    EXPECT_EQ(r.region[0], 0u);
    EXPECT_EQ(r.region[1], uint64_t(OV_J2K_REGION_END));
    EXPECT_EQ(r.region[2], 0u);
    EXPECT_EQ(r.region[3], uint64_t(OV_J2K_REGION_END));
    EXPECT_EQ(r.quant_style, 2);
    EXPECT_EQ(r.predictor_default, 1);
    EXPECT_EQ(r.coding_reset + r.coding_termall + r.coding_predictable + r.coding_causal, 0);
    EXPECT_EQ(r.binwidth_scale, 1.0f);
    EXPECT_EQ(r.cb_height_exp, 6);
    EXPECT_EQ(r.cb_width_exp, 6);
    EXPECT_EQ(r.guard_bits, 2);
    EXPECT_EQ(r.sop, 0xFF);
    EXPECT_EQ(r.eph, 0xFF);
    EXPECT_EQ(r.plt, 0xFF);
    EXPECT_EQ(r.tlm, 0xFF);
    EXPECT_EQ(r.error_handling, 1);
    EXPECT_EQ(r.color_level, 1);
    EXPECT_EQ(r.selected_tile, -1);
    EXPECT_EQ(r.tile_part_depth, 0);
    EXPECT_EQ(r.stream_layer, -1);
    EXPECT_EQ(r.jp2.enum_colorspace, -1);
    EXPECT_EQ(r.jp2.metadata_count, 0u);
    EXPECT_EQ(r.jpeg_mode, 0);
    EXPECT_EQ(r.jpeg_quality, 75u);
    EXPECT_EQ(r.jpeg_min_ratio, 1);
    EXPECT_EQ(r.jpeg_max_size, 0u);
    EXPECT_EQ(r.raw_endianness, 0u);
    EXPECT_EQ(r.raw_color_space, 21);
    EXPECT_EQ(r.dicom_frame, -1);
    EXPECT_EQ(r.next, nullptr);
    for (const StackFrame& s : r.stacks) {
        EXPECT_EQ(s.next, nullptr);
        EXPECT_EQ(s.tile, OV_J2K_STACK_SENTINEL);
        EXPECT_EQ(s.component, OV_J2K_STACK_SENTINEL);
    }
}

TEST_F(ImageRecordTest, EveryRecordStartsAtItsDefaults) {
    for (ImageRecord* r : {&h->input, &h->decoded, &h->output, &h->roi_mask}) expect_defaults(*r);
}

TEST_F(ImageRecordTest, ResetReleasesEverythingAndIsIdempotent) {
    ImageRecord& r = h->output;
    size_t base = tracked_count(ctx);
    r.type = -OV_J2K_TYPE_J2K;
    r.name = static_cast<char*>(SafeMallocInternal(ctx, 8));
    r.data = static_cast<unsigned char*>(SafeMallocInternal(ctx, 32));
    r.length = 32;
    ensure_channel_array(ctx, &r, 3);
    r.channels = 3;
    for (int c = 0; c < 3; ++c) r.channel_info[c].plane = SafeMallocInternal(ctx, 16);
    const unsigned char text[] = "comment";
    internal_add_comment(ctx, &r.comment_count, &r.comments, text, 1, 7, -1);
    push_generic_stack(&r.stacks[STACK_GUARD_BITS], &new_stack_frame<ValueFrame>(ctx, 1, 2)->header);
    r.image_offset_x = 9;
    r.levels = 5;
    r.region[1] = 7;
    r.jp2.metadata = tracked_new_array<MetadataBox>(ctx, 1);
    r.jp2.metadata[0].data = static_cast<unsigned char*>(SafeMallocInternal(ctx, 4));
    r.jp2.metadata_count = 1;
    r.next = tracked_new_array<ImageRecord>(ctx, 1);
    mapped_file_init(&r.next->mapping);
    for (auto& s : r.next->stacks) stack_sentinel_init(&s);
    r.next->data = static_cast<unsigned char*>(SafeMallocInternal(ctx, 4));

    internal_reset_image(ctx, &r);
    expect_defaults(r);
    EXPECT_EQ(r.image_offset_x, 9u);  // only creation clears the image offset
    EXPECT_EQ(tracked_count(ctx), base);
    internal_reset_image(ctx, &r);
    expect_defaults(r);
    EXPECT_EQ(tracked_count(ctx), base);
}

TEST_F(ImageRecordTest, ChannelArrayGrowsAndKeepsItsEntries) {
    ImageRecord& r = h->decoded;
    ensure_channel_array(ctx, &r, 1);
    r.channel_info[0].precision = 0x88;
    ensure_channel_array(ctx, &r, 4);  // a palette needs more channels than components
    EXPECT_EQ(r.channel_capacity, 4u);
    EXPECT_EQ(r.channel_info[0].precision, 0x88);
    EXPECT_EQ(r.channel_info[3].precision, 0);
    ensure_channel_array(ctx, &r, 2);
    EXPECT_EQ(r.channel_capacity, 4u);
    EXPECT_EQ(channel_depth(r.channel_info[0]), 8u);
    EXPECT_TRUE(channel_signed(r.channel_info[0]));
    EXPECT_EQ(channel_bytes(r.channel_info[0]), 1u);
}

}  // namespace
