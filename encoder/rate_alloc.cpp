#include "rate_alloc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "cbmcoder_enc.h"
#include "packets_enc.h"
#include "params.h"
#include "uquant.h"
#include "xform.h"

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

// Variance that rounding adds to each decoded sample. A level of the reversible
// inverse transform rounds in every lifting step; with exact inputs that undoes
// the forward transform's rounding, with inexact ones it no longer cancels: 0.36
// per rebuilt sample, measured on photographs' residues (random residues give
// 0.40). The reversible colour transform rounds (Cb + Cr) / 4: two independent
// quarters, 2 x 5/64. An irreversible output rounds a continuous value.
constexpr double kLiftingRounding = 0.36;
constexpr double kColourRounding = 10.0 / 64;
constexpr double kOutputRounding = 1.0 / 12;

bool colour_transformed(const CodingParams* cp, uint32_t c) {
    return cp->component_transform && cp->component_count >= 3 && c < 3;
}

bool reversible_colour(const CodingParams* cp) { return cp->components[0].wavelet == OV_J2K_WAVELET_5_3; }

// The rounding of output channel c's conversion to integer samples, which no
// pass can remove.
double output_rounding(const CodingParams* cp, uint32_t c) {
    const bool lossy = colour_transformed(cp, c) ? !reversible_colour(cp) : cp->components[c].wavelet == OV_J2K_WAVELET_9_7;
    return lossy ? kOutputRounding : 0.0;
}

// Squared peaks and the output rounding as the components' distortion offsets.
void prepare_components(CodingParams* cp) {
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent& tc = cp->components[c];
        tc.distortion_offset = float(output_rounding(cp, c));
        const float peak = std::ldexp(1.0f, tc.depth & 0x7F);
        tc.squared_peak = peak * peak;
    }
}

// Passes of a code-block that layers 0 to L hold.
uint32_t passes_through(const CodeBlock& cb, uint32_t L) {
    uint64_t n = 0;
    for (uint32_t l = 0; cb.layers && l <= L; ++l) n += cb.layers[l].passes;
    return uint32_t(std::min<uint64_t>(n, uint64_t(std::max(cb.pass_count - 1, 0))));
}

// Rounding of the reversible inverse transform, per sample of the component,
// with its code-blocks cut as layers 0 to L hold them: each level's variance
// where its inputs are inexact (its own bands, or anything coarser), weighted
// by the energy the finer levels' synthesis gives a sample of that level.
// `inexact` receives the share of inexact samples reaching the finest level.
double lifting_rounding(const TileComponent& tc, uint32_t L, double* inexact) {
    *inexact = 0;
    if (tc.wavelet != OV_J2K_WAVELET_5_3 || !tc.subbands) return 0;
    const uint32_t levels = std::min<uint32_t>(tc.levels, kMaxDecompositionLevels);
    std::array<double, kMaxDecompositionLevels + 2> left{}, count{};
    for (const Subband* b = tc.subbands->next; b; b = b->next) {
        const uint32_t at = b->orientation == OV_J2K_BAND_LL ? levels + 1 : std::min(b->level, levels);
        count[at] += double(b->rows) * double(b->cols);
        for (uint32_t i = 0; b->codeblocks && i < b->cb_count; ++i) {
            const CodeBlock& cb = b->codeblocks[i];
            if (cb.passes && cb.pass_count > 0) left[at] += cb.passes[passes_through(cb, L)].inexact;
        }
    }
    double share = 0, noise = 0;
    for (uint32_t at = levels + 1; at >= 1; --at) {
        if (count[at] > 0) share = std::max(share, std::min(left[at] / count[at], 1.0));
        if (at <= levels) {
            const double g = band_norm(OV_J2K_WAVELET_5_3, OV_J2K_BAND_LL, at - 1);
            // A lifting step rounds wrongly when either of its two inputs is inexact.
            noise += g * g * std::ldexp(1.0, -2 * int(at - 1)) * share * (2 - share);
        }
    }
    *inexact = share;
    return kLiftingRounding * noise;
}

double tile_component_size(const TileComponent& tc) { return std::max(double(tc.width) * double(tc.height), 1.0); }

// Loss per sample of a component in its own domain: the distortion its passes
// leave and the rounding of its inverse transform.
double component_loss(const TileComponent& tc, double colour, uint32_t L, double* inexact) {
    const double left = double(tc.squared_peak) * (tc.base_distortion - tc.selected_distortion);
    return std::max(left, 0.0) / (tile_component_size(tc) * colour * colour) + lifting_rounding(tc, L, inexact);
}

// Loss per sample of output channel c: its components' losses through the
// inverse colour transform, and the rounding of the conversion to samples.
double channel_loss(const CodingParams* cp, uint32_t c, uint32_t L) {
    double inexact;
    const TileComponent& tc = cp->components[c];
    if (!colour_transformed(cp, c)) return component_loss(tc, 1.0, L, &inexact) + output_rounding(cp, c);
    const bool rev = reversible_colour(cp);
    double loss = output_rounding(cp, c), chroma = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        loss += colour_energy(rev, c, k) * component_loss(cp->components[k], colour_weight(cp, k), L, &inexact);
        if (k) chroma = std::max(chroma, inexact);
    }
    return loss + (rev ? kColourRounding * chroma : 0.0);
}

// The rounding that depends on the cut, summed over the output channels, in
// the records' distortion units.
double cut_rounding(const CodingParams* cp, uint32_t L) {
    double total = 0, chroma = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent& tc = cp->components[c];
        double inexact;
        const double w = colour_weight(cp, c);
        total += lifting_rounding(tc, L, &inexact) * w * w * tile_component_size(tc) / double(tc.squared_peak);
        if (colour_transformed(cp, c) && c) chroma = std::max(chroma, inexact);
    }
    if (cp->component_transform && cp->component_count >= 3 && reversible_colour(cp)) {
        const TileComponent& tc = cp->components[0];
        total += 3 * kColourRounding * chroma * tile_component_size(tc) / double(tc.squared_peak);
    }
    return total;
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

// The expected MSE of every output channel once decoded, added into the
// estimates: the tile's share of the image's MSE, or its PSNR over the tiles.
void update_estimates(CodingParams* cp, uint32_t L) {
    const uint32_t K = cp->component_count, Ln = cp->layer_count;
    for (uint32_t c = 0; c < K; ++c) {
        const TileComponent& tc = cp->components[c];
        const double loss = channel_loss(cp, c, L);
        if (!cp->psnr_mode) {
            if (!cp->mse_estimates) continue;
            const uint64_t Nc = std::max<uint64_t>(
                (cp->image_height / std::max<uint64_t>(tc.YRsiz, 1)) * (cp->image_width / std::max<uint64_t>(tc.XRsiz, 1)), 1);
            cp->mse_estimates[size_t(c) * Ln + L] += loss * tile_component_size(tc) / double(Nc);
        } else if (cp->psnr_estimates) {
            // A component left with no distortion counts with the smallest MSE the
            // PSNR getter uses, not as a PSNR of nearly 0 dB.
            const double mse = std::max(loss, kMinMse);
            const double tiles = double(std::max<int32_t>(cp->tile_count, 1));
            cp->psnr_estimates[L] += float(-20.0 * std::log10(std::sqrt(mse) / double(tc.peak)) / (double(K) * tiles));
        }
    }
}

// One coefficient of a code-block as its coder sees it.
struct Coefficient {
    double t;    // true value in quantiser steps, with the coefficient's sign
    uint64_t m;  // the magnitude coded
};

// What a code-block's coefficients lose, in squared quantiser steps, measured
// on the coefficients themselves: a decoder that stops after plane p puts a
// coefficient half way into what it does not know, 2^(p - 1) above its known
// bits, and half a step above m once every plane is in (nothing for reversible
// data, which is then exact).
struct CodeBlockLoss {
    double last_half = 0.5;
    std::array<double, kMaxCodedBitPlanes + 1> half{};  // half[p], p >= 1
    std::array<double, kMaxCodedBitPlanes> sig{}, ref{};  // exact decrease of plane p's significance, refinement
    double initial = 0;  // every coefficient reconstructed as 0
    // Correlation of the errors left after plane p (index nbp: nothing decoded)
    // with their neighbours', weighted by how much the neighbours' synthesis
    // bases overlap: the part of the decoded error the squared errors miss.
    std::array<double, kMaxCodedBitPlanes + 2> cross{}, cross_from{};
    // Reversible data: a coefficient is rebuilt exactly only after plane 0 and
    // after the one plane p whose lower bits are 2^(p - 1): exact_at[p] counts
    // those, exact_refined[p] the ones among them significant above p.
    std::array<uint32_t, kMaxCodedBitPlanes + 1> exact_at{}, exact_refined{};
    uint32_t coefficients = 0, zeros = 0, ones = 0;

    double error_at(const Coefficient& c, int p) const {
        if (!(c.m >> p)) return c.t;
        const double r = double((c.m >> p) << p) + (p ? half[size_t(p)] : last_half);
        return c.t < 0 ? c.t + r : c.t - r;
    }
};

inline int top_bit(uint64_t m) { return m ? 63 - __builtin_clzll(m) : -1; }

void add_coefficient(CodeBlockLoss* d, const Coefficient& c) {
    const double t = std::fabs(c.t);
    double before = t * t;
    d->initial += before;
    ++d->coefficients;
    if (!c.m) {
        ++d->zeros;
        return;
    }
    const int top = top_bit(c.m);
    const int exact = __builtin_ctzll(c.m) + 1;
    d->ones += c.m == 1;
    if (exact <= top) {
        ++d->exact_at[size_t(exact)];
        if (exact < top) ++d->exact_refined[size_t(exact)];
    }
    for (int p = top;; --p) {
        const double e = d->error_at(c, p);
        const double after = e * e;
        (p == top ? d->sig : d->ref)[size_t(p)] += before - after;
        before = after;
        if (!p) break;
    }
}

// Both coefficients' errors at every plane boundary; above their top bits
// they stay the values themselves.
void add_pair(CodeBlockLoss* d, const Coefficient& a, const Coefficient& b, double weight) {
    const int top = std::max(top_bit(a.m), top_bit(b.m));
    d->cross_from[size_t(top + 1)] += weight * a.t * b.t;
    for (int p = 0; p <= top; ++p) d->cross[size_t(p)] += weight * d->error_at(a, p) * d->error_at(b, p);
}

// Every coefficient of the code-block through `mag(sample, &t)`, which returns
// the coded magnitude and sets the true one; inside a region of interest both
// are shifted up as the coder shifts them.
template <class T, class Mag>
void load_coefficients(const TileComponent* tc, const Subband* band, const CodeBlock* cb, uint8_t** mask,
                       uint32_t shift, Mag mag, Coefficient* out) {
    T** rows = reinterpret_cast<T**>(tc->samples);
    const uint64_t cs = band->col_step, c0 = band->col_offset + cs * cb->x0;
    for (uint32_t i = 0; i < cb->height; ++i) {
        const uint64_t r = band->row_offset + band->row_step * (uint64_t(cb->y0) + i);
        const T* src = rows[r] + c0;
        const uint8_t* in = mask ? mask[r] + c0 : nullptr;
        for (uint32_t j = 0; j < cb->width; ++j, ++out) {
            const T x = src[j * cs];
            double t;
            uint64_t m = mag(x, &t);
            if (in && in[j * cs]) {
                m <<= shift;
                t = std::ldexp(t, int(shift));
            }
            out->t = x < 0 ? -t : t;
            out->m = m;
        }
    }
}

CodeBlockLoss measure_codeblock(CodecContext* ctx, const CodingParams* cp, const TileComponent* tc,
                                const Subband* band, const CodeBlock* cb, int32_t nbp) {
    CodeBlockLoss d;
    // Integer samples unless irreversible; exact after plane 0 only when reversible.
    const bool integer = tc->wavelet != OV_J2K_WAVELET_9_7;
    d.last_half = tc->wavelet == OV_J2K_WAVELET_5_3 ? 0.0 : 0.5;
    for (size_t p = 1; p < d.half.size(); ++p) d.half[p] = std::ldexp(1.0, int(p) - 1);
    const uint32_t h = cb->height, w = cb->width;
    TrackedPtr<Coefficient> buf(ctx, tracked_new_array<Coefficient>(ctx, checked_mul(ctx, size_t(h), size_t(w)), false));
    Coefficient* c = buf.get();
    const uint32_t shift = tc->roi_shift;
    uint8_t** mask = shift ? cp->roi_mask : nullptr;
    // The magnitudes the coder saturates at the planes it was given.
    const uint32_t planes = cb->Mb > shift ? cb->Mb - shift : 0;
    const uint64_t bound = planes >= 64 ? ~uint64_t(0) : (uint64_t(1) << planes) - 1;
    const double limit = std::ldexp(1.0, int(planes));
    auto quantised = [bound, limit](double v, double* t) {
        *t = v == v ? v : 0.0;  // a NaN codes as 0
        return *t < limit ? uint64_t(*t) : bound;
    };
    if (integer) {
        load_coefficients<int32_t>(tc, band, cb, mask, shift, [](int32_t x, double* t) {
            const uint64_t a = uint64_t(std::abs(int64_t(x)));
            *t = double(a);
            return a;
        }, c);
    } else if (!cp->fixed_point) {
        const double gs = double(band->gain / band->step);
        load_coefficients<float>(tc, band, cb, mask, shift, [=](float x, double* t) {
            return quantised(std::fabs(double(x)) * gs, t);
        }, c);
    } else {
        const double f = double(1.0f / (band->gain * band->step));
        load_coefficients<int16_t>(tc, band, cb, mask, shift, [=](int16_t x, double* t) {
            return quantised(std::fabs(double(x)) * f, t);
        }, c);
    }
    for (size_t i = 0; i < size_t(h) * w; ++i) add_coefficient(&d, c[i]);
    // Neighbours one and two apart along each direction and one apart on the
    // diagonals; pairs across code-blocks are left out.
    const bool high_x = band->orientation == OV_J2K_BAND_HL || band->orientation == OV_J2K_BAND_HH;
    const bool high_y = band->orientation == OV_J2K_BAND_LH || band->orientation == OV_J2K_BAND_HH;
    const double x1 = basis_autocorrelation(tc->wavelet, high_x, band->level, 1);
    const double x2 = basis_autocorrelation(tc->wavelet, high_x, band->level, 2);
    const double y1 = basis_autocorrelation(tc->wavelet, high_y, band->level, 1);
    const double y2 = basis_autocorrelation(tc->wavelet, high_y, band->level, 2);
    const double xy = x1 * y1;
    for (uint32_t i = 0; i < h; ++i)
        for (uint32_t j = 0; j < w; ++j) {
            const Coefficient& a = c[size_t(i) * w + j];
            if (j + 1 < w && x1 != 0) add_pair(&d, a, c[size_t(i) * w + j + 1], x1);
            if (j + 2 < w && x2 != 0) add_pair(&d, a, c[size_t(i) * w + j + 2], x2);
            if (i + 1 < h && y1 != 0) add_pair(&d, a, c[size_t(i + 1) * w + j], y1);
            if (i + 2 < h && y2 != 0) add_pair(&d, a, c[size_t(i + 2) * w + j], y2);
            if (i + 1 < h && j + 1 < w && xy != 0) add_pair(&d, a, c[size_t(i + 1) * w + j + 1], xy);
            if (i + 1 < h && j >= 1 && xy != 0) add_pair(&d, a, c[size_t(i + 1) * w + j - 1], xy);
        }
    double from = 0;
    for (int32_t p = 0; p <= std::max(nbp, 0); ++p) {
        from += d.cross_from[size_t(p)];
        d.cross[size_t(p)] = 2 * (d.cross[size_t(p)] + from);  // each pair in both orders
    }
    return d;
}

}  // namespace

double band_distortion_scale(const TileComponent* tc, const Subband* band) {
    const int ll_shift = band->orientation == OV_J2K_BAND_LL ? 2 * int(tc->roi_shift) : 0;
    return double(band->weight) * double(band->weight) * std::ldexp(1.0, ll_shift);
}

double calibrate_codeblock_distortion(CodecContext* ctx, const CodingParams* cp, const TileComponent* tc,
                                      const Subband* band, CodeBlock* cb) {
    if (!tc->samples || !cb->height || !cb->width || tc->storage16) return 0.0;
    PassRecord* r = cb->passes;
    const int32_t nbp = r && cb->pass_count > 1 ? int32_t(cb->Mb) - cb->zero_bitplanes : 0;
    if (nbp < 0 || nbp > int32_t(kMaxCodedBitPlanes)) return 0.0;
    const CodeBlockLoss d = measure_codeblock(ctx, cp, tc, band, cb, nbp);
    const double scale = band_distortion_scale(tc, band);
    const double initial = (d.initial + d.cross[size_t(nbp)]) * scale;
    if (!nbp) return initial;
    // Coefficients left inexact by a decoder that stops after each pass: after
    // the significance pass of a plane those of the plane before, after its
    // refinement those whose significance the plane has still to code.
    const uint32_t P = uint32_t(cb->pass_count - 1), nonzero = d.coefficients - d.zeros;
    auto inexact_after_plane = [&](int32_t p) { return p ? nonzero - d.exact_at[size_t(p)] : 0u; };
    r[0].inexact = nonzero;
    r[1].inexact = inexact_after_plane(nbp - 1);
    for (int32_t p = nbp - 2; p >= 0; --p) {
        const uint32_t sp = 3 * uint32_t(nbp - 1 - p) - 1;
        if (sp <= P) r[sp].inexact = inexact_after_plane(p + 1);
        if (sp + 1 <= P) r[sp + 1].inexact = p ? nonzero - d.exact_refined[size_t(p)] : d.ones;
        if (sp + 2 <= P) r[sp + 2].inexact = inexact_after_plane(p);
    }
    const uint32_t e0 = std::min<uint32_t>(cb->pass_index[0], P);
    if (e0 >= 1) r[1].distortion_decrease = d.sig[size_t(nbp - 1)] * scale;
    for (int32_t p = nbp - 2; p >= 0; --p) {
        const uint32_t sp = 3 * uint32_t(nbp - 1 - p) - 1, mr = sp + 1, cu = sp + 2;
        if (mr <= e0) r[mr].distortion_decrease = d.ref[size_t(p)] * scale;
        if (cu > e0) continue;
        // Which samples the significance pass reached only the coding knows.
        const double a = std::max(r[sp].distortion_decrease, 0.0), b = std::max(r[cu].distortion_decrease, 0.0);
        const double sig = d.sig[size_t(p)] * scale;
        r[sp].distortion_decrease = a + b > 0 ? sig * a / (a + b) : 0.0;
        r[cu].distortion_decrease = a + b > 0 ? sig * b / (a + b) : sig;
    }
    // The errors' correlation falls with them: at the end of a plane as
    // measured, within a plane in step with the plane's own decrease.
    double x_before = d.cross[size_t(nbp)] * scale, within = 0;
    for (uint32_t k = 1; k <= e0; ++k) {
        const int32_t p = int32_t((3 * uint32_t(nbp) - k + 1) / 3) - 1;
        const bool ends_plane = (k - 1) % 3 == 0;
        const double start = d.cross[size_t(p + 1)] * scale, end = d.cross[size_t(p)] * scale;
        const double plane = (d.sig[size_t(p)] + d.ref[size_t(p)]) * scale;
        within += r[k].distortion_decrease;
        const double x_after = ends_plane || plane <= 0 ? end : start + std::clamp(within / plane, 0.0, 1.0) * (end - start);
        if (ends_plane) within = 0;
        r[k].distortion_decrease += x_before - x_after;
        x_before = x_after;
    }
    for (uint32_t k = 1; k <= e0; ++k) {
        r[k].usable = r[k].bytes != 0 && r[k].distortion_decrease > 0;
        r[k].slope = r[k].usable ? r[k].distortion_decrease / r[k].bytes : 0.0;
    }
    return initial;
}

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
    // The reversible paths' rounding counts against the passes selected.
    selected -= cut_rounding(cp, uint32_t(cp->current_layer));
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
