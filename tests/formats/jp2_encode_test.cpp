// JP2 files made by our encoder through the interface: a table of images (grey, RGB with and
// without the colour transform, 16-bit, signed, subsampled, tiled, mixed depths), inputs (raw
// samples, PNM and PGX files, a codestream or a JP2 file re-encoded) and JP2 options (capture
// resolution, colour space, restricted ICC profile, metadata boxes). Every file is checked by
// an independent box walk and by the validator, decoded by both reference decoders and by us
// to the source (every case is lossless), and read back by our reader with its boxes. Then
// the places a file can go: the library's buffer, the caller's allocator, a caller's buffer
// too small and large enough, a file and an output function, all with the same bytes.
#include <algorithm>
#include <cstring>
#include <iostream>

#include "decoder/interop_util.h"
#include "formats/jp2_util.h"

namespace {

using interop::Bytes;
using interop::Decoded;
using interop::Format;
using interop::ImageSpec;
using interop::Plane;
using interop::Planes;
using interop::Stream;
using interop::Tool;
using jp2test::BoxInfo;
using jp2test::be16;
using jp2test::be32;

enum class Input { kRaw, kFile, kJ2k, kJp2 };

struct Jp2Options {
    bool dpi = false;       // a capture resolution of 300 x 150 per inch
    int32_t enum_cs = -1;   // set when not -1
    bool icc = false;       // a restricted RGB profile (grey: a grey one)
    bool metadata = false;  // xml, uuid, uinf and jp2i boxes
};

struct Case {
    const char* name;
    ImageSpec image;
    Input input = Input::kRaw;
    int ct = -1;         // colour transform option
    uint64_t tile = 0;   // tile side
    std::vector<int> depths = {};  // per component when they differ
    Jp2Options jp2 = {};
    uint32_t xo = 0, yo = 0;  // image offset (the tile offset follows it by one less)
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

ImageSpec img(uint32_t w, uint32_t h, uint32_t comps, int depth, bool sgn = false,
              std::vector<std::pair<uint32_t, uint32_t>> sub = {}, Format f = Format::kRaw) {
    return {w, h, comps, depth, sgn, f, std::move(sub), 11};
}
const std::vector<std::pair<uint32_t, uint32_t>> k420 = {{1, 1}, {2, 2}, {2, 2}};

const Case kCases[] = {
    {"grey8", img(67, 49, 1, 8)},
    {"rgb8", img(67, 49, 3, 8)},
    {"rgb8_without_colour_transform", img(67, 49, 3, 8), Input::kRaw, 0},
    {"grey16", img(45, 38, 1, 16)},
    {"rgb16_tiles", img(61, 47, 3, 16), Input::kRaw, -1, 16},
    {"signed12", img(52, 41, 1, 12, true)},
    {"signed12_rgb", img(40, 33, 3, 12, true)},
    {"yuv420_tiles", img(71, 53, 3, 8, false, k420), Input::kRaw, -1, 32},
    {"mixed_depths", img(50, 30, 3, 12), Input::kRaw, 0, 0, {8, 12, 5}},
    {"pgm_file", img(67, 49, 1, 8, false, {}, Format::kPnm), Input::kFile},
    {"ppm16_file_tiles", img(45, 38, 3, 16, false, {}, Format::kPnm), Input::kFile, -1, 16},
    {"pgx_signed12_file", img(37, 29, 1, 12, true, {}, Format::kPgx), Input::kFile},
    {"j2k_reencoded", img(60, 44, 3, 8), Input::kJ2k, -1, 32},
    {"offsets_tiles", img(70, 52, 3, 8), Input::kRaw, -1, 24, {}, {}, 5, 3},
    {"offsets_420_all_boxes", img(71, 53, 3, 8, false, k420), Input::kRaw, -1, 32, {}, {true, -1, false, true}, 3, 5},
    {"jp2_reencoded", img(60, 44, 3, 8), Input::kJp2},
    {"grey_all_boxes", img(67, 49, 1, 8), Input::kRaw, -1, 0, {}, {true, OV_J2K_ENUMCS_GREYSCALE, false, true}},
    {"rgb_all_boxes", img(67, 49, 3, 8), Input::kRaw, -1, 0, {}, {true, OV_J2K_ENUMCS_SRGB, false, true}},
    {"rgb_icc", img(64, 48, 3, 8), Input::kRaw, -1, 0, {}, {false, -1, true, false}},
    {"rgb16_icc_boxes_tiles", img(45, 38, 3, 16), Input::kRaw, -1, 16, {}, {true, -1, true, true}},
    {"grey_icc", img(45, 38, 1, 8), Input::kRaw, -1, 0, {}, {false, -1, true, false}},
    {"sycc420", img(71, 53, 3, 8, false, k420), Input::kRaw, -1, 0, {}, {false, OV_J2K_ENUMCS_SYCC, false, false}},
    {"sycc444_no_transform", img(40, 32, 3, 8), Input::kRaw, 0, 0, {}, {false, OV_J2K_ENUMCS_SYCC, false, false}},
};

// The picture as given to the encoder: the test image, with the depths of a mixed case (the
// 12-bit samples shifted down).
Planes given(const Case& k) {
    Planes p = interop::source_image(k.image);
    for (size_t c = 0; c < k.depths.size(); ++c) {
        for (int32_t& v : p[c].v) v >>= (k.image.depth - k.depths[c]);
        p[c].depth = k.depths[c];
    }
    return p;
}

// The picture as the file holds it: the columns and rows before the image offset left out.
Planes source(const Case& k) {
    Planes p = given(k);
    for (uint32_t c = 0; c < p.size(); ++c) {
        const uint32_t x0 = (k.xo + k.image.dx(c) - 1) / k.image.dx(c), y0 = (k.yo + k.image.dy(c) - 1) / k.image.dy(c);
        Plane q = p[c];
        q.w -= x0, q.h -= y0;
        q.v.clear();
        for (uint32_t y = y0; y < p[c].h; ++y)
            for (uint32_t x = x0; x < p[c].w; ++x) q.v.push_back(p[c].at(x, y));
        p[c] = q;
    }
    return p;
}

const unsigned char kUuid[16] = {0xB1, 0x4B, 0xF8, 0xBD, 0x08, 0x3D, 0x4B, 0x43, 0xA5, 0xAE, 0x8C, 0xD7, 0xD5, 0xA6, 0xCE, 0x03};
const unsigned char kUuidList[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::string kXml = "<?xml version=\"1.0\"?><note>made here</note>", kIpr = "rights", kPayload = "payload",
                  kUrl = "http://example.org/uuids";

Bytes profile_for(const Case& k) {
    return k.image.comps == 1 ? jp2test::grey_profile({461}) : jp2test::rgb_profile(563);
}

#define CALL(x)                                    \
    do {                                           \
        const OvJ2kStatus st_ = (x);               \
        if (st_ != OV_J2K_OK) return st_;          \
    } while (0)

// Raw samples of the source into `h`.
OvJ2kStatus set_raw(CodecHandle* h, const Case& k, const Planes& src) {
    const ImageSpec& s = k.image;
    int32_t bits = 0;
    for (const Plane& p : src) bits += p.depth;
    if (s.sgn) bits = -bits;
    if (s.sub.empty() && k.depths.empty()) {
        Bytes all;
        for (const Plane& p : src) jp2test::append(all, plane_bytes(p));
        return ov_j2k_set_input_image_raw(h, all.data(), s.h, s.w, s.comps, bits, 0);
    }
    CALL(ov_j2k_set_input_raw_information(h, s.h, s.w, s.comps, bits, 0));
    for (uint32_t c = 0; c < s.comps; ++c) {
        if (!k.depths.empty()) CALL(ov_j2k_set_input_raw_channel_bpp(h, c, src[c].depth));
        CALL(ov_j2k_set_input_raw_channel_subsampling(h, c, s.dy(c), s.dx(c)));
        const Bytes b = plane_bytes(src[c]);
        CALL(ov_j2k_set_input_image_raw_channel(h, c, b.data(), b.size()));
    }
    return OV_J2K_OK;
}

OvJ2kStatus lossless(CodecHandle* h, const Case& k) {
    CALL(ov_j2k_set_output_j2k_xform(h, OV_J2K_WAVELET_5_3, 3));
    CALL(ov_j2k_set_output_j2k_ratio(h, 0.0f));
    if (k.ct >= 0) CALL(ov_j2k_set_output_j2k_color_xform(h, k.ct));
    if (k.tile) CALL(ov_j2k_set_output_j2k_tile_size(h, k.tile, k.tile));
    if (k.xo || k.yo) {
        CALL(ov_j2k_set_output_j2k_image_offset(h, k.xo, k.yo));
        CALL(ov_j2k_set_output_j2k_tile_offset(h, k.xo - 1, k.yo - 1));
    }
    return OV_J2K_OK;
}

OvJ2kStatus retrieve(CodecHandle* h, int32_t type, Bytes* out) {
    unsigned char* buf = nullptr;
    size_t len = 0;
    CALL(ov_j2k_set_output_type(h, type));
    const OvJ2kStatus st = ov_j2k_get_output_image(h, &buf, &len);
    if (buf) {
        out->assign(buf, buf + len);
        ov_j2k_free(h, buf);
    }
    return st;
}

// The input of a case set into `h`: the source itself, or the source first encoded by us as a
// codestream or a plain JP2 file.
OvJ2kStatus set_input(CodecHandle* h, const Case& k, const Planes& src) {
    if (k.input == Input::kFile) {
        std::string path;
        interop::source_image(k.image, &path);
        return ov_j2k_set_input_image_file(h, path.c_str());
    }
    if (k.input == Input::kRaw) return set_raw(h, k, src);
    CodecHandle* first = nullptr;
    CALL(ov_j2k_create(&first));
    Bytes coded;
    OvJ2kStatus st = set_raw(first, k, src);
    if (st == OV_J2K_OK) st = lossless(first, k);
    if (st == OV_J2K_OK) st = retrieve(first, k.input == Input::kJ2k ? OV_J2K_TYPE_J2K : OV_J2K_TYPE_JP2, &coded);
    ov_j2k_destroy(first);
    CALL(st);
    return ov_j2k_set_input_image(h, coded.data(), coded.size());
}

// The JP2 options of a case, set after the input (setting an input clears its resolution).
OvJ2kStatus set_jp2_options(CodecHandle* h, const Case& k) {
    const Jp2Options& o = k.jp2;
    if (o.dpi) CALL(ov_j2k_set_output_com_capture_dpi(h, 300, 150));
    if (o.enum_cs != -1) CALL(ov_j2k_set_output_enum_colorspace(h, o.enum_cs));
    if (o.icc) {
        const Bytes p = profile_for(k);
        CALL(ov_j2k_set_output_jp2_restricted_ICCProfile(h, p.data(), p.size()));
    }
    if (o.metadata) {
        auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
        CALL(ov_j2k_set_output_jp2_add_metadata_box(h, OV_J2K_METADATA_XML, bytes(kXml), kXml.size(), nullptr, 0));
        CALL(ov_j2k_set_output_jp2_add_metadata_box(h, OV_J2K_METADATA_UUID, bytes(kPayload), kPayload.size(), kUuid,
                                                    16));
        CALL(ov_j2k_set_output_jp2_add_UUIDInfo_box(h, kUuidList, 2, kUrl.c_str(), kUrl.size()));
        CALL(ov_j2k_set_output_jp2_add_metadata_box(h, OV_J2K_METADATA_IPR, bytes(kIpr), kIpr.size(), nullptr, 0));
    }
    return OV_J2K_OK;
}

// An object holding the case's input with its coding and JP2 options; null when a setter
// refuses.
CodecHandle* prepared(const Case& k) {
    CodecHandle* h = nullptr;
    if (ov_j2k_create(&h) != OV_J2K_OK) return nullptr;
    if (set_input(h, k, given(k)) == OV_J2K_OK && lossless(h, k) == OV_J2K_OK && set_jp2_options(h, k) == OV_J2K_OK)
        return h;
    ov_j2k_destroy(h);
    return nullptr;
}

OvJ2kStatus encode_jp2(const Case& k, Bytes* out) {
    CodecHandle* h = prepared(k);
    if (!h) return OV_J2K_ERR_INVALID_ARGUMENT;
    const OvJ2kStatus st = retrieve(h, OV_J2K_TYPE_JP2, out);
    ov_j2k_destroy(h);
    return st;
}

// Our decode of the file: the whole image, or the components one by one, as coded when
// `keep_coded` (no ICC conversion).
Decoded decode_ours(const Bytes& file, int component, bool keep_coded) {
    interop::Controls c;
    if (component >= 0) c.first = component, c.end = component + 1;
    c.keep_coded = keep_coded;
    return interop::decode(file, c);
}

::testing::AssertionResult ours_are(const Bytes& file, const Planes& want, int component, bool keep_coded, int tol) {
    const Decoded d = decode_ours(file, component, keep_coded);
    if (!d.ok()) return ::testing::AssertionFailure() << "status " << d.input_status << "/" << d.status;
    Planes got;
    if (auto r = interop::split_planes(d, want, &got); !r) return r;
    return interop::planes_near(got, want, tol);
}

// What the boxes must say, walked independently of the library.
void expect_boxes(const Case& k, const Planes& src, const Bytes& f) {
    const auto list = jp2test::boxes(f);
    std::vector<std::string> top;
    for (const BoxInfo& b : list) top.push_back(b.type);
    ASSERT_GE(list.size(), 6u);
    EXPECT_EQ(top[0], "jP  ");
    EXPECT_EQ(top[1], "ftyp");
    EXPECT_EQ(top[2], "jp2h");
    EXPECT_EQ(top[3], "ihdr");
    EXPECT_EQ(top.back(), "jp2c");
    const BoxInfo* ih = jp2test::find_box(list, "ihdr");
    const BoxInfo* colr = jp2test::find_box(list, "colr");
    const BoxInfo* cs = jp2test::find_box(list, "jp2c");
    ASSERT_TRUE(ih && colr && cs);
    const size_t i = ih->content;
    const ImageSpec& s = k.image;
    EXPECT_EQ(be32(f, i), s.h - k.yo);
    EXPECT_EQ(be32(f, i + 4), s.w - k.xo);
    EXPECT_EQ(be16(f, i + 8), s.comps);
    const bool mixed = !k.depths.empty();
    EXPECT_EQ(f[i + 10], mixed ? 0xFF : uint8_t((s.depth - 1) | (s.sgn ? 0x80 : 0)));
    EXPECT_EQ(f[i + 11], 7);
    EXPECT_EQ(f[i + 12], k.jp2.icc ? 0 : 1);
    EXPECT_EQ(f[i + 13], k.jp2.metadata ? 1 : 0);
    const BoxInfo* bpcc = jp2test::find_box(list, "bpcc");
    ASSERT_EQ(bpcc != nullptr, mixed);
    if (bpcc) {
        ASSERT_EQ(bpcc->end - bpcc->content, src.size());
        for (size_t c = 0; c < src.size(); ++c) EXPECT_EQ(f[bpcc->content + c], src[c].depth - 1);
    }
    if (k.jp2.icc) {
        EXPECT_EQ(f[colr->content], 2);
        EXPECT_EQ(Bytes(f.begin() + long(colr->content) + 3, f.begin() + long(colr->end)), profile_for(k));
    } else {
        const int32_t want = k.jp2.enum_cs != -1 ? k.jp2.enum_cs
                             : s.comps == 1     ? OV_J2K_ENUMCS_GREYSCALE
                                                : OV_J2K_ENUMCS_SRGB;
        EXPECT_EQ(f[colr->content], 1);
        EXPECT_EQ(be32(f, colr->content + 3), uint32_t(want));
    }
    EXPECT_EQ(jp2test::find_box(list, "resc") != nullptr, k.jp2.dpi);
    for (const char* t : {"xml ", "uuid", "uinf", "jp2i"})
        EXPECT_EQ(jp2test::find_box(list, t) != nullptr, k.jp2.metadata) << t;
    // The codestream runs to the end of the file.
    EXPECT_EQ(be32(f, cs->start), 0u);
    EXPECT_EQ(f[cs->content], 0xFF);
    EXPECT_EQ(f[cs->content + 1], 0x4F);
}

// Our reader's view of the file's boxes through the getters.
void expect_read_back(const Case& k, const Planes& src, const Bytes& f) {
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_image(h, f.data(), f.size()), OV_J2K_OK);
    int32_t type = 0, bits = 0;
    uint64_t cols = 0, rows = 0, channels = 0;
    EXPECT_EQ(ov_j2k_get_input_type(h, &type), OV_J2K_OK);
    EXPECT_EQ(type, OV_J2K_TYPE_JP2);
    ASSERT_EQ(ov_j2k_get_input_image_info(h, &cols, &rows, &bits, &channels), OV_J2K_OK);
    EXPECT_EQ(cols, k.image.w - k.xo);
    EXPECT_EQ(rows, k.image.h - k.yo);
    EXPECT_EQ(channels, k.image.comps);
    for (uint32_t c = 0; c < k.image.comps; ++c) {
        int32_t bpp = 0;
        uint64_t dy = 0, dx = 0;
        EXPECT_EQ(ov_j2k_get_input_channel_bpp(h, c, &bpp), OV_J2K_OK);
        EXPECT_EQ(bpp, src[c].sgn ? -src[c].depth : src[c].depth) << "channel " << c;
        EXPECT_EQ(ov_j2k_get_input_j2k_channel_subsampling(h, c, &dy, &dx), OV_J2K_OK);
        EXPECT_EQ(dx, k.image.dx(c));
        EXPECT_EQ(dy, k.image.dy(c));
    }
    int32_t cs = 0;
    if (k.jp2.icc) {
        EXPECT_EQ(ov_j2k_get_input_jp2_enum_colorspace(h, &cs), OV_J2K_ERR_ICC_COLORSPACE);
        unsigned char* p = nullptr;
        size_t n = 0;
        ASSERT_EQ(ov_j2k_get_input_jp2_restricted_ICCProfile(h, &p, &n), OV_J2K_OK);
        EXPECT_EQ(Bytes(p, p + n), profile_for(k));
        ov_j2k_free(h, p);
    } else {
        EXPECT_EQ(ov_j2k_get_input_jp2_enum_colorspace(h, &cs), OV_J2K_OK);
        EXPECT_EQ(cs, k.jp2.enum_cs != -1 ? k.jp2.enum_cs : k.image.comps == 1 ? 17 : 16);
    }
    uint64_t unit = 0, xn = 0, xd = 0, yn = 0, yd = 0;
    const OvJ2kStatus res = ov_j2k_get_input_image_resolution(h, &unit, &xn, &xd, &yn, &yd);
    if (k.jp2.dpi) {
        ASSERT_EQ(res, OV_J2K_OK);
        EXPECT_EQ(unit, uint64_t(OV_J2K_RES_UNIT_INCH));
        EXPECT_DOUBLE_EQ(double(xn) / double(xd), 300.0);
        EXPECT_DOUBLE_EQ(double(yn) / double(yd), 150.0);
    } else {
        EXPECT_NE(res, OV_J2K_OK);
    }
    auto count = [&](int32_t kind) {
        uint32_t n = 99;
        EXPECT_EQ(ov_j2k_get_input_jp2_num_metadata_boxes(h, kind, &n), OV_J2K_OK);
        return n;
    };
    const uint32_t want = k.jp2.metadata ? 1 : 0;
    EXPECT_EQ(count(OV_J2K_METADATA_XML), want);
    EXPECT_EQ(count(OV_J2K_METADATA_UUID), want);
    EXPECT_EQ(count(OV_J2K_METADATA_UUID_INFO), want);
    EXPECT_EQ(count(OV_J2K_METADATA_IPR), want);
    EXPECT_EQ(count(OV_J2K_METADATA_URL), 0u);
    if (k.jp2.metadata) {
        auto box = [&](int32_t kind, Bytes* uuid) {
            unsigned char *d = nullptr, *u = nullptr;
            size_t n = 0, un = 0;
            EXPECT_EQ(ov_j2k_get_input_jp2_metadata_box(h, kind, 0, &d, &n, &u, &un), OV_J2K_OK);
            std::string s(reinterpret_cast<char*>(d), n);
            if (uuid && u) uuid->assign(u, u + un);
            ov_j2k_free(h, d);
            if (u) ov_j2k_free(h, u);
            return s;
        };
        Bytes uuid;
        EXPECT_EQ(box(OV_J2K_METADATA_XML, nullptr), kXml);
        EXPECT_EQ(box(OV_J2K_METADATA_IPR, nullptr), kIpr);
        EXPECT_EQ(box(OV_J2K_METADATA_UUID, &uuid), kPayload);
        EXPECT_EQ(uuid, Bytes(kUuid, kUuid + 16));
        unsigned char* list = nullptr;
        uint32_t n = 0;
        char* url = nullptr;
        size_t url_length = 0;
        ASSERT_EQ(ov_j2k_get_input_jp2_UUIDInfo_box(h, 0, &list, &n, &url, &url_length), OV_J2K_OK);
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(Bytes(list, list + 32), Bytes(kUuidList, kUuidList + 32));
        EXPECT_EQ(std::string(url), kUrl);
        ov_j2k_free(h, list);
        ov_j2k_free(h, url);
    }
    ov_j2k_destroy(h);
}

class Jp2Encode : public ::testing::TestWithParam<Case> {};

TEST_P(Jp2Encode, ValidReadByAllAndReadBack) {
    const Case& k = GetParam();
    const Planes src = source(k);
    Bytes f;
    ASSERT_EQ(encode_jp2(k, &f), OV_J2K_OK);
    expect_boxes(k, src, f);
    expect_read_back(k, src, f);
    const std::string path = interop::work_dir() + "jp2enc_" + k.name + ".jp2";
    write_file_bytes(path, f);
    if (interop::have_tool("jpylyzer")) {
        EXPECT_TRUE(jp2test::valid_for_validator(path));
    }

    // Our decode: the source exactly, component by component where the colour is converted
    // on output (sYCC) or the components are subsampled, and as coded under a profile.
    const bool subsampled = !k.image.sub.empty(), ycc = k.jp2.enum_cs == OV_J2K_ENUMCS_SYCC;
    const bool one_by_one = subsampled || ycc, converted = ycc || k.jp2.icc;
    for (int c = 0; c < (one_by_one ? int(src.size()) : 1); ++c) {
        SCOPED_TRACE("component " + std::to_string(c));
        EXPECT_TRUE(ours_are(f, one_by_one ? Planes{src[size_t(c)]} : src, one_by_one ? c : -1, k.jp2.icc, 0));
    }

    // The reference decoders: the source exactly; where they convert the colour, our
    // conversion within a bound. Under a 16-bit RGB profile both differ from our conversion (and
    // from the direct computation of the profile's curves and matrix) by up to 3.6% of the range
    // inside the gamut and 5.4% where a channel is clipped; under a grey profile one of them
    // gives the grey as three equal channels.
    Decoded whole;
    if (converted) whole = decode_ours(f, -1, false);
    const int tol = k.image.depth > 8 && k.jp2.icc ? 3600 : 1;
    const Stream stream{true, path, f};
    for (Tool t : {Tool::kOpj, Tool::kGrk}) {
        if (!interop::have_tool(interop::decompressor(t))) continue;
        SCOPED_TRACE(interop::decompressor(t));
        if (converted) {
            const Planes* p = interop::reference_decode(t, stream, t == Tool::kGrk ? "-H 1" : "");
            ASSERT_TRUE(p) << "the reference decoder refused the file";
            ASSERT_TRUE(whole.ok());
            const Planes like = whole.channels == 1 ? Planes{(*p)[0]} : *p;
            Planes ours;
            ASSERT_TRUE(interop::split_planes(whole, like, &ours));
            if (p->size() != ours.size()) {
                ASSERT_EQ(ours.size(), 1u);
                ours.assign(p->size(), ours[0]);
            }
            int worst = 0;
            for (size_t c = 0; c < ours.size(); ++c)
                for (size_t i = 0; i < ours[c].v.size(); ++i)
                    worst = std::max(worst, std::abs(ours[c].v[i] - (*p)[c].v[i]));
            std::cout << "    " << k.name << ": " << p->size() << " channels, largest difference from "
                      << interop::decompressor(t) << " " << worst << "\n";
            EXPECT_TRUE(interop::planes_near(ours, *p, tol));
            continue;
        }
        // Subsampled colour comes out as RGB; one of them gives components one at a time.
        if (subsampled && t == Tool::kGrk) continue;
        for (size_t c = 0; c < (subsampled ? src.size() : 1); ++c) {
            const std::string args = subsampled ? "-c " + std::to_string(c) : t == Tool::kGrk ? "-H 1" : "";
            const Planes* p = interop::reference_decode(t, stream, args);
            ASSERT_TRUE(p) << "the reference decoder refused the file";
            EXPECT_TRUE(interop::planes_near(*p, subsampled ? Planes{src[c]} : src, 0));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, Jp2Encode, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A JP2 input re-encoded to JP2 keeps what its boxes say: the metadata boxes (once), the
// capture resolution, and the profile with the samples it describes, which are re-encoded as
// coded rather than converted (the profile would then apply twice).
TEST(Jp2Transcode, InputBoxesAndProfileCarriedOver) {
    for (const Case& k : {Case{"rgb", img(64, 48, 3, 8), Input::kRaw, -1, 0, {}, {true, -1, true, true}},
                          Case{"grey", img(45, 38, 1, 8), Input::kRaw, -1, 0, {}, {true, -1, true, true}}}) {
        SCOPED_TRACE(k.name);
        const Planes src = source(k);
        Bytes first;
        ASSERT_EQ(encode_jp2(k, &first), OV_J2K_OK);
        CodecHandle* h = nullptr;
        ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_input_image(h, first.data(), first.size()), OV_J2K_OK);
        ASSERT_EQ(lossless(h, k), OV_J2K_OK);
        Bytes second;
        ASSERT_EQ(retrieve(h, OV_J2K_TYPE_JP2, &second), OV_J2K_OK);
        ov_j2k_destroy(h);
        expect_boxes(k, src, second);
        expect_read_back(k, src, second);
        EXPECT_TRUE(ours_are(second, src, -1, true, 0)) << "the samples were converted before re-encoding";
        const std::string path = interop::work_dir() + "jp2transcode_" + k.name + ".jp2";
        write_file_bytes(path, second);
        if (interop::have_tool("jpylyzer")) {
            EXPECT_TRUE(jp2test::valid_for_validator(path));
        }
    }
}

// Where a file goes: the library's buffer, the caller's allocator, a caller's buffer (too
// small: nothing written, the size needed reported; large enough: the file), a file by
// name, with and without the type, and an output function (the whole file in one call).
TEST(Jp2Output, EveryDestinationGetsTheSameFile) {
    const Case k{"dest", img(61, 47, 3, 8), Input::kRaw, -1, 32, {}, {true, -1, false, true}};
    const Planes src = source(k);
    CodecHandle* h = prepared(k);
    ASSERT_TRUE(h);
    Bytes lib;
    ASSERT_EQ(retrieve(h, OV_J2K_TYPE_JP2, &lib), OV_J2K_OK);
    expect_boxes(k, src, lib);
    EXPECT_TRUE(ours_are(lib, src, -1, false, 0));

    // The caller's allocator.
    struct Counter {
        int allocs = 0, frees = 0;
    } counter;
    auto alloc = [](void* c, size_t n) {
        ++static_cast<Counter*>(c)->allocs;
        return std::malloc(n);
    };
    auto release = [](void* c, void* p) {
        ++static_cast<Counter*>(c)->frees;
        std::free(p);
    };
    ASSERT_EQ(ov_j2k_set_output_memory_callback(h, &counter, alloc, release), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    ASSERT_TRUE(buf);
    EXPECT_EQ(Bytes(buf, buf + len), lib);
    EXPECT_GE(counter.allocs, 1);
    release(&counter, buf);
    EXPECT_EQ(counter.allocs, counter.frees) << "the allocator's other blocks were not given back";
    ASSERT_EQ(ov_j2k_set_output_memory_callback(h, nullptr, nullptr, nullptr), OV_J2K_OK);

    // A caller's buffer: one byte short, then exactly large enough.
    Bytes mine(lib.size() - 1, 0xA5);
    buf = mine.data();
    len = mine.size();
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, lib.size());
    EXPECT_EQ(buf, mine.data());
    EXPECT_TRUE(std::all_of(mine.begin(), mine.end(), [](unsigned char b) { return b == 0xA5; }));
    mine.assign(lib.size() + 5, 0xA5);
    buf = mine.data();
    len = mine.size();
    ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    EXPECT_EQ(len, lib.size());
    EXPECT_EQ(Bytes(mine.begin(), mine.begin() + long(len)), lib);
    uint64_t len64 = lib.size() - 1;
    buf = mine.data();
    EXPECT_EQ(ov_j2k_get_output_image64(h, &buf, &len64), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len64, lib.size());

    // Files.
    const std::string a = interop::work_dir() + "dest_a.jp2", b = interop::work_dir() + "dest_b.jp2";
    ASSERT_EQ(ov_j2k_get_output_image_file(h, a.c_str()), OV_J2K_OK);
    EXPECT_EQ(read_file_bytes(a), lib);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_output_image_file_type(h, b.c_str(), OV_J2K_TYPE_JP2), OV_J2K_OK);
    EXPECT_EQ(read_file_bytes(b), lib);
    if (interop::have_tool("jpylyzer")) {
        EXPECT_TRUE(jp2test::valid_for_validator(b));
    }

    // An output function.
    std::vector<Bytes> pieces;
    auto fn = [](void* c, unsigned char* d, size_t n) {
        static_cast<std::vector<Bytes>*>(c)->emplace_back(d, d + n);
        return int(OV_J2K_CALLBACK_RELEASE);
    };
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_JP2), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_output_image_by_callback(h, fn, &pieces), OV_J2K_OK);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], lib);
    ov_j2k_destroy(h);
}

// A codestream spread over two calls: the first call's file holds the main header and the
// tiles in a codestream box that runs to the end; the second call's continuation is not
// wrapped, and its end marker appended to the first file completes it.
TEST(Jp2Output, CodestreamContinuedOverTwoCalls) {
    const Case k{"continued", img(64, 40, 1, 8), Input::kRaw, -1, 32, {}, {true, -1, false, true}};
    const Planes src = source(k);
    CodecHandle* h = prepared(k);
    ASSERT_TRUE(h);
    ASSERT_EQ(ov_j2k_set_output_j2k_header_option(h, 1, 0), OV_J2K_OK);
    Bytes first, second;
    ASSERT_EQ(retrieve(h, OV_J2K_TYPE_JP2, &first), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_j2k_header_option(h, 0, 1), OV_J2K_OK);
    ASSERT_EQ(retrieve(h, OV_J2K_TYPE_JP2, &second), OV_J2K_OK);
    ov_j2k_destroy(h);
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0], 0xFF);
    EXPECT_EQ(second[1], 0x90);  // a tile-part, no box
    EXPECT_NE(Bytes(first.end() - 2, first.end()), (Bytes{0xFF, 0xD9}));
    Bytes whole = first;
    whole.insert(whole.end(), second.end() - 2, second.end());
    expect_boxes(k, src, whole);
    expect_read_back(k, src, whole);
    EXPECT_TRUE(ours_are(whole, src, -1, false, 0));
    const std::string path = interop::work_dir() + "continued.jp2";
    write_file_bytes(path, whole);
    if (interop::have_tool("jpylyzer")) {
        EXPECT_TRUE(jp2test::valid_for_validator(path));
    }
    const Stream stream{true, path, whole};
    for (Tool t : {Tool::kOpj, Tool::kGrk}) {
        if (!interop::have_tool(interop::decompressor(t))) continue;
        SCOPED_TRACE(interop::decompressor(t));
        const Planes* p = interop::reference_decode(t, stream, t == Tool::kGrk ? "-H 1" : "");
        ASSERT_TRUE(p) << "the reference decoder refused the file";
        EXPECT_TRUE(interop::planes_near(*p, src, 0));
    }
}

// The capture resolution of one input does not outlive it: a later JP2 input without one,
// encoded by the same object, gets no resolution box.
TEST(Jp2Output, ResolutionOfAnEarlierInputIsNotWritten) {
    const Case with{"with", img(32, 24, 1, 8), Input::kRaw, -1, 0, {}, {true, -1, false, false}};
    const Case without{"without", img(32, 24, 3, 8), Input::kJp2};
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    Bytes first, second;
    ASSERT_EQ(set_input(h, with, given(with)), OV_J2K_OK);
    ASSERT_EQ(lossless(h, with), OV_J2K_OK);
    ASSERT_EQ(set_jp2_options(h, with), OV_J2K_OK);
    ASSERT_EQ(retrieve(h, OV_J2K_TYPE_JP2, &first), OV_J2K_OK);
    ASSERT_EQ(set_input(h, without, given(without)), OV_J2K_OK);
    ASSERT_EQ(lossless(h, without), OV_J2K_OK);
    ASSERT_EQ(retrieve(h, OV_J2K_TYPE_JP2, &second), OV_J2K_OK);
    ov_j2k_destroy(h);
    expect_boxes(with, source(with), first);
    expect_boxes(without, source(without), second);
}

}  // namespace
