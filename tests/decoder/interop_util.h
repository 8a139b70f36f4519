// Test-side tools for the interoperability suite: synthetic images and their
// files (PNM, PGX, big-endian raw), the command-line encoders and reference
// decoders, an independent SIZ reader, decoding through the public interface
// and a sample comparison that names the first mismatch.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../test_util.h"
#include "ov_j2k.h"

namespace interop {

using Bytes = std::vector<unsigned char>;

inline Bytes read_file(const std::string& path) { return read_file_bytes(path); }
inline void write_file(const std::string& path, const Bytes& b) { write_file_bytes(path, b); }

// One directory per process: ctest runs the cases side by side. It goes when the
// process ends, unless OVJ2K_INTEROP_KEEP is set (to look at the files of a failure).
inline const std::string& work_dir() {
    struct Dir {
        std::string path;
        Dir() {
            path = ::testing::TempDir() + "ovj2k_interop_" + std::to_string(getpid()) + "/";
            std::filesystem::create_directories(path);
        }
        ~Dir() {
            if (std::getenv("OVJ2K_INTEROP_KEEP")) return;
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Dir dir;
    return dir.path;
}

inline bool have_tool(const std::string& tool) {
    static std::map<std::string, bool> known;
    auto it = known.find(tool);
    if (it != known.end()) return it->second;
    return known[tool] = tool_on_path(tool);
}

inline bool run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// ---- Images ----

struct Plane {
    uint32_t w = 0, h = 0;
    int depth = 8;
    bool sgn = false;
    std::vector<int32_t> v;
    int32_t at(uint32_t x, uint32_t y) const { return v[size_t(y) * w + x]; }
    int32_t lo() const { return sgn ? -(1 << (depth - 1)) : 0; }
    int32_t hi() const { return sgn ? (1 << (depth - 1)) - 1 : (1 << depth) - 1; }
};
using Planes = std::vector<Plane>;

enum class Format { kPnm, kPgx, kRaw };

// A synthetic picture: every component has the same depth and sign; dx, dy
// hold each component's subsampling (empty: 1 x 1 everywhere).
struct ImageSpec {
    uint32_t w, h, comps;
    int depth;
    bool sgn;
    Format format;
    std::vector<std::pair<uint32_t, uint32_t>> sub;
    uint32_t seed = 1;

    uint32_t dx(uint32_t c) const { return sub.empty() ? 1 : sub[c].first; }
    uint32_t dy(uint32_t c) const { return sub.empty() ? 1 : sub[c].second; }
    std::string key() const {
        std::string k = std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(comps) + (sgn ? "s" : "u") +
                        std::to_string(depth) + "f" + std::to_string(int(format)) + "r" + std::to_string(seed);
        for (auto& s : sub) k += "_" + std::to_string(s.first) + std::to_string(s.second);
        return k;
    }
    const char* extension() const {
        switch (format) {
            case Format::kPnm: return comps == 1 ? ".pgm" : ".ppm";
            case Format::kPgx: return ".pgx";
            default: return ".raw";
        }
    }
};

inline ImageSpec pnm_image(uint32_t w, uint32_t h, uint32_t comps, int depth = 8) {
    return {w, h, comps, depth, false, Format::kPnm, {}};
}
inline ImageSpec raw_image(uint32_t w, uint32_t h, uint32_t comps, int depth, bool sgn,
                           std::vector<std::pair<uint32_t, uint32_t>> sub = {}) {
    return {w, h, comps, depth, sgn, Format::kRaw, std::move(sub)};
}

inline uint32_t lcg(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// Ramps, noise, a hard edge and both extremes of the range, so every band
// carries data and the clamps are reached.
inline Planes make_planes(const ImageSpec& spec) {
    Planes out(spec.comps);
    uint32_t s = spec.seed * 2654435761u + spec.comps;
    for (uint32_t c = 0; c < spec.comps; ++c) {
        Plane& p = out[c];
        p.w = (spec.w + spec.dx(c) - 1) / spec.dx(c);
        p.h = (spec.h + spec.dy(c) - 1) / spec.dy(c);
        p.depth = spec.depth;
        p.sgn = spec.sgn;
        p.v.resize(size_t(p.w) * p.h);
        const int64_t range = int64_t(1) << spec.depth;
        for (uint32_t y = 0; y < p.h; ++y)
            for (uint32_t x = 0; x < p.w; ++x) {
                int64_t v = (int64_t(x) * 7 + int64_t(y) * 5 + c * 29) * range / 97 + int64_t(lcg(s) % (range / 8 + 2));
                if ((x / 5 + y / 3) % 4 == 0) v += range / 2;
                v %= range;
                if ((x + 3 * y + c) % 23 == 0) v = range - 1;
                if ((2 * x + y + c) % 29 == 0) v = 0;
                p.v[size_t(y) * p.w + x] = int32_t(v) + p.lo();
            }
    }
    return out;
}

inline void put_sample(Bytes& b, int32_t v, int depth) {
    if (depth > 8) b.push_back(static_cast<unsigned char>((uint32_t(v) >> 8) & 0xFF));
    b.push_back(static_cast<unsigned char>(uint32_t(v) & 0xFF));
}

// PGM or PPM (one or three unsigned components), maxval 2^depth - 1.
inline void write_pnm(const std::string& path, const Planes& planes) {
    const Plane& p0 = planes[0];
    std::string head = std::string(planes.size() == 1 ? "P5" : "P6") + "\n" + std::to_string(p0.w) + " " +
                       std::to_string(p0.h) + "\n" + std::to_string((1 << p0.depth) - 1) + "\n";
    Bytes b(head.begin(), head.end());
    for (size_t i = 0; i < p0.v.size(); ++i)
        for (const Plane& p : planes) put_sample(b, p.v[i], p.depth);
    write_file(path, b);
}

inline void write_pgx(const std::string& path, const Plane& p) {
    std::string head = std::string("PG ML ") + (p.sgn ? "-" : "+") + std::to_string(p.depth) + " " +
                       std::to_string(p.w) + " " + std::to_string(p.h) + "\n";
    Bytes b(head.begin(), head.end());
    for (int32_t v : p.v) put_sample(b, v, p.depth);
    write_file(path, b);
}

// Planar big-endian samples, each component at its own size.
inline void write_raw(const std::string& path, const Planes& planes) {
    Bytes b;
    for (const Plane& p : planes)
        for (int32_t v : p.v) put_sample(b, v, p.depth);
    write_file(path, b);
}

// The encoders' description of a raw file.
inline std::string raw_format(const ImageSpec& spec) {
    std::string f = " -F " + std::to_string(spec.w) + "," + std::to_string(spec.h) + "," + std::to_string(spec.comps) +
                    "," + std::to_string(spec.depth) + "," + (spec.sgn ? "s" : "u");
    if (!spec.sub.empty()) {
        f += "@";
        for (uint32_t c = 0; c < spec.comps; ++c)
            f += (c ? ":" : "") + std::to_string(spec.dx(c)) + "x" + std::to_string(spec.dy(c));
    }
    return f;
}

// Reads a PGX file as written by the reference decoders.
inline bool read_pgx(const std::string& path, Plane* p) {
    Bytes b = read_file(path);
    size_t eol = 0;
    while (eol < b.size() && b[eol] != '\n') ++eol;
    if (eol >= b.size()) return false;
    std::string head(b.begin(), b.begin() + long(eol));
    char e1 = 0, e2 = 0;
    if (head.size() < 6 || head.compare(0, 2, "PG") != 0) return false;
    std::stringstream ss(head.substr(2));
    ss >> e1 >> e2;
    std::string rest;
    std::getline(ss, rest);
    p->sgn = rest.find('-') != std::string::npos;
    for (char& ch : rest)
        if (ch == '+' || ch == '-') ch = ' ';
    std::stringstream nums(rest);
    if (!(nums >> p->depth >> p->w >> p->h)) return false;
    const bool big = e1 == 'M';
    const size_t bytes = p->depth > 8 ? 2 : 1;
    if (b.size() - eol - 1 < size_t(p->w) * p->h * bytes) return false;
    p->v.resize(size_t(p->w) * p->h);
    const unsigned char* q = b.data() + eol + 1;
    for (size_t i = 0; i < p->v.size(); ++i, q += bytes) {
        uint32_t u = bytes == 1 ? q[0] : big ? uint32_t(q[0]) << 8 | q[1] : uint32_t(q[1]) << 8 | q[0];
        int32_t v = int32_t(u);
        if (p->sgn && (u >> (8 * bytes - 1))) v = int32_t(u) - (int32_t(1) << (8 * bytes));
        p->v[i] = v;
    }
    return true;
}

// Reads a PGM or PPM, binary (P5, P6) or text (P2, P3), comments allowed.
inline bool read_pnm(const Bytes& b, Planes* out) {
    size_t i = 0;
    auto token = [&](std::string* t) {
        t->clear();
        while (i < b.size()) {
            if (b[i] == '#') {
                while (i < b.size() && b[i] != '\n') ++i;
            } else if (std::isspace(b[i])) {
                ++i;
            } else {
                break;
            }
        }
        while (i < b.size() && !std::isspace(b[i])) *t += char(b[i++]);
        return !t->empty();
    };
    std::string magic, tw, th, tm;
    if (!token(&magic) || !token(&tw) || !token(&th) || !token(&tm)) return false;
    const bool text = magic == "P2" || magic == "P3";
    if (!text && magic != "P5" && magic != "P6") return false;
    ++i;  // the one blank after maxval
    const uint32_t w = uint32_t(std::stoul(tw)), h = uint32_t(std::stoul(th)), maxval = uint32_t(std::stoul(tm));
    const uint32_t comps = (magic == "P6" || magic == "P3") ? 3 : 1, bytes = maxval > 255 ? 2 : 1;
    int depth = 1;
    while ((1u << depth) - 1 < maxval) ++depth;
    if (!text && b.size() - std::min(i, b.size()) < size_t(w) * h * comps * bytes) return false;
    out->assign(comps, Plane{});
    for (Plane& p : *out) p.w = w, p.h = h, p.depth = depth, p.v.resize(size_t(w) * h);
    std::string t;
    for (size_t k = 0; k < size_t(w) * h; ++k)
        for (uint32_t c = 0; c < comps; ++c) {
            if (text) {
                if (!token(&t)) return false;
                (*out)[c].v[k] = int32_t(std::stol(t));
            } else {
                (*out)[c].v[k] = bytes == 1 ? b[i] : b[i] << 8 | b[i + 1];
                i += bytes;
            }
        }
    return true;
}

// ---- Encoders and reference decoders (black boxes) ----

enum class Tool { kOpj, kGrk };
inline const char* compressor(Tool t) { return t == Tool::kOpj ? "opj_compress" : "grk_compress"; }
inline const char* decompressor(Tool t) { return t == Tool::kOpj ? "opj_decompress" : "grk_decompress"; }

// The source picture of a spec, its file written once per process.
inline const Planes& source_image(const ImageSpec& spec, std::string* path = nullptr) {
    struct Entry {
        Planes planes;
        std::string path;
    };
    static std::map<std::string, Entry> cache;
    auto it = cache.find(spec.key());
    if (it == cache.end()) {
        Entry e;
        e.planes = make_planes(spec);
        e.path = work_dir() + "src_" + spec.key() + spec.extension();
        if (spec.format == Format::kPnm) write_pnm(e.path, e.planes);
        else if (spec.format == Format::kPgx) write_pgx(e.path, e.planes[0]);
        else write_raw(e.path, e.planes);
        it = cache.emplace(spec.key(), std::move(e)).first;
    }
    if (path) *path = it->second.path;
    return it->second.planes;
}

struct Stream {
    bool ok = false;
    std::string path;
    Bytes bytes;
};

// Encodes a spec with a tool and options, once per process.
inline const Stream& encode(Tool tool, const ImageSpec& spec, const std::string& options) {
    static std::map<std::string, Stream> cache;
    static int serial = 0;
    const std::string key = std::string(compressor(tool)) + "|" + spec.key() + "|" + options;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    std::string src;
    source_image(spec, &src);
    Stream s;
    s.path = work_dir() + "enc" + std::to_string(serial++) + ".j2k";
    std::string cmd = std::string(compressor(tool)) + " -i " + src + " -o " + s.path + " " + options;
    if (spec.format == Format::kRaw) cmd += raw_format(spec);
    s.ok = run_quiet(cmd);
    if (s.ok) s.bytes = read_file(s.path);
    s.ok = s.ok && s.bytes.size() > 2;
    return cache.emplace(key, std::move(s)).first->second;
}

// Decodes a stream with a reference decoder into PGX planes, once per process.
inline const Planes* reference_decode(Tool tool, const Stream& stream, const std::string& args) {
    static std::map<std::string, std::pair<bool, Planes>> cache;
    static int serial = 0;
    const std::string key = std::string(decompressor(tool)) + "|" + stream.path + "|" + args;
    auto it = cache.find(key);
    if (it == cache.end()) {
        const std::string base = work_dir() + "ref" + std::to_string(serial++);
        std::string cmd = std::string(decompressor(tool)) + " -i " + stream.path + " -o " + base + ".pgx " + args;
        Planes planes;
        bool ok = run_quiet(cmd);
        for (int c = 0; ok; ++c) {
            Plane p;
            const std::string file = base + "_" + std::to_string(c) + ".pgx";
            if (!read_pgx(file, &p)) break;
            planes.push_back(std::move(p));
        }
        ok = ok && !planes.empty();
        it = cache.emplace(key, std::make_pair(ok, std::move(planes))).first;
    }
    return it->second.first ? &it->second.second : nullptr;
}

// ---- The SIZ marker segment, read independently of the library ----

struct Siz {
    bool ok = false;
    uint32_t X = 0, Y = 0, X0 = 0, Y0 = 0, XT = 0, YT = 0, XT0 = 0, YT0 = 0;
    struct Comp {
        int depth;
        bool sgn;
        uint32_t dx, dy;
    };
    std::vector<Comp> comps;
    uint32_t tiles_x() const { return (X - XT0 + XT - 1) / XT; }
    uint32_t tiles_y() const { return (Y - YT0 + YT - 1) / YT; }
};

inline Siz read_siz(const Bytes& b) {
    Siz s;
    auto u16 = [&](size_t i) { return uint32_t(b[i]) << 8 | b[i + 1]; };
    auto u32 = [&](size_t i) { return u16(i) << 16 | u16(i + 2); };
    if (b.size() < 4 || u16(0) != 0xFF4F || u16(2) != 0xFF51 || b.size() < 42) return s;
    const uint32_t L = u16(4);
    s.X = u32(8), s.Y = u32(12), s.X0 = u32(16), s.Y0 = u32(20);
    s.XT = u32(24), s.YT = u32(28), s.XT0 = u32(32), s.YT0 = u32(36);
    const uint32_t C = u16(40);
    if (b.size() < 42 + 3 * size_t(C) || L != 38 + 3 * C) return s;
    for (uint32_t c = 0; c < C; ++c) {
        const unsigned char* q = &b[42 + 3 * c];
        s.comps.push_back({(q[0] & 0x7F) + 1, (q[0] & 0x80) != 0, q[1], q[2]});
    }
    s.ok = true;
    return s;
}

// Offset of the first SOT marker: the end of the main header.
inline size_t main_header_end(const Bytes& b) {
    size_t i = 2;
    while (i + 4 <= b.size()) {
        const uint32_t m = uint32_t(b[i]) << 8 | b[i + 1];
        if (m == 0xFF90) return i;
        i += 2 + (size_t(b[i + 2]) << 8 | b[i + 3]);
    }
    return b.size();
}

// Tile-part headers [SOT, end of SOD) found by walking the Psot lengths.
inline std::vector<std::pair<size_t, size_t>> tile_part_headers(const Bytes& b) {
    std::vector<std::pair<size_t, size_t>> out;
    auto u16 = [&](size_t i) { return uint32_t(b[i]) << 8 | b[i + 1]; };
    size_t sot = main_header_end(b);
    while (sot + 12 <= b.size() && u16(sot) == 0xFF90) {
        const size_t psot = size_t(u16(sot + 6)) << 16 | u16(sot + 8);
        size_t i = sot;
        while (i + 4 <= b.size() && u16(i) != 0xFF93) i += 2 + u16(i + 2);
        out.emplace_back(sot, std::min(i + 2, b.size()));
        if (psot == 0) break;
        sot += psot;
    }
    return out;
}

// ---- Decoding through the public interface ----

struct Controls {
    int resolution = 1;  // 1 = full
    int quality = 1;     // 1 = every layer
    int tile = -1;
    bool region = false;
    uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int first = -1, end = -1;  // component range [first, end)
    int threads = 0;
    bool tolerant = false;
    int arithmetic = OV_J2K_ARITH_DEFAULT;  // OV_J2K_OPTION_FIXED_POINT
    int mct_level = 0;                      // component resolution of the wavelet MCT; 0 = not set
    bool keep_coded = false;                // JP2: no colour conversion by the file's profile
};

struct Decoded {
    OvJ2kStatus input_status = OV_J2K_OK;
    OvJ2kStatus status = OV_J2K_OK;   // of the retrieval (or of the first failing setter)
    uint64_t decoder_status = 0;
    uint64_t rows = 0, cols = 0, channels = 0;
    int32_t bits = 0;
    Bytes raw;
    bool ok() const { return input_status == OV_J2K_OK && status == OV_J2K_OK; }
};

inline Decoded decode(const Bytes& stream, const Controls& k = {}) {
    Decoded d;
    CodecHandle* h = nullptr;
    if (ov_j2k_create(&h) != OV_J2K_OK) {
        d.status = OV_J2K_ERR_GENERAL;
        return d;
    }
    if (k.threads) ov_j2k_set_internal_option(h, OV_J2K_OPTION_THREADS, k.threads);
    if (k.arithmetic != OV_J2K_ARITH_DEFAULT) ov_j2k_set_internal_option(h, OV_J2K_OPTION_FIXED_POINT, k.arithmetic);
    d.input_status = ov_j2k_set_input_image(h, stream.data(), stream.size());
    OvJ2kStatus st = OV_J2K_OK;
    if (d.input_status == OV_J2K_OK) {
        if (k.tolerant) st = ov_j2k_set_input_j2k_error_handling(h, OV_J2K_ERRORS_TOLERANT);
        if (!st && k.keep_coded) st = ov_j2k_set_input_jp2_color_profile_option(h, OV_J2K_PROFILE_KEEP_CODED);
        if (!st && k.resolution != 1) st = ov_j2k_set_input_j2k_resolution_level(h, k.resolution, 0);
        if (!st && k.quality != 1) st = ov_j2k_set_input_j2k_quality_level(h, k.quality);
        if (!st && k.tile >= 0) st = ov_j2k_set_input_j2k_selected_tile(h, k.tile);
        if (!st && k.region) st = ov_j2k_set_input_j2k_region_level(h, k.x0, k.y0, k.x1, k.y1);
        if (!st && k.first >= 0) st = ov_j2k_set_input_j2k_selected_channel_range(h, uint32_t(k.first), uint32_t(k.end));
        if (!st && k.mct_level) st = ov_j2k_set_input_j2k_mct_resolution_level(h, k.mct_level, 0);
        if (!st) {
            unsigned char* buf = nullptr;
            size_t len = 0;
            st = ov_j2k_get_output_image_raw(h, &buf, &len, &d.rows, &d.cols, &d.channels, &d.bits, 0);
            if (buf) {
                d.raw.assign(buf, buf + len);
                ov_j2k_free(h, buf);
            }
        }
        ov_j2k_get_input_j2k_decoder_status(h, &d.decoder_status);
    }
    d.status = st;
    ov_j2k_destroy(h);
    return d;
}

// Decodes `stream` with 1, 2 and 15 worker threads and expects each to match `base`, the
// decode with the same controls and no threads.
inline void expect_same_for_any_thread_count(const Bytes& stream, Controls c, const Decoded& base) {
    for (int n : {1, 2, 15}) {
        SCOPED_TRACE(std::to_string(n) + " threads");
        c.threads = n;
        const Decoded d = decode(stream, c);
        EXPECT_EQ(d.status, base.status);
        EXPECT_EQ(d.decoder_status, base.decoder_status);
        EXPECT_EQ(d.rows, base.rows);
        EXPECT_EQ(d.cols, base.cols);
        EXPECT_TRUE(d.raw == base.raw) << "output bytes differ from the unthreaded decode";
    }
}

// Splits planar raw output into planes shaped like `like` (sizes, depths, signs).
inline ::testing::AssertionResult split_planes(const Decoded& d, const Planes& like, Planes* out) {
    out->clear();
    size_t pos = 0;
    for (const Plane& l : like) {
        Plane p;
        p.w = l.w, p.h = l.h, p.depth = l.depth, p.sgn = l.sgn;
        const size_t bytes = l.depth > 8 ? 2 : 1;
        const size_t need = size_t(p.w) * p.h * bytes;
        if (d.raw.size() - pos < need || pos > d.raw.size())
            return ::testing::AssertionFailure() << "output of " << d.raw.size() << " bytes (" << d.cols << " x " << d.rows
                                                 << " x " << d.channels << ") is too short for the expected planes";
        p.v.resize(size_t(p.w) * p.h);
        for (size_t i = 0; i < p.v.size(); ++i) {
            const unsigned char* q = &d.raw[pos + i * bytes];
            if (bytes == 1) p.v[i] = p.sgn ? int32_t(int8_t(q[0])) : int32_t(q[0]);
            else {
                uint16_t u;
                std::memcpy(&u, q, 2);
                p.v[i] = p.sgn ? int32_t(int16_t(u)) : int32_t(u);
            }
        }
        pos += need;
        out->push_back(std::move(p));
    }
    if (pos != d.raw.size())
        return ::testing::AssertionFailure() << "output holds " << d.raw.size() << " bytes, the expected planes " << pos
                                             << " (" << d.cols << " x " << d.rows << " x " << d.channels << ")";
    return ::testing::AssertionSuccess();
}

// PSNR of planes of `depth` bits against a reference, over every sample of every plane (99 when
// equal).
inline double planes_psnr(const Planes& a, const Planes& b, int depth = 8) {
    double se = 0;
    uint64_t n = 0;
    for (size_t c = 0; c < a.size() && c < b.size(); ++c)
        for (size_t i = 0; i < a[c].v.size() && i < b[c].v.size(); ++i, ++n) {
            const double d = a[c].v[i] - b[c].v[i];
            se += d * d;
        }
    const double peak = double((1 << depth) - 1);
    if (n == 0 || se == 0) return 99;
    return 10 * std::log10(peak * peak / (se / double(n)));
}

// The part of a plane from column x0 and row y0 on (what an image offset leaves).
inline Plane crop_from(const Plane& p, uint32_t x0, uint32_t y0) {
    Plane q = p;
    q.w = p.w - x0, q.h = p.h - y0;
    q.v.clear();
    for (uint32_t y = y0; y < p.h; ++y)
        for (uint32_t x = x0; x < p.w; ++x) q.v.push_back(p.at(x, y));
    return q;
}

// The end of an encode through the interface: a J2K codestream into `out` unless an earlier
// call failed (`st`); the object is released either way.
inline OvJ2kStatus finish_j2k_encode(CodecHandle* h, OvJ2kStatus st, Bytes* out) {
    if (st == OV_J2K_OK) st = ov_j2k_set_output_type(h, OV_J2K_TYPE_J2K);
    unsigned char* buf = nullptr;
    size_t len = 0;
    if (st == OV_J2K_OK) st = ov_j2k_get_output_image(h, &buf, &len);
    out->clear();
    if (st == OV_J2K_OK && buf) out->assign(buf, buf + len);
    if (buf) ov_j2k_free(h, buf);
    ov_j2k_destroy(h);
    return st;
}

// A photograph of the test data, read once per test run.
inline const Planes& test_photo(const std::string& name) {
    static std::map<std::string, Planes> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        Planes p;
        EXPECT_TRUE(read_pnm(read_file(std::string(OVJ2K_TEST_DATA) + "/photo/" + name), &p)) << name;
        it = cache.emplace(name, std::move(p)).first;
    }
    return it->second;
}

// Sample-by-sample comparison within +-tol; names the first mismatch.
inline ::testing::AssertionResult planes_near(const Planes& got, const Planes& want, int tol) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " components, expected " << want.size();
    for (size_t c = 0; c < want.size(); ++c) {
        const Plane& g = got[c];
        const Plane& w = want[c];
        if (g.w != w.w || g.h != w.h)
            return ::testing::AssertionFailure() << "component " << c << " is " << g.w << " x " << g.h << ", expected " << w.w
                                                 << " x " << w.h;
        size_t bad = 0, first = SIZE_MAX;
        int32_t worst = 0;
        for (size_t i = 0; i < w.v.size(); ++i) {
            const int32_t diff = std::abs(g.v[i] - w.v[i]);
            if (diff > tol) {
                if (first == SIZE_MAX) first = i;
                ++bad;
            }
            worst = std::max(worst, diff);
        }
        if (bad)
            return ::testing::AssertionFailure()
                   << "component " << c << ": " << bad << " of " << w.v.size() << " samples differ by more than " << tol
                   << " (largest " << worst << "); first at x=" << first % w.w << " y=" << first / w.w << ": got "
                   << g.v[first] << ", expected " << w.v[first];
    }
    return ::testing::AssertionSuccess();
}

// Our decode of `b` with the controls `k` against the expected planes, within +-tol.
inline ::testing::AssertionResult decodes_to(const Bytes& b, const Controls& k, const Planes& want, int tol) {
    const Decoded d = decode(b, k);
    if (!d.ok()) return ::testing::AssertionFailure() << "status " << d.input_status << "/" << d.status;
    if (d.channels != want.size())
        return ::testing::AssertionFailure() << d.channels << " channels, expected " << want.size();
    Planes got;
    auto r = split_planes(d, want, &got);
    if (!r) return r;
    return planes_near(got, want, tol);
}

// A plane's samples as raw input takes them: one byte each up to 8 bits, two in host order above.
inline Bytes plane_bytes(const Plane& p) {
    Bytes b;
    for (int32_t v : p.v) {
        if (p.depth > 8) {
            const uint16_t s = uint16_t(v);
            b.push_back(uint8_t(s));
            b.push_back(uint8_t(s >> 8));
        } else {
            b.push_back(uint8_t(v));
        }
    }
    return b;
}

// Brings subsampled planes to the image grid by replication, the way the
// library's raw output does: the source column advances after every output
// column c with (c + p) a multiple of the factor, p = 1 for an even width.
inline Plane upsample_model(const Plane& p, uint32_t dx, uint32_t dy, uint32_t W, uint32_t H) {
    Plane o = p;
    o.w = W, o.h = H;
    o.v.assign(size_t(W) * H, 0);
    const uint32_t px = W % 2 == 0 ? 1 : 0, py = H % 2 == 0 ? 1 : 0;
    uint32_t i = 0;
    for (uint32_t r = 0; r < H; ++r) {
        uint32_t j = 0;
        for (uint32_t c = 0; c < W; ++c) {
            o.v[size_t(r) * W + c] = p.at(std::min(j, p.w - 1), std::min(i, p.h - 1));
            if ((c + px) % dx == 0) ++j;
        }
        if ((r + py) % dy == 0) ++i;
    }
    return o;
}

}  // namespace interop
