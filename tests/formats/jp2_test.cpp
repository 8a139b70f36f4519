// The JP2 box reader and writer on hand-built files around the test codestreams.
#include <cstring>
#include <string>

#include "../decoder/interop_util.h"
#include "bytestream.h"
#include "jp2.h"
#include "jp2_util.h"
#include "raw_pipeline.h"

namespace {

using namespace jp2test;

const Bytes& rgb_stream() {
    static const Bytes b = read_file_bytes(std::string(OVJ2K_TEST_DATA) + "/j2k/rgb_67x49.j2k");
    return b;
}
const Bytes& grey_stream() {
    static const Bytes b = read_file_bytes(std::string(OVJ2K_TEST_DATA) + "/j2k/grey_67x49.j2k");
    return b;
}

Bytes rgb_file(const Bytes& after = {}, const Bytes& before = {}) {
    return jp2_file(plain_header(49, 67, 3), rgb_stream(), before, after);
}

struct Jp2Read : CodecFixture {
    OvJ2kStatus set(const Bytes& f) { return ov_j2k_set_input_image(h, f.data(), f.size()); }
    // Forced to JP2, for files whose first box is not the signature.
    OvJ2kStatus set_typed(const Bytes& f) {
        return ov_j2k_set_input_image_type(h, OV_J2K_TYPE_JP2, f.data(), f.size());
    }
    const Jp2Info& jp2() const { return h->input.jp2; }
    // Raw planar output of the input set, with the channels it has.
    Bytes raw_output(uint64_t* channels = nullptr) {
        unsigned char* buf = nullptr;
        size_t len = 0;
        uint64_t rows, cols, ch = 0;
        int32_t bits;
        EXPECT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, &rows, &cols, &ch, &bits, 0), OV_J2K_OK);
        Bytes out(buf, buf + len);
        if (buf) ov_j2k_free(h, buf);
        if (channels) *channels = ch;
        return out;
    }
};

TEST_F(Jp2Read, PlainFileDecodesLikeItsCodestream) {
    const Bytes f = rgb_file();
    ASSERT_EQ(set(f), OV_J2K_OK);
    EXPECT_EQ(h->input.type, -OV_J2K_TYPE_JP2);
    EXPECT_EQ(h->input.rows, 49u);
    EXPECT_EQ(h->input.cols, 67u);
    EXPECT_EQ(h->input.channels, 3u);
    EXPECT_EQ(h->input.start, f.size() - rgb_stream().size());
    EXPECT_EQ(jp2().enum_colorspace, OV_J2K_ENUMCS_SRGB);
    EXPECT_EQ(jp2().codestream_count, 1u);
    const interop::Decoded d = interop::decode(f), bare = interop::decode(rgb_stream());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.channels, 3u);
    EXPECT_TRUE(d.raw == bare.raw);
}

// A JP2 file is read from its mapping, boxes and codestream alike.
TEST_F(Jp2Read, FileInputIsMapped) {
    Bytes header = plain_header(49, 67, 3);
    append(header, capture_resolution(300, 1, 300, 1, 0, 0));
    const Bytes f = jp2_file(header, rgb_stream(), {}, box("xml ", text("<m/>")));
    const std::string path = ::testing::TempDir() + "ovj2k_jp2_" + std::to_string(getpid()) + ".jp2";
    write_file_bytes(path, f);
    ASSERT_EQ(ov_j2k_set_input_image_file(h, path.c_str()), OV_J2K_OK);
    EXPECT_TRUE(h->flags & OV_J2K_FLAG_INPUT_MAPPED);
    EXPECT_EQ(jp2().metadata_count, 1u);
    EXPECT_EQ(h->input.resolution.y_numerator, 76200u);
    EXPECT_TRUE(raw_output() == interop::decode(rgb_stream()).raw);
    std::remove(path.c_str());
}

// The codestream follows the 16-byte header of a box with an XLBox, not its first 8 bytes.
TEST_F(Jp2Read, CodestreamBoxWithAnXlBoxStartsAfterIt) {
    Bytes f = signature();
    append(f, file_type());
    append(f, box("jp2h", plain_header(49, 67, 3)));
    append(f, xl_box("jp2c", rgb_stream()));
    ASSERT_EQ(set(f), OV_J2K_OK);
    EXPECT_EQ(h->input.start, f.size() - rgb_stream().size());
    const interop::Decoded d = interop::decode(f);
    ASSERT_TRUE(d.ok()) << d.status;
    EXPECT_TRUE(d.raw == interop::decode(rgb_stream()).raw);
}

TEST_F(Jp2Read, MetadataBoxesFromTheHeaderToTheCodestreamAreCollected) {
    Bytes url_content{0, 0, 0, 0};
    append(url_content, text("http://example.org/"));
    url_content.push_back(0);
    Bytes ulst;
    put16(ulst, 1);
    ulst.insert(ulst.end(), 16, 0x33);
    Bytes uinf = box("ulst", ulst);
    append(uinf, box("url ", url_content));
    Bytes after = box("xml ", text("<a/>"));
    append(after, uuid_box(0x22, text("late")));
    append(after, box("jp2i", text("rights")));
    append(after, box("url ", url_content));
    append(after, box("uinf", uinf));
    append(after, box("free", text("skipped")));
    Bytes f = jp2_file(plain_header(49, 67, 3), rgb_stream(), uuid_box(0x11, text("early")), after,
                       box("xml ", text("<after-codestream/>")));
    ASSERT_EQ(set(f), OV_J2K_OK);
    ASSERT_EQ(jp2().metadata_count, 5u);
    const MetadataBox* m = jp2().metadata;
    EXPECT_EQ(m[0].kind, uint64_t(OV_J2K_METADATA_XML));
    EXPECT_EQ(std::string(m[0].data, m[0].data + m[0].length), "<a/>");
    EXPECT_EQ(m[1].kind, uint64_t(OV_J2K_METADATA_UUID));
    ASSERT_EQ(m[1].length, 20u);  // the UUID, then the payload
    EXPECT_EQ(m[1].data[0], 0x22);
    EXPECT_EQ(std::string(m[1].data + 16, m[1].data + 20), "late");
    EXPECT_EQ(m[2].kind, uint64_t(OV_J2K_METADATA_IPR));
    EXPECT_EQ(jp2().ipr, 1);
    EXPECT_EQ(m[3].kind, uint64_t(OV_J2K_METADATA_URL));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m[3].data)), "http://example.org/");  // VERS, FLAG gone
    EXPECT_EQ(m[4].kind, uint64_t(OV_J2K_METADATA_UUID_INFO));
    EXPECT_EQ(m[4].length, uinf.size());
    EXPECT_EQ(std::memcmp(m[4].data, uinf.data(), uinf.size()), 0);
}

TEST_F(Jp2Read, OnlyTheFirstColourBoxCounts) {
    Bytes header = image_header(49, 67, 1, 7);
    append(header, colour_enum(17));
    append(header, colour_enum(18));
    ASSERT_EQ(set(jp2_file(header, grey_stream())), OV_J2K_OK);
    EXPECT_EQ(jp2().enum_colorspace, OV_J2K_ENUMCS_GREYSCALE);
}

TEST_F(Jp2Read, CaptureResolutionBecomesDotsPerInch) {
    struct Case {
        uint16_t vn, vd, hn, hd;
        int8_t ve, he;
        uint64_t yn, yd, xn, xd;  // xd 0: no resolution recorded
    };
    const Case cases[] = {
        {300, 1, 300, 1, 0, 0, 76200, 10000, 76200, 10000},  // 300 per metre
        {300, 1, 600, 7, 4, 4, 76200, 1, 152400, 7},        // exponent 4: N x 254 / D
        {5, 2, 3, 1, 6, 2, 127000, 2, 762, 100},
        {1, 1, 1, 1, 127, 0, 0, 0, 0, 0},  // 10^123 fits no 64-bit fraction: left unknown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vn << "/" << c.vd << " e" << int(c.ve));
        Bytes header = plain_header(49, 67, 3);
        append(header, capture_resolution(c.vn, c.vd, c.hn, c.hd, c.ve, c.he));
        ASSERT_EQ(set(jp2_file(header, rgb_stream())), OV_J2K_OK);
        const ResolutionInfo& r = h->input.resolution;
        EXPECT_EQ(r.x_denominator, c.xd);
        if (!c.xd) continue;
        EXPECT_EQ(r.unit, uint64_t(OV_J2K_RES_UNIT_INCH));
        EXPECT_EQ(r.y_numerator, c.yn);
        EXPECT_EQ(r.y_denominator, c.yd);
        EXPECT_EQ(r.x_numerator, c.xn);
    }
}

TEST_F(Jp2Read, FurtherCodestreamsAreCountedAndTheFirstDecoded) {
    Bytes more = box("jp2c", grey_stream());
    append(more, box("jp2c", grey_stream()));
    const Bytes f = jp2_file(plain_header(49, 67, 3), rgb_stream(), {}, {}, more);
    ASSERT_EQ(set(f), OV_J2K_OK);
    EXPECT_EQ(jp2().codestream_count, 3u);
    const interop::Decoded d = interop::decode(f);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.channels, 3u);
    EXPECT_TRUE(d.raw == interop::decode(rgb_stream()).raw);
}

TEST_F(Jp2Read, RepeatedColourAssociationIsRefused) {
    Bytes header = plain_header(49, 67, 3);
    append(header, channel_definitions({{{0, 0, 1}}, {{1, 0, 2}}, {{2, 0, 2}}}));
    EXPECT_EQ(set(jp2_file(header, rgb_stream())), OV_J2K_ERR_JP2_CDEF);
}

// Damaged and contradictory files: each gives its status, under the sanitizers without a read
// past a buffer; the ones that only carry odd boxes still decode.
TEST_F(Jp2Read, DamagedFilesGiveAClearStatus) {
    const Bytes cs = rgb_stream();
    auto with_header = [&](const Bytes& extra) {
        Bytes header = image_header(49, 67, 3, 7);
        append(header, extra);
        return jp2_file(header, cs);
    };
    Bytes huge_xl;  // LBox 1 with an XLBox far beyond the file
    put32(huge_xl, 1);
    append(huge_xl, text("xml "));
    put32(huge_xl, 0xFFFFFFFF);
    put32(huge_xl, 0xFFFFFFF0);
    Bytes small_xl;  // an XLBox shorter than its own header
    put32(small_xl, 1);
    append(small_xl, text("xml "));
    put32(small_xl, 0);
    put32(small_xl, 8);
    Bytes tiny;  // LBox 3, shorter than a header
    put32(tiny, 3);
    append(tiny, text("xml "));
    Bytes past = box("xml ", text("abc"));
    past[3] = 200;  // runs past the end
    Bytes to_end;  // LBox 0 inside the header swallows the codestream box
    put32(to_end, 0);
    append(to_end, text("xml "));
    Bytes no_codestream = signature();
    append(no_codestream, file_type());
    append(no_codestream, box("jp2h", plain_header(49, 67, 3)));
    Bytes no_type = signature();
    append(no_type, box("jp2h", plain_header(49, 67, 3)));
    append(no_type, box("jp2c", cs));
    Bytes other_brand = signature();
    append(other_brand, file_type("mjp2"));
    append(other_brand, box("jp2h", plain_header(49, 67, 3)));
    append(other_brand, box("jp2c", cs));
    Bytes short_header;
    put32(short_header, 49);
    put32(short_header, 67);
    Bytes pclr_rows;  // 300 rows declared, 2 present
    put16(pclr_rows, 300);
    put8(pclr_rows, 1);
    put8(pclr_rows, 7);
    put16(pclr_rows, 0);
    Bytes pclr_deep = palette({19}, {{1}});  // 20-bit entries
    Bytes pclr_none;
    put16(pclr_none, 1);
    put8(pclr_none, 0);
    Bytes cdef_count;
    put16(cdef_count, 100);
    put16(cdef_count, 0);
    Bytes big_profile = rgb_profile(256);
    big_profile[2] = 0x10;  // size field above the length
    Bytes many_tags = rgb_profile(256);
    many_tags[128] = 0x10;  // tag count
    Bytes far_tag = rgb_profile(256);
    far_tag[132 + 4] = 0x7F;  // first tag's offset
    Bytes long_curve = rgb_profile(256);
    {
        // The first curve tag claims 30000 entries.
        const size_t tag = 132 + 12 * 4;
        const size_t at = be32(long_curve, tag + 4);
        long_curve[at + 10] = 0x75;
    }
    Bytes res_child = box("res ", box("resc", Bytes(10, 1)));
    res_child[8 + 3] = 40;  // the child runs past its parent

    struct Case {
        const char* what;
        Bytes file;
        bool typed;
        OvJ2kStatus status;
    };
    const Case cases[] = {
        {"no file type box", no_type, true, OV_J2K_ERR_UNSUPPORTED_FORMAT},
        {"other brand", other_brand, true, OV_J2K_ERR_UNSUPPORTED_FORMAT},
        {"no codestream", no_codestream, false, OV_J2K_ERR_BAD_ICC},
        {"LBox past the end", rgb_file(past), false, OV_J2K_ERR_BAD_ICC},
        {"huge XLBox", rgb_file(huge_xl), false, OV_J2K_ERR_BAD_ICC},
        {"XLBox below its header", rgb_file(small_xl), false, OV_J2K_ERR_BAD_ICC},
        {"LBox below a header", rgb_file(tiny), false, OV_J2K_ERR_BAD_ICC},
        {"LBox 0 before the codestream", with_header(to_end), false, OV_J2K_ERR_BAD_ICC},
        {"huge XLBox before the header", rgb_file({}, huge_xl), false, OV_J2K_ERR_BAD_ICC},
        {"short image header", jp2_file(box("ihdr", short_header), cs), false, OV_J2K_ERR_BAD_ICC},
        {"palette rows missing", with_header(box("pclr", pclr_rows)), false, OV_J2K_ERR_BAD_ICC},
        {"palette without columns", with_header(box("pclr", pclr_none)), false, OV_J2K_ERR_BAD_ICC},
        {"palette deeper than 16 bits", with_header(pclr_deep), false, OV_J2K_ERR_UNSUPPORTED_FORMAT},
        {"channel definitions missing", with_header(box("cdef", cdef_count)), false, OV_J2K_ERR_BAD_ICC},
        {"profile size above its box", with_header(colour_icc(big_profile)), false, OV_J2K_ERR_BAD_ICC},
        {"profile tag table too long", with_header(colour_icc(many_tags)), false, OV_J2K_ERR_BAD_ICC},
        {"profile tag past the end", with_header(colour_icc(far_tag)), false, OV_J2K_ERR_BAD_ICC},
        {"profile curve past the end", with_header(colour_icc(long_curve)), false, OV_J2K_ERR_BAD_ICC},
        {"profile shorter than a header", with_header(colour_icc({0, 0, 0, 8, 1, 2, 3, 4})), false,
         OV_J2K_ERR_BAD_ICC},
        {"resolution child past its box", with_header(res_child), false, OV_J2K_ERR_BAD_ICC},
        // Odd but readable: depths for more channels than there are, or before the image
        // header; boxes given twice.
        {"depths for ten channels", with_header(box("bpcc", Bytes(10, 7))), false, OV_J2K_OK},
        {"depths before the header", jp2_file([&] {
             Bytes hd = box("bpcc", Bytes(3, 7));
             append(hd, plain_header(49, 67, 3));
             return hd;
         }(), cs), false, OV_J2K_OK},
        {"two image headers", with_header(image_header(10, 10, 9, 3)), false, OV_J2K_OK},
        {"two header boxes", rgb_file(box("jp2h", plain_header(2, 2, 1))), false, OV_J2K_OK},
        {"short uuid and url boxes", rgb_file([] {
             Bytes b = box("uuid", Bytes(5, 1));
             append(b, box("url ", Bytes(2, 0)));
             return b;
         }()), false, OV_J2K_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OvJ2kStatus st = c.typed ? set_typed(c.file) : set(c.file);
        EXPECT_EQ(st, c.status);
        if (st == OV_J2K_OK) {
            const interop::Decoded d = interop::decode(c.file);
            EXPECT_TRUE(d.ok()) << d.status;
            EXPECT_TRUE(d.raw == interop::decode(cs).raw);
        }
    }
}

// Every cut of a file with every kind of box either is refused or decodes; nothing reads past it.
TEST_F(Jp2Read, EveryTruncationIsHandled) {
    Bytes header = plain_header(49, 67, 1);
    append(header, colour_icc(grey_profile({300})));
    append(header, capture_resolution(300, 1, 300, 1, 0, 0));
    append(header, palette({7, 7, 7}, {{1, 2, 3}, {4, 5, 6}}));
    append(header, component_map(3));
    append(header, channel_definitions({{{0, 0, 1}}, {{1, 0, 2}}, {{2, 0, 3}}}));
    Bytes after = box("xml ", text("<x/>"));
    append(after, uuid_box(1, text("p")));
    const Bytes f = jp2_file(header, grey_stream(), {}, after);
    const size_t codestream = f.size() - grey_stream().size();
    for (size_t n = 1; n < f.size(); n += (n < codestream + 64 ? 1 : 97)) {
        CodecHandle* k = nullptr;
        ASSERT_EQ(ov_j2k_create(&k), OV_J2K_OK);
        const OvJ2kStatus st = ov_j2k_set_input_image(k, f.data(), n);
        if (n < codestream) {
            EXPECT_NE(st, OV_J2K_OK) << "cut at " << n;
        } else if (st == OV_J2K_OK) {
            unsigned char* buf = nullptr;
            size_t len = 0;
            uint64_t r, c, ch;
            int32_t bits;
            if (ov_j2k_get_output_image_raw(k, &buf, &len, &r, &c, &ch, &bits, 0) == OV_J2K_OK) ov_j2k_free(k, buf);
        }
        ov_j2k_destroy(k);
    }
}

// ---- Restricted ICC profiles ----

struct IccRecord : CodecFixture {
    ImageRecord r{};
    void SetUp() override {
        CodecFixture::SetUp();
        mapped_file_init(&r.mapping);  // no file: a reset must not close descriptor 0
    }
    void TearDown() override {
        internal_reset_image(ctx, &r);
        tracked_release(ctx, r.layer_slopes);
        CodecFixture::TearDown();
    }
    uint32_t read(const Bytes& p, uint32_t bits) {
        return status_of([&] { read_ICC_Profile(ctx, &r, p.data(), p.size(), bits); });
    }
    uint16_t grey(uint32_t i) const { return static_cast<const uint16_t*>(r.jp2.palette)[i]; }
};

TEST_F(IccRecord, GreyCurvesBecomeSrgbEncodedTables) {
    // Gamma 1.0, no entry (the identity) and the two-point identity give one table.
    for (const auto& curve : std::vector<std::vector<uint16_t>>{{256}, {}, {0, 65535}}) {
        SCOPED_TRACE(curve.size());
        ASSERT_EQ(read(grey_profile(curve), 8), 0u);
        ASSERT_TRUE(r.jp2.palette);
        EXPECT_EQ(r.jp2.palette_columns, 1);
        EXPECT_EQ(r.jp2.palette_entries, 256);
        EXPECT_EQ(grey(0), 0);
        EXPECT_EQ(grey(255), 255);
        EXPECT_EQ(grey(64), 137);  // 0.251 linear: 0.538 in the sRGB encoding
        EXPECT_EQ(grey(1), 13);    // 1/255 x 12.92 x 255 + 0.5
        EXPECT_EQ(r.jp2.icc_length, grey_profile(curve).size());
    }
    // Gamma 2.2 at 12 bits: the table has 4096 entries on 0..4095.
    ASSERT_EQ(read(grey_profile({563}), 12), 0u);
    EXPECT_EQ(r.jp2.icc_bits, 12u);
    EXPECT_EQ(grey(4095), 4095);
    EXPECT_NEAR(grey(2048), 0.5 * 4095, 0.01 * 4095);  // gamma 2.2 against the sRGB encoding, nearly even
}

TEST_F(IccRecord, ColourProfilesNeedAllCurvesAndPrimaries) {
    ASSERT_EQ(read(rgb_profile(256), 8), 0u);
    ASSERT_TRUE(r.jp2.icc_table && r.jp2.icc_matrix);
    EXPECT_FLOAT_EQ(r.jp2.icc_table[255 * 3 + 1], 65535.0f);
    EXPECT_FLOAT_EQ(r.jp2.icc_table[0], 0.0f);
    // Row 0: the red primary in linear sRGB (wide-gamut red lies beyond sRGB's).
    EXPECT_GT(r.jp2.icc_matrix[0][0], 1.0f);
    EXPECT_LT(r.jp2.icc_matrix[1][0], -0.3f);  // and green takes negative red
    EXPECT_EQ(r.jp2.palette, nullptr);

    const Xyz red{0.6097, 0.3111, 0.0195};
    const Bytes missing = icc_profile("RGB ", {{"rXYZ", xyz_tag(red)}, {"rTRC", curve_tag({256})}});
    internal_reset_image(ctx, &r);
    ASSERT_EQ(read(missing, 8), 0u);
    EXPECT_EQ(r.jp2.icc_table, nullptr);
    EXPECT_EQ(r.jp2.icc_matrix, nullptr);
    EXPECT_TRUE(r.jp2.icc_profile);  // still kept for the getters
    // Depths no plane holds get no tables either.
    internal_reset_image(ctx, &r);
    ASSERT_EQ(read(rgb_profile(256), 20), 0u);
    EXPECT_EQ(r.jp2.icc_table, nullptr);
}

// An sRGB profile (the sRGB primaries, the sRGB curve sampled) maps every sample onto itself
// within one; the profile is skipped when the decoded record keeps the coded colours.
TEST_F(Jp2Read, SrgbProfileLeavesColoursAlone) {
    std::vector<uint16_t> curve(1024);
    for (size_t i = 0; i < curve.size(); ++i) {
        const double v = double(i) / (curve.size() - 1);
        curve[i] = uint16_t(std::lround(65535 * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4))));
    }
    const Bytes trc = curve_tag(curve);
    const Bytes srgb = icc_profile("RGB ", {{"rXYZ", xyz_tag({0.4361, 0.2225, 0.0139})},
                                            {"gXYZ", xyz_tag({0.3851, 0.7169, 0.0971})},
                                            {"bXYZ", xyz_tag({0.1431, 0.0606, 0.7141})},
                                            {"rTRC", trc},
                                            {"gTRC", trc},
                                            {"bTRC", trc}});
    Bytes header = image_header(49, 67, 3, 7);
    append(header, colour_icc(srgb));
    const Bytes f = jp2_file(header, rgb_stream());
    const interop::Decoded bare = interop::decode(rgb_stream()), d = interop::decode(f);
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.raw.size(), bare.raw.size());
    int worst = 0;
    for (size_t i = 0; i < d.raw.size(); ++i) worst = std::max(worst, std::abs(int(d.raw[i]) - int(bare.raw[i])));
    EXPECT_LE(worst, 1);

    ASSERT_EQ(set(f), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_jp2_color_profile_option(h, OV_J2K_PROFILE_KEEP_CODED), OV_J2K_OK);
    EXPECT_TRUE(raw_output() == bare.raw);
}

// ---- Palettes ----

// Component 0 of the grey codestream as 8-bit indices into three columns.
Bytes palette_file(const std::vector<uint8_t>& depths, uint32_t (*entry)(uint32_t i, uint32_t k),
                   const Bytes& extra = {}) {
    std::vector<std::vector<uint32_t>> rows(256);
    for (uint32_t i = 0; i < 256; ++i)
        for (uint32_t k = 0; k < depths.size(); ++k) rows[i].push_back(entry(i, k));
    Bytes header = image_header(49, 67, 1, 7);
    append(header, extra.empty() ? colour_enum(16) : extra);
    append(header, palette(depths, rows));
    append(header, component_map(uint32_t(depths.size())));
    return jp2_file(header, grey_stream());
}

uint32_t rgb_entry(uint32_t i, uint32_t k) { return k == 0 ? i : k == 1 ? 255 - i : (i * 7) & 255; }
uint32_t deep_entry(uint32_t i, uint32_t k) { return (i * 16 + k) & 0xFFF; }

TEST_F(Jp2Read, PaletteColumnsFromComponentZero) {
    const Bytes idx = interop::decode(grey_stream()).raw;
    const Bytes f = palette_file({7, 7, 7}, rgb_entry);
    ASSERT_EQ(set(f), OV_J2K_OK);
    EXPECT_EQ(h->input.channels, 3u);
    const interop::Decoded d = interop::decode(f);
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.channels, 3u);
    ASSERT_EQ(d.raw.size(), 3 * idx.size());
    for (size_t i = 0; i < idx.size(); ++i)
        for (uint32_t k = 0; k < 3; ++k) ASSERT_EQ(d.raw[k * idx.size() + i], rgb_entry(idx[i], k)) << i;

    // One channel of the palette chosen by a range.
    interop::Controls one;
    one.first = 1;
    one.end = 2;
    const interop::Decoded g = interop::decode(f, one);
    ASSERT_TRUE(g.ok()) << g.status;
    ASSERT_EQ(g.raw.size(), idx.size());
    EXPECT_EQ(g.raw[5], rgb_entry(idx[5], 1));
}

TEST_F(Jp2Read, PaletteEntriesOfTwelveBitsAreReadAsSuch) {
    const Bytes idx = interop::decode(grey_stream()).raw;
    const Bytes f = palette_file({11, 11}, deep_entry);
    ASSERT_EQ(set(f), OV_J2K_OK);
    EXPECT_EQ(h->input.channel_info[0].precision, 12);
    const interop::Decoded d = interop::decode(f);
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.bits, 24);
    ASSERT_EQ(d.raw.size(), 2 * 2 * idx.size());
    for (size_t i = 0; i < idx.size(); i += 13)
        for (uint32_t k = 0; k < 2; ++k) {
            uint16_t v;
            std::memcpy(&v, &d.raw[2 * (k * idx.size() + i)], 2);
            ASSERT_EQ(v, deep_entry(idx[i], k));
        }
}

TEST_F(Jp2Read, KeptCodedPaletteGivesTheIndices) {
    ASSERT_EQ(set(palette_file({7, 7, 7}, rgb_entry)), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_jp2_color_profile_option(h, OV_J2K_PROFILE_KEEP_CODED), OV_J2K_OK);
    uint64_t ch = 0;
    EXPECT_TRUE(raw_output(&ch) == interop::decode(grey_stream()).raw);
    EXPECT_EQ(ch, 1u);
}

// A colour profile read before the palette keeps its own table: neither overwrites the other.
TEST_F(Jp2Read, PaletteAndColourProfileKeepTheirTables) {
    const Bytes f = palette_file({7, 7, 7}, rgb_entry, colour_icc(rgb_profile(256)));
    ASSERT_EQ(set(f), OV_J2K_OK);
    EXPECT_TRUE(jp2().icc_table && jp2().icc_matrix && jp2().palette);
    EXPECT_EQ(jp2().palette_from_pclr, 1);
    const interop::Decoded d = interop::decode(f);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.channels, 3u);
}

// ---- Writer ----

struct Jp2Write : CodecFixture {
    Bytes out;
    OvJ2kStatus set_input(const Bytes& f) { return ov_j2k_set_input_image(h, f.data(), f.size()); }
    // Wraps `cs` with the output record's options and `source`'s boxes.
    Bytes write(const Bytes& cs, const ImageRecord* source = nullptr) {
        ImageRecord* O = &h->output;
        O->data = const_cast<unsigned char*>(cs.data());
        O->length = cs.size();
        ByteStream s;
        bytestream_init(ctx, &s);
        const uint32_t st = status_of([&] { JP2_write_codestream(&s, O, source); });
        O->data = nullptr;
        O->length = 0;
        EXPECT_EQ(st, 0u);
        out.assign(s.data, s.data + bytestream_length(&s));
        bytestream_free_output_buffer(ctx, &s);
        return out;
    }
    BoxInfo need(const std::string& type) const {
        const auto list = boxes(out);
        const BoxInfo* b = find_box(list, type);
        EXPECT_TRUE(b) << type;
        return b ? *b : BoxInfo{};
    }
};

TEST_F(Jp2Write, PlainFileLayout) {
    const Bytes f = write(rgb_stream());
    EXPECT_EQ(need("jp2h").end - need("jp2h").start, 45u);
    EXPECT_EQ(need("jp2c").content, 85u);
    EXPECT_EQ(be32(f, need("jp2c").start), 0u);  // runs to the end
    EXPECT_EQ(Bytes(f.begin() + 85, f.end()), rgb_stream());
    const size_t ih = need("ihdr").content;
    EXPECT_EQ(be32(f, ih), 49u);
    EXPECT_EQ(be32(f, ih + 4), 67u);
    EXPECT_EQ(be16(f, ih + 8), 3u);
    EXPECT_EQ(f[ih + 10], 7);
    EXPECT_EQ(f[ih + 11], 7);
    EXPECT_EQ(f[ih + 12], 1);  // colour space unknown without a profile
    EXPECT_EQ(be32(f, need("colr").content + 3), uint32_t(OV_J2K_ENUMCS_SRGB));
    write(grey_stream());
    EXPECT_EQ(be32(out, need("colr").content + 3), uint32_t(OV_J2K_ENUMCS_GREYSCALE));
}

TEST_F(Jp2Write, ProfileGoesIntoTheColourBox) {
    Bytes profile = rgb_profile(256);
    profile.resize(560, 0);
    profile[0] = 0, profile[1] = 0, profile[2] = 0x02, profile[3] = 0x30;
    ASSERT_EQ(ov_j2k_set_output_jp2_restricted_ICCProfile(h, profile.data(), profile.size()), OV_J2K_OK);
    const Bytes f = write(rgb_stream());
    EXPECT_EQ(need("colr").end - need("colr").start, 571u);
    EXPECT_EQ(f[need("colr").content], 2);
    EXPECT_EQ(f[need("ihdr").content + 12], 0);
}

TEST_F(Jp2Write, CaptureResolutionAsResc) {
    struct Case {
        uint64_t unit, xn, xd, yn, yd;
        bool written;
        uint16_t vn, vd, hn, hd;
        int8_t ve, he;
    };
    const Case cases[] = {
        {OV_J2K_RES_UNIT_INCH, 300, 1, 300, 1, true, 300, 254, 300, 254, 4, 4},
        {OV_J2K_RES_UNIT_CM, 72000, 1, 72000, 1, true, 7200, 1, 7200, 1, 3, 3},
        {OV_J2K_RES_UNIT_NONE, 3, 2, 1, 70000, true, 1, 7000, 3, 2, -1, 0},
        {OV_J2K_RES_UNIT_INCH, 0, 1, 300, 1, false, 0, 0, 0, 0, 0, 0},  // a zero resolution is not written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.xn << "/" << c.xd);
        h->output.resolution = {c.unit, c.xn, c.xd, c.yn, c.yd};
        const Bytes f = write(grey_stream());
        const auto list = boxes(out);
        const BoxInfo* r = find_box(list, "resc");
        ASSERT_EQ(r != nullptr, c.written);
        EXPECT_EQ(need("jp2h").end - need("jp2h").start, c.written ? 71u : 45u);
        if (!r) continue;
        EXPECT_EQ(be16(f, r->content), c.vn);
        EXPECT_EQ(be16(f, r->content + 2), c.vd);
        EXPECT_EQ(be16(f, r->content + 4), c.hn);
        EXPECT_EQ(be16(f, r->content + 6), c.hd);
        EXPECT_EQ(int8_t(f[r->content + 8]), c.ve);
        EXPECT_EQ(int8_t(f[r->content + 9]), c.he);
    }
}

// The image header follows the codestream: a signed 12-bit component gives BPC 0x8B, mixed
// depths BPC 0xFF and a box of them.
TEST_F(Jp2Write, DepthsFromTheSizeSegment) {
    auto siz = [](std::vector<uint8_t> ssiz) {
        Bytes b{0xFF, 0x4F, 0xFF, 0x51};
        put16(b, 38 + 3 * uint32_t(ssiz.size()));
        put16(b, 0);
        for (uint32_t v : {10u, 12u, 1u, 2u, 10u, 12u, 0u, 0u}) put32(b, v);
        put16(b, uint32_t(ssiz.size()));
        for (uint8_t s : ssiz) {
            put8(b, s);
            put8(b, 1);
            put8(b, 1);
        }
        return b;
    };
    Bytes f = write(siz({0x8B}));
    EXPECT_EQ(f[need("ihdr").content + 10], 0x8B);
    EXPECT_EQ(be32(f, need("ihdr").content), 10u);  // Ysiz - YOsiz
    EXPECT_EQ(be32(f, need("ihdr").content + 4), 9u);
    EXPECT_EQ(find_box(boxes(f), "bpcc"), nullptr);
    f = write(siz({7, 7, 0x8F}));
    EXPECT_EQ(f[need("ihdr").content + 10], 0xFF);
    const BoxInfo b = need("bpcc");
    EXPECT_EQ(Bytes(f.begin() + long(b.content), f.begin() + long(b.end)), (Bytes{7, 7, 0x8F}));
    EXPECT_EQ(be32(f, need("jp2h").start), 45u + 11u);
}

// The output's boxes and then the source's, read back as they were; a URL box gets back its
// version and flags.
TEST_F(Jp2Write, MetadataRoundTrip) {
    const unsigned char uuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const Bytes xml = text("<r/>"), ipr = text("owner"), payload = text("pay");
    ASSERT_EQ(ov_j2k_set_output_jp2_add_metadata_box(h, OV_J2K_METADATA_XML, xml.data(), xml.size(), nullptr, 0),
              OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_jp2_add_metadata_box(h, OV_J2K_METADATA_UUID, payload.data(), payload.size(), uuid, 16),
              OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_jp2_add_metadata_box(h, OV_J2K_METADATA_IPR, ipr.data(), ipr.size(), nullptr, 0),
              OV_J2K_OK);
    const char url[] = "http://example.org/list";
    ASSERT_EQ(ov_j2k_set_output_jp2_add_UUIDInfo_box(h, uuid, 1, url, sizeof(url) - 1), OV_J2K_OK);
    // The source: a JP2 input whose URL box was read.
    Bytes url_box{0, 0, 0, 0};
    append(url_box, text("http://a/"));
    url_box.push_back(0);
    CodecHandle* src = nullptr;
    ASSERT_EQ(ov_j2k_create(&src), OV_J2K_OK);
    const Bytes in = rgb_file(box("url ", url_box));
    ASSERT_EQ(ov_j2k_set_input_image(src, in.data(), in.size()), OV_J2K_OK);
    const Bytes f = write(rgb_stream(), &src->input);
    EXPECT_EQ(f[need("ihdr").content + 13], 1);  // IPR
    if (tool_on_path("jpylyzer")) {
        const std::string path = ::testing::TempDir() + "ovj2k_jp2_meta_" + std::to_string(getpid()) + ".jp2";
        write_file_bytes(path, f);
        EXPECT_TRUE(valid_for_validator(path));
        std::remove(path.c_str());
        std::remove((path + ".xml").c_str());
    }

    ASSERT_EQ(ov_j2k_set_input_image(src, f.data(), f.size()), OV_J2K_OK);
    const Jp2Info& back = src->input.jp2;
    const Jp2Info& sent = h->output.jp2;
    ASSERT_EQ(back.metadata_count, 5u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(back.metadata[i].kind, sent.metadata[i].kind);
        ASSERT_EQ(back.metadata[i].length, sent.metadata[i].length);
        EXPECT_EQ(std::memcmp(back.metadata[i].data, sent.metadata[i].data, sent.metadata[i].length), 0);
    }
    EXPECT_EQ(back.metadata[4].kind, uint64_t(OV_J2K_METADATA_URL));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.metadata[4].data)), "http://a/");
    ov_j2k_destroy(src);
}

// The pipeline's wrapping: the input's profile and resolution join the output's options; a
// caller's buffer too small for the file receives nothing.
TEST_F(Jp2Write, WrappingTheOutputCodestream) {
    Bytes header = image_header(49, 67, 3, 7);
    append(header, colour_icc(rgb_profile(256)));
    append(header, capture_resolution(300, 1, 300, 1, 0, 0));
    const Bytes in = jp2_file(header, rgb_stream());
    ASSERT_EQ(set_input(in), OV_J2K_OK);
    auto wrap = [&](unsigned char* caller, uint64_t capacity) {
        auto* cs = static_cast<unsigned char*>(SafeMallocInternal(ctx, rgb_stream().size()));
        std::memcpy(cs, rgb_stream().data(), rgb_stream().size());
        h->output.data = cs;
        h->output.length = rgb_stream().size();
        return status_of([&] { internal_wrap_jp2(h, caller, capacity); });
    };
    ASSERT_EQ(wrap(nullptr, 0), 0u);
    out.assign(h->output.data, h->output.data + h->output.length);
    ov_j2k_free(h, h->output.data);
    h->output.data = nullptr;
    EXPECT_EQ(Bytes(out.begin() + long(need("colr").content) + 3, out.begin() + long(need("colr").end)),
              rgb_profile(256));
    // 300 per metre again, in lowest terms: 3 / 100 x 10^4.
    const size_t rc = need("resc").content;
    EXPECT_DOUBLE_EQ(be16(out, rc) * std::pow(10.0, int8_t(out[rc + 8])) / be16(out, rc + 2), 300.0);

    Bytes small(out.size() - 1, 0xAB);
    ASSERT_EQ(wrap(small.data(), small.size()), 0u);
    EXPECT_EQ(h->output.length, out.size());
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](unsigned char b) { return b == 0xAB; }));
    Bytes fits(out.size(), 0);
    ASSERT_EQ(wrap(fits.data(), fits.size()), 0u);
    EXPECT_TRUE(fits == out);
    h->output.data = nullptr;
}

}  // namespace
