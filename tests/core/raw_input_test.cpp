// Input set-up and decoding controls: checks, what each setter stores, and the faults
// around caller memory, sizes and channel ranges.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "raw_pipeline.h"
#include "test_util.h"

namespace {

using RawInputTest = CodecFixture;

// Per process: test runs side by side (other builds, other checkouts) never share a file.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "ovj2k_raw_input_" + std::to_string(getpid()) + "_" + name;
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
}

std::vector<unsigned char> text_bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// A binary PNM of the given kind with samples 0, 1, 2, ...
std::vector<unsigned char> pnm(int kind, int cols, int rows) {
    std::string head = "P" + std::to_string(kind) + "\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
    std::vector<unsigned char> v = text_bytes(head);
    int per = kind == 6 ? 3 : 1;
    for (int i = 0; i < cols * rows * per; ++i) v.push_back(static_cast<unsigned char>(i));
    return v;
}

std::vector<unsigned char> raw_planar(CodecHandle* h, size_t* out_len = nullptr) {
    unsigned char* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 0), OV_J2K_OK);
    std::vector<unsigned char> v(buf, buf + (buf ? len : 0));
    ov_j2k_free(h, buf);
    if (out_len) *out_len = len;
    return v;
}

TEST_F(RawInputTest, MemoryInputDetectsAndCopiesCodestreams) {
    const unsigned char soc_siz[] = {0xFF, 0x4F, 0xFF, 0x51};
    EXPECT_EQ(ov_j2k_set_input_image(h, nullptr, 4), OV_J2K_ERR_NULL_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image(h, soc_siz, 0), OV_J2K_ERR_NULL_ARGUMENT);
    const unsigned char junk[] = {1, 2, 3, 4};
    EXPECT_EQ(ov_j2k_set_input_image(h, junk, 4), OV_J2K_ERR_UNKNOWN_TYPE);
    // The main header is read at once: a codestream cut after SIZ's marker is refused.
    EXPECT_EQ(ov_j2k_set_input_image64(h, soc_siz, 4), OV_J2K_ERR_SYNTAX);
    std::vector<unsigned char> j2k = read_file_bytes(std::string(OVJ2K_TEST_DATA) + "/j2k/grey_67x49.j2k");
    ASSERT_FALSE(j2k.empty());
    ASSERT_EQ(ov_j2k_set_input_image64(h, j2k.data(), j2k.size()), OV_J2K_OK);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_J2K);
    ASSERT_NE(h->input.data, nullptr);
    EXPECT_NE(h->input.data, j2k.data());
    EXPECT_EQ(h->input.length, j2k.size());
    EXPECT_EQ(h->input.rows, 49u);
    EXPECT_EQ(h->input.cols, 67u);
    EXPECT_EQ(h->input.channels, 1u);
    // Raw bytes after a raw layout description are not an image type of their own.
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, 2, 2, 1, 8, 0), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_image(h, junk, 4), OV_J2K_ERR_UNKNOWN_TYPE);
}

TEST_F(RawInputTest, TypedMemoryInput) {
    std::vector<unsigned char> img = pnm(5, 3, 2);
    EXPECT_EQ(ov_j2k_set_input_image_type(h, OV_J2K_TYPE_PNM, nullptr, 4), OV_J2K_ERR_NULL_ARGUMENT);
    for (int t : {0, int(OV_J2K_TYPE_RAW), int(OV_J2K_TYPE_RAW_INTERLEAVED), int(OV_J2K_TYPE_PNG), 3})
        EXPECT_EQ(ov_j2k_set_input_image_type(h, t, img.data(), img.size()), OV_J2K_ERR_UNKNOWN_TYPE) << t;
    ASSERT_EQ(ov_j2k_set_input_image_type(h, OV_J2K_TYPE_PNM, img.data(), img.size()), OV_J2K_OK);
    EXPECT_EQ(h->input.type, OV_J2K_TYPE_PNM);
    EXPECT_EQ(h->input.rows, 2u);
    EXPECT_EQ(h->input.cols, 3u);
    EXPECT_EQ(raw_planar(h), (std::vector<unsigned char>{0, 1, 2, 3, 4, 5}));
}

TEST_F(RawInputTest, ByteSamplesConvertAtOnceWiderOnesAreCopied) {
    std::vector<unsigned char> rgb(12);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, rgb.data(), 2, 2, 3, 24, 0), OV_J2K_OK);
    EXPECT_EQ(h->input.data, nullptr) << "converted at once, the caller's pointer not kept";
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_RAW);
    ASSERT_EQ(h->decoded.channels, 3u);
    for (int c = 0; c < 3; ++c) {
        ASSERT_NE(h->decoded.channel_info[c].plane, nullptr);
        EXPECT_EQ(tracked_block_size(h->decoded.channel_info[c].plane), 4u);
    }
    std::vector<unsigned char> wide(24, 7);
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, wide.data(), 2, 2, 3, 48, 1), OV_J2K_OK);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_RAW_INTERLEAVED);
    ASSERT_NE(h->input.data, nullptr);
    EXPECT_NE(h->input.data, wide.data());
    EXPECT_EQ(h->input.length, 24u);
    // Three 8-bit channels interleaved stay packed as given (colour space 19) and are
    // converted when the output is asked for.
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, rgb.data(), 2, 2, 3, 24, 1), OV_J2K_OK);
    EXPECT_EQ(h->decoded.raw_color_space, OV_J2K_RAW_CS_RGB_PACKED);
    EXPECT_EQ(raw_planar(h), (std::vector<unsigned char>{0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}));
}

TEST_F(RawInputTest, LayoutShares) {
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, 4, 5, 3, 25, 1), OV_J2K_OK);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_RAW_INTERLEAVED);
    EXPECT_EQ(h->input.rows, 4u);
    EXPECT_EQ(h->input.cols, 5u);
    ASSERT_EQ(h->input.channels, 3u);
    EXPECT_EQ(h->input.channel_info[0].precision, 9);
    EXPECT_EQ(h->input.channel_info[1].precision, 8);
    EXPECT_EQ(h->input.channel_info[2].precision, 8);
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(h->input.channel_info[c].container_bits, h->input.channel_info[c].precision);
        EXPECT_EQ(h->input.channel_info[c].x_subsampling, 1u);
    }
    ASSERT_EQ(ov_j2k_set_input_raw_information_ex(h, 1, 1, 2, -32, -24, 0), OV_J2K_OK);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_RAW);
    EXPECT_EQ(h->input.channel_info[0].precision, 0x80 | 12);
    EXPECT_EQ(h->input.channel_info[1].container_bits, 16);
}

TEST_F(RawInputTest, LayoutChecks) {
    struct Case {
        uint64_t rows, cols, channels;
        int32_t container, precision;
        OvJ2kStatus expect;
    } cases[] = {
        {2, 2, 0, 8, 8, OV_J2K_ERR_INVALID_ARGUMENT},         // no channel
        {2, 2, 1, 8, 12, OV_J2K_ERR_INVALID_ARGUMENT},        // container narrower than the precision
        {2, 2, 1, 17, 17, OV_J2K_ERR_INVALID_ARGUMENT},       // 17 bits
        {2, 2, 2, 33, 33, OV_J2K_ERR_INVALID_ARGUMENT},       // 17 + 16: the first share is too deep
        {2, 2, 2, 32, 32, OV_J2K_OK},                         // 16 + 16
        {2, 2, 3, 8, 2, OV_J2K_ERR_INVALID_ARGUMENT},         // a channel of no bits
        {2, 2, 3, 8, 3, OV_J2K_OK},                           // 1 + 1 + 1
        {2, 2, 1, 64, 16, OV_J2K_ERR_INVALID_ARGUMENT},       // container beyond 32 bits
        {2, 2, 1, -16, -16, OV_J2K_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ov_j2k_set_input_raw_information_ex(h, c.rows, c.cols, c.channels, c.container, c.precision, 0),
                  c.expect)
            << c.channels << " " << c.container << " " << c.precision;
    const unsigned char data[4] = {};
    EXPECT_EQ(ov_j2k_set_input_image_raw(h, data, 1, 1, 0, 8, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_raw(h, nullptr, 1, 1, 1, 8, 0), OV_J2K_ERR_NULL_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_raw(h, data, 1, 1, 1, 17, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_raw(h, data, 1, 1, 2, 33, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    // Sizes that do not fit 64 bits.
    EXPECT_EQ(ov_j2k_set_input_image_raw(h, data, uint64_t(1) << 40, uint64_t(1) << 40, 1, 8, 0),
              OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_raw_ex(h, data, uint64_t(1) << 31, uint64_t(1) << 31, 4, 64, 64, 1),
              OV_J2K_ERR_INVALID_ARGUMENT);
    // The most significant bit must leave the sample inside its container.
    EXPECT_EQ(ov_j2k_set_input_image_raw_extended(h, data, 1, 1, 1, 16, 12, 10, 0, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_raw_extended(h, data, 1, 1, 1, 16, 12, 16, 0, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_raw_extended(h, data, 1, 2, 1, 16, 12, 15, 0, 0), OV_J2K_OK);
    EXPECT_EQ(h->input.channel_info[0].shift, 4);
}

// A memory manager that fails from a given allocation on.
struct FailingAllocator {
    int left;
    static void* alloc(void* c, size_t n) {
        auto* self = static_cast<FailingAllocator*>(c);
        if (self->left-- <= 0) return nullptr;
        return std::malloc(n);
    }
    static void release(void*, void* b) { std::free(b); }
};

TEST(RawInputFaults, CallersPointerLeavesTheInputOnEveryFailure) {
    std::vector<unsigned char> rgb(3 * 64 * 64, 9);
    // Let creation through, then fail at every allocation of the set-up in turn.
    bool failed = false, succeeded = false;
    for (int budget = 0; budget < 40; ++budget) {
        FailingAllocator fa{1 << 30};
        CodecHandle* h = nullptr;
        ASSERT_EQ(ov_j2k_create_with_memory_manager(&h, &fa, FailingAllocator::alloc, FailingAllocator::release),
                  OV_J2K_OK);
        fa.left = budget;
        OvJ2kStatus st = ov_j2k_set_input_image_raw(h, rgb.data(), 64, 64, 3, 24, 0);
        EXPECT_NE(h->input.data, rgb.data());
        fa.left = 1 << 30;
        EXPECT_EQ(ov_j2k_input_reset_options(h), OV_J2K_OK) << "budget " << budget << " status " << st;
        EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
        failed = failed || st == OV_J2K_ERR_GENERAL;
        succeeded = succeeded || st == OV_J2K_OK;
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(succeeded);
}

TEST_F(RawInputTest, DecodeAtOnceFailureLeavesNoCallerPointer) {
    std::vector<unsigned char> img = pnm(5, 4, 4);
    img.pop_back();  // one sample short
    EXPECT_EQ(ov_j2k_set_input_image(h, img.data(), img.size()), OV_J2K_ERR_MISSING_DATA);
    EXPECT_EQ(h->input.data, nullptr);
    EXPECT_EQ(ov_j2k_reset_all_options(h), OV_J2K_OK);
}

TEST_F(RawInputTest, RawChannelsAndTheirChecks) {
    const unsigned char four[4] = {1, 2, 3, 4};
    EXPECT_EQ(ov_j2k_set_input_image_raw_channel(h, 0, four, 4), OV_J2K_ERR_NO_INPUT);
    EXPECT_EQ(ov_j2k_set_input_raw_channel_bpp(h, 0, 8), OV_J2K_ERR_NO_INPUT);
    EXPECT_EQ(ov_j2k_set_input_raw_channel_subsampling(h, 0, 1, 1), OV_J2K_ERR_NO_INPUT);
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, 2, 2, 2, 16, 0), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_image_raw_channel(h, 0, nullptr, 4), OV_J2K_ERR_NULL_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_raw_channel(h, 2, four, 4), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_raw_channel(h, 0, four, 3), OV_J2K_ERR_INVALID_ARGUMENT) << "short plane";
    ASSERT_EQ(ov_j2k_set_input_image_raw_channel(h, 0, four, 4), OV_J2K_OK);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_RAW_CHANNELS);
    // Subsampled channel 1: 1 x 1 sample of a 2 x 2 image.
    EXPECT_EQ(ov_j2k_set_input_raw_channel_subsampling(h, 1, 0, 2), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_raw_channel_subsampling(h, 1, 2, 256), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_raw_channel_subsampling(h, 2, 2, 2), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_input_raw_channel_subsampling(h, 1, 2, 2), OV_J2K_OK);
    const unsigned char one[1] = {9};
    ASSERT_EQ(ov_j2k_set_input_image_raw_channel(h, 1, one, 1), OV_J2K_OK);
    // The subsampled channel is replicated up to the full grid.
    EXPECT_EQ(raw_planar(h), (std::vector<unsigned char>{1, 2, 3, 4, 9, 9, 9, 9}));
    // A channel given again replaces the earlier plane, and the next output shows it.
    const unsigned char other[4] = {5, 6, 7, 8};
    size_t before = tracked_count(ctx);
    ASSERT_EQ(ov_j2k_set_input_image_raw_channel(h, 0, other, 4), OV_J2K_OK);
    EXPECT_EQ(tracked_count(ctx), before);
    EXPECT_EQ(raw_planar(h), (std::vector<unsigned char>{5, 6, 7, 8, 9, 9, 9, 9}));
    // A depth change that the plane no longer holds is refused when the output is made.
    ASSERT_EQ(ov_j2k_set_input_raw_channel_bpp(h, 0, 12), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 0),
              OV_J2K_ERR_INVALID_ARGUMENT);
}

TEST_F(RawInputTest, ChannelDepth) {
    const unsigned char rgb[12] = {};
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, rgb, 2, 2, 3, 24, 0), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_raw_channel_bpp(h, 3, 8), OV_J2K_ERR_INVALID_ARGUMENT);
    for (int bad : {17, -17, 0}) EXPECT_EQ(ov_j2k_set_input_raw_channel_bpp(h, 0, bad), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_input_raw_channel_bpp(h, 1, -6), OV_J2K_OK);
    EXPECT_EQ(h->input.channel_info[1].precision, 0x86);
    EXPECT_EQ(h->decoded.channel_info[1].precision, 0x86) << "the decoded channel follows";
    // The decoded 8-bit plane cannot take a 12-bit depth.
    EXPECT_EQ(ov_j2k_set_input_raw_channel_bpp(h, 0, -12), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(h->input.channel_info[0].precision, 8);
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, 1, 1, 1, 16, 0), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_raw_channel_bpp(h, 0, -12), OV_J2K_OK);
    EXPECT_EQ(h->input.channel_info[0].precision, 0x80 | 12);
}

TEST_F(RawInputTest, RawRegions) {
    const unsigned char px[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(ov_j2k_set_input_image_raw_region(h, 0, 0, 2, 2, 3, px, 1), OV_J2K_ERR_NO_INPUT);
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, 8, 8, 3, 24, 1), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_image_raw_region(h, 0, 0, 2, 2, 4, px, 1), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_raw_region(h, 0, 0, 0, 2, 3, px, 1), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_raw_region(h, 0, 0, 2, 0, 3, px, 1), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_input_image_raw_region(h, 1, 2, 2, 2, 3, px, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_image_raw_region(h, 4, 4, 2, 2, 3, px, 0), OV_J2K_OK);
    EXPECT_EQ(h->input.type, OV_J2K_TYPE_RAW_REGIONS);
    RegionBuffer* r = h->input.regions;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->row, 1u);
    EXPECT_EQ(r->col, 2u);
    auto plane = [](RegionBuffer* reg, int c) {
        auto* p = static_cast<unsigned char*>(reg->planes[c].plane);
        return std::vector<unsigned char>(p, p + 4);
    };
    EXPECT_EQ(plane(r, 0), (std::vector<unsigned char>{1, 4, 7, 10}));  // de-interleaved
    EXPECT_EQ(plane(r, 2), (std::vector<unsigned char>{3, 6, 9, 12}));
    ASSERT_NE(r->next, nullptr);
    EXPECT_EQ(plane(r->next, 1), (std::vector<unsigned char>{5, 6, 7, 8}));  // planar
    EXPECT_EQ(r->next->next, nullptr);
    // Once used, the list is replaced by the next region.
    h->input.region_flags |= 1;
    ASSERT_EQ(ov_j2k_set_input_image_raw_region(h, 0, 0, 2, 2, 3, px, 1), OV_J2K_OK);
    ASSERT_NE(h->input.regions, nullptr);
    EXPECT_EQ(h->input.regions->next, nullptr);
    EXPECT_EQ(h->input.region_flags & 1, 0u);
}

TEST_F(RawInputTest, Endianness) {
    EXPECT_EQ(ov_j2k_set_input_raw_endianness(h, 3), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_raw_endianness(h, uint32_t(-1)), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_raw_endianness(h, OV_J2K_ENDIAN_BIG), OV_J2K_OK);
    EXPECT_EQ(h->input.raw_endianness, uint64_t(OV_J2K_ENDIAN_BIG));
}

TEST_F(RawInputTest, FileInputs) {
    uint64_t len = 0;
    unsigned char* buf = nullptr;
    EXPECT_EQ(status_of([&] { internal_load_file(ctx, temp_path("missing").c_str(), nullptr, &len, &buf, false); }),
              uint32_t(OV_J2K_ERR_FILE_OPEN));
    write_bytes(temp_path("empty"), {});
    EXPECT_EQ(status_of([&] { internal_load_file(ctx, temp_path("empty").c_str(), nullptr, &len, &buf, false); }),
              uint32_t(OV_J2K_ERR_FILE_OPEN));
    EXPECT_EQ(status_of([&] { internal_load_file(ctx, ::testing::TempDir().c_str(), nullptr, &len, &buf, false); }),
              uint32_t(OV_J2K_ERR_FILE_OPEN));

    std::string file = temp_path("grey.pgm");
    write_bytes(file, pnm(5, 3, 2));
    EXPECT_EQ(ov_j2k_set_input_image_file(h, nullptr), OV_J2K_ERR_NULL_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_file(h, temp_path("missing").c_str()), OV_J2K_ERR_FILE_OPEN);
    ASSERT_EQ(ov_j2k_set_input_image_file(h, file.c_str()), OV_J2K_OK);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_PNM);
    EXPECT_STREQ(h->input.name, file.c_str());
    EXPECT_EQ(h->flags & OV_J2K_FLAG_INPUT_MAPPED, 0u);
    EXPECT_EQ(h->input.cols, 3u);
    EXPECT_EQ(raw_planar(h), (std::vector<unsigned char>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(ov_j2k_set_input_image_file_w(h, file.c_str()), OV_J2K_OK);
    EXPECT_EQ(raw_planar(h), (std::vector<unsigned char>{0, 1, 2, 3, 4, 5}));

    EXPECT_EQ(ov_j2k_set_input_image_file_type(h, file.c_str(), 0), OV_J2K_ERR_UNKNOWN_TYPE);
    EXPECT_EQ(ov_j2k_set_input_image_file_type(h, file.c_str(), OV_J2K_TYPE_RAW_INTERLEAVED), OV_J2K_ERR_UNKNOWN_TYPE);
    EXPECT_EQ(ov_j2k_set_input_image_file_type(h, file.c_str(), OV_J2K_TYPE_RAW), OV_J2K_ERR_UNKNOWN_TYPE);
    ASSERT_EQ(ov_j2k_set_input_image_file_type(h, file.c_str(), OV_J2K_TYPE_PNM), OV_J2K_OK);
    EXPECT_EQ(h->input.type, OV_J2K_TYPE_PNM);
    EXPECT_EQ(raw_planar(h), (std::vector<unsigned char>{0, 1, 2, 3, 4, 5}));

    std::string junk = temp_path("junk");
    write_bytes(junk, {1, 2, 3, 4, 5});
    EXPECT_EQ(ov_j2k_set_input_image_file(h, junk.c_str()), OV_J2K_ERR_UNKNOWN_TYPE);
}

TEST_F(RawInputTest, MappedRawFilesMustHoldTheirLayout) {
    std::vector<unsigned char> planes(2 * 3 * 2 * 2);  // 2 x 3, 2 channels of 16 bits
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<unsigned char>(i * 7);
    std::string file = temp_path("planes.raw");
    write_bytes(file, planes);
    EXPECT_EQ(ov_j2k_set_input_image_file_raw(h, nullptr, 2, 3, 2, 32, 0), OV_J2K_ERR_NULL_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_file_raw(h, file.c_str(), 2, 3, 0, 32, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_file_raw(h, file.c_str(), 2, 3, 2, 34, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_file_raw(h, file.c_str(), 3, 3, 2, 32, 0), OV_J2K_ERR_INVALID_ARGUMENT)
        << "a file one row short";
    EXPECT_EQ(h->input.data, nullptr) << "a refused file is not kept";
    EXPECT_EQ(ov_j2k_set_input_image_file_raw_ex(h, file.c_str(), 2, 3, 2, 64, 32, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_file_raw(h, temp_path("missing").c_str(), 2, 3, 2, 32, 0),
              OV_J2K_ERR_INPUT_FILE);
    ASSERT_EQ(ov_j2k_set_input_image_file_raw(h, file.c_str(), 2, 3, 2, 32, 0), OV_J2K_OK);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_RAW);
    EXPECT_NE(h->flags & OV_J2K_FLAG_INPUT_MAPPED, 0u);
    EXPECT_EQ(raw_planar(h), planes);
    ASSERT_EQ(ov_j2k_set_input_image_file_raw(h, file.c_str(), 2, 3, 2, 32, 1), OV_J2K_OK);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_RAW_INTERLEAVED);
    // Shifted samples are read through the converter and not by the tile reader.
    ASSERT_EQ(ov_j2k_set_input_image_file_raw_extended(h, file.c_str(), 2, 3, 2, 32, 24, 13, 0, 1), OV_J2K_OK);
    EXPECT_EQ(h->flags & OV_J2K_FLAG_INPUT_MAPPED, 0u);
    EXPECT_EQ(h->input.channel_info[0].shift, 2);
}

TEST_F(RawInputTest, ChannelsAndRegionsFromOtherImages) {
    std::vector<unsigned char> grey = pnm(5, 2, 2);
    std::vector<unsigned char> colour = pnm(6, 2, 2);
    EXPECT_EQ(ov_j2k_set_input_image_channel(h, 0, nullptr, 4), OV_J2K_ERR_NULL_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_channel_file(h, 0, nullptr), OV_J2K_ERR_NO_NAME);
    EXPECT_EQ(ov_j2k_set_input_image_channel_range_file(h, 0, 1, nullptr), OV_J2K_ERR_NO_NAME);
    EXPECT_EQ(ov_j2k_set_input_image_region_file(h, 0, 0, nullptr), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, 2, 2, 4, 32, 0), OV_J2K_OK);

    const unsigned char junk[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(ov_j2k_set_input_image_channel(h, 0, junk, sizeof junk), OV_J2K_ERR_UNKNOWN_TYPE);
    EXPECT_EQ(ov_j2k_set_input_image_channel(h, 0, colour.data(), colour.size()), OV_J2K_ERR_UNSUPPORTED_FORMAT);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_RAW) << "the input is left as it was";
    ASSERT_EQ(ov_j2k_set_input_image_channel(h, 0, grey.data(), grey.size()), OV_J2K_OK);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_RAW_CHANNELS);
    std::string file = temp_path("channel.pgm");
    write_bytes(file, grey);
    ASSERT_EQ(ov_j2k_set_input_image_channel_file(h, 3, file.c_str()), OV_J2K_OK);

    EXPECT_EQ(ov_j2k_set_input_image_channel_range(h, 1, 1, colour.data(), colour.size()), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_channel_range(h, 0, 3, colour.data(), colour.size()), OV_J2K_ERR_INVALID_ARGUMENT)
        << "four channels asked of a three-channel image";
    EXPECT_EQ(ov_j2k_set_input_image_channel_range(h, 1, 2, junk, sizeof junk), OV_J2K_ERR_UNKNOWN_TYPE);
    // Channels 1 and 2 only: the colour image's third channel goes nowhere.
    ASSERT_EQ(ov_j2k_set_input_image_channel_range(h, 1, 2, colour.data(), colour.size()), OV_J2K_OK);
    auto plane = [&](int c) {
        auto* p = static_cast<unsigned char*>(h->input.channel_info[c].plane);
        return std::vector<unsigned char>(p, p + 4);
    };
    EXPECT_EQ(plane(0), (std::vector<unsigned char>{0, 1, 2, 3}));
    EXPECT_EQ(plane(1), (std::vector<unsigned char>{0, 3, 6, 9}));
    EXPECT_EQ(plane(2), (std::vector<unsigned char>{1, 4, 7, 10}));
    EXPECT_EQ(plane(3), (std::vector<unsigned char>{0, 1, 2, 3})) << "channel 3 untouched";
    std::string cfile = temp_path("colour.ppm");
    write_bytes(cfile, colour);
    ASSERT_EQ(ov_j2k_set_input_image_channel_range_file(h, 2, 3, cfile.c_str()), OV_J2K_OK);
    EXPECT_EQ(plane(3), (std::vector<unsigned char>{1, 4, 7, 10}));
    EXPECT_EQ(raw_planar(h).size(), 16u);

    // Regions: the other image's samples become a region of the described layout.
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, 8, 8, 3, 24, 0), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_image_region(h, 0, 0, junk, sizeof junk), OV_J2K_ERR_UNKNOWN_TYPE);
    ASSERT_EQ(ov_j2k_set_input_image_region(h, 2, 3, colour.data(), colour.size()), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_image_region_file(h, 4, 4, file.c_str()), OV_J2K_OK);
    ASSERT_NE(h->input.regions, nullptr);
    EXPECT_EQ(h->input.regions->channels, 3u);
    EXPECT_EQ(h->input.regions->height, 2u);
    ASSERT_NE(h->input.regions->next, nullptr);
    EXPECT_EQ(h->input.regions->next->channels, 1u);
    EXPECT_EQ(h->input.type, OV_J2K_TYPE_RAW_REGIONS);
    // A 16-bit layout would read twice the bytes the 8-bit image gives: refused.
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, 8, 8, 3, 48, 0), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_image_region(h, 0, 0, colour.data(), colour.size()), OV_J2K_ERR_INVALID_ARGUMENT);
    // More channels than the layout has.
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, 8, 8, 1, 8, 0), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_image_region(h, 0, 0, colour.data(), colour.size()), OV_J2K_ERR_INVALID_ARGUMENT);
}

TEST_F(RawInputTest, DecodingControls) {
    EXPECT_EQ(ov_j2k_set_input_j2k_selected_channel_range(h, 0, 1), OV_J2K_ERR_NO_INPUT);
    EXPECT_EQ(ov_j2k_set_input_j2k_selected_channel(h, 0), OV_J2K_ERR_NO_INPUT);
    const unsigned char rgb[12] = {};
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, rgb, 2, 2, 3, 24, 0), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_j2k_selected_channel_range(h, 2, 2), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_input_j2k_selected_channel_range(h, 1, 3), OV_J2K_OK);
    EXPECT_EQ(h->decoded.first_channel, 1);
    EXPECT_EQ(h->decoded.end_channel, 3u);
    EXPECT_EQ(h->decoded.channels, 3u) << "the decoded channel count stays that of its array";
    EXPECT_EQ(ov_j2k_set_input_j2k_selected_channel_range(h, 1, 4), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(h->decoded.first_channel, -1);
    EXPECT_EQ(ov_j2k_set_input_j2k_selected_channel(h, 3), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(h->decoded.first_channel, -1);
    ASSERT_EQ(ov_j2k_set_input_j2k_selected_channel(h, 2), OV_J2K_OK);
    EXPECT_EQ(h->decoded.end_channel, 3u);

    struct Level {
        OvJ2kStatus (*set)(CodecHandle*, int32_t);
        int32_t ImageRecord::*field;
    };
    auto progression = [](CodecHandle* x, int32_t l) { return ov_j2k_set_input_j2k_progression_level(x, l); };
    auto resolution = [](CodecHandle* x, int32_t l) { return ov_j2k_set_input_j2k_resolution_level(x, l, 1); };
    auto quality = [](CodecHandle* x, int32_t l) { return ov_j2k_set_input_j2k_quality_level(x, l); };
    auto mct = [](CodecHandle* x, int32_t l) { return ov_j2k_set_input_j2k_mct_resolution_level(x, l, 7); };
    const Level levels[] = {{progression, &ImageRecord::progression_level},
                            {resolution, &ImageRecord::levels},
                            {quality, &ImageRecord::layers},
                            {mct, &ImageRecord::mct_levels}};
    for (const Level& l : levels) {
        EXPECT_EQ(l.set(h, 0), OV_J2K_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(l.set(h, -3), OV_J2K_ERR_INVALID_ARGUMENT);
        ASSERT_EQ(l.set(h, 3), OV_J2K_OK);
        EXPECT_EQ(h->decoded.*l.field, 3);
    }
    EXPECT_EQ(h->decoded.resolution_option, 1u);
    EXPECT_EQ(h->decoded.mct_option, 7u);
    EXPECT_EQ(ov_j2k_set_input_j2k_color_level(h, 0, 1), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_j2k_color_level(h, 0x10000, 1), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_input_j2k_color_level(h, 2, 0), OV_J2K_OK);
    EXPECT_EQ(h->decoded.color_level, 2);
    EXPECT_EQ(h->decoded.color_transform, 0);

    ASSERT_EQ(ov_j2k_set_input_j2k_region_level(h, 0, 0, 10, 10), OV_J2K_OK);
    EXPECT_EQ(h->decoded.region[1], 10u);
    EXPECT_EQ(ov_j2k_set_input_j2k_region_level(h, 5, 0, 5, 10), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(h->decoded.region[0], 0u) << "nothing stored";
    EXPECT_EQ(h->decoded.region[1], 10u);
    EXPECT_EQ(ov_j2k_set_input_j2k_region_level(h, 0, 0, 0, 0), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(h->decoded.region[1], 0u) << "the zeros are stored";

    EXPECT_EQ(ov_j2k_set_input_j2k_selected_tile(h, -1), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_j2k_selected_tile(h, 1), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_input_j2k_selected_tile(h, 0), OV_J2K_OK);
    EXPECT_EQ(h->decoded.selected_tile, 0);
    // A codestream's own tile count decides, whatever the components' subsampling.
    h->input.type = -OV_J2K_TYPE_J2K;
    h->input.tile_count = 12;
    EXPECT_EQ(ov_j2k_set_input_j2k_selected_tile(h, 11), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_j2k_selected_tile(h, 12), OV_J2K_ERR_INVALID_ARGUMENT);

    EXPECT_EQ(ov_j2k_set_input_dcm_frame_index(h, 4), OV_J2K_OK);
    EXPECT_EQ(h->decoded.dicom_frame, 4);
    EXPECT_EQ(ov_j2k_set_input_j2k_rvalue(h), OV_J2K_OK);
}

TEST_F(RawInputTest, RawOutputOfAChannelRangeTakesThoseChannels) {
    const unsigned char planes[12] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, planes, 2, 2, 3, 24, 0), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_j2k_selected_channel_range(h, 1, 3), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    uint64_t channels = 0;
    ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, &channels, nullptr, 0), OV_J2K_OK);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), (std::vector<unsigned char>{2, 2, 2, 2, 3, 3, 3, 3}));
    ov_j2k_free(h, buf);
}

}  // namespace
