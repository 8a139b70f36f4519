// Layer targets and rate allocation: the target table of every layer, the
// convex hull of a code-block's passes, the root finder, and the slope search
// over tiles of code-blocks with realistic (convex and non-convex) passes.
#include <cmath>
#include <random>
#include <vector>

#include "encoder/enc_tile.h"
#include "rate_alloc.h"

namespace {

using namespace enctest;

constexpr float kLossless = float(OV_J2K_TARGET_LOSSLESS);

// A target list, newest first as the setters build it.
struct Targets {
    std::vector<LayerTarget> nodes;
    void add(uint32_t layer, uint32_t tile, uint32_t kind, double value) {
        LayerTarget t{};
        t.layer = layer;
        t.tile = tile;
        t.kind = kind;
        if (kind == OV_J2K_TARGET_SIZE) t.value.bytes = uint64_t(value);
        else t.value.f = float(value);
        nodes.insert(nodes.begin(), t);
    }
    LayerTarget* list() {
        for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
        if (!nodes.empty()) nodes.back().next = nullptr;
        return nodes.empty() ? nullptr : nodes.data();
    }
};

constexpr uint32_t kAny = uint32_t(-1);

std::vector<float> targets_of(CodecContext* ctx, EncTile& t, Targets& list, uint32_t tile = 0) {
    t.p.layer_targets = list.list();
    t.p.psnr_mode = 0;
    float* e = compute_layer_target_array(ctx, &t.p, tile);
    std::vector<float> v(e, e + t.p.layer_count);
    SafeFreeInternal(ctx, e);
    return v;
}

TileSpec rgb(uint16_t layers, uint64_t w = 64, uint64_t h = 64) {
    TileSpec s;
    s.width = w;
    s.height = h;
    s.layers = layers;
    s.comps.assign(3, ComponentSpec{});
    return s;
}

void expect_floats(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "layer " << i;
}

using LayerTargets = CodecFixture;

TEST_F(LayerTargets, DefaultsInterpolationAndLosslessLayers) {
    struct Case {
        const char* name;
        uint16_t layers;
        std::vector<std::tuple<uint32_t, uint32_t, double>> nodes;  // layer, kind, value (oldest first)
        std::vector<float> want;
    };
    const Case cases[] = {
        {"none, one layer", 1, {}, {2.4f}},
        {"none, three layers", 3, {}, {0.48f, 1.44f, 2.4f}},
        {"ratio 0 last", 2, {{kAny, OV_J2K_TARGET_RATIO, 0.0}}, {2.4f, kLossless}},
        {"ends given", 4, {{0, OV_J2K_TARGET_BITRATE, 0.5}, {3, OV_J2K_TARGET_BITRATE, 2.0}}, {0.5f, 1.0f, 1.5f, 2.0f}},
        {"last only", 3, {{kAny, OV_J2K_TARGET_RATIO, 10.0}}, {0.48f, 1.44f, 2.4f}},
        {"low middle only", 3, {{1, OV_J2K_TARGET_BITRATE, 0.3}}, {0.03f, 0.3f, 0.57f}},
        {"lossless from layer 2", 5, {{0, OV_J2K_TARGET_BITRATE, 0.2}, {3, OV_J2K_TARGET_BITRATE, 4.0}, {2, OV_J2K_TARGET_RATIO, 0.0}},
         {0.2f, 0.4f, kLossless, kLossless, kLossless}},
        {"leading gap", 4, {{2, OV_J2K_TARGET_BITRATE, 1.0}, {3, OV_J2K_TARGET_BITRATE, 1.5}}, {0.0001f, 0.5f, 1.0f, 1.5f}},
        {"trailing gap", 4, {{0, OV_J2K_TARGET_BITRATE, 0.2}, {1, OV_J2K_TARGET_BITRATE, 0.5}}, {0.2f, 0.5f, 0.8f, 1.1f}},
        {"made non-decreasing", 3, {{0, OV_J2K_TARGET_BITRATE, 2.0}, {1, OV_J2K_TARGET_BITRATE, 1.0}}, {2.0f, 2.0f, 2.0f}},
        // Only layer 0 given below the lossless layers (the one above it counts
        // among the targets too): the line runs through rate 0 below layer 0.
        {"layer 0 only", 3, {{0, OV_J2K_TARGET_BITRATE, 0.7}}, {0.7f, 1.4f, 2.1f}},
        {"layer 0 only, lossless above", 4, {{0, OV_J2K_TARGET_BITRATE, 0.5}, {3, OV_J2K_TARGET_RATIO, 0.0}},
         {0.5f, 1.0f, 1.5f, kLossless}},
        // 4096 bytes over 64 x 64 x 3 samples: 8 bits per sample times 3 components.
        {"size", 1, {{kAny, OV_J2K_TARGET_SIZE, 4096.0}}, {8.0f * 4096 * 3 / (64 * 64 * 3)}},
        // An older node for the same layer overrides a newer one.
        {"older wins", 1, {{0, OV_J2K_TARGET_BITRATE, 1.0}, {kAny, OV_J2K_TARGET_BITRATE, 3.0}}, {1.0f}},
        // A node kept from a larger layer count names no layer of the tile.
        {"layer beyond the count", 2, {{5, OV_J2K_TARGET_BITRATE, 9.0}}, {0.48f, 2.4f}},
    };
    for (const Case& c : cases) {
        EncTile t(ctx, rgb(c.layers));
        Targets list;
        for (auto [layer, kind, value] : c.nodes) list.add(layer, kAny, kind, value);
        SCOPED_TRACE(c.name);
        expect_floats(targets_of(ctx, t, list), c.want);
        EXPECT_EQ(t.p.psnr_mode, 0);
    }
}

TEST_F(LayerTargets, TileNodesAndPsnrMode) {
    EncTile t(ctx, rgb(2));
    Targets list;
    list.add(1, 2, OV_J2K_TARGET_BITRATE, 5.0);  // tile 2 only
    list.add(0, 4, OV_J2K_TARGET_PSNR, 40.0);    // another tile, yet PSNR mode for all
    expect_floats(targets_of(ctx, t, list, 0), {0.48f, 2.4f});
    EXPECT_EQ(t.p.psnr_mode, 1);
    expect_floats(targets_of(ctx, t, list, 2), {0.48f, 5.0f});
    expect_floats(targets_of(ctx, t, list, 4), {40.0f, 80.0f});
    // PSNR 0 is lossless, and the node says so from then on.
    Targets zero;
    zero.add(kAny, kAny, OV_J2K_TARGET_PSNR, 0.0);
    expect_floats(targets_of(ctx, t, zero), {2.4f, kLossless});
    EXPECT_EQ(zero.nodes[0].value.f, kLossless);
}

TEST_F(LayerTargets, TargetSizeEstimate) {
    EncTile t(ctx, rgb(1, 100, 50));
    Targets none;
    EXPECT_EQ(GetTargetSize(&t.p, none.list()), 0xFFFFFFFFu);
    Targets psnr;
    psnr.add(kAny, kAny, OV_J2K_TARGET_PSNR, 30.0);
    EXPECT_EQ(GetTargetSize(&t.p, psnr.list()), 0xFFFFFFFFu);
    Targets lossless;
    lossless.add(kAny, kAny, OV_J2K_TARGET_RATIO, 0.0);
    EXPECT_EQ(GetTargetSize(&t.p, lossless.list()), 0u);
    Targets mixed;
    mixed.add(0, kAny, OV_J2K_TARGET_RATIO, 20.0);     // 1.2 bits
    mixed.add(1, 3, OV_J2K_TARGET_BITRATE, 2.5);       // the largest, whatever its tile
    mixed.add(kAny, kAny, OV_J2K_TARGET_SIZE, 1000.0);  // 1.6 bits
    EXPECT_EQ(GetTargetSize(&t.p, mixed.list()), uint32_t(100 * 50 * 2.5 * 0.25));
    // Beyond 32 bits the estimate saturates instead of wrapping.
    t.p.image_width = 4000000;
    t.p.image_height = 4000;
    Targets huge;
    huge.add(kAny, kAny, OV_J2K_TARGET_BITRATE, 24.0);
    EXPECT_EQ(GetTargetSize(&t.p, huge.list()), 0xFFFFFFFEu);
}

// ---- convex hull ----

struct Passes {
    std::vector<PassRecord> r;
    CodeBlock cb{};
    explicit Passes(const std::vector<std::pair<int32_t, double>>& v) {
        r.resize(v.size() + 1);
        r[0].usable = 1;
        for (size_t k = 1; k <= v.size(); ++k) {
            r[k].bytes = v[k - 1].first;
            r[k].distortion_decrease = v[k - 1].second;
            r[k].usable = r[k].bytes > 0 && r[k].distortion_decrease > 0;
            r[k].slope = r[k].usable ? r[k].distortion_decrease / r[k].bytes : 0;
        }
        cb.passes = r.data();
        cb.pass_count = int32_t(r.size());
    }
};

void expect_hull(const Passes& p, const std::vector<bool>& was_usable) {
    const auto& r = p.r;
    const int32_t R = int32_t(r.size());
    std::vector<double> B(R, 0), D(R, 0);
    for (int32_t k = 1; k < R; ++k) {
        B[k] = B[k - 1] + r[k].bytes;
        D[k] = D[k - 1] + r[k].distortion_decrease;
    }
    int32_t prev = 0;
    double last_slope = INFINITY;
    std::vector<int32_t> hull = {0};
    for (int32_t k = 1; k < R; ++k) {
        if (!r[k].usable) continue;
        const double s = (D[k] - D[prev]) / (B[k] - B[prev]);
        const double scale = std::fabs(s) + (std::fabs(D[k]) + std::fabs(D[prev])) / (B[k] - B[prev]);
        EXPECT_NEAR(r[k].slope, s, 1e-12 * scale) << k;  // the slope of its segment
        EXPECT_LE(r[k].slope, last_slope) << k;
        last_slope = r[k].slope;
        prev = k;
        hull.push_back(k);
    }
    // Every point that was a truncation point lies on or below the hull.
    for (int32_t k = 1; k < R; ++k) {
        if (!was_usable[k] || r[k].usable) continue;
        size_t h = 0;
        while (h + 1 < hull.size() && hull[h + 1] < k) ++h;
        if (h + 1 >= hull.size()) continue;
        const int32_t a = hull[h], b = hull[h + 1];
        const double line = D[a] + (D[b] - D[a]) * (B[k] - B[a]) / (B[b] - B[a]);
        EXPECT_LE(D[k], line + 1e-9) << k;
    }
}

TEST(ConvexHull, KeepsTheUpperHullOfTheTruncationPoints) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 500; ++trial) {
        std::vector<std::pair<int32_t, double>> v;
        const int n = 1 + int(rng() % 40);
        double slope = 1000.0;
        for (int k = 0; k < n; ++k) {
            slope *= 0.5 + double(rng() % 1000) / 1000.0;  // mostly falling, often not
            const int32_t bytes = rng() % 5 == 0 ? 0 : int32_t(1 + rng() % 50);
            double dd = slope * std::max<int32_t>(bytes, 1);
            if (rng() % 9 == 0) dd = -dd * 0.01;
            v.push_back({bytes, dd});
        }
        Passes p(v);
        std::vector<bool> usable;
        for (const PassRecord& r : p.r) usable.push_back(r.usable);
        smooth_cb_slope(&p.cb);
        expect_hull(p, usable);
    }
}

TEST(ConvexHull, TrailingBytesBecomeOnePointAtTheEnd) {
    // Records 3 and 4 carry bytes after the last truncation point (2).
    Passes p({{10, 100.0}, {10, 50.0}, {5, 0.0}, {3, 2.0}, {0, 0.0}});
    smooth_cb_slope(&p.cb);
    EXPECT_TRUE(p.r[2].usable);
    EXPECT_FALSE(p.r[3].usable);
    EXPECT_TRUE(p.r[4].usable);
    EXPECT_DOUBLE_EQ(p.r[4].slope, 2.0 / 8);
    EXPECT_FALSE(p.r[5].usable);
    // A rising slope merges the point before it into one segment.
    Passes q({{10, 10.0}, {10, 50.0}, {4, 4.0}});
    smooth_cb_slope(&q.cb);
    EXPECT_FALSE(q.r[1].usable);
    EXPECT_DOUBLE_EQ(q.r[2].slope, 60.0 / 20);
    EXPECT_DOUBLE_EQ(q.r[3].slope, 1.0);
}

// ---- root finder ----

double g_shift = 0;
double linear(CodingParams*, double x) { return x - g_shift; }
double steps(CodingParams*, double x) { return x < 7.25 ? 1.0 : -1.0; }
double never_zero(CodingParams*, double x) { return 2.0 + x; }

TEST(RootFinder, BracketsAndEnds) {
    g_shift = 3.0;
    EXPECT_NEAR(LocalFindZero(0, 1e6, 1e-8, 1e-12, linear, nullptr), 3.0, 1e-6);
    EXPECT_NEAR(LocalFindZero(1e6, 0, 1e-8, 1e-12, linear, nullptr), 3.0, 1e-6);
    double other = 0;
    const double x = LocalFindZero(0, 3.4028234663852886e37, 1e-8, 1e-8, steps, nullptr, &other);
    EXPECT_NEAR(x, 7.25, 1e-5);
    EXPECT_LT((x - 7.25) * (other - 7.25), 0);  // the far end lies across the step
    // No sign change: the end nearer to zero.
    EXPECT_EQ(LocalFindZero(0, 10, 1e-8, 1e-8, never_zero, nullptr, &other), 0.0);
    EXPECT_TRUE(std::isnan(other));
}

}  // namespace

namespace {

// ---- slope search over tiles of code-blocks ----

struct PassProfile {
    double bytes_growth = 1.7;   // bytes per pass grow from bit-plane to bit-plane
    double energy = 0.02;        // distortion removed by the first bit-plane, per sample
    double energy_scale = 1.0;   // per component
    uint32_t max_planes = 11;
};

// Passes of every code-block as the code-block coder leaves them: bytes that
// grow and distortion decreases that fall by about four per bit-plane, with
// noise (non-convex curves), passes without bytes and a few that add
// distortion; usable points on the convex hull, the full codeword always one.
void fill_passes(CodecContext* ctx, EncTile& t, uint32_t seed, std::vector<PassProfile> profiles) {
    std::mt19937 rng(seed);
    auto uni = [&](double a, double b) { return a + (b - a) * double(rng() % 100000) / 100000.0; };
    for (uint32_t c = 0; c < t.p.component_count; ++c) t.p.components[c].base_distortion = 0;
    t.for_each_codeblock([&](uint32_t c, Subband*, CodeBlock& cb) {
        const PassProfile& pr = profiles[std::min<size_t>(c, profiles.size() - 1)];
        const double samples = double(cb.width) * cb.height;
        const uint32_t nbp = rng() % 10 == 0 ? 0 : 1 + rng() % pr.max_planes;
        cb.Mb = 16;
        cb.zero_bitplanes = int32_t(cb.Mb - nbp);
        if (nbp == 0) return;
        const uint32_t P = 3 * nbp - 2;
        cb.pass_count = int32_t(P + 1);
        cb.passes = tracked_new_array<PassRecord>(ctx, P + 1);
        cb.passes[0].usable = 1;
        double total = 0;
        for (uint32_t k = 1; k <= P; ++k) {
            const uint32_t plane = (3 * nbp - k + 1) / 3 - 1, j = nbp - 1 - plane;
            PassRecord& r = cb.passes[k];
            r.bytes = rng() % 7 == 0 ? 0 : int32_t(std::lround(samples / 64 * std::pow(pr.bytes_growth, j) * uni(0.2, 1.8)));
            r.distortion_decrease = samples * pr.energy * pr.energy_scale * std::pow(0.25, j) * uni(0.3, 1.7);
            if (rng() % 20 == 0) r.distortion_decrease *= -0.05;
            r.usable = r.bytes > 0 && r.distortion_decrease > 0;
            r.slope = r.usable ? r.distortion_decrease / r.bytes : 0;
            total += r.distortion_decrease;
            cb.byte_count += uint32_t(r.bytes);
        }
        cb.pass_index[0] = cb.pass_index[1] = P;
        smooth_cb_slope(&cb);
        if (!cb.passes[P].usable) {
            for (uint32_t j = P; j-- > 1;)
                if (cb.passes[j].usable) {
                    cb.passes[P].usable = 1;
                    cb.passes[P].slope = cb.passes[j].slope;
                    cb.passes[j].usable = 0;
                    break;
                }
        }
        t.p.components[c].base_distortion += total;
    });
}

// The rate-control arrays of the coding parameters.
struct RateArrays {
    std::vector<float> slopes, targets, psnr;
    std::vector<double> mse;
    void attach(CodecContext* ctx, EncTile& t, Targets& list) {
        const uint32_t L = t.p.layer_count;
        slopes.assign(L, float(OV_J2K_RD_SLOPE_AUTO));
        psnr.assign(L, 0.0f);
        mse.assign(size_t(L) * t.p.component_count, 0.0);
        t.p.layer_slopes = slopes.data();
        t.p.psnr_estimates = psnr.data();
        t.p.mse_estimates = mse.data();
        targets = targets_of(ctx, t, list);
        t.p.layer_rate_targets = targets.data();
        t.p.layer_targets = list.list();
        compute_layer_target_array_mode(ctx, t, list);
    }
    // The target computation also sets the PSNR mode.
    static void compute_layer_target_array_mode(CodecContext* ctx, EncTile& t, Targets& list) {
        t.p.layer_targets = list.list();
        float* e = compute_layer_target_array(ctx, &t.p, 0);
        SafeFreeInternal(ctx, e);
    }
};

// Bytes that layers 0 to L spend: the code-blocks' bytes, every packet's
// header (with its markers), and the main header's share as the rate
// objective counts it.
double spent_bytes(CodecContext* ctx, EncTile& t, uint32_t L) {
    CodingParams& p = t.p;
    double bytes = double(main_header_share(&p)) + double(packet_overhead_bytes(ctx, &p, L + 1));
    t.for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) {
        for (uint32_t j = 0; j <= L; ++j) bytes += cb.layers[j].bytes;
    });
    return bytes;
}

// The same in bits per pixel position.
double spent_bpp(CodecContext* ctx, EncTile& t, uint32_t L) {
    double samples = 0;
    for (uint32_t c = 0; c < t.p.component_count; ++c) {
        const TileComponent& tc = t.p.components[c];
        samples += double((t.p.tile_height / tc.YRsiz) * (t.p.tile_width / tc.XRsiz));
    }
    return spent_bytes(ctx, t, L) * 8 * t.p.component_count / samples;
}

// A layer's rate (in the unit of `spent`) is never above its target; it is
// within 1% of it, or else the next truncation point in slope order would pass
// the target.
template <class Spent>
void expect_on_target(EncTile& t, uint32_t L, double target, Spent spent, const std::string& what) {
    const double got = spent();
    EXPECT_LE(got, target * (1 + 1e-9)) << what;
    if (got >= target * 0.99) return;
    t.p.current_layer = int32_t(L);
    select_layer_from_lambda(&t.p, double(t.p.layer_slopes[L]) * (1 - 1e-5));
    EXPECT_GT(spent(), target) << what;
    select_layer_from_lambda(&t.p, double(t.p.layer_slopes[L]));
}

TileSpec photo_tile(uint16_t layers, uint64_t size = 256) {
    TileSpec s = rgb(layers, size, size);
    for (auto& c : s.comps) {
        c.levels = 5;
        c.xcb = c.ycb = 5;
    }
    return s;
}

using RateAllocation = CodecFixture;

// Never above the target; within 1% of it, or else the next truncation point
// of the slope order would pass it.
TEST_F(RateAllocation, BitRateTargetsMetWithinOnePercentNeverAbove) {
    const double bpps[] = {0.05, 0.1, 0.25, 0.5, 1.0, 2.0, 4.0};
    for (uint32_t seed : {1u, 2u}) {
        for (double bpp : bpps) {
            EncTile t(ctx, photo_tile(1, 512));
            fill_passes(ctx, t, seed, {PassProfile{}, {1.7, 0.006}, {1.7, 0.004}});
            Targets list;
            list.add(kAny, kAny, OV_J2K_TARGET_BITRATE, bpp);
            RateArrays a;
            a.attach(ctx, t, list);
            ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &t.p); }), 0u);
            const double got = spent_bpp(ctx, t, 0);
            EXPECT_GT(a.slopes[0], 0.0f);
            expect_on_target(t, 0, bpp, [&] { return spent_bpp(ctx, t, 0); }, std::to_string(bpp));
            if (bpp >= 0.1) {
                EXPECT_GE(got, bpp * 0.99) << bpp;
            }
            std::printf("  bit rate %.2f: spent %.4f (%+.2f%%)\n", bpp, got, 100.0 * (got - bpp) / bpp);
        }
    }
}

TEST_F(RateAllocation, LayersEachMeetTheirSize) {
    EncTile t(ctx, photo_tile(5));
    t.p.sop = t.p.eph = 1;
    fill_passes(ctx, t, 7, {PassProfile{}});
    Targets list;
    const uint64_t sizes[] = {600, 1500, 4000, 9000, 20000};
    for (uint32_t L = 0; L < 5; ++L) list.add(L, kAny, OV_J2K_TARGET_SIZE, double(sizes[L]));
    RateArrays a;
    a.attach(ctx, t, list);
    ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &t.p); }), 0u);
    for (uint32_t L = 0; L < 5; ++L) {
        const double bytes = spent_bytes(ctx, t, L);
        expect_on_target(t, L, double(sizes[L]), [&] { return spent_bytes(ctx, t, L); }, "layer " + std::to_string(L));
        std::printf("  layer %u size %llu: spent %.1f (%.2f%%)\n", L, (unsigned long long)sizes[L], bytes,
                    100.0 * (bytes - double(sizes[L])) / double(sizes[L]));
    }
    // Contributions are increments: layer by layer the passes only grow.
    t.for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) {
        uint32_t n = 0;
        for (uint32_t L = 0; L < 5; ++L) {
            if (cb.layers[L].passes) {
                EXPECT_GT(cb.layers[L].bytes, 0u);
            }
            n += cb.layers[L].passes;
        }
        EXPECT_LE(int32_t(n), std::max(cb.pass_count - 1, 0));
    });
}

// Subsampled components: a size target is a size, whichever component the
// bytes go to.
TEST_F(RateAllocation, SizeTargetHoldsWithSubsampledComponents) {
    TileSpec s = photo_tile(1);
    s.comps[1].xr = s.comps[1].yr = 2;
    s.comps[2].xr = s.comps[2].yr = 2;
    for (uint64_t size : {2000u, 6000u, 15000u}) {
        EncTile t(ctx, s);
        fill_passes(ctx, t, 11, {PassProfile{}, {1.7, 0.02, 0.3}, {1.7, 0.02, 0.3}});
        Targets list;
        list.add(kAny, kAny, OV_J2K_TARGET_SIZE, double(size));
        RateArrays a;
        a.attach(ctx, t, list);
        ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &t.p); }), 0u);
        expect_on_target(t, 0, double(size), [&] { return spent_bytes(ctx, t, 0); }, std::to_string(size));
    }
}

// PSNR targets are met or exceeded; the estimate is what the selection leaves.
TEST_F(RateAllocation, PsnrTargetMet) {
    TileSpec s = photo_tile(2);
    for (auto& c : s.comps) {
        c.wavelet = OV_J2K_WAVELET_5_3;
        c.quant_style = OV_J2K_QUANT_NONE;
    }
    for (float db : {28.0f, 34.0f, 38.0f}) {
        EncTile t(ctx, s);
        fill_passes(ctx, t, 5, {{1.7, 0.06}, {1.7, 0.02}, {1.7, 0.015}});
        for (uint32_t c = 0; c < 3; ++c) t.p.components[c].peak = 255;
        Targets list;
        list.add(0, kAny, OV_J2K_TARGET_PSNR, db - 6);
        list.add(1, kAny, OV_J2K_TARGET_PSNR, db);
        RateArrays a;
        a.attach(ctx, t, list);
        ASSERT_EQ(t.p.psnr_mode, 1);
        ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &t.p); }), 0u);
        for (uint32_t L = 0; L < 2; ++L) {
            const float want = L ? db : db - 6;
            // The PSNR of the distortion left in the tile, and the estimate: the
            // mean of the components' PSNRs, never below it.
            t.p.current_layer = int32_t(L);
            select_layer_from_lambda_psnr(&t.p, a.slopes[L]);
            double left = 0;
            for (uint32_t c = 0; c < 3; ++c) {
                const TileComponent& tc = t.p.components[c];
                left += double(tc.squared_peak) * (tc.base_distortion - tc.selected_distortion);
            }
            const double psnr = 10 * std::log10(255.0 * 255.0 / (left / (3.0 * 256 * 256)));
            EXPECT_GE(psnr, want - 1e-4) << want;
            EXPECT_LE(psnr, want + 0.1) << want;
            EXPECT_GE(a.psnr[L], psnr - 1e-3) << want;
            std::printf("  PSNR %.1f dB: %.3f dB left, estimate %.3f dB\n", want, psnr, a.psnr[L]);
        }
    }
}

// A slope given for a layer is used as it is; a slope found is written back,
// and a later tile that takes it selects the same passes.
TEST_F(RateAllocation, GivenAndFoundSlopes) {
    auto contributions = [](EncTile& t) {
        std::vector<uint32_t> v;
        t.for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) {
            for (uint32_t L = 0; L < t.p.layer_count; ++L) v.push_back(cb.layers[L].passes);
        });
        return v;
    };
    EncTile t(ctx, photo_tile(2));
    fill_passes(ctx, t, 21, {PassProfile{}});
    Targets list;
    list.add(0, kAny, OV_J2K_TARGET_BITRATE, 0.3);
    list.add(1, kAny, OV_J2K_TARGET_BITRATE, 1.2);
    RateArrays a;
    a.attach(ctx, t, list);
    ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &t.p); }), 0u);
    const std::vector<float> found = a.slopes;
    ASSERT_GT(found[0], found[1]);
    const std::vector<uint32_t> first = contributions(t);

    EncTile u(ctx, photo_tile(2));
    fill_passes(ctx, u, 21, {PassProfile{}});
    RateArrays b;
    b.attach(ctx, u, list);
    b.slopes = found;
    u.p.layer_slopes = b.slopes.data();
    ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &u.p); }), 0u);
    EXPECT_EQ(contributions(u), first);
    EXPECT_EQ(b.slopes, found);

    // A slope far above every pass selects nothing; 0 selects every pass.
    EncTile v(ctx, photo_tile(2));
    fill_passes(ctx, v, 21, {PassProfile{}});
    RateArrays c;
    c.attach(ctx, v, list);
    c.slopes = {1e30f, 0.0f};
    v.p.layer_slopes = c.slopes.data();
    ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &v.p); }), 0u);
    v.for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) {
        EXPECT_EQ(cb.layers[0].passes, 0u);
        int32_t last = 0;  // the last truncation point that removes distortion
        for (int32_t k = 1; k < cb.pass_count; ++k)
            if (cb.passes[k].usable && cb.passes[k].slope > 0) last = k;
        EXPECT_EQ(int32_t(cb.layers[1].passes), last);
    });
}

// A lossless layer takes every pass whatever its slope.
TEST_F(RateAllocation, LosslessLayerTakesEveryPass) {
    EncTile t(ctx, photo_tile(2));
    fill_passes(ctx, t, 3, {PassProfile{}});
    Targets list;
    list.add(0, kAny, OV_J2K_TARGET_RATIO, 40.0);
    list.add(kAny, kAny, OV_J2K_TARGET_RATIO, 0.0);
    RateArrays a;
    a.attach(ctx, t, list);
    ASSERT_EQ(a.targets[1], kLossless);
    ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &t.p); }), 0u);
    t.for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) {
        const uint32_t n = cb.layers[0].passes + cb.layers[1].passes;
        EXPECT_EQ(int32_t(n), std::max(cb.pass_count - 1, 0));
    });
}

// The kind of a layer is that of the target that set it: with PSNR targets for
// another tile, this tile's bit-rate layers (the last one named by its index)
// are coded to their rates.
TEST_F(RateAllocation, LayerKindFollowsItsTarget) {
    TileSpec s = photo_tile(2);
    EncTile t(ctx, s);
    fill_passes(ctx, t, 8, {PassProfile{}});
    for (uint32_t c = 0; c < 3; ++c) t.p.components[c].peak = 255;
    Targets list;
    list.add(kAny, 5, OV_J2K_TARGET_PSNR, 35.0);
    list.add(0, 0, OV_J2K_TARGET_BITRATE, 0.3);
    list.add(1, 0, OV_J2K_TARGET_BITRATE, 1.5);
    RateArrays a;
    a.attach(ctx, t, list);
    ASSERT_EQ(t.p.psnr_mode, 1);
    ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &t.p); }), 0u);
    expect_on_target(t, 1, 1.5, [&] { return spent_bpp(ctx, t, 1); }, "rate layer");
}

// MSE estimates per component and layer: what the selection leaves of the
// distortion the passes could remove, a component that gets nothing included,
// and the rounding of the irreversible output to integer samples.
TEST_F(RateAllocation, MseEstimates) {
    EncTile t(ctx, photo_tile(2));
    // Component 2's passes remove almost nothing: no pass of it is worth its bytes.
    fill_passes(ctx, t, 9, {PassProfile{}, PassProfile{}, {1.7, 1e-9}});
    Targets list;
    list.add(0, kAny, OV_J2K_TARGET_BITRATE, 0.05);
    list.add(1, kAny, OV_J2K_TARGET_BITRATE, 0.4);
    RateArrays a;
    a.attach(ctx, t, list);
    ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &t.p); }), 0u);
    // The decreases of the passes each layer's contributions hold (a code-block
    // may be cut below the layer's slope where that fills the target).
    for (uint32_t L = 0; L < 2; ++L) {
        double selected[3] = {0, 0, 0};
        t.for_each_codeblock([&](uint32_t c, Subband*, CodeBlock& cb) {
            uint32_t n = 0;
            for (uint32_t l = 0; l <= L; ++l) n += cb.layers[l].passes;
            for (uint32_t k = 0; k <= n && int32_t(k) < cb.pass_count; ++k) selected[c] += cb.passes[k].distortion_decrease;
        });
        for (uint32_t c = 0; c < 3; ++c) {
            const TileComponent& tc = t.p.components[c];
            const double want = double(tc.squared_peak) * (tc.base_distortion - selected[c]) / (256.0 * 256.0) + 1.0 / 12;
            EXPECT_NEAR(a.mse[c * 2 + L], want, 1e-9 * want + 1e-12) << c << " " << L;
            if (c == 2) {
                EXPECT_EQ(selected[c], 0.0);
            }
        }
    }
    EXPECT_GT(a.mse[0], a.mse[1]);
}

// One layer at a time gives the layers of the whole-tile allocation.
TEST_F(RateAllocation, LayerAtATimeMatchesWholeTile) {
    Targets list;
    list.add(0, kAny, OV_J2K_TARGET_RATIO, 80.0);
    list.add(1, kAny, OV_J2K_TARGET_RATIO, 20.0);
    list.add(2, kAny, OV_J2K_TARGET_RATIO, 6.0);
    EncTile t(ctx, photo_tile(3)), u(ctx, photo_tile(3));
    fill_passes(ctx, t, 4, {PassProfile{}});
    fill_passes(ctx, u, 4, {PassProfile{}});
    RateArrays a, b;
    a.attach(ctx, t, list);
    b.attach(ctx, u, list);
    ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &t.p); }), 0u);
    for (uint32_t L = 0; L < 3; ++L) ASSERT_EQ(status_of([&] { layerize_codeblocks_LRCP(ctx, &u.p, L); }), 0u);
    EXPECT_EQ(a.slopes, b.slopes);
    EXPECT_EQ(a.mse, b.mse);
    std::vector<CodeBlock*> x, y;
    t.for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) { x.push_back(&cb); });
    u.for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) { y.push_back(&cb); });
    for (size_t i = 0; i < x.size(); ++i)
        for (uint32_t L = 0; L < 3; ++L) {
            EXPECT_EQ(x[i]->layers[L].passes, y[i]->layers[L].passes);
            EXPECT_EQ(x[i]->layers[L].bytes, y[i]->layers[L].bytes);
        }
}

}  // namespace

namespace {

// A tile one column wide holds no column of a component subsampled by 2 in x:
// rates and estimates stay finite, and the other component takes its passes.
TEST_F(RateAllocation, TileNarrowerThanTheSubsampling) {
    for (uint32_t kind : {uint32_t(OV_J2K_TARGET_BITRATE), uint32_t(OV_J2K_TARGET_PSNR)}) {
        TileSpec s;
        s.width = 64;
        s.height = 64;
        s.x0 = 63;
        s.layers = 1;
        s.comps.assign(2, ComponentSpec{});
        s.comps[1].xr = 2;
        EncTile t(ctx, s);
        ASSERT_EQ(t.p.tile_width, 1u);
        fill_passes(ctx, t, 12, {PassProfile{}});
        for (uint32_t c = 0; c < 2; ++c) t.p.components[c].peak = 255;
        Targets list;
        list.add(kAny, kAny, kind, kind == OV_J2K_TARGET_PSNR ? 30.0 : 12.0);
        RateArrays a;
        a.attach(ctx, t, list);
        ASSERT_EQ(status_of([&] { layerize_codeblocks(ctx, &t.p); }), 0u);
        EXPECT_TRUE(std::isfinite(a.slopes[0])) << kind;
        if (kind == OV_J2K_TARGET_PSNR) {
            EXPECT_TRUE(std::isfinite(a.psnr[0]));
        }
        uint64_t bytes = 0;
        t.for_each_codeblock([&](uint32_t, Subband*, CodeBlock& cb) { bytes += cb.layers[0].bytes; });
        EXPECT_GT(bytes, 0u) << kind;
    }
}

}  // namespace
