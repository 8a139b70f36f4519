// Per-tile decoder set-up: marker records into components, subbands, quantiser
// steps, code-block partition and per-code-block records; and the clean-up after a tile.
#pragma once

#include <cstdint>

#include "bytestream.h"
#include "codeblock.h"

struct CodingParams;
struct TileComponent;

// Fills the tile's component records from the coding-style, quantisation and
// ROI records that apply; `layers` receives the COD layer count.
void setup_decoder(CodecContext* ctx, CodingParams* params, uint16_t* layers);
// The two halves of setup_decoder, for a caller that acts between them: the component records
// (coding style, size, subband list, quantisation, ROI shift), then the code-block partition.
void setup_tile_components(CodecContext* ctx, CodingParams* params, uint16_t* layers);

// The code-blocks a decode of the current tile keeps records for when it needs fewer than the
// tile has: per subband, in the order of setup_code_blocks_kept, its layout and the range kept.
// The others are only read past in the packets.
struct KeptCodeBlocks {
    CodecContext* ctx = nullptr;
    bool window = false;  // the tile is decoded as a window (else a reduction drops bands)
    uint64_t count = 0;   // subbands; 0: every code-block is kept
    SubbandLayout* layouts = nullptr;
    CodeBlockRange* ranges = nullptr;
    ~KeptCodeBlocks();
};
// Decides which code-blocks a decode of the current tile keeps (after the tile's read values are
// prepared): those a window needs, or with a reduction those of the levels decoded. Leaves
// `kept` empty when every code-block is needed.
void plan_kept_code_blocks(CodecContext* ctx, const CodingParams* params, KeptCodeBlocks* kept);

// The code-block partition, of the kept code-blocks only when `kept` names some.
void setup_tile_partition(CodecContext* ctx, CodingParams* params, const KeptCodeBlocks* kept = nullptr);

// Mb, zero bit-planes and pass records of every code-block of the tile (right after setup_decoder).
// A subband's bit-planes are checked when its grid has code-blocks, kept or not.
void complete_code_blocks(CodecContext* ctx, CodingParams* params, const KeptCodeBlocks* kept = nullptr);

// Largest number of coding passes a code-block of `tc` may receive.
uint32_t codeblock_max_passes(const CodeBlock* cb, const TileComponent* tc);
// The same for any code-block of subband `b` (its Mb taken from the band).
uint32_t band_max_passes(const TileComponent* tc, const Subband* b);

// Releases everything of the tile; `decoded` non-zero when the output set-up (or
// the rewrite) reduced the component records, which is undone here. Repositions
// the stream after the tile's first tile-part and returns the new list index.
int64_t cleanup_decoder(CodecContext* ctx, CodingParams* params, ByteStream* stream, int decoded);

// Drops the records that a tile-part header added (coding style, quantisation,
// ROI, the tile's POC list, PPT) without touching the tile's partition.
void drop_tile_header_records(CodecContext* ctx, CodingParams* params);

// The step a decoder takes for a band of `tc` from its exponent and mantissa: in sample
// units, or in the fixed-point arithmetic relative to the band's range.
float dequantisation_step(const CodingParams* p, const TileComponent& tc, int32_t orientation, int32_t eps,
                          uint32_t mu);

// Gain exponent of a subband orientation: 0 LL, 1 LH and HL, 2 HH, 0 otherwise.
uint32_t get_subband_Rb_adjustment(int32_t orientation);
