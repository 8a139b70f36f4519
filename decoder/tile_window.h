// Decoding the part of a tile that the output window needs: the code-blocks whose samples reach
// the window through the synthesis filters, and the inverse wavelet run level by level on the
// window grown by the filters' reach, never on the whole tile-component.
#pragma once

#include <cstdint>

#include "params.h"
#include "tile_output.h"

struct KeptCodeBlocks;

// Whether the current tile is decoded as a window: the output covers a part of it small enough
// to gain, every component has a wavelet with an inverse here (or no levels), and no colour
// transform needs a common grid. `r_applied`: the finest levels the component records already
// leave out (0 before the output set-up reduces them, the output reduction after it); the answer
// is the same either side.
bool tile_window_wanted(const CodingParams* p, uint32_t r_applied);
// Before the partition: the code-blocks a window decode of the current tile needs, as the
// ranges of `kept`, whose layouts are made and whose ranges hold the levels decoded. The
// partition then makes records for those alone.
void window_code_block_ranges(const CodingParams* p, KeptCodeBlocks* kept);
// After the packets, with the components reduced: the wanted code-blocks, the windowed inverse
// wavelet, the inverse transform across components where the codestream has one, and the window
// written into the output planes, as the whole tile cropped would be.
void decode_tile_window(CodecContext* ctx, CodingParams* p, DecodeOutput* out);

// A window is decoded on its own when its samples (grown by the lifting's reach) are at most
// 1 / share of the tile's: 4 unless changed; tests lower it to 1 (every window that is not the
// whole tile).
inline constexpr uint64_t kTileWindowShare = 4;
void set_tile_window_share(uint64_t share);
