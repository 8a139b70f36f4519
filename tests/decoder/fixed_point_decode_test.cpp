// The 16-bit fixed-point 9/7 decode path on codestreams the peers made from photographs: every
// sample within a stated bound of our float decode of the same codestream, and the fixed-point
// option switched off where the path cannot hold the samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop_util.h"

namespace {

using namespace interop;

#define REQUIRE_TOOL(tool)                                                   \
    do {                                                                     \
        if (!have_tool(tool)) GTEST_SKIP() << (tool) << " is not installed"; \
    } while (0)

// Sources made from the committed photographs: the 8-bit files as they are, deeper and signed
// versions as planar big-endian raw files (the 8-bit samples scaled up, the low bits from a
// ramp, so that every bit-plane carries picture).
enum class Source { kGrey8, kRgb8, kGrey12, kGrey13, kSigned8 };

struct SourceFile {
    std::string path, format;  // format: the encoders' raw description, empty for PNM
    Planes planes;
};

const SourceFile& source(Source s) {
    static std::map<int, SourceFile> cache;
    auto it = cache.find(int(s));
    if (it != cache.end()) return it->second;
    const std::string dir = std::string(OVJ2K_TEST_DATA) + "/photo/";
    SourceFile f;
    const std::string name = s == Source::kRgb8 ? "astronaut_96x80.ppm" : "camera_128x96.pgm";
    EXPECT_TRUE(read_pnm(read_file(dir + name), &f.planes));
    if (s == Source::kGrey8 || s == Source::kRgb8) {
        f.path = dir + name;
    } else {
        Plane& p = f.planes[0];
        const int depth = s == Source::kGrey12 ? 12 : s == Source::kGrey13 ? 13 : 8;
        for (uint32_t y = 0; y < p.h; ++y)
            for (uint32_t x = 0; x < p.w; ++x) {
                int32_t& v = p.v[size_t(y) * p.w + x];
                if (s == Source::kSigned8) v -= 128;
                else v = (v << (depth - 8)) | int32_t((x * 7 + y * 3) % (1u << (depth - 8)));
            }
        p.depth = depth;
        p.sgn = s == Source::kSigned8;
        f.path = work_dir() + "photo_" + std::to_string(int(s)) + ".raw";
        write_raw(f.path, f.planes);
        f.format = " -F " + std::to_string(p.w) + "," + std::to_string(p.h) + ",1," + std::to_string(depth) +
                   (p.sgn ? ",s" : ",u");
    }
    return cache.emplace(int(s), std::move(f)).first->second;
}

Stream encode_source(Tool tool, Source s, const std::string& options) {
    static int serial = 0;
    const SourceFile& f = source(s);
    Stream out;
    out.path = work_dir() + "fx" + std::to_string(serial++) + ".j2k";
    out.ok = run_quiet(std::string(compressor(tool)) + " -i " + f.path + " -o " + out.path + " " + options + f.format);
    if (out.ok) out.bytes = read_file(out.path);
    out.ok = out.ok && out.bytes.size() > 2;
    return out;
}

struct FixedCase {
    const char* name;
    Tool tool;
    Source source;
    const char* options;
    Controls controls;
    int bound;  // largest difference from the float decode, in output sample units
};
void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.name; }

// Bounds: 16-bit samples with 13 bits of range hold an 8-bit sample to 1/32, and the lifting
// roundings keep grey samples within 1 of the float decode, colour ones (through the
// fixed-point inverse ICT) within 2. 12-bit samples keep one fractional bit, and only the top
// 16 bit-planes of a code-block are decoded: within 12 units of 4096.
const FixedCase kCases[] = {
    {"opj_grey_full_rate", Tool::kOpj, Source::kGrey8, "-I -n 5", {}, 1},
    {"opj_grey_rate_20", Tool::kOpj, Source::kGrey8, "-I -r 20", {}, 1},
    {"opj_grey_6_levels", Tool::kOpj, Source::kGrey8, "-I -n 6 -b 16,16", {}, 1},
    {"opj_rgb_ict", Tool::kOpj, Source::kRgb8, "-I -n 4", {}, 2},
    {"opj_rgb_ict_rate_10", Tool::kOpj, Source::kRgb8, "-I -r 10", {}, 2},
    {"opj_grey_offsets_tiles", Tool::kOpj, Source::kGrey8, "-I -n 3 -t 40,36 -T 3,2 -d 5,7 -r 8", {}, 1},
    {"opj_grey_resolution_2", Tool::kOpj, Source::kGrey8, "-I -n 4", {.resolution = 2}, 1},
    {"opj_rgb_rlcp_resolution_3", Tool::kOpj, Source::kRgb8, "-I -n 4 -p RLCP", {.resolution = 3}, 2},
    {"opj_grey_layers_quality_2", Tool::kOpj, Source::kGrey8, "-I -r 40,10,1", {.quality = 2}, 1},
    {"opj_signed8", Tool::kOpj, Source::kSigned8, "-I -n 5", {}, 1},
    {"opj_grey12", Tool::kOpj, Source::kGrey12, "-I -n 5", {}, 12},
    {"grk_grey_full_rate", Tool::kGrk, Source::kGrey8, "-I -n 6", {}, 1},
    {"grk_rgb_tiles_rate", Tool::kGrk, Source::kRgb8, "-I -t 32,32 -r 12", {}, 2},
    {"grk_rgb_all_modes", Tool::kGrk, Source::kRgb8, "-I -M 63 -r 6", {}, 2},
    {"grk_grey_threads", Tool::kGrk, Source::kGrey8, "-I -n 5 -b 8,8", {.threads = 4}, 1},
};

class FixedPointDecode : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedPointDecode, WithinTheBoundOfTheFloatDecode) {
    const FixedCase& k = GetParam();
    REQUIRE_TOOL(compressor(k.tool));
    const Stream s = encode_source(k.tool, k.source, k.options);
    ASSERT_TRUE(s.ok) << compressor(k.tool) << " " << k.options << " failed";
    Controls flt = k.controls, fix = k.controls;
    flt.arithmetic = OV_J2K_ARITH_FLOAT;
    fix.arithmetic = OV_J2K_ARITH_FIXED16;
    const Decoded a = decode(s.bytes, flt), b = decode(s.bytes, fix);
    ASSERT_TRUE(a.ok()) << "float: status " << a.input_status << "/" << a.status;
    ASSERT_TRUE(b.ok()) << "fixed: status " << b.input_status << "/" << b.status;
    ASSERT_EQ(a.rows, b.rows);
    ASSERT_EQ(a.cols, b.cols);
    ASSERT_EQ(a.channels, b.channels);
    ASSERT_EQ(a.bits, b.bits);
    EXPECT_EQ(b.decoder_status, 0u);
    EXPECT_NE(a.raw, b.raw) << "the fixed-point option left the float path in place";
    const Plane& src = source(k.source).planes[0];
    Planes like(a.channels);
    for (Plane& p : like) p.w = uint32_t(a.cols), p.h = uint32_t(a.rows), p.depth = src.depth, p.sgn = src.sgn;
    Planes pa, pb;
    ASSERT_TRUE(split_planes(a, like, &pa));
    ASSERT_TRUE(split_planes(b, like, &pb));
    EXPECT_TRUE(planes_near(pb, pa, k.bound));
    if (k.controls.threads) {
        Controls one = fix;
        one.threads = 0;
        EXPECT_EQ(decode(s.bytes, one).raw, b.raw) << "threads changed the fixed-point decode";
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, FixedPointDecode, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FixedCase>& i) { return std::string(i.param.name); });

// Components of 13 bits and more switch the path off: the decode is the float one, byte for byte.
TEST(FixedPointDecodeOff, ThirteenBitComponentsDecodeInFloat) {
    REQUIRE_TOOL("opj_compress");
    const Stream s = encode_source(Tool::kOpj, Source::kGrey13, "-I -n 5");
    ASSERT_TRUE(s.ok);
    Controls flt, fix;
    flt.arithmetic = OV_J2K_ARITH_FLOAT;
    fix.arithmetic = OV_J2K_ARITH_FIXED16;
    const Decoded a = decode(s.bytes, flt), b = decode(s.bytes, fix);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.raw, b.raw);
}

// Damaged 9/7 codestreams decode in fixed point to a status, never past a buffer.
TEST(FixedPointDecodeOff, DamagedCodestreamsEndWithAStatus) {
    REQUIRE_TOOL("opj_compress");
    const Stream s = encode_source(Tool::kOpj, Source::kRgb8, "-I -n 4 -r 12 -b 16,16");
    ASSERT_TRUE(s.ok);
    const size_t header = main_header_end(s.bytes);
    uint32_t seed = 3;
    for (int i = 0; i < 120; ++i) {
        Bytes b = s.bytes;
        const size_t at = (i % 4 == 0) ? lcg(seed) % header : header + lcg(seed) % (b.size() - header);
        b[at] ^= uint8_t(1 + lcg(seed) % 255);
        Controls c;
        c.arithmetic = OV_J2K_ARITH_FIXED16;
        c.tolerant = (i & 1) != 0;
        c.resolution = 1 + i % 3;
        const Decoded d = decode(b, c);
        if (d.ok()) {
            EXPECT_EQ(d.raw.size() % (d.rows * d.cols), 0u) << "damage at " << at;
        }
    }
}

}  // namespace
