// The output pipeline's stages and the input set-up helpers that the interface
// functions of input and output share.
#pragma once

#include <cstdio>

#include "codec.h"

// Raises 203 unless `type` is an accepted output type.
void internal_validate_output_type(CodecHandle* h, int32_t type);

// Turns the input into the output the output record asks for. *buffer non-NULL is the
// caller's buffer with its capacity in *length. Returns 0 or OV_J2K_ERR_BUFFER_TOO_SMALL;
// other failures raise.
uint32_t internal_get_output_image(CodecHandle* h, unsigned char** buffer, uint64_t* length);

// Fills D from S. `direct_buffer`/`direct_capacity`: a caller's buffer the codestream
// decoder may write planar samples into. Non-zero: the decoder wrote the output itself.
uint32_t internal_decode_image(CodecHandle* h, int32_t arithmetic, uint64_t flags, ImageRecord* S, ImageRecord* D,
                               ImageRecord* O, unsigned char* direct_buffer, uint64_t direct_capacity);

// Adapts the decoded record and runs the writer of the output type (bits: the raw
// container total, 0 = byte-aligned). Returns 0 or OV_J2K_ERR_BUFFER_TOO_SMALL.
uint32_t internal_encode_image(CodecHandle* h, int32_t arithmetic, int32_t bits);

struct CodingParams;
// Appends (append != 0) or writes the stream's bytes to the file the output record names
// (103 when it cannot be opened or written), then releases the stream's buffer and starts
// the stream afresh. Tile-by-tile file output of the encoder.
void write_j2ktile_tofile(CodecContext* ctx, CodingParams* params, ByteStream* stream, int append, ImageRecord* O);

// Wraps the codestream in the output record's data (a tracked block) into a JP2 file with the
// output's JP2 options and the input's metadata, ICC profile and capture resolution. With a
// caller's buffer the file is copied into it when it fits; otherwise only the output length
// tells the size needed. Without one the file becomes the output's data.
void internal_wrap_jp2(CodecHandle* h, unsigned char* caller, uint64_t capacity);

// A pipeline stage this build does not (yet) hold.
[[noreturn]] void stage_not_built(CodecContext* ctx);

// Clears every pointer of `r` into [base, base + size): the caller's memory must never
// be released by a reset.
void detach_caller_memory(ImageRecord* r, const void* base, uint64_t size);

// Reads a file whole, or its first 100000 bytes, into a new tracked block (100 cannot be
// examined, opened or is empty; 102 short read). With `file` NULL the file is closed.
void internal_load_file(CodecContext* ctx, const char* path, FILE** file, uint64_t* length, unsigned char** buffer,
                        bool head_only);
void internal_load_file_w(CodecContext* ctx, const char* path, FILE** file, uint64_t* length,
                          unsigned char** buffer, bool head_only);

// A tracked copy of a string.
char* tracked_strdup(CodecContext* ctx, const char* s);
