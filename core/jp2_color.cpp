#include "jp2_color.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "img_util.h"

namespace {

template <class Index, class Out>
void palettize(const Index* index, Out* dst, uint64_t count, const uint16_t* palette, uint32_t npc, uint32_t k,
               uint32_t entries) {
    const int64_t last = entries ? int64_t(entries) - 1 : 0;
    for (uint64_t i = 0; i < count; ++i) {
        const int64_t e = std::clamp<int64_t>(index[i], 0, last);
        dst[i] = static_cast<Out>(palette[size_t(e) * npc + k]);
    }
}

template <class Out>
void palettize_any(const void* index, uint32_t index_bytes, bool index_signed, uint64_t count, Out* dst,
                   const uint16_t* palette, uint32_t npc, uint32_t k, uint32_t entries) {
    if (index_bytes == 1) {
        if (index_signed) palettize(static_cast<const int8_t*>(index), dst, count, palette, npc, k, entries);
        else palettize(static_cast<const uint8_t*>(index), dst, count, palette, npc, k, entries);
    } else {
        if (index_signed) palettize(static_cast<const int16_t*>(index), dst, count, palette, npc, k, entries);
        else palettize(static_cast<const uint16_t*>(index), dst, count, palette, npc, k, entries);
    }
}

template <class T>
void icc_decode(T* c0, T* c1, T* c2, uint64_t count, const float* table, uint32_t table_bits,
                const float (*m)[3], uint32_t top) {
    const uint32_t last = (1u << table_bits) - 1;
    const double M = top;
    for (uint64_t i = 0; i < count; ++i) {
        const float l0 = table[size_t(std::min<uint32_t>(c0[i], last)) * 3 + 0];
        const float l1 = table[size_t(std::min<uint32_t>(c1[i], last)) * 3 + 1];
        const float l2 = table[size_t(std::min<uint32_t>(c2[i], last)) * 3 + 2];
        T* out[3] = {c0, c1, c2};
        for (int k = 0; k < 3; ++k) {
            const float t = (m[0][k] * l0 + m[1][k] * l1 + m[2][k] * l2) / 65536.0f;
            out[k][i] = static_cast<T>(srgb_encode(t, M));
        }
    }
}

template <class T>
T saturate(double v) {
    return static_cast<T>(std::clamp<double>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// The fused 8-bit path's constants, rounded in the samples' own (DC-shifted) domain.
template <class A, class B, class C>
void sycc_rows(A** y, B** cb, C** cr, uint64_t rows, uint64_t cols) {
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t i = 0; i < cols; ++i) {
            const double Y = y[r][i], U = cb[r][i], V = cr[r][i];
            y[r][i] = saturate<A>(std::floor(double(float(Y + 1.4022f * float(V))) + 0.5));
            cb[r][i] = saturate<B>(std::floor(double(float(Y - 0.3456f * float(U) - 0.7145f * float(V))) + 0.5));
            cr[r][i] = saturate<C>(std::floor(double(float(Y + 1.771f * float(U))) + 0.5));
        }
}

template <class T, class Bound>
void clamp_rows(T** rows_of, uint64_t rows, uint64_t cols, Bound lo, Bound hi) {
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t i = 0; i < cols; ++i) rows_of[r][i] = static_cast<T>(std::clamp<Bound>(rows_of[r][i], lo, hi));
}

template <class F>
void with_samples(TileComponent* tc, F f) {
    if (tc->storage16) f(samples_i16(tc));
    else f(samples_i32(tc));
}

// The permutation the channel definitions give: colour channel Cn goes to place Asoc - 1;
// channels without a colour association fill the remaining places in their order. False when
// the definitions leave the order as it is or do not describe a permutation of the n channels.
bool channel_order(CodecContext* ctx, const Jp2Info& jp2, uint64_t n, uint64_t* from) {
    constexpr uint64_t kUnset = UINT64_MAX;
    TrackedPtr<uint8_t> placed(ctx, tracked_new_array<uint8_t>(ctx, n));
    for (uint64_t i = 0; i < n; ++i) from[i] = kUnset;
    bool moved = false;
    for (uint32_t i = 0; i < jp2.cdef_count; ++i) {
        const uint16_t cn = jp2.cdef[i][0], typ = jp2.cdef[i][1], asoc = jp2.cdef[i][2];
        if (typ != 0 || asoc == 0 || asoc == 0xFFFF) continue;
        if (cn >= n || asoc > n || from[asoc - 1] != kUnset || placed[cn]) return false;
        from[asoc - 1] = cn;
        placed[cn] = 1;
        moved = moved || cn != uint64_t(asoc - 1);
    }
    if (!moved) return false;
    uint64_t next = 0;
    for (uint64_t p = 0; p < n; ++p) {
        if (from[p] != kUnset) continue;
        while (placed[next]) ++next;
        from[p] = next++;
    }
    return true;
}

bool keep_coded(const ImageRecord* D) { return (D->jp2.profile_option & OV_J2K_PROFILE_KEEP_CODED) != 0; }

// Codes of the palette or grey table: a grey table's follow from its depth.
uint32_t palette_rows(const Jp2Info& jp2) {
    return jp2.palette_from_pclr ? jp2.palette_entries : 1u << jp2.icc_bits;
}

void expand_palette(CodecContext* ctx, const Jp2Info& jp2, ImageRecord* D) {
    const ImageChannel src = D->channel_info[0];
    uint64_t count;
    if (!channel_sample_count(D->rows, D->cols, src, &count)) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    // The indices leave the record; every other plane goes with the old channels.
    TrackedPtr<unsigned char> index(ctx, static_cast<unsigned char*>(src.plane));
    D->channel_info[0].plane = nullptr;
    const uint32_t npc = jp2.palette_columns, level = D->color_level;
    // A colour level drops trailing channels only when three remain, as for codestream components.
    const uint32_t n = (npc > 1 && level > 1 && npc + 1 >= level + 3u) ? npc - level + 1 : npc;
    fresh_channel_array(ctx, D, n);
    const uint32_t entries = palette_rows(jp2);
    const auto* palette = static_cast<const uint16_t*>(jp2.palette);
    for (uint32_t k = 0; k < n; ++k) {
        ImageChannel& ch = D->channel_info[k];
        ch.x_subsampling = src.x_subsampling;
        ch.y_subsampling = src.y_subsampling;
        ch.plane_rows = src.plane_rows;  // each plane the index plane's extent
        ch.plane_cols = src.plane_cols;
        ch.precision = jp2.palette_depths[k];
        ch.plane = SafeMallocInternal(ctx, checked_add(ctx, checked_mul(ctx, count, channel_bytes(ch)), 1));
        if (channel_bytes(ch) == 1)
            palettize_decode(index.get(), channel_bytes(src), channel_signed(src), count,
                             static_cast<uint8_t*>(ch.plane), palette, npc, k, entries);
        else
            palettize_decode_WORD(index.get(), channel_bytes(src), channel_signed(src), count,
                                  static_cast<uint16_t*>(ch.plane), palette, npc, k, entries);
    }
}

void reorder_channels(CodecContext* ctx, const Jp2Info& jp2, ImageRecord* D) {
    const uint64_t n = D->channels;
    TrackedPtr<uint64_t> from(ctx, tracked_new_array<uint64_t>(ctx, n));
    if (!channel_order(ctx, jp2, n, from.get())) return;
    TrackedPtr<ImageChannel> old(ctx, tracked_new_array<ImageChannel>(ctx, n));
    std::memcpy(old.get(), D->channel_info, n * sizeof(ImageChannel));
    for (uint64_t p = 0; p < n; ++p) D->channel_info[p] = old[from[p]];
}

// Three unsigned channels of one grid and depth, of which the profile's tables know the codes.
void apply_icc(const Jp2Info& jp2, ImageRecord* D) {
    ImageChannel* ch = D->channel_info;
    for (int k = 0; k < 3; ++k)
        if (!ch[k].plane || channel_signed(ch[k]) || ch[k].precision != ch[0].precision ||
            ch[k].x_subsampling != ch[0].x_subsampling || ch[k].y_subsampling != ch[0].y_subsampling)
            return;
    uint64_t count;
    if (!channel_sample_count(D->rows, D->cols, ch[0], &count)) return;
    const uint32_t top = (1u << channel_depth(ch[0])) - 1;
    if (channel_bytes(ch[0]) == 1)
        ICC_decode_color_BYTE(static_cast<uint8_t*>(ch[0].plane), static_cast<uint8_t*>(ch[1].plane),
                              static_cast<uint8_t*>(ch[2].plane), count, jp2.icc_table, jp2.icc_bits, jp2.icc_matrix,
                              top);
    else
        ICC_decode_color_WORD(static_cast<uint16_t*>(ch[0].plane), static_cast<uint16_t*>(ch[1].plane),
                              static_cast<uint16_t*>(ch[2].plane), count, jp2.icc_table, jp2.icc_bits, jp2.icc_matrix,
                              top);
}

}  // namespace

void palettize_decode(const void* index, uint32_t index_bytes, bool index_signed, uint64_t count, uint8_t* dst,
                      const uint16_t* palette, uint32_t npc, uint32_t k, uint32_t entries) {
    palettize_any(index, index_bytes, index_signed, count, dst, palette, npc, k, entries);
}

void palettize_decode_WORD(const void* index, uint32_t index_bytes, bool index_signed, uint64_t count, uint16_t* dst,
                           const uint16_t* palette, uint32_t npc, uint32_t k, uint32_t entries) {
    palettize_any(index, index_bytes, index_signed, count, dst, palette, npc, k, entries);
}

void ICC_decode_color_BYTE(uint8_t* c0, uint8_t* c1, uint8_t* c2, uint64_t count, const float* table,
                           uint32_t table_bits, const float (*matrix)[3], uint32_t top) {
    icc_decode(c0, c1, c2, count, table, table_bits, matrix, top);
}

void ICC_decode_color_WORD(uint16_t* c0, uint16_t* c1, uint16_t* c2, uint64_t count, const float* table,
                           uint32_t table_bits, const float (*matrix)[3], uint32_t top) {
    icc_decode(c0, c1, c2, count, table, table_bits, matrix, top);
}

void sycc_clamp_inputs(TileComponent* t[3], uint64_t rows, uint64_t cols, bool fixed_point) {
    for (int k = 0; k < 3; ++k) {
        TileComponent* tc = t[k];
        const uint32_t p = std::clamp<uint32_t>(tc->coded_depth & 0x7Fu, 1, 16);
        // Before the DC shift both signed and unsigned samples span [-2^(p-1), 2^(p-1) - 1].
        const int32_t lo = -(1 << (p - 1)), hi = (1 << (p - 1)) - 1;
        if (tc->wavelet == OV_J2K_WAVELET_9_7 && !fixed_point) {
            float** f = samples_f32(tc);
            for (uint64_t r = 0; r < rows; ++r)
                for (uint64_t i = 0; i < cols; ++i) {
                    const float v = std::floor(f[r][i] + 0.5f);
                    f[r][i] = v >= float(lo) ? (v <= float(hi) ? v : float(hi)) : float(lo);  // NaN: lo
                }
        } else if (tc->wavelet == OV_J2K_WAVELET_9_7) {
            // Fixed point: the sample is the value times 2^s, as the output step reads it.
            const int32_t s = 13 - int32_t(p) + (p <= 8 ? tc->fixed_fraction : 0);
            const int32_t l = s >= 0 ? lo * (1 << std::min(s, 16)) : lo >> -s;
            const int32_t h = s >= 0 ? hi * (1 << std::min(s, 16)) : hi >> -s;
            clamp_rows(samples_i16(tc), rows, cols, std::max(l, -32768), std::min(h, 32767));
        } else {
            with_samples(tc, [&](auto v) { clamp_rows(v, rows, cols, lo, hi); });
        }
    }
}

void sycc_inverse(TileComponent* t[3], uint64_t rows, uint64_t cols) {
    with_samples(t[0], [&](auto y) {
        with_samples(t[1], [&](auto cb) { with_samples(t[2], [&](auto cr) { sycc_rows(y, cb, cr, rows, cols); }); });
    });
}

bool jp2_palette_applies(const Jp2Info& jp2, const ImageRecord* decoded) {
    return jp2.palette && jp2.palette_columns && !keep_coded(decoded);
}

void jp2_apply_output_colour(CodecContext* ctx, const Jp2Info& jp2, ImageRecord* D, int32_t output_type) {
    if (keep_coded(D) || !D->channel_info || D->channels == 0) return;
    const bool palette = jp2_palette_applies(jp2, D) && D->channel_info[0].plane;
    if (palette) expand_palette(ctx, jp2, D);
    // Without a palette a channel range leaves only the selected codestream components.
    if (D->first_channel >= 0 && !palette) return;
    if (jp2.cdef && jp2.cdef_count) reorder_channels(ctx, jp2, D);
    if (jp2.icc_table && jp2.icc_matrix && D->channels >= 3 && output_type != OV_J2K_TYPE_TIFF) apply_icc(jp2, D);
}
