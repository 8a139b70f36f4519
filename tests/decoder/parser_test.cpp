#include "decoder/parse_harness.h"

namespace {

using namespace j2ktest;

using ParserTools = CodecFixture;

TEST_F(ParserTools, Sanity) {
    if (!tool_on_path("opj_compress")) GTEST_SKIP() << "opj_compress not on PATH";
    std::string in = temp_path("sanity.pgm"), out = temp_path("sanity.j2k");
    write_pnm(in, 67, 45, 1, 255, 7);
    ASSERT_TRUE(run_quiet("opj_compress -i " + in + " -o " + out + " -SOP -EPH -n 3 -r 20,5,1"));
    Bytes b = read_file(out);
    ParseResult r = parse(ctx, b);
    EXPECT_EQ(r.status, 0u);
    uint32_t st;
    auto located = located_packets(ctx, b, &st);
    EXPECT_EQ(st, 0u);
    auto want = sop_packets(walk(b));
    EXPECT_EQ(located, want);
    size_t n = 0; for (auto& [t, v] : want) n += v.size(); printf("packets %zu tiles %zu\n", n, want.size());
}

}  // namespace
