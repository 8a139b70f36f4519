// The JP2 colour handling of decoded images: palettes, restricted ICC to sRGB, channel
// definitions and sYCC on the reversible path.
#include <array>
#include <cstring>
#include <vector>

#include "img_util.h"
#include "jp2_color.h"
#include "matrix.h"
#include "test_util.h"

namespace {

TEST(Jp2Palette, ExpandsColumnsAndClampsIndices) {
    const uint16_t palette[] = {10, 20, 30, 40, 50, 60};
    const uint8_t idx[3] = {1, 0, 7};  // 7 lies past the two rows: the last one
    uint8_t out[3][3] = {};
    for (uint32_t k = 0; k < 3; ++k) palettize_decode(idx, 1, false, 3, out[k], palette, 3, k, 2);
    EXPECT_EQ(out[0][0], 40);
    EXPECT_EQ(out[2][0], 60);
    EXPECT_EQ(out[1][1], 20);
    EXPECT_EQ(out[0][2], 40);

    // 16-bit indices (of a 12-bit component), signed ones below zero taking the first row, into
    // 16-bit entries: the byte table is never read as 16-bit.
    const int16_t sidx[3] = {-5, 1, 4095};
    const uint16_t wide[] = {1000, 4000};
    uint16_t wout[3] = {};
    palettize_decode_WORD(sidx, 2, true, 3, wout, wide, 1, 0, 2);
    EXPECT_EQ(wout[0], 1000);
    EXPECT_EQ(wout[1], 4000);
    EXPECT_EQ(wout[2], 4000);
}

// Tables whose entry for code c is t x 65536, so that the linear value reaching the sRGB
// encoding is t itself.
struct IccCase {
    float t;
    uint32_t top;
    uint32_t expected;
};

TEST(Jp2Icc, EncodesLinearValuesAsSrgbOnTheChannelsRange) {
    const IccCase cases[] = {
        {0.0f, 255, 0},   {1.0f, 255, 255},   {0.5f, 255, 188},  {0.002f, 255, 7},
        {1.0f, 4095, 4095},  // 12-bit samples reach 4095, not 65535
        {2.0f, 255, 255},    // above white is white
    };
    const float identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (const IccCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "t " << c.t << " top " << c.top);
        std::vector<float> table(2 * 3, c.t * 65536.0f);
        if (c.top == 255) {
            uint8_t a[1] = {1}, b[1] = {1}, d[1] = {1};
            ICC_decode_color_BYTE(a, b, d, 1, table.data(), 1, identity, c.top);
            EXPECT_EQ(a[0], c.expected);
            EXPECT_EQ(d[0], c.expected);
        } else {
            uint16_t a[1] = {1}, b[1] = {1}, d[1] = {1};
            ICC_decode_color_WORD(a, b, d, 1, table.data(), 1, identity, c.top);
            EXPECT_EQ(a[0], c.expected);
        }
    }
}

TEST(Jp2Icc, MatrixRowsAreInputChannelsAndCodesStayInTheTable) {
    // Channel 1 alone feeds output 0, channel 0 output 1, channel 2 output 2.
    const float swap[3][3] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}};
    std::vector<float> table(4 * 3, 0.0f);
    for (int k = 0; k < 3; ++k) table[3 * 3 + k] = 65536.0f;  // code 3: white
    uint8_t c0[2] = {0, 200}, c1[2] = {3, 200}, c2[2] = {0, 200};  // 200 lies past a 2-bit table
    ICC_decode_color_BYTE(c0, c1, c2, 2, table.data(), 2, swap, 255);
    EXPECT_EQ(c0[0], 255);
    EXPECT_EQ(c1[0], 0);
    EXPECT_EQ(c2[0], 0);
    EXPECT_EQ(c0[1], 255);  // the last code's value
}

struct ColourRecord : CodecFixture {
    ImageRecord D{};
    Jp2Info jp2{};
    void SetUp() override {
        CodecFixture::SetUp();
        mapped_file_init(&D.mapping);  // no file: a reset must not close descriptor 0
        D.first_channel = -1;
        D.color_level = 1;
        jp2.enum_colorspace = -1;
    }
    void TearDown() override {
        internal_reset_image(ctx, &D);
        tracked_release(ctx, D.layer_slopes);
        release_jp2_info(ctx, &jp2);
        CodecFixture::TearDown();
    }
    // One 2 x 2 plane per value list, of the given precision byte.
    void planes(const std::vector<std::vector<uint16_t>>& values, uint8_t precision) {
        fresh_channel_array(ctx, &D, values.size());
        D.rows = D.cols = 2;
        for (size_t c = 0; c < values.size(); ++c) {
            ImageChannel& ch = D.channel_info[c];
            ch.precision = precision;
            ch.x_subsampling = ch.y_subsampling = 1;
            ch.plane = SafeMallocInternal(ctx, 4 * channel_bytes(ch));
            for (size_t i = 0; i < 4; ++i) {
                if (channel_bytes(ch) == 1) static_cast<uint8_t*>(ch.plane)[i] = uint8_t(values[c][i]);
                else static_cast<uint16_t*>(ch.plane)[i] = values[c][i];
            }
        }
    }
    uint32_t at(uint64_t c, size_t i) const {
        const ImageChannel& ch = D.channel_info[c];
        return channel_bytes(ch) == 1 ? static_cast<uint8_t*>(ch.plane)[i] : static_cast<uint16_t*>(ch.plane)[i];
    }
    void definitions(const std::vector<std::array<uint16_t, 3>>& defs) {
        jp2.cdef = reinterpret_cast<uint16_t(*)[3]>(tracked_new_array<uint16_t>(ctx, defs.size() * 3));
        for (size_t i = 0; i < defs.size(); ++i)
            for (int f = 0; f < 3; ++f) jp2.cdef[i][f] = defs[i][f];
        jp2.cdef_count = uint32_t(defs.size());
    }
    void palette(uint32_t npc, const std::vector<uint16_t>& entries, uint8_t depth) {
        auto* t = tracked_new_array<uint16_t>(ctx, entries.size());
        std::copy(entries.begin(), entries.end(), t);
        jp2.palette = t;
        jp2.palette_columns = uint16_t(npc);
        jp2.palette_entries = uint16_t(entries.size() / npc);
        jp2.palette_from_pclr = 1;
        for (uint32_t k = 0; k < npc; ++k) jp2.palette_depths[k] = depth;
    }
};

TEST_F(ColourRecord, ChannelDefinitionsReorderColoursAndKeepOthers) {
    // Stored B, G, R and an opacity: colour associations 3, 2, 1 and 0.
    planes({{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {9, 9, 9, 9}}, 8);
    definitions({{{0, 0, 3}}, {{1, 0, 2}}, {{2, 0, 1}}, {{3, 1, 0}}});
    jp2_apply_output_colour(ctx, jp2, &D, OV_J2K_TYPE_RAW);
    EXPECT_EQ(at(0, 0), 3u);
    EXPECT_EQ(at(1, 0), 2u);
    EXPECT_EQ(at(2, 0), 1u);
    EXPECT_EQ(at(3, 0), 9u);
}

TEST_F(ColourRecord, ChannelDefinitionsOutsideTheImageOrTwiceForOnePlaceChangeNothing) {
    for (const auto& defs : std::vector<std::vector<std::array<uint16_t, 3>>>{
             {{{0, 0, 2}}, {{1, 0, 2}}},   // two channels for colour 2
             {{{5, 0, 1}}, {{0, 0, 2}}},   // a channel the image does not have
             {{{0, 0, 9}}},                // a colour the image does not have
         }) {
        planes({{1, 1, 1, 1}, {2, 2, 2, 2}}, 8);
        release_jp2_info(ctx, &jp2);
        definitions(defs);
        jp2_apply_output_colour(ctx, jp2, &D, OV_J2K_TYPE_RAW);
        EXPECT_EQ(at(0, 0), 1u);
        EXPECT_EQ(at(1, 0), 2u);
    }
}

TEST_F(ColourRecord, PaletteGivesItsColumnsWithTheirDepths) {
    planes({{0, 1, 2, 15}}, 4);  // 4-bit indices, one past the palette
    palette(3, {0, 0, 0, 255, 128, 1, 7, 8, 9}, 8);
    jp2_apply_output_colour(ctx, jp2, &D, OV_J2K_TYPE_RAW);
    ASSERT_EQ(D.channels, 3u);
    for (uint64_t c = 0; c < 3; ++c) EXPECT_EQ(D.channel_info[c].precision, 8);
    EXPECT_EQ(at(0, 1), 255u);
    EXPECT_EQ(at(1, 1), 128u);
    EXPECT_EQ(at(2, 2), 9u);
    EXPECT_EQ(at(2, 3), 9u);
}

TEST_F(ColourRecord, KeepCodedLeavesIndicesAndColourLevelDropsColumns) {
    planes({{0, 1, 1, 0}}, 8);
    palette(4, {1, 2, 3, 4, 5, 6, 7, 8}, 12);
    D.jp2.profile_option = OV_J2K_PROFILE_KEEP_CODED;
    jp2_apply_output_colour(ctx, jp2, &D, OV_J2K_TYPE_RAW);
    ASSERT_EQ(D.channels, 1u);
    EXPECT_EQ(at(0, 1), 1u);

    D.jp2.profile_option = 0;
    D.color_level = 2;  // four columns less one still leave three
    jp2_apply_output_colour(ctx, jp2, &D, OV_J2K_TYPE_RAW);
    ASSERT_EQ(D.channels, 3u);
    EXPECT_EQ(channel_bytes(D.channel_info[0]), 2u);
    EXPECT_EQ(at(2, 1), 7u);
}

TEST_F(ColourRecord, SyccOnReversibleSamplesUsesTheSyccMatrix) {
    TileComponent t[3]{};
    int32_t values[3] = {10, -20, 100};  // Y, Cb, Cr before the DC shift
    for (int k = 0; k < 3; ++k) {
        t[k].samples = Alloc2DInternal(ctx, 1, 1, sizeof(int32_t), 1);
        samples_i32(&t[k])[0][0] = values[k];
    }
    TileComponent* p[3] = {&t[0], &t[1], &t[2]};
    sycc_inverse(p, 1, 1);
    EXPECT_EQ(samples_i32(&t[0])[0][0], 150);  // 10 + 1.4022 x 100 = 150.22
    EXPECT_EQ(samples_i32(&t[1])[0][0], -55);  // 10 + 6.912 - 71.45 = -54.54
    EXPECT_EQ(samples_i32(&t[2])[0][0], -25);  // 10 - 35.42 = -25.42
    for (auto& c : t) Free2D(ctx, c.samples);
}

}  // namespace
