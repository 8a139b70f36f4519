// The JP2, common-output and DICOM option setters: what each accepts, refuses and stores.
#include <cstring>
#include <functional>
#include <string>

#include "test_util.h"

namespace {

struct OptionCase {
    const char* what;
    std::function<OvJ2kStatus(CodecHandle*)> call;
    OvJ2kStatus status;
};

const unsigned char kUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kData[4] = {'d', 'a', 't', 'a'};

// A profile whose size field says `size`.
std::vector<unsigned char> profile(uint32_t size, size_t length) {
    std::vector<unsigned char> p(length, 0);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(size >> (24 - 8 * i));
    return p;
}

TEST(Jp2Options, ArgumentsAreCheckedBeforeAnythingIsStored) {
    static const std::vector<unsigned char> p600 = profile(600, 500), p4 = profile(4, 4);
    const OptionCase cases[] = {
        {"enum 17", [](CodecHandle* h) { return ov_j2k_set_output_enum_colorspace(h, 17); }, OV_J2K_OK},
        {"enum auto", [](CodecHandle* h) { return ov_j2k_set_output_enum_colorspace(h, -1); }, OV_J2K_OK},
        {"enum 15", [](CodecHandle* h) { return ov_j2k_set_output_enum_colorspace(h, 15); }, OV_J2K_ERR_INVALID_ARGUMENT},
        {"enum 19", [](CodecHandle* h) { return ov_j2k_set_output_enum_colorspace(h, 19); }, OV_J2K_ERR_INVALID_ARGUMENT},
        {"profile 600 of 500",
         [](CodecHandle* h) { return ov_j2k_set_output_jp2_restricted_ICCProfile(h, p600.data(), p600.size()); },
         OV_J2K_ERR_BAD_ICC},
        {"profile of 3 bytes",
         [](CodecHandle* h) { return ov_j2k_set_output_jp2_restricted_ICCProfile(h, p4.data(), 3); }, OV_J2K_ERR_BAD_ICC},
        {"profile null", [](CodecHandle* h) { return ov_j2k_set_output_jp2_restricted_ICCProfile(h, nullptr, 4); },
         OV_J2K_ERR_NULL_ARGUMENT},
        {"jpeg lossless", [](CodecHandle* h) { return ov_j2k_set_output_jpg_options(h, -1); }, OV_J2K_OK},
        {"jpeg 101", [](CodecHandle* h) { return ov_j2k_set_output_jpg_options(h, 101); }, OV_J2K_ERR_JPEG_QUALITY},
        {"jpeg -2", [](CodecHandle* h) { return ov_j2k_set_output_jpg_options(h, -2); }, OV_J2K_ERR_JPEG_QUALITY},
        {"jpeg size 0", [](CodecHandle* h) { return ov_j2k_set_output_jpg_max_size(h, 0); }, OV_J2K_ERR_JPEG_MAX_SIZE},
        {"jpeg ratio 0", [](CodecHandle* h) { return ov_j2k_set_output_jpg_min_ratio(h, 0); }, OV_J2K_ERR_JPEG_MIN_RATIO},
        {"byte order 3", [](CodecHandle* h) { return ov_j2k_set_output_raw_endianness(h, 3); }, OV_J2K_ERR_INVALID_ARGUMENT},
        {"rotation -90", [](CodecHandle* h) { return ov_j2k_set_output_com_geometry_rotation(h, -90); }, OV_J2K_OK},
        {"rotation 45", [](CodecHandle* h) { return ov_j2k_set_output_com_geometry_rotation(h, 45); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"size 0 rows", [](CodecHandle* h) { return ov_j2k_set_output_com_image_size(h, 0, 10, 0); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"size both derived", [](CodecHandle* h) { return ov_j2k_set_output_com_image_size(h, -1, -2, 0); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"size -5 rows", [](CodecHandle* h) { return ov_j2k_set_output_com_image_size(h, -5, 10, 0); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"size derived rows", [](CodecHandle* h) { return ov_j2k_set_output_com_image_size(h, -1, 10, -1); }, OV_J2K_OK},
        {"pad location 3", [](CodecHandle* h) { return ov_j2k_set_output_com_padding_location(h, 3, 0); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"pad location 0 4", [](CodecHandle* h) { return ov_j2k_set_output_com_padding_location(h, 0, 4); }, OV_J2K_OK},
        {"window mode 1",
         [](CodecHandle* h) { return ov_j2k_set_output_com_bit_depth_scaling_parameters(h, -1, 1, 1, 1); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"dicom style 3", [](CodecHandle* h) { return ov_j2k_set_output_dcm_style(h, 3); }, OV_J2K_ERR_INVALID_ARGUMENT},
        {"dicom style -1", [](CodecHandle* h) { return ov_j2k_set_output_dcm_style(h, -1); }, OV_J2K_ERR_INVALID_ARGUMENT},
        {"jpip null", [](CodecHandle* h) { return ov_j2k_set_output_dcm_jpip_url(h, nullptr); }, OV_J2K_ERR_INVALID_ARGUMENT},
        {"jpip empty", [](CodecHandle* h) { return ov_j2k_set_output_dcm_jpip_url(h, ""); }, OV_J2K_ERR_INVALID_ARGUMENT},
        {"box kind 4",
         [](CodecHandle* h) { return ov_j2k_set_output_jp2_add_metadata_box(h, 4, kData, 4, nullptr, 0); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"box kind 6",
         [](CodecHandle* h) { return ov_j2k_set_output_jp2_add_metadata_box(h, 6, kData, 4, nullptr, 0); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"box no data", [](CodecHandle* h) { return ov_j2k_set_output_jp2_add_metadata_box(h, 5, kData, 0, nullptr, 0); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"uuid of 15", [](CodecHandle* h) { return ov_j2k_set_output_jp2_add_metadata_box(h, 2, kData, 4, kUuid, 15); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"uuid missing", [](CodecHandle* h) { return ov_j2k_set_output_jp2_add_metadata_box(h, 2, kData, 4, nullptr, 16); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"uuid info length", [](CodecHandle* h) { return ov_j2k_set_output_jp2_add_UUIDInfo_box(h, kUuid, 1, "abc", 4); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"uuid info count", [](CodecHandle* h) { return ov_j2k_set_output_jp2_add_UUIDInfo_box(h, kUuid, 70000, "a", 1); },
         OV_J2K_ERR_INVALID_ARGUMENT},
        {"uuid info null", [](CodecHandle* h) { return ov_j2k_set_output_jp2_add_UUIDInfo_box(h, nullptr, 1, "a", 1); },
         OV_J2K_ERR_INVALID_ARGUMENT},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.what);
        CodecHandle* h = nullptr;
        ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        EXPECT_EQ(c.call(h), c.status);
        if (c.status != OV_J2K_OK) {
            // Nothing of a refused call is stored.
            EXPECT_EQ(h->output.jp2.metadata_count, 0u);
            EXPECT_EQ(h->output.jp2.icc_profile, nullptr);
            EXPECT_EQ(h->output.jp2.enum_colorspace, OV_J2K_ENUMCS_AUTO);
            EXPECT_EQ(h->output.jpeg_quality, uint64_t(OV_J2K_JPEG_QUALITY_DEFAULT));
            EXPECT_EQ(h->output.rotation, 0);
            EXPECT_EQ(h->decoded.target_rows, 0u);
        }
        EXPECT_EQ(ov_j2k_set_output_enum_colorspace(nullptr, 16), OV_J2K_ERR_INVALID_HANDLE);
        ov_j2k_destroy(h);
    }
}

struct Jp2OptionsOnInput : CodecFixture {
    // The test codestream with its size segment set to rows x cols (one tile).
    void set_codestream(uint32_t rows, uint32_t cols) {
        std::vector<unsigned char> cs = read_file_bytes(std::string(OVJ2K_TEST_DATA) + "/j2k/rgb_67x49.j2k");
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) cs[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
        };
        put(8, cols);
        put(12, rows);
        put(24, cols);
        put(28, rows);
        ASSERT_EQ(ov_j2k_set_input_image(h, cs.data(), cs.size()), OV_J2K_OK);
    }
};

TEST_F(Jp2OptionsOnInput, ImageSizeChoosesTheDecodingResolution) {
    struct Case {
        uint32_t rows, cols;
        int64_t tr, tc;
        int32_t level;  // -1: left as it was
    };
    const Case cases[] = {
        {1200, 1600, 300, 400, 3},  // a quarter: two levels fewer
        {1000, 2000, -1, 500, 3},   // the derived side does not count
        {1000, 2000, 400, -2, 2},
        {1000, 2000, 300, 1000, 2},  // the smaller ratio wins
        {100, 100, 200, 200, -1},   // larger than the image: full resolution
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " to " << c.tr << "x" << c.tc);
        set_codestream(c.rows, c.cols);
        ASSERT_EQ(ov_j2k_set_output_com_image_size(h, c.tr, c.tc, OV_J2K_RESIZE_FIT), OV_J2K_OK);
        EXPECT_EQ(h->decoded.levels, c.level);
        EXPECT_EQ(int64_t(h->decoded.target_rows), c.tr);
        EXPECT_EQ(int64_t(h->decoded.target_cols), c.tc);
        EXPECT_EQ(h->decoded.resize_method, OV_J2K_RESIZE_FIT);
    }
}

// On a codestream input the sizes are checked before any ratio is taken from them: a zero
// or stray negative side, or two derived sides, change nothing (the sanitizer build would
// trap a division by zero or a conversion out of range).
TEST_F(Jp2OptionsOnInput, ImageSizeRefusedBeforeAnyRatio) {
    set_codestream(1200, 1600);
    const int64_t bad[][2] = {{0, 400}, {300, 0}, {0, 0}, {-5, 400}, {300, -3}, {-1, -1}, {-2, -1}, {INT64_MIN, 400}};
    for (const auto& b : bad) {
        SCOPED_TRACE(testing::Message() << b[0] << " x " << b[1]);
        EXPECT_EQ(ov_j2k_set_output_com_image_size(h, b[0], b[1], OV_J2K_RESIZE_FIT), OV_J2K_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(h->decoded.levels, -1);
        EXPECT_EQ(h->decoded.target_rows, 0u);
    }
}

TEST_F(Jp2OptionsOnInput, ChannelSettingsNameTheInputsChannels) {
    set_codestream(49, 67);
    EXPECT_EQ(ov_j2k_set_output_com_padding_value(h, 3, 1), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_output_com_padding_value(h, -2, 1), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_output_com_padding_value(h, 2, 77), OV_J2K_OK);
    EXPECT_EQ(h->input.channel_info[2].pad_value, 77);
    EXPECT_EQ(h->input.channel_info[1].pad_value, 0);
    ASSERT_EQ(ov_j2k_set_output_com_padding_location(h, 2, 4), OV_J2K_OK);
    EXPECT_EQ(h->input.channel_info[0].pad_horizontal, 2);
    EXPECT_EQ(h->input.channel_info[2].pad_vertical, 4);

    EXPECT_EQ(ov_j2k_set_output_com_bit_depth(h, 0, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_output_com_bit_depth(h, 0, 17), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_output_com_bit_depth(h, 3, 4), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_output_com_bit_depth(h, -1, 12), OV_J2K_OK);
    EXPECT_EQ(h->input.channel_info[1].target_depth, 12);
    // A signed channel cannot be raised.
    h->input.channel_info[1].precision = 0x88;
    EXPECT_EQ(ov_j2k_set_output_com_bit_depth(h, -1, 10), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_output_com_bit_depth(h, 0, 10), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_output_com_bit_depth(h, 1, 6), OV_J2K_OK);

    EXPECT_EQ(ov_j2k_set_output_com_bit_depth_scaling_parameters(h, 3, 0, 100, 50), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_output_com_bit_depth_scaling_parameters(h, 1, 0, 100.5f, 50.25f), OV_J2K_OK);
    EXPECT_FLOAT_EQ(h->input.channel_info[1].depth_scale_width, 100.5f);
    EXPECT_FLOAT_EQ(h->input.channel_info[1].depth_scale_center, 50.25f);
    EXPECT_FLOAT_EQ(h->input.channel_info[0].depth_scale_width, 0.0f);
}

TEST_F(Jp2OptionsOnInput, StoredValues) {
    set_codestream(49, 67);
    ASSERT_EQ(ov_j2k_set_output_raw_endianness(h, OV_J2K_ENDIAN_BIG), OV_J2K_OK);
    EXPECT_EQ(h->output.raw_endianness, uint64_t(OV_J2K_ENDIAN_BIG));
    EXPECT_EQ(h->decoded.raw_endianness, uint64_t(OV_J2K_ENDIAN_BIG));  // a codestream input
    ASSERT_EQ(ov_j2k_set_output_com_capture_dpi(h, 300, 150), OV_J2K_OK);
    const ResolutionInfo& r = h->input.resolution;
    EXPECT_EQ(r.unit, uint64_t(OV_J2K_RES_UNIT_INCH));
    EXPECT_EQ(r.x_numerator, 300u);
    EXPECT_EQ(r.y_numerator, 150u);
    EXPECT_EQ(r.y_denominator, 1u);

    ASSERT_EQ(ov_j2k_set_output_jpg_max_size(h, 5000), OV_J2K_OK);
    EXPECT_EQ(h->output.jpeg_mode, OV_J2K_JPEG_MAX_SIZE);
    EXPECT_EQ(h->output.jpeg_max_size, 5000u);
    ASSERT_EQ(ov_j2k_set_output_jpg_min_ratio(h, 12), OV_J2K_OK);
    EXPECT_EQ(h->output.jpeg_mode, OV_J2K_JPEG_MIN_RATIO);
    ASSERT_EQ(ov_j2k_set_output_jpg_options(h, 90), OV_J2K_OK);
    EXPECT_EQ(h->output.jpeg_mode, OV_J2K_JPEG_QUALITY);
    EXPECT_EQ(h->output.jpeg_quality, 90u);

    // The URL is the caller's: a second one replaces the pointer, neither is copied.
    static const char first[] = "jpip://a", second[] = "jpip://b";
    ASSERT_EQ(ov_j2k_set_output_dcm_jpip_url(h, first), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_dcm_jpip_url(h, second), OV_J2K_OK);
    EXPECT_EQ(h->output.dicom_jpip_url, second);
    ASSERT_EQ(ov_j2k_set_output_dcm_style(h, OV_J2K_DCM_STYLE_ENDIAN_OPTION), OV_J2K_OK);
    EXPECT_EQ(h->output.dicom_style, OV_J2K_DCM_STYLE_ENDIAN_OPTION);
    ASSERT_EQ(ov_j2k_set_output_dcm_copy_private_groups(h, 1), OV_J2K_OK);
    EXPECT_EQ(h->output.dicom_copy_private, 1);
    ASSERT_EQ(ov_j2k_set_output_dcm_reduce_extra_bit_depth(h, 1), OV_J2K_OK);
    EXPECT_EQ(h->decoded.dicom_reduce_extra_depth, 1);
    EXPECT_EQ(h->output.dicom_reduce_extra_depth, 1);

    std::vector<unsigned char> p = profile(40, 48);
    ASSERT_EQ(ov_j2k_set_output_jp2_restricted_ICCProfile(h, p.data(), p.size()), OV_J2K_OK);
    p[5] = 9;
    ASSERT_EQ(ov_j2k_set_output_jp2_restricted_ICCProfile(h, p.data(), p.size()), OV_J2K_OK);  // replaces
    ASSERT_EQ(h->output.jp2.icc_length, 48u);
    EXPECT_EQ(h->output.jp2.icc_profile[5], 9);
}

TEST_F(Jp2OptionsOnInput, MetadataBoxesAndUuidInfo) {
    ASSERT_EQ(ov_j2k_set_output_jp2_add_metadata_box(h, OV_J2K_METADATA_UUID, kData, 4, kUuid, 16), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_jp2_add_metadata_box(h, OV_J2K_METADATA_IPR, kData, 2, nullptr, 0), OV_J2K_OK);
    const unsigned char two[32] = {0xAA};
    ASSERT_EQ(ov_j2k_set_output_jp2_add_UUIDInfo_box(h, two, 2, "http://x", 8), OV_J2K_OK);
    const Jp2Info& j = h->output.jp2;
    ASSERT_EQ(j.metadata_count, 3u);
    EXPECT_EQ(j.ipr, 1);
    ASSERT_EQ(j.metadata[0].length, 20u);
    EXPECT_EQ(std::memcmp(j.metadata[0].data, kUuid, 16), 0);
    EXPECT_EQ(std::memcmp(j.metadata[0].data + 16, kData, 4), 0);
    // ulst: LBox 16 x 2 + 10, NU 2, the UUIDs; url: LBox 8 + 1 + 12, version and flags 0, the text.
    const MetadataBox& u = j.metadata[2];
    EXPECT_EQ(u.kind, uint64_t(OV_J2K_METADATA_UUID_INFO));
    ASSERT_EQ(u.length, 42u + 21u);
    const unsigned char* d = u.data;
    EXPECT_EQ(d[3], 42);
    EXPECT_EQ(std::string(d + 4, d + 8), "ulst");
    EXPECT_EQ(d[9], 2);
    EXPECT_EQ(d[10], 0xAA);
    EXPECT_EQ(d[42 + 3], 21);
    EXPECT_EQ(std::string(d + 46, d + 50), "url ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 54)), "http://x");
}

}  // namespace
