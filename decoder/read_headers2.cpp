#include "read_headers2.h"

#include <algorithm>
#include <cstring>

#include "comments.h"
#include "my_utils.h"
#include "params.h"
#include "tile_driver.h"
#include "tile_setup.h"
#include "tileparts.h"

namespace {

// Depth limits of SIZ (precision bits - 1 must stay below them).
constexpr uint32_t kDepthLimit = 16;
constexpr uint32_t kDepthLimitPart2 = 17;
// SIZ fields are 32-bit on the wire; values from 2^31 up are refused.
constexpr uint32_t kSizLimit = 0x80000000u;

struct Segment {
    uint64_t length_pos;  // position of the length field
    uint64_t end;         // length_pos + L
    uint16_t length;
};

Segment begin_segment(ByteStream* s) {
    Segment seg;
    seg.length_pos = stream_pos(s);
    seg.length = stream_u16(s);
    seg.end = seg.length_pos + seg.length;
    return seg;
}

void end_segment(CodecContext* ctx, ByteStream* s, const Segment& seg) {
    if (stream_pos(s) != seg.end) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
}

// Refuses a segment whose declared end lies beyond the data before anything is copied from it.
void require_within_data(CodecContext* ctx, ByteStream* s, const Segment& seg) {
    if (seg.end > stream_len(s)) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
}

void require_context(CodecContext* ctx, uint16_t context, uint16_t a, uint16_t b = 0) {
    if (context != a && (b == 0 || context != b)) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
}

// Tile key of a record read in the current header.
int32_t header_tile_key(uint16_t context) { return context == PARSE_CONTEXT_TILE_HEADER ? 0 : -1; }

// Component index of COC, QCC, RGN: one byte, two when Csiz is above 256.
uint16_t read_component_index(const CodingParams* params, ByteStream* s) {
    return params->component_count > 256 ? stream_u16(s) : stream_u8(s);
}

void read_SIZ(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t* context) {
    require_context(ctx, *context, PARSE_CONTEXT_SOC);
    *context = PARSE_CONTEXT_MAIN;
    Segment seg = begin_segment(s);
    p->capabilities = stream_u16(s);
    uint32_t depth_limit = kDepthLimit;
    if (p->capabilities == OV_J2K_RSIZ_PART2_MCT) {
        p->mct_kind = OV_J2K_MCT_WAVELET;
        p->fixed_point = 0;
        depth_limit = kDepthLimitPart2;
    } else if (p->capabilities > 2) {
        ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    }
    uint32_t v[8];  // Xsiz Ysiz XOsiz YOsiz XTsiz YTsiz XTOsiz YTOsiz
    for (uint32_t& x : v) {
        x = stream_u32(s);
        if (x >= kSizLimit) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    }
    const uint64_t xsiz = v[0], ysiz = v[1], xo = v[2], yo = v[3], xt = v[4], yt = v[5], xto = v[6], yto = v[7];
    if (xsiz == 0 || ysiz == 0) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    p->image_width = xsiz;
    p->image_height = ysiz;
    if (p->region_x1 > xsiz) p->region_x1 = xsiz;
    if (p->region_y1 > ysiz) p->region_y1 = ysiz;
    if (xo >= xsiz) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    if (p->region_x0 < xo) p->region_x0 = xo;
    if (yo >= ysiz) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    if (p->region_y0 < yo) p->region_y0 = yo;
    p->image_offset_x = xo;
    p->image_offset_y = yo;
    p->nominal_tile_width = p->tile_width = xt;
    p->nominal_tile_height = p->tile_height = yt;
    if (xto > xo || yto > yo) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    // The first tile must overlap the image; this also refuses a zero tile size.
    if (yto + yt <= yo || xto + xt <= xo) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    p->tile_offset_x = xto;
    p->tile_offset_y = yto;
    uint64_t across = ceil_div(xsiz - xto, xt);
    uint64_t down = ceil_div(ysiz - yto, yt);
    uint64_t tiles = across * down;  // both below 2^31: no overflow in 64 bits
    if (tiles == 0 || tiles > kMaxTiles) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    p->tiles_across = static_cast<int32_t>(across);
    p->tiles_down = static_cast<int32_t>(down);
    p->tile_count = static_cast<int32_t>(tiles);
    if (p->decode_kind == OV_J2K_DECODE_LOCATE_PRECINCT)
        p->selected_tile = static_cast<int32_t>(p->locate_precinct % static_cast<uint32_t>(tiles));

    uint16_t csiz = stream_u16(s);
    if (csiz == 0) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    if (seg.length != 38u + 3u * csiz) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    uint32_t npc = p->jp2 ? p->jp2->palette_columns : 0;
    uint32_t records = csiz > npc ? csiz : npc;
    if (p->components) tracked_release(ctx, p->components);
    p->components = tracked_new_array<TileComponent>(ctx, records);
    p->component_count = csiz;
    for (uint32_t c = 0; c < csiz; ++c) {
        TileComponent& tc = p->components[c];
        uint8_t ssiz = stream_u8(s);
        uint8_t xr = stream_u8(s);
        uint8_t yr = stream_u8(s);
        if ((ssiz & 0x7Fu) >= depth_limit) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
        if ((ssiz & 0x7Fu) > 11) p->fixed_point = 0;
        if (xr == 0 || yr == 0) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
        tc.depth = tc.coded_depth = static_cast<uint8_t>((ssiz & 0x80) | ((ssiz & 0x7F) + 1));
        tc.output_rows = nullptr;
        tc.XRsiz = xr;
        tc.YRsiz = yr;
    }
    // Palette outputs take the last codestream component's precision and subsampling.
    for (uint32_t c = csiz; c < records; ++c) {
        const TileComponent& last = p->components[csiz - 1];
        p->components[c].depth = p->components[c].coded_depth = last.depth;
        p->components[c].XRsiz = last.XRsiz;
        p->components[c].YRsiz = last.YRsiz;
    }
    end_segment(ctx, s, seg);
    build_tile_table(ctx, p);
}

void read_COD(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t marker, uint16_t context) {
    require_context(ctx, context, PARSE_CONTEXT_MAIN, PARSE_CONTEXT_TILE_HEADER);
    Segment seg = begin_segment(s);
    bool cod = marker == MARKER_COD;
    int32_t component = cod ? -1 : read_component_index(p, s);
    auto* rec = new_stack_frame<CodingStyleRecord>(ctx, header_tile_key(context), component);
    TrackedPtr<CodingStyleRecord> guard(ctx, rec);
    uint8_t style = stream_u8(s);
    if (cod) {
        rec->sop = (style >> 1) & 1;
        rec->eph = (style >> 2) & 1;
        rec->progression = stream_u8(s);
        rec->layers = stream_u16(s);
        rec->mct = stream_u8(s);
        if (rec->mct != 0 && rec->mct != 1 && rec->mct != OV_J2K_MCT_WAVELET)
            ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
        rec->color_transform = rec->mct == 1;
    }
    rec->levels = stream_u8(s);
    uint8_t xcb = stream_u8(s);
    uint8_t ycb = stream_u8(s);
    // COD keeps the low four bits; COC takes the byte whole (both then checked).
    uint32_t wx = cod ? (xcb & 0x0Fu) + 2 : xcb + 2u;
    uint32_t wy = cod ? (ycb & 0x0Fu) + 2 : ycb + 2u;
    uint8_t cbstyle = stream_u8(s);
    rec->bypass = (cbstyle & OV_J2K_CBSTYLE_BYPASS) != 0;
    rec->reset = (cbstyle & OV_J2K_CBSTYLE_RESET) != 0;
    rec->termall = (cbstyle & OV_J2K_CBSTYLE_TERMALL) != 0;
    rec->causal = (cbstyle & OV_J2K_CBSTYLE_VERTICALLY_CAUSAL) != 0;
    rec->predictable = (cbstyle & OV_J2K_CBSTYLE_PREDICTABLE_TERMINATION) != 0;
    rec->segsym = (cbstyle & OV_J2K_CBSTYLE_SEGMENTATION_SYMBOLS) != 0;
    rec->wavelet = stream_u8(s);
    if (rec->wavelet > 1) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    // Bounds the standard sets; beyond them the partition and tables would run off.
    if (rec->levels > kMaxDecompositionLevels) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    if (wx > 10 || wy > 10 || wx + wy > 12) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    rec->xcb = static_cast<uint8_t>(wx);
    rec->ycb = static_cast<uint8_t>(wy);
    bool explicit_precincts = cod ? (style & 1) != 0 : style != 0;
    for (uint32_t r = 0; r <= rec->levels; ++r) {
        if (explicit_precincts) {
            uint8_t b = stream_u8(s);
            rec->ppx[r] = b & 0x0F;
            rec->ppy[r] = b >> 4;
            if (r > 0 && (rec->ppx[r] == 0 || rec->ppy[r] == 0)) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
        } else {
            rec->ppx[r] = 15;
            rec->ppy[r] = 15;
        }
    }
    end_segment(ctx, s, seg);
    push_generic_stack(&p->coding_style_stack, &guard.release()->header);
}

void read_RGN(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t context) {
    require_context(ctx, context, PARSE_CONTEXT_MAIN, PARSE_CONTEXT_TILE_HEADER);
    Segment seg = begin_segment(s);
    int32_t component = read_component_index(p, s);
    uint8_t srgn = stream_u8(s);
    if (srgn != 0) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    uint8_t shift = stream_u8(s);
    end_segment(ctx, s, seg);
    auto* rec = new_stack_frame<RoiRecord>(ctx, header_tile_key(context), component);
    rec->shift = shift;
    push_generic_stack(&p->roi_stack, &rec->header);
}

void read_CRG(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t context) {
    require_context(ctx, context, PARSE_CONTEXT_MAIN);
    Segment seg = begin_segment(s);
    for (uint32_t c = 0; c < p->component_count && stream_pos(s) < seg.end; ++c) {
        p->components[c].Xcrg = stream_u16(s);
        p->components[c].Ycrg = stream_u16(s);
    }
    end_segment(ctx, s, seg);
}

void read_TLM(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t context) {
    require_context(ctx, context, PARSE_CONTEXT_MAIN);
    p->tlm_seen = 1;
    Segment seg = begin_segment(s);
    if (seg.length < 4) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    stream_u8(s);  // Ztlm
    uint8_t stlm = stream_u8(s);
    uint32_t st = (stlm >> 4) & 3;
    uint32_t sp = (stlm >> 6) & 1;
    uint32_t entry = st + 2 * sp + 2;
    uint32_t count = (seg.length - 4u) / entry;
    // The header getters report the entries of all TLM segments as the tile-part count.
    p->parser_word += count;
    stream_seek(s, stream_pos(s) + static_cast<uint64_t>(count) * entry);
    end_segment(ctx, s, seg);
}

void read_SOP_segment(CodecContext* ctx, ByteStream* s, uint16_t context) {
    require_context(ctx, context, PARSE_CONTEXT_TILE_DATA);
    Segment seg = begin_segment(s);
    stream_u16(s);  // Nsop
    end_segment(ctx, s, seg);
}

void free_poc_list(CodecContext* ctx, PocRecord** head, PocRecord** tail) {
    PocRecord* r = *head;
    while (r) {
        PocRecord* next = r->next;
        SafeFreeInternal(ctx, r);
        r = next;
    }
    *head = *tail = nullptr;
}

bool keeps_comments(const CodingParams* p) {
    if (p->parse_mode != OV_J2K_PARSE_TRANSCODE) return true;
    return p->rewrite_output && !p->rewrite_output->comments_cleared;
}

}  // namespace

bool tolerant_mode(const CodingParams* params) { return params->error_handling == OV_J2K_ERRORS_TOLERANT; }

void mark_data_damaged(CodingParams* params) {
    if (params->decoder_status != OV_J2K_DECODER_DATA_LOST) params->decoder_status = OV_J2K_DECODER_DATA_DAMAGED;
}

void note_damage(CodecContext* ctx, CodingParams* params, uint32_t strict_code) {
    if (!tolerant_mode(params)) ErrorExit(ctx, strict_code);
    mark_data_damaged(params);
}

void skip_unknown_marker_segment(ByteStream* stream) {
    uint64_t at = stream_pos(stream);
    uint16_t length = stream_u16(stream);
    stream_seek(stream, at + length);
}

void read_QCD_marker(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t marker, uint16_t* context,
                     uint16_t*) {
    require_context(ctx, *context, PARSE_CONTEXT_MAIN, PARSE_CONTEXT_TILE_HEADER);
    Segment seg = begin_segment(s);
    bool qcd = marker == MARKER_QCD;
    uint32_t fixed = 3u + (qcd ? 0u : (p->component_count > 256 ? 2u : 1u));
    if (seg.length < fixed) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    require_within_data(ctx, s, seg);
    int32_t component = qcd ? -1 : read_component_index(p, s);
    uint8_t sq = stream_u8(s);
    uint32_t style = sq & 0x1F;
    if (style > 2) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    uint64_t left = seg.end - stream_pos(s);
    uint64_t count = style == 0 ? left : left / 2;
    // One block: the record, then the exponents, then the mantissas.
    size_t arrays = checked_mul(ctx, count, style == 0 ? sizeof(uint16_t) : 2 * sizeof(uint16_t));
    auto* rec = static_cast<QuantRecord*>(SafeCallocInternal(ctx, checked_add(ctx, sizeof(QuantRecord), arrays)));
    TrackedPtr<QuantRecord> guard(ctx, rec);
    rec->header.tile = header_tile_key(*context);
    rec->header.component = component;
    rec->style = style;
    rec->guard_bits = static_cast<uint8_t>(sq >> 5);
    rec->value_count = count;
    rec->scale = 1.0f;
    rec->exponents = count ? reinterpret_cast<uint16_t*>(rec + 1) : nullptr;
    rec->mantissas = (count && style != 0) ? rec->exponents + count : nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        if (style == 0) {
            rec->exponents[i] = static_cast<uint16_t>(stream_u8(s) >> 3);
        } else {
            uint16_t v = stream_u16(s);
            rec->exponents[i] = static_cast<uint16_t>(v >> 11);
            rec->mantissas[i] = static_cast<uint16_t>(v & 0x7FF);
        }
    }
    end_segment(ctx, s, seg);
    push_generic_stack(&p->quant_stack, &guard.release()->header);
}

void read_POC_marker(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t, uint16_t* context, uint16_t*) {
    require_context(ctx, *context, PARSE_CONTEXT_MAIN, PARSE_CONTEXT_TILE_HEADER);
    Segment seg = begin_segment(s);
    if (seg.length < 2) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    bool wide = p->component_count > 256;
    uint32_t count = (seg.length - 2u) / (wide ? 9u : 7u);
    auto* rec = static_cast<PocRecord*>(
        SafeCallocInternal(ctx, sizeof(PocRecord) + static_cast<size_t>(count) * sizeof(PocEntry)));
    TrackedPtr<PocRecord> guard(ctx, rec);
    rec->count = static_cast<int32_t>(count);
    rec->entries = count ? reinterpret_cast<PocEntry*>(rec + 1) : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        PocEntry& e = rec->entries[i];
        e.rs = stream_u8(s);
        e.cs = wide ? stream_u16(s) : stream_u8(s);
        e.lye = stream_u16(s);
        e.re = stream_u8(s);
        e.ce = wide ? stream_u16(s) : stream_u8(s);
        e.order = stream_u8(s);
    }
    end_segment(ctx, s, seg);
    guard.release();
    PocRecord** head = *context == PARSE_CONTEXT_TILE_HEADER ? &p->tile_poc_head : &p->main_poc_head;
    PocRecord** tail = *context == PARSE_CONTEXT_TILE_HEADER ? &p->tile_poc_tail : &p->main_poc_tail;
    if (*tail)
        (*tail)->next = rec;
    else
        *head = rec;
    *tail = rec;
}

void read_PLM_marker(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t marker, uint16_t* context,
                     uint16_t*) {
    if (marker == MARKER_PLM) {
        require_context(ctx, *context, PARSE_CONTEXT_MAIN);
        skip_unknown_marker_segment(s);
        return;
    }
    if (marker != MARKER_PLT) return;
    require_context(ctx, *context, PARSE_CONTEXT_TILE_HEADER);
    p->plm_seen = 1;
    Segment seg = begin_segment(s);
    if (seg.length < 3) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    uint8_t zplt = stream_u8(s);
    if (seg.end > stream_len(s)) {
        // The lengths run past the data: keep none of them rather than a record without bytes.
        note_damage(ctx, p, OV_J2K_ERR_SYNTAX);
        stream_seek(s, seg.end);
        return;
    }
    uint32_t n = seg.length - 3u;
    auto* rec = static_cast<PltRecord*>(SafeCallocInternal(ctx, sizeof(PltRecord) + n));
    rec->bytes = reinterpret_cast<unsigned char*>(rec + 1);
    if (n) std::memcpy(rec->bytes, s->data + stream_pos(s), n);
    rec->count = static_cast<int32_t>(n);
    rec->zplt = zplt;
    // Kept in the order read: append behind the last frame.
    StackFrame* last = &p->plt_stack;
    while (last->next) last = last->next;
    last->next = &rec->header;
    stream_seek(s, seg.end);
}

void read_PPM_marker(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t marker, uint16_t* context,
                     uint16_t*) {
    bool ppm = marker == MARKER_PPM;
    require_context(ctx, *context, ppm ? PARSE_CONTEXT_MAIN : PARSE_CONTEXT_TILE_HEADER);
    Segment seg = begin_segment(s);
    if (seg.length < 3) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    uint8_t z = stream_u8(s);
    if (seg.end > stream_len(s)) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    // Offsets are kept in 32 bits: packed headers serve codestreams below 4 GiB.
    if (seg.end > UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    auto* rec = new_stack_frame<PackedHeaderRecord>(ctx, ppm ? -1 : 0, -static_cast<int32_t>(z));
    rec->read_offset = static_cast<uint32_t>(seg.length_pos + 3);
    rec->segment_end = static_cast<uint32_t>(seg.end);
    rec->index = -static_cast<int32_t>(z);
    rec->run_end = 0;
    rec->tile_part = ppm ? -1 : p->tp_index;
    push_generic_stack(&p->packed_header_stack, &rec->header);
    stream_seek(s, seg.end);
}

void read_COM_marker(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t, uint16_t* context, uint16_t*) {
    require_context(ctx, *context, PARSE_CONTEXT_MAIN, PARSE_CONTEXT_TILE_HEADER);
    Segment seg = begin_segment(s);
    if (seg.length < 4) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    require_within_data(ctx, s, seg);
    uint16_t rcom = stream_u16(s);
    if (keeps_comments(p))
        internal_add_comment(ctx, &p->comment_count, &p->comments, s->data + stream_pos(s), rcom,
                             seg.length - 4u, -1);
    stream_seek(s, seg.end);
}

void read_CBD_marker(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t, uint16_t* context, uint16_t*) {
    require_context(ctx, *context, PARSE_CONTEXT_MAIN, PARSE_CONTEXT_TILE_HEADER);
    Segment seg = begin_segment(s);
    uint16_t ncbd = stream_u16(s);
    if (!(ncbd & 0x8000)) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    uint8_t bd = stream_u8(s);
    if ((bd & 0x7F) > 15) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    if ((ncbd & 0x7FFF) != p->component_count) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    end_segment(ctx, s, seg);
    for (uint32_t c = 0; c < p->component_count; ++c)
        p->components[c].coded_depth = static_cast<uint8_t>((bd & 0x80) | ((bd & 0x7F) + 1));
}

void read_MCC_marker(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t, uint16_t* context, uint16_t*) {
    require_context(ctx, *context, PARSE_CONTEXT_MAIN, PARSE_CONTEXT_TILE_HEADER);
    Segment seg = begin_segment(s);
    for (int i = 0; i < 5; ++i) stream_u8(s);  // reserved
    uint16_t collections = stream_u16(s);
    tracked_release(ctx, p->mct_levels);
    p->mct_group_count = collections;
    // Each segment describes its collections afresh.
    p->mct_group_size = 0;
    if (collections) p->mct_levels = tracked_new_array<uint8_t>(ctx, collections);
    bool part2 = p->capabilities == OV_J2K_RSIZ_PART2_MCT;
    TrackedPtr<uint16_t> counts(ctx, collections ? tracked_new_array<uint16_t>(ctx, collections) : nullptr);
    for (uint32_t i = 0; i < collections; ++i) {
        uint8_t type = stream_u8(s);
        if (part2 && type != 3) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
        for (int side = 0; side < 2; ++side) {  // inputs, then outputs
            uint16_t word = stream_u16(s);
            bool wide = (word & 0x8000) != 0;
            uint32_t n = word & 0x7FFF;
            if (n == 0) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
            if (side == 0) counts[i] = uint16_t(n);
            // The outputs are the inputs again.
            if (part2 && side == 1 && n != counts[i]) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
            if (side == 0 && n > p->mct_group_size) p->mct_group_size = n;
            uint64_t g = p->mct_group_size;
            for (uint32_t j = 0; j < n; ++j) {
                uint32_t index = wide ? stream_u16(s) : stream_u8(s);
                if (stream_pos(s) > seg.end) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
                if (index >= p->component_count) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
                if (index != i * g + j) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
            }
        }
        p->mct_levels[i] = stream_u8(s);
        for (int k = 0; k < 6; ++k) stream_u8(s);  // reserved
        if (stream_pos(s) > seg.end) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    }
    end_segment(ctx, s, seg);
    if (!part2) return;
    // The transform takes the collections as consecutive runs of G components covering every
    // component, only the last one shorter: ceil(N / G) of them.
    const uint32_t N = p->component_count, G = p->mct_group_size;
    if (collections == 0 || uint64_t(collections) != (uint64_t(N) + G - 1) / G)
        ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    for (uint32_t i = 0; i < collections; ++i)
        if (counts[i] != std::min<uint32_t>(G, N - i * G)) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
}

void find_comments_in_tps(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t marker, uint16_t*) {
    if (marker != MARKER_SOT) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    // Walk tile-part to tile-part by Psot and through each header by segment lengths.
    uint64_t at = stream_pos(s) - 2;
    const uint64_t end = stream_len(s);
    while (at + 2 <= end) {
        stream_seek(s, at);
        uint16_t word = stream_u16(s);
        if (word != MARKER_SOT) break;  // EOC, or anything that is not a tile-part
        check_abort(ctx);
        uint16_t lsot, isot;
        uint64_t psot, offset;
        uint8_t tpsot, tnsot;
        read_SOT_marker_values(s, &lsot, &isot, &psot, &tpsot, &tnsot, &offset);
        if (p->list_tile_parts && lsot == 10) {
            // A Psot past the data would size the list by data that is not there.
            p->tp_index += 1;
            maybe_add_tilepart_to_list(ctx, p, lsot, isot, std::min(psot, end - offset), tpsot, tnsot, offset, end);
        }
        stream_seek(s, offset + 2 + lsot);
        while (stream_pos(s) + 2 <= end) {
            uint64_t mpos = stream_pos(s);
            uint16_t m = stream_u16(s);
            if ((m >> 8) != 0xFF || m == MARKER_SOD || m == MARKER_SOT || m == MARKER_EOC) break;
            if (m >= 0xFF30 && m <= 0xFF3F) continue;
            if (m == MARKER_COM) {
                Segment seg = begin_segment(s);
                if (seg.length < 4) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
                require_within_data(ctx, s, seg);
                uint16_t rcom = stream_u16(s);
                if (keeps_comments(p))
                    internal_add_comment_TP(ctx, &p->comment_count, &p->comments, s->data + stream_pos(s), rcom,
                                            seg.length - 4u, 0, isot, tpsot);
                stream_seek(s, seg.end);
            } else {
                skip_unknown_marker_segment(s);
            }
            if (stream_pos(s) <= mpos) break;
        }
        if (psot < lsot + 2u) break;  // a Psot that cannot hold its own SOT segment
        at = offset + psot;
    }
    stream_seek(s, end);
}

void free_marker_records(CodecContext* ctx, CodingParams* p) {
    stack_reset(ctx, &p->coding_style_stack);
    stack_reset(ctx, &p->quant_stack);
    stack_reset(ctx, &p->roi_stack);
    stack_reset(ctx, &p->packed_header_stack);
    stack_reset(ctx, &p->plt_stack);
    free_poc_list(ctx, &p->main_poc_head, &p->main_poc_tail);
    free_poc_list(ctx, &p->tile_poc_head, &p->tile_poc_tail);
    p->poc_cursor = nullptr;
    if (p->components) {
        for (uint32_t c = 0; c < p->component_count; ++c) {
            TileComponent& tc = p->components[c];
            if (!tc.pp_owned) tc.PPx = tc.PPy = nullptr;
        }
    }
}

void parse_j2k_file(CodecContext* ctx, const unsigned char* data, uint64_t length, CodingParams* p,
                    uint16_t* layers) {
    params_init_marker_stacks(p);
    p->tlm_seen = 0;
    p->tp_index = -1;
    ByteStream stream;
    bytestream_init(ctx, &stream);
    bytestream_open_for_read(&stream, data, length);
    ByteStream* s = &stream;
    uint16_t context = PARSE_CONTEXT_START;
    try {
        while (context != PARSE_CONTEXT_DONE && stream_pos(s) < length) {
            uint8_t b0 = stream_u8(s);
            uint8_t b1 = stream_u8(s);
            if (b0 != 0xFF) {
                bool at_end = stream_pos(s) >= length;
                if (p->decode_kind != OV_J2K_DECODE_JPIP_CACHE && (!tolerant_mode(p) || !at_end))
                    ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
                mark_data_damaged(p);
                context = PARSE_CONTEXT_DONE;
                break;
            }
            uint16_t marker = static_cast<uint16_t>(0xFF00 | b1);
            check_abort(ctx);
            if (marker < 0xFF30 || marker > MARKER_EOC) {
                skip_unknown_marker_segment(s);
                continue;
            }
            if (marker <= 0xFF3F) continue;
            // Past the main header, tolerant mode keeps what was read when the
            // data ends inside a segment (a codestream cut short in transfer).
            const bool tile_scope = context == PARSE_CONTEXT_TILE_HEADER || context == PARSE_CONTEXT_TILE_DATA ||
                                    (marker == MARKER_SOT && context == PARSE_CONTEXT_MAIN);
            const bool segment = marker != MARKER_SOC && marker != MARKER_EPH && marker != MARKER_EOC &&
                                 marker != MARKER_SOD;
            if (tile_scope && segment && tolerant_mode(p) && segment_runs_past_end(s)) {
                mark_data_damaged(p);
                context = PARSE_CONTEXT_DONE;
                break;
            }
            switch (marker) {
                case MARKER_SOC:
                case MARKER_EPH:
                case MARKER_EOC:
                    read_generic_marker(ctx, p, s, marker, &context, layers);
                    break;
                case MARKER_SIZ:
                    read_SIZ(ctx, p, s, &context);
                    break;
                case MARKER_COD:
                case MARKER_COC:
                    read_COD(ctx, p, s, marker, context);
                    break;
                case MARKER_TLM:
                    read_TLM(ctx, p, s, context);
                    break;
                case MARKER_PLM:
                case MARKER_PLT:
                    read_PLM_marker(ctx, p, s, marker, &context, layers);
                    break;
                case MARKER_QCD:
                case MARKER_QCC:
                    read_QCD_marker(ctx, p, s, marker, &context, layers);
                    break;
                case MARKER_RGN:
                    read_RGN(ctx, p, s, context);
                    break;
                case MARKER_POC:
                    read_POC_marker(ctx, p, s, marker, &context, layers);
                    break;
                case MARKER_PPM:
                case MARKER_PPT:
                    read_PPM_marker(ctx, p, s, marker, &context, layers);
                    break;
                case MARKER_CRG:
                    read_CRG(ctx, p, s, context);
                    break;
                case MARKER_COM:
                    read_COM_marker(ctx, p, s, marker, &context, layers);
                    break;
                case MARKER_MCC:
                    read_MCC_marker(ctx, p, s, marker, &context, layers);
                    break;
                case MARKER_CBD:
                    read_CBD_marker(ctx, p, s, marker, &context, layers);
                    break;
                case MARKER_SOT:
                    if (p->parse_mode == OV_J2K_PARSE_HEADER_INFO) {
                        require_context(ctx, context, PARSE_CONTEXT_MAIN, PARSE_CONTEXT_TILE_DATA);
                        find_comments_in_tps(ctx, p, s, marker, &context);
                        setup_decoder(ctx, p, layers);
                        cleanup_decoder(ctx, p, s, 0);
                        context = PARSE_CONTEXT_DONE;
                    } else {
                        handle_SOT_marker(ctx, p, s, &context);
                    }
                    break;
                case MARKER_SOP:
                    read_SOP_segment(ctx, s, context);
                    break;
                case MARKER_SOD:
                    read_generic_marker(ctx, p, s, marker, &context, layers);
                    stack_reset(ctx, &p->plt_stack);
                    break;
                default:
                    skip_unknown_marker_segment(s);
                    break;
            }
        }
        p->parse_end = stream_pos(s);
        // Data that ends before its SIZ describes no image; that is no success.
        if (!p->components) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
        if (p->decode_kind == OV_J2K_DECODE_JPIP_CACHE) {
            auto* cod = reinterpret_cast<CodingStyleRecord*>(p->coding_style_stack.next);
            if (cod) {
                if (*layers == 0) *layers = cod->layers;
                if (p->components && p->components[0].levels == 0) p->components[0].levels = cod->levels;
                if (p->progression == 0) p->progression = cod->progression;
            }
        }
    } catch (...) {
        free_marker_records(ctx, p);
        throw;
    }
    free_marker_records(ctx, p);
}
