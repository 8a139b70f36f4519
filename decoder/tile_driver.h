// Tile decode driver: the structural markers and the work done at each tile's data.
#pragma once

#include <cstdint>

#include "bytestream.h"

struct CodingParams;

// SOC, EPH, EOC and SOD for the marker loop. At SOD: the jump to a selected
// tile, the tile set-up, the packets of the tile and the clean-up after it.
void read_generic_marker(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint16_t marker,
                         uint16_t* context, uint16_t* layers);

// Everything after a tile's packets have been read: the hand-over to the
// rewrite (mode 1) and, in mode 0 with the normal decode kind, the output
// set-up, the code-block decoding, the inverse transforms and the transfer of
// the tile into the decoded image. Returns non-zero when it reduced the
// component records for a resolution level, so the clean-up undoes that.
// `window`: the tile is decoded as a window, its partition holding the code-blocks the window
// needs. Defined with the decode stage (tile_decode.cpp).
int tile_decode_after_packets(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint16_t* layers,
                              bool window);
// Makes the decode's output planes (once; later tiles add only planes still missing) from the
// current tile's components before they are reduced. The driver calls it before a tile's
// partition, so an output too large to hold fails before any work on the data.
void prepare_output_planes(CodecContext* ctx, CodingParams* params);
