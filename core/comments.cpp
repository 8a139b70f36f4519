#include "comments.h"

#include <cstring>

void internal_add_comment(CodecContext* ctx, int32_t* count, CommentRecord** array, const unsigned char* bytes,
                          uint32_t registration, uint32_t length, int32_t placement) {
    if (registration > 1) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    // Allocate everything first so a failure leaves the count matching the array.
    unsigned char* copy = nullptr;
    if (length) {
        copy = static_cast<unsigned char*>(SafeMallocInternal(ctx, length));
        std::memcpy(copy, bytes, length);
    }
    size_t n = static_cast<size_t>(*count) + 1;
    CommentRecord* grown;
    try {
        size_t bytes_needed = checked_mul(ctx, n, sizeof(CommentRecord));
        grown = static_cast<CommentRecord*>(*array ? SafeReallocInternal(ctx, *array, bytes_needed)
                                                   : SafeMallocInternal(ctx, bytes_needed));
    } catch (...) {
        if (copy) SafeFreeInternal(ctx, copy);
        throw;
    }
    *array = grown;
    CommentRecord& r = grown[n - 1];
    std::memset(&r, 0, sizeof(r));
    r.data = copy;
    r.registration = registration;
    r.length = length;
    r.placement = placement;
    *count = static_cast<int32_t>(n);
}

void internal_add_comment_TP(CodecContext* ctx, int32_t* count, CommentRecord** array, const unsigned char* bytes,
                             uint32_t registration, uint32_t length, int32_t placement, uint32_t tile_index,
                             uint32_t tile_part) {
    if (registration > 1) ErrorExit(ctx, OV_J2K_ERR_INVALID_ARGUMENT);
    internal_add_comment(ctx, count, array, bytes, registration, length, placement);
    if (placement == 0) {
        CommentRecord& r = (*array)[*count - 1];
        r.tile_index = tile_index & 0xFFFF;
        r.tile_part = tile_part & 0xFF;
    }
}

void internal_free_comments(CodecContext* ctx, int32_t* count, CommentRecord** array) {
    if (*array) {
        for (int32_t i = 0; i < *count; ++i)
            if ((*array)[i].data) SafeFreeInternal(ctx, (*array)[i].data);
        SafeFreeInternal(ctx, *array);
    }
    *array = nullptr;
    *count = 0;
}
