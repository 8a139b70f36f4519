// PGX reader and writer: a one-line header and the samples of one component.
#pragma once

#include "image_info.h"

class FileSink;

// Parses the header (1 on any violation, or a depth outside 1..16; 3 when fewer sample
// bytes follow than the header describes) and stores the precision byte, rows and columns.
// With `plane` set, a tracked plane of rows x columns samples in host order is made and
// stored there; without, only the header is read.
void pgx_load_image_mem(CodecContext* ctx, const unsigned char* data, uint64_t length, uint8_t* precision,
                        uint64_t* rows, uint64_t* cols, void** plane);
// The header information step for an input record holding a PGX file.
void pgx_record_info(CodecContext* ctx, ImageRecord* r);

// Size of the file pgx_write_image_mem produces.
uint64_t pgx_get_output_filesize(CodecContext* ctx, uint64_t rows, uint64_t cols, uint8_t precision);
// Writes "PG LM" with the plane's bytes. *data NULL: a buffer is made with bs_malloc;
// otherwise it is the caller's with capacity *length, and when too small only the size is
// stored. *length receives the size.
void pgx_write_image_mem(CodecContext* ctx, const void* plane, uint8_t precision, uint64_t rows, uint64_t cols,
                         unsigned char** data, uint64_t* length);
// The same file written to `sink`, which it begins and ends.
void pgx_write_image_file(CodecContext* ctx, const void* plane, uint8_t precision, uint64_t rows, uint64_t cols,
                          FileSink* sink);

// The format's entries: samples of input S into the decoded record D, and D written as
// a file into O's data or, with `sink`, into the named file.
void pgx_load_record(CodecContext* ctx, ImageRecord* S, ImageRecord* D);
void pgx_write_record(CodecContext* ctx, ImageRecord* D, ImageRecord* O, FileSink* sink);
