// Packet assembly: the contributions of every code-block gathered precinct by
// precinct into packet headers and body lists, for all layers of a tile or one
// layer at a time; and the precinct sizes of the tile's components.
#pragma once

#include <cstdint>

#include "packetheaderencoder.h"

struct CodingParams;
struct PrecinctSizeRecord;

// One packet: its header and the code-block bodies that follow it. Bodies are
// not owned (code-block data, or the input's contributions when rewriting).
struct PacketRecord {
    uint8_t* header;
    uint32_t header_length;
    uint8_t** bodies;
    uint32_t* body_lengths;
    int32_t body_count;
};

// The packets of a tile, [component][resolution][precinct][layer]: resolution
// 0 is the LL band, resolution r the bands of level levels - r + 1.
struct PacketSet {
    uint32_t component_count;
    uint32_t resolution_maximum;  // largest levels + 1
    uint32_t layer_count;         // layers held (1 for the one-layer assembly)
    uint32_t* resolutions;        // per component: levels + 1
    uint32_t* precinct_counts;    // [c * resolution_maximum + r]
    uint64_t* first_record;       // [c * resolution_maximum + r]
    PacketRecord* records;
    uint64_t record_count;
};

inline PacketRecord* packet_at(PacketSet* s, uint32_t c, uint32_t r, uint32_t p, uint32_t l) {
    const uint64_t k = uint64_t(c) * s->resolution_maximum + r;
    return &s->records[s->first_record[k] + (uint64_t(p) * s->layer_count + l)];
}

// Releases what a packet still holds (its header and body arrays).
void release_packet_record(CodecContext* ctx, PacketRecord* rec);
// Releases every packet of the set and the set.
void release_packets(CodecContext* ctx, PacketSet** set);

// Band working arrays of one precinct for one call of the all-layers assembly.
struct PrecinctBandWork {
    uint32_t capacity;          // code-blocks the arrays hold
    uint32_t layers;
    uint8_t* included;          // [code-block * layers + layer]
    uint8_t* included_layer;    // [code-block], the layer being written
    uint32_t* first_inclusion;  // [code-block]
    uint32_t* zero_bitplanes;   // [code-block]
    uint8_t* lblock;            // [code-block]
    uint32_t* segment_first;    // [layer * capacity + code-block]
    uint32_t* segment_count;    // [layer * capacity + code-block]
};

// A growing list of codeword segments.
struct SegmentPool {
    PacketSegment* data;
    uint64_t used, capacity;
};

// All layers of the current tile.
PacketSet* encode_packet_headers(CodecContext* ctx, CodingParams* cp, uint32_t max_segments);
// Bytes the packets of layers 0 to layers - 1 of the current tile spend
// besides their bodies: headers, and SOP and EPH markers when the tile has them.
uint64_t packet_overhead_bytes(CodecContext* ctx, CodingParams* cp, uint32_t layers);
// Gathers band `band` (band slot) of precinct p over every layer into `work`,
// adding the bodies to the precinct's records (one per layer); returns the
// number of contributing code-blocks per layer (tracked array).
uint32_t* collect_subband_data(CodecContext* ctx, CodingParams* cp, Subband* subband, int band, uint32_t precinct,
                               uint32_t layers, PrecinctBandWork* work, SegmentPool* pool, PacketRecord* records);

// Header state of one band of one precinct, kept across the layers of a tile.
struct PrecinctBandState {
    uint32_t across, down;
    uint32_t* first_inclusion;  // 0x01010101 until included
    uint32_t* zero_bitplanes;
    uint8_t* lblock;
    TagTreeEncoder* inclusion;
    TagTreeEncoder* zero_bitplane_tree;
};

struct PrecinctHeaderState {
    PrecinctBandState bands[kBandSlots];
    uint32_t included_count[kBandSlots];  // contributing code-blocks in the current layer
};

struct PacketHeaderEncoderState {
    uint32_t codeblock_maximum;   // largest code-block count of a precinct band
    uint32_t precinct_maximum;
    uint32_t segment_maximum;     // at least 1
    uint32_t resolution_maximum;
    uint32_t component_count;
    uint32_t* precinct_counts;    // [c * resolution_maximum + r]
    uint64_t* first_precinct;     // [c * resolution_maximum + r]
    PrecinctHeaderState* precincts;
    uint64_t precinct_total;
    // The layer being written, per band slot over the code-blocks of one precinct.
    uint8_t* included;            // [slot * codeblock_maximum + code-block]
    uint32_t* segment_first;
    uint32_t* segment_count;
    SegmentPool pool;
};

PacketHeaderEncoderState* packet_header_encoder_init(CodecContext* ctx, CodingParams* cp, uint32_t max_segments);
// The packets of layer `layer` ([component][resolution][precinct], one layer
// each); layers are written in order from 0.
PacketSet* packet_header_encoder_encode_headers_for_layer(CodecContext* ctx, CodingParams* cp,
                                                          PacketHeaderEncoderState* state, uint32_t layer,
                                                          uint32_t max_segments);
// Gathers one band of one precinct for layer `layer`; returns the number of
// contributing code-blocks.
uint32_t collect_subband_data_new(CodecContext* ctx, CodingParams* cp, Subband* subband, int band, uint32_t precinct,
                                  uint32_t layers, PacketHeaderEncoderState* state, PrecinctBandState* bs,
                                  PacketRecord* record, uint32_t layer);
void packet_header_encoder_destroy(CodecContext* ctx, CodingParams* cp, PacketHeaderEncoderState* state);

// Precinct exponents of every component for tile `tile` from the precinct-size
// list; OV_J2K_ERR_PRECINCT_SIZE on the first invalid record.
void assign_precincts(CodecContext* ctx, int32_t tile, CodingParams* cp, const PrecinctSizeRecord* list);
// Releases the precinct exponent arrays the components own.
void delete_precinct_size_arrays(CodecContext* ctx, CodingParams* cp);
