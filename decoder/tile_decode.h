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
// Whether a reversible component's samples are held in 16 bits (else 32).
bool fits_16bit_storage(const CodingParams* p, const TileComponent* tc);
// Finest levels the output leaves out (the resolution level, merged with the progression level
// for the resolution-first orders); 0 when the full size is kept.
uint32_t output_reduction(const CodingParams* p);
