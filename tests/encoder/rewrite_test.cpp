// The rewrite without decoding: its limits and refusals, the markers it writes (layer
// count, the geometry of a selected tile, length markers, precinct sizes, comments), the
// colour transform with component selections, JP2 and PDF output, and damaged inputs.
#include <filesystem>
#include <stdexcept>

#include "fuzz/rewrite_one.h"
#include "rewrite_util.h"

namespace {

using namespace interop;
using namespace rewrite_test;

// Reads two bytes big-endian, the byte order of codestream marker fields: FF 52 gives 0xFF52.
// There is no bounds check, so the caller must know that i + 1 lies inside b.
uint32_t u16(const Bytes& b, size_t i) { return uint32_t(b[i]) << 8 | b[i + 1]; }
// The high half comes first, so 6A 50 20 20 gives 0x6A502020. u16 returns an unsigned 32-bit
// value, so the shift by 16 loses nothing.
uint32_t u32(const Bytes& b, size_t i) { return u16(b, i) << 16 | u16(b, i + 2); }

// Gives the first match in codestream order, so for SOT (0xFF90) the first tile-part, and null
// when the code is absent. The result points into ms: callers keep the vector in a named local,
// since a temporary would leave the pointer dangling.
const Marker* find_marker(const std::vector<Marker>& ms, uint16_t code) {
    for (const Marker& m : ms)
        if (m.code == code) return &m;
    return nullptr;
}

// COD fields: layers, and the precinct bytes when present.
uint32_t cod_layers(const Bytes& b) {
    // Offsets count from the marker code itself: code at +0, segment length at +2, coding style
    // flags at +4, progression order at +5, layer count at +6, colour transform at +8,
    // decomposition levels at +9.
    const auto ms = header_markers(b);
    const Marker* m = find_marker(ms, 0xFF52);
    // A COD cannot carry a layer count of 0, so a missing marker shows up as a failed comparison
    // in the callers.
    return m ? u16(b, m->at + 6) : 0;
}
std::vector<uint8_t> cod_precincts(const Bytes& b) {
    const auto ms = header_markers(b);
    const Marker* m = find_marker(ms, 0xFF52);
    // Bit 0 of the style flags says that precinct sizes follow. Without it there are no such
    // bytes, and the empty result makes the callers' size checks fail before they index.
    if (!m || !(b[m->at + 4] & 1)) return {};
    const uint32_t levels = b[m->at + 9];
    // One byte per resolution, which is one more than the levels: 3 levels give the four bytes at
    // +14 to +17. Resolution 0 comes first; the low nibble is the width exponent, the high nibble
    // the height exponent.
    return std::vector<uint8_t>(b.begin() + long(m->at + 14), b.begin() + long(m->at + 15 + levels));
}

// Throws when the tool is absent, which GoogleTest reports as a failure. Tests therefore run
// NEED_OPJ first, so that a machine without the tools skips them instead.
const Stream& opj(const ImageSpec& s, const char* options) {
    if (!have_tool("opj_compress")) throw std::runtime_error("no opj_compress");
    return encode(Tool::kOpj, s, options);
}

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would run on.
#define NEED_OPJ()                                                                      \
    if (!have_tool("opj_compress") || !have_tool("opj_decompress")) GTEST_SKIP() << "no reference tools"

// The rewrite decodes (in ours) exactly as the source with controls `c`.
void expect_same_decode(const Bytes& rewritten, const Bytes& source, const Controls& c = {}) {
    // The controls go to the source alone. The rewrite has already dropped what they leave out, so
    // it is decoded whole.
    const Decoded got = decode(rewritten), want = decode(source, c);
    // A failed ASSERT here leaves only this helper; the calling test continues with its next
    // statement.
    ASSERT_TRUE(got.ok()) << got.status;
    ASSERT_TRUE(want.ok()) << want.status;
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.cols, want.cols);
    // Comparing inside EXPECT_TRUE keeps the sample buffers out of the failure message.
    EXPECT_TRUE(got.raw == want.raw) << "the rewrite decodes differently";
}

// opj_decompress decodes the rewrite as it decodes the source with `args`.
void expect_reference_same(const Stream& source, const Bytes& rewritten, const std::string& name,
                           const std::string& args = "") {
    // The name becomes part of a file name in the shared work directory, so each use needs its
    // own, or one test's codestream replaces another's.
    const std::string path = work_dir() + "rewrite_" + name + ".j2k";
    write_file(path, rewritten);
    // Only the source gets the options, for the same reason as in expect_same_decode: the rewrite
    // carries the selection in itself.
    const Planes* want = reference_decode(Tool::kOpj, source, args);
    const Planes* got = reference_decode(Tool::kOpj, Stream{true, path, rewritten}, "");
    // Null means that the decoder gave no planes, so both pointers are checked before the
    // comparison dereferences them.
    ASSERT_TRUE(want && got) << "opj_decompress refused a codestream";
    EXPECT_TRUE(planes_near(*got, *want, 0));
}

// Quality levels count down from the best: 1 keeps every layer, and each further level drops one
// more from the end.
TEST(RewriteLayers, QualityLevelKeepsTheLayersItDecodes) {
    NEED_OPJ();
    const Stream& in = opj(pnm_image(48, 40, 1), "-n 3 -r 100,80,60,50,40,30,20,10,5,1");
    ASSERT_TRUE(in.ok);
    ASSERT_EQ(cod_layers(in.bytes), 10u);
    for (int q : {1, 3, 10}) {
        SCOPED_TRACE(q);
        Rewrite k;
        k.quality = q;
        const Rewritten r = rewrite(in.bytes, k);
        ASSERT_TRUE(r.ok()) << r.status;
        // With 10 layers, level 1 leaves 10, level 3 leaves 8 and level 10 leaves 1.
        EXPECT_EQ(cod_layers(r.bytes), uint32_t(10 - q + 1));
        Controls c;
        c.quality = q;
        expect_same_decode(r.bytes, in.bytes, c);
    }
}

TEST(RewriteLayers, QualityLevelAboveTheLayerCountIsRefused) {
    // It once wrapped the layer count to 65535 and read past the contribution records.
    NEED_OPJ();
    const Stream& in = opj(pnm_image(48, 40, 1), "-n 3 -r 20,5,1");
    ASSERT_TRUE(in.ok);
    // Three layers allow levels 1 to 3, the last leaving one layer. 4 is the first level that
    // would leave none, and 1000 lies far outside.
    for (int q : {4, 5, 1000}) {
        Rewrite k;
        k.quality = q;
        EXPECT_EQ(rewrite(in.bytes, k).status, OV_J2K_ERR_INVALID_ARGUMENT) << q;
    }
}

TEST(RewriteResolutions, SubsamplingPastWhatSizCanHoldIsRefused) {
    // XRsiz and YRsiz are single bytes: 1 x 1 components reduced by 8 levels, or 2 x 2
    // ones by 7, would need 256.
    NEED_OPJ();
    // Nine resolutions mean 8 levels, so resolution 9 exists in the source and it is the
    // byte-sized field that sets the limit, not the level count.
    const Stream& grey = opj(pnm_image(300, 300, 1), "-n 9");
    ASSERT_TRUE(grey.ok);
    Rewrite k;
    // Resolution 9 drops 8 levels, and 1 x 2^8 = 256 is one more than a byte holds.
    k.resolution = 9;
    EXPECT_EQ(rewrite(grey.bytes, k).status, OV_J2K_ERR_INVALID_ARGUMENT);
    k.resolution = 8;  // 128 still fits
    const Rewritten r = rewrite(grey.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    const Siz siz = read_siz(r.bytes);
    ASSERT_TRUE(siz.ok);
    EXPECT_EQ(siz.comps[0].dx, 128u);
    EXPECT_EQ(siz.X, 300u);  // the reference grid stays
    Controls c;
    c.resolution = 8;
    expect_same_decode(r.bytes, grey.bytes, c);

    // Eight resolutions mean 7 levels. Dropping all of them takes the first component to 128,
    // which fits, but the 2 x 2 ones to 2 x 2^7 = 256, so a single component over the limit
    // refuses the whole rewrite.
    const Stream& chroma =
        opj(raw_image(300, 300, 3, 8, false, {{1, 1}, {2, 2}, {2, 2}}), "-n 8");
    ASSERT_TRUE(chroma.ok);
    k.resolution = 8;
    EXPECT_EQ(rewrite(chroma.bytes, k).status, OV_J2K_ERR_INVALID_ARGUMENT);
}

TEST(RewriteResolutions, LevelBeyondTheSmallestComponentIsLowered) {
    NEED_OPJ();
    const Stream& in = opj(pnm_image(70, 60, 3), "-n 6 -r 10,1");  // 5 levels
    ASSERT_TRUE(in.ok);
    Rewrite k;
    // Resolution 9 asks for 8 dropped levels where the source has 5. Unlike a quality level past
    // the last layer, this is lowered to what exists and not refused.
    k.resolution = 9;
    const Rewritten r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    const Siz siz = read_siz(r.bytes);
    ASSERT_TRUE(siz.ok);
    // Dropping 5 levels multiplies the subsampling of 1 by 2^5 = 32.
    EXPECT_EQ(siz.comps[0].dx, 32u);  // 5 levels dropped
    const auto ms = header_markers(r.bytes);
    const Marker* cod = find_marker(ms, 0xFF52);
    ASSERT_NE(cod, nullptr);
    EXPECT_EQ(r.bytes[cod->at + 9], 0) << "levels left in COD";
    Controls c;
    // The source is decoded at resolution 6, five levels down, which is the level the request was
    // lowered to.
    c.resolution = 6;
    expect_same_decode(r.bytes, in.bytes, c);
}

TEST(RewriteTile, SelectedTileIsTheWholeOutput) {
    NEED_OPJ();
    const Stream& in = opj(pnm_image(64, 48, 3), "-n 3 -t 20,15 -T 3,2 -d 5,7");
    ASSERT_TRUE(in.ok);
    Rewrite k;
    k.tile = 5;  // column 1, row 1 of 4 x 4 tiles
    k.tlm = true;
    const Rewritten r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    const Siz siz = read_siz(r.bytes);
    ASSERT_TRUE(siz.ok);
    // Tiles of 20 x 15 start at (3, 2), so column 1, row 1 runs from (3 + 20, 2 + 15) = (23, 17)
    // to (43, 32). It lies wholly inside the image, so no edge is clipped. Image and tile origin
    // must coincide for the new grid to hold exactly one tile.
    EXPECT_EQ(siz.X0, 23u);
    EXPECT_EQ(siz.Y0, 17u);
    EXPECT_EQ(siz.XT0, 23u);
    EXPECT_EQ(siz.YT0, 17u);
    EXPECT_EQ(siz.X, 43u);
    EXPECT_EQ(siz.Y, 32u);
    EXPECT_EQ(siz.tiles_x() * siz.tiles_y(), 1u);
    // One TLM entry, for the one tile-part (it listed every input tile once).
    const auto ms = header_markers(r.bytes);
    const Marker* tlm = find_marker(ms, 0xFF55);
    ASSERT_NE(tlm, nullptr);
    // The segment length leaves out the marker code: 2 bytes for itself, 2 for the index and size
    // fields, and 4 for one tile-part length without a tile number.
    EXPECT_EQ(tlm->length, 8u);
    const Marker* sot = find_marker(ms, 0xFF90);
    ASSERT_NE(sot, nullptr);
    // The first TLM length is at +6 and the tile-part length in SOT is also at +6 from its marker.
    // Both count from the first byte of SOT to the end of the tile-part, so they must be equal.
    EXPECT_EQ(u32(r.bytes, tlm->at + 6), u32(r.bytes, sot->at + 6));
    // The tile was number 5 in the source but is the only one in the output grid, so it has to be
    // renumbered to 0.
    EXPECT_EQ(u16(r.bytes, sot->at + 4), 0u) << "Isot";
    Controls c;
    c.tile = 5;
    expect_same_decode(r.bytes, in.bytes, c);
}

TEST(RewriteMarkers, TlmListsEveryTileInCodestreamOrder) {
    NEED_OPJ();
    const Stream& in = opj(pnm_image(64, 48, 3), "-n 3 -t 32,24");
    ASSERT_TRUE(in.ok);
    Rewrite k;
    k.tlm = true;
    const Rewritten r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    const auto ms = header_markers(r.bytes);
    const Marker* tlm = find_marker(ms, 0xFF55);
    ASSERT_NE(tlm, nullptr);
    // 64 x 48 in tiles of 32 x 24 makes four, so four 4-byte lengths follow the 4 fixed bytes.
    ASSERT_EQ(tlm->length, 4u + 4 * 4);
    size_t n = 0;
    for (const Marker& m : ms) {
        if (m.code != 0xFF90) continue;
        // The entries carry no tile number, so the n-th length can only belong to the n-th
        // tile-part. The loop pairs them by position.
        EXPECT_EQ(u32(r.bytes, tlm->at + 6 + 4 * n), u32(r.bytes, m.at + 6)) << "tile-part " << n;
        ++n;
    }
    // Catches a codestream with fewer tile-parts than the table lists, which the comparisons in
    // the loop alone would let through.
    EXPECT_EQ(n, 4u);
}

TEST(RewriteMarkers, PacketLengthOptionsAreTheOutputsNotTheInputsSegments) {
    // The PLT option of a tile was once looked up on the stack of PLT segments read.
    if (!have_tool("grk_compress")) GTEST_SKIP() << "no grk_compress";
    const Stream& in = encode(Tool::kGrk, pnm_image(64, 48, 3), "-n 3 -t 32,24 -L");
    ASSERT_TRUE(in.ok);
    // Checks the source first: without PLT in the input, the "as the input" case below would prove
    // nothing.
    ASSERT_EQ(count_markers(in.bytes, 0xFF58), 4u) << "the source carries PLT in every tile";
    // Lists the tile of each PLT segment. PLT has no tile number of its own, so it belongs to the
    // tile of the last SOT before it; this relies on the markers coming in codestream order.
    auto plt_tiles = [](const Bytes& b) {
        std::vector<uint32_t> tiles;
        uint32_t current = 0;
        for (const Marker& m : header_markers(b)) {
            if (m.code == 0xFF90) current = u16(b, m.at + 4);
            if (m.code == 0xFF58) tiles.push_back(current);
        }
        return tiles;
    };
    Rewrite k;  // unset: as the input
    Rewritten r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    EXPECT_EQ(plt_tiles(r.bytes), (std::vector<uint32_t>{0, 1, 2, 3}));
    expect_same_decode(r.bytes, in.bytes);
    k.plt = 0, k.plt_tile = 1;  // off for tile 1 only
    r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    EXPECT_EQ(plt_tiles(r.bytes), (std::vector<uint32_t>{0, 2, 3}));
    // k still holds tile 1 from the case before, so the tile has to be set back: -1 applies the
    // setting to all tiles, which the empty list then shows.
    k.plt = 0, k.plt_tile = -1;
    r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    EXPECT_TRUE(plt_tiles(r.bytes).empty());
    expect_same_decode(r.bytes, in.bytes);
}

TEST(RewriteMarkers, UnsetOrderAndMarkersKeepTheInputs) {
    NEED_OPJ();
    const Stream& in = opj(pnm_image(40, 30, 3), "-n 3 -r 8,1 -p RPCL -SOP -EPH");
    ASSERT_TRUE(in.ok);
    const Rewritten r = rewrite(in.bytes, {});
    ASSERT_TRUE(r.ok()) << r.status;
    const auto ms = header_markers(r.bytes);
    const Marker* cod = find_marker(ms, 0xFF52);
    ASSERT_NE(cod, nullptr);
    // In the style flags 2 stands for SOP and 4 for EPH. Comparing the masked value with 6
    // requires both, where a plain non-zero test would accept either.
    EXPECT_EQ(r.bytes[cod->at + 4] & 6, 6) << "SOP and EPH";
    EXPECT_EQ(r.bytes[cod->at + 5], OV_J2K_PROGRESSION_RPCL);
    expect_same_decode(r.bytes, in.bytes);
}

TEST(RewritePrecincts, SmallerThanTheCodeBlocksAreRaised) {
    NEED_OPJ();
    const Stream& in = opj(pnm_image(90, 70, 1), "-n 4 -r 10,1 -b 32,32");
    ASSERT_TRUE(in.ok);
    Rewrite k;
    // Each entry is a resolution and two size exponents, here 2^2 = 4 samples each way, far below
    // the 32 x 32 code-blocks. Four resolutions come from -n 4.
    for (uint32_t r = 0; r <= 3; ++r) k.precincts.push_back({r, 2, 2});
    const Rewritten r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    const std::vector<uint8_t> pp = cod_precincts(r.bytes);
    ASSERT_EQ(pp.size(), 4u);
    // Code-blocks of 32 have exponent 5, and at resolution 0 a precinct of the same size holds
    // one. Above it a precinct is shared out to subbands of half the size, so it needs exponent 6
    // to hold a 32 x 32 block.
    EXPECT_EQ(pp[0], 0x55);
    for (size_t i = 1; i < pp.size(); ++i) EXPECT_EQ(pp[i], 0x66) << i;
    expect_same_decode(r.bytes, in.bytes);
}

TEST(RewritePrecincts, CodeBlockSizeBoundByTheInputsPrecinctsStays) {
    // 32 x 32 code-blocks in precincts of 128, then 16, 8 and 4 samples: above the finest
    // resolution the precincts make them smaller, and a larger precinct there would once
    // have made them 32 x 32 again over data coded in the smaller size.
    NEED_OPJ();
    // The sizes are given from the finest resolution down, and the last is halved for each further
    // one. In COD order, coarsest first, the exponents are thus 2, 3, 4 and 7.
    const Stream& in = opj(pnm_image(90, 70, 1), "-n 4 -r 10,1 -b 32,32 -c [128,128],[16,16]");
    ASSERT_TRUE(in.ok);
    const std::vector<uint8_t> before = cod_precincts(in.bytes);
    ASSERT_EQ(before.size(), 4u);
    Rewrite k;
    for (uint32_t r = 0; r <= 3; ++r) k.precincts.push_back({r, 7, 7});
    const Rewritten r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    const std::vector<uint8_t> pp = cod_precincts(r.bytes);
    ASSERT_EQ(pp.size(), 4u);
    for (size_t i = 0; i < pp.size(); ++i) {
        // The precincts are square, so the width nibble speaks for both.
        const uint32_t exponent = before[i] & 0x0F;
        // True where the precinct, halved above resolution 0, is smaller than the code-block
        // exponent 5. Resolution 1 has 3 - 1 = 2 and keeps its 0x33; resolution 3 has 7 - 1 = 6
        // and takes the requested 0x77.
        const bool bound = (i ? exponent - 1 : exponent) < 5;
        EXPECT_EQ(pp[i], bound ? before[i] : 0x77) << "resolution " << i;
    }
    EXPECT_EQ(pp[3], 0x77) << "the finest resolution takes the new size";
    expect_same_decode(r.bytes, in.bytes);
    // The reference decoder has to agree too, as our writer and reader could share one wrong idea
    // of the code-block size.
    expect_reference_same(in, r.bytes, "precincts_kept");
}

TEST(RewriteComments, EachCommentOnceAcrossTiles) {
    // The input's comments were once merged again at every tile.
    NEED_OPJ();
    // Tiles of 16 x 16 make 12 here, so a comment repeated per tile would push the count well past
    // n + 1.
    const Stream& in = opj(pnm_image(64, 48, 3), "-n 3 -t 16,16 -C source-comment");
    ASSERT_TRUE(in.ok);
    const size_t n = count_markers(in.bytes, 0xFF64);
    ASSERT_GE(n, 1u);
    Rewrite k;
    k.comments = {"added"};
    Rewritten r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    EXPECT_EQ(count_markers(r.bytes, 0xFF64), n + 1);
    // Comment text is stored as plain bytes, so a search of the whole codestream finds it.
    // Building the string from iterators keeps zero bytes from ending it early.
    const std::string text(r.bytes.begin(), r.bytes.end());
    EXPECT_NE(text.find("added"), std::string::npos);
    EXPECT_NE(text.find("source-comment"), std::string::npos);
    // Cleared comments drop the input's.
    k.clear_comments = true;
    // k still holds "added", so the one comment left is the new one.
    r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    EXPECT_EQ(count_markers(r.bytes, 0xFF64), 1u);
    expect_same_decode(r.bytes, in.bytes);
}

TEST(RewriteComponents, ColourTransformFollowsComponentsZeroToTwo) {
    // Four components with the colour transform: a rewrite of all of them keeps it, a
    // range from component 1 drops it (components 1 to 3 are no colour triple).
    NEED_OPJ();
    const ImageSpec s = raw_image(40, 30, 4, 8, false);
    const Stream& in = opj(s, "-n 3 -mct 1");
    ASSERT_TRUE(in.ok);
    Rewritten r = rewrite(in.bytes, {});
    ASSERT_TRUE(r.ok()) << r.status;
    expect_same_decode(r.bytes, in.bytes);
    expect_reference_same(in, r.bytes, "rgba");

    Rewrite k;
    // The end is exclusive: this selects components 1, 2 and 3.
    k.first = 1, k.end = 4;
    r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    const auto ms = header_markers(r.bytes);
    const Marker* cod = find_marker(ms, 0xFF52);
    ASSERT_NE(cod, nullptr);
    EXPECT_EQ(r.bytes[cod->at + 8], 0) << "no colour transform over components 1 to 3";
    // Only the reference decoder is asked here. With a component range our decoder gives the
    // colour components of the source, while the rewrite holds the stored ones.
    expect_reference_same(in, r.bytes, "rgba_123", "-c 1,2,3");
}

TEST(RewriteComponents, ColourTransformOverrideZeroKeepsTheStoredComponents) {
    NEED_OPJ();
    const Stream& in = opj(pnm_image(40, 30, 3), "-n 3 -r 6,1");
    ASSERT_TRUE(in.ok);
    Rewrite k;
    k.color_override = 0;
    const Rewritten r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    const std::string path = work_dir() + "rewrite_no_transform.j2k";
    write_file(path, r.bytes);
    const Planes* got = reference_decode(Tool::kOpj, Stream{true, path, r.bytes}, "");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    for (int c = 0; c < 3; ++c) {
        // One component at a time comes out as stored, without the transform.
        const Planes* want = reference_decode(Tool::kOpj, in, "-c " + std::to_string(c));
        ASSERT_TRUE(want && want->size() == 1);
        // Takes one plane out of the full decode and wraps it, so that it compares with the
        // single-plane result.
        EXPECT_TRUE(planes_near(Planes{(*got)[size_t(c)]}, *want, 0)) << c;
    }
}

TEST(RewriteComponents, RangeOutsideTheComponentsIsRefused) {
    NEED_OPJ();
    const Stream& in = opj(pnm_image(40, 30, 3), "-n 3");
    ASSERT_TRUE(in.ok);
    Rewrite k;
    // Components are numbered 0 to 2, so 3 is the first outside. Which error comes back is left
    // open; only success is wrong.
    k.first = 3, k.end = 4;
    const Rewritten r = rewrite(in.bytes, k);
    EXPECT_NE(r.status, OV_J2K_OK);
}

TEST(RewriteOutput, Jp2WrapsTheRewriteAndPdfIsNotInTheBuild) {
    NEED_OPJ();
    const Stream& in = opj(pnm_image(40, 30, 3), "-n 3 -r 8,1");
    ASSERT_TRUE(in.ok);
    Rewrite k;
    k.resolution = 2;
    k.type = OV_J2K_TYPE_JP2;
    const Rewritten r = rewrite(in.bytes, k);
    ASSERT_TRUE(r.ok()) << r.status;
    // The JP2 signature box takes 12 bytes, so this check also covers the read of the box type,
    // which follows the 4-byte box length.
    ASSERT_GT(r.bytes.size(), 12u);
    EXPECT_EQ(u32(r.bytes, 4), 0x6A502020u);  // "jP  "
    Controls c;
    c.resolution = 2;
    expect_same_decode(r.bytes, in.bytes, c);
    // A JP2 input rewrites as its codestream does.
    const Rewritten again = rewrite(r.bytes, {});
    ASSERT_TRUE(again.ok()) << again.status;
    Rewrite j2k = k;
    j2k.type = OV_J2K_TYPE_J2K;
    // Rewriting the JP2 with nothing set must give, byte for byte, what reducing the source
    // straight to a codestream gives: neither the wrapper nor a second pass may leave a trace.
    EXPECT_TRUE(again.bytes == rewrite(in.bytes, j2k).bytes);
    k.type = OV_J2K_TYPE_PDF;
    EXPECT_EQ(rewrite(in.bytes, k).status, OV_J2K_ERR_NOT_IN_BUILD);
}

TEST(RewriteOutput, CallersBufferAndOutputFunction) {
    NEED_OPJ();
    const Stream& in = opj(pnm_image(40, 30, 1), "-n 3");
    ASSERT_TRUE(in.ok);
    const Rewritten whole = rewrite(in.bytes, {});
    ASSERT_TRUE(whole.ok());
    CodecHandle* h = nullptr;
    ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_input_image(h, in.bytes.data(), in.bytes.size()), OV_J2K_OK);
    ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
    // One byte short of what is needed, and filled with 0xAB so that a partial write would show.
    Bytes buf(whole.bytes.size() - 1, 0xAB);
    unsigned char* p = buf.data();
    size_t len = buf.size();
    EXPECT_EQ(ov_j2k_get_output_image(h, &p, &len), OV_J2K_ERR_BUFFER_TOO_SMALL);
    // On this failure the length comes back as the size needed, so a caller can allocate that much
    // and call again.
    EXPECT_EQ(len, whole.bytes.size());
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char v) { return v == 0xAB; }));
    buf.assign(whole.bytes.size(), 0);
    // Pointer and length are both passed by address, so they are set afresh. Growing the vector
    // may also have moved its storage, which would leave the old pointer invalid.
    p = buf.data();
    len = buf.size();
    ASSERT_EQ(ov_j2k_get_output_image(h, &p, &len), OV_J2K_OK);
    EXPECT_TRUE(buf == whole.bytes);
    // An output function receives the whole codestream; one that refuses cancels.
    struct Sink {
        Bytes got;
        int calls = 0;
        int answer = OV_J2K_CALLBACK_RELEASE;
        // Static, so that it converts to a plain function pointer; the sink itself arrives through
        // the context argument.
        static int take(void* c, unsigned char* data, size_t length) {
            auto* s = static_cast<Sink*>(c);
            s->got.insert(s->got.end(), data, data + length);
            ++s->calls;
            return s->answer;
        }
    } sink;
    ASSERT_EQ(ov_j2k_get_output_image_by_callback(h, &Sink::take, &sink), OV_J2K_OK);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_TRUE(sink.got == whole.bytes);
    // An answer other than the release code stands for a caller that refuses the data, and the
    // call has to report it as aborted.
    sink.answer = 7;
    EXPECT_EQ(ov_j2k_get_output_image_by_callback(h, &Sink::take, &sink), OV_J2K_ERR_ABORTED);
    ov_j2k_destroy(h);
}

TEST(RewriteDamage, TruncatedAndCorruptedInputsFailCleanly) {
    NEED_OPJ();
    const Stream& in = opj(pnm_image(64, 48, 3), "-n 4 -r 10,3,1 -t 32,24 -SOP -EPH -M 1");
    ASSERT_TRUE(in.ok);
    // Cuts and byte changes all fall behind the main header, so the damage reaches the tile data
    // and its markers while the geometry stays readable.
    const size_t header = main_header_end(in.bytes);
    for (bool tolerant : {false, true}) {
        // The cuts fall just after the header, in the middle, and 3 bytes from the end, which
        // takes the end marker and one byte before it.
        for (size_t cut : {header + 20, in.bytes.size() / 2, in.bytes.size() - 3}) {
            SCOPED_TRACE(std::to_string(cut) + (tolerant ? " tolerant" : " strict"));
            Bytes b(in.bytes.begin(), in.bytes.begin() + long(cut));
            Rewrite k;
            k.tolerant = tolerant;
            const Rewritten r = rewrite(b, k);
            // Refusing a truncated input is a valid outcome in either mode, but output that is
            // reported as good must decode.
            if (r.ok()) {
                const Decoded d = decode(r.bytes);  // whatever was kept decodes
                EXPECT_TRUE(d.ok()) << d.status;
            }
        }
        // The seed starts over for each mode, so strict and tolerant runs meet the same damaged
        // inputs.
        uint32_t seed = 5;
        for (int trial = 0; trial < 40; ++trial) {
            Bytes b = in.bytes;
            // The XOR value lies between 1 and 255, never 0, so each step really changes the byte
            // it hits.
            for (int j = 0; j < 4; ++j) b[header + lcg(seed) % (b.size() - header)] ^= uint8_t(1 + lcg(seed) % 255);
            Rewrite k;
            k.tolerant = tolerant;
            // Cycles of 3 resolutions and 5 progression orders meet in all 15 pairs within the 40
            // trials.
            k.resolution = 1 + trial % 3;
            k.progression = trial % 5;
            const Rewritten r = rewrite(b, k);
            // The status is dropped on purpose: changed bytes may decode or not, and the trial
            // only asks that both calls return.
            if (r.ok()) (void)decode(r.bytes);
        }
    }
}

TEST(RewriteDamage, StoredInputsRewriteCleanly) {
    // Inputs that once broke a rewrite (found by the rewrite fuzz target).
    const std::string dir = std::string(OVJ2K_TEST_DATA) + "/regress_rewrite";
    // The iterator throws if the directory is missing, so the test fails then instead of passing
    // with no inputs.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().filename() == "README") continue;
        const Bytes b = read_file_bytes(e.path().string());
        EXPECT_TRUE(rewrite_one(b.data(), b.size())) << e.path();
    }
}

TEST(RewriteDamage, SampleCodestreamsUnderTheFuzzKnobsGiveEveryBlockBack) {
    // The rewrite fuzz target's run over the sample codestreams, whole and cut short.
    for (const char* f : {"/j2k/grey_67x49.j2k", "/j2k/rgb_67x49.j2k"}) {
        const Bytes sample = read_file_bytes(std::string(OVJ2K_TEST_DATA) + f);
        SCOPED_TRACE(f);
        // Two thirds of a sample ends inside the codestream, so the same settings also run on
        // truncated data.
        for (size_t keep : {sample.size(), sample.size() * 2 / 3}) {
            // Steps of 13 give 20 values from 0 to 247; with 4 second bytes and 2 lengths that is
            // 160 runs per sample.
            for (unsigned a = 0; a < 256; a += 13) {
                for (unsigned b : {0u, 0x4Bu, 0xA6u, 0xFFu}) {
                    // The two setting bytes go in front of the codestream, the layout in which
                    // rewrite_one receives its input.
                    Bytes in{uint8_t(a), uint8_t(b)};
                    in.insert(in.end(), sample.begin(), sample.begin() + long(keep));
                    EXPECT_TRUE(rewrite_one(in.data(), in.size())) << a << " " << b << " " << keep;
                }
            }
        }
    }
}

}  // namespace
