// Test-side codestream tools: small image writers, the command-line encoders,
// an independent marker walker (tile-parts, PLT lengths, SOP positions) and
// rewrites of a codestream (PLT removed, packet headers moved into PPM or PPT).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <unistd.h>
#include <string>
#include <vector>

#include "../test_util.h"

namespace j2ktest {

using Bytes = std::vector<unsigned char>;

inline Bytes read_file(const std::string& path) { return read_file_bytes(path); }
inline void write_file(const std::string& path, const Bytes& b) { write_file_bytes(path, b); }

// Per process, so tests of one binary running side by side never share a file.
inline std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "ovj2k_parser_" + std::to_string(::getpid()) + "_" + name;
}

using ::tool_on_path;

// Deterministic test pictures: smooth ramps with a little noise, so every
// layer and most code-blocks carry data.
inline uint32_t noise(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
}

inline void write_pnm(const std::string& path, int w, int h, int channels, int maxval, uint32_t seed) {
    std::string header = std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(w) + " " +
                         std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
    Bytes b(header.begin(), header.end());
    uint32_t s = seed;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                uint32_t v = (static_cast<uint32_t>(x * 5 + y * 3 + c * 40) + noise(s) % 24) % (maxval + 1u);
                if (maxval > 255) {
                    b.push_back(static_cast<unsigned char>(v >> 8));
                    b.push_back(static_cast<unsigned char>(v));
                } else {
                    b.push_back(static_cast<unsigned char>(v));
                }
            }
    write_file(path, b);
}

// PGX: one component, big-endian samples, any depth up to 16, signed or not.
inline void write_pgx(const std::string& path, int w, int h, int depth, bool is_signed, uint32_t seed) {
    std::string header = std::string("PG ML ") + (is_signed ? "-" : "+") + " " + std::to_string(depth) + " " +
                         std::to_string(w) + " " + std::to_string(h) + "\n";
    Bytes b(header.begin(), header.end());
    uint32_t s = seed;
    const int bytes = depth > 8 ? 2 : 1;
    const int64_t range = int64_t(1) << depth;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // 90% of the range: full-range 16-bit samples are more than some encoders take.
            const int64_t span = range - range / 10;
            int64_t v = (x * 7 * (range >> 8 | 1) + y * 11 + static_cast<int64_t>(noise(s) % 16)) % span;
            if (is_signed) v -= span / 2;
            uint32_t u = static_cast<uint32_t>(v);
            if (bytes == 2) b.push_back(static_cast<unsigned char>(u >> 8));
            b.push_back(static_cast<unsigned char>(u));
        }
    write_file(path, b);
}

// Runs a command line, quiet; true on exit status 0.
inline bool run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// ---- Independent codestream walker ----

inline uint32_t be16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? (b[at] << 8) | b[at + 1] : 0; }
inline uint32_t be32(const Bytes& b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

struct Segment {
    uint32_t marker;
    size_t pos;     // marker position
    size_t length;  // Lxxx (0 for markers without a segment)
};

struct TilePart {
    size_t sot;        // SOT marker position
    uint32_t isot, psot, tpsot, tnsot;
    std::vector<Segment> header;  // after SOT, up to SOD
    size_t data;       // first byte after SOD
    size_t end;        // sot + psot
    std::vector<uint64_t> plt;  // packet lengths of its PLT segments
    std::vector<size_t> sops;   // SOP positions in its data
};

struct Walk {
    std::vector<Segment> main;
    std::vector<TilePart> parts;
    size_t main_end = 0;  // first SOT
    bool has_eoc = false;
};

inline bool has_segment(uint32_t m) { return !(m == 0xFF4F || m == 0xFF93 || m == 0xFFD9 || (m >= 0xFF30 && m <= 0xFF3F)); }

inline Walk walk(const Bytes& b) {
    Walk w;
    size_t at = 0;
    while (at + 2 <= b.size()) {
        uint32_t m = be16(b, at);
        if (m == 0xFF90) break;
        Segment s{m, at, has_segment(m) ? be16(b, at + 2) : 0};
        w.main.push_back(s);
        at += 2 + s.length;
    }
    w.main_end = at;
    while (at + 12 <= b.size() && be16(b, at) == 0xFF90) {
        TilePart t;
        t.sot = at;
        t.isot = be16(b, at + 4);
        t.psot = be32(b, at + 6);
        t.tpsot = b[at + 10];
        t.tnsot = b[at + 11];
        if (t.psot == 0) t.psot = static_cast<uint32_t>(b.size() - at);
        t.end = at + t.psot;
        size_t h = at + 12;
        while (h + 2 <= b.size() && be16(b, h) != 0xFF93) {
            uint32_t m = be16(b, h);
            Segment s{m, h, has_segment(m) ? be16(b, h + 2) : 0};
            t.header.push_back(s);
            if (m == 0xFF58) {  // PLT: Zplt then Iplt
                uint64_t v = 0;
                for (size_t i = h + 5; i < h + 2 + s.length; ++i) {
                    v = (v << 7) | (b[i] & 0x7F);
                    if (!(b[i] & 0x80)) {
                        t.plt.push_back(v);
                        v = 0;
                    }
                }
            }
            h += 2 + s.length;
        }
        t.data = h + 2;
        for (size_t i = t.data; i + 4 <= t.end; ++i)
            if (b[i] == 0xFF && b[i + 1] == 0x91 && b[i + 2] == 0 && b[i + 3] == 4) t.sops.push_back(i);
        w.parts.push_back(t);
        at = t.end;
    }
    w.has_eoc = at + 2 <= b.size() && be16(b, at) == 0xFFD9;
    return w;
}

// Packets of a stream with SOP markers, as {offset, length}, tile by tile in
// codestream order of tile-parts: a packet runs from its SOP to the next SOP or
// the end of its tile-part.
struct Range {
    uint64_t offset, length;
    bool operator<(const Range& o) const { return offset < o.offset; }
    bool operator==(const Range& o) const { return offset == o.offset && length == o.length; }
};

inline std::map<uint32_t, std::vector<Range>> sop_packets(const Walk& w) {
    std::map<uint32_t, std::vector<Range>> out;
    for (const TilePart& t : w.parts)
        for (size_t i = 0; i < t.sops.size(); ++i) {
            size_t end = i + 1 < t.sops.size() ? t.sops[i + 1] : t.end;
            out[t.isot].push_back({t.sops[i], end - t.sops[i]});
        }
    return out;
}

// The same from PLT lengths: a tile's lengths, in the order its tile-parts give
// them, laid over its tile-parts' data (a tile-part header may list the lengths
// of packets in later tile-parts).
inline std::map<uint32_t, std::vector<Range>> plt_packets(const Walk& w) {
    std::map<uint32_t, std::vector<Range>> out;
    std::map<uint32_t, std::vector<const TilePart*>> parts;
    for (const TilePart& t : w.parts) parts[t.isot].push_back(&t);
    for (auto& [tile, list] : parts) {
        std::vector<uint64_t> lengths;
        for (const TilePart* t : list) lengths.insert(lengths.end(), t->plt.begin(), t->plt.end());
        size_t k = 0;
        uint64_t at = list[0]->data;
        for (uint64_t len : lengths) {
            while (k < list.size() && at >= list[k]->end) {
                if (++k < list.size()) at = list[k]->data;
            }
            out[tile].push_back({at, len});
            at += len;
        }
    }
    return out;
}

inline void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

// Rebuilds a codestream from its pieces: main-header segments (keep(marker)
// decides), extra main segments, then every tile-part with its kept header
// segments, extra header bytes and new data; Psot recomputed.
struct PartOut {
    Bytes extra_header;
    Bytes data;
};

template <class Keep>
Bytes rebuild(const Bytes& b, const Walk& w, Keep keep, const Bytes& extra_main, const std::vector<PartOut>& parts,
              std::vector<size_t> order = {}) {
    if (order.empty())
        for (size_t i = 0; i < w.parts.size(); ++i) order.push_back(i);
    Bytes out;
    for (const Segment& s : w.main) {
        if (!keep(s.marker)) continue;
        out.insert(out.end(), b.begin() + s.pos, b.begin() + s.pos + 2 + s.length);
    }
    out.insert(out.end(), extra_main.begin(), extra_main.end());
    for (size_t i : order) {
        const TilePart& t = w.parts[i];
        Bytes tp;
        put16(tp, 0xFF90);
        put16(tp, 10);
        put16(tp, t.isot);
        put32(tp, 0);
        tp.push_back(static_cast<unsigned char>(t.tpsot));
        tp.push_back(static_cast<unsigned char>(t.tnsot));
        for (const Segment& s : t.header)
            if (keep(s.marker)) tp.insert(tp.end(), b.begin() + s.pos, b.begin() + s.pos + 2 + s.length);
        tp.insert(tp.end(), parts[i].extra_header.begin(), parts[i].extra_header.end());
        put16(tp, 0xFF93);
        tp.insert(tp.end(), parts[i].data.begin(), parts[i].data.end());
        uint32_t psot = static_cast<uint32_t>(tp.size());
        tp[6] = static_cast<unsigned char>(psot >> 24);
        tp[7] = static_cast<unsigned char>(psot >> 16);
        tp[8] = static_cast<unsigned char>(psot >> 8);
        tp[9] = static_cast<unsigned char>(psot);
        out.insert(out.end(), tp.begin(), tp.end());
    }
    put16(out, 0xFFD9);
    return out;
}

// The codestream without PLT (and without TLM, whose lengths would change).
inline Bytes strip_plt(const Bytes& b) {
    Walk w = walk(b);
    std::vector<PartOut> parts(w.parts.size());
    for (size_t i = 0; i < w.parts.size(); ++i)
        parts[i].data.assign(b.begin() + w.parts[i].data, b.begin() + w.parts[i].end);
    return rebuild(b, w, [](uint32_t m) { return m != 0xFF58 && m != 0xFF55; }, {}, parts);
}

// The tile-parts reordered round robin: every tile's first part, then every
// tile's second part, and so on (TLM dropped; its order would no longer hold).
inline Bytes interleave_tile_parts(const Bytes& b) {
    Walk w = walk(b);
    std::vector<PartOut> parts(w.parts.size());
    std::vector<size_t> order;
    uint32_t most = 0;
    for (size_t i = 0; i < w.parts.size(); ++i) {
        parts[i].data.assign(b.begin() + w.parts[i].data, b.begin() + w.parts[i].end);
        most = std::max(most, w.parts[i].tpsot + 1);
    }
    for (uint32_t k = 0; k < most; ++k)
        for (size_t i = 0; i < w.parts.size(); ++i)
            if (w.parts[i].tpsot == k) order.push_back(i);
    return rebuild(b, w, [](uint32_t m) { return m != 0xFF55; }, {}, parts, order);
}

// Packet headers of an SOP/EPH stream moved into PPT (per tile-part) or PPM
// (main header) segments of at most `chunk` bytes each, so headers and Nppm runs
// cross segment boundaries. SOP markers stay before the packet bodies. With
// `reverse_ppm` the PPM segments are written in descending Zppm order.
inline Bytes pack_headers(const Bytes& b, bool ppm, size_t chunk, bool reverse_ppm = false) {
    Walk w = walk(b);
    std::vector<PartOut> parts(w.parts.size());
    Bytes all_runs;  // PPM: Nppm + headers per tile-part
    for (size_t i = 0; i < w.parts.size(); ++i) {
        const TilePart& t = w.parts[i];
        Bytes headers;
        for (size_t k = 0; k < t.sops.size(); ++k) {
            size_t start = t.sops[k] + 6;
            size_t end = k + 1 < t.sops.size() ? t.sops[k + 1] : t.end;
            size_t eph = start;
            while (eph + 1 < end && !(b[eph] == 0xFF && b[eph + 1] == 0x92)) ++eph;
            headers.insert(headers.end(), b.begin() + start, b.begin() + eph + 2);
            parts[i].data.insert(parts[i].data.end(), b.begin() + t.sops[k], b.begin() + start);
            parts[i].data.insert(parts[i].data.end(), b.begin() + eph + 2, b.begin() + end);
        }
        if (ppm) {
            put32(all_runs, static_cast<uint32_t>(headers.size()));
            all_runs.insert(all_runs.end(), headers.begin(), headers.end());
        } else {
            uint32_t z = 0;
            chunk = std::max(chunk, (headers.size() + 254) / 255);  // Zppt is one byte
            for (size_t at = 0; at < headers.size() || (at == 0 && headers.empty()); at += chunk) {
                size_t n = std::min(chunk, headers.size() - at);
                put16(parts[i].extra_header, 0xFF61);
                put16(parts[i].extra_header, static_cast<uint32_t>(n + 3));
                parts[i].extra_header.push_back(static_cast<unsigned char>(z++));
                parts[i].extra_header.insert(parts[i].extra_header.end(), headers.begin() + at,
                                             headers.begin() + at + n);
                if (headers.empty()) break;
            }
        }
    }
    Bytes extra_main;
    if (ppm) {
        std::vector<Bytes> segs;
        chunk = std::max(chunk, (all_runs.size() + 254) / 255);  // Zppm is one byte
        for (size_t at = 0; at < all_runs.size(); at += chunk) {
            size_t n = std::min(chunk, all_runs.size() - at);
            Bytes s;
            put16(s, 0xFF60);
            put16(s, static_cast<uint32_t>(n + 3));
            s.push_back(static_cast<unsigned char>(segs.size()));
            s.insert(s.end(), all_runs.begin() + at, all_runs.begin() + at + n);
            segs.push_back(s);
        }
        if (reverse_ppm) std::reverse(segs.begin(), segs.end());
        for (const Bytes& s : segs) extra_main.insert(extra_main.end(), s.begin(), s.end());
    }
    return rebuild(b, w, [](uint32_t m) { return m != 0xFF58 && m != 0xFF55; }, extra_main, parts);
}

}  // namespace j2ktest
