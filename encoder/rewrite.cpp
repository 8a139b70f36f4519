#include "rewrite.h"

#include <algorithm>
#include <cstring>

#include "codestream_writer.h"
#include "img_util.h"
#include "j2k_decode.h"
#include "packets_enc.h"
#include "pipeline_entries.h"
#include "stack.h"
#include "tile_decode.h"
#include "write_headers.h"
#include "xform.h"

namespace {

constexpr uint32_t kNoComponentLevels = 33;
constexpr uint8_t kTakeInput = 0xFF;

// Resolution levels the rewrite drops, with the resolution and progression levels lowered
// (and stored back) as the tile driver lowers them, so that the tile clean-up undoes the
// same reduction.
uint32_t levels_to_drop(CodingParams* in) {
    uint32_t m = kNoComponentLevels;
    for (uint32_t c = 0; c < in->component_count; ++c) m = std::min<uint32_t>(m, in->components[c].levels);
    if (in->full_size) return 0;
    if (in->resolution_level < 1) in->resolution_level = 1;
    if (in->resolution_level - 1 > m) in->resolution_level = uint64_t(m) + 1;
    uint64_t d = in->resolution_level - 1;
    if (in->progression_level != 1 &&
        (in->progression == OV_J2K_PROGRESSION_RLCP || in->progression == OV_J2K_PROGRESSION_RPCL)) {
        if (in->progression_level < 1) in->progression_level = 1;
        if (in->progression_level - 1 > m) in->progression_level = uint64_t(m) + 1;
        d = std::max<uint64_t>(d, in->progression_level - 1);
    }
    return uint32_t(std::min<uint64_t>(d, kMaxDecompositionLevels));
}

// The components' subband heads and precinct exponents as the tile driver left them, put
// back when the tile is written (or the rewrite fails) and before the tile clean-up.
struct ComponentViews {
    CodecContext* ctx;
    CodingParams* in;
    uint32_t dropped = 0;
    Subband** heads = nullptr;
    uint8_t** ppx = nullptr;
    uint8_t** ppy = nullptr;
    bool precincts = false;
    ComponentViews(CodecContext* c, CodingParams* p) : ctx(c), in(p) {
        const size_t n = std::max<size_t>(p->component_count, 1);
        heads = tracked_new_array<Subband*>(ctx, n);
        ppx = tracked_new_array<uint8_t*>(ctx, n);
        ppy = tracked_new_array<uint8_t*>(ctx, n);
        for (uint32_t k = 0; k < p->component_count; ++k) {
            heads[k] = p->components[k].subbands;
            ppx[k] = p->components[k].PPx;
            ppy[k] = p->components[k].PPy;
        }
    }
    ~ComponentViews() {
        for (uint32_t k = 0; k < in->component_count; ++k) {
            TileComponent& tc = in->components[k];
            if (dropped && tc.subbands)
                for (Subband* b = tc.subbands->next; b; b = b->next) b->level += dropped;
            tc.subbands = heads[k];
            if (precincts && tc.pp_owned) {
                TryFreeInternal(ctx, tc.PPx);
                TryFreeInternal(ctx, tc.PPy);
            }
            tc.PPx = ppx[k];
            tc.PPy = ppy[k];
            tc.pp_owned = 0;
        }
        TryFreeInternal(ctx, heads);
        TryFreeInternal(ctx, ppx);
        TryFreeInternal(ctx, ppy);
    }
    ComponentViews(const ComponentViews&) = delete;
    ComponentViews& operator=(const ComponentViews&) = delete;
};

// The output's geometry: the input's tiling, or the selected tile alone.
void take_geometry(CodingParams* in, CodingParams* out) {
    out->parse_mode = in->parse_mode;
    out->tile_height = in->tile_height;
    out->tile_width = in->tile_width;
    out->nominal_tile_height = in->nominal_tile_height;
    out->nominal_tile_width = in->nominal_tile_width;
    out->tile_y0 = in->tile_y0;
    out->tile_x0 = in->tile_x0;
    if (in->selected_tile != -1) {
        // The tile is the whole output image, its origin the image's and the tiling's.
        out->current_tile = 0;
        out->tile_count = out->tiles_across = out->tiles_down = 1;
        out->image_offset_y = out->tile_offset_y = in->tile_y0;
        out->image_offset_x = out->tile_offset_x = in->tile_x0;
        out->image_height = in->tile_y0 + in->tile_height;
        out->image_width = in->tile_x0 + in->tile_width;
    } else {
        out->current_tile = in->current_tile;
        out->tile_count = in->tile_count;
        out->tiles_across = in->tiles_across;
        out->tiles_down = in->tiles_down;
        out->image_offset_y = in->image_offset_y;
        out->image_offset_x = in->image_offset_x;
        out->tile_offset_y = in->tile_offset_y;
        out->tile_offset_x = in->tile_offset_x;
        out->image_height = in->image_height;
        out->image_width = in->image_width;
    }
}

// The output's components: the selected range brought to the front (a view into the
// input's array), or all of them.
void take_components(CodecContext* ctx, CodingParams* in, CodingParams* out) {
    uint32_t first = 0, count = in->component_count;
    if (in->component_first >= 0) {
        first = uint32_t(in->component_first);
        const uint32_t end = std::min<uint32_t>(uint32_t(std::max(in->component_end, 0)), in->component_count);
        if (first >= end) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        count = end - first;
        // Components computed from one another across the component axis cannot be split.
        if (in->mct_kind == OV_J2K_MCT_WAVELET && count != in->component_count)
            ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    }
    out->component_count = uint16_t(count);
    out->mct_component_count = out->component_count;
    out->components = in->components + first;
    // The colour transform joins components 0 to 2: it stays only while they lead the output.
    out->component_transform = first == 0 && count >= 3 ? in->component_transform : 0;
    out->mct_kind = in->mct_kind;
    out->mct_levels = in->mct_levels;
    out->mct_group_size = in->mct_group_size;
    out->mct_group_count = in->mct_group_count;
}

uint8_t option_byte(const StackFrame* stack, int32_t tile, uint8_t fallback) {
    const auto* f = reinterpret_cast<const OptionFrame*>(select_stack_frame(const_cast<StackFrame*>(stack), tile, -1));
    return f ? uint8_t(f->payload.words[0] & 0xFF) : fallback;
}

// Length markers and start-of-packet / end-of-header markers: the output's options for
// the input's tile, else what the input carried.
void take_markers(CodingParams* in, CodingParams* out) {
    const ImageRecord* O = out->rewrite_options;
    const int32_t tile = int32_t(in->current_tile);
    out->tlm = O->tlm == kTakeInput ? (in->tlm_seen ? 1 : 0) : (O->tlm != 0);
    // The output's own option stack: the input's PLT stack holds the segments it read.
    const uint8_t plt = option_byte(&O->stacks[STACK_TILE_DATA_TOC], tile, O->plt);
    out->plt = plt == kTakeInput ? (in->plm_seen ? 1 : 0) : (plt != 0);
    uint8_t sop = O->sop, eph = O->eph;
    const auto* f = reinterpret_cast<const OptionFrame*>(
        select_stack_frame(const_cast<StackFrame*>(&O->stacks[STACK_ERROR_RESILIENCE]), tile, -1));
    if (f) {
        sop = f->payload.bytes[0] != 0;
        eph = f->payload.bytes[1] != 0;
    }
    out->sop = sop == kTakeInput ? in->sop : (sop != 0);
    out->eph = eph == kTakeInput ? in->eph : (eph != 0);
    out->progression = O->progression < 0 ? in->progression : uint8_t(O->progression);
}

// Drops the d finest levels from every component of the tile, keeping the reference grid:
// the components' subsampling doubles per level. The subband levels are renumbered for the
// reduced components while the tile is written.
void drop_levels(CodecContext* ctx, CodingParams* in, const CodingParams* out, ComponentViews& views, uint32_t d) {
    if (!d) return;
    for (uint32_t c = 0; c < out->component_count; ++c) {
        const TileComponent& tc = out->components[c];
        if ((tc.XRsiz << d) > 255 || (tc.YRsiz << d) > 255) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    }
    for (uint32_t c = 0; c < in->component_count; ++c) {
        TileComponent* tc = &in->components[c];
        if (tc->subbands && tc->levels < d) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        reduce_component(tc, d);
        if (tc->subbands)
            for (Subband* b = tc->subbands->next; b; b = b->next) b->level -= d;
    }
    views.dropped = d;
}

// The code-block exponent a resolution's precincts give its code-blocks.
uint32_t effective_exponent(uint32_t cb, uint32_t pp, uint32_t r) { return std::min(cb, r ? pp - 1 : pp); }

// New precinct sizes. Every resolution keeps the code-block size it had, so the kept
// code-block data still fits its place: where the input's precincts bounded it, that
// precinct size stays; otherwise a precinct is at least one code-block.
void new_precincts(CodecContext* ctx, CodingParams* in, CodingParams* out, ComponentViews& views) {
    const PrecinctSizeRecord* list = out->rewrite_precincts;
    if (!list) return;
    const uint32_t first = uint32_t(out->components - in->components);
    cleanup_precincts(ctx, out);
    for (uint32_t c = 0; c < out->component_count; ++c) {
        TileComponent& tc = out->components[c];
        tc.PPx = tc.PPy = nullptr;  // links into the input's coding-style records
        tc.pp_owned = 0;
    }
    views.precincts = true;
    assign_precincts(ctx, int32_t(in->current_tile), out, list);
    for (uint32_t c = 0; c < out->component_count; ++c) {
        TileComponent& tc = out->components[c];
        const uint8_t* inx = views.ppx[first + c];
        const uint8_t* iny = views.ppy[first + c];
        for (uint32_t r = 0; r <= tc.levels; ++r) {
            const uint32_t px = inx ? inx[r] : 15, py = iny ? iny[r] : 15;
            const uint32_t ex = effective_exponent(tc.xcb, px, r), ey = effective_exponent(tc.ycb, py, r);
            tc.PPx[r] = uint8_t(ex < tc.xcb ? px : std::max<uint32_t>(tc.PPx[r], tc.xcb + (r ? 1 : 0)));
            tc.PPy[r] = uint8_t(ey < tc.ycb ? py : std::max<uint32_t>(tc.PPy[r], tc.ycb + (r ? 1 : 0)));
        }
    }
    setup_code_blocks(ctx, out, 1);
}

// The input's comments join the output's once each (they leave the input's list): those
// read before the first tile go into the main header, later ones into the header of the
// tile being written.
void merge_comments(CodecContext* ctx, CodingParams* in, CodingParams* out) {
    const int32_t placement = out->tiles_written == 0 ? -1 : int32_t(out->current_tile);
    for (int32_t i = 0; i < in->comment_count; ++i) {
        const CommentRecord& r = in->comments[i];
        internal_add_comment(ctx, &out->comment_count, &out->comments, r.data, r.registration, r.length, placement);
    }
    internal_free_comments(ctx, &in->comment_count, &in->comments);
}

// Largest number of passes a kept code-block contributes to one kept layer.
uint32_t maximum_passes(const CodingParams* out) {
    uint32_t m = 1;
    for (uint32_t c = 0; c < out->component_count; ++c) {
        const TileComponent& tc = out->components[c];
        if (!tc.subbands) continue;
        for (const Subband* b = tc.subbands->next; b; b = b->next)
            for (uint32_t k = 0; b->codeblocks && k < b->cb_count; ++k)
                for (uint32_t l = 0; l < out->layer_count; ++l)
                    if (const LayerContribution* lc = layer_record(&b->codeblocks[k], l)) m = std::max(m, lc->passes);
    }
    return m;
}

// The TLM entries: one tile-part per written tile, in the order the input's first
// tile-parts come (the order the parser hands the tiles over).
void plan_tile_parts(CodecContext* ctx, const CodingParams* in, CodingParams* out) {
    const ImageRecord* S = in->input_record;
    uint32_t n = 0;
    if (in->selected_tile != -1) {
        out->offsets = tracked_new_array<uint64_t>(ctx, 1);
        out->offsets[n++] = tlm_entry(0, 0);
    } else {
        const uint32_t T = uint32_t(std::max(in->tile_count, 0));
        out->offsets = tracked_new_array<uint64_t>(ctx, std::max<size_t>(T, 1));
        TrackedPtr<uint8_t> seen(ctx, tracked_new_array<uint8_t>(ctx, std::max<size_t>(T, 1)));
        // The list holds the entries it was grown to, which a damaged header's count may pass.
        const uint64_t listed = S && S->tile_parts ? tracked_block_size(S->tile_parts) / sizeof(TilePartEntry) : 0;
        for (uint64_t i = 0; i < listed && i < S->tile_part_count; ++i) {
            const TilePartEntry& e = S->tile_parts[i];
            if (!e.listed || e.tile >= T || seen[e.tile]) continue;
            seen[e.tile] = 1;
            out->offsets[n++] = tlm_entry(e.tile, 0);
        }
        // Without a list, or for tiles it lacks: index order.
        for (uint32_t t = 0; n < T && t < T; ++t)
            if (!seen[t]) out->offsets[n++] = tlm_entry(t, 0);
    }
    out->offsets_count = n;
}

}  // namespace

void reformat_data(CodecContext* ctx, CodingParams* in) {
    CodingParams* out = in->rewrite_output;
    if (!out || !out->rewrite_stream || !out->rewrite_options) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    ComponentViews views(ctx, in);

    const uint32_t d = levels_to_drop(in);
    take_geometry(in, out);
    take_components(ctx, in, out);
    take_markers(in, out);
    drop_levels(ctx, in, out, views, d);
    new_precincts(ctx, in, out, views);

    // Quality level Q keeps the first layers - Q + 1 layers; none left is refused.
    const uint64_t Q = std::max<uint64_t>(in->quality_level, 1);
    if (Q - 1 >= in->layer_count) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    out->layer_count = uint16_t(in->layer_count - (Q - 1));

    out->resolution_level = in->resolution_level;
    out->full_size = in->full_size;
    out->qcd_flag = in->qcd_flag;
    merge_comments(ctx, in, out);

    if (out->tlm && !out->offsets && out->tiles_written == 0) plan_tile_parts(ctx, in, out);
    if (out->tiles_written > 0 && !out->offsets) out->tlm = 0;  // TLM is decided with the main header
    if (out->offsets) {
        // A tile the plan did not foresee (the input's order differs) cannot be listed.
        if (out->tiles_written >= out->offsets_count ||
            (out->offsets[out->tiles_written] >> 32) != out->current_tile)
            ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    }

    const uint32_t passes = maximum_passes(out);
    PacketSet* packets = encode_packet_headers(ctx, out, passes);
    CodestreamSink sink{out->rewrite_stream, nullptr, nullptr, out->tiles_written};
    make_codestream(ctx, out, packets, out->layer_count, &sink, out->current_tile, out->tiles_written == 0, 0);
    ++out->tiles_written;
}

void rewrite_j2k(CodecContext* ctx, uint64_t flags, int64_t threads, ImageRecord* S, ImageRecord* D,
                 ImageRecord* O) {
    if (flags & OV_J2K_FLAG_INPUT_MAPPED) {
        S->data = S->mapping.base;
        S->length = S->mapping.length;
    }
    if (O->progression > OV_J2K_PROGRESSION_CPRL) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    if (D->levels < 1) D->levels = 1;
    const unsigned char* data;
    uint64_t length;
    codestream_of(ctx, S, &data, &length);
    // The order of the input's tiles for length markers.
    if (!S->tile_parts) tile_parts_from_j2k(ctx, S, flags);

    struct Scope {
        CodecContext* ctx;
        CodingParams in{}, out{};
        ByteStream stream{};
        explicit Scope(CodecContext* c) : ctx(c) {
            params_init_marker_stacks(&in);
            params_init_marker_stacks(&out);
            bytestream_init(ctx, &stream);
        }
        ~Scope() {
            try {
                // The output record only borrowed the input's components and tables.
                out.components = nullptr;
                out.component_count = 0;
                out.mct_levels = nullptr;
                drop_marker_frames(ctx, &out);
                internal_free_comments(ctx, &out.comment_count, &out.comments);
                internal_free_comments(ctx, &in.comment_count, &in.comments);
                params_destroy(ctx, &out);
                params_destroy(ctx, &in);
                if (stream.data) bytestream_free_output_buffer(ctx, &stream);
            } catch (...) {
            }
        }
    } scope(ctx);
    CodingParams* in = &scope.in;
    CodingParams* out = &scope.out;
    in->parse_mode = OV_J2K_PARSE_TRANSCODE;
    take_decoding_controls(in, D);
    in->jp2 = &S->jp2;
    in->input_record = S;
    in->worker_threads = int32_t(std::clamp<int64_t>(threads, 0, INT32_MAX));
    in->decode_kind = OV_J2K_DECODE_NORMAL;
    in->rewrite_output = out;
    out->parse_mode = OV_J2K_PARSE_TRANSCODE;
    out->rewrite_stream = &scope.stream;
    out->rewrite_options = O;
    out->rewrite_precincts = O->precinct_head;
    out->comments_cleared = O->comments_cleared;
    for (int32_t i = 0; i < O->comment_count; ++i) {
        const CommentRecord& r = O->comments[i];
        internal_add_comment(ctx, &out->comment_count, &out->comments, r.data, r.registration, r.length, r.placement);
    }

    pipeline_entries().parse_j2k_file(ctx, data, length, in, &in->layer_count);
    D->decoder_status = uint64_t(in->decoder_status);

    uint32_t channels = out->component_count;
    const TileComponent* first = out->components;
    if (out->tiles_written == 0) {
        // Nothing to rewrite: the input codestream as it is.
        bytestream_increase_size(ctx, &scope.stream, length);
        bytestream_write_buffer(&scope.stream, data, length);
        channels = in->component_count;
        first = in->components;
    } else {
        write_last_marker(ctx, out, &scope.stream, true);
    }
    const uint64_t written = bytestream_length(&scope.stream);
    bytestream_end(&scope.stream);

    uint64_t rows = 0, cols = 0;
    get_size_from_param(ctx, in, &rows, &cols);
    fresh_channel_array(ctx, O, channels);
    for (uint32_t c = 0; c < channels && first; ++c) {
        O->channel_info[c].precision = first[c].depth;
        O->channel_info[c].x_subsampling = first[c].XRsiz;
        O->channel_info[c].y_subsampling = first[c].YRsiz;
    }
    O->channels = channels;
    O->rows = rows;
    O->cols = cols;
    if (O->output_function) {
        call_output_callback(ctx, &scope.stream, written, O->output_function, O->output_context);
        O->data = nullptr;
        O->length = 0;
        return;
    }
    O->data = scope.stream.data;
    O->length = written;
    scope.stream.data = nullptr;
    scope.stream.capacity = scope.stream.free_bytes = 0;
}
