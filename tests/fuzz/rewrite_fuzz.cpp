// libFuzzer entry: the rewrite without decoding through the public interface over
// arbitrary bytes, with decoding controls and output options picked by the first two
// bytes (see rewrite_one.h), under a memory budget; each rewrite is decoded again.
#include <cstdlib>

#include "rewrite_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!rewrite_one(data, size)) std::abort();  // a block never went back to the manager
    return 0;
}
