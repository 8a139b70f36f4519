// The fused 8-bit forward colour transforms of tile loading: samples per second of one 4096-sample
// row of each kind, the vectorised rows beside their scalar forms.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tile_input.h"

namespace {

constexpr size_t kRow = 4096;

struct Rows {
    std::vector<uint8_t> r, g, b;
    Rows() : r(kRow), g(kRow), b(kRow) {
        std::mt19937 gen(3);
        for (size_t i = 0; i < kRow; ++i) r[i] = uint8_t(gen()), g[i] = uint8_t(gen()), b[i] = uint8_t(gen());
    }
};

template <class T, class Row>
void run_row(benchmark::State& state, Row row) {
    Rows in;
    std::vector<T> out(3 * kRow);
    for (auto _ : state) {
        row(in.r.data(), in.g.data(), in.b.data(), &out[0], &out[kRow], &out[2 * kRow], kRow);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRow));
}

void BM_IctRow(benchmark::State& s) { run_row<float>(s, ict_row_u8); }
void BM_IctRowScalar(benchmark::State& s) { run_row<float>(s, ict_row_u8_scalar); }
void BM_RctRow32(benchmark::State& s) { run_row<int32_t>(s, rct_row_u8<int32_t>); }
void BM_RctRow32Scalar(benchmark::State& s) { run_row<int32_t>(s, rct_row_u8_scalar<int32_t>); }
void BM_RctRow16(benchmark::State& s) { run_row<int16_t>(s, rct_row_u8<int16_t>); }
void BM_RctRow16Scalar(benchmark::State& s) { run_row<int16_t>(s, rct_row_u8_scalar<int16_t>); }

}  // namespace

BENCHMARK(BM_IctRow);
BENCHMARK(BM_IctRowScalar);
BENCHMARK(BM_RctRow32);
BENCHMARK(BM_RctRow32Scalar);
BENCHMARK(BM_RctRow16);
BENCHMARK(BM_RctRow16Scalar);
