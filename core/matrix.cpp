#include "matrix.h"

#include <cstring>

namespace {

// Builds k-1 pointer levels and one data block. Any zero extent gives NULL.
void* alloc_nd(CodecContext* ctx, const size_t* ext, int k, size_t elem, int zero) {
    if (elem == 0) return nullptr;
    for (int i = 0; i < k; ++i)
        if (ext[i] == 0) return nullptr;
    size_t count[7];  // entries in level i (level k-1 is the data block, in elements)
    count[0] = ext[0];
    for (int i = 1; i < k; ++i) count[i] = checked_mul(ctx, count[i - 1], ext[i]);
    size_t data_bytes = checked_mul(ctx, count[k - 1], elem);

    void** levels[6];
    for (int i = 0; i < k - 1; ++i) levels[i] = static_cast<void**>(SafeMallocInternal(ctx, checked_mul(ctx, count[i], sizeof(void*))));
    auto* data = static_cast<unsigned char*>(zero ? SafeCallocInternal(ctx, data_bytes) : SafeMallocInternal(ctx, data_bytes));

    for (int i = 0; i < k - 1; ++i) {
        size_t stride_next = ext[i + 1];
        if (i == k - 2) {
            size_t row_bytes = ext[k - 1] * elem;
            for (size_t j = 0; j < count[i]; ++j) levels[i][j] = data + j * row_bytes;
        } else {
            void** next = levels[i + 1];
            for (size_t j = 0; j < count[i]; ++j) levels[i][j] = next + j * stride_next;
        }
    }
    return levels[0];
}

void free_nd(CodecContext* ctx, void* array, int k) {
    if (!array) return;
    void* levels[7];
    levels[0] = array;
    for (int i = 1; i < k; ++i) levels[i] = static_cast<void**>(levels[i - 1])[0];
    if (levels[k - 1]) SafeFreeInternal(ctx, levels[k - 1]);
    for (int i = k - 2; i >= 0; --i) SafeFreeInternal(ctx, levels[i]);
}

}  // namespace

void** Alloc2DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t elem, int zero) {
    const size_t e[] = {e1, e2};
    return static_cast<void**>(alloc_nd(ctx, e, 2, elem, zero));
}
void*** Alloc3DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t e3, size_t elem, int zero) {
    const size_t e[] = {e1, e2, e3};
    return static_cast<void***>(alloc_nd(ctx, e, 3, elem, zero));
}
void**** Alloc4DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t e3, size_t e4, size_t elem, int zero) {
    const size_t e[] = {e1, e2, e3, e4};
    return static_cast<void****>(alloc_nd(ctx, e, 4, elem, zero));
}
void***** Alloc5DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t e3, size_t e4, size_t e5, size_t elem,
                          int zero) {
    const size_t e[] = {e1, e2, e3, e4, e5};
    return static_cast<void*****>(alloc_nd(ctx, e, 5, elem, zero));
}
void****** Alloc6DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t e3, size_t e4, size_t e5, size_t e6,
                           size_t elem, int zero) {
    const size_t e[] = {e1, e2, e3, e4, e5, e6};
    return static_cast<void******>(alloc_nd(ctx, e, 6, elem, zero));
}
void******* Alloc7DInternal(CodecContext* ctx, size_t e1, size_t e2, size_t e3, size_t e4, size_t e5, size_t e6,
                            size_t e7, size_t elem, int zero) {
    const size_t e[] = {e1, e2, e3, e4, e5, e6, e7};
    return static_cast<void*******>(alloc_nd(ctx, e, 7, elem, zero));
}

void Free2D(CodecContext* ctx, void* a) { free_nd(ctx, a, 2); }
void Free3D(CodecContext* ctx, void* a) { free_nd(ctx, a, 3); }
void Free4D(CodecContext* ctx, void* a) { free_nd(ctx, a, 4); }
void Free5D(CodecContext* ctx, void* a) { free_nd(ctx, a, 5); }
void Free6D(CodecContext* ctx, void* a) { free_nd(ctx, a, 6); }
void Free7D(CodecContext* ctx, void* a) { free_nd(ctx, a, 7); }

void** Alloc2DOffsetInternal(CodecContext* ctx, size_t e1, size_t e2, size_t b1, size_t b2, size_t elem, int zero) {
    size_t rows = checked_add(ctx, e1, checked_mul(ctx, 2, b1));
    size_t cols = checked_add(ctx, e2, checked_mul(ctx, 2, b2));
    void** a = Alloc2DInternal(ctx, rows, cols, elem, zero);
    if (!a) return nullptr;
    for (size_t i = 0; i < rows; ++i) a[i] = static_cast<unsigned char*>(a[i]) + b2 * elem;
    return a + b1;
}

void Free2DOffset(CodecContext* ctx, void** a, size_t b1, size_t b2, size_t elem) {
    if (!a) return;
    void** base = a - b1;
    base[0] = static_cast<unsigned char*>(base[0]) - b2 * elem;
    Free2D(ctx, base);
}
