// Decoding the part of a tile that the output window needs: the code-blocks whose samples reach
// the window through the synthesis filters, and the inverse wavelet run level by level on the
// window grown by the filters' reach, never on the whole tile-component.
#pragma once

#include <cstdint>

#include "params.h"
#include "tile_output.h"

struct PacketHeaderDecoderState;

// Whether the current tile is decoded as a window: the output covers a part of it small enough
// to gain, every component has a wavelet with an inverse here (or no levels), and no colour
// transform needs a common grid. `r_applied`: the finest levels the component records already
// leave out (0 before the output set-up reduces them, the output reduction after it); the answer
// is the same either side.
bool tile_window_wanted(const CodingParams* p, uint32_t r_applied);
// Before the packets: marks in the packet state the code-blocks a window decode of the current
// tile needs, so that the packet reader keeps no data for the others. Nothing when the tile is
// not decoded as a window.
void mark_window_codeblocks(CodecContext* ctx, const CodingParams* p, PacketHeaderDecoderState* s);
// After the packets, with the components reduced: the wanted code-blocks, the windowed inverse
// wavelet, the inverse transform across components where the codestream has one, and the window
// written into the output planes, as the whole tile cropped would be.
void decode_tile_window(CodecContext* ctx, CodingParams* p, DecodeOutput* out);

// A window is decoded on its own when its samples (grown by the lifting's reach) are at most
// 1 / share of the tile's: 4 unless changed; tests lower it to 1 (every window that is not the
// whole tile).
inline constexpr uint64_t kTileWindowShare = 4;
void set_tile_window_share(uint64_t share);
