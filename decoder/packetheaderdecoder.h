// Packet-header decoding (inclusion, zero bit-planes, pass counts, Lblock and
// segment lengths) and the per-tile state the headers refer to.
#pragma once

#include <cstdint>

#include "bufferreader.h"
#include "codeblock.h"
#include "tagtreedecoder.h"
#include "xform.h"

struct CodingParams;

// Band slots of a precinct: 0 = LL (resolution 0); 1 = HL, 2 = LH, 3 = HH above.
constexpr int kBandSlots = 4;

// Segment modes of a component.
enum SegmentMode : uint8_t {
    SEGMENT_MODE_TERMALL = 1,  // one segment per pass
    SEGMENT_MODE_NORMAL = 2,   // one segment per packet
    SEGMENT_MODE_BYPASS = 3,   // selective arithmetic-coding bypass
};

// One codeword segment announced by a packet header.
struct PacketSegment {
    uint32_t length;
    uint32_t passes;
};

// What reading one precinct's packet headers takes: its code-blocks in each band slot, their tag
// trees, and their inclusion, zero bit-plane, pass-count and Lblock state. Made at the
// precinct's first header and released once its last layer is read, so a decode holds it only
// for the precincts whose headers it reads, and only while it reads them.
struct PrecinctReadState {
    uint32_t slot_start[kBandSlots];   // code-block offset of each band slot within the precinct
    uint32_t across[kBandSlots];
    uint32_t down[kBandSlots];
    uint32_t spare_passes[kBandSlots];  // passes a code-block without a record may take
    uint32_t cb_count;                  // code-blocks over all band slots
    TagTreeDecoder trees[2 * kBandSlots];  // per slot: inclusion, zero bit-planes
    CodeBlock** codeblocks;     // null where the decode keeps no record: read past, not kept
    uint32_t* first_inclusion;  // starts at the layer count
    uint32_t* zero_bitplanes;
    uint32_t* passes_total;     // running pass counts
    uint8_t* lblock;            // starts at 3
};

// Coding state of one precinct (component, resolution, precinct) for the whole tile.
struct PrecinctCodingState {
    PrecinctReadState* header;  // from the first header read to the last layer
    uint32_t next_layer;        // layers below this were visited (the POC done flags)
    uint8_t header_state_lost;  // a packet of it was passed over without its header
};

struct KeptCodeBlocks;

struct PacketHeaderDecoderState {
    uint32_t component_count;
    uint32_t resolution_count;     // largest levels of the tile + 1
    uint16_t layer_count;
    uint32_t precinct_maximum;     // largest precinct count of a resolution
    uint64_t precinct_total;
    uint64_t* precinct_base;       // [c * resolution_count + r]: first precinct index
    uint32_t* precinct_counts;     // [c * resolution_count + r]
    PrecinctCodingState* precincts;
    Subband** bands;               // [(c * resolution_count + r) * 4 + slot], null when absent
    uint8_t* segment_modes;        // per component
    const TileComponent* components;  // the tile's, while its packets are read
    // With a partition of some code-blocks only: the layouts and kept ranges, and per band slot
    // above its subband's index there (UINT32_MAX: none).
    const KeptCodeBlocks* kept;
    uint32_t* kept_index;

    // Per packet, over the code-blocks of the current precinct.
    uint32_t packet_capacity;      // code-blocks the arrays below hold
    uint32_t* passes_added;        // kNotIncluded when the code-block adds nothing
    uint32_t* segment_first;
    uint32_t* segment_count;
    PacketSegment* segments;
    uint64_t segment_capacity;
    uint64_t segment_used;

    BufferReader reader;           // shared by a header and its tag trees
    uint8_t empty;                 // the last header was an empty packet
    uint8_t damaged;               // the last header broke a bound (tolerant mode)
};

constexpr uint32_t kNotIncluded = 0xFFFFFFFFu;

// The values a header decode needs for one precinct.
struct PacketHeaderDecoderContext {
    PacketHeaderDecoderState* state;
    CodingParams* params;
    PrecinctCodingState* precinct;
    TileComponent* component;
    uint32_t layer;
    uint8_t segment_mode;
    uint8_t lowest;
};

inline PrecinctCodingState* precinct_state(PacketHeaderDecoderState* s, uint32_t c, uint32_t r, uint32_t p) {
    uint64_t k = static_cast<uint64_t>(c) * s->resolution_count + r;
    if (p >= s->precinct_counts[k]) return nullptr;
    return &s->precincts[s->precinct_base[k] + p];
}

// Segment mode of a component: termination on each pass, else bypass, else normal.
uint8_t component_segment_mode(const TileComponent* tc);

// Splits `n` new passes after `old` received ones into codeword segments of the
// bypass mode; returns the segment count (at most n) with their pass counts in `out`.
uint32_t bypass_segments(uint32_t old, uint32_t n, uint32_t* out);

// Makes the header state of precinct p of resolution r of component c (at its first packet).
void SetLayerInfo(CodecContext* ctx, PacketHeaderDecoderState* state, uint32_t c, uint32_t r, uint32_t p);
// Frees the header state of a precinct.
void DeleteNominalLayerInfo(CodecContext* ctx, PrecinctCodingState* ps);

// Decodes one packet header at base + *position, bounded by base + end; on
// return *position is the first byte after the header (and its EPH).
void packet_header_decoder_decode_header(CodecContext* ctx, PacketHeaderDecoderState* state, CodingParams* params,
                                         const unsigned char* base, uint64_t end, uint64_t* position,
                                         uint16_t* layers, uint32_t l, int lowest, uint32_t r, uint32_t c,
                                         uint32_t p, int eph);

void decodePacketHeader(CodecContext* ctx, PacketHeaderDecoderContext* hc);
void decodePacketHeaderSingleCodeBlock(CodecContext* ctx, PacketHeaderDecoderContext* hc, uint32_t index,
                                       int band_slot, uint32_t across, uint32_t down, TagTreeDecoder* inclusion,
                                       TagTreeDecoder* zero_bitplanes);
