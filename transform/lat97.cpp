/*
 * Applies and undoes one level of a four-step lifting transform on float samples, along a strided
 * line or over a 2-D grid. Each step changes the samples of one parity from their two neighbours
 * of the other, and the inverse runs the steps backwards with the sign flipped. The 1-D functions
 * step along the line directly. The 2-D ones hand a vertical step and a horizontal line pass to
 * the lift templates, and the line pass works on a split copy in the caller's scratch. The
 * two-phase forms reuse the same pieces, and their phases must run in order.
 */
#include "lat97.h"

#include "lift_common.h"

namespace {

// Both neighbours have the opposite parity to k: in a line of 5, position 0 uses 1 twice and
// position 4 uses 3 twice. With a single sample k - 1 would wrap, so callers handle n == 1 first.
inline size_t left_of(size_t k) { return k == 0 ? 1 : k - 1; }
inline size_t right_of(size_t k, size_t n) { return k + 1 < n ? k + 1 : k - 1; }

// Forward steps add (left + right) * c; inverse steps subtract it, in the same
// single-precision order, so the inverse undoes the forward up to rounding.
template <int Step>
constexpr float kCoef = Step == 1 ? kLift97Alpha : Step == 2 ? kLift97Beta : Step == 3 ? kLift97Gamma : kLift97Delta;

template <int Step>
struct Add97 {
    template <class V>
    V operator()(V x, V a, V b) const { return (a + b) * kCoef<Step> + x; }
};
// Undoing a step needs the a and b that Add97 saw. They are still there because a step leaves its
// neighbours' parity untouched and the later steps have already been undone.
template <int Step>
struct Sub97 {
    template <class V>
    V operator()(V x, V a, V b) const { return x - (a + b) * kCoef<Step>; }
};

// Scalar in-place lifting step over the samples of one parity of a strided line.
template <class Op>
inline void line_step(float* x, size_t n, ptrdiff_t stride, size_t first, Op op) {
    // Only one parity is written and only the other is read, so updating in place does not depend
    // on the visiting order.
    for (size_t k = first; k < n; k += 2) {
        // The cast keeps the product signed, so a negative stride walks backwards from x.
        float& v = x[ptrdiff_t(k) * stride];
        v = op(v, x[ptrdiff_t(left_of(k)) * stride], x[ptrdiff_t(right_of(k, n)) * stride]);
    }
}

// The four forward or inverse steps on a strided line of n >= 2 samples.
inline void forward_steps(float* x, size_t n, ptrdiff_t stride, int parity) {
    // d0 is the first position at an odd coordinate and s0 the first at an even one, so parity 1
    // gives d0 = 0 and s0 = 1. The steps cannot be reordered, as each reads what the one before it
    // wrote.
    const size_t d0 = parity ? 0 : 1, s0 = 1 - d0;
    line_step(x, n, stride, d0, Add97<1>{});
    line_step(x, n, stride, s0, Add97<2>{});
    line_step(x, n, stride, d0, Add97<3>{});
    line_step(x, n, stride, s0, Add97<4>{});
}

inline void inverse_steps(float* x, size_t n, ptrdiff_t stride, int parity) {
    const size_t d0 = parity ? 0 : 1, s0 = 1 - d0;
    line_step(x, n, stride, s0, Sub97<4>{});
    line_step(x, n, stride, d0, Sub97<3>{});
    line_step(x, n, stride, s0, Sub97<2>{});
    line_step(x, n, stride, d0, Sub97<1>{});
}

// A line of ones leaves forward_steps with about 1.2301741, which is K, at even coordinates and
// about 0 at odd ones. Multiplying a lone even sample by K therefore puts it on the same scale as
// the low samples of longer lines.
inline float single_forward(float v, int parity) { return v * (parity ? kLift97TwoOverK : kLift97K); }
inline float single_inverse(float v, int parity) { return v * (parity ? kLift97KOverTwo : kLift97InvK); }

// Vertical step k of the forward on row t from its neighbours a and b, over n samples: steps 1
// and 3 act on the odd rows, 2 and 4 on the even ones.
inline void forward_vstep(int k, size_t t, int rp, float* dst, const float* a, const float* b, size_t n,
                          size_t stride) {
    const bool odd = ((t + size_t(rp)) & 1) != 0;
    // Step and row must agree in parity: with rp = 1, row 0 is odd and takes steps 1 and 3, while
    // row 1 takes 2 and 4.
    if (odd != ((k & 1) != 0)) return;
    switch (k) {
        case 1: lift::row_op(dst, a, b, n, stride, Add97<1>{}); break;
        case 2: lift::row_op(dst, a, b, n, stride, Add97<2>{}); break;
        case 3: lift::row_op(dst, a, b, n, stride, Add97<3>{}); break;
        default: lift::row_op(dst, a, b, n, stride, Add97<4>{}); break;
    }
}

// Vertical step k of the inverse on row t from its neighbours a and b, over n samples; in
// order, steps 4 (even rows), 3 (odd), 2 (even), 1 (odd).
inline void inverse_vstep(int k, size_t t, int rp, float* dst, const float* a, const float* b, size_t n,
                          size_t stride) {
    const bool odd = ((t + size_t(rp)) & 1) != 0;
    // Here k counts in order of application, so it undoes forward step 5 - k and the parity test
    // is the reverse of the forward one: k = 1 undoes step 4, on even rows.
    if (odd == ((k & 1) != 0)) return;
    switch (k) {
        case 1: lift::row_op(dst, a, b, n, stride, Sub97<4>{}); break;
        case 2: lift::row_op(dst, a, b, n, stride, Sub97<3>{}); break;
        case 3: lift::row_op(dst, a, b, n, stride, Sub97<2>{}); break;
        default: lift::row_op(dst, a, b, n, stride, Sub97<1>{}); break;
    }
}

// Horizontal level on one line through the de-interleaved copy in `work`.
void forward_line(float* x, size_t n, size_t cs, int p, float* work) {
    if (n == 0) return;
    if (n == 1) {
        x[0] = single_forward(x[0], p);
        return;
    }
    const size_t nl = lift::low_count(n, p), nh = n - nl;
    // The low samples fill work[0, nl) and the high ones the rest, so work needs room for n
    // floats.
    float* s = work;
    float* d = work + nl;
    lift::split_line(x, n, cs, p, s, d);
    // The last argument places the left neighbour: with p = 0, high sample i lies between low
    // samples i and i + 1, with p = 1 between i - 1 and i. For low samples the shift is p - 1 by
    // the same reasoning.
    lift::lift_line(d, nh, s, nl, -p, Add97<1>{});
    lift::lift_line(s, nl, d, nh, p - 1, Add97<2>{});
    lift::lift_line(d, nh, s, nl, -p, Add97<3>{});
    lift::lift_line(s, nl, d, nh, p - 1, Add97<4>{});
    lift::merge_line(x, n, cs, p, s, d);
}

void inverse_line(float* x, size_t n, size_t cs, int p, float* work) {
    if (n == 0) return;
    if (n == 1) {
        x[0] = single_inverse(x[0], p);
        return;
    }
    const size_t nl = lift::low_count(n, p), nh = n - nl;
    float* s = work;
    float* d = work + nl;
    lift::split_line(x, n, cs, p, s, d);
    // The low samples go first because forward_line changed them last.
    lift::lift_line(s, nl, d, nh, p - 1, Sub97<4>{});
    lift::lift_line(d, nh, s, nl, -p, Sub97<3>{});
    lift::lift_line(s, nl, d, nh, p - 1, Sub97<2>{});
    lift::lift_line(d, nh, s, nl, -p, Sub97<1>{});
    lift::merge_line(x, n, cs, p, s, d);
}

}  // namespace

void F_bi97_Transform_Mux_1D_small(float* x, size_t n, ptrdiff_t stride, int parity) {
    if (n == 0) return;
    if (n == 1) {
        x[0] = single_forward(x[0], parity);
        return;
    }
    // The local array below holds four samples, so longer lines must leave here.
    if (n > 4) {
        forward_steps(x, n, stride, parity);
        return;
    }
    // Closed form on locals: the four steps with mirrored neighbours.
    float v[4];
    for (size_t k = 0; k < n; ++k) v[k] = x[ptrdiff_t(k) * stride];
    forward_steps(v, n, 1, parity);
    for (size_t k = 0; k < n; ++k) x[ptrdiff_t(k) * stride] = v[k];
}

void F_bi97_InvTransform_Mux_1D_small(float* x, size_t n, ptrdiff_t stride, int parity) {
    if (n == 0) return;
    if (n == 1) {
        x[0] = single_inverse(x[0], parity);
        return;
    }
    if (n > 4) {
        inverse_steps(x, n, stride, parity);
        return;
    }
    float v[4];
    for (size_t k = 0; k < n; ++k) v[k] = x[ptrdiff_t(k) * stride];
    inverse_steps(v, n, 1, parity);
    for (size_t k = 0; k < n; ++k) x[ptrdiff_t(k) * stride] = v[k];
}

void F_bi97_Transform_Mux_1D(float* x, size_t n, ptrdiff_t stride, int parity) {
    // Only the lowest bit counts from here on. The _small forms test parity for nonzero instead,
    // so a parity of 2 is even here but would be odd if passed to them directly.
    parity &= 1;
    if (n < 5) {
        F_bi97_Transform_Mux_1D_small(x, n, stride, parity);
        return;
    }
    forward_steps(x, n, stride, parity);
}

void F_bi97_InvTransform_Mux_1D(float* x, size_t n, ptrdiff_t stride, int parity) {
    parity &= 1;
    if (n < 5) {
        F_bi97_InvTransform_Mux_1D_small(x, n, stride, parity);
        return;
    }
    inverse_steps(x, n, stride, parity);
}

// Work layout: a ring of 6 lines for strided levels, then the line copy.
constexpr size_t kRing97 = 6;

void F_bi97_Transform_Mux(float** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                          size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                          void* work) {
    if (rows == 0 || cols == 0) return;
    const int rp = row_parity & 1, cp = col_parity & 1;
    float* base = rows_ptr[first_row] + first_col;
    float* ring = static_cast<float*>(work);
    // The ring and this line take 7 * cols floats together, which F_bi97_work_bytes covers;
    // raising kRing97 means raising that too.
    float* buf = ring + kRing97 * cols;
    if (rows == 1) {
        const float f = rp ? kLift97TwoOverK : kLift97K;
        // A 1 x 1 level gets both factors, this one for the row and another in forward_line for
        // the column.
        lift::row_scale(base, cols, col_step, [f](float v) { return v * f; });
        forward_line(base, cols, col_step, cp, buf);
        return;
    }
    auto vstep = [&](int k, size_t t, float* dst, const float* a, const float* b, size_t stride) {
        forward_vstep(k, t, rp, dst, a, b, cols, stride);
    };
    // The first template argument matches the four values of k that forward_vstep handles. The row
    // distance is in elements: row_step 2 with pitch 100 gives 200.
    lift::level_2d<4, true>(base, row_step * pitch, rows, cols, col_step, ring, vstep,
                            [&](float* x, size_t stride) { forward_line(x, cols, stride, cp, buf); });
}

void F_bi97_InvTransform_Mux(float** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                             size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                             void* work) {
    if (rows == 0 || cols == 0) return;
    const int rp = row_parity & 1, cp = col_parity & 1;
    float* base = rows_ptr[first_row] + first_col;
    float* ring = static_cast<float*>(work);
    float* buf = ring + kRing97 * cols;
    if (rows == 1) {
        inverse_line(base, cols, col_step, cp, buf);
        // The row factor comes off after the horizontal pass, mirroring the forward, which applies
        // it before.
        const float f = rp ? kLift97KOverTwo : kLift97InvK;
        lift::row_scale(base, cols, col_step, [f](float v) { return v * f; });
        return;
    }
    auto vstep = [&](int k, size_t t, float* dst, const float* a, const float* b, size_t stride) {
        inverse_vstep(k, t, rp, dst, a, b, cols, stride);
    };
    lift::level_2d<4, false>(base, row_step * pitch, rows, cols, col_step, ring, vstep,
                             [&](float* x, size_t stride) { inverse_line(x, cols, stride, cp, buf); });
}

void F_bi97_InvTransform_Part(float** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                              size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                              int phase, size_t from, size_t to, void* work) {
    if (rows == 0 || cols == 0) return;
    const int rp = row_parity & 1, cp = col_parity & 1;
    // Only the horizontal pass needs the line copy, so phase 1 leaves buf null. Threads sharing
    // phase 0 would overwrite each other's copy if they shared work.
    float* buf = phase == 0 ? static_cast<float*>(work) + kRing97 * cols : nullptr;
    auto hline = [&](float* x, size_t stride) {
        inverse_line(x, cols, stride, cp, buf);
        // A single row has no vertical steps; its scaling stands in for them.
        if (rows == 1) {
            const float f = rp ? kLift97KOverTwo : kLift97InvK;
            lift::row_scale(x, cols, stride, [f](float v) { return v * f; });
        }
    };
    auto vstep = [&](int k, size_t t, float* dst, const float* a, const float* b, size_t n, size_t stride) {
        inverse_vstep(k, t, rp, dst, a, b, n, stride);
    };
    lift::level_part<4>(rows_ptr[first_row] + first_col, row_step * pitch, rows, cols, col_step, phase, from, to,
                        hline, vstep);
}

void F_bi97_Transform_Part(float** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                           size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity, int phase,
                           size_t from, size_t to, void* work) {
    if (rows == 0 || cols == 0) return;
    const int rp = row_parity & 1, cp = col_parity & 1;
    // The horizontal pass is phase 1 here, the opposite of the inverse, so the test for buf is
    // swapped as well.
    float* buf = phase == 1 ? static_cast<float*>(work) + kRing97 * cols : nullptr;
    auto hline = [&](float* x, size_t stride) {
        // A single row has no vertical steps; its scaling stands in for them.
        if (rows == 1) {
            const float f = rp ? kLift97TwoOverK : kLift97K;
            lift::row_scale(x, cols, stride, [f](float v) { return v * f; });
        }
        forward_line(x, cols, stride, cp, buf);
    };
    auto vstep = [&](int k, size_t t, float* dst, const float* a, const float* b, size_t n, size_t stride) {
        forward_vstep(k, t, rp, dst, a, b, n, stride);
    };
    // The vertical step precedes the line pass in the arguments, as the phases do; level_part
    // above takes them the other way round.
    lift::forward_level_part<4>(rows_ptr[first_row] + first_col, row_step * pitch, rows, cols, col_step, phase, from,
                                to, vstep, hline);
}
