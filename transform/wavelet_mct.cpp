#include "wavelet_mct.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "grid_math.h"
#include "lat53.h"
#include "lat97.h"
#include "params.h"

namespace {

// The single-precision K of the 9/7 lifting, as a double for the gains.
constexpr double kGainK = 1.2301740646362305;

// Levels after which a collection of n components is one low-pass component.
uint32_t levels_to_one(uint32_t n) {
    uint32_t t = 0;
    while (mct_low_count(n, t) > 1) ++t;
    return t;
}

struct Kernel53 {
    using T = int32_t;
    static void forward(T* v, size_t n) { I_bi53_Transform_Mux_1D(v, n, 1, 0); }
    static void inverse(T* v, size_t n) { I_bi53_InvTransform_Mux_1D(v, n, 1, 0); }
    static T** rows(TileComponent* tc) { return samples_i32(tc); }
};
struct Kernel97 {
    using T = float;
    static void forward(T* v, size_t n) { F_bi97_Transform_Mux_1D(v, n, 1, 0); }
    static void inverse(T* v, size_t n) { F_bi97_InvTransform_Mux_1D(v, n, 1, 0); }
    static T** rows(TileComponent* tc) { return samples_f32(tc); }
};

// Gains of the 9/7 kernel: K^(1 - t) for the high-pass components of level t, K^-T for the final
// low-pass ones; all 1 without levels.
void write_gains(CodingParams* cp, const MctCollection& g) {
    uint32_t m = g.count;
    for (uint32_t t = 0; t < g.levels; ++t) {
        const uint32_t l = mct_low_count(g.count, t + 1);
        for (uint32_t k = l; k < m; ++k) cp->components[g.first + k].transform_gain = float(std::pow(kGainK, 1.0 - t));
        m = l;
    }
    const float low = float(std::pow(kGainK, -double(g.levels)));
    for (uint32_t k = 0; k < m; ++k) cp->components[g.first + k].transform_gain = low;
}

// Row y of every component of the collection.
template <class K>
void collection_rows(CodingParams* cp, const MctCollection& g, uint64_t y, typename K::T** rows) {
    for (uint32_t k = 0; k < g.count; ++k) rows[k] = K::rows(&cp->components[g.first + k])[y];
}

template <class K>
void forward(CodecContext* ctx, CodingParams* cp, uint64_t height, uint64_t width, uint32_t widest) {
    using T = typename K::T;
    constexpr bool scaled = std::is_same_v<T, float>;
    TrackedPtr<T> work(ctx, tracked_new_array<T>(ctx, widest, false));
    TrackedPtr<T*> rows(ctx, tracked_new_array<T*>(ctx, widest, false));
    TrackedPtr<float> gain(ctx, tracked_new_array<float>(ctx, widest, false));
    T* v = work.get();
    for (uint32_t i = 0; i < uint32_t(cp->mct_group_count); ++i) {
        const MctCollection g = mct_collection(ctx, cp, i);
        if (scaled) write_gains(cp, g);
        for (uint32_t k = 0; k < g.count; ++k) gain[k] = cp->components[g.first + k].transform_gain;
        if (g.levels == 0) continue;
        for (uint64_t y = 0; y < height; ++y) {
            check_abort(ctx);
            collection_rows<K>(cp, g, y, rows.get());
            for (uint64_t x = 0; x < width; ++x) {
                for (uint32_t k = 0; k < g.count; ++k) v[k] = rows[k][x];
                uint32_t m = g.count;
                for (uint32_t t = 0; t < g.levels; ++t) {
                    K::forward(v, m);
                    const uint32_t l = mct_low_count(m, 1);
                    for (uint32_t j = 0; l + j < m; ++j) {
                        const T h = v[2 * j + 1];
                        if constexpr (scaled) rows[l + j][x] = h * gain[l + j];
                        else rows[l + j][x] = h;
                    }
                    for (uint32_t j = 1; j < l; ++j) v[j] = v[2 * j];
                    m = l;
                }
                for (uint32_t k = 0; k < m; ++k) {
                    if constexpr (scaled) rows[k][x] = v[k] * gain[k];
                    else rows[k][x] = v[k];
                }
            }
        }
    }
}

template <class K>
void inverse(CodecContext* ctx, CodingParams* cp, uint64_t height, uint64_t width, uint32_t widest) {
    using T = typename K::T;
    constexpr bool scaled = std::is_same_v<T, float>;
    const uint32_t stop = mct_stop_level(cp);
    TrackedPtr<T> work(ctx, tracked_new_array<T>(ctx, 2 * size_t(widest), false));
    TrackedPtr<T*> rows(ctx, tracked_new_array<T*>(ctx, widest, false));
    TrackedPtr<float> gain(ctx, tracked_new_array<float>(ctx, widest, false));
    T* c = work.get();
    T* v = work.get() + widest;
    for (uint32_t i = 0; i < uint32_t(cp->mct_group_count); ++i) {
        const MctCollection g = mct_collection(ctx, cp, i);
        if (scaled) write_gains(cp, g);
        if (cp->mct_decode_marks && !cp->mct_decode_marks[g.first]) continue;
        for (uint32_t k = 0; k < g.count; ++k) gain[k] = cp->components[g.first + k].transform_gain;
        const uint32_t s = std::min(stop, g.levels);
        if (g.levels == s && !scaled) continue;
        // Stopped at level s, the low-pass components hold K^s times the signal in the 9/7
        // kernel's scale; the output takes them at the scale of the samples.
        const uint32_t low = mct_low_count(g.count, s);
        const T low_scale = T(scaled ? std::pow(kGainK, -double(s)) : 1.0);
        for (uint64_t y = 0; y < height; ++y) {
            check_abort(ctx);
            collection_rows<K>(cp, g, y, rows.get());
            for (uint64_t x = 0; x < width; ++x) {
                for (uint32_t k = 0; k < g.count; ++k) {
                    if constexpr (scaled) c[k] = rows[k][x] / gain[k];
                    else c[k] = rows[k][x];
                }
                for (uint32_t t = g.levels; t-- > s;) {
                    const uint32_t m = mct_low_count(g.count, t), l = mct_low_count(g.count, t + 1);
                    for (uint32_t j = 0; j < l; ++j) v[2 * j] = c[j];
                    for (uint32_t j = 0; l + j < m; ++j) v[2 * j + 1] = c[l + j];
                    K::inverse(v, m);
                    std::copy(v, v + m, c);
                }
                if constexpr (scaled) {
                    if (s)
                        for (uint32_t k = 0; k < low; ++k) c[k] *= low_scale;
                }
                for (uint32_t k = 0; k < g.count; ++k) rows[k][x] = c[k];
            }
        }
    }
    cp->mct_component_count = cp->component_count;
}

// The extent every component shares, and the largest collection; false when there is nothing
// to transform.
bool prepare(CodecContext* ctx, CodingParams* cp, uint64_t* height, uint64_t* width, uint32_t* widest) {
    check_multi_comp_xform(ctx, cp);
    if (cp->mct_group_count <= 0 || cp->component_count == 0) return false;
    const TileComponent& c0 = cp->components[0];
    *height = c0.height;
    *width = c0.width;
    *widest = 0;
    for (uint32_t i = 0; i < uint32_t(cp->mct_group_count); ++i)
        *widest = std::max(*widest, mct_collection(ctx, cp, i).count);
    if (*height == 0 || *width == 0) return false;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent& tc = cp->components[c];
        // Equal subsampling gives every component the same extent; records that disagree, or
        // samples held in 16 bits, are not the transform's to read.
        if (tc.width != c0.width || tc.height != c0.height || !tc.samples || tc.storage16)
            ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    }
    return true;
}

}  // namespace

uint32_t mct_low_count(uint32_t n, uint32_t t) { return uint32_t(grid::ceil_shift(n, t)); }

MctCollection mct_collection(CodecContext* ctx, const CodingParams* cp, uint32_t i) {
    const uint32_t N = cp->component_count, G = cp->mct_group_size;
    if (G == 0 || !cp->mct_levels || cp->mct_group_count < 0 ||
        uint64_t(cp->mct_group_count) != (uint64_t(N) + G - 1) / G || i >= uint32_t(cp->mct_group_count))
        ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    MctCollection g;
    g.first = i * G;
    g.count = std::min(G, N - g.first);
    g.levels = std::min<uint32_t>(cp->mct_levels[i], levels_to_one(g.count));
    return g;
}

uint32_t mct_stop_level(const CodingParams* cp) {
    const int64_t m = int32_t(cp->mct_level);
    return (m >= 1 && !cp->mct_full_size) ? uint32_t(m - 1) : 0;
}

void check_multi_comp_xform(CodecContext* ctx, const CodingParams* cp) {
    // Without collections nothing is transformed.
    if (cp->component_count == 0 || !cp->components || cp->mct_group_count <= 0) return;
    const TileComponent& c0 = cp->components[0];
    for (uint32_t c = 1; c < cp->component_count; ++c) {
        const TileComponent& tc = cp->components[c];
        // Each component's samples are of its own wavelet's kind, and the transform walks
        // component 0's extent in all of them.
        if (tc.wavelet != c0.wavelet || tc.XRsiz != c0.XRsiz || tc.YRsiz != c0.YRsiz)
            ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    }
    for (uint32_t i = 0; i < uint32_t(cp->mct_group_count); ++i) mct_collection(ctx, cp, i);
}

void forward_multi_comp_xform(CodecContext* ctx, CodingParams* cp) {
    uint64_t h, w;
    uint32_t widest;
    if (!prepare(ctx, cp, &h, &w, &widest)) return;
    const uint8_t wavelet = cp->components[0].wavelet;
    if (wavelet == OV_J2K_WAVELET_9_7) {
        // The fixed-point set-up is off whenever the transform is on.
        if (cp->fixed_point) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        forward<Kernel97>(ctx, cp, h, w, widest);
    } else if (wavelet == OV_J2K_WAVELET_5_3) {
        forward<Kernel53>(ctx, cp, h, w, widest);
    }
}

void inverse_multi_comp_xform(CodecContext* ctx, CodingParams* cp) {
    uint64_t h, w;
    uint32_t widest;
    if (!prepare(ctx, cp, &h, &w, &widest)) {
        cp->mct_component_count = cp->component_count;
        return;
    }
    const uint8_t wavelet = cp->components[0].wavelet;
    if (wavelet == OV_J2K_WAVELET_9_7) {
        if (cp->fixed_point) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        inverse<Kernel97>(ctx, cp, h, w, widest);
    } else if (wavelet == OV_J2K_WAVELET_5_3) {
        inverse<Kernel53>(ctx, cp, h, w, widest);
    } else {
        cp->mct_component_count = cp->component_count;
    }
}
