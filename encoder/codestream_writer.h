// The codestream writer: the main header before the first tile, every tile as one or
// more tile-parts in its progression order, the end of the codestream with its length
// markers, and the hand-over of finished pieces to the caller's output function.
#pragma once

#include <cstdint>

#include "bytestream.h"
#include "packets_enc.h"

// Where the codestream goes. Without an output function the stream holds everything
// written since the last hand-over to a file (or the whole codestream).
struct CodestreamSink {
    ByteStream* stream;
    OvJ2kOutputCallback function;  // null: no hand-over of pieces
    void* function_context;
    uint64_t parts_written;  // tile-parts closed so far: the TLM entry of the next one
};

// Precinct counts [component][resolution] of the current tile, with the largest level count.
struct PrecinctCounts {
    CodecContext* ctx;
    int32_t** table = nullptr;
    uint32_t max_levels = 0;
    PrecinctCounts(CodecContext* c, const CodingParams* cp);
    ~PrecinctCounts();
    PrecinctCounts(const PrecinctCounts&) = delete;
    PrecinctCounts& operator=(const PrecinctCounts&) = delete;
};

// The tile-parts the current tile is written in (at least one): one per group of
// packets the tile-partition depth asks for (LRCP and RLCP), groups without packets
// not counted. OV_J2K_ERR_INVALID_ARGUMENT beyond the 255 a tile can signal.
uint32_t tile_part_count(CodecContext* ctx, const CodingParams* cp, const PrecinctCounts& counts);

// Writes the current tile `tile` with all its layers (and, when asked, the main header
// first), then releases the packets. `packets` as encode_packet_headers gives them.
void make_codestream(CodecContext* ctx, CodingParams* cp, PacketSet* packets, uint32_t layers,
                     CodestreamSink* sink, uint32_t tile, bool write_main_header, uint32_t depth);

// Writes layer `layer` of the current tile (layer-first order with tile-parts); the
// counters run across the tile's layers. With `last_part` the end of the codestream
// follows the layer's last tile-part (`whole`: the length markers are filled in).
void make_codestream_LRCP(CodecContext* ctx, CodingParams* cp, PacketSet* packets, uint32_t layers,
                          CodestreamSink* sink, uint32_t tile, bool write_main_header, bool last_part, bool whole,
                          uint32_t depth, uint32_t layer, uint16_t* sop_counter, uint32_t* part_counter);

// EOC, and with `whole` the final TLM entries written over the reserved ones (the
// main header must still be in the stream).
void write_last_marker(CodecContext* ctx, CodingParams* cp, ByteStream* stream, bool whole);

// The TLM segments with the final entries, as they stand in the main header.
void write_final_tlm(ByteStream* stream, const CodingParams* cp);
