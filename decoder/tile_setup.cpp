/*
 * Turns the stacked marker records that apply to the current tile into component records, subband
 * lists with quantiser steps and a code-block partition, and takes all of it down again
 * afterwards. Set-up runs in a fixed order: component records, optionally a plan of the
 * code-blocks worth keeping, the partition, then the bit-plane count of each code-block, since
 * each stage reads what the one before stored. Frames with tile key 0 belong to the current tile
 * and are popped at clean-up, while the frames behind them stay for later tiles. Errors leave
 * through ErrorExit, so callers get no status to check.
 */
#include "tile_setup.h"

#include <cmath>

#include "my_utils.h"
#include "params.h"
#include "read_headers2.h"
#include "tile_decode.h"
#include "tile_window.h"
#include "tileparts.h"

namespace {

// Magnitude bit-planes a 32-bit sign-magnitude coefficient can hold.
constexpr uint32_t kMaxMagnitudeBitplanes = 31;

// A factor of 0 returns the coordinate undivided, which avoids a division by zero.
uint64_t ceil_by(uint64_t v, uint64_t f) { return f ? ceil_div(v, f) : v; }

// Frees the frames with tile key 0 at the front of a stack.
void pop_tile_frames(CodecContext* ctx, StackFrame* sentinel) {
    // Stops at the first frame with another key, so the tile's frames have to sit in front of the
    // rest. The sentinel itself is part of CodingParams and is not freed.
    while (sentinel->next && sentinel->next->tile == 0) {
        StackFrame* f = sentinel->next;
        sentinel->next = f->next;
        SafeFreeInternal(ctx, f);
    }
}

// The precinct arrays may point into a coding-style record (see copy_coding_style), so this
// follows the popping of those frames to leave no dangling pointer. Arrays the component owns are
// kept.
void clear_precinct_links(CodingParams* p) {
    if (!p->components) return;
    for (uint32_t c = 0; c < p->component_count; ++c) {
        TileComponent& tc = p->components[c];
        if (!tc.pp_owned) tc.PPx = tc.PPy = nullptr;
    }
}

// Component -1 marks a default record. The first match wins, so a tile's own default in front
// hides one further back.
CodingStyleRecord* first_default_coding_style(CodingParams* p) {
    for (StackFrame* f = p->coding_style_stack.next; f; f = f->next)
        if (f->component == -1) return reinterpret_cast<CodingStyleRecord*>(f);
    return nullptr;
}

void copy_coding_style(TileComponent& tc, const CodingStyleRecord* rec, bool with_causal) {
    tc.wavelet = rec->wavelet;
    tc.levels = rec->levels;
    tc.xcb = rec->xcb;
    tc.ycb = rec->ycb;
    tc.predictable_termination = rec->predictable;
    tc.reset = rec->reset;
    tc.termall = rec->termall;
    if (with_causal) tc.vertically_causal = rec->causal;
    tc.segmentation_symbols = rec->segsym;
    tc.bypass = rec->bypass;
    // The precinct sizes are borrowed from the record, not copied: the record must outlive their
    // use, and pp_owned = 0 tells the clean-up to drop the pointers.
    tc.PPx = const_cast<uint8_t*>(rec->ppx);
    tc.PPy = const_cast<uint8_t*>(rec->ppy);
    tc.pp_owned = 0;
}

// Band k of the quantisation order: LL, then HL, LH, HH from the coarsest level.
Subband* band_of_list(Subband* head, uint32_t levels, uint32_t k) {
    // The list runs opposite to the quantisation order, behind a head that is not a band. With 2
    // levels, k = 0 takes 7 steps to the LL band at the end and k = 6 takes one step, to the first
    // band. A list that is too short gives null.
    Subband* b = head;
    for (uint32_t i = 0; b && i < 3 * levels + 1 - k; ++i) b = b->next;
    return b;
}

}  // namespace

float dequantisation_step(const CodingParams* p, const TileComponent& tc, int32_t orientation, int32_t eps,
                          uint32_t mu) {
    // Depth 8, HH, eps 9 and mu 1024 give an exponent of 8 + 2 - 9 = 1 and a step of 1.5 * 2 = 3.
    // In fixed point, neither depth nor orientation enters.
    const int32_t scale_exp = p->fixed_point ? 12 - eps
                                             : static_cast<int32_t>(tc.depth & 0x7F) +
                                                   static_cast<int32_t>(get_subband_Rb_adjustment(orientation)) - eps;
    return static_cast<float>(std::ldexp(1.0 + mu / 2048.0, scale_exp));
}

namespace {

// Needs the component's levels, wavelet and subband list, so it runs after those are set.
void set_quantisation(CodecContext* ctx, CodingParams* p, uint32_t c, const QuantRecord* q) {
    TileComponent& tc = p->components[c];
    tc.guard_bits = q->guard_bits;
    tc.quant_style = q->style;
    tc.binwidth_scale = q->scale;
    const uint32_t L = tc.levels;
    const uint32_t nb = 3 * L + 1;
    const bool signal = c == 0 || q->header.component >= 0;
    bool derived = q->style == OV_J2K_QUANT_DERIVED && q->value_count >= 1;
    // Without derivation each band needs its own value, 16 for 5 levels. A derived record with no
    // values at all also ends here.
    if (!derived && q->value_count < nb) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    for (uint32_t k = 0; k < nb; ++k) {
        Subband* b = band_of_list(tc.subbands, L, k);
        if (!b) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        int64_t eps;
        uint32_t mu;
        if (derived) {
            // One exponent serves all bands: with exponents[0] = 10 and L = 5, a band of level 5
            // gets 10 and one of level 1 gets 6. The signed 64-bit sum lets a negative result be
            // seen instead of wrapping.
            eps = static_cast<int64_t>(q->exponents[0]) - static_cast<int64_t>(L) + static_cast<int64_t>(b->level);
            if (eps < 0) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);  // a derived exponent below 0 has no meaning
            mu = q->mantissas ? q->mantissas[0] : 0;
        } else {
            eps = q->exponents[k];
            mu = q->mantissas ? q->mantissas[k] : 0;
        }
        // The 5/3 wavelet is reversible and has no mantissa, so its step stays a pure power of
        // two.
        if (tc.wavelet == OV_J2K_WAVELET_5_3) mu = 0;
        b->exponent = static_cast<uint32_t>(eps);
        b->mantissa = mu;
        b->step = dequantisation_step(p, tc, b->orientation, static_cast<int32_t>(eps), mu);
    }
    if (signal) {
        p->quant_marker_bits |= 1u << ((4 * c + 1) % 32);
        if (derived) p->quant_marker_bits |= 1u << ((4 * c + 2) % 32);
    }
}

uint8_t roi_shift_for(CodingParams* p, uint32_t c) {
    for (StackFrame* f = p->roi_stack.next; f; f = f->next)
        if (f->component == static_cast<int32_t>(c)) return reinterpret_cast<RoiRecord*>(f)->shift;
    return 0;
}

void free_tile_poc(CodecContext* ctx, CodingParams* p) {
    PocRecord* r = p->tile_poc_head;
    while (r) {
        PocRecord* next = r->next;
        SafeFreeInternal(ctx, r);
        r = next;
    }
    // The cursor is cleared with the list so that it cannot refer to a freed record.
    p->tile_poc_head = p->tile_poc_tail = nullptr;
    p->poc_cursor = nullptr;
}

}  // namespace

uint32_t get_subband_Rb_adjustment(int32_t orientation) {
    switch (orientation) {
        case OV_J2K_BAND_LL:
            return 0;
        case OV_J2K_BAND_LH:
        case OV_J2K_BAND_HL:
            return 1;
        case OV_J2K_BAND_HH:
            return 2;
        default:
            return 0;
    }
}

void setup_decoder(CodecContext* ctx, CodingParams* p, uint16_t* layers) {
    setup_tile_components(ctx, p, layers);
    if (p->parse_mode != OV_J2K_PARSE_HEADER_INFO) setup_tile_partition(ctx, p);
}

void setup_tile_components(CodecContext* ctx, CodingParams* p, uint16_t* layers) {
    CodingStyleRecord* cod = first_default_coding_style(p);
    if (!cod) ErrorExit(ctx, OV_J2K_ERR_MISSING_DATA);
    p->sop = cod->sop;
    p->eph = cod->eph;
    p->progression = cod->progression;
    *layers = cod->layers;
    p->component_transform = cod->color_transform;
    // set_quantisation only ors bits in, so the previous tile's bits have to go first.
    p->quant_marker_bits = 0;
    p->poc_cursor = nullptr;
    StackFrame* first_cs = p->coding_style_stack.next;
    // Header-info mode takes the coding style alone: no subbands are built, and a missing
    // quantisation record is no error here.
    if (p->parse_mode == OV_J2K_PARSE_HEADER_INFO) {
        for (uint32_t c = 0; c < p->component_count; ++c) {
            auto* rec = reinterpret_cast<CodingStyleRecord*>(select_stack_frame(first_cs, 0, static_cast<int32_t>(c)));
            if (!rec) ErrorExit(ctx, OV_J2K_ERR_MISSING_DATA);
            copy_coding_style(p->components[c], rec, false);
        }
        return;
    }
    const uint64_t x0 = p->tile_x0, y0 = p->tile_y0;
    const uint64_t x1 = p->tile_x0 + p->tile_width, y1 = p->tile_y0 + p->tile_height;
    for (uint32_t c = 0; c < p->component_count; ++c) {
        TileComponent& tc = p->components[c];
        auto* rec = reinterpret_cast<CodingStyleRecord*>(select_stack_frame(first_cs, 0, static_cast<int32_t>(c)));
        if (!rec) ErrorExit(ctx, OV_J2K_ERR_MISSING_DATA);
        copy_coding_style(tc, rec, true);
        // A difference of two rounded-up edges, not a rounded-up width: x from 5 to 10 with XRsiz
        // 2 gives 5 - 3 = 2 samples, where rounding the width would give 3.
        tc.width = ceil_by(x1, tc.XRsiz) - ceil_by(x0, tc.XRsiz);
        tc.height = ceil_by(y1, tc.YRsiz) - ceil_by(y0, tc.YRsiz);
        tc.output_width = tc.width;
        tc.output_height = tc.height;
        if (tc.subbands) SafeFreeInternal(ctx, tc.subbands);
        tc.subbands = (p->fixed_point && tc.wavelet == OV_J2K_WAVELET_9_7) ? make_subband_list_ZS_FXPT(ctx, p, c, 3)
                                                                           : make_subband_list(ctx, p, c);
        auto* q = reinterpret_cast<QuantRecord*>(select_stack_frame(p->quant_stack.next, 0, static_cast<int32_t>(c)));
        if (!q) ErrorExit(ctx, OV_J2K_ERR_NO_QUANTIZATION);
        if (!tc.subbands) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        set_quantisation(ctx, p, c, q);
        tc.roi_shift = roi_shift_for(p, c);
    }
}

KeptCodeBlocks::~KeptCodeBlocks() {
    if (layouts) TryFreeInternal(ctx, layouts);
    if (ranges) TryFreeInternal(ctx, ranges);
}

void plan_kept_code_blocks(CodecContext* ctx, const CodingParams* p, KeptCodeBlocks* kept) {
    // Returning early leaves count at 0, which the later stages read as "keep every code-block".
    if (p->decode_kind != OV_J2K_DECODE_NORMAL || p->parse_mode != OV_J2K_PARSE_DECODE) return;
    const bool window = tile_window_wanted(p, 0);
    const uint32_t r = output_reduction(p);
    if (!window && r == 0) return;
    uint64_t count = 0;
    for (uint32_t c = 0; c < p->component_count; ++c)
        for (const Subband* b = p->components[c].subbands ? p->components[c].subbands->next : nullptr; b; b = b->next)
            ++count;
    if (count == 0) return;
    // Set before the allocations, so that the destructor can free the first array if the second
    // allocation fails.
    kept->ctx = ctx;
    kept->layouts = tracked_new_array<SubbandLayout>(ctx, count);
    kept->ranges = tracked_new_array<CodeBlockRange>(ctx, count);
    uint64_t k = 0;
    for (uint32_t c = 0; c < p->component_count; ++c) {
        const TileComponent& tc = p->components[c];
        if (!tc.subbands) continue;
        if (tc.levels > kMaxDecompositionLevels) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
        for (const Subband* b = tc.subbands->next; b; b = b->next, ++k) {
            const SubbandLayout& g = kept->layouts[k] = subband_layout(ctx, p, &tc, b);
            // The levels the reduction leaves out are never decoded; the LL band stays while the
            // component keeps any level.
            const bool ll = b->orientation == OV_J2K_BAND_LL;
            // With 5 levels and r = 2, the bands of levels 3 to 5 and the LL band keep their full
            // grid, and levels 1 and 2 get no range here.
            if (ll ? tc.levels >= r : b->level > r) kept->ranges[k] = {0, g.x.count, 0, g.y.count};
        }
    }
    kept->count = count;
    kept->window = window;
    if (window) window_code_block_ranges(p, kept);
}

void setup_tile_partition(CodecContext* ctx, CodingParams* p, const KeptCodeBlocks* kept) {
    // The layer records of a code-block are made by the packet reader at its first data
    // (layer_record_for), so a layer count from the header claims no memory by itself.
    if (kept && kept->count) setup_code_blocks_kept(ctx, p, kept->ranges);
    else setup_code_blocks(ctx, p, 0);
}

namespace {

// The top bit-plane has one pass and each further one three, so Mb = 10 gives 28; Mb = 0 is caught
// before the subtraction can wrap. The reversible allowance is a floor, not an addition: depth 8
// gives 34, which replaces 28.
uint32_t max_passes_of(uint32_t mb, const TileComponent* tc) {
    uint32_t base = mb >= 1 ? 3 * mb - 2 : 0;
    // Reversible components may carry a few more passes than 3 Mb - 2; the bypass
    // records are sized without that allowance.
    if (tc->wavelet == OV_J2K_WAVELET_5_3 && (tc->termall || !tc->bypass)) {
        uint32_t extra = 3 * static_cast<uint32_t>(tc->depth & 0x7F) + 10;
        if (extra > base) base = extra;
    }
    return base;
}

// Signed, so that guard bits and exponent both 0 give -1 for the callers to reject, not a huge
// count. Guard bits 2, exponent 9 and no ROI shift give 10.
int64_t band_mb(const TileComponent& tc, const Subband* b) {
    return static_cast<int64_t>(tc.guard_bits) + b->exponent + tc.roi_shift - 1;
}

}  // namespace

// Valid only once complete_code_blocks has set the code-block's Mb; band_max_passes works from the
// band and needs no code-block record.
uint32_t codeblock_max_passes(const CodeBlock* cb, const TileComponent* tc) { return max_passes_of(cb->Mb, tc); }

uint32_t band_max_passes(const TileComponent* tc, const Subband* b) {
    const int64_t mb = band_mb(*tc, b);
    // An Mb outside 1 to 31 counts as 0 here instead of raising an error.
    return max_passes_of(mb < 1 || mb > kMaxMagnitudeBitplanes ? 0 : static_cast<uint32_t>(mb), tc);
}

void complete_code_blocks(CodecContext* ctx, CodingParams* p, const KeptCodeBlocks* kept) {
    uint64_t k = 0;
    for (uint32_t c = 0; c < p->component_count; ++c) {
        TileComponent& tc = p->components[c];
        // k must advance for every band, skipped ones included, to stay in step with the layouts
        // that plan_kept_code_blocks filled in the same order.
        for (Subband* b = tc.subbands ? tc.subbands->next : nullptr; b; b = b->next, ++k) {
            int64_t mb = band_mb(tc, b);
            // With a plan, the test uses the band's whole grid, because cb_count covers just the
            // kept code-blocks and a bad band would otherwise pass unnoticed.
            const bool has_blocks = kept && kept->count ? kept->layouts[k].x.count > 0 : b->cb_count > 0;
            if (!has_blocks) continue;
            if (mb < 1) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
            if (mb > kMaxMagnitudeBitplanes) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
            for (uint32_t i = 0; i < b->cb_count; ++i) {
                CodeBlock& cb = b->codeblocks[i];
                cb.Mb = static_cast<uint32_t>(mb);
                cb.zero_bitplanes = 0;
                // Pass records (record 0 is the start point) are made when the
                // code-block first receives data, so they cost memory only where used.
                if (cb.passes) SafeFreeInternal(ctx, cb.passes);
                cb.passes = nullptr;
                cb.pass_count = 0;
            }
        }
    }
}

void drop_tile_header_records(CodecContext* ctx, CodingParams* p) {
    pop_tile_frames(ctx, &p->coding_style_stack);
    clear_precinct_links(p);
    pop_tile_frames(ctx, &p->quant_stack);
    pop_tile_frames(ctx, &p->roi_stack);
    pop_tile_frames(ctx, &p->packed_header_stack);
    free_tile_poc(ctx, p);
}

int64_t cleanup_decoder(CodecContext* ctx, CodingParams* p, ByteStream* s, int decoded) {
    pop_tile_frames(ctx, &p->coding_style_stack);
    clear_precinct_links(p);
    // Header-info mode built no partition and moves no stream position, so the list index comes
    // back unchanged.
    if (p->parse_mode == OV_J2K_PARSE_HEADER_INFO) return p->tp_index;
    pop_tile_frames(ctx, &p->quant_stack);
    pop_tile_frames(ctx, &p->roi_stack);
    pop_tile_frames(ctx, &p->packed_header_stack);
    free_tile_poc(ctx, p);
    cleanup_code_blocks(ctx, p);
    params_cleanup(ctx, p);
    // Undoes the reduction of the component records: resolution_level 3 gives r = 2, so 3 levels
    // become 5 again and an XRsiz of 4 returns to 1.
    if (decoded && p->full_size == 0 && p->components) {
        uint64_t r = p->resolution_level > 0 ? p->resolution_level - 1 : 0;
        if ((p->progression == OV_J2K_PROGRESSION_RLCP || p->progression == OV_J2K_PROGRESSION_RPCL) &&
            p->progression_level != 1) {
            // In these two progressions the larger of both settings counts: progression_level 4
            // with resolution_level 2 gives r = 3.
            uint64_t m = p->progression_level > p->resolution_level ? p->progression_level : p->resolution_level;
            r = m > 0 ? m - 1 : 0;
        }
        if (r > kMaxDecompositionLevels) r = kMaxDecompositionLevels;
        for (uint32_t c = 0; c < p->component_count; ++c) {
            TileComponent& tc = p->components[c];
            tc.levels = static_cast<uint8_t>(tc.levels + r);
            tc.XRsiz >>= r;
            tc.YRsiz >>= r;
        }
        uint32_t npc = p->jp2 ? p->jp2->palette_columns : 0;
        // Palette columns after the first take their subsampling from component 0, so they are set
        // again once its values are restored.
        for (uint32_t c = 1; c < npc; ++c) {
            p->components[c].XRsiz = p->components[0].XRsiz;
            p->components[c].YRsiz = p->components[0].YRsiz;
        }
    }
    return reposition_after_tile(ctx, p, s);
}
