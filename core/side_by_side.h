// Independent pieces of work run side by side on worker threads.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstdint>

#include "worker_pool.h"

// Most threads one call runs at once; a larger count asked for runs in batches of this many.
inline constexpr uint32_t kMaxSideBySide = 64;

// Runs work(i) for every i in [0, count), at most `threads` at a time: batches of `threads`
// items, the calling thread taking the first of each. The others go to `pool` when given, else
// to threads started for the batch; an item no thread takes runs on the calling thread. `work`
// must not throw: it keeps any failure for the caller to look at.
template <class F>
void run_side_by_side(uint32_t count, uint32_t threads, F& work, WorkerPool* pool = nullptr) {
    struct Item {
        F* work;
        uint32_t index;
    };
    void* (*entry)(void*) = [](void* arg) -> void* {
        Item* it = static_cast<Item*>(arg);
        (*it->work)(it->index);
        return nullptr;
    };
    threads = std::clamp<uint32_t>(threads, 1, kMaxSideBySide);
    for (uint32_t first = 0; first < count; first += threads) {
        const uint32_t n = std::min(threads, count - first);
        Item items[kMaxSideBySide];
        pthread_t handles[kMaxSideBySide];
        bool started[kMaxSideBySide] = {};
        PoolGroup group;
        for (uint32_t t = 1; t < n; ++t) {
            items[t] = {&work, first + t};
            started[t] = pool ? worker_pool_run(pool, &group, entry, &items[t])
                              : pthread_create(&handles[t], nullptr, entry, &items[t]) == 0;
        }
        work(first);
        if (pool) worker_pool_wait(pool, &group);
        for (uint32_t t = 1; t < n; ++t) {
            if (!started[t]) work(first + t);
            else if (!pool) pthread_join(handles[t], nullptr);
        }
    }
}
