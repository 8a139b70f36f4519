// Precinct positions on the reference grid, for the position-driven progression orders
// (RPCL, PCRL, CPRL) that the packet reader and the codestream writer both walk.
#pragma once

#include <algorithm>
#include <cstdint>

#include "grid_math.h"

// Where the precincts of one resolution of a tile-component start on the reference grid.
struct PrecinctSteps {
    uint64_t xstep, ystep;      // precinct size on the reference grid
    uint64_t xscale, yscale;    // XRsiz * 2^d, d the levels below the resolution
    uint32_t ppx, ppy;
    uint64_t trx0, try0;        // the resolution's origin on its own grid
    uint64_t npx;               // precincts across
    bool partial_x, partial_y;  // the origin is not on a precinct boundary
};

// Resolution r (at most `levels`) of a component with factors (xr, yr) and precinct
// exponents ppx, ppy, over the tile [tx0, tx1) x [ty0, ...). The component's origin
// rounds up, as the partition's does.
inline PrecinctSteps precinct_steps(uint64_t xr, uint64_t yr, uint32_t levels, uint32_t r, uint32_t ppx,
                                    uint32_t ppy, uint64_t tx0, uint64_t ty0, uint64_t tx1) {
    PrecinctSteps g;
    xr = grid::factor(xr);
    yr = grid::factor(yr);
    const uint32_t d = levels - r;
    g.ppx = std::min<uint32_t>(ppx, 31);
    g.ppy = std::min<uint32_t>(ppy, 31);
    g.trx0 = grid::ceil_shift(ceil_div(tx0, xr), d);
    g.try0 = grid::ceil_shift(ceil_div(ty0, yr), d);
    const uint64_t trx1 = grid::ceil_shift(ceil_div(tx1, xr), d);
    g.npx = trx1 > g.trx0 ? grid::ceil_shift(trx1, g.ppx) - (g.trx0 >> g.ppx) : 0;
    g.xscale = xr << d;
    g.yscale = yr << d;
    g.xstep = xr << (g.ppx + d);
    g.ystep = yr << (g.ppy + d);
    g.partial_x = (g.trx0 & ((uint64_t(1) << g.ppx) - 1)) != 0;
    g.partial_y = (g.try0 & ((uint64_t(1) << g.ppy) - 1)) != 0;
    return g;
}

// Whether a precinct starts at coordinate v: on every multiple of the step, and at the
// tile's first coordinate when the resolution does not start on a precinct boundary.
inline bool starts_at(uint64_t v, uint64_t origin, uint64_t step, bool partial) {
    return v % step == 0 || (v == origin && partial);
}
inline uint64_t next_multiple(uint64_t v, uint64_t step) { return (v / step + 1) * step; }

// Index within the resolution of the precinct at (x, y).
inline uint64_t precinct_at(const PrecinctSteps& g, uint64_t x, uint64_t y) {
    const uint64_t kx = (ceil_div(x, g.xscale) >> g.ppx) - (g.trx0 >> g.ppx);
    const uint64_t ky = (ceil_div(y, g.yscale) >> g.ppy) - (g.try0 >> g.ppy);
    return kx + g.npx * ky;
}

// The positions of the tile [tx0, tx1) x [ty0, ty1), top to bottom and left to right, at
// which the precinct of some pair starts: the same packets in the same order as stepping
// over every multiple of the smallest precinct size. `pairs(fn)` calls fn(c, r) for the
// pairs taking part, `steps(c, r)` gives their steps, `at(x, y)` visits a position and
// `row_done()` follows each row; the walk ends early when `stop()` says so.
template <class Pairs, class Steps, class At, class RowDone, class Stop>
void walk_positions(uint64_t tx0, uint64_t ty0, uint64_t tx1, uint64_t ty1, Pairs pairs, Steps steps, At at,
                    RowDone row_done, Stop stop) {
    uint64_t y = ty0;
    while (y < ty1 && !stop()) {
        bool any = false;
        pairs([&](uint32_t c, uint32_t r) {
            const PrecinctSteps& g = steps(c, r);
            any = any || starts_at(y, ty0, g.ystep, g.partial_y);
        });
        if (any) {
            uint64_t x = tx0;
            while (x < tx1 && !stop()) {
                at(x, y);
                uint64_t nx = UINT64_MAX;
                pairs([&](uint32_t c, uint32_t r) {
                    const PrecinctSteps& g = steps(c, r);
                    if (starts_at(y, ty0, g.ystep, g.partial_y)) nx = std::min(nx, next_multiple(x, g.xstep));
                });
                x = nx;
            }
        }
        row_done();
        uint64_t ny = UINT64_MAX;
        pairs([&](uint32_t c, uint32_t r) { ny = std::min(ny, next_multiple(y, steps(c, r).ystep)); });
        y = ny;
    }
}
