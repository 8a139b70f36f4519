#include "mqcoder.h"

#include <cstring>

namespace {

void byte_out(MQEncoder* mq) {
    MqEncodeRegisters r(mq);
    r.byte_out();
    r.store();
}

// A final 0xFF is no part of the codeword: the byte before it becomes pending again.
void take_back_ff(MQEncoder* mq) {
    if (mq->B == 0xFF) {
        --mq->write_pos;
        mq->B = *mq->write_pos;
    }
}

}  // namespace

void mq_encoder_init(MQEncoder* mq, CodecContext* ctx, uint8_t* buffer) {
    mq->C = 0;
    mq->A = 0x8000;
    mq->B = 0;
    mq->CT = 12;
    mq->start = buffer + 1;
    mq->write_pos = buffer;
    mq->heap = nullptr;
    mq->heap_end = nullptr;
    mq->spilled = 0;
    mq->limit = buffer + kMqWorkingBufferBytes;
    mq->context = ctx;
    mq_encoder_reset_contexts(mq);
}

void mq_encoder_reset_contexts(MQEncoder* mq) { std::memcpy(mq->ctx, INIT_ENC.data(), sizeof(mq->ctx)); }

void mq_encoder_flush(MQEncoder* mq) {
    uint32_t x = mq->C | 0xFFFF;
    if (x >= mq->C + mq->A) x -= 0x8000;
    mq->C = x;
    for (int i = 0; i < 2; ++i) {
        mq->C <<= mq->CT;
        byte_out(mq);
    }
    take_back_ff(mq);
}

void mq_encoder_predictable_termination(MQEncoder* mq) {
    int32_t k = 12 - mq->CT;
    while (k > 0) {
        mq->C <<= mq->CT;
        byte_out(mq);
        k -= mq->CT;
    }
    take_back_ff(mq);
}

void mq_encoder_restart(MQEncoder* mq) {
    // No carry reaches the pending byte: C + A stays within 2^27 until its byte-out.
    mq->C = 0;
    mq->A = 0x8000;
    mq->CT = 12;
}

int32_t getRealCompressedBufferLength(const MQEncoder* mq) {
    return static_cast<int32_t>(static_cast<uint32_t>(mq->spilled) +
                                static_cast<uint32_t>(mq->write_pos - mq->start));
}

int32_t getCompressedBufferLength(const MQEncoder* mq) {
    const int32_t n = getRealCompressedBufferLength(mq);
    return n == -1 ? 0 : n;
}

void mq_encoder_snapshot(const MQEncoder* mq, PassSnapshot* s) {
    s->C = mq->C;
    s->A = mq->A;
    s->B = mq->B;
    s->CT = mq->CT;
    s->length = getRealCompressedBufferLength(mq);
    s->spilled = mq->spilled;
    s->valid = 1;
    std::memcpy(s->ctx, mq->ctx, sizeof(s->ctx));
}

void mq_encoder_restore(MQEncoder* mq, CodecContext* ctx, uint8_t* buffer, const PassSnapshot* s,
                        bool pending_stored) {
    mq_encoder_init(mq, ctx, buffer);
    mq->C = s->C;
    mq->A = s->A;
    mq->B = s->B;
    mq->CT = s->CT;
    std::memcpy(mq->ctx, s->ctx, sizeof(mq->ctx));
    if (!pending_stored) mq->write_pos = mq->start;
}

namespace {

// Appends [from, to) to the heap block.
void append_to_heap(MQEncoder* mq, const uint8_t* from, size_t n) {
    if (n == 0) return;
    const size_t held = mq->heap ? size_t(mq->heap_end - mq->heap) : 0;
    const size_t total = checked_add(mq->context, held, n);
    uint8_t* h = static_cast<uint8_t*>(mq->heap ? SafeReallocInternal(mq->context, mq->heap, total)
                                                : SafeMallocInternal(mq->context, total));
    std::memcpy(h + held, from, n);
    mq->heap = h;
    mq->heap_end = h + total;
}

}  // namespace

void mq_encoder_spill(MQEncoder* mq) {
    const ptrdiff_t held = mq->write_pos - mq->start;
    if (held <= kMqSpillThreshold) return;
    const size_t n = size_t(held) - 1;
    append_to_heap(mq, mq->start, n);
    mq->start[0] = mq->write_pos[-1];
    mq->write_pos = mq->start + 1;
    mq->spilled += static_cast<int32_t>(n);
}

uint8_t* mq_encoder_make_room(MQEncoder* mq, uint8_t* write_pos) {
    mq->write_pos = write_pos;
    mq_encoder_spill(mq);
    if (mq->write_pos >= mq->limit) ErrorExit(mq->context, OV_J2K_ERR_INTERNAL);
    return mq->write_pos;
}

uint8_t* mq_encoder_take_bytes(MQEncoder* mq) {
    if (mq->write_pos > mq->start) {
        append_to_heap(mq, mq->start, size_t(mq->write_pos - mq->start));
        mq->spilled += static_cast<int32_t>(mq->write_pos - mq->start);
        mq->write_pos = mq->start;
    }
    uint8_t* h = mq->heap;
    mq->heap = mq->heap_end = nullptr;
    return h;
}

void mq_encoder_release(MQEncoder* mq) {
    if (mq->heap) TryFreeInternal(mq->context, mq->heap);
    mq->heap = mq->heap_end = nullptr;
}

int32_t mq_truncation_length(const PassSnapshot* s, int32_t L, const uint8_t* D, int32_t N) {
    // [lo, hi) is the interval at the snapshot, aligned with the byte being formed; bl and bh are
    // its ends at the scale of the pending byte. Every byte taken is subtracted and the next
    // byte's bits brought in, until one byte value separates the two ends.
    uint32_t lo = s->C << s->CT;
    uint32_t hi = (s->C + s->A) << s->CT;
    int32_t bl = static_cast<int32_t>(s->B), bh = static_cast<int32_t>(s->B);
    if (lo & 0x8000000) {
        ++bl;
        lo &= ~0x8000000u;
    }
    if (hi & 0x8000000) {
        ++bh;
        hi &= ~0x8000000u;
    }
    uint32_t prev = s->B;
    int32_t n = L;
    if (s->length < 0) {
        // Before the first byte-out the pending byte is the one in front of the codeword: D[0]
        // is the byte after it, so step past it first.
        bl = static_cast<int32_t>((static_cast<uint32_t>(bl - int32_t(prev)) << 8) | (lo >> 19));
        bh = static_cast<int32_t>((static_cast<uint32_t>(bh - int32_t(prev)) << 8) | (hi >> 19));
        lo = (lo & 0x7FFFF) << 8;
        hi = (hi & 0x7FFFF) << 8;
    }
    for (;;) {
        if (prev == 0xFF ? (bl <= 0x7F && bh > 0x7F) : (bl <= 0xFF && bh > 0xFF)) break;
        if (n >= N) break;
        const uint32_t x = D[n++];
        if (x == 0xFF) {
            bl = static_cast<int32_t>((static_cast<uint32_t>(bl - int32_t(x)) << 7) | (lo >> 20));
            bh = static_cast<int32_t>((static_cast<uint32_t>(bh - int32_t(x)) << 7) | (hi >> 20));
            lo = (lo & 0xFFFFF) << 7;
            hi = (hi & 0xFFFFF) << 7;
        } else {
            bl = static_cast<int32_t>((static_cast<uint32_t>(bl - int32_t(x)) << 8) | (lo >> 19));
            bh = static_cast<int32_t>((static_cast<uint32_t>(bh - int32_t(x)) << 8) | (hi >> 19));
            lo = (lo & 0x7FFFF) << 8;
            hi = (hi & 0x7FFFF) << 8;
        }
        prev = x;
    }
    return n;
}
