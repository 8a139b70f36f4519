#include "cbmcoder_dec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace {


// A row is finished for the significance pass when significant or, for rows 1..3, when its own
// sign bit stands alone (the mark of an absent row).
constexpr uint32_t kSpDone[4] = {0x10, 0x1000080, 0x2000400, 0x40002000};
// Cleanup: row r needs no decision when absent, significant before the plane or SP-coded.
constexpr uint32_t kCuSkip[4] = {0x1000010, 0x2000082, 0x4000404, 0x8002008};

template <int R, bool VC, class Mq>
OVJ2K_INLINE void decode_sign(Mq& mq, uint32_t& nb, StripeColumnState* st, ptrdiff_t stride) {
    const uint32_t e = SIGN_CONTEXT_TABLE[sc_index<R, VC>(nb)];
    // Signs are close to coin tosses and feed only table indices: no branch on them at all.
    const uint32_t s = mq.decode_balanced(e & 0xF) ^ (e >> 4);
    spread<R>(nb, st, stride, s);
}

// Stripe flags that only let later passes skip work: set from the AND of the final pass_flags
// of every column of a stripe.
OVJ2K_INLINE void set_stripe_flags(StripeColumnState* first, uint32_t and_flags, bool refine_pass) {
    uint32_t add = 0;
    if ((and_flags & kSnapshotMask) == kSnapshotMask) add |= kStripeAllSignificant;
    // Rows 0..2 significant before the plane: row 3 has a significant neighbour, so every
    // significance pass codes it until it is significant, and no cleanup has anything to do.
    if ((and_flags & 0x490) == 0x490) add |= kStripeCleanupDone;
    if (refine_pass && (and_flags & kRefinedMask) == kRefinedMask) add |= kStripeAllRefined;
    first->pass_flags |= add;
}

// Raw (bypass) bit reader over the MQDecoder fields: read pointer, bytes available, bit counter.
struct RawReader {
    const uint8_t* p;
    uint32_t len;
    uint32_t n;

    OVJ2K_INLINE RawReader(const MQDecoder* mq, uint32_t bit_counter)
        : p(mq->start), len(mq->length > 0 ? static_cast<uint32_t>(mq->length) : 0), n(bit_counter) {}

    OVJ2K_INLINE uint32_t bit() {
        const uint32_t i = n >> 3;
        if (i >= len) return 1;
        const uint32_t byte = p[i];
        const uint32_t b = (byte >> (7 - (n & 7))) & 1;
        ++n;
        // The bit after a 0xFF byte is a stuffed 0 when the next byte is below 0x80.
        if ((n & 7) == 0 && byte == 0xFF && i + 1 < len && p[i + 1] < 0x80) ++n;
        return b;
    }

    OVJ2K_INLINE void store(MQDecoder* mq) const {
        const uint32_t consumed = n >> 3;
        mq->start += consumed;
        mq->length -= static_cast<int32_t>(consumed);
        mq->CT = n & 7;
    }
};

// The MQ decoder beside the band's zero-coding table: a pass reaches the table, the contexts and
// the byte-in state from one base register.
struct PassContext {
    MQDecoder mq;
    uint8_t zc[512];
};

// Runs f on a PassContext made from `mq` and `zc` (the public pass entry points), then hands
// the decoder state back.
template <class F>
auto with_pass_context(MQDecoder* mq, const uint8_t* zc, F f) {
    PassContext pc;
    pc.mq = *mq;
    std::memcpy(pc.zc, zc, sizeof(pc.zc));
    const auto r = f(&pc);
    *mq = pc.mq;
    return r;
}

struct PassGeometry {
    uint32_t h, w;
    ptrdiff_t stride;
    uint32_t stripes;
    explicit PassGeometry(const CodeBlock* cb)
        : h(cb->height), w(cb->width), stride(ptrdiff_t(cb->width) + 2), stripes((cb->height + 3) >> 2) {}
};

// ---- significance propagation ----

template <int R, bool VC, class T, class Mq>
OVJ2K_INLINE void sp_row(Mq& mq, uint32_t& nb, uint32_t& f, StripeColumnState* st, ptrdiff_t stride,
                         T* v, T val, const uint8_t* zc) {
    if (((nb & kSpDone[R]) != 0) | ((nb & neighbour_mask<R, VC>()) == 0)) return;
    f |= 1u << (kSpCodedBase + R);
    if (mq.decode_balanced(zc[zc_index<R, VC>(nb)])) {
        v[R] = val;
        decode_sign<R, VC>(mq, nb, st, stride);
    }
}

template <bool VC, class T>
OVJ2K_INLINE void sp_mq_body(const PassGeometry& g, int p, T* samples, StripeColumnState* states, PassContext* pc) {
    MQDecoder* mqd = &pc->mq;
    const uint8_t* zc = pc->zc;
    MqPlainRegisters mq(mqd);
    const T val = T(T(3) << p);
    const uint32_t w = g.w;
    for (uint32_t s = 0; s < g.stripes; ++s) {
        StripeColumnState* col = states + ptrdiff_t(s) * g.stride;
        T* smp = samples + size_t(s) * 4 * w;
        if (col->pass_flags & kStripeAllSignificant) continue;
        uint32_t and_flags = ~0u;
        for (uint32_t c = 0; c < w; ++c) {
            StripeColumnState* st = col + c;
            uint32_t nb = st->neighbourhood;
            if (nb == 0) {
                and_flags = 0;
                continue;
            }
            uint32_t f = (nb & kSnapshotMask) | st->pass_flags;
            if ((f & kSnapshotMask) != kSnapshotMask) {
                T* v = smp + 4 * size_t(c);
                sp_row<0, VC>(mq, nb, f, st, g.stride, v, val, zc);
                sp_row<1, VC>(mq, nb, f, st, g.stride, v, val, zc);
                sp_row<2, VC>(mq, nb, f, st, g.stride, v, val, zc);
                sp_row<3, VC>(mq, nb, f, st, g.stride, v, val, zc);
                st->neighbourhood = nb;
            }
            st->pass_flags = f;
            and_flags &= f;
        }
        set_stripe_flags(col, and_flags, false);
    }
    mq.store(mqd);
}

template <int R, bool VC, class T>
OVJ2K_INLINE void sp_raw_row(RawReader& rr, uint32_t& nb, uint32_t& f, StripeColumnState* st, ptrdiff_t stride,
                             T* v, T val) {
    if (((nb & kSpDone[R]) != 0) | ((nb & neighbour_mask<R, VC>()) == 0)) return;
    f |= 1u << (kSpCodedBase + R);
    if (rr.bit()) {
        v[R] = val;
        spread<R>(nb, st, stride, rr.bit());
    }
}

template <bool VC, class T>
void sp_raw(const PassGeometry& g, int p, T* samples, StripeColumnState* states, MQDecoder* mqd) {
    RawReader rr(mqd, 0);
    const T val = T(T(3) << p);
    const uint32_t w = g.w;
    constexpr uint32_t kAnySignificant = VC ? 0x7FFF : 0x3FFFF;
    for (uint32_t s = 0; s < g.stripes; ++s) {
        StripeColumnState* col = states + ptrdiff_t(s) * g.stride;
        T* smp = samples + size_t(s) * 4 * w;
        if (col->pass_flags & kStripeAllSignificant) continue;
        uint32_t and_flags = ~0u;
        for (uint32_t c = 0; c < w; ++c) {
            StripeColumnState* st = col + c;
            uint32_t nb = st->neighbourhood;
            if (!(nb & kAnySignificant)) {
                and_flags = 0;
                continue;
            }
            uint32_t f = (nb & kSnapshotMask) | st->pass_flags;
            if ((f & kSnapshotMask) != kSnapshotMask) {
                T* v = smp + 4 * size_t(c);
                sp_raw_row<0, VC>(rr, nb, f, st, g.stride, v, val);
                sp_raw_row<1, VC>(rr, nb, f, st, g.stride, v, val);
                sp_raw_row<2, VC>(rr, nb, f, st, g.stride, v, val);
                sp_raw_row<3, VC>(rr, nb, f, st, g.stride, v, val);
                st->neighbourhood = nb;
            }
            st->pass_flags = f;
            and_flags &= f;
        }
        set_stripe_flags(col, and_flags, false);
    }
    rr.store(mqd);
}

// ---- magnitude refinement ----

template <int R, bool VC, class T>
OVJ2K_INLINE void mr_row(MqPlainRegisters& mq, uint32_t nb, uint32_t& f, T* v, const T* flip) {
    if (!(f & kOwnSig[R])) return;
    // Context 16 once refined, else 15 or 14 by the neighbours: chosen without branches, as the
    // first refinements of a plane are scattered.
    const uint32_t refined = (f >> (16 + R)) & 1;
    const uint32_t near = static_cast<uint32_t>((nb & neighbour_mask<R, VC>()) != 0);
    const uint32_t k = 14 + ((refined << 1) | (near & (refined ^ 1)));
    f |= 1u << (16 + R);
    v[R] ^= flip[mq.decode_balanced(k)];
}

template <bool VC, class T>
OVJ2K_INLINE void mr_mq_body(const PassGeometry& g, int p, T* samples, StripeColumnState* states, MQDecoder* mqd) {
    MqPlainRegisters mq(mqd);
    // A refinement bit b turns v into v ^ 2^p (b = 1) or v ^ 3*2^p (b = 0).
    const T flip[2] = {T(T(3) << p), T(T(1) << p)};
    const uint32_t w = g.w;
    for (uint32_t s = 0; s < g.stripes; ++s) {
        StripeColumnState* col = states + ptrdiff_t(s) * g.stride;
        T* smp = samples + size_t(s) * 4 * w;
        if (col->pass_flags & kStripeAllRefined) {
            for (uint32_t c = 0; c < w; ++c) {
                T* v = smp + 4 * size_t(c);
                v[0] ^= flip[mq.decode_balanced(16)];
                v[1] ^= flip[mq.decode_balanced(16)];
                v[2] ^= flip[mq.decode_balanced(16)];
                v[3] ^= flip[mq.decode_balanced(16)];
            }
            continue;
        }
        uint32_t and_flags = ~0u;
        for (uint32_t c = 0; c < w; ++c) {
            StripeColumnState* st = col + c;
            uint32_t f = st->pass_flags;
            if (!(f & kSnapshotMask)) {
                and_flags = 0;
                continue;
            }
            T* v = smp + 4 * size_t(c);
            if ((f & kRefinedMask) == kRefinedMask) {
                v[0] ^= flip[mq.decode_balanced(16)];
                v[1] ^= flip[mq.decode_balanced(16)];
                v[2] ^= flip[mq.decode_balanced(16)];
                v[3] ^= flip[mq.decode_balanced(16)];
            } else {
                const uint32_t nb = st->neighbourhood;
                mr_row<0, VC>(mq, nb, f, v, flip);
                mr_row<1, VC>(mq, nb, f, v, flip);
                mr_row<2, VC>(mq, nb, f, v, flip);
                mr_row<3, VC>(mq, nb, f, v, flip);
                st->pass_flags = f;
            }
            and_flags &= f;
        }
        set_stripe_flags(col, and_flags, true);
    }
    mq.store(mqd);
}

template <class T>
void mr_raw(const PassGeometry& g, int p, T* samples, StripeColumnState* states, MQDecoder* mqd,
            bool own_segment) {
    RawReader rr(mqd, own_segment ? 0 : mqd->CT);
    const T flip[2] = {T(T(3) << p), T(T(1) << p)};
    const uint32_t w = g.w;
    for (uint32_t s = 0; s < g.stripes; ++s) {
        StripeColumnState* col = states + ptrdiff_t(s) * g.stride;
        T* smp = samples + size_t(s) * 4 * w;
        if (col->pass_flags & kStripeAllRefined) {
            for (uint32_t c = 0; c < w; ++c) {
                T* v = smp + 4 * size_t(c);
                v[0] ^= flip[rr.bit()];
                v[1] ^= flip[rr.bit()];
                v[2] ^= flip[rr.bit()];
                v[3] ^= flip[rr.bit()];
            }
            continue;
        }
        uint32_t and_flags = ~0u;
        for (uint32_t c = 0; c < w; ++c) {
            StripeColumnState* st = col + c;
            uint32_t f = st->pass_flags;
            if (!(f & kSnapshotMask)) {
                and_flags = 0;
                continue;
            }
            T* v = smp + 4 * size_t(c);
            for (int r = 0; r < 4; ++r) {
                if (f & kOwnSig[r]) {
                    v[r] ^= flip[rr.bit()];
                    f |= 1u << (16 + r);
                }
            }
            st->pass_flags = f;
            and_flags &= f;
        }
        set_stripe_flags(col, and_flags, true);
    }
    rr.store(mqd);
}

// ---- cleanup ----

template <int R, bool VC, class T, class Mq>
OVJ2K_INLINE void cu_row(Mq& mq, uint32_t& nb, StripeColumnState* st, ptrdiff_t stride, T* v,
                         T val, const uint8_t* zc) {
    if (mq.decode_balanced(zc[zc_index<R, VC>(nb)])) {
        v[R] = val;
        decode_sign<R, VC>(mq, nb, st, stride);
    }
}

template <int R, bool VC, class T, class Mq>
OVJ2K_INLINE void cu_start(Mq& mq, uint32_t& nb, StripeColumnState* st, ptrdiff_t stride, T* v,
                           T val) {
    v[R] = val;
    decode_sign<R, VC>(mq, nb, st, stride);
}

// First: the block's first pass, which also clears the sample array (every column is visited,
// nothing being significant yet), so no separate clearing pass is needed.
template <bool VC, bool First, class T>
OVJ2K_INLINE int cu_mq_body(const PassGeometry& g, int p, T* samples, StripeColumnState* states, PassContext* pc,
                            bool segmentation_symbols) {
    MQDecoder* mqd = &pc->mq;
    const uint8_t* zc = pc->zc;
    MqPlainRegisters mq(mqd);
    const T val = T(T(3) << p);
    const uint32_t w = g.w;
    const ptrdiff_t stride = g.stride;
    for (uint32_t s = 0; s < g.stripes; ++s) {
        StripeColumnState* col = states + ptrdiff_t(s) * stride;
        T* smp = samples + size_t(s) * 4 * w;
        if (col->pass_flags & (kStripeAllSignificant | kStripeCleanupDone)) continue;
        uint32_t and_flags = ~0u;
        for (uint32_t c = 0; c < w; ++c) {
            StripeColumnState* st = col + c;
            const uint32_t f = st->pass_flags;
            if ((f & 0x1000010) && (f & 0x2000080) && (f & 0x4000400) && (f & 0x8002000)) {
                and_flags &= f;
                continue;
            }
            uint32_t nb = st->neighbourhood;
            T* v = smp + 4 * size_t(c);
            if constexpr (First) v[0] = v[1] = v[2] = v[3] = 0;
            if (f & 0xF00249E) {
                if (!(f & kCuSkip[0])) cu_row<0, VC>(mq, nb, st, stride, v, val, zc);
                if (!(f & kCuSkip[1])) cu_row<1, VC>(mq, nb, st, stride, v, val, zc);
                if (!(f & kCuSkip[2])) cu_row<2, VC>(mq, nb, st, stride, v, val, zc);
                if (!(f & kCuSkip[3])) cu_row<3, VC>(mq, nb, st, stride, v, val, zc);
            } else if (VC ? !(nb & 0x43007FFF) : nb == 0) {
                if (!mq.decode(kCtxRunLength)) {
                    and_flags = 0;
                    continue;
                }
                uint32_t r = mq.decode_uniform() << 1;
                r |= mq.decode_uniform();
                switch (r) {
                    case 0:
                        cu_start<0, VC>(mq, nb, st, stride, v, val);
                        cu_row<1, VC>(mq, nb, st, stride, v, val, zc);
                        cu_row<2, VC>(mq, nb, st, stride, v, val, zc);
                        cu_row<3, VC>(mq, nb, st, stride, v, val, zc);
                        break;
                    case 1:
                        cu_start<1, VC>(mq, nb, st, stride, v, val);
                        cu_row<2, VC>(mq, nb, st, stride, v, val, zc);
                        cu_row<3, VC>(mq, nb, st, stride, v, val, zc);
                        break;
                    case 2:
                        cu_start<2, VC>(mq, nb, st, stride, v, val);
                        cu_row<3, VC>(mq, nb, st, stride, v, val, zc);
                        break;
                    default:
                        cu_start<3, VC>(mq, nb, st, stride, v, val);
                        break;
                }
            } else {
                cu_row<0, VC>(mq, nb, st, stride, v, val, zc);
                cu_row<1, VC>(mq, nb, st, stride, v, val, zc);
                cu_row<2, VC>(mq, nb, st, stride, v, val, zc);
                cu_row<3, VC>(mq, nb, st, stride, v, val, zc);
            }
            st->neighbourhood = nb;
            const uint32_t nf = f | (nb & kSnapshotMask);
            st->pass_flags = nf;
            and_flags &= nf;
        }
        set_stripe_flags(col, and_flags, false);
    }
    int err = 0;
    if (segmentation_symbols) {
        uint32_t sym = mq.decode_uniform();
        sym = (sym << 1) | mq.decode_uniform();
        sym = (sym << 1) | mq.decode_uniform();
        sym = (sym << 1) | mq.decode_uniform();
        if (sym != 0xA) err = 2;
    }
    mq.store(mqd);
    return err;
}

// ---- the MQ-coded passes in two instruction forms ----

// Every decision renormalises by a count of leading zeros and two shifts by it. Processors with
// lzcnt and bmi2 take the passes built for them, where the count costs one short instruction
// instead of a bit scan and a correction on the decision's critical path, and the shifts need
// no count register; the baseline forms serve the others. Both give the same results.
template <bool VC, class T>
void sp_mq(const PassGeometry& g, int p, T* samples, StripeColumnState* states, PassContext* pc) {
    sp_mq_body<VC>(g, p, samples, states, pc);
}
template <bool VC, class T>
void mr_mq(const PassGeometry& g, int p, T* samples, StripeColumnState* states, MQDecoder* mqd) {
    mr_mq_body<VC>(g, p, samples, states, mqd);
}
template <bool VC, bool First, class T>
int cu_mq(const PassGeometry& g, int p, T* samples, StripeColumnState* states, PassContext* pc,
          bool segmentation_symbols) {
    return cu_mq_body<VC, First>(g, p, samples, states, pc, segmentation_symbols);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define OVJ2K_HAVE_LZCNT_FORM 1
template <bool VC, class T>
[[gnu::target("lzcnt,bmi2")]] void sp_mq_lz(const PassGeometry& g, int p, T* samples, StripeColumnState* states,
                                      PassContext* pc) {
    sp_mq_body<VC>(g, p, samples, states, pc);
}
template <bool VC, class T>
[[gnu::target("lzcnt,bmi2")]] void mr_mq_lz(const PassGeometry& g, int p, T* samples, StripeColumnState* states,
                                      MQDecoder* mqd) {
    mr_mq_body<VC>(g, p, samples, states, mqd);
}
template <bool VC, bool First, class T>
[[gnu::target("lzcnt,bmi2")]] int cu_mq_lz(const PassGeometry& g, int p, T* samples, StripeColumnState* states,
                                     PassContext* pc, bool segmentation_symbols) {
    return cu_mq_body<VC, First>(g, p, samples, states, pc, segmentation_symbols);
}

// A property of the processor, read once.
bool processor_has_lzcnt_bmi2() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        const bool lzcnt = __get_cpuid(0x80000001u, &a, &b, &c, &d) && (c & (1u << 5)) != 0;
        const bool bmi2 = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 8)) != 0;
        return lzcnt && bmi2;
    }();
    return has;
}
#else
bool processor_has_lzcnt_bmi2() { return false; }
#endif

// ---- segment assembly ----

// Grows a reusable buffer to at least `need` bytes; the old content is not kept.
uint8_t* reserve(CodecContext* ctx, uint8_t*& buf, size_t& cap, size_t need) {
    if (need > cap) {
        size_t n = std::max<size_t>(need, std::max<size_t>(cap * 2, 4096));
        uint8_t* fresh = static_cast<uint8_t*>(SafeMallocInternal(ctx, n));
        if (buf) SafeFreeInternal(ctx, buf);
        buf = fresh;
        cap = n;
    }
    return buf;
}

// Magnitudes at twice their scale stay below 2^(planes + 1): up to 30 planes fit 32 bits, which
// halves the sample array and keeps a whole 64 x 64 code-block's work area in the L1 cache.
constexpr bool narrow_samples(uint32_t planes) { return planes <= 30; }

// Segments hold at most this many bytes: the MQ length is a signed 32-bit value.
constexpr uint64_t kMaxSegmentBytes = 0x7FFFFF00u;

struct DecodeOutcome {
    int damage = 0;     // 0, 1 (data ran out / record missing) or 2 (segmentation symbol)
    int damage_plane = -1;
    uint64_t bytes_seen = 0;  // T: bytes of the layers taken into account
};

enum class SegmentMode { kSingle, kTermAll, kBypass };

class PassDriver {
public:
    PassDriver(CodecContext* ctx, const CodingParams* cp, const TileComponent* tc, CodeBlock* cb,
               CodeBlockWork* work, const uint8_t* zc, uint32_t planes, bool lzcnt)
        : ctx_(ctx), cp_(cp), tc_(tc), cb_(cb), work_(work), geom_(cb), planes_(planes),
          narrow_(narrow_samples(planes)), lzcnt_(lzcnt) {
        std::memcpy(pc_.zc, zc, sizeof(pc_.zc));
        mode_ = tc->termall ? SegmentMode::kTermAll : tc->bypass ? SegmentMode::kBypass : SegmentMode::kSingle;
        records_ = cb->passes;
        record_count_ = (cb->passes && cb->pass_count > 0) ? static_cast<uint32_t>(cb->pass_count) : 0;
        layer_count_ = codeblock_layer_records(cb, cp->layer_count);
        // Bit-planes that the 16-bit fixed-point path can hold.
        fixed_limit_ = std::numeric_limits<int64_t>::max();
        if (cp->fixed_point && tc->wavelet == OV_J2K_WAVELET_9_7) {
            const uint32_t s = tc->roi_shift;
            fixed_limit_ = s < planes ? 16 + int64_t(s) : 16;
        }
    }

    DecodeOutcome run() {
        DecodeOutcome out;
        MQDecoder& mq = mq_;
        std::memset(&mq, 0, sizeof(mq));
        reset_decoder_context_probabilities(ctx_, &mq);
        if (mode_ == SegmentMode::kSingle) {
            prepare_single();
        } else if (mode_ == SegmentMode::kBypass) {
            prepare_bypass_head();
        }
        const uint64_t max_passes = 3ull * planes_ - 2;
        uint64_t done_passes = 0;  // D
        bool stop = false;
        for (uint32_t l = 0; l < layer_count_ && !stop; ++l) {
            if (abort_requested(ctx_)) ErrorExit(ctx_, OV_J2K_ERR_ABORTED);
            const LayerContribution& lc = cb_->layers[l];
            if (lc.bytes == 0 && lc.passes == 0) continue;
            if (mode_ != SegmentMode::kBypass) offset_ = 0;
            for (uint64_t k = done_passes; k < done_passes + lc.passes && k < max_passes; ++k) {
                const int p = static_cast<int>((3 * uint64_t(planes_) - k) / 3) - 1;
                if (int64_t(planes_) - p > fixed_limit_) {
                    stop = true;
                    break;
                }
                const uint32_t kind = static_cast<uint32_t>(k % 3);  // 0 cleanup, 1 SP, 2 MR
                const bool raw = tc_->bypass && k >= 10 && kind != 0;
                bool mq_pass = !raw;
                if (!prepare_pass_segment(l, k, kind)) {
                    damage(out, 1, p, lc.bytes);
                    return out;
                }
                int err = 0;
                run_pass(kind, raw, p, &err);
                int kind_found = 0;
                if (err == 2) {
                    kind_found = 2;
                } else if (mq_pass && lc.truncated && mq.B == 0xFF && *mq.cursor == 0xFF) {
                    kind_found = 1;  // a cut contribution read to its end
                }
                if (kind_found) {
                    damage(out, kind_found, p, lc.bytes);
                    return out;
                }
                if (tc_->reset == 1) reset_decoder_context_probabilities(ctx_, &mq);
            }
            if (mode_ == SegmentMode::kBypass && record_used_) offset_ -= int64_t(lc.bytes);
            done_passes += lc.passes;
            out.bytes_seen += lc.bytes;
        }
        return out;
    }

private:
    void damage(DecodeOutcome& out, int kind, int p, uint32_t layer_bytes) {
        if (cp_->error_handling == OV_J2K_ERRORS_STRICT) ErrorExit(ctx_, OV_J2K_ERR_SYNTAX);
        out.damage = kind;
        out.damage_plane = p;
        out.bytes_seen += layer_bytes;
    }

    void run_pass(uint32_t kind, bool raw, int p, int* err) {
        if (narrow_) {
            run_pass(reinterpret_cast<uint32_t*>(work_->samples), kind, raw, p, err);
        } else {
            run_pass(work_->samples, kind, raw, p, err);
        }
    }

    template <class T>
    void run_pass(T* smp, uint32_t kind, bool raw, int p, int* err) {
#if defined(OVJ2K_HAVE_LZCNT_FORM)
        if (lzcnt_) {
            run_pass_in<true>(smp, kind, raw, p, err);
            return;
        }
#endif
        run_pass_in<false>(smp, kind, raw, p, err);
    }

    // Lz: the passes built for lzcnt and bmi2.
    template <bool Lz, class T>
    void run_pass_in(T* smp, uint32_t kind, bool raw, int p, int* err) {
        StripeColumnState* st = work_->states + geom_.stride + 1;
        const bool vc = tc_->vertically_causal != 0;
        if (kind == 0) {
            const bool seg = tc_->segmentation_symbols != 0;
            const bool first = first_cleanup_pending_;
            first_cleanup_pending_ = false;
            if (vc) {
                *err = first ? cleanup<Lz, true, true>(smp, st, p, seg) : cleanup<Lz, true, false>(smp, st, p, seg);
            } else {
                *err = first ? cleanup<Lz, false, true>(smp, st, p, seg) : cleanup<Lz, false, false>(smp, st, p, seg);
            }
        } else if (kind == 1) {
            if (raw) {
                vc ? sp_raw<true>(geom_, p, smp, st, &mq_) : sp_raw<false>(geom_, p, smp, st, &mq_);
            } else {
                vc ? significance<Lz, true>(smp, st, p) : significance<Lz, false>(smp, st, p);
            }
        } else {
            if (raw) {
                mr_raw(geom_, p, smp, st, &mq_, tc_->termall != 0);
            } else {
                vc ? refinement<Lz, true>(smp, st, p) : refinement<Lz, false>(smp, st, p);
            }
        }
    }

    template <bool Lz, bool VC, bool First, class T>
    int cleanup(T* smp, StripeColumnState* st, int p, bool seg) {
#if defined(OVJ2K_HAVE_LZCNT_FORM)
        if constexpr (Lz) return cu_mq_lz<VC, First>(geom_, p, smp, st, &pc_, seg);
#endif
        return cu_mq<VC, First>(geom_, p, smp, st, &pc_, seg);
    }
    template <bool Lz, bool VC, class T>
    void significance(T* smp, StripeColumnState* st, int p) {
#if defined(OVJ2K_HAVE_LZCNT_FORM)
        if constexpr (Lz) return sp_mq_lz<VC>(geom_, p, smp, st, &pc_);
#endif
        sp_mq<VC>(geom_, p, smp, st, &pc_);
    }
    template <bool Lz, bool VC, class T>
    void refinement(T* smp, StripeColumnState* st, int p) {
#if defined(OVJ2K_HAVE_LZCNT_FORM)
        if constexpr (Lz) return mr_mq_lz<VC>(geom_, p, smp, st, &mq_);
#endif
        mr_mq<VC>(geom_, p, smp, st, &mq_);
    }

    // Copies `len` bytes (clamped to what the layer holds from `off`) into the segment buffer and
    // binds the MQ decoder to them.
    void bind_mq_segment(const LayerContribution& lc, int64_t off, uint64_t len) {
        const uint64_t have = lc.data && off >= 0 && uint64_t(off) < lc.bytes ? lc.bytes - uint64_t(off) : 0;
        if (len > have) len = have;
        uint8_t* buf = reserve(ctx_, work_->segment, work_->segment_capacity, size_t(len) + 2);
        if (len) std::memcpy(buf, lc.data + off, size_t(len));
        initializeArithDecoder(ctx_, &mq_, buf, static_cast<int32_t>(len));
    }

    void prepare_single() {
        uint64_t total = 0;
        for (uint32_t l = 0; l < layer_count_; ++l) total += cb_->layers[l].bytes;
        if (total > kMaxSegmentBytes) ErrorExit(ctx_, OV_J2K_ERR_UNSUPPORTED_FEATURE);
        uint8_t* buf = reserve(ctx_, work_->segment, work_->segment_capacity, size_t(total) + 2);
        size_t at = 0;
        for (uint32_t l = 0; l < layer_count_; ++l) {
            const LayerContribution& lc = cb_->layers[l];
            if (lc.bytes && lc.data) {
                std::memcpy(buf + at, lc.data, lc.bytes);
                at += lc.bytes;
            }
        }
        initializeArithDecoder(ctx_, &mq_, buf, static_cast<int32_t>(at));
    }

    // Bypass without termination on each pass: the MQ segment of the passes before the first raw
    // pass may spread over several layers; its records are summed until they cover ten passes.
    void prepare_bypass_head() {
        uint64_t passes_with_bytes = 0;
        for (uint32_t l = 0; l < layer_count_; ++l)
            if (cb_->layers[l].bytes) passes_with_bytes += cb_->layers[l].passes;
        const uint64_t target = std::min<uint64_t>(10, passes_with_bytes);
        uint64_t pr = 0, len = 0, layer_passes = 0;
        uint32_t added = 0;
        for (uint32_t j = 1; pr < target && j < record_count_; ++j) {
            pr += records_[j].segment_passes;
            if (records_[j].bytes > 0) len += uint64_t(records_[j].bytes);
            last_record_ = j;
            record_used_ = true;
            while (layer_passes < pr && added < layer_count_) layer_passes += cb_->layers[added++].passes;
            if (layer_passes < pr) break;
        }
        if (!record_used_) {
            initializeArithDecoder(ctx_, &mq_, reserve(ctx_, work_->segment, work_->segment_capacity, 2), 0);
            return;
        }
        if (len > kMaxSegmentBytes) ErrorExit(ctx_, OV_J2K_ERR_UNSUPPORTED_FEATURE);
        uint8_t* buf = reserve(ctx_, work_->segment, work_->segment_capacity, size_t(len) + 2);
        uint64_t at = 0;
        for (uint32_t l = 0; l < added && at < len; ++l) {
            const LayerContribution& lc = cb_->layers[l];
            if (!lc.bytes || !lc.data) continue;
            const uint64_t n = std::min<uint64_t>(lc.bytes, len - at);
            std::memcpy(buf + at, lc.data, size_t(n));
            at += n;
        }
        initializeArithDecoder(ctx_, &mq_, buf, static_cast<int32_t>(at));
        offset_ = int64_t(len);
    }

    // Next record after the last one used that starts a segment; 0 when there is none.
    uint32_t next_record(uint32_t after) const {
        for (uint32_t j = after + 1; j < record_count_; ++j)
            if (records_[j].segment_passes) return j;
        return 0;
    }

    // Readies the segment that pass k reads from; false when a record it needs is missing.
    bool prepare_pass_segment(uint32_t l, uint64_t k, uint32_t kind) {
        const LayerContribution& lc = cb_->layers[l];
        if (mode_ == SegmentMode::kTermAll) {
            if (k + 1 >= record_count_) return false;
            const int32_t len = records_[k + 1].bytes;
            const uint64_t n = len > 0 ? uint64_t(len) : 0;
            bind_mq_segment(lc, offset_, n);
            offset_ += int64_t(n);
            return true;
        }
        if (mode_ != SegmentMode::kBypass) return true;
        // Bypass data always come with segment records; without any the head segment is unknown.
        if (k < 10 || kind == 2) return record_used_;
        const uint32_t j = next_record(last_record_);
        if (!j) return false;
        const uint64_t len = records_[j].bytes > 0 ? uint64_t(records_[j].bytes) : 0;
        last_record_ = j;
        record_used_ = true;
        if (kind == 0) {
            bind_mq_segment(lc, offset_, len);
            offset_ += int64_t(len);
            return true;
        }
        // Raw significance pass: its segment, joined with the continuation in a later layer when
        // the refinement pass of the plane lies there.
        const uint64_t have =
            lc.data && offset_ >= 0 && uint64_t(offset_) < lc.bytes ? lc.bytes - uint64_t(offset_) : 0;
        const uint64_t n = std::min(len, have);
        const uint8_t* src = have ? lc.data + offset_ : nullptr;
        offset_ += int64_t(len);
        if (records_[j].segment_passes != 1) {
            mq_.start = const_cast<uint8_t*>(src);
            mq_.length = static_cast<int32_t>(std::min<uint64_t>(n, kMaxSegmentBytes));
            mq_.CT = 0;
            return true;
        }
        uint64_t n2 = 0;
        const uint8_t* src2 = nullptr;
        uint32_t l2 = l + 1;
        while (l2 < layer_count_ && cb_->layers[l2].passes == 0) ++l2;
        const uint32_t j2 = next_record(j);
        if (l2 < layer_count_ && j2) {
            const LayerContribution& next = cb_->layers[l2];
            const uint64_t len2 = records_[j2].bytes > 0 ? uint64_t(records_[j2].bytes) : 0;
            n2 = next.data ? std::min<uint64_t>(len2, next.bytes) : 0;
            src2 = next.data;
            offset_ += int64_t(len2);
            last_record_ = j2;
        }
        if (n + n2 > kMaxSegmentBytes) ErrorExit(ctx_, OV_J2K_ERR_UNSUPPORTED_FEATURE);
        uint8_t* buf = reserve(ctx_, work_->joined, work_->joined_capacity, size_t(n + n2) + 1);
        if (n) std::memcpy(buf, src, size_t(n));
        if (n2) std::memcpy(buf + n, src2, size_t(n2));
        buf[n + n2] = 0xFF;
        mq_.start = buf;
        mq_.length = static_cast<int32_t>(n + n2);
        mq_.CT = 0;
        return true;
    }

    CodecContext* ctx_;
    const CodingParams* cp_;
    const TileComponent* tc_;
    CodeBlock* cb_;
    CodeBlockWork* work_;
    PassGeometry geom_;
    uint32_t planes_;
    bool narrow_;
    bool lzcnt_;
    SegmentMode mode_;
    const PassRecord* records_;
    uint32_t record_count_;
    uint32_t layer_count_;
    int64_t fixed_limit_;
    int64_t offset_ = 0;       // byte offset into the current layer's data
    uint32_t last_record_ = 0;
    bool record_used_ = false;
    PassContext pc_;
public:
    // Set while the sample array is still uncleared (the first cleanup pass clears it).
    bool first_cleanup_pending_ = true;
private:
    MQDecoder& mq_ = pc_.mq;
};

// ---- output ----

struct OutputGeometry {
    uint64_t row_step, row_offset, col_step, col_offset;
    uint32_t y0, x0;
};

template <class T>
OVJ2K_INLINE T* output_row(TileComponent* tc, const OutputGeometry& og, uint32_t i) {
    T** rows = reinterpret_cast<T**>(tc->samples);
    return rows[og.row_step * (og.y0 + i) + og.row_offset] + og.col_step * og.x0 + og.col_offset;
}

// Columns j0..w-1 of one stripe of N rows through `conv(v, negative)`.
template <int N, class T, class S, class Conv>
OVJ2K_INLINE void write_stripe(T* const* dst, uint64_t cs, uint32_t j0, uint32_t w, const S* src,
                               const StripeColumnState* st, Conv& conv) {
    for (uint32_t j = j0; j < w; ++j) {
        const uint32_t nb = st[j].neighbourhood;
        const S* v = src + 4 * size_t(j);
        for (int r = 0; r < N; ++r) {
            // A sample concealed back to 0 may keep its sign bit; it is written as +0.
            const uint32_t neg = ((nb >> kOwnSignBit[r]) & 1) & static_cast<uint32_t>(v[r] != 0);
            dst[r][j * cs] = conv(uint64_t(v[r]), neg);
        }
    }
}

template <class T, class S, class Conv>
void write_stripe_rows(T* const* dst, uint32_t n, uint64_t cs, uint32_t j0, uint32_t w, const S* src,
                       const StripeColumnState* st, Conv& conv) {
    switch (n) {
        case 4: write_stripe<4>(dst, cs, j0, w, src, st, conv); break;
        case 3: write_stripe<3>(dst, cs, j0, w, src, st, conv); break;
        case 2: write_stripe<2>(dst, cs, j0, w, src, st, conv); break;
        default: write_stripe<1>(dst, cs, j0, w, src, st, conv); break;
    }
}

// Writes every sample of the code-block's area through `conv(v, negative)`, a stripe at a time:
// one state word serves the four rows of a column.
template <class T, class S, class Conv>
void write_samples(TileComponent* tc, const OutputGeometry& og, uint32_t h, uint32_t w, const S* samples,
                   const StripeColumnState* states, Conv conv) {
    const ptrdiff_t stride = ptrdiff_t(w) + 2;
    for (uint32_t i0 = 0; i0 < h; i0 += 4) {
        const uint32_t n = std::min<uint32_t>(4, h - i0);
        T* dst[4] = {};
        for (uint32_t r = 0; r < n; ++r) dst[r] = output_row<T>(tc, og, i0 + r);
        write_stripe_rows(dst, n, og.col_step, 0, w, samples + size_t(i0) * w, states + ptrdiff_t(i0 >> 2) * stride,
                          conv);
    }
}

// The plain conversions (no region of interest, 32-bit magnitudes), in the scalar form and,
// with SSE2, four columns at a time. Both forms give the same bits.
enum class PlainOut { kInt32, kInt16, kFloat };

template <PlainOut K>
using PlainOutType = std::conditional_t<K == PlainOut::kInt32, int32_t,
                                        std::conditional_t<K == PlainOut::kInt16, int16_t, float>>;

template <PlainOut K>
OVJ2K_INLINE PlainOutType<K> plain_convert(uint32_t v, uint32_t neg, float stepp) {
    if constexpr (K == PlainOut::kFloat) {
        const float f = static_cast<float>(static_cast<int32_t>(v)) * stepp;
        return neg ? -f : f;
    } else {
        const uint32_t m = v >> 1;
        return static_cast<PlainOutType<K>>(neg ? 0u - m : m);
    }
}

template <PlainOut K>
void write_plain_scalar(TileComponent* tc, const OutputGeometry& og, uint32_t h, uint32_t w, const uint32_t* samples,
                        const StripeColumnState* states, float stepp) {
    write_samples<PlainOutType<K>>(tc, og, h, w, samples, states,
                                   [stepp](uint64_t v, uint32_t neg) {
                                       return plain_convert<K>(static_cast<uint32_t>(v), neg, stepp);
                                   });
}

#if defined(__SSE2__)
// Row R of four columns: x their magnitudes, nb their neighbourhood words.
template <PlainOut K, int R>
OVJ2K_INLINE void plain_row_sse2(PlainOutType<K>* dst, uint64_t cs, __m128i x, __m128i nb, __m128 stepp) {
    const __m128i sign = _mm_slli_epi32(nb, 31 - kOwnSignBit[R]);  // own sign at bit 31
    alignas(16) PlainOutType<K> tmp[8];
    PlainOutType<K>* out = cs == 1 ? dst : tmp;
    if constexpr (K == PlainOut::kFloat) {
        __m128i m = _mm_and_si128(sign, _mm_set1_epi32(int32_t(0x80000000u)));
        m = _mm_andnot_si128(_mm_cmpeq_epi32(x, _mm_setzero_si128()), m);
        const __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(x), stepp);
        _mm_storeu_ps(out, _mm_xor_ps(f, _mm_castsi128_ps(m)));
    } else {
        const __m128i neg = _mm_srai_epi32(sign, 31);
        __m128i r = _mm_sub_epi32(_mm_xor_si128(_mm_srli_epi32(x, 1), neg), neg);
        if constexpr (K == PlainOut::kInt32) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r);
        } else {
            // Keep the low 16 bits (as the scalar cast does): sign-extended they pack unsaturated.
            r = _mm_srai_epi32(_mm_slli_epi32(r, 16), 16);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(r, r));
        }
    }
    if (cs != 1)
        for (int k = 0; k < 4; ++k) dst[k * cs] = tmp[k];
}

template <PlainOut K>
void write_plain_sse2(TileComponent* tc, const OutputGeometry& og, uint32_t h, uint32_t w, const uint32_t* samples,
                      const StripeColumnState* states, float stepp) {
    using T = PlainOutType<K>;
    const ptrdiff_t stride = ptrdiff_t(w) + 2;
    const uint64_t cs = og.col_step;
    const __m128 vstep = _mm_set1_ps(stepp);
    auto conv = [stepp](uint64_t v, uint32_t neg) { return plain_convert<K>(static_cast<uint32_t>(v), neg, stepp); };
    for (uint32_t i0 = 0; i0 < h; i0 += 4) {
        const uint32_t n = std::min<uint32_t>(4, h - i0);
        T* dst[4] = {};
        for (uint32_t r = 0; r < n; ++r) dst[r] = output_row<T>(tc, og, i0 + r);
        const uint32_t* src = samples + size_t(i0) * w;
        const StripeColumnState* st = states + ptrdiff_t(i0 >> 2) * stride;
        uint32_t j = 0;
        for (; j + 4 <= w; j += 4) {
            const __m128i* c = reinterpret_cast<const __m128i*>(src + 4 * size_t(j));
            const __m128i c0 = _mm_loadu_si128(c), c1 = _mm_loadu_si128(c + 1);
            const __m128i c2 = _mm_loadu_si128(c + 2), c3 = _mm_loadu_si128(c + 3);
            const __m128i t0 = _mm_unpacklo_epi32(c0, c1), t1 = _mm_unpacklo_epi32(c2, c3);
            const __m128i t2 = _mm_unpackhi_epi32(c0, c1), t3 = _mm_unpackhi_epi32(c2, c3);
            // The state words are {neighbourhood, pass_flags} pairs: take the even words.
            const __m128 s01 = _mm_loadu_ps(reinterpret_cast<const float*>(st + j));
            const __m128 s23 = _mm_loadu_ps(reinterpret_cast<const float*>(st + j + 2));
            const __m128i nb = _mm_castps_si128(_mm_shuffle_ps(s01, s23, _MM_SHUFFLE(2, 0, 2, 0)));
            const uint64_t at = j * cs;
            plain_row_sse2<K, 0>(dst[0] + at, cs, _mm_unpacklo_epi64(t0, t1), nb, vstep);
            if (n > 1) plain_row_sse2<K, 1>(dst[1] + at, cs, _mm_unpackhi_epi64(t0, t1), nb, vstep);
            if (n > 2) plain_row_sse2<K, 2>(dst[2] + at, cs, _mm_unpacklo_epi64(t2, t3), nb, vstep);
            if (n > 3) plain_row_sse2<K, 3>(dst[3] + at, cs, _mm_unpackhi_epi64(t2, t3), nb, vstep);
        }
        write_stripe_rows(dst, n, cs, j, w, src, st, conv);
    }
}
#endif

template <PlainOut K>
void write_plain(TileComponent* tc, const OutputGeometry& og, uint32_t h, uint32_t w, const uint32_t* samples,
                 const StripeColumnState* states, float stepp, bool vectorised) {
#if defined(__SSE2__)
    if (vectorised) {
        write_plain_sse2<K>(tc, og, h, w, samples, states, stepp);
        return;
    }
#endif
    (void)vectorised;
    write_plain_scalar<K>(tc, og, h, w, samples, states, stepp);
}

template <class T>
void write_zeros(TileComponent* tc, const OutputGeometry& og, uint32_t h, uint32_t w) {
    T** rows = reinterpret_cast<T**>(tc->samples);
    for (uint32_t i = 0; i < h; ++i) {
        T* dst = rows[og.row_step * (og.y0 + i) + og.row_offset] + og.col_step * og.x0 + og.col_offset;
        for (uint32_t j = 0; j < w; ++j) dst[j * og.col_step] = T(0);
    }
}

enum class OutKind { kInt32, kInt16, kFloat, kFixed16 };

OutKind output_kind(const CodingParams* cp, const TileComponent* tc) {
    if (tc->wavelet == OV_J2K_WAVELET_9_7) return cp->fixed_point ? OutKind::kFixed16 : OutKind::kFloat;
    return tc->storage16 ? OutKind::kInt16 : OutKind::kInt32;
}

// Magnitudes at or above this are region-of-interest samples (none for s = 0; none can reach
// 2^63 either, since at most 62 bit-planes are decoded).
uint64_t roi_threshold(uint32_t s) { return (s > 0 && s < 63) ? (1ull << (s + 1)) : ~0ull; }

template <class S>
void write_output(const CodeBlockDecodeJob* job, const OutputGeometry& og, uint32_t planes, bool zeros,
                  const S* samples, const StripeColumnState* states, bool vectorised = true) {
    TileComponent* tc = job->component;
    const CodeBlock* cb = job->codeblock;
    const Subband* band = job->band;
    const uint32_t h = cb->height, w = cb->width;
    const uint32_t s = tc->roi_shift;
    const uint64_t thr = roi_threshold(s);
    const OutKind kind = output_kind(job->params, tc);
    if (zeros) {
        switch (kind) {
            case OutKind::kInt32: write_zeros<int32_t>(tc, og, h, w); break;
            case OutKind::kFloat: write_zeros<float>(tc, og, h, w); break;
            default: write_zeros<int16_t>(tc, og, h, w); break;
        }
        return;
    }
    switch (kind) {
        case OutKind::kInt32:
        case OutKind::kInt16: {
            if constexpr (std::is_same_v<S, uint32_t>) {
                if (thr == ~0ull) {
                    if (kind == OutKind::kInt32) {
                        write_plain<PlainOut::kInt32>(tc, og, h, w, samples, states, 0.0f, vectorised);
                    } else {
                        write_plain<PlainOut::kInt16>(tc, og, h, w, samples, states, 0.0f, vectorised);
                    }
                    break;
                }
            }
            const uint32_t roi_shift = s + 1;
            auto conv = [thr, roi_shift](uint64_t v, uint32_t neg) {
                const uint64_t mag = v >> (v >= thr ? roi_shift : 1u);
                const int64_t m = static_cast<int64_t>(mag);
                return neg ? -m : m;
            };
            if (kind == OutKind::kInt32) {
                write_samples<int32_t>(tc, og, h, w, samples, states,
                                       [&](uint64_t v, uint32_t neg) { return static_cast<int32_t>(conv(v, neg)); });
            } else {
                write_samples<int16_t>(tc, og, h, w, samples, states,
                                       [&](uint64_t v, uint32_t neg) { return static_cast<int16_t>(conv(v, neg)); });
            }
            break;
        }
        case OutKind::kFloat: {
            const float stepp = band->step / (band->gain + band->gain);
            if (job->table && planes + 1 <= job->table_bits) {
                const float* table = job->table;
                write_samples<float>(tc, og, h, w, samples, states, [table](uint64_t v, uint32_t neg) {
                    uint32_t bits;
                    std::memcpy(&bits, &table[v], 4);
                    bits ^= neg << 31;
                    float f;
                    std::memcpy(&f, &bits, 4);
                    return f;
                });
            } else {
                if constexpr (std::is_same_v<S, uint32_t>) {
                    if (thr == ~0ull) {
                        write_plain<PlainOut::kFloat>(tc, og, h, w, samples, states, stepp, vectorised);
                        break;
                    }
                }
                const uint32_t ss = s < 63 ? s : 0;
                write_samples<float>(tc, og, h, w, samples, states, [thr, ss, stepp](uint64_t v, uint32_t neg) {
                    const uint64_t u = v >= thr ? v >> ss : v;
                    const float f = static_cast<float>(static_cast<int64_t>(u)) * stepp;
                    return neg ? -f : f;
                });
            }
            break;
        }
        case OutKind::kFixed16: {
            const float fscale = band->gain * band->step * std::ldexp(1.0f, tc->fixed_fraction);
            uint32_t fb;
            std::memcpy(&fb, &fscale, 4);
            const int32_t E = static_cast<int32_t>((fb >> 23) & 0xFF);
            const uint64_t M = ((fb & 0x7FFFFF) + 0x800100u) >> 9;
            int32_t sh = 141 - E;
            const uint32_t n = s < planes ? planes - s : planes;
            uint32_t e = 0;
            if (n + 1 > 16) {
                e = n - 15;
                sh -= static_cast<int32_t>(e);
            }
            // A step far outside the 16-bit range would shift by 64 or more, or by a negative count.
            sh = std::clamp(sh, 0, 63);
            const uint32_t roi_shift = s < 63 ? e + s : e;
            const uint64_t round = 1ull << sh;
            write_samples<int16_t>(tc, og, h, w, samples, states,
                                   [thr, roi_shift, e, M, sh, round](uint64_t v, uint32_t neg) {
                                       const uint64_t u = v >> (v >= thr ? roi_shift : e);
                                       const uint64_t x = u * M;
                                       const int64_t r = neg ? -static_cast<int64_t>((x + round) >> sh)
                                                             : static_cast<int64_t>(x >> sh);
                                       return static_cast<int16_t>(r);
                                   });
            break;
        }
    }
}

// The code-block's last matrix position must lie inside the component.
bool area_fits(const TileComponent* tc, const Subband* band, const CodeBlock* cb) {
    uint64_t last_row, last_col;
    if (__builtin_mul_overflow(band->row_step, uint64_t(cb->y0) + cb->height - 1, &last_row) ||
        __builtin_add_overflow(last_row, band->row_offset, &last_row))
        return false;
    if (__builtin_mul_overflow(band->col_step, uint64_t(cb->x0) + cb->width - 1, &last_col) ||
        __builtin_add_overflow(last_col, band->col_offset, &last_col))
        return false;
    return last_row < tc->height && last_col < tc->width;
}

// Plane p undone after damage: what became significant in p goes, the rest returns to the
// mid-point it had before p.
template <class S>
void undo_plane(S* samples, size_t count, int p) {
    const S fresh = S(S(3) << p), lo = S(S(1) << p), hi = S(S(2) << p);
    for (size_t i = 0; i < count; ++i) {
        const S v = samples[i];
        if (v == fresh) {
            samples[i] = 0;
        } else if (v) {
            samples[i] = (v & ~lo) | hi;
        }
    }
}

struct WorkGuard {
    CodecContext* ctx;
    CodeBlockWork* work;
    ~WorkGuard() {
        if (work) {
            TryFreeInternal(ctx, work->samples);
            TryFreeInternal(ctx, work->states);
            TryFreeInternal(ctx, work->segment);
            TryFreeInternal(ctx, work->joined);
        }
    }
};

}  // namespace

// ---- public pass entry points ----

void significance_propagation_decode(CodecContext*, const CodeBlock* cb, int p, uint64_t* samples,
                                     StripeColumnState* states, MQDecoder* mq, const uint8_t* zc_table) {
    with_pass_context(mq, zc_table, [&](PassContext* pc) {
        sp_mq<false>(PassGeometry(cb), p, samples, states, pc);
        return 0;
    });
}

void significance_propagation_decode_vertically_causal(CodecContext*, const CodeBlock* cb, int p,
                                                       uint64_t* samples, StripeColumnState* states,
                                                       MQDecoder* mq, const uint8_t* zc_table) {
    with_pass_context(mq, zc_table, [&](PassContext* pc) {
        sp_mq<true>(PassGeometry(cb), p, samples, states, pc);
        return 0;
    });
}

void magnitude_refinement_decode(CodecContext*, const CodeBlock* cb, int p, uint64_t* samples,
                                 StripeColumnState* states, MQDecoder* mq, const TileComponent* tc) {
    if (tc->vertically_causal) {
        mr_mq<true>(PassGeometry(cb), p, samples, states, mq);
    } else {
        mr_mq<false>(PassGeometry(cb), p, samples, states, mq);
    }
}

void significance_propagation_decode_raw(CodecContext*, const CodeBlock* cb, int p, uint64_t* samples,
                                         StripeColumnState* states, MQDecoder* mq, const TileComponent* tc) {
    if (tc->vertically_causal) {
        sp_raw<true>(PassGeometry(cb), p, samples, states, mq);
    } else {
        sp_raw<false>(PassGeometry(cb), p, samples, states, mq);
    }
}

void magnitude_refinement_decode_raw(CodecContext*, const CodeBlock* cb, int p, uint64_t* samples,
                                     StripeColumnState* states, MQDecoder* mq, const TileComponent* tc) {
    mr_raw(PassGeometry(cb), p, samples, states, mq, tc->termall != 0);
}

int cleanup_decode(CodecContext*, const CodeBlock* cb, int p, uint64_t* samples, StripeColumnState* states,
                   MQDecoder* mq, const uint8_t* zc_table, const TileComponent* tc) {
    return with_pass_context(mq, zc_table, [&](PassContext* pc) {
        return cu_mq<false, false>(PassGeometry(cb), p, samples, states, pc, tc->segmentation_symbols != 0);
    });
}

int cleanup_decode_vertically_causal(CodecContext*, const CodeBlock* cb, int p, uint64_t* samples,
                                     StripeColumnState* states, MQDecoder* mq, const uint8_t* zc_table,
                                     const TileComponent* tc) {
    return with_pass_context(mq, zc_table, [&](PassContext* pc) {
        return cu_mq<true, false>(PassGeometry(cb), p, samples, states, pc, tc->segmentation_symbols != 0);
    });
}

void init_stripe_states(StripeColumnState* states, uint32_t h, uint32_t w) {
    const size_t stride = size_t(w) + 2;
    const size_t stripes = (size_t(h) + 3) / 4;
    std::memset(states, 0, (stripes + 2) * stride * sizeof(StripeColumnState));
    const uint32_t rest = h & 3;
    if (rest == 0 || h == 0) return;
    static constexpr uint32_t kNb[4] = {0, 0x43000000, 0x42000000, 0x40000000};
    static constexpr uint32_t kFlags[4] = {0, 14, 12, 8};
    StripeColumnState* last = states + stripes * stride + 1;
    for (uint32_t c = 0; c < w; ++c) {
        last[c].neighbourhood = kNb[rest];
        last[c].pass_flags = kFlags[rest];
    }
}

const uint8_t* zero_coding_table(int32_t orientation) {
    switch (orientation) {
        case OV_J2K_BAND_HL: return HL_context_table.data();
        case OV_J2K_BAND_HH: return HH_context_table.data();
        default: return LL_context_table.data();
    }
}

// Samples are kept stripe column by stripe column (four rows of a column side by side), the
// last stripe padded to four rows.
size_t codeblock_sample_bytes(CodecContext* ctx, uint32_t h, uint32_t w) {
    return checked_mul(ctx, (size_t(h) + 3) / 4 * 4, w, sizeof(uint64_t));
}

size_t codeblock_state_bytes(CodecContext* ctx, uint32_t h, uint32_t w) {
    return checked_mul(ctx, (size_t(h) + 3) / 4 + 2, size_t(w) + 2, sizeof(StripeColumnState));
}

void codeblock_work_init(CodecContext* ctx, CodeBlockWork* work, size_t sample_bytes, size_t state_bytes) {
    std::memset(work, 0, sizeof(*work));
    // The largest code-block may be empty; keep the arrays non-null anyway.
    work->samples = static_cast<uint64_t*>(SafeMallocInternal(ctx, std::max<size_t>(sample_bytes, 8)));
    work->sample_bytes = sample_bytes;
    work->states = static_cast<StripeColumnState*>(SafeMallocInternal(ctx, std::max<size_t>(state_bytes, 16)));
    work->state_bytes = state_bytes;
}

uint32_t codeblock_layer_records(const CodeBlock* cb, uint32_t layer_count) {
    if (!cb->layers || layer_count <= cb->layer_first) return 0;
    return std::min(cb->layer_entries, layer_count - cb->layer_first);
}

uint64_t codeblock_data_bytes(const CodeBlock* cb, uint32_t layer_count) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < codeblock_layer_records(cb, layer_count); ++i) total += cb->layers[i].bytes;
    return total;
}

void codeblock_work_release(CodecContext* ctx, CodeBlockWork* work) {
    tracked_release(ctx, work->samples);
    tracked_release(ctx, work->states);
    tracked_release(ctx, work->segment);
    tracked_release(ctx, work->joined);
    work->sample_bytes = work->state_bytes = work->segment_capacity = work->joined_capacity = 0;
}

float* build_dequantisation_table(CodecContext* ctx, const TileComponent* tc, const Subband* band, uint32_t* bits) {
    *bits = 0;
    int64_t b = std::numeric_limits<int64_t>::min();
    for (uint32_t i = 0; i < band->cb_count; ++i) {
        const CodeBlock& cb = band->codeblocks[i];
        b = std::max<int64_t>(b, int64_t(cb.Mb) - cb.zero_bitplanes + 1);
    }
    if (b < 1 || b > 9) return nullptr;
    const uint32_t B = static_cast<uint32_t>(b);
    const uint32_t size = 1u << B;
    const uint32_t s = tc->roi_shift;
    const uint32_t sp = s <= B ? s : 0;
    const uint32_t thr = (sp > 0 && sp < B) ? (1u << (sp + 1)) : (1u << sp);
    const float stepp = band->step / (band->gain + band->gain);
    float* table = static_cast<float*>(SafeMallocInternal(ctx, size * sizeof(float)));
    table[0] = 0.0f;
    for (uint32_t i = 1; i < size; ++i) table[i] = static_cast<float>(i < thr ? i : (i >> sp)) * stepp;
    *bits = B;
    return table;
}

void codeblock_write_samples(const CodeBlockDecodeJob* job, uint32_t planes, const uint32_t* samples,
                             const StripeColumnState* states, bool vectorised) {
    const CodeBlock* cb = job->codeblock;
    const OutputGeometry og{job->band->row_step, job->band->row_offset, job->band->col_step, job->band->col_offset,
                            cb->y0, cb->x0};
    write_output(job, og, planes, false, samples, states, vectorised);
}

void* decode_one_codeblock(void* arg) {
    CodeBlockDecodeJob* job = static_cast<CodeBlockDecodeJob*>(arg);
    CodecContext* ctx = job->context;
    CodingParams* cp = job->params;
    TileComponent* tc = job->component;
    CodeBlock* cb = job->codeblock;
    job->damage = 0;

    if (cb->zero_bitplanes == -1) cb->zero_bitplanes = static_cast<int32_t>(cb->Mb);
    const int64_t planes = int64_t(cb->Mb) - cb->zero_bitplanes;
    const uint32_t h = cb->height, w = cb->width;
    const uint64_t total = codeblock_data_bytes(cb, cp->layer_count);
    if (planes < 1 || cp->layer_count == 0 || total == 0 || h == 0 || w == 0) return nullptr;

    if (!tc->samples || !area_fits(tc, job->band, cb)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    const OutputGeometry og{job->band->row_step, job->band->row_offset, job->band->col_step, job->band->col_offset,
                            cb->y0, cb->x0};

    // Magnitudes live in 64 bits at twice their scale: more than 62 bit-planes cannot be held.
    if (planes > 62) {
        if (cp->error_handling == OV_J2K_ERRORS_STRICT) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
        job->damage = OV_J2K_DECODER_DATA_DAMAGED;
        if (job->report_damage) cp->decoder_status = job->damage;
        write_output<uint64_t>(job, og, 0, true, nullptr, nullptr);
        return nullptr;
    }

    const size_t sample_bytes = codeblock_sample_bytes(ctx, h, w);
    const size_t state_bytes = codeblock_state_bytes(ctx, h, w);
    CodeBlockWork local{};
    WorkGuard guard{ctx, nullptr};
    CodeBlockWork* work = job->work;
    if (!work) {
        codeblock_work_init(ctx, &local, sample_bytes, state_bytes);
        guard.work = &local;
        work = &local;
    }
    // The job's sizes are the tile's largest; this code-block must fit both them and the area.
    if (sample_bytes > job->sample_bytes || state_bytes > job->state_bytes || sample_bytes > work->sample_bytes ||
        state_bytes > work->state_bytes)
        ErrorExit(ctx, OV_J2K_ERR_INTERNAL);

    const bool narrow = narrow_samples(uint32_t(planes));
    init_stripe_states(work->states, h, w);
    const size_t sample_count = (size_t(h) + 3) / 4 * 4 * w;

    PassDriver driver(ctx, cp, tc, cb, work, zero_coding_table(job->band->orientation), uint32_t(planes),
                      !job->baseline_forms && processor_has_lzcnt_bmi2());
    const DecodeOutcome out = driver.run();
    // No pass ran (damage before the first, or no passes at all): nothing cleared the samples.
    if (driver.first_cleanup_pending_)
        std::memset(work->samples, 0, sample_count * (narrow ? sizeof(uint32_t) : sizeof(uint64_t)));
    const StripeColumnState* states = work->states + (size_t(w) + 3);
    uint32_t* narrow_samples_ptr = reinterpret_cast<uint32_t*>(work->samples);
    if (out.damage) {
        if (narrow) {
            undo_plane(narrow_samples_ptr, sample_count, out.damage_plane);
        } else {
            undo_plane(work->samples, sample_count, out.damage_plane);
        }
        job->damage = out.damage;
        if (job->report_damage) cp->decoder_status = out.damage;
    }
    if (narrow) {
        write_output(job, og, uint32_t(planes), out.bytes_seen == 0, narrow_samples_ptr, states);
    } else {
        write_output(job, og, uint32_t(planes), out.bytes_seen == 0, work->samples, states);
    }
    return nullptr;
}
