// Our code-blocks against an external encoder's: the same samples, coding style and planes give
// the same codeword, byte for byte.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "decoder/interop_util.h"
#include "decoder/single_block_stream.h"
#include "encoder/t1enc_rig.h"

namespace {

using t1enc::EncRig;

// Codes the samples of a single-code-block stream's source image as that stream's code-block
// (lossless, no wavelet levels) and compares with its codeword.
void expect_same_codeword(CodecContext* ctx, const single_block::SingleBlockStream& s, const std::vector<int>& px,
                          const std::string& what) {
    EncRig e(ctx, s.h, s.w, t1model::kLL);
    e.tc.reset = (s.style >> 1) & 1;
    e.tc.termall = (s.style >> 2) & 1;
    e.tc.vertically_causal = (s.style >> 3) & 1;
    e.tc.predictable_termination = (s.style >> 4) & 1;
    e.tc.segmentation_symbols = (s.style >> 5) & 1;
    for (uint32_t y = 0; y < s.h; ++y)
        for (uint32_t x = 0; x < s.w; ++x) e.at<int32_t>(y, x) = px[size_t(y) * s.w + x] - 128;
    e.cb.Mb = s.guard + s.exponent - 1;
    ASSERT_EQ(e.encode(), 0u) << what;
    EXPECT_EQ(uint32_t(e.cb.zero_bitplanes), s.zero_bitplanes) << what;
    std::vector<uint8_t> theirs;
    for (const LayerContribution& lc : s.contrib)
        if (lc.bytes) theirs.insert(theirs.end(), lc.data, lc.data + lc.bytes);
    EXPECT_EQ(std::vector<uint8_t>(e.cb.data, e.cb.data + e.cb.byte_count), theirs) << what;
    if (e.tc.termall) {
        // Every pass's segment has the length the external encoder's packet headers give it.
        for (size_t r = 0; r < s.records.size(); ++r)
            EXPECT_EQ(e.cb.passes[s.records[r].first].bytes, s.records[r].second) << what << " record " << r;
    }
}

// Fresh code-blocks from an external encoder, one per coding style it shares with us (every
// style but the bypass), on a photo-like and on a noisy image.
void same_codewords_as(CodecContext* ctx, const std::string& compressor) {
    const std::string dir = interop::work_dir() + "t1enc_" + compressor;
    for (int image = 0; image < 2; ++image) {
        const uint32_t w = 64, h = 48;
        std::vector<int> px(size_t(w) * h);
        t1model::Rng r(uint64_t(image) + 3);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const int smooth = int(128 + 60 * std::sin(x / 9.0) * std::cos(y / 7.0));
                const int noise = int(r.next() % (image ? 200 : 9)) - (image ? 100 : 4);
                px[size_t(y) * w + x] = std::clamp(smooth + noise, 0, 255);
            }
        std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        for (int v : px) pgm.push_back(char(v));
        const std::string src = dir + "_src.pgm";
        write_file_bytes(src, std::vector<unsigned char>(pgm.begin(), pgm.end()));
        for (int mode : {0, 2, 4, 8, 16, 32, 2 | 8 | 32, 4 | 16, 2 | 4 | 8 | 16 | 32}) {
            const std::string out = dir + "_cb.j2k";
            const std::string cmd =
                compressor + " -i " + src + " -o " + out + " -n 1 -b 64,64 -M " + std::to_string(mode);
            ASSERT_TRUE(interop::run_quiet(cmd)) << cmd;
            single_block::SingleBlockStream s;
            ASSERT_TRUE(single_block::parse_single_block(out, &s)) << cmd;
            ASSERT_EQ(s.w, w);
            ASSERT_EQ(s.style, uint8_t(mode));
            expect_same_codeword(ctx, s, px, cmd + " on image " + std::to_string(image));
        }
    }
}

using Tier1Interop = CodecFixture;

TEST_F(Tier1Interop, SameCodewordsAsTheExternalEncodersFixtures) {
    const std::string dir = std::string(OVJ2K_TEST_DATA) + "/tier1/";
    for (const char* stream : {"cb_plain_16x16.j2k", "cb_causal_segsym_3layers.j2k"}) {
        single_block::SingleBlockStream s;
        ASSERT_TRUE(single_block::parse_single_block(dir + stream, &s)) << stream;
        uint32_t w = 0, h = 0;
        const auto px = single_block::read_pgm(dir + (s.w == 16 ? "src_16x16.pgm" : "src_32x32.pgm"), &w, &h);
        ASSERT_EQ(w, s.w);
        ASSERT_EQ(h, s.h);
        expect_same_codeword(ctx, s, px, stream);
    }
}

TEST_F(Tier1Interop, SameCodewordsAsTheExternalEncodersForEveryStyle) {
    bool ran = false;
    for (interop::Tool tool : {interop::Tool::kOpj, interop::Tool::kGrk}) {
        if (!interop::have_tool(interop::compressor(tool))) continue;
        ran = true;
        same_codewords_as(ctx, interop::compressor(tool));
    }
    if (!ran) GTEST_SKIP() << "no external encoder installed";
}

}  // namespace
