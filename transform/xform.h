// Subband lists, the tile transform drivers and the precinct geometry helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codeblock.h"
#include "utils.h"

struct CodingParams;
struct TileComponent;

// Deepest decomposition a component may have; the level tables hold one more row.
inline constexpr uint32_t kMaxDecompositionLevels = 32;

// One subband of a tile-component. A component's list is one block of
// 3L + 2 records: head, then HH, LH, HL of level 1 (finest) .. L, then LL.
// Coefficient (i, j) of the subband lies at matrix row row_offset + i * row_step
// and column col_offset + j * col_step of the component's interleaved samples.
struct Subband {
    Subband* previous;     // null in the head
    Subband* next;         // null in the LL record
    int32_t orientation;   // OvJ2kBandOrientation; -1 in the head
    uint32_t rows;         // subband height (head: component height)
    uint32_t cols;         // subband width (head: component width)
    uint32_t level;        // 1 = finest; LL holds L; head 0
    uint64_t row_step;     // 2^level (head 1)
    uint64_t col_step;     // 2^level (head 1)
    uint64_t row_offset;   // matrix row of the first subband row
    uint64_t col_offset;   // matrix column of the first subband column
    float step;            // quantiser step
    float weight;          // rate-distortion weight (encoder quantiser)
    uint32_t exponent;     // quantisation exponent
    uint32_t mantissa;     // quantisation mantissa (11 bits)
    float gain;            // normalised coefficient = stored coefficient x gain
    uint32_t cb_across;
    uint32_t cb_down;
    uint32_t cb_count;
    CodeBlock* codeblocks;  // row-major over the code-block grid
    uint32_t prec_across;
    uint32_t prec_down;
    uint32_t prec_count;
    SubbandPrecinct* precincts;
};

// 9/7 fixed-point band gains, 33 rows of LL, HL, LH, HH.
extern const float scaling_factors_97[kMaxDecompositionLevels + 1][4];

// Builds the subband list of component `c` (geometry from the tile origin in
// `cp` and the component's width and height). Levels above 32 raise
// OV_J2K_ERR_SYNTAX. The caller stores the head in the component and frees the
// block with SafeFreeInternal.
Subband* make_subband_list(CodecContext* ctx, CodingParams* cp, uint32_t c);
// The same with the fixed-point gains; kind 2 analysis, 3 synthesis.
Subband* make_subband_list_ZS_FXPT(CodecContext* ctx, CodingParams* cp, uint32_t c, int kind);

// Forward transform of every component of the current tile, then its subband
// list. The third argument is ignored.
void transform_analysis(CodecContext* ctx, CodingParams* cp, int unused = 0);
// Inverse transform of every decoded component of the current tile.
void transform_synthesis(CodecContext* ctx, CodingParams* cp);
// One level of the inverse transform of the component's sample kind (float 9/7, 5/3 in 16 or 32
// bits) over rows_ptr; arguments as for the 2-D lifting kernels.
void inverse_level(const TileComponent* tc, void** rows_ptr, size_t pitch, size_t rows, size_t first_row,
                   size_t row_step, size_t cols, size_t first_col, size_t col_step, int row_parity, int col_parity,
                   void* work);
// Work buffer inverse_level needs for a level `width` samples wide.
size_t synthesis_work_bytes(const TileComponent* tc, uint64_t width);

// Component bounds on the component grid for the current tile:
// x0 = ceil(tx0 / XRsiz), x1 = ceil((tx0 + tw) / XRsiz), likewise in y.
struct ComponentBounds {
    uint64_t x0, y0, x1, y1;
};
ComponentBounds tile_component_bounds(const CodingParams* cp, const TileComponent* tc);

// Precinct counts [component][resolution] (resolution 0 .. L of that component)
// into a table the caller allocated with one row per component and at least
// max L + 1 columns.
void set_num_precincts(const CodingParams* cp, int32_t** counts);
// Identifiers of the precincts of the current tile that meet the decode window;
// *ids (when ids is given and the count is positive) becomes a new tracked array.
void get_precincts_in_region(CodecContext* ctx, const CodingParams* cp, uint32_t* count, uint32_t** ids);
// Row pointers over a caller's flat buffer: row i at base + i * pitch * elem_size.
// Null (nothing allocated) when rows, pitch or elem_size is 0.
void** map_2d_buffer(CodecContext* ctx, void* base, size_t rows, size_t pitch, size_t elem_size);
