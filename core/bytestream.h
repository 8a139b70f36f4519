// Growable output buffers and a read cursor over input bytes.
#pragma once

#include "fileutil.h"

struct ByteStream {
    unsigned char* data;
    MemoryMappedFile* mapped_file;
    uint8_t mapped;
    uint64_t capacity;    // writing: bytes reserved; reading: data length
    uint64_t free_bytes;  // writing: reserved bytes not yet written; reading: position
    CodecContext* context;
};

void* bs_malloc(CodecContext* ctx, size_t size);
void bs_free(CodecContext* ctx, void* block);
void* bs_realloc(CodecContext* ctx, void* block, size_t new_size, size_t old_size);

void bytestream_init(CodecContext* ctx, ByteStream* s);
void bytestream_write_byte(ByteStream* s, unsigned char byte);
void bytestream_write_buffer(ByteStream* s, const unsigned char* bytes, uint64_t n);
void bytestream_increase_size(CodecContext* ctx, ByteStream* s, uint64_t n);
void bytestream_end(ByteStream* s);
void bytestream_free_output_buffer(CodecContext* ctx, ByteStream* s);
void bytestream_open_for_read(ByteStream* s, const unsigned char* data, uint64_t length);
unsigned char bytestream_read(ByteStream* s);

inline uint64_t bytestream_length(const ByteStream* s) { return s->capacity - s->free_bytes; }

// Hands the stream's first `length` bytes to the caller's output function; its answer says
// who releases them (anything but OV_J2K_CALLBACK_RELEASE or OV_J2K_CALLBACK_KEEP cancels
// with OV_J2K_ERR_ABORTED). The stream starts afresh. Nothing for no bytes.
void call_output_callback(CodecContext* ctx, ByteStream* stream, uint64_t length, OvJ2kOutputCallback function,
                          void* function_context);
