// Runs the codestream parser the way the decode pipeline does, for tests.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "decoder/j2k_stream_util.h"
#include "params.h"
#include "read_headers2.h"
#include "test_util.h"

namespace j2ktest {

// A zeroed CodingParams with the decoding controls a caller fills in.
inline void default_params(CodingParams* p, uint32_t mode = OV_J2K_PARSE_DECODE) {
    std::memset(p, 0, sizeof(*p));
    params_init_marker_stacks(p);
    p->parse_mode = mode;
    p->error_handling = OV_J2K_ERRORS_STRICT;
    p->region_x1 = OV_J2K_REGION_END;
    p->region_y1 = OV_J2K_REGION_END;
    p->selected_tile = -1;
    p->component_first = -1;
    p->progression_level = p->resolution_level = p->quality_level = p->color_level = 1;
    p->tp_index = -1;
    p->color_override = 2;
}

struct ParseResult {
    uint32_t status = 0;
    int32_t decoder_status = 0;
    std::vector<Range> located;
    uint16_t components = 0;
    int32_t tiles = 0;
    uint16_t layers = 0;
    uint8_t progression = 0;
    uint64_t tlm_entries = 0;
    std::vector<uint32_t> levels;           // per component, as the last tile set them
    std::vector<std::string> comments;      // text of every comment
    std::vector<std::pair<uint32_t, uint32_t>> comment_places;  // tile, part (-1 main header)
    std::vector<uint64_t> ends;             // progression end offsets of the last tile
    std::vector<uint32_t> region_precincts;
};

// Parses `b`; `tweak` adjusts the record before the parse.
template <class Tweak>
ParseResult parse_with(CodecContext* ctx, const Bytes& b, Tweak tweak) {
    CodingParams p;
    default_params(&p);
    tweak(p);
    ParseResult r;
    r.status = status_of([&] { parse_j2k_file(ctx, b.data(), b.size(), &p, &p.layer_count); });
    r.decoder_status = p.decoder_status;
    r.components = p.component_count;
    r.tiles = p.tile_count;
    r.layers = p.layer_count;
    r.progression = p.progression;
    r.tlm_entries = p.parser_word;
    for (uint32_t i = 0; p.offsets && i < p.offsets_count; ++i) r.ends.push_back(p.offsets[i]);
    for (uint32_t i = 0; p.region_precinct_ids && i < p.region_precinct_count; ++i)
        r.region_precincts.push_back(p.region_precinct_ids[i]);
    for (uint32_t c = 0; p.components && c < p.component_count; ++c) r.levels.push_back(p.components[c].levels);
    for (int32_t i = 0; i < p.comment_count; ++i) {
        const CommentRecord& cr = p.comments[i];
        r.comments.emplace_back(reinterpret_cast<const char*>(cr.data), cr.length);
        r.comment_places.push_back({cr.placement < 0 ? UINT32_MAX : cr.tile_index, cr.placement < 0 ? UINT32_MAX : cr.tile_part});
    }
    for (uint32_t i = 0; p.located && i < p.located_count; ++i)
        r.located.push_back({p.located[i].offset, p.located[i].length});
    uint32_t destroy = status_of([&] {
        internal_free_comments(ctx, &p.comment_count, &p.comments);
        tracked_release(ctx, p.region_precinct_ids);
        free_marker_records(ctx, &p);
        params_destroy(ctx, &p);
    });
    EXPECT_EQ(destroy, 0u);
    return r;
}

// Reads every packet header of every tile and passes over the bodies (the
// progression scan), so nothing past the packet reader runs.
inline ParseResult parse(CodecContext* ctx, const Bytes& b, bool tolerant = false) {
    return parse_with(ctx, b, [&](CodingParams& p) {
        p.parse_mode = OV_J2K_PARSE_PROGRESSION_INFO;
        p.error_handling = tolerant ? OV_J2K_ERRORS_TOLERANT : OV_J2K_ERRORS_STRICT;
    });
}

// The byte ranges of one precinct's packets (decode kind 4).
inline std::vector<Range> locate(CodecContext* ctx, const Bytes& b, uint64_t id, uint32_t* status) {
    ParseResult r = parse_with(ctx, b, [&](CodingParams& p) {
        p.decode_kind = OV_J2K_DECODE_LOCATE_PRECINCT;
        p.locate_precinct = static_cast<uint32_t>(id);
    });
    *status = r.status;
    return r.located;
}

// Every packet of every tile, found by asking for each precinct in turn
// (decode kind 4); sorted by offset per tile.
inline std::map<uint32_t, std::vector<Range>> located_packets(CodecContext* ctx, const Bytes& b, uint32_t* status) {
    std::map<uint32_t, std::vector<Range>> out;
    *status = 0;
    ParseResult head = parse_with(ctx, b, [](CodingParams& p) { p.parse_mode = OV_J2K_PARSE_HEADER_INFO; });
    if (head.status) {
        *status = head.status;
        return out;
    }
    const uint64_t T = static_cast<uint64_t>(head.tiles), C = head.components;
    for (uint64_t t = 0; t < T; ++t)
        for (uint64_t c = 0; c < C; ++c)
            for (uint64_t k = 0;; ++k) {
                uint64_t id = (C * k + c) * T + t;
                ParseResult r = parse_with(ctx, b, [&](CodingParams& p) {
                    p.decode_kind = OV_J2K_DECODE_LOCATE_PRECINCT;
                    p.locate_precinct = static_cast<uint32_t>(id);
                });
                if (r.status) {
                    *status = r.status;
                    return out;
                }
                if (r.located.empty()) break;
                out[static_cast<uint32_t>(t)].insert(out[static_cast<uint32_t>(t)].end(), r.located.begin(),
                                                     r.located.end());
                if (k > 100000) break;
            }
    for (auto& [tile, v] : out) std::sort(v.begin(), v.end());
    return out;
}

}  // namespace j2ktest
