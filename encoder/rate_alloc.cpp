#include "rate_alloc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "cbencode_threads.h"
#include "cbmcoder_enc.h"
#include "codestream_writer.h"
#include "my_utils.h"
#include "packets_enc.h"
#include "params.h"
#include "rate_check.h"
#include "tile_input.h"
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

// Slopes per code-block: `each` (indexed in component, subband and
// code-block order over the tile) where given, else `all`. Where one pass
// holds many bytes the rate jumps at its slope; code-blocks cut lower than
// the rest fill the target across the jump.
struct SlopeSplit {
    double all = 0;
    const double* each = nullptr;
};

// Selected decrease and bytes of one component at the split's slopes;
// `index` counts the tile's code-blocks.
uint64_t select_component_split(CodingParams* cp, TileComponent* tc, const SlopeSplit& split, uint64_t* index,
                                bool rate) {
    const uint32_t L = uint32_t(cp->current_layer);
    const float target = cp->layer_rate_targets[L];
    uint64_t bytes = 0;
    double selected = 0;
    for_each_codeblock(tc, [&](CodeBlock* cb) {
        const float lam = float(split.each ? split.each[*index] : split.all);
        ++*index;
        bytes += select_codeblock(tc, cb, L, target, lam, rate, &selected);
    });
    tc->selected_distortion = selected;
    return bytes;
}

// Selected decrease and bytes of one component at slope lambda.
uint64_t select_component(CodingParams* cp, TileComponent* tc, double lambda, bool rate) {
    SlopeSplit one;
    one.all = lambda;
    uint64_t index = 0;
    return select_component_split(cp, tc, one, &index, rate);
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
// quarters, 2 x 5/64, wherever either is rebuilt inexactly. An irreversible
// output rounds a continuous value.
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
// `inexact` receives the share of the component's samples rebuilt inexactly.
double lifting_rounding(const TileComponent& tc, uint32_t L, double* inexact) {
    *inexact = 0;
    if (tc.wavelet != OV_J2K_WAVELET_5_3 || !tc.subbands) return 0;
    const uint32_t levels = std::min<uint32_t>(tc.levels, kMaxDecompositionLevels);
    // A lifting step rounds wrongly when either of its two inputs is inexact:
    // per code-block, as the inexact coefficients gather where a code-block is
    // cut higher than the rest (the level's own bands), or anywhere once a
    // coarser level's output is inexact.
    auto either = [](double s) { return s * (2 - s); };
    std::array<double, kMaxDecompositionLevels + 2> left{}, count{}, rounds{};
    for (const Subband* b = tc.subbands->next; b; b = b->next) {
        const uint32_t at = b->orientation == OV_J2K_BAND_LL ? levels + 1 : std::min(b->level, levels);
        count[at] += double(b->rows) * double(b->cols);
        for (uint32_t i = 0; b->codeblocks && i < b->cb_count; ++i) {
            const CodeBlock& cb = b->codeblocks[i];
            if (!cb.passes || cb.pass_count <= 0) continue;
            const double n = double(cb.height) * double(cb.width), k = cb.passes[passes_through(cb, L)].inexact;
            left[at] += k;
            if (n > 0) rounds[at] += n * either(std::min(k / n, 1.0));
        }
    }
    double share = 0, noise = 0, rounded = 0;
    for (uint32_t at = levels + 1; at >= 1; --at) {
        const double coarser = share;
        if (count[at] > 0) share = std::max(share, std::min(left[at] / count[at], 1.0));
        if (at <= levels) {
            const double g = band_norm(OV_J2K_WAVELET_5_3, OV_J2K_BAND_LL, at - 1);
            const double own = count[at] > 0 ? std::min(rounds[at] / count[at], 1.0) : 0.0;
            rounded = std::max(own, either(coarser));
            noise += g * g * std::ldexp(1.0, -2 * int(at - 1)) * rounded;
        }
    }
    *inexact = rounded;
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
        if (k) chroma = 1 - (1 - chroma) * (1 - inexact);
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
        if (colour_transformed(cp, c) && c) chroma = 1 - (1 - chroma) * (1 - inexact);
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

// A tile's objective stops changing above its steepest pass: with a target
// shared over many tiles the search starts from there rather than from the
// largest float, a hundred evaluations fewer per tile and layer.
double pooled_ceiling(CodingParams* cp) {
    double steepest = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c)
        for_each_codeblock(&cp->components[c], [&](CodeBlock* cb) {
            for (int32_t k = 1; cb->passes && k < cb->pass_count; ++k)
                if (cb->passes[k].usable) steepest = std::max(steepest, double(cb->passes[k].slope));
        });
    return std::min(std::max(std::ldexp(1.0, 42), 2 * steepest), kSlopeCeiling);
}

double search_slope(CodingParams* cp, RateObjective f, double ftol, bool psnr) {
    double other;
    const double ceiling = cp->rate_pool ? pooled_ceiling(cp) : kSlopeCeiling;
    const double lambda = LocalFindZero(0, ceiling, kSlopeTolerance, ftol, f, cp, &other);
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
double select_layer_split(CodingParams* cp, const SlopeSplit& split);

// Bits per sample of layers 0 to L as they are cut, with the packet headers
// as coded, from the rate objective's `relative` error of the cut.
double rate_with_headers(CodecContext* ctx, CodingParams* cp, uint32_t L, double relative, double* extra) {
    double samples = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) samples += double(tile_component_samples(cp, cp->components[c]));
    const double bits_to_bpp = 8.0 * cp->component_count / samples;
    *extra = (double(packet_overhead_bytes(ctx, cp, L + 1)) - modeled_overhead(cp, L)) * bits_to_bpp;
    return double(cp->layer_rate_targets[L]) * (1 + relative) + *extra;
}

double fit_packet_headers(CodecContext* ctx, CodingParams* cp, uint32_t L, double lambda, SlopeSplit* split,
                          TrackedPtr<double>* each) {
    // A tile that leaves the rest of a shared target to the tiles after it
    // needs its share roughly: what it misses, they make up. The one that
    // settles the target (or the only one) is fitted closely. Each narrowing
    // step and each try of the fill codes the tile's packet headers once.
    const bool settles = cp->tile_count <= 1 || cp->current_tile + 1 >= uint32_t(cp->tile_count) || !cp->rate_pool;
    const int rounds = settles ? 4 : 2, narrowing = settles ? 16 : 2, most_tries = settles ? 1024 : 0;
    const float target = cp->layer_rate_targets[L];
    // The best slope whose layers fit (largest rate), the smallest that fits
    // and the largest that does not (the rate falls as the slope grows).
    double best = -1, best_rate = -1, fits = -1, bad = -1;
    auto rate_at = [&](double x, double* extra) {
        const double rate = rate_with_headers(ctx, cp, L, select_layer_from_lambda(cp, x), extra);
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
    for (int round = 0; round < rounds && best_rate < 0.99 * target; ++round) {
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
    for (int step = 0; step < narrowing && best_rate < 0.99 * target && bad >= 0 && bad < fits; ++step) {
        if (fits - bad <= double(6e-8f) * fits) break;
        const double mid = (bad > 0 && fits / bad > 4) ? std::sqrt(bad * fits) : 0.5 * (bad + fits);
        double extra;
        rate_at(mid, &extra);
    }
    // Left short: code-blocks take passes beyond the slope found, the passes of
    // highest slope first, each where it still fits; a code-block whose next
    // pass does not fit takes no more. On a small image one pass is several
    // percent of the whole, so the fill runs until the target is met within a
    // thousandth or no pass is left to try: the slope reported is the one the
    // fill starts from, which alone spends at most the target (less by what
    // the fill added).
    if (best_rate < 0.99 * target && best > 0) {
        struct Candidate {
            double slope;
            uint32_t codeblock;
        };
        uint64_t total = 0, count = 0;
        for (uint32_t c = 0; c < cp->component_count; ++c)
            for_each_codeblock(&cp->components[c], [&](CodeBlock* cb) {
                ++total;
                const int32_t last = std::min<int32_t>(int32_t(cb->pass_index[1]), cb->pass_count - 1);
                for (int32_t k = 1; cb->passes && cb->layers && k <= last; ++k)
                    count += cb->passes[k].usable && cb->passes[k].slope <= best && cb->passes[k].slope > 0;
            });
        if (!count || total >= UINT32_MAX) return best;
        TrackedPtr<Candidate> list(ctx, tracked_new_array<Candidate>(ctx, count, false));
        each->reset(tracked_new_array<double>(ctx, total, false));
        double* slopes = each->get();
        uint64_t i = 0, n = 0;
        for (uint32_t c = 0; c < cp->component_count; ++c)
            for_each_codeblock(&cp->components[c], [&](CodeBlock* cb) {
                slopes[i] = best;
                const int32_t last = std::min<int32_t>(int32_t(cb->pass_index[1]), cb->pass_count - 1);
                for (int32_t k = 1; cb->passes && cb->layers && k <= last; ++k)
                    if (cb->passes[k].usable && cb->passes[k].slope <= best && cb->passes[k].slope > 0)
                        list[n++] = {cb->passes[k].slope, uint32_t(i)};
                ++i;
            });
        std::sort(list.get(), list.get() + n, [](const Candidate& a, const Candidate& b) {
            return a.slope != b.slope ? a.slope > b.slope : a.codeblock < b.codeblock;
        });
        TrackedPtr<uint8_t> closed(ctx, tracked_new_array<uint8_t>(ctx, total));
        SlopeSplit s;
        s.all = best;
        s.each = slopes;
        const double cap = double(target) * (1 + 1e-9);
        int tries = 0;
        for (uint64_t j = 0; j < n && tries < most_tries; ++j) {
            double& mine = slopes[list[j].codeblock];
            if (closed[list[j].codeblock] || list[j].slope > mine) continue;  // taken already
            const double before = mine;
            // Just below the pass's slope, which the cut then takes.
            mine = std::nextafter(float(list[j].slope), 0.0f);
            ++tries;
            double extra;
            const double rate = rate_with_headers(ctx, cp, L, select_layer_split(cp, s), &extra);
            if (rate <= cap) {
                split->each = slopes;
                split->all = best;
                best_rate = rate;
                if (best_rate >= 0.999 * target) break;
            } else {
                mine = before;
                closed[list[j].codeblock] = 1;
            }
        }
    }
    return best;
}

// The squared error a PSNR layer may leave in the tile's output components.
double allowed_error(const CodingParams* cp, float target_db) {
    const double ratio = std::pow(10.0, -double(target_db) / 10.0);
    double allowed = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent& tc = cp->components[c];
        allowed += double(tc.peak) * double(tc.peak) * ratio * tile_component_size(tc);
    }
    return allowed;
}

// A PSNR layer found by the model is decoded and, while the decoded tile
// misses the target, searched again for the target raised by how far the
// model falls short of the decoded error at the slope taken, and a little
// more each round, as the passes come in steps; should that not close the
// gap, the slope steps down until the decoded tile meets the target or every
// pass is in. `measured` receives the decoded error of each component of the
// final slope, `have` whether it was measured.
constexpr int kRaisedSearches = 4, kSlopeSteps = 12;

double verify_psnr_layer(CodingParams* cp, uint32_t L, double lambda, DecodedTileCheck* check, double* measured,
                         bool* have) {
    const float target = cp->layer_rate_targets[L];
    const double allowed = allowed_error(cp, target);
    for (int round = 0;; ++round) {
        *have = decoded_tile_error(check, L, measured);
        if (!*have) return lambda;
        double left = 0, model = 0;
        for (uint32_t c = 0; c < cp->component_count; ++c) {
            left += measured[c];
            model += channel_loss(cp, c, L) * tile_component_size(cp->components[c]);
        }
        if (left <= allowed || lambda <= 0 || allowed <= 0 || round == kRaisedSearches + kSlopeSteps) return lambda;
        if (round < kRaisedSearches && model > 0) {
            const double raise = 10.0 * std::log10(left / model) + 0.01 * double(1 << round);
            cp->distortion_goal = distortion_goal(cp, float(double(target) + std::max(raise, 0.0)));
            const double next = search_slope(cp, select_layer_from_lambda_psnr, 1e-8, true);
            // A search that does not go below the slope taken leaves it to the steps.
            lambda = next < lambda ? next : lambda * 0.5;
        } else {
            lambda = round + 1 == kRaisedSearches + kSlopeSteps ? 0.0 : lambda * 0.5;
        }
        select_layer_from_lambda_psnr(cp, lambda);
    }
}

// Sets the decoded check up and, through the colour transform, gives the
// colour channels the range of their output samples as their peaks: a PSNR
// is the image's, and the range of a transformed component (a chroma one
// above all) says nothing of the range of the colours decoded from it.
void take_output_ranges(CodecContext* ctx, CodingParams* cp, DecodedTileCheck* check) {
    decoded_tile_check_init(ctx, cp, check);
    if (!check->usable) return;
    for (uint32_t c = 0; c < cp->component_count; ++c)
        if (colour_transformed(cp, c)) cp->components[c].peak = std::max(check->range[c], 1);
}

}  // namespace

struct TileRatePool {
    uint32_t layers = 0, components = 0;
    double total_samples = 0;  // every tile's samples as the rate objective counts them
    double done_samples = 0;   // of the tiles finished
    double* peaks = nullptr;   // per component: the image's range
    double* sizes = nullptr;   // per component: the image's samples
    // Finished tiles, per layer (through the layer): bits spent with the
    // packet headers as coded, what of them no cut changes (header shares and
    // packet headers), the packet headers beyond the objective's few bytes,
    // and the squared error left as decoded.
    double *bits = nullptr, *fixed = nullptr, *extra = nullptr, *error = nullptr;
    // The same for the tile being coded, added once its last layer is cut.
    double *tile_bits = nullptr, *tile_fixed = nullptr, *tile_extra = nullptr, *tile_error = nullptr;
    // The finished tiles' hull passes by slope bin: their bytes and the error
    // they remove; the error with nothing coded.
    uint64_t* bytes_at = nullptr;
    double* removed_at = nullptr;
    double initial_error = 0;
    // Per layer and component (component fastest): the squared error left in
    // the tiles coded so far and their samples, for the PSNR estimate.
    double *channel_error = nullptr, *channel_samples = nullptr;
    // Per tile and step what the detail of the samples of the tiles up to it
    // foretells they spend and leave; null: the tiles ahead go by their area.
    uint32_t tiles = 0;
    double *foretold_bits = nullptr, *foretold_error = nullptr;
    double differences = 0;  // the differences counted
    // Bits the tiles' shares of the main header count beyond what the main
    // header and the tile-part headers take: each tile's share counts an end
    // marker of its own.
    double header_surplus = 0;
};

namespace {

bool pooled(const CodingParams* cp, uint32_t L) {
    const TileRatePool* pool = cp->rate_pool;
    return pool && L < pool->layers && cp->layer_rate_targets && cp->layer_rate_targets[L] != kLossless &&
           cp->layer_rate_targets[L] > 0 && cp->component_count == pool->components;
}

double tile_samples(const CodingParams* cp) {
    double n = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) n += double(tile_component_samples(cp, cp->components[c]));
    return n;
}

// Squared output error per unit of a component's pass distortion: through
// the inverse colour transform the sum of the channels it reaches.
double error_scale(const CodingParams* cp, uint32_t c) {
    const TileComponent& tc = cp->components[c];
    if (!colour_transformed(cp, c)) return double(tc.squared_peak);
    const double w = colour_weight(cp, c);
    double e = 0;
    for (uint32_t k = 0; k < 3; ++k) e += colour_energy(reversible_colour(cp), k, c);
    return double(tc.squared_peak) * e / (w * w);
}

// Within a bin the slopes are taken as spread evenly on the logarithm.
constexpr double kBinLog = 80.0 * 0.69314718055994531 / kSlopeBins;

double bin_fraction_above(double lambda, uint32_t b) {
    if (!(lambda > 0)) return 1.0;
    const double low = (double(b) / kSlopeBins - 0.5) * kBinLog * kSlopeBins;
    return std::clamp(1.0 - (std::log(lambda) - low) / kBinLog, 0.0, 1.0);
}

// Bytes and removed error of the finished tiles' passes of slope above lambda.
void seen_above(const TileRatePool* pool, double lambda, double* bytes, double* removed) {
    const uint32_t at = slope_bin(lambda);
    double b = 0, r = 0;
    for (uint32_t k = kSlopeBins; k-- > at + 1;) {
        b += double(pool->bytes_at[k]);
        r += pool->removed_at[k];
    }
    const double f = bin_fraction_above(lambda, at);
    *bytes = b + f * double(pool->bytes_at[at]);
    *removed = r + f * pool->removed_at[at];
}

// Bisection on the slope's logarithm for the largest slope at which `over`
// (falling with the slope) is at most 0; `mine` receives the tile's share there.
template <class Over>
double pool_bisect(Over over, double* mine) {
    double lo = std::ldexp(1.0, -48), hi = std::ldexp(1.0, 48), m_lo = 0, m_hi = 0;
    if (over(hi, &m_hi) > 0) {
        *mine = m_hi;
        return hi;
    }
    if (over(lo, &m_lo) <= 0) {
        *mine = m_lo;
        return lo;
    }
    for (int it = 0; it < 64 && hi / lo > 1 + 1e-6; ++it) {
        const double mid = std::sqrt(lo * hi);
        double m;
        if (over(mid, &m) <= 0) {
            hi = mid;
            m_hi = m;
        } else {
            lo = mid;
        }
    }
    *mine = m_hi;
    return hi;
}

// The squared error the model leaves in the tile's output at slope lambda.
double model_error(CodingParams* cp, uint32_t L, double lambda) {
    select_layer_from_lambda_psnr(cp, lambda);
    double e = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c)
        e += channel_loss(cp, c, L) * tile_component_size(cp->components[c]);
    return e;
}

// Bits and squared error foretold for a difference of bin b at a quantiser
// step q: about the octaves above the step; what lies below it is lost, and a
// coded value is off by a twelfth of a step squared.
double activity_value(uint32_t b) { return b ? std::exp2((double(b) - 0.5) / 4.0) : 0.0; }
double foretold_bits(uint32_t b, double q) { return std::log2(1.0 + activity_value(b) / q); }
double foretold_error(uint32_t b, double q) {
    const double d = activity_value(b);
    return std::min(d * d, q * q / 12.0);
}

// Steps of the foretelling, in quarter octaves.
constexpr uint32_t kSteps = 96;
double step_at(uint32_t i) { return std::exp2(double(i) / 4.0 - 6.0); }

// Per tile and step what the detail of the tiles up to it foretells: bits
// and squared error, summed over the tiles (so that any tile's split of the
// image into the tiles behind and ahead is two lookups).
void foretell_tiles(CodecContext* ctx, TileRatePool* pool, const uint64_t* activity) {
    if (pool->tiles > kMostForetoldTiles) return;
    pool->foretold_bits = tracked_new_array<double>(ctx, size_t(pool->tiles) * kSteps);
    pool->foretold_error = tracked_new_array<double>(ctx, size_t(pool->tiles) * kSteps);
    for (size_t k = 0; k < size_t(pool->tiles) * kActivityBins; ++k) pool->differences += double(activity[k]);
    // What one difference of each bin foretells at each step, the same for every tile.
    TrackedPtr<double> per_bits(ctx, tracked_new_array<double>(ctx, size_t(kSteps) * kActivityBins, false));
    TrackedPtr<double> per_error(ctx, tracked_new_array<double>(ctx, size_t(kSteps) * kActivityBins, false));
    for (uint32_t i = 0; i < kSteps; ++i)
        for (uint32_t b = 0; b < kActivityBins; ++b) {
            per_bits[size_t(i) * kActivityBins + b] = foretold_bits(b, step_at(i));
            per_error[size_t(i) * kActivityBins + b] = foretold_error(b, step_at(i));
        }
    for (uint32_t t = 0; t < pool->tiles; ++t)
        for (uint32_t i = 0; i < kSteps; ++i) {
            double bits = 0, error = 0;
            for (uint32_t b = 0; b < kActivityBins; ++b) {
                const double n = double(activity[size_t(t) * kActivityBins + b]);
                bits += n * per_bits[size_t(i) * kActivityBins + b];
                error += n * per_error[size_t(i) * kActivityBins + b];
            }
            const size_t at = size_t(t) * kSteps + i;
            pool->foretold_bits[at] = bits + (t ? pool->foretold_bits[at - kSteps] : 0.0);
            pool->foretold_error[at] = error + (t ? pool->foretold_error[at - kSteps] : 0.0);
        }
}

// The tiles after the current one priced from the tiles seen so far (the
// current one included): at the step at which the seen tiles' detail foretells
// what they spend (or leave), what the detail of the tiles ahead foretells;
// without their detail, by area.
struct Ahead {
    double later = 0, seen = 1;
    bool detail = false;
    std::array<double, kSteps> behind{}, ahead{};

    int32_t step = -1;  // the one step to price at, when set

    double scale(double seen_value) const {
        if (!detail) return later * seen_value / seen;
        if (!(seen_value > 0)) return 0;
        if (step >= 0) return behind[size_t(step)] > 0 ? seen_value * ahead[size_t(step)] / behind[size_t(step)] : 0.0;
        // The seen tiles' foretold values are monotonic in the step.
        for (uint32_t i = 0; i + 1 < kSteps; ++i) {
            const double a = behind[i], b = behind[i + 1];
            if (!((seen_value - a) * (seen_value - b) <= 0) || !(a > 0) || !(b > 0) || a == b) continue;
            const double f = std::log(seen_value / a) / std::log(b / a);
            if (!(ahead[i] > 0) || !(ahead[i + 1] > 0)) return seen_value * (ahead[i] + ahead[i + 1]) / (a + b);
            return std::exp(std::log(ahead[i]) + f * std::log(ahead[i + 1] / ahead[i]));
        }
        // Beyond the steps: in proportion at the nearer end.
        const uint32_t end = std::fabs(seen_value - behind[0]) < std::fabs(seen_value - behind[kSteps - 1]) ? 0 : kSteps - 1;
        return behind[end] > 0 ? seen_value * ahead[end] / behind[end] : later * seen_value / seen;
    }
};

// A PSNR layer's error is priced at the one step at which the image's
// detail foretells the layer's mean squared error `mse`: the error left
// follows the detail less closely than the bits spent.
Ahead ahead_of(const TileRatePool* pool, uint32_t tile, bool psnr, double later, double seen, double mse = 0) {
    Ahead a;
    a.later = later;
    a.seen = seen;
    const double* f = psnr ? pool->foretold_error : pool->foretold_bits;
    a.detail = f != nullptr && tile < pool->tiles;
    for (uint32_t i = 0; a.detail && i < kSteps; ++i) {
        a.behind[i] = f[size_t(tile) * kSteps + i];
        a.ahead[i] = f[size_t(pool->tiles - 1) * kSteps + i] - a.behind[i];
    }
    if (a.detail && psnr && pool->differences > 0) {
        a.step = int32_t(kSteps - 1);
        for (uint32_t i = 0; i < kSteps; ++i)
            if ((a.behind[i] + a.ahead[i]) / pool->differences >= mse) {
                a.step = int32_t(i);
                break;
            }
    }
    return a;
}

// Bits of the current tile with no pass in layers 0 to L: its share of the
// main header and a one-byte header (with its markers) per packet.
double empty_tile_bits(CodecContext* ctx, const CodingParams* cp, uint32_t L) {
    const PrecinctCounts pc(ctx, cp);
    double packets = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c)
        for (uint32_t r = 0; r <= std::min<uint32_t>(cp->components[c].levels, pc.max_levels); ++r)
            packets += double(pc.table[c][r]);
    const double each = 1 + (cp->eph ? 2 : 0) + (cp->sop ? 6 : 0);
    return 8 * (double(main_header_share(cp)) + packets * (L + 1) * each);
}

// This tile's part of the image's target for layer L: bits per sample for a
// rate, dB for a PSNR.
float pooled_target(CodecContext* ctx, CodingParams* cp, uint32_t L, bool psnr) {
    const TileRatePool* pool = cp->rate_pool;
    const double T = cp->layer_rate_targets[L], K = cp->component_count;
    const double mine = tile_samples(cp), seen = pool->done_samples + mine;
    const double later = std::max(pool->total_samples - seen, 0.0);
    if (!psnr) {
        double left = T * pool->total_samples / K + pool->header_surplus - pool->bits[L];
        double allowed = left;
        // The packet headers beyond the objective's few bytes grow with what is
        // coded: as the finished tiles' did per bit of their bodies.
        const double bodies = pool->bits[L] - pool->fixed[L];
        const double extra = bodies > 0 ? pool->extra[L] / bodies : 0.0;
        // Nothing coded: a tile left less takes no pass (a target of nothing
        // would take every one); the tiles to come keep at least their empty
        // packets each.
        const double floor = (select_layer_from_lambda(cp, kSlopeCeiling) + 1) * T * mine / K;
        const double empty = empty_tile_bits(ctx, cp, L);
        const double kept = empty * double(pool->tiles - std::min(cp->current_tile + 1, pool->tiles));
        left -= kept;
        allowed = left;
        auto tile_bits = [&](double lambda) {
            const double m = (select_layer_from_lambda(cp, lambda) + 1) * T * mine / K;
            return m + extra * std::max(m - floor, 0.0);
        };
        if (later > 0.5) {
            // What no cut changes goes with the area, the rest with the detail.
            const Ahead a = ahead_of(pool, cp->current_tile, false, later, seen);
            auto over = [&](double lambda, double* tile) {
                *tile = tile_bits(lambda);
                double bytes, removed;
                seen_above(pool, lambda, &bytes, &removed);
                const double fixed = later * (pool->fixed[L] + floor) / seen;
                return *tile + std::max(fixed - kept, 0.0) + a.scale(8 * bytes + std::max(*tile - floor, 0.0)) - left;
            };
            pool_bisect(over, &allowed);
        }
        return float(std::max(allowed, std::min(floor, empty)) * K / mine);
    }
    double image = 0, tile = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent& tc = cp->components[c];
        image += pool->peaks[c] * pool->peaks[c] * pool->sizes[c];
        tile += double(tc.peak) * double(tc.peak) * tile_component_size(tc);
    }
    const double left = image * std::pow(10.0, -T / 10) - pool->error[L];
    double allowed = left;
    if (later > 0.5) {
        // The error rises with the slope: the largest slope whose error fits.
        double mse = 0;
        for (uint32_t c = 0; c < cp->component_count; ++c) mse += pool->peaks[c] * pool->peaks[c] / K;
        const Ahead a = ahead_of(pool, cp->current_tile, true, later, seen, mse * std::pow(10.0, -T / 10));
        auto over = [&](double lambda, double* err) {
            *err = model_error(cp, L, lambda);
            double bytes, removed;
            seen_above(pool, lambda, &bytes, &removed);
            return left - *err - a.scale(pool->initial_error - removed + *err);
        };
        pool_bisect(over, &allowed);
    }
    constexpr double kHighest = 200.0;  // every pass: as good as lossless
    if (!(allowed > 0) || !(tile > 0)) return float(kHighest);
    return float(std::min(10.0 * std::log10(tile / allowed), kHighest));
}

// What the tile spent through layer L as it was cut: for a rate the bits
// with the packet headers as coded, for a PSNR the error as decoded (or as
// the model sees it).
void pool_note_layer(CodecContext* ctx, CodingParams* cp, uint32_t L, bool psnr, const double* measured) {
    TileRatePool* pool = cp->rate_pool;
    if (!pool || L >= pool->layers || cp->component_count != pool->components) return;
    double bytes = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c)
        for_each_codeblock(&cp->components[c], [&](CodeBlock* cb) {
            for (uint32_t l = 0; cb->layers && l <= L; ++l) bytes += cb->layers[l].bytes;
        });
    const double headers = double(packet_overhead_bytes(ctx, cp, L + 1));
    const double share = double(main_header_share(cp));
    pool->tile_fixed[L] = 8 * (share + headers);
    pool->tile_bits[L] = 8 * (share + headers + bytes);
    pool->tile_extra[L] = 8 * (headers - modeled_overhead(cp, L));
    double e = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c)
        e += measured ? measured[c] : channel_loss(cp, c, L) * tile_component_size(cp->components[c]);
    pool->tile_error[L] = e;
    (void)psnr;
}

// The tile's layers are all cut: its spending and its passes join the pool.
void pool_finish_tile(CodingParams* cp) {
    TileRatePool* pool = cp->rate_pool;
    if (!pool || cp->component_count != pool->components) return;
    for (uint32_t L = 0; L < pool->layers; ++L) {
        pool->bits[L] += pool->tile_bits[L];
        pool->fixed[L] += pool->tile_fixed[L];
        pool->extra[L] += pool->tile_extra[L];
        pool->error[L] += pool->tile_error[L];
        pool->tile_bits[L] = pool->tile_fixed[L] = pool->tile_extra[L] = pool->tile_error[L] = 0;
    }
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent& tc = cp->components[c];
        const double s = error_scale(cp, c);
        pool->initial_error += s * tc.base_distortion + output_rounding(cp, c) * tile_component_size(tc);
        for_each_codeblock(&cp->components[c], [&](CodeBlock* cb) {
            if (!cb->passes || cb->pass_count <= 1) return;
            const int32_t last = std::min<int32_t>(int32_t(cb->pass_index[1]), cb->pass_count - 1);
            int64_t b = 0;
            double d = 0;
            for (int32_t k = 1; k <= last; ++k) {
                b += cb->passes[k].bytes;
                d += cb->passes[k].distortion_decrease;
                if (!cb->passes[k].usable) continue;
                const uint32_t bin = slope_bin(cb->passes[k].slope);
                pool->bytes_at[bin] += uint64_t(std::max<int64_t>(b, 0));
                pool->removed_at[bin] += s * d;
                b = 0;
                d = 0;
            }
        });
    }
    pool->done_samples += tile_samples(cp);
}

// Slope of layer L: the caller's, else found by search. A slope an earlier
// tile found is searched again: it need not give this tile its part of the
// target. The last evaluation writes the layer's contributions. A PSNR layer
// is checked on the decoded tile whatever its slope.
void allocate_layer(CodecContext* ctx, CodingParams* cp, uint32_t L, bool psnr, DecodedTileCheck* check,
                    double* measured, bool* have) {
    *have = false;
    cp->current_layer = int32_t(L);
    const float image_target = cp->layer_rate_targets[L];
    RateObjective f = psnr ? select_layer_from_lambda_psnr : select_layer_from_lambda;
    const double ftol = psnr ? 1e-8 : double(0.001f);
    if (psnr && image_target != kLossless) {
        if (!check->cp) take_output_ranges(ctx, cp, check);
    }
    const bool found = cp->layer_slopes && cp->slopes_found && cp->slopes_found[L];
    const bool search = !cp->layer_slopes || cp->layer_slopes[L] == float(OV_J2K_RD_SLOPE_AUTO) || found;
    const bool shared = search && pooled(cp, L);
    // The tile's part of the image's target stands in for it while the tile is cut.
    if (shared) cp->layer_rate_targets[L] = pooled_target(ctx, cp, L, psnr);
    const float target = cp->layer_rate_targets[L];
    if (psnr) cp->distortion_goal = distortion_goal(cp, target);
    double lambda;
    SlopeSplit split;
    TrackedPtr<double> each(ctx);
    if (!search) {
        lambda = cp->layer_slopes[L];
    } else {
        lambda = search_slope(cp, f, ftol, psnr);
        if (!psnr && target != kLossless) lambda = fit_packet_headers(ctx, cp, L, lambda, &split, &each);
    }
    if (split.each) select_layer_split(cp, split);
    else f(cp, lambda);
    if (psnr && target != kLossless) {
        lambda = verify_psnr_layer(cp, L, lambda, check, measured, have);
    }
    cp->layer_rate_targets[L] = image_target;
    if (shared) pool_note_layer(ctx, cp, L, psnr, *have ? measured : nullptr);
    if (cp->layer_slopes) cp->layer_slopes[L] = float(lambda);
    if (cp->layer_slopes && cp->slopes_found && search) cp->slopes_found[L] = 1;
}

// The MSE of every output channel once decoded, added into the estimates: the
// tile's share of the image's MSE, or its PSNR over the tiles. `measured`
// holds the decoded error of each channel when the layer was decoded, else
// the model's estimate serves.
void update_estimates(CodingParams* cp, uint32_t L, const double* measured) {
    const uint32_t K = cp->component_count, Ln = cp->layer_count;
    for (uint32_t c = 0; c < K; ++c) {
        const TileComponent& tc = cp->components[c];
        const double loss = measured ? measured[c] / tile_component_size(tc) : channel_loss(cp, c, L);
        if (!cp->psnr_mode) {
            if (!cp->mse_estimates) continue;
            const uint64_t Nc = std::max<uint64_t>(
                (cp->image_height / std::max<uint64_t>(tc.YRsiz, 1)) * (cp->image_width / std::max<uint64_t>(tc.XRsiz, 1)), 1);
            cp->mse_estimates[size_t(c) * Ln + L] += loss * tile_component_size(tc) / double(Nc);
        } else if (cp->rate_pool && cp->rate_pool->components == K && L < cp->rate_pool->layers) {
            // The image's PSNR so far, each component's against the image's peak.
            TileRatePool* pool = cp->rate_pool;
            pool->channel_error[size_t(L) * K + c] += loss * tile_component_size(tc);
            pool->channel_samples[size_t(L) * K + c] += tile_component_size(tc);
            if (!cp->psnr_estimates || c + 1 < K) continue;
            double sum = 0;
            for (uint32_t k = 0; k < K; ++k) {
                const double n = pool->channel_samples[size_t(L) * K + k];
                const double mse = std::max(pool->channel_error[size_t(L) * K + k] / std::max(n, 1.0), kMinMse);
                sum += 10.0 * std::log10(pool->peaks[k] * pool->peaks[k] / mse);
            }
            cp->psnr_estimates[L] = float(sum / K);
        } else if (cp->psnr_estimates) {
            // A component left with no distortion counts with the smallest MSE the
            // PSNR getter uses, not as a PSNR of nearly 0 dB.
            const double mse = std::max(loss, kMinMse);
            const double tiles = double(std::max<int32_t>(cp->tile_count, 1));
            cp->psnr_estimates[L] += float(-20.0 * std::log10(std::sqrt(mse) / double(tc.peak)) / (double(K) * tiles));
        }
    }
}

// What a code-block's coefficients lose, in squared quantiser steps, measured
// on the coefficients themselves, for the bit-planes from `lowest` up (those
// coded): a decoder that stops after plane p puts a coefficient half way into
// what it does not know, 2^(p - 1) above its known bits, and half a step above
// m once every plane is in (nothing for reversible data, which is then exact).
struct CodeBlockLoss {
    int32_t lowest = 0;
    double last_half = 0.5;
    std::array<double, kMaxCodedBitPlanes> sig{}, ref{};  // exact decrease of plane p's significance, refinement
    double initial = 0;  // every coefficient reconstructed as 0
    // Correlation of the errors with their neighbours', weighted by how much
    // the neighbours' synthesis bases overlap: the part of the decoded error
    // the squared errors miss, with nothing decoded and after plane `lowest`.
    double cross_none = 0, cross_lowest = 0;
    // Reversible data: a coefficient is rebuilt exactly only after plane 0 and
    // after the one plane p whose lower bits are 2^(p - 1): exact_at[p] counts
    // those, exact_refined[p] the ones among them significant above p.
    std::array<uint32_t, kMaxCodedBitPlanes + 1> exact_at{}, exact_refined{};
    uint32_t coefficients = 0, zeros = 0, ones = 0;

    // Magnitude error of true magnitude t coded as m, decoded down to plane p
    // at or below its top bit.
    double error_at(double t, uint64_t m, int p) const {
        return t - (double((m >> p) << p) + (p ? double(uint64_t(1) << (p - 1)) : last_half));
    }
};

// The planes from the lowest up of one coefficient of true magnitude t (in
// steps) coded as m, top bit `top`; returns its error after the lowest plane.
// `lane` picks one of four copies of the sums, so that neighbouring
// coefficients do not wait on each other's additions.
struct PlaneSums {
    std::array<std::array<double, kMaxCodedBitPlanes>, 4> sig{}, ref{};
};

inline double add_planes(CodeBlockLoss* d, PlaneSums* sums, uint32_t lane, double t, uint64_t m, int top) {
    double before = t * t;
    const int exact = __builtin_ctzll(m) + 1;
    d->ones += m == 1;
    if (exact <= top) {
        ++d->exact_at[size_t(exact)];
        if (exact < top) ++d->exact_refined[size_t(exact)];
    }
    double e = d->error_at(t, m, top);
    sums->sig[lane][size_t(top)] += before - e * e;
    for (int p = top - 1; p >= d->lowest; --p) {
        before = e * e;
        e = d->error_at(t, m, p);
        sums->ref[lane][size_t(p)] += before - e * e;
    }
    return e;
}

// Every coefficient of the code-block through `mag(sample, &t)`, which returns
// the coded magnitude and sets the true one; inside a region of interest both
// are shifted up as the coder shifts them. `value` receives the true values
// with their signs, `error` their errors after plane `lowest`.
template <class T, bool Masked, class Mag>
void load_coefficients(CodeBlockLoss* d, const TileComponent* tc, const Subband* band, const CodeBlock* cb,
                       uint8_t** mask, uint32_t shift, Mag mag, double* value, double* error) {
    T** rows = reinterpret_cast<T**>(tc->samples);
    const uint64_t cs = band->col_step, c0 = band->col_offset + cs * cb->x0;
    const double up = std::ldexp(1.0, int(shift));
    double initial = 0;
    uint32_t zeros = 0;
    PlaneSums sums;
    for (uint32_t i = 0; i < cb->height; ++i) {
        const uint64_t r = band->row_offset + band->row_step * (uint64_t(cb->y0) + i);
        const T* src = rows[r] + c0;
        const uint8_t* in = Masked ? mask[r] + c0 : nullptr;
        for (uint32_t j = 0; j < cb->width; ++j, ++value, ++error) {
            const T x = src[j * cs];
            double t;
            uint64_t m = mag(x, &t);
            if (Masked && in[j * cs]) {
                m <<= shift;
                t *= up;
            }
            initial += t * t;
            zeros += m == 0;
            const int top = m ? 63 - __builtin_clzll(m) : -1;
            const double e = top < d->lowest ? t : add_planes(d, &sums, j & 3, t, m, top);
            *value = x < 0 ? -t : t;
            *error = x < 0 ? -e : e;
        }
    }
    d->initial = initial;
    d->zeros = zeros;
    for (uint32_t lane = 0; lane < 4; ++lane)
        for (size_t p = 0; p < kMaxCodedBitPlanes; ++p) {
            d->sig[p] += sums.sig[lane][p];
            d->ref[p] += sums.ref[lane][p];
        }
}

// Sum over the pairs of neighbours one and two apart along each direction and
// one apart on the diagonals of v_i v_j times the overlap of their bases,
// every pair in both orders, from every fourth row (a correlation needs no
// more), scaled to the whole code-block; pairs across code-blocks are left out.
struct Overlaps {
    double x1, x2, y1, y2, xy;
};

double neighbour_correlation(const double* v, uint32_t h, uint32_t w, const Overlaps& o) {
    double sum = 0;
    uint64_t rows = 0;
    for (uint32_t i = 0; i < h; i += 4, ++rows) {
        const double* a = v + size_t(i) * w;
        const double* b = i + 1 < h ? a + w : nullptr;
        const double* c = i + 2 < h ? a + 2 * size_t(w) : nullptr;
        double s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0;
        for (uint32_t j = 0; j + 1 < w; ++j) s1 += a[j] * a[j + 1];
        for (uint32_t j = 0; j + 2 < w; ++j) s2 += a[j] * a[j + 2];
        if (b)
            for (uint32_t j = 0; j < w; ++j) s3 += a[j] * b[j];
        if (c)
            for (uint32_t j = 0; j < w; ++j) s4 += a[j] * c[j];
        if (b)
            for (uint32_t j = 0; j + 1 < w; ++j) {
                s5 += a[j] * b[j + 1];
                s6 += a[j + 1] * b[j];
            }
        sum += o.x1 * s1 + o.x2 * s2 + o.y1 * s3 + o.y2 * s4 + o.xy * (s5 + s6);
    }
    return rows ? 2 * sum * (double(h) / double(std::min<uint64_t>(4 * rows, h))) : 0.0;
}

// The loss of the code-block's coefficients for its planes from `lowest` up.
CodeBlockLoss measure_codeblock(CodecContext* ctx, const CodingParams* cp, const TileComponent* tc,
                                const Subband* band, const CodeBlock* cb, int32_t lowest) {
    CodeBlockLoss d;
    d.lowest = lowest;
    // Integer samples unless irreversible; exact after plane 0 only when reversible.
    const bool integer = tc->wavelet != OV_J2K_WAVELET_9_7;
    d.last_half = tc->wavelet == OV_J2K_WAVELET_5_3 ? 0.0 : 0.5;
    const uint32_t h = cb->height, w = cb->width;
    const size_t n = checked_mul(ctx, size_t(h), size_t(w));
    TrackedPtr<double> buf(ctx, tracked_new_array<double>(ctx, checked_mul(ctx, n, size_t(2)), false));
    double* value = buf.get();
    double* error = value + n;
    const uint32_t shift = tc->roi_shift;
    uint8_t** mask = shift ? cp->roi_mask : nullptr;
    // The magnitudes the coder saturates at the planes it was given.
    const uint32_t planes = cb->Mb > shift ? cb->Mb - shift : 0;
    const uint64_t bound = planes >= 64 ? ~uint64_t(0) : (uint64_t(1) << planes) - 1;
    const double limit = std::ldexp(1.0, int(planes));
    auto quantised = [bound, limit](double v, double* t) {
        *t = v == v ? v : 0.0;  // a NaN codes as 0
        return *t < limit ? uint64_t(int64_t(*t)) : bound;
    };
    auto load = [&](auto tag, auto mag) {
        using T = decltype(tag);
        if (mask) load_coefficients<T, true>(&d, tc, band, cb, mask, shift, mag, value, error);
        else load_coefficients<T, false>(&d, tc, band, cb, mask, shift, mag, value, error);
    };
    auto exact = [](auto x, double* t) {
        const uint64_t a = uint64_t(std::abs(int64_t(x)));
        *t = double(a);
        return a;
    };
    if (integer && tc->storage16) {
        load(int16_t(), exact);
    } else if (integer) {
        load(int32_t(), exact);
    } else if (!cp->fixed_point) {
        const double gs = double(band->gain / band->step);
        load(float(), [=](float x, double* t) { return quantised(std::fabs(double(x)) * gs, t); });
    } else {
        const double f = double(1.0f / (band->gain * band->step));
        load(int16_t(), [=](int16_t x, double* t) { return quantised(std::fabs(double(x)) * f, t); });
    }
    d.coefficients = uint32_t(n);
    const bool high_x = band->orientation == OV_J2K_BAND_HL || band->orientation == OV_J2K_BAND_HH;
    const bool high_y = band->orientation == OV_J2K_BAND_LH || band->orientation == OV_J2K_BAND_HH;
    Overlaps o;
    o.x1 = basis_autocorrelation(tc->wavelet, high_x, band->level, 1);
    o.x2 = basis_autocorrelation(tc->wavelet, high_x, band->level, 2);
    o.y1 = basis_autocorrelation(tc->wavelet, high_y, band->level, 1);
    o.y2 = basis_autocorrelation(tc->wavelet, high_y, band->level, 2);
    o.xy = o.x1 * o.y1;
    d.cross_none = neighbour_correlation(value, h, w, o);
    d.cross_lowest = neighbour_correlation(error, h, w, o);
    return d;
}

}  // namespace

double band_distortion_scale(const TileComponent* tc, const Subband* band) {
    const int ll_shift = band->orientation == OV_J2K_BAND_LL ? 2 * int(tc->roi_shift) : 0;
    return double(band->weight) * double(band->weight) * std::ldexp(1.0, ll_shift);
}

double calibrate_codeblock_distortion(CodecContext* ctx, const CodingParams* cp, const TileComponent* tc,
                                      const Subband* band, CodeBlock* cb) {
    if (!tc->samples || !cb->height || !cb->width) return 0.0;
    PassRecord* r = cb->passes;
    const int32_t nbp = r && cb->pass_count > 1 ? int32_t(cb->Mb) - cb->zero_bitplanes : 0;
    if (nbp < 0 || nbp > int32_t(kMaxCodedBitPlanes)) return 0.0;
    const uint32_t P = nbp ? uint32_t(cb->pass_count - 1) : 0, e0 = std::min<uint32_t>(cb->pass_index[0], P);
    // Planes below the last pass coded are never needed.
    const int32_t lowest = e0 ? int32_t((3 * uint32_t(nbp) - e0 + 1) / 3) - 1 : nbp;
    const CodeBlockLoss d = measure_codeblock(ctx, cp, tc, band, cb, lowest);
    const double scale = band_distortion_scale(tc, band);
    // The squared errors left after each plane, and the correlation of the
    // errors, measured with nothing decoded and after the lowest plane,
    // between the two in step with the squared errors.
    std::array<double, kMaxCodedBitPlanes + 1> left{};
    left[size_t(nbp)] = d.initial;
    for (int32_t p = nbp - 1; p >= lowest; --p) left[size_t(p)] = left[size_t(p + 1)] - d.sig[size_t(p)] - d.ref[size_t(p)];
    auto cross = [&](int32_t p) {
        const double span = left[size_t(nbp)] - left[size_t(lowest)];
        const double f = span > 0 ? (left[size_t(p)] - left[size_t(lowest)]) / span : 0.0;
        return (d.cross_lowest + f * (d.cross_none - d.cross_lowest)) * scale;
    };
    const double initial = (d.initial + d.cross_none) * scale;
    if (!e0) return initial;
    // Coefficients left inexact by a decoder that stops after each pass: after
    // the significance pass of a plane those of the plane before, after its
    // refinement those whose significance the plane has still to code.
    const uint32_t nonzero = d.coefficients - d.zeros;
    auto inexact_after_plane = [&](int32_t p) { return p ? nonzero - d.exact_at[size_t(p)] : 0u; };
    r[0].inexact = nonzero;
    r[1].inexact = inexact_after_plane(nbp - 1);
    for (int32_t p = nbp - 2; p >= lowest; --p) {
        const uint32_t sp = 3 * uint32_t(nbp - 1 - p) - 1;
        if (sp <= e0) r[sp].inexact = inexact_after_plane(p + 1);
        if (sp + 1 <= e0) r[sp + 1].inexact = p ? nonzero - d.exact_refined[size_t(p)] : d.ones;
        if (sp + 2 <= e0) r[sp + 2].inexact = inexact_after_plane(p);
    }
    r[1].distortion_decrease = d.sig[size_t(nbp - 1)] * scale;
    for (int32_t p = nbp - 2; p >= lowest; --p) {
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
    double x_before = cross(nbp), within = 0;
    for (uint32_t k = 1; k <= e0; ++k) {
        const int32_t p = int32_t((3 * uint32_t(nbp) - k + 1) / 3) - 1;
        const bool ends_plane = (k - 1) % 3 == 0;
        const double start = cross(p + 1), end = cross(p);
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

uint64_t main_header_share(const CodingParams* cp) {
    const uint64_t h = cp->tile_height, w = cp->tile_width, K = cp->component_count;
    const uint64_t area = std::max<uint64_t>(cp->image_height * cp->image_width, 1);
    const TileComponent& tc = cp->components[0];
    const uint64_t per_level = tc.quant_style == OV_J2K_QUANT_NONE ? 3 : tc.quant_style == OV_J2K_QUANT_DERIVED ? 0 : 6;
    return (h * (3 * K + per_level * uint64_t(tc.levels) + 63) * w) / area + 16;
}

namespace {

// Bits per sample of the layer against its target, cut at the split's slopes.
double select_layer_split(CodingParams* cp, const SlopeSplit& split) {
    const uint32_t K = cp->component_count;
    if (K == 0) return -1;
    const uint32_t L = uint32_t(cp->current_layer);
    const double T = cp->layer_rate_targets[L];
    const double header_bits = double(main_header_share(cp) * 8);
    const uint64_t overhead = 2 + (cp->eph ? 2 : 0) + (cp->sop ? 6 : 0);
    // Bits over samples pooled across the components, so that a subsampled
    // component's bytes weigh as much as any other's against a byte target.
    double bits = 0;
    uint64_t samples = 0, index = 0;
    for (uint32_t c = 0; c < K; ++c) {
        TileComponent* tc = &cp->components[c];
        const uint64_t bytes = select_component_split(cp, tc, split, &index, true);
        const uint64_t packets = (uint64_t(tc->levels) + 1) * overhead * (uint64_t(L) + 1);
        bits += header_bits / K + double(bytes + packets) * 8.0;
        samples += tile_component_samples(cp, *tc);
    }
    const double bpp = bits * K / double(samples);
    return (bpp - T) / T;
}

}  // namespace

double select_layer_from_lambda(CodingParams* cp, double lambda) {
    SlopeSplit one;
    one.all = lambda;
    return select_layer_split(cp, one);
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
    DecodedTileCheck check;
    TrackedPtr<double> measured(ctx, tracked_new_array<double>(ctx, std::max<uint32_t>(cp->component_count, 1)));
    for (uint32_t L = 0; L < cp->layer_count; ++L) {
        bool have;
        allocate_layer(ctx, cp, L, layer_is_psnr(cp, L), &check, measured.get(), &have);
        for (uint32_t c = 0; c < cp->component_count; ++c) {
            TileComponent* tc = &cp->components[c];
            if (!tc->termall && !tc->bypass) continue;
            for_each_codeblock(tc, [&](CodeBlock* cb) {
                if (cb->layers) segments = std::max(segments, cb->layers[L].passes);
            });
        }
        update_estimates(cp, L, have ? measured.get() : nullptr);
    }
    pool_finish_tile(cp);
    return segments;
}

void layerize_codeblocks_LRCP(CodecContext* ctx, CodingParams* cp, uint32_t layer) {
    if (layer >= cp->layer_count) return;
    prepare_components(cp);
    DecodedTileCheck check;
    TrackedPtr<double> measured(ctx, tracked_new_array<double>(ctx, std::max<uint32_t>(cp->component_count, 1)));
    bool have;
    allocate_layer(ctx, cp, layer, layer_is_psnr(cp, layer), &check, measured.get(), &have);
    update_estimates(cp, layer, have ? measured.get() : nullptr);
    if (layer + 1 == cp->layer_count) pool_finish_tile(cp);
}

TileRatePool* tile_rate_pool_create(CodecContext* ctx, CodingParams* cp, const double* peaks,
                                    const uint64_t* activity, uint64_t tile_parts, uint64_t marker_bytes) {
    // A target for one tile is that tile's own.
    for (const LayerTarget* t = cp->layer_targets; t; t = t->next)
        if (t->tile != kAnyTile) return nullptr;
    const uint32_t Ln = std::max<uint32_t>(cp->layer_count, 1), K = cp->component_count;
    TrackedPtr<TileRatePool> pool(ctx, tracked_new_array<TileRatePool>(ctx, 1));
    TileRatePool* p = pool.get();
    p->layers = Ln;
    p->components = K;
    p->peaks = tracked_new_array<double>(ctx, K);
    p->sizes = tracked_new_array<double>(ctx, K);
    for (double** a : {&p->bits, &p->fixed, &p->extra, &p->error, &p->tile_bits, &p->tile_fixed, &p->tile_extra,
                       &p->tile_error})
        *a = tracked_new_array<double>(ctx, Ln);
    p->bytes_at = tracked_new_array<uint64_t>(ctx, kSlopeBins);
    p->channel_error = tracked_new_array<double>(ctx, size_t(Ln) * K);
    p->channel_samples = tracked_new_array<double>(ctx, size_t(Ln) * K);
    p->removed_at = tracked_new_array<double>(ctx, kSlopeBins);
    // The image as the tiles cover it: the reference grid from the offset on.
    const uint64_t w = cp->image_width - std::min(cp->image_offset_x, cp->image_width);
    const uint64_t h = cp->image_height - std::min(cp->image_offset_y, cp->image_height);
    for (uint32_t c = 0; c < K; ++c) {
        const TileComponent& tc = cp->components[c];
        const uint64_t n = ceil_div(h, std::max<uint64_t>(tc.YRsiz, 1)) * ceil_div(w, std::max<uint64_t>(tc.XRsiz, 1));
        p->sizes[c] = double(std::max<uint64_t>(n, 1));
        p->total_samples += double(std::max<uint64_t>(n, 1));
        p->peaks[c] = peaks[c];
    }
    p->tiles = uint32_t(std::max<int32_t>(cp->tile_count, 1));
    // The main header as an untiled image's share counts it, SOT and SOD per
    // tile-part, the length markers, one end marker.
    constexpr double kPartHeader = 14, kEnd = 2, kShareFixed = 16;
    CodingParams probe = *cp;
    probe.tile_width = probe.image_width - std::min(probe.image_offset_x, probe.image_width);
    probe.tile_height = probe.image_height - std::min(probe.image_offset_y, probe.image_height);
    double shares = 0;
    const double main = double(main_header_share(&probe)) - kShareFixed;
    for (uint32_t t = 0; t < p->tiles; ++t) {
        set_tile_rectangle(&probe, t);
        shares += double(main_header_share(&probe));
    }
    p->header_surplus = 8 * (shares - (main + kPartHeader * double(tile_parts) + double(marker_bytes) + kEnd));
    if (activity) foretell_tiles(ctx, p, activity);
    return pool.release();
}

void tile_rate_pool_release(CodecContext* ctx, TileRatePool* pool) {
    if (!pool) return;
    for (double* a : {pool->peaks, pool->sizes, pool->bits, pool->fixed, pool->extra, pool->error, pool->tile_bits,
                      pool->tile_fixed, pool->tile_extra, pool->tile_error, pool->removed_at,
                      pool->channel_error, pool->channel_samples, pool->foretold_bits, pool->foretold_error})
        TryFreeInternal(ctx, a);
    TryFreeInternal(ctx, pool->bytes_at);
    TryFreeInternal(ctx, pool);
}

float tile_coding_rate(const CodingParams* cp, uint32_t L) {
    const float T = cp->layer_rate_targets ? cp->layer_rate_targets[L] : kUnset;
    if (!pooled(cp, L) || layer_is_psnr(cp, L)) return T;
    if (cp->layer_slopes && cp->layer_slopes[L] != float(OV_J2K_RD_SLOPE_AUTO) &&
        !(cp->slopes_found && cp->slopes_found[L]))
        return T;
    const TileRatePool* pool = cp->rate_pool;
    const double left = double(T) * pool->total_samples / cp->component_count + pool->header_surplus - pool->bits[L];
    const double most = std::max(left, 0.0) * cp->component_count / std::max(tile_samples(cp), 1.0);
    return float(std::max(double(T), most));
}
