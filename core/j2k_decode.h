// Decoding a JPEG 2000 codestream held in an image record into the decoded record.
#pragma once

#include "params.h"

// Decodes source S into decoded record D with D's decoding controls. `out` may be null.
// `caller_buffer`/`caller_capacity` name a buffer the planes may be decoded into directly.
// Returns non-zero when the decoder wrote the output itself.
uint8_t internal_decode_j2k(CodecContext* ctx, int32_t arithmetic, uint64_t flags, int64_t threads, ImageRecord* S,
                            ImageRecord* D, ImageRecord* out, uint8_t* caller_buffer, uint64_t caller_capacity);

// The codestream inside a record: a bare codestream or the one a JP2 file points at.
// OV_J2K_ERR_NO_INPUT when the record holds none.
void codestream_of(CodecContext* ctx, const ImageRecord* r, const unsigned char** data, uint64_t* length);
// The decoding controls of decoded record D (levels, layers, components, region, tile,
// error handling, colour override) into a parse's record.
void take_decoding_controls(CodingParams* cp, const ImageRecord* D);

// Size of the decoded image for a parsed record.
void get_size_from_param(CodecContext* ctx, const CodingParams* cp, uint64_t* rows, uint64_t* cols);

// Lists every tile-part of the codestream in the record's tile-part table (the header scan
// leaves the table empty); unlisted entries at its end are zero.
void tile_parts_from_j2k(CodecContext* ctx, ImageRecord* r, uint64_t flags);
