#include "mct_markers.h"

#include <algorithm>

#include "utils.h"

namespace {

void put16(ByteStream* s, uint32_t v) {
    bytestream_write_byte(s, static_cast<unsigned char>(v >> 8));
    bytestream_write_byte(s, static_cast<unsigned char>(v));
}

}  // namespace

void write_CBD_marker(ByteStream* s, uint32_t component_count, uint8_t ssiz0) {
    if (component_count == 0 || component_count > 0x7FFF) ErrorExit(s->context, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    put16(s, 0xFF78);
    put16(s, 5);
    put16(s, component_count + 0x8000);
    bytestream_write_byte(s, ssiz0);
}

void write_MCC_marker(ByteStream* s, uint32_t component_count, const uint8_t* levels, uint32_t collection_size,
                      uint8_t wavelet) {
    const uint64_t N = component_count, G = collection_size;
    if (N == 0 || N > 0x7FFF || G == 0 || !levels) ErrorExit(s->context, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    const uint64_t Q = (N + G - 1) / G;
    const bool wide = N > 256;
    const uint64_t length = wide ? 4 * (3 * Q + N) + 9 : 2 * (6 * Q + N) + 9;
    if (length > 0xFFFF) ErrorExit(s->context, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    put16(s, 0xFF75);
    put16(s, uint32_t(length));
    for (int k = 0; k < 5; ++k) bytestream_write_byte(s, 0);
    put16(s, uint32_t(Q));
    for (uint64_t i = 0; i < Q; ++i) {
        const uint64_t first = i * G, n = std::min(G, N - first);
        bytestream_write_byte(s, 3);
        for (int side = 0; side < 2; ++side) {  // inputs, then the same list as outputs
            put16(s, uint32_t(n) | (wide ? 0x8000u : 0u));
            for (uint64_t j = 0; j < n; ++j) {
                if (wide) put16(s, uint32_t(first + j));
                else bytestream_write_byte(s, static_cast<unsigned char>(first + j));
            }
        }
        bytestream_write_byte(s, levels[i]);
        bytestream_write_byte(s, 0);
        bytestream_write_byte(s, wavelet);
        for (int k = 0; k < 4; ++k) bytestream_write_byte(s, 0);
    }
}
