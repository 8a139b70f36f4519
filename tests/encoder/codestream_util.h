// Test-side codestream around the packets of one tile: the packets laid out in
// the order of the independent progression model (with SOP and EPH markers),
// and the main header (SIZ, COD, COC, QCD, QCC) the tile's coding parameters
// imply, so that the decoders can read what the packet assembly wrote.
#pragma once

#include <algorithm>
#include <vector>

#include "decoder/progression_model.h"
#include "packets_enc.h"
#include "params.h"

namespace enctest {

using j2ktest::Bytes;
using j2ktest::put16;
using j2ktest::put32;

// The packet order model of the current tile, the image being that one tile.
inline j2ktest::StreamModel stream_model(const CodingParams& p) {
    j2ktest::StreamModel m;
    m.xsiz = p.image_width;
    m.ysiz = p.image_height;
    m.xo = p.tile_x0;
    m.yo = p.tile_y0;
    m.xt = p.image_width;
    m.yt = p.image_height;
    m.csiz = p.component_count;
    m.layers = p.layer_count;
    m.order = p.progression;
    m.tiles_across = m.tiles_down = 1;
    m.comps.resize(m.csiz);
    for (uint32_t i = 0; i < m.csiz; ++i) {
        const TileComponent& tc = p.components[i];
        m.comps[i].xr = uint32_t(tc.XRsiz);
        m.comps[i].yr = uint32_t(tc.YRsiz);
        m.comps[i].levels = tc.levels;
        for (uint32_t r = 0; r <= tc.levels; ++r) {
            m.comps[i].ppx[r] = tc.PPx[r];
            m.comps[i].ppy[r] = tc.PPy[r];
        }
    }
    return m;
}

struct Serialized {
    Bytes bytes;                          // the packets, then an end marker
    std::vector<j2ktest::Range> ranges;   // each packet, markers included
};

inline Serialized serialize(PacketSet* set, const std::vector<j2ktest::ModelPacket>& order, bool sop, bool eph) {
    Serialized s;
    uint16_t n = 0;
    for (const auto& k : order) {
        const PacketRecord* rec = packet_at(set, k.c, k.r, k.p, k.l);
        const size_t start = s.bytes.size();
        if (sop) {
            put16(s.bytes, 0xFF91);
            put16(s.bytes, 4);
            put16(s.bytes, n++);
        }
        s.bytes.insert(s.bytes.end(), rec->header, rec->header + rec->header_length);
        if (eph) put16(s.bytes, 0xFF92);
        for (int32_t i = 0; i < rec->body_count; ++i)
            s.bytes.insert(s.bytes.end(), rec->bodies[i], rec->bodies[i] + rec->body_lengths[i]);
        s.ranges.push_back({start, s.bytes.size() - start});
    }
    put16(s.bytes, 0xFFD9);
    return s;
}

// The codestream; returns where the tile's data starts.
inline size_t write_codestream(const CodingParams& p, const Serialized& s, Bytes* out) {
    Bytes& b = *out;
    const uint32_t C = p.component_count;
    put16(b, 0xFF4F);
    put16(b, 0xFF51);
    put16(b, 38 + 3 * C);
    put16(b, 0);
    put32(b, uint32_t(p.image_width));
    put32(b, uint32_t(p.image_height));
    put32(b, uint32_t(p.tile_x0));
    put32(b, uint32_t(p.tile_y0));
    put32(b, uint32_t(p.image_width));
    put32(b, uint32_t(p.image_height));
    put32(b, 0);
    put32(b, 0);
    put16(b, C);
    for (uint32_t i = 0; i < C; ++i) {
        b.push_back(uint8_t((p.components[i].depth & 0x7F) - 1));
        b.push_back(uint8_t(p.components[i].XRsiz));
        b.push_back(uint8_t(p.components[i].YRsiz));
    }
    auto style_bytes = [&](const TileComponent& tc) {
        Bytes v = {tc.levels, uint8_t(tc.xcb - 2), uint8_t(tc.ycb - 2),
                   uint8_t((tc.bypass ? 1 : 0) | (tc.termall ? 4 : 0)), tc.wavelet};
        for (uint32_t r = 0; r <= tc.levels; ++r) v.push_back(uint8_t(tc.PPx[r] | (tc.PPy[r] << 4)));
        return v;
    };
    auto quant_bytes = [&](const TileComponent& tc) {
        const bool reversible = tc.quant_style == OV_J2K_QUANT_NONE;
        Bytes v = {uint8_t((tc.guard_bits << 5) | (reversible ? 0 : OV_J2K_QUANT_EXPOUNDED))};
        std::vector<const Subband*> order;
        for (const Subband* x = tc.subbands->next; x; x = x->next) order.push_back(x);
        std::reverse(order.begin(), order.end());  // LL, then HL, LH, HH from the coarsest level
        for (const Subband* x : order) {
            if (reversible) v.push_back(uint8_t(x->exponent << 3));
            else put16(v, (x->exponent << 11) | x->mantissa);
        }
        return v;
    };
    const Bytes cod = style_bytes(p.components[0]);
    put16(b, 0xFF52);
    put16(b, uint32_t(2 + 5 + cod.size()));
    b.push_back(uint8_t(1 | (p.sop ? 2 : 0) | (p.eph ? 4 : 0)));
    b.push_back(p.progression);
    put16(b, p.layer_count);
    b.push_back(0);
    b.insert(b.end(), cod.begin(), cod.end());
    for (uint32_t i = 1; i < C; ++i) {
        const Bytes coc = style_bytes(p.components[i]);
        put16(b, 0xFF53);
        put16(b, uint32_t(2 + 2 + coc.size()));
        b.push_back(uint8_t(i));
        b.push_back(1);
        b.insert(b.end(), coc.begin(), coc.end());
    }
    const Bytes qcd = quant_bytes(p.components[0]);
    put16(b, 0xFF5C);
    put16(b, uint32_t(2 + qcd.size()));
    b.insert(b.end(), qcd.begin(), qcd.end());
    for (uint32_t i = 1; i < C; ++i) {
        const Bytes qcc = quant_bytes(p.components[i]);
        put16(b, 0xFF5D);
        put16(b, uint32_t(2 + 1 + qcc.size()));
        b.push_back(uint8_t(i));
        b.insert(b.end(), qcc.begin(), qcc.end());
    }
    const size_t packets = s.bytes.size() - 2;  // without the end marker
    put16(b, 0xFF90);
    put16(b, 10);
    put16(b, 0);
    put32(b, uint32_t(12 + 2 + packets));
    b.push_back(0);
    b.push_back(1);
    put16(b, 0xFF93);
    const size_t data = b.size();
    b.insert(b.end(), s.bytes.begin(), s.bytes.end());  // ends with EOC
    return data;
}

}  // namespace enctest
