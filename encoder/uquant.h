// Quantiser steps, exponents, mantissas and rate-distortion weights of the
// subbands of the current tile, and the Mb of their code-blocks.
#pragma once

#include <cstdint>

#include "utils.h"

struct CodingParams;

// A step rounded to what the quantisation segments can carry: step =
// 2^(Rb - exponent) x (1 + mantissa / 2048).
struct QuantisedStep {
    uint32_t exponent;  // 0 to 31
    uint32_t mantissa;  // 0 to 2047
    float step;         // the rounded step
};

// Rounds `step` for a band of nominal range Rb (single-precision comparisons):
// at or below 2^(Rb - 31) it becomes (31, 0); from 2^(Rb + 1) on, (0, 2047);
// otherwise the mantissa is the float's fraction rounded at its twelfth bit.
// The rounded step is always the one the exponent and mantissa signal.
QuantisedStep quantise_step(float step, int32_t Rb);

// L2 norm of the two-dimensional synthesis basis function of a band of the
// given wavelet, orientation and level (1 = finest); 1.0 for level 0 or an
// orientation that is none of the four.
double band_norm(uint8_t wavelet, int32_t orientation, uint32_t level);

// Correlation of the one-dimensional synthesis basis of a band direction
// (low-pass or high-pass, level 1 = finest) with itself moved by `lag` (1 or 2)
// coefficients, relative to its energy; 1.0 for lag 0, 0.0 beyond its reach or
// at level 0.
double basis_autocorrelation(uint8_t wavelet, bool highpass, uint32_t level, uint32_t lag);

// Factor on the rate-distortion weight of a band: the first transform-weight
// frame matching the current tile, the component, the level and the
// orientation; 1.0 when none matches.
float transform_weight(const CodingParams* cp, uint32_t component, uint32_t level, int32_t orientation);

// Energy that an error of one in component k (0 to 2) of the colour transform
// puts into output channel c (0 to 2): the square of the inverse transform's
// coefficient, the reversible one taken without its rounding.
double colour_energy(bool reversible, uint32_t c, uint32_t k);

// Factor on the rate-distortion weights of component c: with the colour
// transform, the root of the energy its errors put into the three output
// channels, so that the components' distortions add up to the output's; 1.0
// otherwise.
double colour_weight(const CodingParams* cp, uint32_t c);

// Exponent, mantissa, step and weight of every subband of every component of
// the current tile, and Mb = guard bits + exponent - 1 of their code-blocks.
// A component whose style is unset (-1) raises OV_J2K_ERR_INTERNAL.
void choose_binwidths(CodecContext* ctx, CodingParams* cp);
