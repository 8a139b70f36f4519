// Worker threads kept for the length of one decode. Every batch of work (the code-blocks of a
// tile or of a band of rows, syntheses side by side) hands its tasks to idle threads of the pool
// instead of starting and ending threads of its own: on a many-core machine a thread's start
// and end cost more than a small batch's work, and every thread end unmaps its stack pages on
// every core that runs the process.
#pragma once

#include <pthread.h>

#include <cstdint>

struct CodecContext;
struct WorkerPool;

// Tasks waited for together. Only the pool's functions touch it.
struct PoolGroup {
    uint32_t pending = 0;
};

// A pool without threads yet; null when out of memory (callers then start threads themselves).
WorkerPool* worker_pool_create(CodecContext* ctx) noexcept;
// Stops and joins every thread; tasks still running end first. Accepts null.
void worker_pool_destroy(WorkerPool* pool) noexcept;
// Runs fn(arg) on an idle thread of the pool, starting a new one when none is idle. False when
// no thread could take it (no pool, no memory, no thread): the caller runs or shares it. `fn`
// must not throw: it keeps any failure where its caller looks for it.
bool worker_pool_run(WorkerPool* pool, PoolGroup* group, void* (*fn)(void*), void* arg) noexcept;
// Waits until every task run in `group` has returned.
void worker_pool_wait(WorkerPool* pool, PoolGroup* group) noexcept;

// The threads of one batch: idle threads of the pool when there is one, else threads started for
// the batch, one entry of `handles` per task.
struct BatchThreads {
    WorkerPool* pool = nullptr;
    pthread_t* handles = nullptr;
    PoolGroup group;
    uint32_t started = 0;  // tasks handed to a thread
};
// Runs fn(arg) on a thread of the batch; false when no thread could take it.
bool batch_threads_run(BatchThreads* b, void* (*fn)(void*), void* arg) noexcept;
// Waits until every task handed out has returned.
void batch_threads_wait(BatchThreads* b) noexcept;
