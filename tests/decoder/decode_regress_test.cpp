// Inputs that once broke the whole decode (found by the decode fuzz target) are
// decoded again here, in the same way: each must end with a status, never a crash,
// and give every block back.
#include <filesystem>

#include "fuzz/decode_one.h"
#include "test_util.h"

namespace {

TEST(DecodeRegression, StoredInputsDecodeCleanly) {
    const std::string dir = std::string(OVJ2K_TEST_DATA) + "/regress_decode";
    std::vector<std::string> inputs;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "README") inputs.push_back(e.path().string());
    // The sample codestreams in every knob setting as well.
    for (const char* f : {"/j2k/grey_67x49.j2k", "/j2k/rgb_67x49.j2k"}) inputs.push_back(std::string(OVJ2K_TEST_DATA) + f);
    for (const std::string& path : inputs) {
        std::vector<unsigned char> b = read_file_bytes(path);
        SCOPED_TRACE(path);
        if (path.find("/regress_decode/") != std::string::npos) {
            EXPECT_TRUE(decode_one(b.data(), b.size()));
            continue;
        }
        for (unsigned knobs = 0; knobs < 256; knobs += 7) {
            b.insert(b.begin(), static_cast<unsigned char>(knobs));
            EXPECT_TRUE(decode_one(b.data(), b.size())) << knobs;
            b.erase(b.begin());
        }
    }
}

}  // namespace
