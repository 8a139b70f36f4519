#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cbdecode_threads.h"
#include "decoder/t1_rig.h"

namespace {

using t1model::Style;

// A tile of two components, each with four bands of 16 x 16 code-blocks (the last row and
// column of a band narrower) plus one band without code-blocks. Component 0 is reversible,
// component 1 irreversible; each uses other code-block styles.
struct Tile {
    CodecContext* ctx;
    CodingParams cp{};
    TileComponent comps[2]{};
    Subband lists[2][6]{};
    std::vector<std::unique_ptr<CodeBlock[]>> blocks;
    std::vector<std::unique_ptr<t1rig::BlockData>> data;
    std::vector<std::vector<int64_t>> coefs;  // per code-block, in job order
    static constexpr uint32_t kBand = 60, kCb = 16, kSize = 2 * kBand;

    explicit Tile(CodecContext* c) : ctx(c) {
        cp.component_count = 2;
        cp.components = comps;
        cp.layer_count = 3;
        cp.error_handling = OV_J2K_ERRORS_STRICT;
        uint64_t seed = 100;
        const int32_t orient[5] = {OV_J2K_BAND_HH, OV_J2K_BAND_LH, OV_J2K_BAND_HL, OV_J2K_BAND_LL, OV_J2K_BAND_LL};
        const uint32_t roff[5] = {1, 1, 0, 0, 0}, coff[5] = {1, 0, 1, 0, 0};
        for (int c = 0; c < 2; ++c) {
            TileComponent& tc = comps[c];
            tc.width = tc.height = kSize;
            tc.wavelet = c == 0 ? OV_J2K_WAVELET_5_3 : OV_J2K_WAVELET_9_7;
            tc.samples = Alloc2DInternal(ctx, kSize, kSize, 4, 1);
            Style st;
            if (c == 0) {
                st.bypass = st.segsym = true;
            } else {
                st.termall = st.causal = st.reset = true;
            }
            t1rig::apply_style(&tc, st);
            Subband* list = lists[c];
            list[0].orientation = -1;
            tc.subbands = list;
            for (int b = 1; b <= 5; ++b) {
                Subband& sb = list[b];
                sb.previous = &list[b - 1];
                list[b - 1].next = &sb;
                sb.orientation = orient[b - 1];
                sb.row_step = sb.col_step = 2;
                sb.row_offset = roff[b - 1];
                sb.col_offset = coff[b - 1];
                sb.step = 0.75f;
                sb.gain = 1.25f;
                if (b == 4) continue;  // a band without code-blocks
                sb.rows = sb.cols = kBand;
                const uint32_t across = (kBand + kCb - 1) / kCb;
                sb.cb_across = sb.cb_down = across;
                sb.cb_count = across * across;
                blocks.emplace_back(new CodeBlock[sb.cb_count]());
                sb.codeblocks = blocks.back().get();
                for (uint32_t k = 0; k < sb.cb_count; ++k) {
                    CodeBlock& cb = sb.codeblocks[k];
                    cb.y0 = (k / across) * kCb;
                    cb.x0 = (k % across) * kCb;
                    cb.height = std::min(kCb, kBand - cb.y0);
                    cb.width = std::min(kCb, kBand - cb.x0);
                    auto coef = t1model::random_block(int(cb.height), int(cb.width), 3 + int(seed % 9), seed);
                    t1model::Tier1Encoder enc(int(cb.height), int(cb.width), t1rig::Rig::band_of(sb.orientation), st);
                    const auto e = enc.encode(coef);
                    const int zero = int(seed % 3);
                    cb.Mb = uint32_t(e.planes + zero);
                    cb.zero_bitplanes = zero;
                    const int third = e.total_passes / 3;
                    data.emplace_back(new t1rig::BlockData);
                    data.back()->fill(t1model::package(e, {third, third, e.total_passes}), st, 3 * int(cb.Mb) - 1);
                    data.back()->layers.resize(3);  // blocks with few passes still carry three layers
                    data.back()->attach(&cb);
                    coefs.push_back(coef);
                    ++seed;
                }
            }
        }
    }
    ~Tile() {
        for (auto& tc : comps) Free2D(ctx, tc.samples);
    }
    CodeBlock& block(int c, int band, uint32_t k) { return lists[c][band].codeblocks[k]; }

    std::vector<uint8_t> snapshot() const {
        std::vector<uint8_t> out;
        for (const auto& tc : comps)
            for (uint32_t i = 0; i < kSize; ++i) {
                const uint8_t* row = static_cast<const uint8_t*>(tc.samples[i]);
                out.insert(out.end(), row, row + kSize * 4);
            }
        return out;
    }
    void clear() {
        for (auto& tc : comps)
            for (uint32_t i = 0; i < kSize; ++i) std::memset(tc.samples[i], 0, kSize * 4);
    }
    uint32_t decode(int threads) {
        cp.worker_threads = threads;
        return status_of([&] { decode_codeblocks(ctx, &cp); });
    }
};

// Abort poll that records how many threads are inside it at once and which threads call it,
// and asks to stop from its n-th call on.
struct PollProbe {
    std::atomic<int> inside{0}, most{0}, calls{0};
    int stop_at = -1;
    std::mutex m;
    std::set<pthread_t> threads;
    static int poll(void* p) {
        PollProbe* self = static_cast<PollProbe*>(p);
        const int now = ++self->inside;
        int seen = self->most.load();
        while (now > seen && !self->most.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard<std::mutex> g(self->m);
            self->threads.insert(pthread_self());
        }
        // Stay a moment so that threads running side by side are seen together.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        const int call = ++self->calls;
        --self->inside;
        return self->stop_at >= 0 && call >= self->stop_at;
    }
};

using Tier1Threads = CodecFixture;

TEST_F(Tier1Threads, SameOutputWithAnyThreadCount) {
    Tile tile(ctx);
    ASSERT_EQ(tile.decode(0), 0u);
    const auto inline_result = tile.snapshot();
    // Component 0 is lossless: the coefficients come back.
    size_t n = 0;
    for (int b = 1; b <= 5; ++b) {
        const Subband& sb = tile.lists[0][b];
        for (uint32_t k = 0; k < sb.cb_count; ++k, ++n) {
            const CodeBlock& cb = sb.codeblocks[k];
            for (uint32_t i = 0; i < cb.height; ++i)
                for (uint32_t j = 0; j < cb.width; ++j) {
                    const int32_t got = static_cast<int32_t*>(
                        tile.comps[0].samples[sb.row_step * (cb.y0 + i) + sb.row_offset])[sb.col_step * (cb.x0 + j) +
                                                                                          sb.col_offset];
                    ASSERT_EQ(got, tile.coefs[n][size_t(i) * cb.width + j]) << "block " << n;
                }
        }
    }
    for (int threads : {-3, 1, 2, 15}) {
        tile.clear();
        ASSERT_EQ(tile.decode(threads), 0u) << threads;
        EXPECT_EQ(tile.snapshot(), inline_result) << threads << " threads";
    }
}

TEST_F(Tier1Threads, NeverMoreThreadsThanAsked) {
    Tile tile(ctx);
    for (int threads : {1, 2, 4}) {
        PollProbe probe;
        ctx->callbacks->abort_poll = &PollProbe::poll;
        ctx->callbacks->user_context = &probe;
        ASSERT_EQ(tile.decode(threads), 0u);
        ctx->callbacks->abort_poll = nullptr;
        EXPECT_LE(probe.most.load(), threads) << threads;
        EXPECT_LE(probe.threads.size(), size_t(threads)) << threads;
        EXPECT_GT(probe.calls.load(), 0);
    }
}

TEST_F(Tier1Threads, AbortFromAWorkerEndsWith16AndLeaksNothing) {
    Tile tile(ctx);
    for (int threads : {0, 3, 15}) {
        PollProbe probe;
        probe.stop_at = 40;
        ctx->callbacks->abort_poll = &PollProbe::poll;
        ctx->callbacks->user_context = &probe;
        const size_t before = tracked_count(ctx);
        EXPECT_EQ(tile.decode(threads), uint32_t(OV_J2K_ERR_ABORTED)) << threads;
        EXPECT_EQ(tracked_count(ctx), before) << threads;
        ctx->callbacks->abort_poll = nullptr;
    }
}

// Failures are raised after the join with the status of the earliest failing code-block.
TEST_F(Tier1Threads, FirstFailureInJobOrderDecides) {
    const uint32_t syntax = OV_J2K_ERR_SYNTAX, internal = OV_J2K_ERR_INTERNAL;
    // More planes than can be held: strict damage (24). An area outside the matrix: 999.
    for (const bool syntax_first : {true, false}) {
        Tile t(ctx);
        CodeBlock& a = t.block(0, 2, 3);
        CodeBlock& b = t.block(0, 5, 9);
        CodeBlock& first = syntax_first ? a : b;
        CodeBlock& second = syntax_first ? b : a;
        first.Mb = 80;
        second.y0 = 1000;
        for (int threads : {0, 2, 15}) {
            EXPECT_EQ(t.decode(threads), syntax_first ? syntax : internal) << threads;
        }
    }
}

// The code-blocks of all components share one job list: a failure late in component 0 still
// wins over one early in component 1, which workers may already have met.
TEST_F(Tier1Threads, FirstFailureAcrossComponentsIsTheEarlierComponents) {
    Tile t(ctx);
    const Subband& ll = t.lists[0][5];
    t.block(0, 5, ll.cb_count - 1).Mb = 80;  // strict damage: 24
    t.block(1, 1, 0).y0 = 1000;              // outside the matrix: 999
    for (int threads : {0, 2, 15}) EXPECT_EQ(t.decode(threads), uint32_t(OV_J2K_ERR_SYNTAX)) << threads;
}

// Tolerant mode: the decoder status ends as the inline order leaves it, with the kind of the
// last damaged code-block.
TEST_F(Tier1Threads, DamageKindsApplyInCodeBlockOrder) {
    for (const bool planes_last : {false, true}) {
        Tile t(ctx);
        t.cp.error_handling = OV_J2K_ERRORS_TOLERANT;
        // Component 1 was coded without segmentation symbols: reading them damages (kind 2)
        // every code-block of it; one of them has too many planes instead (kind 1).
        t.comps[1].segmentation_symbols = 1;
        const Subband& ll = t.lists[1][5];
        CodeBlock& odd = planes_last ? t.block(1, 5, ll.cb_count - 1) : t.block(1, 1, 0);
        odd.Mb = 90;
        const int32_t want = planes_last ? OV_J2K_DECODER_DATA_DAMAGED : OV_J2K_DECODER_DATA_LOST;
        for (int threads : {0, 1, 2, 15}) {
            t.clear();
            t.cp.decoder_status = 0;
            ASSERT_EQ(t.decode(threads), 0u) << threads;
            EXPECT_EQ(t.cp.decoder_status, want) << threads << " threads";
        }
    }
}

}  // namespace
