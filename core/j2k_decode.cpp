#include "j2k_decode.h"
#include "worker_pool.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "matrix.h"
#include "my_utils.h"
#include "pipeline_entries.h"
#include "tile_output.h"

void codestream_of(CodecContext* ctx, const ImageRecord* r, const unsigned char** data, uint64_t* length) {
    if (!r->data || r->start >= r->length) ErrorExit(ctx, OV_J2K_ERR_NO_INPUT);
    *data = r->data + r->start;
    *length = r->length - r->start;
}

namespace {

// Owns a CodingParams for the length of one parse.
struct ParamsScope {
    CodecContext* ctx;
    CodingParams cp{};
    explicit ParamsScope(CodecContext* c) : ctx(c) { params_init_marker_stacks(&cp); }
    ~ParamsScope() {
        try {
            params_destroy(ctx, &cp);
        } catch (...) {
        }
    }
};

}  // namespace

void take_decoding_controls(CodingParams* cp, const ImageRecord* D) {
    cp->progression_level = D->progression_level < 1 ? 1 : uint64_t(D->progression_level);
    cp->resolution_level = D->levels < 1 ? 1 : uint64_t(D->levels);
    cp->quality_level = D->layers < 1 ? 1 : uint64_t(D->layers);
    cp->color_level = D->color_level < 1 ? 1 : D->color_level;
    cp->component_first = D->first_channel < 0 ? -1 : int32_t(D->first_channel);
    cp->component_end = D->first_channel < 0 ? -1 : int32_t(D->end_channel);
    cp->region_x0 = D->region[0];
    cp->region_x1 = D->region[1];
    cp->region_y0 = D->region[2];
    cp->region_y1 = D->region[3];
    cp->selected_tile = D->selected_tile;
    cp->error_handling = uint32_t(D->error_handling);
    cp->full_size = D->resolution_option;
    cp->color_override = uint32_t(D->color_transform);
    cp->mct_level = uint32_t(D->mct_levels);
    cp->mct_full_size = D->mct_option;
}

namespace {

// Runs the parser over an input record's codestream in one of the scan modes.
void scan_input(CodecContext* ctx, ImageRecord* r, CodingParams* cp, int32_t parse_mode, uint64_t flags) {
    if (flags & OV_J2K_FLAG_INPUT_MAPPED) {
        r->data = r->mapping.base;
        r->length = r->mapping.length;
    }
    cp->parse_mode = uint32_t(parse_mode);
    cp->error_handling = uint32_t(r->error_handling);
    cp->selected_tile = r->selected_tile;
    cp->jp2 = &r->jp2;
    cp->decode_kind = uint32_t(r->decode_kind);
    cp->progression_level = cp->resolution_level = cp->quality_level = cp->color_level = 1;
    cp->component_first = -1;
    cp->region_x1 = cp->region_y1 = OV_J2K_REGION_END;
    cp->input_record = r;
    const unsigned char* data;
    uint64_t length;
    codestream_of(ctx, r, &data, &length);
    pipeline_entries().parse_j2k_file(ctx, data, length, cp, &cp->layer_count);
}

}  // namespace

void get_size_from_param(CodecContext*, const CodingParams* cp, uint64_t* rows, uint64_t* cols) {
    uint64_t level = std::max<uint64_t>(cp->resolution_level, 1);
    if (cp->progression == OV_J2K_PROGRESSION_RLCP || cp->progression == OV_J2K_PROGRESSION_RPCL)
        level = std::max<uint64_t>(level, cp->progression_level);
    OutputArea a = decode_output_area(cp);
    const uint64_t s = (level <= 1 || cp->full_size) ? 1 : uint64_t(1) << std::min<uint64_t>(level - 1, 32);
    uint32_t gx = 0, gy = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        gx = GCD(gx, uint32_t(cp->components[c].XRsiz));
        gy = GCD(gy, uint32_t(cp->components[c].YRsiz));
    }
    // The extent of a component on the finest grid, ceil(x1 / f) - ceil(x0 / f): the size of
    // that component's plane. Dividing the reference-grid width by f instead is one too many
    // when the origin is not a multiple of f, and the planes would be read past their end.
    const uint64_t fx = s * (gx ? gx : 1), fy = s * (gy ? gy : 1);
    *cols = ceil_div(a.x1, fx) - ceil_div(a.x0, fx);
    *rows = ceil_div(a.y1, fy) - ceil_div(a.y0, fy);
}

void image_info_from_j2k(CodecContext* ctx, ImageRecord* r, int32_t parse_mode, uint64_t flags) {
    if (flags & OV_J2K_FLAG_INPUT_MAPPED) tracked_release(ctx, r->tile_parts);
    ParamsScope scope(ctx);
    CodingParams* cp = &scope.cp;
    scan_input(ctx, r, cp, parse_mode, flags);

    r->component_count = cp->component_count;
    uint64_t n = cp->component_count;
    uint32_t npc = r->jp2.palette_columns;
    uint64_t channels = npc ? npc : n;
    if (n == 0 || channels == 0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    ImageChannel* ch = ensure_channel_array(ctx, r, channels);
    for (uint64_t c = 0; c < channels; ++c) {
        const TileComponent& tc = cp->components[npc ? 0 : c];
        ch[c].precision = tc.depth;
        ch[c].x_subsampling = tc.XRsiz;
        ch[c].y_subsampling = tc.YRsiz;
    }
    r->channels = channels;
    uint32_t gx = 0, gy = 0;
    for (uint64_t c = 0; c < channels; ++c) {
        gx = GCD(gx, uint32_t(ch[c].x_subsampling));
        gy = GCD(gy, uint32_t(ch[c].y_subsampling));
    }
    gx = gx ? gx : 1;
    gy = gy ? gy : 1;
    r->cols = ceil_div(cp->image_width, gx) - ceil_div(cp->image_offset_x, gx);
    r->rows = ceil_div(cp->image_height, gy) - ceil_div(cp->image_offset_y, gy);
    r->progression = cp->progression;
    uint32_t lmax = 0;
    for (uint32_t c = 0; c < n; ++c) lmax = std::max<uint32_t>(lmax, cp->components[c].levels);
    r->levels = int32_t(lmax);
    r->tile_height = cp->nominal_tile_height;
    r->tile_width = cp->nominal_tile_width;
    r->image_offset_x = cp->image_offset_x;
    r->image_offset_y = cp->image_offset_y;
    r->tile_offset_x = cp->tile_offset_x;
    r->tile_offset_y = cp->tile_offset_y;
    r->layers = cp->layer_count;
    r->tile_count = uint64_t(cp->tile_count);
    r->capabilities = cp->capabilities;
    r->mct_collections = uint32_t(std::max(cp->mct_group_count, 0));
    r->tile_part_count = cp->parser_word;
    tracked_release(ctx, r->registration);
    r->registration = tracked_new_array<uint16_t>(ctx, checked_mul(ctx, n, 2));
    for (uint32_t c = 0; c < n; ++c) {
        r->registration[2 * c] = cp->components[c].Xcrg;
        r->registration[2 * c + 1] = cp->components[c].Ycrg;
    }
    if (parse_mode == OV_J2K_PARSE_HEADER_INFO) {
        internal_free_comments(ctx, &r->comment_count, &r->comments);
        r->comment_count = cp->comment_count;
        r->comments = cp->comments;
        cp->comment_count = 0;
        cp->comments = nullptr;
    } else {
        // The scans read tile-part comments as main-header ones: the header scan's stay.
        internal_free_comments(ctx, &cp->comment_count, &cp->comments);
    }
    if (parse_mode == OV_J2K_PARSE_PROGRESSION_INFO) {
        tracked_release(ctx, r->progression_ends);
        r->progression_ends = cp->offsets;
        cp->offsets = nullptr;
        // Steps whose end the scan saw in the last tile it read.
        int32_t steps = 0;
        for (uint32_t i = 0; r->progression_ends && i < cp->offsets_count; ++i)
            if (r->progression_ends[i]) steps = int32_t(i + 1);
        r->progression_step_value = steps;
        cp->offsets_count = 0;
    }
    switch (cp->progression) {
        case OV_J2K_PROGRESSION_LRCP: r->progression_level = cp->layer_count; break;
        case OV_J2K_PROGRESSION_RLCP:
        case OV_J2K_PROGRESSION_RPCL: r->progression_level = int32_t(lmax + 1); break;
        case OV_J2K_PROGRESSION_PCRL: r->progression_level = 1; break;
        default: r->progression_level = int32_t(n); break;
    }
    if (cp->decoder_status) r->decoder_status = uint64_t(cp->decoder_status);
}

void tile_parts_from_j2k(CodecContext* ctx, ImageRecord* r, uint64_t flags) {
    ParamsScope scope(ctx);
    CodingParams* cp = &scope.cp;
    cp->list_tile_parts = 1;
    scan_input(ctx, r, cp, OV_J2K_PARSE_HEADER_INFO, flags);
    internal_free_comments(ctx, &cp->comment_count, &cp->comments);
    tracked_release(ctx, r->tile_parts);
    // An empty list still marks the scan as done.
    r->tile_parts = cp->tile_parts ? cp->tile_parts : tracked_new_array<TilePartEntry>(ctx, 1);
    cp->tile_parts = nullptr;
    cp->tile_part_capacity = 0;
}

uint8_t internal_decode_j2k(CodecContext* ctx, int32_t arithmetic, uint64_t flags, int64_t threads, ImageRecord* S,
                            ImageRecord* D, ImageRecord* out, uint8_t* caller_buffer, uint64_t caller_capacity) {
    (void)flags;
    if (D->levels < 1) D->levels = 1;
    D->type = -OV_J2K_TYPE_RAW;
    internal_free_comments(ctx, &S->comment_count, &S->comments);

    ParamsScope scope(ctx);
    CodingParams* cp = &scope.cp;
    cp->parse_mode = OV_J2K_PARSE_DECODE;
    take_decoding_controls(cp, D);
    cp->jp2 = &S->jp2;
    cp->input_record = S;
    cp->fixed_point = arithmetic == OV_J2K_ARITH_FIXED16 ? 1 : 0;
    cp->worker_threads = threads > 0x7fffffff ? 0x7fffffff : int32_t(threads);
    cp->output_type = out ? uint32_t(abs_type(out)) : 0;
    cp->decode_kind = OV_J2K_DECODE_NORMAL;
    // One set of threads for every batch of the decode; gone before the parameters are.
    struct PoolScope {
        WorkerPool* pool;
        ~PoolScope() { worker_pool_destroy(pool); }
    } pool_scope{cp->worker_threads > 1 ? worker_pool_create(ctx) : nullptr};
    cp->worker_pool = pool_scope.pool;

    // The plane table is sized once the main header has given the component count:
    // the tile driver finds it through the record when its first tile starts.
    DecodeOutput planes{};
    planes.caller_buffer = caller_buffer;
    planes.caller_capacity = caller_buffer ? caller_capacity : 0;
    cp->decode_output = &planes;
    struct PlaneGuard {
        CodecContext* ctx;
        DecodeOutput* p;
        ~PlaneGuard() {
            try {
                release_decode_output(ctx, p);
            } catch (...) {
            }
        }
    } guard{ctx, &planes};

    const unsigned char* data;
    uint64_t length;
    codestream_of(ctx, S, &data, &length);
    pipeline_entries().parse_j2k_file(ctx, data, length, cp, &cp->layer_count);
    D->decoder_status = uint64_t(cp->decoder_status);
    // Where the parse stopped, or the end of the furthest tile-part whose packets it read.
    D->bytes_read = cp->parse_end;
    for (uint32_t i = 0; cp->tile_parts && i < cp->tile_part_capacity; ++i) {
        const TilePartEntry& e = cp->tile_parts[i];
        if (e.listed && e.consumed) D->bytes_read = std::max(D->bytes_read, e.sot_offset + e.length);
    }

    if (planes.count == 0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);

    // Channels: every component, or the selected range, or fewer by the colour level.
    uint32_t n = planes.count;
    uint32_t first = 0, count = n;
    // At a coarser component resolution of the wavelet transform across components (level 2
    // and up, without its full-size flag) the channels are the low-pass components of every
    // collection that the tile driver listed; a component range picks among them.
    const uint16_t* listed = nullptr;
    if (cp->mct_kind == OV_J2K_MCT_WAVELET && int32_t(cp->mct_level) >= 2 && !cp->mct_full_size && cp->mct_decoded) {
        listed = cp->mct_decoded;
        count = cp->mct_decoded_count;
        if (cp->component_first >= 0) {
            first = uint32_t(std::min<int64_t>(cp->component_first, count));
            count = uint32_t(std::clamp<int64_t>(cp->component_end, first, count)) - first;
        }
    } else if (n > 1 && cp->component_first >= 0) {
        first = uint32_t(std::min<int32_t>(cp->component_first, int32_t(n)));
        uint32_t end = uint32_t(std::clamp<int32_t>(cp->component_end, int32_t(first), int32_t(n)));
        count = end - first;
    } else if (n > 1 && cp->color_level > 1 && n + 1 >= cp->color_level + 3) {
        count = uint32_t(n - cp->color_level + 1);
    }
    if (count == 0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    auto component_of = [&](uint32_t i) {
        const uint32_t c = listed ? listed[first + i] : first + i;
        if (c >= n || !planes.blocks[c] || !planes.planes[c].xr || !planes.planes[c].yr)
            ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        return c;
    };
    // The decoded image's grid is the finest of its channels' planes, so a component range is
    // sized on its own components. Every plane holds its component's extent on the output area,
    // ceil(x1 / f) - ceil(x0 / f): where that is one fewer than the image's size on the grid
    // divided by the channel's factor, the channel says so.
    uint64_t bx = 0, by = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const OutputPlane& pl = planes.planes[component_of(i)];
        bx = std::gcd(bx, pl.xr);
        by = std::gcd(by, pl.yr);
    }
    const OutputPlane grid = output_plane_layout(cp, bx, by, 1);
    if (grid.width == 0 || grid.height == 0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    internal_free_image(ctx, D);
    D->rows = grid.height;
    D->cols = grid.width;
    ImageChannel* ch = ensure_channel_array(ctx, D, count);
    D->channels = count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t c = component_of(i);
        const OutputPlane& pl = planes.planes[c];
        ImageChannel& dst = ch[i];
        std::memset(&dst, 0, sizeof(dst));
        dst.precision = cp->components[c].coded_depth;
        dst.x_subsampling = pl.xr / bx;
        dst.y_subsampling = pl.yr / by;
        if (pl.height != ceil_div(D->rows, dst.y_subsampling)) dst.plane_rows = pl.height;
        if (pl.width != ceil_div(D->cols, dst.x_subsampling)) dst.plane_cols = pl.width;
        dst.plane = planes.blocks[c];
        planes.blocks[c] = nullptr;  // the channel owns it now
    }
    // Planes in the caller's buffer belong to the caller; remember where they end.
    D->data = nullptr;
    D->interleaved_source = 0;
    S->comment_count = cp->comment_count;
    S->comments = cp->comments;
    cp->comment_count = 0;
    cp->comments = nullptr;
    return 0;
}
