// Large tiles are decoded with their finest level a band of rows at a time. That path must give
// exactly what the whole-tile path gives: both are run on the same codestreams (every tile
// streamed, however small, against none) and compared byte for byte.
#include <gtest/gtest.h>

#include <limits>

#include "interop_util.h"
#include "tile_stream.h"

using namespace interop;

namespace {

constexpr Tool O = Tool::kOpj;
constexpr Tool G = Tool::kGrk;

ImageSpec pnm(uint32_t w, uint32_t h, uint32_t comps, int depth = 8) { return {w, h, comps, depth, false, Format::kPnm, {}}; }
ImageSpec raw(uint32_t w, uint32_t h, uint32_t comps, int depth, bool sgn) {
    return {w, h, comps, depth, sgn, Format::kRaw, {}};
}

struct StreamCase {
    const char* name;
    Tool tool;
    ImageSpec image;
    const char* options;
    Controls controls;
    double keep = 1.0;  // share of the codestream kept (a truncated one is decoded tolerant)
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

Controls with(int resolution = 1, int quality = 1, int threads = 0) {
    Controls k;
    k.resolution = resolution;
    k.quality = quality;
    k.threads = threads;
    return k;
}
Controls region(uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, int resolution = 1) {
    Controls k = with(resolution);
    k.region = true;
    k.x0 = x0, k.y0 = y0, k.x1 = x1, k.y1 = y1;
    return k;
}
Controls channels(int first, int end) {
    Controls k;
    k.first = first, k.end = end;
    return k;
}
Controls tolerant() {
    Controls k;
    k.tolerant = true;
    return k;
}

Controls tolerant_threads() {
    Controls k = tolerant();
    k.threads = 4;
    return k;
}

const StreamCase kCases[] = {
    {"rgb8_lossless_offsets", O, pnm(300, 261, 3), "-n 5 -b 16,16 -d 3,5", with()},
    {"rgb8_lossless_threads", O, pnm(300, 261, 3), "-n 5 -b 16,16 -d 3,5", with(1, 1, 4)},
    {"rgb8_lossy_97", O, pnm(300, 261, 3), "-I -r 20 -n 5 -d 1,2", with()},
    {"rgb8_lossy_97_threads", O, pnm(300, 261, 3), "-I -r 20 -n 5 -d 1,2", with(1, 1, 3)},
    {"grey12_lossless_32bit", O, pnm(257, 300, 1, 12), "-n 4 -b 8,32", with()},
    // One component and more threads: each band is synthesised in slices side by side.
    {"grey12_lossless_slices", O, pnm(257, 300, 1, 12), "-n 4 -b 8,32", with(1, 1, 3)},
    {"grey8_lossy_97_slices", O, pnm(300, 261, 1), "-I -r 20 -n 5 -d 1,2", with(1, 1, 4)},
    {"raw_3c_s16", O, raw(120, 300, 3, 16, true), "-n 3 -b 16,16", with()},
    {"raw_3c_s12_lossy", O, raw(120, 300, 3, 12, true), "-n 3 -I -r 6 -b 16,16", with()},
    {"one_level", O, pnm(200, 301, 3), "-n 1 -b 32,8", with()},
    {"deep_levels", O, pnm(300, 261, 3), "-n 8 -b 16,16", with()},
    {"tiles_with_offsets", O, pnm(300, 261, 3), "-n 4 -t 70,90 -T 3,2 -d 5,7", with()},
    {"reduce_2", O, pnm(300, 261, 3), "-n 5 -b 16,16 -d 3,5", with(3)},
    {"reduce_lossy", O, pnm(300, 261, 3), "-I -r 20 -n 5", with(2)},
    {"reduce_to_one_level", O, pnm(300, 261, 3), "-n 3 -b 16,16", with(3)},
    {"layers", O, pnm(300, 261, 3), "-n 4 -r 40,10,2 -c [32,32],[16,16] -b 16,16", with(1, 2)},
    {"region", O, pnm(300, 261, 3), "-n 5 -b 16,16 -d 3,5", region(40, 37, 250, 200)},
    {"region_reduced", O, pnm(300, 261, 3), "-I -r 20 -n 5", region(13, 100, 211, 261, 2)},
    {"channel_range", O, pnm(300, 261, 3), "-n 5 -b 16,16", channels(1, 3)},
    {"styles", G, pnm(300, 261, 3), "-n 4 -b 16,16 -M 63 -p RPCL -c [64,64],[32,32]", with()},
    {"one_column", O, pnm(1, 300, 1), "-n 1", with()},
    {"one_row", O, pnm(300, 1, 1), "-n 1", with()},
    {"truncated_tolerant", O, pnm(300, 261, 3), "-n 5 -b 16,16", tolerant(), 0.6},
    {"truncated_lossy_tolerant", O, pnm(300, 261, 3), "-I -r 10 -n 5 -b 16,16", tolerant(), 0.5},
    {"truncated_tolerant_threads", O, pnm(300, 261, 3), "-n 5 -b 16,16", tolerant_threads(), 0.7},
    {"truncated_strict_threads", O, pnm(300, 261, 3), "-n 5 -b 16,16", with(1, 1, 4), 0.7},
    {"truncated_strict", O, pnm(300, 261, 3), "-n 5 -b 16,16 -p RLCP", with(), 0.8},
};

class TileStream : public ::testing::TestWithParam<StreamCase> {
   protected:
    void TearDown() override { set_tile_stream_threshold(kTileStreamThreshold); }
};

TEST_P(TileStream, SameOutputAsWholeTile) {
    const StreamCase& c = GetParam();
    if (!have_tool(compressor(c.tool))) GTEST_SKIP() << compressor(c.tool) << " not installed";
    const Stream& s = encode(c.tool, c.image, c.options);
    ASSERT_TRUE(s.ok);
    Bytes bytes = s.bytes;
    if (c.keep < 1.0) bytes.resize(size_t(double(bytes.size()) * c.keep));

    set_tile_stream_threshold(std::numeric_limits<uint64_t>::max());
    const Decoded whole = decode(bytes, c.controls);
    set_tile_stream_threshold(0);
    const Decoded streamed = decode(bytes, c.controls);

    ASSERT_EQ(whole.input_status, streamed.input_status);
    ASSERT_EQ(whole.status, streamed.status);
    EXPECT_EQ(whole.decoder_status, streamed.decoder_status);
    EXPECT_EQ(whole.rows, streamed.rows);
    EXPECT_EQ(whole.cols, streamed.cols);
    EXPECT_EQ(whole.channels, streamed.channels);
    EXPECT_EQ(whole.bits, streamed.bits);
    ASSERT_EQ(whole.raw.size(), streamed.raw.size());
    size_t first_diff = whole.raw.size();
    for (size_t i = 0; i < whole.raw.size(); ++i)
        if (whole.raw[i] != streamed.raw[i]) {
            first_diff = i;
            break;
        }
    EXPECT_EQ(first_diff, whole.raw.size()) << "outputs differ from byte " << first_diff;
    if (c.keep == 1.0 && c.controls.resolution == 1 && c.controls.quality == 1 && !c.controls.region &&
        c.controls.first < 0 && std::string(c.options).find("-I") == std::string::npos) {
        Planes got;
        ASSERT_TRUE(split_planes(streamed, source_image(c.image), &got));
        EXPECT_TRUE(planes_near(got, source_image(c.image), 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TileStream, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Streamed, the output is the same for any number of worker threads (the next band's
// code-blocks decode beside this band's synthesis, the components side by side).
TEST(TileStreamThreads, SameOutputForAnyWorkerCount) {
    if (!have_tool(compressor(O))) GTEST_SKIP() << "opj_compress not installed";
    struct Case {
        const char* options;
        double keep;
        int channels;
    };
    const Case cases[] = {{"-n 5 -b 16,16 -d 3,5", 1.0, 3},
                          {"-I -r 20 -n 4 -b 32,16", 1.0, 3},
                          {"-n 5 -b 16,16", 0.6, 3},
                          {"-I -r 20 -n 4 -b 32,16", 1.0, 1}};
    set_tile_stream_threshold(0);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.options) + ", " + std::to_string(k.channels) + " channels");
        const Stream& s = encode(O, pnm(300, 261, k.channels), k.options);
        ASSERT_TRUE(s.ok);
        Bytes bytes = s.bytes;
        bytes.resize(size_t(double(bytes.size()) * k.keep));
        Controls c = tolerant();
        const Decoded base = decode(bytes, c);
        ASSERT_TRUE(base.ok());
        expect_same_for_any_thread_count(bytes, c, base);
    }
    set_tile_stream_threshold(kTileStreamThreshold);
}

}  // namespace
