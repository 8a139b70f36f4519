// Layer targets and rate allocation: one target per quality layer of a tile,
// the convex hull of every code-block's rate-distortion curve, and the slope
// search that assigns coding passes to the layers.
#pragma once

#include <cstdint>

#include "utils.h"

struct CodingParams;
struct CodeBlock;
struct LayerTarget;
struct Subband;
struct TileComponent;
struct TileRatePool;

// Objective of the slope search: relative error of the current layer at slope lambda.
using RateObjective = double (*)(CodingParams*, double);

// One target per layer of `tile` from the output record's target list (a new
// tracked array of the layer count): bits per pixel position, dB for a layer
// coded by PSNR, OV_J2K_TARGET_LOSSLESS for lossless layers; gaps defaulted,
// interpolated and made non-decreasing. Switches the PSNR mode on when any
// PSNR target exists.
float* compute_layer_target_array(CodecContext* ctx, CodingParams* cp, uint32_t tile);

// Byte estimate of the output for sizing a mapped file: 0xFFFFFFFF without a
// usable target (empty list, or a PSNR target first), 0 for lossless.
uint32_t GetTargetSize(const CodingParams* cp, LayerTarget* list);

// Keeps the usable mark only on the convex hull of the code-block's pass
// records and gives them the hull slopes.
void smooth_cb_slope(CodeBlock* cb);

// Factor from squared magnitudes (in quantiser steps) to the distortion units
// of the pass records: the band's weight squared, and for the LL band of a
// component with a region of interest the emphasis of the shifted planes.
double band_distortion_scale(const TileComponent* tc, const Subband* band);

// Distortion of a coded code-block measured on its coefficients. The passes'
// table sums see only the coded magnitudes: the fraction of a step below them
// and the low bits under the tables' six are lost, a pass never coded removes
// nothing from the sum, and squared errors miss how neighbouring errors add up
// through overlapping synthesis bases. Each fully coded bit-plane's records get
// the exact decrease of that plane (its significance split between the
// significance and cleanup passes as the tables split it), each refinement
// pass the exact decrease of its refinements, and every record the fall of
// the errors' correlation with its neighbours'; reversible records also learn
// how many coefficients stay inexact. Usable marks and slopes are recomputed.
// Returns the distortion with every coefficient reconstructed as 0, in the
// records' units.
double calibrate_codeblock_distortion(CodecContext* ctx, const CodingParams* cp, const TileComponent* tc,
                                      const Subband* band, CodeBlock* cb);

// The tile's share of the main header's bytes as the rate objective counts
// them: the segments' fixed part, the component sizes and the quantiser
// values of each level (two bytes per band with expounded steps, one with
// exponents only, none beyond the first with derived steps), in proportion
// to the tile's area.
uint64_t main_header_share(const CodingParams* cp);

// Cut every code-block of the tile at slope lambda for the current layer and
// record the layer's contributions. The rate form returns the relative error
// of the bits spent against the layer's target, the PSNR form that of the
// distortion removed against the distortion goal.
double select_layer_from_lambda(CodingParams* cp, double lambda);
double select_layer_from_lambda_psnr(CodingParams* cp, double lambda);

// Brent's method on [a, b]: a slope where the objective changes sign (or, with
// no sign change, the end with the smaller objective). When `other` is given it
// receives the far end of the last bracket (NaN when there is none).
double LocalFindZero(double a, double b, double tol, double ftol, RateObjective f, CodingParams* cp,
                     double* other = nullptr);

// Assigns the coding passes of every code-block of the tile to the layers
// (slopes written back into the layer-slope array, estimates updated) and
// returns the largest number of passes one code-block of a component with
// termination on each pass or bypass adds to one layer (at least 1).
uint32_t layerize_codeblocks(CodecContext* ctx, CodingParams* cp);
// The same for one layer, for the layer-at-a-time path.
void layerize_codeblocks_LRCP(CodecContext* ctx, CodingParams* cp, uint32_t layer);

// One target shared over the tiles of an encode: a tile is given the part of
// what the image has left that it would spend at the slope at which it and
// the tiles still to come (priced at what the tiles coded so far spend per
// sample at that slope) meet the image's target; the last tile takes what is
// left. Each tile is then fitted to its part as an untiled image is to its
// target, and what it spent, as its packets are coded (or, for a PSNR, as it
// decodes), is kept for the tiles after it. Not used when a target names a
// tile, nor for layers whose slope the caller gave.
// The tiles to come are priced by their detail: `activity` (null: by their
// area alone) holds per tile kActivityBins counts of the differences between
// neighbouring samples, by activity_bin; past kMostForetoldTiles tiles it is
// not used.
// `peaks`: per component the range of the image's samples (the PSNR's peak).
inline constexpr uint32_t kActivityBins = 72;
inline constexpr uint32_t kMostForetoldTiles = 4096;
inline uint32_t activity_bin(uint32_t difference) {
    // Quarter octaves: 0, then 1 + 4 log2(d).
    if (!difference) return 0;
    const uint32_t top = 31u - uint32_t(__builtin_clz(difference));
    const uint32_t frac = top >= 2 ? (difference >> (top - 2)) & 3u : (difference << (2 - top)) & 3u;
    const uint32_t b = 1 + 4 * top + frac;
    return b < kActivityBins ? b : kActivityBins - 1;
}
// `tile_parts`: how many tile-parts the tiles are written in; `marker_bytes`:
// the length markers of the main header.
TileRatePool* tile_rate_pool_create(CodecContext* ctx, CodingParams* cp, const double* peaks,
                                    const uint64_t* activity, uint64_t tile_parts, uint64_t marker_bytes);
void tile_rate_pool_release(CodecContext* ctx, TileRatePool* pool);
// The rate from which the code-block coder predicts the slope below which
// layer L of the current tile needs no pass: with a pool, the most the tile
// can be given, so that no pass the shared slope wants is left uncoded.
float tile_coding_rate(const CodingParams* cp, uint32_t L);
