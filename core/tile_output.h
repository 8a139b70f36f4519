// Writing a decoded tile into the output planes: inverse colour transform,
// DC shift, rounding, clamping, cropping and placement.
#pragma once

#include "params.h"

// One output plane of the decoded image, laid out on its own sample grid.
struct OutputPlane {
    uint8_t** rows;     // plane rows, `bytes` per sample
    uint64_t x0, y0;    // grid coordinates of the plane's first sample
    uint64_t width, height;
    uint64_t xr, yr;    // reference-grid units per plane sample
    uint32_t bytes;     // 1 or 2
};

// The part of the reference grid that is output: the selected tile or the
// image, intersected with the decode region. Empty when x1 <= x0 or y1 <= y0.
struct OutputArea {
    uint64_t x0, y0, x1, y1;
};
OutputArea decode_output_area(const CodingParams* cp);

// Plane geometry of one component over the output area at factors (xr, yr).
OutputPlane plane_geometry(const OutputArea& a, uint64_t xr, uint64_t yr, uint32_t bytes);

// Whether the inverse colour transform of the current tile needs the components
// on a common grid, and that grid's factors (the GCD of all factors).
bool colour_transform_common_grid(const CodingParams* cp, uint64_t* gx, uint64_t* gy);
// Whether the current tile's components 0-2 go through the inverse colour transform.
bool colour_transform_active(const CodingParams* cp);

// One row of the reversible 8-bit RGB output: inverse transform, DC shift and clamp of n samples
// (int16_t or int32_t). The plain form handles [from, n); the other is vectorised where it can.
template <class T>
void rct_row_8bit_scalar(const T* Y, const T* U, const T* V, uint8_t* R, uint8_t* G, uint8_t* B, uint64_t from,
                         uint64_t n);
template <class T>
void rct_row_8bit(const T* Y, const T* U, const T* V, uint8_t* R, uint8_t* G, uint8_t* B, uint64_t n);

// Writes the current tile's components into `planes` (one per component).
void write_image_tile(CodecContext* ctx, CodingParams* cp, OutputPlane* planes, uint32_t plane_count);

// Output planes of one decode, made at the first tile and kept to the end.
struct DecodeOutput {
    OutputPlane* planes;     // one per output component
    void** blocks;           // each plane's samples: a tracked block, or inside the caller's buffer
    uint8_t* in_caller;      // 1 when the plane lies in the caller's buffer
    uint32_t count;
    uint8_t* caller_buffer;  // where the caller wants the samples, or null
    uint64_t caller_capacity;
    uint64_t caller_used;    // bytes of the caller's buffer given to planes so far
    uint8_t caller_checked;     // whether the planes may go into the caller's buffer has been settled
    uint8_t caller_fits;        // they may: the output components' planes are the output as laid out
    // A finished tile's sample matrix per component (row pointers over one data block, or null),
    // kept for the next tile of no larger size: tiles of one size would otherwise map, fault in
    // and unmap the same memory again and again.
    void*** spares;
};

// Geometry of a plane at factors (xr, yr) over the output area: the component's own extent there,
// ceil(x1 / xr) - ceil(x0 / xr) by ceil(y1 / yr) - ceil(y0 / yr).
OutputPlane output_plane_layout(const CodingParams* cp, uint64_t xr, uint64_t yr, uint32_t bytes);
// Makes the plane of output component c for the current tile's geometry (once per decode).
void ensure_output_plane(CodecContext* ctx, CodingParams* cp, DecodeOutput* out, uint32_t c, uint64_t xr, uint64_t yr,
                         uint32_t bytes, bool may_use_caller);
// Releases every plane's row pointers and private blocks that were not handed on.
void release_decode_output(CodecContext* ctx, DecodeOutput* out);
