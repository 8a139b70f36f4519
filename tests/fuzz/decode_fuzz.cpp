// libFuzzer entry: the whole decode through the public interface over arbitrary
// bytes, in strict and tolerant mode, with and without worker threads, reduced
// resolution, fewer layers and a region, under a memory budget. Inputs that start as JP2
// files (the seeds of tests/data/jp2) go through the box walk and the colour handling.
#include <cstdlib>

#include "decode_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!decode_one(data, size)) std::abort();  // a block never went back to the manager
    return 0;
}
