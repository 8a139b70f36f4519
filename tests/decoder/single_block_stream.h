// Codestreams of one tile, one component without wavelet levels, one precinct and one
// code-block, as an external encoder writes them: the code-block's style, quantisation, layer
// contributions and segment records, for tier-1 tests on real code-blocks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "codeblock.h"
#include "test_util.h"

namespace single_block {

// Samples of an 8-bit binary PGM (P5, maxval 255).
inline std::vector<int> read_pgm(const std::string& path, uint32_t* w, uint32_t* h) {
    const auto d = read_file_bytes(path);
    std::string head(d.begin(), d.begin() + std::min<size_t>(d.size(), 64));
    unsigned ww = 0, hh = 0, mx = 0;
    int used = 0;
    if (std::sscanf(head.c_str(), "P5 %u %u %u%n", &ww, &hh, &mx, &used) != 3) return {};
    *w = ww;
    *h = hh;
    std::vector<int> px;
    for (size_t i = size_t(used) + 1; i < d.size(); ++i) px.push_back(d[i]);
    return px;
}

// Packet-header bits: most significant first, seven bits in a byte after 0xFF.
struct HeaderBits {
    const std::vector<uint8_t>& d;
    size_t pos;
    uint32_t cur = 0;
    int left = 0;
    int bit() {
        if (left == 0) {
            left = cur == 0xFF ? 7 : 8;
            cur = d.at(pos++);
        }
        return int((cur >> --left) & 1);
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        while (n--) v = (v << 1) | uint32_t(bit());
        return v;
    }
    size_t align() {
        left = 0;
        if (cur == 0xFF) ++pos;
        cur = 0;
        return pos;
    }
};

// One image of one tile, one component, no wavelet levels, one precinct and one code-block:
// the main header gives the style and quantisation, each layer is one packet.
struct SingleBlockStream {
    uint32_t w = 0, h = 0;
    uint8_t style = 0, transform = 0;
    uint16_t layers = 0;
    uint32_t guard = 0, exponent = 0, mantissa = 0;
    uint32_t zero_bitplanes = 0;
    std::vector<uint8_t> bytes;
    std::vector<LayerContribution> contrib;
    std::vector<std::pair<int, int32_t>> records;  // index, length
    std::vector<uint32_t> record_passes;
};

inline bool parse_single_block(const std::string& path, SingleBlockStream* s) {
    s->bytes = read_file_bytes(path);
    const auto& d = s->bytes;
    auto u16 = [&](size_t i) { return uint32_t(d.at(i) << 8 | d.at(i + 1)); };
    auto u32 = [&](size_t i) { return u16(i) << 16 | u16(i + 2); };
    if (d.size() < 4 || u16(0) != 0xFF4F) return false;
    size_t i = 2;
    while (u16(i) != 0xFF90) {
        const uint32_t m = u16(i), len = u16(i + 2);
        if (m == 0xFF51) {
            s->w = u32(i + 6) - u32(i + 14);
            s->h = u32(i + 10) - u32(i + 18);
        } else if (m == 0xFF52) {
            s->layers = uint16_t(u16(i + 6));
            if (d.at(i + 9) != 0) return false;  // wavelet levels
            s->style = d.at(i + 12);
            s->transform = d.at(i + 13);
        } else if (m == 0xFF5C) {
            const uint32_t sq = d.at(i + 4);
            s->guard = sq >> 5;
            if ((sq & 0x1F) == 0) {
                s->exponent = d.at(i + 5) >> 3;
            } else {
                s->exponent = u16(i + 5) >> 11;
                s->mantissa = u16(i + 5) & 0x7FF;
            }
        }
        i += 2 + len;
    }
    const size_t tile_end = i + u32(i + 6);
    i += 12;
    if (u16(i) != 0xFF93) return false;
    i += 2;
    const bool bypass = s->style & 1, termall = s->style & 4;
    // Codeword segment boundaries: after every pass, or for bypass after pass 9 and then after
    // every cleanup and every raw refinement.
    auto ends_segment = [&](uint32_t k) { return termall || (bypass && (k == 9 || (k > 9 && k % 3 != 1))); };
    uint32_t passes_before = 0, lblock = 3, inc_low = 0;
    bool included = false;
    size_t pos = i;
    for (uint16_t l = 0; l < s->layers; ++l) {
        HeaderBits hb{d, pos};
        LayerContribution lc{};
        if (hb.bit()) {
            bool in = false;
            if (!included) {
                while (inc_low <= l && !in) {
                    if (hb.bit()) {
                        in = true;
                    } else {
                        ++inc_low;
                    }
                }
                if (in) {
                    included = true;
                    uint32_t z = 0;
                    while (!hb.bit()) ++z;
                    s->zero_bitplanes = z;
                }
            } else {
                in = hb.bit();
            }
            if (in) {
                uint32_t n;
                if (!hb.bit()) {
                    n = 1;
                } else if (!hb.bit()) {
                    n = 2;
                } else if (uint32_t v = hb.bits(2); v < 3) {
                    n = 3 + v;
                } else if (uint32_t v5 = hb.bits(5); v5 < 31) {
                    n = 6 + v5;
                } else {
                    n = 37 + hb.bits(7);
                }
                while (hb.bit()) ++lblock;
                uint32_t k = passes_before, chunk = 0;
                while (k < passes_before + n) {
                    uint32_t len = 1;
                    while (k + len < passes_before + n && !ends_segment(k + len - 1)) ++len;
                    const uint32_t nbits = lblock + uint32_t(std::log2(double(len)));
                    const int32_t bytes = int32_t(hb.bits(int(nbits)));
                    s->records.push_back({int(passes_before + chunk + 1), bytes});
                    s->record_passes.push_back(len);
                    lc.bytes += uint32_t(bytes);
                    k += len;
                    ++chunk;
                }
                lc.passes = n;
                passes_before += n;
            }
        }
        pos = hb.align();
        lc.data = lc.bytes ? s->bytes.data() + pos : nullptr;
        pos += lc.bytes;
        if (pos > tile_end) return false;
        s->contrib.push_back(lc);
    }
    return true;
}

}  // namespace single_block
