// One decode through the public interface, as the decode fuzz target runs it: the
// first byte picks the decoding controls and the decode path, the rest is the image; the
// inspection getters probe the input first. Returns false when a block was not given back
// to the memory manager.
#pragma once

#include <cstdint>

#include "fuzz_budget.h"
#include "inspect_input.h"
#include "ov_j2k.h"
#include "tile_stream.h"
#include "tile_window.h"

inline bool decode_one(const uint8_t* data, size_t size) {
    if (size < 1) return true;
    uint8_t knobs = data[0];
    FuzzBudget budget{size_t(768) << 20};
    CodecHandle* h = nullptr;
    if (ov_j2k_create_with_memory_manager(&h, &budget, fuzz_budget_alloc, fuzz_budget_free) != OV_J2K_OK) return true;
    ov_j2k_set_input_j2k_error_handling(h, (knobs & 1) ? OV_J2K_ERRORS_TOLERANT : OV_J2K_ERRORS_STRICT);
    if (knobs & 2) ov_j2k_set_internal_option(h, OV_J2K_OPTION_THREADS, 3);
    // Without a resolution level, bit 3 sends every tile through the streamed decode (inputs
    // this small never reach its usual threshold).
    set_tile_stream_threshold((knobs & 12) == 8 ? 0 : kTileStreamThreshold);
    // A region decodes every tile it covers in part as a window, however large the part.
    set_tile_window_share((knobs & 64) ? 1 : kTileWindowShare);
    if (ov_j2k_set_input_image(h, data + 1, size - 1) == OV_J2K_OK) {
        inspect_input(h);
        if (knobs & 4) ov_j2k_set_input_j2k_resolution_level(h, 1 + ((knobs >> 3) & 3), 0);
        if (knobs & 32) ov_j2k_set_input_j2k_quality_level(h, 2);
        if (knobs & 64) ov_j2k_set_input_j2k_region_level(h, 3, 5, 40, 33);
        unsigned char* buf = nullptr;
        size_t len = 0;
        uint64_t rows = 0, cols = 0, channels = 0;
        int32_t bits = 0;
        if (ov_j2k_get_output_image_raw(h, &buf, &len, &rows, &cols, &channels, &bits, knobs >> 7) == OV_J2K_OK)
            ov_j2k_free(h, buf);
    }
    ov_j2k_destroy(h);
    return budget.used == 0;
}
