// Building blocks shared by the lifting kernels: streamed vertical lifting over
// whole rows and horizontal lifting on de-interleaved line copies. Everything
// here is inline so the per-filter operations are folded into the loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vector_lanes.h"

namespace lift {

// Neighbour rows under whole-sample symmetric extension (n >= 2).
inline size_t row_before(size_t t) { return t == 0 ? 1 : t - 1; }
inline size_t row_after(size_t t, size_t n) { return t + 1 < n ? t + 1 : t - 1; }

// Four-lane vectors (GCC/Clang vector extensions, SSE2 width) for the stride-1
// loops, so they vectorise at every optimisation level; other sample types
// stay scalar.
template <class T>
struct Lanes {
    static constexpr bool enabled = false;
};
template <>
struct Lanes<int32_t> {
    static constexpr bool enabled = true;
    typedef int32_t type __attribute__((vector_size(16)));
};
template <>
struct Lanes<float> {
    static constexpr bool enabled = true;
    typedef float type __attribute__((vector_size(16)));
};

// 16-bit samples: eight lanes; the arithmetic takes four at a time widened to 32 bits and
// narrowed back as the scalar form's conversion does, so both give the same samples for any
// input. No vector is wider than 16 bytes: wider ones would be passed differently with and
// without AVX, and the kernels are built for the baseline target.
typedef int16_t I16x8 __attribute__((vector_size(16)));


// dst[c] = op(dst[c], a[c], b[c]) over n contiguous samples. The operations are
// written once for scalars and vectors alike.
template <class T, class Op>
inline void span_op(T* dst, const T* a, const T* b, size_t n, Op op) {
    size_t c = 0;
    // An operation with a 16-bit span form of its own runs the whole blocks with it.
    if constexpr (std::is_same_v<T, int16_t> && requires { op.span16(dst, a, b, n); }) {
        c = op.span16(dst, a, b, n);
    } else if constexpr (std::is_same_v<T, int16_t>) {
        // Each half widened by interleaving the samples with their sign masks (little-endian
        // lanes), the results narrowed by taking the low half of every 32-bit lane.
        using W = Lanes<int32_t>::type;
        for (; c + 8 <= n; c += 8) {
            const I16x8 x = load_lanes<I16x8>(dst + c), y = load_lanes<I16x8>(a + c), z = load_lanes<I16x8>(b + c);
            const I16x8 sx = x < 0, sy = y < 0, sz = z < 0;
            const W r0 = op(W(__builtin_shufflevector(x, sx, 0, 8, 1, 9, 2, 10, 3, 11)),
                            W(__builtin_shufflevector(y, sy, 0, 8, 1, 9, 2, 10, 3, 11)),
                            W(__builtin_shufflevector(z, sz, 0, 8, 1, 9, 2, 10, 3, 11)));
            const W r1 = op(W(__builtin_shufflevector(x, sx, 4, 12, 5, 13, 6, 14, 7, 15)),
                            W(__builtin_shufflevector(y, sy, 4, 12, 5, 13, 6, 14, 7, 15)),
                            W(__builtin_shufflevector(z, sz, 4, 12, 5, 13, 6, 14, 7, 15)));
            store_lanes(dst + c, I16x8(__builtin_shufflevector(I16x8(r0), I16x8(r1), 0, 2, 4, 6, 8, 10, 12, 14)));
        }
    }
    if constexpr (Lanes<T>::enabled) {
        using V = typename Lanes<T>::type;
        constexpr size_t W = sizeof(V) / sizeof(T);
        for (; c + 2 * W <= n; c += 2 * W) {
            const V r0 = op(load_lanes<V>(dst + c), load_lanes<V>(a + c), load_lanes<V>(b + c));
            const V r1 = op(load_lanes<V>(dst + c + W), load_lanes<V>(a + c + W), load_lanes<V>(b + c + W));
            store_lanes(dst + c, r0);
            store_lanes(dst + c + W, r1);
        }
        for (; c + W <= n; c += W) store_lanes(dst + c, op(load_lanes<V>(dst + c), load_lanes<V>(a + c), load_lanes<V>(b + c)));
    }
    for (; c < n; ++c) dst[c] = op(dst[c], a[c], b[c]);
}

// The same over one row of n samples `cs` apart.
template <class T, class Op>
inline void row_op(T* dst, const T* a, const T* b, size_t n, size_t cs, Op op) {
    if (cs == 1) {
        span_op(dst, a, b, n, op);
    } else {
        for (size_t c = 0; c < n; ++c) dst[c * cs] = op(dst[c * cs], a[c * cs], b[c * cs]);
    }
}

template <class T, class Op>
inline void row_scale(T* dst, size_t n, size_t cs, Op op) {
    for (size_t c = 0; c < n; ++c) dst[c * cs] = op(dst[c * cs]);
}

// Runs K vertical lifting steps streamed down `rows` rows: at iteration m,
// step k (1..K) runs on row m - k, so each row meets step k once both of its
// neighbours have finished step k - 1 and before either starts step k + 1.
// `pre(m)` runs on row m before the steps of iteration m (the inverse's
// horizontal pass), `post(t)` on row m - K - 1 after them, when no vertical
// step reads that row any more (the forward's horizontal pass).
template <int K, class Step, class Pre, class Post>
inline void stream_rows(size_t rows, Step step, Pre pre, Post post) {
    for (size_t m = 0; m < rows + K + 1; ++m) {
        if (m < rows) pre(m);
        for (size_t k = 1; k <= size_t(K) && k <= m; ++k) {
            if (m - k < rows) step(int(k), m - k);
        }
        if (m >= size_t(K) + 1 && m - K - 1 < rows) post(m - K - 1);
    }
}

// dst[c] = src[c * cs]; every other sample (cs = 2, the second level) by shuffles.
template <class T>
inline void gather_row(T* dst, const T* src, size_t cols, size_t cs) {
    size_t c = 0;
    if constexpr (Lanes<T>::enabled) {
        using V = typename Lanes<T>::type;
        if (cs == 2) {
            for (; 2 * c + 8 <= 2 * cols - 1; c += 4) {
                const V a = load_lanes<V>(src + 2 * c), b = load_lanes<V>(src + 2 * c + 4);
                store_lanes(dst + c, V(__builtin_shufflevector(a, b, 0, 2, 4, 6)));
            }
        }
    }
    for (; c < cols; ++c) dst[c] = src[c * cs];
}

// src[c] back to dst[c * cs], leaving the samples in between as they are.
template <class T>
inline void scatter_row(T* dst, const T* src, size_t cols, size_t cs) {
    size_t c = 0;
    if constexpr (Lanes<T>::enabled) {
        using V = typename Lanes<T>::type;
        if (cs == 2) {
            for (; 2 * c + 8 <= 2 * cols - 1; c += 4) {
                const V v = load_lanes<V>(src + c), a = load_lanes<V>(dst + 2 * c), b = load_lanes<V>(dst + 2 * c + 4);
                store_lanes(dst + 2 * c, V(__builtin_shufflevector(v, a, 0, 5, 1, 7)));
                store_lanes(dst + 2 * c + 4, V(__builtin_shufflevector(v, b, 2, 5, 3, 7)));
            }
        }
    }
    for (; c < cols; ++c) dst[c * cs] = src[c];
}

// One 2-D level of K vertical lifting steps and a horizontal pass, rows >= 2.
// `vstep(k, t, dst, a, b, stride)` applies vertical step k to row t (it checks
// the row's parity itself) from its neighbours a and b; `hline(x, stride)` is
// the horizontal pass, run after the vertical steps (Forward) or before them.
// Rows whose samples lie `cs` > 1 apart are copied into a ring of K + 2
// contiguous lines as they enter and back once finished, so every lifting
// loop runs on contiguous samples; the ring holds exactly the rows in flight.
template <int K, bool Forward, class T, class VStep, class HLine>
inline void level_2d(T* base, size_t row_stride, size_t rows, size_t cols, size_t cs, T* ring, VStep vstep,
                     HLine hline) {
    constexpr size_t R = size_t(K) + 2;
    const bool gather = cs != 1;
    const size_t stride = gather ? 1 : cs;
    auto row = [&](size_t t) -> T* { return gather ? ring + (t % R) * cols : base + t * row_stride; };
    auto pre = [&](size_t m) {
        if (gather) gather_row(ring + (m % R) * cols, base + m * row_stride, cols, cs);
        if (!Forward) hline(row(m), stride);
    };
    auto post = [&](size_t t) {
        if (Forward) hline(row(t), stride);
        if (gather) scatter_row(base + t * row_stride, ring + (t % R) * cols, cols, cs);
    };
    auto step = [&](int k, size_t t) { vstep(k, t, row(t), row(row_before(t)), row(row_after(t, rows)), stride); };
    stream_rows<K>(rows, step, pre, post);
}

// The K vertical steps of a level on its columns [from, to) only, streamed down the rows; a
// step on n samples is `vstep(k, t, dst, a, b, n, stride)`.
template <int K, class T, class VStep>
inline void vertical_part(T* base, size_t row_stride, size_t rows, size_t cols, size_t cs, size_t from, size_t to,
                          VStep vstep) {
    to = to < cols ? to : cols;
    if (rows < 2 || from >= to) return;
    const size_t n = to - from;
    T* first = base + from * cs;
    auto row = [&](size_t t) { return first + t * row_stride; };
    auto step = [&](int k, size_t t) { vstep(k, t, row(t), row(row_before(t)), row(row_after(t, rows)), n, cs); };
    stream_rows<K>(rows, step, [](size_t) {}, [](size_t) {});
}

// An inverse level split for threads to share. Its horizontal pass reads and writes one row
// only, and each of its vertical steps one column only; the whole-level form runs every
// row's horizontal pass before any vertical step touches the row, so the horizontal passes of
// all rows (phase 0, on rows [from, to)) and then the K vertical steps on any split of the
// columns (phase 1, on columns [from, to)) compute the same samples. `hline(x, stride)` is the
// horizontal pass of one row; `vstep(k, t, dst, a, b, n, stride)` vertical step k on n samples.
template <int K, class T, class HLine, class VStep>
inline void level_part(T* base, size_t row_stride, size_t rows, size_t cols, size_t cs, int phase, size_t from,
                       size_t to, HLine hline, VStep vstep) {
    if (phase == 0) {
        for (size_t t = from; t < to && t < rows; ++t) hline(base + t * row_stride, cs);
        return;
    }
    vertical_part<K>(base, row_stride, rows, cols, cs, from, to, vstep);
}

// A forward level split for threads to share. Each of its vertical steps reads and writes one
// column only, and the whole-level form runs a row's horizontal pass only once no vertical step
// reads the row any more, so the K vertical steps on any split of the columns (phase 0, on
// columns [from, to)) and then the horizontal passes of all rows (phase 1, on rows [from, to))
// compute the same samples. Arguments as for level_part.
template <int K, class T, class VStep, class HLine>
inline void forward_level_part(T* base, size_t row_stride, size_t rows, size_t cols, size_t cs, int phase,
                               size_t from, size_t to, VStep vstep, HLine hline) {
    if (phase == 1) {
        for (size_t t = from; t < to && t < rows; ++t) hline(base + t * row_stride, cs);
        return;
    }
    vertical_part<K>(base, row_stride, rows, cols, cs, from, to, vstep);
}

// dst[i] = op(dst[i], src[j], src[j + 1]) with j = i + off (off is 0 or -1)
// and indices clamped to [0, ns): on the de-interleaved halves of a line,
// clamping is exactly the whole-sample symmetric extension.
template <class T, class Op>
inline void lift_line(T* dst, size_t nd, const T* src, size_t ns, int off, Op op) {
    auto at = [&](ptrdiff_t j) {
        if (j < 0) j = 0;
        if (j >= ptrdiff_t(ns)) j = ptrdiff_t(ns) - 1;
        return src[j];
    };
    size_t i = 0;
    const size_t lo = off < 0 ? 1 : 0;
    ptrdiff_t hi = ptrdiff_t(ns) - 2 - off;  // last i whose neighbours need no clamp
    if (hi > ptrdiff_t(nd) - 1) hi = ptrdiff_t(nd) - 1;
    for (; i < lo && i < nd; ++i) dst[i] = op(dst[i], at(ptrdiff_t(i) + off), at(ptrdiff_t(i) + off + 1));
    if (ptrdiff_t(i) <= hi) {
        const size_t m = size_t(hi) + 1 - i;
        const T* left = off == 0 ? src + i : src + (i - 1);
        span_op(dst + i, left, left + 1, m, op);
        i += m;
    }
    for (; i < nd; ++i) dst[i] = op(dst[i], at(ptrdiff_t(i) + off), at(ptrdiff_t(i) + off + 1));
}

// Low-pass and high-pass counts of a line of n samples whose first sample has
// coordinate parity p (1 = odd = high-pass).
inline size_t low_count(size_t n, int p) { return (n + 1 - size_t(p)) / 2; }

// Contiguous line: x[2i] to `even`, x[2i + 1] to `odd`.
template <class T>
inline void deinterleave(const T* x, size_t n, T* even, T* odd) {
    size_t i = 0;
    if constexpr (std::is_same_v<T, int16_t>) {
        for (; 2 * i + 16 <= n; i += 8) {
            const I16x8 a = load_lanes<I16x8>(x + 2 * i), b = load_lanes<I16x8>(x + 2 * i + 8);
            store_lanes(even + i, I16x8(__builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14)));
            store_lanes(odd + i, I16x8(__builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15)));
        }
    }
    if constexpr (Lanes<T>::enabled) {
        using V = typename Lanes<T>::type;
        for (; 2 * i + 8 <= n; i += 4) {
            const V a = load_lanes<V>(x + 2 * i), b = load_lanes<V>(x + 2 * i + 4);
            store_lanes(even + i, V(__builtin_shufflevector(a, b, 0, 2, 4, 6)));
            store_lanes(odd + i, V(__builtin_shufflevector(a, b, 1, 3, 5, 7)));
        }
    }
    for (; 2 * i < n; ++i) {
        even[i] = x[2 * i];
        if (2 * i + 1 < n) odd[i] = x[2 * i + 1];
    }
}

template <class T>
inline void interleave(T* x, size_t n, const T* even, const T* odd) {
    size_t i = 0;
    if constexpr (std::is_same_v<T, int16_t>) {
        for (; 2 * i + 16 <= n; i += 8) {
            const I16x8 e = load_lanes<I16x8>(even + i), o = load_lanes<I16x8>(odd + i);
            store_lanes(x + 2 * i, I16x8(__builtin_shufflevector(e, o, 0, 8, 1, 9, 2, 10, 3, 11)));
            store_lanes(x + 2 * i + 8, I16x8(__builtin_shufflevector(e, o, 4, 12, 5, 13, 6, 14, 7, 15)));
        }
    }
    if constexpr (Lanes<T>::enabled) {
        using V = typename Lanes<T>::type;
        for (; 2 * i + 8 <= n; i += 4) {
            const V e = load_lanes<V>(even + i), o = load_lanes<V>(odd + i);
            store_lanes(x + 2 * i, V(__builtin_shufflevector(e, o, 0, 4, 1, 5)));
            store_lanes(x + 2 * i + 4, V(__builtin_shufflevector(e, o, 2, 6, 3, 7)));
        }
    }
    for (; 2 * i < n; ++i) {
        x[2 * i] = even[i];
        if (2 * i + 1 < n) x[2 * i + 1] = odd[i];
    }
}

// Copies the line's low-pass samples to s and its high-pass samples to d.
template <class T>
inline void split_line(const T* x, size_t n, size_t cs, int p, T* s, T* d) {
    if (cs == 1) {
        if (p) deinterleave(x, n, d, s);
        else deinterleave(x, n, s, d);
        return;
    }
    const size_t nl = low_count(n, p), nh = n - nl;
    const T* xs = x + size_t(p) * cs;
    const T* xd = x + size_t(1 - p) * cs;
    for (size_t i = 0; i < nl; ++i) s[i] = xs[2 * i * cs];
    for (size_t i = 0; i < nh; ++i) d[i] = xd[2 * i * cs];
}

template <class T>
inline void merge_line(T* x, size_t n, size_t cs, int p, const T* s, const T* d) {
    if (cs == 1) {
        if (p) interleave(x, n, d, s);
        else interleave(x, n, s, d);
        return;
    }
    const size_t nl = low_count(n, p), nh = n - nl;
    T* xs = x + size_t(p) * cs;
    T* xd = x + size_t(1 - p) * cs;
    for (size_t i = 0; i < nl; ++i) xs[2 * i * cs] = s[i];
    for (size_t i = 0; i < nh; ++i) xd[2 * i * cs] = d[i];
}

}  // namespace lift
