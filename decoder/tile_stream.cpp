// A large tile decoded with its finest level a band of rows at a time. The lower resolution
// (every level but the finest, a quarter of the samples) is decoded and synthesised whole, as
// for a reduced decode; the finest level's code-blocks are then decoded one code-block row at a
// time into interleaved rows that live only while a band of output rows needs them, and each
// band is synthesised in a small work area and written to the output planes. The sample
// matrices of the whole tile, the largest part of a decode's memory, are never held.
#include "tile_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "cbdecode_threads.h"
#include "matrix.h"
#include "side_by_side.h"
#include "tile_decode.h"
#include "xform.h"

namespace {

constexpr uint64_t kStripRows = 128;
// Rows on either side of a band that one level of inverse lifting reaches (two for 5/3, four
// for 9/7), with room to spare: the rows computed next to a band's cut are thrown away.
constexpr uint64_t kMargin = 8;
constexpr uint64_t kWorkRows = kStripRows + 2 * kMargin;
// With more threads than components, a band is synthesised in up to this many slices side by
// side, each in a work area of its own with its own overlap: one component alone would leave
// the synthesis, and so every band, to one thread.
constexpr uint32_t kMaxSplit = 4;

std::atomic<uint64_t> g_threshold{kTileStreamThreshold};

struct BandGeometry {
    uint64_t row_step, row_offset, col_step, col_offset;
};

// The parts of a component record the lower-resolution pass changes.
struct SavedView {
    uint8_t levels;
    uint64_t XRsiz, YRsiz;
    Subband* subbands;
    BandGeometry* bands;  // the records after the head of the full list, in order
    uint32_t band_count;
};

struct StreamComponent {
    TileComponent* tc;
    size_t elem;  // bytes per sample
    uint64_t H, W, pitch;
    int row_parity, col_parity;  // of the tile-component's first row and column
    void** ll;                   // the synthesised lower resolution
    uint64_t ll_rows, ll_cols;
    uint64_t ll_released;        // its rows before this one are no longer needed
    void** rowmap;  // H entries: the live interleaved rows of the finest level
    void** pool;    // released rows kept for reuse
    uint64_t pooled;
    uint64_t live_from;    // rows before this one are released
    Subband* finest[3];    // the finest level's bands in this view
    uint32_t next_row[3];  // next code-block row of each band to decode
    uint32_t from_row[3];  // code-block rows of the current round: [from_row, next_row)
    unsigned char* work[kMaxSplit];  // per slice of a band, its rows and margins of pitch samples
    void** work_rows[kMaxSplit];
    unsigned char* lift_work[kMaxSplit];
};

struct StreamState {
    CodecContext* ctx;
    CodingParams* p;
    uint32_t n = 0;
    uint32_t split = 1;       // slices per band
    SavedView* saved = nullptr;
    StreamComponent* comps = nullptr;
    bool reduced = false;     // the components show the lower resolution
    bool rows_phase = false;  // the components' samples are this pass's row maps
    uint64_t tile_y0 = 0, tile_height = 0;
    TileComponent* components = nullptr;  // the records, while copies stand in for them
    TileComponent* shadow = nullptr;

    ~StreamState() {
        if (components) p->components = components;
        TryFreeInternal(ctx, shadow);
        p->tile_y0 = tile_y0;
        p->tile_height = tile_height;
        if (reduced) restore_views();
        if (comps) {
            for (uint32_t c = 0; c < n; ++c) {
                StreamComponent& s = comps[c];
                TileComponent* tc = &p->components[c];
                if (rows_phase) tc->samples = nullptr;
                if (s.ll) Free2D(ctx, s.ll);
                if (s.rowmap) {
                    for (uint64_t i = 0; i < s.H; ++i) TryFreeInternal(ctx, s.rowmap[i]);
                    TryFreeInternal(ctx, s.rowmap);
                }
                if (s.pool) {
                    for (uint64_t i = 0; i < s.pooled; ++i) TryFreeInternal(ctx, s.pool[i]);
                    TryFreeInternal(ctx, s.pool);
                }
                for (uint32_t j = 0; j < kMaxSplit; ++j) {
                    TryFreeInternal(ctx, s.work_rows[j]);
                    TryFreeInternal(ctx, s.work[j]);
                    TryFreeInternal(ctx, s.lift_work[j]);
                }
            }
            TryFreeInternal(ctx, comps);
        }
        if (saved) {
            for (uint32_t c = 0; c < n; ++c) TryFreeInternal(ctx, saved[c].bands);
            TryFreeInternal(ctx, saved);
        }
    }

    void restore_views() {
        for (uint32_t c = 0; c < n; ++c) {
            TileComponent* tc = &p->components[c];
            const SavedView& v = saved[c];
            tc->levels = v.levels;
            tc->XRsiz = v.XRsiz;
            tc->YRsiz = v.YRsiz;
            tc->subbands = v.subbands;
            uint32_t k = 0;
            for (Subband* b = v.subbands ? v.subbands->next : nullptr; b && k < v.band_count; b = b->next, ++k) {
                b->row_step = v.bands[k].row_step;
                b->row_offset = v.bands[k].row_offset;
                b->col_step = v.bands[k].col_step;
                b->col_offset = v.bands[k].col_offset;
            }
        }
        reduced = false;
    }
};

void save_view(CodecContext* ctx, TileComponent* tc, SavedView* v) {
    v->levels = tc->levels;
    v->XRsiz = tc->XRsiz;
    v->YRsiz = tc->YRsiz;
    v->subbands = tc->subbands;
    uint32_t count = 0;
    for (Subband* b = tc->subbands->next; b; b = b->next) ++count;
    v->bands = tracked_new_array<BandGeometry>(ctx, count ? count : 1);
    v->band_count = count;
    uint32_t k = 0;
    for (Subband* b = tc->subbands->next; b; b = b->next, ++k)
        v->bands[k] = {b->row_step, b->row_offset, b->col_step, b->col_offset};
}

// Lower-resolution samples into the even columns of an interleaved row of the finest level.
template <class T>
void spread_low(void* dst, const void* src, uint64_t count, int col_parity) {
    T* d = static_cast<T*>(dst) + col_parity;
    const T* s = static_cast<const T*>(src);
    for (uint64_t j = 0; j < count; ++j) d[2 * j] = s[j];
}

// Row i of the finest level's interleaved samples, made live when it is not: zeroed (a
// code-block that carries nothing leaves its samples at zero) and, on a low-pass row, given
// its lower-resolution samples.
void* live_row(CodecContext* ctx, StreamComponent& s, uint64_t i) {
    if (s.rowmap[i]) return s.rowmap[i];
    if (i < s.live_from) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    const size_t bytes = size_t(s.pitch) * s.elem;
    void* r = s.pooled ? s.pool[--s.pooled] : SafeMallocInternal(ctx, bytes);
    std::memset(r, 0, bytes);
    if (((uint64_t(s.row_parity) + i) & 1) == 0 && s.ll) {
        const uint64_t li = (i - uint64_t(s.row_parity)) / 2;
        if (li < s.ll_rows) {
            if (s.elem == 2) spread_low<uint16_t>(r, s.ll[li], s.ll_cols, s.col_parity);
            else spread_low<uint32_t>(r, s.ll[li], s.ll_cols, s.col_parity);
        }
    }
    s.rowmap[i] = r;
    return r;
}

void release_rows(const CodecContext* ctx, StreamComponent& s, uint64_t upto) {
    for (uint64_t i = s.live_from; i < upto && i < s.H; ++i) {
        if (!s.rowmap[i]) continue;
        s.pool[s.pooled++] = s.rowmap[i];
        s.rowmap[i] = nullptr;
    }
    s.live_from = std::max(s.live_from, upto);
    // Rows made live from now on start at live_from: the lower-resolution rows before the
    // first of them go back to the system as the band moves down.
    const uint64_t done = std::min(s.ll_rows, s.live_from > uint64_t(s.row_parity) ? (s.live_from - s.row_parity) / 2 : 0);
    if (s.ll && s.ll_rows >= 2 && done > s.ll_released) {
        unsigned char* base = static_cast<unsigned char*>(s.ll[0]);
        const size_t pitch = size_t(static_cast<unsigned char*>(s.ll[1]) - base);
        release_pages(ctx, base + s.ll_released * pitch, base + done * pitch);
        s.ll_released = done;
    }
}

// A batch still running when a band fails: its threads are stopped and waited for.
struct BatchGuard {
    CodecContext* ctx;
    CodeBlockBatch* batch;
    ~BatchGuard() { release_codeblock_batch(ctx, batch); }
};

bool take_codeblock(const void* arg, uint32_t c, const Subband* band, uint32_t index) {
    const StreamState* st = static_cast<const StreamState*>(arg);
    const StreamComponent& s = st->comps[c];
    for (int k = 0; k < 3; ++k) {
        if (s.finest[k] != band) continue;
        const uint32_t row = band->cb_across ? index / band->cb_across : 0;
        return row >= s.from_row[k] && row < s.next_row[k];
    }
    return false;
}

// Queues the code-block rows of the finest level that reach into rows before `need_hi`,
// making their rows live. Returns whether any was queued.
bool queue_codeblock_rows(CodecContext* ctx, StreamComponent& s, uint64_t need_hi) {
    bool any = false;
    for (int k = 0; k < 3; ++k) {
        Subband* b = s.finest[k];
        s.from_row[k] = s.next_row[k];
        if (!b || !b->codeblocks || b->cb_across == 0) continue;
        while (s.next_row[k] < b->cb_down) {
            const CodeBlock& first = b->codeblocks[size_t(s.next_row[k]) * b->cb_across];
            const uint64_t top = b->row_offset + b->row_step * first.y0;
            if (top >= need_hi) break;
            if (first.height > 0) {
                const uint64_t last = std::min(b->row_offset + b->row_step * (uint64_t(first.y0) + first.height - 1),
                                               s.H - 1);
                for (uint64_t i = top; i <= last; ++i) live_row(ctx, s, i);
            }
            ++s.next_row[k];
            any = true;
        }
    }
    return any;
}

// Rows of slice j of the band [a, e), and of its window with the margins: empty when the band
// is too short to have that slice.
struct Slice {
    uint64_t a, e, wa, hi;
};
Slice slice_of(const StreamState& st, uint64_t a, uint64_t e, uint64_t H, uint32_t j) {
    const uint64_t rows = (kStripRows + st.split - 1) / st.split;
    Slice sl;
    sl.a = std::min(e, a + j * rows);
    sl.e = std::min(e, sl.a + rows);
    sl.wa = sl.a > kMargin ? sl.a - kMargin : 0;
    sl.hi = std::min(H, sl.e + kMargin);
    return sl;
}

// One slice's synthesis of a component: its window of rows copied into the slice's work area
// and the finest level inverted there. The rows are live already.
void synthesise_slice(StreamComponent& s, const Slice& sl, uint32_t j) {
    for (uint64_t i = sl.wa; i < sl.hi; ++i) std::memcpy(s.work_rows[j][i - sl.wa], s.rowmap[i], size_t(s.W) * s.elem);
    inverse_level(s.tc, s.work_rows[j], s.pitch, sl.hi - sl.wa, 0, 1, s.W, 0, 1,
                  int((uint64_t(s.row_parity) + sl.wa) & 1), s.col_parity, s.lift_work[j]);
}

// Every component's synthesis of the band [a, e), slice by slice, side by side with worker
// threads; the first failure in component order is raised. The band's rows are made live here,
// on the calling thread, so that the slices only read the row maps.
void synthesise_bands(CodecContext* ctx, const CodingParams* p, StreamState& st, uint64_t a, uint64_t e, uint64_t H) {
    const uint32_t n = st.n;
    const uint64_t wa = a > kMargin ? a - kMargin : 0, hi = std::min(H, e + kMargin);
    for (uint32_t c = 0; c < n; ++c)
        for (uint64_t i = wa; i < hi; ++i) live_row(ctx, st.comps[c], i);
    const uint32_t items = n * st.split;
    const uint32_t threads = thread_count(p);
    auto one = [&](uint32_t i) {
        const uint32_t c = i % n, j = i / n;
        const Slice sl = slice_of(st, a, e, H, j);
        if (sl.a < sl.e) synthesise_slice(st.comps[c], sl, j);
    };
    if (threads == 1 || items == 1) {
        for (uint32_t i = 0; i < items; ++i) one(i);
        return;
    }
    TrackedPtr<uint32_t> status(ctx, tracked_new_array<uint32_t>(ctx, items));
    auto run = [&](uint32_t i) {
        try {
            one(i);
        } catch (const CodecError& err) {
            status[i] = err.code;
        } catch (...) {
            status[i] = OV_J2K_ERR_INTERNAL;
        }
    };
    run_side_by_side(items, threads, run, p->worker_pool);
    for (uint32_t c = 0; c < n; ++c)
        for (uint32_t j = 0; j < st.split; ++j)
            if (status[j * n + c]) ErrorExit(ctx, status[j * n + c]);
}

}  // namespace

void set_tile_stream_threshold(uint64_t samples) { g_threshold.store(samples, std::memory_order_relaxed); }

bool tile_stream_wanted(const CodingParams* p) {
    if (p->decoder_flags & kDecoderFlagNoOutput) return false;
    if (p->fixed_point || !p->components || p->component_count == 0) return false;
    const TileComponent& f = p->components[0];
    const ComponentBounds b = tile_component_bounds(p, &f);
    const uint64_t h = b.y1 - b.y0, w = b.x1 - b.x0;
    const uint64_t threshold = g_threshold.load(std::memory_order_relaxed);
    uint64_t samples;
    if (__builtin_mul_overflow(h, w, &samples)) samples = UINT64_MAX;
    if (h == 0 || w == 0 || samples < threshold) return false;
    // Short, wide tiles gain nothing: the band's rows would be most of the tile.
    if (threshold > 0 && h < 4 * kWorkRows) return false;
    for (uint32_t c = 0; c < p->component_count; ++c) {
        const TileComponent& tc = p->components[c];
        if (p->component_skip && p->component_skip[c]) return false;
        if (tc.wavelet != OV_J2K_WAVELET_5_3 && tc.wavelet != OV_J2K_WAVELET_9_7) return false;
        if (tc.levels < 1 || !tc.subbands || tc.samples) return false;
        if (tc.XRsiz != f.XRsiz || tc.YRsiz != f.YRsiz) return false;
    }
    return true;
}

void decode_tile_streamed(CodecContext* ctx, CodingParams* p, DecodeOutput* out) {
    StreamState st{ctx, p};
    st.tile_y0 = p->tile_y0;
    st.tile_height = p->tile_height;
    const uint32_t n = p->component_count;
    st.saved = tracked_new_array<SavedView>(ctx, n);
    st.comps = tracked_new_array<StreamComponent>(ctx, n);
    st.n = n;

    // The lower resolution, whole.
    for (uint32_t c = 0; c < n; ++c) save_view(ctx, &p->components[c], &st.saved[c]);
    st.reduced = true;
    for (uint32_t c = 0; c < n; ++c) {
        TileComponent* tc = &p->components[c];
        reduce_component(tc, 1);
        allocate_samples(ctx, p, tc);
    }
    decode_codeblocks(ctx, p);
    check_abort(ctx);
    transform_synthesis(ctx, p);
    check_abort(ctx);
    for (uint32_t c = 0; c < n; ++c) {
        TileComponent* tc = &p->components[c];
        StreamComponent& s = st.comps[c];
        s.ll = tc->samples;
        s.ll_rows = tc->samples ? tc->height : 0;
        s.ll_cols = tc->samples ? tc->width : 0;
        tc->samples = nullptr;
    }
    st.restore_views();

    // The finest level, a band of rows at a time.
    st.rows_phase = true;
    const uint32_t threads = thread_count(p);
    st.split = threads > n ? std::min(kMaxSplit, threads / n) : 1;
    uint64_t H = 0;
    for (uint32_t c = 0; c < n; ++c) {
        TileComponent* tc = &p->components[c];
        StreamComponent& s = st.comps[c];
        const ComponentBounds b = tile_component_bounds(p, tc);
        s.tc = tc;
        s.H = b.y1 - b.y0;
        s.W = b.x1 - b.x0;
        tc->height = s.H;
        tc->width = s.W;
        s.row_parity = int(b.y0 & 1);
        s.col_parity = int(b.x0 & 1);
        s.elem = (tc->wavelet == OV_J2K_WAVELET_5_3 && tc->storage16) ? 2 : 4;
        s.pitch = (s.W + 3) & ~uint64_t(3);
        s.rowmap = tracked_new_array<void*>(ctx, s.H);
        s.pool = tracked_new_array<void*>(ctx, s.H);
        Subband* band = tc->subbands->next;
        for (int k = 0; k < 3 && band; ++k, band = band->next) s.finest[k] = band;
        // A short tile needs no more work rows than it has rows.
        const uint64_t work_rows = std::min((kStripRows + st.split - 1) / st.split + 2 * kMargin, s.H);
        for (uint32_t j = 0; j < st.split; ++j) {
            s.work[j] =
                static_cast<unsigned char*>(SafeMallocInternal(ctx, checked_mul(ctx, work_rows * s.elem, s.pitch)));
            s.work_rows[j] = map_2d_buffer(ctx, s.work[j], work_rows, s.pitch, s.elem);
            s.lift_work[j] = static_cast<unsigned char*>(SafeMallocInternal(ctx, synthesis_work_bytes(tc, s.W)));
        }
        tc->samples = s.rowmap;
        // One set of factors: every component has the tile's extent, and the bands walk it.
        if (c == 0) H = s.H;
        else if (s.H != H) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    }
    const uint64_t yr = p->components[0].YRsiz;
    const uint64_t y0 = tile_component_bounds(p, &p->components[0]).y0;
    const CodeBlockSelection sel{take_codeblock, &st};
    // The bands are written through copies of the component records, so that the records the
    // code-block threads use stay as they are.
    st.shadow = tracked_new_array<TileComponent>(ctx, n);
    st.components = p->components;

    bool any = false;
    for (uint32_t c = 0; c < n; ++c) any = queue_codeblock_rows(ctx, st.comps[c], std::min(H, kStripRows + kMargin)) || any;
    if (any) decode_codeblocks(ctx, p, &sel);
    for (uint64_t a = 0; a < H; a += kStripRows) {
        check_abort(ctx);
        const uint64_t e = std::min(H, a + kStripRows);

        // The next band's code-blocks go to the worker threads while this band is synthesised
        // and written: they write only rows at or past e + kMargin, which this band does not read.
        BatchGuard next{ctx, nullptr};
        if (e < H) {
            const uint64_t next_hi = std::min(H, e + kStripRows + kMargin);
            any = false;
            for (uint32_t c = 0; c < n; ++c) any = queue_codeblock_rows(ctx, st.comps[c], next_hi) || any;
            if (any) next.batch = start_codeblock_batch(ctx, p, &sel);
        }

        synthesise_bands(ctx, p, st, a, e, H);
        // Each slice as a tile of its own: rows [sl.a, sl.e) of the tile-component.
        for (uint32_t j = 0; j < st.split; ++j) {
            const Slice sl = slice_of(st, a, e, H, j);
            if (sl.a >= sl.e) break;
            for (uint32_t c = 0; c < n; ++c) {
                StreamComponent& s = st.comps[c];
                st.shadow[c] = *s.tc;
                st.shadow[c].samples = s.work_rows[j] + (sl.a - sl.wa);
                st.shadow[c].height = sl.e - sl.a;
            }
            p->tile_y0 = sl.a == 0 ? st.tile_y0 : (y0 + sl.a) * yr;
            const uint64_t tile_y1 = st.tile_y0 + st.tile_height;
            p->tile_height = (sl.e == H ? tile_y1 : std::min(tile_y1, (y0 + sl.e) * yr)) - p->tile_y0;
            p->components = st.shadow;
            write_image_tile(ctx, p, out->planes, out->count);
            p->components = st.components;
            p->tile_y0 = st.tile_y0;
            p->tile_height = st.tile_height;
        }

        CodeBlockBatch* b = next.batch;
        next.batch = nullptr;
        finish_codeblock_batch(ctx, p, b);
        for (uint32_t c = 0; c < n; ++c) release_rows(ctx, st.comps[c], e > kMargin ? e - kMargin : 0);
    }
    for (uint32_t c = 0; c < n; ++c) p->components[c].samples = nullptr;
}
