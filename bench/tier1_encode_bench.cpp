// Code-block encoding speed, in samples per second of one thread: 64 x 64 code-blocks of the
// same detail data as the decoding benchmark, reversible 5/3 (every pass) and irreversible 9/7
// (every pass, and stopped early near the share of passes the lossy decoding benchmark reads),
// and a tile of such code-blocks on worker threads.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cbencode_threads.h"
#include "codec.h"
#include "matrix.h"
#include "uquant.h"
#include "tier1_blocks.h"

namespace {

constexpr uint32_t kSide = 64;

// 32-bit FNV-1a over a code-block's bytes and pass records, printed as the row's label, so that
// two builds can be checked for identical output.
uint32_t digest(const CodeBlock& cb, uint32_t h = 2166136261u) {
    auto mix = [&h](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 16777619u;
    };
    mix(&cb.byte_count, sizeof(cb.byte_count));
    if (cb.data) mix(cb.data, cb.byte_count);
    for (int32_t j = 0; j < cb.pass_count && cb.passes; ++j) {
        const PassRecord& r = cb.passes[j];
        mix(&r.bytes, sizeof(r.bytes));
        mix(&r.slope, sizeof(r.slope));
        mix(&r.usable, 1);
        mix(&r.terminated, 1);
    }
    return h;
}

std::string digest_label(uint32_t sum) {
    char text[24];
    std::snprintf(text, sizeof(text), "digest=%08x", sum);
    return text;
}

// Forgets what a call coded, keeping the geometry and the planes.
void reset_codeblock(CodecContext* ctx, CodeBlock* cb, uint32_t mb) {
    tracked_release(ctx, cb->data);
    tracked_release(ctx, cb->passes);
    tracked_release(ctx, cb->layers);
    const uint32_t h = cb->height, w = cb->width, x0 = cb->x0, y0 = cb->y0;
    std::memset(cb, 0, sizeof(*cb));
    cb->height = h;
    cb->width = w;
    cb->x0 = x0;
    cb->y0 = y0;
    cb->Mb = mb;
}

// One component holding `blocks` code-blocks of detail data side by side in one HL band.
struct EncodeBench {
    CodecHandle* h = nullptr;
    CodecContext* ctx = nullptr;
    CodingParams cp{};
    TileComponent tc{};
    Subband list[2]{};
    std::vector<CodeBlock> cbs;
    CodeBlockEncodeScratch scratch{};
    float rate = -2.0f;
    uint32_t mb = 0;

    EncodeBench(bool irreversible, uint32_t blocks) : cbs(blocks) {
        ov_j2k_create(&h);
        ctx = &h->context;
        cp.layer_count = 1;
        cp.component_count = 1;
        cp.components = &tc;
        cp.predictor_offset = 1;
        cp.layer_rate_targets = &rate;
        tc.wavelet = irreversible ? OV_J2K_WAVELET_9_7 : OV_J2K_WAVELET_5_3;
        tc.width = kSide * blocks;
        tc.height = kSide;
        tc.samples = Alloc2DInternal(ctx, kSide, kSide * blocks, 4, 1);
        list[0].orientation = -1;
        list[0].next = &list[1];
        list[1].previous = &list[0];
        list[1].orientation = OV_J2K_BAND_HL;
        list[1].rows = kSide;
        list[1].cols = kSide * blocks;
        list[1].row_step = list[1].col_step = 1;
        list[1].step = 0.5f;
        list[1].gain = 1.0f;
        list[1].weight = 1.0f;
        list[1].cb_count = blocks;
        list[1].codeblocks = cbs.data();
        tc.subbands = &list[0];
        uint64_t all = 0;
        for (uint32_t b = 0; b < blocks; ++b) {
            const auto coef = detail_block(12.0, 7 + b);
            for (uint32_t i = 0; i < kSide; ++i)
                for (uint32_t j = 0; j < kSide; ++j) {
                    const int64_t v = coef[size_t(i) * kSide + j];
                    all |= uint64_t(std::llabs(v));
                    if (irreversible) {
                        // Magnitude |v| after division by the step.
                        const float x = (float(std::llabs(v)) + 0.5f) * 0.5f;
                        samples_f32(&tc)[i][b * kSide + j] = v < 0 ? -x : x;
                    } else {
                        samples_i32(&tc)[i][b * kSide + j] = int32_t(v);
                    }
                }
            cbs[b].width = cbs[b].height = kSide;
            cbs[b].x0 = b * kSide;
        }
        while (all >> mb) ++mb;
        for (auto& cb : cbs) cb.Mb = mb;
    }
    ~EncodeBench() {
        codeblock_encode_scratch_release(ctx, &scratch);
        ov_j2k_destroy(h);
    }

    CodeBlockEncodeJob job(double threshold) {
        CodeBlockEncodeJob j{};
        j.context = ctx;
        j.params = &cp;
        j.component = &tc;
        j.band = &list[1];
        j.codeblock = &cbs[0];
        j.zc_table = zero_coding_table(OV_J2K_BAND_HL);
        j.threshold = threshold;
        j.scratch = &scratch;
        return j;
    }

    // The slope of the pass at `share` of the passes: a threshold that stops the block near it.
    double threshold_for(double share) {
        CodeBlockEncodeJob j = job(0.0);
        encode_one_codeblock(&j);
        const CodeBlock& cb = cbs[0];
        const uint32_t k = std::max<uint32_t>(1, uint32_t(std::lround((cb.pass_count - 1) * share)));
        double t = cb.passes[k].slope * 1.0000001;
        reset_codeblock(ctx, &cbs[0], mb);
        return t;
    }
};

void run_block(benchmark::State& state, EncodeBench& b, double threshold) {
    uint64_t bytes = 0, passes = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        CodeBlockEncodeJob j = b.job(threshold);
        encode_one_codeblock(&j);
        benchmark::DoNotOptimize(b.cbs[0].data);
        bytes = b.cbs[0].byte_count;
        passes = uint64_t(b.cbs[0].pass_count - 1);
        sum = digest(b.cbs[0]);
        reset_codeblock(b.ctx, &b.cbs[0], b.mb);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
    state.counters["samples/s"] = benchmark::Counter(double(state.iterations()) * kSide * kSide,
                                                     benchmark::Counter::kIsRate);
    state.counters["bytes/block"] = double(bytes);
    state.counters["passes"] = double(passes);
    state.SetLabel(digest_label(sum));
}

void BM_EncodeLossless64(benchmark::State& state) {
    EncodeBench b(false, 1);
    run_block(state, b, 0.0);
}
void BM_EncodeIrreversible64(benchmark::State& state) {
    EncodeBench b(true, 1);
    run_block(state, b, 0.0);
}
void BM_EncodeLossyEarlyStop64(benchmark::State& state) {
    EncodeBench b(true, 1);
    run_block(state, b, b.threshold_for(0.45));
}

// The next number of a PNM header, past white space and comments.
bool pnm_number(FILE* f, unsigned* v) {
    int c = std::fgetc(f);
    while (c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (c == '#')
            while (c != '\n' && c != EOF) c = std::fgetc(f);
        c = std::fgetc(f);
    }
    if (c < '0' || c > '9') return false;
    std::ungetc(c, f);
    return std::fscanf(f, "%u", v) == 1;
}

// An 8-bit PGM image named by OVJ2K_BENCH_PGM: forward 5/3 over five levels, 64 x 64 code-blocks
// with the planes of two guard bits, then every code-block coded lossless on state.range(0)
// threads (0: all cores). Only the code-block coding is timed. `lossy`: the 9/7 instead, each
// band quantised by a step of 1/2 over its synthesis norm and coded for ratio 20 (0.4 bits per
// sample), so that the slope threshold stops code-blocks early as at that rate.
struct ImageBench {
    CodecHandle* h = nullptr;
    CodecContext* ctx = nullptr;
    CodingParams cp{};
    TileComponent tc{};
    float rate = -2.0f;
    bool ok = false;

    explicit ImageBench(const char* path, bool lossy = false) {
        ov_j2k_create(&h);
        ctx = &h->context;
        FILE* f = path ? std::fopen(path, "rb") : nullptr;
        if (!f) return;
        unsigned w = 0, hgt = 0, maxval = 0;
        const bool header = std::fgetc(f) == 'P' && std::fgetc(f) == '5' && pnm_number(f, &w) && pnm_number(f, &hgt) &&
                            pnm_number(f, &maxval) && maxval == 255 && w && hgt;
        std::fgetc(f);
        std::vector<uint8_t> px(size_t(w) * hgt);
        const bool read = header && std::fread(px.data(), 1, px.size(), f) == px.size();
        std::fclose(f);
        if (!read) return;
        cp.component_count = 1;
        cp.components = &tc;
        cp.layer_count = 1;
        cp.tile_width = cp.image_width = w;
        cp.tile_height = cp.image_height = hgt;
        cp.resolution_level = 1;
        cp.predictor_offset = 1;
        cp.layer_rate_targets = &rate;
        tc.width = w;
        tc.height = hgt;
        tc.XRsiz = tc.YRsiz = 1;
        tc.wavelet = lossy ? OV_J2K_WAVELET_9_7 : OV_J2K_WAVELET_5_3;
        tc.levels = 5;
        tc.xcb = tc.ycb = 6;
        tc.guard_bits = 2;
        tc.samples = Alloc2DInternal(ctx, hgt, w + (w & 1), 4, 1);
        for (unsigned i = 0; i < hgt; ++i)
            for (unsigned j = 0; j < w; ++j) {
                const int32_t v = int32_t(px[size_t(i) * w + j]) - 128;
                if (lossy) {
                    samples_f32(&tc)[i][j] = float(v);
                } else {
                    samples_i32(&tc)[i][j] = v;
                }
            }
        transform_analysis(ctx, &cp);
        setup_code_blocks(ctx, &cp, 0);
        for (Subband* b = tc.subbands->next; b; b = b->next) {
            const uint32_t g = b->orientation == OV_J2K_BAND_LL ? 0 : b->orientation == OV_J2K_BAND_HH ? 2 : 1;
            b->exponent = 8 + g;
            b->weight = 1.0f;
            if (lossy) {
                const double norm = band_norm(tc.wavelet, b->orientation, b->level);
                b->step = float(0.5 / norm);
                b->weight = float(norm);
                b->exponent = band_planes(&tc, b) + 1 - tc.guard_bits;
            }
            for (uint32_t i = 0; i < b->cb_count; ++i) b->codeblocks[i].Mb = tc.guard_bits + b->exponent - 1;
        }
        if (lossy) rate = 0.4f;
        ok = true;
    }

    // Planes of the band's largest quantised magnitude.
    static uint32_t band_planes(TileComponent* tc, const Subband* b) {
        float top = 0.0f;
        for (uint32_t i = 0; i < b->rows; ++i)
            for (uint32_t j = 0; j < b->cols; ++j)
                top = std::max(top, std::fabs(samples_f32(tc)[b->row_offset + i * b->row_step][b->col_offset + j * b->col_step]));
        const double m = double(top) * double(b->gain / b->step);
        uint32_t planes = 1;
        while (std::ldexp(1.0, int(planes)) <= m) ++planes;
        return planes;
    }
    ~ImageBench() { ov_j2k_destroy(h); }

    void reset() {
        for (Subband* b = tc.subbands->next; b; b = b->next)
            for (uint32_t i = 0; i < b->cb_count; ++i) reset_codeblock(ctx, &b->codeblocks[i], b->codeblocks[i].Mb);
    }
};

void run_image(benchmark::State& state, bool lossy) {
    ImageBench b(std::getenv("OVJ2K_BENCH_PGM"), lossy);
    if (!b.ok) {
        state.SkipWithError("OVJ2K_BENCH_PGM names no 8-bit PGM");
        return;
    }
    b.cp.worker_threads = state.range(0) ? int32_t(state.range(0)) : int32_t(sysconf(_SC_NPROCESSORS_ONLN));
    uint64_t bytes = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        encode_codeblocks(b.ctx, &b.cp, 0);
        state.PauseTiming();
        bytes = 0;
        sum = 2166136261u;
        for (Subband* s = b.tc.subbands->next; s; s = s->next)
            for (uint32_t i = 0; i < s->cb_count; ++i) {
                bytes += s->codeblocks[i].byte_count;
                sum = digest(s->codeblocks[i], sum);
            }
        b.reset();
        state.ResumeTiming();
    }
    const double samples = double(state.iterations()) * double(b.tc.width) * double(b.tc.height);
    state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
    state.counters["coded bytes"] = double(bytes);
    state.SetLabel(digest_label(sum));
}

void BM_EncodeImage(benchmark::State& state) { run_image(state, false); }
void BM_EncodeImageLossy(benchmark::State& state) { run_image(state, true); }

// A band of 256 code-blocks coded by encode_codeblocks on state.range(0) threads (0: all cores).
void BM_EncodeTileThreads(benchmark::State& state) {
    const int32_t threads = state.range(0) ? int32_t(state.range(0)) : int32_t(sysconf(_SC_NPROCESSORS_ONLN));
    EncodeBench b(state.range(1) != 0, 256);
    b.cp.worker_threads = threads;
    uint32_t sum = 0;
    for (auto _ : state) {
        encode_codeblocks(b.ctx, &b.cp, 0);
        benchmark::DoNotOptimize(b.cbs[0].data);
        state.PauseTiming();
        sum = 2166136261u;
        for (auto& cb : b.cbs) sum = digest(cb, sum);
        for (auto& cb : b.cbs) reset_codeblock(b.ctx, &cb, b.mb);
        state.ResumeTiming();
    }
    const double samples = double(state.iterations()) * 256 * kSide * kSide;
    state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
    state.counters["samples/s/thread"] =
        benchmark::Counter(samples / std::max(threads, 1), benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
    state.SetLabel(digest_label(sum));
}

}  // namespace

BENCHMARK(BM_EncodeLossless64);
BENCHMARK(BM_EncodeIrreversible64);
BENCHMARK(BM_EncodeLossyEarlyStop64);
BENCHMARK(BM_EncodeImage)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeImageLossy)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTileThreads)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->UseRealTime();
