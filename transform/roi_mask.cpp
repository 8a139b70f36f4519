#include "roi_mask.h"

#include <algorithm>
#include <cstring>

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

// Whether the 9/7 rule for the ends of even lines applies to a line of n positions.
bool even_count_tail(const GrowRule& g, size_t n, size_t lead) { return g.even_count_tail && n >= 5 && (n - lead) % 2 == 0; }

// One line in place: position i at line[i * stride]. A position is set when the latest non-zero
// value up to the right end of its window lies inside the window. The scan reads each value
// once, `reach` positions ahead of the one it writes, so it only ever sees values from before
// the growth; the line's tail values are taken before the pass.
void grow_line(uint8_t* line, size_t n, ptrdiff_t stride, int parity, const GrowRule& g) {
    if (n <= 1) return;  // a single position keeps its value
    auto at = [&](size_t i) -> uint8_t& { return line[ptrdiff_t(i) * stride]; };
    const size_t lead = size_t(parity & 1);
    const bool tail = even_count_tail(g, n, lead);
    uint8_t last9 = 0, last4 = 0;
    if (tail) {
        for (size_t i = n - std::min<size_t>(9, n); i < n; ++i) last9 |= at(i) != 0;
        for (size_t i = n - 4; i < n; ++i) last4 |= at(i) != 0;
    }
    const size_t reach = std::max(g.even_window, g.odd_window);
    // The two latest non-zero positions scanned (index + 1; 0 = none).
    size_t last = 0, before = 0;
    auto scan = [&](size_t j) {
        const bool set = at(j) != 0;
        before = set ? last : before;
        last = set ? j + 1 : last;
    };
    for (size_t j = 0; j < std::min(reach, n); ++j) scan(j);
    for (size_t i = 0; i < n; ++i) {
        if (i + reach < n) scan(i + reach);
        const size_t w = ((i + lead) & 1) ? g.odd_window : g.even_window;
        const size_t hi = std::min(n - 1, i + w);
        // Windows differ by one position at most, so `before` is the latest at or before hi.
        const size_t s = last > hi + 1 ? before : last;
        at(i) = s != 0 && s + w > i;
    }
    if (tail) {
        at(n - 4) = at(n - 3) = at(n - 2) = last9;
        at(n - 1) = last4;
    }
}

// ---- Word-wide forms: eight adjacent positions in one 64-bit word (byte k = position k) ----

uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
void store8(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
// 1 in every byte that is non-zero, 0 elsewhere (the bits of a byte fold into its lowest).
uint64_t nonzero_bytes(uint64_t x) {
    x |= x >> 4;
    x |= x >> 2;
    x |= x >> 1;
    return x & 0x0101010101010101ull;
}

// A contiguous line: the windows of eight positions at a time, from the words of the values
// before the growth on either side (this block, the one before it and the one after it).
template <unsigned Reach>  // the widest window of the rule
void grow_row_words(uint8_t* line, size_t n, int parity, const GrowRule& g) {
    if (n <= 1) return;
    const size_t lead = size_t(parity & 1);
    const bool tail = even_count_tail(g, n, lead);
    uint8_t last9 = 0, last4 = 0;
    if (tail) {
        for (size_t i = n - std::min<size_t>(9, n); i < n; ++i) last9 |= line[i] != 0;
        for (size_t i = n - 4; i < n; ++i) last4 |= line[i] != 0;
    }
    // Bytes of the positions whose coordinates are odd (blocks start at even offsets).
    const uint64_t odd = lead ? 0x00FF00FF00FF00FFull : 0xFF00FF00FF00FF00ull;
    auto fetch = [&](size_t from) -> uint64_t {  // positions past the line read as 0
        if (from + 8 <= n) return load8(line + from);
        uint8_t part[8] = {};
        for (size_t k = 0; from + k < n; ++k) part[k] = line[from + k];
        return load8(part);
    };
    uint64_t before = 0, cur = fetch(0), next = n > 8 ? fetch(8) : 0;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t grown[Reach + 1];
        grown[0] = cur;
        for (unsigned w = 1; w <= Reach; ++w) {
            const uint64_t right = (cur >> (8 * w)) | (next << (64 - 8 * w));
            const uint64_t left = (cur << (8 * w)) | (before >> (64 - 8 * w));
            grown[w] = grown[w - 1] | left | right;
        }
        const uint64_t v = nonzero_bytes((grown[g.even_window] & ~odd) | (grown[g.odd_window] & odd));
        if (n - i >= 8) {
            store8(line + i, v);
        } else {
            for (size_t k = 0; i + k < n; ++k) line[i + k] = uint8_t(v >> (8 * k));
        }
        before = cur;
        cur = next;
        next = i + 16 < n ? fetch(i + 16) : 0;
    }
    if (tail) {
        line[n - 4] = line[n - 3] = line[n - 2] = last9;
        line[n - 1] = last4;
    }
}

// Adjacent columns of a level grown side by side, walking the rows: cell c of row i is at
// b + i * stride + c * step. A cell is one position (a byte) or eight adjacent positions (a
// word); the values a window still needs after their row was written come from a ring of saved
// rows. Groups of columns are wide so that each row's part is read in one run.
constexpr size_t kRing = 8;  // the widest window reaches 4 back
struct ByteCell {
    using Value = uint8_t;
    static constexpr size_t kGroup = 1024;
    static Value load(const uint8_t* p) { return *p != 0; }
    static void store(uint8_t* p, Value v) { *p = v != 0; }
};
struct WordCell {
    using Value = uint64_t;
    static constexpr size_t kGroup = 256;
    static Value load(const uint8_t* p) { return load8(p); }
    static void store(uint8_t* p, Value v) { store8(p, nonzero_bytes(v)); }
};

template <class Cell>
void grow_column_group(uint8_t* b, size_t n, ptrdiff_t stride, size_t m, ptrdiff_t step, size_t lead, bool tail,
                       const GrowRule& g) {
    using V = typename Cell::Value;
    constexpr size_t G = Cell::kGroup;
    auto at = [&](size_t i, size_t c) { return b + ptrdiff_t(i) * stride + ptrdiff_t(c) * step; };
    V ring[kRing][G];
    V last9[G] = {}, last4[G] = {}, acc[G];
    if (tail) {
        for (size_t i = n - std::min<size_t>(9, n); i < n; ++i)
            for (size_t c = 0; c < m; ++c) last9[c] |= Cell::load(at(i, c));
        for (size_t i = n - 4; i < n; ++i)
            for (size_t c = 0; c < m; ++c) last4[c] |= Cell::load(at(i, c));
    }
    for (size_t i = 0; i < n; ++i) {
        const size_t w = ((i + lead) & 1) ? g.odd_window : g.even_window;
        const size_t lo = i >= w ? i - w : 0, hi = std::min(n - 1, i + w);
        std::fill(acc, acc + m, V(0));
        for (size_t j = lo; j < i; ++j)
            for (size_t c = 0; c < m; ++c) acc[c] |= ring[j % kRing][c];
        for (size_t j = i; j <= hi; ++j)
            for (size_t c = 0; c < m; ++c) acc[c] |= Cell::load(at(j, c));
        for (size_t c = 0; c < m; ++c) ring[i % kRing][c] = Cell::load(at(i, c));
        const V* v = acc;
        if (tail && i + 4 >= n) v = i + 1 == n ? last4 : last9;
        for (size_t c = 0; c < m; ++c) Cell::store(at(i, c), v[c]);
    }
}

// The columns of a level: position i of column c at base[i * stride + c * col_step]. With
// adjacent columns (`words`), eight at a time; the last that fill no word one by one.
void grow_columns(uint8_t* base, size_t n, ptrdiff_t stride, size_t cols, ptrdiff_t col_step, int parity,
                  const GrowRule& g, bool words) {
    if (n <= 1) return;
    const size_t lead = size_t(parity & 1);
    const bool tail = even_count_tail(g, n, lead);
    size_t done = 0;
    if (words && col_step == 1) {
        const size_t cells = cols / 8;
        for (size_t k = 0; k < cells; k += WordCell::kGroup)
            grow_column_group<WordCell>(base + 8 * k, n, stride, std::min(WordCell::kGroup, cells - k), 8, lead, tail, g);
        done = cells * 8;
    }
    for (size_t c = done; c < cols; c += ByteCell::kGroup)
        grow_column_group<ByteCell>(base + ptrdiff_t(c) * col_step, n, stride, std::min(ByteCell::kGroup, cols - c),
                                    col_step, lead, tail, g);
}

void grow_level(uint8_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                size_t first_col, size_t col_step, int row_parity, int col_parity, const GrowRule& g,
                bool word_wide) {
    if (rows == 0 || cols == 0) return;
    uint8_t* origin = rows_ptr[first_row] + first_col;
    const ptrdiff_t row_stride = ptrdiff_t(row_step * pitch);
    const bool words = word_wide && col_step == 1;
    grow_columns(origin, rows, row_stride, cols, ptrdiff_t(col_step), row_parity, g, words);
    for (size_t r = 0; r < rows; ++r) {
        uint8_t* line = origin + ptrdiff_t(r) * row_stride;
        if (words)
            (std::max(g.even_window, g.odd_window) <= 2 ? grow_row_words<2> : grow_row_words<4>)(line, cols, col_parity, g);
        else
            grow_line(line, cols, ptrdiff_t(col_step), col_parity, g);
    }
}

}  // namespace

void Grow_Mask_53_Mux(uint8_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                      size_t first_col, size_t col_step, int row_parity, int col_parity) {
    grow_level(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity, col_parity, kRule53, true);
}

void Grow_Mask_97_Mux(uint8_t** rows_ptr, size_t pitch, size_t rows, size_t first_row, size_t row_step, size_t cols,
                      size_t first_col, size_t col_step, int row_parity, int col_parity) {
    grow_level(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity, col_parity, kRule97, true);
}

void Grow_Mask_53_Mux_1D(uint8_t* line, size_t n, ptrdiff_t stride, int parity) {
    grow_line(line, n, stride, parity, kRule53);
}

void Grow_Mask_97_Mux_1D(uint8_t* line, size_t n, ptrdiff_t stride, int parity) {
    grow_line(line, n, stride, parity, kRule97);
}

void grow_mask_level_per_position(bool is97, uint8_t** rows_ptr, size_t pitch, size_t rows, size_t first_row,
                                  size_t row_step, size_t cols, size_t first_col, size_t col_step, int row_parity,
                                  int col_parity) {
    grow_level(rows_ptr, pitch, rows, first_row, row_step, cols, first_col, col_step, row_parity, col_parity,
               is97 ? kRule97 : kRule53, false);
}
