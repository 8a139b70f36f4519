// Growth of the region-of-interest mask through the wavelet levels: after each forward level
// the mask bytes at the level's positions say which of its coefficients belong to the region.
#pragma once

#include <cstddef>
#include <cstdint>

// One level over a byte mask whose rows lie `pitch` bytes apart in one block (the tile
// width); the level geometry is the one the transform of that level used: position (r, c)
// is rows_ptr[first_row][first_col + c * col_step] + r * row_step * pitch. Columns are
// grown first, then rows, as the forward transform runs.
void Grow_Mask_53_Mux(uint8_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                      size_t first_col, size_t col_step, int row_parity, int col_parity);
void Grow_Mask_97_Mux(uint8_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                      size_t first_col, size_t col_step, int row_parity, int col_parity);

// One line of n positions at line[k * stride]; parity 1 when the first position sits at an
// odd coordinate. Every position becomes 1 when the mask held a non-zero byte within its
// window (5/3: 2 for even positions, 1 for odd; 9/7: 3 and 4), else 0.
void Grow_Mask_53_Mux_1D(uint8_t* line, size_t n, ptrdiff_t stride, int parity);
void Grow_Mask_97_Mux_1D(uint8_t* line, size_t n, ptrdiff_t stride, int parity);

// The same 2-D level with the per-position forms only, where the kernels above take eight
// adjacent positions at a time (the scalar reference of those).
void grow_mask_level_per_position(bool is97, uint8_t** rows_ptr, size_t pitch, size_t rows, size_t first_row,
                                  size_t row_step, size_t cols, size_t first_col, size_t col_step, int row_parity,
                                  int col_parity);
