// Region-of-interest mask setters: masks from raw samples of every layout, from images and
// files, shapes and their clipping, and the mask's life with the records.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "roi.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct RoiTest : CodecFixture {
    const ImageRecord* mask() const { return &h->roi_mask; }
    // A raw grey input of rows x cols 8-bit samples (kept, not converted: only its size matters).
    void input(uint64_t rows, uint64_t cols) {
        Bytes px(rows * cols, 0);
        ASSERT_EQ(ov_j2k_set_input_image_raw(h, px.data(), rows, cols, 1, 8, 0), OV_J2K_OK);
        ASSERT_EQ(h->input.rows, rows);
        ASSERT_EQ(h->input.cols, cols);
    }
    // The mask as 0/1 bytes row by row, read through its row pointers.
    Bytes bits_of_mask() const {
        Bytes b;
        uint8_t** rows = roi_mask_rows(mask());
        if (!rows) return b;
        for (uint64_t r = 0; r < mask()->rows; ++r) b.insert(b.end(), rows[r], rows[r] + mask()->cols);
        return b;
    }
    // An image file's bytes as the library writes it from raw planar samples.
    Bytes image_bytes(int32_t type, const Bytes& planes, uint64_t rows, uint64_t cols, uint64_t channels, int32_t bits_) {
        CodecHandle* o = nullptr;
        EXPECT_EQ(ov_j2k_create(&o), OV_J2K_OK);
        EXPECT_EQ(ov_j2k_set_input_image_raw(o, planes.data(), rows, cols, channels, bits_, 0), OV_J2K_OK);
        EXPECT_EQ(ov_j2k_set_output_type(o, type), OV_J2K_OK);
        unsigned char* buf = nullptr;
        size_t len = 0;
        EXPECT_EQ(ov_j2k_get_output_image(o, &buf, &len), OV_J2K_OK);
        Bytes b(buf, buf + len);
        ov_j2k_free(o, buf);
        ov_j2k_destroy(o);
        return b;
    }
};

// Packs samples of `bits` bits, most significant bit first, row after row without padding.
Bytes pack(const std::vector<uint32_t>& v, uint32_t bits) {
    Bytes out((v.size() * bits + 7) / 8, 0);
    uint64_t pos = 0;
    for (uint32_t s : v)
        for (int b = int(bits) - 1; b >= 0; --b, ++pos)
            if ((s >> b) & 1) out[pos / 8] |= uint8_t(0x80 >> (pos % 8));
    return out;
}

TEST_F(RoiTest, RawMasksInEveryLayout) {
    const uint64_t rows = 5, cols = 7;  // rows end inside bytes for the narrow layouts
    input(rows, cols);
    for (int32_t bits : {1, 2, 3, 4, 8, 12, 16, -8, -12}) {
        const uint32_t b = uint32_t(std::abs(bits));
        std::vector<uint32_t> v(rows * cols);
        Bytes want(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            // Zero, the top bit alone, the low bit alone and mixed values.
            const uint32_t pick[4] = {0, 1u << (b - 1), 1, (0x5A5Au >> (16 - b)) | 1};
            v[i] = (i % 3 == 0) ? 0 : pick[(i / 3) % 4];
            want[i] = v[i] != 0;
        }
        Bytes data = b == 16 ? Bytes() : pack(v, b);
        if (b == 16)
            for (uint32_t s : v) data.insert(data.end(), {uint8_t(s), uint8_t(s >> 8)});  // any byte order
        ASSERT_EQ(ov_j2k_set_output_j2k_roi_from_image_raw(h, data.data(), rows, cols, bits, 0), OV_J2K_OK) << bits;
        EXPECT_EQ(bits_of_mask(), want) << bits;
        EXPECT_EQ(mask()->type, -OV_J2K_TYPE_RAW);
        ASSERT_EQ(mask()->channels, 1u);
        EXPECT_EQ(mask()->channel_info[0].precision, 8) << "one byte per pixel whatever the layout";
        uint8_t** r = roi_mask_rows(mask());
        EXPECT_EQ(r[1] - r[0], ptrdiff_t(cols));
    }
}

TEST_F(RoiTest, RawMaskChecks) {
    input(100, 120);
    Bytes ones(100 * 120, 1);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_from_image_raw(h, ones.data(), 100, 120, 8, 0), OV_J2K_OK);
    ASSERT_NE(roi_mask_rows(mask()), nullptr);
    // A mask of another size than the input's is refused and none is left active.
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_image_raw(h, ones.data(), 100, 100, 8, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(roi_mask_rows(mask()), nullptr);
    EXPECT_EQ(mask()->channel_info, nullptr);
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_image_raw(h, nullptr, 100, 120, 8, 0), OV_J2K_ERR_NULL_ARGUMENT);
    for (int32_t bits : {0, 17, -17, 32})
        EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_image_raw(h, ones.data(), 100, 120, bits, 0),
                  OV_J2K_ERR_INVALID_ARGUMENT)
            << bits;
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_image_raw(h, ones.data(), 0, 120, 8, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_image_raw(h, ones.data(), UINT64_MAX, UINT64_MAX, 8, 0),
              OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(roi_mask_rows(mask()), nullptr);

    // Without an input any size is taken; the next input clears it.
    ASSERT_EQ(ov_j2k_reset_all_options(h), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_from_image_raw(h, ones.data(), 3, 4, 8, 0), OV_J2K_OK);
    EXPECT_EQ(mask()->rows, 3u);
    input(100, 120);
    EXPECT_EQ(roi_mask_rows(mask()), nullptr);
}

TEST_F(RoiTest, RawMaskFromAFile) {
    input(6, 10);
    const std::string path = ::testing::TempDir() + "ovj2k_roi_mask_" + std::to_string(getpid()) + ".bin";
    std::vector<uint32_t> v(60, 0);
    v[13] = 1;
    v[59] = 1;
    write_file_bytes(path, pack(v, 1));
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_from_file_raw(h, path.c_str(), 6, 10, 1, 0), OV_J2K_OK);
    Bytes m = bits_of_mask();
    ASSERT_EQ(m.size(), 60u);
    EXPECT_EQ(m[13], 1);
    EXPECT_EQ(m[59], 1);
    EXPECT_EQ(std::count(m.begin(), m.end(), 1), 2);
    // A file shorter than the layout is refused rather than read past.
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_file_raw(h, path.c_str(), 6, 10, 2, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(roi_mask_rows(mask()), nullptr);
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_file_raw(h, (path + ".none").c_str(), 6, 10, 1, 0), OV_J2K_ERR_FILE_OPEN);
    std::remove(path.c_str());
}

TEST_F(RoiTest, MaskFromImages) {
    const uint64_t rows = 6, cols = 9;
    input(rows, cols);
    Bytes grey(rows * cols, 0), want(rows * cols, 0);
    for (size_t i = 0; i < grey.size(); i += 4) grey[i] = uint8_t(i + 1), want[i] = 1;
    // An 8-bit PGX and a PNM detected from their bytes.
    for (int32_t type : {OV_J2K_TYPE_PGX, OV_J2K_TYPE_PNM}) {
        const Bytes file = image_bytes(type, grey, rows, cols, 1, 8);
        ASSERT_EQ(ov_j2k_set_output_j2k_roi_from_image(h, file.data(), file.size()), OV_J2K_OK) << type;
        EXPECT_EQ(bits_of_mask(), want) << type;
        ASSERT_EQ(ov_j2k_set_output_j2k_roi_from_image_type(h, file.data(), file.size(), type), OV_J2K_OK) << type;
        EXPECT_EQ(bits_of_mask(), want) << type;
    }
    // 16-bit samples: only the zero test counts, whichever byte holds the bits.
    Bytes wide;
    for (size_t i = 0; i < grey.size(); ++i) {
        const uint16_t s = want[i] ? uint16_t((i % 2) ? 0x0100 : 0x0001) : 0;
        wide.insert(wide.end(), {uint8_t(s), uint8_t(s >> 8)});
    }
    const Bytes pgx16 = image_bytes(OV_J2K_TYPE_PGX, wide, rows, cols, 1, 16);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_from_image(h, pgx16.data(), pgx16.size()), OV_J2K_OK);
    EXPECT_EQ(bits_of_mask(), want);
    // A colour image gives its first channel.
    Bytes rgb(3 * rows * cols, 9);
    std::copy(grey.begin(), grey.end(), rgb.begin());
    const Bytes ppm = image_bytes(OV_J2K_TYPE_PNM, rgb, rows, cols, 3, 24);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_from_image(h, ppm.data(), ppm.size()), OV_J2K_OK);
    EXPECT_EQ(bits_of_mask(), want);

    // Failures leave no mask.
    const Bytes other = image_bytes(OV_J2K_TYPE_PGX, Bytes(rows * (cols + 1), 1), rows, cols + 1, 1, 8);
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_image(h, other.data(), other.size()), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(roi_mask_rows(mask()), nullptr);
    const unsigned char junk[] = "not an image";
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_image(h, junk, sizeof(junk)), OV_J2K_ERR_UNKNOWN_TYPE);
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_image(h, nullptr, 10), OV_J2K_ERR_UNKNOWN_TYPE);
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_image_type(h, pgx16.data(), pgx16.size(), 0), OV_J2K_ERR_UNKNOWN_TYPE);
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_image_type(h, pgx16.data(), pgx16.size(), OV_J2K_TYPE_RAW),
              OV_J2K_ERR_UNKNOWN_TYPE);
    EXPECT_NE(ov_j2k_set_output_j2k_roi_from_image(h, pgx16.data(), 20), OV_J2K_OK) << "truncated samples";
    EXPECT_EQ(roi_mask_rows(mask()), nullptr);
}

// A codestream and a file: the mask is channel 0 of the decoded image.
TEST_F(RoiTest, MaskFromACodestreamFile) {
    const std::string path = std::string(OVJ2K_TEST_DATA) + "/j2k/rgb_67x49.j2k";
    const Bytes stream = read_file_bytes(path);
    ASSERT_FALSE(stream.empty());
    ASSERT_EQ(ov_j2k_set_input_image(h, stream.data(), stream.size()), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_RAW), OV_J2K_OK);
    unsigned char* planes = nullptr;
    size_t len = 0;
    ASSERT_EQ(ov_j2k_get_output_image(h, &planes, &len), OV_J2K_OK);
    Bytes want(planes, planes + 67 * 49);
    ov_j2k_free(h, planes);
    for (auto& b : want) b = b != 0;
    ASSERT_GT(std::count(want.begin(), want.end(), 0), 0) << "the test wants both kinds of pixel";

    ASSERT_EQ(ov_j2k_set_output_j2k_roi_from_file(h, path.c_str()), OV_J2K_OK);
    EXPECT_EQ(mask()->rows, 49u);
    EXPECT_EQ(mask()->cols, 67u);
    EXPECT_EQ(bits_of_mask(), want);
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_from_file(h, (path + ".none").c_str()), OV_J2K_ERR_FILE_OPEN);
    EXPECT_EQ(roi_mask_rows(mask()), nullptr);
}

TEST_F(RoiTest, Shapes) {
    // Nothing to draw on without an input.
    EXPECT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_RECTANGLE, 0, 0, 4, 4), OV_J2K_OK);
    EXPECT_EQ(roi_mask_rows(mask()), nullptr);

    const uint64_t rows = 12, cols = 16;
    input(rows, cols);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_ELLIPSE, 0, 0, 10, 6), OV_J2K_OK);
    Bytes want(rows * cols, 0);
    for (uint64_t py = 0; py < rows; ++py)
        for (uint64_t px = 0; px < cols; ++px) {
            const double dx = double(px) - 5, dy = double(py) - 3;
            want[py * cols + px] = dx * dx / 25 + dy * dy / 9 < 1;
        }
    EXPECT_EQ(bits_of_mask(), want);
    EXPECT_EQ(want[3 * cols + 1], 1);
    EXPECT_EQ(want[3 * cols + 0], 0);

    // Shapes accumulate; a rectangle covers [x, x + width) x [y, y + height).
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_RECTANGLE, 12, 8, 3, 2), OV_J2K_OK);
    for (uint64_t py = 8; py < 10; ++py)
        for (uint64_t px = 12; px < 15; ++px) want[py * cols + px] = 1;
    EXPECT_EQ(bits_of_mask(), want);
    // Other shape codes draw nothing.
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, 7, 0, 0, 16, 12), OV_J2K_OK);
    EXPECT_EQ(bits_of_mask(), want);

    // Shapes reaching past any edge are cut there; starting beyond the mask draws nothing.
    ASSERT_EQ(ov_j2k_set_output_j2k_clear_roi(h), OV_J2K_OK);
    EXPECT_EQ(roi_mask_rows(mask()), nullptr);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_RECTANGLE, 20, 0, 5, 5), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_ELLIPSE, 0, 1000, 5, 5), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_RECTANGLE, INT64_MAX, INT64_MAX, UINT64_MAX, UINT64_MAX),
              OV_J2K_OK);
    EXPECT_EQ(bits_of_mask(), Bytes(rows * cols, 0));
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_RECTANGLE, -3, -2, 5, 4), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_RECTANGLE, 14, 10, UINT64_MAX, UINT64_MAX), OV_J2K_OK);
    Bytes cut(rows * cols, 0);
    for (uint64_t py = 0; py < 2; ++py)
        for (uint64_t px = 0; px < 2; ++px) cut[py * cols + px] = 1;
    for (uint64_t py = 10; py < rows; ++py)
        for (uint64_t px = 14; px < cols; ++px) cut[py * cols + px] = 1;
    EXPECT_EQ(bits_of_mask(), cut);
    // An ellipse around a centre left of the mask keeps the part that falls inside.
    ASSERT_EQ(ov_j2k_set_output_j2k_clear_roi(h), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_ELLIPSE, -8, 0, 16, 12), OV_J2K_OK);
    Bytes half(rows * cols, 0);
    for (uint64_t py = 0; py < rows; ++py)
        for (uint64_t px = 0; px < cols; ++px) {
            const double dx = double(px), dy = double(py) - 6;
            half[py * cols + px] = dx * dx / 64 + dy * dy / 36 < 1;
        }
    EXPECT_EQ(bits_of_mask(), half);
}

// The mask's blocks go with every reset of the record, the row pointers included.
TEST_F(RoiTest, ResetsReleaseTheMask) {
    input(8, 8);
    const size_t before = tracked_count(ctx);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_RECTANGLE, 1, 1, 2, 2), OV_J2K_OK);
    EXPECT_GT(tracked_count(ctx), before);
    ASSERT_EQ(ov_j2k_output_reset_options(h), OV_J2K_OK);
    EXPECT_EQ(roi_mask_rows(mask()), nullptr);
    EXPECT_EQ(tracked_count(ctx), before);
    ASSERT_EQ(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_RECTANGLE, 1, 1, 2, 2), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_clear_roi(h), OV_J2K_OK);
    EXPECT_EQ(tracked_count(ctx), before);
    EXPECT_EQ(mask()->type, 0);
}

}  // namespace
