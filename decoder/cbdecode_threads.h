// Decoding of all code-blocks of the current tile, in component order, on the calling
// thread or on worker threads.
#pragma once

#include "cbmcoder_dec.h"

// Decodes every code-block of every component of the current tile into the components' sample
// matrices. With more than one worker thread (CodingParams::worker_threads) the code-blocks of
// the tile, component after component in one job list, are shared among at most that many
// threads.
// Failures end the call through ErrorExit on the calling thread: inline at once, threaded after
// the join with the status of the first failing code-block in job order. Tolerant-mode damage
// kinds reach the decoder status in code-block order either way.
// `only`, when given, limits the call to the code-blocks its `take` accepts (component index,
// band, index of the code-block in the band's grid).
struct CodeBlockSelection {
    bool (*take)(const void* arg, uint32_t component, const Subband* band, uint32_t index);
    const void* arg;
};
void decode_codeblocks(CodecContext* ctx, CodingParams* cp, const CodeBlockSelection* only = nullptr);

// The same split in two, so that the calling thread can do other work meanwhile: the start
// hands the selected code-blocks to CodingParams::worker_threads - 1 threads (the calling thread
// is the other; with one thread asked for, nothing runs until the finish) and returns null when
// there is nothing to decode.
// The finish waits, runs whatever no thread took, reports as decode_codeblocks does and
// releases the batch; release alone (unwinding) stops the threads early and waits for them.
// Between the two the caller must leave alone the samples the code-blocks are written into.
struct CodeBlockBatch;
CodeBlockBatch* start_codeblock_batch(CodecContext* ctx, CodingParams* cp, const CodeBlockSelection* only);
void finish_codeblock_batch(CodecContext* ctx, CodingParams* cp, CodeBlockBatch* batch);
void release_codeblock_batch(CodecContext* ctx, CodeBlockBatch* batch) noexcept;
