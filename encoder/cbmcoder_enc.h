// Code-block encoding: sample loading, the three coding passes with their distortion sums, and
// the code-block encoder that leaves the codeword and one rate-distortion record per pass in the
// CodeBlock.
//
// A stripe column (four rows of one column) has one state word pair, as in the decoder: the
// context word (significance window, edge signs and, from loading on, the column's own signs)
// and the flag word (significance snapshot, refined and visited rows, stripe flags). Magnitudes
// lie stripe column by stripe column, 32 bits wide when the code-block's planes fit, else 64.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cbmcoder_dec.h"
#include "mqcoder.h"
#include "params.h"

// Planes a code-block may have once the region-of-interest shift is added: 3 x 55 - 2 = 163
// passes, within the 164 that a packet header can give one code-block in one layer.
inline constexpr uint32_t kMaxCodedBitPlanes = 55;

// The working arrays of one code-block, in one block: state words (w + 2) x (S + 2) with a zero
// border, then the magnitudes, S = ceil(h / 4).
struct CodeBlockEncodeArea {
    uint32_t height, width;
    bool wide;                   // 64-bit magnitudes
    StripeColumnState* states;   // stripe 0, column 0
    void* magnitudes;            // stripe s, column x, row r at 4 (w s + x) + r
};

// Bytes of the working block and its layout for an h x w code-block of `planes` bit-planes.
size_t codeblock_encode_area_bytes(CodecContext* ctx, uint32_t h, uint32_t w, uint32_t planes);
CodeBlockEncodeArea codeblock_encode_area(void* block, uint32_t h, uint32_t w, uint32_t planes);

// Reusable storage of one coding thread: a working block and pass snapshots for code-blocks that
// do not keep theirs between calls.
struct CodeBlockEncodeScratch {
    void* area;
    size_t area_bytes;
    PassSnapshot* snapshots;
    size_t snapshot_count;
};
void codeblock_encode_scratch_release(CodecContext* ctx, CodeBlockEncodeScratch* s) noexcept;

// One code-block to code in one call of the tile's code-block coding.
struct CodeBlockEncodeJob {
    CodecContext* context;
    CodingParams* params;
    TileComponent* component;
    Subband* band;
    CodeBlock* codeblock;
    int32_t index;              // the code-block's index in the band
    const uint8_t* zc_table;    // zero-coding table of the band's orientation
    int32_t layer;              // the layer being coded
    double threshold;           // passes of lower slope may stop the code-block
    CodeBlockEncodeScratch* scratch;  // null: the call allocates its own
    double distortion;          // out: on the first call the code-block's distortion with nothing decoded
    uint32_t status;            // out (threads): 0, or the failure met
};

// Codes the code-block of `job` for one call (CodeBlockWorkerFunc form; returns null). Failures go
// through ErrorExit: exhausted memory (1), a region-of-interest shift that leaves more than
// kMaxCodedBitPlanes planes or a reversible magnitude beyond the code-block's planes
// (OV_J2K_ERR_UNSUPPORTED_FEATURE), a component set for bypass coding, which is not offered.
void* encode_one_codeblock(void* job);

// The magnitudes and own signs of an irreversible float code-block without a region of interest,
// 32-bit magnitudes (planes up to 31); returns the OR of the magnitudes. Vectorised; the _scalar
// form is the reference it fills the area as, bit for bit.
uint64_t load_float_codeblock(const CodeBlockEncodeArea& area, const TileComponent* tc, const Subband* band,
                              const CodeBlock* cb, uint32_t planes);
uint64_t load_float_codeblock_scalar(const CodeBlockEncodeArea& area, const TileComponent* tc, const Subband* band,
                                     const CodeBlock* cb, uint32_t planes);

// The rate control's reduction of a code-block's records to the convex hull of its
// rate-distortion curve, called once a call has coded passes.
void smooth_cb_slope(CodeBlock* cb);

// ---- Coding passes ----
// Each codes one pass of plane p into the coder and returns the sum of the distortion-table
// entries of the samples that became significant or were refined. `tc` gives the wavelet kind
// (the lossless tables serve plane 0 of a reversible component) and the vertically causal and
// segmentation-symbol options.
int32_t significance_propagation_encode_32bit(const CodeBlockEncodeArea* area, int p, const uint8_t* zc_table,
                                              MQEncoder* mq, const TileComponent* tc);
int32_t magnitude_refinement_encode_32bit(const CodeBlockEncodeArea* area, int p, MQEncoder* mq,
                                          const TileComponent* tc);
int32_t cleanup_encode_32bit(const CodeBlockEncodeArea* area, int p, const uint8_t* zc_table, MQEncoder* mq,
                             const TileComponent* tc);
