// Integer helpers for reference-grid geometry, exact for negative values.
#pragma once

#include <cstdint>

#include "my_utils.h"

namespace grid {

inline int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
inline int64_t ceil_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
    return q;
}
// Non-negative remainder.
inline int64_t pos_mod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}
inline int64_t pow2(uint32_t e) { return int64_t(1) << e; }
// ceil(a / 2^e) for a >= 0.
inline uint64_t ceil_shift(uint64_t a, uint32_t e) { return e >= 64 ? (a != 0) : (a + ((uint64_t(1) << e) - 1)) >> e; }
// A subsampling factor of 0 leaves the coordinate undivided.
inline uint64_t factor(uint64_t f) { return f == 0 ? 1 : f; }

}  // namespace grid
