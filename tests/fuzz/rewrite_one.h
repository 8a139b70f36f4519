// One rewrite without decoding through the public interface, as the rewrite fuzz target
// runs it: the first two bytes pick the decoding controls and output options, the rest is
// the input. A rewrite that succeeds is decoded again. Returns false when a block was not
// given back to the memory manager.
#pragma once

#include <cstdint>

#include "fuzz_budget.h"
#include "ov_j2k.h"

inline bool rewrite_one(const uint8_t* data, size_t size) {
    if (size < 2) return true;
    const uint8_t a = data[0], b = data[1];
    FuzzBudget budget{size_t(768) << 20};
    CodecHandle* h = nullptr;
    if (ov_j2k_create_with_memory_manager(&h, &budget, fuzz_budget_alloc, fuzz_budget_free) != OV_J2K_OK) return true;
    ov_j2k_set_input_j2k_error_handling(h, (a & 1) ? OV_J2K_ERRORS_TOLERANT : OV_J2K_ERRORS_STRICT);
    if (a & 2) ov_j2k_set_internal_option(h, OV_J2K_OPTION_THREADS, 3);
    if (ov_j2k_set_input_image(h, data + 2, size - 2) == OV_J2K_OK) {
        if (a & 4) ov_j2k_set_input_j2k_resolution_level(h, 1 + ((a >> 3) & 3), 0);
        if (a & 32) ov_j2k_set_input_j2k_quality_level(h, 1 + ((a >> 3) & 1) + 1);
        if (a & 64) ov_j2k_set_input_j2k_selected_tile(h, b & 3);
        if (a & 128) ov_j2k_set_input_j2k_selected_channel_range(h, (b >> 2) & 1, ((b >> 2) & 1) + 1);
        ov_j2k_set_output_j2k_progression_order(h, int32_t((b >> 3) % 6) - 1);
        if (b & 64) ov_j2k_set_output_j2k_error_resilience(h, 1, 1, 0);
        if (b & 128) {
            ov_j2k_set_output_j2k_tile_toc(h);
            ov_j2k_set_output_j2k_tile_data_toc(h);
        }
        if ((a & 16) && (b & 1)) ov_j2k_set_output_j2k_precinct_size_ex(h, -1, -1, 1, 4, 4);
        if (b & 2) {
            static const unsigned char note[] = "fuzz";
            ov_j2k_set_output_j2k_add_comment(h, note, OV_J2K_COMMENT_LATIN, 4, -1);
        }
        ov_j2k_set_output_type(h, (b & 32) ? OV_J2K_TYPE_JP2 : OV_J2K_TYPE_J2K);
        unsigned char* buf = nullptr;
        size_t len = 0;
        if (ov_j2k_get_output_image(h, &buf, &len) == OV_J2K_OK && buf) {
            // What the rewrite wrote decodes (or fails) like any input.
            CodecHandle* d = nullptr;
            if (ov_j2k_create_with_memory_manager(&d, &budget, fuzz_budget_alloc, fuzz_budget_free) == OV_J2K_OK) {
                if (ov_j2k_set_input_image(d, buf, len) == OV_J2K_OK) {
                    unsigned char* raw = nullptr;
                    size_t n = 0;
                    uint64_t rows = 0, cols = 0, channels = 0;
                    int32_t bits = 0;
                    if (ov_j2k_get_output_image_raw(d, &raw, &n, &rows, &cols, &channels, &bits, 0) == OV_J2K_OK)
                        ov_j2k_free(d, raw);
                }
                ov_j2k_destroy(d);
            }
            ov_j2k_free(h, buf);
        }
    }
    ov_j2k_destroy(h);
    return budget.used == 0;
}
