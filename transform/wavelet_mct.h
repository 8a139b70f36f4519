// The wavelet transform along the component axis: the tile's components are cut into
// collections of consecutive components, and at every sample position each collection is
// transformed as a 1-D signal with the 5/3 or 9/7 lifting kernels. The results are stored
// de-interleaved: the final low-pass components first, then the high-pass components from the
// coarsest level to the finest.
#pragma once

#include <cstdint>

#include "utils.h"

struct CodingParams;

// One collection: `count` consecutive components from `first`, transformed over `levels`
// levels. The level count is bounded by the levels that still split the collection (a
// collection of n components is down to one low-pass component after ceil(log2 n) levels;
// further levels change nothing but a scale that the gains undo).
struct MctCollection {
    uint32_t first;
    uint32_t count;
    uint32_t levels;
};

// Components that hold the low-pass values after t levels of a collection of n: ceil(n / 2^t).
uint32_t mct_low_count(uint32_t n, uint32_t t);

// Collection i (below cp->mct_group_count) of the tile's transform. The collections must cover
// the components as runs of the collection size, only the last one shorter
// (count = ceil(N / G)); otherwise OV_J2K_ERR_UNSUPPORTED_FEATURE.
MctCollection mct_collection(CodecContext* ctx, const CodingParams* cp, uint32_t i);

// The finest component level the inverse restores: m - 1 for a component resolution level m of
// the decoding controls without its full-size flag, else 0.
uint32_t mct_stop_level(const CodingParams* cp);

// Whether the tile's components can take the transform: one wavelet kernel and one
// subsampling for all of them (OV_J2K_ERR_UNSUPPORTED_FEATURE otherwise), collections as
// above; anything goes without collections. Both directions check this first.
void check_multi_comp_xform(CodecContext* ctx, const CodingParams* cp);

// Forward transform of the current tile's components in place (32-bit integers for the 5/3
// kernel, floats for the 9/7 kernel, the kernel that component 0's wavelet names); for the 9/7
// kernel every component's transform gain is written first.
void forward_multi_comp_xform(CodecContext* ctx, CodingParams* cp);
// The inverse, down to mct_stop_level. Collections whose first component the decoder's
// component marks leave out are not decoded and stay as they are. Sets the transform component
// count to the component count.
void inverse_multi_comp_xform(CodecContext* ctx, CodingParams* cp);
