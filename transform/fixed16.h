// Irreversible 9/7 lifting in 16-bit fixed point, one level, in place over interleaved subbands:
// the twin of the float kernels with 16.16 multipliers, a defined rounding and a per-level right
// shift (forward; left shift inverse) that keeps the low-pass band within 16 bits over many levels.
// Every lifting result is truncated to 16 bits. The matching subband gains are those of
// make_subband_list_ZS_FXPT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xform.h"

// Lifting constants times 65536. The doubled ones serve the inverse closed forms (lines of 2 to
// 4 samples) where a neighbour is mirrored; they are not exactly twice the single ones.
inline constexpr int32_t kFix97Alpha = -103953;
inline constexpr int32_t kFix97Beta = -3472;
inline constexpr int32_t kFix97Gamma = 57861;
inline constexpr int32_t kFix97Delta = 29064;
inline constexpr int32_t kFix97K = 80621;
inline constexpr int32_t kFix97TwoOverK = 106548;
inline constexpr int32_t kFix97InvK = 53274;
inline constexpr int32_t kFix97TwoDelta = 58131;
inline constexpr int32_t kFix97TwoGamma = 115725;
inline constexpr int32_t kFix97TwoBeta = -6944;
inline constexpr int32_t kFix97TwoAlpha = -207898;

// Right shift of level index k (0 = finest) is entry k + 1: 1 when (j - 1) mod 5 is 0, 1 or 3.
// Over five levels the low-pass band grows by K^10 / 2^3, about 0.99.
inline constexpr int16_t scaling_shift_97[kMaxDecompositionLevels + 1] = {
    0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1};

// One level over the n samples at line[k * stride]; parity 1 when the first sample sits at an
// odd coordinate. The forward shifts every output right by `shift`, the inverse left. Lines
// shorter than 5 go to the _small forms. Plain scalar forms.
void F_bi97_Transform_Mux_1DFixed16(int16_t* line, size_t n, ptrdiff_t stride, int parity, int shift);
void F_bi97_InvTransform_Mux_1DFixed16(int16_t* line, size_t n, ptrdiff_t stride, int parity, int shift);
void F_bi97_Transform_Mux_1D_smallFixed16(int16_t* line, size_t n, ptrdiff_t stride, int parity, int shift);
void F_bi97_InvTransform_Mux_1D_smallFixed16(int16_t* line, size_t n, ptrdiff_t stride, int parity, int shift);

// One 2-D level, arguments as for the float kernels plus the level's shift: the vertical
// lifting first, unshifted, then the horizontal lines with the shift, in both directions.
// `work` holds at least F_bi97_work_bytesFixed16(cols) bytes.
void F_bi97_Transform_MuxFixed16(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step,
                                 size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                                 void* work, int shift);
void F_bi97_InvTransform_MuxFixed16(int16_t** rows_ptr, size_t pitch, size_t rows, size_t first_row,
                                    size_t row_step, size_t cols, size_t first_col, size_t col_step, int row_parity,
                                    int col_parity, void* work, int shift);

constexpr size_t F_bi97_work_bytesFixed16(size_t cols) { return (7 * cols + 8) * sizeof(int16_t); }
