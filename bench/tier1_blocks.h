// Coefficients for the tier-1 benchmarks: Laplacian-like detail, the usual shape of a high-pass
// band.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "../tests/decoder/t1_model.h"

inline std::vector<int64_t> detail_block(double scale, uint64_t seed, uint32_t side = 64) {
    t1model::Rng r(seed);
    std::vector<int64_t> c(size_t(side) * side);
    for (auto& v : c) {
        const double u = (double(r.next() % 1000000) + 0.5) / 1000000.0;
        const int64_t m = int64_t(-std::log(u) * scale);
        v = (r.next() & 1) ? -m : m;
    }
    return c;
}
