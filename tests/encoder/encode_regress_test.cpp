// Inputs that once broke an encode (found by the encode fuzz target) are encoded again here,
// in the same way, with the sample images as files and as raw samples: each must end with a
// status, decode back exactly where it was reversible, and give every block back.
#include <filesystem>

#include "fuzz/encode_one.h"
#include "test_util.h"

namespace {

TEST(EncodeRegression, StoredInputsEncodeCleanly) {
    const std::string dir = std::string(OVJ2K_TEST_DATA) + "/regress_encode";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().filename() == "README") continue;
        const std::vector<unsigned char> b = read_file_bytes(e.path().string());
        EXPECT_TRUE(encode_one(b.data(), b.size())) << e.path();
    }
    for (const char* f : {"/j2k/grey_67x49.pgm", "/j2k/rgb_67x49.ppm"}) {
        std::vector<unsigned char> b = read_file_bytes(std::string(OVJ2K_TEST_DATA) + f);
        for (unsigned knobs = 0; knobs < 64; knobs += 5) {
            // As a file, and the same bytes as raw samples of a geometry of their own; every
            // other row asks for a JP2 file.
            const uint8_t jp2 = knobs & 4;
            // The mode byte, then the option bytes in full: the file starts after them.
            std::vector<unsigned char> in(1 + encode_fuzz::kOptionBytes, 0);
            const unsigned char head[] = {uint8_t(1 | jp2), uint8_t(knobs * 37), uint8_t(knobs * 11), uint8_t(knobs), 0x10};
            std::copy(head, head + sizeof head, in.begin());
            in.insert(in.end(), b.begin(), b.end());
            EXPECT_TRUE(encode_one(in.data(), in.size())) << f << " " << knobs;
            in[0] = jp2;
            in[4] = uint8_t(knobs * 3);
            EXPECT_TRUE(encode_one(in.data(), in.size())) << f << " raw " << knobs;
        }
    }
}

}  // namespace
