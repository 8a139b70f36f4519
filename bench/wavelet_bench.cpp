// Wavelet throughput on one 4096 x 4096 tile-component: samples per second of
// the whole multi-level forward and inverse transform (the tile drivers) and
// of the finest level alone (one 2-D kernel call); the 9/7 wavelet in float
// and in 16-bit fixed point.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec.h"
#include "fixed16.h"
#include "lat53.h"
#include "lat97.h"
#include "matrix.h"
#include "params.h"
#include "xform.h"

namespace {

constexpr uint64_t kSize = 4096;

struct Component {
    CodecHandle* h = nullptr;
    CodingParams cp{};
    TileComponent tc{};
    std::vector<unsigned char> pristine;
    size_t bytes = 0;

    Component(uint8_t wavelet, uint8_t levels, bool fixed = false) {
        ov_j2k_create(&h);
        cp.fixed_point = fixed ? 1 : 0;
        cp.tile_width = cp.tile_height = kSize;
        cp.component_count = 1;
        cp.components = &tc;
        cp.resolution_level = cp.progression_level = 1;
        tc.width = tc.height = kSize;
        tc.XRsiz = tc.YRsiz = 1;
        tc.wavelet = wavelet;
        tc.levels = levels;
        const size_t elem = fixed ? 2 : 4;
        tc.samples = Alloc2DInternal(&h->context, kSize, kSize, elem, 0);
        bytes = kSize * kSize * elem;
        std::mt19937 g(1);
        std::uniform_int_distribution<int> d(-128, 127);
        if (fixed) {
            // 8-bit samples with 13 bits of range.
            auto* p = static_cast<int16_t*>(tc.samples[0]);
            for (size_t i = 0; i < kSize * kSize; ++i) p[i] = int16_t(d(g) * 32);
        } else if (wavelet == OV_J2K_WAVELET_5_3) {
            auto* p = static_cast<int32_t*>(tc.samples[0]);
            for (size_t i = 0; i < kSize * kSize; ++i) p[i] = d(g);
        } else {
            auto* p = static_cast<float*>(tc.samples[0]);
            for (size_t i = 0; i < kSize * kSize; ++i) p[i] = float(d(g));
        }
        pristine.assign(static_cast<unsigned char*>(tc.samples[0]), static_cast<unsigned char*>(tc.samples[0]) + bytes);
    }
    ~Component() {
        Free2D(&h->context, tc.samples);
        if (tc.subbands) SafeFreeInternal(&h->context, tc.subbands);
        ov_j2k_destroy(h);
    }
    void restore() { std::memcpy(tc.samples[0], pristine.data(), bytes); }
    void keep() {
        pristine.assign(static_cast<unsigned char*>(tc.samples[0]), static_cast<unsigned char*>(tc.samples[0]) + bytes);
    }
};

// Every level of the default decomposition (8 levels for 4096 x 4096).
void run_driver(benchmark::State& state, uint8_t wavelet, bool forward, bool fixed = false, int32_t threads = 1) {
    Component c(wavelet, uint8_t(determine_xform_levels(kSize, kSize)), fixed);
    c.cp.worker_threads = threads;
    if (!forward) {
        transform_analysis(&c.h->context, &c.cp);
        c.keep();
    }
    for (auto _ : state) {
        state.PauseTiming();
        c.restore();
        state.ResumeTiming();
        if (forward) {
            tracked_release(&c.h->context, c.tc.subbands);
            transform_analysis(&c.h->context, &c.cp);
        } else {
            transform_synthesis(&c.h->context, &c.cp);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSize * kSize));
}

// The finest level only: one kernel call over the whole component.
template <class T, class K>
void run_level(benchmark::State& state, uint8_t wavelet, K kernel, bool fixed = false) {
    Component c(wavelet, 1, fixed);
    std::vector<unsigned char> work(F_bi97_work_bytes(kSize) + I_bi53_work_bytes(kSize));
    for (auto _ : state) {
        state.PauseTiming();
        c.restore();
        state.ResumeTiming();
        kernel(reinterpret_cast<T**>(c.tc.samples), kSize, kSize, 0, 1, kSize, 0, 1, 0, 0, work.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSize * kSize));
}

void BM_Forward53(benchmark::State& s) { run_driver(s, OV_J2K_WAVELET_5_3, true); }
void BM_Inverse53(benchmark::State& s) { run_driver(s, OV_J2K_WAVELET_5_3, false); }
void BM_Forward97(benchmark::State& s) { run_driver(s, OV_J2K_WAVELET_9_7, true); }
// The forward driver with its finest level shared among threads (argument: the thread count).
void BM_Forward53Threads(benchmark::State& s) { run_driver(s, OV_J2K_WAVELET_5_3, true, false, int32_t(s.range(0))); }
void BM_Forward97Threads(benchmark::State& s) { run_driver(s, OV_J2K_WAVELET_9_7, true, false, int32_t(s.range(0))); }
void BM_Inverse97(benchmark::State& s) { run_driver(s, OV_J2K_WAVELET_9_7, false); }
void BM_Forward53_OneLevel(benchmark::State& s) {
    run_level<int32_t>(s, OV_J2K_WAVELET_5_3, [](auto... a) { I_bi53_Transform_Mux(a...); });
}
void BM_Inverse53_OneLevel(benchmark::State& s) {
    run_level<int32_t>(s, OV_J2K_WAVELET_5_3, [](auto... a) { I_bi53_InvTransform_Mux(a...); });
}
void BM_Forward97_OneLevel(benchmark::State& s) {
    run_level<float>(s, OV_J2K_WAVELET_9_7, [](auto... a) { F_bi97_Transform_Mux(a...); });
}
void BM_Inverse97_OneLevel(benchmark::State& s) {
    run_level<float>(s, OV_J2K_WAVELET_9_7, [](auto... a) { F_bi97_InvTransform_Mux(a...); });
}
void BM_Forward97Fixed16(benchmark::State& s) { run_driver(s, OV_J2K_WAVELET_9_7, true, true); }
void BM_Inverse97Fixed16(benchmark::State& s) { run_driver(s, OV_J2K_WAVELET_9_7, false, true); }
// The finest level's shift, 1.
void BM_Forward97Fixed16_OneLevel(benchmark::State& s) {
    run_level<int16_t>(
        s, OV_J2K_WAVELET_9_7, [](auto... a) { F_bi97_Transform_MuxFixed16(a..., scaling_shift_97[1]); }, true);
}
void BM_Inverse97Fixed16_OneLevel(benchmark::State& s) {
    run_level<int16_t>(
        s, OV_J2K_WAVELET_9_7, [](auto... a) { F_bi97_InvTransform_MuxFixed16(a..., scaling_shift_97[1]); }, true);
}
// 16-bit storage (the lossless 8-bit decode): the level, and one inverse step on a row in its
// vectorised and plain forms.
void BM_Inverse53_16_OneLevel(benchmark::State& s) {
    run_level<int16_t>(s, OV_J2K_WAVELET_5_3, [](auto... a) { I_bi53_InvTransform_Mux(a...); }, true);
}
template <bool Vectorised>
void inverse_step16(benchmark::State& state) {
    std::mt19937 g(3);
    std::uniform_int_distribution<int> d(-4096, 4095);
    std::vector<int16_t> a(kSize), b(kSize), x(kSize);
    for (size_t i = 0; i < kSize; ++i) {
        a[i] = int16_t(d(g));
        b[i] = int16_t(d(g));
        x[i] = int16_t(d(g));
    }
    for (auto _ : state) {
        if (Vectorised) I_bi53_InvStep16(x.data(), a.data(), b.data(), kSize, true);
        else I_bi53_InvStep16_Scalar(x.data(), a.data(), b.data(), kSize, true);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
void BM_InvStep16(benchmark::State& s) { inverse_step16<true>(s); }
void BM_InvStep16Scalar(benchmark::State& s) { inverse_step16<false>(s); }

}  // namespace

BENCHMARK(BM_Inverse53_16_OneLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvStep16);
BENCHMARK(BM_InvStep16Scalar);
BENCHMARK(BM_Forward53)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse53)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward97)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward53Threads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward97Threads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse97)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward53_OneLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse53_OneLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward97_OneLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse97_OneLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward97Fixed16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse97Fixed16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward97Fixed16_OneLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse97Fixed16_OneLevel)->Unit(benchmark::kMillisecond);
