// The output pipeline: upsampling, the decoded image size, geometry and type checks, the
// dispatch of stages this build does not hold, caller memory, file output and layer streaming.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "img_util.h"
#include "j2k_decode.h"
#include "raw_pipeline.h"
#include "test_util.h"

namespace {

using PipelineTest = CodecFixture;

// Per process: test runs side by side (other builds, other checkouts) never share a file.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "ovj2k_pipeline_" + std::to_string(getpid()) + "_" + name;
}

struct Sub {
    uint32_t x, y;
    uint32_t precision;
};

// Source index along one axis: the index advances after every output position u for which
// u + p is a multiple of k (p = 1 for an even output count, 0 for an odd one), so it is
// u / k for even counts and ceil(u / k) for odd ones, never past the last source sample.
uint64_t model_index(uint64_t u, uint64_t k, uint64_t outputs, uint64_t sources) {
    uint64_t j = outputs % 2 == 0 ? u / k : (u + k - 1) / k;
    return j < sources ? j : sources - 1;
}

uint32_t gcd(uint32_t a, uint32_t b) { return b ? gcd(b, a % b) : a; }

TEST_F(PipelineTest, UpsamplingMatchesTheModel) {
    struct Case {
        uint64_t rows, cols;
        std::vector<Sub> channels;
    } cases[] = {
        {4, 6, {{1, 1, 8}, {2, 2, 8}}},
        {5, 5, {{1, 1, 8}, {2, 2, 8}}},
        {5, 7, {{1, 1, 8}, {3, 3, 8}}},    // odd widths with a factor of 3
        {5, 5, {{1, 1, 8}, {3, 4, 12}}},   // two-byte samples
        {4, 8, {{2, 2, 8}, {4, 4, 8}}},    // the common grid is itself subsampled
        {7, 5, {{1, 1, 8}, {3, 1, 8}, {1, 2, 8}}},
        {9, 11, {{1, 1, 8}, {5, 5, 16}, {2, 3, 8}}},
    };
    for (const Case& c : cases) {
        ImageRecord* R = &h->decoded;
        fresh_channel_array(ctx, R, c.channels.size());
        R->rows = c.rows;
        R->cols = c.cols;
        uint32_t gx = 0, gy = 0;
        std::vector<std::vector<uint16_t>> source;
        for (size_t i = 0; i < c.channels.size(); ++i) {
            const Sub& s = c.channels[i];
            gx = gcd(gx, s.x);
            gy = gcd(gy, s.y);
            ImageChannel& ch = R->channel_info[i];
            ch.x_subsampling = s.x;
            ch.y_subsampling = s.y;
            ch.precision = static_cast<uint8_t>(s.precision);
            uint64_t n = ((c.rows + s.y - 1) / s.y) * ((c.cols + s.x - 1) / s.x);
            std::vector<uint16_t> v(n);
            for (uint64_t k = 0; k < n; ++k) v[k] = static_cast<uint16_t>(s.precision > 8 ? 1000 + 3 * k : k + 1);
            source.push_back(v);
            uint32_t bw = s.precision > 8 ? 2 : 1;
            auto* plane = static_cast<unsigned char*>(SafeMallocInternal(ctx, n * bw));
            for (uint64_t k = 0; k < n; ++k) {
                if (bw == 1)
                    plane[k] = static_cast<unsigned char>(v[k]);
                else
                    std::memcpy(plane + 2 * k, &v[k], 2);
            }
            ch.plane = plane;
        }
        size_t before = tracked_count(ctx);
        upsample(ctx, 0, R);
        EXPECT_EQ(tracked_count(ctx), before);
        uint64_t out_rows = (c.rows + gy - 1) / gy, out_cols = (c.cols + gx - 1) / gx;
        for (size_t i = 0; i < c.channels.size(); ++i) {
            const Sub& s = c.channels[i];
            const ImageChannel& ch = R->channel_info[i];
            SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " channel " + std::to_string(i));
            EXPECT_EQ(ch.x_subsampling, gx);
            EXPECT_EQ(ch.y_subsampling, gy);
            uint64_t src_rows = (c.rows + s.y - 1) / s.y, src_cols = (c.cols + s.x - 1) / s.x;
            ASSERT_EQ(tracked_block_size(ch.plane), out_rows * out_cols * (s.precision > 8 ? 2 : 1));
            for (uint64_t y = 0; y < out_rows; ++y) {
                for (uint64_t x = 0; x < out_cols; ++x) {
                    uint64_t sy = model_index(y, s.y / gy, out_rows, src_rows);
                    uint64_t sx = model_index(x, s.x / gx, out_cols, src_cols);
                    uint16_t expect = source[i][sy * src_cols + sx];
                    uint16_t got;
                    if (s.precision > 8)
                        std::memcpy(&got, static_cast<unsigned char*>(ch.plane) + 2 * (y * out_cols + x), 2);
                    else
                        got = static_cast<unsigned char*>(ch.plane)[y * out_cols + x];
                    ASSERT_EQ(got, expect) << "at " << y << "," << x;
                }
            }
        }
    }
}

// The inputs of the decoded image size, as the cases below give them.
struct DecodeGeometry {
    uint64_t xsiz, ysiz, xosiz, yosiz;
    bool tile_selected;
    uint64_t tile_x0, tile_y0, tile_width, tile_height;
    int32_t resolution_level;  // -1 read as 1
    int32_t progression;
    int32_t progression_level;
    bool full_size;
    uint64_t region[4];  // left, right, top, bottom (right and bottom exclusive)
    uint32_t gx, gy;
};

// The decoded size the decoder reports for a parsed codestream of that geometry.
void decoded_image_size(const DecodeGeometry& g, uint64_t* rows, uint64_t* cols) {
    TileComponent tc{};
    tc.XRsiz = g.gx;
    tc.YRsiz = g.gy;
    CodingParams cp{};
    cp.image_width = g.xsiz;
    cp.image_height = g.ysiz;
    cp.image_offset_x = g.xosiz;
    cp.image_offset_y = g.yosiz;
    cp.selected_tile = g.tile_selected ? 0 : -1;
    cp.tile_x0 = g.tile_x0;
    cp.tile_y0 = g.tile_y0;
    cp.tile_width = g.tile_width;
    cp.tile_height = g.tile_height;
    cp.resolution_level = g.resolution_level < 1 ? 1 : uint64_t(g.resolution_level);
    cp.progression = uint8_t(g.progression);
    cp.progression_level = uint64_t(g.progression_level);
    cp.full_size = g.full_size;
    cp.region_x0 = g.region[0];
    cp.region_x1 = g.region[1];
    cp.region_y0 = g.region[2];
    cp.region_y1 = g.region[3];
    cp.component_count = 1;
    cp.components = &tc;
    get_size_from_param(nullptr, &cp, rows, cols);
}

TEST(DecodedImageSize, FollowsLevelsRegionsTilesAndGrid) {
    const uint64_t all[4] = {0, OV_J2K_REGION_END, 0, OV_J2K_REGION_END};
    struct Case {
        const char* what;
        DecodeGeometry g;
        uint64_t rows, cols;
    };
    auto geo = [&](uint64_t xsiz, uint64_t ysiz, uint64_t xo, uint64_t yo, int32_t level, uint32_t g = 1) {
        DecodeGeometry d{};
        d.xsiz = xsiz;
        d.ysiz = ysiz;
        d.xosiz = xo;
        d.yosiz = yo;
        d.resolution_level = level;
        d.progression = OV_J2K_PROGRESSION_LRCP;
        d.progression_level = 1;
        std::memcpy(d.region, all, sizeof all);
        d.gx = d.gy = g;
        return d;
    };
    auto with_region = [](DecodeGeometry d, uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1) {
        d.region[0] = x0;
        d.region[1] = x1;
        d.region[2] = y0;
        d.region[3] = y1;
        return d;
    };
    auto with_tile = [](DecodeGeometry d, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h) {
        d.tile_selected = true;
        d.tile_x0 = x0;
        d.tile_y0 = y0;
        d.tile_width = w;
        d.tile_height = h;
        return d;
    };
    DecodeGeometry rpcl = geo(101, 101, 0, 0, 1);
    rpcl.progression = OV_J2K_PROGRESSION_RPCL;
    rpcl.progression_level = 3;
    DecodeGeometry full = geo(101, 101, 0, 0, 3);
    full.full_size = true;
    const Case cases[] = {
        {"whole", geo(101, 101, 0, 0, 1), 101, 101},
        {"level -1 is 1", geo(101, 101, 0, 0, -1), 101, 101},
        {"common grid 2", geo(101, 101, 0, 0, 1, 2), 51, 51},
        {"level 2", geo(101, 101, 0, 0, 2), 51, 51},
        {"offset image", geo(110, 60, 10, 20, 1), 40, 100},
        {"offset image level 3", geo(110, 60, 10, 20, 3), 15 - 5, 28 - 3},
        {"region", with_region(geo(101, 101, 0, 0, 1), 10, 50, 20, 30), 10, 40},
        {"region past the image", with_region(geo(101, 101, 0, 0, 1), 90, 200, 95, 300), 6, 11},
        {"region past the image level 2", with_region(geo(101, 101, 0, 0, 2), 90, 200, 95, 300), 51 - 48, 51 - 45},
        {"region beyond the image", with_region(geo(101, 101, 0, 0, 1), 150, 200, 0, 10), 10, 0},
        {"region before the offset", with_region(geo(110, 60, 10, 20, 1), 0, 30, 0, 30), 10, 20},
        {"tile", with_tile(geo(101, 101, 0, 0, 1), 64, 0, 37, 64), 64, 37},
        {"tile level 2", with_tile(geo(101, 101, 0, 0, 2), 64, 0, 37, 64), 32, 19},
        {"RPCL takes the larger level", rpcl, 26, 26},
        {"full-size flag", full, 101, 101},
    };
    for (const Case& c : cases) {
        uint64_t rows = 0, cols = 0;
        decoded_image_size(c.g, &rows, &cols);
        EXPECT_EQ(rows, c.rows) << c.what;
        EXPECT_EQ(cols, c.cols) << c.what;
    }
}

// An 8-bit grey raw image of 3 x 4 pixels with samples 0 .. 11.
void set_grey(CodecHandle* h) {
    unsigned char px[12];
    for (int i = 0; i < 12; ++i) px[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, px, 3, 4, 1, 8, 0), OV_J2K_OK);
}

TEST_F(PipelineTest, OutputTypesAndGeometry) {
    for (int t : {76, 81, 129, 144, 145, 146, 147, 148, 0, 65})
        EXPECT_EQ(ov_j2k_set_output_type(h, t), OV_J2K_ERR_INVALID_ARGUMENT) << t;
    for (int t : {64, 66, 67, 68, 69, 70, 71, 72, 74, 75, 77, 79, 89, 90, 91, 128, 130})
        EXPECT_EQ(ov_j2k_set_output_type(h, t), OV_J2K_OK) << t;
    set_grey(h);
    unsigned char* buf = nullptr;
    size_t len = 0;
    // No output type chosen yet.
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_RAW), OV_J2K_OK);
    h->output.image_offset_x = 4;  // equal to the width
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 0),
              OV_J2K_ERR_INVALID_ARGUMENT);
    h->output.image_offset_x = 2;
    h->output.tile_offset_x = 3;  // beyond the image offset
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_INVALID_ARGUMENT);
    h->output.tile_offset_x = 1;
    h->output.tile_width = 1;  // the first tile ends before the image starts
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_INVALID_ARGUMENT);
    h->output.tile_width = 2;
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    EXPECT_EQ(len, 12u);
    ov_j2k_free(h, buf);
}

TEST_F(PipelineTest, StagesNotInThisBuildAreRefused) {
    set_grey(h);
    unsigned char* buf = nullptr;
    size_t len = 0;
    for (int t : {90, 66, 68, 69, 70, 71, 77, 89, 91, 128, 130}) {
        EXPECT_EQ(ov_j2k_get_output_image_type(h, t, &buf, &len), OV_J2K_ERR_NOT_IN_BUILD) << t;
        EXPECT_EQ(buf, nullptr);
    }
    // These readers are not part of this build yet.
    for (int t : {OV_J2K_TYPE_TIFF, OV_J2K_TYPE_BMP, OV_J2K_TYPE_JPEG,
                  OV_J2K_TYPE_PNG, OV_J2K_TYPE_DICOM}) {
        h->input.type = -t;
        const unsigned char bytes[4] = {};
        h->input.data = const_cast<unsigned char*>(bytes);
        EXPECT_EQ(status_of([&] { internal_decode_image(h, -1, 0, &h->input, &h->decoded, &h->output, nullptr, 0); }),
                  uint32_t(OV_J2K_ERR_NOT_IN_BUILD))
            << t;
        h->input.data = nullptr;
    }
    // Internal raw samples are the codestream decoder's.
    EXPECT_EQ(ov_j2k_get_output_image_internal_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, nullptr),
              OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE);
}

TEST_F(PipelineTest, AdjustmentsThatWouldBeSkippedAreRefused) {
    set_grey(h);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_RAW), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    h->output.rotation = 90;
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_NOT_IN_BUILD);
    h->output.rotation = 360;
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    ov_j2k_free(h, buf);
    buf = nullptr;
    h->decoded.target_rows = 2;
    h->decoded.target_cols = 2;
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_NOT_IN_BUILD);
    h->decoded.target_rows = 30;  // larger than the image: no resize runs
    h->decoded.target_cols = 40;
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    ov_j2k_free(h, buf);
    buf = nullptr;
    h->decoded.target_rows = h->decoded.target_cols = 0;
    h->input.channel_info[0].target_depth = 4;
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_NOT_IN_BUILD);
    h->input.channel_info[0].target_depth = 8;  // equal, no window: nothing to do
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    ov_j2k_free(h, buf);
    buf = nullptr;
    // Raw retrievals start from default output options, so a rotation does not apply.
    h->input.channel_info[0].target_depth = 0;
    h->output.rotation = 90;
    ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 0), OV_J2K_OK);
    EXPECT_EQ(h->output.rotation, 0);
    ov_j2k_free(h, buf);
}

TEST_F(PipelineTest, RawRetrievalKeepsOnlyTheOutputByteOrder) {
    unsigned char px[8] = {1, 0, 2, 0, 3, 0, 4, 0};
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, px, 2, 2, 1, 16, 0), OV_J2K_OK);
    h->output.raw_endianness = OV_J2K_ENDIAN_BIG;
    h->output.layers = 5;
    unsigned char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 0), OV_J2K_OK);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), (std::vector<unsigned char>{0, 1, 0, 2, 0, 3, 0, 4}));
    EXPECT_EQ(h->output.layers, 1);
    EXPECT_EQ(h->output.raw_endianness, uint64_t(OV_J2K_ENDIAN_BIG));
    ov_j2k_free(h, buf);
}

TEST_F(PipelineTest, OnePlaneIsHandedOverAndTheImageStillComesBackNextTime) {
    std::vector<unsigned char> px(16 * 16 * 2, 3);
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, px.data(), 16, 16, 1, 16, 0), OV_J2K_OK);
    for (int i = 0; i < 3; ++i) {
        unsigned char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 0), OV_J2K_OK);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), px);
        ov_j2k_free(h, buf);
    }
    // Converted at once: the decoded plane is the only copy, so it is copied, not given away.
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, px.data(), 16, 32, 1, 8, 0), OV_J2K_OK);
    for (int i = 0; i < 3; ++i) {
        unsigned char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 0), OV_J2K_OK);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), px);
        ov_j2k_free(h, buf);
    }
}

TEST_F(PipelineTest, ProducedFlagDoesNotHideTheOutput) {
    set_grey(h);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_RAW), OV_J2K_OK);
    h->output.produced = 1;  // left by an earlier rewrite
    unsigned char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 12u);
    ov_j2k_free(h, buf);
}

TEST_F(PipelineTest, CallersBufferLeavesTheRecordsWhenARetrievalFails) {
    set_grey(h);
    std::vector<unsigned char> mine(64, 0xEE);
    unsigned char* buf = mine.data();
    size_t len = mine.size();
    // Fails in the writer, after the caller's buffer became the output record's data.
    EXPECT_EQ(ov_j2k_get_output_image_raw_ex(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 4, 0),
              OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(h->output.data, nullptr);
    EXPECT_EQ(ov_j2k_output_reset_options(h), OV_J2K_OK);
    // A JP2 file larger than the caller's buffer: the size it needs comes back.
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_JP2), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_GT(len, mine.size());
    EXPECT_EQ(buf, mine.data());
    EXPECT_EQ(h->output.data, nullptr);
    EXPECT_EQ(ov_j2k_reset_all_options(h), OV_J2K_OK);
    EXPECT_EQ(mine, std::vector<unsigned char>(64, 0xEE));
}

TEST_F(PipelineTest, CallersBufferThroughTheGeneralRetrieval) {
    set_grey(h);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_RAW), OV_J2K_OK);
    std::vector<unsigned char> mine(11, 0xEE);
    unsigned char* buf = mine.data();
    size_t len = mine.size();
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(mine, std::vector<unsigned char>(11, 0xEE));
    mine.assign(12, 0xEE);
    buf = mine.data();
    len = 12;
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    EXPECT_EQ(buf, mine.data());
    EXPECT_EQ(mine[11], 11);
    // The typed retrieval hands over library buffers only.
    len = 12;
    EXPECT_EQ(ov_j2k_get_output_image_type(h, OV_J2K_TYPE_RAW, &buf, &len), OV_J2K_ERR_BUFFER_TOO_SMALL);
    uint64_t len64 = 12;
    EXPECT_EQ(ov_j2k_get_output_image_type64(h, OV_J2K_TYPE_RAW, &buf, &len64), OV_J2K_OK);
    EXPECT_EQ(len64, 12u);
    buf = nullptr;
    ASSERT_EQ(ov_j2k_get_output_image64(h, &buf, &len64), OV_J2K_OK);
    EXPECT_EQ(len64, 12u);
    ov_j2k_free(h, buf);
}

TEST_F(PipelineTest, OutputBuffersComeFromTheCallersAllocatorWhenOneIsSet) {
    struct Counter {
        int allocs = 0, frees = 0;
    } counter;
    auto alloc = [](void* c, size_t n) -> void* {
        ++static_cast<Counter*>(c)->allocs;
        return std::malloc(n);
    };
    auto release = [](void* c, void* b) {
        ++static_cast<Counter*>(c)->frees;
        std::free(b);
    };
    ASSERT_EQ(ov_j2k_set_output_memory_callback(h, &counter, alloc, release), OV_J2K_OK);
    unsigned char px[4] = {1, 2, 3, 4};
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, px, 2, 2, 1, 8, 0), OV_J2K_OK);
    for (uint8_t interleaved : {0, 1}) {
        unsigned char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, interleaved),
                  OV_J2K_OK);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), (std::vector<unsigned char>{1, 2, 3, 4}));
        release(&counter, buf);
    }
    EXPECT_EQ(counter.allocs, 2);
    EXPECT_EQ(counter.frees, 2);
}

TEST_F(PipelineTest, OutputToFiles) {
    set_grey(h);
    std::string path = temp_path("grey.raw");
    EXPECT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_RAW), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_get_output_image_file(h, nullptr), OV_J2K_ERR_NULL_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_output_image_file(h, (::testing::TempDir() + "no/such/dir/x").c_str()),
              OV_J2K_ERR_FILE_OPEN);
    ASSERT_EQ(ov_j2k_get_output_image_file(h, path.c_str()), OV_J2K_OK);
    std::vector<unsigned char> expect(12);
    for (int i = 0; i < 12; ++i) expect[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(read_file_bytes(path), expect);
    EXPECT_EQ(h->flags & OV_J2K_FLAG_OUTPUT_DIRECT, 0u);
    std::remove(path.c_str());
    // A J2K output goes straight to the file, and the flag does not stay set.
    ASSERT_EQ(ov_j2k_get_output_image_file_type(h, path.c_str(), OV_J2K_TYPE_J2K), OV_J2K_OK);
    EXPECT_EQ(h->flags & OV_J2K_FLAG_OUTPUT_DIRECT, 0u);
    const std::vector<unsigned char> j2k = read_file_bytes(path);
    ASSERT_GE(j2k.size(), 4u);
    EXPECT_EQ(std::vector<unsigned char>(j2k.begin(), j2k.begin() + 4), (std::vector<unsigned char>{0xFF, 0x4F, 0xFF, 0x51}));
    EXPECT_EQ(ov_j2k_get_output_image_file_type(h, path.c_str(), 76), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_get_output_image_file_type(h, path.c_str(), OV_J2K_TYPE_RAW), OV_J2K_OK);
    EXPECT_EQ(read_file_bytes(path), expect);

    std::string raw = temp_path("grey2.raw");
    uint64_t rows = 0, cols = 0, channels = 0;
    int32_t bits = 0;
    EXPECT_EQ(ov_j2k_get_output_image_file_raw(h, nullptr, &rows, &cols, &channels, &bits, 0),
              OV_J2K_ERR_NULL_ARGUMENT);
    ASSERT_EQ(ov_j2k_get_output_image_file_raw(h, raw.c_str(), &rows, &cols, &channels, &bits, 1), OV_J2K_OK);
    EXPECT_EQ(rows, 3u);
    EXPECT_EQ(cols, 4u);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(read_file_bytes(raw), expect);
    std::remove(path.c_str());
    std::remove(raw.c_str());
}

TEST_F(PipelineTest, TileByTileFileOutput) {
    std::string path = temp_path("tiles.j2k");
    h->output.name = tracked_strdup(ctx, path.c_str());
    ByteStream s;
    bytestream_init(ctx, &s);
    const unsigned char a[] = {1, 2, 3}, b[] = {4, 5};
    bytestream_write_buffer(&s, a, 3);
    write_j2ktile_tofile(ctx, nullptr, &s, 0, &h->output);
    EXPECT_EQ(s.data, nullptr);
    bytestream_write_buffer(&s, b, 2);
    write_j2ktile_tofile(ctx, nullptr, &s, 1, &h->output);
    EXPECT_EQ(read_file_bytes(path), (std::vector<unsigned char>{1, 2, 3, 4, 5}));
    tracked_release(ctx, h->output.name);
    h->output.name = tracked_strdup(ctx, (::testing::TempDir() + "no/such/dir/t.j2k").c_str());
    bytestream_write_buffer(&s, b, 2);
    EXPECT_EQ(status_of([&] { write_j2ktile_tofile(ctx, nullptr, &s, 1, &h->output); }), uint32_t(OV_J2K_ERR_FILE_WRITE));
    EXPECT_EQ(s.data, nullptr);
    std::remove(path.c_str());
}

TEST_F(PipelineTest, LayerStreamingKeepsALayerThatDidNotFit) {
    set_grey(h);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_RAW), OV_J2K_OK);
    h->output.layers = 3;
    int32_t status = -1;
    ASSERT_EQ(ov_j2k_get_output_j2k_encoder_status(h, &status), OV_J2K_OK);
    EXPECT_EQ(status, OV_J2K_STREAM_IDLE);
    EXPECT_EQ(ov_j2k_get_output_j2k_encoder_status(h, nullptr), OV_J2K_OK);
    std::vector<unsigned char> mine(12);
    unsigned char* buf = mine.data();
    size_t len = 5;
    EXPECT_EQ(ov_j2k_get_output_image_j2k_tile_part(h, &buf, &len, &status), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(status, OV_J2K_STREAM_MORE);
    EXPECT_EQ(h->output.stream_layer, 0) << "the layer is tried again";
    const int32_t expect[] = {OV_J2K_STREAM_MORE, OV_J2K_STREAM_MORE, OV_J2K_STREAM_DONE, OV_J2K_STREAM_DONE};
    for (int32_t e : expect) {
        len = mine.size();
        ASSERT_EQ(ov_j2k_get_output_image_j2k_tile_part(h, &buf, &len, &status), OV_J2K_OK);
        EXPECT_EQ(status, e);
        int32_t enc = -1;
        ov_j2k_get_output_j2k_encoder_status(h, &enc);
        EXPECT_EQ(enc, e);
    }
    EXPECT_EQ(h->output.stream_layer, 3);
    // A failing call leaves the counter where it was (streaming needs the layers in
    // tile-parts of their own).
    h->output.stream_layer = -1;
    h->output.type = OV_J2K_TYPE_J2K;
    EXPECT_EQ(ov_j2k_get_output_image_j2k_tile_part(h, &buf, &len, &status), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(h->output.stream_layer, -1);
}

TEST_F(PipelineTest, OutputFunction) {
    set_grey(h);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_get_output_image_by_callback(h, nullptr, nullptr), OV_J2K_ERR_INVALID_ARGUMENT);
    auto fn = [](void*, unsigned char*, size_t) { return OV_J2K_CALLBACK_RELEASE; };
    ov_j2k_get_output_image_by_callback(h, fn, h);
    // The function serves that retrieval only.
    EXPECT_EQ(h->output.output_function, nullptr);
    EXPECT_EQ(h->output.output_context, nullptr);
    EXPECT_EQ(h->output.data, nullptr);
}

TEST_F(PipelineTest, KeepInputOffReleasesTheInputAfterTheDecode) {
    std::vector<unsigned char> px(24, 5);
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, px.data(), 2, 2, 3, 48, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_internal_option(h, OV_J2K_OPTION_KEEP_INPUT, 0), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_RAW), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(h->input.data, nullptr);
    ov_j2k_free(h, buf);
}

}  // namespace
