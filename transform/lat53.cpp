#include "lat53.h"

#include "lift_common.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Neighbour positions on a line of n >= 2 samples, mirrored at both ends.
inline size_t left_of(size_t k) { return k == 0 ? 1 : k - 1; }
inline size_t right_of(size_t k, size_t n) { return k + 1 < n ? k + 1 : k - 1; }

// Sums of 32-bit samples wrap instead of overflowing: a damaged codestream can hand the lifting
// any values, and valid ones never come near the limits. Narrower samples compute in int.
template <class V>
struct Wrap {
    typedef uint32_t U __attribute__((vector_size(sizeof(V))));
    static V add(V a, V b) { return V(U(a) + U(b)); }
    static V sub(V a, V b) { return V(U(a) - U(b)); }
    static V two() { return V{} + 2; }
};
template <>
struct Wrap<int32_t> {
    static int32_t add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
    static int32_t sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
    static int32_t two() { return 2; }
};
template <>
struct Wrap<int16_t> {
    static int32_t add(int32_t a, int32_t b) { return a + b; }
    static int32_t sub(int32_t a, int32_t b) { return a - b; }
    static int32_t two() { return 2; }
};

// The two lifting operations; >> on negative values rounds towards minus infinity.
// Written for scalars and vectors alike.
struct Predict53 {
    template <class V>
    V operator()(V d, V a, V b) const { return V(Wrap<V>::sub(d, Wrap<V>::add(a, b) >> 1)); }
};
struct Update53 {
    template <class V>
    V operator()(V s, V a, V b) const { return V(Wrap<V>::add(s, Wrap<V>::add(Wrap<V>::add(a, b), Wrap<V>::two()) >> 2)); }
};
#if defined(__SSE2__)
// floor((a + b) / 2) of eight 16-bit lanes, exact for every input: the unsigned average of the
// sign-flipped lanes is floor((a + b + 1) / 2), one too high when a + b is odd.
inline __m128i floor_half_sum16(__m128i a, __m128i b) {
    const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
    const __m128i up = _mm_xor_si128(_mm_avg_epu16(_mm_xor_si128(a, flip), _mm_xor_si128(b, flip)), flip);
    return _mm_sub_epi16(up, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi16(1)));
}

// The inverse steps on 16-bit samples, eight lanes without widening: with h = floor((a + b) / 2),
// (a + b) >> 1 is h and (a + b + 2) >> 2 is floor((h + 1) / 2) = (h >> 1) + (h & 1), and the
// 16-bit add or subtract truncates as the scalar form's store does. Returns the samples done.
template <bool Update>
inline size_t inverse_span16(int16_t* dst, const int16_t* a, const int16_t* b, size_t n) {
    size_t c = 0;
    for (; c + 8 <= n; c += 8) {
        const __m128i h = floor_half_sum16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c)));
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + c));
        const __m128i r = Update ? _mm_sub_epi16(x, _mm_add_epi16(_mm_srai_epi16(h, 1), _mm_and_si128(h, _mm_set1_epi16(1))))
                                 : _mm_add_epi16(x, h);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c), r);
    }
    return c;
}
#endif

struct UnPredict53 {
    template <class V>
    V operator()(V d, V a, V b) const { return V(Wrap<V>::add(d, Wrap<V>::add(a, b) >> 1)); }
#if defined(__SSE2__)
    static size_t span16(int16_t* d, const int16_t* a, const int16_t* b, size_t n) {
        return inverse_span16<false>(d, a, b, n);
    }
#endif
};
struct UnUpdate53 {
    template <class V>
    V operator()(V s, V a, V b) const { return V(Wrap<V>::sub(s, Wrap<V>::add(Wrap<V>::add(a, b), Wrap<V>::two()) >> 2)); }
#if defined(__SSE2__)
    static size_t span16(int16_t* d, const int16_t* a, const int16_t* b, size_t n) {
        return inverse_span16<true>(d, a, b, n);
    }
#endif
};

// Horizontal level on one line through the de-interleaved copy in `work`.
template <class T>
void forward_line(T* x, size_t n, size_t cs, int p, T* work) {
    if (n == 0) return;
    if (n == 1) {
        if (p) x[0] = T(int32_t(x[0]) * 2);
        return;
    }
    const size_t nl = lift::low_count(n, p), nh = n - nl;
    T* s = work;
    T* d = work + nl;
    lift::split_line(x, n, cs, p, s, d);
    lift::lift_line(d, nh, s, nl, -p, Predict53{});
    lift::lift_line(s, nl, d, nh, p - 1, Update53{});
    lift::merge_line(x, n, cs, p, s, d);
}

template <class T>
void inverse_line(T* x, size_t n, size_t cs, int p, T* work) {
    if (n == 0) return;
    if (n == 1) {
        if (p) x[0] = T(int32_t(x[0]) >> 1);
        return;
    }
    const size_t nl = lift::low_count(n, p), nh = n - nl;
    T* s = work;
    T* d = work + nl;
    lift::split_line(x, n, cs, p, s, d);
    lift::lift_line(s, nl, d, nh, p - 1, UnUpdate53{});
    lift::lift_line(d, nh, s, nl, -p, UnPredict53{});
    lift::merge_line(x, n, cs, p, s, d);
}

// Vertical step k of the forward on row t from its neighbours a and b, over n samples: step 1
// predicts the odd rows, step 2 updates the even ones.
template <class T>
inline void forward_vstep(int k, size_t t, int rp, T* dst, const T* a, const T* b, size_t n, size_t stride) {
    const bool odd = ((t + size_t(rp)) & 1) != 0;
    if (k == 1 && odd) lift::row_op(dst, a, b, n, stride, Predict53{});
    if (k == 2 && !odd) lift::row_op(dst, a, b, n, stride, Update53{});
}

// Vertical step k of the inverse on row t from its neighbours a and b, over n samples: step 1
// undoes the update of the even rows, step 2 the prediction of the odd ones.
template <class T>
inline void inverse_vstep(int k, size_t t, int rp, T* dst, const T* a, const T* b, size_t n, size_t stride) {
    const bool odd = ((t + size_t(rp)) & 1) != 0;
    if (k == 1 && !odd) lift::row_op(dst, a, b, n, stride, UnUpdate53{});
    if (k == 2 && odd) lift::row_op(dst, a, b, n, stride, UnPredict53{});
}

// Work layout: a ring of 4 lines for strided levels, then the line copy.
constexpr size_t kRing53 = 4;

template <class T>
void forward_2d(T** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                size_t first_col, size_t col_step, int rp, int cp, void* work) {
    if (rows == 0 || cols == 0) return;
    T* base = rows_ptr[first_row] + first_col;
    T* ring = static_cast<T*>(work);
    T* buf = ring + kRing53 * cols;
    if (rows == 1) {
        if (rp) lift::row_scale(base, cols, col_step, [](T v) { return T(int32_t(v) * 2); });
        forward_line(base, cols, col_step, cp, buf);
        return;
    }
    auto vstep = [&](int k, size_t t, T* dst, const T* a, const T* b, size_t stride) {
        forward_vstep(k, t, rp, dst, a, b, cols, stride);
    };
    lift::level_2d<2, true>(base, row_step * pitch, rows, cols, col_step, ring, vstep,
                            [&](T* x, size_t stride) { forward_line(x, cols, stride, cp, buf); });
}

template <class T>
void inverse_2d(T** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                size_t first_col, size_t col_step, int rp, int cp, void* work) {
    if (rows == 0 || cols == 0) return;
    T* base = rows_ptr[first_row] + first_col;
    T* ring = static_cast<T*>(work);
    T* buf = ring + kRing53 * cols;
    if (rows == 1) {
        inverse_line(base, cols, col_step, cp, buf);
        if (rp) lift::row_scale(base, cols, col_step, [](T v) { return T(int32_t(v) >> 1); });
        return;
    }
    auto vstep = [&](int k, size_t t, T* dst, const T* a, const T* b, size_t stride) {
        inverse_vstep(k, t, rp, dst, a, b, cols, stride);
    };
    lift::level_2d<2, false>(base, row_step * pitch, rows, cols, col_step, ring, vstep,
                             [&](T* x, size_t stride) { inverse_line(x, cols, stride, cp, buf); });
}

template <class T>
void forward_part(T** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                  size_t first_col, size_t col_step, int rp, int cp, int phase, size_t from, size_t to, void* work) {
    if (rows == 0 || cols == 0) return;
    T* buf = phase == 1 ? static_cast<T*>(work) + kRing53 * cols : nullptr;
    auto hline = [&](T* x, size_t stride) {
        // A single row has no vertical steps; its scaling stands in for them.
        if (rows == 1 && rp) lift::row_scale(x, cols, stride, [](T v) { return T(int32_t(v) * 2); });
        forward_line(x, cols, stride, cp, buf);
    };
    auto vstep = [&](int k, size_t t, T* dst, const T* a, const T* b, size_t n, size_t stride) {
        forward_vstep(k, t, rp, dst, a, b, n, stride);
    };
    lift::forward_level_part<2>(rows_ptr[first_row] + first_col, row_step * pitch, rows, cols, col_step, phase, from,
                                to, vstep, hline);
}

template <class T>
void inverse_part(T** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                  size_t first_col, size_t col_step, int rp, int cp, int phase, size_t from, size_t to, void* work) {
    if (rows == 0 || cols == 0) return;
    T* buf = phase == 0 ? static_cast<T*>(work) + kRing53 * cols : nullptr;
    auto hline = [&](T* x, size_t stride) {
        inverse_line(x, cols, stride, cp, buf);
        // A single row has no vertical steps; its scaling stands in for them.
        if (rows == 1 && rp) lift::row_scale(x, cols, stride, [](T v) { return T(int32_t(v) >> 1); });
    };
    auto vstep = [&](int k, size_t t, T* dst, const T* a, const T* b, size_t n, size_t stride) {
        inverse_vstep(k, t, rp, dst, a, b, n, stride);
    };
    lift::level_part<2>(rows_ptr[first_row] + first_col, row_step * pitch, rows, cols, col_step, phase, from, to,
                        hline, vstep);
}

}  // namespace

// Plain in-place forms: all predictions, then all updates, straight on the
// strided line. They are the reference the 2-D kernels are checked against.
void I_bi53_Transform_Mux_1D(int32_t* x, size_t n, ptrdiff_t stride, int parity) {
    if (n == 0) return;
    if (n == 1) {
        if (parity) x[0] *= 2;
        return;
    }
    auto at = [&](size_t k) -> int32_t& { return x[ptrdiff_t(k) * stride]; };
    for (size_t k = parity ? 0 : 1; k < n; k += 2) at(k) -= (at(left_of(k)) + at(right_of(k, n))) >> 1;
    for (size_t k = parity ? 1 : 0; k < n; k += 2) at(k) += (at(left_of(k)) + at(right_of(k, n)) + 2) >> 2;
}

void I_bi53_InvTransform_Mux_1D(int32_t* x, size_t n, ptrdiff_t stride, int parity) {
    if (n == 0) return;
    if (n == 1) {
        if (parity) x[0] >>= 1;
        return;
    }
    auto at = [&](size_t k) -> int32_t& { return x[ptrdiff_t(k) * stride]; };
    for (size_t k = parity ? 1 : 0; k < n; k += 2) at(k) -= (at(left_of(k)) + at(right_of(k, n)) + 2) >> 2;
    for (size_t k = parity ? 0 : 1; k < n; k += 2) at(k) += (at(left_of(k)) + at(right_of(k, n))) >> 1;
}

void I_bi53_Transform_Mux(int32_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                          size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                          void* work) {
    forward_2d(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity & 1,
               col_parity & 1, work);
}

void I_bi53_InvTransform_Mux(int32_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                             size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                             void* work) {
    inverse_2d(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity & 1,
               col_parity & 1, work);
}

void I_bi53_Transform_Mux(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                          size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                          void* work) {
    forward_2d(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity & 1,
               col_parity & 1, work);
}

void I_bi53_InvTransform_Mux(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                             size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                             void* work) {
    inverse_2d(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity & 1,
               col_parity & 1, work);
}

void I_bi53_InvTransform_Part(int32_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                              size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                              int phase, size_t from, size_t to, void* work) {
    inverse_part(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity & 1,
                 col_parity & 1, phase, from, to, work);
}

void I_bi53_InvTransform_Part(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                              size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                              int phase, size_t from, size_t to, void* work) {
    inverse_part(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity & 1,
                 col_parity & 1, phase, from, to, work);
}

void I_bi53_Transform_Part(int32_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                           size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity, int phase,
                           size_t from, size_t to, void* work) {
    forward_part(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity & 1,
                 col_parity & 1, phase, from, to, work);
}

void I_bi53_Transform_Part(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                           size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity, int phase,
                           size_t from, size_t to, void* work) {
    forward_part(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity & 1,
                 col_parity & 1, phase, from, to, work);
}

void I_bi53_InvStep16_Scalar(int16_t* dst, const int16_t* a, const int16_t* b, size_t n, bool update) {
    for (size_t c = 0; c < n; ++c) dst[c] = update ? UnUpdate53{}(dst[c], a[c], b[c]) : UnPredict53{}(dst[c], a[c], b[c]);
}

void I_bi53_InvStep16(int16_t* dst, const int16_t* a, const int16_t* b, size_t n, bool update) {
    if (update) lift::span_op(dst, a, b, n, UnUpdate53{});
    else lift::span_op(dst, a, b, n, UnPredict53{});
}
