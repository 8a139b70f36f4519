// Irreversible 9/7 lifting in single precision, one level, in place over
// interleaved subbands. Lines of two or more samples are not scaled by K and
// 1/K: the subband gains carry that factor.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr float kLift97Alpha = -1.5861343f;
inline constexpr float kLift97Beta = -0.052980117f;
inline constexpr float kLift97Gamma = 0.8829111f;
inline constexpr float kLift97Delta = 0.44350687f;
inline constexpr float kLift97K = 1.2301741f;
inline constexpr float kLift97InvK = 0.8128931f;
inline constexpr float kLift97TwoOverK = 1.6257862f;
inline constexpr float kLift97KOverTwo = 0.61508703f;

// One level over the n samples at line[k * stride]; parity 1 when the first
// sample sits at an odd coordinate. Lines shorter than 5 go to the _small forms.
// Plain scalar forms.
void F_bi97_Transform_Mux_1D(float* line, size_t n, ptrdiff_t stride, int parity);
void F_bi97_InvTransform_Mux_1D(float* line, size_t n, ptrdiff_t stride, int parity);
void F_bi97_Transform_Mux_1D_small(float* line, size_t n, ptrdiff_t stride, int parity);
void F_bi97_InvTransform_Mux_1D_small(float* line, size_t n, ptrdiff_t stride, int parity);

// One 2-D level; arguments as for the 5/3 kernels. `work` holds at least
// F_bi97_work_bytes(cols) bytes.
void F_bi97_Transform_Mux(float** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                          size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                          void* work);
void F_bi97_InvTransform_Mux(float** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                             size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                             void* work);

// The inverse level in two phases for threads to share: phase 0 is the horizontal pass on rows
// [from, to) of the level, phase 1, once phase 0 has covered every row, the vertical steps on
// columns [from, to). Phase 0 over all rows and then phase 1 over any split of the columns give
// the samples of F_bi97_InvTransform_Mux. `work` as for that kernel, one per thread.
void F_bi97_InvTransform_Part(float** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                              size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                              int phase, size_t from, size_t to, void* work);

// The forward level in two phases for threads to share, as I_bi53_Transform_Part: the vertical
// steps on columns [from, to) (phase 0), then the horizontal pass on rows [from, to) (phase 1).
void F_bi97_Transform_Part(float** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                           size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity, int phase,
                           size_t from, size_t to, void* work);

constexpr size_t F_bi97_work_bytes(size_t cols) { return (7 * cols + 8) * sizeof(float); }
