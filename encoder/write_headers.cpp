#include "write_headers.h"

#include <algorithm>
#include <cstring>

#include "mct_markers.h"
#include "my_utils.h"

namespace {

void put8(ByteStream* s, uint32_t v) { bytestream_write_byte(s, static_cast<unsigned char>(v)); }
void put16(ByteStream* s, uint32_t v) {
    put8(s, v >> 8);
    put8(s, v);
}
void put32(ByteStream* s, uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xFFFF);
}
// Component index of COC, QCC and RGN: two bytes once there are more than 256 components.
void put_component(ByteStream* s, uint32_t component, uint32_t component_count) {
    if (component_count > 256)
        put16(s, component);
    else
        put8(s, component);
}
uint32_t component_bytes(uint32_t component_count) { return component_count > 256 ? 2 : 1; }

uint64_t write_position(const ByteStream* s) { return bytestream_length(s); }

// ---- Coding style ----

bool has_precincts(const CodingStyleRecord* f) {
    for (uint32_t r = 0; r <= f->levels; ++r)
        if (f->ppx[r] != 15 || f->ppy[r] != 15) return true;
    return false;
}

uint8_t codeblock_style(const CodingStyleRecord* f) {
    uint8_t b = 0;
    if (f->bypass) b |= OV_J2K_CBSTYLE_BYPASS;
    if (f->reset) b |= OV_J2K_CBSTYLE_RESET;
    if (f->termall) b |= OV_J2K_CBSTYLE_TERMALL;
    if (f->causal) b |= OV_J2K_CBSTYLE_VERTICALLY_CAUSAL;
    if (f->predictable) b |= OV_J2K_CBSTYLE_PREDICTABLE_TERMINATION;
    if (f->segsym) b |= OV_J2K_CBSTYLE_SEGMENTATION_SYMBOLS;
    return b;
}

// Levels, code-block size and style, wavelet and the precinct bytes: the part COD and COC share.
void put_style_tail(ByteStream* s, const CodingStyleRecord* f, bool precincts) {
    put8(s, f->levels);
    put8(s, f->xcb - 2u);
    put8(s, f->ycb - 2u);
    put8(s, codeblock_style(f));
    put8(s, f->wavelet);
    if (precincts)
        for (uint32_t r = 0; r <= f->levels; ++r) put8(s, (f->ppx[r] & 0x0F) | ((f->ppy[r] & 0x0F) << 4));
}

uint32_t cod_length(const CodingStyleRecord* f) { return has_precincts(f) ? 13u + f->levels : 12u; }
uint32_t coc_length(const CodingStyleRecord* f, uint32_t count) {
    return (has_precincts(f) ? 10u + f->levels : 9u) + component_bytes(count) - 1;
}

// The per-component fields of a frame made from a tile-component.
void fill_component_style(CodingStyleRecord* f, const TileComponent& tc) {
    f->levels = tc.levels;
    f->xcb = tc.xcb;
    f->ycb = tc.ycb;
    f->wavelet = tc.wavelet;
    f->termall = tc.termall;
    f->predictable = tc.predictable_termination;
    f->reset = tc.reset;
    f->causal = tc.vertically_causal;
    f->bypass = tc.bypass;
    f->segsym = tc.segmentation_symbols;
    for (uint32_t r = 0; r <= tc.levels && r <= kMaxDecompositionLevels; ++r) {
        f->ppx[r] = tc.PPx ? tc.PPx[r] : 15;
        f->ppy[r] = tc.PPy ? tc.PPy[r] : 15;
    }
}

void fill_global_style(CodingStyleRecord* f, const CodingParams* cp) {
    f->sop = cp->sop;
    f->eph = cp->eph;
    f->progression = cp->progression;
    f->layers = cp->layer_count;
    f->color_transform = cp->component_transform;
    f->mct = cp->mct_kind;
}

bool same_precincts(const TileComponent& a, const TileComponent& b) {
    for (uint32_t r = 0; r <= a.levels; ++r) {
        const uint32_t ax = a.PPx ? a.PPx[r] : 15, ay = a.PPy ? a.PPy[r] : 15;
        const uint32_t bx = b.PPx ? b.PPx[r] : 15, by = b.PPy ? b.PPy[r] : 15;
        if (ax != bx || ay != by) return false;
    }
    return true;
}

bool components_alike(const TileComponent& a, const TileComponent& b) {
    return a.levels == b.levels && a.wavelet == b.wavelet && a.xcb == b.xcb && a.ycb == b.ycb &&
           a.termall == b.termall && a.vertically_causal == b.vertically_causal && a.bypass == b.bypass &&
           a.predictable_termination == b.predictable_termination &&
           a.segmentation_symbols == b.segmentation_symbols && a.reset == b.reset && same_precincts(a, b);
}

bool component_matches_frame(const TileComponent& tc, const CodingStyleRecord* f) {
    if (f->levels != tc.levels || f->wavelet != tc.wavelet || f->xcb != tc.xcb || f->ycb != tc.ycb ||
        f->predictable != tc.predictable_termination || f->reset != tc.reset || f->bypass != tc.bypass ||
        f->causal != tc.vertically_causal || f->termall != tc.termall || f->segsym != tc.segmentation_symbols)
        return false;
    for (uint32_t r = 0; r <= tc.levels; ++r) {
        const uint32_t x = tc.PPx ? tc.PPx[r] : 15, y = tc.PPy ? tc.PPy[r] : 15;
        if (f->ppx[r] != x || f->ppy[r] != y) return false;
    }
    return true;
}

template <class F>
F* exact_frame(const StackFrame* sentinel, int32_t tile, int32_t component) {
    for (StackFrame* f = sentinel->next; f; f = f->next)
        if (f->tile == tile && f->component == component) return reinterpret_cast<F*>(f);
    return nullptr;
}

// ---- Quantisation ----

// A tile-component's quantisation values in codestream order: LL, then HL, LH, HH of
// each level from the coarsest (the band list read backwards). Derived style has one.
struct QuantValues {
    uint32_t style;
    uint8_t guard;
    uint32_t count;
    uint32_t levels;
    const TileComponent* tc;
    // Exponent and mantissa of value k.
    const Subband* band(uint32_t k) const {
        const Subband* b = tc->subbands;
        while (b && b->next) b = b->next;  // LL
        for (uint32_t i = 0; b && i < k; ++i) b = b->previous;
        return b;
    }
};

QuantValues quant_values(CodecContext* ctx, const TileComponent& tc) {
    if (!tc.subbands) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    QuantValues v{tc.quant_style, tc.guard_bits, 0, tc.levels, &tc};
    v.count = tc.quant_style == OV_J2K_QUANT_DERIVED ? 1u : 3u * tc.levels + 1u;
    return v;
}

uint16_t value_exponent(const QuantValues& v, uint32_t k) { return uint16_t(v.band(k)->exponent); }
uint16_t value_mantissa(const QuantValues& v, uint32_t k) {
    return v.style == OV_J2K_QUANT_NONE ? 0 : uint16_t(v.band(k)->mantissa & 0x7FF);
}

// Whether the frame's values give the decoder exactly the component's values: reversible
// values are taken as a prefix (a frame made for more levels serves fewer), the two
// irreversible styles need the same values.
bool frame_covers(const QuantRecord* f, const QuantValues& v) {
    if (f->style != v.style || f->guard_bits != v.guard) return false;
    if (v.style == OV_J2K_QUANT_NONE ? f->value_count < v.count : f->value_count != v.count) return false;
    for (uint32_t k = 0; k < v.count; ++k) {
        if (f->exponents[k] != value_exponent(v, k)) return false;
        if (v.style != OV_J2K_QUANT_NONE && f->mantissas[k] != value_mantissa(v, k)) return false;
    }
    return true;
}

// Whether the values of `a` are those of `b` (prefix-wise for the reversible style).
bool values_compatible(const QuantValues& a, const QuantValues& b) {
    if (a.style != b.style || a.guard != b.guard) return false;
    if (a.style != OV_J2K_QUANT_NONE && a.count != b.count) return false;
    const uint32_t n = std::min(a.count, b.count);
    for (uint32_t k = 0; k < n; ++k) {
        if (value_exponent(a, k) != value_exponent(b, k)) return false;
        if (a.style != OV_J2K_QUANT_NONE && value_mantissa(a, k) != value_mantissa(b, k)) return false;
    }
    return true;
}

QuantRecord* new_quant_frame(CodecContext* ctx, int32_t tile, int32_t component, const QuantValues& v) {
    const size_t arrays = size_t(v.count) * 2 * sizeof(uint16_t);
    auto* q = static_cast<QuantRecord*>(SafeCallocInternal(ctx, sizeof(QuantRecord) + arrays));
    q->header.tile = tile;
    q->header.component = component;
    q->style = v.style;
    q->guard_bits = v.guard;
    q->value_count = v.count;
    q->scale = v.tc->binwidth_scale;
    q->exponents = reinterpret_cast<uint16_t*>(q + 1);
    q->mantissas = q->exponents + v.count;
    for (uint32_t k = 0; k < v.count; ++k) {
        q->exponents[k] = value_exponent(v, k);
        q->mantissas[k] = value_mantissa(v, k);
    }
    return q;
}

void put_quant_body(ByteStream* s, const QuantRecord* f) {
    put8(s, (uint32_t(f->guard_bits) << 5) | (f->style & 0x1F));
    if (f->style == OV_J2K_QUANT_NONE) {
        for (uint64_t k = 0; k < f->value_count; ++k) put8(s, uint32_t(f->exponents[k]) << 3);
    } else {
        const uint64_t n = f->style == OV_J2K_QUANT_DERIVED ? 1 : f->value_count;
        for (uint64_t k = 0; k < n; ++k) put16(s, (uint32_t(f->exponents[k]) << 11) | (f->mantissas[k] & 0x7FF));
    }
}

uint32_t quant_body_bytes(const QuantRecord* f) {
    if (f->style == OV_J2K_QUANT_NONE) return 1 + uint32_t(f->value_count);
    if (f->style == OV_J2K_QUANT_DERIVED) return 3;
    return 1 + 2 * uint32_t(f->value_count);
}

// Drops the frames of `tile` from one stack.
void drop_frames(CodecContext* ctx, StackFrame* sentinel, int32_t tile) {
    StackFrame* prev = sentinel;
    for (StackFrame* f = sentinel->next; f;) {
        StackFrame* next = f->next;
        if (f->tile == tile) {
            prev->next = next;
            SafeFreeInternal(ctx, f);
        } else {
            prev = f;
        }
        f = next;
    }
}

// Groups components: each one not yet placed opens a group and takes the later ones
// `alike` accepts; returns the group index of every component and the largest group
// (the first on ties).
template <class Alike>
uint32_t group_components(CodecContext* ctx, uint32_t n, TrackedPtr<uint32_t>& group, Alike alike) {
    group.reset(tracked_new_array<uint32_t>(ctx, n));
    constexpr uint32_t kNone = UINT32_MAX;
    for (uint32_t c = 0; c < n; ++c) group[c] = kNone;
    uint32_t best = 0, best_size = 0;
    for (uint32_t c = 0; c < n; ++c) {
        if (group[c] != kNone) continue;
        group[c] = c;
        uint32_t size = 1;
        for (uint32_t d = c + 1; d < n; ++d)
            if (group[d] == kNone && alike(c, d)) {
                group[d] = c;
                ++size;
            }
        if (size > best_size) {
            best_size = size;
            best = c;
        }
    }
    return best;
}

}  // namespace

namespace {
uint32_t tlm_per_segment(bool tiles) { return tiles ? 10921 : 16382; }
}  // namespace

bool tlm_with_tiles(std::span<const uint64_t> entries) {
    for (size_t i = 0; i < entries.size(); ++i)
        if ((entries[i] >> 32) != i) return true;
    return false;
}

uint64_t tlm_segments_bytes(std::span<const uint64_t> entries) {
    const bool tiles = tlm_with_tiles(entries);
    const uint64_t n = entries.size(), per = tlm_per_segment(tiles);
    return (n + per - 1) / per * 6 + n * (tiles ? 6 : 4);
}

void write_SOC_marker(ByteStream* s) { put16(s, MARKER_SOC); }
void write_SOD_marker(ByteStream* s) { put16(s, MARKER_SOD); }
void write_EOC_marker(ByteStream* s) { put16(s, MARKER_EOC); }

void write_SIZ_marker(CodecContext* ctx, ByteStream* s, const CodingParams* cp) {
    const uint32_t n = cp->component_count;
    auto fits = [](uint64_t v) { return v <= UINT32_MAX; };
    if (!fits(cp->image_width) || !fits(cp->image_height) || !fits(cp->nominal_tile_width) ||
        !fits(cp->nominal_tile_height) || !fits(cp->image_offset_x) || !fits(cp->image_offset_y) ||
        !fits(cp->tile_offset_x) || !fits(cp->tile_offset_y) || n == 0 || 38u + 3u * n > 0xFFFF)
        ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    put16(s, MARKER_SIZ);
    put16(s, 38 + 3 * n);
    put16(s, cp->mct_kind == OV_J2K_MCT_WAVELET ? OV_J2K_RSIZ_PART2_MCT : 0);
    put32(s, uint32_t(cp->image_width));
    put32(s, uint32_t(cp->image_height));
    put32(s, uint32_t(cp->image_offset_x));
    put32(s, uint32_t(cp->image_offset_y));
    put32(s, uint32_t(cp->nominal_tile_width));
    put32(s, uint32_t(cp->nominal_tile_height));
    put32(s, uint32_t(cp->tile_offset_x));
    put32(s, uint32_t(cp->tile_offset_y));
    put16(s, n);
    for (uint32_t c = 0; c < n; ++c) {
        const TileComponent& tc = cp->components[c];
        const uint32_t p = tc.depth & 0x7F;
        if (p == 0 || tc.XRsiz == 0 || tc.XRsiz > 255 || tc.YRsiz == 0 || tc.YRsiz > 255)
            ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        put8(s, (tc.depth & 0x80) | (p - 1));
        put8(s, uint32_t(tc.XRsiz));
        put8(s, uint32_t(tc.YRsiz));
    }
}

void write_COD_marker(ByteStream* s, const CodingStyleRecord* f) {
    const bool precincts = has_precincts(f);
    put16(s, MARKER_COD);
    put16(s, cod_length(f));
    put8(s, (precincts ? 1 : 0) | (f->sop ? 2 : 0) | (f->eph ? 4 : 0));
    put8(s, f->progression);
    put16(s, f->layers);
    put8(s, f->mct ? f->mct : f->color_transform);
    put_style_tail(s, f, precincts);
}

void write_COC_marker(ByteStream* s, const CodingStyleRecord* f, uint32_t count) {
    const bool precincts = has_precincts(f);
    put16(s, MARKER_COC);
    put16(s, coc_length(f, count));
    put_component(s, uint32_t(f->header.component), count);
    put8(s, precincts ? 1 : 0);
    put_style_tail(s, f, precincts);
}

void write_QCD_marker(ByteStream* s, const QuantRecord* f) {
    put16(s, MARKER_QCD);
    put16(s, 2 + quant_body_bytes(f));
    put_quant_body(s, f);
}

void write_QCC_marker(ByteStream* s, const QuantRecord* f, uint32_t count) {
    put16(s, MARKER_QCC);
    put16(s, 2 + component_bytes(count) + quant_body_bytes(f));
    put_component(s, uint32_t(f->header.component), count);
    put_quant_body(s, f);
}

void write_RGN_marker(ByteStream* s, uint8_t shift, uint32_t count, uint32_t component) {
    put16(s, MARKER_RGN);
    put16(s, 4 + component_bytes(count));
    put_component(s, component, count);
    put8(s, 0);
    put8(s, shift);
}

void write_CRG_marker(ByteStream* s, const CodingParams* cp) {
    put16(s, MARKER_CRG);
    put16(s, 4u * cp->component_count + 2);
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        put16(s, cp->components[c].Xcrg);
        put16(s, cp->components[c].Ycrg);
    }
}

void write_COM_marker(CodecContext* ctx, ByteStream* s, const CommentRecord& comment) {
    if (comment.length > 0xFFFFu - 4) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    put16(s, MARKER_COM);
    put16(s, comment.length + 4);
    put16(s, comment.registration);
    if (comment.length) bytestream_write_buffer(s, comment.data, comment.length);
}

void write_SOT_marker(ByteStream* s, uint32_t tile, uint32_t psot, uint32_t tpsot, uint32_t tnsot,
                      uint64_t* position) {
    if (position) *position = write_position(s);
    put16(s, MARKER_SOT);
    put16(s, 10);
    put16(s, tile);
    put32(s, psot);
    put8(s, tpsot);
    put8(s, tnsot);
}

void write_TLM_marker(ByteStream* s, std::span<const uint64_t> entries, uint64_t* position) {
    if (position) *position = write_position(s);
    const bool tiles = tlm_with_tiles(entries);
    const uint32_t per = tlm_per_segment(tiles), size = tiles ? 6 : 4;
    uint32_t z = 0;
    for (size_t at = 0; at < entries.size(); at += per, ++z) {
        const size_t n = std::min<size_t>(per, entries.size() - at);
        put16(s, MARKER_TLM);
        put16(s, uint32_t(size * n + 4));
        put8(s, z);
        put8(s, tiles ? 0x60 : 0x40);  // 32-bit Ptlm, with 16-bit Ttlm or without
        for (size_t i = 0; i < n; ++i) {
            if (tiles) put16(s, uint32_t(entries[at + i] >> 32));
            put32(s, uint32_t(entries[at + i]));
        }
    }
}

namespace {

uint32_t length_groups(uint64_t length) {
    uint32_t g = 1;
    while (length >> (7 * g)) ++g;
    return g;
}

// Bytes of the lengths in each PLT segment: a segment's L (2 + Zplt + lengths) stays at
// most 65535. Calls `segment(first, end, bytes)` for each.
template <class Segment>
void plt_layout(std::span<const uint64_t> lengths, Segment segment) {
    size_t first = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        const uint32_t g = length_groups(lengths[i]);
        if (3 + bytes + g > 0xFFFF) {
            segment(first, i, bytes);
            first = i;
            bytes = 0;
        }
        bytes += g;
    }
    if (!lengths.empty()) segment(first, lengths.size(), bytes);
}

}  // namespace

uint64_t plt_segments_bytes(std::span<const uint64_t> lengths) {
    uint64_t total = 0;
    plt_layout(lengths, [&](size_t, size_t, uint64_t bytes) { total += 5 + bytes; });
    return total;
}

void write_PLT_marker(CodecContext* ctx, ByteStream* s, std::span<const uint64_t> lengths) {
    uint32_t segments = 0;
    plt_layout(lengths, [&](size_t, size_t, uint64_t) { ++segments; });
    if (segments > 256) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);  // Zplt is one byte
    uint32_t z = 0;
    plt_layout(lengths, [&](size_t first, size_t end, uint64_t bytes) {
        put16(s, MARKER_PLT);
        put16(s, uint32_t(3 + bytes));
        put8(s, z++);
        for (size_t i = first; i < end; ++i) {
            const uint64_t v = lengths[i];
            for (uint32_t g = length_groups(v); g-- > 0;) put8(s, ((v >> (7 * g)) & 0x7F) | (g ? 0x80 : 0));
        }
    });
}

uint64_t packet_length(const PacketRecord* p, uint8_t sop, uint8_t eph) {
    uint64_t n = p->header_length + (sop ? 6u : 0u) + (eph ? 2u : 0u);
    for (int32_t i = 0; i < p->body_count; ++i) n += p->body_lengths[i];
    return n;
}

void write_packet(CodecContext* ctx, ByteStream* s, PacketRecord* p, uint8_t sop, uint16_t* counter, uint8_t eph) {
    if (sop) {
        put16(s, MARKER_SOP);
        put16(s, 4);
        put16(s, *counter);
        *counter = uint16_t(*counter + 1);
    }
    bytestream_write_buffer(s, p->header, p->header_length);
    tracked_release(ctx, p->header);
    p->header_length = 0;
    if (eph) put16(s, MARKER_EPH);
    for (int32_t i = 0; i < p->body_count; ++i)
        if (p->body_lengths[i]) bytestream_write_buffer(s, p->bodies[i], p->body_lengths[i]);
    tracked_release(ctx, p->bodies);
    tracked_release(ctx, p->body_lengths);
    p->body_count = 0;
}

const CodingStyleRecord* scope_cod(const CodingParams* cp, int32_t tile) {
    return exact_frame<CodingStyleRecord>(&cp->coding_style_stack, tile, -1);
}
const CodingStyleRecord* scope_coc(const CodingParams* cp, int32_t tile, uint32_t c) {
    return exact_frame<CodingStyleRecord>(&cp->coding_style_stack, tile, int32_t(c));
}
const QuantRecord* scope_qcd(const CodingParams* cp, int32_t tile) {
    return exact_frame<QuantRecord>(&cp->quant_stack, tile, -1);
}
const QuantRecord* scope_qcc(const CodingParams* cp, int32_t tile, uint32_t c) {
    return exact_frame<QuantRecord>(&cp->quant_stack, tile, int32_t(c));
}

void write_scope_segments(ByteStream* s, const CodingParams* cp, int32_t tile) {
    const uint32_t n = cp->component_count;
    if (const CodingStyleRecord* f = scope_cod(cp, tile)) write_COD_marker(s, f);
    for (uint32_t c = 0; c < n; ++c)
        if (const CodingStyleRecord* f = scope_coc(cp, tile, c)) write_COC_marker(s, f, n);
    if (const QuantRecord* f = scope_qcd(cp, tile)) write_QCD_marker(s, f);
    for (uint32_t c = 0; c < n; ++c)
        if (const QuantRecord* f = scope_qcc(cp, tile, c)) write_QCC_marker(s, f, n);
}

uint64_t scope_segments_bytes(const CodingParams* cp, int32_t tile) {
    const uint32_t n = cp->component_count;
    uint64_t total = 0;
    for (StackFrame* f = cp->coding_style_stack.next; f; f = f->next) {
        if (f->tile != tile) continue;
        const auto* r = reinterpret_cast<const CodingStyleRecord*>(f);
        total += 2 + (f->component < 0 ? cod_length(r) : coc_length(r, n));
    }
    for (StackFrame* f = cp->quant_stack.next; f; f = f->next) {
        if (f->tile != tile) continue;
        const auto* q = reinterpret_cast<const QuantRecord*>(f);
        total += 4 + quant_body_bytes(q) + (f->component < 0 ? 0 : component_bytes(n));
    }
    return total;
}

void drop_scope_frames(CodecContext* ctx, CodingParams* cp, int32_t tile) {
    drop_frames(ctx, &cp->coding_style_stack, tile);
    drop_frames(ctx, &cp->quant_stack, tile);
}

void drop_marker_frames(CodecContext* ctx, CodingParams* cp) {
    stack_reset(ctx, &cp->coding_style_stack);
    stack_reset(ctx, &cp->quant_stack);
}

void write_main_header(CodecContext* ctx, ByteStream* s, CodingParams* cp, std::span<const uint64_t> tlm,
                       uint64_t* tlm_position) {
    write_SOC_marker(s);
    write_SIZ_marker(ctx, s, cp);
    if (!scope_cod(cp, -1) || !scope_qcd(cp, -1)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    write_scope_segments(s, cp, -1);
    bool registration = false;
    for (uint32_t c = 0; c < cp->component_count; ++c)
        registration = registration || cp->components[c].Xcrg || cp->components[c].Ycrg;
    if (registration) write_CRG_marker(s, cp);
    if (!tlm.empty()) write_TLM_marker(s, tlm, tlm_position);
    if (cp->mct_kind == OV_J2K_MCT_WAVELET) {
        if (!cp->mct_levels) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        const TileComponent& t0 = cp->components[0];
        write_CBD_marker(s, cp->component_count, uint8_t((t0.depth & 0x80) | ((t0.depth & 0x7F) - 1)));
        write_MCC_marker(s, cp->component_count, cp->mct_levels, cp->mct_group_size, t0.wavelet);
    }
}

void push_minimal_COx_set(CodecContext* ctx, CodingParams* cp, int32_t tile) {
    const uint32_t n = cp->component_count;
    if (tile != -1) {
        const CodingStyleRecord* cod = scope_cod(cp, -1);
        if (!cod) {
            push_minimal_COx_set(ctx, cp, -1);
            cod = scope_cod(cp, -1);
            if (!cod) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        }
        bool same = cod->sop == cp->sop && cod->eph == cp->eph && cod->progression == cp->progression &&
                    cod->layers == cp->layer_count && cod->color_transform == cp->component_transform &&
                    cod->mct == cp->mct_kind;
        for (uint32_t c = 0; same && c < n; ++c) {
            const CodingStyleRecord* f = scope_coc(cp, -1, c);
            same = component_matches_frame(cp->components[c], f ? f : cod);
        }
        if (same) return;
    }
    TrackedPtr<uint32_t> group(ctx);
    const uint32_t lead = group_components(ctx, n, group, [&](uint32_t c, uint32_t d) {
        return components_alike(cp->components[c], cp->components[d]);
    });
    auto* cod = new_stack_frame<CodingStyleRecord>(ctx, tile, -1);
    fill_global_style(cod, cp);
    fill_component_style(cod, cp->components[lead]);
    push_generic_stack(&cp->coding_style_stack, &cod->header);
    for (uint32_t c = 0; c < n; ++c) {
        if (group[c] == lead) continue;
        auto* coc = new_stack_frame<CodingStyleRecord>(ctx, tile, int32_t(c));
        fill_global_style(coc, cp);
        fill_component_style(coc, cp->components[c]);
        push_generic_stack(&cp->coding_style_stack, &coc->header);
    }
}

void push_minimal_QCx_set(CodecContext* ctx, CodingParams* cp, int32_t tile) {
    const uint32_t n = cp->component_count;
    if (tile != -1) {
        bool same = true;
        for (uint32_t c = 0; same && c < n; ++c) {
            const QuantRecord* f = scope_qcc(cp, -1, c);
            if (!f) f = scope_qcd(cp, -1);
            if (!f) {
                push_minimal_QCx_set(ctx, cp, -1);
                f = scope_qcc(cp, -1, c);
                if (!f) f = scope_qcd(cp, -1);
                if (!f) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
            }
            same = frame_covers(f, quant_values(ctx, cp->components[c]));
        }
        if (same) return;
    }
    TrackedPtr<QuantValues> values(ctx, tracked_new_array<QuantValues>(ctx, n));
    for (uint32_t c = 0; c < n; ++c) values[c] = quant_values(ctx, cp->components[c]);
    // Reversible values are prefixes of one another: a group's QCD comes from its member
    // with the most levels, and a member joins only when its values fit that one's.
    TrackedPtr<uint32_t> longest(ctx, tracked_new_array<uint32_t>(ctx, n));
    for (uint32_t c = 0; c < n; ++c) longest[c] = c;
    TrackedPtr<uint32_t> group(ctx);
    const uint32_t lead = group_components(ctx, n, group, [&](uint32_t c, uint32_t d) {
        if (!values_compatible(values[longest[c]], values[d])) return false;
        if (values[d].count > values[longest[c]].count) longest[c] = d;
        return true;
    });
    push_generic_stack(&cp->quant_stack, &new_quant_frame(ctx, tile, -1, values[longest[lead]])->header);
    for (uint32_t c = 0; c < n; ++c) {
        if (group[c] == lead) continue;
        push_generic_stack(&cp->quant_stack, &new_quant_frame(ctx, tile, int32_t(c), values[c])->header);
    }
}
