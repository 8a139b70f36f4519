// Bad input to the encoder, end to end: short, truncated and empty files, raw data of
// another size than its description, zero and huge dimensions, codestreams cut short as
// inputs to re-encode, an output function that fails and an output that cannot be made.
// Each gives a clear status, never a crash; no output file is left behind and the input
// file is not touched.
#include <sys/stat.h>

#include <functional>

#include "decoder/interop_util.h"

namespace {

using interop::Bytes;

std::string path_of(const std::string& name) {
    return interop::work_dir() + "bad_" + name;
}
bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// A small colour picture as a binary PPM.
Bytes ppm(uint32_t w, uint32_t h) {
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes b(head.begin(), head.end());
    for (uint32_t i = 0; i < w * h * 3; ++i) b.push_back(uint8_t(i * 7 + i / 97));
    return b;
}

// Our lossless codestream of that picture.
Bytes j2k_of(const Bytes& image) {
    CodecHandle* h = nullptr;
    EXPECT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_image(h, image.data(), image.size()), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_output_j2k_xform(h, OV_J2K_WAVELET_5_3, 3), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_output_j2k_ratio(h, 0.0f), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    Bytes b(buf, buf + (buf ? len : 0));
    ov_j2k_free(h, buf);
    ov_j2k_destroy(h);
    return b;
}

Bytes cut(Bytes b, size_t n) {
    b.resize(std::min(n, b.size()));
    return b;
}

// A codestream whose SIZ claims a huge image.
Bytes huge_siz(Bytes b) {
    for (int k = 0; k < 2; ++k) {  // Xsiz, Ysiz
        b[8 + 4 * k] = 0x7F;
        b[9 + 4 * k] = 0xFF;
    }
    return b;
}

struct FileCase {
    const char* name;
    std::function<Bytes()> file;  // the input file's bytes
    // Sets the input from the file (its path); the status of the setter.
    std::function<OvJ2kStatus(CodecHandle*, const std::string&)> set;
};

OvJ2kStatus set_file(CodecHandle* h, const std::string& p) { return ov_j2k_set_input_image_file(h, p.c_str()); }

std::vector<FileCase> file_cases() {
    const Bytes image = ppm(40, 30);
    const Bytes stream = j2k_of(image);
    auto raw = [](uint64_t rows, uint64_t cols, uint64_t channels) {
        return [=](CodecHandle* h, const std::string& p) {
            return ov_j2k_set_input_image_file_raw(h, p.c_str(), rows, cols, channels, int32_t(8 * channels), 0);
        };
    };
    return {
        {"empty_file", [] { return Bytes{}; }, set_file},
        {"ppm_header_only", [image] { return cut(image, 15); }, set_file},
        {"ppm_half_the_samples", [image] { return cut(image, image.size() / 2); }, set_file},
        {"ppm_one_byte_short", [image] { return cut(image, image.size() - 1); }, set_file},
        {"ppm_zero_width", [] { const std::string s = "P5\n0 30\n255\n"; return Bytes(s.begin(), s.end()); }, set_file},
        {"ppm_huge", [] { const std::string s = "P5\n4000000000 4000000000\n255\nxyz"; return Bytes(s.begin(), s.end()); },
         set_file},
        {"pgx_huge", [] { const std::string s = "PG ML + 8 4000000000 4000000000\nxyz"; return Bytes(s.begin(), s.end()); },
         set_file},
        {"pgx_short", [] { const std::string s = "PG ML + 16 40 30\n"; Bytes b(s.begin(), s.end()); b.resize(b.size() + 2399, 1); return b; },
         set_file},
        {"j2k_main_header_cut", [stream] { return cut(stream, 40); }, set_file},
        {"j2k_tile_cut", [stream] { return cut(stream, stream.size() / 2); }, set_file},
        {"j2k_huge_siz", [stream] { return huge_siz(stream); }, set_file},
        {"raw_file_short", [] { return Bytes(40 * 30 * 3 - 1, 9); }, raw(30, 40, 3)},
        {"raw_file_empty", [] { return Bytes{}; }, raw(30, 40, 3)},
        {"raw_zero_rows", [] { return Bytes(100, 9); }, raw(0, 40, 3)},
        {"raw_huge", [] { return Bytes(100, 9); }, raw(uint64_t(1) << 32, uint64_t(1) << 32, 3)},
    };
}

class BadFile : public ::testing::TestWithParam<FileCase> {};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

TEST_P(BadFile, ClearStatusNoOutputInputUntouched) {
    const FileCase& k = GetParam();
    const std::string in = path_of(std::string(k.name) + ".in"), out = path_of(std::string(k.name) + ".j2k");
    const Bytes before = k.file();
    interop::write_file(in, before);
    std::remove(out.c_str());
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    OvJ2kStatus st = k.set(h, in);
    if (st == OV_J2K_OK) {
        EXPECT_EQ(ov_j2k_set_output_j2k_ratio(h, 0.0f), OV_J2K_OK);
        EXPECT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
        st = ov_j2k_get_output_image_file(h, out.c_str());
    }
    EXPECT_NE(st, OV_J2K_OK);
    EXPECT_NE(st, OV_J2K_ERR_INTERNAL);
    EXPECT_FALSE(exists(out)) << "a failed encode left " << out;
    // A memory output from the same object fails alike and hands nothing out.
    unsigned char* buf = nullptr;
    size_t len = 0;
    if (k.set(h, in) == OV_J2K_OK) {
        EXPECT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
        EXPECT_NE(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
        EXPECT_EQ(buf, nullptr);
    }
    EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
    EXPECT_TRUE(interop::read_file(in) == before) << "the input file changed";
}

INSTANTIATE_TEST_SUITE_P(Files, BadFile, ::testing::ValuesIn(file_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class BadInput : public ::testing::Test {
protected:
    CodecHandle* h = nullptr;
    void SetUp() override { ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK); }
    void TearDown() override { EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK); }
};

TEST_F(BadInput, RawDescriptionsTheDataDoesNotMatch) {
    const Bytes samples(40 * 30, 5);
    const Bytes copy = samples;
    // Zero dimensions or channels: refused by the setter or by the encode.
    for (auto [rows, cols, channels, interleaved] : {std::tuple{0, 40, 1, 0}, std::tuple{30, 0, 1, 0}, std::tuple{30, 40, 0, 0},
                                                      std::tuple{0, 10, 3, 1}, std::tuple{0, 10, 2, 0}}) {
        OvJ2kStatus st = ov_j2k_set_input_image_raw(h, samples.data(), rows, cols, channels, 8 * channels, uint8_t(interleaved));
        unsigned char* buf = nullptr;
        size_t len = 0;
        if (st == OV_J2K_OK && ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K) == OV_J2K_OK)
            st = ov_j2k_get_output_image(h, &buf, &len);
        EXPECT_TRUE(st == OV_J2K_ERR_INVALID_ARGUMENT || st == OV_J2K_ERR_NO_INPUT)
            << rows << " x " << cols << " x " << channels << ": " << st;
        EXPECT_EQ(buf, nullptr);
    }
    EXPECT_EQ(ov_j2k_set_input_image_raw(h, nullptr, 30, 40, 1, 8, 0), OV_J2K_ERR_NULL_ARGUMENT);
    // A channel of another size than its description.
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, 30, 40, 2, 16, 0), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_image_raw_channel(h, 0, samples.data(), samples.size() - 1), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_set_input_image_raw_channel(h, 2, samples.data(), samples.size()), OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_set_input_image_raw_channel(h, 0, samples.data(), samples.size()), OV_J2K_OK);
    // Channel 1 never given: nothing to encode for it.
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    const OvJ2kStatus st = ov_j2k_get_output_image(h, &buf, &len);
    EXPECT_NE(st, OV_J2K_OK);
    EXPECT_NE(st, OV_J2K_ERR_INTERNAL);
    EXPECT_EQ(buf, nullptr);
    // A huge description with no samples behind it claims no memory.
    ASSERT_EQ(ov_j2k_set_input_raw_information(h, uint64_t(1) << 31, uint64_t(1) << 31, 3, 24, 0), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    const OvJ2kStatus huge = ov_j2k_get_output_image(h, &buf, &len);
    EXPECT_EQ(huge, OV_J2K_ERR_NO_INPUT);
    EXPECT_EQ(buf, nullptr);
    EXPECT_TRUE(samples == copy);
}

struct Calls {
    int count = 0;
    int fail_at = 0;  // the call that fails (1 = the first)
    int result = 7;
    size_t bytes = 0;
};

int output_function(void* context, unsigned char* data, size_t length) {
    auto* c = static_cast<Calls*>(context);
    ++c->count;
    if (c->count == c->fail_at) return c->result;
    c->bytes += length;
    (void)data;
    return 0;
}

TEST_F(BadInput, FailingOutputFunctionEndsTheEncode) {
    const Bytes image = ppm(64, 64);
    for (int fail_at : {1, 2, 5}) {
        SCOPED_TRACE("fails at call " + std::to_string(fail_at));
        ASSERT_EQ(ov_j2k_set_input_image(h, image.data(), image.size()), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_j2k_ratio(h, 0.0f), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_j2k_tile_size(h, 16, 16), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
        Calls c;
        c.fail_at = fail_at;
        EXPECT_EQ(ov_j2k_get_output_image_by_callback(h, output_function, &c), OV_J2K_ERR_ABORTED);
        EXPECT_EQ(c.count, fail_at) << "the function was called again after it failed";
    }
    // The object still encodes after the failures.
    Calls c;
    ASSERT_EQ(ov_j2k_set_input_image(h, image.data(), image.size()), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_get_output_image_by_callback(h, output_function, &c), OV_J2K_OK);
    EXPECT_GT(c.bytes, 100u);
}

TEST_F(BadInput, OutputFileThatCannotBeMade) {
    const Bytes image = ppm(40, 30);
    const std::string dir = path_of("no_such_dir"), out = dir + "/out.j2k";
    ASSERT_EQ(ov_j2k_set_input_image(h, image.data(), image.size()), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    const OvJ2kStatus st = ov_j2k_get_output_image_file(h, out.c_str());
    EXPECT_TRUE(st == OV_J2K_ERR_OUTPUT_FILE || st == OV_J2K_ERR_FILE_WRITE || st == OV_J2K_ERR_FILE_OPEN) << st;
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(ov_j2k_get_output_image_file(h, nullptr), OV_J2K_ERR_NULL_ARGUMENT);
}

}  // namespace
