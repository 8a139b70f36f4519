// A window of a tile decoded for what it costs. Level by level from the finest, the samples a
// window needs are those of its own rectangle; one level of inverse lifting makes them from the
// interleaved coefficients of that rectangle grown by the lifting's reach (two samples for the
// 5/3 kernel, four for the 9/7), cut at the tile-component's edges, where the kernels' own
// mirroring is the right one. The grown rectangle's low-pass positions are the window of the
// next coarser level, and its high-pass positions name the band coefficients, and so the
// code-blocks, the window depends on. Each level is synthesised in a matrix of its own that
// holds the grown rectangle and the wanted code-blocks whole; samples next to a cut that is not
// an edge come out wrong and are never used, so the window equals the whole tile cropped.
#include "tile_window.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "cbdecode_threads.h"
#include "fixed16.h"
#include "grid_math.h"
#include "matrix.h"
#include "side_by_side.h"
#include "tile_decode.h"
#include "tile_setup.h"
#include "wavelet_mct.h"
#include "xform.h"

namespace {

// [a, b) on one level's grid.
struct Span {
    int64_t a = 0, b = 0;
    bool empty() const { return b <= a; }
    int64_t size() const { return b > a ? b - a : 0; }
};

Span meet(Span s, Span t) { return {std::max(s.a, t.a), std::min(s.b, t.b)}; }
Span join(Span s, Span t) {
    if (s.empty()) return t;
    if (t.empty()) return s;
    return {std::min(s.a, t.a), std::max(s.b, t.b)};
}
int64_t half_down(int64_t v) { return grid::floor_div(v, 2); }
int64_t half_up(int64_t v) { return grid::ceil_div(v, 2); }

// Samples of one level that a cut which is not the tile-component's edge leaves wrong.
int64_t lifting_reach(uint8_t wavelet) { return wavelet == OV_J2K_WAVELET_5_3 ? 2 : 4; }

// One direction of a component over its levels, k = 0 the decoded resolution, k = L the LL band:
// arrays of L + 1 entries, held by the caller.
struct AxisPlan {
    Span* extent;  // level k's samples
    Span* need;    // those the window needs
    Span* grown;   // k < L: where level k is synthesised
};

void plan_axis(AxisPlan* a, Span extent, Span window, uint32_t levels, int64_t reach) {
    a->extent[0] = extent;
    a->need[0] = meet(window, extent);
    for (uint32_t k = 0; k < levels; ++k) {
        const Span e = a->extent[k];
        a->extent[k + 1] = {half_up(e.a), half_up(e.b)};
        if (a->need[k].empty()) {
            a->grown[k] = {};
            a->need[k + 1] = {};
            continue;
        }
        a->grown[k] = meet({a->need[k].a - reach, a->need[k].b + reach}, e);
        a->need[k + 1] = {half_up(a->grown[k].a), half_up(a->grown[k].b)};  // its even positions
    }
}

// Coefficients of a band of level l (1..L, LL: l = L and low in both directions) that the window
// needs in one direction, counted from the band's first coefficient.
Span band_need(const AxisPlan& a, uint32_t l, bool high) {
    if (!high) return {a.need[l].a - a.extent[l].a, a.need[l].b - a.extent[l].a};
    const Span g = a.grown[l - 1];
    if (g.empty()) return {};
    const int64_t first = half_down(a.extent[l - 1].a);
    return {half_down(g.a) - first, half_down(g.b) - first};
}

// Where coefficient i of such a band lies in its matrix's level grid: level l - 1 for a band
// that is synthesised (low-pass positions even, high-pass odd), level L itself for LL.
int64_t band_position(const AxisPlan& a, uint32_t l, bool high, bool ll, int64_t i) {
    if (ll) return a.extent[l].a + i;
    return high ? 2 * (half_down(a.extent[l - 1].a) + i) + 1 : 2 * (a.extent[l].a + i);
}

struct ComponentPlan {
    uint32_t levels;
    bool active;  // the window holds samples of this component
    AxisPlan x, y;
};

// Spans a plan of `levels` levels takes.
constexpr size_t plan_spans(uint32_t levels) { return 6 * (size_t(levels) + 1); }
// Gives a plan its arrays, plan_spans(levels) entries from `spans`.
void attach_plan(ComponentPlan* plan, Span* spans, uint32_t levels) {
    const size_t n = size_t(levels) + 1;
    plan->x = {spans, spans + n, spans + 2 * n};
    plan->y = {spans + 3 * n, spans + 4 * n, spans + 5 * n};
}

// The output's part of the current tile on the reference grid.
OutputArea tile_window_area(const CodingParams* p) {
    OutputArea a = decode_output_area(p);
    a.x0 = std::max(a.x0, p->tile_x0);
    a.y0 = std::max(a.y0, p->tile_y0);
    a.x1 = std::min(a.x1, p->tile_x0 + p->tile_width);
    a.y1 = std::min(a.y1, p->tile_y0 + p->tile_height);
    return a;
}

// The component as it is decoded: its factors and levels with `shift` more finest levels left out.
// The plan's arrays hold at least tc->levels - shift + 1 entries.
void plan_component(const CodingParams* p, const TileComponent* tc, uint32_t shift, ComponentPlan* out) {
    const uint64_t fx = grid::factor(tc->XRsiz << shift), fy = grid::factor(tc->YRsiz << shift);
    const OutputArea a = tile_window_area(p);
    const auto on_grid = [](uint64_t v0, uint64_t v1, uint64_t f) {
        return Span{int64_t(ceil_div(v0, f)), int64_t(ceil_div(v1, f))};
    };
    out->levels = tc->levels - shift;
    const int64_t reach = lifting_reach(tc->wavelet);
    const Span wx = a.x1 > a.x0 ? on_grid(a.x0, a.x1, fx) : Span{};
    const Span wy = a.y1 > a.y0 ? on_grid(a.y0, a.y1, fy) : Span{};
    plan_axis(&out->x, on_grid(p->tile_x0, p->tile_x0 + p->tile_width, fx), wx, out->levels, reach);
    plan_axis(&out->y, on_grid(p->tile_y0, p->tile_y0 + p->tile_height, fy), wy, out->levels, reach);
    out->active = !out->x.need[0].empty() && !out->y.need[0].empty();
}

bool is_high_x(int32_t orientation) { return orientation == OV_J2K_BAND_HL || orientation == OV_J2K_BAND_HH; }
bool is_high_y(int32_t orientation) { return orientation == OV_J2K_BAND_LH || orientation == OV_J2K_BAND_HH; }

// The needed coefficients of a band, both directions.
struct BandNeed {
    Span x, y;
};
BandNeed band_need(const ComponentPlan& plan, uint32_t l, int32_t orientation) {
    if (!plan.active) return {};
    return {band_need(plan.x, l, is_high_x(orientation)), band_need(plan.y, l, is_high_y(orientation))};
}

// Shadow records beyond this count cannot be one component array of the code-block decoder.
constexpr uint64_t kMaxShadowComponents = 0xFFFF;

std::atomic<uint64_t> g_share{kTileWindowShare};

}  // namespace

void set_tile_window_share(uint64_t share) { g_share.store(share ? share : 1, std::memory_order_relaxed); }

bool tile_window_wanted(const CodingParams* p, uint32_t r_applied) {
    if (p->decode_kind != OV_J2K_DECODE_NORMAL || p->parse_mode != OV_J2K_PARSE_DECODE) return false;
    if (p->decoder_flags & kDecoderFlagNoOutput) return false;
    if (!p->components || p->component_count == 0 || !p->decode_output) return false;
    const OutputArea a = tile_window_area(p);
    if (a.x0 <= p->tile_x0 && a.y0 <= p->tile_y0 && a.x1 >= p->tile_x0 + p->tile_width &&
        a.y1 >= p->tile_y0 + p->tile_height)
        return false;  // the whole tile
    uint64_t gx, gy;
    if (colour_transform_common_grid(p, &gx, &gy)) return false;
    const uint32_t r = output_reduction(p);
    if (r < r_applied) return false;
    const uint32_t shift = r - r_applied;
    // The window pays when it is a small part of the tile: a large one costs more memory in its
    // level matrices than the whole tile's paths do.
    uint64_t window = 0, tile = 0, shadows = 0;
    for (uint32_t c = 0; c < p->component_count; ++c) {
        const TileComponent& tc = p->components[c];
        if (tc.levels < shift) return false;
        const uint32_t L = tc.levels - shift;
        if (L > 0 && tc.wavelet != OV_J2K_WAVELET_5_3 && tc.wavelet != OV_J2K_WAVELET_9_7) return false;
        const uint64_t fx = grid::factor(tc.XRsiz << shift), fy = grid::factor(tc.YRsiz << shift);
        const int64_t x0 = int64_t(ceil_div(p->tile_x0, fx)), x1 = int64_t(ceil_div(p->tile_x0 + p->tile_width, fx));
        const int64_t y0 = int64_t(ceil_div(p->tile_y0, fy)), y1 = int64_t(ceil_div(p->tile_y0 + p->tile_height, fy));
        const int64_t m = L > 0 ? lifting_reach(tc.wavelet) : 0;
        const Span ex{x0, x1}, ey{y0, y1};
        Span wx{int64_t(ceil_div(a.x0, fx)) - m, int64_t(ceil_div(a.x1, fx)) + m};
        Span wy{int64_t(ceil_div(a.y0, fy)) - m, int64_t(ceil_div(a.y1, fy)) + m};
        window += uint64_t(meet(wx, ex).size()) * uint64_t(meet(wy, ey).size());
        tile += uint64_t(ex.size()) * uint64_t(ey.size());
        shadows += L + 1;
    }
    return shadows <= kMaxShadowComponents && window <= tile / g_share.load(std::memory_order_relaxed);
}

namespace {

// Code-block columns (or rows) of a grid that meet the coefficients [need.a, need.b) of a band
// `total` coefficients across.
std::pair<uint32_t, uint32_t> codeblocks_meeting(const CodeBlockAxis& a, Span need, uint32_t total) {
    need = meet(need, {0, int64_t(total)});
    if (need.empty() || a.count == 0) return {0, 0};
    return {a.column_of(uint64_t(need.a)), std::min(a.count, a.column_of(uint64_t(need.b - 1)) + 1)};
}

}  // namespace

void window_code_block_ranges(const CodingParams* p, KeptCodeBlocks* kept) {
    const uint32_t r = output_reduction(p);
    ComponentPlan plan;
    Span spans[plan_spans(kMaxDecompositionLevels)];
    attach_plan(&plan, spans, kMaxDecompositionLevels);
    uint64_t k = 0;
    for (uint32_t c = 0; c < p->component_count; ++c) {
        const TileComponent& tc = p->components[c];
        if (!tc.subbands) continue;
        plan_component(p, &tc, r, &plan);
        for (const Subband* b = tc.subbands->next; b; b = b->next, ++k) {
            CodeBlockRange& out = kept->ranges[k];
            if (out.col0 >= out.col1 || out.row0 >= out.row1) continue;  // a level left out
            const bool ll = b->orientation == OV_J2K_BAND_LL;
            const BandNeed need = band_need(plan, ll ? plan.levels : b->level - r, b->orientation);
            const SubbandLayout& g = kept->layouts[k];
            const auto cols = codeblocks_meeting(g.x, need.x, b->cols);
            const auto rows = codeblocks_meeting(g.y, need.y, b->rows);
            out = {cols.first, cols.second, rows.first, rows.second};
        }
    }
}

namespace {

// One level's samples of one component: the rectangle rows x cols of the level's grid.
struct LevelMatrix {
    void** rows = nullptr;
    Span r, c;
    size_t pitch = 0;
};

struct WindowComponent {
    ComponentPlan plan;
    LevelMatrix* m;  // per level, 0 to L
    size_t elem;     // bytes per sample
    uint32_t status;
};

// Everything a window decode holds, released on every way out.
struct WindowState {
    CodecContext* ctx;
    CodingParams* p;
    uint32_t n = 0;
    WindowComponent* comps = nullptr;
    Span* spans = nullptr;             // the components' plans
    LevelMatrix* matrices = nullptr;   // their levels' matrices
    TileComponent* shadows = nullptr;  // per component and level, for the code-block decoder
    Subband* bands = nullptr;          // their lists: a head and up to three bands each
    CodeBlock* codeblocks = nullptr;   // copies of the wanted code-blocks, placed in the matrices
    TileComponent* outputs = nullptr;  // per component, the window for the output
    void*** output_rows = nullptr;
    // The current tile as it was, while the window stands in for it.
    TileComponent* components = nullptr;
    uint64_t tile_x0 = 0, tile_y0 = 0, tile_width = 0, tile_height = 0;

    ~WindowState() {
        if (components) {
            p->components = components;
            p->tile_x0 = tile_x0;
            p->tile_y0 = tile_y0;
            p->tile_width = tile_width;
            p->tile_height = tile_height;
        }
        if (comps) {
            for (uint32_t c = 0; c < n; ++c)
                for (uint32_t k = 0; comps[c].m && k <= comps[c].plan.levels; ++k)
                    if (void** rows = comps[c].m[k].rows) {
                        TryFreeInternal(ctx, rows[0]);
                        TryFreeInternal(ctx, rows);
                    }
        }
        TryFreeInternal(ctx, matrices);
        TryFreeInternal(ctx, spans);
        if (output_rows)
            for (uint32_t c = 0; c < n; ++c) TryFreeInternal(ctx, output_rows[c]);
        TryFreeInternal(ctx, output_rows);
        TryFreeInternal(ctx, outputs);
        TryFreeInternal(ctx, codeblocks);
        TryFreeInternal(ctx, bands);
        TryFreeInternal(ctx, shadows);
        TryFreeInternal(ctx, comps);
    }
};

size_t sample_bytes(const CodingParams* p, const TileComponent* tc) {
    if (tc->wavelet == OV_J2K_WAVELET_9_7) return p->fixed_point ? sizeof(int16_t) : sizeof(float);
    return tc->storage16 ? sizeof(int16_t) : sizeof(int32_t);
}

// Band i of a component's list (after the head): level i / 3 + 1, LL last at level L.
uint32_t band_level(uint32_t i, uint32_t levels) { return i < 3 * levels ? i / 3 + 1 : levels; }
// The matrix a band's code-blocks are written into: level l - 1, LL into level L.
uint32_t band_matrix(uint32_t i, uint32_t levels) { return i < 3 * levels ? i / 3 : levels; }

// Calls f(band, level, matrix level) for every band of component tc.
template <class F>
void for_each_band(const TileComponent* tc, const ComponentPlan& plan, F f) {
    uint32_t i = 0;
    for (Subband* b = tc->subbands ? tc->subbands->next : nullptr; b; b = b->next, ++i)
        f(b, band_level(i, plan.levels), band_matrix(i, plan.levels));
}

// f(code-block) for the code-blocks of a band the window needs, in the band's order: the
// partition made records for those alone.
template <class F>
void for_each_codeblock_wanted(const Subband* b, F f) {
    for (uint32_t i = 0; b->codeblocks && i < b->cb_count; ++i)
        if (b->codeblocks[i].width && b->codeblocks[i].height) f(b->codeblocks[i]);
}

// Positions a code-block takes in its band's matrix.
struct Placed {
    Span r, c;
};
Placed placed(const ComponentPlan& plan, uint32_t l, int32_t orientation, bool ll, const CodeBlock& cb) {
    auto along = [&](const AxisPlan& a, bool high, uint32_t first, uint32_t count) {
        return Span{band_position(a, l, high, ll, first), band_position(a, l, high, ll, int64_t(first) + count - 1) + 1};
    };
    return {along(plan.y, is_high_y(orientation), cb.y0, cb.height), along(plan.x, is_high_x(orientation), cb.x0, cb.width)};
}

template <class T>
void copy_low(const LevelMatrix& from, const Span& ry, const Span& rx, LevelMatrix& to) {
    for (int64_t v = ry.a; v < ry.b; ++v) {
        const T* in = static_cast<const T*>(from.rows[v - from.r.a]) + (rx.a - from.c.a);
        T* out = static_cast<T*>(to.rows[2 * v - to.r.a]) + (2 * rx.a - to.c.a);
        for (int64_t u = 0; u < rx.size(); ++u) out[2 * u] = in[u];
    }
}

// The levels of one component, coarsest first: the synthesised low band of level k + 1 into the
// even positions of level k, then one inverse level over level k's grown window.
void synthesise_window(const CodingParams* p, const TileComponent* tc, WindowComponent& w, void* work) {
    const ComponentPlan& plan = w.plan;
    for (uint32_t k = plan.levels; k-- > 0;) {
        LevelMatrix& m = w.m[k];
        const Span gy = plan.y.grown[k], gx = plan.x.grown[k];
        if (gy.empty() || gx.empty() || !m.rows) continue;
        const Span ny = plan.y.need[k + 1], nx = plan.x.need[k + 1];
        if (!ny.empty() && !nx.empty()) {
            if (w.elem == 2) copy_low<uint16_t>(w.m[k + 1], ny, nx, m);
            else copy_low<uint32_t>(w.m[k + 1], ny, nx, m);
        }
        const size_t rows = size_t(gy.size()), cols = size_t(gx.size());
        const size_t r0 = size_t(gy.a - m.r.a), c0 = size_t(gx.a - m.c.a);
        const int rp = int(gy.a & 1), cp = int(gx.a & 1);
        if (tc->wavelet == OV_J2K_WAVELET_9_7 && p->fixed_point) {
            F_bi97_InvTransform_MuxFixed16(reinterpret_cast<int16_t**>(m.rows), m.pitch, rows, r0, 1, cols, c0, 1, rp, cp,
                                           work, scaling_shift_97[k + 1]);
        } else {
            inverse_level(tc, m.rows, m.pitch, rows, r0, 1, cols, c0, 1, rp, cp, work);
        }
    }
}

}  // namespace

void decode_tile_window(CodecContext* ctx, CodingParams* p, DecodeOutput* out) {
    WindowState st{ctx, p};
    st.n = std::min<uint32_t>(p->component_count, out->count);
    const uint32_t n = st.n;
    const OutputArea a = tile_window_area(p);
    if (n == 0 || a.x1 <= a.x0 || a.y1 <= a.y0) return;  // the output holds nothing of this tile
    st.comps = tracked_new_array<WindowComponent>(ctx, n);

    // The plans, the wanted code-blocks and the extent of every level's matrix.
    uint64_t shadow_count = 0, band_count = 0, wanted = 0;
    for (uint32_t c = 0; c < n; ++c) shadow_count += uint64_t(p->components[c].levels) + 1;
    if (shadow_count > kMaxShadowComponents) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    st.spans = tracked_new_array<Span>(ctx, checked_mul(ctx, 6, shadow_count));
    st.matrices = tracked_new_array<LevelMatrix>(ctx, shadow_count);
    for (uint32_t c = 0, at = 0; c < n; ++c) {
        TileComponent* tc = &p->components[c];
        WindowComponent& w = st.comps[c];
        tc->storage16 = fits_16bit_storage(p, tc) ? 1 : 0;
        w.elem = sample_bytes(p, tc);
        attach_plan(&w.plan, st.spans + 6 * size_t(at), tc->levels);
        w.m = st.matrices + at;
        at += tc->levels + 1u;
        plan_component(p, tc, 0, &w.plan);
        if (!w.plan.active || !tc->subbands) continue;
        const ComponentPlan& plan = w.plan;
        for (uint32_t k = 0; k < plan.levels; ++k) {
            w.m[k].r = plan.y.grown[k];
            w.m[k].c = plan.x.grown[k];
        }
        w.m[plan.levels].r = plan.y.need[plan.levels];
        w.m[plan.levels].c = plan.x.need[plan.levels];
        for_each_band(tc, plan, [&](Subband* b, uint32_t l, uint32_t k) {
            ++band_count;
            const bool ll = b->orientation == OV_J2K_BAND_LL;
            for_each_codeblock_wanted(b, [&](const CodeBlock& cb) {
                ++wanted;
                const Placed at = placed(plan, l, b->orientation, ll, cb);
                w.m[k].r = join(w.m[k].r, at.r);
                w.m[k].c = join(w.m[k].c, at.c);
            });
        });
    }
    for (uint32_t c = 0; c < n; ++c) {
        WindowComponent& w = st.comps[c];
        for (uint32_t k = 0; k <= w.plan.levels && w.plan.active; ++k) {
            LevelMatrix& m = w.m[k];
            if (m.r.empty() || m.c.empty()) continue;
            m.pitch = (size_t(m.c.size()) + 3) & ~size_t(3);
            m.rows = Alloc2DInternal(ctx, size_t(m.r.size()), m.pitch, w.elem, 1);
        }
    }

    // Shadow records: per component and level a component whose samples are that level's
    // matrix and whose bands hold the wanted code-blocks, rebased to the matrix.
    st.shadows = tracked_new_array<TileComponent>(ctx, shadow_count ? shadow_count : 1);
    st.bands = tracked_new_array<Subband>(ctx, checked_add(ctx, shadow_count, band_count) + 1);
    st.codeblocks = tracked_new_array<CodeBlock>(ctx, wanted ? wanted : 1);
    uint64_t si = 0, bi = 0, ci = 0;
    for (uint32_t c = 0; c < n; ++c) {
        TileComponent* tc = &p->components[c];
        WindowComponent& w = st.comps[c];
        const ComponentPlan& plan = w.plan;
        TileComponent* first = st.shadows + si;
        for (uint32_t k = 0; k <= plan.levels; ++k) {
            TileComponent& s = st.shadows[si++];
            s = *tc;
            s.samples = w.m[k].rows;
            s.width = uint64_t(w.m[k].c.size());
            s.height = uint64_t(w.m[k].r.size());
            Subband* head = &st.bands[bi++];
            if (tc->subbands) *head = *tc->subbands;
            else head->orientation = -1;
            head->previous = head->next = nullptr;
            s.subbands = head;
        }
        if (!plan.active || !tc->subbands) {
            for (uint32_t k = 0; k <= plan.levels; ++k) first[k].samples = nullptr;
            continue;
        }
        for_each_band(tc, plan, [&](Subband* b, uint32_t l, uint32_t k) {
            const bool ll = b->orientation == OV_J2K_BAND_LL;
            Subband& sb = st.bands[bi++];
            sb = *b;
            sb.codeblocks = st.codeblocks + ci;
            sb.cb_count = 0;
            int64_t base_x = INT64_MAX, base_y = INT64_MAX;
            for_each_codeblock_wanted(b, [&](const CodeBlock& cb) {
                base_x = std::min<int64_t>(base_x, cb.x0);
                base_y = std::min<int64_t>(base_y, cb.y0);
                sb.codeblocks[sb.cb_count++] = cb;
            });
            ci += sb.cb_count;
            if (sb.cb_count == 0) {
                sb.codeblocks = nullptr;
            } else {
                for (uint32_t i = 0; i < sb.cb_count; ++i) {
                    sb.codeblocks[i].x0 -= uint32_t(base_x);
                    sb.codeblocks[i].y0 -= uint32_t(base_y);
                }
                const LevelMatrix& m = w.m[k];
                sb.row_step = sb.col_step = ll ? 1 : 2;
                sb.row_offset = uint64_t(band_position(plan.y, l, is_high_y(b->orientation), ll, base_y) - m.r.a);
                sb.col_offset = uint64_t(band_position(plan.x, l, is_high_x(b->orientation), ll, base_x) - m.c.a);
            }
            // Appended to its level's list, in the order of the component's own list.
            Subband* tail = first[k].subbands;
            while (tail->next) tail = tail->next;
            tail->next = &sb;
            sb.previous = tail;
            sb.next = nullptr;
        });
    }

    // The wanted code-blocks, all components and levels in one call.
    {
        CodingParams view = *p;
        view.components = st.shadows;
        view.component_count = static_cast<uint16_t>(shadow_count);
        decode_codeblocks(ctx, &view);
        p->decoder_status = view.decoder_status;
    }
    check_abort(ctx);

    // The windowed synthesis, components side by side. The work areas are made here, on the
    // calling thread: a caller's memory manager need not take calls from several threads.
    {
        const uint32_t threads = (thread_count(p) > 1 && n > 1) ? std::min(thread_count(p), kMaxSideBySide) : 1;
        size_t work_bytes = 64;
        for (uint32_t c = 0; c < n; ++c)
            if (st.comps[c].plan.active && st.comps[c].plan.levels > 0)
                work_bytes = std::max(work_bytes, synthesis_work_bytes(&p->components[c], uint64_t(st.comps[c].m[0].c.size())));
        TrackedPtr<unsigned char> work(ctx, static_cast<unsigned char*>(
                                                SafeMallocInternal(ctx, checked_mul(ctx, work_bytes, std::min(threads, n)))));
        // Items run in batches of `threads`, so item c shares its batch with no other of its slot.
        auto one = [&](uint32_t c) {
            WindowComponent& w = st.comps[c];
            if (!w.plan.active || w.plan.levels == 0) return;
            if (p->component_skip && p->component_skip[c]) return;
            try {
                check_abort(ctx);
                synthesise_window(p, &p->components[c], w, work.get() + (c % threads) * work_bytes);
            } catch (const CodecError& e) {
                w.status = e.code;
            } catch (...) {
                w.status = OV_J2K_ERR_INTERNAL;
            }
        };
        if (threads > 1) run_side_by_side(n, threads, one, p->worker_pool);
        else
            for (uint32_t c = 0; c < n; ++c) one(c);
        for (uint32_t c = 0; c < n; ++c)
            if (st.comps[c].status) ErrorExit(ctx, st.comps[c].status);
    }
    check_abort(ctx);

    // The window written as a tile of its own: components whose samples are the window, over
    // the window's rectangle on the reference grid. The transform across components goes
    // sample by sample and so takes the window as it would the tile.
    st.outputs = tracked_new_array<TileComponent>(ctx, p->component_count);
    st.output_rows = tracked_new_array<void**>(ctx, n);
    for (uint32_t c = 0; c < p->component_count; ++c) {
        TileComponent& o = st.outputs[c];
        o = p->components[c];
        o.samples = nullptr;
        o.width = o.height = 0;
        if (c >= n) continue;
        const WindowComponent& w = st.comps[c];
        const LevelMatrix& m = w.m[0];
        if (!w.plan.active || !m.rows) continue;
        const Span ny = w.plan.y.need[0], nx = w.plan.x.need[0];
        void** rows = tracked_new_array<void*>(ctx, size_t(ny.size()));
        st.output_rows[c] = reinterpret_cast<void**>(rows);
        for (int64_t i = 0; i < ny.size(); ++i)
            rows[i] = static_cast<unsigned char*>(m.rows[ny.a + i - m.r.a]) + size_t(nx.a - m.c.a) * w.elem;
        o.samples = rows;
        o.width = uint64_t(nx.size());
        o.height = uint64_t(ny.size());
    }
    st.components = p->components;
    st.tile_x0 = p->tile_x0;
    st.tile_y0 = p->tile_y0;
    st.tile_width = p->tile_width;
    st.tile_height = p->tile_height;
    p->components = st.outputs;
    p->tile_x0 = a.x0;
    p->tile_y0 = a.y0;
    p->tile_width = a.x1 - a.x0;
    p->tile_height = a.y1 - a.y0;
    if (p->mct_kind == OV_J2K_MCT_WAVELET) inverse_multi_comp_xform(ctx, p);
    write_image_tile(ctx, p, out->planes, out->count);
}
