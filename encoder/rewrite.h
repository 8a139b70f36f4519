// The rewrite of a JPEG 2000 codestream without decoding it: the packet headers of every
// tile are read, and the kept code-block data is written again under new packet headers,
// with fewer resolutions, layers or components, one tile, another progression order,
// other markers or precinct sizes.
#pragma once

#include "params.h"

// Rewrites input S as the decoding controls of D and the options of O ask. The codestream
// is left in O's data and length (a block of the output allocator), O's rows, cols and
// channels describe the image it holds. Failures leave through the error exit.
void rewrite_j2k(CodecContext* ctx, uint64_t flags, int64_t threads, ImageRecord* S, ImageRecord* D,
                 ImageRecord* O);

// Writes the current tile of input record `in` (its packets read, no code-block decoded)
// into the output codestream of in->rewrite_output, the main header before the first tile.
// The component records are reduced for dropped resolutions as the decoder's output set-up
// reduces them; the tile clean-up undoes that.
void reformat_data(CodecContext* ctx, CodingParams* in);
