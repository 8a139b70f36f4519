// Packet-header encoding: inclusion, zero bit-planes, pass counts, Lblock and
// codeword segment lengths of every code-block of one precinct for one layer.
#pragma once

#include <cstdint>

#include "bufferwriter.h"
#include "packetheaderdecoder.h"
#include "tagtreeencoder.h"

// One band of the precinct as the header sees it; code-block i sits at row
// i / across, column i % across.
struct EncoderBandView {
    uint32_t across, down;
    const uint8_t* included;            // [code-block]: contributes to the layer
    const uint32_t* first_inclusion;    // [code-block]: layer of first inclusion
    uint8_t* lblock;                    // [code-block]: kept from layer to layer, 3 at the start
    const uint32_t* segment_first;      // [code-block]: its first segment in `segments`
    const uint32_t* segment_count;      // [code-block]
    const PacketSegment* segments;
    TagTreeEncoder* inclusion;
    TagTreeEncoder* zero_bitplanes;
};

struct PacketHeaderEncoderContext {
    uint32_t layer;
    uint8_t empty;    // no code-block contributes
    uint8_t ll_only;  // resolution 0: the LL band alone
    EncoderBandView bands[kBandSlots];
    BufferWriter* writer;
};

// Fills the context; the trees of the views write into `writer`.
void initializePacketHeaderEncoder(CodecContext* ctx, PacketHeaderEncoderContext* hc, uint32_t layer, int empty,
                                   int ll_only, const EncoderBandView* views, BufferWriter* writer);
// Writes one packet header, closed on a byte boundary.
void encodePacketHeader(CodecContext* ctx, PacketHeaderEncoderContext* hc);
void encodePacketHeaderSingleCodeBlock(CodecContext* ctx, PacketHeaderEncoderContext* hc, uint32_t index, int band,
                                       uint32_t across, uint32_t down, TagTreeEncoder* inclusion,
                                       TagTreeEncoder* zero_bitplanes);
// The pass-count codeword of 1 to 164 passes; any other count writes nothing.
void write_pass_count(CodecContext* ctx, BufferWriter* w, uint32_t passes);
