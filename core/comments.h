// Comment records (COM marker segments) kept as tracked arrays.
#pragma once

#include "utils.h"

struct CommentRecord {
    unsigned char* data;
    uint32_t registration;
    uint32_t length;
    int32_t placement;  // -1 main header, 0 tile-part header
    uint32_t tile_index;
    uint32_t tile_part;
};

void internal_add_comment(CodecContext* ctx, int32_t* count, CommentRecord** array, const unsigned char* bytes,
                          uint32_t registration, uint32_t length, int32_t placement);
void internal_add_comment_TP(CodecContext* ctx, int32_t* count, CommentRecord** array, const unsigned char* bytes,
                             uint32_t registration, uint32_t length, int32_t placement, uint32_t tile_index,
                             uint32_t tile_part);
void internal_free_comments(CodecContext* ctx, int32_t* count, CommentRecord** array);
