// Arrays of two to seven dimensions: pointer levels over one contiguous data block.
#pragma once

#include "utils.h"

void** Alloc2DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t elem, int zero);
void*** Alloc3DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t e3, size_t elem, int zero);
void**** Alloc4DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t e3, size_t e4, size_t elem, int zero);
void***** Alloc5DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t e3, size_t e4, size_t e5, size_t elem,
                          int zero);
void****** Alloc6DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t e3, size_t e4, size_t e5, size_t e6,
                           size_t elem, int zero);
void******* Alloc7DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t e3, size_t e4, size_t e5, size_t e6,
                            size_t e7, size_t elem, int zero);

void Free2D(CodecContext* ctx, void* array);
void Free3D(CodecContext* ctx, void* array);
void Free4D(CodecContext* ctx, void* array);
void Free5D(CodecContext* ctx, void* array);
void Free6D(CodecContext* ctx, void* array);
void Free7D(CodecContext* ctx, void* array);

// A 2-D array addressable from row -b1 and column -b2.
void** Alloc2DOffsetInternal(CodecContext* ctx, size_t e1, size_t e2, size_t b1, size_t b2, size_t elem, int zero);
void Free2DOffset(CodecContext* ctx, void** array, size_t b1, size_t b2, size_t elem);

// Typed view for the common 2-D case.
template <class T>
T** alloc_2d(CodecContext* ctx, size_t rows, size_t cols, bool zero = true) {
    return reinterpret_cast<T**>(Alloc2DInternal(ctx, rows, cols, sizeof(T), zero ? 1 : 0));
}
