// The region-of-interest mask record: one byte per pixel of the input image (non-zero
// inside the region), with row pointers the encoder hands to its tile loader.
#pragma once

#include "codec.h"

// The mask rows (`rows` pointers, `cols` bytes each), or null when no mask is set.
inline uint8_t** roi_mask_rows(const ImageRecord* mask) { return static_cast<uint8_t**>(mask->mask_rows); }

// Mask from an image in memory; `type` 0 detects it from the bytes.
uint32_t internal_roi_from_image(CodecHandle* h, const unsigned char* data, uint64_t length, int32_t type);
// Mask from raw samples of |bits| (1 to 16) each, packed row after row, most significant bit
// first; `available` is how many bytes `data` holds.
uint32_t internal_roi_from_raw(CodecHandle* h, const unsigned char* data, uint64_t available, uint64_t rows,
                               uint64_t cols, int32_t bits);
// Draws an OvJ2kRoiShape clipped to the mask, making an empty mask of the input's size first.
uint32_t internal_roi_add_shape(CodecHandle* h, int32_t shape, int64_t x, int64_t y, uint64_t width,
                                uint64_t height);
