// libFuzzer entry: random images and encoder options through the encoder (see encode_one.h).
#include <cstdlib>

#include "encode_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!encode_one(data, size)) std::abort();
    return 0;
}
