// Small codestreams assembled field by field: marker segments, SIZ and COD records
// with defaults, tile-parts with their Psot filled in.
#pragma once

#include <array>
#include <initializer_list>
#include <vector>

#include "decoder/j2k_stream_util.h"

namespace j2ktest {

inline Bytes seg(uint32_t marker, const Bytes& payload) {
    Bytes b;
    put16(b, marker);
    put16(b, static_cast<uint32_t>(payload.size() + 2));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

struct Siz {
    uint32_t rsiz = 0;
    uint32_t xsiz = 8, ysiz = 8, xo = 0, yo = 0, xt = 8, yt = 8, xto = 0, yto = 0;
    std::vector<std::array<uint8_t, 3>> comps = {{7, 1, 1}};
    int csiz = -1;  // written Csiz when not the component count
    Bytes bytes() const {
        Bytes p;
        put16(p, rsiz);
        for (uint32_t v : {xsiz, ysiz, xo, yo, xt, yt, xto, yto}) put32(p, v);
        put16(p, csiz >= 0 ? static_cast<uint32_t>(csiz) : static_cast<uint32_t>(comps.size()));
        for (auto& c : comps) p.insert(p.end(), c.begin(), c.end());
        return seg(0xFF51, p);
    }
};

struct Cod {
    uint8_t scod = 0, order = 0;
    uint16_t layers = 1;
    uint8_t mct = 0, levels = 0, xcb = 4, ycb = 4, style = 0, wavelet = 1;
    Bytes precincts;
    Bytes body() const {
        Bytes p = {levels, xcb, ycb, style, wavelet};
        p.insert(p.end(), precincts.begin(), precincts.end());
        return p;
    }
    Bytes bytes() const {
        Bytes p = {scod, order};
        put16(p, layers);
        p.push_back(mct);
        Bytes b = body();
        p.insert(p.end(), b.begin(), b.end());
        return seg(0xFF52, p);
    }
    Bytes coc(uint8_t c) const {
        Bytes p = {c, static_cast<uint8_t>(precincts.empty() ? 0 : 1)};
        Bytes b = body();
        p.insert(p.end(), b.begin(), b.end());
        return seg(0xFF53, p);
    }
};

// Style 0 (no quantisation), guard bits 2, one exponent per band.
inline Bytes qcd(uint32_t bands, uint8_t exponent = 9) {
    Bytes p = {0x40};
    for (uint32_t i = 0; i < bands; ++i) p.push_back(static_cast<uint8_t>(exponent << 3));
    return seg(0xFF5C, p);
}

inline Bytes sot(uint32_t isot, uint32_t psot, uint8_t tp, uint8_t tn) {
    Bytes p;
    put16(p, isot);
    put32(p, psot);
    p.push_back(tp);
    p.push_back(tn);
    return seg(0xFF90, p);
}

inline const Bytes kSoc = {0xFF, 0x4F};
inline const Bytes kSod = {0xFF, 0x93};
inline const Bytes kEoc = {0xFF, 0xD9};
// One empty packet per resolution is all the data a one-layer tile needs.
inline const Bytes kEmpty = {0x00};

// A tile-part with its Psot filled in.
inline Bytes tile_part(uint32_t isot, uint8_t tp, uint8_t tn, const Bytes& header, const Bytes& data) {
    uint32_t psot = static_cast<uint32_t>(12 + header.size() + 2 + data.size());
    return cat({sot(isot, psot, tp, tn), header, kSod, data});
}

inline Bytes stream(const Bytes& main_segments, const Bytes& parts, bool eoc = true) {
    return cat({kSoc, main_segments, parts, eoc ? kEoc : Bytes{}});
}

// The plain codestream every case starts from: 8 x 8, one component, no
// wavelet levels, one layer, one empty packet.
inline Bytes main_header(const Siz& s = {}, const Cod& c = {}, const Bytes& extra = {}) {
    return cat({s.bytes(), c.bytes(), qcd(3 * c.levels + 1), extra});
}

inline Bytes simple(const Siz& s = {}, const Cod& c = {}, const Bytes& extra = {}, const Bytes& tile_header = {}) {
    Bytes data(size_t(c.levels) + 1, 0x00);
    return stream(main_header(s, c, extra), tile_part(0, 0, 1, tile_header, data));
}

}  // namespace j2ktest
