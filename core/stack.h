// Option and marker stacks: frames sorted by tile, then component, descending.
#pragma once

#include "utils.h"

struct StackFrame {
    StackFrame* next;
    int32_t tile;
    int32_t component;
};

// A frame holding one 8-byte value.
struct ValueFrame {
    StackFrame header;
    union {
        int64_t i;
        double d;
    } value;
};

inline void stack_sentinel_init(StackFrame* s) {
    s->next = nullptr;
    s->tile = OV_J2K_STACK_SENTINEL;
    s->component = OV_J2K_STACK_SENTINEL;
}

void push_generic_stack(StackFrame* sentinel, StackFrame* frame);
StackFrame* select_stack_frame(StackFrame* first, int32_t tile, int32_t component);
void free_orvik_stack(CodecContext* ctx, StackFrame* first);
// Releases every frame behind the sentinel and restores its keys.
void stack_reset(CodecContext* ctx, StackFrame* sentinel);

// Allocates a zeroed frame of type T (T starts with a StackFrame) with its keys set.
template <class T>
T* new_stack_frame(CodecContext* ctx, int32_t tile, int32_t component) {
    T* f = static_cast<T*>(SafeCallocInternal(ctx, sizeof(T)));
    reinterpret_cast<StackFrame*>(f)->tile = tile;
    reinterpret_cast<StackFrame*>(f)->component = component;
    return f;
}
