// PNM reading and writing: header rules, sample layouts, the variant chosen on output,
// bad files, round trips through the interface, and files of netpbm and ImageMagick.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pnm2.h"
#include "raw_text.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Per process: test runs side by side (other builds, other checkouts) never share a file.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "ovj2k_pnm_" + std::to_string(getpid()) + "_" + name;
}

void write_file(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

Bytes read_file(const std::string& path) { return read_file_bytes(path); }

bool run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }

// A plain PNM read by a parser of its own: header numbers and samples as text, comments
// skipped; a plain bitmap's samples are single digits with or without blanks.
struct Plain {
    int format = 0;
    uint64_t cols = 0, rows = 0, maximum = 1;
    std::vector<uint64_t> samples;  // pixel by pixel, channel by channel
};

Plain parse_plain(const Bytes& b) {
    Plain p;
    size_t i = 0;
    auto skip = [&] {
        while (i < b.size()) {
            if (b[i] == '#') {
                while (i < b.size() && b[i] != '\n') ++i;
            } else if (std::isspace(b[i])) {
                ++i;
            } else {
                break;
            }
        }
    };
    auto number = [&] {
        skip();
        uint64_t v = 0;
        while (i < b.size() && std::isdigit(b[i])) v = v * 10 + (b[i++] - '0');
        return v;
    };
    if (b.size() < 2 || b[0] != 'P') return p;
    p.format = b[1] - '0';
    i = 2;
    p.cols = number();
    p.rows = number();
    if (p.format != 1) p.maximum = number();
    uint64_t n = p.cols * p.rows * (p.format == 3 ? 3 : 1);
    for (uint64_t k = 0; k < n; ++k) {
        if (p.format == 1) {
            skip();
            if (i >= b.size()) break;
            p.samples.push_back(b[i++] - '0');
        } else {
            p.samples.push_back(number());
        }
    }
    return p;
}

Bytes plain_text(const Plain& p) {
    std::ostringstream o;
    o << "P" << p.format << "\n" << p.cols << " " << p.rows << "\n";
    if (p.format != 1) o << p.maximum << "\n";
    for (uint64_t s : p.samples) o << s << " ";
    o << "\n";
    return text(o.str());
}

Plain random_image(int format, uint64_t cols, uint64_t rows, uint64_t maximum, unsigned seed) {
    Plain p;
    p.format = format;
    p.cols = cols;
    p.rows = rows;
    p.maximum = format == 1 ? 1 : maximum;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint64_t> d(0, p.maximum);
    uint64_t n = cols * rows * (format == 3 ? 3 : 1);
    for (uint64_t k = 0; k < n; ++k) p.samples.push_back(d(rng));
    p.samples[0] = p.maximum;
    return p;
}

// The samples of an image through our reader: planar raw output re-ordered pixel by pixel.
std::vector<uint64_t> our_samples(const Bytes& file, uint64_t* cols = nullptr, uint64_t* rows = nullptr) {
    std::vector<uint64_t> out;
    CodecHandle* h = nullptr;
    EXPECT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_input_image(h, file.data(), file.size()), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    uint64_t r = 0, c = 0, n = 0;
    int32_t bits = 0;
    if (ov_j2k_get_output_image_raw(h, &buf, &len, &r, &c, &n, &bits, 1) == OV_J2K_OK) {
        bool wide = std::abs(bits) / int(n) > 8;
        for (uint64_t k = 0; k < r * c * n; ++k)
            out.push_back(wide ? uint64_t(buf[2 * k]) | uint64_t(buf[2 * k + 1]) << 8 : buf[k]);
        ov_j2k_free(h, buf);
    }
    if (cols) *cols = c;
    if (rows) *rows = r;
    ov_j2k_destroy(h);
    return out;
}

// An image through our writer, from samples given as raw interleaved pixels.
Bytes our_pnm(const std::vector<uint64_t>& samples, uint64_t cols, uint64_t rows, uint64_t channels, int depth) {
    CodecHandle* h = nullptr;
    EXPECT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    bool wide = depth > 8;
    Bytes raw;
    for (uint64_t s : samples) {
        raw.push_back(static_cast<unsigned char>(s));
        if (wide) raw.push_back(static_cast<unsigned char>(s >> 8));
    }
    int container = int(channels) * (wide ? 16 : 8);
    EXPECT_EQ(ov_j2k_set_input_image_raw_ex(h, raw.data(), rows, cols, channels, container, int(channels) * depth, 1),
              OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ov_j2k_get_output_image_type(h, OV_J2K_TYPE_PNM, &buf, &len), OV_J2K_OK);
    Bytes out(buf, buf + (buf ? len : 0));
    ov_j2k_free(h, buf);
    ov_j2k_destroy(h);
    return out;
}

using PnmTest = CodecFixture;

TEST_F(PnmTest, HeaderRules) {
    ImageRecord* r = &h->input;
    PnmHeader hd;
    struct Case {
        std::string bytes;
        uint32_t status;
    } cases[] = {
        {"P5\n3 #comment\n2\n255\n", 0},
        {"P5\n3\n# a comment line\n2 255\n", 0},
        {"P5 3 2 255 ", 0},
        {"P5\n3#c\n2\n255\n", OV_J2K_ERR_UNKNOWN_TYPE},  // a comment right behind a digit
        {"P 5\n3 2\n255\n", OV_J2K_ERR_UNKNOWN_TYPE},
        {"5\n3 2\n255\n", OV_J2K_ERR_UNKNOWN_TYPE},    // no P
        {"P7\n3 2\n255\n", OV_J2K_ERR_UNKNOWN_TYPE},
        {"P0\n3 2\n255\n", OV_J2K_ERR_UNKNOWN_TYPE},
        {"P5\n3 P2\n255\n", OV_J2K_ERR_UNKNOWN_TYPE},  // P only before the first number
        {"P5\n3 x2\n255\n", OV_J2K_ERR_UNKNOWN_TYPE},
        {"P5\n3 2\n255", OV_J2K_ERR_UNKNOWN_TYPE},     // the last token needs its separator
        {"P5\n99999999999 2\n255\n", OV_J2K_ERR_UNKNOWN_TYPE},  // overflows
        {"P5\n0 2\n255\n", OV_J2K_ERR_BAD_HEADER},
        {"P5\n3 2\n0\n", OV_J2K_ERR_BAD_HEADER},
        {"P5\n3 2\n65536\n", OV_J2K_ERR_BAD_HEADER},
    };
    for (const Case& c : cases) {
        Bytes b = text(c.bytes);
        EXPECT_EQ(status_of([&] { pnm_image_info(ctx, r, b.data(), b.size(), &hd); }), c.status) << c.bytes;
    }
    Bytes b = text("P6\n# c\n3 2\n1023\nXYZ");
    const unsigned char* start = nullptr;
    ASSERT_EQ(status_of([&] { start = pnm_image_info(ctx, r, b.data(), b.size(), &hd); }), 0u);
    EXPECT_EQ(start, b.data() + b.size() - 3);
    EXPECT_EQ(hd.format, 6);
    EXPECT_EQ(hd.channels, 3u);
    EXPECT_EQ(r->channels, 3u);
    EXPECT_EQ(r->cols, 3u);
    EXPECT_EQ(r->rows, 2u);
    EXPECT_EQ(hd.maxima[2], 1023u);
    EXPECT_EQ(r->channel_info[1].precision, 10);
}

TEST_F(PnmTest, PrecisionFromTheMaximum) {
    struct Case {
        uint64_t maximum;
        int precision;
    } cases[] = {{1, 1}, {255, 8}, {256, 9}, {1023, 10}, {4095, 12}, {65535, 16}};
    for (const Case& c : cases) {
        Bytes b = text("P5\n2 1\n" + std::to_string(c.maximum) + "\n");
        if (c.maximum > 255) {
            for (unsigned char x : {0x01, 0x02, 0x00, 0x01}) b.push_back(x);
        } else {
            b.push_back(1);
            b.push_back(0);
        }
        ASSERT_EQ(ov_j2k_set_input_image(h, b.data(), b.size()), OV_J2K_OK) << c.maximum;
        ASSERT_EQ(h->decoded.channels, 1u);
        EXPECT_EQ(h->decoded.channel_info[0].precision, c.precision);
        EXPECT_EQ(h->decoded.type, OV_J2K_TYPE_RAW);
        if (c.maximum > 255) {
            uint16_t s[2];
            std::memcpy(s, h->decoded.channel_info[0].plane, 4);
            EXPECT_EQ(s[0], 0x0102) << "most significant byte first";
            EXPECT_EQ(s[1], 1);
        }
    }
}

TEST_F(PnmTest, BitmapRowsStartOnByteBoundaries) {
    // 10 x 2: two bytes per row; the second byte's top two bits are columns 8 and 9.
    Bytes b = concat(text("P4\n10 2\n"), Bytes{0xA5, 0x80, 0x00, 0x40});
    ASSERT_EQ(ov_j2k_set_input_image(h, b.data(), b.size()), OV_J2K_OK);
    auto* p = static_cast<unsigned char*>(h->decoded.channel_info[0].plane);
    EXPECT_EQ(Bytes(p, p + 20), (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    // Written back as the same bytes (padding bits zero).
    unsigned char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(ov_j2k_get_output_image_type(h, OV_J2K_TYPE_PNM, &buf, &len), OV_J2K_OK);
    EXPECT_EQ(Bytes(buf, buf + len), b);
    EXPECT_EQ(len, 5u + 2 + 1 + 2 * 2);
    ov_j2k_free(h, buf);
    // Plain bitmaps with and without blanks between the digits.
    for (const char* plain : {"P1\n10 2\n1010010110\n0000000001\n", "P1 10 2 1 0 1 0 0 1 0 1 1 0 # c\n 0 0 0 0 0 0 0 0 0 1"}) {
        Bytes t = text(plain);
        ASSERT_EQ(ov_j2k_set_input_image(h, t.data(), t.size()), OV_J2K_OK) << plain;
        p = static_cast<unsigned char*>(h->decoded.channel_info[0].plane);
        EXPECT_EQ(Bytes(p, p + 20), (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    }
}

TEST_F(PnmTest, ShortOrBadSamples) {
    const char* bad[] = {
        "P5\n3 2\n255\n\x01\x02\x03\x04\x05",          // one byte short
        "P6\n1 2\n255\n\x01\x02\x03\x04\x05",          // one byte short
        "P5\n2 1\n1023\n\x01\x02\x03",                 // two-byte samples
        "P4\n10 2\n\x01\x02\x03",
        "P2\n2 2\n255\n1 2 3",
        "P2\n2 2\n255\n1 2 x 4\n",
        "P2\n2 1\n255\n1 256\n",                       // above the maximum
        "P3\n1 1\n255\n1 2\n",
        "P1\n3 1\n102\n",
        "P1\n3 1\n10",
    };
    for (const char* s : bad) {
        Bytes b(s, s + std::strlen(s));
        EXPECT_EQ(ov_j2k_set_input_image(h, b.data(), b.size()), OV_J2K_ERR_MISSING_DATA) << s;
        EXPECT_EQ(h->input.data, nullptr);
    }
    // The same files with nothing missing load (a text sample may end the file).
    const char* good[] = {"P2\n2 2\n255\n1 2 3 4", "P3\n1 1\n255\n1 2 3", "P1\n3 1\n101"};
    for (const char* s : good) {
        Bytes b(s, s + std::strlen(s));
        EXPECT_EQ(ov_j2k_set_input_image(h, b.data(), b.size()), OV_J2K_OK) << s;
    }
}

TEST_F(PnmTest, WriterChoosesTheVariantFromTheImage) {
    struct Case {
        uint64_t channels;
        int depth;
        const char* header;
    } cases[] = {
        {1, 1, "P4\n3 2\n"},
        {1, 8, "P5\n3 2\n255\n"},
        {3, 8, "P6\n3 2\n255\n"},
        {2, 8, "P5\n3 2\n255\n"},  // two channels: grey from the first
        {1, 12, "P2\n3 2\n4095\n"},
        {3, 12, "P3\n3 2\n4095\n"},
        {4, 16, "P3\n3 2\n65535\n"},
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> samples(6 * c.channels);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i * 37) & ((uint64_t(1) << c.depth) - 1);
        Bytes out = our_pnm(samples, 3, 2, c.channels, c.depth);
        std::string head(c.header);
        ASSERT_GE(out.size(), head.size());
        EXPECT_EQ(std::string(out.begin(), out.begin() + head.size()), head);
        // Reading it back gives the first one or three channels.
        uint64_t keep = c.channels >= 3 ? 3 : 1;
        std::vector<uint64_t> expect;
        for (uint64_t i = 0; i < 6; ++i)
            for (uint64_t k = 0; k < keep; ++k) expect.push_back(samples[i * c.channels + k]);
        EXPECT_EQ(our_samples(out), expect) << c.header;
    }
}

TEST_F(PnmTest, TextLinesBreakAfterSeventyCharacters) {
    // 40 samples of 255 in a 9-bit grey image: "255 " items, a line feed after every 18.
    std::vector<uint64_t> samples(40, 255);
    Bytes out = our_pnm(samples, 40, 1, 1, 9);
    std::string s(out.begin(), out.end());
    std::string head = "P2\n40 1\n511\n";
    ASSERT_EQ(s.substr(0, head.size()), head);
    std::string body = s.substr(head.size());
    std::string line18;
    for (int i = 0; i < 18; ++i) line18 += i < 17 ? "255 " : "255\n";
    EXPECT_EQ(body, line18 + line18 + "255 255 255 255\n");
    EXPECT_EQ(out.size(), 6u + 2 + 1 + 3 + 40 * 4);
}

TEST_F(PnmTest, CallersBuffer) {
    Bytes img = concat(text("P5\n3 2\n255\n"), Bytes{1, 2, 3, 4, 5, 6});
    ASSERT_EQ(ov_j2k_set_input_image(h, img.data(), img.size()), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_PNM), OV_J2K_OK);
    Bytes mine(img.size() - 1, 0xEE);
    unsigned char* buf = mine.data();
    size_t len = mine.size();
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, img.size());
    EXPECT_EQ(mine, Bytes(img.size() - 1, 0xEE));
    mine.assign(img.size(), 0xEE);
    buf = mine.data();
    len = mine.size();
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    EXPECT_EQ(mine, img);
}

TEST(PnmDigits, CountsSignsAndZero) {
    EXPECT_EQ(decimal_digits(0), 1u);
    EXPECT_EQ(decimal_digits(9), 1u);
    EXPECT_EQ(decimal_digits(10), 2u);
    EXPECT_EQ(decimal_digits(-1), 2u);
    EXPECT_EQ(decimal_digits(-10), 3u);
    EXPECT_EQ(decimal_digits(65535), 5u);
    EXPECT_EQ(decimal_digits(INT64_MIN), 20u);
    EXPECT_EQ(decimal_digits_u(UINT64_MAX), 20u);
}

TEST(PnmRoundTrip, EveryVariantThroughTheInterface) {
    struct Case {
        int format;
        uint64_t maximum;
    } cases[] = {{1, 1}, {2, 255}, {2, 4095}, {3, 255}, {3, 65535}, {4, 1}, {5, 255}, {5, 1023}, {6, 255}, {6, 65535}};
    for (const Case& c : cases) {
        Plain p = random_image(c.format == 4 ? 1 : c.format == 5 ? 2 : c.format == 6 ? 3 : c.format, 11, 7, c.maximum,
                               unsigned(c.format * 100 + c.maximum));
        Bytes file = plain_text(p);
        EXPECT_EQ(our_samples(file), p.samples) << c.format << " " << c.maximum;
        // Ours written and read again.
        uint64_t channels = p.format == 3 ? 3 : 1;
        int depth = 0;
        while ((uint64_t(1) << depth) - 1 < p.maximum) ++depth;
        Bytes again = our_pnm(p.samples, p.cols, p.rows, channels, depth);
        EXPECT_EQ(our_samples(again), p.samples) << c.format << " " << c.maximum;
    }
}

// Binary files written by netpbm, and ours read back by netpbm.
TEST(PnmInterop, Netpbm) {
    if (!tool_on_path("pnmtopnm") || !tool_on_path("pnmtoplainpnm")) GTEST_SKIP() << "netpbm not installed";
    struct Case {
        int format;
        uint64_t maximum;
    } cases[] = {{1, 1}, {2, 255}, {2, 65535}, {3, 255}, {3, 65535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.maximum));
        Plain p = random_image(c.format, 13, 5, c.maximum, unsigned(c.format + c.maximum));
        std::string plain = temp_path("plain.pnm"), binary = temp_path("binary.pnm");
        write_file(plain, plain_text(p));
        ASSERT_TRUE(run("pnmtopnm " + plain + " > " + binary));
        Bytes theirs = read_file(binary);
        ASSERT_GT(theirs.size(), 2u);
        EXPECT_EQ(theirs[1], '0' + c.format + 3) << "netpbm wrote the binary variant";
        EXPECT_EQ(our_samples(theirs), p.samples);
        // netpbm's plain bitmaps put the digits side by side.
        if (c.format == 1) {
            ASSERT_TRUE(run("pnmtoplainpnm " + binary + " > " + plain));
            EXPECT_EQ(our_samples(read_file(plain)), p.samples);
        }
        // Ours, converted to plain text by netpbm.
        uint64_t channels = c.format == 3 ? 3 : 1;
        int depth = c.maximum == 1 ? 1 : c.maximum == 255 ? 8 : 16;
        std::string ours = temp_path("ours.pnm");
        write_file(ours, our_pnm(p.samples, p.cols, p.rows, channels, depth));
        ASSERT_TRUE(run("pnmtoplainpnm " + ours + " > " + plain));
        Plain back = parse_plain(read_file(plain));
        EXPECT_EQ(back.cols, p.cols);
        EXPECT_EQ(back.rows, p.rows);
        EXPECT_EQ(back.maximum, p.maximum);
        EXPECT_EQ(back.samples, p.samples);
        std::remove(plain.c_str());
        std::remove(binary.c_str());
        std::remove(ours.c_str());
    }
}

TEST(PnmInterop, ImageMagick) {
    if (!tool_on_path("convert")) GTEST_SKIP() << "ImageMagick not installed";
    struct Case {
        int format;
        uint64_t maximum;
        const char* ext;
    } cases[] = {{2, 255, "pgm"}, {2, 65535, "pgm"}, {3, 255, "ppm"}, {3, 65535, "ppm"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.maximum));
        Plain p = random_image(c.format, 9, 6, c.maximum, unsigned(7 * c.format + c.maximum));
        std::string plain = temp_path(std::string("im_plain.") + c.ext), binary = temp_path(std::string("im.") + c.ext);
        write_file(plain, plain_text(p));
        ASSERT_TRUE(run("convert " + plain + " " + binary));
        EXPECT_EQ(our_samples(read_file(binary)), p.samples);
        uint64_t channels = c.format == 3 ? 3 : 1;
        std::string ours = temp_path(std::string("im_ours.") + c.ext);
        write_file(ours, our_pnm(p.samples, p.cols, p.rows, channels, c.maximum == 255 ? 8 : 16));
        ASSERT_TRUE(run("convert " + ours + " -compress none " + plain));
        Plain back = parse_plain(read_file(plain));
        EXPECT_EQ(back.cols, p.cols);
        EXPECT_EQ(back.maximum, p.maximum);
        EXPECT_EQ(back.samples, p.samples);
        std::remove(plain.c_str());
        std::remove(binary.c_str());
        std::remove(ours.c_str());
    }
    // A bitmap: ImageMagick's P4 reads as the same bits as its plain form.
    std::string pbm = temp_path("im.pbm"), plain = temp_path("im_plain.pbm");
    ASSERT_TRUE(run("convert -size 13x5 pattern:checkerboard -monochrome " + pbm));
    ASSERT_TRUE(run("convert " + pbm + " -compress none " + plain));
    Plain ref = parse_plain(read_file(plain));
    EXPECT_EQ(our_samples(read_file(pbm)), ref.samples);
    std::remove(pbm.c_str());
    std::remove(plain.c_str());
}

}  // namespace
