// Marker segment writers of the encoder, and the choice of the smallest set of
// COD/COC and QCD/QCC segments for the main header and for each tile.
#pragma once

#include <cstdint>
#include <span>

#include "packets_enc.h"    // PacketRecord
#include "params.h"
#include "read_headers2.h"  // CodingStyleRecord, QuantRecord, marker codes

// TLM entries are the tile-parts' lengths in the low 32 bits with their tile's index
// above. Without the tile indices (every tile one tile-part, in index order) an entry
// is 4 bytes, else 6, and a segment holds at most 16382 or 10921 of them.
inline uint64_t tlm_entry(uint32_t tile, uint64_t length) { return (uint64_t(tile) << 32) | (length & 0xFFFFFFFFu); }
bool tlm_with_tiles(std::span<const uint64_t> entries);
uint64_t tlm_segments_bytes(std::span<const uint64_t> entries);

// Writes with the stream's write position where noted (capacity - free bytes).
void write_SOC_marker(ByteStream* s);
void write_SOD_marker(ByteStream* s);
void write_EOC_marker(ByteStream* s);
void write_SIZ_marker(CodecContext* ctx, ByteStream* s, const CodingParams* cp);
void write_COD_marker(ByteStream* s, const CodingStyleRecord* frame);
void write_COC_marker(ByteStream* s, const CodingStyleRecord* frame, uint32_t component_count);
void write_QCD_marker(ByteStream* s, const QuantRecord* frame);
void write_QCC_marker(ByteStream* s, const QuantRecord* frame, uint32_t component_count);
void write_RGN_marker(ByteStream* s, uint8_t shift, uint32_t component_count, uint32_t component);
// CRG of every component (written only when one of them has an offset).
void write_CRG_marker(ByteStream* s, const CodingParams* cp);
// A comment too long for one segment raises OV_J2K_ERR_INVALID_ARGUMENT.
void write_COM_marker(CodecContext* ctx, ByteStream* s, const CommentRecord& comment);
void write_SOT_marker(ByteStream* s, uint32_t tile, uint32_t psot, uint32_t tpsot, uint32_t tnsot, uint64_t* position);
// The TLM segments of all entries, Ztlm 0, 1, ...; `position` gets where the first begins.
void write_TLM_marker(ByteStream* s, std::span<const uint64_t> entries, uint64_t* position);
// The PLT segments of a tile-part header holding the given packet lengths, Zplt 0, 1, ...
// More than 256 segments raise OV_J2K_ERR_INVALID_ARGUMENT.
void write_PLT_marker(CodecContext* ctx, ByteStream* s, std::span<const uint64_t> lengths);
// Bytes those PLT segments take.
uint64_t plt_segments_bytes(std::span<const uint64_t> lengths);
// SOP (with the counter, then raised), header, EPH, bodies; the header and the body
// arrays are released.
void write_packet(CodecContext* ctx, ByteStream* s, PacketRecord* packet, uint8_t sop, uint16_t* sop_counter,
                  uint8_t eph);
// A packet's length in the codestream (SOP and EPH included).
uint64_t packet_length(const PacketRecord* packet, uint8_t sop, uint8_t eph);

// SOC, SIZ, COD, COC.., QCD, QCC.., CRG, TLM (the entries as they stand, with their tile
// indices: the lengths are filled in at the end; its position in `tlm_position`), then
// CBD and MCC under the wavelet multi-component transform. The main coding-style and
// quantisation frames must be pushed.
void write_main_header(CodecContext* ctx, ByteStream* s, CodingParams* cp, std::span<const uint64_t> tlm,
                       uint64_t* tlm_position);

// Pushes the frames the main header (tile -1) or tile `tile` needs; nothing for a tile
// that the main-header frames already describe. OV_J2K_ERR_INTERNAL when no main frame
// can be found for a tile.
void push_minimal_COx_set(CodecContext* ctx, CodingParams* cp, int32_t tile);
void push_minimal_QCx_set(CodecContext* ctx, CodingParams* cp, int32_t tile);

// The frames of one scope (tile key), in the order they are written: COD first, then
// the COCs by component. Null entries where a scope has none.
const CodingStyleRecord* scope_cod(const CodingParams* cp, int32_t tile);
const CodingStyleRecord* scope_coc(const CodingParams* cp, int32_t tile, uint32_t component);
const QuantRecord* scope_qcd(const CodingParams* cp, int32_t tile);
const QuantRecord* scope_qcc(const CodingParams* cp, int32_t tile, uint32_t component);
// Writes the COD, COC, QCD and QCC segments of one scope.
void write_scope_segments(ByteStream* s, const CodingParams* cp, int32_t tile);
// Bytes those segments take.
uint64_t scope_segments_bytes(const CodingParams* cp, int32_t tile);
// Releases the coding-style and quantisation frames of tile `tile`.
void drop_scope_frames(CodecContext* ctx, CodingParams* cp, int32_t tile);
// Releases every coding-style and quantisation frame and empties both stacks.
void drop_marker_frames(CodecContext* ctx, CodingParams* cp);
