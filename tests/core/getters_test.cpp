// The inspection getters: statuses before and without an input, the buffer protocol, the
// JP2 records, and codestreams made by the peer encoders read back as the peer dump tool
// reports them.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/interop_util.h"
#include "decoder/j2k_stream_util.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;
using interop::Format;
using interop::ImageSpec;
using interop::Tool;

constexpr Tool O = Tool::kOpj;
constexpr Tool G = Tool::kGrk;

// ---- The peer dump tool, read as key=value pairs ----

struct Dump {
    bool ok = false;
    std::multimap<std::string, uint64_t> values;
    std::vector<uint64_t> all(const std::string& key) const {
        std::vector<uint64_t> out;
        auto range = values.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
        return out;
    }
    uint64_t one(const std::string& key) const {
        auto v = all(key);
        return v.empty() ? UINT64_MAX : v[0];
    }
    uint64_t count(const std::string& key, uint64_t value) const {
        uint64_t n = 0;
        for (uint64_t v : all(key)) n += v == value;
        return n;
    }
};

Dump dump(const std::string& path) {
    Dump d;
    const std::string out = path + ".dump.txt";
    if (!interop::run_quiet("opj_dump -i " + path + " -o " + out)) return d;
    std::ifstream f(out);
    std::string line;
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (std::getline(f, line))
        for (size_t eq = line.find('='); eq != std::string::npos; eq = line.find('=', eq + 1)) {
            size_t k = eq;
            while (k > 0 && word(line[k - 1])) --k;
            if (k == eq) continue;
            // A number in decimal or hexadecimal; "2^6" and "(3,3)" are not values.
            char* end = nullptr;
            const char* v = line.c_str() + eq + 1;
            if (!std::isdigit(static_cast<unsigned char>(*v))) continue;
            const uint64_t value = std::strtoull(v, &end, 0);
            if (*end == '^') continue;
            d.values.emplace(line.substr(k, eq - k), value);
        }
    d.ok = d.values.count("x1") == 1;
    return d;
}

struct Handle {
    CodecHandle* h = nullptr;
    Handle() { EXPECT_EQ(ov_j2k_create(&h), OV_J2K_OK); }
    ~Handle() { EXPECT_EQ(ov_j2k_destroy(h), OV_J2K_OK); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    operator CodecHandle*() const { return h; }
};

std::string comment_text(CodecHandle* h, int32_t index, uint32_t* registration = nullptr, int32_t* tile = nullptr) {
    unsigned char* data = nullptr;
    size_t length = 0;
    uint32_t reg = 99;
    int32_t t = 99;
    if (ov_j2k_get_input_j2k_comments(h, index, &data, &length, &reg, &t) != OV_J2K_OK) return "<failed>";
    std::string s(reinterpret_cast<const char*>(data), length);
    ov_j2k_free(h, data);
    if (registration) *registration = reg;
    if (tile) *tile = t;
    return s;
}

// The step count and the step value of the progression scan.
OvJ2kStatus progression_steps(CodecHandle* h, int32_t* steps, int32_t* step_value) {
    return ov_j2k_get_input_j2k_progression_info(h, nullptr, steps, nullptr, nullptr, nullptr, nullptr, step_value);
}

// ---- Before an input, and with an input of another kind ----

// Every getter's status on a fresh object, and on a raw input (no codestream, no JP2 boxes).
TEST(GettersTest, StatusesWithoutACodestream) {
    uint64_t u64 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    unsigned char* buf = nullptr;
    char* text = nullptr;
    size_t len = 0;
    struct Call {
        const char* name;
        std::function<OvJ2kStatus(CodecHandle*)> call;
        OvJ2kStatus fresh;  // no input at all
        OvJ2kStatus raw;    // a raw planar input
    };
    const std::vector<Call> calls = {
        {"image_info", [&](CodecHandle* h) { return ov_j2k_get_input_image_info(h, &u64, &u64, &i32, &u64); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_OK},
        {"type", [&](CodecHandle* h) { return ov_j2k_get_input_type(h, &i32); }, OV_J2K_OK, OV_J2K_OK},
        {"image_resolution",
         [&](CodecHandle* h) { return ov_j2k_get_input_image_resolution(h, &u64, &u64, &u64, &u64, &u64); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_ERR_NO_INPUT},
        {"tilepart_count", [&](CodecHandle* h) { return ov_j2k_get_input_j2k_tilepart_count(h, &u64); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_OK},
        {"tilepart_info", [&](CodecHandle* h) { return ov_j2k_get_input_j2k_tilepart_info(h, 0, &u64, &u64, &u32); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_ERR_INVALID_ARGUMENT},
        {"image_tilepart_number", [&](CodecHandle* h) { return ov_j2k_get_input_image_tilepart_number(h, &u64); },
         OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"image_tilepart_info",
         [&](CodecHandle* h) { return ov_j2k_get_input_image_tilepart_info(h, 0, &u64, &u64, &u32); },
         OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"num_comments", [&](CodecHandle* h) { return ov_j2k_get_input_j2k_num_comments(h, &i32); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"comments", [&](CodecHandle* h) { return ov_j2k_get_input_j2k_comments(h, 0, &buf, &len, &u32, &i32); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"num_metadata_boxes", [&](CodecHandle* h) { return ov_j2k_get_input_jp2_num_metadata_boxes(h, 5, &u32); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"metadata_box",
         [&](CodecHandle* h) { return ov_j2k_get_input_jp2_metadata_box(h, 5, 0, &buf, &len, &buf, &len); },
         OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"enum_colorspace", [&](CodecHandle* h) { return ov_j2k_get_input_jp2_enum_colorspace(h, &i32); }, OV_J2K_OK,
         OV_J2K_OK},
        {"icc", [&](CodecHandle* h) { return ov_j2k_get_input_jp2_restricted_ICCProfile(h, &buf, &len); },
         OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"uuid_info", [&](CodecHandle* h) { return ov_j2k_get_input_jp2_UUIDInfo_box(h, 0, &buf, &u32, &text, &len); },
         OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"progression_info",
         [&](CodecHandle* h) {
             return ov_j2k_get_input_j2k_progression_info(h, &i32, &i32, &i32, &i32, &u64, &i32, &i32);
         },
         OV_J2K_ERR_NO_INPUT, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"progression_byte_count",
         [&](CodecHandle* h) { return ov_j2k_get_input_j2k_progression_byte_count(h, 1, &u64); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"tile_info",
         [&](CodecHandle* h) { return ov_j2k_get_input_j2k_tile_info(h, &u64, &u64, &u64, &u64, &u64, &u64); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"selected_tile_geometry",
         [&](CodecHandle* h) { return ov_j2k_get_input_j2k_selected_tile_geometry(h, 0, &u64, &u64, &u64, &u64); },
         OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"bytes_read", [&](CodecHandle* h) { return ov_j2k_get_input_j2k_bytes_read(h, &u64); }, OV_J2K_OK, OV_J2K_OK},
        {"capabilities", [&](CodecHandle* h) { return ov_j2k_get_input_j2k_capabilities_info(h, &u32); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"mct_collections", [&](CodecHandle* h) { return ov_j2k_get_input_j2k_mct_num_collections(h, 0, &u32); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
        {"registration", [&](CodecHandle* h) { return ov_j2k_get_input_j2k_component_registration(h, 0, &u16, &u16); },
         OV_J2K_ERR_INVALID_ARGUMENT, OV_J2K_OK},
        {"channel_bpp", [&](CodecHandle* h) { return ov_j2k_get_input_channel_bpp(h, 0, &i32); }, OV_J2K_ERR_NO_INPUT,
         OV_J2K_OK},
        {"j2k_channel_bpp", [&](CodecHandle* h) { return ov_j2k_get_input_j2k_channel_bpp(h, 0, &i32); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_OK},
        {"channel_subsampling",
         [&](CodecHandle* h) { return ov_j2k_get_input_j2k_channel_subsampling(h, 0, &u64, &u64); },
         OV_J2K_ERR_NO_INPUT, OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE},
    };
    Handle fresh;
    Handle raw;
    const std::vector<unsigned char> samples(2 * 3 * 5 * 7, 9);
    ASSERT_EQ(ov_j2k_set_input_image_raw_ex(raw, samples.data(), 5, 7, 3, 48, 36, 0), OV_J2K_OK);
    for (const Call& c : calls) {
        EXPECT_EQ(c.call(fresh), c.fresh) << c.name << " before an input";
        EXPECT_EQ(c.call(raw), c.raw) << c.name << " on a raw input";
    }
    EXPECT_EQ(ov_j2k_get_input_jp2_enum_colorspace(fresh, &i32), OV_J2K_OK);
    EXPECT_EQ(i32, OV_J2K_ENUMCS_AUTO);
    EXPECT_EQ(ov_j2k_get_input_type(fresh, nullptr), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_input_jp2_enum_colorspace(fresh, nullptr), OV_J2K_ERR_NULL_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_input_j2k_bytes_read(fresh, nullptr), OV_J2K_ERR_NULL_ARGUMENT);
}

TEST(GettersTest, RawInputGeometryAndDepths) {
    Handle h;
    // Three 12-bit signed channels in 16-bit containers, 5 rows of 7 columns.
    const std::vector<unsigned char> samples(2 * 3 * 5 * 7, 0);
    ASSERT_EQ(ov_j2k_set_input_image_raw_ex(h, samples.data(), 5, 7, 3, 48, -36, 0), OV_J2K_OK);
    uint64_t cols = 0, rows = 0, channels = 0;
    int32_t bits = 0, type = 0, bpp = 0;
    ASSERT_EQ(ov_j2k_get_input_image_info(h, &cols, &rows, &bits, &channels), OV_J2K_OK);
    EXPECT_EQ(cols, 7u);
    EXPECT_EQ(rows, 5u);
    EXPECT_EQ(bits, 36);
    EXPECT_EQ(channels, 3u);
    EXPECT_EQ(ov_j2k_get_input_image_info(h, nullptr, nullptr, nullptr, nullptr), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_input_type(h, &type), OV_J2K_OK);
    EXPECT_EQ(type, OV_J2K_TYPE_RAW);
    ASSERT_EQ(ov_j2k_get_input_channel_bpp(h, 2, &bpp), OV_J2K_OK);
    EXPECT_EQ(bpp, -12);
    EXPECT_EQ(ov_j2k_get_input_j2k_channel_bpp(h, 3, &bpp), OV_J2K_ERR_INVALID_ARGUMENT);

    // 8-bit interleaved RGB (converted at once into the decoded record).
    const std::vector<unsigned char> rgb(3 * 4 * 6, 1);
    ASSERT_EQ(ov_j2k_set_input_image_raw_ex(h, rgb.data(), 4, 6, 3, 24, 24, 1), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_input_image_info(h, &cols, &rows, &bits, &channels), OV_J2K_OK);
    EXPECT_EQ(cols, 6u);
    EXPECT_EQ(rows, 4u);
    EXPECT_EQ(bits, 24);
    ASSERT_EQ(ov_j2k_get_input_channel_bpp(h, 0, &bpp), OV_J2K_OK);
    EXPECT_EQ(bpp, 8);
}

// ---- Codestreams of the peer encoders against the peer dump tool ----

struct PeerCase {
    const char* name;
    Tool tool;
    ImageSpec spec;
    std::string options;
    const char* comment;  // the -C text, or null
    bool tlm;
};

ImageSpec pnm(uint32_t w, uint32_t h, uint32_t comps) { return {w, h, comps, 8, false, Format::kPnm, {}}; }
ImageSpec raw(uint32_t w, uint32_t h, uint32_t comps, int depth, bool sgn,
              std::vector<std::pair<uint32_t, uint32_t>> sub = {}) {
    return {w, h, comps, depth, sgn, Format::kRaw, std::move(sub)};
}
const std::vector<std::pair<uint32_t, uint32_t>> k420 = {{1, 1}, {2, 2}, {2, 2}};

const PeerCase kPeerCases[] = {
    {"opj_rpcl_tiles_tileparts", O, pnm(67, 49, 3),
     "-t 32,32 -n 3 -r 20,5,1 -TP R -p RPCL -c [32,32] -TLM -C opj_first_comment", "opj_first_comment", true},
    {"opj_lrcp_signed12_layers", O, raw(45, 38, 1, 12, true), "-n 4 -r 30,8,2 -TP L -TLM -C signed", "signed", true},
    {"opj_pcrl_420_offsets", O, raw(41, 35, 3, 8, false, k420), "-p PCRL -n 3 -d 3,5 -T 1,2 -t 20,16 -r 4,1",
     nullptr, false},
    {"opj_cprl_precincts_tileparts", O, pnm(50, 40, 3),
     "-p CPRL -n 4 -c [32,32],[16,16] -t 30,30 -TP C -TLM -d 7,2 -T 3,1", nullptr, true},
    {"grk_rlcp_tiles_comment", G, pnm(67, 49, 3),
     "-t 24,24 -n 4 -r 10,1 -u R -p RLCP -c [32,32],[16,16] -X -C grk_note", "grk_note", true},
    {"grk_pcrl_10bit_offsets", G, {38, 30, 3, 10, false, Format::kPnm, {}}, "-n 3 -d 5,3 -T 2,1 -t 16,16 -p PCRL -S -E",
     nullptr, false},
    {"grk_signed16_plain", G, raw(33, 21, 1, 16, true), "-n 2", nullptr, false},
};

class PeerStreamTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerStreamTest, GettersReportWhatTheDumpToolReports) {
    const PeerCase& pc = GetParam();
    if (!interop::have_tool(interop::compressor(pc.tool))) GTEST_SKIP() << interop::compressor(pc.tool) << " missing";
    if (!interop::have_tool("opj_dump")) GTEST_SKIP() << "opj_dump missing";
    const interop::Stream& s = interop::encode(pc.tool, pc.spec, pc.options);
    ASSERT_TRUE(s.ok) << interop::compressor(pc.tool) << " " << pc.options;
    const Dump d = dump(s.path);
    ASSERT_TRUE(d.ok);

    Handle h;
    ASSERT_EQ(ov_j2k_set_input_image(h, s.bytes.data(), s.bytes.size()), OV_J2K_OK);
    const uint64_t C = d.one("numcomps");
    const auto dx = d.all("dx"), dy = d.all("dy"), prec = d.all("prec"), sgnd = d.all("sgnd");
    ASSERT_EQ(dx.size(), C);
    uint64_t cols = 0, rows = 0, channels = 0;
    int32_t bits = 0;
    ASSERT_EQ(ov_j2k_get_input_image_info(h, &cols, &rows, &bits, &channels), OV_J2K_OK);
    // Every case has a component on the full grid.
    EXPECT_EQ(cols, d.one("x1") - d.one("x0"));
    EXPECT_EQ(rows, d.one("y1") - d.one("y0"));
    EXPECT_EQ(channels, C);
    int32_t sum = 0;
    for (uint64_t p : prec) sum += int32_t(p);
    EXPECT_EQ(bits, sum);
    for (uint32_t c = 0; c < C; ++c) {
        int32_t bpp = 0;
        uint64_t v = 0, hz = 0;
        ASSERT_EQ(ov_j2k_get_input_j2k_channel_bpp(h, c, &bpp), OV_J2K_OK);
        EXPECT_EQ(bpp, sgnd[c] ? -int32_t(prec[c]) : int32_t(prec[c])) << "component " << c;
        ASSERT_EQ(ov_j2k_get_input_j2k_channel_subsampling(h, c, &v, &hz), OV_J2K_OK);
        EXPECT_EQ(v, dy[c]) << "component " << c;
        EXPECT_EQ(hz, dx[c]) << "component " << c;
        uint16_t xr = 1, yr = 1;
        ASSERT_EQ(ov_j2k_get_input_j2k_component_registration(h, c, &xr, &yr), OV_J2K_OK);
        EXPECT_EQ(xr, 0);
        EXPECT_EQ(yr, 0);
    }
    int32_t bpp = 0;
    uint64_t v = 0, hz = 0;
    EXPECT_EQ(ov_j2k_get_input_j2k_channel_bpp(h, uint32_t(C), &bpp), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_input_j2k_channel_subsampling(h, uint32_t(C), &v, &hz), OV_J2K_ERR_INVALID_ARGUMENT);

    uint64_t txo = 0, tyo = 0, tw = 0, th = 0, ixo = 0, iyo = 0;
    ASSERT_EQ(ov_j2k_get_input_j2k_tile_info(h, &txo, &tyo, &tw, &th, &ixo, &iyo), OV_J2K_OK);
    EXPECT_EQ(txo, d.one("tx0"));
    EXPECT_EQ(tyo, d.one("ty0"));
    EXPECT_EQ(tw, d.one("tdx"));
    EXPECT_EQ(th, d.one("tdy"));
    EXPECT_EQ(ixo, d.one("x0"));
    EXPECT_EQ(iyo, d.one("y0"));
    // The tile grid: every tile of it, and none beyond; the tiles of a row span the image.
    const uint64_t across = d.one("tw"), down = d.one("th");
    for (uint64_t t = 0; t < across * down; ++t) {
        uint64_t w = 0, ht = 0, x0 = 0, y0 = 0;
        ASSERT_EQ(ov_j2k_get_input_j2k_selected_tile_geometry(h, uint32_t(t), &w, &ht, &x0, &y0), OV_J2K_OK);
        const uint64_t col = t % across, row = t / across;
        EXPECT_EQ(x0, std::max(d.one("tx0") + col * d.one("tdx"), d.one("x0"))) << "tile " << t;
        EXPECT_EQ(x0 + w, std::min(d.one("tx0") + (col + 1) * d.one("tdx"), d.one("x1"))) << "tile " << t;
        EXPECT_EQ(y0, std::max(d.one("ty0") + row * d.one("tdy"), d.one("y0"))) << "tile " << t;
        EXPECT_EQ(y0 + ht, std::min(d.one("ty0") + (row + 1) * d.one("tdy"), d.one("y1"))) << "tile " << t;
    }
    uint64_t w = 0;
    EXPECT_EQ(ov_j2k_get_input_j2k_selected_tile_geometry(h, uint32_t(across * down), &w, &w, &w, &w),
              OV_J2K_ERR_INVALID_ARGUMENT);

    int32_t prg = -2, steps = 0, res = 0, layers = 0, constant = 0;
    uint64_t comps = 0;
    ASSERT_EQ(ov_j2k_get_input_j2k_progression_info(h, &prg, &steps, &res, &layers, &comps, &constant, nullptr),
              OV_J2K_OK);
    EXPECT_EQ(uint64_t(prg), d.one("prg"));
    EXPECT_EQ(uint64_t(layers), d.one("numlayers"));
    const auto numres = d.all("numresolutions");
    EXPECT_EQ(uint64_t(res), *std::max_element(numres.begin(), numres.end()));
    EXPECT_EQ(comps, C);
    EXPECT_EQ(constant, 1);
    const uint64_t want_steps[] = {uint64_t(layers), uint64_t(res), uint64_t(res), 1, C};
    EXPECT_EQ(uint64_t(steps), want_steps[prg]);

    uint32_t caps = 99, collections = 99;
    ASSERT_EQ(ov_j2k_get_input_j2k_capabilities_info(h, &caps), OV_J2K_OK);
    EXPECT_EQ(caps, uint32_t(s.bytes[6]) << 8 | s.bytes[7]);
    ASSERT_EQ(ov_j2k_get_input_j2k_mct_num_collections(h, 0, &collections), OV_J2K_OK);
    EXPECT_EQ(collections, 0u);

    // Comments: the peers write them in the main header only.
    int32_t n = -1;
    ASSERT_EQ(ov_j2k_get_input_j2k_num_comments(h, &n), OV_J2K_OK);
    EXPECT_EQ(uint64_t(n), d.count("type", 0xff64));
    if (pc.comment) {
        uint32_t reg = 9;
        int32_t tile = 9;
        bool found = false;
        for (int32_t i = 0; i < n; ++i) found |= comment_text(h, i, &reg, &tile) == pc.comment && tile == -1;
        EXPECT_TRUE(found) << "no main-header comment \"" << pc.comment << "\"";
    }

    // Tile-parts: as many as the TLM segments list, each as the codestream's SOT says.
    const j2ktest::Walk walk = j2ktest::walk(s.bytes);
    uint64_t count = 99, number = 99;
    ASSERT_EQ(ov_j2k_get_input_j2k_tilepart_count(h, &count), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_input_image_tilepart_number(h, &number), OV_J2K_OK);
    EXPECT_EQ(number, count);
    EXPECT_EQ(count, pc.tlm ? walk.parts.size() : 0u);
    EXPECT_EQ(d.count("type", 0xff55) > 0, pc.tlm);
    for (uint32_t i = 0; i < count && i < walk.parts.size(); ++i) {
        uint64_t sot = 0, length = 0;
        uint32_t tile = 0;
        ASSERT_EQ(ov_j2k_get_input_j2k_tilepart_info(h, i, &sot, &length, &tile), OV_J2K_OK);
        EXPECT_EQ(sot, walk.parts[i].sot) << "tile-part " << i;
        EXPECT_EQ(length, walk.parts[i].psot) << "tile-part " << i;
        EXPECT_EQ(tile, walk.parts[i].isot) << "tile-part " << i;
        uint64_t sot2 = 0;
        ASSERT_EQ(ov_j2k_get_input_image_tilepart_info(h, i, &sot2, nullptr, nullptr), OV_J2K_OK);
        EXPECT_EQ(sot2, sot);
    }
    uint64_t sot = 0;
    EXPECT_EQ(ov_j2k_get_input_j2k_tilepart_info(h, uint32_t(count), &sot, nullptr, nullptr),
              OV_J2K_ERR_INVALID_ARGUMENT);

    // The JP2 box getters refuse a codestream; the colour space has no ICC to refuse it for.
    uint32_t boxes = 0;
    EXPECT_EQ(ov_j2k_get_input_jp2_num_metadata_boxes(h, OV_J2K_METADATA_XML, &boxes),
              OV_J2K_ERR_NOT_AVAILABLE_FOR_TYPE);
    int32_t cs = 0;
    EXPECT_EQ(ov_j2k_get_input_jp2_enum_colorspace(h, &cs), OV_J2K_OK);
    EXPECT_EQ(cs, OV_J2K_ENUMCS_AUTO);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerStreamTest, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Comments and tile-parts of a codestream rebuilt around an encoded one ----

Bytes com_segment(uint16_t rcom, const std::string& text) {
    Bytes b;
    j2ktest::put16(b, 0xFF64);
    j2ktest::put16(b, uint32_t(4 + text.size()));
    j2ktest::put16(b, rcom);
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

const interop::Stream& tiled_stream() {
    return interop::encode(O, pnm(40, 30, 1), "-t 20,16 -n 2 -r 6,3,1 -TP L -p LRCP");
}

// Main-header and tile-part comments, with a TLM segment listing the tile-parts.
Bytes commented_stream(const Bytes& src) {
    const j2ktest::Walk w = j2ktest::walk(src);
    std::vector<j2ktest::PartOut> parts(w.parts.size());
    for (size_t i = 0; i < w.parts.size(); ++i)
        parts[i].data.assign(src.begin() + long(w.parts[i].data), src.begin() + long(w.parts[i].end));
    parts[1].extra_header = com_segment(0, std::string("\x01\x02\x00\x03", 4));
    const Bytes tp3 = com_segment(1, "in tile-part three");
    parts[3].extra_header = tp3;
    Bytes main = com_segment(1, "a main-header comment");
    // TLM: Ztlm 0, Stlm 0x60 (16-bit Ttlm, 32-bit Ptlm), one entry per tile-part.
    Bytes tlm;
    j2ktest::put16(tlm, 0xFF55);
    j2ktest::put16(tlm, uint32_t(4 + 6 * w.parts.size()));
    tlm.push_back(0);
    tlm.push_back(0x60);
    for (size_t i = 0; i < w.parts.size(); ++i) {
        j2ktest::put16(tlm, w.parts[i].isot);
        j2ktest::put32(tlm, 0);
    }
    main.insert(main.end(), tlm.begin(), tlm.end());
    return j2ktest::rebuild(src, w, [](uint32_t m) { return m != 0xFF64 && m != 0xFF55; }, main, parts);
}

struct GettersFixture : CodecFixture {
    Bytes stream;
    void SetUp() override {
        CodecFixture::SetUp();
        if (!interop::have_tool("opj_compress")) GTEST_SKIP() << "opj_compress missing";
        const interop::Stream& s = tiled_stream();
        ASSERT_TRUE(s.ok);
        stream = commented_stream(s.bytes);
        ASSERT_EQ(ov_j2k_set_input_image(h, stream.data(), stream.size()), OV_J2K_OK);
    }
};

TEST_F(GettersFixture, CommentsWithTheirPlacesAndTheBufferProtocol) {
    int32_t n = 0;
    ASSERT_EQ(ov_j2k_get_input_j2k_num_comments(h, &n), OV_J2K_OK);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(ov_j2k_get_input_j2k_num_comments(h, nullptr), OV_J2K_ERR_NULL_ARGUMENT);
    uint32_t reg = 9;
    int32_t tile = 9;
    EXPECT_EQ(comment_text(h, 0, &reg, &tile), "a main-header comment");
    EXPECT_EQ(reg, 1u);
    EXPECT_EQ(tile, -1);
    EXPECT_EQ(comment_text(h, 1, &reg, &tile), std::string("\x01\x02\x00\x03", 4));
    EXPECT_EQ(reg, 0u);
    const j2ktest::Walk w = j2ktest::walk(stream);
    EXPECT_EQ(tile, int32_t(w.parts[1].isot));
    EXPECT_EQ(comment_text(h, 2, &reg, &tile), "in tile-part three");
    EXPECT_EQ(tile, int32_t(w.parts[3].isot));

    // A library buffer holds one byte more than the comment.
    unsigned char* data = nullptr;
    size_t length = 0;
    ASSERT_EQ(ov_j2k_get_input_j2k_comments(h, 2, &data, &length, nullptr, nullptr), OV_J2K_OK);
    EXPECT_EQ(length, 18u);
    EXPECT_EQ(tracked_block_size(data), 19u);
    ov_j2k_free(h, data);

    // A caller's buffer: too small leaves the size needed; no size given is refused.
    unsigned char small[10];
    unsigned char* mine = small;
    length = sizeof small;
    EXPECT_EQ(ov_j2k_get_input_j2k_comments(h, 0, &mine, &length, nullptr, nullptr), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 21u);
    EXPECT_EQ(ov_j2k_get_input_j2k_comments(h, 0, &mine, nullptr, nullptr, nullptr), OV_J2K_ERR_INVALID_ARGUMENT);
    unsigned char big[40] = {};
    mine = big;
    length = sizeof big;
    ASSERT_EQ(ov_j2k_get_input_j2k_comments(h, 2, &mine, &length, nullptr, nullptr), OV_J2K_OK);
    EXPECT_EQ(mine, big);
    EXPECT_EQ(length, 18u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big), 18), "in tile-part three");
    // Only the other outs.
    EXPECT_EQ(ov_j2k_get_input_j2k_comments(h, 1, nullptr, nullptr, &reg, nullptr), OV_J2K_OK);

    for (int32_t bad : {-1, 3, 1000})
        EXPECT_EQ(ov_j2k_get_input_j2k_comments(h, bad, &data, &length, nullptr, nullptr),
                  OV_J2K_ERR_INVALID_ARGUMENT)
            << bad;

    // The progression scan reads the tile-part comments again; the getters keep their places.
    int32_t step_value = 0;
    ASSERT_EQ(progression_steps(h, nullptr, &step_value), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_input_j2k_num_comments(h, &n), OV_J2K_OK);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(comment_text(h, 2, &reg, &tile), "in tile-part three");
    EXPECT_EQ(tile, int32_t(w.parts[3].isot));
}

TEST_F(GettersFixture, CommentBuffersComeFromTheOutputAllocator) {
    struct Counter {
        int blocks = 0;
    } counter;
    auto alloc = [](void* c, size_t n) -> void* {
        ++static_cast<Counter*>(c)->blocks;
        return std::malloc(n);
    };
    auto release = [](void* c, void* b) {
        --static_cast<Counter*>(c)->blocks;
        std::free(b);
    };
    ASSERT_EQ(ov_j2k_set_output_memory_callback(h, &counter, alloc, release), OV_J2K_OK);
    unsigned char* data = nullptr;
    size_t length = 0;
    ASSERT_EQ(ov_j2k_get_input_j2k_comments(h, 0, &data, &length, nullptr, nullptr), OV_J2K_OK);
    EXPECT_EQ(counter.blocks, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "a main-header comment");
    release(&counter, data);
}

TEST_F(GettersFixture, TilePartsAsTheTlmSegmentCountsThem) {
    const j2ktest::Walk w = j2ktest::walk(stream);
    ASSERT_EQ(w.parts.size(), 12u);  // 2 x 2 tiles, 3 layers a tile-part each
    uint64_t count = 0;
    ASSERT_EQ(ov_j2k_get_input_j2k_tilepart_count(h, &count), OV_J2K_OK);
    EXPECT_EQ(count, 12u);
    EXPECT_EQ(ov_j2k_get_input_j2k_tilepart_count(h, nullptr), OV_J2K_OK);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t sot = 0, length = 0;
        uint32_t tile = 99;
        ASSERT_EQ(ov_j2k_get_input_image_tilepart_info(h, i, &sot, &length, &tile), OV_J2K_OK);
        EXPECT_EQ(sot, w.parts[i].sot);
        EXPECT_EQ(length, w.parts[i].psot);
        EXPECT_EQ(tile, w.parts[i].isot);
    }
    EXPECT_EQ(ov_j2k_get_input_j2k_tilepart_info(h, 12, nullptr, nullptr, nullptr), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_input_j2k_tilepart_info(h, 0xFFFFFFFFu, nullptr, nullptr, nullptr),
              OV_J2K_ERR_INVALID_ARGUMENT);
}

// A TLM segment that promises more tile-parts than the codestream holds: the missing
// ones are refused, never read; the one cut short ends with the data.
TEST_F(GettersFixture, TlmEntriesBeyondTheTilePartsFound) {
    const j2ktest::Walk w = j2ktest::walk(stream);
    Bytes cut(stream.begin(), stream.begin() + long(w.parts[2].sot - 5));
    ASSERT_EQ(ov_j2k_set_input_image(h, cut.data(), cut.size()), OV_J2K_OK);
    uint64_t count = 0;
    ASSERT_EQ(ov_j2k_get_input_j2k_tilepart_count(h, &count), OV_J2K_OK);
    EXPECT_EQ(count, 12u);
    uint64_t sot = 0, length = 0;
    EXPECT_EQ(ov_j2k_get_input_j2k_tilepart_info(h, 1, &sot, &length, nullptr), OV_J2K_OK);
    EXPECT_EQ(sot, w.parts[1].sot);
    EXPECT_EQ(length, w.parts[1].psot - 5);
    for (uint32_t i = 2; i < 12; ++i)
        EXPECT_EQ(ov_j2k_get_input_j2k_tilepart_info(h, i, &sot, nullptr, nullptr), OV_J2K_ERR_INVALID_ARGUMENT) << i;
}

TEST_F(GettersFixture, ComponentRegistrationFromCrg) {
    // CRG after the other main-header segments: component 0 at (3, 65535).
    const j2ktest::Walk w = j2ktest::walk(stream);
    std::vector<j2ktest::PartOut> parts(w.parts.size());
    for (size_t i = 0; i < w.parts.size(); ++i)
        parts[i].data.assign(stream.begin() + long(w.parts[i].data), stream.begin() + long(w.parts[i].end));
    Bytes crg;
    j2ktest::put16(crg, 0xFF63);
    j2ktest::put16(crg, 6);
    j2ktest::put16(crg, 3);
    j2ktest::put16(crg, 65535);
    const Bytes b = j2ktest::rebuild(stream, w, [](uint32_t) { return true; }, crg, parts);
    ASSERT_EQ(ov_j2k_set_input_image(h, b.data(), b.size()), OV_J2K_OK);
    uint16_t x = 0, y = 0;
    ASSERT_EQ(ov_j2k_get_input_j2k_component_registration(h, 0, &x, &y), OV_J2K_OK);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, 65535);
    // The component index is its low 16 bits.
    x = y = 0;
    ASSERT_EQ(ov_j2k_get_input_j2k_component_registration(h, 0x10000, &x, &y), OV_J2K_OK);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(ov_j2k_get_input_j2k_component_registration(h, 1, &x, &y), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_input_j2k_component_registration(h, 0, nullptr, nullptr), OV_J2K_OK);
}

TEST_F(GettersFixture, BytesReadByTheLastDecode) {
    uint64_t n = 99;
    ASSERT_EQ(ov_j2k_get_input_j2k_bytes_read(h, &n), OV_J2K_OK);
    EXPECT_EQ(n, 0u);
    unsigned char* buf = nullptr;
    size_t len = 0;
    uint64_t rows, cols, channels;
    int32_t bits;
    ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, &rows, &cols, &channels, &bits, 0), OV_J2K_OK);
    ov_j2k_free(h, buf);
    // Every tile-part; the decode ends before the EOC behind them.
    const j2ktest::Walk w = j2ktest::walk(stream);
    ASSERT_EQ(ov_j2k_get_input_j2k_bytes_read(h, &n), OV_J2K_OK);
    EXPECT_EQ(n, w.parts.back().end);
    // Tile 0 alone: its tile-parts come first.
    ASSERT_EQ(ov_j2k_set_input_image(h, stream.data(), stream.size()), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_j2k_selected_tile(h, 0), OV_J2K_OK);
    buf = nullptr;
    ASSERT_EQ(ov_j2k_get_output_image_raw(h, &buf, &len, &rows, &cols, &channels, &bits, 0), OV_J2K_OK);
    ov_j2k_free(h, buf);
    ASSERT_EQ(ov_j2k_get_input_j2k_bytes_read(h, &n), OV_J2K_OK);
    EXPECT_EQ(n, w.parts[2].end);
    EXPECT_EQ(w.parts[3].isot, 1u);
}

// ---- Progression information ----

uint64_t byte_count(CodecHandle* h, int32_t step) {
    uint64_t n = 0;
    return ov_j2k_get_input_j2k_progression_byte_count(h, step, &n) == OV_J2K_OK ? n : 0;
}

TEST(GettersProgressionTest, ByteCountsOfLayersDecodeLikeFewerLayers) {
    if (!interop::have_tool("opj_compress")) GTEST_SKIP() << "opj_compress missing";
    const interop::Stream& s = interop::encode(O, pnm(48, 40, 3), "-p LRCP -n 3 -r 40,10,1");
    ASSERT_TRUE(s.ok);
    Handle h;
    ASSERT_EQ(ov_j2k_set_input_image(h, s.bytes.data(), s.bytes.size()), OV_J2K_OK);
    int32_t steps = 0, step_value = 0;
    ASSERT_EQ(progression_steps(h, &steps, &step_value), OV_J2K_OK);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(step_value, 3);
    uint64_t n = 0;
    EXPECT_EQ(ov_j2k_get_input_j2k_progression_byte_count(h, 0, &n), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_input_j2k_progression_byte_count(h, 4, &n), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_input_j2k_progression_byte_count(h, 1, nullptr), OV_J2K_ERR_NULL_ARGUMENT);
    // Step k (k - 1 layers dropped): the codestream cut after that many bytes decodes
    // tolerantly to what every layer but the last k - 1 gives.
    uint64_t previous = s.bytes.size() + 1;
    for (int32_t k = 1; k <= 3; ++k) {
        const uint64_t count = byte_count(h, k);
        ASSERT_GT(count, 0u) << "step " << k;
        EXPECT_LT(count, previous) << "step " << k;
        previous = count;
        Bytes cut(s.bytes.begin(), s.bytes.begin() + long(std::min<uint64_t>(count, s.bytes.size())));
        interop::Controls tolerant;
        tolerant.tolerant = true;
        interop::Controls fewer;
        fewer.quality = k;
        const interop::Decoded a = interop::decode(cut, tolerant), b = interop::decode(s.bytes, fewer);
        ASSERT_TRUE(a.ok() && b.ok()) << "step " << k;
        EXPECT_TRUE(a.raw == b.raw) << "step " << k << ": " << count << " bytes";
    }
}

TEST(GettersProgressionTest, OneStepIsTheWholeInput) {
    if (!interop::have_tool("opj_compress")) GTEST_SKIP() << "opj_compress missing";
    const interop::Stream& s = interop::encode(O, pnm(30, 20, 1), "-p PCRL -n 2");
    const interop::Stream& layered = interop::encode(O, pnm(30, 20, 1), "-p LRCP -n 2 -r 9,3,1");
    ASSERT_TRUE(s.ok && layered.ok);
    Handle h;
    // A scan of an earlier input leaves nothing behind for the next one.
    ASSERT_EQ(ov_j2k_set_input_image(h, layered.bytes.data(), layered.bytes.size()), OV_J2K_OK);
    ASSERT_GT(byte_count(h, 3), 0u);
    ASSERT_EQ(ov_j2k_set_input_image(h, s.bytes.data(), s.bytes.size()), OV_J2K_OK);
    // The byte count runs the scan itself.
    EXPECT_EQ(byte_count(h, 1), s.bytes.size());
    int32_t steps = 0, step_value = 0;
    ASSERT_EQ(progression_steps(h, &steps, &step_value), OV_J2K_OK);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(step_value, 1);
}

TEST(GettersProgressionTest, ScansAMappedFileAndRefusesDamagedPackets) {
    if (!interop::have_tool("opj_compress")) GTEST_SKIP() << "opj_compress missing";
    const interop::Stream& s = interop::encode(O, pnm(48, 40, 1), "-p RLCP -n 3 -r 20,4 -t 24,24 -TP R -TLM");
    ASSERT_TRUE(s.ok);
    Handle h;
    ASSERT_EQ(ov_j2k_set_input_image_file(h, s.path.c_str()), OV_J2K_OK);
    int32_t steps = 0, step_value = 0;
    ASSERT_EQ(progression_steps(h, &steps, &step_value), OV_J2K_OK);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(step_value, 3);
    EXPECT_GT(byte_count(h, 3), 0u);
    uint64_t sot = 0;
    ASSERT_EQ(ov_j2k_get_input_j2k_tilepart_info(h, 5, &sot, nullptr, nullptr), OV_J2K_OK);
    EXPECT_EQ(sot, j2ktest::walk(s.bytes).parts[5].sot);

    // A COD segment too short for its fields in the header of tile 1: the header scan passes
    // over it, the progression scan refuses it, at every call.
    const j2ktest::Walk w = j2ktest::walk(s.bytes);
    std::vector<j2ktest::PartOut> parts(w.parts.size());
    for (size_t i = 0; i < w.parts.size(); ++i)
        parts[i].data.assign(s.bytes.begin() + long(w.parts[i].data), s.bytes.begin() + long(w.parts[i].end));
    ASSERT_EQ(w.parts[3].isot, 1u);
    ASSERT_EQ(w.parts[3].tpsot, 0u);
    // Scod, SGcod (LRCP, one layer, no transform), SPcod (one level, 64 x 64, 5/3): 12
    // bytes with Lcod, which says 11.
    parts[3].extra_header = {0xFF, 0x52, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x04, 0x04, 0x00, 0x01};
    const Bytes bad = j2ktest::rebuild(s.bytes, w, [](uint32_t) { return true; }, {}, parts);
    ASSERT_EQ(ov_j2k_set_input_image(h, bad.data(), bad.size()), OV_J2K_OK);
    uint64_t n = 0;
    EXPECT_EQ(ov_j2k_get_input_j2k_progression_byte_count(h, 1, &n), OV_J2K_ERR_SYNTAX);
    EXPECT_EQ(progression_steps(h, &steps, &step_value), OV_J2K_ERR_SYNTAX);
    EXPECT_EQ(progression_steps(h, &steps, nullptr), OV_J2K_OK);  // no scan without a step value
}

// ---- JP2 files of the peer encoders ----

// The boxes of a JP2 file as the test reads them: top-level boxes, and the children of jp2h
// and res in place of their parents.
struct Box {
    std::string type;
    size_t content, length;  // offset and length of the content
};

std::vector<Box> jp2_boxes(const Bytes& b) {
    std::vector<Box> out;
    std::function<void(size_t, size_t)> walk = [&](size_t at, size_t end) {
        while (at + 8 <= end) {
            uint64_t lbox = j2ktest::be32(b, at), header = 8;
            if (lbox == 1) lbox = uint64_t(j2ktest::be32(b, at + 8)) << 32 | j2ktest::be32(b, at + 12), header = 16;
            if (lbox == 0) lbox = end - at;
            if (lbox < header || at + lbox > end) return;
            const std::string type(b.begin() + long(at + 4), b.begin() + long(at + 8));
            if (type == "jp2h" || type == "res ")
                walk(at + header, at + lbox);
            else
                out.push_back({type, size_t(at + header), size_t(lbox - header)});
            at += lbox;
        }
    };
    walk(0, b.size());
    return out;
}

const Box* find_box(const std::vector<Box>& boxes, const std::string& type) {
    for (const Box& x : boxes)
        if (x.type == type) return &x;
    return nullptr;
}

struct Jp2Case {
    const char* name;
    Tool tool;
    ImageSpec spec;
    std::string options;
};

const Jp2Case kJp2Cases[] = {
    {"opj_rgb", O, pnm(67, 49, 3), "-n 3 -r 8,1 -t 32,32 -TP R -TLM"},
    {"opj_grey", O, pnm(40, 30, 1), "-n 2 -p RPCL"},
    {"grk_rgb_capture_resolution", G, pnm(50, 40, 3), "-n 3 -Q 2835,1181 -C grk_jp2"},
};

// Peer-made JP2 files: the codestream getters report what they report for the codestream in
// the jp2c box; the colour space and the capture resolution are those of the colr and resc
// boxes. Skipped while the library has no JP2 reader.
TEST(GettersJp2Test, PeerFilesReportTheirBoxesAndCodestream) {
    for (const Jp2Case& jc : kJp2Cases) {
        SCOPED_TRACE(jc.name);
        if (!interop::have_tool(interop::compressor(jc.tool))) continue;
        std::string src;
        interop::source_image(jc.spec, &src);
        const std::string path = interop::work_dir() + jc.name + ".jp2";
        ASSERT_TRUE(interop::run_quiet(std::string(interop::compressor(jc.tool)) + " -i " + src + " -o " + path + " " +
                                       jc.options));
        const Bytes file = interop::read_file(path);
        const std::vector<Box> boxes = jp2_boxes(file);
        const Box* jp2c = find_box(boxes, "jp2c");
        ASSERT_NE(jp2c, nullptr);
        const Bytes cs(file.begin() + long(jp2c->content), file.begin() + long(jp2c->content + jp2c->length));

        Handle jp2, j2k;
        ASSERT_EQ(ov_j2k_set_input_image(jp2, file.data(), file.size()), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_input_image(j2k, cs.data(), cs.size()), OV_J2K_OK);
        int32_t type = 0;
        ASSERT_EQ(ov_j2k_get_input_type(jp2, &type), OV_J2K_OK);
        EXPECT_EQ(type, OV_J2K_TYPE_JP2);
        uint64_t channels = 0;
        ASSERT_EQ(ov_j2k_get_input_image_info(jp2, nullptr, nullptr, nullptr, &channels), OV_J2K_OK);
        if (channels == 0) GTEST_SKIP() << "no JP2 reader in this build";

        // The codestream getters, side by side.
        uint64_t a[6] = {}, b[6] = {};
        int32_t ai[8] = {}, bi[8] = {};
        ASSERT_EQ(ov_j2k_get_input_image_info(jp2, &a[0], &a[1], &ai[0], &a[2]), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_get_input_image_info(j2k, &b[0], &b[1], &bi[0], &b[2]), OV_J2K_OK);
        EXPECT_EQ(std::vector<uint64_t>(a, a + 3), std::vector<uint64_t>(b, b + 3));
        EXPECT_EQ(ai[0], bi[0]);
        ASSERT_EQ(ov_j2k_get_input_j2k_tile_info(jp2, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_get_input_j2k_tile_info(j2k, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]), OV_J2K_OK);
        EXPECT_EQ(std::vector<uint64_t>(a, a + 6), std::vector<uint64_t>(b, b + 6));
        ASSERT_EQ(ov_j2k_get_input_j2k_progression_info(jp2, &ai[0], &ai[1], &ai[2], &ai[3], &a[0], &ai[4], &ai[5]),
                  OV_J2K_OK);
        ASSERT_EQ(ov_j2k_get_input_j2k_progression_info(j2k, &bi[0], &bi[1], &bi[2], &bi[3], &b[0], &bi[4], &bi[5]),
                  OV_J2K_OK);
        EXPECT_EQ(std::vector<int32_t>(ai, ai + 6), std::vector<int32_t>(bi, bi + 6));
        EXPECT_EQ(a[0], b[0]);
        for (int32_t k = 2; k <= ai[1]; ++k) EXPECT_EQ(byte_count(jp2, k), byte_count(j2k, k)) << "step " << k;
        int32_t na = -1, nb = -2;
        ASSERT_EQ(ov_j2k_get_input_j2k_num_comments(jp2, &na), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_get_input_j2k_num_comments(j2k, &nb), OV_J2K_OK);
        EXPECT_EQ(na, nb);
        for (int32_t i = 0; i < na; ++i) EXPECT_EQ(comment_text(jp2, i), comment_text(j2k, i));
        ASSERT_EQ(ov_j2k_get_input_j2k_tilepart_count(jp2, &a[0]), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_get_input_j2k_tilepart_count(j2k, &b[0]), OV_J2K_OK);
        EXPECT_EQ(a[0], b[0]);
        for (uint32_t i = 0; i < a[0]; ++i) {
            uint32_t ta = 0, tb = 0;
            ASSERT_EQ(ov_j2k_get_input_j2k_tilepart_info(jp2, i, &a[1], &a[2], &ta), OV_J2K_OK);
            ASSERT_EQ(ov_j2k_get_input_j2k_tilepart_info(j2k, i, &b[1], &b[2], &tb), OV_J2K_OK);
            EXPECT_EQ(a[1], b[1]);  // offsets in the codestream
            EXPECT_EQ(a[2], b[2]);
            EXPECT_EQ(ta, tb);
        }

        // Colour: an enumerated colour space, no ICC profile.
        const Box* colr = find_box(boxes, "colr");
        ASSERT_NE(colr, nullptr);
        ASSERT_EQ(file[colr->content], 1) << "not an enumerated colour space";
        int32_t enum_cs = 0;
        ASSERT_EQ(ov_j2k_get_input_jp2_enum_colorspace(jp2, &enum_cs), OV_J2K_OK);
        EXPECT_EQ(uint32_t(enum_cs), j2ktest::be32(file, colr->content + 3));
        unsigned char* icc = nullptr;
        size_t icc_length = 0;
        EXPECT_EQ(ov_j2k_get_input_jp2_restricted_ICCProfile(jp2, &icc, &icc_length), OV_J2K_ERR_NO_ICC);

        // Capture resolution: per inch, N x 254 x 10^(E - 4) / D.
        uint64_t unit = 0, xn = 0, xd = 0, yn = 0, yd = 0;
        const OvJ2kStatus res = ov_j2k_get_input_image_resolution(jp2, &unit, &xn, &xd, &yn, &yd);
        if (const Box* resc = find_box(boxes, "resc")) {
            ASSERT_EQ(res, OV_J2K_OK);
            EXPECT_EQ(unit, uint64_t(OV_J2K_RES_UNIT_INCH));
            auto per_inch = [&](size_t n_at, size_t d_at, size_t e_at, uint64_t num, uint64_t den) {
                const int e = int8_t(file[resc->content + e_at]) - 4;
                uint64_t n = j2ktest::be16(file, resc->content + n_at) * uint64_t(254);
                uint64_t d = j2ktest::be16(file, resc->content + d_at);
                for (int i = 0; i < (e < 0 ? -e : e); ++i) (e < 0 ? d : n) *= 10;
                EXPECT_EQ(num * d, den * n);  // the same fraction, reduced or not
            };
            per_inch(4, 6, 9, xn, xd);
            per_inch(0, 2, 8, yn, yd);
        } else {
            EXPECT_EQ(res, OV_J2K_ERR_NO_RESOLUTION);
        }

        // Metadata boxes: those from jp2h on, up to the codestream.
        const std::map<std::string, int32_t> kinds = {
            {"jp2i", OV_J2K_METADATA_IPR}, {"uuid", OV_J2K_METADATA_UUID}, {"uinf", OV_J2K_METADATA_UUID_INFO},
            {"xml ", OV_J2K_METADATA_XML}};
        std::map<int32_t, uint32_t> want;
        bool after_jp2h = false;
        for (const Box& x : boxes) {
            if (x.type == "ihdr") after_jp2h = true;
            if (x.type == "jp2c") break;
            if (after_jp2h && kinds.count(x.type)) ++want[kinds.at(x.type)];
        }
        for (int32_t kind = 1; kind <= 5; ++kind) {
            uint32_t n = 99;
            ASSERT_EQ(ov_j2k_get_input_jp2_num_metadata_boxes(jp2, kind, &n), OV_J2K_OK);
            EXPECT_EQ(n, want[kind]) << "kind " << kind;
        }
    }
}

// ---- Records filled in place: tile geometry, JP2 boxes and profiles, resolution ----

struct RecordTest : CodecFixture {
    ImageRecord* S = nullptr;
    void SetUp() override {
        CodecFixture::SetUp();
        S = &h->input;
    }
    void add_box(uint64_t kind, const Bytes& content) {
        Jp2Info& j = S->jp2;
        auto* grown = tracked_new_array<MetadataBox>(ctx, j.metadata_count + 1);
        if (j.metadata) {
            std::memcpy(grown, j.metadata, j.metadata_count * sizeof(MetadataBox));
            SafeFreeInternal(ctx, j.metadata);
        }
        j.metadata = grown;
        MetadataBox& m = grown[j.metadata_count++];
        m.kind = kind;
        m.length = uint32_t(content.size());
        m.data = tracked_new_array<unsigned char>(ctx, std::max<size_t>(content.size(), 1));
        std::memcpy(m.data, content.data(), content.size());
    }
};

TEST_F(RecordTest, SelectedTileGeometryFollowsTheResolutionLevel) {
    // 500 x 300 at (100, 100), tiles of 256 from (0, 0): 3 x 2 tiles up to (600, 400).
    S->type = -OV_J2K_TYPE_J2K;
    S->cols = 500;
    S->rows = 300;
    S->image_offset_x = S->image_offset_y = 100;
    struct Case {
        uint64_t tile_size;  // 0: untiled
        int32_t level;
        uint32_t option;
        uint32_t tile;
        OvJ2kStatus status;
        uint64_t x0, y0, width, height;
    };
    const Case cases[] = {
        {256, 1, 0, 0, OV_J2K_OK, 100, 100, 156, 156},
        {256, 1, 0, 5, OV_J2K_OK, 512, 256, 88, 144},  // cut by the image end
        {256, 1, 0, 6, OV_J2K_ERR_INVALID_ARGUMENT, 0, 0, 0, 0},
        {256, 2, 0, 0, OV_J2K_OK, 50, 50, 78, 78},      // half the grid
        {256, 2, 1, 0, OV_J2K_OK, 100, 100, 156, 156},  // the full-size option keeps it
        {0, 1, 0, 0, OV_J2K_OK, 100, 100, 500, 300},    // an untiled image is one tile
        {0, 1, 0, 1, OV_J2K_ERR_INVALID_ARGUMENT, 0, 0, 0, 0},
        {256, 100, 0, 0, OV_J2K_OK, 1, 1, 0, 0},  // a level past any shift of a 64-bit grid
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("tile size " + std::to_string(c.tile_size) + ", level " + std::to_string(c.level) + ", option " +
                     std::to_string(c.option) + ", tile " + std::to_string(c.tile));
        S->tile_width = S->tile_height = c.tile_size;
        ASSERT_EQ(ov_j2k_set_input_j2k_resolution_level(h, c.level, c.option), OV_J2K_OK);
        uint64_t w = 0, ht = 0, x0 = 0, y0 = 0;
        ASSERT_EQ(ov_j2k_get_input_j2k_selected_tile_geometry(h, c.tile, &w, &ht, &x0, &y0), c.status);
        if (c.status != OV_J2K_OK) continue;
        EXPECT_EQ(x0, c.x0);
        EXPECT_EQ(y0, c.y0);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(ht, c.height);
        EXPECT_EQ(ov_j2k_get_input_j2k_selected_tile_geometry(h, c.tile, nullptr, nullptr, nullptr, nullptr),
                  OV_J2K_OK);
    }
}

// The channels of a JP2 palette may outnumber the codestream components, which alone carry
// a registration: the others report none.
TEST_F(RecordTest, RegistrationOfChannelsBeyondTheComponents) {
    S->type = -OV_J2K_TYPE_JP2;
    S->channels = 3;
    S->registration = tracked_new_array<uint16_t>(ctx, 2);
    S->registration[0] = 7;
    S->registration[1] = 9;
    uint16_t x = 0, y = 0;
    ASSERT_EQ(ov_j2k_get_input_j2k_component_registration(h, 0, &x, &y), OV_J2K_OK);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 9);
    ASSERT_EQ(ov_j2k_get_input_j2k_component_registration(h, 2, &x, &y), OV_J2K_OK);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(ov_j2k_get_input_j2k_component_registration(h, 3, &x, &y), OV_J2K_ERR_INVALID_ARGUMENT);
}

Bytes uuid_bytes(unsigned char first) {
    Bytes u(16);
    for (int i = 0; i < 16; ++i) u[i] = static_cast<unsigned char>(first + i);
    return u;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The content of a UUID-info box: "ulst" with the UUIDs, then "url " with the text and its NUL.
Bytes uinf(const std::vector<Bytes>& uuids, const std::string& url) {
    Bytes b;
    j2ktest::put32(b, uint32_t(10 + 16 * uuids.size()));
    b.insert(b.end(), {'u', 'l', 's', 't'});
    j2ktest::put16(b, uint32_t(uuids.size()));
    for (const Bytes& u : uuids) b.insert(b.end(), u.begin(), u.end());
    j2ktest::put32(b, uint32_t(url.size() + 1 + 12));
    b.insert(b.end(), {'u', 'r', 'l', ' '});
    j2ktest::put32(b, 0);
    b.insert(b.end(), url.begin(), url.end());
    b.push_back(0);
    return b;
}

TEST_F(RecordTest, MetadataBoxesByKindAndIndex) {
    S->type = -OV_J2K_TYPE_JP2;
    Bytes uuid_box = uuid_bytes(0xA0);
    const Bytes payload = text_bytes("uuid payload");
    uuid_box.insert(uuid_box.end(), payload.begin(), payload.end());
    add_box(OV_J2K_METADATA_XML, text_bytes("<first/>"));
    add_box(OV_J2K_METADATA_UUID, uuid_box);
    add_box(OV_J2K_METADATA_UUID, uuid_bytes(0x10));  // a UUID and no payload
    add_box(OV_J2K_METADATA_XML, text_bytes("<second/>"));
    add_box(OV_J2K_METADATA_IPR, text_bytes("ipr"));

    uint32_t n = 0;
    ASSERT_EQ(ov_j2k_get_input_jp2_num_metadata_boxes(h, OV_J2K_METADATA_XML, &n), OV_J2K_OK);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(ov_j2k_get_input_jp2_num_metadata_boxes(h, OV_J2K_METADATA_URL, &n), OV_J2K_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ov_j2k_get_input_jp2_num_metadata_boxes(h, OV_J2K_METADATA_XML, nullptr), OV_J2K_ERR_NULL_ARGUMENT);

    // Index 1 of the XML kind is the second XML box, past the UUID boxes.
    unsigned char* data = nullptr;
    size_t length = 0;
    ASSERT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_XML, 1, &data, &length, nullptr, nullptr),
              OV_J2K_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "<second/>");
    ov_j2k_free(h, data);
    data = nullptr;
    // A UUID box: its payload, and the UUID in a 16-byte buffer of its own.
    unsigned char* uuid = nullptr;
    size_t uuid_length = 0;
    ASSERT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_UUID, 0, &data, &length, &uuid, &uuid_length),
              OV_J2K_OK);
    EXPECT_EQ(Bytes(data, data + length), payload);
    EXPECT_EQ(uuid_length, 16u);
    EXPECT_EQ(Bytes(uuid, uuid + 16), uuid_bytes(0xA0));
    ov_j2k_free(h, data);
    ov_j2k_free(h, uuid);
    data = nullptr;
    ASSERT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_UUID, 1, &data, &length, nullptr, nullptr),
              OV_J2K_OK);
    EXPECT_EQ(length, 0u);
    ov_j2k_free(h, data);

    // The caller's UUID buffer needs a size of 16; the data buffer needs a size at all.
    unsigned char mine[16];
    unsigned char* pm = mine;
    data = nullptr;
    uuid_length = 8;
    EXPECT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_UUID, 0, &data, &length, &pm, &uuid_length),
              OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(uuid_length, 16u);
    EXPECT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_UUID, 0, &data, &length, &pm, nullptr),
              OV_J2K_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_UUID, 0, &data, &length, &pm, &uuid_length),
              OV_J2K_OK);
    EXPECT_EQ(Bytes(mine, mine + 16), uuid_bytes(0xA0));
    ov_j2k_free(h, data);
    unsigned char four[4];
    unsigned char* p4 = four;
    length = sizeof four;
    EXPECT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_XML, 0, &p4, &length, nullptr, nullptr),
              OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_XML, 0, &p4, nullptr, nullptr, nullptr),
              OV_J2K_ERR_INVALID_ARGUMENT);

    // Indexes: beyond all boxes, beyond the boxes of the kind, and a kind with none.
    data = nullptr;
    EXPECT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_XML, 5, &data, &length, nullptr, nullptr),
              OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_XML, 2, &data, &length, nullptr, nullptr),
              OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_URL, 0, &data, &length, nullptr, nullptr),
              OV_J2K_ERR_INVALID_ARGUMENT);

    // A UUID box too short for its UUID is refused, not read past.
    add_box(OV_J2K_METADATA_UUID, Bytes(5, 1));
    EXPECT_EQ(ov_j2k_get_input_jp2_metadata_box(h, OV_J2K_METADATA_UUID, 2, &data, &length, &uuid, &uuid_length),
              OV_J2K_ERR_BAD_ICC);
    EXPECT_EQ(data, nullptr);
}

TEST_F(RecordTest, UuidInfoBoxes) {
    S->type = -OV_J2K_TYPE_JP2;
    add_box(OV_J2K_METADATA_XML, text_bytes("<x/>"));
    add_box(OV_J2K_METADATA_UUID_INFO, uinf({uuid_bytes(1), uuid_bytes(50), uuid_bytes(99)}, "http://host/a"));
    add_box(OV_J2K_METADATA_UUID_INFO, uinf({}, ""));

    unsigned char* list = nullptr;
    uint32_t count = 0;
    char* url = nullptr;
    size_t url_length = 0;
    ASSERT_EQ(ov_j2k_get_input_jp2_UUIDInfo_box(h, 0, &list, &count, &url, &url_length), OV_J2K_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(Bytes(list + 16, list + 32), uuid_bytes(50));
    EXPECT_EQ(url_length, 14u);  // with its NUL
    EXPECT_STREQ(url, "http://host/a");
    ov_j2k_free(h, list);
    ov_j2k_free(h, url);
    list = nullptr;
    url = nullptr;
    ASSERT_EQ(ov_j2k_get_input_jp2_UUIDInfo_box(h, 1, &list, &count, &url, &url_length), OV_J2K_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(url_length, 1u);
    ov_j2k_free(h, list);
    ov_j2k_free(h, url);

    // Caller's buffers: the list is compared in entries and copied before the URL is compared.
    unsigned char two[32];
    unsigned char* pl = two;
    count = 2;
    url = nullptr;
    EXPECT_EQ(ov_j2k_get_input_jp2_UUIDInfo_box(h, 0, &pl, &count, &url, &url_length), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(url, nullptr);
    unsigned char three[48] = {};
    char small[4];
    pl = three;
    char* pu = small;
    url_length = sizeof small;
    EXPECT_EQ(ov_j2k_get_input_jp2_UUIDInfo_box(h, 0, &pl, &count, &pu, &url_length), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(url_length, 14u);
    EXPECT_EQ(Bytes(three + 32, three + 48), uuid_bytes(99));

    EXPECT_EQ(ov_j2k_get_input_jp2_UUIDInfo_box(h, 2, &list, &count, &url, &url_length), OV_J2K_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ov_j2k_get_input_jp2_UUIDInfo_box(h, 3, &list, &count, &url, &url_length), OV_J2K_ERR_INVALID_ARGUMENT);

    // A box whose counts run past its end is refused: a list count too large, a URL length
    // too large or too small for its own header.
    Bytes b = uinf({uuid_bytes(1)}, "abc");
    Bytes long_list = b;
    long_list[9] = 2;
    Bytes long_url = b;
    long_url[10 + 16 + 3] += 1;
    Bytes short_url = b;
    short_url[10 + 16 + 3] = 11;
    add_box(OV_J2K_METADATA_UUID_INFO, long_list);
    add_box(OV_J2K_METADATA_UUID_INFO, long_url);
    add_box(OV_J2K_METADATA_UUID_INFO, short_url);
    add_box(OV_J2K_METADATA_UUID_INFO, Bytes(9, 0));
    for (uint32_t i = 2; i < 6; ++i) {
        list = nullptr;
        url = nullptr;
        EXPECT_EQ(ov_j2k_get_input_jp2_UUIDInfo_box(h, i, &list, &count, &url, &url_length), OV_J2K_ERR_BAD_ICC)
            << "box " << i;
        EXPECT_EQ(list, nullptr);
    }
}

TEST_F(RecordTest, RestrictedIccProfileAndEnumeratedColourSpace) {
    S->type = -OV_J2K_TYPE_JP2;
    unsigned char* data = nullptr;
    size_t length = 0;
    int32_t cs = 0;
    EXPECT_EQ(ov_j2k_get_input_jp2_restricted_ICCProfile(h, &data, &length), OV_J2K_ERR_NO_ICC);
    S->jp2.enum_colorspace = OV_J2K_ENUMCS_SYCC;
    ASSERT_EQ(ov_j2k_get_input_jp2_enum_colorspace(h, &cs), OV_J2K_OK);
    EXPECT_EQ(cs, OV_J2K_ENUMCS_SYCC);

    const Bytes profile = uuid_bytes(7);
    S->jp2.icc_profile = tracked_new_array<unsigned char>(ctx, profile.size());
    std::memcpy(S->jp2.icc_profile, profile.data(), profile.size());
    S->jp2.icc_length = profile.size();
    EXPECT_EQ(ov_j2k_get_input_jp2_enum_colorspace(h, &cs), OV_J2K_ERR_ICC_COLORSPACE);
    EXPECT_EQ(ov_j2k_get_input_jp2_enum_colorspace(h, nullptr), OV_J2K_ERR_ICC_COLORSPACE);

    // Always a tracked block of length + 1 bytes, even with an output allocator set.
    auto alloc = [](void*, size_t) -> void* { return nullptr; };
    auto release = [](void*, void*) {};
    ASSERT_EQ(ov_j2k_set_output_memory_callback(h, nullptr, alloc, release), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_get_input_jp2_restricted_ICCProfile(h, &data, &length), OV_J2K_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(tracked_block_size(data), 17u);
    EXPECT_EQ(Bytes(data, data + 16), profile);
    EXPECT_EQ(ov_j2k_free(h, data), OV_J2K_OK);
    unsigned char small[8];
    unsigned char* ps = small;
    length = sizeof small;
    EXPECT_EQ(ov_j2k_get_input_jp2_restricted_ICCProfile(h, &ps, &length), OV_J2K_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(ov_j2k_get_input_jp2_restricted_ICCProfile(h, &ps, nullptr), OV_J2K_ERR_INVALID_ARGUMENT);
}

TEST_F(RecordTest, CaptureResolution) {
    uint64_t unit = 0, xn = 0, xd = 0, yn = 0, yd = 0;
    S->type = -OV_J2K_TYPE_J2K;
    EXPECT_EQ(ov_j2k_get_input_image_resolution(h, &unit, &xn, &xd, &yn, &yd), OV_J2K_ERR_NO_INPUT);
    S->type = -OV_J2K_TYPE_JP2;
    EXPECT_EQ(ov_j2k_get_input_image_resolution(h, &unit, &xn, &xd, &yn, &yd), OV_J2K_ERR_NO_RESOLUTION);
    S->resolution = {OV_J2K_RES_UNIT_INCH, 72, 1, 76200, 10000};
    ASSERT_EQ(ov_j2k_get_input_image_resolution(h, &unit, &xn, &xd, &yn, &yd), OV_J2K_OK);
    EXPECT_EQ(unit, uint64_t(OV_J2K_RES_UNIT_INCH));
    EXPECT_EQ(xn, 72u);
    EXPECT_EQ(yd, 10000u);
    // TIFF is read again from its header, which this build has no reader for.
    S->type = -OV_J2K_TYPE_TIFF;
    EXPECT_EQ(ov_j2k_get_input_image_resolution(h, &unit, &xn, &xd, &yn, &yd), OV_J2K_ERR_NO_TIFF_DATA);
    S->data = tracked_new_array<unsigned char>(ctx, 8);
    S->length = 8;
    EXPECT_EQ(ov_j2k_get_input_image_resolution(h, &unit, &xn, &xd, &yn, &yd), OV_J2K_ERR_NOT_IN_BUILD);
}

}  // namespace
