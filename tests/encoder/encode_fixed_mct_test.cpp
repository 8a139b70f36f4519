// Encoding with the wavelet transform across components and with the 16-bit fixed-point 9/7
// arithmetic, through the public interface. No peer decodes the transform across components,
// so those codestreams go to our decoder and to the test's own model of the transform:
// lossless round trips over collection sizes, component counts and levels (a short last
// collection among them), the segments that signal the transform, and decodes at a coarser
// component resolution against the model's low-pass bands. Fixed-point codestreams of
// photographs go to our decoder and to both reference decoders, held against our
// floating-point encode at the same settings.
#include <algorithm>
#include <cmath>
#include <functional>

#include "decoder/interop_util.h"
#include "decoder/j2k_stream_util.h"
#include "transform/mct_model.h"

namespace {

using namespace interop;
using mctmodel::Layout;

struct Settings {
    int wavelet = OV_J2K_WAVELET_5_3;
    int levels = -1;  // spatial decomposition levels
    bool mct = false;
    int mct_levels = -1, group = -1;
    bool fixed = false;    // the fixed-point arithmetic option
    float ratio = 0;       // 0: every coding pass
    float psnr = 0;        // a PSNR target in dB instead of the ratio
    uint64_t tw = 0, th = 0;
    int ct = -1;           // colour transform option
    int threads = 0;
    bool roi = false;      // an ellipse of interest in the middle
};

// Samples of every plane one after the other.
Bytes planar_bytes(const Planes& src) {
    Bytes b;
    for (const Plane& p : src) {
        const Bytes one = plane_bytes(p);
        b.insert(b.end(), one.begin(), one.end());
    }
    return b;
}

OvJ2kStatus encode(const Planes& src, const Settings& s, Bytes* out) {
    CodecHandle* h = nullptr;
    if (ov_j2k_create(&h) != OV_J2K_OK) return OV_J2K_ERR_GENERAL;
    OvJ2kStatus st = OV_J2K_OK;
    auto call = [&](OvJ2kStatus r) {
        if (st == OV_J2K_OK) st = r;
    };
    const Bytes in = planar_bytes(src);
    const uint32_t n = uint32_t(src.size());
    const int32_t bits = int32_t(n) * src[0].depth * (src[0].sgn ? -1 : 1);
    call(ov_j2k_set_input_image_raw(h, in.data(), src[0].h, src[0].w, n, bits, 0));
    if (s.fixed) call(ov_j2k_set_internal_option(h, OV_J2K_OPTION_FIXED_POINT, OV_J2K_ARITH_FIXED16));
    if (s.threads) call(ov_j2k_set_internal_option(h, OV_J2K_OPTION_THREADS, s.threads));
    call(ov_j2k_set_output_j2k_xform(h, s.wavelet, s.levels));
    if (s.psnr > 0) call(ov_j2k_set_output_j2k_psnr(h, s.psnr));
    else call(ov_j2k_set_output_j2k_ratio(h, s.ratio));
    if (s.tw) call(ov_j2k_set_output_j2k_tile_size(h, s.tw, s.th));
    if (s.ct >= 0) call(ov_j2k_set_output_j2k_color_xform(h, s.ct));
    if (s.mct) call(ov_j2k_set_output_j2k_wavelet_mct(h, 1, s.mct_levels, s.group));
    if (s.roi) call(ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_ELLIPSE, 20, 15, 40, 30));
    return finish_j2k_encode(h, st, out);
}

int32_t largest_difference(const Planes& a, const Planes& b) {
    int32_t worst = 0;
    for (size_t c = 0; c < a.size() && c < b.size(); ++c)
        for (size_t i = 0; i < a[c].v.size() && i < b[c].v.size(); ++i) worst = std::max(worst, std::abs(a[c].v[i] - b[c].v[i]));
    return worst;
}

Planes decode_planes(const Bytes& b, const Planes& like, int arithmetic = OV_J2K_ARITH_DEFAULT) {
    Controls ctl;
    ctl.arithmetic = arithmetic;
    const Decoded d = decode(b, ctl);
    EXPECT_TRUE(d.ok()) << d.input_status << "/" << d.status;
    Planes got;
    EXPECT_TRUE(split_planes(d, like, &got));
    return got;
}

// Writes `b` under `name` and hands each installed reference decoder's decode of it to `check`
// (null when the decoder refused it) with the decoder's short name.
template <class Check>
void peer_decodes(const std::string& name, const Bytes& b, Check&& check) {
    const std::string path = work_dir() + name + ".j2k";
    write_file(path, b);
    const Stream stream{true, path, b};
    for (Tool t : {Tool::kOpj, Tool::kGrk}) {
        if (!have_tool(decompressor(t))) continue;
        SCOPED_TRACE(decompressor(t));
        check(reference_decode(t, stream, t == Tool::kGrk ? "-H 1" : ""), std::string(t == Tool::kOpj ? "opj" : "grk"));
    }
}

// ---- The transform across components ----

// The collections of the main header's MCC segment, read by its layout: Lmcc, five bytes, the
// collection count, then per collection its type, input and output index lists (count with
// bit 15 for 16-bit indices), its level count, a zero, its wavelet and four bytes.
struct Collections {
    bool ok = false;
    uint32_t rsiz = 0, cod_mct = 0, cbd_count = 0, cbd_depth = 0;
    std::vector<std::vector<uint32_t>> members;
    std::vector<uint32_t> levels, wavelets;
};

Collections read_collections(const Bytes& b) {
    using j2ktest::be16;
    Collections c;
    const j2ktest::Walk w = j2ktest::walk(b);
    c.rsiz = be16(b, 6);
    bool mcc = false;
    for (const j2ktest::Segment& s : w.main) {
        if (s.marker == 0xFF52) c.cod_mct = b[s.pos + 8];
        if (s.marker == 0xFF78) {
            c.cbd_count = be16(b, s.pos + 4);
            c.cbd_depth = b[s.pos + 6];
        }
        if (s.marker != 0xFF75) continue;
        mcc = true;
        size_t at = s.pos + 9;
        const uint32_t q = be16(b, at);
        at += 2;
        for (uint32_t i = 0; i < q && at < s.pos + 2 + s.length; ++i) {
            if (b[at++] != 3) return c;
            std::vector<uint32_t> lists[2];
            for (auto& list : lists) {
                const uint32_t word = be16(b, at);
                const bool wide = word & 0x8000;
                at += 2;
                for (uint32_t j = 0; j < (word & 0x7FFF); ++j) {
                    list.push_back(wide ? be16(b, at) : b[at]);
                    at += wide ? 2 : 1;
                }
            }
            if (lists[0] != lists[1]) return c;
            c.members.push_back(lists[0]);
            c.levels.push_back(b[at]);
            c.wavelets.push_back(b[at + 2]);
            at += 7;
        }
        if (at != s.pos + 2 + s.length) return c;
    }
    c.ok = mcc;
    return c;
}

// What a decode at component resolution m (0: not set) gives of the source bands: the model's
// low-pass signal of level min(m - 1, T) of each collection on the DC-shifted samples, clamped
// to 8 bits; the whole bands without m.
Planes expected_low_pass(const Planes& src, const Layout& lay, uint32_t m) {
    const uint32_t s = m ? m - 1 : 0;
    Planes out;
    std::vector<uint32_t> comps;
    for (uint32_t i = 0; i < lay.count(); ++i) {
        const uint32_t keep = mctmodel::low_count(lay.size(i), std::min<uint32_t>(s, lay.levels[i]));
        for (uint32_t k = 0; k < keep; ++k) comps.push_back(lay.first(i) + k);
    }
    for (uint32_t c : comps) out.push_back(src[c]);
    const uint32_t w = src[0].w, h = src[0].h;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            std::vector<int64_t> low_of(lay.N);
            for (uint32_t i = 0; i < lay.count(); ++i) {
                std::vector<int64_t> v(lay.size(i));
                for (uint32_t k = 0; k < v.size(); ++k) v[k] = src[lay.first(i) + k].at(x, y) - 128;
                const std::vector<int64_t> low = mctmodel::low_pass(v, std::min<uint32_t>(s, lay.levels[i]));
                for (uint32_t k = 0; k < low.size(); ++k) low_of[lay.first(i) + k] = low[k];
            }
            for (size_t j = 0; j < comps.size(); ++j)
                out[j].v[size_t(y) * w + x] = int32_t(std::clamp<int64_t>(low_of[comps[j]] + 128, 0, 255));
        }
    return out;
}

struct MctCase {
    const char* name;
    uint32_t N;
    int group;                     // -1: every component in one collection
    int levels;                    // -1: derived
    std::vector<uint8_t> want;     // the level count each collection must get
    Settings extra;
};
void PrintTo(const MctCase& c, std::ostream* os) { *os << c.name; }

Settings tiled(uint64_t tw, uint64_t th, int levels) {
    Settings s;
    s.tw = tw, s.th = th, s.levels = levels;
    return s;
}
Settings threaded(int n) {
    Settings s;
    s.threads = n;
    return s;
}

const MctCase kMct[] = {
    {"one_collection_of_8", 8, 8, 1, {1}, {}},
    {"10_in_4_4_2", 10, 4, 2, {2, 2, 1}, {}},
    {"12_in_8_4", 12, 8, 3, {3, 2}, {}},
    {"7_all_odd", 7, -1, 3, {3}, {}},
    {"9_in_4_levels_32", 9, 4, 32, {2, 2, 0}, {}},
    {"13_in_5_derived", 13, 5, -1, {1, 1, 1}, {}},
    {"6_in_1", 6, 1, 2, {0, 0, 0, 0, 0, 0}, {}},
    {"5_no_levels", 5, 5, 0, {0}, {}},
    {"2_components", 2, -1, 1, {1}, {}},
    {"11_in_3_tiles", 11, 3, 2, {2, 2, 2, 1}, tiled(40, 32, 2)},
    {"16_in_6_threads", 16, 6, 3, {3, 3, 2}, threaded(3)},
};

Settings settings_of(const MctCase& k) {
    Settings s = k.extra;
    s.mct = true;
    s.mct_levels = k.levels;
    s.group = k.group;
    return s;
}

class EncodeMct : public ::testing::TestWithParam<MctCase> {};

// The 5/3 kernel along the components, every pass coded: our decoder gives back every band
// exactly; the main header says so (capabilities, COD, CBD, MCC with the collections and their
// level counts, bounded by the levels a collection can take); the collection getter counts them;
// and decodes at coarser component resolutions give the model's low-pass bands.
TEST_P(EncodeMct, LosslessRoundTripAndCoarserComponentResolutions) {
    const MctCase& k = GetParam();
    const Planes src = mctmodel::photo_bands(k.N);
    Bytes b;
    ASSERT_EQ(encode(src, settings_of(k), &b), OV_J2K_OK);
    EXPECT_TRUE(decodes_to(b, {}, src, 0)) << "whole decode";

    const Collections c = read_collections(b);
    ASSERT_TRUE(c.ok) << "no readable collection segment";
    EXPECT_EQ(c.rsiz, uint32_t(OV_J2K_RSIZ_PART2_MCT));
    EXPECT_EQ(c.cod_mct, 4u);
    EXPECT_EQ(c.cbd_count, 0x8000u + k.N);
    EXPECT_EQ(c.cbd_depth, 7u);
    const uint32_t G = k.group < 0 ? k.N : uint32_t(k.group);
    const Layout lay{k.N, G, k.want};
    ASSERT_EQ(c.members.size(), lay.count());
    for (uint32_t i = 0; i < lay.count(); ++i) {
        std::vector<uint32_t> want(lay.size(i));
        for (uint32_t j = 0; j < want.size(); ++j) want[j] = lay.first(i) + j;
        EXPECT_EQ(c.members[i], want) << "collection " << i;
        if (k.levels >= 0) {
            EXPECT_EQ(c.levels[i], uint32_t(k.levels)) << "collection " << i;
        }
        EXPECT_EQ(c.wavelets[i], uint32_t(OV_J2K_WAVELET_5_3));
    }
    // Levels beyond those that still split a collection change nothing: the model's low-pass
    // signal only needs the count the transform takes.
    Layout took = lay;
    for (uint32_t i = 0; i < lay.count(); ++i) {
        uint32_t t = 0;
        while (t < c.levels[i] && mctmodel::low_count(lay.size(i), t) > 1) ++t;
        EXPECT_EQ(t, k.want[i]) << "collection " << i << " of " << lay.size(i) << " with " << c.levels[i] << " levels";
        took.levels[i] = uint8_t(t);
    }

    {
        CodecHandle* h = nullptr;
        ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_input_image(h, b.data(), b.size()), OV_J2K_OK);
        uint32_t n = 0;
        EXPECT_EQ(ov_j2k_get_input_j2k_mct_num_collections(h, 0, &n), OV_J2K_OK);
        EXPECT_EQ(n, lay.count());
        ov_j2k_destroy(h);
    }

    for (uint32_t m : {2u, 3u, 4u, 33u}) {
        Controls ctl;
        ctl.mct_level = int(m);
        EXPECT_TRUE(decodes_to(b, ctl, expected_low_pass(src, took, m), 0)) << "component resolution " << m;
    }
}

INSTANTIATE_TEST_SUITE_P(Collections, EncodeMct, ::testing::ValuesIn(kMct),
                         [](const ::testing::TestParamInfo<MctCase>& i) { return std::string(i.param.name); });

// The reference decoders take no transform across components (they refuse the MCT byte 4 of
// COD and the one-depth form of CBD), but the spatial coding of each component is theirs to
// check: with the CBD and MCC segments taken out, Rsiz and the MCT byte set to 0, they decode
// the transformed components, which must be the model's forward transform of the bands,
// offset by 128 and clamped to 8 bits, sample for sample.
TEST(EncodeMctPeers, TransformedComponentsAsTheModelHasThem) {
    for (const MctCase& k : {kMct[1], kMct[2], kMct[9]}) {
        SCOPED_TRACE(k.name);
        const Planes src = mctmodel::photo_bands(k.N);
        Bytes b;
        ASSERT_EQ(encode(src, settings_of(k), &b), OV_J2K_OK);
        const Layout lay{k.N, k.group < 0 ? k.N : uint32_t(k.group), k.want};
        Planes want = src;
        for (uint32_t y = 0; y < src[0].h; ++y)
            for (uint32_t x = 0; x < src[0].w; ++x)
                for (uint32_t i = 0; i < lay.count(); ++i) {
                    std::vector<int64_t> v(lay.size(i));
                    for (uint32_t j = 0; j < v.size(); ++j) v[j] = src[lay.first(i) + j].at(x, y) - 128;
                    const std::vector<int64_t> t = mctmodel::forward(v, lay.levels[i]);
                    for (uint32_t j = 0; j < t.size(); ++j)
                        want[lay.first(i) + j].v[size_t(y) * src[0].w + x] = int32_t(std::clamp<int64_t>(t[j] + 128, 0, 255));
                }
        Bytes plain;
        const j2ktest::Walk w = j2ktest::walk(b);
        size_t from = 0;
        for (const j2ktest::Segment& seg : w.main) {
            if (seg.marker != 0xFF75 && seg.marker != 0xFF78) continue;
            plain.insert(plain.end(), b.begin() + long(from), b.begin() + long(seg.pos));
            from = seg.pos + 2 + seg.length;
        }
        plain.insert(plain.end(), b.begin() + long(from), b.end());
        plain[6] = plain[7] = 0;
        for (const j2ktest::Segment& seg : j2ktest::walk(plain).main)
            if (seg.marker == 0xFF52) plain[seg.pos + 8] = 0;
        peer_decodes("mct_plain_" + std::string(k.name), plain, [&](const Planes* p, const std::string&) {
            ASSERT_NE(p, nullptr) << "the reference decoder refused the codestream";
            EXPECT_TRUE(planes_near(*p, want, 0));
        });
    }
}

// Samples of 12 and 16 bits over the whole range (noise, edges, both extremes): the high-pass
// components need bits the samples do not have, and the round trip stays exact.
TEST(EncodeMctRange, DeepNoisyComponentsStayLossless) {
    for (auto [depth, sgn] : {std::pair{12, false}, std::pair{16, false}, std::pair{12, true}}) {
        SCOPED_TRACE(std::to_string(depth) + (sgn ? " signed" : ""));
        const Planes src = make_planes(raw_image(37, 29, 9, depth, sgn));
        Settings s;
        s.mct = true;
        s.mct_levels = 3;
        s.group = 4;
        Bytes b;
        ASSERT_EQ(encode(src, s, &b), OV_J2K_OK);
        EXPECT_TRUE(decodes_to(b, {}, src, 0));
    }
}

// The 9/7 kernel along the components with every pass: near the bands, and the fixed-point
// option changes nothing (it is off for this transform, on both sides).
TEST(EncodeMct97, NearTheBandsAndFixedPointOff) {
    const Planes src = mctmodel::photo_bands(10);
    Settings s;
    s.wavelet = OV_J2K_WAVELET_9_7;
    s.mct = true;
    s.mct_levels = 2;
    s.group = 4;
    Bytes floating, fixed;
    ASSERT_EQ(encode(src, s, &floating), OV_J2K_OK);
    s.fixed = true;
    ASSERT_EQ(encode(src, s, &fixed), OV_J2K_OK);
    EXPECT_TRUE(floating == fixed) << "the fixed-point option changed the codestream";
    const Collections c = read_collections(floating);
    ASSERT_TRUE(c.ok);
    for (uint32_t w : c.wavelets) EXPECT_EQ(w, uint32_t(OV_J2K_WAVELET_9_7));
    for (int arithmetic : {OV_J2K_ARITH_DEFAULT, OV_J2K_ARITH_FIXED16}) {
        const Planes got = decode_planes(floating, src, arithmetic);
        const double q = planes_psnr(got, src, 8);
        RecordProperty(arithmetic == OV_J2K_ARITH_DEFAULT ? "psnr_x1000" : "psnr_fixed_option_x1000", int(q * 1000));
        EXPECT_GE(q, 45.0) << arithmetic;
        EXPECT_LE(largest_difference(got, src), 6) << arithmetic;
    }
}

// PSNR targets through the transform along the components, both kernels: the layer is checked
// on the decoded tile, the components rebuilt from the transformed ones, so the decoded bands
// meet the target (against each band's range, as the rate control measures it) and do not
// overshoot it by much more than a pass.
TEST(EncodeMctPsnr, DecodedBandsMeetTheTarget) {
    const Planes src = mctmodel::photo_bands(10);
    struct Case {
        int wavelet;
        float db;
    };
    for (const Case k : {Case{OV_J2K_WAVELET_9_7, 32}, Case{OV_J2K_WAVELET_9_7, 42}, Case{OV_J2K_WAVELET_5_3, 36}}) {
        SCOPED_TRACE(std::to_string(k.wavelet) + " at " + std::to_string(k.db) + " dB");
        Settings s;
        s.wavelet = k.wavelet;
        s.mct = true;
        s.mct_levels = 2;
        s.group = 4;
        s.psnr = k.db;
        Bytes b;
        ASSERT_EQ(encode(src, s, &b), OV_J2K_OK);
        const Planes got = decode_planes(b, src);
        ASSERT_EQ(got.size(), src.size());
        double se = 0, allowed = 0;
        for (size_t c = 0; c < src.size(); ++c) {
            const auto [lo, hi] = std::minmax_element(src[c].v.begin(), src[c].v.end());
            allowed += double(*hi - *lo) * double(*hi - *lo) * double(src[c].v.size());
            for (size_t i = 0; i < src[c].v.size(); ++i) se += double(got[c].v[i] - src[c].v[i]) * (got[c].v[i] - src[c].v[i]);
        }
        const double q = 10 * std::log10(allowed / se);
        RecordProperty("psnr_x1000_" + std::to_string(k.wavelet) + "_" + std::to_string(int(k.db)), int(q * 1000));
        RecordProperty("bytes_" + std::to_string(k.wavelet) + "_" + std::to_string(int(k.db)), int(b.size()));
        EXPECT_GE(q, double(k.db));
        EXPECT_LE(q, double(k.db) + 1.0);
    }
}

// What the transform cannot take is refused with status 2 before anything is written:
// components of another subsampling (the transform walks one extent) or another kernel (the
// planes would be read as the other sample type). The colour transform, asked for as well,
// gives way to it: the codestream signals one transform, and the round trip stays exact.
TEST(EncodeMctRefused, SubsamplingAndKernels) {
    const Planes src = mctmodel::photo_bands(6);
    const Bytes in = planar_bytes(src);
    const uint32_t w = src[0].w, ht = src[0].h;
    auto run = [&](const std::function<void(CodecHandle*)>& more, Bytes* out) {
        CodecHandle* h = nullptr;
        EXPECT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        EXPECT_EQ(ov_j2k_set_input_image_raw(h, in.data(), ht, w, 6, 48, 0), OV_J2K_OK);
        EXPECT_EQ(ov_j2k_set_output_j2k_xform(h, OV_J2K_WAVELET_5_3, 2), OV_J2K_OK);
        EXPECT_EQ(ov_j2k_set_output_j2k_ratio(h, 0.0f), OV_J2K_OK);
        EXPECT_EQ(ov_j2k_set_output_j2k_wavelet_mct(h, 1, 2, 4), OV_J2K_OK);
        more(h);
        EXPECT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
        unsigned char* buf = nullptr;
        size_t len = 0;
        const OvJ2kStatus st = ov_j2k_get_output_image(h, &buf, &len);
        if (out && buf) out->assign(buf, buf + len);
        if (buf) ov_j2k_free(h, buf);
        ov_j2k_destroy(h);
        return st;
    };
    EXPECT_EQ(run([](CodecHandle* h) { ov_j2k_set_output_j2k_xform_ex(h, -1, 4, OV_J2K_WAVELET_9_7, 2); }, nullptr),
              OV_J2K_ERR_UNSUPPORTED_FEATURE)
        << "one component with the 9/7 kernel";
    EXPECT_EQ(run([](CodecHandle* h) { ov_j2k_set_output_j2k_xform_ex(h, 0, 0, OV_J2K_WAVELET_9_7, 2); }, nullptr),
              OV_J2K_ERR_UNSUPPORTED_FEATURE)
        << "component 0 of tile 0 with the 9/7 kernel";
    {
        CodecHandle* h = nullptr;
        ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_input_raw_information(h, ht, w, 6, 48, 0), OV_J2K_OK);
        for (uint32_t c = 0; c < 6; ++c) {
            const uint32_t f = c == 5 ? 2 : 1;
            ASSERT_EQ(ov_j2k_set_input_raw_channel_subsampling(h, c, f, f), OV_J2K_OK);
            Bytes plane;
            for (uint32_t y = 0; y < ht; y += f)
                for (uint32_t x = 0; x < w; x += f) plane.push_back(uint8_t(src[c].at(x, y)));
            ASSERT_EQ(ov_j2k_set_input_image_raw_channel(h, c, plane.data(), plane.size()), OV_J2K_OK);
        }
        ASSERT_EQ(ov_j2k_set_output_j2k_wavelet_mct(h, 1, 2, 4), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
        unsigned char* buf = nullptr;
        size_t len = 0;
        EXPECT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_ERR_UNSUPPORTED_FEATURE) << "one component subsampled";
        if (buf) ov_j2k_free(h, buf);
        ov_j2k_destroy(h);
    }
    Bytes b;
    ASSERT_EQ(run([](CodecHandle* h) { ov_j2k_set_output_j2k_color_xform(h, 1); }, &b), OV_J2K_OK);
    EXPECT_TRUE(decodes_to(b, {}, src, 0)) << "with the colour transform asked for";
}

// ---- Fixed-point 9/7 ----

Planes photo(const char* name) {
    Planes p;
    EXPECT_TRUE(read_pnm(read_file(std::string(OVJ2K_TEST_DATA) + "/photo/" + name), &p)) << name;
    return p;
}

// The photograph at 12 bits: each sample times 16 plus its top four bits.
Planes deeper(Planes p) {
    for (Plane& q : p) {
        q.depth = 12;
        for (int32_t& v : q.v) v = v << 4 | v >> 4;
    }
    return p;
}

struct FixedCase {
    const char* name;
    const char* photo;
    bool deep;           // the photograph at 12 bits
    Settings settings;   // 9/7; the fixed-point option is added
    double psnr_loss;    // largest PSNR loss of the fixed-point encode against the float one, dB
    int32_t largest;     // largest sample difference between the two decodes, in 8-bit steps
    double decode_loss;  // the same PSNR loss when our decoder works in fixed point too
};
void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.name; }

Settings lossy(float ratio, int levels = -1, uint64_t tile = 0, int ct = -1, bool roi = false) {
    Settings s;
    s.roi = roi;
    s.wavelet = OV_J2K_WAVELET_9_7;
    s.ratio = ratio;
    s.levels = levels;
    s.tw = s.th = tile;
    s.ct = ct;
    return s;
}

Settings psnr_target(float db) {
    Settings s = lossy(0);
    s.psnr = db;
    return s;
}

const FixedCase kFixed[] = {
    {"astronaut_every_pass", "astronaut_96x80.ppm", false, lossy(0), 0.3, 6, 0.5},
    {"astronaut_ratio_8", "astronaut_96x80.ppm", false, lossy(8), 0.3, 12, 0.5},
    {"astronaut_tiles_5_levels", "astronaut_96x80.ppm", false, lossy(0, 5, 40), 0.3, 6, 0.5},
    {"astronaut_no_colour_transform", "astronaut_96x80.ppm", false, lossy(0, -1, 0, 0), 0.3, 6, 0.5},
    {"astronaut_region_of_interest_ratio_10", "astronaut_96x80.ppm", false, lossy(10, -1, 0, -1, true), 0.3, 12, 0.5},
    {"camera_every_pass", "camera_128x96.pgm", false, lossy(0), 0.3, 6, 0.5},
    {"camera_ratio_5", "camera_128x96.pgm", false, lossy(5), 0.3, 12, 0.5},
    {"camera_12_bits_ratio_10", "camera_128x96.pgm", true, lossy(10), 0.3, 12, 0.5},
    // Twelve bits leave the 16-bit samples one bit below the sample's last: with every pass the
    // arithmetic, not the quantiser, sets the error (about one 8-bit step at most).
    {"camera_psnr_40", "camera_128x96.pgm", false, psnr_target(40), 0.5, 12, 0.6},
    {"camera_12_bits_psnr_40", "camera_128x96.pgm", true, psnr_target(40), 0.3, 12, 0.5},
    {"astronaut_12_bits_psnr_45", "astronaut_96x80.ppm", true, psnr_target(45), 0.3, 12, 0.5},
    {"astronaut_12_bits_every_pass", "astronaut_96x80.ppm", true, lossy(0), 9.0, 2, 14.0},
};

class EncodeFixed : public ::testing::TestWithParam<FixedCase> {};

// Our fixed-point encode of a photograph against our floating-point encode at the same
// settings: its PSNR at most `psnr_loss` below, no sample of the two decodes further apart than
// `largest`; both reference decoders decode it like ours (within 1), and our decoder's own
// fixed-point arithmetic stays within the same bounds.
TEST_P(EncodeFixed, NearTheFloatEncodeInEveryDecoder) {
    const FixedCase& k = GetParam();
    const Planes src = k.deep ? deeper(photo(k.photo)) : photo(k.photo);
    const int depth = src[0].depth;
    const int32_t scale = depth > 8 ? 1 << (depth - 8) : 1;
    Settings s = k.settings;
    Bytes floating, fixed;
    ASSERT_EQ(encode(src, s, &floating), OV_J2K_OK);
    s.fixed = true;
    ASSERT_EQ(encode(src, s, &fixed), OV_J2K_OK);
    ASSERT_FALSE(fixed.empty());
    EXPECT_FALSE(floating == fixed) << "the fixed-point option took no part";
    {
        Settings t = s;
        t.threads = 3;
        Bytes threaded;
        ASSERT_EQ(encode(src, t, &threaded), OV_J2K_OK);
        EXPECT_TRUE(threaded == fixed) << "worker threads changed the fixed-point codestream";
    }

    const Planes f = decode_planes(floating, src), x = decode_planes(fixed, src);
    const double pf = planes_psnr(f, src, depth), px = planes_psnr(x, src, depth);
    const int32_t apart = largest_difference(f, x);
    RecordProperty("psnr_float_x1000", int(pf * 1000));
    RecordProperty("psnr_fixed_x1000", int(px * 1000));
    RecordProperty("largest_difference", apart);
    RecordProperty("bytes_float", int(floating.size()));
    RecordProperty("bytes_fixed", int(fixed.size()));
    EXPECT_GE(px, pf - k.psnr_loss) << "float " << pf << " dB, fixed " << px << " dB";
    EXPECT_LE(apart, k.largest * scale) << "float " << pf << " dB, fixed " << px << " dB";
    // At a ratio both meet the same byte target. At a PSNR target (measured against the sample
    // range) both layers are checked on their decoded tiles, each in its own arithmetic: the
    // fixed-point one meets the target as decoded, within half a dB of the floating-point one,
    // at nearly its bytes.
    if (s.ratio > 0) {
        EXPECT_NEAR(double(fixed.size()), double(floating.size()), 0.05 * double(floating.size()));
    } else if (s.psnr > 0) {
        EXPECT_GE(px, double(s.psnr)) << "fixed " << px << " dB";
        EXPECT_NEAR(px, pf, 0.5) << "float " << pf << " dB, fixed " << px << " dB";
        EXPECT_NEAR(double(fixed.size()), double(floating.size()), 0.05 * double(floating.size()));
    }

    const Planes xx = decode_planes(fixed, src, OV_J2K_ARITH_FIXED16);
    const double pxx = planes_psnr(xx, src, depth);
    RecordProperty("psnr_fixed_decoded_fixed_x1000", int(pxx * 1000));
    EXPECT_GE(pxx, pf - k.decode_loss) << "decoded in fixed point: " << pxx << " dB";

    peer_decodes("fixed_" + std::string(k.name), fixed, [&](const Planes* p, const std::string& tool) {
        ASSERT_NE(p, nullptr) << "the reference decoder refused the codestream";
        EXPECT_TRUE(planes_near(*p, x, 1));
        RecordProperty("psnr_" + tool + "_x1000", int(planes_psnr(*p, src, depth) * 1000));
        RecordProperty("largest_from_float_" + tool, largest_difference(*p, f));
        EXPECT_LE(largest_difference(*p, f), k.largest * scale);
    });
}

INSTANTIATE_TEST_SUITE_P(Photos, EncodeFixed, ::testing::ValuesIn(kFixed),
                         [](const ::testing::TestParamInfo<FixedCase>& i) { return std::string(i.param.name); });

// Signed samples and the shallowest ones take their own shift into the 13 bits of range; the
// decode stays within 1 dB of the float encode's, or at 60 dB or more (synthetic pictures:
// edges and noise over the range).
TEST(EncodeFixedRange, SignedAndShallowSamples) {
    for (auto [depth, sgn] : {std::pair{8, true}, std::pair{12, true}, std::pair{1, false}, std::pair{4, false}}) {
        SCOPED_TRACE(std::to_string(depth) + (sgn ? " signed" : ""));
        const Planes src = make_planes(raw_image(45, 31, 3, depth, sgn));
        Settings s = lossy(0);
        Bytes floating, fixed;
        ASSERT_EQ(encode(src, s, &floating), OV_J2K_OK);
        s.fixed = true;
        ASSERT_EQ(encode(src, s, &fixed), OV_J2K_OK);
        const Planes f = decode_planes(floating, src), x = decode_planes(fixed, src);
        const double pf = planes_psnr(f, src, depth), px = planes_psnr(x, src, depth);
        RecordProperty("psnr_float_fixed_" + std::to_string(depth) + (sgn ? "s" : "u"),
                       std::to_string(pf) + " " + std::to_string(px));
        // Twelve bits meet the arithmetic's floor (as the photograph at 12 bits does).
        EXPECT_GE(px, std::min(pf - 1.0, 60.0)) << "float " << pf << " dB, fixed " << px << " dB";
    }
}

// Fixed point holds 13 bits of range: from 13 bits of precision on the option is off and the
// codestream is the float encode's, byte for byte.
TEST(EncodeFixedRange, OffFromThirteenBits) {
    const Planes src = make_planes(raw_image(33, 21, 1, 13, false));
    Settings s = lossy(0);
    Bytes floating, fixed;
    ASSERT_EQ(encode(src, s, &floating), OV_J2K_OK);
    s.fixed = true;
    ASSERT_EQ(encode(src, s, &fixed), OV_J2K_OK);
    EXPECT_TRUE(floating == fixed);
}

// The downsampled output is the float transform's: with the fixed-point option on it gives the
// same samples, and leaves the option at floating point.
TEST(EncodeFixedDownsampled, TakesTheFloatTransform) {
    const Planes src = photo("astronaut_96x80.ppm");
    const Bytes in = planar_bytes(src);
    auto lowest_band = [&](bool fixed, int32_t* arithmetic) {
        CodecHandle* h = nullptr;
        EXPECT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        EXPECT_EQ(ov_j2k_set_input_image_raw(h, in.data(), src[0].h, src[0].w, 3, 24, 0), OV_J2K_OK);
        if (fixed) {
            EXPECT_EQ(ov_j2k_set_internal_option(h, OV_J2K_OPTION_FIXED_POINT, OV_J2K_ARITH_FIXED16), OV_J2K_OK);
        }
        unsigned char* buf = nullptr;
        size_t len = 0;
        uint64_t rows = 0, cols = 0, channels = 0;
        int32_t bits = 0;
        EXPECT_EQ(ov_j2k_get_downsampled_image_raw(h, &buf, &len, &rows, &cols, &channels, &bits, 1, 2), OV_J2K_OK);
        Bytes out;
        if (buf) out.assign(buf, buf + len);
        ov_j2k_free(h, buf);
        EXPECT_EQ(rows, 20u);
        EXPECT_EQ(cols, 24u);
        *arithmetic = h->arithmetic;
        ov_j2k_destroy(h);
        return out;
    };
    int32_t a = -5, b = -5;
    const Bytes floating = lowest_band(false, &a), fixed = lowest_band(true, &b);
    ASSERT_EQ(floating.size(), 20u * 24u * 3u);
    EXPECT_TRUE(floating == fixed);
    EXPECT_EQ(b, OV_J2K_ARITH_FLOAT);
}

}  // namespace
