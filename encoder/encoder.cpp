#include "encoder.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cbencode_threads.h"
#include "codestream_writer.h"
#include "img_util.h"
#include "j2k_options.h"
#include "matrix.h"
#include "my_utils.h"
#include "packets_enc.h"
#include "rate_alloc.h"
#include "raw_pipeline.h"
#include "side_by_side.h"
#include "tile_input.h"
#include "uquant.h"
#include "wavelet_mct.h"
#include "worker_pool.h"
#include "write_headers.h"

namespace {

constexpr uint32_t kMaxComponents = 16384;  // Csiz
constexpr int64_t kMaxTiles = 65535;        // Isot is 16 bits
constexpr uint32_t kMaxPrecision = 16;      // planes hold one or two bytes a sample

// The constants of one encode call, from the records.
struct EncodeJob {
    CodecContext* ctx;
    ImageRecord* input;
    ImageRecord* source;
    ImageRecord* output;
    uint32_t components;
    const uint8_t* depths;
    uint8_t component_transform;
    uint8_t progression;
    uint16_t fixed_point;
    const ChannelRows* rows;   // null for regions and mapped files
    bool mapped;               // samples come tile by tile from the input's mapped file
    RoiMaskView mask;
    bool has_mask;
};

void init_params(const EncodeJob& job, CodingParams* cp, int32_t tile) {
    params_init(job.ctx, cp, tile, job.components, job.source->rows, job.source->cols, job.depths, job.source,
                job.output, job.component_transform, job.progression, job.fixed_point, job.output->binwidth_scale);
    cp->comments = job.output->comments;
    cp->comment_count = job.output->comment_count;
    cp->transform_weights = &job.output->stacks[STACK_TRANSFORM_WEIGHTS];
    cp->input_record = job.input;
    // The codestream signals one transform across components: the wavelet one, when asked
    // for, takes the place of the colour transform.
    if (cp->mct_kind == OV_J2K_MCT_WAVELET) cp->component_transform = 0;
}

// The tile's coding parameters, precinct sizes included.
void setup_tile(const EncodeJob& job, CodingParams* cp, uint32_t tile) {
    init_params(job, cp, int32_t(tile));
    assign_precincts(job.ctx, int32_t(tile), cp, job.output->precinct_head);
    set_tile_rectangle(cp, tile);
}

bool tile_loads(const EncodeJob& job, const CodingParams* cp, uint32_t tile) {
    if (!job.input->regions || job.mapped) return true;
    CodingParams probe = *cp;
    set_tile_rectangle(&probe, tile);
    return regions_meet(job.input->regions, probe.tile_x0, probe.tile_y0, probe.tile_width, probe.tile_height);
}

// Samples of the current tile; 1 when no region meets it.
int load_tile(const EncodeJob& job, CodingParams* cp, uint32_t tile) {
    const RoiMaskView* mask = job.has_mask ? &job.mask : nullptr;
    if (job.mapped) return load_image_tile_from_file(job.ctx, cp, tile, mask, job.input);
    int r = load_image_tile(job.ctx, cp, tile, job.rows, job.input->regions, mask);
    if (job.input->regions) job.input->region_flags |= 1;
    return r;
}

// Wavelet-domain samples of a loaded tile, partitioned and quantised.
void transform_tile(CodecContext* ctx, CodingParams* cp) {
    if (cp->psnr_mode) GetMatrixRange(cp);
    check_abort(ctx);
    if (cp->mct_kind == OV_J2K_MCT_WAVELET) forward_multi_comp_xform(ctx, cp);
    transform_analysis(ctx, cp);
}

void partition_tile(CodecContext* ctx, CodingParams* cp) {
    setup_code_blocks(ctx, cp, 0);
    choose_binwidths(ctx, cp);
    check_abort(ctx);
    if (cp->layer_count == 0) cp->layer_count = 1;
}

// The most codeword segments one code-block may give one layer: every pass of a
// component that ends each pass (or bypasses) can be one, and the region-of-interest
// shift adds the bit-planes it raises the magnitudes by.
uint32_t max_segment_count(const CodingParams* cp) {
    uint32_t most = 1;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent& tc = cp->components[c];
        if (!tc.subbands || !(tc.termall || tc.bypass)) continue;
        uint32_t shift = 0;
        if (cp->roi_mask)
            for (const Subband* b = tc.subbands->next; b; b = b->next)
                shift = std::max<uint32_t>(shift, b->exponent + tc.guard_bits - 1);
        for (const Subband* b = tc.subbands->next; b; b = b->next)
            if (b->cb_count && b->codeblocks) {
                const uint64_t passes = 3 * (uint64_t(b->codeblocks[0].Mb) + shift);
                most = std::max<uint32_t>(most, uint32_t(std::min<uint64_t>(passes > 2 ? passes - 2 : 1, UINT32_MAX)));
            }
    }
    return most;
}

void report_progress(CodecContext* ctx, uint32_t tile, int32_t tiles) {
    UserCallbacks* cb = ctx->callbacks;
    if (cb && cb->progress && tiles > 0) cb->progress(cb->user_context, int(100 * (uint64_t(tile) + 1) / uint64_t(tiles)));
}

// Replaces the output record's per-layer targets by the tile's.
void keep_targets(CodecContext* ctx, ImageRecord* O, float* targets) {
    if (O->layer_target_values != targets) tracked_release(ctx, O->layer_target_values);
    O->layer_target_values = targets;
}

// ---- Checks of the source before anything is written ----

void check_source(CodecContext* ctx, const ImageRecord* D, const ImageRecord* O) {
    if (!D->channel_info || D->channels == 0) ErrorExit(ctx, OV_J2K_ERR_NO_INPUT);
    if (D->channels > kMaxComponents || D->rows == 0 || D->cols == 0 || D->rows > UINT32_MAX || D->cols > UINT32_MAX)
        ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    for (uint64_t c = 0; c < D->channels; ++c) {
        const ImageChannel& ch = D->channel_info[c];
        const uint32_t p = channel_depth(ch);
        if (p == 0 || p > kMaxPrecision || ch.x_subsampling > 255 || ch.y_subsampling > 255)
            ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    }
    auto fits = [](uint64_t v) { return v <= UINT32_MAX; };
    if (!fits(O->tile_width) || !fits(O->tile_height) || !fits(O->image_offset_x) || !fits(O->image_offset_y) ||
        !fits(O->tile_offset_x) || !fits(O->tile_offset_y) || O->image_offset_x >= D->cols ||
        O->image_offset_y >= D->rows)
        ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
}

// Row pointers of every channel's plane, rows = ceil(rows / y subsampling) apart by
// ceil(cols / x subsampling) samples.
ChannelRows* channel_rows(CodecContext* ctx, const ImageRecord* D) {
    const uint64_t n = D->channels;
    TrackedPtr<ChannelRows> list(ctx, tracked_new_array<ChannelRows>(ctx, n));
    for (uint64_t c = 0; c < n; ++c) {
        const ImageChannel& ch = D->channel_info[c];
        if (!ch.plane) ErrorExit(ctx, OV_J2K_ERR_NO_INPUT);
        const uint64_t dx = ch.x_subsampling ? ch.x_subsampling : 1, dy = ch.y_subsampling ? ch.y_subsampling : 1;
        const uint64_t rows = ceil_div(D->rows, dy);
        const uint64_t pitch = checked_mul(ctx, ceil_div(D->cols, dx), channel_bytes(ch));
        list[c] = reinterpret_cast<ChannelRows>(map_2d_buffer(ctx, ch.plane, rows, pitch, 1));
    }
    return list.release();
}

void release_channel_rows(CodecContext* ctx, ChannelRows* rows, uint64_t n) {
    if (!rows) return;
    for (uint64_t c = 0; c < n; ++c)
        if (rows[c]) TryFreeInternal(ctx, const_cast<const uint8_t**>(rows[c]));
    TryFreeInternal(ctx, rows);
}

// ---- Layer streaming: the state of every tile between calls ----

struct ParkedTile {
    TileComponent* components;
    float* targets;
    PacketHeaderEncoderState* header_state;
    uint32_t max_segments;
    uint32_t parts;
    uint16_t sop;
    uint16_t psnr_mode;
    uint8_t component_transform;
    uint8_t loaded;
};

struct StreamState {
    uint32_t tiles;
    uint32_t layers;
    uint8_t failed;
    // A layer the caller's buffer could not take, handed out again by the next call.
    unsigned char* pending;
    uint64_t pending_length;
    int32_t pending_layer;
    ParkedTile* parked;
};

StreamState* new_stream_state(CodecContext* ctx, uint32_t tiles, uint32_t layers) {
    auto* s = tracked_new_array<StreamState>(ctx, 1);
    TrackedPtr<StreamState> guard(ctx, s);
    s->parked = tracked_new_array<ParkedTile>(ctx, tiles);
    s->tiles = tiles;
    s->layers = layers;
    s->pending_layer = -1;
    return guard.release();
}

void release_parked_components(CodecContext* ctx, uint32_t n, TileComponent*& comps) {
    if (!comps) return;
    CodingParams scratch{};
    scratch.component_count = uint16_t(n);
    scratch.components = comps;
    params_destroy(ctx, &scratch);
    comps = nullptr;
}

// ---- The downsampled output: the lowest band of every component as raw samples ----

// Band samples to integer samples: trunc(x * scale + offset), clamped to the depth.
template <class T>
void SubsampledFloatMatrixToInt(T** matrix, uint64_t first_col, uint64_t first_row, uint64_t row_step,
                                uint64_t col_step, uint64_t band_rows, uint64_t band_cols, uint8_t* out, uint64_t rows,
                                uint64_t cols, uint8_t depth, float scale) {
    const uint32_t p = depth & 0x7F;
    const bool sgn = (depth & 0x80) != 0;
    const double lo = sgn ? -double(1 << (p - 1)) : 0.0, hi = sgn ? double((1 << (p - 1)) - 1) : double((1 << p) - 1);
    const double offset = (sgn ? 0.0 : double(1 << (p - 1))) + 0.5;
    const uint32_t bytes = p > 8 ? 2 : 1;
    for (uint64_t i = 0; i < rows; ++i) {
        const uint64_t bi = std::min(i, band_rows - 1);
        const T* src = matrix[first_row + bi * row_step];
        for (uint64_t j = 0; j < cols; ++j) {
            const uint64_t bj = std::min(j, band_cols - 1);
            const double x = std::floor(std::clamp(double(src[first_col + bj * col_step]) * scale + offset, lo, hi));
            const int32_t v = int32_t(x);
            if (bytes == 1) {
                out[i * cols + j] = uint8_t(v);
            } else {
                const uint16_t s = uint16_t(v);
                std::memcpy(out + 2 * (i * cols + j), &s, 2);
            }
        }
    }
}

// Writes the tile's lowest bands into O as raw samples, planar (word 8) or interleaved
// (16). The decoded image stays as it is: the bands are planes of a record of their own.
uint32_t write_downsampled(CodecContext* ctx, CodingParams* cp, const ImageRecord* D, ImageRecord* O, uint32_t word) {
    const uint32_t n = cp->component_count;
    ImageRecord R{};
    mapped_file_init(&R.mapping);
    R.first_channel = -1;
    struct Release {
        CodecContext* ctx;
        ImageRecord* R;
        ~Release() {
            if (!R->channel_info) return;
            for (uint64_t c = 0; c < R->channel_capacity; ++c) TryFreeInternal(ctx, R->channel_info[c].plane);
            TryFreeInternal(ctx, R->channel_info);
        }
    } release{ctx, &R};
    ensure_channel_array(ctx, &R, n);
    R.channels = n;
    auto ll_of = [](const TileComponent& tc) {
        const Subband* b = tc.subbands;
        while (b && b->next) b = b->next;
        return b;
    };
    // The record's size is the first band's on the grid of its factors.
    const TileComponent& t0 = cp->components[0];
    const Subband* b0 = ll_of(t0);
    if (!b0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    const uint64_t fx0 = t0.XRsiz << t0.levels, fy0 = t0.YRsiz << t0.levels;
    R.rows = uint64_t(b0->rows) * fy0;
    R.cols = uint64_t(b0->cols) * fx0;
    for (uint32_t c = 0; c < n; ++c) {
        const TileComponent& tc = cp->components[c];
        const Subband* b = ll_of(tc);
        if (!b) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        ImageChannel& ch = R.channel_info[c];
        ch.precision = D->channel_info[c].precision;
        ch.x_subsampling = tc.XRsiz << tc.levels;
        ch.y_subsampling = tc.YRsiz << tc.levels;
        const uint64_t rows = ceil_div(R.rows, ch.y_subsampling), cols = ceil_div(R.cols, ch.x_subsampling);
        const size_t size = checked_mul(ctx, checked_mul(ctx, rows, cols), channel_bytes(ch));
        auto* plane = static_cast<uint8_t*>(SafeCallocInternal(ctx, size ? size : 1));
        ch.plane = plane;
        if (!tc.samples || b->rows == 0 || b->cols == 0 || rows == 0 || cols == 0) continue;
        const bool is97 = tc.wavelet == OV_J2K_WAVELET_9_7;
        if (is97 && cp->fixed_point) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        if (is97)
            SubsampledFloatMatrixToInt(samples_f32(const_cast<TileComponent*>(&tc)), b->col_offset, b->row_offset,
                                       b->row_step, b->col_step, b->rows, b->cols, plane, rows, cols, ch.precision, b->gain);
        else if (tc.storage16)
            SubsampledFloatMatrixToInt(samples_i16(const_cast<TileComponent*>(&tc)), b->col_offset, b->row_offset,
                                       b->row_step, b->col_step, b->rows, b->cols, plane, rows, cols, ch.precision, 1.0f);
        else
            SubsampledFloatMatrixToInt(samples_i32(const_cast<TileComponent*>(&tc)), b->col_offset, b->row_offset,
                                       b->row_step, b->col_step, b->rows, b->cols, plane, rows, cols, ch.precision, 1.0f);
    }
    return word == OV_J2K_DOWNSAMPLED_INTERLEAVED ? internal_encode_raw_interleaved(ctx, &R, O, 0, false)
                                                  : internal_encode_raw_noninterleaved(ctx, &R, O, 0, false);
}

// ---- Output ----

// Size of the mapped output file at first: a guess from the targets, grown as needed.
uint64_t mapped_size_estimate(const CodingParams* cp, const ImageRecord* input, const ImageRecord* O) {
    const uint32_t target = GetTargetSize(cp, O->layer_targets);
    const uint64_t pixels = input->rows * input->cols * (input->channels ? input->channels : 1);
    uint64_t size;
    if (target == 0xFFFFFFFFu)
        size = pixels / 2;
    else if (target == 0)
        size = pixels * ((cp->components[0].depth & 0x7F) > 8 ? 2 : 1);
    else
        size = 2 * uint64_t(target);
    return std::max<uint64_t>(size, 4096);
}

// Binds the stream to a new mapped output file; false when it cannot be made.
bool map_output(CodecContext* ctx, ImageRecord* O, ByteStream* s, uint64_t size) {
    if (!O->name) return false;
    unsigned char* base = nullptr;
    try {
        base = internal_set_memory_mapped_output_file_UNIX(ctx, O->name, &O->mapping, size);
    } catch (const CodecError& e) {
        if (e.code != OV_J2K_ERR_OUTPUT_FILE) throw;
        return false;
    }
    s->data = base;
    s->mapped = 1;
    s->mapped_file = &O->mapping;
    s->capacity = s->free_bytes = size;
    return true;
}

// Writes the final TLM segments over those the main header reserved in the file.
void patch_file_tlm(CodecContext* ctx, const CodingParams* cp, const char* name) {
    ByteStream tlm;
    bytestream_init(ctx, &tlm);
    struct Free {
        CodecContext* ctx;
        ByteStream* s;
        ~Free() {
            try {
                bytestream_free_output_buffer(ctx, s);
            } catch (...) {
            }
        }
    } release{ctx, &tlm};
    write_final_tlm(&tlm, cp);
    FILE* f = std::fopen(name, "r+b");
    bool ok = f && std::fseek(f, long(cp->tlm_position), SEEK_SET) == 0 &&
              std::fwrite(tlm.data, 1, size_t(bytestream_length(&tlm)), f) == bytestream_length(&tlm);
    if (f) ok = std::fclose(f) == 0 && ok;
    if (!ok) ErrorExit(ctx, OV_J2K_ERR_FILE_WRITE);
}

// What one call owns until it ends; on a failure the output it began goes with it.
struct EncodeRun {
    CodecContext* ctx;
    ImageRecord* O;
    uint64_t flags;
    CodingParams cp{};
    ByteStream stream{};
    ChannelRows* rows = nullptr;
    uint64_t row_count = 0;
    bool file_begun = false;
    bool done = false;
    TileComponent* main_components = nullptr;  // streaming: the record's own array while a tile's is in
    // One set of threads for every batch of the call (tile loading, transforms, code-blocks): a
    // thread's start and end cost more than a small tile's share of work.
    WorkerPool* pool = nullptr;
    TileRatePool* rate_pool = nullptr;  // the targets shared over the tiles

    EncodeRun(CodecContext* c, ImageRecord* o, uint64_t f) : ctx(c), O(o), flags(f) {
        bytestream_init(ctx, &stream);
        params_init_marker_stacks(&cp);
        cp.progression_level = cp.resolution_level = cp.quality_level = cp.color_level = 1;
        cp.region_x1 = cp.region_y1 = OV_J2K_REGION_END;
        cp.selected_tile = -1;
        cp.component_first = -1;
        cp.tp_index = -1;
    }
    ~EncodeRun() {
        worker_pool_destroy(pool);
        try {
            cp.rate_pool = nullptr;
            tile_rate_pool_release(ctx, rate_pool);
            if (main_components) {
                cp.components = main_components;
                main_components = nullptr;
            }
            drop_marker_frames(ctx, &cp);
            params_destroy(ctx, &cp);
            if (stream.mapped) {
                internal_release_memory_mapped_file_UNIX(ctx, &O->mapping, stream.capacity, 0);
                stream.data = nullptr;
            } else {
                bytestream_free_output_buffer(ctx, &stream);
            }
            if (!done && O->name && (flags & (OV_J2K_FLAG_OUTPUT_DIRECT | OV_J2K_FLAG_TILE_TO_FILE)) &&
                (stream.mapped || file_begun))
                unlink(O->name);
        } catch (...) {
        }
        release_channel_rows(ctx, rows, row_count);
    }
};

// The finished codestream into the output record: its buffer, or copied into the
// caller's buffer there when it fits (else the length needed and 32).
uint32_t hand_result(EncodeRun& run) {
    CodecContext* ctx = run.ctx;
    ImageRecord* O = run.O;
    ByteStream* s = &run.stream;
    const uint64_t written = bytestream_length(s);
    if (s->mapped) {
        internal_release_memory_mapped_file_UNIX(ctx, &O->mapping, s->capacity, written);
        s->data = nullptr;
        s->mapped = 0;
        s->capacity = s->free_bytes = 0;
        O->length = written;
        return 0;
    }
    bytestream_end(s);
    if (!O->data) {
        O->data = s->data;
        O->length = written;
        s->data = nullptr;
        s->capacity = s->free_bytes = 0;
        return 0;
    }
    const bool fits = written <= O->length;
    if (fits && written) std::memcpy(O->data, s->data, size_t(written));
    O->length = written;
    bytestream_free_output_buffer(ctx, s);
    return fits ? 0 : OV_J2K_ERR_BUFFER_TOO_SMALL;
}

void set_output_geometry(CodecContext* ctx, const ImageRecord* D, ImageRecord* O) {
    fresh_channel_array(ctx, O, D->channels);
    O->channels = D->channels;
    O->rows = D->rows;
    O->cols = D->cols;
    for (uint64_t c = 0; c < D->channels; ++c) O->channel_info[c].precision = D->channel_info[c].precision;
}

// Main-header frames kept by a call that leaves the codestream open.
void take_parked_heads(CodecContext* ctx, ImageRecord* O, CodingParams* cp, bool use) {
    void* heads[2] = {O->saved_cod, O->saved_qcd};
    StackFrame* stacks[2] = {&cp->coding_style_stack, &cp->quant_stack};
    for (int i = 0; i < 2; ++i) {
        auto* h = static_cast<StackFrame*>(heads[i]);
        if (!h) continue;
        if (use)
            stacks[i]->next = h->next;
        else
            free_orvik_stack(ctx, h->next);
        SafeFreeInternal(ctx, h);
    }
    O->saved_cod = O->saved_qcd = nullptr;
}

void park_heads(CodecContext* ctx, ImageRecord* O, CodingParams* cp) {
    take_parked_heads(ctx, O, cp, false);
    auto* cod = tracked_new_array<StackFrame>(ctx, 1);
    auto* qcd = tracked_new_array<StackFrame>(ctx, 1);
    *cod = cp->coding_style_stack;
    *qcd = cp->quant_stack;
    O->saved_cod = cod;
    O->saved_qcd = qcd;
    stack_sentinel_init(&cp->coding_style_stack);
    stack_sentinel_init(&cp->quant_stack);
}

// ---- One tile ----

struct TileRun {
    CodestreamSink* sink;
    bool* write_main;
    bool last_tile;     // the last tile written: the end of the codestream follows it
    bool omit_eoc;
    bool whole;         // the length markers are filled in with the end
    bool* eoc_written;
};

// Adds the differences between the samples of one tile-component, at every
// scale of the transform, to the tile's activity bins: a coarser level has
// fewer values, each weighing as much more as its band's synthesis gain; the
// coarsest keeps the samples' levels themselves.
template <class T>
void add_activity(const uint8_t* const* rows, const ComponentBounds& b, uint64_t y1, uint64_t x1, int32_t mid,
                  uint64_t* h) {
    auto at = [&](uint64_t y, uint64_t x) { return int32_t(reinterpret_cast<const T*>(rows[y])[x]); };
    for (uint64_t y = b.y0; y < y1; y += 32)
        for (uint64_t x = b.x0; x < x1; x += 32) h[activity_bin(32 * uint32_t(std::abs(at(y, x) - mid)))] += 2;
    // The finest scales from every fourth row, each difference counting for the rows left out:
    // the scan runs on the driver's thread before any tile, and the bins are a forecast.
    constexpr uint32_t kRowStride = 4;
    for (uint32_t step = 1; step <= 16; step *= 2) {
        const uint32_t rows = std::max(step, kRowStride), weight = rows / step;
        for (uint64_t y = b.y0; y < y1; y += rows)
            for (uint64_t x = b.x0; x < x1; x += step) {
                const int32_t v = at(y, x);
                if (x + step < x1) h[activity_bin(step * uint32_t(std::abs(at(y, x + step) - v)))] += weight;
                if (y + step < y1) h[activity_bin(step * uint32_t(std::abs(at(y + step, x) - v)))] += weight;
            }
    }
}

// Per tile, the differences between neighbouring samples of its components
// by activity bin: how much the tiles still to come will ask of a target
// shared over the tiles. Null when the samples are not at hand or the tiles
// too many to be told apart.
// The tiles are scanned side by side, each into its own bins.
uint64_t* tile_activity(const EncodeJob& job, const CodingParams* cp, WorkerPool* pool) {
    const ImageRecord* D = job.source;
    if (!job.rows || D->channels < cp->component_count || cp->tile_count > int32_t(kMostForetoldTiles)) return nullptr;
    CodecContext* ctx = job.ctx;
    const uint32_t tiles = uint32_t(cp->tile_count);
    TrackedPtr<uint64_t> bins(ctx, tracked_new_array<uint64_t>(ctx, size_t(tiles) * kActivityBins));
    auto scan = [&](uint32_t t) {
        CodingParams probe = *cp;
        set_tile_rectangle(&probe, t);
        uint64_t* h = bins.get() + size_t(t) * kActivityBins;
        for (uint32_t c = 0; c < cp->component_count; ++c) {
            const ImageChannel& ch = D->channel_info[c];
            const ComponentBounds b = tile_component_bounds(&probe, &cp->components[c]);
            const uint64_t dx = std::max<uint64_t>(ch.x_subsampling, 1), dy = std::max<uint64_t>(ch.y_subsampling, 1);
            const uint64_t y1 = std::min<uint64_t>(b.y1, ceil_div(D->rows, dy)), x1 = std::min<uint64_t>(b.x1, ceil_div(D->cols, dx));
            const bool sign = channel_signed(ch);
            const int32_t mid = sign ? 0 : int32_t(1) << (channel_depth(ch) ? channel_depth(ch) - 1 : 0);
            if (channel_bytes(ch) == 1) {
                if (sign) add_activity<int8_t>(job.rows[c], b, y1, x1, mid, h);
                else add_activity<uint8_t>(job.rows[c], b, y1, x1, mid, h);
            } else {
                if (sign) add_activity<int16_t>(job.rows[c], b, y1, x1, mid, h);
                else add_activity<uint16_t>(job.rows[c], b, y1, x1, mid, h);
            }
        }
    };
    run_side_by_side(tiles, uint32_t(std::max<int32_t>(cp->worker_threads, 1)), scan, pool);
    return bins.release();
}

// Whether every target asks for every pass: no target is then shared over the tiles.
bool every_target_lossless(const LayerTarget* t) {
    if (!t) return false;  // the default targets are lossy
    for (; t; t = t->next) {
        const bool lossless = t->kind == OV_J2K_TARGET_SIZE ? t->value.bytes == 0
                                                            : (t->value.f == 0.0f || t->value.f == float(OV_J2K_TARGET_LOSSLESS));
        if (!lossless) return false;
    }
    return true;
}

// Codes the tile's code-blocks for `layer`; with a target shared over the
// tiles, their early stop is predicted from the most the tile can be given.
void code_blocks(CodecContext* ctx, CodingParams* cp, uint32_t layer) {
    float* targets = cp->layer_rate_targets;
    if (!cp->rate_pool || !targets || layer >= cp->layer_count) {
        encode_codeblocks(ctx, cp, int32_t(layer));
        return;
    }
    const float target = targets[layer];
    targets[layer] = tile_coding_rate(cp, layer);
    struct Restore {
        float* at;
        float value;
        ~Restore() { *at = value; }
    } restore{&targets[layer], target};
    encode_codeblocks(ctx, cp, int32_t(layer));
}

void encode_tile(CodecContext* ctx, CodingParams* cp, uint32_t tile, TileRun& run) {
    const uint32_t layers = cp->layer_count;
    if (cp->progression == OV_J2K_PROGRESSION_LRCP && cp->tilepart_depth != 0) {
        const uint32_t max_segments = max_segment_count(cp);
        PacketHeaderEncoderState* state = packet_header_encoder_init(ctx, cp, max_segments);
        struct Destroy {
            CodecContext* ctx;
            CodingParams* cp;
            PacketHeaderEncoderState* state;
            ~Destroy() {
                try {
                    packet_header_encoder_destroy(ctx, cp, state);
                } catch (...) {
                }
            }
        } destroy{ctx, cp, state};
        uint16_t sop = 0;
        uint32_t parts = 0;
        for (uint32_t l = 0; l < layers; ++l) {
            code_blocks(ctx, cp, l);
            layerize_codeblocks_LRCP(ctx, cp, l);
            check_abort(ctx);
            PacketSet* packets = packet_header_encoder_encode_headers_for_layer(ctx, cp, state, l, max_segments);
            const bool last = !run.omit_eoc && run.last_tile && l + 1 == layers;
            make_codestream_LRCP(ctx, cp, packets, layers, run.sink, tile, *run.write_main, last, run.whole,
                                 cp->tilepart_depth, l, &sop, &parts);
            *run.write_main = false;
            if (last) *run.eoc_written = true;
        }
        return;
    }
    code_blocks(ctx, cp, layers - 1);
    const uint32_t max_segments = layerize_codeblocks(ctx, cp);
    check_abort(ctx);
    // The coefficients are coded and their cuts chosen: their memory goes before the packets
    // and the codestream take theirs.
    delete_xform_matrix(ctx, cp);
    PacketSet* packets = encode_packet_headers(ctx, cp, max_segments);
    make_codestream(ctx, cp, packets, layers, run.sink, tile, *run.write_main, cp->tilepart_depth);
    *run.write_main = false;
}

// The tile of every tile-part that will be written, in order (the TLM entries to be);
// each tile's count is checked before anything is written.
uint64_t planned_tile_parts(const EncodeJob& job, CodingParams* cp, uint64_t* entries) {
    uint64_t n = 0;
    for (int32_t t = 0; t < cp->tile_count; ++t) {
        setup_tile(job, cp, uint32_t(t));
        if (!tile_loads(job, cp, uint32_t(t))) continue;
        PrecinctCounts pc(job.ctx, cp);
        for (uint32_t k = tile_part_count(job.ctx, cp, pc); k-- > 0; ++n)
            if (entries) entries[n] = tlm_entry(uint32_t(t), 0);
    }
    return n;
}

int32_t last_loading_tile(const EncodeJob& job, const CodingParams* cp) {
    for (int32_t t = cp->tile_count - 1; t >= 0; --t)
        if (tile_loads(job, cp, uint32_t(t))) return t;
    return -1;
}

// ---- Layer streaming: one layer of every tile per call ----

uint32_t stream_layer(const EncodeJob& job, EncodeRun& run, uint32_t layer, bool omit_main, bool omit_eoc) {
    CodecContext* ctx = job.ctx;
    ImageRecord* O = job.output;
    CodingParams* cp = &run.cp;
    auto* state = static_cast<StreamState*>(O->stream_state);
    if (layer == 0) {
        tracked_release(ctx, O->stream_state);
        state = new_stream_state(ctx, uint32_t(cp->tile_count), cp->layer_count);
        O->stream_state = state;
    } else if (!state || state->failed || state->tiles != uint32_t(cp->tile_count) || state->layers != cp->layer_count) {
        ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);  // a stream is begun again from its first layer
    }
    if (state->pending && state->pending_layer == int32_t(layer)) {
        // The layer was made by the call before, whose buffer could not take it.
        bytestream_write_buffer(&run.stream, state->pending, state->pending_length);
        tracked_release(ctx, state->pending);
        state->pending_layer = -1;
        return 0;
    }
    state->failed = 1;  // until the layer is complete
    const uint32_t layers = state->layers;
    CodestreamSink sink{&run.stream, nullptr, nullptr, 0};
    bool write_main = layer == 0 && !omit_main;
    const int32_t last = last_loading_tile(job, cp);
    run.main_components = cp->components;
    for (int32_t t = 0; t < cp->tile_count; ++t) {
        check_abort(ctx);
        ParkedTile& pt = state->parked[t];
        if (layer > 0 && !pt.loaded) continue;
        cp->components = pt.components;
        // The distortion the earlier layers' calls summed stays with the tile.
        TrackedPtr<double> distortion(ctx, tracked_new_array<double>(ctx, job.components));
        for (uint32_t c = 0; layer > 0 && c < job.components; ++c) distortion[c] = pt.components[c].base_distortion;
        init_params(job, cp, t);
        for (uint32_t c = 0; layer > 0 && c < job.components; ++c) cp->components[c].base_distortion = distortion[c];
        if (layer == 0) {
            assign_precincts(ctx, t, cp, O->precinct_head);
            pt.components = cp->components;
            pt.targets = compute_layer_target_array(ctx, cp, uint32_t(t));
            cp->layer_rate_targets = pt.targets;
            if (load_tile(job, cp, uint32_t(t))) {
                cp->components = nullptr;
                release_parked_components(ctx, job.components, pt.components);
                tracked_release(ctx, pt.targets);
                continue;
            }
            transform_tile(ctx, cp);
            partition_tile(ctx, cp);
            pt.loaded = 1;
            pt.psnr_mode = cp->psnr_mode;
            pt.component_transform = cp->component_transform;
            pt.max_segments = max_segment_count(cp);
            pt.header_state = packet_header_encoder_init(ctx, cp, pt.max_segments);
        } else {
            set_tile_rectangle(cp, uint32_t(t));
            cp->psnr_mode = pt.psnr_mode;
            cp->component_transform = pt.component_transform;
            cp->layer_rate_targets = pt.targets;
            if (cp->layer_count == 0) cp->layer_count = 1;
        }
        encode_codeblocks(ctx, cp, int32_t(layer));
        layerize_codeblocks_LRCP(ctx, cp, layer);
        check_abort(ctx);
        PacketSet* packets =
            packet_header_encoder_encode_headers_for_layer(ctx, cp, pt.header_state, layer, pt.max_segments);
        const bool last_part = !omit_eoc && t == last && layer + 1 == layers;
        make_codestream_LRCP(ctx, cp, packets, layers, &sink, uint32_t(t), write_main, last_part, false,
                             cp->tilepart_depth, layer, &pt.sop, &pt.parts);
        write_main = false;
        if (layer + 1 == layers) {
            packet_header_encoder_destroy(ctx, cp, pt.header_state);
            pt.header_state = nullptr;
            cleanup_code_blocks(ctx, cp);
            params_cleanup(ctx, cp);
            cp->components = nullptr;
            release_parked_components(ctx, job.components, pt.components);
            keep_targets(ctx, O, pt.targets);
            pt.targets = nullptr;
        } else {
            delete_xform_matrix(ctx, cp);
            if (cp->roi_mask) {
                Free2D(ctx, cp->roi_mask);
                cp->roi_mask = nullptr;
            }
        }
        cp->components = run.main_components;
        report_progress(ctx, uint32_t(t), cp->tile_count);
    }
    cp->components = run.main_components;
    run.main_components = nullptr;
    if (last < 0 && layer == 0) ErrorExit(ctx, OV_J2K_ERR_NO_INPUT);
    if (layer + 1 == layers && !omit_eoc && last < 0) write_last_marker(ctx, cp, &run.stream, false);
    state->failed = 0;
    return 0;
}

}  // namespace

uint32_t internal_encode_j2k(CodecContext* ctx, int32_t arithmetic, uint64_t flags, int64_t threads, ImageRecord* S,
                             ImageRecord* D, ImageRecord* O, ImageRecord* M) {
    if (arithmetic < 0) arithmetic = OV_J2K_ARITH_FLOAT;
    check_source(ctx, D, O);
    const uint32_t n = uint32_t(D->channels);
    TrackedPtr<uint8_t> depths(ctx, tracked_new_array<uint8_t>(ctx, n));
    bool planes = false;
    for (uint32_t c = 0; c < n; ++c) {
        depths[c] = D->channel_info[c].precision;
        planes = planes || D->channel_info[c].plane;
    }
    // Samples already decoded are read from their planes, not from a mapped input.
    const int32_t in_type = abs_type(S);
    if (in_type == OV_J2K_TYPE_J2K || in_type == OV_J2K_TYPE_JP2 || planes) flags &= ~uint64_t(OV_J2K_FLAG_INPUT_MAPPED);
    const bool mapped = (flags & OV_J2K_FLAG_INPUT_MAPPED) != 0;

    EncodeRun run(ctx, O, flags);
    if (!mapped && !S->regions) {
        run.rows = channel_rows(ctx, D);
        run.row_count = n;
    }
    if (O->progression < 0) O->progression = OV_J2K_PROGRESSION_RLCP;
    if (O->progression > OV_J2K_PROGRESSION_CPRL) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    const uint8_t ct = O->color_transform == -1 ? uint8_t(O->mct_kind == 0) : uint8_t(O->color_transform != 0);
    EncodeJob job{ctx, S, D, O, n, depths.get(), ct, uint8_t(O->progression), uint16_t(arithmetic), run.rows, mapped,
                  {}, false};
    if (M && M->mask_rows) {
        // The mask covers the image as it is encoded (after any rotation, say).
        if (M->rows != D->rows || M->cols != D->cols) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        job.mask = {static_cast<const uint8_t* const*>(M->mask_rows), M->rows, M->cols};
        job.has_mask = true;
    }

    CodingParams* cp = &run.cp;
    init_params(job, cp, -1);
    cp->worker_threads = int32_t(std::clamp<int64_t>(threads, 0, INT32_MAX));
    if (cp->worker_threads > 1) run.pool = worker_pool_create(ctx);
    cp->worker_pool = run.pool;
    if (cp->tile_count <= 0 || cp->tile_count > kMaxTiles) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);

    const bool omit_main = (O->header_option & OV_J2K_HEADER_OMIT_MAIN) != 0;
    const bool omit_eoc = (O->header_option & OV_J2K_HEADER_OMIT_EOC) != 0;
    const bool streaming = O->streaming && O->stream_layer >= 0;
    const uint32_t downsampled =
        O->downsampled == OV_J2K_DOWNSAMPLED_PLANAR || O->downsampled == OV_J2K_DOWNSAMPLED_INTERLEAVED ? O->downsampled : 0;
    const bool layer_path = cp->progression == OV_J2K_PROGRESSION_LRCP && cp->tilepart_depth != 0;
    // One layer per call needs the layers in tile-parts of their own.
    if (streaming && !layer_path) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    if (!streaming || O->stream_layer == 0) {
        std::memset(O->psnr_estimates, 0, sizeof(float) * cp->layer_count);
        std::memset(O->mse_estimates, 0, sizeof(double) * size_t(cp->layer_count) * n);
        // The slopes an earlier encode found are searched again (its image or
        // targets need not be this one's); the caller's stay.
        const uint64_t slots = tracked_block_size(O->layer_slopes) / sizeof(float);
        if (!O->slopes_found) O->slopes_found = tracked_new_array<uint8_t>(ctx, std::max<uint64_t>(slots, 1));
        const uint64_t flags = std::min<uint64_t>(slots, tracked_block_size(O->slopes_found));
        for (uint64_t i = 0; i < flags; ++i)
            if (O->slopes_found[i]) {
                O->layer_slopes[i] = float(OV_J2K_RD_SLOPE_AUTO);
                O->slopes_found[i] = 0;
            }
        cp->slopes_found = O->slopes_found;
    }

    // Where the codestream goes: a mapped file, the file tile by tile, the caller's output
    // function, or the output record. A file output takes no output function.
    if (downsampled || streaming) run.flags &= ~uint64_t(OV_J2K_FLAG_OUTPUT_DIRECT | OV_J2K_FLAG_TILE_TO_FILE);
    if ((run.flags & OV_J2K_FLAG_OUTPUT_DIRECT) && !map_output(ctx, O, &run.stream, mapped_size_estimate(cp, S, O))) {
        run.flags &= ~uint64_t(OV_J2K_FLAG_OUTPUT_DIRECT);
        run.flags |= OV_J2K_FLAG_TILE_TO_FILE;
    }
    const bool to_file = (run.flags & OV_J2K_FLAG_TILE_TO_FILE) != 0;
    if (to_file && !O->name) ErrorExit(ctx, OV_J2K_ERR_FILE_WRITE);
    const OvJ2kOutputCallback function =
        (run.flags & (OV_J2K_FLAG_OUTPUT_DIRECT | OV_J2K_FLAG_TILE_TO_FILE)) || streaming || downsampled
            ? nullptr
            : O->output_function;
    // Length markers need the main header and the end in this call, and the main header
    // still at hand at the end (not handed to an output function).
    const bool tlm = cp->tlm && !omit_main && !omit_eoc && !function && !streaming && !downsampled;
    uint64_t tile_parts = uint64_t(cp->tile_count);
    if (!downsampled && (tlm || (cp->tilepart_depth && (cp->progression == OV_J2K_PROGRESSION_LRCP ||
                                                        cp->progression == OV_J2K_PROGRESSION_RLCP)))) {
        const uint64_t parts = planned_tile_parts(job, cp, nullptr);
        tile_parts = parts;
        if (tlm && parts) {
            if (parts > UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
            cp->offsets = tracked_new_array<uint64_t>(ctx, size_t(parts), false);
            planned_tile_parts(job, cp, cp->offsets);
            cp->offsets_count = uint32_t(parts);
        }
    }
    take_parked_heads(ctx, O, cp, omit_main);

    if (streaming) {
        const uint32_t layer = uint32_t(O->stream_layer);
        stream_layer(job, run, layer, omit_main, omit_eoc);
        auto* state = static_cast<StreamState*>(O->stream_state);
        const uint64_t written = bytestream_length(&run.stream);
        if (O->data && written > O->length && state && state->pending_layer != int32_t(layer)) {
            state->pending = static_cast<unsigned char*>(SafeMallocInternal(ctx, size_t(written)));
            std::memcpy(state->pending, run.stream.data, size_t(written));
            state->pending_length = written;
            state->pending_layer = int32_t(layer);
        }
        const uint32_t status = hand_result(run);
        set_output_geometry(ctx, D, O);
        run.done = true;
        return status;
    }

    if (cp->tile_count > 1 && !downsampled && !every_target_lossless(O->layer_targets)) {
        // The image's peaks: those of the channels it is made of.
        TrackedPtr<double> peaks(ctx, tracked_new_array<double>(ctx, cp->component_count));
        for (uint32_t c = 0; c < cp->component_count; ++c)
            peaks[c] = c < D->channels ? double(std::max<uint32_t>(channel_range(D, D->channel_info[c]), 1))
                                       : std::ldexp(1.0, cp->components[c].depth & 0x7F) - 1;
        TrackedPtr<uint64_t> activity(ctx, tile_activity(job, cp, run.pool));
        const uint64_t markers = cp->offsets ? tlm_segments_bytes({cp->offsets, cp->offsets_count}) : 0;
        run.rate_pool = tile_rate_pool_create(ctx, cp, peaks.get(), activity.get(), tile_parts, markers);
        cp->rate_pool = run.rate_pool;
    }
    CodestreamSink sink{&run.stream, function, O->output_context, 0};
    bool write_main = !omit_main, eoc_written = false;
    const int32_t last = last_loading_tile(job, cp);
    if (last < 0) ErrorExit(ctx, OV_J2K_ERR_NO_INPUT);  // no region meets the image
    const bool whole = tlm && !to_file;
    TileRun tr{&sink, &write_main, false, omit_eoc, whole, &eoc_written};
    uint32_t status = 0;
    for (int32_t t = 0; t < cp->tile_count; ++t) {
        check_abort(ctx);
        setup_tile(job, cp, uint32_t(t));
        float* targets = compute_layer_target_array(ctx, cp, uint32_t(t));
        cp->layer_rate_targets = targets;
        if (load_tile(job, cp, uint32_t(t))) {
            cp->layer_rate_targets = nullptr;
            tracked_release(ctx, targets);
            continue;
        }
        transform_tile(ctx, cp);
        if (downsampled) {
            status = write_downsampled(ctx, cp, D, O, downsampled);
            cp->layer_rate_targets = nullptr;
            tracked_release(ctx, targets);
            run.done = true;
            return status;
        }
        partition_tile(ctx, cp);
        keep_targets(ctx, O, targets);
        tr.last_tile = t == last;
        encode_tile(ctx, cp, uint32_t(t), tr);
        cp->layer_rate_targets = nullptr;
        cleanup_code_blocks(ctx, cp);
        params_cleanup(ctx, cp);
        report_progress(ctx, uint32_t(t), cp->tile_count);
        if (to_file) {
            write_j2ktile_tofile(ctx, cp, &run.stream, run.file_begun ? 1 : 0, O);
            run.file_begun = true;
        }
    }
    if (!omit_eoc) {
        if (!eoc_written) write_last_marker(ctx, cp, &run.stream, whole);
    } else {
        park_heads(ctx, O, cp);
    }
    if (function) call_output_callback(ctx, &run.stream, bytestream_length(&run.stream), function, O->output_context);
    if (to_file) {
        write_j2ktile_tofile(ctx, cp, &run.stream, run.file_begun ? 1 : 0, O);
        run.file_begun = true;
        if (tlm) patch_file_tlm(ctx, cp, O->name);
    }
    tracked_release(ctx, cp->offsets);
    cp->offsets_count = 0;
    status = hand_result(run);
    set_output_geometry(ctx, D, O);
    run.done = true;
    return status;
}
