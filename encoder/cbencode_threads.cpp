#include "cbencode_threads.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "worker_pool.h"

namespace {

// 80 ln 2 in single precision: bins are 80 / 8192 of a binary order of magnitude wide.
constexpr double kSlopeScale = 55.45177459716797;

// The code-blocks of one call and what the threads share.
struct EncodeRun {
    CodeBlockEncodeJob* jobs = nullptr;
    uint32_t count = 0;
    float rate = -1.0f;  // the layer's rate target
    pthread_mutex_t lock;
    pthread_cond_t progress;  // a job ended
    uint32_t next = 0;        // next job to hand out
    uint32_t folded = 0;      // jobs whose records are in the histogram, in job order
    uint8_t* ended = nullptr;
    double* thresholds = nullptr;  // thresholds[k]: after the first k jobs were folded in
    SlopeHistogram* histogram = nullptr;
    uint64_t samples = 0;
    uint32_t first_failure = UINT32_MAX;  // lowest job index that failed; jobs after it are left
};

struct WorkerArg {
    EncodeRun* run;
    CodeBlockEncodeScratch* scratch;
};

uint32_t run_job(CodeBlockEncodeJob* job) {
    try {
        encode_one_codeblock(job);
    } catch (const CodecError& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        return OV_J2K_ERR_GENERAL;
    } catch (...) {
        return OV_J2K_ERR_INTERNAL;
    }
    return 0;
}

// Takes jobs in job order until none is left. A job starts once the jobs kThresholdLag before it
// are folded in, so its threshold is fixed by job order alone. After a failure only the jobs
// before the failing one still run: every one of them runs to its end, as on one thread.
void* encode_worker(void* arg) {
    WorkerArg* wa = static_cast<WorkerArg*>(arg);
    EncodeRun* run = wa->run;
    pthread_mutex_lock(&run->lock);
    for (;;) {
        if (run->next >= run->count || run->next > run->first_failure) break;
        const uint32_t i = run->next++;
        // Without a rate target every threshold is the first: no job waits for the ones before.
        const bool rated = run->rate >= 0.0f;
        const uint32_t need = rated && i > kThresholdLag ? i - kThresholdLag : 0;
        while (run->folded < need && i <= run->first_failure) pthread_cond_wait(&run->progress, &run->lock);
        if (i > run->first_failure) break;
        CodeBlockEncodeJob& job = run->jobs[i];
        job.threshold = run->thresholds[need];
        job.scratch = wa->scratch;
        pthread_mutex_unlock(&run->lock);
        const uint32_t status = run_job(&job);
        pthread_mutex_lock(&run->lock);
        job.status = status;
        run->ended[i] = 1;
        if (status && i < run->first_failure) run->first_failure = i;
        while (run->folded < run->count && run->ended[run->folded]) {
            const CodeBlockEncodeJob& done = run->jobs[run->folded];
            double t = run->thresholds[run->folded];
            if (!done.status && run->rate >= 0.0f) {
                slope_histogram_add(run->histogram, done.codeblock);
                run->samples += uint64_t(done.codeblock->width) * done.codeblock->height;
                t = predict_slope_threshold(run->histogram, run->samples, run->rate, t);
            }
            run->thresholds[++run->folded] = t;
        }
        pthread_cond_broadcast(&run->progress);
    }
    pthread_mutex_unlock(&run->lock);
    return nullptr;
}

// Everything one call allocates, released on every way out; the threads are joined first.
struct EncodeCall {
    CodecContext* ctx;
    EncodeRun run;
    TrackedPtr<CodeBlockEncodeJob> jobs;
    TrackedPtr<uint8_t> ended;
    TrackedPtr<double> thresholds;
    TrackedPtr<SlopeHistogram> histogram;
    TrackedPtr<CodeBlockEncodeScratch> scratch;
    TrackedPtr<WorkerArg> args;
    TrackedPtr<pthread_t> handles;
    uint32_t scratch_count = 0;
    BatchThreads threads;

    explicit EncodeCall(CodecContext* c)
        : ctx(c), jobs(c), ended(c), thresholds(c), histogram(c), scratch(c), args(c), handles(c) {
        pthread_mutex_init(&run.lock, nullptr);
        pthread_cond_init(&run.progress, nullptr);
    }
    ~EncodeCall() {
        if (threads.started) {
            pthread_mutex_lock(&run.lock);
            run.first_failure = 0;
            pthread_cond_broadcast(&run.progress);
            pthread_mutex_unlock(&run.lock);
            batch_threads_wait(&threads);
        }
        for (uint32_t i = 0; i < scratch_count; ++i) codeblock_encode_scratch_release(ctx, &scratch[i]);
        pthread_cond_destroy(&run.progress);
        pthread_mutex_destroy(&run.lock);
    }
};

bool layer_first_by_parts(const CodingParams* cp) {
    return cp->progression == OV_J2K_PROGRESSION_LRCP && cp->tilepart_depth != 0;
}

bool component_has_work(const TileComponent* tc) { return tc->samples && tc->subbands; }

// The largest Mb of the component's subbands.
void set_roi_shift(TileComponent* tc) {
    int64_t s = 0;
    for (const Subband* b = tc->subbands->next; b; b = b->next)
        s = std::max<int64_t>(s, int64_t(b->exponent) + tc->guard_bits - 1);
    tc->roi_shift = static_cast<uint8_t>(std::min<int64_t>(s, 255));
}

}  // namespace

uint32_t slope_bin(double slope) {
    if (!(slope > std::ldexp(1.0, -40))) return 0;
    if (slope >= std::ldexp(1.0, 40)) return kSlopeBins - 1;
    const double b = (std::log(slope) / kSlopeScale + 0.5) * kSlopeBins;
    return std::min<uint32_t>(static_cast<uint32_t>(b), kSlopeBins - 1);
}

void slope_histogram_add(SlopeHistogram* h, const CodeBlock* cb) {
    if (!cb->passes) return;
    const uint32_t e0 = std::min<uint32_t>(cb->pass_index[0], cb->pass_count > 0 ? uint32_t(cb->pass_count - 1) : 0);
    for (uint32_t j = 1; j <= e0; ++j) {
        const PassRecord& r = cb->passes[j];
        if (r.bytes <= 0) continue;
        const uint32_t b = slope_bin(r.slope);
        h->bins[b] += uint64_t(r.bytes);
        h->groups[b / 64] += uint64_t(r.bytes);
    }
}

double predict_slope_threshold(const SlopeHistogram* h, uint64_t samples, float rate, double current) {
    if (!(rate >= 0.0f)) return current;
    // The budget in single precision, as the rate targets are; counted in 64 bits.
    const float budget_f = static_cast<float>(samples) * rate * 0.125f;
    const uint64_t budget = budget_f < 1.8e19f ? static_cast<uint64_t>(budget_f) : UINT64_MAX;
    uint64_t sum = 0;
    for (uint32_t g = kSlopeBins / 64; g-- > 0;) {
        if (sum + h->groups[g] <= budget) {
            sum += h->groups[g];
            continue;
        }
        for (uint32_t b = g * 64 + 64; b-- > g * 64;) {
            sum += h->bins[b];
            if (sum > budget) return std::exp((double(b) * (1.0 / kSlopeBins) - 0.5) * kSlopeScale);
        }
    }
    return current;
}

void encode_codeblocks(CodecContext* ctx, CodingParams* cp, int32_t layer) {
    if (!cp->components) return;
    if (!layer_first_by_parts(cp)) layer = int32_t(cp->layer_count) - 1;

    uint64_t total = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        if (!component_has_work(tc)) continue;
        if (cp->roi_mask) set_roi_shift(tc);
        for (const Subband* b = tc->subbands->next; b; b = b->next)
            if (b->codeblocks) total += b->cb_count;
    }
    if (total > 0xFFFFFFFEu) ErrorExit(ctx, OV_J2K_ERR_UNSUPPORTED_FEATURE);
    const uint32_t count = static_cast<uint32_t>(total);

    EncodeCall call(ctx);
    EncodeRun& run = call.run;
    if (count) call.jobs.reset(tracked_new_array<CodeBlockEncodeJob>(ctx, count));
    uint32_t n = 0;
    for (uint32_t c = 0; c < cp->component_count; ++c) {
        TileComponent* tc = &cp->components[c];
        if (!component_has_work(tc)) continue;
        for (Subband* b = tc->subbands->next; b; b = b->next) {
            if (!b->codeblocks) continue;
            const uint8_t* zc = zero_coding_table(b->orientation);
            for (uint32_t i = 0; i < b->cb_count; ++i) {
                CodeBlockEncodeJob& job = call.jobs[n++];
                job.context = ctx;
                job.params = cp;
                job.component = tc;
                job.band = b;
                job.codeblock = &b->codeblocks[i];
                job.index = static_cast<int32_t>(i);
                job.zc_table = zc;
                job.layer = layer;
            }
        }
    }

    if (count) {
        run.jobs = call.jobs.get();
        run.count = count;
        if (cp->layer_rate_targets && layer >= 0 && layer < int32_t(cp->layer_count))
            run.rate = cp->layer_rate_targets[layer];
        call.ended.reset(tracked_new_array<uint8_t>(ctx, count));
        run.ended = call.ended.get();
        call.thresholds.reset(tracked_new_array<double>(ctx, size_t(count) + 1));
        run.thresholds = call.thresholds.get();
        call.histogram.reset(tracked_new_array<SlopeHistogram>(ctx, 1));
        run.histogram = call.histogram.get();

        const uint32_t threads = std::min<uint32_t>(thread_count(cp), count);
        call.scratch.reset(tracked_new_array<CodeBlockEncodeScratch>(ctx, threads));
        call.scratch_count = threads;
        call.args.reset(tracked_new_array<WorkerArg>(ctx, threads));
        for (uint32_t t = 0; t < threads; ++t) call.args[t] = {&run, &call.scratch[t]};
        if (threads > 1) {
            call.handles.reset(tracked_new_array<pthread_t>(ctx, threads));
            call.threads.pool = cp->worker_pool;
            call.threads.handles = call.handles.get();
            // A thread that cannot start leaves its share to the others.
            for (uint32_t t = 1; t < threads; ++t) batch_threads_run(&call.threads, encode_worker, &call.args[t]);
        }
        encode_worker(&call.args[0]);
        batch_threads_wait(&call.threads);
    }

    // Distortion totals in job order, the same sums whatever the thread count.
    uint32_t failure = 0;
    for (uint32_t i = 0; i < count && !failure; ++i) failure = call.jobs[i].status;
    if (failure) ErrorExit(ctx, failure);
    for (uint32_t i = 0; i < count;) {
        TileComponent* tc = call.jobs[i].component;
        double sum = 0.0;
        for (; i < count && call.jobs[i].component == tc; ++i) sum += call.jobs[i].distortion;
        tc->base_distortion += sum;
    }
}
