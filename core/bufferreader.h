// Bit reader for packet headers (0xFF bit stuffing). Never reads past `end`.
#pragma once

#include <cstdint>

struct BufferReader {
    uint32_t current;
    const unsigned char* base;
    uint64_t index;
    uint64_t end;
    int32_t bit;
};

inline void initializeBufferReader(BufferReader* r, const unsigned char* base, uint64_t start, const unsigned char* end) {
    r->current = 0;
    r->bit = -1;
    r->index = start;
    r->end = static_cast<uint64_t>(end - base);
    r->base = base;
}

inline uint32_t fetch_byte(BufferReader* r) {
    if (r->index < r->end) return r->base[r->index++];
    return 0;
}

inline int readBit(BufferReader* r) {
    if (r->bit >= 0) return (r->current >> r->bit--) & 1;
    bool stuffed = r->current == 0xFF;
    r->current = fetch_byte(r);
    if (stuffed) {
        r->bit = 5;
        return (r->current >> 6) & 1;
    }
    r->bit = 6;
    return (r->current >> 7) & 1;
}

inline int readNoBitStuffedBit(BufferReader* r) {
    if (r->bit >= 0) return (r->current >> r->bit--) & 1;
    r->current = fetch_byte(r);
    r->bit = 6;
    return (r->current >> 7) & 1;
}

inline void readPaddedByte(BufferReader* r) {
    if (r->bit >= 0) {
        r->current = 0;
        r->bit = -1;
    } else if (r->current == 0xFF) {
        r->current = fetch_byte(r);
        r->bit = 6;
    }
}

inline void readPaddedByteWithNoBitStuffing(BufferReader* r) {
    if (r->bit >= 0) {
        r->current = 0;
        r->bit = 7;
    }
}
