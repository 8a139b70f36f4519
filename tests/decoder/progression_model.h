// An independent model of the packet order of a tile, written straight from
// ISO/IEC 15444-1 B.12: every grid position is stepped through one by one, so
// it shares nothing with the decoder's own loops.
#pragma once

#include <set>
#include <tuple>
#include <vector>

#include "decoder/j2k_stream_util.h"

namespace j2ktest {

// Reads a codestream's headers into plain numbers and lists from them, for one tile, the packets
// in the order the stream should carry them. model_of fills a StreamModel, tile_geometry turns it
// and a tile index into precinct counts per component and resolution, and model_packets walks the
// progression volumes over those counts. model_precinct_id needs the geometry of the same model
// and tile that the packet came from. Header bytes are used as they are read, so the input has to
// be a well-formed stream.
struct ModelComponent {
    uint32_t xr = 1, yr = 1;
    uint32_t levels = 0;
    // Exponents of two, indexed by resolution with 0 the smallest. They have no initial value:
    // entries 0 to levels hold something only once model_coding_style has run.
    uint32_t ppx[33], ppy[33];
};

// One progression volume. rs and cs are the first resolution and component; lye, re and ce are
// exclusive ends. There is no first layer, since every volume counts layers from 0.
struct ModelPoc {
    uint32_t rs, cs, lye, re, ce, order;
};

struct StreamModel {
    uint64_t xsiz = 0, ysiz = 0, xo = 0, yo = 0, xt = 0, yt = 0, xto = 0, yto = 0;
    uint32_t csiz = 0, layers = 0, order = 0;
    uint32_t tiles_across = 0, tiles_down = 0;
    bool sop = false, eph = false;
    std::vector<ModelComponent> comps;
    std::vector<ModelPoc> main_poc;
    // Keyed by tile index. A tile without an entry falls back to main_poc, then to the order and
    // layers of the COD segment.
    std::map<uint32_t, std::vector<ModelPoc>> tile_poc;
};

// Here at is the byte holding the level count, which COD and COC share as the start of the same
// layout; precinct bytes begin five bytes later, one per resolution.
inline void model_coding_style(ModelComponent& mc, const Bytes& b, size_t at, bool explicit_pp) {
    mc.levels = b[at];
    for (uint32_t r = 0; r <= mc.levels && r < 33; ++r) {
        if (explicit_pp) {
            // The low four bits are the width exponent, the high four the height: 0x54 gives
            // precincts 16 wide and 32 high.
            mc.ppx[r] = b[at + 5 + r] & 15;
            mc.ppy[r] = b[at + 5 + r] >> 4;
        } else {
            // Without explicit sizes a precinct is 32768 samples each way.
            mc.ppx[r] = mc.ppy[r] = 15;
        }
    }
}

inline std::vector<ModelPoc> model_poc(const Bytes& b, const Segment& s, uint32_t csiz) {
    std::vector<ModelPoc> v;
    bool wide = csiz > 256;
    // The length counts its own two bytes but not the marker. With up to 256 components an entry
    // takes 7 bytes, so a length of 16 holds (16 - 2) / 7 = 2 entries; above that both component
    // fields grow to two bytes, making 9.
    size_t n = (s.length - 2) / (wide ? 9 : 7);
    size_t at = s.pos + 4;
    for (size_t i = 0; i < n; ++i) {
        ModelPoc e;
        e.rs = b[at++];
        if (wide) { e.cs = be16(b, at); at += 2; } else { e.cs = b[at++]; }
        e.lye = be16(b, at);
        at += 2;
        e.re = b[at++];
        if (wide) { e.ce = be16(b, at); at += 2; } else { e.ce = b[at++]; }
        e.order = b[at++];
        v.push_back(e);
    }
    return v;
}

inline StreamModel model_of(const Bytes& b) {
    StreamModel m;
    Walk w = walk(b);
    for (const Segment& s : w.main) {
        size_t at = s.pos + 4;
        if (s.marker == 0xFF51) {
            // Skips the two-byte capabilities field. The eight pointers below must stay in the
            // order of the fields in the segment.
            at += 2;
            uint64_t* f[8] = {&m.xsiz, &m.ysiz, &m.xo, &m.yo, &m.xt, &m.yt, &m.xto, &m.yto};
            for (auto* v : f) {
                *v = be32(b, at);
                at += 4;
            }
            m.csiz = be16(b, at);
            at += 2;
            // COD writes into these entries, so SIZ has to come first among the main segments.
            m.comps.resize(m.csiz);
            for (uint32_t c = 0; c < m.csiz; ++c) {
                m.comps[c].xr = b[at + 1];
                m.comps[c].yr = b[at + 2];
                at += 3;
            }
            // Rounded up, so a partial last tile counts: an xsiz of 312, tile offset 7 and tile
            // width 96 give (312 - 7 + 95) / 96 = 4.
            m.tiles_across = static_cast<uint32_t>((m.xsiz - m.xto + m.xt - 1) / m.xt);
            m.tiles_down = static_cast<uint32_t>((m.ysiz - m.yto + m.yt - 1) / m.yt);
        } else if (s.marker == 0xFF52) {
            uint8_t scod = b[at];
            m.sop = scod & 2;
            m.eph = scod & 4;
            m.order = b[at + 1];
            m.layers = be16(b, at + 2);
            for (auto& mc : m.comps) model_coding_style(mc, b, at + 5, scod & 1);
        }
    }
    for (const Segment& s : w.main) {  // COC after COD, whatever their order
        if (s.marker != 0xFF53) continue;
        size_t at = s.pos + 4;
        uint32_t c = m.csiz > 256 ? be16(b, at) : b[at];
        at += m.csiz > 256 ? 2 : 1;
        if (c < m.csiz) model_coding_style(m.comps[c], b, at + 1, b[at] & 1);
    }
    for (const Segment& s : w.main)
        if (s.marker == 0xFF5F) {
            auto v = model_poc(b, s, m.csiz);
            m.main_poc.insert(m.main_poc.end(), v.begin(), v.end());
        }
    // Entries are appended in walk order, so a tile whose POC segments are spread over several
    // tile-parts gets one continuous list.
    for (const TilePart& t : w.parts)
        for (const Segment& s : t.header)
            if (s.marker == 0xFF5F) {
                auto v = model_poc(b, s, m.csiz);
                m.tile_poc[t.isot].insert(m.tile_poc[t.isot].end(), v.begin(), v.end());
            }
    return m;
}

struct ModelPacket {
    uint32_t c, r, p, l;
};

// Tile bounds on the reference grid, ends exclusive. The vectors are indexed [c][r] and hold
// levels + 1 entries for a component, so r must be checked against its levels first.
struct TileGeometry {
    uint64_t tx0, ty0, tx1, ty1;
    // per component, per resolution
    std::vector<std::vector<uint64_t>> trx0, try0, npx, npy;
};

inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

inline TileGeometry tile_geometry(const StreamModel& m, uint32_t t) {
    TileGeometry g;
    uint64_t p = t % m.tiles_across, q = t / m.tiles_across;
    // The tile grid may begin before the image and run past it, so border tiles are clipped: with
    // tile offset 7, width 96 and image offset 11, tile 0 spans 11 to 103.
    g.tx0 = std::max(m.xto + p * m.xt, m.xo);
    g.tx1 = std::min(m.xto + (p + 1) * m.xt, m.xsiz);
    g.ty0 = std::max(m.yto + q * m.yt, m.yo);
    g.ty1 = std::min(m.yto + (q + 1) * m.yt, m.ysiz);
    for (const ModelComponent& mc : m.comps) {
        std::vector<uint64_t> a, b2, c2, d;
        uint64_t tcx0 = cdiv(g.tx0, mc.xr), tcx1 = cdiv(g.tx1, mc.xr);
        uint64_t tcy0 = cdiv(g.ty0, mc.yr), tcy1 = cdiv(g.ty1, mc.yr);
        for (uint32_t r = 0; r <= mc.levels; ++r) {
            // Each resolution below the top halves the size, rounding up.
            uint64_t div = uint64_t(1) << (mc.levels - r);
            uint64_t x0 = cdiv(tcx0, div), x1 = cdiv(tcx1, div), y0 = cdiv(tcy0, div), y1 = cdiv(tcy1, div);
            uint64_t px = uint64_t(1) << mc.ppx[r], py = uint64_t(1) << mc.ppy[r];
            a.push_back(x0);
            b2.push_back(y0);
            // Precincts are anchored at 0, not at the tile's edge: x from 30 to 70 with px 32
            // touches ceil(70 / 32) - 30 / 32 = 3. The test for empty is needed because x0 = x1 =
            // 33 would otherwise count 2 - 1 = 1.
            c2.push_back(x1 > x0 ? cdiv(x1, px) - x0 / px : 0);
            d.push_back(y1 > y0 ? cdiv(y1, py) - y0 / py : 0);
        }
        g.trx0.push_back(a);
        g.try0.push_back(b2);
        g.npx.push_back(c2);
        g.npy.push_back(d);
    }
    return g;
}

inline uint64_t model_nprec(const TileGeometry& g, uint32_t c, uint32_t r) { return g.npx[c][r] * g.npy[c][r]; }

// The packet sequence of tile t.
inline std::vector<ModelPacket> model_packets(const StreamModel& m, uint32_t t) {
    std::vector<ModelPacket> out;
    TileGeometry g = tile_geometry(m, t);
    uint32_t maxl = 0;
    for (auto& mc : m.comps) maxl = std::max(maxl, mc.levels);
    std::vector<ModelPoc> volumes;
    auto tp = m.tile_poc.find(t);
    // A tile's own volumes replace the main header's entirely; the two lists are never joined.
    if (tp != m.tile_poc.end() && !tp->second.empty())
        volumes = tp->second;
    else if (!m.main_poc.empty())
        volumes = m.main_poc;
    else
        volumes.push_back({0, 0, m.layers, maxl + 1, m.csiz, m.order});
    // Volumes may overlap, and a packet is sent just once. A volume with lye 3 after one with lye
    // 1 over the same range therefore adds only layers 1 and 2.
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> seen;
    auto emit = [&](uint32_t c, uint32_t r, uint32_t p, uint32_t l) {
        if (seen.insert({c, r, p, l}).second) out.push_back({c, r, p, l});
    };
    // Does precinct start at (x, y) for component c, resolution r? Gives its index.
    auto at = [&](uint64_t x, uint64_t y, uint32_t c, uint32_t r, uint32_t* p) {
        const ModelComponent& mc = m.comps[c];
        // The level check must come first, as it guards the index into npx and npy.
        if (r > mc.levels || model_nprec(g, c, r) == 0) return false;
        uint32_t s = mc.levels - r;
        // Precinct size on the reference grid. Widened to 64 bits before the shift, since the
        // exponent alone can pass 31.
        uint64_t ys = uint64_t(mc.yr) << (mc.ppy[r] + s), xs = uint64_t(mc.xr) << (mc.ppx[r] + s);
        // A precinct cut by the tile's top edge has no multiple of ys inside the tile, so it
        // starts at ty0. With yr 1, ppy 5, s 1 and ty0 3, try0 is 2 and ys is 64: precinct rows
        // start at y = 3 and y = 64.
        bool ycond = y % ys == 0 || (y == g.ty0 && ((g.try0[c][r] << s) % (uint64_t(1) << (mc.ppy[r] + s))) != 0);
        bool xcond = x % xs == 0 || (x == g.tx0 && ((g.trx0[c][r] << s) % (uint64_t(1) << (mc.ppx[r] + s))) != 0);
        if (!ycond || !xcond) return false;
        // Index relative to the tile's first precinct, then raster order. In the example above y =
        // 64 gives 32 / 32 - 2 / 32 = row 1.
        uint64_t kx = cdiv(x, uint64_t(mc.xr) << s) / (uint64_t(1) << mc.ppx[r]) - g.trx0[c][r] / (uint64_t(1) << mc.ppx[r]);
        uint64_t ky = cdiv(y, uint64_t(mc.yr) << s) / (uint64_t(1) << mc.ppy[r]) - g.try0[c][r] / (uint64_t(1) << mc.ppy[r]);
        *p = static_cast<uint32_t>(kx + g.npx[c][r] * ky);
        return true;
    };
    for (const ModelPoc& v : volumes) {
        // The ends in a POC may exceed what the stream has; unclamped, ce would index past comps.
        uint32_t le = std::min(v.lye, m.layers), re = std::min(v.re, maxl + 1), ce = std::min(v.ce, m.csiz);
        uint32_t p;
        // Orders 0 to 4 are LRCP, RLCP, RPCL, PCRL and CPRL. Any other value adds no packets.
        switch (v.order) {
            case 0:
                for (uint32_t l = 0; l < le; ++l)
                    for (uint32_t r = v.rs; r < re; ++r)
                        for (uint32_t c = v.cs; c < ce; ++c)
                            if (r <= m.comps[c].levels)
                                for (uint32_t q = 0; q < model_nprec(g, c, r); ++q) emit(c, r, q, l);
                break;
            case 1:
                for (uint32_t r = v.rs; r < re; ++r)
                    for (uint32_t l = 0; l < le; ++l)
                        for (uint32_t c = v.cs; c < ce; ++c)
                            if (r <= m.comps[c].levels)
                                for (uint32_t q = 0; q < model_nprec(g, c, r); ++q) emit(c, r, q, l);
                break;
            case 2:
                // Position orders visit components with different subsampling on the shared
                // reference grid; at() accepts one position per precinct, so each is met once in a
                // volume.
                for (uint32_t r = v.rs; r < re; ++r)
                    for (uint64_t y = g.ty0; y < g.ty1; ++y)
                        for (uint64_t x = g.tx0; x < g.tx1; ++x)
                            for (uint32_t c = v.cs; c < ce; ++c)
                                if (at(x, y, c, r, &p))
                                    for (uint32_t l = 0; l < le; ++l) emit(c, r, p, l);
                break;
            case 3:
                for (uint64_t y = g.ty0; y < g.ty1; ++y)
                    for (uint64_t x = g.tx0; x < g.tx1; ++x)
                        for (uint32_t c = v.cs; c < ce; ++c)
                            for (uint32_t r = v.rs; r < re; ++r)
                                if (at(x, y, c, r, &p))
                                    for (uint32_t l = 0; l < le; ++l) emit(c, r, p, l);
                break;
            case 4:
                for (uint32_t c = v.cs; c < ce; ++c)
                    for (uint64_t y = g.ty0; y < g.ty1; ++y)
                        for (uint64_t x = g.tx0; x < g.tx1; ++x)
                            for (uint32_t r = v.rs; r < re; ++r)
                                if (at(x, y, c, r, &p))
                                    for (uint32_t l = 0; l < le; ++l) emit(c, r, p, l);
                break;
        }
    }
    return out;
}

// JPIP-style precinct identifier of a model packet.
inline uint64_t model_precinct_id(const StreamModel& m, const TileGeometry& g, uint32_t t, const ModelPacket& k) {
    // Number of the precinct within its component, counting all lower resolutions first.
    uint64_t seq = k.p;
    for (uint32_t r = 0; r < k.r; ++r) seq += model_nprec(g, k.c, r);
    // The layer plays no part, so all packets of a precinct share one id. With 3 components, 12
    // tiles, seq 2, component 1 and tile 5 it is (3 * 2 + 1) * 12 + 5 = 89.
    return (m.csiz * seq + k.c) * (uint64_t(m.tiles_across) * m.tiles_down) + t;
}

}  // namespace j2ktest
