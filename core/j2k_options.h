// Encoder options kept in the output record: the layer-target list, the per-layer slope
// array and the measurements the PSNR estimate needs.
#pragma once

#include "codec.h"

using LayerTargetValue = decltype(LayerTarget::value);

// Highest layer index plus one that a codestream can carry (16-bit layer count).
inline constexpr int64_t kMaxLayers = 65535;

// Adds or replaces the target of (layer, tile) in the output record's list (layer -1: the
// last layer, tile -1: every tile); a new target for a layer past the layer count raises
// the count. Raises 203 for a layer below -1 or at kMaxLayers and above, or a tile below -1.
void internal_add_layer_target(CodecContext* ctx, ImageRecord* out, int32_t tile, int32_t layer, uint32_t kind,
                               LayerTargetValue value);
// The target of (layer, tile) exactly as stored, or null.
const LayerTarget* find_layer_target(const ImageRecord* out, int32_t tile, int32_t layer);

// Resizes the output record's slope array to `count` entries (new ones OV_J2K_RD_SLOPE_AUTO)
// and makes `count` the layer count (1 .. kMaxLayers).
void set_layer_count(CodecContext* ctx, ImageRecord* out, uint32_t count);

// Stores each decoded channel's sample range (max - min of its plane; 2^(depth mod 32)
// without one).
void GetMatrixRange_object(CodecHandle* h);
// Range (largest less smallest sample) of a channel of the record; 2^precision without samples.
uint32_t channel_range(const ImageRecord* D, const ImageChannel& ch);
