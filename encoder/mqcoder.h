// MQ arithmetic encoder of code-block codewords, its two terminations and the truncation length
// of an unterminated coding pass.
//
// The pending byte B is held outside the buffer one step longer than the usual register form, so
// that a carry can still reach it; it is stored by the next byte-out. The coding passes keep the
// registers in MqEncodeRegisters for a whole pass: an MPS that needs no renormalisation only
// lowers A, and the additions to C of such symbols (A_sync - A together) are made at the next
// renormalisation or when the pass ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codeblock.h"
#include "mqdecoder.h"
#include "t1_tables.h"

// A condition with no pattern to learn: the compiler turns the assignment it guards into a select.
#define OVJ2K_UNPREDICTABLE(x) __builtin_expect_with_probability(!!(x), 1, 0.5)

// Working buffer of one code-block call (on the caller's stack), including the byte before
// `start`. Between passes more than kMqSpillThreshold bytes go to the heap, so one pass has the
// rest of the buffer to itself.
inline constexpr size_t kMqWorkingBufferBytes = 35124;
inline constexpr int32_t kMqSpillThreshold = 17554;

struct MQEncoder {
    uint32_t C;          // bits 0-26 the code register, bit 27 the carry into B
    uint32_t A;          // interval register, at least 0x8000 between symbols
    uint32_t B;          // pending byte, not yet in the buffer
    int32_t CT;          // shifts left before the next byte-out
    uint8_t* start;      // first byte of the working buffer
    uint8_t* write_pos;  // next free byte
    uint8_t* heap;       // bytes moved out of the working buffer (tracked block), or null
    uint8_t* heap_end;   // end of the bytes in `heap`
    int32_t spilled;     // bytes moved to `heap`
    uint32_t ctx[kMqContexts];
    uint8_t* limit;      // end of the working buffer
    CodecContext* context;  // allocator of `heap`
};

// Binds the coder to a working buffer of kMqWorkingBufferBytes bytes and initialises it: the
// first byte-out stores the initial B in buffer[0], the byte before `start`.
void mq_encoder_init(MQEncoder* mq, CodecContext* ctx, uint8_t* buffer);
void mq_encoder_reset_contexts(MQEncoder* mq);
// Normal flush, and the predictable termination; a final 0xFF is taken back from the buffer and
// the byte before it becomes pending again.
void mq_encoder_flush(MQEncoder* mq);
void mq_encoder_predictable_termination(MQEncoder* mq);
// After an intermediate termination: a new segment, same pending byte, buffer and contexts.
void mq_encoder_restart(MQEncoder* mq);
// Stores the pending byte (the codeword's end).
inline void mq_encoder_store_pending(MQEncoder* mq) { *mq->write_pos++ = static_cast<uint8_t>(mq->B); }

// Bytes stored so far (the pending byte not counted): -1 right after initialisation.
int32_t getRealCompressedBufferLength(const MQEncoder* mq);
int32_t getCompressedBufferLength(const MQEncoder* mq);

void mq_encoder_snapshot(const MQEncoder* mq, PassSnapshot* s);
// Continues a codeword from `s` in a fresh working buffer. With `pending_stored` the pending byte
// is already part of the bytes kept, and the first byte-out drops it into the byte before `start`.
void mq_encoder_restore(MQEncoder* mq, CodecContext* ctx, uint8_t* buffer, const PassSnapshot* s,
                        bool pending_stored);
// Moves the working buffer's bytes to the heap when more than kMqSpillThreshold are held, all but
// the last, which a termination may still take back.
void mq_encoder_spill(MQEncoder* mq);
// The buffer is full inside a pass (far beyond what a code-block's pass produces): spills and
// returns the new write position.
[[gnu::noinline, gnu::cold]] uint8_t* mq_encoder_make_room(MQEncoder* mq, uint8_t* write_pos);
// Moves every stored byte to the heap and hands the heap block over (null when there is none).
uint8_t* mq_encoder_take_bytes(MQEncoder* mq);
void mq_encoder_release(MQEncoder* mq);

// Length of the shortest prefix (at least `L` bytes, the bytes before the pending byte at the
// snapshot) of the codeword `D` of `N` bytes from which a decoder reads the passes up to the
// snapshot as coded, followed by its own 0xFF padding or by more of the codeword. The snapshot
// keeps the coder's byte count: -1 says the pending byte is still the one before the codeword.
int32_t mq_truncation_length(const PassSnapshot* s, int32_t L, const uint8_t* D, int32_t N);

// Qe from which encode_adaptive codes a symbol without a branch on it (an LPS about one time in
// eight or more).
inline constexpr uint32_t kBalancedQe = 0x1800;

// The registers of one pass, in locals. `store` applies the additions still pending.
struct MqEncodeRegisters {
    uint32_t c;
    uint32_t a;
    uint32_t sync;  // A after the last renormalisation
    int32_t ct;
    uint32_t b;
    uint8_t* ptr;
    uint32_t* ctx;
    MQEncoder* m;

    OVJ2K_INLINE explicit MqEncodeRegisters(MQEncoder* e)
        : c(e->C), a(e->A), sync(e->A), ct(e->CT), b(e->B), ptr(e->write_pos), ctx(e->ctx), m(e) {}

    // After a pass of branch-free decisions only (no pending additions).
    OVJ2K_INLINE void store_exact() const {
        m->C = c;
        m->A = a;
        m->CT = ct;
        m->B = b;
        m->write_pos = ptr;
    }

    OVJ2K_INLINE void store() const {
        m->C = c + (sync - a);
        m->A = a;
        m->CT = ct;
        m->B = b;
        m->write_pos = ptr;
    }

    OVJ2K_INLINE void byte_out() {
        if (OVJ2K_UNLIKELY(ptr >= m->limit)) ptr = mq_encoder_make_room(m, ptr);
        const uint32_t t = b + (c >> 27);
        if (OVJ2K_LIKELY(t <= 0xFE)) {
            *ptr++ = static_cast<uint8_t>(t);
            b = (c >> 19) & 0xFF;
            c &= 0x7FFFF;
            ct = 8;
        } else {
            // After a 0xFF only seven bits follow; a carry becomes the stuffed bit.
            *ptr++ = 0xFF;
            b = (c >> 20) & ((t | 0xFF) >> 1);
            c &= 0xFFFFF;
            ct = 7;
        }
    }

    // Shifts a and c left by n (a < 0x8000 before), with the byte-outs that fall due.
    OVJ2K_INLINE void shift(uint32_t n) {
        while (static_cast<int32_t>(n) >= ct) {
            a <<= ct;
            c <<= ct;
            n -= static_cast<uint32_t>(ct);
            byte_out();
        }
        a <<= n;
        c <<= n;
        ct -= static_cast<int32_t>(n);
    }

    OVJ2K_INLINE void shift_one() {
        a <<= 1;
        c <<= 1;
        if (--ct == 0) byte_out();
    }

    // Symbol d (0 or 0x40000000) in context k.
    OVJ2K_INLINE void encode(uint32_t k, uint32_t d) {
        const uint32_t s = ctx[k];
        const uint32_t qe = s & 0xFFFF;
        int32_t an = static_cast<int32_t>(a) - static_cast<int32_t>((s & 0x4000FFFFu) ^ d);
        if (OVJ2K_LIKELY(an >= 0x8000)) {
            a = static_cast<uint32_t>(an);
            return;
        }
        encode_renormalise(k, s, qe, an);
    }

    OVJ2K_INLINE void encode_renormalise(uint32_t k, uint32_t s, uint32_t qe, int32_t an) {
        if (an >= 0) {  // MPS with renormalisation: the new A is at least 0x4000
            ctx[k] = encProbStates[(s >> 23) & 0x7F];
            const uint32_t ua = static_cast<uint32_t>(an);
            c += sync - (ua + qe);
            if (qe <= ua) {
                c += qe;
                a = ua;
            } else {
                a = qe;
            }
            shift_one();
        } else {  // LPS
            const uint32_t ua = static_cast<uint32_t>(an + 0x40000000);
            ctx[k] = encProbStates[(s >> 16) & 0x7F];
            c += sync - (ua + qe);
            if (ua < qe) {
                c += qe;
                a = ua;
            } else {
                a = qe;
            }
            shift(static_cast<uint32_t>(__builtin_clz(a)) - 16);
        }
        sync = a;
    }

    // The same symbol without a branch on the outcome, for decisions close to a coin toss
    // (significance next to significant samples, signs, refinements), where the test of the fast
    // path is often mispredicted. C takes the pending additions at once; C + (sync - A) is what
    // both forms keep. `Exact`: no addition is pending before (the pass codes only this form),
    // and none is kept, so sync is not needed; the pass ends with store_exact.
    // Every choice is a select written as a conditional assignment of an unpredictable condition,
    // which the compiler keeps free of branches; the MPS renormalisation is the one shift the
    // normalisation of A gives it.
    template <bool Exact = false>
    OVJ2K_INLINE void encode_balanced(uint32_t k, uint32_t d) {
        uint32_t* cx = ctx + k;
        const uint32_t s = *cx;
        const uint32_t qe = s & 0xFFFF;
        const uint32_t a1 = a - qe;
        const uint32_t lps = (s ^ d) >> 30;
        // Keep the lower sub-interval (C gains Qe) or take Qe as the new interval.
        const uint32_t keep = static_cast<uint32_t>(a1 >= qe) ^ lps;
        uint32_t an = qe;
        if (OVJ2K_UNPREDICTABLE(keep)) an = a1;
        if constexpr (Exact) {
            c += qe * keep;
        } else {
            c += sync - a1 - qe * (keep ^ 1);
        }
        // The entry after an MPS sits 7 bits above the one after an LPS.
        const uint32_t next = encProbStates[(s >> (23 - 7 * lps)) & 0x7F];
        uint32_t state = s;
        if (OVJ2K_UNPREDICTABLE(lps | static_cast<uint32_t>(a1 < 0x8000))) state = next;
        *cx = state;
        // An is below 2^16: 15 - the index of its top bit shifts it back to at least 0x8000.
        const uint32_t n = (31 ^ static_cast<uint32_t>(__builtin_clz(an))) ^ 15;
        a = an;
        if (OVJ2K_LIKELY(static_cast<int32_t>(n) < ct)) {
            a <<= n;
            c <<= n;
            ct -= static_cast<int32_t>(n);
        } else {
            shift(n);
        }
        if constexpr (!Exact) sync = a;
    }

    // Either form, by how likely the context's state makes an LPS: the branch on the symbol pays
    // while it is rarely taken, the selects once it is often.
    OVJ2K_INLINE void encode_adaptive(uint32_t k, uint32_t d) {
        if ((ctx[k] & 0xFFFF) >= kBalancedQe) {
            encode_balanced(k, d);
        } else {
            encode(k, d);
        }
    }

    // A symbol of the uniform context: Qe 0x5601, MPS 0, no state change.
    OVJ2K_INLINE void encode_uniform(uint32_t bit) {
        constexpr uint32_t q = 0x5601;
        if (bit) {
            if (a < 2 * q) {
                c += sync - (a - q);
                a -= q;
            } else {
                c += sync - a;
                a = q;
            }
            shift(static_cast<uint32_t>(__builtin_clz(a)) - 16);
        } else {
            const uint32_t an = a - q;
            if (an >= 0x8000) {
                a = an;
                return;
            }
            if (an < q) {
                c += sync - an - q;
                a = q;
            } else {
                c += sync - an;
                a = an;
            }
            shift_one();
        }
        sync = a;
    }
};
