#include "tile_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "jp2_color.h"
#include "matrix.h"
#include "my_utils.h"

namespace {

// The colour transform's sums wrap instead of overflowing: damaged codestreams can carry any
// 32-bit samples.
inline int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t wrap_sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

// A rectangle of samples copied from a tile matrix into an output plane.
struct Span {
    uint64_t src_r, src_c;  // first source row and column in the tile matrix
    uint64_t dst_r, dst_c;  // first destination row and column in the plane
    uint64_t rows, cols;
};

// Where the tile matrix (origin tx, ty on the same grid, w x h samples) meets the plane.
Span overlap(uint64_t tx, uint64_t ty, uint64_t w, uint64_t h, const OutputPlane& p) {
    Span s{};
    uint64_t x0 = std::max(tx, p.x0), y0 = std::max(ty, p.y0);
    uint64_t x1 = std::min(tx + w, p.x0 + p.width), y1 = std::min(ty + h, p.y0 + p.height);
    if (x1 <= x0 || y1 <= y0) return s;
    s.src_c = x0 - tx;
    s.src_r = y0 - ty;
    s.dst_c = x0 - p.x0;
    s.dst_r = y0 - p.y0;
    s.cols = x1 - x0;
    s.rows = y1 - y0;
    return s;
}

struct Range {
    int32_t lo, hi, offset;
};
Range sample_range(uint8_t depth_byte) {
    uint32_t p = depth_byte & 0x7F;
    if (p == 0) p = 1;
    if (p > 16) p = 16;
    bool sgn = (depth_byte & 0x80) != 0;
    if (sgn) return {-(1 << (p - 1)), (1 << (p - 1)) - 1, 0};
    return {0, (1 << p) - 1, 1 << (p - 1)};
}

template <class Dst, class Src, class Conv>
void put_span(const Span& s, Src* const* src, uint8_t** dst, Conv conv) {
    for (uint64_t r = 0; r < s.rows; ++r) {
        const Src* in = src[s.src_r + r] + s.src_c;
        Dst* out = reinterpret_cast<Dst*>(dst[s.dst_r + r]) + s.dst_c;
        for (uint64_t c = 0; c < s.cols; ++c) out[c] = static_cast<Dst>(conv(in[c]));
    }
}

// Dispatches on the plane's sample width and signedness.
template <class Src, class Conv>
void put_component(const Span& s, Src* const* src, const OutputPlane& p, bool sgn, Conv conv) {
    if (p.bytes == 1) {
        if (sgn)
            put_span<int8_t>(s, src, p.rows, conv);
        else
            put_span<uint8_t>(s, src, p.rows, conv);
    } else {
        if (sgn)
            put_span<int16_t>(s, src, p.rows, conv);
        else
            put_span<uint16_t>(s, src, p.rows, conv);
    }
}

void write_component(TileComponent* tc, const Span& s, const OutputPlane& p, bool fixed_point) {
    Range rg = sample_range(tc->coded_depth);
    bool sgn = (tc->coded_depth & 0x80) != 0;
    uint32_t prec = tc->coded_depth & 0x7F;
    auto clampi = [rg](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, rg.lo, rg.hi)); };
    if (tc->wavelet == OV_J2K_WAVELET_9_7 && !fixed_point) {
        // Rounded as x + 0.5 taken down, counted from the bottom of the range so that the
        // conversion, which truncates, never sees a negative value: truncating x + 0.5 itself
        // rounded every negative signed sample towards zero. A NaN gives the bottom.
        const float off = float(rg.offset) + 0.5f - float(rg.lo), span = float(rg.hi) - float(rg.lo);
        const int32_t base = rg.lo;
        put_component(s, samples_f32(tc), p, sgn, [=](float x) {
            float y = x + off;
            y = y > 0.0f ? y : 0.0f;
            return static_cast<int32_t>(y < span ? y : span) + base;
        });
    } else if (tc->wavelet == OV_J2K_WAVELET_9_7) {
        int32_t sh = 13 - int32_t(prec) + (prec <= 8 ? tc->fixed_fraction : 0);
        int32_t o = rg.offset;
        if (sh > 0) {
            int32_t half = 1 << (sh - 1);
            put_component(s, samples_i16(tc), p, sgn, [=](int16_t x) { return clampi(((int32_t(x) + half) >> sh) + o); });
        } else {
            int32_t up = -sh;
            put_component(s, samples_i16(tc), p, sgn, [=](int16_t x) { return clampi((int64_t(x) << up) + o); });
        }
    } else if (tc->storage16) {
        if (sgn) return;  // no path writes signed 16-bit-storage samples
        int32_t o = rg.offset;
        put_component(s, samples_i16(tc), p, sgn, [=](int16_t x) { return clampi(int64_t(x) + o); });
    } else {
        int32_t o = rg.offset;
        put_component(s, samples_i32(tc), p, sgn, [=](int32_t x) { return clampi(int64_t(x) + o); });
    }
}

// Component origin on the grid of factors (xr, yr) for the current tile.
void tile_origin(const CodingParams* cp, uint64_t xr, uint64_t yr, uint64_t* x, uint64_t* y) {
    *x = ceil_div(cp->tile_x0, xr);
    *y = ceil_div(cp->tile_y0, yr);
}

// Replaces a component's samples by a copy replicated up to factors (gx, gy).
// The component's own factors stay: they describe the codestream for later tiles.
void upsample_to_grid(CodecContext* ctx, CodingParams* cp, TileComponent* tc, uint64_t gx, uint64_t gy) {
    uint64_t tx0 = cp->tile_x0, ty0 = cp->tile_y0, tx1 = tx0 + cp->tile_width, ty1 = ty0 + cp->tile_height;
    uint64_t ux0 = ceil_div(tx0, gx), uy0 = ceil_div(ty0, gy);
    uint64_t w = ceil_div(tx1, gx) - ux0, h = ceil_div(ty1, gy) - uy0;
    uint64_t sx0, sy0;
    tile_origin(cp, tc->XRsiz, tc->YRsiz, &sx0, &sy0);
    if (tc->width == 0 || tc->height == 0 || w == 0 || h == 0) return;
    // Source column of every output column: the sample covering that grid position,
    // clamped into the matrix when tile origins are not multiples of the factors.
    uint64_t* col_of = tracked_new_array<uint64_t>(ctx, w, false);
    for (uint64_t u = 0; u < w; ++u) {
        uint64_t k = (ux0 + u) * gx / tc->XRsiz;
        col_of[u] = std::min(k < sx0 ? 0 : k - sx0, tc->width - 1);
    }
    size_t elem = (tc->wavelet == OV_J2K_WAVELET_9_7) ? (cp->fixed_point ? 2 : 4) : (tc->storage16 ? 2 : 4);
    void** fresh = Alloc2DInternal(ctx, h, w, elem, 0);
    for (uint64_t v = 0; v < h; ++v) {
        uint64_t k = (uy0 + v) * gy / tc->YRsiz;
        uint64_t sr = std::min(k < sy0 ? 0 : k - sy0, tc->height - 1);
        if (elem == 4) {
            auto* in = static_cast<const uint32_t*>(tc->samples[sr]);
            auto* out = static_cast<uint32_t*>(fresh[v]);
            for (uint64_t u = 0; u < w; ++u) out[u] = in[col_of[u]];
        } else {
            auto* in = static_cast<const uint16_t*>(tc->samples[sr]);
            auto* out = static_cast<uint16_t*>(fresh[v]);
            for (uint64_t u = 0; u < w; ++u) out[u] = in[col_of[u]];
        }
    }
    SafeFreeInternal(ctx, col_of);
    Free2D(ctx, tc->samples);
    tc->samples = fresh;
    tc->width = w;
    tc->height = h;
}

// Each component in its own storage width (precisions may choose differently).
template <class A, class B, class C>
void rct_inverse(A** y, B** u, C** v, uint64_t rows, uint64_t cols) {
    for (uint64_t r = 0; r < rows; ++r) {
        A* a = y[r];
        B* b = u[r];
        C* c = v[r];
        for (uint64_t i = 0; i < cols; ++i) {
            int32_t Y = a[i], U = b[i], V = c[i];
            int32_t G = wrap_sub(Y, wrap_add(U, V) >> 2);
            a[i] = static_cast<A>(wrap_add(V, G));
            b[i] = static_cast<B>(G);
            c[i] = static_cast<C>(wrap_add(U, G));
        }
    }
}

void rct_inverse(TileComponent* t[3], uint64_t rows, uint64_t cols) {
    auto with = [](TileComponent* tc, auto f) {
        if (tc->storage16) f(samples_i16(tc));
        else f(samples_i32(tc));
    };
    with(t[0], [&](auto y) {
        with(t[1], [&](auto u) { with(t[2], [&](auto v) { rct_inverse(y, u, v, rows, cols); }); });
    });
}

void ict_inverse(float** y, float** cb, float** cr, uint64_t rows, uint64_t cols) {
    for (uint64_t r = 0; r < rows; ++r) {
        float* a = y[r];
        float* b = cb[r];
        float* c = cr[r];
        for (uint64_t i = 0; i < cols; ++i) {
            float Y = a[i], Cb = b[i], Cr = c[i];
            a[i] = Y + 1.402f * Cr;
            b[i] = Y - 0.34413f * Cb - 0.71414f * Cr;
            c[i] = Y + 1.772f * Cb;
        }
    }
}

void ict_inverse_fixed(TileComponent* t[3], uint64_t rows, uint64_t cols) {
    int16_t** y = samples_i16(t[0]);
    int16_t** cb = samples_i16(t[1]);
    int16_t** cr = samples_i16(t[2]);
    int32_t f0 = t[0]->fixed_fraction, f1 = t[1]->fixed_fraction, f2 = t[2]->fixed_fraction;
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t i = 0; i < cols; ++i) {
            int64_t Y = (int64_t(y[r][i]) * 65536) >> f0, Cb = cb[r][i] >> f1, Cr = cr[r][i] >> f2;
            y[r][i] = static_cast<int16_t>((Y + 91881 * Cr + 32768) >> 16);
            cb[r][i] = static_cast<int16_t>((Y - 22553 * Cb - 46802 * Cr + 32768) >> 16);
            cr[r][i] = static_cast<int16_t>((Y + 116130 * Cb + 32768) >> 16);
        }
    }
    t[0]->fixed_fraction = t[1]->fixed_fraction = t[2]->fixed_fraction = 0;
}

inline uint8_t clamp_byte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }


}  // namespace

template <class T>
void rct_row_8bit_scalar(const T* Y, const T* U, const T* V, uint8_t* R, uint8_t* G, uint8_t* B, uint64_t from,
                         uint64_t n) {
    for (uint64_t i = from; i < n; ++i) {
        const int32_t g = wrap_add(wrap_sub(Y[i], wrap_add(U[i], V[i]) >> 2), 128);
        R[i] = clamp_byte(wrap_add(V[i], g));
        G[i] = clamp_byte(g);
        B[i] = clamp_byte(wrap_add(U[i], g));
    }
}

#if defined(__SSE2__)
namespace {

// Eight samples widened to 32 bits: the arithmetic is the scalar form's for every input.
inline void load8(const int16_t* p, __m128i* lo, __m128i* hi) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    *lo = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
    *hi = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
}
inline void load8(const int32_t* p, __m128i* lo, __m128i* hi) {
    *lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    *hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
}
// Two saturating packs clamp to 0..255 exactly as clamp_byte does.
inline void store8(uint8_t* p, __m128i lo, __m128i hi) {
    const __m128i w = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
}

}  // namespace

template <class T>
void rct_row_8bit(const T* Y, const T* U, const T* V, uint8_t* R, uint8_t* G, uint8_t* B, uint64_t n) {
    const __m128i dc = _mm_set1_epi32(128);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i y0, y1, u0, u1, v0, v1;
        load8(Y + i, &y0, &y1);
        load8(U + i, &u0, &u1);
        load8(V + i, &v0, &v1);
        const __m128i g0 = _mm_add_epi32(_mm_sub_epi32(y0, _mm_srai_epi32(_mm_add_epi32(u0, v0), 2)), dc);
        const __m128i g1 = _mm_add_epi32(_mm_sub_epi32(y1, _mm_srai_epi32(_mm_add_epi32(u1, v1), 2)), dc);
        store8(R + i, _mm_add_epi32(v0, g0), _mm_add_epi32(v1, g1));
        store8(G + i, g0, g1);
        store8(B + i, _mm_add_epi32(u0, g0), _mm_add_epi32(u1, g1));
    }
    rct_row_8bit_scalar(Y, U, V, R, G, B, i, n);
}
#else
template <class T>
void rct_row_8bit(const T* Y, const T* U, const T* V, uint8_t* R, uint8_t* G, uint8_t* B, uint64_t n) {
    rct_row_8bit_scalar(Y, U, V, R, G, B, 0, n);
}
#endif

template void rct_row_8bit_scalar<int16_t>(const int16_t*, const int16_t*, const int16_t*, uint8_t*, uint8_t*,
                                           uint8_t*, uint64_t, uint64_t);
template void rct_row_8bit_scalar<int32_t>(const int32_t*, const int32_t*, const int32_t*, uint8_t*, uint8_t*,
                                           uint8_t*, uint64_t, uint64_t);
template void rct_row_8bit<int16_t>(const int16_t*, const int16_t*, const int16_t*, uint8_t*, uint8_t*, uint8_t*,
                                    uint64_t);
template void rct_row_8bit<int32_t>(const int32_t*, const int32_t*, const int32_t*, uint8_t*, uint8_t*, uint8_t*,
                                    uint64_t);

namespace {

// Reversible 8-bit RGB: inverse transform, DC shift, clamp and placement in one pass.
template <class T>
void rct_fused_8bit(TileComponent* t[3], const Span& s, OutputPlane* out[3]) {
    T** y = reinterpret_cast<T**>(t[0]->samples);
    T** u = reinterpret_cast<T**>(t[1]->samples);
    T** v = reinterpret_cast<T**>(t[2]->samples);
    for (uint64_t r = 0; r < s.rows; ++r)
        rct_row_8bit(y[s.src_r + r] + s.src_c, u[s.src_r + r] + s.src_c, v[s.src_r + r] + s.src_c,
                     out[0]->rows[s.dst_r + r] + s.dst_c, out[1]->rows[s.dst_r + r] + s.dst_c,
                     out[2]->rows[s.dst_r + r] + s.dst_c, s.cols);
}

template <class T>
void sycc_fused_8bit(TileComponent* t[3], const Span& s, OutputPlane* out[3]) {
    T** y = reinterpret_cast<T**>(t[0]->samples);
    T** cb = reinterpret_cast<T**>(t[1]->samples);
    T** cr = reinterpret_cast<T**>(t[2]->samples);
    auto conv = [](float f) -> uint8_t {
        if (!(f > 0.0f)) return 0;
        if (f > 255.0f) return 255;
        return static_cast<uint8_t>(f);
    };
    for (uint64_t r = 0; r < s.rows; ++r) {
        for (uint64_t i = 0; i < s.cols; ++i) {
            float Y = float(y[s.src_r + r][s.src_c + i]), Cb = float(cb[s.src_r + r][s.src_c + i]),
                  Cr = float(cr[s.src_r + r][s.src_c + i]);
            out[0]->rows[s.dst_r + r][s.dst_c + i] = conv(Y + 1.4022f * Cr + 128.5f);
            out[1]->rows[s.dst_r + r][s.dst_c + i] = conv(Y - 0.3456f * Cb - 0.7145f * Cr + 128.5f);
            out[2]->rows[s.dst_r + r][s.dst_c + i] = conv(Y + 1.771f * Cb + 128.5f);
        }
    }
}

// Irreversible 8-bit RGB: inverse transform, DC shift, clamp and placement in one pass, with the
// same float arithmetic as ict_inverse followed by write_component (a NaN gives 0).
inline uint8_t ict_byte(float x) {
    float v = x + 128.5f;
    v = v > 0.0f ? v : 0.0f;
    return static_cast<uint8_t>(static_cast<int32_t>(v < 255.0f ? v : 255.0f));
}

void ict_row_scalar(const float* Y, const float* Cb, const float* Cr, uint8_t* R, uint8_t* G, uint8_t* B,
                    uint64_t from, uint64_t n) {
    for (uint64_t i = from; i < n; ++i) {
        const float l = Y[i], u = Cb[i], v = Cr[i];
        R[i] = ict_byte(l + 1.402f * v);
        G[i] = ict_byte(l - 0.34413f * u - 0.71414f * v);
        B[i] = ict_byte(l + 1.772f * u);
    }
}

#if defined(__SSE2__)
// Eight samples at a time. max(v, 0) and min(v, 255) keep the scalar compares' results lane by
// lane, NaN included (both return the second operand then), and the conversion truncates.
void ict_row(const float* Y, const float* Cb, const float* Cr, uint8_t* R, uint8_t* G, uint8_t* B, uint64_t n) {
    const __m128 kr = _mm_set1_ps(1.402f), kgu = _mm_set1_ps(0.34413f), kgv = _mm_set1_ps(0.71414f),
                 kb = _mm_set1_ps(1.772f), off = _mm_set1_ps(128.5f), zero = _mm_setzero_ps(),
                 top = _mm_set1_ps(255.0f);
    auto bytes = [&](__m128 a, __m128 b) {
        a = _mm_min_ps(_mm_max_ps(_mm_add_ps(a, off), zero), top);
        b = _mm_min_ps(_mm_max_ps(_mm_add_ps(b, off), zero), top);
        const __m128i w = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
        return _mm_packus_epi16(w, w);
    };
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128 l0 = _mm_loadu_ps(Y + i), l1 = _mm_loadu_ps(Y + i + 4);
        const __m128 u0 = _mm_loadu_ps(Cb + i), u1 = _mm_loadu_ps(Cb + i + 4);
        const __m128 v0 = _mm_loadu_ps(Cr + i), v1 = _mm_loadu_ps(Cr + i + 4);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(R + i),
                         bytes(_mm_add_ps(l0, _mm_mul_ps(kr, v0)), _mm_add_ps(l1, _mm_mul_ps(kr, v1))));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(G + i),
                         bytes(_mm_sub_ps(_mm_sub_ps(l0, _mm_mul_ps(kgu, u0)), _mm_mul_ps(kgv, v0)),
                               _mm_sub_ps(_mm_sub_ps(l1, _mm_mul_ps(kgu, u1)), _mm_mul_ps(kgv, v1))));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(B + i),
                         bytes(_mm_add_ps(l0, _mm_mul_ps(kb, u0)), _mm_add_ps(l1, _mm_mul_ps(kb, u1))));
    }
    ict_row_scalar(Y, Cb, Cr, R, G, B, i, n);
}
#else
void ict_row(const float* Y, const float* Cb, const float* Cr, uint8_t* R, uint8_t* G, uint8_t* B, uint64_t n) {
    ict_row_scalar(Y, Cb, Cr, R, G, B, 0, n);
}
#endif

void ict_fused_8bit(TileComponent* t[3], const Span& s, OutputPlane* out[3]) {
    float** y = samples_f32(t[0]);
    float** cb = samples_f32(t[1]);
    float** cr = samples_f32(t[2]);
    for (uint64_t r = 0; r < s.rows; ++r)
        ict_row(y[s.src_r + r] + s.src_c, cb[s.src_r + r] + s.src_c, cr[s.src_r + r] + s.src_c,
                out[0]->rows[s.dst_r + r] + s.dst_c, out[1]->rows[s.dst_r + r] + s.dst_c,
                out[2]->rows[s.dst_r + r] + s.dst_c, s.cols);
}

bool has_samples(const TileComponent* tc) { return tc->samples && tc->width && tc->height; }

}  // namespace

OutputArea decode_output_area(const CodingParams* cp) {
    OutputArea a;
    if (cp->selected_tile >= 0) {
        a = {cp->tile_x0, cp->tile_y0, cp->tile_x0 + cp->tile_width, cp->tile_y0 + cp->tile_height};
    } else {
        a = {cp->image_offset_x, cp->image_offset_y, cp->image_width, cp->image_height};
    }
    a.x0 = std::max(a.x0, cp->region_x0);
    a.y0 = std::max(a.y0, cp->region_y0);
    a.x1 = std::min(a.x1, cp->region_x1);
    a.y1 = std::min(a.y1, cp->region_y1);
    if (a.x1 < a.x0) a.x1 = a.x0;
    if (a.y1 < a.y0) a.y1 = a.y0;
    return a;
}

OutputPlane plane_geometry(const OutputArea& a, uint64_t xr, uint64_t yr, uint32_t bytes) {
    OutputPlane p{};
    p.xr = xr;
    p.yr = yr;
    p.x0 = ceil_div(a.x0, xr);
    p.y0 = ceil_div(a.y0, yr);
    p.width = ceil_div(a.x1, xr) - p.x0;
    p.height = ceil_div(a.y1, yr) - p.y0;
    p.bytes = bytes;
    return p;
}

bool colour_transform_active(const CodingParams* cp) {
    bool on = cp->component_transform != 0;
    if (cp->jp2 && cp->jp2->enum_colorspace == OV_J2K_ENUMCS_SYCC) on = true;
    if (cp->ycc_flag & 1) on = true;
    if (cp->color_override == 0 || cp->color_override == 1) on = cp->color_override == 1;
    if (cp->component_first >= 0) on = false;
    return on && cp->component_count >= 3 && cp->mct_kind != OV_J2K_MCT_WAVELET;
}

bool colour_transform_common_grid(const CodingParams* cp, uint64_t* gx, uint64_t* gy) {
    if (!colour_transform_active(cp)) return false;
    // In 64 bits: a reduced component's factors are its own times 2^r.
    uint64_t x = 0, y = 0;
    bool differ = false;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent& tc = cp->components[c];
        x = std::gcd(x, tc.XRsiz);
        y = std::gcd(y, tc.YRsiz);
        if (tc.XRsiz != cp->components[0].XRsiz || tc.YRsiz != cp->components[0].YRsiz) differ = true;
    }
    *gx = x ? x : 1;
    *gy = y ? y : 1;
    return differ;
}

void write_image_tile(CodecContext* ctx, CodingParams* cp, OutputPlane* planes, uint32_t plane_count) {
    uint32_t n = std::min<uint32_t>(cp->component_count, plane_count);
    if (n == 0) return;
    // Factors of the grid each component's samples are on for this tile.
    TrackedPtr<uint64_t> fx(ctx, tracked_new_array<uint64_t>(ctx, n)), fy(ctx, tracked_new_array<uint64_t>(ctx, n));
    for (uint32_t c = 0; c < n; ++c) {
        fx[c] = cp->components[c].XRsiz;
        fy[c] = cp->components[c].YRsiz;
    }
    uint64_t gx = 1, gy = 1;
    if (colour_transform_common_grid(cp, &gx, &gy)) {
        for (uint32_t c = 0; c < n; ++c) {
            TileComponent* tc = &cp->components[c];
            if (has_samples(tc) && (tc->XRsiz != gx || tc->YRsiz != gy)) upsample_to_grid(ctx, cp, tc, gx, gy);
            fx[c] = gx;
            fy[c] = gy;
        }
    }

    uint32_t first = 0;
    if (colour_transform_active(cp) && n >= 3) {
        TileComponent* t[3];
        // In codestream order: channel definitions reorder the finished image (jp2_color).
        uint32_t idx[3] = {0, 1, 2};
        for (int k = 0; k < 3; ++k) t[k] = &cp->components[idx[k]];
        bool same = has_samples(t[0]) && has_samples(t[1]) && has_samples(t[2]);
        for (int k = 1; k < 3 && same; ++k)
            same = t[k]->width == t[0]->width && t[k]->height == t[0]->height && t[k]->wavelet == t[0]->wavelet &&
                   fx[idx[k]] == fx[idx[0]] && fy[idx[k]] == fy[idx[0]];
        if (same) {
            uint64_t rows = t[0]->height, cols = t[0]->width;
            bool rev = t[0]->wavelet != OV_J2K_WAVELET_9_7;
            bool all8 = t[0]->coded_depth == 8 && t[1]->coded_depth == 8 && t[2]->coded_depth == 8;
            const bool sycc = cp->jp2 && cp->jp2->enum_colorspace == OV_J2K_ENUMCS_SYCC;
            bool planes_fit = planes[0].bytes == 1 && planes[1].bytes == 1 && planes[2].bytes == 1 &&
                              planes[0].xr == planes[1].xr && planes[0].xr == planes[2].xr &&
                              planes[0].yr == planes[1].yr && planes[0].yr == planes[2].yr &&
                              planes[0].xr == fx[idx[0]] && planes[0].yr == fy[idx[0]];
            if (sycc) sycc_clamp_inputs(t, rows, cols, cp->fixed_point != 0);
            // Three 8-bit unsigned components share one storage width.
            if (rev && all8 && planes_fit) {
                uint64_t ox, oy;
                tile_origin(cp, fx[idx[0]], fy[idx[0]], &ox, &oy);
                Span s = overlap(ox, oy, cols, rows, planes[0]);
                OutputPlane* out[3] = {&planes[0], &planes[1], &planes[2]};
                if (t[0]->storage16) {
                    if (sycc) sycc_fused_8bit<int16_t>(t, s, out);
                    else rct_fused_8bit<int16_t>(t, s, out);
                } else {
                    if (sycc) sycc_fused_8bit<int32_t>(t, s, out);
                    else rct_fused_8bit<int32_t>(t, s, out);
                }
                first = 3;
            } else if (rev && sycc) {
                sycc_inverse(t, rows, cols);
            } else if (rev) {
                rct_inverse(t, rows, cols);
            } else if (!rev && !cp->fixed_point && all8 && planes_fit && idx[0] == 0 && idx[1] == 1 && idx[2] == 2 &&
                       planes[0].rows && planes[1].rows && planes[2].rows &&
                       !(cp->component_skip && (cp->component_skip[0] || cp->component_skip[1] || cp->component_skip[2]))) {
                uint64_t ox, oy;
                tile_origin(cp, fx[0], fy[0], &ox, &oy);
                Span s = overlap(ox, oy, cols, rows, planes[0]);
                OutputPlane* out[3] = {&planes[0], &planes[1], &planes[2]};
                ict_fused_8bit(t, s, out);
                first = 3;
            } else if (cp->fixed_point) {
                ict_inverse_fixed(t, rows, cols);
            } else {
                ict_inverse(samples_f32(t[0]), samples_f32(t[1]), samples_f32(t[2]), rows, cols);
            }
        }
    }

    for (uint32_t c = first; c < n; ++c) {
        TileComponent* tc = &cp->components[c];
        if (!has_samples(tc) || !planes[c].rows) continue;
        if (cp->component_skip && cp->component_skip[c]) continue;
        if (planes[c].xr != fx[c] || planes[c].yr != fy[c]) continue;  // plane made for another grid
        uint64_t ox, oy;
        tile_origin(cp, fx[c], fy[c], &ox, &oy);
        Span s = overlap(ox, oy, tc->width, tc->height, planes[c]);
        if (s.rows == 0) continue;
        write_component(tc, s, planes[c], cp->fixed_point != 0);
    }
}

OutputPlane output_plane_layout(const CodingParams* cp, uint64_t xr, uint64_t yr, uint32_t bytes) {
    return plane_geometry(decode_output_area(cp), xr, yr, bytes);
}

void ensure_output_plane(CodecContext* ctx, CodingParams* cp, DecodeOutput* out, uint32_t c, uint64_t xr, uint64_t yr,
                         uint32_t bytes, bool may_use_caller) {
    OutputPlane& p = out->planes[c];
    if (p.rows) return;
    OutputPlane g = output_plane_layout(cp, xr, yr, bytes);
    if (g.width == 0 || g.height == 0) return;
    size_t row_bytes = checked_mul(ctx, g.width, bytes);
    size_t total = checked_mul(ctx, row_bytes, g.height);
    unsigned char* block = nullptr;
    // The caller's buffer holds the planes one after another, each at the sum of the
    // earlier planes' sizes; a plane that does not fit gets its own block instead.
    if (may_use_caller && out->caller_buffer && out->caller_used <= out->caller_capacity &&
        total <= out->caller_capacity - out->caller_used) {
        block = out->caller_buffer + out->caller_used;
        out->caller_used += total;
        std::memset(block, 0, total);
        out->in_caller[c] = 1;
    } else {
        block = static_cast<unsigned char*>(SafeCallocUntouchedInternal(ctx, total));
        out->in_caller[c] = 0;
    }
    out->blocks[c] = block;
    g.rows = reinterpret_cast<uint8_t**>(map_2d_buffer(ctx, block, g.height, row_bytes, 1));
    p = g;
}

void release_decode_output(CodecContext* ctx, DecodeOutput* out) {
    if (!out || !out->planes) return;
    for (uint32_t c = 0; c < out->count; ++c) {
        tracked_release(ctx, out->planes[c].rows);
        if (out->blocks[c] && !out->in_caller[c]) TryFreeInternal(ctx, out->blocks[c]);
        out->blocks[c] = nullptr;
    }
    if (out->spares) {
        for (uint32_t c = 0; c < out->count; ++c)
            if (out->spares[c]) Free2D(ctx, out->spares[c]);
        tracked_release(ctx, out->spares);
    }
    tracked_release(ctx, out->planes);
    tracked_release(ctx, out->blocks);
    tracked_release(ctx, out->in_caller);
    out->count = 0;
}
