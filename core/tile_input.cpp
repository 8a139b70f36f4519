#include "tile_input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "matrix.h"
#include "my_utils.h"
#include "side_by_side.h"
#include "vector_lanes.h"

namespace {

// ---- Colour-transform tables of the 8-bit path, indexed by the unsigned sample ----

using FloatTable = std::array<float, 256>;
using FixTable = std::array<int64_t, 256>;

constexpr FloatTable make_float_table(float c) {
    FloatTable t{};
    for (int x = 0; x < 256; ++x) t[x] = c * float(x - 128);
    return t;
}
constexpr FixTable make_fix_table(int64_t c16) {
    FixTable t{};
    for (int x = 0; x < 256; ++x) t[x] = c16 * ((x - 128) * 32);
    return t;
}

constexpr FloatTable floattable = make_float_table(1.0f);
// Y row.
constexpr FloatTable ICR_Y_r = make_float_table(0.299f), ICR_Y_g = make_float_table(0.587f),
                     ICR_Y_b = make_float_table(0.114f);
// The ICR_Cr tables hold the Cb row and the ICR_Cb tables the Cr row.
constexpr FloatTable ICR_Cr_r = make_float_table(-0.16875f), ICR_Cr_g = make_float_table(-0.33126f),
                     ICR_Cr_b = make_float_table(0.5f);
constexpr FloatTable ICR_Cb_r = make_float_table(0.5f), ICR_Cb_g = make_float_table(-0.41869f),
                     ICR_Cb_b = make_float_table(-0.08131f);
constexpr FixTable ICR_Y_r_FIX16 = make_fix_table(19595), ICR_Y_g_FIX16 = make_fix_table(38470),
                   ICR_Y_b_FIX16 = make_fix_table(7471);
constexpr FixTable ICR_Cr_r_FIX16 = make_fix_table(-11059), ICR_Cr_g_FIX16 = make_fix_table(-21709),
                   ICR_Cr_b_FIX16 = make_fix_table(32768);
constexpr FixTable ICR_Cb_r_FIX16 = make_fix_table(32768), ICR_Cb_g_FIX16 = make_fix_table(-27439),
                   ICR_Cb_b_FIX16 = make_fix_table(-5329);

// ---- Sample types ----

inline uint32_t precision_of(uint8_t depth) { return depth & 0x7Fu; }
inline bool signed_of(uint8_t depth) { return (depth & 0x80u) != 0; }
inline uint32_t bytes_of(uint8_t depth) { return precision_of(depth) > 8 ? 2 : 1; }
inline int32_t dc_offset(uint8_t coded) {
    const uint32_t p = precision_of(coded);
    return signed_of(coded) || p == 0 ? 0 : int32_t(1) << (p - 1);
}

// Calls f(In{}, Mask{}) with the plane's sample type; Mask says whether samples must be
// cut to the precision (a container wider than the precision may hold more bits, which
// would overrun the coder's bit-planes).
template <class F>
decltype(auto) with_sample_type(uint8_t depth, F&& f) {
    const uint32_t p = precision_of(depth);
    const bool sgn = signed_of(depth);
    if (p <= 8) {
        if (sgn) return p == 8 ? f(int8_t{}, std::false_type{}) : f(int8_t{}, std::true_type{});
        return p == 8 ? f(uint8_t{}, std::false_type{}) : f(uint8_t{}, std::true_type{});
    }
    if (sgn) return p == 16 ? f(int16_t{}, std::false_type{}) : f(int16_t{}, std::true_type{});
    return p == 16 ? f(uint16_t{}, std::false_type{}) : f(uint16_t{}, std::true_type{});
}

// The sample's value within its precision p.
template <class In, bool Mask>
inline int32_t sample_value(In v, uint32_t p) {
    if constexpr (!Mask) {
        return int32_t(v);
    } else if constexpr (std::is_signed_v<In>) {
        const uint32_t s = 32 - p;
        return int32_t(uint32_t(int32_t(v)) << s) >> s;
    } else {
        return int32_t(uint32_t(v) & ((uint32_t(1) << p) - 1));
    }
}

inline uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// A matrix of rows x cols samples whose rows are `pitch` apart, padding zeroed.
template <class Out>
Out** new_matrix(CodecContext* ctx, uint64_t rows, uint64_t cols, uint64_t pitch) {
    if (rows == 0 || cols == 0) return nullptr;
    return alloc_2d<Out>(ctx, size_t(rows), size_t(pitch), pitch != cols);
}

// Rows of a matrix in bands side by side: at most one band per thread, none under kBandRows
// rows, and one band for a small tile (a thread's start costs more than its share).
constexpr uint64_t kBandRows = 64;
constexpr uint64_t kBandSamples = uint64_t(1) << 16;

template <class F>
void in_row_bands(const CodingParams* cp, uint64_t rows, uint64_t cols, F&& rows_from_to) {
    uint64_t parts = std::min<uint64_t>(std::min<uint64_t>(thread_count(cp), kMaxSideBySide), rows / kBandRows);
    if (rows * cols < kBandSamples || parts < 2) {
        rows_from_to(uint64_t(0), rows);
        return;
    }
    auto band = [&](uint32_t i) { rows_from_to(rows * i / parts, rows * (i + 1) / parts); };
    run_side_by_side(uint32_t(parts), uint32_t(parts), band, cp->worker_pool);
}

// Converts one channel's plane region into a new matrix with `conv` (value -> element), in
// bands of rows side by side when `cp` is given.
template <class Out, class Conv>
void** convert_plane(CodecContext* ctx, uint64_t rows, uint64_t cols, uint64_t pitch, uint64_t r0, uint64_t c0,
                     ChannelRows plane, uint8_t depth, Conv conv, const CodingParams* cp) {
    Out** m = new_matrix<Out>(ctx, rows, cols, pitch);
    if (!m) return nullptr;
    const uint32_t p = precision_of(depth);
    with_sample_type(depth, [&](auto in_tag, auto mask) {
        using In = decltype(in_tag);
        constexpr bool kMask = decltype(mask)::value;
        auto convert = [&](uint64_t from, uint64_t to) {
            for (uint64_t r = from; r < to; ++r) {
                const In* in = reinterpret_cast<const In*>(plane[r0 + r]) + c0;
                Out* out = m[r];
                for (uint64_t c = 0; c < cols; ++c) out[c] = conv(sample_value<In, kMask>(in[c], p));
            }
        };
        if (cp) {
            in_row_bands(cp, rows, cols, convert);
        } else {
            convert(0, rows);
        }
        return 0;
    });
    return reinterpret_cast<void**>(m);
}

// ---- Forward colour transforms ----

// The three tile-components of the fused 8-bit path: each sample of channels 0..2 read
// once, transformed and DC-shifted as it is stored, `row(R, G, B, y, u, v, n)` a row at a time.
template <class Out, class Row>
void fused_rgb(CodecContext* ctx, const CodingParams* cp, TileComponent* tc[3], uint64_t rows, uint64_t cols,
               uint64_t pitch, uint64_t r0, uint64_t c0, const ChannelRows* planes, Row row) {
    Out** m[3];
    for (int k = 0; k < 3; ++k) m[k] = new_matrix<Out>(ctx, rows, cols, pitch);
    for (int k = 0; k < 3; ++k) tc[k]->samples = reinterpret_cast<void**>(m[k]);
    if (!m[0]) return;
    in_row_bands(cp, rows, cols, [&](uint64_t from, uint64_t to) {
        for (uint64_t r = from; r < to; ++r)
            row(planes[0][r0 + r] + c0, planes[1][r0 + r] + c0, planes[2][r0 + r] + c0, m[0][r], m[1][r], m[2][r],
                size_t(cols));
    });
}

bool colour_transform_eligible(const CodingParams* cp) {
    if (cp->component_count < 3) return false;
    const TileComponent* t = cp->components;
    for (int k = 1; k < 3; ++k)
        if (t[k].coded_depth != t[0].coded_depth || t[k].XRsiz != t[0].XRsiz || t[k].YRsiz != t[0].YRsiz ||
            t[k].wavelet != t[0].wavelet)
            return false;
    return true;
}

// Element storage of a component's path.
enum class Path { kInt32, kInt16, kFixed, kFloat };
Path path_of(const CodingParams* cp, const TileComponent& tc) {
    if (tc.wavelet == OV_J2K_WAVELET_5_3) return tc.storage16 ? Path::kInt16 : Path::kInt32;
    return cp->fixed_point ? Path::kFixed : Path::kFloat;
}
uint64_t pitch_of(Path path, uint64_t cols) {
    switch (path) {
        case Path::kInt32: return round_up(cols, 2);
        case Path::kInt16: return round_up(cols, 4);
        default: return cols;
    }
}

void** convert_component(CodecContext* ctx, const CodingParams* cp, Path path, uint64_t rows, uint64_t cols,
                         uint64_t r0, uint64_t c0, ChannelRows plane, uint8_t depth, uint8_t coded) {
    switch (path) {
        case Path::kInt32: return LoadIntMatrix(ctx, rows, cols, r0, c0, plane, depth, coded, cp);
        case Path::kInt16: return LoadIntMatrix_16bit(ctx, rows, cols, r0, c0, plane, depth, coded, cp);
        case Path::kFixed: return IntToFixed16Matrix(ctx, rows, cols, r0, c0, plane, depth, coded, cp);
        default: return IntToFloatMatrix(ctx, rows, cols, r0, c0, plane, depth, coded, cp);
    }
}

// The fused 8-bit path for the path of component 0.
void load_fused(CodecContext* ctx, CodingParams* cp, uint64_t rows, uint64_t cols, uint64_t r0, uint64_t c0,
                const ChannelRows* planes) {
    TileComponent* t[3] = {&cp->components[0], &cp->components[1], &cp->components[2]};
    const Path path = path_of(cp, *t[0]);
    const uint64_t pitch = pitch_of(path, cols);
    switch (path) {
        case Path::kInt32: fused_rgb<int32_t>(ctx, cp, t, rows, cols, pitch, r0, c0, planes, rct_row_u8<int32_t>); break;
        case Path::kInt16: fused_rgb<int16_t>(ctx, cp, t, rows, cols, pitch, r0, c0, planes, rct_row_u8<int16_t>); break;
        case Path::kFixed:
            fused_rgb<int16_t>(ctx, cp, t, rows, cols, pitch, r0, c0, planes,
                               [](const uint8_t* R, const uint8_t* G, const uint8_t* B, int16_t* y, int16_t* cb,
                                  int16_t* cr, size_t n) {
                                   for (size_t c = 0; c < n; ++c) {
                                       y[c] = int16_t((ICR_Y_r_FIX16[R[c]] + ICR_Y_g_FIX16[G[c]] + ICR_Y_b_FIX16[B[c]] + 32768) >> 16);
                                       cb[c] = int16_t((ICR_Cr_r_FIX16[R[c]] + ICR_Cr_g_FIX16[G[c]] + ICR_Cr_b_FIX16[B[c]] + 32768) >> 16);
                                       cr[c] = int16_t((ICR_Cb_r_FIX16[R[c]] + ICR_Cb_g_FIX16[G[c]] + ICR_Cb_b_FIX16[B[c]] + 32768) >> 16);
                                   }
                               });
            break;
        case Path::kFloat: fused_rgb<float>(ctx, cp, t, rows, cols, pitch, r0, c0, planes, ict_row_u8); break;
    }
}

void colour_transform_in_place(CodingParams* cp) {
    TileComponent* t = cp->components;
    if (!t[0].samples || !t[1].samples || !t[2].samples) return;
    const uint64_t rows = t[0].height, cols = t[0].width;
    const Path path = path_of(cp, t[0]);
    in_row_bands(cp, rows, cols, [&](uint64_t from, uint64_t to) {
        switch (path) {
            case Path::kInt32:
                rct_forward(samples_i32(&t[0]) + from, samples_i32(&t[1]) + from, samples_i32(&t[2]) + from, to - from, cols);
                break;
            case Path::kInt16:
                rct_forward(samples_i16(&t[0]) + from, samples_i16(&t[1]) + from, samples_i16(&t[2]) + from, to - from, cols);
                break;
            case Path::kFixed:
                ict_forward_fixed(samples_i16(&t[0]) + from, samples_i16(&t[1]) + from, samples_i16(&t[2]) + from,
                                  to - from, cols);
                break;
            case Path::kFloat:
                ict_forward(samples_f32(&t[0]) + from, samples_f32(&t[1]) + from, samples_f32(&t[2]) + from, to - from, cols);
                break;
        }
    });
}

// The mask of the tile from the image's mask, which must cover the tile.
void cut_mask(CodecContext* ctx, CodingParams* cp, const RoiMaskView* mask) {
    if (cp->roi_mask) {
        Free2D(ctx, cp->roi_mask);
        cp->roi_mask = nullptr;
    }
    if (!mask || !mask->rows) return;
    const uint64_t x0 = cp->tile_x0, y0 = cp->tile_y0, w = cp->tile_width, h = cp->tile_height;
    if (mask->height < y0 + h || mask->width < x0 + w) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    uint8_t** m = alloc_2d<uint8_t>(ctx, size_t(h), size_t(w), false);
    for (uint64_t r = 0; r < h; ++r) {
        const uint8_t* src = mask->rows[y0 + r] + x0;
        for (uint64_t c = 0; c < w; ++c) m[r][c] = src[c] != 0;
    }
    cp->roi_mask = m;
}

// Loads the samples of the current tile; `local`: the planes hold only this tile, from
// its first component row and column on.
void load_tile_samples(CodecContext* ctx, CodingParams* cp, const ChannelRows* planes, bool local,
                       const RoiMaskView* mask) {
    const uint32_t n = cp->component_count;
    for (uint32_t c = 0; c < n; ++c) {
        TileComponent& tc = cp->components[c];
        if (tc.samples) {
            Free2D(ctx, tc.samples);
            tc.samples = nullptr;
        }
        const ComponentBounds b = tile_component_bounds(cp, &tc);
        tc.width = tc.output_width = b.x1 - b.x0;
        tc.height = tc.output_height = b.y1 - b.y0;
        tc.component_weight = 1.0f / float(n);
    }
    if (cp->component_transform && !colour_transform_eligible(cp)) cp->component_transform = 0;
    cut_mask(ctx, cp, mask);
    if (cp->components[0].flags & kComponentFlagSkipLoad) return;
    for (uint32_t c = 0; c < n; ++c) cp->components[c].storage16 = forward_fits_16bit(cp, cp->components[c]) ? 1 : 0;

    auto origin = [&](const TileComponent& tc, uint64_t* r0, uint64_t* c0) {
        const ComponentBounds b = tile_component_bounds(cp, &tc);
        *r0 = local ? 0 : b.y0;
        *c0 = local ? 0 : b.x0;
    };
    uint32_t first = 0;
    const TileComponent& t0 = cp->components[0];
    if (cp->component_transform && t0.coded_depth == 8) {
        uint64_t r0, c0;
        origin(t0, &r0, &c0);
        load_fused(ctx, cp, t0.height, t0.width, r0, c0, planes);
        first = 3;
    }
    for (uint32_t c = first; c < n; ++c) {
        TileComponent& tc = cp->components[c];
        uint64_t r0, c0;
        origin(tc, &r0, &c0);
        tc.samples = convert_component(ctx, cp, path_of(cp, tc), tc.height, tc.width, r0, c0, planes[c], tc.depth,
                                       tc.coded_depth);
    }
    if (cp->component_transform && first == 0) colour_transform_in_place(cp);
}

// Planes of the tile on each component's grid, zeroed, that the input is copied into.
struct LocalPlanes {
    CodecContext* ctx;
    uint32_t n = 0;
    uint8_t*** planes = nullptr;
    LocalPlanes(CodecContext* c, CodingParams* cp) : ctx(c), n(cp->component_count) {
        planes = tracked_new_array<uint8_t**>(ctx, n);
        for (uint32_t k = 0; k < n; ++k) {
            const TileComponent& tc = cp->components[k];
            const ComponentBounds b = tile_component_bounds(cp, &tc);
            if (b.x1 > b.x0 && b.y1 > b.y0)
                planes[k] = alloc_2d<uint8_t>(ctx, size_t(b.y1 - b.y0), size_t(checked_mul(ctx, b.x1 - b.x0, bytes_of(tc.depth))));
        }
    }
    ~LocalPlanes() {
        if (!planes) return;
        for (uint32_t k = 0; k < n; ++k)
            if (planes[k]) {
                TryFreeInternal(ctx, planes[k][0]);
                TryFreeInternal(ctx, planes[k]);
            }
        TryFreeInternal(ctx, planes);
    }
    LocalPlanes(const LocalPlanes&) = delete;
    LocalPlanes& operator=(const LocalPlanes&) = delete;
    const ChannelRows* rows() const { return reinterpret_cast<const ChannelRows*>(planes); }
};

inline void put_sample(uint8_t* row, uint64_t i, uint32_t bytes, uint32_t v) {
    if (bytes == 1) {
        row[i] = uint8_t(v);
    } else {
        const uint16_t s = uint16_t(v);
        std::memcpy(row + 2 * i, &s, 2);
    }
}

// Copies every region's part of the tile into the local planes. Component sample k lies
// at reference position k * XRsiz; regions hold one sample per reference position.
void load_region_buffer(const CodingParams* cp, const RegionBuffer* regions, LocalPlanes& local) {
    for (uint32_t k = 0; k < cp->component_count; ++k) {
        if (!local.planes[k]) continue;
        const TileComponent& tc = cp->components[k];
        const ComponentBounds b = tile_component_bounds(cp, &tc);
        const uint64_t dx = tc.XRsiz ? tc.XRsiz : 1, dy = tc.YRsiz ? tc.YRsiz : 1;
        const uint32_t out_bytes = bytes_of(tc.depth);
        for (const RegionBuffer* g = regions; g; g = g->next) {
            if (k >= g->channels || !g->planes || !g->planes[k].plane) continue;
            const uint64_t kx0 = std::max(b.x0, ceil_div(g->col, dx)), kx1 = std::min(b.x1, ceil_div(g->col + g->width, dx));
            const uint64_t ky0 = std::max(b.y0, ceil_div(g->row, dy)), ky1 = std::min(b.y1, ceil_div(g->row + g->height, dy));
            if (kx0 >= kx1 || ky0 >= ky1) continue;
            // A region's samples take the width its block was made with.
            const uint64_t count = g->width * g->height;
            const uint32_t in_bytes = tracked_block_size(g->planes[k].plane) >= 2 * count ? 2 : 1;
            const auto* src = static_cast<const uint8_t*>(g->planes[k].plane);
            for (uint64_t y = ky0; y < ky1; ++y) {
                const uint8_t* in = src + (y * dy - g->row) * g->width * in_bytes;
                uint8_t* out = local.planes[k][y - b.y0];
                for (uint64_t x = kx0; x < kx1; ++x) {
                    const uint64_t at = x * dx - g->col;
                    uint32_t v = in_bytes == 1 ? in[at] : uint32_t(in[2 * at]) | (uint32_t(in[2 * at + 1]) << 8);
                    put_sample(out, x - b.x0, out_bytes, v);
                }
            }
        }
    }
}

}  // namespace

bool forward_fits_16bit(const CodingParams* cp, const TileComponent& tc) {
    if (tc.wavelet != OV_J2K_WAVELET_5_3 || cp->mct_kind == OV_J2K_MCT_WAVELET) return false;
    if (signed_of(tc.depth) || signed_of(tc.coded_depth) || precision_of(tc.depth) == 0 ||
        precision_of(tc.depth) > 16 || precision_of(tc.coded_depth) == 0)
        return false;
    // The largest magnitude after the DC shift, and after the colour transform's differences.
    const double off = double(dc_offset(tc.coded_depth)), top = std::ldexp(1.0, int(precision_of(tc.depth)));
    double m = std::max(off, top - off);
    if (cp->component_transform) m = std::max(m, top);
    // A lifting pass takes the largest magnitude M to at most 1.5 M + 1 (low-pass) and 2 M + 1
    // (high-pass), the roundings included; a level's largest sample is its HH one, 4 M + 3, and
    // the next level starts from its LL, 2.25 M + 2.5.
    for (uint32_t k = 0; k < tc.levels; ++k) {
        if (4 * m + 3 > 32767) return false;
        m = 2.25 * m + 2.5;
    }
    return m <= 32767;
}

void set_tile_rectangle(CodingParams* cp, uint32_t t) {
    cp->current_tile = t;
    const uint64_t across = cp->tiles_across > 0 ? uint64_t(cp->tiles_across) : 1;
    const uint64_t row = t / across, col = t % across;
    const uint64_t x0 = std::max(col * cp->nominal_tile_width + cp->tile_offset_x, cp->image_offset_x);
    const uint64_t x1 = std::min(cp->tile_offset_x + (col + 1) * cp->nominal_tile_width, cp->image_width);
    const uint64_t y0 = std::max(row * cp->nominal_tile_height + cp->tile_offset_y, cp->image_offset_y);
    const uint64_t y1 = std::min(cp->tile_offset_y + (row + 1) * cp->nominal_tile_height, cp->image_height);
    cp->tile_x0 = x0;
    cp->tile_y0 = y0;
    cp->tile_width = x1 > x0 ? x1 - x0 : 0;
    cp->tile_height = y1 > y0 ? y1 - y0 : 0;
}

bool regions_meet(const RegionBuffer* regions, uint64_t x0, uint64_t y0, uint64_t width, uint64_t height) {
    for (const RegionBuffer* g = regions; g; g = g->next)
        if (g->col < x0 + width && g->row < y0 + height && g->col + g->width > x0 && g->row + g->height > y0)
            return true;
    return false;
}

int load_image_tile(CodecContext* ctx, CodingParams* cp, uint32_t tile, const ChannelRows* planes,
                    const RegionBuffer* regions, const RoiMaskView* mask) {
    set_tile_rectangle(cp, tile);
    if (!regions) {
        load_tile_samples(ctx, cp, planes, false, mask);
        return 0;
    }
    if (!regions_meet(regions, cp->tile_x0, cp->tile_y0, cp->tile_width, cp->tile_height)) return 1;
    LocalPlanes local(ctx, cp);
    load_region_buffer(cp, regions, local);
    load_tile_samples(ctx, cp, local.rows(), true, mask);
    return 0;
}

int load_image_tile_from_file(CodecContext* ctx, CodingParams* cp, uint32_t tile, const RoiMaskView* mask,
                              const ImageRecord* input) {
    set_tile_rectangle(cp, tile);
    const int32_t type = abs_type(input);
    if (type != OV_J2K_TYPE_RAW && type != OV_J2K_TYPE_RAW_INTERLEAVED) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FORMAT);
    const uint32_t n = cp->component_count;
    const uint64_t W = cp->image_width, H = cp->image_height;
    const uint32_t b = bytes_of(cp->components[0].depth);
    // The file must still hold its whole layout: a mapping read beyond the file's end faults.
    const uint64_t need = checked_mul(ctx, checked_mul(ctx, W, H), checked_mul(ctx, n, b));
    MemoryMappedFile mapping = input->mapping;
    const uint64_t now = mapping.fd >= 0 ? internal_memory_mapped_file_size_UNIX(ctx, &mapping) : input->length;
    if (!input->data || input->length < need || now < need) ErrorExit(ctx, OV_J2K_ERR_FILE_READ);
    const bool big = b == 2 && input->raw_endianness == OV_J2K_ENDIAN_BIG;
    const bool planar = type == OV_J2K_TYPE_RAW;

    LocalPlanes local(ctx, cp);
    for (uint32_t k = 0; k < n; ++k) {
        if (!local.planes[k]) continue;
        const TileComponent& tc = cp->components[k];
        const ComponentBounds cb = tile_component_bounds(cp, &tc);
        const uint64_t dx = tc.XRsiz ? tc.XRsiz : 1, dy = tc.YRsiz ? tc.YRsiz : 1;
        const uint32_t out_bytes = bytes_of(tc.depth);
        const uint64_t step = (planar ? 1 : n) * b * dx;  // bytes between samples of one row
        for (uint64_t y = cb.y0; y < cb.y1; ++y) {
            const uint64_t gy = y * dy, gx = cb.x0 * dx;
            const uint64_t first = planar ? ((uint64_t(k) * H + gy) * W + gx) * b : ((gy * W + gx) * n + k) * b;
            const uint8_t* in = input->data + first;
            uint8_t* out = local.planes[k][y - cb.y0];
            for (uint64_t x = 0; x < cb.x1 - cb.x0; ++x, in += step) {
                uint32_t v = b == 1 ? in[0] : big ? (uint32_t(in[0]) << 8) | in[1] : uint32_t(in[0]) | (uint32_t(in[1]) << 8);
                put_sample(out, x, out_bytes, v);
            }
        }
    }
    load_tile_samples(ctx, cp, local.rows(), true, mask);
    return 0;
}

void** LoadIntMatrix(CodecContext* ctx, uint64_t rows, uint64_t cols, uint64_t r0, uint64_t c0, ChannelRows plane,
                     uint8_t depth, uint8_t coded, const CodingParams* cp) {
    if (depth == 0) return nullptr;
    const int32_t off = dc_offset(coded);
    return convert_plane<int32_t>(ctx, rows, cols, round_up(cols, 2), r0, c0, plane, depth,
                                  [off](int32_t x) { return x - off; }, cp);
}

void** LoadIntMatrix_16bit(CodecContext* ctx, uint64_t rows, uint64_t cols, uint64_t r0, uint64_t c0,
                           ChannelRows plane, uint8_t depth, uint8_t coded, const CodingParams* cp) {
    if (depth == 0 || signed_of(depth)) return nullptr;
    const int32_t off = dc_offset(coded);
    return convert_plane<int16_t>(ctx, rows, cols, round_up(cols, 4), r0, c0, plane, depth,
                                  [off](int32_t x) { return int16_t(x - off); }, cp);
}

void** IntToFixed16Matrix(CodecContext* ctx, uint64_t rows, uint64_t cols, uint64_t r0, uint64_t c0,
                          ChannelRows plane, uint8_t depth, uint8_t coded, const CodingParams* cp) {
    if (depth == 0) return nullptr;
    const uint32_t p = precision_of(coded);
    // Fixed point holds 13 fractional bits of range; it is off from 13 bits of precision.
    if (p > 13) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    const int32_t off = dc_offset(coded);
    const uint32_t up = 13 - p;
    return convert_plane<int16_t>(ctx, rows, cols, cols, r0, c0, plane, depth,
                                  [off, up](int32_t x) { return int16_t(uint32_t(x - off) << up); }, cp);
}

void** IntToFloatMatrix(CodecContext* ctx, uint64_t rows, uint64_t cols, uint64_t r0, uint64_t c0,
                        ChannelRows plane, uint8_t depth, uint8_t coded, const CodingParams* cp) {
    if (depth == 0) return nullptr;
    if (depth == 8 && coded == 8)
        return convert_plane<float>(ctx, rows, cols, cols, r0, c0, plane, depth,
                                    [](int32_t x) { return floattable[size_t(x)]; }, cp);
    const int32_t off = dc_offset(coded);
    return convert_plane<float>(ctx, rows, cols, cols, r0, c0, plane, depth,
                                [off](int32_t x) { return float(x - off); }, cp);
}

// Samples of four lanes; no vector is wider than 16 bytes (the baseline target).
typedef int32_t I32x4 __attribute__((vector_size(16)));
typedef int16_t I16x8 __attribute__((vector_size(16)));
typedef float F32x4 __attribute__((vector_size(16)));


template <class T>
void rct_row_u8_scalar(const uint8_t* R, const uint8_t* G, const uint8_t* B, T* y, T* u, T* v, size_t n) {
    for (size_t c = 0; c < n; ++c) {
        y[c] = T(((int32_t(R[c]) + 2 * int32_t(G[c]) + int32_t(B[c])) >> 2) - 128);
        u[c] = T(int32_t(B[c]) - int32_t(G[c]));
        v[c] = T(int32_t(R[c]) - int32_t(G[c]));
    }
}

// Sixteen unsigned samples widened to 16 and to 32 bits by interleaving them with zeros (the
// lanes are little-endian).
typedef uint8_t U8x16 __attribute__((vector_size(16)));
inline void widen16(const uint8_t* p, I16x8 w[2]) {
    const U8x16 v = load_lanes<U8x16>(p), z = {};
    w[0] = I16x8(__builtin_shufflevector(v, z, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
    w[1] = I16x8(__builtin_shufflevector(v, z, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
}
inline void widen32(const uint8_t* p, I32x4 w[4]) {
    I16x8 h[2];
    widen16(p, h);
    const I16x8 z = {};
    for (int k = 0; k < 2; ++k) {
        w[2 * k] = I32x4(__builtin_shufflevector(h[k], z, 0, 8, 1, 9, 2, 10, 3, 11));
        w[2 * k + 1] = I32x4(__builtin_shufflevector(h[k], z, 4, 12, 5, 13, 6, 14, 7, 15));
    }
}

template <class T>
void rct_row_u8(const uint8_t* R, const uint8_t* G, const uint8_t* B, T* y, T* u, T* v, size_t n) {
    size_t c = 0;
    // The sums stay below 2^10: the 16-bit lanes hold them.
    using V = std::conditional_t<std::is_same_v<T, int16_t>, I16x8, I32x4>;
    constexpr size_t W = sizeof(V) / sizeof(T), K = 16 / W;
    for (; c + 16 <= n; c += 16) {
        V r[K], g[K], b[K];
        if constexpr (K == 2) {
            widen16(R + c, r), widen16(G + c, g), widen16(B + c, b);
        } else {
            widen32(R + c, r), widen32(G + c, g), widen32(B + c, b);
        }
        for (size_t k = 0; k < K; ++k) {
            store_lanes(y + c + k * W, V(((r[k] + g[k] + g[k] + b[k]) >> 2) - 128));
            store_lanes(u + c + k * W, V(b[k] - g[k]));
            store_lanes(v + c + k * W, V(r[k] - g[k]));
        }
    }
    rct_row_u8_scalar(R + c, G + c, B + c, y + c, u + c, v + c, n - c);
}

template void rct_row_u8_scalar<int32_t>(const uint8_t*, const uint8_t*, const uint8_t*, int32_t*, int32_t*, int32_t*, size_t);
template void rct_row_u8_scalar<int16_t>(const uint8_t*, const uint8_t*, const uint8_t*, int16_t*, int16_t*, int16_t*, size_t);
template void rct_row_u8<int32_t>(const uint8_t*, const uint8_t*, const uint8_t*, int32_t*, int32_t*, int32_t*, size_t);
template void rct_row_u8<int16_t>(const uint8_t*, const uint8_t*, const uint8_t*, int16_t*, int16_t*, int16_t*, size_t);

void ict_row_u8_scalar(const uint8_t* R, const uint8_t* G, const uint8_t* B, float* y, float* cb, float* cr, size_t n) {
    for (size_t c = 0; c < n; ++c) {
        y[c] = ICR_Y_g[G[c]] + ICR_Y_r[R[c]] + ICR_Y_b[B[c]];
        cb[c] = ICR_Cr_g[G[c]] + ICR_Cr_r[R[c]] + ICR_Cr_b[B[c]];
        cr[c] = ICR_Cb_g[G[c]] + ICR_Cb_r[R[c]] + ICR_Cb_b[B[c]];
    }
}

// The tables' products, computed: each is the single-precision product of the same factors,
// summed in the same order, so the floats are the scalar form's.
void ict_row_u8(const uint8_t* R, const uint8_t* G, const uint8_t* B, float* y, float* cb, float* cr, size_t n) {
    size_t c = 0;
    for (; c + 16 <= n; c += 16) {
        I32x4 r[4], g[4], b[4];
        widen32(R + c, r), widen32(G + c, g), widen32(B + c, b);
        for (size_t k = 0; k < 4; ++k) {
            const F32x4 fr = __builtin_convertvector(r[k] - 128, F32x4), fg = __builtin_convertvector(g[k] - 128, F32x4),
                        fb = __builtin_convertvector(b[k] - 128, F32x4);
            store_lanes(y + c + 4 * k, F32x4(fg * 0.587f + fr * 0.299f + fb * 0.114f));
            store_lanes(cb + c + 4 * k, F32x4(fg * -0.33126f + fr * -0.16875f + fb * 0.5f));
            store_lanes(cr + c + 4 * k, F32x4(fg * -0.41869f + fr * 0.5f + fb * -0.08131f));
        }
    }
    ict_row_u8_scalar(R + c, G + c, B + c, y + c, cb + c, cr + c, n - c);
}

template <class T>
void rct_forward(T** c0, T** c1, T** c2, uint64_t rows, uint64_t cols) {
    for (uint64_t r = 0; r < rows; ++r) {
        T *a = c0[r], *b = c1[r], *c = c2[r];
        for (uint64_t i = 0; i < cols; ++i) {
            const int32_t R = a[i], G = b[i], B = c[i];
            a[i] = T((R + 2 * G + B) >> 2);
            b[i] = T(B - G);
            c[i] = T(R - G);
        }
    }
}
template void rct_forward<int32_t>(int32_t**, int32_t**, int32_t**, uint64_t, uint64_t);
template void rct_forward<int16_t>(int16_t**, int16_t**, int16_t**, uint64_t, uint64_t);

void ict_forward(float** c0, float** c1, float** c2, uint64_t rows, uint64_t cols) {
    for (uint64_t r = 0; r < rows; ++r) {
        float *a = c0[r], *b = c1[r], *c = c2[r];
        for (uint64_t i = 0; i < cols; ++i) {
            const float R = a[i], G = b[i], B = c[i];
            a[i] = 0.299f * R + 0.587f * G + 0.114f * B;
            b[i] = -0.16875f * R - 0.33126f * G + 0.5f * B;
            c[i] = 0.5f * R - 0.41869f * G - 0.08131f * B;
        }
    }
}

void ict_forward_fixed(int16_t** c0, int16_t** c1, int16_t** c2, uint64_t rows, uint64_t cols) {
    for (uint64_t r = 0; r < rows; ++r) {
        int16_t *a = c0[r], *b = c1[r], *c = c2[r];
        for (uint64_t i = 0; i < cols; ++i) {
            const int32_t R = a[i], G = b[i], B = c[i];
            a[i] = int16_t((19595 * R + 38470 * G + 7471 * B + 32768) >> 16);
            b[i] = int16_t((-11059 * R - 21709 * G + 32768 * B + 32768) >> 16);
            c[i] = int16_t((32768 * R - 27439 * G - 5329 * B + 32768) >> 16);
        }
    }
}

void GetMatrixRange(CodingParams* cp) {
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent& tc = cp->components[c];
        int32_t lo = 32768, hi = -32768;
        auto scan = [&](auto** m, auto value) {
            for (uint64_t r = 0; m && r < tc.height; ++r)
                for (uint64_t i = 0; i < tc.width; ++i) {
                    const int32_t v = value(m[r][i]);
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
        };
        switch (path_of(cp, tc)) {
            case Path::kInt32: scan(samples_i32(&tc), [](int32_t v) { return v; }); break;
            case Path::kInt16: scan(samples_i16(&tc), [](int16_t v) { return int32_t(v); }); break;
            case Path::kFixed: {
                // Back to sample units: the loader shifted the samples up into 13 bits of range.
                const uint32_t p = precision_of(tc.coded_depth), up = p < 13 ? 13 - p : 0;
                scan(samples_i16(&tc), [up](int16_t v) { return int32_t(v) >> up; });
                break;
            }
            case Path::kFloat: scan(samples_f32(&tc), [](float v) { return int32_t(v); }); break;
        }
        tc.peak = hi - lo;
    }
}
