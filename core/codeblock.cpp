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

CodeBlockAxis grid_axis(int64_t origin, uint32_t exponent, uint32_t total) {
    CodeBlockAxis a;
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

// Index of the precinct holding the code-block that starts at (x0, y0).
size_t precinct_index(CodecContext* ctx, const SubbandLayout& g, uint32_t x0, uint32_t y0) {
    const int64_t px = precinct_of(g.px, x0), py = precinct_of(g.py, y0);
    if (px < 0 || py < 0 || uint64_t(px) >= g.px.count || uint64_t(py) >= g.py.count)
        ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    return size_t(px) + size_t(py) * size_t(g.px.count);
}

// Grid counts and precinct counts into the subband; the code-block count, checked.
size_t store_counts(CodecContext* ctx, Subband* sb, uint32_t across, uint32_t down, const SubbandLayout& g) {
    const size_t cb_count = checked_mul(ctx, across, down);
    if (cb_count > UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    const size_t prec_count = checked_mul(ctx, size_t(g.px.count), size_t(g.py.count));
    if (prec_count > UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    sb->cb_across = across;
    sb->cb_down = down;
    sb->cb_count = uint32_t(cb_count);
    sb->prec_across = uint32_t(g.px.count);
    sb->prec_down = uint32_t(g.py.count);
    sb->prec_count = uint32_t(prec_count);
    return cb_count;
}

void partition_subband(CodecContext* ctx, CodingParams* cp, TileComponent* tc, Subband* sb, int reuse) {
    const SubbandLayout g = subband_layout(ctx, cp, tc, sb);
    const CodeBlockAxis& gx = g.x;
    const CodeBlockAxis& gy = g.y;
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
    free_precincts(ctx, sb);
    store_counts(ctx, sb, gx.count, gy.count, g);
    const size_t prec_count = sb->prec_count;
    sb->precincts = prec_count ? tracked_new_array<SubbandPrecinct>(ctx, prec_count) : nullptr;

    // First walk: geometry, precinct and the list sizes; second: the lists,
    // each exactly as long as its precinct's share of the grid.
    for (uint32_t i = 0; i < gy.count; ++i) {
        for (uint32_t j = 0; j < gx.count; ++j) {
            CodeBlock& b = sb->codeblocks[size_t(i) * gx.count + j];
            b.x0 = gx.pos(j);
            b.width = gx.extent(j, sb->cols);
            b.y0 = gy.pos(i);
            b.height = gy.extent(i, sb->rows);
            b.precinct = uint32_t(precinct_index(ctx, g, b.x0, b.y0));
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
        const int64_t sx = gx.origin + f->x0, sy = gy.origin + f->y0;
        pr.cb_across = blocks_in_span(sx, uint64_t(gx.origin + l->x0 + l->width - sx), gx.size);
        pr.cb_down = blocks_in_span(sy, uint64_t(gy.origin + l->y0 + l->height - sy), gy.size);
        if (uint64_t(pr.cb_across) * pr.cb_down != uint64_t(pr.cb_count)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    }
}

// The kept range of a subband's grid, the others left without records.
void partition_kept(CodecContext* ctx, CodingParams* cp, TileComponent* tc, Subband* sb, CodeBlockRange keep) {
    const SubbandLayout g = subband_layout(ctx, cp, tc, sb);
    keep.col1 = std::min(keep.col1, g.x.count);
    keep.row1 = std::min(keep.row1, g.y.count);
    const uint32_t across = keep.col0 < keep.col1 ? keep.col1 - keep.col0 : 0;
    const uint32_t down = keep.row0 < keep.row1 ? keep.row1 - keep.row0 : 0;
    tracked_release(ctx, sb->codeblocks);
    free_precincts(ctx, sb);
    const size_t count = store_counts(ctx, sb, across && down ? across : 0, across && down ? down : 0, g);
    if (count == 0) return;
    sb->codeblocks = tracked_new_array<CodeBlock>(ctx, count);
    for (uint32_t i = 0; i < down; ++i) {
        for (uint32_t j = 0; j < across; ++j) {
            CodeBlock& b = sb->codeblocks[size_t(i) * across + j];
            b.x0 = g.x.pos(keep.col0 + j);
            b.width = g.x.extent(keep.col0 + j, sb->cols);
            b.y0 = g.y.pos(keep.row0 + i);
            b.height = g.y.extent(keep.row0 + i, sb->rows);
            b.precinct = uint32_t(precinct_index(ctx, g, b.x0, b.y0));
        }
    }
}

template <class Each>
void for_each_tile_subband(CodecContext* ctx, CodingParams* cp, Each each) {
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        if (!tc->subbands) continue;
        if (tc->levels > kMaxDecompositionLevels) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
        for (Subband* sb = tc->subbands->next; sb; sb = sb->next) each(tc, sb);
    }
}

}  // namespace

SubbandLayout subband_layout(CodecContext* ctx, const CodingParams* cp, const TileComponent* tc, const Subband* sb) {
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
    SubbandLayout g;
    g.px.count = trx1 != trx0 ? uint64_t(grid::ceil_div(trx1, PX) - grid::floor_div(trx0, PX)) : 0;
    g.py.count = try1 != try0 ? uint64_t(grid::ceil_div(try1, PY) - grid::floor_div(try0, PY)) : 0;
    g.px.exponent = ppx;
    g.py.exponent = ppy;
    g.px.base = grid::floor_div(trx0, PX);
    g.py.base = grid::floor_div(try0, PY);
    // Resolution coordinate of a code-block's first sample.
    g.px.start = ll ? trx0 : trx0 + ((trx0 & 1) ^ xob);
    g.py.start = ll ? try0 : try0 + ((try0 & 1) ^ yob);
    g.px.step = g.py.step = ll ? 1 : 2;

    g.x = grid_axis(tbx0, xcb, sb->cols);
    g.y = grid_axis(tby0, ycb, sb->rows);
    if (g.x.count == 0 || g.y.count == 0) g.x.count = g.y.count = 0;
    return g;
}

int64_t precinct_of(const PrecinctAxis& p, uint32_t x0) {
    return grid::floor_div(p.start + p.step * int64_t(x0), grid::pow2(p.exponent)) - p.base;
}

ColumnSpan precinct_columns(const CodeBlockAxis& a, const PrecinctAxis& p, uint64_t k) {
    // Precincts follow the columns in order: the first column of precinct k and of k + 1.
    auto first_from = [&](uint64_t want) {
        uint32_t lo = 0, hi = a.count;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (precinct_of(p, a.pos(mid)) >= int64_t(want)) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    };
    return {first_from(k), first_from(k + 1)};
}

void setup_code_blocks(CodecContext* ctx, CodingParams* cp, int reuse) {
    for_each_tile_subband(ctx, cp, [&](TileComponent* tc, Subband* sb) { partition_subband(ctx, cp, tc, sb, reuse); });
}

void setup_code_blocks_kept(CodecContext* ctx, CodingParams* cp, const CodeBlockRange* kept) {
    size_t k = 0;
    for_each_tile_subband(ctx, cp, [&](TileComponent* tc, Subband* sb) { partition_kept(ctx, cp, tc, sb, kept[k++]); });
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
