#include "cbmcoder_enc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <emmintrin.h>

#include "rate_alloc.h"

namespace {

// Bit p of a magnitude at bit 30, the bits below it under it and the bit above at bit 31: the
// symbol is b & 0x40000000, the distortion index b >> 24.
template <class M>
struct PlaneBits;

// 32-bit magnitudes are kept in that form: shifted up by one as each plane begins (see
// align_magnitudes), so a pass reads them as they are and keeps the shift register free.
template <>
struct PlaneBits<uint32_t> {
    explicit PlaneBits(int) {}
    OVJ2K_INLINE uint32_t operator()(uint32_t m) const { return m; }
};

template <>
struct PlaneBits<uint64_t> {
    uint32_t ls, rs;
    explicit PlaneBits(int p)
        : ls(p < 30 ? static_cast<uint32_t>(30 - p) : 0), rs(p > 30 ? static_cast<uint32_t>(p - 30) : 0) {}
    OVJ2K_INLINE uint32_t operator()(uint64_t m) const { return static_cast<uint32_t>((m << ls) >> rs); }
};

// Significance bits of the first N rows, and their refined bits.
template <int N>
constexpr uint32_t rows_significant() {
    return 0x10u | (N > 1 ? 0x80u : 0) | (N > 2 ? 0x400u : 0) | (N > 3 ? 0x2000u : 0);
}
template <int N>
constexpr uint32_t rows_refined() {
    return (0xFu >> (4 - N)) << 16;
}

template <bool VC>
constexpr uint32_t column_mask() {
    return VC ? 0x7FFFu : 0x3FFFFu;
}

// `Exact`: a pass of branch-free decisions only, without pending additions to C.
template <class M, bool Exact = false>
struct PassState {
    static constexpr bool kExact = Exact;
    MqEncodeRegisters mq;
    PlaneBits<M> bits;
    const uint8_t* zc;
    const int32_t* fs;  // newly significant
    const int32_t* fm;  // refinement
    int32_t dist = 0;
    PassState(MQEncoder* e, int p, const uint8_t* z, const int32_t* s, const int32_t* m)
        : mq(e), bits(p), zc(z), fs(s), fm(m) {}
    OVJ2K_INLINE void balanced(uint32_t k, uint32_t d) { mq.template encode_balanced<Exact>(k, d); }
    OVJ2K_INLINE void store() const {
        if constexpr (Exact) {
            mq.store_exact();
        } else {
            mq.store();
        }
    }
};

// The sample in row R became significant: distortion, neighbours, sign.
template <int R, bool VC, class M, bool E>
OVJ2K_INLINE void become_significant(PassState<M, E>& ps, uint32_t b, uint32_t& w, StripeColumnState* st,
                                     ptrdiff_t stride) {
    ps.dist += ps.fs[(b >> 24) - 64];
    const uint32_t idx = sc_index<R, VC>(w);
    const uint32_t s = (w >> kOwnSignBit[R]) & 1;
    ps.balanced(CONTEXT_TABLE[idx], (s << 30) ^ SIGN_CONTEXT_XOR_TABLE[idx]);
    spread<R>(w, st, stride, s);
}

// Zero coding of row R, and what follows when its bit is 1. Next to significant samples (the
// significance pass) the decision is close to a coin toss: no branch on it. In the cleanup pass the
// context's state decides: nearly always 0 in the high planes, often a 1 in a photograph's low
// ones.
template <int R, bool VC, class M, bool E>
OVJ2K_INLINE void zero_code(PassState<M, E>& ps, M m, uint32_t& w, StripeColumnState* st, ptrdiff_t stride) {
    const uint32_t b = ps.bits(m);
    const uint32_t d = b & 0x40000000;
    if constexpr (E) {
        ps.balanced(ps.zc[zc_index<R, VC>(w)], d);
    } else {
        ps.mq.encode_adaptive(ps.zc[zc_index<R, VC>(w)], d);
    }
    if (d) become_significant<R, VC>(ps, b, w, st, stride);
}

// ---- significance propagation ----

template <int R, bool VC, class M, bool E>
OVJ2K_INLINE void sp_row(PassState<M, E>& ps, const M* m, uint32_t& w, uint32_t& f, StripeColumnState* st,
                         ptrdiff_t stride) {
    if ((w & kOwnSig[R]) || !(w & neighbour_mask<R, VC>())) return;
    f |= 1u << (kSpCodedBase + R);
    zero_code<R, VC>(ps, m[R], w, st, stride);
}

template <int N, bool VC, class M, bool E>
OVJ2K_INLINE void sp_stripe(PassState<M, E>& ps, StripeColumnState* col, const M* mags, uint32_t width, ptrdiff_t stride) {
    if (col->pass_flags & kStripeAllSignificant) return;
    constexpr uint32_t all = rows_significant<N>();
    bool all_complete = true;
    for (uint32_t x = 0; x < width; ++x) {
        StripeColumnState* st = col + x;
        uint32_t w = st->neighbourhood;
        if (!(w & column_mask<VC>())) {
            all_complete = false;
            continue;
        }
        // Refresh the snapshot: what the cleanup made significant is now known before this plane.
        uint32_t f = (w & kSnapshotMask) | st->pass_flags;
        if ((f & all) != all) {
            all_complete = false;
            const M* m = mags + 4 * size_t(x);
            sp_row<0, VC>(ps, m, w, f, st, stride);
            if constexpr (N > 1) sp_row<1, VC>(ps, m, w, f, st, stride);
            if constexpr (N > 2) sp_row<2, VC>(ps, m, w, f, st, stride);
            if constexpr (N > 3) sp_row<3, VC>(ps, m, w, f, st, stride);
            st->neighbourhood = w;
        }
        st->pass_flags = f;
    }
    if (all_complete) col->pass_flags |= kStripeAllSignificant | kStripeCleanupDone;
}

// ---- magnitude refinement ----

template <int R, bool VC, class M, bool E>
OVJ2K_INLINE void mr_refine(PassState<M, E>& ps, M m, uint32_t k) {
    const uint32_t b = ps.bits(m);
    ps.balanced(k, b & 0x40000000);
    ps.dist += ps.fm[b >> 24];
}

template <int R, bool VC, class M, bool E>
OVJ2K_INLINE void mr_row(PassState<M, E>& ps, const M* m, uint32_t w, uint32_t& f) {
    if (!(f & kOwnSig[R])) return;
    // Context 16 once refined, else 15 or 14 by the neighbours, without branches: first
    // refinements are scattered over a plane.
    const uint32_t refined = (f >> (16 + R)) & 1;
    const uint32_t near = static_cast<uint32_t>((w & neighbour_mask<R, VC>()) != 0);
    f |= 1u << (16 + R);
    mr_refine<R, VC>(ps, m[R], 14 + ((refined << 1) | (near & (refined ^ 1))));
}

template <int N, bool VC, class M, bool E>
OVJ2K_INLINE void mr_column_refined(PassState<M, E>& ps, const M* m) {
    mr_refine<0, VC>(ps, m[0], 16);
    if constexpr (N > 1) mr_refine<1, VC>(ps, m[1], 16);
    if constexpr (N > 2) mr_refine<2, VC>(ps, m[2], 16);
    if constexpr (N > 3) mr_refine<3, VC>(ps, m[3], 16);
}

template <int N, bool VC, class M, bool E>
OVJ2K_INLINE void mr_stripe(PassState<M, E>& ps, StripeColumnState* col, const M* mags, uint32_t width, ptrdiff_t) {
    if (col->pass_flags & kStripeAllRefined) {
        for (uint32_t x = 0; x < width; ++x) mr_column_refined<N, VC>(ps, mags + 4 * size_t(x));
        return;
    }
    constexpr uint32_t refined = rows_refined<N>();
    uint32_t complete = 0;
    for (uint32_t x = 0; x < width; ++x) {
        StripeColumnState* st = col + x;
        uint32_t f = st->pass_flags;
        if (!(f & kSnapshotMask)) continue;
        const M* m = mags + 4 * size_t(x);
        if ((f & refined) == refined) {
            mr_column_refined<N, VC>(ps, m);
            ++complete;
            continue;
        }
        const uint32_t w = st->neighbourhood;
        mr_row<0, VC>(ps, m, w, f);
        if constexpr (N > 1) mr_row<1, VC>(ps, m, w, f);
        if constexpr (N > 2) mr_row<2, VC>(ps, m, w, f);
        if constexpr (N > 3) mr_row<3, VC>(ps, m, w, f);
        st->pass_flags = f;
        if ((f & refined) == refined) ++complete;
    }
    if (complete == width) col->pass_flags |= kStripeAllRefined;
}

// ---- cleanup ----

// Row R unless significant before the plane or coded by this plane's significance pass.
template <int R, bool VC, class M, bool E>
OVJ2K_INLINE void cu_row(PassState<M, E>& ps, const M* m, uint32_t f, uint32_t& w, StripeColumnState* st,
                         ptrdiff_t stride) {
    if (f & ((1u << (kSpCodedBase + R)) | kOwnSig[R])) return;
    zero_code<R, VC>(ps, m[R], w, st, stride);
}

template <int N, bool VC, class M, bool E>
OVJ2K_INLINE void cu_stripe(PassState<M, E>& ps, StripeColumnState* col, const M* mags, uint32_t width,
                            ptrdiff_t stride) {
    if (col->pass_flags & (kStripeAllSignificant | kStripeCleanupDone)) return;
    constexpr uint32_t all = rows_significant<N>();
    constexpr uint32_t done_rows[4] = {0x1000010, 0x2000080, 0x4000400, 0x8002000};
    uint32_t complete = 0;
    for (uint32_t x = 0; x < width; ++x) {
        StripeColumnState* st = col + x;
        const uint32_t f = st->pass_flags;
        bool nothing = (f & done_rows[0]) != 0;
        if constexpr (N > 1) nothing = nothing && (f & done_rows[1]);
        if constexpr (N > 2) nothing = nothing && (f & done_rows[2]);
        if constexpr (N > 3) nothing = nothing && (f & done_rows[3]);
        if (nothing) continue;
        uint32_t w = st->neighbourhood;
        const M* m = mags + 4 * size_t(x);
        if constexpr (N == 4) {
            if (!(f & 0xF002490) && !(w & column_mask<VC>())) {
                // Run mode: one symbol for a column whose four samples stay insignificant.
                // Insignificant samples have no bit above p: bit 30 alone tells.
                const uint32_t up = (ps.bits(m[0]) >> 30) | ((ps.bits(m[1]) >> 30) << 1) |
                                    ((ps.bits(m[2]) >> 30) << 2) | ((ps.bits(m[3]) >> 30) << 3);
                if (!up) {
                    ps.mq.encode(kCtxRunLength, 0);
                    continue;
                }
                ps.mq.encode(kCtxRunLength, 0x40000000);
                const uint32_t r = static_cast<uint32_t>(__builtin_ctz(up));
                ps.mq.encode_uniform(r >> 1);
                ps.mq.encode_uniform(r & 1);
                switch (r) {
                    case 0:
                        become_significant<0, VC>(ps, ps.bits(m[0]), w, st, stride);
                        zero_code<1, VC>(ps, m[1], w, st, stride);
                        zero_code<2, VC>(ps, m[2], w, st, stride);
                        zero_code<3, VC>(ps, m[3], w, st, stride);
                        break;
                    case 1:
                        become_significant<1, VC>(ps, ps.bits(m[1]), w, st, stride);
                        zero_code<2, VC>(ps, m[2], w, st, stride);
                        zero_code<3, VC>(ps, m[3], w, st, stride);
                        break;
                    case 2:
                        become_significant<2, VC>(ps, ps.bits(m[2]), w, st, stride);
                        zero_code<3, VC>(ps, m[3], w, st, stride);
                        break;
                    default:
                        become_significant<3, VC>(ps, ps.bits(m[3]), w, st, stride);
                        break;
                }
                st->neighbourhood = w;
                st->pass_flags = f | (w & kSnapshotMask);
                if ((w & all) == all) ++complete;
                continue;
            }
        }
        cu_row<0, VC>(ps, m, f, w, st, stride);
        if constexpr (N > 1) cu_row<1, VC>(ps, m, f, w, st, stride);
        if constexpr (N > 2) cu_row<2, VC>(ps, m, f, w, st, stride);
        if constexpr (N > 3) cu_row<3, VC>(ps, m, f, w, st, stride);
        st->neighbourhood = w;
        st->pass_flags = f | (w & kSnapshotMask);
        if ((w & all) == all) ++complete;
    }
    if (complete == width) col->pass_flags |= kStripeAllSignificant;
}

// Runs `stripe` over every stripe, the last one with the rows it has. The pass state is a local
// here, so that the coder registers stay in registers for the whole pass.
template <template <int, bool, class> class Stripe, bool VC, class M, bool Exact>
int32_t run_pass(const CodeBlockEncodeArea& area, MQEncoder* mq, int p, const uint8_t* zc, const int32_t* fs,
                 const int32_t* fm) {
    PassState<M, Exact> ps(mq, p, zc, fs, fm);
    const uint32_t w = area.width;
    const ptrdiff_t stride = ptrdiff_t(w) + 2;
    const uint32_t stripes = (area.height + 3) / 4;
    const M* mags = static_cast<const M*>(area.magnitudes);
    for (uint32_t s = 0; s < stripes; ++s) {
        StripeColumnState* col = area.states + ptrdiff_t(s) * stride;
        const M* m = mags + size_t(s) * 4 * w;
        const uint32_t n = s + 1 < stripes ? 4 : area.height - 4 * s;
        switch (n) {
            case 4: Stripe<4, VC, M>::run(ps, col, m, w, stride); break;
            case 3: Stripe<3, VC, M>::run(ps, col, m, w, stride); break;
            case 2: Stripe<2, VC, M>::run(ps, col, m, w, stride); break;
            default: Stripe<1, VC, M>::run(ps, col, m, w, stride); break;
        }
    }
    ps.store();
    return ps.dist;
}

template <int N, bool VC, class M>
struct SpStripe {
    template <class PS>
    OVJ2K_INLINE static void run(PS& ps, StripeColumnState* c, const M* m, uint32_t w, ptrdiff_t s) {
        sp_stripe<N, VC>(ps, c, m, w, s);
    }
};
template <int N, bool VC, class M>
struct MrStripe {
    template <class PS>
    OVJ2K_INLINE static void run(PS& ps, StripeColumnState* c, const M* m, uint32_t w, ptrdiff_t s) {
        mr_stripe<N, VC>(ps, c, m, w, s);
    }
};
template <int N, bool VC, class M>
struct CuStripe {
    template <class PS>
    OVJ2K_INLINE static void run(PS& ps, StripeColumnState* c, const M* m, uint32_t w, ptrdiff_t s) {
        cu_stripe<N, VC>(ps, c, m, w, s);
    }
};

enum class PassKind { kCleanup, kSignificance, kRefinement };

// The lossless tables serve the last plane of a reversible component.
bool lossless_plane(const TileComponent* tc, int p) { return tc->wavelet == OV_J2K_WAVELET_5_3 && p == 0; }

template <bool VC, class M>
int32_t code_pass(PassKind kind, const CodeBlockEncodeArea& area, int p, const uint8_t* zc, MQEncoder* mq,
                  const TileComponent* tc) {
    const bool ll = lossless_plane(tc, p);
    const int32_t* fs = ll ? fs_lossless_table.data() : fs_lossy_table.data();
    const int32_t* fm = ll ? fm_lossless_table.data() : fm_lossy_table.data();
    switch (kind) {
        case PassKind::kSignificance: return run_pass<SpStripe, VC, M, true>(area, mq, p, zc, fs, fm);
        case PassKind::kRefinement: return run_pass<MrStripe, VC, M, true>(area, mq, p, zc, fs, fm);
        default: break;
    }
    const int32_t d = run_pass<CuStripe, VC, M, false>(area, mq, p, zc, fs, fm);
    if (tc->segmentation_symbols) {
        MqEncodeRegisters r(mq);
        r.encode_uniform(1);
        r.encode_uniform(0);
        r.encode_uniform(1);
        r.encode_uniform(0);
        r.store();
    }
    return d;
}

int32_t code_pass(PassKind kind, const CodeBlockEncodeArea* area, int p, const uint8_t* zc, MQEncoder* mq,
                  const TileComponent* tc) {
    const bool vc = tc->vertically_causal != 0;
    if (area->wide)
        return vc ? code_pass<true, uint64_t>(kind, *area, p, zc, mq, tc)
                  : code_pass<false, uint64_t>(kind, *area, p, zc, mq, tc);
    return vc ? code_pass<true, uint32_t>(kind, *area, p, zc, mq, tc)
              : code_pass<false, uint32_t>(kind, *area, p, zc, mq, tc);
}

// ---- sample loading ----

// Shifts the 32-bit magnitudes up by `n`: once by 31 - planes before the first pass, so that the
// top plane sits at bit 30, then by one as each lower plane begins (its significance pass). A
// code-block resumed in a later call finds them as its last pass left them.
void align_magnitudes(const CodeBlockEncodeArea& area, uint32_t n) {
    if (area.wide || n == 0) return;
    uint32_t* m = static_cast<uint32_t*>(area.magnitudes);
    const size_t count = size_t(area.width) * 4 * ((size_t(area.height) + 3) / 4);
    for (size_t i = 0; i < count; ++i) m[i] <<= n;
}

inline uint32_t planes_of(uint64_t v) { return v ? 64u - static_cast<uint32_t>(__builtin_clzll(v)) : 0u; }

struct LoadResult {
    uint64_t all;  // OR of the magnitudes as coded
    uint64_t raw;  // OR before the region-of-interest shift
};

// Reads every sample of the code-block through `mag(sample, &negative)`, stores the magnitudes
// (shifted up inside the region of interest) and the own sign bits. Signs are coin tosses: no
// branch on them.
template <class M, class T, bool Masked, class Mag>
void load_rows(const CodeBlockEncodeArea& area, const TileComponent* tc, const Subband* band, const CodeBlock* cb,
               uint8_t** mask, uint32_t shift, Mag mag, LoadResult* out) {
    T** rows = reinterpret_cast<T**>(tc->samples);
    M* mags = static_cast<M*>(area.magnitudes);
    const uint32_t w = area.width;
    const ptrdiff_t stride = ptrdiff_t(w) + 2;
    const uint64_t cs = band->col_step, c0 = band->col_offset + cs * cb->x0;
    uint64_t raw = 0, all = 0;
    for (uint32_t i = 0; i < area.height; ++i) {
        const uint64_t r = band->row_offset + band->row_step * (uint64_t(cb->y0) + i);
        const T* src = rows[r] + c0;
        const uint8_t* mrow = Masked ? mask[r] + c0 : nullptr;
        M* dst = mags + size_t(i >> 2) * 4 * w + (i & 3);
        StripeColumnState* st = area.states + ptrdiff_t(i >> 2) * stride;
        const uint32_t own_sign = static_cast<uint32_t>(sign[i & 3]);
        for (uint32_t j = 0; j < w; ++j) {
            uint32_t negative = 0;
            uint64_t m = mag(src[j * cs], &negative);
            raw |= m;
            if constexpr (Masked) m <<= shift & (0u - static_cast<uint32_t>(mrow[j * cs] != 0));
            all |= m;
            dst[4 * size_t(j)] = static_cast<M>(m);
            st[j].neighbourhood |= own_sign & (0u - negative);
        }
    }
    out->raw = raw;
    out->all = all;
}

template <class M, class T, class Mag>
LoadResult load_samples(const CodeBlockEncodeArea& area, const TileComponent* tc, const Subband* band,
                        const CodeBlock* cb, uint8_t** mask, uint32_t shift, Mag mag) {
    LoadResult out{0, 0};
    if (mask && shift) {
        load_rows<M, T, true>(area, tc, band, cb, mask, shift, mag, &out);
    } else {
        load_rows<M, T, false>(area, tc, band, cb, nullptr, 0, mag, &out);
    }
    return out;
}

// The magnitude of an irreversible float sample: |x| gain / step truncated (the product of two
// singles is exact in double precision), saturated at the planes, not-a-number as 0.
auto float_magnitude(const Subband* band, uint32_t planes) {
    const float gs = band->gain / band->step;
    const uint64_t bound = (uint64_t(1) << planes) - 1;
    const double limit = std::ldexp(1.0, static_cast<int>(planes));
    return [gs, limit, bound](float x, uint32_t* neg) {
        uint32_t bits;
        std::memcpy(&bits, &x, 4);
        *neg = bits >> 31;
        const double v = std::fabs(double(x)) * double(gs);
        if (v < limit) return uint64_t(v);
        return v >= limit ? bound : uint64_t(0);  // NaN codes as 0
    };
}

// Four samples of one row, `cs` matrix columns apart, reading none beyond the last.
inline __m128 gather4(const float* src, uint64_t cs) {
    if (cs == 1) return _mm_loadu_ps(src);
    if (cs == 2) return _mm_shuffle_ps(_mm_loadu_ps(src), _mm_loadu_ps(src + 3), _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_setr_ps(src[0], src[cs], src[2 * cs], src[3 * cs]);
}

// float_magnitude of four samples, for planes up to 31 (the truncation then fits 32 bits).
inline __m128i magnitudes4(__m128 x, __m128d gs, __m128d limit, __m128i bound) {
    const __m128 a = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(a), gs);
    const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)), gs);
    const __m128i q = _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
    // Ordered compares: a NaN lane is neither below nor at the limit.
    const __m128i below = _mm_castps_si128(_mm_shuffle_ps(
        _mm_castpd_ps(_mm_cmplt_pd(lo, limit)), _mm_castpd_ps(_mm_cmplt_pd(hi, limit)), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i above = _mm_castps_si128(_mm_shuffle_ps(
        _mm_castpd_ps(_mm_cmpge_pd(lo, limit)), _mm_castpd_ps(_mm_cmpge_pd(hi, limit)), _MM_SHUFFLE(2, 0, 2, 0)));
    return _mm_or_si128(_mm_and_si128(q, below), _mm_and_si128(bound, above));
}

}  // namespace

uint64_t load_float_codeblock_scalar(const CodeBlockEncodeArea& area, const TileComponent* tc, const Subband* band,
                                     const CodeBlock* cb, uint32_t planes) {
    LoadResult r{0, 0};
    load_rows<uint32_t, float, false>(area, tc, band, cb, nullptr, 0, float_magnitude(band, planes), &r);
    return r.all;
}

// Whole stripes four columns at a time: four strided rows in, one transposed block of four
// stripe columns out; the rest (last columns, a last short stripe) sample by sample.
uint64_t load_float_codeblock(const CodeBlockEncodeArea& area, const TileComponent* tc, const Subband* band,
                              const CodeBlock* cb, uint32_t planes) {
    const auto mag = float_magnitude(band, planes);
    float** rows = reinterpret_cast<float**>(tc->samples);
    uint32_t* mags = static_cast<uint32_t*>(area.magnitudes);
    const uint32_t w = area.width, h = area.height, w4 = w & ~3u;
    const ptrdiff_t stride = ptrdiff_t(w) + 2;
    const uint64_t cs = band->col_step, c0 = band->col_offset + cs * cb->x0;
    auto row_of = [&](uint32_t i) { return rows[band->row_offset + band->row_step * (uint64_t(cb->y0) + i)] + c0; };
    uint64_t all = 0;
    auto one = [&](const float* src, uint32_t i, uint32_t j) {
        uint32_t negative = 0;
        const uint64_t m = mag(src[j * cs], &negative);
        all |= m;
        mags[size_t(i >> 2) * 4 * w + (i & 3) + 4 * size_t(j)] = static_cast<uint32_t>(m);
        area.states[ptrdiff_t(i >> 2) * stride + j].neighbourhood |= static_cast<uint32_t>(sign[i & 3]) & (0u - negative);
    };
    const __m128d gs = _mm_set1_pd(double(band->gain / band->step));
    const __m128d limit = _mm_set1_pd(std::ldexp(1.0, static_cast<int>(planes)));
    const __m128i bound = _mm_set1_epi32(static_cast<int32_t>((uint64_t(1) << planes) - 1));
    __m128i any = _mm_setzero_si128();
    uint32_t i = 0;
    for (; i + 4 <= h; i += 4) {
        const float* src[4] = {row_of(i), row_of(i + 1), row_of(i + 2), row_of(i + 3)};
        uint32_t* dst = mags + size_t(i >> 2) * 4 * w;
        StripeColumnState* st = area.states + ptrdiff_t(i >> 2) * stride;
        for (uint32_t j = 0; j < w4; j += 4) {
            __m128 m[4];
            __m128i own = _mm_setzero_si128();
            for (int r = 0; r < 4; ++r) {
                const __m128 x = gather4(src[r] + j * cs, cs);
                own = _mm_or_si128(own, _mm_and_si128(_mm_srai_epi32(_mm_castps_si128(x), 31),
                                                      _mm_set1_epi32(static_cast<int32_t>(sign[r]))));
                const __m128i q = magnitudes4(x, gs, limit, bound);
                any = _mm_or_si128(any, q);
                m[r] = _mm_castsi128_ps(q);
            }
            _MM_TRANSPOSE4_PS(m[0], m[1], m[2], m[3]);
            for (int k = 0; k < 4; ++k) _mm_storeu_ps(reinterpret_cast<float*>(dst + 4 * (size_t(j) + k)), m[k]);
            // Own signs into the neighbourhood words, the first of each column's two words.
            __m128i* s = reinterpret_cast<__m128i*>(st + j);
            _mm_storeu_si128(s, _mm_or_si128(_mm_loadu_si128(s), _mm_unpacklo_epi32(own, _mm_setzero_si128())));
            _mm_storeu_si128(s + 1, _mm_or_si128(_mm_loadu_si128(s + 1), _mm_unpackhi_epi32(own, _mm_setzero_si128())));
        }
        for (uint32_t j = w4; j < w; ++j)
            for (uint32_t r = 0; r < 4; ++r) one(src[r], i + r, j);
    }
    for (; i < h; ++i) {
        const float* src = row_of(i);
        for (uint32_t j = 0; j < w; ++j) one(src, i, j);
    }
    any = _mm_or_si128(any, _mm_shuffle_epi32(any, _MM_SHUFFLE(1, 0, 3, 2)));
    any = _mm_or_si128(any, _mm_shuffle_epi32(any, _MM_SHUFFLE(2, 3, 0, 1)));
    return all | static_cast<uint32_t>(_mm_cvtsi128_si32(any));
}

namespace {

// Magnitudes of the lossy paths saturate at the code-block's planes: a coefficient the
// quantiser's planes cannot hold (too few guard bits, or a step far below the data) is coded as
// the largest one they can, and a float product past the integer range is never converted.
template <class M>
LoadResult load_codeblock(CodecContext* ctx, const CodeBlockEncodeArea& area, const CodingParams* cp,
                          const TileComponent* tc, const Subband* band, const CodeBlock* cb, uint32_t planes,
                          uint32_t shift) {
    uint8_t** mask = shift ? cp->roi_mask : nullptr;
    const uint64_t bound = (uint64_t(1) << planes) - 1;
    const double limit = std::ldexp(1.0, static_cast<int>(planes));
    if (tc->wavelet != OV_J2K_WAVELET_9_7) {
        auto mag = [](int32_t x, uint32_t* neg) {
            const uint32_t n = 0u - (static_cast<uint32_t>(x) >> 31);
            *neg = n & 1;
            return uint64_t((static_cast<uint32_t>(x) ^ n) - n);
        };
        const LoadResult r = tc->storage16 ? load_samples<M, int16_t>(area, tc, band, cb, mask, shift, mag)
                                           : load_samples<M, int32_t>(area, tc, band, cb, mask, shift, mag);
        // A reversible coefficient beyond the planes cannot be coded without loss.
        if (r.raw > bound) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
        return r;
    }
    if (!cp->fixed_point) {
        if constexpr (std::is_same_v<M, uint32_t>) {
            if (!(mask && shift)) {
                const uint64_t all = load_float_codeblock(area, tc, band, cb, planes);
                return LoadResult{all, all};
            }
        }
        return load_samples<M, float>(area, tc, band, cb, mask, shift, float_magnitude(band, planes));
    }
    const float f = 1.0f / (band->gain * band->step);
    uint32_t fb;
    std::memcpy(&fb, &f, 4);
    const int32_t sh = 141 - static_cast<int32_t>((fb >> 23) & 0xFF);
    const uint64_t M16 = ((fb & 0x7FFFFF) + 0x800100u) >> 9;
    if (shift) {
        return load_samples<M, int16_t>(area, tc, band, cb, mask, shift, [f, limit, bound](int16_t x, uint32_t* neg) {
            *neg = x < 0;
            const float v = static_cast<float>(std::abs(int32_t(x))) * f;
            if (v < limit) return uint64_t(v);
            return v >= limit ? bound : uint64_t(0);
        });
    }
    // |x| M is below 2^31; a shift out of 0..31 is a step far outside the 16-bit range.
    return load_samples<M, int16_t>(area, tc, band, cb, mask, 0, [sh, M16, bound, planes](int16_t x, uint32_t* neg) {
        *neg = x < 0;
        const uint64_t a = static_cast<uint64_t>(std::abs(int32_t(x))) * M16;
        if (sh > 31 || a == 0) return uint64_t(0);
        if (sh >= 0) return std::min(bound, a >> sh);
        const uint32_t ls = static_cast<uint32_t>(-sh);
        return planes_of(a) + ls > planes ? bound : a << ls;
    });
}

// ---- records ----

void set_usable(PassRecord* r) {
    r->usable = r->bytes != 0 && r->distortion_decrease > 0;
    r->slope = r->usable ? r->distortion_decrease / r->bytes : 0.0;
}

// A negative count goes back into the record before, with the distortion decrease it had.
void fold_back(PassRecord* rec, uint32_t k) {
    while (k > 1 && rec[k].bytes < 0) {
        rec[k - 1].distortion_decrease += rec[k].distortion_decrease;
        rec[k - 1].bytes += rec[k].bytes;
        rec[k].bytes = 0;
        rec[k].distortion_decrease = 0;
        set_usable(&rec[k]);
        --k;
    }
    if (rec[k].bytes < 0) rec[k].bytes = 0;
    set_usable(&rec[k]);
}

// The slope of the nearest usable record stays with the complete codeword.
void keep_last_usable(PassRecord* rec, uint32_t last) {
    if (rec[last].usable) return;
    for (uint32_t j = last; j-- > 0;) {
        if (!rec[j].usable) continue;
        rec[last].usable = 1;
        rec[last].slope = rec[j].slope;
        rec[j].usable = 0;
        return;
    }
}

// ---- working storage ----

// Blocks of one call: from the thread's scratch or the call's own; a suspended code-block keeps
// copies in its record.
struct CallStorage {
    CodecContext* ctx;
    void* area = nullptr;
    PassSnapshot* snapshots = nullptr;
    bool area_local = false, snapshots_local = false;

    ~CallStorage() {
        if (area_local) TryFreeInternal(ctx, area);
        if (snapshots_local) TryFreeInternal(ctx, snapshots);
    }
};

void* take_area(CodecContext* ctx, CodeBlockEncodeScratch* scratch, size_t bytes, CallStorage* cs) {
    if (scratch) {
        if (scratch->area_bytes < bytes) {
            tracked_release(ctx, scratch->area);
            scratch->area_bytes = 0;
            scratch->area = SafeMallocInternal(ctx, bytes);
            scratch->area_bytes = bytes;
        }
        cs->area = scratch->area;
    } else {
        cs->area = SafeMallocInternal(ctx, bytes);
        cs->area_local = true;
    }
    std::memset(cs->area, 0, bytes);
    return cs->area;
}

PassSnapshot* take_snapshots(CodecContext* ctx, CodeBlockEncodeScratch* scratch, size_t count, CallStorage* cs) {
    if (scratch) {
        if (scratch->snapshot_count < count) {
            tracked_release(ctx, scratch->snapshots);
            scratch->snapshot_count = 0;
            scratch->snapshots = tracked_new_array<PassSnapshot>(ctx, count, false);
            scratch->snapshot_count = count;
        }
        cs->snapshots = scratch->snapshots;
    } else {
        cs->snapshots = tracked_new_array<PassSnapshot>(ctx, count, false);
        cs->snapshots_local = true;
    }
    std::memset(cs->snapshots, 0, count * sizeof(PassSnapshot));
    return cs->snapshots;
}

// Frees the code-block's own working storage.
void release_kept_storage(CodecContext* ctx, CodeBlock* cb) {
    tracked_release(ctx, cb->work[0]);
    cb->work[1] = cb->work[2] = nullptr;
    tracked_release(ctx, cb->snapshots);
}

// Makes the code-block hold its working storage for a later call.
void keep_storage(CodecContext* ctx, CodeBlock* cb, CallStorage* cs, size_t area_bytes, size_t snapshot_count,
                  uint32_t planes) {
    if (cs->area != cb->work[0]) {
        void* a = SafeMallocInternal(ctx, area_bytes);
        std::memcpy(a, cs->area, area_bytes);
        tracked_release(ctx, cb->work[0]);
        cb->work[0] = a;
    }
    if (cs->snapshots != cb->snapshots) {
        PassSnapshot* s = tracked_new_array<PassSnapshot>(ctx, snapshot_count, false);
        std::memcpy(s, cs->snapshots, snapshot_count * sizeof(PassSnapshot));
        tracked_release(ctx, cb->snapshots);
        cb->snapshots = s;
    }
    const CodeBlockEncodeArea view = codeblock_encode_area(cb->work[0], cb->height, cb->width, planes);
    cb->work[1] = view.states;
    cb->work[2] = view.magnitudes;
}

// Appends the call's bytes to the code-block's data.
void append_bytes(CodecContext* ctx, CodeBlock* cb, uint8_t* bytes, int32_t n, bool first) {
    TrackedPtr<uint8_t> own(ctx, bytes);
    if (first) {
        cb->data = own.release();
        cb->byte_count = n > 0 ? uint32_t(n) : 0;
        return;
    }
    if (n <= 0) return;
    const size_t total = checked_add(ctx, cb->byte_count, size_t(n));
    if (total > 0x7FFFFFFFu) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    uint8_t* d = static_cast<uint8_t*>(cb->data ? SafeReallocInternal(ctx, cb->data, total)
                                                : SafeMallocInternal(ctx, total));
    std::memcpy(d + cb->byte_count, bytes, size_t(n));
    cb->data = d;
    cb->byte_count = uint32_t(total);
}

// Lengths of the passes coded so far: truncation lengths for the passes whose lengths are now
// final, no truncation point ending on 0xFF.
// The snapshots keep the coder's own byte counts (see mq_truncation_length); the cumulative
// lengths, the bytes before the pending byte after each pass, are worked out here.
void fix_pass_lengths(CodecContext* ctx, CodeBlock* cb, const PassSnapshot* snaps) {
    PassRecord* rec = cb->passes;
    const uint32_t e0 = cb->pass_index[0], e4 = cb->pass_index[1], e8 = cb->pass_index[2];
    int32_t cumulative[3 * kMaxCodedBitPlanes];
    cumulative[0] = static_cast<int32_t>(cb->carry);
    int64_t total = cb->carry;
    for (uint32_t j = 1; j <= e0; ++j) {
        total += rec[j].bytes;
        if (total < 0 || total > int64_t(cb->byte_count)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        cumulative[j] = static_cast<int32_t>(total);
    }
    const int32_t N = static_cast<int32_t>(total);
    int32_t t_prev = cumulative[e8];
    for (uint32_t j = e8 + 1; j <= e4; ++j) {
        if (rec[j].terminated) {
            t_prev = cumulative[j];
            continue;
        }
        const int32_t t = mq_truncation_length(&snaps[j - 1], cumulative[j], cb->data, N);
        const int32_t fresh = t - t_prev;
        if (j < e0) {
            rec[j + 1].bytes += rec[j].bytes - fresh;
            set_usable(&rec[j + 1]);
        }
        rec[j].bytes = fresh;
        fold_back(rec, j);
        t_prev = t;
    }
    int64_t run = 0;
    for (uint32_t j = 1; j <= e8; ++j) run += rec[j].bytes;
    uint32_t carry = cb->carry;
    for (uint32_t j = e8 + 1; j <= e4; ++j) {
        int32_t n = rec[j].bytes;
        if (carry && n > 0) {
            ++n;
            carry = 0;
        }
        run += n;
        if (run > 0 && run <= int64_t(cb->byte_count) && cb->data[run - 1] == 0xFF && !rec[j].terminated) {
            --n;
            --run;
            carry = 1;
        }
        rec[j].bytes = n;
        if (n <= 0) {
            rec[j].usable = 0;
        } else {
            rec[j].slope = rec[j].distortion_decrease / n;
        }
    }
    cb->carry = carry;
}

bool layer_by_layer(const CodingParams* cp) {
    return cp->progression == OV_J2K_PROGRESSION_LRCP && cp->tilepart_depth != 0;
}

// Reversible samples that every layer takes whole come back exact: nothing reads their
// passes' distortions (every pass is taken, the estimates are 0), so they are not measured.
bool distortions_unused(const CodingParams* cp, const TileComponent* tc) {
    if (tc->wavelet != OV_J2K_WAVELET_5_3 || cp->psnr_mode || !cp->layer_rate_targets) return false;
    for (uint32_t l = 0; l < cp->layer_count; ++l)
        if (cp->layer_rate_targets[l] != float(OV_J2K_TARGET_LOSSLESS)) return false;
    return true;
}

double codeblock_distortion(CodecContext* ctx, const CodingParams* cp, const TileComponent* tc, const Subband* band,
                            CodeBlock* cb) {
    return distortions_unused(cp, tc) ? 0.0 : calibrate_codeblock_distortion(ctx, cp, tc, band, cb);
}

}  // namespace

size_t codeblock_encode_area_bytes(CodecContext* ctx, uint32_t h, uint32_t w, uint32_t planes) {
    const size_t states = codeblock_state_bytes(ctx, h, w);
    size_t mags = codeblock_sample_bytes(ctx, h, w);
    if (planes <= 31) mags /= 2;
    return checked_add(ctx, states, mags);
}

CodeBlockEncodeArea codeblock_encode_area(void* block, uint32_t h, uint32_t w, uint32_t planes) {
    CodeBlockEncodeArea a;
    a.height = h;
    a.width = w;
    a.wide = planes > 31;
    StripeColumnState* states = static_cast<StripeColumnState*>(block);
    a.states = states + (size_t(w) + 2) + 1;
    a.magnitudes = states + ((size_t(h) + 3) / 4 + 2) * (size_t(w) + 2);
    return a;
}

void codeblock_encode_scratch_release(CodecContext* ctx, CodeBlockEncodeScratch* s) noexcept {
    TryFreeInternal(ctx, s->area);
    TryFreeInternal(ctx, s->snapshots);
    s->area = nullptr;
    s->snapshots = nullptr;
    s->area_bytes = s->snapshot_count = 0;
}

int32_t significance_propagation_encode_32bit(const CodeBlockEncodeArea* area, int p, const uint8_t* zc_table,
                                              MQEncoder* mq, const TileComponent* tc) {
    return code_pass(PassKind::kSignificance, area, p, zc_table, mq, tc);
}

int32_t magnitude_refinement_encode_32bit(const CodeBlockEncodeArea* area, int p, MQEncoder* mq,
                                          const TileComponent* tc) {
    return code_pass(PassKind::kRefinement, area, p, nullptr, mq, tc);
}

int32_t cleanup_encode_32bit(const CodeBlockEncodeArea* area, int p, const uint8_t* zc_table, MQEncoder* mq,
                             const TileComponent* tc) {
    return code_pass(PassKind::kCleanup, area, p, zc_table, mq, tc);
}

void* encode_one_codeblock(void* arg) {
    CodeBlockEncodeJob* job = static_cast<CodeBlockEncodeJob*>(arg);
    CodecContext* ctx = job->context;
    const CodingParams* cp = job->params;
    const TileComponent* tc = job->component;
    const Subband* band = job->band;
    CodeBlock* cb = job->codeblock;
    job->distortion = 0.0;
    if (cb->done) return nullptr;
    if (tc->bypass) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);

    const uint32_t h = cb->height, w = cb->width;
    const bool first = cb->passes == nullptr;
    CallStorage cs{ctx};
    PassRecord* rec = nullptr;
    uint32_t nbp, P;
    uint8_t buffer[kMqWorkingBufferBytes];
    MQEncoder mq;
    struct HeapGuard {
        MQEncoder* m;
        ~HeapGuard() { mq_encoder_release(m); }
    } heap_guard{&mq};
    mq.heap = nullptr;

    if (first) {
        const uint32_t s = tc->roi_shift;
        if (uint64_t(cb->Mb) + s > kMaxCodedBitPlanes) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
        const uint32_t mb = cb->Mb + s;
        uint64_t all = 0;
        if (h && w) {
            const size_t bytes = codeblock_encode_area_bytes(ctx, h, w, mb);
            const CodeBlockEncodeArea area = codeblock_encode_area(take_area(ctx, job->scratch, bytes, &cs), h, w, mb);
            all = area.wide ? load_codeblock<uint64_t>(ctx, area, cp, tc, band, cb, cb->Mb, s).all
                            : load_codeblock<uint32_t>(ctx, area, cp, tc, band, cb, cb->Mb, s).all;
        }
        cb->Mb = mb;
        nbp = planes_of(all);
        cb->zero_bitplanes = static_cast<int32_t>(mb - nbp);
        cb->passes_coded = 0;
        cb->pass_index[0] = cb->pass_index[1] = cb->pass_index[2] = 0;
        cb->carry = 0;
        if (nbp == 0) {
            cb->pass_count = 0;
            cb->done = 1;
            job->distortion = codeblock_distortion(ctx, cp, tc, band, cb);
            return nullptr;
        }
        P = 3 * nbp - 2;
        rec = tracked_new_array<PassRecord>(ctx, P + 1);
        rec[0].usable = 1;
        cb->passes = rec;
        cb->pass_count = static_cast<int32_t>(P + 1);
        if (cp->layer_count) cb->layers = tracked_new_array<LayerContribution>(ctx, cp->layer_count);
        take_snapshots(ctx, job->scratch, P + 1, &cs);
        mq_encoder_init(&mq, ctx, buffer);
        cb->weight = band_distortion_scale(tc, band) * std::ldexp(1.0, 2 * int(nbp) - 15);
    } else {
        nbp = cb->Mb - static_cast<uint32_t>(cb->zero_bitplanes);
        P = 3 * nbp - 2;
        rec = cb->passes;
        if (!cb->work[0] || !cb->snapshots || !cb->resume.valid) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        cs.area = cb->work[0];
        cs.snapshots = cb->snapshots;
        const uint32_t e0 = cb->pass_index[0];
        cb->passes_coded = e0;
        cb->pass_index[2] = cb->pass_index[1];
        cb->pass_count = static_cast<int32_t>(P + 1);
        // After a termination the pending byte is already among the kept bytes.
        mq_encoder_restore(&mq, ctx, buffer, &cb->resume, rec[e0].terminated != 0);
        // The earlier calls' hull reduction is undone; the rate control sees the raw points.
        for (uint32_t j = 0; j < e0; ++j) {
            rec[j].usable = rec[j].bytes > 0 && rec[j].distortion_decrease > 0;
            rec[j].slope = rec[j].usable ? rec[j].distortion_decrease / rec[j].bytes : 0.0;
        }
        uint32_t below = 0;
        for (uint32_t j = 1; j <= e0; ++j)
            if (rec[j].usable && rec[j].slope < job->threshold && j < P) ++below;
        const uint32_t early = cp->predictor_offset;
        if ((early && below >= early) || e0 == P) return nullptr;  // storage stays for a later call
    }

    const CodeBlockEncodeArea area = codeblock_encode_area(cs.area, h, w, cb->Mb);
    PassSnapshot* snaps = cs.snapshots;
    const uint32_t early = cp->predictor_offset;  // 0: no early stop
    const bool may_suspend = layer_by_layer(cp) && job->layer < int32_t(cp->layer_count) - 1;
    bool suspended = false, stopped = false;
    uint32_t below = 0;
    int32_t l_prev = 0;
    uint32_t k = cb->pass_index[0] + 1;
    for (; k <= P; ++k) {
        if (tc->reset) mq_encoder_reset_contexts(&mq);
        const uint32_t type = (k - 1) % 3;
        const int p = static_cast<int>((3 * nbp - k + 1) / 3) - 1;
        int32_t q;
        if (k == 1) align_magnitudes(area, 31 - nbp);
        if (type == 1) {
            align_magnitudes(area, 1);
            cb->weight *= 0.25;
            q = significance_propagation_encode_32bit(&area, p, job->zc_table, &mq, tc);
        } else if (type == 2) {
            q = magnitude_refinement_encode_32bit(&area, p, &mq, tc);
        } else {
            q = cleanup_encode_32bit(&area, p, job->zc_table, &mq, tc);
        }
        const double dd = double(q) * cb->weight;

        PassRecord& r = rec[k];
        int32_t L;
        if (tc->termall || k == P) {
            if (tc->predictable_termination) {
                mq_encoder_predictable_termination(&mq);
            } else {
                mq_encoder_flush(&mq);
            }
            r.terminated = 1;
            cb->pass_index[0] = cb->pass_index[1] = k;
            if (k == P) {
                if (mq.B != 0xFF) mq_encoder_store_pending(&mq);
                L = getCompressedBufferLength(&mq);
                cb->done = 1;  // a code-block stopped between terminated passes is not finished
            } else {
                L = getCompressedBufferLength(&mq) + 1;
                mq_encoder_restart(&mq);
            }
        } else {
            mq_encoder_snapshot(&mq, &snaps[k - 1]);
            L = getCompressedBufferLength(&mq);
            r.terminated = 0;
        }
        r.bytes = L - l_prev;
        r.distortion_decrease = dd;
        l_prev = L;
        fold_back(rec, k);

        if (r.usable && r.slope < job->threshold && k < P && early && ++below >= early) {
            if (may_suspend) {
                // Lengths are final only a few bytes behind the codeword's end.
                uint32_t e4 = cb->pass_index[2];
                int64_t tail = 0;
                for (uint32_t j = k; j-- > cb->pass_index[2];) {
                    tail += rec[j + 1].bytes;
                    if (tail > 3) {
                        e4 = j;
                        break;
                    }
                }
                cb->pass_index[0] = k;
                cb->pass_index[1] = e4;
                mq_encoder_snapshot(&mq, &cb->resume);
                suspended = true;
            } else {
                // A pass already terminated ends its segment as it is.
                if (!r.terminated) {
                    if (tc->predictable_termination) {
                        mq_encoder_predictable_termination(&mq);
                    } else {
                        mq_encoder_flush(&mq);
                    }
                    if (mq.B != 0xFF) mq_encoder_store_pending(&mq);
                } else {
                    mq_encoder_store_pending(&mq);
                }
                r.bytes += getCompressedBufferLength(&mq) - L;
                fold_back(rec, k);
                cb->pass_index[0] = cb->pass_index[1] = k;
                cb->pass_count = static_cast<int32_t>(k + 1);
                stopped = true;
            }
            break;
        }
        mq_encoder_spill(&mq);
    }

    const uint32_t e0 = cb->pass_index[0];
    // The pending byte of a segment ended before the suspension belongs to the kept bytes.
    if (suspended && rec[e0].terminated) mq_encoder_store_pending(&mq);
    const int32_t L = getCompressedBufferLength(&mq);
    append_bytes(ctx, cb, mq_encoder_take_bytes(&mq), L, first);
    fix_pass_lengths(ctx, cb, snaps);
    // The base distortion counts each code-block once, from its coefficients.
    const double initial = codeblock_distortion(ctx, cp, tc, band, cb);
    if (first) job->distortion = initial;
    smooth_cb_slope(cb);
    if (!suspended && !stopped) keep_last_usable(rec, P);

    if (suspended) {
        keep_storage(ctx, cb, &cs, codeblock_encode_area_bytes(ctx, h, w, cb->Mb), P + 1, cb->Mb);
    } else {
        release_kept_storage(ctx, cb);
    }
    return nullptr;
}
