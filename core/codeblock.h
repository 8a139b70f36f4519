// Code-blocks, their coding passes and layer contributions, and the partition
// of every subband of the current tile into precincts and code-blocks.
#pragma once

#include <cstdint>

#include "utils.h"

struct CodingParams;
struct TileComponent;
struct Subband;

// MQ coder state at the end of an unterminated coding pass (encoder).
struct PassSnapshot {
    uint32_t C;
    uint32_t A;
    uint32_t B;
    int32_t CT;
    int32_t length;   // coder byte count, later the cumulative bytes up to this pass
    int32_t spilled;  // bytes already moved out of the working buffer
    uint8_t valid;    // 1 when taken
    uint32_t ctx[19];
};

// One coding pass; record 0 is the empty start point.
struct PassRecord {
    double distortion_decrease;
    double slope;
    int32_t bytes;            // decoder: length of the codeword segment starting here
    uint32_t segment_passes;  // decoder: passes in that segment (0: no segment starts here)
    uint8_t terminated;
    uint8_t usable;           // encoder: a possible truncation point
    uint32_t inexact;         // encoder, reversible: coefficients a decoder cut after this pass
                              // does not rebuild exactly
};

// One code-block's part of one quality layer.
struct LayerContribution {
    uint32_t bytes;
    uint32_t passes;  // coding passes, not segments
    uint8_t* data;    // first byte of this layer's data (in the codestream when decoding)
    uint8_t truncated;  // decoder: data cut at the end of a tile-part
};

struct CodeBlock {
    uint32_t height, width;
    uint32_t y0, x0;          // first sample within the subband (subband rows/columns)
    int32_t zero_bitplanes;   // missing most significant bit-planes
    uint32_t Mb;              // magnitude bit-planes (ROI shift included)
    uint32_t precinct;        // index into the subband's precinct array
    uint8_t* data;            // encoder: coded bytes
    int32_t pass_count;       // entries in `passes`
    PassRecord* passes;
    LayerContribution* layers;  // encoder: one per layer; decoder: layer_entries from layer_first
    // Decoder: the records start at the first layer that includes the code-block and are made
    // at its first data; layers outside them contribute nothing.
    uint32_t layer_first;
    uint32_t layer_entries;
    PassSnapshot resume;      // encoder: coder state for a later call
    void* work[3];            // encoder: working area (work[0] owns the block) and two views into it
    uint32_t passes_coded;    // encoder: passes coded before the current call
    uint8_t done;             // encoder: never coded again
    double weight;            // encoder: distortion weight of the current bit-plane
    uint32_t byte_count;      // encoder: bytes in `data`
    uint32_t carry;           // encoder: pending 0xFF byte
    uint32_t pass_index[3];   // encoder: last coded pass, last fixed pass, fixed pass at call start
    PassSnapshot* snapshots;  // encoder: one per pass
};

// A decoded code-block's record of layer l, null when it has none for that layer.
inline LayerContribution* layer_record(const CodeBlock* cb, uint32_t l) {
    if (!cb || !cb->layers || l < cb->layer_first || l - cb->layer_first >= cb->layer_entries) return nullptr;
    return &cb->layers[l - cb->layer_first];
}

// One precinct of one subband: the code-blocks that fall into it.
struct SubbandPrecinct {
    uint32_t cb_across;
    uint32_t cb_down;
    int32_t cb_count;
    CodeBlock** codeblocks;  // row by row of the subband's code-block grid
    uint32_t cb_capacity;    // entries allocated in `codeblocks`
};

// One direction of a subband's code-block grid: column 0 runs from the band's first coefficient
// to the first multiple of the code-block size, the others are that size, the last cut short.
struct CodeBlockAxis {
    int64_t origin;  // band coordinate of the first coefficient
    uint32_t size;   // nominal code-block extent
    uint32_t first;  // extent of column 0
    uint32_t count;  // columns
    uint32_t pos(uint32_t j) const { return j == 0 ? 0 : first + (j - 1) * size; }
    uint32_t extent(uint32_t j, uint32_t total) const {
        const uint32_t p = pos(j);
        return j == 0 ? first : (total - p < size ? total - p : size);
    }
    // The column holding coefficient v, counted from the band's first.
    uint32_t column_of(uint64_t v) const { return v < first ? 0 : uint32_t(1 + (v - first) / size); }
};

// One direction of the precincts over the grid: the precinct of a code-block is that of its
// first coefficient on the resolution's grid.
struct PrecinctAxis {
    int64_t start;      // resolution coordinate of the band's coefficient 0 (for a high band: its twin)
    int64_t step;       // resolution samples per band coefficient: 1 for LL, else 2
    uint32_t exponent;  // precinct size exponent on the resolution's grid
    int64_t base;       // the resolution's first precinct
    uint64_t count;     // precincts across
};

// A subband's partition as setup_code_blocks lays it out.
struct SubbandLayout {
    CodeBlockAxis x, y;
    PrecinctAxis px, py;
};

// Layout of subband `sb` of component `tc` in the current tile. Invalid precinct or code-block
// exponents raise OV_J2K_ERR_SYNTAX.
SubbandLayout subband_layout(CodecContext* ctx, const CodingParams* cp, const TileComponent* tc, const Subband* sb);
// Precinct column (or row) of the code-block that starts at coefficient x0; below 0 or from
// `count` on when the code-block lies outside every precinct.
int64_t precinct_of(const PrecinctAxis& p, uint32_t x0);
// Code-block columns (or rows) [first, second) that precinct column k holds.
struct ColumnSpan {
    uint32_t first, second;
};
ColumnSpan precinct_columns(const CodeBlockAxis& a, const PrecinctAxis& p, uint64_t k);

// Code-block columns [col0, col1) and rows [row0, row1) of a subband's grid.
struct CodeBlockRange {
    uint32_t col0, col1, row0, row1;
};

// Partitions every subband of every component of the current tile. With
// `reuse` set the code-block records already present stay (their passes and
// layers kept) and only their precinct assignment is rebuilt; the code-block
// grid must then be unchanged, else OV_J2K_ERR_UNSUPPORTED_FEATURE.
// Invalid precinct or code-block exponents raise OV_J2K_ERR_SYNTAX.
void setup_code_blocks(CodecContext* ctx, CodingParams* cp, int reuse);
// The partition of a decode that needs only some code-blocks of the tile: every subband gets the
// grid and precinct counts setup_code_blocks (reuse 0) gives it, but records only for the range
// `kept` names for it (subbands in order: components in order, each list after its head; ranges
// clamped to the grid). A subband's array holds its range row by row, cb_across by cb_down, and
// no precinct lists are made.
void setup_code_blocks_kept(CodecContext* ctx, CodingParams* cp, const CodeBlockRange* kept);
// Releases the code-block contents (data, passes, layers, working area,
// snapshots) and the precinct arrays; the code-block arrays themselves stay
// for params_cleanup.
void cleanup_code_blocks(CodecContext* ctx, CodingParams* cp);
// Releases only the precinct arrays and their code-block lists.
void cleanup_precincts(CodecContext* ctx, CodingParams* cp);
