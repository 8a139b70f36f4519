// Decoding a large tile with its finest level kept to a band of rows at a time.
#pragma once

#include <cstdint>

#include "params.h"
#include "tile_output.h"

// Whether the current tile is decoded streamed: every component has at least one level, one
// set of factors, a wavelet with an inverse here, and the tile is large enough to gain.
bool tile_stream_wanted(const CodingParams* p);
// The code-blocks, inverse wavelet and output of the current tile: the lower resolution whole,
// then the finest level a band of rows at a time into the output planes.
void decode_tile_streamed(CodecContext* ctx, CodingParams* p, DecodeOutput* out);

// Smallest tile (samples of one component) that is streamed: 2048 x 2048 unless changed; tests
// lower it to 0.
inline constexpr uint64_t kTileStreamThreshold = uint64_t(1) << 22;
void set_tile_stream_threshold(uint64_t samples);
