// Precinct counts, precincts meeting a decode window, and row maps over flat buffers.
#include <algorithm>
#include <climits>

#include "grid_math.h"
#include "matrix.h"
#include "params.h"
#include "xform.h"

namespace {

// Precinct exponents of resolution r; a component without them has the
// largest precincts a codestream can signal.
inline uint32_t ppx_of(const TileComponent* tc, uint32_t r) { return tc->PPx ? tc->PPx[r] : 15; }
inline uint32_t ppy_of(const TileComponent* tc, uint32_t r) { return tc->PPy ? tc->PPy[r] : 15; }

struct ResolutionBounds {
    uint64_t x0, y0, x1, y1;
};

ResolutionBounds resolution_bounds(const ComponentBounds& b, uint32_t L, uint32_t r) {
    const uint32_t n = L - r;
    return {grid::ceil_shift(b.x0, n), grid::ceil_shift(b.y0, n), grid::ceil_shift(b.x1, n), grid::ceil_shift(b.y1, n)};
}

// Precincts across (or down) a resolution spanning [a0, a1) with exponent e.
inline uint64_t precinct_span(uint64_t a0, uint64_t a1, uint32_t e) {
    if (a0 == a1) return 0;
    return grid::ceil_shift(a1, e) - (a0 >> e);
}

// Usable levels of a component: deeper ones are refused where the lists are built.
inline uint32_t component_levels(const TileComponent* tc) {
    return std::min<uint32_t>(tc->levels, kMaxDecompositionLevels);
}

}  // namespace

void set_num_precincts(const CodingParams* cp, int32_t** counts) {
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent* tc = &cp->components[c];
        const uint32_t L = component_levels(tc);
        const ComponentBounds b = tile_component_bounds(cp, tc);
        for (uint32_t r = 0; r <= L; ++r) {
            const ResolutionBounds rb = resolution_bounds(b, L, r);
            const uint32_t ex = std::min<uint32_t>(ppx_of(tc, r), 63), ey = std::min<uint32_t>(ppy_of(tc, r), 63);
            const uint64_t across = precinct_span(rb.x0, rb.x1, ex), down = precinct_span(rb.y0, rb.y1, ey);
            uint64_t n = 0;
            if (across && down) n = (across > uint64_t(INT32_MAX) / down) ? uint64_t(INT32_MAX) : across * down;
            counts[c][r] = int32_t(std::min<uint64_t>(n, INT32_MAX));
        }
    }
}

void get_precincts_in_region(CodecContext* ctx, const CodingParams* cp, uint32_t* count, uint32_t** ids) {
    *count = 0;
    if (ids) *ids = nullptr;
    const uint32_t nc = cp->component_count;
    if (nc == 0) return;
    uint32_t maxL = 0;
    for (uint32_t c = 0; c < nc; ++c) maxL = std::max(maxL, component_levels(&cp->components[c]));
    int32_t** table = alloc_2d<int32_t>(ctx, nc, size_t(maxL) + 1);
    struct TableGuard {
        CodecContext* ctx;
        int32_t** t;
        ~TableGuard() {
            if (t) {
                TryFreeInternal(ctx, t[0]);
                TryFreeInternal(ctx, t);
            }
        }
    } guard{ctx, table};
    set_num_precincts(cp, table);

    uint32_t first = 0, end = nc;
    if (cp->component_first >= 0) {
        first = uint32_t(cp->component_first);
        end = std::min<uint32_t>(uint32_t(std::max(cp->component_end, 0)), nc);
    }
    const uint64_t T = uint64_t(std::max(cp->tile_count, 0));
    const uint64_t R = cp->resolution_level == 0 ? 1 : cp->resolution_level;

    // Two walks: count, then fill.
    uint32_t* out = nullptr;
    uint64_t taken = 0;
    for (int pass = 0; pass < 2; ++pass) {
        taken = 0;
        for (uint32_t c = first; c < end; ++c) {
            const TileComponent* tc = &cp->components[c];
            const uint32_t L = component_levels(tc);
            if (int64_t(L) - int64_t(R) + 1 < 0) continue;
            const uint32_t rmax = uint32_t(int64_t(L) - int64_t(R) + 1);
            const ComponentBounds b = tile_component_bounds(cp, tc);
            const uint64_t dx = grid::factor(tc->XRsiz), dy = grid::factor(tc->YRsiz);
            uint64_t lower = 0;  // precincts of the lower resolutions
            for (uint32_t r = 0; r <= rmax && r <= L; ++r) {
                const uint64_t nprec = uint64_t(table[c][r]);
                const ResolutionBounds rb = resolution_bounds(b, L, r);
                const uint32_t n = L - r;
                const uint32_t ex = std::min<uint32_t>(ppx_of(tc, r), 63), ey = std::min<uint32_t>(ppy_of(tc, r), 63);
                // The window on this resolution's grid.
                const uint64_t wx0 = grid::ceil_shift(ceil_div(cp->region_x0, dx), n);
                const uint64_t wx1 = grid::ceil_shift(ceil_div(cp->region_x1, dx), n);
                const uint64_t wy0 = grid::ceil_shift(ceil_div(cp->region_y0, dy), n);
                const uint64_t wy1 = grid::ceil_shift(ceil_div(cp->region_y1, dy), n);
                const uint64_t ax0 = std::max(rb.x0, wx0), ax1 = std::min(rb.x1, wx1);
                const uint64_t ay0 = std::max(rb.y0, wy0), ay1 = std::min(rb.y1, wy1);
                if (nprec && ax0 < ax1 && ay0 < ay1) {
                    const uint64_t bx = rb.x0 >> ex, by = rb.y0 >> ey;
                    const uint64_t px0 = (ax0 >> ex) - bx, px1 = grid::ceil_shift(ax1, ex) - 1 - bx;
                    const uint64_t py0 = (ay0 >> ey) - by, py1 = grid::ceil_shift(ay1, ey) - 1 - by;
                    const uint64_t across = precinct_span(rb.x0, rb.x1, ex);
                    for (uint64_t k = 0; k < nprec; ++k) {
                        const uint64_t row = k / across, col = k % across;
                        if (row < py0 || row > py1 || col < px0 || col > px1) continue;
                        if (pass == 1) out[taken] = uint32_t(((lower + k) * nc + c) * T + cp->current_tile);
                        ++taken;
                    }
                }
                lower += nprec;
            }
        }
        if (pass == 0) {
            if (taken == 0 || !ids) break;
            if (taken > UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
            out = tracked_new_array<uint32_t>(ctx, size_t(taken), false);
        }
    }
    *count = uint32_t(std::min<uint64_t>(taken, UINT32_MAX));
    if (ids) *ids = out;
}

void** map_2d_buffer(CodecContext* ctx, void* base, size_t rows, size_t pitch, size_t elem_size) {
    if (rows == 0 || pitch == 0 || elem_size == 0 || !base) return nullptr;
    // Offsets in size_t: planes of 2 GiB and more map correctly.
    const size_t row_bytes = checked_mul(ctx, pitch, elem_size);
    (void)checked_mul(ctx, rows - 1, row_bytes);
    void** map = tracked_new_array<void*>(ctx, rows, false);
    auto* b = static_cast<unsigned char*>(base);
    for (size_t i = 0; i < rows; ++i) map[i] = b + i * row_bytes;
    return map;
}
