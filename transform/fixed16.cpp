#include "fixed16.h"

#include <emmintrin.h>

#include "lift_common.h"

namespace {

// r(c, t) = (c t + 2^15) >> 16 for a neighbour sum t of two 16-bit samples (|t| <= 2^16). With
// c = hi 2^16 + lo, |lo| < 2^15, it is hi t + ((lo t + 2^15) >> 16): the same value with every
// product inside 32 bits, and the second term fits 16 bits, which the vector form relies on.
template <int32_t C>
struct FixMul {
    static constexpr int32_t lo = ((C + 32768) & 0xFFFF) - 32768;
    static constexpr int32_t hi = (C - lo) / 65536;
    static_assert(lo >= -32767 && lo <= 32767 && hi * 65536 + lo == C);
    static int32_t r(int32_t t) { return t * hi + ((t * lo + 32768) >> 16); }
};

// Eight lanes of x +- r(c, a + b) (or r(c, a) with `one`), in 16-bit lanes: only the rounded
// product (lo t + 2^15) >> 16 needs 32 bits, and it fits 16 again; hi t and the sums are taken
// modulo 2^16 as the scalar form's store takes them. Returns the samples done.
template <int32_t C, bool Sub, bool One>
inline size_t fix_span(int16_t* dst, const int16_t* a, const int16_t* b, size_t n) {
    using M = FixMul<C>;
    // Multiplier pairs for the interleaved (a, b) lanes; (lo, 0) for one neighbour.
    const uint32_t l16 = uint16_t(int16_t(M::lo));
    const __m128i lo = _mm_set1_epi32(int32_t(One ? l16 : l16 | (l16 << 16)));
    const __m128i half = _mm_set1_epi32(32768);
    size_t c = 0;
    for (; c + 8 <= n; c += 8) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c));
        const __m128i vb = One ? _mm_setzero_si128() : _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c));
        const __m128i p0 = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(va, vb), lo), half), 16);
        const __m128i p1 = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(va, vb), lo), half), 16);
        __m128i r = _mm_packs_epi32(p0, p1);
        if constexpr (M::hi != 0)
            r = _mm_add_epi16(r, _mm_mullo_epi16(_mm_add_epi16(va, vb), _mm_set1_epi16(int16_t(M::hi))));
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + c));
        x = Sub ? _mm_sub_epi16(x, r) : _mm_add_epi16(x, r);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c), x);
    }
    return c;
}

// A forward step adds r(c, left + right), an inverse step subtracts it, the result truncated
// to 16 bits; span16 is the same on eight samples at a time.
template <int32_t C>
struct FixAdd {
    int16_t operator()(int16_t x, int16_t a, int16_t b) const {
        return int16_t(int32_t(x) + FixMul<C>::r(int32_t(a) + int32_t(b)));
    }
    static size_t span16(int16_t* d, const int16_t* a, const int16_t* b, size_t n) {
        return fix_span<C, false, false>(d, a, b, n);
    }
};
template <int32_t C>
struct FixSub {
    int16_t operator()(int16_t x, int16_t a, int16_t b) const {
        return int16_t(int32_t(x) - FixMul<C>::r(int32_t(a) + int32_t(b)));
    }
    static size_t span16(int16_t* d, const int16_t* a, const int16_t* b, size_t n) {
        return fix_span<C, true, false>(d, a, b, n);
    }
};
// The inverse closed forms on a mirrored neighbour: the doubled multiplier times that sample.
template <int32_t C2>
struct FixSubOne {
    int16_t operator()(int16_t x, int16_t a, int16_t) const { return int16_t(int32_t(x) - FixMul<C2>::r(a)); }
    static size_t span16(int16_t* d, const int16_t* a, const int16_t* b, size_t n) {
        return fix_span<C2, true, true>(d, a, b, n);
    }
};

// The four steps over a line of n >= 2 positions. `apply(k, l, r, op)` runs op on position k
// from positions l and r; a position with one neighbour gets it twice (a doubled sum), except
// in the inverse closed forms, which take the doubled multiplier on it instead.
template <bool Inverse, class Apply>
inline void four_steps(size_t n, int parity, bool closed, Apply apply) {
    const size_t d0 = parity ? 0 : 1, s0 = 1 - d0;
    auto step = [&](size_t first, auto op, auto op_one) {
        for (size_t k = first; k < n; k += 2) {
            const bool has_l = k > 0, has_r = k + 1 < n;
            const size_t l = has_l ? k - 1 : k + 1, r = has_r ? k + 1 : k - 1;
            if (closed && !(has_l && has_r)) apply(k, l, l, op_one);
            else apply(k, l, r, op);
        }
    };
    if constexpr (!Inverse) {
        step(d0, FixAdd<kFix97Alpha>{}, FixAdd<kFix97Alpha>{});
        step(s0, FixAdd<kFix97Beta>{}, FixAdd<kFix97Beta>{});
        step(d0, FixAdd<kFix97Gamma>{}, FixAdd<kFix97Gamma>{});
        step(s0, FixAdd<kFix97Delta>{}, FixAdd<kFix97Delta>{});
    } else {
        step(s0, FixSub<kFix97Delta>{}, FixSubOne<kFix97TwoDelta>{});
        step(d0, FixSub<kFix97Gamma>{}, FixSubOne<kFix97TwoGamma>{});
        step(s0, FixSub<kFix97Beta>{}, FixSubOne<kFix97TwoBeta>{});
        step(d0, FixSub<kFix97Alpha>{}, FixSubOne<kFix97TwoAlpha>{});
    }
}

// A line of one sample is scaled instead of lifted.
inline int16_t single_forward(int16_t x, int parity, int shift) {
    const int64_t c = parity ? kFix97TwoOverK : kFix97K;
    return int16_t((int64_t(x) * c + 32768) >> (16 + shift));
}
inline int16_t single_inverse(int16_t x, int parity, int shift) {
    const int64_t v = parity ? (((int64_t(x) * kFix97K + 1) >> 1) + 32768) >> 16
                             : (int64_t(x) * kFix97InvK + 32768) >> 16;
    return int16_t(uint16_t(uint64_t(v) << shift));
}

inline int16_t shift_right(int16_t v, int s) { return int16_t(int32_t(v) >> s); }
inline int16_t shift_left(int16_t v, int s) { return int16_t(uint16_t(uint32_t(uint16_t(v)) << s)); }

template <bool Inverse>
void line_1d(int16_t* x, size_t n, ptrdiff_t stride, int parity, int shift, bool closed) {
    if (n == 0) return;
    if (n == 1) {
        x[0] = Inverse ? single_inverse(x[0], parity & 1, shift) : single_forward(x[0], parity & 1, shift);
        return;
    }
    auto at = [&](size_t k) -> int16_t& { return x[ptrdiff_t(k) * stride]; };
    four_steps<Inverse>(n, parity & 1, closed,
                        [&](size_t k, size_t l, size_t r, auto op) { at(k) = op(at(k), at(l), at(r)); });
    if (shift == 0) return;
    for (size_t k = 0; k < n; ++k) at(k) = Inverse ? shift_left(at(k), shift) : shift_right(at(k), shift);
}

// Horizontal level on one line through the de-interleaved copy in `work`.
void forward_line(int16_t* x, size_t n, size_t cs, int p, int shift, int16_t* work) {
    if (n == 0) return;
    if (n == 1) {
        x[0] = single_forward(x[0], p, shift);
        return;
    }
    const size_t nl = lift::low_count(n, p), nh = n - nl;
    int16_t* s = work;
    int16_t* d = work + nl;
    lift::split_line(x, n, cs, p, s, d);
    lift::lift_line(d, nh, s, nl, -p, FixAdd<kFix97Alpha>{});
    lift::lift_line(s, nl, d, nh, p - 1, FixAdd<kFix97Beta>{});
    lift::lift_line(d, nh, s, nl, -p, FixAdd<kFix97Gamma>{});
    lift::lift_line(s, nl, d, nh, p - 1, FixAdd<kFix97Delta>{});
    if (shift)
        for (size_t i = 0; i < n; ++i) work[i] = shift_right(work[i], shift);
    lift::merge_line(x, n, cs, p, s, d);
}

void inverse_line(int16_t* x, size_t n, size_t cs, int p, int shift, int16_t* work) {
    if (n < 5) {
        line_1d<true>(x, n, ptrdiff_t(cs), p, shift, true);
        return;
    }
    const size_t nl = lift::low_count(n, p), nh = n - nl;
    int16_t* s = work;
    int16_t* d = work + nl;
    lift::split_line(x, n, cs, p, s, d);
    lift::lift_line(s, nl, d, nh, p - 1, FixSub<kFix97Delta>{});
    lift::lift_line(d, nh, s, nl, -p, FixSub<kFix97Gamma>{});
    lift::lift_line(s, nl, d, nh, p - 1, FixSub<kFix97Beta>{});
    lift::lift_line(d, nh, s, nl, -p, FixSub<kFix97Alpha>{});
    if (shift)
        for (size_t i = 0; i < n; ++i) work[i] = shift_left(work[i], shift);
    lift::merge_line(x, n, cs, p, s, d);
}

// Vertical step k of row t from its neighbours a and b: forward 1 and 3 on the odd rows, 2 and 4
// on the even ones; inverse 1 and 3 on the even rows, 2 and 4 on the odd ones.
template <bool Inverse>
inline void vstep(int k, size_t t, int rp, int16_t* dst, const int16_t* a, const int16_t* b, size_t n, size_t stride) {
    const bool odd = ((t + size_t(rp)) & 1) != 0;
    if (odd != (((k & 1) != 0) != Inverse)) return;
    if constexpr (!Inverse) {
        switch (k) {
            case 1: lift::row_op(dst, a, b, n, stride, FixAdd<kFix97Alpha>{}); break;
            case 2: lift::row_op(dst, a, b, n, stride, FixAdd<kFix97Beta>{}); break;
            case 3: lift::row_op(dst, a, b, n, stride, FixAdd<kFix97Gamma>{}); break;
            default: lift::row_op(dst, a, b, n, stride, FixAdd<kFix97Delta>{}); break;
        }
    } else {
        switch (k) {
            case 1: lift::row_op(dst, a, b, n, stride, FixSub<kFix97Delta>{}); break;
            case 2: lift::row_op(dst, a, b, n, stride, FixSub<kFix97Gamma>{}); break;
            case 3: lift::row_op(dst, a, b, n, stride, FixSub<kFix97Beta>{}); break;
            default: lift::row_op(dst, a, b, n, stride, FixSub<kFix97Alpha>{}); break;
        }
    }
}

// Work layout: a ring of 6 lines for strided levels, then the line copy.
constexpr size_t kRingFix = 6;

template <bool Inverse>
void level_2d(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
              size_t first_col, size_t col_step, int rp, int cp, void* work, int shift) {
    if (rows == 0 || cols == 0) return;
    int16_t* base = rows_ptr[first_row] + first_col;
    int16_t* ring = static_cast<int16_t*>(work);
    int16_t* buf = ring + kRingFix * cols;
    const size_t row_stride = row_step * pitch;
    auto hline = [&](int16_t* x, size_t stride) {
        if (Inverse) inverse_line(x, cols, stride, cp, shift, buf);
        else forward_line(x, cols, stride, cp, shift, buf);
    };
    auto row = [&](size_t t) { return base + t * row_stride; };
    if (rows == 1) {
        // The vertical single-sample scaling, unshifted.
        lift::row_scale(base, cols, col_step,
                        [rp](int16_t v) { return Inverse ? single_inverse(v, rp, 0) : single_forward(v, rp, 0); });
        hline(base, col_step);
        return;
    }
    if (Inverse && rows < 5) {
        // The closed forms, a whole row per step.
        four_steps<true>(rows, rp, true, [&](size_t k, size_t l, size_t r, auto op) {
            lift::row_op(row(k), row(l), row(r), cols, col_step, op);
        });
        for (size_t t = 0; t < rows; ++t) hline(row(t), col_step);
        return;
    }
    auto step = [&](int k, size_t t, int16_t* dst, const int16_t* a, const int16_t* b, size_t stride) {
        vstep<Inverse>(k, t, rp, dst, a, b, cols, stride);
    };
    // Vertical first in both directions: the horizontal pass of a row runs once its vertical
    // steps are done.
    lift::level_2d<4, true>(base, row_stride, rows, cols, col_step, ring, step, hline);
}

}  // namespace

void F_bi97_Transform_Mux_1D_smallFixed16(int16_t* x, size_t n, ptrdiff_t stride, int parity, int shift) {
    line_1d<false>(x, n, stride, parity, shift, false);
}

void F_bi97_InvTransform_Mux_1D_smallFixed16(int16_t* x, size_t n, ptrdiff_t stride, int parity, int shift) {
    line_1d<true>(x, n, stride, parity, shift, n < 5);
}

void F_bi97_Transform_Mux_1DFixed16(int16_t* x, size_t n, ptrdiff_t stride, int parity, int shift) {
    if (n < 5) {
        F_bi97_Transform_Mux_1D_smallFixed16(x, n, stride, parity, shift);
        return;
    }
    line_1d<false>(x, n, stride, parity, shift, false);
}

void F_bi97_InvTransform_Mux_1DFixed16(int16_t* x, size_t n, ptrdiff_t stride, int parity, int shift) {
    if (n < 5) {
        F_bi97_InvTransform_Mux_1D_smallFixed16(x, n, stride, parity, shift);
        return;
    }
    line_1d<true>(x, n, stride, parity, shift, false);
}

void F_bi97_Transform_MuxFixed16(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                                 size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                                 void* work, int shift) {
    level_2d<false>(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity & 1,
                    col_parity & 1, work, shift);
}

void F_bi97_InvTransform_MuxFixed16(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row,
                                    size_t row_step, size_t cols, size_t first_col, size_t col_step, int row_parity,
                                    int col_parity, void* work, int shift) {
    level_2d<true>(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity & 1,
                   col_parity & 1, work, shift);
}
