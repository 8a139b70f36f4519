// The stages of a library configuration as the pipeline in core reaches them. Core never
// includes the decoder, encoder or format folders: each library configuration defines
// pipeline_entries() once (formats_extra/entries_full.cpp for the full library), and an
// entry it lacks is null, which the pipeline answers with OV_J2K_ERR_NOT_IN_BUILD.
#pragma once

#include <span>

#include "params.h"

class FileSink;

// Reader and writer of one image file type; any of the three may be null.
struct FormatEntry {
    int32_t type;
    // Fills the input record's geometry from the file's header.
    void (*record_info)(CodecContext* ctx, ImageRecord* r);
    // Reads the samples of input S into tracked planes of the decoded record D.
    void (*load)(CodecContext* ctx, ImageRecord* S, ImageRecord* D);
    // Writes D as a file: into O's data (a caller's buffer there is honoured), or, with
    // `sink`, straight into the named file, leaving O's length as the size written.
    void (*write)(CodecContext* ctx, ImageRecord* D, ImageRecord* O, FileSink* sink);
};

struct PipelineEntries {
    // The codestream parser; `layers` points at the layer count of `params`.
    void (*parse_j2k_file)(CodecContext* ctx, const unsigned char* data, uint64_t length, CodingParams* params,
                           uint16_t* layers);
    std::span<const FormatEntry> formats;
    // The JP2 box reader (boxes into the input record) and writer (a codestream wrapped).
    void (*image_info_from_jp2)(CodecContext* ctx, ImageRecord* r, uint64_t flags);
    void (*jp2_write_codestream)(ByteStream* s, ImageRecord* O, const ImageRecord* source);
    // The JPEG 2000 encoder: the decoded record `source` to a codestream in `output`.
    // Returns 0 or OV_J2K_ERR_BUFFER_TOO_SMALL.
    uint32_t (*encode_j2k)(CodecContext* ctx, int32_t arithmetic, uint64_t flags, int64_t threads, ImageRecord* input,
                           ImageRecord* source, ImageRecord* output, ImageRecord* roi);
    // The rewrite without decoding: input S rewritten as the options of output O and the
    // decoding controls of D ask, the codestream left in O's data (an output-allocator
    // block); and its per-tile step, which the tile driver calls in the rewrite parse mode.
    void (*rewrite_j2k)(CodecContext* ctx, uint64_t flags, int64_t threads, ImageRecord* S, ImageRecord* D,
                        ImageRecord* O);
    void (*reformat_data)(CodecContext* ctx, CodingParams* params);
};

const PipelineEntries& pipeline_entries();

// The configuration's entry for an image type, or null.
const FormatEntry* format_entry(int32_t type);
