// Encoder option setters of the interface: rate targets, layers and slopes, transforms,
// quantisation, code-blocks, precincts, markers, tiling, comments and registration. Each
// checks every argument before it stores anything; per-tile and per-component settings
// are frames on the output record's option stacks, which params_init resolves.
#include "j2k_options.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "img_util.h"
#include "params.h"

namespace {

// Tile and component keys: -1 (every one) or an index; the sentinel's keys and above are
// never frame keys.
bool valid_key(int32_t k) { return k >= -1 && k < int32_t(OV_J2K_STACK_SENTINEL); }
// Largest tile index a codestream can address (Isot is 16 bits, 65535 is not a tile).
constexpr int32_t kMaxTileIndex = 65534;
// A comment segment's length field covers itself and Rcom: 65535 - 4 data bytes at most.
constexpr size_t kMaxCommentBytes = 65531;

bool finite(float v) { return std::isfinite(v); }

OptionFrame* push_frame(CodecContext* ctx, ImageRecord* out, OptionStackIndex s, int32_t tile, int32_t comp) {
    auto* f = new_stack_frame<OptionFrame>(ctx, tile, comp);
    push_generic_stack(&out->stacks[s], &f->header);
    return f;
}

void push_word(CodecContext* ctx, ImageRecord* out, OptionStackIndex s, int32_t tile, int32_t comp, int32_t v) {
    push_frame(ctx, out, s, tile, comp)->payload.words[0] = v;
}

LayerTargetValue float_value(float v) {
    LayerTargetValue u;
    u.bytes = 0;  // the float sits in the low half, the rest is zero
    u.f = v;
    return u;
}

LayerTargetValue size_value(uint64_t bytes) {
    LayerTargetValue u;
    u.bytes = bytes;
    return u;
}

bool layer_in_range(int32_t layer) { return layer >= -1 && int64_t(layer) < kMaxLayers; }

// The per-layer target setters: a value below 0 (or not a number) and a layer below 0 are refused.
uint32_t layer_target(CodecHandle* h, int32_t tile, int32_t layer, uint32_t kind, float value) {
    if (!(value >= 0.0f) || !finite(value) || layer < 0 || !layer_in_range(layer) || !valid_key(tile))
        return OV_J2K_ERR_INVALID_ARGUMENT;
    internal_add_layer_target(&h->context, &h->output, tile, layer, kind, float_value(value));
    return 0;
}

// Targets of the last layer: a value below 0 (or not a number) is refused.
uint32_t last_layer_target(CodecHandle* h, uint32_t kind, float value) {
    if (!(value >= 0.0f) || !finite(value)) return OV_J2K_ERR_INVALID_ARGUMENT;
    internal_add_layer_target(&h->context, &h->output, -1, -1, kind, float_value(value));
    return 0;
}

uint32_t layer_slope(CodecHandle* h, int32_t layer, float slope) {
    if (!layer_in_range(layer) || !finite(slope)) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (layer == -1) return 0;  // the rate control reads per-layer slots only
    ImageRecord* out = &h->output;
    if (layer >= out->layers) set_layer_count(&h->context, out, uint32_t(layer) + 1);
    out->layer_slopes[layer] = slope;
    if (out->slopes_found) out->slopes_found[layer] = 0;
    return 0;
}

uint32_t xform(CodecHandle* h, int32_t tile, int32_t comp, int32_t wavelet, int32_t levels) {
    if (!valid_key(tile) || !valid_key(comp)) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (wavelet < 0 || wavelet > OV_J2K_WAVELET_5_3) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (levels < -1 || levels > int32_t(kMaxDecompositionLevels)) return OV_J2K_ERR_INVALID_ARGUMENT;
    OptionFrame* f = push_frame(&h->context, &h->output, STACK_WAVELET, tile, comp);
    f->payload.words[0] = wavelet;
    f->payload.words[1] = levels;
    return 0;
}

uint32_t quantization(CodecHandle* h, int32_t tile, int32_t comp, int32_t style) {
    if (!valid_key(tile) || !valid_key(comp)) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (style < OV_J2K_QUANT_NONE || style > OV_J2K_QUANT_EXPOUNDED) return OV_J2K_ERR_INVALID_ARGUMENT;
    push_word(&h->context, &h->output, STACK_QUANT, tile, comp, style);
    return 0;
}

uint32_t binwidth_scale(CodecHandle* h, int32_t tile, int32_t comp, float scale) {
    if (!valid_key(tile) || !valid_key(comp)) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (!(scale > 0.0f) || !finite(scale)) return OV_J2K_ERR_INVALID_ARGUMENT;
    push_frame(&h->context, &h->output, STACK_BINWIDTH, tile, comp)->payload.f = scale;
    return 0;
}

uint32_t predictor_offset(CodecHandle* h, int32_t tile, int32_t offset) {
    if (!valid_key(tile)) return OV_J2K_ERR_INVALID_ARGUMENT;
    // Stored plus one; the encoder reads it unsigned, so the sum is taken there too.
    push_word(&h->context, &h->output, STACK_PREDICTOR_OFFSET, tile, -1, int32_t(uint32_t(offset) + 1u));
    return 0;
}

uint32_t guard_bits(CodecHandle* h, int32_t tile, int32_t comp, int32_t bits) {
    if (!valid_key(tile) || !valid_key(comp)) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (bits < 0 || bits > 7) return OV_J2K_ERR_INVALID_ARGUMENT;
    push_word(&h->context, &h->output, STACK_GUARD_BITS, tile, comp, bits);
    return 0;
}

bool codeblock_exponent(int32_t e) { return e >= 2 && e <= 10; }

uint32_t codeblock_size(CodecHandle* h, int32_t tile, int32_t comp, int32_t height_exp, int32_t width_exp) {
    if (!valid_key(tile) || !valid_key(comp)) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (!codeblock_exponent(height_exp) || !codeblock_exponent(width_exp) || height_exp + width_exp > 12)
        return OV_J2K_ERR_INVALID_ARGUMENT;
    OptionFrame* f = push_frame(&h->context, &h->output, STACK_CODEBLOCK_SIZE, tile, comp);
    f->payload.words[0] = width_exp;
    f->payload.words[1] = height_exp;
    return 0;
}

uint32_t precinct_size(CodecHandle* h, int32_t tile, int32_t comp, uint32_t resolution, uint32_t ppy,
                       uint32_t ppx) {
    if (!valid_key(tile) || !valid_key(comp)) return OV_J2K_ERR_INVALID_ARGUMENT;
    ImageRecord* out = &h->output;
    auto* p = tracked_new_array<PrecinctSizeRecord>(&h->context, 1);
    p->tile = tile;
    p->component = comp;
    p->resolution = resolution;
    p->ppx = ppx;
    p->ppy = ppy;
    if (out->precinct_tail)
        out->precinct_tail->next = p;
    else
        out->precinct_head = p;
    out->precinct_tail = p;
    return 0;
}

uint32_t error_resilience(CodecHandle* h, int32_t tile, int32_t comp, uint8_t sop, uint8_t eph, uint8_t seg) {
    if (!valid_key(tile) || !valid_key(comp)) return OV_J2K_ERR_INVALID_ARGUMENT;
    OptionFrame* f = push_frame(&h->context, &h->output, STACK_ERROR_RESILIENCE, tile, comp);
    f->payload.bytes[0] = sop;
    f->payload.bytes[1] = eph;
    f->payload.bytes[2] = seg;
    return 0;
}

uint32_t coding_option(CodecHandle* h, int32_t tile, int32_t comp, int32_t option, int32_t value) {
    if (!valid_key(tile) || !valid_key(comp)) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (option < OV_J2K_CODING_RESET || option > OV_J2K_CODING_VERTICALLY_CAUSAL) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (value < 0 || value > 1) return OV_J2K_ERR_INVALID_ARGUMENT;
    const auto stack = OptionStackIndex(STACK_CODING_1 + (option - OV_J2K_CODING_RESET));
    push_word(&h->context, &h->output, stack, tile, comp, value);
    return 0;
}

// From the first sample on: a fixed start of +-32768 would misjudge unsigned 16-bit planes.
template <class T>
uint32_t plane_range(const T* p, uint64_t n) {
    int32_t lo = p[0], hi = p[0];
    for (uint64_t i = 1; i < n; ++i) {
        const int32_t v = p[i];
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    return uint32_t(hi - lo);
}

bool is_codestream_output(int32_t type) {
    return type == OV_J2K_TYPE_J2K || type == OV_J2K_TYPE_JP2 || type == OV_J2K_TYPE_DICOM_J2K;
}

// Whether a tracked array holds at least n entries of T.
template <class T>
bool holds(const T* p, uint64_t n) {
    return p && n <= tracked_block_size(p) / sizeof(T);
}

uint32_t psnr_estimate(CodecHandle* h, int32_t layer, float* psnr) {
    ImageRecord* D = &h->decoded;
    ImageRecord* O = &h->output;
    if (!D->channel_info) return OV_J2K_ERR_NO_ESTIMATE;
    if (!is_codestream_output(abs_type(O))) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (layer < -1 || (layer >= 0 && layer >= O->layers)) return OV_J2K_ERR_INVALID_ARGUMENT;
    if (!psnr) return 0;
    // The arrays of the last encode, laid out by its layer and component counts: when they are
    // gone (a raw retrieval or a reset since) or the counts have changed, there is no estimate.
    const uint64_t L = O->estimate_layers, N = D->channels;
    if (L == 0 || L != uint64_t(O->layers) || N == 0 || O->estimate_components != N) return OV_J2K_ERR_NO_ESTIMATE;
    if (!holds(O->psnr_estimates, L) || !holds(O->mse_estimates, L * N)) return OV_J2K_ERR_NO_ESTIMATE;
    float* P = O->psnr_estimates;
    if (P[0] == 0.0f) {
        GetMatrixRange_object(h);
        // Per-layer targets are kept by some encodes only; without them every layer counts as lossy.
        const float* targets = holds(O->layer_target_values, L) ? O->layer_target_values : nullptr;
        const double* mse = O->mse_estimates;
        for (uint64_t l = 0; l < L; ++l) {
            if (targets && targets[l] == float(OV_J2K_TARGET_LOSSLESS)) {
                P[l] = std::numeric_limits<float>::infinity();
                continue;
            }
            double acc = P[l];
            for (uint64_t c = 0; c < N; ++c) {
                double e = mse[l + c * L];
                if (!(e > 0.0)) e = 1e-5;
                acc += -20.0 * std::log10(std::sqrt(e) / double(D->channel_info[c].sample_range)) / double(N);
            }
            P[l] = float(acc);
        }
    }
    *psnr = P[layer == -1 ? L - 1 : uint64_t(layer)];
    return 0;
}

}  // namespace

void internal_add_layer_target(CodecContext* ctx, ImageRecord* out, int32_t tile, int32_t layer, uint32_t kind,
                               LayerTargetValue value) {
    if (!layer_in_range(layer) || tile < -1) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    for (LayerTarget* t = out->layer_targets; t; t = t->next) {
        if (t->layer == uint32_t(layer) && t->tile == uint32_t(tile)) {
            t->kind = kind;
            t->value = value;
            return;
        }
    }
    auto* t = tracked_new_array<LayerTarget>(ctx, 1);
    t->layer = uint32_t(layer);
    t->tile = uint32_t(tile);
    t->kind = kind;
    t->value = value;
    t->next = out->layer_targets;
    out->layer_targets = t;
    if (layer >= 0 && layer >= out->layers) set_layer_count(ctx, out, uint32_t(layer) + 1);
}

const LayerTarget* find_layer_target(const ImageRecord* out, int32_t tile, int32_t layer) {
    for (const LayerTarget* t = out->layer_targets; t; t = t->next)
        if (t->layer == uint32_t(layer) && t->tile == uint32_t(tile)) return t;
    return nullptr;
}

void set_layer_count(CodecContext* ctx, ImageRecord* out, uint32_t count) {
    if (count < 1 || count > kMaxLayers) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    float* slopes = tracked_new_array<float>(ctx, count, false);
    uint64_t kept = out->layers > 0 ? uint64_t(out->layers) : 0;
    if (!out->layer_slopes) kept = 0;
    else if (kept > tracked_block_size(out->layer_slopes) / sizeof(float)) kept = tracked_block_size(out->layer_slopes) / sizeof(float);
    if (kept > count) kept = count;
    if (kept) std::memcpy(slopes, out->layer_slopes, kept * sizeof(float));
    for (uint64_t i = kept; i < count; ++i) slopes[i] = float(OV_J2K_RD_SLOPE_AUTO);
    tracked_release(ctx, out->layer_slopes);
    out->layer_slopes = slopes;
    // Which of the kept slopes an encode found goes with them.
    uint8_t* found = tracked_new_array<uint8_t>(ctx, count);
    if (out->slopes_found) std::memcpy(found, out->slopes_found, std::min<uint64_t>(kept, tracked_block_size(out->slopes_found)));
    tracked_release(ctx, out->slopes_found);
    out->slopes_found = found;
    out->layers = int32_t(count);
}

uint32_t channel_range(const ImageRecord* D, const ImageChannel& ch) {
    uint64_t n = 0;
    if (!ch.plane || !channel_sample_count(D->rows, D->cols, ch, &n) || n == 0)
        return uint32_t(1) << (ch.precision % 32);
    const bool s = channel_signed(ch);
    if (channel_bytes(ch) == 1)
        return s ? plane_range(static_cast<const int8_t*>(ch.plane), n) : plane_range(static_cast<const uint8_t*>(ch.plane), n);
    return s ? plane_range(static_cast<const int16_t*>(ch.plane), n) : plane_range(static_cast<const uint16_t*>(ch.plane), n);
}

void GetMatrixRange_object(CodecHandle* h) {
    ImageRecord* D = &h->decoded;
    if (!D->channel_info) return;
    for (uint64_t c = 0; c < D->channels; ++c) D->channel_info[c].sample_range = channel_range(D, D->channel_info[c]);
}

extern "C" {

// ---- Rates, layers and slopes ----

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_ratio(CodecHandle* h, float ratio) {
    return guarded_call(h, [&](CodecContext*) { return last_layer_target(h, OV_J2K_TARGET_RATIO, ratio); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_bitrate(CodecHandle* h, float bits_per_pixel) {
    return guarded_call(h, [&](CodecContext*) { return last_layer_target(h, OV_J2K_TARGET_BITRATE, bits_per_pixel); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_filesize(CodecHandle* h, uint32_t bytes) {
    return guarded_call(h, [&](CodecContext* ctx) {
        internal_add_layer_target(ctx, &h->output, -1, -1, OV_J2K_TARGET_SIZE, size_value(bytes));
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_psnr(CodecHandle* h, float db) {
    return guarded_call(h, [&](CodecContext*) { return last_layer_target(h, OV_J2K_TARGET_PSNR, db); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_ratio_ex(CodecHandle* h, int32_t tile, int32_t layer, float ratio) {
    return guarded_call(h, [&](CodecContext*) { return layer_target(h, tile, layer, OV_J2K_TARGET_RATIO, ratio); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_ratio(CodecHandle* h, int32_t layer, float ratio) {
    return ov_j2k_set_output_j2k_layer_ratio_ex(h, -1, layer, ratio);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_bitrate_ex(CodecHandle* h, int32_t tile, int32_t layer,
                                                              float bits_per_pixel) {
    return guarded_call(h, [&](CodecContext*) {
        return layer_target(h, tile, layer, OV_J2K_TARGET_BITRATE, bits_per_pixel);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_bitrate(CodecHandle* h, int32_t layer, float bits_per_pixel) {
    return ov_j2k_set_output_j2k_layer_bitrate_ex(h, -1, layer, bits_per_pixel);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_size_ex(CodecHandle* h, int32_t tile, int32_t layer, uint64_t bytes) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (bytes == 0 || layer < 0 || !layer_in_range(layer) || !valid_key(tile)) return OV_J2K_ERR_INVALID_ARGUMENT;
        internal_add_layer_target(ctx, &h->output, tile, layer, OV_J2K_TARGET_SIZE, size_value(bytes));
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_size(CodecHandle* h, int32_t layer, uint64_t bytes) {
    return ov_j2k_set_output_j2k_layer_size_ex(h, -1, layer, bytes);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_psnr_ex(CodecHandle* h, int32_t tile, int32_t layer, float db) {
    return guarded_call(h, [&](CodecContext*) { return layer_target(h, tile, layer, OV_J2K_TARGET_PSNR, db); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_psnr(CodecHandle* h, int32_t layer, float db) {
    return ov_j2k_set_output_j2k_layer_psnr_ex(h, -1, layer, db);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_rd_slope_ex(CodecHandle* h, int32_t, int32_t layer, float slope) {
    return guarded_call(h, [&](CodecContext*) { return layer_slope(h, layer, slope); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layer_rd_slope(CodecHandle* h, int32_t layer, float slope) {
    return ov_j2k_set_output_j2k_layer_rd_slope_ex(h, -1, layer, slope);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_rd_slope(CodecHandle* h, float) {
    return guarded_call(h, [&](CodecContext*) { return 0; });
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_j2k_layer_rd_slope(CodecHandle* h, int32_t layer, float* slope) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        const ImageRecord* out = &h->output;
        if (layer < 0 || !slope || layer >= out->layers || !holds(out->layer_slopes, uint64_t(layer) + 1))
            return OV_J2K_ERR_INVALID_ARGUMENT;
        *slope = out->layer_slopes[layer];
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_layers(CodecHandle* h, int32_t count) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (count < 1 || count > kMaxLayers) return OV_J2K_ERR_INVALID_ARGUMENT;
        set_layer_count(ctx, &h->output, uint32_t(count));
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_header_option(CodecHandle* h, int32_t main_header, int32_t eoc) {
    return guarded_call(h, [&](CodecContext*) {
        uint32_t& bits = h->output.header_option;
        if ((main_header & 0xFF) == 0)
            bits |= OV_J2K_HEADER_OMIT_MAIN;
        else
            bits &= ~uint32_t(OV_J2K_HEADER_OMIT_MAIN);
        if ((eoc & 0xFF) == 0)
            bits |= OV_J2K_HEADER_OMIT_EOC;
        else
            bits &= ~uint32_t(OV_J2K_HEADER_OMIT_EOC);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tolerance(CodecHandle* h) {
    return guarded_call(h, [&](CodecContext*) { return 0; });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_lambda(CodecHandle* h) {
    return guarded_call(h, [&](CodecContext*) { return 0; });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_xform_ex(CodecHandle* h, int32_t tile, int32_t component, int32_t wavelet,
                                                      int32_t levels) {
    return guarded_call(h, [&](CodecContext*) { return xform(h, tile, component, wavelet, levels); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_xform(CodecHandle* h, int32_t wavelet, int32_t levels) {
    return ov_j2k_set_output_j2k_xform_ex(h, -1, -1, wavelet, levels);
}

OV_J2K_API OvJ2kStatus ov_j2k_get_output_j2k_layer_psnr_estimate(CodecHandle* h, int32_t layer, float* psnr) {
    return guarded_call(h, [&](CodecContext*) { return psnr_estimate(h, layer, psnr); });
}

// ---- Coding options ----

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_wavelet_mct(CodecHandle* h, int32_t mode, int32_t levels,
                                                         int32_t collection_size) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        // A collection of no components cannot be transformed; a failed call changes nothing.
        if (mode < 0 || mode > 1 || levels < -1 || levels > int32_t(kMaxDecompositionLevels) || collection_size < -1 ||
            collection_size == 0)
            return OV_J2K_ERR_INVALID_ARGUMENT;
        ImageRecord* out = &h->output;
        out->mct_kind = OV_J2K_MCT_WAVELET;
        out->mct_levels = levels;
        out->mct_group = collection_size;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_color_xform_ex(CodecHandle* h, int32_t tile, int32_t on) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (!valid_key(tile)) return OV_J2K_ERR_INVALID_ARGUMENT;
        push_word(ctx, &h->output, STACK_COLOR_XFORM, tile, -1, on);
        // A JPEG input then keeps its stored YCbCr samples instead of converting them.
        h->input.keep_ycc = on == 0 ? 1 : 0;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_color_xform(CodecHandle* h, int32_t on) {
    return ov_j2k_set_output_j2k_color_xform_ex(h, -1, on);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_quantization_ex(CodecHandle* h, int32_t tile, int32_t component,
                                                             int32_t style) {
    return guarded_call(h, [&](CodecContext*) { return quantization(h, tile, component, style); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_channel_quantization(CodecHandle* h, int32_t component, int32_t style) {
    return ov_j2k_set_output_j2k_quantization_ex(h, -1, component, style);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_quant_options(CodecHandle* h, int32_t code) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        const uint32_t kind = uint32_t(code) & 0xF;
        if (kind < 2 || kind > 7) return OV_J2K_ERR_INVALID_ARGUMENT;
        return quantization(h, -1, -1, kind <= 5 ? OV_J2K_QUANT_EXPOUNDED : OV_J2K_QUANT_DERIVED);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_quantization_binwidth_scale_ex(CodecHandle* h, int32_t tile,
                                                                            int32_t component, float scale) {
    return guarded_call(h, [&](CodecContext*) { return binwidth_scale(h, tile, component, scale); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_quantization_binwidth_scale(CodecHandle* h, float scale) {
    return ov_j2k_set_output_j2k_quantization_binwidth_scale_ex(h, -1, -1, scale);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_coding_predictor_offset_ex(CodecHandle* h, int32_t tile, int32_t offset) {
    return guarded_call(h, [&](CodecContext*) { return predictor_offset(h, tile, offset); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_coding_predictor_offset(CodecHandle* h, int32_t offset) {
    return ov_j2k_set_output_j2k_coding_predictor_offset_ex(h, -1, offset);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_guard_bits_ex(CodecHandle* h, int32_t tile, int32_t component,
                                                           int32_t bits) {
    return guarded_call(h, [&](CodecContext*) { return guard_bits(h, tile, component, bits); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_guard_bits(CodecHandle* h, int32_t bits) {
    return ov_j2k_set_output_j2k_guard_bits_ex(h, -1, -1, bits);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_progression_order(CodecHandle* h, int32_t order) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (order < OV_J2K_PROGRESSION_DEFAULT || order > OV_J2K_PROGRESSION_CPRL) return OV_J2K_ERR_INVALID_ARGUMENT;
        h->output.progression = order;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_codeblock_size_ex(CodecHandle* h, int32_t tile, int32_t component,
                                                               int32_t height_exponent, int32_t width_exponent) {
    return guarded_call(h, [&](CodecContext*) {
        return codeblock_size(h, tile, component, height_exponent, width_exponent);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_codeblock_size(CodecHandle* h, int32_t height_exponent,
                                                            int32_t width_exponent) {
    return ov_j2k_set_output_j2k_codeblock_size_ex(h, -1, -1, height_exponent, width_exponent);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_precinct_size_ex(CodecHandle* h, int32_t tile, int32_t component,
                                                              uint32_t resolution, uint32_t ppy, uint32_t ppx) {
    return guarded_call(h, [&](CodecContext*) { return precinct_size(h, tile, component, resolution, ppy, ppx); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_channel_precinct_size(CodecHandle* h, int32_t component,
                                                                   uint32_t resolution, uint32_t ppy, uint32_t ppx) {
    return ov_j2k_set_output_j2k_precinct_size_ex(h, -1, component, resolution, ppy, ppx);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_error_resilience_ex(CodecHandle* h, int32_t tile, int32_t component,
                                                                 uint8_t sop, uint8_t eph, uint8_t segmentation_symbols) {
    return guarded_call(h, [&](CodecContext*) {
        return error_resilience(h, tile, component, sop, eph, segmentation_symbols);
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_error_resilience(CodecHandle* h, uint8_t sop, uint8_t eph,
                                                              uint8_t segmentation_symbols) {
    return ov_j2k_set_output_j2k_error_resilience_ex(h, -1, -1, sop, eph, segmentation_symbols);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_arithmetic_coding_option_ex(CodecHandle* h, int32_t tile,
                                                                         int32_t component, int32_t option,
                                                                         int32_t value) {
    return guarded_call(h, [&](CodecContext*) { return coding_option(h, tile, component, option, value); });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_arithmetic_coding_option(CodecHandle* h, int32_t option, int32_t value) {
    return ov_j2k_set_output_j2k_arithmetic_coding_option_ex(h, -1, -1, option, value);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_coding_style(CodecHandle* h, int32_t value) {
    return ov_j2k_set_output_j2k_arithmetic_coding_option_ex(h, -1, -1, OV_J2K_CODING_RESET, value);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_size(CodecHandle* h, uint64_t width, uint64_t height) {
    return guarded_call(h, [&](CodecContext*) {
        h->output.tile_width = width;
        h->output.tile_height = height;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_offset(CodecHandle* h, uint64_t x, uint64_t y) {
    return guarded_call(h, [&](CodecContext*) {
        h->output.tile_offset_x = x;
        h->output.tile_offset_y = y;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_image_offset(CodecHandle* h, uint64_t x, uint64_t y) {
    return guarded_call(h, [&](CodecContext*) {
        h->output.image_offset_x = x;
        h->output.image_offset_y = y;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_toc(CodecHandle* h) {
    return guarded_call(h, [&](CodecContext*) {
        h->output.tlm = 1;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_data_toc_ex(CodecHandle* h, int32_t tile, int32_t on) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (!valid_key(tile)) return OV_J2K_ERR_INVALID_ARGUMENT;
        push_word(ctx, &h->output, STACK_TILE_DATA_TOC, tile, -1, on & 0xFF);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_data_toc(CodecHandle* h) {
    return ov_j2k_set_output_j2k_tile_data_toc_ex(h, -1, 1);
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_tile_partition_depth(CodecHandle* h, int32_t depth) {
    return guarded_call(h, [&](CodecContext*) -> uint32_t {
        if (depth < OV_J2K_TILEPART_SINGLE || depth > 4) return OV_J2K_ERR_INVALID_ARGUMENT;
        h->output.tile_part_depth = depth;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_add_comment(CodecHandle* h, const unsigned char* data,
                                                         uint32_t registration, size_t length, int32_t tile) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (!data || length == 0 || length > kMaxCommentBytes || registration > OV_J2K_COMMENT_LATIN)
            return OV_J2K_ERR_INVALID_ARGUMENT;
        if (tile < -1 || tile > kMaxTileIndex) return OV_J2K_ERR_INVALID_ARGUMENT;
        // The placement is the tile whose header takes the comment, -1 the main header.
        ImageRecord* out = &h->output;
        internal_add_comment(ctx, &out->comment_count, &out->comments, data, registration, uint32_t(length), tile);
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_clear_comments(CodecHandle* h) {
    return guarded_call(h, [&](CodecContext* ctx) {
        internal_free_comments(ctx, &h->output.comment_count, &h->output.comments);
        h->output.comments_cleared = 1;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_component_registration(CodecHandle* h, uint32_t component, uint16_t xcrg,
                                                                    uint16_t ycrg) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        const uint32_t c = component & 0xFFFF;
        if (c >= h->input.channels) return OV_J2K_ERR_INVALID_ARGUMENT;
        ImageRecord* out = &h->output;
        if (!out->registration || c >= out->registration_count) {
            // One pair per input channel (a component index has 16 bits); pairs set before are kept.
            const uint64_t n = h->input.channels < 0x10000 ? h->input.channels : 0x10000;
            auto* pairs = tracked_new_array<uint16_t>(ctx, checked_mul(ctx, n, 2));
            if (out->registration) std::memcpy(pairs, out->registration, size_t(out->registration_count) * 2 * sizeof(uint16_t));
            tracked_release(ctx, out->registration);
            out->registration = pairs;
            out->registration_count = uint32_t(n);
        }
        out->registration[2 * c] = xcrg;
        out->registration[2 * c + 1] = ycrg;
        return 0;
    });
}

OV_J2K_API OvJ2kStatus ov_j2k_set_output_j2k_transform_weight(CodecHandle* h, int32_t tile, int32_t, uint32_t level,
                                                              int32_t orientation, float weight) {
    return guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        if (!valid_key(tile) || !finite(weight)) return OV_J2K_ERR_INVALID_ARGUMENT;
        auto* f = new_stack_frame<TransformWeightRecord>(ctx, tile, -1);
        f->level = level;
        f->orientation = uint32_t(orientation);
        f->weight = weight;
        push_generic_stack(&h->output.stacks[STACK_TRANSFORM_WEIGHTS], &f->header);
        return 0;
    });
}

}  // extern "C"
