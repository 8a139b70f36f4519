// PNM (P1 to P6) reader and writer.
#pragma once

#include "image_info.h"

class FileSink;

struct PnmHeader {
    int32_t format;  // the digit after "P", 1 to 6
    uint64_t channels;
    uint64_t rows, cols;
    uint8_t precision[3];
    uint32_t maxima[3];  // (1 << precision) - 1, 0 for a channel the file lacks
};

// Parses the header, gives `r` its rows, columns and a fresh channel array with the
// channel description, and returns the first byte behind the header (200 bad token,
// 202 unusable size or maximum).
const unsigned char* pnm_image_info(CodecContext* ctx, ImageRecord* r, const unsigned char* data, uint64_t length,
                                    PnmHeader* header);
// The header information step for an input record holding a PNM file.
void pnm_record_info(CodecContext* ctx, ImageRecord* r);
// Reads the header into `input` and the samples into tracked planes of `decoded`
// (3 when the samples are short or do not parse).
void pnm_load_image_mem(CodecContext* ctx, const unsigned char* data, uint64_t length, ImageRecord* input,
                        ImageRecord* decoded, uint32_t maxima[3], uint64_t* rows, uint64_t* cols);

// Writes grey (planes[1] and planes[2] with maximum 0) or colour samples as the variant
// the image calls for: P4 for 1-bit, P5/P6 up to 8 bits, P2/P3 text above. Planes hold one
// byte per sample for maxima up to 255, else two (host order). *data NULL: a buffer is
// made with bs_malloc; otherwise it is the caller's with capacity *length, and when too
// small only the size is stored. *length receives the size.
void pnm_write_image_mem(CodecContext* ctx, const void* const planes[3], const uint32_t maxima[3], uint64_t rows,
                         uint64_t cols, unsigned char** data, uint64_t* length, bool interleaved);
// The same file written to `sink`, which it begins and ends; nothing is begun when there
// is nothing to write.
void pnm_write_image_file(CodecContext* ctx, const void* const planes[3], const uint32_t maxima[3], uint64_t rows,
                          uint64_t cols, FileSink* sink, bool interleaved);

// The format's entries: samples of input S into the decoded record D, and D written as
// a file into O's data or, with `sink`, into the named file.
void pnm_load_record(CodecContext* ctx, ImageRecord* S, ImageRecord* D);
void pnm_write_record(CodecContext* ctx, ImageRecord* D, ImageRecord* O, FileSink* sink);
