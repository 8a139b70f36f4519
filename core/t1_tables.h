// Constant tables of the tier-1 (code-block) coder, shared by the decoder and the encoder.
//
// The zero-coding tables are indexed by a 3x3 significance window (bit 0 NW, 1 N, 2 NE, 3 W,
// 4 the sample itself, 5 E, 6 SW, 7 S, 8 SE); the sign tables by a byte whose odd bits say
// "neighbour significant" and even bits "neighbour negative" (bit 1/0 N, 3/2 W, 5/4 E, 7/6 S).
// Everything is computed at compile time from the coding rules, so the rules are the source.
#pragma once

#include <array>
#include <cstddef>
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

// One word per (state s, MPS m) at entry s + 46m, packed by pack(Qe, entry after an MPS, entry
// after an LPS with the switch folded in, m).
template <class Pack>
constexpr std::array<uint32_t, 92> make_prob_states(Pack pack) {
    std::array<uint32_t, 92> t{};
    for (unsigned m = 0; m < 2; ++m) {
        for (unsigned s = 0; s < 46; ++s) {
            const MqState& st = kMqStates[s];
            t[s + 46 * m] = pack(uint32_t(st.qe), st.nmps + 46u * m, st.nlps + 46u * (m ^ st.sw), uint32_t(m));
        }
    }
    return t;
}

// Decoder: next entry after an MPS in bits 24-31, Qe in bits 8-23, after an LPS in bits 1-7,
// the MPS in bit 0.
constexpr std::array<uint32_t, 92> make_dec_prob_states() {
    return make_prob_states([](uint32_t qe, uint32_t nmps, uint32_t nlps, uint32_t m) {
        return (nmps << 24) | (qe << 8) | (nlps << 1) | m;
    });
}

// Encoder: Qe in bits 0-15, next entry after an LPS in bits 16-22, after an MPS in bits 23-29,
// the MPS in bit 30.
constexpr std::array<uint32_t, 92> make_enc_prob_states() {
    return make_prob_states([](uint32_t qe, uint32_t nmps, uint32_t nlps, uint32_t m) {
        return (m << 30) | (nmps << 23) | (nlps << 16) | qe;
    });
}

// The sign prediction at bit 30, where the encoder carries a symbol.
constexpr std::array<uint32_t, 256> make_sign_xor_table() {
    std::array<uint32_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = uint32_t(sign_context_entry(i) >> 4) << 30;
    return t;
}

// Distortion decreases in units of 1/8192 of the squared plane step, with the six magnitude bits
// below the plane (i / 64) or the bits from the plane down (j / 64, period 128): written in
// sixty-fourths, 8192 x^2 = 2 (64 x)^2, so every entry is exact.
constexpr std::array<int32_t, 64> make_fs_table(bool lossless) {
    std::array<int32_t, 64> t{};
    for (int i = 0; i < 64; ++i) {
        const int v = 64 + i;  // 1 <= v / 64 < 2
        // Lossless: from 0 to the exact value; lossy: from 0 to the interval's mid-point 1.5.
        t[i] = lossless ? 2 * v * v : 2 * (v * v - (v - 96) * (v - 96));
    }
    return t;
}

constexpr std::array<int32_t, 256> make_fm_table(bool lossless) {
    std::array<int32_t, 256> t{};
    for (int j = 0; j < 256; ++j) {
        const int u = j % 128;  // 0 <= u / 64 < 2: the refined bit and those below it
        const int r = u < 64 ? 32 : 96;  // mid-point of the half the bit selects
        t[j] = lossless ? 2 * (u - 64) * (u - 64) : 2 * ((u - 64) * (u - 64) - (u - r) * (u - r));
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

// MQ encoder state words (layout in make_enc_prob_states) and the initial word of each context.
inline constexpr std::array<uint32_t, 92> encProbStates = t1_detail::make_enc_prob_states();
inline constexpr std::array<uint32_t, 19> INIT_ENC = {
    encProbStates[4], encProbStates[0], encProbStates[0], encProbStates[0], encProbStates[0],
    encProbStates[0], encProbStates[0], encProbStates[0], encProbStates[0], encProbStates[0],
    encProbStates[0], encProbStates[0], encProbStates[0], encProbStates[0], encProbStates[0],
    encProbStates[0], encProbStates[0], encProbStates[50], encProbStates[3]};
// Sign coding, encoder side: the prediction as a symbol word (0 or 0x40000000), same index as
// CONTEXT_TABLE.
inline constexpr std::array<uint32_t, 256> SIGN_CONTEXT_XOR_TABLE = t1_detail::make_sign_xor_table();

// Distortion decrease of a sample becoming significant (indexed by its six bits below the plane)
// and of a refinement (by the top eight bits from the bit above the plane down); the lossless
// tables serve the last plane of a reversible component.
inline constexpr std::array<int32_t, 64> fs_lossy_table = t1_detail::make_fs_table(false);
inline constexpr std::array<int32_t, 64> fs_lossless_table = t1_detail::make_fs_table(true);
inline constexpr std::array<int32_t, 256> fm_lossy_table = t1_detail::make_fm_table(false);
inline constexpr std::array<int32_t, 256> fm_lossless_table = t1_detail::make_fm_table(true);

static_assert(encProbStates[0] == 0x00AF5601 && encProbStates[46] == 0x57815601);
static_assert(fs_lossy_table[0] == 6144 && fs_lossless_table[0] == 8192 && fm_lossy_table[64] == -2048 &&
              fm_lossless_table[64] == 0);

// ---- Stripe-column words, shared by both coders ----
// Context word of a stripe column: significance of the 6 x 3 window in bits 0-17 (row -1 .. 4,
// left, own, right column), the column's own rows at bits 4, 7, 10, 13; signs of the edge
// neighbours and of the own rows in bits 18-31 (own rows 19, 24, 25, 30). Flag word: the
// significance snapshot at the same bits, rows refined (16-19), rows coded by a significance
// pass (24-27) and, in a stripe's first column, the stripe flags.
inline constexpr uint32_t kSnapshotMask = 0x2490;      // rows 0..3 significant before the current plane
inline constexpr uint32_t kRefinedMask = 0xF0000;      // rows 0..3 refined at least once
inline constexpr uint32_t kStripeAllSignificant = 1u << 20;
inline constexpr uint32_t kStripeAllRefined = 1u << 21;
inline constexpr uint32_t kStripeCleanupDone = 1u << 29;
inline constexpr uint32_t kSpCodedBase = 24;           // bits 24..27: row coded in a significance pass
inline constexpr uint32_t kOwnSig[4] = {0x10, 0x80, 0x400, 0x2000};
inline constexpr int kOwnSignBit[4] = {19, 24, 25, 30};
inline constexpr int kSignShift[4] = {18, 19, 24, 25};

// Neighbours of row R (vertically causal: row 3 ignores the row below).
template <int R, bool VC>
constexpr uint32_t neighbour_mask() {
    return (VC && R == 3) ? 0x5E00ull : (0x1EFull << (3 * R));
}

template <int R, bool VC>
[[gnu::always_inline]] inline uint32_t zc_index(uint32_t nb) {
    if constexpr (VC && R == 3) return static_cast<uint32_t>((nb >> 9) & 0x2F);
    return static_cast<uint32_t>((nb >> (3 * R)) & 0x1EF);
}

template <int R, bool VC>
[[gnu::always_inline]] inline uint32_t sc_index(uint32_t nb) {
    if constexpr (VC && R == 3) return static_cast<uint32_t>(((nb >> 9) & 0x2A) | ((nb >> 25) & 0x15));
    return static_cast<uint32_t>(((nb >> (3 * R)) & 0xAA) | ((nb >> kSignShift[R]) & 0x55));
}

// Row R of the column at `st` became significant with sign s: inform it and its neighbours.
// `Col` is a stripe column's state, whose `neighbourhood` is its context word.
template <int R, class Col>
[[gnu::always_inline]] inline void spread(uint32_t& nb, Col* st, ptrdiff_t stride, uint32_t s) {
    if constexpr (R == 0) {
        nb |= Coef0[s];
        st[-1].neighbourhood |= Coef0[2 + s];
        st[1].neighbourhood |= Coef0[4 + s];
        st[-stride].neighbourhood |= Coef0[6 + s];
        st[-stride - 1].neighbourhood |= 1u << 17;
        st[-stride + 1].neighbourhood |= 1u << 15;
    } else if constexpr (R == 1) {
        nb |= Coef1[s];
        st[-1].neighbourhood |= Coef1[2 + s];
        st[1].neighbourhood |= Coef1[4 + s];
    } else if constexpr (R == 2) {
        nb |= Coef2[s];
        st[-1].neighbourhood |= Coef2[2 + s];
        st[1].neighbourhood |= Coef2[4 + s];
    } else {
        nb |= Coef3[s];
        st[-1].neighbourhood |= Coef3[2 + s];
        st[1].neighbourhood |= Coef3[4 + s];
        st[stride].neighbourhood |= Coef3[6 + s];
        st[stride - 1].neighbourhood |= 1u << 2;
        st[stride + 1].neighbourhood |= 1u << 0;
    }
}
