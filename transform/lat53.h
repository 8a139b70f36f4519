// Reversible 5/3 integer lifting, one level, in place over interleaved subbands.
#pragma once

#include <cstddef>
#include <cstdint>

// One level over the n samples at line[k * stride]; parity 1 when the first
// sample sits at an odd coordinate (a high-pass sample). Plain scalar forms.
void I_bi53_Transform_Mux_1D(int32_t* line, size_t n, ptrdiff_t stride, int parity);
void I_bi53_InvTransform_Mux_1D(int32_t* line, size_t n, ptrdiff_t stride, int parity);

// One 2-D level over rows x cols samples of a matrix whose rows lie `pitch`
// elements apart in one block: sample (r, c) of the level is
// rows_ptr[first_row][first_col + c * col_step] + r * row_step * pitch.
// Forward: vertical then horizontal; inverse: horizontal then vertical.
// `work` holds at least I_bi53_work_bytes(cols) bytes.
void I_bi53_Transform_Mux(int32_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                          size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                          void* work);
void I_bi53_InvTransform_Mux(int32_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                             size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                             void* work);

// The same over 16-bit sample storage (arithmetic in 32 bits).
void I_bi53_Transform_Mux(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                          size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                          void* work);
void I_bi53_InvTransform_Mux(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                             size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                             void* work);

// The inverse level in two phases for threads to share: phase 0 is the horizontal pass on rows
// [from, to) of the level, phase 1, once phase 0 has covered every row, the vertical steps on
// columns [from, to). Phase 0 over all rows and then phase 1 over any split of the columns give
// the samples of I_bi53_InvTransform_Mux. `work` as for that kernel, one per thread.
void I_bi53_InvTransform_Part(int32_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                              size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                              int phase, size_t from, size_t to, void* work);
void I_bi53_InvTransform_Part(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                              size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                              int phase, size_t from, size_t to, void* work);

// The forward level in two phases for threads to share: phase 0 is the vertical steps on columns
// [from, to) of the level, phase 1, once phase 0 has covered every column, the horizontal pass on
// rows [from, to). Phase 0 over any split of the columns and then phase 1 over any split of the
// rows give the samples of I_bi53_Transform_Mux. `work` as for that kernel, one per thread.
void I_bi53_Transform_Part(int32_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                           size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity, int phase,
                           size_t from, size_t to, void* work);
void I_bi53_Transform_Part(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                           size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity, int phase,
                           size_t from, size_t to, void* work);

// One inverse lifting step on n contiguous 16-bit samples, each result truncated to 16 bits:
// dst[i] -= (a[i] + b[i] + 2) >> 2 (update) or dst[i] += (a[i] + b[i]) >> 1. The plain form and
// the vectorised one the 16-bit kernels use; both give the same samples for any input.
void I_bi53_InvStep16_Scalar(int16_t* dst, const int16_t* a, const int16_t* b, size_t n, bool update);
void I_bi53_InvStep16(int16_t* dst, const int16_t* a, const int16_t* b, size_t n, bool update);

// Scratch the 2-D kernels need for a level `cols` samples wide.
constexpr size_t I_bi53_work_bytes(size_t cols) { return (5 * cols + 8) * sizeof(int32_t); }
