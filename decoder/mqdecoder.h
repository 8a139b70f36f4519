// MQ arithmetic decoder for code-block codeword segments.
//
// The registers are kept at a shifted scale: C is the usual code register shifted right by
// 8 (new bytes enter at bit 0), A the interval register shifted left by 8 (0x8000 -> 0x800000).
// One 32-bit word per context carries Qe, both next-state entries and the MPS, so a decision
// touches no table but decProbStates. The decoding step itself lives in MqRegisters, which the
// passes keep in locals for a whole pass.
#pragma once

#include <cstdint>

#include "t1_tables.h"
#include "utils.h"


#if defined(__GNUC__)
#define OVJ2K_INLINE inline __attribute__((always_inline))
#define OVJ2K_LIKELY(x) __builtin_expect(!!(x), 1)
#define OVJ2K_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define OVJ2K_INLINE inline
#define OVJ2K_LIKELY(x) (x)
#define OVJ2K_UNLIKELY(x) (x)
#endif

inline constexpr int kMqContexts = 19;
inline constexpr uint32_t kCtxUniform = 17;
inline constexpr uint32_t kCtxRunLength = 18;

struct MQDecoder {
    uint32_t C;        // code register >> 8; compared as signed
    uint32_t A;        // interval register << 8
    uint32_t B;        // last byte brought in
    uint32_t CT;       // bits left before the next byte-in; raw passes: bit counter
    uint8_t* start;    // first byte of the segment; raw passes: read pointer
    uint8_t* cursor;   // next byte to bring in
    int32_t length;    // segment length; raw passes: bytes still available
    uint32_t contexts[kMqContexts];
};

// Binds `mq` to a segment of `length` bytes and runs the initial byte-in. The buffer must have
// two writable bytes after the data: they receive the 0xFF pair that ends every segment.
void initializeArithDecoder(CodecContext* ctx, MQDecoder* mq, uint8_t* buffer, int32_t length);
void reset_decoder_context_probabilities(CodecContext* ctx, MQDecoder* mq);
inline void freeArithmeticDecoder() {}

// Arithmetic on the code register wraps. A damaged segment can put C outside the interval
// (its first bytes alone can), and its shifts and sums then leave the int range; done in
// uint32 and read back signed they are the same instructions with a defined result.
OVJ2K_INLINE int32_t mq_add(int32_t x, int32_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
}
OVJ2K_INLINE int32_t mq_sub(int32_t x, int32_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
}
OVJ2K_INLINE int32_t mq_shl(int32_t x, uint32_t k) { return static_cast<int32_t>(static_cast<uint32_t>(x) << k); }

// Takes the lower sub-interval (c + q, interval q) when `low` is 1. Written with a mask: as a
// select the compiler makes it a branch, and which sub-interval a decision falls in is close to
// a coin toss.
OVJ2K_INLINE void mq_take_lower(uint32_t low, int32_t q, int32_t& a, int32_t& c) {
    const int32_t m = -static_cast<int32_t>(low);
    c = mq_add(c, q & m);
    a = (q & m) | (a & ~m);
}

// Brings the next byte into c (b: the last byte brought in).
OVJ2K_INLINE void mq_byte_in(uint32_t& b, const uint8_t*& cursor, uint32_t& ct, int32_t& c) {
    if (b == 0xFF) {
        const uint32_t next = *cursor;
        if (next > 0x8F) {  // a marker (or the appended pair): feed 1-bits, stay put
            c = mq_add(c, 0xFF);
            ct = 8;
        } else {
            ++cursor;
            b = next;
            c = mq_add(c, static_cast<int32_t>(next << 1));
            ct = 7;
        }
    } else {
        b = *cursor++;
        c = mq_add(c, static_cast<int32_t>(b));
        ct = 8;
    }
}

// Shifts a and c left by `need` bits, more than the ct left before the next byte-in: the bits
// left go first, then bytes come in as the bit counter runs out. Starting with the bits left
// rather than testing for a spent counter keeps a branch that goes both ways out of the path.
OVJ2K_INLINE void mq_shift_in(int32_t& a, int32_t& c, uint32_t& ct, uint32_t& b, const uint8_t*& cursor,
                              uint32_t need) {
    a <<= ct;
    c = mq_shl(c, ct);
    need -= ct;
    do {
        mq_byte_in(b, cursor, ct, c);
        const uint32_t k = need < ct ? need : ct;
        a <<= k;
        c = mq_shl(c, k);
        ct -= k;
        need -= k;
    } while (need);
}

// The decoder registers in the "distance" form used inside a pass: D is the total of Qe values
// that can still be taken before a decision needs the exchange or a renormalisation.
//
// Only a, c, d and ct live in registers; the contexts, the last byte and the read cursor stay in
// the MQDecoder (one base register), since only the byte-in, once every eight shifts, needs the
// latter two. Fewer live values leave the pass loops their own registers.
struct MqRegisters {
    int32_t a_;  // A - D
    int32_t c_;  // C - D
    int32_t d;
    uint32_t ct;
    MQDecoder* m;

    OVJ2K_INLINE explicit MqRegisters(MQDecoder* mq) : m(mq) {
        const int32_t a = static_cast<int32_t>(mq->A), c = static_cast<int32_t>(mq->C);
        ct = mq->CT;
        d = c < a - 0x800000 ? c : a - 0x800000;
        a_ = mq_sub(a, d);
        c_ = mq_sub(c, d);
    }

    // `mq` is the decoder the registers were taken from.
    OVJ2K_INLINE void store(MQDecoder* mq) const {
        mq->A = static_cast<uint32_t>(mq_add(a_, d));
        mq->C = static_cast<uint32_t>(mq_add(c_, d));
        mq->CT = ct;
    }

    // Renormalises a, c (a < 0x800000) and re-forms the distance. The common case needs no
    // byte-in; the loop that brings bytes in stays out of the decision's straight line.
    OVJ2K_INLINE void renormalise(int32_t a, int32_t c) {
        const uint32_t need = static_cast<uint32_t>(__builtin_clz(static_cast<uint32_t>(a))) - 8;
        if (OVJ2K_LIKELY(need <= ct)) {
            a <<= need;
            c = mq_shl(c, need);
            ct -= need;
        } else {
            renormalise_with_byte_in(a, c, need);
        }
        d = c < a - 0x800000 ? c : a - 0x800000;
        a_ = mq_sub(a, d);
        c_ = mq_sub(c, d);
    }

    OVJ2K_INLINE void renormalise_with_byte_in(int32_t& a, int32_t& c, uint32_t need) {
        uint32_t b = m->B;
        const uint8_t* cursor = m->cursor;
        mq_shift_in(a, c, ct, b, cursor, need);
        m->B = b;
        m->cursor = const_cast<uint8_t*>(cursor);
    }

    // One decision with context k: the common MPS case costs one subtraction and one test. Past
    // the distance the exchange is resolved without branches: which sub-interval and whether
    // the symbol is the LPS are close to coin tosses there, and a mispredicted branch costs
    // more than the few selects.
    OVJ2K_INLINE uint32_t decode(uint32_t k) {
        const uint32_t w = m->contexts[k];
        const int32_t q = static_cast<int32_t>(w & 0xFFFF00);
        d = mq_sub(d, q);
        if (OVJ2K_LIKELY(d >= 0)) return w & 1;
        int32_t a = mq_add(a_, d), c = mq_add(c_, d);
        // Here c < 0 (the lower sub-interval) or a < 0x800000: the state always changes.
        const uint32_t low = static_cast<uint32_t>(c < 0);
        const uint32_t lps = static_cast<uint32_t>(a < q) ^ low;
        mq_take_lower(low, q, a, c);
        m->contexts[k] = decProbStates[lps ? (w >> 1) & 0x7F : w >> 24];
        renormalise(a, c);
        return (w & 1) ^ lps;
    }

    // The same decision without a branch on the outcome, for decisions that are hard to predict
    // (significance, sign and refinement bits), where the fast path's test is often mispredicted
    // and the pass branches on the symbol anyway. With c < 0 after taking q (the lower sub-interval) an LPS is a >= q, otherwise a < q;
    // with neither c < 0 nor a < 0x800000 it is the MPS with no state change and no shift.
    OVJ2K_INLINE uint32_t decode_balanced(uint32_t k) {
        const uint32_t w = m->contexts[k];
        const int32_t q = static_cast<int32_t>(w & 0xFFFF00);
        int32_t a = mq_sub(mq_add(a_, d), q), c = mq_sub(mq_add(c_, d), q);
        const uint32_t low = static_cast<uint32_t>(c < 0);
        const uint32_t lps = static_cast<uint32_t>(a < q) ^ low;
        const uint32_t change = low | static_cast<uint32_t>(a < 0x800000);
        mq_take_lower(low, q, a, c);
        const uint32_t next = decProbStates[lps ? (w >> 1) & 0x7F : w >> 24];
        m->contexts[k] = change ? next : w;
        renormalise(a, c);
        return (w & 1) ^ lps;
    }

    // A decision of the uniform context: fixed Qe 0x5601, MPS 0, no state change.
    OVJ2K_INLINE uint32_t decode_uniform() {
        constexpr int32_t q = 0x560100;
        d = mq_sub(d, q);
        if (d >= 0) return 0;
        int32_t a = mq_add(a_, d), c = mq_add(c_, d);
        const uint32_t low = static_cast<uint32_t>(c < 0);
        const uint32_t sym = static_cast<uint32_t>(a < q) ^ low;
        mq_take_lower(low, q, a, c);
        renormalise(a, c);
        return sym;
    }
};

// The registers in plain form, for a pass that takes only balanced decisions (refinement): the
// distance form would have to be re-formed after every one of them, lengthening the chain of
// dependent operations from one decision to the next.
struct MqPlainRegisters {
    int32_t a;
    int32_t c;
    uint32_t ct;
    uint32_t b;
    const uint8_t* cursor;
    uint32_t* contexts;

    OVJ2K_INLINE explicit MqPlainRegisters(MQDecoder* mq)
        : a(static_cast<int32_t>(mq->A)), c(static_cast<int32_t>(mq->C)), ct(mq->CT), b(mq->B),
          cursor(mq->cursor), contexts(mq->contexts) {}

    OVJ2K_INLINE void store(MQDecoder* mq) const {
        mq->A = static_cast<uint32_t>(a);
        mq->C = static_cast<uint32_t>(c);
        mq->CT = ct;
        mq->B = b;
        mq->cursor = const_cast<uint8_t*>(cursor);
    }

    // The shift crosses a byte-in: rare, kept out of the decision's straight line.
    void renormalise_slow(uint32_t need) { mq_shift_in(a, c, ct, b, cursor, need); }

    // Takes the new interval and code register and renormalises them.
    OVJ2K_INLINE void shift(int32_t na, int32_t nc) {
        const uint32_t need = static_cast<uint32_t>(__builtin_clz(static_cast<uint32_t>(na))) - 8;
        a = na;
        c = nc;
        if (OVJ2K_LIKELY(need <= ct)) {
            a <<= need;
            c = mq_shl(c, need);
            ct -= need;
        } else {
            renormalise_slow(need);
        }
    }

    // Same decisions, same state changes as MqRegisters::decode: the MPS with no exchange and no
    // shift when c stays above q and a - q at or above 0x800000, which one sign test covers.
    OVJ2K_INLINE uint32_t decode(uint32_t k) {
        const uint32_t w = contexts[k];
        const int32_t q = static_cast<int32_t>(w & 0xFFFF00);
        int32_t na = mq_sub(a, q), nc = mq_sub(c, q);
        if (OVJ2K_LIKELY((nc | mq_sub(na, 0x800000)) >= 0)) {
            a = na;
            c = nc;
            return w & 1;
        }
        const uint32_t low = static_cast<uint32_t>(nc < 0);
        const uint32_t lps = static_cast<uint32_t>(na < q) ^ low;
        mq_take_lower(low, q, na, nc);
        contexts[k] = decProbStates[lps ? (w >> 1) & 0x7F : w >> 24];
        shift(na, nc);
        return (w & 1) ^ lps;
    }

    // Same as MqRegisters::decode_uniform.
    OVJ2K_INLINE uint32_t decode_uniform() {
        constexpr int32_t q = 0x560100;
        int32_t na = mq_sub(a, q), nc = mq_sub(c, q);
        if ((nc | mq_sub(na, 0x800000)) >= 0) {
            a = na;
            c = nc;
            return 0;
        }
        const uint32_t low = static_cast<uint32_t>(nc < 0);
        const uint32_t sym = static_cast<uint32_t>(na < q) ^ low;
        mq_take_lower(low, q, na, nc);
        shift(na, nc);
        return sym;
    }

    // Same decisions, same state changes as MqRegisters::decode_balanced.
    OVJ2K_INLINE uint32_t decode_balanced(uint32_t k) {
        const uint32_t w = contexts[k];
        const int32_t q = static_cast<int32_t>(w & 0xFFFF00);
        int32_t na = mq_sub(a, q), nc = mq_sub(c, q);
        const uint32_t low = static_cast<uint32_t>(nc < 0);
        const uint32_t lps = static_cast<uint32_t>(na < q) ^ low;
        const uint32_t change = low | static_cast<uint32_t>(na < 0x800000);
        mq_take_lower(low, q, na, nc);
        const uint32_t next = decProbStates[lps ? (w >> 1) & 0x7F : w >> 24];
        contexts[k] = change ? next : w;
        shift(na, nc);
        return (w & 1) ^ lps;
    }
};
