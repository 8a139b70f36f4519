// PGX reading and writing: header rules, byte orders, sizes, bad files and round trips.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pgx.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;
using PgxTest = CodecFixture;

Bytes with_samples(const std::string& header, const Bytes& samples) {
    Bytes b(header.begin(), header.end());
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
}

Bytes planar(CodecHandle* h) {
    unsigned char* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 0), OV_J2K_OK);
    Bytes v(buf, buf + (buf ? len : 0));
    ov_j2k_free(h, buf);
    return v;
}

TEST_F(PgxTest, ByteOrdersAndSigns) {
    Bytes samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Bytes ml = with_samples("PG ML +12 3 2\n", samples);
    ASSERT_EQ(ov_j2k_set_input_image(h, ml.data(), ml.size()), OV_J2K_OK);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_PGX);
    EXPECT_EQ(h->input.rows, 2u);
    EXPECT_EQ(h->input.cols, 3u);
    EXPECT_EQ(h->input.channels, 1u);
    EXPECT_EQ(h->decoded.channel_info[0].precision, 12);
    EXPECT_EQ(planar(h), (Bytes{2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11})) << "pairs swapped";
    Bytes lm = with_samples("PG LM +12 3 2\n", samples);
    ASSERT_EQ(ov_j2k_set_input_image(h, lm.data(), lm.size()), OV_J2K_OK);
    EXPECT_EQ(planar(h), samples);
    Bytes sgn = with_samples("PG LM -8 4 4\r\n", Bytes(16, 0xF0));
    ASSERT_EQ(ov_j2k_set_input_image(h, sgn.data(), sgn.size()), OV_J2K_OK);
    EXPECT_EQ(h->decoded.channel_info[0].precision, 0x88);
    // Blanks and tabs between the fields, no sign.
    Bytes loose = with_samples("PG\tLM \t 7\t3  1\n", Bytes{1, 2, 3});
    ASSERT_EQ(ov_j2k_set_input_image(h, loose.data(), loose.size()), OV_J2K_OK);
    EXPECT_EQ(h->decoded.channel_info[0].precision, 7);
}

TEST_F(PgxTest, BadFiles) {
    struct Case {
        std::string header;
        size_t samples;
        uint32_t status;
    } cases[] = {
        {"PG LM +8 4 4 \n", 16, OV_J2K_ERR_GENERAL},  // blank before the line feed
        {"PG LM +8 4 4\r", 16, OV_J2K_ERR_GENERAL},
        {"PG XY +8 4 4\n", 16, OV_J2K_ERR_GENERAL},
        {"PG LM +x 4 4\n", 16, OV_J2K_ERR_GENERAL},
        {"PG LM +8 4\n", 16, OV_J2K_ERR_GENERAL},
        {"PG LM +0 4 4\n", 16, OV_J2K_ERR_GENERAL},   // depth outside 1..16
        {"PG LM +17 4 4\n", 32, OV_J2K_ERR_GENERAL},
        {"PG LM +8 0 4\n", 16, OV_J2K_ERR_GENERAL},
        {"PG LM +8 99999999999 4\n", 16, OV_J2K_ERR_GENERAL},
        {"PG LM +8 4 4\n", 15, OV_J2K_ERR_MISSING_DATA},  // one sample short
        {"PG ML +16 4 4\n", 31, OV_J2K_ERR_MISSING_DATA},
    };
    uint8_t prec = 0;
    uint64_t rows = 0, cols = 0;
    for (const Case& c : cases) {
        Bytes b = with_samples(c.header, Bytes(c.samples, 1));
        void* plane = nullptr;
        EXPECT_EQ(status_of([&] { pgx_load_image_mem(ctx, b.data(), b.size(), &prec, &rows, &cols, &plane); }),
                  c.status)
            << c.header;
        EXPECT_EQ(plane, nullptr);
        EXPECT_EQ(ov_j2k_set_input_image(h, b.data(), b.size()), OvJ2kStatus(c.status)) << c.header;
        EXPECT_EQ(h->input.data, nullptr);
    }
    // The header step reads no samples, so short data is found when the image is loaded.
    Bytes b = with_samples("PG LM +8 4 4\n", Bytes(3, 1));
    ASSERT_EQ(ov_j2k_set_input_image_type(h, OV_J2K_TYPE_PGX, b.data(), b.size()), OV_J2K_OK);
    EXPECT_EQ(h->input.cols, 4u);
    unsigned char* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 0),
              OV_J2K_ERR_MISSING_DATA);
}

TEST_F(PgxTest, WriterHeaderAndSize) {
    // A signed 10-bit channel of 100 columns and 20 rows.
    std::vector<int16_t> px(2000);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<int16_t>(int(i % 1024) - 512);
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, reinterpret_cast<const unsigned char*>(px.data()), 20, 100, 1, -10, 0),
              OV_J2K_OK);
    EXPECT_EQ(pgx_get_output_filesize(ctx, 20, 100, 0x8A), 4017u);
    unsigned char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(ov_j2k_get_output_image_type(h, OV_J2K_TYPE_PGX, &buf, &len), OV_J2K_OK);
    ASSERT_EQ(len, 4017u);
    std::string head = "PG LM -10 100 20\n";
    EXPECT_EQ(std::string(buf, buf + head.size()), head);
    EXPECT_EQ(std::memcmp(buf + head.size(), px.data(), 4000), 0);
    // Read back: the same image.
    ASSERT_EQ(ov_j2k_set_input_image(h, buf, len), OV_J2K_OK);
    ov_j2k_free(h, buf);
    EXPECT_EQ(h->decoded.channel_info[0].precision, 0x8A);
    Bytes back = planar(h);
    ASSERT_EQ(back.size(), 4000u);
    EXPECT_EQ(std::memcmp(back.data(), px.data(), 4000), 0);
    // No samples: one byte for the terminating zero of the header.
    EXPECT_EQ(pgx_get_output_filesize(ctx, 0, 5, 8), 10u + 1 + 1 + 1 + 1);
}

TEST_F(PgxTest, OnlyTheFirstChannelIsWritten) {
    const unsigned char rgb[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, rgb, 1, 2, 3, 24, 0), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_PGX), OV_J2K_OK);
    std::string head = "PG LM +8 2 1\n";
    Bytes mine(head.size() + 1, 0xEE);
    unsigned char* buf = mine.data();
    size_t len = mine.size();
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, head.size() + 2);
    EXPECT_EQ(mine, Bytes(head.size() + 1, 0xEE));
    mine.assign(head.size() + 2, 0xEE);
    buf = mine.data();
    len = mine.size();
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    EXPECT_EQ(mine, with_samples(head, Bytes{1, 2}));
}

// PGX files of another codec's command-line tools read as the same samples, and ours
// are read by them.
TEST(PgxInterop, OtherToolsPgx) {
    if (!tool_on_path("opj_compress") || !tool_on_path("opj_decompress")) GTEST_SKIP() << "no command-line codec with PGX";
    std::string dir = ::testing::TempDir() + std::to_string(getpid()) + "_";  // runs side by side share no file
    // The tool names a PGX output after its component.
    std::string pgm = dir + "ovj2k_pgx_src.pgm", j2k = dir + "ovj2k_pgx.j2k", theirs = dir + "ovj2k_pgx_theirs_0.pgx",
                ours = dir + "ovj2k_pgx_ours.pgx", back = dir + "ovj2k_pgx_back.pgm";
    Bytes grey;
    for (int i = 0; i < 35; ++i) grey.push_back(static_cast<unsigned char>(i * 7));
    {
        std::string head = "P5\n7 5\n255\n";
        FILE* f = std::fopen(pgm.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(head.data(), 1, head.size(), f);
        std::fwrite(grey.data(), 1, grey.size(), f);
        std::fclose(f);
    }
    ASSERT_EQ(std::system(("opj_compress -n 2 -i " + pgm + " -o " + j2k + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system(("opj_decompress -i " + j2k + " -o " + dir + "ovj2k_pgx_theirs.pgx >/dev/null 2>&1").c_str()),
              0);
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_image_file(h, theirs.c_str()), OV_J2K_OK);
    EXPECT_EQ(planar(h), grey);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_PGX), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_output_image_file(h, ours.c_str()), OV_J2K_OK);
    ov_j2k_destroy(h);
    ASSERT_EQ(std::system(("opj_compress -n 2 -i " + ours + " -o " + j2k + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system(("opj_decompress -i " + j2k + " -o " + back + " >/dev/null 2>&1").c_str()), 0);
    FILE* f = std::fopen(back.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> all;
    int c;
    while ((c = std::fgetc(f)) != EOF) all.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    ASSERT_GE(all.size(), grey.size());
    EXPECT_EQ(Bytes(all.end() - grey.size(), all.end()), grey);
    for (const std::string& p : {pgm, j2k, theirs, ours, back}) std::remove(p.c_str());
}

}  // namespace
