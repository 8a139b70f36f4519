// A plain model of the code-block encoder for tests and benchmarks: the MQ encoder of
// ITU-T T.800 Annex C written from its flowcharts, and the coding passes of Annex D written
// sample by sample with explicit neighbour counts. It shares nothing with the library's decoder
// beyond the meaning of the outputs, so a round trip checks both sides against the standard.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace t1model {

// ---- MQ encoder, Annex C.2 ----

struct QeEntry {
    uint16_t qe;
    uint8_t nmps, nlps, sw;
};

// Table C.2.
inline const QeEntry kQe[47] = {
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

// Context numbers: 0..8 zero coding, 9..13 sign, 14..16 refinement, 17 uniform, 18 run length.
constexpr int kUniform = 17;
constexpr int kRunLength = 18;

struct MqEncoder {
    uint32_t A = 0x8000, C = 0;
    int CT = 12;
    std::vector<uint8_t> out;  // bytes from BPST; B is out.back() (or the byte before BPST)
    uint8_t before = 0;        // the byte in front of BPST
    uint8_t I[19] = {};
    uint8_t MPS[19] = {};

    void reset_contexts() {
        for (int i = 0; i < 19; ++i) {
            I[i] = 0;
            MPS[i] = 0;
        }
        I[0] = 4;
        I[kRunLength] = 3;
        I[kUniform] = 46;
    }
    MqEncoder() { reset_contexts(); }

    void initenc() {
        A = 0x8000;
        C = 0;
        CT = 12;
        out.clear();
        before = 0;
    }
    uint8_t& B() { return out.empty() ? before : out.back(); }

    void byteout() {
        if (B() == 0xFF) {
            out.push_back(static_cast<uint8_t>(C >> 20));
            C &= 0xFFFFF;
            CT = 7;
        } else if (C < 0x8000000) {
            out.push_back(static_cast<uint8_t>(C >> 19));
            C &= 0x7FFFF;
            CT = 8;
        } else {
            B() = static_cast<uint8_t>(B() + 1);
            if (B() == 0xFF) {
                C &= 0x7FFFFFF;
                out.push_back(static_cast<uint8_t>(C >> 20));
                C &= 0xFFFFF;
                CT = 7;
            } else {
                out.push_back(static_cast<uint8_t>(C >> 19));
                C &= 0x7FFFF;
                CT = 8;
            }
        }
    }
    void renorme() {
        do {
            A <<= 1;
            C <<= 1;
            --CT;
            if (CT == 0) byteout();
        } while ((A & 0x8000) == 0);
    }
    void encode(int d, int cx) {
        const QeEntry& e = kQe[I[cx]];
        if (d == MPS[cx]) {
            A -= e.qe;
            if ((A & 0x8000) == 0) {
                if (A < e.qe) {
                    A = e.qe;
                } else {
                    C += e.qe;
                }
                I[cx] = e.nmps;
                renorme();
            } else {
                C += e.qe;
            }
        } else {
            A -= e.qe;
            if (A < e.qe) {
                C += e.qe;
            } else {
                A = e.qe;
            }
            if (e.sw) MPS[cx] = static_cast<uint8_t>(1 - MPS[cx]);
            I[cx] = e.nlps;
            renorme();
        }
    }
    // FLUSH (C.2.9); a final 0xFF is not part of the segment.
    std::vector<uint8_t> flush() {
        const uint32_t tempc = C + A;
        C |= 0xFFFF;
        if (C >= tempc) C -= 0x8000;
        C <<= CT;
        byteout();
        C <<= CT;
        byteout();
        std::vector<uint8_t> seg = out;
        if (!seg.empty() && seg.back() == 0xFF) seg.pop_back();
        return seg;
    }
};

// Raw (bypass) bits, most significant first; a byte after 0xFF carries 7 bits.
struct RawEncoder {
    std::vector<uint8_t> out;
    uint32_t cur = 0;
    int free = 8;
    void start() {
        out.clear();
        cur = 0;
        free = 8;
    }
    void put(int bit) {
        cur = (cur << 1) | uint32_t(bit);
        if (--free == 0) {
            out.push_back(static_cast<uint8_t>(cur));
            free = out.back() == 0xFF ? 7 : 8;
            cur = 0;
        }
    }
    bool pending() const { return free != 8 && !(free == 7 && !out.empty() && out.back() == 0xFF); }
    std::vector<uint8_t> finish() {
        if (pending()) {
            out.push_back(static_cast<uint8_t>(cur << free));  // pad with zeros
        }
        std::vector<uint8_t> seg = out;
        if (!seg.empty() && seg.back() == 0xFF) seg.pop_back();
        return seg;
    }
};

// ---- Tier-1 passes, Annex D ----

enum Band { kLL = 0, kLH = 1, kHL = 2, kHH = 3 };

struct Style {
    bool bypass = false, reset = false, termall = false, causal = false, segsym = false;
    int bad_segsym_plane = -1;  // test hook: write 1011 after the cleanup of this plane
};

struct Segment {
    std::vector<uint8_t> bytes;
    int first_pass = 0;
    int passes = 0;
};

struct Encoded {
    int planes = 0;                   // magnitude bit-planes coded (N)
    int total_passes = 0;             // 3N - 2
    std::vector<Segment> segments;    // in pass order
    // Per pass: bytes of its segment that a decoder needs to decode the segment's passes up to
    // and including this one (a truncation point; MQ lengths are generous, raw ones exact).
    std::vector<size_t> pass_end;
    // v after each pass: twice the decoded magnitude plus 2^(last plane coded), 0 if not
    // significant; snapshots[k] holds the state after pass k.
    std::vector<std::vector<uint64_t>> snapshots;
};

class Tier1Encoder {
public:
    Tier1Encoder(int h, int w, Band band, Style style) : h_(h), w_(w), band_(band), st_(style) {}

    // coef: h x w signed magnitudes in raster order.
    Encoded encode(const std::vector<int64_t>& coef) {
        const size_t n = size_t(h_) * w_;
        mag_.assign(n, 0);
        neg_.assign(n, 0);
        sig_.assign(n, 0);
        visited_.assign(n, 0);
        refined_.assign(n, 0);
        sig_plane_.assign(n, -1);
        last_plane_.assign(n, -1);
        uint64_t all = 0;
        for (size_t i = 0; i < n; ++i) {
            mag_[i] = uint64_t(coef[i] < 0 ? -coef[i] : coef[i]);
            neg_[i] = coef[i] < 0;
            all |= mag_[i];
        }
        Encoded e;
        int planes = 0;
        while (planes < 64 && (all >> planes)) ++planes;
        e.planes = planes;
        if (planes == 0) return e;
        e.total_passes = 3 * planes - 2;
        mq_.reset_contexts();
        begin_segment(0, false);
        const int last = e.total_passes - 1;
        for (int k = 0; k <= last; ++k) {
            const int p = planes - 1 - (k + 2) / 3;  // pass 0: cleanup of the top plane
            const int kind = k % 3;                  // 0 cleanup, 1 significance, 2 refinement
            const bool raw = st_.bypass && k >= 10 && kind != 0;
            if (kind == 0) cleanup(p);
            if (kind == 1) significance(p, raw);
            if (kind == 2) refinement(p, raw);
            if (st_.reset) mq_.reset_contexts();
            snapshot(e);
            e.pass_end.push_back(raw ? raw_enc_.out.size() + (raw_enc_.pending() ? 1 : 0) : mq_.out.size() + 8);
            // Where a codeword segment ends: every pass (termall), else with bypass after the
            // tenth pass, after each cleanup and after each raw refinement from then on.
            bool end = st_.termall || k == last;
            if (st_.bypass && !st_.termall) end = end || k == 9 || (k > 9 && kind != 1);
            if (end) {
                end_segment(e, k);
                if (k != last) begin_segment(k + 1, st_.bypass && k + 1 >= 10 && (k + 1) % 3 != 0);
            }
        }
        return e;
    }

private:
    size_t at(int y, int x) const { return size_t(y) * w_ + x; }

    // Significance of a neighbour as context formation sees it from sample (y, x).
    int s(int y, int /*x*/, int ny, int nx) const {
        if (ny < 0 || nx < 0 || ny >= h_ || nx >= w_) return 0;
        if (st_.causal && (y % 4) == 3 && ny == y + 1) return 0;  // next stripe not yet known
        return sig_[at(ny, nx)];
    }
    int chi(int y, int x, int ny, int nx) const {  // +1, -1 or 0
        if (!s(y, x, ny, nx)) return 0;
        return neg_[at(ny, nx)] ? -1 : 1;
    }
    int zc_context(int y, int x) const {
        int H = s(y, x, y, x - 1) + s(y, x, y, x + 1);
        int V = s(y, x, y - 1, x) + s(y, x, y + 1, x);
        const int D = s(y, x, y - 1, x - 1) + s(y, x, y - 1, x + 1) + s(y, x, y + 1, x - 1) + s(y, x, y + 1, x + 1);
        if (band_ == kHH) {
            const int HV = H + V;
            if (D >= 3) return 8;
            if (D == 2) return HV >= 1 ? 7 : 6;
            if (D == 1) return HV >= 2 ? 5 : HV == 1 ? 4 : 3;
            return HV >= 2 ? 2 : HV == 1 ? 1 : 0;
        }
        if (band_ == kHL) std::swap(H, V);
        if (H == 2) return 8;
        if (H == 1) return V >= 1 ? 7 : D >= 1 ? 6 : 5;
        if (V == 2) return 4;
        if (V == 1) return 3;
        return D >= 2 ? 2 : D == 1 ? 1 : 0;
    }
    bool any_neighbour(int y, int x) const {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if ((dy || dx) && s(y, x, y + dy, x + dx)) return true;
        return false;
    }
    // Table D.3: context and XOR bit.
    void sc_context(int y, int x, int* cx, int* xorbit) const {
        auto clamp = [](int v) { return v > 1 ? 1 : v < -1 ? -1 : v; };
        const int H = clamp(chi(y, x, y, x - 1) + chi(y, x, y, x + 1));
        const int V = clamp(chi(y, x, y - 1, x) + chi(y, x, y + 1, x));
        static const int ctx[3][3] = {{13, 12, 11}, {10, 9, 10}, {11, 12, 13}};  // [H+1][V+1]
        static const int xb[3][3] = {{1, 1, 1}, {1, 0, 0}, {0, 0, 0}};
        *cx = ctx[H + 1][V + 1];
        *xorbit = xb[H + 1][V + 1];
    }
    void code(int bit, int cx, bool raw) {
        if (raw) {
            raw_enc_.put(bit);
        } else {
            mq_.encode(bit, cx);
        }
    }
    void code_sign(int y, int x, bool raw) {
        const int sb = neg_[at(y, x)];
        if (raw) {
            raw_enc_.put(sb);
            return;
        }
        int cx, xb;
        sc_context(y, x, &cx, &xb);
        mq_.encode(sb ^ xb, cx);
    }
    void become_significant(int y, int x, int p) {
        sig_[at(y, x)] = 1;
        sig_plane_[at(y, x)] = p;
        last_plane_[at(y, x)] = p;
    }
    int bit(int y, int x, int p) const { return int((mag_[at(y, x)] >> p) & 1); }

    void significance(int p, bool raw) {
        for (int y0 = 0; y0 < h_; y0 += 4)
            for (int x = 0; x < w_; ++x)
                for (int y = y0; y < y0 + 4 && y < h_; ++y) {
                    if (sig_[at(y, x)] || !any_neighbour(y, x)) continue;
                    const int b = bit(y, x, p);
                    code(b, zc_context(y, x), raw);
                    visited_[at(y, x)] = 1;
                    if (b) {
                        code_sign(y, x, raw);
                        become_significant(y, x, p);
                    }
                }
    }
    void refinement(int p, bool raw) {
        for (int y0 = 0; y0 < h_; y0 += 4)
            for (int x = 0; x < w_; ++x)
                for (int y = y0; y < y0 + 4 && y < h_; ++y) {
                    if (!sig_[at(y, x)] || sig_plane_[at(y, x)] == p) continue;
                    int cx = 16;
                    if (!refined_[at(y, x)]) cx = any_neighbour(y, x) ? 15 : 14;
                    code(bit(y, x, p), cx, raw);
                    refined_[at(y, x)] = 1;
                    last_plane_[at(y, x)] = p;
                }
    }
    void cleanup(int p) {
        for (int y0 = 0; y0 < h_; y0 += 4)
            for (int x = 0; x < w_; ++x) {
                int y = y0;
                if (y0 + 4 <= h_) {
                    bool run = true;
                    for (int r = 0; r < 4 && run; ++r)
                        run = !sig_[at(y0 + r, x)] && !visited_[at(y0 + r, x)] && !any_neighbour(y0 + r, x);
                    if (run) {
                        int first = -1;
                        for (int r = 0; r < 4 && first < 0; ++r)
                            if (bit(y0 + r, x, p)) first = r;
                        mq_.encode(first >= 0, kRunLength);
                        if (first < 0) continue;
                        mq_.encode(first >> 1, kUniform);
                        mq_.encode(first & 1, kUniform);
                        code_sign(y0 + first, x, false);
                        become_significant(y0 + first, x, p);
                        y = y0 + first + 1;
                    }
                }
                for (; y < y0 + 4 && y < h_; ++y) {
                    if (sig_[at(y, x)] || visited_[at(y, x)]) continue;
                    const int b = bit(y, x, p);
                    mq_.encode(b, zc_context(y, x));
                    if (b) {
                        code_sign(y, x, false);
                        become_significant(y, x, p);
                    }
                }
            }
        if (st_.segsym) {
            mq_.encode(1, kUniform);
            mq_.encode(0, kUniform);
            mq_.encode(1, kUniform);
            mq_.encode(p == st_.bad_segsym_plane ? 1 : 0, kUniform);
        }
        std::fill(visited_.begin(), visited_.end(), 0);
    }

    void begin_segment(int first_pass, bool raw) {
        raw_ = raw;
        seg_open_ = true;
        seg_first_ = first_pass;
        if (raw) {
            raw_enc_.start();
        } else {
            mq_.initenc();
        }
    }
    void end_segment(Encoded& e, int last_pass) {
        Segment s;
        s.bytes = raw_ ? raw_enc_.finish() : mq_.flush();
        s.first_pass = seg_first_;
        s.passes = last_pass - seg_first_ + 1;
        e.segments.push_back(std::move(s));
        seg_open_ = false;
    }
    void snapshot(Encoded& e) {
        std::vector<uint64_t> v(mag_.size(), 0);
        for (size_t i = 0; i < v.size(); ++i) {
            const int lp = last_plane_[i];
            if (lp >= 0) v[i] = ((mag_[i] >> lp) << (lp + 1)) | (1ull << lp);
        }
        e.snapshots.push_back(std::move(v));
    }

    int h_, w_;
    Band band_;
    Style st_;
    MqEncoder mq_;
    RawEncoder raw_enc_;
    bool raw_ = false, seg_open_ = false;
    int seg_first_ = 0;
    std::vector<uint64_t> mag_;
    std::vector<uint8_t> neg_, sig_, visited_, refined_;
    std::vector<int> sig_plane_, last_plane_;
};

// ---- Packaging into layers, the way a packet decoder hands them over ----

struct LayerPlan {
    std::vector<uint8_t> data;  // the layer's bytes
    uint32_t passes = 0;
};

struct RecordPlan {
    int index;  // pass record index
    int32_t bytes;
    uint32_t passes;
};

struct Packaged {
    std::vector<LayerPlan> layers;
    std::vector<RecordPlan> records;
    int record_count = 0;  // 3N - 1 records: index 0 is the empty start point
};

// Splits the passes into layers of the given pass counts (the last layer takes what is left).
// Every chunk of a codeword segment inside one layer becomes a record at index
// (passes before the layer) + (chunk index within the layer) + 1; a segment cut by a layer
// boundary is cut at the truncation point of the layer's last pass.
inline Packaged package(const Encoded& e, const std::vector<int>& layer_passes) {
    Packaged out;
    out.record_count = e.total_passes + 1;
    int pass = 0;
    size_t seg = 0;
    size_t seg_off = 0;  // bytes of the current segment already handed out
    for (size_t l = 0; l < layer_passes.size() || pass < e.total_passes; ++l) {
        const int want = l < layer_passes.size() ? layer_passes[l] : e.total_passes - pass;
        LayerPlan lp;
        const int before = pass;
        const int end = std::min(e.total_passes, pass + want);
        int chunk = 0;
        while (pass < end) {
            const Segment& s = e.segments[seg];
            const int seg_end = s.first_pass + s.passes;
            const int take_to = std::min(end, seg_end);
            size_t bytes;
            if (take_to == seg_end) {
                bytes = s.bytes.size() - seg_off;
            } else {
                const size_t cut = std::min(s.bytes.size(), std::max(seg_off, e.pass_end[size_t(take_to - 1)]));
                bytes = cut - seg_off;
            }
            lp.data.insert(lp.data.end(), s.bytes.begin() + seg_off, s.bytes.begin() + seg_off + bytes);
            out.records.push_back({before + chunk + 1, int32_t(bytes), uint32_t(take_to - pass)});
            ++chunk;
            seg_off += bytes;
            pass = take_to;
            if (pass == seg_end) {
                ++seg;
                seg_off = 0;
            }
        }
        lp.passes = uint32_t(pass - before);
        out.layers.push_back(std::move(lp));
        if (l + 1 >= layer_passes.size() && pass >= e.total_passes) break;
    }
    return out;
}

// Deterministic pseudo-random numbers (xorshift).
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    int64_t range(int64_t lo, int64_t hi) { return lo + int64_t(next() % uint64_t(hi - lo + 1)); }
};

// One MQ decision: context 0..18, 17 being the uniform one.
struct Symbol {
    int bit;
    int cx;
};

// Symbols with skewed, context-dependent probabilities so that every state of the table is met.
inline std::vector<Symbol> random_symbols(size_t n, uint64_t seed) {
    Rng r(seed);
    std::vector<Symbol> s(n);
    for (auto& x : s) {
        x.cx = int(r.next() % 19);
        const uint64_t bias = 1 + (x.cx * 7) % 31;  // 1/32 .. 31/32 chance of a 1
        x.bit = (r.next() % 32) < bias ? 1 : 0;
        if (x.cx == 3) x.bit = 0;  // a context that climbs to the smallest Qe
    }
    return s;
}

// The flushed codeword of `syms` from a fresh coder.
inline std::vector<uint8_t> encode_symbols(const std::vector<Symbol>& syms) {
    MqEncoder enc;
    enc.initenc();
    for (const Symbol& s : syms) enc.encode(s.bit, s.cx);
    return enc.flush();
}

// Coefficients shaped like wavelet detail data: mostly small, a few large, some zero runs.
inline std::vector<int64_t> random_block(int h, int w, int bits, uint64_t seed) {
    Rng r(seed);
    std::vector<int64_t> c(size_t(h) * w);
    for (auto& v : c) {
        const uint64_t pick = r.next() % 16;
        int b = pick < 5 ? 0 : pick < 11 ? bits / 3 : pick < 15 ? 2 * bits / 3 : bits;
        if (b <= 0) {
            v = 0;
            continue;
        }
        int64_t m = int64_t(r.next() % (1ull << b));
        v = (r.next() & 1) ? -m : m;
    }
    return c;
}

}  // namespace t1model
