// One tile of one component with its own sample matrix, for the transform drivers.
#pragma once

#include "matrix.h"
#include "params.h"

struct Tile {
    CodecContext* ctx;
    CodingParams cp{};
    TileComponent tc{};
    size_t pitch = 0;

    Tile(CodecContext* c, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h, uint8_t wavelet, uint8_t levels) : ctx(c) {
        cp.tile_x0 = x0;
        cp.tile_y0 = y0;
        cp.tile_width = w;
        cp.tile_height = h;
        cp.component_count = 1;
        cp.components = &tc;
        cp.resolution_level = 1;
        cp.progression_level = 1;
        tc.XRsiz = tc.YRsiz = 1;
        tc.width = w;
        tc.height = h;
        tc.wavelet = wavelet;
        tc.levels = levels;
        pitch = wavelet == OV_J2K_WAVELET_5_3 ? (w + 1) / 2 * 2 : w;
        const size_t elem = wavelet == OV_J2K_WAVELET_5_3 ? sizeof(int32_t) : sizeof(float);
        tc.samples = Alloc2DInternal(ctx, h, pitch, elem, 1);
    }
    ~Tile() {
        if (tc.samples) Free2D(ctx, tc.samples);
        if (tc.subbands) SafeFreeInternal(ctx, tc.subbands);
    }
    int32_t& i(size_t r, size_t c) { return samples_i32(&tc)[r][c]; }
    float& f(size_t r, size_t c) { return samples_f32(&tc)[r][c]; }
};
