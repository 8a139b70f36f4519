// Writers of the two marker segments that signal the wavelet transform across components: CBD
// (one bit depth for every component) and MCC (the component collections and their levels), in
// the layout the codestream parser reads.
#pragma once

#include <cstdint>

#include "bytestream.h"

// FF 78, L = 5, Ncbd = Csiz + 0x8000, BDcbd = Ssiz of component 0.
void write_CBD_marker(ByteStream* stream, uint32_t component_count, uint8_t ssiz0);

// FF 75: the ceil(Csiz / collection size) collections of consecutive components, collection i
// with levels[i] transform levels, indices of 16 bits when Csiz is above 256. A segment longer
// than its 16-bit length field can say (about 16000 components with 16-bit indices) is refused
// with OV_J2K_ERR_UNSUPPORTED_FEATURE before anything is written.
void write_MCC_marker(ByteStream* stream, uint32_t component_count, const uint8_t* levels, uint32_t collection_size,
                      uint8_t wavelet);
