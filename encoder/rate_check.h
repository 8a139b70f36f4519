// The current tile as a decoder makes it from the passes that layers 0 to L
// hold, against the tile the encoder was given: what a PSNR layer must meet
// is the decoded image, which the rate control's distortion model only
// estimates.
#pragma once

#include <cstdint>

#include "utils.h"

struct CodingParams;
struct TileComponent;

// Working copies of one tile: the components with matrices the check decodes
// into, and every component's output samples decoded from all coefficients
// and from the layers checked. Released by its destructor.
struct DecodedTileCheck {
    CodecContext* ctx = nullptr;
    CodingParams* cp = nullptr;
    uint32_t count = 0;              // components
    TileComponent* work = nullptr;   // copies of the components, own sample matrices
    uint8_t*** original = nullptr;   // per component: output rows from every coefficient
    uint8_t*** decoded = nullptr;    // per component: output rows of the layers checked
    int32_t* range = nullptr;        // per component: max - min of its output rows from every coefficient
    bool usable = false;

    DecodedTileCheck() = default;
    DecodedTileCheck(const DecodedTileCheck&) = delete;
    DecodedTileCheck& operator=(const DecodedTileCheck&) = delete;
    ~DecodedTileCheck();
};

// Sets the check up for the current tile once its code-blocks are coded;
// the synthesis follows the encoder's arithmetic (fixed point included) and
// undoes a transform along the components. Leaves it unusable where the tile
// cannot be rebuilt here (a tile-component without samples) or memory runs
// short: the model then decides alone.
void decoded_tile_check_init(CodecContext* ctx, CodingParams* cp, DecodedTileCheck* check);

// Squared error of each output component of the tile decoded from layers 0 to
// L, summed over its samples, into sse[0 .. component count); false when the
// check is unusable or memory runs short.
bool decoded_tile_error(DecodedTileCheck* check, uint32_t L, double* sse);
