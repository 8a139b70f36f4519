// One encode as the encode fuzz target runs it: an image and encoder options from
// arbitrary bytes, encoded to JPEG 2000 through the public interface under a memory budget.
// The first byte picks raw samples of a geometry the next bytes choose, or the bytes
// themselves as an image file (the input readers); a third bit asks for a JP2 file instead of a
// codestream. A reversible coding without a rate must decode back to its samples exactly.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_budget.h"
#include "ov_j2k.h"

namespace encode_fuzz {

struct Bytes {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    uint8_t next() { return at < n ? p[at++] : 0; }
    uint16_t word() { return uint16_t(next() << 8 | next()); }
};

// Bytes the options take at the most.
constexpr size_t kOptionBytes = 16;

struct Knobs {
    bool reversible = true, rated = false, cropped = false;
};

// Encoder options from the bytes; setters refuse what is out of range.
Knobs set_options(CodecHandle* h, Bytes& b) {
    Knobs k;
    const uint8_t a = b.next(), c = b.next(), d = b.next(), e = b.next();
    k.reversible = !(a & 1);
    const int levels = int(a >> 1 & 7) - 1;
    ov_j2k_set_output_j2k_xform(h, k.reversible ? OV_J2K_WAVELET_5_3 : OV_J2K_WAVELET_9_7, levels > 6 ? 9 : levels);
    if (a & 0x10) ov_j2k_set_output_j2k_progression_order(h, (a >> 5) % 5);
    if (c & 1) ov_j2k_set_output_j2k_layers(h, 1 + (c >> 1 & 3));
    if (c & 8) ov_j2k_set_output_j2k_codeblock_size(h, 2 + (c >> 4 & 3), 2 + (c >> 6 & 3));
    if (d & 1) ov_j2k_set_output_j2k_tile_size(h, 1 + b.next() % 48, 1 + b.next() % 48);
    if (d & 2) {
        // The image offset leaves the columns and rows before it out of the codestream.
        const uint64_t x = b.next() % 5, y = b.next() % 5;
        k.cropped = (x || y) && ov_j2k_set_output_j2k_image_offset(h, x, y) == OV_J2K_OK;
    }
    if (d & 4) ov_j2k_set_output_j2k_tile_offset(h, b.next() % 3, b.next() % 3);
    if (d & 8) ov_j2k_set_output_j2k_tile_partition_depth(h, b.next() % 5);
    if (d & 16) ov_j2k_set_output_j2k_error_resilience(h, e & 1, e >> 1 & 1, e >> 2 & 1);
    if (d & 32) ov_j2k_set_output_j2k_tile_toc(h);
    if (d & 64) ov_j2k_set_output_j2k_tile_data_toc(h);
    if (d & 128) ov_j2k_set_output_j2k_arithmetic_coding_option(h, 1 + (e >> 3 & 3), 1);
    if (e & 0x20) {
        const uint32_t r = b.next() % 3, p = 1 + b.next() % 6;
        ov_j2k_set_output_j2k_channel_precinct_size(h, OV_J2K_ANY, r, p, p);
    }
    if (e & 0x40) ov_j2k_set_output_j2k_color_xform(h, e >> 7);
    const uint8_t rate = b.next();
    if (rate & 1) {
        k.rated = true;
        ov_j2k_set_output_j2k_ratio(h, float(1 + (rate >> 1)));
    } else if (k.reversible) {
        ov_j2k_set_output_j2k_ratio(h, 0.0f);
    } else {
        k.rated = true;
    }
    if (rate & 0x80) ov_j2k_set_internal_option(h, OV_J2K_OPTION_THREADS, 3);
    return k;
}

// A decode of `stream` into planar raw samples; true when it matches `want`.
bool decodes_to(const unsigned char* stream, size_t n, const std::vector<uint8_t>& want) {
    FuzzBudget budget{size_t(256) << 20};
    CodecHandle* h = nullptr;
    if (ov_j2k_create_with_memory_manager(&h, &budget, fuzz_budget_alloc, fuzz_budget_free) != OV_J2K_OK) return true;
    bool same = true;
    if (ov_j2k_set_input_image(h, stream, n) == OV_J2K_OK) {
        unsigned char* buf = nullptr;
        size_t len = 0;
        uint64_t rows, cols, channels;
        int32_t bits;
        if (ov_j2k_get_output_image_raw(h, &buf, &len, &rows, &cols, &channels, &bits, 0) == OV_J2K_OK) {
            same = len == want.size() && std::memcmp(buf, want.data(), len) == 0;
            ov_j2k_free(h, buf);
        }
    }
    ov_j2k_destroy(h);
    return same;
}

}  // namespace encode_fuzz

// False when a reversible coding did not decode back or a block was not given back.
inline bool encode_one(const uint8_t* data, size_t size) {
    using namespace encode_fuzz;
    if (size < 8) return true;
    Bytes b{data, size};
    const uint8_t mode = b.next();
    FuzzBudget budget{size_t(256) << 20};
    CodecHandle* h = nullptr;
    if (ov_j2k_create_with_memory_manager(&h, &budget, fuzz_budget_alloc, fuzz_budget_free) != OV_J2K_OK) return true;
    std::vector<uint8_t> samples;
    OvJ2kStatus st;
    // The options' bytes: taken now, set once the input is (setting an input resets them).
    auto option_bytes = [&] {
        Bytes o{data + b.at, std::min<size_t>(kOptionBytes, size - b.at)};
        b.at += o.n;
        return o;
    };
    Bytes options{nullptr, 0};
    if (mode & 1) {
        // The rest is an image file of any type the readers know.
        options = option_bytes();
        st = ov_j2k_set_input_image(h, data + b.at, size - b.at);
    } else {
        const uint32_t w = 1 + b.next() % 40, hgt = 1 + b.next() % 40, n = 1 + b.next() % 4;
        const uint8_t depth = b.next();
        const uint32_t p = 1 + depth % 16, bytes = p > 8 ? 2 : 1;
        const bool sgn = depth & 0x80;
        options = option_bytes();
        // Samples from the remaining bytes, repeated, inside their precision.
        samples.resize(size_t(w) * hgt * n * bytes);
        const size_t left = size - b.at;
        for (size_t i = 0; i < samples.size() / bytes; ++i) {
            uint32_t v = left ? data[b.at + (i * bytes) % left] : uint32_t(i);
            if (bytes == 2) v = v << 8 | (left ? data[b.at + (i * bytes + 1) % left] : 0u);
            v &= (1u << p) - 1;
            if (sgn && (v >> (p - 1))) v |= ~((1u << p) - 1);  // sign-extended, as planes hold them
            std::memcpy(&samples[i * bytes], &v, bytes);
        }
        st = ov_j2k_set_input_image_raw(h, samples.data(), hgt, w, n, int32_t(n * p) * (sgn ? -1 : 1), 0);
        if (mode & 2) ov_j2k_set_internal_option(h, OV_J2K_OPTION_THREADS, 2);
    }
    Knobs k = set_options(h, options);
    if (mode & 1) k.rated = true;  // nothing to compare with
    bool exact = true;
    if (st == OV_J2K_OK) {
        unsigned char* out = nullptr;
        size_t len = 0;
        ov_j2k_set_output_type(h, (mode & 4) ? OV_J2K_TYPE_JP2 : OV_J2K_TYPE_J2K);
        if (ov_j2k_get_output_image(h, &out, &len) == OV_J2K_OK) {
            if (k.reversible && !k.rated && !k.cropped) exact = decodes_to(out, len, samples);
            ov_j2k_free(h, out);
        }
    }
    ov_j2k_destroy(h);
    return exact && budget.used == 0;
}
