// Decoding codestreams with the wavelet transform across components. No peer writes that
// transform, so the codestreams are made here: the photograph's bands go through the test's own
// model of the forward transform, a peer encodes the result as signed components, and the main
// header is turned into one of such a codestream (Rsiz 0x8100, the MCT byte 4 in COD, our CBD
// and MCC segments). The decode must give back the bands, and at a coarser component
// resolution the model's low-pass bands; what the peer decodes from the untouched codestream,
// through the model's inverse, is the reference for lossy and reduced decodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytestream.h"
#include "interop_util.h"
#include "mct_markers.h"
#include "test_util.h"
#include "tile_stream.h"
#include "transform/mct_model.h"

namespace {

using namespace interop;
using mctmodel::Layout;

#define REQUIRE_TOOL(tool)                                                   \
    do {                                                                     \
        if (!have_tool(tool)) GTEST_SKIP() << (tool) << " is not installed"; \
    } while (0)

void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
uint32_t get16(const Bytes& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }

// Offset of the first segment `marker` in the main header, or 0.
size_t find_segment(const Bytes& b, uint32_t marker) {
    for (size_t i = 2; i + 4 <= b.size();) {
        const uint32_t m = get16(b, i);
        if (m == marker) return i;
        if (m == 0xFF90) return 0;
        i += 2 + get16(b, i + 2);
    }
    return 0;
}

Bytes written(const std::function<void(ByteStream*)>& w) {
    CodecHandle* h = nullptr;
    EXPECT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    ByteStream s;
    bytestream_init(&h->context, &s);
    w(&s);
    Bytes out(s.data, s.data + bytestream_length(&s));
    bytestream_free_output_buffer(&h->context, &s);
    ov_j2k_destroy(h);
    return out;
}

Bytes cbd_mcc(const Layout& lay, uint8_t wavelet) {
    Bytes b = written([&](ByteStream* s) { write_CBD_marker(s, lay.N, 0x07); });
    const Bytes m = written([&](ByteStream* s) { write_MCC_marker(s, lay.N, lay.levels.data(), lay.G, wavelet); });
    b.insert(b.end(), m.begin(), m.end());
    return b;
}

// The peer's codestream of the transformed bands made into one with the transform: the
// segments `extra` (CBD, MCC, or damaged ones) go in front of the first tile-part.
Bytes with_transform(Bytes b, const Bytes& extra) {
    put16(b, 6, 0x8100);
    const size_t cod = find_segment(b, 0xFF52);
    EXPECT_NE(cod, 0u);
    b[cod + 8] = 4;
    const size_t sot = main_header_end(b);
    b.insert(b.begin() + long(sot), extra.begin(), extra.end());
    return b;
}

struct Made {
    bool ok = false;
    Stream peer;        // the peer's codestream of the transformed bands
    Planes bands;       // the source, 8-bit
    Planes stored;      // the transformed bands as the peer was given them
};

// Bands through the model's forward transform, rounded, then encoded by `tool` as signed
// components just deep enough for them. Components may be subsampled (`sub`, the bands then
// being cut to each component's grid first).
Made make(Tool tool, const Layout& lay, uint8_t wavelet, const std::string& options,
          const std::vector<std::pair<uint32_t, uint32_t>>& sub = {}) {
    Made m;
    m.bands = mctmodel::photo_bands(lay.N);
    const uint32_t w = m.bands[0].w, h = m.bands[0].h;
    m.stored = m.bands;
    int64_t peak = 0;
    for (uint32_t i = 0; i < lay.count(); ++i)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                std::vector<int64_t> vi(lay.size(i));
                std::vector<double> vd(lay.size(i));
                for (uint32_t k = 0; k < vi.size(); ++k)
                    vd[k] = double(vi[k] = m.bands[lay.first(i) + k].at(x, y) - 128);
                const bool rev = wavelet == OV_J2K_WAVELET_5_3;
                const std::vector<int64_t> fi = rev ? mctmodel::forward(vi, lay.levels[i]) : vi;
                const std::vector<double> fd = rev ? vd : mctmodel::forward(vd, lay.levels[i]);
                for (uint32_t k = 0; k < vi.size(); ++k) {
                    const int64_t v = rev ? fi[k] : std::llround(fd[k]);
                    m.stored[lay.first(i) + k].v[size_t(y) * w + x] = int32_t(v);
                    peak = std::max(peak, v < 0 ? -v : v + 1);
                }
            }
    int depth = 9;
    while ((int64_t(1) << (depth - 1)) < peak) ++depth;
    ImageSpec spec{w, h, lay.N, depth, true, Format::kRaw, sub};
    for (uint32_t k = 0; k < lay.N; ++k) {
        Plane& p = m.stored[k];
        p.depth = depth;
        p.sgn = true;
        if (sub.empty()) continue;
        Plane cut = p;
        cut.w = (w + spec.dx(k) - 1) / spec.dx(k);
        cut.h = (h + spec.dy(k) - 1) / spec.dy(k);
        cut.v.assign(size_t(cut.w) * cut.h, 0);
        for (uint32_t y = 0; y < cut.h; ++y)
            for (uint32_t x = 0; x < cut.w; ++x) cut.v[size_t(y) * cut.w + x] = p.at(x * spec.dx(k), y * spec.dy(k));
        p = cut;
    }
    static int serial = 0;
    const std::string base = work_dir() + "mct" + std::to_string(serial++);
    write_raw(base + ".raw", m.stored);
    m.peer.path = base + ".j2k";
    const std::string no_rct = tool == Tool::kOpj ? " -mct 0" : " -Y 0";
    m.peer.ok = run_quiet(std::string(compressor(tool)) + " -i " + base + ".raw -o " + m.peer.path + " " + options +
                          no_rct + raw_format(spec));
    if (m.peer.ok) m.peer.bytes = read_file(m.peer.path);
    m.ok = m.peer.ok && m.peer.bytes.size() > 2;
    return m;
}

// What the decode should give from the peer's own decode `z` of the untouched codestream: the
// model's inverse down to level m - 1 (all levels for m = 0), 128 added, clamped; at a coarser
// component resolution only the low-pass components of each collection, in order.
Planes expected(const Layout& lay, uint8_t wavelet, const Planes& z, uint32_t m) {
    const uint32_t s = m ? m - 1 : 0;
    Planes out;
    std::vector<uint32_t> comps;
    for (uint32_t i = 0; i < lay.count(); ++i) {
        const uint32_t keep = s ? mctmodel::low_count(lay.size(i), std::min<uint32_t>(s, lay.levels[i])) : lay.size(i);
        for (uint32_t k = 0; k < keep; ++k) comps.push_back(lay.first(i) + k);
    }
    for (uint32_t c : comps) {
        Plane p = z[c];
        p.depth = 8;
        p.sgn = false;
        out.push_back(p);
    }
    const uint32_t w = z[0].w, h = z[0].h;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            std::vector<int32_t> values(lay.N);
            for (uint32_t i = 0; i < lay.count(); ++i) {
                std::vector<int64_t> vi(lay.size(i));
                std::vector<double> vd(lay.size(i));
                for (uint32_t k = 0; k < vi.size(); ++k) vd[k] = double(vi[k] = z[lay.first(i) + k].at(x, y));
                if (wavelet == OV_J2K_WAVELET_5_3) {
                    const std::vector<int64_t> r = mctmodel::inverse(vi, lay.levels[i], s);
                    for (uint32_t k = 0; k < r.size(); ++k) values[lay.first(i) + k] = int32_t(r[k]);
                } else {
                    const std::vector<double> r = mctmodel::inverse(vd, lay.levels[i], s);
                    for (uint32_t k = 0; k < r.size(); ++k) values[lay.first(i) + k] = int32_t(std::floor(r[k] + 0.5));
                }
            }
            for (size_t j = 0; j < comps.size(); ++j)
                out[j].v[size_t(y) * w + x] = std::clamp(values[comps[j]] + 128, 0, 255);
        }
    return out;
}

struct MctCase {
    const char* name;
    Tool tool;
    Layout layout;
    uint8_t wavelet;
    const char* options;
    int tol;  // 9/7: the peer's decode was rounded to integers before the model's inverse
};
void PrintTo(const MctCase& c, std::ostream* os) { *os << c.name; }

constexpr uint8_t k53 = OV_J2K_WAVELET_5_3, k97 = OV_J2K_WAVELET_9_7;
const MctCase kCases[] = {
    {"opj_8_one_collection", Tool::kOpj, {8, 8, {1}}, k53, "-n 3", 0},
    {"opj_10_in_4_4_2", Tool::kOpj, {10, 4, {2, 2, 1}}, k53, "-n 2", 0},
    {"opj_12_in_8_4", Tool::kOpj, {12, 8, {3, 2}}, k53, "-n 3 -t 48,40", 0},
    {"opj_7_odd", Tool::kOpj, {7, 7, {3}}, k53, "-n 4 -p CPRL", 0},
    {"opj_5_in_2_levels_255", Tool::kOpj, {5, 2, {255, 255, 255}}, k53, "-n 2", 0},
    {"opj_13_in_5_mixed_levels", Tool::kOpj, {13, 5, {2, 0, 1}}, k53, "-n 3 -r 30,10,1", 0},
    {"grk_9_in_4_4_1", Tool::kGrk, {9, 4, {2, 2, 0}}, k53, "-n 3 -t 32,32", 0},
    {"opj_97_8_two_levels", Tool::kOpj, {8, 8, {2}}, k97, "-I -n 3", 2},
    {"grk_97_10_in_4", Tool::kGrk, {10, 4, {1, 2, 1}}, k97, "-I -n 3", 2},
};

class MctDecode : public ::testing::TestWithParam<MctCase> {};

// The whole decode, coarser component resolutions (with a component range among the low-pass
// components too), a component range of the full decode, a reduced spatial resolution, and
// threads, each against the model's inverse of the peer's own decode.
TEST_P(MctDecode, AgainstTheModel) {
    const MctCase& k = GetParam();
    REQUIRE_TOOL(compressor(k.tool));
    REQUIRE_TOOL(decompressor(k.tool));
    const Made m = make(k.tool, k.layout, k.wavelet, k.options);
    ASSERT_TRUE(m.ok) << compressor(k.tool) << " failed";
    const Bytes ours = with_transform(m.peer.bytes, cbd_mcc(k.layout, k.wavelet));
    const Planes* z = reference_decode(k.tool, m.peer, k.tool == Tool::kGrk ? "-H 1" : "");
    ASSERT_NE(z, nullptr) << decompressor(k.tool) << " failed";
    ASSERT_EQ(z->size(), k.layout.N);
    if (k.wavelet == k53) {
        EXPECT_TRUE(planes_near(expected(k.layout, k.wavelet, *z, 0), m.bands, 0)) << "the model does not invert";
    }

    EXPECT_TRUE(decodes_to(ours, {}, expected(k.layout, k.wavelet, *z, 0), k.tol)) << "whole decode";
    for (uint32_t level : {2u, 3u, 40u}) {
        Controls c;
        c.mct_level = int(level);
        const Planes want = expected(k.layout, k.wavelet, *z, level);
        EXPECT_TRUE(decodes_to(ours, c, want, k.tol)) << "component resolution " << level;
        c.first = 1;
        c.end = 3;
        const Planes some(want.begin() + 1, want.begin() + std::min<size_t>(3, want.size()));
        if (want.size() >= 3) {
            EXPECT_TRUE(decodes_to(ours, c, some, k.tol)) << "component resolution " << level << ", components 1 to 2";
        }
    }
    {
        Controls c;
        c.first = int(k.layout.N) - 3;
        c.end = int(k.layout.N) - 1;
        const Planes all = expected(k.layout, k.wavelet, *z, 0);
        EXPECT_TRUE(decodes_to(ours, c, Planes(all.end() - 3, all.end() - 1), k.tol)) << "component range";
    }
    for (uint32_t level : {0u, 2u}) {
        // A region, whole or at a coarser component resolution: the whole decode's samples there.
        Controls c;
        c.region = true;
        c.x0 = 13, c.y0 = 7, c.x1 = 50, c.y1 = 31;
        c.mct_level = int(level);
        Planes want = expected(k.layout, k.wavelet, *z, level);
        for (Plane& p : want) {
            Plane cut = p;
            cut.w = uint32_t(c.x1 - c.x0), cut.h = uint32_t(c.y1 - c.y0);
            cut.v.clear();
            for (uint32_t y = uint32_t(c.y0); y < c.y1; ++y)
                for (uint32_t x = uint32_t(c.x0); x < c.x1; ++x) cut.v.push_back(p.at(x, y));
            p = cut;
        }
        EXPECT_TRUE(decodes_to(ours, c, want, k.tol)) << "region, component resolution " << level;
    }
    {
        const std::string reduce = std::string("-r 1") + (k.tool == Tool::kGrk ? " -H 1" : "");
        const Planes* z2 = reference_decode(k.tool, m.peer, reduce);
        ASSERT_NE(z2, nullptr);
        Controls c;
        c.resolution = 2;
        EXPECT_TRUE(decodes_to(ours, c, expected(k.layout, k.wavelet, *z2, 0), k.tol)) << "resolution 2";
        c.mct_level = 2;
        EXPECT_TRUE(decodes_to(ours, c, expected(k.layout, k.wavelet, *z2, 2), k.tol)) << "resolution 2, components 2";
    }
    Controls base;
    base.mct_level = 2;
    expect_same_for_any_thread_count(ours, base, decode(ours, base));
}

INSTANTIATE_TEST_SUITE_P(Peers, MctDecode, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MctCase>& i) { return std::string(i.param.name); });

// Codestreams the transform cannot take, or whose collection segment does not describe the
// components, are refused with a clear status before any sample is written.
TEST(MctDecodeRefused, KernelsSubsamplingAndCollections) {
    REQUIRE_TOOL("opj_compress");
    const Layout lay{6, 4, {1, 1}};
    const Made m = make(Tool::kOpj, lay, k53, "-n 2");
    ASSERT_TRUE(m.ok);
    const uint32_t UNS = OV_J2K_ERR_UNSUPPORTED_FEATURE, SYN = OV_J2K_ERR_SYNTAX;
    auto status = [](const Bytes& b) {
        const Decoded d = decode(b);
        return d.input_status ? uint32_t(d.input_status) : uint32_t(d.status);
    };
    EXPECT_EQ(status(with_transform(m.peer.bytes, cbd_mcc(lay, k53))), 0u);

    // A COC giving component 1 the 9/7 kernel: its samples would be floats among integers.
    const size_t cod = find_segment(m.peer.bytes, 0xFF52);
    const Bytes& b = m.peer.bytes;
    const Bytes coc = {0xFF, 0x53, 0x00, 0x09, 0x01, 0x00, b[cod + 9], b[cod + 10], b[cod + 11], b[cod + 12], 0x00};
    Bytes extra = cbd_mcc(lay, k53);
    extra.insert(extra.end(), coc.begin(), coc.end());
    EXPECT_EQ(status(with_transform(b, extra)), UNS) << "two kernels";

    // Component 5 subsampled: the transform would walk component 0's extent in it.
    const Made sub = make(Tool::kOpj, lay, k53, "-n 2", {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {2, 2}});
    ASSERT_TRUE(sub.ok);
    EXPECT_EQ(status(with_transform(sub.peer.bytes, cbd_mcc(lay, k53))), UNS) << "two subsamplings";
    // Without a collection segment nothing is transformed, and nothing is refused.
    EXPECT_EQ(status(with_transform(sub.peer.bytes, {})), 0u) << "no collections";

    // Hand-made collection segments for the six components.
    struct Coll {
        uint32_t in, out;
        std::vector<uint32_t> idx;
    };
    auto mcc = [](const std::vector<Coll>& colls) {
        Bytes s = {0xFF, 0x75, 0, 0, 0, 0, 0, 0, 0};
        s.push_back(0);
        s.push_back(uint8_t(colls.size()));
        for (const Coll& c : colls) {
            s.push_back(3);
            for (uint32_t n : {c.in, c.out}) {
                s.push_back(uint8_t(n >> 8));
                s.push_back(uint8_t(n));
                for (uint32_t j = 0; j < n; ++j) s.push_back(uint8_t(j < c.idx.size() ? c.idx[j] : 0));
            }
            s.insert(s.end(), {1, 0, 1, 0, 0, 0, 0});
        }
        s[2] = uint8_t((s.size() - 2) >> 8);
        s[3] = uint8_t(s.size() - 2);
        const Bytes cbd = {0xFF, 0x78, 0x00, 0x05, 0x80, 0x06, 0x07};
        s.insert(s.begin(), cbd.begin(), cbd.end());
        return s;
    };
    struct Bad {
        const char* what;
        std::vector<Coll> colls;
        uint32_t status;
    };
    const Bad bad[] = {
        {"valid", {{4, 4, {0, 1, 2, 3}}, {2, 2, {4, 5}}}, 0},
        {"one collection of 4 for 6 components", {{4, 4, {0, 1, 2, 3}}}, UNS},
        {"three collections of 2, 2, 2 after a 4", {{4, 4, {0, 1, 2, 3}}, {2, 2, {4, 5}}, {2, 2, {8, 9}}}, SYN},
        {"a short collection before the last", {{2, 2, {0, 1}}, {4, 4, {4, 5, 6, 7}}}, SYN},
        {"a first collection shorter than the next", {{1, 1, {0}}, {2, 2, {2, 3}}, {2, 2, {4, 5}}}, UNS},
        {"indices past Csiz", {{4, 4, {0, 1, 2, 3}}, {4, 4, {4, 5, 6, 7}}}, SYN},
        {"outputs other than the inputs", {{4, 3, {0, 1, 2, 3}}, {2, 2, {4, 5}}}, UNS},
        {"indices not consecutive", {{4, 4, {0, 2, 1, 3}}, {2, 2, {4, 5}}}, UNS},
        {"a collection of none", {{0, 0, {}}, {6, 6, {0, 1, 2, 3, 4, 5}}}, SYN},
        {"no collection", {}, UNS},
    };
    for (const Bad& k : bad) EXPECT_EQ(status(with_transform(b, mcc(k.colls))), k.status) << k.what;
    // Six components of 2 and 2 and 2 are fine too.
    EXPECT_EQ(status(with_transform(b, mcc({{2, 2, {0, 1}}, {2, 2, {2, 3}}, {2, 2, {4, 5}}}))), 0u);
}

// The other output paths give the same samples: a caller's buffer (large enough for every
// component, so that it would take the planes of a component range), and the streamed tile
// decode asked for every tile.
TEST(MctDecodeOutput, CallersBufferAndStreamedTiles) {
    REQUIRE_TOOL("opj_compress");
    const Layout lay{12, 8, {3, 2}};
    const Made m = make(Tool::kOpj, lay, k53, "-n 3");
    ASSERT_TRUE(m.ok);
    const Bytes b = with_transform(m.peer.bytes, cbd_mcc(lay, k53));
    for (int level : {0, 2}) {
        SCOPED_TRACE("component resolution " + std::to_string(level));
        Controls c;
        c.mct_level = level;
        const Decoded lib = decode(b, c);
        ASSERT_TRUE(lib.ok());
        CodecHandle* h = nullptr;
        ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_input_image(h, b.data(), b.size()), OV_J2K_OK);
        if (level) {
            ASSERT_EQ(ov_j2k_set_input_j2k_mct_resolution_level(h, level, 0), OV_J2K_OK);
        }
        Bytes buf(size_t(lay.N) * m.bands[0].w * m.bands[0].h + 5, 0xA5);
        unsigned char* p = buf.data();
        size_t len = buf.size();
        uint64_t rows = 0, cols = 0, ch = 0;
        int32_t bits = 0;
        EXPECT_EQ(ov_j2k_get_output_image_raw(h, &p, &len, &rows, &cols, &ch, &bits, 0), OV_J2K_OK);
        EXPECT_EQ(len, lib.raw.size());
        EXPECT_EQ(ch, lib.channels);
        EXPECT_TRUE(std::equal(lib.raw.begin(), lib.raw.end(), buf.begin()));
        ov_j2k_destroy(h);

        set_tile_stream_threshold(0);
        const Decoded streamed = decode(b, c);
        set_tile_stream_threshold(kTileStreamThreshold);
        EXPECT_EQ(streamed.raw, lib.raw);
    }
}

// A second collection segment replaces the first: its collection size is its own, not the
// larger one of the segment before.
TEST(MctDecodeOutput, LaterCollectionSegmentStandsAlone) {
    REQUIRE_TOOL("opj_compress");
    const Layout lay{6, 4, {1, 1}};
    const Made m = make(Tool::kOpj, lay, k53, "-n 2");
    ASSERT_TRUE(m.ok);
    const Bytes whole = written([&](ByteStream* s) {
        const uint8_t one = 1;
        write_MCC_marker(s, lay.N, &one, lay.N, k53);
    });
    Bytes extra = cbd_mcc(lay, k53);
    extra.insert(extra.begin(), whole.begin(), whole.end());
    EXPECT_TRUE(decodes_to(with_transform(m.peer.bytes, extra), {}, m.bands, 0));
}

// Damaged codestreams with the transform, most of the damage in the main header where the
// collection segment is, end with a status in both error modes, whole and at a coarser component
// resolution (the sanitizer build watches the memory).
TEST(MctDecodeRefused, DamagedCodestreamsEndWithAStatus) {
    REQUIRE_TOOL("opj_compress");
    const Layout lay{10, 4, {2, 2, 1}};
    const Made m = make(Tool::kOpj, lay, k53, "-n 2 -b 16,16");
    ASSERT_TRUE(m.ok);
    const Bytes good = with_transform(m.peer.bytes, cbd_mcc(lay, k53));
    const size_t header = main_header_end(good);
    uint32_t seed = 7;
    for (int i = 0; i < 120; ++i) {
        Bytes b = good;
        const size_t at = (i % 3) ? lcg(seed) % header : header + lcg(seed) % (b.size() - header);
        b[at] ^= uint8_t(1 + lcg(seed) % 255);
        Controls c;
        c.tolerant = (i & 1) != 0;
        c.mct_level = (i % 4 < 2) ? 0 : 2 + i % 3;
        const Decoded d = decode(b, c);
        if (d.ok()) {
            EXPECT_EQ(d.raw.size() % (d.rows * d.cols), 0u) << "damage at " << at;
        }
    }
}

}  // namespace
