// Coding of all code-blocks of the current tile for one call of the encoder driver, on the
// calling thread or on worker threads, with the slope threshold that lets code-blocks stop once
// their passes fall below what the layer will take.
#pragma once

#include "cbmcoder_enc.h"

// Bytes coded at each rate-distortion slope: bin b holds the slopes in
// [2^(80 b / 8192 - 40), 2^(80 (b + 1) / 8192 - 40)); bin 0 also every slope at or below 2^-40
// (the zero slope of unusable records), bin 8191 every slope at or above 2^40.
inline constexpr uint32_t kSlopeBins = 8192;
struct SlopeHistogram {
    uint64_t bins[kSlopeBins];
    uint64_t groups[kSlopeBins / 64];  // sums of 64 bins, so that a scan skips most bins
};

uint32_t slope_bin(double slope);
// Adds the bytes of the code-block's coded records (1 up to the last coded pass).
void slope_histogram_add(SlopeHistogram* h, const CodeBlock* cb);
// The layer's byte budget for `samples` samples at `rate` bits per sample, and the lower edge of
// the first bin from the top at which the bytes of higher slopes exceed it; `current` when no bin
// does, or when the rate is a lossless target (-2) or none (below 0).
double predict_slope_threshold(const SlopeHistogram* h, uint64_t samples, float rate, double current);

// A job's threshold comes from the code-blocks that precede it in job order by more than this
// many: the same on one thread and on many, so that the codestream does not depend on how the
// threads were scheduled, and room enough that a worker the system holds back for a time slice
// does not stop the others (at 64, 15 threads on a loaded machine took half as long again).
inline constexpr uint32_t kThresholdLag = 256;

// Codes every code-block of every component of the current tile: components in order, their
// subbands in list order, code-blocks in index order. `layer` is the layer being coded on the
// layer-first path with tile-parts per layer; otherwise the last layer is. Sets each component's
// region-of-interest shift (when the tile has a mask) and adds the distortion of the code-blocks
// coded for the first time to its base distortion. With more than one worker thread at most that many code
// the code-blocks at once. A failure ends the call through ErrorExit once every running job has
// ended: the status of the first failing job in job order.
void encode_codeblocks(CodecContext* ctx, CodingParams* cp, int32_t layer);
