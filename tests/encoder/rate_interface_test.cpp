// Rate control through the interface, on photographs: PSNR targets met by the decoded image
// (our decoder and a reference decoder), ratio and size targets landing just under what was
// asked, one encode's estimates not carried into the next, and the precinct sizes asked for
// written per resolution.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "decoder/interop_util.h"
#include "decoder/j2k_stream_util.h"

namespace {

using namespace interop;

const Planes& photo(const std::string& name) { return test_photo(name); }

uint64_t raw_bytes(const Planes& p) { return uint64_t(p[0].w) * p[0].h * p.size(); }

double psnr(const Planes& a, const Planes& b) { return planes_psnr(a, b); }

// One handle with a photograph as its input; every setter's status checked.
struct Encoder {
    CodecHandle* h = nullptr;
    OvJ2kStatus status = OV_J2K_OK;
    Bytes input;

    explicit Encoder(const Planes& p) {
        EXPECT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        for (const Plane& pl : p)
            for (int32_t v : pl.v) input.push_back(uint8_t(v));
        const uint32_t n = uint32_t(p.size());
        call(ov_j2k_set_input_image_raw(h, input.data(), p[0].h, p[0].w, n, int32_t(8 * n), 0));
        call(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K));
    }
    ~Encoder() { ov_j2k_destroy(h); }
    void call(OvJ2kStatus s) {
        EXPECT_EQ(s, OV_J2K_OK);
        if (status == OV_J2K_OK) status = s;
    }
    Bytes encode() {
        unsigned char* buf = nullptr;
        size_t len = 0;
        Bytes out;
        call(ov_j2k_get_output_image(h, &buf, &len));
        if (buf) out.assign(buf, buf + len);
        ov_j2k_free(h, buf);
        return out;
    }
    float estimate(int32_t layer) {
        float v = 0;
        call(ov_j2k_get_output_j2k_layer_psnr_estimate(h, layer, &v));
        return v;
    }
};

// Layers 0 to `layers` - 1 (all when 0) as our decoder gives them.
Planes ours(const Bytes& b, const Planes& like, uint32_t layers = 0, uint32_t count = 1) {
    Controls k;
    if (layers) k.quality = int(count - layers + 1);
    const Decoded d = decode(b, k);
    EXPECT_TRUE(d.ok()) << d.status;
    Planes got;
    EXPECT_TRUE(split_planes(d, like, &got));
    return got;
}

// The same from a reference decoder, when one is installed; null otherwise.
const Planes* theirs(const Bytes& b, const std::string& name, uint32_t layers = 0) {
    const Tool tool = have_tool("opj_decompress") ? Tool::kOpj : Tool::kGrk;
    if (!have_tool(decompressor(tool))) return nullptr;
    static int serial = 0;
    const Stream s{true, work_dir() + "rate_if_" + name + "_" + std::to_string(serial++) + ".j2k", b};
    write_file(s.path, b);
    std::string args = tool == Tool::kGrk ? "-H 1" : "";
    if (layers) args += " -l " + std::to_string(layers);
    const Planes* p = reference_decode(tool, s, args);
    EXPECT_NE(p, nullptr) << "the reference decoder refused " << s.path;
    return p;
}

struct Coding {
    const char* photo;
    int32_t wavelet;
    uint64_t tile;  // tile width and height; 0 = one tile
};

const Coding kCodings[] = {
    {"camera_128x96.pgm", OV_J2K_WAVELET_9_7, 0},   {"camera_128x96.pgm", OV_J2K_WAVELET_5_3, 0},
    {"astronaut_96x80.ppm", OV_J2K_WAVELET_9_7, 0}, {"astronaut_96x80.ppm", OV_J2K_WAVELET_5_3, 0},
    {"camera_128x96.pgm", OV_J2K_WAVELET_9_7, 64},  {"astronaut_96x80.ppm", OV_J2K_WAVELET_5_3, 48},
};

std::string label(const Coding& k) {
    return std::string(k.photo) + (k.wavelet == OV_J2K_WAVELET_9_7 ? " 9/7" : " 5/3") +
           (k.tile ? " tiles " + std::to_string(k.tile) : "");
}

void set_coding(Encoder& e, const Coding& k) {
    e.call(ov_j2k_set_output_j2k_xform(e.h, k.wavelet, -1));
    if (k.tile) e.call(ov_j2k_set_output_j2k_tile_size(e.h, k.tile, k.tile));
}

// The PSNR of the last layer: met or exceeded by the decoded photograph, whichever decoder
// decodes it (theirs rounds an irreversible sample differently now and then), and by the
// estimate the encoder reports; the tiles share the image's squared error, and the last
// takes what the others left. The image overshoots by less than a dB (reversible code-blocks
// in 16-bit storage once went lossless).
TEST(RateInterface, PsnrTargetMetByTheDecodedImage) {
    for (const Coding& k : kCodings)
        for (float db : {30.0f, 38.0f}) {
            const Planes& img = photo(k.photo);
            Encoder e(img);
            set_coding(e, k);
            e.call(ov_j2k_set_output_j2k_psnr(e.h, db));
            const Bytes b = e.encode();
            ASSERT_FALSE(b.empty()) << label(k);
            const double q = psnr(ours(b, img), img);
            const float est = e.estimate(-1);
            std::printf("  %s, %.0f dB: %zu bytes, decoded %.2f dB, estimate %.2f dB\n", label(k).c_str(), db, b.size(),
                        q, est);
            EXPECT_GE(q, db) << label(k);
            EXPECT_LE(q, db + 1.0) << label(k);
            EXPECT_GE(est, db) << label(k);
            const Planes* p = theirs(b, "psnr");
            if (p) {
                EXPECT_GE(psnr(*p, img), db - (k.wavelet == OV_J2K_WAVELET_9_7 ? 0.05 : 0.0)) << label(k);
            }
        }
}

// A PSNR per layer: each layer's decoded image meets its own target, through our decoder
// and a reference decoder.
TEST(RateInterface, LayerPsnrTargets) {
    const float dbs[] = {27.0f, 33.0f, 39.0f};
    for (const Coding& k : kCodings) {
        const Planes& img = photo(k.photo);
        Encoder e(img);
        set_coding(e, k);
        e.call(ov_j2k_set_output_j2k_layers(e.h, 3));
        for (int32_t L = 0; L < 3; ++L) e.call(ov_j2k_set_output_j2k_layer_psnr(e.h, L, dbs[L]));
        const Bytes b = e.encode();
        ASSERT_FALSE(b.empty()) << label(k);
        for (uint32_t L = 0; L < 3; ++L) {
            const double q = psnr(ours(b, img, L + 1, 3), img);
            std::printf("  %s, layer %u at %.0f dB: decoded %.2f dB, estimate %.2f dB\n", label(k).c_str(), L, dbs[L], q,
                        e.estimate(int32_t(L)));
            EXPECT_GE(q, dbs[L]) << label(k) << " layer " << L;
            EXPECT_GE(e.estimate(int32_t(L)), dbs[L]) << label(k) << " layer " << L;
            const Planes* p = theirs(b, "layers", L + 1);
            if (p) {
                EXPECT_GE(psnr(*p, img), dbs[L] - (k.wavelet == OV_J2K_WAVELET_9_7 ? 0.05 : 0.0))
                    << label(k) << " layer " << L;
            }
        }
    }
}

// Ratio and file-size targets: the codestream never above the size asked, and close under
// it, tiled or not. On photographs this small (ten code-blocks) one pass is a few percent
// of the whole; passes beyond the layer's slope fill the rest where one fits: within 1%
// but for the 5/3 camera at the lowest rates, where no code-block's next pass fits the
// 1.4% left.
TEST(RateInterface, RatioAndSizeTargetsLandJustUnder) {
    for (const Coding& k : kCodings) {
        const Planes& img = photo(k.photo);
        for (double ratio : {40.0, 20.0, 8.0, 4.0})
            for (bool by_size : {false, true}) {
                const double asked = double(raw_bytes(img)) / ratio;
                Encoder e(img);
                set_coding(e, k);
                if (by_size) e.call(ov_j2k_set_output_j2k_filesize(e.h, uint32_t(asked)));
                else e.call(ov_j2k_set_output_j2k_ratio(e.h, float(ratio)));
                const Bytes b = e.encode();
                const double want = by_size ? std::floor(asked) : asked;
                std::printf("  %s, %s %.0f: %zu bytes of %.1f (%+.2f%%)\n", label(k).c_str(), by_size ? "size" : "ratio",
                            by_size ? want : ratio, b.size(), want, 100 * (double(b.size()) - want) / want);
                EXPECT_LE(double(b.size()), want) << label(k) << " " << ratio;
                EXPECT_GE(double(b.size()), (ratio > 10 && k.wavelet == OV_J2K_WAVELET_5_3 ? 0.985 : 0.99) * want)
                    << label(k) << " " << ratio;
            }
    }
}

// A second encode with the same handle reports its own estimates, not the sum with the
// first's, and writes the same codestream. The slopes an encode found are reported but
// not taken by the next encode: a higher PSNR, then a size asked of the same handle are
// met (the slope of 40 dB spends over three times the size of ratio 20). A slope the
// caller gives serves every encode.
TEST(RateInterface, EachEncodeHasItsOwnEstimates) {
    const Planes& img = photo("astronaut_96x80.ppm");
    Encoder e(img);
    e.call(ov_j2k_set_output_j2k_psnr(e.h, 32.0f));
    const Bytes first = e.encode();
    const float est = e.estimate(-1);
    EXPECT_GE(est, 32.0f);
    const Bytes again = e.encode();
    EXPECT_EQ(e.estimate(-1), est);
    EXPECT_TRUE(first == again);
    e.call(ov_j2k_set_output_j2k_psnr(e.h, 40.0f));
    const Bytes higher = e.encode();
    EXPECT_GE(psnr(ours(higher, img), img), 40.0);
    EXPECT_GE(e.estimate(-1), 40.0f);
    e.call(ov_j2k_set_output_j2k_ratio(e.h, 20.0f));
    const Bytes sized = e.encode();
    const double asked = double(raw_bytes(img)) / 20;
    EXPECT_LE(double(sized.size()), asked);
    EXPECT_GE(double(sized.size()), 0.99 * asked);
    float found = 0;
    e.call(ov_j2k_get_output_j2k_layer_rd_slope(e.h, 0, &found));
    EXPECT_GT(found, 0.0f);

    Encoder g(img);
    g.call(ov_j2k_set_output_j2k_ratio(g.h, 20.0f));
    g.call(ov_j2k_set_output_j2k_layer_rd_slope(g.h, 0, found * 4));
    const Bytes given = g.encode();
    EXPECT_LT(given.size(), sized.size());
    EXPECT_TRUE(g.encode() == given);
    float kept = 0;
    g.call(ov_j2k_get_output_j2k_layer_rd_slope(g.h, 0, &kept));
    EXPECT_EQ(kept, found * 4);
}

// Precinct sizes asked per resolution are the ones written (COD), and a lossy codestream
// with them decodes alike with a reference decoder.
TEST(RateInterface, PrecinctSizesAsAsked) {
    const Planes& img = photo("camera_128x96.pgm");
    Encoder e(img);
    e.call(ov_j2k_set_output_j2k_xform(e.h, OV_J2K_WAVELET_9_7, 3));
    const uint32_t pp[4][2] = {{4, 5}, {5, 5}, {6, 5}, {6, 7}};  // {ppy, ppx} of resolutions 0 to 3
    for (uint32_t r = 0; r < 4; ++r)
        e.call(ov_j2k_set_output_j2k_channel_precinct_size(e.h, OV_J2K_ANY, r, pp[r][0], pp[r][1]));
    e.call(ov_j2k_set_output_j2k_ratio(e.h, 10.0f));
    const Bytes b = e.encode();
    const j2ktest::Walk w = j2ktest::walk(b);
    bool found = false;
    for (const j2ktest::Segment& s : w.main) {
        if (s.marker != 0xFF52) continue;
        found = true;
        ASSERT_TRUE(b[s.pos + 4] & 1) << "no precinct sizes written";
        ASSERT_EQ(b[s.pos + 9], 3u);  // levels
        for (uint32_t r = 0; r < 4; ++r) {
            const uint8_t v = b[s.pos + 14 + r];
            EXPECT_EQ(uint32_t(v & 15), pp[r][1]) << "resolution " << r;
            EXPECT_EQ(uint32_t(v >> 4), pp[r][0]) << "resolution " << r;
        }
    }
    EXPECT_TRUE(found);
    const Planes mine = ours(b, img);
    const Planes* p = theirs(b, "precincts");
    if (p) {
        EXPECT_TRUE(planes_near(*p, mine, 1));
    }
}

// ---- Targets shared over the tiles ----

struct TiledCase {
    const char* photo;
    int32_t wavelet;
    uint64_t tile;
    int32_t layers;
    bool layer_at_a_time;  // LRCP with a tile-part per layer
    bool to_file;
};

std::string label(const TiledCase& k) {
    return std::string(k.photo) + (k.wavelet == OV_J2K_WAVELET_9_7 ? " 9/7" : " 5/3") + " tiles " +
           std::to_string(k.tile) + ", " + std::to_string(k.layers) + " layers" +
           (k.layer_at_a_time ? ", layer at a time" : "") + (k.to_file ? ", to a file" : "");
}

void set_tiled(Encoder& e, const TiledCase& k) {
    e.call(ov_j2k_set_output_j2k_xform(e.h, k.wavelet, -1));
    e.call(ov_j2k_set_output_j2k_tile_size(e.h, k.tile, k.tile));
    if (k.layers > 1) e.call(ov_j2k_set_output_j2k_layers(e.h, k.layers));
    if (k.layer_at_a_time) {
        e.call(ov_j2k_set_output_j2k_progression_order(e.h, OV_J2K_PROGRESSION_LRCP));
        e.call(ov_j2k_set_output_j2k_tile_partition_depth(e.h, 1));
    }
}

Bytes encode_tiled(Encoder& e, const TiledCase& k) {
    if (!k.to_file) return e.encode();
    const std::string path = work_dir() + "rate_tiles_" + std::to_string(k.tile) + ".j2k";
    std::remove(path.c_str());
    e.call(ov_j2k_get_output_image_file(e.h, path.c_str()));
    return read_file(path);
}

const TiledCase kTiledCases[] = {
    {"camera_128x96.pgm", OV_J2K_WAVELET_9_7, 32, 1, false, false},
    {"camera_128x96.pgm", OV_J2K_WAVELET_9_7, 37, 3, false, false},
    {"camera_128x96.pgm", OV_J2K_WAVELET_5_3, 64, 1, true, false},
    {"camera_128x96.pgm", OV_J2K_WAVELET_9_7, 48, 3, true, true},
    {"astronaut_96x80.ppm", OV_J2K_WAVELET_9_7, 48, 1, false, true},
    {"astronaut_96x80.ppm", OV_J2K_WAVELET_5_3, 33, 3, false, false},
    {"astronaut_96x80.ppm", OV_J2K_WAVELET_9_7, 64, 3, true, false},
};

// A ratio or size for a tiled image is the image's: the codestream never above it and
// within 1% under it, whatever the tiles' sizes, the components, the wavelet, the layers,
// the path and the output. A slope found for one tile once served the others, and the
// image came out far above or below what was asked. (Three layers of small tiles need
// half a kilobyte of headers and empty packets: their targets are higher.)
TEST(RateInterface, TiledSizeTargetsLandJustUnder) {
    for (const TiledCase& k : kTiledCases)
        for (double ratio : {k.layers > 1 ? 10.0 : 30.0, k.layers > 1 ? 5.0 : 12.0})
            for (bool by_size : {false, true}) {
                const Planes& img = photo(k.photo);
                const double asked = std::floor(double(raw_bytes(img)) / ratio);
                Encoder e(img);
                set_tiled(e, k);
                if (by_size) e.call(ov_j2k_set_output_j2k_filesize(e.h, uint32_t(asked)));
                else e.call(ov_j2k_set_output_j2k_ratio(e.h, float(ratio)));
                const Bytes b = encode_tiled(e, k);
                const double want = by_size ? asked : double(raw_bytes(img)) / ratio;
                std::printf("  %s, %s %.0f: %zu bytes of %.1f (%+.2f%%)\n", label(k).c_str(), by_size ? "size" : "ratio",
                            by_size ? asked : ratio, b.size(), want, 100 * (double(b.size()) - want) / want);
                EXPECT_LE(double(b.size()), want) << label(k) << " " << ratio;
                EXPECT_GE(double(b.size()), 0.99 * want) << label(k) << " " << ratio;
                EXPECT_EQ(ours(b, img, 0, uint32_t(k.layers)).size(), img.size()) << label(k);
            }
}

// The PSNR of decoded planes with each channel's range in the image as its peak, as the
// encoder takes a PSNR target.
double range_psnr(const Planes& got, const Planes& img) {
    double peaks = 0, se = 0;
    for (size_t c = 0; c < img.size() && c < got.size(); ++c) {
        const auto [lo, hi] = std::minmax_element(img[c].v.begin(), img[c].v.end());
        peaks += double(*hi - *lo) * double(*hi - *lo) * double(img[c].v.size());
        for (size_t i = 0; i < img[c].v.size() && i < got[c].v.size(); ++i) {
            const double d = double(got[c].v[i] - img[c].v[i]);
            se += d * d;
        }
    }
    return se > 0 ? 10 * std::log10(peaks / se) : 99.0;
}

// A PSNR for a tiled image is the image's: the tiles share its squared error, so the
// decoded image meets the target (through our decoder, and a reference decoder within its
// rounding) without the bytes of every tile meeting it on its own: not more than 0.5 dB
// over, the peaks taken as the encoder takes them. The estimate reported is the image's.
TEST(RateInterface, TiledPsnrTargetsMetWithoutWaste) {
    const TiledCase cases[] = {
        {"camera_128x96.pgm", OV_J2K_WAVELET_9_7, 32, 1, false, false},
        {"camera_128x96.pgm", OV_J2K_WAVELET_9_7, 48, 3, true, false},
        {"astronaut_96x80.ppm", OV_J2K_WAVELET_9_7, 37, 1, false, true},
        {"astronaut_96x80.ppm", OV_J2K_WAVELET_9_7, 64, 3, false, false},
    };
    for (const TiledCase& k : cases)
        for (float db : {30.0f, 36.0f}) {
            const Planes& img = photo(k.photo);
            Encoder e(img);
            set_tiled(e, k);
            e.call(ov_j2k_set_output_j2k_psnr(e.h, db));
            const Bytes b = encode_tiled(e, k);
            ASSERT_FALSE(b.empty()) << label(k);
            const Planes mine = ours(b, img, 0, uint32_t(k.layers));
            const double q = psnr(mine, img), by_range = range_psnr(mine, img);
            const float est = e.estimate(-1);
            std::printf("  %s, %.0f dB: %zu bytes, decoded %.2f dB (%.2f dB with the ranges as peaks), estimate %.2f dB\n",
                        label(k).c_str(), db, b.size(), q, by_range, est);
            EXPECT_GE(q, db) << label(k);
            EXPECT_GE(by_range, db) << label(k);
            EXPECT_LE(by_range, db + 0.5) << label(k);
            EXPECT_GE(est, db) << label(k);
            const Planes* p = theirs(b, "tiled_psnr");
            if (p) {
                EXPECT_GE(psnr(*p, img), db - 0.05) << label(k);
            }
        }
}

// A slope the caller gives serves every tile as it is: the ratio asked beside it changes
// nothing, and the slope reported is the one given.
TEST(RateInterface, GivenSlopeServesEveryTile) {
    const Planes& img = photo("astronaut_96x80.ppm");
    Bytes first;
    for (float ratio : {10.0f, 40.0f}) {
        Encoder e(img);
        e.call(ov_j2k_set_output_j2k_xform(e.h, OV_J2K_WAVELET_9_7, -1));
        e.call(ov_j2k_set_output_j2k_tile_size(e.h, 40, 40));
        e.call(ov_j2k_set_output_j2k_layer_rd_slope(e.h, 0, 0.02f));
        e.call(ov_j2k_set_output_j2k_ratio(e.h, ratio));
        const Bytes b = e.encode();
        float slope = 0;
        e.call(ov_j2k_get_output_j2k_layer_rd_slope(e.h, 0, &slope));
        EXPECT_EQ(slope, 0.02f);
        if (first.empty()) first = b;
        else EXPECT_TRUE(b == first) << "ratio " << ratio;
    }
}

}  // namespace
