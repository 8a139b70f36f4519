// Memory-mapped input and output files.
#pragma once

#include "utils.h"

struct MemoryMappedFile {
    unsigned char* base;
    int32_t fd;  // -1 = no file
    uint64_t length;
};

inline void mapped_file_init(MemoryMappedFile* f) {
    f->base = nullptr;
    f->fd = -1;
    f->length = 0;
}

uint64_t internal_memory_mapped_file_size_UNIX(CodecContext* ctx, MemoryMappedFile* file);
unsigned char* internal_set_memory_mapped_input_file_UNIX(CodecContext* ctx, const char* path, MemoryMappedFile* file);
unsigned char* internal_set_memory_mapped_output_file_UNIX(CodecContext* ctx, const char* path, MemoryMappedFile* file,
                                                           uint64_t size);
// `old_size` is the size of the current mapping, which is moved or released.
unsigned char* internal_resize_memory_mapped_output_file_UNIX(CodecContext* ctx, uint64_t old_size,
                                                              MemoryMappedFile* file, uint64_t new_size);
void internal_release_memory_mapped_file_UNIX(CodecContext* ctx, MemoryMappedFile* file, uint64_t size,
                                              uint64_t final_size);
