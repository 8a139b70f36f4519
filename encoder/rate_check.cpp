/*
 * Rebuilds the current tile twice and measures the difference, so that a layer's quality can be
 * judged on decoded samples. Setup copies each component's coefficients, runs them through
 * synthesis and output writing, and keeps the result as the reference with its value range. Each
 * later query clears the same working matrices, decodes the code-blocks' passes up to one layer
 * into them, and sends them down the same output path for a squared error per component. The setup
 * must therefore succeed before a query gives a result, and queries on one check share their
 * matrices, so they cannot overlap.
 */
#include "rate_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cbmcoder_dec.h"
#include "matrix.h"
#include "params.h"
#include "tile_output.h"
#include "tile_setup.h"
#include "wavelet_mct.h"
#include "xform.h"

namespace {

// Fixed-point 9/7 samples and reversible ones in 16-bit storage take two bytes.
size_t element_bytes(const CodingParams* cp, const TileComponent& tc) {
    // storage16 has no say for a 9/7 component: with fixed_point off it takes four bytes per
    // sample even if storage16 is set.
    return (tc.wavelet == OV_J2K_WAVELET_9_7 ? cp->fixed_point != 0 : tc.storage16 != 0) ? 2 : 4;
}

// A matrix like the component's: same rows, same pitch.
void** matrix_like(CodecContext* ctx, const CodingParams* cp, const TileComponent& tc) {
    const size_t elem = element_bytes(cp, tc);
    // The pitch counts elements, not bytes. A single row has no second pointer to measure from, so
    // its width is rounded up to a multiple of four: 5 becomes 8.
    size_t pitch = size_t((tc.width + 3) / 4 * 4);
    if (tc.height >= 2)
        pitch = size_t(static_cast<const uint8_t*>(tc.samples[1]) - static_cast<const uint8_t*>(tc.samples[0])) / elem;
    return Alloc2DInternal(ctx, size_t(tc.height), pitch, elem, 1);
}

// m[0] is read from the row table, so the sample block has to go before the table itself.
void release_matrix(CodecContext* ctx, void** m) noexcept {
    if (!m) return;
    TryFreeInternal(ctx, m[0]);
    TryFreeInternal(ctx, m);
}

// Bit 0x80 marks signed samples and must be masked off, or each signed component would count as
// deeper than 8: 0x88 gives one byte, 0x8C gives two.
uint32_t sample_bytes(const TileComponent& tc) { return (tc.coded_depth & 0x7F) > 8 ? 2 : 1; }

// The output plane of component c over the tile-component's own extent.
OutputPlane plane_of(const CodingParams* cp, const TileComponent& tc, uint8_t** rows) {
    const ComponentBounds b = tile_component_bounds(cp, &tc);
    OutputPlane p{};
    p.rows = rows;
    p.x0 = b.x0;
    p.y0 = b.y0;
    p.width = b.x1 - b.x0;
    p.height = b.y1 - b.y0;
    p.xr = tc.XRsiz;
    p.yr = tc.YRsiz;
    p.bytes = sample_bytes(tc);
    return p;
}

// The coding parameters as the decoder's stages read them for this tile, over
// the check's own components: the component transform as coded, nothing else
// changing the output.
CodingParams decoder_view(const DecodedTileCheck& k) {
    // A shallow copy: pointers not replaced below still belong to the encoder's parameters, so the
    // view must not be destroyed as an owner. Pointing components at the check's copies keeps the
    // stages from writing over the encoder's samples.
    CodingParams v = *k.cp;
    v.components = k.work;
    v.jp2 = nullptr;
    v.ycc_flag = 0;
    v.color_override = 2;
    v.component_first = -1;
    v.component_skip = nullptr;
    v.error_handling = OV_J2K_ERRORS_STRICT;
    // Every component back through the transform along the components.
    v.mct_level = uint32_t(-1);
    v.mct_full_size = 0;
    v.mct_decode_marks = nullptr;
    return v;
}

// Synthesis of the check's components and their output samples into `rows`.
void to_output(DecodedTileCheck* k, uint8_t*** rows) {
    // The synthesis works in place on the matrices of k->work, so their coefficients are gone
    // afterwards and must be refilled before the next call.
    CodingParams v = decoder_view(*k);
    transform_synthesis(k->ctx, &v);
    if (v.mct_kind == OV_J2K_MCT_WAVELET) inverse_multi_comp_xform(k->ctx, &v);
    CodecContext* ctx = k->ctx;
    TrackedPtr<OutputPlane> planes(ctx, tracked_new_array<OutputPlane>(ctx, k->count));
    for (uint32_t c = 0; c < k->count; ++c) planes[c] = plane_of(k->cp, k->work[c], rows[c]);
    write_image_tile(ctx, &v, planes.get(), k->count);
}

// Every code-block of component c with the passes of layers 0 to L, decoded
// into the check's matrix of that component.
void decode_component(DecodedTileCheck* k, uint32_t c, uint32_t L) {
    CodecContext* ctx = k->ctx;
    TileComponent* tc = &k->work[c];
    CodingParams v = decoder_view(*k);
    v.layer_count = uint16_t(L + 1);
    TrackedPtr<LayerContribution> layers(ctx, tracked_new_array<LayerContribution>(ctx, L + 1));
    for (Subband* b = k->cp->components[c].subbands->next; b; b = b->next) {
        // The step as a decoder reads it from the band's exponent and mantissa: the
        // encoder's fixed-point form differs in scale.
        Subband band = *b;
        // Just the local copy of the band takes the new step; the encoder's band keeps its own,
        // and for other wavelets the copied step stands.
        if (tc->wavelet == OV_J2K_WAVELET_9_7)
            band.step = dequantisation_step(&v, *tc, b->orientation, int32_t(b->exponent), b->mantissa);
        for (uint32_t i = 0; b->codeblocks && i < b->cb_count; ++i) {
            const CodeBlock& cb = b->codeblocks[i];
            // A block skipped here or below leaves its area at the zeros written by clear_matrix,
            // which is what a block without passes decodes to.
            if (!cb.layers || !cb.data) continue;
            uint64_t at = 0, passes = 0;
            for (uint32_t l = 0; l <= L; ++l) {
                layers[l] = cb.layers[l];
                // The layers' bytes lie back to back in cb.data, so each start is the sum of the
                // lengths before it: lengths 10, 0 and 5 give offsets 0, 10 and 10, and `at` ends
                // at 15.
                layers[l].data = cb.data + at;
                layers[l].truncated = 0;
                at += cb.layers[l].bytes;
                passes += cb.layers[l].passes;
            }
            // The layers together may use exactly byte_count bytes; one more would read beyond the
            // block's data.
            if (!passes || at > cb.byte_count) continue;
            // The temporary block borrows the shared `layers` array, which the next code-block
            // refills, so it must not outlive this iteration.
            CodeBlock d{};
            d.height = cb.height;
            d.width = cb.width;
            d.y0 = cb.y0;
            d.x0 = cb.x0;
            d.Mb = cb.Mb;
            d.zero_bitplanes = cb.zero_bitplanes;
            d.layers = layers.get();
            d.layer_entries = L + 1;
            // Segments ended on every pass: the records carry their lengths.
            if (tc->termall) {
                d.passes = cb.passes;
                d.pass_count = cb.pass_count;
            }
            CodeBlockDecodeJob job{};
            job.context = ctx;
            job.params = &v;
            job.component = tc;
            job.band = &band;
            job.codeblock = &d;
            job.component_index = c;
            job.sample_bytes = codeblock_sample_bytes(ctx, d.height, d.width);
            job.state_bytes = codeblock_state_bytes(ctx, d.height, d.width);
            decode_one_codeblock(&job);
        }
    }
}

void clear_matrix(const CodingParams* cp, const TileComponent& tc) {
    const size_t bytes = size_t(tc.width) * element_bytes(cp, tc);
    for (uint64_t r = 0; r < tc.height; ++r) std::memset(tc.samples[r], 0, bytes);
}

int32_t sample_at(const uint8_t* row, uint64_t x, uint32_t bytes, bool sgn) {
    // The casts through int8_t and int16_t extend the sign: the byte 0xFF reads as -1 when signed
    // and as 255 when not.
    if (bytes == 1) return sgn ? int32_t(int8_t(row[x])) : int32_t(row[x]);
    uint16_t u;
    std::memcpy(&u, row + 2 * x, 2);
    return sgn ? int32_t(int16_t(u)) : int32_t(u);
}

}  // namespace

// Also runs on a half-built check. Of the component copies just the sample matrices are released,
// since their other pointers are shared with the encoder's components.
DecodedTileCheck::~DecodedTileCheck() {
    for (uint32_t c = 0; c < count; ++c) {
        if (work) release_matrix(ctx, work[c].samples);
        if (original) release_matrix(ctx, reinterpret_cast<void**>(original[c]));
        if (decoded) release_matrix(ctx, reinterpret_cast<void**>(decoded[c]));
    }
    if (work) TryFreeInternal(ctx, work);
    if (range) TryFreeInternal(ctx, range);
    if (original) TryFreeInternal(ctx, original);
    if (decoded) TryFreeInternal(ctx, decoded);
}

void decoded_tile_check_init(CodecContext* ctx, CodingParams* cp, DecodedTileCheck* k) {
    k->ctx = ctx;
    k->cp = cp;
    k->usable = false;
    const uint32_t K = cp->component_count;
    if (!K) return;
    for (uint32_t c = 0; c < K; ++c) {
        const TileComponent& tc = cp->components[c];
        if (!tc.samples || !tc.width || !tc.height || !tc.subbands) return;
        // The colour transform takes its three components on one grid.
        if (cp->component_transform && c < 3 && (tc.XRsiz != cp->components[0].XRsiz || tc.YRsiz != cp->components[0].YRsiz))
            return;
    }
    try {
        k->work = tracked_new_array<TileComponent>(ctx, K);
        k->original = tracked_new_array<uint8_t**>(ctx, K);
        k->range = tracked_new_array<int32_t>(ctx, K);
        k->decoded = tracked_new_array<uint8_t**>(ctx, K);
        // Set once all four arrays exist, because the destructor indexes them up to count; if an
        // allocation above throws, its loop does not run.
        k->count = K;
        for (uint32_t c = 0; c < K; ++c) {
            const TileComponent& tc = cp->components[c];
            k->work[c] = tc;
            // The struct copy still points at the encoder's samples. Without this reset, a failed
            // allocation on the next line would make the destructor free the encoder's matrix.
            k->work[c].samples = nullptr;
            k->work[c].samples = matrix_like(ctx, cp, tc);
            const size_t bytes = size_t(tc.width) * element_bytes(cp, tc);
            for (uint64_t r = 0; r < tc.height; ++r) std::memcpy(k->work[c].samples[r], tc.samples[r], bytes);
            const uint32_t sb = sample_bytes(tc);
            k->original[c] = reinterpret_cast<uint8_t**>(Alloc2DInternal(ctx, size_t(tc.height), size_t(tc.width), sb, 1));
            k->decoded[c] = reinterpret_cast<uint8_t**>(Alloc2DInternal(ctx, size_t(tc.height), size_t(tc.width), sb, 1));
        }
        to_output(k, k->original);
        for (uint32_t c = 0; c < K; ++c) {
            const TileComponent& tc = cp->components[c];
            const uint32_t bytes = sample_bytes(tc);
            const bool sgn = (tc.coded_depth & 0x80) != 0;
            int32_t lo = INT32_MAX, hi = INT32_MIN;
            for (uint64_t r = 0; r < tc.height; ++r)
                for (uint64_t x = 0; x < tc.width; ++x) {
                    const int32_t v = sample_at(k->original[c][r], x, bytes, sgn);
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            // Width and height were checked to be nonzero, so lo and hi hold real samples, and the
            // widest 16-bit range, 65535, fits.
            k->range[c] = hi - lo;
        }
        k->usable = true;
    } catch (const CodecError& e) {
        // Short of memory the model decides alone; anything else is a real failure.
        if (e.code != OV_J2K_ERR_GENERAL) throw;
    }
}

bool decoded_tile_error(DecodedTileCheck* k, uint32_t L, double* sse) {
    if (!k->usable || L >= k->cp->layer_count) return false;
    try {
        for (uint32_t c = 0; c < k->count; ++c) {
            // The matrices still hold the samples of the previous synthesis. All components are
            // decoded before to_output because the transforms across components need them
            // together.
            clear_matrix(k->cp, k->work[c]);
            decode_component(k, c, L);
        }
        to_output(k, k->decoded);
    } catch (const CodecError& e) {
        if (e.code != OV_J2K_ERR_GENERAL) throw;
        // Later calls then return false at once; sse is left untouched on this path.
        k->usable = false;
        return false;
    }
    for (uint32_t c = 0; c < k->count; ++c) {
        const TileComponent& tc = k->cp->components[c];
        const uint32_t bytes = sample_bytes(tc);
        const bool sgn = (tc.coded_depth & 0x80) != 0;
        double e = 0;
        for (uint64_t r = 0; r < tc.height; ++r)
            for (uint64_t x = 0; x < tc.width; ++x) {
                // Both operands have at most 16 bits, so the integer difference cannot overflow:
                // 97 against 100 gives -3 and adds 9.
                const double d = double(sample_at(k->decoded[c][r], x, bytes, sgn) - sample_at(k->original[c][r], x, bytes, sgn));
                e += d * d;
            }
        sse[c] = e;
    }
    return true;
}
