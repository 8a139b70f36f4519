// The encoder driver: the decoded image record to a JPEG 2000 codestream, tile by tile.
#pragma once

#include "image_info.h"

// Encodes `source` (the decoded image) as the options of `output` ask: into the output
// record's data (a caller's buffer there is used when the codestream fits it, else the
// needed length is left in its length), into the named file (`flags` with
// OV_J2K_FLAG_OUTPUT_DIRECT), or piece by piece through its output function; one quality
// layer per call while layer streaming. `input` is the image as the caller set it (its
// regions or mapped file are read here), `roi` the region-of-interest mask record.
// `arithmetic` is the object's fixed-point option, `threads` its worker-thread option.
// Returns 0, or OV_J2K_ERR_BUFFER_TOO_SMALL when the output does not fit a caller's
// buffer (the length needed in the output record's length); failures leave through the
// error exit.
uint32_t internal_encode_j2k(CodecContext* ctx, int32_t arithmetic, uint64_t flags, int64_t threads,
                             ImageRecord* input, ImageRecord* source, ImageRecord* output, ImageRecord* roi);
