#include "codeblock.h"

#include <algorithm>

#include "grid_math.h"
#include "params.h"

namespace {

// Largest code-block a codestream may declare: 2^10 on a side, 2^12 samples.
constexpr uint32_t kMaxCodeBlockExponent = 10;
constexpr uint32_t kMaxCodeBlockArea = 12;
constexpr uint32_t kMaxPrecinctExponent = 31;

inline uint32_t res_ppx(const TileComponent* tc, uint32_t r) { return tc->PPx ? tc->PPx[r] : 15; }
inline uint32_t res_ppy(const TileComponent* tc, uint32_t r) { return tc->PPy ? tc->PPy[r] : 15; }

void free_precincts(CodecContext* ctx, Subband* sb) {
    if (sb->precincts) {
        for (uint32_t p = 0; p < sb->prec_count; ++p) tracked_release(ctx, sb->precincts[p].codeblocks);
        tracked_release(ctx, sb->precincts);
    }
    sb->precincts = nullptr;
}

void free_codeblock_contents(CodecContext* ctx, CodeBlock* cb) {
    tracked_release(ctx, cb->data);
    tracked_release(ctx, cb->passes);
    tracked_release(ctx, cb->layers);
    cb->layer_first = cb->layer_entries = 0;
    tracked_release(ctx, cb->work[0]);
    cb->work[1] = cb->work[2] = nullptr;
    tracked_release(ctx, cb->snapshots);
    cb->pass_count = 0;
    cb->byte_count = 0;
}

// Geometry of one axis of a subband's code-block grid.
struct GridAxis {
    int64_t origin;  // tbx0: first subband coordinate
    uint32_t size;   // W: nominal code-block extent
    uint32_t first;  // w0: extent of the first column
    uint32_t count;
    uint32_t pos(uint32_t j) const { return j == 0 ? 0 : first + (j - 1) * size; }
    uint32_t extent(uint32_t j, uint32_t total) const { return j == 0 ? first : std::min(total - pos(j), size); }
};

GridAxis grid_axis(int64_t origin, uint32_t exponent, uint32_t total) {
    GridAxis a;
    a.origin = origin;
    a.size = uint32_t(1) << exponent;
    const uint64_t w0 = std::min<uint64_t>(a.size - uint64_t(grid::pos_mod(origin, a.size)), total);
    a.first = uint32_t(w0);
    a.count = w0 == 0 ? 0 : uint32_t(ceil_div(total - w0, a.size) + 1);
    return a;
}

// Code-blocks across (or down) a precinct whose blocks start at subband
// coordinate s and cover span samples.
uint32_t blocks_in_span(int64_t s, uint64_t span, uint32_t W) {
    const uint64_t head = std::min<uint64_t>(W - uint64_t(grid::pos_mod(s, W)), span);
    return uint32_t(ceil_div(span - head, W) + 1);
}

void partition_subband(CodecContext* ctx, CodingParams* cp, TileComponent* tc, Subband* sb, int reuse) {
    const uint32_t L = tc->levels;
    const bool ll = sb->orientation == OV_J2K_BAND_LL;
    const uint32_t d = sb->level;
    const uint32_t r = ll ? 0 : L - d + 1;
    const uint32_t ppx = res_ppx(tc, r), ppy = res_ppy(tc, r);
    // Only the lowest resolution may have precincts of one sample.
    if (ppx > kMaxPrecinctExponent || ppy > kMaxPrecinctExponent || (!ll && (ppx == 0 || ppy == 0)))
        ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    const uint32_t bpx = ll ? ppx : ppx - 1, bpy = ll ? ppy : ppy - 1;
    const uint32_t xcb = std::min<uint32_t>(tc->xcb, bpx), ycb = std::min<uint32_t>(tc->ycb, bpy);
    if (xcb > kMaxCodeBlockExponent || ycb > kMaxCodeBlockExponent || xcb + ycb > kMaxCodeBlockArea)
        ErrorExit(ctx, OV_J2K_ERR_SYNTAX);

    const ComponentBounds cb = tile_component_bounds(cp, tc);
    const uint32_t n = L - r;
    const int64_t trx0 = int64_t(grid::ceil_shift(cb.x0, n)), trx1 = int64_t(grid::ceil_shift(cb.x1, n));
    const int64_t try0 = int64_t(grid::ceil_shift(cb.y0, n)), try1 = int64_t(grid::ceil_shift(cb.y1, n));
    const int64_t xob = (sb->orientation == OV_J2K_BAND_HL || sb->orientation == OV_J2K_BAND_HH) ? 1 : 0;
    const int64_t yob = (sb->orientation == OV_J2K_BAND_LH || sb->orientation == OV_J2K_BAND_HH) ? 1 : 0;
    const int64_t half = d ? grid::pow2(d - 1) : 0;
    const int64_t tbx0 = grid::ceil_div(int64_t(cb.x0) - xob * half, grid::pow2(d));
    const int64_t tby0 = grid::ceil_div(int64_t(cb.y0) - yob * half, grid::pow2(d));

    const int64_t PX = grid::pow2(ppx), PY = grid::pow2(ppy);
    const uint64_t prec_across = trx1 != trx0 ? uint64_t(grid::ceil_div(trx1, PX) - grid::floor_div(trx0, PX)) : 0;
    const uint64_t prec_down = try1 != try0 ? uint64_t(grid::ceil_div(try1, PY) - grid::floor_div(try0, PY)) : 0;

    GridAxis gx = grid_axis(tbx0, xcb, sb->cols);
    GridAxis gy = grid_axis(tby0, ycb, sb->rows);
    if (gx.count == 0 || gy.count == 0) gx.count = gy.count = 0;
    const size_t cb_count = checked_mul(ctx, gx.count, gy.count);
    if (cb_count > UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_GENERAL);

    if (reuse) {
        // Kept records carry coded data for their old extent: the grid must be the same.
        bool same = sb->cb_across == gx.count && sb->cb_down == gy.count && sb->cb_count == cb_count &&
                    (cb_count == 0 || sb->codeblocks);
        for (uint32_t i = 0; same && i < gy.count; ++i) {
            for (uint32_t j = 0; same && j < gx.count; ++j) {
                const CodeBlock& b = sb->codeblocks[size_t(i) * gx.count + j];
                same = b.x0 == gx.pos(j) && b.width == gx.extent(j, sb->cols) && b.y0 == gy.pos(i) &&
                       b.height == gy.extent(i, sb->rows);
            }
        }
        if (!same) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    } else {
        tracked_release(ctx, sb->codeblocks);
        if (cb_count > 0) sb->codeblocks = tracked_new_array<CodeBlock>(ctx, cb_count);
    }
    sb->cb_across = gx.count;
    sb->cb_down = gy.count;
    sb->cb_count = uint32_t(cb_count);

    free_precincts(ctx, sb);
    const size_t prec_count = checked_mul(ctx, size_t(prec_across), size_t(prec_down));
    if (prec_count > UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    sb->prec_across = uint32_t(prec_across);
    sb->prec_down = uint32_t(prec_down);
    sb->prec_count = uint32_t(prec_count);
    sb->precincts = prec_count ? tracked_new_array<SubbandPrecinct>(ctx, prec_count) : nullptr;

    // Resolution coordinate of a code-block's first sample, relative to the
    // resolution's first precinct.
    const int64_t px_base = grid::floor_div(trx0, PX), py_base = grid::floor_div(try0, PY);
    const int64_t rx = ll ? trx0 : trx0 + ((trx0 & 1) ^ xob), ry = ll ? try0 : try0 + ((try0 & 1) ^ yob);
    const int64_t mul = ll ? 1 : 2;
    auto precinct_of = [&](uint32_t x0, uint32_t y0) -> size_t {
        const int64_t px = grid::floor_div(rx + mul * x0, PX) - px_base;
        const int64_t py = grid::floor_div(ry + mul * y0, PY) - py_base;
        if (px < 0 || py < 0 || uint64_t(px) >= prec_across || uint64_t(py) >= prec_down)
            ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
        return size_t(px) + size_t(py) * size_t(prec_across);
    };

    // First walk: geometry, precinct and the list sizes; second: the lists,
    // each exactly as long as its precinct's share of the grid.
    for (uint32_t i = 0; i < gy.count; ++i) {
        for (uint32_t j = 0; j < gx.count; ++j) {
            CodeBlock& b = sb->codeblocks[size_t(i) * gx.count + j];
            b.x0 = gx.pos(j);
            b.width = gx.extent(j, sb->cols);
            b.y0 = gy.pos(i);
            b.height = gy.extent(i, sb->rows);
            b.precinct = uint32_t(precinct_of(b.x0, b.y0));
            sb->precincts[b.precinct].cb_capacity++;
        }
    }
    for (uint32_t p = 0; p < prec_count; ++p) {
        SubbandPrecinct& pr = sb->precincts[p];
        if (pr.cb_capacity) pr.codeblocks = tracked_new_array<CodeBlock*>(ctx, pr.cb_capacity, false);
    }
    for (size_t k = 0; k < cb_count; ++k) {
        CodeBlock* b = &sb->codeblocks[k];
        SubbandPrecinct& pr = sb->precincts[b->precinct];
        pr.codeblocks[pr.cb_count++] = b;
    }
    for (uint32_t p = 0; p < prec_count; ++p) {
        SubbandPrecinct& pr = sb->precincts[p];
        if (pr.cb_count == 0) {
            pr.cb_across = pr.cb_down = 0;
            continue;
        }
        const CodeBlock* f = pr.codeblocks[0];
        const CodeBlock* l = pr.codeblocks[pr.cb_count - 1];
        const int64_t sx = tbx0 + f->x0, sy = tby0 + f->y0;
        pr.cb_across = blocks_in_span(sx, uint64_t(tbx0 + l->x0 + l->width - sx), gx.size);
        pr.cb_down = blocks_in_span(sy, uint64_t(tby0 + l->y0 + l->height - sy), gy.size);
        if (uint64_t(pr.cb_across) * pr.cb_down != uint64_t(pr.cb_count)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    }
}

}  // namespace

void setup_code_blocks(CodecContext* ctx, CodingParams* cp, int reuse) {
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        if (!tc->subbands) continue;
        if (tc->levels > kMaxDecompositionLevels) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
        for (Subband* sb = tc->subbands->next; sb; sb = sb->next) partition_subband(ctx, cp, tc, sb, reuse);
    }
}

void cleanup_precincts(CodecContext* ctx, CodingParams* cp) {
    if (!cp->components) return;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        if (!tc->subbands) continue;
        for (Subband* sb = tc->subbands->next; sb; sb = sb->next) {
            free_precincts(ctx, sb);
            sb->prec_across = sb->prec_down = sb->prec_count = 0;
        }
    }
}

void cleanup_code_blocks(CodecContext* ctx, CodingParams* cp) {
    if (!cp->components) return;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        if (!tc->subbands) continue;
        for (Subband* sb = tc->subbands->next; sb; sb = sb->next) {
            if (sb->codeblocks)
                for (uint32_t k = 0; k < sb->cb_count; ++k) free_codeblock_contents(ctx, &sb->codeblocks[k]);
        }
    }
    cleanup_precincts(ctx, cp);
}
