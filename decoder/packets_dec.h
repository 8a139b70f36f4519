// Packet decoding state of a tile, packet bodies, progression orders and packet reading.
#pragma once

#include <cstdint>

#include "bytestream.h"
#include "packetheaderdecoder.h"

struct CodingParams;
struct PocEntry;

// ---- Packet state (one per tile) ----

// New state for the current tile after setup_decoder; `nprec` are the precinct
// counts [component][resolution] of set_num_precincts. With `kept` the partition holds records
// for those code-blocks only (kept alive by the caller while the state lives); the others are
// read past. The state of a precinct is made at its first header.
PacketHeaderDecoderState* packet_header_decoder_init(CodecContext* ctx, CodingParams* params, uint16_t* layers,
                                                     int32_t** nprec, const KeptCodeBlocks* kept = nullptr);
// Never raises, so it can run while an error leaves the tile.
void packet_header_decoder_destroy(CodecContext* ctx, CodingParams* params, PacketHeaderDecoderState* state,
                                   uint32_t max_levels);

// Selects (creating when needed) the trees and pass counts of the next packet's precinct.
void LayerInfoController(CodecContext* ctx, PacketHeaderDecoderState* state, uint32_t order, uint32_t l, uint32_t c,
                         uint32_t component_count, uint32_t r, uint32_t max_levels, uint32_t p, int lowest,
                         int first_component);
void LayerInfoControllerPOC(CodecContext* ctx, PacketHeaderDecoderState* state, uint32_t order, uint32_t l,
                            uint32_t c, uint32_t component_count, uint32_t r, uint32_t max_levels, uint32_t p,
                            int lowest);

// Attaches the body of the packet whose header was just decoded to its
// code-blocks (or, with `skip`, only moves past it); `*position` is an offset
// from `base`, `end` the end of the data.
void packet_header_decoder_decode_data(CodecContext* ctx, PacketHeaderDecoderState* state, CodingParams* params,
                                       const unsigned char* base, uint64_t end, uint64_t* position, uint16_t* layers,
                                       uint32_t l, int lowest, uint32_t r, uint32_t c, uint32_t p, Subband* band_ll,
                                       Subband* band_hl, Subband* band_lh, Subband* band_hh, int skip);
// One band of the above; returns true when the data ran out (tolerant mode).
bool disperse_subband_data(CodecContext* ctx, PacketHeaderDecoderState* state, CodingParams* params,
                           const unsigned char* base, uint64_t end, uint64_t* position, uint32_t l, uint32_t c,
                           PrecinctCodingState* ps, int slot, bool truncated);

// ---- Packed headers and packet lengths ----

// Gathers the PPM and PPT segments read so far (offsets into `data`, the
// codestream) into one record per scope, so a header may cross segments and
// each tile-part finds its own run. Called whenever a header is complete.
void gather_packed_headers(CodecContext* ctx, CodingParams* params, const unsigned char* data);
// True when the current tile-part takes its packet headers from PPM or PPT.
bool packed_headers_present(const CodingParams* params);
// Bytes of every PPM and PPT segment read so far.
uint64_t packed_header_bytes(const CodingParams* params);
// True while packed header bytes of the current tile-part are left.
bool packed_headers_pending(CodecContext* ctx, CodingParams* params);
// Next packet length from the tile's PLT segments; -1 when none is left.
int64_t next_plt_length(CodecContext* ctx, CodingParams* params);

// ---- Packet reading ----

// Values of the tile the packet reader works with, prepared by the driver.
struct TileReadValues {
    uint32_t max_levels, min_levels;
    int32_t** nprec;            // [component][resolution]
    uint32_t precinct_maximum;
    uint32_t layers_to_decode;
    int64_t resolution_bound;   // resolutions r <= this are wanted
    int64_t components_wanted;  // components c < this are wanted
    uint16_t sop_counter;
};

// Reads (or with `skip` passes over) one packet; 1 when the tile has no more
// data, else 0. `packet_start` receives where the packet began.
int read_packet(CodecContext* ctx, ByteStream* stream, CodingParams* params, PacketHeaderDecoderState* state,
                uint32_t c, uint32_t r, uint32_t l, uint16_t* layers, uint32_t p, TileReadValues* tile, int skip,
                uint64_t* packet_start);

// Prepares the tile values from the decoding controls (merging the progression
// level into the order's outermost reduction) before the packets are read.
void prepare_tile_read_values(CodecContext* ctx, CodingParams* params, TileReadValues* tile, int32_t** nprec);

// Walks the tile's packets in progression order (POC volumes included) and reads them.
void read_tile_packets(CodecContext* ctx, ByteStream* stream, CodingParams* params, PacketHeaderDecoderState* state,
                       TileReadValues* tile, uint16_t* layers);
