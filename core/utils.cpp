#include "utils.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kHeader = sizeof(TrackedBlockHeader);

TrackedBlockHeader* header_of(const void* block) {
    return reinterpret_cast<TrackedBlockHeader*>(const_cast<unsigned char*>(static_cast<const unsigned char*>(block)) -
                                                 kHeader);
}

struct LockGuard {
    explicit LockGuard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~LockGuard() { pthread_mutex_unlock(m_); }
    pthread_mutex_t* m_;
};

// Links a raw allocation in front of the tail; lock held by the caller.
void link_block(CodecContext* ctx, TrackedBlockHeader* h, size_t size) {
    h->size = size;
    h->magic = OV_J2K_BLOCK_LIVE;
    TrackedBlockHeader* tail = ctx->tracked_tail;
    h->next = tail;
    h->prev = tail->prev;
    tail->prev->next = h;
    tail->prev = h;
}

// Unlinks a live block; false when its header is not live. The caller holds the lock.
bool unlink_live(TrackedBlockHeader* h) {
    if (h->magic != OV_J2K_BLOCK_LIVE) return false;
    h->magic = OV_J2K_BLOCK_FREED;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    return true;
}

bool unlink_block(CodecContext* ctx, void* block) {
    LockGuard g(&ctx->alloc_lock);
    return unlink_live(header_of(block));
}

}  // namespace

void ErrorExit(CodecContext*, uint32_t code) {
    throw CodecError{code == 0 ? static_cast<uint32_t>(OV_J2K_ERR_INTERNAL) : code};
}

bool abort_requested(CodecContext* ctx) {
    UserCallbacks* cb = ctx ? ctx->callbacks : nullptr;
    return cb && cb->abort_poll && cb->abort_poll(cb->user_context) != 0;
}

void check_abort(CodecContext* ctx) {
    if (abort_requested(ctx)) ErrorExit(ctx, OV_J2K_ERR_ABORTED);
}

void* OrvikMalloc(UserCallbacks* cb, size_t size) {
    if (cb && cb->mem_alloc && cb->mem_free) return cb->mem_alloc(cb->user_context, size);
    return std::malloc(size);
}

void OrvikFree(UserCallbacks* cb, void* block) {
    if (!block) return;
    if (cb && cb->mem_alloc && cb->mem_free) {
        cb->mem_free(cb->user_context, block);
        return;
    }
    std::free(block);
}

void TrackerAdd(CodecContext* ctx, void* raw, size_t size) {
    link_block(ctx, static_cast<TrackedBlockHeader*>(raw), size);
}

namespace {

// Blocks from this size on are sample planes and matrices, walked down their columns: on
// 2 MiB pages they take a fault and a TLB entry per 2 MiB instead of per 4 KiB.
constexpr size_t kLargePageBlock = size_t(8) << 20;
constexpr uintptr_t kLargePage = uintptr_t(2) << 20;

void advise_large_pages(void* block, size_t size) {
    const uintptr_t a = (reinterpret_cast<uintptr_t>(block) + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t e = (reinterpret_cast<uintptr_t>(block) + size) & ~(kLargePage - 1);
    if (e > a) madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);  // a hint: failure is harmless
}

// `fresh_zero`: a zeroed block from the C library, which leaves pages it knows are still zero
// untouched (only without the caller's memory manager).
// The C library's allocation needs no lock: only the list is locked, so threads coding
// code-blocks side by side wait for each other no longer than a link takes.
void* try_allocate(CodecContext* ctx, size_t size, bool fresh_zero) {
    if (size == 0) return nullptr;
    if (size > std::numeric_limits<size_t>::max() - kHeader) return nullptr;
    if (uses_caller_memory(ctx)) {
        LockGuard g(&ctx->alloc_lock);
        void* raw = OrvikMalloc(ctx->callbacks, size + kHeader);
        if (!raw) return nullptr;
        link_block(ctx, static_cast<TrackedBlockHeader*>(raw), size);
        return static_cast<unsigned char*>(raw) + kHeader;
    }
    void* raw = fresh_zero ? std::calloc(1, size + kHeader) : std::malloc(size + kHeader);
    if (!raw) return nullptr;
    {
        LockGuard g(&ctx->alloc_lock);
        link_block(ctx, static_cast<TrackedBlockHeader*>(raw), size);
    }
    void* block = static_cast<unsigned char*>(raw) + kHeader;
    if (size >= kLargePageBlock) advise_large_pages(block, size);
    return block;
}

}  // namespace

void* TryMallocInternal(CodecContext* ctx, size_t size) { return try_allocate(ctx, size, false); }

void* SafeMallocInternal(CodecContext* ctx, size_t size) {
    if (size == 0) return nullptr;
    void* p = TryMallocInternal(ctx, size);
    if (!p) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    return p;
}

void* SafeMallocFunc(void* ctx, size_t size) {
    return SafeMallocInternal(static_cast<CodecContext*>(ctx), size);
}

void* SafeCallocInternal(CodecContext* ctx, size_t size) {
    void* p = SafeMallocInternal(ctx, size);
    if (p) std::memset(p, 0, size);
    return p;
}

void* SafeCallocUntouchedInternal(CodecContext* ctx, size_t size) {
    if (size == 0) return nullptr;
    if (uses_caller_memory(ctx)) return SafeCallocInternal(ctx, size);
    void* p = try_allocate(ctx, size, true);
    if (!p) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    return p;
}

bool uses_caller_memory(const CodecContext* ctx) {
    const UserCallbacks* cb = ctx->callbacks;
    return cb && cb->mem_alloc && cb->mem_free;
}

void release_pages(const CodecContext* ctx, void* from, void* to) {
    if (uses_caller_memory(ctx)) return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t a = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
    const uintptr_t e = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
    if (e > a) madvise(reinterpret_cast<void*>(a), e - a, MADV_DONTNEED);
}

namespace {

// A caller's memory manager is entered under the object's lock, for releases as for
// allocations, so worker threads never call it at the same time; the C library's free
// needs no lock.
bool unlink_and_free(CodecContext* ctx, void* block) {
    if (uses_caller_memory(ctx)) {
        LockGuard g(&ctx->alloc_lock);
        if (!unlink_live(header_of(block))) return false;
        OrvikFree(ctx->callbacks, header_of(block));
        return true;
    }
    if (!unlink_block(ctx, block)) return false;
    OrvikFree(ctx->callbacks, header_of(block));
    return true;
}

}  // namespace

bool TryFreeInternal(CodecContext* ctx, void* block) { return block && unlink_and_free(ctx, block); }

void TrackerRemove(CodecContext* ctx, void* block) {
    if (!block || !unlink_block(ctx, block)) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
}

void SafeFreeInternal(CodecContext* ctx, void* block) {
    if (!block || !unlink_and_free(ctx, block)) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
}

void* SafeReallocInternal(CodecContext* ctx, void* block, size_t new_size) {
    if (!block || header_of(block)->magic != OV_J2K_BLOCK_LIVE) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    size_t old_size = header_of(block)->size;
    void* fresh = SafeMallocInternal(ctx, new_size);
    if (fresh) std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
    SafeFreeInternal(ctx, block);
    return fresh;
}

void* TrackerRelease(CodecContext* ctx, void* block) {
    if (!block || header_of(block)->magic != OV_J2K_BLOCK_LIVE) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    size_t size = header_of(block)->size;
    TrackerRemove(ctx, block);
    void* raw = header_of(block);
    std::memmove(raw, block, size);
    return raw;
}

bool is_live_tracked_block(const void* block) {
    return block && header_of(block)->magic == OV_J2K_BLOCK_LIVE;
}

uint64_t tracked_block_size(const void* block) { return header_of(block)->size; }

bool Ov_StartupCompressionSystem(CodecContext* ctx) {
    auto* head = static_cast<TrackedBlockHeader*>(OrvikMalloc(ctx->callbacks, kHeader));
    auto* tail = static_cast<TrackedBlockHeader*>(OrvikMalloc(ctx->callbacks, kHeader));
    if (!head || !tail) {
        OrvikFree(ctx->callbacks, head);
        OrvikFree(ctx->callbacks, tail);
        return false;
    }
    std::memset(head, 0, kHeader);
    std::memset(tail, 0, kHeader);
    head->next = tail;
    tail->prev = head;
    ctx->tracked_head = head;
    ctx->tracked_tail = tail;
    return true;
}

void Ov_ShutdownCompressionSystem(CodecContext* ctx) {
    TrackedBlockHeader* node = ctx->tracked_head;
    while (node) {
        TrackedBlockHeader* next = node->next;
        if (node != ctx->tracked_head && node != ctx->tracked_tail && node->magic != OV_J2K_BLOCK_LIVE) {
            // Keep the list consistent from here on so a later look sees what is left.
            ctx->tracked_head->next = node;
            node->prev = ctx->tracked_head;
            ErrorExit(ctx, OV_J2K_ERR_GENERAL);
        }
        if (node != ctx->tracked_head) {
            if (node != ctx->tracked_tail) node->magic = OV_J2K_BLOCK_FREED;
            OrvikFree(ctx->callbacks, node);
        }
        node = next;
    }
    OrvikFree(ctx->callbacks, ctx->tracked_head);
    ctx->tracked_head = nullptr;
    ctx->tracked_tail = nullptr;
}

size_t checked_mul(CodecContext* ctx, size_t a, size_t b) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    return r;
}

size_t checked_mul(CodecContext* ctx, size_t a, size_t b, size_t c) {
    return checked_mul(ctx, checked_mul(ctx, a, b), c);
}

size_t checked_add(CodecContext* ctx, size_t a, size_t b) {
    size_t r;
    if (__builtin_add_overflow(a, b, &r)) ErrorExit(ctx, OV_J2K_ERR_GENERAL);
    return r;
}
