#include "cbdecode_threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

struct JobResult {
    uint32_t status;  // failure met by the job (0: none)
    int32_t damage;   // tolerant-mode damage kind (0: none)
};

// The code-blocks of the whole tile, shared by the threads in job order.
struct JobRun {
    CodeBlockDecodeJob* jobs;
    JobResult* results;
    uint32_t count;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> failed{false};
};

struct WorkerArg {
    JobRun* run;
    CodeBlockWork* work;
};

// Takes jobs in order until none is left or one has failed. Jobs are handed out in increasing
// order, so every job before the first failing one has run to its end.
void* decode_worker(void* arg) {
    WorkerArg* wa = static_cast<WorkerArg*>(arg);
    JobRun* run = wa->run;
    for (;;) {
        if (run->failed.load(std::memory_order_relaxed)) break;
        const uint32_t i = run->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= run->count) break;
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
        if (status) run->failed.store(true, std::memory_order_relaxed);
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

void decode_codeblocks(CodecContext* ctx, CodingParams* cp, const CodeBlockSelection* only) {
    if (!cp->components) return;
    const uint32_t threads = cp->worker_threads > 1 ? static_cast<uint32_t>(cp->worker_threads) : 1;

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
    if (total_jobs == 0) return;
    if (total_jobs > 0xFFFFFFFFu || total_bands > 0xFFFFFFFFu) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);

    // One job list for the whole tile, components in order, so that a many-core machine is not
    // left idle at the end of every component. Jobs go out in the same order as component by
    // component, which keeps the failure and damage reports the same.
    BandTables tables{ctx};
    tables.tables = tracked_new_array<float*>(ctx, total_bands);
    tables.bits = tracked_new_array<uint32_t>(ctx, total_bands);
    tables.count = static_cast<uint32_t>(total_bands);
    TrackedPtr<CodeBlockDecodeJob> jobs(ctx, tracked_new_array<CodeBlockDecodeJob>(ctx, total_jobs));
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

    const uint32_t live = static_cast<uint32_t>(std::min<uint64_t>(threads, count));
    WorkAreas areas{ctx};
    areas.areas = tracked_new_array<CodeBlockWork>(ctx, live);
    for (uint32_t i = 0; i < live; ++i) {
        codeblock_work_init(ctx, &areas.areas[i], sample_bytes, state_bytes);
        areas.count = i + 1;
    }

    if (live == 1) {
        for (uint32_t i = 0; i < count; ++i) {
            jobs[i].work = &areas.areas[0];
            jobs[i].report_damage = 1;
            decode_one_codeblock(&jobs[i]);
        }
        return;
    }

    TrackedPtr<JobResult> results(ctx, tracked_new_array<JobResult>(ctx, count));
    JobRun run;
    run.jobs = jobs.get();
    run.results = results.get();
    run.count = count;
    WorkerArg args[1] = {{&run, &areas.areas[0]}};
    TrackedPtr<WorkerArg> wargs(ctx, tracked_new_array<WorkerArg>(ctx, live));
    TrackedPtr<pthread_t> handles(ctx, tracked_new_array<pthread_t>(ctx, live));
    uint32_t started = 0;
    for (uint32_t t = 1; t < live; ++t) {
        wargs[t] = {&run, &areas.areas[t]};
        // A thread that cannot start leaves its share to the others.
        if (pthread_create(&handles[started + 1], nullptr, decode_worker, &wargs[t]) == 0) ++started;
    }
    // The calling thread decodes too, so at most `live` code-blocks are in flight.
    decode_worker(&args[0]);
    for (uint32_t t = 0; t < started; ++t) pthread_join(handles[t + 1], nullptr);

    // Every job before the first failing one ran to its end: its damage counts, as it would have
    // component by component.
    uint32_t failure = 0;
    for (uint32_t i = 0; i < count && !failure; ++i) {
        if (results[i].status) {
            failure = results[i].status;
        } else if (results[i].damage) {
            cp->decoder_status = results[i].damage;
        }
    }
    if (failure) ErrorExit(ctx, failure);
}
