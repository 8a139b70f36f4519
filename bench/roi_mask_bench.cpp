// Region-of-interest mask growth on one 4096 x 4096 tile: mask positions per second over
// every level of the default decomposition (8 levels), for a disc in the middle of the tile.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "params.h"
#include "roi_mask.h"

namespace {

constexpr size_t kSize = 4096;

void grow_all_levels(benchmark::State& state, bool is97) {
    std::vector<uint8_t> pristine(kSize * kSize, 0), mask(kSize * kSize);
    for (size_t y = 0; y < kSize; ++y)
        for (size_t x = 0; x < kSize; ++x) {
            const double dx = double(x) - 2048.0, dy = double(y) - 1800.0;
            pristine[y * kSize + x] = dx * dx + dy * dy < 900.0 * 900.0;
        }
    std::vector<uint8_t*> rows(kSize);
    for (size_t r = 0; r < kSize; ++r) rows[r] = mask.data() + r * kSize;
    const uint32_t levels = determine_xform_levels(kSize, kSize);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(mask.data(), pristine.data(), mask.size());
        state.ResumeTiming();
        for (uint32_t k = 0; k < levels; ++k) {
            const size_t step = size_t(1) << k, n = (kSize + step - 1) / step;
            (is97 ? Grow_Mask_97_Mux : Grow_Mask_53_Mux)(rows.data(), kSize, n, 0, step, n, 0, step, 0, 0);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSize * kSize));
}

void BM_GrowMask53(benchmark::State& state) { grow_all_levels(state, false); }
void BM_GrowMask97(benchmark::State& state) { grow_all_levels(state, true); }

BENCHMARK(BM_GrowMask53)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowMask97)->Unit(benchmark::kMillisecond);

}  // namespace
