// Decimal numbers in the text headers and samples of the simple image formats.
#pragma once

#include <cstdint>

// Characters of v in decimal: 1 for 0, one more for the minus sign of a negative value.
inline uint32_t decimal_digits(int64_t v) {
    uint64_t m = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    uint32_t n = 1;
    while (m >= 10) {
        m /= 10;
        ++n;
    }
    return n + (v < 0 ? 1 : 0);
}

inline uint32_t decimal_digits_u(uint64_t v) {
    uint32_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// Writes v in decimal at p (no terminating zero) and returns the end.
inline unsigned char* append_decimal(unsigned char* p, uint64_t v) {
    unsigned char tmp[20];
    int n = 0;
    do {
        tmp[n++] = static_cast<unsigned char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = tmp[--n];
    return p;
}

inline unsigned char* append_text(unsigned char* p, const char* s) {
    while (*s) *p++ = static_cast<unsigned char>(*s++);
    return p;
}
