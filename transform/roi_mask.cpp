#include "roi_mask.h"

#include <algorithm>

namespace {

struct GrowRule {
    size_t even_window, odd_window;
    // 9/7 lines whose count from the first even position is even set their last four
    // positions from the line's end: the three before the last from its last nine values,
    // the last from its last four.
    bool even_count_tail;
};

constexpr GrowRule kRule53{2, 1, false};
constexpr GrowRule kRule97{3, 4, true};

// Lines grown side by side: adjacent columns of a level are walked row by row, so the
// column pass reads the mask in rows rather than column by column.
constexpr size_t kChunk = 64;
// Values a window still needs left of the position being written (the widest window is 4).
constexpr size_t kRing = 8;
static_assert(kRing >= 4 + 1, "the ring keeps every left neighbour a window reads");

// Grows `lines` lines of n positions in place: position i of line c is at
// base[i * stride + c * line_step]. Every window reads the values from before the growth:
// those already overwritten come from a ring of saved values, the line's tail values are
// taken before the pass starts.
void grow_lines(uint8_t* base, size_t n, ptrdiff_t stride, size_t lines, ptrdiff_t line_step, int parity,
                const GrowRule& g) {
    if (n <= 1) return;  // a single position keeps its value
    const size_t lead = size_t(parity & 1);
    const bool tail = g.even_count_tail && n >= 5 && (n - lead) % 2 == 0;
    for (size_t c0 = 0; c0 < lines; c0 += kChunk) {
        const size_t m = std::min(kChunk, lines - c0);
        uint8_t* b = base + ptrdiff_t(c0) * line_step;
        auto at = [&](size_t i, size_t c) -> uint8_t& { return b[ptrdiff_t(i) * stride + ptrdiff_t(c) * line_step]; };
        uint8_t ring[kRing][kChunk];
        uint8_t last9[kChunk] = {}, last4[kChunk] = {};
        if (tail) {
            for (size_t i = n - std::min<size_t>(9, n); i < n; ++i)
                for (size_t c = 0; c < m; ++c) last9[c] |= at(i, c) != 0;
            for (size_t i = n - 4; i < n; ++i)
                for (size_t c = 0; c < m; ++c) last4[c] |= at(i, c) != 0;
        }
        uint8_t acc[kChunk];
        for (size_t i = 0; i < n; ++i) {
            const size_t w = ((i + lead) & 1) ? g.odd_window : g.even_window;
            const size_t lo = i >= w ? i - w : 0, hi = std::min(n - 1, i + w);
            std::fill(acc, acc + m, uint8_t(0));
            for (size_t j = lo; j < i; ++j)
                for (size_t c = 0; c < m; ++c) acc[c] |= ring[j % kRing][c];
            for (size_t j = i; j <= hi; ++j)
                for (size_t c = 0; c < m; ++c) acc[c] |= at(j, c) != 0;
            for (size_t c = 0; c < m; ++c) ring[i % kRing][c] = at(i, c) != 0;
            const uint8_t* v = acc;
            if (tail && i + 4 >= n) v = i + 1 == n ? last4 : last9;
            for (size_t c = 0; c < m; ++c) at(i, c) = v[c] != 0;
        }
    }
}

void grow_level(uint8_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                size_t first_col, size_t col_step, int row_parity, int col_parity, const GrowRule& g) {
    if (rows == 0 || cols == 0) return;
    uint8_t* origin = rows_ptr[first_row] + first_col;
    const ptrdiff_t row_stride = ptrdiff_t(row_step * pitch);
    grow_lines(origin, rows, row_stride, cols, ptrdiff_t(col_step), row_parity, g);
    for (size_t r = 0; r < rows; ++r) grow_lines(origin + ptrdiff_t(r) * row_stride, cols, ptrdiff_t(col_step), 1, 0, col_parity, g);
}

}  // namespace

void Grow_Mask_53_Mux(uint8_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                      size_t first_col, size_t col_step, int row_parity, int col_parity) {
    grow_level(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity, col_parity, kRule53);
}

void Grow_Mask_97_Mux(uint8_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                      size_t first_col, size_t col_step, int row_parity, int col_parity) {
    grow_level(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity, col_parity, kRule97);
}

void Grow_Mask_53_Mux_1D(uint8_t* line, size_t n, ptrdiff_t stride, int parity) {
    grow_lines(line, n, stride, 1, 0, parity, kRule53);
}

void Grow_Mask_97_Mux_1D(uint8_t* line, size_t n, ptrdiff_t stride, int parity) {
    grow_lines(line, n, stride, 1, 0, parity, kRule97);
}
