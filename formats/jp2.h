// JP2 files: the box reader with restricted ICC profiles, and the writer that wraps a
// codestream.
#pragma once

#include "image_info.h"

// Walks the boxes of the JP2 file held in `r` (flags bit 0, OV_J2K_FLAG_INPUT_MAPPED: in its
// mapped file, else in its data) and fills its geometry, channels, capture resolution, JP2
// information and metadata boxes and the codestream start. 201 when the file does not start
// as a JP2 file, 204 for boxes that do not fit or contradict themselves, 220 for colour
// channel definitions that repeat an association.
void image_info_from_jp2(CodecContext* ctx, ImageRecord* r, uint64_t flags);

// Parses a restricted ICC profile into the record's JP2 information for samples of `bits`:
// a copy of the profile, and for the output a grey look-up table or a colour table with its
// matrix. 204 when the profile or one of the tags read does not fit in `length`.
void read_ICC_Profile(CodecContext* ctx, ImageRecord* r, const unsigned char* profile, uint64_t length,
                      uint32_t bits);

// An 8-byte box header: LBox, then TBox (four characters), big-endian.
void JP2_write_box_type(ByteStream* s, uint32_t type, uint32_t length);

// Writes into `s` a JP2 file around the codestream held in O's data and length, with O's JP2
// options and capture resolution and the metadata boxes and capture resolution of `source`
// (may be null). The image header follows the codestream's own size segment.
void JP2_write_codestream(ByteStream* s, ImageRecord* O, const ImageRecord* source);
