// Bit writer for packet headers (0xFF bit stuffing) into a growing tracked buffer.
#pragma once

#include "utils.h"

struct BufferWriter {
    uint8_t current;
    unsigned char* buffer;
    uint8_t last;
    uint32_t count;
    int32_t bit;
    uint32_t step;
    int32_t since_growth;
};

void initializeBufferWriter(CodecContext* ctx, BufferWriter* w, uint32_t capacity);
void writeBit(CodecContext* ctx, BufferWriter* w, int bit);
void writeNoBitStuffedBit(CodecContext* ctx, BufferWriter* w, int bit);
void writeBitStuffedPaddedByte(CodecContext* ctx, BufferWriter* w, uint8_t last_byte);
inline uint32_t getBufferLength(const BufferWriter* w) { return w->count; }
inline void freeBufferWriter(CodecContext*, BufferWriter*) {}
