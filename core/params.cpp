#include "params.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "matrix.h"
#include "my_utils.h"

namespace {

uint32_t default_levels(uint64_t a, uint64_t b, int32_t low_cut, uint32_t low_value) {
    const uint64_t m = a < b ? a : b;
    const double L = std::floor(std::log2(double(m))) - 4.0;
    if (L < double(low_cut)) return low_value;
    if (L > double(kMaxDecompositionLevels)) return kMaxDecompositionLevels;
    return uint32_t(L);
}

const OptionFrame* select_option(const StackFrame* sentinel, int32_t tile, int32_t component) {
    return reinterpret_cast<const OptionFrame*>(select_stack_frame(sentinel->next, tile, component));
}

// A scalar option: the frame's first word when one applies, else the default.
int32_t option_word(const ImageRecord* out, OptionStackIndex s, int32_t tile, int32_t comp, int32_t def) {
    const OptionFrame* f = select_option(&out->stacks[s], tile, comp);
    return f ? f->payload.words[0] : def;
}

// Makes `p` a zeroed tracked array of at least n entries. A block kept from an
// earlier call (fewer layers, components or collections then) is grown so
// later stages never write past it; entries already there are kept.
template <class T>
void ensure_array(CodecContext* ctx, T*& p, size_t n) {
    const size_t bytes = checked_mul(ctx, n, sizeof(T));
    if (p && tracked_block_size(p) >= bytes) return;
    const size_t old = p ? size_t(tracked_block_size(p)) : 0;
    T* grown = static_cast<T*>(SafeCallocInternal(ctx, bytes));
    if (p) {
        std::memcpy(grown, p, old);
        SafeFreeInternal(ctx, p);
    }
    p = grown;
}

// Byte options whose reset value 0xFF means "not set".
inline uint8_t flag_default(uint8_t v) { return v == 0xFF ? 0 : (v != 0); }

void release_component_owned(CodecContext* ctx, TileComponent* tc) {
    if (tc->pp_owned) {
        tracked_release(ctx, tc->PPx);
        tracked_release(ctx, tc->PPy);
    }
    tc->PPx = tc->PPy = nullptr;
    tc->pp_owned = 0;
    // The row-pointer array only: the planes themselves move to the decoded image.
    tracked_release(ctx, tc->output_rows);
}

}  // namespace

uint32_t determine_xform_levels(uint64_t a, uint64_t b) { return default_levels(a, b, 4, 3); }
uint32_t determine_mct_xform_levels(uint64_t a, uint64_t b) { return default_levels(a, b, 2, 1); }

void params_init_marker_stacks(CodingParams* cp) {
    stack_sentinel_init(&cp->coding_style_stack);
    stack_sentinel_init(&cp->packed_header_stack);
    stack_sentinel_init(&cp->plt_stack);
    stack_sentinel_init(&cp->quant_stack);
    stack_sentinel_init(&cp->roi_stack);
}

void params_init(CodecContext* ctx, CodingParams* cp, int32_t T, uint32_t component_count, uint64_t image_height,
                 uint64_t image_width, const uint8_t* depths, const ImageRecord* decoded, ImageRecord* out,
                 uint8_t component_transform, uint8_t progression, uint16_t fixed_point, float binwidth_scale) {
    if (image_height == 0 || image_width == 0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    if (component_count == 0 || component_count > UINT16_MAX) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    cp->image_height = image_height;
    cp->image_width = image_width;
    cp->nominal_tile_height = out->tile_height ? out->tile_height : image_height;
    cp->nominal_tile_width = out->tile_width ? out->tile_width : image_width;

    cp->component_transform = component_transform;
    if (const OptionFrame* f = select_option(&out->stacks[STACK_COLOR_XFORM], T, -1))
        cp->component_transform = uint8_t(f->payload.words[0] != 0);

    cp->tilepart_depth = uint32_t(out->tile_part_depth < 0 ? 0 : out->tile_part_depth);

    cp->mct_kind = uint8_t(out->mct_kind);
    if (cp->mct_kind == OV_J2K_MCT_WAVELET) {
        // A collection of 0 components would divide by zero below.
        if (out->mct_group == 0 || out->mct_group < -1) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
        const uint32_t size = out->mct_group == -1 ? component_count : uint32_t(out->mct_group);
        cp->mct_group_size = size;
        cp->mct_group_count = int32_t(std::ceil(float(component_count) / float(size)));
        ensure_array(ctx, cp->mct_levels, size_t(cp->mct_group_count));
        for (int32_t g = 0; g < cp->mct_group_count; ++g) {
            cp->mct_levels[g] = out->mct_levels == -1 ? uint8_t(determine_mct_xform_levels(size, size))
                                                      : uint8_t(out->mct_levels);
        }
        const uint32_t rest = component_count % size;
        if (out->mct_levels == -1 && rest > 0)
            cp->mct_levels[cp->mct_group_count - 1] = uint8_t(determine_mct_xform_levels(rest, rest));
    }

    cp->progression = progression;
    cp->tlm = flag_default(out->tlm);
    cp->plt = uint32_t(option_word(out, STACK_TILE_DATA_TOC, T, -1, flag_default(out->plt)) & 0xFF) != 0;
    cp->sop = flag_default(out->sop);
    cp->eph = flag_default(out->eph);
    if (const OptionFrame* f = select_option(&out->stacks[STACK_ERROR_RESILIENCE], T, -1)) {
        cp->sop = f->payload.bytes[0] != 0;
        cp->eph = f->payload.bytes[1] != 0;
    }
    cp->predictor_offset = uint32_t(option_word(out, STACK_PREDICTOR_OFFSET, T, -1, out->predictor_default));

    cp->image_offset_y = out->image_offset_y;
    cp->image_offset_x = out->image_offset_x;
    cp->tile_offset_y = out->tile_offset_y;
    cp->tile_offset_x = out->tile_offset_x;
    cp->tile_height = cp->nominal_tile_height;
    cp->tile_width = cp->nominal_tile_width;
    const uint64_t across = image_width > cp->tile_offset_x ? ceil_div(image_width - cp->tile_offset_x, cp->nominal_tile_width) : 0;
    const uint64_t down = image_height > cp->tile_offset_y ? ceil_div(image_height - cp->tile_offset_y, cp->nominal_tile_height) : 0;
    if (across > INT32_MAX || down > INT32_MAX || (down && across > uint64_t(INT32_MAX) / down))
        ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    cp->tiles_across = int32_t(across);
    cp->tiles_down = int32_t(down);
    cp->tile_count = int32_t(across * down);
    cp->component_count = uint16_t(component_count);

    cp->layer_count = uint16_t(out->layers < 1 ? 1 : out->layers > UINT16_MAX ? UINT16_MAX : out->layers);

    // Estimates live in the output record, where the getters find them.
    ensure_array(ctx, out->psnr_estimates, cp->layer_count);
    ensure_array(ctx, out->mse_estimates, checked_mul(ctx, component_count, cp->layer_count));
    // The layout the estimates of this encode take, for the getter.
    out->estimate_layers = cp->layer_count;
    out->estimate_components = component_count;
    cp->psnr_estimates = out->psnr_estimates;
    cp->mse_estimates = out->mse_estimates;

    cp->fixed_point = fixed_point;
    for (uint32_t c = 0; c < component_count; ++c) {
        const uint8_t depth = depths ? depths[c] : decoded->channel_info[c].precision;
        if ((depth & 0x7F) >= 13) cp->fixed_point = 0;
    }
    // The transform across components works on 32-bit samples only, as the decoder does.
    if (cp->mct_kind == OV_J2K_MCT_WAVELET) cp->fixed_point = 0;

    const uint32_t def_levels = out->levels == -1 ? determine_xform_levels(cp->nominal_tile_height, cp->nominal_tile_width)
                                                  : uint32_t(out->levels);

    ensure_array(ctx, cp->components, component_count);
    for (uint32_t c = 0; c < component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        const int32_t ci = int32_t(c);
        tc->reset = uint8_t(option_word(out, STACK_CODING_1, T, ci, out->coding_reset) != 0);
        tc->termall = uint8_t(option_word(out, STACK_CODING_2, T, ci, out->coding_termall) != 0);
        tc->predictable_termination = uint8_t(option_word(out, STACK_CODING_3, T, ci, out->coding_predictable) != 0);
        tc->vertically_causal = uint8_t(option_word(out, STACK_CODING_4, T, ci, out->coding_causal) != 0);
        tc->bypass = uint8_t(option_word(out, STACK_BYPASS, T, ci, 0) != 0);
        tc->segmentation_symbols = flag_default(out->seg_symbols);
        if (const OptionFrame* f = select_option(&out->stacks[STACK_ERROR_RESILIENCE], T, ci))
            tc->segmentation_symbols = f->payload.bytes[2] != 0;

        tc->storage16 = 0;
        tc->base_distortion = 0;
        const ImageChannel* ch = decoded && decoded->channel_info && c < decoded->channel_capacity ? &decoded->channel_info[c] : nullptr;
        tc->depth = tc->coded_depth = depths ? depths[c] : (ch ? ch->precision : 0);
        tc->XRsiz = ch && ch->x_subsampling ? ch->x_subsampling : 1;
        tc->YRsiz = ch && ch->y_subsampling ? ch->y_subsampling : 1;

        uint32_t wavelet = uint32_t(out->wavelet);
        uint32_t levels = def_levels;
        uint32_t style = uint32_t(out->quant_style);
        if (const OptionFrame* f = select_option(&out->stacks[STACK_QUANT], T, ci)) {
            style = uint32_t(f->payload.words[0]);
            wavelet = style == OV_J2K_QUANT_NONE ? OV_J2K_WAVELET_5_3 : OV_J2K_WAVELET_9_7;
        }
        if (const OptionFrame* f = select_option(&out->stacks[STACK_WAVELET], T, ci)) {
            wavelet = uint32_t(f->payload.words[0]);
            // Reversible coding has no quantiser; irreversible always has one.
            if (wavelet == OV_J2K_WAVELET_5_3) style = OV_J2K_QUANT_NONE;
            else if (style == OV_J2K_QUANT_NONE) style = OV_J2K_QUANT_EXPOUNDED;
            levels = f->payload.words[1] == -1 ? determine_xform_levels(cp->nominal_tile_height, cp->nominal_tile_width)
                                               : uint32_t(f->payload.words[1]);
        }
        tc->wavelet = uint8_t(wavelet);
        tc->levels = uint8_t(levels > kMaxDecompositionLevels ? kMaxDecompositionLevels : levels);
        tc->quant_style = style;

        tc->binwidth_scale = binwidth_scale;
        if (const OptionFrame* f = select_option(&out->stacks[STACK_BINWIDTH], T, ci)) tc->binwidth_scale = f->payload.f;
        tc->guard_bits = uint8_t(option_word(out, STACK_GUARD_BITS, T, ci, out->guard_bits));
        tc->xcb = out->cb_width_exp;
        tc->ycb = out->cb_height_exp;
        if (const OptionFrame* f = select_option(&out->stacks[STACK_CODEBLOCK_SIZE], T, ci)) {
            tc->xcb = uint8_t(f->payload.words[0]);
            tc->ycb = uint8_t(f->payload.words[1]);
        }
    }

    if (cp->roi_mask) {
        Free2D(ctx, cp->roi_mask);
        cp->roi_mask = nullptr;
    }
    cp->layer_targets = out->layer_targets;
    cp->layer_slopes = out->layer_slopes;
    cp->slopes_found = out->slopes_found;
    cp->transform_weights = &out->stacks[STACK_TRANSFORM_WEIGHTS];
    cp->quant_marker_bits = uint32_t(out->quant_style);

    for (uint32_t c = 0; c < component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        // The pairs were sized by the input's channels, which may be fewer than the components.
        const bool reg = out->registration && c < out->registration_count;
        tc->Xcrg = reg ? out->registration[2 * c] : 0;
        tc->Ycrg = reg ? out->registration[2 * c + 1] : 0;
    }

    if (T == -1) {
        params_init_marker_stacks(cp);
        cp->main_poc_head = cp->main_poc_tail = nullptr;
        cp->tile_poc_head = cp->tile_poc_tail = nullptr;
        cp->poc_cursor = nullptr;
        cp->decoder_frames = nullptr;
    }
    // The precinct sizes of the tile (assign_precincts) are set by the encoder.
}

void params_cleanup(CodecContext* ctx, CodingParams* cp) {
    if (cp->components) {
        // Whatever the partition still holds goes first, so nothing is orphaned.
        cleanup_code_blocks(ctx, cp);
        for (uint32_t c = 0; c < cp->component_count; ++c) {
            TileComponent* tc = &cp->components[c];
            if (tc->samples) {
                Free2D(ctx, tc->samples);
                tc->samples = nullptr;
            }
            if (tc->subbands) {
                for (Subband* sb = tc->subbands->next; sb; sb = sb->next) {
                    tracked_release(ctx, sb->codeblocks);
                    sb->cb_count = 0;
                }
                tracked_release(ctx, tc->subbands);
            }
        }
    }
    if (cp->roi_mask) {
        Free2D(ctx, cp->roi_mask);
        cp->roi_mask = nullptr;
    }
}

void delete_xform_matrix(CodecContext* ctx, CodingParams* cp) {
    if (!cp->components) return;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        if (tc->samples) {
            Free2D(ctx, tc->samples);
            tc->samples = nullptr;
        }
    }
}

void params_destroy(CodecContext* ctx, CodingParams* cp) {
    params_cleanup(ctx, cp);
    if (cp->components) {
        for (uint32_t c = 0; c < cp->component_count; ++c) release_component_owned(ctx, &cp->components[c]);
        tracked_release(ctx, cp->components);
    }
    // Marker frames are the parser's to release (the rewrite's two records share some).
    tracked_release(ctx, cp->mct_levels);
    tracked_release(ctx, cp->mct_decode_marks);
    tracked_release(ctx, cp->mct_decoded);
    cp->mct_decoded_count = 0;
    tracked_release(ctx, cp->located);
    cp->located_count = 0;
    tracked_release(ctx, cp->tiles);
    tracked_release(ctx, cp->tile_parts);
    cp->tile_part_capacity = 0;
    tracked_release(ctx, cp->component_skip);
    tracked_release(ctx, cp->component_map);
    tracked_release(ctx, cp->offsets);
    cp->offsets_count = 0;
    // PSNR and MSE estimates, layer targets, slopes, comments and weights
    // belong to the image records.
    cp->psnr_estimates = nullptr;
    cp->mse_estimates = nullptr;
}
