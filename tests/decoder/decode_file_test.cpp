// A codestream decoded straight to an image file: the file is written and holds the samples.
#include <cstdio>

#include "test_util.h"

namespace {

using DecodeToFileTest = CodecFixture;

TEST_F(DecodeToFileTest, EveryFileTypeIsWritten) {
    const std::string data = OVJ2K_TEST_DATA;
    std::vector<unsigned char> j2k = read_file_bytes(data + "/j2k/grey_67x49.j2k");
    std::vector<unsigned char> pgm = read_file_bytes(data + "/j2k/grey_67x49.pgm");
    ASSERT_FALSE(j2k.empty());
    const size_t samples = 67 * 49;
    ASSERT_GE(pgm.size(), samples);
    struct Case {
        int32_t type;
        const char* name;
    };
    for (Case c : {Case{OV_J2K_TYPE_PGX, "out.pgx"}, Case{OV_J2K_TYPE_PNM, "out.pgm"}, Case{OV_J2K_TYPE_RAW, "out.raw"}}) {
        SCOPED_TRACE(c.name);
        std::string path = ::testing::TempDir() + "ovj2k_decode_file_" + std::to_string(getpid()) + "_" + c.name;
        std::remove(path.c_str());
        ASSERT_EQ(ov_j2k_set_input_image(h, j2k.data(), j2k.size()), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_get_output_image_file_type(h, path.c_str(), c.type), OV_J2K_OK);
        std::vector<unsigned char> out = read_file_bytes(path);
        ASSERT_GE(out.size(), samples);
        // One byte per sample after the header in each of these types.
        EXPECT_TRUE(std::equal(out.end() - samples, out.end(), pgm.end() - samples));
        std::remove(path.c_str());
    }
}

}  // namespace
