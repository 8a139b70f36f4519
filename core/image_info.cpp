#include "image_info.h"

#include <cstring>

#include "matrix.h"
#include "pipeline_entries.h"

namespace {

void release_regions(CodecContext* ctx, ImageRecord* r) {
    RegionBuffer* reg = r->regions;
    r->regions = nullptr;
    while (reg) {
        RegionBuffer* next = reg->next;
        if (reg->planes) {
            for (uint64_t c = 0; c < reg->channels; ++c) tracked_release(ctx, reg->planes[c].plane);
            SafeFreeInternal(ctx, reg->planes);
        }
        SafeFreeInternal(ctx, reg);
        reg = next;
    }
    r->region_flags &= ~uint64_t(1);
}

void release_channels(CodecContext* ctx, ImageRecord* r) {
    if (r->channel_info) {
        if (r->type != OV_J2K_TYPE_PGX) {
            for (uint64_t c = 0; c < r->channel_capacity; ++c) tracked_release(ctx, r->channel_info[c].plane);
        }
        SafeFreeInternal(ctx, r->channel_info);
    }
    r->channel_info = nullptr;
    r->channel_capacity = 0;
    r->channels = 0;
}

void release_data(CodecContext* ctx, ImageRecord* r) {
    if (r->mapping.fd >= 0) {
        internal_release_memory_mapped_file_UNIX(ctx, &r->mapping, 0, 0);
        r->data = nullptr;
    } else {
        tracked_release(ctx, r->data);
    }
    r->length = 0;
    if (r->file) {
        std::fclose(r->file);
        r->file = nullptr;
    }
}

void release_jpip(CodecContext* ctx, ImageRecord* r) {
    if (r->jpip_bins) {
        for (uint64_t t = 0; t < r->tile_count; ++t) {
            JpipDataBin* bins = r->jpip_bins[t];
            if (!bins) continue;
            uint32_t n = r->jpip_bin_counts ? r->jpip_bin_counts[t] : 0;
            for (uint32_t i = 0; i < n; ++i) tracked_release(ctx, bins[i].data);
            SafeFreeInternal(ctx, bins);
        }
    }
    tracked_release(ctx, r->jpip_bins);
    tracked_release(ctx, r->jpip_bin_counts);
    tracked_release(ctx, r->jpip_new_data);
    tracked_release(ctx, r->located_precincts);
    r->located_precinct_count = 0;
}

}  // namespace

void release_jp2_info(CodecContext* ctx, Jp2Info* j) {
    j->enum_colorspace = OV_J2K_ENUMCS_AUTO;
    j->codestream_count = 0;
    tracked_release(ctx, j->palette);
    j->palette_entries = 0;
    j->palette_columns = 0;
    tracked_release(ctx, j->icc_matrix);
    tracked_release(ctx, j->cdef);
    j->cdef_count = 0;
    j->cmap_length = 0;
    if (j->metadata) {
        for (uint32_t i = 0; i < j->metadata_count; ++i) tracked_release(ctx, j->metadata[i].data);
        SafeFreeInternal(ctx, j->metadata);
    }
    j->metadata = nullptr;
    j->metadata_count = 0;
    tracked_release(ctx, j->icc_profile);
    j->icc_length = 0;
    j->ipr = 0;
    j->palette_from_pclr = 0;
    tracked_release(ctx, j->icc_table);
    j->icc_bits = 0;
}

namespace {

bool match(const unsigned char* b, uint64_t len, uint64_t need, uint64_t off, const char* sig, size_t n) {
    return len >= need && std::memcmp(b + off, sig, n) == 0;
}

}  // namespace

ImageChannel* ensure_channel_array(CodecContext* ctx, ImageRecord* r, uint64_t n) {
    if (n > r->channel_capacity) {
        auto* grown = tracked_new_array<ImageChannel>(ctx, n);
        if (r->channel_info) {
            std::memcpy(grown, r->channel_info, r->channel_capacity * sizeof(ImageChannel));
            SafeFreeInternal(ctx, r->channel_info);
        }
        r->channel_info = grown;
        r->channel_capacity = n;
    }
    return r->channel_info;
}

void free_tiff_tag_stack(CodecContext* ctx, ImageRecord* r) {
    TiffTagNode* n = r->tiff_tags;
    r->tiff_tags = nullptr;
    while (n) {
        TiffTagNode* next = n->next;
        tracked_release(ctx, n->data);
        SafeFreeInternal(ctx, n);
        n = next;
    }
}

void internal_reset_image(CodecContext* ctx, ImageRecord* r) {
    tracked_release(ctx, r->name);
    release_data(ctx, r);
    release_channels(ctx, r);
    r->type = 0;
    r->rows = r->cols = 0;
    r->first_channel = -1;
    r->produced = 0;
    r->invert = 0;
    r->palette_color = 0;
    release_regions(ctx, r);
    internal_free_comments(ctx, &r->comment_count, &r->comments);
    r->comments_cleared = 0;
    tracked_release(ctx, r->psnr_estimates);
    tracked_release(ctx, r->mse_estimates);
    tracked_release(ctx, r->layer_target_values);
    tracked_release(ctx, r->stream_state);
    // Main-header frames a continued codestream left here.
    for (void** head : {&r->saved_cod, &r->saved_qcd}) {
        if (!*head) continue;
        free_orvik_stack(ctx, static_cast<StackFrame*>(*head)->next);
        SafeFreeInternal(ctx, *head);
        *head = nullptr;
    }
    if (r->decode_kind == OV_J2K_DECODE_JPIP_CACHE) release_jpip(ctx, r);
    for (LayerTarget* t = r->layer_targets; t;) {
        LayerTarget* next = t->next;
        SafeFreeInternal(ctx, t);
        t = next;
    }
    r->layer_targets = nullptr;
    r->tile_height = r->tile_width = 0;
    r->tile_offset_y = r->tile_offset_x = 0;
    r->progression = OV_J2K_PROGRESSION_DEFAULT;
    r->progression_level = 1;
    r->wavelet = 0;
    r->levels = -1;
    r->layers = 1;
    r->color_transform = -1;
    r->mct_kind = 0;
    r->mct_levels = -1;
    r->tile_part_depth = 0;
    r->stream_layer = -1;
    tracked_release(ctx, r->layer_slopes);
    tracked_release(ctx, r->slopes_found);
    r->layer_slopes = static_cast<float*>(SafeMallocInternal(ctx, sizeof(float)));
    r->layer_slopes[0] = static_cast<float>(OV_J2K_RD_SLOPE_AUTO);
    r->quant_style = OV_J2K_QUANT_EXPOUNDED;
    r->predictor_default = 1;
    r->coding_reset = r->coding_termall = r->coding_predictable = r->coding_causal = 0;
    r->binwidth_scale = 1.0f;
    r->cb_height_exp = 6;
    r->cb_width_exp = 6;
    r->guard_bits = 2;
    r->sop = r->eph = r->plt = r->tlm = 0xFF;
    r->color_level = 1;
    r->selected_tile = -1;
    r->error_handling = OV_J2K_ERRORS_STRICT;
    for (auto& s : r->stacks) stack_reset(ctx, &s);
    r->region[0] = 0;
    r->region[1] = OV_J2K_REGION_END;
    r->region[2] = 0;
    r->region[3] = OV_J2K_REGION_END;
    tracked_release(ctx, r->tile_parts);
    r->tile_part_count = 0;
    tracked_release(ctx, r->progression_ends);
    tracked_release(ctx, r->registration);
    r->registration_count = 0;
    r->estimate_layers = r->estimate_components = 0;  // the estimate arrays went above
    // The row pointers lead into the plane released above.
    tracked_release(ctx, r->mask_rows);
    for (PrecinctSizeRecord* p = r->precinct_head; p;) {
        PrecinctSizeRecord* next = p->next;
        SafeFreeInternal(ctx, p);
        p = next;
    }
    r->precinct_head = r->precinct_tail = nullptr;
    release_jp2_info(ctx, &r->jp2);
    r->jpeg_mode = OV_J2K_JPEG_QUALITY;
    r->jpeg_quality = OV_J2K_JPEG_QUALITY_DEFAULT;
    r->jpeg_max_size = 0;
    r->jpeg_min_ratio = 1;
#ifdef OVJ2K_WITH_FORMATS_EXTRA
    r->jpeg_lossless = 0;
#endif
    r->raw_endianness = OV_J2K_ENDIAN_DEFAULT;
    r->raw_color_space = OV_J2K_RAW_CS_RGB;
    r->dicom_frame = -1;
    tracked_release(ctx, r->tiff_colormap);
    r->tiff_colormap_size = 0;
    tracked_release(ctx, r->tiff_info);
    if (r->next) {
        ImageRecord* next = r->next;
        r->next = nullptr;
        internal_reset_image(ctx, next);
        tracked_release(ctx, next->layer_slopes);  // the reset made a fresh one
        SafeFreeInternal(ctx, next);
    }
}

void internal_free_image(CodecContext* ctx, ImageRecord* r) {
    tracked_release(ctx, r->name);
    release_data(ctx, r);
    release_channels(ctx, r);
    tracked_release(ctx, r->progression_ends);
#ifdef OVJ2K_WITH_FORMATS_EXTRA
    free_tiff_tag_stack(ctx, r);
    tracked_release(ctx, r->tiff_colormap);
    r->tiff_colormap_size = 0;
    tracked_release(ctx, r->tiff_info);
#endif
}

int32_t image_info_get_type(const unsigned char* b, uint64_t len) {
    if (!b) return 0;
    if (match(b, len, 4, 0, "\xFF\x4F\xFF\x51", 4)) return OV_J2K_TYPE_J2K;
    if (match(b, len, 9, 4, "\x6A\x50\x20\x20", 4)) return OV_J2K_TYPE_JP2;
#ifdef OVJ2K_WITH_FORMATS_EXTRA
    if (match(b, len, 2, 0, "BM", 2)) return OV_J2K_TYPE_BMP;
    if (match(b, len, 3, 0, "\xFF\xD8\xFF", 3)) return OV_J2K_TYPE_JPEG;
    if (len >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6') return OV_J2K_TYPE_PNM;
    if (match(b, len, 132, 128, "DICM", 4)) return OV_J2K_TYPE_DICOM;
    if (match(b, len, 4, 0, "MM\x00\x2A", 4) || match(b, len, 4, 0, "II\x2A\x00", 4)) return OV_J2K_TYPE_TIFF;
    if (len >= 4 && b[0] == 'P' && b[1] == 'G' && (b[2] == ' ' || b[2] == '\t')) return OV_J2K_TYPE_PGX;
    if (len >= 8 && b[1] == 0 && (b[2] == 2 || b[2] == 3) && (b[7] == 0 || b[7] == 8 || b[7] == 24 || b[7] == 32))
        return OV_J2K_TYPE_TGA;
    if (len >= 8 && b[1] == 1 && b[2] == 1 && b[7] == 24) return OV_J2K_TYPE_TGA_COLORMAPPED;
    if (match(b, len, 4, 0, "\x89PNG", 4)) return OV_J2K_TYPE_PNG;
#endif
    return 0;
}

void image_info_from_type(CodecContext* ctx, uint64_t flags, ImageRecord* r) {
    int32_t type = abs_type(r);
    if (type == OV_J2K_TYPE_J2K) {
        image_info_from_j2k(ctx, r, OV_J2K_PARSE_HEADER_INFO, flags);
        return;
    }
    if (type == OV_J2K_TYPE_JP2) {
        auto boxes = pipeline_entries().image_info_from_jp2;
        if (!boxes) ErrorExit(ctx, OV_J2K_ERR_NOT_IN_BUILD);
        boxes(ctx, r, flags);
        image_info_from_j2k(ctx, r, OV_J2K_PARSE_HEADER_INFO, flags);
        // A palette's channels have the depths of its columns.
        if (r->jp2.palette_from_pclr && r->jp2.palette_columns)
            for (uint64_t c = 0; c < r->channels; ++c) r->channel_info[c].precision = r->jp2.palette_depths[c];
        return;
    }
    // Each format gives its header reader through the configuration's entries.
    const FormatEntry* f = format_entry(type);
    if (f && f->record_info) f->record_info(ctx, r);
}
