#include "tileparts.h"

#include <cstring>

#include "packets_dec.h"
#include "params.h"
#include "read_headers2.h"

namespace {

constexpr uint64_t kMinTilePart = 14;  // SOT segment (12) and SOD (2)

bool in_range(uint64_t v, uint64_t lo, uint64_t hi) { return v >= lo && v < hi; }

bool meets(uint64_t a0, uint64_t a1, uint64_t r0, uint64_t r1) {
    if (r0 >= r1) return false;  // an empty region (say, one beyond the image) meets no tile
    return in_range(a0, r0, r1) || in_range(a1, r0, r1) || (a0 < r0 && a1 >= r1);
}

// Listed entries always form a prefix of the list: the first unlisted one.
uint64_t first_unlisted(const CodingParams* p) {
    uint64_t lo = 0, hi = p->tile_part_capacity;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (p->tile_parts[mid].listed)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// `offset` is where the SOT of entry `index` starts and `data_length` where the data ends. The
// entries still to come each need an SOT segment in the bytes that are there: a Psot or a part
// count from the header claims nothing beyond them.
void grow_tile_part_list(CodecContext* ctx, CodingParams* p, uint64_t index, uint64_t offset, uint64_t data_length) {
    uint64_t want = static_cast<uint64_t>(p->max_tile_parts) * static_cast<uint64_t>(p->tile_count);
    const uint64_t room = index + 1 + (data_length > offset ? (data_length - offset) / 12 : 0);
    if (want > room) want = room;
    if (want < 2 * static_cast<uint64_t>(p->tile_part_capacity)) want = 2 * static_cast<uint64_t>(p->tile_part_capacity);
    if (want < index + 1) want = index + 1;
    if (want > UINT32_MAX) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    size_t bytes = checked_mul(ctx, want, sizeof(TilePartEntry));
    auto* grown = static_cast<TilePartEntry*>(SafeCallocInternal(ctx, bytes));
    if (p->tile_parts) {
        std::memcpy(grown, p->tile_parts, static_cast<size_t>(p->tile_part_capacity) * sizeof(TilePartEntry));
        SafeFreeInternal(ctx, p->tile_parts);
    }
    p->tile_parts = grown;
    p->tile_part_capacity = static_cast<uint32_t>(want);
}

// The tile-part header of a later tile-part: only what it may add to a tile being decoded.
void read_later_tile_part_header(CodecContext* ctx, CodingParams* p, ByteStream* s) {
    uint16_t context = PARSE_CONTEXT_TILE_HEADER;
    uint16_t* layers = &p->layer_count;
    const uint64_t end = stream_len(s);
    while (stream_pos(s) < end) {
        uint8_t b0 = stream_u8(s);
        uint8_t b1 = stream_u8(s);
        if (b0 != 0xFF) {
            bool at_end = stream_pos(s) >= end;
            if (p->decode_kind != OV_J2K_DECODE_JPIP_CACHE && (!tolerant_mode(p) || !at_end))
                ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
            mark_data_damaged(p);
            return;
        }
        uint16_t m = static_cast<uint16_t>(0xFF00 | b1);
        check_abort(ctx);
        if (m >= 0xFF30 && m <= 0xFF3F) continue;
        if (m != MARKER_SOD && tolerant_mode(p) && segment_runs_past_end(s)) {
            // The data ends inside this header: the tile keeps what it has.
            mark_data_damaged(p);
            stream_seek(s, end);
            return;
        }
        switch (m) {
            case MARKER_PLT:
                read_PLM_marker(ctx, p, s, m, &context, layers);
                break;
            case MARKER_POC:
                read_POC_marker(ctx, p, s, m, &context, layers);
                break;
            case MARKER_PPT:
                read_PPM_marker(ctx, p, s, m, &context, layers);
                break;
            case MARKER_COM:
                read_COM_marker(ctx, p, s, m, &context, layers);
                break;
            case MARKER_SOD:
                return;
            default:
                skip_unknown_marker_segment(s);
                break;
        }
    }
}

// True while the current tile-part still has data (or packed headers) for the packet reader.
bool inside_current_part(CodecContext* ctx, CodingParams* p, ByteStream* s) {
    const TilePartEntry& e = p->tile_parts[p->tp_index];
    // With packed headers a tile-part lasts as long as its headers: its last
    // packets may be empty and take no byte of the tile-part's own data.
    if (packed_headers_present(p)) return packed_headers_pending(ctx, p);
    return stream_pos(s) < e.sot_offset + e.length;
}

}  // namespace

TileRect tile_rectangle(const CodingParams* p, uint32_t t) {
    uint64_t across = p->tiles_across > 0 ? static_cast<uint64_t>(p->tiles_across) : 1;
    uint64_t tx = t % across, ty = t / across;
    TileRect r;
    r.x0 = p->tile_offset_x + tx * p->nominal_tile_width;
    if (r.x0 < p->image_offset_x) r.x0 = p->image_offset_x;
    r.x1 = p->tile_offset_x + (tx + 1) * p->nominal_tile_width;
    if (r.x1 > p->image_width) r.x1 = p->image_width;
    r.y0 = p->tile_offset_y + ty * p->nominal_tile_height;
    if (r.y0 < p->image_offset_y) r.y0 = p->image_offset_y;
    r.y1 = p->tile_offset_y + (ty + 1) * p->nominal_tile_height;
    if (r.y1 > p->image_height) r.y1 = p->image_height;
    return r;
}

void build_tile_table(CodecContext* ctx, CodingParams* p) {
    tracked_release(ctx, p->tiles);
    p->tiles = tracked_new_array<TileEntry>(ctx, static_cast<size_t>(p->tile_count));
    int32_t wanted = 0;
    for (int32_t t = 0; t < p->tile_count; ++t) {
        TileRect r = tile_rectangle(p, static_cast<uint32_t>(t));
        bool m = meets(r.x0, r.x1, p->region_x0, p->region_x1) && meets(r.y0, r.y1, p->region_y0, p->region_y1);
        p->tiles[t].meets_region = m;
        wanted += m;
    }
    p->tiles_to_decode = wanted;
}

void read_SOT_marker_values(ByteStream* s, uint16_t* lsot, uint16_t* isot, uint64_t* psot, uint8_t* tpsot,
                            uint8_t* tnsot, uint64_t* offset) {
    *offset = stream_pos(s) - 2;
    *lsot = stream_u16(s);
    *isot = stream_u16(s);
    *psot = stream_u32(s);
    *tpsot = stream_u8(s);
    *tnsot = stream_u8(s);
    if (*psot == 0) *psot = stream_len(s) - *offset;
}

void maybe_add_tilepart_to_list(CodecContext* ctx, CodingParams* p, uint16_t, uint16_t isot, uint64_t psot,
                                uint8_t tpsot, uint8_t tnsot, uint64_t offset, uint64_t data_length) {
    uint32_t parts = tnsot;
    if (tpsot + 1u > parts) parts = tpsot + 1u;
    if (parts > p->max_tile_parts) p->max_tile_parts = parts;
    if (p->tp_index < 0) ErrorExit(ctx, OV_J2K_ERR_INTERNAL);
    uint64_t index = static_cast<uint64_t>(p->tp_index);
    if (index >= p->tile_part_capacity) grow_tile_part_list(ctx, p, index, offset, data_length);
    TilePartEntry& e = p->tile_parts[index];
    if (e.listed) return;
    e.length = psot;
    e.tile = isot;
    e.part_index = tpsot;
    e.sot_offset = offset;
    e.part_count = tnsot;
    e.listed = 1;
    e.next_part = kNoNextPart;
    if (isot >= static_cast<uint32_t>(p->tile_count)) return;  // listed, but belongs to no tile
    TileEntry& t = p->tiles[isot];
    if (tpsot == 0) {
        t.first_part = index;
        t.part0_listed = 1;
    } else if (t.any_listed && t.last_part < index) {
        p->tile_parts[t.last_part].next_part = index;
    }
    t.any_listed = 1;
    t.last_part = index;
}

void handle_SOT_marker(CodecContext* ctx, CodingParams* p, ByteStream* s, uint16_t* context) {
    if (*context != PARSE_CONTEXT_MAIN && *context != PARSE_CONTEXT_TILE_DATA) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    p->tp_index += 1;
    *context = PARSE_CONTEXT_TILE_HEADER;
    uint16_t lsot, isot;
    uint64_t psot, offset;
    uint8_t tpsot, tnsot;
    read_SOT_marker_values(s, &lsot, &isot, &psot, &tpsot, &tnsot, &offset);
    if (stream_pos(s) != offset + lsot + 2u) ErrorExit(ctx, OV_J2K_ERR_SYNTAX);
    p->last_sot_offset = offset;
    p->last_psot = psot;
    p->last_isot = isot;
    if (psot < kMinTilePart) {
        // A tile-part that cannot hold its own SOT and SOD: nothing after it can be located.
        note_damage(ctx, p, OV_J2K_ERR_SYNTAX);
        *context = PARSE_CONTEXT_DONE;
        return;
    }
    maybe_add_tilepart_to_list(ctx, p, lsot, isot, psot, tpsot, tnsot, offset, stream_len(s));
    if (isot >= static_cast<uint32_t>(p->tile_count)) {
        // A tile index outside the tile table: strict mode refuses, tolerant mode passes over it.
        note_damage(ctx, p, OV_J2K_ERR_SYNTAX);
        *context = PARSE_CONTEXT_TILE_DATA;
        stream_seek(s, offset + psot);
        return;
    }
    if (tpsot == 0) p->plm_seen = 0;
    TilePartEntry& e = p->tile_parts[p->tp_index];
    TileEntry& t = p->tiles[isot];
    if (!e.consumed && !t.decoded && t.meets_region) {
        if (tpsot != 0) {
            *context = PARSE_CONTEXT_TILE_DATA;
            stream_seek(s, offset + psot);
            p->tp_tile = isot;
            p->tp_part = tpsot;
            return;
        }
        if (p->selected_tile != -1 && static_cast<uint32_t>(p->selected_tile) != isot) {
            if (p->selected_tile < 0 || p->selected_tile >= p->tile_count) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
            // A selected tile outside the decode region has nothing to decode; going
            // to it and back would never end.
            if (!p->tiles[p->selected_tile].meets_region || p->tiles[p->selected_tile].decoded)
                *context = PARSE_CONTEXT_DONE;
            return;  // the header is read on; its SOD jumps to the selected tile
        }
        e.consumed = 1;
        p->tiles_to_decode -= 1;
        p->current_tile = isot;
        p->tp_tile = isot;
        p->tp_part = 0;
        TileRect r = tile_rectangle(p, isot);
        p->tile_x0 = r.x0;
        p->tile_y0 = r.y0;
        p->tile_width = r.x1 - r.x0;
        p->tile_height = r.y1 - r.y0;
        return;
    }
    if (p->tiles_to_decode > 0) {
        *context = PARSE_CONTEXT_TILE_DATA;
        stream_seek(s, offset + psot);
    } else {
        *context = PARSE_CONTEXT_DONE;
    }
}

int64_t find_tile_in_codestream(CodecContext* ctx, CodingParams* p, ByteStream* s, uint32_t tile, uint32_t part) {
    uint64_t index = p->tile_parts ? first_unlisted(p) : 0;
    if (index == 0) return -1;  // nothing listed yet: no tile-part to continue from
    p->tp_index = static_cast<int32_t>(index);
    const TilePartEntry& before = p->tile_parts[index - 1];
    stream_seek(s, before.sot_offset + before.length);
    const uint64_t end = stream_len(s);
    while (stream_pos(s) + 2 <= end) {
        uint16_t word = stream_u16(s);
        if (word != MARKER_SOT) {
            if (word != MARKER_EOC) p->decoder_status = OV_J2K_DECODER_DATA_LOST;
            return -1;
        }
        uint16_t lsot, isot;
        uint64_t psot, offset;
        uint8_t tpsot, tnsot;
        read_SOT_marker_values(s, &lsot, &isot, &psot, &tpsot, &tnsot, &offset);
        if (lsot != 10 || psot < kMinTilePart) {
            note_damage(ctx, p, OV_J2K_ERR_SYNTAX);
            return -1;
        }
        maybe_add_tilepart_to_list(ctx, p, lsot, isot, psot, tpsot, tnsot, offset, stream_len(s));
        const TilePartEntry& e = p->tile_parts[p->tp_index];
        if (e.tile == tile && e.part_index == part) {
            stream_seek(s, offset + 2 + lsot);
            return p->tp_index;
        }
        stream_seek(s, offset + psot);
        p->tp_index += 1;
    }
    return -1;
}

int check_for_end_of_tile(CodecContext* ctx, ByteStream* s, CodingParams* p) {
    if (p->tp_index < 0 || static_cast<uint64_t>(p->tp_index) >= p->tile_part_capacity) return 1;
    if (inside_current_part(ctx, p, s)) return 0;
    const uint32_t tile = p->tp_tile;
    if (tile >= static_cast<uint32_t>(p->tile_count)) return 1;
    const TileEntry& t = p->tiles[tile];
    for (;;) {
        uint32_t k = p->tp_part + 1;
        if (k > 255) return 1;
        if (t.part0_listed) {
            uint8_t tn = p->tile_parts[t.first_part].part_count;
            if (tn != 0 && k >= tn) return 1;
        }
        int64_t found = -1;
        if (t.part0_listed) {
            uint64_t i = t.first_part;
            while (i < p->tile_part_capacity && p->tile_parts[i].listed) {
                const TilePartEntry& e = p->tile_parts[i];
                if (e.part_index == k) {
                    if (e.tile == tile) found = static_cast<int64_t>(i);
                    break;
                }
                if (e.next_part == kNoNextPart || e.next_part <= i) break;
                i = e.next_part;
            }
            if (found >= 0) stream_seek(s, p->tile_parts[found].sot_offset);
        }
        if (found < 0) found = find_tile_in_codestream(ctx, p, s, tile, k);
        if (found < 0) return 1;
        p->tp_part = k;
        p->tp_index = static_cast<int32_t>(found);
        read_later_tile_part_header(ctx, p, s);
        gather_packed_headers(ctx, p, s->data);
        if (inside_current_part(ctx, p, s)) return 0;
    }
}

int64_t reposition_after_tile(CodecContext*, CodingParams* p, ByteStream* s) {
    if (!p->tile_parts || p->tile_part_capacity == 0) return p->tp_index;
    uint64_t index = p->tile_part_capacity;
    if (p->current_tile < static_cast<uint32_t>(p->tile_count) && p->tiles[p->current_tile].part0_listed)
        index = p->tiles[p->current_tile].first_part;
    if (index >= p->tile_part_capacity) {
        uint64_t n = first_unlisted(p);
        if (n == 0) return p->tp_index;
        index = n - 1;
    }
    p->tp_index = static_cast<int32_t>(index);
    const TilePartEntry& e = p->tile_parts[index];
    stream_seek(s, e.sot_offset + e.length);
    return p->tp_index;
}
