#include "xform.h"

#include <algorithm>

#include "fixed16.h"
#include "grid_math.h"
#include "lat53.h"
#include "lat97.h"
#include "params.h"
#include "roi_mask.h"
#include "side_by_side.h"

const float scaling_factors_97[kMaxDecompositionLevels + 1][4] = {
    {1.0f, 1.0f, 1.0f, 1.0f},
    {0.756664097f, 1.0f, 1.0f, 1.32258987f},
    {0.572540581f, 0.756663978f, 0.756663978f, 1.0f},
    {0.866441846f, 1.14508092f, 1.14508092f, 1.51432765f},
    {0.655605435f, 0.866441667f, 0.866441667f, 1.14508069f},
    {0.992146194f, 1.31121063f, 1.31121063f, 1.73288298f},
    {0.750721455f, 0.992146015f, 0.992146015f, 1.31121039f},
    {0.568043947f, 0.750721276f, 0.750721276f, 0.992145836f},
    {0.859636962f, 1.13608778f, 1.13608778f, 1.50144231f},
    {0.650456429f, 0.859636784f, 0.859636784f, 1.13608754f},
    {0.984354138f, 1.30091262f, 1.30091262f, 1.71927333f},
    {0.744825423f, 0.9843539f, 0.9843539f, 1.30091238f},
    {0.563582659f, 0.744825304f, 0.744825304f, 0.984353721f},
    {0.852885604f, 1.12716508f, 1.12716508f, 1.48965025f},
    {0.645347893f, 0.852885425f, 0.852885425f, 1.12716496f},
    {0.976623237f, 1.29069555f, 1.29069555f, 1.70577049f},
    {0.738975763f, 0.976622999f, 0.976622999f, 1.29069531f},
    {0.559156418f, 0.738975585f, 0.738975585f, 0.97662282f},
    {0.846187174f, 1.1183126f, 1.1183126f, 1.47795093f},
    {0.640279472f, 0.846187055f, 0.846187055f, 1.11831236f},
    {0.968953013f, 1.28055871f, 1.28055871f, 1.69237375f},
    {0.733171999f, 0.968952835f, 0.968952835f, 1.28055847f},
    {0.554764926f, 0.733171821f, 0.733171821f, 0.968952656f},
    {0.839541435f, 1.10952961f, 1.10952961f, 1.4663434f},
    {0.635250866f, 0.839541256f, 0.839541256f, 1.10952938f},
    {0.96134305f, 1.27050149f, 1.27050149f, 1.67908216f},
    {0.727413833f, 0.961342871f, 0.961342871f, 1.27050126f},
    {0.550407946f, 0.727413654f, 0.727413654f, 0.961342692f},
    {0.83294785f, 1.10081565f, 1.10081565f, 1.45482707f},
    {0.630261719f, 0.832947671f, 0.832947671f, 1.10081542f},
    {0.95379287f, 1.2605232f, 1.2605232f, 1.6658951f},
    {0.721700847f, 0.953792691f, 0.953792691f, 1.26052296f},
    {0.546085119f, 0.721700728f, 0.721700728f, 0.953792512f},
};

namespace {

// Column of scaling_factors_97 for a band.
int gain_column(int32_t orientation) {
    switch (orientation) {
        case OV_J2K_BAND_HL: return 1;
        case OV_J2K_BAND_LH: return 2;
        case OV_J2K_BAND_HH: return 3;
        default: return 0;
    }
}

struct Axis {
    uint64_t offset;
    uint32_t count;
};

// Where the samples of one direction of a level-`level` band lie in the
// interleaved matrix, for a component spanning [origin, end) on its grid.
Axis band_axis(uint64_t origin, uint64_t end, uint32_t level, bool high) {
    const int64_t s = grid::pow2(level);
    const int64_t o = int64_t(origin), e = int64_t(end);
    if (!high) {
        return {uint64_t(grid::pos_mod(-o, s)), uint32_t(grid::ceil_div(e, s) - grid::ceil_div(o, s))};
    }
    const int64_t h = s / 2;
    return {uint64_t(grid::pos_mod(h - o, s)), uint32_t(grid::ceil_div(e - h, s) - grid::ceil_div(o - h, s))};
}

void set_band(Subband* b, int32_t orientation, uint32_t level, const ComponentBounds& cb) {
    const bool high_x = orientation == OV_J2K_BAND_HL || orientation == OV_J2K_BAND_HH;
    const bool high_y = orientation == OV_J2K_BAND_LH || orientation == OV_J2K_BAND_HH;
    const Axis ax = band_axis(cb.x0, cb.x1, level, high_x);
    const Axis ay = band_axis(cb.y0, cb.y1, level, high_y);
    b->orientation = orientation;
    b->level = level;
    b->rows = ay.count;
    b->cols = ax.count;
    b->row_offset = ay.offset;
    b->col_offset = ax.offset;
    b->row_step = uint64_t(1) << level;
    b->col_step = uint64_t(1) << level;
    b->gain = 1.0f;
}

// Index in the list block: head 0, then HH, LH, HL of each level, LL last.
inline size_t band_index(uint32_t level, int32_t orientation) {
    const size_t slot = orientation == OV_J2K_BAND_HH ? 0 : orientation == OV_J2K_BAND_LH ? 1 : 2;
    return 1 + 3 * size_t(level - 1) + slot;
}

// The records and links of a list, gains all 1.0.
Subband* build_list(CodecContext* ctx, CodingParams* cp, uint32_t c) {
    TileComponent* tc = &cp->components[c];
    const uint32_t L = tc->levels;
    if (L > kMaxDecompositionLevels) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    ComponentBounds cb = tile_component_bounds(cp, tc);
    // The lists take the size from the component record.
    cb.x1 = cb.x0 + tc->width;
    cb.y1 = cb.y0 + tc->height;
    const size_t n = 3 * size_t(L) + 2;
    Subband* list = tracked_new_array<Subband>(ctx, n);
    Subband* head = &list[0];
    head->orientation = -1;
    head->rows = uint32_t(tc->height);
    head->cols = uint32_t(tc->width);
    head->row_step = head->col_step = 1;
    head->gain = 1.0f;
    for (uint32_t l = 1; l <= L; ++l) {
        set_band(&list[band_index(l, OV_J2K_BAND_HH)], OV_J2K_BAND_HH, l, cb);
        set_band(&list[band_index(l, OV_J2K_BAND_LH)], OV_J2K_BAND_LH, l, cb);
        set_band(&list[band_index(l, OV_J2K_BAND_HL)], OV_J2K_BAND_HL, l, cb);
    }
    set_band(&list[n - 1], OV_J2K_BAND_LL, L, cb);
    for (size_t i = 0; i < n; ++i) {
        list[i].previous = i ? &list[i - 1] : nullptr;
        list[i].next = i + 1 < n ? &list[i + 1] : nullptr;
    }
    return list;
}

bool resolution_progression(const CodingParams* cp) {
    return cp->progression == OV_J2K_PROGRESSION_RLCP || cp->progression == OV_J2K_PROGRESSION_RPCL;
}

// Matrix rows must lie exactly `pitch` elements apart in one block; take the
// pitch from the row pointers and refuse a matrix that breaks the rule.
template <class T>
size_t matrix_pitch(CodecContext* ctx, T** rows, uint64_t height, uint64_t width, size_t rule) {
    if (height < 2) return rule;
    const ptrdiff_t p = rows[1] - rows[0];
    if (p < ptrdiff_t(width) || rows[height - 1] != rows[0] + size_t(p) * (height - 1)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    return size_t(p);
}

inline uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// Geometry of the region still to transform at level index k (0 = finest).
struct LevelGeometry {
    size_t rows, cols, first_row, first_col;
    int row_parity, col_parity;
    size_t step;
};

LevelGeometry level_geometry(const ComponentBounds& b, uint32_t k) {
    const int64_t S = grid::pow2(k);
    const int64_t y0 = grid::ceil_div(int64_t(b.y0), S), y1 = grid::ceil_div(int64_t(b.y1), S);
    const int64_t x0 = grid::ceil_div(int64_t(b.x0), S), x1 = grid::ceil_div(int64_t(b.x1), S);
    LevelGeometry g;
    g.rows = size_t(y1 - y0);
    g.cols = size_t(x1 - x0);
    g.row_parity = int(y0 & 1);
    g.col_parity = int(x0 & 1);
    g.first_row = size_t(grid::pos_mod(-int64_t(b.y0), S));
    g.first_col = size_t(grid::pos_mod(-int64_t(b.x0), S));
    g.step = size_t(S);
    return g;
}

size_t work_bytes(const TileComponent* tc, uint64_t width) {
    const size_t w = size_t(width) + 4;
    return tc->wavelet == OV_J2K_WAVELET_5_3 ? I_bi53_work_bytes(w) : F_bi97_work_bytes(w);
}

unsigned char* alloc_work(CodecContext* ctx, const CodingParams* cp) {
    size_t bytes = 64;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent* tc = &cp->components[c];
        const ComponentBounds b = tile_component_bounds(cp, tc);
        bytes = std::max(bytes, work_bytes(tc, b.x1 - b.x0));
    }
    return static_cast<unsigned char*>(SafeMallocInternal(ctx, bytes));
}

}  // namespace

ComponentBounds tile_component_bounds(const CodingParams* cp, const TileComponent* tc) {
    const uint64_t dx = grid::factor(tc->XRsiz), dy = grid::factor(tc->YRsiz);
    ComponentBounds b;
    b.x0 = ceil_div(cp->tile_x0, dx);
    b.y0 = ceil_div(cp->tile_y0, dy);
    b.x1 = ceil_div(cp->tile_x0 + cp->tile_width, dx);
    b.y1 = ceil_div(cp->tile_y0 + cp->tile_height, dy);
    return b;
}

Subband* make_subband_list(CodecContext* ctx, CodingParams* cp, uint32_t c) {
    Subband* list = build_list(ctx, cp, c);
    const TileComponent* tc = &cp->components[c];
    if (tc->wavelet != OV_J2K_WAVELET_9_7) return list;
    const uint32_t L = tc->levels;
    // Levels coarser than the reset level are gained relative to it, so a
    // reduced-resolution decode sees a normalised LL at its output level.
    uint64_t reset = cp->resolution_level;
    if (resolution_progression(cp)) reset = std::max(reset, cp->progression_level);
    const bool never_reset = cp->full_size != 0;
    const float K = kLift97K, iK = kLift97InvK;
    float g = 1.0f;
    for (uint32_t l = 1; l <= L; ++l) {
        if (!never_reset && l == reset) g = 1.0f;
        list[band_index(l, OV_J2K_BAND_HH)].gain = (g * K) * K;
        list[band_index(l, OV_J2K_BAND_LH)].gain = (g * K) * iK;
        list[band_index(l, OV_J2K_BAND_HL)].gain = (g * K) * iK;
        g = g * (iK * iK);
    }
    if (!never_reset && uint64_t(L) + 1 == reset) g = 1.0f;
    list[3 * size_t(L) + 1].gain = g;
    return list;
}

Subband* make_subband_list_ZS_FXPT(CodecContext* ctx, CodingParams* cp, uint32_t c, int kind) {
    Subband* list = build_list(ctx, cp, c);
    int64_t shift = 0;  // row = level - shift
    if (kind == 3) {
        uint64_t r = cp->resolution_level;
        if (cp->full_size) r = 1;
        else if (resolution_progression(cp)) r = std::max(r, cp->progression_level);
        shift = int64_t(std::min<uint64_t>(r, kMaxDecompositionLevels + 1)) - 1;
    }
    // Levels finer than the reduced output are never synthesised; their rows
    // would fall below the table, so they take row 0.
    auto row_of = [&](uint32_t level) {
        int64_t r = int64_t(level) - shift;
        return size_t(std::clamp<int64_t>(r, 0, kMaxDecompositionLevels));
    };
    for (Subband* b = list->next; b; b = b->next) b->gain = scaling_factors_97[row_of(b->level)][gain_column(b->orientation)];
    return list;
}

namespace {

// Levels with fewer samples than this are not split among threads: a batch's hand-out costs more.
constexpr uint64_t kSplitSamples = uint64_t(1) << 16;
// Column ranges start on whole cache lines of samples.
constexpr size_t kSplitAlign = 16;

// Runs work(jobs[i]) for every job side by side, at most `threads` at a time; a failure stays in
// its job's status, and the first in job order is raised once all have ended.
template <class Job>
void run_jobs_side_by_side(CodecContext* ctx, Job* jobs, uint32_t count, uint32_t threads, WorkerPool* pool,
                           void (*work)(const Job&)) {
    auto run = [&](uint32_t i) {
        try {
            work(jobs[i]);
        } catch (const CodecError& e) {
            jobs[i].status = e.code;
        } catch (...) {
            jobs[i].status = OV_J2K_ERR_INTERNAL;
        }
    };
    run_side_by_side(count, threads, run, pool);
    for (uint32_t i = 0; i < count; ++i)
        if (jobs[i].status) ErrorExit(ctx, jobs[i].status);
}

// One component's analysis, ready to run: checked, with its pitches taken.
struct AnalysisJob {
    CodecContext* ctx;
    TileComponent* tc;
    ComponentBounds bounds;
    size_t pitch;
    uint8_t** mask;       // component 0's region-of-interest mask, grown level by level
    size_t mask_pitch;
    bool fixed;           // 9/7 in 16-bit fixed point
    unsigned char* work;  // `share` work buffers of work_bytes each
    size_t work_bytes;
    uint32_t share;       // threads this component's finest level may use at once
    WorkerPool* pool;
    uint32_t status;      // failure met on a worker thread (0: none)
};

// Checks component c and readies its analysis; false when it has none to run.
bool prepare_analysis(CodecContext* ctx, CodingParams* cp, uint32_t c, AnalysisJob* job) {
    TileComponent* tc = &cp->components[c];
    const uint32_t L = tc->levels;
    if (L > kMaxDecompositionLevels) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    const bool is97 = tc->wavelet == OV_J2K_WAVELET_9_7, is53 = tc->wavelet == OV_J2K_WAVELET_5_3;
    if (!tc->samples || !(is97 || is53) || L == 0) return false;
    // The kernels run over the tile-component extent, the same one the subband lists and the
    // synthesis use.
    const ComponentBounds b = tile_component_bounds(cp, tc);
    const uint64_t h = b.y1 - b.y0, w = b.x1 - b.x0;
    *job = {ctx, tc, b, 0, nullptr, 0, is97 && cp->fixed_point, nullptr, 0, 1, cp->worker_pool, 0};
    // Component 0's region-of-interest mask follows its coefficients level by level (in fixed
    // point too: the coefficients sit where the float path puts them).
    job->mask = c == 0 ? cp->roi_mask : nullptr;
    if (job->mask) {
        job->mask_pitch = matrix_pitch(ctx, job->mask, cp->tile_height, cp->tile_width, size_t(cp->tile_width));
        if (h > cp->tile_height || w > cp->tile_width) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    }
    if (job->fixed) {
        job->pitch = matrix_pitch(ctx, samples_i16(tc), h, w, size_t(w));
    } else if (is97) {
        job->pitch = matrix_pitch(ctx, samples_f32(tc), h, w, size_t(w));
    } else if (tc->storage16) {
        job->pitch = matrix_pitch(ctx, samples_i16(tc), h, w, size_t((tc->flags & kComponentFlagSkipLoad) ? w : round_up(w, 4)));
    } else {
        job->pitch = matrix_pitch(ctx, samples_i32(tc), h, w, size_t((tc->flags & kComponentFlagSkipLoad) ? w : round_up(w, 2)));
    }
    return true;
}

void forward_level_part(const AnalysisJob& job, const LevelGeometry& g, int phase, size_t from, size_t to, void* work) {
    TileComponent* tc = job.tc;
    if (tc->wavelet == OV_J2K_WAVELET_9_7) {
        F_bi97_Transform_Part(samples_f32(tc), job.pitch, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                              g.row_parity, g.col_parity, phase, from, to, work);
    } else if (tc->storage16) {
        I_bi53_Transform_Part(samples_i16(tc), job.pitch, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                              g.row_parity, g.col_parity, phase, from, to, work);
    } else {
        I_bi53_Transform_Part(samples_i32(tc), job.pitch, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                              g.row_parity, g.col_parity, phase, from, to, work);
    }
}

// One level shared by `parts` threads: the vertical steps, split by columns, then every row's
// horizontal pass, split by rows. Same samples as the whole-level kernel.
void split_forward_level(const AnalysisJob& job, const LevelGeometry& g, uint32_t parts) {
    auto column_at = [&](uint32_t i) { return i == parts ? g.cols : (g.cols * i / parts) & ~(kSplitAlign - 1); };
    auto columns_part = [&](uint32_t i) { forward_level_part(job, g, 0, column_at(i), column_at(i + 1), nullptr); };
    run_side_by_side(parts, parts, columns_part, job.pool);
    auto rows_part = [&](uint32_t i) {
        forward_level_part(job, g, 1, g.rows * i / parts, g.rows * (i + 1) / parts, job.work + i * job.work_bytes);
    };
    run_side_by_side(parts, parts, rows_part, job.pool);
}

void analyse_component(const AnalysisJob& job) {
    TileComponent* tc = job.tc;
    const bool is97 = tc->wavelet == OV_J2K_WAVELET_9_7;
    for (uint32_t k = 0; k < tc->levels; ++k) {
        const LevelGeometry g = level_geometry(job.bounds, k);
        if (g.rows == 0 || g.cols == 0) break;
        check_abort(job.ctx);
        // Only the finest level, on contiguous samples, is split: the levels above it have a
        // third of its samples together.
        const uint32_t parts = std::min<uint64_t>(job.share, g.cols / kSplitAlign);
        if (job.fixed) {
            F_bi97_Transform_MuxFixed16(samples_i16(tc), job.pitch, g.rows, g.first_row, g.step, g.cols, g.first_col,
                                        g.step, g.row_parity, g.col_parity, job.work, scaling_shift_97[k + 1]);
        } else if (parts > 1 && g.step == 1 && g.rows >= 2 && uint64_t(g.rows) * g.cols >= kSplitSamples) {
            split_forward_level(job, g, parts);
        } else if (is97) {
            F_bi97_Transform_Mux(samples_f32(tc), job.pitch, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                                 g.row_parity, g.col_parity, job.work);
        } else if (tc->storage16) {
            I_bi53_Transform_Mux(samples_i16(tc), job.pitch, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                                 g.row_parity, g.col_parity, job.work);
        } else {
            I_bi53_Transform_Mux(samples_i32(tc), job.pitch, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                                 g.row_parity, g.col_parity, job.work);
        }
        if (job.mask)
            (is97 ? Grow_Mask_97_Mux : Grow_Mask_53_Mux)(job.mask, job.mask_pitch, g.rows, g.first_row, g.step, g.cols,
                                                         g.first_col, g.step, g.row_parity, g.col_parity);
    }
}

// Every component's subband list after its analysis.
void make_subband_lists(CodecContext* ctx, CodingParams* cp) {
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        const bool is97 = tc->wavelet == OV_J2K_WAVELET_9_7;
        tracked_release(ctx, tc->subbands);
        tc->subbands = (cp->fixed_point && is97) ? make_subband_list_ZS_FXPT(ctx, cp, c, 2) : make_subband_list(ctx, cp, c);
    }
}

// The jobs and the work buffers of the threads; released on every way out.
struct AnalysisWork {
    CodecContext* ctx;
    AnalysisJob* jobs = nullptr;
    unsigned char** slots = nullptr;
    uint32_t slot_count = 0;
    ~AnalysisWork() {
        for (uint32_t i = 0; slots && i < slot_count; ++i) TryFreeInternal(ctx, slots[i]);
        TryFreeInternal(ctx, slots);
        TryFreeInternal(ctx, jobs);
    }
};

}  // namespace

void transform_analysis(CodecContext* ctx, CodingParams* cp, int) {
    // Every component is checked first, in order. The components are independent: with worker
    // threads they are transformed side by side, and threads beyond one per component share the
    // components' finest levels.
    const uint32_t n = cp->component_count;
    AnalysisWork aw{ctx};
    if (n) aw.jobs = tracked_new_array<AnalysisJob>(ctx, n);
    uint32_t ready = 0;
    for (uint32_t c = 0; c < n; ++c)
        if (prepare_analysis(ctx, cp, c, &aw.jobs[ready])) ++ready;
    if (ready == 0) {
        make_subband_lists(ctx, cp);
        return;
    }
    const uint32_t threads = thread_count(cp);
    const uint32_t share = threads > 1 && ready < threads ? std::min(threads / ready, kMaxSideBySide) : 1;
    // Job i runs in slot i % slots: the side-by-side runner takes `threads` jobs at a time.
    const uint32_t slots = threads > 1 ? std::min({ready, threads, kMaxSideBySide}) : 1;
    size_t slot_bytes = 64;
    for (uint32_t i = 0; i < ready; ++i) {
        AnalysisJob& job = aw.jobs[i];
        const uint64_t ranges = (job.bounds.x1 - job.bounds.x0) / kSplitAlign;
        job.share = job.fixed ? 1 : uint32_t(std::clamp<uint64_t>(ranges, 1, share));
        job.work_bytes = std::max<size_t>(64, work_bytes(job.tc, job.bounds.x1 - job.bounds.x0));
        slot_bytes = std::max(slot_bytes, checked_mul(ctx, job.work_bytes, job.share));
    }
    aw.slots = tracked_new_array<unsigned char*>(ctx, slots);
    for (; aw.slot_count < slots; ++aw.slot_count)
        aw.slots[aw.slot_count] = static_cast<unsigned char*>(SafeMallocInternal(ctx, slot_bytes));
    for (uint32_t i = 0; i < ready; ++i) aw.jobs[i].work = aw.slots[i % slots];
    if (threads > 1) {
        run_jobs_side_by_side(ctx, aw.jobs, ready, threads, cp->worker_pool, analyse_component);
    } else {
        for (uint32_t i = 0; i < ready; ++i) analyse_component(aw.jobs[i]);
    }
    make_subband_lists(ctx, cp);
}

namespace {

// One component's synthesis, ready to run: checked, with its pitch taken.
struct SynthesisJob {
    CodecContext* ctx;
    TileComponent* tc;
    ComponentBounds bounds;
    size_t pitch;
    unsigned char* work;  // `share` work buffers of work_bytes each
    uint32_t status;      // failure met on a worker thread (0: none)
    uint32_t share;       // threads this component's levels may use at once
    size_t work_bytes;
    WorkerPool* pool;
    bool fixed = false;   // 9/7 in 16-bit fixed point
};

void inverse_level_part(const SynthesisJob& job, const LevelGeometry& g, int phase, size_t from, size_t to,
                        void* work) {
    TileComponent* tc = job.tc;
    if (tc->wavelet == OV_J2K_WAVELET_9_7) {
        F_bi97_InvTransform_Part(samples_f32(tc), job.pitch, g.rows, g.first_row, g.step, g.cols, g.first_col,
                                 g.step, g.row_parity, g.col_parity, phase, from, to, work);
    } else if (tc->storage16) {
        I_bi53_InvTransform_Part(samples_i16(tc), job.pitch, g.rows, g.first_row, g.step, g.cols, g.first_col,
                                 g.step, g.row_parity, g.col_parity, phase, from, to, work);
    } else {
        I_bi53_InvTransform_Part(samples_i32(tc), job.pitch, g.rows, g.first_row, g.step, g.cols, g.first_col,
                                 g.step, g.row_parity, g.col_parity, phase, from, to, work);
    }
}

// One level shared by `parts` threads: every row's horizontal pass, split by rows, then the
// vertical steps, split by columns. Same samples as the whole-level kernel.
void split_level(const SynthesisJob& job, const LevelGeometry& g, uint32_t parts) {
    auto rows_part = [&](uint32_t i) {
        inverse_level_part(job, g, 0, g.rows * i / parts, g.rows * (i + 1) / parts, job.work + i * job.work_bytes);
    };
    run_side_by_side(parts, parts, rows_part, job.pool);
    auto column_at = [&](uint32_t i) {
        return i == parts ? g.cols : (g.cols * i / parts) & ~(kSplitAlign - 1);
    };
    auto columns_part = [&](uint32_t i) { inverse_level_part(job, g, 1, column_at(i), column_at(i + 1), nullptr); };
    run_side_by_side(parts, parts, columns_part, job.pool);
}

void synthesise_component(const SynthesisJob& job) {
    TileComponent* tc = job.tc;
    for (uint32_t k = tc->levels; k-- > 0;) {
        check_abort(job.ctx);
        const LevelGeometry g = level_geometry(job.bounds, k);
        if (job.fixed) {
            F_bi97_InvTransform_MuxFixed16(samples_i16(tc), job.pitch, g.rows, g.first_row, g.step, g.cols,
                                           g.first_col, g.step, g.row_parity, g.col_parity, job.work,
                                           scaling_shift_97[k + 1]);
            continue;
        }
        // Only the finest level, on contiguous samples, is split: the levels below it have a third
        // of its samples together.
        const uint32_t parts = std::min<uint64_t>(job.share, g.cols / kSplitAlign);
        if (parts > 1 && g.step == 1 && g.rows >= 2 && uint64_t(g.rows) * g.cols >= kSplitSamples) {
            split_level(job, g, parts);
            continue;
        }
        inverse_level(tc, tc->samples, job.pitch, g.rows, g.first_row, g.step, g.cols, g.first_col, g.step,
                      g.row_parity, g.col_parity, job.work);
    }
}

// Checks component c and readies its synthesis; false when it has none to run.
bool prepare_synthesis(CodecContext* ctx, CodingParams* cp, uint32_t c, SynthesisJob* job) {
    TileComponent* tc = &cp->components[c];
    const uint32_t L = tc->levels;
    if (L == 0 || !tc->samples) return false;
    if (cp->component_skip && cp->component_skip[c]) return false;
    if (L > kMaxDecompositionLevels) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    const bool is97 = tc->wavelet == OV_J2K_WAVELET_9_7, is53 = tc->wavelet == OV_J2K_WAVELET_5_3;
    if (!is97 && !is53) return false;
    const ComponentBounds b = tile_component_bounds(cp, tc);
    const uint64_t h = b.y1 - b.y0, w = b.x1 - b.x0;
    *job = {ctx, tc, b, 0, nullptr, 0, 1, 0, cp->worker_pool};
    job->fixed = is97 && cp->fixed_point;
    if (job->fixed) job->pitch = matrix_pitch(ctx, samples_i16(tc), h, w, size_t(w));
    else if (is97) job->pitch = matrix_pitch(ctx, samples_f32(tc), h, w, size_t(w));
    else if (tc->storage16) job->pitch = matrix_pitch(ctx, samples_i16(tc), h, w, size_t(round_up(w, 4)));
    else job->pitch = matrix_pitch(ctx, samples_i32(tc), h, w, size_t(round_up(w, 2)));
    return true;
}

// The jobs and, on worker threads, each one's own work buffer; released on every way out.
struct SynthesisWork {
    CodecContext* ctx;
    SynthesisJob* jobs = nullptr;
    uint32_t count = 0;
    ~SynthesisWork() {
        if (!jobs) return;
        for (uint32_t i = 0; i < count; ++i) TryFreeInternal(ctx, jobs[i].work);
        TryFreeInternal(ctx, jobs);
    }
};

}  // namespace

void inverse_level(const TileComponent* tc, void** rows_ptr, size_t pitch, size_t rows, size_t first_row,
                   size_t row_step, size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                   void* work) {
    if (tc->wavelet == OV_J2K_WAVELET_9_7) {
        F_bi97_InvTransform_Mux(reinterpret_cast<float**>(rows_ptr), pitch, rows, first_row, row_step, cols,
                                first_col, col_step, row_parity, col_parity, work);
    } else if (tc->storage16) {
        I_bi53_InvTransform_Mux(reinterpret_cast<int16_t**>(rows_ptr), pitch, rows, first_row, row_step, cols,
                                first_col, col_step, row_parity, col_parity, work);
    } else {
        I_bi53_InvTransform_Mux(reinterpret_cast<int32_t**>(rows_ptr), pitch, rows, first_row, row_step, cols,
                                first_col, col_step, row_parity, col_parity, work);
    }
}

size_t synthesis_work_bytes(const TileComponent* tc, uint64_t width) {
    return std::max<size_t>(64, work_bytes(tc, width));
}

void transform_synthesis(CodecContext* ctx, CodingParams* cp) {
    // Every component is checked first, in order, so the first failure in component order is the
    // one reported. The components are independent: with worker threads they are synthesised side
    // by side (at most worker_threads at a time).
    if (cp->component_count == 0) return;
    SynthesisWork sw{ctx};
    sw.jobs = tracked_new_array<SynthesisJob>(ctx, cp->component_count);
    uint32_t ready = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c)
        if (prepare_synthesis(ctx, cp, c, &sw.jobs[ready])) ++ready;
    if (ready == 0) return;
    const uint32_t threads = thread_count(cp);
    if (threads > 1) {
        // Threads beyond one per component share the components' finest levels, no more of them
        // than one call runs at once or than a level has column ranges.
        const uint32_t share = ready < threads ? std::min(threads / ready, kMaxSideBySide) : 1;
        for (; sw.count < ready; ++sw.count) {
            SynthesisJob& job = sw.jobs[sw.count];
            const uint64_t ranges = (job.bounds.x1 - job.bounds.x0) / kSplitAlign;
            job.share = uint32_t(std::clamp<uint64_t>(ranges, 1, share));
            job.work_bytes = synthesis_work_bytes(job.tc, job.bounds.x1 - job.bounds.x0);
            job.work = static_cast<unsigned char*>(SafeMallocInternal(ctx, checked_mul(ctx, job.work_bytes, share)));
        }
        run_jobs_side_by_side(ctx, sw.jobs, ready, threads, cp->worker_pool, synthesise_component);
        return;
    }
    TrackedPtr<unsigned char> work(ctx, alloc_work(ctx, cp));
    for (uint32_t i = 0; i < ready; ++i) {
        sw.jobs[i].work = work.get();
        synthesise_component(sw.jobs[i]);
        sw.jobs[i].work = nullptr;
    }
}
