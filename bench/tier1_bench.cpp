// Code-block decoding speed: decoded 64 x 64 code-blocks per second, lossless (5/3, every pass)
// and lossy (9/7, the passes of a low rate), with blocks made by the test-side model encoder.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "cbmcoder_dec.h"
#include "codec.h"
#include "matrix.h"
#include "tier1_blocks.h"

namespace {

constexpr uint32_t kSide = 64;

struct BenchBlock {
    CodecHandle* h = nullptr;
    CodecContext* ctx = nullptr;
    CodingParams cp{};
    TileComponent tc{};
    Subband band{};
    CodeBlock cb{};
    std::vector<uint8_t> data;
    LayerContribution layer{};
    std::vector<PassRecord> records;
    CodeBlockWork work{};
    CodeBlockDecodeJob job{};
    size_t bytes = 0;

    // `keep` is the share of the passes decoded (1: lossless).
    BenchBlock(bool irreversible, double scale, double keep, t1model::Style st) {
        ov_j2k_create(&h);
        ctx = &h->context;
        const auto coef = detail_block(scale, 7);
        t1model::Tier1Encoder enc(static_cast<int>(kSide), static_cast<int>(kSide), t1model::kHL, st);
        const auto e = enc.encode(coef);
        const int passes = std::max(1, int(std::lround(e.total_passes * keep)));
        const auto pk = t1model::package(e, {passes, e.total_passes});
        data = pk.layers[0].data;
        bytes = data.size();
        layer.bytes = uint32_t(data.size());
        layer.passes = uint32_t(passes);
        layer.data = data.data();
        cb.height = cb.width = kSide;
        cb.Mb = uint32_t(e.planes);
        cb.layers = &layer;
        cb.layer_first = 0;
        cb.layer_entries = 1;
        if (st.bypass || st.termall) {
            records.assign(3 * cb.Mb - 1, PassRecord{});
            for (const auto& r : pk.records) {
                records[size_t(r.index)].bytes = r.bytes;
                records[size_t(r.index)].segment_passes = st.termall ? 0 : r.passes;
            }
            cb.passes = records.data();
            cb.pass_count = int32_t(records.size());
        }
        cp.layer_count = 1;
        cp.error_handling = OV_J2K_ERRORS_STRICT;
        tc.width = tc.height = kSide;
        tc.wavelet = irreversible ? OV_J2K_WAVELET_9_7 : OV_J2K_WAVELET_5_3;
        tc.samples = Alloc2DInternal(ctx, kSide, kSide, 4, 1);
        tc.bypass = st.bypass;
        tc.termall = st.termall;
        band.orientation = OV_J2K_BAND_HL;
        band.row_step = band.col_step = 1;
        band.step = 0.5f;
        band.gain = 1.0f;
        codeblock_work_init(ctx, &work, codeblock_sample_bytes(ctx, kSide, kSide),
                            codeblock_state_bytes(ctx, kSide, kSide));
        job.context = ctx;
        job.params = &cp;
        job.component = &tc;
        job.band = &band;
        job.codeblock = &cb;
        job.sample_bytes = work.sample_bytes;
        job.state_bytes = work.state_bytes;
        job.work = &work;
    }
    ~BenchBlock() { ov_j2k_destroy(h); }
};

void run(benchmark::State& state, BenchBlock& b) {
    for (auto _ : state) {
        decode_one_codeblock(&b.job);
        benchmark::DoNotOptimize(b.tc.samples[0]);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.bytes));
    state.counters["bytes/block"] = double(b.bytes);
}

void BM_DecodeLossless64(benchmark::State& state) {
    BenchBlock b(false, 12.0, 1.0, t1model::Style{});
    run(state, b);
}
// The same with the passes built for every processor (the others use lzcnt and bmi2 where they
// exist).
void BM_DecodeLossless64Baseline(benchmark::State& state) {
    BenchBlock b(false, 12.0, 1.0, t1model::Style{});
    b.job.baseline_forms = 1;
    run(state, b);
}
void BM_DecodeLossy64(benchmark::State& state) {
    BenchBlock b(true, 12.0, 0.45, t1model::Style{});
    run(state, b);
}
void BM_DecodeLosslessBypass64(benchmark::State& state) {
    t1model::Style st;
    st.bypass = true;
    BenchBlock b(false, 12.0, 1.0, st);
    run(state, b);
}

}  // namespace

BENCHMARK(BM_DecodeLossless64);
BENCHMARK(BM_DecodeLossless64Baseline);
BENCHMARK(BM_DecodeLossy64);
BENCHMARK(BM_DecodeLosslessBypass64);
