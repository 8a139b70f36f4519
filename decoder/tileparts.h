// Tile table, tile-part list and the moves between the tile-parts of a tile.
#pragma once

#include <cstdint>

#include "bytestream.h"
#include "image_info.h"  // TilePartEntry

struct CodingParams;

// One per tile, indexed by tile number.
struct TileEntry {
    uint64_t first_part;  // list index of the tile's TPsot 0
    uint8_t part0_listed;
    uint8_t decoded;
    uint8_t meets_region;
    uint8_t any_listed;   // last_part is valid
    uint64_t last_part;   // list index of the tile's latest listed tile-part (links in O(1))
};

constexpr uint64_t kNoNextPart = ~uint64_t(0);
// More tiles than this are refused: Isot is a 16-bit field.
constexpr uint64_t kMaxTiles = 65535;

struct TileRect {
    uint64_t x0, y0, x1, y1;
};

// Rectangle of tile `t` on the reference grid (x1, y1 exclusive).
TileRect tile_rectangle(const CodingParams* params, uint32_t t);

// Builds the tile table after SIZ and counts the tiles that meet the decode region.
void build_tile_table(CodecContext* ctx, CodingParams* params);

void read_SOT_marker_values(ByteStream* stream, uint16_t* lsot, uint16_t* isot, uint64_t* psot, uint8_t* tpsot,
                            uint8_t* tnsot, uint64_t* offset);
// Lists the tile-part whose SOT starts at `offset`; the list grows by the data there is, up to
// `data_length`, not by the counts the header declares.
void maybe_add_tilepart_to_list(CodecContext* ctx, CodingParams* params, uint16_t lsot, uint16_t isot, uint64_t psot,
                                uint8_t tpsot, uint8_t tnsot, uint64_t offset, uint64_t data_length);
// List index of part `part` of `tile`, scanning on from the last listed tile-part; -1 when absent.
int64_t find_tile_in_codestream(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint32_t tile,
                                uint32_t part);
// 0 while the position lies in the current tile-part (moving on to the tile's next
// tile-part when the current one is used up); 1 when the tile has no more data.
int check_for_end_of_tile(CodecContext* ctx, ByteStream* stream, CodingParams* params);

// SOT in the marker loop (the header-information mode is handled by the parser).
void handle_SOT_marker(CodecContext* ctx, CodingParams* params, ByteStream* stream, uint16_t* context);

// Puts the stream after the tile's first tile-part and returns the new list index.
int64_t reposition_after_tile(CodecContext* ctx, CodingParams* params, ByteStream* stream);
