// Pieces of the tile decode shared with the streamed form of it.
#pragma once

#include <cstdint>

#include "params.h"

// Drops the r finest levels from component tc's view of the tile: levels, factors and the
// subband geometry become those of the lower resolution.
void reduce_component(TileComponent* tc, uint32_t r);
// Sets the component's extent for the current tile and gives it a zeroed sample matrix of the
// kind its wavelet and storage call for (nothing when it has one or the extent is empty).
void allocate_samples(CodecContext* ctx, CodingParams* p, TileComponent* tc);
