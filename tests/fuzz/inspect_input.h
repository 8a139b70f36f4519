// Every inspection getter on the current input, as a caller probing an unknown file would
// call them: each index from below the range to just past it, library and caller buffers.
// Statuses are not checked; the calls must only stay inside their data.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ov_j2k.h"

inline void inspect_input(CodecHandle* h) {
    uint64_t u[6] = {};
    int32_t i[7] = {};
    uint32_t w = 0;
    uint16_t x = 0, y = 0;
    ov_j2k_get_input_image_info(h, &u[0], &u[1], &i[0], &u[2]);
    ov_j2k_get_input_type(h, &i[0]);
    ov_j2k_get_input_image_resolution(h, &u[0], &u[1], &u[2], &u[3], &u[4]);
    uint64_t parts = 0;
    ov_j2k_get_input_j2k_tilepart_count(h, &parts);
    for (uint64_t k = 0; k <= std::min<uint64_t>(parts, 40); ++k)
        ov_j2k_get_input_j2k_tilepart_info(h, uint32_t(k), &u[0], &u[1], &w);
    ov_j2k_get_input_image_tilepart_number(h, &u[0]);
    ov_j2k_get_input_image_tilepart_info(h, 0xFFFFFFFFu, &u[0], &u[1], &w);

    int32_t comments = 0;
    ov_j2k_get_input_j2k_num_comments(h, &comments);
    unsigned char small[8];
    for (int32_t k = -1; k <= std::min(comments, 16); ++k) {
        unsigned char* data = nullptr;
        size_t length = 0;
        if (ov_j2k_get_input_j2k_comments(h, k, &data, &length, &w, &i[0]) == OV_J2K_OK) ov_j2k_free(h, data);
        unsigned char* mine = small;
        length = sizeof small;
        ov_j2k_get_input_j2k_comments(h, k, &mine, &length, &w, &i[0]);
    }

    for (int32_t kind = 1; kind <= 5; ++kind) {
        uint32_t boxes = 0;
        ov_j2k_get_input_jp2_num_metadata_boxes(h, kind, &boxes);
        for (uint32_t k = 0; k <= std::min<uint32_t>(boxes, 8); ++k) {
            unsigned char* data = nullptr;
            unsigned char* uuid = nullptr;
            size_t length = 0, uuid_length = 0;
            if (ov_j2k_get_input_jp2_metadata_box(h, kind, k, &data, &length, &uuid, &uuid_length) == OV_J2K_OK) {
                ov_j2k_free(h, data);
                ov_j2k_free(h, uuid);
            }
        }
    }
    for (uint32_t k = 0; k < 3; ++k) {
        unsigned char* list = nullptr;
        char* url = nullptr;
        uint32_t count = 0;
        size_t length = 0;
        if (ov_j2k_get_input_jp2_UUIDInfo_box(h, k, &list, &count, &url, &length) == OV_J2K_OK) {
            ov_j2k_free(h, list);
            ov_j2k_free(h, url);
        }
    }
    ov_j2k_get_input_jp2_enum_colorspace(h, &i[0]);
    {
        unsigned char* data = nullptr;
        size_t length = 0;
        if (ov_j2k_get_input_jp2_restricted_ICCProfile(h, &data, &length) == OV_J2K_OK) ov_j2k_free(h, data);
    }

    // The progression scan reads every packet header of the codestream.
    int32_t steps = 0;
    ov_j2k_get_input_j2k_progression_info(h, &i[0], &steps, &i[1], &i[2], &u[0], &i[3], &i[4]);
    for (int32_t k = 0; k <= std::min(steps, 40) + 1; ++k) ov_j2k_get_input_j2k_progression_byte_count(h, k, &u[0]);
    ov_j2k_get_input_j2k_tile_info(h, &u[0], &u[1], &u[2], &u[3], &u[4], &u[5]);
    for (uint32_t t : {0u, 1u, 7u, 0xFFFFFFFFu})
        ov_j2k_get_input_j2k_selected_tile_geometry(h, t, &u[0], &u[1], &u[2], &u[3]);
    ov_j2k_get_input_j2k_bytes_read(h, &u[0]);
    ov_j2k_get_input_j2k_capabilities_info(h, &w);
    ov_j2k_get_input_j2k_mct_num_collections(h, 0, &w);
    uint64_t channels = 0;
    ov_j2k_get_input_image_info(h, nullptr, nullptr, nullptr, &channels);
    for (uint64_t c = 0; c <= std::min<uint64_t>(channels, 8); ++c) {
        ov_j2k_get_input_j2k_component_registration(h, uint32_t(c), &x, &y);
        ov_j2k_get_input_channel_bpp(h, uint32_t(c), &i[0]);
        ov_j2k_get_input_j2k_channel_subsampling(h, uint32_t(c), &u[0], &u[1]);
    }
}
