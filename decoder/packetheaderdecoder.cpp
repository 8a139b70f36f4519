/*
 * Reads one JPEG 2000 packet header at a time into pass counts and segment lengths per code-block.
 * packet_header_decoder_decode_header resets the per-packet fields, has SetLayerInfo make the
 * precinct's state if it has none, then runs decodePacketHeader, which walks the band slots
 * code-block by code-block. Tag trees, first inclusion, pass totals and Lblock carry over between
 * layers, so a precinct's headers must be read once each and in layer order. The tag trees share
 * the state's single bit reader. A broken bound sets damaged and ends the walk.
 */
#include "packetheaderdecoder.h"

#include <cstring>

#include "my_utils.h"
#include "params.h"
#include "read_headers2.h"
#include "tile_setup.h"

namespace {

// Passes added, ISO/IEC 15444-1 Table B.4.
uint32_t read_pass_count(BufferReader* r) {
    // Each all-ones field is an escape to a wider one: 0 gives 1, 10 gives 2, two more bits give 3
    // to 5, five more give 6 to 36 and seven more give 37 to 164. For the bits 1111 00010, v is 3,
    // w is 2 and the result is 8.
    if (!readBit(r)) return 1;
    if (!readBit(r)) return 2;
    uint32_t v = static_cast<uint32_t>(readBit(r)) << 1;
    v |= static_cast<uint32_t>(readBit(r));
    if (v < 3) return 3 + v;
    uint32_t w = 0;
    for (int i = 0; i < 5; ++i) w = (w << 1) | static_cast<uint32_t>(readBit(r));
    if (w < 31) return 6 + w;
    uint32_t x = 0;
    for (int i = 0; i < 7; ++i) x = (x << 1) | static_cast<uint32_t>(readBit(r));
    return 37 + x;
}

void reserve_segments(CodecContext* ctx, PacketHeaderDecoderState* s, uint64_t more) {
    // Growing can move the array, so code-blocks name their segments by index (segment_first),
    // which survives the move. A pointer into segments must not be held across this call.
    uint64_t need = s->segment_used + more;
    if (need <= s->segment_capacity) return;
    uint64_t cap = s->segment_capacity ? s->segment_capacity : 256;
    while (cap < need) cap *= 2;
    size_t bytes = checked_mul(ctx, cap, sizeof(PacketSegment));
    auto* grown = static_cast<PacketSegment*>(SafeMallocInternal(ctx, bytes));
    if (s->segments) {
        std::memcpy(grown, s->segments, static_cast<size_t>(s->segment_used) * sizeof(PacketSegment));
        SafeFreeInternal(ctx, s->segments);
    }
    s->segments = grown;
    s->segment_capacity = cap;
}

// A header that breaks a bound: strict mode fails, tolerant mode drops the packet.
void header_damage(CodecContext* ctx, PacketHeaderDecoderContext* hc) {
    note_damage(ctx, hc->params, OV_J2K_ERR_SYNTAX);
    // When note_damage returns, this flag makes decodePacketHeader leave its loop and keeps the
    // packet's body from being read with half-known lengths.
    hc->state->damaged = 1;
}

}  // namespace

uint8_t component_segment_mode(const TileComponent* tc) {
    // The order of the tests matters when both flags are set: termination on each pass already
    // splits at every point where bypass would, so it wins.
    if (tc->termall) return SEGMENT_MODE_TERMALL;
    if (tc->bypass) return SEGMENT_MODE_BYPASS;
    return SEGMENT_MODE_NORMAL;
}

uint32_t bypass_segments(uint32_t old, uint32_t n, uint32_t* out) {
    uint32_t count = 0;
    // The first ten passes are a lone cleanup pass and three full bit-planes, all arithmetic
    // coded, so they need no split. From pass 10 on, each bit-plane gives a raw segment of two
    // passes and a cleanup segment of one.
    if (old + n <= 10) {
        out[count++] = n;
        return count;
    }
    uint32_t m;
    if (old < 10) {
        // The new passes cross the tenth: the first segment takes those up to it, and m starts on
        // a fresh bit-plane. With old = 8 and n = 7 this gives 2, then m = 5 gives 2, 1, 2.
        out[count++] = 10 - old;
        m = n - (10 - old);
    } else {
        // g counts the passes already received of the open bit-plane and k those it still lacks.
        // With old = 11 and n = 6, g is 1, k is 2 and m is 4, so the segments are 1, 1, 2, 1, 1.
        uint32_t g = (old - 10) % 3;
        uint32_t k = g ? 3 - g : 0;
        uint32_t cont;
        if (n <= k) {
            cont = n;
            m = 0;
        } else {
            cont = k;
            m = n - k;
        }
        // The rest of an open raw segment, then the cleanup pass of its bit-plane.
        if (cont == 1) {
            out[count++] = 1;
        } else if (cont == 2) {
            out[count++] = 1;
            out[count++] = 1;
        }
    }
    for (uint32_t q = m / 3; q > 0; --q) {
        out[count++] = 2;
        out[count++] = 1;
    }
    if (m % 3 == 1) out[count++] = 1;
    if (m % 3 == 2) out[count++] = 2;
    return count;
}

namespace {

// Code-block columns and rows of one band slot of a precinct, from a partition of kept
// code-blocks: the precinct's share of the subband's grid.
struct SlotSpan {
    ColumnSpan cols, rows;
    const CodeBlockRange* kept;
};

void grow_packet_arrays(CodecContext* ctx, PacketHeaderDecoderState* s, uint32_t count) {
    if (count <= s->packet_capacity) return;
    // Cleared for every packet, so nothing is carried over.
    tracked_release(ctx, s->passes_added);
    tracked_release(ctx, s->segment_first);
    tracked_release(ctx, s->segment_count);
    // The capacity stays 0 until all three arrays exist again, so an allocation that throws cannot
    // leave a capacity the arrays do not have.
    s->packet_capacity = 0;
    s->passes_added = tracked_new_array<uint32_t>(ctx, count, false);
    s->segment_first = tracked_new_array<uint32_t>(ctx, count, false);
    s->segment_count = tracked_new_array<uint32_t>(ctx, count, false);
    s->packet_capacity = count;
}

}  // namespace

void SetLayerInfo(CodecContext* ctx, PacketHeaderDecoderState* s, uint32_t c, uint32_t r, uint32_t q) {
    PrecinctCodingState* ps = precinct_state(s, c, r, q);
    // An existing state must be left alone, since it holds what earlier layers have decoded. This
    // also makes the call harmless when repeated for each packet.
    if (!ps || ps->header) return;
    const size_t k = static_cast<size_t>(c) * s->resolution_count + r;
    const int first = r == 0 ? 0 : 1, last = r == 0 ? 0 : 3;
    PrecinctReadState geo{};
    SlotSpan spans[kBandSlots]{};
    uint64_t count = 0;
    for (int slot = first; slot <= last; ++slot) {
        const Subband* b = s->bands[k * kBandSlots + slot];
        // Set before the checks that skip a slot, so an absent band still has a valid start, with
        // across and down left at 0.
        geo.slot_start[slot] = static_cast<uint32_t>(count);
        if (!b || q >= b->prec_count) continue;
        uint32_t across = 0, down = 0;
        if (s->kept) {
            const uint32_t i = s->kept_index[k * kBandSlots + slot];
            if (i == UINT32_MAX) continue;
            const SubbandLayout& g = s->kept->layouts[i];
            SlotSpan& sp = spans[slot];
            sp.cols = precinct_columns(g.x, g.px, q % g.px.count);
            sp.rows = precinct_columns(g.y, g.py, q / g.px.count);
            sp.kept = &s->kept->ranges[i];
            across = sp.cols.second - sp.cols.first;
            down = sp.rows.second - sp.rows.first;
            if (!across || !down) across = down = 0;
            geo.spare_passes[slot] = band_max_passes(s->components + c, b);
        } else {
            if (!b->precincts) continue;
            across = b->precincts[q].cb_across;
            down = b->precincts[q].cb_down;
        }
        geo.across[slot] = across;
        geo.down[slot] = down;
        count += static_cast<uint64_t>(across) * down;
    }
    // Past this check, the slot starts cast above and the later 32-bit products of across and down
    // cannot have wrapped.
    if (count > UINT32_MAX / 4) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    const uint32_t n = static_cast<uint32_t>(count);
    grow_packet_arrays(ctx, s, n);

    // One block: the record, the nodes of its eight trees, then the per-code-block arrays.
    uint64_t nodes[2 * kBandSlots];
    size_t bytes = sizeof(PrecinctReadState);
    for (int slot = 0; slot < kBandSlots; ++slot) {
        nodes[2 * slot] = nodes[2 * slot + 1] =
            tag_tree_node_count(static_cast<int32_t>(geo.down[slot]), static_cast<int32_t>(geo.across[slot]), nullptr);
        bytes = checked_add(ctx, bytes, checked_mul(ctx, 2, tag_tree_storage_bytes(nodes[2 * slot])));
    }
    // The pointers come first, then the 32-bit arrays, then the bytes, so no padding is needed
    // between them. With 8-byte pointers a code-block takes 8 + 12 + 1 = 21 bytes. Changing the
    // order or an element type means changing this sum and the pointer set-up below together.
    constexpr size_t kPerCodeBlock = sizeof(CodeBlock*) + 3 * sizeof(uint32_t) + sizeof(uint8_t);
    bytes = checked_add(ctx, bytes, checked_mul(ctx, n, kPerCodeBlock));
    auto* block = static_cast<unsigned char*>(SafeCallocInternal(ctx, bytes));
    auto* h = reinterpret_cast<PrecinctReadState*>(block);
    *h = geo;
    h->cb_count = n;
    unsigned char* at = block + sizeof(PrecinctReadState);
    for (int t = 0; t < 2 * kBandSlots; ++t) {
        const int slot = t / 2;
        // Each tree keeps the address of the state's reader, so the state must not move while a
        // precinct state exists.
        initializeTagTreeDecoder(ctx, &h->trees[t], nullptr, static_cast<int32_t>(geo.down[slot]),
                                 static_cast<int32_t>(geo.across[slot]), &s->reader, nodes[t] ? at : nullptr);
        at += tag_tree_storage_bytes(nodes[t]);
    }
    h->codeblocks = reinterpret_cast<CodeBlock**>(at);
    h->first_inclusion = reinterpret_cast<uint32_t*>(h->codeblocks + n);
    h->zero_bitplanes = h->first_inclusion + n;
    h->passes_total = h->zero_bitplanes + n;
    h->lblock = reinterpret_cast<uint8_t*>(h->passes_total + n);
    // The layer count stands for "not included yet", as it is at least as large as any layer being
    // read. The cleared block already gives zero pass totals.
    for (uint32_t i = 0; i < n; ++i) h->first_inclusion[i] = s->layer_count;
    std::memset(h->lblock, 3, n);
    for (int slot = first; slot <= last; ++slot) {
        CodeBlock** out = h->codeblocks + h->slot_start[slot];
        const uint32_t m = h->across[slot] * h->down[slot];
        if (!m) continue;
        const Subband* b = s->bands[k * kBandSlots + slot];
        if (!s->kept) {
            const SubbandPrecinct& sp = b->precincts[q];
            for (uint32_t i = 0; i < m; ++i)
                out[i] = (static_cast<int32_t>(i) < sp.cb_count && sp.codeblocks) ? sp.codeblocks[i] : nullptr;
            continue;
        }
        // A code-block of the kept range has its record there; the others have none.
        const SlotSpan& sp = spans[slot];
        const CodeBlockRange& kr = *sp.kept;
        for (uint32_t i = 0; i < h->down[slot]; ++i) {
            const uint32_t row = sp.rows.first + i;
            for (uint32_t j = 0; j < h->across[slot]; ++j) {
                const uint32_t col = sp.cols.first + j;
                const bool kept = b->codeblocks && row >= kr.row0 && row < kr.row1 && col >= kr.col0 && col < kr.col1;
                // The precinct's grid is wider than the records, which cover just the kept range.
                // With row0 = 4, col0 = 6 and cb_across = 5, the code-block at row 5, column 8 is
                // record 1 * 5 + 2 = 7.
                out[size_t(i) * h->across[slot] + j] =
                    kept ? &b->codeblocks[size_t(row - kr.row0) * b->cb_across + (col - kr.col0)] : nullptr;
            }
        }
    }
    ps->header = h;
}

void DeleteNominalLayerInfo(CodecContext* ctx, PrecinctCodingState* ps) {
    // One call frees the trees and arrays too, as they lie in the same block. The code-blocks it
    // points to belong to the subbands and stay.
    if (ps->header) SafeFreeInternal(ctx, ps->header);
    ps->header = nullptr;
}

void decodePacketHeaderSingleCodeBlock(CodecContext* ctx, PacketHeaderDecoderContext* hc, uint32_t index,
                                       int band_slot, uint32_t across, uint32_t, TagTreeDecoder* inclusion,
                                       TagTreeDecoder* zero_bitplanes) {
    PacketHeaderDecoderState* s = hc->state;
    PrecinctReadState* h = hc->precinct->header;
    BufferReader* r = &s->reader;
    const uint32_t local = h->slot_start[band_slot] + index;
    const uint32_t l = hc->layer;
    const int32_t row = static_cast<int32_t>(index / across);
    const int32_t col = static_cast<int32_t>(index % across);

    // A code-block not yet included is coded through the inclusion tree with the layer as
    // threshold; after its first inclusion one plain bit tells whether it takes part. The zero
    // bit-planes are read in full right at the first inclusion and not again.
    if (h->first_inclusion[local] >= l) {
        int64_t v = decodePartialIncrementally(ctx, inclusion, l, 0, 0, 0, row, col, inclusion->level_count - 1);
        if (v < 0 || v > static_cast<int64_t>(l)) return;
        h->first_inclusion[local] = static_cast<uint32_t>(v);
        int64_t z = decodePartialIncrementally(ctx, zero_bitplanes, OV_J2K_TAGTREE_INFINITY, 0, 0, 0, row, col,
                                               zero_bitplanes->level_count - 1);
        if (z >= 0) h->zero_bitplanes[local] = static_cast<uint32_t>(z);
    } else if (!readBit(r)) {
        return;
    }

    const uint32_t n = read_pass_count(r);
    const uint32_t old = h->passes_total[local];
    const CodeBlock* cb = h->codeblocks[local];
    // More passes than the code-block can hold would overrun its pass records. A code-block
    // without a record takes what any of its band could.
    const uint32_t most = cb ? codeblock_max_passes(cb, hc->component) : h->spare_passes[band_slot];
    // The check comes before the total is stored or a length read, and adds in 64 bits so that a
    // large count cannot wrap below the limit.
    if (static_cast<uint64_t>(old) + n > most) {
        header_damage(ctx, hc);
        return;
    }
    h->passes_total[local] = old + n;

    uint32_t seg_passes[200];  // at most n (<= 164) segments
    uint32_t nseg = 0;
    switch (hc->segment_mode) {
        case SEGMENT_MODE_TERMALL:
            for (uint32_t k = 0; k < n; ++k) seg_passes[nseg++] = 1;
            break;
        case SEGMENT_MODE_NORMAL:
            seg_passes[nseg++] = n;
            break;
        case SEGMENT_MODE_BYPASS:
            nseg = bypass_segments(old, n, seg_passes);
            break;
        default:
            ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    }

    while (readBit(r)) {
        // Each 1 bit raises Lblock by one, and the raised value stays for the precinct's later
        // layers.
        if (++h->lblock[local] > 32) {
            header_damage(ctx, hc);
            return;
        }
    }
    reserve_segments(ctx, s, nseg);
    s->passes_added[local] = n;
    s->segment_first[local] = static_cast<uint32_t>(s->segment_used);
    s->segment_count[local] = nseg;
    for (uint32_t k = 0; k < nseg; ++k) {
        // A length field widens with the passes it covers: Lblock 3 and a segment of 6 passes give
        // 3 + 2 = 5 bits, enough for lengths up to 31.
        uint32_t bits = h->lblock[local] + static_cast<uint32_t>(log2floor(seg_passes[k]));
        if (bits > 32) {  // a length that cannot be held in 32 bits
            // The count was stored before the lengths were known, so it is taken back here.
            s->passes_added[local] = kNotIncluded;
            header_damage(ctx, hc);
            return;
        }
        uint64_t length = 0;
        for (uint32_t b = 0; b < bits; ++b) length = (length << 1) | static_cast<uint32_t>(readBit(r));
        PacketSegment& seg = s->segments[s->segment_used++];
        seg.length = static_cast<uint32_t>(length);
        seg.passes = seg_passes[k];
    }
}

void decodePacketHeader(CodecContext* ctx, PacketHeaderDecoderContext* hc) {
    PacketHeaderDecoderState* s = hc->state;
    BufferReader* r = &s->reader;
    if (!readNoBitStuffedBit(r)) {
        s->empty = 1;
        return;
    }
    PrecinctReadState* h = hc->precinct->header;
    int first = hc->lowest ? 0 : 1;
    int last = hc->lowest ? 0 : 3;
    for (int slot = first; slot <= last; ++slot) {
        uint32_t across = h->across[slot], down = h->down[slot];
        uint32_t count = across * down;
        TagTreeDecoder* inclusion = &h->trees[2 * slot];
        TagTreeDecoder* zbp = &h->trees[2 * slot + 1];
        for (uint32_t i = 0; i < count; ++i) {
            decodePacketHeaderSingleCodeBlock(ctx, hc, i, slot, across, down, inclusion, zbp);
            // After a bad code-block the reader no longer stands at a known field, so the rest of
            // the header cannot be read.
            if (s->damaged) return;
        }
    }
    readPaddedByte(r);
}

void packet_header_decoder_decode_header(CodecContext* ctx, PacketHeaderDecoderState* state, CodingParams* params,
                                         const unsigned char* base, uint64_t end, uint64_t* position, uint16_t*,
                                         uint32_t l, int lowest, uint32_t r, uint32_t c, uint32_t p, int eph) {
    PrecinctCodingState* ps = precinct_state(state, c, r, p);
    state->empty = 0;
    state->damaged = 0;
    state->segment_used = 0;
    if (!ps) {
        state->damaged = 1;
        return;
    }
    SetLayerInfo(ctx, state, c, r, p);
    // Code-blocks the header leaves out are never written below, so the marks of the previous
    // packet must be cleared first.
    for (uint32_t i = 0; i < ps->header->cb_count; ++i) {
        state->passes_added[i] = kNotIncluded;
        state->segment_count[i] = 0;
    }
    if (*position > end) *position = end;
    initializeBufferReader(&state->reader, base, *position, base + end);
    PacketHeaderDecoderContext hc;
    hc.state = state;
    hc.params = params;
    hc.precinct = ps;
    hc.component = &params->components[c];
    hc.layer = l;
    hc.segment_mode = state->segment_modes[c];
    hc.lowest = static_cast<uint8_t>(lowest != 0);
    decodePacketHeader(ctx, &hc);
    // The caller's position is not moved past a damaged header. An empty packet does go on, since
    // it has an end and may have an EPH too.
    if (state->damaged) return;
    *position = state->reader.index;
    if (eph) {
        if (end - *position < 2) {
            note_damage(ctx, params, OV_J2K_ERR_SYNTAX);
            return;
        }
        // 0xFF92 is the EPH marker. Other bytes here end the decode through ErrorExit without
        // passing through note_damage.
        if (base[*position] != 0xFF || base[*position + 1] != 0x92) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
        *position += 2;
    }
}
