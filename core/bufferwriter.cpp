#include "bufferwriter.h"

namespace {

void store_byte(CodecContext* ctx, BufferWriter* w) {
    if (w->since_growth == static_cast<int32_t>(w->step) - 1) {
        w->buffer = static_cast<unsigned char*>(
            SafeReallocInternal(ctx, w->buffer, checked_add(ctx, size_t(w->count) + w->step, 1)));
        w->since_growth = -1;
    }
    w->buffer[w->count++] = w->current;
    w->last = w->current;
    w->current = 0;
    ++w->since_growth;
}

void put_bit(CodecContext* ctx, BufferWriter* w, int bit, bool stuffing) {
    if (bit == 1) w->current |= uint8_t(1u << w->bit);
    if (--w->bit < 0) {
        bool was_ff = w->current == 0xFF;
        store_byte(ctx, w);
        w->bit = (stuffing && was_ff) ? 6 : 7;
    }
}

}  // namespace

void initializeBufferWriter(CodecContext* ctx, BufferWriter* w, uint32_t capacity) {
    if (capacity == 0) capacity = 1;
    w->step = capacity;
    w->bit = 7;
    w->current = 0;
    w->last = 0;
    w->count = 0;
    w->since_growth = 0;
    w->buffer = static_cast<unsigned char*>(SafeMallocInternal(ctx, capacity));
}

void writeBit(CodecContext* ctx, BufferWriter* w, int bit) { put_bit(ctx, w, bit, true); }

void writeNoBitStuffedBit(CodecContext* ctx, BufferWriter* w, int bit) { put_bit(ctx, w, bit, false); }

void writeBitStuffedPaddedByte(CodecContext* ctx, BufferWriter* w, uint8_t last_byte) {
    if (w->bit != 7) {
        store_byte(ctx, w);
    } else if (last_byte == 0xFF) {
        w->current = 0;
        store_byte(ctx, w);
    }
    w->bit = 7;
    w->current = 0;
}
