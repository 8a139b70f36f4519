// Constant tables of the tier-1 (code-block) coder, shared by the decoder and the encoder.
//
// The zero-coding tables are indexed by a 3x3 significance window (bit 0 NW, 1 N, 2 NE, 3 W,
// 4 the sample itself, 5 E, 6 SW, 7 S, 8 SE); the sign tables by a byte whose odd bits say
// "neighbour significant" and even bits "neighbour negative" (bit 1/0 N, 3/2 W, 5/4 E, 7/6 S).
// Everything is computed at compile time from the coding rules, so the rules are the source.
#pragma once

#include <array>
#include <cstdint>

namespace t1_detail {

enum ZcBand { kZcLL, kZcHL, kZcHH };

constexpr uint8_t zero_coding_label(unsigned idx, ZcBand band) {
    const unsigned nw = idx & 1, n = (idx >> 1) & 1, ne = (idx >> 2) & 1, w = (idx >> 3) & 1;
    const unsigned e = (idx >> 5) & 1, sw = (idx >> 6) & 1, s = (idx >> 7) & 1, se = (idx >> 8) & 1;
    unsigned h = w + e, v = n + s;
    const unsigned d = nw + ne + sw + se;
    if (band == kZcHH) {
        const unsigned hv = h + v;
        if (d >= 3) return 8;
        if (d == 2) return hv >= 1 ? 7 : 6;
        if (d == 1) return hv >= 2 ? 5 : (hv == 1 ? 4 : 3);
        return hv >= 2 ? 2 : (hv == 1 ? 1 : 0);
    }
    if (band == kZcHL) {
        const unsigned t = h;
        h = v;
        v = t;
    }
    if (h == 2) return 8;
    if (h == 1) return v >= 1 ? 7 : (d >= 1 ? 6 : 5);
    if (v == 2) return 4;
    if (v == 1) return 3;
    return d >= 2 ? 2 : (d == 1 ? 1 : 0);
}

constexpr std::array<uint8_t, 512> make_zero_coding_table(ZcBand band) {
    std::array<uint8_t, 512> t{};
    for (unsigned i = 0; i < 512; ++i) t[i] = zero_coding_label(i, band);
    return t;
}

// Contribution of one neighbour: +1 significant positive, -1 significant negative, 0 otherwise.
constexpr int sign_contribution(unsigned idx, unsigned sig_bit) {
    if (!((idx >> sig_bit) & 1)) return 0;
    return ((idx >> (sig_bit - 1)) & 1) ? -1 : 1;
}

constexpr int clamp1(int x) { return x > 1 ? 1 : (x < -1 ? -1 : x); }

// Label 9..13 in bits 0-3, prediction bit in bit 4.
constexpr uint8_t sign_context_entry(unsigned idx) {
    const int h = clamp1(sign_contribution(idx, 3) + sign_contribution(idx, 5));
    const int v = clamp1(sign_contribution(idx, 1) + sign_contribution(idx, 7));
    int hh = h, vv = v;
    unsigned pred = 0;
    if (hh < 0 || (hh == 0 && vv < 0)) {  // the table is odd-symmetric: flip and predict negative
        hh = -hh;
        vv = -vv;
        pred = 1;
    }
    unsigned label;
    if (hh == 1) {
        label = vv == 1 ? 13 : (vv == 0 ? 12 : 11);
    } else {
        label = vv == 1 ? 10 : 9;
    }
    return static_cast<uint8_t>(label | (pred << 4));
}

constexpr std::array<uint8_t, 256> make_sign_table(int part) {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        const uint8_t e = sign_context_entry(i);
        t[i] = part == 0 ? static_cast<uint8_t>(e & 0xF) : part == 1 ? static_cast<uint8_t>(e >> 4) : e;
    }
    return t;
}

// MQ probability states: Qe, next state after MPS, after LPS, and the MPS switch flag.
struct MqState {
    uint16_t qe;
    uint8_t nmps, nlps, sw;
};
inline constexpr MqState kMqStates[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// Decoder word for (state s, MPS m) at entry s + 46m: next entry after an MPS in bits 24-31,
// Qe in bits 8-23, next entry after an LPS (switch folded in) in bits 1-7, the MPS in bit 0.
constexpr std::array<uint32_t, 92> make_dec_prob_states() {
    std::array<uint32_t, 92> t{};
    for (unsigned m = 0; m < 2; ++m) {
        for (unsigned s = 0; s < 46; ++s) {
            const MqState& st = kMqStates[s];
            const uint32_t nmps = st.nmps + 46u * m;
            const uint32_t nlps = st.nlps + 46u * (m ^ st.sw);
            t[s + 46 * m] = (nmps << 24) | (uint32_t(st.qe) << 8) | (nlps << 1) | m;
        }
    }
    return t;
}

}  // namespace t1_detail

// Zero-coding labels 0..8: LL and LH bands, HL bands, HH bands.
inline constexpr std::array<uint8_t, 512> LL_context_table = t1_detail::make_zero_coding_table(t1_detail::kZcLL);
inline constexpr std::array<uint8_t, 512> HL_context_table = t1_detail::make_zero_coding_table(t1_detail::kZcHL);
inline constexpr std::array<uint8_t, 512> HH_context_table = t1_detail::make_zero_coding_table(t1_detail::kZcHH);

// Sign coding: context label 9..13, prediction bit, and both in one byte (label | pred << 4).
inline constexpr std::array<uint8_t, 256> CONTEXT_TABLE = t1_detail::make_sign_table(0);
inline constexpr std::array<uint8_t, 256> SIGN_TABLE = t1_detail::make_sign_table(1);
inline constexpr std::array<uint8_t, 256> SIGN_CONTEXT_TABLE = t1_detail::make_sign_table(2);

// Own sign bit of rows 0..3 in a stripe column's neighbourhood word.
inline constexpr std::array<uint64_t, 4> sign = {0x80000u, 0x1000000u, 0x2000000u, 0x40000000u};

// Neighbourhood words to OR in when row r of a column becomes significant with sign s:
// [s] own column, [2 + s] left column, [4 + s] right column, and for rows 0 and 3
// [6 + s] the same column of the stripe above (row 0) or below (row 3).
inline constexpr std::array<uint64_t, 8> Coef0 = {
    1u << 4, (1u << 4) | (1u << 19), 1u << 5, (1u << 5) | (1u << 22),
    1u << 3, (1u << 3) | (1u << 20), 1u << 16, (1u << 16) | (1ull << 31)};
inline constexpr std::array<uint64_t, 6> Coef1 = {1u << 7, (1u << 7) | (1u << 24), 1u << 8, (1u << 8) | (1u << 23),
                                                  1u << 6, (1u << 6) | (1u << 21)};
inline constexpr std::array<uint64_t, 6> Coef2 = {1u << 10, (1u << 10) | (1u << 25), 1u << 11,
                                                  (1u << 11) | (1u << 28), 1u << 9, (1u << 9) | (1u << 26)};
inline constexpr std::array<uint64_t, 8> Coef3 = {
    1u << 13, (1u << 13) | (1u << 30), 1u << 14, (1u << 14) | (1u << 29),
    1u << 12, (1u << 12) | (1u << 27), 1u << 1, (1u << 1) | (1u << 18)};

// MQ decoder state words (92 entries) and the initial word of each of the 19 contexts.
inline constexpr std::array<uint32_t, 92> decProbStates = t1_detail::make_dec_prob_states();
inline constexpr std::array<uint32_t, 19> INIT_DEC = {
    0x0505213A, 0x0156015E, 0x0156015E, 0x0156015E, 0x0156015E, 0x0156015E, 0x0156015E,
    0x0156015E, 0x0156015E, 0x0156015E, 0x0156015E, 0x0156015E, 0x0156015E, 0x0156015E,
    0x0156015E, 0x0156015E, 0x0156015E, 0x2F560103, 0x040AC118};

static_assert(decProbStates[0] == 0x0156015E && decProbStates[3] == 0x040AC118);
static_assert(decProbStates[4] == 0x0505213A && decProbStates[46] == 0x2F560103);
static_assert(INIT_DEC[0] == decProbStates[4] && INIT_DEC[1] == decProbStates[0] && INIT_DEC[18] == decProbStates[3]);
