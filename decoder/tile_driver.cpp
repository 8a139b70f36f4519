#include "tile_driver.h"

#include <algorithm>
#include <cstring>

#include "matrix.h"
#include "packets_dec.h"
#include "params.h"
#include "read_headers2.h"
#include "tile_setup.h"
#include "tileparts.h"
#include "wavelet_mct.h"

namespace {

// Frees the per-tile packet structures however the tile ends.
struct TilePacketScope {
    CodecContext* ctx;
    CodingParams* params;
    PacketHeaderDecoderState* state = nullptr;
    int32_t** nprec = nullptr;
    uint32_t max_levels = 0;
    ~TilePacketScope() {
        packet_header_decoder_destroy(ctx, params, state, max_levels);
        if (nprec) {
            // Free2D raises on a bad block; this runs while unwinding, so free by hand.
            TryFreeInternal(ctx, nprec[0]);
            TryFreeInternal(ctx, nprec);
        }
    }
};

// Marks the components of a codestream with the wavelet multi-component transform (Rsiz
// 0x8100) that the inverse transform needs: with a component resolution level, the low-pass
// components of each collection at that level; else, with a component range, every collection
// that overlaps the range, whole. Without marks every component is decoded.
void select_mct_components(CodecContext* ctx, CodingParams* p) {
    if (p->mct_kind != OV_J2K_MCT_WAVELET) return;
    const uint32_t C = p->component_count;
    tracked_release(ctx, p->mct_decode_marks);
    tracked_release(ctx, p->mct_decoded);
    p->mct_decoded_count = 0;
    const uint32_t groups = uint32_t(std::max(p->mct_group_count, 0));
    const uint32_t stop = mct_stop_level(p);
    if (groups == 0 || (stop == 0 && p->component_first < 0)) return;
    p->mct_decode_marks = tracked_new_array<uint8_t>(ctx, C);
    p->mct_decoded = tracked_new_array<uint16_t>(ctx, C);
    auto mark = [&](uint32_t c) {
        p->mct_decode_marks[c] = 1;
        p->mct_decoded[p->mct_decoded_count++] = static_cast<uint16_t>(c);
    };
    for (uint32_t i = 0; i < groups; ++i) {
        const MctCollection g = mct_collection(ctx, p, i);
        if (stop > 0) {
            const uint32_t low = mct_low_count(g.count, std::min(stop, g.levels));
            for (uint32_t k = 0; k < low; ++k) mark(g.first + k);
        } else if (int64_t(g.first) + g.count > p->component_first && int64_t(g.first) < p->component_end) {
            for (uint32_t k = 0; k < g.count; ++k) mark(g.first + k);
        }
    }
}

void append_region_precincts(CodecContext* ctx, CodingParams* p) {
    uint32_t count = 0;
    uint32_t* ids = nullptr;
    get_precincts_in_region(ctx, p, &count, &ids);
    if (!count || !ids) return;
    TrackedPtr<uint32_t> fresh(ctx, ids);
    size_t total = checked_add(ctx, p->region_precinct_count, count);
    auto* grown = tracked_new_array<uint32_t>(ctx, total, false);
    if (p->region_precinct_ids) {
        std::memcpy(grown, p->region_precinct_ids, static_cast<size_t>(p->region_precinct_count) * sizeof(uint32_t));
        SafeFreeInternal(ctx, p->region_precinct_ids);
    }
    std::memcpy(grown + p->region_precinct_count, ids, static_cast<size_t>(count) * sizeof(uint32_t));
    p->region_precinct_ids = grown;
    p->region_precinct_count = static_cast<uint32_t>(total);
}

// Precincts a tile may have beyond what its data could give a packet each.
constexpr uint64_t kPrecinctsWithoutData = uint64_t(1) << 16;

// Every precinct takes a packet of at least one byte in every layer, and all of a tile's packets
// lie behind its first data or in packed headers. A tile of more precincts than those bytes (and
// more than 65,536 of them) cannot be whole; setting it up would cost memory by the declared
// geometry, not by the data (hundreds of bytes per precinct), so it is refused as memory the
// codestream cannot use. Data-bins bring their own bytes.
void refuse_unfillable_tile(CodecContext* ctx, CodingParams* p, ByteStream* s, int32_t** nprec) {
    if (p->decode_kind == OV_J2K_DECODE_JPIP_CACHE) return;
    uint64_t precincts = 0;
    for (uint32_t c = 0; c < p->component_count; ++c)
        for (uint32_t r = 0; r <= p->components[c].levels; ++r)
            if (nprec[c][r] > 0) precincts += static_cast<uint64_t>(nprec[c][r]);
    if (precincts <= kPrecinctsWithoutData) return;
    const uint64_t bytes = stream_len(s) - stream_pos(s) + packed_header_bytes(p);
    if (precincts > bytes) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
}

// The jump at SOD when a selected tile is not the current one.
void go_to_selected_tile(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t* context) {
    const uint32_t sel = static_cast<uint32_t>(p->selected_tile);
    if (p->selected_tile < 0 || sel >= static_cast<uint32_t>(p->tile_count)) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    int64_t index = -1;
    if (p->tiles[sel].part0_listed) index = static_cast<int64_t>(p->tiles[sel].first_part);
    if (index < 0) index = find_tile_in_codestream(ctx, p, s, sel, 0);
    if (index < 0) ErrorExit(ctx, OV_J2K_ERR_NOT_FOUND);
    drop_tile_header_records(ctx, p);
    if (!p->tiles[sel].meets_region || p->tiles[sel].decoded) {
        *context = PARSE_CONTEXT_DONE;
        return;
    }
    p->current_tile = sel;
    p->tp_tile = sel;
    p->tp_part = 0;
    p->tp_index = static_cast<int32_t>(index - 1);
    stream_seek(s, p->tile_parts[index].sot_offset);
}

void decode_tile(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t* context, uint16_t* layers) {
    gather_packed_headers(ctx, p, s->data);
    if (p->selected_tile != -1 && static_cast<uint32_t>(p->selected_tile) != p->current_tile) {
        go_to_selected_tile(ctx, p, s, context);
        return;
    }
    setup_tile_components(ctx, p, layers);
    int decoded = 0;
    KeptCodeBlocks kept;  // outlives the packet state, which refers to it
    TilePacketScope scope{ctx, p};
    if (p->parse_mode != OV_J2K_PARSE_HEADER_INFO) {
        uint32_t lmax = 0;
        for (uint32_t c = 0; c < p->component_count; ++c)
            if (p->components[c].levels > lmax) lmax = p->components[c].levels;
        scope.max_levels = lmax;
        scope.nprec = reinterpret_cast<int32_t**>(
            Alloc2DInternal(ctx, p->component_count, lmax + 1, sizeof(int32_t), 1));
        set_num_precincts(p, scope.nprec);
        refuse_unfillable_tile(ctx, p, s, scope.nprec);
    }
    if (p->parse_mode == OV_J2K_PARSE_PRECINCTS_IN_REGION) {
        setup_tile_partition(ctx, p);
        append_region_precincts(ctx, p);
    } else if (p->parse_mode != OV_J2K_PARSE_HEADER_INFO) {
        p->located_count = 0;
        if (p->decode_kind == OV_J2K_DECODE_LOCATE_PRECINCT) {
            tracked_release(ctx, p->located);
            if (*layers) p->located = tracked_new_array<LocatedRange>(ctx, *layers);
        }
        if (p->color_override == 0 || p->color_override == 1)
            p->component_transform = static_cast<uint8_t>(p->color_override);
        for (uint32_t c = 0; c < p->component_count; ++c) p->components[c].storage16 = 0;
        TileReadValues tile;
        prepare_tile_read_values(ctx, p, &tile, scope.nprec);
        // The output planes before the partition: an output too large to hold fails here.
        if (p->decode_kind == OV_J2K_DECODE_NORMAL && p->parse_mode == OV_J2K_PARSE_DECODE &&
            p->mct_kind != OV_J2K_MCT_WAVELET)
            prepare_output_planes(ctx, p);
        plan_kept_code_blocks(ctx, p, &kept);
        setup_tile_partition(ctx, p, &kept);
        complete_code_blocks(ctx, p, &kept);
        scope.state = packet_header_decoder_init(ctx, p, layers, scope.nprec, &kept);
        p->current_tile = p->last_isot;
        p->tp_tile = p->last_isot;
        p->tp_part = 0;
        p->tp_index = (p->current_tile < static_cast<uint32_t>(p->tile_count) && p->tiles[p->current_tile].part0_listed)
                          ? static_cast<int32_t>(p->tiles[p->current_tile].first_part)
                          : -1;
        select_mct_components(ctx, p);
        read_tile_packets(ctx, s, p, scope.state, &tile, layers);
        p->decoder_words[0] = stream_pos(s);  // where the tile's packet reading ended
        check_abort(ctx);
        if (p->decode_kind == OV_J2K_DECODE_NORMAL &&
            (p->parse_mode == OV_J2K_PARSE_DECODE || p->parse_mode == OV_J2K_PARSE_TRANSCODE))
            decoded = tile_decode_after_packets(ctx, p, s, layers, kept.window);
    }
    cleanup_decoder(ctx, p, s, decoded);
    if (p->selected_tile != -1) *context = PARSE_CONTEXT_DONE;
}

}  // namespace

void read_generic_marker(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t marker, uint16_t* context,
                         uint16_t* layers) {
    switch (marker) {
        case MARKER_SOC:
            if (*context != PARSE_CONTEXT_START) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
            *context = PARSE_CONTEXT_SOC;
            return;
        case MARKER_EPH:
            if (*context != PARSE_CONTEXT_TILE_DATA) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
            return;
        case MARKER_EOC:
            if (*context != PARSE_CONTEXT_TILE_DATA) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
            *context = PARSE_CONTEXT_DONE;
            return;
        case MARKER_SOD:
            if (*context != PARSE_CONTEXT_TILE_HEADER) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
            *context = PARSE_CONTEXT_TILE_DATA;
            decode_tile(ctx, p, s, context, layers);
            return;
        default:
            ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    }
}
