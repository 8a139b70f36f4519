// Per-object context, the error exit and the tracked allocator.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "ov_j2k.h"

struct TrackedBlockHeader {
    TrackedBlockHeader* next;
    TrackedBlockHeader* prev;
    uint64_t size;
    uint32_t magic;
};

// The caller's callbacks; eight pointer-sized words, kept outside the tracked list.
struct UserCallbacks {
    void* user_context;
    OvJ2kAbortCallback abort_poll;
    OvJ2kReservedCallback reserved_1;
    OvJ2kReservedCallback reserved_2;
    OvJ2kProgressCallback progress;
    OvJ2kReservedCallback reserved_3;
    OvJ2kMallocFunc mem_alloc;
    OvJ2kFreeFunc mem_free;
};

struct CodecContext {
    TrackedBlockHeader* tracked_head;
    TrackedBlockHeader* tracked_tail;
    pthread_mutex_t alloc_lock;
    UserCallbacks* callbacks;
    void* output_alloc_context;
    OvJ2kMallocFunc output_alloc;
    OvJ2kFreeFunc output_free;
};

// Carries a status from deep inside a call back to the interface function's guard.
struct CodecError {
    uint32_t code;
};

// Ends the current interface call with `code` (never 0).
[[noreturn]] void ErrorExit(CodecContext* ctx, uint32_t code);

// Polls the caller's cancel callback; raises OV_J2K_ERR_ABORTED when it asks to stop.
void check_abort(CodecContext* ctx);
// The same for worker threads: returns true when the caller asked to stop.
bool abort_requested(CodecContext* ctx);

void* OrvikMalloc(UserCallbacks* cb, size_t size);
void OrvikFree(UserCallbacks* cb, void* block);

void* SafeMallocInternal(CodecContext* ctx, size_t size);
void* SafeMallocFunc(void* ctx, size_t size);
void* SafeCallocInternal(CodecContext* ctx, size_t size);
// A zeroed block that is written bit by bit later (output planes): with the C library's
// allocator its fresh pages stay untouched, and so out of memory, until written.
void* SafeCallocUntouchedInternal(CodecContext* ctx, size_t size);
// Whether the object's memory comes from the caller's memory manager.
bool uses_caller_memory(const CodecContext* ctx);
// Hands the whole pages inside [from, to) of a block still held back to the system; their
// contents are lost (read back as zero). Nothing is done with the caller's memory manager.
void release_pages(const CodecContext* ctx, void* from, void* to);
void SafeFreeInternal(CodecContext* ctx, void* block);
void* SafeReallocInternal(CodecContext* ctx, void* block, size_t new_size);
void TrackerAdd(CodecContext* ctx, void* raw, size_t size);
void TrackerRemove(CodecContext* ctx, void* block);
void* TrackerRelease(CodecContext* ctx, void* block);

// Worker-thread forms: no error exit, NULL on failure.
void* TryMallocInternal(CodecContext* ctx, size_t size);
bool TryFreeInternal(CodecContext* ctx, void* block);

// True when `block` is a live tracked block (header check only).
bool is_live_tracked_block(const void* block);
uint64_t tracked_block_size(const void* block);

bool Ov_StartupCompressionSystem(CodecContext* ctx);
void Ov_ShutdownCompressionSystem(CodecContext* ctx);

// Checked size arithmetic for every count x size that comes from a file or a caller.
// Raises OV_J2K_ERR_GENERAL on overflow (the allocation could never succeed).
size_t checked_mul(CodecContext* ctx, size_t a, size_t b);
size_t checked_mul(CodecContext* ctx, size_t a, size_t b, size_t c);
size_t checked_add(CodecContext* ctx, size_t a, size_t b);
// Non-raising form: false on overflow.
inline bool mul_overflows(size_t a, size_t b, size_t* out) {
    return __builtin_mul_overflow(a, b, out);
}

// Typed helpers over the tracked allocator.
template <class T>
T* tracked_new_array(CodecContext* ctx, size_t count, bool zero = true) {
    size_t bytes = checked_mul(ctx, count, sizeof(T));
    return static_cast<T*>(zero ? SafeCallocInternal(ctx, bytes) : SafeMallocInternal(ctx, bytes));
}

// Frees a tracked block if present and clears the pointer.
template <class T>
void tracked_release(CodecContext* ctx, T*& p) {
    if (p) {
        void* b = const_cast<void*>(static_cast<const void*>(p));
        p = nullptr;
        SafeFreeInternal(ctx, b);
    }
}

// Owns one tracked block for the length of a scope.
template <class T>
class TrackedPtr {
public:
    TrackedPtr(CodecContext* ctx, T* p = nullptr) : ctx_(ctx), p_(p) {}
    ~TrackedPtr() {
        if (p_) TryFreeInternal(ctx_, p_);
    }
    TrackedPtr(const TrackedPtr&) = delete;
    TrackedPtr& operator=(const TrackedPtr&) = delete;
    T* get() const { return p_; }
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T* p) {
        if (p_) TryFreeInternal(ctx_, p_);
        p_ = p;
    }
    T& operator[](size_t i) const { return p_[i]; }
    T* operator->() const { return p_; }

private:
    CodecContext* ctx_;
    T* p_;
};
