#include "cbdecode_threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "worker_pool.h"

namespace {

struct JobResult {
    uint32_t status;  // failure met by the job (0: none)
    int32_t damage;   // tolerant-mode damage kind (0: none)
};

// The code-blocks of a call, shared by the threads. They are handed out largest first (`order`),
// so that no large one is left running alone at the end.
struct JobRun {
    CodeBlockDecodeJob* jobs;
    JobResult* results;
    const uint32_t* order;
    uint32_t count;
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> first_failure{UINT32_MAX};  // lowest job index that failed
    std::atomic<bool> failed{false};                   // stop at once (unwinding)
};

struct WorkerArg {
    JobRun* run;
    CodeBlockWork* work;
};

// Takes jobs until none is left. After a failure only the jobs before the failing one (in job
// order) still run, so every job before the first failing one has run to its end, as on one
// thread.
void* decode_worker(void* arg) {
    WorkerArg* wa = static_cast<WorkerArg*>(arg);
    JobRun* run = wa->run;
    for (;;) {
        if (run->failed.load(std::memory_order_relaxed)) break;
        const uint32_t k = run->next.fetch_add(1, std::memory_order_relaxed);
        if (k >= run->count) break;
        const uint32_t i = run->order[k];
        if (i > run->first_failure.load(std::memory_order_relaxed)) continue;
        CodeBlockDecodeJob& job = run->jobs[i];
        job.work = wa->work;
        job.report_damage = 0;
        uint32_t status = 0;
        try {
            decode_one_codeblock(&job);
        } catch (const CodecError& e) {
            status = e.code;
        } catch (const std::bad_alloc&) {
            status = OV_J2K_ERR_GENERAL;
        } catch (...) {
            status = OV_J2K_ERR_INTERNAL;
        }
        run->results[i].status = status;
        run->results[i].damage = status ? 0 : job.damage;
        if (status) {
            uint32_t f = run->first_failure.load(std::memory_order_relaxed);
            while (i < f && !run->first_failure.compare_exchange_weak(f, i, std::memory_order_relaxed)) {
            }
        }
    }
    return nullptr;
}

// Per-thread work areas for the whole call; released on every way out.
struct WorkAreas {
    CodecContext* ctx;
    CodeBlockWork* areas = nullptr;
    uint32_t count = 0;
    ~WorkAreas() {
        if (!areas) return;
        for (uint32_t i = 0; i < count; ++i) {
            TryFreeInternal(ctx, areas[i].samples);
            TryFreeInternal(ctx, areas[i].states);
            TryFreeInternal(ctx, areas[i].segment);
            TryFreeInternal(ctx, areas[i].joined);
        }
        TryFreeInternal(ctx, areas);
    }
};

// The band tables of every component, for the whole call.
struct BandTables {
    CodecContext* ctx;
    float** tables = nullptr;
    uint32_t* bits = nullptr;
    uint32_t count = 0;
    ~BandTables() {
        if (tables)
            for (uint32_t i = 0; i < count; ++i) TryFreeInternal(ctx, tables[i]);
        TryFreeInternal(ctx, tables);
        TryFreeInternal(ctx, bits);
    }
};

bool component_has_work(const TileComponent* tc) { return tc->samples && tc->subbands; }

}  // namespace

// One call's code-blocks, their work areas and, once started, their threads.
struct CodeBlockBatch {
    CodecContext* ctx;
    BandTables tables;
    TrackedPtr<CodeBlockDecodeJob> jobs;
    WorkAreas areas;
    TrackedPtr<JobResult> results;
    TrackedPtr<uint32_t> order;
    JobRun run;
    TrackedPtr<WorkerArg> wargs;
    TrackedPtr<pthread_t> handles;
    BatchThreads threads;  // the decode's pool, when it keeps one; else threads of our own
    uint32_t count = 0;    // jobs
    uint32_t live = 0;     // work areas, at most one per thread

    explicit CodeBlockBatch(CodecContext* c)
        : ctx(c), tables{c}, jobs(c), areas{c}, results(c), order(c), wargs(c), handles(c) {}
    // Unwinding waits for the threads before anything they use goes.
    ~CodeBlockBatch() {
        if (run.count) run.failed.store(true, std::memory_order_relaxed);
        wait();
    }
    // Waits for the workers to run out of jobs.
    void wait() { batch_threads_wait(&threads); }
};

namespace {

// Builds the job list and work areas; false when there is nothing to decode.
bool prepare_batch(CodecContext* ctx, CodingParams* cp, const CodeBlockSelection* only, uint32_t threads,
                   CodeBlockBatch* batch) {
    if (!cp->components) return false;
    batch->threads.pool = cp->worker_pool;

    // Work-array sizes from the largest code-block actually present, in 64 bits, and the counts
    // of code-blocks and bands over the tile.
    size_t sample_bytes = 0, state_bytes = 0;
    uint64_t total_jobs = 0, total_bands = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        const TileComponent* tc = &cp->components[c];
        if (!component_has_work(tc)) continue;
        for (const Subband* b = tc->subbands->next; b; b = b->next) {
            ++total_bands;
            if (!b->codeblocks) continue;
            for (uint32_t i = 0; i < b->cb_count; ++i) {
                if (only && !only->take(only->arg, c, b, i)) continue;
                ++total_jobs;
                const CodeBlock& cb = b->codeblocks[i];
                sample_bytes = std::max(sample_bytes, codeblock_sample_bytes(ctx, cb.height, cb.width));
                state_bytes = std::max(state_bytes, codeblock_state_bytes(ctx, cb.height, cb.width));
            }
        }
    }
    if (total_jobs == 0) return false;
    if (total_jobs > 0xFFFFFFFFu || total_bands > 0xFFFFFFFFu) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);

    // One job list for the whole tile, components in order, so that a many-core machine is not
    // left idle at the end of every component. Jobs go out in the same order as component by
    // component, which keeps the failure and damage reports the same.
    BandTables& tables = batch->tables;
    tables.tables = tracked_new_array<float*>(ctx, total_bands);
    tables.bits = tracked_new_array<uint32_t>(ctx, total_bands);
    tables.count = static_cast<uint32_t>(total_bands);
    batch->jobs.reset(tracked_new_array<CodeBlockDecodeJob>(ctx, total_jobs));
    CodeBlockDecodeJob* jobs = batch->jobs.get();
    uint32_t count = 0, k = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        if (!component_has_work(tc)) continue;
        const bool float_path = tc->wavelet == OV_J2K_WAVELET_9_7 && !cp->fixed_point;
        for (Subband* b = tc->subbands->next; b; b = b->next, ++k) {
            if (!b->codeblocks || !b->cb_count) continue;
            bool table_made = false;
            for (uint32_t i = 0; i < b->cb_count; ++i) {
                if (only && !only->take(only->arg, c, b, i)) continue;
                if (float_path && !table_made) {
                    tables.tables[k] = build_dequantisation_table(ctx, tc, b, &tables.bits[k]);
                    table_made = true;
                }
                CodeBlockDecodeJob& job = jobs[count++];
                job.context = ctx;
                job.params = cp;
                job.component = tc;
                job.band = b;
                job.codeblock = &b->codeblocks[i];
                job.component_index = c;
                job.sample_bytes = sample_bytes;
                job.state_bytes = state_bytes;
                job.table = float_path ? tables.tables[k] : nullptr;
                job.table_bits = float_path ? tables.bits[k] : 0;
            }
        }
    }
    batch->count = count;

    const uint32_t live = static_cast<uint32_t>(std::min<uint64_t>(threads, count));
    batch->areas.areas = tracked_new_array<CodeBlockWork>(ctx, live);
    for (uint32_t i = 0; i < live; ++i) {
        codeblock_work_init(ctx, &batch->areas.areas[i], sample_bytes, state_bytes);
        batch->areas.count = i + 1;
    }
    batch->live = live;
    return true;
}

void run_inline(CodeBlockBatch* b) {
    for (uint32_t i = 0; i < b->count; ++i) {
        b->jobs[i].work = &b->areas.areas[0];
        b->jobs[i].report_damage = 1;
        decode_one_codeblock(&b->jobs[i]);
    }
}

// Starts worker threads on the batch: `first_area` is the first work area a new thread takes
// (area 0 stays with the calling thread when it decodes too).
void start_workers(CodecContext* ctx, CodeBlockBatch* b, uint32_t first_area) {
    b->results.reset(tracked_new_array<JobResult>(ctx, b->count));
    // Largest first by coded bytes, ties in job order.
    b->order.reset(tracked_new_array<uint32_t>(ctx, b->count, false));
    TrackedPtr<uint64_t> bytes(ctx, tracked_new_array<uint64_t>(ctx, b->count, false));
    for (uint32_t i = 0; i < b->count; ++i) {
        b->order[i] = i;
        bytes[i] = codeblock_data_bytes(b->jobs[i].codeblock, b->jobs[i].params->layer_count);
    }
    std::sort(b->order.get(), b->order.get() + b->count,
              [&](uint32_t x, uint32_t y) { return bytes[x] != bytes[y] ? bytes[x] > bytes[y] : x < y; });
    b->run.order = b->order.get();
    b->run.jobs = b->jobs.get();
    b->run.results = b->results.get();
    b->run.count = b->count;
    b->wargs.reset(tracked_new_array<WorkerArg>(ctx, b->live));
    b->handles.reset(tracked_new_array<pthread_t>(ctx, b->live));
    b->threads.handles = b->handles.get();
    for (uint32_t t = first_area; t < b->live; ++t) {
        b->wargs[t] = {&b->run, &b->areas.areas[t]};
        // A thread that cannot start leaves its share to the others.
        batch_threads_run(&b->threads, decode_worker, &b->wargs[t]);
    }
}

// Every job before the first failing one ran to its end: its damage counts, as it would have
// component by component.
void report(CodecContext* ctx, CodingParams* cp, CodeBlockBatch* b) {
    uint32_t failure = 0;
    for (uint32_t i = 0; i < b->count && !failure; ++i) {
        if (b->results[i].status) {
            failure = b->results[i].status;
        } else if (b->results[i].damage) {
            cp->decoder_status = b->results[i].damage;
        }
    }
    if (failure) ErrorExit(ctx, failure);
}

}  // namespace

void decode_codeblocks(CodecContext* ctx, CodingParams* cp, const CodeBlockSelection* only) {
    const uint32_t threads = thread_count(cp);
    CodeBlockBatch batch(ctx);
    if (!prepare_batch(ctx, cp, only, threads, &batch)) return;
    if (batch.live == 1) {
        run_inline(&batch);
        return;
    }
    start_workers(ctx, &batch, 1);
    // The calling thread decodes too, so at most `live` code-blocks are in flight.
    WorkerArg self{&batch.run, &batch.areas.areas[0]};
    decode_worker(&self);
    batch.wait();
    report(ctx, cp, &batch);
}

CodeBlockBatch* start_codeblock_batch(CodecContext* ctx, CodingParams* cp, const CodeBlockSelection* only) {
    // The calling thread keeps working meanwhile: it counts as one of the threads asked for.
    const uint32_t threads = thread_count(cp) > 1 ? thread_count(cp) - 1 : 1;
    void* mem = SafeMallocInternal(ctx, sizeof(CodeBlockBatch));
    CodeBlockBatch* batch = new (mem) CodeBlockBatch(ctx);
    try {
        if (!prepare_batch(ctx, cp, only, threads, batch)) {
            release_codeblock_batch(ctx, batch);
            return nullptr;
        }
        if (cp->worker_threads > 1) start_workers(ctx, batch, 0);
    } catch (...) {
        release_codeblock_batch(ctx, batch);
        throw;
    }
    return batch;
}

void finish_codeblock_batch(CodecContext* ctx, CodingParams* cp, CodeBlockBatch* batch) {
    if (!batch) return;
    struct Release {
        CodecContext* ctx;
        CodeBlockBatch* b;
        ~Release() { release_codeblock_batch(ctx, b); }
    } release{ctx, batch};
    if (batch->threads.started == 0) {
        run_inline(batch);
        return;
    }
    batch->wait();
    report(ctx, cp, batch);
}

void release_codeblock_batch(CodecContext* ctx, CodeBlockBatch* batch) noexcept {
    if (!batch) return;
    batch->~CodeBlockBatch();
    TryFreeInternal(ctx, batch);
}
