// Every encoder option proven by the codestream it produces: one row per option (set it,
// encode, find the marker bytes it must give, decode with us and both reference decoders).
// Lossless rows must decode to the source exactly everywhere; lossy rows (9/7 at a rate)
// must decode alike in every decoder and stay close to the source. Then the region of
// interest measured on a photograph: the region decodes better than the background at the
// same rate, in every decoder.
#include <cmath>
#include <functional>

#include "decoder/interop_util.h"
#include "decoder/j2k_stream_util.h"

namespace {

using namespace interop;
using j2ktest::be16;
using j2ktest::be32;
using j2ktest::Segment;
using j2ktest::Walk;
using Set = std::function<OvJ2kStatus(CodecHandle*)>;
using Result = ::testing::AssertionResult;

ImageSpec img(uint32_t w, uint32_t h, uint32_t comps, int depth = 8) {
    return {w, h, comps, depth, false, Format::kRaw, {}, 11};
}

// Planar samples of a picture, two bytes (host order) above 8 bits.
Bytes planar(const Planes& src) {
    Bytes all;
    for (const Plane& p : src)
        for (int32_t v : p.v) {
            // The low byte goes first, and the second byte is added above 8 bits: 0x0ABC becomes
            // BC 0A.
            all.push_back(uint8_t(v));
            if (p.depth > 8) all.push_back(uint8_t(uint32_t(v) >> 8));
        }
    return all;
}

// Decides two things: the wavelet and rate that encode_planes starts from, and whether the decoded
// picture must equal the source or merely come close to it.
enum class Kind { kLossless, kLossy };

// Encodes `src` (5/3 with 3 levels and the last layer lossless, or 9/7 at ratio 12), then
// applies `set`.
OvJ2kStatus encode_planes(const Planes& src, Kind kind, const Set& set, Bytes* out) {
    CodecHandle* h = nullptr;
    if (ov_j2k_create(&h) != OV_J2K_OK) return OV_J2K_ERR_GENERAL;
    OvJ2kStatus st = OV_J2K_OK;
    // The first failure is the one reported; later calls run but can't replace it.
    auto call = [&](OvJ2kStatus r) {
        if (st == OV_J2K_OK) st = r;
    };
    const uint32_t n = uint32_t(src.size());
    const Bytes all = planar(src);
    // The bit count is for a whole pixel, so three 8-bit components give 24.
    call(ov_j2k_set_input_image_raw(h, all.data(), src[0].h, src[0].w, n, int32_t(n) * src[0].depth, 0));
    if (kind == Kind::kLossless) {
        call(ov_j2k_set_output_j2k_xform(h, OV_J2K_WAVELET_5_3, 3));
        call(ov_j2k_set_output_j2k_ratio(h, 0.0f));
    } else {
        call(ov_j2k_set_output_j2k_xform(h, OV_J2K_WAVELET_9_7, 3));
        call(ov_j2k_set_output_j2k_ratio(h, 12.0f));
    }
    // The option under test comes last, so it can replace the wavelet, levels or rate set above.
    // An empty function gives the plain encode that some rows use as a baseline.
    if (set) call(set(h));
    return finish_j2k_encode(h, st, out);
}

// ---- Marker lookups ----

const Segment* in_main(const Walk& w, uint32_t marker, size_t nth = 0) {
    // The counter goes down on matching markers alone, because the marker is compared first. An
    // nth of 1 therefore finds the second segment of that kind, whatever lies between.
    for (const Segment& s : w.main)
        if (s.marker == marker && nth-- == 0) return &s;
    return nullptr;
}

// The first tile-part of `tile`, or null.
const j2ktest::TilePart* first_part(const Walk& w, uint32_t tile) {
    for (const auto& p : w.parts)
        if (p.isot == tile) return &p;
    return nullptr;
}

const Segment* in_tile(const Walk& w, uint32_t tile, uint32_t marker, size_t nth = 0) {
    // Looks in the tile's first tile-part, which is where the format requires a tile's coding,
    // quantisation and region segments to be. A missing tile and a missing segment both give null.
    const j2ktest::TilePart* p = first_part(w, tile);
    if (!p) return nullptr;
    for (const Segment& s : p->header)
        if (s.marker == marker && nth-- == 0) return &s;
    return nullptr;
}

// The COC or QCC of a component in a list of segments (one-byte component index).
const Segment* for_component(const Bytes& b, const std::vector<Segment>& list, uint32_t marker, uint32_t c) {
    // A segment's position is that of its marker. Two marker bytes and two length bytes come
    // before the component index, hence the 4. The index has one byte in pictures of fewer than
    // 257 components.
    for (const Segment& s : list)
        if (s.marker == marker && b[s.pos + 4] == c) return &s;
    return nullptr;
}
const std::vector<Segment>& tile_header(const Walk& w, uint32_t tile) {
    // A static empty list stands in for a missing tile, so a reference can be returned in both
    // cases. Otherwise it points into the walk, which must outlive it.
    static const std::vector<Segment> none;
    const j2ktest::TilePart* p = first_part(w, tile);
    return p ? p->header : none;
}

// A coding-style field of component c in tile t (-1: the main header) by the codestream's
// precedence: the tile's COC, the tile's COD, the main COC, the main COD. `cod_offset` is the
// field's place in COD; in COC it is three bytes earlier. -1 when no segment gives it.
int coding_field(const Bytes& b, const Walk& w, int tile, uint32_t c, size_t cod_offset) {
    // The lists are searched in order, tile before main header, and within a list the component's
    // segment comes before the general one. So a tile's COD wins over a main COC.
    std::vector<const std::vector<Segment>*> lists;
    if (tile >= 0) {
        const j2ktest::TilePart* p = first_part(w, uint32_t(tile));
        if (p) lists.push_back(&p->header);
    }
    lists.push_back(&w.main);
    for (const auto* list : lists) {
        // For example the level count is at 9 in COD and at 6 in COC. This works for offsets from
        // 9 on: the progression, layer count and component transform at 5 to 8 have no place in
        // COC.
        if (const Segment* s = for_component(b, *list, 0xFF53, c)) return b[s->pos + cod_offset - 3];
        for (const Segment& s : *list)
            if (s.marker == 0xFF52) return b[s.pos + cod_offset];
    }
    return -1;
}

Result fail(const std::string& why) { return ::testing::AssertionFailure() << why; }
Result ok() { return ::testing::AssertionSuccess(); }
Result expect_byte(const Bytes& b, const Segment* s, size_t offset, uint32_t want, const char* what) {
    // A null segment becomes a failure with a message, so the checks can pass the result of a
    // lookup straight in.
    if (!s) return fail(std::string("no segment for ") + what);
    if (b[s->pos + offset] != want)
        return fail(std::string(what) + ": " + std::to_string(b[s->pos + offset]) + ", not " + std::to_string(want));
    return ok();
}

// COD: Scod at 4, progression 5, layers 6-7, MCT 8, levels 9, xcb 10, ycb 11, style 12,
// wavelet 13, precincts from 14. COC (one-byte Ccoc): Scoc 5, levels 6, xcb 7, ycb 8, style
// 9, wavelet 10, precincts from 11. QCD: Sqcd 4; QCC: Sqcc 5.

// ---- The table ----

struct Row {
    // Names both the test and its codestream file, so it must be unique and made of letters,
    // digits and underscores.
    const char* name;
    ImageSpec image;  // the synthetic picture, or
    const char* photo = nullptr;
    Kind kind;
    // Called on the handle after the base settings; check then looks for its traces in the
    // finished bytes.
    Set set;
    std::function<Result(const Bytes&, const Walk&)> check;
    bool peers = true;  // the reference decoders read it
};

// A photograph of the test data (lossy rows: the synthetic pictures are mostly noise).
const Planes& photo(const std::string& name) { return test_photo(name); }
// A photo takes precedence, so the image of a row that names one is not used, whatever size it
// gives.
const Planes& source_of(const Row& r) { return r.photo ? photo(r.photo) : source_image(r.image); }

// The list is copied into the returned function, which lives on in the table after the argument is
// gone. The calls run in order and stop at the first failure, so a later call can rely on the
// earlier ones.
Set all_of(std::vector<Set> calls) {
    return [calls](CodecHandle* h) -> OvJ2kStatus {
        for (const Set& s : calls) {
            const OvJ2kStatus r = s(h);
            if (r != OV_J2K_OK) return r;
        }
        return OV_J2K_OK;
    };
}

// Tiles of 32 x 32: a 64 x 64 picture has four.
OvJ2kStatus tiles32(CodecHandle* h) { return ov_j2k_set_output_j2k_tile_size(h, 32, 32); }

// The quantisation values of a main-header QCD, as bytes.
Bytes qcd_values(const Bytes& b, const Walk& w) {
    const Segment* q = in_main(w, 0xFF5C);
    if (!q) return {};
    // The values start after the style byte at 4. A segment's length counts its own two bytes but
    // not the marker, so the segment ends at position + 2 + length.
    return Bytes(b.begin() + long(q->pos + 5), b.begin() + long(q->pos + 2 + q->length));
}

// The array has a closing zero, which the uses below leave out with sizeof - 1.
const unsigned char kNote[] = "made by the options test";
const unsigned char kBinary[] = {0, 1, 2, 0xFF, 0x90, 3};

// Each row pairs calls on the interface with the bytes they must leave behind. The -1 in a tile or
// component argument means all of them, and tiles count from 0 in raster order.
std::vector<Row> rows() {
    std::vector<Row> v;
    const ImageSpec rgb = img(64, 64, 3), grey = img(64, 64, 1);
    // Wavelet and levels per tile and component.
    v.push_back({"levels_per_tile_and_component", rgb, nullptr, Kind::kLossless,
                 all_of({tiles32, [](CodecHandle* h) { return ov_j2k_set_output_j2k_xform_ex(h, 1, -1, 1, 1); },
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_xform_ex(h, 2, 2, 1, 4); },
                         // The reference decoders refuse the colour transform over components
                         // of different level counts.
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_color_xform_ex(h, 2, 0); }}),
                 [](const Bytes& b, const Walk& w) {
                     // The base encode uses 3 levels, so the main header must still say 3 after
                     // the calls for single tiles.
                     Result r = expect_byte(b, in_main(w, 0xFF52), 9, 3, "main COD levels");
                     if (r) r = expect_byte(b, in_tile(w, 1, 0xFF52), 9, 1, "tile 1 COD levels");
                     // Component 2 of tile 2 has its own count of 4, while component 1 has none
                     // and must fall back to 3.
                     if (r && (coding_field(b, w, 2, 2, 9) != 4 || coding_field(b, w, 2, 1, 9) != 3)) r = fail("tile 2 levels");
                     if (r && in_tile(w, 3, 0xFF52)) r = fail("tile 3 repeats the main header's COD");
                     return r;
                 }});
    // The 96 x 80 photo has three tiles across, so tile 3 is the first of the second row. Its
    // wavelet byte is 1 for 5/3, where the main header has 0 for 9/7.
    v.push_back({"wavelet_per_tile", rgb, "astronaut_96x80.ppm", Kind::kLossy,
                 all_of({tiles32, [](CodecHandle* h) { return ov_j2k_set_output_j2k_xform_ex(h, 3, -1, 1, 3); }}),
                 [](const Bytes& b, const Walk& w) {
                     Result r = expect_byte(b, in_main(w, 0xFF52), 13, 0, "main COD wavelet");
                     if (r) r = expect_byte(b, in_tile(w, 3, 0xFF52), 13, 1, "tile 3 COD wavelet");
                     // 0x40 is two guard bits in the top three bits and style 0, no quantisation,
                     // in the low five. Without its own QCD the tile would inherit step sizes
                     // meant for 9/7.
                     if (r) r = expect_byte(b, in_tile(w, 3, 0xFF5C), 4, 0x40, "tile 3 QCD reversible");
                     return r;
                 }});
    // The colour transform switched off in one tile: its exponents differ, so it needs its
    // own QCD as well as its COD.
    v.push_back({"colour_transform_per_tile", rgb, nullptr, Kind::kLossless,
                 all_of({tiles32, [](CodecHandle* h) { return ov_j2k_set_output_j2k_color_xform_ex(h, 1, 0); }}),
                 [](const Bytes& b, const Walk& w) {
                     Result r = expect_byte(b, in_main(w, 0xFF52), 8, 1, "main COD transform");
                     if (r) r = expect_byte(b, in_tile(w, 1, 0xFF52), 8, 0, "tile 1 COD transform");
                     // Either form will do: one QCD for the tile or QCC segments for its
                     // components. The reversible colour transform gives the two difference
                     // components one more bit, so the exponents of the main header don't fit a
                     // tile without it.
                     if (r && !in_tile(w, 1, 0xFF5C) && !in_tile(w, 1, 0xFF5D)) r = fail("tile 1 has no quantisation");
                     if (r && in_tile(w, 2, 0xFF52)) r = fail("tile 2 repeats the main COD");
                     return r;
                 }});
    v.push_back({"colour_transform_off", rgb, nullptr, Kind::kLossless,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_color_xform(h, 0); },
                 [](const Bytes& b, const Walk& w) { return expect_byte(b, in_main(w, 0xFF52), 8, 0, "COD transform"); }});
    v.push_back({"guard_bits", rgb, nullptr, Kind::kLossless,
                 all_of({[](CodecHandle* h) { return ov_j2k_set_output_j2k_guard_bits(h, 1); },
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_guard_bits_ex(h, -1, 2, 4); }}),
                 [](const Bytes& b, const Walk& w) {
                     // Guard bits fill the top three bits of the style byte and the reversible
                     // style is 0, so one guard bit reads 0x20 and four read 0x80. In QCC the byte
                     // is one place later, after the component index.
                     Result r = expect_byte(b, in_main(w, 0xFF5C), 4, 1 << 5, "QCD guard bits");
                     if (r) r = expect_byte(b, for_component(b, w.main, 0xFF5D, 2), 5, 4 << 5, "QCC 2 guard bits");
                     return r;
                 }});
    v.push_back({"quantization_expounded", rgb, "astronaut_96x80.ppm", Kind::kLossy,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_quant_options(h, 0x13); },
                 [](const Bytes& b, const Walk& w) {
                     const Segment* q = in_main(w, 0xFF5C);
                     Result r = expect_byte(b, q, 4, (2 << 5) | 2, "QCD style");
                     // Three levels make 3 x 3 + 1 = 10 subbands with a two-byte step size each.
                     // The length field and the style byte add 3, which gives 23.
                     if (r && q->length != 2 * 10 + 3) r = fail("QCD of " + std::to_string(q->length) + " bytes");
                     return r;
                 }});
    v.push_back({"quantization_derived", rgb, "astronaut_96x80.ppm", Kind::kLossy,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_quant_options(h, 0x17); },
                 [](const Bytes& b, const Walk& w) {
                     const Segment* q = in_main(w, 0xFF5C);
                     Result r = expect_byte(b, q, 4, (2 << 5) | 1, "QCD style");
                     // The derived style stores one step size, for the lowest band, and decoders
                     // work out the others from it: 2 + 1 + 2 = 5 bytes.
                     if (r && q->length != 5) r = fail("derived QCD of " + std::to_string(q->length) + " bytes");
                     return r;
                 }});
    v.push_back({"quantization_per_component", rgb, "astronaut_96x80.ppm", Kind::kLossy,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_channel_quantization(h, 1, OV_J2K_QUANT_DERIVED); },
                 [](const Bytes& b, const Walk& w) {
                     // The general segment has to keep the expounded style; component 1 alone
                     // departs from it, through its own QCC.
                     Result r = expect_byte(b, in_main(w, 0xFF5C), 4, (2 << 5) | 2, "QCD style");
                     if (r) r = expect_byte(b, for_component(b, w.main, 0xFF5D, 1), 5, (2 << 5) | 1, "QCC 1 style");
                     return r;
                 }});
    v.push_back({"binwidth_scale", grey, "camera_128x96.pgm", Kind::kLossy,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_quantization_binwidth_scale(h, 4.0f); },
                 [](const Bytes& b, const Walk& w) {
                     Bytes base;
                     // Encodes the same photo without the option. The row shows that the stored
                     // step sizes differ from the default ones, not that they differ by a given
                     // factor.
                     if (encode_planes(photo("camera_128x96.pgm"), Kind::kLossy, nullptr, &base) != OV_J2K_OK) return fail("base");
                     if (qcd_values(b, w) == qcd_values(base, j2ktest::walk(base))) return fail("the step sizes did not change");
                     return ok();
                 }});
    v.push_back({"transform_weight", grey, "camera_128x96.pgm", Kind::kLossy,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_transform_weight(h, -1, -1, 1, -1, 4.0f); },
                 [](const Bytes& b, const Walk&) {
                     Bytes base;
                     if (encode_planes(photo("camera_128x96.pgm"), Kind::kLossy, nullptr, &base) != OV_J2K_OK) return fail("base");
                     // Compares whole codestreams rather than step sizes, since a weight can also
                     // act through the choice of coding passes that are kept.
                     if (b == base) return fail("the weight changed nothing");
                     return ok();
                 }});
    v.push_back({"predictor_offset", grey, "camera_128x96.pgm", Kind::kLossy,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_coding_predictor_offset(h, 3); },
                 [](const Bytes&, const Walk& w) { return in_main(w, 0xFF52) ? ok() : fail("no COD"); }});
    v.push_back({"progression_cprl", rgb, nullptr, Kind::kLossless,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_progression_order(h, OV_J2K_PROGRESSION_CPRL); },
                 [](const Bytes& b, const Walk& w) { return expect_byte(b, in_main(w, 0xFF52), 5, 4, "COD progression"); }});
    v.push_back({"codeblock_per_tile_component", rgb, nullptr, Kind::kLossless,
                 all_of({tiles32, [](CodecHandle* h) { return ov_j2k_set_output_j2k_codeblock_size_ex(h, 1, 0, 4, 5); }}),
                 [](const Bytes& b, const Walk& w) {
                     // The format stores code-block exponents less 2. Width 3 and height 2
                     // therefore stand for exponents 5 and 4, a block of 32 x 16, and the call
                     // takes the height first. The other components and tiles keep 4, which is 64
                     // x 64.
                     if (coding_field(b, w, 1, 0, 10) != 3 || coding_field(b, w, 1, 0, 11) != 2) return fail("tile 1 size");
                     if (coding_field(b, w, 1, 1, 10) != 4 || coding_field(b, w, 0, 0, 10) != 4) return fail("others' size");
                     return ok();
                 }});
    v.push_back({"precincts_per_tile_component", rgb, nullptr, Kind::kLossless,
                 all_of({tiles32,
                         [](CodecHandle* h) -> OvJ2kStatus {
                             // One call for each of the four resolutions that 3 levels give.
                             for (uint32_t r = 0; r <= 3; ++r) {
                                 const OvJ2kStatus s = ov_j2k_set_output_j2k_precinct_size_ex(h, 2, 1, r, 3, 4);
                                 if (s) return s;
                             }
                             return OV_J2K_OK;
                         }}),
                 [](const Bytes& b, const Walk& w) {
                     const Segment* c = for_component(b, tile_header(w, 2), 0xFF53, 1);
                     Result r = expect_byte(b, c, 5, 1, "tile 2 COC Scoc");
                     // The low half of a precinct byte is the width exponent and the high half the
                     // height exponent, so 0x34 is 16 wide and 8 high. The four bytes, one for
                     // each resolution, start at 11 in COC.
                     for (size_t k = 0; r && k <= 3; ++k) r = expect_byte(b, c, 11 + k, 0x34, "tile 2 precinct byte");
                     if (r) r = expect_byte(b, in_main(w, 0xFF52), 4, 0, "main Scod");
                     return r;
                 }});
    v.push_back({"sop_eph_per_tile", rgb, nullptr, Kind::kLossless,
                 all_of({tiles32, [](CodecHandle* h) { return ov_j2k_set_output_j2k_error_resilience_ex(h, 1, -1, 1, 1, 0); }}),
                 [](const Bytes& b, const Walk& w) {
                     Result r = expect_byte(b, in_main(w, 0xFF52), 4, 0, "main Scod");
                     // Scod 6 is 2 for SOP markers plus 4 for EPH markers; the precinct bit, 1,
                     // stays clear.
                     if (r) r = expect_byte(b, in_tile(w, 1, 0xFF52), 4, 6, "tile 1 Scod");
                     // The two sides differ when tile 1 has no SOP markers or when another tile
                     // has some, so a single test catches both mistakes.
                     for (const auto& p : w.parts)
                         if (r && (p.isot == 1) != !p.sops.empty()) r = fail("SOP markers in tile " + std::to_string(p.isot));
                     return r;
                 }});
    v.push_back({"segmentation_symbols_per_component", rgb, nullptr, Kind::kLossless,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_error_resilience_ex(h, -1, 2, 0, 0, 1); },
                 [](const Bytes& b, const Walk& w) {
                     // 0x20 is the segmentation symbol bit of the style byte. Components 0 and 1
                     // must read 0.
                     for (uint32_t c = 0; c < 3; ++c)
                         if (coding_field(b, w, -1, c, 12) != (c == 2 ? 0x20 : 0)) return fail("style of component " + std::to_string(c));
                     return ok();
                 }});
    v.push_back({"coding_options_per_component_and_tile", rgb, nullptr, Kind::kLossless,
                 all_of({tiles32,
                         [](CodecHandle* h) {
                             return ov_j2k_set_output_j2k_arithmetic_coding_option_ex(h, -1, 0, OV_J2K_CODING_TERMALL, 1);
                         },
                         [](CodecHandle* h) {
                             return ov_j2k_set_output_j2k_arithmetic_coding_option_ex(h, -1, 1, OV_J2K_CODING_VERTICALLY_CAUSAL, 1);
                         },
                         [](CodecHandle* h) {
                             return ov_j2k_set_output_j2k_arithmetic_coding_option_ex(
                                 h, 3, -1, OV_J2K_CODING_PREDICTABLE_TERMINATION, 1);
                         }}),
                 [](const Bytes& b, const Walk& w) {
                     // Component styles, main header then tile 3 (predictable termination added).
                     const int want[2][3] = {{0x04, 0x08, 0}, {0x14, 0x18, 0x10}};
                     // The styles are bits: 0x04 ends the codeword at each pass, 0x08 is the
                     // vertically causal context and 0x10 is predictable termination. The tile's
                     // call has to add to the component's styles, not replace them: 0x04 | 0x10 =
                     // 0x14 in component 0.
                     for (int k = 0; k < 2; ++k)
                         for (uint32_t c = 0; c < 3; ++c)
                             if (coding_field(b, w, k ? 3 : -1, c, 12) != want[k][c])
                                 return fail("style of component " + std::to_string(c) + (k ? " in tile 3" : ""));
                     // Tile 1 has no setting of its own and component 2 none in the main header,
                     // so the lookup ends at the main COD.
                     if (coding_field(b, w, 1, 2, 12) != 0) return fail("tile 1 changed");
                     return ok();
                 }});
    // 0x02 in the style byte resets the context probabilities at each coding pass. The whole byte
    // is compared, so no other style may be on.
    v.push_back({"coding_style_reset", grey, nullptr, Kind::kLossless,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_coding_style(h, 1); },
                 [](const Bytes& b, const Walk& w) { return expect_byte(b, in_main(w, 0xFF52), 12, 0x02, "COD style"); }});
    v.push_back({"tiles_and_offsets", img(70, 53, 3), nullptr, Kind::kLossless,
                 all_of({[](CodecHandle* h) { return ov_j2k_set_output_j2k_tile_size(h, 30, 20); },
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_tile_offset(h, 2, 3); },
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_image_offset(h, 7, 5); }}),
                 [](const Bytes& b, const Walk& w) {
                     const Segment* s = in_main(w, 0xFF51);
                     if (!s) return fail("no SIZ");
                     // The size fields are the far edge on the reference grid, not the picture's
                     // width and height: with the offset (7, 5) the coded area is 63 x 48. The
                     // fields have four bytes each and start at 6, after the two-byte capability
                     // field.
                     const uint32_t want[] = {70, 53, 7, 5, 30, 20, 2, 3};  // Xsiz ... YTOsiz
                     for (int k = 0; k < 8; ++k)
                         if (be32(b, s->pos + 6 + 4 * k) != want[k])
                             return fail("SIZ field " + std::to_string(k) + " is " + std::to_string(be32(b, s->pos + 6 + 4 * k)));
                     // (70 - 2) / 30 -> 3 across, (53 - 3) / 20 -> 3 down.
                     if (w.parts.size() != 9) return fail(std::to_string(w.parts.size()) + " tile-parts");
                     return ok();
                 }});
    v.push_back({"tlm", rgb, nullptr, Kind::kLossless,
                 all_of({tiles32, [](CodecHandle* h) { return ov_j2k_set_output_j2k_tile_toc(h); }}),
                 [](const Bytes& b, const Walk& w) {
                     const Segment* t = in_main(w, 0xFF55);
                     if (!t) return fail("no TLM");
                     // 0x40 says that the entries have four-byte lengths and no tile index, so
                     // entries are matched to tile-parts by their order alone. The four tiles give
                     // 4 + 4 x 4 = 20 bytes.
                     if (b[t->pos + 5] != 0x40 || t->length != 4 + 4 * w.parts.size()) return fail("TLM layout");
                     // Each entry has to equal the length that the tile-part states in its own
                     // header.
                     for (size_t k = 0; k < w.parts.size(); ++k)
                         if (be32(b, t->pos + 6 + 4 * k) != w.parts[k].psot) return fail("Ptlm " + std::to_string(k));
                     return ok();
                 }});
    v.push_back({"plt_in_one_tile", rgb, nullptr, Kind::kLossless,
                 all_of({tiles32, [](CodecHandle* h) { return ov_j2k_set_output_j2k_tile_data_toc_ex(h, 2, 1); }}),
                 [](const Bytes&, const Walk& w) {
                     for (const auto& p : w.parts) {
                         uint64_t sum = 0;
                         for (uint64_t l : p.plt) sum += l;
                         // The packet lengths must add up to all the data between the tile-part's
                         // header and its end; a smaller sum would send a reader that skips
                         // packets to the wrong place.
                         if (p.isot == 2 && (p.plt.empty() || sum != p.end - p.data)) return fail("tile 2 PLT lengths");
                         if (p.isot != 2 && !p.plt.empty()) return fail("PLT in tile " + std::to_string(p.isot));
                     }
                     return ok();
                 }});
    v.push_back({"tile_parts_by_resolution", rgb, nullptr, Kind::kLossless,
                 all_of({tiles32, [](CodecHandle* h) { return ov_j2k_set_output_j2k_tile_partition_depth(h, 1); }}),
                 [](const Bytes&, const Walk& w) {
                     // RLCP (the default), 3 levels: four tile-parts a tile.
                     if (w.parts.size() != 16) return fail(std::to_string(w.parts.size()) + " tile-parts");
                     // The format lets a tile-part leave the total open with 0. Here the encoder
                     // must give the real count in each one.
                     for (const auto& p : w.parts)
                         if (p.tnsot != 4) return fail("TNsot " + std::to_string(p.tnsot));
                     return ok();
                 }});
    // The first comment is added and then cleared, so it must not turn up. The last argument picks
    // the place: -1 for the main header, otherwise a tile.
    v.push_back({"comments", rgb, nullptr, Kind::kLossless,
                 all_of({tiles32,
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_add_comment(h, kBinary, 0, 3, -1); },
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_clear_comments(h); },
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_add_comment(h, kNote, 1, sizeof kNote - 1, -1); },
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_add_comment(h, kBinary, 0, sizeof kBinary, 2); }}),
                 [](const Bytes& b, const Walk& w) {
                     const Segment* m = in_main(w, 0xFF64);
                     // Looking for a second comment as well shows that the cleared one is gone.
                     if (!m || in_main(w, 0xFF64, 1)) return fail("not one main comment");
                     // The length is 2 for itself, 2 for the type and then the text: 24 characters
                     // give 28. Type 1 is text and type 0 is binary.
                     if (be16(b, m->pos + 4) != 1 || m->length != 4 + sizeof kNote - 1 ||
                         !std::equal(kNote, kNote + sizeof kNote - 1, b.begin() + long(m->pos + 6)))
                         return fail("main comment bytes");
                     const Segment* t = in_tile(w, 2, 0xFF64);
                     if (!t || be16(b, t->pos + 4) != 0 || t->length != 4 + sizeof kBinary ||
                         !std::equal(kBinary, kBinary + sizeof kBinary, b.begin() + long(t->pos + 6)))
                         return fail("tile 2 comment bytes");
                     if (in_tile(w, 1, 0xFF64)) return fail("comment in tile 1");
                     return ok();
                 }});
    v.push_back({"component_registration", rgb, nullptr, Kind::kLossless,
                 // One reference decoder leaves the colour transform out when a CRG is present.
                 all_of({[](CodecHandle* h) { return ov_j2k_set_output_j2k_component_registration(h, 1, 10, 20); },
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_color_xform(h, 0); }}),
                 [](const Bytes& b, const Walk& w) {
                     const Segment* c = in_main(w, 0xFF63);
                     if (!c || c->length != 4 * 3 + 2) return fail("no CRG of three components");
                     // A pair of horizontal and vertical values for each component. The two that
                     // weren't set must read 0, and the segment has 2 + 3 x 4 = 14 bytes.
                     const uint32_t want[] = {0, 0, 10, 20, 0, 0};
                     for (int k = 0; k < 6; ++k)
                         if (be16(b, c->pos + 4 + 2 * k) != want[k]) return fail("CRG value " + std::to_string(k));
                     return ok();
                 }});
    // The ratios fall from layer to layer, and the 0 of the last one means everything that is
    // left, so the row can still be compared with the source exactly.
    v.push_back({"several_layers", rgb, nullptr, Kind::kLossless,
                 all_of({[](CodecHandle* h) { return ov_j2k_set_output_j2k_layer_ratio(h, 0, 40.0f); },
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_layer_ratio(h, 1, 10.0f); },
                         [](CodecHandle* h) { return ov_j2k_set_output_j2k_layer_ratio(h, 2, 0.0f); }}),
                 [](const Bytes& b, const Walk& w) {
                     const Segment* c = in_main(w, 0xFF52);
                     if (!c || be16(b, c->pos + 6) != 3) return fail("COD layer count");
                     return ok();
                 }});
    v.push_back({"roi_shape", grey, nullptr, Kind::kLossless,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_RECTANGLE, 8, 8, 20, 30); },
                 [](const Bytes& b, const Walk& w) {
                     const Segment* r = in_tile(w, 0, 0xFF5E);
                     if (!r || r->length != 5) return fail("no RGN");
                     // The three bytes are the component, the style and the shift. Style 0 is the
                     // max-shift method, where a decoder tells region coefficients by their size
                     // and needs no shape; a shift of 0 would mean that nothing was raised.
                     if (b[r->pos + 4] != 0 || b[r->pos + 5] != 0 || b[r->pos + 6] == 0) return fail("RGN fields");
                     return ok();
                 }});
    v.push_back({"roi_from_raw_mask", rgb, nullptr, Kind::kLossless,
                 [](CodecHandle* h) {
                     // Static, so the pixels are still there after this function returns and the
                     // encode runs. Columns 41 to 63 are set, a band along the right edge.
                     static std::vector<unsigned char> mask = [] {
                         std::vector<unsigned char> m(64 * 64);
                         for (size_t i = 0; i < m.size(); ++i) m[i] = (i % 64) > 40 ? 1 : 0;
                         return m;
                     }();
                     return ov_j2k_set_output_j2k_roi_from_image_raw(h, mask.data(), 64, 64, 8, 0);
                 },
                 [](const Bytes& b, const Walk& w) {
                     // The mask raises every component at its pixels, by one shift.
                     for (uint32_t c = 0; c < 3; ++c) {
                         // Takes the c-th RGN of the tile, so the segments must come in component
                         // order. The first segment is read for its shift only after r was found,
                         // when there is at least one.
                         const Segment* r = in_tile(w, 0, 0xFF5E, c);
                         if (!r || b[r->pos + 4] != c || b[r->pos + 6] != b[in_tile(w, 0, 0xFF5E)->pos + 6])
                             return fail("RGN of component " + std::to_string(c));
                     }
                     return ok();
                 }});
    v.push_back({"wavelet_mct", img(40, 30, 4), nullptr, Kind::kLossless,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_wavelet_mct(h, 1, 2, 2); },
                 [](const Bytes& b, const Walk& w) {
                     const Segment* s = in_main(w, 0xFF51);
                     // 0x8000 marks the use of extensions from Part 2 of the standard and 0x0100
                     // the multiple component transform. The row ends with false, which keeps the
                     // reference decoders out of it.
                     if (!s || be16(b, s->pos + 4) != 0x8100) return fail("Rsiz");
                     if (!in_main(w, 0xFF78) || !in_main(w, 0xFF75)) return fail("no CBD or MCC");
                     return expect_byte(b, in_main(w, 0xFF52), 8, 4, "COD MCT byte");
                 },
                 false});
    // The base encode asks for ratio 12, about 1024 bytes for this photo. Reaching 1536 shows that
    // the bit rate set afterwards replaced it.
    v.push_back({"bitrate_target", grey, "camera_128x96.pgm", Kind::kLossy,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_bitrate(h, 1.0f); },
                 [](const Bytes& b, const Walk&) {
                     // 128 x 96 at one bit per pixel: 1536 bytes.
                     if (b.size() > 1536 || b.size() < 1536 * 99 / 100) return fail(std::to_string(b.size()) + " bytes");
                     return ok();
                 }});
    v.push_back({"psnr_target", grey, "camera_128x96.pgm", Kind::kLossy,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_psnr(h, 34.0f); },
                 [](const Bytes& b, const Walk&) {
                     const Planes& src = photo("camera_128x96.pgm");
                     Planes got;
                     // Decodes the codestream here as well, because the target is a property of
                     // the picture and no marker shows it.
                     if (!split_planes(decode(b), src, &got)) return fail("no decode");
                     const double q = planes_psnr(got, src);
                     // The rate control meets the target in its own estimate; the decoded
                     // picture comes within 1.5 dB of it (9/7).
                     if (q < 34.0 - 1.5 || q > 36.0) return fail(std::to_string(q) + " dB for 34 asked");
                     return ok();
                 }});
    v.push_back({"filesize_target", rgb, "astronaut_96x80.ppm", Kind::kLossy,
                 [](CodecHandle* h) { return ov_j2k_set_output_j2k_filesize(h, 1500); },
                 [](const Bytes& b, const Walk&) {
                     // The integer product gives 1485, so sizes from 1485 to 1500 pass. The base
                     // ratio would have given up to 1920 bytes.
                     if (b.size() > 1500 || b.size() < 1500 * 99 / 100) return fail(std::to_string(b.size()) + " bytes");
                     return ok();
                 }});
    return v;
}

// The source as the codec sees it after the image offset: rows and columns from it on.
Planes after_offset(const Planes& src, uint32_t xo, uint32_t yo) {
    // One offset for all the planes, which holds because no picture in this table is subsampled.
    Planes out;
    for (const Plane& p : src) out.push_back(crop_from(p, xo, yo));
    return out;
}

// The test framework finds this through the namespace of Row. Without it a failing row would be
// shown as a dump of the struct's bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Option : public ::testing::TestWithParam<Row> {};

// The order matters: the codestream is walked first, the row's check reads its markers, and the
// picture is compared after that. A failed check doesn't stop the decoding, so one run shows both
// results.
TEST_P(Option, ProvenByTheCodestream) {
    const Row& row = GetParam();
    const Planes& src = source_of(row);
    Bytes b;
    ASSERT_EQ(encode_planes(src, row.kind, row.set, &b), OV_J2K_OK);
    const Walk w = j2ktest::walk(b);
    ASSERT_TRUE(w.has_eoc);
    EXPECT_TRUE(row.check(b, w));
    const Segment* siz = in_main(w, 0xFF51);
    ASSERT_NE(siz, nullptr);
    // The offset is read back from the SIZ segment, so a row needn't state it. It is (7, 5) for
    // tiles_and_offsets and 0 where none was set.
    const Planes want = after_offset(src, be32(b, siz->pos + 14), be32(b, siz->pos + 18));

    const Decoded d = decode(b);
    ASSERT_TRUE(d.ok()) << d.status;
    Planes ours;
    ASSERT_TRUE(split_planes(d, want, &ours));
    // The floor of 28 dB is a rough guard against a broken picture; precise quality targets are
    // left to the rows that set one.
    if (row.kind == Kind::kLossless)
        EXPECT_TRUE(planes_near(ours, want, 0));
    else
        EXPECT_GT(planes_psnr(ours, want), 28.0);
    if (!row.peers) return;
    const std::string path = work_dir() + "opt_" + row.name + ".j2k";
    write_file(path, b);
    const Stream stream{true, path, b};
    for (Tool t : {Tool::kOpj, Tool::kGrk}) {
        if (!have_tool(decompressor(t))) continue;
        SCOPED_TRACE(decompressor(t));
        const Planes* p = reference_decode(t, stream, t == Tool::kGrk ? "-H 1" : "");
        ASSERT_NE(p, nullptr) << "the reference decoder refused the codestream";
        // A lossless row is compared with the source itself. A lossy one is compared with our own
        // decode, one step of rounding apart at most, since no decoder can give the source back.
        EXPECT_TRUE(planes_near(*p, row.kind == Kind::kLossless ? want : ours, row.kind == Kind::kLossless ? 0 : 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Option, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The slope the rate control found for a ratio, set explicitly on a fresh object with
// another ratio, gives the first ratio's size back: a slope set is used, not searched.
// The size found fills the ratio with passes beyond that slope, one code-block at a
// time; the slope alone spends no more, and on this image of ten code-blocks less by
// the one pass or so that fill adds.
TEST(ExplicitSlope, ReproducesTheRateItCameFrom) {
    const Planes& src = photo("camera_128x96.pgm");
    float slope = 0;
    Bytes by_ratio, by_slope;
    {
        CodecHandle* h = nullptr;
        // The handle is driven by hand here because the slope has to be read from it after the
        // encode and before it is destroyed.
        ASSERT_EQ(ov_j2k_create(&h), OV_J2K_OK);
        const Bytes all = planar(src);
        ASSERT_EQ(ov_j2k_set_input_image_raw(h, all.data(), src[0].h, src[0].w, 1, 8, 0), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_j2k_xform(h, OV_J2K_WAVELET_9_7, 3), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_j2k_ratio(h, 20.0f), OV_J2K_OK);
        ASSERT_EQ(ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K), OV_J2K_OK);
        unsigned char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(ov_j2k_get_output_image(h, &buf, &len), OV_J2K_OK);
        // Copied first, since the buffer is given back on the next line.
        by_ratio.assign(buf, buf + len);
        ov_j2k_free(h, buf);
        ASSERT_EQ(ov_j2k_get_output_j2k_layer_rd_slope(h, 0, &slope), OV_J2K_OK);
        ov_j2k_destroy(h);
    }
    // A slope of 0 would make the second encode meaningless, so the test stops here.
    ASSERT_GT(slope, 0.0f);
    // These calls run after the base ratio of 12. Ratio 5 allows about 2457 bytes and ratio 20
    // about 614, so an encoder that searched for the ratio again would overshoot the first size by
    // far.
    ASSERT_EQ(encode_planes(src, Kind::kLossy,
                            [&](CodecHandle* h) {
                                // Another ratio: the slope set for the layer is used as is.
                                OvJ2kStatus st = ov_j2k_set_output_j2k_layer_rd_slope(h, 0, slope);
                                return st ? st : ov_j2k_set_output_j2k_ratio(h, 5.0f);
                            },
                            &by_slope),
              OV_J2K_OK);
    EXPECT_LE(by_slope.size(), by_ratio.size()) << "slope " << slope;
    // The 7 percent is the room for the passes that the fill added to the first codestream; with
    // so few code-blocks one pass is a visible part of the total.
    EXPECT_GE(double(by_slope.size()), 0.93 * double(by_ratio.size())) << "slope " << slope;
}

// ---- Region of interest, measured ----

const Planes& camera() {
    static const Planes p = [] {
        Planes q;
        EXPECT_TRUE(read_pnm(read_file(std::string(OVJ2K_TEST_DATA) + "/photo/camera_128x96.pgm"), &q));
        return q;
    }();
    return p;
}

// PSNR of the samples inside (or outside) the rectangle.
double psnr_where(const Plane& a, const Plane& b, bool inside, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    double se = 0;
    uint64_t n = 0;
    for (uint32_t y = 0; y < a.h; ++y)
        for (uint32_t x = 0; x < a.w; ++x) {
            // The comparison with inside lets one loop serve both areas. The right and lower edges
            // are not part of the rectangle.
            if ((x >= x0 && x < x1 && y >= y0 && y < y1) != inside) continue;
            const double d = a.at(x, y) - b.at(x, y);
            se += d * d;
            ++n;
        }
    // Equal samples would divide by zero in the logarithm, so 99 stands for a perfect match. An
    // area without samples also ends here, before the division by n.
    if (se == 0) return 99;
    // The peak is 255, so the figure holds for 8-bit planes: a mean squared error of 65.025 gives
    // 30 dB.
    return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

TEST(RegionOfInterest, RegionDecodesBetterThanTheBackgroundAtTheSameRate) {
    const Planes& src = camera();
    ASSERT_FALSE(src.empty());
    const uint32_t x0 = 40, y0 = 24, x1 = 88, y1 = 72;
    auto roi = [&](CodecHandle* h) {
        // The shape takes a width and a height rather than the far corner: a square of 48 x 48 at
        // (40, 24), 2304 of the 12288 samples.
        return ov_j2k_set_output_j2k_roi_add_shape(h, OV_J2K_ROI_RECTANGLE, x0, y0, x1 - x0, y1 - y0);
    };
    auto rate = [](CodecHandle* h) { return ov_j2k_set_output_j2k_ratio(h, 16.0f); };
    Bytes with, without;
    ASSERT_EQ(encode_planes(src, Kind::kLossy, all_of({rate, roi}), &with), OV_J2K_OK);
    // The region's own bit-planes are always sent, past the rate if need be: the picture
    // without the region is coded to the same size for the comparison.
    const uint32_t size = uint32_t(with.size());
    // The size is captured by value and replaces the base ratio of 12.
    ASSERT_EQ(encode_planes(src, Kind::kLossy, [size](CodecHandle* h) { return ov_j2k_set_output_j2k_filesize(h, size); },
                            &without),
              OV_J2K_OK);
    // Without nearly equal sizes the gain in the region could come from extra bytes alone.
    EXPECT_LE(std::abs(double(with.size()) - double(without.size())), 0.05 * double(without.size()))
        << with.size() << " bytes with the region, " << without.size() << " without";
    RecordProperty("bytes_with_region", int(with.size()));
    const Walk w = j2ktest::walk(with);
    const Segment* rgn = in_tile(w, 0, 0xFF5E);
    ASSERT_NE(rgn, nullptr);
    // The style byte must be 0. The shift after it has to be above 0, or the region was not raised
    // over the background.
    EXPECT_EQ(with[rgn->pos + 5], 0) << "max-shift style";
    EXPECT_GT(with[rgn->pos + 6], 0);

    Planes ours_with, ours_without;
    ASSERT_TRUE(split_planes(decode(with), src, &ours_with));
    ASSERT_TRUE(split_planes(decode(without), src, &ours_without));
    const double in_with = psnr_where(ours_with[0], src[0], true, x0, y0, x1, y1);
    const double out_with = psnr_where(ours_with[0], src[0], false, x0, y0, x1, y1);
    const double in_without = psnr_where(ours_without[0], src[0], true, x0, y0, x1, y1);
    RecordProperty("region_db_x100", int(in_with * 100));
    RecordProperty("background_db_x100", int(out_with * 100));
    RecordProperty("region_without_roi_db_x100", int(in_without * 100));
    // Two comparisons are needed. The region could beat the background because it is easier to
    // code, so it must also beat the same samples coded without a region. A gap of 3 dB means
    // about half the squared error.
    EXPECT_GT(in_with, out_with + 3.0) << "region " << in_with << " dB, background " << out_with << " dB";
    EXPECT_GT(in_with, in_without + 3.0) << "region " << in_with << " dB, " << in_without << " dB without the ROI";

    const std::string path = work_dir() + "roi_measured.j2k";
    write_file(path, with);
    const Stream stream{true, path, with};
    for (Tool t : {Tool::kOpj, Tool::kGrk}) {
        if (!have_tool(decompressor(t))) continue;
        SCOPED_TRACE(decompressor(t));
        const Planes* p = reference_decode(t, stream, t == Tool::kGrk ? "-H 1" : "");
        ASSERT_NE(p, nullptr);
        // Compared with our decode and not with the source. A decoder that didn't undo the
        // region's shift would be far more than one step away.
        EXPECT_TRUE(planes_near(*p, ours_with, 1));
    }
}

}  // namespace
