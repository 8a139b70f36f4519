// Code-block decoding: the three coding passes (normal, vertically causal and raw forms), the
// code-block decoder with its segment assembly, damage handling and dequantisation.
//
// A stripe column (four rows of one column) carries two 32-bit words: `neighbourhood` holds the
// 6x3 significance window, the signs of the edge neighbours and of the column's own rows, and
// `pass_flags` the per-pass bookkeeping. Every context is one shift, one mask and one lookup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mqdecoder.h"
#include "params.h"

struct StripeColumnState {
    uint32_t neighbourhood;
    uint32_t pass_flags;
};

// Reusable work area of one decoding thread; every buffer is a tracked block that grows on
// demand and is kept from code-block to code-block.
struct CodeBlockWork {
    uint64_t* samples;           // magnitudes at twice the scale (see the passes); 32-bit when they fit
    size_t sample_bytes;
    StripeColumnState* states;   // (ceil(h/4) + 2) x (w + 2) stripe columns
    size_t state_bytes;
    uint8_t* segment;            // current codeword segment plus its two terminator bytes
    size_t segment_capacity;
    uint8_t* joined;             // a raw segment joined across two layers
    size_t joined_capacity;
};

// One code-block to decode. The work sizes are the largest over the tile, so every job of the
// tile fits one work area.
struct CodeBlockDecodeJob {
    CodecContext* context;
    CodingParams* params;
    TileComponent* component;
    Subband* band;
    CodeBlock* codeblock;
    uint32_t component_index;
    size_t sample_bytes;
    size_t state_bytes;
    const float* table;     // the band's dequantisation table, or null
    uint32_t table_bits;    // the table holds 2^table_bits entries
    CodeBlockWork* work;    // null: decode_one_codeblock makes (and frees) its own area
    int32_t damage;         // out: 0, or the damage kind met in tolerant mode
    uint8_t report_damage;  // 1: also write the damage kind into the decoder status (inline use)
    uint8_t baseline_forms; // 1: decode with the passes built for every processor (the tests' comparison)
};

using CodeBlockWorkerFunc = void* (*)(void*);

// Decodes one code-block into its area of the component's sample matrix. Failures (abort 16,
// strict-mode damage 24, memory 1) go through ErrorExit; the caller on a worker thread catches
// them. Returns null (thread start-routine form).
void* decode_one_codeblock(void* job);

// Layer records of a code-block that a decode of `layer_count` layers reads, and the coded
// bytes they hold.
uint32_t codeblock_layer_records(const CodeBlock* cb, uint32_t layer_count);
uint64_t codeblock_data_bytes(const CodeBlock* cb, uint32_t layer_count);

// Sizes of the two work arrays for a code-block of h rows and w columns.
size_t codeblock_sample_bytes(CodecContext* ctx, uint32_t h, uint32_t w);
size_t codeblock_state_bytes(CodecContext* ctx, uint32_t h, uint32_t w);
// Work-area life cycle: arrays of the given sizes, segment buffers on demand.
void codeblock_work_init(CodecContext* ctx, CodeBlockWork* work, size_t sample_bytes, size_t state_bytes);
void codeblock_work_release(CodecContext* ctx, CodeBlockWork* work);

// Writes 32-bit stripe-ordered magnitudes of `planes` bit-planes (`states` at row 0, column 0)
// into the job's code-block area as decode_one_codeblock does; `vectorised` picks the SSE2 kernel
// where there is one, so that tests can hold the two forms against each other.
void codeblock_write_samples(const CodeBlockDecodeJob* job, uint32_t planes, const uint32_t* samples,
                             const StripeColumnState* states, bool vectorised);

// The dequantisation table of a band (irreversible, floating point): 2^bits floats, or null when
// the band's code-blocks need more than 9 bit-planes (or none). Released with SafeFreeInternal.
float* build_dequantisation_table(CodecContext* ctx, const TileComponent* tc, const Subband* band,
                                  uint32_t* bits);

// ---- Coding passes ----
// All passes take the code-block (for its height and width), the bit-plane p, the sample array,
// the state array at stripe 0 column 0 (moving w + 2 entries per stripe), and the MQ decoder,
// whose registers they read on entry and store on exit. The sample array is ordered by stripe
// column: row i, column j is entry 4 (w (i / 4) + j) + i % 4, the last stripe padded to four rows.

void significance_propagation_decode(CodecContext* ctx, const CodeBlock* cb, int p, uint64_t* samples,
                                     StripeColumnState* states, MQDecoder* mq, const uint8_t* zc_table);
void significance_propagation_decode_vertically_causal(CodecContext* ctx, const CodeBlock* cb, int p,
                                                       uint64_t* samples, StripeColumnState* states,
                                                       MQDecoder* mq, const uint8_t* zc_table);
void magnitude_refinement_decode(CodecContext* ctx, const CodeBlock* cb, int p, uint64_t* samples,
                                 StripeColumnState* states, MQDecoder* mq, const TileComponent* tc);
void significance_propagation_decode_raw(CodecContext* ctx, const CodeBlock* cb, int p, uint64_t* samples,
                                         StripeColumnState* states, MQDecoder* mq, const TileComponent* tc);
void magnitude_refinement_decode_raw(CodecContext* ctx, const CodeBlock* cb, int p, uint64_t* samples,
                                     StripeColumnState* states, MQDecoder* mq, const TileComponent* tc);
// Cleanup passes; return 0, or 2 when the segmentation symbol is wrong.
int cleanup_decode(CodecContext* ctx, const CodeBlock* cb, int p, uint64_t* samples, StripeColumnState* states,
                   MQDecoder* mq, const uint8_t* zc_table, const TileComponent* tc);
int cleanup_decode_vertically_causal(CodecContext* ctx, const CodeBlock* cb, int p, uint64_t* samples,
                                     StripeColumnState* states, MQDecoder* mq, const uint8_t* zc_table,
                                     const TileComponent* tc);

// Clears the state array of an h x w code-block (border included) and marks the absent rows of
// its last stripe. `states` is the start of the whole array (row 0, column 0).
void init_stripe_states(StripeColumnState* states, uint32_t h, uint32_t w);
// The zero-coding table of a band orientation.
const uint8_t* zero_coding_table(int32_t orientation);
