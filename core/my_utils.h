// Byte-order helpers and small integer functions shared by all format code.
#pragma once

#include <cstdint>

inline void read_integer_bigendian(uint32_t* out, const unsigned char* b) {
    *out = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
inline void read_word_bigendian(uint16_t* out, const unsigned char* b) { *out = uint16_t((b[0] << 8) | b[1]); }
inline void write_integer_bigendian(uint32_t v, unsigned char* b) {
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}
inline void write_word_bigendian(uint16_t v, unsigned char* b) {
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}
inline void read_integer_littleendian(uint32_t* out, const unsigned char* b) {
    *out = (uint32_t(b[3]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | uint32_t(b[0]);
}
inline void read_word_littleendian(uint16_t* out, const unsigned char* b) { *out = uint16_t((b[1] << 8) | b[0]); }
inline void write_integer_littleendian(uint32_t v, unsigned char* b) {
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}
inline void write_word_littleendian(uint16_t v, unsigned char* b) {
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}

// Index of the highest set bit; -1 for 0.
inline int32_t log2floor(uint32_t x) { return x == 0 ? -1 : 31 - __builtin_clz(x); }
// Number of significant bits: log2floor(x) + 1.
inline int32_t log2ceil(uint32_t x) { return log2floor(x) + 1; }

inline uint32_t GCD(uint32_t a, uint32_t b) {
    while (b != 0) {
        uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// ceil(a / b) for b > 0.
inline uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
