// JP2 interoperability: files made by the command-line encoders read by us and by the
// reference decoders; codestreams of those encoders wrapped by our writer, checked by the
// validator and read back by the reference decoders; hand-built files with palettes,
// channel definitions and ICC profiles read by all three.
//
// What the reference decoders do and we lean on: both expand palettes, reorder channels by
// their definitions, convert sYCC to RGB (upsampling 4:2:0 chroma) and restricted RGB ICC
// profiles to sRGB. Their differences from us are measured in the cases below (the largest
// difference is printed).
#include <cmath>

#include "../decoder/interop_util.h"
#include "bytestream.h"
#include "jp2.h"
#include "jp2_util.h"

namespace {

using interop::Controls;
using interop::Decoded;
using interop::Format;
using interop::ImageSpec;
using interop::Plane;
using interop::Planes;
using interop::Stream;
using interop::Tool;
using jp2test::append;
using jp2test::box;
using jp2test::Bytes;

constexpr Tool O = Tool::kOpj;
constexpr Tool G = Tool::kGrk;

#define REQUIRE_TOOL(tool)                                                   \
    do {                                                                     \
        if (!interop::have_tool(tool)) GTEST_SKIP() << (tool) << " is not installed"; \
    } while (0)

ImageSpec pnm(uint32_t w, uint32_t h, uint32_t comps, int depth = 8) { return {w, h, comps, depth, false, Format::kPnm, {}}; }
ImageSpec raw(uint32_t w, uint32_t h, uint32_t comps, int depth, bool sgn,
              std::vector<std::pair<uint32_t, uint32_t>> sub = {}) {
    return {w, h, comps, depth, sgn, Format::kRaw, std::move(sub)};
}
const std::vector<std::pair<uint32_t, uint32_t>> k420 = {{1, 1}, {2, 2}, {2, 2}};

std::string fresh_path(const std::string& ext) {
    static int serial = 0;
    return interop::work_dir() + "jp2_" + std::to_string(serial++) + ext;
}

// A PAM of four unsigned 8-bit planes made into a PNG, which both encoders read with its
// alpha channel (and write a channel definition for it).
std::string rgba_png(const Planes& p) {
    const std::string pam = fresh_path(".pam"), png = fresh_path(".png");
    std::string head = "P7\nWIDTH " + std::to_string(p[0].w) + "\nHEIGHT " + std::to_string(p[0].h) +
                       "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    Bytes b(head.begin(), head.end());
    for (size_t i = 0; i < p[0].v.size(); ++i)
        for (const Plane& q : p) b.push_back(static_cast<unsigned char>(q.v[i]));
    write_file_bytes(pam, b);
    // Without gamma or chromaticity chunks, which one encoder applies to the samples.
    return interop::run_quiet("convert " + pam + " -define png:exclude-chunks=date,time,gAMA,cHRM,sRGB,bKGD " + png)
               ? png
               : "";
}

// A file made by a command-line encoder: JP2 when `ext` is ".jp2", a codestream for ".j2k".
Stream encode_file(Tool tool, const ImageSpec& spec, const std::string& options, const std::string& ext,
                   const std::string& source = "") {
    std::string src = source;
    if (src.empty()) interop::source_image(spec, &src);
    Stream s;
    s.path = fresh_path(ext);
    std::string cmd = std::string(interop::compressor(tool)) + " -i " + src + " -o " + s.path + " " + options;
    if (spec.format == Format::kRaw && source.empty()) cmd += interop::raw_format(spec);
    s.ok = interop::run_quiet(cmd);
    if (s.ok) s.bytes = read_file_bytes(s.path);
    s.ok = s.ok && s.bytes.size() > 2;
    return s;
}

void expect_valid(const std::string& path) {
    if (interop::have_tool("jpylyzer")) {
        EXPECT_TRUE(jp2test::valid_for_validator(path));
    }
}

Stream stored(const Bytes& file) {
    Stream s;
    s.path = fresh_path(".jp2");
    s.bytes = file;
    write_file_bytes(s.path, file);
    s.ok = true;
    return s;
}

const Planes* reference(Tool tool, const Stream& s) {
    return interop::reference_decode(tool, s, tool == G ? "-H 1" : "");
}

// Our planar output split like `like`, compared within `tol`; the largest difference is printed.
::testing::AssertionResult ours_near(const Bytes& file, const Planes& like, int tol, const char* against) {
    const Decoded d = interop::decode(file);
    if (!d.ok()) return ::testing::AssertionFailure() << "status " << d.input_status << "/" << d.status;
    Planes got;
    if (auto r = interop::split_planes(d, like, &got); !r) return r;
    int worst = 0;
    for (size_t c = 0; c < like.size(); ++c)
        for (size_t i = 0; i < like[c].v.size(); ++i) worst = std::max(worst, std::abs(got[c].v[i] - like[c].v[i]));
    std::cout << "    largest difference from " << against << ": " << worst << "\n";
    return interop::planes_near(got, like, tol);
}

// ---------------------------------------------------------------------------
// Files the encoders made, read by us and by both reference decoders.

struct ReadCase {
    const char* name;
    Tool tool;
    ImageSpec image;
    const char* options;
    int source_tol;  // -1: the output is not the source's colour space
    int reference_tol;
    bool rgba = false;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

const ReadCase kReadCases[] = {
    {"opj_grey", O, pnm(67, 49, 1), "", 0, 0},
    {"grk_rgb", G, pnm(67, 49, 3), "", 0, 0},
    {"opj_rgb16_tiles", O, pnm(61, 47, 3, 16), "-t 16,16 -n 3", 0, 0},
    {"opj_grey12_tiles", O, pnm(37, 21, 1, 12), "-t 8,8 -n 2", 0, 0},
    {"opj_rgb_lossy", O, pnm(67, 49, 3), "-I -r 12", -1, 1},
    {"grk_rgba", G, pnm(45, 33, 4), "", 0, 0, true},
    {"opj_rgba_tiles", O, pnm(45, 33, 4), "-t 16,16 -n 3", 0, 0, true},
    // sYCC with 4:2:0 chroma (the encoder writes colour space 18 for subsampled raw input):
    // one tile; several tiles with the image and tile origins odd; lossy.
    {"opj_sycc420", O, raw(67, 49, 3, 8, false, k420), "", -1, 1},
    {"opj_sycc420_tiles", O, raw(67, 49, 3, 8, false, k420), "-t 16,16 -n 3", -1, 1},
    // The lossy components are converted as decoded (clamped), as both reference decoders do.
    {"opj_sycc420_lossy", O, raw(67, 49, 3, 8, false, k420), "-I -r 8", -1, 2},
    {"opj_sycc420_lossy_tiles", O, raw(67, 49, 3, 8, false, k420), "-I -r 8 -t 32,32", -1, 2},
};

class Jp2Reading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Jp2Reading, LikeTheReferenceDecoders) {
    const ReadCase& c = GetParam();
    REQUIRE_TOOL(interop::compressor(c.tool));
    std::string source;
    const Planes& src = interop::source_image(c.image, &source);
    if (c.rgba) {
        source = rgba_png(src);
        if (source.empty()) GTEST_SKIP() << "no PNG made";
    }
    const Stream s = encode_file(c.tool, c.image, c.options, ".jp2", c.rgba ? source : "");
    ASSERT_TRUE(s.ok) << "the encoder failed";
    if (c.source_tol >= 0) {
        EXPECT_TRUE(ours_near(s.bytes, src, c.source_tol, "the source"));
    }
    for (Tool t : {O, G}) {
        if (!interop::have_tool(interop::decompressor(t))) continue;
        SCOPED_TRACE(interop::decompressor(t));
        const Planes* ref = reference(t, s);
        ASSERT_TRUE(ref) << "the reference decoder failed";
        EXPECT_TRUE(ours_near(s.bytes, *ref, c.reference_tol, interop::decompressor(t)));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Jp2Reading, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Codestreams of the encoders wrapped by our writer.

struct WrapOptions {
    bool metadata = false, resolution = false, icc = false;
    int32_t enum_cs = -1;
};

// Our decode of each component alone (no colour conversion) against `src`.
::testing::AssertionResult components_are(const Bytes& file, const Planes& src) {
    for (size_t c = 0; c < src.size(); ++c) {
        Controls k;
        k.first = int(c);
        k.end = int(c) + 1;
        const Decoded d = interop::decode(file, k);
        if (!d.ok()) return ::testing::AssertionFailure() << "component " << c << ": status " << d.status;
        Planes got;
        if (auto r = interop::split_planes(d, {src[c]}, &got); !r) return r;
        if (auto r = interop::planes_near(got, {src[c]}, 0); !r) return r << " (component " << c << ")";
    }
    return ::testing::AssertionSuccess();
}

Bytes wrap(const Bytes& cs, const WrapOptions& w) {
    CodecHandle* h = nullptr;
    EXPECT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    if (w.metadata) {
        const unsigned char uuid[16] = {0xB1, 4, 0x47, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const Bytes xml = jp2test::text("<?xml version=\"1.0\"?><note>kept</note>"), ipr = jp2test::text("rights");
        EXPECT_EQ(ov_j2k_set_output_jp2_add_metadata_box(h, OV_J2K_METADATA_XML, xml.data(), xml.size(), nullptr, 0),
                  OV_J2K_OK);
        EXPECT_EQ(ov_j2k_set_output_jp2_add_metadata_box(h, OV_J2K_METADATA_UUID, xml.data(), 5, uuid, 16), OV_J2K_OK);
        EXPECT_EQ(ov_j2k_set_output_jp2_add_metadata_box(h, OV_J2K_METADATA_IPR, ipr.data(), ipr.size(), nullptr, 0),
                  OV_J2K_OK);
        EXPECT_EQ(ov_j2k_set_output_jp2_add_UUIDInfo_box(h, uuid, 1, "http://example.org/u", 20), OV_J2K_OK);
    }
    if (w.resolution) h->output.resolution = {OV_J2K_RES_UNIT_INCH, 300, 1, 150, 1};
    if (w.icc) {
        const Bytes p = jp2test::rgb_profile(563);
        EXPECT_EQ(ov_j2k_set_output_jp2_restricted_ICCProfile(h, p.data(), p.size()), OV_J2K_OK);
    }
    if (w.enum_cs != -1) {
        EXPECT_EQ(ov_j2k_set_output_enum_colorspace(h, w.enum_cs), OV_J2K_OK);
    }
    h->output.data = const_cast<unsigned char*>(cs.data());
    h->output.length = cs.size();
    ByteStream s;
    bytestream_init(&h->context, &s);
    Bytes out;
    const OvJ2kStatus st = guarded_call(h, [&](CodecContext*) {
        JP2_write_codestream(&s, &h->output, nullptr);
        return 0u;
    });
    EXPECT_EQ(st, OV_J2K_OK);
    if (s.data) out.assign(s.data, s.data + bytestream_length(&s));
    bytestream_free_output_buffer(&h->context, &s);
    h->output.data = nullptr;
    h->output.length = 0;
    ov_j2k_destroy(h);
    return out;
}

struct WrapCase {
    const char* name;
    Tool tool;
    ImageSpec image;
    const char* options;
    WrapOptions wrap;
};
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

const WrapCase kWrapCases[] = {
    {"opj_grey", O, pnm(67, 49, 1), "", {}},
    {"grk_rgb_metadata", G, pnm(67, 49, 3), "", {true, false, false, -1}},
    {"opj_rgb16_resolution", O, pnm(61, 47, 3, 16), "-t 32,32", {false, true, false, -1}},
    {"grk_grey12_all_boxes", G, pnm(37, 21, 1, 12), "", {true, true, false, 17}},
    {"opj_raw_s12", O, raw(30, 20, 2, 12, true), "-n 3", {}},
    // sYCC and an ICC profile: the reference decoders convert to RGB as we do.
    {"opj_sycc420", O, raw(67, 49, 3, 8, false, k420), "", {false, false, false, 18}},
    {"grk_rgb_icc_all_boxes", G, pnm(67, 49, 3), "", {true, true, true, -1}},
};

class Jp2Wrapping : public ::testing::TestWithParam<WrapCase> {};

// Valid for the validator, and decoded to the source by the reference decoders and by us.
TEST_P(Jp2Wrapping, ValidAndDecodedToTheSource) {
    const WrapCase& c = GetParam();
    REQUIRE_TOOL(interop::compressor(c.tool));
    const Planes& src = interop::source_image(c.image);
    const Stream cs = encode_file(c.tool, c.image, c.options, ".j2k");
    ASSERT_TRUE(cs.ok);
    const Stream f = stored(wrap(cs.bytes, c.wrap));
    expect_valid(f.path);
    const bool ycc = c.wrap.enum_cs == OV_J2K_ENUMCS_SYCC, converted = ycc || c.wrap.icc;
    if (ycc) {
        // The components as one reference decoder gives them from the bare codestream (the
        // encoder reads subsampled raw planes its own way, so not the source's).
        Planes comps;
        for (int k = 0; k < int(src.size()); ++k) {
            const Planes* p = interop::reference_decode(O, cs, "-c " + std::to_string(k));
            ASSERT_TRUE(p && p->size() == 1);
            comps.push_back((*p)[0]);
        }
        EXPECT_TRUE(components_are(f.bytes, comps));
    } else if (!converted) {
        EXPECT_TRUE(ours_near(f.bytes, src, 0, "the source"));
    }
    for (Tool t : {O, G}) {
        if (!interop::have_tool(interop::decompressor(t))) continue;
        SCOPED_TRACE(interop::decompressor(t));
        const Planes* ref = reference(t, f);
        ASSERT_TRUE(ref) << "the reference decoder failed";
        if (converted) {
            EXPECT_TRUE(ours_near(f.bytes, *ref, 1, interop::decompressor(t)));
        } else {
            EXPECT_TRUE(interop::planes_near(*ref, src, 0));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codestreams, Jp2Wrapping, ::testing::ValuesIn(kWrapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Components of differing depths get a depth box: the size segment of an 8-bit codestream
// says 12 bits for its last component (which then decodes with the 12-bit offset and range).
TEST(Jp2WritingDepths, MixedDepthsAreDescribed) {
    REQUIRE_TOOL("opj_compress");
    const Stream cs = encode_file(O, pnm(67, 49, 3), "-mct 0", ".j2k");
    ASSERT_TRUE(cs.ok);
    Bytes mixed = cs.bytes;
    mixed[42 + 6] = 11;  // Ssiz of component 2
    const Stream f = stored(wrap(mixed, {}));
    const auto list = jp2test::boxes(f.bytes);
    ASSERT_TRUE(jp2test::find_box(list, "bpcc"));
    expect_valid(f.path);
    const Decoded bare = interop::decode(mixed), ours = interop::decode(f.bytes);
    ASSERT_TRUE(ours.ok());
    EXPECT_TRUE(ours.raw == bare.raw);
    for (Tool t : {O, G}) {
        if (!interop::have_tool(interop::decompressor(t))) continue;
        SCOPED_TRACE(interop::decompressor(t));
        const Planes* ref = reference(t, f);
        ASSERT_TRUE(ref && ref->size() == 3);
        EXPECT_EQ((*ref)[2].depth, 12);
        EXPECT_TRUE(ours_near(f.bytes, *ref, 0, interop::decompressor(t)));
    }
}

// ---------------------------------------------------------------------------
// Hand-built files around the encoders' codestreams.

// The reference decoders' outputs of `file` and ours, compared within `tol`.
void expect_like_references(const Bytes& file, int tol) {
    for (Tool t : {O, G}) {
        if (!interop::have_tool(interop::decompressor(t))) continue;
        SCOPED_TRACE(interop::decompressor(t));
        const Planes* ref = reference(t, stored(file));
        ASSERT_TRUE(ref) << "the reference decoder failed";
        EXPECT_TRUE(ours_near(file, *ref, tol, interop::decompressor(t)));
    }
}

Bytes header_for(const interop::Siz& s, uint32_t nc, const Bytes& colour) {
    Bytes h = jp2test::image_header(s.Y - s.Y0, s.X - s.X0, nc, uint8_t(s.comps[0].depth - 1));
    append(h, colour);
    return h;
}

TEST(Jp2HandBuilt, PaletteLikeTheReferenceDecoders) {
    REQUIRE_TOOL("opj_compress");
    const Stream cs = encode_file(O, pnm(67, 49, 1), "", ".j2k");
    ASSERT_TRUE(cs.ok);
    const interop::Siz siz = interop::read_siz(cs.bytes);
    std::vector<std::vector<uint32_t>> rows(256);
    for (uint32_t i = 0; i < 256; ++i) rows[i] = {(i * 37) & 255, 255 - i, i / 2};
    Bytes h = header_for(siz, 1, jp2test::colour_enum(16));
    append(h, jp2test::palette({7, 7, 7}, rows));
    append(h, jp2test::component_map(3));
    const Bytes f = jp2test::jp2_file(h, cs.bytes);
    expect_valid(stored(f).path);
    expect_like_references(f, 0);
}

// Stored as B, G, R through the colour transform; the channel definitions put R first again.
TEST(Jp2HandBuilt, ChannelDefinitionsReorderLikeTheReferenceDecoders) {
    REQUIRE_TOOL("opj_compress");
    const ImageSpec spec = pnm(67, 49, 3);
    const Planes& src = interop::source_image(spec);
    const Planes bgr = {src[2], src[1], src[0]};
    const std::string ppm = fresh_path(".ppm");
    interop::write_pnm(ppm, bgr);
    const Stream cs = encode_file(O, spec, "", ".j2k", ppm);
    ASSERT_TRUE(cs.ok);
    Bytes h = header_for(interop::read_siz(cs.bytes), 3, jp2test::colour_enum(16));
    append(h, jp2test::channel_definitions({{{0, 0, 3}}, {{1, 0, 2}}, {{2, 0, 1}}}));
    const Bytes f = jp2test::jp2_file(h, cs.bytes);
    EXPECT_TRUE(ours_near(f, src, 0, "the source"));
    expect_like_references(f, 0);
}

// A wide-gamut RGB profile, converted to sRGB by both reference decoders as by us.
TEST(Jp2HandBuilt, RgbProfileConvertedToSrgb) {
    REQUIRE_TOOL("opj_compress");
    const Stream cs = encode_file(O, pnm(67, 49, 3), "", ".j2k");
    ASSERT_TRUE(cs.ok);
    const Bytes f = jp2test::jp2_file(header_for(interop::read_siz(cs.bytes), 3,
                                                 jp2test::colour_icc(jp2test::rgb_profile(563))),
                                      cs.bytes);
    expect_valid(stored(f).path);
    expect_like_references(f, 1);
}

// A grey profile of gamma 1.8: we give grey in the sRGB encoding, each sample through the
// curve and the encoding.
TEST(Jp2HandBuilt, GreyProfile) {
    REQUIRE_TOOL("opj_compress");
    const ImageSpec spec = pnm(67, 49, 1);
    const Stream cs = encode_file(O, spec, "", ".j2k");
    ASSERT_TRUE(cs.ok);
    const Bytes f = jp2test::jp2_file(
        header_for(interop::read_siz(cs.bytes), 1, jp2test::colour_icc(jp2test::grey_profile({461}))), cs.bytes);
    expect_valid(stored(f).path);
    Planes want = interop::source_image(spec);
    for (int32_t& v : want[0].v) {
        const double lin = std::pow(v / 255.0, 461 / 256.0);
        v = int32_t(lin > 0.0031308 ? (1.055 * std::pow(lin, 1 / 2.4) - 0.055) * 255 + 0.5 : lin * 12.92 * 255 + 0.5);
    }
    EXPECT_TRUE(ours_near(f, want, 0, "the model"));
    // Both convert as well (within one of us), but opj_decompress gives three equal RGB
    // components where grk_decompress and we give one grey.
    for (Tool t : {O, G}) {
        if (!interop::have_tool(interop::decompressor(t))) continue;
        SCOPED_TRACE(interop::decompressor(t));
        const Planes* ref = reference(t, stored(f));
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref->size(), t == O ? 3u : 1u);
        for (const Plane& p : *ref) EXPECT_TRUE(interop::planes_near({p}, {(*ref)[0]}, 0));
        EXPECT_TRUE(ours_near(f, {(*ref)[0]}, 1, interop::decompressor(t)));
    }
}

// sYCC 4:2:0 in tiles with an odd image origin: each luma sample takes the chroma sample
// covering it on the reference grid. Model: the components as one reference decoder gives them
// (-c N) and the fused path's arithmetic. The reference decoders do not align chroma so when
// the origin is odd, and are not compared here. (Tile edges stay on even columns and rows: at
// an odd one the covering chroma sample lies in the neighbouring tile, and the tile's nearest
// is taken.)
TEST(Jp2Sycc, ChromaOnTheReferenceGridWithOddOrigins) {
    REQUIRE_TOOL("opj_compress");
    REQUIRE_TOOL("opj_decompress");
    const ImageSpec spec = raw(67, 49, 3, 8, false, k420);
    const uint32_t x0 = 3, y0 = 5;
    const Stream jp2 = encode_file(O, spec, "-t 16,16 -n 3 -d 3,5 -T 2,4", ".jp2");
    ASSERT_TRUE(jp2.ok);
    const auto list = jp2test::boxes(jp2.bytes);
    const jp2test::BoxInfo* cb = jp2test::find_box(list, "jp2c");
    ASSERT_TRUE(cb);
    Stream bare;
    bare.bytes.assign(jp2.bytes.begin() + long(cb->content), jp2.bytes.end());
    bare.path = fresh_path(".j2k");
    write_file_bytes(bare.path, bare.bytes);
    bare.ok = true;
    Planes comp;
    for (int c = 0; c < 3; ++c) {
        const Planes* p = interop::reference_decode(O, bare, "-c " + std::to_string(c));
        ASSERT_TRUE(p && p->size() == 1);
        comp.push_back((*p)[0]);
    }
    ASSERT_EQ(comp[1].w, 33u);  // ceil(70 / 2) - ceil(3 / 2)
    ASSERT_EQ(comp[1].h, 24u);
    Planes want(3, comp[0]);
    for (uint32_t y = 0; y < comp[0].h; ++y)
        for (uint32_t x = 0; x < comp[0].w; ++x) {
            const uint32_t kx = std::min<uint32_t>(std::max<int>(int((x + x0) / 2) - int((x0 + 1) / 2), 0), comp[1].w - 1);
            const uint32_t ky = std::min<uint32_t>(std::max<int>(int((y + y0) / 2) - int((y0 + 1) / 2), 0), comp[1].h - 1);
            const float Y = float(comp[0].at(x, y) - 128), Cb = float(comp[1].at(kx, ky) - 128),
                        Cr = float(comp[2].at(kx, ky) - 128);
            const float rgb[3] = {Y + 1.4022f * Cr + 128.5f, Y - 0.3456f * Cb - 0.7145f * Cr + 128.5f,
                                  Y + 1.771f * Cb + 128.5f};
            for (int k = 0; k < 3; ++k)
                want[k].v[size_t(y) * comp[0].w + x] = rgb[k] <= 0 ? 0 : rgb[k] >= 255 ? 255 : int32_t(rgb[k]);
        }
    EXPECT_TRUE(ours_near(jp2.bytes, want, 0, "the model"));
}

}  // namespace
