// The decode half of a tile's work after its packets are read: output set-up,
// code-block decoding, inverse wavelet and the transfer into the output planes.
#include <algorithm>
#include <cstring>

#include "cbdecode_threads.h"
#include "matrix.h"
#include "my_utils.h"
#include "params.h"
#include "pipeline_entries.h"
#include "tile_driver.h"
#include "tile_stream.h"
#include "tile_window.h"
#include "tile_decode.h"
#include "tile_output.h"
#include "wavelet_mct.h"
#include "xform.h"

// Drops the r finest levels from component tc's view of the tile.
void reduce_component(TileComponent* tc, uint32_t r) {
    tc->XRsiz <<= r;
    tc->YRsiz <<= r;
    if (!tc->subbands) return;
    if (tc->levels >= r) {
        tc->levels = static_cast<uint8_t>(tc->levels - r);
        tc->subbands += 3 * r;  // the record before the first subband of level r + 1
        for (Subband* b = tc->subbands->next; b; b = b->next) {
            b->row_step >>= r;
            b->row_offset >>= r;
            if (b->col_step != 1) {
                b->col_step >>= r;
                b->col_offset >>= r;
            }
        }
    } else {
        tc->levels = 0;
        tc->subbands = nullptr;
    }
}

// Reversible samples are held in 16 bits when no valid codestream can take them past that:
// every value met in the inverse 5/3 transform is one the forward transform met, and those stay
// within about 8.2 times the input range at any level count. Ten bits of input (the colour
// transform's differences count one more) keep them under 2^13, which leaves room for the
// approximations of a partial decode. Half the memory and memory traffic of 32 bits.
bool fits_16bit_storage(const CodingParams* p, const TileComponent* tc) {
    if (tc->wavelet != OV_J2K_WAVELET_5_3) return false;
    // The transform across components reads 32-bit samples whose range the output depth (CBD)
    // does not bound.
    if (p->mct_kind == OV_J2K_MCT_WAVELET) return false;
    if (tc->coded_depth & 0x80) return false;  // signed samples have no 16-bit output path
    const uint32_t bits = (tc->coded_depth & 0x7Fu) + (colour_transform_active(p) ? 1u : 0u);
    return bits >= 1 && bits <= 10;
}

// A zeroed h x w matrix of elem-byte samples for component c: the spare one a finished tile left
// when its blocks are large enough, else a new one.
static void** take_matrix(CodecContext* ctx, CodingParams* p, uint32_t c, uint64_t h, uint64_t w, size_t elem) {
    DecodeOutput* out = p->decode_output;
    void*** spare = (out && out->spares && c < out->count) ? &out->spares[c] : nullptr;
    const size_t row_bytes = checked_mul(ctx, w, elem);
    const size_t bytes = checked_mul(ctx, row_bytes, h);
    if (spare && *spare && h <= tracked_block_size(*spare) / sizeof(void*) &&
        bytes <= tracked_block_size((*spare)[0])) {
        void** rows = *spare;
        *spare = nullptr;
        unsigned char* data = static_cast<unsigned char*>(rows[0]);
        for (uint64_t i = 0; i < h; ++i) rows[i] = data + i * row_bytes;
        std::memset(data, 0, bytes);
        return rows;
    }
    // The layout of Alloc2DInternal (a row array, then one data block), with the data block taken
    // zeroed from the system: fresh pages are zero already and need no clearing pass.
    void** rows = static_cast<void**>(SafeMallocInternal(ctx, checked_mul(ctx, h, sizeof(void*))));
    unsigned char* data = static_cast<unsigned char*>(SafeCallocUntouchedInternal(ctx, bytes));
    for (uint64_t i = 0; i < h; ++i) rows[i] = data + i * row_bytes;
    return rows;
}

void allocate_samples(CodecContext* ctx, CodingParams* p, TileComponent* tc) {
    ComponentBounds b = tile_component_bounds(p, tc);
    tc->width = b.x1 - b.x0;
    tc->height = b.y1 - b.y0;
    if (tc->width == 0 || tc->height == 0 || tc->samples) return;
    tc->storage16 = fits_16bit_storage(p, tc) ? 1 : 0;
    const uint32_t c = static_cast<uint32_t>(tc - p->components);
    if (tc->wavelet == OV_J2K_WAVELET_9_7) {
        size_t elem = p->fixed_point ? sizeof(int16_t) : sizeof(float);
        tc->samples = take_matrix(ctx, p, c, tc->height, tc->width, elem);
    } else if (tc->storage16) {
        tc->samples = take_matrix(ctx, p, c, tc->height, (tc->width + 3) & ~uint64_t(3), sizeof(int16_t));
    } else {
        tc->samples = take_matrix(ctx, p, c, tc->height, (tc->width + 1) & ~uint64_t(1), sizeof(int32_t));
    }
}

// The tile's matrices become the spares of the next tile instead of going back to the system.
static void keep_matrices(CodecContext* ctx, CodingParams* p, DecodeOutput* out) {
    if (!out->spares) return;
    for (uint32_t c = 0; c < p->component_count && c < out->count; ++c) {
        TileComponent* tc = &p->components[c];
        if (!tc->samples) continue;
        if (out->spares[c]) Free2D(ctx, out->spares[c]);
        out->spares[c] = tc->samples;
        tc->samples = nullptr;
    }
}


namespace {

// Saved subband links, restored once the tile is written.
struct SubbandLinks {
    CodecContext* ctx;
    CodingParams* p;
    Subband** saved = nullptr;
    ~SubbandLinks() {
        if (!saved) return;
        for (uint32_t c = 0; c < p->component_count; ++c) p->components[c].subbands = saved[c];
        TryFreeInternal(ctx, saved);
    }
};

// Planes go straight into the caller's buffer only when they are the output as it will be
// laid out: the output components (the range, or all) one after the other, with nothing
// upsampled later (a range, or one grid for all), and all of them fitting. Otherwise every
// plane is private and the raw retrieval lays the output out in the caller's buffer, so a
// buffer that is too small is never written.
void settle_caller_planes(const CodingParams* p, DecodeOutput* out, bool common, uint64_t gx, uint64_t gy,
                          uint32_t r, uint32_t first, uint32_t end) {
    out->caller_checked = 1;
    out->caller_fits = 0;
    if (!out->caller_buffer || first >= end) return;
    // At a coarser component resolution the output is a list of components, not a range.
    if (p->mct_kind == OV_J2K_MCT_WAVELET && mct_stop_level(p) > 0) return;
    const TileComponent& f = p->components[first];
    uint64_t total = 0;
    for (uint32_t c = first; c < end; ++c) {
        const TileComponent& tc = p->components[c];
        const uint32_t prec = tc.coded_depth & 0x7F;
        if (prec > 16) return;
        if (p->component_first < 0 && !common && (tc.XRsiz != f.XRsiz || tc.YRsiz != f.YRsiz)) return;
        const uint64_t xr = common ? gx : tc.XRsiz << r, yr = common ? gy : tc.YRsiz << r;
        const OutputPlane g = output_plane_layout(p, xr, yr, prec > 8 ? 2 : 1);
        size_t samples, bytes;
        if (mul_overflows(g.width, g.height, &samples) || mul_overflows(samples, g.bytes, &bytes)) return;
        if (total > out->caller_capacity || bytes > out->caller_capacity - total) return;
        total += bytes;
    }
    out->caller_fits = 1;
}

}  // namespace

uint32_t output_reduction(const CodingParams* p) {
    if (p->full_size) return 0;
    uint64_t r = p->resolution_level > 0 ? p->resolution_level - 1 : 0;
    if ((p->progression == OV_J2K_PROGRESSION_RLCP || p->progression == OV_J2K_PROGRESSION_RPCL) &&
        p->progression_level != 1) {
        uint64_t m = std::max(p->progression_level, p->resolution_level);
        r = m > 0 ? m - 1 : 0;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(r, kMaxDecompositionLevels));
}

void prepare_output_planes(CodecContext* ctx, CodingParams* p) {
    DecodeOutput* out = p->decode_output;
    if (!out) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    if (!out->planes) {
        // Sized at the first tile, once the main header has given the component count.
        out->count = p->component_count;
        out->planes = tracked_new_array<OutputPlane>(ctx, out->count);
        out->blocks = tracked_new_array<void*>(ctx, out->count);
        out->in_caller = tracked_new_array<uint8_t>(ctx, out->count);
        out->spares = tracked_new_array<void**>(ctx, out->count);
    }
    // The components are not reduced yet: the planes take their factors times 2^r.
    const uint32_t r = output_reduction(p);
    const uint32_t n = p->component_count;
    uint64_t gx = 0, gy = 0;
    const bool common = colour_transform_common_grid(p, &gx, &gy);
    gx <<= r;
    gy <<= r;
    uint32_t first = 0, end = std::min(n, out->count);
    if (p->component_first >= 0) {
        first = std::min<uint32_t>(uint32_t(p->component_first), end);
        end = std::clamp<uint32_t>(uint32_t(std::max(p->component_end, 0)), first, end);
    }
    if (!out->caller_checked) settle_caller_planes(p, out, common, gx, gy, r, first, end);
    for (uint32_t c = 0; c < n && c < out->count; ++c) {
        TileComponent* tc = &p->components[c];
        uint32_t prec = tc->coded_depth & 0x7F;
        if (prec <= 16) {
            uint64_t xr = common ? gx : tc->XRsiz << r, yr = common ? gy : tc->YRsiz << r;
            ensure_output_plane(ctx, p, out, c, xr, yr, prec > 8 ? 2 : 1, out->caller_fits && c >= first && c < end);
        }
    }
}

int tile_decode_after_packets(CodecContext* ctx, CodingParams* p, ByteStream*, uint16_t*, bool window) {
    if (p->parse_mode == OV_J2K_PARSE_TRANSCODE) {
        // The rewrite reduces the component records as the output set-up does.
        const auto reformat = pipeline_entries().reformat_data;
        if (!reformat) ErrorExit(ctx, OV_J2K_ERR_NOT_IN_BUILD);
        reformat(ctx, p);
        return 1;
    }
    const bool mct = p->mct_kind == OV_J2K_MCT_WAVELET;
    // Refused before any code-block is decoded.
    if (mct) check_multi_comp_xform(ctx, p);
    prepare_output_planes(ctx, p);
    DecodeOutput* out = p->decode_output;

    const uint32_t r = output_reduction(p);
    const uint32_t n = p->component_count;
    SubbandLinks links{ctx, p};
    links.saved = tracked_new_array<Subband*>(ctx, n);
    for (uint32_t c = 0; c < n; ++c) {
        links.saved[c] = p->components[c].subbands;
        if (r) reduce_component(&p->components[c], r);
    }
    if (window) {
        decode_tile_window(ctx, p, out);
        return 1;
    }
    if (!mct && tile_stream_wanted(p)) {
        decode_tile_streamed(ctx, p, out);
        return 1;
    }
    for (uint32_t c = 0; c < n && c < out->count; ++c) allocate_samples(ctx, p, &p->components[c]);

    decode_codeblocks(ctx, p);
    check_abort(ctx);
    transform_synthesis(ctx, p);
    check_abort(ctx);
    if (mct) inverse_multi_comp_xform(ctx, p);
    if (!(p->decoder_flags & kDecoderFlagNoOutput)) write_image_tile(ctx, p, out->planes, out->count);
    keep_matrices(ctx, p, out);
    return 1;
}
