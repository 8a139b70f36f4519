#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "cbencode_threads.h"
#include "decoder/t1_model.h"
#include "matrix.h"
#include "test_util.h"
#include "worker_pool.h"

namespace {

// Components of one tile, each with an LL, HL and HH band side by side in its sample matrix and
// a grid of code-blocks in every band.
struct TileRig {
    CodecContext* ctx;
    CodingParams cp{};
    std::vector<TileComponent> comps;
    std::vector<std::vector<Subband>> lists;
    std::vector<std::vector<std::vector<CodeBlock>>> blocks;
    std::vector<float> rates;
    std::vector<std::vector<uint8_t>> mask;
    std::vector<uint8_t*> mask_rows;

    TileRig(CodecContext* c, uint32_t ncomp, uint32_t side, uint32_t cbside, bool irreversible, uint64_t seed)
        : ctx(c), comps(ncomp), lists(ncomp), blocks(ncomp) {
        cp.component_count = uint16_t(ncomp);
        cp.components = comps.data();
        cp.layer_count = 1;
        cp.predictor_offset = 1;
        rates = {0.6f};
        cp.layer_rate_targets = rates.data();
        t1model::Rng r(seed);
        const int32_t orient[3] = {OV_J2K_BAND_HH, OV_J2K_BAND_HL, OV_J2K_BAND_LL};
        for (uint32_t k = 0; k < ncomp; ++k) {
            TileComponent& tc = comps[k];
            tc.wavelet = irreversible ? OV_J2K_WAVELET_9_7 : OV_J2K_WAVELET_5_3;
            tc.width = 3 * side;
            tc.height = side;
            tc.guard_bits = 2;
            tc.samples = Alloc2DInternal(ctx, side, 3 * side, 4, 1);
            for (uint32_t i = 0; i < side; ++i)
                for (uint32_t j = 0; j < 3 * side; ++j) {
                    // Laplacian detail, larger in the low band.
                    const double u = (double(r.next() % 1000000) + 0.5) / 1000000.0;
                    const double scale = j >= 2 * side ? 300.0 : j >= side ? 30.0 : 12.0;
                    const double v = -std::log(u) * scale * ((r.next() & 1) ? 1 : -1);
                    if (irreversible) {
                        samples_f32(&tc)[i][j] = float(v);
                    } else {
                        samples_i32(&tc)[i][j] = int32_t(v);
                    }
                }
            lists[k].resize(4);
            blocks[k].resize(3);
            lists[k][0].orientation = -1;
            for (uint32_t b = 1; b <= 3; ++b) {
                Subband& sb = lists[k][b];
                lists[k][b - 1].next = &sb;
                sb.previous = &lists[k][b - 1];
                sb.orientation = orient[b - 1];
                sb.rows = sb.cols = side;
                sb.row_step = sb.col_step = 1;
                sb.col_offset = (b - 1) * side;
                sb.step = 0.8f;
                sb.gain = 1.0f;
                sb.weight = b == 3 ? 2.0f : 1.0f;
                sb.exponent = 14;
                const uint32_t across = side / cbside;
                blocks[k][b - 1].resize(size_t(across) * across);
                for (uint32_t y = 0; y < across; ++y)
                    for (uint32_t x = 0; x < across; ++x) {
                        CodeBlock& cb = blocks[k][b - 1][size_t(y) * across + x];
                        cb.width = cb.height = cbside;
                        cb.x0 = x * cbside;
                        cb.y0 = y * cbside;
                        cb.Mb = 15;
                    }
                sb.cb_count = across * across;
                sb.codeblocks = blocks[k][b - 1].data();
            }
            tc.subbands = lists[k].data();
        }
    }
    ~TileRig() {
        for (auto& tc : comps) Free2D(ctx, tc.samples);
    }

    void set_mask() {
        const uint32_t rows = uint32_t(comps[0].height), cols = uint32_t(comps[0].width);
        mask.assign(rows, std::vector<uint8_t>(cols, 0));
        mask_rows.resize(rows);
        for (uint32_t i = 0; i < rows; ++i) {
            for (uint32_t j = 0; j < cols; ++j) mask[i][j] = (i / 8 + j / 8) % 4 == 0;
            mask_rows[i] = mask[i].data();
        }
        cp.roi_mask = mask_rows.data();
    }

    uint32_t encode(int32_t threads, int32_t layer = 0) {
        cp.worker_threads = threads;
        return status_of([&] { encode_codeblocks(ctx, &cp, layer); });
    }

    template <class F>
    void each_block(F f) const {
        for (uint32_t k = 0; k < comps.size(); ++k)
            for (const auto& band : blocks[k])
                for (const CodeBlock& cb : band) f(k, cb);
    }
};

// What a code-block's coding left behind, for comparisons.
struct Outcome {
    std::vector<uint8_t> data;
    std::vector<PassRecord> records;
    int32_t zero;
    uint32_t index[3];
    uint8_t done;
};

std::vector<Outcome> outcomes(const TileRig& t) {
    std::vector<Outcome> v;
    t.each_block([&](uint32_t, const CodeBlock& cb) {
        Outcome o{};
        if (cb.data) o.data.assign(cb.data, cb.data + cb.byte_count);
        if (cb.passes) o.records.assign(cb.passes, cb.passes + cb.pass_count);
        o.zero = cb.zero_bitplanes;
        std::memcpy(o.index, cb.pass_index, sizeof(o.index));
        o.done = cb.done;
        v.push_back(std::move(o));
    });
    return v;
}

void expect_same(const std::vector<Outcome>& a, const std::vector<Outcome>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].data, b[i].data) << "code-block " << i;
        ASSERT_EQ(a[i].records.size(), b[i].records.size()) << i;
        for (size_t j = 0; j < a[i].records.size(); ++j) {
            const PassRecord &x = a[i].records[j], &y = b[i].records[j];
            ASSERT_EQ(x.bytes, y.bytes) << i << " pass " << j;
            ASSERT_EQ(x.distortion_decrease, y.distortion_decrease) << i << " pass " << j;
            ASSERT_EQ(x.slope, y.slope) << i << " pass " << j;
            ASSERT_EQ(x.usable, y.usable) << i << " pass " << j;
            ASSERT_EQ(x.terminated, y.terminated) << i << " pass " << j;
        }
        ASSERT_EQ(a[i].zero, b[i].zero);
        ASSERT_EQ(std::memcmp(a[i].index, b[i].index, sizeof(a[i].index)), 0);
        ASSERT_EQ(a[i].done, b[i].done);
    }
}

int32_t all_cores() { return int32_t(std::max<long>(2, sysconf(_SC_NPROCESSORS_ONLN))); }

using Tier1EncodeThreads = CodecFixture;

// The threshold of a job depends on job order alone, so any thread count gives the same bytes,
// records and distortion totals, early stops included.
TEST_F(Tier1EncodeThreads, SameCodeBlocksWithAnyThreadCount) {
    for (bool irreversible : {false, true}) {
        std::vector<Outcome> first;
        std::vector<double> totals;
        uint32_t stopped = 0;
        // The last run hands its tasks to a worker pool, as a driver that keeps one does.
        for (int32_t threads : {0, 1, 2, all_cores(), -all_cores()}) {
            TileRig t(ctx, 2, 128, 16, irreversible, 5);
            WorkerPool* pool = threads < 0 ? worker_pool_create(ctx) : nullptr;
            t.cp.worker_pool = pool;
            ASSERT_EQ(t.encode(threads < 0 ? -threads : threads), 0u) << threads;
            worker_pool_destroy(pool);
            const auto o = outcomes(t);
            std::vector<double> d;
            for (const auto& tc : t.comps) d.push_back(tc.base_distortion);
            if (first.empty()) {
                first = o;
                totals = d;
                t.each_block([&](uint32_t, const CodeBlock& cb) {
                    const int32_t full = 3 * int32_t(cb.Mb - uint32_t(cb.zero_bitplanes)) - 1;
                    stopped += cb.pass_count > 0 && cb.pass_count < full;
                });
                continue;
            }
            SCOPED_TRACE(threads);
            expect_same(first, o);
            EXPECT_EQ(totals, d);
        }
        // The rate target is low enough that the later code-blocks stop early.
        EXPECT_GT(stopped, 10u) << irreversible;
    }
}

// A lossless layer target leaves the threshold at 0: no code-block stops early.
TEST_F(Tier1EncodeThreads, LosslessLayerCodesEveryPass) {
    TileRig t(ctx, 1, 128, 16, false, 6);
    t.rates = {-2.0f};
    t.cp.layer_rate_targets = t.rates.data();
    ASSERT_EQ(t.encode(3), 0u);
    t.each_block([&](uint32_t, const CodeBlock& cb) {
        EXPECT_EQ(cb.done, 1);
        if (cb.pass_count) {
            EXPECT_EQ(cb.pass_count, 3 * int32_t(cb.Mb - uint32_t(cb.zero_bitplanes)) - 1);
        }
    });
}

// Only the layer-first progression with tile-parts per layer codes the layer asked for; any other
// codes the last layer, here lossless.
TEST_F(Tier1EncodeThreads, LayerArgumentCountsOnlyForLayerFirstTileParts) {
    for (bool by_layer : {false, true}) {
        // Two components: more code-blocks than the threshold's lag, so that later ones stop.
        TileRig t(ctx, 2, 128, 16, false, 7);
        t.rates = {0.2f, -2.0f};
        t.cp.layer_rate_targets = t.rates.data();
        t.cp.layer_count = 2;
        t.cp.progression = by_layer ? OV_J2K_PROGRESSION_LRCP : OV_J2K_PROGRESSION_RLCP;
        t.cp.tilepart_depth = 1;
        ASSERT_EQ(t.encode(2, 0), 0u);
        uint32_t unfinished = 0;
        t.each_block([&](uint32_t, const CodeBlock& cb) { unfinished += !cb.done; });
        if (by_layer) {
            EXPECT_GT(unfinished, 0u);
            ASSERT_EQ(t.encode(2, 1), 0u);  // the lossless last layer finishes them all
            unfinished = 0;
            t.each_block([&](uint32_t, const CodeBlock& cb) { unfinished += !cb.done; });
        }
        EXPECT_EQ(unfinished, 0u);
    }
}

TEST_F(Tier1EncodeThreads, RegionOfInterestShiftIsTheLargestMbOfTheComponent) {
    TileRig t(ctx, 2, 64, 16, false, 8);
    t.lists[0][2].exponent = 17;
    t.rates = {-2.0f};
    t.cp.layer_rate_targets = t.rates.data();
    t.comps[1].roi_shift = 0;
    t.set_mask();
    ASSERT_EQ(t.encode(2), 0u);
    EXPECT_EQ(t.comps[0].roi_shift, 17 + 2 - 1);
    EXPECT_EQ(t.comps[1].roi_shift, 14 + 2 - 1);
    t.each_block([&](uint32_t k, const CodeBlock& cb) { EXPECT_EQ(cb.Mb, 15u + t.comps[k].roi_shift); });
    // Without a mask the shift stays.
    TileRig u(ctx, 1, 64, 16, false, 8);
    u.comps[0].roi_shift = 0;
    ASSERT_EQ(u.encode(0), 0u);
    EXPECT_EQ(u.comps[0].roi_shift, 0);
}

// The first failing job in job order decides, whichever thread met its failure first.
TEST_F(Tier1EncodeThreads, FirstFailureInJobOrderDecides) {
    for (int32_t threads : {1, 4, all_cores()}) {
        TileRig t(ctx, 2, 128, 16, false, 9);
        // Component 0: one late code-block whose samples exceed its planes (status 2); component
        // 1: every code-block refused as an internal inconsistency (999), a later call's block
        // without the storage its earlier call kept.
        auto& late = t.blocks[0][2].back();
        late.Mb = 3;
        static PassRecord kept[1];
        for (auto& band : t.blocks[1])
            for (CodeBlock& cb : band) cb.passes = kept;
        EXPECT_EQ(t.encode(threads), uint32_t(OV_J2K_ERR_UNSUPPORTED_FEATURE)) << threads;
    }
}

TEST_F(Tier1EncodeThreads, BandWithoutCodeBlocksCodesNothing) {
    TileRig t(ctx, 1, 64, 16, false, 10);
    t.lists[0][1].cb_count = 0;
    t.lists[0][1].codeblocks = nullptr;
    ASSERT_EQ(t.encode(4), 0u);
    EXPECT_EQ(t.blocks[0][0][0].passes, nullptr);
    EXPECT_NE(t.blocks[0][1][0].passes, nullptr);
}

TEST(SlopeHistogram, BinsSpanTwoToTheMinus40To40) {
    EXPECT_EQ(slope_bin(0.0), 0u);
    EXPECT_EQ(slope_bin(-1.0), 0u);
    EXPECT_EQ(slope_bin(std::ldexp(1.0, -40)), 0u);
    EXPECT_EQ(slope_bin(std::ldexp(1.0, 40)), kSlopeBins - 1);
    EXPECT_EQ(slope_bin(1e300), kSlopeBins - 1);
    EXPECT_EQ(slope_bin(1.0), 4096u);
    // Bin b starts at 2^(80 b / 8192 - 40).
    for (uint32_t b : {1u, 100u, 4095u, 6000u, 8190u}) {
        const double lo = std::exp((double(b) / 8192 - 0.5) * 55.45177459716797);
        EXPECT_EQ(slope_bin(lo * 1.0001), b);
    }
}

TEST(SlopeHistogram, ThresholdIsTheEdgeWhereTheBytesAboveExceedTheBudget) {
    auto h = std::make_unique<SlopeHistogram>();
    std::memset(h.get(), 0, sizeof(SlopeHistogram));
    auto add = [&](uint32_t b, uint64_t n) {
        h->bins[b] += n;
        h->groups[b / 64] += n;
    };
    add(8000, 100);
    add(5000, 100);
    add(4100, 1000);
    const auto edge = [](uint32_t b) { return std::exp((double(b) / 8192 - 0.5) * 55.45177459716797); };
    // 1600 samples at 1 bit per sample: 200 bytes; 100 + 100 is not more, the next bin is.
    EXPECT_DOUBLE_EQ(predict_slope_threshold(h.get(), 1600, 1.0f, 7.0), edge(4100));
    EXPECT_DOUBLE_EQ(predict_slope_threshold(h.get(), 1599, 1.0f, 7.0), edge(5000));
    EXPECT_DOUBLE_EQ(predict_slope_threshold(h.get(), 100000, 1.0f, 7.0), 7.0);
    EXPECT_DOUBLE_EQ(predict_slope_threshold(h.get(), 10, -2.0f, 7.0), 7.0);  // lossless
    EXPECT_DOUBLE_EQ(predict_slope_threshold(h.get(), 10, -1.0f, 7.0), 7.0);  // no target
    // Past 2^31 samples the budget does not wrap: 3e9 samples at 1e-6 bits make 375 bytes.
    EXPECT_DOUBLE_EQ(predict_slope_threshold(h.get(), 3000000000ull, 1e-6f, 7.0), edge(4100));
    add(4100, 5000000000ull);
    EXPECT_DOUBLE_EQ(predict_slope_threshold(h.get(), 3000000000ull, 10.0f, 7.0), edge(4100));
    EXPECT_DOUBLE_EQ(predict_slope_threshold(h.get(), 5000000000ull, 10.0f, 7.0), 7.0);
}

}  // namespace
