// The coding-parameter record of one codestream and its current tile, the
// tile-component record, and their set-up and release.
#pragma once

#include <cstdint>

#include "codeblock.h"
#include "image_info.h"
#include "xform.h"

// Records owned by the codestream parser and tile-part index; CodingParams
// only points at them.
struct PocRecord;
struct DecodeOutput;
struct TileEntry;
struct WorkerPool;
struct TileRatePool;

// One {offset, length} byte range found in locate mode.
struct LocatedRange {
    uint32_t offset;
    uint32_t length;
};

// The 24-byte option frame of the output record's stacks: a StackFrame and one
// 8-byte payload. Two-value frames (transform: wavelet, levels; code-block
// size: width exponent, height exponent) use words[0] and words[1]; the error
// resilience frame uses bytes[0..2] (SOP, EPH, segmentation symbols); the
// bin-width frame uses f.
struct OptionFrame {
    StackFrame header;
    union {
        int32_t words[2];
        float f;
        uint8_t bytes[8];
    } payload;
};
static_assert(sizeof(OptionFrame) == 24, "option frames are 24 bytes");

// A frame of the transform-weight stack: a factor on the rate-distortion weight
// of the bands of one level and orientation (-1: any).
struct TransformWeightRecord {
    StackFrame header;  // tile, component (always -1)
    uint32_t level;
    uint32_t orientation;  // OvJ2kBandOrientation
    float weight;
};
static_assert(sizeof(TransformWeightRecord) == 32, "transform-weight frames are 32 bytes");

struct TileComponent {
    uint64_t width, height;                 // component size in the current tile
    uint64_t output_height, output_width;   // part written to the output (decoder)
    void** samples;        // row pointers over one block, rows a fixed pitch apart: int32_t (5/3),
                           // int16_t (5/3 with 16-bit storage), float (9/7), int16_t (9/7 fixed point)
    Subband* subbands;     // head of the subband list
    uint32_t quant_style;  // OvJ2kQuantStyle
    float binwidth_scale;  // factor on the quantiser steps
    uint8_t wavelet;       // OvJ2kWaveletKind; any other value: no transform
    uint8_t levels;        // decomposition levels, 0 to 32
    uint8_t xcb, ycb;      // code-block width and height exponents
    uint8_t* PPx;          // precinct width exponents per resolution 0..levels
    uint8_t* PPy;          // precinct height exponents per resolution 0..levels
    uint8_t termall;                 // OV_J2K_CBSTYLE_TERMALL
    uint8_t vertically_causal;       // OV_J2K_CBSTYLE_VERTICALLY_CAUSAL
    uint8_t segmentation_symbols;    // OV_J2K_CBSTYLE_SEGMENTATION_SYMBOLS
    uint8_t roi_shift;               // region-of-interest up-shift
    uint64_t XRsiz, YRsiz;           // subsampling factors
    int32_t fixed_fraction;          // extra fractional bits of fixed-point samples
    uint8_t bypass;                  // OV_J2K_CBSTYLE_BYPASS
    uint8_t depth;                   // precision in bits 0-6, bit 7 signed
    uint8_t coded_depth;             // depth byte used for sample conversion (SIZ or CBD)
    uint8_t predictable_termination; // OV_J2K_CBSTYLE_PREDICTABLE_TERMINATION
    uint8_t guard_bits;              // 0 to 7
    uint8_t reset;                   // OV_J2K_CBSTYLE_RESET
    float component_weight;          // 1 / component count
    uint32_t flags;                  // bit 1: do not load samples for this tile
    uint8_t** output_rows;           // destination rows of the decoded component
    uint8_t user_buffer;             // output rows lie in the caller's buffer
    uint32_t bytes_per_sample;       // of the output rows
    uint32_t storage16;              // samples held as 16-bit integers
    uint16_t Xcrg, Ycrg;             // component registration offsets
    int32_t peak;                    // rate-control range value
    double base_distortion;
    double selected_distortion;      // selected distortion decrease
    float squared_peak;              // (2^precision)^2
    float distortion_offset;
    float transform_gain;            // gain of the multi-component transform
    uint8_t pp_owned;                // 1: PPx/PPy are this record's own blocks (encoder), freed by
                                     // params_destroy; 0: links into marker records (decoder)
};

// Sample-matrix views.
inline int32_t** samples_i32(TileComponent* tc) { return reinterpret_cast<int32_t**>(tc->samples); }
inline float** samples_f32(TileComponent* tc) { return reinterpret_cast<float**>(tc->samples); }
inline int16_t** samples_i16(TileComponent* tc) { return reinterpret_cast<int16_t**>(tc->samples); }

// Decoder flag bits.
inline constexpr uint8_t kDecoderFlagNoOutput = 0x04;
// TileComponent::flags bits.
inline constexpr uint32_t kComponentFlagSkipLoad = 0x02;

struct CodingParams {
    uint32_t parse_mode;        // OvJ2kParseMode; encoder leaves 0
    uint16_t capabilities;      // Rsiz
    uint64_t image_height;      // Ysiz
    uint64_t image_width;       // Xsiz
    uint64_t tile_height;       // current tile, clipped to the image
    uint64_t tile_width;
    uint64_t nominal_tile_height;  // YTsiz
    uint64_t nominal_tile_width;   // XTsiz
    uint64_t image_offset_y;    // YOsiz
    uint64_t image_offset_x;    // XOsiz
    uint64_t tile_offset_y;     // YTOsiz
    uint64_t tile_offset_x;     // XTOsiz
    uint64_t tile_y0;           // top of the current tile on the reference grid
    uint64_t tile_x0;           // left of the current tile
    int32_t tile_count;         // tiles across x tiles down
    int32_t tiles_across;       // ceil((Xsiz - XTOsiz) / XTsiz)
    int32_t tiles_down;         // ceil((Ysiz - YTOsiz) / YTsiz)
    uint32_t current_tile;      // row-major index
    uint16_t component_count;   // Csiz
    uint16_t mct_component_count;  // components as the inverse multi-component transform sees them
    TileComponent* components;
    uint8_t component_transform;   // 1: components 0-2 carry the RCT (5/3) or ICT (9/7)
    uint16_t layer_count;
    uint32_t quant_marker_bits;    // encoder: default quantisation style; decoder: per-component bits
    int32_t current_component;     // encoder loop index
    int32_t current_layer;         // encoder loop index
    uint32_t rewrite_word;         // copied from input to output by the rewrite
    uint8_t** roi_mask;            // tile height x tile width, non-zero inside
    uint8_t progression;           // OvJ2kProgressionOrder
    uint8_t sop;                   // 1: SOP before every packet
    uint8_t eph;                   // 1: EPH after every packet header
    uint32_t error_handling;       // OvJ2kErrorHandling
    int32_t decoder_status;        // OvJ2kDecoderStatus

    // Marker-record stacks: sentinel heads (keys OV_J2K_STACK_SENTINEL); the
    // frames behind them are CodingStyleRecord, PackedHeaderRecord, PltRecord,
    // QuantRecord and RoiRecord.
    StackFrame coding_style_stack;
    StackFrame packed_header_stack;
    StackFrame plt_stack;
    StackFrame quant_stack;
    StackFrame roi_stack;
    PocRecord* main_poc_head;
    PocRecord* main_poc_tail;
    PocRecord* tile_poc_head;
    PocRecord* tile_poc_tail;
    PocRecord* poc_cursor;         // decoder's position in the POC lists
    StackFrame* decoder_frames;    // tile driver's frame list
    int32_t decoder_counter;

    uint64_t progression_level;    // decoding control, 1 = everything
    uint64_t resolution_level;     // 1 = full resolution
    uint64_t quality_level;        // 1 = all layers
    uint64_t color_level;          // 1 = all components
    uint64_t region_x0, region_x1, region_y0, region_y1;  // decode window; x1, y1 exclusive
    uint64_t progression_step;     // tile driver's current outer progression step
    uint32_t full_size;            // resolution-level setting keeps the full image size
    uint32_t color_override;       // 0/1 replaces the component transform on output; 2+ keeps it
    uint64_t decoder_words[3];     // parser and tile driver values copied by the rewrite
    int32_t comment_count;
    CommentRecord* comments;
    uint8_t comments_cleared;      // rewrite output: its comments were cleared

    // Mode 1 (rewrite): input record -> output CodingParams, output record -> its ByteStream
    // and the PrecinctSizeRecord list to apply. Mode 6: precinct ids meeting the region.
    CodingParams* rewrite_output;
    ByteStream* rewrite_stream;
    uint32_t* region_precinct_ids;
    PrecinctSizeRecord* rewrite_precincts;
    ImageRecord* rewrite_options;  // rewrite output: the output record whose per-tile options apply
    uint32_t region_precinct_count;

    uint16_t fixed_point;          // 1: 16-bit fixed-point irreversible path
    uint8_t ycc_flag;              // bit 0 forces the inverse component transform on output
    uint8_t decoder_flags;         // kDecoderFlagNoOutput
    int32_t worker_threads;        // one or less: no threads
    WorkerPool* worker_pool;       // the decode's threads, when its driver keeps a pool; else null
    int32_t component_first;       // decoding control; -1 = all components
    int32_t component_end;         // exclusive
    uint8_t* component_skip;       // per component, non-zero: not written
    uint16_t* component_map;       // output channel -> codestream component
    int32_t selected_tile;         // -1 = all tiles
    LayerTarget* layer_targets;
    uint32_t predictor_offset;     // offset + 1 (0 = none)
    float* layer_rate_targets;     // per layer: bpp or dB, -1 unset, -2 lossless
    float* layer_slopes;           // per layer, OV_J2K_RD_SLOPE_AUTO = search
    uint8_t* slopes_found;         // per layer: set where the rate control found the slope (may be null)
    TileRatePool* rate_pool;       // the encode's targets shared over its tiles (null: each tile its own)
    float distortion_goal;
    uint16_t psnr_mode;            // 1 when a PSNR target is present
    float* psnr_estimates;         // one per layer
    double* mse_estimates;         // one per component and layer
    uint64_t parser_word;
    uint64_t parse_end;            // decoder: codestream position where the parse stopped
    uint8_t list_tile_parts;       // header scan: list every tile-part it walks
    uint64_t* offsets;             // decoder: progression end offsets; encoder: tile-part lengths
    uint32_t offsets_count;        // entries in `offsets`
    uint32_t tiles_written;        // 0 makes the writer emit the main header first
    uint32_t plt;                  // 1: write PLT in the current tile
    uint32_t tlm;                  // 1: write TLM
    uint32_t plm_seen;             // packet lengths (PLT) met in the current tile
    uint32_t tlm_seen;
    uint64_t tlm_position;         // where the TLM segment was reserved
    int32_t decoder_max;           // tile driver's running maximum
    Jp2Info* jp2;
    uint32_t tilepart_depth;       // 0 to 4 (OV_J2K_TILEPART_SINGLE)
    TileEntry* tiles;              // one per tile
    TilePartEntry* tile_parts;
    uint32_t tile_part_capacity;   // entries allocated in tile_parts
    uint32_t max_tile_parts;       // largest tile-part count seen
    uint32_t tp_tile;              // current tile of the tile-part walk
    uint32_t tp_part;              // its current tile-part index
    int32_t tp_index;              // current list index, -1 before the first SOT
    uint64_t last_sot_offset;      // position of the last SOT marker
    uint64_t last_psot;
    uint32_t last_isot;
    int32_t tiles_to_decode;       // tiles meeting the region still to decode
    uint8_t mct_kind;              // OvJ2kMctKind
    uint8_t* mct_levels;           // one level count per component collection
    uint32_t mct_level;            // decoding control of the wavelet MCT level
    uint32_t mct_full_size;        // and its full-size flag
    uint32_t mct_group_size;       // components per collection
    int32_t mct_group_count;       // ceil(component count / collection size)
    uint8_t* mct_decode_marks;     // per component: decoded under the component selection
    uint16_t* mct_decoded;         // indices of the decoded components
    uint32_t mct_decoded_count;
    uint32_t decode_kind;          // OvJ2kDecodeKind
    JpipDataBin** databins;        // JPIP data-bins per tile
    uint32_t* databin_counts;      // entries per tile
    LocatedRange* located;         // locate mode
    uint32_t located_count;
    uint32_t locate_precinct;      // precinct identifier to locate
    uint32_t output_type;          // requested OvJ2kImageType
    uint8_t* caller_buffer;        // caller's buffer for zero-copy decoding
    ImageRecord* input_record;
    StackFrame* transform_weights; // the output record's weight stack sentinel
    uint8_t qcd_flag;
    struct DecodeOutput* decode_output;  // decoder: the output planes of the current decode
};

// Threads a decode may run at once, the calling thread included (at least one).
inline uint32_t thread_count(const CodingParams* cp) {
    return cp->worker_threads > 1 ? static_cast<uint32_t>(cp->worker_threads) : 1;
}

// Default decomposition levels for an extent min(a, b), and for a collection of
// min(a, b) components under the wavelet multi-component transform.
uint32_t determine_xform_levels(uint64_t a, uint64_t b);
uint32_t determine_mct_xform_levels(uint64_t a, uint64_t b);

// Encoder set-up for the main header (tile -1) or one tile, from the geometry,
// the per-component depth bytes, the decoded record's channels (subsampling)
// and the output record's options. Raises OV_J2K_ERR_INTERNAL (999) for a zero
// image height or width, OV_J2K_ERR_INVALID_ARGUMENT for a collection size of 0.
// `component_transform` and `progression` are the driver's resolved values,
// `fixed_point` the object's arithmetic option, `binwidth_scale` the default
// scale. The PSNR and MSE estimate arrays are made in `output` when absent.
// Precinct sizes are not set here: the encoder assigns them afterwards.
void params_init(CodecContext* ctx, CodingParams* cp, int32_t tile, uint32_t component_count,
                 uint64_t image_height, uint64_t image_width, const uint8_t* depths, const ImageRecord* decoded,
                 ImageRecord* output, uint8_t component_transform, uint8_t progression, uint16_t fixed_point,
                 float binwidth_scale);
// Per component: sample matrix, every subband's code-block array and the
// subband list; then the ROI mask.
void params_cleanup(CodecContext* ctx, CodingParams* cp);
// Per component: the sample matrix only.
void delete_xform_matrix(CodecContext* ctx, CodingParams* cp);
// Everything the record still owns; pointers cleared.
void params_destroy(CodecContext* ctx, CodingParams* cp);
// Sets the sentinel keys of the five marker stacks and unlinks their frames
// (for a zeroed record; frames, if any, stay tracked).
void params_init_marker_stacks(CodingParams* cp);
