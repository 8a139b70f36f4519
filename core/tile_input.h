// Loading a tile for the encoder: the image's samples into each component's sample
// matrix in the working format of its path (DC-shifted integers for the 5/3 wavelet,
// floats or 16-bit fixed point for the 9/7), with the forward colour transform of
// components 0 to 2 and the tile's part of the region-of-interest mask.
#pragma once

#include "params.h"

// The samples of one channel: row pointers over its plane on the component grid (row m
// is component row m, one or two bytes per sample by its precision).
using ChannelRows = const uint8_t* const*;

// The region-of-interest mask over the reference grid: one byte per position, non-zero inside.
struct RoiMaskView {
    const uint8_t* const* rows;
    uint64_t height, width;
};

// Stores tile `tile`'s rectangle (clipped to the image) and index in `cp`.
void set_tile_rectangle(CodingParams* cp, uint32_t tile);

// Whether a component's reversible samples stay within 16 bits through every level of its
// forward transform, whatever the image: unsigned samples of the 5/3 path without the wavelet
// transform across components. The tile loader stores such components in 16 bits.
bool forward_fits_16bit(const CodingParams* cp, const TileComponent& tc);

// Loads tile `tile` from the channels' planes (`planes[c]`, one per component), or, with a
// region list, from the regions that meet the tile. Returns 1 when no region meets the
// tile (nothing loaded), else 0. `mask` may be null.
int load_image_tile(CodecContext* ctx, CodingParams* cp, uint32_t tile, const ChannelRows* planes,
                    const RegionBuffer* regions, const RoiMaskView* mask);
// Loads tile `tile` from the input's mapped raw file (planar or interleaved). A file
// shorter than its layout gives OV_J2K_ERR_FILE_READ, another type
// OV_J2K_ERR_UNSUPPORTED_FORMAT.
int load_image_tile_from_file(CodecContext* ctx, CodingParams* cp, uint32_t tile, const RoiMaskView* mask,
                              const ImageRecord* input);
// Whether some region of the list meets the rectangle.
bool regions_meet(const RegionBuffer* regions, uint64_t x0, uint64_t y0, uint64_t width, uint64_t height);

// Sample converters into a new matrix of rows x cols samples, reading rows first_row ..
// and columns first_col .. of one channel's plane, DC-shifted by the precision byte
// `coded` (none for signed samples). Null for a depth byte of 0, and from the 16-bit form
// for signed samples. With `cp`, bands of rows run side by side on its threads.
void** LoadIntMatrix(CodecContext* ctx, uint64_t rows, uint64_t cols, uint64_t first_row, uint64_t first_col,
                     ChannelRows plane, uint8_t depth, uint8_t coded, const CodingParams* cp = nullptr);
void** LoadIntMatrix_16bit(CodecContext* ctx, uint64_t rows, uint64_t cols, uint64_t first_row, uint64_t first_col,
                           ChannelRows plane, uint8_t depth, uint8_t coded, const CodingParams* cp = nullptr);
void** IntToFixed16Matrix(CodecContext* ctx, uint64_t rows, uint64_t cols, uint64_t first_row, uint64_t first_col,
                          ChannelRows plane, uint8_t depth, uint8_t coded, const CodingParams* cp = nullptr);
void** IntToFloatMatrix(CodecContext* ctx, uint64_t rows, uint64_t cols, uint64_t first_row, uint64_t first_col,
                        ChannelRows plane, uint8_t depth, uint8_t coded, const CodingParams* cp = nullptr);

// Forward colour transforms in place over three equally sized sample matrices.
template <class T>
void rct_forward(T** c0, T** c1, T** c2, uint64_t rows, uint64_t cols);
void ict_forward(float** c0, float** c1, float** c2, uint64_t rows, uint64_t cols);
void ict_forward_fixed(int16_t** c0, int16_t** c1, int16_t** c2, uint64_t rows, uint64_t cols);

// One row of n samples of the fused 8-bit forward colour transforms, from the unsigned samples
// of channels 0 to 2, DC shift included: the reversible one into 32- or 16-bit integers, the
// irreversible one into floats. Vectorised; the _scalar forms are the reference they give the
// same samples as, bit for bit.
template <class T>
void rct_row_u8(const uint8_t* r, const uint8_t* g, const uint8_t* b, T* y, T* u, T* v, size_t n);
template <class T>
void rct_row_u8_scalar(const uint8_t* r, const uint8_t* g, const uint8_t* b, T* y, T* u, T* v, size_t n);
void ict_row_u8(const uint8_t* r, const uint8_t* g, const uint8_t* b, float* y, float* cb, float* cr, size_t n);
void ict_row_u8_scalar(const uint8_t* r, const uint8_t* g, const uint8_t* b, float* y, float* cb, float* cr, size_t n);

// Sample range (max - min) of every component of the current tile, as its peak.
void GetMatrixRange(CodingParams* cp);
