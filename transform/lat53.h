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

// Scratch the 2-D kernels need for a level `cols` samples wide.
constexpr size_t I_bi53_work_bytes(size_t cols) { return (5 * cols + 8) * sizeof(int32_t); }
