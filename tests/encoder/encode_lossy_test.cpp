// Lossy encoding of photographs (9/7, ratio and byte-size targets): the codestream's size
// against the asked one, its PSNR against the command-line encoder's at the same rate, and
// the reference decoders decoding it alike (and like ours).
#include <cmath>

#include "decoder/interop_util.h"

namespace {

using namespace interop;

// The path is kept beside the samples because the command-line encoder reads the file itself,
// while our encoder gets the planes.
struct Photo {
    std::string path;
    Planes planes;
    // One byte a sample, so this holds for 8-bit photos: 96 x 80 x 3 gives 23040.
    uint64_t raw_bytes() const { return uint64_t(planes[0].w) * planes[0].h * planes.size(); }
};

const Photo& photo(const std::string& name) {
    // Map nodes don't move when others are added, so a returned reference stays valid for the
    // whole run.
    static std::map<std::string, Photo> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        Photo p;
        p.path = std::string(OVJ2K_TEST_DATA) + "/photo/" + name;
        EXPECT_TRUE(read_pnm(read_file(p.path), &p.planes)) << name;
        it = cache.emplace(name, std::move(p)).first;
    }
    return it->second;
}

// Our 9/7 encode of the photo at a ratio (ratio > 0) or a byte size.
Bytes encode_lossy(const Photo& p, float ratio, uint32_t size) {
    CodecHandle* h = nullptr;
    EXPECT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    Bytes in;
    // Planar order: the whole first component, then the next.
    for (const Plane& pl : p.planes)
        for (int32_t v : pl.v) in.push_back(uint8_t(v));
    const uint32_t n = uint32_t(p.planes.size());
    EXPECT_EQ(ov_j2k_set_input_image_raw(h, in.data(), p.planes[0].h, p.planes[0].w, n, int32_t(8 * n), 0), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_output_j2k_xform(h, OV_J2K_WAVELET_9_7, -1), OV_J2K_OK);
    if (ratio > 0)
        EXPECT_EQ(ov_j2k_set_output_j2k_ratio(h, ratio), OV_J2K_OK);
    else
        EXPECT_EQ(ov_j2k_set_output_j2k_filesize(h, size), OV_J2K_OK);
    EXPECT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    unsigned char* buf = nullptr;
    size_t len = 0;
    Bytes out;
    EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
    // The bytes are copied before the buffer goes back to the codec. A failed encode leaves the
    // buffer null and the result empty, which the test checks before going on.
    if (buf) out.assign(buf, buf + len);
    ov_j2k_free(h, buf);
    ov_j2k_destroy(h);
    return out;
}

Planes decode_ours(const Bytes& b, const Planes& like) {
    const Decoded d = decode(b);
    EXPECT_TRUE(d.ok());
    Planes got;
    EXPECT_TRUE(split_planes(d, like, &got));
    return got;
}

// A ratio above 0 takes precedence; the size counts when the ratio is 0.
struct Target {
    const char* photo;
    float ratio;    // or
    uint32_t size;  // bytes
};

class Lossy : public ::testing::TestWithParam<Target> {};

TEST_P(Lossy, SizeQualityAndDecodersAgree) {
    const Target& t = GetParam();
    const Photo& p = photo(t.photo);
    const Bytes b = encode_lossy(p, t.ratio, t.size);
    ASSERT_FALSE(b.empty());
    // For the ratio 8 on the colour photo this is 23040 / 8 = 2880 bytes, so sizes from 2736 to
    // 2880 pass.
    const double asked = t.ratio > 0 ? double(p.raw_bytes()) / t.ratio : double(t.size);
    // Never above the asked size, and close below it.
    EXPECT_LE(double(b.size()), asked);
    EXPECT_GE(double(b.size()), 0.95 * asked) << "asked " << asked;
    const Planes ours = decode_ours(b, p.planes);
    const double q = planes_psnr(ours, p.planes);
    RecordProperty("bytes", int(b.size()));
    RecordProperty("asked_bytes", int(asked));
    // Stored as a whole number of thousandths: 34.567 dB is recorded as 34567.
    RecordProperty("psnr_x1000", int(q * 1000));

    // Ratio and size are both in the name, so the targets for one photo don't overwrite each
    // other's files.
    const std::string path = work_dir() + "lossy_" + std::string(t.photo) + "_" + std::to_string(int(t.ratio)) + "_" +
                             std::to_string(t.size) + ".j2k";
    write_file(path, b);
    const Stream stream{true, path, b};
    // Null can mean a missing tool or a refused codestream; the have_tool checks below tell the
    // two apart.
    const Planes* opj = have_tool("opj_decompress") ? reference_decode(Tool::kOpj, stream, "") : nullptr;
    const Planes* grk = have_tool("grk_decompress") ? reference_decode(Tool::kGrk, stream, "-H 1") : nullptr;
    if (have_tool("opj_decompress")) {
        ASSERT_NE(opj, nullptr);
        // One step of difference is allowed because 9/7 decoding works in floating point and
        // decoders may round differently.
        EXPECT_TRUE(planes_near(*opj, ours, 1));
    }
    if (have_tool("grk_decompress")) {
        ASSERT_NE(grk, nullptr);
        EXPECT_TRUE(planes_near(*grk, ours, 1));
    }
    // The command-line encoder at the same rate, decoded by its decoder.
    if (!have_tool("opj_compress") || !have_tool("opj_decompress")) return;
    Stream theirs;
    theirs.path = path + ".opj.j2k";
    // Turns a byte target into the ratio that the other encoder takes: 12288 / 1000 = 12.288.
    const double ratio = t.ratio > 0 ? t.ratio : double(p.raw_bytes()) / t.size;
    ASSERT_TRUE(run_quiet("opj_compress -i " + p.path + " -o " + theirs.path + " -I -r " + std::to_string(ratio)));
    theirs.bytes = read_file(theirs.path);
    theirs.ok = true;
    const Planes* their_planes = reference_decode(Tool::kOpj, theirs, "");
    ASSERT_NE(their_planes, nullptr);
    const double q_opj = planes_psnr(*their_planes, p.planes);
    RecordProperty("opj_bytes", int(theirs.bytes.size()));
    RecordProperty("opj_psnr_x1000", int(q_opj * 1000));
    // A tenth of a decibel is the margin by which our picture may fall behind at the same target.
    EXPECT_GE(q, q_opj - 0.1) << "ours " << b.size() << " bytes, theirs " << theirs.bytes.size();
}

const Target kTargets[] = {
    {"astronaut_96x80.ppm", 8, 0},  {"astronaut_96x80.ppm", 20, 0}, {"astronaut_96x80.ppm", 0, 3000},
    {"camera_128x96.pgm", 5, 0},    {"camera_128x96.pgm", 20, 0},   {"camera_128x96.pgm", 0, 1000},
};

// Test names can't hold a dot, so the photo's name is cut at its first underscore, giving names
// such as astronaut_ratio8 and camera_bytes1000.
INSTANTIATE_TEST_SUITE_P(Photos, Lossy, ::testing::ValuesIn(kTargets), [](const auto& info) {
    std::string n = info.param.photo;
    n = n.substr(0, n.find('_'));
    return n + (info.param.ratio > 0 ? "_ratio" + std::to_string(int(info.param.ratio)) : "_bytes" + std::to_string(info.param.size));
});

}  // namespace
