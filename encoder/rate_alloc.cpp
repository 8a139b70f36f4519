#include "rate_alloc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "packets_enc.h"
#include "params.h"

namespace {

constexpr float kUnset = float(OV_J2K_TARGET_UNSET);
constexpr float kLossless = float(OV_J2K_TARGET_LOSSLESS);
constexpr uint32_t kAnyLayer = uint32_t(-1);
constexpr uint32_t kAnyTile = uint32_t(-1);
constexpr double kSlopeCeiling = 3.4028234663852886e37;
constexpr int kSearchIterations = 500;
constexpr double kMinMse = 1e-5;
constexpr double kSlopeTolerance = 1e-8;

// Summed depth S, and the sample count N on the reference grid.
uint32_t summed_depth(const CodingParams* cp) {
    uint32_t s = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) s += cp->components[c].depth & 0x7F;
    return s;
}

uint64_t sample_count(const CodingParams* cp) {
    uint64_t n = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent& tc = cp->components[c];
        const uint64_t f = std::max<uint64_t>(tc.XRsiz, 1) * std::max<uint64_t>(tc.YRsiz, 1);
        n += cp->image_width * cp->image_height / f;
    }
    return n;
}

bool is_zero_value(const LayerTarget* t) {
    return t->kind == OV_J2K_TARGET_SIZE ? t->value.bytes == 0 : t->value.f == 0.0f;
}

// A node's target in bits per pixel position (dB for a PSNR node); 0 means lossless.
float target_value(const LayerTarget* t, uint32_t S, uint64_t N, uint32_t K) {
    if (is_zero_value(t)) return kLossless;
    switch (t->kind) {
        case OV_J2K_TARGET_RATIO: return float(S) / t->value.f;
        case OV_J2K_TARGET_SIZE: return N ? float(double(t->value.bytes) * 8.0 * K / double(N)) : kLossless;
        default: return t->value.f;
    }
}

bool applies_to_tile(const LayerTarget* t, uint32_t tile) { return t->tile == kAnyTile || t->tile == tile; }

// The layer a node sets, or `layers` when it names none of the tile's layers.
uint32_t node_layer(const LayerTarget* t, uint32_t layers) { return t->layer == kAnyLayer ? layers - 1 : t->layer; }

// Kind of layer L of the current tile: that of the node that gave the layer its
// target (the last match, as in the target computation), else PSNR in PSNR mode.
bool layer_is_psnr(const CodingParams* cp, uint32_t L) {
    int32_t kind = -1;
    for (const LayerTarget* t = cp->layer_targets; t; t = t->next)
        if (applies_to_tile(t, cp->current_tile) && node_layer(t, cp->layer_count) == L) kind = int32_t(t->kind);
    if (kind < 0) return cp->psnr_mode != 0;
    return kind == OV_J2K_TARGET_PSNR;
}

template <class F>
void for_each_codeblock(TileComponent* tc, F fn) {
    if (!tc->subbands) return;
    for (Subband* b = tc->subbands->next; b; b = b->next)
        for (uint32_t i = 0; b->codeblocks && i < b->cb_count; ++i) fn(&b->codeblocks[i]);
}

// Cuts one code-block at slope lambda for layer L and writes the layer's
// contribution; returns the code-block's bytes over layers 0 to L.
uint64_t select_codeblock(const TileComponent* tc, CodeBlock* cb, uint32_t L, float target, float lambda, bool rate,
                          double* selected) {
    if (!cb->passes || !cb->layers || cb->pass_count <= 0 || cb->zero_bitplanes == int32_t(cb->Mb)) return 0;
    const PassRecord* r = cb->passes;
    const int32_t R = cb->pass_count;
    int32_t n = 0;
    if (target == kLossless) {
        n = R - 1;
    } else {
        const int32_t last = std::min<int32_t>(int32_t(cb->pass_index[1]), R - 1);
        for (int32_t k = 1; k <= last; ++k) {
            if (!r[k].usable) continue;
            if (r[k].slope <= double(lambda)) break;
            n = k;
        }
    }
    if (rate && tc->roi_shift > 0) {
        const int64_t planes = int64_t(cb->Mb) - tc->roi_shift - cb->zero_bitplanes;
        n = int32_t(std::min<int64_t>(std::max<int64_t>(n, 3 * std::min<int64_t>(planes, R - 1) - 2), R - 1));
    }
    int64_t bytes = 0;
    double dd = 0;
    for (int32_t k = 0; k <= n; ++k) {
        bytes += r[k].bytes;
        dd += r[k].distortion_decrease;
    }
    *selected += dd;
    int64_t earlier_bytes = 0, earlier_passes = 0;
    for (uint32_t j = 0; j < L; ++j) {
        earlier_bytes += cb->layers[j].bytes;
        earlier_passes += cb->layers[j].passes;
    }
    LayerContribution& lc = cb->layers[L];
    const int64_t add_bytes = bytes - earlier_bytes, add_passes = int64_t(n) - earlier_passes;
    if (add_bytes <= 0 || add_passes < 1) {
        lc.bytes = 0;
        lc.passes = 0;
        return uint64_t(earlier_bytes);
    }
    lc.bytes = uint32_t(add_bytes);
    lc.passes = uint32_t(add_passes);
    return uint64_t(bytes);
}

// Selected decrease and bytes of one component at slope lambda.
uint64_t select_component(CodingParams* cp, TileComponent* tc, double lambda, bool rate) {
    const uint32_t L = uint32_t(cp->current_layer);
    const float target = cp->layer_rate_targets[L];
    const float lam = float(lambda);
    uint64_t bytes = 0;
    double selected = 0;
    for_each_codeblock(tc, [&](CodeBlock* cb) { bytes += select_codeblock(tc, cb, L, target, lam, rate, &selected); });
    tc->selected_distortion = selected;
    return bytes;
}

// Samples of a tile-component as the rate objective counts them. A tile
// narrower or lower than the subsampling still holds samples, and a count of 0
// would turn the bit rate infinite.
uint64_t tile_component_samples(const CodingParams* cp, const TileComponent& tc) {
    const uint64_t n = (cp->tile_height / std::max<uint64_t>(tc.YRsiz, 1)) * (cp->tile_width / std::max<uint64_t>(tc.XRsiz, 1));
    return std::max<uint64_t>(n, 1);
}

// Squared peaks and distortion offsets of the components.
void prepare_components(CodingParams* cp) {
    const uint32_t K = cp->component_count;
    const bool rct_chroma = cp->component_transform && K >= 3 && cp->components[0].wavelet == OV_J2K_WAVELET_5_3;
    for (uint32_t c = 0; c < K; ++c) {
        TileComponent& tc = cp->components[c];
        tc.distortion_offset = tc.wavelet == OV_J2K_WAVELET_5_3 ? 0.0f : 0.7f;
        const int32_t p = (tc.depth & 0x7F) + ((rct_chroma && (c == 1 || c == 2)) ? 1 : 0);
        const float peak = std::ldexp(1.0f, p);
        tc.squared_peak = peak * peak;
    }
}

// Distortion the layer's PSNR target asks the passes to remove.
float distortion_goal(const CodingParams* cp, float target_db) {
    float goal = 0;
    const double ratio = std::pow(10.0, -double(target_db) / 10.0);
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent& tc = cp->components[c];
        const float q = float(tc.width * tc.height) / tc.squared_peak;
        const double allowed = double(tc.peak) * double(tc.peak) * ratio - double(tc.distortion_offset);
        goal += float(tc.base_distortion - allowed * double(q));
    }
    return goal;
}

// With the objective decreasing in the slope, the slope found is moved to the
// side of the bracket where the constraint holds: a rate never above its target
// (`nonpositive`), a distortion removed never below its goal.
double settle_side(CodingParams* cp, RateObjective f, double lam, double other, double ftol, bool nonpositive) {
    auto ok = [&](double v) { return nonpositive ? v <= 0 : v >= 0; };
    double f_lam = f(cp, lam);
    if (ok(f_lam) || std::isnan(other)) return lam;
    double f_other = f(cp, other);
    if (!ok(f_other)) return lam;
    double good = other, bad = lam;
    for (int it = 0; it < kSearchIterations; ++it) {
        if (std::fabs(f_other) < ftol) break;
        const double tol1 = double(6e-8f) * std::fabs(good) + 0.5e-8;
        if (std::fabs(good - bad) <= tol1) break;
        const double lo = std::min(good, bad), hi = std::max(good, bad);
        const double mid = (lo > 0 && hi / lo > 4) ? std::sqrt(lo * hi) : 0.5 * (lo + hi);
        const double fm = f(cp, mid);
        if (ok(fm)) {
            good = mid;
            f_other = fm;
        } else {
            bad = mid;
        }
    }
    return good;
}

double search_slope(CodingParams* cp, RateObjective f, double ftol, bool psnr) {
    double other;
    const double lambda = LocalFindZero(0, kSlopeCeiling, kSlopeTolerance, ftol, f, cp, &other);
    return settle_side(cp, f, lambda, other, ftol, !psnr);
}

// Bytes the rate objective counts for the packets of layers 0 to L besides
// their bodies.
double modeled_overhead(const CodingParams* cp, uint32_t L) {
    const uint64_t o = 2 + (cp->eph ? 2 : 0) + (cp->sop ? 6 : 0);
    double bytes = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c)
        bytes += double((uint64_t(cp->components[c].levels) + 1) * o * (uint64_t(L) + 1));
    return bytes;
}

// The rate objective counts a few bytes per packet; packet headers carry every
// contributing code-block's inclusion, passes and lengths, far more at low
// rates. The slope is searched again against the target less what the headers
// written for it spend beyond that, and then narrowed between a slope whose
// layers fit and one whose layers do not, until they meet their target.
double fit_packet_headers(CodecContext* ctx, CodingParams* cp, uint32_t L, double lambda) {
    constexpr int kRounds = 4, kNarrowing = 16;
    const float target = cp->layer_rate_targets[L];
    double samples = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) samples += double(tile_component_samples(cp, cp->components[c]));
    const double bits_to_bpp = 8.0 * cp->component_count / samples;
    // The best slope whose layers fit (largest rate), the smallest that fits
    // and the largest that does not (the rate falls as the slope grows).
    double best = -1, best_rate = -1, fits = -1, bad = -1;
    auto rate_at = [&](double x, double* extra) {
        const double model = double(target) * (1 + select_layer_from_lambda(cp, x));
        *extra = (double(packet_overhead_bytes(ctx, cp, L + 1)) - modeled_overhead(cp, L)) * bits_to_bpp;
        const double rate = model + *extra;
        // Exactly on the target counts as fitting, whatever the rounding of the sums.
        if (rate <= double(target) * (1 + 1e-9)) {
            if (rate > best_rate) {
                best = x;
                best_rate = rate;
            }
            if (fits < 0 || x < fits) fits = x;
        } else if (x > bad) {
            bad = x;
        }
        return rate;
    };
    for (int round = 0; round < kRounds && best_rate < 0.99 * target; ++round) {
        double extra;
        rate_at(lambda, &extra);
        if (best_rate >= 0.99 * target) break;
        cp->layer_rate_targets[L] = float(std::max(double(target) - extra, 1e-6 * target));
        lambda = search_slope(cp, select_layer_from_lambda, double(0.001f), false);
        cp->layer_rate_targets[L] = target;
    }
    if (best < 0) return lambda;
    // The search stops within its absolute tolerance of a jump: the slope just
    // below tells whether the next truncation points still fit.
    if (best_rate < 0.99 * target && bad < 0 && fits > 0) {
        double extra;
        rate_at(std::max(fits * (1 - 1e-6) - kSlopeTolerance, 0.0), &extra);
    }
    for (int step = 0; step < kNarrowing && best_rate < 0.99 * target && bad >= 0 && bad < fits; ++step) {
        if (fits - bad <= double(6e-8f) * fits) break;
        const double mid = (bad > 0 && fits / bad > 4) ? std::sqrt(bad * fits) : 0.5 * (bad + fits);
        double extra;
        rate_at(mid, &extra);
    }
    return best;
}

// Slope of layer L: the caller's or an earlier tile's, else found by search.
// The last evaluation writes the layer's contributions.
void allocate_layer(CodecContext* ctx, CodingParams* cp, uint32_t L, bool psnr) {
    cp->current_layer = int32_t(L);
    const float target = cp->layer_rate_targets[L];
    RateObjective f = psnr ? select_layer_from_lambda_psnr : select_layer_from_lambda;
    const double ftol = psnr ? 1e-8 : double(0.001f);
    if (psnr) cp->distortion_goal = distortion_goal(cp, target);
    double lambda;
    if (cp->layer_slopes && cp->layer_slopes[L] != float(OV_J2K_RD_SLOPE_AUTO)) {
        lambda = cp->layer_slopes[L];
    } else {
        lambda = search_slope(cp, f, ftol, psnr);
        if (!psnr && target != kLossless) lambda = fit_packet_headers(ctx, cp, L, lambda);
    }
    f(cp, lambda);
    if (cp->layer_slopes) cp->layer_slopes[L] = float(lambda);
}

void update_estimates(CodingParams* cp, uint32_t L) {
    const uint32_t K = cp->component_count, Ln = cp->layer_count;
    for (uint32_t c = 0; c < K; ++c) {
        const TileComponent& tc = cp->components[c];
        const double d = tc.base_distortion - tc.selected_distortion;
        if (!cp->psnr_mode) {
            if (!cp->mse_estimates) continue;
            const uint64_t Nc = std::max<uint64_t>(
                (cp->image_height / std::max<uint64_t>(tc.YRsiz, 1)) * (cp->image_width / std::max<uint64_t>(tc.XRsiz, 1)), 1);
            cp->mse_estimates[size_t(c) * Ln + L] += double(tc.squared_peak) * d / double(Nc);
        } else if (cp->psnr_estimates) {
            // A component left with no distortion counts with the smallest MSE the
            // PSNR getter uses, not as a PSNR of nearly 0 dB.
            const double mse = std::max(double(tc.squared_peak) * d / double(tile_component_samples(cp, tc)), kMinMse);
            const double tiles = double(std::max<int32_t>(cp->tile_count, 1));
            cp->psnr_estimates[L] += float(-20.0 * std::log10(std::sqrt(mse) / double(tc.peak)) / (double(K) * tiles));
        }
    }
}

}  // namespace

float* compute_layer_target_array(CodecContext* ctx, CodingParams* cp, uint32_t tile) {
    const uint32_t Ln = cp->layer_count;
    float* e = tracked_new_array<float>(ctx, std::max<uint32_t>(Ln, 1), false);
    for (uint32_t i = 0; i < Ln; ++i) e[i] = kUnset;
    if (Ln == 0) return e;
    const uint32_t S = summed_depth(cp), K = cp->component_count;
    const uint64_t N = sample_count(cp);
    uint32_t lowest = Ln, count = 0;
    for (LayerTarget* t = cp->layer_targets; t; t = t->next) {
        if (t->kind == OV_J2K_TARGET_PSNR) {
            cp->psnr_mode = 1;
            if (is_zero_value(t)) t->value.f = kLossless;
        }
        if (!applies_to_tile(t, tile)) continue;
        const uint32_t index = node_layer(t, Ln);
        // A target kept from a larger layer count names no layer of this tile.
        if (index >= Ln) continue;
        const float v = target_value(t, S, N, K);
        if (v != kLossless) {
            if (e[index] == kUnset) ++count;
        } else {
            lowest = std::min(lowest, index);
        }
        e[index] = v;
    }
    for (uint32_t i = lowest; i < Ln; ++i) e[i] = kLossless;
    if (lowest == 0) return e;
    const float S10 = float(S) / 10.0f, S50 = float(S) / 50.0f;
    if (count == 0 && e[lowest - 1] == kUnset) e[lowest - 1] = S10;
    if (count <= 1 && e[0] == kUnset) {
        uint32_t f = 1;
        while (f < lowest && e[f] == kUnset) ++f;
        e[0] = (f == lowest || e[f] > S50) ? S50 : e[f] / 10.0f;
    }
    if (lowest == 1) return e;
    // Straight lines between consecutive set entries.
    for (uint32_t i = 0; i < lowest;) {
        if (e[i] == kUnset) {
            ++i;
            continue;
        }
        uint32_t k = i + 1;
        while (k < lowest && e[k] == kUnset) ++k;
        if (k >= lowest) break;
        for (uint32_t m = i + 1; m < k; ++m) e[m] = e[k] - float(k - m) * (e[k] - e[i]) / float(k - i);
        i = k;
    }
    if (e[0] == kUnset) {
        uint32_t j = 0;
        while (j < lowest && e[j] == kUnset) ++j;
        if (j + 1 < lowest) {
            const float d = e[j + 1] - e[j];
            for (uint32_t m = j; m-- > 0;) e[m] = std::max(e[j] - float(j - m) * d, 0.0001f);
        }
    }
    if (e[lowest - 1] == kUnset) {
        uint32_t m = lowest - 1;
        while (m > 0 && e[m] == kUnset) --m;
        // With a single set entry (layer 0) the line runs through rate 0 below it.
        const float d = m > 0 ? e[m] - e[m - 1] : e[0];
        for (uint32_t k = m + 1; k < lowest; ++k) e[k] = std::max(e[m] + float(k - m) * d, 0.0f);
    }
    for (uint32_t k = 1; k < lowest; ++k) e[k] = std::max(e[k], e[k - 1]);
    return e;
}

uint32_t GetTargetSize(const CodingParams* cp, LayerTarget* list) {
    if (!list || list->kind == OV_J2K_TARGET_PSNR) return 0xFFFFFFFFu;
    if (is_zero_value(list)) return 0;
    const uint32_t S = summed_depth(cp), K = cp->component_count;
    const uint64_t N = sample_count(cp);
    float m = 0;
    for (const LayerTarget* t = list; t; t = t->next) m = std::max(m, target_value(t, S, N, K));
    const float size = float(cp->image_width) * float(cp->image_height) * m * 0.25f;
    // Past 32 bits the estimate is as good as none; the conversion would be undefined.
    if (!(size < 4294967040.0f)) return 0xFFFFFFFEu;
    return uint32_t(size);
}

void smooth_cb_slope(CodeBlock* cb) {
    PassRecord* r = cb->passes;
    const int32_t R = cb->pass_count;
    if (!r || R <= 1) return;
    int32_t last = 0;
    for (int32_t k = R - 1; k >= 1; --k)
        if (r[k].usable) {
            last = k;
            break;
        }
    int32_t end = R - 1;
    while (end > last && r[end].bytes == 0 && r[end].distortion_decrease <= 0) --end;
    int64_t tail = 0;
    for (int32_t k = last + 1; k <= end; ++k) tail += r[k].bytes;
    if (end != last) {
        r[end].usable = tail != 0;
        if (!tail) r[end].slope = 0;
    }
    auto next_usable = [&](int32_t from) {
        for (int32_t k = from + 1; k < R; ++k)
            if (r[k].usable) return k;
        return int32_t(-1);
    };
    // The slope of a truncation point spans every record since the one before
    // it: passes that are no truncation point still cost their bytes.
    auto segment_slope = [&](int32_t from, int32_t to) {
        int64_t B = 0;
        double D = 0;
        for (int32_t k = from + 1; k <= to; ++k) {
            B += r[k].bytes;
            D += r[k].distortion_decrease;
        }
        return B ? D / double(B) : 0.0;
    };
    for (int32_t h = 0, k = next_usable(0); k > 0; h = k, k = next_usable(k)) r[k].slope = segment_slope(h, k);
    for (;;) {
        bool merged = false;
        int32_t h = 0;  // the hull point before i (0: the start)
        for (int32_t i = next_usable(0), j; i > 0 && (j = next_usable(i)) > 0; h = i, i = j) {
            if (r[j].slope <= r[i].slope) continue;
            // i leaves the hull: j's segment now starts after h.
            r[i].usable = 0;
            r[j].slope = segment_slope(h, j);
            merged = true;
            break;
        }
        if (!merged) break;
    }
}

double select_layer_from_lambda(CodingParams* cp, double lambda) {
    const uint32_t K = cp->component_count;
    if (K == 0) return -1;
    const uint32_t L = uint32_t(cp->current_layer);
    const double T = cp->layer_rate_targets[L];
    const uint64_t h = cp->tile_height, w = cp->tile_width;
    const uint64_t area = std::max<uint64_t>(cp->image_height * cp->image_width, 1);
    const uint64_t share = (h * (3 * uint64_t(K) + 6 * uint64_t(cp->components[0].levels) + 63) * w) / area;
    const double header_bits = double((share + 16) * 8);
    const uint64_t overhead = 2 + (cp->eph ? 2 : 0) + (cp->sop ? 6 : 0);
    // Bits over samples pooled across the components, so that a subsampled
    // component's bytes weigh as much as any other's against a byte target.
    double bits = 0;
    uint64_t samples = 0;
    for (uint32_t c = 0; c < K; ++c) {
        TileComponent* tc = &cp->components[c];
        const uint64_t bytes = select_component(cp, tc, lambda, true);
        const uint64_t packets = (uint64_t(tc->levels) + 1) * overhead * (uint64_t(L) + 1);
        bits += header_bits / K + double(bytes + packets) * 8.0;
        samples += tile_component_samples(cp, *tc);
    }
    const double bpp = bits * K / double(samples);
    return (bpp - T) / T;
}

double select_layer_from_lambda_psnr(CodingParams* cp, double lambda) {
    double selected = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        select_component(cp, tc, lambda, false);
        selected += tc->selected_distortion;
    }
    const double goal = cp->distortion_goal;
    return (selected - goal) / goal;
}

double LocalFindZero(double a, double b, double tol, double ftol, RateObjective f, CodingParams* cp, double* other) {
    if (other) *other = std::numeric_limits<double>::quiet_NaN();
    if (a > b) std::swap(a, b);
    double fa = f(cp, a), fb = f(cp, b);
    if (fa * fb > 0) return std::fabs(fa) <= std::fabs(fb) ? a : b;
    double c = b, fc = fb, d = b - a, e = d;
    for (int it = 0; it < kSearchIterations; ++it) {
        if ((fb > 0 && fc > 0) || (fb < 0 && fc < 0)) {
            c = a;
            fc = fa;
            e = d = b - a;
        }
        if (std::fabs(fc) < std::fabs(fb)) {
            a = b;
            b = c;
            c = a;
            fa = fb;
            fb = fc;
            fc = fa;
        }
        const double tol1 = double(6e-8f) * std::fabs(b) + 0.5 * tol;
        const double xm = 0.5 * (c - b);
        if (other) *other = c;
        if (std::fabs(xm) <= tol1 || std::fabs(fb) < ftol) return b;
        if (std::fabs(e) >= tol1 && std::fabs(fa) > std::fabs(fb)) {
            const double s = fb / fa;
            double p, q;
            if (a == c) {
                p = 2 * xm * s;
                q = 1 - s;
            } else {
                const double qa = fa / fc, r = fb / fc;
                p = s * (2 * xm * qa * (qa - r) - (b - a) * (r - 1));
                q = (qa - 1) * (r - 1) * (s - 1);
            }
            if (p > 0) q = -q;
            p = std::fabs(p);
            if (2 * p < std::min(3 * xm * q - std::fabs(tol1 * q), std::fabs(e * q))) {
                e = d;
                d = p / q;
            } else {
                d = xm;
                e = d;
            }
        } else {
            d = xm;
            e = d;
        }
        a = b;
        fa = fb;
        b += std::fabs(d) > tol1 ? d : (xm > 0 ? tol1 : -tol1);
        fb = f(cp, b);
    }
    return b;
}

uint32_t layerize_codeblocks(CodecContext* ctx, CodingParams* cp) {
    uint32_t segments = 1;
    prepare_components(cp);
    for (uint32_t L = 0; L < cp->layer_count; ++L) {
        allocate_layer(ctx, cp, L, layer_is_psnr(cp, L));
        for (uint32_t c = 0; c < cp->component_count; ++c) {
            TileComponent* tc = &cp->components[c];
            if (!tc->termall && !tc->bypass) continue;
            for_each_codeblock(tc, [&](CodeBlock* cb) {
                if (cb->layers) segments = std::max(segments, cb->layers[L].passes);
            });
        }
        update_estimates(cp, L);
    }
    return segments;
}

void layerize_codeblocks_LRCP(CodecContext* ctx, CodingParams* cp, uint32_t layer) {
    if (layer >= cp->layer_count) return;
    prepare_components(cp);
    allocate_layer(ctx, cp, layer, layer_is_psnr(cp, layer));
    update_estimates(cp, layer);
}
