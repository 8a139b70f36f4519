// The colour handling a JP2 file asks of its decoded image: palette expansion, the channel
// order of its channel definitions, restricted ICC profiles to sRGB, and sYCC to RGB.
#pragma once

#include <cmath>

#include "params.h"

// A linear value in the sRGB encoding on 0..top, rounded (to be truncated by the caller).
inline double srgb_encode(double t, double top) {
    const double v = t > 0.0031308 ? (1.055 * std::pow(t, 1 / 2.4) - 0.055) * top + 0.5 : t * 12.92 * top + 0.5;
    return v > top ? top : (v < 0 ? 0 : v);
}

// Palette expansion: dst[i] = palette[index[i] x npc + k] for `count` indices of `index_bytes`
// bytes each (signed or not); an index outside the palette's `entries` rows takes the nearest.
// The palette's entries are 16-bit; palettize_decode writes bytes, palettize_decode_WORD
// 16-bit samples.
void palettize_decode(const void* index, uint32_t index_bytes, bool index_signed, uint64_t count, uint8_t* dst,
                      const uint16_t* palette, uint32_t npc, uint32_t k, uint32_t entries);
void palettize_decode_WORD(const void* index, uint32_t index_bytes, bool index_signed, uint64_t count, uint16_t* dst,
                           const uint16_t* palette, uint32_t npc, uint32_t k, uint32_t entries);

// Restricted ICC conversion to sRGB, in place over `count` pixels of three channels of codes
// 0..top: the codes' linear values from `table` (three per code, 2^table_bits codes; codes
// beyond it take the last) through `matrix` (row j: channel j's part of each output).
void ICC_decode_color_BYTE(uint8_t* c0, uint8_t* c1, uint8_t* c2, uint64_t count, const float* table,
                           uint32_t table_bits, const float (*matrix)[3], uint32_t top);
void ICC_decode_color_WORD(uint16_t* c0, uint16_t* c1, uint16_t* c2, uint64_t count, const float* table,
                           uint32_t table_bits, const float (*matrix)[3], uint32_t top);

// sYCC is converted from the components as decoded: before any conversion each of the three
// is rounded and held to its range in place (samples before the DC shift), rows x cols of each.
void sycc_clamp_inputs(TileComponent* t[3], uint64_t rows, uint64_t cols, bool fixed_point);

// sYCC to RGB in place on the reversible path's integer samples (components Y, Cb, Cr, all
// before the DC shift), rows x cols of each.
void sycc_inverse(TileComponent* t[3], uint64_t rows, uint64_t cols);

// Whether the decoded image's channels come from the palette (or grey table) of `jp2`, the
// input's JP2 information, for a decode of options `decoded`.
bool jp2_palette_applies(const Jp2Info& jp2, const ImageRecord* decoded);

// Applies the input's JP2 colour handling to the decoded record D after a decode: palette or
// grey table, then the channel order of the channel definitions, then a colour ICC profile
// (not for TIFF output). Nothing of it with OV_J2K_PROFILE_KEEP_CODED set in D.
void jp2_apply_output_colour(CodecContext* ctx, const Jp2Info& jp2, ImageRecord* D, int32_t output_type);
