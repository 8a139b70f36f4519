#include "packetheaderencoder.h"

#include <algorithm>

#include "my_utils.h"

namespace {

void write_bits(CodecContext* ctx, BufferWriter* w, uint64_t value, uint32_t bits) {
    for (uint32_t b = bits; b-- > 0;) writeBit(ctx, w, int((value >> b) & 1));
}

}  // namespace

void write_pass_count(CodecContext* ctx, BufferWriter* w, uint32_t n) {
    if (n == 1) write_bits(ctx, w, 0, 1);
    else if (n == 2) write_bits(ctx, w, 0x2, 2);
    else if (n >= 3 && n <= 5) write_bits(ctx, w, 0xC | (n - 3), 4);
    else if (n >= 6 && n <= 36) write_bits(ctx, w, (0xFu << 5) | (n - 6), 9);
    else if (n >= 37 && n <= 164) write_bits(ctx, w, (0x1FFu << 7) | (n - 37), 16);
}

void initializePacketHeaderEncoder(CodecContext*, PacketHeaderEncoderContext* hc, uint32_t layer, int empty,
                                   int ll_only, const EncoderBandView* views, BufferWriter* writer) {
    hc->layer = layer;
    hc->empty = uint8_t(empty != 0);
    hc->ll_only = uint8_t(ll_only != 0);
    hc->writer = writer;
    for (int b = 0; b < kBandSlots; ++b) {
        hc->bands[b] = views[b];
        if (hc->bands[b].inclusion) hc->bands[b].inclusion->writer = writer;
        if (hc->bands[b].zero_bitplanes) hc->bands[b].zero_bitplanes->writer = writer;
    }
}

void encodePacketHeaderSingleCodeBlock(CodecContext* ctx, PacketHeaderEncoderContext* hc, uint32_t index, int band,
                                       uint32_t across, uint32_t, TagTreeEncoder* inclusion,
                                       TagTreeEncoder* zero_bitplanes) {
    const EncoderBandView& v = hc->bands[band];
    BufferWriter* w = hc->writer;
    const uint32_t L = hc->layer;
    const int32_t row = int32_t(index / across), col = int32_t(index % across);
    if (!v.included[index]) {
        if (v.first_inclusion[index] >= L) encodeEnoughIncrementally(ctx, inclusion, L, row, col);
        else writeBit(ctx, w, 0);
        return;
    }
    if (v.first_inclusion[index] < L) {
        writeBit(ctx, w, 1);
    } else {
        encodeEnoughIncrementally(ctx, inclusion, OV_J2K_TAGTREE_INFINITY, row, col);
        encodeEnoughIncrementally(ctx, zero_bitplanes, OV_J2K_TAGTREE_INFINITY, row, col);
    }
    const PacketSegment* seg = v.segments + v.segment_first[index];
    const uint32_t nseg = v.segment_count[index];
    uint32_t passes = 0;
    int32_t grow = 0;
    for (uint32_t s = 0; s < nseg; ++s) {
        passes += seg[s].passes;
        grow = std::max(grow, log2ceil(seg[s].length) - (log2floor(seg[s].passes) + int32_t(v.lblock[index])));
    }
    write_pass_count(ctx, w, passes);
    v.lblock[index] = uint8_t(v.lblock[index] + grow);
    for (int32_t i = 0; i < grow; ++i) writeBit(ctx, w, 1);
    writeBit(ctx, w, 0);
    for (uint32_t s = 0; s < nseg; ++s)
        write_bits(ctx, w, seg[s].length, uint32_t(log2floor(seg[s].passes)) + v.lblock[index]);
}

void encodePacketHeader(CodecContext* ctx, PacketHeaderEncoderContext* hc) {
    BufferWriter* w = hc->writer;
    if (hc->empty) {
        writeNoBitStuffedBit(ctx, w, 0);
    } else {
        writeNoBitStuffedBit(ctx, w, 1);
        const int first = hc->ll_only ? 0 : 1, last = hc->ll_only ? 0 : 3;
        for (int b = first; b <= last; ++b) {
            const EncoderBandView& v = hc->bands[b];
            const uint32_t count = v.across * v.down;
            for (uint32_t i = 0; i < count; ++i)
                encodePacketHeaderSingleCodeBlock(ctx, hc, i, b, v.across, v.down, v.inclusion, v.zero_bitplanes);
        }
    }
    writeBitStuffedPaddedByte(ctx, w, w->last);
}
