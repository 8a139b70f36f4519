// A plain model of the wavelet transform across components, for tests: the lifting steps of
// the 5/3 and 9/7 filters with whole-sample symmetric extension on one pixel's components, the
// de-interleaved layout (final low-pass first, then the high-pass components from the coarsest
// level to the finest) and the 9/7 gains, written from the description of the transform. Also
// multi-band test images made from a photograph.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "decoder/interop_util.h"

namespace mctmodel {

constexpr double kK = 1.2301740646362305;
constexpr double kAlpha = -1.5861343, kBeta = -0.052980117, kGamma = 0.8829111, kDelta = 0.44350687;

inline int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// ceil(n / 2^t), for any t.
inline uint32_t low_count(uint32_t n, uint32_t t) {
    for (uint32_t i = 0; i < t && n > 1; ++i) n = (n + 1) / 2;
    return n;
}

// Neighbour k - 1 and k + 1 under the mirror at both ends (n >= 2).
inline size_t left(size_t k) { return k == 0 ? 1 : k - 1; }
inline size_t right(size_t k, size_t n) { return k + 1 < n ? k + 1 : k - 1; }

// One forward level on a line whose first sample has an even coordinate.
inline void forward53(std::vector<int64_t>& v, size_t n) {
    if (n < 2) return;
    for (size_t k = 1; k < n; k += 2) v[k] -= floor_div(v[left(k)] + v[right(k, n)], 2);
    for (size_t k = 0; k < n; k += 2) v[k] += floor_div(v[left(k)] + v[right(k, n)] + 2, 4);
}
// Without the final K scaling of lines of two or more; a single sample is scaled by K.
inline void forward97(std::vector<double>& v, size_t n) {
    if (n == 1) v[0] *= kK;
    if (n < 2) return;
    const double c[4] = {kAlpha, kBeta, kGamma, kDelta};
    for (int s = 0; s < 4; ++s)
        for (size_t k = (s % 2 == 0) ? 1 : 0; k < n; k += 2) v[k] += c[s] * (v[left(k)] + v[right(k, n)]);
}

// The forward transform of one pixel's collection of n values over T levels.
template <class T>
std::vector<T> forward(std::vector<T> x, uint32_t levels) {
    const size_t n = x.size();
    std::vector<T> out(n);
    size_t m = n;
    for (uint32_t t = 0; t < levels; ++t) {
        if constexpr (std::is_integral_v<T>) forward53(x, m);
        else forward97(x, m);
        const size_t l = (m + 1) / 2;
        for (size_t j = 0; l + j < m; ++j) {
            out[l + j] = x[2 * j + 1];
            if constexpr (!std::is_integral_v<T>) out[l + j] *= std::pow(kK, 1.0 - t);
        }
        for (size_t j = 0; j < l; ++j) x[j] = x[2 * j];
        m = l;
    }
    for (size_t k = 0; k < m; ++k) {
        out[k] = x[k];
        if constexpr (!std::is_integral_v<T>) out[k] *= std::pow(kK, -double(levels));
    }
    return out;
}

// The low-pass signal after s levels, at the samples' scale (the 9/7 kernel's K^s taken out).
template <class T>
std::vector<T> low_pass(std::vector<T> x, uint32_t s) {
    size_t m = x.size();
    for (uint32_t t = 0; t < s; ++t) {
        if constexpr (std::is_integral_v<T>) forward53(x, m);
        else forward97(x, m);
        const size_t l = (m + 1) / 2;
        for (size_t j = 0; j < l; ++j) x[j] = x[2 * j];
        m = l;
    }
    x.resize(m);
    if constexpr (!std::is_integral_v<T>)
        for (auto& v : x) v *= std::pow(kK, -double(s));
    return x;
}

inline void inverse53(std::vector<int64_t>& v, size_t n) {
    if (n < 2) return;
    for (size_t k = 0; k < n; k += 2) v[k] -= floor_div(v[left(k)] + v[right(k, n)] + 2, 4);
    for (size_t k = 1; k < n; k += 2) v[k] += floor_div(v[left(k)] + v[right(k, n)], 2);
}
inline void inverse97(std::vector<double>& v, size_t n) {
    if (n == 1) v[0] /= kK;
    if (n < 2) return;
    const double c[4] = {kDelta, kGamma, kBeta, kAlpha};
    for (int s = 0; s < 4; ++s)
        for (size_t k = (s % 2 == 0) ? 0 : 1; k < n; k += 2) v[k] -= c[s] * (v[left(k)] + v[right(k, n)]);
}

// The inverse of `forward` down to level s: the first ceil(n / 2^s) values are the low-pass
// signal of level s at the samples' scale, the rest stay as stored.
template <class T>
std::vector<T> inverse(std::vector<T> c, uint32_t levels, uint32_t s) {
    const size_t n = c.size();
    auto gain = [&](size_t k) {
        for (uint32_t t = 0; t < levels; ++t)
            if (k >= low_count(uint32_t(n), t + 1)) return std::pow(kK, 1.0 - t);
        return std::pow(kK, -double(levels));
    };
    if constexpr (!std::is_integral_v<T>)
        for (size_t k = 0; k < n; ++k) c[k] /= gain(k);
    s = std::min(s, levels);
    for (uint32_t t = levels; t-- > s;) {
        const size_t m = low_count(uint32_t(n), t), l = low_count(uint32_t(n), t + 1);
        if (m == 1 && std::is_integral_v<T>) continue;  // one sample at an even place stays
        std::vector<T> v(m);
        for (size_t j = 0; j < l; ++j) v[2 * j] = c[j];
        for (size_t j = 0; l + j < m; ++j) v[2 * j + 1] = c[l + j];
        if constexpr (std::is_integral_v<T>) inverse53(v, m);
        else inverse97(v, m);
        std::copy(v.begin(), v.end(), c.begin());
    }
    if constexpr (!std::is_integral_v<T>)
        for (size_t k = 0; k < low_count(uint32_t(n), s); ++k) c[k] *= std::pow(kK, -double(s));
    return c;
}

// One collection layout: collections of G consecutive components, the last one shorter.
struct Layout {
    uint32_t N, G;
    std::vector<uint8_t> levels;  // per collection
    uint32_t count() const { return (N + G - 1) / G; }
    uint32_t first(uint32_t i) const { return i * G; }
    uint32_t size(uint32_t i) const { return std::min(G, N - i * G); }
};

// N bands of width x height made from the colour photograph: a smooth walk from its red to its
// blue channel with a slow gain change, as neighbouring spectral bands vary; 8-bit samples.
inline interop::Planes photo_bands(uint32_t N) {
    interop::Planes rgb;
    EXPECT_TRUE(interop::read_pnm(read_file_bytes(std::string(OVJ2K_TEST_DATA) + "/photo/astronaut_96x80.ppm"), &rgb));
    interop::Planes out(N);
    for (uint32_t k = 0; k < N; ++k) {
        interop::Plane& p = out[k];
        p = rgb[0];
        const double a = N > 1 ? double(k) / (N - 1) : 0.0, gain = 0.85 + 0.15 * std::cos(0.7 * k);
        for (uint32_t y = 0; y < p.h; ++y)
            for (uint32_t x = 0; x < p.w; ++x) {
                const double v = ((1 - a) * rgb[0].at(x, y) + a * rgb[2].at(x, y) + 0.2 * rgb[1].at(x, y)) / 1.2 * gain;
                p.v[size_t(y) * p.w + x] = int32_t(std::lround(std::clamp(v, 0.0, 255.0)));
            }
    }
    return out;
}

}  // namespace mctmodel
