// The image record: one image with the options that belong to it.
#pragma once

#include <cstdio>

#include "bytestream.h"
#include "comments.h"
#include "fileutil.h"
#include "stack.h"

struct ResolutionInfo {
    uint64_t unit;
    uint64_t x_numerator, x_denominator;
    uint64_t y_numerator, y_denominator;
};

struct ImageChannel {
    void* plane;
    uint64_t x_subsampling, y_subsampling;
    uint8_t precision;  // low 7 bits: depth; 0x80: signed
    uint8_t container_bits;
    uint8_t shift;
    uint32_t sample_range;
    int32_t pad_value;
    int32_t pad_vertical, pad_horizontal;
    int32_t target_depth;
    float depth_scale_width, depth_scale_center;
    uint8_t channel_flag;
    // Samples the plane holds when they are not the record's rows and cols divided by the
    // subsampling and rounded up: a component whose first sample lies between two of the
    // record's grid has one row or column fewer (channel_extent). 0: the divided size.
    uint64_t plane_rows, plane_cols;
};

inline uint32_t channel_depth(const ImageChannel& c) { return c.precision & 0x7F; }
inline bool channel_signed(const ImageChannel& c) { return (c.precision & 0x80) != 0; }
inline uint32_t channel_bytes(const ImageChannel& c) { return channel_depth(c) > 8 ? 2 : 1; }

struct RegionBuffer {
    uint64_t row, col;
    uint64_t height, width;
    uint64_t channels;
    ImageChannel* planes;
    RegionBuffer* next;
};

struct LayerTarget {
    uint32_t layer;
    uint32_t tile;
    uint32_t kind;
    union {
        float f;
        uint64_t bytes;
    } value;
    LayerTarget* next;
};

struct PrecinctSizeRecord {
    PrecinctSizeRecord* next;
    int32_t tile;
    int32_t component;
    uint32_t resolution;
    uint32_t ppx;
    uint32_t ppy;
};

struct TilePartEntry {
    uint64_t length;
    uint64_t sot_offset;
    uint64_t next_part;
    uint16_t tile;
    uint8_t part_index;
    uint8_t part_count;
    uint8_t listed;
    uint8_t consumed;
};

struct MetadataBox {
    uint64_t kind;
    uint32_t length;
    unsigned char* data;
};

struct Jp2Info {
    int32_t enum_colorspace;
    uint32_t codestream_count;
    uint64_t profile_option;
    uint16_t palette_entries;
    uint16_t palette_columns;
    void* palette;
    float (*icc_matrix)[3];
    uint32_t cdef_count;
    uint16_t (*cdef)[3];
    uint32_t cmap_length;
    uint32_t metadata_count;
    MetadataBox* metadata;
    unsigned char* icc_profile;
    uint64_t icc_length;
    uint8_t ipr;
    // The output colour handling's view of the boxes. `palette` holds 16-bit entries (NE rows of
    // NPC, signed ones sign-extended); a colour ICC profile's linearising table is kept apart
    // from it, so that a palette and a colour profile of one file do not overwrite each other.
    uint8_t palette_from_pclr;     // the palette is a pclr box's, not a grey ICC table
    uint8_t palette_depths[256];   // per palette column: precision byte (depth, 0x80 signed)
    float* icc_table;              // colour ICC: 3 x 2^icc_bits values, red, green, blue per code
    uint32_t icc_bits;
};

struct JpipDataBin {
    uint64_t reserved;
    uint64_t length;
    unsigned char* data;
    uint32_t flag;
};

struct TiffTagNode {
    TiffTagNode* next;
    uint16_t tag;
    uint16_t type;
    uint64_t count;
    uint64_t value;
    unsigned char* data;
};

struct TiffInfo;

// The fifteen option stacks of the output record, in order.
enum OptionStackIndex {
    STACK_QUANT = 0,
    STACK_BINWIDTH,
    STACK_WAVELET,
    STACK_COLOR_XFORM,
    STACK_ERROR_RESILIENCE,
    STACK_GUARD_BITS,
    STACK_CODEBLOCK_SIZE,
    STACK_CODING_1,
    STACK_CODING_2,
    STACK_CODING_3,
    STACK_CODING_4,
    STACK_BYPASS,
    STACK_TILE_DATA_TOC,
    STACK_PREDICTOR_OFFSET,
    STACK_TRANSFORM_WEIGHTS,
    STACK_COUNT
};

struct ImageRecord {
    int32_t type;
    char* name;
    unsigned char* data;
    uint64_t start;
    uint64_t length;
    FILE* file;
    uint64_t channels;
    uint64_t rows, cols;
    uint64_t target_rows, target_cols;
    int32_t resize_method;
    int64_t first_channel;
    uint64_t end_channel;
    ImageChannel* channel_info;
    uint64_t channel_capacity;  // entries allocated in channel_info (may exceed `channels`)
    void* mask_rows;  // ROI record: uint8_t* per row over channel 0's plane (one byte per pixel)
    int32_t rotation;
    ResolutionInfo resolution;
    MemoryMappedFile mapping;
    uint64_t region_flags;
    RegionBuffer* regions;
    OvJ2kOutputCallback output_function;
    void* output_context;
    uint8_t produced;
    uint8_t invert;
    uint8_t palette_color;
    int32_t comment_count;
    CommentRecord* comments;
    uint8_t comments_cleared;  // output: cleared by the caller, so a rewrite drops the input's
    LayerTarget* layer_targets;
    float* layer_slopes;
    uint8_t* slopes_found;       // per layer slot: 1 where an encode found the slope (else the caller's)
    float* layer_target_values;  // per-layer targets written by the encoder
    uint32_t capabilities;
    uint64_t tile_height, tile_width;
    uint64_t image_offset_y, image_offset_x;
    uint64_t tile_offset_y, tile_offset_x;
    int32_t progression;
    int32_t progression_level;
    uint64_t* progression_ends;
    int32_t progression_step_value;
    int32_t wavelet;
    int32_t levels;
    int32_t layers;
    uint64_t tile_count;
    uint32_t resolution_option;
    int32_t color_transform;
    int32_t mct_kind;
    int32_t mct_levels;
    int32_t mct_group;
    uint32_t mct_option;
    uint64_t region[4];  // left, right, top, bottom
    int32_t quant_style;
    StackFrame stacks[STACK_COUNT];
    int32_t predictor_default;
    int32_t coding_reset;
    int32_t coding_termall;
    int32_t coding_predictable;
    float binwidth_scale;
    int32_t coding_causal;
    float* psnr_estimates;
    double* mse_estimates;
    // Layers and components the estimate arrays were made for (0 = none).
    uint32_t estimate_layers, estimate_components;
    uint8_t cb_height_exp, cb_width_exp, guard_bits;
    PrecinctSizeRecord* precinct_head;
    PrecinctSizeRecord* precinct_tail;
    int32_t error_handling;
    uint64_t decoder_status;
    uint64_t bytes_read;
    uint8_t sop, eph, seg_symbols, plt, tlm;
    uint16_t color_level;
    int32_t selected_tile;
    uint64_t tile_part_count;
    TilePartEntry* tile_parts;
    uint16_t* registration;
    uint32_t registration_count;  // Xcrg, Ycrg pairs in `registration`
    uint32_t component_count;
    uint32_t downsampled;
    uint32_t header_option;
    void* saved_cod;
    void* saved_qcd;
    int32_t decode_kind;
    // JPIP tables (decode kind 5) and located precincts (kind 4).
    uint32_t* jpip_bin_counts;
    JpipDataBin** jpip_bins;
    uint8_t* jpip_new_data;
    void* located_precincts;
    uint64_t located_precinct_count;
    uint64_t* region_precincts;
    uint64_t region_precinct_count;
    uint32_t mct_collections;
    int32_t tile_part_depth;
    int32_t stream_layer;  // layer-streaming counter, -1 = idle
    void* stream_state;
    uint32_t streaming;
    Jp2Info jp2;
    int32_t jpeg_mode;
    uint64_t jpeg_quality;
    uint64_t jpeg_max_size;
    int32_t jpeg_min_ratio;
    int32_t keep_ycc;
    int32_t jpeg_lossless;
    uint64_t raw_endianness;
    int32_t raw_color_space;
    uint8_t interleaved_source;
    ImageRecord* next;
    void* dicom_dataset;
    uint32_t dicom_dataset_length;
    int32_t dicom_frame;
    int32_t dicom_style;
    int32_t dicom_copy_private;
    char* dicom_jpip_url;
    int32_t dicom_reduce_extra_depth;
    void* tiff_colormap;
    int32_t tiff_colormap_size;
    TiffTagNode* tiff_tags;
    TiffInfo* tiff_info;
};

inline int32_t abs_type(const ImageRecord* r) { return r->type < 0 ? -r->type : r->type; }

void internal_reset_image(CodecContext* ctx, ImageRecord* r);
void internal_free_image(CodecContext* ctx, ImageRecord* r);
// Makes sure the record's channel array holds at least `n` entries (new entries zeroed).
ImageChannel* ensure_channel_array(CodecContext* ctx, ImageRecord* r, uint64_t n);
void free_tiff_tag_stack(CodecContext* ctx, ImageRecord* r);
// Releases a record's JP2 information (not the colour-profile option) and restores its defaults.
void release_jp2_info(CodecContext* ctx, Jp2Info* j);

int32_t image_info_get_type(const unsigned char* bytes, uint64_t length);
void image_info_from_type(CodecContext* ctx, uint64_t flags, ImageRecord* r);

// Per-format header readers. Each is compiled in only with its format.
void image_info_from_j2k(CodecContext* ctx, ImageRecord* r, int32_t parse_mode, uint64_t flags);
