// Raw layouts through the interface, checked against a model of the layouts written from
// their definitions: samples in containers most significant bit first, a host-order
// container wider than 8 bits carrying the value's low byte first, planes starting on
// byte boundaries, interleaved pixels packed back to back.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "img_util.h"
#include "test_util.h"

namespace {

// Samples are int64_t so that signed and unsigned images share one type. samples[c] goes with
// precision[c], and the sample at (row, col) is samples[c][row * cols + col].
struct Image {
    uint64_t rows, cols;
    std::vector<int> precision;  // per channel
    bool is_signed;
    std::vector<std::vector<int64_t>> samples;  // per channel, row-major
};

// One generator runs on through the channels, so channels of equal precision get different data
// and a swap of channels shows up. The image must have at least one sample, because the extremes
// are stored in the first and last positions. The exact random values may differ between standard
// libraries, so no expectation should be written against them.
Image make_image(uint64_t rows, uint64_t cols, std::vector<int> precision, bool is_signed, unsigned seed) {
    Image im{rows, cols, precision, is_signed, {}};
    std::mt19937 rng(seed);
    for (int p : precision) {
        std::vector<int64_t> s(rows * cols);
        // A signed 12-bit channel ranges over -2048..2047, an unsigned 8-bit one over 0..255.
        int64_t lo = is_signed ? -(int64_t(1) << (p - 1)) : 0;
        int64_t hi = is_signed ? (int64_t(1) << (p - 1)) - 1 : (int64_t(1) << p) - 1;
        std::uniform_int_distribution<int64_t> d(lo, hi);
        for (auto& v : s) v = d(rng);
        // The extremes always appear.
        s[0] = lo;
        s.back() = hi;
        im.samples.push_back(s);
    }
    return im;
}

// With msb m and precision p, a sample occupies bits m - p + 1 .. m of its container, so m must be
// at least p - 1 and less than the container width.
struct Layout {
    int container_total;  // shared over the channels, first channels take the remainder
    int msb;              // -1: samples in the low bits
    bool big_endian;
    bool interleaved;
    bool junk;  // bits outside the sample set, to be masked off (flag 1)
};

// 25 bits over 3 channels give 9, 8, 8; 30 give 10 each. n must not be zero.
std::vector<int> containers(int total, size_t n) {
    std::vector<int> k(n);
    for (size_t c = 0; c < n; ++c) k[c] = int(total / n) + (c < total % n ? 1 : 0);
    return k;
}

// Between calls acc holds the n pending bits, with n in 0..7. bytes has only completed bytes, so
// call align() before reading it.
struct Bits {
    std::vector<unsigned char> bytes;
    uint64_t acc = 0;
    int n = 0;
    // Appends the low `width` bits of v, highest first; bits of v above them are ignored, so
    // callers need not mask.
    void put(uint64_t v, int width) {
        for (int b = width - 1; b >= 0; --b) {
            acc = acc << 1 | ((v >> b) & 1);
            if (++n == 8) {
                bytes.push_back(static_cast<unsigned char>(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    // Pads with zero bits up to the next byte boundary, and adds nothing if the stream is already
    // on one. put() resets n at the eighth bit, which ends the loop.
    void align() {
        while (n) put(0, 1);
    }
};

// One container value in stream order.
void put_container(Bits& out, uint64_t u, int k, bool big_endian) {
    // Only the low byte moves to the front; the remaining k - 8 bits follow as one field, highest
    // bit first. The 12-bit value 0xABC goes out as BC, A in host order and as AB, C in big-endian
    // order. Up to 8 bits the two orders are the same.
    if (k > 8 && !big_endian) {
        out.put(u & 0xFF, 8);
        out.put(u >> 8, k - 8);
    } else {
        out.put(u, k);
    }
}

// Serves both as the input given to the library and as the output expected from it, so one
// definition of the layouts covers both directions.
std::vector<unsigned char> model_bytes(const Image& im, const Layout& l) {
    size_t n = im.precision.size();
    std::vector<int> k = containers(l.container_total, n);
    uint64_t count = im.rows * im.cols;
    // Builds the whole container for sample i of channel c: the sample bits in place, then the
    // sign or junk bits around them.
    auto value = [&](size_t c, uint64_t i) {
        int p = im.precision[c];
        // 12 bits with msb 15 are shifted up by 4.
        int shift = l.msb < 0 ? 0 : l.msb - p + 1;
        // The mask drops the sign extension of the int64_t: -1 at 10 bits becomes 0x3FF. In a
        // 16-bit container with msb -1 the next step replaces that by 0xFFFF.
        uint64_t u = (uint64_t(im.samples[c][i]) & ((uint64_t(1) << p) - 1)) << shift;
        // Output containers wider than the precision carry the sign (two's complement).
        if (l.msb < 0 && im.is_signed && im.samples[c][i] < 0)
            u = uint64_t(im.samples[c][i]) & ((uint64_t(1) << k[c]) - 1);
        // Fills the bits outside the sample with a fixed pattern that a reader must ignore. For 8
        // bits with msb 11 in a 16-bit container, shift is 4, above is 0xF000 and below is 0x000F,
        // so 0xA00A is added around the sample. Either part is empty when the sample touches that
        // end of the container.
        if (l.junk) {
            uint64_t above = ~((uint64_t(1) << (p + shift)) - 1) & ((uint64_t(1) << k[c]) - 1);
            uint64_t below = (uint64_t(1) << shift) - 1;
            u |= (above & 0xA5A5A5A5u) | (below & 0x5A5A5A5Au);
        }
        return u;
    };
    Bits out;
    // A single channel gives the same bytes on either path. Padding comes once at the end when
    // interleaved but after each plane otherwise: 2 x 3 pixels with three 10-bit containers take
    // 180 bits, 23 bytes, interleaved, and 3 x 8 = 24 bytes as planes. Rows are not padded in
    // either form.
    if (l.interleaved && n > 1) {
        for (uint64_t i = 0; i < count; ++i)
            for (size_t c = 0; c < n; ++c) put_container(out, value(c, i), k[c], l.big_endian);
        out.align();
    } else {
        for (size_t c = 0; c < n; ++c) {
            for (uint64_t i = 0; i < count; ++i) put_container(out, value(c, i), k[c], l.big_endian);
            out.align();
        }
    }
    return out.bytes;
}

// The interface marks signed samples by a negative total: two signed 10-bit channels give -20.
int precision_total(const Image& im) {
    int t = 0;
    for (int p : im.precision) t += p;
    return im.is_signed ? -t : t;
}

// The total when each channel has whole bytes, for precisions up to 16. For 9/8/8 it is 32, which
// containers() splits as 11, 11, 10 and not 16, 8, 8, so round_trip's shortcut for this total
// suits only channels that share one byte width.
int byte_aligned_total(const Image& im) {
    int t = 0;
    for (int p : im.precision) t += p > 8 ? 16 : 8;
    return t;
}

std::string describe(const Layout& l) {
    return "containers " + std::to_string(l.container_total) + " msb " + std::to_string(l.msb) +
           (l.big_endian ? " BE" : " host") + (l.interleaved ? " interleaved" : " planar") + (l.junk ? " junk" : "");
}

// Sets `im` in layout `in` and reads it back in layout `out`.
void round_trip(const Image& im, const Layout& in, const Layout& out, const std::string& what) {
    // Names the pair of layouts in each failure message. A failed ASSERT leaves only round_trip,
    // so the caller's loop goes on to the next pair.
    SCOPED_TRACE(what + ": in " + describe(in) + ", out " + describe(out));
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    std::vector<unsigned char> raw = model_bytes(im, in);
    uint64_t n = im.precision.size();
    OvJ2kStatus st;
    // The _ex setter has no parameters for msb or flags, so such inputs take the extended one. A
    // table entry that is big-endian or has junk must therefore also give an msb.
    if (in.msb >= 0 || in.big_endian || in.junk) {
        st = ov_j2k_set_input_image_raw_extended(h, raw.data(), im.rows, im.cols, n, in.container_total,
                                                 precision_total(im), in.msb >= 0 ? in.msb : 0, in.interleaved,
                                                 in.junk ? 1 : 0);
        if (in.msb < 0) {
            // msb 0 puts 1-bit samples at bit 0; other depths need the real msb.
            ov_j2k_destroy(h);
            // FAIL() returns at once, which is why the handle is destroyed before it.
            FAIL() << "layout needs an msb";
        }
        // Runs only if the image was accepted; otherwise st keeps the first error for the
        // assertion below.
        if (!st && in.big_endian) st = ov_j2k_set_input_raw_endianness(h, OV_J2K_ENDIAN_BIG);
    } else {
        st = ov_j2k_set_input_image_raw_ex(h, raw.data(), im.rows, im.cols, n, in.container_total, precision_total(im),
                                           in.interleaved);
    }
    ASSERT_EQ(st, OV_J2K_OK);
    h->output.raw_endianness = out.big_endian ? OV_J2K_ENDIAN_BIG : OV_J2K_ENDIAN_DEFAULT;
    // A null buf makes the library allocate the output, which goes back through ov_j2k_free() with
    // the same handle, before the handle is destroyed.
    unsigned char* buf = nullptr;
    size_t len = 0;
    uint64_t rows = 0, cols = 0, channels = 0;
    int32_t bits = 0;
    // 0 asks for the default containers, which must agree with the model's byte-aligned ones: rgb
    // 8-bit with total 24 passes 0, with total 30 passes 30.
    int bits_word = out.container_total == byte_aligned_total(im) ? 0 : out.container_total;
    ASSERT_EQ(ov_j2k_get_output_image_raw_ex(h, &buf, &len, &rows, &cols, &channels, &bits, bits_word, out.interleaved),
              OV_J2K_OK);
    // Built from the samples and not from raw, so the shift and junk of the input must be gone
    // from the output.
    std::vector<unsigned char> expect = model_bytes(im, out);
    EXPECT_EQ(rows, im.rows);
    EXPECT_EQ(cols, im.cols);
    EXPECT_EQ(channels, n);
    // The reported bits are the signed precision total, whatever container size was requested.
    EXPECT_EQ(bits, precision_total(im));
    ASSERT_EQ(len, expect.size());
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), expect);
    EXPECT_EQ(ov_j2k_free(h, buf), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
}

// Each input is paired with each output. Outputs keep msb -1 and no junk, because round_trip
// passes only their container total, byte order and interleaving to the library.
struct ImageCase {
    const char* name;
    Image image;
    std::vector<Layout> inputs;
    std::vector<Layout> outputs;
};

// In a new entry each channel's container must hold its precision: 25 bits fit 9/8/8 only because
// the wider channel comes first and takes the remainder. Sample counts such as 15 make narrow
// containers end inside a byte, which exercises the padding.
TEST(RawLayoutTest, EveryInputLayoutReadsBackInEveryOutputLayout) {
    // {container total, msb, big-endian, interleaved, junk}
    const ImageCase cases[] = {
        {"rgb 8-bit",
         make_image(5, 7, {8, 8, 8}, false, 1),
         {{24, -1, false, false, false}, {24, -1, false, true, false}, {48, 11, true, true, true}, {30, 8, false, false, true}},
         {{24, -1, false, false, false}, {24, -1, false, true, false}, {30, -1, false, true, false},
          {48, -1, true, false, false}, {27, -1, false, false, false}}},
        {"grey 12-bit signed",
         make_image(3, 5, {12}, true, 2),
         {{16, -1, false, false, false}, {16, 15, true, false, false}, {12, -1, false, false, false},
          {16, 13, false, false, true}},
         {{16, -1, false, false, false}, {16, -1, true, false, false}, {12, -1, false, false, false},
          {12, -1, true, false, false}, {14, -1, false, true, false}}},
        {"rgb 16-bit",
         make_image(4, 3, {16, 16, 16}, false, 3),
         {{48, -1, false, true, false}, {48, 15, true, false, false}, {96, 23, false, true, true}},
         {{48, -1, false, false, false}, {48, -1, true, true, false}, {96, -1, false, true, false},
          {96, -1, true, false, false}}},
        {"two 10-bit signed",
         make_image(3, 3, {10, 10}, true, 4),
         {{20, -1, false, true, false}, {32, 15, true, false, true}, {20, 9, true, false, false}},
         {{32, -1, false, true, false}, {20, -1, false, false, false}, {20, -1, true, true, false},
          {24, -1, false, true, false}}},
        {"mixed 9/8/8",
         make_image(2, 3, {9, 8, 8}, false, 5),
         {{48, 11, false, false, false}, {25, -1, false, true, false}, {25, -1, false, false, false}},
         {{40, -1, false, false, false}, {40, -1, false, true, false}, {25, -1, false, true, false},
          {30, -1, true, false, false}}},
        {"four 1-bit",
         make_image(3, 5, {1, 1, 1, 1}, false, 6),
         {{4, -1, false, true, false}, {32, 7, false, true, true}, {4, -1, false, false, false}},
         {{32, -1, false, false, false}, {4, -1, false, true, false}, {8, -1, false, false, false}}},
    };
    for (const ImageCase& c : cases)
        for (const Layout& in : c.inputs)
            for (const Layout& out : c.outputs) round_trip(c.image, in, out, c.name);
}

TEST(RawLayoutTest, TwelveBitsInBigEndianSixteenBitContainersWithShift) {
    // Samples 0 .. 4095 placed in the high bits of big-endian 16-bit containers.
    std::vector<unsigned char> raw;
    // Written by hand, independently of model_bytes: 4095 << 4 is 0xFFF0, stored as FF F0, and
    // 2048 becomes 80 00.
    for (int v : {0, 1, 2048, 4095}) {
        uint16_t u = static_cast<uint16_t>(v << 4);
        raw.push_back(static_cast<unsigned char>(u >> 8));
        raw.push_back(static_cast<unsigned char>(u));
    }
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    // One row of four samples, one channel, 16-bit containers, 12-bit precision, msb 15.
    ASSERT_EQ(ov_j2k_set_input_image_raw_extended(h, raw.data(), 1, 4, 1, 16, 12, 15, 0, 0), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_raw_endianness(h, OV_J2K_ENDIAN_BIG), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 0), OV_J2K_OK);
    ASSERT_EQ(len, 8u);
    uint16_t got[4];
    std::memcpy(got, buf, 8);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 1);
    EXPECT_EQ(got[2], 2048);
    EXPECT_EQ(got[3], 4095);
    ov_j2k_free(h, buf);
    ov_j2k_destroy(h);
}

TEST(RawLayoutTest, PackedSignedTenBitAllOnesIsMinusOne) {
    // Two 10-bit samples, packed: 0x3FF then 0x001 (host order: low byte first).
    Bits packed;
    // The 20 bits and their padding come out as FF C0 40.
    put_container(packed, 0x3FF, 10, false);
    put_container(packed, 0x001, 10, false);
    packed.align();
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    // The negative precision makes the samples signed; read as unsigned, the first would be 1023
    // instead of -1.
    ASSERT_EQ(ov_j2k_set_input_image_raw_ex(h, packed.bytes.data(), 1, 2, 1, 10, -10, 0), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    int32_t bits = 0;
    ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, &bits, 0), OV_J2K_OK);
    // Each 10-bit sample widens to a 16-bit container, with the sign extended through its upper 6
    // bits.
    ASSERT_EQ(len, 4u);
    int16_t got[2];
    std::memcpy(got, buf, 4);
    EXPECT_EQ(got[0], -1);
    EXPECT_EQ(got[1], 1);
    EXPECT_EQ(bits, -10);
    ov_j2k_free(h, buf);
    ov_j2k_destroy(h);
}

TEST(RawLayoutTest, ThreeByteChannelsInterleavedAs24And30Bits) {
    const unsigned char planes[] = {10, 11, 20, 21, 30, 31};  // R, G, B planes of 1 x 2 pixels
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, planes, 1, 2, 3, 24, 0), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(ov_j2k_get_output_image_raw_ex(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 24, 1), OV_J2K_OK);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), (std::vector<unsigned char>{10, 20, 30, 11, 21, 31}));
    ov_j2k_free(h, buf);
    // buf still holds the freed pointer, and a non-null buf is taken as a buffer supplied by the
    // caller, so it must be cleared for the library to allocate again.
    buf = nullptr;
    ASSERT_EQ(ov_j2k_get_output_image_raw_ex(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 30, 1), OV_J2K_OK);
    // 10-bit containers 10, 20, 30, 11, 21, 31 back to back: 60 bits in 8 bytes.
    Bits model;
    for (int v : {10, 20, 30, 11, 21, 31}) put_container(model, v, 10, false);
    model.align();
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), model.bytes);
    ov_j2k_free(h, buf);
    ov_j2k_destroy(h);
}

// The planes change places while the pixels within each keep their order. Both constants get the
// same planar bytes and must agree; reading them as interleaved pixels would give 3, 6, 2, 5, 1, 4
// instead.
TEST(RawLayoutTest, BgrInputComesOutInRgbOrder) {
    const unsigned char bgr[] = {1, 2, 3, 4, 5, 6};  // B, G, R planes of 1 x 2 pixels
    for (int cs : {OV_J2K_RAW_CS_BGR, OV_J2K_RAW_CS_BGR_PACKED}) {
        CodecHandle* h = nullptr;
        ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_input_image_raw_cs(h, bgr, 1, 2, 3, 24, cs, 0), OV_J2K_OK);
        unsigned char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 0), OV_J2K_OK);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + len), (std::vector<unsigned char>{5, 6, 3, 4, 1, 2}));
        ov_j2k_free(h, buf);
        ov_j2k_destroy(h);
    }
}

// The exact size varies with both loops: 54 bytes for 16-bit containers, and for 10-bit ones 36 as
// planes (3 x 12) or 34 interleaved (270 bits).
TEST(RawLayoutTest, CallersBufferOfExactSizeAndOneByteShort) {
    Image im = make_image(3, 3, {10, 10, 10}, false, 7);
    Layout in{48, -1, false, false, false};
    std::vector<unsigned char> raw = model_bytes(im, in);
    for (bool interleaved : {false, true}) {
        for (int bits_word : {0, 30}) {
            CodecHandle* h = nullptr;
            ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
            ASSERT_EQ(ov_j2k_set_input_image_raw_ex(h, raw.data(), 3, 3, 3, 48, 30, 0), OV_J2K_OK);
            std::vector<unsigned char> expect =
                model_bytes(im, Layout{bits_word ? bits_word : 48, -1, false, interleaved, false});
            std::vector<unsigned char> mine(expect.size(), 0xEE);
            unsigned char* buf = mine.data();
            // len goes in as the capacity of the buffer and comes back as the size of the output.
            size_t len = mine.size();
            EXPECT_EQ(ov_j2k_get_output_image_raw_ex(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, bits_word,
                                                     interleaved),
                      OV_J2K_OK);
            EXPECT_EQ(len, expect.size());
            EXPECT_EQ(mine, expect);
            // The handle must not take hold of memory that belongs to the caller.
            EXPECT_EQ(h->output.data, nullptr);

            // Counted after the successful call, so that a difference can come only from the
            // refused one.
            size_t before = tracked_count(&h->context);
            mine.assign(expect.size() - 1, 0xEE);
            buf = mine.data();
            len = mine.size();
            EXPECT_EQ(ov_j2k_get_output_image_raw_ex(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, bits_word,
                                                     interleaved),
                      OV_J2K_ERR_BUFFER_TOO_SMALL);
            // Even on refusal len reports the size needed, so a caller can allocate that much and
            // retry.
            EXPECT_EQ(len, expect.size());
            EXPECT_EQ(mine, std::vector<unsigned char>(mine.size(), 0xEE)) << "nothing written";
            EXPECT_EQ(h->output.data, nullptr);
            EXPECT_EQ(tracked_count(&h->context), before) << "no buffer left behind";
            EXPECT_EQ(ov_j2k_output_reset_options(h), OV_J2K_OK);
            EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK);
        }
    }
}

TEST(RawLayoutTest, ContainersNarrowerThanThePrecisionAreRefused) {
    const unsigned char raw[8] = {};
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_image_raw(h, raw, 2, 2, 1, 12, 0), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ov_j2k_get_output_image_raw_ex(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 10, 0),
              OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(buf, nullptr);
    // Too wide is refused as well: 32-bit containers pass in the table test (96 over three
    // channels), 40 bits do not. buf was checked to be still null, so it needs no reset between
    // the calls.
    EXPECT_EQ(ov_j2k_get_output_image_raw_ex(h, &buf, &len, nullptr, nullptr, nullptr, nullptr, 40, 0),
              OV_J2K_ERR_INVALID_ARGUMENT);
    ov_j2k_destroy(h);
}

// The bit converter alone: both directions of every container width 1..32 round-trip,
// and it never reads or writes past the ends it is given.
TEST(RawLayoutTest, BitConverterRoundTripsEveryWidth) {
    // k starts at p because a container must hold the whole sample. Comparing the round trip alone
    // would miss a layout error made equally in both directions; the table test checks the bytes
    // themselves.
    for (uint32_t p : {1u, 7u, 8u, 12u, 16u}) {
        for (uint32_t k = p; k <= 32; ++k) {
            for (bool big : {false, true}) {
                for (bool sgn : {false, true}) {
                    // The top bit marks signed samples and the rest hold the precision: signed 12
                    // bits is 0x8C.
                    uint8_t prec = static_cast<uint8_t>(p | (sgn ? 0x80 : 0));
                    uint32_t bw = p > 8 ? 2 : 1;
                    std::vector<unsigned char> plane(5 * bw);
                    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<unsigned char>(37 * i + p + k);
                    // Keep the plane samples valid for the precision (sign-extended when signed).
                    for (size_t i = 0; i < 5; ++i) {
                        uint64_t v = bw == 1 ? plane[i] : uint64_t(plane[2 * i]) | uint64_t(plane[2 * i + 1]) << 8;
                        v &= (uint64_t(1) << p) - 1;
                        // Unpacking returns sign-extended samples, so the source must be in that
                        // form to compare equal. For p = 7 the value 0x45 has its sign bit, bit 6,
                        // set and becomes 0xC5.
                        if (sgn && (v >> (p - 1))) v |= ~((uint64_t(1) << p) - 1);
                        if (bw == 1) {
                            plane[i] = static_cast<unsigned char>(v);
                        } else {
                            plane[2 * i] = static_cast<unsigned char>(v);
                            plane[2 * i + 1] = static_cast<unsigned char>(v >> 8);
                        }
                    }
                    // Rounded up to whole bytes: five 12-bit containers are 60 bits, 8 bytes.
                    uint64_t bytes = (5 * k + 7) / 8;
                    std::vector<unsigned char> packed(bytes);
                    const unsigned char* s = plane.data();
                    unsigned char* d = packed.data();
                    RawSampleFormat pf{prec, 8 * bw, 0, false}, rf{prec, k, 0, big};
                    // s and d are passed by address and move with the data, hence the check that d
                    // stops exactly at the end and the resets before the way back.
                    ASSERT_TRUE(copy_bit_data_1channel(&s, plane.data() + plane.size(), 5, pf, &d,
                                                       packed.data() + packed.size(), rf, true));
                    EXPECT_EQ(d, packed.data() + bytes);
                    // The fill differs from zero so that a byte left unwritten is likely to show
                    // as a mismatch.
                    std::vector<unsigned char> back(plane.size(), 0xCC);
                    s = packed.data();
                    d = back.data();
                    ASSERT_TRUE(copy_bit_data_1channel(&s, packed.data() + packed.size(), 5, rf, &d,
                                                       back.data() + back.size(), pf, false));
                    EXPECT_EQ(back, plane) << "p " << p << " k " << k << " big " << big << " signed " << sgn;
                }
            }
        }
    }
    // Precisions that differ, or a container narrower than the precision: nothing is done.
    unsigned char src[4] = {}, dst[4] = {};
    const unsigned char* s = src;
    unsigned char* d = dst;
    EXPECT_FALSE(copy_bit_data_1channel(&s, src + 4, 1, {8, 8, 0, false}, &d, dst + 4, {9, 16, 0, false}, false));
    EXPECT_FALSE(copy_bit_data_1channel(&s, src + 4, 1, {12, 8, 0, false}, &d, dst + 4, {12, 16, 0, false}, false));
    // 12 bits in a 12-bit container pass in the loop above with a third member of 0; here the 1 is
    // what makes the format refused.
    EXPECT_FALSE(copy_bit_data_1channel(&s, src + 4, 1, {12, 12, 1, false}, &d, dst + 4, {12, 16, 0, false}, false));
}

}  // namespace
