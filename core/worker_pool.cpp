#include "worker_pool.h"

#include <pthread.h>

#include <new>

#include "utils.h"

namespace {

struct PoolSlot {
    WorkerPool* pool;
    pthread_t handle;
    pthread_cond_t wake;
    void* (*fn)(void*);  // the task; null while idle
    void* arg;
    PoolGroup* group;
    PoolSlot* next;
};

}  // namespace

struct WorkerPool {
    CodecContext* ctx;
    pthread_mutex_t lock;
    pthread_cond_t done;  // a group's last task returned
    PoolSlot* slots = nullptr;
    bool stopping = false;
};

namespace {

void* pool_thread(void* arg) {
    PoolSlot* s = static_cast<PoolSlot*>(arg);
    WorkerPool* p = s->pool;
    pthread_mutex_lock(&p->lock);
    for (;;) {
        while (!s->fn && !p->stopping) pthread_cond_wait(&s->wake, &p->lock);
        if (!s->fn) break;
        void* (*fn)(void*) = s->fn;
        void* a = s->arg;
        pthread_mutex_unlock(&p->lock);
        try {
            fn(a);
        } catch (...) {
            // Tasks keep their own status; nothing may leave the thread.
        }
        pthread_mutex_lock(&p->lock);
        s->fn = nullptr;
        if (--s->group->pending == 0) pthread_cond_broadcast(&p->done);
        s->group = nullptr;
    }
    pthread_mutex_unlock(&p->lock);
    return nullptr;
}

}  // namespace

WorkerPool* worker_pool_create(CodecContext* ctx) noexcept {
    void* mem = TryMallocInternal(ctx, sizeof(WorkerPool));
    if (!mem) return nullptr;
    WorkerPool* p = new (mem) WorkerPool;
    p->ctx = ctx;
    pthread_mutex_init(&p->lock, nullptr);
    pthread_cond_init(&p->done, nullptr);
    return p;
}

void worker_pool_destroy(WorkerPool* p) noexcept {
    if (!p) return;
    pthread_mutex_lock(&p->lock);
    p->stopping = true;
    for (PoolSlot* s = p->slots; s; s = s->next) pthread_cond_signal(&s->wake);
    pthread_mutex_unlock(&p->lock);
    for (PoolSlot* s = p->slots; s;) {
        pthread_join(s->handle, nullptr);
        pthread_cond_destroy(&s->wake);
        PoolSlot* next = s->next;
        TryFreeInternal(p->ctx, s);
        s = next;
    }
    pthread_cond_destroy(&p->done);
    pthread_mutex_destroy(&p->lock);
    CodecContext* ctx = p->ctx;
    p->~WorkerPool();
    TryFreeInternal(ctx, p);
}

bool worker_pool_run(WorkerPool* p, PoolGroup* group, void* (*fn)(void*), void* arg) noexcept {
    if (!p) return false;
    pthread_mutex_lock(&p->lock);
    PoolSlot* s = p->slots;
    while (s && s->fn) s = s->next;
    if (!s) {
        // Every thread is busy: one more. The new thread waits for the lock, so the task is
        // in place before it looks.
        void* mem = TryMallocInternal(p->ctx, sizeof(PoolSlot));
        if (!mem) {
            pthread_mutex_unlock(&p->lock);
            return false;
        }
        s = new (mem) PoolSlot{p, {}, {}, nullptr, nullptr, nullptr, nullptr};
        pthread_cond_init(&s->wake, nullptr);
        if (pthread_create(&s->handle, nullptr, pool_thread, s) != 0) {
            pthread_cond_destroy(&s->wake);
            TryFreeInternal(p->ctx, s);
            pthread_mutex_unlock(&p->lock);
            return false;
        }
        s->next = p->slots;
        p->slots = s;
    }
    s->fn = fn;
    s->arg = arg;
    s->group = group;
    ++group->pending;
    pthread_cond_signal(&s->wake);
    pthread_mutex_unlock(&p->lock);
    return true;
}

void worker_pool_wait(WorkerPool* p, PoolGroup* group) noexcept {
    if (!p) return;
    pthread_mutex_lock(&p->lock);
    while (group->pending) pthread_cond_wait(&p->done, &p->lock);
    pthread_mutex_unlock(&p->lock);
}

bool batch_threads_run(BatchThreads* b, void* (*fn)(void*), void* arg) noexcept {
    const bool ok = b->pool ? worker_pool_run(b->pool, &b->group, fn, arg)
                            : pthread_create(&b->handles[b->started], nullptr, fn, arg) == 0;
    if (ok) ++b->started;
    return ok;
}

void batch_threads_wait(BatchThreads* b) noexcept {
    if (b->pool) {
        worker_pool_wait(b->pool, &b->group);
    } else {
        for (uint32_t t = 0; t < b->started; ++t) pthread_join(b->handles[t], nullptr);
    }
    b->started = 0;
}
