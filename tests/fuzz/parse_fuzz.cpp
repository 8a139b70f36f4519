// libFuzzer entry: the codestream parser over arbitrary bytes, in the parse
// modes and decode kinds the library uses, under a memory budget like a
// caller's memory manager would set.
#include <cstdint>
#include <cstdlib>

#include "fuzz_budget.h"
#include <cstring>

#include "codec.h"
#include "params.h"
#include "read_headers2.h"

namespace {


void run(CodecHandle* h, const uint8_t* data, size_t size, uint8_t knobs) {
    guarded_call(h, [&](CodecContext* ctx) -> uint32_t {
        CodingParams p;
        std::memset(&p, 0, sizeof(p));
        params_init_marker_stacks(&p);
        static const uint32_t kModes[] = {OV_J2K_PARSE_DECODE, OV_J2K_PARSE_PROGRESSION_INFO,
                                          OV_J2K_PARSE_HEADER_INFO, OV_J2K_PARSE_PRECINCTS_IN_REGION};
        p.parse_mode = kModes[knobs & 3];
        p.list_tile_parts = p.parse_mode == OV_J2K_PARSE_HEADER_INFO;
        p.error_handling = (knobs & 4) ? OV_J2K_ERRORS_TOLERANT : OV_J2K_ERRORS_STRICT;
        p.region_x1 = p.region_y1 = OV_J2K_REGION_END;
        if (knobs & 8) {  // a decode window
            p.region_x0 = 5;
            p.region_y0 = 3;
            p.region_x1 = 40;
            p.region_y1 = 30;
        }
        p.selected_tile = (knobs & 16) ? 1 : -1;
        p.component_first = (knobs & 32) ? 1 : -1;
        p.component_end = 2;
        if (knobs & 64) {
            p.decode_kind = OV_J2K_DECODE_LOCATE_PRECINCT;
            p.locate_precinct = 3;
        }
        p.progression_level = p.quality_level = p.color_level = 1;
        p.resolution_level = (knobs & 128) ? 2 : 1;
        p.color_override = 2;
        p.tp_index = -1;
        uint32_t status = 0;
        try {
            parse_j2k_file(ctx, data, size, &p, &p.layer_count);
        } catch (const CodecError& e) {
            status = e.code;
        }
        free_marker_records(ctx, &p);
        tracked_release(ctx, p.region_precinct_ids);
        internal_free_comments(ctx, &p.comment_count, &p.comments);
        params_destroy(ctx, &p);
        return status;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    FuzzBudget budget{size_t(256) << 20};
    CodecHandle* h = nullptr;
    if (ov_j2k_create_with_memory_manager(&h, &budget, fuzz_budget_alloc, fuzz_budget_free) != OV_J2K_OK) return 0;
    // The last byte picks the mode and controls; the rest is the codestream.
    run(h, data, size - 1, data[size - 1]);
    ov_j2k_destroy(h);
    return 0;
}
